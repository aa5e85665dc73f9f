// WSAStartup / WSACleanup.
#include "win/winsock.h"

#include <atomic>
#include <cstdio>
#include "win/lasterror.h"

namespace win {

namespace {
// Keeps a count of successful start-ups and a code that forces start-ups to fail, both atomic so
// that threads need no lock. WSAStartup raises the count only on its success path, so a failed
// call needs no WSACleanup, which lowers the count by one.
std::atomic<int> forcedFailure{0};
std::atomic<int> startups{0};
}

int WSAStartup(WORD versionRequested, LPWSADATA data)
{
    if (int forced = forcedFailure.load())
        return forced;
    if (data == nullptr)
        return static_cast<int>(WSAEFAULT);
    // The major version is in the low byte: 0x0202 is 2.2, and 0x0101 has major 1 and is refused.
    BYTE major = static_cast<BYTE>(versionRequested & 0xFF);
    BYTE minor = static_cast<BYTE>(versionRequested >> 8);
    data->wHighVersion = MAKEWORD(2, 2);
    if (major < 2) {
        data->wVersion = MAKEWORD(2, 2);
        return static_cast<int>(WSAVERNOTSUPPORTED);
    }
    // Versions 2.0 to 2.2 are echoed; a higher request such as 3.0 is answered with 2.2.
    data->wVersion = (major == 2 && minor <= 2) ? versionRequested : MAKEWORD(2, 2);
    std::snprintf(data->szDescription, sizeof data->szDescription, "%s", "WinSock 2.0");
    std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "%s", "Running");
    ++startups;
    return 0;
}

int WSACleanup()
{
    int n = startups.load();
    // A failed exchange reloads n, so the test against zero is repeated with the current count and
    // racing clean-ups cannot take it below zero.
    while (n > 0 && !startups.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) {
        WSASetLastError(static_cast<int>(WSANOTINITIALISED));
        return -1;
    }
    return 0;
}

void setWsaStartupFailure_(int code) { forcedFailure = code; }
int wsaStartupCount_() { return startups.load(); }

} // namespace win
