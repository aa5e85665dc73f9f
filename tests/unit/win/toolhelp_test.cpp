// Process and thread snapshots, thread suspension of other processes, signal
// messages and the tick count.
#include "win/toolhelp.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <unistd.h>
#include "../jobchild.h"
#include "../testutil.h"
#include "win/lasterror.h"
#include "win/process.h"
#include "win/system.h"
#include "win/thread.h"
#include "win/threadctl.h"
#include "win/winmsg.h"

namespace {

// Ends a test child however the test went.
struct childGuard {
    // Zero or less means no child. The destructor then sends nothing, which matters because kill
    // with 0 or -1 would signal a whole group of processes, this test among them.
    pid_t pid;
    // Runs on each way out of a test, a failed ASSERT included, since that returns from the test
    // body and destroys the guard.
    ~childGuard()
    {
        if (pid > 0) {
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGKILL);
            // Opening the process after the kill still works: an ended child keeps its pid until
            // its parent collects it.
            win::HANDLE h = win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE_, static_cast<win::DWORD>(pid));
            if (h != nullptr) {
                // Bounded at 20 seconds, so a child that does not end cannot hang the test run.
                win::WaitForSingleObject(h, 20000);
                win::DWORD code;
                win::GetExitCodeProcess(h, &code);  // collects it
                win::CloseHandle(h);
            }
        }
    }
};

