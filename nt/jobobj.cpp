// Job-object queries and actions, and the exit-status mapping.
#include "nt/jobobj.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "base/log/debug.h"
#include "base/log/syslog.h"
#include "base/util/units.h"
#include "win/createprocess.h"
#include "win/kernel32.h"
#include "win/lasterror.h"
#include "win/library.h"
#include "win/process.h"
#include "win/threadctl.h"
#include "win/toolhelp.h"

namespace {

bool trace() { return (zrDebugClass & LC_TRACE) != 0; }

// Exit code given to processes that killJobObject_ ends. The first row of signalCodes holds the
// same value, so exitCodeToWaitStatus_ later reports such a process as ended by signal 7; change
// the two together.
constexpr int32_t killedExitCode = 0x1000007;

// Both bounds are inclusive, and a single code has first equal to last. The ranges in the table do
// not overlap, so the order of its rows does not affect a lookup.
struct codeRange {
    win::DWORD first;
    win::DWORD last;
    int signal;
};
// Exit codes that stand for an emulated signal (SIGTERM 11, SIGSEGV 10,
// SIGILL 5, SIGFPE 3, SIGINT 6; the layer's own kill code is SIGKILL 7).
const codeRange signalCodes[] = {
    {0x1000007, 0x1000007, 7},   {0x80000001, 0x80000004, 11}, {0xC0000006, 0xC0000006, 11},
    {0xC0000025, 0xC0000026, 11}, {0xC000008C, 0xC000008C, 11}, {0xC0000005, 0xC0000005, 10},
    {0xC0000094, 0xC0000095, 10}, {0xC00000FD, 0xC00000FD, 10}, {0xC00002C9, 0xC00002C9, 10},
    {0xC000001D, 0xC000001D, 5},  {0xC0000096, 0xC0000096, 5},  {0xC000008D, 0xC0000093, 3},
    {0xC00002B4, 0xC00002B5, 3},  {0xC000013A, 0xC000013A, 6},
};

// Bytes in kilobytes, or in the configured unit for limits.
int32_t memoryInUnit(uint64_t bytes)
{
    const int unit = getUnitForLimits_();
    int64_t v;
    if (unit <= 0) {
        // With no unit configured, the shift gives whole kilobytes, rounded down: 5000 bytes
        // become 4.
        v = static_cast<int64_t>(bytes >> 10);
    } else {
        // The conversion takes a signed value, so a count above INT64_MAX is capped first; a plain
        // cast would turn it negative.
        const uint64_t capped = bytes > static_cast<uint64_t>(INT64_MAX) ? static_cast<uint64_t>(INT64_MAX) : bytes;
        v = convUnifiedUnit_(static_cast<int64_t>(capped), 0, unit);
    }
    return v > INT32_MAX ? INT32_MAX : v < 0 ? 0 : static_cast<int32_t>(v);
}

int32_t addCapped(int32_t a, int32_t b)
{
    // The sum is taken in 64 bits because two large int32_t values would overflow before the cap
    // could be tested. There is no lower cap, so the inputs are expected not to be negative.
    const int64_t s = static_cast<int64_t>(a) + b;
    return s > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s);
}

// Whole seconds, rounded half up.
int32_t roundedSeconds(const zr::timeval& tv) { return tv.tv_sec + (tv.tv_usec >= 500000 ? 1 : 0); }

// Closes its handle at the end of the scope, which covers the early returns below. A copy would
// close the same handle twice, so keep it as a plain local.
struct handleGuard {
    win::HANDLE h;
    ~handleGuard()
    {
        // Both failure values are tested because OpenProcess, OpenThread and OpenJobObjectA fail
        // with null, while CreateToolhelp32Snapshot fails with INVALID_HANDLE_VALUE.
        if (h != nullptr && h != win::INVALID_HANDLE_VALUE)
            win::CloseHandle(h);
    }
};

} // namespace

