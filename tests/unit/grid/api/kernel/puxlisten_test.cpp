// Registration, the event listener and recovery against the fake kernel
// (tests/peers/fakepuxkd.py with tests/peers/puxkd_reg.py): what the fake
// received, what the callbacks got, and what the backups hold afterwards.
// Read time-outs are 1 s; the cases that wait for a keep-alive, a silence or a
// restart take a few seconds each (their names end in "Slow").
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grid/api/kernel/puxcall.h"
#include "grid/api/kernel/puxclient.h"
#include "grid/api/kernel/puxclock.h"
#include "grid/api/kernel/puxconn.h"
#include "grid/api/kernel/puxevent.h"
#include "grid/api/kernel/puxrecover.h"
#include "grid/api/kernel/puxregister.h"
#include "grid/support/net/sockchan.h"
#include "tests/unit/grid/fakekernel.h"
#include "tests/unit/grid/tlsrelay.h"
#include "tests/unit/pollfor.h"
#include "grid/support/sys/threads.h"
#include "tests/unit/testutil.h"
#include "win/thread.h"

namespace {

using namespace std::chrono_literals;

// What the callbacks got, in order, one text each.
std::mutex seenLock;
std::condition_variable seenCond;
std::vector<std::string> seen;

void note(const std::string& s)
{
    std::lock_guard<std::mutex> g(seenLock);
    seen.push_back(s);
    seenCond.notify_all();
}

std::string hostsText(int32_t count, const nameCount* hosts)
{
    std::string s;
    for (int32_t i = 0; i < count; ++i)
        s += std::string(i ? "," : "") + hosts[i].name + ":" + std::to_string(hosts[i].number);
    return s;
}

void onGrant(allocGrant* g) { note(std::string("grant ") + g->id + " " + hostsText(g->hostCount, g->hosts)); }
void onAlloc(allocEvent* e)
{
    std::string s = "alloc";
    for (int32_t i = 0; i < e->count; ++i)
        s += std::string(" ") + e->items[i].id + "/" + std::to_string(e->items[i].number) + "/" +
             hostsText(e->items[i].hostCount, e->items[i].hosts);
    note(s);
}
void onAllocExt(allocEvent2* e)
{
    std::string s = "alloc2";
    for (int32_t i = 0; i < e->count; ++i)
        s += std::string(" ") + e->items[i]->id + "/" + std::to_string(e->items[i]->number) + "/" +
             hostsText(e->items[i]->hostCount, e->items[i]->hosts);
    note(s);
}
void onContainer(containerStateEvent* e) { note(std::string("container ") + e->id + " " + std::to_string(e->state)); }
void onHost(hostStateEvent* e) { note(std::string("host ") + e->hostName + " " + std::to_string(e->status)); }
void onBroken(char* name) { note(std::string("broken ") + name); }
void onRecovered(char* name) { note(std::string("recovered ") + name); }
void onFailed(char* name, int result) { note(std::string("failed ") + name + " " + std::to_string(result)); }
void onInt(intEvent* e) { note("int " + std::to_string(e->value)); }

puxCallbacks allSlots = {onGrant, onAlloc, onContainer, onHost, onBroken, onRecovered, onFailed, onAllocExt, onInt};

// Waits until the callbacks got `n` notes (or `limit` passed); the notes.
std::vector<std::string> waitSeen(size_t n, std::chrono::milliseconds limit = 5000ms)
{
    std::unique_lock<std::mutex> g(seenLock);
    seenCond.wait_for(g, limit, [&] { return seen.size() >= n; });
    return seen;
}

// The position of the last request `op` in the kernel's log (one for all its
// connections), -1 for none.
long lastRequest(const kdtest::FakeKernel& fake, int op)
{
    long last = -1;
    const auto lines = fake.requests();
    for (size_t i = 0; i < lines.size(); ++i)
        if (kdtest::jsonField(lines[i], "op") == std::to_string(op))
            last = static_cast<long>(i);
    return last;
}

// The message of an int event (210) with `value`, as the kernel sends it.
std::string intEventMessage(int32_t value)
{
    std::string event;
    for (int32_t word : {6, 210, 4, 0, 0, 0, 0, value}) {
        const uint32_t be = htonl(static_cast<uint32_t>(word));
        event.append(reinterpret_cast<const char*>(&be), sizeof be);
    }
    return event;
}

// The CPU time the test program has used so far, all its threads together.
std::chrono::microseconds processCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000);
}

// An urgent byte (TCP out-of-band data; the sockets never read it inline) is
// no event and no error. What `sendByte` does makes one reach the idle
// registered connection, and what `sendEvent` does sends the int event 7. A
// listener whose wait woke for the byte and whose look found nothing to read
// went round at full speed until a read of the stream went past the byte: the
// program's CPU time grew as fast as the clock, and a listener that never came
// to the end of a wait sent no keep-alive. Checked: over the two seconds after
// the byte the program uses little CPU time (an idle listener a few
// milliseconds), the keep-alive goes out after a read time-out of silence, the
// event comes through, and nothing broke.
void expectAnUrgentByteLeavesTheListenerIdle(const kdtest::FakeKernel& fake, const std::function<bool()>& sendByte,
                                            const std::function<bool()>& sendEvent)
{
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(sendByte()) << "the urgent byte was not sent";
    std::this_thread::sleep_for(100ms);
    const auto cpu0 = processCpu();
    std::this_thread::sleep_for(2000ms);
    const auto used = processCpu() - cpu0;
    EXPECT_LT(used, 300ms) << "the listener woke for the urgent byte and went round";
    EXPECT_TRUE(sendEvent()) << "the event was not sent";
    EXPECT_EQ(waitSeen(1), std::vector<std::string>{"int 7"});
    EXPECT_FALSE(fake.requests(106).empty()) << "no keep-alive went out";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(waitSeen(1), std::vector<std::string>{"int 7"});
    EXPECT_EQ(fake.requests(4).size(), 1u);
}

// The state of the first registration: three allocations and two containers.
const char* stateA = R"("reg": {"name": "kchosen",
    "allocs": [{"id": "a1", "text2": "s1", "hosts": [["h1", 2]]},
               {"id": "a2", "text2": "s2", "hosts": [["h1", 5]]},
               {"id": "a3", "text2": "s3", "hosts": [["h2", 1], ["h3", 4]]}],
    "containers": [{"id": "c1", "state": 2, "text4": "t1"}, {"id": "c2", "state": 2, "text4": "t2"}]})";

class Registered : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> g(seenLock);
        seen.clear();
    }
    void TearDown() override
    {
        pux_close(h);
        freeAllocList(&allocs);
        freeContainerInfoArray(&containers);
        free(req.text2);
        free(req.name);
    }

    // Starts the fake with `extra` script members and opens a connection.
    void open(const std::string& extra, const std::string& replies = "{}")
    {
        fake.extra = extra;
        fake.replies = replies;
        ASSERT_TRUE(fake.start());
        fake.writeConf();
        h = pux_openconf(nullptr);
        ASSERT_NE(h, nullptr) << pux_errno;
    }
    // Registers with `cb` (or none) in the request `opcode`.
    int registerWith(puxCallbacks* cb, int32_t flags = 0, int opcode = 4)
    {
        free(req.text2);
        req.text2 = strdup("t2");
        req.callbacks = cb;
        req.flags = flags;
        return pux_register3(h, &req, &allocs, &containers, nullptr, opcode);
    }
    // Stops the fake and starts it again on its port with `extra` as its script
    // and `replies` as its reply steps.
    void restart(const std::string& extra, const std::string& replies = "{}")
    {
        const int port = fake.port();
        fake.stop();
        std::remove((dir.path() + "/puxkd.ready").c_str());
        again = std::make_unique<kdtest::FakeKernel>(dir.path());
        again->extra = "\"port\": " + std::to_string(port) + ", " + extra;
        again->replies = replies;
        ASSERT_TRUE(again->start());
        ASSERT_EQ(again->port(), port);
    }

    // The container callback unregisters when recovery reports a container
    // the restarted kernel lost (its replies `restartedReplies`).
    void unregisterOnALostContainer(int opcode, const std::string& restartedReplies);

    testutil::TempDir dir{"reg"};
    kdtest::FakeKernel fake{dir.path()};
    std::unique_ptr<kdtest::FakeKernel> again;
    puxHandle* h = nullptr;
    registerReq req{};
    allocList allocs{};
    containerList containers{};
};

