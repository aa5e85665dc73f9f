// QEV cluster, configuration, list and password bodies.
#include "comm/wire/qev_cluster.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/log/errors.h"
#include "comm/wire/xdrutil.h"

using qevxdr::countFits;
using qevxdr::decodeStrArray;
using qevxdr::decodeVarStrings;
using qevxdr::fixedString;
using qevxdr::freeStrings;
using qevxdr::gate;
using qevxdr::floatRun;
using qevxdr::intRun;
namespace memread = qevxdr::memread;
using qevxdr::varStrings;
using qevxdr::version;

namespace {

// Records the cluster-information decoder keeps until its next decode.
shortClusterInfo* clusterCache = nullptr;
// Only this many records at the front of the block own memory. Those past them may never have been
// written, so they must not be released.
int32_t clusterCacheCount = 0;
size_t clusterCacheSlots = 0;   // records the block holds

// Runs a record routine in free mode over the record.
template <typename T>
void release(bool_t (*fn)(XDR*, T*, VAKHeader*), T* rec, VAKHeader* hdr)
{
    // The stream gets no buffer, because the free branches only release memory and never read from
    // it. The record's pointers and counts must already be valid or null when this is called, so
    // decoders clear them before their first read.
    XDR fx;
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    fn(&fx, rec, hdr);
}

// A zeroed array of n elements (at least one byte, so that 0 is no failure).
template <typename T>
T* zeroed(int32_t n)
{
    // n must not be negative, since it is converted to size_t before the 1 is added. For n = 3 the
    // block has 4 elements. Pointer arrays depend on the zero fill: cleanup walks all n slots,
    // including those not yet read.
    return static_cast<T*>(calloc(static_cast<size_t>(n) + 1, sizeof(T)));
}

// A bitmap: the bit count, then min(n, n/32 + 1) words. Decode allocates
// n/32 + 1 words (none for 0 bits); free releases them.
bool_t bitmap(XDR* xdrs, int32_t* bits, int32_t** words)
{
    switch (xdrs->x_op) {
    case XDR_FREE:
        free(*words);
        *words = nullptr;
        *bits = 0;
        return TRUE;
    case XDR_ENCODE: {
        // A negative count is refused before anything is written.
        if (*bits < 0 || !xdr_int(xdrs, bits)) {
            return FALSE;
        }
        // 40 bits go out as 40/32 + 1 = 2 words, and 64 bits as 3, although 2 would hold them. The
        // minimum never lowers the figure for a positive count, because n/32 + 1 is at most n from
        // 1 upwards.
        const int32_t sent = *bits == 0 ? 0 : std::min(*bits, bitmapWords_(*bits));
        return intRun(xdrs, *words, sent);
    }
    case XDR_DECODE:
        break;
    }
    *words = nullptr;
    // A memory stream is read directly (the same bounds, no call per word).
    const bool mem = xdrBytesLeft_(xdrs) >= 0;
    int32_t n = 0;
    // The count goes into a local, so *bits stays 0 and *words null until the whole map has been
    // read.
    if (!(mem ? memread::int32(xdrs, &n) : xdr_int(xdrs, &n)) || n < 0) {
        *bits = 0;
        return FALSE;
    }
    *bits = 0;
    if (n == 0) {
        return TRUE;
    }
    const int32_t sent = std::min(n, bitmapWords_(n));
    // The word count is checked against the stream at 4 bytes a word before any memory is
    // requested.
    if (!countFits(xdrs, sent, 4)) {
        return FALSE;
    }
    // Every word but the spare one past the map is read, so only that one
    // is cleared (the decoded map is the same as from a zeroed block).
    const size_t slots = static_cast<size_t>(bitmapWords_(n)) + 1;
    auto* w = static_cast<int32_t*>(malloc(slots * sizeof(int32_t)));
    if (w == nullptr) {
        return FALSE;
    }
    // For 40 bits, sent is 2 and slots is 3, so the loop clears w[2] alone. If fewer words were
    // ever read, this start index is what keeps the rest from staying uninitialised.
    for (size_t i = static_cast<size_t>(sent); i < slots; i++) {
        w[i] = 0;
    }
    if (!(mem ? memread::run(xdrs, w, sent) : intRun(xdrs, w, sent))) {
        // The block has not been handed to the caller yet, so it has to be freed here.
        free(w);
        return FALSE;
    }
    *words = w;
    *bits = n;
    return TRUE;
}

// The administrator list: count, then per administrator a name and an id.
bool_t admins(XDR* xdrs, shortClusterInfo* rec)
{
    // Only encode and decode arrive here, as clusterBody handles free mode itself. Decode also
    // relies on clusterBody having set both arrays to null and the count to 0.
    if (xdrs->x_op == XDR_ENCODE) {
        if (rec->nAdmins < 0 || (rec->nAdmins > 0 && (rec->adminNames == nullptr || rec->adminIds == nullptr)) ||
            !xdr_int(xdrs, &rec->nAdmins)) {
            return FALSE;
        }
        for (int32_t i = 0; i < rec->nAdmins; i++) {
            if (!xdr_varString(xdrs, &rec->adminNames[i]) || !xdr_int(xdrs, &rec->adminIds[i])) {
                return FALSE;
            }
        }
        return TRUE;
    }
    int32_t n = 0;
    // The smallest administrator takes 8 bytes: the 4-byte length of an empty name and a 4-byte
    // id.
    if (!xdr_int(xdrs, &n) || !countFits(xdrs, n, 8)) {
        return FALSE;
    }
    if (n == 0) {
        return TRUE;
    }
    rec->adminNames = zeroed<char*>(n);
    rec->adminIds = zeroed<int32_t>(n);
    // One allocation may succeed and the other fail. Both are freed and nulled while nAdmins is
    // still 0, so the later cleanup does not touch them again.
    if (rec->adminNames == nullptr || rec->adminIds == nullptr) {
        free(rec->adminNames);
        free(rec->adminIds);
        rec->adminNames = nullptr;
        rec->adminIds = nullptr;
        return FALSE;
    }
    rec->nAdmins = n;   // the free path walks every slot; unread ones are null
    for (int32_t i = 0; i < n; i++) {
        // A failure leaves the partly filled arrays in the record, and clusterBody releases them
        // through freeClusterParts.
        if (!xdr_varString(xdrs, &rec->adminNames[i]) || !xdr_int(xdrs, &rec->adminIds[i])) {
            return FALSE;
        }
    }
    return TRUE;
}

// Releases the administrator lists and the three bitmaps, the only parts of the short record that
// decoding allocates. Pointers and counts are reset as well, so a failed decode followed by the
// caller's own free does not release a block twice.
void freeClusterParts(shortClusterInfo* rec)
{
    freeStrings(rec->adminNames, rec->nAdmins);
    free(rec->adminIds);
    rec->adminNames = nullptr;
    rec->adminIds = nullptr;
    rec->nAdmins = 0;
    free(rec->resourceBitmap);
    free(rec->typeBitmap);
    free(rec->modelBitmap);
    rec->resourceBitmap = nullptr;
    rec->typeBitmap = nullptr;
    rec->modelBitmap = nullptr;
    rec->resourceBits = 0;
    rec->typeBits = 0;
    rec->modelBits = 0;
}

// Only the name array is released. The tables pointer is supplied by the caller and stays as it
// is.
void clearLong(longClusterInfo* rec)
{
    freeStrings(rec->names, rec->nNames);
    rec->names = nullptr;
    rec->nNames = 0;
}

// The short cluster record, and with `lng` the long form's extra parts.
bool_t clusterBody(XDR* xdrs, shortClusterInfo* rec, VAKHeader* hdr, longClusterInfo* lng)
{
    // Free mode is finished before the version is looked up, so parts are released whatever
    // version the header carries.
    if (xdrs->x_op == XDR_FREE) {
        freeClusterParts(rec);
        if (lng != nullptr) {
            clearLong(lng);
        }
        return TRUE;
    }
    // The version decides which parts are on the stream: 3 adds administrators, 4 the resource
    // bitmap, 5 the long form's tables and names, 6 word11, 8 the type and model bitmaps, 9 the
    // text and 11 the extra names. Stream order is not version order, since word11 comes before
    // the tables. Moving a step would break both directions.
    const int ver = gate(xdrs, hdr);
    const bool decoding = xdrs->x_op == XDR_DECODE;
    // A decoding memory stream is read directly: the same bounds and results
    // as the per-field calls, without them.
    const bool mem = decoding && xdrBytesLeft_(xdrs) >= 0;
    // Reads or writes one fixed-size text. The direct path reads at most size - 1 characters to
    // leave room for the terminator, and a failed read leaves an empty string.
    const auto text = [xdrs, mem](char* buf, int size) -> bool {
        if (!mem) {
            return fixedString(xdrs, buf, size);
        }
        buf[0] = '\0';
        if (!memread::string(xdrs, buf, static_cast<u_int>(size - 1))) {
            buf[0] = '\0';
            return false;
        }
        return true;
    };
    const auto word = [xdrs, mem](int32_t* p) -> bool { return mem ? memread::int32(xdrs, p) : xdr_int(xdrs, p); };
    // Each owned pointer and count is cleared before the first read. xdr_clusterInfoReply passes
    // records from uncleared memory, and the failure path below frees whatever these pointers
    // hold. Bitmaps, administrators and word11 that an older version does not send also keep these
    // empty values.
    if (decoding) {
        rec->clusterName[0] = rec->masterName[0] = rec->managerName[0] = '\0';
        rec->clusterText[0] = rec->extraName1[0] = rec->extraName2[0] = '\0';
        rec->nAdmins = 0;
        rec->adminIds = nullptr;
        rec->adminNames = nullptr;
        rec->resourceBits = rec->typeBits = rec->modelBits = 0;
        rec->resourceBitmap = rec->typeBitmap = rec->modelBitmap = nullptr;
        rec->word11 = 0;
        if (lng != nullptr) {
            lng->nNames = 0;
            lng->names = nullptr;
        }
    }
    bool ok = text(rec->clusterName, confNameSize) && text(rec->masterName, hostNameFieldSize) &&
              text(rec->managerName, confNameSize);
    // One list of addresses gives the direct read and the per-field loop the same wire order. The
    // three masks sit between word4 and word8.
    int32_t* const ints[] = {&rec->word1,    &rec->word2,     &rec->word3, &rec->word4, &rec->resourceMask,
                             &rec->typeMask, &rec->modelMask, &rec->word8, &rec->word9, &rec->word10};
    if (mem) {
        ok = ok && memread::words(xdrs, ints, 10);
    } else {
        for (int32_t* p : ints) {
            ok = ok && xdr_int(xdrs, p);
        }
    }
    ok = ok && (ver < 3 || admins(xdrs, rec));
    ok = ok && (ver < 4 || bitmap(xdrs, &rec->resourceBits, &rec->resourceBitmap));
    ok = ok && (ver < 6 || word(&rec->word11));
    if (ok && lng != nullptr) {
        if (ver >= 5) {
            // From version 5 the long form cannot be coded without tables, so the caller must set
            // the pointer even before a decode.
            ok = lng->tables != nullptr && xdr_nameTables(xdrs, lng->tables, hdr);
            // The number of names has no field of its own here. It is word8, which was coded with
            // the ten integers above, and a negative value counts as 0.
            const int32_t n = rec->word8 > 0 ? rec->word8 : 0;
            if (ok && n > 0) {
                if (decoding) {
                    // Each name needs at least its 4-byte length, so the count is checked on that
                    // basis before the array is allocated.
                    ok = countFits(xdrs, n, 4) && (lng->names = zeroed<char*>(n)) != nullptr;
                    if (ok) {
                        // Set before the names are read, so that clearLong covers the whole array
                        // if reading stops halfway.
                        lng->nNames = n;
                    }
                } else {
                    // The array may be longer than word8 but not shorter, because exactly word8
                    // names are sent.
                    ok = lng->names != nullptr && lng->nNames >= n;
                }
                ok = ok && xdr_strArray(xdrs, lng->names, confNameSize, n);
            }
        } else if (decoding && lng->tables != nullptr) {
            // An older sender has no tables to give, so the caller's are marked empty rather than
            // left with earlier counts.
            lng->tables->nResources = lng->tables->nTypes = lng->tables->nModels = 0;
            lng->tables->resourceNames = nullptr;
        }
    }
    if (ok && ver >= 8) {
        ok = bitmap(xdrs, &rec->typeBits, &rec->typeBitmap) && bitmap(xdrs, &rec->modelBits, &rec->modelBitmap);
    }
    if (ok && ver >= 9) {
        // The long form sends its text as a name of 40 bytes.
        if (lng != nullptr) {
            // p points at the record's own buffer, so xdr_string fills it in place and allocates
            // nothing. On encode, a text longer than the 40-byte limit is refused, not cut.
            char* p = rec->clusterText;
            ok = (decoding || strnlen(p, clusterTextSize) <= static_cast<size_t>(confNameSize)) &&
                 xdr_string(xdrs, &p, confNameSize);
            if (!ok) {
                rec->clusterText[0] = '\0';
            }
        } else {
            ok = text(rec->clusterText, clusterTextSize);
        }
    }
    if (ok && ver >= 11) {
        ok = text(rec->extraName1, confNameSize) && text(rec->extraName2, confNameSize);
    }
    // Only a decoded record is cleaned up here. On encode the parts belong to the caller and must
    // survive a failure.
    if (!ok && decoding) {
        freeClusterParts(rec);
        if (lng != nullptr) {
            clearLong(lng);
        }
    }
    return ok ? TRUE : FALSE;
}

// Name/value pairs into two parallel arrays (decode allocates both).
bool_t pairs(XDR* xdrs, int32_t* count, char*** names, char*** values)
{
    switch (xdrs->x_op) {
    case XDR_FREE:
        freeStrings(*names, *count);
        freeStrings(*values, *count);
        *names = nullptr;
        *values = nullptr;
        *count = 0;
        return TRUE;
    case XDR_ENCODE:
        // Both arrays must be present when there are pairs to send, and this is checked before the
        // count goes out.
        if (*count < 0 || (*count > 0 && (*names == nullptr || *values == nullptr)) || !xdr_int(xdrs, count)) {
            return FALSE;
        }
        // The arrays are interleaved on the stream: name 0, value 0, name 1, value 1. The decode
        // loop below reads in the same order.
        for (int32_t i = 0; i < *count; i++) {
            if (!xdr_varString(xdrs, &(*names)[i]) || !xdr_varString(xdrs, &(*values)[i])) {
                return FALSE;
            }
        }
        return TRUE;
    case XDR_DECODE:
        break;
    }
    *count = 0;
    *names = nullptr;
    *values = nullptr;
    int32_t n = 0;
    // A pair takes at least 8 bytes, the lengths of two empty strings.
    if (!xdr_int(xdrs, &n) || !countFits(xdrs, n, 8)) {
        return FALSE;
    }
    char** nm = zeroed<char*>(n);
    char** vl = nm != nullptr ? zeroed<char*>(n) : nullptr;
    // This one test covers both allocations, because vl is also null when nm could not be
    // allocated. An empty list still gets two non-null arrays.
    if (vl == nullptr) {
        free(nm);
        zrerrno = ZRE_NO_MEM;
        return FALSE;
    }
    for (int32_t i = 0; i < n; i++) {
        if (!xdr_varString(xdrs, &nm[i]) || !xdr_varString(xdrs, &vl[i])) {
            // Both arrays started zeroed, so they can be released over all n slots although only
            // the first i pairs are complete. The caller's fields are still null and 0.
            freeStrings(nm, n);
            freeStrings(vl, n);
            return FALSE;
        }
    }
    *names = nm;
    *values = vl;
    *count = n;
    return TRUE;
}

// Estimates the encoded size of a string and never falls below what XDR needs, a 4-byte length
// plus the text padded to a multiple of 4. "abc" gives (4 & ~3) + 8 = 12 where 8 are used, and
// "abcde" gives (6 & ~3) + 8 = 12, which is exact. Null counts as 8, the same as an empty string.
int strSize(const char* s)
{
    return s == nullptr ? 8 : static_cast<int>(((strlen(s) + 1) & ~static_cast<size_t>(3)) + 8);
}

}  // namespace

