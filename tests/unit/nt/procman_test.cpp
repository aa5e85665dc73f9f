// The process manager (children watched, exits handled) and the grouped wait.
#include "nt/procman.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include "../jobchild.h"
#include "nt/ntlib.h"
#include "win/lasterror.h"
#include "win/process.h"
#include "win/system.h"
#include "win/thread.h"

namespace {

struct ProcMan : testing::Test {
    void SetUp() override { ASSERT_EQ(procManInit_(), 0); }
    void TearDown() override { procManShutdown_(); }

    static win::DWORD startChild(std::initializer_list<const char*> args)
    {
        std::vector<const char*> argv(args);
        argv.push_back(nullptr);
        win::PROCESS_INFORMATION pi{};
        EXPECT_EQ(win::startProcessArgv_(argv.data(), &pi), 0u);
        win::CloseHandle(pi.hThread);
        EXPECT_EQ(procRegisterHandle_(pi.dwProcessId, pi.hProcess), 0);
        return pi.dwProcessId;
    }

    static void setChildDisposition(procSigHandler h)
    {
        enterCritSec_(&procTableLock);
        procSigTable[zrSIGCHLD] = h;
        leaveCritSec_(&procTableLock);
    }

    // Once procChildEvent is set: the table's one entry is `pid`, exited with `code`.
    static void expectOneExited(win::DWORD pid, win::DWORD code)
    {
        ASSERT_EQ(win::WaitForSingleObject(procChildEvent, 10000), win::WAIT_OBJECT_0);
        enterCritSec_(&procTableLock);
        EXPECT_EQ(numProc, 1);
        EXPECT_EQ(procTable[0].pid, pid);
        EXPECT_EQ(procTable[0].flags & PROC_STATE_MASK, PROC_EXITED);
        win::DWORD got = 0;
        EXPECT_TRUE(win::GetExitCodeProcess(procTable[0].processHandle, &got));
        EXPECT_EQ(got, code);
        leaveCritSec_(&procTableLock);
    }

    template <class Pred>
    static bool waitFor(Pred pred, int ms = 20000)
    {
        for (int i = 0; i < ms / 10; ++i) {
            if (pred())
                return true;
            win::Sleep(10);
        }
        return pred();
    }
};

// The child-exit handler of the test reaps, as a waiter would: every exited
// entry is counted by its pid and freed.
std::atomic<int> handlerCalls{0};
std::atomic<int> badSignal{0};
std::map<win::DWORD, int> reaped;

void reapExited(int sig)
{
    if (sig != zrSIGCHLD)
        ++badSignal;
    ++handlerCalls;
    enterCritSec_(&procTableLock);
    for (int i = 0; i < maxProc; ++i) {
        procEntry& e = procTable[i];
        if ((e.flags & PROC_STATE_MASK) == PROC_EXITED) {
            win::DWORD code = 0;
            if (win::GetExitCodeProcess(e.processHandle, &code) && code == 0)
                ++reaped[e.pid];
            win::CloseHandle(e.processHandle);
            std::memset(&e, 0, sizeof e);
            --numProc;
        }
    }
    leaveCritSec_(&procTableLock);
}

int reapedTotal()
{
    enterCritSec_(&procTableLock);
    int n = 0;
    for (auto& [pid, count] : reaped)
        n += count;
    leaveCritSec_(&procTableLock);
    return n;
}

} // namespace

TEST_F(ProcMan, FortyChildrenAreEachReapedOnceThroughTheHandler)
{
    setChildDisposition(reapExited);
    std::vector<win::DWORD> pids;
    for (int i = 0; i < 40; ++i)
        pids.push_back(startChild({"/bin/true"}));
    ASSERT_TRUE(waitFor([] { return reapedTotal() == 40 && handlerCalls.load() == 40; }))
        << "reaped " << reapedTotal() << ", handler calls " << handlerCalls.load();
    win::Sleep(100);  // a stray late exit would show here
    EXPECT_EQ(handlerCalls.load(), 40);
    EXPECT_EQ(badSignal.load(), 0);
    enterCritSec_(&procTableLock);
    EXPECT_EQ(numProc, 0);
    EXPECT_EQ(reaped.size(), 40u);
    for (win::DWORD pid : pids)
        EXPECT_EQ(reaped[pid], 1) << "pid " << pid;
    leaveCritSec_(&procTableLock);
}