TEST_F(Registered, EventsReachTheirSlotsAndStraysAreDropped)
{
    open(R"("reg": {"name": "kchosen", "push": [
        {"kind": "grant", "id": "g1", "hosts": [["h1", 2]]},
        {"kind": "alloc", "items": [{"id": "a1", "number": 1, "hosts": [["h1", 2]]}]},
        {"kind": 200, "hex": "00000001"},
        {"kind": "container", "id": "c9", "state": 3},
        {"kind": "grant", "header_only": true},
        {"kind": "host", "host": "h1", "state": 1, "text1": "g1"},
        {"kind": "int", "value": 42}]})");
    ASSERT_EQ(registerWith(&allSlots, puxRegIntEvents), 0) << pux_errno;
    // The kernel chose the name; the listener is running.
    EXPECT_STREQ(req.name, "kchosen");
    EXPECT_NE(h->listener, nullptr);
    auto reqs = fake.requests(4);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(kdtest::jsonField(reqs[0], "name"), "");
    EXPECT_EQ(kdtest::jsonField(reqs[0], "flags"), "8");

    const std::vector<std::string> want = {"grant g1 h1:2", "alloc a1/1/h1:2", "container c9 3", "host h1 1",
                                           "int 42"};
    EXPECT_EQ(waitSeen(want.size()), want);
    // Nothing more within 0.3 s: the stray opcode and the header-only event broke nothing.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(waitSeen(want.size()), want);
    // The grant and the host state reached the backups.
    auto* a = static_cast<allocBackup*>(h_getEnt(h->recovery->allocBackup, "g1"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->states[0], 1);
    EXPECT_NE(h_getEnt(h->recovery->containerBackup, "c9"), nullptr);
    EXPECT_TRUE(fake.allRequestsWellFormed());
}

TEST_F(Registered, WithoutCallbacksTheClientReadsTheEvents)
{
    open(R"("reg": {"name": "k", "push": [{"kind": "keepalive"}, {"kind": "grant", "id": "g1"},
         {"kind": 200}]})");
    ASSERT_EQ(registerWith(nullptr), 0) << pux_errno;
    EXPECT_EQ(h->listener, nullptr);
    EXPECT_EQ(h->recovery->allocBackup->count, 0);
    EXPECT_EQ(pux_eventselect(h, 1), 1);
    puxEvent ev{};
    EXPECT_EQ(pux_eventread(h, &ev), -2);
    ASSERT_EQ(pux_eventread(h, &ev), 0);
    EXPECT_EQ(ev.type, puxEvGrant);
    ASSERT_NE(ev.payload, nullptr);
    EXPECT_STREQ(static_cast<allocGrant*>(ev.payload)->id, "g1");
    clearEvent(&ev);
    EXPECT_EQ(pux_eventread(h, &ev), -1);
    EXPECT_EQ(pux_errno, 13);
    // A second registration on the connection is refused.
    EXPECT_EQ(pux_register(h, &req, &allocs, &containers), -1);
    EXPECT_EQ(pux_errno, 1);
}

TEST_F(Registered, ArgumentsRefusedBeforeAnythingIsSent)
{
    open(stateA);
    struct Case {
        int32_t flags;
        int32_t fifth;
        int opcode;
        int err;
    };
    const Case cases[] = {
        {puxRegFifthChecked, 35791395, 4, 39},
        {puxRegFifthChecked, -1, 4, 39},
        {0, 0, 7, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fifth);
        registerReq r{nullptr, nullptr, nullptr, c.flags, c.fifth};
        EXPECT_EQ(pux_register3(h, &r, &allocs, &containers, nullptr, c.opcode), -1);
        EXPECT_EQ(pux_errno, c.err);
    }
    EXPECT_EQ(pux_register3(h, &req, nullptr, &containers, nullptr, 4), -1);
    EXPECT_EQ(pux_errno, 1);
    EXPECT_TRUE(fake.requests(4).empty());
    // The bit clear: the same fifth word goes as it is.
    registerReq r{nullptr, nullptr, nullptr, 0, 35791395};
    ASSERT_EQ(pux_register3(h, &r, &allocs, &containers, nullptr, 4), 0) << pux_errno;
    EXPECT_EQ(kdtest::jsonField(fake.waitRequests(1, 4)[0], "fifth"), "35791395");
    free(r.name);
    free(r.text2);
}

TEST_F(Registered, HostTableFollowsTheReplyVersion)
{
    open(R"("reg": {"version": 3, "allocs": [{"id": "a1", "hosts": [["h1", 2]]}]})");
    allocHostsTable2 table{7, nullptr, nullptr};
    req.text2 = strdup("");
    ASSERT_EQ(pux_registerext(h, &req, &allocs, &containers, &table), 0) << pux_errno;
    EXPECT_EQ(table.count, 0);
    EXPECT_EQ(table.items, nullptr);
    EXPECT_EQ(allocs.count, 1);
    EXPECT_EQ(h->regFlags & puxRegExtended, puxRegExtended);
}

TEST_F(Registered, HostTableOfAReplyOfVersionFour)
{
    open(R"("reg": {"version": 4, "allocs": [{"id": "a1", "hosts": [["h1", 2], ["h2", 1]]}]})");
    allocHostsTable table{};
    req.text2 = strdup("");
    ASSERT_EQ(pux_registertab(h, &req, &allocs, &containers, &table), 0) << pux_errno;
    ASSERT_EQ(table.count, 1);
    EXPECT_STREQ(table.items[0].id, "a1");
    EXPECT_EQ(hostsText(table.items[0].hostCount, table.items[0].hosts), "h1:2,h2:1");
    freeAllocResourceArray(&table);
}

