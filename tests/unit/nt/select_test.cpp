/*
 * Checks a select call that also waits for signal numbers sent through a socket of its own, and a
 * console variant that counts key presses as ready input. A test registers handlers, which sets up
 * the signal socket, then sends numbers and lets NTSelect or drainSignalSocket_ read them and run
 * the handlers. The handlers log to the shared vector `calls`. Several tests expect that log and
 * the handler table to be empty at the start and don't reset them, so they count on a process of
 * their own.
 */
#include "nt/select.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <sys/resource.h>
#include <vector>

#include "base/log/errors.h"
#include "win/console.h"
#include "win/handle.h"

namespace {

std::vector<int> calls;  // "signo*100 + handler number" in call order

int handlerA(int signo) { calls.push_back(signo * 100 + 1); return 0; }
int handlerB(int signo) { calls.push_back(signo * 100 + 2); return 0; }
// A nonzero return stops the dispatch, while the 0 of the other two lets it go on to the next
// handler.
int failingHandler(int signo) { calls.push_back(signo * 100 + 9); return 1; }

// Owns both ends of a connected pair and closes them when it goes. The members a and b refer into
// the object's own array, so a copy would close the same sockets twice; copying is therefore
// deleted.
struct Pair {
    win::SOCKET sv[2] = {win::INVALID_SOCKET, win::INVALID_SOCKET};
    win::SOCKET& a = sv[0];
    win::SOCKET& b = sv[1];
    // EXPECT is used because the fatal ASSERT macros return from the function, which a constructor
    // doesn't allow.
    Pair() { EXPECT_EQ(zr::socketpair(1, 1, 0, sv), 0); }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    ~Pair() { win::closesocket(a); win::closesocket(b); }
};

void sendByte(win::SOCKET s) { ASSERT_EQ(win::send(s, "x", 1, 0), 1); }

TEST(NTSelect, WithoutHandlersIsAPlainSelect) {
    Pair p;
    win::fd_set rs;
    win::fdZero(&rs);
    win::fdSet(p.a, &rs);
    win::timeval tv{0, 20000};
    EXPECT_EQ(NTSelect(0, &rs, nullptr, nullptr, &tv), 0);
    // The timeout empties the set, which is why p.a is added again before the next wait.
    EXPECT_EQ(rs.fd_count, 0u);

    sendByte(p.b);
    win::fdSet(p.a, &rs);
    win::fdSet(p.b, &rs);
    // The byte went in at p.b, so just p.a is readable although both ends are waited on.
    EXPECT_EQ(NTSelect(0, &rs, nullptr, nullptr, &tv), 1);
    EXPECT_EQ(rs.fd_count, 1u);
    EXPECT_TRUE(win::fdIsSet(p.a, &rs));

    // Without the signal socket no set at all is a select failure.
    EXPECT_EQ(NTSelect(0, nullptr, nullptr, nullptr, &tv), -1);
    EXPECT_EQ(zrerrno, ZRE_SELECT_FAILED);
    EXPECT_EQ(errno, 10022);
}

TEST(NTSelect, TwoSignalMessagesAreDispatchedInOrderAndTheResultIsOneLess) {
    ASSERT_EQ(addSignalHandler_(7, handlerA), 1);
    ASSERT_EQ(addSignalHandler_(5, handlerB), 1);
    ASSERT_EQ(addSignalHandler_(7, handlerB), 1);
    Pair p;
    sendByte(p.b);
    ASSERT_EQ(sendSignalNumber_(7), 1);
    ASSERT_EQ(sendSignalNumber_(5), 1);
    ASSERT_EQ(sendSignalNumber_(3), 1);  // no handler: read and ignored

    win::fd_set rs;
    win::fdZero(&rs);
    win::fdSet(p.a, &rs);
    win::timeval tv{1, 0};
    errno = 0;
    // Two sockets are ready, p.a and the signal socket. The signal socket is not counted, which
    // leaves 1.
    EXPECT_EQ(NTSelect(0, &rs, nullptr, nullptr, &tv), 1);
    EXPECT_EQ(zrerrno, ZRE_SIG_DELIVERED);
    EXPECT_EQ(errno, 10004);
    // Signals run in the order sent, and the handlers of one signal in the order registered: 7
    // runs A then B (701, 702), then 5 runs B (502).
    EXPECT_EQ(calls, (std::vector<int>{701, 702, 502}));
    ASSERT_EQ(rs.fd_count, 1u);  // the signal socket is taken out again
    EXPECT_EQ(rs.fd_array[0], p.a);

    // Everything was read: the next wait only sees the ready socket.
    calls.clear();
    win::fdSet(p.a, &rs);
    // Cleared by hand so that the 0 checked below shows that no signal was reported by this call.
    zrerrno = 0;
    // The byte sent to p.a was never received, so the socket is still ready.
    EXPECT_EQ(NTSelect(0, &rs, nullptr, nullptr, &tv), 1);
    EXPECT_EQ(zrerrno, 0);
    EXPECT_TRUE(calls.empty());
}

TEST(NTSelect, SignalWakesAWaitWithoutReadSet) {
    ASSERT_EQ(addSignalHandler_(4, handlerA), 1);
    Pair p;
    win::fd_set ws, es;
    win::fdZero(&ws);
    win::fdZero(&es);
    win::fdSet(p.a, &ws);
    win::fdSet(p.a, &es);
    win::timeval tv{1, 0};
    // A writable socket is reported without a spurious interruption.
    zrerrno = 0;
    EXPECT_EQ(NTSelect(0, nullptr, &ws, nullptr, &tv), 1);
    EXPECT_EQ(zrerrno, 0);
    EXPECT_TRUE(calls.empty());

    ASSERT_EQ(sendSignalNumber_(4), 1);
    // The signal socket alone was ready, so the count drops from 1 to 0. That looks like a
    // timeout, and zrerrno is what tells the two apart.
    EXPECT_EQ(NTSelect(0, nullptr, nullptr, &es, &tv), 0);
    EXPECT_EQ(zrerrno, ZRE_SIG_DELIVERED);
    EXPECT_EQ(calls, (std::vector<int>{401}));

    // Once a handler is registered, a call without sets gets an error of its own and errno 0,
    // unlike the plain select failure in the first test.
    EXPECT_EQ(NTSelect(0, nullptr, nullptr, nullptr, &tv), -1);
    EXPECT_EQ(zrerrno, ZRE_SELECT_NOSET);
    EXPECT_EQ(errno, 0);
}

TEST(NTSelect, EleventhHandlerIsRefusedAndTheTenKeepWorking) {
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(addSignalHandler_(20 + i, handlerA), 1);
    }
    // Signals 20 to 29 have filled the ten places, so 30 is refused.
    EXPECT_EQ(addSignalHandler_(30, handlerB), 0);
    EXPECT_EQ(zrerrno, ZRE_SIG_TOOMANY);
    ASSERT_EQ(sendSignalNumber_(29), 1);
    // Sending doesn't ask whether a handler exists. The number 30 is accepted here, then read and
    // ignored by the drain, so the log holds just 29 * 100 + 1.
    ASSERT_EQ(sendSignalNumber_(30), 1);
    int status = 0;
    EXPECT_EQ(drainSignalSocket_(&status), 1);
    EXPECT_EQ(status, 10035);
    EXPECT_EQ(calls, (std::vector<int>{2901}));
}

