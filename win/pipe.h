// Named-pipe client calls of the stand-in layer: wait for a busy pipe and switch
// to message reads. The client end itself is opened with CreateFileA and moved
// with ReadFile and WriteFile (win/filehandle.h), which this header brings in.
// A pipe "\\\\.\\pipe\\NAME" is the local sequenced-packet socket
// <state root>/pipe/NAME; "\\\\HOST\\pipe\\NAME" is <state root>/hosts/HOST/pipe/NAME
// (docs/nt-posix.md). Each write is one message. The server must run as the
// super-user or as the client's own user, else the open is refused (5); the
// control pipes ("ZORJobCntl.<id>", "ZORPTCntl.<id>") are open to any server.
// The server end is win/namedpipe.h.
// Handles are closed with CloseHandle.
#pragma once
#include <string>
#include "win/filehandle.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD PIPE_READMODE_BYTE = 0x0;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x0;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFFu;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;

// Waits until an instance of the pipe can be connected: up to `timeout` ms
// (NMPWAIT_USE_DEFAULT_WAIT: 50 ms). FALSE with 2 (no such pipe) or 121 (time-out).
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout);

// Only the read mode may be set (byte or message; the other arguments must be null);
// a server end also takes PIPE_NOWAIT (win/namedpipe.h).
BOOL SetNamedPipeHandleState(HANDLE pipe, DWORD* mode, DWORD* maxCollectionCount,
                             DWORD* collectDataTimeout);

// ---- Layer-internal ----

// CreateFileA's branch for names that start with two backslashes: the client
// end of a pipe name of this system (results as CreateFileA's), 50 for any
// other such name.
HANDLE openPipeClient_(LPCSTR name, DWORD access, DWORD disposition, DWORD flags);
// The socket path of a pipe name of this system, or an empty text with the
// last error (50 no pipe name, 123 a bad name, 206 too long).
std::string pipeSocketPath_(LPCSTR name);

} // namespace win
