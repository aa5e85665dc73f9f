// Socket layer: creation, reserved ports, the reserved-socket pool, listening
// sockets, exact-count and timed transfers, waits, lists and the task table.
#include "comm/net/socket.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/conf/cmdinit.h"
#include "base/conf/master.h"
#include "base/log/syslog.h"
#include "base/util/libhooks.h"
#include "comm/wire/header.h"
#include "naming/ns.h"
#include "naming/sockaddr.h"
#include "naming/syserr.h"
#include "nt/eventlog.h"
#include "nt/identity.h"
#include "nt/posix.h"
#include "nt/select.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/pipe.h"

reservedSockPoolRec reservedSockPool = {{}, 0, resvPoolBase};

namespace {

// ---- Hooks and their defaults ----

const char* defaultConfValue(const char* key)
{
    if (zrUtilHooks.confValue != nullptr)
        return zrUtilHooks.confValue(key);
    return std::getenv(key);
}

bool startsWithY(const char* v) { return v != nullptr && (v[0] == 'y' || v[0] == 'Y'); }

// The process-wide reserved-port flag of the command start-up.
int reservedPortFlag() { return zrReservedPortMode != 0 ? 1 : 0; }
int defaultFamily() { return AF_INET; }
int noClientSock(win::SOCKET) { return 0; }
void noReset() {}

commConfHooks defaults()
{
    commConfHooks h;
    h.confValue = defaultConfValue;
    h.ipv6Enabled = ipv6Enabled_;
    h.nonPrivilegedPorts = nonPrivilegedPorts;
    h.privPortOverride = privPortOverride_;
    h.privPortForce = privPortForce_;
    h.chooseAddrFamily = defaultFamily;
    h.isClientSock = noClientSock;
    h.reservedPortMode = reservedPortFlag;
    h.resetQevChans = noReset;
    return h;
}

commConfHooks confHooks = defaults();

// ---- Small helpers ----

bool commDebug() { return (zrDebugClass & LC_COMM) != 0; }

// Maps a Linux errno to its Winsock code and leaves it in errno and the last error.
int setSockErr(int err)
{
    int w = static_cast<int>(win::errnoToWsaError(err));
    win::WSASetLastError(w);
    errno = w;
    return w;
}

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

using clockType = std::chrono::steady_clock;

long long msSince(clockType::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clockType::now() - start).count();
}

// Waits for one socket: readable, or (forWrite) writable or failed. ms < 0: no
// limit. Waits interrupted by an emulated signal are repeated with the time left.
int waitSock(win::SOCKET s, bool forWrite, long long ms)
{
    const auto start = clockType::now();
    for (;;) {
        long long left = ms;
        if (ms >= 0) {
            left = ms - msSince(start);
            if (left < 0)
                left = 0;
        }
        win::fd_set rd, wr, ex;
        win::fdZero(&rd);
        win::fdZero(&wr);
        win::fdZero(&ex);
        if (forWrite) {
            win::fdSet(s, &wr);
            win::fdSet(s, &ex);
        } else {
            win::fdSet(s, &rd);
        }
        win::timeval tv;
        tv.tv_sec = static_cast<win::LONG>(left / 1000);
        tv.tv_usec = static_cast<win::LONG>((left % 1000) * 1000);
        const int savedZr = zrerrno;
        errno = 0;
        int n = NTSelect(fdOf(s) + 1, forWrite ? nullptr : &rd, forWrite ? &wr : nullptr,
                         forWrite ? &ex : nullptr, ms < 0 ? nullptr : &tv);
        if (n < 0)
            return -1;
        const bool signalled = zrerrno == ZRE_SIG_DELIVERED && errno == static_cast<int>(win::WSAEINTR);
        if (signalled)
            zrerrno = savedZr;
        if (n > 0)
            return 1;
        if (!signalled)
            return 0;
        if (ms >= 0 && msSince(start) >= ms)
            return 0;
    }
}

