// Container records of VAK's kernel protocol: the execution record containerSpec with
// its eight resource limits, the container record of registration, recovery and
// the container query with its process and usage parts, the start and signal
// requests and replies and the container state event; their record routines,
// estimators and the kernel API's constructor and destructors they go through.
// Used by the allocation records (allocreq, allocgrant) and the kernel client.
#pragma once
#include <cstdint>

#include "grid/support/xdr/msgxdr.h"
#include "grid/support/xdr/smallrec.h"

// Resource-limit numbers: the index of each limit of a containerSpec.
enum containerLimit : int32_t {
    limitCpu = 0, limitFsize = 1, limitData = 2, limitStack = 3,
    limitCore = 4, limitRss = 5, limitNofile = 6, limitAs = 7,
};
constexpr int kContainerLimitCount = 8;

// The execution record (containerSpec); always on the heap (newContainerSpec,
// freeContainerSpec). Wire order: first, fourth, fourthInt, second, secondInt,
// third, the string list, the limit count (8 when sent), the limits, each in a
// length-prefixed frame.
struct containerSpec {
    char* first;            // required non-empty by the start request
    char* second;
    int32_t secondInt;
    char* third;
    puxStringList strings;
    puxRlimit limits[kContainerLimitCount];  // -1/-1 when unset
    char* fourth;
    int32_t fourthInt;      // 120 by the start request when `fourth` is set and this is below 1
};

// 19 doubles, sent in order.
constexpr int kContainerUsageCount = 19;
struct containerUsage {
    double values[kContainerUsageCount];
};

// Four ints, each entry of procInfo's entry list.
struct procInfoEntry {
    int32_t values[4];
};

// Wire order: the four ints, `fifth`, the entry count, each entry in a frame,
// the int count, each int in a frame of its own.
struct procInfo {
    int32_t ints[4];
    int32_t entryCount;
    procInfoEntry* entries;
    int32_t intCount;
    int32_t* intList;
    int32_t fifth;
};

// The container record (22 wire fields, in the order of the members).
struct containerInfo {
    char* id;               // 1
    int32_t int2;           // 2
    char* text3;            // 3
    char* text4;            // 4
    char* text5;            // 5
    int32_t long6;          // 6: a 32-bit long travelling as a 64-bit value
    int32_t long7;          // 7: likewise
    char* text8;            // 8
    containerSpec* spec;    // 9: in a frame
    int32_t int10;          // 10
    int32_t int11;          // 11
    char* text12;           // 12
    int32_t ints13[6];      // 13 to 18
    procInfo proc;          // 19: in a frame
    containerUsage usage;   // 20: in a frame
    char* text21;           // 21
    int32_t int22;          // 22
};

// `count` containerInfo, each in a frame.
struct containerList {
    int32_t count;
    containerInfo* items;
};

// The body of the start request, reached through a pointer. Wire order: the
// three texts, the containerSpec in a frame, `number`, `text4`, `tokenLength`, the
// token bytes (opaque, padded), `v5Int` (header version 5 on), `lateInt`
// (version 6 on).
struct startContainerReq {
    char* text1;
    char* text2;
    char* text3;
    containerSpec* spec;
    int32_t number;
    int32_t lateInt;
    char* text4;
    int32_t tokenLength;
    char* token;            // `tokenLength` bytes, no terminator; NULL when 0
    int32_t v5Int;
};

// The start reply, reached through a pointer: identifier, three ints.
struct startContainerReply {
    char* id;
    int32_t ints[3];
};

// The signal request, reached through a pointer: identifier, signal, int.
struct signalContainerReq {
    char* id;
    int32_t signal;
    int32_t extra;
};

// The signal reply, reached through a pointer: one text.
struct signalContainerReply {
    char* text;
};

// The container state event (event 51): identifier, state (an enum), two
// texts, two ints.
struct containerStateEvent {
    char* id;
    int32_t state;
    char* text1;
    char* text2;
    int32_t int1;
    int32_t int2;
};

// ---- record routines -------------------------------------------------------

