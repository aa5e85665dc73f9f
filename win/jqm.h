// Job monitoring in the stand-in layer: the kernel job-monitoring device
// "\\\\.\\jqm" and the debugging events, both fed by one scanner thread that
// reads /proc every few milliseconds and follows every descendant of a
// registered process (a process once seen stays followed when its parent ends).
// - The device opens (CreateFileA) only when <state root>/devices/jqm exists,
//   else 2. Its register request (IOCTL 0x12E050, 516 bytes: the caller's own
//   process id and the UTF-16 name of its notification event) follows the
//   caller's descendants; its get-event request (IOCTL 0x12E04C, 4 bytes in,
//   16 bytes out) hands over one report of a process or thread created or
//   ended, and the named event ("Global\\jqm_ntfy_<pid>") is set while reports
//   wait. Requests complete at once; GetOverlappedResult gives their bytes.
// - CreateProcessA with DEBUG_PROCESS makes the creating thread the debugger
//   of the child and its descendants: WaitForDebugEvent in that thread gives
//   process and thread creation and exit events (codes 2 to 5, the exit code
//   of an ended child in the process-exit event). Linux gives no exception or
//   DLL events without ptrace: none are produced, and the debuggee never waits
//   for ContinueDebugEvent.
// Used by the job-control thread of the system layer.
#pragma once
#include <cstdint>
#include "win/handle.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD IOCTL_JQM_REGISTER = 0x12E050;
inline constexpr DWORD IOCTL_JQM_GET_EVENT = 0x12E04C;
inline constexpr DWORD jqmRegisterSize = 516;
inline constexpr DWORD jqmReportSize = 16;

// The device's requests; other codes and handles give 1 (ERROR_INVALID_FUNCTION)
// or 6. A register request for another process than the caller gives 87; a
// get-event request with nothing waiting completes with 0 bytes.
BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* returned, OVERLAPPED* overlapped);
BOOL GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);

// Debug events.
inline constexpr DWORD EXCEPTION_DEBUG_EVENT = 1;
inline constexpr DWORD CREATE_THREAD_DEBUG_EVENT = 2;
inline constexpr DWORD CREATE_PROCESS_DEBUG_EVENT = 3;
inline constexpr DWORD EXIT_THREAD_DEBUG_EVENT = 4;
inline constexpr DWORD EXIT_PROCESS_DEBUG_EVENT = 5;
inline constexpr DWORD LOAD_DLL_DEBUG_EVENT = 6;
inline constexpr DWORD DBG_CONTINUE = 0x00010002;
inline constexpr DWORD DBG_EXCEPTION_NOT_HANDLED = 0x80010001;

struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    void* ExceptionAddress;
    DWORD NumberParameters;
    uintptr_t ExceptionInformation[15];
};
struct EXCEPTION_DEBUG_INFO {
    EXCEPTION_RECORD ExceptionRecord;
    DWORD dwFirstChance;
};
struct CREATE_THREAD_DEBUG_INFO {
    HANDLE hThread;           // of OpenThread; the debugger closes it
    void* lpThreadLocalBase;
    void* lpStartAddress;
};
struct CREATE_PROCESS_DEBUG_INFO {
    HANDLE hFile;             // null here
    HANDLE hProcess;          // the debugger closes both handles
    HANDLE hThread;
    void* lpBaseOfImage;
    DWORD dwDebugInfoFileOffset;
    DWORD nDebugInfoSize;
    void* lpThreadLocalBase;
    void* lpStartAddress;
    void* lpImageName;
    WORD fUnicode;
};
struct EXIT_THREAD_DEBUG_INFO {
    DWORD dwExitCode;
};
struct EXIT_PROCESS_DEBUG_INFO {
    DWORD dwExitCode;
};
struct LOAD_DLL_DEBUG_INFO {
    HANDLE hFile;
    void* lpBaseOfDll;
    DWORD dwDebugInfoFileOffset;
    DWORD nDebugInfoSize;
    void* lpImageName;
    WORD fUnicode;
};
struct DEBUG_EVENT {
    DWORD dwDebugEventCode;
    DWORD dwProcessId;
    DWORD dwThreadId;
    union {
        EXCEPTION_DEBUG_INFO Exception;
        CREATE_THREAD_DEBUG_INFO CreateThread;
        CREATE_PROCESS_DEBUG_INFO CreateProcessInfo;
        EXIT_THREAD_DEBUG_INFO ExitThread;
        EXIT_PROCESS_DEBUG_INFO ExitProcess;
        LOAD_DLL_DEBUG_INFO LoadDll;
    } u;
};

// The next event of a process this thread debugs, waiting up to `ms`; FALSE
// with 121 when none came in time.
BOOL WaitForDebugEvent(DEBUG_EVENT* event, DWORD ms);
// TRUE for DBG_CONTINUE and DBG_EXCEPTION_NOT_HANDLED (else 87).
BOOL ContinueDebugEvent(DWORD pid, DWORD tid, DWORD status);

// ---- Layer-internal ----

// CreateFileA's branch for "\\\\.\\jqm".
bool isJqmDeviceName_(LPCSTR name);
HANDLE openJqmDevice_(DWORD access, DWORD disposition);
// CreateProcessA with DEBUG_PROCESS: the calling thread debugs `pid`.
void registerDebuggee_(DWORD pid);
// Test hook: how often the device has been opened.
unsigned long jqmDeviceOpenCount_();
// Test hook: the scanner's pause between two reads of /proc (default 10 ms).
void setJqmScanInterval_(DWORD ms);

} // namespace win
