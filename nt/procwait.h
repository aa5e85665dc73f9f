// The Unix view of the layer's children: procWaitChld_ (waitpid), procSignal_
// (signal), procSendSignal_ (kill over the control pipes), getExitProcInfo (a
// finished process as a wait status and usage record) and procGetRusage_ (a
// job's usage). Used by the messaging layer's runners of external programs and
// by the job-control and control-pipe code.
#pragma once
#include <cstdint>
#include "nt/procman.h"
#include "nt/rusage.h"
#include "win/types.h"

// Wait status: an exit code c gives c << 8; the emulated SIGKILL gives
// 0x1000007 unchanged. A failed wait leaves the reason in the status word.
inline constexpr int PROC_KILLED_STATUS = 0x1000007;
inline constexpr int PROC_WAIT_NOCHILD = 1;   // no such child, or no children
inline constexpr int PROC_WAIT_NONE = 2;      // nothing has finished
inline constexpr int PROC_WAIT_SYSERR = 86;   // a system call failed

// Wait and signal options.
inline constexpr int PROC_WNOHANG = 0x1;
inline constexpr int PROC_WAIT_JOB = 0x10000000;  // the key is a job id

// Waits for a child: key 0 any child, else a process id, or a job id with
// PROC_WAIT_JOB. Returns the reaped child's process id (the key for a keyed
// wait, 0 for a job), or -1 with 1, 2 or 86 in *status. With `ru`, fills the
// usage (first all unknown).
int procWaitChld_(int key, int* status, zrRusage* ru, int options);

// Sets the disposition of an emulated signal (0 default, -1 ignore, else a
// handler) and returns the previous one. SIGCHLD (14): ignore frees every exited
// child; a handler is called at once (in the caller's thread, with the table lock
// held) when an exited child waits to be reaped. Signals 1 to 31 other than 14
// need the per-process control pipe, made on the first such call: -1 when it
// cannot be made. Other numbers return 0 and change nothing.
procSigHandler procSignal_(int sig, procSigHandler handler);

// Sends an emulated signal (0 to 31) to a process or (option PROC_WAIT_JOB) a
// job through its control pipe; `sparePid` is a process the kill leaves alone,
// `arg` the kill's stage wait in ms. 0 when the target confirmed it or had it
// done already; -1 otherwise; 3 for a signal outside 0 to 31.
int procSendSignal_(int id, int sparePid, int sig, int arg, int options);
int procSendSignalSimple_(int id, int sig, int arg, int options);

// A job's usage (PROC_WAIT_JOB required): from its control pipe, else from its
// job object. 0 or -1.
int procGetRusage_(int jobId, jRusage* ru, int options);

// Status and usage of a process from its handle: fields 0 and 1 (CPU seconds),
// 2 (working set) and 9 (page file + working set) of `ru`; the exit code into
// *status (0x1000007 unchanged, else shifted by 8; a running process reads 259).
// 0; -1 when the CPU times cannot be read (with `ru`) or the exit code cannot be
// read (*status 86).
int getExitProcInfo(win::HANDLE process, int* status, zrRusage* ru);

// Terminates a process with exit code 1.
void killSimpleProcess_(win::DWORD pid);

// Services of the control pipes (nt/ctlpipe), job objects (nt/jobobj) and job
// control (nt/jobctl), which are the defaults. A test may replace them; while a
// member is null its operation fails cleanly: a signal other than SIGCHLD cannot
// be set (-1), a signal cannot be sent (-1), a job's usage and result are
// unknown (-1, wait status 86).
struct procSignalHooks {
    // The control-pipe request: (host or null, id, process to spare, operation,
    // usage record or null, argument, options) -> 0, a status, or -1.
    int (*cntlRequest)(const char* host, int id, int sparePid, int op, jRusage* ru, int arg, int options);
    // Creates the per-process control pipe allowed to the process's own user:
    // its handle, or null.
    win::HANDLE (*createProcPipe)();
    // A job's usage from its job object: 1 filled, 0.
    int (*jobObjectRusage)(int jobId, jRusage* ru);
    // A finished job's results: 0 with its state (3 killed), its root process's
    // exit code and its CPU seconds; -1 when unknown.
    int (*jobResult)(int jobId, int* state, win::DWORD* exitCode, double* utime, double* stime);
};
// Installs the hooks (null: the defaults).
void setProcSignalHooks_(const procSignalHooks* hooks);
