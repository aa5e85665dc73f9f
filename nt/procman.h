// The process manager: the Unix parent's view of the children the layer starts.
// Children are entered in the process table; one thread, manProcThrd, waits on all
// their handles at once, marks exited children, runs the child-exit handler
// (emulated SIGCHLD, 14) in a thread of its own and wakes waiters. The child wait,
// signal and control-pipe code share the state below under procTableLock.
// Also WaitForMultipleObjects_, a wait-for-any over any number of handles.
#pragma once
#include <cstdint>
#include "win/sync.h"
#include "win/types.h"

// One child in the process table (also the result record of the process start).
struct procEntry {
    win::DWORD threadId;       // the child's first thread
    win::HANDLE threadHandle;
    win::DWORD pid;
    win::HANDLE processHandle;
    win::DWORD jobId;          // 0 for a plain process
    win::HANDLE jobThread;     // job-control thread, null for a plain process
    win::DWORD flags;          // bits 0-1 the state, bit 2 a job entry
};

enum : win::DWORD {
    PROC_STATE_MASK = 0x3,
    PROC_FREE = 0,
    PROC_RUNNING = 1,
    PROC_EXITED = 2,
    PROC_JOB = 0x4,
};

inline constexpr int procStartJob = 0x4;   // option of the process start: a job
inline constexpr int procSlotCount = 32;   // hand-over queue slots
inline constexpr int procTableStep = 32;   // table and wait-list growth

// Emulated signal dispositions: 0 default, -1 ignore, else a handler.
using procSigHandler = void (*)(int);
inline const procSigHandler procSigDefault = nullptr;
inline const procSigHandler procSigIgnore = reinterpret_cast<procSigHandler>(static_cast<intptr_t>(-1));
inline constexpr int zrSIGCHLD = 14;
inline constexpr int procSigCount = 32;    // slots 1 to 31 are used

// State shared with the child wait, signal and control-pipe code; everything but
// the events' handles is guarded by procTableLock (re-entrant).
extern win::CRITICAL_SECTION procTableLock;
extern procEntry* procTable;
extern int numProc;
extern int maxProc;
extern win::HANDLE procHandoverEvent;  // new entries queued (also: start polling the pipe)
extern win::HANDLE procChildEvent;     // the manager is ready; later: a child's state changed
extern win::HANDLE jobCreatedEvent;    // a job's root process has been created
extern win::HANDLE procStopEvent;      // the manager must end
extern procSigHandler procSigTable[procSigCount];
extern win::HANDLE procCntlPipe;       // the per-process control pipe, null until created
extern win::DWORD procManTimeout;      // the manager's wait time-out (INFINITE, or 1000 ms with the pipe)
// Serves the per-process control pipe once (argument 1 = process pipe); the
// control-pipe code's by default. While null, the manager does not poll the pipe.
extern int (*procCntlPipeChk)(int kind);

// 0; 23 when the process table cannot be allocated; 86 when its events cannot be
// created. Ends the process with exit code 86 when the manager thread cannot
// start. The manager is ready once its thread is started (the call does not wait
// for the thread to run). A call while the manager runs returns 0 and changes
// nothing.
int procManInit_();
// Stops the manager thread (waits up to 300 ms for it) and closes jobCreatedEvent. 0.
int procManShutdown_();
// Copies `entry` into a free table slot and queues its watched handle for the
// manager (option 0x4: the job-control thread's handle, else the process handle).
void procAddEntry_(const procEntry* entry, int options);
// Closes an entry's handles and frees its slot; the caller holds procTableLock.
void procFreeEntry_(procEntry& e);
// Registers a running process as a child: 0, or 86 when it cannot be opened.
int procRegisterPid_(win::DWORD pid);
// Registers a child whose handle the caller holds (the table takes it over). 0.
int procRegisterHandle_(win::DWORD pid, win::HANDLE process);

// Wait-for-any over `count` handles (any number) with the results of
// WaitForMultipleObjects: WAIT_OBJECT_0 + index, WAIT_TIMEOUT, WAIT_FAILED; the
// thread's last error is set. More than 64 handles are waited on in groups of 64,
// one worker thread per group, all gone when the call returns.
win::DWORD WaitForMultipleObjects_(win::DWORD count, const win::HANDLE* handles, win::DWORD timeout);
