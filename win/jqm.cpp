// The job-monitoring scanner, the jqm device and the debug-event queues.
#include "win/jqm.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include "win/filehandle.h"
#include "win/lasterror.h"
#include "win/procscan.h"
#include "win/process.h"
#include "win/root.h"
#include "win/sync.h"
#include "win/threadctl.h"

namespace win {

namespace {

constexpr DWORD ERROR_SEM_TIMEOUT_ = 121;
constexpr size_t maxQueued = 65536;  // reports nobody collects are bounded

struct followed {
    uint64_t startTime;
    std::set<DWORD> threads;
    procSample last;
};

// One follower: the device of a registered process, or a debugger thread.
struct watcher {
    bool device;
    DWORD root;                  // device: the registered process; debugger: the debuggee
    DWORD debuggerTid = 0;
    std::map<DWORD, followed> known;
    bool seenRoot = false;
    std::deque<DEBUG_EVENT> events;             // debugger
    std::deque<std::array<BYTE, 16>> reports;   // device
    HANDLE notify = nullptr;                    // device: the named event
};

std::mutex lock;                 // guards the watchers and their queues
std::condition_variable queued;  // a debug event was queued
std::vector<std::shared_ptr<watcher>>& watchers()
{
    static auto* w = new std::vector<std::shared_ptr<watcher>>();
    return *w;
}
bool scannerRunning = false;
bool exiting = false;            // the exit step has stopped the scanner for good
// The scanner thread, joined by the next start and by the exit step (never
// destroyed: a thread object destroyed while joinable would end the process).
std::thread& scanner()
{
    static auto* t = new std::thread();
    return *t;
}
std::atomic<DWORD> scanIntervalMs{10};
std::atomic<unsigned long> deviceOpens{0};

void pushReport(watcher& w, bool isProcess, DWORD owner, DWORD id, bool created)
{
    if (w.reports.size() >= maxQueued)
        return;
    std::array<BYTE, 16> r{};
    r[0] = isProcess ? 1 : 0;
    std::memcpy(&r[4], &owner, 4);
    std::memcpy(&r[8], &id, 4);
    r[12] = created ? 1 : 0;
    w.reports.push_back(r);
    if (w.notify != nullptr)
        SetEvent(w.notify);
}

void pushEvent(watcher& w, const DEBUG_EVENT& ev)
{
    if (w.events.size() >= maxQueued)
        return;
    w.events.push_back(ev);
    queued.notify_all();
}

DWORD exitCodeOf(DWORD pid)
{
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE_, pid);
    if (h == nullptr)
        return 0;
    DWORD code = 0;
    // The main thread shows as ended a moment before the whole process has.
    WaitForSingleObject(h, 5000);
    if (!GetExitCodeProcess(h, &code) || code == STILL_ACTIVE)
        code = 0;
    CloseHandle(h);
    return code;
}

// `sampled`: its last sample was read from /proc (kept for the process's times
// and memory after its end).
void processEnded(watcher& w, DWORD pid, followed& f, bool sampled = true)
{
    if (sampled)
        keepLastSample_(f.last);
    for (DWORD tid : f.threads) {
        if (w.device) {
            pushReport(w, false, pid, tid, false);
        } else if (tid != pid) {
            DEBUG_EVENT ev{};
            ev.dwDebugEventCode = EXIT_THREAD_DEBUG_EVENT;
            ev.dwProcessId = pid;
            ev.dwThreadId = tid;
            pushEvent(w, ev);
        }
    }
    if (w.device) {
        pushReport(w, true, 0, pid, false);
        return;
    }
    DEBUG_EVENT ev{};
    ev.dwDebugEventCode = EXIT_PROCESS_DEBUG_EVENT;
    ev.dwProcessId = pid;
    ev.dwThreadId = pid;
    ev.u.ExitProcess.dwExitCode = exitCodeOf(pid);
    pushEvent(w, ev);
}

void threadCreated(watcher& w, DWORD pid, DWORD tid)
{
    if (w.device) {
        pushReport(w, false, pid, tid, true);
        return;
    }
    DEBUG_EVENT ev{};
    ev.dwDebugEventCode = CREATE_THREAD_DEBUG_EVENT;
    ev.dwProcessId = pid;
    ev.dwThreadId = tid;
    ev.u.CreateThread.hThread = OpenThread(THREAD_ALL_ACCESS, FALSE_, tid);
    if (ev.u.CreateThread.hThread == nullptr)
        return;  // ended already: its exit is not reported either
    pushEvent(w, ev);
}

void processCreated(watcher& w, const procSample& p)
{
    followed f;
    f.startTime = p.startTime;
    f.last = p;
    if (w.device) {
        pushReport(w, true, 0, p.pid, true);
    } else {
        DEBUG_EVENT ev{};
        ev.dwDebugEventCode = CREATE_PROCESS_DEBUG_EVENT;
        ev.dwProcessId = p.pid;
        ev.dwThreadId = p.pid;
        ev.u.CreateProcessInfo.hProcess = OpenProcess(PROCESS_ALL_ACCESS, FALSE_, p.pid);
        ev.u.CreateProcessInfo.hThread = OpenThread(THREAD_ALL_ACCESS, FALSE_, p.pid);
        pushEvent(w, ev);
        f.threads.insert(p.pid);
    }
    auto& slot = w.known[p.pid] = std::move(f);
    for (DWORD tid : p.threads) {
        if (!w.device && tid == p.pid)
            continue;
        slot.threads.insert(tid);
        threadCreated(w, p.pid, tid);
    }
}

// One scan for one watcher; the lock is held.
void scanFor(watcher& w, const std::map<DWORD, const procSample*>& byPid)
{
    // Ended processes and the threads of the live ones.
    for (auto it = w.known.begin(); it != w.known.end();) {
        auto found = byPid.find(it->first);
        const procSample* p = found == byPid.end() ? nullptr : found->second;
        if (p == nullptr || p->startTime != it->second.startTime || p->state == 'Z') {
            if (p != nullptr && p->startTime == it->second.startTime)
                it->second.last.utime = p->utime, it->second.last.stime = p->stime;
            processEnded(w, it->first, it->second);
            it = w.known.erase(it);
            continue;
        }
        followed& f = it->second;
        f.last = *p;
        std::set<DWORD> now(p->threads.begin(), p->threads.end());
        for (DWORD tid : now)
            if (f.threads.count(tid) == 0) {
                f.threads.insert(tid);
                threadCreated(w, p->pid, tid);
            }
        for (auto t = f.threads.begin(); t != f.threads.end();) {
            if (now.count(*t) == 0 && *t != p->pid) {
                if (w.device) {
                    pushReport(w, false, p->pid, *t, false);
                } else {
                    DEBUG_EVENT ev{};
                    ev.dwDebugEventCode = EXIT_THREAD_DEBUG_EVENT;
                    ev.dwProcessId = p->pid;
                    ev.dwThreadId = *t;
                    pushEvent(w, ev);
                }
                t = f.threads.erase(t);
            } else {
                ++t;
            }
        }
        ++it;
    }
    // A debuggee that ended before the first scan saw it (a short program on a
    // busy machine; a zombie, or already reaped) still starts and ends for its
    // debugger, which waits for the end of its whole tree.
    if (!w.device && !w.seenRoot) {
        auto found = byPid.find(w.root);
        if (found == byPid.end() || found->second->state == 'Z') {
            procSample gone;
            gone.pid = w.root;
            const procSample& last = found != byPid.end() ? *found->second : gone;
            w.seenRoot = true;
            processCreated(w, last);
            processEnded(w, w.root, w.known[w.root], found != byPid.end());
            w.known.erase(w.root);
        }
    }
    // New descendants, parents before children.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, p] : byPid) {
            if (p->state == 'Z' || w.known.count(pid) != 0)
                continue;
            bool isNew = w.device ? (p->ppid == w.root || w.known.count(p->ppid) != 0)
                                  : ((pid == w.root && !w.seenRoot) || w.known.count(p->ppid) != 0);
            if (!isNew)
                continue;
            if (pid == w.root)
                w.seenRoot = true;
            processCreated(w, *p);
            grew = true;
        }
    }
}

