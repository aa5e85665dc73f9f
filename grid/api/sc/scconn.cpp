// Service-controller connection, exchange, logon and logoff.
#include "grid/api/sc/scconn.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "grid/support/conf/vakconf.h"
#include "grid/support/conf/vaklog.h"
#include "grid/support/net/sockchan.h"
#include "grid/support/net/sslchan.h"
#include "grid/support/net/sslctx.h"
#include "grid/support/plugin/secctx.h"
#include "grid/support/plugin/secplugin.h"
#include "grid/support/xdr/msgxdr.h"
#include "naming/nsgrid.h"
#include "naming/proxy.h"
#include "nt/posix.h"
#include "win/system.h"

namespace {

int connectTimeout = 5;   // seconds
// Seconds; read by the notification thread as well, so atomic.
std::atomic<int> readTimeout{60};

// The locator's environment texts; the environment keeps pointing into them.
// The host buffer holds a name of at least 1100 characters.
char scHostEnv[1200];
char scPortEnv[32];
constexpr char kHostVar[] = "VAK_SC_HOST";
constexpr char kPortVar[] = "VAK_SC_PORT";

// The logon's process-wide state.
int pluginLoaded = 0;
win::CRITICAL_SECTION logonLock;
std::atomic<int> logonSpin{0};
std::atomic<int> logonReady{0};

scKernelAskFn kernelAsk = nullptr;  // test seam

constexpr char kDefaultPlugin[] = "sec_vak_default";
constexpr char kLifetime[] = "480";

void freeText(char** p)
{
    free(*p);
    *p = nullptr;
}

// "<dir>/vak.conf" of VAK_ENVDIR, else VAK_CONFDIR, else the system root, in
// `path` (1024 bytes); false when it does not fit.
bool confPath(char* path, size_t size)
{
    const char* dir = getenv("VAK_ENVDIR");
    if (dir == nullptr)
        dir = getenv("VAK_CONFDIR");
    if (dir == nullptr)
        dir = zr::getSystemRoot();
    const int n = snprintf(path, size, "%s/vak.conf", dir);
    return n > 0 && static_cast<size_t>(n) < size;
}

// The value of one vak.conf key (the environment overrides it), as a heap text
// the caller frees, or null when it is not configured.
char* confValue(const char* key)
{
    char path[1024];
    if (!confPath(path, sizeof path))
        return nullptr;
    vakConfParam tab[] = {{key, nullptr}, {nullptr, nullptr}};
    readVakConf(path, tab);
    return tab[0].value;
}

// A number of seconds from a setting (its leading digits): missing or
// negative gives `fallback`; a value beyond what milliseconds hold is cut.
int seconds(const char* text, int fallback)
{
    if (text == nullptr)
        return fallback;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text)
        v = 0;
    if (v < 0)
        return fallback;
    if (errno == ERANGE || v > INT_MAX / 1000)
        return INT_MAX / 1000;
    return static_cast<int>(v);
}

// A decimal port of 1 to 65535 (the whole text), else 0.
int portValue(const char* text)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return 0;
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno == ERANGE || *end != '\0' || v < 1 || v > 65535)
        return 0;
    return static_cast<int>(v);
}

void closeSocket(vakscConn* c)
{
    if (c->sock != win::INVALID_SOCKET) {
        win::closesocket(c->sock);
        c->sock = win::INVALID_SOCKET;
    }
}

