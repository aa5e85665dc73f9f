// Service-location and further query records, the name-table encoder.
#include "grid/support/xdr/svcrec.h"

#include <cstdlib>
#include <cstring>

#include "grid/support/xdr/recfree.h"
#include "grid/support/xdr/xdrarray.h"

namespace {

// Smallest wire sizes: a frame word plus the framed record's least.
constexpr uint64_t kMinClient = 4 + 12;
// A name count travels unframed in this form: the length word of an empty name (4) and the number
// (4).
constexpr uint64_t kMinNameCount = 8;
constexpr uint64_t kMinFramedNameCount = 4 + 8;
// An item with an empty path and no name counts still takes the path's length word and the count
// word.
constexpr uint64_t kMinItem73 = 8;
// The frame word, then two text lengths and two ints (16), then the detail's three text lengths,
// number, flags and count (24). The extra text is left out because it travels only with its flag;
// counting it would refuse valid lists without it.
constexpr uint64_t kMinItem75 = 4 + 16 + 24;
constexpr uint64_t kMinFramedPair = 4 + 8;

// Clearing the pointer makes a second release harmless. The decode paths rely on this: a nested
// record routine frees its own fields on failure, and the enclosing record's destructor then
// visits the same fields again.
void freeText(char** p)
{
    free(*p);
    *p = nullptr;
}

// Element callback for gridFreeArray_: the record lies inside the array, so just its name is
// freed.
void freeNameCountFields(nameCount* nc)
{
    freeText(&nc->name);
    nc->number = 0;
}

// What a detail owns; the record stays.
void freeDetailFields(msg75Detail* d)
{
    freeText(&d->text1);
    freeText(&d->text2);
    freeText(&d->text5);
    freeText(&d->extra);
    gridFreeArray_(&d->items, &d->count, freeNameCountFields);
}

void freeItem75Fields(msg75Item* item)
{
    freeText(&item->text1);
    freeText(&item->text2);
    // The detail is a heap record of its own, and this call frees it along with its fields, so the
    // pointer has to be cleared next. It accepts NULL, which is what a failed allocation of the
    // detail leaves.
    freeOp74Entry(item->detail);
    item->detail = nullptr;
    item->n3 = 0;
    item->n4 = 0;
}

void freeBlob(blobRecord* rec)
{
    freeText(&rec->name);
    free(rec->data);
    rec->data = nullptr;
    rec->length = 0;
}

// Runs the wire fields for encode and decode alike; the stream's operation decides the direction.
// A failure leaves a partly decoded record, which xdr_msg96 releases.
int msg96Fields(XDR* xdrs, msg96* rec, msgHeader* hdr)
{
    auto pair = [&](namePair* p) { return xdr_lenPrefixed(xdrs, p, hdr, xdr_namePairInline); };
    return xdr_enum(xdrs, &rec->kind) && xdr_int(xdrs, &rec->int3) && xdr_int(xdrs, &rec->int4) &&
           xdr_nullString(xdrs, &rec->text5) && xdr_nullString(xdrs, &rec->text2) &&
           xdr_nullString(xdrs, &rec->text6) &&
           gridXdrArray_(xdrs, &rec->count, &rec->pairs, kMinFramedPair, pair);
}

// A list given as the addresses of its array and count: free mode releases it
// with `destroy` (array, count); decode stores the array only on success, a
// failed one is released and leaves the caller's array NULL and count 0.
template <class T, class Elem, class Destroy>
int listRoutine(XDR* xdrs, T** array, int32_t* count, uint64_t minWire, Elem elem, Destroy destroy)
{
    if (xdrs == nullptr || array == nullptr || count == nullptr)
        return 0;
    // Decode starts from an empty list and ignores what the caller's variables hold, so they may
    // be uninitialised, and an array still owned through them must be released beforehand.
    T* items = xdrs->x_op == XDR_DECODE ? nullptr : *array;
    int32_t n = xdrs->x_op == XDR_DECODE ? 0 : *count;
    int ok = 1;
    if (xdrs->x_op == XDR_FREE)
        destroy(items, n);
    else
        ok = gridXdrArray_(xdrs, &n, &items, minWire, elem);
    // Encoding returns before the assignments below, which would otherwise clear the caller's
    // list.
    if (xdrs->x_op == XDR_ENCODE)
        return ok;
    // After a failed element, n counts that element too: if the third of five fails, n is 3 and
    // three elements are released. If the count itself was refused, items is NULL, so `destroy`
    // has to accept NULL.
    if (!ok)
        destroy(items, n);
    *array = ok && xdrs->x_op == XDR_DECODE ? items : nullptr;
    *count = ok && xdrs->x_op == XDR_DECODE ? n : 0;
    return ok;
}

// Writes one table level's count and walks it with `each` (callable with a
// value); fails when the walk does not give as many values as the count.
template <class Each>
int walkTable(XDR* xdrs, hashTab* tab, Each each)
{
    // A missing table is written as a count of 0 and succeeds. xdr_nameTable refuses a missing
    // outer table, so this case serves the inner ones.
    int32_t count = tab != nullptr ? tab->count : 0;
    if (!xdr_int(xdrs, &count))
        return 0;
    if (tab == nullptr)
        return 1;
    hashWalk w{};
    h_firstEnt(tab, &w);
    // The count goes out before the walk, so both must agree or a reader would lose its place.
    // With a count of 2, a third value fails before it is written, and a walk that ends after one
    // value fails at the final comparison. Words already written stay in the stream.
    int32_t seen = 0;
    for (void* v = h_nextEnt(&w); v != nullptr; v = h_nextEnt(&w), ++seen)
        if (seen >= count || !each(v))
            return 0;
    return seen == count ? 1 : 0;
}

}  // namespace

