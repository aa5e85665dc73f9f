#include "comm/net/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/conf/cmdinit.h"
#include "base/log/errors.h"
#include "naming/ns.h"
#include "tests/unit/comm/net/netns.h"
#include "tests/unit/comm/net/netpeer.h"
#include "win/types.h"

namespace {

int nonPrivOn() { return 1; }
int nonPrivOff() { return 0; }
int modeOn() { return 1; }

int localPort(win::SOCKET s)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(static_cast<int>(s), reinterpret_cast<struct sockaddr*>(&ss), &len) != 0)
        return -1;
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
}

// A plain IPv4 TCP socket of the test bound to `port` on the wildcard address,
// with SO_REUSEADDR when `reuse`, listening when `listening`; -1 when the port
// cannot be had so.
int bindTestPort(int port, bool reuse, bool listening)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    if (reuse)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0 || (listening && listen(fd, 1) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Bound without SO_REUSEADDR: -1 when the port is taken.
int occupy(int port) { return bindTestPort(port, false, false); }

// Holds `port` as firmly as a port can be held: bound with SO_REUSEADDR (so that
// a port left in TIME_WAIT by a client that allowed reuse is taken too) and
// listening (so that no later bind, with or without SO_REUSEADDR, can share it).
// The descriptor, or -1 when the port cannot be had even so.
int occupyFully(int port) { return bindTestPort(port, true, true); }

// Bound with SO_REUSEADDR and not listening, as a connected client's reserved
// port is: the search's second round may take it. -1 when the port is taken.
int occupyReusable(int port) { return bindTestPort(port, true, false); }

struct Sockets {
    std::vector<int> fds;
    ~Sockets()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    void add(win::SOCKET s) { fds.push_back(static_cast<int>(s)); }
};

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("ZOR_AUTH");
        unsetenv("ZOR_IO_TIMEOUT");
        setCommConfHooks_(nullptr);
        setSockFlags_(0);
    }
    void TearDown() override { setCommConfHooks_(nullptr); }
    // Binding reserved ports needs the super-user. The skip has to be in the test
    // body itself: GTEST_SKIP() in a helper only returns from the helper.
    static bool mayBindReserved() { return geteuid() == 0; }
    void setNonPriv(int (*fn)())
    {
        commConfHooks h{};
        h.nonPrivilegedPorts = fn;
        setCommConfHooks_(&h);
    }
};

TEST_F(SocketTest, ReservedSearchCountsDownSkipsPortsInUseAndWraps)
{
    if (!mayBindReserved())
        GTEST_SKIP() << "binding reserved ports needs the super-user";
    // In a network namespace of its own every reserved port is free whatever
    // other cases hold or left in TIME_WAIT, so the ports are known exactly.
    // Where the system refuses one, the machine's ports in use are left out,
    // not assumed free.
    const bool ownPorts = netns::ownNetworkNamespace();
    // Three free ports in a row: the counter starts on the top one, the middle
    // one is taken by the test.
    const auto freeNow = [](int port) {
        const int fd = occupy(port);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    };
    int high = 1023;
    while (high > 514 && !(freeNow(high) && freeNow(high - 1) && freeNow(high - 2)))
        --high;
    if (high == 514 && !ownPorts)
        GTEST_SKIP() << "no three free reserved ports in a row on this machine, and no network namespace of its own";
    ASSERT_GT(high, 514) << "no three free reserved ports in a row in the case's own network namespace";
    if (ownPorts) {
        EXPECT_EQ(high, 1023);
    }
    Sockets own;
    int taken = occupy(high - 1);
    ASSERT_GE(taken, 0) << "port " << high - 1 << " was taken meanwhile";
    own.fds.push_back(taken);

    setResvPortCounter_(0, high);
    win::SOCKET a = CreateSock_(AF_INET, SOCK_STREAM);
    ASSERT_NE(a, win::INVALID_SOCKET);
    own.add(a);
    win::SOCKET b = CreateSock_(AF_INET, SOCK_STREAM);
    ASSERT_NE(b, win::INVALID_SOCKET);
    own.add(b);
    EXPECT_EQ(localPort(a), high);
    EXPECT_EQ(localPort(b), high - 2);  // the one below was in use

    // Below 512 the counter goes back to 1023 and searches down from there.
    // Among the machine's ports the top ones may be held by other cases'
    // connections in TIME_WAIT, so the port expected is the highest one free now.
    const auto highestFree = [&] {
        int port = 1023;
        while (port > 513 && !freeNow(port))
            --port;
        return port;
    };
    setResvPortCounter_(0, 512);
    const int bottom = freeNow(512) ? 512 : highestFree();
    win::SOCKET c = CreateSock_(AF_INET, SOCK_STREAM);
    own.add(c);
    EXPECT_EQ(localPort(c), bottom);
    const int top = highestFree();
    win::SOCKET d = CreateSock_(AF_INET, SOCK_STREAM);
    own.add(d);
    // How far below 1023 the highest free port lies among the machine's ports
    // depends on what earlier cases left in TIME_WAIT (a whole run leaves some
    // 30 such ports at the top), so there only the port itself is checked. In
    // the case's own namespace the search passes the three ports it holds.
    EXPECT_EQ(localPort(d), top);
    if (ownPorts) {
        EXPECT_EQ(localPort(c), 512);
        EXPECT_EQ(localPort(d), 1020);
    }
}