// Steps of a connect: the proxy mapping of `host` and `port`, a strict
// resolution (an unknown name fails, it never becomes the loopback address)
// into `addr`, and a stream socket of its family in c->sock. false with
// vaksc_errno 8 (no address) or 10 (no socket).
bool openSocket(vakscConn* c, const char* host, int port, sockaddr_storage* addr)
{
    static const char fname[] = "scConnect";
    char* proxyHost = nullptr;
    int proxyPort = 0;
    char* errText = nullptr;
    if (getProxyInfo_(host, port, &proxyHost, &proxyPort, &errText) == 0 && proxyHost != nullptr) {
        host = proxyHost;
        port = proxyPort;
    }
    free(errText);
    addrinfo* list = vakns::ns_getAddrinfoByName_(host);
    if (list == nullptr || list->ai_addr == nullptr ||
        list->ai_addrlen > static_cast<socklen_t>(sizeof *addr)) {
        vakns::ns_freeAddrinfo_(list);
        logMessage(LOG_ERR, "%s: cannot resolve the service controller's host <%s>", fname, host);
        vaksc_errno = vakscErrNoAnswer;
        return false;
    }
    memset(addr, 0, sizeof *addr);
    memcpy(addr, list->ai_addr, list->ai_addrlen);
    vakns::ns_freeAddrinfo_(list);
    const uint16_t netPort = htons(static_cast<uint16_t>(port));
    if (addr->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(addr)->sin6_port = netPort;
    else
        reinterpret_cast<sockaddr_in*>(addr)->sin_port = netPort;
    c->sock = _chanClientSocket_(addr->ss_family, 1);
    if (c->sock == win::INVALID_SOCKET) {
        vaksc_errno = vakscErrSocket;
        return false;
    }
    return true;
}

// Reads exactly n bytes by `deadline` (one deadline for every piece of a
// message, so a controller that sends a byte at a time, or part of a TLS record
// and then nothing, cannot hold the read past it). 0, else the error number:
// 11 when the deadline passed, 10 when a read failed or the peer closed. The
// bytes that arrived go to *got (when given).
int readTimed(vakscConn* c, char* buf, int n, long long deadline, int* got = nullptr)
{
    const int rc = c->ssl ? chanSSLReadExactUntil(c->sslConn, buf, n, deadline, got)
                          : chanRecvExactUntil(c->sock, buf, n, deadline, got);
    if (rc == n)
        return 0;
    return rc == chanReadTimedOut ? vakscErrTimeout : vakscErrSocket;
}

// Reads one message by `deadline`, or with a read time-out of 0 and
// `boundSet` false by the default bound from the moment it was found begun
// (scReadMsgBy_ says more). 0, or the error number.
int readMsg(vakscConn* c, msgHeader* hdr, char** body, long long deadline, bool boundSet);

// A request without body: the 28-byte header with `op`.
char* headerOnly(int op, int* len)
{
    char* buf = static_cast<char*>(calloc(1, kMsgHeaderSize));
    if (buf == nullptr) {
        vaksc_errno = vakscErrNoMem;
        return nullptr;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buf, kMsgHeaderSize, XDR_ENCODE);
    msgHeader hdr;
    initHeader(&hdr);
    hdr.opCode = op;
    const int ok = xdr_encodeMsg(&xdrs, nullptr, &hdr, nullptr);
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        vaksc_errno = vakscErrXdr;
        return nullptr;
    }
    *len = kMsgHeaderSize;
    return buf;
}

// Loads the plug-in once per process: "<name>.so" by the loader's search (a
// path when the name holds '/'), then "<dir>/<name>.so" under VAK_LIBDIR. The
// framework refuses a path that others could change or replace, or that holds
// a '$' the dynamic loader would expand, as missing; each try logs its refusal.
// 0 loaded, 1 the built-in default is missing, -1 a configured plug-in is
// missing (vaksc_errno 16).
int loadPlugin()
{
    static const char fname[] = "vaksc_logon";
    if (pluginLoaded)
        return 0;
    char* configured = confValue("VAK_SEC_PLUGIN");
    char* param = confValue("VAK_SEC_CONF");
    const char* name = configured != nullptr ? configured : kDefaultPlugin;
    char path[1024];
    int rc = -1;
    if (snprintf(path, sizeof path, "%s.so", name) < static_cast<int>(sizeof path))
        rc = secPluginLoadDefaultLogged(fname, path, param);
    if (rc != 0) {
        char* dir = nullptr;
        if (const char* env = getenv("VAK_LIBDIR"); env != nullptr)
            dir = strdup(env);
        else
            dir = confValue("VAK_LIBDIR");
        if (dir != nullptr && snprintf(path, sizeof path, "%s/%s.so", dir, name) < static_cast<int>(sizeof path)) {
            rc = secPluginLoadDefaultLogged(fname, path, param);
        }
        free(dir);
    }
    int result = 0;
    if (rc == 0) {
        pluginLoaded = 1;
    } else if (configured != nullptr) {
        logMessage(LOG_ERR, "%s: cannot load the security plug-in <%s>", fname, configured);
        vaksc_errno = vakscErrSecInit;
        result = -1;
    } else {
        // Without the built-in plug-in the requests run anonymously.
        logMessage(LOG_WARNING, "%s: cannot load the security plug-in <%s>; the connection is not logged on",
                   fname, kDefaultPlugin);
        result = 1;
    }
    free(configured);
    free(param);
    return result;
}

