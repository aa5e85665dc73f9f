// The kernel request core: one exchange per request, events queued meanwhile.
#include "grid/api/kernel/puxcall.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/xdr.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "grid/api/kernel/puxevent.h"
#include "grid/api/kernel/puxlogon.h"
#include "grid/support/conf/vaklog.h"
#include "grid/support/net/sockchan.h"
#include "grid/support/net/sslchan.h"
#include "grid/support/sys/threads.h"
#include "grid/support/xdr/allocreq.h"
#include "grid/support/xdr/containerrec.h"
#include "grid/support/xdr/hostrec.h"
#include "grid/support/xdr/msgxdr.h"
#include "naming/ipmask.h"
#include "naming/nsgrid.h"
#include "naming/sockaddr.h"

namespace {

// A reply body is read in pieces of at most this many bytes, its buffer growing
// as they arrive, so that an announced length alone never allocates much.
constexpr int bodyPiece = 1 << 20;

// The one bound of an exchange: a request sent and every message read for
// it (its reply, events and strays), each write and every piece of every
// message counting against it, so that a kernel that sends a byte at a time,
// keeps sending strays, or stops reading the request cannot hold the caller
// past it. With a read time-out above 0 it is that time-out from the start of
// the exchange. With 0, whose waits for a message do not block, it is the
// blocking limit (chanBlockingLimitMs: the default 60 s) from the send, or,
// without a send, from the moment the first message was found begun; it is
// not set before. Recovery's drop of an owed reply sets its own bound, whose
// waits block, and watches the closing flag (dropOwedReply).
struct exchangeBound {
    long long deadline = 0;
    bool set = false;
    bool waits = false;          // a wait for a message to begin lasts until the deadline (else it does not block)
    bool watchClosing = false;   // every wait and read looks at h->closing at least once a second
};

// The longest wait or read of an exchange that watches the closing flag
// between two looks at it.
constexpr int closingSliceMs = 1000;

exchangeBound exchangeStart(const puxHandle* h)
{
    exchangeBound b;
    if (h->conf->readTimeout > 0) {
        b.deadline = chanDeadline(chanBlockingLimitMs(h->conf->readTimeout));
        b.set = true;
        b.waits = true;
    }
    return b;
}

// Sets the bound of a read time-out of 0 when the exchange's first step that
// may take time begins (the send, or the first begun message).
void exchangeBegins(const puxHandle* h, exchangeBound* b)
{
    if (!b->set) {
        b->deadline = chanDeadline(chanBlockingLimitMs(h->conf->readTimeout));
        b->set = true;
    }
}

// True when the exchange's bound has passed: the next message is not waited
// for.
bool pastDeadline(const exchangeBound& b)
{
    return b.set && chanMsLeft(b.deadline) == 0;
}

// Whether a close or an unregister has asked the exchange's owner to end, for
// an exchange that watches it (looked at under the lock: recovery owns the
// connection without it).
bool closeAsked(puxHandle* h, const exchangeBound& b)
{
    if (!b.watchClosing) {
        return false;
    }
    threadMutexLock(&h->lock);
    const int closing = h->closing;
    threadMutexUnlock(&h->lock);
    return closing != 0;
}

// The deadline of the next wait or read of the exchange: its bound, or for
// one that watches the closing flag at most a slice from now.
long long sliceDeadline(const exchangeBound& b)
{
    if (!b.watchClosing) {
        return b.deadline;
    }
    const long long slice = chanDeadline(closingSliceMs);
    return slice < b.deadline ? slice : b.deadline;
}

// Reads exactly `n` bytes by the exchange's deadline: 0, else pux_errno's
// number: 27 when the deadline passed, 26 for a short read, an error, a
// closed peer or (watching the closing flag) a close asked for meanwhile.
// The bytes that arrived go to *got (when given).
int readExact(puxHandle* h, char* buf, int n, const exchangeBound& bound, int* got)
{
    int have = 0;
    int err = 0;
    for (;;) {
        const int want = n - have;
        int part = 0;
        const long long until = sliceDeadline(bound);
        const int rc = h->ssl == 1 ? chanSSLReadExactUntil(h->sslConn, buf + have, want, until, &part)
                                   : chanRecvExactUntil(h->sock, buf + have, want, until, &part);
        if (rc == want) {
            have = n;
            break;
        }
        have += part > 0 && part < want ? part : 0;
        if (rc != chanReadTimedOut) {
            err = 26;
            break;
        }
        if (chanMsLeft(bound.deadline) == 0) {
            err = 27;
            break;
        }
        if (closeAsked(h, bound)) {
            err = 26;
            break;
        }
    }
    if (got != nullptr) {
        *got = have;
    }
    return err;
}

// Reads a body of `length` bytes into a new heap buffer by the exchange's
// deadline; null with pux_errno 2, 26 or 27.
char* readBody(puxHandle* h, int32_t length, const exchangeBound& bound)
{
    char* buf = nullptr;
    int32_t have = 0;
    while (have < length) {
        const int32_t piece = length - have < bodyPiece ? length - have : bodyPiece;
        auto* grown = static_cast<char*>(realloc(buf, static_cast<size_t>(have) + static_cast<size_t>(piece)));
        if (grown == nullptr) {
            free(buf);
            pux_errno = 2;
            return nullptr;
        }
        buf = grown;
        if (const int err = readExact(h, buf + have, piece, bound, nullptr); err != 0) {
            free(buf);
            pux_errno = err;
            return nullptr;
        }
        have += piece;
    }
    return buf;
}

// Waits for the next message to begin within the exchange's bound (without
// waiting when its waits do not block: under SSL that counts only what begins
// a message, not session tickets, chanMsgReadable): 1 when one has begun, 0
// when none did in time, -1 when a close was asked for meanwhile.
int awaitMessage(puxHandle* h, const exchangeBound& bound)
{
    SSL* ssl = h->ssl == 1 ? h->sslConn : nullptr;
    if (!bound.waits) {
        return chanMsgReadable(ssl, h->sock, 0) > 0 ? 1 : 0;
    }
    for (;;) {
        if (chanMsgReadable(ssl, h->sock, chanMsLeft(sliceDeadline(bound))) > 0) {
            return 1;
        }
        if (win::WSAGetLastError() != static_cast<int>(win::WSAETIMEDOUT) || chanMsLeft(bound.deadline) == 0) {
            return 0;
        }
        if (closeAsked(h, bound)) {
            return -1;
        }
    }
}

// Whether a request whose reply is `expected` makes state at the kernel that
// its answer gives the client: a registration (4 and 129: reply 5) or an
// allocation (8: reply 9; 45: reply 46). When such an answer comes late the
// kernel holds that state for a client that was told the call failed.
bool answerMakesState(int expected)
{
    return expected == 5 || expected == 9 || expected == 46;
}

// Marks the connection out of step only because the reply `expected` is
// owed (no message was cut): every later call fails at once as after a cut.
// This is the one place that decides what such a connection keeps. Its
// socket stays open only where nothing but the step that ends the session
// (callpuxkd_final) may follow, or recovery, which owns the connection and
// reads the reply itself (dropOwedReply): the stream still holds whole
// messages, so either may read that reply and drop it. Everywhere else it is
// shut down as after a cut: on a registered connection (the listener, which
// waits for the socket without the lock, wakes and recovers it; a client that
// reads the events itself finds it readable at once and its read fails with
// 26; and the kernel, which sends the client's events there, sees the end
// and releases the registration), and after a request whose late answer
// makes state at the kernel (answerMakesState), which must not hold it on a
// live connection for a client that was told the call failed.
void markReplyOwed(puxHandle* h, int expected)
{
    const bool onlyTheEndFollows = h->recovering || h->registration == nullptr;
    if (expected <= 0 || answerMakesState(expected) || !onlyTheEndFollows) {
        markConnectionBroken(h);
        return;
    }
    logMessage(LOG_DEBUG, "%s: reply %d did not come in time; the connection is out of step", "callpuxkd_helper",
               expected);
    h->broken = 1;
    h->owedReply = expected;
}

// An exchange that ends with 27 before a message began. Between messages the
// stream is in step, but the kernel's messages carry no request number: a
// reply still owed (h->awaitingReply) that comes later would be taken for
// the answer of the next request that expects its opcode (`expected`, 0 when
// any message answers). So the connection is out of step (markReplyOwed); a
// wait in which no reply was owed (the listener's wait for events) changes
// nothing.
int timedOutBetweenMessages(puxHandle* h, int expected)
{
    if (h->awaitingReply) {
        markReplyOwed(h, expected);
    }
    pux_errno = 27;
    return -1;
}

// One send (when `buf` is given) and one received message, within the
// exchange's bound: the wait for the message to begin ends at the bound (with
// a read time-out of 0 it does not wait), and the whole message is read by it.
// A send sets h->awaitingReply; the caller clears it when the message it
// takes for the answer (of opcode `expected`, 0 for any) has been read. The
// caller has checked that the connection is in step, or reads the reply it
// owes (settleOwedReply). A close asked for during an exchange that watches
// the closing flag fails it with 26, as a cut.
int streamStep(puxHandle* h, char* buf, int len, msgHeader* hdr, char** body, exchangeBound* bound, int expected)
{
    static const char fname[] = "callpuxkd_helper";
    if (body != nullptr) {
        *body = nullptr;
    }
    if (buf != nullptr && len > 0) {
        exchangeBegins(h, bound);
        const int sent = h->ssl == 1 ? chanSSLWriteAllUntil(h->sslConn, buf, len, bound->deadline)
                                     : chanWriteAllUntil(h->sock, buf, len, bound->deadline);
        if (sent != len) {
            logMessage(LOG_DEBUG, "%s: write of %d bytes failed, %n.", fname, len);
            markConnectionBroken(h);
            pux_errno = sent == chanReadTimedOut ? 27 : 26;
            return -1;
        }
        h->lastTraffic = time(nullptr);
        h->awaitingReply = 1;
    }
    const int begun = awaitMessage(h, *bound);
    if (begun == 0) {
        return timedOutBetweenMessages(h, expected);
    }
    if (begun < 0) {
        markConnectionBroken(h);
        pux_errno = 26;
        return -1;
    }
    exchangeBegins(h, bound);
    char raw[kMsgHeaderSize];
    int got = 0;
    if (const int err = readExact(h, raw, kMsgHeaderSize, *bound, &got); err != 0) {
        logMessage(LOG_DEBUG, "%s: header read failed", fname);
        if (err == 27 && got == 0) {
            return timedOutBetweenMessages(h, expected);
        }
        markConnectionBroken(h);
        pux_errno = err;
        return -1;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, raw, kMsgHeaderSize, XDR_DECODE);
    const int ok = xdr_header(&xdrs, hdr);
    xdr_destroy(&xdrs);
    if (!ok || hdr->length < 0) {
        markConnectionBroken(h);
        pux_errno = 3;
        return -1;
    }
    if (hdr->length > puxMaxBodyLength) {
        logMessage(LOG_ERR, "%s: message %d announces %d bytes, more than %d", fname, hdr->opCode, hdr->length,
                   puxMaxBodyLength);
        markConnectionBroken(h);
        pux_errno = 13;
        return -1;
    }
    if (hdr->length > 0) {
        char* data = readBody(h, hdr->length, *bound);
        if (data == nullptr) {
            markConnectionBroken(h);
            return -1;
        }
        if (body != nullptr) {
            *body = data;
        } else {
            free(data);
        }
    }
    h->lastTraffic = time(nullptr);
    return hdr->length;
}

// Fails at once with 26 on a connection out of step, sending and reading
// nothing: true then.
bool refusedOutOfStep(puxHandle* h, char** body)
{
    if (!h->broken) {
        return false;
    }
    if (body != nullptr) {
        *body = nullptr;
    }
    pux_errno = 26;
    return true;
}
// The asynchronous message `op` with its body as an event; null when the opcode
// is not one the core queues or the body does not decode.
puxEvent* decodeEvent(puxHandle* h, msgHeader* hdr, char* body)
{
    XDR xdrs;
    xdrmem_create(&xdrs, body, static_cast<u_int>(body != nullptr ? hdr->length : 0), XDR_DECODE);
    void* payload = nullptr;
    int32_t type = 0;
    switch (hdr->opCode) {
    case 26:
        if (h->regFlags & puxRegExtended) {
            type = puxEvAlloc2;
            payload = decodeAllocEvent2(&xdrs, hdr);
        } else {
            type = puxEvAlloc;
            payload = decodeAllocEvent(&xdrs, hdr);
        }
        break;
    case 27:
        type = puxEvGrant;
        payload = decodeAllocGrant(&xdrs, hdr);
        break;
    case 51:
        type = puxEvContainer;
        payload = decodeContainerStateEvent(&xdrs, hdr);
        break;
    case 52:
        type = puxEvHost;
        payload = decodeHostStateEvent(&xdrs, hdr);
        break;
    default:
        break;
    }
    xdr_destroy(&xdrs);
    if (payload == nullptr) {
        return nullptr;
    }
    auto* ev = static_cast<puxEvent*>(calloc(1, sizeof(puxEvent)));
    if (ev == nullptr) {
        puxEvent tmp{type, payload};
        clearEvent(&tmp);
        return nullptr;
    }
    ev->type = type;
    ev->payload = payload;
    return ev;
}

// What a request 10 or 47 released: the allocation identifier, the hosts and
// whether the whole allocation is gone; false when the request holds nothing to
// book (or cannot be read).
struct released {
    char* id = nullptr;
    int32_t whole = 0;
    int32_t hostCount = 0;
    nameCount* hosts = nullptr;
};

bool readReleased(const char* req, int len, int expected, released* out)
{
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(req) + kMsgHeaderSize, static_cast<u_int>(len - kMsgHeaderSize),
                  XDR_DECODE);
    msgHeader hdr;
    initHeader(&hdr);
    bool ok = false;
    if (expected == 11) {
        ok = xdr_nullString(&xdrs, &out->id) != 0;
        out->whole = 1;
    } else {
        msg47 body{};
        if (xdr_msg47(&xdrs, &body, &hdr) != 0) {
            if ((body.flags & kMsg47Discard) == 0) {
                out->id = body.text;
                body.text = nullptr;
                out->hostCount = body.namesCount;
                out->hosts = body.names;
                body.namesCount = 0;
                body.names = nullptr;
                ok = true;
            }
            xdr_freeRecord(&xdr_msg47, &body, &hdr);
        }
    }
    xdr_destroy(&xdrs);
    return ok;
}

