// VAK's channel engine for programs that serve many connections: a fixed pool of
// 15360 channels over completion-port sockets, the two queues between the owner's
// thread and the worker (grid/support/net/chanworker.h), the poller the owner calls
// from its main loop, listening sockets (plain and SSL), and the step-timing line.
// Messages are framed by the 28-byte msgHeader. Nothing in zradmin starts it.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "grid/support/core/dlist.h"
#include "win/handle.h"
#include "win/sockets.h"
#include "win/sync.h"

struct socketContext;

// The caller's parameter block; chanInit copies it and reads only these fields.
struct chanParams {
    int32_t keepAlive;      // non-zero: new sockets use TCP keep-alive
    int32_t keepAliveTime;  // seconds of idle time before probes when > 0
    int32_t maxChannels;    // overwritten with chanMaxChannels in the copy
    int32_t portLow;        // client port range, used when both are non-zero
    int32_t portHigh;
};

inline constexpr int chanMaxChannels = 15360;

// Channel states.
inline constexpr int32_t CHAN_DORMANT = 0;     // free, or closing
inline constexpr int32_t CHAN_OPEN = 1;
inline constexpr int32_t CHAN_CONNECTING = 2;

// Poll status values.
inline constexpr int32_t CHAN_POLL_NONE = 0;
inline constexpr int32_t CHAN_POLL_DATA = 1;
inline constexpr int32_t CHAN_POLL_ERROR = 8;
inline constexpr int32_t CHAN_POLL_CLOSING = 4096;

// SSL state bits.
inline constexpr int32_t CHAN_SSL_HANDSHAKE = 0x1;   // handshake in progress
inline constexpr int32_t CHAN_SSL_WANT_READ = 0x10;  // an SSL write waits for input

// The largest body a message may announce. A length outside 0..this ends the
// connection before anything is allocated.
inline constexpr int32_t chanMaxBodyLength = 256 * 1024 * 1024;

// Step-timing stamps of a channel, in microseconds of the monotonic clock.
enum chanStamp {
    stampAcceptLocal, stampChanPoll1, stampChanAccept, stampPostRead, stampChanPoll2,
    stampChanEnque, stampPostWrite, chanStampCount
};

struct channel : dLink {
    int32_t index;               // 0 .. 15359, the handle callers use
    int32_t state;               // CHAN_DORMANT, CHAN_OPEN, CHAN_CONNECTING
    int32_t isConn;              // 1 a connection, 0 a listening channel
    dList* send;                 // messages queued while connecting
    dList* recv;                 // arrived messages, or accepted connections
    dList* chunk;                // messages held while the hold flag is set
    sockaddr_storage peer;       // 128 bytes
    int32_t localPort;           // from the client port range, -1 for none
    char peerText[64];           // "<port>@<address>"
    int32_t pollStatus;
    int32_t ssl;                 // 1 for an SSL channel
    int32_t sslState;            // CHAN_SSL_* bits (the worker's)
    void* sslObj;                // SSL*; for an SSL listening channel its SSL_CTX*
    char* sslParams;             // tsParams copy of an SSL listening channel
    int64_t deadlineSec;         // connect deadline, 0 for none
    int64_t deadlineUsec;
    void (*callback)(channel* chan, int ok);
    int32_t hold;                // bit 0: chanEnqueue appends to the chunk list
    socketContext* ctx;
    std::atomic<int64_t> stamps[chanStampCount];
    int32_t recvLen;
};

// One queue element: outQueue requests, inQueue reports, list entries.
struct queueElem : dLink {
    int32_t type;
    void* data;
    int32_t length;
    socketContext* ctx;
    channel* chan;
    int64_t stamp;
};

// outQueue types (owner to worker).
inline constexpr int32_t OUTQ_START_ACCEPTED = 0;
inline constexpr int32_t OUTQ_SEND = 2;
inline constexpr int32_t OUTQ_CLOSE = 3;
inline constexpr int32_t OUTQ_START_CONNECTED = 6;
inline constexpr int32_t OUTQ_NODELAY = 7;
// inQueue types (worker to poller).
inline constexpr int32_t INQ_ACCEPTED = 0;
inline constexpr int32_t INQ_MESSAGE = 1;
inline constexpr int32_t INQ_CONTEXT_GONE = 3;
inline constexpr int32_t INQ_ERROR = 5;

// Builds the pool, the queues, the completion port and the worker. 0, or -1
// after a LOG_ERR line. A second call does nothing and gives 0.
int chanInit(const chanParams* params);

