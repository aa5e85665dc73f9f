// The pause and the clock of the kernel connection's listener and recovery:
// recovery pauses a second between passes and the listener measures silence
// in seconds. Tests replace both to run the waits short.
#pragma once
#include <cstdint>
#include <ctime>

// Pauses the calling thread for `ms` milliseconds (through the pause hook);
// returns 0.
int puxSleep(int ms);

// Seconds of the listener's clock (time(nullptr) unless a test replaced it).
time_t puxNow();

// Test seam: the pause and the clock (null restores the defaults).
using puxSleepFn = void (*)(int ms);
using puxClockFn = time_t (*)();
void setPuxClockHooks_(puxSleepFn sleepFn, puxClockFn clockFn);
