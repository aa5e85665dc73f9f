// The DOK client: set-up, connections, control and debug requests, replies.
#include "comm/dok/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/conf/cmdinit.h"
#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/env.h"
#include "comm/auth/auth.h"
#include "comm/auth/extprog.h"
#include "comm/dok/hostconn.h"
#include "comm/net/socket.h"
#include "comm/net/sockio.h"
#include "comm/qev/state.h"
#include "comm/wire/dok_conn.h"
#include "naming/ns.h"
#include "naming/sockaddr.h"
#include "nt/identity.h"
#include "nt/posix.h"
#include "win/lasterror.h"

// Keeps connections to the DOK by host and exchanges requests and replies over them. zr_initrex
// comes first: it makes the pending list, the connection table and the acknowledgement bits, and
// finds the port. A control or debug request takes the host's socket or connects, reads the
// connect acknowledgement if that is still due, sends through sendDokReq_ and waits for the reply
// carrying the same reference code. Task messages and replies to pending requests that arrive in
// between are delivered by the same read loop. A failed send or wait closes the socket and forgets
// the host, so the next request connects anew.
bitVec* dokAckBits = nullptr;
int32_t dokRefCode = 0;
listHdr* dokPendingList = nullptr;

namespace {

// Reference code of the latest request sent or awaited. dokConnect_ stores it with the new
// connection, because sendDokReq_ runs before the host has a table entry.
int32_t curRefCode = 0;
// Each new connection overwrites the address with that host's; the port is carried over from one
// to the next.
struct sockaddr_storage dokAddr{};   // family and port set by zr_initrex
bool initDone = false;      // zr_initrex has made tables (a later call releases them)
bool clientReady = false;   // the last zr_initrex succeeded: connections may be made

bool traceOn() { return (zrDebugClass & LC_TRACE) != 0; }

// Follows the list's compare convention: 0 means the entry matches the key.
int comparePending(const void* key, const void* data, void*)
{
    return static_cast<const dokPendingReq*>(data)->refCode == *static_cast<const int32_t*>(key) ? 0 : 1;
}

// Also the pending list's destructor, so it has to accept null: pendingReplyWithin clears a node's
// data before freeing the node.
void freePending(void* data)
{
    auto* p = static_cast<dokPendingReq*>(data);
    if (p != nullptr) {
        free(p->body);
    }
    free(p);
}

// The DOK port in host order from the configuration, or -1 with zrerrno 27.
int dokPort()
{
    // A configured port wins outright: a bad value fails here and does not fall back to the debug
    // port or the services entry. Text after the digits is ignored, so "7000x" gives 7000, while
    // "abc" reads as 0 and is refused.
    const char* text = confValue_("ZOR_DOK_PORT");
    if (text != nullptr) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(text, &end, 10);
        // A value that reads as 0, or does not fit a port, names no port.
        if (errno != 0 || v <= 0 || v > 65535) {
            zrerrno = ZRE_DOK_NOT_REG;
            return -1;
        }
        return static_cast<int>(v);
    }
    if (confValue_("ZOR_DOK_DEBUG") != nullptr) {
        return dokDebugPort;
    }
    struct servent entry;
    struct servent* found = nullptr;
    char area[1024];
    if (::getservbyname_r("dok", "tcp", &entry, area, sizeof area, &found) != 0 || found == nullptr) {
        zrerrno = ZRE_DOK_NOT_REG;
        return -1;
    }
    // The services entry holds the port in network order; the other two paths already return host
    // order.
    return ntohs(static_cast<uint16_t>(found->s_port));
}

// The reply wait in seconds: ZOR_DOK_TIMEOUT when it holds a positive number,
// else 17 (a wait without limit would let a silent DOK hang the command).
int dokTimeoutSec()
{
    const char* text = confValue_("ZOR_DOK_TIMEOUT");
    if (text != nullptr) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(text, &end, 10);
        // The upper bound, 2147483 seconds, keeps the later conversion to milliseconds (seconds *
        // 1000) within an int. Zero, negative, empty and out-of-range values fall through to the
        // default.
        if (errno == 0 && end != text && v > 0 && v <= INT_MAX / 1000) {
            return static_cast<int>(v);
        }
    }
    return dokDefaultTimeout;
}

