// QEV request transport: callQev_ with its UDP and TCP roads, the discovery
// walk over the master list, wrong-master redirection, the PRIMARY fallback,
// retries, the server-host fallback, the one-shot TCP exchange and the master
// discovery (getname_).
#include "comm/qev/transport.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/conf/cmdinit.h"
#include "base/conf/confenv.h"
#include "base/conf/master.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/env.h"
#include "base/util/procutil.h"
#include "comm/net/channel.h"
#include "comm/net/chansock.h"
#include "comm/wire/codecs.h"
#include "comm/qev/state.h"
#include "comm/wire/qev_host.h"
#include "comm/net/sockio.h"
#include "naming/hosttext.h"
#include "naming/ns.h"
#include "naming/sockaddr.h"
#include "nt/posix.h"

namespace {

bool traceOrComm() { return (zrDebugClass & (LC_TRACE | LC_COMM)) != 0; }
bool commOn() { return (zrDebugClass & LC_COMM) != 0; }
bool traceOn() { return (zrDebugClass & LC_TRACE) != 0; }

struct sockaddr* sa(struct sockaddr_storage& ss) { return reinterpret_cast<struct sockaddr*>(&ss); }
const struct sockaddr* csa(const struct sockaddr_storage& ss) { return reinterpret_cast<const struct sockaddr*>(&ss); }

// Logs with the logger's %M conversion, which printf checking does not know.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
void logFailedM(const char* fname, const char* call, const char* host)
{
    zr_syslog(LOG_DEBUG, "%s: %s(%s) failed, %M", fname, call, host);
}
#pragma GCC diagnostic pop

struct freeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using heapBuf = std::unique_ptr<char, freeDeleter>;

char* confRow(int r) { return confEnvParams[r].value; }

bool hasWord(const char* text)
{
    if (text == nullptr)
        return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != ' ' && *p != '\t')
            return true;
    }
    return false;
}

std::vector<std::string> words(const char* text)
{
    std::vector<std::string> out;
    if (text == nullptr)
        return out;
    const char* p = text;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t')
            ++p;
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t')
            ++p;
        if (p > start)
            out.emplace_back(start, static_cast<size_t>(p - start));
    }
    return out;
}

// The master list after mirroring its two keys (VAK wins in VAK mode).
const char* masterList()
{
    if (vakModeFlags[0] != 0) {
        mirrorParam_(&confEnvParams[ZOR_MASTER_LIST].value, &confEnvParams[VAK_MASTER_LIST].value);
        return confRow(VAK_MASTER_LIST);
    }
    mirrorParam_(&confEnvParams[VAK_MASTER_LIST].value, &confEnvParams[ZOR_MASTER_LIST].value);
    return confRow(ZOR_MASTER_LIST);
}

// The master list with its first host moved to the end, built once.
const char* rotatedMasterList(const char* list)
{
    if (list == nullptr)
        return nullptr;
    if (qevClient_.rotatedBuilt == 0) {
        qevClient_.rotatedBuilt = 1;
        const char* p = list;
        while (*p == ' ' || *p == '\t')
            ++p;
        const char* first = p;
        while (*p != '\0' && *p != ' ' && *p != '\t')
            ++p;
        if (p > first) {
            const std::string rotated = std::string(p) + " " + std::string(first, static_cast<size_t>(p - first));
            qevClient_.rotatedMasterList = strdup(rotated.c_str());
        }
    }
    return qevClient_.rotatedMasterList != nullptr ? qevClient_.rotatedMasterList : list;
}

bool virtualHostInForce()
{
    return runEnv_("VIRTUAL_HOSTNAME") != nullptr;
}

// Resolves `name` to an address of the client's family (else the first one).
int resolveHost(const char* name, struct sockaddr_storage* out)
{
    struct addrinfo* list = ns_getAddrinfoByName_(name);
    if (list == nullptr)
        return -1;
    const struct addrinfo* pick = nullptr;
    for (const struct addrinfo* p = list; p != nullptr; p = p->ai_next) {
        if (p->ai_addr == nullptr || p->ai_addrlen > sizeof(struct sockaddr_storage))
            continue;
        if (pick == nullptr || (p->ai_family == qevClient_.family && pick->ai_family != qevClient_.family))
            pick = p;
    }
    int rc = -1;
    if (pick != nullptr) {
        std::memset(out, 0, sizeof *out);
        std::memcpy(out, pick->ai_addr, pick->ai_addrlen);
        rc = 0;
    }
    ns_freeAddrinfo_(list);
    return rc;
}

// `to` takes the address of `from` and keeps its own port.
void takeAddrKeepPort(struct sockaddr_storage& to, const struct sockaddr_storage& from)
{
    const int port = sockaddr_getport(csa(to));
    to = from;
    sockaddr_setport(sa(to), port < 0 ? 0 : port);
}

void forgetTcpMaster()
{
    struct sockaddr_storage& tcp = qevClient_.addr[QEV_TCP];
    const sa_family_t family = tcp.ss_family != 0 ? tcp.ss_family : static_cast<sa_family_t>(qevClient_.family);
    std::memset(&tcp, 0, sizeof tcp);
    tcp.ss_family = family;
    sockaddr_setspecial(sa(tcp), 2);
    sockaddr_setport(sa(tcp), 0);
}

int decodeHeader(char* buf, int length, VAKHeader* hdr, XDR* xdrs)
{
    xdrmem_create(xdrs, buf, static_cast<u_int>(length), XDR_DECODE);
    std::memset(hdr, 0, sizeof *hdr);
    if (!xdr_VAKHeader(xdrs, hdr)) {
        xdr_destroy(xdrs);
        return -1;
    }
    return 0;
}

// A reply datagram whose header announces more body than arrived is cut short.
bool truncatedReply(const VAKHeader& hdr, int received)
{
    return static_cast<int64_t>(hdr.length) > static_cast<int64_t>(received) - hdrSize_();
}

