#include "comm/net/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string>
#include <thread>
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
    static void requireRoot()
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "binding reserved ports needs the super-user";
    }
    void setNonPriv(int (*fn)())
    {
        commConfHooks h{};
        h.nonPrivilegedPorts = fn;
        setCommConfHooks_(&h);
    }
};

TEST_F(SocketTest, ReservedSearchCountsDownSkipsPortsInUseAndWraps)
{
    requireRoot();
    Sockets own;
    int taken = occupy(699);
    ASSERT_GE(taken, 0) << "port 699 is in use on this machine";
    own.fds.push_back(taken);

    setResvPortCounter_(0, 700);
    win::SOCKET a = CreateSock_(AF_INET, SOCK_STREAM);
    ASSERT_NE(a, win::INVALID_SOCKET);
    own.add(a);
    win::SOCKET b = CreateSock_(AF_INET, SOCK_STREAM);
    ASSERT_NE(b, win::INVALID_SOCKET);
    own.add(b);
    EXPECT_EQ(localPort(a), 700);
    EXPECT_EQ(localPort(b), 698);  // 699 was in use

    setResvPortCounter_(0, 512);
    win::SOCKET c = CreateSock_(AF_INET, SOCK_STREAM);
    win::SOCKET d = CreateSock_(AF_INET, SOCK_STREAM);
    own.add(c);
    own.add(d);
    EXPECT_EQ(localPort(c), 512);
    EXPECT_EQ(localPort(d), 1023);  // below 512 the counter goes back to 1023
}

TEST_F(SocketTest, FirstReservedPortComesFromTheSeedRange)
{
    requireRoot();
    Sockets own;
    win::SOCKET a = CreateSock_(AF_INET, SOCK_STREAM);
    ASSERT_NE(a, win::INVALID_SOCKET);
    own.add(a);
    EXPECT_GE(localPort(a), 512);
    EXPECT_LE(localPort(a), 1023);
}

