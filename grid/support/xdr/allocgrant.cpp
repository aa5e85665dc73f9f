// Allocation grants, host lists and their tables, the registration record,
// allocation records and lists, the registration reply and the event decoders,
// with the kernel API's destructors of the host lists.
#include "grid/support/xdr/allocgrant.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "grid/support/xdr/xdrarray.h"
#include "grid/support/xdr/recfree.h"

namespace {

// Smallest wire forms, bounds of decoded counts: a host of a grant or an
// allocation record (its nameCount frame and its attribute frame); a host of
// a host list (empty name, number); a host list (two empty strings, two ints;
// the second form one count more) and its table element (the list and its
// int); an allocation record in its frame (three empty strings, the allocSpec frame
// with the smallest allocSpec, the host count, the string-list count).
constexpr unsigned kMinGrantHostWire = (kMinFrameWire + 8) + (kMinFrameWire + 4);
// An empty name takes 4 bytes for its zero length and the number 4 more.
constexpr unsigned kMinHostWire = 8;
// Empty id and text2, the number and a host count of 0 make 4 + 4 + 4 + 4 bytes.
constexpr unsigned kMinAllocHostsWire = 16;
constexpr unsigned kMinAllocHosts2Wire = kMinAllocHostsWire + 4;
// Apart from the two frame prefixes this is 52 bytes: 12 for three empty texts, 32 for the
// smallest spec (four empty texts and four ints, as specBody writes them) and 8 for the two
// counts. A value above the true minimum would refuse valid short lists.
constexpr unsigned kMinAllocInfoWire = kMinFrameWire + 12 + (kMinFrameWire + 32) + 4 + 4;

// Per host a nameCount and an attributeList: decodes allocate both arrays for a
// checked count (zeroed), so partly decoded hosts free as empty records.
int allocHostArrays(XDR* xdrs, int32_t count, nameCount** hosts, attributeList** attrs)
{
    *hosts = nullptr;
    *attrs = nullptr;
    // A refused count ends the decode before anything is allocated, with both out pointers already
    // NULL.
    if (gridXdrCheckCount_(xdrs, count, kMinGrantHostWire) != 0)
        return 0;
    // No hosts is a success without arrays. The callers then store 0 as their count, so a NULL
    // array is not indexed.
    if (count <= 0)
        return 1;
    *hosts = static_cast<nameCount*>(gridXdrCalloc_(static_cast<size_t>(count), sizeof(nameCount)));
    *attrs = static_cast<attributeList*>(gridXdrCalloc_(static_cast<size_t>(count), sizeof(attributeList)));
    // If one allocation fails, the other array stays in its out pointer. The callers still hold a
    // host count of 0 at that point, and freeHostArrays frees both arrays whatever the count, so
    // the surviving one is not lost.
    return *hosts != nullptr && *attrs != nullptr ? 1 : 0;
}

// Releases what the hosts own, then the arrays, and leaves NULL pointers with a count of 0, so a
// second call on the same fields does nothing. It must run while the count still matches the
// arrays, as the count is the loop bound.
void freeHostArrays(int32_t* count, nameCount** hosts, attributeList** attrs, msgHeader* hdr)
{
    for (int32_t i = 0; i < *count; ++i) {
        // Each array is tested on its own, so either may be NULL beside a positive count.
        if (*hosts != nullptr)
            xdr_freeRecord(xdr_nameCount, &(*hosts)[i], hdr);
        if (*attrs != nullptr)
            xdr_freeRecord(xdr_attributeList, &(*attrs)[i], hdr);
    }
    free(*hosts);
    free(*attrs);
    *hosts = nullptr;
    *attrs = nullptr;
    *count = 0;
}

// Encode refuses a host count without both arrays.
bool hostArraysMissing(XDR* xdrs, int32_t count, const nameCount* hosts, const attributeList* attrs)
{
    // Decode is exempt because the fields may hold anything until the record is cleared. For
    // encode, a count of 2 with hosts but no attrs is refused, while a count of 0 passes with both
    // arrays NULL.
    return xdrs->x_op == XDR_ENCODE && (count < 0 || (count > 0 && (hosts == nullptr || attrs == nullptr)));
}

// Sums nameCount and attributeList of each host plus 8 bytes for their two frames. Grants and
// allocation records share it, since they differ in the order of these parts but not in their
// total size.
int hostSizes(int32_t count, const nameCount* hosts, const attributeList* attrs)
{
    int size = 0;
    // With either array missing the hosts count as nothing; encode refuses such a record anyway
    // when its count is positive.
    if (hosts != nullptr && attrs != nullptr)
        for (int32_t i = 0; i < count; ++i)
            size += nameCountXdrSize(&hosts[i]) + attributeListXdrSize(&attrs[i]) + 8;
    return size;
}

// The five leading fields of both host-list forms; a failed decode is left to
// the caller's destructor.
template <class H>
int hostsFields(XDR* xdrs, H* h, msgHeader* hdr)
{
    // The tests run in wire order and stop at the first failure. The callers clear the record
    // before a decode, so pointers not reached yet are still NULL when the clean-up frees them.
    if (!xdr_nullString(xdrs, &h->id) || !xdr_nullString(xdrs, &h->text2) || !xdr_int(xdrs, &h->number))
        return 0;
    // The false argument says that the hosts carry no frame, so each is bounded by the bare 8
    // bytes of kMinHostWire.
    return xdrCountedArray_(xdrs, &h->hostCount, &h->hosts, hdr, xdr_nameCount, false, kMinHostWire);
}

// Serves both forms because they share these member names. Pointers and count are reset since the
// function can run twice on one record: a failed element decode releases its own fields, and then
// the destructor of the table or event walks over the same element again.
template <class H>
void releaseHostsFields(H* h)
{
    free(h->id);
    free(h->text2);
    h->id = nullptr;
    h->text2 = nullptr;
    if (h->hosts != nullptr)
        for (int32_t i = 0; i < h->hostCount; ++i)
            free(h->hosts[i].name);
    free(h->hosts);
    h->hosts = nullptr;
    h->hostCount = 0;
}

// Estimates the part that both forms have in common; allocHosts2XdrSize adds the string list on
// top.
template <class H>
int hostsSize(const H* h)
{
    // The 8 bytes are the number and the host count. The hosts add no frame bytes because they are
    // sent unframed.
    int size = stringXdrSize(h->id) + stringXdrSize(h->text2) + 8;
    if (h->hosts != nullptr)
        for (int32_t i = 0; i < h->hostCount; ++i)
            size += nameCountXdrSize(&h->hosts[i]);
    return size;
}

// The fields of a host list of the second form; no clean-up.
int hosts2Fields(XDR* xdrs, allocHosts2* h, msgHeader* hdr)
{
    // The string list is tried only once the shared fields have passed, so it follows the last
    // host on the wire.
    return hostsFields(xdrs, h, hdr) && xdr_puxStringList(xdrs, &h->strings, hdr) ? 1 : 0;
}

// Empties the record but does not free it, so it also suits a record that its table or event still
// points to. freeAllocResourceEx adds the final free.
void releaseHosts2Fields(allocHosts2* h)
{
    releaseHostsFields(h);
    freeStringVector(&h->strings);
}

// Fits the pointer array of the second form to the element signature of hostsTable and
// decodeEvent. The record must exist beforehand: decode gets it from allocElementRecords, and an
// encode that meets a NULL entry fails here instead of following the pointer.
int hosts2Element(XDR* xdrs, allocHosts2** pp, msgHeader* hdr)
{
    return *pp != nullptr ? xdr_allocHosts2(xdrs, *pp, hdr) : 0;
}

// The element records of the second form, created before their decode.
template <class E>
int allocElementRecords(int32_t count, E* items)
{
    // For allocHosts the elements lie inline in the array, so this branch drops out at compile
    // time and the function just succeeds. For allocHosts2 pointers each slot needs a record of
    // its own.
    if constexpr (std::is_pointer_v<E>) {
        for (int32_t i = 0; i < count; ++i) {
            // The zeroed record lets the destructor run over elements that were never decoded. If
            // the allocation of slot 3 fails, slots 0 to 2 already hold records; the caller's
            // destroy walks the whole count, so it depends on the later slots being NULL.
            items[i] = static_cast<E>(calloc(1, sizeof(*items[i])));
            if (items[i] == nullptr)
                return 0;
        }
    }
    return 1;
}

// The table forms: the count, then each element and its int.
template <class T, class E>
int hostsTable(XDR* xdrs, T* table, msgHeader* hdr, int (*element)(XDR*, E*, msgHeader*),
               void (*destroy)(T*), unsigned minWire)
{
    // The header is passed on without a test here; the element routines receive it as it came.
    if (xdrs == nullptr || table == nullptr)
        return 0;
    // destroy frees the contents and resets the table. The table struct itself stays with the
    // caller, as it may be a member of a larger record.
    if (xdrs->x_op == XDR_FREE) {
        destroy(table);
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        // Tested before the count is written, so a refused table leaves the stream untouched.
        if (table->count < 0 || (table->count > 0 && (table->items == nullptr || table->ints == nullptr)))
            return 0;
        if (!xdr_int(xdrs, &table->count))
            return 0;
        for (int32_t i = 0; i < table->count; ++i)
            if (!element(xdrs, &table->items[i], hdr) || !xdr_int(xdrs, &table->ints[i]))
                return 0;
        return 1;
    }
    // The old contents are overwritten without being freed, so a table passed for decoding must
    // not own anything. The zeroes are what destroy relies on if a later step fails.
    memset(table, 0, sizeof *table);
    // The count goes to a local first, so that table->count stays 0 until the element array
    // exists.
    int32_t count = 0;
    // Each element brings its int along, hence the extra 4: at least 20 bytes per entry for
    // allocHosts and 24 for allocHosts2. With 100 bytes left, a count of 6 allocHosts entries
    // cannot be genuine.
    if (!xdr_int(xdrs, &count) || !xdrAllocArray_(xdrs, count, &table->items, minWire + 4))
        return 0;
    if (count <= 0)
        return 1;
    // Set before the remaining allocations, so that destroy reaches the element records if one of
    // them fails.
    table->count = count;
    table->ints = static_cast<int32_t*>(gridXdrCalloc_(static_cast<size_t>(count), sizeof(int32_t)));
    // The element records are created only if the int array was allocated; a failure of either
    // skips the loop and ends in destroy.
    int ok = table->ints != nullptr && allocElementRecords(count, table->items);
    // Stops at the first bad element. destroy then walks the full count, releasing filled and
    // empty elements alike.
    for (int32_t i = 0; ok && i < count; ++i)
        ok = element(xdrs, &table->items[i], hdr) && xdr_int(xdrs, &table->ints[i]);
    if (ok)
        return 1;
    destroy(table);
    return 0;
}

// The event forms: the count, the elements unframed, the text, the int.
template <class V, class E>
V* decodeEvent(XDR* xdrs, msgHeader* hdr, int (*element)(XDR*, E*, msgHeader*), void (*destroy)(V*),
               unsigned minWire)
{
    // An event is only ever received, so encode and free streams get NULL and are not touched.
    if (xdrs == nullptr || xdrs->x_op != XDR_DECODE)
        return nullptr;
    // A zeroed record lets destroy run after a failure at whichever later step.
    auto* ev = static_cast<V*>(calloc(1, sizeof(V)));
    if (ev == nullptr)
        return nullptr;
    int32_t count = 0;
    // Unlike the tables, events have no int per element, so minWire applies as it is: 16 bytes for
    // allocHosts, 20 for allocHosts2.
    int ok = xdr_int(xdrs, &count) && xdrAllocArray_(xdrs, count, &ev->items, minWire);
    if (ok && count > 0) {
        // Stored once the array exists and before the elements are filled, because destroy takes
        // its loop bound from it.
        ev->count = count;
        ok = allocElementRecords(count, ev->items);
        for (int32_t i = 0; ok && i < count; ++i)
            ok = element(xdrs, &ev->items[i], hdr);
    }
    // Read even when there are no elements: a count of 0 is followed directly by the text and the
    // int.
    ok = ok && xdr_nullString(xdrs, &ev->text) && xdr_int(xdrs, &ev->number);
    if (ok)
        return ev;
    // The event destructors free the record as well as its contents, so no separate free may
    // follow.
    destroy(ev);
    return nullptr;
}

// Both allocation-record forms; `allocSpec` is the form's allocSpec routine.
int allocInfoBody(XDR* xdrs, allocInfo* info, msgHeader* hdr, int (*spec)(XDR*, allocSpec*, msgHeader*),
                  int (*self)(XDR*, allocInfo*, msgHeader*))
{
    // Serves encode, decode and free for both forms; `spec` picks how the allocSpec is handled,
    // and `self` is the public routine that called, needed for the clean-up after a failed decode.
    if (xdrs == nullptr || info == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        for (char** text : {&info->text1, &info->text8, &info->text9})
            xdr_nullString(xdrs, text);
        // The spec is a heap block of its own: its contents are released by the routine of the
        // same form, then the block is freed. Clearing the pointer keeps a repeated free pass from
        // touching it.
        if (info->spec != nullptr) {
            xdr_freeRecord(spec, info->spec, hdr);
            free(info->spec);
            info->spec = nullptr;
        }
        freeHostArrays(&info->hostCount, &info->hosts, &info->attrs, hdr);
        freeStringVector(&info->strings);
        return 1;
    }
    // Everything that would stop an encode for lack of data is tested before the first write. The
    // spec is not optional, because its frame is always part of the record.
    if (hostArraysMissing(xdrs, info->hostCount, info->hosts, info->attrs) ||
        (xdrs->x_op == XDR_ENCODE && info->spec == nullptr))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        memset(info, 0, sizeof *info);
    // This is the wire order, not the member order: text8 and text9 travel with text1 ahead of the
    // spec.
    int ok = xdr_nullString(xdrs, &info->text1) && xdr_nullString(xdrs, &info->text8) &&
             xdr_nullString(xdrs, &info->text9);
    // Decode needs a block to fill, while encode uses the spec the caller attached.
    if (ok && xdrs->x_op == XDR_DECODE) {
        info->spec = static_cast<allocSpec*>(calloc(1, sizeof(allocSpec)));
        ok = info->spec != nullptr;
    }
    ok = ok && xdr_lenPrefixed(xdrs, info->spec, hdr, spec) && xdr_int(xdrs, &info->hostCount);
    // The count just read is taken out of the record until its arrays exist. With 5 on the wire
    // and a failed allocation, the clean-up sees 0 hosts and does not index a missing array.
    if (ok && xdrs->x_op == XDR_DECODE) {
        const int32_t count = info->hostCount;
        info->hostCount = 0;
        ok = allocHostArrays(xdrs, count, &info->hosts, &info->attrs);
        // The count stands only beside its arrays, so a refused one frees nothing.
        if (ok)
            info->hostCount = count > 0 ? count : 0;
    }
    // All the hosts' nameCounts, then all their attribute lists.
    for (int32_t i = 0; ok && i < info->hostCount; ++i)
        ok = xdr_lenPrefixed(xdrs, &info->hosts[i], hdr, xdr_nameCount);
    // A second pass is needed: hosts A and B travel as count A, count B, attributes A, attributes
    // B. xdr_allocGrant alternates the two instead, so merging these loops would change the wire
    // format.
    for (int32_t i = 0; ok && i < info->hostCount; ++i)
        ok = xdr_lenPrefixed(xdrs, &info->attrs[i], hdr, xdr_attributeList);
    ok = ok && xdr_puxStringList(xdrs, &info->strings, hdr);
    if (ok)
        return 1;
    // Calls the public routine again with a free stream, which leads back to the free branch above
    // with the matching spec routine. An encode that fails releases nothing, since the data is the
    // caller's.
    if (xdrs->x_op == XDR_DECODE)
        xdr_freeRecord(self, info, hdr);
    return 0;
}

// `info` selects the record form. There is no free branch, because xdrCountedArray_ is handed each
// stream operation, the free pass included.
int allocListBody(XDR* xdrs, allocList* list, msgHeader* hdr, int (*info)(XDR*, allocInfo*, msgHeader*))
{
    if (xdrs == nullptr || list == nullptr)
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        memset(list, 0, sizeof *list);
    return xdrCountedArray_(xdrs, &list->count, &list->items, hdr, info, true, kMinAllocInfoWire);
}

int allocInfoSize(const allocInfo* info, int specSize)
{
    // The 8 bytes are the frame of the spec and the host count. The spec's size comes in as an
    // argument because the two forms measure its items differently.
    return stringXdrSize(info->text1) + stringXdrSize(info->text8) + stringXdrSize(info->text9) + specSize + 8 +
           hostSizes(info->hostCount, info->hosts, info->attrs) + 4 + puxStringListXdrSize(&info->strings);
}

int allocListSize(const allocList* list, int (*element)(const allocInfo*))
{
    if (list == nullptr)
        return 0;
    // The count takes 4 bytes and each element 4 more for its frame, so an empty list is estimated
    // at 4.
    int size = 4;
    if (list->items != nullptr)
        for (int32_t i = 0; i < list->count; ++i)
            size += element(&list->items[i]) + 4;
    return size;
}

// Both tables are released without asking `extended`: a decode fills at most one of them and
// leaves the other zeroed, and releasing an empty table does nothing.
void freeReplyTables(registerReply* reply)
{
    freeAllocResourceArray(&reply->hosts);
    freeAllocResourceExArray(&reply->hosts2);
}

}  // namespace

