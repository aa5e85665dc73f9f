// QEV control-request bodies: the lock request, the authenticated bodies (a
// host name, one integer, two texts or a live-configuration list after an
// authentication record made for the request's target), the integer and
// host-name notices, and the live configuration change. Used by the QEV
// control requests (comm/qev/control.cpp).
#pragma once
#include <rpc/xdr.h>

#include <cstdint>

#include "comm/wire/codecs.h"
#include "comm/wire/header.h"

inline constexpr int lockUserNameSize = 40;

// Request 51.
struct lockReq {
    int32_t uid;
    int32_t op;                        // 1 lock, 0 unlock
    uint32_t duration;                 // seconds
    char userName[lockUserNameSize];   // at most 39 characters
};

// Request 54: the encoder makes the authentication record for the master.
struct masterHostReq {
    authRecord auth;
    char* host;
};

// Request 55: the encoder makes the authentication record for `host`.
struct authIntReq {
    const char* host;   // target of the request (not on the wire)
    authRecord auth;
    int32_t value;
};

struct stringPair {
    char* first;
    char* second;
};
// Requests 57 and 36: the encoder makes the authentication record for `host`.
struct authPairReq {
    const char* host;   // target of the request (not on the wire)
    authRecord auth;
    stringPair texts;
};

// The list of request 58: count texts and a second integer.
struct liveConfList {
    int32_t count;
    int32_t second;
    char** texts;
};
// Request 58: the encoder makes the authentication record for `master`.
struct liveReconfigReq {
    const char* master;   // not on the wire
    authRecord auth;
    liveConfList list;
};

// A live configuration change (no sender in this library).
struct liveConf {
    int32_t kind1;
    int32_t kind2;
    char* text;
    int32_t count;
    char** names;
    char** values;
};
// An authentication record for the local host, then a liveConf.
struct authLiveConf {
    authRecord auth;
    liveConf conf;
};

// Sets the authentication program's environment of a QEV control request
// (client "user", server "qev") and fills `rec` for `host` with getAuth: 0, or
// -1 with zrerrno set. The encoders below run it for the records they make.
int makeQevAuth_(authRecord* rec, const char* host);

bool_t xdr_lockReq(XDR* xdrs, lockReq* req, VAKHeader* hdr);
bool_t xdr_masterHostReq(XDR* xdrs, masterHostReq* req, VAKHeader* hdr);
bool_t xdr_intArg(XDR* xdrs, int32_t* value, VAKHeader* hdr);
bool_t xdr_stringPair(XDR* xdrs, stringPair* pair, VAKHeader* hdr);
bool_t xdr_authIntReq(XDR* xdrs, authIntReq* req, VAKHeader* hdr);
bool_t xdr_authPairReq(XDR* xdrs, authPairReq* req, VAKHeader* hdr);
bool_t xdr_liveConfList(XDR* xdrs, liveConfList* list, VAKHeader* hdr);
bool_t xdr_liveReconfigReq(XDR* xdrs, liveReconfigReq* req, VAKHeader* hdr);
bool_t xdr_liveConf(XDR* xdrs, liveConf* conf, VAKHeader* hdr);
bool_t xdr_authLiveConf(XDR* xdrs, authLiveConf* rec, VAKHeader* hdr);
// Request 39: a host name as a variable string.
bool_t xdr_hostNameBody(XDR* xdrs, char** name, VAKHeader* hdr);

// Releases a liveConf's text, names, values and arrays.
void freeupZorLiveConf(liveConf* conf);