TEST_F(SocketTest, AllReservedPortsInUseFailsWithSocketError)
{
    requireRoot();
    Sockets own;
    for (int port = 512; port <= 1023; ++port) {
        int fd = occupy(port);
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
    requireRoot();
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
    requireRoot();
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

// ---- Fixed-size and timed I/O ----

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair()
    {
        if (fd[0] >= 0) close(fd[0]);
        if (fd[1] >= 0) close(fd[1]);
    }
    win::SOCKET a() const { return static_cast<win::SOCKET>(fd[0]); }
    void closeB() { close(fd[1]); fd[1] = -1; }
};

// Sends "0123456789ABCDEF" in three pieces with pauses, then optionally closes.
void sendInPieces(int fd, bool closeEarly)
{
    const char* text = "0123456789ABCDEF";
    ASSERT_EQ(send(fd, text, 5, 0), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(send(fd, text + 5, 6, 0), 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (closeEarly) {
        shutdown(fd, SHUT_WR);
        return;
    }
    ASSERT_EQ(send(fd, text + 11, 5, 0), 5);
}

using readFn = int (*)(win::SOCKET, char*, int);
int viaNbRead(win::SOCKET s, char* b, int n) { return nbReadFixTo_(sockHandle_(s), b, n, 2000); }
int viaTimedRecv(win::SOCKET s, char* b, int n) { return timedRecvFix_(s, b, n); }
int viaReadFixReply(win::SOCKET s, char* b, int n) { return readFixReply_(s, b, n); }
int viaReadFixWait(win::SOCKET s, char* b, int n) { return readFixWait_(s, b, n, 2); }

struct ReadCase {
    const char* name;
    readFn fn;
};

TEST_F(SocketTest, ShortReadsLoopUntilTheBlockIsWhole)
{
    setenv("ZOR_IO_TIMEOUT", "2", 1);
    const ReadCase cases[] = {
        {"nbReadFixTo_", viaNbRead},
        {"timedRecvFix_", viaTimedRecv},
        {"readFixReply_", viaReadFixReply},
        {"readFixWait_", viaReadFixWait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Pair p;
            std::thread peer(sendInPieces, p.fd[1], false);
            char buf[17] = {};
            EXPECT_EQ(c.fn(p.a(), buf, 16), 16);
            peer.join();
            EXPECT_STREQ(buf, "0123456789ABCDEF");
        }
        {
            // The peer closes after 11 bytes: never a success with a short block.
            Pair p;
            std::thread peer(sendInPieces, p.fd[1], true);
            char buf[17] = {};
            errno = 0;
            EXPECT_EQ(c.fn(p.a(), buf, 16), -1);
            EXPECT_EQ(errno, static_cast<int>(win::WSAECONNRESET));
            peer.join();
        }
    }
}

TEST_F(SocketTest, TimedReadsGiveUpAfterTheirTimeOut)
{
    Pair p;
    char buf[8];
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(nbReadFixTo_(sockHandle_(p.a()), buf, 8, 300), -1);
    EXPECT_EQ(errno, static_cast<int>(win::WSAETIMEDOUT));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, 2000);

    zrerrno = 0;
    EXPECT_EQ(readFixWait_(p.a(), buf, 8, 1), -1);
    EXPECT_EQ(zrerrno, ZRE_TIME_OUT);
    zrerrno = 0;
    EXPECT_EQ(waitReadableSec_(p.a(), 1), -1);
    EXPECT_EQ(zrerrno, ZRE_TIME_OUT);
}

TEST_F(SocketTest, IoTimeOutFromConfiguration)
{
    setenv("ZOR_IO_TIMEOUT", "3", 1);
    EXPECT_EQ(ioTimeoutMs_(), 3000);
    setenv("ZOR_IO_TIMEOUT", "9", 1);
    EXPECT_EQ(ioTimeoutMs_(), 3000);  // kept once computed
}

TEST_F(SocketTest, IoTimeOutDefaultsForBadValues)
{
    setenv("ZOR_IO_TIMEOUT", "-4", 1);
    EXPECT_EQ(ioTimeoutMs_(), 20000);
}

TEST_F(SocketTest, WritesSendTheWholeBlockAndSurviveAClosedPeer)
{
    Pair p;
    EXPECT_EQ(timedSendFix_(p.a(), "abcdef", 6), 6);
    EXPECT_EQ(writeFixReply_(p.a(), "gh", 2), 2);
    EXPECT_EQ(b_write_fix(sockHandle_(p.a()), "ij", 2), 2);
    char buf[11] = {};
    ASSERT_EQ(recv(p.fd[1], buf, 10, MSG_WAITALL), 10);
    EXPECT_STREQ(buf, "abcdefghij");

    p.closeB();  // no SIGPIPE: the process survives and the send fails
    zrerrno = 0;
    EXPECT_EQ(timedSendFix_(p.a(), "abc", 3), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(zrerrno, ZRE_LOSTCON);
    EXPECT_EQ(writeFixReply_(p.a(), "abc", 3), -1);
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

// ---- Messages ----

std::string wireHeader(uint32_t length)
{
    uint32_t w[4] = {htonl((5u << 16) | 9u), htonl(26u << 24), htonl(length), 0};
    return std::string(reinterpret_cast<const char*>(w), sizeof w);
}

struct FramedCase {
    const char* name;
    std::string bytes;  // what the peer sends before closing
    bool wantBody;
    int wantLength;
    int wantErr;
};

TEST_F(SocketTest, FramedMessageReadsHeaderThenBody)
{
    const FramedCase cases[] = {
        {"whole message", wireHeader(4) + "body", true, 4, 0},
        {"empty body", wireHeader(0), false, 0, 0},
        {"header cut short", std::string("\0\5\0", 3), false, -1, ZRE_MSG_SYS},
        {"body cut short", wireHeader(8) + "abc", false, 8, ZRE_MSG_SYS},
        {"length above the limit", wireHeader(0x20000001u) + "abc", false, -1, ZRE_PROTOCOL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ASSERT_EQ(send(p.fd[1], c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
        p.closeB();
        int length = 99;
        zrerrno = 77;
        char* body = readFramedMsg_(p.a(), &length);
        EXPECT_EQ(length, c.wantLength);
        if (c.wantBody) {
            ASSERT_NE(body, nullptr);
            EXPECT_EQ(std::string(body, 4), "body");
            std::free(body);
        } else {
            EXPECT_EQ(body, nullptr);
            EXPECT_EQ(zrerrno, c.wantErr);
        }
    }
}

// ---- Lists and the task table ----

int cmpInt(const void* key, const void* data, void*) { return *static_cast<const int*>(key) != *static_cast<const int*>(data); }

TEST(SocketLists, FindWalksFromTheHeadAndNeedsACompareFunction)
{
    listHdr* list = nullptr;
    ASSERT_EQ(listCreate_(&list, cmpInt, nullptr), 0);
    for (int v : {4, 7, 9}) {
        int* p = static_cast<int*>(std::malloc(sizeof(int)));
        *p = v;
        ASSERT_EQ(listAppend_(p, list), 0);
    }
    int key = 7;
    listNode* n = listFind_(nullptr, &key, list);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(*static_cast<int*>(n->data), 7);
    listFreeNode_(n, list);
    EXPECT_EQ(listFind_(nullptr, &key, list), nullptr);
    EXPECT_EQ(*static_cast<int*>(list->head->forw->forw->data), 9);  // 4 then 9
    listDestroy_(list);

    listHdr* plain = nullptr;
    ASSERT_EQ(listCreate_(&plain, nullptr, nullptr), 0);
    ASSERT_EQ(listAppend_(nullptr, plain), 0);
    EXPECT_EQ(listFind_(nullptr, &key, plain), nullptr);
    listDestroy_(plain);
}

TEST(SocketTasks, LostConnectionsAndMissingTasks)
{
    remoteTask a{5, 40, nullptr}, b{28, 40, nullptr}, c{6, 41, nullptr};  // 5 and 28 share a bucket
    ASSERT_EQ(taskInsert_(&a), 0);
    ASSERT_EQ(taskInsert_(&b), 0);
    ASSERT_EQ(taskInsert_(&c), 0);
    EXPECT_EQ(taskFind_(5), &a);
    EXPECT_EQ(taskFind_(28), &b);
    taskMarkLost_(40);
    zrerrno = 0;
    EXPECT_EQ(taskFind_(5), nullptr);
    EXPECT_EQ(zrerrno, ZRE_LOSTCON);
    EXPECT_EQ(taskFind_(6), &c);
    zrerrno = 0;
    EXPECT_EQ(taskFind_(99), nullptr);
    EXPECT_EQ(zrerrno, ZRE_NO_SUCH_CHILD);
    taskRemove_(&b);
    zrerrno = 0;
    EXPECT_EQ(taskFind_(28), nullptr);
    EXPECT_EQ(zrerrno, ZRE_NO_SUCH_CHILD);
    taskRemove_(&a);
    taskRemove_(&c);
}

} // namespace
