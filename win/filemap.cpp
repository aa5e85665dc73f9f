// Named file mappings over POSIX shared memory, read only.
#include "win/filemap.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include "win/handle.h"
#include "win/lasterror.h"

namespace win {
namespace {

// Opens named shared-memory objects, maps ranges of them for reading and releases those views.
// OpenFileMappingA wraps the descriptor in a handle, MapViewOfFile records each view's length
// under its address, and UnmapViewOfFile takes the length from there because its caller passes
// only the address. publishFileMapping_ creates or refills an object under the same derived name
// that the opening side uses.
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;

struct mappingObject : kernelObject {
    int fd = -1;
    explicit mappingObject(int d) : fd(d) {}
    ~mappingObject() override
    {
        if (fd >= 0)
            ::close(fd);
    }
    int waitFd() override { return -1; }
    bool tryAcquire() override { return false; }
};

std::mutex viewLock;
std::map<const void*, size_t> views;

} // namespace

// Both kinds of slash become '_' because a shared-memory name may hold only its leading slash:
// "Global\a/b" gives "/zorwin-Global_a_b". The name must not be null.
std::string fileMappingObjectName_(const char* name)
{
    std::string out = "/zorwin-";
    for (const char* p = name; *p != '\0'; p++)
        out += *p == '/' || *p == '\\' ? '_' : *p;
    return out;
}

HANDLE OpenFileMappingA(DWORD access, BOOL, LPCSTR name)
{
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > 200) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (access != FILE_MAP_READ) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    int fd = ::shm_open(fileMappingObjectName_(name).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    return insertFdObject_<mappingObject>(fd);
}

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, size_t bytes)
{
    auto obj = lookupHandleAs_<mappingObject>(mapping);
    if (!obj)
        return nullptr;
    if (access != FILE_MAP_READ) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    struct stat st;
    if (::fstat(obj->fd, &st) != 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    long page = ::sysconf(_SC_PAGESIZE);
    // The offset is checked against the size first, so that the subtractions below cannot wrap
    // around.
    if (offset % static_cast<uint64_t>(page) != 0 || offset > size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Zero bytes means the rest of the object: size 10000 at offset 4096 gives 5904. If nothing is
    // left, as in an empty object, the next check refuses the call.
    if (bytes == 0)
        bytes = static_cast<size_t>(size - offset);
    if (bytes == 0 || bytes > size - offset) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The mapping does not depend on the descriptor once it is made, so a view stays usable after
    // its handle is closed.
    void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, obj->fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    // A view without a record could never be unmapped by UnmapViewOfFile, so a failed insert
    // undoes the mapping.
    try {
        std::lock_guard<std::mutex> g(viewLock);
        views[p] = bytes;
    } catch (...) {
        ::munmap(p, bytes);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return p;
}

BOOL UnmapViewOfFile(const void* view)
{
    size_t bytes;
    {
        std::lock_guard<std::mutex> g(viewLock);
        auto it = views.find(view);
        if (it == views.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE_;
        }
        bytes = it->second;
        // The record goes before the munmap: once the address is free, another thread's mmap may
        // get it and record it anew, and a later erase would remove that entry.
        views.erase(it);
    }
    ::munmap(const_cast<void*>(view), bytes);
    return TRUE_;
}

BOOL publishFileMapping_(const char* name, const void* data, size_t length, size_t size)
{
    if (name == nullptr || length > size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    int fd = ::shm_open(fileMappingObjectName_(name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return FALSE_;
    }
    // The object was emptied on opening, so growing it fills it with zeros: with length 10 and
    // size 4096, bytes 10 to 4095 read as zero.
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    size_t done = 0;
    while (ok && done < length) {
        ssize_t n = ::pwrite(fd, static_cast<const char*>(data) + done, length - done, static_cast<off_t>(done));
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    int err = errno;
    ::close(fd);
    if (!ok) {
        setLastErrorFromErrno(err);
        return FALSE_;
    }
    return TRUE_;
}

// Removes the name only; handles and views already open keep the memory until they are released.
void removeFileMapping_(const char* name) { ::shm_unlink(fileMappingObjectName_(name).c_str()); }

} // namespace win
