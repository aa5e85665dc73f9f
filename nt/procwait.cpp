// Child wait, emulated signals and exit status over the process table.
#include "nt/procwait.h"

#include <cstring>
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/units.h"
#include "nt/ctlpipe.h"
#include "nt/jobctl.h"
#include "nt/jobobj.h"
#include "nt/ntlib.h"
#include "win/createprocess.h"
#include "win/lasterror.h"
#include "win/process.h"
#include "win/sync.h"
#include "win/system.h"

namespace {

// The control pipes, the job objects and the job control of this layer.
const procSignalHooks defaultHooks = {sigCntlRequest_, createProcCntlPipe_, getJRusageForPid_, jobResultOf_};
// The set in force. Each use tests its member for null first, so a table with gaps makes just that
// operation fail.
procSignalHooks hooks = defaultHooks;

// What procSignal_ returns when the process table does not exist yet or the control pipe cannot be
// made.
const procSigHandler sigErr = reinterpret_cast<procSigHandler>(static_cast<intptr_t>(-1));
constexpr int cntlOpUsage = 1026;     // the control pipes' usage request
constexpr int cntlAlreadyDone = 1027; // the control pipes' "already in that state"
constexpr int jobStateKilled = 3;

bool trace() { return (zrDebugClass & LC_TRACE) != 0; }

// Holds the table lock for a scope, so the early returns below release it too. The procFreeEntry_
// calls in the wait and signal code are made with it held.
struct tableLock {
    tableLock() { enterCritSec_(&procTableLock); }
    ~tableLock() { leaveCritSec_(&procTableLock); }
    tableLock(const tableLock&) = delete;
    tableLock& operator=(const tableLock&) = delete;
};

win::DWORD stateOf(const procEntry& e) { return e.flags & PROC_STATE_MASK; }
bool isJob(const procEntry& e) { return (e.flags & PROC_JOB) != 0; }
// What a wait blocks on. A job counts as finished when its job-control thread ends, not when the
// process in its entry does.
win::HANDLE watchedHandle(const procEntry& e) { return isJob(e) ? e.jobThread : e.processHandle; }

// Index of the first entry in use for a keyed wait, or -1; the caller holds the lock.
int findKeyed(int key, bool job)
{
    // Entries that have already exited match too, so their status can still be collected. Without
    // the job option the comparison is by process id alone and job entries are not skipped.
    for (int i = 0; i < maxProc; ++i) {
        const procEntry& e = procTable[i];
        if (stateOf(e) == PROC_FREE)
            continue;
        if (job ? (isJob(e) && e.jobId == static_cast<win::DWORD>(key)) : e.pid == static_cast<win::DWORD>(key))
            return i;
    }
    return -1;
}

// Status and usage of a finished job from the job-control state.
int reportJob(win::DWORD jobId, int* status, zrRusage* ru)
{
    int state = 0;
    win::DWORD code = 0;
    // A CPU time of -1 stands for unknown and is passed on if the hook leaves it untouched.
    double ut = -1.0, st = -1.0;
    if (hooks.jobResult == nullptr ||
        hooks.jobResult(static_cast<int>(jobId), &state, &code, &ut, &st) != 0) {
        *status = PROC_WAIT_SYSERR;
        return -1;
    }
    // The recorded state is tested before the exit code: a job marked killed gets the kill status
    // whatever its root process returned.
    if (state == jobStateKilled) {
        if (trace())
            zr_syslog(LOG_DEBUG3, "procWaitChld_: Job is killed");
        *status = PROC_KILLED_STATUS;
    } else {
        // An exit code of 3 becomes 768. The kill code must skip the shift: 0x1000007 shifted by 8
        // loses its top bits in 32 bits and leaves 0x700, which would read as a plain exit code 7.
        if (trace())
            zr_syslog(LOG_DEBUG3, "procWaitChld_: Job finished");
        *status = code == static_cast<win::DWORD>(PROC_KILLED_STATUS) ? PROC_KILLED_STATUS
                                                                       : static_cast<int>(code << 8);
    }
    // The job state supplies CPU seconds only, so the other fields keep the values procWaitChld_
    // gave them.
    if (ru != nullptr) {
        ru->val[ZRU_UTIME] = ut;
        ru->val[ZRU_STIME] = st;
    }
    return 0;
}

int report(const procEntry& e, int* status, zrRusage* ru)
{
    if (isJob(e))
        return reportJob(e.jobId, status, ru);
    if (getExitProcInfo(e.processHandle, status, ru) != 0) {
        *status = PROC_WAIT_SYSERR;
        return -1;
    }
    return 0;
}

double fileTimeSeconds(const win::FILETIME& ft)
{
    // The two halves form one 64-bit count of 100 ns steps, so 15000000 becomes 1.5 seconds.
    const uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<double>(v) / 1e7;
}

double sizeInUnit(uint64_t bytes)
{
    // Without a configured unit the size is given in whole KB: 1048576 bytes become 1024.
    const int unit = getUnitForLimits_();
    if (unit <= 0)
        return static_cast<double>(bytes >> 10);
    // The converter takes a signed count, so larger values are capped to keep the cast from
    // turning negative.
    const uint64_t capped = bytes > static_cast<uint64_t>(INT64_MAX) ? static_cast<uint64_t>(INT64_MAX) : bytes;
    return static_cast<double>(convUnifiedUnit_(static_cast<int64_t>(capped), 0, unit));
}

int keyedWait(int key, int* status, zrRusage* ru, int options)
{
    const bool job = (options & PROC_WAIT_JOB) != 0;
    int index;
    procEntry entry;
    {
        // The entry is copied under the lock and the lock dropped before the wait, which may last
        // indefinitely; holding it would block every other user of the table. The price is that
        // the slot may change meanwhile, hence the sameChild tests below.
        tableLock g;
        index = findKeyed(key, job);
        if (index < 0) {
            *status = PROC_WAIT_NOCHILD;
            return -1;
        }
        entry = procTable[index];
    }
    const win::HANDLE watched = watchedHandle(entry);
    // The entry is the same child while it is in use with the same watched handle.
    auto sameChild = [&](const procEntry& e) { return stateOf(e) != PROC_FREE && watchedHandle(e) == watched; };

    // A child already marked as exited skips the wait and goes straight to the reaping below.
    if (stateOf(entry) == PROC_RUNNING) {
        // With PROC_WNOHANG the wait still lasts up to 1 ms, so it is nearly but not strictly
        // immediate.
        win::DWORD rc = win::WaitForSingleObject(watched, (options & PROC_WNOHANG) != 0 ? 1 : win::INFINITE);
        if (rc == win::WAIT_FAILED) {
            *status = PROC_WAIT_SYSERR;
            return -1;
        }
        if (rc == win::WAIT_TIMEOUT) {
            *status = PROC_WAIT_NONE;
            return -1;
        }
        // The manager marks the entry (or frees it when exits are ignored) right
        // after the handle fires. Without a manager the handle's state is taken
        // as it is after a while.
        for (int spin = 0; spin < 20000; ++spin) {
            {
                // The lock is taken anew in each round and released before the sleep, so that the
                // manager gets a chance to update the entry.
                tableLock g;
                const procEntry& e = procTable[index];
                if (!sameChild(e) || stateOf(e) != PROC_RUNNING)
                    break;
            }
            // The first 100 rounds only yield the processor; the other 19900 sleep at least 1 ms
            // each, which bounds the wait at roughly 20 seconds or somewhat more.
            win::Sleep(spin < 100 ? 0 : 1);
        }
        tableLock g;
        win::ResetEvent(procChildEvent);
        // The slot may be free or hold another child by now. A process's status went with its
        // entry, but a job's result is looked up by job id and can still be reported.
        if (!sameChild(procTable[index])) {
            if (!job) {
                *status = PROC_WAIT_SYSERR;  // reaped meanwhile: no exit information left
                return -1;
            }
            return reportJob(entry.jobId, status, ru) == 0 ? 0 : -1;
        }
    }
    // The guard of the block above has been released, so the slot can have changed once more and
    // is checked again before it is reaped.
    tableLock g;
    procEntry& e = procTable[index];
    if (!sameChild(e)) {
        if (!job) {
            *status = PROC_WAIT_SYSERR;
            return -1;
        }
        return reportJob(entry.jobId, status, ru) == 0 ? 0 : -1;
    }
    // The report reads the entry's handle and so must come before the entry is freed. The entry
    // goes even when the report fails: a second wait cannot retry it.
    int rc = report(e, status, ru);
    procFreeEntry_(e);
    if (rc != 0)
        return -1;
    return job ? 0 : key;
}

} // namespace

