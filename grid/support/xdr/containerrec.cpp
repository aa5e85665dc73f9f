// Container records: the execution record (containerSpec), process and usage parts, the
// container record and its list, start and signal requests and replies, the
// container state event, with the kernel API's constructor and destructors.
#include "grid/support/xdr/containerrec.h"

#include <cstdlib>
#include <cstring>

#include "grid/support/xdr/xdrarray.h"
#include "grid/support/xdr/recfree.h"

namespace {

// The smallest wire forms, bounds of decoded counts: a procInfo entry in its
// frame; an int in its frame; a containerInfo in its frame (frame word, seven
// empty strings, ten ints, two 64-bit values, the containerSpec frame with four empty
// strings, two ints and two counts, the procInfo frame with five ints and two
// counts, the usage frame).
constexpr unsigned kMinEntryWire = 4 + 16;
constexpr unsigned kMinFramedIntWire = 4 + 4;
// Adds up to 312 bytes. The containerSpec part counts no limits at all, because specFields accepts
// a limit count of 0 on decode. A claimed count of 1000 records therefore needs at least 312000
// bytes on the wire.
constexpr unsigned kMinContainerInfoWire = 4 + 7 * 4 + 10 * 4 + 2 * 8 + (4 + 32) + (4 + 28) + (4 + 152);

// Gives a plain int the signature of a record routine, so that xdrCountedArray_ can run the
// intList like any list of records. An int owns no memory, so XDR_FREE has nothing to do.
int intRecord(XDR* xdrs, int32_t* v, msgHeader*)
{
    if (xdrs->x_op == XDR_FREE)
        return 1;
    return xdr_int(xdrs, v) ? 1 : 0;
}

// A count of 0 or less reads no limits (all stay unset); more than the record
// holds fails.
int limitCountOk(int32_t count)
{
    // Only the upper bound matters: a negative count passes because the loop in specFields then
    // runs zero times, while a count above the array size would write past `limits`.
    return count <= kContainerLimitCount;
}

// The fields of a containerSpec in wire order; no clean-up.
int specFields(XDR* xdrs, containerSpec* spec, msgHeader* hdr)
{
    // The wire order differs from the numbering of the members: first, fourth, fourthInt, second,
    // secondInt, third. Both directions run this one chain, so a swap here changes the protocol
    // for encode and decode alike.
    if (!xdr_nullString(xdrs, &spec->first) || !xdr_nullString(xdrs, &spec->fourth) ||
        !xdr_int(xdrs, &spec->fourthInt) || !xdr_nullString(xdrs, &spec->second) ||
        !xdr_int(xdrs, &spec->secondInt) || !xdr_nullString(xdrs, &spec->third) ||
        !xdr_puxStringList(xdrs, &spec->strings, hdr))
        return 0;
    // On encode this value is what goes out, so the full set of limits is written each time. On
    // decode xdr_int overwrites it with the sender's count, which has to be checked before it
    // indexes the fixed array.
    int32_t count = kContainerLimitCount;
    if (!xdr_int(xdrs, &count) || !limitCountOk(count))
        return 0;
    // Limits beyond a smaller received count keep their unset value.
    for (int32_t i = 0; i < count; ++i)
        if (!xdr_lenPrefixed(xdrs, &spec->limits[i], hdr, xdr_rlimit))
            return 0;
    return 1;
}

// The texts of a start request, its containerSpec and its token, then the record.
void releaseStartReq(startContainerReq* req)
{
    // Shared by xdr_startContainerReq, which hands it to xdrHeapRecord_ as the release step, and
    // by freeStartContainerReq. Each pointer must be null or a heap block owned by the record.
    if (req == nullptr)
        return;
    free(req->text1);
    free(req->text2);
    free(req->text3);
    free(req->text4);
    free(req->token);
    freeContainerSpec(req->spec);
    free(req);
}

int startReqFields(XDR* xdrs, startContainerReq* req, msgHeader* hdr)
{
    if (!xdr_nullString(xdrs, &req->text1) || !xdr_nullString(xdrs, &req->text2) ||
        !xdr_nullString(xdrs, &req->text3) ||
        !xdr_lenPrefixed(xdrs, &req->spec, hdr, xdr_containerSpec) || !xdr_int(xdrs, &req->number) ||
        !xdr_nullString(xdrs, &req->text4))
        return 0;
    // A negative length, or a positive one without a buffer, is refused before the length word is
    // written; otherwise xdr_opaque would be asked to read from a null token. The fields before it
    // have already gone into the stream by then.
    if (xdrs->x_op == XDR_ENCODE &&
        (req->tokenLength < 0 || (req->tokenLength > 0 && req->token == nullptr)))
        return 0;
    if (!xdr_int(xdrs, &req->tokenLength))
        return 0;
    if (xdrs->x_op == XDR_DECODE) {
        // Cleared before the checks below can fail, so that releasing the half-read request finds
        // either null or the block allocated here.
        req->token = nullptr;
        // XDR pads opaque data to a multiple of 4, so a length of 5 takes 8 bytes. The sum is done
        // in 64 bits because 0x7FFFFFFF rounds up to 0x80000000, which a signed 32-bit int cannot
        // hold.
        const uint64_t padded = (static_cast<uint64_t>(static_cast<uint32_t>(req->tokenLength)) + 3) & ~3ull;
        // Comparing with the bytes left in the stream before malloc keeps a huge claimed length
        // from causing a huge allocation.
        if (req->tokenLength < 0 || padded > gridXdrBytesLeft_(xdrs))
            return 0;
        if (req->tokenLength > 0) {
            req->token = static_cast<char*>(malloc(static_cast<size_t>(req->tokenLength)));
            if (req->token == nullptr)
                return 0;
        }
    }
    // A length of 0 skips both malloc and this call, so an empty token is decoded as a null
    // pointer.
    if (req->tokenLength > 0 && !xdr_opaque(xdrs, req->token, static_cast<u_int>(req->tokenLength)))
        return 0;
    // The tail depends on the header version: below 5 the request ends with the token, version 5
    // adds v5Int, version 6 adds lateInt after it. The version must therefore be set in the header
    // before this runs, and the member of an absent field is left as it was.
    if (hdr->version >= 5 && !xdr_int(xdrs, &req->v5Int))
        return 0;
    if (hdr->version >= 6 && !xdr_int(xdrs, &req->lateInt))
        return 0;
    return 1;
}

int startReplyFields(XDR* xdrs, startContainerReply* reply, msgHeader*)
{
    return xdr_nullString(xdrs, &reply->id) && xdr_int(xdrs, &reply->ints[0]) &&
           xdr_int(xdrs, &reply->ints[1]) && xdr_int(xdrs, &reply->ints[2]) ? 1 : 0;
}

void releaseSignalReq(signalContainerReq* req)
{
    if (req == nullptr)
        return;
    free(req->id);
    free(req);
}

int signalReqFields(XDR* xdrs, signalContainerReq* req, msgHeader*)
{
    return xdr_nullString(xdrs, &req->id) && xdr_int(xdrs, &req->signal) &&
           xdr_int(xdrs, &req->extra) ? 1 : 0;
}

int signalReplyFields(XDR* xdrs, signalContainerReply* reply, msgHeader*)
{
    return xdr_nullString(xdrs, &reply->text);
}

}  // namespace

