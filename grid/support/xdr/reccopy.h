// Deep copies of the kernel API's records and the allocator whose blocks its
// destructors release: callers keep event records and value lists beyond the
// life of the message they came in. A copy that fails part-way releases what
// it copied and reports pux_errno 2 (no memory).
#pragma once
#include <cstddef>

#include "grid/support/xdr/allocgrant.h"
#include "grid/support/xdr/allocreq.h"
#include "grid/support/xdr/containerrec.h"
#include "grid/support/xdr/hostrec.h"
#include "grid/support/xdr/msgxdr.h"
#include "grid/support/xdr/smallrec.h"

// The runtime allocator whose free the destructors use.
void* pux_malloc(size_t size);

// The tag, and for a text (tag 13) a duplicate of it, for every other tag the
// eight value bytes. 0, or -1 (target without a text) when memory is exhausted.
int copyTypedValue(typedValue* target, const typedValue* source);
// The count and each namedValue (name duplicated, value by copyTypedValue).
// On failure the target is an empty list (count 0, NULL items) and -1.
int copyAttributeList(attributeList* target, const attributeList* source);
// The name (duplicated) and the number; -1 with a NULL name on failure.
int copyNameCount(nameCount* target, const nameCount* source);
// A new record with every field copied, or NULL.
hostStateEvent* copyHostStateEvent(const hostStateEvent* ev);
// A new record with every field copied, or NULL.
containerStateEvent* copyContainerStateEvent(const containerStateEvent* ev);
// Both texts, the int and the host array (copyNameCount) into the caller's
// element; -1 with the element emptied on failure.
int copyAllocHosts(allocHosts* target, const allocHosts* source);
// A new event: the count, each allocHosts, the text and the int; or NULL.
allocEvent* copyAllocEvent(const allocEvent* ev);
// Every field of the containerSpec into the caller's (a fresh one: nothing of the
// target's is released): four texts, the ints, the text list, the limits.
// -1 with the copied texts and list released (the target's texts NULL).
int copyContainerSpec(containerSpec* target, const containerSpec* source);
// The ints, the texts, the text list, a new containerSpec and the pairs (each a new
// namePair) into the caller's record; -1 with all of it released (the record
// itself stays the caller's).
int copyMsg222Item(msg222Item* target, const msg222Item* source);
// A new grant: both texts, the hosts (nameCount and attributeList each) and
// the trailing text; when puxPeerVersion is above 0x10205 also the placements
// (each a new msg222Item), else none (count 0, NULL array). NULL on failure.
allocGrant* copyAllocGrant(const allocGrant* grant);