int bitmapWords_(int32_t bits)
{
    // 31 bits give 1 word and 32 bits give 2. Zero bits also give 1, which is why bitmap() treats
    // an empty map separately. Both directions of bitmap() use this formula, so changing it
    // changes the wire format.
    return bits < 0 ? 0 : bits / 32 + 1;
}

// ---- cluster information ----

bool_t xdr_clusterInfoReq(XDR* xdrs, clusterInfoReq* req, VAKHeader* hdr)
{
    (void)hdr;
    if (xdrs == nullptr || req == nullptr) {
        return FALSE;
    }
    switch (xdrs->x_op) {
    case XDR_FREE:
        free(req->requirement);
        req->requirement = nullptr;
        freeStrings(req->clusterNames, req->nClusters);
        req->clusterNames = nullptr;
        req->nClusters = 0;
        return TRUE;
    case XDR_ENCODE:
        // Stream order is requirement, count, options, names. The requirement must not be null,
        // and the count is checked before it is sent.
        return req->requirement != nullptr && fixedString(xdrs, req->requirement, requirementSize) &&
               req->nClusters >= 0 && (req->nClusters == 0 || req->clusterNames != nullptr) &&
               xdr_int(xdrs, &req->nClusters) && xdr_int(xdrs, &req->options) &&
               xdr_strArray(xdrs, req->clusterNames, confNameSize, req->nClusters);
    case XDR_DECODE:
        break;
    }
    // The owned fields are cleared first, so a failed decode leaves nothing for the caller to
    // free.
    req->requirement = nullptr;
    req->clusterNames = nullptr;
    req->nClusters = 0;
    // The requirement is read into a buffer of the full size and then copied, so the request keeps
    // a block only as long as the text.
    char work[requirementSize];
    int32_t n = 0;
    if (!fixedString(xdrs, work, requirementSize) || !xdr_int(xdrs, &n) || !xdr_int(xdrs, &req->options) ||
        !countFits(xdrs, n, 4)) {
        return FALSE;
    }
    char* copy = strdup(work);
    // The names are not read if the copy failed, so a null result here stands for either failure.
    // free() accepts the null copy in that case.
    char** names = copy != nullptr ? decodeStrArray(xdrs, n, confNameSize) : nullptr;
    if (names == nullptr) {
        free(copy);
        return FALSE;
    }
    req->requirement = copy;
    req->clusterNames = names;
    req->nClusters = n;
    return TRUE;
}

