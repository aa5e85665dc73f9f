// Suspend counts of other processes' threads, carried out as process stops.
#include "win/threadctl.h"

#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unistd.h>
#include "win/lasterror.h"
#include "win/procscan.h"

namespace win {

namespace {

// Keeps suspend counts for threads of other processes and turns them into SIGSTOP and SIGCONT for
// the whole owning process. OpenThread records the owner and its start time; SuspendThread and
// resumeOpenedThread_ change the count under countLock and signal only when the process goes from
// no suspended thread to one, or back. Both compare the start time with that of the stored count,
// because the system may give the ids of an ended process to a new one.
struct openedThread : kernelObject {
    DWORD tid;
    DWORD owner;
    uint64_t ownerStart;
    openedThread(DWORD t, DWORD o, uint64_t s) : tid(t), owner(o), ownerStart(s) {}
    int waitFd() override { return -1; }
    bool tryAcquire() override { return false; }
};

struct countEntry {
    DWORD owner;
    uint64_t ownerStart;
    DWORD count;
};

std::mutex countLock;
std::map<DWORD, countEntry>& counts()
{
    // Allocated once and not destroyed, so the map stays usable for calls made while static
    // objects are torn down at exit.
    static auto* m = new std::map<DWORD, countEntry>();
    return *m;
}

// Suspended threads of one process (start time tells a reused id apart); the lock is held.
DWORD suspendedIn(DWORD owner, uint64_t start)
{
    DWORD n = 0;
    for (const auto& [tid, e] : counts())
        if (e.owner == owner && e.ownerStart == start && e.count > 0)
            ++n;
    return n;
}

bool ownerAlive(const openedThread& t)
{
    // A zombie still has its /proc entry and start time, so its state is checked as well.
    procSample s;
    return readProcSample_(t.owner, &s, false) && s.startTime == t.ownerStart && s.state != 'Z';
}

} // namespace

HANDLE OpenThread(DWORD, BOOL, DWORD tid)
{
    DWORD owner = threadOwner_(tid);
    if (owner == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (owner == static_cast<DWORD>(getpid())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    procSample s;
    if (!readProcSample_(owner, &s, false)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        return insertHandle_(std::make_shared<openedThread>(tid, owner, s.startTime));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

DWORD SuspendThread(HANDLE thread)
{
    auto t = lookupHandleAs_<openedThread>(thread);
    if (!t)
        return static_cast<DWORD>(-1);
    std::lock_guard<std::mutex> g(countLock);
    if (!ownerAlive(*t)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return static_cast<DWORD>(-1);
    }
    try {
        auto it = counts().find(t->tid);
        if (it != counts().end() && (it->second.owner != t->owner || it->second.ownerStart != t->ownerStart))
            counts().erase(it);  // a count left from an ended process with the same ids
        const bool first = suspendedIn(t->owner, t->ownerStart) == 0;
        // The entry is made with count 0 before the signal, so running out of memory is reported
        // without having stopped the process.
        countEntry& e = counts().try_emplace(t->tid, countEntry{t->owner, t->ownerStart, 0}).first->second;
        if (first && ::kill(static_cast<pid_t>(t->owner), SIGSTOP) != 0) {
            if (e.count == 0)
                counts().erase(t->tid);
            SetLastError(setLastErrorFromErrno(errno));
            return static_cast<DWORD>(-1);
        }
        return e.count++;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return static_cast<DWORD>(-1);
    }
}

DWORD resumeOpenedThread_(HANDLE thread)
{
    auto t = lookupHandleAs_<openedThread>(thread);
    if (!t)
        return static_cast<DWORD>(-1);
    std::lock_guard<std::mutex> g(countLock);
    auto it = counts().find(t->tid);
    if (it == counts().end() || it->second.owner != t->owner || it->second.ownerStart != t->ownerStart ||
        it->second.count == 0)
        return 0;
    const DWORD prev = it->second.count--;
    if (it->second.count == 0) {
        counts().erase(it);
        // With thread A suspended twice and B once, resuming B sends nothing, as A still counts.
        // A's two resumes then return 2 and 1, and the second sends SIGCONT. The alive check keeps
        // the signal from a new process that got the same id.
        if (suspendedIn(t->owner, t->ownerStart) == 0 && ownerAlive(*t))
            ::kill(static_cast<pid_t>(t->owner), SIGCONT);
    }
    return prev;
}

DWORD threadSuspendCount_(DWORD tid)
{
    std::lock_guard<std::mutex> g(countLock);
    auto it = counts().find(tid);
    return it == counts().end() ? 0 : it->second.count;
}

} // namespace win
