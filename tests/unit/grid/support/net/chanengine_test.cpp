// The channel engine against loopback peers: whole messages both ways, framing of
// pieces, bad lengths, connects, listening port ranges, closing, the pool's limit,
// and SSL channels over memory BIOs with the test PKI.
#include "grid/support/net/chanengine.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/pollfor.h"
#include "tests/unit/testutil.h"
#include "grid/support/conf/vaklog.h"
#include "grid/support/core/libcore.h"
#include "grid/support/net/chanworker.h"
#include "grid/support/net/sockchan.h"
#include "grid/support/net/sslchan.h"
#include "grid/support/net/sslctx.h"
#include "win/sockets.h"
#include "win/thread.h"

namespace {

// Builds the 28-byte message header: seven 32-bit words in network byte order, holding 6, the
// operation, the body length and four zeros. The length leaves out the header itself, so a 5-byte
// body gives a length of 5 and 33 bytes in all.
std::string header(int32_t op, int32_t len)
{
    const int32_t words[7] = {6, op, len, 0, 0, 0, 0};
    std::string h(28, '\0');
    for (int i = 0; i < 7; ++i) {
        const uint32_t be = htonl(static_cast<uint32_t>(words[i]));
        std::memcpy(&h[static_cast<size_t>(i) * 4], &be, 4);
    }
    return h;
}

std::string message(int32_t op, const std::string& body) { return header(op, static_cast<int32_t>(body.size())) + body; }

// A queued buffer passes to the engine, which frees it later, so each enqueue needs a heap copy of
// its own. The tests don't free a copy after queuing it, not even when chanEnqueue returns -1.
char* heapCopy(const std::string& s)
{
    auto* b = static_cast<char*>(malloc(s.size()));
    std::memcpy(b, s.data(), s.size());
    return b;
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A plain socket bound to a free loopback port (listening when asked).
int boundSocket(uint16_t* port, bool listening, int backlog = 16)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, and getsockname then reads the choice back into the
    // same structure. Without listening, the socket holds the port while connects to it are
    // refused, which the refused-connect tests rely on.
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listening && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connectBlocking(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool readExact(int fd, std::string* out, size_t n)
{
    out->assign(n, '\0');
    size_t got = 0;
    // TCP may deliver a message in several pieces, so recv repeats until n bytes are in. Zero (the
    // peer closed) or an error ends the loop early with false, and the rest of the string stays
    // zero bytes.
    while (got < n) {
        ssize_t r = ::recv(fd, &(*out)[got], n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Polls until `done` holds or `ms` pass.
bool pollUntil(const std::function<bool()>& done, int ms = 5000)
{
    // The calling thread drives the engine here: each round polls first and tests `done`
    // afterwards, so the condition sees what that poll changed. `done` runs many times, and once
    // more after the deadline, so it has to tolerate being repeated.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        dList* active = nullptr;
        _chanPoll_(nullptr, nullptr, &active, 10);
        if (done())
            return true;
    }
    return done();
}

bool onList(dList* list, channel* chan)
{
    // The list is circular and its head is no element, so the walk starts after the head and stops
    // on reaching it again. An empty list, whose head links to itself, gives false at once.
    for (dLink* l = list->next; l != list; l = l->next)
        if (l == chan)
            return true;
    return false;
}

// A free port base with base..base+2 all free.
int freeRange()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        uint16_t p = 0;
        // The kernel proposes the base and the two ports above it are then tried by binding. All
        // the probe sockets are closed again before returning, because the caller has to bind the
        // ports itself.
        int fd = boundSocket(&p, false);
        ::close(fd);
        // The range must stay within 16 bits: a proposed 65534 would need port 65536, so another
        // base is drawn.
        if (p + 2 > 65535)
            continue;
        bool ok = true;
        for (int i = 1; i <= 2 && ok; ++i) {
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopback(static_cast<uint16_t>(p + i));
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(s);
        }
        if (ok)
            return p;
    }
    return -1;
}

class ChanEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        chanParams p{};
        ASSERT_EQ(chanInit(&p), 0);
    }

    // A listening channel on a free port: its channel, its port in *port.
    channel* listen(uint16_t* port)
    {
        // A high port of 0 limits the engine to the base port alone, which is why the base can be
        // reported as the listening port. The engine returns a channel index here, not a port, and
        // -1 on failure.
        int base = freeRange();
        EXPECT_GT(base, 0);
        channel* chan = nullptr;
        EXPECT_GE(_chanServerSocket2(base, 0, &chan), 0);
        *port = static_cast<uint16_t>(base);
        return chan;
    }

    // Connects a blocking client to the listening channel and accepts it.
    channel* acceptOne(channel* listening, uint16_t port, int* client)
    {
        *client = connectBlocking(port);
        EXPECT_GE(*client, 0);
        // The client's connect finishes in the kernel's listen queue, before the engine accepts
        // anything. Polling is what brings the pending connection to pollStatus, so _chanAccept_
        // is called only after that wait.
        EXPECT_TRUE(pollUntil([&] { return listening->pollStatus == CHAN_POLL_DATA; }));
        return _chanAccept_(listening);
    }

    // A client accepted on a listening channel, once the worker has posted the
    // accepted channel's first read (it stamps the post, which the test can see).
    struct accepted {
        channel* chan = nullptr;       // null when either channel could not be had
        channel* listening = nullptr;
        uint16_t port = 0;             // the listening channel's
        int client = -1;               // the client's descriptor
    };
    accepted acceptedReading()
    {
        accepted a;
        a.listening = listen(&a.port);
        if (a.listening == nullptr)
            return a;
        a.chan = acceptOne(a.listening, a.port, &a.client);
        if (a.chan != nullptr) {
            // Without this wait a close could reach the worker before a read is outstanding, and
            // the tests that expect this read to fail at the close would depend on timing.
            EXPECT_TRUE(pollUntil([&] { return a.chan->stamps[stampPostRead].load() != 0; }));
        }
        return a;
    }

    // The next whole message of `chan`.
    std::string nextMessage(channel* chan)
    {
        EXPECT_TRUE(pollUntil([&] { return chanHasData(chan) != 0; }));
        queueElem* e = chanDequeue(chan);
        if (e == nullptr)
            return "<none>";
        std::string m(static_cast<char*>(e->data), static_cast<size_t>(e->length));
        chanElemFree(e);
        return m;
    }

    // Waits until the worker has read all that `client` sent to `chan`: the bytes
    // are acknowledged (they reached the channel's socket) and that socket holds
    // none of them any more.
    bool workerTookAll(int client, channel* chan)
    {
        // The order of the two checks matters. An empty receive queue proves nothing while bytes
        // are still on their way, so the client's unacknowledged count must be 0 first. The -1
        // start values keep an unset result from passing as 0.
        return pollUntil([&] {
            int unacked = -1;
            int queued = -1;
            return ::ioctl(client, SIOCOUTQ, &unacked) == 0 && unacked == 0 &&
                   ::ioctl(static_cast<int>(chan->ctx->socket), FIONREAD, &queued) == 0 && queued == 0;
        });
    }

    // Closes `chan` and waits for the worker to report its context gone.
    void closeAndWait(channel* chan)
    {
        // _chanClose_ only starts the close; the channel leaves the active list during a later
        // poll, once the worker has finished with its context. Checks on the released state
        // therefore belong after this wait.
        _chanClose_(chan);
        EXPECT_TRUE(pollUntil([&] { return !onList(chanState.active, chan); }));
    }
};

TEST_F(ChanEngine, WholeMessagesBothWaysOnAcceptedAndOpenedChannels)
{
    uint16_t port = 0;
    channel* l = listen(&port);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->isConn, 0);
    int client = -1;
    channel* c = acceptOne(l, port, &client);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, CHAN_OPEN);
    EXPECT_EQ(c->isConn, 1);
    EXPECT_NE(std::string(c->peerText).find("@127.0.0.1"), std::string::npos) << c->peerText;

    const std::string in = message(17, "hello body");
    ASSERT_EQ(::send(client, in.data(), in.size(), 0), static_cast<ssize_t>(in.size()));
    EXPECT_EQ(nextMessage(c), in);
    EXPECT_EQ(c->pollStatus, CHAN_POLL_NONE);  // the list is empty again

    // The large message and the bare header are queued back to back, so the reader also shows that
    // the second doesn't overtake the first: 100028 bytes arrive, then 28.
    const std::string out = message(18, std::string(100000, 'z'));
    ASSERT_EQ(chanEnqueue(c, heapCopy(out), static_cast<int>(out.size())), 0);
    ASSERT_EQ(chanEnqueHeader(c, 19, 7), 0);
    std::string got;
    ASSERT_TRUE(readExact(client, &got, out.size()));
    EXPECT_TRUE(got == out);
    ASSERT_TRUE(readExact(client, &got, 28));
    std::string want = header(19, 0);
    // Byte 19 is the low byte of the fifth big-endian word, which covers bytes 16 to 19, so
    // setting it to 7 makes the whole word 7.
    want[19] = 7;  // the status word
    EXPECT_EQ(got, want);

    // Chunks held, then sent as one message.
    c->hold = 1;
    // While hold is set the pieces carry no header of their own. The flush puts one header with
    // operation 21 and length 3 + 4 = 7 in front of them and clears hold, so the peer reads 28 + 7
    // = 35 bytes.
    chanEnqueue(c, heapCopy("abc"), 3);
    chanEnqueue(c, heapCopy("defg"), 4);
    ASSERT_EQ(chanFlushChunks(c, 21), 0);
    EXPECT_EQ(c->hold, 0);
    ASSERT_TRUE(readExact(client, &got, 35));
    EXPECT_EQ(got, message(21, "abcdefg"));
    ::close(client);

    // An opened channel to a plain peer.
    uint16_t pport = 0;
    int pl = boundSocket(&pport, true);
    sockaddr_in peer = loopback(pport);
    // The peer hasn't called accept yet; its listen queue completes the connection, so a single
    // thread can open first and accept afterwards.
    channel* o = _chanOpen_(reinterpret_cast<sockaddr*>(&peer), 1000);
    ASSERT_NE(o, nullptr);
    int srv = ::accept(pl, nullptr, nullptr);
    const std::string m = message(5, "x");
    ASSERT_EQ(chanEnqueue(o, heapCopy(m), static_cast<int>(m.size())), 0);
    ASSERT_TRUE(readExact(srv, &got, m.size()));
    EXPECT_EQ(got, m);
    ::send(srv, m.data(), m.size(), 0);
    EXPECT_EQ(nextMessage(o), m);
    ::close(srv);
    ::close(pl);
}