// Moves what was released into a new element of type T.
template <class T>
T* releasedElement(released* r)
{
    auto* el = static_cast<T*>(calloc(1, sizeof(T)));
    if (el != nullptr) {
        el->id = r->id;
        el->number = r->whole;
        el->hostCount = r->hostCount;
        el->hosts = r->hosts;
        *r = released{};
    }
    return el;
}

// Queues the event -1 / -2 that tells the listener which resources the client's
// own request 10 (reply 11) or 47 (reply 48) released. Failures queue nothing.
void changeBookkeeping(puxHandle* h, const char* req, int len, int expected)
{
    if (h->registration == nullptr || h->registration->callbacks == nullptr || (expected != 11 && expected != 48) ||
        req == nullptr || len < kMsgHeaderSize) {
        return;
    }
    const bool extended = (h->regFlags & puxRegExtended) != 0;
    released r;
    auto* payload = static_cast<puxReleasedPayload*>(calloc(1, sizeof(puxReleasedPayload)));
    auto* ev = static_cast<puxEvent*>(calloc(1, sizeof(puxEvent)));
    if (payload == nullptr || ev == nullptr || !readReleased(req, len, expected, &r)) {
        allocHosts rest{r.id, nullptr, 0, r.hostCount, r.hosts};
        freeAllocResource(&rest);
        free(payload);
        free(ev);
        return;
    }
    ev->type = extended ? puxEvReleased2 : puxEvReleased;
    ev->payload = payload;
    payload->count = 1;
    if (extended) {
        auto** array = static_cast<allocHosts2**>(calloc(1, sizeof(allocHosts2*)));
        if (array != nullptr && (array[0] = releasedElement<allocHosts2>(&r)) == nullptr) {
            free(array);
            array = nullptr;
        }
        payload->element = array;
    } else {
        payload->element = releasedElement<allocHosts>(&r);
    }
    if (payload->element == nullptr || linkAppend(h->events, ev) != 0) {
        allocHosts rest{r.id, nullptr, 0, r.hostCount, r.hosts};
        freeAllocResource(&rest);
        freeEvent(ev);
    }
}

