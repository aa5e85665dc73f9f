// Client status and allocation requests of the kernel API: the header-only
// queries (requests 0, 2, 12, 22, 24, 113, 115), unregistering (6), and the
// allocation requests that change what a registered client holds (8, 10, 45,
// 47), with the release helpers of their results. Each runs one exchange
// through callpuxkd on the calling thread.
#pragma once
#include <cstdint>

#include "grid/api/kernel/puxconn.h"
#include "grid/support/xdr/allocgrant.h"
#include "grid/support/xdr/allocreq.h"
#include "grid/support/xdr/hostrec.h"

// Header-only queries. The reply's status word is not examined (except by
// 22 and 24); NULL with pux_errno 1 (missing argument), 2, the core's number
// for a failed exchange, or unchanged for a reply that does not decode.
reply1Record* pux_request0(puxHandle* h);                 // release: freeMsg1Reply
attrGroup* pux_request2(puxHandle* h, int32_t* count);    // release: freeAttrGroupArray
char* pux_request2raw(puxHandle* h);                      // the raw body; release: puxFreeIfSet
char* pux_request113(puxHandle* h);
char* pux_request115(puxHandle* h);
reply13Item* pux_request12(puxHandle* h, int32_t* count); // release: freeMsg13Array
// 0, or -1: a non-zero reply status becomes pux_errno.
int pux_request22(puxHandle* h);
int pux_request24(puxHandle* h);

// Unregisters the client (request 6, reply 7): on success the registration is
// released and the listener thread ends (joined before the return; called
// from a callback, on the listener's own thread, it ends as the callback
// returns). While recovery runs the listener is ended first; the kernel has
// lost the registration with the connection, and it is released without a
// request, unless recovery had registered the client again on the current
// connection: on one that works, called from another thread, the request
// goes out on it as on any connection (recovery never restores a
// registration the caller released); an exchange there that leaves the
// connection out of step shuts it down, which releases the registration
// (0), as nothing reads it any more. Called from a callback during recovery
// (a broken callback, an event that recovery delivers), or on a restored
// connection that owes a reply, it sends nothing: that connection is shut
// down, which ends the registration at the kernel, and the call returns 0;
// recovery then delivers no event more and ends without `recovered`, and
// the connection stays out of step (later calls fail with 26; pux_close
// returns at once). When the connection breaks right after the kernel
// released the registration and recovery begins before the release, the
// registration goes once the listener has ended, and a registration that
// recovery restored meanwhile ends with its socket, shut down as above. 0, or
// -1 with pux_errno 1, 19 (not registered), or the core's number.
int pux_unregister(puxHandle* h);

// Asks for an allocation (request 8, reply 9): with items (flags 0x8) the
// maximum (second int) becomes the items' slot total, or 39 when it is below
// it (nothing sent). 0 with the new allocation's identifier in *id (a heap
// text the caller frees), or -1 with pux_errno 1, 2, 3, 39, the reply's
// status or the core's number.
int pux_alloc(puxHandle* h, allocSpec2* spec, char** id);
// Releases an allocation (request 10, reply 11). 0, or -1 with pux_errno 1,
// 3, 25 (failed exchange) or the reply's status.
int pux_request10(puxHandle* h, char** id);
// Request 45 (reply 46) with the same slot checks as pux_alloc. 0, or -1 with
// pux_errno 1, 2, 3, 23 (no allocation name), 25, 39 or the reply's status.
int pux_request45(puxHandle* h, msg45* body);
// Request 47 (reply 48): names that differ only in case are sent as one entry
// (the first text, the counts added). 0, or -1 with pux_errno 1, 2, 3, 23, 25
// or the reply's status.
int pux_request47(puxHandle* h, msg47* body);

// Release helpers.
void puxFreeIfSet(void* block);  // frees a non-NULL block
void puxFree(void* block);       // frees the block
// Free the block *p points to when both are non-NULL and set *p to NULL;
// pux_freestr returns `p`.
char** pux_freestr(char** p);
void pux_freeptr(void** p);