void setProcSignalHooks_(const procSignalHooks* h)
{
    hooks = h == nullptr ? defaultHooks : *h;
}

int getExitProcInfo(win::HANDLE process, int* status, zrRusage* ru)
{
    static const char fname[] = "getExitProcInfo";
    // The usage is read first: if the CPU times fail, the function returns without having touched
    // *status.
    if (ru != nullptr) {
        win::FILETIME creation, exitTime, kernel, user;
        if (!win::GetProcessTimes(process, &creation, &exitTime, &kernel, &user))
            return -1;
        ru->val[ZRU_UTIME] = fileTimeSeconds(user);
        ru->val[ZRU_STIME] = fileTimeSeconds(kernel);
        if (trace())
            zr_syslog(LOG_DEBUG,
                      "getExitProcInfo: kernel.hi=%d kernel.lo=%d user.hi=%d user.lo=%d ru_stime=%f ru_utime=%f ",
                      static_cast<int>(kernel.dwHighDateTime), static_cast<int>(kernel.dwLowDateTime),
                      static_cast<int>(user.dwHighDateTime), static_cast<int>(user.dwLowDateTime),
                      ru->val[ZRU_STIME], ru->val[ZRU_UTIME]);
        win::PROCESS_MEMORY_COUNTERS pmc;
        // Memory figures are optional. When they cannot be read, both fields keep their earlier
        // values and the call still succeeds.
        if (win::GetProcessMemoryInfo(process, &pmc, sizeof pmc)) {
            ru->val[ZRU_MAXRSS] = sizeInUnit(pmc.WorkingSetSize);
            ru->val[ZRU_NSWAP] = sizeInUnit(pmc.PagefileUsage + pmc.WorkingSetSize);
            if (trace())
                zr_syslog(LOG_DEBUG, "%s: GetProcessMemoryInfo: workingSet=%d, pageFile=%d", fname,
                          static_cast<int>(pmc.WorkingSetSize), static_cast<int>(pmc.PagefileUsage));
        }
    }
    if (status != nullptr) {
        win::DWORD code = 0;
        if (!win::GetExitCodeProcess(process, &code)) {
            *status = PROC_WAIT_SYSERR;
            return -1;
        }
        *status = code == static_cast<win::DWORD>(PROC_KILLED_STATUS) ? PROC_KILLED_STATUS
                                                                       : static_cast<int>(code << 8);
    }
    return 0;
}

