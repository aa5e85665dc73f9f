// Process creation of the stand-in layer: CreateProcessA from a command line that
// is split into an argument vector by the Windows runtime's rules, with an
// environment block, a working directory, standard-handle redirection, handle
// inheritance and priority classes as nice values; the child is started without a
// shell. Also the handle calls that process creation needs: anonymous pipes,
// standard handles, the inherit flag, duplication, and the times, memory and
// priority of a process. Used by the system layer's process start and wait.
//
// Descriptors: a handle made here for a descriptor (a pipe end, a standard
// handle) is a table object that owns the descriptor; a socket is its descriptor
// value cast to a HANDLE. Every descriptor is close-on-exec until it is made
// inheritable (SetHandleInformation with HANDLE_FLAG_INHERIT, DuplicateHandle or
// an inheritable pipe); only inheritable descriptors pass to a child.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>
#include "win/clock.h"
#include "win/process.h"
#include "win/sync.h"
#include "win/types.h"

namespace win {

// Creation flags.
inline constexpr DWORD DEBUG_PROCESS = 0x00000001;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

// Priority classes; each is a nice value here (see docs/procstart.md).
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD IDLE_PRIORITY_CLASS = 0x00000040;
inline constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080;
inline constexpr DWORD REALTIME_PRIORITY_CLASS = 0x00000100;
inline constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x00004000;
inline constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x00008000;
// The nice value of a priority class, or 100 for a value that is no class.
int priorityClassNice_(DWORD priorityClass);
// The class nearest to a nice value.
DWORD nicePriorityClass_(int nice);

// Start-up information.
inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
inline constexpr WORD SW_HIDE = 0;

struct STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;   // accepted and not used
    LPSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};

// Splits a command line into arguments by the Windows runtime's rules: the first
// argument (the program) runs to the next blank or tab, or between double quotes
// when it starts with one, without escapes; in the others, blanks and tabs
// separate arguments outside double quotes, a double quote opens or closes a
// quoted part, "" inside a quoted part is one literal quote, 2n backslashes
// before a quote give n backslashes, 2n+1 give n and a literal quote, and
// backslashes not before a quote stay as they are. Returns a heap vector (one
// block, freed with std::free) ending in null, with the count in *argc; null
// with last error 87 (null line) or 8.
char** commandLineToArgv_(LPCSTR commandLine, int* argc);

// Starts a program. The program is `applicationName` when given, else the first
// argument of the command line, looked up in PATH when it holds no '/'. The
// command line gives the argument vector (commandLineToArgv_). The environment
// block is "NAME=value" strings, each ended by a NUL, with one more NUL at the
// end; null gives the caller's environment. With inheritHandles FALSE only the
// standard handles pass to the child. With STARTF_USESTDHANDLES the child's
// standard input, output and error are the start-up information's handles (a
// null one: /dev/null); otherwise they are the process's standard handles
// (GetStdHandle). The priority class in the flags sets the child's nice value
// (raising it needs the privilege; without it the child keeps the caller's); a
// class the caller's own nice value falls in leaves the child at that value.
// CREATE_NEW_PROCESS_GROUP gives the child a process group of its own;
// CREATE_NEW_CONSOLE, CREATE_NO_WINDOW, DETACHED_PROCESS and
// CREATE_BREAKAWAY_FROM_JOB are accepted (no consoles or jobs here);
// DEBUG_PROCESS makes the calling thread the child's debugger (win/jqm.h);
// CREATE_SUSPENDED and CREATE_UNICODE_ENVIRONMENT fail with 50.
// The child starts with SIGPIPE and SIGCHLD at their defaults and no signal
// blocked. The process and "thread" handles of `pi` are two handles to the same
// process (Linux has no separate first-thread object); the thread id is the
// process id. Failures: 2 (no such program), 5 (not executable), 267 (bad
// working directory), 193 (not a program), 87, 50, 8.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    void* environment, LPCSTR currentDirectory, STARTUPINFOA* startupInfo,
                    PROCESS_INFORMATION* pi);

inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;

// The pseudo handle of the calling process (not closed).
HANDLE GetCurrentProcess();

