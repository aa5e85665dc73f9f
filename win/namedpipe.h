// Named-pipe servers of the stand-in layer: CreateNamedPipeA listens on the
// sequenced-packet socket <state root>/pipe/NAME that the client end of
// win/pipe.h opens; ConnectNamedPipe takes one client at a time (without
// blocking in PIPE_NOWAIT mode), DisconnectNamedPipe lets it go, and the server
// can act as its client's user for a while (ImpersonateNamedPipeClient: the
// thread token becomes the account of the peer's uid as the kernel reports it;
// RevertToSelf). ReadFile and WriteFile move one message per call on the
// connected client. Used by the control pipes of the system layer.
#pragma once
#include "win/filehandle.h"
#include "win/sync.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x4;
inline constexpr DWORD PIPE_WAIT = 0x0;
inline constexpr DWORD PIPE_NOWAIT = 0x1;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
inline constexpr DWORD ERROR_PIPE_CONNECTED = 535;
inline constexpr DWORD ERROR_PIPE_LISTENING = 536;
inline constexpr DWORD ERROR_CANNOT_IMPERSONATE = 1368;

// Creates the server end of "\\\\.\\pipe\\NAME": PIPE_ACCESS_DUPLEX with
// PIPE_TYPE_MESSAGE, message or byte read mode and PIPE_WAIT or PIPE_NOWAIT
// (else 50). The security attributes are not read: any user may connect (the
// socket is made 0666, as a null DACL allows). `defaultTimeout` (0: 50 ms)
// bounds each read and write on a connected client, so a client that stops
// halfway cannot hold the server. One instance per name: a name another live
// server holds gives 231; a socket left by an ended server is replaced; a name
// of another host gives 50. INVALID_HANDLE_VALUE on failure; CloseHandle
// removes the socket.
HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeout, const SECURITY_ATTRIBUTES* sa);
// Takes the next client. PIPE_NOWAIT: FALSE with 536 when nobody waits, FALSE
// with 535 when a client is (or was already) connected, FALSE with 232 when the
// connected client has already closed its end without a message. PIPE_WAIT:
// waits for a client and gives TRUE. Overlapped connects give 50.
BOOL ConnectNamedPipe(HANDLE pipe, void* overlapped);
// Drops the connected client (if any); the pipe listens again.
BOOL DisconnectNamedPipe(HANDLE pipe);
// The calling thread's token becomes the connected client's account (its uid
// from the socket, SO_PEERCRED), so GetUserNameA names that user until
// RevertToSelf. 233 without a client; 1368 when the uid has no account.
BOOL ImpersonateNamedPipeClient(HANDLE pipe);
// The calling thread drops the token it took on.
BOOL RevertToSelf();

// ---- Layer-internal ----

// SetNamedPipeHandleState's branch for server ends: the mode may hold
// PIPE_NOWAIT and a read mode. FALSE with 6 for a handle that is no server.
BOOL setServerPipeState_(HANDLE pipe, const DWORD* mode);

} // namespace win
