// Loading of shared libraries in the stand-in layer: LoadLibraryA, FreeLibrary and
// GetProcAddress over the dynamic loader.
#pragma once
#include "win/types.h"

namespace win {

using HMODULE = void*;
using FARPROC = void (*)();

// Null with last error 126 when the library cannot be loaded.
HMODULE LoadLibraryA(LPCSTR fileName);
BOOL FreeLibrary(HMODULE module);
// Null with last error 127 when the symbol is missing.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

} // namespace win
