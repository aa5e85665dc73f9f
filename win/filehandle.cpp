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
#include <new>
#include <string>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "win/lasterror.h"
#include "win/jqm.h"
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

// Reads one message of a sequenced-packet socket into `buffer`; a longer
// message leaves its tail in the object for the next read (FALSE with 234).
BOOL readPipeMessage(int fd, ioObject* obj, void* buffer, DWORD size, DWORD* read)
{
    ssize_t whole;
    do {
        whole = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    } while (whole < 0 && errno == EINTR);
    if (whole < 0)
        return fail(errno == ECONNRESET ? ERROR_BROKEN_PIPE : errnoToWinError(errno));
    if (whole == 0 || static_cast<size_t>(whole) <= size || obj == nullptr) {
        msghdr mh{};
        iovec iov{buffer, size};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        ssize_t n;
        do {
            n = ::recvmsg(fd, &mh, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return fail(errno == ECONNRESET ? ERROR_BROKEN_PIPE : errnoToWinError(errno));
        if (n == 0 && size > 0)
            return fail(ERROR_BROKEN_PIPE);
        if (read != nullptr)
            *read = static_cast<DWORD>(n);
        return (mh.msg_flags & MSG_TRUNC) != 0 ? fail(ERROR_MORE_DATA) : TRUE_;
    }
    std::string msg;
    try {
        msg.resize(static_cast<size_t>(whole));
    } catch (const std::bad_alloc&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    ssize_t n;
    do {
        n = ::recv(fd, msg.data(), msg.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return fail(errno == ECONNRESET ? ERROR_BROKEN_PIPE : errnoToWinError(errno));
    msg.resize(static_cast<size_t>(n));
    const size_t take = msg.size() < size ? msg.size() : size;
    std::memcpy(buffer, msg.data(), take);
    if (read != nullptr)
        *read = static_cast<DWORD>(take);
    if (take == msg.size())
        return TRUE_;
    obj->rest.assign(msg, take, std::string::npos);
    return fail(ERROR_MORE_DATA);
}

} // namespace

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, const void*, DWORD disposition, DWORD flags, HANDLE templateFile)
{
    if (name == nullptr || templateFile != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (isJqmDeviceName_(name))
        return openJqmDevice_(access, disposition);  // the job-monitoring device (win/jqm)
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
    int sockType = 0;
    socklen_t typeLen = sizeof sockType;
    if (S_ISSOCK(st.st_mode) && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &sockType, &typeLen) == 0 &&
        sockType == SOCK_SEQPACKET) {
        // A named pipe is a sequenced-packet socket: one message per read, and
        // what does not fit waits for the next read.
        auto obj = lookupHandleAs_<ioObject>(file);
        if (obj && !obj->rest.empty()) {
            const size_t take = obj->rest.size() < size ? obj->rest.size() : size;
            std::memcpy(buffer, obj->rest.data(), take);
            obj->rest.erase(0, take);
            if (read != nullptr)
                *read = static_cast<DWORD>(take);
            return obj->rest.empty() ? TRUE_ : fail(ERROR_MORE_DATA);
        }
        return readPipeMessage(fd, obj.get(), buffer, size, read);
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
