// I/O completion ports of the stand-in layer, for sockets: a port is an epoll set
// with a wake-up eventfd and its own I/O thread; overlapped WSARecv, WSASend and
// AcceptEx on an associated socket are carried out by that thread (or tried at
// once by the caller) and each reports exactly one completion, which any thread
// takes with GetQueuedCompletionStatus. The grid channel engine runs on it.
// - Every overlapped call returns SOCKET_ERROR with WSA_IO_PENDING: the outcome is
//   always a queued completion {key, overlapped record, bytes, success}, never a
//   result of the call.
// - At most one read, one write and one accept are outstanding per socket.
// - A read completes with 1..k bytes (k the buffers' size), 0 when the peer closed.
//   A write completes once every byte is sent, or fails.
// - Sends and receives pass MSG_DONTWAIT: the owner may switch the socket to
//   blocking mode and the port's thread never blocks.
// - closesocket (win/sockets.h) on an associated socket takes it out of the
//   port, queues a failed completion (ERROR_OPERATION_ABORTED) for each outstanding
//   operation, then closes the descriptor; closing the socket a pending AcceptEx
//   would take fails that accept the same way.
// - Completions are matched through the socket's record and a generation number
//   given at association, never through the descriptor alone (descriptors are
//   reused at once).
#pragma once
#include <sys/socket.h>

#include "win/sockets.h"
#include "win/thread.h"
#include "win/types.h"

namespace win {

using LPOVERLAPPED = OVERLAPPED*;
using LPWSAOVERLAPPED = OVERLAPPED*;
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD bytes, LPWSAOVERLAPPED ov,
                                                    DWORD flags);

inline constexpr DWORD WSA_IO_PENDING = ERROR_IO_PENDING;
// OVERLAPPED.Internal while the request is outstanding.
inline constexpr uintptr_t STATUS_PENDING = 0x103;

// Winsock's buffer descriptor.
struct WSABUF {
    ULONG len;
    char* buf;
};
using LPWSABUF = WSABUF*;

// With `fileHandle` INVALID_HANDLE_VALUE and no `existingPort`: a new port (the
// thread count is accepted and not read), or null with the last error set.
// With a socket (the handle value is the socket) and a port: associates the socket
// with `completionKey` and returns the port; a socket already associated gives
// ERROR_INVALID_PARAMETER (87), a socket that is not open WSAENOTSOCK (10038).
// Association may come from any thread. CloseHandle of the port stops its thread;
// its sockets stay open, unassociated, and their outstanding operations are dropped.
HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR completionKey,
                              DWORD numberOfConcurrentThreads);

// Takes the oldest completion, waiting up to `milliseconds` (INFINITE: no limit).
// TRUE for a successful operation (or a posted packet); FALSE with *overlapped set
// and the operation's error in the last error for a failed one; FALSE with
// *overlapped null and WAIT_TIMEOUT (258) when nothing came, ERROR_ABANDONED_WAIT_0
// (735) when the port was closed, 6 for a handle that is no port.
BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytesTransferred, ULONG_PTR* completionKey,
                               LPOVERLAPPED* overlapped, DWORD milliseconds);

// Queues a successful completion with the given values.
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytesTransferred, ULONG_PTR completionKey,
                                LPOVERLAPPED overlapped);

// Overlapped receive into `count` buffers of an associated socket. `flags` must hold
// 0 and is cleared; `bytesRecvd` is not written. No completion routine. Returns
// SOCKET_ERROR with WSA_IO_PENDING once the request is outstanding; otherwise
// SOCKET_ERROR with WSAENOTSOCK, WSAEFAULT (no buffers, no overlapped record),
// WSAEINVAL (buffers of 0 bytes), ERROR_NOT_SUPPORTED (unassociated socket, another
// receive outstanding, flags, a completion routine).
int WSARecv(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* bytesRecvd, DWORD* flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// Overlapped send of `count` buffers, as WSARecv; the completion carries every
// byte of the buffers. A send of 0 bytes completes with 0.
int WSASend(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* bytesSent, DWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);

// Overlapped accept on an associated listening socket into `acceptSocket`, a
// socket of this process not associated with any port (after the accept it is the
// new connection, in blocking mode). `receiveDataLength` must be 0; each address
// length must be at least 16 + 28 bytes; `output` receives the local then the
// remote address (read them with GetAcceptExSockaddrs). The listener is switched to
// non-blocking mode; the accept is an accept4 once it is readable. Results as
// WSARecv; TRUE is never returned.
BOOL AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, void* output, DWORD receiveDataLength,
              DWORD localAddressLength, DWORD remoteAddressLength, DWORD* bytesReceived,
              LPOVERLAPPED overlapped);