// A debugger is done once its debuggee and every descendant have ended and the
// events are collected, or its thread has ended (nobody will collect them).
bool finished(const watcher& w)
{
    if (w.device || !w.seenRoot || !w.known.empty())
        return false;
    return w.events.empty() || threadOwner_(w.debuggerTid) != static_cast<DWORD>(getpid());
}

// Reads a process and, through its threads' child lists, its descendants.
void collect(DWORD pid, std::map<DWORD, procSample>& out, int depth)
{
    if (depth > 64 || out.count(pid) != 0)
        return;
    procSample s;
    if (!readProcSample_(pid, &s, true))
        return;
    const std::vector<DWORD> kids = childrenOf_(pid, s.threads);
    out.emplace(pid, std::move(s));
    for (DWORD c : kids)
        collect(c, out, depth + 1);
}

void scannerThread()
{
    for (;;) {
        std::vector<DWORD> roots;
        {
            std::lock_guard<std::mutex> g(lock);
            try {
                for (const auto& w : watchers()) {
                    roots.push_back(w->root);
                    for (const auto& k : w->known)
                        roots.push_back(k.first);
                }
            } catch (const std::bad_alloc&) {
            }
        }
        // Only the followed processes and their children are read, not all of /proc.
        std::map<DWORD, procSample> samples;
        try {
            for (DWORD pid : roots)
                collect(pid, samples, 0);
        } catch (const std::bad_alloc&) {
        }
        {
            std::lock_guard<std::mutex> g(lock);
            try {
                std::map<DWORD, const procSample*> byPid;
                for (const auto& [pid, p] : samples)
                    byPid[pid] = &p;
                for (auto& w : watchers())
                    scanFor(*w, byPid);
            } catch (const std::bad_alloc&) {
            }
            auto& ws = watchers();
            ws.erase(std::remove_if(ws.begin(), ws.end(), [](const auto& w) { return finished(*w); }), ws.end());
            if (ws.empty() || exiting) {
                scannerRunning = false;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(scanIntervalMs.load()));
    }
}

// The exit step: the scanner uses the layer's state (handles, samples, the
// watchers' queues) until nothing is followed, which a job that outlives the
// process never reaches; it must not run on while the process exits. Stops it
// (it sees the request within one pause between two reads of /proc) and waits
// for it; no scanner starts after this.
void stopScannerAtExit()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> g(lock);
        exiting = true;
        t.swap(scanner());
    }
    if (!t.joinable())
        return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();
    else
        t.join();
}

