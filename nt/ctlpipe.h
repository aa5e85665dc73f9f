// Control pipes: Windows has no kill, so signals and control requests reach a
// job or a process through named pipes. Every job serves "ZORJobCntl.<job id>"
// (its job-control thread polls it), every process with an emulated-signal
// handler "ZORPTCntl.<pid>" (the process manager polls it). A client connects,
// sends one text request and reads one reply; the server checks the caller's
// account for control requests (impersonating it: the account of the uid the
// kernel reports for the peer) and carries the request out. Messages are
// decimal words separated by blanks and ended by a NUL, one pipe message each;
// the usage record is the one binary message.
#pragma once
#include <cstdint>
#include "nt/rusage.h"
#include "win/types.h"

// Message codes.
enum : int {
    SIGCNTL_REQ = 1024,
    SIGCNTL_REPLY = 1025,
    SIGCNTL_USAGE = 1026,
    SIGCNTL_ALREADY = 1027,
    SIGCNTL_DENIED = 1028,
    SIGCNTL_FAILED = 1029,
    SIGCNTL_UNSUPPORTED = 1030,
    SIGCNTL_USAGE_ACK = 1031,
    SIGCNTL_JOB_GONE = 1032,
    SIGCNTL_REQ_EXCEPT = 1033,
};
inline constexpr int SIGCNTL_JOB_PIPE = 0x10000000;  // option of sigCntlRequest_: a job pipe
inline constexpr int sigCntlMsgSize = 64;

// The server end of a control pipe (any user may connect), or null.
win::HANDLE sigCntlPipeCreate_(const char* name);
// Serves at most one request without blocking: kind 1 the process pipe, 0 the
// job pipe. 0 nothing served or nothing more to do; 1 or 2 the request ended
// the job (1 on its own during a kill, 2 killed); -1 serving failed.
int sigCntlPipeChk(win::HANDLE pipe, int kind);
// Serves the request of a connected client: the action's result, -1 on failure.
int sigCntlServe(win::HANDLE pipe, int kind);
// 0 the caller is one of the allowed names, 1 it is not, -1 it cannot be told.
int sigCntlCheckUser_(win::HANDLE pipe, const char* name1, const char* name2);
// The server side of the usage request: 4 when the exchange completed, -1.
int jobCntlUsage(win::HANDLE pipe, char* msg);
// The client: 0 success; -1 the pipe could not be opened; the reply's status
// when it is not the operation; 1029 the exchange failed; 1030 a usage request
// without a record. A busy pipe is waited for at most 30 s in all.
int sigCntlRequest_(const char* host, int id, int sparePid, int op, jRusage* ru, int arg, int options);

// The usage message after its 4-byte length: checks that `len` is
// 36 + 16 n + 4 g for the record's own counts n and g (non-negative, within
// what `len` holds) and that `size` bytes arrived, then decodes the record.
// 0, or -1 with nothing left allocated.
int decodeUsageMessage_(int32_t len, const char* record, int size, jRusage* ru);

// The per-process pipe for procSignal_, allowed to the process's own user
// (procSignalHooks.createProcPipe); null when it cannot be made.
win::HANDLE createProcCntlPipe_();
// Serves the per-process pipe once (the process manager's procCntlPipeChk).
int serveProcCntlPipe_(int kind);
