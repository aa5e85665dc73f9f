// Common small records and single-value bodies.
#include "grid/support/xdr/smallrec.h"

#include <cstdlib>
#include <cstring>

#include "grid/support/xdr/recfree.h"

namespace {

// Every string takes at least its length word on the wire.
constexpr unsigned kMinStringWire = 4;

// The body shared by xdr_nameCount and xdr_nameCount2. `self` is the calling routine, handed to
// xdr_freeRecord so that a failed decode is released through the same free branch a caller would
// use.
int nameCountFields(XDR* xdrs, nameCount* nc, msgHeader* hdr, int (*self)(XDR*, nameCount*, msgHeader*))
{
    if (xdrs->x_op == XDR_FREE) {
        xdr_nullString(xdrs, &nc->name);
        nc->number = 0;
        return 1;
    }
    if (xdr_nullString(xdrs, &nc->name) && xdr_int(xdrs, &nc->number))
        return 1;
    // Only a decode allocates. After a failed encode the name still belongs to the caller and must
    // stay.
    if (xdrs->x_op == XDR_DECODE)
        xdr_freeRecord(self, nc, hdr);
    return 0;
}

// The two strings of a pair in order; no clean-up.
int pairFields(XDR* xdrs, namePair* np)
{
    // When the first string fails, the second is not touched and keeps what the caller had in it.
    return xdr_nullString(xdrs, &np->first) && xdr_nullString(xdrs, &np->second) ? 1 : 0;
}

// A pair that releases what a failed decode left.
int pairReleasing(XDR* xdrs, namePair* np, msgHeader* hdr, int (*self)(XDR*, namePair*, msgHeader*))
{
    if (pairFields(xdrs, np))
        return 1;
    // This reaches both strings, even one that was never decoded, so a caller that does not zero
    // the pair here must pass it in with NULL pointers.
    if (xdrs->x_op == XDR_DECODE)
        xdr_freeRecord(self, np, hdr);
    return 0;
}

// Fills a record the decode allocates; *pp only set on success. Free releases
// the record's owned fields through `fields` and the record.
template <class R>
int allocatedRecord(XDR* xdrs, R** pp, msgHeader* hdr, int (*fields)(XDR*, R*, msgHeader*))
{
    if (xdrs == nullptr || pp == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        if (*pp != nullptr) {
            // The fields go first, while the record that holds their pointers still exists. A NULL
            // record is fine to free and still reports success.
            xdr_freeRecord(fields, *pp, hdr);
            free(*pp);
            *pp = nullptr;
        }
        return 1;
    case XDR_ENCODE:
        // A NULL record has no encoding, so it fails before anything is written.
        return *pp != nullptr && fields(xdrs, *pp, hdr) ? 1 : 0;
    case XDR_DECODE:
        break;
    }
    *pp = nullptr;
    // Zeroed, so that after a failure part-way the free pass meets only decoded fields or NULL.
    // The earlier value of *pp is dropped without being released.
    R* rec = static_cast<R*>(calloc(1, sizeof(R)));
    if (rec == nullptr)
        return 0;
    if (!fields(xdrs, rec, hdr)) {
        xdr_freeRecord(fields, rec, hdr);
        free(rec);
        return 0;
    }
    *pp = rec;
    return 1;
}

int nameCountsFields(XDR* xdrs, nameCounts* nc, msgHeader*)
{
    // The name is all this record owns; allocatedRecord frees the record itself.
    if (xdrs->x_op == XDR_FREE)
        return xdr_nullString(xdrs, &nc->name);
    return xdr_nullString(xdrs, &nc->name) && xdr_int(xdrs, &nc->number) &&
           xdr_int(xdrs, &nc->extra) ? 1 : 0;
}

// Leaves a failed decode as it is: allocatedRecord releases it for the pointer forms, and the
// caller does so for xdr_namePair.
int pairOwned(XDR* xdrs, namePair* np, msgHeader*)
{
    if (xdrs->x_op == XDR_FREE) {
        freeNamePair(np);
        return 1;
    }
    return pairFields(xdrs, np);
}

int oneInt(XDR* xdrs, int32_t* v)
{
    if (xdrs == nullptr || v == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        *v = 0;
        return 1;
    }
    // A failed read thus leaves 0 unless xdr_int itself stored something.
    if (xdrs->x_op == XDR_DECODE)
        *v = 0;
    return xdr_int(xdrs, v) ? 1 : 0;
}

// count, then the strings; a failure frees what was decoded and sets count 0.
int stringList(XDR* xdrs, puxStringList* list)
{
    if (xdrs->x_op == XDR_FREE) {
        freeStringVector(list);
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        // Checked before the count is written, so a list without its array puts nothing on the
        // stream.
        if (list->count > 0 && list->strings == nullptr)
            return 0;
        if (!xdr_int(xdrs, &list->count))
            return 0;
        for (int32_t i = 0; i < list->count; ++i)
            if (!xdr_nullString(xdrs, &list->strings[i]))
                return 0;
        return 1;
    }
    list->strings = nullptr;
    int32_t count = 0;
    // The count is tested before memory is requested for it. At 4 bytes or more for each string, a
    // count of 1000 needs at least 4000 bytes of input. It is read into a local, so the list never
    // shows an unchecked count.
    if (!xdr_int(xdrs, &count) || gridXdrCheckCount_(xdrs, count, kMinStringWire) != 0) {
        list->count = 0;
        return 0;
    }
    list->count = 0;
    if (count <= 0)
        return 1;
    char** strings = static_cast<char**>(gridXdrCalloc_(static_cast<size_t>(count), sizeof(char*)));
    if (strings == nullptr)
        return 0;
    list->strings = strings;
    for (int32_t i = 0; i < count; ++i) {
        if (!xdr_nullString(xdrs, &strings[i])) {
            // Covers just the strings before the failing one: a failure at i = 2 frees strings 0
            // and 1, then the array.
            list->count = i;
            freeStringVector(list);
            return 0;
        }
    }
    list->count = count;
    return 1;
}

}  // namespace

