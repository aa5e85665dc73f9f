// Allocation request records of VAK's kernel protocol: the allocation item and
// the two forms of allocSpec, the bodies of requests 45 and
// 47, the placement record with its containerSpec, the record of
// reply 222 and the body of request 223; their record routines, estimators and
// the placement record's destructor. Records that nest items pass the items'
// optional parts down through the header's `options` word for the duration of
// the nested calls, in every stream operation, and restore it afterwards.
#pragma once
#include <cstdint>

#include "grid/support/xdr/containerrec.h"
#include "grid/support/xdr/msgxdr.h"
#include "grid/support/xdr/smallrec.h"

// Option bits of an item, in the header's `options` word while it runs.
constexpr int32_t kItemCounts = 0x1;  // the nameCounts list
constexpr int32_t kItemPairs = 0x2;   // the pair list (content only above the peer gate)
constexpr int32_t kItemText3 = 0x4;   // the third text (content only above the peer gate)

// Always reached through a pointer, allocated by its routine on decode. Wire
// order: first, text1, text2, second; with kItemCounts the nameCounts list
// (count, each in a frame); with kItemPairs the pair list (count, each in a
// frame) or, at or below the peer gate, one int (0); with kItemText3 `text3`
// or, at or below the peer gate, one text ("").
struct allocItem {
    int32_t first;
    char* text1;
    char* text2;
    int32_t second;
    int32_t countsCount;
    nameCounts** counts;
    int32_t pairCount;
    namePair** pairs;
    char* text3;
};

// Flags of allocSpec and of the request 45 and 47 bodies.
constexpr int32_t kSpecHasItems = 0x8;      // the item list follows
constexpr int32_t kSpec2ItemCounts = 0x20;  // allocSpec2: items carry their nameCounts
constexpr int32_t kMsg45ItemCounts = 0x10;  // msg45: items framed, carrying their nameCounts
constexpr int32_t kMsg47Discard = 0x20;     // msg47: the reply builds no event

// The allocSpec record, filled in place. Wire order: the four texts,
// the four ints (the third is `flags`), then with kSpecHasItems the item count
// and the items, each in a frame. Both forms are this record; xdr_allocSpec2
// adds kItemCounts to its items when `flags` holds kSpec2ItemCounts.
struct allocSpec {
    char* text1;
    char* text2;
    char* text3;
    char* text4;
    int32_t int1;
    int32_t int2;
    int32_t flags;
    int32_t int4;
    int32_t itemCount;
    allocItem** items;
};
using allocSpec2 = allocSpec;

// Body of request 45. Wire order: text, int1, int2, flags; with kSpecHasItems
// the count and the items (framed and with their nameCounts when flags hold
// kMsg45ItemCounts, else one after another unframed).
struct msg45 {
    char* text;
    int32_t int1;
    int32_t int2;
    int32_t flags;
    int32_t itemCount;
    allocItem** items;
};

struct msg222Item;

// Body of request 47. Wire order: text, namesCount, flags, the names (each in a
// frame); with kSpecHasItems the item count and the items unframed; from
// header version 6 the placement list (count, each in a frame) or, at or below
// the peer gate, one int (0).
struct msg47 {
    char* text;
    int32_t namesCount;
    int32_t flags;
    nameCount* names;
    int32_t itemCount;
    allocItem** items;
    int32_t placementCount;
    msg222Item** placements;
};

// The placement record, reached through a pointer. Wire order: int1, text1,
// text2, int2, the pairs (count, each in a frame), the allocSpec in a frame, the
// string list, text3.
struct msg222Item {
    int32_t int1;
    char* text1;
    char* text2;
    int32_t int2;
    int32_t pairCount;
    namePair** pairs;
    containerSpec* spec;
    puxStringList strings;
    char* text3;
};

// The element of reply 222, reached through a pointer. Wire order: the three
// ints, the text, the string list, the placement in a frame.
struct msg221 {
    int32_t int1;
    int32_t int2;
    int32_t int3;
    char* text;
    puxStringList strings;
    msg222Item* item;
};

// Body of request 223. Wire order: `number`, the first count, the second
// count, the first list's texts, then the second list's.
struct msg223 {
    int32_t number;
    puxStringList first;
    puxStringList second;
};

// ---- record routines -------------------------------------------------------

// Addresses of record pointers: decode allocates and sets *pp only on success;
// free releases the record and sets *pp to NULL (NULL: nothing, 1).
int xdr_allocItem(XDR* xdrs, allocItem** pp, msgHeader* hdr);
int xdr_allocItemBase(XDR* xdrs, allocItem** pp, msgHeader* hdr);    // fields 1 to 4
int xdr_allocItemCounts(XDR* xdrs, allocItem** pp, msgHeader* hdr);  // fields 1 to 5
int xdr_msg222Item(XDR* xdrs, msg222Item** pp, msgHeader* hdr);
int xdr_msg221(XDR* xdrs, msg221** pp, msgHeader* hdr);
// Records filled in place (zeroed on decode; a failed decode leaves nothing).
int xdr_allocSpec(XDR* xdrs, allocSpec* spec, msgHeader* hdr);
int xdr_allocSpec2(XDR* xdrs, allocSpec2* spec, msgHeader* hdr);
int xdr_msg45(XDR* xdrs, msg45* body, msgHeader* hdr);
int xdr_msg47(XDR* xdrs, msg47* body, msgHeader* hdr);
int xdr_msg223(XDR* xdrs, msg223* body, msgHeader* hdr);

// The trailing placement part of the request 47 body and of the grant (the
// callers run it from header version 6): above the peer gate a count and the
// placement records, each in a frame; at or below it the one int that stands
// in for them.
int xdrPlacementList_(XDR* xdrs, int32_t* count, msg222Item*** items, msgHeader* hdr);

// ---- estimators: an upper bound of the encoded body, 0 for NULL -------------

int allocItemXdrSize(const allocItem* item);
int allocItemCountsXdrSize(const allocItem* item);
int allocSpecXdrSize(const allocSpec* spec);
int allocSpec2XdrSize(const allocSpec2* spec);
int msg45XdrSize(const msg45* body);
int msg47XdrSize(const msg47* body);
int msg222ItemXdrSize(const msg222Item* item);
int msg221XdrSize(const msg221* rec);
int msg223XdrSize(const msg223* body);

// ---- the kernel API's destructor of the placement record --------------------

// Its texts, each pair (texts and record) and the pair array, its allocSpec, its
// string list, then the record. NULL: nothing.
void freeMsg222Item(msg222Item* item);

// ---- the kernel API's further destructors of these records (NULL: nothing) --

// Its text, its text list and its placement record, then the record.
void freeMsg221(msg221* rec);
// Either allocSpec form: its four texts and every item (texts, lists,
// the item), the item array, then the record.
void freeAllocSpec(allocSpec* spec);
