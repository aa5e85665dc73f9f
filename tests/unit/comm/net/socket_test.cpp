#include "comm/net/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/conf/cmdinit.h"
#include "base/log/errors.h"
#include "naming/ns.h"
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

// A plain IPv4 TCP socket of the test bound to a port; -1 when the port is taken.
int occupy(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Holds `port` as firmly as a port can be held: bound with SO_REUSEADDR (so that
// a port left in TIME_WAIT by a client that allowed reuse is taken too) and
// listening (so that no later bind, with or without SO_REUSEADDR, can share it).
// The descriptor, or -1 when the port cannot be had even so.
int occupyFully(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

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
    // Three free ports in a row: the counter starts on the top one, the middle
    // one is taken by the test. The machine's ports in use (connections of other
    // cases in TIME_WAIT among them) are left out, not assumed free.
    const auto freeNow = [](int port) {
        const int fd = occupy(port);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    };
    int high = 1023;
    while (high > 514 && !(freeNow(high) && freeNow(high - 1) && freeNow(high - 2)))
        --high;
    if (high == 514)
        GTEST_SKIP() << "no three free reserved ports in a row on this machine";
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

    // Below 512 the counter goes back to 1023 and searches down from there. The
    // top ports may be held by other cases' connections in TIME_WAIT, so the
    // port expected is the highest one free now.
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
    // How far below 1023 the highest free port lies depends on what earlier
    // cases left in TIME_WAIT (a whole run leaves some 30 such ports at the
    // top), so only the port itself is checked.
    EXPECT_EQ(localPort(d), top);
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
    // Ports that earlier connections left in TIME_WAIT are taken as well: the
    // search's second round binds with SO_REUSEADDR, so a port merely bound
    // would still be found.
    Sockets own;
    for (int port = 512; port <= 1023; ++port) {
        int fd = occupyFully(port);
        if (fd >= 0)
            own.fds.push_back(fd);
    }
    setResvPortCounter_(0, 800);
    zrerrno = 0;
    EXPECT_EQ(CreateSock_(AF_INET, SOCK_STREAM), win::INVALID_SOCKET);
    EXPECT_EQ(zrerrno, ZRE_SOCK_SYS);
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
