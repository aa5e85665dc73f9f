// Completion ports of the stand-in layer: one queued completion per operation,
// whole writes, closes that fail what is outstanding, accepts into a given socket.
#include "win/iocp.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fstream>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "win/handle.h"
#include "win/lasterror.h"
#include "win/sockets.h"
#include "win/sync.h"
#include "win/winsock_addr.h"
#include "tests/unit/pollfor.h"

using namespace win;

namespace {

// The descriptor number itself becomes the handle value, widened to pointer size first. Nothing is
// opened or owned here.
HANDLE sockHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(fd)); }

// A loopback listener on a free port.
int listener(uint16_t* port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port was left zero, so the kernel picks a free port in bind, and getsockname then writes
    // the chosen one back into the address.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

// Returns a connected blocking socket that the caller must close, or -1.
int connectTo(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connected TCP pair over loopback: [0] is the side given to the port.
struct tcpPair {
    // A value of -1 means there is nothing to close. A test that closes one side itself must put
    // -1 here, or the destructor would close whatever socket has the number by then.
    int fd[2] = {-1, -1};
    tcpPair()
    {
        uint16_t port = 0;
        int l = listener(&port);
        // The connect returns once the kernel has queued the connection in the listener's backlog,
        // so the same thread can accept it afterwards without a deadlock.
        fd[1] = connectTo(port);
        fd[0] = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(l);
    }
    // Goes through closesocket and not plain close, because that is the call that also ends a
    // socket's association with the port.
    ~tcpPair()
    {
        for (int f : fd)
            if (f >= 0)
                closesocket(static_cast<SOCKET>(f));
    }
};

struct WinIocpPort : ::testing::Test {
    // Null also after a test has closed the port itself, so that TearDown does not close it twice.
    HANDLE port = nullptr;
    void SetUp() override
    {
        // INVALID_HANDLE_VALUE with no existing port asks for a new port. The same function with a
        // socket and a port, as in associate, ties the two together.
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
        ASSERT_NE(port, nullptr);
    }
    void TearDown() override
    {
        if (port != nullptr)
            CloseHandle(port);
    }
    // When ok is false, ov tells two cases apart: set, an operation finished with an error; null,
    // no packet was taken, as on a timeout.
    struct got {
        BOOL ok;
        DWORD bytes;
        ULONG_PTR key;
        OVERLAPPED* ov;
        DWORD error;
    };
    got wait(DWORD ms = 5000)
    {
        // Zeroed first, so the fields have known values even when the call takes no packet.
        got g{};
        g.ok = GetQueuedCompletionStatus(port, &g.bytes, &g.key, &g.ov, ms);
        // The last error is read right after the failed call, before another call can change it.
        g.error = g.ok ? 0 : GetLastError();
        return g;
    }
    // Success returns the port handle itself. A failing ASSERT here leaves only this helper, and
    // the calling test goes on.
    void associate(int fd, ULONG_PTR key) { ASSERT_EQ(CreateIoCompletionPort(sockHandle(fd), port, key, 0), port); }
};

// Returns 0 or the error code; WSA_IO_PENDING is the normal answer to an accepted request. The
// WSABUF, flags and count are locals that end with this call, but the caller must keep buf and ov
// alive until the completion arrives.
int postRecv(int fd, char* buf, ULONG len, OVERLAPPED* ov)
{
    WSABUF b{len, buf};
    DWORD flags = 0;
    DWORD n = 0;
    int rc = WSARecv(static_cast<SOCKET>(fd), &b, 1, &n, &flags, ov, nullptr);
    return rc == SOCKET_ERROR ? WSAGetLastError() : 0;
}

// Same contract as postRecv. The cast is there because WSABUF holds a non-const pointer; the bytes
// must stay unchanged until the send completes.
int postSend(int fd, const char* buf, ULONG len, OVERLAPPED* ov)
{
    WSABUF b{len, const_cast<char*>(buf)};
    DWORD n = 0;
    int rc = WSASend(static_cast<SOCKET>(fd), &b, 1, &n, 0, ov, nullptr);
    return rc == SOCKET_ERROR ? WSAGetLastError() : 0;
}

} // namespace

TEST_F(WinIocpPort, PostedPacketsTimeOutAndBadHandles)
{
    OVERLAPPED ov{};
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 7, 42, &ov));
    // A zero timeout is enough, as the posted packet is already in the queue.
    got g = wait(0);
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.bytes, 7u);
    EXPECT_EQ(g.key, 42u);
    EXPECT_EQ(g.ov, &ov);

    g = wait(20);
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.ov, nullptr);
    EXPECT_EQ(g.error, static_cast<DWORD>(WAIT_TIMEOUT));

    HANDLE ev = CreateEventA(nullptr, FALSE_, FALSE_, nullptr);
    DWORD b;
    ULONG_PTR k;
    OVERLAPPED* o;
    // An event is an open handle too, but not a port.
    EXPECT_FALSE(GetQueuedCompletionStatus(ev, &b, &k, &o, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(ev);
}

TEST_F(WinIocpPort, ReadIsQueuedEvenWhenDataWaitsAndZeroMeansClosed)
{
    tcpPair p;
    associate(p.fd[0], 5);
    ASSERT_EQ(::send(p.fd[1], "hello", 5, 0), 5);
    // Waits until the bytes have reached this side. Without it the read could be posted before the
    // data, and the case of waiting data would not be tested.
    struct pollfd arrived = {p.fd[0], POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 5000), 1);
    char buf[64];
    OVERLAPPED ov{};
    // The data is there already, yet the call only reports the request outstanding.
    EXPECT_EQ(postRecv(p.fd[0], buf, sizeof buf, &ov), static_cast<int>(WSA_IO_PENDING));
    got g = wait();
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.key, 5u);
    EXPECT_EQ(g.ov, &ov);
    EXPECT_EQ(g.bytes, 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(ov.InternalHigh, 5u);

    // Reads ask for at most what they were given, and never carry more.
    ASSERT_EQ(::send(p.fd[1], "abcdefgh", 8, 0), 8);
    EXPECT_EQ(postRecv(p.fd[0], buf, 3, &ov), static_cast<int>(WSA_IO_PENDING));
    g = wait();
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.bytes, 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");

    // The short read took 3 of the 8 bytes, and the other 5 stayed in the socket for this one.
    ASSERT_EQ(postRecv(p.fd[0], buf, sizeof buf, &ov), static_cast<int>(WSA_IO_PENDING));
    g = wait();
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.bytes, 5u);

    // With nothing to read the request stays outstanding; a second one is refused.
    OVERLAPPED ov2{};
    ASSERT_EQ(postRecv(p.fd[0], buf, sizeof buf, &ov), static_cast<int>(WSA_IO_PENDING));
    EXPECT_EQ(postRecv(p.fd[0], buf, sizeof buf, &ov2), static_cast<int>(ERROR_NOT_SUPPORTED));
    // Shows two things: the first read is still waiting, and the refused one queued no packet of
    // its own.
    EXPECT_EQ(wait(30).error, static_cast<DWORD>(WAIT_TIMEOUT));
    ::shutdown(p.fd[1], SHUT_WR);
    g = wait();
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.ov, &ov);
    // A peer that closes its sending side is a successful completion of zero bytes, not an error.
    EXPECT_EQ(g.bytes, 0u);
    EXPECT_EQ(wait(30).error, static_cast<DWORD>(WAIT_TIMEOUT));  // exactly one completion
}

