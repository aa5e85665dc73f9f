// Records of the administrative requests.
#include "grid/support/xdr/adminrec.h"

#include <cstdlib>
#include <cstring>

#include "grid/support/xdr/recfree.h"
#include "grid/support/xdr/xdrarray.h"

namespace {

// Smallest wire sizes (framed elements count their frame word).
constexpr uint64_t kMinItem72 = 28;
// The four tail ints add 16 bytes, giving 44 for an extended node record.
constexpr uint64_t kMinItem72b = kMinItem72 + 16;
// The frame word and five empty texts of one length word each. The trailing number is left out
// because peers below version 6 do not send it.
constexpr uint64_t kMinFramedFive = 4 + 20;
// The frame word, the number and three empty texts: 4 + 4 + 12 = 20.
constexpr uint64_t kMinFramedItem131 = 4 + 16;
// The frame word, two empty texts and an item count of 0: 4 + 8 + 4 = 16.
constexpr uint64_t kMinFramed135 = 4 + 12;
constexpr uint64_t kMinFramedPair = 4 + 8;
// These entries travel without a frame, so this is just the empty text's length word and two ints.
constexpr uint64_t kMinEntry228 = 12;

// Frees one text and clears its pointer, so a repeated call only frees null, which does nothing.
void freeText(char** p)
{
    free(*p);
    *p = nullptr;
}

// Four ints, allocated on decode.
int tailInts(XDR* xdrs, fourInts** tail, msgHeader* hdr)
{
    // Decoding overwrites *tail with a fresh zeroed record. If the ints then fail to decode, the
    // record stays in *tail, where freeOp225EntryPtr finds it.
    if (xdrs->x_op == XDR_DECODE) {
        *tail = static_cast<fourInts*>(calloc(1, sizeof(fourInts)));
        if (*tail == nullptr)
            return 0;
    }
    // When not decoding, nothing is allocated, so a null tail makes the whole record fail.
    return *tail != nullptr && xdr_fourInts(xdrs, *tail, hdr);
}

// The part shared by the plain and the extended node record. The order of the calls is the wire
// order, and the first failure stops the chain.
int item72Fields(XDR* xdrs, msg72Item* item)
{
    return xdr_nullString(xdrs, &item->name) && gridXdrTexts_(xdrs, &item->count1, &item->list1) &&
           gridXdrTexts_(xdrs, &item->count2, &item->list2) && gridXdrTexts_(xdrs, &item->count3, &item->list3) &&
           xdr_nullString(xdrs, &item->text) && xdr_int(xdrs, &item->n1) && xdr_int(xdrs, &item->n2);
}

void freeEntry228(msg228Entry* e)
{
    freeText(&e->text);
}

// Each pair of a msg229 is its own allocation, so its texts go first, then the pair itself, then
// the pointer in the array is cleared.
void freePairPtr(namePair** pp)
{
    freeNamePair(*pp);
    free(*pp);
    *pp = nullptr;
}

void freeMsg229(msg229* rec)
{
    freeText(&rec->text);
    gridFreeArray_(&rec->pairs, &rec->count, freePairPtr);
}

void freeMsg227(msg227* rec)
{
    freeText(&rec->text);
    gridFreeTexts_(&rec->strings, &rec->count);
    rec->number = 0;
}

// The sum of an element estimate (plus `frame` bytes each) over an array.
template <class T>
int sumXdrSize(const T* items, int32_t count, int (*size)(const T*), int frame)
{
    // Elements must lie next to each other in one array. A null array adds nothing whatever its
    // count says; three elements with a frame of 4 add 12 bytes to their own sizes.
    int total = 0;
    if (items != nullptr)
        for (int32_t i = 0; i < count; ++i)
            total += size(&items[i]) + frame;
    return total;
}

}  // namespace

// ---- node records ---------------------------------------------------------------

int xdr_msg72Item(XDR* xdrs, msg72Item* item, msgHeader*)
{
    // The record routines share this shape: gridXdrFields_ gets the record, its free routine and
    // the walk over its fields. A field added to the walk that owns memory must also be added to
    // the free routine.
    return gridXdrFields_(xdrs, item, freeOp225Entry, [&] { return item72Fields(xdrs, item); });
}

int xdr_msg72Item2(XDR* xdrs, msg72Item2* item, msgHeader* hdr)
{
    // The free routine here is the extended one, so the tail is released along with the texts and
    // lists.
    return gridXdrFields_(xdrs, item, freeOp225EntryPtr,
                          [&] { return item72Fields(xdrs, item) && tailInts(xdrs, &item->tail, hdr); });
}