// Wrong-master replies followed in one call.
struct redirectLog {
    int count = 0;
    struct sockaddr_storage named[qevMaxRedirects];
};

// Takes in the master named by a wrong-master body: decodes it into the
// master record and resolves the name. 0, or -1 with zrerrno set.
int adoptNamedMaster(XDR* xdrs, VAKHeader* hdr, struct sockaddr_storage* addr)
{
    if (!xdr_hostNameAddr(xdrs, &qevClient_.master, hdr)) {
        zrerrno = ZRE_BAD_XDR;
        return -1;
    }
    if (resolveHost(qevClient_.master.hostName, addr) < 0) {
        zrerrno = ZRE_MASTR_UNKNW;
        return -1;
    }
    return 0;
}

// The MASTER address takes the master's address (keeping its port), the TCP
// master address takes it with the master record's port.
void setMasterAddresses(const struct sockaddr_storage& master)
{
    takeAddrKeepPort(qevClient_.addr[QEV_MASTER], master);
    qevClient_.addr[QEV_TCP] = master;
    sockaddr_setport(sa(qevClient_.addr[QEV_TCP]), qevClient_.master.port);
}

// The wait for a server host's reply.
constexpr int serverHostWaitMs = 20;

int ms(int seconds)
{
    return seconds > 2000000 ? 2000000000 : seconds * 1000;
}

// The end of one wait for a reply, counted from the send: datagrams that are
// not the reply do not move it, so a peer that keeps sending strays cannot
// hold the wait open.
class replyDeadline {
public:
    explicit replyDeadline(int timeoutMs)
        : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs))
    {
    }
    // Milliseconds left, rounded up; 0 once the deadline has passed.
    int leftMs() const
    {
        const auto left = end_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return 0;
        const auto whole = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return whole > INT_MAX ? INT_MAX : static_cast<int>(whole);
    }

private:
    std::chrono::steady_clock::time_point end_;
};

// The next datagram of at most 8192 bytes on `chan` that arrives before
// `deadline`: its length, or -1 (zrerrno 12 once the deadline has passed).
int rcvQevDgramBy(int chan, char* buffer, const replyDeadline& deadline)
{
    const int left = deadline.leftMs();
    if (left <= 0) {
        zrerrno = ZRE_TIME_OUT;
        return -1;
    }
    int received = 0;
    if (chanRcvDgramExt_(chan, buffer, qevDgramMax, nullptr, left, &received) < 0)
        return -1;
    return received;
}

// The name the UDP exchange's log lines carry.
constexpr char udpFname[] = "callQevUdp_()";

int openSlot(int slot)
{
    const int family = qevClient_.addr[slot].ss_family;
    const int chan = chanClientSockExt_(family, SOCK_DGRAM, 0, zrReservedPortMode != 0 ? CHAN_OPT_RESERVED : 0);
    if (chan < 0)
        return -1;
    qevChans_[slot] = chan;
    if (slot == QEV_MASTER && traceOrComm())
        zr_syslog(LOG_DEBUG1, "%s: qevchans_[MASTER] created", udpFname);
    return 0;
}

int udpExchange(char* sendBuf, char* recvBuf, int length, VAKHeader* reqHdr, const char* host, int flags,
                int* replyLength, redirectLog& redirects);

// Runs the exchange with each candidate of the walk in turn: the local host
// (or the list's first host), then the walk list's hosts.
int discoveryWalk(char* sendBuf, char* recvBuf, int length, VAKHeader* reqHdr, const char* walkList,
                  int* replyLength, redirectLog& redirects)
{
    std::vector<std::string> candidates;
    std::vector<std::string> listed = words(walkList);
    try {
        if (qevClient_.listFromFirst != 0) {
            candidates = listed;
        } else {
            const char* me = zr_getmyhostname2();
            if (me != nullptr)
                candidates.emplace_back(me);
            candidates.insert(candidates.end(), listed.begin(), listed.end());
        }
    } catch (...) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    if (candidates.empty()) {
        zrerrno = ZRE_MASTR_UNKNW;
        return -1;
    }
    for (const std::string& candidate : candidates) {
        if (udpExchange(sendBuf, recvBuf, length, reqHdr, candidate.c_str(), 0, replyLength, redirects) == 0)
            return 0;
    }
    return -1;
}

// The list the discovery walk goes over: ZOR_SERVER_HOSTS when set, else the
// rotated master list (the master list's keys mirrored and the rotated list
// built first in either case).
const char* walkListOf()
{
    const char* list = masterList();
    const char* rotated = rotatedMasterList(list);
    return confRow(ZOR_SERVER_HOSTS) != nullptr ? confRow(ZOR_SERVER_HOSTS) : rotated;
}

// A local request without a walk list goes to the local daemon on PRIMARY; in
// virtual-host mode a named host's ":port" suffix becomes the PRIMARY port.
int aimAtLocal(const char* host, int reqCode)
{
    if (commOn())
        zr_syslog(LOG_DEBUG1, "%s: Calling qev using PRIMARY socket, reqCode <%d>", udpFname, reqCode);
    if (host != nullptr && virtualHostInForce()) {
        const int port = Getportbyhost_(host, 0);
        if (port > 0 && port <= 0xFFFF)
            sockaddr_setport(sa(qevClient_.addr[QEV_PRIMARY]), htons(static_cast<uint16_t>(port)));
    }
    return QEV_PRIMARY;
}

