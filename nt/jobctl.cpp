// The job-control thread, job events and job actions.
#include "nt/jobctl.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <strings.h>
#include <vector>
#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "nt/ctlpipe.h"
#include "nt/ntlib.h"
#include "nt/procman.h"
#include "nt/procwait.h"
#include "nt/usercontext.h"
#include "win/createprocess.h"
#include "win/filehandle.h"
#include "win/jobobject.h"
#include "win/lasterror.h"
#include "win/privilege.h"
#include "win/process.h"
#include "win/sync.h"
#include "win/system.h"
#include "win/threadctl.h"
#include "win/winmsg.h"

namespace {

bool trace() { return (zrDebugClass & LC_TRACE) != 0; }
bool sigTrace() { return (zrDebugClass & LC_SIGNAL) != 0; }

// Kernel-mode reports carry no thread for a process event and no exit code. waitForJQMEvent_ fills
// those fields with this value, and jobProcCrtEvt tests for it before it lists a thread.
constexpr win::DWORD noId = static_cast<win::DWORD>(-1);
// Both lists reserve this many entries before the job is created and grow by the same step
// afterwards.
constexpr int listStep = 1024;
// Exit code given to processes that are ended here by TerminateProcess: by the kill, the kill with
// a spared process, and the DOS leftover step.
constexpr win::UINT killedExitCode = 0x1000007;

// The handle can be null when OpenThread failed in kernel mode. The entry is kept all the same,
// because posting a signal needs only the id, and jobCntlStop tries again to open the handle.
struct listedThread {
    win::DWORD tid;
    win::HANDLE handle;
};
// A null handle means that OpenProcess failed on a kernel-mode report. The entry still counts as a
// living process until its exit is reported.
struct listedProcess {
    win::DWORD pid;
    win::HANDLE handle;
};

// The job of this process.
int32_t jobId = 0;
// Set from the creation result and 0 before it. The exit handlers compare process ids with it to
// decide whose exit code becomes the job's.
int32_t rootPid = 0;
// Taken over from the start record once the process exists, and closed by endJob. Until then the
// record holds the token.
win::HANDLE userToken = nullptr;
char allowed1[jobUserNameSize];
char allowed2[jobUserNameSize];
// Goes from JOB_NONE to JOB_RUNNING, back and forth to JOB_STOPPED, and to JOB_FINISHED or
// JOB_KILLED. It is atomic because a second job-control thread reads it when it decides whether to
// refuse its own start.
std::atomic<int32_t> jobState{JOB_NONE};
int32_t jobExitCode = 0;
std::vector<listedThread> threads;
std::vector<listedProcess> processes;
// Sum over processes that have ended or were killed; those still running are not in it yet.
zrRusage jobUsage;
// In seconds; 0 turns jobProcessChk off.
long checkInterval = 0;
time_t lastCheck = 0;
// Null unless the device was opened and registered, so endJob can use it as its own "is open"
// flag.
win::HANDLE jqmDevice = nullptr;
// It is -1 before a mode has been chosen and after a failed creation. kernelMode() is false then
// too, so a choice must be made before code that depends on the mode runs.
int monitorMode = -1;     // 1 kernel, 0 debug
int useJqmCached = -1;
// Closes the gap that jobState leaves: the state turns to JOB_RUNNING only after the process is
// created, so two threads could both still see JOB_NONE. The exchange lets one through. A failed
// start clears the flag again, so a later start can try.
std::atomic<bool> taken{false};  // a job-control thread has claimed this process's job

// The job-control threads of this process as the exit step sees them: a handle
// of its own to each (the process-table entry holds another) and its id, and the
// request to end that the exit step makes.
struct startedThread {
    win::HANDLE handle;
    win::DWORD id;
};
// Guards the list below. The exit step holds it only while it takes the list, not while it waits
// for threads.
std::mutex startedLock;
std::vector<startedThread>* started = nullptr;  // never freed: read at exit
// Read by the job loop after each debugSleep. Nothing sets it back, so a job thread that starts
// later ends after its first round.
std::atomic<bool> endAsked{false};

// Indexed by signal number: 6 gives SIGINT and 11 gives SIGTERM. The spelling matters beyond the
// log, because jobCntlSig registers the text as a window message, and a receiver gets the same
// message number only for the same text.
const char* const signalNames[] = {nullptr,   "SIGABRT", "SIGALRM", "SIGFPE",  "SIGHUP",  "SIGILL", "SIGINT",
                                   "SIGKILL", "SIGPIPE", "SIGQUIT", "SIGSEGV", "SIGTERM", "SIGUSR1", "SIGUSR2",
                                   "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU"};

bool kernelMode() { return monitorMode == 1; }

// Killed or finished: the job-control loop ends (also when a leftover process
// that could not be terminated keeps the list from emptying).
bool jobOver()
{
    const int32_t s = jobState.load();
    return s == JOB_KILLED || s == JOB_FINISHED;
}

void zeroUsage()
{
    for (double& v : jobUsage.val)
        v = 0.0;
}

// Appends to a list; the process ends with 4097 when memory runs out.
template <class T>
void append(std::vector<T>& list, const T& item)
{
    try {
        // Grows by a fixed step instead of leaving it to push_back: a full list of 1024 gets room
        // for 2048, then 3072.
        if (list.size() == list.capacity())
            list.reserve(list.capacity() + listStep);
        list.push_back(item);
    } catch (const std::bad_alloc&) {
        win::ExitProcess(4097);
    }
}

// Adds an ended (or killed) process's usage to the job's.
void addUsageOf(win::HANDLE h, bool cpuOnly)
{
    // The figures are read through the handle, so this must run before the handle is closed. When
    // they cannot be read, the totals stay as they are.
    zrRusage ru;
    initZrRusage(&ru);
    if (getExitProcInfo(h, nullptr, &ru) != 0)
        return;
    jobUsage.val[ZRU_UTIME] += ru.val[ZRU_UTIME];
    jobUsage.val[ZRU_STIME] += ru.val[ZRU_STIME];
    // Memory and swap values are added up over the processes, not compared: 100 and then 50 give
    // 150. Values of zero or less are left out, so they cannot lower the sum. jobCntlKill asks for
    // the processor times alone.
    if (!cpuOnly) {
        if (ru.val[ZRU_MAXRSS] > 0)
            jobUsage.val[ZRU_MAXRSS] += ru.val[ZRU_MAXRSS];
        if (ru.val[ZRU_NSWAP] > 0)
            jobUsage.val[ZRU_NSWAP] += ru.val[ZRU_NSWAP];
    }
}

void removeThread(win::DWORD tid, bool stopped)
{
    // Ids are looked up one by one and an unknown id changes nothing. Kernel-mode process exits
    // rely on this, since they pass noId as the thread.
    for (size_t i = 0; i < threads.size(); ++i) {
        if (threads[i].tid != tid)
            continue;
        if (threads[i].handle != nullptr) {
            // Takes back the suspension that the thread got when the job was stopped, so that it
            // does not hold the thread up while it ends. This has to happen while the handle is
            // still open.
            if (stopped)
                win::ResumeThread(threads[i].handle);
            win::CloseHandle(threads[i].handle);
        }
        threads.erase(threads.begin() + static_cast<long>(i));
        return;
    }
}

// The root's real exit code in kernel mode.
void rootExitCodeFromHandle(win::HANDLE h, const char* fname)
{
    // The exit report can arrive before the process object is signalled. Without the wait,
    // GetExitCodeProcess could return the "still active" code instead of the real one.
    win::WaitForSingleObject(h, win::INFINITE);
    win::DWORD code = 0;
    // When the code cannot be read, the job's exit code becomes -1.
    jobExitCode = win::GetExitCodeProcess(h, &code) ? static_cast<int32_t>(code) : -1;
    zr_syslog(LOG_DEBUG, "%s: Real root process exit code (%d) in kernel-mode", fname, jobExitCode);
}

void logSysError_(const char* name)
{
    if (trace()) {
        const win::DWORD err = win::GetLastError();
        zr_syslog(LOG_DEBUG, "%s() failed with error %d: %s", name, static_cast<int>(err), winErrText_(err));
    }
}

// Issues one device request with an overlapped record and waits for it: the bytes, or -1.
long deviceRequest(win::DWORD code, const void* in, win::DWORD inSize, void* out, win::DWORD outSize)
{
    // The device is opened for overlapped use, so a request needs this record and its event. The
    // record lives on the stack, which is why the function must not return while a request is
    // still pending.
    win::OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = win::CreateEventA(nullptr, win::TRUE_, win::FALSE_, nullptr);
    if (ov.hEvent == nullptr)
        return -1;
    win::DWORD n = 0;
    long rc = -1;
    // A request that completes at once and one that is pending both go on to GetOverlappedResult,
    // which blocks until the byte count is known. Any other error leaves -1. A result of 0 bytes
    // is a success without data.
    if (win::DeviceIoControl(jqmDevice, code, in, inSize, out, outSize, &n, &ov) ||
        win::GetLastError() == win::ERROR_IO_PENDING) {
        if (win::GetOverlappedResult(jqmDevice, &ov, &n, win::TRUE_))
            rc = static_cast<long>(n);
    }
    win::CloseHandle(ov.hEvent);
    return rc;
}

// Opens and registers the device; false (and debug mode) when it cannot be used.
bool startKernelMode()
{
    jqmDevice = win::CreateFileA("\\\\.\\jqm", win::GENERIC_READ | win::GENERIC_WRITE,
                                 win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr, win::OPEN_EXISTING,
                                 win::FILE_FLAG_OVERLAPPED, nullptr);
    // CreateFileA reports failure with INVALID_HANDLE_VALUE, not null. It is turned into null here
    // because endJob closes whatever is not null.
    if (jqmDevice == win::INVALID_HANDLE_VALUE) {
        jqmDevice = nullptr;
        if (trace())
            zr_syslog(LOG_DEBUG, "jobCntlThrd: Use Debug-Mode JQM");
        return false;
    }
    // Registration record: the process id in bytes 0 to 3, then from byte 4 the event name with
    // one character in every second byte. The "G" of "Global" goes to byte 4 and the "l" to byte
    // 6; the bytes between stay zero from the memset.
    win::BYTE reg[win::jqmRegisterSize];
    std::memset(reg, 0, sizeof reg);
    const win::DWORD me = win::GetCurrentProcessId();
    std::memcpy(reg, &me, 4);
    char name[64];
    // waitForJQMEvent_ builds the same name to open the event, so the two formats must be changed
    // together. Process 1234 gives Global\jqm_ntfy_1234.
    std::snprintf(name, sizeof name, "Global\\jqm_ntfy_%lu", static_cast<unsigned long>(me));
    for (size_t i = 0; name[i] != '\0' && i < 256; ++i)
        reg[4 + 2 * i] = static_cast<win::BYTE>(name[i]);
    // A refused registration does not fail the job. The device is closed and the caller goes on in
    // debug mode.
    if (deviceRequest(win::IOCTL_JQM_REGISTER, reg, sizeof reg, nullptr, 0) < 0) {
        zr_syslog(LOG_DEBUG, "jobCntlThrd: Switch to Debug-Mode JQM");
        win::CloseHandle(jqmDevice);
        jqmDevice = nullptr;
        return false;
    }
    zr_syslog(LOG_DEBUG, "jobCntlThrd: Use Kernel-Mode JQM");
    return true;
}

// The job-control thread's clean-up.
void endJob(win::HANDLE pipe)
{
    // Fields are set to null after closing, so a later call finds nothing to close. Job id, state,
    // exit code and usage are left alone, which lets jobResultOf_ answer after the job has ended.
    if (jqmDevice != nullptr)
        win::CloseHandle(jqmDevice);
    jqmDevice = nullptr;
    if (pipe != nullptr)
        win::CloseHandle(pipe);
    if (userToken != nullptr)
        win::CloseHandle(userToken);
    userToken = nullptr;
    for (auto& t : threads)
        if (t.handle != nullptr)
            win::CloseHandle(t.handle);
    for (auto& p : processes)
        if (p.handle != nullptr)
            win::CloseHandle(p.handle);
    // Swapping with an empty vector also gives back the reserved memory, which clear() would keep.
    std::vector<listedThread>().swap(threads);
    std::vector<listedProcess>().swap(processes);
}

// The exit step: the job-control threads work on this file's lists and on the
// layer's state until the job ends, so none may run on while the process exits
// and its statics are destroyed. Asks each to end (it sees the request within
// one round of its loop, about a second) and waits until it has. The job's
// processes go on, as they do when the process is ended.
void endJobThreadsAtExit()
{
    std::vector<startedThread> list;
    {
        std::lock_guard<std::mutex> g(startedLock);
        if (started == nullptr)
            return;
        // Taking the whole list under the lock lets the waits below run without it. A job start
        // going on at the same time is then not blocked in keepStartedThread.
        list.swap(*started);
    }
    // Must come before the waits: a job thread leaves its loop only when it sees this or when its
    // job is over.
    endAsked = true;
    const win::DWORD me = win::GetCurrentThreadId();
    for (const auto& t : list) {
        // If the exit runs on a job-control thread itself, waiting for its own handle would never
        // return.
        if (t.id != me)
            win::WaitForSingleObject(t.handle, win::INFINITE);
        win::CloseHandle(t.handle);
    }
}

// Keeps a handle of a started job-control thread for the exit step (the first
// one installs the step) and lets go of those of threads that have ended.
// False when it cannot be kept.
bool keepStartedThread(win::HANDLE thread, win::DWORD id)
{
    // A separate handle is needed because the process-table entry can close its own at any time,
    // while the exit step still has to wait on the thread.
    win::HANDLE own = nullptr;
    const win::HANDLE me = win::GetCurrentProcess();
    if (!win::DuplicateHandle(me, thread, me, &own, 0, win::FALSE_, win::DUPLICATE_SAME_ACCESS))
        return false;
    std::lock_guard<std::mutex> g(startedLock);
    try {
        if (started == nullptr) {
            started = new std::vector<startedThread>();
            // Without the exit step the list has no use, so a failed registration is undone and
            // handled like a lack of memory: the duplicate is closed and the caller gets false.
            if (std::atexit(endJobThreadsAtExit) != 0) {
                delete started;
                started = nullptr;
                throw std::bad_alloc();
            }
        }
        auto& list = *started;
        // The zero timeout only asks whether a thread has ended. After an erase the next entry
        // moves to index i, so i advances only when an entry is kept.
        for (size_t i = 0; i < list.size();) {
            if (win::WaitForSingleObject(list[i].handle, 0) == win::WAIT_OBJECT_0) {
                win::CloseHandle(list[i].handle);
                list.erase(list.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        list.push_back({own, id});
    } catch (const std::bad_alloc&) {
        win::CloseHandle(own);
        return false;
    }
    return true;
}

// Reports a creation failure to procStart_ and lets the record go.
void creationFailed(jobStartRecord* rec, int32_t error)
{
    // The error must be in the record before the event is set, or the waiting side could read the
    // old value. The record is released last and must not be used afterwards.
    rec->error = error;
    win::SetEvent(jobCreatedEvent);
    releaseJobStartRecord_(rec);
}

} // namespace

const char* zrSignalName_(int sig) { return sig >= 1 && sig <= 19 ? signalNames[sig] : nullptr; }

int useJQM_()
{
    // Read once and kept. Only "no" or "n", in either case, turns the device off; an unset
    // variable or any other text, "0" included, leaves it on.
    if (useJqmCached >= 0)
        return useJqmCached;
    const char* v = confValueOrEnv_("ZOR_USE_JQM");
    useJqmCached = v != nullptr && (strcasecmp(v, "no") == 0 || strcasecmp(v, "n") == 0) ? 0 : 1;
    return useJqmCached;
}

int jobRootPid_() { return rootPid; }
int32_t jobStateNow_() { return jobState.load(); }
int32_t jobIdNow_() { return jobId; }
// Any value other than 1 selects the second name.
const char* jobAllowedUser_(int which) { return which == 1 ? allowed1 : allowed2; }
int jobListedThreadCount_() { return static_cast<int>(threads.size()); }
zrRusage jobUsageNow_() { return jobUsage; }
int jobMonitorMode_() { return monitorMode; }

int jobListedProcesses_(win::DWORD* pids, win::HANDLE* handles, int max)
{
    // Fills at most max entries but returns how many are listed, so the caller can tell that its
    // arrays were too small: with 5 listed and max 3, three are filled and 5 is returned. The
    // handles still belong to the list and must not be closed by the caller.
    int n = 0;
    for (const auto& p : processes) {
        if (n >= max)
            break;
        pids[n] = p.pid;
        handles[n] = p.handle;
        ++n;
    }
    return static_cast<int>(processes.size());
}

int jobResultOf_(int id, int* state, win::DWORD* exitCode, double* utime, double* stime)
{
    // Answers only for this process's own job, and id 0 never matches. While the job runs, the
    // usage covers the processes that have ended so far.
    if (id == 0 || id != jobId || jobState.load() == JOB_NONE)
        return -1;
    *state = jobState.load();
    *exitCode = static_cast<win::DWORD>(jobExitCode);
    *utime = jobUsage.val[ZRU_UTIME];
    *stime = jobUsage.val[ZRU_STIME];
    return 0;
}

void resetJobControlForTest_()
{
    // Clears both conditions that make jobCntlThrd refuse a start, and forgets the cached device
    // setting so that it is read again.
    useJqmCached = -1;
    taken = false;
    jobState = JOB_NONE;
    jobId = rootPid = 0;
    monitorMode = -1;
}

int startJobThread_(jobStartRecord* rec, win::HANDLE* thread)
{
    thrdAttr attr = {win::THREAD_PRIORITY_NORMAL, 4096};
    thrdInfo info = {nullptr, 0};
    // Success here means only that the thread runs. Whether the job could be created is reported
    // through the record and jobCreatedEvent.
    if (thrdStart_(jobCntlThrd, rec, 0, &attr, &info) != 0)
        return -1;
    // Only without memory for a handle: the job runs, but the exit step cannot
    // wait for its thread.
    if (!keepStartedThread(info.handle, info.id))
        zr_syslog(LOG_ERR, "startJobThread_: cannot keep the job-control thread for the exit, %M");
    *thread = info.handle;  // the process table entry owns it from here
    return 0;
}

void jobCntlThrd(void* arg)
{
    static const char fname[] = "jobCntlThrd";
    auto* rec = static_cast<jobStartRecord*>(arg);
    long interval = 0;
    if (const char* v = confValueOrEnv_("ZOR_JOB_PROC_CHKINTERVAL")) {
        char* end = nullptr;
        errno = 0;
        // The whole text must be a number from 0 up to just below INT_MAX. "30" gives 30 seconds;
        // "30s" is logged and leaves the interval at 0, which means no check.
        const long n = std::strtol(v, &end, 10);
        if (end == v || *end != '\0' || errno != 0 || n < 0 || n >= INT_MAX)
            zr_syslog(LOG_WARNING, "%s: invalid value of ZOR_JOB_PROC_CHKINTERVAL %s, ignored", fname, v);
        else
            interval = n;
    }
    rec->error = 0;
    // One job per process: a second one (error 3) leaves the first alone.
    if (jobState.load() != JOB_NONE || taken.exchange(true)) {
        creationFailed(rec, ZRE_BAD_ARGS);
        return;
    }
    jobId = rec->jobId;
    rootPid = 0;
    userToken = nullptr;
    jobExitCode = 0;
    zeroUsage();
    checkInterval = interval;
    lastCheck = 0;
    monitorMode = -1;
    try {
        // Reserving before anything is created turns a lack of memory into a reported start error.
        // Later, in append, the same lack would end the whole process.
        threads.reserve(listStep);
        processes.reserve(listStep);
    } catch (const std::bad_alloc&) {
        taken = false;
        creationFailed(rec, ZRE_NO_MEM);
        return;
    }
    char me[jobUserNameSize];
    win::DWORD size = sizeof me;
    if (!win::GetUserNameA(me, &size)) {
        taken = false;
        creationFailed(rec, ZRE_MISC_SYS);
        return;
    }
    // An empty name in the record falls back to the account this thread runs under; the same holds
    // for the second name.
    std::snprintf(allowed1, sizeof allowed1, "%s", rec->jobUser1[0] != '\0' ? rec->jobUser1 : me);
    std::snprintf(allowed2, sizeof allowed2, "%s", rec->jobUser2[0] != '\0' ? rec->jobUser2 : me);
    char pipeName[128];
    // Job 42 gets \\.\pipe\ZORJobCntl.42. The pipe is made before the process, so if it fails
    // there is no process to undo.
    std::snprintf(pipeName, sizeof pipeName, "\\\\.\\pipe\\%s.%d", "ZORJobCntl", jobId);
    win::HANDLE pipe = sigCntlPipeCreate_(pipeName);
    if (pipe == nullptr) {
        taken = false;
        creationFailed(rec, ZRE_MISC_SYS);
        return;
    }
    // The mode has to be settled before the creation, because the flags depend on it. The device
    // is tried only when the setting allows it, and a failed try means debug mode.
    monitorMode = useJQM_() && startKernelMode() ? 1 : 0;
    // DEBUG_PROCESS makes the creating thread the debugger of the root and of the processes it
    // starts. Windows delivers debug events only to that thread, so the creation and the event
    // loop must both stay on this one.
    win::DWORD flags = rec->creationFlags | (kernelMode() ? 0 : win::DEBUG_PROCESS);
    win::PROCESS_INFORMATION pi;
    std::memset(&pi, 0, sizeof pi);
    win::BOOL ok;
    if (rec->userToken != nullptr) {
        // As the switched user, through the user context as a plain start does
        // (no session: the job's texts stay ANSI).
        const procStartHooks* h = currentProcStartHooks_();
        // A hook replaces the default creation function when one is installed.
        auto create = h->createProcessAsUser != nullptr ? h->createProcessAsUser : createProcessAsUserContext_;
        ok = create(rec->userToken, 0, rec->cmdLine, flags, rec->envBlock, rec->cwd, &rec->startupInfo,
                    rec->inheritHandles, &pi);
    } else {
        ok = win::CreateProcessA(nullptr, rec->cmdLine, nullptr, nullptr, rec->inheritHandles, flags, rec->envBlock,
                                 rec->cwd, &rec->startupInfo, &pi);
    }
    if (!ok) {
        if (win::GetLastError() == win::ERROR_ACCESS_DENIED)
            zr_syslog(LOG_ERR,
                      "The job cannot run unless the execution user name has read and execute permissions on "
                      "cmd.exe.");
        // userToken is still null at this point, so endJob closes the device and the pipe but not
        // the token, which is still in the record.
        endJob(pipe);
        monitorMode = -1;
        taken = false;
        creationFailed(rec, ZRE_MISC_SYS);
        return;
    }
    rootPid = static_cast<int32_t>(pi.dwProcessId);
    // Moves the token: the record's field is cleared before the record is released, so the token
    // has one owner and endJob closes it once.
    userToken = rec->userToken;
    rec->userToken = nullptr;
    jobState = JOB_RUNNING;
    // The root's handles go to the starter through the record. The lists here are filled from the
    // creation events instead, not from these handles.
    rec->rootProcess = pi.hProcess;
    rec->rootThread = pi.hThread;
    rec->rootPid = pi.dwProcessId;
    rec->rootTid = pi.dwThreadId;
    if (trace())
        zr_syslog(LOG_DEBUG3, "%s: A job started: idUpg = %d, rootPid = %d, cmd = %s", fname, jobId, rootPid,
                  rec->cmdLine);
    // State and record must be complete before this, because the starter may go on at once. The
    // record is not touched after the release below, which is why the trace of its command line
    // comes first.
    win::SetEvent(jobCreatedEvent);
    releaseJobStartRecord_(rec);

    // One round handles up to a second of job events, then makes the interval check, then looks at
    // the control pipe without waiting. A command on the pipe can therefore wait about a second.
    for (;;) {
        int ended = 0;
        debugSleep(1000, &ended);
        // The event wait can end the job in several ways: the last process has gone, the state
        // says killed or finished, or the exit step asked. In the last case the job's processes
        // are left running.
        if (ended || jobOver() || endAsked.load())
            break;
        jobProcessChk(&ended);
        if (ended || jobOver())
            break;
        const int rc = sigCntlPipeChk(pipe, 0);
        if (rc == 1 || rc == 2) {
            if (trace())
                zr_syslog(LOG_DEBUG3, "%s: Job finished", fname);
            break;
        }
    }
    endJob(pipe);
}

void debugSleep(win::DWORD ms, int* ended)
{
    *ended = 0;
    // Time still to be spent. An event takes off only the time waited for it, not the time spent
    // handling it: of 1000 ms, an event after 300 ms leaves 700 ms for the next wait.
    win::DWORD left = ms;
    for (;;) {
        const win::DWORD before = win::GetTickCount();
        win::DEBUG_EVENT ev;
        if (!waitForJQMEvent_(&ev, left))
            return;
        // Unsigned subtraction stays right even when the tick counter wraps around between the two
        // readings.
        const win::DWORD took = win::GetTickCount() - before;
        // Read anew for each event, so threads that appear while the job is stopped are suspended
        // too.
        const int stopped = jobState.load() == JOB_STOPPED ? 1 : 0;
        switch (ev.dwDebugEventCode) {
        case win::EXCEPTION_DEBUG_EVENT:
            // Not produced here (no exception events without ptrace); passed on.
            if (!kernelMode())
                win::ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, win::DBG_EXCEPTION_NOT_HANDLED);
            break;
        case win::CREATE_THREAD_DEBUG_EVENT:
            jobThrdCrtEvt(&ev, stopped);
            break;
        case win::CREATE_PROCESS_DEBUG_EVENT:
            jobProcCrtEvt(&ev, stopped);
            break;
        case win::EXIT_THREAD_DEBUG_EVENT:
            jobThrdExtEvt(&ev, stopped);
            break;
        case win::EXIT_PROCESS_DEBUG_EVENT: {
            // 1 means that the last listed process has gone, so there is nothing left to wait for.
            if (jobProcExtEvt(&ev, stopped) == 1) {
                *ended = 1;
                return;
            }
            // Applies when a single process is left and it is not the root. If it can be
            // terminated, its own exit event empties the list in the usual way; if not, the state
            // is set so that the loop ends through jobOver.
            const char* dos = std::getenv("ZOR_DOS_JOB");
            if (dos != nullptr && std::strcmp(dos, "1") == 0 && processes.size() == 1 &&
                processes[0].pid != static_cast<win::DWORD>(rootPid)) {
                // A leftover DOS machine of a DOS job.
                if (!win::TerminateProcess(processes[0].handle, killedExitCode)) {
                    zr_syslog(LOG_ERR, "%s: failed to terminate NTVDM, %N", "debugSleep");
                    zr_syslog(LOG_ERR, "%s: tell dok to go", "debugSleep");
                    jobState = JOB_FINISHED;
                }
            }
            break;
        }
        case win::LOAD_DLL_DEBUG_EVENT:
            // The file handle of a loaded library is passed to the debugger, which has to close
            // it, or one would leak per load. Kernel mode does not produce this event, so there is
            // no test of the mode.
            if (ev.u.LoadDll.hFile != nullptr)
                win::CloseHandle(ev.u.LoadDll.hFile);
            win::ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, win::DBG_CONTINUE);
            break;
        default:
            if (!kernelMode())
                win::ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, win::DBG_CONTINUE);
            break;
        }
        // Also keeps the unsigned subtraction below from wrapping to a huge wait.
        if (took >= left)
            return;
        left -= took;
    }
}

