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

// Reads exactly `n` bytes by `deadline`: 0, else pux_errno's number: 27 when
// the deadline passed, 26 for a short read, an error or a closed peer. The
// bytes that arrived go to *got (when given).
int readExact(puxHandle* h, char* buf, int n, long long deadline, int* got)
{
    const int rc = h->ssl == 1 ? chanSSLReadExactUntil(h->sslConn, buf, n, deadline, got)
                               : chanRecvExactUntil(h->sock, buf, n, deadline, got);
    if (rc == n) {
        return 0;
    }
    return rc == chanReadTimedOut ? 27 : 26;
}

// Reads a body of `length` bytes into a new heap buffer by `deadline`; null
// with pux_errno 2, 26 or 27.
char* readBody(puxHandle* h, int32_t length, long long deadline)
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
        if (const int err = readExact(h, buf + have, piece, deadline, nullptr); err != 0) {
            free(buf);
            pux_errno = err;
            return nullptr;
        }
        have += piece;
    }
    return buf;
}

// The one bound of an exchange: a request sent and every message read for
// it (its reply, events and strays), each write and every piece of every
// message counting against it, so that a kernel that sends a byte at a time,
// keeps sending strays, or stops reading the request cannot hold the caller
// past it. With a read time-out above 0 it is that time-out from the start of
// the exchange. With 0, whose waits for a message do not block, it is the
// blocking limit (chanBlockingLimitMs: the default 60 s) from the send, or,
// without a send, from the moment the first message was found begun; it is
// not set before.
struct exchangeBound {
    long long deadline = 0;
    bool set = false;
};