TEST_F(ProcMan, DefaultDispositionMarksExitedAndWakesWaiters)
{
    win::DWORD pid = startChild({"/bin/sh", "-c", "exit 3"});
    expectOneExited(pid, 3);
}

TEST_F(ProcMan, ThirtyThirdChildGrowsTheTableAndIgnoredExitsAreFreedAtOnce)
{
    setChildDisposition(procSigIgnore);
    std::vector<win::DWORD> pids;
    for (int i = 0; i < 33; ++i)
        pids.push_back(startChild({"/bin/sleep", "30"}));
    enterCritSec_(&procTableLock);
    EXPECT_EQ(maxProc, 64);
    EXPECT_EQ(numProc, 33);
    leaveCritSec_(&procTableLock);
    win::ResetEvent(procChildEvent);

    // Kill all; the manager, watching every one of them, frees each entry and
    // sets procChildEvent once the last has gone.
    for (win::DWORD pid : pids) {
        win::HANDLE h = win::OpenProcess(win::PROCESS_TERMINATE, win::FALSE_, pid);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(win::TerminateProcess(h, 1));
        win::CloseHandle(h);
    }
    ASSERT_EQ(win::WaitForSingleObject(procChildEvent, 20000), win::WAIT_OBJECT_0);
    enterCritSec_(&procTableLock);
    EXPECT_EQ(numProc, 0);
    for (int i = 0; i < maxProc; ++i)
        EXPECT_EQ(procTable[i].flags & PROC_STATE_MASK, PROC_FREE);
    leaveCritSec_(&procTableLock);
}

TEST_F(ProcMan, SecondInitKeepsTheRunningManager)
{
    win::HANDLE handover = procHandoverEvent;
    int threads = win::processThreadCount_();
    EXPECT_EQ(procManInit_(), 0);
    EXPECT_EQ(procHandoverEvent, handover);
    EXPECT_EQ(win::processThreadCount_(), threads);
}

TEST_F(ProcMan, ShutdownStopsTheManagerThread)
{
    int threads = win::processThreadCount_();
    EXPECT_EQ(procManShutdown_(), 0);
    EXPECT_TRUE(waitFor([&] { return win::processThreadCount_() == threads - 1; }, 2000));
    EXPECT_EQ(procHandoverEvent, nullptr);
    EXPECT_EQ(jobCreatedEvent, nullptr);
}

// The start does not wait for the manager's thread: what a signal operation sets
// right after it (the control-pipe time-out) stays, and the child-state event
// carries no ready signal that a waiter could take for a child.
// The threads of this process by their ids, each with its state letter.
std::map<std::string, char> threadStates()
{
    std::map<std::string, char> out;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return out;
    while (const struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size())
            out[e->d_name] = stat[close + 2];
    }
    closedir(d);
    return out;
}

TEST_F(ProcMan, StartLeavesTheTimeOutAndTheChildEventToTheirUsers)
{
    ASSERT_EQ(procManShutdown_(), 0);
    std::set<std::string> before;
    for (const auto& [id, state] : threadStates())
        before.insert(id);
    ASSERT_EQ(procManInit_(), 0);
    enterCritSec_(&procTableLock);
    procManTimeout = 1000;
    leaveCritSec_(&procTableLock);
    // The manager's thread has run its start once it sleeps: the only place it
    // blocks is its wait.
    ASSERT_TRUE(waitFor([&] {
        int started = 0;
        for (const auto& [id, state] : threadStates()) {
            if (before.count(id) != 0)
                continue;
            if (state != 'S')
                return false;
            ++started;
        }
        return started == 1;
    }));
    enterCritSec_(&procTableLock);
    EXPECT_EQ(procManTimeout, 1000u);
    leaveCritSec_(&procTableLock);
    EXPECT_EQ(win::WaitForSingleObject(procChildEvent, 0), static_cast<win::DWORD>(win::WAIT_TIMEOUT));
}

