// The kernel request core against the fake kernel: replies, events queued on the
// way, error replies, time-outs, short and oversized messages, the bookkeeping
// of released resources.
#include "grid/api/kernel/puxcall.h"

#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "grid/api/kernel/puxevent.h"
#include "grid/api/kernel/puxregister.h"
#include "grid/support/net/sockchan.h"
#include "grid/support/xdr/allocgrant.h"
#include "grid/support/xdr/allocreq.h"
#include "grid/support/xdr/containerrec.h"
#include "grid/support/xdr/hostrec.h"
#include "grid/support/xdr/msgxdr.h"
#include "naming/sockaddr.h"
#include "tests/unit/grid/fakekernel.h"
#include "tests/unit/pollfor.h"
#include "tests/unit/testutil.h"

namespace {

using kdtest::FakeKernel;

// A request of opcode `op` whose body is one nullable string (none: header only),
// encoded by hand from the wire layout.
std::vector<char> request(int op, const char* text = nullptr)
{
    std::vector<uint32_t> words = {6, static_cast<uint32_t>(op), 0, 0, 0, 0, 0};
    if (text != nullptr) {
        const uint32_t n = static_cast<uint32_t>(strlen(text));
        words.push_back(n);
        std::vector<char> pad((n + 3) / 4 * 4, 0);
        memcpy(pad.data(), text, n);
        for (size_t i = 0; i < pad.size(); i += 4) {
            uint32_t w;
            memcpy(&w, &pad[i], 4);
            words.push_back(ntohl(w));
        }
        words[2] = static_cast<uint32_t>((words.size() - 7) * 4);
    }
    std::vector<char> out(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i) {
        const uint32_t be = htonl(words[i]);
        memcpy(&out[i * 4], &be, 4);
    }
    return out;
}

// Request 47 for allocation `id` releasing one slot on kda, with `flags`.
std::vector<char> request47(const char* id, int32_t flags)
{
    char name[] = "kda";
    nameCount host{name, 1};
    msg47 body{};
    body.text = const_cast<char*>(id);
    body.namesCount = 1;
    body.flags = flags;
    body.names = &host;
    std::vector<char> out(static_cast<size_t>(msg47XdrSize(&body)) + kMsgHeaderSize);
    XDR x;
    xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    msgHeader hdr;
    initHeader(&hdr);
    hdr.opCode = 47;
    EXPECT_TRUE(xdr_encodeMsg(&x, &body, &hdr, &xdr_msg47));
    out.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

std::vector<puxEvent*> queued(puxHandle* h)
{
    std::vector<puxEvent*> out;
    link_t* cur = nullptr;
    linkIterInit(h->events, &cur);
    while (auto* ev = static_cast<puxEvent*>(linkIterNext(&cur))) {
        out.push_back(ev);
    }
    return out;
}

class KernelCall : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    void TearDown() override
    {
        pux_close(h);
        EXPECT_TRUE(fake.allRequestsWellFormed());
    }
    void open(const std::string& replies)
    {
        fake.masters.resize(1);
        fake.replies = replies;
        ASSERT_TRUE(fake.start());
        fake.writeConf();
        reopen();
    }
    void reopen()
    {
        pux_close(h);
        h = pux_openconf(nullptr);
        ASSERT_NE(h, nullptr) << pux_errno;
    }
    int call(const std::vector<char>& req, int expected, char** body = nullptr)
    {
        std::vector<char> copy = req;
        pux_errno = 0;
        return callpuxkd(h, copy.data(), static_cast<int>(copy.size()), &reply, body, expected);
    }
    testutil::TempDir dir{"kdcall"};
    FakeKernel fake{dir.path()};
    puxHandle* h = nullptr;
    msgHeader reply{};
};

TEST_F(KernelCall, EventsBeforeTheReplyAreQueuedInArrivalOrder)
{
    open(R"({"60": [{"events": [
        {"op": 27, "body": {"grant": {"id": "A1", "hosts": [["kda", 2]]}}},
        {"op": 51, "body": {"container": {"id": "C1", "state": 3, "text1": "t1"}}}],
      "body": {"ints": [5]}}]})");
    char* body = nullptr;
    ASSERT_EQ(call(request(60), 61, &body), 4);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(ntohl(*reinterpret_cast<uint32_t*>(body)), 5u);
    free(body);
    const auto evs = queued(h);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0]->type, puxEvGrant);
    const auto* grant = static_cast<allocGrant*>(evs[0]->payload);
    EXPECT_STREQ(grant->id, "A1");
    ASSERT_EQ(grant->hostCount, 1);
    EXPECT_STREQ(grant->hosts[0].name, "kda");
    EXPECT_EQ(grant->hosts[0].number, 2);
    EXPECT_EQ(evs[1]->type, puxEvContainer);
    const auto* cont = static_cast<containerStateEvent*>(evs[1]->payload);
    EXPECT_STREQ(cont->id, "C1");
    EXPECT_EQ(cont->state, 3);
}

