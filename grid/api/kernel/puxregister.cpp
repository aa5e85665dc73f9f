#include "grid/api/kernel/puxregister.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "grid/api/kernel/puxclock.h"
#include "grid/api/kernel/puxevent.h"
#include "grid/api/kernel/puxrecover.h"
#include "grid/api/kernel/reqpattern.h"
#include "grid/support/conf/vaklog.h"
#include "grid/support/net/sockchan.h"
#include "grid/support/net/sslchan.h"
#include "grid/support/sys/threads.h"
#include "grid/support/xdr/msgxdr.h"
#include "grid/support/xdr/recfree.h"

namespace {

constexpr int kRegisterReply = 5;
constexpr int kKeepAlive = 106;
constexpr int kKeepAliveReply = 107;

// Scoped connection lock.
class connLock {
public:
    explicit connLock(puxHandle* h) : h_(h) { threadMutexLock(&h_->lock); }
    ~connLock() { release(); }
    void release()
    {
        if (held_) {
            held_ = false;
            threadMutexUnlock(&h_->lock);
        }
    }
    connLock(const connLock&) = delete;
    connLock& operator=(const connLock&) = delete;

private:
    puxHandle* h_;
    bool held_ = true;
};

// The caller's callbacks as the connection keeps them: slots 0 to 6 always,
// 7 for an extended registration, 8 when the flags ask for it.
puxCallbacks* copyCallbacks(const puxCallbacks* src, int opcode, int32_t flags)
{
    auto* cb = static_cast<puxCallbacks*>(logCalloc(1, sizeof(puxCallbacks), "pux_register3"));
    if (cb == nullptr)
        return nullptr;
    cb->allocGrant = src->allocGrant;
    cb->allocEvent = src->allocEvent;
    cb->containerState = src->containerState;
    cb->hostState = src->hostState;
    cb->connectionBroken = src->connectionBroken;
    cb->recovered = src->recovered;
    cb->recoveryFailed = src->recoveryFailed;
    if (opcode == 129)
        cb->allocEventExt = src->allocEventExt;
    if ((flags & puxRegIntEvents) != 0)
        cb->intEvent = src->intEvent;
    return cb;
}

// The event of a message read by pux_eventread: its type by opcode, 0 for the
// keep-alive reply, -1 for an opcode that is no event.
int32_t eventType(const puxHandle* h, int32_t op)
{
    switch (op) {
    case 26:
        return (h->regFlags & puxRegExtended) != 0 ? puxEvAlloc2 : puxEvAlloc;
    case 27:
        return puxEvGrant;
    case 51:
        return puxEvContainer;
    case 52:
        return puxEvHost;
    case 210:
        return puxEvInt;
    case kKeepAliveReply:
        return 0;
    default:
        return -1;
    }
}

void* decodePayload(int32_t type, XDR* xdrs, msgHeader* hdr)
{
    switch (type) {
    case puxEvAlloc2:
        return decodeAllocEvent2(xdrs, hdr);
    case puxEvAlloc:
        return decodeAllocEvent(xdrs, hdr);
    case puxEvGrant:
        return decodeAllocGrant(xdrs, hdr);
    case puxEvContainer:
        return decodeContainerStateEvent(xdrs, hdr);
    case puxEvHost:
        return decodeHostStateEvent(xdrs, hdr);
    case puxEvInt:
        return decodeIntEvent(xdrs, hdr);
    default:
        return nullptr;
    }
}

// Whether an event can be read at once (the caller holds the connection's
// lock): one in the queue, or a message that has begun to arrive. Under SSL
// records that begin no message (a late session ticket, a key update) are
// processed on the way and count as nothing, and so does part of a record
// (chanReadableNow gives 2): it may be one that begins no message, and a
// read of it would wait for its rest under the lock, failing when the rest
// comes later than the read time-out. Its rest is waited for on the socket
// (awaitEvent), without the lock.
bool socketReadyNow(puxHandle* h)
{
    if (h->events != nullptr && h->events->count > 0)
        return true;
    return chanReadableNow(h->ssl == 1 ? h->sslConn : nullptr, h->sock) == 1;
}

// Waits until an event can be read at once (socketReadyNow, looked at under
// the lock) or `until` (chanDeadline) has passed: 1, 0 after the time-out,
// -1 when the wait failed (pux_errno 26 without a socket). The wait is for
// readable data only: a TCP urgent byte (no message: reads skip it) wakes it
// no more than it makes a read ready, and a socket with an error is readable.
// Whatever woke the wait and is no event after all (records without a
// message, part of a record, data that another thread's call read first)
// leaves the wait going on for what is left of its time, so that it never
// returns at once with nothing to read.
int awaitEvent(puxHandle* h, long long until)
{
    for (;;) {
        win::SOCKET s;
        {
            // SSL is read under the lock only: another thread's call may be
            // using the connection.
            connLock lk(h);
            if (socketReadyNow(h))
                return 1;
            s = h->sock;
        }
        if (s == win::INVALID_SOCKET) {
            pux_errno = 26;
            return -1;
        }
        const int left = chanMsLeft(until);
        if (left == 0)
            return 0;
        if (chanSelectRead(s, left) < 0)
            return win::WSAGetLastError() == static_cast<int>(win::WSAETIMEDOUT) ? 0 : -1;
    }
}

// Sends the header-only keep-alive: 1 written, 0 not built, -1 a short write.
// The write has the bound of an exchange (the read time-out, or the default
// bound under 0), so that a kernel that stopped reading cannot hold the
// listener, and with it the connection's lock, for ever; a keep-alive only
// partly sent leaves the connection out of step (markConnectionBroken).
int sendKeepAlive(puxHandle* h)
{
    char msg[kMsgHeaderSize];
    XDR xdrs;
    xdrmem_create(&xdrs, msg, sizeof msg, XDR_ENCODE);
    msgHeader hdr;
    initHeader(&hdr);
    hdr.opCode = kKeepAlive;
    const int ok = xdr_encodeMsg(&xdrs, nullptr, &hdr, nullptr);
    xdr_destroy(&xdrs);
    if (!ok)
        return 0;
    const long long deadline = chanDeadline(chanBlockingLimitMs(h->conf->readTimeout));
    const int sent = h->ssl == 1 ? chanSSLWriteAllUntil(h->sslConn, msg, kMsgHeaderSize, deadline)
                                 : chanWriteAllUntil(h->sock, msg, kMsgHeaderSize, deadline);
    if (sent != kMsgHeaderSize) {
        markConnectionBroken(h);
        return -1;
    }
    return 1;
}

unsigned listenerMain(void* arg)
{
    auto* h = static_cast<puxHandle*>(arg);
    listenerThreadOf(h);
    puxCallbacks cb{};
    char* name = nullptr;
    {
        connLock lk(h);
        if (h->closing) {
            lk.release();
            listenerEnds(h);
            return 0;
        }
        if (h->registration != nullptr) {
            if (h->registration->callbacks != nullptr)
                cb = *h->registration->callbacks;
            name = strdup(h->registration->name != nullptr ? h->registration->name : "");
        }
        h->lastTraffic = puxNow();
        h->awaitingReply = 0;
    }
    // The end of the listener's current wait of a second: a wait that found
    // nothing to read after all goes on until then, so that it ends at its
    // time and the keep-alive and the silence are looked at.
    long long until = 0;
    for (;;) {
        {
            // A callback may have closed or unregistered the connection.
            connLock lk(h);
            if (h->closing)
                break;
        }
        if (until == 0)
            until = chanDeadline(1000);
        const int ready = awaitEvent(h, until);
        connLock lk(h);
        if (h->closing)
            break;
        // Read by a call between the wait and the lock: the wait goes on.
        if (ready > 0 && !socketReadyNow(h))
            continue;
        until = 0;
        bool failed = false;
        if (ready > 0) {
            puxEvent ev{};
            const int rc = pux_eventread(h, &ev);
            if (rc == 0) {
                lk.release();
                dispatchEvent(h, &ev);
                clearEvent(&ev);
                continue;
            }
            // A keep-alive reply is traffic only; a message that is no event
            // was read whole, so the stream is still in step and it is dropped.
            // A body refused for its size (13 too) left the stream out of
            // step: that connection is recovered.
            if (rc == -2 || (pux_errno == 13 && h->broken == 0))
                continue;
            failed = true;
        } else if (ready == 0) {
            if (puxNow() - h->lastTraffic < h->conf->readTimeout)
                continue;
            if (h->awaitingReply) {
                failed = true;
            } else {
                const int sent = sendKeepAlive(h);
                if (sent > 0) {
                    h->lastTraffic = puxNow();
                    h->awaitingReply = 1;
                    continue;
                }
                if (sent == 0)
                    continue;
                failed = true;
            }
        } else {
            failed = true;
        }
        if (!failed)
            continue;
        // The connection broke: recovery owns it until it gives its result.
        // Its socket is read no more: it is shut down at once (also when its
        // stream was still in step, a keep-alive unanswered), so that the
        // kernel lets go of the registration on it, and what marked a
        // registration restored by an earlier recovery goes with it. An
        // unregister from the callback below, which ends recovery before a
        // new socket replaces this one, leaves nothing at the kernel.
        markConnectionBroken(h);
        h->recovering = 1;
        lk.release();
        if (cb.connectionBroken != nullptr)
            cb.connectionBroken(name);
        const int result = recover(h);
        threadMutexLock(&h->lock);
        h->recovering = 0;
        if (h->closing) {
            h->closing = 0;
            threadMutexUnlock(&h->lock);
            break;
        }
        threadMutexUnlock(&h->lock);
        if (result != 0) {
            if (cb.recoveryFailed != nullptr)
                cb.recoveryFailed(name, result);
            break;
        }
        if (cb.recovered != nullptr) {
            cb.recovered(name);
            threadMutexLock(&h->lock);
            h->lastTraffic = puxNow();
            h->awaitingReply = 0;
            threadMutexUnlock(&h->lock);
        }
    }
    free(name);
    listenerEnds(h);
    return 0;
}

}  // namespace