// A connected channel (blocking connect within `timeoutMs`), reads started; null
// when none is free ("maxsock 15360 reached"), the connect fails or the socket
// cannot join the port.
channel* _chanOpen_(const struct sockaddr* peer, int timeoutMs);
// A channel in CHAN_CONNECTING whose non-blocking connect the poller completes,
// calling `callback` with 1 (open) or 0 (failed; the channel is released then).
// `timeoutMs` 0: no deadline. Null when it cannot start.
channel* _chanOpenSync_(const struct sockaddr* peer, int timeoutMs, void (*callback)(channel*, int));
// Ends an asynchronous connect (the poller calls it).
void connectNotify(channel* chan, int ok);
int chanConnectAsync_(win::SOCKET s, const struct sockaddr* peer);

// A listening channel on the first port of low..high (high 0: low only) that can be
// bound; its index (the channel in *out when given), or -1.
int _chanServerSocket2(int low, int high, channel** out);
int chanServerSocket(int low, int high);
// A listening SSL channel on `port` with a server context from tsParams; its index
// or -1 (pux_errno set when the context failed).
int chanSSLServerSocket(int port, const char* tsParams);
// A new open channel for the oldest accepted connection, or null.
channel* _chanAccept_(channel* listening);

// Queues a message (heap buffer, the engine's from now on). 0; -1 when the
// channel is closing (the message is dropped then) or a request cannot be made.
int chanEnqueue(channel* chan, char* buf, int len);
// Sends the header-only message {6, opCode, 0, 0, status, 0, 0}. 0, or -1.
int chanEnqueHeader(channel* chan, int opCode, int status);
// Sends the chunk list as one message behind a header {6, opCode, sum}; clears the
// hold flag. 0, or -1 (nothing sent, chunks kept) when it cannot be built.
int chanFlushChunks(channel* chan, int opCode);
// The oldest arrived element (caller frees it with chanElemFree), or null; the poll
// status goes from CHAN_POLL_DATA back to 0 when the list becomes empty.
queueElem* chanDequeue(channel* chan);
int chanPeek(channel* chan, queueElem** elem);
int chanHasData(channel* chan);

// Completes connects, sleeps on the inQueue event up to `waitMs` (negative: no
// limit) when nothing is pending, takes every report; the active list in *active.
// The number of reports.
int _chanPoll_(void* unused1, void* unused2, dList** active, int waitMs);
// Starts closing: poll status CHAN_POLL_CLOSING, state CHAN_DORMANT until the worker
// reports the context gone. A channel already closing is left alone. When the
// close request cannot be queued (no memory), -1: the channel stays dormant with
// its context and the next _chanPoll_ asks again.
int _chanClose_(channel* chan);
int chanSetNoDelay(channel* chan);
// A new stream socket of `family` (AF_INET, AF_INET6 or 23) with keep-alive as the
// parameters say (unless `noKeepAlive`) and linger {on, 0}; INVALID_SOCKET on failure.
win::SOCKET CreateSocket(int family, int noKeepAlive);
// A blocking write that bypasses the worker; refused (-1) on an SSL channel, whose
// SSL object only the worker may touch.
int chanWrite(channel* chan, const char* data, int len);
int chanIsSSL(channel* chan);

void chanElemFree(queueElem* elem);
void chanListDrain(dList* list);

// The two queues: each call holds the queue's own critical section; Put adds at the
// front (inQueuePut signals the inQueue event), Get takes the oldest.
int chanQueuesInit();
void inQueuePut(queueElem* elem);
queueElem* inQueueGet();
void outQueuePut(queueElem* elem);
queueElem* outQueueGet();
void chanNop();

// A new zeroed queue element of `type`, or null (logged).
queueElem* chanElemNew(int32_t type, const char* tag);
// Microseconds of the monotonic clock.
int64_t chanNowUs();
// The step-timing line of `chan` when the switch is set; clears the switch.
void _printChanStepIntvlLog_(channel* chan);
// Test hook: sets the step-timing switch (no operation of the library does).
void setChanStepLog_(int on);

// The engine state the worker shares.
struct chanEngine {
    chanParams params;
    int started;
    dList* inactive;
    dList* active;
    win::HANDLE port;          // the completion port
    win::HANDLE inQueueEvent;  // auto-reset, initially signalled
    win::HANDLE worker;
    int listenFamily;          // family of the last listening socket
};
extern chanEngine chanState;
// The channel of an index, or null.
channel* chanByIndex(int index);

// Lines written with LC_COMM at `level`, and lines traced (LC_COMM and LC_TRACE).
void chanCommLog_(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void chanTrace_(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
