// Named-pipe client calls of the stand-in layer: open a pipe by its Windows name,
// wait for a busy pipe, switch to message reads, write and read messages.
// A pipe "\\\\.\\pipe\\NAME" is the local sequenced-packet socket
// <state root>/pipe/NAME; "\\\\HOST\\pipe\\NAME" is <state root>/hosts/HOST/pipe/NAME
// (docs/nt-posix.md). Each write is one message. The server must run as the
// super-user or as the client's own user, else the open is refused (5).
// Handles are closed with CloseHandle.
#pragma once
#include "win/types.h"

namespace win {

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x0;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x0;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFFu;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;

// Opens a pipe client end. Only pipe names with OPEN_EXISTING are supported
// (other names: 50). 2 when no server listens, 231 when every instance is busy,
// 123 for a name that is no pipe name of this system.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flags, HANDLE templateFile);

// Waits until an instance of the pipe can be connected: up to `timeout` ms
// (NMPWAIT_USE_DEFAULT_WAIT: 50 ms). FALSE with 2 (no such pipe) or 121 (time-out).
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout);

// Only the read mode may be set (byte or message; the other arguments must be null).
BOOL SetNamedPipeHandleState(HANDLE pipe, DWORD* mode, DWORD* maxCollectionCount,
                             DWORD* collectDataTimeout);

// One message. Overlapped I/O is not supported (the last argument must be null).
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, void* overlapped);
// In message mode a message longer than the buffer gives its first `size` bytes and
// FALSE with 234; the rest of it is lost. 0 bytes read means the server closed (109).
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, void* overlapped);

} // namespace win