TEST_F(KernelCall, MessagesTheCoreDoesNotQueueAreDropped)
{
    // 210 is the listener's alone; 107 and 999 are unknown; a 27 that does not
    // decode; header-only events.
    open(R"({"60": [{"events": [{"op": 210, "body": {"ints": [1]}}, {"op": 107}, {"op": 999},
        {"op": 27, "body": {"hex": "00000001"}}, {"op": 51}]}]})");
    EXPECT_EQ(call(request(60), 61), 0);
    EXPECT_EQ(reply.opCode, 61);
    EXPECT_TRUE(queued(h).empty());
}

TEST_F(KernelCall, RepliesAndFailures)
{
    struct Case {
        const char* name;
        int op;        // request opcode (scripted below)
        int expected;  // expected reply opcode
        int rc;
        int err;
        int status;    // reply status when rc >= 0
        double maxSecs;
    };
    open(R"({
        "60": [{"op": 110, "status": 19}],
        "62": [{"status": 18}],
        "70": [{"op": 205, "body": {"ints": [1, 2]}}],
        "72": [{"no_reply": true}],
        "74": [{"close_after": 14}],
        "76": [{"length": 2147483632}],
        "78": [{"length": 67108865}],
        "80": [{"close_after": 40, "body": {"ints": [1, 2, 3, 4]}}],
        "82": [{"close": true}]})");
    const Case cases[] = {
        {"server error reply", 60, 61, -1, 19, 0, 3},
        {"status of the expected reply", 62, 63, 0, 0, 18, 3},
        {"71 met by 205", 70, 71, 8, 0, 0, 3},
        {"no reply in time", 72, 73, -1, 27, 0, 5},
        {"half a header, then closed", 74, 75, -1, 26, 0, 3},
        {"header announcing 0x7FFFFFF0 bytes", 76, 77, -1, 13, 0, 0.9},
        {"header announcing 64 MiB + 1", 78, 79, -1, 13, 0, 0.9},
        {"body cut short", 80, 81, -1, 26, 0, 3},
        {"closed without a reply", 82, 83, -1, 26, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = call(request(c.op), c.expected);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(rc, c.rc);
        if (rc < 0) {
            EXPECT_EQ(pux_errno, c.err);
            // Only a complete message ends the wait for a reply.
            EXPECT_EQ(h->awaitingReply, c.err == 19 ? 0 : 1);
        } else {
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(h->awaitingReply, 0);
        }
        EXPECT_LT(secs, c.maxSecs);
    }
}

TEST_F(KernelCall, ATimeOutWaitsTheReadTimeOut)
{
    open(R"({"72": [{"no_reply": true}]})");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call(request(72), 73), -1);
    EXPECT_EQ(pux_errno, 27);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.9);
}

TEST_F(KernelCall, StraysCannotHoldTheCallPastItsDeadline)
{
    // Events every 0.4 s for 8 s and never the reply: one deadline of 1 s from
    // the send (a wait that each event started again took 9 s).
    std::string strays;
    for (int i = 0; i < 20; ++i) {
        strays += std::string(i ? ", " : "") + R"({"op": 210, "delay": 0.4})";
    }
    open(R"({"72": [{"events": [)" + strays + R"(], "no_reply": true}]})");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call(request(72), 99), -1);
    EXPECT_EQ(pux_errno, 27);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
}

// A kernel that sends its reply one byte every 0.3 s: header and body share
// the one deadline of 1 s from the send, whatever the header announces (the
// reply would take 9.6 s, 13.2 s and far more).
TEST_F(KernelCall, ADrippingReplyEndsWithinTheReadTimeOut)
{
    open(R"({"72": [{"drip_ms": 300, "body": {"ints": [1]}}],
        "74": [{"drip_ms": 300, "body": {"ints": [1, 2, 3, 4]}}],
        "76": [{"drip_ms": 300, "length": 4096, "body": {"ints": [1]}}],
        "78": [{"drip_ms": 300, "events": [{"op": 210}], "body": {"ints": [1]}}]})");
    for (const int op : {72, 74, 76, 78}) {
        SCOPED_TRACE(op);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(call(request(op), op + 1), -1);
        EXPECT_EQ(pux_errno, 27);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
        reopen();  // the connection holds the rest of the drip
    }
}

