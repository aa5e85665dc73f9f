/*
 * Drives the channel layer over real sockets, with the test or a peer thread at the other end.
 * Stream channels make blocking calls through chanRpc_ and chanRead_, while buffered channels are
 * filled by chanSelectMax_ and emptied through their queues. Both paths are checked for assembling
 * split messages, refusing oversized lengths and taking memory only as bytes arrive. The channel
 * table is shared by the whole process, so the fixture makes it before a test and frees it
 * afterwards. Errors come back in zrerrno, chanErrno or the channel's table entry, depending on
 * the call.
 */
#include "comm/net/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/log/errors.h"
#include "comm/net/chansock.h"
#include "comm/wire/header.h"
#include "comm/net/socket.h"
#include "nt/ntlib.h"
#include "tests/unit/comm/net/netpeer.h"

namespace {

using netpeer::heapInUse;
using netpeer::DripPeer;
using netpeer::Listener;
using netpeer::PiecesPeer;
using netpeer::StalledPeer;
using netpeer::wireHeader;

// Loops because recv may return fewer bytes than asked for. A close or an error before n bytes
// gives false, with whatever had arrived left in buf.
bool readAll(int fd, char* buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t got = recv(fd, buf + done, n - done, 0);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// The table is made anew for each test, so channel numbers start at 0 and the tests can expect
// exact slots.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(chanInit_(), 0);
        commConfHooks h{};
        h.nonPrivilegedPorts = [] { return 1; };
        setCommConfHooks_(&h);
    }
    void TearDown() override
    {
        chanFreeTable_();
        setCommConfHooks_(nullptr);
    }
    // A stream client channel connected to the listener.
    int connectedChannel(const Listener& l)
    {
        // The checks here are EXPECT because a fatal assertion cannot be used in a function that
        // returns a value. After a failed connect the test still goes on with the channel.
        int chan = chanClientSockExt_(AF_INET, SOCK_STREAM, 0, 0);
        EXPECT_GE(chan, 0);
        EXPECT_EQ(chanConnectExt_(chan, l.sa(), 1000), 0);
        return chan;
    }
    // chanRpc_ with a time-out of 1 s on a connection to the listener's peer:
    // it fails with the time-out, after it and within maxMs, taking no reply.
    void expectRpcTimesOut(const Listener& l, long long maxMs)
    {
        int chan = connectedChannel(l);
        chanBuf reply{};
        VAKHeader hdr{};
        // Cleared first, so that the code checked below cannot be left over from an earlier call.
        zrerrno = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(chanRpc_(chan, nullptr, &reply, &hdr, 1000), -1);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(zrerrno, ZRE_TIME_OUT);
        EXPECT_GE(ms, 900);  // the waits end on the time-out, not earlier
        EXPECT_LT(ms, maxMs);
        EXPECT_EQ(reply.data, nullptr);
        chanClose_(chan);
    }
};

// Uses no fixture, since SetUp would create the table and the first check needs a process that has
// none yet.
TEST(ChannelStartUp, TheWindowsLayerStartUpCreatesTheTable)
{
    EXPECT_EQ(chanMax_(), 0);
    ASSERT_EQ(ntLibInit_(), 0) << zrerrno;
    EXPECT_EQ(chanMax_(), 2048);
    EXPECT_EQ(chanInit_(), 0);  // already made: nothing happens
    EXPECT_EQ(chanMax_(), 2048);
}