int xdr_msg226(XDR* xdrs, msg226* rec, msgHeader* hdr)
{
    // The elements are coded directly, without a frame, which is why kMinItem72b counts no frame
    // word.
    auto elem = [&](msg72Item2* it) { return xdr_msg72Item2(xdrs, it, hdr); };
    return gridXdrFields_(xdrs, rec, freeOp225EntryList, [&] {
        return xdr_int(xdrs, &rec->number) && gridXdrArray_(xdrs, &rec->count, &rec->items, kMinItem72b, elem);
    });
}

// ---- five-text records ------------------------------------------------------------

int xdr_fiveStrings(XDR* xdrs, fiveStrings* rec, msgHeader* hdr)
{
    // The header is needed for its version, which decides whether the number is on the wire.
    if (hdr == nullptr)
        return 0;
    return gridXdrFields_(xdrs, rec, freeOp82Entry, [&] {
        // For version 5 the record ends after text5 and this routine leaves `number` untouched;
        // for version 6 the int follows. The version test must come first, so that xdr_int is not
        // run for an older peer.
        return xdr_nullString(xdrs, &rec->text1) && xdr_nullString(xdrs, &rec->text2) &&
               xdr_nullString(xdrs, &rec->text3) && xdr_nullString(xdrs, &rec->text4) &&
               xdr_nullString(xdrs, &rec->text5) && (hdr->version < 6 || xdr_int(xdrs, &rec->number));
    });
}

int xdr_fiveStringsList(XDR* xdrs, fiveStringsList* list, msgHeader* hdr)
{
    // Checked before the count is coded, so even an empty list fails without a header.
    if (hdr == nullptr)
        return 0;
    auto elem = [&](fiveStrings* r) { return xdr_lenPrefixed(xdrs, r, hdr, xdr_fiveStrings); };
    return gridXdrFields_(xdrs, list, freeOp82EntryList,
                          [&] { return gridXdrArray_(xdrs, &list->count, &list->items, kMinFramedFive, elem); });
}

// ---- name-pair queries --------------------------------------------------------------

int xdr_msg131Item(XDR* xdrs, msg131Item* item, msgHeader*)
{
    return gridXdrFields_(xdrs, item, freeOp130Entry, [&] {
        // text3 goes before text2. Both are plain texts, so swapping them would raise no error but
        // would exchange their contents.
        return xdr_int(xdrs, &item->number) && xdr_nullString(xdrs, &item->text3) &&
               xdr_nullString(xdrs, &item->text2) && xdr_nullString(xdrs, &item->text4);
    });
}

int xdr_msg131List(XDR* xdrs, msg131List* list, msgHeader* hdr)
{
    if (hdr == nullptr)
        return 0;
    auto elem = [&](msg131Item* it) { return xdr_lenPrefixed(xdrs, it, hdr, xdr_msg131Item); };
    return gridXdrFields_(xdrs, list, freeOp130EntryList,
                          [&] { return gridXdrArray_(xdrs, &list->count, &list->items, kMinFramedItem131, elem); });
}

int xdr_msg135(XDR* xdrs, msg135* rec, msgHeader* hdr)
{
    auto elem = [&](msg131Item* it) { return xdr_lenPrefixed(xdrs, it, hdr, xdr_msg131Item); };
    return gridXdrFields_(xdrs, rec, freeOp134Entry, [&] {
        return xdr_nullString(xdrs, &rec->text1) && xdr_nullString(xdrs, &rec->text2) &&
               gridXdrArray_(xdrs, &rec->count, &rec->items, kMinFramedItem131, elem);
    });
}

int xdr_msg135List(XDR* xdrs, msg135List* list, msgHeader* hdr)
{
    if (hdr == nullptr)
        return 0;
    // Frames nest here: each record has a frame, and inside it each item has one of its own from
    // xdr_msg135.
    auto elem = [&](msg135* r) { return xdr_lenPrefixed(xdrs, r, hdr, xdr_msg135); };
    return gridXdrFields_(xdrs, list, freeOp134EntryList,
                          [&] { return gridXdrArray_(xdrs, &list->count, &list->items, kMinFramed135, elem); });
}

// ---- name-pair groups and the bodies of 215, 227, 228, 229 ---------------------------

int xdr_namePairGroup(XDR* xdrs, namePairGroup* group, msgHeader* hdr)
{
    auto elem = [&](namePair* p) { return xdr_lenPrefixed(xdrs, p, hdr, xdr_namePair2); };
    return gridXdrFields_(xdrs, group, freeNamePairGroup, [&] {
        return xdr_int(xdrs, &group->number) &&
               gridXdrArray_(xdrs, &group->count, &group->pairs, kMinFramedPair, elem);
    });
}