// A named host: the UNBOUND slot (PRIMARY with QEV_HOST_PRIMARY, whose channel
// is closed when it was aimed at another address) takes the host's address
// and the port of its ":port" suffix in virtual-host mode, else the configured
// QEV port. The slot, or -1 (zrerrno 46).
int aimAtHost(const char* host, int flags, int reqCode)
{
    // The name before ':' may be as long as any name the host-name service
    // resolves, not only the 63 characters of a host record's field.
    char name[NS_HOSTNAME_MAX + 1];
    const char* lookup = host;
    int suffixPort = -1;
    if (virtualHostInForce()) {
        const char* colon = std::strchr(host, ':');
        const size_t len = colon != nullptr ? static_cast<size_t>(colon - host) : std::strlen(host);
        if (len >= sizeof name) {
            zrerrno = ZRE_BAD_HOST;
            return -1;
        }
        std::memcpy(name, host, len);
        name[len] = '\0';
        lookup = name;
        if (colon != nullptr) {
            const int port = Getportbyhost_(host, 0);
            if (port > 0 && port <= 0xFFFF)
                suffixPort = htons(static_cast<uint16_t>(port));
        }
    }
    struct sockaddr_storage addr;
    if (resolveHost(lookup, &addr) < 0) {
        zrerrno = ZRE_BAD_HOST;
        return -1;
    }
    const int port = suffixPort >= 0 ? suffixPort : sockaddr_getport(csa(qevClient_.addr[QEV_PRIMARY]));
    int slot;
    if ((flags & QEV_HOST_PRIMARY) != 0) {
        slot = QEV_PRIMARY;
        if ((zrDebugClass & LC_XDR) != 0)
            zr_syslog(LOG_DEBUG1, " %s: Calling qev on host <%s> using PRIMARY socket, reqCode <%d>", udpFname, host,
                      reqCode);
        if (addr.ss_family != qevClient_.addr[QEV_PRIMARY].ss_family ||
            sockaddr_cmpaddr(csa(addr), csa(qevClient_.addr[QEV_PRIMARY])) != 0)
            closeQevChan_(QEV_PRIMARY);
    } else {
        slot = QEV_UNBOUND;
        if (commOn())
            zr_syslog(LOG_DEBUG1, "%s: Calling qev on host <%s> using UNBOUND socket, reqCode <%d>", udpFname, host,
                      reqCode);
    }
    qevClient_.addr[slot] = addr;
    sockaddr_setport(sa(qevClient_.addr[slot]), port < 0 ? 0 : port);
    return slot;
}

// chooseSlot's answer for an exchange that goes over the discovery walk.
constexpr int walkRoad = -2;

// The slot of one exchange: PRIMARY for a local request without a walk list,
// the named host's slot, the discovery walk (walkRoad) while the master is not
// known or the walk-master switch is on, else MASTER. -1 when a named host
// cannot be aimed at.
int chooseSlot(const char* host, int flags, int reqCode, bool walkNonEmpty)
{
    if ((flags & QEV_LOCAL) != 0 && !walkNonEmpty)
        return aimAtLocal(host, reqCode);
    if (host != nullptr)
        return aimAtHost(host, flags, reqCode);
    if ((qevChans_[QEV_MASTER] < 0 || qevClient_.walkMaster != 0) && walkNonEmpty)
        return walkRoad;
    if (commOn())
        zr_syslog(LOG_DEBUG1, "%s: Calling master qev, reqCode <%d>", udpFname, reqCode);
    return QEV_MASTER;
}

// Sends the message on the slot, opening its channel first. A send that fails
// with zrerrno 2 is made once more per exchange on a fresh channel. 0 or -1.
int sendOnSlot(int slot, char* sendBuf, int length, bool& sendRetried)
{
    for (;;) {
        if (qevChans_[slot] < 0 && openSlot(slot) < 0)
            return -1;
        if (chanSendDgramExt_(qevChans_[slot], sendBuf, length, csa(qevClient_.addr[slot])) >= 0)
            return 0;
        if (zrerrno != ZRE_MSG_SYS || sendRetried)
            return -1;
        sendRetried = true;
        closeQevChan_(slot);
    }
}

// After a wait that timed out (no host named): MASTER and UNBOUND fall back to
// the local daemon on PRIMARY; PRIMARY is asked once more per exchange, then
// the daemon counts as down (zrerrno 5). true when the message goes out again
// on *slot.
bool fallBackAfterTimeout(int& slot, bool& primaryRetried)
{
    if (slot == QEV_MASTER || slot == QEV_UNBOUND) {
        slot = QEV_PRIMARY;
        return true;
    }
    if (!primaryRetried) {
        primaryRetried = true;
        return true;
    }
    zrerrno = ZRE_QEV_DOWN;
    return false;
}

// Follows a wrong-master reply whose body is in `xdrs` (released here): the
// named master takes the MASTER and TCP addresses and both channels are
// closed. A master this exchange was already sent to, or one redirection more
// than qevMaxRedirects, ends the exchange. 0 to resend to MASTER, or -1 with
// zrerrno set.
int followWrongMaster(XDR* xdrs, VAKHeader* hdr, redirectLog& redirects)
{
    struct sockaddr_storage master;
    const int rc = adoptNamedMaster(xdrs, hdr, &master);
    xdr_destroy(xdrs);
    if (rc < 0)
        return -1;
    // A master this call was already sent to ends the call: two daemons that
    // name each other would otherwise never stop.
    for (int i = 0; i < redirects.count; ++i) {
        if (master.ss_family == redirects.named[i].ss_family &&
            sockaddr_cmpaddr(csa(master), csa(redirects.named[i])) == 0) {
            zrerrno = ZRE_TIME_OUT;
            return -1;
        }
    }
    if (redirects.count >= qevMaxRedirects) {
        zrerrno = ZRE_MASTR_UNKNW;
        return -1;
    }
    redirects.named[redirects.count++] = master;
    if (traceOrComm())
        zr_syslog(LOG_DEBUG, "%s: got reply QEVE_WRONG_MASTER and tried to contact to new master <%s>", udpFname,
                  qevClient_.master.hostName);
    setMasterAddresses(master);
    closeQevChan_(QEV_MASTER);
    closeQevChan_(QEV_TCP);
    return 0;
}