TEST_F(WinIocpPort, WriteCompletesOnlyWithEveryByteEvenOnABlockingSocket)
{
    tcpPair p;
    associate(p.fd[0], 1);
    // The small send buffer keeps the kernel from swallowing all 4 MiB at once, so the write has
    // to stay outstanding until the peer reads.
    int small = 4096;
    ::setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Zero turns non-blocking mode off. Even so, the post below must return at once and not wait
    // for the peer.
    unsigned long blocking = 0;
    ASSERT_EQ(ioctlsocket(static_cast<SOCKET>(p.fd[0]), FIONBIO_, &blocking), 0);
    std::vector<char> data(4 << 20);
    // The first term repeats every 256 bytes; the second adds one at each 4096-byte step. Byte 0
    // is 0 and byte 4096 is 1, so a block lost, repeated or swapped with its neighbour shows up in
    // the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + (i >> 12));
    OVERLAPPED ov{};
    ASSERT_EQ(postSend(p.fd[0], data.data(), static_cast<ULONG>(data.size()), &ov),
              static_cast<int>(WSA_IO_PENDING));
    // Nothing completes while the peer reads nothing.
    EXPECT_EQ(wait(100).error, static_cast<DWORD>(WAIT_TIMEOUT));
    // Only the reader thread touches this vector until the join.
    std::vector<char> in;
    std::thread reader([&] {
        char b[65536];
        while (in.size() < data.size()) {
            ssize_t n = ::recv(p.fd[1], b, sizeof b, 0);
            if (n <= 0)
                break;
            in.insert(in.end(), b, b + n);
        }
    });
    got g = wait(10000);
    // The write may complete while its last bytes are still in kernel buffers, so the reader must
    // finish before the data is compared.
    reader.join();
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.bytes, data.size());
    EXPECT_TRUE(in == data);
}