int procWaitChld_(int key, int* status, zrRusage* ru, int options)
{
    // Gives the code below a place to write the status, so that it need not test for null.
    int ignored = 0;
    if (status == nullptr)
        status = &ignored;
    if (ru != nullptr)
        initZrRusage(ru);
    if (procTable == nullptr) {  // the process manager was never started: no children
        *status = PROC_WAIT_NOCHILD;
        return -1;
    }
    if (key != 0)
        return keyedWait(key, status, ru, options);

    for (;;) {
        {
            tableLock g;
            // The reset must precede the scan. A child that signals after the scan then leaves the
            // event set for the wait below; a reset after the scan could erase that signal and
            // leave the caller waiting.
            win::ResetEvent(procChildEvent);
            if (numProc == 0) {
                *status = PROC_WAIT_NOCHILD;
                return -1;
            }
            // While SIGCHLD is ignored no child is reported, so a blocking call goes round until
            // numProc reaches 0 and then returns "no children".
            if (procSigTable[zrSIGCHLD] != procSigIgnore) {
                for (int i = 0; i < maxProc; ++i) {
                    procEntry& e = procTable[i];
                    if (stateOf(e) != PROC_EXITED)
                        continue;
                    // The id is taken before procFreeEntry_ gives up the entry. A job yields 0, so
                    // a caller tells success from failure by -1, not by a positive value.
                    const int pid = isJob(e) ? 0 : static_cast<int>(e.pid);
                    const int rc = report(e, status, ru);
                    procFreeEntry_(e);
                    return rc == 0 ? pid : -1;
                }
            }
        }
        if ((options & PROC_WNOHANG) != 0) {
            *status = PROC_WAIT_NONE;
            return -1;
        }
        if (win::WaitForSingleObject(procChildEvent, win::INFINITE) == win::WAIT_FAILED) {
            *status = PROC_WAIT_SYSERR;
            return -1;
        }
    }
}