// How the wait for one reply ended.
enum class replyWait { taken, failed, resend };

// Waits on the slot for the reply that carries the request's reference number,
// within one time-out of the send; other datagrams are dropped. taken: the
// reply is in recvBuf (its length in *replyLength when given); resend: the
// message goes out again on `slot` (the fallback after a time-out, or the
// master a wrong-master reply named); failed: zrerrno is set.
replyWait awaitReply(int& slot, char* recvBuf, const VAKHeader* reqHdr, const char* host, int* replyLength,
                     bool& primaryRetried, redirectLog& redirects)
{
    const replyDeadline deadline(ms(qevClient_.recvTimeout));
    for (;;) {
        const int got = rcvQevDgramBy(qevChans_[slot], recvBuf, deadline);
        if (got < 0) {
            if (zrerrno != ZRE_TIME_OUT || host != nullptr)
                return replyWait::failed;
            return fallBackAfterTimeout(slot, primaryRetried) ? replyWait::resend : replyWait::failed;
        }
        XDR xdrs;
        VAKHeader hdr;
        if (decodeHeader(recvBuf, got, &hdr, &xdrs) < 0) {
            zrerrno = ZRE_BAD_XDR;
            return replyWait::failed;
        }
        if (hdr.refCode != reqHdr->refCode) {
            xdr_destroy(&xdrs);
            if (commOn())
                zr_syslog(LOG_DEBUG2, "%s: dropped a datagram with reference number %d, waiting for %d", udpFname,
                          hdr.refCode, reqHdr->refCode);
            continue;
        }
        if (truncatedReply(hdr, got)) {
            xdr_destroy(&xdrs);
            zrerrno = ZRE_BAD_XDR;
            return replyWait::failed;
        }
        if (hdr.opCode == QEVE_WRONG_MASTER) {
            if (followWrongMaster(&xdrs, &hdr, redirects) < 0)
                return replyWait::failed;
            slot = QEV_MASTER;
            return replyWait::resend;
        }
        xdr_destroy(&xdrs);
        if (hdr.opCode == QEVE_NO_MASTER) {
            zrerrno = ZRE_MASTR_UNKNW;
            return replyWait::failed;
        }
        if (hdr.opCode == QEVE_CONF_NOT_READY) {
            zrerrno = ZRE_SLAVE_NOT_READY;
            return replyWait::failed;
        }
        if (replyLength != nullptr)
            *replyLength = got;
        return replyWait::taken;
    }
}

// One UDP exchange: choose the slot (or walk the list), then send and wait
// until a reply is taken, resending after a fallback or a redirection.
int udpExchange(char* sendBuf, char* recvBuf, int length, VAKHeader* reqHdr, const char* host, int flags,
                int* replyLength, redirectLog& redirects)
{
    const char* walkList = walkListOf();
    int slot = chooseSlot(host, flags, reqHdr->opCode, hasWord(walkList));
    if (slot == walkRoad)
        return discoveryWalk(sendBuf, recvBuf, length, reqHdr, walkList, replyLength, redirects) < 0 ? -1 : 0;
    if (slot < 0)
        return -1;

    bool sendRetried = false;
    bool primaryRetried = false;
    for (;;) {
        if (sendOnSlot(slot, sendBuf, length, sendRetried) < 0)
            return -1;
        if ((flags & QEV_SEND_ONLY) != 0)
            return 0;
        const replyWait outcome = awaitReply(slot, recvBuf, reqHdr, host, replyLength, primaryRetried, redirects);
        if (outcome != replyWait::resend)
            return outcome == replyWait::taken ? 0 : -1;
    }
}

// One request of `length` bytes out on `chan` and its reply back within the
// receive time-out: 0 with the reply's heap body in *body (null for none), or -1.
int rpcOnChan(int chan, char* data, int length, VAKHeader* replyHdr, char** body)
{
    // The reply is the message that carries the request's reference number; any
    // other that comes first on the connection answers no request of this call
    // and is dropped, as over UDP. With a receive time-out the whole wait, drops
    // included, ends that long after the send.
    VAKHeader requestHdr;
    XDR xdrs;
    const bool numbered = decodeHeader(data, length, &requestHdr, &xdrs) == 0;
    if (numbered)
        xdr_destroy(&xdrs);
    const int timeoutMs = ms(qevClient_.recvTimeout);
    const replyDeadline deadline(timeoutMs);
    chanBuf request;
    std::memset(&request, 0, sizeof request);
    request.data = data;
    request.len = length;
    chanBuf* toSend = &request;
    for (;;) {
        int waitMs = timeoutMs;
        if (toSend == nullptr && timeoutMs > 0) {
            waitMs = deadline.leftMs();
            if (waitMs <= 0) {
                zrerrno = ZRE_TIME_OUT;
                return -1;
            }
        }
        chanBuf reply;
        std::memset(&reply, 0, sizeof reply);
        if (chanRpc_(chan, toSend, &reply, replyHdr, waitMs) < 0)
            return -1;
        toSend = nullptr;
        if (!numbered || replyHdr->refCode == requestHdr.refCode) {
            *body = reply.data;
            return 0;
        }
        if (traceOrComm())
            zr_syslog(LOG_DEBUG2, "%s: dropped a reply with reference number %d, waiting for %d", "callQevTcp_()",
                      replyHdr->refCode, requestHdr.refCode);
        std::free(reply.data);
    }
}

int timeoutKey(int r, int fallback)
{
    const char* text = confRow(r);
    if (text == nullptr)
        return -1;
    const long value = std::strtol(text, nullptr, 10);
    if (value < 1)
        return fallback;
    return value > 2000000 ? 2000000 : static_cast<int>(value);
}

int inEditionFetch = 0;
char* editionText = nullptr;

// The buffers of one call: the message, the UDP reply and the TCP reply body.
struct callBuffers {
    heapBuf send;
    heapBuf recv;
    heapBuf tcpBody;
};