TEST_F(SocketTest, FirstReservedPortComesFromTheSeedRange)
{
    if (!mayBindReserved())
        GTEST_SKIP() << "binding reserved ports needs the super-user";
    Sockets own;
    win::SOCKET a = CreateSock_(AF_INET, SOCK_STREAM);
    ASSERT_NE(a, win::INVALID_SOCKET);
    own.add(a);
    EXPECT_GE(localPort(a), 512);
    EXPECT_LE(localPort(a), 1023);
}

TEST_F(SocketTest, AllReservedPortsInUseFailsWithSocketError)
{
    if (!mayBindReserved())
        GTEST_SKIP() << "binding reserved ports needs the super-user";
    // In a network namespace of its own, holding every reserved port keeps no
    // other case from its ports. Among the machine's ports, those that earlier
    // connections left in TIME_WAIT are taken as well: the search's second
    // round binds with SO_REUSEADDR, so a port merely bound would still be found.
    const bool ownPorts = netns::ownNetworkNamespace();
    Sockets own;
    for (int port = 512; port <= 1023; ++port) {
        int fd = occupyFully(port);
        if (fd >= 0)
            own.fds.push_back(fd);
    }
    if (ownPorts) {
        EXPECT_EQ(own.fds.size(), 512u);
    }
    setResvPortCounter_(0, 800);
    zrerrno = 0;
    EXPECT_EQ(CreateSock_(AF_INET, SOCK_STREAM), win::INVALID_SOCKET);
    EXPECT_EQ(zrerrno, ZRE_SOCK_SYS);
}

struct HeldPortCase {
    const char* name;
    bool nonBlocking;  // as the timed connects make it
    int sndbuf;        // set before the connect, 0: the system's
};

