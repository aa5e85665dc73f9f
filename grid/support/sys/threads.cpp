// Thread wrappers over the stand-in's critical sections, events, threads and slots.
#include "grid/support/sys/threads.h"

#include <new>

#include "win/lasterror.h"
#include "win/thread.h"
#include "win/tls.h"

namespace {

// What threadExit throws to end a thread that threadCreate started.
struct threadExitSignal {
    unsigned code;
};

// One start request on the heap. threadCreate owns it until CreateThread succeeds; from then on
// the new thread owns it.
struct threadStart {
    threadFn fn;
    void* arg;
};

win::DWORD trampoline(void* p)
{
    // Copied to the stack and freed before fn runs, so the heap record is gone even when fn leaves
    // by the throw in threadExit.
    const threadStart start = *static_cast<threadStart*>(p);
    delete static_cast<threadStart*>(p);
    // A return from fn and a threadExit deep inside it both end here, and either way the code
    // becomes the thread's exit code.
    try {
        return start.fn(start.arg);
    } catch (const threadExitSignal& e) {
        return e.code;
    }
}

} // namespace

int threadMutexInit(win::CRITICAL_SECTION* m)
{
    win::InitializeCriticalSection(m);
    return 0;
}

int threadMutexLock(win::CRITICAL_SECTION* m)
{
    win::EnterCriticalSection(m);
    return 0;
}

int threadMutexUnlock(win::CRITICAL_SECTION* m)
{
    win::LeaveCriticalSection(m);
    return 0;
}

int threadMutexDestroy(win::CRITICAL_SECTION* m)
{
    win::DeleteCriticalSection(m);
    return 0;
}

int threadEventCreate(win::HANDLE* ev)
{
    if (ev == nullptr) {
        return -1;
    }
    *ev = win::CreateEventA(nullptr, 0, 0, nullptr);
    return *ev != nullptr ? 0 : -1;
}

int threadEventWait(win::HANDLE ev)
{
    win::WaitForSingleObject(ev, win::INFINITE);
    return 0;
}

int threadEventSignal(win::HANDLE ev)
{
    win::SetEvent(ev);
    return 0;
}

int threadEventClose(win::HANDLE* ev)
{
    // Clearing the handle makes a second close through the same variable do nothing.
    if (ev != nullptr && *ev != nullptr) {
        win::CloseHandle(*ev);
        *ev = nullptr;
    }
    return 0;
}

int threadCreate(win::HANDLE* th, threadFn fn, void* arg)
{
    if (th == nullptr || fn == nullptr) {
        return 87;
    }
    // The record cannot live on this stack, because threadCreate may return before the new thread
    // has read it.
    auto* start = new (std::nothrow) threadStart{fn, arg};
    if (start == nullptr) {
        return 8;
    }
    *th = win::CreateThread(nullptr, 0, trampoline, start, 0, nullptr);
    if (*th == nullptr) {
        // No thread took the record over, so it is still this function's to free.
        delete start;
        const int err = static_cast<int>(win::GetLastError());
        // A last error of 0 is replaced, since the caller would read 0 as a started thread.
        return err != 0 ? err : 8;
    }
    return 0;
}

int threadJoin(win::HANDLE th, unsigned* exitCode)
{
    win::WaitForSingleObject(th, win::INFINITE);
    // The exit code has to be read while the handle is still open, so this comes before
    // CloseHandle.
    if (exitCode != nullptr) {
        win::DWORD code = 0;
        win::GetExitCodeThread(th, &code);
        *exitCode = code;
    }
    win::CloseHandle(th);
    return 0;
}

int threadDetach(win::HANDLE th)
{
    win::CloseHandle(th);
    return 0;
}

void threadExit(unsigned code)
{
    // The trampoline catches this. A catch-all handler in between that does not rethrow would keep
    // the thread running.
    throw threadExitSignal{code};
}

int threadKeyCreate(win::DWORD* key)
{
    const win::DWORD k = win::TlsAlloc();
    if (k == win::TLS_OUT_OF_INDEXES || key == nullptr) {
        // The slot is taken before `key` is checked, so a null `key` has to give it back here.
        if (k != win::TLS_OUT_OF_INDEXES) {
            win::TlsFree(k);
        }
        return -1;
    }
    *key = k;
    return 0;
}

void* threadKeyGet(win::DWORD key)
{
    return win::TlsGetValue(key);
}

int threadKeySet(win::DWORD key, void* value)
{
    win::TlsSetValue(key, value);
    return 0;
}

int threadKeyDelete(win::DWORD key)
{
    win::TlsFree(key);
    return 0;
}

void threadNop() {}
