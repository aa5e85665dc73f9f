// Process table, the manager thread and the grouped wait.
#include "nt/procman.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "nt/ctlpipe.h"
#include "nt/ntlib.h"
#include "win/lasterror.h"
#include "win/process.h"
#include "win/thread.h"

win::CRITICAL_SECTION procTableLock;
procEntry* procTable = nullptr;
int numProc = 0;
int maxProc = 0;
win::HANDLE procHandoverEvent = nullptr;
win::HANDLE procChildEvent = nullptr;
win::HANDLE jobCreatedEvent = nullptr;
win::HANDLE procStopEvent = nullptr;
procSigHandler procSigTable[procSigCount];
win::HANDLE procCntlPipe = nullptr;
win::DWORD procManTimeout = win::INFINITE;
int (*procCntlPipeChk)(int kind) = serveProcCntlPipe_;

namespace {

struct handoverSlot {
    int kind;   // 0 empty, 1 the entry's process handle, 2 its job-control thread handle
    int index;  // procTable entry
};
handoverSlot procHandoverQueue[procSlotCount];
int procHandoverCount = 0;

std::once_flag lockInit;
std::atomic<bool> managerRunning{false};
win::HANDLE managerThread = nullptr;
std::atomic<win::DWORD> managerTid{0};  // the running manager thread's id
win::DWORD managerPid = 0;              // the process that started it (a forked child has none)
// How long the exit step waits for the manager: longer than one served request
// of the process pipe (each of its reads and writes waits at most 30 s).
constexpr win::DWORD exitStopWaitMs = 65000;

// The events one manager thread waits on, handed to it at its start by the
// number of its round (its argument): a thread that runs late, after a stop and
// a new procManInit_, still takes its own events and not the new round's.
struct managerEvents {
    win::HANDLE handover;
    win::HANDLE child;
    win::HANDLE stop;
};
constexpr int managerRounds = 4;
managerEvents managerStart[managerRounds];
int managerRound = 0;

bool trace() { return (zrDebugClass & LC_TRACE) != 0; }

// RAII hold of procTableLock; `adopt` takes over a hold the caller already has.
struct tableLock {
    explicit tableLock(bool adopt = false)
    {
        if (!adopt)
            enterCritSec_(&procTableLock);
    }
    ~tableLock() { leaveCritSec_(&procTableLock); }
    tableLock(const tableLock&) = delete;
    tableLock& operator=(const tableLock&) = delete;
};

void appendWatch(std::vector<win::HANDLE>& list, win::HANDLE h)
{
    try {
        if (list.size() == list.capacity())
            list.reserve(list.capacity() + procTableStep);
        list.push_back(h);
    } catch (const std::bad_alloc&) {
        win::ExitProcess(4097);
    }
}

int childExitThrd(int sig);

int manProcThrd(int round)
{
    static const char fname[] = "manProcThrd";
    std::vector<win::HANDLE> list;
    try {
        list.reserve(procTableStep);
    } catch (const std::bad_alloc&) {
        win::ExitProcess(4097);
    }
    // The two events and the time-out (INFINITE) are set by procManInit_ before this
    // thread starts; the events keep any hand-over or stop made before the first
    // wait, so nothing is lost while the thread is not yet running.
    managerEvents own;
    {
        tableLock g;
        own = managerStart[round];
    }
    managerTid = win::GetCurrentThreadId();
    list.push_back(own.handover);
    list.push_back(own.stop);

    for (;;) {
        win::DWORD timeout;
        {
            tableLock g;
            timeout = procManTimeout;
        }
        win::DWORD n = WaitForMultipleObjects_(static_cast<win::DWORD>(list.size()), list.data(), timeout);
        if (n == win::WAIT_OBJECT_0) {
            tableLock g;
            for (auto& slot : procHandoverQueue) {
                if (slot.kind == 0)
                    continue;
                const procEntry& e = procTable[slot.index];
                appendWatch(list, slot.kind == 2 ? e.jobThread : e.processHandle);
                slot.kind = 0;
                --procHandoverCount;
            }
            win::ResetEvent(own.handover);
        } else if (n == win::WAIT_OBJECT_0 + 1) {
            tableLock g;
            // The round's events; the shared names only while no new round has
            // made its own.
            if (procStopEvent == own.stop)
                procHandoverEvent = procChildEvent = procStopEvent = nullptr;
            win::CloseHandle(own.handover);
            win::CloseHandle(own.child);
            win::CloseHandle(own.stop);
            return 0;
        } else if (n == win::WAIT_TIMEOUT) {
            // nothing: the pipe is polled below
        } else if (n == win::WAIT_FAILED) {
            zr_syslog(LOG_ERR, "%s: WaitForMultipleObjects failed: %s", fname,
                      winErrText_(win::GetLastError()));
            win::ExitProcess(4098);
        } else if (n < list.size()) {
            if (trace())
                zr_syslog(LOG_DEBUG, "manProcThrd: A process terminated nIndex=%d numEvent=%d",
                          static_cast<int>(n), static_cast<int>(list.size()));
            tableLock g;
            int found = -1;
            for (int i = 0; i < maxProc; ++i) {
                if (procTable[i].processHandle == list[n] || procTable[i].jobThread == list[n]) {
                    found = i;
                    break;
                }
            }
            if (found < 0) {
                if (trace())
                    zr_syslog(LOG_ERR,
                              "manProcThrd: handle %d not found in proc array, numProc=%d maxProc=%d, "
                              "numEvnt=%d maxEvnt=%d",
                              static_cast<int>(reinterpret_cast<intptr_t>(list[n])), numProc, maxProc,
                              static_cast<int>(list.size()), static_cast<int>(list.capacity()));
                list.erase(list.begin() + n);
                continue;  // no pipe poll for an unmatched handle
            }
            procEntry& e = procTable[found];
            procSigHandler disp = procSigTable[zrSIGCHLD];
            if (disp == procSigIgnore) {
                if ((e.flags & PROC_STATE_MASK) != PROC_FREE) {
                    procFreeEntry_(e);
                    if (numProc == 0)
                        win::SetEvent(procChildEvent);
                }
            } else {
                if (trace())
                    zr_syslog(LOG_DEBUG, "manProcThrd: invoking handler");
                if ((e.flags & PROC_STATE_MASK) != PROC_FREE)
                    e.flags = (e.flags & PROC_JOB) | PROC_EXITED;
                win::SetEvent(procChildEvent);
                if (disp != procSigDefault &&
                    thrdSpawn_(childExitThrd, 4096, zrSIGCHLD) == win::INVALID_HANDLE_VALUE)
                    win::ExitProcess(86);
            }
            list.erase(list.begin() + n);
        }
        if (procCntlPipe != nullptr && procCntlPipeChk != nullptr)
            procCntlPipeChk(1);
    }
}

// The child-exit handler's own thread: calls the handler that the disposition
// holds when the thread runs, without the table lock.
int childExitThrd(int sig)
{
    procSigHandler h;
    {
        tableLock g;
        h = procSigTable[sig];
    }
    if (h != procSigDefault && h != procSigIgnore)
        h(sig);
    return 0;
}

} // namespace