TEST_F(Registered, IdleConnectionKeepsAliveThenSilenceRecoversSlow)
{
    // The first keep-alive is answered, the second meets silence.
    open(stateA, R"({"106": [{"handler": true}, {"no_reply": true}, {"handler": true}]})");
    ASSERT_EQ(registerWith(&allSlots), 0) << pux_errno;
    const auto t0 = std::chrono::steady_clock::now();
    auto got = waitSeen(2, 8000ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    // 106 after one second, its answer, 106 again after one more, no answer
    // for a further second: the connection broke and came back unchanged.
    EXPECT_EQ(got, (std::vector<std::string>{"broken kchosen", "recovered kchosen"}));
    EXPECT_GE(took, 2500ms);
    EXPECT_GE(fake.requests(106).size(), 2u);
    EXPECT_EQ(fake.requests(4).size(), 2u);
    EXPECT_EQ(h->recovery->allocBackup->count, 3);
}

// A request whose reply is cut part-way (half of it, then nothing for 5 s)
// leaves the registered connection out of step: the listener recovers it as
// a closed one, at once, and requests work again on the recovered connection.
// The listener would also take the connection for broken after a read
// time-out of silence while a reply is awaited, but only when its wait of a
// second ends with nothing to read: a recovery begun within half a second of
// the failed call is the cut's.
TEST_F(Registered, ACutReplyIsRecoveredLikeAClosedConnectionSlow)
{
    open(stateA, R"({"24": [{"pause_at": 32, "pause_ms": 5000, "body": {"ints": [1, 2, 3]}}, {"handler": true}]})");
    ASSERT_EQ(registerWith(&allSlots), 0) << pux_errno;
    EXPECT_EQ(pux_request24(h), -1);
    EXPECT_EQ(pux_errno, 27);
    EXPECT_EQ(waitSeen(1, 500ms), std::vector<std::string>{"broken kchosen"})
        << "the cut reply did not break the connection at once";
    EXPECT_EQ(waitSeen(2, 5000ms), (std::vector<std::string>{"broken kchosen", "recovered kchosen"}));
    EXPECT_EQ(fake.requests(4).size(), 2u);
    EXPECT_EQ(pux_request24(h), 0) << pux_errno;
}

// A late reply on a registered connection: request 76 gets its reply (body
// 111) 1.5 s late, past the read time-out, and the same request again gets
// 222. The first call fails with 27 and leaves the connection out of step, so
// the second fails at once without sending (26, or 64 once the listener has
// begun recovering: both before it could read 111), the listener recovers the
// connection as a closed one at once, and the next request 76 on it is
// answered by its own reply, 222. The listener's clock stands still here, so
// that no silence of a read time-out starts a recovery of its own: without
// the mark the second call returned 111.
TEST_F(Registered, ALateReplyIsRecoveredAndTheNextCallGetsItsOwnReplySlow)
{
    struct stillClock {
        stillClock() { setPuxClockHooks_(nullptr, [] { return time_t{0}; }); }
        ~stillClock() { setPuxClockHooks_(nullptr, nullptr); }
    } still;
    open(stateA, R"({"76": [{"delay": 1.5, "body": {"ints": [111]}}, {"body": {"ints": [222]}}]})");
    ASSERT_EQ(registerWith(&allSlots), 0) << pux_errno;
    // Request 76, header only, by hand from the wire layout.
    auto call76 = [&](int* err) {
        uint32_t words[7] = {htonl(6), htonl(76), 0, 0, 0, 0, 0};
        msgHeader reply{};
        char* body = nullptr;
        pux_errno = 0;
        const int n = callpuxkd(h, reinterpret_cast<char*>(words), sizeof words, &reply, &body, 77);
        *err = pux_errno;
        const uint32_t answer = n == 4 && body != nullptr ? ntohl(*reinterpret_cast<uint32_t*>(body)) : 0;
        free(body);
        return n < 0 ? -1 : static_cast<int>(answer);
    };
    int err = 0;
    EXPECT_EQ(call76(&err), -1);
    EXPECT_EQ(err, 27);
    const auto t0 = std::chrono::steady_clock::now();
    const int second = call76(&err);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_NE(second, 111) << "the call returned the reply of the request before it";
    EXPECT_EQ(second, -1);
    EXPECT_TRUE(err == 26 || err == 64) << err;
    EXPECT_EQ(waitSeen(1, 500ms), std::vector<std::string>{"broken kchosen"})
        << "the late reply did not break the connection at once";
    EXPECT_EQ(waitSeen(2, 5000ms), (std::vector<std::string>{"broken kchosen", "recovered kchosen"}));
    EXPECT_EQ(fake.requests(4).size(), 2u);
    EXPECT_EQ(call76(&err), 222) << err;
    EXPECT_EQ(fake.requests(76).size(), 2u);
}

// The connection whose `recovered` callback notes whether it is in step.
std::atomic<puxHandle*> watched{nullptr};

void onRecoveredNotingStep(char* name)
{
    puxHandle* w = watched.load();
    threadMutexLock(&w->lock);
    const bool broken = w->broken != 0;
    threadMutexUnlock(&w->lock);
    note(std::string("recovered ") + name + (broken ? " broken" : " in step"));
}

puxCallbacks stepNotingSlots = {onGrant, onAlloc, onContainer, onHost, onBroken, onRecoveredNotingStep,
                                onFailed, onAllocExt, onInt};

// The kernel closes the connection at request 24 once, and answers every
// host query of recovery (35) 1.5 s late, past the read time-out of 1 s.
// Recovery puts up with the failed query, but the connection it left owes
// the query's reply: recovery reads and drops that reply when it comes and
// only then calls the connection recovered, once. It called a connection
// that the late reply had left out of step recovered, whose next read failed
// and began the next recovery: broken and recovered alternated, with a
// registration and a host query for each.
TEST_F(Registered, AHostQueryAnsweredLateGivesOneOutageAndOneRecoverySlow)
{
    open(stateA, R"({"24": [{"close": true}, {"handler": true}], "35": [{"delay": 1.5, "handler": true}]})");
    watched = h;
    ASSERT_EQ(registerWith(&stepNotingSlots), 0) << pux_errno;
    EXPECT_EQ(pux_request24(h), -1);
    const std::vector<std::string> want = {"broken kchosen", "recovered kchosen in step"};
    EXPECT_EQ(waitSeen(want.size(), 6000ms), want);
    // Two read time-outs later the connection still works, with no outage more.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(waitSeen(want.size(), 0ms), want);
    EXPECT_LE(fake.requests(4).size(), 2u);
    EXPECT_EQ(pux_request24(h), 0) << pux_errno;
}

// Recovery's host query is never answered: a pass that cannot read the
// query's reply within the default bound (1 s here) has failed and the next
// begins, so the connection is never called recovered and stays one outage.
// Recovery called the broken connection recovered and then broken again, a
// registration a second; the close during the passes still returns within
// the bound of a pass's waits.
TEST_F(Registered, AHostQueryNeverAnsweredIsNoRecoverySlow)
{
    struct shortBound {
        shortBound() { setChanZeroTimeoutBoundMs_(1000); }
        ~shortBound() { setChanZeroTimeoutBoundMs_(0); }
    } bound;
    open(stateA, R"({"24": [{"close": true}, {"handler": true}], "35": [{"no_reply": true}]})");
    watched = h;
    ASSERT_EQ(registerWith(&stepNotingSlots), 0) << pux_errno;
    EXPECT_EQ(pux_request24(h), -1);
    ASSERT_EQ(waitSeen(1), std::vector<std::string>{"broken kchosen"});
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(waitSeen(1, 0ms), std::vector<std::string>{"broken kchosen"});
    // A pass takes the query's read time-out and the bound: two or three passes.
    const size_t registrations = fake.requests(4).size();
    EXPECT_GE(registrations, 3u) << "recovery stopped trying";
    EXPECT_LE(registrations, 5u);
    EXPECT_EQ(pux_request24(h), -1);
    EXPECT_EQ(pux_errno, 64);
    const auto t0 = std::chrono::steady_clock::now();
    pux_close(h);
    h = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
    EXPECT_EQ(waitSeen(1, 0ms), std::vector<std::string>{"broken kchosen"});
}

// The reply of an unregister (6) comes 1.5 s late: the call fails with 27
// and the listener recovers the connection, registering the client again.
// An unregister retried while recovery is in its host query ends the
// listener and, as the kernel holds the client's registration on the new
// connection, releases it there with the request. It returned 0 without a
// request and left the kernel holding the registration on a live connection
// that nothing read.
TEST_F(Registered, AnUnregisterRetriedDuringRecoveryReleasesTheRestoredRegistrationSlow)
{
    open(stateA, R"({"6": [{"delay": 1.5, "handler": true}, {"handler": true}],
                     "35": [{"delay": 0.5, "handler": true}]})");
    ASSERT_EQ(registerWith(&allSlots), 0) << pux_errno;
    EXPECT_EQ(pux_unregister(h), -1);
    EXPECT_EQ(pux_errno, 27);
    ASSERT_EQ(waitSeen(1), std::vector<std::string>{"broken kchosen"});
    ASSERT_EQ(fake.waitRequests(2, 4).size(), 2u) << "recovery did not register the client again";
    EXPECT_EQ(pux_unregister(h), 0) << pux_errno;
    EXPECT_EQ(h->registration, nullptr);
    EXPECT_EQ(h->listener, nullptr);
    // In the kernel's log (one for all its connections) the last registration
    // is followed by an unregister.
    EXPECT_GT(lastRequest(fake, 6), lastRequest(fake, 4)) << "the kernel still holds the registration";
    EXPECT_EQ(fake.requests(6).size(), 2u);
    EXPECT_EQ(waitSeen(1, 0ms), std::vector<std::string>{"broken kchosen"});
}