// Builds a Unix-style wait status: a signal number in the low bits, or a normal exit code shifted
// up by eight. 0xC0000005 gives 10, while exit code 3 gives 0x300.
int exitCodeToWaitStatus_(win::DWORD exitCode)
{
    for (const auto& r : signalCodes)
        if (exitCode >= r.first && exitCode <= r.last)
            return r.signal;
    // The mask drops the top byte so that the shifted value fits in 32 bits: 0x12000003 also gives
    // 0x300. The table has to be searched first, on the full code, since its entries differ in
    // that byte.
    return static_cast<int>((exitCode & 0xFFFFFFu) << 8);
}

// Finds the job object by a name built from the job id, such as Global\ZORJob1234 for 1234. The
// Global prefix makes the name visible across sessions. The result is null on failure; otherwise
// the caller must close it.
win::HANDLE openJobByPid_(win::DWORD jobId)
{
    char name[1024];
    std::snprintf(name, sizeof name, "Global\\ZORJob%u", jobId);
    return win::OpenJobObjectA(win::MAXIMUM_ALLOWED, win::FALSE_, name);
}

// Walks a snapshot of all processes in the system until the id matches. The result is 0 both when
// the snapshot fails and when the process is no longer there, so callers cannot tell the two
// apart.
int getNumThreads_(win::DWORD pid)
{
    static const char fname[] = "getNumThreads_";
    if (trace())
        zr_syslog(LOG_DEBUG, "%s: Entering, pid <%u>", fname, pid);
    handleGuard snap{win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0)};
    if (snap.h == win::INVALID_HANDLE_VALUE) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: CreateToolhelp32Snapshot() failed for pid <%u>: %N", fname, pid);
        return 0;
    }
    int count = 0;
    win::PROCESSENTRY32 pe;
    std::memset(&pe, 0, sizeof pe);
    // Process32First fails unless the structure size is set beforehand.
    pe.dwSize = sizeof pe;
    for (win::BOOL ok = win::Process32First(snap.h, &pe); ok; ok = win::Process32Next(snap.h, &pe)) {
        if (pe.th32ProcessID == pid) {
            count = static_cast<int>(pe.cntThreads);
            break;
        }
    }
    if (trace())
        zr_syslog(LOG_DEBUG, "%s: Done, thread count <%d>", fname, count);
    return count;
}

// Looks the test up at run time, so the program still loads on a system whose kernel32 lacks it. A
// missing function counts as membership, but a failed call counts as no membership.
int isProcessInJob_(win::HANDLE process, win::HANDLE job)
{
    using isInJobFn = win::BOOL (*)(win::HANDLE, win::HANDLE, win::BOOL*);
    win::HMODULE k32 = win::LoadLibraryA("kernel32.dll");
    auto fn = k32 != nullptr ? reinterpret_cast<isInJobFn>(win::GetProcAddress(k32, "IsProcessInJob")) : nullptr;
    if (fn == nullptr) {
        if (k32 != nullptr)
            win::FreeLibrary(k32);
        return 1;  // a system without the test: every process counts
    }
    win::BOOL in = win::FALSE_;
    const win::BOOL ok = fn(process, job, &in);
    win::FreeLibrary(k32);
    if (!ok) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: %s() failed, %N.", "isProcessInJob_", "IsProcessInJob");
        return 0;
    }
    return in ? 1 : 0;
}

// Adds one process's memory and thread count to the running totals in ru. The totals are touched
// only after the last check has passed, so a return of 0 leaves ru as it was.
int addProcessJRusage_(win::DWORD pid, win::HANDLE job, jRusage* ru)
{
    static const char fname[] = "addProcessJRusage_";
    if (trace())
        zr_syslog(LOG_DEBUG, "%s: Entering, pid <%u>", fname, pid);
    handleGuard proc{win::OpenProcess(win::PROCESS_QUERY_INFORMATION, win::FALSE_, pid)};
    if (proc.h == nullptr) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: Failed to open process <%u>: %N", fname, pid);
        return 0;
    }
    // The id came from an earlier list; the process may have ended since and its id gone to an
    // unrelated one. Testing the opened handle keeps such a stranger out of the totals.
    if (!isProcessInJob_(proc.h, job)) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: Process <%u> is not part of job, skipping", fname, pid);
        return 0;
    }
    win::PROCESS_MEMORY_COUNTERS pmc;
    if (!win::GetProcessMemoryInfo(proc.h, &pmc, sizeof pmc)) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: Failed to get memory info for process <%u>: %N", fname, pid);
        return 0;
    }
    const int32_t mem = memoryInUnit(pmc.WorkingSetSize);
    // The swap figure includes the working set. With no unit configured, 3 MB of page file use and
    // a 2 MB working set give mem 2048 and swap 5120.
    const int32_t swap = memoryInUnit(pmc.PagefileUsage + pmc.WorkingSetSize);
    // The handle in proc is still open here, which keeps the id from being reused while the
    // snapshot is searched.
    const int32_t threads = getNumThreads_(pid);
    ru->mem = addCapped(ru->mem, mem);
    ru->swap = addCapped(ru->swap, swap);
    ru->nthreads = addCapped(ru->nthreads, threads);
    if (trace())
        zr_syslog(LOG_DEBUG, "%s: Done, mem <%d> swap <%d> nthreads <%d>", fname, mem, swap, threads);
    return 1;
}