// A heap buffer of `size` bytes for callQev_, or null (logged).
heapBuf callBuffer(size_t size, const char* name)
{
    heapBuf buf(static_cast<char*>(std::malloc(size)));
    if (buf == nullptr)
        zr_syslog(LOG_ERR, "%s: %s(%s) failed.", "callQev_", "malloc", name);
    return buf;
}

// On the first call of the process: the ports, then the connect and receive
// time-outs from their keys (read only now). 0, or -1 with the first-call
// flag left set, so that the next call tries again.
int setUpFirstCall()
{
    if (qevClient_.firstCall == 0)
        return 0;
    if (initQevPorts_() < 0)
        return -1;
    qevClient_.firstCall = 0;
    const int conn = timeoutKey(ZOR_API_CONNTIMEOUT, 5);
    if (conn > 0)
        qevClient_.connTimeout = conn;
    const int recv = timeoutKey(ZOR_API_RECVTIMEOUT, 20);
    if (recv > 0)
        qevClient_.recvTimeout = recv;
    return 0;
}

// The request header: the code, a fresh reference number, the header version
// and the edition bit for the requests that carry it.
void buildRequestHdr(VAKHeader* hdr, int reqCode)
{
    initReqHdr_(hdr);
    hdr->opCode = static_cast<int16_t>(reqCode);
    hdr->refCode = static_cast<uint16_t>(nextRefCode_());
    hdr->version = vakHdrVersion;
    if (isEditionModeReq_(reqCode) == 1)
        hdr->flags |= hdrFlagEdition;
}

// Header and body into the send buffer: the message length, or -1 (zrerrno 1).
int encodeRequest(char* sendBuf, VAKHeader* hdr, void* request, xdrRecFn encode)
{
    XDR enc;
    xdrmem_create(&enc, sendBuf, qevSendBufSize, XDR_ENCODE);
    if (!encodeVakMsg_(&enc, request, hdr, encode, 0, nullptr)) {
        xdr_destroy(&enc);
        zrerrno = ZRE_BAD_XDR;
        return -1;
    }
    const int length = static_cast<int>(xdr_getpos(&enc));
    xdr_destroy(&enc);
    return length;
}

// The pause between two tries of one call.
void pauseBeforeRetry()
{
    if (traceOrComm())
        zr_syslog(LOG_DEBUG, "ZOR daemon (QEV) not responding ... still trying");
    zr::millisleep_(1000);
}

// The TCP road: the exchange, tried getRetryNum() times with the TCP-retry
// switch on. 0 with the reply header in *rhdr and its body in `body` (null for
// none), or -1.
int tcpRoad(char* sendBuf, int length, int flags, VAKHeader* rhdr, heapBuf& body)
{
    qevClient_.tcpRetryActive = 1;
    for (int attempt = 1;; ++attempt) {
        char* got = nullptr;
        if (callQevTcp_(sendBuf, &got, length, rhdr, flags) == 0) {
            body.reset(got);
            qevClient_.tcpRetryActive = 0;
            return 0;
        }
        if (attempt >= getRetryNum()) {
            qevClient_.tcpRetryActive = 0;
            return -1;
        }
        pauseBeforeRetry();
    }
}

// The UDP road: the exchange (and, for the master road while no master or no
// configured master is ready, the server-host fallback), tried getRetryNum()
// times unless a TCP retry runs around it. 0 with the reply's length in *got,
// or -1.
int udpRoad(int reqCode, char* sendBuf, char* recvBuf, int length, VAKHeader* hdr, const char* host, int flags,
            int* got)
{
    for (int attempt = 1;; ++attempt) {
        int rc = callQevUdp_(sendBuf, recvBuf, length, hdr, host, flags, got);
        if (rc < 0 && confRow(ZOR_SERVER_HOSTS) != nullptr && reqCode != QEV_NO_FALLBACK_REQ && host == nullptr &&
            (zrerrno == ZRE_MASTR_UNKNW || zrerrno == ZRE_SLAVE_NOT_READY))
            rc = callQevServerHosts(sendBuf, recvBuf, length, hdr, flags, got);
        if (rc == 0)
            return 0;
        if (attempt >= getRetryNum() || qevClient_.tcpRetryActive != 0)
            return -1;
        pauseBeforeRetry();
    }
}

// A success reply: its body into `reply` when a routine is given, its header
// into *replyHdr when given. Ends the stream. 0, or -1 (zrerrno 1).
int takeReply(XDR* dec, VAKHeader* rhdr, void* reply, xdrRecFn decode, VAKHeader* replyHdr)
{
    if (reply != nullptr && decode != nullptr && !decode(dec, reply, rhdr)) {
        xdr_destroy(dec);
        zrerrno = ZRE_BAD_XDR;
        return -1;
    }
    xdr_destroy(dec);
    if (replyHdr != nullptr)
        *replyHdr = *rhdr;
    return 0;
}