// Adds a watcher and makes sure the scanner runs (the first start installs the
// exit step); the lock is held.
bool addWatcher(const std::shared_ptr<watcher>& w)
{
    static const bool exitStep = std::atexit(stopScannerAtExit) == 0;
    try {
        watchers().push_back(w);
        if (!scannerRunning && !exiting) {
            // A scanner that has ended (it left the lock for good) is joined first.
            std::thread& t = scanner();
            if (t.joinable())
                t.join();
            t = std::thread(scannerThread);
            if (!exitStep)
                t.detach();
            scannerRunning = true;
        }
    } catch (...) {
        auto& ws = watchers();
        ws.erase(std::remove(ws.begin(), ws.end(), w), ws.end());
        return false;
    }
    return true;
}

struct deviceObject : kernelObject {
    std::shared_ptr<watcher> w;
    ~deviceObject() override
    {
        if (!w)
            return;
        std::lock_guard<std::mutex> g(lock);
        auto& ws = watchers();
        ws.erase(std::remove(ws.begin(), ws.end(), w), ws.end());
        if (w->notify != nullptr)
            CloseHandle(w->notify);
        w->notify = nullptr;
    }
    int waitFd() override { return -1; }
    bool tryAcquire() override { return false; }
};

BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE_;
}

BOOL complete(OVERLAPPED* ov, DWORD bytes, DWORD* returned)
{
    if (returned != nullptr)
        *returned = bytes;
    if (ov != nullptr) {
        ov->Internal = 0;
        ov->InternalHigh = bytes;
        if (ov->hEvent != nullptr)
            SetEvent(ov->hEvent);
    }
    return TRUE_;
}

} // namespace

bool isJqmDeviceName_(LPCSTR name) { return name != nullptr && std::strcmp(name, "\\\\.\\jqm") == 0; }

