// The client port range of VAK's channel engine: the low and high port of the
// range client sockets are bound in, and the used-port set (bit i for port
// low + i). The engine's set-up fills it; the blocking client sockets read it.
// While no range is set (the state at process start) client sockets take any port.
#pragma once
#include <cstdint>

#include "grid/support/core/bitset.h"

struct chanPortRange {
    int32_t low;     // first port of the range, 0 for none
    int32_t high;    // last port of the range, 0 for none
    bitSet* used;    // ports of the range in use, null while no range is set
};

// The process's range; touched by the channel owner's thread only.
extern chanPortRange chanClientPorts;

// Sets the range (used only when both ports are non-zero and low <= high) with an
// empty used-port set of (high - low) / 256 + 1 words; a range already set is
// replaced. 0, or -1 (range left empty) for ports outside 1..65535 or low > high.
int chanPortRangeSet_(int low, int high);
// Empties the range and frees its set.
void chanPortRangeClear_();
// 1 when a range is set.
int chanPortRangeActive_();
// Marks a port of the range used or free; ports outside the range are ignored.
// chanPortMarkUsed_ gives -1 when the set cannot grow.
int chanPortMarkUsed_(int port);
void chanPortMarkFree_(int port);
// 1 when the port lies in the range and is marked used.
int chanPortIsUsed_(int port);