TEST(NTSelect, FailingHandlerEndsTheCall) {
    ASSERT_EQ(addSignalHandler_(2, failingHandler), 1);
    ASSERT_EQ(addSignalHandler_(2, handlerA), 1);
    ASSERT_EQ(sendSignalNumber_(2), 1);
    win::fd_set rs;
    win::fdZero(&rs);
    win::timeval tv{1, 0};
    EXPECT_EQ(NTSelect(0, &rs, nullptr, nullptr, &tv), -1);
    EXPECT_EQ(zrerrno, ZRE_SIG_HANDLER);
    // handlerA is registered for the same signal but comes after the failing handler, so it never
    // runs.
    EXPECT_EQ(calls, (std::vector<int>{209}));

    ASSERT_EQ(sendSignalNumber_(2), 1);
    int status = 0;
    // Called directly, the drain reports the failed handler with 0 and a status of -1, against 1
    // for a socket read until empty.
    EXPECT_EQ(drainSignalSocket_(&status), 0);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(zrerrno, ZRE_SIG_HANDLER);
}

TEST(NTSelect, SignalNumbersThatDoNotFitAreRefused) {
    EXPECT_EQ(sendSignalNumber_(1), 0);  // no signal socket yet
    EXPECT_EQ(zrerrno, ZRE_SIG_WRITE);
    ASSERT_EQ(addSignalHandler_(1, handlerA), 1);
    EXPECT_EQ(sendSignalNumber_(123456), 0);
    EXPECT_EQ(zrerrno, ZRE_SIG_WRITE);
    // Five digits still fit in a message, while the six of 123456 above do not.
    EXPECT_EQ(sendSignalNumber_(99999), 1);
    int status = 0;
    EXPECT_EQ(drainSignalSocket_(&status), 1);
    EXPECT_EQ(status, 10035);

    // A closed signal socket is set up again by the next registration.
    closeSignalSockets_();
    EXPECT_EQ(sendSignalNumber_(1), 0);
    ASSERT_EQ(addSignalHandler_(8, handlerB), 1);
    ASSERT_EQ(sendSignalNumber_(1), 1);
    EXPECT_EQ(drainSignalSocket_(&status), 1);
    // Closing the sockets kept the handler table: signal 1 still reaches handlerA, though only
    // signal 8 was registered since.
    EXPECT_EQ(calls, (std::vector<int>{101}));
}

