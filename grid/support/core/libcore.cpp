/*
 * Provides the process-wide services the containers build on: one-time lock creation, the
 * assertion report, and allocation wrappers that log failures. initLockOnce creates its own guard
 * lock first, then uses it to let one caller initialise each requested lock. The allocation
 * wrappers consult two hooks held in atomics, so a hook can be installed while other threads
 * allocate.
 */
#include "grid/support/core/libcore.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "win/system.h"

thread_local int32_t pux_errno = 0;

// The extern declaration in the header gives this constant external linkage; a plain const at
// namespace scope would be private to this source.
const int puxThreadSafe = 1;

namespace {

// The guard lock of initLockOnce and the word that elects its creator.
std::atomic<int> guardSpin{0};
std::atomic<bool> guardMade{false};
win::CRITICAL_SECTION guardLock;
std::atomic<int> locksMade{0};

std::atomic<vakLogHook> logHook{nullptr};
std::atomic<logAllocFailHook> allocFailHook{nullptr};

bool injectedFailure(const char* tag)
{
    // Loaded once into a local, so the pointer tested is the pointer called even if the hook is
    // changed meanwhile.
    const logAllocFailHook fails = allocFailHook.load(std::memory_order_acquire);
    return fails != nullptr && fails(tag);
}

constexpr int logErrLevel = 3;  // LOG_ERR

} // namespace

// The flag must start at 0 and stay with its lock for the lock's lifetime. The acquire load pairs
// with the release store below, so a caller that sees 1 also sees the initialised lock and can
// skip the guard.
int initLockOnce(int* flag, win::CRITICAL_SECTION* lock)
{
    // The flag is read outside the guard, so it is read and written atomically.
    std::atomic_ref<int> done(*flag);
    if (done.load(std::memory_order_acquire) != 0 || puxThreadSafe == 0)
        return puxThreadSafe;
    if (!guardMade.load(std::memory_order_acquire)) {
        // Only the first exchange returns 0, and guardSpin is never reset, so exactly one thread
        // initialises the guard. The others wait on guardMade, since guardSpin turns 1 before the
        // guard is usable.
        if (guardSpin.exchange(1, std::memory_order_acq_rel) == 0) {
            win::InitializeCriticalSection(&guardLock);
            guardMade.store(true, std::memory_order_release);
        } else {
            while (!guardMade.load(std::memory_order_acquire))
                win::Sleep(0);
        }
    }
    win::EnterCriticalSection(&guardLock);
    // Checked again because another thread may have finished the lock while this one waited for
    // the guard. Relaxed order is enough here, as the guard orders the accesses.
    if (done.load(std::memory_order_relaxed) == 0) {
        win::InitializeCriticalSection(lock);
        locksMade.fetch_add(1, std::memory_order_relaxed);
        done.store(1, std::memory_order_release);
    }
    win::LeaveCriticalSection(&guardLock);
    return puxThreadSafe;
}

int initLockOnceCount_()
{
    return locksMade.load(std::memory_order_relaxed);
}

void initHeader(msgHeader* hdr)
{
    *hdr = msgHeader{};
    hdr->version = 6;
}

void vakAssertFail_(const char* expr, const char* file, int line)
{
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    // abort need not flush streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

void setVakLogHook_(vakLogHook hook)
{
    logHook.store(hook, std::memory_order_release);
}

void setLogAllocFailHook_(logAllocFailHook fails)
{
    allocFailHook.store(fails, std::memory_order_release);
}

void* logMalloc(size_t size, const char* tag)
{
    void* p = injectedFailure(tag) ? nullptr : std::malloc(size);
    vakLogHook log = logHook.load(std::memory_order_acquire);
    // The size is cast because a variadic call does not convert size_t to the int that %d expects.
    if (p == nullptr && log != nullptr)
        log(logErrLevel, "%s:malloc() failed for size %d", tag, static_cast<int>(size));
    return p;
}

// When an injected failure returns null the old block is still the caller's, so the result should
// not overwrite the only pointer to it.
void* logRealloc(void* block, size_t size, const char* tag)
{
    void* p = injectedFailure(tag) ? nullptr : std::realloc(block, size);
    vakLogHook log = logHook.load(std::memory_order_acquire);
    if (p == nullptr && log != nullptr)
        log(logErrLevel, "%s:realloc() failed for size %d", tag, static_cast<int>(size));
    return p;
}

void* logCalloc(size_t count, size_t size, const char* tag)
{
    void* p = injectedFailure(tag) ? nullptr : std::calloc(count, size);
    vakLogHook log = logHook.load(std::memory_order_acquire);
    if (p == nullptr && log != nullptr)
        log(logErrLevel, "%s:calloc() failed for count %d size %d", tag, static_cast<int>(count),
            static_cast<int>(size));
    return p;
}