bool_t xdr_shortClusterInfo(XDR* xdrs, shortClusterInfo* rec, VAKHeader* hdr)
{
    if (xdrs == nullptr || rec == nullptr) {
        return FALSE;
    }
    return clusterBody(xdrs, rec, hdr, nullptr);
}

bool_t xdr_longClusterInfo(XDR* xdrs, longClusterInfo* rec, VAKHeader* hdr)
{
    if (xdrs == nullptr || rec == nullptr) {
        return FALSE;
    }
    // The long record contains the short one as info. It is also passed as the last argument,
    // which makes clusterBody code the extra parts.
    return clusterBody(xdrs, &rec->info, hdr, rec);
}

bool_t xdr_clusterInfoReply(XDR* xdrs, clusterInfoReply* reply, VAKHeader* hdr)
{
    if (xdrs == nullptr || reply == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        return TRUE;   // the records belong to the codec until the next decode
    }
    const bool decoding = xdrs->x_op == XDR_DECODE;
    // The caller supplies the tables in both directions, and without them the reply cannot be
    // coded.
    if (reply->tables == nullptr) {
        return FALSE;
    }
    int32_t n = reply->nClusters;
    if (decoding) {
        reply->nClusters = 0;
        reply->clusters = nullptr;
    } else if (n < 0 || (n > 0 && reply->clusters == nullptr)) {
        return FALSE;
    }
    // One set of name tables follows the count and is sent once, ahead of the records. For decode,
    // n is overwritten here.
    if (!xdr_int(xdrs, &n) || !xdr_lenPrefixedElem(xdrs, reply->tables, hdr, xdr_nameTables)) {
        return FALSE;
    }
    if (!decoding) {
        for (int32_t i = 0; i < n; i++) {
            if (!xdr_lenPrefixedElem(xdrs, &reply->clusters[i], hdr, xdr_shortClusterInfo)) {
                return FALSE;
            }
        }
        return TRUE;
    }
    // Each record holds at least its frame, three names and ten ints.
    if (!countFits(xdrs, n, 4 + 12 + 40)) {
        return FALSE;
    }
    // The previous reply's records are released; their block is kept when it
    // holds this reply's. It is not cleared: each record's decode sets every
    // field before it reads, a record that fails has released its own parts,
    // and the records after it were never touched, so on failure only those
    // before it are freed.
    const size_t slots = static_cast<size_t>(n) + 1;
    shortClusterInfo* recs = clusterCache;
    // An earlier reply's clusters pointer refers to this same block. From here on that reply must
    // no longer be used, even if this decode fails.
    for (int32_t i = 0; i < clusterCacheCount; i++) {
        freeClusterParts(&recs[i]);
    }
    // Reset at once, so that no exit below leaves the released records counted as live.
    clusterCacheCount = 0;
    if (recs == nullptr || clusterCacheSlots < slots) {
        // The block is freed and allocated anew, not resized, because its old contents are no
        // longer needed.
        free(recs);
        clusterCache = nullptr;
        clusterCacheSlots = 0;
        recs = static_cast<shortClusterInfo*>(malloc(slots * sizeof(shortClusterInfo)));
        if (recs == nullptr) {
            return FALSE;
        }
    }
    for (int32_t i = 0; i < n; i++) {
        if (!xdr_lenPrefixedElem(xdrs, &recs[i], hdr, xdr_shortClusterInfo)) {
            // Frees records 0 to i - 1 and the block itself. The block may be the cached one, so
            // the cache pointer and size are dropped next.
            freeClusterRecs_(recs, i);
            clusterCache = nullptr;
            clusterCacheSlots = 0;
            return FALSE;
        }
    }
    // This holds only when a new block was allocated. A reused block keeps its larger recorded
    // size: after 50 clusters, a reply of 10 leaves it at 51 slots.
    if (recs != clusterCache) {
        clusterCache = recs;
        clusterCacheSlots = slots;
    }
    clusterCacheCount = n;
    // The reply only borrows the block. The caller must not free it, and it lasts until the next
    // decode or freeClusterReplyCache_.
    reply->clusters = recs;
    reply->nClusters = n;
    return TRUE;
}