TEST_F(ChanEngine, PiecesArriveAsOneMessageAndLengthZeroGivesTheHeader)
{
    uint16_t port = 0;
    channel* l = listen(&port);
    int client = -1;
    channel* c = acceptOne(l, port, &client);
    ASSERT_NE(c, nullptr);
    const std::string body(5000, 'b');
    const std::string m = message(3, body);
    ::send(client, m.data(), 10, 0);
    // Waiting between the sends keeps TCP from merging the pieces into one read. The first cut
    // falls inside the header at byte 10, the second exactly at its end, 10 + 18 = 28, where the
    // length 5000 is known but no body byte has come.
    ASSERT_TRUE(workerTookAll(client, c));
    ::send(client, m.data() + 10, 18, 0);
    ASSERT_TRUE(workerTookAll(client, c));
    EXPECT_FALSE(chanHasData(c));
    ::send(client, m.data() + 28, body.size(), 0);
    EXPECT_EQ(nextMessage(c), m);

    // Two messages in one send stay two; a length of 0 is the header alone.
    const std::string two = header(4, 0) + message(6, "tail");
    ::send(client, two.data(), two.size(), 0);
    EXPECT_EQ(nextMessage(c), header(4, 0));
    EXPECT_EQ(nextMessage(c), message(6, "tail"));
    EXPECT_FALSE(chanHasData(c));
    ::close(client);
}

