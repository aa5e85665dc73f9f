// Request chunks of the kernel client (see chunk.h).
#include "grid/api/kernel/chunk.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "grid/api/kernel/puxcall.h"
#include "grid/support/core/vec.h"
#include "grid/support/sys/threads.h"
#include "grid/support/xdr/msgxdr.h"

namespace {

// Frees an entry with its message and, when `withResult`, its result.
void freeEntry(chunkEntry* e, bool withResult)
{
    if (e == nullptr)
        return;
    // After chunkQueue succeeds the chunk owns the message buffer, so a queued message is released
    // here and not by the code that encoded it.
    free(e->message);
    if (withResult && e->result != nullptr) {
        free(e->result->data);
        free(e->result);
    }
    free(e);
}

// Closes the thread's chunk: frees its entries (results too unless they were
// handed on) and the array, empties the slot and releases it.
void closeChunk(puxHandle* h, chunkSlotCell* slot, bool withResults)
{
    void* chunk = slot->chunk;
    if (chunk != nullptr) {
        auto** entries = static_cast<chunkEntry**>(chunk);
        const int n = vecCount(chunk);
        for (int i = 0; i < n; ++i)
            freeEntry(entries[i], withResults);
        vecFree(chunk);
    }
    // chunkRelease keeps a slot whose chunk is still set, so the pointer must be cleared first.
    // That call then frees the slot, which must not be used afterwards.
    slot->chunk = nullptr;
    chunkRelease(h);
}

// The calling thread's slot when it has one, without making one: null with
// pux_errno 117 when there is no chunk key, else null for no slot. Only an
// opening chunk makes the slot, and its closing frees it, so a thread that
// only looks leaves nothing allocated behind.
chunkSlotCell* findSlot(puxHandle* h, bool* keyMissing)
{
    *keyMissing = h == nullptr || !h->chunkFlag;
    if (*keyMissing) {
        pux_errno = 117;
        return nullptr;
    }
    // Null with *keyMissing false means that this thread has no slot; chunkQueue and pux_endchunk
    // turn that into 119, chunkActive into a plain false.
    return static_cast<chunkSlotCell*>(threadKeyGet(h->chunkKey));
}

}  // namespace

int pux_initchunk(puxHandle* h)
{
    if (h == nullptr) {
        pux_errno = 117;
        return -1;
    }
    if (h->chunkFlag)
        return 0;
    win::DWORD key = 0;
    if (threadKeyCreate(&key) != 0) {
        pux_errno = 117;
        return -1;
    }
    // The flag goes up after the key is stored, because the functions that read the key test the
    // flag first. A later call finds the flag set and keeps the existing key.
    h->chunkKey = key;
    h->chunkFlag = 1;
    return 0;
}

chunkSlotCell* chunkSlot(puxHandle* h)
{
    if (h == nullptr || !h->chunkFlag) {
        pux_errno = 117;
        return nullptr;
    }
    auto* slot = static_cast<chunkSlotCell*>(threadKeyGet(h->chunkKey));
    if (slot != nullptr)
        return slot;
    // The zeroed cell has a null chunk, which pux_startchunk takes to mean that no chunk is open.
    slot = static_cast<chunkSlotCell*>(calloc(1, sizeof *slot));
    if (slot == nullptr) {
        pux_errno = 2;
        return nullptr;
    }
    // A slot that could not be stored under the key would be unreachable for later calls, so it is
    // freed at once.
    if (threadKeySet(h->chunkKey, slot) != 0) {
        free(slot);
        pux_errno = 117;
        return nullptr;
    }
    return slot;
}

bool chunkActive(puxHandle* h)
{
    bool keyMissing = false;
    chunkSlotCell* slot = findSlot(h, &keyMissing);
    return slot != nullptr && slot->chunk != nullptr;
}

void chunkRelease(puxHandle* h)
{
    if (h == nullptr || !h->chunkFlag) {
        pux_errno = 117;
        return;
    }
    auto* slot = static_cast<chunkSlotCell*>(threadKeyGet(h->chunkKey));
    // An open chunk still needs its slot: freeing it here would lose the queued entries.
    if (slot == nullptr || slot->chunk != nullptr)
        return;
    free(slot);
    threadKeySet(h->chunkKey, nullptr);
}

