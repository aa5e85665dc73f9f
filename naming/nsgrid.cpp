// The grid client's copy of the host-name service: its instance, its lock and its
// public calls, each the base operation of the same name run on the copy under the
// lock.
#include "naming/nsgrid.h"

#include <atomic>
#include <mutex>

#include "naming/nsinstance.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/process.h"
#include "win/sync.h"

namespace vakns {

namespace {

win::CRITICAL_SECTION hostCacheSection;
std::atomic<int32_t> sectionReady{0};   // the initialised mark
std::atomic<int> setUps{0};
std::once_flag setUpOnce;

// Sets the critical section up and then the mark. Every way of setting it up goes
// through one once-flag, so a thread that could not have the named mutex never
// initialises it a second time beside one that could.
void setUpSection()
{
    std::call_once(setUpOnce, [] {
        win::InitializeCriticalSection(&hostCacheSection);
        setUps.fetch_add(1);
        sectionReady.exchange(1);
    });
}

// Holds the lock for one public call.
class Locked {
public:
    Locked() { lockHostCache_(); }
    ~Locked() { unlockHostCache_(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

nsInstance& grid()
{
    static nsInstance instance = [] {
        nsInstance ns;
        ns.flavour = nsFlavour::grid;
        return ns;
    }();
    return instance;
}

} // namespace

void lockHostCache_()
{
    if (sectionReady.load() == 1) {
        win::EnterCriticalSection(&hostCacheSection);
        return;
    }
    win::HANDLE mutex = win::CreateMutexA(nullptr, win::FALSE_, hostCacheMutexName);
    if (mutex == nullptr && win::GetLastError() == win::ERROR_ACCESS_DENIED)
        mutex = win::OpenMutexA(win::SYNCHRONIZE | win::MUTEX_MODIFY_STATE, win::FALSE_, hostCacheMutexName);
    if (mutex == nullptr) {
        // Neither created nor opened: the process-local once still sets the section up
        // exactly once, so the call runs locked.
        setUpSection();
        win::EnterCriticalSection(&hostCacheSection);
        return;
    }
    win::DWORD waited = win::WaitForSingleObject(mutex, win::INFINITE);
    if (sectionReady.load() == 0)
        setUpSection();
    if (waited == win::WAIT_OBJECT_0 || waited == win::WAIT_ABANDONED_0)
        win::ReleaseMutex(mutex);
    win::CloseHandle(mutex);
    win::EnterCriticalSection(&hostCacheSection);
}

void unlockHostCache_()
{
    if (sectionReady.load() == 1)
        win::LeaveCriticalSection(&hostCacheSection);
}

nsInstance& gridInstance_()
{
    return grid();
}

int hostCacheLockSetUps_()
{
    return setUps.load();
}

int ns_init_(const nsOptions* opts)
{
    Locked lock;
    if (opts == nullptr) {
        nsi::ns_init_(grid(), nullptr);
        return 0;
    }
    // Only the first ten words are taken; the record may end there.
    nsOptions ten{};
    ten.hostsDir = opts->hostsDir;
    ten.hostCachePttl = opts->hostCachePttl;
    ten.hostCacheNttl = opts->hostCacheNttl;
    ten.hostCacheDisable = opts->hostCacheDisable;
    ten.dhcpEnv = opts->dhcpEnv;
    ten.stripDomains = opts->stripDomains;
    ten.preferDualStack = opts->preferDualStack;
    ten.preferredIpMask = opts->preferredIpMask;
    ten.logFn = opts->logFn;
    ten.debugFlags = opts->debugFlags;
    nsi::ns_init_(grid(), &ten);
    return 0;
}

addrinfo* ns_getAddrinfoByName_(const char* name)
{
    Locked lock;
    return nsi::ns_getAddrinfoByNameEx_(grid(), name, 0);
}

addrinfo* ns_freeAddrinfo_(addrinfo* list)
{
    Locked lock;
    return ::ns_freeAddrinfo_(list);
}

addrinfo* ns_getAddrinfoBySockaddr_(const sockaddr* sa)
{
    Locked lock;
    return nsi::ns_getAddrinfoBySockaddrEx_(grid(), sa, 0);
}

char* ns_getHostNameByName_(const char* name, char* buf, int size)
{
    Locked lock;
    return nsi::ns_getHostNameByName_(grid(), name, buf, size);
}

char* ns_getHostNameBySockaddr_(const sockaddr* sa, char* buf, int size)
{
    Locked lock;
    return nsi::ns_getHostNameBySockaddrEx_(grid(), sa, buf, size, 0);
}

int ns_isValidHost_(const char* name)
{
    Locked lock;
    return nsi::ns_isValidHost_(grid(), name);
}

addrinfo* ns_refreshEntryByName_(const char* name)
{
    Locked lock;
    return nsi::ns_refreshEntryByName_(grid(), name);
}

addrinfo* ns_refreshEntryBySockaddr_(const sockaddr* sa)
{
    Locked lock;
    return nsi::ns_refreshEntryBySockaddr_(grid(), sa);
}

addrinfo* ns_setHostEntry_(const addrinfo* list)
{
    Locked lock;
    return nsi::ns_setHostEntry_(grid(), list);
}

void ns_updateCache()
{
    Locked lock;
    nsi::ns_updateCache(grid());
}

addrinfo* ns_gethostbyport_(const sockaddr* sa, const void* portRecord, int servicePort)
{
    Locked lock;
    return nsi::ns_gethostbyport_(grid(), sa, portRecord, servicePort);
}

int ns_getLastError_()
{
    Locked lock;
    return grid().lastError;
}

char* ns_getStripDomains_()
{
    Locked lock;
    return nsi::ns_getStripDomains_(grid());
}

void ns_logIPv6Options()
{
    Locked lock;
    nsi::ns_logIPv6Options(grid());
}

void ns_setLogCallback_(nsLogFn fn)
{
    Locked lock;
    grid().logFn = fn;
}

void ns_setDebugFlags_(int flags)
{
    Locked lock;
    grid().debugFlags = flags;
}

void ns_setHostFlagsCallback_(nsHostFlagsFn fn)
{
    Locked lock;
    grid().hostFlagsFn = fn;
}

void ns_setVirtualHostName_(int mode, const char* name)
{
    Locked lock;
    nsi::ns_setVirtualHostName_(grid(), mode, name);
}

} // namespace vakns
