// Transfers and waits on sockets and on the stand-in layer's pipes: exact-count
// reads and writes with and without a time-out, readability and connect waits,
// and framed messages read piece by piece. Used by the socket layer, the channel
// table and channel sockets, authentication and external programs, and the QEV
// client.
//
// Routines that take a `handle` accept either a socket (the socket value cast to
// a HANDLE, as a synchronous Windows socket can be used as a file handle) or a
// pipe handle of the stand-in layer. Transfers return n, or -1 with errno set
// (the Winsock error of a failed socket call, also in WSAGetLastError).
#pragma once
#include <cstddef>
#include <cstdint>

#include "win/sockets.h"
#include "win/types.h"

// Ignores SIGPIPE in the process (once); sends also pass MSG_NOSIGNAL.
void ignoreSigpipe_();

// ---- Fixed-size and timed I/O (n, or -1) ----

// A socket as a handle of the routines below.
inline win::HANDLE sockHandle_(win::SOCKET s) { return reinterpret_cast<win::HANDLE>(s); }
// 1 when the handle is a socket, 0 for a pipe or other handle.
int isSockHandle_(win::HANDLE h);

// The I/O time-out: ZOR_IO_TIMEOUT x 1000 when positive, else 20000 ms (kept once computed).
int ioTimeoutMs_();

int b_read_fix(win::HANDLE handle, char* buf, int n);
int b_write_fix(win::HANDLE handle, const char* data, int n);
int nb_read_fix(win::HANDLE handle, char* buf, int n);
int nbReadFixTo_(win::HANDLE handle, char* buf, int n, int ms);
int timedWriteFix_(win::HANDLE handle, const char* data, int n);
int timedWriteFixTo_(win::HANDLE handle, const char* data, int n, int ms);
int timedRecvFix_(win::SOCKET s, char* buf, int n);
int timedSendFix_(win::SOCKET s, const char* data, int n);
int readFixReply_(win::SOCKET s, char* buf, int n);
int writeFixReply_(win::SOCKET s, const char* data, int n);
int readFixWait_(win::SOCKET s, char* buf, int n, int seconds);

// ---- Waiting ----

// Waits until the socket is readable: 1, 0 on time-out (null: no limit) or -1
// with errno. Interrupted waits are repeated.
int waitReadable_(win::SOCKET s, const win::timeval* timeout);
// 0 readable; -1 with zrerrno 71 (failure) or 12 (time-out); 0 seconds: no limit.
int waitReadableSec_(win::SOCKET s, int seconds);
// Waits until a connect under way has ended (the socket is writable or failed),
// for `ms` milliseconds (negative: no limit). 1, 0 on time-out, -1 with errno.
int waitWritableMs_(win::SOCKET s, int ms);
// As waitReadable_ with a time-out in milliseconds (negative: no limit).
int waitReadableMs_(win::SOCKET s, int ms);

// What sockWait_ waits for: readable data, or the end of a connect under way.
enum class sockWaitFor { readable, connected };
// The wait of a read or of a connect, with its outcome as the library reports
// it: waits at most ms (negative: no limit). 0 when the socket is ready; -1 with
// zrerrno 71 when the wait failed, or 12 when it ran out (a connect's time-out
// also leaves WSAETIMEDOUT in errno and the last error).
int sockWait_(win::SOCKET s, int ms, sockWaitFor what);

// ---- Messages ----

// The monotonic clock of reply deadlines, in milliseconds.
long long steadyNowMs_();

// A stream socket a message is read from, and the deadline that every piece of
// the message shares (steadyNowMs_ time; less than 0: no limit): a peer that
// stops halfway, or sends a byte just inside each wait, cannot hold the reader
// past it.
struct sockPieceSrc {
    win::SOCKET sock;
    long long endMs;
};
// A source whose pieces share one deadline `ms` from now (less than 0: no limit).
sockPieceSrc pieceSrcWithin_(win::SOCKET s, int ms);
// Waits until the socket is readable or the source's deadline has passed, then
// takes what it holds, up to n bytes: the count, 0 when the peer closed, or -1
// with zrerrno 12 when the deadline passed, 71 when the wait failed, 7 when recv
// failed (its Winsock error in the last error).
int readPiece_(const sockPieceSrc* src, char* buf, int n);
// readPiece_ as a reader of readDecodeHdr_: `source` is a sockPieceSrc's address.
int readPieceFn_(uintptr_t source, char* buf, int n);

// The first block a message body is read into; it doubles as the bytes arrive
// (up to the announced length), so that an announced length alone never takes
// more memory than this.
inline constexpr size_t bodyFirstBlock = 65536;
// The next size of a body block that holds `have` bytes, for a body of `want`.
size_t bodyGrowTo_(size_t have, size_t want);
// Reads a body of `length` bytes with readPiece_ into a heap block that grows as
// the bytes arrive, counting them in *got: the caller's block, or null with
// zrerrno 12 when the source's deadline passed, 2 when the peer closed or a read
// failed, 23.
char* readGrowingBody_(const sockPieceSrc* src, uint32_t length, int* got);

// Reads one message within ioTimeoutMs_ of the call, every piece of it sharing
// that deadline: its header (not returned) and its body, which becomes the caller's heap block; *length the
// body length. Null with zrerrno 12 (a wait ran out; for the header *length -1),
// 2 (header or body short, *length -1 for the header), 84 (a length above
// 0x20000000, refused before reading on), 23, or 0 for an empty body.
char* readFramedMsg_(win::SOCKET s, int* length);