// callQev_: buffers, first-call set-up, header and body, the TCP or UDP road,
// then the reply's code. An edition-mode reply to a request sent without the
// edition bit fetches the mode and runs the call once more (mayRepeat false).
int callQevOnce(int reqCode, void* request, xdrRecFn encode, void* reply, xdrRecFn decode, const char* host,
                int flags, VAKHeader* replyHdr, bool mayRepeat)
{
    callBuffers bufs;
    bufs.send = callBuffer(qevSendBufSize, "sbuf");
    if (bufs.send == nullptr)
        return -1;
    bufs.recv = callBuffer(qevRecvBufSize, "rbuf");
    if (bufs.recv == nullptr)
        return -1;
    qevMasterDown = 0;
    if (setUpFirstCall() < 0)
        return -1;

    VAKHeader hdr;
    buildRequestHdr(&hdr, reqCode);
    const int length = encodeRequest(bufs.send.get(), &hdr, request, encode);
    if (length < 0)
        return -1;

    // The reply stream: over the TCP body, or over the datagram after its header.
    VAKHeader rhdr;
    std::memset(&rhdr, 0, sizeof rhdr);
    XDR dec;
    char empty[4] = {0, 0, 0, 0};
    if ((flags & QEV_TCP_ROAD) != 0) {
        if (tcpRoad(bufs.send.get(), length, flags, &rhdr, bufs.tcpBody) < 0)
            return -1;
        if (bufs.tcpBody != nullptr)
            xdrmem_create(&dec, bufs.tcpBody.get(), rhdr.length, XDR_DECODE);
        else
            xdrmem_create(&dec, empty, 0, XDR_DECODE);
    } else {
        int got = 0;
        if (udpRoad(reqCode, bufs.send.get(), bufs.recv.get(), length, &hdr, host, flags, &got) < 0)
            return -1;
        if ((flags & QEV_SEND_ONLY) != 0)
            return 0;
        if (decodeHeader(bufs.recv.get(), got, &rhdr, &dec) < 0) {
            zrerrno = ZRE_BAD_XDR;
            return -1;
        }
    }

    const int code = rhdr.opCode;
    if (code == QEVE_OK)
        return takeReply(&dec, &rhdr, reply, decode, replyHdr);
    xdr_destroy(&dec);
    if (code == QEVE_EDITION_MODE && mayRepeat && (hdr.flags & hdrFlagEdition) == 0 && inEditionFetch == 0) {
        // The buffers go before the fetch and the repeated call make their own.
        bufs = callBuffers{};
        if (fetchEditionMode_() != nullptr)
            return callQevOnce(reqCode, request, encode, reply, decode, host, flags, replyHdr, false);
    }
    mapQevReply_(code);
    return -1;
}

}  // namespace

int callQev_(int reqCode, void* request, xdrRecFn encode, void* reply, xdrRecFn decode, const char* host,
             int flags, VAKHeader* replyHdr)
{
    return callQevOnce(reqCode, request, encode, reply, decode, host, flags, replyHdr, true);
}

int callQevTcpReq_(int reqCode, void* request, xdrRecFn encode, void* reply, xdrRecFn decode,
                   const char* host, int flags, VAKHeader* replyHdr)
{
    return callQev_(reqCode, request, encode, reply, decode, host, flags | QEV_TCP_ROAD, replyHdr);
}

namespace {

// The master's name of the last discovery.
char masterName[qevMasterNameSize];

bool_t stringBufBody(XDR* xdrs, void* rec, VAKHeader*)
{
    return xdr_stringBuf(xdrs, static_cast<stringBuf*>(rec));
}

// The master that request 5 named becomes the transport's: the MASTER and TCP
// channels are closed when it is at another address than the MASTER slot's,
// and both addresses take it.
void adoptDiscoveredMaster(const struct sockaddr_storage& addr)
{
    const struct sockaddr_storage& cur = qevClient_.addr[QEV_MASTER];
    if (addr.ss_family != cur.ss_family || sockaddr_cmpaddr(csa(addr), csa(cur)) != 0) {
        closeQevChan_(QEV_MASTER);
        closeQevChan_(QEV_TCP);
    }
    setMasterAddresses(addr);
    qevMasterKnown = 1;
}

}  // namespace

int getname_(int code, char* buffer, int size)
{
    if (initenv_(nullptr, nullptr) < 0)
        return -1;
    if (traceOn())
        zr_syslog(LOG_DEBUG, "%s: Entering this routine...", "getname_");
    if (buffer == nullptr || size < 1) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    if (code == QEV_CLUSTER_NAME) {
        stringBuf sb{buffer, size};
        return callQev_(QEV_CLUSTER_NAME, nullptr, nullptr, &sb, stringBufBody, nullptr, QEV_LOCAL, nullptr);
    }
    if (code != QEV_MASTER_INFO) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    if (callQev_(QEV_MASTER_INFO, static_cast<qevNoBody*>(nullptr), nullptr, &qevClient_.master, xdr_hostNameAddr,
                 nullptr, QEV_LOCAL, nullptr) < 0)
        return -1;
    struct sockaddr_storage addr;
    if (resolveHost(qevClient_.master.hostName, &addr) < 0) {
        zrerrno = ZRE_MASTR_UNKNW;
        return -1;
    }
    adoptDiscoveredMaster(addr);
    std::snprintf(buffer, static_cast<size_t>(size), "%s", qevClient_.master.hostName);
    return 0;
}

char* qevDiscoverMaster_()
{
    // The trace names the query that this step is, whoever runs it.
    if (traceOn())
        zr_syslog(LOG_DEBUG, "%s: Entering this routine...", "zr_getmastername");
    int rc;
    if (getQevRediscover_() != 0) {
        setQevWalkMaster_(1);
        rc = getname_(QEV_MASTER_INFO, masterName, sizeof masterName);
        setQevWalkMaster_(0);
    } else {
        rc = getname_(QEV_MASTER_INFO, masterName, sizeof masterName);
    }
    return rc == 0 ? masterName : nullptr;
}

int callQevUdp_(char* sendBuf, char* recvBuf, int length, VAKHeader* requestHdr, const char* host, int flags,
                int* replyLength)
{
    if (sendBuf == nullptr || recvBuf == nullptr || requestHdr == nullptr || length <= 0) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    redirectLog redirects;
    return udpExchange(sendBuf, recvBuf, length, requestHdr, host, flags, replyLength, redirects);
}