bool reservedMode() { return zrReservedPortMode != 0; }
bool authSet() { return authMethod_() != nullptr; }

// Gives up the privileges kept for the reserved sockets (nothing on this system).
void dropPrivilege()
{
    // The user look-up leaves errors of its own in the last error; the caller
    // still reports the failure it had before.
    const win::DWORD lastError = win::GetLastError();
    const int32_t uid = zr::getuid();
    zorSetXUid(0, uid, uid, 0, reinterpret_cast<zorXUidOp>(&zr::setuid));
    win::SetLastError(lastError);
}

// Closes the pool sockets that were never handed out: nothing can reach them
// once a new pool is made.
void closeUnusedPool()
{
    for (int pos = reservedSockPool.cursor; pos <= reservedSockPool.count + resvPoolBase - 1; ++pos) {
        const int i = pos - resvPoolBase;
        if (i >= 0 && i < resvPoolSize && reservedSockPool.socks[i] != win::INVALID_SOCKET) {
            win::closesocket(reservedSockPool.socks[i]);
            reservedSockPool.socks[i] = win::INVALID_SOCKET;
        }
    }
    reservedSockPool.count = 0;
    reservedSockPool.cursor = resvPoolBase;
}

// Closing may change errno, and the caller still has to report the error that led here.
void closeKeepErr(int sock)
{
    const int saved = errno;
    win::closesocket(static_cast<win::SOCKET>(sock));
    errno = saved;
}

// Hands out the counter and advances it. At 65535 it gives 10 and continues from 11, so that the
// code fits the header's 16 bits and the wrap skips 0 to 9.
int32_t nextRefCode()
{
    int32_t code;
    if (dokRefCode >= 65535) {
        code = 10;
        dokRefCode = 11;
    } else {
        code = dokRefCode++;
    }
    return code;
}

int ackWithin(int sock, const sockPieceSrc* src);

// Waits for the acknowledgement or reply to the socket's last request and reads
// it, the whole of it within `seconds`: 0 when its code maps to success, -1
// otherwise (zrerrno 12 when it did not come whole in time).
int awaitAck(int sock, int seconds)
{
    // The deadline starts before the wait for the first byte, so that wait and the reads after it
    // share one allowance: if the first byte takes 15 of 17 seconds, 2 are left for the rest.
    const sockPieceSrc src = pieceSrcWithin_(static_cast<win::SOCKET>(sock), seconds * 1000);
    if (waitReadableSec_(static_cast<win::SOCKET>(sock), seconds) != 0) {
        zrerrno = ZRE_TIME_OUT;
        return -1;
    }
    return ackWithin(sock, &src);
}

// The failure path of a request: the socket closed, the connection forgotten.
int failConn(const char* host, int sock)
{
    const int saved = zrerrno;
    closeKeepErr(sock);
    dropHostConn_(host);
    zrerrno = saved;
    return -1;
}

// The host's connection socket, or a new connection.
int connOf(const char* host)
{
    int sock = -1;
    int sock2 = -1;
    if (hostConnSock_(host, &sock, &sock2) && sock >= 0) {
        return sock;
    }
    return zr_connect(host);
}

// Reads the connect acknowledgement when it has not been read yet.
int ackConnect(const char* host, int sock, int seconds)
{
    if (bitvTest_(dokAckBits, sock)) {
        return 0;
    }
    // Set before the read; if the read fails, failConn reaches dropHostConn_, which clears the bit
    // again.
    if (bitvSet_(dokAckBits, sock) != 0) {
        return failConn(host, sock);
    }
    if (awaitAck(sock, seconds) != 0) {
        return failConn(host, sock);
    }
    return 0;
}