// The search's second round binds with SO_REUSEADDR, so it can take the port of
// a live connection of another socket. A connect from that port to the same
// peer cannot be made (the pair of addresses is taken); it moves on to the next
// reserved port instead, on the same descriptor with the same mode and buffer.
TEST_F(SocketTest, ReservedPortHeldTowardsThePeerGivesWayToTheNextOne)
{
    if (!mayBindReserved())
        GTEST_SKIP() << "binding reserved ports needs the super-user";
    const bool ownPorts = netns::ownNetworkNamespace();
    const HeldPortCase cases[] = {
        {"blocking, the system's send buffer", false, 0},
        {"non-blocking, a send buffer of its own", true, 32768},
    };
    const auto freeNow = [](int port) {
        const int fd = occupy(port);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two free ports in a row: the upper one is held by the live connection,
        // the lower one is the only other port the second round can take.
        int held = 1023;
        while (held > 513 && !(freeNow(held) && freeNow(held - 1)))
            --held;
        if (held == 513 && !ownPorts)
            GTEST_SKIP() << "no two free reserved ports in a row on this machine, and no network namespace of its own";
        ASSERT_GT(held, 513) << "no two free reserved ports in a row in the case's own network namespace";
        const int spare = held - 1;
        netpeer::Listener peer;
        Sockets own;
        setResvPortCounter_(0, held);
        const win::SOCKET first = CreateSock_(AF_INET, SOCK_STREAM);
        ASSERT_NE(first, win::INVALID_SOCKET);
        own.add(first);
        ASSERT_EQ(localPort(first), held);
        ASSERT_EQ(plainConnect_(first, peer.sa(), sizeof peer.addr), 0);

        // Every other reserved port is bound without SO_REUSEADDR, which neither
        // round can share; ports the test cannot bind are taken already.
        for (int port = 512; port <= 1023; ++port) {
            if (port == held)
                continue;
            const int fd = port == spare ? occupyReusable(port) : occupy(port);
            if (fd >= 0)
                own.fds.push_back(fd);
        }
        setResvPortCounter_(0, held);
        const win::SOCKET second = CreateSock_(AF_INET, SOCK_STREAM);
        ASSERT_NE(second, win::INVALID_SOCKET);
        own.add(second);
        ASSERT_EQ(localPort(second), held) << "the second round shares the live connection's port";
        if (c.nonBlocking) {
            ASSERT_EQ(io_nonblock_(second), 0);
        }
        if (c.sndbuf != 0) {
            ASSERT_EQ(setsockopt(static_cast<int>(second), SOL_SOCKET, SO_SNDBUF, &c.sndbuf, sizeof c.sndbuf), 0);
        }

        const int rc = plainConnect_(second, peer.sa(), sizeof peer.addr);
        if (c.nonBlocking && rc != 0) {
            ASSERT_EQ(errno, static_cast<int>(win::WSAEINPROGRESS));
            struct pollfd p = {static_cast<int>(second), POLLOUT, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1);
            int soerr = -1;
            socklen_t len = sizeof soerr;
            ASSERT_EQ(getsockopt(static_cast<int>(second), SOL_SOCKET, SO_ERROR, &soerr, &len), 0);
            EXPECT_EQ(soerr, 0) << std::strerror(soerr);
        } else {
            ASSERT_EQ(rc, 0) << "Winsock error " << errno;
        }
        const int port = localPort(second);
        EXPECT_NE(port, held);
        EXPECT_GE(port, 512);
        EXPECT_LE(port, 1023);
        if (ownPorts) {
            EXPECT_EQ(port, spare);
        }
        const int fd = static_cast<int>(second);
        EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, c.nonBlocking);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        if (c.sndbuf != 0) {
            int got = 0;
            socklen_t len = sizeof got;
            ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &len), 0);
            EXPECT_EQ(got, 2 * c.sndbuf);  // the system reports twice what was set
        }

        // The peer has both connections, from the two ports.
        std::vector<int> peerPorts;
        ASSERT_EQ(fcntl(peer.fd, F_SETFL, O_NONBLOCK), 0);
        for (int i = 0; i < 2; ++i) {
            struct pollfd p = {peer.fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1);
            struct sockaddr_in from;
            socklen_t len = sizeof from;
            const int a = accept(peer.fd, reinterpret_cast<struct sockaddr*>(&from), &len);
            ASSERT_GE(a, 0);
            own.fds.push_back(a);
            peerPorts.push_back(ntohs(from.sin_port));
        }
        std::sort(peerPorts.begin(), peerPorts.end());
        EXPECT_EQ(peerPorts, (std::vector<int>{std::min(held, port), std::max(held, port)}));
    }
}

struct BindCase {
    const char* name;
    const char* zorAuth;   // null: unset
    int flags;
    int (*nonPriv)();
    bool vuzok;
    bool wantReserved;
};

TEST_F(SocketTest, ReservedOrAnyPortByConfiguration)
{
    if (!mayBindReserved())
        GTEST_SKIP() << "binding reserved ports needs the super-user";
    const BindCase cases[] = {
        {"auth unset", nullptr, 0, nonPrivOff, false, true},
        {"auth set", "ident", 0, nonPrivOff, false, false},
        {"auth set, forced", "ident", SOCKF_FORCE_RESV, nonPrivOff, false, true},
        {"vuzok, auth unset", nullptr, 0, nonPrivOff, true, true},
        {"vuzok, non-privileged ports", nullptr, SOCKF_FORCE_RESV, nonPrivOn, true, false},
        {"vuzok, auth set", "ident", 0, nonPrivOff, true, false},
        {"vuzok, auth set, forced", "ident", SOCKF_FORCE_RESV, nonPrivOff, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.zorAuth != nullptr)
            setenv("ZOR_AUTH", c.zorAuth, 1);
        else
            unsetenv("ZOR_AUTH");
        setNonPriv(c.nonPriv);
        setSockFlags_(c.flags);
        Sockets own;
        win::SOCKET s = c.vuzok ? CreateSockVuzok_(AF_INET, SOCK_DGRAM) : CreateSock_(AF_INET, SOCK_DGRAM);
        ASSERT_NE(s, win::INVALID_SOCKET);
        own.add(s);
        int port = localPort(s);
        if (c.wantReserved) {
            EXPECT_GE(port, 512);
            EXPECT_LE(port, 1023);
        } else {
            EXPECT_GT(port, 1023);
        }
    }
}