HANDLE openJqmDevice_(DWORD, DWORD disposition)
{
    if (disposition != OPEN_EXISTING) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    if (::access(statePath("devices/jqm").c_str(), F_OK) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    ++deviceOpens;
    try {
        HANDLE h = insertHandle_(std::make_shared<deviceObject>());
        return h != nullptr ? h : INVALID_HANDLE_VALUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* returned, OVERLAPPED* overlapped)
{
    if (returned != nullptr)
        *returned = 0;
    auto d = lookupHandleAs_<deviceObject>(device);
    if (!d)
        return FALSE_;
    if (code == IOCTL_JQM_REGISTER) {
        if (in == nullptr || inSize != jqmRegisterSize)
            return fail(ERROR_INVALID_PARAMETER);
        DWORD pid;
        std::memcpy(&pid, in, 4);
        if (pid != GetCurrentProcessId())
            return fail(ERROR_INVALID_PARAMETER);
        // The event's name: UTF-16, NUL-padded; the names here are ASCII.
        std::string name;
        const auto* text = static_cast<const BYTE*>(in) + 4;
        for (DWORD i = 0; i < 256; ++i) {
            const WORD c = static_cast<WORD>(text[2 * i] | (text[2 * i + 1] << 8));
            if (c == 0)
                break;
            if (c > 0x7F)
                return fail(ERROR_INVALID_PARAMETER);
            name += static_cast<char>(c);
        }
        if (name.empty())
            return fail(ERROR_INVALID_PARAMETER);
        std::lock_guard<std::mutex> g(lock);
        if (d->w)
            return fail(ERROR_BUSY);
        std::shared_ptr<watcher> w;
        try {
            w = std::make_shared<watcher>();
        } catch (const std::bad_alloc&) {
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        w->device = true;
        w->root = pid;
        w->seenRoot = true;
        w->notify = CreateEventA(nullptr, TRUE_, FALSE_, name.c_str());
        if (w->notify == nullptr)
            return FALSE_;
        if (!addWatcher(w)) {
            CloseHandle(w->notify);
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        d->w = w;
        return complete(overlapped, 0, returned);
    }
    if (code == IOCTL_JQM_GET_EVENT) {
        if (in == nullptr || inSize != 4 || out == nullptr || outSize < jqmReportSize)
            return fail(ERROR_INVALID_PARAMETER);
        std::lock_guard<std::mutex> g(lock);
        if (!d->w)
            return fail(ERROR_INVALID_PARAMETER);
        if (d->w->reports.empty())
            return complete(overlapped, 0, returned);
        std::memcpy(out, d->w->reports.front().data(), jqmReportSize);
        d->w->reports.pop_front();
        if (d->w->reports.empty())
            ResetEvent(d->w->notify);
        return complete(overlapped, jqmReportSize, returned);
    }
    return fail(ERROR_INVALID_FUNCTION);
}

BOOL GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, DWORD* transferred, BOOL)
{
    if (!lookupHandleAs_<deviceObject>(device))
        return FALSE_;
    if (overlapped == nullptr || transferred == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    return TRUE_;
}

void registerDebuggee_(DWORD pid)
{
    std::shared_ptr<watcher> w;
    try {
        w = std::make_shared<watcher>();
    } catch (const std::bad_alloc&) {
        return;
    }
    w->device = false;
    w->root = pid;
    w->debuggerTid = GetCurrentThreadId();
    std::lock_guard<std::mutex> g(lock);
    addWatcher(w);
}

BOOL WaitForDebugEvent(DEBUG_EVENT* event, DWORD ms)
{
    if (event == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const DWORD me = GetCurrentThreadId();
    std::unique_lock<std::mutex> g(lock);
    auto ready = [&]() -> watcher* {
        for (auto& w : watchers())
            if (!w->device && w->debuggerTid == me && !w->events.empty())
                return w.get();
        return nullptr;
    };
    watcher* w = nullptr;
    if (ms == INFINITE)
        queued.wait(g, [&] { return (w = ready()) != nullptr; });
    else
        queued.wait_for(g, std::chrono::milliseconds(ms), [&] { return (w = ready()) != nullptr; });
    if (w == nullptr)
        return fail(ERROR_SEM_TIMEOUT_);
    *event = w->events.front();
    w->events.pop_front();
    return TRUE_;
}

BOOL ContinueDebugEvent(DWORD, DWORD, DWORD status)
{
    if (status != DBG_CONTINUE && status != DBG_EXCEPTION_NOT_HANDLED)
        return fail(ERROR_INVALID_PARAMETER);
    return TRUE_;
}

unsigned long jqmDeviceOpenCount_() { return deviceOpens.load(); }

void setJqmScanInterval_(DWORD ms) { scanIntervalMs.store(ms == 0 ? 1 : ms); }

} // namespace win