void procFreeEntry_(procEntry& e)
{
    if (e.threadHandle != nullptr)
        win::CloseHandle(e.threadHandle);
    if (e.processHandle != nullptr)
        win::CloseHandle(e.processHandle);
    if (e.jobThread != nullptr)
        win::CloseHandle(e.jobThread);  // the entry owns the job-control thread's handle
    std::memset(&e, 0, sizeof e);
    --numProc;
}

namespace {

// Stops the manager thread and waits for it at most `ms`: false when it did not
// end in that time.
bool stopManager(win::DWORD ms)
{
    win::SetEvent(procStopEvent);
    // The handle closes itself when the thread ends, so a failed wait means it
    // has ended already. A thread that is still busy is left to see the stop
    // event: killing it could leave the table lock held.
    const bool ended = win::WaitForSingleObject(managerThread, ms) != win::WAIT_TIMEOUT;
    managerThread = nullptr;
    return ended;
}

// The exit step: the manager thread works on the process table, its lock, the
// layer's handles and the log until it is stopped, so it may not run on while
// the process exits and its statics are destroyed. Stops it and waits until it
// has ended (a served pipe request finishes first), unless the exit is the
// manager's own or that of a forked child, which has no manager thread. The
// children go on, as when the process is ended.
void stopManagerAtExit()
{
    if (managerPid != win::GetCurrentProcessId() || managerTid.load() == win::GetCurrentThreadId() ||
        !managerRunning.exchange(false))
        return;
    if (!stopManager(exitStopWaitMs))
        zr_syslog(LOG_ERR, "%s: process manager did not stop within %d ms", "procManShutdown_",
                  static_cast<int>(exitStopWaitMs));
}

} // namespace