long long timevalMs(const win::timeval* tv)
{
    if (tv == nullptr)
        return -1;
    long long ms = static_cast<long long>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
    return ms < 0 ? 0 : ms;
}

// Pipe transfers of the stand-in layer. Return the bytes moved, or -1 with the
// system error in *err.
int pipeRead(win::HANDLE h, char* buf, int n, win::DWORD* err)
{
    win::DWORD got = 0;
    if (!win::ReadFile(h, buf, static_cast<win::DWORD>(n), &got, nullptr)) {
        *err = win::GetLastError();
        return -1;
    }
    return static_cast<int>(got);
}

int pipeWrite(win::HANDLE h, const char* data, int n, win::DWORD* err)
{
    win::DWORD put = 0;
    if (!win::WriteFile(h, data, static_cast<win::DWORD>(n), &put, nullptr)) {
        *err = win::GetLastError();
        return -1;
    }
    return static_cast<int>(put);
}

} // namespace

// ---- Configuration hooks ----

void setCommConfHooks_(const commConfHooks* hooks)
{
    commConfHooks d = defaults();
    if (hooks == nullptr) {
        confHooks = d;
        return;
    }
    commConfHooks h = *hooks;
    if (h.confValue == nullptr) h.confValue = d.confValue;
    if (h.ipv6Enabled == nullptr) h.ipv6Enabled = d.ipv6Enabled;
    if (h.nonPrivilegedPorts == nullptr) h.nonPrivilegedPorts = d.nonPrivilegedPorts;
    if (h.privPortOverride == nullptr) h.privPortOverride = d.privPortOverride;
    if (h.privPortForce == nullptr) h.privPortForce = d.privPortForce;
    if (h.chooseAddrFamily == nullptr) h.chooseAddrFamily = d.chooseAddrFamily;
    if (h.isClientSock == nullptr) h.isClientSock = d.isClientSock;
    if (h.reservedPortMode == nullptr) h.reservedPortMode = d.reservedPortMode;
    if (h.resetQevChans == nullptr) h.resetQevChans = d.resetQevChans;
    confHooks = h;
}

const commConfHooks* commConf_() { return &confHooks; }

void ignoreSigpipe_()
{
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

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
    if (!confHooks.ipv6Enabled())
        family = AF_INET;
    int fd = ::socket(family, socketType | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        setSockErr(errno);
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
    for (int attempt = 0; attempt < 512; ++attempt) {
        int port = c != nullptr ? resvPortTake_(c) : 0;
        struct sockaddr_storage ss;
        socklen_t len = wildcardAddr(&ss, family, port);
        if (len == 0) {
            setSockErr(EAFNOSUPPORT);
            return -1;
        }
        if (::bind(fdOf(s), reinterpret_cast<struct sockaddr*>(&ss), len) == 0)
            return 0;
        int err = setSockErr(errno);
        if (c == nullptr)
            return -1;
        if (err != static_cast<int>(win::WSAEADDRINUSE) && err != static_cast<int>(win::WSAEADDRNOTAVAIL))
            return -1;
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
    bool reserve = confHooks.confValue("ZOR_AUTH") == nullptr || (sockFlags & SOCKF_FORCE_RESV) != 0;
    return createBound("CreateSock_", family, socketType, reserve, &createSockCtr);
}

win::SOCKET CreateSockVuzok_(int family, int socketType)
{
    bool reserve = true;
    if (confHooks.nonPrivilegedPorts())
        reserve = false;
    else if (confHooks.confValue("ZOR_AUTH") != nullptr && (sockFlags & SOCKF_FORCE_RESV) == 0)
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
        setSockErr(errno);
        return -1;
    }
    return 0;
}

int io_block_(win::SOCKET s)
{
    int fl = ::fcntl(fdOf(s), F_GETFL);
    if (fl < 0 || ::fcntl(fdOf(s), F_SETFL, fl & ~O_NONBLOCK) < 0) {
        setSockErr(errno);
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
        setSockErr(errno);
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
        setSockErr(errno);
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
            setSockErr(errno);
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
            setSockErr(errno);
            closeKeepErr(t);
        }
        ::freeaddrinfo(list);
        if (s == win::INVALID_SOCKET)
            return fail();
    }
    if (::listen(fdOf(s), backlog) != 0) {
        setSockErr(errno);
        return fail();
    }
    socklen_t alen = 128;
    if (::getsockname(fdOf(s), area, &alen) != 0) {
        setSockErr(errno);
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
    const char* host = zrUtilHooks.getMyHostName != nullptr ? zrUtilHooks.getMyHostName() : nullptr;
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
        setSockErr(errno);
        return win::INVALID_SOCKET;
    }
    if (length != nullptr && *length > 0)
        *length = static_cast<int>(len);
    return static_cast<win::SOCKET>(fd);
}

