// Named-pipe servers over listening sequenced-packet sockets.
#include "win/namedpipe.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include "win/accounts.h"
#include "win/lasterror.h"
#include "win/pipe.h"
#include "win/root.h"
#include "win/security.h"

namespace win {

namespace {

// Gives a named pipe its server end: a listening AF_UNIX socket file that holds one connected
// client at a time. CreateNamedPipeA claims the name, binds the socket and puts a pipeServer
// behind a handle. ConnectNamedPipe then accepts a client into fd, and DisconnectNamedPipe must
// clear fd before the next one can be taken, even if the old client has already gone. The calls
// share the pipeServer and lock m while they use fd.
BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE_;
}

// The server end: the listening socket, and as `fd` (of ioObject) the
// connected client's socket, -1 while none is connected.
struct pipeServer : ioObject {
    std::mutex m;
    int listenFd;
    std::string path;
    // Stays 0 until CreateNamedPipeA has bound the socket; the destructor compares it so that it
    // unlinks its own file and not a successor's.
    ino_t inode = 0;
    bool nowait = false;
    DWORD timeoutMs;
    pipeServer(int lfd, std::string p, DWORD t) : ioObject(-1, false), listenFd(lfd), path(std::move(p)), timeoutMs(t) {}
    ~pipeServer() override
    {
        if (fd >= 0)
            ::close(fd);
        // Remove the socket unless another server has taken the name since.
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && st.st_ino == inode && S_ISSOCK(st.st_mode))
            ::unlink(path.c_str());
        ::close(listenFd);
    }
};

