// Request chunks of the kernel client: between pux_startchunk and pux_endchunk
// the chunk-capable requests of a thread (container start and signal) queue
// their encoded messages in the thread's chunk on that connection instead of
// sending them; pux_endchunk sends them back to back in one message (request
// 206), cuts the one reply (207) into the individual replies and hands back a
// result per queued request. Each thread has its own chunk on each connection,
// kept under the connection's thread-local chunk key.
#pragma once
#include <cstdint>

#include "grid/support/core/libcore.h"

struct puxHandle;

inline constexpr int puxChunkRequestOp = 206;
inline constexpr int puxChunkReplyOp = 207;

// Which operation queued a request.
enum chunkOperation : int32_t {
    chunkOpStartContainer = 1,
    chunkOpSignalContainer = 2,
};

// One result per queued request; the caller's after pux_endchunk.
struct chunkResult {
    int32_t reserved;          // always 0
    int32_t status;            // 118 while queued; then the reply's status word, or 3
                               // when its body does not decode
    chunkOperation operation;
    char* data;                // container start: heap copy of the new container's id
};

struct chunkEntry;
// Decodes an entry's reply body into its result (its data, or status 3).
using chunkDecoder = void (*)(chunkEntry* entry, msgHeader* replyHdr);

// One queued request, owned by the chunk.
struct chunkEntry {
    chunkDecoder decoder;      // null when the reply carries nothing wanted
    int32_t replyOp;           // the opcode of this request's reply
    char* message;             // the whole encoded request (header and body), owned
    int32_t messageLength;
    char* replyBody;           // into the chunk reply; set just before the decoder runs
    int32_t replyLength;
    chunkResult* result;       // owned until handed to the caller
};

// The calling thread's chunk state on one connection: its open chunk (a vec of
// chunkEntry pointers) or null.
struct chunkSlotCell {
    void* chunk;
};

// Creates the connection's chunk key once: 0 (also when it exists), -1 with
// pux_errno 117 when no key can be had (or for a null handle).
int pux_initchunk(puxHandle* h);
// Opens a chunk for the calling thread: 0, or -1 with pux_errno 117 (no key),
// 2 (no memory) or 119 (the thread already has an open chunk here).
int pux_startchunk(puxHandle* h);
// Sends the calling thread's chunk and closes it. 0 with *results an array of
// *count result pointers in queue order (the caller frees them with
// pux_freechunkresults); -1 with pux_errno 117 or 119 (no chunk), or 1 (null
// outputs; the chunk stays open), or, the chunk closed and everything it held freed: 2, 3, the
// exchange's number, or unchanged for an empty chunk or a reply that ends
// before an expected sub-reply. A non-zero status of the whole chunk reply is
// copied into every result (0 is returned).
int pux_endchunk(puxHandle* h, chunkResult*** results, int* count);
// Frees each result (a container start's data too) and the array; null
// entries are skipped, a null array frees nothing.
void pux_freechunkresults(chunkResult** results, int count);

// The calling thread's slot, created (zeroed) when it has none: null with
// pux_errno 117 (no chunk key) or 2. pux_startchunk makes the slot this way;
// the other chunk operations only look for it, and closing the chunk frees it,
// so that no slot outlives its chunk.
chunkSlotCell* chunkSlot(puxHandle* h);
// True when the calling thread has an open chunk on the connection; false
// (pux_errno 117 without a chunk key) otherwise. Allocates nothing.
bool chunkActive(puxHandle* h);
// Appends an entry holding `message` (ownership passes to the chunk only on
// success) and a result {0, status, operation, null}: 0, or -1 with pux_errno
// 119 (no open chunk), 117 or 2.
int chunkQueue(puxHandle* h, char* message, int length, chunkDecoder decoder, int status,
               chunkOperation operation, int replyOp);
// Frees the calling thread's slot and clears the key's value when the slot
// holds no open chunk; pux_errno 117 without a chunk key.
void chunkRelease(puxHandle* h);
// Walks the chunk reply from *pos (*remaining bytes left) to the next message
// of opcode `expected`: messages of other opcodes on the way are queued as
// events of the connection (under its lock). 0 with *subHdr that reply's
// header and *pos/*remaining at its body; -1 with pux_errno 3 (a header that
// does not decode, or an event body that is negative or longer than what is
// left) or unchanged (the reply ends before the expected message).
int chunkSplitReply(puxHandle* h, char** pos, int* remaining, msgHeader* subHdr, int expected);
// Cuts a chunk reply body (`length` bytes) into the replies of the `n`
// queued `entries`, in queue order: each result takes its reply's status word
// and, through the entry's decoder, its data; events met on the way are
// queued. A reply body is read only when it lies inside what is left. 0, or -1
// with pux_errno as chunkSplitReply (3 also for a reply longer than the rest).
int chunkSplitReplies(puxHandle* h, chunkEntry** entries, int n, char* reply, int length);