int waitForJQMEvent_(win::DEBUG_EVENT* ev, win::DWORD ms)
{
    static const char fname[] = "waitForJQMEvent_";
    std::memset(ev, 0, sizeof *ev);
    // In debug mode the event comes straight from Windows. The rest of the function turns a device
    // report into the same structure, so one set of handlers serves both modes.
    if (!kernelMode())
        return win::WaitForDebugEvent(ev, ms) ? 1 : 0;
    const win::DWORD me = win::GetCurrentProcessId();
    char name[64];
    std::snprintf(name, sizeof name, "Global\\jqm_ntfy_%lu", static_cast<unsigned long>(me));
    win::HANDLE notify = win::OpenEventA(win::SYNCHRONIZE, win::FALSE_, name);
    if (notify == nullptr) {
        logSysError_("waitForJQMEvent");
        return 0;
    }
    // The notification only says that a report is ready; the report itself is fetched by the
    // device request below.
    if (win::WaitForSingleObject(notify, ms) != win::WAIT_OBJECT_0) {
        win::CloseHandle(notify);
        return 0;
    }
    win::BYTE report[win::jqmReportSize];
    const long n = deviceRequest(win::IOCTL_JQM_GET_EVENT, &me, 4, report, sizeof report);
    win::CloseHandle(notify);
    if (n < 0) {
        logSysError_("waitForJQMEvent");
        return 0;
    }
    if (n == 0)
        return 0;
    // Report layout as read here: byte 0 tells a process from a thread, bytes 4 to 7 hold the
    // owning process id, bytes 8 to 11 the id of the process or thread, and byte 12 is non-zero
    // for a creation.
    win::DWORD owner, id;
    std::memcpy(&owner, report + 4, 4);
    std::memcpy(&id, report + 8, 4);
    const bool isProcess = report[0] != 0, created = report[12] != 0;
    if (isProcess) {
        ev->dwProcessId = id;
        ev->dwThreadId = noId;
        if (created) {
            ev->dwDebugEventCode = win::CREATE_PROCESS_DEBUG_EVENT;
            ev->u.CreateProcessInfo.hProcess = win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE_, id);
            ev->u.CreateProcessInfo.hThread = win::INVALID_HANDLE_VALUE;
            if (ev->u.CreateProcessInfo.hProcess == nullptr) {
                // ERROR_INVALID_PARAMETER is what OpenProcess gives for an id that no longer
                // exists, as with a very short-lived process, so it is logged only when tracing.
                // The event is still returned, with a null handle.
                const win::DWORD err = win::GetLastError();
                if (err != win::ERROR_INVALID_PARAMETER || trace())
                    zr_syslog(err == win::ERROR_INVALID_PARAMETER ? LOG_DEBUG1 : LOG_WARNING,
                              "%s: Failed to acquire process (%d) handle. Error (%d). The job won't be killed "
                              "properly if bkill is used.",
                              fname, static_cast<int>(id), static_cast<int>(err));
            }
        } else {
            ev->dwDebugEventCode = win::EXIT_PROCESS_DEBUG_EVENT;
            // The report has no exit code. For the root, jobProcExtEvt replaces this value with
            // the one read through the process handle.
            ev->u.ExitProcess.dwExitCode = noId;
        }
        return 1;
    }
    if (owner == me)
        return 0;  // the job-control process's own threads
    ev->dwProcessId = owner;
    ev->dwThreadId = id;
    if (created) {
        ev->dwDebugEventCode = win::CREATE_THREAD_DEBUG_EVENT;
        ev->u.CreateThread.hThread = win::OpenThread(win::THREAD_ALL_ACCESS, win::FALSE_, id);
        // A null handle is passed on as well: the thread is listed, and jobCntlStop tries to open
        // it again.
        if (ev->u.CreateThread.hThread == nullptr) {
            const win::DWORD err = win::GetLastError();
            if (err != win::ERROR_INVALID_PARAMETER || trace())
                zr_syslog(err == win::ERROR_INVALID_PARAMETER ? LOG_DEBUG1 : LOG_WARNING,
                          "%s: Failed to acquire thread (%d) handle. Error (%d). The job may not be suspended "
                          "properly if bstop is used.",
                          fname, static_cast<int>(id), static_cast<int>(err));
        }
    } else {
        ev->dwDebugEventCode = win::EXIT_THREAD_DEBUG_EVENT;
    }
    return 1;
}

