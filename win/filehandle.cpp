// File handles over open descriptors, kept in the layer's handle table.
#include "win/filehandle.h"

#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "win/handle.h"
#include "win/lasterror.h"

namespace win {

namespace {

struct fileObject : kernelObject {
    int fd;
    explicit fileObject(int f) : fd(f) {}
    ~fileObject() override { ::close(fd); }
    int waitFd() override { return -1; }
    bool tryAcquire() override { return false; }
};

constexpr DWORD genericRead = 0x80000000;
constexpr DWORD fileReadData = 0x1;

} // namespace

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, const void*, DWORD disposition, DWORD flags, HANDLE templateFile)
{
    if (name == nullptr || templateFile != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if ((access & ~(genericRead | fileReadData)) != 0 || access == 0 || disposition != OPEN_EXISTING ||
        (flags & ~(FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS)) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    // Non-blocking so that opening a FIFO never waits for a writer.
    int oflags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0)
        oflags |= O_NOFOLLOW;
    int fd = ::open(name, oflags);
    if (fd < 0) {
        SetLastError(errno == ELOOP && (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0 ? ERROR_CANT_RESOLVE_FILENAME
                                                                                   : errnoToWinError(errno));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        SetLastError(errnoToWinError(errno));
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    if (S_ISDIR(st.st_mode) && (flags & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0)
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    std::shared_ptr<fileObject> obj;
    try {
        obj = std::make_shared<fileObject>(fd);
    } catch (...) {
        ::close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = insertHandle_(obj);
    return h != nullptr ? h : INVALID_HANDLE_VALUE;
}

int fileHandleFd_(HANDLE file)
{
    auto obj = lookupHandleAs_<fileObject>(file);
    return obj ? obj->fd : -1;
}

DWORD GetFileType(HANDLE file)
{
    int fd = fileHandleFd_(file);
    if (fd < 0)
        return FILE_TYPE_UNKNOWN;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        SetLastError(errnoToWinError(errno));
        return FILE_TYPE_UNKNOWN;
    }
    if (S_ISREG(st.st_mode))
        return FILE_TYPE_DISK;
    if (S_ISCHR(st.st_mode))
        return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return FILE_TYPE_PIPE;
    SetLastError(ERROR_SUCCESS);
    return FILE_TYPE_UNKNOWN;
}

HMODULE loadLibraryFromFile_(HANDLE file)
{
    int fd = fileHandleFd_(file);
    if (fd < 0)
        return nullptr;
    // The descriptor's own entry names the open file, whatever its path holds now.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return h;
}

} // namespace win