// Releases the parts of the first count records and then the block, so count must not go past the
// decoded ones.
void freeClusterRecs_(shortClusterInfo* records, int count)
{
    if (records == nullptr) {
        return;
    }
    for (int i = 0; i < count; i++) {
        freeClusterParts(&records[i]);
    }
    free(records);
}

// Any reply still pointing at the cached records becomes invalid with this call. The next decode
// then allocates a new block.
void freeClusterReplyCache_()
{
    freeClusterRecs_(clusterCache, clusterCacheCount);
    clusterCache = nullptr;
    clusterCacheCount = 0;
    clusterCacheSlots = 0;
}

// ---- cluster names ----

bool_t xdr_clusterNameList(XDR* xdrs, clusterNameList* list, VAKHeader* hdr)
{
    (void)hdr;
    if (xdrs == nullptr || list == nullptr) {
        return FALSE;
    }
    switch (xdrs->x_op) {
    case XDR_FREE:
        freeStrings(list->names, list->count);
        list->names = nullptr;
        list->count = 0;
        return TRUE;
    case XDR_ENCODE:
        // The count and array are checked before anything is sent. An empty list may have a null
        // array.
        return list->count >= 0 && (list->count == 0 || list->names != nullptr) && xdr_int(xdrs, &list->count) &&
               xdr_strArray(xdrs, list->names, confNameSize, list->count);
    case XDR_DECODE:
        break;
    }
    list->count = 0;
    list->names = nullptr;
    int32_t n = 0;
    if (!xdr_int(xdrs, &n)) {
        return FALSE;
    }
    // The array goes into the list only once it is complete, so a failure leaves the list empty.
    char** names = decodeStrArray(xdrs, n, confNameSize);
    if (names == nullptr) {
        return FALSE;
    }
    list->names = names;
    list->count = n;
    return TRUE;
}