// The fixture's connection opened again with a read time-out of 0.
void reopenWithReadTimeoutZero(const FakeKernel& fake, puxHandle** h)
{
    testutil::writeFile(fake.dir() + "/vak.conf", "VAK_MASTER_LIST=kda\nVAK_KD_PORT=" + std::to_string(fake.port()) +
                                                      "\nVAK_CONNECT_TIMEOUT=1\nVAK_READ_TIMEOUT=0\n");
    pux_close(*h);
    *h = pux_openconf(nullptr);
    ASSERT_NE(*h, nullptr) << pux_errno;
    ASSERT_EQ((*h)->conf->readTimeout, 0);
}

// Sends `req` by hand and waits (at most 5 s) until the kernel's answer has
// begun to arrive, so that a wait of 0 afterwards finds it begun.
void sendAndAwaitTheHeader(puxHandle* h, const std::vector<char>& req)
{
    ASSERT_EQ(chanWriteAll(h->sock, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
    ASSERT_EQ(chanSelectRead(h->sock, 5000), 1);
}

// With a read time-out of 0 the wait for a message does not block, but a
// message that has begun to arrive is read whole: a reply whose body comes
// 0.2 s after its header is the call's reply. With nothing there the call
// fails with 27 at once, not after the bound of a begun message (60 s).
TEST_F(KernelCall, AReadTimeOutOfZeroReadsABegunReplyWhole)
{
    open(R"({"72": [{"pause_at": 28, "pause_ms": 200, "body": {"ints": [1, 2, 3]}}],
             "74": [{"no_reply": true}]})");
    ASSERT_NO_FATAL_FAILURE(reopenWithReadTimeoutZero(fake, &h));
    ASSERT_NO_FATAL_FAILURE(sendAndAwaitTheHeader(h, request(72)));
    char* body = nullptr;
    pux_errno = 0;
    ASSERT_EQ(callpuxkd(h, nullptr, 0, &reply, &body, 73), 12) << pux_errno;
    ASSERT_NE(body, nullptr);
    std::vector<uint32_t> ints(3);
    memcpy(ints.data(), body, 12);
    free(body);
    EXPECT_EQ((std::vector<uint32_t>{ntohl(ints[0]), ntohl(ints[1]), ntohl(ints[2])}),
              (std::vector<uint32_t>{1, 2, 3}));

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call(request(74), 75), -1);
    EXPECT_EQ(pux_errno, 27);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
}

// The event path of a client without a listener under a read time-out of 0:
// pux_eventselect sees a large event (a host event of 2 MiB, more than one
// piece of a body) once its header is there, and pux_eventread reads it whole
// although its body comes 0.2 s after the header.
TEST_F(KernelCall, AReadTimeOutOfZeroReadsABegunLargeEventWhole)
{
    const std::string text(2 << 20, 'x');
    open(R"({"72": [{"op": 52, "body": {"host": {"name": "h1", "state": 2, "text1": ")" + text +
         R"("}}, "pause_at": 28, "pause_ms": 200}]})");
    ASSERT_NO_FATAL_FAILURE(reopenWithReadTimeoutZero(fake, &h));
    ASSERT_NO_FATAL_FAILURE(sendAndAwaitTheHeader(h, request(72)));
    ASSERT_EQ(pux_eventselect(h, 5), 1);
    puxEvent ev{};
    pux_errno = 0;
    ASSERT_EQ(pux_eventread(h, &ev), 0) << pux_errno;
    ASSERT_EQ(ev.type, puxEvHost);
    const auto* host = static_cast<hostStateEvent*>(ev.payload);
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host->hostName, "h1");
    EXPECT_EQ(host->status, 2);
    ASSERT_NE(host->text1, nullptr);
    EXPECT_EQ(strlen(host->text1), text.size());
    clearEvent(&ev);
}

