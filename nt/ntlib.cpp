// One-time start-up of the Windows layer, thread start and the small helpers.
#include "nt/ntlib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <mutex>
#include <new>
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/libhooks.h"
#include "base/util/procutil.h"
#include "nt/procman.h"
#include "win/com.h"
#include "win/lasterror.h"
#include "win/process.h"
#include "win/system.h"
#include "win/thread.h"
#include "win/winsock.h"
#include "nt/identity.h"

// Sets up Winsock, messaging, process management and COM once per process, and wraps Windows
// threads, critical sections, paths, processes and libraries. ntLibInit_ runs its steps under a
// lock and clears ntLibFirstCall only when all have succeeded. Threads get their function and
// argument in a heap record, which the new thread frees before it runs the body under runGuarded.
// This tick count is -1 until ntLibInit_ fills it.
int ntClockTicks = -1;
// Stays 0 until ntLibInit_ has found a 6.0 workstation, so isNt60Workstation_ means little before
// then.
int isNt60Workstation = 0;

namespace {

// 1 until initialization has fully succeeded; a failed attempt leaves it at 1, and the next call
// repeats all the steps.
std::atomic<unsigned char> ntLibFirstCall{1};
std::mutex ntLibInitLock;

// Runs a thread body; an exception escaping it ends the process with 127, as a
// fault in a library thread does.
template <class Body>
void runGuarded(Body body)
{
    try {
        body();
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind
    } catch (...) {
        std::fputs("A library thread raised an exception\n", stderr);
        win::ExitProcess(127);
    }
}

// Allocated by thrdStart_ and owned by the new thread once it runs; the starter frees it only when
// no thread was created.
struct startRecord {
    void (*fn)(void*);
    void* arg;
    bool cancelled;  // set when the thread could not be set up: run nothing
};

// Copies the record and frees it first, so nothing leaks if the body never returns. The exit code
// is 0 whenever the body returns.
win::DWORD startEntry(void* p)
{
    startRecord rec = *static_cast<startRecord*>(p);
    delete static_cast<startRecord*>(p);
    if (!rec.cancelled)
        runGuarded([&] { rec.fn(rec.arg); });
    return 0;
}

struct spawnRecord {
    int (*fn)(int);
    int arg;
};

// Frees the record like startEntry; the int that fn returns is discarded.
void spawnEntry(void* p)
{
    spawnRecord rec = *static_cast<spawnRecord*>(p);
    delete static_cast<spawnRecord*>(p);
    runGuarded([&] { rec.fn(rec.arg); });
}

} // namespace

int ntLibInit_()
{
    // The acquire load pairs with the release store at the end: a thread that reads 0 here also
    // sees the globals set during initialization.
    if (ntLibFirstCall.load(std::memory_order_acquire) == 0)
        return 0;
    std::lock_guard<std::mutex> guard(ntLibInitLock);
    // Another thread may have finished the work while this one waited for the lock.
    if (ntLibFirstCall.load() == 0)
        return 0;

    ntClockTicks = getClockTicks_();
    installIdentityOps_();

    win::WSADATA wsaData;
    // 0x202 requests Winsock 2.2.
    if (win::WSAStartup(0x202, &wsaData) != 0) {
        zrerrno = ZRE_SOCK_SYS;
        return -1;
    }
    const messagingSteps* messaging = messagingSteps_();
    // The messaging step is optional: a null chanInit is skipped, and only a negative result
    // counts as failure.
    if (messaging->chanInit != nullptr && messaging->chanInit() < 0) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    int rc = procManInit_();
    if (rc != 0) {
        // procManInit_ returns the error number itself, which is passed on as zrerrno.
        zrerrno = rc;
        return -1;
    }
    win::HRESULT hr = win::CoInitialize(nullptr);
    // S_FALSE means COM was already initialized on this thread, RPC_E_CHANGED_MODE that it was
    // with another threading model; COM is usable in both cases.
    if (hr != win::S_OK && hr != win::S_FALSE && hr != win::RPC_E_CHANGED_MODE) {
        std::fputs("A system call failed", stderr);
        return -1;
    }

    win::OSVERSIONINFOA vi;
    std::memset(&vi, 0, sizeof vi);
    // Windows reads this size to tell which structure it was given, so it must be set before the
    // call.
    vi.dwOSVersionInfoSize = sizeof vi;
    if (!win::GetVersionExA(&vi)) {
        std::fputs("A system call failed", stderr);
        return -1;
    }
    if (vi.dwPlatformId != win::VER_PLATFORM_WIN32_NT) {
        std::fputs("This program is not designed for your Operating System\n", stderr);
        return -1;
    }
    if (vi.dwMajorVersion < 5) {
        std::fputs("This program is not designed for your version of Windows\n", stderr);
        return -1;
    }
    win::OSVERSIONINFOEXA vx;
    std::memset(&vx, 0, sizeof vx);
    vx.dwOSVersionInfoSize = sizeof vx;
    // The product type is needed because Windows Server 2008 also reports 6.0. A failed call is no
    // error and leaves the flag at 0.
    if (win::GetVersionExA(&vx) && vx.dwMajorVersion == 6 && vx.dwMinorVersion == 0 &&
        vx.wProductType == win::VER_NT_WORKSTATION)
        isNt60Workstation = 1;

    ntLibFirstCall.store(0, std::memory_order_release);
    return 0;
}