int pux_startchunk(puxHandle* h)
{
    chunkSlotCell* slot = chunkSlot(h);
    if (slot == nullptr)
        return -1;
    // Chunks do not nest. The entries already queued stay untouched and the open chunk can still
    // be ended.
    if (slot->chunk != nullptr) {
        pux_errno = 119;
        return -1;
    }
    void* chunk = vecCreate(static_cast<int>(sizeof(void*)));
    if (chunk == nullptr) {
        pux_errno = 2;
        return -1;
    }
    slot->chunk = chunk;
    return 0;
}

int chunkQueue(puxHandle* h, char* message, int length, chunkDecoder decoder, int status,
               chunkOperation operation, int replyOp)
{
    bool keyMissing = false;
    chunkSlotCell* slot = findSlot(h, &keyMissing);
    if (keyMissing)
        return -1;
    if (slot == nullptr || slot->chunk == nullptr) {
        pux_errno = 119;
        return -1;
    }
    auto* e = static_cast<chunkEntry*>(calloc(1, sizeof(chunkEntry)));
    auto* r = static_cast<chunkResult*>(calloc(1, sizeof(chunkResult)));
    if (e == nullptr || r == nullptr) {
        free(e);
        free(r);
        pux_errno = 2;
        return -1;
    }
    // The caller's status stands until pux_endchunk overwrites it with the status of the reply.
    r->status = status;
    r->operation = operation;
    e->decoder = decoder;
    e->replyOp = replyOp;
    e->message = message;
    e->messageLength = length;
    e->result = r;
    // vecAppend gets the address of the slot's pointer and can replace it, so slot->chunk has to
    // be read again after an append. On failure the message is left alone, since it still belongs
    // to the caller.
    if (vecAppend(&slot->chunk, e) < 0) {
        free(e);
        free(r);
        pux_errno = 2;
        return -1;
    }
    return 0;
}

// Works on local copies of the position and the count, so *pos and *remaining change only on
// success. Matching is by opcode alone: if 17 arrives while 15 is expected, it is handled as an
// event and not kept for a later entry, so the replies must come in queue order.
int chunkSplitReply(puxHandle* h, char** pos, int* remaining, msgHeader* subHdr, int expected)
{
    char* p = *pos;
    int r = *remaining;
    for (;;) {
        if (r < kMsgHeaderSize) {
            pux_errno = 3;
            return -1;
        }
        msgHeader hdr{};
        XDR xdrs;
        xdrmem_create(&xdrs, p, kMsgHeaderSize, XDR_DECODE);
        const int ok = xdr_header(&xdrs, &hdr);
        xdr_destroy(&xdrs);
        if (!ok) {
            pux_errno = 3;
            return -1;
        }
        p += kMsgHeaderSize;
        r -= kMsgHeaderSize;
        // The length of the matching header is not checked here; chunkSplitReplies does that
        // before it touches the body.
        if (hdr.opCode == expected) {
            *subHdr = hdr;
            *pos = p;
            *remaining = r;
            return 0;
        }
        // An event between the replies: its body must lie inside what is left.
        if (hdr.length < 0 || hdr.length > r) {
            pux_errno = 3;
            return -1;
        }
        char* body = nullptr;
        if (hdr.length > 0) {
            body = static_cast<char*>(malloc(static_cast<size_t>(hdr.length)));
            if (body == nullptr) {
                pux_errno = 2;
                return -1;
            }
            memcpy(body, p, static_cast<size_t>(hdr.length));
            p += hdr.length;
            r -= hdr.length;
        }
        if (r <= 0) {
            free(body);
            return -1;
        }
        // The lock is held just for the queueing; the body was allocated and copied before it is
        // taken.
        threadMutexLock(&h->lock);
        queueMessageEvent(h, &hdr, body);
        threadMutexUnlock(&h->lock);
        free(body);
    }
}

// For a queued start followed by a signal, the walk looks for opcode 15, steps over its body, then
// looks for 17 from there. Bytes after the last expected reply are ignored. A failure midway
// leaves the earlier results filled in, and pux_endchunk then discards them all.
int chunkSplitReplies(puxHandle* h, chunkEntry** entries, int n, char* reply, int length)
{
    char* pos = reply;
    int remaining = length;
    for (int i = 0; i < n; ++i) {
        chunkEntry* e = entries[i];
        msgHeader sub{};
        if (chunkSplitReply(h, &pos, &remaining, &sub, e->replyOp) != 0)
            return -1;
        // A sub-reply's body must lie inside what is left before anything reads it.
        if (sub.length < 0 || sub.length > remaining) {
            pux_errno = 3;
            return -1;
        }
        e->result->status = sub.status;
        // The status is already stored, so a decoder can replace it with its own error. replyBody
        // points into the reply buffer, which pux_endchunk frees, so a decoder must copy whatever
        // it wants to keep.
        if (sub.length > 0 && e->decoder != nullptr) {
            e->replyBody = pos;
            e->replyLength = sub.length;
            e->decoder(e, &sub);
        }
        // The step uses the length from the header, not what the decoder consumed, so a body that
        // fails to decode does not shift the replies after it.
        pos += sub.length;
        remaining -= sub.length;
    }
    return 0;
}