int xdr_nameCount(XDR* xdrs, nameCount* nc, msgHeader* hdr)
{
    if (xdrs == nullptr || nc == nullptr)
        return 0;
    // Decode only: zeroing in the other modes would lose the name before it is written or
    // released.
    if (xdrs->x_op == XDR_DECODE)
        memset(nc, 0, sizeof *nc);
    return nameCountFields(xdrs, nc, hdr, xdr_nameCount);
}

int xdr_nameCount2(XDR* xdrs, nameCount* nc, msgHeader* hdr)
{
    if (xdrs == nullptr || nc == nullptr)
        return 0;
    // Without the zeroing, the name must be NULL on entry to a decode, because the release after a
    // failure reaches it even if it was never read.
    return nameCountFields(xdrs, nc, hdr, xdr_nameCount2);
}

int xdr_nameCounts(XDR* xdrs, nameCounts** pp, msgHeader* hdr)
{
    return allocatedRecord(xdrs, pp, hdr, nameCountsFields);
}

int xdr_namePair(XDR* xdrs, namePair* np, msgHeader* hdr)
{
    if (xdrs == nullptr || np == nullptr)
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        memset(np, 0, sizeof *np);
    return pairOwned(xdrs, np, hdr);
}

int xdr_namePair2(XDR* xdrs, namePair* np, msgHeader* hdr)
{
    if (xdrs == nullptr || np == nullptr)
        return 0;
    // The release after a failed decode covers both strings, so both must be NULL on entry.
    return pairReleasing(xdrs, np, hdr, xdr_namePair2);
}

int xdr_namePairInline(XDR* xdrs, namePair* np, msgHeader*)
{
    if (xdrs == nullptr || np == nullptr)
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        memset(np, 0, sizeof *np);
    // In free mode the two strings free themselves.
    return pairFields(xdrs, np);
}

int xdr_namePairReq104(XDR* xdrs, namePair* np, msgHeader* hdr)
{
    if (xdrs == nullptr || np == nullptr)
        return 0;
    return pairReleasing(xdrs, np, hdr, xdr_namePairReq104);
}

