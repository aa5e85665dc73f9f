// Winsock's address-text conversions: socket address to numeric text and back, in
// the Windows text forms ("a.b.c.d[:port]", "addr[%scope]" or "[addr[%scope]]:port").
// The host-name service's socket-address helpers stand on these two calls.
#pragma once
#include <sys/socket.h>

#include "win/types.h"

namespace win {

inline constexpr int SOCKET_ERROR = -1;

// Protocol information records are not supported: callers pass null.
struct WSAPROTOCOL_INFOA;

// Writes the numeric text of `address` (AF_INET: at least 16 bytes, AF_INET6: at
// least 28) into `text`. The port appears when it is not 0, an IPv6 scope id when it
// is not 0. `*textLength` holds the buffer size on entry and the text length with its
// terminating NUL on return; a short buffer fails with WSAEFAULT and the needed length.
// Returns 0, or SOCKET_ERROR with the error in WSAGetLastError.
int WSAAddressToStringA(sockaddr* address, DWORD addressLength, WSAPROTOCOL_INFOA* protocolInfo,
                        LPSTR text, DWORD* textLength);

// Converts numeric text of `family` into a zeroed socket address in `address`, whose
// size `*addressLength` gives (at least 16 for AF_INET, 28 for AF_INET6; less fails with
// WSAEFAULT and the needed size). IPv4 takes one to four parts in decimal, octal (0...)
// or hex (0x...), optionally ":port"; IPv6 takes "addr", "addr%scope", "[addr]",
// "[addr%scope]" and those in brackets followed by ":port". `*addressLength` receives
// the address's size. Returns 0, or SOCKET_ERROR (WSAEINVAL for text that is no
// address of the family).
int WSAStringToAddressA(LPSTR text, int family, WSAPROTOCOL_INFOA* protocolInfo,
                        sockaddr* address, int* addressLength);

} // namespace win