// Installed by zr_initrex through setDokSocketCheck_, so that other code can ask whether a socket
// belongs to the connection table.
int isDokSockHook(win::SOCKET s)
{
    return isHostConnSock_(static_cast<int>(s));
}

} // namespace

int dokCurRefCode_() { return curRefCode; }

void setDokRefCode_(int32_t value) { dokRefCode = value; }

// Sets zrerrno as well as returning the value, so a success also clears an earlier error. Codes 0
// and 38 both mean success. A code without a case is kept recognisable by adding 10000: 14 becomes
// 10014.
int dokReplyCode(int code)
{
    int err;
    switch (static_cast<unsigned int>(code)) {
    case 0:
    case 38: err = ZRE_NO_ERR; break;
    case 2: err = ZRE_TOO_MANY_CONN; break;
    case 3: err = ZRE_BADUSER; break;
    case 4: err = ZRE_ROOT_DENY; break;
    case 5: err = ZRE_USER_DENY; break;
    case 6: err = ZRE_PROTOC_DOK; break;
    case 7: err = ZRE_DOK_CALLBACK; break;
    case 8: err = ZRE_DOK_NOMEM; break;
    case 9: err = ZRE_DOK_FATAL; break;
    case 10:
    case 11: err = ZRE_DOK_PTY; break;
    case 12: err = ZRE_DOK_SOCKPAIR; break;
    case 13: err = ZRE_DOK_FORK; break;
    case 15: err = ZRE_NO_SUCH_DIR; break;
    case 16: err = ZRE_NO_SUCH_CHILD; break;
    case 17: err = ZRE_PERMISSION; break;
    case 18: err = ZRE_TTY_PARAMS; break;
    case 19: err = ZRE_DIR_ACCESS; break;
    case 21: err = ZRE_NOZOR_HOST; break;
    case 23: err = ZRE_RES_RUSAGE; break;
    case 24: err = ZRE_DOK_PARENT; break;
    case 32: err = 103; break;
    case 33: err = 104; break;
    case 34: err = 106; break;
    case 35: err = 105; break;
    case 36: err = ZRE_NO_PASSWD; break;
    case 37: err = ZRE_LOGON_FAIL; break;
    case 39: err = ZRE_FILE_SYS; break;
    default: err = code + 10000; break;
    }
    zrerrno = err;
    return err;
}

// Returns numSocks, or what opensocks_ returned when a reserved pool is needed, or -1. Bit 1 of
// options keeps the privileges that are otherwise given up once the pool is open. clientReady
// stays false until the end, so after a failed call dokConnect_ makes no new connection.
int zr_initrex(int numSocks, int options)
{
    clientReady = false;
    if (zr::geteuid() == 0) {
        zrReservedPortMode = 1;
    }
    const bool keepPriv = (options & 1) != 0;
    if (initenv_(nullptr, nullptr) < 0) {
        if (reservedMode() && !keepPriv) {
            dropPrivilege();
        }
        return -1;
    }
    // A second call makes new tables: the connections of the old ones and the
    // pool sockets never handed out could not be reached again.
    if (initDone) {
        hostConnFreeAll_();
        closeUnusedPool();
        listDestroy_(dokPendingList);
        dokPendingList = nullptr;
        bitvFree_(dokAckBits);
        dokAckBits = nullptr;
    }
    hostSockClear_();
    if (listCreate_(&dokPendingList, comparePending, freePending) != 0) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    // Set as soon as the first table exists, so that a call failing after this point is still
    // cleaned up by the next one.
    initDone = true;
    const int family = chooseAddrFamily_();
    memset(&dokAddr, 0, sizeof dokAddr);
    dokAddr.ss_family = static_cast<sa_family_t>(family > 0 ? family : AF_INET);
    const int port = dokPort();
    if (port < 0) {
        if (reservedMode() && !keepPriv) {
            dropPrivilege();
        }
        return -1;
    }
    // Stored in network order; dokConnect_ later reads it and writes it back without converting.
    sockaddr_setport(reinterpret_cast<struct sockaddr*>(&dokAddr), htons(static_cast<uint16_t>(port)));
    if (hostConnInit_() != 0) {
        return -1;
    }
    setDokSocketCheck_(isDokSockHook);
    dokAckBits = bitvNew_(0);
    if (dokAckBits == nullptr) {
        return -1;
    }
    // Reserved sockets are needed only when no authentication method is set. They are opened
    // before the privileges are dropped, since binding reserved ports may require them.
    if (reservedMode() && !authSet()) {
        const int got = opensocks_(numSocks);
        if (!keepPriv) {
            dropPrivilege();
        }
        clientReady = got >= 0;
        return got;
    }
    clientReady = true;
    return numSocks;
}

