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
