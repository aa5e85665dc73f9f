// QEV host bodies.
#include "comm/wire/qev_host.h"

#include <cstdlib>
#include <cstring>

#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "comm/wire/codecs.h"
#include "comm/wire/xdrutil.h"
#include "naming/sockaddr.h"

using qevxdr::blockLayout;
using qevxdr::countFits;
using qevxdr::decodeStrArray;
using qevxdr::fixedString;
using qevxdr::gate;
using qevxdr::floatRun;
using qevxdr::intRun;
using qevxdr::version;

namespace {

// Storage the decoders keep until their next decode.
char* nameBlock = nullptr;          // names of the last name tables
void* hostBlock = nullptr;          // records of the last host-information reply
// Kept in step with hostBlock, because releaseHostBlock needs the number of records to clear their
// topology trees.
int32_t hostBlockCount = 0;
// Decoded replies point straight into storage like this, so the next decode of the same kind, or
// the matching free function, ends the life of what a caller still holds.
placeEntry* placeCache = nullptr;   // entries of the last placement reply
void* loadBlock = nullptr;          // the last host-load reply
// Kept apart from placeCache although the element type is the same, so that decoding a load
// adjustment does not invalidate a placement reply.
placeEntry* loadAdjCache = nullptr; // entries of the last load-adjustment request

constexpr int nameSlot = confNameSize;   // 40 bytes per name in the block
constexpr int hostAddrWire = hostAddrTextSize;

// Smallest wire size of one framed host record: the frame word, an empty
// host name, the type-and-model and count words and the five ints.
constexpr int64_t minHostWire = 4 + 4 + 12 + 20;

// Drops every pointer into the name block together with the counts, so the tables cannot be walked
// after that block is gone. The CPU factors are left as they are, since nModels 0 already hides
// them.
void emptyTables(nameTables* t)
{
    t->nResources = 0;
    t->resourceNames = nullptr;
    t->nTypes = 0;
    t->nModels = 0;
    memset(t->typeNames, 0, sizeof(t->typeNames));
    memset(t->modelNames, 0, sizeof(t->modelNames));
}

// What hangs below a record's topology node is not part of the block, so the trees are cleared
// while the records can still be read. With no block held, this does nothing but reset the two
// variables.
void releaseHostBlock()
{
    if (hostBlock != nullptr) {
        freeHostRecTopo_(hostBlockCount, static_cast<shortHInfo*>(hostBlock));
        free(hostBlock);
    }
    hostBlock = nullptr;
    hostBlockCount = 0;
}

// The limit itself is a legal result and stands for every index out of range: with limit 25, both
// -1 and 30 become 25, and 25 stays 25.
int32_t clampIndex(int32_t index, int limit)
{
    return (index < 0 || index > limit) ? limit : index;
}

// Kind 0 marks an empty node, the same value the release code writes back into a cleared root.
bool hasTree(const shortHInfo* rec)
{
    return rec->topology != nullptr && rec->topology->kind != 0;
}

// Codes one host record in either direction, with the type and model, and valueB and valueA, each
// packed in pairs into one word. The arrays must be set up by the caller before a decode, and the
// number of thresholds comes in through nIndices because the record does not carry it.
bool_t shortHInfoBody(XDR* xdrs, shortHInfo* rec, VAKHeader* hdr, int32_t* nIndices, bool withTopo)
{
    if (xdrs == nullptr || rec == nullptr || nIndices == nullptr || *nIndices < 0) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        // The root node is kept and marked empty, not freed, since in a decoded reply it lies
        // inside the host block. Without withTopo the node is not touched.
        if (withTopo && rec->topology != nullptr) {
            clearTopoNode_(rec->topology);
            rec->topology->kind = 0;
            rec->topology->id = 0;
        }
        return TRUE;
    }
    const int ver = gate(xdrs, hdr);
    const bool encoding = xdrs->x_op == XDR_ENCODE;
    uint32_t typeModel = 0;
    uint32_t counts = 0;
    // A null pointer or a text starting with a dash means there are no windows to send. An empty
    // string does not count as none and is sent.
    const bool sendWindows = rec->runWindows != nullptr && rec->runWindows[0] != '-';
    if (encoding) {
        // The index limits follow the version the record is encoded with.
        const int encVer = version(hdr);
        const uint32_t t = static_cast<uint32_t>(clampIndex(rec->typeIndex, hostTypeLimit_(encVer)));
        const uint32_t m = static_cast<uint32_t>(clampIndex(rec->modelIndex, hostModelLimit_(encVer)));
        // Type 3 and model 7 give 0x00030007. The top bit is kept free of the type so that it can
        // announce the run-window text: with windows the word becomes 0x80030007.
        typeModel = ((t & 0x7FFFu) << 16) | (m & 0xFFFFu);
        if (sendWindows) {
            typeModel |= 0x80000000u;
        }
        // valueB 2 and valueA 5 give 0x00020005. Each half keeps 16 bits, so 70000 travels as
        // 4464; hostTrailers sends valueB again in full from version 7.
        counts = ((static_cast<uint32_t>(rec->valueB) & 0xFFFFu) << 16) |
                 (static_cast<uint32_t>(rec->valueA) & 0xFFFFu);
        if (zrDebugClass & LC_TRACE) {
            zr_syslog(LOG_DEBUG2, "xdr_shortHInfo: host <%s>  type = %d, model = %d", rec->hostName,
                      static_cast<int>(typeModel >> 16), static_cast<int>(typeModel & 0xFFFFu));
        }
    } else if (rec->runWindows == nullptr) {
        return FALSE;   // the caller gives the run-window buffer
    }
    if (!fixedString(xdrs, rec->hostName, hostNameFieldSize) || !xdr_u_int(xdrs, &typeModel) ||
        !xdr_u_int(xdrs, &counts) || !xdr_int(xdrs, &rec->resourceMask)) {
        return FALSE;
    }
    if (encoding) {
        if (sendWindows && !fixedString(xdrs, rec->runWindows, runWindowSize)) {
            return FALSE;
        }
    } else {
        // The top bit decides whether the text is on the wire at all. It has to be read at this
        // point, before the thresholds, or everything after it would be taken from the wrong
        // place.
        if (typeModel & 0x80000000u) {
            if (!fixedString(xdrs, rec->runWindows, runWindowSize)) {
                return FALSE;
            }
        } else {
            // The dash is what the encoder takes as no windows, so a decoded record can be encoded
            // again with the same meaning.
            strcpy(rec->runWindows, "-");
        }
        rec->typeIndex = static_cast<int32_t>((typeModel >> 16) & 0x7FFFu);
        rec->modelIndex = static_cast<int32_t>(typeModel & 0xFFFFu);
        rec->valueB = static_cast<int32_t>(counts >> 16);
        rec->valueA = static_cast<int32_t>(counts & 0xFFFFu);
    }
    if (!floatRun(xdrs, rec->thresholds, *nIndices) || !xdr_int(xdrs, &rec->flags) ||
        !xdr_int(xdrs, &rec->rexPri) || !xdr_int(xdrs, &rec->valueE) || !xdr_int(xdrs, &rec->valueC) ||
        !xdr_int(xdrs, &rec->valueD)) {
        return FALSE;
    }
    if (ver >= 4) {
        if (!xdr_int(xdrs, &rec->nBitmapWords)) {
            return FALSE;
        }
        // The peer's word count must fit the arrays the caller set up.
        if (rec->nBitmapWords < 0 || (!encoding && rec->nBitmapWords > rec->bitmapWordsMax) ||
            !intRun(xdrs, rec->resourceBitmap, rec->nBitmapWords) || !xdr_int(xdrs, &rec->valueF)) {
            // The refused count must not stay in the record, because later loops walk the bitmaps
            // by it. With room for 4 words, for instance, a peer's count of 5 ends here.
            if (!encoding) {
                rec->nBitmapWords = 0;
            }
            return FALSE;
        }
    } else if (!encoding) {
        // A peer below version 4 sends no bitmap, so the record is left with resourceMask alone
        // and the array pointer is dropped.
        rec->nBitmapWords = 0;
        rec->resourceBitmap = nullptr;
        rec->valueF = 0;
    }
    // The second bitmap has no count of its own and uses that of the first. In a host-information
    // reply the same words come once more in hostTrailers.
    if (ver >= 24) {
        if (encoding && rec->resourceBitmap2 == nullptr) {
            // No second list: the words go out as zeros.
            int32_t zero = 0;
            for (int32_t i = 0; i < rec->nBitmapWords; i++) {
                if (!xdr_int(xdrs, &zero)) {
                    return FALSE;
                }
            }
        } else if (!intRun(xdrs, rec->resourceBitmap2, rec->nBitmapWords)) {
            return FALSE;
        }
    }
    if (withTopo && ver >= 26) {
        // One word tells whether a tree follows; an absent or empty tree goes out as 0 with
        // nothing behind it.
        int32_t present = encoding && hasTree(rec) ? 1 : 0;
        if (!xdr_int(xdrs, &present)) {
            return FALSE;
        }
        if (present == 1) {
            // The caller must have provided a node to decode into. A tree that arrives without one
            // fails the record.
            if (rec->topology == nullptr || !xdr_topoNode(xdrs, rec->topology)) {
                return FALSE;
            }
        }
    }
    return TRUE;
}

