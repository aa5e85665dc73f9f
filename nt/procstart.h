// Process start: procStart_ is the layer's fork and exec. It turns an argument
// vector into a command line the child splits back into exactly that vector,
// builds the environment block, redirects standard handles, creates the process
// (or a job under its own job-control thread) and registers the child with the
// process manager. Also the handle inheritance helpers and a popen-like pair.
// Used by the messaging layer's runners of external programs and the shell start.
// Results: 0 (or a stream) on success, -1 (or null) with zrerrno set on failure,
// except where a function below names its own result: procStart_ returns its
// error number and leaves zrerrno alone, procBuildCmdLine_ gives null without
// zrerrno, the priority accessors return 86 (and set zrerrno), isSocket_ and
// EnablePrivilege give 1 or 0, procPclose_ the command's exit code.
#pragma once
#include <cstdint>
#include <cstdio>
#include "nt/procman.h"
#include "win/createprocess.h"
#include "win/sockets.h"
#include "win/types.h"

// Redirection flags of one procStartInfo entry.
inline constexpr int PROC_REDIR_STDIN = 1;
inline constexpr int PROC_REDIR_STDOUT = 2;
inline constexpr int PROC_REDIR_STDERR = 4;

// The caller's options record of procStart_; every pointer may be null.
struct procStartInfo {
    int32_t numRedir;          // redirection entries
    int32_t* redirFlags;       // per entry: PROC_REDIR_ bits
    win::HANDLE* redirHandles; // per entry: the handle
    int32_t priority;          // negative: normal class; zero or more: idle class
    const char* jobUser2;      // second user allowed to control a job
    const char* jobUser1;      // first user allowed to control a job
    const char* cwd;           // working directory of the child
    const char* desktop;       // window station and desktop (kept, not used here)
};

// Options of procStart_.
enum : int {
    PROC_NEW_GROUP = 0x1,       // CREATE_NEW_PROCESS_GROUP
    PROC_NO_INHERIT = 0x2,      // no handles pass; redirections ignored
    PROC_JOB_START = 0x4,       // run as a job under its own job-control thread
    PROC_NEW_CONSOLE = 0x20,    // CREATE_NEW_CONSOLE
    PROC_DEBUG = 0x40,          // DEBUG_PROCESS
    PROC_UNMANAGED = 0x80,      // not registered in the process table
    PROC_SUSPENDED = 0x100,     // CREATE_SUSPENDED
    PROC_DETACHED = 0x200,      // DETACHED_PROCESS
    PROC_CALLER_PRIO = 0x400,   // with a procStartInfo: the caller's class, not the hint
    PROC_NO_WINDOW = 0x800,     // CREATE_NO_WINDOW
    PROC_BREAKAWAY = 0x1000,    // CREATE_BREAKAWAY_FROM_JOB
};

inline constexpr int jobUserNameSize = 512;

// Hand-over record between procStart_ and the job-control thread.
struct jobStartRecord {
    int32_t jobId;
    win::HANDLE userToken;              // taken over from the stored user token; the job
                                        // takes it out on success, else the last release closes it
    char jobUser1[jobUserNameSize];
    char jobUser2[jobUserNameSize];
    char* cmdLine;
    char* envBlock;                     // null: the caller's environment
    win::BOOL inheritHandles;
    win::DWORD creationFlags;
    win::STARTUPINFOA startupInfo;
    // Filled by the job-control thread before it sets jobCreatedEvent:
    win::HANDLE rootProcess;
    win::HANDLE rootThread;
    win::DWORD rootPid;
    win::DWORD rootTid;
    char* cwd;                          // heap copy of the working directory
    int32_t error;                      // 0, or a library error number
    // The record owns heap copies of cmdLine, envBlock and cwd; procStart_ and
    // the job-control thread each hold it once, and whichever lets it go last
    // frees it (procStart_ may give up waiting while the thread still runs).
    int32_t holders;
};
// Lets a holder's hold of the record go; the last frees it with its copies.
void releaseJobStartRecord_(jobStartRecord* rec);

// Starts argv[0] with the argument vector `argv` and the environment `env`
// (NAME=value strings, null-terminated; null keeps the caller's). Returns 0 with
// `proc` filled, or a library error number (zrerrno is not set): 83 (no vector,
// no record, empty vector; a program name with a double quote in it, which the
// command line cannot carry: refused before anything starts, with last error 87;
// in a stored logon session, a text that does not convert to UTF-16), 23 (no
// memory; 98 for the UTF-16 copies of a start in a session), 86 (a handle,
// priority or job-thread operation failed), 75 (the process could not be
// created), 48 (the job was not created within 150000 ms), or the job-control
// thread's error.
int procStart_(char* const* argv, char* const* env, int options, const procStartInfo* info, procEntry* proc);

