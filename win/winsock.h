// Windows Sockets start-up and clean-up of the stand-in layer. Linux sockets need
// no start-up; the calls keep the version check and the start-up count, and a
// test hook can make WSAStartup fail.
#pragma once
#include "win/types.h"

namespace win {

inline constexpr WORD MAKEWORD(BYTE low, BYTE high)
{
    return static_cast<WORD>(low | (static_cast<WORD>(high) << 8));
}

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};
using LPWSADATA = WSADATA*;

// 0, or a Windows Sockets error: 10092 for a version below 2.0, 10014 for a
// null record, the forced code while the test hook is set.
int WSAStartup(WORD versionRequested, LPWSADATA data);
// 0, or SOCKET_ERROR (-1) with 10093 when there was no matching start-up.
int WSACleanup();

// Test hook: while `code` is non-zero every WSAStartup fails with it.
void setWsaStartupFailure_(int code);
// Number of start-ups not yet cleaned up.
int wsaStartupCount_();

} // namespace win
