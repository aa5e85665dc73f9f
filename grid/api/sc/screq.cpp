// Service-controller requests, the subscription and its notification thread.
#include "grid/api/sc/screq.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "grid/support/conf/vaklog.h"
#include "grid/support/net/sockchan.h"
#include "grid/support/net/sslchan.h"
#include "grid/support/sys/threads.h"
#include "grid/support/xdr/msgxdr.h"

namespace {

// The subscription whose notification thread this is (null on other threads).
thread_local const vakscConn* notifyOf = nullptr;

bool given(const char* text) { return text != nullptr && text[0] != '\0'; }

// A whole request in a heap buffer of the body's estimate + 28 bytes: the body
// through `fn` from offset 28, then the header. Null with vaksc_errno 2 or 3.
template <class R>
char* buildRequest(int op, R* rec, int (*fn)(XDR*, R*, msgHeader*), int estimate, int* len)
{
    const size_t size = static_cast<size_t>(estimate) + kMsgHeaderSize;
    char* buf = static_cast<char*>(calloc(1, size));
    if (buf == nullptr) {
        vaksc_errno = vakscErrNoMem;
        return nullptr;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    msgHeader hdr;
    initHeader(&hdr);
    hdr.opCode = op;
    const int ok = rec != nullptr ? xdr_encodeMsg(&xdrs, rec, &hdr, fn) : xdr_encodeMsg(&xdrs, nullptr, &hdr, nullptr);
    *len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        vaksc_errno = vakscErrXdr;
        return nullptr;
    }
    return buf;
}

int stringBody(XDR* xdrs, char** text, msgHeader*) { return xdr_nullString(xdrs, text); }

char* stringRequest(int op, const char* text, int* len)
{
    char* copy = const_cast<char*>(text);
    return buildRequest(op, &copy, stringBody, vakscStrEst(text), len);
}

// The body of request 18: the kind, then the record.
struct controlBody {
    int32_t kind;
    vakscControl ctl;
};
int controlFields(XDR* xdrs, controlBody* b, msgHeader* hdr)
{
    // Encoding only: the record is the caller's and is never freed here.
    return xdrs->x_op == XDR_ENCODE && xdr_vakscControl(xdrs, &b->ctl, &b->kind, hdr);
}

// The body of request 26: the record, then the integer.
struct query26Body {
    vakscQuery26 q;
    int32_t value;
};
int query26Fields(XDR* xdrs, query26Body* b, msgHeader* hdr)
{
    return xdrs->x_op == XDR_ENCODE && xdr_vakscQuery26(xdrs, &b->q, hdr) && xdr_int(xdrs, &b->value);
}

int targetsFields(XDR* xdrs, vakscTargetList* l, msgHeader* hdr)
{
    return xdrs->x_op == XDR_ENCODE && xdr_vakscTargetList(xdrs, l, hdr);
}

int namesFields(XDR* xdrs, vakscNameList* r, msgHeader* hdr)
{
    return xdrs->x_op == XDR_ENCODE && xdr_vakscNameList(xdrs, r, hdr);
}

// The failure path after a logon: log off (its failure replaces vaksc_errno)
// and close. The log-off goes out also after a request whose reply came late
// (vaksc_logoff drops that reply first); a cut connection sends nothing more.
int failLoggedOn(vakscConn* c)
{
    vaksc_logoff(c);
    vaksc_close(c);
    return -1;
}

// Steps 3 to 6 of a logged-on request: `buf` (null: building it failed) goes
// out on the logged-on connection, the reply `replyOp` is read and dropped.
int finishLoggedOn(vakscConn* c, char* buf, int len, int replyOp)
{
    if (buf == nullptr)
        return failLoggedOn(c);
    msgHeader hdr{};
    char* body = nullptr;
    const int rc = scTransact(c, buf, len, &hdr, &body, replyOp);
    free(buf);
    free(body);
    if (rc != 0)
        return failLoggedOn(c);
    if (hdr.status != 0) {
        vaksc_errno = hdr.status;
        return failLoggedOn(c);
    }
    vaksc_logoff(c);
    vaksc_close(c);
    vaksc_errno = 0;
    return 0;
}

vakscConn* logon(vakscCred* cred)
{
    return vaksc_logon(cred->user, cred->password, &cred->token);
}

// Decodes a reply body with a list routine into *out (zeroed first). 0, or
// -1 with vaksc_errno 3 (nothing left allocated).
template <class L>
int decodeReply(char* body, const msgHeader& hdr, L* out, int (*fn)(XDR*, L*, msgHeader*))
{
    memset(static_cast<void*>(out), 0, sizeof *out);
    char empty[4] = {};
    XDR xdrs;
    xdrmem_create(&xdrs, body != nullptr ? body : empty, body != nullptr ? static_cast<u_int>(hdr.length) : 0,
                  XDR_DECODE);
    msgHeader h = hdr;
    const int ok = fn(&xdrs, out, &h);
    xdr_destroy(&xdrs);
    free(body);
    if (!ok) {
        vaksc_errno = vakscErrXdr;
        return -1;
    }
    vaksc_errno = 0;
    return 0;
}

// The notifications' fields up to the first that does not decode: the
// callback gets what was decoded.
void partial20(XDR* x, vakscEvent20* e)
{
    (void)(xdr_nullString(x, &e->a) && xdr_int(x, &e->b) && xdr_int(x, &e->c) && xdr_nullString(x, &e->d));
}
void partial21(XDR* x, vakscEvent21* e)
{
    (void)(xdr_nullString(x, &e->a) && xdr_int(x, &e->b) && xdr_nullString(x, &e->c) && xdr_int(x, &e->d) &&
           xdr_int(x, &e->e) && xdr_nullString(x, &e->f) && xdr_nullString(x, &e->g));
}

void deliver(const vakscNotifyCallbacks* cb, const msgHeader& hdr, char* body)
{
    XDR xdrs;
    xdrmem_create(&xdrs, body, static_cast<u_int>(hdr.length), XDR_DECODE);
    if (hdr.opCode == vakscOpEvent20) {
        vakscEvent20 ev{};
        partial20(&xdrs, &ev);
        if (cb->onEvent20 != nullptr)
            cb->onEvent20(&ev);
        freeVakscEvent20(&ev);
    } else if (hdr.opCode == vakscOpEvent21) {
        vakscEvent21 ev{};
        partial21(&xdrs, &ev);
        if (cb->onEvent21 != nullptr)
            cb->onEvent21(&ev);
        freeVakscEvent21(&ev);
    }
    xdr_destroy(&xdrs);
}

}  // namespace