// The address of a host as its numeric text (no port); empty when it cannot
// be formatted.
bool_t hostAddress(XDR* xdrs, shortHInfo* rec)
{
    char text[64];
    if (xdrs->x_op == XDR_ENCODE) {
        // A text that would not fit the field with its end byte is sent as empty too, because a
        // cut address would name another host or none.
        if (sockaddr_ntop(reinterpret_cast<const struct sockaddr*>(&rec->address), text, sizeof(text), 0) ==
                nullptr ||
            strlen(text) >= static_cast<size_t>(hostAddrWire)) {
            text[0] = '\0';
        }
        return fixedString(xdrs, text, hostAddrWire);
    }
    if (!fixedString(xdrs, text, hostAddrWire)) {
        return FALSE;
    }
    // An empty text is valid and leaves the address all zero. A text that cannot be parsed fails
    // the decode, and the address is zeroed again so that no half-written one remains.
    memset(&rec->address, 0, sizeof(rec->address));
    if (text[0] != '\0' && sockaddr_pton(reinterpret_cast<struct sockaddr*>(&rec->address), text) != 0) {
        memset(&rec->address, 0, sizeof(rec->address));
        return FALSE;
    }
    return TRUE;
}

// Lays out one zeroed block for the records of a host-information reply and
// their arrays; null when a count is negative, the sizes overflow or memory
// runs out.
shortHInfo* newHostBlock(int32_t nHosts, int32_t nIndices, int32_t nResources)
{
    if (nResources < 0 || nIndices < 0) {
        return nullptr;
    }
    // Each division rounds down, so 2 is added to make up for both. For 70 resources and 11 load
    // indices this is 2 + 0 + 2 = 4 words for each bitmap.
    const int64_t words = static_cast<int64_t>(nResources) / 32 + nIndices / 32 + 2;
    if (words > INT32_MAX) {
        return nullptr;
    }
    // The parts are laid end to end from the strictest alignment to the loosest. These conditions
    // make the nodes start aligned after any number of records, and the floats after any number of
    // nodes; a new part must keep to that order.
    static_assert(sizeof(shortHInfo) % alignof(topoNode) == 0 && sizeof(topoNode) % alignof(float) == 0);
    blockLayout layout;
    const size_t recsAt = layout.add(nHosts, sizeof(shortHInfo));
    const size_t nodesAt = layout.add(nHosts, sizeof(topoNode));
    const size_t floatsAt = layout.add(nHosts, sizeof(float), nIndices);
    const size_t intsAt = layout.add(nHosts, 2 * sizeof(int32_t), words);
    const size_t textsAt = layout.add(nHosts, runWindowSize);
    if (!layout.ok()) {
        return nullptr;
    }
    // The extra byte keeps the size above zero, so a null result means lack of memory even when
    // the reply has no hosts.
    char* block = static_cast<char*>(calloc(1, layout.size() + 1));
    if (block == nullptr) {
        return nullptr;
    }
    const size_t n = static_cast<size_t>(nHosts);
    auto* recs = reinterpret_cast<shortHInfo*>(block + recsAt);
    auto* nodes = reinterpret_cast<topoNode*>(block + nodesAt);
    auto* floats = reinterpret_cast<float*>(block + floatsAt);
    auto* ints = reinterpret_cast<int32_t*>(block + intsAt);
    char* texts = block + textsAt;
    for (size_t i = 0; i < n; i++) {
        shortHInfo* r = &recs[i];
        // Each record gets a root node inside the block, so xdr_shortHInfo has a place to decode a
        // tree into without allocating the root.
        initTopoNode_(&nodes[i]);
        r->topology = &nodes[i];
        r->thresholds = floats + i * static_cast<size_t>(nIndices);
        // The two bitmaps of a host lie side by side. With 4 words each, host 1 has its first at
        // word 8 and its second at word 12.
        r->resourceBitmap = ints + (2 * i) * static_cast<size_t>(words);
        r->resourceBitmap2 = ints + (2 * i + 1) * static_cast<size_t>(words);
        // This is the limit shortHInfoBody holds the peer's word count against, so it must match
        // the space laid out above.
        r->bitmapWordsMax = static_cast<int32_t>(words);
        r->runWindows = texts + i * runWindowSize;
    }
    return recs;
}

