// Completion ports over epoll: one epoll set, a wake-up eventfd and an I/O thread
// per port; one registry of associated sockets for all ports.
#include "win/iocp.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "win/handle.h"
#include "win/lasterror.h"
#include "win/winsock_addr.h"

namespace win {

namespace {

// Runs overlapped receives, sends and accepts on sockets that CreateIoCompletionPort has tied to a
// port. The calling thread tries an operation at once under the registry lock; what would block
// stays in the socket's record, and a one-shot epoll entry has the port's I/O thread retry it. An
// ended operation becomes one completion in the port's queue, where GetQueuedCompletionStatus
// picks it up. The registry lock is taken before a queue lock, never after it. Associated sockets
// must be closed through iocpCloseSocket_, which ends their operations and drops the record.
struct portObject;

// The values index sockRecord::op, so they must stay 0 to 2 and match the size of that array.
enum opKind { opRead = 0, opWrite = 1, opAccept = 2 };

// One outstanding operation of a socket.
struct pendingOp {
    bool active = false;
    // Owned by the caller and written when the operation ends, so it must stay alive until the
    // completion is queued.
    OVERLAPPED* ov = nullptr;
    // Only the descriptors are copied; the bytes they point to remain the caller's and must
    // outlive the operation.
    std::vector<iovec> iov;  // what is still to be read into or sent
    size_t done = 0;         // bytes sent so far
    int acceptFd = -1;       // the socket an accept fills
    char* out = nullptr;     // the accept's address buffer
    DWORD localLen = 0;
    DWORD remoteLen = 0;
};

// One associated socket with at most one outstanding operation of each kind. The registry's maps
// share the record; iocpCloseSocket_ or the port's destructor deletes it. The plain `port` pointer
// holds because that destructor removes the port's records before the port is gone.
struct sockRecord {
    int fd;
    uint64_t gen;            // the epoll data of this association; 0 is the wake-up
    portObject* port;
    ULONG_PTR key;
    pendingOp op[3];
};

// A finished operation or a posted packet, copied by value so that it no longer depends on the
// socket's record, which may be deleted while this waits in the queue.
struct completion {
    ULONG_PTR key;
    OVERLAPPED* ov;
    DWORD bytes;
    DWORD error;  // 0 for success
};

// The associated sockets of all ports. Everything that touches a socket of a
// port (the I/O thread's and the callers' attempts, association, close) holds
// this one lock; the calls under it never block (MSG_DONTWAIT, non-blocking
// listeners), so holding it is short.
struct registry {
    std::unordered_map<int, sockRecord*> byFd;
    // The same records as in `byFd`. Events are looked up here because a descriptor number can be
    // reused after a close, while a generation is not given to a second record.
    std::unordered_map<uint64_t, sockRecord*> byGen;
    std::unordered_map<int, sockRecord*> acceptTargets;  // accept socket -> its listener
    uint64_t nextGen = 1;
};

// Allocated once and never destroyed, so I/O threads still running while the process exits can go
// on using it. The same holds for reg().
std::mutex& regLock()
{
    static auto* m = new std::mutex;
    return *m;
}

registry& reg()
{
    static auto* r = new registry;
    return *r;
}

// The port behind a handle. Its thread holds only a plain pointer to it, and shared references
// come from the handle table and from calls in progress. When the last one goes, the destructor
// stops the thread, drops the port's records and closes the descriptors.
struct portObject : kernelObject {
    int epfd = -1;
    int wakefd = -1;
    std::atomic<bool> stopping{false};
    std::thread io;
    std::mutex qlock;
    std::condition_variable qcv;
    std::deque<completion> queue;

    // A port offers no wait of its own: -1 marks it as not waitable, and its completions are taken
    // through GetQueuedCompletionStatus.
    int waitFd() override { return -1; }
    bool tryAcquire() override { return false; }

    void push(const completion& c)
    {
        {
            std::lock_guard<std::mutex> g(qlock);
            queue.push_back(c);
        }
        // One completion serves one waiter, so waking one is enough; notifying after the unlock
        // lets it take `qlock` straight away.
        qcv.notify_one();
    }

    void ioLoop();