TEST_F(ChanEngine, BadLengthsEndTheChannelWithAnErrorReport)
{
    uint16_t port = 0;
    channel* l = listen(&port);
    // The values sit where length arithmetic goes wrong: -27 plus the 28 header bytes is 1, still
    // positive, and INT_MAX plus 28 overflows an int. chanMaxBodyLength + 1 is the first length
    // above the limit.
    const int32_t lengths[] = {-1, -27, INT_MIN, chanMaxBodyLength + 1, INT_MAX};
    for (int32_t len : lengths) {
        SCOPED_TRACE(len);
        int client = -1;
        channel* c = acceptOne(l, port, &client);
        ASSERT_NE(c, nullptr);
        // Bytes follow the bad header so that the test also shows they aren't delivered as a
        // message. The same listener is used for every length, so one broken channel must not stop
        // it from accepting the next client.
        const std::string h = header(9, len) + "some bytes after";
        ::send(client, h.data(), h.size(), 0);
        EXPECT_TRUE(pollUntil([&] { return c->pollStatus == CHAN_POLL_ERROR; }));
        EXPECT_FALSE(chanHasData(c));
        closeAndWait(c);
        EXPECT_EQ(c->state, CHAN_DORMANT);
        EXPECT_EQ(c->pollStatus, CHAN_POLL_NONE);
        ::close(client);
    }
}