TEST(Toolhelp, SnapshotsListProcessesAndThreads)
{
    // Declared before the guard, so destroyed after it: the child is gone before the directory
    // holding its ready file is removed.
    testutil::TempDir dir("zrth");
    const std::string ready = dir.path() + "/ready";
    childGuard child{jobchild::spawn({{"ZRCHILD_THREADS", "2"}, {"ZRCHILD_SLEEP", "30000"}, {"ZRCHILD_READY", ready}})};
    // The checks below count the child's threads, so the snapshot has to wait until the child has
    // written its pid to the ready file.
    ASSERT_TRUE(jobchild::waitFor([&] { return jobchild::readyPids(ready).size() == 1; }));
    // Read as a baseline, since snapshots taken earlier in the same test process also count.
    const unsigned long before = win::toolhelpSnapshotCount_();
    win::HANDLE snap = win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS | win::TH32CS_SNAPTHREAD, 0);
    ASSERT_NE(snap, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::toolhelpSnapshotCount_(), before + 1);
    win::PROCESSENTRY32 pe{};
    // The caller states the record size before the first call; a size that is too small is
    // refused, as the end of this test shows for threads.
    pe.dwSize = sizeof pe;
    bool sawChild = false;
    for (win::BOOL ok = win::Process32First(snap, &pe); ok; ok = win::Process32Next(snap, &pe)) {
        if (pe.th32ProcessID == static_cast<win::DWORD>(child.pid)) {
            sawChild = true;
            // Two threads asked for through ZRCHILD_THREADS plus the main thread.
            EXPECT_EQ(pe.cntThreads, 3u);
            EXPECT_EQ(pe.th32ParentProcessID, static_cast<win::DWORD>(getpid()));
            EXPECT_STREQ(pe.szExeFile, "zrtestchild");
        }
    }
    // The walk must have stopped because the list ran out, not because of another failure. This
    // reads the code left by the last Process32Next, so no other win call may come in between.
    EXPECT_EQ(win::GetLastError(), win::ERROR_NO_MORE_FILES);
    EXPECT_TRUE(sawChild);
    win::THREADENTRY32 te{};
    te.dwSize = sizeof te;
    // The thread list spans the processes of the system, so the child's threads are picked out by
    // their owner.
    int childThreads = 0;
    for (win::BOOL ok = win::Thread32First(snap, &te); ok; ok = win::Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == static_cast<win::DWORD>(child.pid))
            ++childThreads;
    EXPECT_EQ(childThreads, 3);
    // Walking again from the first entry starts over.
    ASSERT_TRUE(win::Thread32First(snap, &te));
    win::CloseHandle(snap);

    // A snapshot taken without the thread flag behaves like an exhausted thread list.
    win::HANDLE procsOnly = win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0);
    EXPECT_FALSE(win::Thread32First(procsOnly, &te));
    EXPECT_EQ(win::GetLastError(), win::ERROR_NO_MORE_FILES);
    // The same snapshot now fails with a different code, so the record size is checked before the
    // contents of the snapshot.
    te.dwSize = 4;
    EXPECT_FALSE(win::Thread32First(procsOnly, &te));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    win::CloseHandle(procsOnly);
    // Failure is reported as INVALID_HANDLE_VALUE and not as null, so callers have to compare with
    // that value.
    EXPECT_EQ(win::CreateToolhelp32Snapshot(0x8, 0), win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

// A process stops while any of its threads is suspended.
TEST(ThreadControl, SuspendCountsStopAndContinueTheProcess)
{
    testutil::TempDir dir("zrtc");
    const std::string ready = dir.path() + "/ready";
    // One extra thread and the main one, which gives the two thread ids expected below.
    childGuard child{jobchild::spawn({{"ZRCHILD_THREADS", "1"}, {"ZRCHILD_SLEEP", "30000"}, {"ZRCHILD_READY", ready}})};
    ASSERT_TRUE(jobchild::waitFor([&] { return jobchild::readyPids(ready).size() == 1; }));
    std::vector<win::DWORD> tids;
    win::HANDLE snap = win::CreateToolhelp32Snapshot(win::TH32CS_SNAPTHREAD, 0);
    win::THREADENTRY32 te{};
    te.dwSize = sizeof te;
    for (win::BOOL ok = win::Thread32First(snap, &te); ok; ok = win::Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == static_cast<win::DWORD>(child.pid))
            tids.push_back(te.th32ThreadID);
    win::CloseHandle(snap);
    ASSERT_EQ(tids.size(), 2u);
    win::HANDLE t0 = win::OpenThread(win::THREAD_ALL_ACCESS, win::FALSE_, tids[0]);
    // Opened with the suspend and resume right alone, to show that it is enough for both calls.
    win::HANDLE t1 = win::OpenThread(win::THREAD_SUSPEND_RESUME, win::FALSE_, tids[1]);
    ASSERT_NE(t0, nullptr);
    ASSERT_NE(t1, nullptr);
    // SuspendThread returns the count from before the call, so the first suspension gives 0 and
    // the second one 1.
    EXPECT_EQ(win::SuspendThread(t0), 0u);
    // The stop takes effect some time after the call returns, hence the wait for state T
    // (stopped).
    ASSERT_TRUE(jobchild::waitFor([&] { return jobchild::state(child.pid) == 'T'; }));
    EXPECT_EQ(win::SuspendThread(t0), 1u);
    EXPECT_EQ(win::SuspendThread(t1), 0u);
    // Counts are kept per thread: two suspensions of t0 make 2, and the one of t1 is not added.
    EXPECT_EQ(win::threadSuspendCount_(tids[0]), 2u);
    // ResumeThread also returns the earlier count. The three calls give 2, 1 and 0, and the last
    // one leaves the count at zero instead of going below it.
    EXPECT_EQ(win::ResumeThread(t0), 2u);
    EXPECT_EQ(win::ResumeThread(t0), 1u);
    EXPECT_EQ(win::ResumeThread(t0), 0u);  // not suspended any more
    EXPECT_EQ(jobchild::state(child.pid), 'T');  // t1 still holds it
    EXPECT_EQ(win::ResumeThread(t1), 1u);
    // With both counts back at zero the process continues and returns to its sleep, state S.
    EXPECT_TRUE(jobchild::waitFor([&] { return jobchild::state(child.pid) == 'S'; }));
    win::CloseHandle(t0);
    win::CloseHandle(t1);

    // A thread of the calling process is refused with a code of its own, apart from an id that
    // names no thread. 0x7FFFFFF0 is far above the highest pid Linux hands out, 4194304, so it
    // cannot be in use.
    EXPECT_EQ(win::OpenThread(win::THREAD_ALL_ACCESS, win::FALSE_, win::GetCurrentThreadId()), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(win::OpenThread(win::THREAD_ALL_ACCESS, win::FALSE_, 0x7FFFFFF0u), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

// A signal message reaches a process through its main thread only.
TEST(WindowMessages, SignalMessagesReachTheMainThread)
{
    testutil::TempDir dir("zrwm");
    const std::string ready = dir.path() + "/ready";
    const std::string log = dir.path() + "/signals";
    // ZRCHILD_SIGLOG names the file in which the child notes the signals it gets; the last check
    // reads it.
    childGuard child{jobchild::spawn({{"ZRCHILD_THREADS", "1"},
                                      {"ZRCHILD_SLEEP", "30000"},
                                      {"ZRCHILD_READY", ready},
                                      {"ZRCHILD_SIGLOG", log}})};
    ASSERT_TRUE(jobchild::waitFor([&] { return jobchild::readyPids(ready).size() == 1; }));
    const win::UINT usr1 = win::RegisterWindowMessageA("SIGUSR1");
    // Registered messages have ids from 0xC000 up, clear of the ids that programs choose
    // themselves.
    EXPECT_GE(usr1, 0xC000u);
    // Names are compared without regard to case, so both spellings share one id.
    EXPECT_EQ(win::RegisterWindowMessageA("sigusr1"), usr1);
    const win::UINT other = win::RegisterWindowMessageA("SomethingElse");
    EXPECT_NE(other, usr1);
    EXPECT_EQ(win::RegisterWindowMessageA(""), 0u);

    // On Linux the main thread's id equals the process id, so a thread of the child whose id
    // differs from its owner's is not the main one.
    win::DWORD otherThread = 0;
    win::HANDLE snap = win::CreateToolhelp32Snapshot(win::TH32CS_SNAPTHREAD, 0);
    win::THREADENTRY32 te{};
    te.dwSize = sizeof te;
    for (win::BOOL ok = win::Thread32First(snap, &te); ok; ok = win::Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == static_cast<win::DWORD>(child.pid) && te.th32ThreadID != te.th32OwnerProcessID)
            otherThread = te.th32ThreadID;
    win::CloseHandle(snap);
    ASSERT_NE(otherThread, 0u);

    // The thread exists and the message is valid, yet the post is refused because the target is
    // not a main thread.
    EXPECT_FALSE(win::PostThreadMessageA(otherThread, usr1, 0, 0));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_THREAD_ID);
    // The right thread but a message that names no signal: refused with the same code.
    EXPECT_FALSE(win::PostThreadMessageA(static_cast<win::DWORD>(child.pid), other, 0, 0));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_THREAD_ID);
    EXPECT_TRUE(win::PostThreadMessageA(static_cast<win::DWORD>(child.pid), usr1, 0, 0));
    const std::string want = std::to_string(child.pid) + " SIGUSR1";
    // Comparing with a list of exactly one line also shows that the two refused posts left no
    // entry.
    EXPECT_TRUE(jobchild::waitFor([&] { return jobchild::lines(log) == std::vector<std::string>{want}; }));
}

TEST(TickCount, CountsMillisecondsSinceBoot)
{
    // The first number in /proc/uptime is the time since boot in seconds, with a fraction.
    double up = 0;
    std::ifstream("/proc/uptime") >> up;
    const double tick = win::GetTickCount();
    // The tick count is 32 bits wide and starts again after about 49.7 days, so the expected value
    // is cut the same way: 5000000 s is 5000000000 ms, which becomes 705032704. The step through
    // uint64_t is needed because converting a double that is out of range straight to DWORD is
    // undefined.
    EXPECT_NEAR(tick, static_cast<double>(static_cast<win::DWORD>(static_cast<uint64_t>(up * 1000.0))), 5000.0);
    const win::DWORD a = win::GetTickCount();
    win::Sleep(50);
    const win::DWORD b = win::GetTickCount();
    // Unsigned subtraction gives the right distance even if the counter wraps between the two
    // readings. The lower bound leaves 5 ms of slack, the upper one allows for a busy machine.
    EXPECT_GE(b - a, 45u);
    EXPECT_LT(b - a, 10000u);
}

} // namespace
