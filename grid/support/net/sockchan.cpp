// Blocking socket steps of the grid client library.
#include "grid/support/net/sockchan.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "grid/support/conf/vaklog.h"
#include "grid/support/net/chanports.h"
#include "naming/sockaddr.h"
#include "win/lasterror.h"
#include "win/types.h"
#include "win/winsock.h"

namespace {

// Turned on by the first successful netStartup and not cleared in these functions, so later calls
// return at once.
std::atomic<bool> netStarted{false};

// The receive-time-out switch: -1 not read yet, 0 off, 1 on.
std::atomic<int> rcvTimeoutSwitch{-1};
// Used twice: as SO_RCVTIMEO on new client sockets when the switch is on, and as the whole-message
// limit of chanRecvExact, which applies whatever the switch says.
constexpr int rcvTimeoutMs = chanDefaultReadMs;

// Limits on the receive calls of one read. Up to 3072000 bytes get 3000 calls, so a read of that
// size completes only if calls bring 1024 bytes on average; larger reads get 300000. Calls that
// find the socket empty are not counted.
constexpr int recvCallsSmall = 3000;
constexpr int recvCallsLarge = 300000;
constexpr int recvLargeAbove = 3072000;
// Largest single request once a receive has failed with WSAENOBUFS.
constexpr int recvAfterNoBufs = 65536;
constexpr int sendCalls = 3000;

// Null means win::recv. It is a plain pointer, not an atomic like its neighbours, so set it before
// other threads start receiving.
chanRecvFn recvFn = nullptr;

// The bound of chanBlockingLimitMs under a read time-out of 0 (test hook; 0:
// chanDefaultReadMs).
std::atomic<int> zeroTimeoutBoundMs{0};

int fdOf(win::SOCKET s)
{
    return static_cast<int>(s);
}

bool commTrace()
{
    return (logClassMask & LC_COMM) != 0 && (logClassMask & LC_TRACE) != 0;
}

// Must run before any call that could change errno. It records the Winsock error for the caller
// and also returns it, for use in log lines.
int lastWsaFromErrno()
{
    return static_cast<int>(win::setWsaErrorFromErrno(errno));
}

// The Linux family of a family the Parts pass (23 is Windows' AF_INET6), or -1.
int linuxFamily(int family)
{
    if (family == AF_INET) {
        return AF_INET;
    }
    // Both IPv6 numbers map to the Linux one, because the result goes straight into socket() and
    // sa_family.
    if (family == AF_INET6 || family == AF_INET6_WIN) {
        return AF_INET6;
    }
    return -1;
}

// Binds `s` to the wildcard address of `family` at `port` (host order).
bool bindPort(win::SOCKET s, int family, int port)
{
    sockaddr_storage area{};
    auto* sa = reinterpret_cast<sockaddr*>(&area);
    sa->sa_family = static_cast<sa_family_t>(family);
    // Port 0 is valid here and lets the system choose a free port; chanBindClientPort_ relies on
    // that for its fallback.
    if (sockaddr_setspecial(sa, SOCKADDR_WILDCARD) != 0 || sockaddr_setport(sa, htons(static_cast<uint16_t>(port))) != 0) {
        return false;
    }
    const int len = sockaddr_len(sa);
    if (::bind(fdOf(s), sa, static_cast<socklen_t>(len)) != 0) {
        lastWsaFromErrno();
        return false;
    }
    return true;
}

// The environment is read on the first call only, so later changes to the variable have no effect.
// "Y" or "y" turns the switch on; unset or any other text leaves it off.
bool rcvTimeoutOn()
{
    int sw = rcvTimeoutSwitch.load();
    if (sw < 0) {
        const char* v = getenv("TKR_PUX_ENABLE_TCP_RCVTIMEO");
        sw = v != nullptr && strcasecmp(v, "Y") == 0 ? 1 : 0;
        rcvTimeoutSwitch.store(sw);
    }
    return sw == 1;
}

// Waits up to `ms` (negative: no limit) for `events` on `s`, repeating an
// interrupted wait with what is left: poll's result, with revents in *got.
int pollFor(win::SOCKET s, short events, int ms, short* got)
{
    pollfd p{fdOf(s), events, 0};
    timeval start{};
    gettimeofday(&start, nullptr);
    int left = ms;
    for (;;) {
        const int rc = ::poll(&p, 1, left);
        if (rc >= 0 || errno != EINTR) {
            // The error is stored here, so callers seeing a negative result need not translate
            // errno themselves.
            if (rc < 0) {
                lastWsaFromErrno();
            }
            *got = p.revents;
            return rc;
        }
        if (ms >= 0) {
            timeval now{};
            gettimeofday(&now, nullptr);
            // The rest is measured from the first start, so repeated signals cannot stretch the
            // wait. With ms 5000 and an interrupt after 1200 ms, the next poll gets 3800; once
            // 5000 have passed it gets 0 and checks without blocking. A negative ms skips this and
            // stays unlimited.
            const long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_usec - start.tv_usec) / 1000;
            left = spent >= ms ? 0 : static_cast<int>(ms - spent);
        }
    }
}

} // namespace

