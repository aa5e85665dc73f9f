// QEV control requests: the requests that change a QEV rather than ask it
// something. Restart, shutdown and the other authenticated requests, lock and
// unlock of a host, the debug and timing settings, and the further control
// requests of the library (a host question to the master, an integer or two
// texts, an integer notice, the automatic-shutdown question, a live
// reconfiguration, a host notice), with their body codecs. Each goes out with
// callQev_ over UDP; the reply carries only a code. Used by the administration
// command's QEV control, lock and debug commands.
#pragma once
#include <rpc/xdr.h>

#include <cstdint>

#include "comm/wire/codecs.h"
#include "comm/wire/header.h"

// Operations of zr_qevcontrol.
inline constexpr int QEV_OP_RESTART = 1;
inline constexpr int QEV_OP_SHUTDOWN = 2;
inline constexpr int QEV_OP_MASTER_HOST = 3;
inline constexpr int QEV_OP_56 = 5;

// A lock without a duration lasts 900 days.
inline constexpr uint32_t qevDefaultLockSeconds = 77760000;
inline constexpr int lockUserNameSize = 40;

// ---- Bodies ----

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

// ---- Requests (0, or -1 with zrerrno set) ----

// op 1 restart (request 50), 2 shutdown (53), 3 qevMasterHostReq_ (54), 5
// request 56; any other op: zrerrno 32. host null: the master road.
int zr_qevcontrol(const char* host, int op);
// Request 54 about `host` to the master; a master candidate is refused (zrerrno 3).
int qevMasterHostReq_(const char* host);

// Lock (unlock) the local host's QEV, or a named host's. A duration of 0 locks
// for 77760000 seconds. Replies give zrerrno 17 (already locked) and 18 (not locked).
int zr_lockhost(uint32_t duration);
int zr_unlockhost();
int lockRemoteHost_(uint32_t duration, const char* host);
int unlockRemoteHost_(const char* host);
int lockCore_(int op, uint32_t duration, const char* host);

// Sends the caller's debug settings (op, level, class, options, log file and
// class names) to a host's QEV (null: the master road) as request 13.
int zr_qevdebug(const debugReq* settings, const char* host);

// Requests 55, 57 and 36 to a host.
int qevAuthIntReq_(const char* host, int value);
int qevPairReq_(const char* host, const char* text1, const char* text2);
int qevPairReqAlt_(const char* host, const char* text1, const char* text2);
// Request 52 to the local daemon; sendOnly sends without waiting for a reply.
int qevIntNotice_(int value, int sendOnly);
// 1 when automatic daemon shutdown is configured and the local QEV answers
// that it is allowed (zrerrno 125), else 0; -1 without configuration.
int isAutoShutdownOk_();
// Request 58 to the master; a list without texts or counts gives zrerrno 3.
int qevLiveReconfig_(liveConfList* list);
// Request 39 (the local host's name) to the first master candidate that
// answers, then to each of `hosts` and of ZOR_NON_SHARED_SERVERS, each host
// once. The number of hosts that accepted, or -1.
int sendHostNotice_(char** hosts, int count);
// Releases a liveConf's text, names, values and arrays.
void freeupZorLiveConf(liveConf* conf);
