#include "grid/api/kernel/puxclient.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "grid/api/kernel/puxcall.h"
#include "grid/api/kernel/puxregister.h"
#include "grid/api/kernel/reqpattern.h"
#include "grid/support/sys/threads.h"
#include "grid/support/xdr/msgxdr.h"
#include "grid/support/xdr/smallrec.h"

namespace {

// A body of one nullable string.
int stringBody(XDR* xdrs, char** text, msgHeader*)
{
    return xdr_nullString(xdrs, text);
}

// One exchange of a request whose body `fn` encodes (none when `rec` is NULL)
// behind the header, in a buffer of the body's upper estimate `estimate`: the
// reply's body length with *hdr and *body filled; -1 with the core's pux_errno
// when the exchange failed, -2 with pux_errno 2 or 3 when the request could not
// be built.
template <class R>
int exchange(puxHandle* h, int op, int reply, R* rec, int (*fn)(XDR*, R*, msgHeader*), int estimate,
             msgHeader* hdr, char** body)
{
    xdrCall_<R> call{fn, rec};
    char* msg = nullptr;
    int len = 0;
    if (puxEncodeRequest(op, estimate, rec != nullptr ? &call : nullptr, &xdrCall_<R>::run, &msg, &len) != 0)
        return -2;
    const int rc = callpuxkd(h, msg, len, hdr, body, reply);
    free(msg);
    return rc;
}

int headerOnly(puxHandle* h, int op, int reply, msgHeader* hdr, char** body)
{
    return exchange<char*>(h, op, reply, nullptr, nullptr, 0, hdr, body);
}

// The raw body of a header-only query, NULL for none.
char* rawQuery(puxHandle* h, int op, int reply)
{
    if (h == nullptr) {
        pux_errno = 1;
        return nullptr;
    }
    msgHeader hdr{};
    char* body = nullptr;
    if (headerOnly(h, op, reply, &hdr, &body) < 0)
        return nullptr;
    return body;
}

// A reply's status as a result: 0, or -1 with pux_errno the status.
int replyStatus(const msgHeader& hdr)
{
    if (hdr.status != 0) {
        pux_errno = hdr.status;
        return -1;
    }
    return 0;
}

int statusQuery(puxHandle* h, int op, int reply)
{
    if (h == nullptr) {
        pux_errno = 1;
        return -1;
    }
    msgHeader hdr{};
    if (headerOnly(h, op, reply, &hdr, nullptr) < 0)
        return -1;
    return replyStatus(hdr);
}

// Decodes `len` bytes of `body` with `decode` (which returns a record, NULL
// for a failure); the body is freed.
template <class T, class D>
T* decodeBody(char* body, int len, msgHeader* hdr, D decode)
{
    XDR xdrs;
    xdrmem_create(&xdrs, body, static_cast<u_int>(len > 0 ? len : 0), XDR_DECODE);
    T* rec = decode(&xdrs, hdr);
    xdr_destroy(&xdrs);
    free(body);
    return rec;
}

bool emptyText(const char* s)
{
    return s == nullptr || *s == '\0';
}

// What a request whose reply has no body returns: 0, or -1 with pux_errno
// 25 when the exchange failed (-1), the reply's status when it is one.
int sentStatus(int rc, const msgHeader& hdr)
{
    if (rc < 0) {
        if (rc == -1)
            pux_errno = 25;
        return -1;
    }
    return replyStatus(hdr);
}

// A header-only request's decoded reply record (null with pux_errno set on a
// failure).
template <class T, class Decode>
T* decodedQuery(puxHandle* h, int32_t request, int32_t reply, Decode decode)
{
    if (h == nullptr) {
        pux_errno = 1;
        return nullptr;
    }
    msgHeader hdr{};
    char* body = nullptr;
    const int len = headerOnly(h, request, reply, &hdr, &body);
    if (len < 0)
        return nullptr;
    return decodeBody<T>(body, len, &hdr, decode);
}

// Whether each of the `count` pairs is there with both texts non-empty.
bool pairsFilled(namePair* const* pairs, int32_t count)
{
    for (int32_t k = 0; k < count; ++k) {
        const namePair* p = pairs != nullptr ? pairs[k] : nullptr;
        if (p == nullptr || emptyText(p->first) || emptyText(p->second))
            return false;
    }
    return true;
}

// The item checks of the allocation requests: the slot total in *total, or
// pux_errno 1 when an item has both lists while `bothBit` is set in the flags,
// or a pair with an empty text (only above the peer gate).
int checkItems(int32_t count, allocItem* const* items, int32_t flags, int32_t bothBit, int32_t* total)
{
    int64_t sum = 0;
    for (int32_t i = 0; i < count; ++i) {
        const allocItem* it = items != nullptr ? items[i] : nullptr;
        if (it == nullptr) {
            pux_errno = 1;
            return -1;
        }
        sum += it->first;
        if (puxPeerVersion > kPeerGateVersion) {
            if ((flags & bothBit) != 0 && it->countsCount > 0 && it->pairCount > 0) {
                pux_errno = 1;
                return -1;
            }
            if (!pairsFilled(it->pairs, it->pairCount)) {
                pux_errno = 1;
                return -1;
            }
        }
    }
    if (sum > INT32_MAX || sum < INT32_MIN) {
        pux_errno = 39;
        return -1;
    }
    *total = static_cast<int32_t>(sum);
    return 0;
}

// The items of an allocation record on their way out: with items, their slot
// total (checked by checkItems) replaces int2 in the caller's record and in
// the copy that is sent, and an int2 below the total gives 39; without, the
// copy is sent without items.
template <class R>
int settleItems(R* rec, R* sent, int32_t bothBit)
{
    if ((rec->flags & kSpecHasItems) == 0) {
        sent->itemCount = 0;
        sent->items = nullptr;
        return 0;
    }
    int32_t total = 0;
    if (checkItems(rec->itemCount, rec->items, rec->flags, bothBit, &total) != 0)
        return -1;
    if (rec->int2 < total) {
        pux_errno = 39;
        return -1;
    }
    rec->int2 = total;
    sent->int2 = total;
    return 0;
}

// The placements of request 47 against its name list (above the peer gate):
// each takes its count from the entry its second text names.
int checkPlacements(const msg47* body)
{
    std::vector<int64_t> left;
    for (int32_t i = 0; i < body->namesCount; ++i)
        left.push_back(body->names[i].number);
    for (int32_t k = 0; k < body->placementCount; ++k) {
        const msg222Item* it = body->placements != nullptr ? body->placements[k] : nullptr;
        if (it == nullptr) {
            pux_errno = 1;
            return -1;
        }
        int32_t at = -1;
        for (int32_t i = 0; i < body->namesCount && at < 0; ++i)
            if (body->names[i].name != nullptr && it->text2 != nullptr && strcmp(body->names[i].name, it->text2) == 0)
                at = i;
        if (at < 0 || (left[static_cast<size_t>(at)] -= it->int2) < 0) {
            pux_errno = 1;
            return -1;
        }
        if (it->pairCount <= 0 || it->strings.count <= 0) {
            pux_errno = 1;
            return -1;
        }
        if (!pairsFilled(it->pairs, it->pairCount)) {
            pux_errno = 1;
            return -1;
        }
        for (int32_t s = 0; s < it->strings.count; ++s) {
            if (it->strings.strings == nullptr || emptyText(it->strings.strings[s])) {
                pux_errno = 1;
                return -1;
            }
        }
    }
    return 0;
}

}  // namespace

