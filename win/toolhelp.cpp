// Toolhelp snapshots over the /proc scanner.
#include "win/toolhelp.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>
#include "win/lasterror.h"
#include "win/procscan.h"

namespace win {

namespace {

// Takes one scan of the system's processes and lets callers step through the copy.
// CreateToolhelp32Snapshot fills a snapshot object with processes, with their threads flattened
// into one list, or with both; processAt and threadAt then give out one row per call. Each list
// has its own position, so walking the threads does not move the process walk, and processes that
// start later do not appear.
struct threadRow {
    DWORD tid;
    DWORD owner;
};

struct snapshotObject : kernelObject {
    std::vector<procSample> procs;
    std::vector<threadRow> threads;
    bool hasProcs = false;
    bool hasThreads = false;
    size_t procPos = 0;
    size_t threadPos = 0;
    int waitFd() override { return -1; }
    bool tryAcquire() override { return false; }
};

std::atomic<unsigned long> snapshotsTaken{0};

BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE_;
}

// The arguments are checked before the position is rewound, so a refused entry leaves the walk
// where it was. With three processes, First gives index 0 and two Next calls give 1 and 2; the
// following one finds procPos at 3 and fails with ERROR_NO_MORE_FILES, as do later ones until
// First is called again.
BOOL processAt(HANDLE snapshot, PROCESSENTRY32* entry, bool first)
{
    auto s = lookupHandleAs_<snapshotObject>(snapshot);
    if (!s)
        return FALSE_;
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32))
        return fail(ERROR_INVALID_PARAMETER);
    if (first)
        s->procPos = 0;
    if (!s->hasProcs || s->procPos >= s->procs.size())
        return fail(ERROR_NO_MORE_FILES);
    const procSample& p = s->procs[s->procPos++];
    const DWORD size = entry->dwSize;
    // Clearing the entry leaves 0 in the fields not filled below. The caller's dwSize is saved
    // first because the clear wipes it and the next call checks it again.
    std::memset(entry, 0, sizeof *entry);
    entry->dwSize = size;
    entry->th32ProcessID = p.pid;
    entry->cntThreads = static_cast<DWORD>(p.threads.size());
    entry->th32ParentProcessID = p.ppid;
    entry->pcPriClassBase = 8;
    std::snprintf(entry->szExeFile, sizeof entry->szExeFile, "%s", p.name);
    return TRUE_;
}

BOOL threadAt(HANDLE snapshot, THREADENTRY32* entry, bool first)
{
    auto s = lookupHandleAs_<snapshotObject>(snapshot);
    if (!s)
        return FALSE_;
    if (entry == nullptr || entry->dwSize < sizeof(THREADENTRY32))
        return fail(ERROR_INVALID_PARAMETER);
    if (first)
        s->threadPos = 0;
    if (!s->hasThreads || s->threadPos >= s->threads.size())
        return fail(ERROR_NO_MORE_FILES);
    const threadRow& t = s->threads[s->threadPos++];
    const DWORD size = entry->dwSize;
    std::memset(entry, 0, sizeof *entry);
    entry->dwSize = size;
    entry->th32ThreadID = t.tid;
    entry->th32OwnerProcessID = t.owner;
    entry->tpBasePri = 8;
    return TRUE_;
}

} // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD)
{
    if (flags == 0 || (flags & ~(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<snapshotObject> s;
    try {
        s = std::make_shared<snapshotObject>();
        s->procs = scanProcesses_(true);
        s->hasProcs = (flags & TH32CS_SNAPPROCESS) != 0;
        s->hasThreads = (flags & TH32CS_SNAPTHREAD) != 0;
        if (s->hasThreads)
            for (const auto& p : s->procs)
                for (DWORD tid : p.threads)
                    s->threads.push_back(threadRow{tid, p.pid});
        // The thread rows are copies, so a snapshot of threads alone can give up the process list
        // they came from.
        if (!s->hasProcs)
            s->procs.clear();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    ++snapshotsTaken;
    HANDLE h = insertHandle_(s);
    // insertHandle_ reports failure as null, while the failure value of this function is
    // INVALID_HANDLE_VALUE.
    return h != nullptr ? h : INVALID_HANDLE_VALUE;
}

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry) { return processAt(snapshot, entry, true); }
BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry) { return processAt(snapshot, entry, false); }
BOOL Thread32First(HANDLE snapshot, THREADENTRY32* entry) { return threadAt(snapshot, entry, true); }
BOOL Thread32Next(HANDLE snapshot, THREADENTRY32* entry) { return threadAt(snapshot, entry, false); }

unsigned long toolhelpSnapshotCount_() { return snapshotsTaken.load(); }

} // namespace win
