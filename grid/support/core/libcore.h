// Core of VAK's client library: the per-thread API error number, the thread-safe
// switch with the once-lock that creates the library's locks on first use, the
// message header with its initialiser, the assertion report of the containers,
// the hook through which the allocation wrappers log, and those wrappers.
// Every module of grid/ builds on it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "win/sync.h"

// The calling thread's API error number (0 in a new thread); its values index
// the texts of pux_strerror (grid/support/core/errtext.h).
extern thread_local int32_t pux_errno;

// The library's thread-safe switch: 1, never changed. While it were 0,
// initLockOnce would create no locks and tell its callers not to lock.
extern const int puxThreadSafe;

// Creates `lock` once: when the switch is on and *flag is 0, initialises the
// critical section and sets *flag to 1, under a process-wide guard lock that is
// itself created once (an atomic exchange, other callers yield until it exists).
// Returns the switch; callers enter and leave `lock` only when it is non-zero.
int initLockOnce(int* flag, win::CRITICAL_SECTION* lock);

// Test hook: the number of locks initLockOnce has initialised in this process.
int initLockOnceCount_();

// VAK's 28-byte message header: seven XDR integers in this order.
struct msgHeader {
    int32_t version;    // 6 in every message the library sends
    int32_t opCode;
    int32_t length;     // body bytes behind the header
    int32_t reserved3;  // 0
    int32_t status;     // 0 in requests; the server's error number in a reply
    int32_t options;    // 0 on the wire; scratch bits of nested record routines
    int32_t reserved6;  // 0
};

// Sets all seven words to 0, then the version to 6.
void initHeader(msgHeader* hdr);

// The containers' assertion: when `expr` is false, prints
// "Assertion failed: <expr>, file <file>, line <line>" on standard error and
// aborts. The file and line are the containers' own fixed names and numbers.
#define VAK_ASSERT(expr, file, line) \
    ((expr) ? static_cast<void>(0) : vakAssertFail_(#expr, (file), (line)))
[[noreturn]] void vakAssertFail_(const char* expr, const char* file, int line);

// Where the library logs before its logger is in the tree: the logger installs
// its logMessage(level, format, ...) here; null (the start) drops the messages.
using vakLogHook = void (*)(int level, const char* fmt, ...);
void setVakLogHook_(vakLogHook hook);

// The runtime allocator; a failure is logged at LOG_ERR with the caller's tag
// ("<tag>:malloc() failed for size <n>", and likewise for realloc and calloc)
// and the allocator's null is returned.
void* logMalloc(size_t size, const char* tag);
void* logRealloc(void* block, size_t size, const char* tag);
void* logCalloc(size_t count, size_t size, const char* tag);
// Test seam of the three wrappers: while set, an allocation whose tag makes
// `fails` return true fails as the allocator's would (logged, null; realloc
// leaves the block alone). Null (the start) fails nothing.
using logAllocFailHook = bool (*)(const char* tag);
void setLogAllocFailHook_(logAllocFailHook fails);