// ---- shared resources ----

bool_t xdr_sharedResourceReq(XDR* xdrs, sharedResourceReq* req, VAKHeader* hdr)
{
    (void)hdr;
    if (xdrs == nullptr || req == nullptr) {
        return FALSE;
    }
    switch (xdrs->x_op) {
    case XDR_FREE:
        freeStrings(req->resourceNames, req->nNames);
        req->resourceNames = nullptr;
        req->nNames = 0;
        free(req->hostName);
        req->hostName = nullptr;
        return TRUE;
    case XDR_ENCODE:
        return xdr_int(xdrs, &req->nNames) && xdr_int(xdrs, &req->options) &&
               varStrings(xdrs, req->resourceNames, req->nNames) && xdr_varString(xdrs, &req->hostName);
    case XDR_DECODE:
        break;
    }
    req->nNames = 0;
    req->resourceNames = nullptr;
    req->hostName = nullptr;
    int32_t n = 0;
    if (!xdr_int(xdrs, &n) || !xdr_int(xdrs, &req->options)) {
        return FALSE;
    }
    char** names = decodeVarStrings(xdrs, n);
    if (names == nullptr) {
        return FALSE;
    }
    // Stored before the host name is read, so that release() can find the names if that read
    // fails.
    req->resourceNames = names;
    req->nNames = n;
    if (!xdr_varString(xdrs, &req->hostName)) {
        release(xdr_sharedResourceReq, req, hdr);
        return FALSE;
    }
    return TRUE;
}

bool_t xdr_sharedResourceInstance(XDR* xdrs, sharedResourceInstance* inst, VAKHeader* hdr)
{
    (void)hdr;
    if (xdrs == nullptr || inst == nullptr) {
        return FALSE;
    }
    switch (xdrs->x_op) {
    case XDR_FREE:
        free(inst->value);
        inst->value = nullptr;
        freeStrings(inst->hostNames, inst->nHosts);
        inst->hostNames = nullptr;
        inst->nHosts = 0;
        return TRUE;
    case XDR_ENCODE:
        // Here the value goes out first, and only then are the host count and array checked.
        return xdr_varString(xdrs, &inst->value) && inst->nHosts >= 0 &&
               (inst->nHosts == 0 || inst->hostNames != nullptr) && xdr_int(xdrs, &inst->nHosts) &&
               xdr_strArray(xdrs, inst->hostNames, hostNameFieldSize, inst->nHosts);
    case XDR_DECODE:
        break;
    }
    inst->value = nullptr;
    inst->nHosts = 0;
    inst->hostNames = nullptr;
    int32_t n = 0;
    if (!xdr_varString(xdrs, &inst->value)) {
        return FALSE;
    }
    // The value is already in the instance by now, so failures from here on go through release(),
    // unlike the one above.
    if (!xdr_int(xdrs, &n) || !countFits(xdrs, n, 4)) {
        release(xdr_sharedResourceInstance, inst, hdr);
        return FALSE;
    }
    char** names = zeroed<char*>(n);
    if (names == nullptr) {
        zrerrno = ZRE_NO_MEM;
        release(xdr_sharedResourceInstance, inst, hdr);
        return FALSE;
    }
    if (!xdr_strArray(xdrs, names, hostNameFieldSize, n)) {
        // The array is not yet part of the instance, so release() cannot reach it and it is freed
        // separately. release() then frees the value.
        free(names);
        release(xdr_sharedResourceInstance, inst, hdr);
        return FALSE;
    }
    inst->hostNames = names;
    inst->nHosts = n;
    return TRUE;
}