int jobThrdCrtEvt(win::DEBUG_EVENT* ev, int stopped)
{
    append(threads, listedThread{ev->dwThreadId, ev->u.CreateThread.hThread});
    if (trace())
        zr_syslog(LOG_DEBUG3, "jobThrdCrtEvt: A new thread is created: pid=%d tid=%d",
                  static_cast<int>(ev->dwProcessId), static_cast<int>(ev->dwThreadId));
    int rc = 0;
    // The suspension comes before the event is continued, so in debug mode a thread born into a
    // stopped job does not start to run.
    if (stopped && ev->u.CreateThread.hThread != nullptr &&
        win::SuspendThread(ev->u.CreateThread.hThread) == static_cast<win::DWORD>(-1))
        rc = -1;
    // A debugged process stays frozen until its event is continued, so this must be reached on
    // every debug-mode path. The "not handled" status differs from DBG_CONTINUE only for exception
    // events.
    if (!kernelMode())
        win::ContinueDebugEvent(ev->dwProcessId, ev->dwThreadId, win::DBG_EXCEPTION_NOT_HANDLED);
    return rc;
}

int jobProcCrtEvt(win::DEBUG_EVENT* ev, int stopped)
{
    // A debug event for a new process also brings its first thread, for which no separate thread
    // event follows, so it must be listed here. In kernel mode there is no thread in the event.
    const bool withThread = ev->dwThreadId != noId && ev->u.CreateProcessInfo.hThread != win::INVALID_HANDLE_VALUE;
    if (withThread)
        append(threads, listedThread{ev->dwThreadId, ev->u.CreateProcessInfo.hThread});
    append(processes, listedProcess{ev->dwProcessId, ev->u.CreateProcessInfo.hProcess});
    if (trace())
        zr_syslog(LOG_DEBUG3, "jobProcCrtEvt: A new process is created: pid=%d tid=%d",
                  static_cast<int>(ev->dwProcessId), static_cast<int>(ev->dwThreadId));
    int rc = 0;
    if (!kernelMode()) {
        // The image file handle is not needed for job control and is closed at once; the process
        // and thread handles stay in the lists.
        if (ev->u.CreateProcessInfo.hFile != nullptr)
            win::CloseHandle(ev->u.CreateProcessInfo.hFile);
        if (stopped && withThread && win::SuspendThread(ev->u.CreateProcessInfo.hThread) == static_cast<win::DWORD>(-1))
            rc = -1;
        win::ContinueDebugEvent(ev->dwProcessId, ev->dwThreadId, win::DBG_EXCEPTION_NOT_HANDLED);
    }
    return rc;
}

