// Per-process helpers: request reference codes, random bytes from the operating
// system, the text of a child's wait status and the clock-tick scale of CPU times.
// Used by the QEV and DOK clients and the process layer.
#pragma once
#include <cstdint>

// The next request reference code, 1 to 32759. The first call starts from
// (process id modulo 1638) x 20; after 32759 comes 1.
int nextRefCode_();
// `word` with a second reference counter (advanced like nextRefCode_'s) ORed into
// its upper 16 bits.
uint32_t addRefCode_(uint32_t word);
// Fills `buf` with `count` random bytes from the operating system. Returns the
// count, or -1 with zrerrno set (ZRE_BAD_ARGS, ZRE_MISC_SYS) when it cannot.
int fillRandomBytes_(void* buf, int count);

inline constexpr int waitStatusTextSize = 128;
// "Exited with code %d", "Terminated by signal %d", "Stopped by signal %d",
// "Core dump" or "Invalid status %d" for a wait status, in a static 128-byte buffer
// (valid until the next call).
const char* waitStatusText_(int status);
// Clock ticks per second by which CPU times are scaled: 1.
int getClockTicks_();