namespace {

// What one step of the TCP exchange leaves: go on, start the round again, or
// fail (zrerrno set).
enum class tcpStep { go, again, fail };

// Opens and connects the TCP channel to the master when there is none. A
// refused or unreachable connect looks the master up once (`retried`) and
// starts the round again; after a refusal whose look-up fails the connect's
// error is kept over the look-up's.
tcpStep connectTcpChan(const char* fname, bool& retried)
{
    if (qevChans_[QEV_TCP] >= 0)
        return tcpStep::go;
    const int chan = chanClientSockExt_(qevClient_.addr[QEV_TCP].ss_family, SOCK_STREAM, 0, 0);
    if (chan < 0)
        return tcpStep::fail;
    qevChans_[QEV_TCP] = chan;
    if (chanConnectExt_(chan, csa(qevClient_.addr[QEV_TCP]), ms(qevClient_.connTimeout), 0) >= 0)
        return tcpStep::go;
    const int wsa = errno;
    if (traceOrComm()) {
        char text[80];
        const char* t = sockaddr_ntop(csa(qevClient_.addr[QEV_TCP]), text, sizeof text, 1);
        zr_syslog(LOG_DEBUG, "%s: failed in connecting to qevChans_[TCP]=<%d> <%s>", fname, chan,
                  t != nullptr ? t : "<unknown>");
    }
    if (wsa == 10061) {
        zrerrno = ZRE_QEV_DOWN;
        if (!isLocalMasterCand_())
            qevMasterDown = 1;
    }
    if ((wsa == 10061 || wsa == 10051) && !retried) {
        const int savedErr = zrerrno;
        const int savedDown = qevMasterDown;
        if (qevDiscoverMaster_() != nullptr) {
            retried = true;
            closeQevChan_(QEV_TCP);
            return tcpStep::again;
        }
        // Keep the connect's error over the failed look-up's when
        // the connection was refused.
        if (wsa == 10061) {
            zrerrno = savedErr;
            qevMasterDown = savedDown;
        }
    }
    forgetTcpMaster();
    closeQevChan_(QEV_TCP);
    return tcpStep::fail;
}

// A wrong-master reply (its body in `body`): the master it names becomes the
// transport's and the round starts again, once (`retried`). It fails when the
// reply names the master already asked or does not decode, or on the second
// round.
tcpStep followWrongMaster(heapBuf& body, VAKHeader* replyHdr, bool& retried)
{
    char empty[4] = {0, 0, 0, 0};
    XDR xdrs;
    xdrmem_create(&xdrs, body != nullptr ? body.get() : empty, body != nullptr ? replyHdr->length : 0, XDR_DECODE);
    struct sockaddr_storage master;
    const int rc = adoptNamedMaster(&xdrs, replyHdr, &master);
    xdr_destroy(&xdrs);
    if (rc == 0 && master.ss_family == qevClient_.addr[QEV_MASTER].ss_family &&
        sockaddr_cmpaddr(csa(master), csa(qevClient_.addr[QEV_MASTER])) == 0) {
        zrerrno = ZRE_TIME_OUT;
        closeQevChan_(QEV_TCP);
        return tcpStep::fail;
    }
    if (rc < 0) {
        closeQevChan_(QEV_TCP);
        return tcpStep::fail;
    }
    qevMasterKnown = 1;
    setMasterAddresses(master);
    body.reset();
    closeQevChan_(QEV_TCP);
    closeQevChan_(QEV_MASTER);
    if (!retried) {
        retried = true;
        return tcpStep::again;
    }
    zrerrno = ZRE_QEV_DOWN;
    if (!isLocalMasterCand_())
        qevMasterDown = 1;
    return tcpStep::fail;
}

}  // namespace

