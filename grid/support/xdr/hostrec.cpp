// Host records, events and the replies of the header-only queries.
#include "grid/support/xdr/hostrec.h"

#include <cstdlib>
#include <cstring>

#include "grid/support/xdr/xdrarray.h"

namespace {

// Smallest wire sizes: a string is its length word, a typed value its tag and
// one word; a row is its frame word, an empty host name and its int.
constexpr uint64_t kMinString = 4;
constexpr uint64_t kMinValue = 8;
constexpr uint64_t kMinRow = 12;
// Lower bound for one entry: two empty strings, the boolean and the int take 4 bytes each, 16 in
// all. The numeric record is left out because it is absent when the boolean is false.
constexpr uint64_t kMinEntry = 16;  // two strings, the boolean, the int
constexpr uint64_t kMinGroup = 20;  // two strings, the int, the entry count
// Three empty strings and four ints, the seven fields read by reply13Fields: 7 * 4 = 28 bytes.
constexpr uint64_t kMinItem13 = 28;
// An empty text's length word plus its int, 4 + 4.
constexpr uint64_t kMinPair = 8;

// A NULL-terminated name array: the names up to `count` or the first NULL.
void freeNameArray(char*** names, int32_t* count)
{
    if (*names != nullptr)
        for (int32_t i = 0; i < *count && (*names)[i] != nullptr; ++i)
            free((*names)[i]);
    free(*names);
    *names = nullptr;
    *count = 0;
}

// The values of one row: string values, then the array.
void freeRowValues(typedValue** values, int32_t count)
{
    // The tag decides whether a value's v.str is a pointer to release; with another tag it must
    // not be passed to free. The count has to cover just values that were decoded or are still
    // zeroed.
    if (*values != nullptr)
        for (int32_t i = 0; i < count; ++i)
            if ((*values)[i].tag == tvString)
                free((*values)[i].v.str);
    free(*values);
    *values = nullptr;
}

// A row does not store how many values it has, so the caller supplies it: the reply's attribute
// count for a complete row, 0 while the value array does not exist yet, or i + 1 when value i
// failed to decode.
void freeRow(hostInfoRow* row, int32_t attrCount)
{
    free(row->hostName);
    row->hostName = nullptr;
    freeRowValues(&row->values, attrCount);
    row->number = 0;
}

void freeHostInfoReq(hostInfoReq* req)
{
    free(req->selection);
    req->selection = nullptr;
    freeNameArray(&req->names, &req->count);
}

void freeHostInfoReply(puxHostInfoReply* reply)
{
    // Rows go before the attribute names: freeNameArray sets attrCount to 0, and freeRow still
    // needs that count to find the string values of each row. In the reverse order those strings
    // would leak.
    if (reply->rows != nullptr)
        for (int32_t i = 0; i < reply->rowCount; ++i)
            freeRow(&reply->rows[i], reply->attrCount);
    free(reply->rows);
    reply->rows = nullptr;
    reply->rowCount = 0;
    freeNameArray(&reply->attrNames, &reply->attrCount);
}

void freeMsg38(msg38* rec)
{
    free(rec->text);
    rec->text = nullptr;
    gridFreeTexts_(&rec->strings, &rec->count);
}

// One list of reply 42: the texts and the int array.
void freePairList(int32_t* count, char*** names, int32_t** values)
{
    gridFreeTexts_(names, count);
    free(*values);
    *values = nullptr;
}

// Resets the fields but keeps the record itself, which belongs to the caller; decoding and
// encoding reach it through gridXdrFields_.
void freeMsg42(msg42* rec)
{
    freePairList(&rec->count1, &rec->names1, &rec->values1);
    freePairList(&rec->count2, &rec->names2, &rec->values2);
    rec->number = 0;
}

// A list of reply 42: count, then (text, int) for each element, into two
// parallel arrays. A failed element leaves the count covering it.
int pairList(XDR* xdrs, int32_t* count, char*** names, int32_t** values)
{
    if (xdrs->x_op == XDR_ENCODE) {
        // A positive count without both arrays is refused before the count is written, so this
        // case puts no part of the list on the stream.
        if (*count > 0 && (*names == nullptr || *values == nullptr))
            return 0;
        if (!xdr_int(xdrs, count))
            return 0;
        for (int32_t i = 0; i < *count; ++i)
            if (!xdr_nullString(xdrs, &(*names)[i]) || !xdr_int(xdrs, &(*values)[i]))
                return 0;
        return 1;
    }
    int32_t n = 0;
    // The count is checked against the smallest possible element before anything is allocated. A
    // received count of 1000 needs at least 1000 * 8 = 8000 bytes in the stream, so a short
    // message cannot cause a large allocation.
    if (!xdr_int(xdrs, &n) || gridXdrCheckCount_(xdrs, n, kMinPair) != 0)
        return 0;
    // An empty list leaves the count and both pointers as they were, so the record has to be
    // zeroed before it is decoded.
    if (n <= 0)
        return 1;
    *names = static_cast<char**>(gridXdrCalloc_(static_cast<size_t>(n), sizeof(char*)));
    *values = static_cast<int32_t*>(gridXdrCalloc_(static_cast<size_t>(n), sizeof(int32_t)));
    if (*names == nullptr || *values == nullptr)
        return 0;
    for (int32_t i = 0; i < n; ++i) {
        // The text of an element can be decoded already when its int fails, so the count must
        // include the failed element. If element 2 of 5 fails, the count becomes 3 and
        // freePairList releases texts 0 to 2.
        if (!xdr_nullString(xdrs, &(*names)[i]) || !xdr_int(xdrs, &(*values)[i])) {
            *count = i + 1;
            return 0;
        }
    }
    *count = n;
    return 1;
}

// Reads the fields in member order, which is the wire order: nine ints and two doubles, 9 * 4 + 2
// * 8 = 52 bytes. The record owns no pointers, so a partial read needs no cleanup beyond freeing
// the record.
int attrNumbersFields(XDR* xdrs, attrNumbers* n)
{
    return xdr_int(xdrs, &n->n1) && xdr_double(xdrs, &n->d2) && xdr_int(xdrs, &n->n3) &&
           xdr_int(xdrs, &n->n4) && xdr_int(xdrs, &n->n5) && xdr_double(xdrs, &n->d6) &&
           xdr_int(xdrs, &n->n7) && xdr_int(xdrs, &n->n8) && xdr_int(xdrs, &n->n9) &&
           xdr_int(xdrs, &n->n10) && xdr_int(xdrs, &n->n11);
}

// Decodes one entry into a zeroed slot. On failure it releases nothing: decodeAttrEntries frees
// the array up to and including this slot, so whatever was filled in before the failure is found
// there.
int attrEntryFields(XDR* xdrs, attrEntry* e, msgHeader* hdr)
{
    if (!xdr_nullString(xdrs, &e->name) || !xdr_nullString(xdrs, &e->text))
        return 0;
    bool_t has = FALSE;
    if (!xdr_bool(xdrs, &has))
        return 0;
    // Without the flag, numbers keeps the NULL of the zeroed slot. With it, a NULL from
    // decodeAttrNumbers can only mean failure, so the entry fails too.
    if (has) {
        e->numbers = decodeAttrNumbers(xdrs, hdr);
        if (e->numbers == nullptr)
            return 0;
    }
    return xdr_int(xdrs, &e->value) ? 1 : 0;
}

int reply13Fields(XDR* xdrs, reply13Item* it)
{
    return xdr_nullString(xdrs, &it->text1) && xdr_nullString(xdrs, &it->text2) && xdr_int(xdrs, &it->n3) &&
           xdr_int(xdrs, &it->n4) && xdr_int(xdrs, &it->n5) && xdr_nullString(xdrs, &it->text6) &&
           xdr_int(xdrs, &it->n7);
}

// Allocates a record, decodes it with `fn` and returns it; NULL on failure
// (the routine has released what it decoded).
template <class R>
R* decodeAllocated(XDR* xdrs, msgHeader* hdr, int (*fn)(XDR*, R*, msgHeader*))
{
    if (xdrs == nullptr || xdrs->x_op != XDR_DECODE)
        return nullptr;
    // Zeroed memory lets the record routine's cleanup run at any point, since pointers not yet
    // decoded are NULL.
    R* rec = static_cast<R*>(calloc(1, sizeof(R)));
    if (rec == nullptr)
        return nullptr;
    if (!fn(xdrs, rec, hdr)) {
        free(rec);
        return nullptr;
    }
    return rec;
}

}  // namespace

