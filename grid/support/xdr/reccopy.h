// Deep copies of the kernel API's records and the allocator whose blocks its
// destructors release: callers keep event records and value lists beyond the
// life of the message they came in. A copy that fails part-way releases what
// it copied and reports pux_errno 2 (no memory).
#pragma once
#include <cstddef>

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
