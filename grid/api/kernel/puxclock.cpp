/*
 * Pause and clock calls go through two atomic function pointers, so they can be swapped while
 * other threads read them; a pause of zero or less returns without calling its hook.
 */
#include "grid/api/kernel/puxclock.h"

#include <atomic>

#include "win/system.h"

namespace {

void defaultSleep(int ms)
{
    win::Sleep(static_cast<win::DWORD>(ms));
}

time_t defaultClock()
{
    return time(nullptr);
}

std::atomic<puxSleepFn> sleepHook{defaultSleep};
std::atomic<puxClockFn> clockHook{defaultClock};

}  // namespace

int puxSleep(int ms)
{
    if (ms > 0)
        sleepHook.load()(ms);
    return 0;
}

time_t puxNow()
{
    return clockHook.load()();
}

void setPuxClockHooks_(puxSleepFn sleepFn, puxClockFn clockFn)
{
    sleepHook.store(sleepFn != nullptr ? sleepFn : defaultSleep);
    clockHook.store(clockFn != nullptr ? clockFn : defaultClock);
}