// Under a read time-out of 0 the exchange has one bound, the default bound
// (2 s here through the test hook) from its first begun message, that every
// later message counts against, as the one deadline of a time-out above 0
// does. The kernel sends twenty host events that each take 1.5 s, the next
// one always begun before the last ends, and never the reply: the call and
// recovery's host query (strays queued) fail with 27 after about 2 s, with
// the events read whole up to then queued in order (a bound per message held
// them 30 s and queued all twenty). The last event was cut: the connection is
// out of step and the next call fails at once with 26.
TEST_F(KernelCall, AReadTimeOutOfZeroBoundsTheWholeExchangeAmongStrays)
{
    std::string strays;
    for (int i = 1; i <= 20; ++i) {
        strays += std::string(i > 1 ? ", " : "") + R"({"op": 52, "body": {"host": {"name": "h)" + std::to_string(i) +
                  R"(", "state": 1, "text1": "the host's state, one of many"}}})";
    }
    open(R"({"72": [{"strays": [)" + strays + R"(], "strays_ms": 1500, "no_reply": true}], "74": [{}]})");
    setChanZeroTimeoutBoundMs_(2000);
    for (const bool helper : {false, true}) {
        SCOPED_TRACE(helper ? "callpuxkd_helperUntil, strays queued" : "callpuxkd");
        ASSERT_NO_FATAL_FAILURE(reopenWithReadTimeoutZero(fake, &h));
        ASSERT_NO_FATAL_FAILURE(sendAndAwaitTheHeader(h, request(72)));
        pux_errno = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = helper ? callpuxkd_helperUntil(h, nullptr, 0, &reply, nullptr, 73, puxStraysQueued)
                              : callpuxkd(h, nullptr, 0, &reply, nullptr, 73);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(pux_errno, 27);
        EXPECT_GE(took, 1.9);
        EXPECT_LT(took, 6.0);
        // The first event came whole with the second's start, the second
        // ends 1.5 s later, the third 1.5 s after that, past the bound.
        const auto evs = queued(h);
        EXPECT_GE(evs.size(), 1u);
        EXPECT_LE(evs.size(), 2u);
        for (size_t i = 0; i < evs.size(); ++i) {
            ASSERT_EQ(evs[i]->type, puxEvHost);
            EXPECT_STREQ(static_cast<hostStateEvent*>(evs[i]->payload)->hostName, ("h" + std::to_string(i + 1)).c_str());
        }
        const auto t1 = std::chrono::steady_clock::now();
        EXPECT_EQ(call(request(74), 75), -1);
        EXPECT_EQ(pux_errno, 26);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(), 0.5);
    }
    setChanZeroTimeoutBoundMs_(0);
    EXPECT_TRUE(fake.requests(74).empty());
}

// A message cut part-way leaves the connection out of step: the next call
// fails at once with 26, the error of a closed connection, sends nothing and
// reads nothing. Half a reply and then nothing past the time-out: the rest,
// which comes later, is a header of the next call's reply 75 (read as the
// next reply, it answered that call with the old message's bytes); a header
// announcing more than the core takes, whose body stays in the stream. A
// reply that is late as a whole leaves it out of step too (the message
// carries no request number: ALateReplyNeverAnswersTheNextCall).
TEST_F(KernelCall, ACutMessageBreaksTheConnection)
{
    struct Case {
        const char* what;
        int op;
        int err;
    };
    // 12 bytes of body, then a header of reply 75 without a body.
    const std::string body = "000000010000000200000003" "00000006000000" "4b" "00000000" "00000000" "00000000"
                             "00000000" "00000000";
    open(R"({"72": [{"pause_at": 40, "pause_ms": 1500, "body": {"hex": ")" + body + R"("}}],
             "78": [{"length": 67108865}],
             "76": [{"delay": 1.5}],
             "74": [{"body": {"ints": [7]}}]})");
    const Case cases[] = {
        {"half a reply, then nothing past the time-out", 72, 27},
        {"a header announcing more than 64 MiB", 78, 13},
        {"the whole reply late", 76, 27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reopen();
        const size_t before = fake.requests(74).size();
        EXPECT_EQ(call(request(c.op), c.op + 1), -1);
        EXPECT_EQ(pux_errno, c.err);
        EXPECT_EQ(h->broken, 1);
        char* got = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = call(request(74), 75, &got);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(pux_errno, 26);
        EXPECT_LT(took, 0.5);
        EXPECT_EQ(fake.requests(74).size(), before) << "a call on a broken connection sent its request";
        free(got);
    }
}