int procManInit_()
{
    std::call_once(lockInit, [] {
        initCritSec_(&procTableLock);
        if (std::atexit(stopManagerAtExit) != 0)
            zr_syslog(LOG_ERR, "procManInit_: cannot install the exit step of the process manager");
    });
    if (managerRunning.load())
        return 0;
    {
        tableLock g;
        std::free(procTable);
        procTable = static_cast<procEntry*>(std::calloc(procTableStep, sizeof(procEntry)));
        numProc = 0;
        maxProc = 0;
        std::memset(procHandoverQueue, 0, sizeof procHandoverQueue);
        procHandoverCount = 0;
        std::memset(procSigTable, 0, sizeof procSigTable);
        procCntlPipe = nullptr;
        procManTimeout = win::INFINITE;
        if (procTable == nullptr)
            return ZRE_NO_MEM;
        maxProc = procTableStep;
    }
    win::HANDLE* events[] = {&procHandoverEvent, &procChildEvent, &jobCreatedEvent, &procStopEvent};
    for (win::HANDLE* ev : events) {
        *ev = win::CreateEventA(nullptr, win::TRUE_, win::FALSE_, nullptr);
        if (*ev == nullptr) {
            for (win::HANDLE* made : events) {
                if (*made != nullptr)
                    win::CloseHandle(*made);
                *made = nullptr;
            }
            return ZRE_MISC_SYS;
        }
    }
    // The manager is ready once its thread exists: everything it reads at its start
    // is made above, and the events are manual-reset, so entries handed over before
    // its first wait are still signalled then. The caller does not wait for the
    // thread to be scheduled (on a loaded machine that was milliseconds of every
    // start-up), and procChildEvent stays a child-state signal only.
    {
        tableLock g;
        managerRound = (managerRound + 1) % managerRounds;
        managerStart[managerRound] = {procHandoverEvent, procChildEvent, procStopEvent};
    }
    managerThread = thrdSpawn_(manProcThrd, 4096, managerRound);
    if (managerThread == win::INVALID_HANDLE_VALUE)
        win::ExitProcess(86);
    managerPid = win::GetCurrentProcessId();
    managerRunning = true;
    return 0;
}

int procManShutdown_()
{
    if (!managerRunning.exchange(false))
        return 0;
    if (!stopManager(300))
        zr_syslog(LOG_ERR, "%s: process manager did not stop within 300 ms", "procManShutdown_");
    win::CloseHandle(jobCreatedEvent);
    jobCreatedEvent = nullptr;
    return 0;
}