// ---- record routines -------------------------------------------------------

int xdr_containerSpec(XDR* xdrs, containerSpec** pp, msgHeader* hdr)
{
    if (xdrs == nullptr || pp == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        // Works for a null *pp too, since freeContainerSpec ignores it. Resetting the pointer
        // makes a second free harmless.
        freeContainerSpec(*pp);
        *pp = nullptr;
        return 1;
    case XDR_ENCODE:
        // A missing record cannot be encoded: the wire form has no marker for an absent
        // containerSpec, so null fails here.
        return *pp != nullptr && specFields(xdrs, *pp, hdr) ? 1 : 0;
    case XDR_DECODE:
        break;
    }
    *pp = nullptr;
    // The decode target comes from newContainerSpec rather than a plain calloc, so limits beyond a
    // short received count read as -1. *pp was set to null first and gets the record only after
    // all fields succeed; a record it pointed to before is not released.
    containerSpec* spec = newContainerSpec();
    if (spec == nullptr)
        return 0;
    if (!specFields(xdrs, spec, hdr)) {
        freeContainerSpec(spec);
        return 0;
    }
    *pp = spec;
    return 1;
}

int xdr_procInfoEntry(XDR* xdrs, procInfoEntry* entry, msgHeader*)
{
    if (xdrs == nullptr || entry == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE)
        return 1;
    // Zeroing first means that a decode stopping halfway leaves zeros, not stale numbers, in the
    // remaining values.
    if (xdrs->x_op == XDR_DECODE)
        memset(entry, 0, sizeof *entry);
    for (int32_t& v : entry->values)
        if (!xdr_int(xdrs, &v))
            return 0;
    return 1;
}