// ---- reply 50 ------------------------------------------------------------------

int xdr_clientInfo(XDR* xdrs, clientInfo* ci, msgHeader*)
{
    // gridXdrFields_ supplies free mode, the zeroing before a decode and the release after a
    // failed one; the callable gives just the wire order, which encode and decode share.
    return gridXdrFields_(xdrs, ci, freeClientInfo, [&] {
        return xdr_nullString(xdrs, &ci->text1) && xdr_nullString(xdrs, &ci->text2) &&
               xdr_nullString(xdrs, &ci->text3);
    });
}

int xdr_serviceLocList(XDR* xdrs, serviceLocList* list, msgHeader* hdr)
{
    // Tested ahead of the operation, so free mode needs a header too and releases nothing without
    // one.
    if (hdr == nullptr)
        return 0;
    auto elem = [&](clientInfo* ci) { return xdr_lenPrefixed(xdrs, ci, hdr, xdr_clientInfo); };
    // A count of 10 needs at least 160 bytes left in the stream before the array is allocated.
    // When a client fails to decode, freeClientInfoArray releases it together with the ones before
    // it.
    return gridXdrFields_(xdrs, list, freeClientInfoArray,
                          [&] { return gridXdrArray_(xdrs, &list->count, &list->items, kMinClient, elem); });
}

// ---- request 43, request 127, the byte record -------------------------------------

int xdr_msg43(XDR* xdrs, msg43* rec, msgHeader*)
{
    return gridXdrFields_(xdrs, rec, freeMsg43, [&] {
        return xdr_nullString(xdrs, &rec->text1) && xdr_int(xdrs, &rec->number) &&
               xdr_nullString(xdrs, &rec->text3);
    });
}

int xdr_msg127(XDR* xdrs, msg127* rec, msgHeader*)
{
    return gridXdrFields_(xdrs, rec, freeMsg127, [&] {
        return xdr_nullString(xdrs, &rec->text1) && xdr_int(xdrs, &rec->n2) && xdr_int(xdrs, &rec->n3) &&
               xdr_nullString(xdrs, &rec->text4);
    });
}

