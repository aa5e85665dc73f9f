// File handles over open descriptors, kept in the layer's handle table, and the
// one read and write path of every descriptor handle.
#include "win/filehandle.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "win/lasterror.h"
#include "win/pipe.h"

namespace win {

ioObject::~ioObject()
{
    if (owned && fd >= 0)
        ::close(fd);
}

namespace {

struct fileObject : ioObject {
    explicit fileObject(int f) : ioObject(f, true) {}
};

BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE_;
}

HANDLE openFile(LPCSTR name, DWORD access, DWORD disposition, DWORD flags)
{
    if ((access & ~(GENERIC_READ | FILE_READ_DATA)) != 0 || access == 0 || disposition != OPEN_EXISTING ||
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
    HANDLE h = insertFdObject_<fileObject>(fd);
    return h != nullptr ? h : INVALID_HANDLE_VALUE;
}

// The descriptor of any descriptor handle, or -1 with last error 6.
int ioDescriptor(HANDLE h)
{
    auto obj = lookupHandleAs_<ioObject>(h);
    return obj ? obj->fd : -1;
}

// The descriptor behind `file` for a read or write of `size` bytes at `buffer`,
// with its status in *st; -1 with the last error set when the call cannot go on.
int transferFd(HANDLE file, const void* buffer, DWORD size, void* overlapped, struct stat* st)
{
    if (overlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return -1;
    }
    int fd = ioDescriptor(file);
    if (fd < 0)
        return -1;
    if (buffer == nullptr && size > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (::fstat(fd, st) != 0) {
        SetLastError(errnoToWinError(errno));
        return -1;
    }
    return fd;
}

// write(2) on a pipe whose reader is gone raises SIGPIPE; the signal is held
// back in this thread for the call and a SIGPIPE the write caused is taken
// away again, so the caller sees the error only.
ssize_t writeWithoutSigpipe(int fd, const void* buffer, size_t size)
{
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n;
    do {
        n = ::write(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    if (n < 0 && err == EPIPE && !wasPending) {
        timespec zero = {0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

} // namespace

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, const void*, DWORD disposition, DWORD flags, HANDLE templateFile)
{
    if (name == nullptr || templateFile != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (name[0] == '\\' && name[1] == '\\')
        return openPipeClient_(name, access, disposition, flags);
    return openFile(name, access, disposition, flags);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, void* overlapped)
{
    if (written != nullptr)
        *written = 0;
    struct stat st;
    int fd = transferFd(file, buffer, size, overlapped, &st);
    if (fd < 0)
        return FALSE_;
    ssize_t n;
    if (S_ISSOCK(st.st_mode)) {
        do {
            n = ::send(fd, buffer, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
    } else {
        n = writeWithoutSigpipe(fd, buffer, size);
    }
    if (n < 0) {
        if (errno == EPIPE || errno == ECONNRESET)
            return fail(ERROR_NO_DATA);
        return fail(errno == EBADF ? ERROR_ACCESS_DENIED : errnoToWinError(errno));
    }
    if (written != nullptr)
        *written = static_cast<DWORD>(n);
    return TRUE_;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, void* overlapped)
{
    if (read != nullptr)
        *read = 0;
    struct stat st;
    int fd = transferFd(file, buffer, size, overlapped, &st);
    if (fd < 0)
        return FALSE_;
    const bool isPipe = S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode);
    ssize_t n;
    bool truncated = false;
    if (S_ISSOCK(st.st_mode)) {
        // A named-pipe client is a sequenced-packet socket: one message per read.
        msghdr mh{};
        iovec iov{buffer, size};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        do {
            n = ::recvmsg(fd, &mh, 0);
        } while (n < 0 && errno == EINTR);
        truncated = n >= 0 && (mh.msg_flags & MSG_TRUNC) != 0;
    } else {
        do {
            n = ::read(fd, buffer, size);
        } while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
        if (errno == ECONNRESET)
            return fail(ERROR_BROKEN_PIPE);
        return fail(errno == EBADF ? ERROR_ACCESS_DENIED : errnoToWinError(errno));
    }
    if (n == 0 && size > 0 && isPipe)
        return fail(ERROR_BROKEN_PIPE);
    if (read != nullptr)
        *read = static_cast<DWORD>(n);
    if (truncated)
        return fail(ERROR_MORE_DATA);
    return TRUE_;
}

int fileHandleFd_(HANDLE file)
{
    auto obj = lookupHandleAs_<fileObject>(file);
    return obj ? obj->fd : -1;
}

DWORD GetFileType(HANDLE file)
{
    int fd = ioDescriptor(file);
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