// True when the connected client has closed its end and left nothing to read.
bool peerGone(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if ((p.revents & POLLIN) != 0) {
        char c;
        // A hang-up also polls readable; a waiting message (even an empty one) is data.
        ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        // recv gives 0 for an end of stream and for an empty message alike, so the hang-up flag
        // has to confirm it. A client that wrote text and then closed gives n = 1 and still counts
        // as present.
        return n == 0 && (p.revents & POLLHUP) != 0;
    }
    return (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Splits the milliseconds for the kernel: 1500 becomes 1 s and 500000 us. A zero timeval would
// mean no limit at all; CreateNamedPipeA turns 0 into 50 beforehand.
void setTimeouts(int fd, DWORD ms)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Makes the name's socket free for us: false with the last error when a live
// server holds it or something else than a socket is there.
bool claimPath(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || (setLastErrorFromErrno(errno), false);
    if (!S_ISSOCK(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int err = errno;
    ::close(probe);
    // An accepted probe, or a full queue (EAGAIN), shows a listening server. That server later
    // sees the probe as a client that has already hung up.
    if (rc == 0 || err == EAGAIN) {
        SetLastError(ERROR_PIPE_BUSY);
        return false;
    }
    ::unlink(path.c_str());  // left by a server that has ended
    return true;
}

} // namespace

HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD, DWORD, DWORD, DWORD defaultTimeout,
                        const SECURITY_ATTRIBUTES*)
{
    // The mode needs the message bit and nothing beyond 0x7: 0x5 passes, while 0x3 lacks
    // PIPE_TYPE_MESSAGE and is refused. The read mode is accepted but not stored.
    if (openMode != PIPE_ACCESS_DUPLEX || (pipeMode & PIPE_TYPE_MESSAGE) == 0 ||
        (pipeMode & ~(PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    if (name == nullptr || std::strncmp(name, "\\\\.\\pipe\\", 9) != 0) {
        SetLastError(name == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = pipeSocketPath_(name);
    if (path.empty())
        return INVALID_HANDLE_VALUE;
    DWORD err = ensureStateDir("pipe");
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    if (!claimPath(path))
        return INVALID_HANDLE_VALUE;
    int lfd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (lfd < 0) {
        setLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    // bind fails on an existing file, so claimPath must have run; EADDRINUSE here means the name
    // was taken in between.
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        SetLastError(errno == EADDRINUSE ? ERROR_PIPE_BUSY : errnoToWinError(errno));
        ::close(lfd);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    // chmod is needed because bind applies the umask to the new file. listen comes last, so
    // clients are refused until the mode is set and the inode known.
    if (::chmod(path.c_str(), 0666) != 0 || ::lstat(path.c_str(), &st) != 0 || ::listen(lfd, 16) != 0) {
        setLastErrorFromErrno(errno);
        ::unlink(path.c_str());
        ::close(lfd);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<pipeServer> srv;
    try {
        srv = std::make_shared<pipeServer>(lfd, path, defaultTimeout == 0 ? 50 : defaultTimeout);
    } catch (const std::bad_alloc&) {
        ::unlink(path.c_str());
        ::close(lfd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // Set before insertHandle_: if that fails, srv goes away on return and its destructor needs
    // the inode to remove the file.
    srv->inode = st.st_ino;
    srv->nowait = (pipeMode & PIPE_NOWAIT) != 0;
    HANDLE h = insertHandle_(srv);
    return h != nullptr ? h : INVALID_HANDLE_VALUE;
}

BOOL ConnectNamedPipe(HANDLE pipe, void* overlapped)
{
    if (overlapped != nullptr)
        return fail(ERROR_NOT_SUPPORTED);
    auto srv = lookupHandleAs_<pipeServer>(pipe);
    if (!srv)
        return FALSE_;
    std::lock_guard<std::mutex> g(srv->m);
    if (srv->fd >= 0)
        return fail(peerGone(srv->fd) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
    // The listening socket is non-blocking, so the wait for a client happens in poll and not in
    // accept4. In PIPE_NOWAIT mode an empty queue ends in ERROR_PIPE_LISTENING.
    if (!srv->nowait) {
        struct pollfd p = {srv->listenFd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
    int cfd;
    do {
        cfd = ::accept4(srv->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (cfd < 0 && errno == EINTR);
    if (cfd < 0)
        return fail(errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_PIPE_LISTENING : errnoToWinError(errno));
    setTimeouts(cfd, srv->timeoutMs);
    srv->fd = cfd;
    srv->rest.clear();
    if (!srv->nowait)
        return TRUE_;
    // In PIPE_NOWAIT mode even a successful accept returns FALSE: the caller tells a fresh client
    // by ERROR_PIPE_CONNECTED, and fd holds the client in either case.
    return fail(peerGone(cfd) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
}

BOOL DisconnectNamedPipe(HANDLE pipe)
{
    auto srv = lookupHandleAs_<pipeServer>(pipe);
    if (!srv)
        return FALSE_;
    std::lock_guard<std::mutex> g(srv->m);
    if (srv->fd >= 0)
        ::close(srv->fd);
    srv->fd = -1;
    srv->rest.clear();  // what a short read left is the old client's
    return TRUE_;
}

BOOL ImpersonateNamedPipeClient(HANDLE pipe)
{
    auto srv = lookupHandleAs_<pipeServer>(pipe);
    if (!srv)
        return FALSE_;
    ucred cred{};
    socklen_t len = sizeof cred;
    {
        // The lock keeps fd from being closed or replaced during getsockopt; the account lookup
        // runs without it.
        std::lock_guard<std::mutex> g(srv->m);
        if (srv->fd < 0)
            return fail(ERROR_PIPE_NOT_CONNECTED);
        if (::getsockopt(srv->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
            return fail(ERROR_CANNOT_IMPERSONATE);
    }
    sidBytes sid = localUserSid_(cred.uid);
    if (sid.empty())
        return fail(ERROR_CANNOT_IMPERSONATE);
    setThreadTokenUser_(sid.data());
    return TRUE_;
}

BOOL setServerPipeState_(HANDLE pipe, const DWORD* mode)
{
    auto srv = lookupHandleAs_<pipeServer>(pipe);
    if (!srv)
        return FALSE_;
    if (mode != nullptr) {
        // Allows 0x0 to 0x3: 0x3 turns non-blocking connects on, 0x2 turns them off, 0x4 is
        // refused. The read-mode bit changes nothing here.
        if ((*mode & ~(PIPE_NOWAIT | PIPE_READMODE_MESSAGE)) != 0)
            return fail(ERROR_INVALID_PARAMETER);
        std::lock_guard<std::mutex> g(srv->m);
        srv->nowait = (*mode & PIPE_NOWAIT) != 0;
    }
    return TRUE_;
}

} // namespace win
