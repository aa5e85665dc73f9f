// System information of the Windows stand-in: the temporary directory, the
// computer name, the operating-system version and Sleep, with the Windows
// names, arguments and size rules. The system layer's start-up and the
// configuration reader call them.
#pragma once
#include "win/clock.h"
#include "win/types.h"

namespace win {

using LPDWORD = DWORD*;

inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
// Longest computer name this layer reports (the longest Linux host name).
inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 64;

inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;   // set by the caller to sizeof(OSVERSIONINFOA)
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];      // service-pack text, NUL-terminated
};

struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;   // set by the caller to sizeof(OSVERSIONINFOEXA)
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;           // VER_NT_WORKSTATION, VER_NT_DOMAIN_CONTROLLER, VER_NT_SERVER
    BYTE wReserved;
};

// Writes TMPDIR (else /tmp) with a trailing '/' into `buffer`. Returns the length
// without the NUL; when `bufferLength` is too small, the size needed with the NUL
// and nothing written; 0 with the last error set on failure.
DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);

// Writes the host name up to its first '.' into `buffer`; `*size` is the buffer
// size in characters on entry and the name's length without NUL on return.
// A short buffer gives FALSE_ with ERROR_BUFFER_OVERFLOW and `*size` the size
// needed with the NUL.
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);

// Fills the version record: NT family 6.1 (build 7601, workstation), or what the
// state file "version" under the state root says. The record's size field must
// hold its own size, else ERROR_INSUFFICIENT_BUFFER; a malformed state file gives
// ERROR_INVALID_DATA. TRUE_ or FALSE_ with the last error set.
BOOL GetVersionExA(OSVERSIONINFOA* info);
BOOL GetVersionExA(OSVERSIONINFOEXA* info);

// Suspends the calling thread for `milliseconds` (0 yields; 0xFFFFFFFF, INFINITE,
// never returns).
void Sleep(DWORD milliseconds);

// GetTickCount (milliseconds since the machine started) is in win/clock.h.

} // namespace win