// The kernel's messages carry no request number, so a reply that its call
// did not read would answer the next call that expects its opcode: request
// 76 (or 78, 80) gets its reply, body 111, late; the same request again gets
// 222 at once. The first call fails with 27 and leaves the connection out of
// step, and the second fails at once with 26 without sending (it returned
// 111, and 222 stayed in the socket for the call after it). The same with an
// event read before the late reply (a stray does not end the wait for the
// reply), and under a read time-out of 0, whose wait fails with 27 at once
// (the late reply has come before the second call then).
TEST_F(KernelCall, ALateReplyNeverAnswersTheNextCall)
{
    struct Case {
        const char* what;
        int op;
        bool zero;
    };
    const Case cases[] = {
        {"read time-out 1 s", 76, false},
        {"an event, then the reply late", 78, false},
        {"read time-out 0", 80, true},
    };
    open(R"({"76": [{"delay": 1.5, "body": {"ints": [111]}}, {"body": {"ints": [222]}}],
             "78": [{"events": [{"op": 210}], "delay": 1.5, "body": {"ints": [111]}}, {"body": {"ints": [222]}}],
             "80": [{"delay": 0.5, "body": {"ints": [111]}}, {"body": {"ints": [222]}}]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.zero) {
            ASSERT_NO_FATAL_FAILURE(reopenWithReadTimeoutZero(fake, &h));
        } else {
            reopen();
        }
        EXPECT_EQ(call(request(c.op), c.op + 1), -1);
        EXPECT_EQ(pux_errno, 27);
        if (c.zero) {
            // Until the late reply is there (at once once the socket is shut down).
            ASSERT_EQ(chanSelectRead(h->sock, 5000), 1);
        }
        char* got = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = call(request(c.op), c.op + 1, &got);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const uint32_t answer = rc == 4 && got != nullptr ? ntohl(*reinterpret_cast<uint32_t*>(got)) : 0;
        free(got);
        EXPECT_NE(answer, 111u) << "the call returned the reply of the request before it";
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(pux_errno, 26);
        EXPECT_LT(took, 0.5);
        EXPECT_EQ(h->broken, 1);
        // Once the fake has logged the first request (its connection's start
        // is logged then too) and seen the closed connection end, it has
        // read all that was sent on it. (Out of step only because a reply is
        // owed, the connection stays open for a log-off until it is closed.)
        EXPECT_EQ(fake.waitRequests(1, c.op).size(), 1u);
        pux_close(h);
        h = nullptr;
        EXPECT_TRUE(testutil::pollFor([&] { return fake.events("close").size() == fake.events("connect").size(); },
                                      std::chrono::milliseconds(5000)))
            << "the connection did not end";
        EXPECT_EQ(fake.requests(c.op).size(), 1u) << "a call on a broken connection sent its request";
    }
}

// An allocation request whose reply comes 1.5 s late, past the read
// time-out of 1 s (8: reply 9, 45: reply 46), would leave the kernel holding
// the allocation for a client that was told the call failed: its connection
// is shut down as the call fails, and the kernel sees it end soon after (it
// stayed open until pux_close). A late reply whose answer makes nothing at
// the kernel (76) keeps the socket open, for the log-off that may follow.
TEST_F(KernelCall, ALateAllocationShutsItsConnectionDownSlow)
{
    struct Case {
        int op;
        bool shutDown;
    };
    const Case cases[] = {{8, true}, {45, true}, {76, false}};
    open(R"({"8": [{"delay": 1.5}], "45": [{"delay": 1.5}], "76": [{"delay": 1.5}]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        reopen();
        ASSERT_TRUE(testutil::pollFor([&] { return fake.events("close").size() + 1 == fake.events("connect").size(); },
                                      std::chrono::milliseconds(3000)));
        EXPECT_EQ(call(request(c.op), c.op + 1), -1);
        EXPECT_EQ(pux_errno, 27);
        EXPECT_EQ(h->broken, 1);
        const bool ended =
            testutil::pollFor([&] { return fake.events("close").size() == fake.events("connect").size(); },
                              std::chrono::milliseconds(1500));
        EXPECT_EQ(ended, c.shutDown);
    }
}

