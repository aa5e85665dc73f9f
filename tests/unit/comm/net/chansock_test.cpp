#include "comm/net/chansock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/log/errors.h"
#include "comm/net/socket.h"
#include "comm/net/sockio.h"
#include "naming/sockaddr.h"
#include "tests/unit/comm/net/netns.h"

namespace {

int on() { return 1; }
int off() { return 0; }

int portOf(const struct sockaddr_storage& ss)
{
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<const struct sockaddr_in*>(&ss)->sin_port);
}

int localPort(win::SOCKET s)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(static_cast<int>(s), reinterpret_cast<struct sockaddr*>(&ss), &len) != 0)
        return -1;
    return portOf(ss);
}

struct sockaddr_in loopback(int port)
{
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    return sin;
}

const struct sockaddr* sa(const struct sockaddr_in& sin) { return reinterpret_cast<const struct sockaddr*>(&sin); }

chanEntry& entry(int chan)
{
    chanEntry* tab = nullptr;
    EXPECT_EQ(chanTable_(&tab), 0);
    return tab[chan];
}

// A UDP port on 127.0.0.1 that nobody listens on.
int closedUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin = loopback(0);
    bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

// A non-blocking listener on 127.0.0.1 (its address in *addr) with a backlog of 0,
// and connects (*fillers) until its queue is full: a further connect gets no
// answer and stays under way until the listener takes a connection. -1 when the
// queue could not be filled.
int fullListener(struct sockaddr_in* addr, std::vector<int>* fillers)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    *addr = loopback(0);
    socklen_t len = sizeof *addr;
    if (bind(lfd, reinterpret_cast<struct sockaddr*>(addr), len) != 0 || listen(lfd, 0) != 0 ||
        getsockname(lfd, reinterpret_cast<struct sockaddr*>(addr), &len) != 0) {
        close(lfd);
        return -1;
    }
    bool blocked = false;
    for (int i = 0; i < 16 && !blocked; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fillers->push_back(fd);
        if (connect(fd, reinterpret_cast<struct sockaddr*>(addr), sizeof *addr) == 0)
            continue;
        struct pollfd pfd = {fd, POLLOUT, 0};
        blocked = poll(&pfd, 1, 200) == 0;
    }
    if (!blocked) {
        for (int fd : *fillers)
            close(fd);
        fillers->clear();
        close(lfd);
        return -1;
    }
    return lfd;
}

class ChanSockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(chanInit_(), 0);
        hooks(off, off, off);
    }
    void TearDown() override
    {
        chanFreeTable_();
        setCommConfHooks_(nullptr);
    }
    static void hooks(int (*nonPriv)(), int (*override)(), int (*ipv6)())
    {
        commConfHooks h{};
        h.nonPrivilegedPorts = nonPriv;
        h.privPortOverride = override;
        h.ipv6Enabled = ipv6;
        setCommConfHooks_(&h);
    }
};

TEST_F(ChanSockTest, TimedConnectToAListenerThatNeverAcceptsTimesOut)
{
    // A listener that never accepts.
    struct sockaddr_in addr;
    std::vector<int> fillers;
    const int lfd = fullListener(&addr, &fillers);
    ASSERT_GE(lfd, 0) << "could not fill the listen queue";

    int chan = chanClientSockExt_(AF_INET, SOCK_STREAM, 0, 0);
    ASSERT_GE(chan, 0);
    auto start = std::chrono::steady_clock::now();
    zrerrno = 0;
    EXPECT_EQ(chanConnectExt_(chan, sa(addr), 1000), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(zrerrno, ZRE_TIME_OUT);
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(entry(chan).state, CH_CREATED);  // the caller closes it
    EXPECT_NE(entry(chan).sock, win::INVALID_SOCKET);
    EXPECT_EQ(chanClose_(chan), 0);
    for (int fd : fillers)
        close(fd);
    close(lfd);
}

// The signal that interrupts a blocking connect. Its handler counts its calls and,
// when `interruptWaitFd` is set, waits (up to 10 s) for the connect under way on
// that descriptor to end before the interrupted connect returns.
std::atomic<int> interruptCalls{0};
std::atomic<int> interruptWaitFd{-1};
void onInterrupt(int)
{
    interruptCalls.fetch_add(1);
    const int fd = interruptWaitFd.load();
    if (fd >= 0) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        poll(&pfd, 1, 10000);
    }
}

int tcpState(int fd)
{
    struct tcp_info info;
    socklen_t len = sizeof info;
    std::memset(&info, 0, sizeof info);
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_state : -1;
}