int xdr_namePairPtr(XDR* xdrs, namePair** pp, msgHeader* hdr)
{
    // pairOwned frees through freeNamePair, which leaves the record to allocatedRecord.
    return allocatedRecord(xdrs, pp, hdr, pairOwned);
}

int xdr_namePairPtr2(XDR* xdrs, namePair** pp, msgHeader* hdr)
{
    return allocatedRecord(xdrs, pp, hdr, pairOwned);
}

int xdr_intString(XDR* xdrs, intString* is, msgHeader*)
{
    if (xdrs == nullptr || is == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        freeIntStringPair(is);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        memset(is, 0, sizeof *is);
    // The number comes first on the wire. If the text fails, the number stays set and the record
    // is left for the caller to free.
    return xdr_int(xdrs, &is->number) && xdr_nullString(xdrs, &is->text) ? 1 : 0;
}

int xdr_fourInts(XDR* xdrs, fourInts* f, msgHeader*)
{
    if (xdrs == nullptr || f == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE)
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        memset(f, 0, sizeof *f);
    // Stops at the first failure; in a decode the values before it are kept and those after it are
    // still 0.
    for (int32_t& v : f->values)
        if (!xdr_int(xdrs, &v))
            return 0;
    return 1;
}

int xdr_intReq67(XDR* xdrs, int32_t* v, msgHeader*)
{
    return oneInt(xdrs, v);
}

int xdr_intReq225(XDR* xdrs, int32_t* v, msgHeader*)
{
    return oneInt(xdrs, v);
}

int xdr_stringReq111(XDR* xdrs, char** sp, msgHeader*)
{
    if (xdrs == nullptr || sp == nullptr)
        return 0;
    // Not done in free mode, where the pointer is needed to release the string.
    if (xdrs->x_op == XDR_DECODE)
        *sp = nullptr;
    return xdr_nullString(xdrs, sp);
}

int xdr_stringReply(XDR* xdrs, char** sp, msgHeader*)
{
    if (xdrs == nullptr)
        return 0;
    // Unlike xdr_stringReq111, the pointer is not cleared before a decode; xdr_nullString gets it
    // as the caller left it.
    return xdr_nullString(xdrs, sp);
}

int xdr_stringFree(XDR* xdrs, char** sp, msgHeader*)
{
    if (xdrs == nullptr)
        return 0;
    return xdr_nullString(xdrs, sp);
}

int xdr_stringPairArgs(XDR* xdrs, char** first, char** second)
{
    if (xdrs == nullptr || first == nullptr || second == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        // Each result is ignored so that the second string is released whatever the first call
        // returns.
        xdr_nullString(xdrs, first);
        xdr_nullString(xdrs, second);
        return 1;
    }
    // Cleared so that the clean-up below finds either a decoded string or NULL in both.
    if (xdrs->x_op == XDR_DECODE) {
        *first = nullptr;
        *second = nullptr;
    }
    if (xdr_nullString(xdrs, first) && xdr_nullString(xdrs, second))
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        // Freed directly, as two separate pointers form no record that xdr_freeRecord could take.
        free(*first);
        free(*second);
        *first = nullptr;
        *second = nullptr;
    }
    return 0;
}

int xdr_puxStringList(XDR* xdrs, puxStringList* list, msgHeader*)
{
    if (xdrs == nullptr || list == nullptr)
        return 0;
    return stringList(xdrs, list);
}

int xdr_stringList2(XDR* xdrs, puxStringList* list, msgHeader*)
{
    if (xdrs == nullptr || list == nullptr)
        return 0;
    return stringList(xdrs, list);
}