void procAddEntry_(const procEntry* entry, int options)
{
    if (entry == nullptr)
        return;
    enterCritSec_(&procTableLock);
    while (procHandoverCount >= procSlotCount) {
        leaveCritSec_(&procTableLock);
        std::this_thread::yield();  // the manager empties the queue
        enterCritSec_(&procTableLock);
    }
    tableLock g(true);
    int slot = 0;
    while (procHandoverQueue[slot].kind != 0)
        ++slot;
    if (numProc == maxProc) {
        auto* grown = static_cast<procEntry*>(
            std::realloc(procTable, sizeof(procEntry) * static_cast<size_t>(maxProc + procTableStep)));
        if (grown == nullptr)
            return;
        std::memset(grown + maxProc, 0, sizeof(procEntry) * procTableStep);
        procTable = grown;
        maxProc += procTableStep;
    }
    int index = 0;
    while ((procTable[index].flags & PROC_STATE_MASK) != PROC_FREE)
        ++index;
    procTable[index] = *entry;
    ++numProc;
    procHandoverQueue[slot].kind = (options & procStartJob) != 0 ? 2 : 1;
    procHandoverQueue[slot].index = index;
    ++procHandoverCount;
    win::SetEvent(procHandoverEvent);
}

int procRegisterPid_(win::DWORD pid)
{
    win::HANDLE h = win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE_, pid);
    if (h == nullptr)
        return ZRE_MISC_SYS;
    return procRegisterHandle_(pid, h);
}

int procRegisterHandle_(win::DWORD pid, win::HANDLE process)
{
    procEntry e;
    std::memset(&e, 0, sizeof e);
    e.pid = pid;
    e.processHandle = process;
    e.flags = PROC_RUNNING;
    procAddEntry_(&e, 0);
    return 0;
}

namespace {

struct waitGroup {
    win::HANDLE started = nullptr;
    win::HANDLE done = nullptr;
    win::HANDLE token = nullptr;
    win::DWORD count = 0;
    win::DWORD index = 0;
    win::HANDLE handles[win::MAXIMUM_WAIT_OBJECTS] = {};
    std::atomic<int> fired{0};
    win::DWORD code = static_cast<win::DWORD>(-1);
    win::DWORD error = 0;
    thrdInfo thread = {nullptr, 0};
};

void WaitForMultipleObjects_APC_(win::ULONG_PTR) {}

void waitGroupThrd(void* p)
{
    auto* g = static_cast<waitGroup*>(p);
    win::SetEvent(g->started);
    win::DWORD rc = win::WaitForMultipleObjectsEx(g->count, g->handles, win::FALSE_, win::INFINITE, win::TRUE_);
    if (rc == win::WAIT_IO_COMPLETION)
        return;
    win::DWORD err = rc == win::WAIT_FAILED ? win::GetLastError() : 0;
    win::HANDLE done = g->done;
    if (win::WaitForSingleObjectEx(g->token, win::INFINITE, win::TRUE_) == win::WAIT_IO_COMPLETION)
        return;
    g->code = rc;
    g->error = err;
    g->fired = 1;
    win::SetEvent(done);  // the caller may free g from here on
}

} // namespace