procSigHandler procSignal_(int sig, procSigHandler handler)
{
    if (sig < 1 || sig >= procSigCount)
        return procSigDefault;
    if (procTable == nullptr)  // the layer has not been started
        return sigErr;
    tableLock g;
    procSigHandler prev = procSigTable[sig];
    if (sig == zrSIGCHLD) {
        if (handler == procSigIgnore) {
            // Children that have already exited are dropped unreported; running ones stay in the
            // table.
            for (int i = 0; i < maxProc; ++i)
                if (stateOf(procTable[i]) == PROC_EXITED)
                    procFreeEntry_(procTable[i]);
            procSigTable[sig] = procSigIgnore;
            if (numProc == 0)
                win::SetEvent(procChildEvent);  // an any-child waiter finds no children left
        } else if (handler == procSigDefault) {
            procSigTable[sig] = procSigDefault;
        } else {
            procSigTable[sig] = handler;
            // The search stops at the first exited child: the handler is called once however many
            // are waiting, and must reap until none is left.
            bool exited = false;
            for (int i = 0; numProc > 0 && i < maxProc && !exited; ++i)
                exited = stateOf(procTable[i]) == PROC_EXITED;
            if (exited)
                handler(zrSIGCHLD);
        }
        return prev;
    }
    // The pipe is made once and shared by all these signals. On failure the function returns
    // before the table is changed, so the old disposition stays.
    if (procCntlPipe == nullptr) {
        win::HANDLE pipe = hooks.createProcPipe != nullptr ? hooks.createProcPipe() : nullptr;
        if (pipe == nullptr)
            return sigErr;
        // The pipe and the shorter timeout are stored before the event is set, so that the manager
        // finds both when it wakes.
        procCntlPipe = pipe;
        procManTimeout = 1000;
        win::SetEvent(procHandoverEvent);  // the manager starts polling the pipe
    }
    procSigTable[sig] = handler;
    return prev;
}

int procSendSignal_(int id, int sparePid, int sig, int arg, int options)
{
    // Signals and other requests share one operation number in the pipe protocol, so this range
    // test also keeps the usage request, 1026, from being sent as a signal.
    if (sig < 0 || sig >= procSigCount)
        return ZRE_BAD_ARGS;
    if ((zrDebugClass & LC_SIGNAL) != 0)
        zr_syslog(LOG_DEBUG, "procSendSignal_: Send %d to job %d", sig, id);
    const int rc = hooks.cntlRequest != nullptr ? hooks.cntlRequest(nullptr, id, sparePid, sig, nullptr, arg, options)
                                                : -1;
    // A target already in the requested state counts as success, so repeating a signal does no
    // harm to the result.
    return rc == 0 || rc == cntlAlreadyDone ? 0 : -1;
}

int procSendSignalSimple_(int id, int sig, int arg, int options)
{
    return procSendSignal_(id, 0, sig, arg, options);
}

int procGetRusage_(int jobId, jRusage* ru, int options)
{
    if ((options & PROC_WAIT_JOB) == 0) {
        zr_syslog(LOG_ERR, "%s: Invalid option. options - 0x%x", "procGetRusage_", options);
        return -1;
    }
    if (ru == nullptr)
        return -1;
    // The control pipe is asked first and the job object only if that fails. The two report
    // success differently, 0 here and 1 below.
    if (hooks.cntlRequest != nullptr && hooks.cntlRequest(nullptr, jobId, 0, cntlOpUsage, ru, 0, options) == 0)
        return 0;
    if (hooks.jobObjectRusage != nullptr && hooks.jobObjectRusage(jobId, ru) == 1)
        return 0;
    return -1;
}

void killSimpleProcess_(win::DWORD pid)
{
    win::HANDLE h = win::OpenProcess(win::PROCESS_TERMINATE, win::FALSE_, pid);
    if (h == nullptr) {
        zr_syslog(LOG_ERR, "killSimpleProcess_: OpenProcess() fail!");
        return;
    }
    // The exit code 1 makes a later wait report 256, an ordinary exit, not the status of the
    // emulated kill.
    if (!win::TerminateProcess(h, 1)) {
        zr_syslog(LOG_ERR, "killSimpleProcess_: TerminateProcess() fail!");
    } else if ((zrDebugClass & (LC_EXEC | LC_TRACE)) != 0) {
        zr_syslog(LOG_DEBUG, "Process <%d> is killed!", static_cast<int>(pid));
    }
    win::CloseHandle(h);
}