reply1Record* pux_request0(puxHandle* h)
{
    return decodedQuery<reply1Record>(h, 0, 1, decodeMsg1);
}

attrGroup* pux_request2(puxHandle* h, int32_t* count)
{
    if (count == nullptr) {
        pux_errno = 1;
        return nullptr;
    }
    return decodedQuery<attrGroup>(h, 2, 3, [count](XDR* x, msgHeader* hh) { return decodeMsg3(x, count, hh); });
}

char* pux_request2raw(puxHandle* h)
{
    return rawQuery(h, 2, 3);
}

char* pux_request113(puxHandle* h)
{
    return rawQuery(h, 113, 114);
}

char* pux_request115(puxHandle* h)
{
    return rawQuery(h, 115, 116);
}

reply13Item* pux_request12(puxHandle* h, int32_t* count)
{
    if (count == nullptr) {
        pux_errno = 1;
        return nullptr;
    }
    return decodedQuery<reply13Item>(h, 12, 13, [count](XDR* x, msgHeader* hh) { return decodeMsg13(x, count, hh); });
}

int pux_request22(puxHandle* h)
{
    return statusQuery(h, 22, 23);
}

int pux_request24(puxHandle* h)
{
    return statusQuery(h, 24, 25);
}

int pux_unregister(puxHandle* h)
{
    if (h == nullptr) {
        pux_errno = 1;
        return -1;
    }
    threadMutexLock(&h->lock);
    registerReq* reg = h->registration;
    const int recovering = h->recovering;
    threadMutexUnlock(&h->lock);
    if (reg == nullptr) {
        pux_errno = 19;
        return -1;
    }
    if (recovering) {
        // Recovery sees the closing flag within a pass; the registration goes
        // only once the thread that re-sends it has ended. The kernel lost it
        // with the old connection, unless the pass had registered the client
        // again on the current one (reRegistered): on one that works, from
        // another thread, that registration is released with the request
        // below, as on a connection that never broke. From a callback on the
        // listener's own thread recovery is still under way, further up this
        // thread, and no request may go out (callpuxkd refuses while it
        // runs); nor on a connection out of step, whose socket still owes a
        // reply. There the socket is shut down instead, which ends the
        // registration at the kernel; recovery then delivers nothing more and
        // ends as for a close.
        stopListener(h);
        threadMutexLock(&h->lock);
        const bool restored = h->reRegistered != 0 && h->broken == 0 && !onListenerThread(h);
        if (!restored) {
            if (h->reRegistered != 0)
                markConnectionBroken(h);
            freeRegistration(h->registration);
            h->registration = nullptr;
        }
        threadMutexUnlock(&h->lock);
        if (!restored)
            return 0;
    }
    char* name = reg->name;
    msgHeader hdr{};
    const int rc = exchange(h, 6, 7, &name, stringBody, stringXdrSize(name), &hdr, nullptr);
    if (rc < 0 || hdr.status != 0) {
        // On a restored connection the listener has ended: one that this
        // request left out of step is read no more, so it is shut down and
        // the kernel loses the registration with it, as with the old one.
        // Refused on a connection in step, the registration stays for a retry.
        if (recovering) {
            threadMutexLock(&h->lock);
            const bool lost = h->broken != 0;
            if (lost) {
                markConnectionBroken(h);
                freeRegistration(h->registration);
                h->registration = nullptr;
            }
            threadMutexUnlock(&h->lock);
            if (lost)
                return 0;
        }
        return -1;
    }
    // The listener decides under the lock, after a look at the closing flag,
    // whether it recovers the connection, and recovery reads the
    // registration without the lock. Where it has not begun, the flag set
    // with the release keeps it from beginning. Where the connection broke
    // after the reply and recovery began meanwhile, the registration goes
    // only once the listener has ended; a registration that recovery
    // restored meanwhile on the current socket ends with that socket.
    threadMutexLock(&h->lock);
    h->closing = 1;
    const bool recoveryBegan = h->recovering != 0 && !onListenerThread(h);
    if (!recoveryBegan) {
        freeRegistration(h->registration);
        h->registration = nullptr;
    }
    threadMutexUnlock(&h->lock);
    stopListener(h);
    if (recoveryBegan) {
        threadMutexLock(&h->lock);
        if (h->reRegistered != 0)
            markConnectionBroken(h);
        freeRegistration(h->registration);
        h->registration = nullptr;
        threadMutexUnlock(&h->lock);
    }
    return 0;
}

