// System time from the real-time clock, or the fixed time a test set.
#include "win/clock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "win/lasterror.h"

namespace win {

namespace {
// The flag alone chooses the source of the system time, so a fixed time of zero still counts as
// fixed. GetTimeZoneInformation and GetTickCount read neither variable and keep following the real
// clocks.
std::atomic<bool> fixedSet{false};
std::atomic<uint64_t> fixedTime{0};
}

void GetSystemTimeAsFileTime(FILETIME* ft)
{
    if (ft == nullptr)
        return;
    uint64_t t;
    if (fixedSet.load()) {
        t = fixedTime.load();
    } else {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        // Everything is counted in units of 100 ns: a second holds 10,000,000 of them, and
        // nanoseconds are divided by 100, dropping the rest. One second after the 1970 epoch gives
        // 116444736010000000.
        t = fileTimeUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * 10000000ULL +
            static_cast<uint64_t>(ts.tv_nsec) / 100U;
    }
    ft->dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFFU);
    ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* tzi)
{
    if (tzi == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }
    std::memset(tzi, 0, sizeof *tzi);
    time_t now = time(nullptr);
    struct tm lt{};
    if (localtime_r(&now, &lt) == nullptr) {
        setLastErrorFromErrno(errno);
        return TIME_ZONE_ID_INVALID;
    }
    // Windows keeps the standard bias in Bias and the daylight shift apart.
    long offsetMin = lt.tm_gmtoff / 60;
    if (lt.tm_isdst > 0) {
        // tm_gmtoff counts seconds east of UTC with the daylight shift included, while Bias runs
        // west without it. At UTC+2 in summer offsetMin is 120, so Bias is -60 and, with
        // DaylightBias, the total is -120.
        tzi->Bias = static_cast<LONG>(-(offsetMin - 60));
        tzi->DaylightBias = -60;
    } else {
        tzi->Bias = static_cast<LONG>(-offsetMin);
    }
    std::snprintf(tzi->StandardName, sizeof tzi->StandardName, "%s", tzname[0] ? tzname[0] : "");
    std::snprintf(tzi->DaylightName, sizeof tzi->DaylightName, "%s", tzname[1] ? tzname[1] : "");
    if (daylight == 0)
        return TIME_ZONE_ID_UNKNOWN;
    return lt.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

void setSystemFileTime_(const FILETIME* ft)
{
    if (ft == nullptr) {
        fixedSet.store(false);
        return;
    }
    // The value goes in before the flag, so a reader that sees the flag set by a first call cannot
    // pick up the initial zero.
    fixedTime.store((static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime);
    fixedSet.store(true);
}

DWORD GetTickCount()
{
    struct timespec ts;
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        return 0;
    // The sum is made in 64 bits and the cast keeps the low 32, which makes the count wrap to 0
    // after 4294967295.
    return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

} // namespace win