int plainConnect_(win::SOCKET s, const struct sockaddr* address, int length)
{
    if (::connect(fdOf(s), address, static_cast<socklen_t>(length)) != 0) {
        setSockErr(errno);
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
        setSockErr(errno);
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
        setSockErr(errno);
        closeKeepErr(s);
        zrerrno = ZRE_CONN_SYS;
        return win::INVALID_SOCKET;
    }
    int n = waitSock(s, true, timevalMs(timeout));
    if (n < 0) {
        closeKeepErr(s);
        zrerrno = ZRE_SELECT_SYS;
        return win::INVALID_SOCKET;
    }
    if (n == 0) {
        closeKeepErr(s);
        setSockErr(ETIMEDOUT);
        zrerrno = ZRE_TIME_OUT;
        return win::INVALID_SOCKET;
    }
    int soerr = 0;
    socklen_t slen = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &slen) != 0 || soerr != 0) {
        setSockErr(soerr != 0 ? soerr : errno);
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
    const int family = confHooks.chooseAddrFamily();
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
    if (confHooks.isClientSock(s))
        return 1;
    if (!confHooks.reservedPortMode())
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
    if (!startsWithY(confHooks.confValue("ZOR_MLS_LOG")))
        return;
    char user[40] = "";
    if (getZORUser_(user, sizeof user) != 0)
        user[0] = '\0';
    char text[1024];
    std::snprintf(text, sizeof text, "%s: user - %s cmd - '%s'", "zorExecLog", user,
                  command != nullptr ? command : "");
    zr::syslog(LOG_INFO, text);
}

// ---- Fixed-size and timed I/O ----

int isSockHandle_(win::HANDLE h)
{
    const win::DWORD saved = win::GetLastError();
    bool known = win::lookupHandle_(h) != nullptr;
    win::SetLastError(saved);
    if (known)
        return 0;
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v > static_cast<uintptr_t>(INT_MAX))
        return 0;
    struct stat st;
    return ::fstat(static_cast<int>(v), &st) == 0 && S_ISSOCK(st.st_mode) ? 1 : 0;
}

int ioTimeoutMs_()
{
    static int cached = 0;
    if (cached > 0)
        return cached;
    int ms = 20000;
    const char* v = confHooks.confValue("ZOR_IO_TIMEOUT");
    if (v != nullptr && *v != '\0') {
        char* end = nullptr;
        errno = 0;
        long sec = std::strtol(v, &end, 10);
        if (errno == 0 && end != v && *end == '\0' && sec > 0)
            ms = sec > INT_MAX / 1000 ? INT_MAX / 1000 * 1000 : static_cast<int>(sec) * 1000;
    }
    cached = ms;
    return ms;
}

int b_read_fix(win::HANDLE handle, char* buf, int n)
{
    if (buf == nullptr || n < 0) {
        errno = static_cast<int>(win::WSAEINVAL);
        return -1;
    }
    if (isSockHandle_(handle)) {
        ssize_t got = ::recv(fdOf(reinterpret_cast<win::SOCKET>(handle)), buf, static_cast<size_t>(n), 0);
        if (got < 0) {
            setSockErr(errno);
            errno = static_cast<int>(win::WSAECONNRESET);
            return -1;
        }
        return static_cast<int>(got);
    }
    win::DWORD err = 0;
    int got = pipeRead(handle, buf, n, &err);
    if (got < 0) {
        errno = static_cast<int>(win::WSAECONNRESET);
        return -1;
    }
    return got;
}

