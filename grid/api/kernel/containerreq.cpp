// Container requests of the kernel client (see containerreq.h).
#include "grid/api/kernel/containerreq.h"

#include <cstdlib>
#include <cstring>

#include "grid/api/kernel/chunk.h"
#include "grid/api/kernel/puxconn.h"
#include "grid/api/kernel/reqpattern.h"
#include "grid/support/core/signals.h"

namespace {

constexpr int kStartRequest = 14, kStartReply = 15;
constexpr int kSignalRequest = 16, kSignalReply = 17;
constexpr int kQueryRequest = 18, kQueryReply = 19;
constexpr int kDefaultFourthInt = 120;

// Queues an encoded message in the thread's open chunk: 1 when it was queued
// (or failed to be; -1 stands in *rc), 0 when the thread has no open chunk
// and the message goes directly.
int queueInChunk(puxHandle* h, char* msg, int len, chunkDecoder decoder, chunkOperation op, int replyOp,
                 int* rc)
{
    if (!chunkActive(h))
        return 0;
    // On success the chunk owns msg; on failure it is still ours and is freed here. Either way the
    // caller must not touch it once 1 is returned.
    if (chunkQueue(h, msg, len, decoder, 118, op, replyOp) != 0) {
        free(msg);
        *rc = -1;
        return 1;
    }
    // Queued is reported as -1 with 118, so callers have to tell it from a real failure by
    // pux_errno. The outcome comes later, in the result from pux_endchunk.
    pux_errno = 118;
    *rc = -1;
    return 1;
}

}  // namespace

void chunkStartReplyDecoder(chunkEntry* e, msgHeader* replyHdr)
{
    XDR xdrs;
    xdrmem_create(&xdrs, e->replyBody, static_cast<u_int>(e->replyLength), XDR_DECODE);
    startContainerReply* reply = nullptr;
    const int ok = xdr_startContainerReply(&xdrs, &reply, replyHdr);
    xdr_destroy(&xdrs);
    // Replaces the status that chunkSplitReplies has just taken from the reply header.
    if (!ok || reply == nullptr) {
        e->result->status = 3;
        return;
    }
    free(e->result->data);
    // A missing id becomes an empty string, so null data after a decoded reply can only mean that
    // the copy failed.
    e->result->data = strdup(reply->id != nullptr ? reply->id : "");
    if (e->result->data == nullptr)
        e->result->status = 2;
    freeContainerStartReply(reply);
}

int checkStartContainerArgs(const startContainerReq* arg)
{
    if (arg == nullptr || arg->text1 == nullptr || arg->text2 == nullptr || arg->spec == nullptr ||
        arg->spec->first == nullptr || arg->spec->first[0] == '\0')
        return -1;
    // Since -1 is itself below zero it has to be exempted by name: -1 and 0 pass, -2 is refused.
    for (const puxRlimit& lim : arg->spec->limits)
        if (lim.soft != -1 && lim.soft < 0)
            return -1;
    return 0;
}