int xdr_procInfo(XDR* xdrs, procInfo* proc, msgHeader* hdr)
{
    if (xdrs == nullptr || proc == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        // Neither the entries nor the ints own memory, so freeing the two arrays is enough.
        // Pointers and counts are reset together, so the record reads as empty and can be freed
        // again.
        free(proc->entries);
        free(proc->intList);
        proc->entries = nullptr;
        proc->intList = nullptr;
        proc->entryCount = 0;
        proc->intCount = 0;
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        memset(proc, 0, sizeof *proc);
    int ok = 1;
    // Once `ok` is 0 the && skips the remaining stream calls, so a failure reaches the single
    // clean-up below without moving the stream further.
    for (int32_t& v : proc->ints)
        ok = ok && xdr_int(xdrs, &v);
    ok = ok && xdr_int(xdrs, &proc->fifth) &&
         xdrCountedArray_(xdrs, &proc->entryCount, &proc->entries, hdr, xdr_procInfoEntry, true,
                          kMinEntryWire) &&
         xdrCountedArray_(xdrs, &proc->intCount, &proc->intList, hdr, intRecord, true,
                          kMinFramedIntWire);
    if (ok)
        return 1;
    // Only a decode has allocated the arrays. On a failed encode they still belong to the caller
    // and must stay.
    if (xdrs->x_op == XDR_DECODE)
        xdr_freeRecord(xdr_procInfo, proc, hdr);
    return 0;
}

int xdr_containerUsage(XDR* xdrs, containerUsage* usage, msgHeader*)
{
    if (xdrs == nullptr || usage == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE)
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        memset(usage, 0, sizeof *usage);
    for (double& v : usage->values)
        if (!xdr_double(xdrs, &v))
            return 0;
    return 1;
}

int xdr_containerInfo(XDR* xdrs, containerInfo* info, msgHeader* hdr)
{
    if (xdrs == nullptr || info == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        // Releases what the record holds but not the record, which may be an element inside a
        // containerList array.
        freeContainerInfo(info);
        return 1;
    }
    // Must come before the first field: if decoding stops early, the clean-up frees every pointer
    // in the record, and those not yet reached have to be null.
    if (xdrs->x_op == XDR_DECODE)
        memset(info, 0, sizeof *info);
    // Wire order again, with the spec behind a pointer that its routine allocates, while proc and
    // usage further down are filled in place. Each of the three sits in its own length frame.
    int ok = xdr_nullString(xdrs, &info->id) && xdr_int(xdrs, &info->int2) &&
             xdr_nullString(xdrs, &info->text3) && xdr_nullString(xdrs, &info->text4) &&
             xdr_nullString(xdrs, &info->text5) && xdr_long64(xdrs, &info->long6) &&
             xdr_long64(xdrs, &info->long7) && xdr_nullString(xdrs, &info->text8) &&
             xdr_lenPrefixed(xdrs, &info->spec, hdr, xdr_containerSpec) &&
             xdr_int(xdrs, &info->int10) && xdr_int(xdrs, &info->int11) &&
             xdr_nullString(xdrs, &info->text12);
    for (int32_t& v : info->ints13)
        ok = ok && xdr_int(xdrs, &v);
    ok = ok && xdr_lenPrefixed(xdrs, &info->proc, hdr, xdr_procInfo) &&
         xdr_lenPrefixed(xdrs, &info->usage, hdr, xdr_containerUsage) &&
         xdr_nullString(xdrs, &info->text21) && xdr_int(xdrs, &info->int22);
    if (ok)
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        xdr_freeRecord(xdr_containerInfo, info, hdr);
    return 0;
}

int xdr_containerList(XDR* xdrs, containerList* list, msgHeader* hdr)
{
    if (xdrs == nullptr || list == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        freeContainerInfoArray(list);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        memset(list, 0, sizeof *list);
    // Elements are stored by value in one array. The minimum of 312 bytes per framed element is
    // passed along to bound the decoded count.
    return xdrCountedArray_(xdrs, &list->count, &list->items, hdr, xdr_containerInfo, true,
                            kMinContainerInfoWire);
}

int xdr_startContainerReq(XDR* xdrs, startContainerReq** pp, msgHeader* hdr)
{
    return xdrHeapRecord_(xdrs, pp, hdr, startReqFields, releaseStartReq);
}

int xdr_startContainerReply(XDR* xdrs, startContainerReply** pp, msgHeader* hdr)
{
    return xdrHeapRecord_(xdrs, pp, hdr, startReplyFields, freeContainerStartReply);
}

int xdr_signalContainerReq(XDR* xdrs, signalContainerReq** pp, msgHeader* hdr)
{
    return xdrHeapRecord_(xdrs, pp, hdr, signalReqFields, releaseSignalReq);
}

int xdr_signalContainerReply(XDR* xdrs, signalContainerReply** pp, msgHeader* hdr)
{
    return xdrHeapRecord_(xdrs, pp, hdr, signalReplyFields, freeStringHolder);
}

int xdr_containerStateEvent(XDR* xdrs, containerStateEvent* ev, msgHeader*)
{
    if (xdrs == nullptr || ev == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        freeContainerStateEvent(ev);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        memset(ev, 0, sizeof *ev);
    if (xdr_nullString(xdrs, &ev->id) && xdr_enum(xdrs, &ev->state) &&
        xdr_nullString(xdrs, &ev->text1) && xdr_nullString(xdrs, &ev->text2) &&
        xdr_int(xdrs, &ev->int1) && xdr_int(xdrs, &ev->int2))
        return 1;
    // The texts decoded so far are freed and their pointers set to null, which is why
    // decodeContainerStateEvent needs only a plain free of the record after a failure.
    if (xdrs->x_op == XDR_DECODE)
        freeContainerStateEvent(ev);
    return 0;
}

// Returns a heap event that the caller owns. Releasing it takes two steps, freeContainerStateEvent
// for its texts and then free for the record, because the former leaves the record itself alone.
containerStateEvent* decodeContainerStateEvent(XDR* xdrs, msgHeader* hdr)
{
    auto* ev = static_cast<containerStateEvent*>(calloc(1, sizeof(containerStateEvent)));
    if (ev == nullptr)
        return nullptr;
    // The operation is checked here because xdr_containerStateEvent accepts any: with an encoding
    // stream it would write out the blank event instead of reading one.
    if (xdrs == nullptr || xdrs->x_op != XDR_DECODE || !xdr_containerStateEvent(xdrs, ev, hdr)) {
        free(ev);
        return nullptr;
    }
    return ev;
}

// ---- estimators ------------------------------------------------------------

int containerSpecXdrSize(const containerSpec* spec)
{
    if (spec == nullptr)
        return 0;
    // The 12 covers fourthInt, secondInt and the count word of the string list. The frame word
    // around the spec is not included; callers add it.
    int size = stringXdrSize(spec->first) + stringXdrSize(spec->second) + stringXdrSize(spec->third) +
               stringXdrSize(spec->fourth) + 12;
    // The list's strings without its count word, which the 12 above holds.
    size += puxStringListXdrSize(&spec->strings) - 4;
    // One word for the limit count, then each limit with its frame word. The first limit's size
    // stands for all of them, and all are counted because the encoder sends the full set.
    size += 4 + kContainerLimitCount * (rlimitXdrSize(&spec->limits[0]) + 4);
    return size;
}

int procInfoXdrSize(const procInfo* proc)
{
    if (proc == nullptr)
        return 0;
    // Negative counts are taken as 0, so they cannot pull the estimate below the fixed part.
    const int32_t entries = proc->entryCount > 0 ? proc->entryCount : 0;
    const int32_t ints = proc->intCount > 0 ? proc->intCount : 0;
    // 28 is five ints and two counts; an entry takes 20 with its frame, a list int 8. Two entries
    // and three ints give 28 + 40 + 24 = 92.
    return 28 + 20 * entries + 8 * ints;
}

int containerInfoXdrSize(const containerInfo* info)
{
    // The 220 is made of ten ints (40), two 64-bit values (16), three frame words (12) and the
    // usage values (152). A new fixed field must be added both here and in kMinContainerInfoWire.
    if (info == nullptr)
        return 0;
    // All seven strings of the record (ints, longs, three frame words and
    // the usage bytes make the 220).
    return stringXdrSize(info->id) + stringXdrSize(info->text3) + stringXdrSize(info->text4) +
           stringXdrSize(info->text5) + stringXdrSize(info->text8) + stringXdrSize(info->text12) +
           stringXdrSize(info->text21) + containerSpecXdrSize(info->spec) + procInfoXdrSize(&info->proc) +
           220;
}

int containerListXdrSize(const containerList* list)
{
    if (list == nullptr)
        return 0;
    // Starts with the count word; each element then adds its own size and 4 for its frame. A null
    // array counts as empty whatever `count` says.
    int size = 4;
    if (list->items != nullptr)
        for (int32_t i = 0; i < list->count; ++i)
            size += containerInfoXdrSize(&list->items[i]) + 4;
    return size;
}

int startContainerReqXdrSize(const startContainerReq* req)
{
    if (req == nullptr)
        return 0;
    const int32_t bytes = req->tokenLength > 0 ? req->tokenLength : 0;
    // The token is rounded up to a multiple of 4. The 20 holds number, tokenLength, v5Int, lateInt
    // and the spec's frame word; the two versioned ints are counted for older headers as well,
    // which makes the result up to 8 bytes too high there but still an upper bound.
    return stringXdrSize(req->text1) + stringXdrSize(req->text2) + stringXdrSize(req->text3) +
           containerSpecXdrSize(req->spec) + stringXdrSize(req->text4) + ((bytes + 3) & ~3) + 20;
}

int startContainerReplyXdrSize(const startContainerReply* reply)
{
    return reply == nullptr ? 0 : stringXdrSize(reply->id) + 12;
}

int signalContainerReqXdrSize(const signalContainerReq* req)
{
    return req == nullptr ? 0 : stringXdrSize(req->id) + 8;
}

int signalContainerReplyXdrSize(const signalContainerReply* reply)
{
    return reply == nullptr ? 0 : stringXdrSize(reply->text);
}

int containerStateEventXdrSize(const containerStateEvent* ev)
{
    if (ev == nullptr)
        return 0;
    // The 12 is state, which XDR encodes as a 4-byte int, plus int1 and int2.
    return stringXdrSize(ev->id) + stringXdrSize(ev->text1) + stringXdrSize(ev->text2) + 12;
}

// ---- constructor and destructors -------------------------------------------

containerSpec* newContainerSpec()
{
    auto* spec = static_cast<containerSpec*>(calloc(1, sizeof(containerSpec)));
    if (spec == nullptr) {
        pux_errno = 2;
        return nullptr;
    }
    // -1 marks a limit as unset. The zeros from calloc would instead read as a real limit of 0.
    for (puxRlimit& lim : spec->limits) {
        lim.soft = -1;
        lim.hard = -1;
    }
    return spec;
}

// Frees the record itself as well, so it is only for heap records such as those from
// newContainerSpec, not for caller storage prepared with initContainerSpec.
void freeContainerSpec(containerSpec* spec)
{
    if (spec == nullptr)
        return;
    free(spec->first);
    free(spec->second);
    free(spec->third);
    free(spec->fourth);
    freeStringVector(&spec->strings);
    free(spec);
}

void freeContainerInfo(containerInfo* info)
{
    if (info == nullptr)
        return;
    // Each pointer is nulled after its free because the record outlives this call and may be
    // released again, for example when its list is freed later. Plain number fields keep their
    // values.
    for (char** text : {&info->id, &info->text3, &info->text4, &info->text5, &info->text8,
                        &info->text12, &info->text21}) {
        free(*text);
        *text = nullptr;
    }
    freeContainerSpec(info->spec);
    info->spec = nullptr;
    free(info->proc.entries);
    free(info->proc.intList);
    info->proc.entries = nullptr;
    info->proc.intList = nullptr;
    info->proc.entryCount = 0;
    info->proc.intCount = 0;
}

void freeContainerInfoArray(containerList* list)
{
    if (list == nullptr)
        return;
    if (list->items != nullptr)
        for (int32_t i = 0; i < list->count; ++i)
            freeContainerInfo(&list->items[i]);
    // The elements lie in this one block, so their contents go first and a single free then
    // removes them all. The list structure stays with the caller, empty and reusable.
    free(list->items);
    list->items = nullptr;
    list->count = 0;
}

void freeContainerStartReply(startContainerReply* reply)
{
    if (reply == nullptr)
        return;
    free(reply->id);
    free(reply);
}

void freeStringHolder(signalContainerReply* reply)
{
    if (reply == nullptr)
        return;
    free(reply->text);
    free(reply);
}

// Clears the texts only. The event may live in caller storage, so whoever allocated it frees it.
void freeContainerStateEvent(containerStateEvent* ev)
{
    if (ev == nullptr)
        return;
    free(ev->id);
    free(ev->text1);
    free(ev->text2);
    ev->id = nullptr;
    ev->text1 = nullptr;
    ev->text2 = nullptr;
}

// ---- further record operations -----------------------------------------------

void freeStartContainerReq(startContainerReq* req)
{
    releaseStartReq(req);
}

void freeTextRecord(signalContainerReply* rec)
{
    freeStringHolder(rec);
}

void freeContainerRecord(containerInfo* info)
{
    // Its last text too: nothing else holds it, and leaving it would leak.
    freeContainerInfo(info);
    // The record must be a heap block of its own. An element of containerList::items must not be
    // passed, since its address is not one that malloc returned, except by chance for the first.
    // Null is harmless in both calls.
    free(info);
}

void initContainerSpec(containerSpec* spec)
{
    if (spec == nullptr)
        return;
    // Overwrites without freeing, so a spec that already holds texts or strings must be released
    // first or they leak. The result matches what newContainerSpec returns, but in storage the
    // caller provides.
    memset(spec, 0, sizeof *spec);
    for (puxRlimit& lim : spec->limits) {
        lim.soft = -1;
        lim.hard = -1;
    }
}

void initContainerUsage(containerUsage* usage)
{
    if (usage == nullptr)
        return;
    // The start value is -1.0, whereas a decode through xdr_containerUsage starts from zeros.
    for (double& v : usage->values)
        v = -1.0;
}

void initProcInfo(procInfo* proc)
{
    if (proc == nullptr)
        return;
    // Drops the array pointers without freeing them, so use it on fresh storage only. Afterwards
    // `ints` hold -1, while `fifth` and both counts are 0.
    memset(proc, 0, sizeof *proc);
    for (int32_t& v : proc->ints)
        v = -1;
}

namespace {

// Replaces *target (count, array) by a copy of the source's; a source without
// elements empties it. -1, the target kept, when the copy cannot be allocated.
template <class T>
int assignArray(int32_t* targetCount, T** target, int32_t count, const T* source)
{
    if (count <= 0 || source == nullptr) {
        free(*target);
        *target = nullptr;
        *targetCount = 0;
        return 0;
    }
    // The copy is complete before the old array is freed, which is what lets a failed allocation
    // leave the target intact. The byte copy suits only element types that own no memory, as
    // procInfoEntry and int32_t do.
    T* copy = static_cast<T*>(gridXdrCalloc_(static_cast<size_t>(count), sizeof(T)));
    if (copy == nullptr) {
        pux_errno = 2;
        return -1;
    }
    memcpy(copy, source, static_cast<size_t>(count) * sizeof(T));
    free(*target);
    *target = copy;
    *targetCount = count;
    return 0;
}

}  // namespace

int assignProcInfo(procInfo* target, const procInfo* source)
{
    if (target == nullptr || source == nullptr)
        return 0;
    // The plain fields are copied before any allocation, so a return of -1 can leave the target
    // with new ints and one or both of its old lists.
    memcpy(target->ints, source->ints, sizeof target->ints);
    target->fifth = source->fifth;
    // The result is kept rather than returned at once, so the int list is still copied when the
    // entries fail. Either failure gives -1 in the end.
    const int entries = assignArray(&target->entryCount, &target->entries, source->entryCount, source->entries);
    if (assignArray(&target->intCount, &target->intList, source->intCount, source->intList) != 0)
        return -1;
    return entries;
}