int xdr_blobRecord(XDR* xdrs, blobRecord* rec, msgHeader*)
{
    if (xdrs == nullptr || rec == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        freeBlob(rec);
        return 1;
    case XDR_ENCODE:
        // A length of 0 needs no data pointer; a positive length without one is refused before
        // anything is written.
        if (rec->length < 0 || (rec->length > 0 && rec->data == nullptr))
            return 0;
        return xdr_nullString(xdrs, &rec->name) && xdr_int(xdrs, &rec->length) &&
               xdr_opaque(xdrs, rec->data, static_cast<u_int>(rec->length)) ? 1 : 0;
    case XDR_DECODE:
        break;
    }
    // Zeroing first lets freeBlob run after a failure at any later step. Pointers the record held
    // before are overwritten, not freed.
    memset(rec, 0, sizeof *rec);
    // Kept apart from the record until the bytes are read, so rec->length stays 0 as long as the
    // data is incomplete. The sign is tested before the cast, since a negative length would become
    // a huge unsigned one.
    int32_t length = 0;
    // A positive count whose bytes are in the stream, before allocating.
    if (!xdr_nullString(xdrs, &rec->name) || !xdr_int(xdrs, &length) || length <= 0 ||
        static_cast<u_int>(length) > gridXdrBytesLeft_(xdrs)) {
        freeBlob(rec);
        return 0;
    }
    // The length is widened before 1 is added, so the largest int32_t does not overflow. For a
    // length of 5, six zeroed bytes are allocated and data[5] remains the NUL, which the stored
    // length leaves out.
    rec->data = static_cast<char*>(calloc(static_cast<size_t>(length) + 1, 1));
    if (rec->data == nullptr || !xdr_opaque(xdrs, rec->data, static_cast<u_int>(length))) {
        freeBlob(rec);
        return 0;
    }
    rec->length = length;
    return 1;
}

// ---- replies 73 and 75, request 96 ------------------------------------------------

int xdr_msg73Item(XDR* xdrs, msg73Item* item, msgHeader* hdr)
{
    auto elem = [&](nameCount* nc) { return xdr_nameCount(xdrs, nc, hdr); };
    return gridXdrFields_(xdrs, item, freeOp72Entry, [&] {
        return xdr_nullString(xdrs, &item->path) &&
               gridXdrArray_(xdrs, &item->count, &item->items, kMinNameCount, elem);
    });
}

int xdr_msg73List(XDR* xdrs, msg73Item** array, int32_t* count, msgHeader* hdr)
{
    auto elem = [&](msg73Item* it) { return xdr_msg73Item(xdrs, it, hdr); };
    // freeOp72EntryArray wants the address of the array pointer but does not clear it. It gets the
    // address of the lambda's copy, and listRoutine clears the caller's pointer.
    return listRoutine(xdrs, array, count, kMinItem73, elem,
                       [](msg73Item* a, int32_t n) { freeOp72EntryArray(&a, n); });
}

int xdr_msg75Detail(XDR* xdrs, msg75Detail* d, msgHeader* hdr)
{
    if (hdr == nullptr)
        return 0;
    auto elem = [&](nameCount* nc) { return xdr_lenPrefixed(xdrs, nc, hdr, xdr_nameCount2); };
    return gridXdrFields_(xdrs, d, freeDetailFields, [&] {
        // The flags precede the extra text on the wire, so decode knows them by the time it tests
        // the bit: 0x3 reads the text, 0x1 leaves it NULL from the zeroing. Encode makes the same
        // test and skips a text whose bit is clear.
        return xdr_nullString(xdrs, &d->text1) && xdr_nullString(xdrs, &d->text2) && xdr_int(xdrs, &d->number) &&
               xdr_int(xdrs, &d->flags) && xdr_nullString(xdrs, &d->text5) &&
               gridXdrArray_(xdrs, &d->count, &d->items, kMinFramedNameCount, elem) &&
               ((d->flags & 0x2) == 0 || xdr_nullString(xdrs, &d->extra));
    });
}

int xdr_msg75Item(XDR* xdrs, msg75Item* item, msgHeader* hdr)
{
    return gridXdrFields_(xdrs, item, freeItem75Fields, [&] {
        // The detail is allocated first; it follows the two ints on the wire.
        if (xdrs->x_op == XDR_DECODE)
            item->detail = static_cast<msg75Detail*>(calloc(1, sizeof(msg75Detail)));
        // Testing the detail first ends a decode whose allocation failed before anything is read,
        // and makes encode refuse an item without one. If the detail's fields fail,
        // xdr_msg75Detail releases them but keeps the record, which freeItem75Fields then frees.
        return item->detail != nullptr && xdr_nullString(xdrs, &item->text1) &&
               xdr_nullString(xdrs, &item->text2) && xdr_int(xdrs, &item->n3) && xdr_int(xdrs, &item->n4) &&
               xdr_msg75Detail(xdrs, item->detail, hdr);
    });
}

int xdr_msg75List(XDR* xdrs, msg75Item** array, int32_t* count, msgHeader* hdr)
{
    if (hdr == nullptr)
        return 0;
    auto elem = [&](msg75Item* it) { return xdr_lenPrefixed(xdrs, it, hdr, xdr_msg75Item); };
    return listRoutine(xdrs, array, count, kMinItem75, elem, freeOp74EntryArray);
}

