// Process objects over pidfds, and the internal child start.
#include "win/process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "win/lasterror.h"

// Starts, opens, queries and kills processes through pidfds, which keep naming the same process
// even after its pid is used again. Handles lead to a processObject that the registry map shares
// by pid, because the kernel gives a child's exit status out once and later queries need the kept
// copy. TerminateProcess leaves its code in that object for exitStatus to report, and
// startProcessArgv_ opens its new child through OpenProcess like any other process. The object's
// mutex guards its status fields and registryLock guards the map; where both are held,
// registryLock is taken first.
extern char** environ;

namespace win {

namespace {

constexpr idtype_t idPidfd = static_cast<idtype_t>(3);  // P_PIDFD

// Gives -1 with errno set on failure. The kernel marks the descriptor close-on-exec, so programs
// started from here do not inherit it.
int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

struct processObject : kernelObject {
    std::mutex m;
    DWORD pid;
    int pidfd;
    bool collected = false;     // exit status read (child reaped)
    bool notChild = false;      // waitid said ECHILD: the status belongs to someone else
    DWORD exitCode = STILL_ACTIVE;
    bool terminateAsked = false;
    DWORD terminateCode = 0;

    processObject(DWORD id, int fd) : pid(id), pidfd(fd) {}
    ~processObject() override
    {
        // Reap an ended child nobody asked about, so it does not linger.
        if (!collected && !notChild && ended()) {
            siginfo_t si{};
            waitid(idPidfd, static_cast<id_t>(pidfd), &si, WEXITED | WNOHANG);
        }
        close(pidfd);
    }
    // A pidfd polls readable once the process has ended, also while it is still an unreaped
    // zombie, so this test leaves the exit status in place.
    bool ended()
    {
        struct pollfd p = {pidfd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    int waitFd() override { return pidfd; }
    // Takes nothing from the object, so a process that has ended satisfies later waits as well.
    bool tryAcquire() override
    {
        std::lock_guard<std::mutex> g(m);
        return collected || ended();
    }
    // Reads the exit status once the process has ended; false when it cannot.
    bool exitStatus(DWORD* code)
    {
        std::lock_guard<std::mutex> g(m);
        if (!collected && !notChild) {
            // Must start zeroed: with WNOHANG waitid also returns 0 for a child that still runs,
            // and a si_pid of 0 is what tells that case from a reaped child.
            siginfo_t si{};
            if (waitid(idPidfd, static_cast<id_t>(pidfd), &si, WEXITED | WNOHANG) < 0) {
                if (errno != ECHILD) {
                    setLastErrorFromErrno(errno);
                    return false;
                }
                notChild = true;
            } else if (si.si_pid != 0) {
                collected = true;
                // exit(3) gives 3. Death by SIGKILL after TerminateProcess gives the code recorded
                // there, and another signal gives 128 plus its number, so SIGSEGV (11) reads as
                // 139.
                if (si.si_code == CLD_EXITED)
                    exitCode = static_cast<DWORD>(si.si_status);
                else if (terminateAsked && si.si_status == SIGKILL)
                    exitCode = terminateCode;
                else
                    exitCode = 128 + static_cast<DWORD>(si.si_status);
            }
        }
        // Without a status to collect, the pidfd can still tell running from ended, so a running
        // process gets a proper answer and an ended one an error.
        if (notChild && !collected) {
            if (!ended()) {
                *code = STILL_ACTIVE;
                return true;
            }
            SetLastError(ERROR_NOT_SUPPORTED);
            return false;
        }
        *code = exitCode;
        return true;
    }
};

// Open process objects by pid, so every handle of one child shares one object.
std::mutex registryLock;
std::map<DWORD, std::weak_ptr<processObject>>& registry()
{
    // Allocated and not destroyed at exit, so the map stays usable while other static objects are
    // torn down.
    static auto* r = new std::map<DWORD, std::weak_ptr<processObject>>();
    return *r;
}

// Weak pointers let an object and its pidfd go with the last handle. The expired entry stays in
// the map until the same pid is opened again and overwrites it.
std::shared_ptr<processObject> objectFor(DWORD pid)
{
    std::lock_guard<std::mutex> g(registryLock);
    auto it = registry().find(pid);
    if (it != registry().end()) {
        if (auto obj = it->second.lock()) {
            // An ended and collected process's id may belong to a new process now.
            std::lock_guard<std::mutex> og(obj->m);
            if (!obj->collected)
                return obj;
        }
    }
    int fd = pidfdOpen(static_cast<pid_t>(pid));
    if (fd < 0) {
        SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : errnoToWinError(errno));
        return nullptr;
    }
    std::shared_ptr<processObject> obj;
    try {
        obj = std::make_shared<processObject>(pid, fd);
        registry()[pid] = obj;
    } catch (const std::bad_alloc&) {
        // Once obj exists its destructor closes fd. Closing it here too could hit a descriptor
        // another thread has just been given under the same number.
        if (!obj)
            close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return obj;
}

} // namespace

// Access rights and the inherit flag are ignored, so a handle opened with any rights can both
// query and terminate.
HANDLE OpenProcess(DWORD, BOOL, DWORD pid)
{
    if (pid == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = objectFor(pid);
    if (!obj)
        return nullptr;
    return insertHandle_(obj);
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode)
{
    auto p = lookupHandleAs_<processObject>(process);
    if (!p)
        return FALSE_;
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    return p->exitStatus(exitCode) ? TRUE_ : FALSE_;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode)
{
    auto p = lookupHandleAs_<processObject>(process);
    if (!p)
        return FALSE_;
    // Held from the check until the code is recorded. Otherwise exitStatus could reap the killed
    // child before terminateAsked is set and report 128 + 9 = 137 in place of the caller's code.
    std::lock_guard<std::mutex> g(p->m);
    if (p->collected || p->ended()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE_;
    }
    if (syscall(SYS_pidfd_send_signal, p->pidfd, SIGKILL, nullptr, 0) < 0) {
        // ESRCH means the process ended between the check above and the signal, so it gets the
        // same answer as one that had ended before.
        SetLastError(errno == ESRCH ? ERROR_ACCESS_DENIED : errnoToWinError(errno));
        return FALSE_;
    }
    p->terminateAsked = true;
    p->terminateCode = exitCode;
    return TRUE_;
}

DWORD GetProcessId(HANDLE process)
{
    auto p = lookupHandleAs_<processObject>(process);
    return p ? p->pid : 0;
}

namespace {

// This process's id, read once: it changes only in a forked child, whose copy
// is cleared by the fork handler before the child runs on. Every request
// header carries the id, so a host loop asks for it once per request.
std::atomic<pid_t> pidKept{0};

void forgetPidInChild() { pidKept.store(0, std::memory_order_relaxed); }

}  // namespace

DWORD GetCurrentProcessId()
{
    pid_t pid = pidKept.load(std::memory_order_relaxed);
    if (pid == 0) {
        // The static initialiser runs once even when several threads arrive together, and it runs
        // before a pid is stored, so a fork that copies a stored pid also runs the handler that
        // clears it.
        static const bool handlerSet = (pthread_atfork(nullptr, nullptr, forgetPidInChild), true);
        (void)handlerSet;
        pid = getpid();
        pidKept.store(pid, std::memory_order_relaxed);
    }
    return static_cast<DWORD>(pid);
}

void ExitProcess(UINT exitCode)
{
    // _exit runs no atexit handlers and flushes no stdio buffers, so buffered output would be lost
    // without this.
    std::fflush(nullptr);
    _exit(static_cast<int>(exitCode));
}

DWORD startProcessArgv_(const char* const* argv, PROCESS_INFORMATION* pi)
{
    if (argv == nullptr || argv[0] == nullptr || pi == nullptr)
        return ERROR_INVALID_PARAMETER;
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    // Ignored signals and the blocked mask survive exec. Without these two sets the child would
    // start with this process's handling of SIGPIPE and SIGCHLD and with its blocked signals.
    sigset_t dflt, none;
    sigemptyset(&dflt);
    sigaddset(&dflt, SIGPIPE);
    sigaddset(&dflt, SIGCHLD);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], nullptr, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return errnoToWinError(rc);
    HANDLE hp = OpenProcess(PROCESS_ALL_ACCESS, FALSE_, static_cast<DWORD>(pid));
    HANDLE ht = hp != nullptr ? OpenProcess(PROCESS_ALL_ACCESS, FALSE_, static_cast<DWORD>(pid)) : nullptr;
    if (ht == nullptr) {
        // Read before the clean-up, whose calls could replace the last error.
        DWORD err = GetLastError();
        if (hp != nullptr)
            CloseHandle(hp);
        else {
            kill(pid, SIGKILL);  // cannot be watched: do not leave it behind
            waitpid(pid, nullptr, 0);
        }
        return err;
    }
    pi->hProcess = hp;
    pi->hThread = ht;
    pi->dwProcessId = static_cast<DWORD>(pid);
    pi->dwThreadId = static_cast<DWORD>(pid);
    return ERROR_SUCCESS;
}

} // namespace win
