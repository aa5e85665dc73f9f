// QEV bodies that are not host lists: the cluster-information request and reply
// with the per-cluster record, the cluster-name list, the shared-resource
// request and reply, the shared definitions (`clusterConf`), the configuration
// text exchanged with the master, the list bodies sent by the Windows-side
// programs, the password bodies, and records that no sender here uses, with
// the size estimates of list bodies. The information queries and the
// configuration fetch build and read them; the QEV transport carries them.
//
// Conventions are those of comm/wire/qev_host.h: one routine per record encodes,
// decodes (allocating) and frees, returns 1 or 0, reads a gated field only
// from a peer whose version reaches the gate, and leaves nothing of its own
// allocated after a failed decode. Bitmaps travel as a bit count n and
// min(n, n/32 + 1) words (none for 0); a decoded bitmap has n/32 + 1 words.
#pragma once
#include <rpc/xdr.h>

#include <cstdint>

#include "base/conf/clusterrecs.h"
#include "comm/wire/codecs.h"
#include "comm/wire/header.h"
#include "comm/wire/qev_host.h"

// ---- cluster information (request 9) ----

struct clusterInfoReq {
    char* requirement;      // at most 511 characters; a heap copy on decode
    int32_t nClusters;
    char** clusterNames;    // heap copies on decode
    int32_t options;
};

struct shortClusterInfo {
    char clusterName[confNameSize];
    char masterName[hostNameFieldSize];
    char managerName[confNameSize];
    int32_t word4;
    int32_t word1;
    int32_t resourceMask;   // resource names when no resource bitmap came
    int32_t typeMask;
    int32_t modelMask;
    int32_t word8;
    int32_t word9;
    int32_t word10;
    int32_t word2;
    int32_t word3;
    int32_t nAdmins;        // version 3
    int32_t* adminIds;
    char** adminNames;
    int32_t resourceBits;   // version 4
    int32_t* resourceBitmap;
    int32_t typeBits;       // version 8
    int32_t* typeBitmap;
    int32_t modelBits;      // version 8
    int32_t* modelBitmap;
    int32_t word11;         // version 6
    char clusterText[clusterTextSize];   // version 9
    char extraName1[confNameSize];       // version 11
    char extraName2[confNameSize];
};

// Decoding needs `tables`; the records are kept by the codec until the next
// decode of a cluster-information reply.
struct clusterInfoReply {
    int32_t nClusters;
    nameTables* tables;
    shortClusterInfo* clusters;
};

// The long form (no sender here): the short record, then from version 5 a
// name-tables record of its own (the caller's, like a reply's) and, when
// word8 is positive, word8 names.
struct longClusterInfo {
    shortClusterInfo info;
    nameTables* tables;
    int32_t nNames;
    char** names;           // heap copies
};

// Words a decoded bitmap of n bits holds.
int bitmapWords_(int32_t bits);

bool_t xdr_clusterInfoReq(XDR* xdrs, clusterInfoReq* req, VAKHeader* hdr);
bool_t xdr_clusterInfoReply(XDR* xdrs, clusterInfoReply* reply, VAKHeader* hdr);
bool_t xdr_shortClusterInfo(XDR* xdrs, shortClusterInfo* rec, VAKHeader* hdr);
bool_t xdr_longClusterInfo(XDR* xdrs, longClusterInfo* rec, VAKHeader* hdr);
// Releases each record's administrator list and bitmaps, then the array.
void freeClusterRecs_(shortClusterInfo* records, int count);
// Releases the records the cluster-information decoder keeps.
void freeClusterReplyCache_();

// ---- cluster names (request 12) ----

struct clusterNameList {
    int32_t count;
    char** names;           // heap copies
};
bool_t xdr_clusterNameList(XDR* xdrs, clusterNameList* list, VAKHeader* hdr);

// ---- shared resources (request 14) ----

