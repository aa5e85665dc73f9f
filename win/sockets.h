// Winsock calls of the stand-in layer that the system layer's select emulation
// uses: descriptor sets of up to 2048 sockets, select over poll(), recv, send,
// closesocket, the non-blocking switch, and a connected local stream pair for
// the signal socket. Sockets are the process's socket descriptors.
#pragma once
#include <cstdint>

#include "win/types.h"

namespace win {

using SOCKET = uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);

// Sockets a descriptor set holds (Winsock's FD_SETSIZE as this system builds it).
inline constexpr unsigned fdSetCapacity = 2048;

// Winsock's descriptor set: a count and the sockets, in the order added.
struct fd_set {
    unsigned fd_count;
    SOCKET fd_array[fdSetCapacity];
};

struct timeval {
    LONG tv_sec;
    LONG tv_usec;
};

// The set operations (Winsock's FD_ZERO, FD_SET, FD_CLR and FD_ISSET). Adding a
// socket already in the set, or to a full set, changes nothing.
void fdZero(fd_set* set);
void fdSet(SOCKET s, fd_set* set);
void fdClr(SOCKET s, fd_set* set);
int fdIsSet(SOCKET s, const fd_set* set);

// Waits until a socket of the sets is ready or the time-out passes (null: no
// limit) and leaves only the ready sockets in the sets. Returns the number of
// ready entries over all sets, 0 on time-out, or -1 (SOCKET_ERROR) with
// WSAGetLastError: WSAEINVAL when no set is given or the time-out is negative,
// WSAENOTSOCK for a socket that is not open. `nfds` is ignored, as on Windows.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout);

// Stream I/O; the send never raises SIGPIPE. -1 with WSAGetLastError on failure.
int recv(SOCKET s, char* buf, int len, int flags);
int send(SOCKET s, const char* buf, int len, int flags);
// A socket associated with a completion port leaves it first (win/iocp.h).
int closesocket(SOCKET s);

inline constexpr long FIONBIO_ = static_cast<long>(0x8004667EL);  // Winsock's FIONBIO
// FIONBIO_ only (others: WSAEINVAL): *arg non-zero makes the socket non-blocking.
int ioctlsocket(SOCKET s, long cmd, unsigned long* arg);

// Two connected local stream sockets in `sv`. Neither end can be reached from
// outside the process, so no stranger can take the place of the peer.
// 0, or -1 with WSAGetLastError.
int localSocketPair_(SOCKET sv[2]);

} // namespace win