void freeRegistration(registerReq* reg)
{
    if (reg == nullptr)
        return;
    free(reg->name);
    free(reg->text2);
    free(reg->callbacks);
    free(reg);
}

recoverTables connectionBackups(puxHandle* h)
{
    if (h == nullptr || h->recovery == nullptr)
        return recoverTables{};
    return recoverTables{h->recovery->allocBackup, h->recovery->hostBackup, h->recovery->containerBackup};
}

int pux_register3(puxHandle* h, registerReq* req, allocList* allocs, containerList* containers, void* hostTable,
                  int opcode)
{
    if (h == nullptr || req == nullptr || allocs == nullptr || containers == nullptr ||
        (opcode != 4 && opcode != 129)) {
        pux_errno = 1;
        return -1;
    }
    {
        connLock lk(h);
        if (h->registration != nullptr) {
            pux_errno = 1;
            return -1;
        }
    }
    if ((req->flags & puxRegFifthChecked) != 0 && (req->fifth < 0 || req->fifth > puxRegFifthMax)) {
        pux_errno = 39;
        return -1;
    }
    // A listener that ended on its own (recovery gave up) is joined first.
    if (h->listener != nullptr && !onListenerThread(h)) {
        threadJoin(h->listener, nullptr);
        h->listener = nullptr;
    }
    // Events that arrive before the reply decode in the extended form already;
    // a failed registration leaves the flags as they were.
    const int32_t oldFlags = h->regFlags;
    if (opcode == 129)
        h->regFlags |= puxRegExtended;
    auto fail = [&](int err) {
        h->regFlags = oldFlags;
        pux_errno = err;
        return -1;
    };

    char* buf = nullptr;
    int len = 0;
    xdrCall_<registerReq> call{xdr_registerReq, req};
    if (puxEncodeRequest(opcode, registerReqXdrSize(req), &call, &xdrCall_<registerReq>::run, &buf, &len) != 0)
        return fail(pux_errno);
    msgHeader rhdr{};
    char* body = nullptr;
    const int blen = callpuxkd(h, buf, len, &rhdr, &body, kRegisterReply);
    free(buf);
    if (blen < 0)
        return fail(pux_errno);
    if (rhdr.status != 0) {
        free(body);
        return fail(rhdr.status);
    }

    registerReply reply{};
    reply.extended = opcode == 129 ? 1 : 0;
    XDR xdrs;
    xdrmem_create(&xdrs, body, static_cast<u_int>(blen), XDR_DECODE);
    const int decoded = xdr_registerReply(&xdrs, &reply, &rhdr);
    xdr_destroy(&xdrs);
    free(body);
    if (!decoded)
        return fail(3);

    auto* reg = static_cast<registerReq*>(logMalloc(sizeof(registerReq), "pux_register3"));
    puxCallbacks* cb = nullptr;
    char* nameCopy = nullptr;
    bool noMemory = reg == nullptr;
    if (!noMemory && req->callbacks != nullptr)
        noMemory = (cb = copyCallbacks(req->callbacks, opcode, req->flags)) == nullptr;
    if (!noMemory && req->name == nullptr)
        noMemory = (nameCopy = strdup(reply.client.name != nullptr ? reply.client.name : "")) == nullptr;
    if (noMemory) {
        free(reg);
        free(cb);
        xdr_freeRecord(xdr_registerReply, &reply, &rhdr);
        return fail(2);
    }
    *reg = reply.client;
    reg->callbacks = cb;
    *allocs = reply.allocs;
    *containers = reply.containers;
    if (hostTable != nullptr) {
        // Below version 4 the reply has no table and both forms stay zeroed.
        if (opcode == 129)
            *static_cast<allocHostsTable2*>(hostTable) = reply.hosts2;
        else
            *static_cast<allocHostsTable*>(hostTable) = reply.hosts;
    } else {
        freeAllocResourceArray(&reply.hosts);
        freeAllocResourceExArray(&reply.hosts2);
    }
    if (nameCopy != nullptr)
        req->name = nameCopy;

    connLock lk(h);
    h->registration = reg;
    if (cb == nullptr)
        return 0;
    h->closing = 0;
    recoverTables t = connectionBackups(h);
    recoverTablesClear(&t);
    if (initRecoverData(h, allocs, containers) != 0)
        logMessage(LOG_ERR, "%s: the recovery backups are incomplete, %M", "pux_register3");
    if (threadCreate(&h->listener, listenerMain, h) != 0) {
        h->listener = nullptr;
        h->registration = nullptr;
        freeRegistration(reg);
        recoverTablesClear(&t);
        h->regFlags = oldFlags;
        pux_errno = 28;
        return -1;
    }
    return 0;
}