int zr_connect(const char* host)
{
    return dokConnect_(host, 0);
}

// Returns the host's existing socket, or makes one: resolve the name, take a socket, collect the
// authentication and dqipa's output, connect, send DOK_CONNECT and enter the socket in the table.
// The DOK's answer is left unread for ackConnect. option travels in the connect request and has no
// effect when a connection already exists.
int dokConnect_(const char* host, int option)
{
    static const char fname[] = "dokConnect_";
    int sock = -1;
    int sock2 = -1;
    if (hostConnSock_(host, &sock, &sock2) && sock >= 0) {
        return sock;
    }
    if (!clientReady) {
        // No zr_initrex, or the last one failed: there is no port or table.
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    struct addrinfo* ai = ns_getAddrinfoByName_(host);
    if (ai == nullptr) {
        zrerrno = ZRE_BAD_HOST;
        return -1;
    }
    const bool fromPool = reservedMode() && !authSet();
    // Pool sockets were opened beforehand, so their address family is fixed and a host of another
    // family cannot use them.
    if (fromPool && ai->ai_family != chooseAddrFamily_()) {
        ns_freeAddrinfo_(ai);
        return -1;
    }
    char official[1024];
    // Copied out because the address record is freed before the name is used for authentication,
    // logging and the connection table.
    snprintf(official, sizeof official, "%s", ai->ai_canonname != nullptr ? ai->ai_canonname : host);
    // The resolved address replaces the whole structure, port included, so the DOK port is saved
    // here and put back after the copy.
    const int port = sockaddr_getport(reinterpret_cast<struct sockaddr*>(&dokAddr));
    const size_t alen = ai->ai_addrlen <= sizeof dokAddr ? ai->ai_addrlen : sizeof dokAddr;
    memset(&dokAddr, 0, sizeof dokAddr);
    memcpy(&dokAddr, ai->ai_addr, alen);
    sockaddr_setport(reinterpret_cast<struct sockaddr*>(&dokAddr), port);
    const int family = ai->ai_family;
    ns_freeAddrinfo_(ai);

    if (!fromPool) {
        const win::SOCKET s = CreateSockVuzok_(family, SOCK_STREAM);
        if (s == win::INVALID_SOCKET) {
            return -1;
        }
        sock = static_cast<int>(s);
    } else {
        if (reservedSockPool.cursor > reservedSockPool.count + resvPoolBase - 1) {
            zrerrno = ZRE_NOMORE_SOCK;
            return -1;
        }
        sock = static_cast<int>(reservedSockPool.socks[reservedSockPool.cursor - resvPoolBase]);
        // Clearing the slot and moving the cursor pass the socket to this connection;
        // closeUnusedPool will no longer close it.
        reservedSockPool.socks[reservedSockPool.cursor - resvPoolBase] = win::INVALID_SOCKET;
        reservedSockPool.cursor++;
    }

    authRecord auth;
    memset(&auth, 0, sizeof auth);
    setVuzokClient_("user");
    setVuzokServer_("dok");
    putEnv("ZOR_VUZOK_AUX_PASS", "yes");
    // Switched on for getAuth alone and off again before its result is tested, so the failure path
    // does not leave it set.
    setKeepDomain4BaseCmd(1);
    const int authRc = getAuth(&auth, official);
    setKeepDomain4BaseCmd(0);
    if (authRc != 0) {
        closeKeepErr(sock);
        freeAuthCred_(&auth);
        return -1;
    }

    putEnv("RUN_FOR_CON_DOK", "yes");
    progOutput out{0, nullptr};
    // dqipa's output is optional: if the program is absent or fails, the request goes out with
    // empty data. The structure is reset after the free because out.data is freed again further
    // down.
    if (runDqipa_(&out, nullptr) != 0) {
        free(out.data);
        out = progOutput{0, nullptr};
    }
    putEnv("RUN_FOR_CON_DOK", "");

    dokConnReq body{{0, nullptr}, {out.length > 0 ? out.length : 0, out.length > 0 ? out.data : nullptr}, option};
    // An estimate for the whole encoded message. The XDR stream is bounded by this size, so a
    // message that does not fit makes sendDokReq_ fail with ZRE_BAD_XDR and does not write past
    // the buffer.
    const int size = authRecordSize_(&auth) + (body.data.length & ~3) + 16 * body.tokens.count + 68 +
                     afsTokensSize_(&body.tokens) + 16;
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(size)));
    int rc = -1;
    if (buf == nullptr) {
        zrerrno = ZRE_NO_MEM;
    } else if (plainConnect_(static_cast<win::SOCKET>(sock), reinterpret_cast<struct sockaddr*>(&dokAddr),
                             sockaddr_len(reinterpret_cast<struct sockaddr*>(&dokAddr))) != 0) {
        zrerrno = ZRE_CONN_SYS;
        if ((zrDebugClass & LC_COMM) != 0) {
            zr_syslog(LOG_DEBUG, "%s: connect to <%s> failed, %m", fname, official);
        }
    } else {
        xdrBoundRec_<dokConnReq> rec{&body, xdr_dokConnReq};
        rc = sendDokReq_(sock, DOK_CONNECT, &rec, buf, size, &xdrBoundRec_<dokConnReq>::run, nullptr, nullptr, &auth);
    }
    free(buf);
    free(out.data);
    freeAuthCred_(&auth);
    if (rc != 0) {
        closeKeepErr(sock);
        return -1;
    }
    // Stores the reference code of the connect request just sent; ackWithin looks it up by host to
    // recognise the answer.
    if (hostConnSet_(official, sock, -1, curRefCode) != 0) {
        closeKeepErr(sock);
        return -1;
    }
    return sock;
}