int xdr_namePairArrays(XDR* xdrs, namePairArrays* pa, msgHeader* hdr)
{
    if (xdrs == nullptr || pa == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        for (int32_t i = 0; i < pa->count; ++i) {
            // Each array is tested by itself, because either may be missing while the shared count
            // is above 0.
            if (pa->names != nullptr)
                free(pa->names[i]);
            if (pa->values != nullptr)
                free(pa->values[i]);
        }
        free(pa->names);
        free(pa->values);
        pa->names = nullptr;
        pa->values = nullptr;
        pa->count = 0;
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        // Both arrays are needed, since every element writes a name and then a value.
        if (pa->count > 0 && (pa->names == nullptr || pa->values == nullptr))
            return 0;
        if (!xdr_int(xdrs, &pa->count))
            return 0;
        for (int32_t i = 0; i < pa->count; ++i)
            if (!xdr_nullString(xdrs, &pa->names[i]) || !xdr_nullString(xdrs, &pa->values[i]))
                return 0;
        return 1;
    }
    // The free pass after a failure reads all three fields, so they must be cleared before the
    // first exit.
    memset(pa, 0, sizeof *pa);
    int32_t count = 0;
    // An element is two strings, so at least 8 bytes: a count of 100 needs at least 800 bytes of
    // input.
    if (!xdr_int(xdrs, &count) || gridXdrCheckCount_(xdrs, count, 2 * kMinStringWire) != 0)
        return 0;
    if (count <= 0)
        return 1;
    pa->names = static_cast<char**>(gridXdrCalloc_(static_cast<size_t>(count), sizeof(char*)));
    pa->values = static_cast<char**>(gridXdrCalloc_(static_cast<size_t>(count), sizeof(char*)));
    if (pa->names == nullptr || pa->values == nullptr) {
        // The count is still 0 here, so the free pass visits no elements and releases only the
        // array that was obtained.
        xdr_freeRecord(xdr_namePairArrays, pa, hdr);
        return 0;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (!xdr_nullString(xdrs, &pa->names[i]) || !xdr_nullString(xdrs, &pa->values[i])) {
            // The complete elements and the failed one's decoded half (the
            // arrays are zeroed, so its missing half is NULL).
            pa->count = i + 1;
            xdr_freeRecord(xdr_namePairArrays, pa, hdr);
            return 0;
        }
    }
    // Set only once every element is complete; until then the count is 0, or covers just what a
    // failure must release.
    pa->count = count;
    return 1;
}

// ---- estimators ------------------------------------------------------------

int nameCountXdrSize(const nameCount* nc)
{
    // The 4 is the number's word on the wire.
    return nc == nullptr ? 0 : stringXdrSize(nc->name) + 4;
}

int nameCountsXdrSize(const nameCounts* nc)
{
    // The 8 covers two ints, number and extra.
    return nc == nullptr ? 0 : stringXdrSize(nc->name) + 8;
}

int namePairXdrSize(const namePair* np)
{
    return np == nullptr ? 0 : stringXdrSize(np->first) + stringXdrSize(np->second);
}

int puxStringListXdrSize(const puxStringList* list)
{
    if (list == nullptr)
        return 0;
    // The count word is there even for an empty list, so only a NULL list gives 0.
    int size = 4;
    if (list->strings != nullptr)
        for (int32_t i = 0; i < list->count; ++i)
            size += stringXdrSize(list->strings[i]);
    return size;
}

int stringArrayXdrSize(const puxStringList* list)
{
    return puxStringListXdrSize(list);
}

int msg67XdrSize(const int32_t*)
{
    return 4;
}

int msg225XdrSize(const int32_t*)
{
    return 4;
}

int msg111XdrSize(char* const* sp)
{
    return sp == nullptr ? 0 : stringXdrSize(*sp);
}

int msg86XdrSize(const intString* is)
{
    return is == nullptr ? 0 : 4 + stringXdrSize(is->text);
}

int intStringListXdrSize(const intString* items, int32_t count)
{
    // Starts with the count word. Each element adds its own estimate and 4 for the length of its
    // frame: with text estimates of 8 and 12, the sum is 4 + (4 + 8 + 4) + (4 + 12 + 4) = 40.
    int size = 4;
    if (items != nullptr)
        for (int32_t i = 0; i < count; ++i)
            size += msg86XdrSize(&items[i]) + 4;
    return size;
}
