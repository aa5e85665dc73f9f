// Dynamic loader behind the library calls.
#include "win/library.h"

#include <dlfcn.h>
#include "win/kernel32.h"
#include "win/lasterror.h"
#include "win/user32.h"

namespace win {

// Works with three kinds of module: the built-in user32 and kernel32, each recognised by its own
// check, and libraries opened through dlopen. The built-ins are tested first in all three calls,
// so their handles are not passed on to dlclose or dlsym. A null argument is refused with a last
// error before it gets that far.
HMODULE LoadLibraryA(LPCSTR fileName)
{
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Built-in "user32.dll" (win/user32.h).
    if (HMODULE user32 = builtinUser32_(fileName))
        return user32;
    if (HMODULE builtin = kernel32Module_(fileName))  // the built-in "kernel32.dll"
        return builtin;
    void* h = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return h;
}

BOOL FreeLibrary(HMODULE module)
{
    // Freeing a built-in module does nothing and reports success, so its handle still works with
    // GetProcAddress afterwards.
    if (isBuiltinUser32_(module) || isKernel32Module_(module))
        return TRUE_;
    if (module == nullptr || dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE_;
    }
    return TRUE_;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
{
    if (module == nullptr || procName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (isBuiltinUser32_(module))
        return user32ProcAddress_(procName);
    if (isKernel32Module_(module))
        return kernel32Proc_(procName);
    void* sym = dlsym(module, procName);
    if (sym == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

} // namespace win
