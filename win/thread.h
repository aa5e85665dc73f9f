// Threads of the stand-in layer: CreateThread and _beginthread over POSIX threads
// (stacks of at least 256 KiB whatever the caller asks), suspension until
// ResumeThread, exit codes, priorities and queued APCs for alertable waits.
// A thread handle is signalled once the thread has ended; a wait on it returns
// only after the thread is gone.
#pragma once
#include <cstddef>
#include <cstdint>
#include "win/handle.h"
#include "win/sync.h"
#include "win/types.h"

namespace win {

using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;
using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);
using PAPCFUNC = void (*)(ULONG_PTR data);

inline constexpr DWORD CREATE_SUSPENDED = 0x4;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr SIZE_T minThreadStack = 256 * 1024;
inline constexpr SIZE_T defaultThreadStack = 1024 * 1024;

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// Stack size 0 gives 1 MiB; smaller sizes are raised to 256 KiB.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD creationFlags, DWORD* threadId);
// Starts start(arg) on a thread whose handle is closed when the thread ends.
// Returns the handle, or (uintptr_t)-1 with the last error set.
uintptr_t _beginthread(void (*start)(void* arg), unsigned stackSize, void* arg);

// Previous suspend count (1 for a thread created suspended, else 0), or (DWORD)-1.
// Handles of OpenThread (win/threadctl.h) lower their suspend count instead.
DWORD ResumeThread(HANDLE thread);
// The priority is recorded and reported back; Linux threads of the normal
// scheduling class all run at one priority.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
DWORD GetCurrentThreadId();

// Queues fn(data) to run in the thread at its next alertable wait.
DWORD QueueUserAPC(PAPCFUNC fn, HANDLE thread, ULONG_PTR data);

// For the wait calls: runs the calling thread's queued APCs, true when any ran;
// and the descriptor that polls readable while APCs are queued for it.
bool runQueuedApcs_();
int apcWaitFd_();

// Number of threads of this process as the system counts them (tests use it).
int processThreadCount_();

} // namespace win
