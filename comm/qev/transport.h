// QEV request transport: every request of the library to the load-information
// daemon goes through callQev_, over UDP to the local daemon, to a named host or
// to the master (found by walking the master list and following wrong-master
// replies), or over the kept TCP connection to the master. Also the server-host
// fallback, the one-shot TCP exchange of the configuration display, the
// edition-mode fetch and the master discovery (request 5) that the TCP road and
// the master-name query share. Used by the QEV queries and control requests,
// the DOK client and the administration command.
#pragma once
#include <sys/socket.h>

#include <type_traits>

#include "comm/wire/header.h"

// Call flags.
inline constexpr int QEV_SEND_ONLY = 0x1;     // UDP; no reply is read
inline constexpr int QEV_LOCAL = 0x2;         // PRIMARY when no server hosts or master list
inline constexpr int QEV_TCP_ROAD = 0x4;      // TCP to the master
inline constexpr int QEV_KEEP_TCP = 0x8;      // keep the TCP channel after success
inline constexpr int QEV_HOST_PRIMARY = 0x10; // a named host on the PRIMARY channel

inline constexpr int qevSendBufSize = 131072;
inline constexpr int qevRecvBufSize = 262144;
inline constexpr int qevDgramMax = 8192;
// Wrong-master replies followed within one call at most.
inline constexpr int qevMaxRedirects = 8;

// Sends one request and waits for its reply. `encode` (with `request`) writes
// the body, none for a header-only request; `decode` (with `reply`) reads the
// reply body when `reply` is given. `host` names the target, null for the
// master road (or the local daemon with QEV_LOCAL). On success the reply header
// is copied to `replyHdr` when given. 0, or -1 with zrerrno set.
int callQev_(int reqCode, void* request, xdrRecFn encode, void* reply, xdrRecFn decode, const char* host,
             int flags, VAKHeader* replyHdr);
// callQev_ on the TCP road.
int callQevTcpReq_(int reqCode, void* request, xdrRecFn encode, void* reply, xdrRecFn decode,
                   const char* host, int flags, VAKHeader* replyHdr);

// Typed form: the routines take their own record types. A null record or
// routine means no body (no reply decode); a typed null such as
// static_cast<qevNoBody*>(nullptr) stands for a missing record.
struct qevNoBody {};
template <typename Q, typename R>
int callQev_(int reqCode, Q* request, bool_t (*encode)(XDR*, std::type_identity_t<Q>*, VAKHeader*), R* reply,
             bool_t (*decode)(XDR*, std::type_identity_t<R>*, VAKHeader*), const char* host, int flags,
             VAKHeader* replyHdr)
{
    xdrBoundRec_<Q> q{request, encode};
    xdrBoundRec_<R> r{reply, decode};
    const bool hasQ = request != nullptr && encode != nullptr;
    const bool hasR = reply != nullptr && decode != nullptr;
    return callQev_(reqCode, hasQ ? static_cast<void*>(&q) : nullptr, hasQ ? &xdrBoundRec_<Q>::run : nullptr,
                    hasR ? static_cast<void*>(&r) : nullptr, hasR ? &xdrBoundRec_<R>::run : nullptr, host, flags,
                    replyHdr);
}

// One UDP exchange: the message (`length` bytes in sendBuf, header `requestHdr`)
// to the slot the host and flags choose, the reply datagram into recvBuf (its
// length into *replyLength when given). 0 when a reply with the request's
// reference number is in recvBuf (with QEV_SEND_ONLY: once sent), -1 otherwise.
int callQevUdp_(char* sendBuf, char* recvBuf, int length, VAKHeader* requestHdr, const char* host, int flags,
                int* replyLength = nullptr);
// One exchange over the TCP channel: on success the reply header is in
// replyHdr and the body (null when empty) a heap buffer of replyHdr->length
// bytes that the caller frees. 0 or -1.
int callQevTcp_(char* sendBuf, char** replyBody, int length, VAKHeader* replyHdr, int flags);
// Sends the message to each host of ZOR_SERVER_HOSTS in turn, waiting 20 ms for
// a reply after each. 0 with the reply in recvBuf, else -1.
int callQevServerHosts(char* sendBuf, char* recvBuf, int length, VAKHeader* requestHdr, int flags,
                       int* replyLength = nullptr);
// Opens a TCP connection to the QEV of `host`, sends the complete message,
// reads the reply header and body (a heap buffer the caller frees) and closes.
// The reply's body length, or -1 with zrerrno set.
int cmdCallQEV_(const char* host, char* message, int length, char** replyBody, VAKHeader* replyHdr);
// One datagram of at most 8192 bytes within the receive time-out: its length,
// or -1 (a longer datagram fails).
int rcvQevDgram_(int chan, char* buffer);
// A UDP channel of the client's family (reserved local port in reserved-port
// mode), connected to `address` when given. The channel, or -1.
int openQevUnboundChan_(const struct sockaddr* address);
// Asks the master for the edition mode (request 18) and sets it when the text
// is not empty. The text (kept until the next fetch or the clean-up), or null.
char* fetchEditionMode_();
// The edition-mode text of the last fetch, freed (clean-up).
void freeEditionModeText_();

// ---- master discovery ----

inline constexpr int qevMasterNameSize = 64;

// Code 4 (request 4 to the local daemon): the cluster name into buffer. Code 5
// (request 5): the master's name into buffer; the master record, the MASTER
// address (keeping its port) and the TCP master address (with the record's
// port) take the named master, whose MASTER and TCP channels are closed first
// when it is at another address. 0 or -1 with zrerrno set (3 for another code).
int getname_(int code, char* buffer, int size);
// Finds the master with getname_(5), walking the master list again while the
// rediscover switch is on. The master's name (static, at most 63 characters,
// valid until the next discovery), or null with zrerrno set. The TCP road runs
// it while it does not know the master; zr_getmastername is this call.
char* qevDiscoverMaster_();
