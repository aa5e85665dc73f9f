// Job control: a job is a command that procStart_ (option 0x4) runs under a
// job-control thread of its own. The thread creates the job's root process,
// follows every process and thread the job creates (through the kernel
// job-monitoring device when it is installed and enabled, else as the job's
// debugger), keeps the job's lists, adds up the usage of the processes that
// end, and serves the job's control pipe (nt/ctlpipe), through which the job is
// stopped, continued, signalled, killed or asked for its usage. Signals reach
// the job's threads as registered window messages named after the signal.
// A process runs at most one job; the job id is the id of the process that
// started it. The state below belongs to the job-control thread; others read
// it only after that thread has ended (its handle is what the manager watches).
#pragma once
#include <cstdint>
#include "nt/procstart.h"
#include "nt/rusage.h"
#include "win/jqm.h"
#include "win/types.h"

// Emulated signal numbers (one table for the layer).
enum : int {
    zrSIGABRT = 1, zrSIGALRM = 2, zrSIGFPE = 3, zrSIGHUP = 4, zrSIGILL = 5, zrSIGINT = 6, zrSIGKILL = 7,
    zrSIGPIPE = 8, zrSIGQUIT = 9, zrSIGSEGV = 10, zrSIGTERM = 11, zrSIGUSR1 = 12, zrSIGUSR2 = 13,
    /* zrSIGCHLD = 14 (nt/procman.h) */ zrSIGCONT = 15, zrSIGSTOP = 16, zrSIGTSTP = 17, zrSIGTTIN = 18,
    zrSIGTTOU = 19,
};
// The name of an emulated signal ("SIGINT"), or null outside 1 to 19.
const char* zrSignalName_(int sig);

// Job states.
enum : int32_t { JOB_NONE = 0, JOB_RUNNING = 1, JOB_STOPPED = 2, JOB_KILLED = 3, JOB_FINISHED = 4 };

// The thread body (started by procStart_'s job option through procStartHooks).
void jobCntlThrd(void* rec);
// Starts jobCntlThrd on `rec` with a handle that stays valid until the process
// table entry that holds it is freed: 0 or -1.
int startJobThread_(jobStartRecord* rec, win::HANDLE* thread);

// Handles job events for at most `ms`; sets *ended when the job's last process ended.
void debugSleep(win::DWORD ms, int* ended);
// One event of the job into `ev` within `ms`: 1, or 0 when none came or on failure.
int waitForJQMEvent_(win::DEBUG_EVENT* ev, win::DWORD ms);
int jobThrdCrtEvt(win::DEBUG_EVENT* ev, int stopped);
int jobProcCrtEvt(win::DEBUG_EVENT* ev, int stopped);
int jobThrdExtEvt(win::DEBUG_EVENT* ev, int stopped);
// 1 when the job's last process has ended.
int jobProcExtEvt(win::DEBUG_EVENT* ev, int stopped);
// The periodic check (ZOR_JOB_PROC_CHKINTERVAL seconds) that the listed
// processes still exist; sets *ended when none does.
void jobProcessChk(int* ended);

// Job actions (run in the job-control thread, from the job pipe).
int jobCntlStop();
int jobCntlCont();
// Continue, SIGINT, wait, SIGTERM, wait, stop, wait, then terminate every
// listed process (0x1000007): 2 killed, 1 the job ended on its own meanwhile.
int jobCntlKill(int stageMs);
int jobCntlKillExcept(int sparePid);
int jobCntlSig(int sig);

// 1 kernel mode (ZOR_USE_JQM unset, "yes", "y" or any other word), 0 debug
// mode ("no", "n"; any case); read once.
int useJQM_();
// The root process id.
int jobRootPid_();
// Allows breakaway on the job object "Global\\<prefix>_<VAK_CONTAINER_ID>"
// (each part at most 40 characters): 0 (also without VAK_CONTAINER_ID), or -1
// with zrerrno 86.
int setJobObjChildBreak(const char* prefix);

// For the control pipes and the child wait.
int32_t jobStateNow_();
const char* jobAllowedUser_(int which);  // 1 or 2
int32_t jobIdNow_();
// The first listed process (the job-control process itself is not listed) and
// the counts, for the usage record.
int jobListedProcesses_(win::DWORD* pids, win::HANDLE* handles, int max);
int jobListedThreadCount_();
// A finished job's results (procSignalHooks.jobResult): 0, or -1 for another id.
int jobResultOf_(int jobId, int* state, win::DWORD* exitCode, double* utime, double* stime);
// The job's usage so far: fields 0 and 1 (CPU seconds), 2 and 9 (memory).
zrRusage jobUsageNow_();
// The monitoring mode the running job uses (1 kernel, 0 debug), -1 before a job.
int jobMonitorMode_();

// Tests: forget the cached ZOR_USE_JQM answer and the job of this process.
void resetJobControlForTest_();