int pux_register(puxHandle* h, registerReq* req, allocList* allocs, containerList* containers)
{
    return pux_register3(h, req, allocs, containers, nullptr, 4);
}

int pux_registertab(puxHandle* h, registerReq* req, allocList* allocs, containerList* containers,
                    allocHostsTable* hostTable)
{
    return pux_register3(h, req, allocs, containers, hostTable, 4);
}

int pux_registerext(puxHandle* h, registerReq* req, allocList* allocs, containerList* containers,
                    allocHostsTable2* hostTable)
{
    return pux_register3(h, req, allocs, containers, hostTable, 129);
}

int pux_eventselect(puxHandle* h, int timeout)
{
    if (h == nullptr) {
        pux_errno = 1;
        return -1;
    }
    return awaitEvent(h, chanDeadline(timeout <= 0 ? 0 : timeout > INT_MAX / 1000 ? INT_MAX : timeout * 1000));
}

int pux_eventread(puxHandle* h, puxEvent* ev)
{
    if (h == nullptr || ev == nullptr || h->events == nullptr) {
        pux_errno = 1;
        return -1;
    }
    connLock lk(h);
    if (auto* queued = static_cast<puxEvent*>(linkPop(h->events))) {
        *ev = *queued;
        free(queued);
        return 0;
    }
    msgHeader hdr{};
    char* body = nullptr;
    const int len = callpuxkd_helper(h, nullptr, 0, &hdr, &body);
    if (len < 0)
        return -1;
    const int32_t type = eventType(h, hdr.opCode);
    if (type <= 0) {
        free(body);
        if (type == 0)
            return -2;
        logMessage(LOG_DEBUG, "%s: unexpected message %d", "pux_eventread", hdr.opCode);
        pux_errno = 13;
        return -1;
    }
    ev->type = type;
    ev->payload = nullptr;
    if (len == 0)
        return 0;
    XDR xdrs;
    xdrmem_create(&xdrs, body, static_cast<u_int>(len), XDR_DECODE);
    ev->payload = decodePayload(type, &xdrs, &hdr);
    xdr_destroy(&xdrs);
    free(body);
    if (ev->payload == nullptr) {
        ev->type = 0;
        pux_errno = 3;
        return -1;
    }
    return 0;
}

