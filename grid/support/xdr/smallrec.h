// The small records many kernel messages carry (a name with a number, a pair of
// strings, a list of strings, an int with a string, four ints) and the bodies of
// one int or one string, with their record routines and size estimators. They
// follow the conventions of the message core (grid/support/xdr/msgxdr.h).
#pragma once
#include <cstdint>

#include "grid/support/xdr/msgxdr.h"

struct nameCount {
    char* name;
    int32_t number;
};

// Always a separately allocated record, reached through a pointer.
struct nameCounts {
    char* name;
    int32_t number;
    int32_t extra;
};

struct namePair {
    char* first;
    char* second;
};

struct intString {
    int32_t number;
    char* text;
};

struct puxStringList {
    int32_t count;
    char** strings;  // `count` heap strings
};

// `count` elements, each names[i] then values[i] on the wire.
struct namePairArrays {
    int32_t count;
    char** names;
    char** values;
};

struct fourInts {
    int32_t values[4];
};

// name, number. Decode zeroes the record first; free releases the name and
// sets the number to 0. xdr_nameCount2 fills without zeroing.
int xdr_nameCount(XDR* xdrs, nameCount* nc, msgHeader* hdr);
int xdr_nameCount2(XDR* xdrs, nameCount* nc, msgHeader* hdr);
// name, number, extra into a record the decode allocates; *pp is set only on
// success and NULL after free.
int xdr_nameCounts(XDR* xdrs, nameCounts** pp, msgHeader* hdr);

// first, second. xdr_namePair zeroes first and frees through freeNamePair;
// it, like xdr_namePairInline, leaves a failed decode to the caller's free.
// xdr_namePair2 and xdr_namePairReq104 fill without zeroing and release on
// failure.
int xdr_namePair(XDR* xdrs, namePair* np, msgHeader* hdr);
int xdr_namePair2(XDR* xdrs, namePair* np, msgHeader* hdr);
int xdr_namePairInline(XDR* xdrs, namePair* np, msgHeader* hdr);
int xdr_namePairReq104(XDR* xdrs, namePair* np, msgHeader* hdr);
// The pair in a record the decode allocates (*pp set only on success).
int xdr_namePairPtr(XDR* xdrs, namePair** pp, msgHeader* hdr);
int xdr_namePairPtr2(XDR* xdrs, namePair** pp, msgHeader* hdr);

// number, text; zeroed first, freed through freeIntStringPair, a failed decode
// left to the caller's free.
int xdr_intString(XDR* xdrs, intString* is, msgHeader* hdr);
// Four ints; zeroed first, nothing to free.
int xdr_fourInts(XDR* xdrs, fourInts* f, msgHeader* hdr);

// One-int bodies (requests 67 and 225): zeroed first, free sets 0.
int xdr_intReq67(XDR* xdrs, int32_t* v, msgHeader* hdr);
int xdr_intReq225(XDR* xdrs, int32_t* v, msgHeader* hdr);
// One-string bodies: request 111 (pointer cleared first), the replies.
int xdr_stringReq111(XDR* xdrs, char** sp, msgHeader* hdr);
int xdr_stringReply(XDR* xdrs, char** sp, msgHeader* hdr);
int xdr_stringFree(XDR* xdrs, char** sp, msgHeader* hdr);
// Two strings given separately; a failed decode frees and clears both.
int xdr_stringPairArgs(XDR* xdrs, char** first, char** second);

// count, then count strings. A negative count, or more strings than the
// stream can hold, fails; a string that fails frees those before it, the
// array, and sets count 0. xdr_stringList2 frees through freeStringVector.
int xdr_puxStringList(XDR* xdrs, puxStringList* list, msgHeader* hdr);
int xdr_stringList2(XDR* xdrs, puxStringList* list, msgHeader* hdr);

// count, then names[i], values[i] for each element; a failed decode leaves
// nothing allocated.
int xdr_namePairArrays(XDR* xdrs, namePairArrays* pa, msgHeader* hdr);

// Estimators: an upper bound of the encoded body, 0 for a NULL record except
// the one-int bodies, which are 4 whatever the argument.
int nameCountXdrSize(const nameCount* nc);
int nameCountsXdrSize(const nameCounts* nc);
int namePairXdrSize(const namePair* np);
int puxStringListXdrSize(const puxStringList* list);
int stringArrayXdrSize(const puxStringList* list);
int msg67XdrSize(const int32_t* v);
int msg225XdrSize(const int32_t* v);
int msg111XdrSize(char* const* sp);
int msg86XdrSize(const intString* is);
// `count` intStrings, each in a length-prefixed frame, behind a count word.
int intStringListXdrSize(const intString* items, int32_t count);