int b_write_fix(win::HANDLE handle, const char* data, int n)
{
    if (data == nullptr || n < 0) {
        errno = static_cast<int>(win::WSAEINVAL);
        return -1;
    }
    int put;
    if (isSockHandle_(handle)) {
        ssize_t r = ::send(fdOf(reinterpret_cast<win::SOCKET>(handle)), data, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (r < 0)
            setSockErr(errno);
        put = static_cast<int>(r);
    } else {
        win::DWORD err = 0;
        put = pipeWrite(handle, data, n, &err);
        if (put < 0)
            errno = static_cast<int>(err);
    }
    if (put != n) {
        if (put >= 0)
            errno = static_cast<int>(win::GetLastError());
        if (commDebug())
            zr_syslog(LOG_DEBUG2, "b_write_fix(): sent %d bytes out of %d bytes, errno = %d", put, n, errno);
        return -1;
    }
    return n;
}

namespace {

// Moves n bytes within ms milliseconds, sleeping `pause` between pieces. Each
// piece is step(done), which returns the bytes it moved (> 0), 0 when nothing
// could move yet, or -1 with errno set when the stream failed. A short block
// is never a success: it fails as the stream failure it is, or WSAETIMEDOUT.
template <typename Step>
int transferWithin(const void* buf, int n, int ms, int pause, Step step)
{
    if (buf == nullptr || n < 0) {
        errno = static_cast<int>(win::WSAEINVAL);
        return -1;
    }
    const auto start = clockType::now();
    int done = 0;
    while (done < n) {
        const int moved = step(done);
        if (moved < 0)
            return -1;
        done += moved;
        if (done < n) {
            if (msSince(start) > ms) {
                errno = static_cast<int>(win::WSAETIMEDOUT);
                return -1;
            }
            zr::millisleep_(pause);
        }
    }
    return n;
}

bool wouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Reads n bytes from a socket or pipe handle; any failure reads as WSAECONNRESET.
int readWithin(win::HANDLE handle, char* buf, int n, int ms, int pause)
{
    const bool isSock = isSockHandle_(handle) != 0;
    return transferWithin(buf, n, ms, pause, [&](int done) {
        if (isSock) {
            ssize_t got = ::recv(fdOf(reinterpret_cast<win::SOCKET>(handle)), buf + done,
                                 static_cast<size_t>(n - done), MSG_DONTWAIT);
            if (got > 0)
                return static_cast<int>(got);
            if (got < 0 && wouldBlock(errno))
                return 0; // no data yet
            errno = static_cast<int>(win::WSAECONNRESET);
            return -1;
        }
        win::DWORD err = 0;
        int got = pipeRead(handle, buf + done, n - done, &err);
        if (got <= 0) {
            errno = static_cast<int>(win::WSAECONNRESET);
            return -1;
        }
        return got;
    });
}

// Writes n bytes to a socket or pipe handle; a broken pipe is a lost connection.
int writeWithin(win::HANDLE handle, const char* data, int n, int ms, int pause)
{
    const bool isSock = isSockHandle_(handle) != 0;
    return transferWithin(data, n, ms, pause, [&](int done) {
        if (isSock) {
            ssize_t put = ::send(fdOf(reinterpret_cast<win::SOCKET>(handle)), data + done,
                                 static_cast<size_t>(n - done), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put > 0)
                return static_cast<int>(put);
            if (put < 0 && wouldBlock(errno))
                return 0; // no room yet
            if (put == 0)
                errno = EPIPE;
            setSockErr(errno);
            return -1;
        }
        win::DWORD err = 0;
        int put = pipeWrite(handle, data + done, n - done, &err);
        if (put <= 0) {
            if (put == 0)
                err = win::ERROR_BROKEN_PIPE;
            if (err == win::ERROR_BROKEN_PIPE) {
                errno = EPIPE;
                zrerrno = ZRE_LOSTCON;
            } else {
                errno = static_cast<int>(err);
            }
            return -1;
        }
        return put;
    });
}

// Socket-only forms with errno the Winsock error of a failed call.
int recvWithin(win::SOCKET s, char* buf, int n, int ms, int pause)
{
    return transferWithin(buf, n, ms, pause, [&](int done) {
        ssize_t got = ::recv(fdOf(s), buf + done, static_cast<size_t>(n - done), MSG_DONTWAIT);
        if (got > 0)
            return static_cast<int>(got);
        if (got == 0) {
            errno = static_cast<int>(win::WSAECONNRESET);
            return -1;
        }
        if (wouldBlock(errno))
            return 0;
        setSockErr(errno);
        return -1;
    });
}

int sendWithin(win::SOCKET s, const char* data, int n, int ms, int pause)
{
    return transferWithin(data, n, ms, pause, [&](int done) {
        ssize_t put = ::send(fdOf(s), data + done, static_cast<size_t>(n - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0)
            return static_cast<int>(put);
        if (put < 0 && wouldBlock(errno))
            return 0; // no room yet
        int err = setSockErr(put == 0 ? EPIPE : errno);
        if (err == static_cast<int>(win::WSAECONNRESET) || put == 0 || err == static_cast<int>(win::WSAESHUTDOWN)) {
            errno = EPIPE;
            zrerrno = ZRE_LOSTCON;
        }
        return -1;
    });
}

} // namespace

int nb_read_fix(win::HANDLE handle, char* buf, int n)
{
    if ((zrDebugClass & LC_TRACE) != 0)
        zr_syslog(LOG_DEBUG, "nb_read_fix: Entering this routine...");
    int ms = ioTimeoutMs_();
    return readWithin(handle, buf, n, ms, ms / 20);
}

int nbReadFixTo_(win::HANDLE handle, char* buf, int n, int ms)
{
    return readWithin(handle, buf, n, ms, ms / 2);
}

int timedWriteFix_(win::HANDLE handle, const char* data, int n)
{
    int ms = ioTimeoutMs_();
    return writeWithin(handle, data, n, ms, ms / 20);
}

int timedWriteFixTo_(win::HANDLE handle, const char* data, int n, int ms)
{
    return writeWithin(handle, data, n, ms, ms / 2);
}

int timedRecvFix_(win::SOCKET s, char* buf, int n)
{
    int ms = ioTimeoutMs_();
    return recvWithin(s, buf, n, ms, ms / 20);
}

int timedSendFix_(win::SOCKET s, const char* data, int n)
{
    int ms = ioTimeoutMs_();
    return sendWithin(s, data, n, ms, ms / 20);
}

int readFixReply_(win::SOCKET s, char* buf, int n)
{
    if (buf == nullptr || n < 0) {
        errno = static_cast<int>(win::WSAEINVAL);
        return -1;
    }
    const int maxCalls = n > 3072000 ? 300000 : 3000;
    int done = 0;
    for (int calls = 0; done < n && calls < maxCalls; ++calls) {
        ssize_t got = ::recv(fdOf(s), buf + done, static_cast<size_t>(n - done), 0);
        if (got > 0) {
            done += static_cast<int>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0 || errno == ECONNRESET) {
            win::WSASetLastError(static_cast<int>(win::WSAECONNRESET));
            errno = static_cast<int>(win::WSAECONNRESET);
        } else {
            setSockErr(errno);
        }
        return -1;
    }
    return done == n ? n : -1;
}

int writeFixReply_(win::SOCKET s, const char* data, int n)
{
    if (data == nullptr || n < 0) {
        errno = static_cast<int>(win::WSAEINVAL);
        return -1;
    }
    int done = 0;
    for (int calls = 0; done < n && calls < 3000; ++calls) {
        ssize_t put = ::send(fdOf(s), data + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (put > 0) {
            done += static_cast<int>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        int err = setSockErr(put == 0 ? EPIPE : errno);
        if (err == static_cast<int>(win::WSAECONNRESET))
            errno = static_cast<int>(win::WSAECONNRESET);
        return -1;
    }
    return done == n ? n : -1;
}

int readFixWait_(win::SOCKET s, char* buf, int n, int seconds)
{
    if (buf == nullptr || n < 0) {
        errno = static_cast<int>(win::WSAEINVAL);
        return -1;
    }
    int done = 0;
    while (done < n) {
        win::timeval tv = {seconds, 0};
        int w = waitReadable_(s, &tv);
        if (w < 0) {
            zrerrno = ZRE_SELECT_SYS;
            return -1;
        }
        if (w == 0) {
            zrerrno = ZRE_TIME_OUT;
            return -1;
        }
        ssize_t got = ::recv(fdOf(s), buf + done, static_cast<size_t>(n - done), MSG_DONTWAIT);
        if (got > 0) {
            done += static_cast<int>(got);
        } else if (got == 0) {
            errno = static_cast<int>(win::WSAECONNRESET);
            return -1;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            setSockErr(errno);
            return -1;
        }
    }
    return n;
}

// ---- Waiting ----

int waitReadable_(win::SOCKET s, const win::timeval* timeout)
{
    return waitSock(s, false, timevalMs(timeout));
}

int waitReadableSec_(win::SOCKET s, int seconds)
{
    win::timeval tv = {seconds, 0};
    int n = waitReadable_(s, seconds > 0 ? &tv : nullptr);
    if (n < 0) {
        zrerrno = ZRE_SELECT_SYS;
        return -1;
    }
    if (n == 0) {
        zrerrno = ZRE_TIME_OUT;
        return -1;
    }
    return 0;
}

int waitWritableMs_(win::SOCKET s, int ms) { return waitSock(s, true, ms < 0 ? -1 : ms); }

int waitReadableMs_(win::SOCKET s, int ms) { return waitSock(s, false, ms < 0 ? -1 : ms); }

// ---- Messages ----

namespace {

int readFixReplyFn(uintptr_t source, char* buf, int n)
{
    return readFixReply_(static_cast<win::SOCKET>(source), buf, n);
}

} // namespace

char* readFramedMsg_(win::SOCKET s, int* length)
{
    int dummy = 0;
    if (length == nullptr)
        length = &dummy;
    char hdrBuf[hdrBufSize];
    XDR xdrs;
    xdrmem_create(&xdrs, hdrBuf, sizeof hdrBuf, XDR_DECODE);
    VAKHeader hdr;
    std::memset(&hdr, 0, sizeof hdr);
    int rc = readDecodeHdr_(static_cast<uintptr_t>(s), hdrBuf, readFixReplyFn, &xdrs, &hdr);
    xdr_destroy(&xdrs);
    if (rc < 0) {
        zrerrno = ZRE_MSG_SYS;
        *length = -1;
        return nullptr;
    }
    // Bounded like a chanRpc_ reply before anything is allocated for it.
    if (hdr.length > 0x20000000u) {
        zrerrno = ZRE_PROTOCOL;
        *length = -1;
        return nullptr;
    }
    *length = static_cast<int>(hdr.length);
    if (hdr.length == 0) {
        zrerrno = 0;
        return nullptr;
    }
    char* body = static_cast<char*>(std::malloc(hdr.length));
    if (body == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    if (readFixReply_(s, body, static_cast<int>(hdr.length)) != static_cast<int>(hdr.length)) {
        std::free(body);
        zrerrno = ZRE_MSG_SYS;
        return nullptr;
    }
    return body;
}

// ---- Lists ----

int listCreate_(listHdr** list, listCompareFn compare, listReleaseFn release)
{
    if (list == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    *list = nullptr;
    auto* hdr = static_cast<listHdr*>(std::calloc(1, sizeof(listHdr)));
    auto* head = static_cast<listNode*>(std::calloc(1, sizeof(listNode)));
    if (hdr == nullptr || head == nullptr) {
        std::free(hdr);
        std::free(head);
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    head->forw = head->back = head;
    hdr->head = head;
    hdr->compare = compare;
    hdr->release = release != nullptr ? release : std::free;
    *list = hdr;
    return 0;
}

int listInsertBefore_(listNode* node, listHdr* list)
{
    if (list == nullptr || list->head == nullptr || node == nullptr) {
        zrerrno = ZRE_MSG_SYS;
        return -1;
    }
    listNode* head = list->head;
    node->forw = head;
    node->back = head->back;
    head->back->forw = node;
    head->back = node;
    return 0;
}

int listAppend_(void* data, listHdr* list)
{
    if (list == nullptr)
        return -1;
    auto* node = static_cast<listNode*>(std::calloc(1, sizeof(listNode)));
    if (node == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    node->data = data;
    if (listInsertBefore_(node, list) != 0) {
        std::free(node);
        return -1;
    }
    return 0;
}

void listUnlink_(listNode* node)
{
    if (node == nullptr || node->forw == nullptr || node->back == nullptr)
        return;
    node->back->forw = node->forw;
    node->forw->back = node->back;
    node->forw = node->back = nullptr;
}

void listFreeNode_(listNode* node, listHdr* list)
{
    if (node == nullptr)
        return;
    if (node->forw != nullptr)
        listUnlink_(node);
    if (list != nullptr && list->release != nullptr && node->data != nullptr)
        list->release(node->data);
    std::free(node);
}

listNode* listFind_(void* arg, const void* key, listHdr* list)
{
    if (list == nullptr || list->head == nullptr || list->compare == nullptr)
        return nullptr;
    for (listNode* n = list->head->forw; n != list->head; n = n->forw) {
        if (list->compare(key, n->data, arg) == 0)
            return n;
    }
    return nullptr;
}

void listDestroy_(listHdr* list)
{
    if (list == nullptr)
        return;
    if (list->head != nullptr) {
        while (list->head->forw != list->head)
            listFreeNode_(list->head->forw, list);
        std::free(list->head);
    }
    std::free(list);
}

// ---- Task table ----

namespace {
remoteTask* taskTable[taskTableBuckets];

int bucketOf(int taskId)
{
    int b = taskId % taskTableBuckets;
    return b < 0 ? b + taskTableBuckets : b;
}
} // namespace

int taskInsert_(remoteTask* task)
{
    if (task == nullptr || task->taskId <= 0) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    int b = bucketOf(task->taskId);
    task->next = taskTable[b];
    taskTable[b] = task;
    return 0;
}

void taskRemove_(remoteTask* task)
{
    if (task == nullptr)
        return;
    for (remoteTask** p = &taskTable[bucketOf(task->taskId)]; *p != nullptr; p = &(*p)->next) {
        if (*p == task) {
            *p = task->next;
            task->next = nullptr;
            return;
        }
    }
}

remoteTask* taskFind_(int taskId)
{
    for (remoteTask* t = taskTable[bucketOf(taskId)]; t != nullptr; t = t->next) {
        if (t->taskId == taskId) {
            if (t->sock == -1) {
                zrerrno = ZRE_LOSTCON;
                return nullptr;
            }
            return t;
        }
    }
    zrerrno = ZRE_NO_SUCH_CHILD;
    return nullptr;
}

void taskMarkLost_(int sock)
{
    for (remoteTask* bucket : taskTable) {
        for (remoteTask* t = bucket; t != nullptr; t = t->next) {
            if (t->sock == sock)
                t->sock = -1;
        }
    }
}

int callWith2_(void* a, void* b, int (*fn)(void*, void*))
{
    return fn != nullptr ? fn(a, b) : -1;
}

int blockSig_(int signo)
{
    zr::sigset_t set;
    zr::sigemptyset(&set);
    zr::sigaddset(&set, signo);
    return zr::sigprocmask(2, &set, nullptr);
}
