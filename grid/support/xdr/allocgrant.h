// Allocation grants, registration and allocation lists of VAK's kernel
// protocol: the grant (reply 9, event 27), the per-allocation host lists of
// the allocation events and of the registration reply with their tables, the
// registration record, the allocation records and their lists, and the
// four-part registration reply; their record routines, the event decoders,
// estimators and the kernel API's destructors of the host lists.
#pragma once
#include <cstdint>

#include "grid/support/xdr/allocreq.h"
#include "grid/support/xdr/containerrec.h"
#include "grid/support/xdr/msgxdr.h"
#include "grid/support/xdr/smallrec.h"

// The grant, filled in place. Wire order: id, text2, the host count, per host
// its nameCount in a frame then its attributeList in a frame (interleaved),
// text5; from header version 6 the placement list (count, each in a frame)
// or, at or below the peer gate, one int (0).
struct allocGrant {
    char* id;                 // the allocation identifier
    char* text2;
    int32_t hostCount;
    nameCount* hosts;         // `hostCount` entries
    attributeList* attrs;     // `hostCount` entries, parallel to `hosts`
    char* text5;
    int32_t placementCount;
    msg222Item** placements;
};

// Inline in arrays. Wire order: id, text2, number, the host count, each host's
// name and number unframed.
struct allocHosts {
    char* id;
    char* text2;
    int32_t number;
    int32_t hostCount;
    nameCount* hosts;
};

// Reached through a pointer: the fields of allocHosts, then a string list.
struct allocHosts2 {
    char* id;
    char* text2;
    int32_t number;
    int32_t hostCount;
    nameCount* hosts;
    puxStringList strings;
};

// Wire order: the count, then per element allocHosts[i] (unframed), ints[i].
struct allocHostsTable {
    int32_t count;
    allocHosts* items;
    int32_t* ints;
};

struct allocHostsTable2 {
    int32_t count;
    allocHosts2** items;
    int32_t* ints;
};

// Event 26 (request-4 registrations): the count, the elements unframed, the
// text, the int.
struct allocEvent {
    int32_t count;
    allocHosts* items;
    char* text;
    int32_t number;
};

// Event 26 of extended (request-129) registrations.
struct allocEvent2 {
    int32_t count;
    allocHosts2** items;
    char* text;
    int32_t number;
};

struct puxCallbacks;

// The registration record. Wire order: name, text2, flags, fifth; the
// callbacks word is never sent.
struct registerReq {
    char* name;               // the client name; NULL lets the kernel choose
    char* text2;
    puxCallbacks* callbacks;  // in memory only
    int32_t flags;
    int32_t fifth;
};

// The allocation record, inline in allocList. Wire order: text1, text8, text9,
// the allocSpec in a frame, the host count, all hosts' nameCounts (each in a frame),
// then all hosts' attributeLists (each in a frame), the string list.
struct allocInfo {
    char* text1;
    allocSpec* spec;
    int32_t hostCount;
    nameCount* hosts;
    attributeList* attrs;
    puxStringList strings;
    char* text8;
    char* text9;
};
// The same record with an allocSpec2; xdr_allocInfo2 runs the allocSpec with its rule.
using allocInfo2 = allocInfo;

// `count` allocInfo, each in a frame.
struct allocList {
    int32_t count;
    allocInfo* items;
};
using allocList2 = allocList;

// The registration reply (reply 5): four parts, each in a frame: the echoed
// registration record, the allocation list, the container list and, from
// reply version 4, the host table (allocHostsTable after request 4,
// allocHostsTable2 after request 129). Below version 4 the tables stay zeroed.
struct registerReply {
    int32_t extended;         // in memory only, not cleared by decode: 1 after request 129
    registerReq client;
    allocList allocs;
    containerList containers;
    allocHostsTable hosts;    // request 4
    allocHostsTable2 hosts2;  // request 129
};

// ---- record routines -------------------------------------------------------

int xdr_allocGrant(XDR* xdrs, allocGrant* grant, msgHeader* hdr);
// No free branch (the destructors free them); a failed decode releases what
// the record owns. xdr_allocHosts2 fills the caller's element.
int xdr_allocHosts(XDR* xdrs, allocHosts* hosts, msgHeader* hdr);
int xdr_allocHosts2(XDR* xdrs, allocHosts2* hosts, msgHeader* hdr);
int xdr_allocHostsTable(XDR* xdrs, allocHostsTable* table, msgHeader* hdr);
int xdr_allocHostsTable2(XDR* xdrs, allocHostsTable2* table, msgHeader* hdr);
int xdr_registerReq(XDR* xdrs, registerReq* req, msgHeader* hdr);
int xdr_allocInfo(XDR* xdrs, allocInfo* info, msgHeader* hdr);
int xdr_allocInfo2(XDR* xdrs, allocInfo2* info, msgHeader* hdr);
int xdr_allocList(XDR* xdrs, allocList* list, msgHeader* hdr);
int xdr_allocList2(XDR* xdrs, allocList2* list, msgHeader* hdr);
int xdr_registerReply(XDR* xdrs, registerReply* reply, msgHeader* hdr);

// Event decoders: a new record, or NULL with nothing left allocated.
allocGrant* decodeAllocGrant(XDR* xdrs, msgHeader* hdr);    // event 27
allocEvent* decodeAllocEvent(XDR* xdrs, msgHeader* hdr);    // event 26
allocEvent2* decodeAllocEvent2(XDR* xdrs, msgHeader* hdr);  // event 26, extended

// ---- estimators: an upper bound of the encoded body, 0 for NULL -------------

int allocGrantXdrSize(const allocGrant* grant);
int allocHostsXdrSize(const allocHosts* hosts);
int allocHosts2XdrSize(const allocHosts2* hosts);
int allocHostsTableXdrSize(const allocHostsTable* table);
int allocHostsTable2XdrSize(const allocHostsTable2* table);
int registerReqXdrSize(const registerReq* req);
int allocInfoXdrSize(const allocInfo* info);
int allocInfo2XdrSize(const allocInfo2* info);
int allocListXdrSize(const allocList* list);
int allocList2XdrSize(const allocList2* list);
// The four frames and their parts; the host table counted whichever form.
int registerReplyXdrSize(const registerReply* reply);

// ---- the kernel API's destructors of the host lists -------------------------

// allocHosts (fields): id, text2, each host name and the host array.
void freeAllocResource(allocHosts* hosts);
// allocHosts2 (record): as freeAllocResource plus the string list, then the record.
void freeAllocResourceEx(allocHosts2* hosts);
// allocEvent (record): each element, the array, the text, then the record.
void freeAllocResourceList(allocEvent* ev);
// allocEvent2 (record): each element record, the pointer array, the text, the record.
void freeAllocResourceExList(allocEvent2* ev);
// allocHostsTable (fields): each element, the element array and the int array; count 0.
void freeAllocResourceArray(allocHostsTable* table);
// allocHostsTable2 (fields): each element record, the pointer array, the int array; count 0.
void freeAllocResourceExArray(allocHostsTable2* table);

// ---- the kernel API's destructors of the allocation records (NULL: nothing) --

// allocInfo or allocInfo2 (fields): its texts, its allocSpec (freeAllocSpec), each
// host's nameCount and attributeList, the host arrays and its text list.
void freeAllocInfo(allocInfo* info);
// `count` allocInfo of *array (freeAllocInfo) and the array; *array becomes NULL.
void pux_freeallocs(allocInfo** array, int count);
// allocList or allocList2 (fields): each allocInfo and the array; count 0.
void freeAllocList(allocList* list);
