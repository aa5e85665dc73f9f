// The kernel request core of VAK's client library: one synchronous exchange per
// request on the connection's socket (send, then read until the expected reply,
// queueing the kernel's asynchronous messages as events), the peer-version
// setter, host-address helpers and the library clean-up. Every kernel request
// goes through callpuxkd; recovery and the re-logon use callpuxkd_helper.
#pragma once
#include <sys/socket.h>
#include <cstdint>

#include "grid/api/kernel/puxconn.h"
#include "grid/support/core/libcore.h"

// Largest reply body the core accepts (64 MiB): a header announcing more is
// refused before anything is allocated.
inline constexpr int32_t puxMaxBodyLength = 64 * 1024 * 1024;

// One element of the connection's event queue (owned by the queue until popped).
struct puxEvent {
    int32_t type;   // 1 grant (27), 2 / 6 allocation event (26), 3 container (51),
                    // 4 host (52), 7 int event (210), -1 / -2 released resources
    void* payload;  // the decoded body, owned by the event
};

// Event types.
enum : int32_t {
    puxEvGrant = 1,
    puxEvAlloc = 2,
    puxEvContainer = 3,
    puxEvHost = 4,
    puxEvAlloc2 = 6,
    puxEvInt = 7,
    puxEvReleased = -1,
    puxEvReleased2 = -2,
};

// Payload of the events -1 and -2 the core makes after a successful request 10 or
// 47 on a registered connection: count 1 and the element (type -1: the allocHosts
// itself; type -2: an array of one allocHosts2 pointer), then two words 0.
struct puxReleasedPayload {
    int32_t count;
    void* element;
    int32_t word2;
    int32_t word3;
};

// Stores the peer's version in puxPeerVersion; 0. Meant for before any open.
int pux_setpeerversion(int version);

// Sends `req` (`len` bytes, the caller's) and reads messages until the reply
// `expected` (71 is also met by 205) or the error reply 110, which answers
// any request; other messages are queued as events. Returns
// the reply's body length with *hdr filled and the body in *body (the caller
// frees it; freed when `body` is null), or -1 with pux_errno: 64 recovering, 26
// short write or read, or a connection out of step, 27 time-out, 3 bad header,
// 2 no memory, 13 a body above puxMaxBodyLength, or a server error reply's
// (110) status word. Holds the connection lock for the whole exchange; the
// write and the reads share one bound: the read time-out counted from the
// send, or with a read time-out of 0 the default bound (chanBlockingLimitMs)
// from the send, so a kernel that stops reading or keeps sending strays
// cannot hold the call longer: the bound is looked at before each message,
// whatever the kernel keeps sending. A message cut part-way (a read that fails or
// times out after some of its bytes, a header refused before its body) or a
// request partly sent leaves the connection out of step: it is marked broken
// and shut down, and every later call on it fails at once with 26 and reads
// nothing (recovery clears it). So does a reply that did not come in time
// (27 before any byte of it, with a read time-out of 0 also when it is not
// readable at once): the kernel's messages carry no request number, and the
// late reply would be read as the answer of the next call that expects its
// opcode. No call returns the reply of an earlier request. Such a connection,
// out of step only because a reply is owed, keeps its socket open only where
// nothing but the step ending the session (callpuxkd_final) may follow: on a
// connection that holds no registration (or that recovery owns, which reads
// the reply itself: dropOwedReply), after a request whose late answer makes
// no state at the kernel. Everywhere else its socket is shut down as after
// a cut: after a registration (4, 129) or an allocation request (8, 45),
// whose late answer would leave the kernel holding a registration or an
// allocation for a client that was told the call failed, and on a
// registered connection, whose listener then wakes and recovers it, or
// whose client, reading the events itself, finds it readable at once
// (pux_eventselect 1) and its read failing with 26.
int callpuxkd(puxHandle* h, char* req, int len, msgHeader* hdr, char** body, int expected);

// callpuxkd for the step that ends a session (the log-off): on a connection
// out of step only because a reply is owed (no message cut), that reply is
// read and dropped first, the messages before it queued as events, and the
// request then goes out; the drop and the exchange share the one bound of
// callpuxkd, looked at before each message, so the step waits no longer than
// a call does however many messages the kernel sends before the owed reply.
// Under a read time-out of 0 the drop does not wait for the reply either: one
// not begun at once fails the step with 27; a message found begun sets the
// bound, the default bound (chanBlockingLimitMs(0)) from then, which the
// messages dropped and queued, the owed reply and the step's own exchange
// all share. When the owed reply does not come by the bound it fails with
// 27, on a connection whose message was cut at once with 26, and sends
// nothing: the connection is then out of step for good, its socket shut
// down.
int callpuxkd_final(puxHandle* h, char* req, int len, msgHeader* hdr, char** body, int expected);

