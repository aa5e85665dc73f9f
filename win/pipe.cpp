// Named-pipe clients over local sequenced-packet sockets under the state root.
#include "win/pipe.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "win/handle.h"
#include "win/lasterror.h"
#include "win/namedpipe.h"
#include "win/root.h"

namespace win {

namespace {

struct pipeClient : ioObject {
    bool messageMode = false;
    explicit pipeClient(int f) : ioObject(f, true) {}
};

bool plainName(const std::string& s)
{
    if (s.empty() || s == "." || s == ".." || s.size() > 255)
        return false;
    for (char c : s)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

// The socket path of a Windows pipe name, or an empty string with the last error.
std::string socketPathOf(LPCSTR name)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    std::string n(name);
    if (n.rfind("\\\\", 0) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return {};
    }
    size_t hostEnd = n.find('\\', 2);
    static const char pipeDir[] = "\\pipe\\";
    if (hostEnd == std::string::npos || n.compare(hostEnd, 6, pipeDir) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return {};
    }
    std::string host = n.substr(2, hostEnd - 2);
    std::string pipe = n.substr(hostEnd + 6);
    if ((host != "." && !plainName(host)) || !plainName(pipe)) {
        SetLastError(ERROR_INVALID_NAME);
        return {};
    }
    std::string rel = host == "." ? "pipe/" + pipe : "hosts/" + host + "/pipe/" + pipe;
    std::string path = statePath(rel.c_str());
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return {};
    }
    return path;
}

// Connects to the pipe's socket. Returns the descriptor, or -1 with the last error.
int connectPipe(const std::string& path, bool checkServer)
{
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return -1;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        if (err == EAGAIN)
            SetLastError(ERROR_PIPE_BUSY);
        else if (err == ENOENT || err == ECONNREFUSED || err == ENOTSOCK || err == EPROTOTYPE)
            SetLastError(ERROR_FILE_NOT_FOUND);
        else
            setLastErrorFromErrno(err);
        return -1;
    }
    // Whoever can place a socket there is not trusted: the server must be the
    // super-user or this user. Control pipes are the exception: a job's second
    // allowed user controls another user's job and sends no secret.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (checkServer && (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                        (cred.uid != 0 && cred.uid != ::geteuid()))) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    return fd;
}

BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE_;
}

// The server of a control pipe ("ZORJobCntl.<id>", "ZORPTCntl.<id>") may be any
// user; every other pipe's server must be the super-user or this user.
bool serverCheckWanted(LPCSTR name)
{
    const char* last = std::strrchr(name, '\\');
    const char* pipe = last != nullptr ? last + 1 : name;
    return std::strncmp(pipe, "ZORJobCntl.", 11) != 0 && std::strncmp(pipe, "ZORPTCntl.", 10) != 0;
}

} // namespace

std::string pipeSocketPath_(LPCSTR name) { return socketPathOf(name); }

HANDLE openPipeClient_(LPCSTR name, DWORD access, DWORD creationDisposition, DWORD flags)
{
    if (creationDisposition != OPEN_EXISTING || flags != 0 ||
        (access & ~(GENERIC_READ | GENERIC_WRITE)) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = socketPathOf(name);
    if (path.empty())
        return INVALID_HANDLE_VALUE;
    int fd = connectPipe(path, serverCheckWanted(name));
    if (fd < 0)
        return INVALID_HANDLE_VALUE;
    HANDLE h = insertFdObject_<pipeClient>(fd);
    return h != nullptr ? h : INVALID_HANDLE_VALUE;
}

BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout)
{
    std::string path = socketPathOf(name);
    if (path.empty())
        return FALSE_;
    if (timeout == NMPWAIT_USE_DEFAULT_WAIT)
        timeout = 50;
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        // A free instance shows as a connect that is not refused for being busy;
        // the trial connection is dropped again, as Windows leaves it to the caller.
        int fd = connectPipe(path, serverCheckWanted(name));
        if (fd >= 0) {
            ::close(fd);
            return TRUE_;
        }
        if (GetLastError() != ERROR_PIPE_BUSY)
            return FALSE_;
        if (timeout != NMPWAIT_WAIT_FOREVER && clock::now() >= deadline)
            return fail(ERROR_SEM_TIMEOUT);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

BOOL SetNamedPipeHandleState(HANDLE pipe, DWORD* mode, DWORD* maxCollectionCount,
                             DWORD* collectDataTimeout)
{
    if (maxCollectionCount != nullptr || collectDataTimeout != nullptr)
        return fail(ERROR_NOT_SUPPORTED);
    auto p = std::dynamic_pointer_cast<pipeClient>(lookupHandle_(pipe));
    if (!p)
        return setServerPipeState_(pipe, mode);  // a server end (win/namedpipe)
    if (mode != nullptr) {
        if (*mode != PIPE_READMODE_BYTE && *mode != PIPE_READMODE_MESSAGE)
            return fail(ERROR_INVALID_PARAMETER);
        p->messageMode = *mode == PIPE_READMODE_MESSAGE;
    }
    return TRUE_;
}

} // namespace win