bool_t xdr_sharedResourceInfo(XDR* xdrs, sharedResourceInfo* info, VAKHeader* hdr)
{
    if (xdrs == nullptr || info == nullptr) {
        return FALSE;
    }
    switch (xdrs->x_op) {
    case XDR_FREE:
        free(info->name);
        info->name = nullptr;
        if (info->instances != nullptr) {
            for (int32_t i = 0; i < info->nInstances; i++) {
                // The instance routine is called directly, without the length frame, because free
                // mode has nothing on the stream. It runs on the same free-mode stream and
                // releases the instance's own parts before the array goes.
                xdr_sharedResourceInstance(xdrs, &info->instances[i], hdr);
            }
            free(info->instances);
        }
        info->instances = nullptr;
        info->nInstances = 0;
        return TRUE;
    case XDR_ENCODE:
        if (!xdr_varString(xdrs, &info->name) || info->nInstances < 0 ||
            (info->nInstances > 0 && info->instances == nullptr) || !xdr_int(xdrs, &info->nInstances)) {
            return FALSE;
        }
        for (int32_t i = 0; i < info->nInstances; i++) {
            if (!xdr_lenPrefixedElem(xdrs, &info->instances[i], hdr, xdr_sharedResourceInstance)) {
                return FALSE;
            }
        }
        return TRUE;
    case XDR_DECODE:
        break;
    }
    info->name = nullptr;
    info->nInstances = 0;
    info->instances = nullptr;
    int32_t n = 0;
    if (!xdr_varString(xdrs, &info->name)) {
        return FALSE;
    }
    // An instance takes at least 12 bytes: its frame, the length of its value and its host count.
    if (!xdr_int(xdrs, &n) || !countFits(xdrs, n, 12)) {
        release(xdr_sharedResourceInfo, info, hdr);
        return FALSE;
    }
    info->instances = zeroed<sharedResourceInstance>(n);
    if (info->instances == nullptr) {
        zrerrno = ZRE_NO_MEM;
        release(xdr_sharedResourceInfo, info, hdr);
        return FALSE;
    }
    info->nInstances = n;   // unread instances are zero and release as nothing
    for (int32_t i = 0; i < n; i++) {
        if (!xdr_lenPrefixedElem(xdrs, &info->instances[i], hdr, xdr_sharedResourceInstance)) {
            release(xdr_sharedResourceInfo, info, hdr);
            return FALSE;
        }
    }
    return TRUE;
}

bool_t xdr_sharedResourceReply(XDR* xdrs, sharedResourceReply* reply, VAKHeader* hdr)
{
    if (xdrs == nullptr || reply == nullptr) {
        return FALSE;
    }
    switch (xdrs->x_op) {
    case XDR_FREE:
        if (reply->resources != nullptr) {
            for (int32_t i = 0; i < reply->nResources; i++) {
                // Release runs from the inside out: each resource frees its instances, each
                // instance its host names, and the array goes last.
                xdr_sharedResourceInfo(xdrs, &reply->resources[i], hdr);
            }
            free(reply->resources);
        }
        reply->resources = nullptr;
        reply->nResources = 0;
        return TRUE;
    case XDR_ENCODE:
        if (reply->nResources < 0 || (reply->nResources > 0 && reply->resources == nullptr) ||
            !xdr_int(xdrs, &reply->nResources) || !xdr_int(xdrs, &reply->value2)) {
            return FALSE;
        }
        for (int32_t i = 0; i < reply->nResources; i++) {
            if (!xdr_lenPrefixedElem(xdrs, &reply->resources[i], hdr, xdr_sharedResourceInfo)) {
                return FALSE;
            }
        }
        return TRUE;
    case XDR_DECODE:
        break;
    }
    reply->nResources = 0;
    reply->resources = nullptr;
    int32_t n = 0;
    // A resource takes at least 12 bytes: its frame, the length of its name and its instance
    // count.
    if (!xdr_int(xdrs, &n) || !xdr_int(xdrs, &reply->value2) || !countFits(xdrs, n, 12)) {
        return FALSE;
    }
    reply->resources = zeroed<sharedResourceInfo>(n);
    if (reply->resources == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return FALSE;
    }
    // The count is set before the loop, so release() walks the whole array after a failure.
    // Resources not yet read are zero and hold nothing.
    reply->nResources = n;
    for (int32_t i = 0; i < n; i++) {
        if (!xdr_lenPrefixedElem(xdrs, &reply->resources[i], hdr, xdr_sharedResourceInfo)) {
            release(xdr_sharedResourceReply, reply, hdr);
            return FALSE;
        }
    }
    return TRUE;
}

// ---- shared definitions ----

bool_t xdr_resourceDef(XDR* xdrs, resourceDef* def, VAKHeader* hdr)
{
    (void)hdr;
    if (xdrs == nullptr || def == nullptr) {
        return FALSE;
    }
    return fixedString(xdrs, def->name, confNameSize) && fixedString(xdrs, def->des, resourceDescSize) &&
           xdr_int(xdrs, &def->valueType) && xdr_int(xdrs, &def->orderType) && xdr_int(xdrs, &def->flags) &&
           xdr_int(xdrs, &def->interval);
}

