// Recovery of a registered kernel connection: when the listener finds the
// connection broken, recover walks the master list until a master accepts,
// redoes the SSL handshake and the logon, registers again, and recoverEvents
// delivers the differences between the connection's backups and what the
// kernel now reports as ordinary events. Also the handle forms of the backup
// operations (grid/api/kernel/recoverdata).
#pragma once
#include "grid/api/kernel/puxconn.h"
#include "grid/api/kernel/puxcall.h"
#include "grid/support/xdr/allocgrant.h"
#include "grid/support/xdr/containerrec.h"
#include "grid/support/xdr/hostrec.h"

// Re-establishes the connection (the listener has set the recovering flag):
// one pass a second over the master list, read again from VAK_MASTER_LIST
// after every 10 failed passes. A pass whose host query left the connection
// out of step (its reply late: read and dropped within chanBlockingLimitMs(0),
// dropOwedReply, however many other messages the kernel sends first) counts
// as back only once it is in step again, else it has failed; a close or
// unregister ends that wait within about a second, also inside a message.
// A close or unregister seen before the re-registration ends the passes
// without registering again, and one from a callback of the events the pass
// delivers ends them without waiting for an owed reply. A pass whose
// re-registration's reply does not come in time shuts its connection down
// (the late reply may still register the client there), and so does
// recovery when it gives up after the re-registration (recoverEvents out of
// memory): the kernel releases the registration as the listener ends. 0 when
// the connection is back (or closing),
// else why recovery gave up: 2 (no memory), 3 (the re-registration could not
// be encoded), 19 (the kernel refused it; pux_errno holds its status), 26 (no
// socket), 43 (the logon was refused).
int recover(puxHandle* h);

// Delivers the differences between the backups and the fresh lists: host
// states (event type 4), container states (3), one event with every released
// allocation part (6 for an extended registration, else 2, carrying a copy of
// the client's name), grants (1). The released parts also leave the backups.
// Once a callback has unregistered or closed the connection (the closing
// flag), no event more is delivered, and recover ends its passes. 0, or 2
// when memory runs out.
int recoverEvents(puxHandle* h, allocList* allocs, containerList* containers);

// The backups of the connection (see recoverdata.h). 0, or -1 when memory runs
// out (initRecoverData, addAllocBackup, containerStateChgBackup) or when the
// allocation is not in the backups (hostStateChgBackup).
int initRecoverData(puxHandle* h, allocList* allocs, containerList* containers);
int addAllocBackup(puxHandle* h, allocGrant* grant);
// The payload of an event of type -1 or -2.
void releaseAllocBackup(puxHandle* h, int type, puxReleasedPayload* payload);
int containerStateChgBackup(puxHandle* h, containerStateEvent* ev);
int hostStateChgBackup(puxHandle* h, hostStateEvent* ev);

// The host rows recovery compares host states with: `getHostInfo` of the
// request pattern (the selection "" and no attribute names). Test seam: null
// restores the default.
using recoverHostQueryFn = int (*)(puxHandle* h, hostInfoRow** rows, char*** names);
void setRecoverHostQuery_(recoverHostQueryFn fn);