// Codes the fields that follow all the framed records, one group after another, each group running
// over all hosts. The groups stand in rising order of version, and both directions must walk them
// in this same order. When decoding, groups an older peer does not send get fixed values or keep
// the zeros of the block.
bool_t hostTrailers(XDR* xdrs, hostInfoReply* reply, int ver)
{
    const bool decoding = xdrs->x_op == XDR_DECODE;
    shortHInfo* hosts = reply->hosts;
    const int32_t n = reply->nHosts;
    if (ver >= 7) {
        for (int32_t i = 0; i < n; i++) {
            // Replaces the 16-bit half read from the record: a valueB of 70000 arrived there as
            // 4464 and becomes 70000 here.
            if (!xdr_int(xdrs, &hosts[i].valueB)) {
                return FALSE;
            }
        }
    }
    if (ver >= 14) {
        for (int32_t i = 0; i < n; i++) {
            shortHInfo* h = &hosts[i];
            // The decoder reads nBitmapWords words for this host in any case, so a missing bitmap
            // has to be sent as that many zeros.
            if (!decoding && h->resourceBitmap2 == nullptr) {
                int32_t zero = 0;
                for (int32_t w = 0; w < h->nBitmapWords; w++) {
                    if (!xdr_int(xdrs, &zero)) {
                        return FALSE;
                    }
                }
            } else if (!intRun(xdrs, h->resourceBitmap2, h->nBitmapWords)) {
                return FALSE;
            }
        }
    } else if (decoding) {
        for (int32_t i = 0; i < n; i++) {
            if (hosts[i].resourceBitmap2 != nullptr) {
                memset(hosts[i].resourceBitmap2, 0, sizeof(int32_t) * static_cast<size_t>(hosts[i].bitmapWordsMax));
            }
        }
    }
    if (ver >= 15) {
        for (int32_t i = 0; i < n; i++) {
            if (!xdr_int(xdrs, &hosts[i].valueG) || !xdr_int(xdrs, &hosts[i].valueH)) {
                return FALSE;
            }
        }
    } else if (decoding) {
        for (int32_t i = 0; i < n; i++) {
            hosts[i].valueG = 2;
            hosts[i].valueH = 1;
        }
    }
    // Below version 16 nothing is read, and the addresses of a decoded reply stay zero as the
    // block was allocated.
    if (ver >= 16) {
        for (int32_t i = 0; i < n; i++) {
            if (!hostAddress(xdrs, &hosts[i])) {
                return FALSE;
            }
        }
    }
    if (ver >= 18) {
        for (int32_t i = 0; i < n; i++) {
            if (!xdr_int(xdrs, &hosts[i].valueI) || !xdr_int(xdrs, &hosts[i].valueJ) ||
                !xdr_int(xdrs, &hosts[i].valueK)) {
                return FALSE;
            }
        }
    } else if (decoding) {
        for (int32_t i = 0; i < n; i++) {
            hosts[i].valueI = -1;
            // Copies valueH, so this group must come after the version 15 group has read or
            // defaulted it. From a version 14 peer valueH is 1, and valueJ becomes 1 as well.
            hosts[i].valueJ = hosts[i].valueH;
            hosts[i].valueK = -1;
        }
    }
    return TRUE;
}

}  // namespace