namespace {
// Holds -1 until the callback has run, then 1 for a connect and 0 for a failure. The tests share
// it, so it is set back to -1 before each open; a leftover value would end the next wait at once.
std::atomic<int> connectResult{-1};
void onConnect(channel*, int ok) { connectResult = ok; }
} // namespace

TEST_F(ChanEngine, MessageQueuedWhileConnectingLeavesAfterTheConnectOrIsDropped)
{
    uint16_t pport = 0;
    int pl = boundSocket(&pport, true);
    sockaddr_in peer = loopback(pport);
    connectResult = -1;
    channel* c = _chanOpenSync_(reinterpret_cast<sockaddr*>(&peer), 0, onConnect);
    ASSERT_NE(c, nullptr);
    // The open returns before the connect is reported, so the channel is still connecting and a
    // message queued now waits on its send list. The polling below lets the connect finish and the
    // message go out.
    EXPECT_EQ(c->state, CHAN_CONNECTING);
    const std::string m = message(8, "early");
    ASSERT_EQ(chanEnqueue(c, heapCopy(m), static_cast<int>(m.size())), 0);
    EXPECT_EQ(c->send->count, 1);
    EXPECT_TRUE(pollUntil([] { return connectResult.load() != -1; }));
    EXPECT_EQ(connectResult.load(), 1);
    EXPECT_EQ(c->state, CHAN_OPEN);
    int srv = ::accept(pl, nullptr, nullptr);
    std::string got;
    ASSERT_TRUE(readExact(srv, &got, m.size()));
    EXPECT_EQ(got, m);
    ::close(srv);
    ::close(pl);

    // A refused connect: the callback hears 0, the message is freed with the channel.
    uint16_t closedPort = 0;
    // The socket is bound but not listening: connects to the port are refused, and holding it
    // keeps another program from taking it meanwhile.
    int holder = boundSocket(&closedPort, false);
    sockaddr_in nobody = loopback(closedPort);
    connectResult = -1;
    channel* f = _chanOpenSync_(reinterpret_cast<sockaddr*>(&nobody), 0, onConnect);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(chanEnqueue(f, heapCopy(m), static_cast<int>(m.size())), 0);
    EXPECT_TRUE(pollUntil([] { return connectResult.load() != -1; }));
    EXPECT_EQ(connectResult.load(), 0);
    // The failed connect releases the channel by itself: without a call to _chanClose_ it is
    // dormant, off the active list, and its send list is empty.
    EXPECT_EQ(f->state, CHAN_DORMANT);
    EXPECT_EQ(f->send->count, 0);
    EXPECT_FALSE(onList(chanState.active, f));
    ::close(holder);
}