exchangeBound exchangeStart(const puxHandle* h)
{
    exchangeBound b;
    if (h->conf->readTimeout > 0) {
        b.deadline = chanDeadline(chanBlockingLimitMs(h->conf->readTimeout));
        b.set = true;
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

// Whether a message of opcode `op` answers a request whose reply is
// `expected` (71 is also met by 205).
bool answers(int32_t op, int expected)
{
    return op == expected || (expected == 71 && op == 205);
}

// Whether the listener of a registered connection waits for its socket
// without the lock (a connection with callbacks, not in recovery, whose
// listener is the caller then): a mark of the connection must wake it.
bool listenerWaits(const puxHandle* h)
{
    return h->registration != nullptr && h->registration->callbacks != nullptr && !h->recovering;
}

// Marks the connection out of step only because the reply `expected` is
// owed (no message was cut): every later call fails at once as after a cut,
// but the stream still holds whole messages, so the step that ends the
// session (callpuxkd_final) or recovery (dropOwedReply) may read that reply
// and drop it, and the socket stays open for them. Where a listener waits
// for the socket it is shut down as after a cut, so that the listener wakes
// and recovers the connection at once.
void markReplyOwed(puxHandle* h, int expected)
{
    if (expected <= 0 || listenerWaits(h)) {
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
// owes (settleOwedReply).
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
    // With a read time-out of 0 the wait does not block (and under SSL counts
    // only what begins a message, not session tickets: chanMsgReadable).
    const int waitMs = h->conf->readTimeout > 0 ? chanMsLeft(bound->deadline) : 0;
    if (chanMsgReadable(h->ssl == 1 ? h->sslConn : nullptr, h->sock, waitMs) < 0) {
        return timedOutBetweenMessages(h, expected);
    }
    exchangeBegins(h, bound);
    char raw[kMsgHeaderSize];
    int got = 0;
    if (const int err = readExact(h, raw, kMsgHeaderSize, bound->deadline, &got); err != 0) {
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
        char* data = readBody(h, hdr->length, bound->deadline);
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

// streamStep on a connection in step: on one out of step it fails at once
// with 26, sending and reading nothing.
int exchangeStep(puxHandle* h, char* buf, int len, msgHeader* hdr, char** body, exchangeBound* bound, int expected)
{
    if (h->broken) {
        if (body != nullptr) {
            *body = nullptr;
        }
        pux_errno = 26;
        return -1;
    }
    return streamStep(h, buf, len, hdr, body, bound, expected);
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

// The longest wait of settleOwedReply between two looks at the closing flag.
constexpr int settleSliceMs = 1000;

// Reads and drops the reply that a connection out of step only because of
// it still owes (h->owedReply, markReplyOwed) by the exchange's bound, the
// messages before it queued as events, as the request core queues them; an
// error reply 110 answers the request too. 0 with the connection in step
// again (at once on one in step), or -1 when a message had been cut (26, at
// once), the reply did not come by the bound (27), a message read meanwhile
// was cut (its error) or, with `watchClosing`, a close began (26): the
// connection is then out of step for good, its socket shut down. With
// `watchClosing` (recovery, which owns the connection without its lock) the
// closing flag is looked at, under the lock, at least once a second.
int settleOwedReply(puxHandle* h, exchangeBound* bound, bool watchClosing)
{
    if (!h->broken) {
        return 0;
    }
    const int owed = h->owedReply;
    int err = 26;
    while (owed != 0) {
        if (watchClosing) {
            threadMutexLock(&h->lock);
            const int closing = h->closing;
            threadMutexUnlock(&h->lock);
            if (closing) {
                break;
            }
        }
        const int left = bound->set ? chanMsLeft(bound->deadline) : 0;
        if (chanMsgReadable(h->ssl == 1 ? h->sslConn : nullptr, h->sock, left < settleSliceMs ? left : settleSliceMs) <
            0) {
            if (left <= settleSliceMs) {
                err = 27;
                break;
            }
            continue;
        }
        msgHeader hdr{};
        char* data = nullptr;
        if (streamStep(h, nullptr, 0, &hdr, &data, bound, owed) < 0) {
            err = pux_errno;
            break;
        }
        if (answers(hdr.opCode, owed) || hdr.opCode == 110) {
            free(data);
            logMessage(LOG_DEBUG, "%s: the late reply %d was read and dropped; the connection is in step",
                       "callpuxkd_helper", hdr.opCode);
            h->broken = 0;
            h->owedReply = 0;
            h->awaitingReply = 0;
            return 0;
        }
        queueMessageEvent(h, &hdr, data);
        free(data);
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
    int result = -1;
    bool first = true;
    exchangeBound bound = exchangeStart(h);
    if (settleFirst && settleOwedReply(h, &bound, false) != 0) {
        return -1;
    }
    for (;;) {
        if (!first && pastDeadline(bound)) {
            timedOutBetweenMessages(h, expected);
            break;
        }
        char* data = nullptr;
        const int n = exchangeStep(h, first ? req : nullptr, first ? len : 0, hdr, &data, &bound, expected);
        first = false;
        if (n < 0) {
            break;
        }
        if (hdr->opCode == 110) {
            h->awaitingReply = 0;
            free(data);
            pux_errno = hdr->status;
            break;
        }
        if (answers(hdr->opCode, expected)) {
            h->awaitingReply = 0;
            if (body != nullptr) {
                *body = data;
            } else {
                free(data);
            }
            if (hdr->status == 0 || (hdr->status == 18 && expected == 48)) {
                changeBookkeeping(h, req, len, expected);
            }
            result = n;
            break;
        }
        puxEvent* ev = decodeEvent(h, hdr, data);
        free(data);
        if (ev != nullptr && linkAppend(h->events, ev) != 0) {
            freeEvent(ev);
        }
    }
    return result;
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
    return settleOwedReply(h, &bound, true);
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
    exchangeBound bound = exchangeStart(h);
    const int n = exchangeStep(h, buf, len, hdr, body, &bound, 0);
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
    if (body != nullptr) {
        *body = nullptr;
    }
    exchangeBound bound = exchangeStart(h);
    bool first = true;
    for (;;) {
        if (!first && pastDeadline(bound)) {
            return timedOutBetweenMessages(h, expected);
        }
        char* data = nullptr;
        const int n = exchangeStep(h, first ? buf : nullptr, first ? len : 0, hdr, &data, &bound, expected);
        first = false;
        if (n < 0) {
            return -1;
        }
        if (hdr->opCode == 110) {
            // The kernel's error reply answers the request, although it is
            // dropped here and the wait goes on: no reply is owed any more.
            h->awaitingReply = 0;
        }
        if (hdr->opCode == expected) {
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
