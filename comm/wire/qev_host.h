// QEV bodies that carry host lists and host records: the host-list request, the
// host-information reply with its name tables and per-host records, the
// placement reply, the master's name and address, and the load, load-adjustment
// and reply-union bodies that no sender here uses. The QEV transport sends and
// receives them; the information queries build the requests and turn the
// replies into `hostInfo` records.
//
// Every routine follows the stream's operation and returns 1 or 0. A field with
// a version gate is read only from a reply whose header version reaches the
// gate (a null header reads as the newest peer); encoders write every field.
// Decoders bound every count by the field and by what the stream has left; a
// failed decode leaves nothing of its own allocated.
#pragma once
#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstdint>

#include "base/conf/clusterrecs.h"
#include "base/conf/topology.h"
#include "comm/wire/header.h"

inline constexpr int hostTypeFieldSize = 40;
inline constexpr int requirementSize = 512;
inline constexpr int runWindowSize = 512;

// Body of requests 1 and 6.
struct hostListReq {
    int32_t ofWhat;                       // 1 when the caller named the hosts
    int32_t options;
    char hostType[hostTypeFieldSize];     // senders put a single blank
    int32_t count;                        // hosts wanted (placement), else 0
    char requirement[requirementSize];    // a single blank when none
    int32_t nNames;
    char** names;                         // the sender's host first; heap copies on decode
};

// Reply of requests 5 and 26; body of a wrong-master reply.
struct hostNameAddr {
    char hostName[hostNameFieldSize];
    uint32_t addr;    // IPv4 address as stored (network order)
    uint16_t port;    // as stored (network order)
};

// The name tables of host and cluster replies. On decode every name points
// into one block the codec keeps: valid until the next name tables decode.
struct nameTables {
    int32_t nResources;
    char** resourceNames;
    int32_t nTypes;
    char* typeNames[maxHostTypes];
    int32_t nModels;
    char* modelNames[maxHostModels];
    float cpuFactors[maxHostModels];
};

// Limits of the host-type and host-model indexes a record is encoded with, by
// the version of the header.
int hostTypeLimit_(int version);
int hostModelLimit_(int version);

// One host of a host-information reply. The decoder writes into arrays the
// caller set up: runWindows (runWindowSize bytes), thresholds (nIndices floats),
// the two bitmaps (bitmapWordsMax words each) and the topology node.
struct shortHInfo {
    char hostName[hostNameFieldSize];
    int32_t typeIndex;
    int32_t modelIndex;
    int32_t valueA;
    int32_t valueB;
    int32_t valueC;
    int32_t valueD;
    int32_t valueE;
    int32_t resourceMask;
    char* runWindows;            // "-" when none
    float* thresholds;
    int32_t flags;
    int32_t rexPri;
    int32_t nBitmapWords;        // 0: resourceMask holds the resources
    int32_t* resourceBitmap;
    int32_t* resourceBitmap2;
    int32_t bitmapWordsMax;      // words each bitmap holds; a peer count above it is refused
    int32_t valueF;
    int32_t valueG;
    int32_t valueH;
    struct sockaddr_storage address;   // all zero when the peer sent none
    int32_t valueI;
    int32_t valueJ;
    int32_t valueK;
    topoNode* topology;          // an initialised node, or null (none sent)
};

// Reply of requests 6 and 24. Decoding needs `tables` set; the host records
// and their arrays live in one block the codec keeps until the next decode.
struct hostInfoReply {
    int32_t nHosts;
    int32_t nIndices;
    nameTables* tables;
    shortHInfo* hosts;
};

// Reply of request 1; entries decoded into an array the codec keeps until the
// next decode.
struct placeEntry {
    char hostName[hostNameFieldSize];
    int32_t count;   // slots placed on the host
};
struct placeReply {
    int32_t nHosts;
    placeEntry* entries;
};

// Host-load reply (no sender here); decoded into one block the codec keeps.
inline constexpr int loadIndexNameSize = 40;
struct loadEntry {
    char hostName[hostNameFieldSize];
    int32_t* status;   // nIndices/32 + 2 words
    float* loads;      // nIndices values
};
struct loadReply {
    int32_t nHosts;
    int32_t nIndices;
    char** indexNames;
    loadEntry* entries;
    int32_t value5;      // version 5, else 0
    uint32_t value13;    // version 13, else 0
};
// Words of a load entry's status array.
int loadStatusWords_(int32_t nIndices);

// Load-adjustment request (no sender here); entries decoded into an array the
// codec keeps until the next decode.
struct loadAdjReq {
    int32_t count;
    char requirement[requirementSize];
    placeEntry* entries;
};

// Kind 0 carries a host-information reply with its own name tables (both heap,
// allocated on decode, released in free mode); any other kind one text.
struct hostReplyUnion {
    int32_t kind;
    hostInfoReply* reply;
    char* text;
};

bool_t xdr_hostListReq(XDR* xdrs, hostListReq* req, VAKHeader* hdr);
bool_t xdr_hostNameAddr(XDR* xdrs, hostNameAddr* rec, VAKHeader* hdr);
// Free mode releases nothing: the names belong to the codec's block.
bool_t xdr_nameTables(XDR* xdrs, nameTables* tables, VAKHeader* hdr);
// Free mode empties the record's topology tree (its arrays are the caller's).
bool_t xdr_shortHInfo(XDR* xdrs, shortHInfo* rec, VAKHeader* hdr, int32_t* nIndices);
bool_t xdr_shortHInfoNoTopo(XDR* xdrs, shortHInfo* rec, VAKHeader* hdr, int32_t* nIndices);
bool_t xdr_hostInfoReply(XDR* xdrs, hostInfoReply* reply, VAKHeader* hdr);
bool_t xdr_placeReply(XDR* xdrs, placeReply* reply, VAKHeader* hdr);
bool_t xdr_placeEntry(XDR* xdrs, placeEntry* entry, VAKHeader* hdr);
bool_t xdr_loadReply(XDR* xdrs, loadReply* reply, VAKHeader* hdr);
bool_t xdr_loadEntry(XDR* xdrs, loadEntry* entry, VAKHeader* hdr, int32_t* nIndices);
bool_t xdr_loadAdjReq(XDR* xdrs, loadAdjReq* req, VAKHeader* hdr);
bool_t xdr_hostReplyUnion(XDR* xdrs, hostReplyUnion* rec, VAKHeader* hdr);

// Empties the topology tree of each record of an array.
void freeHostRecTopo_(int count, shortHInfo* records);

// Releases the codec-kept storage (library clean-up); a record still pointing
// into it must not be read afterwards.
void freeNameTablesBlock_();
void freeHostInfoBlock_();
void freePlaceReplyCache_();
void freeLoadReplyBlock_();
void freeLoadAdjCache_();
