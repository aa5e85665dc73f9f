// File handles of the stand-in layer: CreateFileA, the one open call for files
// (read access; a final symbolic link refused when FILE_FLAG_OPEN_REPARSE_POINT
// is given) and for the client end of a named pipe; ReadFile and WriteFile on
// every handle that stands for a descriptor (files, named-pipe clients, the
// anonymous pipes and standard handles of win/createprocess); the handle's file
// type; and loading a shared library from the very file a handle holds, so that
// a file checked through its handle is the file loaded.
#pragma once
#include <string>
#include "win/handle.h"
#include "win/library.h"
#include "win/security.h"  // access rights: GENERIC_READ, GENERIC_WRITE, FILE_READ_DATA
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

// Opens a named-pipe client or an existing file; INVALID_HANDLE_VALUE with the
// last error on failure; close with CloseHandle. The security attributes and
// the share mode are not used.
// - "\\\\.\\pipe\\NAME" and "\\\\HOST\\pipe\\NAME": the client end of that pipe
//   (win/pipe.h): GENERIC_READ and/or GENERIC_WRITE, OPEN_EXISTING and no flags
//   (else 50); 2 when no server listens, 231 when every instance is busy, 123
//   for a pipe name that is no name of this system, 5 for a server that is
//   neither the super-user nor this user. Other names that start with two
//   backslashes (devices, network paths) give 50.
// - any other name is a file path, opened for reading: GENERIC_READ or
//   FILE_READ_DATA and OPEN_EXISTING only (else 50). With
//   FILE_FLAG_OPEN_REPARSE_POINT a symbolic link is not followed and gives 1921.
//   A directory needs FILE_FLAG_BACKUP_SEMANTICS (else 5).
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, const void* securityAttributes,
                   DWORD disposition, DWORD flags, HANDLE templateFile);

// Reads and writes any descriptor handle; overlapped I/O is not supported (the
// last argument must be null, else 50); other objects give 6.
// - A named pipe (either end) moves one message per call: a message longer than
//   the buffer gives its first `size` bytes and FALSE with 234, and the next
//   read gives the rest (again 234 while it does not fit).
// - At the end of a pipe (the other end closed) a read gives FALSE with 109; at
//   the end of a file it gives TRUE with 0 bytes.
// - A write to a pipe whose reading end is closed gives 232 (never SIGPIPE); a
//   write to a handle opened for reading only gives 5.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, void* overlapped);
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, void* overlapped);

// FILE_TYPE_DISK for a regular file, FILE_TYPE_CHAR for a device, FILE_TYPE_PIPE
// for a pipe or socket, FILE_TYPE_UNKNOWN (last error 0) for anything else and
// with last error 6 for a handle that stands for no descriptor.
DWORD GetFileType(HANDLE file);

// Loads the shared library held by a file handle (not its name, which may have
// changed since it was opened). Null with last error 126 when it cannot be loaded.
HMODULE loadLibraryFromFile_(HANDLE file);

// ---- Layer-internal ----

// The object of every handle that stands for a descriptor: files of
// CreateFileA, named-pipe clients (win/pipe), pipe ends and standard handles
// (win/createprocess). Each module derives its own kind; ReadFile, WriteFile and
// GetFileType serve them all through the descriptor.
struct ioObject : kernelObject {
    int fd;
    bool owned;  // the object closes `fd` when it goes
    std::string rest;  // a message's bytes that a short read left for the next read
    ioObject(int f, bool own) : fd(f), owned(own) {}
    ~ioObject() override;
    int waitFd() override { return -1; }
    bool tryAcquire() override { return false; }
};

// The descriptor behind a handle of CreateFileA's file branch, or -1 with last
// error 6.
int fileHandleFd_(HANDLE file);

} // namespace win