// The result serves as the largest index allowed and also as the substitute for one out of range.
// A version 5 peer therefore gets type 25 for a type index of 40.
int hostTypeLimit_(int ver)
{
    return ver < 6 ? 25 : maxHostTypes;
}

// Version 5 gives 30, version 17 gives 128 and version 18 gives the full table size. These limits
// apply to the index in a host record; xdr_nameTables checks its counts against the full sizes for
// every version.
int hostModelLimit_(int ver)
{
    if (ver < 6) {
        return 30;
    }
    return ver < 18 ? 128 : maxHostModels;
}

// The encoder, the decoder's size check and the block layout all take the word count from here, so
// they stay in agreement. 11 indices need 2 words and 32 need 3.
int loadStatusWords_(int32_t nIndices)
{
    return nIndices < 0 ? 0 : nIndices / 32 + 2;
}

// ---- host-list request ----

bool_t xdr_hostListReq(XDR* xdrs, hostListReq* req, VAKHeader* hdr)
{
    (void)hdr;
    if (xdrs == nullptr || req == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        if (req->names != nullptr) {
            // In free mode this releases the strings; the array that held them is released
            // separately on the next line.
            xdr_strArray(xdrs, req->names, hostNameFieldSize, req->nNames);
            free(req->names);
        }
        req->names = nullptr;
        req->nNames = 0;
        return TRUE;
    }
    const bool decoding = xdrs->x_op == XDR_DECODE;
    // Cleared first, so that a decode which stops midway leaves an empty list that free mode can
    // still be given.
    if (decoding) {
        req->hostType[0] = '\0';
        req->requirement[0] = '\0';
        req->names = nullptr;
        req->nNames = 0;
    }
    if (!xdr_int(xdrs, &req->ofWhat) || !xdr_int(xdrs, &req->options) ||
        !fixedString(xdrs, req->hostType, hostTypeFieldSize) || !xdr_int(xdrs, &req->count) ||
        !fixedString(xdrs, req->requirement, requirementSize)) {
        return FALSE;
    }
    // The count is read into a local and reaches the request together with the array, so nNames
    // does not promise names that are not there.
    int32_t n = req->nNames;
    if (!xdr_int(xdrs, &n)) {
        return FALSE;
    }
    if (!decoding) {
        return n >= 0 && (n == 0 || req->names != nullptr) && xdr_strArray(xdrs, req->names, hostNameFieldSize, n);
    }
    char** names = decodeStrArray(xdrs, n, hostNameFieldSize);
    if (names == nullptr) {
        return FALSE;
    }
    req->names = names;
    req->nNames = n;
    return TRUE;
}

// ---- master name and address ----

bool_t xdr_hostNameAddr(XDR* xdrs, hostNameAddr* rec, VAKHeader* hdr)
{
    (void)hdr;
    if (xdrs == nullptr || rec == nullptr) {
        return FALSE;
    }
    return fixedString(xdrs, rec->hostName, hostNameFieldSize) && xdr_rawInt(xdrs, &rec->addr) &&
           xdr_rawShort(xdrs, &rec->port);
}

// ---- name tables ----

