// Select emulation of the system layer: NTSelect waits on socket sets and also on
// a private signal socket, so that an emulated signal wakes a waiting select and
// runs its registered handlers (the call then reports an interrupted call, as a
// Unix select returns EINTR). Also the connected local socket pair it is built on.
// The channel layer calls NTSelect for every wait.
#pragma once
#include "win/sockets.h"

// Library error numbers of the signal socket and the select emulation
// (they print as "Error %d").
enum ntSelectErrNo : int {
    ZRE_SIG_DELIVERED = 1000,  // a signal was delivered (interrupted call)
    ZRE_SIG_READ = 1001,       // reading the signal socket failed
    ZRE_SIG_WRITE = 1002,      // writing the signal socket failed
    ZRE_SIG_SETUP = 1003,      // the signal socket could not be set up
    ZRE_SIG_TOOMANY = 1004,    // more than 10 handlers
    ZRE_SELECT_FAILED = 1005,  // select failed
    ZRE_SELECT_NOSET = 1006,   // no set given while the signal socket is enabled
    ZRE_SIG_HANDLER = 1007,    // a handler reported failure
};

// Handler of an emulated signal: gets the signal number, returns non-zero on failure.
using ntSignalHandler = int (*)(int signo);

inline constexpr int ntSignalHandlerMax = 10;
inline constexpr int ntSignalMessageSize = 6;  // decimal text, zero-padded

// Waits like Winsock's select; a signal message on the signal socket runs the
// handlers of its number (in registration order) and the call returns the other
// ready sockets' count with zrerrno 1000 and errno 10004. -1 with errno (the
// socket error) and zrerrno on failure.
int NTSelect(int nfds, win::fd_set* readfds, win::fd_set* writefds, win::fd_set* exceptfds,
             const win::timeval* timeout);

// Registers a handler (at most 10); the first registration sets up the signal
// socket. 1, or 0 with zrerrno 1003 or 1004.
int addSignalHandler_(int signo, ntSignalHandler handler);
// Sends a signal number to the signal socket (any thread). 1, or 0 with errno
// (socket error) and zrerrno 1002.
int sendSignalNumber_(int signo);
// Reads and dispatches every pending signal message. 1 with `*status` the socket
// error that ended the reading (10035: empty), or -1 with zrerrno 1001 for a
// broken socket; 0 with `*status` -1 and zrerrno 1007 when a handler failed.
int drainSignalSocket_(int* status);
// Closes both ends; the next addSignalHandler_ sets the socket up again.
void closeSignalSockets_();

// NTSelect that also watches system handles (`handles`, a count and handles in
// the layout of a descriptor set, at most 63; typically the console input): a
// watcher thread wakes the select when the first handle becomes ready. Returns
// the NTSelect result plus 1 when the first handle has input ready; on return
// the first handle is still in `handles` only when it is ready. -1 on failure
// (messages on standard error).
int consoleSelect_(int nfds, win::fd_set* handles, win::fd_set* readfds, win::fd_set* writefds,
                   win::fd_set* exceptfds, const win::timeval* timeout);
// 1 when the next console input event is a key press with a character (it stays
// queued); events before it that are not are removed. Else 0.
int isRealKeyEvent(win::HANDLE console);
// Ends the watcher thread, closes its events and the signal socket.
void consoleSelectCleanup_();

namespace zr {

// Two connected stream sockets in `sv` (domain ignored; type must be 1, a stream).
// The pair is made without a listener, so its peer is always this process.
// 0, or -1 with errno (socket error).
int socketpair(int domain, int type, int protocol, win::SOCKET sv[2]);

} // namespace zr
