// The built-in user32 module and its power-setting registration.
#include "win/user32.h"

#include <atomic>
#include <cstring>
#include <strings.h>

#include "win/lasterror.h"
#include "win/svcctrl.h"

namespace win {

namespace {
// Answers module and export look-ups with the addresses of static objects and of a function in
// this file. builtinUser32_ gives out a handle that isBuiltinUser32_ later recognises by its
// address, and user32ProcAddress_ resolves the one export unless powerRemoved hides it. The
// registration call checks its flags and setting pointer, then leaves the recipient to
// registerPowerSettingRecipient_.
int moduleTag;               // its address is the module handle
int notifyTag;               // its address is the notification handle
// Read only by the look-up: a pointer fetched before the removal, or a direct call, still
// registers.
std::atomic<bool> powerRemoved{false};
const char powerProc[] = "RegisterPowerSettingNotification";
} // namespace

HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient, const GUID* powerSettingGuid, DWORD flags)
{
    if (flags != DEVICE_NOTIFY_SERVICE_HANDLE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (powerSettingGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!registerPowerSettingRecipient_(recipient, powerSettingGuid))
        return nullptr;
    // Every successful registration gets this same handle, so it cannot tell two registrations
    // apart.
    return &notifyTag;
}

HMODULE builtinUser32_(LPCSTR fileName)
{
    if (fileName == nullptr || ::strcasecmp(fileName, "user32.dll") != 0)
        return nullptr;
    return &moduleTag;
}

bool isBuiltinUser32_(HMODULE module)
{
    return module == &moduleTag;
}

FARPROC user32ProcAddress_(LPCSTR procName)
{
    if (procName != nullptr && std::strcmp(procName, powerProc) == 0 && !powerRemoved.load()) {
        RegisterPowerSettingNotificationFn fn = RegisterPowerSettingNotification;
        return reinterpret_cast<FARPROC>(fn);
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

void removeUser32Proc_(LPCSTR procName)
{
    if (procName == nullptr)
        powerRemoved = false;
    else if (std::strcmp(procName, powerProc) == 0)
        powerRemoved = true;
}

} // namespace win
