// Records of VAK's administrative kernel requests: the path-addressed node
// records (requests 53, 57, 150, 152, 225), the five-text records (76, 78, 82),
// the name-pair queries and their lists (130 to 149), the name-pair groups
// (211, 213) and the bodies of requests 215, 227 and 229 with reply 228; with
// their size estimators and the kernel API's destructors of these records.
// The kernel client's record administration and path-node requests use them.
#pragma once
#include <cstdint>

#include "grid/support/xdr/msgxdr.h"
#include "grid/support/xdr/smallrec.h"

// The node record: a name, three text lists, a text and two ints.
struct msg72Item {
    char* name;
    int32_t count1;
    char** list1;
    int32_t count2;
    char** list2;
    int32_t count3;
    char** list3;
    char* text;
    int32_t n1;
    int32_t n2;
};

// The extended node record: the node record, then four ints (allocated on decode).
struct msg72Item2 : msg72Item {
    fourInts* tail;
};

// Reply 226; on the wire `number` first, then the count and the elements.
struct msg226 {
    int32_t count;
    msg72Item2* items;
    int32_t number;
};

// Body of requests 76 and 78; `number` travels from a peer of version 6 on.
struct fiveStrings {
    char* text1;
    char* text2;
    char* text3;
    char* text4;
    char* text5;
    int32_t number;
};

// Reply 83: the records, each in a frame.
struct fiveStringsList {
    int32_t count;
    fiveStrings* items;
};

// An element of reply 131. Wire order: number, text3, text2, text4.
struct msg131Item {
    int32_t number;
    char* text2;
    char* text3;
    char* text4;
};

// Reply 131: the items, each in a frame.
struct msg131List {
    int32_t count;
    msg131Item* items;
};

// Body of requests 134 and 136: two texts and the items, each in a frame.
struct msg135 {
    char* text1;
    char* text2;
    int32_t count;
    msg131Item* items;
};

// Replies 141 and 143: the records, each in a frame.
struct msg135List {
    int32_t count;
    msg135* items;
};

// Body of requests 211 and 213: an int and the pairs, each in a frame.
struct namePairGroup {
    int32_t number;
    int32_t count;
    namePair* pairs;
};

// Reply 214: the pairs, each in a frame.
struct namePairList {
    int32_t count;
    namePair* pairs;
};

// Reply 216: an int and a list of texts.
struct msg215 {
    int32_t number;
    int32_t count;
    char** strings;
};

// Body of request 229: a text and the pairs (each allocated, each in a frame).
struct msg229 {
    char* text;
    int32_t count;
    namePair** pairs;
};

// Body of request 227: a text, a list of texts, an int.
struct msg227 {
    char* text;
    int32_t count;
    char** strings;
    int32_t number;
};

// An element of reply 228.
struct msg228Entry {
    char* text;
    int32_t n1;
    int32_t n2;
};

// Reply 228: an int and the entries, unwrapped.
struct msg228 {
    int32_t number;
    int32_t count;
    msg228Entry* items;
};

// Record routines (stream, record, header): 1 or 0. Decoding never leaves
// anything allocated after a failure; negative counts fail. The three list
// routines fiveStringsList, msg131List and msg135List return 0 without a header.
int xdr_msg72Item(XDR* xdrs, msg72Item* item, msgHeader* hdr);
int xdr_msg72Item2(XDR* xdrs, msg72Item2* item, msgHeader* hdr);
int xdr_msg226(XDR* xdrs, msg226* rec, msgHeader* hdr);
int xdr_fiveStrings(XDR* xdrs, fiveStrings* rec, msgHeader* hdr);
int xdr_fiveStringsList(XDR* xdrs, fiveStringsList* list, msgHeader* hdr);
int xdr_msg131Item(XDR* xdrs, msg131Item* item, msgHeader* hdr);
int xdr_msg131List(XDR* xdrs, msg131List* list, msgHeader* hdr);
int xdr_msg135(XDR* xdrs, msg135* rec, msgHeader* hdr);
int xdr_msg135List(XDR* xdrs, msg135List* list, msgHeader* hdr);
int xdr_namePairGroup(XDR* xdrs, namePairGroup* group, msgHeader* hdr);
int xdr_namePairList(XDR* xdrs, namePairList* list, msgHeader* hdr);
int xdr_msg215(XDR* xdrs, msg215* rec, msgHeader* hdr);
int xdr_msg229(XDR* xdrs, msg229* rec, msgHeader* hdr);
int xdr_msg227(XDR* xdrs, msg227* rec, msgHeader* hdr);
int xdr_msg228(XDR* xdrs, msg228* rec, msgHeader* hdr);

// Estimators: an upper bound of the encoded body, 0 for NULL.
int msg72ItemXdrSize(const msg72Item* item);
int msg72Item2XdrSize(const msg72Item2* item);
int msg226XdrSize(const msg226* rec);
int msg76XdrSize(const fiveStrings* rec);
int fiveStringsListXdrSize(const fiveStringsList* list);
int msg131ItemXdrSize(const msg131Item* item);
int msg131ListXdrSize(const msg131List* list);
int msg135XdrSize(const msg135* rec);
int msg135ListXdrSize(const msg135List* list);
int namePairGroupXdrSize(const namePairGroup* group);
int namePairListXdrSize(const namePairList* list);
int msg215XdrSize(const msg215* rec);
int msg229XdrSize(const msg229* rec);
int msg227XdrSize(const msg227* rec);
int msg228XdrSize(const msg228* rec);

// Destructors of the kernel API, all of the fields form (the record stays);
// each accepts NULL.
// The name, the three text lists (counts 0) and the text.
void freeOp225Entry(msg72Item* item);
// As freeOp225Entry, then the four-int record.
void freeOp225EntryPtr(msg72Item2* item);
// Each element (freeOp225EntryPtr) and the array; count 0.
void freeOp225EntryList(msg226* rec);
// The five texts.
void freeOp82Entry(fiveStrings* rec);
// Each record and the array; count 0.
void freeOp82EntryList(fiveStringsList* list);
// The three texts; the int becomes 0.
void freeOp130Entry(msg131Item* item);
// Each item and the array; count 0.
void freeOp130EntryList(msg131List* list);
// Each item, the array and the two texts; count 0.
void freeOp134Entry(msg135* rec);
// Each record and the array; count 0.
void freeOp134EntryList(msg135List* list);
// Each pair's texts and the array; count 0.
void freeNamePairGroup(namePairGroup* group);
void freeNamePairList(namePairList* list);
// Each text and the array; count 0.
void freeIntStringList(msg215* rec);
// With a count above 0: each entry's text and the array; count 0.
void freeMsg228(msg228* rec);