// As above, but the kernel never answers the retried unregister on the
// restored connection: the listener has ended, so that connection, left out
// of step, is shut down and the registration released with it. The call
// returned -1 and kept the registration, with nothing reading the connection
// and every retry failing at once until pux_close.
TEST_F(Registered, AnUnregisterUnansweredOnTheRestoredConnectionReleasesItSlow)
{
    open(stateA, R"({"6": [{"delay": 1.5, "handler": true}, {"no_reply": true}],
                     "35": [{"delay": 0.5, "handler": true}]})");
    ASSERT_EQ(registerWith(&allSlots), 0) << pux_errno;
    EXPECT_EQ(pux_unregister(h), -1);
    EXPECT_EQ(pux_errno, 27);
    ASSERT_EQ(waitSeen(1), std::vector<std::string>{"broken kchosen"});
    ASSERT_EQ(fake.waitRequests(2, 4).size(), 2u) << "recovery did not register the client again";
    EXPECT_EQ(pux_unregister(h), 0) << pux_errno;
    EXPECT_EQ(h->registration, nullptr);
    EXPECT_EQ(h->listener, nullptr);
    EXPECT_TRUE(testutil::pollFor([&] { return fake.events("close").size() == fake.events("connect").size(); },
                                  std::chrono::milliseconds(5000)))
        << "the kernel holds the registration on a connection that stays open";
    EXPECT_EQ(waitSeen(1, 0ms), std::vector<std::string>{"broken kchosen"});
}

// Recovery's re-registration (the second request 4) is answered 1.5 s late,
// past the read time-out of 1 s, and the client unregisters while recovery
// waits for that reply: the unregister ends recovery and releases the
// registration without a request, and the connection that the kernel
// registers the client on once it answers must end, not stay open with a
// registration that nothing reads or releases (it stayed open until
// pux_close).
TEST_F(Registered, AnUnregisterDuringALateReRegistrationLeavesNoRegistrationOnALiveConnectionSlow)
{
    open(stateA, R"({"24": [{"close": true}], "4": [{"handler": true}, {"delay": 1.5, "handler": true}]})");
    ASSERT_EQ(registerWith(&allSlots), 0) << pux_errno;
    EXPECT_EQ(pux_request24(h), -1);
    ASSERT_EQ(waitSeen(1), std::vector<std::string>{"broken kchosen"});
    ASSERT_EQ(fake.waitRequests(2, 4).size(), 2u) << "recovery did not register the client again";
    EXPECT_EQ(pux_unregister(h), 0) << pux_errno;
    EXPECT_EQ(h->registration, nullptr);
    EXPECT_EQ(h->listener, nullptr);
    EXPECT_TRUE(testutil::pollFor([&] { return fake.events("close").size() == fake.events("connect").size(); },
                                  std::chrono::milliseconds(5000)))
        << "the kernel holds the registration on a connection that stays open";
    EXPECT_TRUE(fake.requests(6).empty());
    EXPECT_EQ(waitSeen(1, 0ms), std::vector<std::string>{"broken kchosen"});
}

// A callback that unregisters its own connection notes what the call gave:
// "unregister 0", or "unregister -1 <pux_errno>".
std::atomic<puxHandle*> unregistered{nullptr};
std::atomic<int> outages{0};

void unregisterAndNote()
{
    const int rc = pux_unregister(unregistered.load());
    note("unregister " + std::to_string(rc) + (rc != 0 ? " " + std::to_string(pux_errno) : ""));
}
void unregisterOnHost(hostStateEvent* e)
{
    onHost(e);
    unregisterAndNote();
}
void unregisterOnContainer(containerStateEvent* e)
{
    onContainer(e);
    unregisterAndNote();
}
// The first outage is recovered; the second's callback unregisters.
void unregisterOnSecondBroken(char* name)
{
    onBroken(name);
    if (++outages == 2)
        unregisterAndNote();
}

puxCallbacks unregisterOnHostSlots = {onGrant,     onAlloc,  onContainer, unregisterOnHost, onBroken,
                                      onRecovered, onFailed, onAllocExt,  onInt};
puxCallbacks unregisterOnContainerSlots = {onGrant,     onAlloc,  unregisterOnContainer, onHost, onBroken,
                                           onRecovered, onFailed, onAllocExt,            onInt};
puxCallbacks unregisterOnSecondBrokenSlots = {onGrant,     onAlloc,  onContainer, onHost, unregisterOnSecondBroken,
                                              onRecovered, onFailed, onAllocExt,  onInt};

