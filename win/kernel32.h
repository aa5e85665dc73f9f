// The built-in "kernel32.dll" of the stand-in's library calls: LoadLibraryA of
// that name (any case, with or without ".dll") gives a module without a file,
// whose GetProcAddress knows the functions the system layer looks up at run
// time (IsProcessInJob). A test can empty it, as on a system that lacks them.
#pragma once
#include "win/library.h"
#include "win/types.h"

namespace win {

// The module for "kernel32.dll", or null for any other name.
HMODULE kernel32Module_(LPCSTR fileName);
bool isKernel32Module_(HMODULE module);
// A function of the built-in module, or null with 127.
FARPROC kernel32Proc_(LPCSTR procName);
// Test hook: while set, the module has no functions.
void setKernel32Empty_(bool empty);

} // namespace win
