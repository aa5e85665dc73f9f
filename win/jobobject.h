// Job objects of the stand-in layer: a named job object is a record file under
// <state root>/jobs/ (the name without its "Global\\" prefix) listing the
// processes assigned to it. Its members are the assigned processes and their
// descendants, as long as they are in /proc (an ended, unreaped process counts
// until it is reaped). Creation, opening, assignment, the accounting, process-id
// and extended-limit queries, the breakaway limit, termination, and
// IsProcessInJob (looked up through the built-in "kernel32.dll" of
// win/kernel32.h). Used by the job-object operations of the system layer.
// The record format is in docs/winstate-jobs.md.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "win/handle.h"
#include "win/sync.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD JOB_OBJECT_ASSIGN_PROCESS = 0x0001;
inline constexpr DWORD JOB_OBJECT_SET_ATTRIBUTES = 0x0002;
inline constexpr DWORD JOB_OBJECT_QUERY = 0x0004;
inline constexpr DWORD JOB_OBJECT_TERMINATE = 0x0008;
inline constexpr DWORD JOB_OBJECT_ALL_ACCESS = 0x001F001F;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

inline constexpr DWORD JOB_OBJECT_LIMIT_BREAKAWAY_OK = 0x00000800;
inline constexpr DWORD JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK = 0x00001000;

enum JOBOBJECTINFOCLASS : int {
    JobObjectBasicAccountingInformation = 1,
    JobObjectBasicProcessIdList = 3,
    JobObjectExtendedLimitInformation = 9,
};

// Times in 100-ns units (the LARGE_INTEGER fields of Windows).
struct JOBOBJECT_BASIC_ACCOUNTING_INFORMATION {
    int64_t TotalUserTime;
    int64_t TotalKernelTime;
    int64_t ThisPeriodTotalUserTime;
    int64_t ThisPeriodTotalKernelTime;
    DWORD TotalPageFaultCount;
    DWORD TotalProcesses;
    DWORD ActiveProcesses;
    DWORD TotalTerminatedProcesses;
};

// 8 bytes of counts, then 32-bit ids: a block of 8 + 4 n bytes holds n ids.
struct JOBOBJECT_BASIC_PROCESS_ID_LIST {
    DWORD NumberOfAssignedProcesses;
    DWORD NumberOfProcessIdsInList;
    DWORD ProcessIdList[1];
};

struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
    int64_t PerProcessUserTimeLimit;
    int64_t PerJobUserTimeLimit;
    DWORD LimitFlags;
    size_t MinimumWorkingSetSize;
    size_t MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    uintptr_t Affinity;
    DWORD PriorityClass;
    DWORD SchedulingClass;
};

struct IO_COUNTERS {
    uint64_t ReadOperationCount, WriteOperationCount, OtherOperationCount;
    uint64_t ReadTransferCount, WriteTransferCount, OtherTransferCount;
};

struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    IO_COUNTERS IoInfo;
    size_t ProcessMemoryLimit;
    size_t JobMemoryLimit;
    size_t PeakProcessMemoryUsed;
    size_t PeakJobMemoryUsed;
};

// Creates the job object `name` ("Global\\NAME" or "NAME"), or opens it when it
// exists (last error 183 then). Null on failure: 50 for an unnamed job object,
// 123 for a name that is no plain file name.
HANDLE CreateJobObjectA(const SECURITY_ATTRIBUTES* sa, LPCSTR name);
// Opens an existing job object: null with 2 when there is none. The access is
// not checked.
HANDLE OpenJobObjectA(DWORD access, BOOL inheritHandle, LPCSTR name);
// Adds the process (a handle, or the pseudo handle of this process) to the job.
BOOL AssignProcessToJobObject(HANDLE job, HANDLE process);
// Classes 1 (CPU times of the members, each with its reaped children's; the
// process counts), 3 (the members' ids: FALSE with 234 and as many ids as fit
// when the block is short; 24 when it cannot hold the two counts) and 9 (the
// limit flags, and the members' peak memory); other classes 87. `returned`
// gets the bytes written.
BOOL QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, void* info, DWORD length, DWORD* returned);
// Class 9 only, whose limit flags may hold the two breakaway flags alone (else 50).
BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, const void* info, DWORD length);
// Ends every member with `exitCode` (our own children report that code).
BOOL TerminateJobObject(HANDLE job, unsigned exitCode);
// Whether the process is a member of the job (a null job: 50).
BOOL IsProcessInJob(HANDLE process, HANDLE job, BOOL* result);

inline constexpr DWORD ERROR_BAD_LENGTH = 24;

// ---- The record ----

// One assigned process: its id and start time (clock ticks after boot), so a
// reused id is not taken for it.
struct jobRecordEntry {
    DWORD pid;
    uint64_t startTime;
};
struct jobRecord {
    std::vector<jobRecordEntry> assigned;
    DWORD limitFlags = 0;
};
// Reads a record's text (docs/winstate-jobs.md); false for a malformed one
// (a job record holds at most 65 536 assigned processes).
bool parseJobRecord_(std::string_view text, jobRecord* out);
std::string formatJobRecord_(const jobRecord& rec);

// Test hook: fixes the accounting times (100-ns units) and the peak job memory
// (bytes) that every job object reports; null restores the measured figures.
struct jobObjectFigures {
    int64_t userTime;
    int64_t kernelTime;
    size_t peakJobMemory;
};
void setJobObjectFiguresForTest_(const jobObjectFigures* figures);

} // namespace win
