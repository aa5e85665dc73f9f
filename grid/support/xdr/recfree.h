// The kernel API's record destructors that the record codecs free through:
// each releases what a record owns (the "fields" form: the record itself
// stays), so that a free pass and a caller's clean-up do the same.
#pragma once
#include "grid/support/xdr/smallrec.h"

// Both texts, the pointers set to NULL.
void freeNamePair(namePair* np);
// The text; the number is set to 0.
void freeIntStringPair(intString* is);
// Each text and the array; the count is set to 0.
void freeStringVector(puxStringList* list);

// The same as freeNamePair.
void freeNamePair2(namePair* np);
// The texts of `count` elements of *items, then the array; nothing when the
// address, the array or the count is 0 (the caller's pointer is left as is).
void pux_freeintstrings(intString** items, int count);
void pux_freetexts(char*** texts, int count);