bool_t xdr_nameTables(XDR* xdrs, nameTables* t, VAKHeader* hdr)
{
    (void)hdr;
    if (xdrs == nullptr || t == nullptr) {
        return FALSE;
    }
    switch (xdrs->x_op) {
    case XDR_FREE:
        // Decoded names lie in the codec's own block and encoded ones belong to the caller, so
        // there is nothing to release here.
        return TRUE;
    case XDR_ENCODE: {
        // The counts are checked before the first word goes out, because xdr_nameTables would
        // otherwise index past the fixed type and model arrays.
        if (t->nResources < 0 || t->nTypes < 0 || t->nTypes > maxHostTypes || t->nModels < 0 ||
            t->nModels > maxHostModels || (t->nResources > 0 && t->resourceNames == nullptr)) {
            return FALSE;
        }
        if (!xdr_int(xdrs, &t->nResources) || !xdr_int(xdrs, &t->nTypes) || !xdr_int(xdrs, &t->nModels)) {
            return FALSE;
        }
        // A null name inside the counted range fails the encode; it is not sent as an empty one.
        auto put = [&](char* name) {
            return name != nullptr && fixedString(xdrs, name, nameSlot);
        };
        for (int32_t i = 0; i < t->nResources; i++) {
            if (!put(t->resourceNames[i])) {
                return FALSE;
            }
        }
        for (int32_t i = 0; i < t->nTypes; i++) {
            if (!put(t->typeNames[i])) {
                return FALSE;
            }
        }
        for (int32_t i = 0; i < t->nModels; i++) {
            if (!put(t->modelNames[i])) {
                return FALSE;
            }
        }
        return floatRun(xdrs, t->cpuFactors, t->nModels);
    }
    case XDR_DECODE:
        break;
    }
    int32_t nRes = 0;
    int32_t nTypes = 0;
    int32_t nModels = 0;
    emptyTables(t);
    if (!xdr_int(xdrs, &nRes) || !xdr_int(xdrs, &nTypes) || !xdr_int(xdrs, &nModels)) {
        return FALSE;
    }
    // The tables hold 128 types and 1026 models; a reply with more is refused.
    // Each count is refused when negative before any sum is taken; then every
    // name takes at least one word and every model one more for its factor.
    if (nRes < 0 || nTypes < 0 || nTypes > maxHostTypes || nModels < 0 || nModels > maxHostModels ||
        !countFits(xdrs, static_cast<int64_t>(nRes) + nTypes + 2 * static_cast<int64_t>(nModels), 4)) {
        return FALSE;
    }
    blockLayout layout;
    // The pointers come first because they need the stricter alignment. The slots follow in wire
    // order, so one running pointer serves all three loops: with 2 resources and 1 type, the first
    // model sits 3 * 40 = 120 bytes into the slots.
    const size_t ptrsAt = layout.add(nRes, sizeof(char*));
    const size_t slotsAt = layout.add(static_cast<int64_t>(nRes) + nTypes + nModels, nameSlot);
    if (!layout.ok()) {
        return FALSE;
    }
    // The old block is given up only after the counts have passed, so a reply refused before this
    // point leaves earlier tables readable. From here on, tables from an earlier decode point to
    // released memory.
    free(nameBlock);
    nameBlock = nullptr;
    char* block = static_cast<char*>(calloc(1, layout.size() + 1));
    if (block == nullptr) {
        return FALSE;
    }
    auto** resNames = reinterpret_cast<char**>(block + ptrsAt);
    char* slot = block + slotsAt;
    bool ok = true;
    for (int32_t i = 0; ok && i < nRes; i++, slot += nameSlot) {
        resNames[i] = slot;
        ok = fixedString(xdrs, slot, nameSlot);
    }
    for (int32_t i = 0; ok && i < nTypes; i++, slot += nameSlot) {
        t->typeNames[i] = slot;
        ok = fixedString(xdrs, slot, nameSlot);
    }
    for (int32_t i = 0; ok && i < nModels; i++, slot += nameSlot) {
        t->modelNames[i] = slot;
        ok = fixedString(xdrs, slot, nameSlot);
    }
    // The type and model pointers already lead into the block at this point, so the tables must be
    // emptied along with it.
    if (!ok || !floatRun(xdrs, t->cpuFactors, nModels)) {
        free(block);
        emptyTables(t);
        return FALSE;
    }
    // The codec takes the block over, and the counts are set, only when every name and factor has
    // been read. Nonzero counts thus mean complete tables.
    nameBlock = block;
    t->nResources = nRes;
    t->resourceNames = resNames;
    t->nTypes = nTypes;
    t->nModels = nModels;
    return TRUE;
}

// ---- host records ----

bool_t xdr_shortHInfo(XDR* xdrs, shortHInfo* rec, VAKHeader* hdr, int32_t* nIndices)
{
    return shortHInfoBody(xdrs, rec, hdr, nIndices, true);
}

// Without the tree, the version 26 word that announces it is neither written nor read, so both
// ends have to use the same one of these two forms.
bool_t xdr_shortHInfoNoTopo(XDR* xdrs, shortHInfo* rec, VAKHeader* hdr, int32_t* nIndices)
{
    return shortHInfoBody(xdrs, rec, hdr, nIndices, false);
}