// ---- logged-on requests with one text ---------------------------------------------

int vakscNameRequest_(const char* text, vakscCred* cred, int op, int replyOp)
{
    if (text == nullptr || cred == nullptr) {
        vaksc_errno = vakscErrArgs;
        return -1;
    }
    vakscConn* c = logon(cred);
    if (c == nullptr)
        return -1;
    int len = 0;
    char* buf = stringRequest(op, text, &len);
    return finishLoggedOn(c, buf, len, replyOp);
}

int vakscReq0_(const char* text, vakscCred* cred) { return vakscNameRequest_(text, cred, vakscOpReq0, 1); }
int vakscReq2_(const char* text, vakscCred* cred) { return vakscNameRequest_(text, cred, vakscOpReq2, 3); }
int vakscReq4_(const char* text, vakscCred* cred) { return vakscNameRequest_(text, cred, vakscOpReq4, 5); }
int vakscReq6_(const char* text, vakscCred* cred) { return vakscNameRequest_(text, cred, vakscOpReq6, 7); }
int vakscReq22_(const char* text, vakscCred* cred) { return vakscNameRequest_(text, cred, vakscOpReq22, 23); }
int vakscReq28_(const char* text, vakscCred* cred) { return vakscNameRequest_(text, cred, vakscOpReq28, 29); }
int vakscReq30_(const char* text, vakscCred* cred) { return vakscNameRequest_(text, cred, vakscOpReq30, 31); }

// ---- query and control --------------------------------------------------------------

int vaksc_queryservices(const char* name, vakscServiceList* out)
{
    if (out == nullptr) {
        vaksc_errno = vakscErrArgs;
        return -1;
    }
    int len = 0;
    char* buf = stringRequest(vakscOpQuery, name, &len);
    if (buf == nullptr)
        return -1;
    msgHeader hdr{};
    char* body = nullptr;
    const int rc = scTransactOnce(buf, len, &hdr, &body, vakscOpQuery + 1, nullptr);
    free(buf);
    if (rc != 0)
        return -1;
    if (hdr.status != 0) {
        free(body);
        vaksc_errno = hdr.status;
        return -1;
    }
    return decodeReply(body, hdr, out, xdr_vakscServiceList);
}