// Whether a message of opcode `op` answers a request whose reply is
// `expected`: its reply (71 is also met by 205), or the kernel's error reply
// 110, which answers any request.
bool answers(int32_t op, int expected)
{
    return op == expected || (expected == 71 && op == 205) || op == 110;
}

// The one loop that reads kernel messages until an answer: sends `req` (when
// given), then reads message after message until one answers `expected`
// (answers), every other message queued as an event or freed as `strays`
// says. The exchange's bound is looked at before each message, so that a
// kernel that keeps sending whole messages that answer nothing cannot hold
// the caller past it, and every wait and read of a message counts against it
// too (streamStep). The answer's body length with *hdr filled and its body
// in *body (freed when `body` is null): an error reply 110 is an answer as
// well, which the caller tells by its opcode. Or -1 with pux_errno as
// streamStep gives it, 27 when the bound passed between messages (a reply
// still owed then leaves the connection out of step: markReplyOwed). The
// caller has checked that the connection is in step, or reads the reply it
// owes (settleOwedReply).
int exchangeUntil(puxHandle* h, char* req, int len, msgHeader* hdr, char** body, exchangeBound* bound, int expected,
                  puxStrays strays)
{
    if (body != nullptr) {
        *body = nullptr;
    }
    bool first = true;
    for (;;) {
        if (!first && pastDeadline(*bound)) {
            return timedOutBetweenMessages(h, expected);
        }
        if (!first && closeAsked(h, *bound)) {
            markConnectionBroken(h);
            pux_errno = 26;
            return -1;
        }
        char* data = nullptr;
        const int n = streamStep(h, first ? req : nullptr, first ? len : 0, hdr, &data, bound, expected);
        first = false;
        if (n < 0) {
            return -1;
        }
        if (answers(hdr->opCode, expected)) {
            h->awaitingReply = 0;
            if (body != nullptr) {
                *body = data;
            } else {
                free(data);
            }
            return n;
        }
        if (strays == puxStraysQueued) {
            queueMessageEvent(h, hdr, data);
        }
        free(data);
    }
}

