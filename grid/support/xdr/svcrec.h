// Service-location and further query records of VAK's kernel protocol: the
// client records of reply 50 (from which the service controller's address is
// taken), the bodies and replies of requests 43, 72, 74, 96, 117, 119 and 127,
// the byte record, and the encoder of a two-level name table in the form of
// reply 73; with their size estimators and the kernel API's destructors of
// these records. The kernel client's queries and the service-controller
// client's locator use them.
#pragma once
#include <cstdint>

#include "grid/support/core/hashtab.h"
#include "grid/support/xdr/msgxdr.h"
#include "grid/support/xdr/smallrec.h"

// A client record; in the service controller's the third text holds its host
// and port.
struct clientInfo {
    char* text1;
    char* text2;
    char* text3;
};

// Reply 50: the clients, each in a frame on the wire.
struct serviceLocList {
    int32_t count;
    clientInfo* items;
};

// Body of request 43.
struct msg43 {
    char* text1;
    int32_t number;
    char* text3;
};

// An element of reply 73: a path and its name counts (unwrapped on the wire).
struct msg73Item {
    char* path;
    int32_t count;
    nameCount* items;
};
// The path totals the kernel client builds have the same layout.
using pathTotals = msg73Item;

// Body of requests 117 and 119; the detail of a reply-75 element. The last
// text travels only when flags bit 0x2 is set.
struct msg75Detail {
    char* text1;
    char* text2;
    int32_t number;
    int32_t flags;
    char* text5;
    int32_t count;
    nameCount* items;  // each in a frame on the wire
    char* extra;
};

// An element of reply 75; the detail follows the two ints on the wire.
struct msg75Item {
    char* text1;
    char* text2;
    int32_t n3;
    int32_t n4;
    msg75Detail* detail;
};

// Body of request 96 (reached through a pointer). Wire order: kind, int3,
// int4, text5, text2, text6, the pairs (each in a frame).
struct msg96 {
    int32_t kind;
    char* text2;
    int32_t int3;
    int32_t int4;
    char* text5;
    char* text6;
    int32_t count;
    namePair* pairs;
};

// Body of request 127.
struct msg127 {
    char* text1;
    int32_t n2;
    int32_t n3;
    char* text4;
};

// A text and `length` bytes (decoded with a terminating NUL behind them).
struct blobRecord {
    char* name;
    int32_t length;
    char* data;
};

// A value of the outer table of a two-level name table; the inner table's
// values are nameCount records.
struct nameTableEntry {
    char* name;
    hashTab* table;
};

// Record routines (stream, record, header): 1 or 0. Decoding never leaves
// anything allocated after a failure; negative counts fail.
int xdr_clientInfo(XDR* xdrs, clientInfo* ci, msgHeader* hdr);
// 0 without a header.
int xdr_serviceLocList(XDR* xdrs, serviceLocList* list, msgHeader* hdr);
int xdr_msg43(XDR* xdrs, msg43* rec, msgHeader* hdr);
int xdr_msg73Item(XDR* xdrs, msg73Item* item, msgHeader* hdr);
int xdr_msg75Item(XDR* xdrs, msg75Item* item, msgHeader* hdr);
// 0 without a header. Free mode and a failed decode release the fields; the
// record stays with its owner.
int xdr_msg75Detail(XDR* xdrs, msg75Detail* d, msgHeader* hdr);
// The record is allocated on decode (*pp set only on success). 0 without a header.
int xdr_msg96(XDR* xdrs, msg96** pp, msgHeader* hdr);
int xdr_msg127(XDR* xdrs, msg127* rec, msgHeader* hdr);
// Decoding needs a positive byte count.
int xdr_blobRecord(XDR* xdrs, blobRecord* rec, msgHeader* hdr);
// Reply 73 (elements unwrapped) and reply 75 (elements framed; 0 without a
// header): *array is set only on success; free mode releases the array and
// sets it to NULL and the count to 0.
int xdr_msg73List(XDR* xdrs, msg73Item** array, int32_t* count, msgHeader* hdr);
int xdr_msg75List(XDR* xdrs, msg75Item** array, int32_t* count, msgHeader* hdr);
// Encodes a name table in reply-73 form: the outer count, then per outer value
// its name, its inner count and per inner value its name and number. 0 unless
// the stream encodes and the table and the header are given.
int xdr_nameTable(XDR* xdrs, hashTab* tab, msgHeader* hdr);

// Estimators: an upper bound of the encoded body, 0 for NULL.
int clientInfoXdrSize(const clientInfo* ci);
int serviceLocListXdrSize(const serviceLocList* list);
int msg43XdrSize(const msg43* rec);
int msg74XdrSize(char* const* sp);
int msg75DetailXdrSize(const msg75Detail* d);
int msg75ItemXdrSize(const msg75Item* item);
int msg96XdrSize(const msg96* rec);
int msg127XdrSize(const msg127* rec);
int blobRecordXdrSize(const blobRecord* rec);
int nameTableXdrSize(hashTab* tab);

// Destructors of the kernel API (each accepts NULL).
// The three texts (fields).
void freeClientInfo(clientInfo* ci);
// Each element's texts and the array; *array becomes NULL.
void pux_freeclients(clientInfo** array, int count);
// Each clientInfo and the array; count 0 (fields).
void freeClientInfoArray(serviceLocList* list);
// The two texts (fields).
void freeMsg43(msg43* rec);
// The two texts; the second int becomes 0 (fields).
void freeMsg127(msg127* rec);
// The three texts and the pairs; kind 1, the ints and the count 0 (fields).
void freeOp96Entry(msg96* rec);
// The path, each nameCount's name and the array; count 0 (fields).
void freeOp72Entry(msg73Item* item);
// Each element (freeOp72Entry) and the array (*array is left to the caller).
void freeOp72EntryArray(msg73Item** array, int count);
// The texts, the names of the list and its array, then the record.
void freeOp74Entry(msg75Detail* d);
// Each item's two texts and its detail (freeOp74Entry), then the array.
void freeOp74EntryArray(msg75Item* array, int count);
// The inner table (its values freed with free), then the record; the name
// belongs to whoever took it over.
void freeNameTableEntry(nameTableEntry* entry);
