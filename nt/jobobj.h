// Job objects of the system layer: a job of the product may run inside the job
// object "Global\\ZORJob<id>" (the id is the process id of its first process).
// These operations read it (its processes, their memory and threads, the job's
// CPU times, as a jRusage) and act on it (suspend or resume every thread,
// terminate it); procGetRusage_ falls back on getJRusageForPid_ when a job's
// control pipe does not answer. Also the mapping of a Windows exit code to a
// wait status in the emulated signal numbers.
// Results: as each function says (0/1 or a pointer; no zrerrno is set).
#pragma once
#include <cstdint>
#include "nt/posix.h"
#include "nt/rusage.h"
#include "win/jobobject.h"
#include "win/types.h"

// The wait status of an exit code: a signal number in the low byte for the
// codes that stand for a signal, else (code & 0xFFFFFF) << 8.
int exitCodeToWaitStatus_(win::DWORD exitCode);

// The job object of a job id with the maximum allowed access, or null.
win::HANDLE openJobByPid_(win::DWORD jobId);
// The thread count of a process, 0 when unknown.
int getNumThreads_(win::DWORD pid);
// 1 when the process is in the job (also when the system lacks the test), 0
// when it is not or the test failed.
int isProcessInJob_(win::HANDLE process, win::HANDLE job);
// Adds a member's memory, swap and threads to `ru`: 1, or 0 when it cannot be read.
int addProcessJRusage_(win::DWORD pid, win::HANDLE job, jRusage* ru);
// The job's process-id list (std::free), or null.
win::JOBOBJECT_BASIC_PROCESS_ID_LIST* getJobObejctPidList_(win::HANDLE job);

// What jobUsageQuery_ gives: the job's CPU times and its peak memory in bytes.
struct jobObjectUsage {
    zr::timeval ru_utime;
    zr::timeval ru_stime;
    uint64_t peakMemory;
};
int jobUsageQuery_(win::HANDLE job, jobObjectUsage* usage);
// Fills `ru` (arrays std::malloc'd, the caller frees them) from the job: 1, or 0.
int getJRusageForJobObject_(win::DWORD jobId, win::HANDLE job, jRusage* ru);
// As getJRusageForJobObject_ for the job object of `jobId`: 1, or 0.
int getJRusageForPid_(int jobId, jRusage* ru);
// Suspends (1) or resumes (0) every thread of the job's processes once: 0, or -1.
int controlJobObject_(win::HANDLE job, int suspend);
// Acts on the job object of `jobId` with an emulated signal: 7 and 11 terminate
// it (exit code 0x1000007), 15 resumes, 16 and 17 suspend, 0 and any other
// signal do nothing. 0, or -1.
int killJobObject_(win::DWORD jobId, int sig);