int vaksc_controlinstance(const vakscControl* ctl, vakscCred* cred)
{
    static const char fname[] = "vaksc_controlinstance";
    if (ctl == nullptr || cred == nullptr) {
        vaksc_errno = vakscErrArgs;
        return -1;
    }
    const int32_t flags = ctl->flags & (kVakscCtlFlag1 | kVakscCtlStart | kVakscCtlFlag4);
    if ((flags & (flags - 1)) != 0) {
        vaksc_errno = vakscErrFlags;
        return -1;
    }
    vakscConn* c = logon(cred);
    if (c == nullptr)
        return -1;
    const bool host = given(ctl->host);
    const bool service = given(ctl->service);
    const bool instance = given(ctl->instanceId);
    int32_t kind = 0;
    if (!host) {
        if (!service) {
            logMessage(LOG_WARNING, "%s: not supported yet", fname);
            vaksc_errno = vakscErrArgs;
            return failLoggedOn(c);
        }
        kind = instance ? kVakscKindInstance : kVakscKindService;
    } else if (!service) {
        kind = kVakscKindHost;
    } else if ((ctl->flags & kVakscCtlStart) != 0) {
        kind = kVakscKindHostStart;
    } else {
        kind = instance ? kVakscKindInstance : kVakscKindHostService;
    }
    if ((ctl->flags & kVakscCtlFlag4) != 0 && kind != kVakscKindInstance) {
        vaksc_errno = vakscErrArgs;
        return failLoggedOn(c);
    }
    controlBody body{kind, *ctl};
    int len = 0;
    char* buf = buildRequest(vakscOpControl, &body, controlFields, vakscControlXdrSize(ctl, kind, kMsgVersion), &len);
    return finishLoggedOn(c, buf, len, vakscOpControl + 1);
}

// ---- requests 24, 26 and 32 -------------------------------------------------------------

int vakscReq24_(const vakscTargetList* list, vakscCred* cred)
{
    if (list == nullptr || cred == nullptr || list->count <= 0 || list->items == nullptr) {
        vaksc_errno = vakscErrArgs;
        return -1;
    }
    vakscConn* c = logon(cred);
    if (c == nullptr)
        return -1;
    vakscTargetList copy = *list;
    int len = 0;
    char* buf = buildRequest(vakscOpReq24, &copy, targetsFields, vakscTargetListXdrSize(list), &len);
    return finishLoggedOn(c, buf, len, vakscOpReq24 + 1);
}

int vakscReq32_(const vakscNameList* rec, vakscCred* cred)
{
    if (rec == nullptr || cred == nullptr) {
        vaksc_errno = vakscErrArgs;
        return -1;
    }
    vakscConn* c = logon(cred);
    if (c == nullptr)
        return -1;
    vakscNameList copy = *rec;
    int len = 0;
    char* buf = buildRequest(vakscOpReq32, &copy, namesFields, vakscNameListXdrSize(rec), &len);
    return finishLoggedOn(c, buf, len, vakscOpReq32 + 1);
}

int vakscReq26Check_(const vakscQuery26* q)
{
    if (q == nullptr)
        return -1;
    return q->c != nullptr && (q->d != 0 || q->e != nullptr) ? -1 : 0;
}

int vakscReq26_(const vakscQuery26* q, int value, vakscDetailList* out)
{
    if (out == nullptr || vakscReq26Check_(q) != 0) {
        vaksc_errno = vakscErrArgs;
        return -1;
    }
    query26Body body{*q, value};
    int len = 0;
    char* buf = buildRequest(vakscOpReq26, &body, query26Fields, vakscQuery26XdrSize(q) + 4, &len);
    if (buf == nullptr)
        return -1;
    msgHeader hdr{};
    char* reply = nullptr;
    const int rc = scTransactOnce(buf, len, &hdr, &reply, vakscOpReq26 + 1, nullptr);
    free(buf);
    if (rc != 0)
        return -1;
    if (hdr.status != 0) {
        free(reply);
        vaksc_errno = hdr.status;
        return -1;
    }
    return decodeReply(reply, hdr, out, xdr_vakscDetailList);
}

// ---- subscription --------------------------------------------------------------------

vakscConn* vaksc_subscribe(const vakscNotifyCallbacks* cb)
{
    if (cb == nullptr) {
        vaksc_errno = vakscErrArgs;
        return nullptr;
    }
    int len = 0;
    char* buf = buildRequest<vakscControl>(vakscOpSubscribe, nullptr, nullptr, 0, &len);
    if (buf == nullptr)
        return nullptr;
    msgHeader hdr{};
    char* body = nullptr;
    vakscConn* c = nullptr;
    const int rc = scTransactOnce(buf, len, &hdr, &body, vakscOpSubscribe + 1, &c);
    free(buf);
    free(body);
    if (rc != 0)
        return nullptr;
    if (hdr.status != 0) {
        vaksc_errno = hdr.status;
        vaksc_close(c);
        return nullptr;
    }
    c->thread = nullptr;
    c->stop = 0;
    c->ended = 0;
    c->callbacks = static_cast<vakscNotifyCallbacks*>(malloc(sizeof(vakscNotifyCallbacks)));
    if (c->callbacks == nullptr) {
        vaksc_errno = vakscErrNoMem;
        vaksc_close(c);
        return nullptr;
    }
    *c->callbacks = *cb;
    threadMutexInit(&c->lock);
    c->lockReady = 1;
    // The lock is held while the thread starts: the thread reads its handle
    // (when it frees itself) only under the lock, after it has been stored.
    threadMutexLock(&c->lock);
    const int started = threadCreate(&c->thread, vakscNotifyThread_, c);
    threadMutexUnlock(&c->lock);
    if (started != 0) {
        vaksc_errno = vakscErrThread;
        c->thread = nullptr;
        threadMutexDestroy(&c->lock);
        c->lockReady = 0;
        vaksc_close(c);
        return nullptr;
    }
    vaksc_errno = 0;
    return c;
}