TEST_F(WinIocpPort, CloseFailsOutstandingOperationsAndAReusedDescriptorNeverSeesThem)
{
    tcpPair p;
    associate(p.fd[0], 1);
    uint16_t lport = 0;
    // Opened before the close below. Opened after it, the listener itself would take the freed
    // descriptor number.
    int l = listener(&lport);
    ASSERT_GE(l, 0);
    char buf[16];
    OVERLAPPED ov{};
    ASSERT_EQ(postRecv(p.fd[0], buf, sizeof buf, &ov), static_cast<int>(WSA_IO_PENDING));
    const int oldFd = p.fd[0];
    ASSERT_EQ(closesocket(static_cast<SOCKET>(oldFd)), 0);
    // Stops the tcpPair destructor from closing the number again, since another socket is about to
    // get it.
    p.fd[0] = -1;
    got g = wait();
    // The aborted read still yields a packet with its own OVERLAPPED and key, so its owner can
    // release them.
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.ov, &ov);
    EXPECT_EQ(g.key, 1u);
    EXPECT_EQ(g.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(iocpAssociatedCount_(), 0u);

    // The descriptor number comes back at once for the next socket.
    int reused = connectTo(lport);
    int other = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
    // The kernel hands out the lowest free number, which is what makes the reuse predictable.
    // Without it the rest would prove nothing, hence the ASSERT.
    ASSERT_EQ(reused, oldFd);
    associate(reused, 2);
    ::send(other, "x", 1, 0);
    OVERLAPPED ov2{};
    ASSERT_EQ(postRecv(reused, buf, sizeof buf, &ov2), static_cast<int>(WSA_IO_PENDING));
    g = wait();
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.key, 2u);
    EXPECT_EQ(g.ov, &ov2);
    EXPECT_EQ(g.bytes, 1u);
    // No late packet of the closed socket's read turns up under the new one.
    EXPECT_EQ(wait(30).error, static_cast<DWORD>(WAIT_TIMEOUT));
    closesocket(static_cast<SOCKET>(reused));
    ::close(other);
}