TEST_F(ChannelTest, TableHasAsManySlotsAsTheOpenFileLimitAndReusesFreedSlots)
{
    EXPECT_EQ(chanMax_(), 2048);
    EXPECT_EQ(chanUsed_(), 0);
    std::vector<int> chans;
    for (int i = 0; i < 6; ++i)
        chans.push_back(chanClientSockExt_(AF_INET, SOCK_DGRAM, 0, 0));
    EXPECT_EQ(chans, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Freeing a slot in the middle shows that the lowest free number is handed out next: 3 comes
    // back, not 6.
    ASSERT_EQ(chanClose_(3), 0);
    EXPECT_EQ(chanClientSockExt_(AF_INET, SOCK_DGRAM, 0, 0), 3);
    EXPECT_EQ(chanUsed_(), 6);

    // Valid numbers run from 0 to 2047, so 2048 is the first one out of range. Such a number is
    // reported in zrerrno, whereas an unused slot inside the range, such as 7, is reported in
    // chanErrno.
    zrerrno = 0;
    EXPECT_EQ(chanClose_(2048), -1);
    EXPECT_EQ(zrerrno, ZRE_INTERNAL);
    zrerrno = 0;
    EXPECT_EQ(chanSock_(2048), win::INVALID_SOCKET);
    EXPECT_EQ(zrerrno, ZRE_BAD_CHAN);
    chanErrno = 0;
    EXPECT_EQ(chanClose_(7), -1);  // never used: no socket
    EXPECT_EQ(chanErrno, CHANE_NOSOCK);
}

TEST_F(ChannelTest, TheChannelAfterTheLastSlotIsRefused)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // Each channel holds a descriptor, and the process needs some for its other files. A hard
    // limit of 2200 leaves 152 beyond the 2048 channels.
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 2200)
        GTEST_SKIP() << "the descriptor limit is too low for 2048 channels";
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(rl.rlim_max, 4096);
    // Only the soft limit is raised, to 4096 or to the hard limit if that is lower. SetUp has
    // already made the table, so it keeps its 2048 slots and the table runs out before the
    // descriptors do.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    for (int i = 0; i < 2048; ++i) {
        int chan = chanClientSockExt_(AF_INET, SOCK_DGRAM, 0, 0);
        ASSERT_EQ(chan, i);
    }
    zrerrno = 0;
    EXPECT_EQ(chanClientSockExt_(AF_INET, SOCK_DGRAM, 0, 0), -1);
    EXPECT_EQ(zrerrno, ZRE_NO_CHAN);
    EXPECT_EQ(chanUsed_(), 2048);
    // Closing all channels empties the slots but keeps the table, so the next channel gets number
    // 0 without another chanInit_.
    chanCloseAll_();
    EXPECT_EQ(chanClientSockExt_(AF_INET, SOCK_DGRAM, 0, 0), 0);
}

TEST_F(ChannelTest, RpcSendsTheRequestWithItsExtraBufferAndReadsTheReply)
{
    Listener l;
    std::string seen;
    std::thread peer([&] {
        int c = accept(l.fd, nullptr, nullptr);
        char buf[64];
        // request 6 bytes, then 00 00 00 0A and 10 extra bytes
        if (readAll(c, buf, 20))
            seen.assign(buf, 20);
        std::string reply = wireHeader(-1, 7, 5) + "hello";
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(c);
    });
    int chan = connectedChannel(l);

    char extraData[] = "0123456789";
    chanBuf extra{nullptr, nullptr, extraData, 0, 10, 0};
    char reqData[] = "REQ001";
    // The first link of the request leads to the extra buffer. chanRpc_ sends the request bytes as
    // they are, then the extra buffer's length as four big-endian bytes, then its data.
    chanBuf req{&extra, nullptr, reqData, 0, 6, 0};
    chanBuf reply{};
    VAKHeader hdr{};
    ASSERT_EQ(chanRpc_(chan, &req, &reply, &hdr, 2000), 0) << zrerrno;
    // The peer thread writes seen, so it must have ended before seen is read.
    peer.join();
    // The explicit size keeps the zero bytes, which would otherwise end the string after REQ001.
    // The literal is split because a hex escape takes in all the hex digits that follow it.
    EXPECT_EQ(seen, std::string("REQ001\0\0\0\x0a" "0123456789", 20));
    EXPECT_EQ(hdr.opCode, -1);
    EXPECT_EQ(hdr.refCode, 7);
    EXPECT_EQ(hdr.length, 5u);
    ASSERT_EQ(reply.len, 5);
    ASSERT_NE(reply.data, nullptr);
    EXPECT_EQ(std::string(reply.data, 5), "hello");
    // The body was allocated by chanRpc_ and belongs to the caller, who releases it with free.
    std::free(reply.data);
    EXPECT_EQ(chanClose_(chan), 0);
}

