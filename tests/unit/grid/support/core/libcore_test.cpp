/*
 * Checks the low-level helpers: creating a lock once among racing threads, an error number per
 * thread, header initialisation, the assertion that ends the process and the allocation wrappers
 * that report failures. The lock counter and the log hook are shared by the whole process, so the
 * tests compare counter differences and take the hook out again when done. The allocation test
 * needs the limit set by the sanitizer options and is skipped in other builds.
 */
#include "grid/support/core/libcore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
// Allocations above 1 MiB fail (and return null) in this program, so that the
// allocation wrappers' failure path can be shown.
extern "C" const char* __asan_default_options()
{
    // The sanitizer runtime calls this function at start-up. Without the first option an oversized
    // request would end the process instead of returning null.
    return "allocator_may_return_null=1:max_allocation_size_mb=1";
}
#endif

namespace {

TEST(InitLockOnce, EightThreadsAtOnceCreateOneLock)
{
    const int before = initLockOnceCount_();
    int flag = 0;
    win::CRITICAL_SECTION lock;
    constexpr int nThreads = 8;
    std::latch start(nThreads);
    std::atomic<int> results{0};
    int inside = 0;  // changed only under the lock
    std::vector<std::thread> threads;
    for (int i = 0; i < nThreads; ++i)
        threads.emplace_back([&] {
            // Holds every thread until all eight have arrived, so that the first calls overlap as
            // far as possible.
            start.arrive_and_wait();
            const int rc = initLockOnce(&flag, &lock);
            results.fetch_add(rc);
            for (int k = 0; k < 1000; ++k) {
                win::EnterCriticalSection(&lock);
                // A plain int on purpose: if the threads did not share one properly created lock,
                // increments could be lost and the total fall short of 8000.
                ++inside;
                win::LeaveCriticalSection(&lock);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(results.load(), nThreads);  // every caller is told to lock
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(initLockOnceCount_() - before, 1);
    EXPECT_EQ(inside, nThreads * 1000);
    // A later call creates nothing; another flag gets its own lock.
    EXPECT_EQ(initLockOnce(&flag, &lock), 1);
    EXPECT_EQ(initLockOnceCount_() - before, 1);
    int flag2 = 0;
    win::CRITICAL_SECTION lock2;
    EXPECT_EQ(initLockOnce(&flag2, &lock2), 1);
    EXPECT_EQ(initLockOnceCount_() - before, 2);
    // The locks may be deleted here because the threads that used them have been joined.
    win::DeleteCriticalSection(&lock);
    win::DeleteCriticalSection(&lock2);
}

TEST(PuxErrno, EachThreadHasItsOwn)
{
    pux_errno = 27;
    int seen = -1;
    std::thread t([&] {
        seen = pux_errno;
        pux_errno = 118;
    });
    t.join();
    // The new thread starts at 0, not at this thread's 27, and its 118 does not come back here.
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(pux_errno, 27);
}

TEST(InitHeader, ZeroesEveryWordThenSetsVersionSix)
{
    msgHeader h;
    // Fills the header with a non-zero pattern, so a word that initHeader missed would show up.
    std::memset(&h, 0x5a, sizeof h);
    initHeader(&h);
    const int32_t* w = reinterpret_cast<const int32_t*>(&h);
    // Guards the view as seven words: a new field or padding would stop the build rather than
    // escape the loop.
    static_assert(sizeof(msgHeader) == 7 * sizeof(int32_t));
    EXPECT_EQ(w[0], 6);
    for (int i = 1; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w[i], 0);
    }
}

TEST(VakAssertDeathTest, ReportsExpressionFileAndLine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int* T = nullptr;
    EXPECT_DEATH(VAK_ASSERT(T, "../hash", 138), "Assertion failed: T, file \\.\\./hash, line 138\n");
    int x = 1;
    VAK_ASSERT(x == 1, "../hash", 1);  // a true expression goes on
}

// Kept at namespace scope because the hook is a plain function that receives no context pointer.
std::vector<std::string> logged;
std::vector<int> levels;

// The log hook of the allocation case, which runs in the sanitizer build only.
[[maybe_unused]] void captureLog(int level, const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    levels.push_back(level);
    logged.emplace_back(buf);
}

TEST(LogAlloc, FailuresGoToTheInstalledHookWithTheTag)
{
#ifndef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "needs the sanitizer build's allocation limit";
#else
    // Above the limit of 1 MiB, which is 1048576 bytes.
    constexpr size_t tooBig = 2000000;
    // Without a hook the result alone tells.
    setVakLogHook_(nullptr);
    EXPECT_EQ(logMalloc(tooBig, "quiet()"), nullptr);
    EXPECT_TRUE(logged.empty());

    setVakLogHook_(captureLog);
    void* small = logMalloc(16, "ok()");
    ASSERT_NE(small, nullptr);
    // The result is not stored in small: a failed realloc leaves the old block allocated, and
    // overwriting the pointer would leak it.
    EXPECT_EQ(logRealloc(small, tooBig, "grow()"), nullptr);  // the old block stays
    small = logRealloc(small, 32, "grow()");
    ASSERT_NE(small, nullptr);
    std::free(small);
    EXPECT_EQ(logMalloc(tooBig, "chanEnqueHeader()"), nullptr);
    EXPECT_EQ(logCalloc(2, tooBig, "table()"), nullptr);
    void* zeroed = logCalloc(4, 8, "table()");
    ASSERT_NE(zeroed, nullptr);
    std::free(zeroed);
    setVakLogHook_(nullptr);

    const std::vector<std::string> want = {
        "grow():realloc() failed for size 2000000",
        "chanEnqueHeader():malloc() failed for size 2000000",
        "table():calloc() failed for count 2 size 2000000",
    };
    // Exactly three entries: the requests that succeeded, of 16, 32 and 4 times 8 bytes, must log
    // nothing.
    EXPECT_EQ(logged, want);
    EXPECT_EQ(levels, std::vector<int>(3, 3));  // LOG_ERR
#endif
}

} // namespace