int xdr_namePairList(XDR* xdrs, namePairList* list, msgHeader* hdr)
{
    auto elem = [&](namePair* p) { return xdr_lenPrefixed(xdrs, p, hdr, xdr_namePair2); };
    return gridXdrFields_(xdrs, list, freeNamePairList,
                          [&] { return gridXdrArray_(xdrs, &list->count, &list->pairs, kMinFramedPair, elem); });
}

int xdr_msg215(XDR* xdrs, msg215* rec, msgHeader*)
{
    return gridXdrFields_(xdrs, rec, freeIntStringList, [&] {
        return xdr_int(xdrs, &rec->number) && gridXdrTexts_(xdrs, &rec->count, &rec->strings);
    });
}

int xdr_msg229(XDR* xdrs, msg229* rec, msgHeader* hdr)
{
    // The array holds pointers, so the element routine is the pointer form, matched by freePairPtr
    // on the freeing side.
    auto elem = [&](namePair** pp) { return xdr_lenPrefixed(xdrs, pp, hdr, xdr_namePairPtr2); };
    return gridXdrFields_(xdrs, rec, freeMsg229, [&] {
        return xdr_nullString(xdrs, &rec->text) &&
               gridXdrArray_(xdrs, &rec->count, &rec->pairs, kMinFramedPair, elem);
    });
}

int xdr_msg227(XDR* xdrs, msg227* rec, msgHeader*)
{
    return gridXdrFields_(xdrs, rec, freeMsg227, [&] {
        return xdr_nullString(xdrs, &rec->text) && gridXdrTexts_(xdrs, &rec->count, &rec->strings) &&
               xdr_int(xdrs, &rec->number);
    });
}

int xdr_msg228(XDR* xdrs, msg228* rec, msgHeader*)
{
    // Entries are coded field by field with no frame around them; kMinEntry228 and msg228XdrSize
    // rely on that.
    auto elem = [&](msg228Entry* e) {
        return xdr_nullString(xdrs, &e->text) && xdr_int(xdrs, &e->n1) && xdr_int(xdrs, &e->n2);
    };
    return gridXdrFields_(xdrs, rec, freeMsg228, [&] {
        return xdr_int(xdrs, &rec->number) && gridXdrArray_(xdrs, &rec->count, &rec->items, kMinEntry228, elem);
    });
}

// ---- estimators --------------------------------------------------------------

int msg72ItemXdrSize(const msg72Item* item)
{
    if (item == nullptr)
        return 0;
    // The 20 bytes are the three list counts and the two ints, five words of 4.
    return stringXdrSize(item->name) + stringXdrSize(item->text) + 20 + gridTextsXdrSize_(item->list1, item->count1) +
           gridTextsXdrSize_(item->list2, item->count2) + gridTextsXdrSize_(item->list3, item->count3);
}

int msg72Item2XdrSize(const msg72Item2* item)
{
    // The 16 bytes of the tail are added even when `tail` is null.
    return item == nullptr ? 0 : msg72ItemXdrSize(item) + 16;
}

int msg226XdrSize(const msg226* rec)
{
    // The 8 bytes are the number and the count; the frame size is 0 because the elements are
    // unframed.
    return rec == nullptr ? 0 : 8 + sumXdrSize(rec->items, rec->count, msg72Item2XdrSize, 0);
}

int msg76XdrSize(const fiveStrings* rec)
{
    if (rec == nullptr)
        return 0;
    // The last 4 bytes are for `number` and are added for any peer, so the result is 4 higher than
    // needed below version 6.
    return stringXdrSize(rec->text1) + stringXdrSize(rec->text2) + stringXdrSize(rec->text3) +
           stringXdrSize(rec->text4) + stringXdrSize(rec->text5) + 4;
}

int fiveStringsListXdrSize(const fiveStringsList* list)
{
    // The first 4 is the list's count, the second the frame word of each record.
    return list == nullptr ? 0 : 4 + sumXdrSize(list->items, list->count, msg76XdrSize, 4);
}

int msg131ItemXdrSize(const msg131Item* item)
{
    if (item == nullptr)
        return 0;
    return stringXdrSize(item->text2) + stringXdrSize(item->text3) + stringXdrSize(item->text4) + 4;
}

int msg131ListXdrSize(const msg131List* list)
{
    return list == nullptr ? 0 : 4 + sumXdrSize(list->items, list->count, msg131ItemXdrSize, 4);
}

int msg135XdrSize(const msg135* rec)
{
    if (rec == nullptr)
        return 0;
    return stringXdrSize(rec->text1) + stringXdrSize(rec->text2) + 4 +
           sumXdrSize(rec->items, rec->count, msg131ItemXdrSize, 4);
}

int msg135ListXdrSize(const msg135List* list)
{
    // For one record with two items: 4 for the list count, 4 for the record's frame, 4 for its
    // item count, and 4 + 4 per item for frame and number, so 28 bytes plus the texts.
    return list == nullptr ? 0 : 4 + sumXdrSize(list->items, list->count, msg135XdrSize, 4);
}