struct ReplyCase {
    const char* name;
    uint32_t length;   // announced body length
    std::string body;  // what the peer sends after the header before closing
    int wantErr;
};

TEST_F(ChannelTest, RpcRefusesBadRepliesWithoutReadingTheirBody)
{
    // 0x20000001 is one byte more than 512 MiB. 0xFFFFFFF0 would be -16 as a signed number and
    // slip under an upper limit, so the length has to be compared unsigned.
    const ReplyCase cases[] = {
        // Above the limit: refused before allocating, so the four body bytes the
        // peer does send are never read (a read would end in error 2).
        {"above the limit", 0x20000001u, "abcd", ZRE_PROTOCOL},
        {"negative as signed", 0xFFFFFFF0u, "abcd", ZRE_PROTOCOL},
        {"body cut short", 10u, "abcd", ZRE_MSG_SYS},
        {"header cut short", 0u, "", ZRE_MSG_SYS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener l;
        // A length of 0 marks the row whose peer sends only 5 of the 16 header bytes. They are
        // given with a size because they contain zeros.
        const bool shortHeader = c.length == 0;
        std::thread peer([&] {
            int s = accept(l.fd, nullptr, nullptr);
            std::string reply = shortHeader ? std::string("\0\1\0\7\x1a", 5) : wireHeader(3, 9, c.length) + c.body;
            send(s, reply.data(), reply.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            close(s);
        });
        int chan = connectedChannel(l);
        chanBuf reply{};
        // A value that no reply could produce, so that an untouched len can be told from one set
        // to 0 or to the announced length.
        reply.len = -77;
        VAKHeader hdr{};
        zrerrno = 0;
        EXPECT_EQ(chanRpc_(chan, nullptr, &reply, &hdr, 2000), -1);
        EXPECT_EQ(zrerrno, c.wantErr);
        EXPECT_EQ(reply.data, nullptr);
        if (c.wantErr == ZRE_PROTOCOL) {
            EXPECT_EQ(reply.len, -77);  // nothing taken from the header
        }
        peer.join();
        chanClose_(chan);
    }
}

TEST_F(ChannelTest, RpcTimesOutWhenNoReplyComes)
{
    Listener l;
    int chan = connectedChannel(l);
    chanBuf reply{};
    VAKHeader hdr{};
    auto start = std::chrono::steady_clock::now();
    zrerrno = 0;
    EXPECT_EQ(chanRpc_(chan, nullptr, &reply, &hdr, 300), -1);
    EXPECT_EQ(zrerrno, ZRE_TIME_OUT);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 2000);
    EXPECT_NE(chanSock_(chan), win::INVALID_SOCKET);  // the channel stays open
}

TEST_F(ChannelTest, RpcGivesUpOnAReplyThatStopsHalfway)
{
    struct Row { const char* name; std::string sent; };
    // 511 MiB is still under the limit that refuses 0x20000001, so these lengths are accepted and
    // it is the time-out that ends the call.
    const Row rows[] = {
        {"5 of the 16 header bytes", wireHeader(3, 9, 0).substr(0, 5)},
        {"a header announcing 4 MiB and nothing after it", wireHeader(3, 9, 4u << 20)},
        {"a header announcing 511 MiB and 1000 of its bytes", wireHeader(3, 9, 511u << 20) + std::string(1000, 'x')},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        StalledPeer peer(r.sent);
        expectRpcTimesOut(peer.l, 5000);
        peer.th.join();
        // Nothing near the announced length was taken while the peer stalled.
        EXPECT_LT(peer.heapGrowth, 1LL << 20);
    }
}

// A peer that drips its reply, a byte every 500 ms against a time-out of 1 s,
// cannot hold the call past that time-out: header and body share one deadline,
// whatever length the header announces (a time-out per byte held it 10 s, until
// the peer gave up).
TEST_F(ChannelTest, RpcGivesUpOnAReplyThatDrips)
{
    struct Row { const char* name; uint32_t length; size_t atOnce; };
    // With atOnce 0 the header itself comes byte by byte; with 16 the header is there at once and
    // only the body drips. At 500 ms a byte, 16 header bytes need about 8 s and 40 body bytes
    // about 20 s, both well past the 5 s allowed.
    const Row rows[] = {
        {"the header drips", 8, 0},
        {"a body of 40 bytes drips", 40, 16},
        {"a body of 100000 bytes drips", 100000, 16},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        DripPeer peer(wireHeader(3, 9, r.length), r.atOnce, 16 + r.length, 500);
        expectRpcTimesOut(peer.l, 5000);
    }
}

TEST_F(ChannelTest, RpcReadsABodyThatArrivesInPieces)
{
    // Larger than the first block a body is read into, so the block grows.
    std::string body(300001, '\0');
    // A period of 23 has no common factor with block sizes that are powers of two, so a block
    // lost, repeated or put in the wrong place changes the text.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 23);
    const std::string msg = wireHeader(-1, 4, static_cast<uint32_t>(body.size())) + body;
    // The cuts at 7 and 16 split the header and then part it from the body; the later ones spread
    // the 300001 body bytes over three pieces.
    PiecesPeer peer(msg, {0, 7, 16, 70000, 200000, msg.size()});
    int chan = connectedChannel(peer.l);
    chanBuf reply{};
    VAKHeader hdr{};
    ASSERT_EQ(chanRpc_(chan, nullptr, &reply, &hdr, 1000), 0) << zrerrno;
    peer.th.join();
    EXPECT_EQ(hdr.refCode, 4);
    ASSERT_EQ(reply.len, static_cast<int>(body.size()));
    ASSERT_NE(reply.data, nullptr);
    EXPECT_TRUE(std::string(reply.data, body.size()) == body);
    std::free(reply.data);
    chanClose_(chan);
}

TEST_F(ChannelTest, ReadFailsWhenThePeerClosesMidBlock)
{
    Listener l;
    std::thread peer([&] {
        int s = accept(l.fd, nullptr, nullptr);
        send(s, "abc", 3, MSG_NOSIGNAL);
        close(s);
    });
    int chan = connectedChannel(l);
    // After the join the three bytes and the close have both been sent, so the read of 8 meets the
    // end of the stream. It must fail rather than return a short count.
    peer.join();
    char buf[8];
    EXPECT_EQ(chanRead_(chan, buf, 8), -1);
    int dgram = chanClientSockExt_(AF_INET, SOCK_DGRAM, 0, 0);
    zrerrno = 0;
    EXPECT_EQ(chanRead_(dgram, buf, 8), -1);
    EXPECT_EQ(zrerrno, ZRE_INTERNAL);
}

// A buffered channel over a socket pair, the other end kept by the test.
struct BufferedPair {
    int fd[2] = {-1, -1};
    int chan = -1;
    BufferedPair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        // From here on fd[0] is used through the channel, which is why the destructor closes only
        // the test's end.
        chan = chanAdoptSock_(static_cast<win::SOCKET>(fd[0]), CHAN_OPT_NONBLOCK);
        EXPECT_GE(chan, 0);
    }
    ~BufferedPair() { close(fd[1]); }
};

