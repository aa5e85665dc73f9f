// Process handles of the stand-in layer over Linux process descriptors (pidfd):
// a process handle is signalled when the process has ended, so process exits are
// waited on with the same wait calls as events and threads. Also the layer's
// small internal start of a child from an argument vector (no shell).
#pragma once
#include "win/handle.h"
#include "win/thread.h"
#include "win/types.h"

namespace win {

using UINT = unsigned int;

inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// A handle to process `pid`. Opening a child this process already holds a handle
// to gives a handle to the same object, so its exit is collected once.
// A process that does not exist gives last error 87.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD pid);
// STILL_ACTIVE (259) while the process runs. For an ended child: its exit code
// (the low 8 bits the system keeps), the full code given to TerminateProcess
// when that ended it, or 128 + the signal number when a signal ended it.
// An ended process that is not this process's child has no code: last error 50.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);
// Kills the process (SIGKILL) and records `exitCode` as its exit code.
// A process that has already ended gives last error 5.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
DWORD GetProcessId(HANDLE process);
DWORD GetCurrentProcessId();
// Ends the process at once (standard streams flushed) with `exitCode`; a parent
// sees its low 8 bits.
[[noreturn]] void ExitProcess(UINT exitCode);

// Starts argv[0] (a path; no search, no shell) with argv and the caller's
// environment, signals at their defaults. Fills `pi` with a process handle and a
// second handle to the same process in place of its first thread (both to be
// closed); the thread id is the process id. 0, or a Windows error code.
DWORD startProcessArgv_(const char* const* argv, PROCESS_INFORMATION* pi);

} // namespace win
