// Allocation request records: items, the two allocSpec forms, the bodies
// of requests 45, 47 and 223, the placement record and the record of reply 222.
#include "grid/support/xdr/allocreq.h"

#include <cstdlib>
#include <cstring>

#include "grid/support/xdr/xdrarray.h"
#include "grid/support/xdr/recfree.h"

namespace {

// Smallest wire forms, bounds of decoded counts: an item (two ints, two empty
// strings), framed or not; a nameCounts or a pair in its frame; a placement
// record in its frame (two ints, three empty strings, the pair count, the allocSpec
// frame with its smallest allocSpec, the string-list count).
constexpr unsigned kMinItemWire = 16;
// The frame prefix comes on top of two ints and two empty texts; optional parts are left out,
// since an item may come without them.
constexpr unsigned kMinFramedItemWire = kMinFrameWire + kMinItemWire;
constexpr unsigned kMinFramedCountsWire = kMinFrameWire + 12;
constexpr unsigned kMinFramedPairWire = kMinFrameWire + 8;
constexpr unsigned kMinFramedNameCountWire = kMinFrameWire + 8;
// Besides its own frame prefix this is 64 bytes: 8 for two ints, 12 for three empty texts, 4 for
// the pair count, 36 for the framed spec and 4 for the string-list count.
constexpr unsigned kMinFramedPlacementWire = kMinFrameWire + 8 + 12 + 4 + (4 + 32) + 4;

bool abovePeerGate()
{
    return puxPeerVersion > kPeerGateVersion;
}

// The options of the items of a record: the pair list and third text from
// header version 6, the nameCounts list where the record's rule says so.
int32_t itemOptions(const msgHeader* hdr, bool counts)
{
    // With version 6 and `counts` set, all three optional parts are on. With version 5 and no
    // counts the result is 0, which leaves the two ints and two texts.
    int32_t options = hdr->version >= 6 ? (kItemPairs | kItemText3) : 0;
    if (counts)
        options |= kItemCounts;
    return options;
}

// Runs `body` with the header's options word set to `options`, then restores
// the word it held.
template <class F>
int withOptions(msgHeader* hdr, int32_t options, F body)
{
    // The item routine is called back by the array helper with nothing but stream, item and
    // header, so the header has to carry the options. Putting the old word back after success and
    // failure alike keeps one list's rule from leaking into the next.
    const int32_t saved = hdr->options;
    hdr->options = options;
    const int rc = body();
    hdr->options = saved;
    return rc;
}

// Gives xdr_nullString the signature of an array element routine, so that xdr_msg223 can run its
// two text lists through xdrArrayElements_.
int textRecord(XDR* xdrs, char** sp, msgHeader*)
{
    return xdr_nullString(xdrs, sp);
}

// The one int that stands in for a peer-gated list: 0 when sent, read and
// ignored when received.
int placeholderInt(XDR* xdrs)
{
    // There is nothing to free, because the int is never kept in a record.
    if (xdrs->x_op == XDR_FREE)
        return 1;
    int32_t zero = 0;
    return xdr_int(xdrs, &zero) ? 1 : 0;
}

// The text that stands in for a peer-gated text: "" when sent, read and
// discarded when received.
int placeholderText(XDR* xdrs)
{
    if (xdrs->x_op == XDR_FREE)
        return 1;
    char* text = nullptr;
    const int ok = xdr_nullString(xdrs, &text);
    // Drops a received text; when encoding, the pointer is still NULL and this does nothing.
    free(text);
    return ok;
}

// Everything an item holds, whatever options it was decoded with (lists it
// did not receive are NULL), then the record.
void releaseAllocItem(allocItem* item)
{
    if (item == nullptr)
        return;
    free(item->text1);
    free(item->text2);
    free(item->text3);
    // The free pass works from the pointers and needs no header, hence the NULL.
    xdrFreeArray_(&item->countsCount, &item->counts, nullptr, xdr_nameCounts);
    xdrFreeArray_(&item->pairCount, &item->pairs, nullptr, xdr_namePairPtr);
    free(item);
}

// The item's fields under `options`; no clean-up (the record's destructor).
int itemFields(XDR* xdrs, allocItem* item, msgHeader* hdr, int32_t options)
{
    // These four fields are present under every option set. The optional parts follow in a fixed
    // order: nameCounts, pairs, third text.
    if (!xdr_int(xdrs, &item->first) || !xdr_nullString(xdrs, &item->text1) ||
        !xdr_nullString(xdrs, &item->text2) || !xdr_int(xdrs, &item->second))
        return 0;
    if ((options & kItemCounts) != 0 &&
        !xdrCountedArray_(xdrs, &item->countsCount, &item->counts, hdr, xdr_nameCounts, true,
                          kMinFramedCountsWire))
        return 0;
    // The option says whether the field exists at all, the peer gate whether it is real. At or
    // below the gate an int must still pass in its place, otherwise the text after it would be
    // read 4 bytes too early.
    if ((options & kItemPairs) != 0) {
        const int ok = abovePeerGate()
                           ? xdrCountedArray_(xdrs, &item->pairCount, &item->pairs, hdr, xdr_namePairPtr,
                                              true, kMinFramedPairWire)
                           : placeholderInt(xdrs);
        if (!ok)
            return 0;
    }
    if ((options & kItemText3) != 0) {
        // For a peer at or below the gate, text3 is left out on encode even if the item has one,
        // and stays unset on decode.
        const int ok = abovePeerGate() ? xdr_nullString(xdrs, &item->text3) : placeholderText(xdrs);
        if (!ok)
            return 0;
    }
    return 1;
}

// Takes the options from the header, so it gives the right layout only while withOptions has set
// them; itemList does this for the lists.
int itemByHeader(XDR* xdrs, allocItem* item, msgHeader* hdr)
{
    return itemFields(xdrs, item, hdr, hdr->options);
}

// Ignores the options word of the header: the layout is fixed to the base fields.
int itemBase(XDR* xdrs, allocItem* item, msgHeader* hdr)
{
    return itemFields(xdrs, item, hdr, 0);
}

// As itemBase, but with the nameCounts list fixed on, whatever the header holds.
int itemCounts(XDR* xdrs, allocItem* item, msgHeader* hdr)
{
    return itemFields(xdrs, item, hdr, kItemCounts);
}

// The items of a record under its option rule, in every stream operation.
int itemList(XDR* xdrs, int32_t* count, allocItem*** items, msgHeader* hdr, int32_t options, bool framed)
{
    // The options stay in force for the whole list, so all its items share one layout. Framed
    // items use the larger minimum, which makes the bound on a received count match the layout.
    return withOptions(hdr, options, [&] {
        return xdrCountedArray_(xdrs, count, items, hdr, xdr_allocItem, framed,
                                framed ? kMinFramedItemWire : kMinItemWire);
    });
}

// Both allocSpec forms; `counts2` selects allocSpec2's rule.
int specBody(XDR* xdrs, allocSpec* spec, msgHeader* hdr, bool counts2,
             int (*self)(XDR*, allocSpec*, msgHeader*))
{
    // The header is needed by each operation here, as itemOptions reads its version and
    // withOptions writes to it.
    if (xdrs == nullptr || spec == nullptr || hdr == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        // Taken from flags before they are zeroed below.
        const bool counts = counts2 && (spec->flags & kSpec2ItemCounts) != 0;
        for (char** text : {&spec->text1, &spec->text2, &spec->text3, &spec->text4})
            xdr_nullString(xdrs, text);
        // Called without a test of kSpecHasItems, so items attached to a spec whose bit is not set
        // take part in the free pass too.
        itemList(xdrs, &spec->itemCount, &spec->items, hdr, itemOptions(hdr, counts), true);
        spec->int1 = spec->int2 = spec->flags = spec->int4 = 0;
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        memset(spec, 0, sizeof *spec);
    int ok = xdr_nullString(xdrs, &spec->text1) && xdr_nullString(xdrs, &spec->text2) &&
             xdr_nullString(xdrs, &spec->text3) && xdr_nullString(xdrs, &spec->text4) &&
             xdr_int(xdrs, &spec->int1) && xdr_int(xdrs, &spec->int2) && xdr_int(xdrs, &spec->flags) &&
             xdr_int(xdrs, &spec->int4);
    // On decode the flags have just been read, so the received record itself says whether an item
    // list follows. Without the bit nothing is sent, not even a count.
    if (ok && (spec->flags & kSpecHasItems) != 0) {
        // The counts bit matters for the second form alone; xdr_allocSpec passes false and sends
        // its items without nameCounts even if the bit is set.
        const bool withCounts = counts2 && (spec->flags & kSpec2ItemCounts) != 0;
        ok = itemList(xdrs, &spec->itemCount, &spec->items, hdr, itemOptions(hdr, withCounts), true);
    }
    if (ok)
        return 1;
    // `self` names the routine of the same form, so the free pass applies the same item rule as
    // the decode that failed.
    if (xdrs->x_op == XDR_DECODE)
        xdr_freeRecord(self, spec, hdr);
    return 0;
}

// Lists the fields in wire order and does no clean-up: xdrHeapRecord_ is given freeMsg222Item for
// that.
int msg222Fields(XDR* xdrs, msg222Item* item, msgHeader* hdr)
{
    return xdr_int(xdrs, &item->int1) && xdr_nullString(xdrs, &item->text1) &&
           xdr_nullString(xdrs, &item->text2) && xdr_int(xdrs, &item->int2) &&
           xdrCountedArray_(xdrs, &item->pairCount, &item->pairs, hdr, xdr_namePairPtr, true,
                            kMinFramedPairWire) &&
           xdr_lenPrefixed(xdrs, &item->spec, hdr, xdr_containerSpec) &&
           xdr_puxStringList(xdrs, &item->strings, hdr) && xdr_nullString(xdrs, &item->text3) ? 1 : 0;
}

// The nested item is a heap record with its own destructor, so it goes through freeMsg222Item
// before the outer record is freed.
void releaseMsg221(msg221* rec)
{
    if (rec == nullptr)
        return;
    free(rec->text);
    freeStringVector(&rec->strings);
    freeMsg222Item(rec->item);
    free(rec);
}

int msg221Fields(XDR* xdrs, msg221* rec, msgHeader* hdr)
{
    // The item comes last and in a frame, as its own size varies.
    return xdr_int(xdrs, &rec->int1) && xdr_int(xdrs, &rec->int2) && xdr_int(xdrs, &rec->int3) &&
           xdr_nullString(xdrs, &rec->text) && xdr_puxStringList(xdrs, &rec->strings, hdr) &&
           xdr_lenPrefixed(xdrs, &rec->item, hdr, xdr_msg222Item) ? 1 : 0;
}

int stringListSum(const puxStringList& list)
{
    return puxStringListXdrSize(&list);
}

}  // namespace

// ---- record routines -------------------------------------------------------

int xdrPlacementList_(XDR* xdrs, int32_t* count, msg222Item*** items, msgHeader* hdr)
{
    if (xdrs->x_op == XDR_FREE) {
        // Whatever the peer version: a list that was never received is NULL.
        xdrFreeArray_(count, items, hdr, xdr_msg222Item);
        return 1;
    }
    if (!abovePeerGate())
        return placeholderInt(xdrs);
    return xdrCountedArray_(xdrs, count, items, hdr, xdr_msg222Item, true, kMinFramedPlacementWire);
}

int xdr_allocItem(XDR* xdrs, allocItem** pp, msgHeader* hdr)
{
    // Checked here because itemByHeader reads the options through the header; the two variants
    // below have fixed options.
    if (hdr == nullptr)
        return 0;
    return xdrHeapRecord_(xdrs, pp, hdr, itemByHeader, releaseAllocItem);
}

int xdr_allocItemBase(XDR* xdrs, allocItem** pp, msgHeader* hdr)
{
    // For callers whose items have the base layout regardless of the header, so it needs no
    // withOptions around it.
    return xdrHeapRecord_(xdrs, pp, hdr, itemBase, releaseAllocItem);
}

int xdr_allocItemCounts(XDR* xdrs, allocItem** pp, msgHeader* hdr)
{
    return xdrHeapRecord_(xdrs, pp, hdr, itemCounts, releaseAllocItem);
}

// First form: the items never carry nameCounts.
int xdr_allocSpec(XDR* xdrs, allocSpec* spec, msgHeader* hdr)
{
    return specBody(xdrs, spec, hdr, false, xdr_allocSpec);
}

int xdr_allocSpec2(XDR* xdrs, allocSpec2* spec, msgHeader* hdr)
{
    // Second form: kSpec2ItemCounts in the flags adds a nameCounts list to each item.
    return specBody(xdrs, spec, hdr, true, xdr_allocSpec2);
}

int xdr_msg45(XDR* xdrs, msg45* body, msgHeader* hdr)
{
    if (xdrs == nullptr || body == nullptr || hdr == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        const bool counts = (body->flags & kMsg45ItemCounts) != 0;
        xdr_nullString(xdrs, &body->text);
        // `counts` is passed twice, as an item option and as the framing, so the free pass uses
        // the same layout as encode and decode. It was computed above because flags is zeroed
        // next.
        itemList(xdrs, &body->itemCount, &body->items, hdr, itemOptions(hdr, counts), counts);
        body->int1 = body->int2 = body->flags = 0;
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        memset(body, 0, sizeof *body);
    int ok = xdr_nullString(xdrs, &body->text) && xdr_int(xdrs, &body->int1) &&
             xdr_int(xdrs, &body->int2) && xdr_int(xdrs, &body->flags);
    // Without this bit the body ends with the flags.
    if (ok && (body->flags & kSpecHasItems) != 0) {
        // With the counts bit each item is framed and carries its nameCounts.
        const bool counts = (body->flags & kMsg45ItemCounts) != 0;
        ok = itemList(xdrs, &body->itemCount, &body->items, hdr, itemOptions(hdr, counts), counts);
    }
    if (ok)
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        xdr_freeRecord(xdr_msg45, body, hdr);
    return 0;
}

int xdr_msg47(XDR* xdrs, msg47* body, msgHeader* hdr)
{
    if (xdrs == nullptr || body == nullptr || hdr == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        xdr_nullString(xdrs, &body->text);
        xdrFreeArray_(&body->namesCount, &body->names, hdr, xdr_nameCount);
        // Freed whatever the flags say; the same holds for the placements and the header version
        // on the next line.
        itemList(xdrs, &body->itemCount, &body->items, hdr, itemOptions(hdr, false), false);
        xdrPlacementList_(xdrs, &body->placementCount, &body->placements, hdr);
        body->flags = 0;
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        memset(body, 0, sizeof *body);
    // The flags sit between the count of the names and the names themselves. That is why the count
    // is handled on its own here and xdrArrayElements_ does the rest, where the other lists use
    // xdrCountedArray_ for both.
    int ok = xdr_nullString(xdrs, &body->text) && xdr_int(xdrs, &body->namesCount) &&
             xdr_int(xdrs, &body->flags) &&
             xdrArrayElements_(xdrs, &body->namesCount, &body->names, hdr, xdr_nameCount, true,
                               kMinFramedNameCountWire);
    if (ok && (body->flags & kSpecHasItems) != 0)
        ok = itemList(xdrs, &body->itemCount, &body->items, hdr, itemOptions(hdr, false), false);
    if (ok && hdr->version >= 6)
        ok = xdrPlacementList_(xdrs, &body->placementCount, &body->placements, hdr);
    if (ok)
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        xdr_freeRecord(xdr_msg47, body, hdr);
    return 0;
}

int xdr_msg222Item(XDR* xdrs, msg222Item** pp, msgHeader* hdr)
{
    // The heap record behind *pp is handled by xdrHeapRecord_, with the field routine for its
    // contents and the destructor for releasing it.
    return xdrHeapRecord_(xdrs, pp, hdr, msg222Fields, freeMsg222Item);
}

int xdr_msg221(XDR* xdrs, msg221** pp, msgHeader* hdr)
{
    return xdrHeapRecord_(xdrs, pp, hdr, msg221Fields, releaseMsg221);
}

int xdr_msg223(XDR* xdrs, msg223* body, msgHeader* hdr)
{
    if (xdrs == nullptr || body == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        // The lists are inline members, so their texts are released and the body itself stays with
        // the caller.
        freeStringVector(&body->first);
        freeStringVector(&body->second);
        body->number = 0;
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        memset(body, 0, sizeof *body);
    // Both counts come before either list's texts.
    int ok = xdr_int(xdrs, &body->number) && xdr_int(xdrs, &body->first.count) &&
             xdr_int(xdrs, &body->second.count);
    if (ok && xdrs->x_op == XDR_DECODE) {
        // Added in 64 bits so the total cannot wrap: two counts of 2147483647 give 4294967294,
        // which already nearly fills 32 bits before the multiplication below.
        const uint64_t both = static_cast<uint64_t>(static_cast<uint32_t>(body->first.count)) +
                              static_cast<uint32_t>(body->second.count);
        // The two lists are tested together because both draw on the same remaining bytes. With 4
        // bytes for an empty text, counts of 8 and 8 need 64 bytes and are refused when 40 are
        // left, although either list alone would fit. Negative counts are refused first.
        ok = body->first.count >= 0 && body->second.count >= 0 &&
             both * kMinTextWire <= gridXdrBytesLeft_(xdrs);
    }
    // The second list starts only after the first is complete, as its texts follow directly on the
    // wire.
    ok = ok &&
         xdrArrayElements_(xdrs, &body->first.count, &body->first.strings, hdr, textRecord, false,
                           kMinTextWire) &&
         xdrArrayElements_(xdrs, &body->second.count, &body->second.strings, hdr, textRecord, false,
                           kMinTextWire);
    if (ok)
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        // A list whose texts were never read holds its count without an array.
        if (body->first.strings == nullptr)
            body->first.count = 0;
        // Checked separately from the first list, which may have been read in full before the
        // second one failed.
        if (body->second.strings == nullptr)
            body->second.count = 0;
        xdr_freeRecord(xdr_msg223, body, hdr);
    }
    return 0;
}

// ---- estimators ------------------------------------------------------------

int allocItemXdrSize(const allocItem* item)
{
    if (item == nullptr)
        return 0;
    int size = stringXdrSize(item->text1) + stringXdrSize(item->text2);
    if (!abovePeerGate())
        return size + 20;
    // The 12 bytes are the two ints and the pair count; each pair below adds 4 for its frame.
    size += 12 + stringXdrSize(item->text3);
    if (item->pairs != nullptr)
        for (int32_t i = 0; i < item->pairCount; ++i)
            size += namePairXdrSize(item->pairs[i]) + 4;
    return size;
}

int allocItemCountsXdrSize(const allocItem* item)
{
    if (item == nullptr)
        return 0;
    // Starts from the plain item and adds 4 for the count of the nameCounts list, then each entry
    // with its frame.
    int size = allocItemXdrSize(item) + 4;
    if (item->counts != nullptr)
        for (int32_t i = 0; i < item->countsCount; ++i)
            size += nameCountsXdrSize(item->counts[i]) + 4;
    return size;
}

namespace {

int specSize(const allocSpec* spec, bool counts)
{
    if (spec == nullptr)
        return 0;
    // The 20 bytes are the four ints and the item count. The count is included even when the flags
    // omit the list, so the result may exceed what is sent.
    int size = stringXdrSize(spec->text1) + stringXdrSize(spec->text2) + stringXdrSize(spec->text3) +
               stringXdrSize(spec->text4) + 20;
    // Items of a spec are framed in both forms, hence the 4 per item.
    if (spec->items != nullptr)
        for (int32_t i = 0; i < spec->itemCount; ++i)
            size += (counts ? allocItemCountsXdrSize(spec->items[i]) : allocItemXdrSize(spec->items[i])) + 4;
    return size;
}

}  // namespace

int allocSpecXdrSize(const allocSpec* spec)
{
    return specSize(spec, false);
}

int allocSpec2XdrSize(const allocSpec2* spec)
{
    // The pointer is tested before flags is read; for NULL, specSize then returns 0.
    return specSize(spec, spec != nullptr && (spec->flags & kSpec2ItemCounts) != 0);
}

int msg45XdrSize(const msg45* body)
{
    if (body == nullptr)
        return 0;
    const bool counts = (body->flags & kMsg45ItemCounts) != 0;
    // The 16 bytes are int1, int2, the flags and the item count.
    int size = stringXdrSize(body->text) + 16;
    // The 4 per item applies just with the counts bit, because without it the items travel
    // unframed, as in xdr_msg45.
    if (body->items != nullptr)
        for (int32_t i = 0; i < body->itemCount; ++i)
            size += counts ? allocItemCountsXdrSize(body->items[i]) + 4 : allocItemXdrSize(body->items[i]);
    return size;
}

int msg47XdrSize(const msg47* body)
{
    if (body == nullptr)
        return 0;
    // The 12 bytes are the count of the names, the flags and the item count.
    int size = stringXdrSize(body->text) + 12;
    if (body->names != nullptr)
        for (int32_t i = 0; i < body->namesCount; ++i)
            size += nameCountXdrSize(&body->names[i]) + 4;
    // No frame bytes here: the items of this body are sent unframed.
    if (body->items != nullptr)
        for (int32_t i = 0; i < body->itemCount; ++i)
            size += allocItemXdrSize(body->items[i]);
    size += 4;
    if (abovePeerGate() && body->placements != nullptr)
        for (int32_t i = 0; i < body->placementCount; ++i)
            size += msg222ItemXdrSize(body->placements[i]) + 4;
    return size;
}

int msg222ItemXdrSize(const msg222Item* item)
{
    if (item == nullptr)
        return 0;
    int size = stringXdrSize(item->text1) + stringXdrSize(item->text2) + stringXdrSize(item->text3) + 16 +
               stringListSum(item->strings) + containerSpecXdrSize(item->spec) + 4;
    // Pairs are counted without a gate test, because msg222Fields sends them whenever the record
    // itself is sent.
    if (item->pairs != nullptr)
        for (int32_t i = 0; i < item->pairCount; ++i)
            size += namePairXdrSize(item->pairs[i]) + 4;
    return size;
}

int msg221XdrSize(const msg221* rec)
{
    if (rec == nullptr)
        return 0;
    return stringXdrSize(rec->text) + 16 + stringListSum(rec->strings) + msg222ItemXdrSize(rec->item) + 4;
}

int msg223XdrSize(const msg223* body)
{
    if (body == nullptr)
        return 0;
    // The 12 bytes are the number and the two counts that precede the texts.
    return 12 + stringListSum(body->first) + stringListSum(body->second);
}

// ---- destructor ------------------------------------------------------------

void freeMsg222Item(msg222Item* item)
{
    // Accepts NULL, so a msg221 whose item was never decoded can be released the same way.
    if (item == nullptr)
        return;
    free(item->text1);
    free(item->text2);
    free(item->text3);
    xdrFreeArray_(&item->pairCount, &item->pairs, nullptr, xdr_namePairPtr);
    // The spec is held by pointer and goes to its own destructor, while the string list is inline
    // and has just its contents released.
    freeContainerSpec(item->spec);
    freeStringVector(&item->strings);
    free(item);
}

void freeMsg221(msg221* rec)
{
    releaseMsg221(rec);
}

void freeAllocSpec(allocSpec* spec)
{
    if (spec == nullptr)
        return;
    // The free pass releases every item whatever options it came with.
    xdr_freeRecord(xdr_allocSpec2, spec, nullptr);
    // The pass above empties the fields and the block goes here, so the spec must come from the
    // heap and the caller's pointer is dead afterwards.
    free(spec);
}
