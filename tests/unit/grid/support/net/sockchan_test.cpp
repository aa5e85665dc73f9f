/*
 * Exercises the TCP channel helpers against real loopback sockets: making a client socket,
 * connecting with a time limit, exact reads, whole writes, readiness waits and address texts.
 * Listener supplies a port to connect to, and Pair builds on it to give a connected client and
 * server end, on which peer threads send in pieces, pause or close. Exact byte counts of receive
 * calls come from a scripted receive function installed in place of the real one. Several settings
 * outlive a single call (port range, receive hook, zero time-out bound), so the tests that change
 * them put them back at their end. The receive time-out switch and the network start-up keep their
 * first outcome, so their tests need a process of their own.
 */
#include "grid/support/net/sockchan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "grid/support/conf/vaklog.h"
#include "grid/support/net/chanports.h"
#include "tests/unit/testutil.h"
#include "win/lasterror.h"
#include "win/types.h"
#include "win/winsock.h"

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

// Port and address are stored in network byte order, as bind and connect expect. Port 0 asks bind
// for a free port of the kernel's choice.
sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A loopback listener on a free port.
struct Listener {
    // Binds port 0 and then reads the chosen port back with getsockname, so tests running side by
    // side do not compete for a fixed number. A connect completes as soon as the kernel queues it,
    // so no accept call is needed for a client to succeed.
    explicit Listener(int backlog = 8)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, backlog), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    sockaddr_in addr() const { return loopback(port); }
    int fd = -1;
    // Kept in host byte order; loopback() converts it again when addr() is called.
    int port = 0;
};

// Reads the mode from the descriptor itself, since a win::SOCKET here is a file descriptor. A
// failing fcntl returns -1, which has every bit set, and so counts as non-blocking.
bool isNonBlocking(win::SOCKET s)
{
    return (fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK) != 0;
}

// The steady clock does not follow changes of the system time. The result is cut to whole
// milliseconds, so 1499.9 ms reads as 1499.
long long msSince(clk::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
}