int xdr_msg96(XDR* xdrs, msg96** pp, msgHeader* hdr)
{
    if (xdrs == nullptr || pp == nullptr || hdr == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        // freeOp96Entry releases the fields and accepts NULL, so the record needs its own free and
        // a NULL *pp passes through.
        freeOp96Entry(*pp);
        free(*pp);
        *pp = nullptr;
        return 1;
    case XDR_ENCODE:
        return *pp != nullptr && msg96Fields(xdrs, *pp, hdr) ? 1 : 0;
    case XDR_DECODE:
        break;
    }
    // Decoding fills a new record and stores it only at the end. On failure *pp keeps its former
    // value, so callers must go by the return value; a record already in *pp is not freed.
    auto* rec = static_cast<msg96*>(calloc(1, sizeof(msg96)));
    if (rec == nullptr)
        return 0;
    if (!msg96Fields(xdrs, rec, hdr)) {
        freeOp96Entry(rec);
        free(rec);
        return 0;
    }
    *pp = rec;
    return 1;
}

int xdr_nameTable(XDR* xdrs, hashTab* tab, msgHeader* hdr)
{
    if (xdrs == nullptr || tab == nullptr || hdr == nullptr || xdrs->x_op != XDR_ENCODE)
        return 0;
    // One outer value "a" whose table holds "x" with 3 is written as 1, "a", 1, "x", 3, which
    // xdr_msg73List can read back.
    return walkTable(xdrs, tab, [xdrs](void* v) {
        auto* e = static_cast<nameTableEntry*>(v);
        return xdr_nullString(xdrs, &e->name) && walkTable(xdrs, e->table, [xdrs](void* iv) {
                   auto* nc = static_cast<nameCount*>(iv);
                   return xdr_nullString(xdrs, &nc->name) && xdr_int(xdrs, &nc->number);
               });
    });
}

// ---- estimators --------------------------------------------------------------

int clientInfoXdrSize(const clientInfo* ci)
{
    return ci == nullptr ? 0 : stringXdrSize(ci->text1) + stringXdrSize(ci->text2) + stringXdrSize(ci->text3);
}

int serviceLocListXdrSize(const serviceLocList* list)
{
    if (list == nullptr)
        return 0;
    // The count word; each client below adds 4 more for its frame word.
    int size = 4;
    if (list->items != nullptr)
        for (int32_t i = 0; i < list->count; ++i)
            size += clientInfoXdrSize(&list->items[i]) + 4;
    return size;
}

int msg43XdrSize(const msg43* rec)
{
    return rec == nullptr ? 0 : stringXdrSize(rec->text1) + stringXdrSize(rec->text3) + 4;
}

int msg74XdrSize(char* const* sp)
{
    return sp == nullptr ? 0 : stringXdrSize(*sp);
}

int msg75DetailXdrSize(const msg75Detail* d)
{
    if (d == nullptr)
        return 0;
    // The 12 covers number, flags and count. The extra text is included whatever the flags say, so
    // the estimate may exceed the encoded size when the bit is clear.
    int size = stringXdrSize(d->text1) + stringXdrSize(d->text2) + stringXdrSize(d->text5) +
               stringXdrSize(d->extra) + 12;
    // Besides its name, each element takes a frame word and its number.
    if (d->items != nullptr)
        for (int32_t i = 0; i < d->count; ++i)
            size += stringXdrSize(d->items[i].name) + 8;
    return size;
}

int msg75ItemXdrSize(const msg75Item* item)
{
    if (item == nullptr)
        return 0;
    // The two ints need 8 of the 12, so the sum stays above the body.
    return stringXdrSize(item->text1) + stringXdrSize(item->text2) + msg75DetailXdrSize(item->detail) + 12;
}

int msg96XdrSize(const msg96* rec)
{
    if (rec == nullptr)
        return 0;
    // The 16 covers kind, int3, int4 and the count; each pair adds its frame word below.
    int size = stringXdrSize(rec->text2) + stringXdrSize(rec->text5) + stringXdrSize(rec->text6) + 16;
    if (rec->pairs != nullptr)
        for (int32_t i = 0; i < rec->count; ++i)
            size += namePairXdrSize(&rec->pairs[i]) + 4;
    return size;
}

