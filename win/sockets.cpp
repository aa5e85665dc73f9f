// Winsock select and stream calls over poll() and the socket descriptors.
#include "win/sockets.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "win/iocp.h"
#include "win/lasterror.h"

namespace win {

// Keeps descriptor sets as counted arrays and runs select, stream I/O and mode switching on plain
// socket descriptors. select merges its sets into one poll list, waits, then shrinks each set to
// its ready sockets through keepReady. Entries past fd_count are ignored, so emptying a set only
// resets the count. The socket calls return -1 with the Winsock error set on failure, and waits
// and transfers interrupted by a signal are repeated.
void fdZero(fd_set* set)
{
    if (set != nullptr)
        set->fd_count = 0;
}

void fdSet(SOCKET s, fd_set* set)
{
    if (set == nullptr || fdIsSet(s, set) || set->fd_count >= fdSetCapacity)
        return;
    set->fd_array[set->fd_count++] = s;
}

void fdClr(SOCKET s, fd_set* set)
{
    if (set == nullptr)
        return;
    for (unsigned i = 0; i < set->fd_count && i < fdSetCapacity; ++i) {
        if (set->fd_array[i] == s) {
            // Later sockets move down one place, which keeps their order: removing 7 from {4, 7,
            // 9} leaves {4, 9}.
            for (unsigned j = i + 1; j < set->fd_count; ++j)
                set->fd_array[j - 1] = set->fd_array[j];
            --set->fd_count;
            return;
        }
    }
}

int fdIsSet(SOCKET s, const fd_set* set)
{
    if (set == nullptr)
        return 0;
    for (unsigned i = 0; i < set->fd_count && i < fdSetCapacity; ++i)
        if (set->fd_array[i] == s)
            return 1;
    return 0;
}

namespace {

// Descriptors are ints, so larger values must be refused before the cast: with a 64-bit SOCKET,
// 2^32 + 5 would otherwise turn into descriptor 5. INVALID_SOCKET fails here too.
bool validSocket(SOCKET s) { return s <= static_cast<SOCKET>(INT_MAX); }

// Keeps in `set` only the sockets whose poll result matches `mask`.
int keepReady(fd_set* set, short mask, const std::vector<pollfd>& pfds,
              const std::unordered_map<SOCKET, size_t>& index)
{
    if (set == nullptr)
        return 0;
    // Compacts in place; `kept` cannot pass `i`, so no unread entry is overwritten. index.at finds
    // each socket because select built the index from these same sets.
    unsigned kept = 0;
    for (unsigned i = 0; i < set->fd_count && i < fdSetCapacity; ++i) {
        SOCKET s = set->fd_array[i];
        if ((pfds[index.at(s)].revents & mask) != 0)
            set->fd_array[kept++] = s;
    }
    set->fd_count = kept;
    return static_cast<int>(kept);
}

} // namespace

int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout)
{
    if (readfds == nullptr && writefds == nullptr && exceptfds == nullptr) {
        WSASetLastError(static_cast<int>(WSAEINVAL));
        return -1;
    }
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) {
        WSASetLastError(static_cast<int>(WSAEINVAL));
        return -1;
    }
    std::vector<pollfd> pfds;
    std::unordered_map<SOCKET, size_t> index;
    fd_set* sets[3] = {readfds, writefds, exceptfds};
    const short interest[3] = {POLLIN, POLLOUT, POLLPRI};
    for (int k = 0; k < 3; ++k) {
        fd_set* set = sets[k];
        if (set == nullptr)
            continue;
        if (set->fd_count > fdSetCapacity) {
            WSASetLastError(static_cast<int>(WSAEINVAL));
            return -1;
        }
        for (unsigned i = 0; i < set->fd_count; ++i) {
            SOCKET s = set->fd_array[i];
            if (!validSocket(s)) {
                WSASetLastError(static_cast<int>(WSAENOTSOCK));
                return -1;
            }
            // A socket gets one poll entry however many sets name it: 7 in the read and write sets
            // yields a single entry with POLLIN | POLLOUT.
            auto [it, added] = index.emplace(s, pfds.size());
            if (added)
                pfds.push_back(pollfd{static_cast<int>(s), 0, 0});
            pfds[it->second].events |= interest[k];
        }
    }

    using clock = std::chrono::steady_clock;
    const bool forever = timeout == nullptr;
    // A fixed end time, so that a wait restarted after a signal uses only what is left of the
    // time-out.
    const auto deadline = forever ? clock::time_point::max()
                                  : clock::now() + std::chrono::seconds(timeout->tv_sec) +
                                        std::chrono::microseconds(timeout->tv_usec);
    int n;
    for (;;) {
        int ms = -1;
        if (!forever) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
            long long us = left.count() < 0 ? 0 : left.count();
            // Rounds up to whole milliseconds: 1500 us becomes 2 ms and 1 us becomes 1 ms.
            // Rounding down would turn short waits into a poll that returns at once.
            long long wait = (us + 999) / 1000;
            ms = wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
        }
        n = poll(pfds.data(), pfds.size(), ms);
        if (n >= 0 || errno != EINTR)
            break;
    }
    if (n < 0) {
        setWsaErrorFromErrno(errno);
        return -1;
    }
    // poll reports a descriptor that is not open in revents, not as a failure. Checking before the
    // sets are filtered leaves them unchanged on this error.
    for (const auto& p : pfds) {
        if ((p.revents & POLLNVAL) != 0) {
            WSASetLastError(static_cast<int>(WSAENOTSOCK));
            return -1;
        }
    }
    if (n == 0) {
        for (fd_set* set : sets)
            fdZero(set);
        return 0;
    }
    // A closed or failed socket reads as readable, as on Windows; a failed
    // connect shows in the exception set.
    int total = keepReady(readfds, POLLIN | POLLHUP | POLLERR, pfds, index);
    total += keepReady(writefds, POLLOUT, pfds, index);
    total += keepReady(exceptfds, POLLPRI | POLLERR, pfds, index);
    // Counts set entries, unlike poll's result: one socket both readable and writable adds 2 here
    // but 1 to `n`.
    return total;
}