int netStartup()
{
    if (netStarted.load()) {
        return 0;
    }
    win::WSADATA data;
    if (win::WSAStartup(win::MAKEWORD(2, 2), &data) != 0) {
        return -1;
    }
    // A peer that has gone must not end the process: sends pass MSG_NOSIGNAL, and
    // OpenSSL's own writes to the socket are covered by ignoring the signal.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    // Done before netStarted turns true, so a caller that takes the early return already has
    // SIGPIPE ignored. The setting holds for the whole process.
    sigaction(SIGPIPE, &ign, nullptr);
    if (netStarted.exchange(true)) {
        win::WSACleanup();  // another thread started it meanwhile: keep one start-up
    }
    return 0;
}

win::SOCKET _chanClientSocket_(int family, int noRange)
{
    static const char fname[] = "_chanClientSocket_()";
    const int fam = linuxFamily(family);
    if (fam < 0) {
        win::WSASetLastError(static_cast<int>(win::WSAEAFNOSUPPORT));
        return win::INVALID_SOCKET;
    }
    const int fd = ::socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        lastWsaFromErrno();
        return win::INVALID_SOCKET;
    }
    const auto s = static_cast<win::SOCKET>(fd);
    // Only -2 is fatal. A result of -1 means either that no port range is active or that the
    // socket got a system-chosen port, and both leave it usable.
    if (noRange == 0 && chanBindClientPort_(s, fam, fname) == -2) {
        win::closesocket(s);
        return win::INVALID_SOCKET;
    }
    if (rcvTimeoutOn()) {
        // Splits milliseconds into seconds and microseconds: 1500 would become 1 s and 500000 us.
        const timeval tv{rcvTimeoutMs / 1000, (rcvTimeoutMs % 1000) * 1000};
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            logMessage(LOG_ERR, "setsockopt(SO_RCVTIMEO): %d", lastWsaFromErrno());
            win::closesocket(s);
            return win::INVALID_SOCKET;
        }
    }
    return s;
}

// Returns the bound port when one of the configured range was free, -1 when no range is active or
// a port outside it was bound instead, and -2 when nothing could be bound. The socket stays open
// in each case; closing it is up to the caller.
int chanBindClientPort_(win::SOCKET s, int family, const char* who)
{
    if (chanPortRangeActive_() == 0) {
        return -1;
    }
    for (int port = chanClientPorts.low; port <= chanClientPorts.high; ++port) {
        // The used mark only saves a try; the bind decides, since another process may hold the
        // port. The port is marked after the bind succeeds, so a failed try leaves it unmarked.
        if (chanPortIsUsed_(port) == 0 && bindPort(s, family, port)) {
            chanPortMarkUsed_(port);
            return port;
        }
    }
    if (!bindPort(s, family, 0)) {
        logMessage(LOG_ERR, "%s: no available port number to be bound", who);
        return -2;
    }
    logMessage(LOG_WARNING, "%s: failed to bind configured port range, binding to port %d", who, sockLocalPort(s));
    return -1;
}

