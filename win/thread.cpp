// POSIX threads behind thread handles, and the per-thread APC queues.
#include "win/thread.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include "win/lasterror.h"
#include "win/threadctl.h"

namespace win {

namespace {

// Runs each thread as a pthread behind a shared object and carries queued calls to the thread that
// must run them. startThread builds the object, inserts its handle and starts trampoline, which
// stores the thread id, waits out a suspension, runs the routine, then records the exit code and
// signals doneFd. Waits poll that descriptor and finish in tryAcquire, which joins the pthread.
// The object's mutex guards its changing state; the APC queue has its own and is shared with the
// thread through myApc, where QueueUserAPC and runQueuedApcs_ meet.
struct apcQueue {
    std::mutex m;
    std::deque<std::pair<PAPCFUNC, ULONG_PTR>> q;
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // readable while q is not empty
    ~apcQueue() { if (fd >= 0) close(fd); }
};

struct threadObject : kernelObject {
    std::mutex m;
    std::condition_variable resumed;
    pthread_t thread{};
    bool started = false;       // pthread exists
    bool joined = false;        // pthread joined (or detached)
    bool done = false;          // start routine returned
    bool suspended = false;
    DWORD exitCode = STILL_ACTIVE;
    DWORD tid = 0;
    int priority = THREAD_PRIORITY_NORMAL;
    // Written once when the routine returns and not read back by tryAcquire, so it stays readable
    // and later waits on the handle succeed too.
    int doneFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::shared_ptr<apcQueue> apc = std::make_shared<apcQueue>();
    LPTHREAD_START_ROUTINE start = nullptr;
    void* parameter = nullptr;
    HANDLE autoClose = nullptr;  // _beginthread: handle closed when the thread ends
    // Set before pthread_create and dropped by trampoline at the end. This cycle lets the caller
    // close the handle at once while the routine still runs.
    std::shared_ptr<threadObject> self;  // keeps the object alive while the thread runs

    ~threadObject() override
    {
        // With no join made, detaching lets the system free the pthread's resources by itself. It
        // also covers the last reference going away on the thread itself, which cannot join
        // itself.
        if (started && !joined)
            pthread_detach(thread);
        if (doneFd >= 0)
            close(doneFd);
    }
    int waitFd() override { return doneFd; }
    bool tryAcquire() override
    {
        std::lock_guard<std::mutex> g(m);
        if (!done)
            return false;
        // The routine has returned; the join waits only for the thread's last
        // steps, so a successful wait means the thread is gone.
        if (started && !joined && !pthread_equal(thread, pthread_self())) {
            // Joining under m keeps two waiters from both joining, which POSIX leaves undefined.
            // It does not deadlock, since trampoline does not take m again after it has set done
            // and released the lock.
            pthread_join(thread, nullptr);
            joined = true;
        }
        return true;
    }
};

thread_local std::shared_ptr<apcQueue> myApc;

void* trampoline(void* p)
{
    // The local reference keeps the object alive past the self.reset() below, even if the handle
    // is already closed.
    std::shared_ptr<threadObject> t = static_cast<threadObject*>(p)->self;
    myApc = t->apc;
    {
        std::unique_lock<std::mutex> g(t->m);
        // Stored before the wait for resumption: a creator that asked for the id of a suspended
        // thread would otherwise loop in startThread until ResumeThread.
        t->tid = static_cast<DWORD>(gettid());
        t->resumed.wait(g, [&] { return !t->suspended; });
    }
    DWORD code = t->start(t->parameter);
    HANDLE autoClose;
    {
        std::lock_guard<std::mutex> g(t->m);
        // The code, done and the signal change under one lock, so whoever finds the thread ended
        // and then asks for its exit code gets the final one.
        t->exitCode = code;
        t->done = true;
        uint64_t one = 1;
        ssize_t n = write(t->doneFd, &one, sizeof one);
        (void)n;
        autoClose = t->autoClose;
        t->self.reset();
    }
    if (autoClose != nullptr)
        CloseHandle(autoClose);
    myApc.reset();
    return nullptr;
}

// Replaces 0 by the default, raises small sizes to the minimum and rounds up to whole pages, which
// some systems demand of pthread_attr_setstacksize. With 4096-byte pages, 300000 becomes (300000 +
// 4095) / 4096 = 74 pages, or 303104 bytes; a request of 1 becomes 262144.
SIZE_T effectiveStack(SIZE_T requested)
{
    SIZE_T size = requested == 0 ? defaultThreadStack : requested;
    if (size < minThreadStack)
        size = minThreadStack;
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0)
        size = (size + static_cast<SIZE_T>(page) - 1) / static_cast<SIZE_T>(page) * static_cast<SIZE_T>(page);
    return size;
}

// Creates the thread object, its handle and the POSIX thread.
HANDLE startThread(SIZE_T stackSize, LPTHREAD_START_ROUTINE start, void* parameter, bool suspended,
                   bool autoClose, DWORD* threadId)
{
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<threadObject> t;
    try {
        t = std::make_shared<threadObject>();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (t->doneFd < 0 || t->apc->fd < 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    t->start = start;
    t->parameter = parameter;
    t->suspended = suspended;
    HANDLE h = insertHandle_(t);
    if (h == nullptr)
        return nullptr;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, effectiveStack(stackSize));
    int rc;
    {
        // Held until started is stored: the new thread blocks on m in trampoline and cannot finish
        // before these fields are complete. self has to be set before pthread_create, because
        // trampoline reads it before taking the lock.
        std::lock_guard<std::mutex> g(t->m);
        t->self = t;
        if (autoClose)
            t->autoClose = h;
        rc = pthread_create(&t->thread, &attr, trampoline, t.get());
        if (rc == 0)
            t->started = true;
        else
            t->self.reset();
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // pthread_create returns its error in rc instead of setting errno. The last error is set
        // after the close, so that the close cannot replace it.
        CloseHandle(h);
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : errnoToWinError(rc));
        return nullptr;
    }
    if (threadId != nullptr) {
        // The id is the system's thread id, known once the thread runs.
        std::unique_lock<std::mutex> g(t->m);
        // The lock is released on each round because trampoline needs it to store the id.
        while (t->tid == 0 && !t->done) {
            g.unlock();
            sched_yield();
            g.lock();
        }
        *threadId = t->tid;
    }
    return h;
}

struct beginRecord {
    void (*start)(void*);
    void* arg;
};

DWORD beginEntry(void* p)
{
    // Copied and freed before the call, so the record is gone even if the routine never returns.
    beginRecord rec = *static_cast<beginRecord*>(p);
    delete static_cast<beginRecord*>(p);
    rec.start(rec.arg);
    return 0;
}

} // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD creationFlags, DWORD* threadId)
{
    if ((creationFlags & ~CREATE_SUSPENDED) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return startThread(stackSize, start, parameter, (creationFlags & CREATE_SUSPENDED) != 0, false,
                       threadId);
}

uintptr_t _beginthread(void (*start)(void* arg), unsigned stackSize, void* arg)
{
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<uintptr_t>(-1);
    }
    auto* rec = new (std::nothrow) beginRecord{start, arg};
    if (rec == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return static_cast<uintptr_t>(-1);
    }
    HANDLE h = startThread(stackSize, beginEntry, rec, false, true, nullptr);
    if (h == nullptr) {
        // A null handle means that no thread was started, so beginEntry will not free the record
        // and it is still owned here.
        delete rec;
        return static_cast<uintptr_t>(-1);
    }
    return reinterpret_cast<uintptr_t>(h);
}

