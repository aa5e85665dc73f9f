// The channel engine's client port range and its used-port set.
#include "grid/support/net/chanports.h"

// Tracks which client ports are taken by their offset from the low port; marking and querying
// share one range check, so both do nothing or give 0 until a range is set.
chanPortRange chanClientPorts = {0, 0, nullptr};

namespace {

bool inRange(int port)
{
    return chanClientPorts.used != nullptr && port >= chanClientPorts.low && port <= chanClientPorts.high;
}

} // namespace

int chanPortRangeSet_(int low, int high)
{
    // Cleared before the check, so a rejected range also drops the one that was set before.
    chanPortRangeClear_();
    if (low < 1 || high > 65535 || low > high) {
        return -1;
    }
    chanClientPorts.low = low;
    chanClientPorts.high = high;
    // Ports 5000..5600 give 600 / 256 + 1 = 3 words.
    chanClientPorts.used = bsCreate((high - low) / 256 + 1);
    return 0;
}

void chanPortRangeClear_()
{
    if (chanClientPorts.used != nullptr) {
        bsFree(chanClientPorts.used);
    }
    chanClientPorts = {0, 0, nullptr};
}

int chanPortRangeActive_()
{
    return chanClientPorts.used != nullptr && chanClientPorts.low != 0 && chanClientPorts.high != 0 ? 1 : 0;
}

int chanPortMarkUsed_(int port)
{
    if (!inRange(port)) {
        return 0;
    }
    // In a range starting at 5000, port 5003 becomes member 3.
    return bsAdd(chanClientPorts.used, port - chanClientPorts.low);
}

void chanPortMarkFree_(int port)
{
    if (inRange(port)) {
        bsRemove(chanClientPorts.used, port - chanClientPorts.low);
    }
}

int chanPortIsUsed_(int port)
{
    return inRange(port) && bsIsMember(chanClientPorts.used, port - chanClientPorts.low) != 0 ? 1 : 0;
}
