// The channel table: the base library refers to an open socket by its channel
// number, an index into one process-wide table. Each entry knows its socket, kind
// and connection state and may carry a send and a receive queue of buffers, which
// chanSelect_ drives for many non-blocking connections at once. Also the blocking
// request/reply exchange chanRpc_ and fixed-count channel transfers. The QEV
// client and the channel sockets use it; the Windows layer's start-up creates it.
#pragma once
#include <cstdint>

#include "win/sockets.h"

struct VAKHeader;

// Channel kinds.
enum : int32_t { CHAN_TYPE_DGRAM = 0, CHAN_TYPE_STREAM = 1, CHAN_TYPE_LISTEN = 3 };

// Channel states.
enum chanState : int32_t {
    CH_FREE = 0,
    CH_CREATED = 1,
    CH_CONNECTING = 2,
    CH_CONNECTED = 3,
    CH_LISTENING = 4,
    CH_HELD = 5,
};

// One buffer; also the head record of a queue (a circular doubly-linked list
// through the head, empty when the head points to itself).
struct chanBuf {
    chanBuf* forw;
    chanBuf* back;
    char* data;   // heap bytes
    int32_t pos;  // bytes already sent (send queue) or received (receive queue)
    int32_t len;  // size of data
    int32_t keep; // when set, chanBufFree_ leaves the buffer alone
};

// Family flag bit of a datagram server channel bound to an IPv6 address.
inline constexpr uint32_t CHAN_FAMILY_IPV6 = 0x1;

struct chanEntry {
    win::SOCKET sock;     // INVALID_SOCKET when the slot is free
    int32_t type;         // CHAN_TYPE_*; any other value: a runtime file descriptor
    int32_t state;        // chanState
    int32_t prestate;     // state to restore when a held channel is released
    int32_t chanerr;      // error of the last queued read or write (2, 7, 11, 23)
    chanBuf* send;        // send queue head or null
    chanBuf* recv;        // receive queue head or null
    uint32_t familyFlags; // CHAN_FAMILY_IPV6
};

// The channel error word of the opening and queue operations.
extern int chanErrno;
enum : int {
    CHANE_NOTUSABLE = 2,  // no socket, still connecting, or no queues
    CHANE_CONNECT = 3,    // connect or socket creation failed
    CHANE_NOADDR = 4,     // no address given
    CHANE_NOCHAN = 5,     // no free channel
    CHANE_MERGEMEM = 6,   // out of memory while merging into a queued buffer
    CHANE_RANGE = 8,      // channel number out of range
    CHANE_NOSOCK = 9,     // the channel has no socket
    CHANE_EMPTY = 10,     // nothing queued
};

// Errors left in chanerr by queued reads and writes.
enum : int32_t {
    CHERR_SEND = 2,     // send failed
    CHERR_HEADER = 7,   // a received header did not decode
    CHERR_READ = 11,    // read failed or the peer closed
    CHERR_NOMEM = 23,   // out of memory
};

// Socket sets given to chanSelect_ and the channel sets it fills.
inline constexpr unsigned chanSetCapacity = 2048;
struct chanSets {
    win::fd_set rd;
    win::fd_set wr;
    win::fd_set ex;
};
struct chanIdSet {
    unsigned count;
    int32_t chans[chanSetCapacity];
};
struct chanReady {
    chanIdSet rd;
    chanIdSet wr;
    chanIdSet ex;
};
// 1 when the channel is in the set.
int chanIsSet_(int chan, const chanIdSet* set);

// The largest reply body chanRpc_ accepts.
inline constexpr uint32_t chanRpcMaxReply = 0x20000000u;

// ---- Table ----

// Creates the table once (later calls return 0): as many slots as the open-file
// limit (a negative limit gives 256, above 65535 gives 65535). 0, or -1 when
// memory is short.
int chanInit_();
// Closes every channel and releases the table; a later chanInit_ builds it again.
int chanFreeTable_();
// Enlarges the table when the open-file limit has grown. 0 or -1.
int chanResize_();
// A prepared free slot, or -1 when the table is full (or missing).
int chanAllocSlot_();
int chanTable_(chanEntry** out);
int chanMax_();
int chanUsed_();

// ---- Channels ----

int chanClose_(int chan);
int chanCloseRef_(int* chan);
void chanCloseAll_();
void chanCloseAllBut_(int keep);
void chanHold_(int chan);
void chanRelease_(int chan);
win::SOCKET chanSock_(int chan);
// flags bit 1: non-blocking, with both queues; bit 0: blocking again.
inline constexpr int CHAN_MODE_BLOCK = 0x1;
inline constexpr int CHAN_MODE_NONBLOCK = 0x2;
int chanSetMode_(int chan, int flags);
int chanCheck_(int chan);
int chanReadNonBlock_(int chan, char* buf, int n, int seconds);
void chanDump_(const char* label, int level, int chan);
// Creates the missing queues of a channel: 0, or -1 (nothing kept) when memory is short.
int chanMakeQueues_(int chan);

// ---- Queues ----

int chanCheckQueue_(int chan);
int chanEnqueue_(int chan, chanBuf* buf);
int chanEnqueueMerge_(int chan, chanBuf* buf);
int chanDequeue_(int chan, chanBuf** buf);
int chanFlush_(int chan);
chanBuf* chanBufNew_();
int chanBufAlloc_(chanBuf** buf, int n);
void chanBufFree_(chanBuf* buf);
void chanBufRelease_(chanBuf* buf);
void chanBufUnlink_(chanBuf* buf);
void chanBufInsertBefore_(chanBuf* buf, chanBuf* at);

// ---- Transfers ----

// Exactly n bytes on a stream channel, in at most 3000 calls: n, or -1.
int chanRead_(int chan, char* buf, int n);
int chanWrite_(int chan, const char* data, int n);
// One blocking exchange: sends request (and the extra buffer request->forw when
// not null: its length as a 4-byte big-endian word, then its bytes), then reads
// one reply header into *header and its body into reply (reply->data becomes the
// caller's, null for an empty body), the whole reply within timeoutMs of the send
// (0 or less: no limit; 12 when it does not come whole by then). The body's
// memory grows as its bytes arrive.
// Either buffer may be null. 0, or -1 with zrerrno 12, 71, 2, 1, 84, 23.
int chanRpc_(int chan, chanBuf* request, chanBuf* reply, VAKHeader* header, int timeoutMs);

// Waits on the caller's sockets and on every buffered, listening or connecting
// channel; reads whole messages into receive queues and sends queued data.
// Returns the count of ready events, 0 on time-out or -1 (NTSelect's failure).
int chanSelect_(int widthRule, chanSets* sets, chanReady* ready, const win::timeval* timeout);
int chanSelectMax_(chanSets* sets, chanReady* ready, const win::timeval* timeout);
int chanSelectAll_(chanSets* sets, chanReady* ready, const win::timeval* timeout);
