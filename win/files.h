// File-system look-ups of the stand-in layer: attributes, directory listing
// (FindFirstFileA/FindNextFileA/FindClose), the current directory and the long
// form of a path. Used by the system layer's directory emulation.
#pragma once
#include "win/types.h"

namespace win {

inline constexpr DWORD MAX_PATH = 260;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    char cFileName[MAX_PATH];
};

// Attributes of an existing path (directory 0x10, read-only 0x01, else normal 0x80);
// INVALID_FILE_ATTRIBUTES with the last error (2, 3, 5...) otherwise.
DWORD GetFileAttributesA(LPCSTR path);

// Starts a listing. The pattern is "<directory>/<name pattern>": "*" and "*.*"
// list every entry ("." and ".." included), any other name pattern is matched as
// a shell wildcard. Returns a handle for FindNextFileA, or INVALID_HANDLE_VALUE
// with the last error (2 when nothing matches, 3 for a missing directory).
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data);
// Next entry; FALSE with last error 18 at the end.
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
BOOL FindClose(HANDLE find);

// The current directory into `buf`; returns its length, the size needed
// (terminator included) when `size` is too small, or 0 with the last error.
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buf);

// The long form of an existing path: paths here have no short forms, so the
// long form is the path itself. Same return convention as GetCurrentDirectoryA.
DWORD GetLongPathNameA(LPCSTR shortPath, LPSTR longPath, DWORD size);

} // namespace win
