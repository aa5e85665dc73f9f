// File mappings of the stand-in layer: named mappings another process published,
// opened and mapped for reading over POSIX shared memory. The object of mapping
// name N is the shared-memory object "/zorwin-N" ('/' and '\\' in N read '_').
// The system layer's shared-strings reader uses these.
#pragma once
#include <cstddef>
#include <string>
#include "win/types.h"

namespace win {

inline constexpr DWORD FILE_MAP_READ = 0x0004;

// Opens the mapping `name` for FILE_MAP_READ (other access: 50): a handle for
// CloseHandle, or null with 2 when nobody published it.
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);
// Maps `bytes` (0: the whole object) from `offset` for reading. A view past the
// object's end gives 5 (reading it would fault).
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, size_t bytes);
// Unmaps a view of MapViewOfFile (another address: 487).
BOOL UnmapViewOfFile(const void* view);

// ---- Test hooks ----
// The shared-memory object name of mapping `name`.
std::string fileMappingObjectName_(const char* name);
// Publishes `size` bytes (at least `length`) with `data` at the start, as the
// other process would: TRUE_ or FALSE_ with the last error. Remove it with
// removeFileMapping_.
BOOL publishFileMapping_(const char* name, const void* data, size_t length, size_t size);
void removeFileMapping_(const char* name);

} // namespace win