int namePairGroupXdrSize(const namePairGroup* group)
{
    // The number and the count make 8; each pair adds its frame word.
    return group == nullptr ? 0 : 8 + sumXdrSize(group->pairs, group->count, namePairXdrSize, 4);
}

int namePairListXdrSize(const namePairList* list)
{
    return list == nullptr ? 0 : 4 + sumXdrSize(list->pairs, list->count, namePairXdrSize, 4);
}

int msg215XdrSize(const msg215* rec)
{
    return rec == nullptr ? 0 : 8 + gridTextsXdrSize_(rec->strings, rec->count);
}

int msg229XdrSize(const msg229* rec)
{
    if (rec == nullptr)
        return 0;
    int size = stringXdrSize(rec->text) + 4;
    // Summed by hand because sumXdrSize expects the elements themselves in the array, while this
    // one holds pointers to them.
    if (rec->pairs != nullptr)
        for (int32_t i = 0; i < rec->count; ++i)
            size += namePairXdrSize(rec->pairs[i]) + 4;
    return size;
}

int msg227XdrSize(const msg227* rec)
{
    // One 4 is the list's count, the other the trailing number.
    return rec == nullptr ? 0 : stringXdrSize(rec->text) + 4 + gridTextsXdrSize_(rec->strings, rec->count) + 4;
}

int msg228XdrSize(const msg228* rec)
{
    if (rec == nullptr)
        return 0;
    int size = 8;
    // Each entry adds its two ints and no frame word: two entries give 8 + 16 = 24 bytes plus
    // their texts.
    if (rec->items != nullptr)
        for (int32_t i = 0; i < rec->count; ++i)
            size += stringXdrSize(rec->items[i].text) + 8;
    return size;
}

// ---- destructors -------------------------------------------------------------

void freeOp225Entry(msg72Item* item)
{
    if (item == nullptr)
        return;
    freeText(&item->name);
    gridFreeTexts_(&item->list1, &item->count1);
    gridFreeTexts_(&item->list2, &item->count2);
    gridFreeTexts_(&item->list3, &item->count3);
    freeText(&item->text);
}

void freeOp225EntryPtr(msg72Item2* item)
{
    if (item == nullptr)
        return;
    // The shared fields are freed through the base record. The tail holds only ints, so a plain
    // free is enough for it.
    freeOp225Entry(item);
    free(item->tail);
    item->tail = nullptr;
}

void freeOp225EntryList(msg226* rec)
{
    if (rec != nullptr)
        gridFreeArray_(&rec->items, &rec->count, freeOp225EntryPtr);
}

void freeOp82Entry(fiveStrings* rec)
{
    if (rec == nullptr)
        return;
    // Only the texts are released; `number` keeps its value, unlike in freeOp130Entry.
    for (char** p : {&rec->text1, &rec->text2, &rec->text3, &rec->text4, &rec->text5})
        freeText(p);
}

void freeOp82EntryList(fiveStringsList* list)
{
    if (list != nullptr)
        gridFreeArray_(&list->items, &list->count, freeOp82Entry);
}

void freeOp130Entry(msg131Item* item)
{
    if (item == nullptr)
        return;
    freeText(&item->text2);
    freeText(&item->text3);
    freeText(&item->text4);
    item->number = 0;
}

void freeOp130EntryList(msg131List* list)
{
    if (list != nullptr)
        gridFreeArray_(&list->items, &list->count, freeOp130Entry);
}

void freeOp134Entry(msg135* rec)
{
    if (rec == nullptr)
        return;
    // The items own texts, so each goes through freeOp130Entry before the array is released.
    gridFreeArray_(&rec->items, &rec->count, freeOp130Entry);
    freeText(&rec->text1);
    freeText(&rec->text2);
}

void freeOp134EntryList(msg135List* list)
{
    if (list != nullptr)
        gridFreeArray_(&list->items, &list->count, freeOp134Entry);
}

void freeNamePairGroup(namePairGroup* group)
{
    // The group's `number` is left as it was.
    if (group != nullptr)
        gridFreeArray_(&group->pairs, &group->count, freeNamePair);
}

void freeNamePairList(namePairList* list)
{
    if (list != nullptr)
        gridFreeArray_(&list->pairs, &list->count, freeNamePair);
}

void freeIntStringList(msg215* rec)
{
    if (rec != nullptr)
        gridFreeTexts_(&rec->strings, &rec->count);
}

void freeMsg228(msg228* rec)
{
    // A record whose count is 0 keeps its array.
    if (rec != nullptr && rec->count > 0)
        gridFreeArray_(&rec->items, &rec->count, freeEntry228);
}