// Returns the ids of the processes now in the job, in a malloc block that the caller must free, or
// null on failure. The buffer grows until a query returns as many ids as there are assigned
// processes.
win::JOBOBJECT_BASIC_PROCESS_ID_LIST* getJobObejctPidList_(win::HANDLE job)
{
    static const char fname[] = "getJobObejctPidList_";
    if (trace())
        zr_syslog(LOG_DEBUG, "%s: Entering", fname);
    size_t size = 12;  // the two counts and room for no id
    auto* list = static_cast<win::JOBOBJECT_BASIC_PROCESS_ID_LIST*>(std::malloc(size));
    if (list == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", static_cast<int>(size));
        return nullptr;
    }
    for (;;) {
        win::BOOL ok = win::QueryInformationJobObject(job, win::JobObjectBasicProcessIdList, list,
                                                      static_cast<win::DWORD>(size), nullptr);
        // ERROR_MORE_DATA is not a failure here: the counts are filled in even when the ids do not
        // fit, and they give the next size.
        if (!ok && win::GetLastError() != win::ERROR_MORE_DATA) {
            zr_syslog(LOG_ERR, "%s: %s() failed, %N.", fname, "QueryInformationJobObject");
            std::free(list);
            return nullptr;
        }
        if (list->NumberOfProcessIdsInList == list->NumberOfAssignedProcesses)
            return list;
        // Eight bytes for the two counts and four for each id, so three assigned processes need 20
        // bytes. Processes may join before the next query, hence the loop rather than a single
        // retry.
        size = 8 + 4 * static_cast<size_t>(list->NumberOfAssignedProcesses);
        // The result goes into a second pointer because a failed realloc leaves the old block
        // allocated, and it must still be freed.
        auto* grown = static_cast<win::JOBOBJECT_BASIC_PROCESS_ID_LIST*>(std::realloc(list, size));
        if (grown == nullptr) {
            zr_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "realloc", static_cast<int>(size));
            std::free(list);
            return nullptr;
        }
        list = grown;
    }
}

// Reads the CPU times and the peak memory of the job as a whole. The times include processes that
// have already ended. Returns 1, or 0 with usage untouched, since both queries come before the
// first write.
int jobUsageQuery_(win::HANDLE job, jobObjectUsage* usage)
{
    win::JOBOBJECT_BASIC_ACCOUNTING_INFORMATION acct;
    win::JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    if (!win::QueryInformationJobObject(job, win::JobObjectBasicAccountingInformation, &acct, sizeof acct, nullptr) ||
        !win::QueryInformationJobObject(job, win::JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr))
        return 0;
    std::memset(usage, 0, sizeof *usage);
    const uint64_t user = static_cast<uint64_t>(acct.TotalUserTime);
    const uint64_t kernel = static_cast<uint64_t>(acct.TotalKernelTime);
    zr::fileTimeToTimeval_(&usage->ru_utime, &user);
    zr::fileTimeToTimeval_(&usage->ru_stime, &kernel);
    // This peak stays in bytes; it does not pass through memoryInUnit.
    usage->peakMemory = limits.PeakJobMemoryUsed;
    return 1;
}