// Linux answers a second blocking connect on a socket whose connect a signal
// interrupted by waiting for that connect to end; a system that follows POSIX
// answers EALREADY while it is under way and EISCONN once it has connected.
// While `posixConnectAnswers` is set, this program's connect() gives POSIX's
// answers, so that the channel is seen on both kinds of system.
std::atomic<bool> posixConnectAnswers{false};
std::atomic<int> interruptedConnectFd{-1};

}  // namespace

// Stands in front of the system's connect for the whole test program; it only
// passes the call on unless posixConnectAnswers is set.
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length)
{
    using connectFn = int (*)(int, const struct sockaddr*, socklen_t);
    static const auto systemConnect = reinterpret_cast<connectFn>(dlsym(RTLD_NEXT, "connect"));
    if (posixConnectAnswers.load() && fd == interruptedConnectFd.load()) {
        const int state = tcpState(fd);
        if (state == TCP_SYN_SENT || state == TCP_SYN_RECV) {
            errno = EALREADY;
            return -1;
        }
        if (state == TCP_ESTABLISHED) {
            errno = EISCONN;
            return -1;
        }
    }
    const int rc = systemConnect(fd, address, length);
    if (rc != 0 && errno == EINTR) {
        interruptedConnectFd.store(fd);
        errno = EINTR;
    }
    return rc;
}