// Finds the two addresses an AcceptEx wrote into `output` (pointers into it and
// their lengths); null pointers and lengths 0 for a slot that holds no address.
void GetAcceptExSockaddrs(void* output, DWORD receiveDataLength, DWORD localAddressLength,
                          DWORD remoteAddressLength, sockaddr** localSockaddr, int* localSockaddrLength,
                          sockaddr** remoteSockaddr, int* remoteSockaddrLength);

// Winsock's extension functions, fetched through WSAIoctl.
using LPFN_ACCEPTEX = BOOL (*)(SOCKET, SOCKET, void*, DWORD, DWORD, DWORD, DWORD*, LPOVERLAPPED);
using LPFN_GETACCEPTEXSOCKADDRS = void (*)(void*, DWORD, DWORD, DWORD, sockaddr**, int*, sockaddr**,
                                           int*);
// {B5367DF1-CBAC-11CF-95CA-00805F48A192} and {B5367DF2-CBAC-11CF-95CA-00805F48A192}.
inline constexpr GUID WSAID_ACCEPTEX = {
    0xb5367df1, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}};
inline constexpr GUID WSAID_GETACCEPTEXSOCKADDRS = {
    0xb5367df2, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}};

inline constexpr DWORD SIO_GET_EXTENSION_FUNCTION_POINTER = 0xC8000006;
inline constexpr DWORD SIO_KEEPALIVE_VALS = 0x98000004;

// The record of SIO_KEEPALIVE_VALS: times in milliseconds.
struct tcp_keepalive {
    ULONG onoff;
    ULONG keepalivetime;
    ULONG keepaliveinterval;
};

// Two control codes, on an open socket: SIO_GET_EXTENSION_FUNCTION_POINTER with a
// GUID in and a function pointer out (AcceptEx, GetAcceptExSockaddrs; another GUID
// gives WSAEINVAL), and SIO_KEEPALIVE_VALS with a tcp_keepalive in (SO_KEEPALIVE,
// and when on TCP_KEEPIDLE and TCP_KEEPINTVL rounded up to whole seconds, at least
// 1). *bytesReturned gets the output size. No overlapped form (ERROR_NOT_SUPPORTED);
// other codes give WSAEINVAL; short buffers WSAEFAULT. 0, or SOCKET_ERROR.
int WSAIoctl(SOCKET s, DWORD ioControlCode, const void* inBuffer, DWORD inSize, void* outBuffer,
             DWORD outSize, DWORD* bytesReturned, LPWSAOVERLAPPED overlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);

// SO_UPDATE_ACCEPT_CONTEXT (at SOL_SOCKET): an accepted socket already carries its
// listener's properties here, so the option is accepted and does nothing.
inline constexpr int SO_UPDATE_ACCEPT_CONTEXT = 0x700B;
// setsockopt of the system, with SO_UPDATE_ACCEPT_CONTEXT accepted as above; 0, or
// SOCKET_ERROR with the Winsock error.
int setsockopt(SOCKET s, int level, int name, const void* value, int length);

// For closesocket: takes `s` out of its port (failing its outstanding operations,
// or the accept that would fill it) and closes it while the ports' I/O is held
// still. 0, or -1 with errno set by close().
int iocpCloseSocket_(int s);

// Test hook: the number of sockets associated with ports.
size_t iocpAssociatedCount_();

} // namespace win