// ---- record routines -------------------------------------------------------

int xdr_allocGrant(XDR* xdrs, allocGrant* grant, msgHeader* hdr)
{
    // The header is required because its version decides whether placements follow text5.
    if (xdrs == nullptr || grant == nullptr || hdr == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        xdr_nullString(xdrs, &grant->id);
        xdr_nullString(xdrs, &grant->text2);
        freeHostArrays(&grant->hostCount, &grant->hosts, &grant->attrs, hdr);
        xdr_nullString(xdrs, &grant->text5);
        // No version test here, unlike below: the free pass goes by the pointer, and a grant that
        // came without placements has none.
        xdrPlacementList_(xdrs, &grant->placementCount, &grant->placements, hdr);
        return 1;
    }
    if (hostArraysMissing(xdrs, grant->hostCount, grant->hosts, grant->attrs))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        memset(grant, 0, sizeof *grant);
    int ok = xdr_nullString(xdrs, &grant->id) && xdr_nullString(xdrs, &grant->text2) &&
             xdr_int(xdrs, &grant->hostCount);
    if (ok && xdrs->x_op == XDR_DECODE) {
        // Held aside while the arrays are allocated, for the same reason as in allocInfoBody.
        const int32_t count = grant->hostCount;
        grant->hostCount = 0;
        ok = allocHostArrays(xdrs, count, &grant->hosts, &grant->attrs);
        // The count stands only beside its arrays, so a refused one frees nothing.
        if (ok)
            grant->hostCount = count > 0 ? count : 0;
    }
    // Each host's nameCount, then its attribute list.
    for (int32_t i = 0; ok && i < grant->hostCount; ++i)
        ok = xdr_lenPrefixed(xdrs, &grant->hosts[i], hdr, xdr_nameCount) &&
             xdr_lenPrefixed(xdrs, &grant->attrs[i], hdr, xdr_attributeList);
    ok = ok && xdr_nullString(xdrs, &grant->text5);
    if (ok && hdr->version >= 6)
        ok = xdrPlacementList_(xdrs, &grant->placementCount, &grant->placements, hdr);
    if (ok)
        return 1;
    // The free pass goes through the branch at the top and empties the record; the struct itself
    // stays with the caller.
    if (xdrs->x_op == XDR_DECODE)
        xdr_freeRecord(xdr_allocGrant, grant, hdr);
    return 0;
}