int msg127XdrSize(const msg127* rec)
{
    return rec == nullptr ? 0 : stringXdrSize(rec->text1) + stringXdrSize(rec->text4) + 8;
}

int blobRecordXdrSize(const blobRecord* rec)
{
    if (rec == nullptr)
        return 0;
    // A negative length counts as no data, as encoding refuses such a record anyway.
    int32_t len = rec->length > 0 ? rec->length : 0;
    // Opaque bytes are padded to a multiple of four: a length of 5 takes 8, a length of 8 stays 8.
    // The last 4 is the length word.
    return stringXdrSize(rec->name) + static_cast<int>((static_cast<uint32_t>(len) + 3) & ~3u) + 4;
}

int nameTableXdrSize(hashTab* tab)
{
    if (tab == nullptr)
        return 0;
    int size = 4;
    hashWalk w{};
    h_firstEnt(tab, &w);
    for (void* v = h_nextEnt(&w); v != nullptr; v = h_nextEnt(&w)) {
        auto* e = static_cast<nameTableEntry*>(v);
        // The 4 is the inner count, which is written as 0 even for a missing inner table, so it is
        // added before the test below.
        size += stringXdrSize(e->name) + 4;
        if (e->table == nullptr)
            continue;
        hashWalk iw{};
        h_firstEnt(e->table, &iw);
        for (void* iv = h_nextEnt(&iw); iv != nullptr; iv = h_nextEnt(&iw))
            size += stringXdrSize(static_cast<nameCount*>(iv)->name) + 4;
    }
    return size;
}

// ---- destructors -------------------------------------------------------------

void freeClientInfo(clientInfo* ci)
{
    if (ci == nullptr)
        return;
    freeText(&ci->text1);
    freeText(&ci->text2);
    freeText(&ci->text3);
}

void pux_freeclients(clientInfo** array, int count)
{
    if (array == nullptr)
        return;
    // gridFreeArray_ resets the count through a pointer, so it works on this copy.
    int32_t n = count;
    gridFreeArray_(array, &n, freeClientInfo);
}

void freeClientInfoArray(serviceLocList* list)
{
    if (list != nullptr)
        gridFreeArray_(&list->items, &list->count, freeClientInfo);
}

void freeMsg43(msg43* rec)
{
    if (rec == nullptr)
        return;
    freeText(&rec->text1);
    freeText(&rec->text3);
}

void freeMsg127(msg127* rec)
{
    if (rec == nullptr)
        return;
    freeText(&rec->text1);
    freeText(&rec->text4);
    rec->n3 = 0;
}

void freeOp96Entry(msg96* rec)
{
    if (rec == nullptr)
        return;
    freeText(&rec->text2);
    freeText(&rec->text5);
    freeText(&rec->text6);
    gridFreeArray_(&rec->pairs, &rec->count, freeNamePair);
    // A released record is not all zero: kind goes back to 1, unlike in a record fresh from
    // calloc.
    rec->kind = 1;
    rec->int3 = 0;
    rec->int4 = 0;
}

void freeOp72Entry(msg73Item* item)
{
    if (item == nullptr)
        return;
    freeText(&item->path);
    gridFreeArray_(&item->items, &item->count, freeNameCountFields);
}

void freeOp72EntryArray(msg73Item** array, int count)
{
    if (array == nullptr || *array == nullptr)
        return;
    for (int i = 0; i < count; ++i)
        freeOp72Entry(&(*array)[i]);
    // *array still holds the old address after this, so the caller must drop it before it can be
    // used or released again.
    free(*array);
}

// Frees the record itself as well, so it takes heap records only. xdr_msg75Detail passes
// freeDetailFields instead, because its record belongs to the caller.
void freeOp74Entry(msg75Detail* d)
{
    if (d == nullptr)
        return;
    freeDetailFields(d);
    free(d);
}

void freeOp74EntryArray(msg75Item* array, int count)
{
    if (array == nullptr)
        return;
    for (int i = 0; i < count; ++i)
        freeItem75Fields(&array[i]);
    free(array);
}

void freeNameTableEntry(nameTableEntry* entry)
{
    if (entry == nullptr)
        return;
    // The entry's name is not released, so its pointer must be taken over before this call.
    if (entry->table != nullptr)
        h_freeTab(entry->table, nullptr);
    free(entry);
}