// What an unregister from a callback during recovery leaves: the notes `want`
// (the last the unregister's) and nothing after them (no event more, no
// `recovered`), no registration on the handle, `registrations` requests 4 or
// 129 in all (recovery registers the client no more), no registration of the client
// at the kernel on a connection that stays open (all its connections closed
// but `unloggedCloses` of a kernel that was stopped, or its last registration
// followed by an unregister), and a close that returns at once.
void expectReleasedFromTheCallback(puxHandle*& h, const kdtest::FakeKernel& fake, const std::vector<std::string>& want,
                                   size_t registrations, size_t unloggedCloses = 0)
{
    ASSERT_EQ(waitSeen(want.size(), 8000ms), want);
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(waitSeen(want.size(), 0ms), want);
    threadMutexLock(&h->lock);
    const bool released = h->registration == nullptr;
    threadMutexUnlock(&h->lock);
    EXPECT_TRUE(released) << "the handle keeps the registration";
    EXPECT_EQ(fake.requests(4).size() + fake.requests(129).size(), registrations);
    EXPECT_TRUE(testutil::pollFor(
        [&] {
            return fake.events("close").size() + unloggedCloses == fake.events("connect").size() ||
                   lastRequest(fake, 6) > std::max(lastRequest(fake, 4), lastRequest(fake, 129));
        },
        3000ms))
        << "the kernel holds the registration on a connection that stays open";
    const auto t0 = std::chrono::steady_clock::now();
    pux_close(h);
    h = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

// The host-state callback of a recovery unregisters: request 24 closed the
// connection, recovery registered the client again on a new one, and its host
// query found h1 in a new state. The unregister was refused on the listener's
// thread while recovery ran (-1, 64), the second host event still reached the
// callback, and the listener ended with the kernel holding the registration
// on a connection that nothing read.
TEST_F(Registered, AnUnregisterFromAHostStateCallbackDuringRecoveryReleasesTheRegistrationSlow)
{
    open(std::string(stateA) + R"(, "host_rows": [{"name": "h1", "number": 1}, {"name": "h2", "number": 0}])",
         R"({"24": [{"close": true}, {"handler": true}]})");
    unregistered = h;
    ASSERT_EQ(registerWith(&unregisterOnHostSlots), 0) << pux_errno;
    EXPECT_EQ(pux_request24(h), -1);
    expectReleasedFromTheCallback(h, fake, {"broken kchosen", "host h1 1", "unregister 0"}, 2);
}

// The broken callback of a second outage unregisters. The first (request 24
// closed the connection) was recovered; on the restored connection the
// kernel leaves a keep-alive unanswered, so the listener takes the
// connection for broken while its stream is still in step. The unregister
// took the registration that the first recovery had restored for one on the
// current connection, sent request 6 and was refused (-1, 64), and the kernel
// kept the registration on that connection, open, that nothing read.
TEST_F(Registered, AnUnregisterFromTheBrokenCallbackOfASecondOutageReleasesTheRegistrationSlow)
{
    open(stateA, R"({"24": [{"close": true}, {"handler": true}], "106": [{"no_reply": true}]})");
    unregistered = h;
    outages = 0;
    ASSERT_EQ(registerWith(&unregisterOnSecondBrokenSlots), 0) << pux_errno;
    EXPECT_EQ(pux_request24(h), -1);
    expectReleasedFromTheCallback(h, fake,
                                  {"broken kchosen", "recovered kchosen", "broken kchosen", "unregister 0"}, 2);
}

// The kernel restarts having lost container c2 and allocations a2 and a3;
// the callback of c2's end unregisters. Recovery went on to build the event
// releasing a2 and a3 from the registration the callback had released: a
// member access through a null pointer, which the sanitizers report and end
// the program with. Nothing comes after the unregister, and it keeps its
// result.
void Registered::unregisterOnALostContainer(int opcode, const std::string& restartedReplies)
{
    open(stateA);
    unregistered = h;
    ASSERT_EQ(registerWith(&unregisterOnContainerSlots, 0, opcode), 0) << pux_errno;
    restart(R"("reg": {"name": "kchosen", "allocs": [{"id": "a1", "text2": "s1", "hosts": [["h1", 2]]}],
        "containers": [{"id": "c1", "state": 2, "text4": "t1"}]})",
            restartedReplies);
    // The first kernel's connection ended with it, unlogged.
    expectReleasedFromTheCallback(h, *again, {"broken kchosen", "container c2 0", "unregister 0"}, 2, 1);
}

// The restarted kernel answers recovery's host query late: the connection
// owes its reply when the container events go out.
TEST_F(Registered, AnUnregisterFromAContainerCallbackEndsRecoveryAfterALateHostQuerySlow)
{
    unregisterOnALostContainer(4, R"({"35": [{"delay": 1.5, "handler": true}]})");
}

// The host query answered in time, an extended registration (its release
// event is of the other form).
TEST_F(Registered, AnUnregisterFromAContainerCallbackEndsRecoveryOfAnExtendedRegistrationSlow)
{
    unregisterOnALostContainer(129, "{}");
}

// Recovery's host query (35) is answered only after six seconds of
// header-only messages that answer nothing (250), sent back to back so that
// whole ones always wait to be read. A pass reads and drops them while it
// waits for the owed reply and ends at its bound (the default bound, 1 s
// here), whatever keeps coming: the pass has failed and the next begins, so
// that within 4.5 s recovery has registered the client again at least
// twice, no `recovered` came, and a close returns at once. The pass read the
// messages until the reply came and called the connection recovered after
// six seconds, having registered the client again once.
TEST_F(Registered, RecoveryEndsItsDropOfALateReplyAtItsBoundWhileTheKernelKeepsSendingSlow)
{
    struct shortBound {
        shortBound() { setChanZeroTimeoutBoundMs_(1000); }
        ~shortBound() { setChanZeroTimeoutBoundMs_(0); }
    } bound;
    open(stateA, R"({"24": [{"close": true}, {"handler": true}],
                     "35": [{"flood": {"op": 250, "seconds": 6}, "handler": true}]})");
    ASSERT_EQ(registerWith(&allSlots), 0) << pux_errno;
    EXPECT_EQ(pux_request24(h), -1);
    ASSERT_EQ(waitSeen(1), std::vector<std::string>{"broken kchosen"});
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(waitSeen(1, 0ms), std::vector<std::string>{"broken kchosen"});
    EXPECT_GE(fake.requests(4).size(), 3u) << "a pass stayed in its drop of the owed reply past its bound";
    const auto t0 = std::chrono::steady_clock::now();
    pux_close(h);
    h = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_EQ(waitSeen(1, 0ms), std::vector<std::string>{"broken kchosen"});
}

// Recovery's host query (35) is answered late, and the reply's header comes
// but its body stalls for six seconds: a close while recovery's drop reads
// that message returns within about a second (the closing flag is looked at
// once a second inside a message too), not at the drop's bound (5 s here).
TEST_F(Registered, ACloseDuringTheDropOfALateReplyStalledInsideItReturnsWithinASecondSlow)
{
    struct longerBound {
        longerBound() { setChanZeroTimeoutBoundMs_(5000); }
        ~longerBound() { setChanZeroTimeoutBoundMs_(0); }
    } bound;
    open(stateA, R"({"24": [{"close": true}, {"handler": true}],
                     "35": [{"delay": 1.2, "pause_at": 28, "pause_ms": 6000, "handler": true}]})");
    ASSERT_EQ(registerWith(&allSlots), 0) << pux_errno;
    EXPECT_EQ(pux_request24(h), -1);
    ASSERT_EQ(waitSeen(1), std::vector<std::string>{"broken kchosen"});
    ASSERT_EQ(fake.waitRequests(1, 35).size(), 1u) << "recovery sent no host query";
    // The query times out after 1 s and the drop begins; the header comes
    // 0.2 s later, the body not before the fake's pause ends.
    std::this_thread::sleep_for(2000ms);
    const auto t0 = std::chrono::steady_clock::now();
    pux_close(h);
    h = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_EQ(waitSeen(1, 0ms), std::vector<std::string>{"broken kchosen"});
}

// A registration whose reply (5) comes 1.5 s late, past the read time-out of
// 1 s, fails with 27; the kernel registers the client when it answers, so
// the connection must not stay open holding a registration that its caller
// was told failed and that nothing reads: it is shut down as the call fails,
// the kernel seeing it end soon after, in both forms (requests 4 and 129),
// with callbacks and without. It stayed open until pux_close.
TEST_F(Registered, ALateRegistrationShutsItsConnectionDownSlow)
{
    struct Case {
        const char* what;
        int opcode;
        bool callbacks;
    };
    const Case cases[] = {
        {"request 4 with callbacks", 4, true},
        {"request 4 without callbacks", 4, false},
        {"request 129 with callbacks", 129, true},
        {"request 129 without callbacks", 129, false},
    };
    open(stateA, R"({"4": [{"delay": 1.5, "handler": true}], "129": [{"delay": 1.5, "handler": true}]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pux_close(h);
        h = pux_openconf(nullptr);
        ASSERT_NE(h, nullptr) << pux_errno;
        ASSERT_TRUE(testutil::pollFor([&] { return fake.events("close").size() + 1 == fake.events("connect").size(); },
                                      std::chrono::milliseconds(3000)));
        pux_errno = 0;
        EXPECT_EQ(registerWith(c.callbacks ? &allSlots : nullptr, 0, c.opcode), -1);
        EXPECT_EQ(pux_errno, 27);
        EXPECT_EQ(h->registration, nullptr);
        // The kernel answers 0.5 s after the failure and then reads the end.
        EXPECT_TRUE(testutil::pollFor([&] { return fake.events("close").size() == fake.events("connect").size(); },
                                      std::chrono::milliseconds(1500)))
            << "the kernel holds the registration on a connection that stays open";
    }
    EXPECT_EQ(fake.requests(4).size(), 2u);
    EXPECT_EQ(fake.requests(129).size(), 2u);
    EXPECT_TRUE(waitSeen(1, 0ms).empty());
}

