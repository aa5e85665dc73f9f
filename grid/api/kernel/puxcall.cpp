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

// An exchange that ends with 27 before a message began. Between messages the
// stream is in step, but the kernel's messages carry no request number: a
// reply still owed (h->awaitingReply) that comes later would be taken for
// the answer of the next request that expects its opcode. So the connection
// is out of step as after a cut message (markConnectionBroken); a wait in
// which no reply was owed (the listener's wait for events) changes nothing.
int timedOutBetweenMessages(puxHandle* h)
{
    if (h->awaitingReply) {
        markConnectionBroken(h);
    }
    pux_errno = 27;
    return -1;
}

// One send (when `buf` is given) and one received message, within the
// exchange's bound: the wait for the message to begin ends at the bound (with
// a read time-out of 0 it does not wait), and the whole message is read by it.
// A send sets h->awaitingReply; the caller clears it when the message it
// takes for the answer has been read.
int exchangeStep(puxHandle* h, char* buf, int len, msgHeader* hdr, char** body, exchangeBound* bound)
{
    static const char fname[] = "callpuxkd_helper";
    if (body != nullptr) {
        *body = nullptr;
    }
    if (h->broken) {
        pux_errno = 26;
        return -1;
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
        return timedOutBetweenMessages(h);
    }
    exchangeBegins(h, bound);
    char raw[kMsgHeaderSize];
    int got = 0;
    if (const int err = readExact(h, raw, kMsgHeaderSize, bound->deadline, &got); err != 0) {
        logMessage(LOG_DEBUG, "%s: header read failed", fname);
        if (err == 27 && got == 0) {
            return timedOutBetweenMessages(h);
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

} // namespace

void markConnectionBroken(puxHandle* h)
{
    logMessage(LOG_DEBUG, "%s: the connection to the kernel is out of step and no longer read", "callpuxkd_helper");
    h->broken = 1;
    chanShutdown(h->sock);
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
    const int n = exchangeStep(h, buf, len, hdr, body, &bound);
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
            return timedOutBetweenMessages(h);
        }
        char* data = nullptr;
        const int n = exchangeStep(h, first ? buf : nullptr, first ? len : 0, hdr, &data, &bound);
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
    int result = -1;
    bool first = true;
    exchangeBound bound = exchangeStart(h);
    for (;;) {
        if (!first && pastDeadline(bound)) {
            timedOutBetweenMessages(h);
            break;
        }
        char* data = nullptr;
        const int n = exchangeStep(h, first ? req : nullptr, first ? len : 0, hdr, &data, &bound);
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
        if (hdr->opCode == expected || (expected == 71 && hdr->opCode == 205)) {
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
    threadMutexUnlock(&h->lock);
    return result;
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