// True when a plain socket can bind the loopback port now.
bool portFree(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The address stays zero, which is INADDR_ANY, so the bind also fails when a socket on a
    // single local address holds the port. Nothing listens or connects, so closing the socket
    // gives the port back at once.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A socket holding a port (wildcard address), so that a bind there fails.
int holdPort(int port)
{
    // Being bound is enough to make another bind to the port fail; no listen is needed. The caller
    // owns the descriptor and must keep it open for as long as the port has to stay taken.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    return fd;
}

TEST(SockChan, ClientSocketFamilies)
{
    // dup returns the lowest free descriptor number. Getting the same number before and after the
    // refused call shows that the call left no descriptor open.
    const int before = ::dup(0);
    ::close(before);
    EXPECT_EQ(_chanClientSocket_(17, 0), win::INVALID_SOCKET);
    const int after = ::dup(0);
    ::close(after);
    EXPECT_EQ(before, after);  // no socket was made
    struct Case {
        int family;
        int domain;
    };
    // AF_INET6_WIN is a second number for the IPv6 family and must lead to a socket of the native
    // AF_INET6 domain.
    const Case cases[] = {{AF_INET, AF_INET}, {AF_INET6, AF_INET6}, {AF_INET6_WIN, AF_INET6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        const win::SOCKET s = _chanClientSocket_(c.family, 0);
        // Only the IPv6 cases may be skipped; an IPv4 socket that cannot be made fails the test at
        // the assertion below.
        if (s == win::INVALID_SOCKET && c.domain == AF_INET6) {
            continue;  // no IPv6 on this machine
        }
        ASSERT_NE(s, win::INVALID_SOCKET);
        int domain = 0;
        socklen_t len = sizeof domain;
        // SO_DOMAIN asks the kernel which family the socket was really made with, so the check
        // does not rest on the argument passed in.
        ASSERT_EQ(getsockopt(static_cast<int>(s), SOL_SOCKET, SO_DOMAIN, &domain, &len), 0);
        EXPECT_EQ(domain, c.domain);
        EXPECT_FALSE(isNonBlocking(s));
        win::closesocket(s);
    }
}

// Three consecutive ports free now: 7000..7002 when they are, else the next
// free three (other tests of the machine may hold them).
int freeTriple()
{
    // Steps of three keep the candidate triples apart: 7000..7002, then 7003..7005, up to
    // 59998..60000. One busy port rejects its whole triple, and -1 means that none was free.
    for (int base = 7000; base < 60000; base += 3) {
        if (portFree(base) && portFree(base + 1) && portFree(base + 2)) {
            return base;
        }
    }
    return -1;
}

TEST(SockChan, ClientPortRange)
{
    testutil::TempDir logDir("sockchan");
    // The log goes to a directory of its own because the last case reads the warning about the
    // failed range back from the file.
    ASSERT_EQ(pux_openlog("tlog", logDir.path().c_str(), LOG_MODE_FILE, "LOG_WARNING"), 0);
    const int base = freeTriple();
    ASSERT_GT(base, 0);
    struct Case {
        const char* what;
        std::vector<int> marked;  // offsets marked used
        std::vector<int> busy;    // offsets held by other sockets
        int want;                 // offset bound, -1: a port outside the range
    };
    // The ports are tried in rising order, passing over marked ones and those whose bind fails.
    // With base 7000, marking 7000 and holding 7001 leaves 7002; holding 7002 as well forces a
    // port outside the range.
    const Case cases[] = {
        {"first port marked used", {0}, {}, 1},
        {"marked, then busy", {0}, {1}, 2},
        {"nothing taken", {}, {}, 0},
        {"all three unusable", {0}, {1, 2}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Setting the range again must also drop the marks of the case before. The third case
        // expects offset 0, which both earlier cases had marked as used.
        ASSERT_EQ(chanPortRangeSet_(base, base + 2), 0);
        for (int off : c.marked) {
            chanPortMarkUsed_(base + off);
        }
        std::vector<int> held;
        for (int off : c.busy) {
            held.push_back(holdPort(base + off));
        }
        const win::SOCKET s = _chanClientSocket_(AF_INET, 0);
        ASSERT_NE(s, win::INVALID_SOCKET);
        const int port = sockLocalPort(s);
        if (c.want >= 0) {
            EXPECT_EQ(port, base + c.want);
            // A port that the call binds is marked as used by the call itself, so a later client
            // socket passes it over.
            EXPECT_EQ(chanPortIsUsed_(base + c.want), 1);
        } else {
            // With the range exhausted the socket is still bound, just elsewhere. A port of 0
            // would mean that no bind took place, hence the second check.
            EXPECT_TRUE(port < base || port > base + 2) << port;
            EXPECT_GT(port, 0);
            const std::string log = testutil::readFile(
                (fs::directory_iterator(logDir.path())->path()).string());
            EXPECT_NE(log.find("_chanClientSocket_(): failed to bind configured port range, binding to port " +
                               std::to_string(port)),
                      std::string::npos)
                << log;
        }
        win::closesocket(s);
        // The held ports are released only after the checks, and before the next case, which may
        // need the same offsets free.
        for (int fd : held) {
            ::close(fd);
        }
    }
    // The no-range flag, and no range at all: nothing is bound before the connect.
    ASSERT_EQ(chanPortRangeSet_(base, base + 2), 0);
    win::SOCKET s = _chanClientSocket_(AF_INET, 1);
    // A local port of 0 means the socket is unbound; the kernel picks a port during the connect.
    EXPECT_EQ(sockLocalPort(s), 0);
    win::closesocket(s);
    chanPortRangeClear_();
    s = _chanClientSocket_(AF_INET, 0);
    EXPECT_EQ(sockLocalPort(s), 0);
    win::closesocket(s);
    // A range whose end lies below its start is refused. No range was active before this call, and
    // the refusal must not activate one.
    EXPECT_EQ(chanPortRangeSet_(5, 4), -1);
    EXPECT_EQ(chanPortRangeActive_(), 0);
    logClose();
}

// Converts the kernel's timeval to milliseconds: 60 s and 0 us give 60000. A result of 0 means
// that a receive waits without limit.
int rcvTimeoutMs(win::SOCKET s)
{
    timeval tv{};
    socklen_t len = sizeof tv;
    getsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

// The switch is read once per process: one process per setting.
TEST(SockChan, ReceiveTimeoutSwitchOn)
{
    testutil::setEnv("TKR_PUX_ENABLE_TCP_RCVTIMEO", "y");
    const win::SOCKET s = _chanClientSocket_(AF_INET, 0);
    EXPECT_EQ(rcvTimeoutMs(s), 60000);
    win::closesocket(s);
    testutil::setEnv("TKR_PUX_ENABLE_TCP_RCVTIMEO", nullptr);
    const win::SOCKET t = _chanClientSocket_(AF_INET, 0);
    EXPECT_EQ(rcvTimeoutMs(t), 60000);  // kept from the first call
    win::closesocket(t);
}

TEST(SockChan, ReceiveTimeoutSwitchOff)
{
    // The value "yes" must leave the switch off although it begins with the "y" that turns it on.
    testutil::setEnv("TKR_PUX_ENABLE_TCP_RCVTIMEO", "yes");
    const win::SOCKET s = _chanClientSocket_(AF_INET, 0);
    EXPECT_EQ(rcvTimeoutMs(s), 0);
    win::closesocket(s);
    testutil::setEnv("TKR_PUX_ENABLE_TCP_RCVTIMEO", nullptr);
}

TEST(SockChan, ConnectTimesOutOnAFullBacklog)
{
    Listener full(0);
    const sockaddr_in a = full.addr();
    // Fill the accept queue until a connect no longer completes.
    std::vector<int> fillers;
    bool stuck = false;
    for (int i = 0; i < 32 && !stuck; ++i) {
        // Non-blocking fillers let the loop start a connect without hanging on the one that
        // finally gets no answer.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fillers.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // No writability within 200 ms means the handshake did not complete, so the queue is
            // full and a further connect will get no answer either. The loop stops there, after 32
            // tries at most.
            stuck = ::poll(&p, 1, 200) == 0;
        }
    }
    ASSERT_TRUE(stuck) << "the listener's queue never filled";
    const win::SOCKET s = _chanClientSocket_(AF_INET, 0);
    const auto t0 = clk::now();
    EXPECT_EQ(chanConnect_(s, reinterpret_cast<const sockaddr*>(&a), 1500), -1);
    const long long took = msSince(t0);
    // The limit is 1500 ms; 100 ms of slack below allows for timer rounding, and 6 s above for a
    // slow machine.
    EXPECT_GE(took, 1400);
    EXPECT_LT(took, 7500);
    EXPECT_EQ(win::WSAGetLastError(), static_cast<int>(win::WSAETIMEDOUT));
    // A timed connect must hand the socket back in blocking mode even when it fails, because the
    // caller goes on using the same socket.
    EXPECT_FALSE(isNonBlocking(s));
    win::closesocket(s);
    for (int fd : fillers) {
        ::close(fd);
    }
}

TEST(SockChan, ConnectOutcomes)
{
    // Nobody accepts from this listener. Both successful cases simply stay in its queue, which has
    // room for 8.
    Listener l;
    const sockaddr_in good = l.addr();
    sockaddr_in refused = loopback(0);
    {
        // The inner scope closes the listener and leaves only its port number behind, so a connect
        // there is refused at once instead of timing out.
        Listener gone;  // a port nobody listens on any more
        refused = gone.addr();
    }
    struct Case {
        const char* what;
        const sockaddr_in* addr;
        int timeoutMs;
        int want;
        int wsa;
    };
    // A time-out of 0 selects the plain blocking connect. Both ways must give the same result and
    // the same Winsock error.
    const Case cases[] = {
        {"timed, listening", &good, 1000, 0, 0},
        {"blocking, listening", &good, 0, 0, 0},
        {"timed, refused", &refused, 1000, -1, static_cast<int>(win::WSAECONNREFUSED)},
        {"blocking, refused", &refused, 0, -1, static_cast<int>(win::WSAECONNREFUSED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const win::SOCKET s = _chanClientSocket_(AF_INET, 0);
        EXPECT_EQ(chanConnect_(s, reinterpret_cast<const sockaddr*>(c.addr), c.timeoutMs), c.want);
        // The last error is looked at only after a failure, since a success need not reset it.
        if (c.want != 0) {
            EXPECT_EQ(win::WSAGetLastError(), c.wsa);
        }
        EXPECT_FALSE(isNonBlocking(s));
        win::closesocket(s);
    }
    const win::SOCKET s = _chanClientSocket_(AF_INET, 0);
    EXPECT_EQ(chanConnect_(s, nullptr, 0), -1);
    win::closesocket(s);
}

// A connected pair over loopback TCP: client socket, accepted socket.
struct Pair {
    Pair()
    {
        // The listener lives only inside the constructor. The accepted connection has its own
        // descriptor and survives the listener's close.
        Listener l;
        client = _chanClientSocket_(AF_INET, 1);
        const sockaddr_in a = l.addr();
        EXPECT_EQ(chanConnect_(client, reinterpret_cast<const sockaddr*>(&a), 1000), 0);
        server = ::accept(l.fd, nullptr, nullptr);
    }
    ~Pair()
    {
        win::closesocket(client);
        if (server >= 0) {
            ::close(server);
        }
    }
    win::SOCKET client = win::INVALID_SOCKET;
    // A test that closes this end itself must set it to -1. Otherwise the destructor would close
    // the number a second time, and by then it may belong to another descriptor.
    int server = -1;
};

TEST(SockChan, RecvExactFromALoopbackPeer)
{
    {
        Pair p;
        std::thread peer([&] {
            ::send(p.server, "0123456789", 10, MSG_NOSIGNAL);
            ::close(p.server);
            p.server = -1;
        });
        char buf[28];
        EXPECT_EQ(chanRecvExact(p.client, buf, 28), -1);  // 10 of 28, then closed: never a whole block
        peer.join();
    }
    {
        Pair p;
        const std::string msg(28, 'x');
        std::thread peer([&] {
            // Four pieces of 7 bytes, 10 ms apart, make the 28, so the read has to go on after
            // short receives.
            for (size_t i = 0; i < msg.size(); i += 7) {
                ::send(p.server, msg.data() + i, 7, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        char buf[28];
        EXPECT_EQ(chanRecvExact(p.client, buf, 28), 28);
        EXPECT_EQ(std::string(buf, 28), msg);
        peer.join();
    }
}

// One deadline for the whole block: a peer that sends a byte every 100 ms (each
// well inside any per-piece wait) cannot stretch a read of 40 bytes past its
// 300 ms (a wait per byte took 4 s); what arrives in time is read whole; the
// socket stays blocking.
TEST(SockChan, RecvExactUntilSharesOneDeadline)
{
    Pair p;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (int i = 0; i < 40 && !stop.load(); ++i) {
            ::send(p.server, "d", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    char buf[40];
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(chanRecvExactUntil(p.client, buf, 40, chanDeadline(300)), chanReadTimedOut);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(win::WSAGetLastError(), static_cast<int>(win::WSAETIMEDOUT));
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(fcntl(static_cast<int>(p.client), F_GETFL) & O_NONBLOCK, 0);
    // Ends the drip early, so the join waits for one 100 ms pause at most and not for the rest of
    // the 4 s.
    stop = true;
    peer.join();

    // A new pair is needed because bytes of the drip may still be waiting in the first one and
    // would mix with the message.
    Pair q;
    const std::string msg(28, 'y');
    std::thread sender([&] {
        for (size_t i = 0; i < msg.size(); i += 4) {
            ::send(q.server, msg.data() + i, 4, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    EXPECT_EQ(chanRecvExactUntil(q.client, buf, 28, chanDeadline(2000)), 28);
    EXPECT_EQ(std::string(buf, 28), msg);
    sender.join();
    // A deadline already past still takes what is there.
    ::send(q.server, "0123", 4, MSG_NOSIGNAL);
    // Waits up to 1 s for the bytes to arrive, polling without blocking. The read below has no
    // time left to wait for them itself.
    for (int i = 0; i < 100 && chanSelectRead(q.client, 0) < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(chanRecvExactUntil(q.client, buf, 4, chanDeadline(0)), 4);
    // The call before emptied the socket, so with no time left this one must time out at once.
    EXPECT_EQ(chanRecvExactUntil(q.client, buf, 4, chanDeadline(0)), chanReadTimedOut);
}

// A scripted receive: each call records what it was asked; results come from the
// script (a positive count fills that many bytes, -1 with a Winsock error), and
// past its end every call gives one byte.
struct Script {
    std::vector<int> results;
    // Runs parallel to results; an entry is used only where the result at the same index is
    // negative.
    std::vector<int> errors;
    // Holds the length given to each call. Its size is therefore both the number of calls and the
    // index of the next result.
    std::vector<int> asked;
};
// The receive function has no parameter for context, so it finds the current script here. It must
// be set before the first scripted read.
Script* script = nullptr;

int scriptedRecv(win::SOCKET, char* buf, int len, int)
{
    const size_t i = script->asked.size();
    script->asked.push_back(len);
    if (i >= script->results.size()) {
        buf[0] = 'b';
        return 1;
    }
    const int r = script->results[i];
    if (r < 0) {
        win::WSASetLastError(script->errors[i]);
        return -1;
    }
    // The fill is cut at the length asked for, so a script entry larger than the request cannot
    // write past the caller's buffer.
    memset(buf, 'a', static_cast<size_t>(r < len ? r : len));
    return r;
}

TEST(SockChan, RecvExactCallLimits)
{
    Pair p;  // a real socket for the mode switch
    setChanRecvFn_(scriptedRecv);
    constexpr int nobufs = static_cast<int>(win::WSAENOBUFS);
    constexpr int reset = static_cast<int>(win::WSAECONNRESET);
    struct Case {
        const char* what;
        int n;
        std::vector<int> results;
        std::vector<int> errors;
        int want;
        size_t calls;
    };
    // Running out of calls gives the bytes read so far, such as 3000 of 3001, while a close or an
    // error gives -1 even though 40 bytes had arrived. In the last case the first call asks for
    // all 200000 and fails; then three calls of 65536 make 196608 and a fourth brings the missing
    // 3392, five calls in all.
    const Case cases[] = {
        {"one byte a call, 3000 calls", 3001, {}, {}, 3000, 3000},
        {"just enough calls", 3000, {}, {}, 3000, 3000},
        {"above 3072000: 300000 calls", 3072001, {}, {}, 300000, 300000},
        {"peer closed", 100, {40, 0}, {0, 0}, -1, 2},
        {"error", 100, {40, -1}, {0, reset}, -1, 2},
        {"no buffers, then 65536 a call", 200000, {-1, 65536, 65536, 65536, 3392}, {nobufs, 0, 0, 0, 0}, 200000, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Script sc{c.results, c.errors, {}};
        script = &sc;
        std::vector<char> buf(static_cast<size_t>(c.n));
        EXPECT_EQ(chanRecvExact(p.client, buf.data(), c.n), c.want);
        EXPECT_EQ(sc.asked.size(), c.calls);
        if (!sc.asked.empty()) {
            EXPECT_EQ(sc.asked[0], c.n);  // straight into the buffer, all at once
        }
        bool afterNoBufs = false;
        for (size_t i = 0; i < sc.asked.size(); ++i) {
            if (afterNoBufs) {
                EXPECT_LE(sc.asked[i], 65536) << i;
            }
            // Updated after the check, so the failing call itself may still ask for the full
            // length and only later calls are held to 65536. The index test covers calls past the
            // end of the script.
            afterNoBufs = afterNoBufs || (i < c.results.size() && c.results[i] < 0 && c.errors[i] == nobufs);
        }
    }
    // Later tests in the same process need the real receive, and script would go on pointing at an
    // sc that ended with the loop.
    setChanRecvFn_(nullptr);
    script = nullptr;
}

TEST(SockChan, WritesAndAClosedPeer)
{
    ASSERT_EQ(netStartup(), 0);
    struct sigaction now {};
    // With a null new action sigaction only reports the current one. SIGPIPE has to be ignored, or
    // writing to the closed peer further down would end the process.
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    Pair p;
    // Starts in the opposite mode, so the check after the write shows that chanWriteAll itself
    // made the socket blocking.
    sockSetNonBlocking(p.client);
    const std::string msg(100000, 'm');
    // The peer has to read while the client writes; otherwise a message larger than the socket
    // buffers would block the write for good.
    std::thread reader([&] {
        std::string got;
        char buf[8192];
        while (got.size() < msg.size()) {
            const ssize_t n = ::recv(p.server, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, msg);
    });
    EXPECT_EQ(chanWriteAll(p.client, msg.data(), static_cast<int>(msg.size())), static_cast<int>(msg.size()));
    EXPECT_FALSE(isNonBlocking(p.client));
    reader.join();
    ::close(p.server);
    p.server = -1;
    // The peer has gone: the writes fail, and the process lives on.
    int rc = 0;
    // The first write after the close can still succeed, as the kernel takes the bytes before the
    // peer's reset comes back. Hence up to 50 rounds until one fails.
    for (int i = 0; i < 50 && rc >= 0; ++i) {
        rc = sendRounds(p.client, msg.data(), static_cast<int>(msg.size()));
    }
    EXPECT_EQ(rc, -1);
}

TEST(SockChan, NetStartupRetriesAfterAFailure)
{
    // Makes the start-up fail on purpose. The failure must not be remembered, whereas a success
    // is: after two good calls the count is still 1.
    win::setWsaStartupFailure_(10091);
    EXPECT_EQ(netStartup(), -1);
    win::setWsaStartupFailure_(0);
    EXPECT_EQ(netStartup(), 0);
    EXPECT_EQ(netStartup(), 0);
    EXPECT_EQ(win::wsaStartupCount_(), 1);
}

TEST(SockChan, SelectRead)
{
    Pair p;
    auto t0 = clk::now();
    EXPECT_EQ(chanSelectRead(p.client, 0), -1);
    EXPECT_LT(msSince(t0), 100);
    t0 = clk::now();
    EXPECT_EQ(chanSelectRead(p.client, 300), -1);
    EXPECT_GE(msSince(t0), 250);
    ::send(p.server, "x", 1, MSG_NOSIGNAL);
    EXPECT_EQ(chanSelectRead(p.client, 1000), 1);
    char c;
    // Takes the byte out again, so that the next readiness can come only from the peer's close.
    EXPECT_EQ(chanRecvExact(p.client, &c, 1), 1);
    ::close(p.server);
    p.server = -1;
    EXPECT_EQ(chanSelectRead(p.client, 1000), 1);  // the end of the stream counts as readable
}

// The limit of the blocking steps: the read time-out in milliseconds (cut at
// INT_MAX), and for a read time-out of 0 the default bound or the test hook's.
TEST(SockChan, BlockingLimitOfAReadTimeOut)
{
    struct Case {
        int hookMs;
        int seconds;
        int want;
    };
    // INT_MAX / 1000 is 2147483, and that many seconds give 2147483000 ms, which still fits; one
    // second more would overflow and is cut to INT_MAX. The hook counts only when the seconds are
    // 0, so 300 with 2 s gives 2000, and a negative hook or negative seconds fall back to the
    // default.
    const Case cases[] = {
        {0, 0, chanDefaultReadMs}, {0, -1, chanDefaultReadMs}, {0, 7, 7000},
        {0, INT_MAX / 1000, INT_MAX / 1000 * 1000}, {0, INT_MAX / 1000 + 1, INT_MAX}, {0, INT_MAX, INT_MAX},
        {300, 0, 300}, {300, 2, 2000}, {-5, 0, chanDefaultReadMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hookMs) + " ms hook, " + std::to_string(c.seconds) + " s");
        setChanZeroTimeoutBoundMs_(c.hookMs);
        EXPECT_EQ(chanBlockingLimitMs(c.seconds), c.want);
    }
    setChanZeroTimeoutBoundMs_(0);
}

TEST(SockChan, NoDelayAndLocalPort)
{
    Pair p;
    EXPECT_EQ(sockNoDelay(p.client), 0);
    int on = 0;
    socklen_t len = sizeof on;
    getsockopt(static_cast<int>(p.client), IPPROTO_TCP, TCP_NODELAY, &on, &len);
    EXPECT_EQ(on, 1);
    sockaddr_in local{};
    socklen_t llen = sizeof local;
    // Asks the kernel directly, as an independent value to compare with; the port comes in network
    // order and needs ntohs.
    getsockname(static_cast<int>(p.client), reinterpret_cast<sockaddr*>(&local), &llen);
    EXPECT_EQ(sockLocalPort(p.client), ntohs(local.sin_port));
    // An open descriptor that is not a socket makes the socket calls themselves fail, which must
    // come back as -1.
    const int notSocket = ::open("/dev/null", O_RDONLY);
    EXPECT_EQ(sockNoDelay(static_cast<win::SOCKET>(notSocket)), -1);
    EXPECT_EQ(sockLocalPort(static_cast<win::SOCKET>(notSocket)), -1);
    ::close(notSocket);
}

TEST(SockChan, AddressTexts)
{
    sockaddr_in v4 = loopback(8080);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(5);
    inet_pton(AF_INET6, "fe80::1:2", &v6.sin6_addr);
    sockaddr_in zeroPort = loopback(0);
    // A family other than IPv4 and IPv6 gets the same placeholder text as a null address, while
    // port 0 is printed like any other port.
    sockaddr other{};
    other.sa_family = AF_UNIX;
    struct Case {
        const sockaddr* addr;
        const char* want;
    };
    const Case cases[] = {
        {reinterpret_cast<const sockaddr*>(&v4), "8080@127.0.0.1"},
        {reinterpret_cast<const sockaddr*>(&v6), "5@fe80::1:2"},
        {reinterpret_cast<const sockaddr*>(&zeroPort), "0@127.0.0.1"},
        {&other, "<unknown>"},
        {nullptr, "<unknown>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        char buf[sockAddrTextSize];
        // Filling the buffer with a non-zero byte means a missing terminator shows up as extra
        // characters in the comparison.
        memset(buf, 'z', sizeof buf);
        EXPECT_STREQ(sockAddrText(c.addr, buf), c.want);
    }
}

} // namespace