// exchangeUntil for a caller that takes the error reply 110 for a failure:
// -1 with pux_errno its status then (the request is answered, the connection
// in step).
int exchangeForReply(puxHandle* h, char* req, int len, msgHeader* hdr, char** body, exchangeBound* bound, int expected,
                     puxStrays strays)
{
    char* data = nullptr;
    const int n = exchangeUntil(h, req, len, hdr, &data, bound, expected, strays);
    if (n >= 0 && hdr->opCode == 110 && expected != 110) {
        free(data);
        pux_errno = hdr->status;
        return -1;
    }
    if (body != nullptr) {
        *body = data;
    } else {
        free(data);
    }
    return n;
}

// Reads and drops the reply that a connection out of step only because of
// it still owes (h->owedReply, markReplyOwed) within the exchange's bound,
// through the one loop (exchangeUntil): the messages before it are queued
// as events, as the request core queues them, and an error reply 110
// answers the request too. 0 with the connection in step again (at once on
// one in step), or -1 when a message had been cut (26, at once), the reply
// did not come by the bound (27), a message read meanwhile was cut (its
// error) or, for an exchange that watches the closing flag, a close was
// asked for (26): the connection is then out of step for good, its socket
// shut down.
int settleOwedReply(puxHandle* h, exchangeBound* bound)
{
    if (!h->broken) {
        return 0;
    }
    const int owed = h->owedReply;
    int err = 26;
    if (owed != 0 && !closeAsked(h, *bound)) {
        msgHeader hdr{};
        if (exchangeUntil(h, nullptr, 0, &hdr, nullptr, bound, owed, puxStraysQueued) >= 0) {
            logMessage(LOG_DEBUG, "%s: the late reply %d was read and dropped; the connection is in step",
                       "callpuxkd_helper", hdr.opCode);
            h->broken = 0;
            h->owedReply = 0;
            h->awaitingReply = 0;
            return 0;
        }
        err = pux_errno;
    }
    markConnectionBroken(h);
    pux_errno = err;
    return -1;
}