// Fails a logon: the context and the connection go.
vakscConn* failLogon(vakscConn* c)
{
    if (c->sec != nullptr)
        secCtxDestroy(&c->sec);
    vaksc_close(c);
    return nullptr;
}

// vaksc_errno of a failed token step: 13, or the plug-in's last error.
void tokenFailure(vakscConn* c)
{
    vaksc_errno = vakscErrAuth;
    int status = 0;
    if (secCtxLastError(c->sec, &status) == 0)
        vaksc_errno = vakscSecStatus_(status);
}

// One round of the exchange: the token in request 12, the reply 13's token in
// *reply. 0, or -1 with vaksc_errno.
int logonRound(vakscConn* c, void* token, int length, opaqueBlob* reply)
{
    opaqueBlob blob{length, static_cast<char*>(token)};
    const int size = opaqueBlobXdrSize(&blob) + kMsgHeaderSize;
    char* buf = static_cast<char*>(calloc(1, static_cast<size_t>(size)));
    if (buf == nullptr) {
        vaksc_errno = vakscErrNoMem;
        return -1;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    msgHeader hdr;
    initHeader(&hdr);
    hdr.opCode = 12;
    const int ok = xdr_encodeMsg(&xdrs, &blob, &hdr, xdr_opaqueBlob);
    const int len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        vaksc_errno = vakscErrXdr;
        return -1;
    }
    msgHeader rh{};
    char* body = nullptr;
    const int rc = scTransact(c, buf, len, &rh, &body, 13);
    free(buf);
    if (rc != 0) {
        vaksc_errno = vakscErrNoAnswer;
        return -1;
    }
    if (rh.status != 0) {
        free(body);
        vaksc_errno = rh.status;
        return -1;
    }
    if (body == nullptr) {
        vaksc_errno = vakscErrProtocol;
        return -1;
    }
    XDR dec;
    xdrmem_create(&dec, body, static_cast<u_int>(rh.length), XDR_DECODE);
    const int decoded = xdr_opaqueBlob(&dec, reply, &rh);
    xdr_destroy(&dec);
    free(body);
    if (!decoded) {
        vaksc_errno = vakscErrXdr;
        return -1;
    }
    return 0;
}

}  // namespace

int scMarkBroken_(vakscConn* c, int err)
{
    logMessage(LOG_DEBUG, "%s: the connection to the service controller is out of step and no longer read",
               "scTransact");
    c->broken = 1;
    c->owedReply = 0;
    chanShutdown(c->sock);
    return err;
}

// ---- settings and locator ------------------------------------------------------

int scReadTimeouts()
{
    char path[1024];
    if (!confPath(path, sizeof path))
        return -1;
    vakConfParam tab[] = {{"VAK_CONNECT_TIMEOUT", nullptr}, {"VAK_READ_TIMEOUT", nullptr}, {nullptr, nullptr}};
    pux_errno = 0;
    readVakConf(path, tab);
    const bool unread = pux_errno == 31;
    connectTimeout = seconds(tab[0].value, 5);
    readTimeout = seconds(tab[1].value, 60);
    freeParamTab(tab);
    return unread ? -1 : 0;
}

int scConnectTimeout_() { return connectTimeout; }
int scReadTimeout_() { return readTimeout; }

