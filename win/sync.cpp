// Events, mutexes, critical sections and the poll()-based wait calls.
#include "win/sync.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include "win/lasterror.h"
#include "win/thread.h"

namespace win {

namespace {

// An eventfd that holds 1 while the owner says "signalled", 0 otherwise.
struct signalFd {
    int fd = -1;
    // The non-blocking flag lets lower() return at once when the counter is already 0, where a
    // blocking read would hang its caller while it holds the object's lock.
    signalFd() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~signalFd() { if (fd >= 0) close(fd); }
    signalFd(const signalFd&) = delete;
    signalFd& operator=(const signalFd&) = delete;
    void raise() { uint64_t one = 1; ssize_t n = write(fd, &one, sizeof one); (void)n; }
    // Reading an eventfd hands back the whole counter and zeroes it, so one read is enough to make
    // the descriptor unreadable again.
    void lower() { uint64_t v; ssize_t n = read(fd, &v, sizeof v); (void)n; }
};

// The flag signalled decides whether a wait succeeds; the eventfd only mirrors it so that poll()
// can sleep on it. Both change together under m, so they cannot drift apart.
struct eventObject : kernelObject {
    std::mutex m;
    bool manual;
    bool signalled = false;
    signalFd sfd;
    explicit eventObject(bool manualReset) : manual(manualReset) {}
    int waitFd() override { return sfd.fd; }
    bool tryAcquire() override
    {
        std::lock_guard<std::mutex> g(m);
        if (!signalled)
            return false;
        // An auto-reset event is used up by the wait that takes it: of two threads woken by one
        // set(), the first clears the flag here and the second gets false and goes back to poll().
        // A manual-reset event stays signalled for every waiter until reset().
        if (!manual) {
            signalled = false;
            sfd.lower();
        }
        return true;
    }
    void set()
    {
        std::lock_guard<std::mutex> g(m);
        // Only the change from unset to set writes to the eventfd, which keeps its counter at 0 or
        // 1; setting an event twice still releases just one auto-reset wait.
        if (!signalled) {
            signalled = true;
            sfd.raise();
        }
    }
    void reset()
    {
        std::lock_guard<std::mutex> g(m);
        if (signalled) {
            signalled = false;
            sfd.lower();
        }
    }
};

// Identity of the calling thread for mutex ownership (never 0).
uint64_t selfId()
{
    static std::atomic<uint64_t> next{1};
    // Each thread draws its number on first use and numbers are not handed out again, so a new
    // thread is never mistaken for an ended one that owned a mutex. Counting from 1 leaves 0 free
    // to mean "no owner".
    thread_local uint64_t id = next++;
    return id;
}

// A recursive mutex: owner is 0 exactly when count is 0, and the eventfd is readable only in that
// state. Ownership belongs to a thread, not to a handle.
struct mutexObject : kernelObject {
    std::mutex m;
    uint64_t owner = 0;
    unsigned count = 0;
    signalFd sfd;  // raised while the mutex is free
    mutexObject() { sfd.raise(); }
    int waitFd() override { return sfd.fd; }
    bool tryAcquire() override
    {
        std::lock_guard<std::mutex> g(m);
        uint64_t me = selfId();
        if (owner == 0) {
            owner = me;
            count = 1;
            sfd.lower();
            return true;
        }
        // The owner gets in again without touching the eventfd, which stays lowered. Two waits by
        // one thread give count 2, and other threads get the mutex only after two releases.
        if (owner == me) {
            ++count;
            return true;
        }
        return false;
    }
    bool release()
    {
        std::lock_guard<std::mutex> g(m);
        // A free mutex has owner 0, which matches no thread, so releasing it fails here too and
        // count cannot drop below 0.
        if (owner != selfId())
            return false;
        if (--count == 0) {
            owner = 0;
            sfd.raise();
        }
        return true;
    }
};

// Process-local object names.
std::mutex namesLock;
// Weak pointers keep a name from holding its object alive: once the last strong reference is gone,
// the entry expires and the name can be created afresh. The map is never destroyed, so it stays
// usable while static objects are torn down at exit.
std::map<std::string, std::weak_ptr<kernelObject>>& names()
{
    static auto* n = new std::map<std::string, std::weak_ptr<kernelObject>>();
    return *n;
}

// Opens `name` when it exists (as kind T) or creates it with make(); null name
// means an unnamed object.
template <class T, class Make>
HANDLE createNamed(LPCSTR name, Make make)
{
    try {
        // For a named object the lock is held from the lookup until the new entry is stored, so
        // two threads creating the same name cannot both make an object. Unnamed objects skip the
        // lock.
        std::unique_lock<std::mutex> g(namesLock, std::defer_lock);
        if (name != nullptr) {
            g.lock();
            auto it = names().find(name);
            if (it != names().end()) {
                auto existing = it->second.lock();
                if (existing) {
                    // Events and mutexes share one set of names, so creating a mutex under the
                    // name of a live event fails instead of returning the wrong kind.
                    if (!std::dynamic_pointer_cast<T>(existing)) {
                        SetLastError(ERROR_INVALID_HANDLE);
                        return nullptr;
                    }
                    HANDLE h = insertHandle_(existing);
                    if (h != nullptr)
                        SetLastError(ERROR_ALREADY_EXISTS);
                    return h;
                }
            }
        }
        std::shared_ptr<T> obj = make();
        // Without an eventfd no wait could sleep on the object, so it is dropped before it gets a
        // handle or a name.
        if (obj->sfd.fd < 0) {
            setLastErrorFromErrno(errno);
            return nullptr;
        }
        HANDLE h = insertHandle_(obj);
        if (h == nullptr)
            return nullptr;
        if (name != nullptr)
            names()[name] = obj;
        SetLastError(ERROR_SUCCESS);
        return h;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// A new handle to the existing object `name` of kind T; null with the last
// error set when there is none (ERROR_FILE_NOT_FOUND) or it is of another kind.
template <class T>
HANDLE openNamed(LPCSTR name)
{
    // The strong reference taken under the lock keeps the object alive after the lock is released,
    // until the new handle is inserted.
    std::shared_ptr<kernelObject> existing;
    {
        std::lock_guard<std::mutex> g(namesLock);
        auto it = names().find(name);
        if (it != names().end())
            existing = it->second.lock();
    }
    if (!existing || !std::dynamic_pointer_cast<T>(existing)) {
        SetLastError(existing ? ERROR_INVALID_HANDLE : ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return insertHandle_(existing);
}

} // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    HANDLE h = createNamed<eventObject>(name, [&] {
        // The initial state is set before the object gets a handle or a name, so no other thread
        // sees the event unsignalled first.
        auto e = std::make_shared<eventObject>(manualReset != 0);
        if (initialState)
            e->set();
        return e;
    });
    return h;
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return openNamed<eventObject>(name);
}

BOOL SetEvent(HANDLE event)
{
    auto e = lookupHandleAs_<eventObject>(event);
    if (!e)
        return FALSE_;
    e->set();
    return TRUE_;
}

BOOL ResetEvent(HANDLE event)
{
    auto e = lookupHandleAs_<eventObject>(event);
    if (!e)
        return FALSE_;
    e->reset();
    return TRUE_;
}

std::atomic<DWORD> forcedCreateMutexError{0};
std::atomic<DWORD> forcedOpenMutexError{0};

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name)
{
    // The forced error applies to named mutexes only and is tested before the name is looked up;
    // unnamed ones are still created.
    if (DWORD err = forcedCreateMutexError.load(); err != 0 && name != nullptr) {
        SetLastError(err);
        return nullptr;
    }
    bool created = false;
    HANDLE h = createNamed<mutexObject>(name, [&] {
        created = true;
        return std::make_shared<mutexObject>();
    });
    // initialOwner counts only for a mutex made by this call. When the name already existed, the
    // caller gets a handle without ownership and must wait for it, with ERROR_ALREADY_EXISTS still
    // set.
    if (h != nullptr && initialOwner && created) {
        lookupHandle_(h)->tryAcquire();
        SetLastError(ERROR_SUCCESS);
    }
    return h;
}

BOOL ReleaseMutex(HANDLE mutex)
{
    auto m = lookupHandleAs_<mutexObject>(mutex);
    if (!m)
        return FALSE_;
    if (!m->release()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE_;
    }
    return TRUE_;
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                               DWORD milliseconds, BOOL alertable)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // With a single handle, waiting for all and waiting for any are the same, so only larger
    // counts are refused.
    if (waitAll && count > 1) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    // These references keep the objects, and so the descriptors given to poll(), open even if
    // another thread closes a handle during the wait. The extra slot in fds is for the APC
    // descriptor.
    std::shared_ptr<kernelObject> objs[MAXIMUM_WAIT_OBJECTS];
    struct pollfd fds[MAXIMUM_WAIT_OBJECTS + 1];
    for (DWORD i = 0; i < count; ++i) {
        objs[i] = lookupHandle_(handles[i]);
        if (!objs[i] || objs[i]->waitFd() < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        fds[i] = {objs[i]->waitFd(), POLLIN, 0};
    }
    nfds_t nfds = count;
    if (alertable) {
        int afd = apcWaitFd_();
        if (afd < 0) {
            setLastErrorFromErrno(errno);
            return WAIT_FAILED;
        }
        fds[nfds++] = {afd, POLLIN, 0};
    }

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // Queued APCs come before the objects, so an alertable wait can end with
        // WAIT_IO_COMPLETION even though an object is signalled.
        if (alertable && runQueuedApcs_())
            return WAIT_IO_COMPLETION;
        // The objects are tried before the deadline is checked, so a timeout of 0 still tests each
        // one once. The first success ends the scan: with events 0 and 2 set the result is
        // WAIT_OBJECT_0, and event 2 stays signalled.
        for (DWORD i = 0; i < count; ++i)
            if (objs[i]->tryAcquire())
                return WAIT_OBJECT_0 + i;
        int timeout = -1;
        if (milliseconds != INFINITE) {
            // Rounding up turns 0.4 ms left into a 1 ms sleep, so the wait does not time out
            // early.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0)
                return WAIT_TIMEOUT;
            // poll() takes a signed int, so a longer wait is slept in pieces and the loop works
            // out the rest from the deadline.
            timeout = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
        }
        // A wake-up is only a hint, since another thread may take the object first. After it, or
        // after a signal (EINTR), the loop tries everything again with the time that remains.
        if (poll(fds, nfds, timeout) < 0 && errno != EINTR) {
            setLastErrorFromErrno(errno);
            return WAIT_FAILED;
        }
    }
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    return WaitForMultipleObjectsEx(count, handles, waitAll, milliseconds, FALSE_);
}