int jobThrdExtEvt(win::DEBUG_EVENT* ev, int stopped)
{
    removeThread(ev->dwThreadId, stopped != 0);
    if (trace())
        zr_syslog(LOG_DEBUG3, "jobThrdExtEvt: A thread exit: pid=%d tid=%d", static_cast<int>(ev->dwProcessId),
                  static_cast<int>(ev->dwThreadId));
    if (!kernelMode())
        win::ContinueDebugEvent(ev->dwProcessId, ev->dwThreadId, win::DBG_EXCEPTION_NOT_HANDLED);
    return 0;
}

int jobProcExtEvt(win::DEBUG_EVENT* ev, int stopped)
{
    const bool isRoot = ev->dwProcessId == static_cast<win::DWORD>(rootPid);
    if (isRoot) {
        // In kernel mode this is only the placeholder -1, replaced further down when the listed
        // handle can be asked.
        jobExitCode = static_cast<int32_t>(ev->u.ExitProcess.dwExitCode);
        if (trace())
            zr_syslog(LOG_DEBUG3, "jobProcExtEvt: Job root process exit: pid=%d tid=%d status=%d",
                      static_cast<int>(ev->dwProcessId), static_cast<int>(ev->dwThreadId), jobExitCode);
    }
    // In debug mode the end of the last thread is reported as the end of the process, so its list
    // entry has to go here.
    removeThread(ev->dwThreadId, stopped != 0);
    int rc = 0;
    for (size_t i = 0; i < processes.size(); ++i) {
        if (processes[i].pid != ev->dwProcessId)
            continue;
        win::HANDLE h = processes[i].handle;
        if (h != nullptr) {
            // Usage and the real exit code both need the open handle, so they are read before it
            // is closed.
            addUsageOf(h, false);
            if (kernelMode() && isRoot)
                rootExitCodeFromHandle(h, "jobProcExtEvt");
            win::CloseHandle(h);
        }
        processes.erase(processes.begin() + static_cast<long>(i));
        // The job ends with its last listed process, not with its root. If root 100 exits while
        // child 200 is listed, the result is 0 and the job goes on; the exit of 200 then gives 1.
        if (processes.empty()) {
            jobState = JOB_FINISHED;
            rc = 1;
        }
        break;
    }
    if (trace())
        zr_syslog(LOG_DEBUG3, "jobProcExtEvt: A process exit: pid=%d tid=%d", static_cast<int>(ev->dwProcessId),
                  static_cast<int>(ev->dwThreadId));
    if (!kernelMode())
        win::ContinueDebugEvent(ev->dwProcessId, ev->dwThreadId, win::DBG_CONTINUE);
    return rc;
}