// An error reply answers its request in recovery's exchanges
// (callpuxkd_helperUntil) as in the call core: the wait ends at once with
// the reply's status, no reply is owed any more, so the connection stays in
// step and the next call gets its own reply.
TEST_F(KernelCall, AnErrorReplyAmongStraysLeavesNoReplyOwed)
{
    open(R"({"82": [{"op": 110, "status": 19}], "74": [{"body": {"ints": [7]}}]})");
    std::vector<char> req = request(82);
    pux_errno = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(callpuxkd_helperUntil(h, req.data(), static_cast<int>(req.size()), &reply, nullptr, 83, puxStraysFreed),
              -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(pux_errno, 19);
    EXPECT_EQ(h->broken, 0);
    char* got = nullptr;
    ASSERT_EQ(call(request(74), 75, &got), 4) << pux_errno;
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(ntohl(*reinterpret_cast<uint32_t*>(got)), 7u);
    free(got);
}

// A request the kernel does not read (it stops reading after its reply to
// 60, and 16 MiB fill the socket buffers) has the exchange's bound too: the
// read time-out (1 s), or under a read time-out of 0 the default bound (0.5 s
// here). The call fails with 27, the error of its read, and the connection is
// out of step, plain and under SSL. Without a bound the write held the caller
// until the fake stopped (after 8 s).
TEST_F(KernelCall, AWriteToAKernelThatStopsReadingHasTheExchangesBound)
{
    const std::string pki = dir.path() + "/pki";
    ASSERT_EQ(system(("mkdir -p " + pki + " && " + std::string(ZOR_BINARY_DIR) + "/zrtestpki " + pki + " kda.test")
                         .c_str()),
              0);
    struct Case {
        const char* what;
        bool ssl;
        bool zero;
    };
    const Case cases[] = {{"plain", false, false}, {"plain, read time-out 0", false, true}, {"SSL", true, false}};
    std::vector<char> big = request(62, std::string(16 << 20, 'x').c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir here{"kdwrite"};
        FakeKernel stalled{here.path()};
        stalled.masters.resize(1);
        if (c.ssl) {
            stalled.masters[0].tlsCert = pki + "/kda.test.pem";
            stalled.masters[0].tlsKey = pki + "/kda.test.key";
        }
        stalled.replies = R"({"60": [{"stall": true}]})";
        ASSERT_TRUE(stalled.start());
        std::string more = c.zero ? "VAK_READ_TIMEOUT=0\n" : "";
        if (c.ssl) {
            more += "VAK_TRANSPORT_SECURITY=SSL\nVAK_KD_TS_PORT=" + std::to_string(stalled.port()) +
                    "\nVAK_CLIENT_TS_PARAMS=SSL[CAFILE=" + pki + "/ca.pem]\n";
        }
        stalled.writeConf(more);
        puxHandle* k = pux_openconf(nullptr);
        ASSERT_NE(k, nullptr) << pux_errno;
        if (!c.zero) {
            std::vector<char> first = request(60);
            ASSERT_EQ(callpuxkd(k, first.data(), static_cast<int>(first.size()), &reply, nullptr, 61), 0) << pux_errno;
        } else {
            // Under 0 the reply to 60 is not waited for: the request alone
            // makes the kernel stop reading.
            std::vector<char> first = request(60);
            ASSERT_EQ(chanWriteAll(k->sock, first.data(), static_cast<int>(first.size())), static_cast<int>(first.size()));
            ASSERT_EQ(chanSelectRead(k->sock, 5000), 1);
            ASSERT_EQ(callpuxkd(k, nullptr, 0, &reply, nullptr, 61), 0) << pux_errno;
        }
        setChanZeroTimeoutBoundMs_(500);
        int rc = 0, err = 0;
        double took = 0;
        std::vector<char> copy = big;
        const bool ended = testutil::callWithin(
            [&] {
                pux_errno = 0;
                rc = callpuxkd(k, copy.data(), static_cast<int>(copy.size()), &reply, nullptr, 63);
                err = pux_errno;
            },
            std::chrono::milliseconds(8000), [&] { stalled.stop(); }, &took);
        setChanZeroTimeoutBoundMs_(0);
        EXPECT_TRUE(ended) << "the write had no bound";
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, 27);
        EXPECT_GE(took, c.zero ? 0.45 : 0.9);
        EXPECT_LT(took, 5.0);
        EXPECT_EQ(k->broken, 1);
        pux_close(k);
    }
}

TEST_F(KernelCall, RecoveryInProgressRefusesWithoutTraffic)
{
    open("{}");
    h->recovering = 1;
    EXPECT_EQ(call(request(60), 61), -1);
    EXPECT_EQ(pux_errno, 64);
    h->recovering = 0;
    EXPECT_TRUE(fake.requests(60).empty());
}

