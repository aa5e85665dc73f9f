/*
 * Checks the thread wrappers: mutexes, events, creation, exit, join and per-thread keys. The
 * worker test holds two threads at one event, lets them add to a shared counter under a lock, and
 * compares the total after both joins. The other tests cover the event's reset, the exit code with
 * stack unwinding, and keys seen from two threads.
 */
#include "grid/support/sys/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

struct shared {
    win::CRITICAL_SECTION lock;
    win::HANDLE go = nullptr;
    int counter = 0;
    std::atomic<bool> destroyed{false};
};

// Its destructor leaves a trace in the shared record, which proves that threadExit unwound the
// stack.
struct marker {
    shared* s;
    ~marker() { s->destroyed = true; }
};

unsigned worker(void* p)
{
    auto* s = static_cast<shared*>(p);
    threadEventWait(s->go);
    for (int i = 0; i < 1000; ++i) {
        threadMutexLock(&s->lock);
        threadMutexLock(&s->lock);  // recursive
        ++s->counter;
        threadMutexUnlock(&s->lock);
        // Both unlocks are needed: a recursive lock stays held until each lock call has been
        // matched.
        threadMutexUnlock(&s->lock);
    }
    return 7;
}

unsigned exiter(void* p)
{
    marker m{static_cast<shared*>(p)};
    threadExit(42);
}

TEST(Threads, EventLockCreateJoin)
{
    shared s;
    threadMutexInit(&s.lock);
    ASSERT_EQ(threadEventCreate(&s.go), 0);
    win::HANDLE th[2] = {};
    for (auto& t : th) {
        ASSERT_EQ(threadCreate(&t, worker, &s), 0);
    }
    unsigned codes[2] = {};
    for (int i = 0; i < 2; ++i) {
        // Signal until this thread has taken a signal and ended.
        do {
            // One signal releases one waiter, and either thread may take it, so a single signal
            // per thread would not show which one ended. The loop repeats until th[i] itself has
            // finished.
            threadEventSignal(s.go);
        } while (win::WaitForSingleObject(th[i], 10) == win::WAIT_TIMEOUT);
        threadJoin(th[i], &codes[i]);
    }
    EXPECT_EQ(codes[0], 7u);
    EXPECT_EQ(codes[1], 7u);
    // Two workers of 1000 rounds each; a lost update would leave less.
    EXPECT_EQ(s.counter, 2000);
    threadEventClose(&s.go);
    EXPECT_EQ(s.go, nullptr);
    EXPECT_EQ(threadEventClose(&s.go), 0);
    threadMutexDestroy(&s.lock);
}

TEST(Threads, EventIsAutoReset)
{
    win::HANDLE ev = nullptr;
    ASSERT_EQ(threadEventCreate(&ev), 0);
    EXPECT_EQ(win::WaitForSingleObject(ev, 0), win::WAIT_TIMEOUT);  // starts unsignalled
    threadEventSignal(ev);
    EXPECT_EQ(win::WaitForSingleObject(ev, 0), win::WAIT_OBJECT_0);
    EXPECT_EQ(win::WaitForSingleObject(ev, 0), win::WAIT_TIMEOUT);
    threadEventClose(&ev);
}

TEST(Threads, ExitEndsTheThreadWithItsCodeAndUnwinds)
{
    shared s;
    win::HANDLE th = nullptr;
    ASSERT_EQ(threadCreate(&th, exiter, &s), 0);
    unsigned code = 0;
    threadJoin(th, &code);
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(s.destroyed);
    EXPECT_NE(threadCreate(nullptr, exiter, &s), 0);
}

TEST(Threads, KeysHoldOneValuePerThread)
{
    win::DWORD key = 0;
    ASSERT_EQ(threadKeyCreate(&key), 0);
    int v = 3;
    EXPECT_EQ(threadKeyGet(key), nullptr);
    threadKeySet(key, &v);
    EXPECT_EQ(threadKeyGet(key), &v);
    struct arg {
        win::DWORD key;
        // Starts non-null, so the null found later must have been written by the thread.
        void* seen;
    } a{key, &v};
    win::HANDLE th = nullptr;
    ASSERT_EQ(threadCreate(&th, [](void* p) -> unsigned {
        auto* x = static_cast<arg*>(p);
        x->seen = threadKeyGet(x->key);
        return 0;
    }, &a), 0);
    threadJoin(th, nullptr);
    EXPECT_EQ(a.seen, nullptr);
    threadKeyDelete(key);
    EXPECT_EQ(threadKeyGet(key), nullptr);
    threadNop();
}

} // namespace