void jobProcessChk(int* ended)
{
    static const char fname[] = "jobProcessChk";
    // With an interval of 30 and the last check at time 100, calls up to 129 return at once.
    // lastCheck starts at 0, so the first call after the start does check.
    const time_t now = std::time(nullptr);
    if (checkInterval <= 0 || now - lastCheck < checkInterval)
        return;
    lastCheck = now;
    // Nothing listed (the root's creation report may not have come yet) is not
    // a job whose processes have all ended.
    if (processes.empty())
        return;
    // A single living process is enough to stop the check. A null handle makes the wait fail, so
    // an entry without a handle also keeps this check from ending the job.
    for (const auto& p : processes) {
        const win::DWORD rc = win::WaitForSingleObject(p.handle, 0);
        if (rc == win::WAIT_FAILED) {
            zr_syslog(LOG_ERR, "%s: WaitForSingleObject Failed( error code = %d)", fname,
                      static_cast<int>(win::GetLastError()));
            return;
        }
        if (rc == win::WAIT_TIMEOUT) {
            if (trace())
                zr_syslog(LOG_DEBUG, "%s: The process <%d> is existing, ignore the check", fname,
                          static_cast<int>(p.pid));
            return;
        }
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: The process <%d> is gone", fname, static_cast<int>(p.pid));
    }
    // Usage is added only in this second pass, once all are known to be gone. Adding it in the
    // first loop would count an ended process again at the next check.
    for (auto& p : processes) {
        addUsageOf(p.handle, false);
        if (kernelMode() && p.pid == static_cast<win::DWORD>(rootPid))
            rootExitCodeFromHandle(p.handle, fname);
        win::CloseHandle(p.handle);
    }
    // The handles were closed just above; without this, endJob would close them a second time.
    processes.clear();
    *ended = 1;
}