int pux_endchunk(puxHandle* h, chunkResult*** results, int* count)
{
    bool keyMissing = false;
    chunkSlotCell* slot = findSlot(h, &keyMissing);
    if (keyMissing)
        return -1;
    if (slot == nullptr || slot->chunk == nullptr) {
        pux_errno = 119;
        return -1;
    }
    // Tested before anything is sent or closed, so the caller can repeat the call with proper
    // outputs.
    if (results == nullptr || count == nullptr) {
        pux_errno = 1;
        return -1;
    }
    void* chunk = slot->chunk;
    auto** entries = static_cast<chunkEntry**>(chunk);
    const int n = vecCount(chunk);
    if (n == 0) {
        closeChunk(h, slot, true);
        return -1;
    }

    // The total is summed wide: a chunk whose messages do not fit one int
    // length cannot be framed.
    int64_t total = 0;
    for (int i = 0; i < n; ++i)
        total += entries[i]->messageLength;
    // The header size is subtracted on the right so that len + kMsgHeaderSize, computed below as
    // an int, cannot overflow either.
    if (total > INT_MAX - kMsgHeaderSize) {
        pux_errno = 3;
        closeChunk(h, slot, true);
        return -1;
    }
    const int len = static_cast<int>(total);
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(len) + kMsgHeaderSize));
    if (buf == nullptr) {
        pux_errno = 2;
        closeChunk(h, slot, true);
        return -1;
    }
    msgHeader hdr;
    initHeader(&hdr);
    hdr.opCode = puxChunkRequestOp;
    // The length counts the joined messages without this outer header; each of them still carries
    // its own header.
    hdr.length = len;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, kMsgHeaderSize, XDR_ENCODE);
    const int ok = xdr_header(&xdrs, &hdr);
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        pux_errno = 3;
        closeChunk(h, slot, true);
        return -1;
    }
    char* at = buf + kMsgHeaderSize;
    for (int i = 0; i < n; ++i) {
        memcpy(at, entries[i]->message, static_cast<size_t>(entries[i]->messageLength));
        at += entries[i]->messageLength;
    }

    char* reply = nullptr;
    msgHeader replyHdr{};
    const int replyLen = callpuxkd(h, buf, len + kMsgHeaderSize, &replyHdr, &reply, puxChunkReplyOp);
    free(buf);
    bool failed = replyLen < 0;
    // A non-zero status covers the whole chunk, so the reply is not cut up and no decoder runs:
    // the results carry that status and null data.
    if (!failed && replyHdr.status != 0) {
        for (int i = 0; i < n; ++i)
            entries[i]->result->status = replyHdr.status;
    } else if (!failed) {
        failed = chunkSplitReplies(h, entries, n, reply, replyLen) != 0;
    }

    chunkResult** out = nullptr;
    if (!failed) {
        // The array is allocated before any result is handed over, so that on failure closeChunk
        // still owns and frees every one of them.
        out = static_cast<chunkResult**>(calloc(static_cast<size_t>(n), sizeof *out));
        if (out == nullptr) {
            pux_errno = 2;
            failed = true;
        }
    }
    // The decoders have run by now; the replyBody pointers left in the entries are dead from here
    // on.
    free(reply);
    if (failed) {
        closeChunk(h, slot, true);
        return -1;
    }
    // Ownership of each result moves to the caller's array. The entry's pointer is cleared, and
    // closeChunk is told to leave results alone, before the entries are freed.
    for (int i = 0; i < n; ++i) {
        out[i] = entries[i]->result;
        entries[i]->result = nullptr;
    }
    closeChunk(h, slot, false);
    *results = out;
    *count = n;
    return 0;
}

void pux_freechunkresults(chunkResult** results, int count)
{
    if (results == nullptr)
        return;
    for (int i = 0; i < count; ++i) {
        chunkResult* r = results[i];
        if (r == nullptr)
            continue;
        // Only a container start gets data from its decoder; a signal is queued without a decoder,
        // so its data stays null.
        if (r->operation == chunkOpStartContainer)
            free(r->data);
        free(r);
    }
    free(results);
}