    ~portObject() override
    {
        // The thread must be joined before regLock is taken below, because it may need that lock
        // to finish its batch. `stopping` is set before the write, so the thread sees it when the
        // eventfd wakes it. A port whose setup failed early has no thread to join.
        if (io.joinable()) {
            stopping = true;
            uint64_t one = 1;
            ssize_t w = ::write(wakefd, &one, sizeof one);
            (void)w;
            io.join();
        }
        {
            std::lock_guard<std::mutex> g(regLock());
            registry& r = reg();
            for (auto it = r.byFd.begin(); it != r.byFd.end();) {
                sockRecord* rec = it->second;
                if (rec->port != this) {
                    ++it;
                    continue;
                }
                // The accept target points to the record deleted below and would dangle.
                // Operations still outstanding end without a completion here, as the queue goes
                // away with the port.
                if (rec->op[opAccept].active)
                    r.acceptTargets.erase(rec->op[opAccept].acceptFd);
                r.byGen.erase(rec->gen);
                delete rec;
                it = r.byFd.erase(it);
            }
        }
        if (epfd >= 0)
            ::close(epfd);
        if (wakefd >= 0)
            ::close(wakefd);
    }
};

// Checked before the narrowing cast to int, which could otherwise turn a large value into some
// other valid descriptor.
bool validSocket(SOCKET s) { return s <= static_cast<SOCKET>(INT_MAX); }

bool openDescriptor(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Sets the error and gives the value to return, so callers can fail in one statement. It also
// serves the normal result WSA_IO_PENDING.
int wsaFail(DWORD code)
{
    WSASetLastError(static_cast<int>(code));
    return SOCKET_ERROR;
}

// Ends an operation with one queued completion.
void complete(sockRecord& rec, opKind kind, DWORD bytes, DWORD error)
{
    pendingOp& op = rec.op[kind];
    op.active = false;
    op.iov.clear();
    // The result is stored before the push, since a waiter may take the completion and reuse or
    // free the OVERLAPPED as soon as it is queued. Nothing may touch it after that.
    if (op.ov != nullptr) {
        op.ov->Internal = error;
        op.ov->InternalHigh = bytes;
    }
    rec.port->push(completion{rec.key, op.ov, bytes, error});
    op.ov = nullptr;
}

// Arms the socket's one-shot epoll entry for what its outstanding operations wait for.
void rearm(sockRecord& rec)
{
    // The entry goes quiet after each event, so this must follow every attempt that can leave an
    // operation waiting. Setting it again checks the current state, so data that arrived between
    // EAGAIN and this call still raises an event. With nothing outstanding the entry is left
    // alone.
    uint32_t want = 0;
    if (rec.op[opRead].active || rec.op[opAccept].active)
        want |= EPOLLIN;
    if (rec.op[opWrite].active)
        want |= EPOLLOUT;
    if (want == 0)
        return;
    epoll_event ev{};
    ev.events = want | EPOLLONESHOT;
    ev.data.u64 = rec.gen;
    ::epoll_ctl(rec.port->epfd, EPOLL_CTL_MOD, rec.fd, &ev);
}

// Makes one successful receive and completes with whatever it got: for buffers of 100 and 50 bytes
// and 120 bytes waiting, the first is filled, the second gets 20 and the completion says 120. A
// stream closed by the peer completes as success with 0 bytes. The caller holds regLock and calls
// rearm afterwards.
void tryRead(sockRecord& rec)
{
    pendingOp& op = rec.op[opRead];
    msghdr mh{};
    mh.msg_iov = op.iov.data();
    mh.msg_iovlen = op.iov.size();
    for (;;) {
        ssize_t n = ::recvmsg(rec.fd, &mh, MSG_DONTWAIT);
        if (n >= 0) {
            complete(rec, opRead, static_cast<DWORD>(n), 0);
            return;
        }
        if (errno == EINTR)
            continue;
        // Nothing to read yet: the operation stays active, and rearm will ask for EPOLLIN.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        complete(rec, opRead, 0, errnoToWsaError(errno));
        return;
    }
}

// Drops `n` sent bytes from the front of the buffers.
void advance(std::vector<iovec>& iov, size_t n)
{
    size_t i = 0;
    // With buffers of 100, 50 and 30 bytes and n = 120, the first is dropped and 20 remains, so
    // the second then starts 20 bytes further on with 30 left. A buffer sent exactly to its end is
    // dropped too, which is why the comparison is >=.
    while (i < iov.size() && n >= iov[i].iov_len) {
        n -= iov[i].iov_len;
        ++i;
    }
    iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(i));
    if (!iov.empty() && n > 0) {
        iov[0].iov_base = static_cast<char*>(iov[0].iov_base) + n;
        iov[0].iov_len -= n;
    }
}

// Unlike a receive, a send completes only when all its bytes are gone or an error stops it. On
// EAGAIN the remaining buffers and the count so far stay in the operation, and the next attempt
// carries on from there. An empty buffer list completes at once with 0 bytes.
void tryWrite(sockRecord& rec)
{
    pendingOp& op = rec.op[opWrite];
    while (!op.iov.empty()) {
        msghdr mh{};
        mh.msg_iov = op.iov.data();
        // sendmsg refuses more than IOV_MAX buffers in one call, so a longer list goes out over
        // several rounds.
        mh.msg_iovlen = std::min<size_t>(op.iov.size(), IOV_MAX);
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process by default.
        ssize_t n = ::sendmsg(rec.fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            complete(rec, opWrite, static_cast<DWORD>(op.done), errnoToWsaError(errno));
            return;
        }
        op.done += static_cast<size_t>(n);
        advance(op.iov, static_cast<size_t>(n));
    }
    complete(rec, opWrite, static_cast<DWORD>(op.done), 0);
}

// One address slot of an AcceptEx buffer: its length in the first 4 bytes, the
// address from byte 16 on.
constexpr DWORD slotHeader = 16;

void putSlot(char* slot, DWORD slotLen, const sockaddr_storage& sa, socklen_t len)
{
    std::memset(slot, 0, slotLen);
    // Needs slotLen >= slotHeader, or the subtraction wraps; AcceptEx checks this. An IPv4 address
    // of 16 bytes in a 44-byte slot stores 16 at the start and fills bytes 16 to 31, with the rest
    // zero.
    uint32_t n = std::min<uint32_t>(len, slotLen - slotHeader);
    std::memcpy(slot, &n, sizeof n);
    std::memcpy(slot + slotHeader, &sa, n);
}

// Takes one connection from the listener, moves it onto the caller's accept socket and writes both
// addresses to the output buffer. The listener must be non-blocking, or accept4 would stall every
// port while regLock is held.
void tryAccept(sockRecord& rec)
{
    pendingOp& op = rec.op[opAccept];
    registry& r = reg();
    for (;;) {
        sockaddr_storage remote{};
        socklen_t rlen = sizeof remote;
        int nfd = ::accept4(rec.fd, reinterpret_cast<sockaddr*>(&remote), &rlen, SOCK_CLOEXEC);
        if (nfd < 0) {
            // ECONNABORTED concerns one connection that went away before it was accepted, so the
            // next in line is tried instead of failing the operation.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            r.acceptTargets.erase(op.acceptFd);
            complete(rec, opAccept, 0, errnoToWsaError(errno));
            return;
        }
        sockaddr_storage local{};
        socklen_t llen = sizeof local;
        // A length of 0 makes an empty slot, which GetAcceptExSockaddrs reports as a null address.
        if (::getsockname(nfd, reinterpret_cast<sockaddr*>(&local), &llen) != 0)
            llen = 0;
        // The accept socket's descriptor becomes the new connection.
        int rc = ::dup3(nfd, op.acceptFd, O_CLOEXEC);
        // Saved before the close below, which may change errno.
        int err = errno;
        ::close(nfd);
        // From here the descriptor is no longer reserved, so the caller can associate it with a
        // port once the completion arrives.
        r.acceptTargets.erase(op.acceptFd);
        if (rc < 0) {
            complete(rec, opAccept, 0, errnoToWsaError(err));
            return;
        }
        putSlot(op.out, op.localLen, local, llen);
        putSlot(op.out + op.localLen, op.remoteLen, remote, rlen);
        complete(rec, opAccept, 0, 0);
        return;
    }
}

// Tries every outstanding operation without looking at which event fired: one that is not ready
// just meets EAGAIN and stays. The accept, receive and send slots are independent, and the final
// rearm covers those still waiting.
void progress(sockRecord& rec)
{
    if (rec.op[opAccept].active)
        tryAccept(rec);
    if (rec.op[opRead].active)
        tryRead(rec);
    if (rec.op[opWrite].active)
        tryWrite(rec);
    rearm(rec);
}

void portObject::ioLoop()
{
    epoll_event evs[128];
    for (;;) {
        int n = ::epoll_wait(epfd, evs, 128, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Tested before regLock is taken, so a port being destroyed does not start another batch.
        if (stopping)
            return;
        // Held for the whole batch, so no record can be deleted between its look-up and its use.
        std::lock_guard<std::mutex> g(regLock());
        for (int i = 0; i < n; ++i) {
            uint64_t gen = evs[i].data.u64;
            // Generation 0 is the eventfd. It is level-triggered, so it has to be read or
            // epoll_wait would return at once again.
            if (gen == 0) {
                uint64_t v;
                ssize_t rd = ::read(wakefd, &v, sizeof v);
                (void)rd;
                continue;
            }
            auto it = reg().byGen.find(gen);
            if (it == reg().byGen.end() || it->second->port != this)
                continue;  // closed (and perhaps its descriptor reused) meanwhile
            progress(*it->second);
        }
    }
}

// Builds a port step by step. On an early return the destructor closes whichever descriptors were
// opened, going by their -1 defaults, and skips the thread if none was started.
HANDLE newPort()
{
    std::shared_ptr<portObject> port;
    try {
        port = std::make_shared<portObject>();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    port->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    port->wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port->epfd < 0 || port->wakefd < 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(port->epfd, EPOLL_CTL_ADD, port->wakefd, &ev) != 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    try {
        portObject* raw = port.get();
        // The thread captures a plain pointer: a shared one would keep the port alive for as long
        // as the thread runs, and its destructor would never come to stop it.
        port->io = std::thread([raw] { raw->ioLoop(); });
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // If the table cannot take the port, its last reference goes on return and the destructor
    // stops the thread.
    return insertHandle_(port);
}

// The record of an associated socket, or null with the error to report.
sockRecord* findRecord(SOCKET s, DWORD* error)
{
    // The caller holds regLock and must keep it while using the record. A closed or impossible
    // descriptor gives WSAENOTSOCK, an open one without a port ERROR_NOT_SUPPORTED.
    if (!validSocket(s) || !openDescriptor(static_cast<int>(s))) {
        *error = WSAENOTSOCK;
        return nullptr;
    }
    auto it = reg().byFd.find(static_cast<int>(s));
    if (it == reg().byFd.end()) {
        *error = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    return it->second;
}

// Copies the caller's buffers; false when one is unusable.
bool takeBuffers(LPWSABUF buffers, DWORD count, std::vector<iovec>& iov, size_t* total)
{
    *total = 0;
    iov.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        if (buffers[i].buf == nullptr && buffers[i].len > 0)
            return false;
        // Empty buffers are left out, so `iov` may be shorter than `count` or even empty.
        if (buffers[i].len > 0)
            iov.push_back(iovec{buffers[i].buf, buffers[i].len});
        *total += buffers[i].len;
    }
    return true;
}

// Takes the socket's read or write slot (`kind`) for `iov` and `overlapped`
// and tries the transfer at once: SOCKET_ERROR with WSA_IO_PENDING when it is
// under way, or with the error. `flags` (a receive's) are cleared once it is.
int startTransfer(SOCKET s, opKind kind, LPWSAOVERLAPPED overlapped, std::vector<iovec> iov, DWORD* flags)
{
    std::lock_guard<std::mutex> g(regLock());
    DWORD error = 0;
    sockRecord* rec = findRecord(s, &error);
    if (rec == nullptr)
        return wsaFail(error);
    pendingOp& op = rec->op[kind];
    // One operation of each kind per socket: a second receive is refused while the first is
    // outstanding, but a send can run beside it.
    if (op.active)
        return wsaFail(ERROR_NOT_SUPPORTED);
    op.active = true;
    op.ov = overlapped;
    op.iov = std::move(iov);
    op.done = 0;
    // All state is set before the attempt, which may finish the operation at once and hand the
    // OVERLAPPED back to the caller.
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
    if (flags != nullptr)
        *flags = 0;
    if (kind == opRead)
        tryRead(*rec);
    else
        tryWrite(*rec);
    rearm(*rec);
    // Reported even when the attempt has already finished: the result then waits in the queue, so
    // an accepted transfer has a single way of delivering it.
    return wsaFail(WSA_IO_PENDING);
}

} // namespace

// With INVALID_HANDLE_VALUE it makes a new port; with a socket it ties that socket to an existing
// port, whose handle it returns. The key comes back with each completion of the socket. The thread
// count in the last parameter is ignored.
HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR completionKey, DWORD)
{
    if (fileHandle == INVALID_HANDLE_VALUE) {
        if (existingPort != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return newPort();
    }
    if (existingPort == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto port = lookupHandleAs_<portObject>(existingPort);
    if (!port)
        return nullptr;
    uintptr_t value = reinterpret_cast<uintptr_t>(fileHandle);
    if (value > static_cast<uintptr_t>(INT_MAX) || !openDescriptor(static_cast<int>(value))) {
        SetLastError(WSAENOTSOCK);
        return nullptr;
    }
    int fd = static_cast<int>(value);
    // Declared after `port`, so the lock is released before that reference. Were it the last one,
    // ~portObject would lock regLock itself and deadlock in the other order.
    std::lock_guard<std::mutex> g(regLock());
    registry& r = reg();
    // A socket belongs to one port at a time. A pending accept target is refused too, since dup3
    // will replace the open file behind it and an epoll entry made now would not follow the new
    // connection.
    if (r.byFd.count(fd) != 0 || r.acceptTargets.count(fd) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    sockRecord* rec = new (std::nothrow) sockRecord{fd, r.nextGen, port.get(), completionKey, {}};
    if (rec == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    epoll_event ev{};
    // Waits for no readiness yet. epoll still reports errors and hang-ups, as for a socket not yet
    // connected, but one-shot limits that to a single event, for which progress finds nothing to
    // do.
    ev.events = EPOLLONESHOT;
    ev.data.u64 = rec->gen;
    if (::epoll_ctl(port->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        setWsaErrorFromErrno(errno);
        delete rec;
        return nullptr;
    }
    try {
        r.byFd.emplace(fd, rec);
        r.byGen.emplace(rec->gen, rec);
    } catch (const std::bad_alloc&) {
        // Either insertion may have thrown; erasing a key that is absent does nothing, so this
        // undoes both cases.
        r.byFd.erase(fd);
        ::epoll_ctl(port->epfd, EPOLL_CTL_DEL, fd, nullptr);
        delete rec;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ++r.nextGen;
    return existingPort;
}

BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytesTransferred, ULONG_PTR* completionKey,
                               LPOVERLAPPED* overlapped, DWORD milliseconds)
{
    // Cleared first so callers can tell failures apart: FALSE with a null pointer means that
    // nothing was dequeued, FALSE with a pointer means that this operation failed.
    if (overlapped != nullptr)
        *overlapped = nullptr;
    if (bytesTransferred == nullptr || completionKey == nullptr || overlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    auto p = lookupHandleAs_<portObject>(port);
    if (!p)
        return FALSE_;
    using clock = std::chrono::steady_clock;
    const bool forever = milliseconds == INFINITE;
    const auto deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
    // The wait goes in slices so that a waiter notices the port being closed.
    constexpr auto slice = std::chrono::milliseconds(50);
    for (;;) {
        completion c{};
        bool got = false;
        bool timedOut = false;
        {
            std::unique_lock<std::mutex> g(p->qlock);
            // A wait of 120 ms runs in slices of about 50, 50 and 20 ms. With 0 ms the deadline
            // has already passed, so the queue is checked once.
            auto until = forever ? clock::now() + slice : std::min(deadline, clock::now() + slice);
            p->qcv.wait_until(g, until, [&] { return !p->queue.empty(); });
            // The queue is checked before the deadline, so a completion that arrives at the last
            // moment is returned rather than a timeout.
            if (!p->queue.empty()) {
                c = p->queue.front();
                p->queue.pop_front();
                got = true;
            } else if (!forever && clock::now() >= deadline) {
                timedOut = true;
            }
        }
        if (got) {
            *bytesTransferred = c.bytes;
            *completionKey = c.key;
            *overlapped = c.ov;
            if (c.error == 0)
                return TRUE_;
            SetLastError(c.error);
            return FALSE_;
        }
        if (timedOut) {
            SetLastError(WAIT_TIMEOUT);
            return FALSE_;
        }
        // `p` keeps the port alive after CloseHandle, but its handle is gone from the table, which
        // ends the wait within about one slice. Completions already queued are still handed out
        // before this is reached.
        if (!lookupHandle_(port)) {
            SetLastError(ERROR_ABANDONED_WAIT_0);
            return FALSE_;
        }
    }
}

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytesTransferred, ULONG_PTR completionKey,
                                LPOVERLAPPED overlapped)
{
    auto p = lookupHandleAs_<portObject>(port);
    if (!p)
        return FALSE_;
    try {
        // The packet carries error 0, so it comes out as TRUE_. The OVERLAPPED is passed on
        // without being read or written and may be null.
        p->push(completion{completionKey, overlapped, bytesTransferred, 0});
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE_;
    }
    return TRUE_;
}

// Checks the arguments and hands the buffers to startTransfer. The byte count parameter is
// ignored, because the count arrives with the completion.
int WSARecv(SOCKET s, LPWSABUF buffers, DWORD count, DWORD*, DWORD* flags, LPWSAOVERLAPPED overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine)
{
    if (buffers == nullptr || count == 0 || overlapped == nullptr || flags == nullptr)
        return wsaFail(WSAEFAULT);
    if (routine != nullptr || *flags != 0)
        return wsaFail(ERROR_NOT_SUPPORTED);
    std::vector<iovec> iov;
    size_t total = 0;
    // tryRead passes the whole list to a single recvmsg, so it may not exceed IOV_MAX.
    if (!takeBuffers(buffers, count, iov, &total) || count > IOV_MAX)
        return wsaFail(WSAEFAULT);
    // Refused so that a completion of 0 bytes never stems from an empty buffer list.
    if (total == 0)
        return wsaFail(WSAEINVAL);
    return startTransfer(s, opRead, overlapped, std::move(iov), flags);
}

int WSASend(SOCKET s, LPWSABUF buffers, DWORD count, DWORD*, DWORD flags, LPWSAOVERLAPPED overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine)
{
    if (buffers == nullptr || count == 0 || overlapped == nullptr)
        return wsaFail(WSAEFAULT);
    if (routine != nullptr || flags != 0)
        return wsaFail(ERROR_NOT_SUPPORTED);
    std::vector<iovec> iov;
    size_t total = 0;
    // tryWrite splits long lists, so the number of buffers is free here, but the total must fit
    // the DWORD byte count of the completion.
    if (!takeBuffers(buffers, count, iov, &total) || total > 0xFFFFFFFFu)
        return wsaFail(WSAEFAULT);
    return startTransfer(s, opWrite, overlapped, std::move(iov), nullptr);
}

BOOL AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, void* output, DWORD receiveDataLength,
              DWORD localAddressLength, DWORD remoteAddressLength, DWORD*, LPOVERLAPPED overlapped)
{
    // 16 + 28 = 44 bytes, enough for an IPv6 address behind the slot header.
    constexpr DWORD minSlot = slotHeader + sizeof(sockaddr_in6);
    if (output == nullptr || overlapped == nullptr)
        return wsaFail(WSAEFAULT), FALSE_;
    if (receiveDataLength != 0)
        return wsaFail(ERROR_NOT_SUPPORTED), FALSE_;
    if (localAddressLength < minSlot || remoteAddressLength < minSlot)
        return wsaFail(WSAEINVAL), FALSE_;
    if (!validSocket(acceptSocket) || !openDescriptor(static_cast<int>(acceptSocket)))
        return wsaFail(WSAENOTSOCK), FALSE_;
    std::lock_guard<std::mutex> g(regLock());
    registry& r = reg();
    DWORD error = 0;
    sockRecord* rec = findRecord(listenSocket, &error);
    if (rec == nullptr)
        return wsaFail(error), FALSE_;
    const int afd = static_cast<int>(acceptSocket);
    if (rec->op[opAccept].active)
        return wsaFail(ERROR_NOT_SUPPORTED), FALSE_;
    // The target may be neither the listener, nor a socket with a port, nor the target of another
    // accept, since dup3 replaces whatever the descriptor refers to.
    if (afd == rec->fd || r.byFd.count(afd) != 0 || r.acceptTargets.count(afd) != 0)
        return wsaFail(WSAEINVAL), FALSE_;
    // accept4 has no per-call counterpart of MSG_DONTWAIT, so the listener itself is made
    // non-blocking, and it stays so.
    int fl = ::fcntl(rec->fd, F_GETFL);
    if (fl < 0 || ::fcntl(rec->fd, F_SETFL, fl | O_NONBLOCK) < 0)
        return wsaFail(errnoToWsaError(errno)), FALSE_;
    try {
        // Done before the operation is marked active, so running out of memory leaves the slot
        // free.
        r.acceptTargets.emplace(afd, rec);
    } catch (const std::bad_alloc&) {
        return wsaFail(WSAENOBUFS), FALSE_;
    }
    pendingOp& op = rec->op[opAccept];
    op.active = true;
    op.ov = overlapped;
    op.acceptFd = afd;
    // The addresses are written here when a connection arrives, perhaps on the I/O thread, so the
    // buffer must live until the completion.
    op.out = static_cast<char*>(output);
    op.localLen = localAddressLength;
    op.remoteLen = remoteAddressLength;
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
    tryAccept(*rec);
    rearm(*rec);
    return wsaFail(WSA_IO_PENDING), FALSE_;
}

// Reads back the two slots written by putSlot. The results point into `output` and last only as
// long as it does; the same lengths must be passed as to AcceptEx, or the second slot is looked
// for in the wrong place.
void GetAcceptExSockaddrs(void* output, DWORD receiveDataLength, DWORD localAddressLength,
                          DWORD remoteAddressLength, sockaddr** localSockaddr, int* localSockaddrLength,
                          sockaddr** remoteSockaddr, int* remoteSockaddrLength)
{
    auto slot = [](char* base, DWORD slotLen, sockaddr** sa, int* len) {
        if (sa == nullptr || len == nullptr)
            return;
        *sa = nullptr;
        *len = 0;
        if (base == nullptr || slotLen < slotHeader)
            return;
        uint32_t n;
        std::memcpy(&n, base, sizeof n);
        // An empty slot, or a length that would run past the slot, leaves the null address and
        // length 0 set above.
        if (n == 0 || n > slotLen - slotHeader)
            return;
        *sa = reinterpret_cast<sockaddr*>(base + slotHeader);
        *len = static_cast<int>(n);
    };
    char* base = output != nullptr ? static_cast<char*>(output) + receiveDataLength : nullptr;
    slot(base, localAddressLength, localSockaddr, localSockaddrLength);
    slot(base != nullptr ? base + localAddressLength : nullptr, remoteAddressLength, remoteSockaddr,
         remoteSockaddrLength);
}

int WSAIoctl(SOCKET s, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
             DWORD* bytesReturned, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine)
{
    if (overlapped != nullptr || routine != nullptr)
        return wsaFail(ERROR_NOT_SUPPORTED);
    if (!validSocket(s) || !openDescriptor(static_cast<int>(s)))
        return wsaFail(WSAENOTSOCK);
    const int fd = static_cast<int>(s);
    if (code == SIO_GET_EXTENSION_FUNCTION_POINTER) {
        if (in == nullptr || inSize < sizeof(GUID) || out == nullptr || outSize < sizeof(void*))
            return wsaFail(WSAEFAULT);
        GUID id;
        // Copied out because the caller's buffer need not be aligned for a GUID; the pointer below
        // is copied for the same reason.
        std::memcpy(&id, in, sizeof id);
        void* fn = nullptr;
        if (std::memcmp(&id, &WSAID_ACCEPTEX, sizeof id) == 0)
            fn = reinterpret_cast<void*>(&AcceptEx);
        else if (std::memcmp(&id, &WSAID_GETACCEPTEXSOCKADDRS, sizeof id) == 0)
            fn = reinterpret_cast<void*>(&GetAcceptExSockaddrs);
        else
            return wsaFail(WSAEINVAL);
        std::memcpy(out, &fn, sizeof fn);
        if (bytesReturned != nullptr)
            *bytesReturned = sizeof fn;
        return 0;
    }
    if (code == SIO_KEEPALIVE_VALS) {
        if (in == nullptr || inSize < sizeof(tcp_keepalive))
            return wsaFail(WSAEFAULT);
        tcp_keepalive ka;
        std::memcpy(&ka, in, sizeof ka);
        int on = ka.onoff != 0 ? 1 : 0;
        if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
            return wsaFail(errnoToWsaError(errno));
        if (on != 0) {
            // Linux takes these times in whole seconds of at least 1, so milliseconds are rounded
            // up: 1500 gives 2499 / 1000 = 2, and 0 gives 1.
            auto seconds = [](ULONG ms) { return static_cast<int>(std::max<ULONG>(1, (ms + 999) / 1000)); };
            int idle = seconds(ka.keepalivetime);
            int intvl = seconds(ka.keepaliveinterval);
            if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
                ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) != 0)
                return wsaFail(errnoToWsaError(errno));
        }
        if (bytesReturned != nullptr)
            *bytesReturned = 0;
        return 0;
    }
    return wsaFail(WSAEINVAL);
}

int setsockopt(SOCKET s, int level, int name, const void* value, int length)
{
    if (!validSocket(s) || length < 0)
        return wsaFail(WSAENOTSOCK);
    // Nothing to update: after dup3 the accept socket already is the accepted connection, so an
    // open descriptor is all that is asked for.
    if (level == SOL_SOCKET && name == SO_UPDATE_ACCEPT_CONTEXT) {
        if (!openDescriptor(static_cast<int>(s)))
            return wsaFail(WSAENOTSOCK);
        return 0;
    }
    if (::setsockopt(static_cast<int>(s), level, name, value, static_cast<socklen_t>(length)) != 0)
        return wsaFail(errnoToWsaError(errno));
    return 0;
}

// Closes a socket, associated or not, and ends its outstanding operations with
// ERROR_OPERATION_ABORTED. The lock is held through the close, so the number cannot be associated
// anew before the old record is gone.
int iocpCloseSocket_(int s)
{
    std::lock_guard<std::mutex> g(regLock());
    registry& r = reg();
    auto it = r.byFd.find(s);
    if (it != r.byFd.end()) {
        sockRecord* rec = it->second;
        ::epoll_ctl(rec->port->epfd, EPOLL_CTL_DEL, s, nullptr);
        if (rec->op[opAccept].active)
            r.acceptTargets.erase(rec->op[opAccept].acceptFd);
        // The completions are queued while the record still exists, since complete reads its key
        // and port.
        for (opKind k : {opRead, opWrite, opAccept})
            if (rec->op[k].active)
                complete(*rec, k, 0, ERROR_OPERATION_ABORTED);
        r.byGen.erase(rec->gen);
        r.byFd.erase(it);
        delete rec;
    } else {
        // The socket may be the target of a listener's pending accept. That accept is aborted, or
        // a later connection would be moved onto a number that may by then belong to something
        // else.
        auto at = r.acceptTargets.find(s);
        if (at != r.acceptTargets.end()) {
            sockRecord* listener = at->second;
            r.acceptTargets.erase(at);
            complete(*listener, opAccept, 0, ERROR_OPERATION_ABORTED);
            // The listener itself stays associated, so its entry is set again for any other
            // operation still outstanding.
            rearm(*listener);
        }
    }
    return ::close(s);
}

size_t iocpAssociatedCount_()
{
    std::lock_guard<std::mutex> g(regLock());
    return reg().byFd.size();
}

} // namespace win