int xdr_allocHosts(XDR* xdrs, allocHosts* hosts, msgHeader* hdr)
{
    if (xdrs == nullptr || hosts == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        freeAllocResource(hosts);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        memset(hosts, 0, sizeof *hosts);
    if (hostsFields(xdrs, hosts, hdr))
        return 1;
    // Only a decode has allocated these fields. After a failed encode they still belong to the
    // caller.
    if (xdrs->x_op == XDR_DECODE)
        freeAllocResource(hosts);
    return 0;
}

int xdr_allocHosts2(XDR* xdrs, allocHosts2* hosts, msgHeader* hdr)
{
    if (xdrs == nullptr || hosts == nullptr)
        return 0;
    // The element record belongs to its table or event: only its fields are
    // released here.
    if (xdrs->x_op == XDR_FREE) {
        releaseHosts2Fields(hosts);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        memset(hosts, 0, sizeof *hosts);
    if (hosts2Fields(xdrs, hosts, hdr))
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        releaseHosts2Fields(hosts);
    return 0;
}

int xdr_allocHostsTable(XDR* xdrs, allocHostsTable* table, msgHeader* hdr)
{
    // The elements lie inline, so xdr_allocHosts serves directly as the element routine.
    return hostsTable(xdrs, table, hdr, xdr_allocHosts, freeAllocResourceArray, kMinAllocHostsWire);
}

int xdr_allocHostsTable2(XDR* xdrs, allocHostsTable2* table, msgHeader* hdr)
{
    // The elements are pointers, so hosts2Element stands in between, and the destructor also frees
    // each element record.
    return hostsTable(xdrs, table, hdr, hosts2Element, freeAllocResourceExArray, kMinAllocHosts2Wire);
}

// The header is unnamed because the layout of this record does not depend on the version.
int xdr_registerReq(XDR* xdrs, registerReq* req, msgHeader*)
{
    if (xdrs == nullptr || req == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        xdr_nullString(xdrs, &req->name);
        xdr_nullString(xdrs, &req->text2);
        // The callbacks are forgotten, not freed: the record merely points to them.
        req->callbacks = nullptr;
        req->flags = 0;
        return 1;
    }
    // This clears callbacks too, so a caller that decodes over its own record must keep that
    // pointer elsewhere.
    if (xdrs->x_op == XDR_DECODE)
        memset(req, 0, sizeof *req);
    if (xdr_nullString(xdrs, &req->name) && xdr_nullString(xdrs, &req->text2) && xdr_int(xdrs, &req->flags) &&
        xdr_int(xdrs, &req->fifth))
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        free(req->name);
        free(req->text2);
        memset(req, 0, sizeof *req);
    }
    return 0;
}

int xdr_allocInfo(XDR* xdrs, allocInfo* info, msgHeader* hdr)
{
    return allocInfoBody(xdrs, info, hdr, xdr_allocSpec, xdr_allocInfo);
}

int xdr_allocInfo2(XDR* xdrs, allocInfo2* info, msgHeader* hdr)
{
    // Works on the same struct as xdr_allocInfo; with the second spec rule, the items may carry
    // nameCounts if the spec's flags say so.
    return allocInfoBody(xdrs, info, hdr, xdr_allocSpec2, xdr_allocInfo2);
}

int xdr_allocList(XDR* xdrs, allocList* list, msgHeader* hdr)
{
    return allocListBody(xdrs, list, hdr, xdr_allocInfo);
}

int xdr_allocList2(XDR* xdrs, allocList2* list, msgHeader* hdr)
{
    return allocListBody(xdrs, list, hdr, xdr_allocInfo2);
}

int xdr_registerReply(XDR* xdrs, registerReply* reply, msgHeader* hdr)
{
    if (xdrs == nullptr || reply == nullptr || hdr == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        // The parts are inline members, so each call empties its part in place and the reply
        // itself is not freed.
        xdr_registerReq(xdrs, &reply->client, hdr);
        xdr_allocList(xdrs, &reply->allocs, hdr);
        xdr_containerList(xdrs, &reply->containers, hdr);
        freeReplyTables(reply);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // `extended` is an input to decode: it names the table form to expect and is not on the
        // wire, so it has to survive the memset. The caller must set it before decoding.
        const int32_t extended = reply->extended;
        memset(reply, 0, sizeof *reply);
        reply->extended = extended;
    }
    int ok = xdr_lenPrefixed(xdrs, &reply->client, hdr, xdr_registerReq) &&
             xdr_lenPrefixed(xdrs, &reply->allocs, hdr, xdr_allocList) &&
             xdr_lenPrefixed(xdrs, &reply->containers, hdr, xdr_containerList);
    // The host table exists from reply version 4; before it the tables stay zeroed.
    if (ok && hdr->version >= 4)
        ok = reply->extended != 0 ? xdr_lenPrefixed(xdrs, &reply->hosts2, hdr, xdr_allocHostsTable2)
                                  : xdr_lenPrefixed(xdrs, &reply->hosts, hdr, xdr_allocHostsTable);
    if (ok)
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        xdr_freeRecord(xdr_registerReply, reply, hdr);
    return 0;
}

allocGrant* decodeAllocGrant(XDR* xdrs, msgHeader* hdr)
{
    if (xdrs == nullptr || hdr == nullptr || xdrs->x_op != XDR_DECODE)
        return nullptr;
    auto* grant = static_cast<allocGrant*>(calloc(1, sizeof(allocGrant)));
    if (grant == nullptr)
        return nullptr;
    // A failed xdr_allocGrant has already released the fields, so just the block remains to be
    // freed.
    if (!xdr_allocGrant(xdrs, grant, hdr)) {
        free(grant);
        return nullptr;
    }
    return grant;
}

allocEvent* decodeAllocEvent(XDR* xdrs, msgHeader* hdr)
{
    return decodeEvent(xdrs, hdr, xdr_allocHosts, freeAllocResourceList, kMinAllocHostsWire);
}

allocEvent2* decodeAllocEvent2(XDR* xdrs, msgHeader* hdr)
{
    return decodeEvent(xdrs, hdr, hosts2Element, freeAllocResourceExList, kMinAllocHosts2Wire);
}

// ---- estimators ------------------------------------------------------------

int allocGrantXdrSize(const allocGrant* grant)
{
    if (grant == nullptr)
        return 0;
    int size = stringXdrSize(grant->id) + stringXdrSize(grant->text2) + stringXdrSize(grant->text5) + 4 +
               hostSizes(grant->hostCount, grant->hosts, grant->attrs) + 4;
    // Follows the test in xdrPlacementList_: at or below the gate no placement is sent, however
    // many the grant holds.
    if (puxPeerVersion > kPeerGateVersion && grant->placements != nullptr)
        for (int32_t i = 0; i < grant->placementCount; ++i)
            size += msg222ItemXdrSize(grant->placements[i]) + 4;
    return size;
}

int allocHostsXdrSize(const allocHosts* hosts)
{
    return hosts == nullptr ? 0 : hostsSize(hosts);
}

int allocHosts2XdrSize(const allocHosts2* hosts)
{
    return hosts == nullptr ? 0 : hostsSize(hosts) + 4 + puxStringListXdrSize(&hosts->strings);
}

int allocHostsTableXdrSize(const allocHostsTable* table)
{
    if (table == nullptr)
        return 0;
    // 4 bytes for the count; the 4 added per element are its entry in ints, not a frame.
    int size = 4;
    if (table->items != nullptr)
        for (int32_t i = 0; i < table->count; ++i)
            size += allocHostsXdrSize(&table->items[i]) + 4;
    return size;
}

int allocHostsTable2XdrSize(const allocHostsTable2* table)
{
    if (table == nullptr)
        return 0;
    int size = 4;
    if (table->items != nullptr)
        for (int32_t i = 0; i < table->count; ++i)
            size += allocHosts2XdrSize(table->items[i]) + 4;
    return size;
}

int registerReqXdrSize(const registerReq* req)
{
    // The 8 bytes are flags and fifth; callbacks adds nothing because it is not sent.
    return req == nullptr ? 0 : stringXdrSize(req->name) + stringXdrSize(req->text2) + 8;
}

int allocInfoXdrSize(const allocInfo* info)
{
    return info == nullptr ? 0 : allocInfoSize(info, allocSpecXdrSize(info->spec));
}

int allocInfo2XdrSize(const allocInfo2* info)
{
    return info == nullptr ? 0 : allocInfoSize(info, allocSpec2XdrSize(info->spec));
}

int allocListXdrSize(const allocList* list)
{
    return allocListSize(list, allocInfoXdrSize);
}

int allocList2XdrSize(const allocList2* list)
{
    return allocListSize(list, allocInfo2XdrSize);
}

int registerReplyXdrSize(const registerReply* reply)
{
    if (reply == nullptr)
        return 0;
    // The estimator has no header to look at, so the table is counted even for versions below 4,
    // where it is not sent.
    const int table = reply->extended != 0 ? allocHostsTable2XdrSize(&reply->hosts2)
                                           : allocHostsTableXdrSize(&reply->hosts);
    return 16 + registerReqXdrSize(&reply->client) + allocListXdrSize(&reply->allocs) +
           containerListXdrSize(&reply->containers) + table;
}

// ---- destructors -----------------------------------------------------------

void freeAllocResource(allocHosts* hosts)
{
    if (hosts != nullptr)
        releaseHostsFields(hosts);
}

void freeAllocResourceEx(allocHosts2* hosts)
{
    if (hosts == nullptr)
        return;
    // The fields go first, as they are reached through the record that the next line frees.
    releaseHosts2Fields(hosts);
    free(hosts);
}

void freeAllocResourceList(allocEvent* ev)
{
    if (ev == nullptr)
        return;
    if (ev->items != nullptr)
        for (int32_t i = 0; i < ev->count; ++i)
            freeAllocResource(&ev->items[i]);
    // Frees the array after its elements, whose contents are reached through it.
    free(ev->items);
    free(ev->text);
    free(ev);
}

void freeAllocResourceExList(allocEvent2* ev)
{
    if (ev == nullptr)
        return;
    if (ev->items != nullptr)
        for (int32_t i = 0; i < ev->count; ++i)
            freeAllocResourceEx(ev->items[i]);
    free(ev->items);
    free(ev->text);
    free(ev);
}

void freeAllocResourceArray(allocHostsTable* table)
{
    if (table == nullptr)
        return;
    // The elements are part of one block, so their fields are released one by one and the block
    // once afterwards.
    if (table->items != nullptr)
        for (int32_t i = 0; i < table->count; ++i)
            freeAllocResource(&table->items[i]);
    free(table->items);
    free(table->ints);
    table->items = nullptr;
    table->ints = nullptr;
    table->count = 0;
}

void freeAllocResourceExArray(allocHostsTable2* table)
{
    if (table == nullptr)
        return;
    // Each entry is a heap record of its own. A NULL entry, as left when allocElementRecords stops
    // early, is skipped by freeAllocResourceEx.
    if (table->items != nullptr)
        for (int32_t i = 0; i < table->count; ++i)
            freeAllocResourceEx(table->items[i]);
    free(table->items);
    free(table->ints);
    table->items = nullptr;
    table->ints = nullptr;
    table->count = 0;
}

void freeAllocInfo(allocInfo* info)
{
    if (info != nullptr)
        xdr_freeRecord(xdr_allocInfo2, info, nullptr);
}

void pux_freeallocs(allocInfo** array, int count)
{
    if (array == nullptr || *array == nullptr)
        return;
    // The count must be the length of the array. With 0 or less the loop is skipped and the array
    // is still freed.
    for (int i = 0; i < count; ++i)
        freeAllocInfo(&(*array)[i]);
    free(*array);
    *array = nullptr;
}

void freeAllocList(allocList* list)
{
    if (list != nullptr)
        xdr_freeRecord(xdr_allocList2, list, nullptr);
}
