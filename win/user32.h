// The built-in "user32.dll" of the stand-in layer: LoadLibraryA gives it without
// loading anything, and GetProcAddress finds its one export here,
// RegisterPowerSettingNotification, which a service uses for monitor-power
// notifications (win/svcctrl.h delivers them). Tests can remove the export to
// see a service go on without it.
#pragma once
#include <cstdint>

#include "win/library.h"
#include "win/types.h"

namespace win {

// The monitor's power state {02731015-4510-4526-99E6-E5A17EBD1AEA}; the data of
// its notification is one DWORD, 0 off and 1 on.
inline constexpr GUID GUID_MONITOR_POWER_ON = {
    0x02731015, 0x4510, 0x4526, {0x99, 0xE6, 0xE5, 0xA1, 0x7E, 0xBD, 0x1A, 0xEA}};

inline constexpr DWORD PBT_POWERSETTINGCHANGE = 0x8013;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 1;

// The event data of a power-setting change: the setting, the data's length and
// the data (DataLength bytes from Data on).
struct POWERBROADCAST_SETTING {
    GUID PowerSetting;
    DWORD DataLength;
    BYTE Data[1];
};

using HPOWERNOTIFY = void*;
using RegisterPowerSettingNotificationFn = HPOWERNOTIFY (*)(HANDLE recipient, const GUID* powerSettingGuid,
                                                            DWORD flags);

// Delivers changes of the setting to the service whose extended handler
// registered `recipient` (flags must be DEVICE_NOTIFY_SERVICE_HANDLE, else 50; a
// recipient that is no such status handle: 6). Null with the last error on failure.
HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient, const GUID* powerSettingGuid, DWORD flags);

// ---- Layer-internal: the built-in module ----

// The module LoadLibraryA gives for "user32.dll" (any case), or null for another name.
HMODULE builtinUser32_(LPCSTR fileName);
// True for the module builtinUser32_ gives.
bool isBuiltinUser32_(HMODULE module);
// The export's address, or null with last error 127.
FARPROC user32ProcAddress_(LPCSTR procName);
// Test hook: removes the export of that name (null: restores every export).
void removeUser32Proc_(LPCSTR procName);

} // namespace win