TEST_F(ChanEngine, ConnectPastItsDeadlineReportsZero)
{
    // A listener with a full queue leaves further connects unanswered.
    uint16_t pport = 0;
    // On Linux a backlog of 0 still has room for one finished connection. The filler takes that
    // place, so the engine's connect gets neither an answer nor a refusal and only its deadline
    // can end it.
    int pl = boundSocket(&pport, true, 0);
    int filler = connectBlocking(pport);
    ASSERT_GE(filler, 0);
    sockaddr_in peer = loopback(pport);
    connectResult = -1;
    const auto start = std::chrono::steady_clock::now();
    channel* c = _chanOpenSync_(reinterpret_cast<sockaddr*>(&peer), 500, onConnect);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(pollUntil([] { return connectResult.load() != -1; }, 5000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(connectResult.load(), 0);
    // The lower bound leaves 20 ms of tolerance under the 500 ms deadline. The upper one is well
    // below the 5000 ms polling limit, so a late report can't pass for one made at the deadline.
    EXPECT_GE(ms.count(), 480);
    EXPECT_LT(ms.count(), 3000);
    ::close(filler);
    ::close(pl);
}

TEST_F(ChanEngine, ServerSocketTakesTheFirstFreePortOfItsRange)
{
    const int base = freeRange();
    ASSERT_GT(base, 0);
    int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(static_cast<uint16_t>(base));
    // Binding the wildcard address makes the port clash with a bind on any local address,
    // whichever one the engine uses.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(busy, 4), 0);

    EXPECT_EQ(_chanServerSocket2(base, 0, nullptr), -1);  // the low port alone
    channel* l = nullptr;
    // With base taken, the search moves on to base + 1. The result is the channel's index, which
    // chanByIndex turns back into the channel; the chosen port has to be read from the socket.
    const int index = _chanServerSocket2(base, base + 2, &l);
    ASSERT_GE(index, 0);
    EXPECT_EQ(chanByIndex(index), l);
    EXPECT_EQ(sockLocalPort(l->ctx->socket), base + 1);
    int client = connectBlocking(static_cast<uint16_t>(base + 1));
    EXPECT_GE(client, 0);
    EXPECT_TRUE(pollUntil([&] { return l->pollStatus == CHAN_POLL_DATA; }));
    ::close(client);
    ::close(busy);
}

TEST_F(ChanEngine, ClosedChannelStaysDormantUntilItsReadHasFailed)
{
    const auto [c, l, port, client] = acceptedReading();
    ASSERT_NE(c, nullptr);
    // The trace lines are the test's view into the worker: their order in the captured text shows
    // which step came first. The log is therefore opened, and its classes chosen, before the
    // close.
    ASSERT_EQ(pux_openlog("chanengine", nullptr, LOG_MODE_STDERR, "LOG_TRACE"), 0);
    logSetClasses("LC_COMM LC_TRACE");
    testing::internal::CaptureStderr();
    ASSERT_EQ(_chanClose_(c), 0);
    EXPECT_EQ(c->state, CHAN_DORMANT);
    EXPECT_EQ(c->pollStatus, CHAN_POLL_CLOSING);
    EXPECT_TRUE(onList(chanState.active, c));
    EXPECT_EQ(_chanClose_(c), 0);  // a second close changes nothing
    EXPECT_EQ(chanEnqueue(c, heapCopy("late"), 4), -1);  // dropped, never handed to the worker
    EXPECT_TRUE(pollUntil([&] { return !onList(chanState.active, c); }));
    logSetClasses("");
    const std::string log = testing::internal::GetCapturedStderr();
    logClose();
    const size_t failed = log.find("bSuccess FALSE for ClientIoRead.");
    const size_t freed = log.find("checkAndFreeContext called.");
    ASSERT_NE(failed, std::string::npos) << log;
    ASSERT_NE(freed, std::string::npos) << log;
    // The outstanding read still uses the context, so its failure has to be logged before the
    // context is freed. The opposite order would mean the read outlived the memory it works on.
    EXPECT_LT(failed, freed);
    EXPECT_EQ(c->pollStatus, CHAN_POLL_NONE);
    EXPECT_EQ(c->ctx, nullptr);
    // The peer sees the connection go.
    char b;
    EXPECT_LE(::recv(client, &b, 1, 0), 0);
    ::close(client);
    // The newest released channel is handed out first.
    int client2 = -1;
    // Released channels are reused last in, first out, so this accept returns the very object
    // closed above. A channel pointer kept after its close can thus come to stand for a different
    // connection.
    channel* again = acceptOne(l, port, &client2);
    EXPECT_EQ(again, c);
    ::close(client2);
}

// The process's exit step stops the worker, also while it serves a channel:
// its thread ends (the stand-in's own I/O thread stays), and asking again
// changes nothing.
TEST_F(ChanEngine, TheWorkerStopsWhenAskedAndItsThreadEnds)
{
    const auto [c, l, port, client] = acceptedReading();
    ASSERT_NE(c, nullptr);
    ASSERT_NE(chanWorkerThreadId_(), 0u);
    // The count is taken only after the worker is known to run, so that its end shows as exactly
    // one thread fewer. It is polled below because the count may drop slightly after the stop call
    // returns.
    const int before = win::processThreadCount_();
    EXPECT_TRUE(chanStopWorker_(2000));
    EXPECT_TRUE(testutil::pollFor([&] { return win::processThreadCount_() == before - 1; }, std::chrono::milliseconds(2000)))
        << win::processThreadCount_() << " threads, " << before << " before";
    EXPECT_TRUE(chanStopWorker_(100));
    ::close(client);
}

// No memory for the close request: the worker keeps the context it owns (a
// read is outstanding on it), the channel stays dormant on the active list, and
// the next poll asks for the close again. ASan shows a context freed under the
// worker's feet.
bool failOutQueue(const char* tag) { return std::strcmp(tag, "outQueuePut()") == 0; }

TEST_F(ChanEngine, ACloseThatCannotBeQueuedIsAskedAgainByThePoll)
{
    const auto [c, l, port, client] = acceptedReading();
    ASSERT_NE(c, nullptr);
    socketContext* ctx = c->ctx;
    // The hook fails only the allocation tagged outQueuePut(), and it is set just around the
    // close. Left in place, it would also fail the retry that the poll makes below.
    setLogAllocFailHook_(failOutQueue);
    EXPECT_EQ(_chanClose_(c), -1);
    setLogAllocFailHook_(nullptr);
    EXPECT_EQ(c->state, CHAN_DORMANT);
    EXPECT_EQ(c->ctx, ctx) << "the worker's context stays";
    EXPECT_TRUE(onList(chanState.active, c));
    // Sends are refused from the moment the channel is dormant, even though the worker hasn't yet
    // been told about the close.
    EXPECT_EQ(chanEnqueue(c, heapCopy("late"), 4), -1);
    // The poll queues the close; the worker ends the read and frees the context.
    EXPECT_TRUE(pollUntil([&] { return !onList(chanState.active, c); }));
    EXPECT_EQ(c->ctx, nullptr);
    char b;
    EXPECT_LE(::recv(client, &b, 1, 0), 0);
    ::close(client);
}

TEST_F(ChanEngine, StepTimingLineOnceAtTheFirstCloseAfterTheSwitch)
{
    const auto [c, l, port, client] = acceptedReading();
    ASSERT_NE(c, nullptr);
    // One message goes each way before the close, so the timing line has both a receive and a
    // write to report. Its length is the whole message, 28 + 5 = 33, matching the <33> expected
    // below.
    const std::string m = message(2, "12345");
    ::send(client, m.data(), m.size(), 0);
    EXPECT_EQ(nextMessage(c), m);
    chanEnqueue(c, heapCopy(m), static_cast<int>(m.size()));
    std::string got;
    ASSERT_TRUE(readExact(client, &got, m.size()));
    ASSERT_EQ(pux_openlog("chanengine", nullptr, LOG_MODE_STDERR, "LOG_WARNING"), 0);
    setChanStepLog_(1);
    testing::internal::CaptureStderr();
    closeAndWait(c);
    // A second channel is closed with the switch untouched, which shows that the first close used
    // it up: the line must appear only once in the log.
    int client2 = -1;
    channel* c2 = acceptOne(l, port, &client2);
    ASSERT_NE(c2, nullptr);
    closeAndWait(c2);
    const std::string log = testing::internal::GetCapturedStderr();
    logClose();
    const std::string line = "_printChanStepIntvlLog_: recv Length <33>, total acceptLocal-->PostWrite <";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("_printChanStepIntvlLog_", at + 1), std::string::npos) << log;  // one line only
    // A "<-" would be the start of a negative interval, meaning a later step was stamped before an
    // earlier one.
    EXPECT_EQ(log.find("<-"), std::string::npos) << log;  // the stamps go forward
    ::close(client);
    ::close(client2);
}

TEST_F(ChanEngine, TheLastChannelIsRefusedAndAClosedIndexIsReused)
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // Each channel has a socket of its own, so the process needs a descriptor per channel, and 256
    // more are left for everything else. Only the soft limit is raised; where the hard limit is
    // too low, the test is skipped.
    const rlim_t need = chanMaxChannels + 256;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < need)
        GTEST_SKIP() << "the descriptor hard limit " << rl.rlim_max << " is below " << need;
    rl.rlim_cur = need;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);

    uint16_t closedPort = 0;
    int holder = boundSocket(&closedPort, false);
    sockaddr_in nobody = loopback(closedPort);
    std::vector<channel*> chans;
    for (int i = 0; i < chanMaxChannels; ++i) {
        // Nothing polls during this loop. The connects are refused, but a poll would release the
        // failed channels and hand their indexes out again, and then i would no longer match the
        // index.
        channel* c = _chanOpenSync_(reinterpret_cast<sockaddr*>(&nobody), 0, nullptr);
        ASSERT_NE(c, nullptr) << i;
        EXPECT_EQ(c->index, i);  // handed out from 0 upward
        chans.push_back(c);
    }
    ASSERT_EQ(pux_openlog("chanengine", nullptr, LOG_MODE_STDERR, "LOG_ERR"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(_chanOpenSync_(reinterpret_cast<sockaddr*>(&nobody), 0, nullptr), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    logClose();
    EXPECT_NE(log.find("_chanOpenSync_(): maxsock 15360 reached, refusing open socket"), std::string::npos) << log;

    channel* gone = chans[1234];
    _chanClose_(gone);
    // The poll also fails the other refused connects; the closed one comes back last.
    EXPECT_TRUE(pollUntil([&] { return !onList(chanState.active, gone); }, 20000));
    // The newest released channel is handed out first, so this open gets index 1234 only because
    // that channel was released after the other failed ones.
    channel* next = _chanOpenSync_(reinterpret_cast<sockaddr*>(&nobody), 0, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->index, 1234);
    ::close(holder);
}

// SSL channels: blocking clients of the channel helpers against an engine server.
class ChanEngineSsl : public ChanEngine {
protected:
    void SetUp() override
    {
        ChanEngine::SetUp();
        ASSERT_TRUE(dir.ok());
        // The helper program writes the keys and certificates into the temporary directory. The
        // server's parameters and the clients' CA files name files in there, so it has to run
        // before the listening channel is made.
        const std::string cmd = std::string(ZOR_BINARY_DIR) + "/zrtestpki " + dir.path() + " kda.test";
        ASSERT_EQ(system(cmd.c_str()), 0);
        const std::string params =
            "SSL[CERTIFICATE=" + dir.path() + "/kda.test.pem,PRIVATE_KEY=" + dir.path() + "/kda.test.key]";
        base = freeRange();
        ASSERT_GT(base, 0);
        const int index = chanSSLServerSocket(base, params.c_str());
        ASSERT_GE(index, 0);
        listening = chanByIndex(index);
        ASSERT_EQ(chanIsSSL(listening), 1);
    }

    // A blocking SSL client: connects, shakes hands (trusting `caFile`), then runs `talk`.
    std::thread client(const std::string& caFile, std::function<void(SSL*)> talk, std::atomic<int>* result,
                       std::atomic<bool>* go = nullptr)
    {
        // The client blocks in its connect and handshake, so it runs in its own thread while the
        // test's thread polls the engine. The strings and `talk` are copied into the thread, but
        // `result` and `go` are plain pointers whose targets must live until the join.
        return std::thread([=, this] {
            const std::string cparams = "SSL[CAFILE=" + dir.path() + "/" + caFile + ",SERVER_AUTH=NONE]";
            SSL_CTX* cctx = sslCtxCreate(cparams.c_str(), 0);
            const win::SOCKET s = _chanClientSocket_(AF_INET, 1);
            sockaddr_in a = loopback(static_cast<uint16_t>(base));
            if (chanConnect_(s, reinterpret_cast<sockaddr*>(&a), 2000) != 0) {
                *result = -2;
                return;
            }
            // The TCP connection stands at this point but no handshake byte has been sent. Holding
            // the client here lets a test accept the channel and queue data before the server sees
            // the client's hello.
            while (go != nullptr && !go->load())
                usleep(1000);
            SSL* ssl = nullptr;
            // The result is 0 for a completed handshake and is stored before `talk` runs, so it
            // says nothing about the talk having ended. A failed TCP connect gives -2, and the
            // callers start from -9 to recognise a client that hasn't reported.
            const int rc = chanSSLConnect(cctx, &ssl, cparams.c_str(), "puxkd", "kda", s, 3000);
            *result = rc;
            if (rc == 0)
                talk(ssl);
            sslFree(ssl);
            sslCtxFree(cctx);
            win::closesocket(s);
        });
    }

    testutil::TempDir dir{"chanengine"};
    int base = 0;
    channel* listening = nullptr;
};

TEST_F(ChanEngineSsl, HandshakesWithBlockingClientsAndWholeMessages)
{
    const std::string ask = message(30, "question");
    const std::string answer = message(31, std::string(3000, 'a'));
    std::atomic<int> r1{-9}, r2{-9};
    std::atomic<int> ok1{0}, ok2{0};
    auto talk = [&](std::atomic<int>* ok) {
        // `ok` is captured by value because it is a parameter of the outer lambda and ends when
        // that returns; the messages live in the test body and outlast the threads, so references
        // do for them.
        return [&, ok](SSL* ssl) {
            std::string got(answer.size(), '\0');
            if (chanSSLWriteAll(ssl, ask.data(), static_cast<int>(ask.size())) == static_cast<int>(ask.size()) &&
                chanSSLReadExact(ssl, got.data(), static_cast<int>(got.size())) == static_cast<int>(got.size()) &&
                got == answer)
                *ok = 1;
        };
    };
    std::thread t1 = client("ca.pem", talk(&ok1), &r1);
    std::thread t2 = client("ca.pem", talk(&ok2), &r2);
    std::vector<channel*> accepted;
    int answered = 0;
    pollUntil([&] {
        // One poll can stand for both clients, so accepting goes on until the listener no longer
        // reports data. The accepted channels are then drained in the same round, which lets one
        // thread serve both.
        while (listening->pollStatus == CHAN_POLL_DATA) {
            channel* c = _chanAccept_(listening);
            if (c == nullptr)
                break;
            EXPECT_EQ(chanIsSSL(c), 1);
            accepted.push_back(c);
        }
        for (channel* c : accepted) {
            while (queueElem* e = chanDequeue(c)) {
                EXPECT_EQ(std::string(static_cast<char*>(e->data), static_cast<size_t>(e->length)), ask);
                chanElemFree(e);
                chanEnqueue(c, heapCopy(answer), static_cast<int>(answer.size()));
                ++answered;
            }
        }
        return answered == 2 && ok1.load() == 1 && ok2.load() == 1;
    }, 10000);
    // Both threads are joined before the final checks, since they write to variables of this
    // function.
    t1.join();
    t2.join();
    EXPECT_EQ(r1.load(), 0);
    EXPECT_EQ(r2.load(), 0);
    EXPECT_EQ(ok1.load(), 1);
    EXPECT_EQ(ok2.load(), 1);
    EXPECT_EQ(answered, 2);
    for (channel* c : accepted)
        closeAndWait(c);
}

TEST_F(ChanEngineSsl, ASendQueuedBeforeTheHandshakeLeavesAfterIt)
{
    const std::string early = message(40, "sent before the handshake");
    std::atomic<int> r{-9};
    std::atomic<bool> go{false};
    std::string got(early.size(), '\0');
    std::atomic<int> read{0};
    // `got` is an ordinary string filled by the client's thread, so it is compared only after the
    // join; the atomic `read` is what the polling loop watches meanwhile.
    std::thread t = client("ca.pem", [&](SSL* ssl) {
        read = chanSSLReadExact(ssl, got.data(), static_cast<int>(got.size()));
    }, &r, &go);
    ASSERT_TRUE(pollUntil([&] { return listening->pollStatus == CHAN_POLL_DATA; }));
    channel* c = _chanAccept_(listening);
    ASSERT_NE(c, nullptr);
    // The worker takes its whole request queue before it handles a completion,
    // so the send queued here is taken before the read of the client's hello,
    // which the client sends only after `go`: it waits for the handshake.
    ASSERT_EQ(chanEnqueue(c, heapCopy(early), static_cast<int>(early.size())), 0);
    go = true;
    pollUntil([&] { return read.load() != 0; }, 10000);
    t.join();
    EXPECT_EQ(r.load(), 0);
    EXPECT_EQ(read.load(), static_cast<int>(early.size()));
    EXPECT_EQ(got, early);
    closeAndWait(c);
}

TEST_F(ChanEngineSsl, AClientRefusingTheCertificateEndsTheChannelCleanly)
{
    std::atomic<int> r{-9};
    // This client is given a CA file other than the ca.pem of the successful handshakes, so it
    // rejects the server's certificate. The server's channel learns of that as CHAN_POLL_ERROR,
    // without a message being queued.
    std::thread t = client("untrusted.pem", [](SSL*) {}, &r);
    ASSERT_TRUE(pollUntil([&] { return listening->pollStatus == CHAN_POLL_DATA; }));
    channel* c = _chanAccept_(listening);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(pollUntil([&] { return c->pollStatus == CHAN_POLL_ERROR; }, 10000));
    t.join();
    EXPECT_NE(r.load(), 0);
    EXPECT_FALSE(chanHasData(c));
    closeAndWait(c);
    // Channel objects are reused, so the close must clear the SSL object and flag; otherwise the
    // next connection would start with leftovers of this one.
    EXPECT_EQ(c->sslObj, nullptr);
    EXPECT_EQ(c->ssl, 0);
    // The listener goes on serving.
    std::atomic<int> r2{-9};
    std::thread t2 = client("ca.pem", [](SSL*) {}, &r2);
    ASSERT_TRUE(pollUntil([&] { return listening->pollStatus == CHAN_POLL_DATA; }));
    channel* c2 = _chanAccept_(listening);
    ASSERT_NE(c2, nullptr);
    pollUntil([&] { return r2.load() != -9; }, 10000);
    t2.join();
    EXPECT_EQ(r2.load(), 0);
    // Every channel closed before the case ends: the worker must not be left
    // serving one while the process exits.
    closeAndWait(c2);
    closeAndWait(listening);
}

} // namespace
