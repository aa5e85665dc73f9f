// Socket layer: creation, reserved ports, the reserved-socket pool, listening
// sockets, accept and the timed connect.
#include "comm/net/socket.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/conf/cmdinit.h"
#include "base/conf/master.h"
#include "base/log/syslog.h"
#include "base/conf/confenv.h"
#include "comm/net/sockio.h"
#include "naming/ns.h"
#include "naming/sockaddr.h"
#include "naming/syserr.h"
#include "nt/eventlog.h"
#include "nt/identity.h"
#include "nt/posix.h"
#include "win/lasterror.h"

reservedSockPoolRec reservedSockPool = {{}, 0, resvPoolBase};

namespace {

bool startsWithY(const char* v) { return v != nullptr && (v[0] == 'y' || v[0] == 'Y'); }

// What holds until the QEV client tells about itself.
int defaultFamily() { return AF_INET; }
int noQevChanSock(win::SOCKET) { return 0; }
void noReset() {}

// Constant-initialised, so that it holds its defaults before any dynamic
// initialiser runs.
constinit qevSocketInfo qevInfo = {defaultFamily, noQevChanSock, noReset};

// ---- Small helpers ----

bool commDebug() { return (zrDebugClass & LC_COMM) != 0; }

int fdOf(win::SOCKET s) { return static_cast<int>(s); }

void closeKeepErr(win::SOCKET s)
{
    int saved = errno;
    ::close(fdOf(s));
    errno = saved;
}

int sockFlags = 0;
resvPortCounter createSockCtr = {0, 0};
resvPortCounter vuzokCtr = {0, 0};

// Fills `ss` with the wildcard address of the family and the port (host order).
socklen_t wildcardAddr(struct sockaddr_storage* ss, int family, int port)
{
    std::memset(ss, 0, sizeof *ss);
    ss->ss_family = static_cast<sa_family_t>(family);
    auto* sa = reinterpret_cast<struct sockaddr*>(ss);
    if (sockaddr_setspecial(sa, SOCKADDR_WILDCARD) != 0)
        return 0;
    sockaddr_setport(sa, htons(static_cast<uint16_t>(port)));
    return static_cast<socklen_t>(sockaddr_len(sa));
}

// A connect's time-out in milliseconds: -1 for none, 0 for a negative one.
int timeoutMsOf(const win::timeval* tv)
{
    if (tv == nullptr)
        return -1;
    const long long ms = static_cast<long long>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
    return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, INT_MAX));
}

} // namespace

// ---- The QEV client's sockets ----

void setQevSocketInfo_(const qevSocketInfo* info)
{
    qevSocketInfo h = {defaultFamily, noQevChanSock, noReset};
    if (info != nullptr) {
        if (info->chooseAddrFamily != nullptr) h.chooseAddrFamily = info->chooseAddrFamily;
        if (info->isQevChanSock != nullptr) h.isQevChanSock = info->isQevChanSock;
        if (info->resetQevChans != nullptr) h.resetQevChans = info->resetQevChans;
    }
    qevInfo = h;
}

const qevSocketInfo* qevSocketInfo_() { return &qevInfo; }

// ---- The DOK client's sockets ----

namespace {
using dokSockCheckFn = int (*)(win::SOCKET);
constinit dokSockCheckFn dokSockCheck = nullptr;
} // namespace

void setDokSocketCheck_(int (*isDokConnSock)(win::SOCKET s))
{
    dokSockCheck = isDokConnSock;
}

// ---- Errors ----

// ---- Socket creation ----

int setSockFlags_(int value)
{
    int old = sockFlags;
    sockFlags = value;
    return old;
}

// Linux sockets have no open type: every socket is usable with read and write
// (what the synchronous open type gives on Windows), so there is nothing to
// switch around the creation.
win::SOCKET Socket_(int family, int socketType, int protocol)
{
    ignoreSigpipe_();
    if (!commConf_()->ipv6Enabled())
        family = AF_INET;
    int fd = ::socket(family, socketType | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        setSockErr_(errno);
        return win::INVALID_SOCKET;
    }
    return static_cast<win::SOCKET>(fd);
}

void resvPortPrepare_(resvPortCounter* c)
{
    if (!c->seeded) {
        uint32_t t = static_cast<uint32_t>(std::time(nullptr));
        uint32_t pid = static_cast<uint32_t>(getpid());
        c->value = 1023 - static_cast<int>((t | pid) & 511u);
        c->seeded = 1;
    }
    if (c->value < 512 || c->value > 1023)
        c->value = 1023;
}

