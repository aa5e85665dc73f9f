// Events, mutexes and the wait calls of the stand-in layer.
#include "win/sync.h"

#include <atomic>
#include <thread>
#include <gtest/gtest.h>
#include "win/lasterror.h"
#include "win/process.h"
#include "win/system.h"
#include "win/thread.h"

using namespace win;

namespace {

// Owns n unnamed events that start unsignalled and closes them when it goes out of scope. Slots
// from n upwards stay null, and count must not exceed MAXIMUM_WAIT_OBJECTS because the loop fills
// h without a bound check.
struct Events {
    HANDLE h[MAXIMUM_WAIT_OBJECTS] = {};
    DWORD n;
    explicit Events(DWORD count, BOOL manual = TRUE_) : n(count)
    {
        for (DWORD i = 0; i < n; ++i)
            h[i] = CreateEventA(nullptr, manual, FALSE_, nullptr);
    }
    ~Events()
    {
        for (DWORD i = 0; i < n; ++i)
            CloseHandle(h[i]);
    }
};

} // namespace

TEST(Wait, LowestSignalledIndexWinsAndManualEventsStaySet)
{
    Events ev(64);
    ASSERT_TRUE(SetEvent(ev.h[63]));
    // Set after event 63, so a result of 17 shows that the index decides and not the order of
    // setting.
    ASSERT_TRUE(SetEvent(ev.h[17]));
    EXPECT_EQ(WaitForMultipleObjects(64, ev.h, FALSE_, 0), WAIT_OBJECT_0 + 17);
    // The same answer a second time shows that the first wait did not reset the event.
    EXPECT_EQ(WaitForMultipleObjects(64, ev.h, FALSE_, 0), WAIT_OBJECT_0 + 17);
    ASSERT_TRUE(ResetEvent(ev.h[17]));
    EXPECT_EQ(WaitForMultipleObjects(64, ev.h, FALSE_, 0), WAIT_OBJECT_0 + 63);
}