int scLocate(char** host, int* port, int forceKernel)
{
    static const char fname[] = "scLocate";
    if (host == nullptr || port == nullptr) {
        vaksc_errno = vakscErrLocArgs;
        return -1;
    }
    *host = getenv(kHostVar);
    if (const char* p = getenv(kPortVar); p != nullptr)
        *port = portValue(p);
    if (*host != nullptr && **host != '\0' && *port > 0 && forceKernel != 1)
        return 0;

    char* text = nullptr;
    if ((kernelAsk != nullptr ? kernelAsk(&text) : scAskKernel_(&text)) != 0)
        return -1;
    // "<name>=<host>:<port>": the host between the first '=' and the first ':'
    // after it, a port of 1 to 65535, a host that fits the buffer.
    const char* eq = strchr(text, '=');
    const char* colon = eq != nullptr ? strchr(eq + 1, ':') : nullptr;
    const int found = colon != nullptr ? portValue(colon + 1) : 0;
    const size_t hostLen = colon != nullptr ? static_cast<size_t>(colon - eq - 1) : 0;
    if (found == 0 || hostLen == 0 || hostLen + sizeof kHostVar + 1 > sizeof scHostEnv) {
        logMessage(LOG_ERR, "%s: the kernel's record of the service controller <%s> has no usable host and port",
                   fname, text);
        free(text);
        vaksc_errno = vakscErrNoAnswer;
        return -1;
    }
    snprintf(scHostEnv, sizeof scHostEnv, "%s=%.*s", kHostVar, static_cast<int>(hostLen), eq + 1);
    snprintf(scPortEnv, sizeof scPortEnv, "%s=%d", kPortVar, found);
    free(text);
    putenv(scHostEnv);
    putenv(scPortEnv);
    *host = scHostEnv + sizeof kHostVar;
    *port = found;
    return 0;
}

// ---- connection and exchange ----------------------------------------------------

vakscConn* scConnect()
{
    static const char fname[] = "scConnect";
    if (scReadTimeouts() != 0) {
        // Without its settings there is nothing to connect with; the caller
        // learns why: the number the locate step gives when vak.conf cannot
        // open a kernel session (the VAK master cannot be reached).
        char path[1024];
        logMessage(LOG_ERR, "%s: cannot read <%s>", fname, confPath(path, sizeof path) ? path : "vak.conf");
        vaksc_errno = vakscErrKernel;
        return nullptr;
    }
    auto* c = static_cast<vakscConn*>(calloc(1, sizeof(vakscConn)));
    if (c == nullptr) {
        vaksc_errno = vakscErrNoMem;
        return nullptr;
    }
    c->sock = win::INVALID_SOCKET;
    char* host = nullptr;
    int port = 0;
    sockaddr_storage addr{};
    if (scLocate(&host, &port, 0) != 0 || !openSocket(c, host, port, &addr)) {
        vaksc_close(c);
        return nullptr;
    }
    char* security = confValue("VAK_TRANSPORT_SECURITY");
    if (security != nullptr && strcasecmp(security, "SSL") == 0) {
        c->ssl = 1;
        char* params = confValue("VAK_CLIENT_TS_PARAMS");
        c->tsParams = params;
        c->sslCtx = sslCtxCreate(c->tsParams, 0);
        if (c->sslCtx == nullptr) {
            vaksc_errno = pux_errno == 2 ? vakscErrNoMem : pux_errno == 85 ? vakscErrSslConf : vakscErrSsl;
            free(security);
            vaksc_close(c);
            return nullptr;
        }
    }
    free(security);
    if (chanConnect_(c->sock, reinterpret_cast<sockaddr*>(&addr), connectTimeout * 1000) != 0) {
        // The controller may have moved: ask the kernel where it is now.
        closeSocket(c);
        bool connected = false;
        if (scLocate(&host, &port, 1) == 0) {
            if (!openSocket(c, host, port, &addr)) {
                vaksc_close(c);
                return nullptr;
            }
            connected = chanConnect_(c->sock, reinterpret_cast<sockaddr*>(&addr), connectTimeout * 1000) == 0;
        }
        if (!connected) {
            // The controller did not answer, whatever the relocation gave.
            logMessage(LOG_ERR, "%s: the service controller on <%s:%d> does not answer", fname,
                       host != nullptr ? host : "", port);
            vaksc_errno = vakscErrNoAnswer;
            vaksc_close(c);
            return nullptr;
        }
    }
    if (c->ssl) {
        // The handshake always has a limit: the read time-out, or with a read
        // time-out of 0 (whose waits do not block) the default bound, since a
        // handshake without one waits for ever on a controller that accepts
        // and never answers.
        if (chanSSLConnect(c->sslCtx, &c->sslConn, c->tsParams, "vaksc", host, c->sock,
                           chanBlockingLimitMs(readTimeout)) != 0) {
            vaksc_errno = pux_errno == 27   ? vakscErrTimeout
                          : pux_errno == 84 ? vakscErrSslPeer
                          : pux_errno == 85 ? vakscErrSslConf
                                            : vakscErrSsl;
            vaksc_close(c);
            return nullptr;
        }
    }
    return c;
}