// The two counts and the name tables go first, since a decoder needs the number of resources to
// size the bitmaps. The framed host records follow, then the trailing groups. The caller supplies
// the tables record in both directions.
bool_t xdr_hostInfoReply(XDR* xdrs, hostInfoReply* reply, VAKHeader* hdr)
{
    if (xdrs == nullptr || reply == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        return TRUE;   // the records belong to the codec until the next decode
    }
    const int ver = gate(xdrs, hdr);
    const bool decoding = xdrs->x_op == XDR_DECODE;
    if (reply->tables == nullptr) {
        return FALSE;
    }
    if (decoding) {
        // The old pointer may lead into the block that this decode is about to release.
        reply->hosts = nullptr;
    } else if (reply->nHosts < 0 || reply->nIndices < 0 || (reply->nHosts > 0 && reply->hosts == nullptr)) {
        return FALSE;
    }
    int32_t nHosts = reply->nHosts;
    int32_t nIndices = reply->nIndices;
    if (!xdr_int(xdrs, &nHosts) || !xdr_int(xdrs, &nIndices) || !xdr_nameTables(xdrs, reply->tables, hdr)) {
        if (decoding) {
            reply->nHosts = 0;
        }
        return FALSE;
    }
    if (decoding) {
        // Stays 0 until the block exists, so every refusal before that leaves an empty reply. With
        // 11 load indices a host needs at least 40 + 44 = 84 bytes of input, which limits the
        // count a peer can claim.
        reply->nHosts = 0;
        reply->nIndices = nIndices;
        // Each host carries at least its fixed words and nIndices thresholds.
        if (nIndices < 0 || !countFits(xdrs, nHosts, minHostWire + 4 * static_cast<int64_t>(nIndices))) {
            return FALSE;
        }
        // Released only after the new count has been accepted. This ends the life of the records
        // handed out by the previous decode.
        releaseHostBlock();
        shortHInfo* hosts = newHostBlock(nHosts, nIndices, reply->tables->nResources);
        if (hosts == nullptr) {
            return FALSE;
        }
        // The records are the first part of the block, so their address is the one to free later.
        hostBlock = hosts;
        hostBlockCount = nHosts;
        reply->hosts = hosts;
        reply->nHosts = nHosts;
    }
    bool ok = true;
    for (int32_t i = 0; ok && i < reply->nHosts; i++) {
        // The number of load indices is passed along because a record does not say how many
        // thresholds it holds.
        ok = xdr_lenPrefixedElem(xdrs, &reply->hosts[i], hdr, xdr_shortHInfo, &nIndices);
    }
    if (ok && hostTrailers(xdrs, reply, ver)) {
        return TRUE;
    }
    // This also clears the trees of hosts already read. The name tables were complete before the
    // hosts began and are left filled.
    if (decoding) {
        releaseHostBlock();
        reply->hosts = nullptr;
        reply->nHosts = 0;
    }
    return FALSE;
}

void freeHostRecTopo_(int count, shortHInfo* records)
{
    if (records == nullptr) {
        return;
    }
    for (int i = 0; i < count; i++) {
        // The root nodes are reset, not freed, so the records can be decoded into or encoded again
        // and then count as having no tree.
        if (records[i].topology != nullptr) {
            clearTopoNode_(records[i].topology);
            records[i].topology->kind = 0;
            records[i].topology->id = 0;
        }
    }
}

// ---- placement ----

bool_t xdr_placeEntry(XDR* xdrs, placeEntry* entry, VAKHeader* hdr)
{
    (void)hdr;
    if (xdrs == nullptr || entry == nullptr) {
        return FALSE;
    }
    return fixedString(xdrs, entry->hostName, hostNameFieldSize) && xdr_int(xdrs, &entry->count);
}