// Runs one select of at most 200 ms. The read set passed in is empty, yet buffered channels are
// still read and reported in ready. A result of 0 can mean that bytes came in without completing a
// message.
int selectOnce(chanReady* ready)
{
    static chanSets sets;
    win::fdZero(&sets.rd);
    win::timeval tv = {0, 200000};
    return chanSelectMax_(&sets, ready, &tv);
}

TEST_F(ChannelTest, SelectReportsAMessageOnlyWhenItIsWhole)
{
    BufferedPair p;
    static chanReady ready;
    const std::string msg = wireHeader(12, 3, 6) + "bodyXY";
    // The message is 16 + 6 = 22 bytes. The pieces end inside the header at 10, inside the body at
    // 19, and at the end.
    const size_t cuts[] = {0, 10, 19, msg.size()};
    for (int piece = 0; piece < 3; ++piece) {
        SCOPED_TRACE(piece);
        ASSERT_EQ(send(p.fd[1], msg.data() + cuts[piece], cuts[piece + 1] - cuts[piece], 0),
                  static_cast<ssize_t>(cuts[piece + 1] - cuts[piece]));
        int n = selectOnce(&ready);
        if (piece < 2) {
            EXPECT_EQ(n, 0);  // the socket was ready, no message yet
            EXPECT_FALSE(chanIsSet_(p.chan, &ready.rd));
        } else {
            EXPECT_EQ(n, 1);
            EXPECT_TRUE(chanIsSet_(p.chan, &ready.rd));
        }
    }
    chanBuf* got = nullptr;
    ASSERT_EQ(chanDequeue_(p.chan, &got), 0);
    // A dequeued message still has its header in front, 22 bytes here, unlike chanRpc_, which
    // hands back the header and the body separately.
    ASSERT_EQ(got->len, static_cast<int>(msg.size()));
    EXPECT_EQ(std::string(got->data, static_cast<size_t>(got->len)), msg);
    chanBufFree_(got);
    // One message gives one queue entry, so a second dequeue finds nothing and says so in
    // chanErrno.
    chanErrno = 0;
    EXPECT_EQ(chanDequeue_(p.chan, &got), -1);
    EXPECT_EQ(chanErrno, CHANE_EMPTY);
}