// ---- request 35 and reply 36 ----------------------------------------------

int xdr_hostInfoReq(XDR* xdrs, hostInfoReq* req, msgHeader*)
{
    // The names are handled with a final argument of 1, matching the NULL-terminated array of
    // count + 1 pointers that freeNameArray walks.
    return gridXdrFields_(xdrs, req, freeHostInfoReq, [&] {
        return xdr_nullString(xdrs, &req->selection) && gridXdrTexts_(xdrs, &req->count, &req->names, 1);
    });
}

int xdr_hostInfoRow(XDR* xdrs, hostInfoRow* row, msgHeader* hdr, puxHostInfoReply* reply)
{
    if (xdrs == nullptr || row == nullptr)
        return 0;
    // The number of values comes from the reply, not from the row, for all three operations. A row
    // must therefore be encoded or freed with the same attribute count it was built with; a
    // missing reply or a negative count is taken as 0.
    const int32_t n = reply != nullptr && reply->attrCount > 0 ? reply->attrCount : 0;
    if (xdrs->x_op == XDR_FREE) {
        freeRow(row, n);
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        // Refused before the host name is written; otherwise the loop below would read through a
        // NULL array.
        if (n > 0 && row->values == nullptr)
            return 0;
        if (!xdr_nullString(xdrs, &row->hostName) || !xdr_int(xdrs, &row->number))
            return 0;
        for (int32_t i = 0; i < n; ++i)
            if (!xdr_typedValue(xdrs, &row->values[i], hdr))
                return 0;
        return 1;
    }
    // Decoding overwrites the row without releasing it, so it must not own anything at this point.
    // The zeroed pointers also make freeRow usable on each failure path below.
    memset(row, 0, sizeof *row);
    // The value count was read with the reply, but each row needs its own bytes for it: with 3
    // attributes at least 3 * 8 = 24 bytes must be left here before the array is allocated.
    if (!xdr_nullString(xdrs, &row->hostName) || !xdr_int(xdrs, &row->number) ||
        gridXdrCheckCount_(xdrs, n, kMinValue) != 0) {
        freeRow(row, 0);
        return 0;
    }
    // A reply without attributes leaves values NULL, which is a valid row and not a failure.
    if (n > 0) {
        row->values = static_cast<typedValue*>(gridXdrCalloc_(static_cast<size_t>(n), sizeof(typedValue)));
        if (row->values == nullptr) {
            freeRow(row, 0);
            return 0;
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        if (!xdr_typedValue(xdrs, &row->values[i], hdr)) {
            // A failed value holds no text (a failed string is left NULL).
            freeRow(row, i + 1);
            return 0;
        }
    }
    return 1;
}

// The attribute names come first because their count determines how many values each row reads,
// writes or frees. Each row travels in a length-prefixed frame, and the reply is passed along so
// that xdr_hostInfoRow can take attrCount from it.
int xdr_puxHostInfoReply(XDR* xdrs, puxHostInfoReply* reply, msgHeader* hdr)
{
    // A failed row releases itself (its pointers are NULL); the complete ones
    // go with the reply.
    auto row = [&](hostInfoRow* r) { return xdr_lenPrefixed(xdrs, r, hdr, xdr_hostInfoRow, reply); };
    return gridXdrFields_(xdrs, reply, freeHostInfoReply, [&] {
        if (!gridXdrTexts_(xdrs, &reply->attrCount, &reply->attrNames, 1))
            return 0;
        // Every row carries a value per attribute: at least 8 bytes each.
        const uint64_t values = static_cast<uint64_t>(reply->attrCount > 0 ? reply->attrCount : 0);
        // With 3 attributes the smallest row is 12 + 8 * 3 = 36 bytes, so 100 remaining bytes can
        // hold at most 2 rows. The 64-bit arithmetic keeps the product from overflowing for a very
        // large attribute count.
        return gridXdrArray_(xdrs, &reply->rowCount, &reply->rows, kMinRow + kMinValue * values, row, 1);
    });
}

// ---- events ------------------------------------------------------------------

int xdr_hostStateEvent(XDR* xdrs, hostStateEvent* ev, msgHeader*)
{
    return gridXdrFields_(xdrs, ev, freeHostStateEvent, [&] {
        return xdr_nullString(xdrs, &ev->hostName) && xdr_enum(xdrs, &ev->status) &&
               xdr_nullString(xdrs, &ev->text1) && xdr_nullString(xdrs, &ev->text2) &&
               xdr_nullString(xdrs, &ev->text3) && xdr_int(xdrs, &ev->number);
    });
}

int xdr_intEvent(XDR* xdrs, intEvent* ev, msgHeader*)
{
    // freeEventType7 does nothing and serves here as the destructor that gridXdrFields_ takes.
    return gridXdrFields_(xdrs, ev, freeEventType7, [&] { return xdr_int(xdrs, &ev->value); });
}

hostStateEvent* decodeHostStateEvent(XDR* xdrs, msgHeader* hdr)
{
    return decodeAllocated(xdrs, hdr, xdr_hostStateEvent);
}

intEvent* decodeIntEvent(XDR* xdrs, msgHeader* hdr)
{
    return decodeAllocated(xdrs, hdr, xdr_intEvent);
}

// ---- replies of the header-only queries -----------------------------------------

reply1Record* decodeMsg1(XDR* xdrs, msgHeader* hdr)
{
    // The header is required here, unlike in the other decoders, because its version decides
    // whether the last field is read.
    if (xdrs == nullptr || hdr == nullptr || xdrs->x_op != XDR_DECODE)
        return nullptr;
    // A failed allocation is a decode failure like every other.
    auto* rec = static_cast<reply1Record*>(calloc(1, sizeof(reply1Record)));
    if (rec == nullptr)
        return nullptr;
    // Below version 4 the short is not on the wire and tail keeps the 0 from calloc. Reading it
    // anyway would consume bytes the peer never sent for it.
    if (xdr_nullString(xdrs, &rec->text1) && xdr_nullString(xdrs, &rec->text2) && xdr_float(xdrs, &rec->value) &&
        (hdr->version < 4 || xdr_u_short(xdrs, &rec->tail)))
        return rec;
    freeMsg1Reply(rec);
    return nullptr;
}

attrNumbers* decodeAttrNumbers(XDR* xdrs, msgHeader*)
{
    if (xdrs == nullptr || xdrs->x_op != XDR_DECODE)
        return nullptr;
    auto* n = static_cast<attrNumbers*>(calloc(1, sizeof(attrNumbers)));
    if (n == nullptr)
        return nullptr;
    // A plain free is enough on failure because the record holds numbers only.
    if (!attrNumbersFields(xdrs, n)) {
        free(n);
        return nullptr;
    }
    return n;
}

attrEntry* decodeAttrEntries(XDR* xdrs, int32_t* count, msgHeader* hdr)
{
    if (xdrs == nullptr || count == nullptr || xdrs->x_op != XDR_DECODE)
        return nullptr;
    *count = 0;
    int32_t n = 0;
    // Rejects a count the remaining bytes cannot hold: 10 entries need at least 160 bytes.
    if (!xdr_int(xdrs, &n) || gridXdrCheckCount_(xdrs, n, kMinEntry) != 0)
        return nullptr;
    // An empty list is one zeroed slot, so that it is not mistaken for a failure.
    auto* entries = static_cast<attrEntry*>(gridXdrCalloc_(n > 0 ? static_cast<size_t>(n) : 1, sizeof(attrEntry)));
    if (entries == nullptr)
        return nullptr;
    for (int32_t i = 0; i < n; ++i) {
        // The slot that failed may already own its name, text or numbers, so i + 1 slots are
        // released; the fields it did not reach are NULL.
        if (!attrEntryFields(xdrs, &entries[i], hdr)) {
            freeAttrArray(entries, i + 1);
            return nullptr;
        }
    }
    *count = n > 0 ? n : 0;
    return entries;
}

attrGroup* decodeMsg3(XDR* xdrs, int32_t* count, msgHeader* hdr)
{
    if (xdrs == nullptr || count == nullptr || xdrs->x_op != XDR_DECODE)
        return nullptr;
    *count = 0;
    int32_t n = 0;
    if (!xdr_int(xdrs, &n) || gridXdrCheckCount_(xdrs, n, kMinGroup) != 0)
        return nullptr;
    // A count of 0 gives one empty group: an empty but non-NULL result.
    auto* groups = static_cast<attrGroup*>(gridXdrCalloc_(n > 0 ? static_cast<size_t>(n) : 1, sizeof(attrGroup)));
    if (groups == nullptr)
        return nullptr;
    for (int32_t i = 0; i < n; ++i) {
        attrGroup* g = &groups[i];
        // NULL from decodeAttrEntries means failure and nothing else, because an empty entry list
        // comes back as one zeroed slot. That is what lets a group without entries decode
        // successfully.
        if (!xdr_nullString(xdrs, &g->name) || !xdr_nullString(xdrs, &g->text) || !xdr_int(xdrs, &g->value) ||
            (g->entries = decodeAttrEntries(xdrs, &g->entryCount, hdr)) == nullptr) {
            // Covers the failed group as well. If its entries failed, decodeAttrEntries has
            // already released them and left entries NULL with a count of 0, so they are not freed
            // twice.
            freeAttrGroupArray(groups, i + 1);
            return nullptr;
        }
    }
    *count = n > 0 ? n : 0;
    return groups;
}

reply13Item* decodeMsg13(XDR* xdrs, int32_t* count, msgHeader*)
{
    // Without a count pointer the caller could not tell an empty reply from a failure, as both
    // return NULL.
    if (count == nullptr)
        return nullptr;
    *count = -1;
    // The count is already -1 here, so each failure return from this point on reports -1 without
    // setting it again.
    if (xdrs == nullptr || xdrs->x_op != XDR_DECODE)
        return nullptr;
    int32_t n = 0;
    if (!xdr_int(xdrs, &n) || gridXdrCheckCount_(xdrs, n, kMinItem13) != 0)
        return nullptr;
    // The only path that returns NULL with a count of 0: the count was read and accepted, and
    // there are no items.
    if (n <= 0) {
        *count = 0;
        return nullptr;
    }
    auto* items = static_cast<reply13Item*>(gridXdrCalloc_(static_cast<size_t>(n), sizeof(reply13Item)));
    if (items == nullptr)
        return nullptr;
    for (int32_t i = 0; i < n; ++i) {
        if (!reply13Fields(xdrs, &items[i])) {
            freeMsg13Array(items, i + 1);
            return nullptr;
        }
    }
    *count = n;
    return items;
}

int xdr_msg38(XDR* xdrs, msg38* rec, msgHeader*)
{
    return gridXdrFields_(xdrs, rec, freeMsg38, [&] {
        return xdr_nullString(xdrs, &rec->text) && gridXdrTexts_(xdrs, &rec->count, &rec->strings);
    });
}

// The int is followed by the two lists one after the other, each with its own count, so the lists
// may differ in length.
int xdr_msg42(XDR* xdrs, msg42* rec, msgHeader*)
{
    return gridXdrFields_(xdrs, rec, freeMsg42, [&] {
        return xdr_int(xdrs, &rec->number) && pairList(xdrs, &rec->count1, &rec->names1, &rec->values1) &&
               pairList(xdrs, &rec->count2, &rec->names2, &rec->values2);
    });
}

// ---- estimators --------------------------------------------------------------

int hostInfoReqXdrSize(const hostInfoReq* req)
{
    if (req == nullptr)
        return 0;
    // The names before the terminator; a NULL one inside the count goes out as "".
    return stringXdrSize(req->selection) + 4 + gridTextsXdrSize_(req->names, req->count);
}

int puxHostInfoReplyXdrSize(const puxHostInfoReply* reply)
{
    if (reply == nullptr)
        return 0;
    // The 8 bytes are the two count words, one for the names and one for the rows.
    int size = 8 + gridTextsXdrSize_(reply->attrNames, reply->attrCount);
    if (reply->rows != nullptr)
        for (int32_t i = 0; i < reply->rowCount; ++i) {
            const hostInfoRow& r = reply->rows[i];
            // Per row, 8 bytes for the frame's length word and the row's int; the host name and
            // the values are added separately.
            size += 8 + stringXdrSize(r.hostName);
            if (r.values != nullptr)
                for (int32_t j = 0; j < reply->attrCount; ++j)
                    size += typedValueXdrSize(&r.values[j]);
        }
    return size;
}

int hostStateEventXdrSize(const hostStateEvent* ev)
{
    if (ev == nullptr)
        return 0;
    // The 8 bytes are the status and the number, one word each.
    return stringXdrSize(ev->hostName) + stringXdrSize(ev->text1) + stringXdrSize(ev->text2) +
           stringXdrSize(ev->text3) + 8;
}

int intEventXdrSize(const intEvent* ev)
{
    return ev == nullptr ? 0 : 4;
}

int msg38XdrSize(const msg38* rec)
{
    if (rec == nullptr)
        return 0;
    return stringXdrSize(rec->text) + 4 + gridTextsXdrSize_(rec->strings, rec->count);
}

int msg42XdrSize(const msg42* rec)
{
    if (rec == nullptr)
        return 0;
    // The 12 bytes are the number and the two counts. With count1 = 2 and count2 = 0 the result is
    // 12 + 8 plus the size of the two texts; a negative count adds nothing for the ints.
    return 12 + gridTextsXdrSize_(rec->names1, rec->count1) + 4 * (rec->count1 > 0 ? rec->count1 : 0) +
           gridTextsXdrSize_(rec->names2, rec->count2) + 4 * (rec->count2 > 0 ? rec->count2 : 0);
}

// ---- destructors and the event copy ------------------------------------------

void freeHostStateEvent(hostStateEvent* ev)
{
    if (ev == nullptr)
        return;
    // Each pointer is reset after its release, so a second call on the same record does no harm.
    for (char** p : {&ev->hostName, &ev->text1, &ev->text2, &ev->text3}) {
        free(*p);
        *p = nullptr;
    }
}

void freeEventType7(intEvent*)
{
}

// Unlike freeHostStateEvent this releases the record too, so the caller's pointer is dangling
// afterwards. decodeMsg1 also uses it for partly decoded records, where texts not reached are
// NULL.
void freeMsg1Reply(reply1Record* rec)
{
    if (rec == nullptr)
        return;
    free(rec->text1);
    free(rec->text2);
    free(rec);
}

void freeAttrArray(attrEntry* entries, int32_t count)
{
    if (entries == nullptr)
        return;
    // A count of 0 skips the loop but still releases the array, which is how the placeholder slot
    // of an empty list is freed.
    for (int32_t i = 0; i < count; ++i) {
        free(entries[i].name);
        free(entries[i].text);
        free(entries[i].numbers);
    }
    free(entries);
}

void freeAttrGroupArray(attrGroup* groups, int32_t count)
{
    if (groups == nullptr)
        return;
    for (int32_t i = 0; i < count; ++i) {
        free(groups[i].name);
        free(groups[i].text);
        // Each group carries its own entry count, which must match its entry array; the
        // placeholder group of an empty reply has NULL entries and is not visited when the count
        // is 0.
        freeAttrArray(groups[i].entries, groups[i].entryCount);
    }
    free(groups);
}

void freeMsg13Array(reply13Item* items, int32_t count)
{
    if (items == nullptr)
        return;
    for (int32_t i = 0; i < count; ++i) {
        free(items[i].text1);
        free(items[i].text2);
        free(items[i].text6);
    }
    free(items);
}