// A registered client without callbacks waits for its events with
// pux_eventselect while a call of another thread gets no reply in time: the
// call leaves the connection out of step, which shuts its socket down, so
// that the wait returns 1 as soon as the call fails, and the read that
// follows fails with 26, the error of a closed connection. The wait saw
// nothing and timed out (0), the socket left open with the registration.
TEST_F(Registered, AClientWaitingForEventsSeesTheConnectionEndWhenACallLeavesItOutOfStepSlow)
{
    open(stateA, R"({"24": [{"delay": 3, "handler": true}]})");
    ASSERT_EQ(registerWith(nullptr), 0) << pux_errno;
    std::atomic<int> selected{-2};
    std::atomic<long long> tookMs{0};
    std::thread waiter([&] {
        const auto t0 = std::chrono::steady_clock::now();
        selected = pux_eventselect(h, 2);
        tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    });
    EXPECT_EQ(pux_request24(h), -1);
    EXPECT_EQ(pux_errno, 27);
    waiter.join();
    EXPECT_EQ(selected.load(), 1);
    EXPECT_LT(tookMs.load(), 1600);
    puxEvent ev{};
    pux_errno = 0;
    EXPECT_EQ(pux_eventread(h, &ev), -1);
    EXPECT_EQ(pux_errno, 26);
    EXPECT_TRUE(testutil::pollFor([&] { return fake.events("close").size() == fake.events("connect").size(); },
                                  std::chrono::milliseconds(3000)))
        << "the kernel holds the registration on a connection that stays open";
}

TEST_F(Registered, RestartWithChangedStateDeliversTheDifferencesSlow)
{
    open(stateA);
    ASSERT_EQ(registerWith(&allSlots), 0) << pux_errno;
    // a1 grew 2 -> 5, a2 shrank 5 -> 2, a3 vanished; c2 finished and is gone;
    // h1 is now in state 1 (the backups hold 0).
    restart(R"("host_rows": [{"name": "h1", "number": 1}, {"name": "h2", "number": 0}],
        "reg": {"name": "kchosen",
        "allocs": [{"id": "a1", "text2": "s1", "hosts": [["h1", 5]]},
                   {"id": "a2", "text2": "s2", "hosts": [["h1", 2]]}],
        "containers": [{"id": "c1", "state": 2, "text4": "t1"}]})");
    // In order: host states, container states, one release event, grants.
    const std::vector<std::string> want = {"broken kchosen",  "host h1 1", "host h1 1", "container c2 0",
                                           "alloc a2/0/h1:3 a3/1/h2:1,h3:4", "grant a1 h1:3", "recovered kchosen"};
    EXPECT_EQ(waitSeen(want.size(), 8000ms), want);
    // The re-registration carried the kernel's name and the backups follow the kernel.
    // (Both fakes write one log: the first registration, then recovery's.)
    auto regs = again->requests(4);
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(kdtest::jsonField(regs[1], "name"), "kchosen");
    auto* a1 = static_cast<allocBackup*>(h_getEnt(h->recovery->allocBackup, "a1"));
    auto* a2 = static_cast<allocBackup*>(h_getEnt(h->recovery->allocBackup, "a2"));
    ASSERT_NE(a1, nullptr);
    ASSERT_NE(a2, nullptr);
    EXPECT_EQ(a1->hosts[0].slots, 5);
    EXPECT_EQ(a2->hosts[0].slots, 2);
    EXPECT_EQ(h_getEnt(h->recovery->allocBackup, "a3"), nullptr);
    EXPECT_EQ(h_getEnt(h->recovery->containerBackup, "c2"), nullptr);
    EXPECT_EQ(a1->states[0], 1);
    auto hostQueries = again->requests(35);
    ASSERT_EQ(hostQueries.size(), 1u);
    EXPECT_EQ(kdtest::jsonField(hostQueries[0], "selection"), "");
    // Requests work again on the recovered connection.
    EXPECT_EQ(pux_request24(h), 0) << pux_errno;
}

TEST_F(Registered, RecoveryBehindAProxyReconnectsThroughItSlow)
{
    // The listed master kdz has no listener; proxy.conf sends kdz to kda.
    fake.masters.push_back({"kdz", "127.0.0.9", "refuse", "", ""});
    fake.extra = stateA;
    ASSERT_TRUE(fake.start());
    const std::string port = std::to_string(fake.port());
    testutil::writeFile(dir.path() + "/proxy.conf", "kda:" + port + " kdz:" + port + "\n");
    testutil::writeFile(dir.path() + "/vak.conf", "VAK_MASTER_LIST=kdz\nVAK_KD_PORT=" + port +
                                                      "\nVAK_CONNECT_TIMEOUT=1\nVAK_READ_TIMEOUT=1\n");
    h = pux_openconf(nullptr);
    ASSERT_NE(h, nullptr) << pux_errno;
    ASSERT_EQ(registerWith(&allSlots), 0) << pux_errno;
    restart(stateA);
    EXPECT_EQ(waitSeen(2, 8000ms), (std::vector<std::string>{"broken kchosen", "recovered kchosen"}));
    // The open and recovery both went through the proxy (both fakes write one log).
    EXPECT_EQ(again->connects(), (std::vector<std::string>{"kda", "kda"}));
}

TEST_F(Registered, ClosingDuringRecoveryReturnsWithinASecondSlow)
{
    open(stateA);
    ASSERT_EQ(registerWith(&allSlots), 0) << pux_errno;
    fake.stop();
    ASSERT_EQ(waitSeen(1), std::vector<std::string>{"broken kchosen"});
    // The listener marks the connection as recovering before it calls the
    // broken callback: requests are refused from then on.
    EXPECT_EQ(pux_request24(h), -1);
    EXPECT_EQ(pux_errno, 64);
    const auto t0 = std::chrono::steady_clock::now();
    pux_close(h);
    h = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_EQ(waitSeen(1, 100ms).size(), 1u);
}

TEST_F(Registered, UnregisterEndsTheListener)
{
    open(stateA);
    EXPECT_EQ(pux_unregister(h), -1);
    EXPECT_EQ(pux_errno, 19);
    ASSERT_EQ(registerWith(&allSlots), 0) << pux_errno;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(pux_unregister(h), 0) << pux_errno;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_EQ(h->listener, nullptr);
    EXPECT_EQ(h->registration, nullptr);
    EXPECT_EQ(kdtest::jsonField(fake.waitRequests(1, 6)[0], "name"), "kchosen");
    // Registered again, the connection gets a listener of its own again.
    free(req.name);
    req.name = nullptr;
    freeAllocList(&allocs);
    freeContainerInfoArray(&containers);
    ASSERT_EQ(pux_register3(h, &req, &allocs, &containers, nullptr, 4), 0) << pux_errno;
    EXPECT_NE(h->listener, nullptr);
}

