// System time and time zone of the stand-in layer: GetSystemTimeAsFileTime and
// GetTimeZoneInformation, used by the POSIX time calls of the system layer.
// Tests can fix the system time through setSystemFileTime_.
#pragma once
#include "win/types.h"

namespace win {

// 100-nanosecond intervals since 1601-01-01 UTC, as two 32-bit halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct SYSTEMTIME {
    WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

// Bias in minutes west of UTC; only Bias and DaylightBias are filled in.
struct TIME_ZONE_INFORMATION {
    LONG Bias;
    char StandardName[64];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    char DaylightName[64];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
};

inline constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
inline constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
inline constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
inline constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFF;

// 100-ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t fileTimeUnixEpoch = 116444736000000000ULL;

void GetSystemTimeAsFileTime(FILETIME* ft);
// Fills the bias of local time and returns the daylight state (0, 1 or 2), or
// TIME_ZONE_ID_INVALID with last error 87 for a null record.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* tzi);

// Test seam: with a non-null `ft` the system time stays at that value; null
// returns to the real clock.
void setSystemFileTime_(const FILETIME* ft);

// Milliseconds since the system started (CLOCK_BOOTTIME), wrapping after 49.7 days.
DWORD GetTickCount();

} // namespace win