int jobCntlStop()
{
    int rc = 0;
    for (auto& t : threads) {
        // Second chance for threads whose handle could not be opened when they were reported. One
        // that still fails makes the result -1, but the others are suspended all the same.
        if (t.handle == nullptr)
            t.handle = win::OpenThread(win::THREAD_ALL_ACCESS, win::FALSE_, t.tid);
        if (t.handle == nullptr || win::SuspendThread(t.handle) == static_cast<win::DWORD>(-1))
            rc = -1;
    }
    // Set even after a partial failure. From here on, debugSleep has new threads suspended as they
    // appear.
    jobState = JOB_STOPPED;
    if (trace())
        zr_syslog(LOG_DEBUG3, "jobCntlStop: Job suspended");
    return rc;
}

int jobCntlCont()
{
    int rc = 0;
    // ResumeThread lowers the suspend count by one and succeeds on a thread that is not suspended,
    // so calling this for a running job does no harm.
    for (auto& t : threads)
        if (t.handle != nullptr && win::ResumeThread(t.handle) == static_cast<win::DWORD>(-1))
            rc = -1;
    jobState = JOB_RUNNING;
    if (trace())
        zr_syslog(LOG_DEBUG, "jobCntlCont: Job resumed");
    return rc;
}

int jobCntlKill(int stageMs)
{
    // A negative time counts as 0. The time applies to each waiting stage: with 5000 the whole
    // kill can take about 15 seconds before processes are terminated.
    const win::DWORD wait = stageMs > 0 ? static_cast<win::DWORD>(stageMs) : 0;
    int ended = 0;
    // Suspended threads could not react to the messages that follow, so a stopped job is resumed
    // first.
    jobCntlCont();
    // A signal that cannot be posted is logged; the kill goes on to termination.
    if (jobCntlSig(zrSIGINT) != 0)
        zr_syslog(LOG_ERR, "jobCntlKill: posting %s failed, going on", "SIGINT");
    // The wait must be debugSleep and not a plain sleep: in debug mode the job's processes hang on
    // events that are not continued, and an early end of the job would go unseen.
    debugSleep(wait, &ended);
    if (ended)
        return 1;
    if (jobCntlSig(zrSIGTERM) != 0)
        zr_syslog(LOG_ERR, "jobCntlKill: posting %s failed, going on", "SIGTERM");
    debugSleep(wait, &ended);
    if (ended)
        return 1;
    // Suspended threads cannot start further processes while the loop below terminates the listed
    // ones.
    jobCntlStop();
    debugSleep(wait, &ended);
    if (ended)
        return 1;
    for (auto& p : processes) {
        if (!win::TerminateProcess(p.handle, killedExitCode))
            zr_syslog(LOG_ERR, "jobCntlKill: TerminateProcess failed: %N");
        // Taken before the handle is closed, and for the processor times only.
        addUsageOf(p.handle, true);
        win::CloseHandle(p.handle);
    }
    // Both lists are emptied because their handles have just been closed; endJob runs later and
    // would otherwise close them again.
    processes.clear();
    for (auto& t : threads)
        if (t.handle != nullptr)
            win::CloseHandle(t.handle);
    threads.clear();
    zr_syslog(LOG_DEBUG3, "jobCntlKill: Job is killed");
    jobState = JOB_KILLED;
    // 2 tells the caller that processes had to be terminated; 1 above means that the job ended by
    // itself during a stage.
    return 2;
}