TEST_F(ChannelTest, SelectTakesHeapForTheBodyOnlyAsItsBytesArrive)
{
    BufferedPair p;
    static chanReady ready;
    const std::string start = wireHeader(5, 2, 511u << 20) + std::string(1000, 'y');
    // Measured after the channel exists, so that only the memory taken for the incoming message
    // counts. 1016 bytes are sent, and the growth must stay under 1 MiB although 511 MiB are
    // announced.
    const long long before = static_cast<long long>(heapInUse());
    ASSERT_EQ(send(p.fd[1], start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
    EXPECT_EQ(selectOnce(&ready), 0);
    EXPECT_FALSE(chanIsSet_(p.chan, &ready.rd));
    EXPECT_FALSE(chanIsSet_(p.chan, &ready.ex));
    EXPECT_LT(static_cast<long long>(heapInUse()) - before, 1LL << 20);
}

TEST_F(ChannelTest, SelectAssemblesABodyLargerThanItsFirstBlock)
{
    BufferedPair p;
    static chanReady ready;
    std::string body(300001, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('A' + i % 19);
    const std::string msg = wireHeader(12, 8, static_cast<uint32_t>(body.size())) + body;
    for (size_t at = 0; at < msg.size();) {
        // The 300017 bytes go out as six pieces of 50000 and a last one of 17. Only the seventh
        // select may report the message.
        const size_t piece = std::min<size_t>(50000, msg.size() - at);
        ASSERT_EQ(send(p.fd[1], msg.data() + at, piece, 0), static_cast<ssize_t>(piece));
        at += piece;
        SCOPED_TRACE(at);
        EXPECT_EQ(selectOnce(&ready), at == msg.size() ? 1 : 0);
        EXPECT_EQ(chanIsSet_(p.chan, &ready.rd) != 0, at == msg.size());
    }
    chanBuf* got = nullptr;
    ASSERT_EQ(chanDequeue_(p.chan, &got), 0);
    ASSERT_EQ(got->len, static_cast<int>(msg.size()));
    EXPECT_TRUE(std::string(got->data, msg.size()) == msg);
    chanBufFree_(got);
}

TEST_F(ChannelTest, SelectPutsFailedReadsInTheExceptionSet)
{
    struct Row { const char* name; std::string bytes; int32_t wantErr; };
    const Row rows[] = {
        {"peer closed", "", CHERR_READ},
        {"body above the limit", wireHeader(1, 1, 0x20000001u), CHERR_HEADER},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        BufferedPair p;
        static chanReady ready;
        if (r.bytes.empty())
            shutdown(p.fd[1], SHUT_WR);
        else
            ASSERT_EQ(send(p.fd[1], r.bytes.data(), r.bytes.size(), 0), static_cast<ssize_t>(r.bytes.size()));
        // A failed channel counts in the result just as a readable one does, so the caller has to
        // look in ex to tell them apart.
        EXPECT_EQ(selectOnce(&ready), 1);
        EXPECT_TRUE(chanIsSet_(p.chan, &ready.ex));
        chanEntry* tab = nullptr;
        ASSERT_EQ(chanTable_(&tab), 0);
        EXPECT_EQ(tab[p.chan].chanerr, r.wantErr);
        // Takes the failed channel out of the table before the next row, which again expects
        // exactly one channel to be reported.
        chanClose_(p.chan);
    }
}

TEST_F(ChannelTest, QueuedDataIsSentAndMergedAfterTheLastBuffer)
{
    BufferedPair p;
    chanBuf* a = nullptr;
    chanBuf* b = nullptr;
    ASSERT_EQ(chanBufAlloc_(&a, 4), 0);
    std::memcpy(a->data, "abcd", 4);
    a->pos = 2;  // half sent already
    ASSERT_EQ(chanEnqueue_(p.chan, a), 0);
    ASSERT_EQ(chanBufAlloc_(&b, 3), 0);
    std::memcpy(b->data, "efg", 3);
    // The three new bytes are appended to the queued buffer: len goes from 4 to 7 and pos stays at
    // 2. The flush therefore sends 7 - 2 = 5 bytes, and ab is not sent again.
    ASSERT_EQ(chanEnqueueMerge_(p.chan, b), 0);
    EXPECT_EQ(a->len, 7);
    EXPECT_EQ(a->pos, 2);
    ASSERT_EQ(chanFlush_(p.chan), 0);
    char buf[6] = {};
    ASSERT_EQ(recv(p.fd[1], buf, 5, MSG_WAITALL), 5);
    EXPECT_STREQ(buf, "cdefg");
}

TEST_F(ChannelTest, HoldAndReleaseRestoreTheState)
{
    int chan = chanClientSockExt_(AF_INET, SOCK_DGRAM, 0, 0);
    chanEntry* tab = nullptr;
    ASSERT_EQ(chanTable_(&tab), 0);
    chanHold_(chan);
    // If the second hold saved the state again, it would save CH_HELD, and the release could not
    // bring back CH_CREATED.
    chanHold_(chan);  // already held: prestate kept
    EXPECT_EQ(tab[chan].state, CH_HELD);
    chanRelease_(chan);
    EXPECT_EQ(tab[chan].state, CH_CREATED);
    chanHold_(5000);  // out of range: ignored
    int ref = chan;
    // The caller's variable is set to -1 on closing, and closing -1 succeeds without effect, so
    // the call can be repeated.
    EXPECT_EQ(chanCloseRef_(&ref), 0);
    EXPECT_EQ(ref, -1);
    EXPECT_EQ(chanCloseRef_(&ref), 0);
}

} // namespace