bool_t xdr_clusterConf(XDR* xdrs, clusterConf* conf, VAKHeader* hdr)
{
    if (xdrs == nullptr || conf == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        // The definitions keep their texts inside the table, so one free releases them all.
        free(conf->resTable);
        conf->resTable = nullptr;
        conf->nRes = 0;
        return TRUE;
    }
    const bool decoding = xdrs->x_op == XDR_DECODE;
    // The counts are handled in locals. During a decode, conf keeps zero counts and a null table
    // until every part has been read.
    int32_t nRes = conf->nRes;
    int32_t nTypes = conf->nTypes;
    int32_t nModels = conf->nModels;
    if (decoding) {
        conf->resTable = nullptr;
        conf->nRes = conf->nTypes = conf->nModels = 0;
    } else if (nRes < 0 || (nRes > 0 && conf->resTable == nullptr) || nTypes < 0 || nTypes > maxHostTypes ||
               nModels < 0 || nModels > maxHostModels) {
        return FALSE;
    }
    if (!xdr_int(xdrs, &nRes)) {
        return FALSE;
    }
    // On encode this is the caller's table. On decode it is null here and is replaced by a new one
    // below.
    resourceDef* table = conf->resTable;
    if (decoding) {
        // A framed definition holds at least its frame, two names and four ints.
        if (!countFits(xdrs, nRes, 4 + 8 + 16) || (table = zeroed<resourceDef>(nRes)) == nullptr) {
            return FALSE;
        }
    }
    bool ok = true;
    for (int32_t i = 0; ok && i < nRes; i++) {
        ok = xdr_lenPrefixedElem(xdrs, &table[i], hdr, xdr_resourceDef);
    }
    // The fixed tables hold 128 types and 1026 models; a reply with more is refused.
    ok = ok && xdr_int(xdrs, &nTypes) && nTypes >= 0 && nTypes <= maxHostTypes;
    for (int32_t i = 0; ok && i < nTypes; i++) {
        ok = fixedString(xdrs, conf->hostTypes[i], confNameSize);
    }
    ok = ok && xdr_int(xdrs, &nModels) && nModels >= 0 && nModels <= maxHostModels;
    for (int32_t i = 0; ok && i < nModels; i++) {
        ok = fixedString(xdrs, conf->hostModels[i], confNameSize);
    }
    // The factors carry no count of their own. Their number is the model count read just before.
    ok = ok && xdr_int(xdrs, &conf->numUsrIndx) && xdr_int(xdrs, &conf->numIndx) &&
         floatRun(xdrs, conf->cpuFactor, nModels);
    if (ok && gate(xdrs, hdr) >= 8) {
        for (int32_t i = 0; ok && i < nModels; i++) {
            ok = fixedString(xdrs, conf->hostArchs[i], hostArchSize);
        }
        ok = ok && intRun(xdrs, conf->modelRefs, nModels);
    } else if (ok && decoding) {
        // A sender below version 8 gives no architectures or references. Defaults go into every
        // slot of the tables, not just the first nModels, so no old value remains.
        for (int i = 0; i < maxHostModels; i++) {
            conf->hostArchs[i][0] = '\0';
            conf->modelRefs[i] = 1;
        }
    }
    // On encode the table belongs to the caller, so this return must come before the free below.
    if (!decoding) {
        return ok ? TRUE : FALSE;
    }
    if (!ok) {
        free(table);
        return FALSE;
    }
    conf->resTable = table;
    conf->nRes = nRes;
    conf->nTypes = nTypes;
    conf->nModels = nModels;
    return TRUE;
}

// ---- configuration text ----

bool_t xdr_confFileText(XDR* xdrs, confFileText* rec, VAKHeader* hdr)
{
    if (xdrs == nullptr || rec == nullptr) {
        return FALSE;
    }
    switch (xdrs->x_op) {
    case XDR_FREE:
        free(rec->text);
        rec->text = nullptr;
        freeStrings(rec->strings, rec->nStrings);
        rec->strings = nullptr;
        return TRUE;
    case XDR_ENCODE: {
        // The text is sent only when textLength is above 0, and the decoder makes the same test.
        // The length must therefore agree with the text, or the two sides lose step.
        if (!fixedString(xdrs, rec->fileName, confFileNameSize) || !xdr_int(xdrs, &rec->textLength) ||
            (rec->textLength > 0 && !xdr_varString(xdrs, &rec->text))) {
            return FALSE;
        }
        // No list (-1) goes out as an empty one.
        int32_t n = rec->nStrings > 0 ? rec->nStrings : 0;
        return xdr_int(xdrs, &n) && varStrings(xdrs, rec->strings, n);
    }
    case XDR_DECODE:
        break;
    }
    rec->text = nullptr;
    rec->strings = nullptr;
    // -1 means that the sender gave no list, while 0 means that it gave an empty one.
    rec->nStrings = -1;
    if (!fixedString(xdrs, rec->fileName, confFileNameSize) || !xdr_int(xdrs, &rec->textLength) ||
        (rec->textLength > 0 && !xdr_varString(xdrs, &rec->text))) {
        return FALSE;
    }
    // Below version 18 the record ends after the text. Reading on would take the following bytes
    // for a count.
    if (version(hdr) < 18) {
        return TRUE;
    }
    int32_t n = 0;
    if (!xdr_int(xdrs, &n) || !countFits(xdrs, n, 4)) {
        release(xdr_confFileText, rec, hdr);
        return FALSE;
    }
    // An empty list leaves strings null and sets nStrings to 0.
    if (n > 0) {
        char** strings = zeroed<char*>(n);
        if (strings == nullptr || !varStrings(xdrs, strings, n)) {
            // The array is not yet in the record, so it is freed here, and release() then frees
            // the text.
            freeStrings(strings, n);
            release(xdr_confFileText, rec, hdr);
            return FALSE;
        }
        rec->strings = strings;
    }
    rec->nStrings = n;
    return TRUE;
}

// ---- list bodies ----

bool_t xdr_nameValueList(XDR* xdrs, nameValueList* list, VAKHeader* hdr)
{
    (void)hdr;
    if (xdrs == nullptr || list == nullptr) {
        return FALSE;
    }
    return pairs(xdrs, &list->count, &list->names, &list->values);
}

bool_t xdr_stringList(XDR* xdrs, stringList* list, VAKHeader* hdr)
{
    (void)hdr;
    if (xdrs == nullptr || list == nullptr) {
        return FALSE;
    }
    switch (xdrs->x_op) {
    case XDR_FREE:
        freeStrings(list->strings, list->count);
        list->strings = nullptr;
        list->count = 0;
        return TRUE;
    case XDR_ENCODE:
        // Count first, then each string. The decoder needs the count to size its array.
        return list->count >= 0 && xdr_int(xdrs, &list->count) && varStrings(xdrs, list->strings, list->count);
    case XDR_DECODE:
        break;
    }
    list->count = 0;
    list->strings = nullptr;
    int32_t n = 0;
    if (!xdr_int(xdrs, &n)) {
        return FALSE;
    }
    char** strings = decodeVarStrings(xdrs, n);
    if (strings == nullptr) {
        return FALSE;
    }
    list->strings = strings;
    list->count = n;
    return TRUE;
}