TEST_F(WinIocpPort, AcceptFillsTheGivenSocketAndGivesBothAddresses)
{
    uint16_t lport = 0;
    int l = listener(&lport);
    ASSERT_GE(l, 0);
    associate(l, 9);
    LPFN_ACCEPTEX acceptEx = nullptr;
    LPFN_GETACCEPTEXSOCKADDRS getAddrs = nullptr;
    DWORD got_ = 0;
    // The GUID selects which extension function WSAIoctl hands back; the same variable is set
    // again for the second lookup.
    GUID id = WSAID_ACCEPTEX;
    ASSERT_EQ(WSAIoctl(static_cast<SOCKET>(l), SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &acceptEx,
                       sizeof acceptEx, &got_, nullptr, nullptr), 0);
    id = WSAID_GETACCEPTEXSOCKADDRS;
    ASSERT_EQ(WSAIoctl(static_cast<SOCKET>(l), SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &getAddrs,
                       sizeof getAddrs, &got_, nullptr, nullptr), 0);
    ASSERT_NE(acceptEx, nullptr);
    ASSERT_NE(getAddrs, nullptr);

    // The second round shows that a finished accept leaves the listener ready for another, with a
    // new socket to fill.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int as = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Room for two address slots of 144 bytes each, 288 in all. The receive length given below
        // is 0, so the accept completes on the connection alone and does not wait for first data.
        alignas(16) char addrs[288];
        OVERLAPPED ov{};
        DWORD n = 0;
        // FALSE with WSA_IO_PENDING is success here: the accept is outstanding.
        EXPECT_FALSE(acceptEx(static_cast<SOCKET>(l), static_cast<SOCKET>(as), addrs, 0, 144, 144, &n, &ov));
        EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSA_IO_PENDING));
        EXPECT_EQ(wait(50).error, static_cast<DWORD>(WAIT_TIMEOUT));
        int c = connectTo(lport);
        ASSERT_GE(c, 0);
        got g = wait();
        ASSERT_TRUE(g.ok);
        // The packet carries the listener's key; the accepted socket was never associated with the
        // port.
        EXPECT_EQ(g.key, 9u);
        EXPECT_EQ(g.ov, &ov);
        EXPECT_EQ(setsockopt(static_cast<SOCKET>(as), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, &l, sizeof l), 0);
        sockaddr* local = nullptr;
        sockaddr* remote = nullptr;
        int llen = 0, rlen = 0;
        // The lengths must be the same as in the accept call, because they say where in the buffer
        // each address lies.
        getAddrs(addrs, 0, 144, 144, &local, &llen, &remote, &rlen);
        ASSERT_NE(local, nullptr);
        ASSERT_NE(remote, nullptr);
        sockaddr_in cl{};
        socklen_t cllen = sizeof cl;
        ::getsockname(c, reinterpret_cast<sockaddr*>(&cl), &cllen);
        sockaddr_in lo, re;
        std::memcpy(&lo, local, sizeof lo);
        std::memcpy(&re, remote, sizeof re);
        EXPECT_EQ(llen, static_cast<int>(sizeof(sockaddr_in)));
        EXPECT_EQ(ntohs(lo.sin_port), lport);
        // Both ports are in network order, so they compare directly. The peer's address is checked
        // against what the client sees as its own.
        EXPECT_EQ(re.sin_port, cl.sin_port);
        // The given socket is the connection now.
        ASSERT_EQ(::send(c, "ping", 4, 0), 4);
        char b[8];
        EXPECT_EQ(::recv(as, b, sizeof b, 0), 4);
        ::close(c);
        closesocket(static_cast<SOCKET>(as));
    }

    // Closing the socket an accept waits to fill fails that accept.
    int as = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    char addrs[288];
    OVERLAPPED ov{};
    DWORD n = 0;
    EXPECT_FALSE(AcceptEx(static_cast<SOCKET>(l), static_cast<SOCKET>(as), addrs, 0, 144, 144, &n, &ov));
    // One accept is already outstanding on this listener, so a second is refused and must leave no
    // packet behind.
    EXPECT_EQ(AcceptEx(static_cast<SOCKET>(l), static_cast<SOCKET>(as), addrs, 0, 144, 144, &n, &ov), FALSE_);
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(ERROR_NOT_SUPPORTED));
    closesocket(static_cast<SOCKET>(as));
    // The listener is still open at this point, so the abort comes from closing the socket that
    // was to be filled.
    got g = wait();
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.ov, &ov);
    EXPECT_EQ(g.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    closesocket(static_cast<SOCKET>(l));
}