// Encodes header, body and optional authentication into the caller's buffer and writes them in one
// go. With a null listenSock it returns once the bytes are written, and the caller reads the
// reply. Otherwise it waits for the peer to connect back, and *listenSock changes from the
// listening socket to the accepted one. On failure the sockets stay open and remain the caller's
// to close.
int sendDokReq_(int sock, int opCode, void* body, char* buf, int bufSize, xdrRecFn encoder, int* listenSock,
                struct timeval* timeout, authRecord* auth)
{
    if (buf == nullptr || bufSize <= 0) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    const int32_t refCode = nextRefCode();
    curRefCode = refCode;
    char host[1024];
    if (sockHostName_(sock, host, sizeof host) == 0) {
        // Keeps the host's entry at its latest request, so that ackReturnCode_, which is given
        // just a socket, can find the code to wait for.
        hostConnSetRefCode_(host, refCode);
    }
    ZORHeader hdr{};
    initCmdHdr_(&hdr);
    hdr.opCode = static_cast<int16_t>(opCode);
    hdr.refCode = static_cast<uint16_t>(refCode);
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(bufSize), XDR_ENCODE);
    const bool_t ok = encodeZorMsg_(&xdrs, body, &hdr, encoder, 0, auth);
    // The position is the real message length, usually less than bufSize, and must be read before
    // the stream is destroyed.
    const int len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (!ok) {
        zrerrno = ZRE_BAD_XDR;
        return -1;
    }
    if (b_write_fix(sockHandle_(static_cast<win::SOCKET>(sock)), buf, len) != len) {
        zrerrno = ZRE_MSG_SYS;
        return -1;
    }
    if (listenSock == nullptr) {
        return 0;
    }
    win::timeval tv{};
    if (timeout != nullptr) {
        tv.tv_sec = timeout->tv_sec;
        tv.tv_usec = timeout->tv_usec;
    }
    const int ready = waitReadable_(static_cast<win::SOCKET>(*listenSock), timeout != nullptr ? &tv : nullptr);
    if (ready < 0) {
        zrerrno = ZRE_SELECT_SYS;
        return -1;
    }
    if (ready == 0) {
        zrerrno = ZRE_TIME_OUT;
        return -1;
    }
    const win::SOCKET accepted = Accept_(static_cast<win::SOCKET>(*listenSock), nullptr, nullptr);
    if (accepted == win::INVALID_SOCKET) {
        zrerrno = ZRE_ACCEPT_SYS;
        return -1;
    }
    // The listener has served its one connection; closing it here leaves the caller a single
    // socket to manage.
    win::closesocket(static_cast<win::SOCKET>(*listenSock));
    *listenSock = static_cast<int>(accepted);
    return 0;
}