int jobCntlKillExcept(int sparePid)
{
    static const char fname[] = "jobCntlKillExcept";
    // The list and its handles are left as they are: the exit events of the terminated processes
    // remove the entries and add the usage later. A failed termination is logged and does not
    // change the result.
    for (auto& p : processes) {
        if (p.pid == static_cast<win::DWORD>(sparePid))
            continue;
        if (!win::TerminateProcess(p.handle, killedExitCode))
            zr_syslog(LOG_ERR, "%s: TerminateProcess(%d) failed: %N", fname, static_cast<int>(p.pid));
        else if (trace())
            zr_syslog(LOG_DEBUG, "%s: Terminated process <%d>", fname, static_cast<int>(p.pid));
    }
    return 0;
}

int jobCntlSig(int sig)
{
    static const char fname[] = "jobCntlSig";
    const char* name = zrSignalName_(sig);
    if (name == nullptr) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: signal %d out of range", fname, sig);
        return -1;
    }
    if (sigTrace())
        zr_syslog(LOG_DEBUG, "%s: signal %d <%s>", fname, sig, name);
    // These have names in the table but are refused here, since a posted message can only ask a
    // program to react and cannot force it. Stopping, resuming and killing have their own
    // functions above.
    if (sig == zrSIGKILL || sig == zrSIGCONT || sig == zrSIGSTOP) {
        zr_syslog(LOG_DEBUG, "%s: signal %d <%s> not catchable", fname, sig, name);
        return -1;
    }
    // Windows gives the same number to whoever registers the same text, so a program in the job
    // can recognise the message by registering the signal's name.
    const win::UINT msg = win::RegisterWindowMessageA(name);
    if (msg == 0) {
        zr_syslog(LOG_ERR, "%s: RegisterWindowMessage <%s> failed", fname, name);
        return -1;
    }
    if (sigTrace())
        zr_syslog(LOG_DEBUG, "%s: signal %d <%s> maps to windows mesage %d", fname, sig, name, static_cast<int>(msg));
    int rc = 0;
    // Posted to the listed threads of all the job's processes, not just the root's, because it is
    // not known which of them read messages.
    for (const auto& t : threads) {
        if (win::PostThreadMessageA(t.tid, msg, 0, 0)) {
            if (sigTrace())
                zr_syslog(LOG_DEBUG, "%s: message %d posted to thread %d", fname, static_cast<int>(msg),
                          static_cast<int>(t.tid));
        } else if (win::GetLastError() == win::ERROR_INVALID_THREAD_ID) {
            // A thread without a message queue is normal, for example in a console program, and
            // does not count as a failure. The result can therefore be 0 although no thread took
            // the message.
            if (sigTrace())
                zr_syslog(LOG_DEBUG, "%s: PostThreadMessage failed for message %d, thread %d: no message queue", fname,
                          static_cast<int>(msg), static_cast<int>(t.tid));
        } else {
            if (trace())
                zr_syslog(LOG_DEBUG, "%s: PostThreadMessage failed for thread %d, message %d: %d", fname,
                          static_cast<int>(t.tid), static_cast<int>(msg), static_cast<int>(win::GetLastError()));
            rc = -1;
        }
    }
    if (trace())
        zr_syslog(LOG_DEBUG3, "%s: signal %d <%s> posted", fname, sig, name);
    return rc;
}