// Standard handles. The process starts with handles for its descriptors 0, 1
// and 2; SetStdHandle changes only which handle GetStdHandle gives (and so what
// a child gets by default), never the process's own descriptors.
inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);
HANDLE GetStdHandle(DWORD which);
BOOL SetStdHandle(DWORD which, HANDLE h);

// An anonymous pipe: both ends inheritable when the attributes say so. The size
// is a hint. Closed with CloseHandle.
BOOL CreatePipe(HANDLE* readPipe, HANDLE* writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD size);

// The inherit flag of a descriptor handle or socket. Other objects cannot pass to
// a child: clearing their flag succeeds, setting it fails with 50.
inline constexpr DWORD HANDLE_FLAG_INHERIT = 0x1;
BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags);
BOOL GetHandleInformation(HANDLE h, DWORD* flags);

// Duplicates a handle within the calling process (both process arguments the
// current process). A descriptor gets a new descriptor with its own inherit flag
// (a socket stays a descriptor value); any other object gets a second handle to
// the same object. Access other than DUPLICATE_SAME_ACCESS's is not supported.
inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options);

// The descriptor behind a descriptor handle or socket, or -1 with last error 6.
int handleDescriptor_(HANDLE h);
// A new handle that owns `fd` (close-on-exec is left as it is), or null.
HANDLE descriptorHandle_(int fd);
// A new handle for the runtime descriptor `fd` that does not own it: closing the
// handle leaves the descriptor open (and the runtime keeps it). Null with last
// error 6 when `fd` is not open.
HANDLE borrowDescriptorHandle_(int fd);
// The runtime's descriptor for a handle: the handle's descriptor is taken over
// (the handle is closed) and returned, or -1 with errno EBADF.
int _open_osfhandle(intptr_t handle, int flags);
// The runtime's stream over a descriptor, and the descriptor's close.
FILE* _fdopen(int fd, const char* mode);
int _close(int fd);

// CPU times of a process (kernel and user) in 100-ns units; creation and exit
// times are not kept and read 0. Works for the caller and for its children until
// their exit status has been collected; otherwise last error 5.
BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);

struct PROCESS_MEMORY_COUNTERS {
    DWORD cb;
    DWORD PageFaultCount;
    uint64_t PeakWorkingSetSize;
    uint64_t WorkingSetSize;
    uint64_t QuotaPeakPagedPoolUsage;
    uint64_t QuotaPagedPoolUsage;
    uint64_t QuotaPeakNonPagedPoolUsage;
    uint64_t QuotaNonPagedPoolUsage;
    uint64_t PagefileUsage;      // bytes swapped out
    uint64_t PeakPagefileUsage;
};
// Memory of a running process in bytes (resident set and its peak, swap, major
// faults). A process that has ended has no memory left: last error 5.
// An ended process that the job-monitoring scanner followed reports its last
// sample (times too, in GetProcessTimes).
BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb);
// Test hook: process `pid` reports these figures (bytes) while it runs; pid 0
// forgets every fixed process.
void setProcessMemoryForTest_(DWORD pid, uint64_t workingSet, uint64_t pagefile);

// Access right of OpenProcess for SetPriorityClass (handles here carry every right).
inline constexpr DWORD PROCESS_SET_INFORMATION = 0x0200;

// Priority class of a process (the pseudo handle or a process handle): the
// class nearest to its nice value; 0 with the last error on failure.
DWORD GetPriorityClass(HANDLE process);
BOOL SetPriorityClass(HANDLE process, DWORD priorityClass);

// The type of a socket (SOCK_STREAM...) in *type: 0, or the Windows Sockets
// error (10038 for a descriptor or handle that is no socket, or no descriptor).
int getSocketType_(uintptr_t s, int* type);

// ---- Layer-internal ----
// The Linux identity a child takes before exec: user, group, supplementary groups.
struct childIds {
    uint32_t uid;
    uint32_t gid;
    std::vector<uint32_t> groups;
};
// CreateProcessA whose child first takes `ids` (null: a plain start); a child
// that cannot take them fails the call with the Windows code of the failure.
BOOL createProcessAs_(const childIds* ids, LPCSTR applicationName, LPSTR commandLine, BOOL inheritHandles,
                      DWORD creationFlags, void* environment, LPCSTR currentDirectory, STARTUPINFOA* startupInfo,
                      PROCESS_INFORMATION* pi);

} // namespace win
