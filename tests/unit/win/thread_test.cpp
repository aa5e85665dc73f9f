// Threads of the stand-in layer: suspension, exit codes, auto-closed handles and
// waits that return only when the thread is gone.
#include "win/thread.h"

#include <atomic>
#include <gtest/gtest.h>
#include "tests/unit/pollfor.h"
#include "win/lasterror.h"
#include "win/system.h"

using namespace win;

TEST(Thread, SuspendedThreadRunsOnlyAfterResumeAndKeepsItsExitCode)
{
    static std::atomic<int> ran{0};
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 4096, [](void* p) -> DWORD {
        ran = 1;
        return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p));
    }, reinterpret_cast<void*>(uintptr_t{4242}), CREATE_SUSPENDED, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, GetCurrentThreadId());
    Sleep(50);
    EXPECT_EQ(ran.load(), 0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_HIGHEST);
    EXPECT_FALSE(SetThreadPriority(t, 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(ran.load(), 1);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 4242u);
    EXPECT_TRUE(CloseHandle(t));
}

TEST(Thread, WaitReturnsWhenTheThreadIsGone)
{
    // The threads wait for an event, so none can end before all are counted,
    // however loaded the machine is.
    static HANDLE release;
    static std::atomic<int> lastSteps{0};
    release = CreateEventA(nullptr, TRUE_, FALSE_, nullptr);
    lastSteps = 0;
    int before = processThreadCount_();
    HANDLE hs[8];
    for (auto& h : hs)
        h = CreateThread(nullptr, 0, [](void*) -> DWORD {
            // Destroyed among the thread's last steps, after its routine has
            // returned: a wait that returns before them has not waited for the
            // thread to be gone.
            struct lastStep {
                ~lastStep() { ++lastSteps; }
            };
            thread_local lastStep step;
            (void)&step;
            WaitForSingleObject(release, INFINITE);
            return 0;
        }, nullptr, 0, nullptr);
    EXPECT_EQ(processThreadCount_(), before + 8);
    SetEvent(release);
    for (auto& h : hs) {
        EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
    EXPECT_EQ(lastSteps.load(), 8);
    // The system drops a joined thread from the process's list a moment after
    // the join has returned (the kernel wakes the joiner before it reaps the
    // thread), so the count is polled for: no thread is left over.
    EXPECT_TRUE(testutil::pollFor([&] { return processThreadCount_() == before; }, std::chrono::milliseconds(2000)))
        << processThreadCount_() << " threads, " << before << " before";
    CloseHandle(release);
}

TEST(Thread, BeginThreadHandleClosesWhenTheThreadEnds)
{
    static HANDLE go;
    go = CreateEventA(nullptr, TRUE_, FALSE_, nullptr);
    size_t handles = openHandleCount_();
    uintptr_t h = _beginthread([](void*) { WaitForSingleObject(go, INFINITE); }, 0, nullptr);
    ASSERT_NE(h, static_cast<uintptr_t>(-1));
    HANDLE th = reinterpret_cast<HANDLE>(h);
    EXPECT_EQ(WaitForSingleObject(th, 0), WAIT_TIMEOUT);
    SetEvent(go);
    for (int i = 0; i < 500 && openHandleCount_() != handles; ++i)
        Sleep(10);
    EXPECT_EQ(openHandleCount_(), handles);
    EXPECT_EQ(WaitForSingleObject(th, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(go);
}