int setJobObjChildBreak(const char* prefix)
{
    static const char fname[] = "setJobObjChildBreak";
    const char* container = std::getenv("VAK_CONTAINER_ID");
    // Outside a container there is no job object to change, and that counts as success.
    if (container == nullptr)
        return 0;
    char name[128];
    // Prefix "abc" and container "c1" give Global\abc_c1. Each part is cut to 40 characters, so
    // the name is at most 88 long and fits the buffer.
    std::snprintf(name, sizeof name, "Global\\%.40s_%.40s", prefix != nullptr ? prefix : "", container);
    win::HANDLE job = win::OpenJobObjectA(win::JOB_OBJECT_SET_ATTRIBUTES, win::FALSE_, name);
    if (job == nullptr) {
        zrerrno = ZRE_MISC_SYS;
        zr_syslog(LOG_ERR, "%s: %s(%s) failed. %M", fname, "OpenJobObject", name);
        return -1;
    }
    win::JOBOBJECT_EXTENDED_LIMIT_INFORMATION x;
    std::memset(&x, 0, sizeof x);
    // Allows processes in the job object to start children outside it, when these are created with
    // the breakaway flag.
    x.BasicLimitInformation.LimitFlags = win::JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    const win::BOOL ok = win::SetInformationJobObject(job, win::JobObjectExtendedLimitInformation, &x, sizeof x);
    // The limit belongs to the job object, not to this handle, so it stays in force after the
    // close.
    win::CloseHandle(job);
    if (!ok) {
        zrerrno = ZRE_MISC_SYS;
        zr_syslog(LOG_ERR, "%s: %s(%s) failed. %M", fname, "SetInformationJobObject", name);
        return -1;
    }
    return 0;
}
