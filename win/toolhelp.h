// Process and thread snapshots of the stand-in layer (CreateToolhelp32Snapshot
// with Process32First/Next and Thread32First/Next) over one read of /proc.
// Used by the job-object operations of the system layer.
#pragma once
#include "win/handle.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD TH32CS_SNAPPROCESS = 0x2;
inline constexpr DWORD TH32CS_SNAPTHREAD = 0x4;
inline constexpr DWORD MAX_PATH = 260;

struct PROCESSENTRY32 {
    DWORD dwSize;              // set by the caller to sizeof(PROCESSENTRY32)
    DWORD cntUsage;
    DWORD th32ProcessID;
    uintptr_t th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    char szExeFile[MAX_PATH];  // the command name
};

struct THREADENTRY32 {
    DWORD dwSize;              // set by the caller to sizeof(THREADENTRY32)
    DWORD cntUsage;
    DWORD th32ThreadID;
    DWORD th32OwnerProcessID;
    LONG tpBasePri;
    LONG tpDeltaPri;
    DWORD dwFlags;
};

// A snapshot of every process (TH32CS_SNAPPROCESS) and/or every thread
// (TH32CS_SNAPTHREAD) of the machine; `pid` is not read (0). Other flags give
// INVALID_HANDLE_VALUE with 87. Closed with CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD pid);
// The first and next entry; FALSE with 18 (ERROR_NO_MORE_FILES) at the end, 87
// for an entry whose dwSize is too small, 6 for a handle that is no snapshot
// (or a snapshot without that kind of entry: 18).
BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry);
BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry);
BOOL Thread32First(HANDLE snapshot, THREADENTRY32* entry);
BOOL Thread32Next(HANDLE snapshot, THREADENTRY32* entry);

// Test hook: counts the snapshots taken (a test sees that none was taken).
unsigned long toolhelpSnapshotCount_();

} // namespace win
