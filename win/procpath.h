// Process image look-ups of the stand-in layer: the modules of a process (here
// only its main image) and the image's full path and file name, read from the
// process's executable link. Used by the system layer's process-path helpers.
#pragma once
#include "win/library.h"
#include "win/types.h"

namespace win {

// The handle of the process's main image in `modules[0]` when `cb` holds one
// HMODULE; `*needed` is the bytes all modules need (one here). A process handle
// of this layer or GetCurrentProcess(); an ended process gives 87.
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, DWORD* needed);
// The full path of the image (module of EnumProcessModules or null) in `name`,
// cut to `size` - 1 characters; returns the characters written, 0 with the last
// error on failure (5 when the image of another user's process cannot be read).
DWORD GetModuleFileNameExA(HANDLE process, HMODULE module, LPSTR name, DWORD size);
// As GetModuleFileNameExA with the file name only.
DWORD GetModuleBaseNameA(HANDLE process, HMODULE module, LPSTR name, DWORD size);

} // namespace win