int callQevTcp_(char* sendBuf, char** replyBody, int length, VAKHeader* replyHdr, int flags)
{
    static const char fname[] = "callQevTcp_()";
    if (traceOrComm())
        zr_syslog(LOG_DEBUG2, "%s: Entering...req_size=%d", fname, length);
    if (sendBuf == nullptr || replyBody == nullptr || replyHdr == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    *replyBody = nullptr;
    if (sockaddr_isspecial(csa(qevClient_.addr[QEV_TCP]), 2) && qevDiscoverMaster_() == nullptr)
        return -1;
    if (qevClient_.family < 0)
        return -1;

    // At most two rounds: the second after a new master was found, by a
    // look-up after a failed connect or from a wrong-master reply.
    bool retried = false;
    for (;;) {
        const tcpStep connected = connectTcpChan(fname, retried);
        if (connected == tcpStep::fail)
            return -1;
        if (connected == tcpStep::again)
            continue;

        char* replyData = nullptr;
        if (rpcOnChan(qevChans_[QEV_TCP], sendBuf, length, replyHdr, &replyData) < 0) {
            closeQevChan_(QEV_TCP);
            return -1;
        }
        heapBuf body(replyData);
        if (replyHdr->opCode == QEVE_NO_MASTER) {
            zrerrno = ZRE_MASTR_UNKNW;
            closeQevChan_(QEV_TCP);
            return -1;
        }
        if (replyHdr->opCode == QEVE_WRONG_MASTER) {
            if (followWrongMaster(body, replyHdr, retried) == tcpStep::fail)
                return -1;
            continue;
        }
        if ((flags & QEV_KEEP_TCP) == 0)
            closeQevChan_(QEV_TCP);
        *replyBody = body.release();
        return 0;
    }
}

int callQevServerHosts(char* sendBuf, char* recvBuf, int length, VAKHeader* requestHdr, int flags,
                       int* replyLength)
{
    static const char fname[] = "callQevServerHosts";
    if (traceOrComm())
        zr_syslog(LOG_DEBUG, "%s: Entering ...", fname);
    const char* servers = confRow(ZOR_SERVER_HOSTS);
    if (servers == nullptr || requestHdr == nullptr)
        return -1;
    if (qevChans_[QEV_UNBOUND] < 0) {
        const int chan = openQevUnboundChan_(nullptr);
        if (chan < 0)
            return -1;
        qevChans_[QEV_UNBOUND] = chan;
    }
    std::vector<std::string> hosts;
    try {
        hosts = words(servers);
    } catch (...) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    for (const std::string& host : hosts) {
        if (callQevUdp_(sendBuf, recvBuf, length, requestHdr, host.c_str(), flags | QEV_SEND_ONLY) < 0) {
            if (commOn())
                logFailedM(fname, "callQevUdp_", host.c_str());
            continue;
        }
        // One short wait per host, counted from its send.
        const replyDeadline deadline(serverHostWaitMs);
        for (;;) {
            const int left = deadline.leftMs();
            const int w = left > 0 ? waitReadableMs_(chanSock_(qevChans_[QEV_UNBOUND]), left) : 0;
            if (w <= 0) {
                if (w == 0 && traceOrComm())
                    zr_syslog(LOG_DEBUG, "%s: timeout ...", fname);
                break;
            }
            const int got = rcvQevDgram_(qevChans_[QEV_UNBOUND], recvBuf);
            if (got < 0)
                return -1;
            XDR xdrs;
            VAKHeader hdr;
            if (decodeHeader(recvBuf, got, &hdr, &xdrs) < 0) {
                zrerrno = ZRE_BAD_XDR;
                return -1;
            }
            xdr_destroy(&xdrs);
            if (hdr.refCode != requestHdr->refCode)
                continue;
            if (truncatedReply(hdr, got)) {
                zrerrno = ZRE_BAD_XDR;
                return -1;
            }
            if (hdr.opCode == QEVE_WRONG_MASTER) {
                zrerrno = ZRE_MASTR_UNKNW;
                return -1;
            }
            if (hdr.opCode == QEVE_NO_MASTER) {
                zrerrno = ZRE_MASTR_UNKNW;
                break;
            }
            if (hdr.opCode == QEVE_CONF_NOT_READY) {
                zrerrno = ZRE_SLAVE_NOT_READY;
                break;
            }
            if (replyLength != nullptr)
                *replyLength = got;
            return 0;
        }
    }
    if (traceOrComm())
        zr_syslog(LOG_DEBUG, "%s: Communication with all servers defined in ZOR_SERVER_HOSTS (%s) timed out", fname,
                  servers);
    return -1;
}

int cmdCallQEV_(const char* host, char* message, int length, char** replyBody, VAKHeader* replyHdr)
{
    static const char fname[] = "cmdCallQEV_";
    if (commOn())
        zr_syslog(LOG_DEBUG, "%s: Entering this routine ... host=<%s>", fname, host != nullptr ? host : "");
    if (replyBody != nullptr)
        *replyBody = nullptr;
    zrerrno = 0;
    if (host == nullptr || message == nullptr || length <= 0 || replyBody == nullptr || replyHdr == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    const int port = getQevTcpPort_();
    if (port < 0)
        return -1;
    if (commOn())
        zr_syslog(LOG_DEBUG, "%s: qev_port = %d", fname, ntohs(static_cast<uint16_t>(port)));

    struct sockaddr_storage addr;
    if (resolveHost(host, &addr) < 0) {
        zrerrno = ZRE_BAD_HOST;
        if (traceOn())
            zr_syslog(LOG_DEBUG, "cmdCallQEV: ns_getAddrinfoByName_(%s) failed:%m", host);
        return -1;
    }
    sockaddr_setport(sa(addr), port);
    if (traceOn()) {
        char text[80];
        const char* t = sockaddr_ntop(csa(addr), text, sizeof text, 0);
        zr_syslog(LOG_DEBUG1, "serv_connect: Server host address is <%s>, port number is <%d>",
                  t != nullptr ? t : "<unknown>", ntohs(static_cast<uint16_t>(port)));
    }
    const int chan = chanClientSockExt_(addr.ss_family, SOCK_STREAM, 0, 0);
    if (chan < 0)
        return -1;
    if (chanConnectExt_(chan, csa(addr), ms(qevClient_.connTimeout), 0) < 0) {
        if (errno == 10061)
            zrerrno = ZRE_QEV_DOWN;
        chanClose_(chan);
        return -1;
    }
    if (rpcOnChan(chan, message, length, replyHdr, replyBody) < 0) {
        chanClose_(chan);
        return -1;
    }
    chanClose_(chan);
    return static_cast<int>(replyHdr->length);
}

int rcvQevDgram_(int chan, char* buffer)
{
    return rcvQevDgramBy(chan, buffer, replyDeadline(ms(qevClient_.recvTimeout)));
}

int openQevUnboundChan_(const struct sockaddr* address)
{
    const int family = qevClient_.family >= 0 ? qevClient_.family : chooseAddrFamily_();
    if (family < 0)
        return -1;
    const int chan = chanClientSockExt_(family, SOCK_DGRAM, 0, zrReservedPortMode != 0 ? CHAN_OPT_RESERVED : 0);
    if (chan < 0)
        return -1;
    if (address != nullptr && chanConnectExt_(chan, address, 0, 0) < 0) {
        chanClose_(chan);
        return -1;
    }
    return chan;
}

char* fetchEditionMode_()
{
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;
    freeEditionModeText_();
    struct textRec {
        char* text;
    } rec{nullptr};
    auto decode = [](XDR* xdrs, void* r, VAKHeader*) -> bool_t {
        return xdr_varString(xdrs, &static_cast<textRec*>(r)->text);
    };
    inEditionFetch = 1;
    const int rc = callQev_(QEV_EDITION_MODE, nullptr, nullptr, &rec, decode, nullptr, 0, nullptr);
    inEditionFetch = 0;
    if (rc < 0) {
        std::free(rec.text);
        return nullptr;
    }
    if (rec.text == nullptr || rec.text[0] == '\0') {
        std::free(rec.text);
        return nullptr;
    }
    editionText = rec.text;
    setISVMode(editionText);
    return editionText;
}

void freeEditionModeText_()
{
    std::free(editionText);
    editionText = nullptr;
}
