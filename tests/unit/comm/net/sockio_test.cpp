#include "comm/net/sockio.h"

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

#include "base/log/errors.h"
#include "comm/net/socket.h"
#include "tests/unit/comm/net/netpeer.h"
#include "win/types.h"

namespace {

class SockIoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("ZOR_IO_TIMEOUT");
        setCommConfHooks_(nullptr);
    }
    void TearDown() override { setCommConfHooks_(nullptr); }
};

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

TEST_F(SockIoTest, ShortReadsLoopUntilTheBlockIsWhole)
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

TEST_F(SockIoTest, TimedReadsGiveUpAfterTheirTimeOut)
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

TEST_F(SockIoTest, IoTimeOutFromConfiguration)
{
    setenv("ZOR_IO_TIMEOUT", "3", 1);
    EXPECT_EQ(ioTimeoutMs_(), 3000);
    setenv("ZOR_IO_TIMEOUT", "9", 1);
    EXPECT_EQ(ioTimeoutMs_(), 3000);  // kept once computed
}

TEST_F(SockIoTest, IoTimeOutDefaultsForBadValues)
{
    setenv("ZOR_IO_TIMEOUT", "-4", 1);
    EXPECT_EQ(ioTimeoutMs_(), 20000);
}

TEST_F(SockIoTest, WritesSendTheWholeBlockAndSurviveAClosedPeer)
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

// ---- Messages ----

// A header of operation 5, reference 9 announcing `length` body bytes.
std::string wireHeader(uint32_t length) { return netpeer::wireHeader(5, 9, length); }

struct FramedCase {
    const char* name;
    std::string bytes;  // what the peer sends before closing
    bool wantBody;
    int wantLength;
    int wantErr;
};

TEST_F(SockIoTest, FramedMessageReadsHeaderThenBody)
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

// A stream socket of the library's kind connected to the listener.
win::SOCKET connectTo(const netpeer::Listener& l)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, l.sa(), sizeof l.addr), 0);
    return static_cast<win::SOCKET>(fd);
}

long long msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// readFramedMsg_ on a connection to the listener's peer, the I/O time-out 1 s:
// it fails with the time-out, after it and within maxMs, with *length wantLength.
void expectFramedTimesOut(const netpeer::Listener& l, int wantLength, long long maxMs)
{
    const win::SOCKET s = connectTo(l);
    int length = 99;
    zrerrno = 0;
    const auto start = std::chrono::steady_clock::now();
    char* body = readFramedMsg_(s, &length);
    const long long ms = msSince(start);
    EXPECT_EQ(body, nullptr);
    std::free(body);
    EXPECT_EQ(zrerrno, ZRE_TIME_OUT);
    EXPECT_EQ(length, wantLength);
    EXPECT_GE(ms, 900);  // the wait ends on the time-out, not earlier
    EXPECT_LT(ms, maxMs);
    close(static_cast<int>(s));
}

// The message shares one deadline of the I/O time-out (1 s here): a peer that
// stops halfway fails the read with the time-out, and an announced length alone
// takes no memory near it.
TEST_F(SockIoTest, FramedMessageGivesUpOnAPeerThatStopsHalfway)
{
    setenv("ZOR_IO_TIMEOUT", "1", 1);
    struct Row { const char* name; std::string sent; int wantLength; };
    const Row rows[] = {
        {"8 header bytes and 3 of the length", wireHeader(4).substr(0, 11), -1},
        {"a header announcing 511 MiB and nothing after it", wireHeader(511u << 20), 511 << 20},
        {"a header announcing 511 MiB and 1000 of its bytes", wireHeader(511u << 20) + std::string(1000, 'x'),
         511 << 20},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        netpeer::StalledPeer peer(r.sent);
        expectFramedTimesOut(peer.l, r.wantLength, 5000);
        peer.th.join();
        // Nothing near the announced length was taken while the peer stalled.
        EXPECT_LT(peer.heapGrowth, 1LL << 20);
    }
}

// The whole message shares one deadline of the I/O time-out: a peer that drips
// it a byte every 500 ms, each byte inside that time-out, fails the read after
// it (a time-out per byte held it 10 s, until the peer gave up).
TEST_F(SockIoTest, FramedMessageGivesUpOnAPeerThatDrips)
{
    setenv("ZOR_IO_TIMEOUT", "1", 1);
    struct Row { const char* name; uint32_t length; size_t atOnce; int wantLength; };
    const Row rows[] = {
        {"the header drips", 8, 0, -1},
        {"a body of 100000 bytes drips", 100000, 16, 100000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        netpeer::DripPeer peer(wireHeader(r.length), r.atOnce, 16 + r.length, 500);
        expectFramedTimesOut(peer.l, r.wantLength, 5000);
    }
}

TEST_F(SockIoTest, FramedMessageReassemblesABodyThatArrivesInPieces)
{
    setenv("ZOR_IO_TIMEOUT", "1", 1);
    // Larger than the first block a body is read into, so the block grows.
    std::string body(300001, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 23);
    const std::string msg = wireHeader(static_cast<uint32_t>(body.size())) + body;
    netpeer::PiecesPeer peer(msg, {0, 7, 16, 70000, 200000, msg.size()});
    const win::SOCKET s = connectTo(peer.l);
    int length = 0;
    char* got = readFramedMsg_(s, &length);
    peer.th.join();
    close(static_cast<int>(s));
    ASSERT_NE(got, nullptr) << zrerrno;
    EXPECT_EQ(length, static_cast<int>(body.size()));
    EXPECT_TRUE(std::string(got, body.size()) == body);
    std::free(got);
}

} // namespace