int pux_startcontainer(puxHandle* h, startContainerReq* arg, char** outId)
{
    if (h == nullptr || outId == nullptr || checkStartContainerArgs(arg) != 0) {
        pux_errno = 1;
        return -1;
    }
    containerSpec* spec = arg->spec;
    // Changed through the shared pointer before encoding, so the size estimate and the message
    // both see the new value. With fourthInt 0 and no fourth text, number 3 has bit 0 set and
    // gives 120, while number 2 leaves 0.
    if (spec->fourthInt < 1 && ((spec->fourth != nullptr && spec->fourth[0] != '\0') || (arg->number & 1)))
        spec->fourthInt = kDefaultFourthInt;
    // The request borrows the caller's pointers and is not freed. The fields not assigned below
    // stay zero from the initialisation.
    startContainerReq req{};
    req.text1 = arg->text1;
    req.text2 = arg->text2;
    req.text3 = arg->text3;
    req.spec = spec;
    req.number = arg->number;
    req.lateInt = arg->lateInt;
    startContainerReq* reqp = &req;

    char* msg = nullptr;
    int len = 0;
    xdrCall_<startContainerReq*> call{xdr_startContainerReq, &reqp};
    if (puxEncodeRequest(kStartRequest, startContainerReqXdrSize(&req), &call, &xdrCall_<startContainerReq*>::run,
                         &msg, &len) != 0)
        return -1;
    int rc = 0;
    // No id is available yet in this case, so *outId is not written; chunkStartReplyDecoder will
    // put the id into the chunk's result.
    if (queueInChunk(h, msg, len, chunkStartReplyDecoder, chunkOpStartContainer, kStartReply, &rc))
        return rc;

    startContainerReply* reply = nullptr;
    xdrCall_<startContainerReply*> rcall{xdr_startContainerReply, &reply};
    rc = puxExchangeRequest(h, msg, len, kStartReply, &rcall, &xdrCall_<startContainerReply*>::run, puxReqPlain,
                            nullptr);
    free(msg);
    if (rc != 0)
        return -1;
    // The exchange can succeed without producing a record, and there would be no id to return.
    if (reply == nullptr) {
        pux_errno = 3;
        return -1;
    }
    // The copy is made before the reply is freed, because the id belongs to the reply. *outId is
    // set only once the copy exists.
    char* id = strdup(reply->id != nullptr ? reply->id : "");
    freeContainerStartReply(reply);
    if (id == nullptr) {
        pux_errno = 2;
        return -1;
    }
    *outId = id;
    return 0;
}

int pux_signalcontainer(puxHandle* h, const signalContainerReq* arg)
{
    if (h == nullptr || arg == nullptr || arg->id == nullptr) {
        pux_errno = 1;
        return -1;
    }
    signalContainerReq req{arg->id, sigNameIndex(arg->signal), arg->extra};
    signalContainerReq* reqp = &req;
    char* msg = nullptr;
    int len = 0;
    xdrCall_<signalContainerReq*> call{xdr_signalContainerReq, &reqp};
    if (puxEncodeRequest(kSignalRequest, signalContainerReqXdrSize(&req), &call,
                         &xdrCall_<signalContainerReq*>::run, &msg, &len) != 0)
        return -1;
    int rc = 0;
    // There is no decoder because a signal's reply is wanted only for its status, which
    // chunkSplitReplies takes from the header.
    if (queueInChunk(h, msg, len, nullptr, chunkOpSignalContainer, kSignalReply, &rc))
        return rc;

    signalContainerReply* reply = nullptr;
    xdrCall_<signalContainerReply*> rcall{xdr_signalContainerReply, &reply};
    rc = puxExchangeRequest(h, msg, len, kSignalReply, &rcall, &xdrCall_<signalContainerReply*>::run, puxReqPlain,
                            nullptr);
    free(msg);
    // Runs whether or not the exchange succeeded; the reply's content is not used, and rc alone is
    // the answer.
    freeStringHolder(reply);
    return rc;
}

int compareContainerIds(const void* a, const void* b)
{
    const char* x = static_cast<const containerInfo*>(a)->id;
    const char* y = static_cast<const containerInfo*>(b)->id;
    // Two null ids compare equal; if only the first is null the difference is 0 - 1, which puts it
    // in front.
    if (x == nullptr || y == nullptr)
        return (x != nullptr) - (y != nullptr);
    const size_t lx = strlen(x), ly = strlen(y);
    // Length decides before content, so "9" sorts before "10", which strcmp alone would reverse.
    // This matches numeric order as long as the ids have no leading zeros.
    if (lx != ly)
        return lx < ly ? -1 : 1;
    return strcmp(x, y);
}

int pux_querycontainers(puxHandle* h, containerList* out)
{
    if (h == nullptr || out == nullptr) {
        pux_errno = 1;
        return -1;
    }
    // Decoded into a local list, so that *out is written only after the request has succeeded and
    // the items are sorted.
    containerList list{};
    if (puxRequestOf(h, kQueryRequest, nullptr, nullptr, 0, kQueryReply, &list, xdr_containerList) != 0)
        return -1;
    // Lists of zero or one item need no sorting, and the items pointer is then not passed to
    // qsort.
    if (list.count > 1)
        qsort(list.items, static_cast<size_t>(list.count), sizeof(containerInfo), compareContainerIds);
    *out = list;
    return 0;
}
