// Container requests of the kernel client: start a container (request 14,
// reply 15) and signal one (16/17), both chunk-capable, and the container
// query (18/19) with its id order. Built on the kernel request pattern.
#pragma once
#include "grid/support/xdr/containerrec.h"

struct puxHandle;
struct chunkEntry;

// 0 when the start argument is acceptable: non-null, its first two texts set,
// a containerSpec whose first text is set and not empty, and every soft limit
// -1 (unset) or not negative (the hard limits are not checked); else -1.
int checkStartContainerArgs(const startContainerReq* arg);

// Starts a container. The argument's three texts, containerSpec, flags word
// and the int after it are sent (its text, token and version-5 int go empty
// and zero); the containerSpec's last int below 1 becomes 120 when its last
// text is set or bit 0 of the flags is, in the caller's containerSpec too.
// 0 with *outId a heap copy of the new container's id (the caller frees it);
// -1 with pux_errno 1 (bad arguments, nothing sent), 2, 3, the exchange's
// number or the reply's status. In a thread with an open chunk the request is
// queued and -1 with pux_errno 118 is returned.
int pux_startcontainer(puxHandle* h, startContainerReq* arg, char** outId);

// Sends `arg`'s signal number as its index in the signal table with the id
// and the int. 0, or -1 with pux_errno as for pux_startcontainer (118 when
// queued in an open chunk).
int pux_signalcontainer(puxHandle* h, const signalContainerReq* arg);

// The containers of the kernel in *out, sorted by id (compareContainerIds);
// the caller frees them with freeContainerInfoArray. 0, or -1 with pux_errno
// (out untouched).
int pux_querycontainers(puxHandle* h, containerList* out);

// qsort order of two containerInfo records by id: a null id first, then the
// shorter id, ids of equal length by strcmp (numeric ids come out in numeric
// order).
int compareContainerIds(const void* a, const void* b);

// The chunk decoder of a container start: a heap copy of the reply's container
// id into the entry's result data; status 3 when the reply body does not
// decode (2 when the copy cannot be made).
void chunkStartReplyDecoder(chunkEntry* entry, msgHeader* replyHdr);
