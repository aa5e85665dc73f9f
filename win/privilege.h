// Token privileges and the caller's user name in the stand-in layer: privilege
// names and their locally unique ids, enabling privileges in a token, and
// GetUserNameA. Privileges follow the token's user: a token of the super-user
// (uid 0) holds every privilege, any other token holds none
// (docs/winstate-accounts.md). Used by the system layer's process start to
// enable the privileges that starting processes as other users needs.
#pragma once
#include "win/types.h"

namespace win {

inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;

inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x1;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x4;

inline constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];  // PrivilegeCount entries
};

// The id of a privilege name ("SeTcbPrivilege", any case). `systemName` must be
// null, empty or this computer (else 50); an unknown name gives 1313.
BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, LUID* luid);

// Enables or disables the privileges of `newState` in a token of
// OpenProcessToken or OpenThreadToken (another handle: 6). Succeeds whenever the
// request is well formed; the last error then tells the outcome: 0 when the
// token holds every privilege named, ERROR_NOT_ALL_ASSIGNED (1300) when it
// lacks one (that one is left as it is). An id that names no privilege gives
// 1313 and changes nothing. Only a null `previousState` is supported (else 50).
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, const TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength);

// The account name (without domain) of the calling thread's token, or of the
// process token when the thread has none. `*size` is the buffer's size in
// characters; on success it becomes the name's length with its NUL. A short
// buffer gives FALSE with 122 and `*size` set to the size needed.
BOOL GetUserNameA(LPSTR buffer, DWORD* size);

} // namespace win