// Starts and stops in quick succession, each stop possibly before its thread has
// run: every round's thread takes its own events and ends, and the last round's
// manager watches children as the first did.
TEST_F(ProcMan, QuickRestartsLeaveOneWorkingManager)
{
    const int threads = win::processThreadCount_();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(procManShutdown_(), 0);
        ASSERT_EQ(procManInit_(), 0);
    }
    EXPECT_TRUE(waitFor([&] { return win::processThreadCount_() == threads; }, 5000))
        << win::processThreadCount_() << " threads, " << threads << " before";
    win::DWORD pid = startChild({"/bin/sh", "-c", "exit 5"});
    expectOneExited(pid, 5);
}

struct WaitCase {
    const char* name;
    win::DWORD count;
    int signalled;  // index of the signalled handle, -1 none
    int closed;     // index of a closed handle, -1 none
    win::DWORD timeout;
    win::DWORD want;
    win::DWORD wantError;
};

TEST(WaitMany, AnswersLikeOneWaitOverAllHandles)
{
    // A thread started and joined first: a run-time that starts a helper thread
    // of its own at the first thread start (ThreadSanitizer does) has it counted
    // before the first count below.
    std::thread([] {}).join();
    const WaitCase cases[] = {
        {"64 direct", 64, 63, -1, 0, 63, 0},
        {"65, number 64 signalled", 65, 64, -1, 5000, 64, 0},
        {"130, number 70 signalled", 130, 70, -1, 5000, 70, 0},
        {"130, the last signalled", 130, 129, -1, 5000, 129, 0},
        {"130, two signalled: the earlier group wins", 130, 1, -1, 5000, 1, 0},
        {"130, number 70 signalled, no wait", 130, 70, -1, 0, 70, 0},
        {"130 idle, no wait", 130, -1, -1, 0, win::WAIT_TIMEOUT, 0},
        {"130 idle", 130, -1, -1, 200, win::WAIT_TIMEOUT, 0},
        {"130, a bad handle in the second group", 130, -1, 100, 5000, win::WAIT_FAILED,
         win::ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<win::HANDLE> hs(c.count);
        for (auto& h : hs)
            h = win::CreateEventA(nullptr, win::TRUE_, win::FALSE_, nullptr);
        if (c.signalled >= 0)
            win::SetEvent(hs[static_cast<size_t>(c.signalled)]);
        if (std::strstr(c.name, "two signalled") != nullptr)
            win::SetEvent(hs[127]);
        win::HANDLE closedHandle = nullptr;
        if (c.closed >= 0) {
            closedHandle = hs[static_cast<size_t>(c.closed)];
            win::CloseHandle(closedHandle);
        }
        size_t handles = win::openHandleCount_();
        int threads = win::processThreadCount_();
        auto t0 = std::chrono::steady_clock::now();
        win::SetLastError(12345);
        win::DWORD rc = WaitForMultipleObjects_(c.count, hs.data(), c.timeout);
        auto elapsed = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(rc, c.want);
        if (c.want == win::WAIT_FAILED || c.count > 64) {
            EXPECT_EQ(win::GetLastError(), c.wantError);
        }
        if (c.want == win::WAIT_TIMEOUT) {
            EXPECT_GE(elapsed, std::chrono::milliseconds(c.timeout));
        }
        // No worker thread and none of the call's events outlive it.
        EXPECT_EQ(win::processThreadCount_(), threads);
        EXPECT_EQ(win::openHandleCount_(), handles);
        for (auto& h : hs)
            if (h != closedHandle)
                win::CloseHandle(h);
    }
}

// A process that ends through exit() with the manager running has the manager
// thread stopped and gone before its later exit steps run (the child checks it
// in its last one), so the thread never runs on among destroyed statics.
TEST(ProcManExit, ExitStopsTheManagerThreadFirst)
{
    const pid_t pid = jobchild::spawn({{"ZRCHILD_MANEXIT", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_GT(pid, 0);
    int status = -1;
    const bool ended = jobchild::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30000);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "124: the manager thread ran on through the exit";
}
