// Host, client and allocation queries of the kernel client: the host
// information (request 35, reply 36) through the request pattern and, for
// recovery, through the core's read loop of the callers without the lock; the
// registered clients (49/50), from which the service-controller client takes
// the controller's address; the allocations (100/101 and the extended 217/218).
#pragma once
#include "grid/support/xdr/allocgrant.h"
#include "grid/support/xdr/hostrec.h"
#include "grid/support/xdr/svcrec.h"

struct puxHandle;

// A host-information query: the selection text (null is sent as "") and the
// attribute names, null-terminated (null for none).
struct puxHostQuery {
    const char* selection;
    char* const* names;
};

// The rows of the hosts the query selects: the result is the row count, *rows
// the rows (count + 1, the last zeroed; null for none) and *names the reply's
// attribute names, null-terminated (null for none); the caller frees them with
// pux_freehostinfo. -1 with pux_errno 1, 2, 3, the exchange's number or the
// reply's status (outputs untouched).
int pux_queryhostinfo(puxHandle* h, const puxHostQuery* query, hostInfoRow** rows, char*** names);
// The same for recovery, which owns the connection: one send and receives
// through callpuxkd_helperUntil, without the connection lock and without the
// recovery refusal; messages other than reply 36 are queued as events. All
// share one deadline of the read time-out from the send (27 after it).
int getHostInfo(puxHandle* h, const puxHostQuery* query, hostInfoRow** rows, char*** names);
// Releases what the two return: per row its host name, the text of each value
// of tag 13 (one value per attribute name) and its values, the rows, then each
// attribute name and the name array. Null arrays are skipped.
void pux_freehostinfo(hostInfoRow* rows, int count, char** names);

// The clients registered under `name` (null asks with the empty text): the
// count, with *out their records (null for none; the caller frees them with
// pux_freeclients). -1 with pux_errno 1, 2, 3, the exchange's number or the
// reply's status (*out untouched).
int pux_queryclients(puxHandle* h, const char* name, clientInfo** out);

// The allocations of the client named by *name (the text may be null): *out
// is set to null first, then to the records; the count, with pux_errno 0. The
// caller frees them with pux_freeallocs. -1 with pux_errno 1, 2, 3, the
// exchange's number or the reply's status; a list that fails to decode is
// released.
int pux_queryallocs(puxHandle* h, char** name, allocInfo** out);
// The same in the extended form (request 217, reply 218, allocInfo2 records).
int pux_queryallocs2(puxHandle* h, char** name, allocInfo2** out);
// The worker of both: `extended` selects 217/218 and allocList2.
int queryAllocList(puxHandle* h, char** name, allocInfo** out, int extended);