// Fills ru from two sources: CPU time from the job's own accounting, which includes ended
// processes, and memory and threads summed over the processes still listed. On success the caller
// owns the pgid and pidInfo arrays. On failure neither array is left allocated, though the times
// may already be set.
int getJRusageForJobObject_(win::DWORD jobId, win::HANDLE job, jRusage* ru)
{
    static const char fname[] = "getJRusageForJobObject_";
    // Clearing comes first because addProcessJRusage_ adds to these fields, and because an empty
    // job succeeds with pidInfo null and npids 0.
    std::memset(ru, 0, sizeof *ru);
    jobObjectUsage usage;
    if (!jobUsageQuery_(job, &usage))
        return 0;
    ru->utime = roundedSeconds(usage.ru_utime);
    ru->stime = roundedSeconds(usage.ru_stime);
    ru->pgid = static_cast<int32_t*>(std::calloc(1, sizeof(int32_t)));
    if (ru->pgid == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "calloc", 4);
        return 0;
    }
    ru->npgids = 1;
    // The job counts as one process group whose id is the job id, and each pidInfo entry below
    // carries the same group id.
    ru->pgid[0] = static_cast<int32_t>(jobId);
    win::JOBOBJECT_BASIC_PROCESS_ID_LIST* list = getJobObejctPidList_(job);
    if (list == nullptr) {
        std::free(ru->pgid);
        ru->pgid = nullptr;
        ru->npgids = 0;
        return 0;
    }
    const win::DWORD n = list->NumberOfProcessIdsInList;
    if (trace())
        zr_syslog(LOG_DEBUG, "%s: Got pid list for job, size <%u>", fname, n);
    if (n > 0) {
        ru->pidInfo = static_cast<pidInfo*>(std::calloc(n, sizeof(pidInfo)));
        if (ru->pidInfo == nullptr) {
            std::free(list);
            std::free(ru->pgid);
            ru->pgid = nullptr;
            ru->npgids = 0;
            return 0;
        }
        ru->npids = static_cast<int32_t>(n);
        for (win::DWORD i = 0; i < n; ++i) {
            const win::DWORD pid = list->ProcessIdList[i];
            ru->pidInfo[i].pid = static_cast<int32_t>(pid);
            ru->pidInfo[i].pgid = static_cast<int32_t>(jobId);
            // The result is ignored on purpose of the totals: a process that has ended since the
            // list was taken keeps its pidInfo entry but adds no memory or threads.
            addProcessJRusage_(pid, job, ru);
        }
    }
    std::free(list);
    if (trace())
        zr_syslog(LOG_DEBUG, "%s: Done", fname);
    return 1;
}

// Opens the job object by id for the length of the query. If it cannot be opened, the result is 0
// and ru is not written at all, not even cleared.
int getJRusageForPid_(int jobId, jRusage* ru)
{
    static const char fname[] = "getJRusageForPid_";
    handleGuard job{openJobByPid_(static_cast<win::DWORD>(jobId))};
    if (job.h == nullptr) {
        if (trace())
            zr_syslog(LOG_DEBUG,
                      "%s: Failed to open job object for pid <%u>: %N or the file was deleted when the corresponding "
                      "job was killed",
                      fname, static_cast<unsigned>(jobId));
        return 0;
    }
    if (!getJRusageForJobObject_(static_cast<win::DWORD>(jobId), job.h, ru))
        return 0;
    if (trace())
        zr_syslog(LOG_DEBUG,
                  "%s: Got usage for pid <%d>: mem <%d> swap <%d> utime <%d> stime <%d> npids <%d> npgids <%d> "
                  "nthreads <%d>",
                  fname, jobId, ru->mem, ru->swap, ru->utime, ru->stime, ru->npids, ru->npgids, ru->nthreads);
    return 1;
}