// A reply script of request 24 that sends a container event before the reply.
// The listener handles the events queued by the request core in order, and the
// backups belong to it while it does: once the callback of this event ran, a
// release queued before it has reached the allocation and host backups, and
// nothing changes those any more (the event itself changes the containers').
const char* eventBeforeReply24 =
    R"({"24": [{"handler": true, "events": [{"op": 51, "body": {"container": {"id": "c9", "state": 3}}}]}]})";

// Waits until the listener handled every event the request core queued so far.
void waitListenerDone(puxHandle* h)
{
    ASSERT_EQ(pux_request24(h), 0) << pux_errno;
    ASSERT_EQ(waitSeen(1), std::vector<std::string>{"container c9 3"});
}

// The release bookkeeping of the request core reaches the backups through the
// listener, for both registration forms; without callbacks nothing is queued.
TEST_F(Registered, ReleasesOfTheClientsOwnRequestsTrimTheBackups)
{
    open(stateA, eventBeforeReply24);
    char a3[] = "a3";
    char* id = a3;
    ASSERT_EQ(registerWith(nullptr), 0) << pux_errno;
    ASSERT_EQ(pux_request10(h, &id), 0) << pux_errno;
    EXPECT_EQ(h->events->count, 0);
    ASSERT_EQ(pux_unregister(h), 0);

    free(req.name);
    req.name = nullptr;
    freeAllocList(&allocs);
    freeContainerInfoArray(&containers);
    ASSERT_EQ(registerWith(&allSlots), 0) << pux_errno;
    ASSERT_NE(h_getEnt(h->recovery->allocBackup, "a3"), nullptr);
    ASSERT_EQ(pux_request10(h, &id), 0) << pux_errno;
    EXPECT_EQ(kdtest::jsonField(fake.waitRequests(2, 10)[1], "id"), "a3");
    ASSERT_NO_FATAL_FAILURE(waitListenerDone(h));
    EXPECT_EQ(h_getEnt(h->recovery->allocBackup, "a3"), nullptr);
    EXPECT_EQ(h_getEnt(h->recovery->hostBackup, "h3"), nullptr);
    EXPECT_NE(h_getEnt(h->recovery->allocBackup, "a1"), nullptr);
}

TEST_F(Registered, ExtendedReleaseOfRequest47TrimsHosts)
{
    open(stateA, eventBeforeReply24);
    ASSERT_EQ(registerWith(&allSlots, 0, 129), 0) << pux_errno;
    char a2[] = "a2", h1[] = "h1";
    nameCount names[] = {{h1, 3}};
    msg47 body{a2, 1, 0, names, 0, nullptr, 0, nullptr};
    ASSERT_EQ(pux_request47(h, &body), 0) << pux_errno;
    ASSERT_NO_FATAL_FAILURE(waitListenerDone(h));
    auto* a = static_cast<allocBackup*>(h_getEnt(h->recovery->allocBackup, "a2"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->hosts[0].slots, 2);
}

// A callback that closes its own connection: pux_close returns to it at once
// (the listener does not wait for itself) and the listener, which still reads
// the handle after the callback, frees the connection as it ends. Under ASan a
// free before the listener is done shows as a use after free.
puxHandle* closedByCallback = nullptr;
std::atomic<unsigned long> listenerTid{0};

void closeAndNote()
{
    listenerTid = win::GetCurrentThreadId();
    pux_close(closedByCallback);
    note("closed");
}
void closeOnContainer(containerStateEvent* e)
{
    onContainer(e);
    closeAndNote();
}
void closeOnFailed(char* name, int result)
{
    onFailed(name, result);
    closeAndNote();
}

puxCallbacks closingSlots = {onGrant,     onAlloc,       closeOnContainer, onHost, onBroken,
                             onRecovered, closeOnFailed, onAllocExt,       onInt};

// Waits until the listener thread that ran the closing callback has ended.
void expectListenerGone()
{
    const std::string task = "/proc/self/task/" + std::to_string(listenerTid.load());
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(access(task.c_str(), F_OK), 0) << "the listener thread still runs";
}

TEST_F(Registered, CloseFromAContainerCallbackReturnsAndTheListenerEnds)
{
    open(R"("reg": {"name": "kchosen", "push": [{"kind": "container", "id": "c9", "state": 3}]})");
    closedByCallback = h;
    ASSERT_EQ(registerWith(&closingSlots), 0) << pux_errno;
    h = nullptr;  // the callback's to close
    const std::vector<std::string> want = {"container c9 3", "closed"};
    EXPECT_EQ(waitSeen(want.size(), 3000ms), want);
    expectListenerGone();
}

TEST_F(Registered, CloseWhenRecoveryGaveUpReturnsAndTheListenerEndsSlow)
{
    open(stateA);
    closedByCallback = h;
    ASSERT_EQ(registerWith(&closingSlots), 0) << pux_errno;
    h = nullptr;  // the callback's to close
    // The restarted kernel refuses the re-registration: recovery gives up.
    const int port = fake.port();
    fake.stop();
    std::remove((dir.path() + "/puxkd.ready").c_str());
    again = std::make_unique<kdtest::FakeKernel>(dir.path());
    again->extra = "\"port\": " + std::to_string(port) + ", " + stateA;
    again->replies = R"({"4": [{"status": 19}]})";
    ASSERT_TRUE(again->start());
    const std::vector<std::string> want = {"broken kchosen", "failed kchosen 19", "closed"};
    EXPECT_EQ(waitSeen(want.size(), 8000ms), want);
    expectListenerGone();
}

// A restarted kernel that takes each connection and closes it at the
// re-registration: every pass of recovery fails at once after connecting.
// Recovery went straight on to the next pass, connecting as fast as the
// machine could (hundreds of connections a second); a pass that failed so soon
// now waits out its second. Over 2.5 s: a connection a second or so, and the
// close during recovery still returns soon.
TEST_F(Registered, RecoveryFromAKernelThatClosesAtOnceConnectsOnceASecondSlow)
{
    open(stateA);
    ASSERT_EQ(registerWith(&allSlots), 0) << pux_errno;
    const int port = fake.port();
    fake.stop();
    std::remove((dir.path() + "/puxkd.ready").c_str());
    again = std::make_unique<kdtest::FakeKernel>(dir.path());
    again->extra = "\"port\": " + std::to_string(port) + ", " + stateA;
    again->replies = R"({"4": [{"close": true}]})";
    ASSERT_TRUE(again->start());
    ASSERT_EQ(waitSeen(1), std::vector<std::string>{"broken kchosen"});
    ASSERT_FALSE(again->connects(1).empty()) << "recovery never reached the restarted kernel";
    std::this_thread::sleep_for(2500ms);
    const size_t n = again->connects().size();
    EXPECT_GE(n, 2u) << "recovery stopped trying";
    EXPECT_LE(n, 5u) << "recovery connected " << n << " times in 2.5 s";
    const auto t0 = std::chrono::steady_clock::now();
    pux_close(h);
    h = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

// The fake sends the byte 0.2 s after the registration's reply, the event
// 2.5 s after it.
TEST_F(Registered, AnUrgentByteIsNoEventSlow)
{
    open(R"("reg": {"name": "kchosen", "later": [{"after": 0.2, "urgent": true},
         {"after": 2.5, "kind": "int", "value": 7}]})");
    ASSERT_EQ(registerWith(&allSlots, puxRegIntEvents), 0) << pux_errno;
    expectAnUrgentByteLeavesTheListenerIdle(fake, [] { return true; }, [] { return true; });
}