struct sharedResourceReq {
    int32_t nNames;
    char** resourceNames;
    char* hostName;
    int32_t options;
};
struct sharedResourceInstance {
    char* value;
    int32_t nHosts;
    char** hostNames;       // at most 64 characters each
};
struct sharedResourceInfo {
    char* name;
    int32_t nInstances;
    sharedResourceInstance* instances;
};
struct sharedResourceReply {
    int32_t nResources;
    sharedResourceInfo* resources;
    int32_t value2;
};
// Decode failures set zrerrno 23 when an array cannot be had; free mode
// releases every array and sets its count 0.
bool_t xdr_sharedResourceReq(XDR* xdrs, sharedResourceReq* req, VAKHeader* hdr);
bool_t xdr_sharedResourceReply(XDR* xdrs, sharedResourceReply* reply, VAKHeader* hdr);
bool_t xdr_sharedResourceInfo(XDR* xdrs, sharedResourceInfo* info, VAKHeader* hdr);
bool_t xdr_sharedResourceInstance(XDR* xdrs, sharedResourceInstance* inst, VAKHeader* hdr);

// ---- shared definitions (reply of request 8) ----

// Decoding starts the record empty (a resource table it held is the caller's
// to release first); free mode releases only the resource table.
bool_t xdr_clusterConf(XDR* xdrs, clusterConf* conf, VAKHeader* hdr);
bool_t xdr_resourceDef(XDR* xdrs, resourceDef* def, VAKHeader* hdr);

// ---- configuration text (request 19) ----

inline constexpr int confFileNameSize = 256;
struct confFileText {
    char fileName[confFileNameSize];   // "zor.conf" or "vak.conf" in a request
    char* text;             // heap text, or null when textLength is not positive
    int32_t textLength;
    int32_t nStrings;       // -1 from a peer below version 18
    char** strings;         // null when nStrings is not positive
};
// The caller frees a decoded record with free mode (freeXdrObj_).
bool_t xdr_confFileText(XDR* xdrs, confFileText* rec, VAKHeader* hdr);

// ---- list bodies (requests 20 to 23) ----

struct nameValueList {
    int32_t count;
    char** names;
    char** values;
};
struct stringList {
    int32_t count;
    char** strings;
};
struct namedValueList {
    char* name;
    int32_t count;
    char** names;
    char** values;
};
struct stringArg {
    char* text;
};
// Decoding allocates the arrays (zrerrno 23 when one cannot be had) and the
// strings; free mode releases them.
bool_t xdr_nameValueList(XDR* xdrs, nameValueList* list, VAKHeader* hdr);
bool_t xdr_stringList(XDR* xdrs, stringList* list, VAKHeader* hdr);
bool_t xdr_namedValueList(XDR* xdrs, namedValueList* list, VAKHeader* hdr);
bool_t xdr_stringArg(XDR* xdrs, stringArg* arg, VAKHeader* hdr);

// ---- passwords (requests 27 to 31) ----

inline constexpr int passwdFieldSize = 64;
struct passwdReq {
    char* userName;
    char field1[passwdFieldSize];   // sent as 64 counted bytes
    char field2[passwdFieldSize];
};
struct passwdAuthReq {
    passwdReq req;
    authRecord auth;
};
bool_t xdr_passwdReq(XDR* xdrs, passwdReq* req, VAKHeader* hdr);
bool_t xdr_passwdAuthReq(XDR* xdrs, passwdAuthReq* req, VAKHeader* hdr);

// ---- host load status (no sender here) ----

inline constexpr int loadStatusValues = 30;
struct hostLoadStatus {
    int32_t value1;
    int32_t value2;
    float loadsA[loadStatusValues];
    float loadsB[loadStatusValues];
    int32_t triple1[3];
    int32_t triple2[3];
    int32_t triple3[3];
    char name1[hostNameFieldSize];
    char name2[hostNameFieldSize];
    char text[256];
};
bool_t xdr_hostLoadStatus(XDR* xdrs, hostLoadStatus* rec, VAKHeader* hdr);

// ---- size estimates ----

// 8, plus per string ((length + 1) rounded down to a multiple of 4) + 8, or 8
// for an absent string.
int stringListSize_(const stringList* list);
int bodySizeEst1_(const char* text1, const char* text2, int a, int b);
int bodySizeEst2_(int n);