TEST_F(KernelCall, ReleasedResourcesOfARegisteredClientBecomeEvents)
{
    struct Case {
        const char* name;
        bool registered;
        int32_t regFlags;
        int request;
        const char* id;
        int32_t flags47;
        int status;
        int wantType;  // 0: nothing queued
        int32_t wantNumber;
        int wantHosts;
    };
    const Case cases[] = {
        {"release of a whole allocation", true, 0, 10, "A1", 0, 0, puxEvReleased, 1, 0},
        {"reply 11 with status 18", true, 0, 10, "A1", 0, 18, 0, 0, 0},
        {"release of hosts, status 18", true, 0, 47, "A2", 0, 18, puxEvReleased, 0, 1},
        {"release asking for no event", true, 0, 47, "A2", kMsg47Discard, 0, 0, 0, 0},
        {"extended registration", true, puxRegExtended, 10, "A3", 0, 0, puxEvReleased2, 1, 0},
        {"extended registration, hosts", true, puxRegExtended, 47, "A4", 0, 0, puxEvReleased2, 0, 1},
        {"not registered", false, 0, 10, "A1", 0, 0, 0, 0, 0},
    };
    open(R"({"10": [{"status": 0}, {"status": 18}, {"status": 0}, {"status": 0}, {"status": 0}],
             "47": [{"status": 18}, {"status": 0}, {"status": 0}]})");
    puxCallbacks* cb = static_cast<puxCallbacks*>(calloc(1, 64));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registerReq reg{};
        reg.callbacks = cb;
        h->registration = c.registered ? &reg : nullptr;
        h->regFlags = c.regFlags;
        const auto req = c.request == 10 ? request(10, c.id) : request47(c.id, c.flags47);
        EXPECT_GE(call(req, c.request + 1), 0);
        h->registration = nullptr;
        EXPECT_EQ(reply.status, c.status);
        const auto evs = queued(h);
        if (c.wantType == 0) {
            EXPECT_TRUE(evs.empty());
            continue;
        }
        ASSERT_EQ(evs.size(), 1u);
        ASSERT_EQ(evs[0]->type, c.wantType);
        auto* payload = static_cast<puxReleasedPayload*>(evs[0]->payload);
        ASSERT_EQ(payload->count, 1);
        const char* id;
        int32_t number, hostCount;
        const char* host0 = nullptr;
        if (c.wantType == puxEvReleased) {
            auto* el = static_cast<allocHosts*>(payload->element);
            id = el->id, number = el->number, hostCount = el->hostCount;
            host0 = hostCount > 0 ? el->hosts[0].name : nullptr;
        } else {
            auto* el = static_cast<allocHosts2**>(payload->element)[0];
            id = el->id, number = el->number, hostCount = el->hostCount;
            host0 = hostCount > 0 ? el->hosts[0].name : nullptr;
        }
        EXPECT_STREQ(id, c.id);
        EXPECT_EQ(number, c.wantNumber);
        EXPECT_EQ(hostCount, c.wantHosts);
        if (c.wantHosts > 0) {
            EXPECT_STREQ(host0, "kda");
        }
        freeEvent(static_cast<puxEvent*>(linkPop(h->events)));
    }
    free(cb);
}

TEST(KernelHostAddr, LoopbackForNoName)
{
    EXPECT_EQ(gethostaddr(nullptr, nullptr), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(gethostaddrex(nullptr, "kda"), -1);
    alignas(8) char buf[puxPeerAddrSize];
    memset(buf, 0x55, sizeof buf);
    ASSERT_EQ(gethostaddrex(reinterpret_cast<sockaddr*>(buf), nullptr), 0);
    auto* sa = reinterpret_cast<sockaddr*>(buf);
    ASSERT_TRUE(sa->sa_family == AF_INET || sa->sa_family == AF_INET6);
    EXPECT_EQ(sockaddr_isspecial(sa, 1), 1);
    EXPECT_EQ(buf[puxPeerAddrSize - 1], 0) << "the buffer is zeroed first";
}

TEST(KernelPeerVersion, SetterStoresIt)
{
    EXPECT_EQ(pux_setpeerversion(0x10300), 0);
    EXPECT_EQ(puxPeerVersion, 0x10300);
}

} // namespace