namespace {

// Marks the connection out of step because the reply of code `op` to the
// request just sent was not read (-1: a message of another code came in its
// place). Exchanges fail at once as on any broken connection, but the stream
// holds no cut message, so the socket stays open for the log-off, which
// settles the owed reply first (settleOwed). Returns `err`.
int markOwed(vakscConn* c, int op, int err)
{
    logMessage(LOG_DEBUG, "%s: a reply of the service controller is owed; the connection is out of step",
               "scTransact");
    c->broken = 1;
    c->owedReply = op;
    return err;
}

// Puts a connection out of step only by an owed reply back in step, by
// `deadline`: the owed reply is read and dropped (nothing is awaited after a
// message of another code). 0 when the connection is in step; else the error
// number, and the connection is broken for good: it was cut, or the owed
// reply did not come in time, or another message came in its place.
int settleOwed(vakscConn* c, long long deadline)
{
    if (!c->broken)
        return 0;
    const int owed = c->owedReply;
    if (owed == 0)
        return vakscErrSocket;
    c->broken = 0;
    c->owedReply = 0;
    if (owed < 0)
        return 0;
    msgHeader hdr{};
    char* body = nullptr;
    int err = readMsg(c, &hdr, &body, deadline, true);
    free(body);
    if (err == 0 && hdr.opCode != owed)
        err = vakscErrSocket;
    if (err != 0 && !c->broken)
        scMarkBroken_(c, err);
    return err;
}

// The deadline of an exchange, or of a step such as the log-off, that begins
// now: the read time-out, or under 0 (whose wait for a reply does not block)
// the default bound.
long long exchangeDeadline() { return chanDeadline(chanBlockingLimitMs(readTimeout.load())); }

// scTransact with a bound of its own: everything by `deadline`.
int exchange(vakscConn* c, const char* buf, int len, msgHeader* hdr, char** body, int expectedOp,
             long long deadline)
{
    *body = nullptr;
    if (c->broken) {
        vaksc_errno = vakscErrSocket;
        return -1;
    }
    const bool sending = buf != nullptr && len > 0;
    if (sending) {
        const int sent = c->ssl ? chanSSLWriteAllUntil(c->sslConn, buf, len, deadline)
                                : chanWriteAllUntil(c->sock, buf, len, deadline);
        if (sent != len) {
            vaksc_errno = scMarkBroken_(c, sent == chanReadTimedOut ? vakscErrTimeout : vakscErrSocket);
            return -1;
        }
    }
    // The controller's messages carry no request number: a request whose
    // reply this exchange does not read (it did not come in time, under a
    // read time-out of 0 also when it was not readable at once, or another
    // message came in its place) leaves that reply to come later, and the
    // next exchange that expects its code would take it for its own. So the
    // connection is out of step, owing that reply (a read that cut a message
    // has marked it broken for good already). Without a send nothing is owed
    // and a time-out changes nothing.
    if (const int err = readMsg(c, hdr, body, deadline, sending || readTimeout.load() > 0); err != 0) {
        vaksc_errno = sending && !c->broken ? markOwed(c, expectedOp, err) : err;
        return -1;
    }
    if (hdr->opCode != expectedOp) {
        freeText(body);
        vaksc_errno = sending ? markOwed(c, -1, vakscErrSocket) : vakscErrSocket;
        return -1;
    }
    return 0;
}

}  // namespace

int scTransact(vakscConn* c, const char* buf, int len, msgHeader* hdr, char** body, int expectedOp)
{
    if (c == nullptr || hdr == nullptr || body == nullptr) {
        vaksc_errno = vakscErrArgs;
        return -1;
    }
    // One bound for the exchange, counted from the send: the read time-out,
    // or with a read time-out of 0 (whose wait for the reply does not block)
    // the default bound, which the write and the reading of a begun reply
    // share.
    return exchange(c, buf, len, hdr, body, expectedOp, exchangeDeadline());
}

long long scReplyDeadline_() { return chanDeadline(readTimeout * 1000); }

int scReadMsg_(vakscConn* c, msgHeader* hdr, char** body)
{
    if (const int err = scReadMsgBy_(c, hdr, body, scReplyDeadline_()); err != 0) {
        vaksc_errno = err;
        return -1;
    }
    return 0;
}