int pux_alloc(puxHandle* h, allocSpec2* spec, char** id)
{
    if (h == nullptr || spec == nullptr || id == nullptr) {
        pux_errno = 1;
        return -1;
    }
    if (spec->text1 == nullptr && (spec->text1 = strdup("")) == nullptr) {
        pux_errno = 2;
        return -1;
    }
    if (spec->text2 == nullptr) {
        pux_errno = 1;
        return -1;
    }
    allocSpec2 sent = *spec;
    if (settleItems(spec, &sent, kSpec2ItemCounts) != 0)
        return -1;
    msgHeader hdr{};
    char* body = nullptr;
    const int len = exchange(h, 8, 9, &sent, xdr_allocSpec2, allocSpec2XdrSize(&sent), &hdr, &body);
    if (len < 0)
        return -1;
    if (hdr.status != 0) {
        free(body);
        pux_errno = hdr.status;
        return -1;
    }
    allocGrant grant{};
    XDR xdrs;
    xdrmem_create(&xdrs, body, static_cast<u_int>(len), XDR_DECODE);
    const int ok = xdr_allocGrant(&xdrs, &grant, &hdr);
    xdr_destroy(&xdrs);
    free(body);
    if (!ok) {
        pux_errno = 3;
        return -1;
    }
    *id = grant.id;
    grant.id = nullptr;
    xdr_freeRecord(xdr_allocGrant, &grant, &hdr);
    return 0;
}

