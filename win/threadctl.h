// Threads of other processes in the stand-in layer: OpenThread by thread id,
// SuspendThread and ResumeThread with a suspend count per thread. Linux cannot
// stop one thread of another process, so a process is stopped (SIGSTOP) while
// any of its threads is suspended and continued (SIGCONT) when none is.
// Used by the job control and the job-object operations of the system layer.
#pragma once
#include "win/handle.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD THREAD_SUSPEND_RESUME = 0x0002;
inline constexpr DWORD THREAD_QUERY_INFORMATION = 0x0040;
inline constexpr DWORD THREAD_ALL_ACCESS = 0x001FFFFF;

// A handle to the thread `tid` of another process; 87 when no such thread
// exists, 5 for a thread of this process (its own threads have the handles of
// CreateThread). Closed with CloseHandle; not waitable.
HANDLE OpenThread(DWORD access, BOOL inheritHandle, DWORD tid);
// Raises the thread's suspend count and returns the previous one; the first
// suspended thread of a process stops the process. (DWORD)-1 with 6 for a
// handle that is no such thread, 5 when its process has ended.
DWORD SuspendThread(HANDLE thread);

// ---- Layer-internal ----

// ResumeThread's branch for handles of OpenThread: lowers the count and returns
// the previous one (0: it was not suspended); the last resumed thread of a
// process continues it. (DWORD)-1 with 6 for a handle of another kind.
DWORD resumeOpenedThread_(HANDLE thread);
// The suspend count of a thread (tests use it).
DWORD threadSuspendCount_(DWORD tid);

} // namespace win