TEST_F(SocketTest, BadFamilyIsRefused)
{
    zrerrno = 0;
    EXPECT_EQ(CreateSock_(AF_UNIX, SOCK_STREAM), win::INVALID_SOCKET);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
}

TEST_F(SocketTest, PoolHoldsTheReservedSocketsNotYetHandedOut)
{
    if (!mayBindReserved())
        GTEST_SKIP() << "binding reserved ports needs the super-user";
    struct Row { int asked; int want; };
    const Row rows[] = {{0, 15}, {300, 15}, {3, 3}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.asked);
        ASSERT_EQ(opensocks_(r.asked), r.want);
        EXPECT_EQ(reservedSockPool.count, r.want);
        EXPECT_EQ(reservedSockPool.cursor, resvPoolBase);
        for (int i = 0; i < r.want; ++i) {
            int port = localPort(reservedSockPool.socks[i]);
            EXPECT_GE(port, 512);
            EXPECT_LE(port, 1023);
        }
        // Pool sockets count only in reserved-port mode: the command start-up's
        // flag by default, or a replaced switch.
        zrReservedPortMode = 0;
        EXPECT_EQ(isLibSock_(reservedSockPool.socks[r.want - 1]), 0);
        zrReservedPortMode = 1;
        EXPECT_EQ(isLibSock_(reservedSockPool.socks[r.want - 1]), 1);
        zrReservedPortMode = 0;
        commConfHooks h{};
        h.reservedPortMode = modeOn;
        setCommConfHooks_(&h);
        EXPECT_EQ(isLibSock_(reservedSockPool.socks[r.want - 1]), 1);
        reservedSockPool.cursor = resvPoolBase + r.want;  // all handed out
        EXPECT_EQ(isLibSock_(reservedSockPool.socks[r.want - 1]), 0);
        setCommConfHooks_(nullptr);
        for (int i = 0; i < r.want; ++i)
            close(static_cast<int>(reservedSockPool.socks[i]));
    }
}

TEST_F(SocketTest, TimedConnectReachesAListenerAndRefusesAClosedPort)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    int port = localPort(static_cast<win::SOCKET>(lfd));

    win::timeval tv = {1, 0};
    win::SOCKET s = tcpConnectTimed_("127.0.0.1", port, &tv);
    ASSERT_NE(s, win::INVALID_SOCKET);
    close(static_cast<int>(s));
    close(lfd);  // now nobody listens on the port

    zrerrno = 0;
    EXPECT_EQ(tcpConnectTimed_("127.0.0.1", port, &tv), win::INVALID_SOCKET);
    EXPECT_EQ(zrerrno, ZRE_CONN_SYS);
    zrerrno = 0;
    EXPECT_EQ(tcpConnectTimed_("no-such-host.invalid", port, &tv), win::INVALID_SOCKET);
    EXPECT_EQ(zrerrno, ZRE_BAD_HOST);
}

// Host names go through the host-name service, so the cluster hosts file's
// names reach their addresses.
TEST_F(SocketTest, TimedConnectFindsHostsOfTheClusterHostsFile)
{
    nsOptions opts;
    const std::string hostsDir = std::string(ZOR_SOURCE_DIR) + "/tests/fixtures/hosts-master-candidates";
    opts.hostsDir = hostsDir.c_str();
    ns_init_(&opts);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &sin.sin_addr);   // hostB
    ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    const int port = localPort(static_cast<win::SOCKET>(lfd));

    win::timeval tv = {1, 0};
    win::SOCKET s = tcpConnectTimed_("hostb.cluster.test", port, &tv);
    ASSERT_NE(s, win::INVALID_SOCKET) << "zrerrno " << zrerrno;
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    ASSERT_EQ(getpeername(static_cast<int>(s), reinterpret_cast<struct sockaddr*>(&peer), &len), 0);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), "127.0.0.3");
    close(static_cast<int>(s));
    close(lfd);
    ns_freeCache_();
    ns_freeSettings_();
}

TEST_F(SocketTest, ListeningSocketOnAPortRange)
{
    win::SOCKET any = createSock2PortRange(AF_INET, 0, 0);
    ASSERT_NE(any, win::INVALID_SOCKET);
    ASSERT_NE(any, SOCK_LISTEN_FAILED);
    int port = localPort(any);
    EXPECT_GT(port, 0);
    // The only port of the range is taken by the first socket.
    EXPECT_EQ(createSock2PortRange(AF_INET, port, port), win::INVALID_SOCKET);
    close(static_cast<int>(any));
    EXPECT_EQ(createSock2PortRange(AF_UNIX, 0, 0), win::INVALID_SOCKET);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
}

} // namespace