// For recovery, which owns the connection without its lock: on a connection
// out of step only because a reply is owed (its host query's, which came
// late), reads that reply and drops it within `boundMs`, looked at before
// each message whatever the kernel keeps sending, queueing the messages
// before it as events. The closing flag is looked at before each message and
// at least once a second (closingSliceMs) during every wait and read, also
// inside a message begun and stalled or part of a TLS record, so that a
// close or unregister ends the drop within about a second. 0 with the
// connection in step (at once on one in step); -1 with pux_errno 26 (a
// message was cut, or a close began), 27 (the reply did not come within the
// bound) or a read's error, the connection then out of step for good and
// its socket shut down.
int dropOwedReply(puxHandle* h, int boundMs);

// Marks the connection out of step: a message was cut part-way (or refused
// before its body was read), or a request or keep-alive only partly sent, so
// that what the stream holds next is no message's start, or a reply that is
// owed did not come in time, so that what comes next may answer an earlier
// request. Every later call on it fails at once with 26, the error of a
// closed connection, and reads nothing; no step reads an owed reply on it
// afterwards (callpuxkd_final, dropOwedReply). The socket is shut down, so that the
// listener of a registered connection, which waits for it without the lock,
// wakes at once, fails its read the same way and recovers the connection
// (recovery's new socket clears the mark); a registration that recovery had
// restored on the socket ends with it at the kernel (reRegistered is
// cleared). The caller holds the connection.
void markConnectionBroken(puxHandle* h);

// Queues an asynchronous message (`hdr` and its body of hdr->length bytes,
// the caller's) as an event of the connection, as callpuxkd does with the
// messages that are not its reply; a message the core does not queue is
// dropped. The caller holds the connection (its lock, or the recovering flag).
// The request chunks use it, and callpuxkd_helperUntil for getHostInfo.
void queueMessageEvent(puxHandle* h, msgHeader* hdr, char* body);

// One send (skipped when `buf` is null or `len` <= 0) and one received message,
// without the connection lock: the body length with *hdr filled and the body (when
// the length is above 0) in *body, a new heap buffer the caller owns; or -1 with
// pux_errno 26, 27, 3, 13 or 2 as for callpuxkd (a cut message, and a time-out
// while a reply is owed, its own send's or one awaited before, mark the
// connection broken as there; a wait in which nothing is owed, such as the
// listener's for events, changes nothing). The message read is taken for the
// answer: no reply is owed after it.
int callpuxkd_helper(puxHandle* h, char* buf, int len, msgHeader* hdr, char** body);

// What callpuxkd_helperUntil does with the messages it reads before its reply.
enum puxStrays {
    puxStraysFreed,   // freed unqueued
    puxStraysQueued,  // queued as events of the connection (queueMessageEvent)
};

// For the callers that own the connection without its lock (recovery, the
// re-logon, recovery's host query): sends `buf` like callpuxkd_helper, then reads
// messages until one with opcode `expected`, every other message freed or queued
// as `strays` says; the reply's body length with *hdr and *body as for
// callpuxkd_helper, or -1 with its pux_errno. The write and all the reads
// share the one bound of callpuxkd, through the same loop, so a kernel that
// sends strays and never the reply cannot hold the caller past it; a reply
// still owed when the bound passes leaves the connection out of step as in
// callpuxkd. An error reply 110 answers the request as in callpuxkd: the
// wait ends at once with -1 and pux_errno its status, the connection in
// step.
int callpuxkd_helperUntil(puxHandle* h, char* buf, int len, msgHeader* hdr, char** body, int expected,
                          puxStrays strays);

// The first IPv4 address of `name` (network byte order) through the system look-up
// with the address mask `mask`; 127.0.0.1 for a null or unknown name.
uint32_t gethostaddr(const char* name, const char* mask);
// Fills the 128-byte buffer `sa` with the first address of `name`, or the loopback
// address (IPv6 when available) for a null or unknown name; 0, -1 for a null buffer.
int gethostaddrex(struct sockaddr* sa, const char* name);

// The library's process clean-up: unloads the default security plug-in the logon
// loaded and frees the last-good-master cache; 0.
int pux_libcleanup();