namespace {

int expectReplyWithin(int refCode, ZORHeader* hdr, const sockPieceSrc* src);
int taskMsgWithin(ZORHeader* hdr, const sockPieceSrc* src);
int pendingReplyWithin(ZORHeader* hdr, const sockPieceSrc* src);

// The deadline of one DOK reply: ZOR_DOK_TIMEOUT from now.
sockPieceSrc dokReplySrc(int sock)
{
    return pieceSrcWithin_(static_cast<win::SOCKET>(sock), dokTimeoutSec() * 1000);
}

// ackReturnCode_ with every read sharing the source's deadline.
int ackWithin(int sock, const sockPieceSrc* src)
{
    if (traceOn()) {
        zr_syslog(LOG_DEBUG, "%s: Entering this routine...", "ackReturnCode_");
    }
    char host[1024];
    // Stays -1 when the socket's host name cannot be read, a value that nextRefCode's counter,
    // starting from 0, does not give out.
    int code = -1;
    if (sockHostName_(sock, host, sizeof host) == 0) {
        code = hostConnRefCode_(host);
    }
    curRefCode = code;
    ZORHeader hdr{};
    const int rc = expectReplyWithin(code, &hdr, src);
    if (rc < 0) {
        return rc;
    }
    return dokReplyCode(hdr.opCode) == 0 ? 0 : -1;
}

// expectReturnCode_ within the source's deadline: the headers and bodies of
// the messages read on the way share it with the reply's, so that a DOK that
// drips its bytes, or sends other messages first, cannot extend the wait.
int expectReplyWithin(int refCode, ZORHeader* hdr, const sockPieceSrc* src)
{
    if (hdr == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    for (;;) {
        if (traceOn()) {
            zr_syslog(LOG_DEBUG, "%s: calling readDecodeHdr_...", "expectReturnCode_");
        }
        char raw[hdrBufSize];
        XDR xdrs;
        xdrmem_create(&xdrs, raw, sizeof raw, XDR_DECODE);
        // readPieceFn_ receives the source as an integer handle, so the caller's src must stay
        // alive for the whole loop.
        const int got = readDecodeHdr_(reinterpret_cast<uintptr_t>(src), raw, readPieceFn_, &xdrs, hdr);
        xdr_destroy(&xdrs);
        if (got < 0) {
            return -1;
        }
        int rc;
        // Tested before the reference code: in a task message that field names the task, and a
        // number equal to refCode would otherwise pass for the reply.
        if (hdr->opCode == DOK_TASK_MSG) {
            rc = taskMsgWithin(hdr, src);
        } else if (static_cast<int>(hdr->refCode) == refCode) {
            return 0;
        } else {
            rc = pendingReplyWithin(hdr, src);
        }
        if (rc < 0) {
            return rc;
        }
    }
}

// Queues one message for the task named by the header's reference code. The new record belongs to
// this function until listAppend_ succeeds, and to the task's list afterwards; each earlier exit
// frees it.
int taskMsgWithin(ZORHeader* hdr, const sockPieceSrc* src)
{
    remoteTask* t = taskFind_(hdr->refCode);
    if (t == nullptr) {
        return -1;   // zrerrno 43 or 42
    }
    auto* task = reinterpret_cast<dokTask*>(t);
    auto* msg = static_cast<dokTaskMsg*>(calloc(1, sizeof(dokTaskMsg)));
    if (msg == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    // The mark comes from flags or, when that is 0, from reserved1 read as a signed 16-bit number,
    // so 0xFFFF there counts as -1. A mark of -1 with no body is queued with status 2 and no data;
    // anything else is queued as data with status 0.
    const int32_t mark = hdr->flags != 0 ? static_cast<int32_t>(hdr->flags) : static_cast<int16_t>(hdr->reserved1);
    if (mark == -1 && hdr->length == 0) {
        msg->status = 2;
    } else {
        // The body is read as it arrives, never allocated whole from its length.
        int got = 0;
        // An empty body gets a one-byte block, so data is non-null for it and a null pointer here
        // can be treated as a failure.
        char* data = hdr->length > 0 ? readGrowingBody_(src, hdr->length, &got) : static_cast<char*>(calloc(1, 1));
        if (data == nullptr || got != static_cast<int>(hdr->length)) {
            free(data);
            free(msg);
            if (zrerrno == 0) {
                zrerrno = ZRE_MSG_SYS;
            }
            return -1;
        }
        msg->data = data;
        msg->length = static_cast<int32_t>(hdr->length);
        msg->status = 0;
    }
    if (task->msgs == nullptr || listAppend_(msg, task->msgs) != 0) {
        free(msg->data);
        free(msg);
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    return 0;
}

// Completes the pending request that the header's reference code names: takes it off the list,
// reads its body, then runs decode and done where set. The return value is that of the last
// callback run, or 0 without one; a negative value ends the caller's read loop. A code that is not
// pending is a protocol error.
int pendingReplyWithin(ZORHeader* hdr, const sockPieceSrc* src)
{
    int32_t code = hdr->refCode;
    listNode* node = dokPendingList != nullptr ? listFind_(nullptr, &code, dokPendingList) : nullptr;
    if (node == nullptr) {
        zrerrno = ZRE_PROTOC_DOK;
        return -1;
    }
    auto* req = static_cast<dokPendingReq*>(node->data);
    listUnlink_(node);
    // Cleared so that freeing the node does not free the request as well, which is still used
    // below and released by freePending.
    node->data = nullptr;
    listFreeNode_(node, dokPendingList);
    req->replyCode = hdr->opCode;
    req->replied = 1;
    if (hdr->length > 0) {
        int got = 0;
        req->body = readGrowingBody_(src, hdr->length, &got);
        if (req->body == nullptr || got != static_cast<int>(hdr->length)) {
            if (zrerrno == 0) {
                zrerrno = ZRE_MSG_SYS;
            }
            freePending(req);
            return -1;
        }
        req->bodyLen = static_cast<int32_t>(hdr->length);
    }
    int result = 0;
    if (req->decode != nullptr) {
        // The body is freed right after decoding, so a done callback that follows a decode sees a
        // null body; without decode it gets the raw bytes.
        result = req->decode(req);
        free(req->body);
        req->body = nullptr;
        if (result < 0) {
            // done runs even when decoding failed, and its result replaces the decode error: if it
            // returns 0, the read loop goes on.
            if (req->done != nullptr) {
                result = req->done(req, req->userData);
            }
            freePending(req);
            return result;
        }
    }
    if (req->done != nullptr) {
        result = req->done(req, req->userData);
    }
    freePending(req);
    return result;
}

} // namespace

// Starts a fresh deadline of its own, unlike awaitAck, which passes on the one already running.
int ackReturnCode_(int sock)
{
    const sockPieceSrc src = dokReplySrc(sock);
    return ackWithin(sock, &src);
}

int expectReturnCode_(int sock, int refCode, ZORHeader* hdr)
{
    const sockPieceSrc src = dokReplySrc(sock);
    return expectReplyWithin(refCode, hdr, &src);
}

int dokTaskMsg_(int sock, ZORHeader* hdr)
{
    const sockPieceSrc src = dokReplySrc(sock);
    return taskMsgWithin(hdr, &src);
}

int dokPendingReply_(int sock, ZORHeader* hdr)
{
    const sockPieceSrc src = dokReplySrc(sock);
    return pendingReplyWithin(hdr, &src);
}

void dropHostConn_(const char* host)
{
    const int sock = hostConnRemove_(host);
    if (sock >= 0) {
        taskMarkLost_(sock);
        // Socket numbers are reused. If the bit stayed set, a later connection with the same
        // number would skip its connect acknowledgement and take it for the reply to its first
        // request.
        bitvClear_(dokAckBits, sock);
    }
}

// On a new connection there are two waits of up to the timeout each, one for the connect
// acknowledgement and one for the reply: with 17 seconds, up to 34 in all, besides connecting.
int zr_dokcontrol(const char* host, int op, int value)
{
    const int seconds = dokTimeoutSec();
    const int sock = connOf(host);
    if (sock < 0) {
        return -1;
    }
    if (ackConnect(host, sock, seconds) != 0) {
        return -1;
    }
    // Checked once the connection is up, so a bad op returns -1 but leaves the connection open for
    // later requests.
    if (op < DOK_OP_RESTART || op > DOK_OP_LOGOFF) {
        zrerrno = ZRE_BAD_OPCODE;
        return -1;
    }
    dokCtrlReq body{op, value};
    char buf[32];
    xdrBoundRec_<dokCtrlReq> rec{&body, xdr_dokCtrlReq};
    if (sendDokReq_(sock, DOK_CONTROL, &rec, buf, sizeof buf, &xdrBoundRec_<dokCtrlReq>::run, nullptr, nullptr,
                    nullptr) != 0) {
        return failConn(host, sock);
    }
    if (awaitAck(sock, seconds) != 0) {
        return failConn(host, sock);
    }
    return 0;
}

int zr_dokdebug(const debugReq* req, const char* host)
{
    if (req == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    // The reply waits are bounded as those of zr_dokcontrol: a DOK that accepts
    // and never answers must not hold the command.
    const int seconds = dokTimeoutSec();
    const int sock = connOf(host);
    if (sock < 0) {
        return -1;
    }
    if (ackConnect(host, sock, seconds) != 0) {
        return -1;
    }
    char spare[] = " ";
    debugReq body{};
    body.op = req->op;
    body.level = req->level;
    body.logClass = req->logClass;
    body.options = req->options;
    body.spare = spare;
    // Copied with a bound and terminated here, so a name that fills the caller's array without a
    // final null is cut by one character and never read past its end.
    const size_t nameLen = strnlen(req->logFileName, sizeof body.logFileName - 1);
    memcpy(body.logFileName, req->logFileName, nameLen);
    body.logFileName[nameLen] = '\0';
    char empty[] = "";
    // The encoder needs a real string, so a null class list is sent as an empty one.
    body.classNames = req->classNames != nullptr ? req->classNames : empty;
    // The buffer holds what this request needs: the header, four words, the
    // three texts with their length words and padding.
    const size_t size = hdrBufSize + 16 + 3 * 8 + strlen(body.spare) + strlen(body.logFileName) +
                        strlen(body.classNames) + 16;
    std::vector<char> buf(size);
    xdrBoundRec_<debugReq> rec{&body, xdr_debugReq};
    if (sendDokReq_(sock, DOK_DEBUG, &rec, buf.data(), static_cast<int>(size), &xdrBoundRec_<debugReq>::run,
                    nullptr, nullptr, nullptr) != 0) {
        return failConn(host, sock);
    }
    if (awaitAck(sock, seconds) != 0) {
        return failConn(host, sock);
    }
    return 0;
}