namespace {

TEST_F(ChanSockTest, BlockingConnectInterruptedBySignalEndsAsTheConnectDoes)
{
    // A blocking connect (no time-out) to a listener whose queue is full waits for
    // an answer; a signal whose handler does not restart calls interrupts it. The
    // connect under way goes on: the channel reports how it ends, connected once
    // the listener takes it, refused once the listener is gone, whether it ended
    // before or after the interrupted call returned; and so whether the system
    // answers a second connect as Linux does or as POSIX says.
    struct Row {
        const char* name;
        bool accepts;         // the listener takes connections (else it closes)
        bool handlerWaits;    // the connect ends while the handler runs
        bool posix;           // a second connect gets POSIX's answers
    };
    const Row rows[] = {
        {"accepted after the interruption", true, false, false},
        {"accepted while the handler runs", true, true, false},
        {"refused after the interruption", false, false, false},
        {"refused while the handler runs", false, true, false},
        {"accepted after the interruption, POSIX's answers", true, false, true},
        {"accepted while the handler runs, POSIX's answers", true, true, true},
        {"refused after the interruption, POSIX's answers", false, false, true},
        {"refused while the handler runs, POSIX's answers", false, true, true},
    };
    struct sigaction act, old;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = onInterrupt;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;   // no SA_RESTART: the connect returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        struct sockaddr_in addr;
        std::vector<int> fillers;
        const int lfd = fullListener(&addr, &fillers);
        ASSERT_GE(lfd, 0) << "could not fill the listen queue";

        int chan = chanClientSockExt_(AF_INET, SOCK_STREAM, 0, 0);
        ASSERT_GE(chan, 0);
        const int cfd = static_cast<int>(entry(chan).sock);
        interruptCalls = 0;
        interruptWaitFd = r.handlerWaits ? cfd : -1;
        interruptedConnectFd = -1;
        posixConnectAnswers = r.posix;
        std::atomic<bool> done{false};
        std::atomic<int> stateAtSignal{-1};
        const pthread_t connector = pthread_self();
        // The peer's side: once the connect waits for an answer, the signal; then
        // the queue is emptied (the listener takes every connection, the client's
        // included, when its next try comes) or the listener closes.
        std::thread peer([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (tcpState(cfd) != TCP_SYN_SENT && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stateAtSignal = tcpState(cfd);
            pthread_kill(connector, SIGUSR1);
            for (int fd : fillers)
                close(fd);
            if (!r.accepts) {
                close(lfd);
                return;
            }
            while (!done && std::chrono::steady_clock::now() < until) {
                int c = accept(lfd, nullptr, nullptr);
                if (c >= 0)
                    close(c);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            close(lfd);
        });
        auto start = std::chrono::steady_clock::now();
        zrerrno = 0;
        errno = 0;
        const int rc = chanConnectExt_(chan, sa(addr), 0);
        const int err = errno;
        const int zerr = zrerrno;
        posixConnectAnswers = false;
        done = true;
        peer.join();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                      .count();
        EXPECT_EQ(stateAtSignal.load(), TCP_SYN_SENT);   // the signal came while the connect waited
        EXPECT_EQ(interruptCalls.load(), 1);
        if (r.accepts) {
            EXPECT_EQ(rc, 0) << "errno " << err << ", zrerrno " << zerr;
            EXPECT_EQ(entry(chan).state, CH_CONNECTED);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(zerr, ZRE_CONN_SYS);
            EXPECT_EQ(err, static_cast<int>(win::WSAECONNREFUSED));
            EXPECT_EQ(entry(chan).state, CH_CREATED);
        }
        // The client's next try comes 1 s after its first (3 s at worst, when a
        // filler's try took the queue's place): far inside the bound.
        EXPECT_LT(ms, 15000);
        EXPECT_EQ(chanClose_(chan), 0);
    }
    interruptWaitFd = -1;
    interruptedConnectFd = -1;
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(ChanSockTest, ConnectRefusedAndConnectTwice)
{
    struct Row { const char* name; int timeoutMs; };
    const Row rows[] = {{"blocking", 0}, {"timed", 1000}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr = loopback(0);
        bind(lfd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(lfd, reinterpret_cast<struct sockaddr*>(&addr), &len);
        close(lfd);  // bound, never listened: the port refuses
        int chan = chanClientSockExt_(AF_INET, SOCK_STREAM, 0, 0);
        zrerrno = 0;
        EXPECT_EQ(chanConnectExt_(chan, sa(addr), r.timeoutMs), -1);
        EXPECT_EQ(zrerrno, ZRE_CONN_SYS);
        EXPECT_EQ(errno, static_cast<int>(win::WSAECONNREFUSED));
        chanClose_(chan);
    }

    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = loopback(0);
    bind(lfd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    listen(lfd, 4);
    socklen_t len = sizeof addr;
    getsockname(lfd, reinterpret_cast<struct sockaddr*>(&addr), &len);
    int chan = chanClientSockExt_(AF_INET, SOCK_STREAM, 0, 0);
    ASSERT_EQ(chanConnectExt_(chan, sa(addr), 1000), 0);
    EXPECT_EQ(entry(chan).state, CH_CONNECTED);
    zrerrno = 0;
    EXPECT_EQ(chanConnectExt_(chan, sa(addr), 1000), -1);
    EXPECT_EQ(zrerrno, ZRE_INTERNAL);
    close(lfd);
}

TEST_F(ChanSockTest, DatagramToAClosedPortMeansTheDaemonIsDown)
{
    struct Row { const char* name; bool connect; };
    const Row rows[] = {{"connected channel", true}, {"unconnected channel", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        struct sockaddr_in peer = loopback(closedUdpPort());
        int chan = chanClientSockExt_(AF_INET, SOCK_DGRAM, 0, 0);
        ASSERT_GE(chan, 0);
        if (r.connect) {
            ASSERT_EQ(chanConnectExt_(chan, sa(peer), 0), 0);
        }
        ASSERT_EQ(chanSendDgramExt_(chan, "ping", 4, sa(peer)), 0);
        char buf[64];
        struct sockaddr_storage from;
        zrerrno = 0;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(chanRcvDgramExt_(chan, buf, sizeof buf, reinterpret_cast<struct sockaddr*>(&from), 1000), -1);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(zrerrno, ZRE_QEV_DOWN);
        EXPECT_LT(ms, 900);  // answered by the port-unreachable, not by the time-out
        // Nothing more comes: the next receive waits for its time-out.
        zrerrno = 0;
        EXPECT_EQ(chanRcvDgramExt_(chan, buf, sizeof buf, nullptr, 200), -1);
        EXPECT_EQ(zrerrno, ZRE_TIME_OUT);
        chanClose_(chan);
    }
}

TEST_F(ChanSockTest, DatagramsTravelBetweenServerAndClientChannels)
{
    int serv = chanServSocketExt_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(serv, 0);
    EXPECT_EQ(entry(serv).type, CHAN_TYPE_DGRAM);
    EXPECT_EQ(entry(serv).state, CH_LISTENING);
    struct sockaddr_in to = loopback(localPort(chanSock_(serv)));
    int cli = chanClientSockExt_(AF_INET, SOCK_DGRAM, 0, 0);
    ASSERT_EQ(chanSendDgramExt_(cli, "hello", 5, sa(to)), 0);

    char buf[8];
    struct sockaddr_storage from;
    int got = -1;
    ASSERT_EQ(chanRcvDgramExt_(serv, buf, sizeof buf, reinterpret_cast<struct sockaddr*>(&from), 1000, &got), 0);
    EXPECT_EQ(got, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(portOf(from), localPort(chanSock_(cli)));

    // A datagram larger than the buffer is refused rather than handed on cut.
    ASSERT_EQ(chanSendDgramExt_(cli, "0123456789", 10, sa(to)), 0);
    zrerrno = 0;
    EXPECT_EQ(chanRcvDgramExt_(serv, buf, sizeof buf, nullptr, 1000, &got), -1);
    EXPECT_EQ(zrerrno, ZRE_MSG_SYS);

    int stream = chanClientSockExt_(AF_INET, SOCK_STREAM, 0, 0);
    zrerrno = 0;
    EXPECT_EQ(chanRcvDgramExt_(stream, buf, sizeof buf, nullptr, 10), -1);
    EXPECT_EQ(zrerrno, ZRE_INTERNAL);
}

TEST_F(ChanSockTest, AcceptGivesABufferedConnectedChannel)
{
    int serv = chanServSocketExt_(SOCK_STREAM, 0, 5, 0);
    ASSERT_GE(serv, 0);
    EXPECT_EQ(entry(serv).type, CHAN_TYPE_LISTEN);
    struct sockaddr_in to = loopback(localPort(chanSock_(serv)));
    int cli = chanClientSockExt_(AF_INET, SOCK_STREAM, 0, 0);
    ASSERT_EQ(chanConnectExt_(cli, sa(to), 1000), 0);
    struct sockaddr_storage peer;
    int acc = chanAcceptExt_(serv, reinterpret_cast<struct sockaddr*>(&peer));
    ASSERT_GE(acc, 0);
    EXPECT_EQ(entry(acc).state, CH_CONNECTED);
    EXPECT_NE(entry(acc).send, nullptr);
    EXPECT_NE(entry(acc).recv, nullptr);
    EXPECT_EQ(portOf(peer), localPort(chanSock_(cli)));
    EXPECT_EQ(chanWrite_(cli, "xyz", 3), 3);
    char buf[3];
    EXPECT_EQ(readFixWait_(chanSock_(acc), buf, 3, 1), 3);
    EXPECT_EQ(chanAcceptExt_(cli, nullptr), -1);  // not a listening channel
    EXPECT_EQ(zrerrno, ZRE_INTERNAL);
}

TEST_F(ChanSockTest, OpenConnectsWithoutWaitingAndSelectCompletesIt)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = loopback(0);
    bind(lfd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    listen(lfd, 4);
    socklen_t len = sizeof addr;
    getsockname(lfd, reinterpret_cast<struct sockaddr*>(&addr), &len);
    setenv("ZOR_AUTH", "ident", 1);  // any local port
    int chan = chanOpenExt_(sa(addr), addr.sin_port, 0);
    unsetenv("ZOR_AUTH");
    ASSERT_GE(chan, 0);
    const int state = entry(chan).state;
    EXPECT_TRUE(state == CH_CONNECTING || state == CH_CONNECTED) << state;
    static chanSets sets;
    static chanReady ready;
    win::fdZero(&sets.rd);
    win::timeval tv = {1, 0};
    if (state == CH_CONNECTING) {
        ASSERT_GE(chanSelectMax_(&sets, &ready, &tv), 1);
        EXPECT_TRUE(chanIsSet_(chan, &ready.wr));
    }
    EXPECT_EQ(entry(chan).state, CH_CONNECTED);
    EXPECT_EQ(chanCheckQueue_(chan), 0);
    chanErrno = 0;
    EXPECT_EQ(chanOpenExt_(nullptr, 0, 0), -1);
    EXPECT_EQ(chanErrno, CHANE_NOADDR);
    close(lfd);
}

struct PortCase {
    const char* name;
    int options;
    int (*nonPriv)();
    int (*override)();
    bool wantReserved;
};

// A UDP socket of the test bound to `port` on the wildcard address without
// SO_REUSEADDR, as another program may hold it; -1 when the port is taken.
int holdUdp(int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// The first `n` reserved UDP ports free now from `start` downward, going back
// to 1023 below 512.
std::vector<int> freeUdpPortsDownFrom(int start, size_t n)
{
    std::vector<int> ports;
    for (int i = 0, port = start; i < 512 && ports.size() < n; ++i, port = port > 512 ? port - 1 : 1023) {
        const int fd = holdUdp(port);
        if (fd >= 0) {
            close(fd);
            ports.push_back(port);
        }
    }
    return ports;
}

struct SearchCase {
    const char* name;
    int start;               // the counter's value
    std::vector<int> held;   // ports the case holds meanwhile
    std::vector<int> want;   // the three channels' ports where all others are free
};

TEST_F(ChanSockTest, ClientChannelsBindReservedPortsDownwardUnlessNonPrivileged)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "binding reserved ports needs the super-user";
    // In a network namespace of its own every reserved port is free whatever
    // other programs hold, so the ports are known exactly; where the system
    // refuses one, the ports expected are those free now among the machine's.
    const bool ownPorts = netns::ownNetworkNamespace();
    const PortCase cases[] = {
        {"reserved", CHAN_OPT_RESERVED, off, off, true},
        {"not asked", 0, off, off, false},
        {"non-privileged ports", CHAN_OPT_RESERVED, on, off, false},
        {"non-privileged, overridden", CHAN_OPT_RESERVED, on, on, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hooks(c.nonPriv, c.override, off);
        int chan = chanClientSockExt_(AF_INET, SOCK_DGRAM, 0, c.options);
        ASSERT_GE(chan, 0);
        int port = localPort(chanSock_(chan));
        if (c.wantReserved) {
            EXPECT_GE(port, 512);
            EXPECT_LE(port, 1023);
        } else {
            EXPECT_GT(port, 1023);
        }
        chanClose_(chan);
    }

    hooks(off, off, off);
    const SearchCase searches[] = {
        {"down to 512, then from 1023", 513, {}, {513, 512, 1023}},
        {"ports in use are passed", 514, {513, 512, 1023}, {514, 1022, 1021}},
    };
    for (const auto& c : searches) {
        SCOPED_TRACE(c.name);
        std::vector<int> fds;
        for (int port : c.held) {
            const int fd = holdUdp(port);  // -1: held already by another program
            if (fd >= 0)
                fds.push_back(fd);
        }
        if (ownPorts) {
            EXPECT_EQ(fds.size(), c.held.size());
        }
        const std::vector<int> want = ownPorts ? c.want : freeUdpPortsDownFrom(c.start, 3);
        setChanPortCounter_(0, c.start);
        std::vector<int> ports;
        std::vector<int> chans;
        for (int i = 0; i < 3; ++i) {
            const int chan = chanClientSockExt_(AF_INET, SOCK_DGRAM, 0, CHAN_OPT_RESERVED);
            if (chan < 0)
                break;
            chans.push_back(chan);
            ports.push_back(localPort(chanSock_(chan)));
        }
        EXPECT_EQ(ports, want);
        for (int chan : chans)
            chanClose_(chan);
        for (int fd : fds)
            close(fd);
    }
}

TEST_F(ChanSockTest, ClientChannelFamilyIsChecked)
{
    zrerrno = 0;
    EXPECT_EQ(chanClientSockExt_(AF_UNIX, SOCK_STREAM, 0, 0), -1);
    EXPECT_EQ(zrerrno, ZRE_INTERNAL);
    zrerrno = 0;
    EXPECT_EQ(chanClientSock(AF_INET6, SOCK_STREAM, 0), -1);
    EXPECT_EQ(zrerrno, ZRE_INTERNAL);
}

TEST_F(ChanSockTest, IPv6ChannelsExchangeData)
{
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    if (probe < 0 || bind(probe, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        if (probe >= 0)
            close(probe);
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    ASSERT_EQ(listen(probe, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(probe, reinterpret_cast<struct sockaddr*>(&addr), &len);

    hooks(off, off, on);
    int chan = chanClientSockExt_(AF_INET6, SOCK_STREAM, 0, 0);
    ASSERT_GE(chan, 0);
    ASSERT_EQ(chanConnectExt_(chan, reinterpret_cast<struct sockaddr*>(&addr), 1000), 0);
    int peer = accept(probe, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(chanWrite_(chan, "six", 3), 3);
    char buf[4] = {};
    EXPECT_EQ(recv(peer, buf, 3, MSG_WAITALL), 3);
    EXPECT_STREQ(buf, "six");
    close(peer);
    close(probe);

    // Datagrams over IPv6 loopback, with the closed-port answer as well.
    int udp = chanClientSockExt_(AF_INET6, SOCK_DGRAM, 0, 0);
    ASSERT_GE(udp, 0);
    int tmp = socket(AF_INET6, SOCK_DGRAM, 0);
    struct sockaddr_in6 closed = addr;
    closed.sin6_port = 0;
    bind(tmp, reinterpret_cast<struct sockaddr*>(&closed), sizeof closed);
    len = sizeof closed;
    getsockname(tmp, reinterpret_cast<struct sockaddr*>(&closed), &len);
    close(tmp);
    ASSERT_EQ(chanSendDgramExt_(udp, "x", 1, reinterpret_cast<struct sockaddr*>(&closed)), 0);
    zrerrno = 0;
    EXPECT_EQ(chanRcvDgramExt_(udp, buf, sizeof buf, nullptr, 1000), -1);
    EXPECT_EQ(zrerrno, ZRE_QEV_DOWN);
}

} // namespace
