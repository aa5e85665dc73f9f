// Destructors of the kernel connection's events: each event type's payload
// released with its record's destructors. The request core, the connection's
// freeing and the event listener use them.
#pragma once
#include "grid/api/kernel/puxcall.h"

// Destroys the payload by the event's type and sets type 0 and payload null.
void clearEvent(puxEvent* ev);
// clearEvent, then frees the record; null does nothing.
void freeEvent(puxEvent* ev);