// Turns off Nagle's algorithm, so small writes are not held back while earlier data awaits its
// acknowledgement.
int sockNoDelay(win::SOCKET s)
{
    const int on = 1;
    if (::setsockopt(fdOf(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        lastWsaFromErrno();
        logMessage(LOG_ERR, "setsockopt(TCP_NODELAY): %n");
        return -1;
    }
    return 0;
}

// The mode stays on the socket until changed, which is why chanConnect_ goes back to blocking
// after its timed connect.
int sockSetNonBlocking(win::SOCKET s)
{
    unsigned long on = 1;
    return win::ioctlsocket(s, win::FIONBIO_, &on);
}

int sockSetBlocking(win::SOCKET s)
{
    unsigned long off = 0;
    return win::ioctlsocket(s, win::FIONBIO_, &off);
}

// With a positive timeoutMs the connect is started non-blocking and waited for with poll;
// otherwise it blocks for as long as the system allows. Returns 0 or -1 and does not close the
// socket on failure. Once the address is accepted, the socket is switched back to blocking on
// success and failure alike.
int chanConnect_(win::SOCKET s, const struct sockaddr* addr, int timeoutMs)
{
    const int len = addr != nullptr ? sockaddr_len(addr) : -1;
    if (len < 0) {
        win::WSASetLastError(static_cast<int>(win::WSAEAFNOSUPPORT));
        logMessage(LOG_DEBUG, "chanConnect_: connected failed with error=%d, socket=%d timeout_ms=%d",
                   win::WSAGetLastError(), fdOf(s), timeoutMs);
        return -1;
    }
    int rc = -1;
    if (timeoutMs > 0) {
        sockSetNonBlocking(s);
        if (::connect(fdOf(s), addr, static_cast<socklen_t>(len)) == 0) {
            rc = 0;
        } else {
            // Saved at once, because the calls that follow may overwrite errno.
            const int err = errno;
            // Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK.
            const int wsa = err == EINPROGRESS ? static_cast<int>(win::WSAEWOULDBLOCK)
                                               : static_cast<int>(win::errnoToWsaError(err));
            win::WSASetLastError(wsa);
            if (wsa != static_cast<int>(win::WSAEWOULDBLOCK)) {
                logMessage(LOG_DEBUG, "chanConnect_: connected failed with error=%d, socket=%d timeout_ms=%d",
                           win::WSAGetLastError(), fdOf(s), timeoutMs);
            } else {
                short got = 0;
                // A socket turns writable when the connect ends, whether it worked or not, so
                // readiness alone proves nothing and the error state is checked below.
                const int ready = pollFor(s, POLLOUT, timeoutMs, &got);
                int soErr = 0;
                socklen_t soLen = sizeof soErr;
                if (ready <= 0) {
                    // Only the time-out needs its error set here; for a failed wait pollFor has
                    // already stored one.
                    if (ready == 0) {
                        win::WSASetLastError(static_cast<int>(win::WSAETIMEDOUT));
                    }
                    logMessage(LOG_DEBUG, "chanConnect_: connected failed in select with error=%d, socket=%d timeout_ms=%d",
                               win::WSAGetLastError(), fdOf(s), timeoutMs);
                } else if ((got & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
                           ::getsockopt(fdOf(s), SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0 || soErr != 0) {
                    // The condition stops at the first true part: when poll flags an error,
                    // SO_ERROR is not read, soErr is still 0 and WSAECONNREFUSED is reported. A
                    // nonzero soErr read without such a flag is translated.
                    win::WSASetLastError(soErr != 0 ? static_cast<int>(win::errnoToWsaError(soErr))
                                                    : static_cast<int>(win::WSAECONNREFUSED));
                    logMessage(LOG_DEBUG, "chanConnect_: connected failed in select with FD_ISSET(error), socket=%d timeout_ms=%d",
                               fdOf(s), timeoutMs);
                } else {
                    if (commTrace()) {
                        logMessage(LOG_TRACE, "chanConnect_: select return succeed with socket=%d timeout_ms=%d", fdOf(s),
                                   timeoutMs);
                    }
                    rc = 0;
                }
            }
        }
        sockSetBlocking(s);
    } else {
        sockSetBlocking(s);
        int r = ::connect(fdOf(s), addr, static_cast<socklen_t>(len));
        if (r != 0 && errno == EINTR) {
            // An interrupted blocking connect goes on in the background: wait for its end.
            short got = 0;
            int soErr = 0;
            socklen_t soLen = sizeof soErr;
            if (pollFor(s, POLLOUT, -1, &got) > 0 &&
                ::getsockopt(fdOf(s), SOL_SOCKET, SO_ERROR, &soErr, &soLen) == 0) {
                r = soErr == 0 ? 0 : -1;
                // Hands the connect's real outcome to lastWsaFromErrno below, which reads errno.
                // When soErr is 0, r is 0 too and errno is not consulted.
                errno = soErr;
            }
        }
        if (r == 0) {
            rc = 0;
        } else {
            lastWsaFromErrno();
            logMessage(LOG_DEBUG, "chanConnect_: connected failed with error=%d, socket=%d timeout_ms=%d",
                       win::WSAGetLastError(), fdOf(s), timeoutMs);
        }
    }
    if (rc == 0 && commTrace()) {
        char peer[sockAddrTextSize];
        char local[sockAddrTextSize];
        sockaddr_storage area{};
        socklen_t areaLen = sizeof area;
        auto* la = reinterpret_cast<sockaddr*>(&area);
        if (::getsockname(fdOf(s), la, &areaLen) != 0) {
            // With a null address sockAddrText writes "<unknown>", so the trace line is still
            // printed.
            la = nullptr;
        }
        logMessage(LOG_TRACE, "chanConnect_: connected to %s local(%s)", sockAddrText(addr, peer),
                   sockAddrText(la, local));
    }
    return rc;
}

// Uses the monotonic clock, so setting the system time does not move a deadline. At clock 10000 a
// time-out of 2500 gives 12500; zero or a negative time-out gives the current time, which
// chanMsLeft uses as "now".
long long chanDeadline(int timeoutMs)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000LL + now.tv_nsec / 1000000 + (timeoutMs > 0 ? timeoutMs : 0);
}

int chanMsLeft(long long deadline)
{
    const long long left = deadline - chanDeadline(0);
    if (left <= 0) {
        return 0;
    }
    // Clamped because poll takes an int.
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

int chanBlockingLimitMs(int readTimeoutSeconds)
{
    if (readTimeoutSeconds > 0) {
        // Guards the multiplication: 30 gives 30000, while anything above 2147483 seconds would
        // overflow an int and yields INT_MAX.
        return readTimeoutSeconds > INT_MAX / 1000 ? INT_MAX : readTimeoutSeconds * 1000;
    }
    const int bound = zeroTimeoutBoundMs.load();
    return bound > 0 ? bound : chanDefaultReadMs;
}

void setChanZeroTimeoutBoundMs_(int ms)
{
    // Zero or a negative value brings back chanDefaultReadMs.
    zeroTimeoutBoundMs.store(ms > 0 ? ms : 0);
}

namespace {

// Waits for `events` on `s` within what is left of `deadline`: 1 when the
// socket is ready (or has an error condition, which the next call reports),
// chanReadTimedOut with WSAETIMEDOUT when the deadline passed, -1 when the
// wait failed.
int awaitWithin(win::SOCKET s, short events, long long deadline)
{
    short got = 0;
    // A deadline already passed gives a wait of 0 ms, so a socket that is ready at that moment
    // still counts as ready.
    const int ready = pollFor(s, events, chanMsLeft(deadline), &got);
    if (ready == 0) {
        win::WSASetLastError(static_cast<int>(win::WSAETIMEDOUT));
        return chanReadTimedOut;
    }
    if (ready < 0 || (got & POLLNVAL) != 0) {
        return -1;
    }
    return 1;
}

}  // namespace

// Returns the bytes read, which is n unless the counted calls run out first; chanReadTimedOut when
// the deadline passes on an empty socket; or -1 on an error or a closed connection. An n of 0
// returns 0 without receiving.
int chanRecvExactUntil(win::SOCKET s, char* buf, int n, long long deadline, int* got)
{
    int unused = 0;
    // Counting directly in the caller's variable keeps *got right on each return, so after a
    // failure or time-out it tells how many bytes of buf are filled.
    int& done = got != nullptr ? *got : unused;
    done = 0;
    if (buf == nullptr || n < 0) {
        win::WSASetLastError(static_cast<int>(win::WSAEFAULT));
        return -1;
    }
    sockSetBlocking(s);
    const chanRecvFn rd = recvFn != nullptr ? recvFn : win::recv;
    const int calls = n > recvLargeAbove ? recvCallsLarge : recvCallsSmall;
    bool noBufs = false;
    for (int i = 0; i < calls && done < n;) {
        int ask = n - done;
        if (noBufs && ask > recvAfterNoBufs) {
            ask = recvAfterNoBufs;
        }
        // Never blocking in the receive itself: an empty socket is waited for
        // below, within what is left of the deadline.
        const int put = rd(s, buf + done, ask, MSG_DONTWAIT);
        // Comes before the counter moves, so a slow peer uses up the deadline and not the calls.
        // The deadline is consulted only when the socket is empty.
        if (put < 0 && win::WSAGetLastError() == static_cast<int>(win::WSAEWOULDBLOCK)) {
            if (const int w = awaitWithin(s, POLLIN, deadline); w != 1) {
                return w;
            }
            continue;
        }
        ++i;
        if (put > 0) {
            // A replacement receive function may report more than was asked; clipping keeps done
            // at n or below and the next write position inside buf.
            done += put > ask ? ask : put;
            continue;
        }
        if (put < 0 && win::WSAGetLastError() == static_cast<int>(win::WSAENOBUFS)) {
            // Stays set for the rest of this read, so each later request is capped; the failed
            // call itself counts towards the limit.
            noBufs = true;
            continue;
        }
        // A result of 0, the peer's orderly close, also ends here: the message cannot be
        // completed.
        return -1;
    }
    return done;
}

int chanRecvExact(win::SOCKET s, char* buf, int n)
{
    // One deadline covers the whole message and does not restart with each piece that arrives.
    return chanRecvExactUntil(s, buf, n, chanDeadline(rcvTimeoutMs));
}

// Leaves the socket's mode alone; chanWriteAll sets blocking first. A send may take only part: if
// 4096 of 10000 bytes go, the next call starts at offset 4096 with 5904 left. The result is below
// n if 3000 calls did not suffice.
int sendRounds(win::SOCKET s, const char* data, int n)
{
    if (data == nullptr || n < 0) {
        win::WSASetLastError(static_cast<int>(win::WSAEFAULT));
        return -1;
    }
    int done = 0;
    for (int i = 0; i < sendCalls && done < n; ++i) {
        const int put = win::send(s, data + done, n - done, 0);
        if (put <= 0) {
            return -1;
        }
        done += put;
    }
    return done;
}

int chanWriteAll(win::SOCKET s, const char* data, int n)
{
    sockSetBlocking(s);
    return sendRounds(s, data, n);
}

// Unlike sendRounds it has no call limit; each pass sends something, waits or returns. On
// chanReadTimedOut or -1 the number of bytes already sent is not reported, so the caller cannot
// resume the message at the right place.
int chanWriteAllUntil(win::SOCKET s, const char* data, int n, long long deadline)
{
    if (data == nullptr || n < 0) {
        win::WSASetLastError(static_cast<int>(win::WSAEFAULT));
        return -1;
    }
    sockSetBlocking(s);
    int done = 0;
    while (done < n) {
        // Never blocking in the send itself: a full socket buffer (a peer that
        // reads slowly or not at all) is waited for below, within what is left
        // of the deadline.
        const int put = win::send(s, data + done, n - done, MSG_DONTWAIT);
        if (put > 0) {
            done += put;
            continue;
        }
        // Zero is tested first because the last error describes only a negative result.
        if (put == 0 || win::WSAGetLastError() != static_cast<int>(win::WSAEWOULDBLOCK)) {
            return -1;
        }
        // POLLERR or POLLHUP: the next send reports the error.
        if (const int w = awaitWithin(s, POLLOUT, deadline); w != 1) {
            return w;
        }
    }
    return done;
}

// Ends both directions but keeps the descriptor open, so a thread waiting on the socket wakes up
// while the number cannot yet be reused. The owner still has to close it.
void chanShutdown(win::SOCKET s)
{
    if (s != win::INVALID_SOCKET) {
        ::shutdown(fdOf(s), SHUT_RDWR);
    }
}

int chanSelectRead(win::SOCKET s, int timeoutMs)
{
    short got = 0;
    // A negative time-out becomes a plain check, since pollFor would take it as no limit. An error
    // or hang-up also counts as readable, and the next receive reports it.
    const int rc = pollFor(s, POLLIN, timeoutMs < 0 ? 0 : timeoutMs, &got);
    if (rc <= 0) {
        if (rc == 0) {
            win::WSASetLastError(static_cast<int>(win::WSAETIMEDOUT));
        }
        return -1;
    }
    if ((got & POLLNVAL) != 0) {
        win::WSASetLastError(static_cast<int>(win::WSAENOTSOCK));
        return -1;
    }
    return 1;
}

// Gives the port in host order, or -1 when the name cannot be read or holds no port. After a bind
// to port 0 this is how the chosen port is learned.
int sockLocalPort(win::SOCKET s)
{
    sockaddr_storage area{};
    socklen_t len = sizeof area;
    auto* sa = reinterpret_cast<sockaddr*>(&area);
    if (::getsockname(fdOf(s), sa, &len) != 0) {
        lastWsaFromErrno();
        return -1;
    }
    const int port = sockaddr_getport(sa);
    return port < 0 ? -1 : ntohs(static_cast<uint16_t>(port));
}

// The caller's buf must hold sockAddrTextSize bytes, and it is also the return value, so the call
// can stand directly in a log argument list.
char* sockAddrText(const struct sockaddr* addr, char* buf)
{
    if (buf == nullptr) {
        return nullptr;
    }
    // The longest prefix, "65535@", takes six characters, so the eight bytes held back are enough
    // and the address is not cut.
    char text[sockAddrTextSize - 8];  // room for "<port>@" in the result
    const int port = addr != nullptr ? sockaddr_getport(addr) : -1;
    if (port < 0 || sockaddr_ntop(addr, text, sizeof text, 0) == nullptr) {
        snprintf(buf, sockAddrTextSize, "<unknown>");
        return buf;
    }
    snprintf(buf, sockAddrTextSize, "%d@%s", ntohs(static_cast<uint16_t>(port)), text);
    return buf;
}

// Null restores win::recv. The choice applies to the reads of all sockets, and a read under way
// keeps the function it started with.
void setChanRecvFn_(chanRecvFn fn)
{
    recvFn = fn;
}