// callpuxkd under the connection lock; with `settleFirst` the reply a
// connection out of step only because of it owes is read and dropped first,
// within the exchange's one bound (callpuxkd_final).
int callLocked(puxHandle* h, char* req, int len, msgHeader* hdr, char** body, int expected, bool settleFirst)
{
    exchangeBound bound = exchangeStart(h);
    if (settleFirst && settleOwedReply(h, &bound) != 0) {
        return -1;
    }
    if (refusedOutOfStep(h, body)) {
        return -1;
    }
    const int n = exchangeForReply(h, req, len, hdr, body, &bound, expected, puxStraysQueued);
    if (n < 0) {
        return -1;
    }
    if (hdr->status == 0 || (hdr->status == 18 && expected == 48)) {
        changeBookkeeping(h, req, len, expected);
    }
    return n;
}

// callpuxkd and callpuxkd_final.
int callCore(puxHandle* h, char* req, int len, msgHeader* hdr, char** body, int expected, bool settleFirst)
{
    if (h == nullptr || hdr == nullptr) {
        pux_errno = 1;
        return -1;
    }
    if (body != nullptr) {
        *body = nullptr;
    }
    threadMutexLock(&h->lock);
    if (h->recovering) {
        threadMutexUnlock(&h->lock);
        pux_errno = 64;
        return -1;
    }
    const int result = callLocked(h, req, len, hdr, body, expected, settleFirst);
    threadMutexUnlock(&h->lock);
    return result;
}

} // namespace

