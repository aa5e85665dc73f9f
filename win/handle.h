// Handles of the stand-in layer: one process-wide table maps HANDLE values to
// kernel objects (events, mutexes, threads, processes, and whatever later modules
// add). Every waitable object shows its state through a descriptor that polls
// readable while the object may be signalled, so one poll() waits on any mix.
#pragma once
#include <memory>
#include "win/lasterror.h"
#include "win/types.h"

namespace win {

// A kernel object behind a handle. Later modules derive their own kinds.
struct kernelObject {
    virtual ~kernelObject() = default;
    // Descriptor that polls readable while the object may be signalled, or -1 for
    // an object that cannot be waited on.
    virtual int waitFd() = 0;
    // True when the object is signalled; takes it when the wait consumes it (an
    // auto-reset event, a mutex). Called by the waiting thread.
    virtual bool tryAcquire() = 0;
};

// Enters an object into the table and returns its new handle (values are never
// reused), or null with last error 8 when the table cannot grow.
HANDLE insertHandle_(std::shared_ptr<kernelObject> obj);
// Closes a descriptor that no object has taken over.
void closeDescriptor_(int fd);
// Enters a new object T(fd) that takes over the descriptor `fd` and returns its
// handle: null with last error 8 when memory runs out (the descriptor is closed
// then) or when the table cannot grow.
template <class T>
HANDLE insertFdObject_(int fd)
{
    std::shared_ptr<T> obj;
    try {
        obj = std::make_shared<T>(fd);
    } catch (...) {
        closeDescriptor_(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return insertHandle_(obj);
}
// The object of a handle, or null with last error 6 (ERROR_INVALID_HANDLE).
std::shared_ptr<kernelObject> lookupHandle_(HANDLE h);
// The object of a handle as a given kind, or null with last error 6.
template <class T>
std::shared_ptr<T> lookupHandleAs_(HANDLE h)
{
    auto obj = std::dynamic_pointer_cast<T>(lookupHandle_(h));
    if (!obj)
        SetLastError(ERROR_INVALID_HANDLE);
    return obj;
}
// Number of open handles (tests use it to find leaks).
size_t openHandleCount_();

BOOL CloseHandle(HANDLE h);

} // namespace win