TEST_F(WinIocpPort, AssociationFromManyThreadsAndTwiceRefused)
{
    constexpr int threads = 6;
    constexpr int each = 40;
    // One vector per thread, so the pushes need no lock; the main thread reads them only after the
    // joins.
    std::vector<int> fds[threads];
    std::vector<std::thread> ts;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                fds[t].push_back(fd);
                if (CreateIoCompletionPort(sockHandle(fd), port, static_cast<ULONG_PTR>(fd), 0) != port)
                    ++failures;
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // All 6 * 40 = 240 associations must be present, so none was lost to a race between threads.
    EXPECT_EQ(iocpAssociatedCount_(), static_cast<size_t>(threads * each));
    // An associated socket cannot be given again, not even to the same port with another key.
    EXPECT_EQ(CreateIoCompletionPort(sockHandle(fds[0][0]), port, 1, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    for (auto& v : fds)
        for (int fd : v)
            closesocket(static_cast<SOCKET>(fd));
    EXPECT_EQ(iocpAssociatedCount_(), 0u);
}

TEST_F(WinIocpPort, ManyWaitersEachTakeOnePacketAndClosingThePortEndsWaits)
{
    constexpr int waiters = 4;
    std::atomic<int> got_{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < waiters; ++i)
        ts.emplace_back([&] {
            DWORD b;
            ULONG_PTR k;
            OVERLAPPED* o;
            if (GetQueuedCompletionStatus(port, &b, &k, &o, 5000))
                ++got_;
        });
    // As many packets as waiters, each with a null OVERLAPPED. Such a packet is still a success,
    // so the waiters count by the return value and not by the pointer.
    for (int i = 0; i < waiters; ++i)
        PostQueuedCompletionStatus(port, 0, static_cast<ULONG_PTR>(i), nullptr);
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(got_.load(), waiters);

    DWORD error = 0;
    // Zero until the waiter has stored its thread id; atomic because the main thread polls it
    // meanwhile. The plain error variable is read only after the join.
    std::atomic<pid_t> tid{0};
    std::thread w([&] {
        DWORD b;
        ULONG_PTR k;
        OVERLAPPED* o;
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        if (!GetQueuedCompletionStatus(port, &b, &k, &o, INFINITE))
            error = GetLastError();
    });
    // The port is closed once the waiter sleeps in its wait (in a futex: the
    // wait's condition variable; nothing else of the call blocks).
    const auto sleepsInAFutex = [&] {
        if (tid == 0)
            return false;
        // The first field of this proc file is the number of the system call the thread is blocked
        // in. For a running thread it is a word, so the extraction fails and the poll tries again.
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long nr = -1;
        return static_cast<bool>(in >> nr) && nr == SYS_futex;
    };
    ASSERT_TRUE(testutil::pollFor(sleepsInAFutex));
    CloseHandle(port);
    // Tells TearDown that the port is already closed.
    port = nullptr;
    w.join();
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ABANDONED_WAIT_0));
}

TEST(WinIocp, KeepAliveValuesAndRefusedForms)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Switched on, with idle time and interval in milliseconds. The Linux options count whole
    // seconds, so 7500 is rounded up to 8 and 1000 becomes 1.
    tcp_keepalive ka{1, 7500, 1000};
    DWORD n = 0;
    ASSERT_EQ(WSAIoctl(static_cast<SOCKET>(fd), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &n, nullptr,
                       nullptr), 0);
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 1);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
    EXPECT_EQ(v, 8);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len);
    EXPECT_EQ(v, 1);

    GUID other = {1, 2, 3, {4}};
    void* fn = nullptr;
    EXPECT_EQ(WSAIoctl(static_cast<SOCKET>(fd), SIO_GET_EXTENSION_FUNCTION_POINTER, &other, sizeof other, &fn,
                       sizeof fn, &n, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAEINVAL));

    // Overlapped calls need a socket of a port.
    char b[4];
    // This socket was never associated, so a completion would have nowhere to go.
    OVERLAPPED ov{};
    EXPECT_EQ(postRecv(fd, b, sizeof b, &ov), static_cast<int>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(postSend(fd, b, sizeof b, &ov), static_cast<int>(ERROR_NOT_SUPPORTED));
    closesocket(static_cast<SOCKET>(fd));
    // The same call now gives a different error, because the descriptor is closed.
    EXPECT_EQ(postRecv(fd, b, sizeof b, &ov), static_cast<int>(WSAENOTSOCK));
}