void dispatchEventPayload(const puxCallbacks* cb, recoverTables* t, int32_t type, void* payload)
{
    if (cb == nullptr || payload == nullptr)
        return;
    switch (type) {
    case puxEvGrant:
        if (cb->allocGrant != nullptr)
            cb->allocGrant(static_cast<allocGrant*>(payload));
        recoverTablesAddGrant(t, static_cast<allocGrant*>(payload));
        break;
    case puxEvAlloc:
        if (cb->allocEvent != nullptr)
            cb->allocEvent(static_cast<allocEvent*>(payload));
        break;
    case puxEvContainer:
        if (cb->containerState != nullptr)
            cb->containerState(static_cast<containerStateEvent*>(payload));
        recoverTablesContainerState(t, static_cast<containerStateEvent*>(payload));
        break;
    case puxEvHost:
        if (cb->hostState != nullptr)
            cb->hostState(static_cast<hostStateEvent*>(payload));
        recoverTablesHostState(t, static_cast<hostStateEvent*>(payload));
        break;
    case puxEvAlloc2:
        if (cb->allocEventExt != nullptr)
            cb->allocEventExt(static_cast<allocEvent2*>(payload));
        break;
    case puxEvInt:
        if (cb->intEvent != nullptr)
            cb->intEvent(static_cast<intEvent*>(payload));
        break;
    case puxEvReleased: {
        auto* p = static_cast<puxReleasedPayload*>(payload);
        recoverTablesRelease(t, p->count, static_cast<allocHosts*>(p->element), nullptr);
        break;
    }
    case puxEvReleased2: {
        auto* p = static_cast<puxReleasedPayload*>(payload);
        recoverTablesRelease(t, p->count, nullptr, static_cast<allocHosts2**>(p->element));
        break;
    }
    default:
        break;
    }
}

