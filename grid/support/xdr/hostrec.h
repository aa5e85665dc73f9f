// Host records of VAK's kernel protocol: the host-information query and its
// reply rows (request 35, reply 36), the host-state and one-int event bodies
// (events 52 and 210), and the decode-only replies of the header-only queries
// 0, 2, 12, 37 and 41, with their size estimators and the kernel API's
// destructors of these records (the event copy is in reccopy). The kernel
// client's host requests, event reader and query functions use them.
#pragma once
#include <cstdint>

#include "grid/support/xdr/msgxdr.h"

// Request 35: the selection and `count` attribute names, NULL-terminated
// (count + 1 pointers; NULL when count is 0).
struct hostInfoReq {
    char* selection;
    int32_t count;
    char** names;
};

// One row of reply 36: the host, an int, one value per attribute of the reply.
struct hostInfoRow {
    char* hostName;
    int32_t number;
    typedValue* values;  // the reply's attrCount values
};

// Reply 36: the attribute names (attrCount + 1 pointers, NULL-terminated) and
// the rows (rowCount + 1 elements, the last zeroed); NULL arrays for count 0.
struct puxHostInfoReply {
    int32_t attrCount;
    char** attrNames;
    int32_t rowCount;
    hostInfoRow* rows;
};

// Host states of the event.
enum puxHostState : int32_t {
    hostStateOk = 0, hostStateUnavail = 1, hostStateClosed = 2, hostStateRemoved = 3, hostStateInactive = 4,
};

// Event 52 (event type 4).
struct hostStateEvent {
    char* hostName;
    int32_t status;  // puxHostState
    char* text1;
    char* text2;
    char* text3;
    int32_t number;
};

// Event 210 (event type 7).
struct intEvent {
    int32_t value;
};

// Reply 1 to request 0; `tail` travels only from a peer of version 4 or more.
struct reply1Record {
    char* text1;
    char* text2;
    float value;
    unsigned short tail;
};

// The numeric record of a reply-3 attribute entry.
struct attrNumbers {
    int32_t n1;
    double d2;
    int32_t n3;
    int32_t n4;
    int32_t n5;
    double d6;
    int32_t n7;
    int32_t n8;
    int32_t n9;
    int32_t n10;
    int32_t n11;
};

// An entry of a reply-3 group; on the wire a boolean says whether `numbers` follows.
struct attrEntry {
    char* name;
    char* text;
    attrNumbers* numbers;  // or NULL
    int32_t value;
};

// A group of reply 3.
struct attrGroup {
    char* name;
    char* text;
    int32_t value;
    int32_t entryCount;
    attrEntry* entries;
};

// An item of reply 13.
struct reply13Item {
    char* text1;
    char* text2;
    int32_t n3;
    int32_t n4;
    int32_t n5;
    char* text6;
    int32_t n7;
};

// Reply 38: a text and a list of texts.
struct msg38 {
    char* text;
    int32_t count;
    char** strings;
};

// Reply 42: an int and two lists of (text, int), each as two parallel arrays.
struct msg42 {
    int32_t number;
    int32_t count1;
    char** names1;
    int32_t* values1;
    int32_t count2;
    char** names2;
    int32_t* values2;
};

// Record routines (stream, record, header): 1 or 0. Decoding never leaves
// anything allocated after a failure; a negative count, or more elements than
// the stream can hold, fails the decode.
int xdr_hostInfoReq(XDR* xdrs, hostInfoReq* req, msgHeader* hdr);
int xdr_puxHostInfoReply(XDR* xdrs, puxHostInfoReply* reply, msgHeader* hdr);
// A row reads as many values as `reply` has attributes (0 without a reply).
int xdr_hostInfoRow(XDR* xdrs, hostInfoRow* row, msgHeader* hdr, puxHostInfoReply* reply);
int xdr_hostStateEvent(XDR* xdrs, hostStateEvent* ev, msgHeader* hdr);
int xdr_intEvent(XDR* xdrs, intEvent* ev, msgHeader* hdr);
int xdr_msg38(XDR* xdrs, msg38* rec, msgHeader* hdr);
int xdr_msg42(XDR* xdrs, msg42* rec, msgHeader* hdr);

// Decoders that allocate and return their record (NULL on any failure,
// allocation failures included).
hostStateEvent* decodeHostStateEvent(XDR* xdrs, msgHeader* hdr);
intEvent* decodeIntEvent(XDR* xdrs, msgHeader* hdr);
reply1Record* decodeMsg1(XDR* xdrs, msgHeader* hdr);
// Reply 3: *count groups; a count of 0 gives one zeroed group (not NULL).
attrGroup* decodeMsg3(XDR* xdrs, int32_t* count, msgHeader* hdr);
// *count entries (at least one zeroed slot, so an empty list is not NULL);
// NULL for a stream that is not decoding.
attrEntry* decodeAttrEntries(XDR* xdrs, int32_t* count, msgHeader* hdr);
attrNumbers* decodeAttrNumbers(XDR* xdrs, msgHeader* hdr);
// Reply 13: NULL with *count 0 for an empty reply, NULL with *count -1 for a
// failure.
reply13Item* decodeMsg13(XDR* xdrs, int32_t* count, msgHeader* hdr);

// Estimators: an upper bound of the encoded body, 0 for NULL.
int hostInfoReqXdrSize(const hostInfoReq* req);
int puxHostInfoReplyXdrSize(const puxHostInfoReply* reply);
int hostStateEventXdrSize(const hostStateEvent* ev);
int intEventXdrSize(const intEvent* ev);
int msg38XdrSize(const msg38* rec);
int msg42XdrSize(const msg42* rec);

// Destructors of the kernel API (each accepts NULL).
// The host name and the three texts (fields; the record stays).
void freeHostStateEvent(hostStateEvent* ev);
// Nothing is owned (fields).
void freeEventType7(intEvent* ev);
// Both texts, then the record.
void freeMsg1Reply(reply1Record* rec);
// Per group both texts and its entries (freeAttrArray), then the array.
void freeAttrGroupArray(attrGroup* groups, int32_t count);
// Per entry its two texts and its numeric record, then the array.
void freeAttrArray(attrEntry* entries, int32_t count);
// The three texts of each item, then the array.
void freeMsg13Array(reply13Item* items, int32_t count);