TEST(Wait, AutoResetEventReleasesOneWait)
{
    // Created already signalled: the first wait uses that signal up, so the second finds nothing
    // and times out at once.
    HANDLE e = CreateEventA(nullptr, FALSE_, TRUE_, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(Wait, TimesOutAfterTheTimeAndWakesOnSetFromAnotherThread)
{
    HANDLE e = CreateEventA(nullptr, TRUE_, FALSE_, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e, 100), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));

    // The event travels as the thread's parameter, since a lambda without captures is needed here.
    // The 50 ms delay lets the main thread block first, so the wait is woken rather than satisfied
    // on entry.
    HANDLE t = CreateThread(nullptr, 0, [](void* p) -> DWORD {
        Sleep(50);
        SetEvent(static_cast<HANDLE>(p));
        return 0;
    }, e, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
    // The thread must be finished before its event is closed below.
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    CloseHandle(t);
    CloseHandle(e);
}

// One failing call. A count above 2 selects the array of null handles; smaller counts use two live
// events, so the fault under test is the only one present.
struct BadWaitCase {
    const char* name;
    DWORD count;
    bool badHandle;
    BOOL waitAll;
    DWORD err;
};

TEST(Wait, BadCallsFailWithTheWindowsError)
{
    Events ev(64);
    // All 65 entries are null, yet the expected error is the one for a bad parameter: the count is
    // judged before the handles.
    HANDLE big[65] = {};
    const BadWaitCase cases[] = {
        {"no handles", 0, false, FALSE_, ERROR_INVALID_PARAMETER},
        {"65 handles", 65, false, FALSE_, ERROR_INVALID_PARAMETER},
        {"closed handle", 2, true, FALSE_, ERROR_INVALID_HANDLE},
        {"wait-all", 2, false, TRUE_, ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE hs[2] = {ev.h[0], ev.h[1]};
        // A value that did name an event, closed again before the wait, so it is stale rather than
        // null.
        HANDLE closed = CreateEventA(nullptr, TRUE_, TRUE_, nullptr);
        CloseHandle(closed);
        if (c.badHandle)
            hs[1] = closed;
        const HANDLE* arg = c.count > 2 ? big : hs;
        // Two rows in a row expect ERROR_INVALID_PARAMETER; without the reset the second could
        // pass on the first one's error.
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, arg, c.waitAll, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.err);
    }
}

TEST(Mutex, RecursiveOwnershipAndNotOwnerRelease)
{
    // The creator owns the mutex from the start, so the wait below makes two holds. That is why
    // two releases succeed further down and the third fails.
    HANDLE m = CreateMutexA(nullptr, TRUE_, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owner may take it again
    // A second thread cannot take it while this one holds it, nor release it.
    struct Args { HANDLE m; DWORD wait; DWORD release; } a{m, 0, 0};
    HANDLE t = CreateThread(nullptr, 0, [](void* p) -> DWORD {
        auto* a = static_cast<Args*>(p);
        a->wait = WaitForSingleObject(a->m, 0);
        // The error is fetched inside the thread because the last error belongs to the thread that
        // made the call.
        a->release = ReleaseMutex(a->m) ? 0 : GetLastError();
        return 0;
    }, &a, 0, nullptr);
    // The thread writes into a on this stack frame, so it has to end before a is read.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(a.wait, WAIT_TIMEOUT);
    EXPECT_EQ(a.release, ERROR_NOT_OWNER);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    // Released twice, it is free for the other thread.
    a = {m, 0, 0};
    t = CreateThread(nullptr, 0, [](void* p) -> DWORD {
        auto* a = static_cast<Args*>(p);
        a->wait = WaitForSingleObject(a->m, 0);
        a->release = ReleaseMutex(a->m) ? 0 : GetLastError();
        return 0;
    }, &a, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(a.wait, WAIT_OBJECT_0);
    EXPECT_EQ(a.release, 0u);
    CloseHandle(m);
}

TEST(Event, NamedEventIsSharedWithinTheProcess)
{
    HANDLE a = CreateEventA(nullptr, TRUE_, FALSE_, "event0-7");
    // The last error tells a new object from an existing one even though both calls succeed, so it
    // is read before any other call can change it.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE b = CreateEventA(nullptr, TRUE_, FALSE_, "event0-7");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_NE(a, b);
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    // Events and mutexes share one set of names, so a name held by an event cannot be given to a
    // mutex.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE_, "event0-7"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_FALSE(CloseHandle(b));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Wait, QueuedApcEndsOnlyAnAlertableWait)
{
    HANDLE e = CreateEventA(nullptr, TRUE_, FALSE_, nullptr);
    struct Args { HANDLE e; DWORD first; DWORD second; } a{e, 0, 0};
    // Static so that the capture-free APC routine can reach it. The routine adds its argument, so
    // 5 means exactly one run; two would give 10.
    static std::atomic<int> apcRuns{0};
    HANDLE t = CreateThread(nullptr, 0, [](void* p) -> DWORD {
        auto* a = static_cast<Args*>(p);
        // The event is never set, so only the APC can end this endless wait, and the next one has
        // to run out its 200 ms.
        a->first = WaitForSingleObjectEx(a->e, INFINITE, TRUE_);
        a->second = WaitForSingleObject(a->e, 200);  // not alertable: the APC waits
        return 0;
    }, &a, 0, nullptr);
    ASSERT_NE(t, nullptr);
    Sleep(50);
    ASSERT_NE(QueueUserAPC([](ULONG_PTR d) { apcRuns += static_cast<int>(d); }, t, 5), 0u);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(a.first, WAIT_IO_COMPLETION);
    EXPECT_EQ(a.second, WAIT_TIMEOUT);
    EXPECT_EQ(apcRuns.load(), 5);
    CloseHandle(t);
    CloseHandle(e);
}

TEST(Mutex, OpenNamedMutexSharesTheObject)
{
    // Opening never creates: the name does not exist until CreateMutexA below makes it.
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE_, "mutex-open-1"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE made = CreateMutexA(nullptr, TRUE_, "mutex-open-1");
    ASSERT_NE(made, nullptr);
    HANDLE opened = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE_, "mutex-open-1");
    ASSERT_NE(opened, nullptr);
    // Owned through one handle, released through the other by the same thread.
    EXPECT_TRUE(ReleaseMutex(opened));
    // Ownership was taken once, at creation, and the release through the other handle ended it.
    EXPECT_FALSE(ReleaseMutex(made));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    HANDLE ev = CreateEventA(nullptr, TRUE_, FALSE_, "event-not-mutex");
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE_, "event-not-mutex"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE_, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenMutexA(0x10000000, FALSE_, "mutex-open-1"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Forced failures of the test hook.
    setNamedMutexFailures_(ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE_, "mutex-open-1"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE_, "mutex-open-1"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The forced errors last until zeros clear them; otherwise the next open would fail as well.
    setNamedMutexFailures_(0, 0);
    HANDLE again = OpenMutexA(SYNCHRONIZE, FALSE_, "mutex-open-1");
    EXPECT_NE(again, nullptr);
    CloseHandle(again);
    CloseHandle(ev);
    CloseHandle(opened);
    CloseHandle(made);
}

TEST(SyncStandIn, TryEnterCriticalSectionRefusesWhileAnotherThreadHoldsIt)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EXPECT_EQ(TryEnterCriticalSection(&cs), TRUE_);
    EXPECT_EQ(TryEnterCriticalSection(&cs), TRUE_);  // again by its owner
    // Neither TRUE_ nor FALSE_, so a thread that stored no result would be noticed.
    std::atomic<int> other{-1};
    std::thread t([&] {
        other = TryEnterCriticalSection(&cs);
        if (other == TRUE_)
            LeaveCriticalSection(&cs);
    });
    t.join();
    EXPECT_EQ(other.load(), FALSE_);
    // One leave for each successful enter; after only one the section would still be held.
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    std::thread u([&] {
        other = TryEnterCriticalSection(&cs);
        if (other == TRUE_)
            LeaveCriticalSection(&cs);
    });
    u.join();
    EXPECT_EQ(other.load(), TRUE_);
    DeleteCriticalSection(&cs);
}