int scWaitReadable_(vakscConn* c, int timeoutMs)
{
    return chanMsgReadable(c->ssl ? c->sslConn : nullptr, c->sock, timeoutMs);
}

namespace {

int readMsg(vakscConn* c, msgHeader* hdr, char** body, long long deadline, bool boundSet)
{
    *body = nullptr;
    if (c->broken)
        return vakscErrSocket;
    if (readTimeout.load() <= 0) {
        // A read time-out of 0: the wait for the message to begin does not
        // block, but a message that has begun to arrive is read whole, within
        // the blocking helpers' bound, so that the stream stays in step (a
        // deadline of now for its pieces failed a body not yet in the socket
        // buffer and left the rest of the message in the stream).
        if (scWaitReadable_(c, 0) < 0)
            return vakscErrTimeout;
        if (!boundSet)
            deadline = chanDeadline(chanBlockingLimitMs(0));
    }
    char head[kMsgHeaderSize];
    int got = 0;
    if (const int err = readTimed(c, head, kMsgHeaderSize, deadline, &got); err != 0) {
        // A time-out before any byte of the message leaves the stream in
        // step (the notification thread's wait); whether a reply was owed,
        // which puts it out of step all the same, is scTransact's to say.
        return err == vakscErrTimeout && got == 0 ? err : scMarkBroken_(c, err);
    }
    XDR xdrs;
    xdrmem_create(&xdrs, head, kMsgHeaderSize, XDR_DECODE);
    const int ok = xdr_header(&xdrs, hdr);
    xdr_destroy(&xdrs);
    if (!ok)
        return scMarkBroken_(c, vakscErrXdr);
    if (hdr->length < 0 || hdr->length > kVakscMaxReplyBody)
        return scMarkBroken_(c, vakscErrSocket);
    // The body grows as its bytes arrive, never whole from the announced length.
    constexpr int piece = 64 * 1024;
    char* data = nullptr;
    int have = 0;
    while (have < hdr->length) {
        const int n = hdr->length - have < piece ? hdr->length - have : piece;
        char* grown = static_cast<char*>(realloc(data, static_cast<size_t>(have + n)));
        if (grown == nullptr) {
            free(data);
            return scMarkBroken_(c, vakscErrNoMem);
        }
        data = grown;
        if (const int err = readTimed(c, data + have, n, deadline); err != 0) {
            free(data);
            return scMarkBroken_(c, err);
        }
        have += n;
    }
    *body = data;
    return 0;
}

}  // namespace

int scReadMsgBy_(vakscConn* c, msgHeader* hdr, char** body, long long deadline)
{
    return readMsg(c, hdr, body, deadline, readTimeout.load() > 0);
}

int scTransactOnce(const char* buf, int len, msgHeader* hdr, char** body, int expectedOp, vakscConn** keep)
{
    vakscConn* c = scConnect();
    if (c == nullptr)
        return -1;
    if (scTransact(c, buf, len, hdr, body, expectedOp) != 0) {
        vaksc_close(c);
        return -1;
    }
    if (keep != nullptr)
        *keep = c;
    else
        vaksc_close(c);
    return 0;
}

// ---- logon and logoff ------------------------------------------------------------

