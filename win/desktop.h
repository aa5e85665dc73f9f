// Window stations and desktops of the stand-in layer: recorded objects under the
// state root ("desktops/<kind>-<name>") that keep the access list set on them
// with SetUserObjectSecurity. The process's window station is "WinSta0" and the
// calling thread's desktop "Default"; both exist from the first call. The system
// layer's desktop calls use these (docs/winstate-accounts.md).
#pragma once
#include "win/security.h"
#include "win/sync.h"
#include "win/types.h"

namespace win {

using HWINSTA = HANDLE;
using HDESK = HANDLE;
inline constexpr DWORD DESKTOP_ALL_ACCESS = 0x01FF;
inline constexpr DWORD MAXIMUM_ALLOWED_DESK = 0x02000000;  // MAXIMUM_ALLOWED

// The window station of this process (a handle that needs no closing), or null
// with the last error of its record.
HWINSTA GetProcessWindowStation();
// The desktop of thread `threadId` (only the calling thread's id; else 87).
HDESK GetThreadDesktop(DWORD threadId);
// Opens a recorded desktop by name (case-blind): a handle for CloseDesktop, or
// null with 2 when none was created.
HDESK OpenDesktopA(LPCSTR name, DWORD flags, BOOL inherit, DWORD access);
// Opens the desktop `name`, recording it first when it does not exist. Only the
// default device and mode (null) are supported (else 50).
HDESK CreateDesktopA(LPCSTR name, LPCSTR device, void* devmode, DWORD flags, DWORD access,
                     LPSECURITY_ATTRIBUTES attributes);
BOOL CloseDesktop(HDESK desktop);
// The object's access list in a self-relative descriptor (DACL_SECURITY_INFORMATION
// only, else 50); a buffer of fewer than `*needed` bytes gives 122 with the size.
BOOL GetUserObjectSecurity(HANDLE object, SECURITY_INFORMATION* info, PSECURITY_DESCRIPTOR sd, DWORD length,
                           DWORD* needed);
// Keeps the descriptor's access list (a present null list: open to everyone) on
// the object's record.
BOOL SetUserObjectSecurity(HANDLE object, SECURITY_INFORMATION* info, PSECURITY_DESCRIPTOR sd);
// Number of OpenDesktopA and CreateDesktopA calls in this process (tests).
unsigned long desktopCalls_();

} // namespace win