// Without attributes the thread starts at once; with them it is created suspended, so the priority
// applies before fn runs. The unnamed int is ignored. The caller owns the handle stored in out.
int thrdStart_(void (*fn)(void*), void* arg, int, const thrdAttr* attr, thrdInfo* out)
{
    if (fn == nullptr || out == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    auto* rec = new (std::nothrow) startRecord{fn, arg, false};
    if (rec == nullptr) {
        zrerrno = ZRE_THRD_SYS;
        return -1;
    }
    win::DWORD tid = 0;
    if (attr == nullptr) {
        win::HANDLE h = win::CreateThread(nullptr, 0, startEntry, rec, 0, &tid);
        if (h == nullptr) {
            delete rec;
            zrerrno = ZRE_THRD_SYS;
            return -1;
        }
        // The thread may already be running and have freed rec, so rec must not be touched from
        // here on, and fn cannot count on out being filled.
        out->handle = h;
        out->id = tid;
        return 0;
    }
    // Zero or a negative size becomes 0, which asks for the default stack size.
    win::SIZE_T stack = attr->stackSize > 0 ? static_cast<win::SIZE_T>(attr->stackSize) : 0;
    win::HANDLE h = win::CreateThread(nullptr, stack, startEntry, rec, win::CREATE_SUSPENDED, &tid);
    if (h == nullptr) {
        delete rec;
        zrerrno = ZRE_THRD_SYS;
        return -1;
    }
    if (!win::SetThreadPriority(h, attr->priority)) {
        // The suspended thread frees its record and ends without running fn.
        win::DWORD err = win::GetLastError();
        // Writing to the record is possible only because the thread is still suspended; after
        // ResumeThread it belongs to the thread.
        rec->cancelled = true;
        win::ResumeThread(h);
        win::CloseHandle(h);
        // Restores the error of SetThreadPriority, which the two calls above may have replaced.
        win::SetLastError(err);
        zrerrno = ZRE_THRD_SYS;
        return -1;
    }
    if (win::ResumeThread(h) == static_cast<win::DWORD>(-1)) {
        win::CloseHandle(h);  // cannot happen for a handle just made; the thread stays parked
        zrerrno = ZRE_THRD_SYS;
        return -1;
    }
    out->handle = h;
    out->id = tid;
    return 0;
}

// Failure is INVALID_HANDLE_VALUE, not null. As the handle closes itself, the caller must not
// close it, nor count on it for thrdJoin_, since it may be gone already.
win::HANDLE thrdSpawn_(int (*fn)(int), int stackSize, int arg)
{
    if (fn == nullptr)
        return win::INVALID_HANDLE_VALUE;
    auto* rec = new (std::nothrow) spawnRecord{fn, arg};
    if (rec == nullptr)
        return win::INVALID_HANDLE_VALUE;
    // _beginthread closes the handle when the thread ends.
    uintptr_t h = win::_beginthread(spawnEntry, stackSize > 0 ? static_cast<unsigned>(stackSize) : 0, rec);
    if (h == static_cast<uintptr_t>(-1)) {
        delete rec;
        return win::INVALID_HANDLE_VALUE;
    }
    return reinterpret_cast<win::HANDLE>(h);
}

// Waits without a time limit and returns the same handle, still open, for the caller to close. On
// failure it returns null and puts a ZRE_ number in code instead of an exit code.
win::HANDLE thrdJoin_(win::HANDLE thread, int32_t* code)
{
    int32_t dummy;
    if (code == nullptr)
        code = &dummy;
    if (thread == nullptr) {
        *code = ZRE_BAD_ARGS;
        return nullptr;
    }
    win::DWORD exitCode = 0;
    if (win::WaitForSingleObject(thread, win::INFINITE) != win::WAIT_OBJECT_0 ||
        !win::GetExitCodeThread(thread, &exitCode)) {
        *code = ZRE_MISC_SYS;
        return nullptr;
    }
    *code = static_cast<int32_t>(exitCode);
    return thread;
}

int getVerInfo(int* major, int* minor)
{
    win::OSVERSIONINFOA vi;
    std::memset(&vi, 0, sizeof vi);
    vi.dwOSVersionInfoSize = sizeof vi;
    if (!win::GetVersionExA(&vi)) {
        // Saved before logging, which could change the last error; the function returns this
        // Windows code.
        win::DWORD err = win::GetLastError();
        zr_syslog(LOG_ERR, "%s: System call fail.", "getVerInfo");
        return static_cast<int>(err);
    }
    if (major != nullptr)
        *major = static_cast<int>(vi.dwMajorVersion);
    if (minor != nullptr)
        *minor = static_cast<int>(vi.dwMinorVersion);
    return 0;
}

int isNt60Workstation_() { return isNt60Workstation; }

// A section must be initialized once before use, and each enter needs a leave by the same thread;
// nested enters by one thread do not block.
void initCritSec_(win::CRITICAL_SECTION* cs) { win::InitializeCriticalSection(cs); }
void enterCritSec_(win::CRITICAL_SECTION* cs) { win::EnterCriticalSection(cs); }
void leaveCritSec_(win::CRITICAL_SECTION* cs) { win::LeaveCriticalSection(cs); }

const char* getHomeDrivePath()
{
    // Shared by all callers: the next call overwrites the text, so copy it if it must last.
    static char buf[homeDrivePathSize];
    const char* drive = std::getenv("HOMEDRIVE");
    const char* path = std::getenv("HOMEPATH");
    if (drive == nullptr || path == nullptr)
        return nullptr;
    // A cut-off path would name another directory: give none instead.
    int n = std::snprintf(buf, sizeof buf, "%s%s", drive, path);
    // snprintf returns the length the full text needs, so a value equal to the buffer size already
    // means the NUL did not fit.
    if (n < 0 || n >= static_cast<int>(sizeof buf))
        return nullptr;
    return buf;
}

// Returns a static buffer that the next call overwrites, with "a/b" turned into "a\b". Text beyond
// backslashPathMax characters is cut.
const char* toBackslashPath_(const char* path)
{
    static char buf[backslashPathMax + 1];
    if (path == nullptr)
        return nullptr;
    int i = 0;
    for (; i < backslashPathMax && path[i] != '\0'; ++i)
        buf[i] = path[i] == '/' ? '\\' : path[i];
    buf[i] = '\0';
    return buf;
}

char* toBackslashInPlace_(char* path)
{
    if (path == nullptr)
        return nullptr;
    // Only the first 4096 characters are converted; the text is never shortened.
    for (int i = 0; i < 4096 && path[i] != '\0'; ++i)
        if (path[i] == '/')
            path[i] = '\\';
    return path;
}

int procCheckAlive_(win::DWORD pid)
{
    win::HANDLE h = win::OpenProcess(win::PROCESS_QUERY_INFORMATION, win::FALSE_, pid);
    if (h == nullptr)
        return -1;
    win::DWORD code = 0;
    // An ended process can still be opened while some handle to it exists, so a successful open is
    // not enough and the exit code is tested too.
    bool alive = win::GetExitCodeProcess(h, &code) && code == win::STILL_ACTIVE;
    win::CloseHandle(h);
    return alive ? 0 : -1;
}

win::HMODULE libLoad_(const char* name) { return win::LoadLibraryA(name); }

void libFree_(win::HMODULE lib)
{
    // Lets callers pass on the null of a failed libLoad_.
    if (lib != nullptr)
        win::FreeLibrary(lib);
}

win::FARPROC libSym_(win::HMODULE lib, const char* symbol) { return win::GetProcAddress(lib, symbol); }
