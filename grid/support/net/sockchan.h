// Blocking socket steps of VAK's client library, shared by the kernel connection,
// the service-controller client and the channel engine: the socket library's
// start, client sockets bound inside the engine's client port range, a connect
// with a time-out, TCP_NODELAY, exact reads, whole writes, a readability wait
// and the address text of the logs. Winsock error codes are the stand-in's
// (WSAGetLastError); waits use poll().
#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "win/sockets.h"

// The Windows number of the IPv6 family, accepted wherever AF_INET6 is.
inline constexpr int AF_INET6_WIN = 23;

// Starts the socket library (Winsock 2.2) once per process and ignores SIGPIPE,
// so that a peer that has gone (under SSL too) never ends the process; every send
// passes MSG_NOSIGNAL as well. 0, or -1 when the start fails (a later call tries
// again).
int netStartup();

// A new blocking stream socket of `family` (AF_INET, AF_INET6 or 23), or
// INVALID_SOCKET, Winsock's -1 (any
// other family, no port to bind, receive time-out not settable). With a client
// port range and `noRange` 0 it is bound to the first port of the range that is
// not marked used and can be bound (marked used then), else to any port with a
// warning. When TKR_PUX_ENABLE_TCP_RCVTIMEO is "Y" (any case; read once) every
// socket gets a receive time-out of 60000 ms.
win::SOCKET _chanClientSocket_(int family, int noRange);

// Binds the client socket `s` of `family` (AF_INET or AF_INET6) inside the
// engine's client port range: to the first port of the range that is not
// marked used and can be bound (marked used then), else to any port with the
// warning "<who>: failed to bind configured port range, binding to port <n>".
// The port of the range; -1 when no range is set (nothing bound) or any port
// was taken; -2 when not even that could be bound ("<who>: no available port
// number to be bound" logged, the Winsock error set).
int chanBindClientPort_(win::SOCKET s, int family, const char* who);

// Switches TCP_NODELAY on: 0, or -1 after logging.
int sockNoDelay(win::SOCKET s);

// Connects `s` to `addr` within `timeoutMs` (0: a blocking connect without a
// limit). 0 when connected, -1 otherwise (WSAETIMEDOUT after a time-out, else the
// connect's Winsock error). The socket is left in blocking mode either way.
int chanConnect_(win::SOCKET s, const struct sockaddr* addr, int timeoutMs);

// Blocking mode switches: 0, or -1 with the Winsock error.
int sockSetNonBlocking(win::SOCKET s);
int sockSetBlocking(win::SOCKET s);

// A deadline: the monotonic clock's milliseconds `timeoutMs` from now
// (negative counts as 0).
long long chanDeadline(int timeoutMs);
// Milliseconds left until `deadline` (0 once it has passed), at most INT_MAX.
int chanMsLeft(long long deadline);

// The deadline of the exact reads that are given none, in milliseconds: the
// socket receive time-out that TKR_PUX_ENABLE_TCP_RCVTIMEO sets.
inline constexpr int chanDefaultReadMs = 60000;

// The limit, in milliseconds, of the steps of a connection that block (an SSL
// client handshake, a receive that blocks) under a read time-out of
// `readTimeoutSeconds`: that time-out, or with 0 (whose waits do not block)
// the default bound chanDefaultReadMs, so that no such step is left without a
// limit. The kernel connection and the service-controller client use it, also
// for the reading of a message that has begun to arrive under a read time-out of 0.
int chanBlockingLimitMs(int readTimeoutSeconds);
// Test hook: the bound that a read time-out of 0 gives chanBlockingLimitMs,
// in milliseconds, in place of chanDefaultReadMs (0 or less restores it).
void setChanZeroTimeoutBoundMs_(int ms);

// The result of an exact read, or a whole write, whose deadline passed first
// (WSAETIMEDOUT set).
inline constexpr int chanReadTimedOut = -2;

// Reads `n` bytes straight into `buf`, the whole block within one deadline
// (every piece shares it, so a peer that sends a byte at a time cannot stretch
// the read): a receive that finds nothing waits for the socket, at most until
// `deadline`. At most 3000 receives that give bytes or an error (300000 when n
// is above 3072000); after a WSAENOBUFS each asks for at most 65536 bytes. The
// bytes read: n, or FEWER when the receives ran out; -1 on an error or when the
// peer closed first; chanReadTimedOut when the deadline passed. A result other
// than n is never a whole block: callers treat it as a failed read and decode
// nothing of it. The socket is left in blocking mode. With `got` given, it
// holds the bytes that arrived, whatever the result (a time-out after some of
// them has cut a message: the stream is out of step).
int chanRecvExactUntil(win::SOCKET s, char* buf, int n, long long deadline, int* got = nullptr);
// chanRecvExactUntil with a deadline of chanDefaultReadMs from the call, so
// that no caller hangs on a silent peer.
int chanRecvExact(win::SOCKET s, char* buf, int n);

// Switches `s` to blocking mode and sends `n` bytes with sendRounds.
int chanWriteAll(win::SOCKET s, const char* data, int n);
// Sends all `n` bytes within one deadline (a peer that stops reading cannot
// hold the writer): a send never blocks (MSG_DONTWAIT), and a full socket
// buffer is waited for, at most until `deadline`. n; -1 on an error;
// chanReadTimedOut (WSAETIMEDOUT) when the deadline passed first, whatever
// part was sent. The socket is left in blocking mode.
int chanWriteAllUntil(win::SOCKET s, const char* data, int n, long long deadline);
// Up to 3000 send calls until all is sent: the bytes sent (fewer than n when the
// calls ran out), -1 when a call fails or sends nothing.
int sendRounds(win::SOCKET s, const char* data, int n);

// 1 when `s` is readable or has an error condition within `timeoutMs` (0: do not
// wait), -1 on time-out (WSAETIMEDOUT) or failure. Only the stream's data
// counts: a TCP urgent byte, which no socket here reads inline (a read skips
// it), wakes no wait.
int chanSelectRead(win::SOCKET s, int timeoutMs);

// Shuts both directions of `s` down (the descriptor stays until it is closed):
// the peer sees the end, a wait for the socket returns at once and every later
// read or write fails. For a connection that is out of step.
void chanShutdown(win::SOCKET s);

// The local port of `s` in host order, -1 when it cannot be read.
int sockLocalPort(win::SOCKET s);

// Size of the buffer sockAddrText writes.
inline constexpr int sockAddrTextSize = 64;
// "<port>@<numeric address>" of `addr` into `buf` (sockAddrTextSize bytes), or
// "<unknown>" for an address that cannot be shown; returns buf.
char* sockAddrText(const struct sockaddr* addr, char* buf);

// Test seam: the receive call of chanRecvExact (null restores win::recv); it
// is called with MSG_DONTWAIT.
using chanRecvFn = int (*)(win::SOCKET s, char* buf, int len, int flags);
void setChanRecvFn_(chanRecvFn fn);
