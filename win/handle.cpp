// The process-wide handle table.
#include "win/handle.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_map>
#include "win/lasterror.h"

namespace win {

namespace {

std::mutex tableLock;
uintptr_t nextHandle = 0;  // multiples of 4, as handle values are, never reused; 0: not yet chosen

// The first handle value: above every descriptor number the kernel can give
// (fs.nr_open bounds every process's descriptor limit), so that no handle of
// the table has the number of an open descriptor and a socket, whose handle is
// its descriptor, is never taken for a table object. The start is at most
// 2^30, so that at least 2^28 handles still fit an int.
uintptr_t firstHandleValue()
{
    uintptr_t bound = 0;
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long v = 0;
        if (std::fscanf(f, "%lu", &v) == 1)
            bound = v;
        std::fclose(f);
    }
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max != RLIM_INFINITY && rl.rlim_max > bound)
        bound = static_cast<uintptr_t>(rl.rlim_max);
    if (bound == 0)
        bound = uintptr_t{1} << 20;  // the kernel's default fs.nr_open
    bound = std::min<uintptr_t>(std::max<uintptr_t>(bound, 0x100), uintptr_t{1} << 30);
    return (bound + 3) & ~uintptr_t{3};
}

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
        if (nextHandle == 0)
            nextHandle = firstHandleValue();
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