TEST(NTSelect, WaitsOnMoreThan1024Sockets) {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // The 600 pairs take 1200 descriptors, and 1400 leaves room for those already open. The soft
    // limit can be raised only as far as the hard one, so a low hard limit skips the test.
    if (rl.rlim_max < 1400)
        GTEST_SKIP() << "open-file limit too low";
    if (rl.rlim_cur < 1400) {
        rl.rlim_cur = 1400;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    ASSERT_EQ(addSignalHandler_(6, handlerA), 1);
    // The pairs are built in place by the vector's constructor; adding them one by one with
    // push_back would need the deleted copy.
    std::vector<Pair> pairs(600);
    static win::fd_set rs;
    win::fdZero(&rs);
    for (auto& p : pairs) {
        win::fdSet(p.a, &rs);
        win::fdSet(p.b, &rs);
    }
    ASSERT_EQ(rs.fd_count, 1200u);
    // Makes sure the socket that becomes ready has a number above 1024, not merely that the set
    // holds many sockets.
    ASSERT_GT(pairs.back().b, 1024u);
    sendByte(pairs.back().a);  // makes the highest socket readable
    win::timeval tv{1, 0};
    EXPECT_EQ(NTSelect(0, &rs, nullptr, nullptr, &tv), 1);
    ASSERT_EQ(rs.fd_count, 1u);
    EXPECT_EQ(rs.fd_array[0], pairs.back().b);
}

TEST(SocketPair, StreamOnlyAndBothDirections) {
    win::SOCKET sv[2] = {win::INVALID_SOCKET, win::INVALID_SOCKET};
    EXPECT_EQ(zr::socketpair(1, 2, 0, sv), -1);
    // A refused type leaves the caller's array untouched.
    EXPECT_EQ(sv[0], win::INVALID_SOCKET);
    ASSERT_EQ(zr::socketpair(1, 1, 0, sv), 0);
    char buf[8] = {0};
    // Sent without its null, so the text ends properly only because buf starts zeroed. The answer
    // below sends 5 bytes and brings its own null.
    ASSERT_EQ(win::send(sv[0], "ping", 4, 0), 4);
    ASSERT_EQ(win::recv(sv[1], buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "ping");
    ASSERT_EQ(win::send(sv[1], "pong", 5, 0), 5);
    ASSERT_EQ(win::recv(sv[0], buf, sizeof buf, 0), 5);
    EXPECT_STREQ(buf, "pong");
    EXPECT_EQ(win::closesocket(sv[0]), 0);
    EXPECT_EQ(win::closesocket(sv[1]), 0);
}

} // namespace

namespace {

win::INPUT_RECORD keyDown(char c)
{
    win::INPUT_RECORD r{};
    r.EventType = win::KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = 1;
    r.Event.KeyEvent.uChar.AsciiChar = c;
    return r;
}

win::INPUT_RECORD mouseMove()
{
    win::INPUT_RECORD r{};
    r.EventType = win::MOUSE_EVENT;
    r.Event.MouseEvent.dwMousePosition = {3, 4};
    return r;
}

class ConsoleSelect : public testing::Test {
protected:
    void SetUp() override { console = win::createConsoleInput_(); ASSERT_NE(console, nullptr); }
    // The state that consoleSelect_ keeps between calls is dropped while the console handle is
    // still open.
    void TearDown() override { consoleSelectCleanup_(); win::CloseHandle(console); }
    void put(const win::INPUT_RECORD& r)
    {
        win::DWORD w = 0;
        ASSERT_TRUE(win::WriteConsoleInputA(console, &r, 1, &w));
    }
    win::DWORD pending()
    {
        // Starts at a value no test expects, so a call that fails to set it can't pass for an
        // empty queue.
        win::DWORD n = 99;
        EXPECT_TRUE(win::GetNumberOfConsoleInputEvents(console, &n));
        return n;
    }
    int wait(win::fd_set* handles, win::fd_set* rs, win::LONG sec)
    {
        win::timeval tv{sec, 0};
        return consoleSelect_(0, handles, rs, nullptr, nullptr, &tv);
    }
    win::HANDLE console = nullptr;
};

TEST_F(ConsoleSelect, KeyPressCountsAndKeepsTheConsoleInTheSet) {
    Pair idle;
    win::fd_set handles, rs;
    win::fdZero(&handles);
    win::fdSet(reinterpret_cast<win::SOCKET>(console), &handles);
    win::fdZero(&rs);
    win::fdSet(idle.a, &rs);
    std::thread typist([&] {
        // The delay lets the wait begin on an empty console, so that the input has to wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        win::INPUT_RECORD recs[2] = {mouseMove(), keyDown('q')};
        win::DWORD w = 0;
        EXPECT_TRUE(win::WriteConsoleInputA(console, recs, 2, &w));
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(&handles, &rs, 5), 1);
    typist.join();
    // Well under the 5 seconds allowed, so the wait ended because of the key and not by running
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    ASSERT_EQ(handles.fd_count, 1u);
    EXPECT_EQ(pending(), 1u);  // the mouse movement before the key is gone, the key stays
}

TEST_F(ConsoleSelect, MouseMovementWakesButIsNotCounted) {
    Pair p;
    win::fd_set handles, rs;
    win::fdZero(&handles);
    win::fdSet(reinterpret_cast<win::SOCKET>(console), &handles);
    win::fdZero(&rs);
    win::fdSet(p.a, &rs);
    put(mouseMove());
    // The movement ends the wait with 0, and the event is taken from the queue, so it can't wake
    // the next wait.
    EXPECT_EQ(wait(&handles, &rs, 5), 0);
    EXPECT_EQ(handles.fd_count, 0u);
    EXPECT_EQ(pending(), 0u);

    // Next round: an idle console and a ready socket.
    sendByte(p.b);
    win::fdSet(reinterpret_cast<win::SOCKET>(console), &handles);
    win::fdSet(p.a, &rs);
    // The 1 is the socket; the idle console is removed from its set.
    EXPECT_EQ(wait(&handles, &rs, 5), 1);
    EXPECT_EQ(handles.fd_count, 0u);
    EXPECT_TRUE(win::fdIsSet(p.a, &rs));

    // After a clean-up the next call starts afresh.
    consoleSelectCleanup_();
    put(keyDown('x'));
    win::fdSet(reinterpret_cast<win::SOCKET>(console), &handles);
    win::fdZero(&rs);
    // Nothing was sent to p.b, so the 1 below can only be the key press.
    win::fdSet(p.b, &rs);
    EXPECT_EQ(wait(&handles, &rs, 5), 1);
    EXPECT_EQ(handles.fd_count, 1u);
}

TEST(IsRealKeyEvent, SkipsReleasesAndKeysWithoutCharacter) {
    win::HANDLE c = win::createConsoleInput_();
    win::INPUT_RECORD recs[3] = {keyDown('a'), keyDown(0), keyDown('b')};
    recs[0].Event.KeyEvent.bKeyDown = 0;
    win::DWORD w = 0;
    ASSERT_TRUE(win::WriteConsoleInputA(c, recs, 3, &w));
    // The release of 'a' and the key without a character are removed from the queue on the way,
    // but 'b' is left for the read that follows. With 'b' read the queue is empty, and the answer
    // is 0.
    EXPECT_EQ(isRealKeyEvent(c), 1);
    win::INPUT_RECORD r{};
    ASSERT_TRUE(win::ReadConsoleInputA(c, &r, 1, &w));
    EXPECT_EQ(r.Event.KeyEvent.uChar.AsciiChar, 'b');
    EXPECT_EQ(isRealKeyEvent(c), 0);
    win::CloseHandle(c);
}

} // namespace