int recv(SOCKET s, char* buf, int len, int flags)
{
    if (!validSocket(s) || len < 0 || (buf == nullptr && len > 0)) {
        // A bad socket takes precedence over a bad buffer or length. A null buffer with length 0
        // is accepted.
        WSASetLastError(static_cast<int>(validSocket(s) ? WSAEFAULT : WSAENOTSOCK));
        return -1;
    }
    ssize_t n;
    do {
        n = ::recv(static_cast<int>(s), buf, static_cast<size_t>(len), flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        setWsaErrorFromErrno(errno);
        return -1;
    }
    return static_cast<int>(n);
}

// May send less than `len`; the count returned tells the caller where to go on.
int send(SOCKET s, const char* buf, int len, int flags)
{
    if (!validSocket(s) || len < 0 || (buf == nullptr && len > 0)) {
        WSASetLastError(static_cast<int>(validSocket(s) ? WSAEFAULT : WSAENOTSOCK));
        return -1;
    }
    ssize_t n;
    do {
        n = ::send(static_cast<int>(s), buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        setWsaErrorFromErrno(errno);
        return -1;
    }
    return static_cast<int>(n);
}

int closesocket(SOCKET s)
{
    // A socket of a completion port leaves it (failing its outstanding
    // operations) before the descriptor is closed and can be reused.
    if (!validSocket(s) || iocpCloseSocket_(static_cast<int>(s)) != 0) {
        WSASetLastError(static_cast<int>(WSAENOTSOCK));
        return -1;
    }
    return 0;
}

int ioctlsocket(SOCKET s, long cmd, unsigned long* arg)
{
    if (cmd != FIONBIO_ || arg == nullptr) {
        WSASetLastError(static_cast<int>(WSAEINVAL));
        return -1;
    }
    if (!validSocket(s)) {
        WSASetLastError(static_cast<int>(WSAENOTSOCK));
        return -1;
    }
    int fd = static_cast<int>(s);
    // The current flags are read first so that only O_NONBLOCK changes.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, *arg != 0 ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)) < 0) {
        setWsaErrorFromErrno(errno);
        return -1;
    }
    return 0;
}

int localSocketPair_(SOCKET sv[2])
{
    if (sv == nullptr) {
        WSASetLastError(static_cast<int>(WSAEFAULT));
        return -1;
    }
    int fds[2];
    // Close-on-exec keeps both ends out of programs this process starts. `sv` is written only on
    // success.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        setWsaErrorFromErrno(errno);
        return -1;
    }
    sv[0] = static_cast<SOCKET>(fds[0]);
    sv[1] = static_cast<SOCKET>(fds[1]);
    return 0;
}

} // namespace win
