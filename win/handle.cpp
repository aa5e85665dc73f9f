// The process-wide handle table.
#include "win/handle.h"

#include <cstdint>
#include <mutex>
#include <new>
#include <unistd.h>
#include <unordered_map>
#include "win/lasterror.h"

namespace win {

namespace {

std::mutex tableLock;
uintptr_t nextHandle = 0x100;  // multiples of 4, as handle values are, never reused

std::unordered_map<uintptr_t, std::shared_ptr<kernelObject>>& table()
{
    static auto* t = new std::unordered_map<uintptr_t, std::shared_ptr<kernelObject>>();
    return *t;
}

} // namespace

void closeDescriptor_(int fd)
{
    ::close(fd);
}

HANDLE insertHandle_(std::shared_ptr<kernelObject> obj)
{
    if (!obj) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        std::lock_guard<std::mutex> guard(tableLock);
        uintptr_t value = nextHandle;
        table().emplace(value, std::move(obj));
        nextHandle += 4;
        return reinterpret_cast<HANDLE>(value);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

std::shared_ptr<kernelObject> lookupHandle_(HANDLE h)
{
    std::lock_guard<std::mutex> guard(tableLock);
    auto it = table().find(reinterpret_cast<uintptr_t>(h));
    if (it == table().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

size_t openHandleCount_()
{
    std::lock_guard<std::mutex> guard(tableLock);
    return table().size();
}

BOOL CloseHandle(HANDLE h)
{
    std::shared_ptr<kernelObject> obj;  // released after the table lock
    {
        std::lock_guard<std::mutex> guard(tableLock);
        auto it = table().find(reinterpret_cast<uintptr_t>(h));
        if (it == table().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE_;
        }
        obj = std::move(it->second);
        table().erase(it);
    }
    return TRUE_;
}

} // namespace win