DWORD ResumeThread(HANDLE thread)
{
    auto t = std::dynamic_pointer_cast<threadObject>(lookupHandle_(thread));
    if (!t)
        return resumeOpenedThread_(thread);  // a thread of another process (win/threadctl)
    std::lock_guard<std::mutex> g(t->m);
    if (!t->suspended)
        return 0;
    t->suspended = false;
    t->resumed.notify_all();
    return 1;
}

BOOL SetThreadPriority(HANDLE thread, int priority)
{
    auto t = lookupHandleAs_<threadObject>(thread);
    if (!t)
        return FALSE_;
    bool valid = (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
                 priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL;
    if (!valid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    std::lock_guard<std::mutex> g(t->m);
    t->priority = priority;
    return TRUE_;
}

int GetThreadPriority(HANDLE thread)
{
    auto t = lookupHandleAs_<threadObject>(thread);
    if (!t)
        return THREAD_PRIORITY_ERROR_RETURN;
    std::lock_guard<std::mutex> g(t->m);
    return t->priority;
}

// Gives STILL_ACTIVE, 259, until trampoline stores the result, so a routine that itself returns
// 259 looks as if it were still running.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode)
{
    auto t = lookupHandleAs_<threadObject>(thread);
    if (!t)
        return FALSE_;
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    std::lock_guard<std::mutex> g(t->m);
    *exitCode = t->exitCode;
    return TRUE_;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

DWORD QueueUserAPC(PAPCFUNC fn, HANDLE thread, ULONG_PTR data)
{
    auto t = lookupHandleAs_<threadObject>(thread);
    if (!t)
        return 0;
    if (fn == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    try {
        std::lock_guard<std::mutex> g(t->apc->m);
        t->apc->q.emplace_back(fn, data);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    uint64_t one = 1;
    ssize_t n = write(t->apc->fd, &one, sizeof one);
    (void)n;
    return 1;
}

namespace {
// A thread started here already has the queue its handle refers to. Another one, such as the main
// thread, gets a queue on first use, so that its waits have a descriptor to poll.
apcQueue* currentApc()
{
    if (!myApc) {
        try {
            myApc = std::make_shared<apcQueue>();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return myApc.get();
}
} // namespace

bool runQueuedApcs_()
{
    apcQueue* q = currentApc();
    if (q == nullptr)
        return false;
    std::deque<std::pair<PAPCFUNC, ULONG_PTR>> pending;
    {
        std::lock_guard<std::mutex> g(q->m);
        if (q->q.empty())
            return false;
        // The queue is emptied under the lock but the calls run after its release, so a call may
        // queue another APC to its own thread without deadlock; that one stays for the next run.
        pending.swap(q->q);
        uint64_t v;
        // One read returns the whole eventfd counter and sets it to 0, so three writes of 1 are
        // cleared together.
        ssize_t n = read(q->fd, &v, sizeof v);
        (void)n;
    }
    for (auto& [fn, data] : pending)
        fn(data);
    return true;
}

int apcWaitFd_()
{
    apcQueue* q = currentApc();
    if (q == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    return q->fd;
}

int processThreadCount_()
{
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

} // namespace win