int resvPortTake_(resvPortCounter* c)
{
    int port = c->value;
    c->value -= 1;
    if (c->value < 512)
        c->value = 1023;
    return port;
}

int resvBindSearch_(win::SOCKET s, int family, resvPortCounter* c)
{
    const int one = 1;
    const auto setReuse = [&] {
        if (::setsockopt(fdOf(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0)
            return true;
        setSockErr_(errno);
        return false;
    };
    // A reserved port is a client's source port and the client closes first,
    // so each one used stays in TIME_WAIT for about a minute. The search takes
    // a free port first, and marks it SO_REUSEADDR once bound so that its
    // TIME_WAIT can be bound again; only when all 512 are in use does a second
    // search bind with SO_REUSEADDR. That one takes a port in TIME_WAIT, and
    // also a port that a live connection of another socket holds (every port
    // the first search bound carries the option): only a port held by a socket
    // without the option, or listening, stays taken. A connect from such a port
    // to the peer that connection goes to fails with EADDRNOTAVAIL, and
    // resvConnect_ then moves the socket on to the next port. A batch over more
    // hosts than there are reserved ports, or one soon after a large one, or
    // two such batches at once, still finds ports.
    for (int pass = 0; pass < (c != nullptr ? 2 : 1); ++pass) {
        if (pass == 1 && !setReuse())
            return -1;
        for (int attempt = 0; attempt < 512; ++attempt) {
            int port = c != nullptr ? resvPortTake_(c) : 0;
            struct sockaddr_storage ss;
            socklen_t len = wildcardAddr(&ss, family, port);
            if (len == 0) {
                setSockErr_(EAFNOSUPPORT);
                return -1;
            }
            if (::bind(fdOf(s), reinterpret_cast<struct sockaddr*>(&ss), len) == 0)
                return c == nullptr || pass == 1 || setReuse() ? 0 : -1;
            int err = setSockErr_(errno);
            if (c == nullptr)
                return -1;
            if (err != static_cast<int>(win::WSAEADDRINUSE) && err != static_cast<int>(win::WSAEADDRNOTAVAIL))
                return -1;
        }
    }
    return -2;
}

namespace {

// The reserved-port binding shared by CreateSock_ and CreateSockVuzok_.
win::SOCKET createBound(const char* fname, int family, int socketType, bool reserve, resvPortCounter* ctr)
{
    if (family != AF_INET && family != AF_INET6) {
        zrerrno = ZRE_BAD_ARGS;
        return win::INVALID_SOCKET;
    }
    if (reserve) {
        resvPortPrepare_(ctr);
    } else {
        ctr->value = 0;
        ctr->seeded = 0;
    }
    win::SOCKET s = Socket_(family, socketType, 0);
    if (s == win::INVALID_SOCKET) {
        if (commDebug())
            zr_syslog(LOG_DEBUG, "%s: Socket_ failed, %s", fname, sysErrorText_(errno));
        zrerrno = ZRE_SOCK_SYS;
        return win::INVALID_SOCKET;
    }
    int rc = resvBindSearch_(s, family, reserve ? ctr : nullptr);
    if (rc == 0)
        return s;
    if (commDebug()) {
        if (rc == -2)
            zr_syslog(LOG_DEBUG, "%s: went through all , %s", fname, sysErrorText_(errno));
        else if (reserve)
            zr_syslog(LOG_DEBUG, "%s: bind failed, %s", fname, sysErrorText_(errno));
    }
    closeKeepErr(s);
    zrerrno = ZRE_SOCK_SYS;
    return win::INVALID_SOCKET;
}

} // namespace

win::SOCKET CreateSock_(int family, int socketType)
{
    bool reserve = commConf_()->confValue("ZOR_AUTH") == nullptr || (sockFlags & SOCKF_FORCE_RESV) != 0;
    return createBound("CreateSock_", family, socketType, reserve, &createSockCtr);
}

win::SOCKET CreateSockVuzok_(int family, int socketType)
{
    bool reserve = true;
    if (commConf_()->nonPrivilegedPorts())
        reserve = false;
    else if (commConf_()->confValue("ZOR_AUTH") != nullptr && (sockFlags & SOCKF_FORCE_RESV) == 0)
        reserve = false;
    return createBound("CreateSockVuzok_", family, socketType, reserve, &vuzokCtr);
}

void setResvPortCounter_(int which, int value)
{
    resvPortCounter* c = which == 0 ? &createSockCtr : &vuzokCtr;
    c->value = value;
    c->seeded = value >= 512 && value <= 1023 ? 1 : 0;
}

int io_nonblock_(win::SOCKET s)
{
    int fl = ::fcntl(fdOf(s), F_GETFL);
    if (fl < 0 || ::fcntl(fdOf(s), F_SETFL, fl | O_NONBLOCK) < 0) {
        setSockErr_(errno);
        return -1;
    }
    return 0;
}

int io_block_(win::SOCKET s)
{
    int fl = ::fcntl(fdOf(s), F_GETFL);
    if (fl < 0 || ::fcntl(fdOf(s), F_SETFL, fl & ~O_NONBLOCK) < 0) {
        setSockErr_(errno);
        return -1;
    }
    return 0;
}

namespace {

// Binds the first passive address for `port` that takes a socket, then listens
// with backlog 10. reuse: set SO_REUSEADDR. (Linux sockets are exclusive unless
// they ask to share, which is what SO_EXCLUSIVEADDRUSE asks for on Windows.)
// *resolved is false when the resolver failed (already logged).
win::SOCKET listenOnPort(const char* fname, int family, int port, bool reuse, bool* resolved)
{
    struct addrinfo* list = nullptr;
    int rc = my_getaddrinfo_(nullptr, port, AI_PASSIVE, family, SOCK_STREAM, &list);
    if (rc != 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %s.", fname, "getaddrinfo", sysErrorText_(rc));
        *resolved = false;
        return win::INVALID_SOCKET;
    }
    *resolved = true;
    win::SOCKET bound = win::INVALID_SOCKET;
    bool created = false;
    for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        win::SOCKET s = Socket_(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s == win::INVALID_SOCKET)
            continue;
        created = true;
        if (reuse) {
            int one = 1;
            if (::setsockopt(fdOf(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
                zr_syslog(LOG_ERR, "%s: cannot set socket options: %s", fname, sysErrorText_(errno));
        }
        if (::bind(fdOf(s), ai->ai_addr, ai->ai_addrlen) == 0) {
            bound = s;
            break;
        }
        setSockErr_(errno);
        closeKeepErr(s);
        zrerrno = ZRE_SOCK_SYS;
    }
    ::freeaddrinfo(list);
    if (!created) {
        zrerrno = ZRE_SOCK_SYS;
        return win::INVALID_SOCKET;
    }
    if (bound == win::INVALID_SOCKET) {
        zrerrno = ZRE_SOCK_SYS;
        return SOCK_LISTEN_FAILED;
    }
    if (::listen(fdOf(bound), 10) != 0) {
        setSockErr_(errno);
        closeKeepErr(bound);
        zrerrno = ZRE_SOCK_SYS;
        return SOCK_LISTEN_FAILED;
    }
    return bound;
}

} // namespace

win::SOCKET createSock2PortRange(int family, int low, int high)
{
    static const char fname[] = "createSock2PortRange";
    if (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC) {
        zrerrno = ZRE_BAD_ARGS;
        return win::INVALID_SOCKET;
    }
    bool resolved = true;
    if (low > high || (low == 0 && high == 0))
        return listenOnPort(fname, family, 0, true, &resolved);
    if (low < 0)
        low = 0;
    if (high > 65535)
        high = 65535;
    for (int port = low; port <= high; ++port) {
        win::SOCKET s = listenOnPort(fname, family, port, false, &resolved);
        if (s != win::INVALID_SOCKET && s != SOCK_LISTEN_FAILED)
            return s;
        zrerrno = ZRE_SOCK_SYS;
    }
    zr_syslog(LOG_ERR,
              "%s: All ports in the range <%d-%d> are in use. Set a different port range with "
              "ZOR_FEZU_PORT_RANGE in zor.conf.",
              fname, low, high);
    return win::INVALID_SOCKET;
}

win::SOCKET TcpCreate_(int family, int listen, int port)
{
    if (!((family == AF_UNSPEC && listen) || family == AF_INET || family == AF_INET6)) {
        zrerrno = ZRE_BAD_ARGS;
        return win::INVALID_SOCKET;
    }
    if (!listen) {
        win::SOCKET s = Socket_(family, SOCK_STREAM, 0);
        if (s == win::INVALID_SOCKET)
            zrerrno = ZRE_SOCK_SYS;
        return s;
    }
    bool resolved = true;
    return listenOnPort("TcpCreate_", family, port, true, &resolved);
}

svrsock* svrsockCreate_(int port, int backlog, const struct sockaddr* address, int userWord)
{
    static const char fname[] = "svrsockCreate_";
    if (backlog <= 0)
        backlog = 1024;
    auto* ss = static_cast<svrsock*>(std::calloc(1, sizeof(svrsock)));
    auto* area = static_cast<struct sockaddr*>(std::calloc(1, 128));
    if (ss == nullptr || area == nullptr) {
        std::free(ss);
        std::free(area);
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    ss->addr = area;
    win::SOCKET s = win::INVALID_SOCKET;
    auto fail = [&]() -> svrsock* {
        if (s != win::INVALID_SOCKET)
            closeKeepErr(s);
        std::free(area);
        std::free(ss);
        zrerrno = ZRE_SOCK_SYS;
        return nullptr;
    };
    if (address != nullptr) {
        int len = sockaddr_len(address);
        if (len < 0)
            return fail();
        s = Socket_(address->sa_family, SOCK_STREAM, 0);
        if (s == win::INVALID_SOCKET)
            return fail();
        if (::bind(fdOf(s), address, static_cast<socklen_t>(len)) != 0) {
            setSockErr_(errno);
            return fail();
        }
        port = ntohs(static_cast<uint16_t>(sockaddr_getport(address)));
    } else {
        int family = isIPv6Available_() ? AF_INET6 : AF_INET;
        struct addrinfo* list = nullptr;
        int rc = my_getaddrinfo_(nullptr, port, AI_PASSIVE, family, SOCK_STREAM, &list);
        if (rc != 0) {
            zr_syslog(LOG_ERR, "%s: %s() failed, %s.", fname, "getaddrinfo", sysErrorText_(rc));
            return fail();
        }
        for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
            win::SOCKET t = Socket_(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
            if (t == win::INVALID_SOCKET)
                continue;
            if (::bind(fdOf(t), ai->ai_addr, ai->ai_addrlen) == 0) {
                s = t;
                break;
            }
            setSockErr_(errno);
            closeKeepErr(t);
        }
        ::freeaddrinfo(list);
        if (s == win::INVALID_SOCKET)
            return fail();
    }
    if (::listen(fdOf(s), backlog) != 0) {
        setSockErr_(errno);
        return fail();
    }
    socklen_t alen = 128;
    if (::getsockname(fdOf(s), area, &alen) != 0) {
        setSockErr_(errno);
        return fail();
    }
    if (port == 0)
        port = ntohs(static_cast<uint16_t>(sockaddr_getport(area)));
    ss->sock = s;
    ss->port = port;
    ss->backlog = backlog;
    ss->userWord = userWord;
    return ss;
}

win::SOCKET svrsockAccept_(svrsock* ss)
{
    if (ss == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return win::INVALID_SOCKET;
    }
    struct sockaddr_storage from;
    int len = sizeof from;
    win::SOCKET s = Accept_(ss->sock, reinterpret_cast<struct sockaddr*>(&from), &len);
    if (s == win::INVALID_SOCKET)
        zrerrno = ZRE_ACCEPT_SYS;
    return s;
}

char* svrsockName_(const svrsock* ss)
{
    if (ss == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    const char* host = zr_getmyhostname2();
    if (host == nullptr)
        return nullptr;
    size_t size = std::strlen(host) + 16;
    char* text = static_cast<char*>(std::malloc(size));
    if (text == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    std::snprintf(text, size, "%s:%u", host, static_cast<unsigned>(ss->port));
    return text;
}

void svrsockClose_(svrsock* ss)
{
    if (ss == nullptr)
        return;
    if (ss->sock != win::INVALID_SOCKET)
        ::close(fdOf(ss->sock));
    std::free(ss->addr);
    std::free(ss);
}

win::SOCKET Accept_(win::SOCKET s, struct sockaddr* address, int* length)
{
    socklen_t len = length != nullptr && *length > 0 ? static_cast<socklen_t>(*length) : 0;
    int fd = ::accept4(fdOf(s), len > 0 ? address : nullptr, len > 0 ? &len : nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        setSockErr_(errno);
        return win::INVALID_SOCKET;
    }
    if (length != nullptr && *length > 0)
        *length = static_cast<int>(len);
    return static_cast<win::SOCKET>(fd);
}

namespace {

// The port of `fd` when it is a stream socket bound to a reserved port (its
// address family in *family), else 0.
int reservedStreamPort(int fd, int* family)
{
    int type = 0;
    socklen_t tlen = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_STREAM)
        return 0;
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0 ||
        (ss.ss_family != AF_INET && ss.ss_family != AF_INET6))
        return 0;
    const int port = ntohs(static_cast<uint16_t>(sockaddr_getport(reinterpret_cast<struct sockaddr*>(&ss))));
    *family = ss.ss_family;
    return port >= 512 && port <= 1023 ? port : 0;
}

// Gives `to` the buffer size `opt` of `from` where the two differ (a size set
// on `from`; a size the system chose is the same on a new socket and stays
// the system's). The system doubles what is set and reports the doubled size.
void copyBufferSize(int from, int to, int opt)
{
    int want = 0;
    int have = 0;
    socklen_t len = sizeof want;
    if (::getsockopt(from, SOL_SOCKET, opt, &want, &len) != 0)
        return;
    len = sizeof have;
    if (::getsockopt(to, SOL_SOCKET, opt, &have, &len) != 0 || have == want)
        return;
    const int set = want / 2;
    ::setsockopt(to, SOL_SOCKET, opt, &set, sizeof set);
}

// Puts in place of the stream socket `fd` (the same descriptor, blocking mode,
// close-on-exec flag and buffer sizes) a new one bound by the reserved-port
// search from the counter `c`. False, with `fd` as it was, when no socket
// could be made or bound.
bool rebindReserved(int fd, int family, resvPortCounter* c)
{
    int protocol = 0;
    socklen_t plen = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &plen) != 0)
        protocol = 0;
    const int statusFlags = ::fcntl(fd, F_GETFL);
    const int fdFlags = ::fcntl(fd, F_GETFD);
    if (statusFlags < 0 || fdFlags < 0)
        return false;
    const int t = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (t < 0)
        return false;
    copyBufferSize(fd, t, SO_SNDBUF);
    copyBufferSize(fd, t, SO_RCVBUF);
    const bool placed = resvBindSearch_(static_cast<win::SOCKET>(t), family, c) == 0 &&
                        ::fcntl(t, F_SETFL, statusFlags) == 0 &&
                        ::dup3(t, fd, (fdFlags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0) == fd;
    ::close(t);
    return placed;
}

} // namespace

// The second reserved-port search may bind a port that a live connection of
// another socket holds; the connect to that connection's peer then fails with
// EADDRNOTAVAIL while any other port would do. Such a socket takes the next
// reserved ports in turn, each time connecting again, until one connects or
// fails otherwise, or every other port was tried.
int resvConnect_(win::SOCKET s, const struct sockaddr* address, socklen_t length)
{
    static const char fname[] = "resvConnect_";
    const int fd = fdOf(s);
    int rc = ::connect(fd, address, length);
    if (rc == 0 || errno != EADDRNOTAVAIL)
        return rc;
    int family = AF_UNSPEC;
    int port = reservedStreamPort(fd, &family);
    if (port == 0) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    resvPortCounter next = {port - 1, 1};
    resvPortPrepare_(&next);
    for (int tried = 1; tried < 512; ++tried) {
        const int taken = port;
        if (!rebindReserved(fd, family, &next))
            break;
        port = reservedStreamPort(fd, &family);
        if (commDebug())
            zr_syslog(LOG_DEBUG, "%s: port %d is taken towards this peer, trying port %d", fname, taken, port);
        rc = ::connect(fd, address, length);
        if (rc == 0 || errno != EADDRNOTAVAIL)
            return rc;
    }
    errno = EADDRNOTAVAIL;
    return -1;
}

int plainConnect_(win::SOCKET s, const struct sockaddr* address, int length)
{
    if (resvConnect_(s, address, static_cast<socklen_t>(length)) != 0) {
        setSockErr_(errno);
        return -1;
    }
    return 0;
}

// The connect's end is confirmed with the socket's pending error: a socket that
// became writable because the connect failed is a failure, not a connection.
win::SOCKET tcpConnectTimed_(const char* host, int port, const win::timeval* timeout)
{
    struct addrinfo* list = host != nullptr ? ns_getAddrinfoByName_(host) : nullptr;
    if (list == nullptr || list->ai_addr == nullptr) {
        ns_freeAddrinfo_(list);
        zrerrno = ZRE_BAD_HOST;
        return win::INVALID_SOCKET;
    }
    struct sockaddr_storage addr;
    std::memset(&addr, 0, sizeof addr);
    std::memcpy(&addr, list->ai_addr, std::min<size_t>(list->ai_addrlen, sizeof addr));
    const int family = list->ai_family;
    ns_freeAddrinfo_(list);
    auto* sa = reinterpret_cast<struct sockaddr*>(&addr);
    sockaddr_setport(sa, htons(static_cast<uint16_t>(port)));
    const int alen = sockaddr_len(sa);
    if (alen < 0) {
        zrerrno = ZRE_BAD_HOST;
        return win::INVALID_SOCKET;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setSockErr_(errno);
        zrerrno = ZRE_SOCK_SYS;
        return win::INVALID_SOCKET;
    }
    win::SOCKET s = static_cast<win::SOCKET>(fd);
    if (io_nonblock_(s) != 0) {
        closeKeepErr(s);
        zrerrno = ZRE_MISC_SYS;
        return win::INVALID_SOCKET;
    }
    if (::connect(fd, sa, static_cast<socklen_t>(alen)) == 0)
        return s;
    if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
        setSockErr_(errno);
        closeKeepErr(s);
        zrerrno = ZRE_CONN_SYS;
        return win::INVALID_SOCKET;
    }
    if (sockWait_(s, timeoutMsOf(timeout), sockWaitFor::connected) != 0) {
        closeKeepErr(s);
        return win::INVALID_SOCKET;
    }
    int soerr = 0;
    socklen_t slen = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &slen) != 0 || soerr != 0) {
        setSockErr_(soerr != 0 ? soerr : errno);
        closeKeepErr(s);
        zrerrno = ZRE_CONN_SYS;
        return win::INVALID_SOCKET;
    }
    return s;
}

// ---- Reserved sockets and identity ----

int opensocks_(int num)
{
    static const char fname[] = "opensocks_";
    int count = num >= 1 && num <= resvPoolSize ? num : 15;
    if (commDebug())
        zr_syslog(LOG_DEBUG, "%s: try to allocate num <%d> of socks", fname, num);
    const int family = qevInfo.chooseAddrFamily();
    for (int i = 0; i < count; ++i) {
        win::SOCKET s = CreateSock_(family, SOCK_STREAM);
        if (s == win::INVALID_SOCKET) {
            if (commDebug())
                zr_syslog(LOG_DEBUG, "%s: CreateSock_ failed, iter:<%d> %s", fname, i, sysErrorText_(errno));
            if (i == 0)
                return -1;
            count = i;
            break;
        }
        reservedSockPool.socks[i] = s;
    }
    reservedSockPool.count = count;
    reservedSockPool.cursor = resvPoolBase;
    if (commDebug())
        zr_syslog(LOG_DEBUG, "%s: returning num=<%d>", fname, count);
    return count;
}

// A pool socket counts while it has not been handed out: the positions from the
// cursor to the last filled one.
int isLibSock_(win::SOCKET s)
{
    if (qevInfo.isQevChanSock(s))
        return 1;
    if (dokSockCheck != nullptr && dokSockCheck(s))
        return 1;
    if (!commConf_()->reservedPortMode())
        return 0;
    for (int pos = reservedSockPool.cursor; pos <= reservedSockPool.count + resvPoolBase - 1; ++pos) {
        int i = pos - resvPoolBase;
        if (i >= 0 && i < resvPoolSize && reservedSockPool.socks[i] == s)
            return 1;
    }
    return 0;
}

int zorSetXUid(int, int32_t uid, int32_t euid, int, zorXUidOp operation)
{
    if ((zrDebugClass & LC_TRACE) != 0)
        zr_syslog(LOG_DEBUG, "%s: entering...", "zorSetXUid");
    if (operation == reinterpret_cast<zorXUidOp>(&zr::setuid))
        return zr::setuid(uid);
    if (operation == reinterpret_cast<zorXUidOp>(&zr::seteuid))
        return zr::seteuid(euid);
    if (operation == reinterpret_cast<zorXUidOp>(&zr::setreuid))
        return zr::setreuid(uid, euid);
    return -1;
}

void zorExecLog(const char* command)
{
    if (!startsWithY(commConf_()->confValue("ZOR_MLS_LOG")))
        return;
    char user[40] = "";
    if (getZORUser_(user, sizeof user) != 0)
        user[0] = '\0';
    char text[1024];
    std::snprintf(text, sizeof text, "%s: user - %s cmd - '%s'", "zorExecLog", user,
                  command != nullptr ? command : "");
    zr::syslog(LOG_INFO, text);
}
