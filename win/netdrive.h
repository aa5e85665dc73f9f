// Network drives of the stand-in layer: connecting a share of another host to a
// drive letter and cancelling the connection. The shares that exist and the
// connections made are kept in the state file "netdrives" under the state root
// (format in docs/winstate-accounts.md); nothing is mounted, the letters only
// name the connection.
#pragma once
#include "win/types.h"
#include "win/wnet.h"

namespace win {

inline constexpr DWORD RESOURCETYPE_DISK = 1;
inline constexpr DWORD CONNECT_UPDATE_PROFILE = 0x1;
inline constexpr DWORD CONNECT_REDIRECT = 0x80;
inline constexpr DWORD CONNECT_LOCALDRIVE = 0x100;

inline constexpr DWORD ERROR_BAD_NET_NAME = 67;
inline constexpr DWORD ERROR_NO_MORE_DEVICES = 1200;

struct NETRESOURCEA {
    DWORD dwScope;
    DWORD dwType;
    DWORD dwDisplayType;
    DWORD dwUsage;
    LPSTR lpLocalName;
    LPSTR lpRemoteName;
    LPSTR lpComment;
    LPSTR lpProvider;
};

// Connects `resource->lpRemoteName` ("\\\\server\\share", a disk resource) with
// the caller's own credentials (user and password must be null, else 50). No
// local name with CONNECT_REDIRECT: the first free letter from Z: down to D: is
// chosen (an existing connection of the share is reused) and written, as "Z:",
// to `accessName`; `*resultFlags` gets CONNECT_LOCALDRIVE. A share the state
// file does not list gives 67; no free letter 1200; a short access buffer 234
// with `*bufferSize` the size needed. Returns the error code.
DWORD WNetUseConnectionA(void* owner, NETRESOURCEA* resource, LPCSTR password, LPCSTR user, DWORD flags,
                         LPSTR accessName, DWORD* bufferSize, DWORD* resultFlags);
// Cancels the connection of a drive ("Z:"); a drive without one gives 2250.
DWORD WNetCancelConnection2A(LPCSTR name, DWORD flags, BOOL force);

} // namespace win