void dispatchEvent(puxHandle* h, puxEvent* ev)
{
    if (h == nullptr || ev == nullptr || ev->payload == nullptr)
        return;
    puxCallbacks cb;
    {
        connLock lk(h);
        if (h->registration == nullptr || h->registration->callbacks == nullptr)
            return;
        cb = *h->registration->callbacks;
    }
    recoverTables t = connectionBackups(h);
    dispatchEventPayload(&cb, &t, ev->type, ev->payload);
}

int stopListener(puxHandle* h)
{
    if (h == nullptr)
        return 0;
    {
        connLock lk(h);
        h->closing = 1;
    }
    if (h->listener != nullptr && !onListenerThread(h)) {
        threadJoin(h->listener, nullptr);
        h->listener = nullptr;
    }
    return 0;
}

void clearMsg38(msg38* rec)
{
    if (rec == nullptr)
        return;
    xdr_freeRecord(xdr_msg38, rec, nullptr);
    rec->count = 0;
}

void clearStringList(puxStringList* list)
{
    if (list != nullptr)
        freeStringVector(list);
}

void clearMsg42(msg42* rec)
{
    if (rec == nullptr)
        return;
    xdr_freeRecord(xdr_msg42, rec, nullptr);
    rec->number = 0;
    rec->count1 = 0;
    rec->count2 = 0;
}
