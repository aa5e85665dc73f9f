// File handles of the stand-in layer: CreateFileA for reading an existing file
// (a final symbolic link refused when FILE_FLAG_OPEN_REPARSE_POINT is given), the
// handle's file type, and loading a shared library from the very file a handle
// holds, so that a file checked through its handle is the file loaded.
#pragma once
#include "win/library.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;

inline constexpr DWORD FILE_TYPE_UNKNOWN = 0;
inline constexpr DWORD FILE_TYPE_DISK = 1;
inline constexpr DWORD FILE_TYPE_CHAR = 2;
inline constexpr DWORD FILE_TYPE_PIPE = 3;

// The name of a symbolic link opened with FILE_FLAG_OPEN_REPARSE_POINT.
inline constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;

// Opens an existing file for reading: GENERIC_READ (0x80000000) or FILE_READ_DATA
// (1) and OPEN_EXISTING only (else 50). With FILE_FLAG_OPEN_REPARSE_POINT a
// symbolic link is not followed and gives 1921. A directory needs
// FILE_FLAG_BACKUP_SEMANTICS (else 5). INVALID_HANDLE_VALUE with the last error
// on failure; close with CloseHandle.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, const void* securityAttributes,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
// FILE_TYPE_DISK for a regular file, FILE_TYPE_CHAR for a device, FILE_TYPE_PIPE
// for a pipe or socket, FILE_TYPE_UNKNOWN (last error 0) for anything else and
// with last error 6 for a handle that is not a file's.
DWORD GetFileType(HANDLE file);

// Loads the shared library held by a file handle (not its name, which may have
// changed since it was opened). Null with last error 126 when it cannot be loaded.
HMODULE loadLibraryFromFile_(HANDLE file);

// The descriptor behind a file handle, or -1 with last error 6 (layer-internal).
int fileHandleFd_(HANDLE file);

} // namespace win