// Suspends or resumes a job thread by thread, matching the system's threads against the job's
// process list. Returns 0 for an empty job or a completed walk, even if single threads could not
// be changed, and -1 when the list or the snapshot cannot be had. Windows counts suspensions, so a
// thread stopped twice needs two resumes.
int controlJobObject_(win::HANDLE job, int suspend)
{
    static const char fname[] = "controlJobObject_";
    win::JOBOBJECT_BASIC_PROCESS_ID_LIST* list = getJobObejctPidList_(job);
    if (list == nullptr) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: Failed to get process list of job object", fname);
        return -1;
    }
    struct listGuard {
        void* p;
        ~listGuard() { std::free(p); }
    } lg{list};
    if (list->NumberOfProcessIdsInList == 0) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: There are no processes in job object", fname);
        return 0;
    }
    // A thread snapshot covers the whole system whatever process id is passed, so each entry's
    // owner is checked below.
    handleGuard snap{win::CreateToolhelp32Snapshot(win::TH32CS_SNAPTHREAD, 0)};
    if (snap.h == win::INVALID_HANDLE_VALUE) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: %s() failed, %N.", fname, "CreateToolhelp32Snapshot");
        return -1;
    }
    win::THREADENTRY32 te;
    std::memset(&te, 0, sizeof te);
    te.dwSize = sizeof te;
    if (!win::Thread32First(snap.h, &te)) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: %s() failed, %N.", fname, "Thread32First");
        return -1;
    }
    const char* verb = suspend ? "suspend" : "resume";
    do {
        bool member = false;
        for (win::DWORD i = 0; i < list->NumberOfProcessIdsInList && !member; ++i)
            member = list->ProcessIdList[i] == te.th32OwnerProcessID;
        // In a do-while loop, continue goes to the condition, so Thread32Next still moves on to
        // the next thread.
        if (!member)
            continue;
        if (trace())
            zr_syslog(LOG_DEBUG1, "%s: %s thread <%u> in process <%u>", fname, verb, te.th32ThreadID,
                      te.th32OwnerProcessID);
        handleGuard t{win::OpenThread(win::THREAD_SUSPEND_RESUME, win::FALSE_, te.th32ThreadID)};
        if (t.h == nullptr) {
            if (trace())
                zr_syslog(LOG_DEBUG, "%s: Failed to open thread object <%u> in process <%u>", fname,
                          te.th32ThreadID, te.th32OwnerProcessID);
            continue;
        }
        const win::DWORD rc = suspend ? win::SuspendThread(t.h) : win::ResumeThread(t.h);
        // Success returns the previous suspend count, so only the value -1 means failure.
        if (rc == static_cast<win::DWORD>(-1))
            zr_syslog(LOG_ERR, "%s: %s() failed, %N.", fname, suspend ? "SuspendThread" : "ResumeThread");
    } while (win::Thread32Next(snap.h, &te));
    return 0;
}

// Maps an emulated signal to an action on the whole job object. Returns -1 when the job cannot be
// opened or the action fails, and 0 otherwise, including for signals it does not support.
int killJobObject_(win::DWORD jobId, int sig)
{
    static const char fname[] = "killJobObject_";
    if (trace())
        zr_syslog(LOG_DEBUG1, "%s: Entering, pid <%u> sig <%d>", fname, jobId, sig);
    handleGuard job{openJobByPid_(jobId)};
    if (job.h == nullptr) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: Failed to open job object for pid <%u>: %N", fname, jobId);
        return -1;
    }
    switch (sig) {
    case 7:   // SIGKILL
    case 11:  // SIGTERM
        // Ends every process in the job at once. SIGTERM takes this path too, so the processes get
        // no chance to clean up and their exit code maps to signal 7, not 11.
        if (!win::TerminateJobObject(job.h, killedExitCode)) {
            if (trace())
                zr_syslog(LOG_DEBUG, "%s: Failed to terminate job object for pid <%u>: %N", fname, jobId);
            return -1;
        }
        return 0;
    case 15:  // SIGCONT
        return controlJobObject_(job.h, 0);
    case 16:  // SIGSTOP
    case 17:  // SIGTSTP
        return controlJobObject_(job.h, 1);
    // Signal 0 only probes: reaching this point means that the job object exists and could be
    // opened.
    case 0:
        return 0;
    default:
        if (trace())
            zr_syslog(LOG_DEBUG1, "%s: Doesn't support passing signal <%d> to job object", fname, sig);
        return 0;
    }
}