int pux_request10(puxHandle* h, char** id)
{
    if (h == nullptr || id == nullptr || *id == nullptr) {
        pux_errno = 1;
        return -1;
    }
    char* text = *id;
    msgHeader hdr{};
    const int rc = exchange(h, 10, 11, &text, stringBody, stringXdrSize(text), &hdr, nullptr);
    return sentStatus(rc, hdr);
}

int pux_request45(puxHandle* h, msg45* body)
{
    if (h == nullptr || body == nullptr) {
        pux_errno = 1;
        return -1;
    }
    if (body->text == nullptr) {
        pux_errno = 23;
        return -1;
    }
    msg45 sent = *body;
    if (settleItems(body, &sent, kMsg45ItemCounts) != 0)
        return -1;
    msgHeader hdr{};
    const int rc = exchange(h, 45, 46, &sent, xdr_msg45, msg45XdrSize(&sent), &hdr, nullptr);
    return sentStatus(rc, hdr);
}

int pux_request47(puxHandle* h, msg47* body)
{
    if (h == nullptr || body == nullptr || (body->namesCount > 0 && body->names == nullptr) ||
        body->namesCount < 0) {
        pux_errno = 1;
        return -1;
    }
    if (body->text == nullptr) {
        pux_errno = 23;
        return -1;
    }
    if (puxPeerVersion > kPeerGateVersion && checkPlacements(body) != 0)
        return -1;
    // Names equal without regard to case become one entry: the first text,
    // the counts added, in the order of first appearance.
    std::vector<nameCount> merged;
    try {
        for (int32_t i = 0; i < body->namesCount; ++i) {
            const nameCount& n = body->names[i];
            bool found = false;
            for (auto& m : merged) {
                if (m.name != nullptr && n.name != nullptr && strcasecmp(m.name, n.name) == 0) {
                    m.number += n.number;
                    found = true;
                    break;
                }
            }
            if (!found)
                merged.push_back(n);
        }
    } catch (const std::bad_alloc&) {
        pux_errno = 2;
        return -1;
    }
    msg47 sent{};
    sent.text = body->text;
    sent.flags = body->flags;
    sent.namesCount = static_cast<int32_t>(merged.size());
    sent.names = merged.empty() ? nullptr : merged.data();
    if ((body->flags & kSpecHasItems) != 0) {
        sent.itemCount = body->itemCount;
        sent.items = body->items;
    }
    if (puxPeerVersion > kPeerGateVersion && body->placementCount > 0) {
        sent.placementCount = body->placementCount;
        sent.placements = body->placements;
    }
    msgHeader hdr{};
    const int rc = exchange(h, 47, 48, &sent, xdr_msg47, msg47XdrSize(&sent), &hdr, nullptr);
    return sentStatus(rc, hdr);
}

void puxFreeIfSet(void* block)
{
    if (block != nullptr)
        free(block);
}

void puxFree(void* block)
{
    free(block);
}

char** pux_freestr(char** p)
{
    if (p != nullptr && *p != nullptr) {
        free(*p);
        *p = nullptr;
    }
    return p;
}

void pux_freeptr(void** p)
{
    if (p != nullptr && *p != nullptr) {
        free(*p);
        *p = nullptr;
    }
}