bool_t xdr_namedValueList(XDR* xdrs, namedValueList* list, VAKHeader* hdr)
{
    (void)hdr;
    if (xdrs == nullptr || list == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        free(list->name);
        list->name = nullptr;
        return pairs(xdrs, &list->count, &list->names, &list->values);
    }
    if (!xdr_varString(xdrs, &list->name)) {
        if (xdrs->x_op == XDR_DECODE) {
            // pairs() has not run yet, so its fields may still hold old values. They are cleared
            // here to keep a later free from following them.
            list->count = 0;
            list->names = list->values = nullptr;
        }
        return FALSE;
    }
    if (!pairs(xdrs, &list->count, &list->names, &list->values)) {
        // pairs() has already released its own arrays after a failed decode, which leaves only the
        // name to free.
        if (xdrs->x_op == XDR_DECODE) {
            free(list->name);
            list->name = nullptr;
        }
        return FALSE;
    }
    return TRUE;
}

bool_t xdr_stringArg(XDR* xdrs, stringArg* arg, VAKHeader* hdr)
{
    (void)hdr;
    if (xdrs == nullptr || arg == nullptr) {
        return FALSE;
    }
    return xdr_varString(xdrs, &arg->text);
}

// ---- passwords ----

namespace {

// One password field: 64 counted bytes on encode; at most 64 on decode, the
// rest of the field zero.
bool_t passwdField(XDR* xdrs, char* field)
{
    if (xdrs->x_op == XDR_FREE) {
        return TRUE;
    }
    char* p = field;
    // On encode the full 64 bytes are sent whatever the field holds, so the count does not show
    // the length of the password.
    u_int n = passwdFieldSize;
    if (xdrs->x_op == XDR_DECODE) {
        // A sender may give fewer than 64 bytes. After 8 bytes, for example, the other 56 are zero
        // and not left over from an earlier request.
        memset(field, 0, passwdFieldSize);
    }
    if (!xdr_bytes(xdrs, &p, &n, passwdFieldSize)) {
        if (xdrs->x_op == XDR_DECODE) {
            // A failed read may have written part of the field, so it is wiped again.
            memset(field, 0, passwdFieldSize);
        }
        return FALSE;
    }
    return TRUE;
}

}  // namespace

bool_t xdr_passwdReq(XDR* xdrs, passwdReq* req, VAKHeader* hdr)
{
    (void)hdr;
    if (xdrs == nullptr || req == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // Cleared so that a failed decode does not leave an old pointer in the request.
        req->userName = nullptr;
    }
    if (!xdr_varString(xdrs, &req->userName)) {
        return FALSE;
    }
    if (!passwdField(xdrs, req->field1) || !passwdField(xdrs, req->field2)) {
        // Both password fields lie inside the record, so the user name is the only memory to give
        // back.
        if (xdrs->x_op == XDR_DECODE) {
            free(req->userName);
            req->userName = nullptr;
        }
        return FALSE;
    }
    return TRUE;
}

bool_t xdr_passwdAuthReq(XDR* xdrs, passwdAuthReq* req, VAKHeader* hdr)
{
    if (xdrs == nullptr || req == nullptr) {
        return FALSE;
    }
    if (!xdr_passwdReq(xdrs, &req->req, hdr)) {
        return FALSE;
    }
    if (!xdr_authRecord(xdrs, &req->auth, hdr)) {
        if (xdrs->x_op == XDR_DECODE) {
            // The first part was decoded in full and owns a user name. It is released so that a
            // failed call leaves nothing for the caller to free.
            release(xdr_passwdReq, &req->req, hdr);
        }
        return FALSE;
    }
    return TRUE;
}

// ---- host load status ----

bool_t xdr_hostLoadStatus(XDR* xdrs, hostLoadStatus* rec, VAKHeader* hdr)
{
    (void)hdr;
    if (xdrs == nullptr || rec == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        return TRUE;
    }
    // The layout is the same for every version and has no counts, so the order and the array
    // lengths are the whole format. Everything is stored inside the record, and free mode has
    // nothing to do.
    return xdr_int(xdrs, &rec->value1) && xdr_int(xdrs, &rec->value2) &&
           floatRun(xdrs, rec->loadsA, loadStatusValues) && floatRun(xdrs, rec->loadsB, loadStatusValues) &&
           intRun(xdrs, rec->triple1, 3) && intRun(xdrs, rec->triple2, 3) && intRun(xdrs, rec->triple3, 3) &&
           fixedString(xdrs, rec->name1, hostNameFieldSize) && fixedString(xdrs, rec->name2, hostNameFieldSize) &&
           fixedString(xdrs, rec->text, 256);
}

// ---- size estimates ----

int stringListSize_(const stringList* list)
{
    if (list == nullptr) {
        return 0;
    }
    // Starts at 8 and adds one estimate per string. A list of "abc" and a null string gives 8 + 12
    // + 8 = 28. With a null array only the 8 remains.
    int size = 8;
    for (int32_t i = 0; i < list->count && list->strings != nullptr; i++) {
        size += strSize(list->strings[i]);
    }
    return size;
}

int bodySizeEst1_(const char* text1, const char* text2, int a, int b)
{
    // With a = 2, b = 1 and two null texts, this gives 8 + 8 + 8 + 8 + 298 = 330.
    return 4 * a + 8 * b + strSize(text1) + strSize(text2) + 298;
}

int bodySizeEst2_(int n)
{
    // For n = 3 the result is 24 + 284 = 308.
    return 8 * n + 284;
}