unsigned vakscNotifyThread_(void* arg)
{
    auto* c = static_cast<vakscConn*>(arg);
    notifyOf = c;
    if (c->callbacks != nullptr) {
        // The end of the wait for the rest of a TLS record, counted from when
        // part of it was first seen; 0 while none is waited for.
        long long restBy = 0;
        for (;;) {
            // Wait up to 1 s (at most until the bound of a record's rest); a
            // time-out only brings the stop flag's check.
            const int slice = restBy == 0 ? 1000 : std::min(1000, chanMsLeft(restBy));
            if (slice > 0 && scWaitReadable_(c, slice) < 0 &&
                win::WSAGetLastError() != static_cast<int>(win::WSAETIMEDOUT))
                break;
            threadMutexLock(&c->lock);
            if (c->stop) {
                threadMutexUnlock(&c->lock);
                break;
            }
            // What the connection has, looked at under the lock without waiting
            // (chanReadableNow): 1 a message can be read (or a failure or the
            // end, which the read reports), 2 part of a TLS record, 0 nothing.
            // Part of a record is no notification: it may be a record that
            // begins none (a session ticket cut in two by the network), and a
            // read of it would wait for its rest under the lock and fail when
            // the rest comes later than the read time-out.
            const int ready = chanReadableNow(c->ssl ? c->sslConn : nullptr, c->sock);
            if (ready != 1) {
                const bool lost = ready == 2 && restBy != 0 && chanMsLeft(restBy) == 0;
                if (ready != 2)
                    restBy = 0;
                else if (restBy == 0)
                    restBy = chanDeadline(chanBlockingLimitMs(0));
                if (lost) {
                    // The record never completed: what follows in the stream
                    // is no message's start, so the thread ends as after a
                    // message cut part-way.
                    logMessage(LOG_DEBUG, "%s: the rest of a TLS record did not come", "vakscNotifyThread_");
                    scMarkBroken_(c, 0);
                }
                threadMutexUnlock(&c->lock);
                if (lost)
                    break;
                continue;
            }
            restBy = 0;
            // The whole message within one read time-out (with a read time-out
            // of 0 within the bound of a begun message); vaksc_errno is the
            // caller's and stays untouched here.
            msgHeader hdr{};
            char* body = nullptr;
            const int err = scReadMsgBy_(c, &hdr, &body, scReplyDeadline_());
            threadMutexUnlock(&c->lock);
            if (err != 0)
                break;
            if (body != nullptr) {
                deliver(c->callbacks, hdr, body);
                free(body);
            }
            // A callback that unsubscribed ends the thread at once.
            threadMutexLock(&c->lock);
            const bool stop = c->stop != 0;
            threadMutexUnlock(&c->lock);
            if (stop)
                break;
        }
    }
    threadMutexLock(&c->lock);
    c->ended = 1;
    const bool release = c->releaseOnEnd != 0;
    threadMutexUnlock(&c->lock);
    notifyOf = nullptr;
    if (release) {
        // Unsubscribed from one of its callbacks: nobody joins this thread, so
        // it lets its handle go and frees the connection as its last step.
        win::CloseHandle(c->thread);
        c->thread = nullptr;
        threadMutexDestroy(&c->lock);
        c->lockReady = 0;
        vaksc_close(c);
    }
    return 0;
}

void vaksc_unsubscribe(vakscConn* c)
{
    if (c == nullptr)
        return;
    if (notifyOf == c) {
        // From a callback on the notification thread: the thread cannot wait
        // for itself, and it still uses the connection when the callback
        // returns, so it ends and frees the connection by itself.
        threadMutexLock(&c->lock);
        c->stop = 1;
        c->releaseOnEnd = 1;
        threadMutexUnlock(&c->lock);
        return;
    }
    if (c->lockReady) {
        threadMutexLock(&c->lock);
        c->stop = 1;
        threadMutexUnlock(&c->lock);
    }
    if (c->thread != nullptr) {
        threadJoin(c->thread, nullptr);
        c->thread = nullptr;
    }
    if (c->lockReady) {
        threadMutexDestroy(&c->lock);
        c->lockReady = 0;
    }
    vaksc_close(c);
}

int vakscNotifyEnded_(vakscConn* c)
{
    if (c == nullptr || !c->lockReady)
        return 0;
    threadMutexLock(&c->lock);
    const int ended = c->ended;
    threadMutexUnlock(&c->lock);
    return ended ? -1 : 0;
}