namespace {

// nHosts framed placement entries, decoded into a fresh array that replaces
// *cache (released first); a failure releases the array.
bool_t placeEntries(XDR* xdrs, int32_t* count, placeEntry** entries, placeEntry** cache, VAKHeader* hdr,
                    bool setErrno)
{
    if (xdrs->x_op == XDR_DECODE) {
        // The peer's count is moved aside and the list emptied, so each failure below leaves no
        // entries. An entry takes at least 12 bytes, so 100 of them need 1200 bytes of input.
        const int32_t n = *count;
        *count = 0;
        *entries = nullptr;
        if (!countFits(xdrs, n, 12)) {
            return FALSE;
        }
        // The old entries go once the new count has passed. One spare element is allocated below,
        // so an empty list also gets a non-null array and null is left to mean lack of memory.
        free(*cache);
        *cache = static_cast<placeEntry*>(calloc(static_cast<size_t>(n) + 1, sizeof(placeEntry)));
        if (*cache == nullptr) {
            if (setErrno) {
                zrerrno = ZRE_NO_MEM;
            }
            return FALSE;
        }
        for (int32_t i = 0; i < n; i++) {
            if (!xdr_lenPrefixedElem(xdrs, &(*cache)[i], hdr, xdr_placeEntry)) {
                // The cache pointer must be cleared with the array, or the next decode would free
                // the same memory twice.
                free(*cache);
                *cache = nullptr;
                return FALSE;
            }
        }
        *entries = *cache;
        *count = n;
        return TRUE;
    }
    if (*count < 0 || (*count > 0 && *entries == nullptr)) {
        return FALSE;
    }
    for (int32_t i = 0; i < *count; i++) {
        if (!xdr_lenPrefixedElem(xdrs, &(*entries)[i], hdr, xdr_placeEntry)) {
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

bool_t xdr_placeReply(XDR* xdrs, placeReply* reply, VAKHeader* hdr)
{
    if (xdrs == nullptr || reply == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        // The entries stay with the codec; freePlaceReplyCache_ or the next decode releases them.
        return TRUE;
    }
    if (!xdr_int(xdrs, &reply->nHosts)) {
        if (xdrs->x_op == XDR_DECODE) {
            reply->nHosts = 0;
            reply->entries = nullptr;
        }
        return FALSE;
    }
    return placeEntries(xdrs, &reply->nHosts, &reply->entries, &placeCache, hdr, false);
}

void freePlaceReplyCache_()
{
    free(placeCache);
    placeCache = nullptr;
}

// ---- host load ----

bool_t xdr_loadEntry(XDR* xdrs, loadEntry* entry, VAKHeader* hdr, int32_t* nIndices)
{
    (void)hdr;
    if (xdrs == nullptr || entry == nullptr || nIndices == nullptr || *nIndices < 0) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        return TRUE;
    }
    // The status words precede the loads, and both lengths follow from nIndices. The caller must
    // have set both pointers to arrays of that size.
    return fixedString(xdrs, entry->hostName, hostNameFieldSize) &&
           intRun(xdrs, entry->status, loadStatusWords_(*nIndices)) && floatRun(xdrs, entry->loads, *nIndices);
}

// Sends the two counts, the index names, one framed entry for each host and then two values gated
// by version. A decode puts entries, names, status words and loads into one block that the codec
// keeps, so a caller must copy whatever it needs beyond the next decode.
bool_t xdr_loadReply(XDR* xdrs, loadReply* reply, VAKHeader* hdr)
{
    if (xdrs == nullptr || reply == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        return TRUE;
    }
    const bool decoding = xdrs->x_op == XDR_DECODE;
    int32_t nHosts = reply->nHosts;
    int32_t nIndices = reply->nIndices;
    if (decoding) {
        reply->nHosts = 0;
        reply->nIndices = 0;
        reply->indexNames = nullptr;
        reply->entries = nullptr;
    } else if (nHosts < 0 || nIndices < 0 || (nIndices > 0 && reply->indexNames == nullptr) ||
               (nHosts > 0 && reply->entries == nullptr)) {
        return FALSE;
    }
    if (!xdr_int(xdrs, &nHosts) || !xdr_int(xdrs, &nIndices)) {
        return FALSE;
    }
    if (decoding) {
        // The number of indices is bounded first because it enters the size of a host below.
        if (!countFits(xdrs, nIndices, 4)) {
            return FALSE;
        }
        // Each host carries at least its frame, its name, its status words and its loads.
        const int64_t perHost = 4 + 4 + 4 * (static_cast<int64_t>(loadStatusWords_(nIndices)) + nIndices);
        // With 11 indices a host takes at least 4 + 4 + 4 * (2 + 11) = 60 bytes, so 1000 hosts
        // need 60000 bytes of input.
        if (!countFits(xdrs, nHosts, perHost)) {
            return FALSE;
        }
        blockLayout layout;
        const size_t entriesAt = layout.add(nHosts, sizeof(loadEntry));
        const size_t namesAt = layout.add(nIndices, sizeof(char*));
        const size_t statusAt = layout.add(nHosts, sizeof(int32_t), loadStatusWords_(nIndices));
        const size_t loadsAt = layout.add(nHosts, sizeof(float), nIndices);
        const size_t textAt = layout.add(nIndices, loadIndexNameSize);
        if (!layout.ok()) {
            return FALSE;
        }
        // The previous reply is kept until the new sizes have been accepted; its names and entries
        // are invalid from here on.
        free(loadBlock);
        loadBlock = nullptr;
        char* block = static_cast<char*>(calloc(1, layout.size() + 1));
        if (block == nullptr) {
            return FALSE;
        }
        const size_t h = static_cast<size_t>(nHosts);
        const size_t k = static_cast<size_t>(nIndices);
        const size_t s = static_cast<size_t>(loadStatusWords_(nIndices));
        auto* entries = reinterpret_cast<loadEntry*>(block + entriesAt);
        auto** names = reinterpret_cast<char**>(block + namesAt);
        auto* status = reinterpret_cast<int32_t*>(block + statusAt);
        auto* loads = reinterpret_cast<float*>(block + loadsAt);
        char* text = block + textAt;
        // The names get slots of fixed size in the block, which the loop further down fills from
        // the stream.
        for (size_t i = 0; i < k; i++) {
            names[i] = text + i * loadIndexNameSize;
        }
        for (size_t i = 0; i < h; i++) {
            entries[i].status = status + i * s;
            entries[i].loads = loads + i * k;
        }
        loadBlock = block;
        reply->indexNames = names;
        reply->entries = entries;
    }
    bool ok = true;
    for (int32_t i = 0; ok && i < nIndices; i++) {
        ok = reply->indexNames[i] != nullptr && fixedString(xdrs, reply->indexNames[i], loadIndexNameSize);
    }
    for (int32_t i = 0; ok && i < nHosts; i++) {
        ok = xdr_lenPrefixedElem(xdrs, &reply->entries[i], hdr, xdr_loadEntry, &nIndices);
    }
    // Both values follow the last host, so they can be read only after all the entries. For a peer
    // too old to send them, a decode sets them to 0.
    const int ver = gate(xdrs, hdr);
    if (ok && ver >= 5) {
        ok = xdr_int(xdrs, &reply->value5);
    } else if (decoding) {
        reply->value5 = 0;
    }
    if (ok && ver >= 13) {
        ok = xdr_u_int(xdrs, &reply->value13);
    } else if (decoding) {
        reply->value13 = 0;
    }
    if (!decoding) {
        return ok;
    }
    // The counts in the reply are still 0 from the start of the decode, so clearing the two
    // pointers makes it empty again.
    if (!ok) {
        freeLoadReplyBlock_();
        reply->indexNames = nullptr;
        reply->entries = nullptr;
        return FALSE;
    }
    reply->nHosts = nHosts;
    reply->nIndices = nIndices;
    return TRUE;
}

void freeLoadReplyBlock_()
{
    // The index names, status words and loads of the last decoded reply share this one allocation
    // and go with it.
    free(loadBlock);
    loadBlock = nullptr;
}

// ---- load adjustment ----

bool_t xdr_loadAdjReq(XDR* xdrs, loadAdjReq* req, VAKHeader* hdr)
{
    if (xdrs == nullptr || req == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        req->entries = nullptr;
    }
    if (!xdr_int(xdrs, &req->count) || !fixedString(xdrs, req->requirement, requirementSize)) {
        if (xdrs->x_op == XDR_DECODE) {
            req->count = 0;
        }
        return FALSE;
    }
    // Placement replies use the same entry routine with another cache. The last argument makes
    // this request report a failed allocation through zrerrno.
    return placeEntries(xdrs, &req->count, &req->entries, &loadAdjCache, hdr, true);
}

void freeLoadAdjCache_()
{
    free(loadAdjCache);
    loadAdjCache = nullptr;
}

// ---- reply union ----

bool_t xdr_hostReplyUnion(XDR* xdrs, hostReplyUnion* rec, VAKHeader* hdr)
{
    if (xdrs == nullptr || rec == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        if (rec->reply != nullptr) {
            // Releases the two records the decode branch allocates. Hosts and names stay in the
            // codec's own blocks, and since the tables are freed too, free mode is meant for a
            // decoded record and not for one built around the caller's tables.
            free(rec->reply->tables);
            free(rec->reply);
            rec->reply = nullptr;
        }
        return xdr_optString(xdrs, &rec->text);
    }
    const bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding) {
        rec->reply = nullptr;
        rec->text = nullptr;
    }
    if (!xdr_int(xdrs, &rec->kind)) {
        return FALSE;
    }
    // Any kind other than 0 carries just a text, and kind 0 carries a host-information reply. A
    // decode leaves the member that was not sent null.
    if (rec->kind != 0) {
        return xdr_optString(xdrs, &rec->text);
    }
    if (!decoding) {
        return rec->reply != nullptr && xdr_hostInfoReply(xdrs, rec->reply, hdr);
    }
    auto* reply = static_cast<hostInfoReply*>(calloc(1, sizeof(hostInfoReply)));
    auto* tables = static_cast<nameTables*>(calloc(1, sizeof(nameTables)));
    // One test serves both allocations, since free accepts null for the one that failed.
    if (reply == nullptr || tables == nullptr) {
        free(reply);
        free(tables);
        return FALSE;
    }
    reply->tables = tables;
    // xdr_hostInfoReply has already released its host block when it fails, so only the two records
    // made here remain to be freed.
    if (!xdr_hostInfoReply(xdrs, reply, hdr)) {
        free(tables);
        free(reply);
        return FALSE;
    }
    rec->reply = reply;
    return TRUE;
}

// ---- codec storage ----

void freeNameTablesBlock_()
{
    // Tables decoded earlier keep their counts and pointers, so they must not be read after this
    // call.
    free(nameBlock);
    nameBlock = nullptr;
}

void freeHostInfoBlock_()
{
    // Clears the topology trees before the records go. The names that came with the reply are in a
    // separate block, which freeNameTablesBlock_ releases.
    releaseHostBlock();
}