// A registered SSL connection: the fake kernel (masters kda only) speaks
// plain TCP behind a TLS relay on the kernel's TLS port; the client registers
// with every callback and the int events under a read time-out of 1 s (the
// registration's reply takes a wait) and goes on with the one given.
struct TlsRegistration {
    ~TlsRegistration()
    {
        pux_close(h);
        freeAllocList(&allocs);
        freeContainerInfoArray(&containers);
        free(req.text2);
        free(req.name);
    }
    void open(int readTimeout)
    {
        {
            std::lock_guard<std::mutex> g(seenLock);
            seen.clear();
        }
        fake.masters.resize(1);
        fake.extra = R"("reg": {"name": "kchosen"})";
        ASSERT_TRUE(fake.start());
        const std::string pki = std::string(ZOR_BINARY_DIR) + "/zrtestpki " + dir.path() + " kda.test";
        ASSERT_EQ(system(pki.c_str()), 0);
        relay = std::make_unique<kdtest::TlsRelay>("127.0.0.2", dir.path() + "/kda.test.pem",
                                                   dir.path() + "/kda.test.key", "127.0.0.2", fake.port());
        ASSERT_TRUE(relay->start());
        testutil::writeFile(dir.path() + "/vak.conf",
                            "VAK_MASTER_LIST=kda\nVAK_KD_PORT=" + std::to_string(fake.port()) +
                                "\nVAK_CONNECT_TIMEOUT=1\nVAK_READ_TIMEOUT=1\nVAK_TRANSPORT_SECURITY=SSL"
                                "\nVAK_KD_TS_PORT=" + std::to_string(relay->port()) +
                                "\nVAK_CLIENT_TS_PARAMS=SSL[CAFILE=" + dir.path() + "/ca.pem]\n");
        h = pux_openconf(nullptr);
        ASSERT_NE(h, nullptr) << pux_errno;
        req.text2 = strdup("t2");
        req.callbacks = &allSlots;
        req.flags = puxRegIntEvents;
        ASSERT_EQ(pux_register3(h, &req, &allocs, &containers, nullptr, 4), 0) << pux_errno;
        threadMutexLock(&h->lock);
        h->conf->readTimeout = readTimeout;
        threadMutexUnlock(&h->lock);
    }
    // Nothing after the event: no break, no recovery, one connection, one registration.
    void expectOneConnection() const
    {
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(waitSeen(1), std::vector<std::string>{"int 7"});
        EXPECT_EQ(relay->accepted(), 1);
        EXPECT_EQ(fake.requests(4).size(), 1u);
    }

    testutil::TempDir dir{"regtls"};
    kdtest::FakeKernel fake{dir.path()};
    std::unique_ptr<kdtest::TlsRelay> relay;
    puxHandle* h = nullptr;
    registerReq req{};
    allocList allocs{};
    containerList containers{};
};

TEST(RegisteredSsl, AnUrgentByteIsNoEventSlow)
{
    TlsRegistration reg;
    ASSERT_NO_FATAL_FAILURE(reg.open(1));
    expectAnUrgentByteLeavesTheListenerIdle(
        reg.fake, [&] { return reg.relay->run([](SSL* s) { return ::send(SSL_get_fd(s), "!", 1, MSG_OOB) == 1; }); },
        [&] { return reg.relay->sendApp(intEventMessage(7)); });
    EXPECT_EQ(reg.relay->accepted(), 1);
}

// An idle registered SSL connection whose kernel sends a TLS record that
// begins no message: a key update (with or without asking for the client's)
// or a new session ticket. The fake kernel speaks plain TCP behind a TLS
// relay that sends the record, then, a while later, an event of its own (210
// with the value 7). The record is no event: the listener neither reads nor
// recovers, and reads the next event. A read that took the socket's readiness
// for a message failed with 27 under a read time-out of 0 at once; under one
// of 1 s it held the connection until the time-out passed (the event comes
// 1.5 s after the record) and failed as well.
struct IdleRecordCase {
    const char* what;
    std::function<bool(SSL*)> send;
};

const IdleRecordCase idleRecords[] = {
    {"key update",
     [](SSL* s) { return SSL_key_update(s, SSL_KEY_UPDATE_NOT_REQUESTED) == 1 && SSL_do_handshake(s) == 1; }},
    {"key update asking for the client's",
     [](SSL* s) { return SSL_key_update(s, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_do_handshake(s) == 1; }},
    {"new session ticket", [](SSL* s) { return SSL_new_session_ticket(s) == 1 && SSL_do_handshake(s) == 1; }},
};

void idleRecordKeepsTheListener(int readTimeout, std::chrono::milliseconds eventAfter)
{
    for (const auto& c : idleRecords) {
        SCOPED_TRACE(std::string(c.what) + ", read time-out " + std::to_string(readTimeout));
        TlsRegistration reg;
        ASSERT_NO_FATAL_FAILURE(reg.open(readTimeout));
        // The listener waits on an idle connection when the record comes.
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(reg.relay->run(c.send)) << "the relay could not send the record";
        std::this_thread::sleep_for(eventAfter);
        EXPECT_TRUE(reg.relay->sendApp(intEventMessage(7)));
        EXPECT_EQ(waitSeen(1), std::vector<std::string>{"int 7"});
        reg.expectOneConnection();
    }
}

TEST(RegisteredSsl, ARecordWithoutAMessageIsNoEventUnderAReadTimeOutOfZero)
{
    idleRecordKeepsTheListener(0, 300ms);
}

TEST(RegisteredSsl, ARecordWithoutAMessageIsNoEventUnderAReadTimeOutOfOneSecondSlow)
{
    idleRecordKeepsTheListener(1, 1500ms);
}

// A new session ticket cut in two by the network on an idle registered SSL
// connection: half of its record, the rest 1.5 s later. Part of a record that
// may begin no message is no event: the listener neither reads nor recovers
// for it, and waits for its rest without the connection's lock, so that a call
// made 1 s after the half is answered within its own time-out (its reply comes
// behind the rest: about half a second later); then an event comes through.
// A listener that took the half record for a begun message read it under the
// lock: under a read time-out of 1 s the read failed before the rest came and
// the connection was recovered; under 0 the read waited for the rest and for
// a message after it (here for the bound of a begun message, 3 s) while the
// call waited for the lock, and failed as well.
void splitTicketKeepsTheListener(int readTimeout)
{
    setChanZeroTimeoutBoundMs_(3000);
    TlsRegistration reg;
    ASSERT_NO_FATAL_FAILURE(reg.open(readTimeout));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(reg.relay->runSplit([](SSL* s) { return SSL_new_session_ticket(s) == 1 && SSL_do_handshake(s) == 1; },
                                    1500ms));
    std::this_thread::sleep_for(1000ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pux_request24(reg.h), 0) << pux_errno;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    EXPECT_EQ(reg.fake.requests(24).size(), 1u);
    EXPECT_TRUE(reg.relay->sendApp(intEventMessage(7)));
    EXPECT_EQ(waitSeen(1), std::vector<std::string>{"int 7"});
    reg.expectOneConnection();
    setChanZeroTimeoutBoundMs_(0);
}

TEST(RegisteredSsl, ARecordCutInTwoIsNoEventUnderAReadTimeOutOfZeroSlow)
{
    splitTicketKeepsTheListener(0);
}

TEST(RegisteredSsl, ARecordCutInTwoIsNoEventUnderAReadTimeOutOfOneSecondSlow)
{
    splitTicketKeepsTheListener(1);
}

}  // namespace