// The command line procStart_ builds for `argv`: a heap text (std::free), or null
// (also for a program name with a double quote in it). Arguments after the first
// are quoted so that the Windows runtime's rules give them back unchanged; the
// first (the program), which those rules read without escapes, is quoted when it
// holds a blank or a tab or is empty.
char* procBuildCmdLine_(char* const* argv);

// Services of the job control and user switching. By default the job-control
// thread of nt/jobctl starts jobs and the user context (nt/usercontext) gives
// the stored token and starts processes as its user. A null startJobThread
// makes a job start fail with 86; the other members null are the user
// context's own functions.
struct procStartHooks {
    // Starts the job-control thread on `rec`; its handle into *thread (the process
    // table entry owns it). 0, or -1 (the thread's hold of `rec` is then
    // released by procStart_). A started thread releases its hold when it is done.
    int (*startJobThread)(jobStartRecord* rec, win::HANDLE* thread);
    // The stored user token (null: none) and whether a session id is stored with it.
    win::HANDLE (*userToken)(int* hasSessionId);
    // Takes the stored token over (the store forgets it).
    win::HANDLE (*takeUserToken)();
    // Creates the process as the token's user; the CreateProcessA arguments.
    win::BOOL (*createProcessAsUser)(win::HANDLE token, int useSession, char* cmdLine, win::DWORD flags,
                                     void* env, const char* cwd, win::STARTUPINFOA* si, win::BOOL inherit,
                                     win::PROCESS_INFORMATION* pi);
};
// Installs the hooks; null restores the defaults.
void setProcStartHooks_(const procStartHooks* hooks);
// The hooks in force (the job-control thread creates a root with a user token
// through createProcessAsUser, by default the user context's start).
const procStartHooks* currentProcStartHooks_();

// Makes a handle (or socket) non-inheritable: 0, or -1 with zrerrno 86.
int setNoInherit_(win::HANDLE* h);
// Replaces the handle by a non-inheritable (inheritable) duplicate and closes the
// old one: 0, or -1 with zrerrno 86.
int dupNoInherit_(win::HANDLE* h);
int dupInherit_(win::HANDLE* h);
// As dupInherit_ for a socket: the socket is replaced by an inheritable
// duplicate and the old one closed with closesocket. 0, or -1 with zrerrno 86.
int dupSockInherit_(win::SOCKET* s);
// 1 when the descriptor is a socket; 0 when it is not (WSAENOTSOCK).
int isSocket_(uintptr_t descriptor);

// Priority class of a process (a handle, or a process id opened for the query
// or the change): 0, or 86 (also in zrerrno) when the process cannot be opened
// or the class cannot be read or set.
int procGetPriority_(win::HANDLE process, win::DWORD* priorityClass);
int procSetPriority_(win::HANDLE process, win::DWORD* priorityClass);
int procGetPriorityByPid_(win::DWORD pid, win::DWORD* priorityClass);
int procSetPriorityByPid_(win::DWORD pid, win::DWORD* priorityClass);
// Priority of a thread: 0, or 86 (also in zrerrno); a read of
// THREAD_PRIORITY_ERROR_RETURN is a failure.
int thrdGetPriority_(win::HANDLE thread, int* priority);
int thrdSetPriority_(win::HANDLE thread, int* priority);

// Enables SeTcbPrivilege, SeIncreaseQuotaPrivilege, SeAssignPrimaryTokenPrivilege
// and SeDebugPrivilege in the process token, in that order, logging each one
// that cannot be enabled; `unused` is not read. Always 0.
int procEnablePriv_(void* unused);
// Enables one privilege (a name such as "SeTcbPrivilege") in the process token:
// 1, or 0 with the failure logged (a privilege the token does not hold fails).
int EnablePrivilege(const char* name);

// Runs a command line (no shell) with its standard output and error going to a
// pipe, and returns a stream reading it; null with zrerrno 86 (no pipe) or 75
// (no process). One command at a time.
FILE* procPopen_(const char* cmdLine);
// Closes the stream and returns the command's exit code at this moment (259
// while it still runs; -1 when it cannot be read).
int procPclose_(FILE* fp);
