// The built-in kernel32 module and its table of functions.
#include "win/kernel32.h"

#include <atomic>
#include <cstring>
#include <strings.h>
#include "win/jobobject.h"
#include "win/lasterror.h"

namespace win {

namespace {

// Answers module and function lookups from a static table instead of a loaded library file. A
// known name yields a handle, which is later recognised by identity alone; the function lookup
// takes no handle, so its caller has to settle the module first.
char moduleTag;  // its address is the module handle
std::atomic<bool> emptied{false};

struct builtinProc {
    const char* name;
    FARPROC proc;
};
const builtinProc procs[] = {
    {"IsProcessInJob", reinterpret_cast<FARPROC>(&IsProcessInJob)},
};

} // namespace

HMODULE kernel32Module_(LPCSTR fileName)
{
    if (fileName == nullptr)
        return nullptr;
    if (strcasecmp(fileName, "kernel32.dll") != 0 && strcasecmp(fileName, "kernel32") != 0)
        return nullptr;
    return &moduleTag;
}

bool isKernel32Module_(HMODULE module) { return module == &moduleTag; }

FARPROC kernel32Proc_(LPCSTR procName)
{
    // Function names must match in exact case, unlike module names; null, unknown names and an
    // emptied module share one error.
    if (procName != nullptr && !emptied.load())
        for (const auto& p : procs)
            if (std::strcmp(p.name, procName) == 0)
                return p.proc;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

void setKernel32Empty_(bool empty) { emptied.store(empty); }

} // namespace win
