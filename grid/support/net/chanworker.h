// The channel engine's worker thread: it takes the owner's requests from the
// outQueue, posts overlapped reads, writes and accepts on the completion port, cuts
// each connection's bytes into whole 28-byte-header messages and reports accepted
// connections, messages, errors and gone contexts to the poller through the inQueue.
// SSL channels run OpenSSL over two memory BIOs. Only the worker touches socket
// contexts, I/O contexts, pending writes and SSL objects of live channels.
#pragma once
#include <sys/socket.h>

#include <openssl/ssl.h>

#include <cstdint>

#include "grid/support/core/dlist.h"
#include "grid/support/net/chanengine.h"
#include "win/iocp.h"

// I/O context states.
inline constexpr int32_t IO_ACCEPT = 0;
inline constexpr int32_t IO_READ = 1;
inline constexpr int32_t IO_WRITE = 2;
inline constexpr int32_t IO_IDLE = 4;
inline constexpr int32_t IO_FAILED = 5;

inline constexpr int chanHeaderSize = 28;
inline constexpr int chanSslStageSize = 1024;
inline constexpr int chanAcceptAddrSize = 144;     // each address of an accept
inline constexpr int chanAcceptBufSize = 288;

struct ioContext {
    win::OVERLAPPED ov;        // first: a completion's record leads back here
    char* buffer;              // message being read / bytes being written / accept addresses
    int32_t total;             // 28 + body for a read (0 while in the header), length for a write
    win::WSABUF wsabuf;        // next plain read or write
    win::WSABUF sslWsabuf;     // the SSL staging buffer
    int32_t done;
    int32_t state;             // IO_*
    win::SOCKET acceptSocket;  // the socket of the pending accept
    char header[chanHeaderSize];
    char* sslBuf;              // chanSslStageSize bytes for SSL reads
};

struct socketContext {
    win::SOCKET socket;        // INVALID_SOCKET once closed
    int32_t id;
    ioContext* readCtx;        // reads, or a listening socket's accept
    ioContext* writeCtx;
    dList* pending;            // send elements waiting for the write context
    socketContext* next;       // the global context list
    socketContext* prev;
    sockaddr_storage addr;     // peer of an accepted connection
    channel* chan;
    int32_t closing;
    int32_t listed;            // on the global context list
};

// Runs on the completion port `port` until chanWorkerStop_ (it sees the stop
// at its next wake-up: a completion, a posted wake or its 5 ms wait).
unsigned WorkerThread(void* port);
void chanWorkerStop_();
// The worker's thread id once it runs, else 0.
win::DWORD chanWorkerThreadId_();
// Stops the worker and waits for it at most `ms`: false when it did not end in
// that time (the process's exit step; the engine serves nothing after it).
bool chanStopWorker_(win::DWORD ms);

socketContext* UpdateCompletionPort(win::SOCKET s, int registerIt);
socketContext* CtxtAllocate(win::SOCKET s);
ioContext* IOCtxtAlloc(socketContext* ctx, int32_t state);
void ctxListAdd(socketContext* ctx);
// Frees a context the worker never saw (no I/O posted): its I/O contexts, pending
// writes and itself; off the global list. The socket is not closed.
void ctxFreeUnused(socketContext* ctx);
int chanCtxListInit();

// 0 completed at once, 1 pending, -1 failed.
int PostRead(socketContext* ctx, win::DWORD* bytes);
int SSLPostRead(socketContext* ctx, win::DWORD* bytes);
int PostWrite(socketContext* ctx, win::DWORD* bytes);
// Posts an accept on a listening context: 0, 1, or -1.
int postAccept(socketContext* listening);
// postAccept until it does not fail, 10 ms apart, giving up (LOG_ERR) after 100 tries.
int postAcceptRetry(socketContext* listening);

int inQueueMsgIn(socketContext* ctx, ioContext* rctx);
int inQueueSSLMsgIn(socketContext* ctx, ioContext* rctx, win::DWORD bytes);
int inQueueMsgAccept(socketContext* listening);
void inQueueMsgErr(socketContext* ctx);
int writePump(socketContext* ctx, ioContext* wctx);
int sslWritePump(socketContext* ctx, ioContext* wctx);
int sslWriteOne(socketContext* ctx);
int addDataToSSL(SSL* ssl, const char* data, int len);
int sslTakeOutput(SSL* ssl, char* buf, int len);
int sslPendingOutput(SSL* ssl);
void checkAndFreeContext(socketContext* ctx);
socketContext* chanNewSocketContext(void* owner, int family);

// The AcceptEx entry points, fetched once by the first listening socket.
extern win::LPFN_ACCEPTEX chanAcceptEx;
extern win::LPFN_GETACCEPTEXSOCKADDRS chanGetAcceptExSockaddrs;