win::DWORD WaitForMultipleObjects_(win::DWORD count, const win::HANDLE* handles, win::DWORD timeout)
{
    if (trace())
        zr_syslog(LOG_DEBUG, "WaitForMultipleObjects_: Entering (%lu)", static_cast<unsigned long>(count));
    if (count <= win::MAXIMUM_WAIT_OBJECTS)
        return win::WaitForMultipleObjects(count, handles, win::FALSE_, timeout);

    // One look at every group in index order first: what is signalled already
    // answers as a single wait over all handles would, with the lowest index and
    // without a race between the group threads; a zero timeout ends here.
    for (win::DWORD first = 0; first < count; first += win::MAXIMUM_WAIT_OBJECTS) {
        const win::DWORD n = std::min<win::DWORD>(count - first, win::MAXIMUM_WAIT_OBJECTS);
        const win::DWORD rc = win::WaitForMultipleObjects(n, handles + first, win::FALSE_, 0);
        if (rc == win::WAIT_FAILED)
            return rc;
        if (rc < win::WAIT_OBJECT_0 + n || (rc >= win::WAIT_ABANDONED_0 && rc < win::WAIT_ABANDONED_0 + n)) {
            win::SetLastError(0);
            return rc + first;
        }
    }
    if (timeout == 0) {
        win::SetLastError(0);
        return win::WAIT_TIMEOUT;
    }

    win::DWORD result = win::WAIT_FAILED;
    win::DWORD error = 0;
    const win::DWORD ngroups = (count + win::MAXIMUM_WAIT_OBJECTS - 1) / win::MAXIMUM_WAIT_OBJECTS;
    std::unique_ptr<waitGroup[]> groups(new (std::nothrow) waitGroup[ngroups]);
    win::HANDLE done = win::CreateEventA(nullptr, win::FALSE_, win::FALSE_, nullptr);
    win::HANDLE token = win::CreateEventA(nullptr, win::FALSE_, win::TRUE_, nullptr);
    bool ready = groups != nullptr && done != nullptr && token != nullptr;
    if (!ready)
        error = groups == nullptr ? static_cast<win::DWORD>(win::ERROR_NOT_ENOUGH_MEMORY) : win::GetLastError();
    for (win::DWORD i = 0; ready && i < ngroups; ++i) {
        waitGroup& g = groups[i];
        g.started = win::CreateEventA(nullptr, win::FALSE_, win::FALSE_, nullptr);
        if (g.started == nullptr) {
            error = win::GetLastError();
            ready = false;
            break;
        }
        g.done = done;
        g.token = token;
        g.index = i;
        g.count = count - i * win::MAXIMUM_WAIT_OBJECTS;
        if (g.count > win::MAXIMUM_WAIT_OBJECTS)
            g.count = win::MAXIMUM_WAIT_OBJECTS;
        std::memcpy(g.handles, handles + i * win::MAXIMUM_WAIT_OBJECTS, g.count * sizeof(win::HANDLE));
        if (thrdStart_(waitGroupThrd, &g, 0, nullptr, &g.thread) != 0) {
            error = win::GetLastError();
            g.thread.handle = nullptr;
            ready = false;
        }
    }

    int winner = -1;
    if (ready) {
        win::DWORD rc = win::WaitForSingleObject(done, timeout);
        if (rc == win::WAIT_OBJECT_0) {
            for (win::DWORD i = 0; i < ngroups; ++i) {
                if (groups[i].fired.load()) {
                    winner = static_cast<int>(i);
                    break;
                }
            }
            if (winner >= 0) {
                const waitGroup& g = groups[static_cast<win::DWORD>(winner)];
                result = g.code;
                if (g.code != win::WAIT_TIMEOUT && g.code != win::WAIT_ABANDONED_0 &&
                    g.code != win::WAIT_IO_COMPLETION && g.code != win::WAIT_FAILED)
                    result += win::MAXIMUM_WAIT_OBJECTS * g.index;
                error = g.error;
            }
        } else if (rc == win::WAIT_TIMEOUT) {
            result = win::WAIT_TIMEOUT;
        } else {
            error = win::GetLastError();
        }
    }

    for (win::DWORD i = 0; groups != nullptr && i < ngroups; ++i) {
        waitGroup& g = groups[i];
        if (g.thread.handle == nullptr) {
            if (g.started != nullptr)
                win::CloseHandle(g.started);
            break;
        }
        if (static_cast<int>(i) != winner) {
            win::WaitForSingleObject(g.started, win::INFINITE);
            win::QueueUserAPC(WaitForMultipleObjects_APC_, g.thread.handle, 0);
        }
        // The winner is ending by itself; waiting for it too means no worker
        // outlives the call.
        win::WaitForSingleObject(g.thread.handle, win::INFINITE);
        win::CloseHandle(g.started);
        win::CloseHandle(g.thread.handle);
    }
    if (done != nullptr)
        win::CloseHandle(done);
    if (token != nullptr)
        win::CloseHandle(token);
    win::SetLastError(error);
    return result;
}