void markConnectionBroken(puxHandle* h)
{
    logMessage(LOG_DEBUG, "%s: the connection to the kernel is out of step and no longer read", "callpuxkd_helper");
    h->broken = 1;
    h->owedReply = 0;
    // The kernel drops what it held for the client on the socket once it
    // sees it end: no registration that recovery restored is kept there.
    h->reRegistered = 0;
    chanShutdown(h->sock);
}

int dropOwedReply(puxHandle* h, int boundMs)
{
    if (h == nullptr || h->conf == nullptr) {
        pux_errno = 1;
        return -1;
    }
    exchangeBound bound;
    bound.deadline = chanDeadline(boundMs);
    bound.set = true;
    bound.waits = true;
    bound.watchClosing = true;
    return settleOwedReply(h, &bound);
}

int pux_setpeerversion(int version)
{
    puxPeerVersion = version;
    return 0;
}

int callpuxkd_helper(puxHandle* h, char* buf, int len, msgHeader* hdr, char** body)
{
    if (h == nullptr || hdr == nullptr || h->conf == nullptr) {
        pux_errno = 1;
        return -1;
    }
    if (refusedOutOfStep(h, body)) {
        return -1;
    }
    exchangeBound bound = exchangeStart(h);
    const int n = streamStep(h, buf, len, hdr, body, &bound, 0);
    if (n >= 0) {
        // Its one message is what the caller takes for the answer (the
        // listener counts any message as the kernel's answer to its
        // keep-alive).
        h->awaitingReply = 0;
    }
    return n;
}

int callpuxkd_helperUntil(puxHandle* h, char* buf, int len, msgHeader* hdr, char** body, int expected,
                          puxStrays strays)
{
    if (h == nullptr || hdr == nullptr || h->conf == nullptr) {
        pux_errno = 1;
        return -1;
    }
    if (refusedOutOfStep(h, body)) {
        return -1;
    }
    exchangeBound bound = exchangeStart(h);
    return exchangeForReply(h, buf, len, hdr, body, &bound, expected, strays);
}

int callpuxkd(puxHandle* h, char* req, int len, msgHeader* hdr, char** body, int expected)
{
    return callCore(h, req, len, hdr, body, expected, false);
}

int callpuxkd_final(puxHandle* h, char* req, int len, msgHeader* hdr, char** body, int expected)
{
    return callCore(h, req, len, hdr, body, expected, true);
}

uint32_t gethostaddr(const char* name, const char* mask)
{
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (name == nullptr) {
        return loopback;
    }
    struct hostent* he = gethostbynameMask_(name, mask);
    if (he == nullptr || he->h_addrtype != AF_INET || he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr) {
        return loopback;
    }
    uint32_t addr = 0;
    memcpy(&addr, he->h_addr_list[0], sizeof addr);
    return addr;
}

int gethostaddrex(struct sockaddr* sa, const char* name)
{
    if (sa == nullptr) {
        return -1;
    }
    memset(sa, 0, puxPeerAddrSize);
    struct addrinfo* ai = name != nullptr ? vakns::ns_getAddrinfoByName_(name) : nullptr;
    if (ai == nullptr || ai->ai_addr == nullptr || ai->ai_addrlen > static_cast<socklen_t>(puxPeerAddrSize)) {
        if (ai != nullptr) {
            vakns::ns_freeAddrinfo_(ai);
        }
        sa->sa_family = isIPv6Available_() ? AF_INET6 : AF_INET;
        sockaddr_setspecial(sa, 1);
        return 0;
    }
    memcpy(sa, ai->ai_addr, ai->ai_addrlen);
    vakns::ns_freeAddrinfo_(ai);
    return 0;
}

int pux_libcleanup()
{
    unloadLogonPlugin();
    freeMasterCache();
    return 0;
}

void queueMessageEvent(puxHandle* h, msgHeader* hdr, char* body)
{
    if (h == nullptr || hdr == nullptr) {
        return;
    }
    puxEvent* ev = decodeEvent(h, hdr, body);
    if (ev != nullptr && linkAppend(h->events, ev) != 0) {
        freeEvent(ev);
    }
}
