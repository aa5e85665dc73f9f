// The stand-in layer's last-error slot: one thread-local word behind GetLastError,
// SetLastError and WSAGetLastError, and the maps from errno and resolver codes to
// Windows codes that every failing stand-in call uses.
#pragma once
#include "win/types.h"

namespace win {

DWORD GetLastError();
void SetLastError(DWORD code);
int WSAGetLastError();
void WSASetLastError(int code);

// Windows code for an errno value of a file or system call (ENOENT -> 2, EACCES -> 5, ...).
DWORD errnoToWinError(int err);
// Windows Sockets code for an errno value of a socket call (ECONNREFUSED -> 10061, ...).
DWORD errnoToWsaError(int err);
// Windows Sockets code for a getaddrinfo/getnameinfo result (EAI_NONAME -> 11001, ...).
DWORD eaiToWsaError(int eai);

// Sets the last error from errno (file/system flavour) and returns the code.
DWORD setLastErrorFromErrno(int err);
// Sets the last error from errno (socket flavour) and returns the code.
DWORD setWsaErrorFromErrno(int err);

} // namespace win