vakscConn* vaksc_logon(const char* user, const char* password, char** token)
{
    vakscConn* c = scConnect();
    if (c == nullptr)
        return nullptr;
    vakscLockOnce_();
    win::EnterCriticalSection(&logonLock);
    const int loaded = loadPlugin();
    win::LeaveCriticalSection(&logonLock);
    if (loaded < 0) {
        vaksc_close(c);
        return nullptr;
    }
    if (loaded > 0)
        return c;

    const secAttr attrs[] = {
        {SEC_ATTR_USER, vakscAttrGetter_, const_cast<char*>(user)},
        {SEC_ATTR_PASSWORD, vakscAttrGetter_, const_cast<char*>(password)},
        {SEC_ATTR_LIFETIME, vakscAttrGetter_, const_cast<char*>(kLifetime)},
        {0, nullptr, nullptr},
    };
    const int created = secCtxCreate(&c->sec, attrs);
    if (created != 0) {
        vaksc_errno = created == 7 ? vakscErrNoMem : created == 8 ? vakscErrArgs : vakscErrSecInit;
        c->sec = nullptr;
        vaksc_close(c);
        return nullptr;
    }
    if (token != nullptr && *token != nullptr && **token != '\0') {
        const int imported = secCtxImportToken(c->sec, *token, static_cast<int>(strlen(*token)));
        if (imported == 18 && (user == nullptr || password == nullptr)) {
            vaksc_errno = vakscErrExpired;
            return failLogon(c);
        }
    }
    void* data = nullptr;
    int length = 0;
    int status = secCtxNextToken(c->sec, &data, &length);
    if (status == 10 || status == 11) {
        tokenFailure(c);
        free(data);
        return failLogon(c);
    }
    while (status != 9) {
        if (status == 11) {
            tokenFailure(c);
            free(data);
            return failLogon(c);
        }
        opaqueBlob reply{0, nullptr};
        const int rc = logonRound(c, data, length, &reply);
        free(data);
        data = nullptr;
        length = 0;
        if (rc != 0)
            return failLogon(c);
        status = secCtxAcceptReply(c->sec, reply.data, reply.length, &data, &length);
        free(reply.data);
    }
    free(data);
    if (token != nullptr) {
        freeText(token);
        char* text = nullptr;
        int textLen = 0;
        if (secCtxExportToken(c->sec, &text, &textLen) == 0)
            *token = text;
        else
            free(text);
    }
    return c;
}

int vaksc_logoff(vakscConn* c)
{
    if (c == nullptr || c->sec == nullptr)
        return 0;
    int len = 0;
    char* buf = headerOnly(14, &len);
    if (buf == nullptr)
        return -1;
    // The log-off ends the session even after an exchange whose reply came
    // late: that reply is dropped first, and the step as a whole waits no
    // longer than an exchange does.
    const long long deadline = exchangeDeadline();
    msgHeader hdr{};
    char* body = nullptr;
    const int rc = settleOwed(c, deadline) == 0 ? exchange(c, buf, len, &hdr, &body, 15, deadline) : -1;
    free(buf);
    free(body);
    if (rc != 0) {
        vaksc_errno = vakscErrNoAnswer;
        return -1;
    }
    if (hdr.status != 0) {
        vaksc_errno = hdr.status;
        return -1;
    }
    if (secCtxDestroy(&c->sec) != 0) {
        vaksc_errno = vakscErrAuth;
        return -1;
    }
    return 0;
}

void vaksc_close(vakscConn* c)
{
    if (c == nullptr)
        return;
    if (c->ssl) {
        sslFree(c->sslConn);
        sslCtxFree(c->sslCtx);
    }
    free(c->tsParams);
    if (c->sec != nullptr)
        secCtxDestroy(&c->sec);
    free(c->callbacks);
    closeSocket(c);
    free(c);
}

// ---- helpers ----------------------------------------------------------------------

int vakscSecStatus_(int status)
{
    switch (status) {
    case 2: return vakscErrExpired;
    case 3: return vakscErrClock;
    case 5: return vakscErrUser;
    default: return vakscErrAuth;
    }
}

int vakscAttrGetter_(int, void* data, void* r1, void* r2)
{
    if (r1 == nullptr || r2 == nullptr)
        return 1;
    *static_cast<char**>(r1) = nullptr;
    *static_cast<int*>(r2) = 0;
    if (data == nullptr)
        return 1;
    char* copy = strdup(static_cast<const char*>(data));
    if (copy == nullptr)
        return 1;
    *static_cast<char**>(r1) = copy;
    *static_cast<int*>(r2) = static_cast<int>(strlen(copy));
    return 0;
}

int vakscLockOnce_()
{
    if (logonReady.load(std::memory_order_acquire))
        return 0;
    if (logonSpin.exchange(1) == 0) {
        win::InitializeCriticalSection(&logonLock);
        logonReady.store(1, std::memory_order_release);
        return 0;
    }
    while (!logonReady.load(std::memory_order_acquire))
        win::Sleep(0);
    return 0;
}

int vakscTryLock_(win::CRITICAL_SECTION* cs)
{
    return win::TryEnterCriticalSection(cs) == win::TRUE_ ? 0 : -1;
}

int vakscPluginLoaded_() { return pluginLoaded; }

void setScKernelAskFn_(scKernelAskFn fn) { kernelAsk = fn; }