// Address of the containerSpec pointer: decode creates the record (all limits unset)
// and sets *pp only on success; a received limit count above 8 (or below 0)
// fails; free releases it and sets *pp to NULL.
int xdr_containerSpec(XDR* xdrs, containerSpec** pp, msgHeader* hdr);
int xdr_procInfoEntry(XDR* xdrs, procInfoEntry* entry, msgHeader* hdr);
int xdr_procInfo(XDR* xdrs, procInfo* proc, msgHeader* hdr);
int xdr_containerUsage(XDR* xdrs, containerUsage* usage, msgHeader* hdr);
int xdr_containerInfo(XDR* xdrs, containerInfo* info, msgHeader* hdr);
int xdr_containerList(XDR* xdrs, containerList* list, msgHeader* hdr);
// Addresses of record pointers: decode allocates, *pp is set only on success.
int xdr_startContainerReq(XDR* xdrs, startContainerReq** pp, msgHeader* hdr);
int xdr_startContainerReply(XDR* xdrs, startContainerReply** pp, msgHeader* hdr);
int xdr_signalContainerReq(XDR* xdrs, signalContainerReq** pp, msgHeader* hdr);
int xdr_signalContainerReply(XDR* xdrs, signalContainerReply** pp, msgHeader* hdr);
int xdr_containerStateEvent(XDR* xdrs, containerStateEvent* ev, msgHeader* hdr);

// Event 51: a new record, or NULL with nothing left allocated.
containerStateEvent* decodeContainerStateEvent(XDR* xdrs, msgHeader* hdr);

// ---- estimators: an upper bound of the encoded body, 0 for NULL -------------

int containerSpecXdrSize(const containerSpec* spec);
int procInfoXdrSize(const procInfo* proc);
int containerInfoXdrSize(const containerInfo* info);
int containerListXdrSize(const containerList* list);
int startContainerReqXdrSize(const startContainerReq* req);
int startContainerReplyXdrSize(const startContainerReply* reply);
int signalContainerReqXdrSize(const signalContainerReq* req);
int signalContainerReplyXdrSize(const signalContainerReply* reply);
int containerStateEventXdrSize(const containerStateEvent* ev);

// ---- the kernel API's constructor and destructors of these records ----------

// A zeroed containerSpec with every limit value -1; NULL with pux_errno 2 when memory
// is exhausted.
containerSpec* newContainerSpec();
// Its four texts and its text list, then the record. NULL: nothing.
void freeContainerSpec(containerSpec* spec);
// The seven texts, the containerSpec and the procInfo's two arrays; the record stays.
void freeContainerInfo(containerInfo* info);
// Each containerInfo and the array; count 0; the list record stays.
void freeContainerInfoArray(containerList* list);
// The identifier, then the record.
void freeContainerStartReply(startContainerReply* reply);
// The text, then the record.
void freeStringHolder(signalContainerReply* reply);
// The identifier and the two texts; the record stays.
void freeContainerStateEvent(containerStateEvent* ev);

// ---- the kernel API's further record operations of the container records ----

// Its three leading texts, its containerSpec, its text and its token bytes, then the
// record. NULL: nothing.
void freeStartContainerReq(startContainerReq* req);
// A record whose only owned text is its first field: the text, then the record.
void freeTextRecord(signalContainerReply* rec);
// A containerInfo on the heap: what freeContainerInfo releases, then the record.
void freeContainerRecord(containerInfo* info);
// Zeroes the caller's containerSpec and sets every limit value to -1.
void initContainerSpec(containerSpec* spec);
// Sets all 19 doubles to -1.0.
void initContainerUsage(containerUsage* usage);
// The four leading ints -1, every other field zero (counts 0, arrays NULL).
void initProcInfo(procInfo* proc);
// Copies the source's ints and, as new copies replacing (and releasing) the
// target's, its entries and its int list; a source without entries or ints
// empties the target's. A copy that cannot be allocated keeps the target's old
// array and gives -1 with pux_errno 2 (after a failed entry copy the int list
// is still copied); 0 otherwise.
int assignProcInfo(procInfo* target, const procInfo* source);