DWORD WaitForSingleObjectEx(HANDLE h, DWORD milliseconds, BOOL alertable)
{
    return WaitForMultipleObjectsEx(1, &h, FALSE_, milliseconds, alertable);
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds)
{
    return WaitForMultipleObjectsEx(1, &h, FALSE_, milliseconds, FALSE_);
}

void InitializeCriticalSection(LPCRITICAL_SECTION cs)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The recursive type lets the owning thread enter again; it must leave once for each time it
    // entered.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(&cs->lock); }
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(&cs->lock); }
void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(&cs->lock); }
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs)
{
    return pthread_mutex_trylock(&cs->lock) == 0 ? TRUE_ : FALSE_;
}

HANDLE OpenMutexA(DWORD desiredAccess, BOOL, LPCSTR name)
{
    // Rights are checked only against the mask and then dropped: 0x0002 lies outside it and is
    // refused, while 0 passes.
    if (name == nullptr || (desiredAccess & ~MUTEX_ALL_ACCESS) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (DWORD err = forcedOpenMutexError.load(); err != 0) {
        SetLastError(err);
        return nullptr;
    }
    HANDLE h = openNamed<mutexObject>(name);
    if (h != nullptr)
        SetLastError(ERROR_SUCCESS);
    return h;
}

void setNamedMutexFailures_(DWORD createError, DWORD openError)
{
    forcedCreateMutexError = createError;
    forcedOpenMutexError = openError;
}

} // namespace win
