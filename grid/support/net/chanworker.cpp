// The channel engine's worker thread, the framing of its byte streams and the SSL
// data path over memory BIOs.
#include "grid/support/net/chanworker.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <rpc/xdr.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "grid/support/conf/vaklog.h"
#include "grid/support/core/libcore.h"
#include "grid/support/net/sockchan.h"
#include "grid/support/xdr/msgxdr.h"
#include "win/lasterror.h"
#include "win/sync.h"
#include "win/system.h"
#include "win/thread.h"

// Moves bytes between the sockets and the two queues on one thread. WorkerThread takes requests
// from the outQueue and completions from the port; a completion's key is the socketContext, its
// OVERLAPPED the ioContext, whose state picks the handler. Received bytes are framed by
// inQueueMsgIn, for SSL after decryption in inQueueSSLMsgIn, and leave as inQueue reports. Sends
// wait on the pending list until a pump posts them, one write at a time. Once I/O has started, a
// context is freed only when it is closing and neither ioContext has an operation posted. The
// AcceptEx pointers must be filled before an accept is posted.
win::LPFN_ACCEPTEX chanAcceptEx = nullptr;
win::LPFN_GETACCEPTEXSOCKADDRS chanGetAcceptExSockaddrs = nullptr;

namespace {

// Head of the doubly linked list of registered contexts. The lock is needed because contexts are
// added by the worker for accepted sockets and through chanNewSocketContext for others.
socketContext* ctxList = nullptr;
win::CRITICAL_SECTION ctxListLock;

constexpr int acceptTries = 100;
constexpr int acceptPauseMs = 10;

// Null for plain channels and also for an SSL listening channel, whose sslObj is an SSL_CTX and
// must not be cast to SSL. Callers use the result to choose between the SSL and the plain path.
SSL* sslOf(socketContext* ctx)
{
    channel* c = ctx->chan;
    return c != nullptr && c->ssl != 0 && c->isConn != 0 ? static_cast<SSL*>(c->sslObj) : nullptr;
}

void ctxListRemove(socketContext* ctx)
{
    // A context that never reached ctxListAdd, such as one whose port registration failed, has no
    // links to undo. Without this test its null prev would make the code below overwrite the list
    // head.
    if (ctx->listed == 0)
        return;
    win::EnterCriticalSection(&ctxListLock);
    if (ctx->prev != nullptr)
        ctx->prev->next = ctx->next;
    else
        ctxList = ctx->next;
    if (ctx->next != nullptr)
        ctx->next->prev = ctx->prev;
    ctx->listed = 0;
    win::LeaveCriticalSection(&ctxListLock);
}

void freeIoContext(ioContext* io)
{
    if (io == nullptr)
        return;
    free(io->buffer);
    free(io->sslBuf);
    free(io);
}

// Releases memory only: the socket is not closed and nothing is reported, so callers deal with
// both first. Messages still on the pending list are dropped with it.
void freeContext(socketContext* ctx)
{
    freeIoContext(ctx->readCtx);
    freeIoContext(ctx->writeCtx);
    ctxListRemove(ctx);
    if (ctx->pending != nullptr) {
        chanListDrain(ctx->pending);
        dlFree(ctx->pending, nullptr);
    }
    free(ctx);
}

// Puts the reader back to the start of a message, where the next bytes belong to a header.
void pointAtHeader(ioContext* rctx)
{
    rctx->wsabuf.buf = rctx->header;
    rctx->wsabuf.len = chanHeaderSize;
}

// On -1 nothing was queued and `data` still belongs to the caller; on 0 it has passed to the
// inQueue element.
int reportType(socketContext* ctx, int32_t type, void* data, int32_t length, channel* chan)
{
    queueElem* e = chanElemNew(type, "inQueuePut()");
    if (e == nullptr)
        return -1;
    e->data = data;
    e->length = length;
    e->ctx = ctx;
    e->chan = chan;
    e->stamp = chanNowUs();
    inQueuePut(e);
    return 0;
}

// The start-reading request of an accepted or connected socket.
void startReading(socketContext* ctx)
{
    // A second start request is ignored, since a read context that exists means reading was
    // already set up.
    if (ctx->closing != 0 || ctx->readCtx != nullptr)
        return;
    ctx->readCtx = IOCtxtAlloc(ctx, IO_IDLE);
    ctx->writeCtx = IOCtxtAlloc(ctx, IO_IDLE);
    if (ctx->readCtx == nullptr || ctx->writeCtx == nullptr) {
        if (ctx->readCtx != nullptr)
            ctx->readCtx->state = IO_FAILED;
        inQueueMsgErr(ctx);
        return;
    }
    ioContext* rctx = ctx->readCtx;
    pointAtHeader(rctx);
    win::DWORD n = 0;
    int rc;
    rctx->state = IO_READ;
    if (sslOf(ctx) != nullptr) {
        // Set before the first read, so that the first bytes received go to SSL_accept and not to
        // SSL_read.
        ctx->chan->sslState |= CHAN_SSL_HANDSHAKE;
        rctx->sslBuf = static_cast<char*>(logMalloc(chanSslStageSize, "WorkerThread()"));
        rctx->sslWsabuf.buf = rctx->sslBuf;
        rctx->sslWsabuf.len = chanSslStageSize;
        // A missing stage buffer is treated like a failed read and takes the same error path
        // below.
        rc = rctx->sslBuf != nullptr ? SSLPostRead(ctx, &n) : -1;
    } else {
        rc = PostRead(ctx, &n);
    }
    if (ctx->chan != nullptr)
        ctx->chan->stamps[stampPostRead].store(chanNowUs());
    if (rc < 0) {
        // No completion will come for a read that was not posted, so the state must leave IO_READ;
        // otherwise checkAndFreeContext would wait for it forever.
        rctx->state = IO_FAILED;
        inQueueMsgErr(ctx);
    }
}

void handleRequest(queueElem* e)
{
    socketContext* ctx = e->ctx;
    chanTrace_("Get Msg event(%d)", e->type);
    switch (e->type) {
    case OUTQ_START_ACCEPTED:
    case OUTQ_START_CONNECTED:
        startReading(ctx);
        break;
    case OUTQ_SEND: {
        // The element itself waits on the pending list.
        dlPushFront(ctx->pending, e);
        ioContext* w = ctx->writeCtx;
        // Only an idle writer is started here. While a write is posted, its completion calls the
        // pump again and picks this element up in turn.
        if (w != nullptr && w->state == IO_IDLE) {
            int ok = sslOf(ctx) != nullptr ? sslWritePump(ctx, w) : writePump(ctx, w);
            if (ok == 0) {
                w->state = IO_FAILED;
                inQueueMsgErr(ctx);
            }
        }
        // Skips the free at the end, because the element now belongs to the pending list.
        return;
    }
    case OUTQ_CLOSE:
        // Set before the close, so the operations that the close aborts end without an error
        // report. If one is still posted, the context outlives this call and is freed when that
        // completion arrives.
        ctx->closing = 1;
        chanTrace_("sock(%d) closing.", static_cast<int>(ctx->socket));
        if (ctx->socket != win::INVALID_SOCKET)
            win::closesocket(ctx->socket);
        ctx->socket = win::INVALID_SOCKET;
        checkAndFreeContext(ctx);
        break;
    case OUTQ_NODELAY:
        if (sockNoDelay(ctx->socket) != 0)
            logMessage(LOG_WARNING, "%s: sockNoDelay failed for chan(%d)", "WorkerThread",
                       ctx->chan != nullptr ? ctx->chan->index : -1);
        break;
    default:
        break;
    }
    free(e);
}

void handleAccept(socketContext* ctx, ioContext* io, win::BOOL ok)
{
    // A failure inside inQueueMsgAccept costs only that one connection; the listener goes on to
    // post its next accept.
    if (ok)
        inQueueMsgAccept(ctx);
    else {
        chanCommLog_(LOG_TRACE, "AcceptEx failed code %d", static_cast<int>(win::GetLastError()));
        if (io->acceptSocket != win::INVALID_SOCKET)
            win::closesocket(io->acceptSocket);
    }
    io->acceptSocket = win::INVALID_SOCKET;
    if (ctx->closing != 0) {
        // A closed listener takes no further accepts.
        io->state = IO_FAILED;
        checkAndFreeContext(ctx);
        return;
    }
    if (postAcceptRetry(ctx) < 0) {
        io->state = IO_FAILED;
        inQueueMsgErr(ctx);
    }
}

void handleRead(socketContext* ctx, ioContext* io, win::BOOL ok, win::DWORD bytes)
{
    bool good = false;
    // A successful completion with 0 bytes means the peer has closed its side; it ends the channel
    // in the same way as a failed read.
    if (ok && bytes > 0) {
        int go;
        if (sslOf(ctx) != nullptr) {
            go = inQueueSSLMsgIn(ctx, io, bytes);
        } else {
            // Only the plain path counts raw bytes here. For SSL, `done` counts decrypted bytes
            // and is advanced in inQueueSSLMsgIn.
            io->done += static_cast<int32_t>(bytes);
            go = inQueueMsgIn(ctx, io);
        }
        // The next read is posted only after these bytes are consumed, so a connection has at most
        // one read outstanding and its framing state needs no lock.
        if (go != 0) {
            win::DWORD n = 0;
            good = (sslOf(ctx) != nullptr ? SSLPostRead(ctx, &n) : PostRead(ctx, &n)) >= 0;
        }
    } else if (ok) {
        chanCommLog_(LOG_TRACE, "Socket closed for ClientIoRead.");
    } else {
        chanCommLog_(LOG_TRACE, "bSuccess FALSE for ClientIoRead.");
    }
    if (!good) {
        io->state = IO_FAILED;
        inQueueMsgErr(ctx);
    }
}

void handleWrite(socketContext* ctx, ioContext* io, win::BOOL ok, win::DWORD bytes)
{
    if (ok && bytes > 0) {
        // Added before the pump runs, because the pump compares `done` with `total` to detect a
        // short write.
        io->done += static_cast<int32_t>(bytes);
        if ((sslOf(ctx) != nullptr ? sslWritePump(ctx, io) : writePump(ctx, io)) != 0)
            return;
    }
    // Reached for a failed write, a refused pump and a closing context alike. The state makes the
    // writer quiet, so the checkAndFreeContext call that follows in WorkerThread can free the
    // context.
    io->state = IO_FAILED;
    inQueueMsgErr(ctx);
}

} // namespace

// Must run before the first context is registered or freed from the list, as both take this lock.
int chanCtxListInit()
{
    win::InitializeCriticalSection(&ctxListLock);
    return 0;
}

namespace {
std::atomic<bool> workerStop{false};
std::atomic<win::DWORD> workerTid{0};
} // namespace

void chanWorkerStop_() { workerStop.store(true); }

// Gives 0 until the worker has started running.
win::DWORD chanWorkerThreadId_() { return workerTid.load(); }

unsigned WorkerThread(void* port)
{
    const win::HANDLE cp = port;
    workerTid.store(win::GetCurrentThreadId());
    while (!workerStop.load()) {
        win::DWORD bytes = 0;
        win::ULONG_PTR key = 0;
        win::OVERLAPPED* ov = nullptr;
        // Adding to the outQueue does not wake this wait, so the 5 ms limit bounds how long a
        // request or a stop waits on an idle port.
        const win::BOOL ok = win::GetQueuedCompletionStatus(cp, &bytes, &key, &ov, 5);
        // Read at once, since the requests handled next make calls that can change the last error.
        const win::DWORD err = ok ? 0 : win::GetLastError();
        // Requests run before the completion just taken. A close among them cannot free that
        // completion's context, because its ioContext still has state IO_READ, IO_WRITE or
        // IO_ACCEPT and so does not count as quiet.
        while (queueElem* e = outQueueGet())
            handleRequest(e);
        // Without an OVERLAPPED there is no operation to handle: the wait timed out or the port
        // itself failed. A failed operation has one and goes on to its handler with `ok` false.
        if (ov == nullptr) {
            if (!ok && err != win::WAIT_TIMEOUT)
                logMessage(LOG_ERR, "lpIOContext == NULL %d", static_cast<int>(err));
            continue;
        }
        auto* ctx = reinterpret_cast<socketContext*>(key);
        // Works only while the OVERLAPPED is the first member of ioContext.
        auto* io = reinterpret_cast<ioContext*>(ov);
        chanTrace_("Get Event for sock(%d) event(%d) IoSize(%d)", static_cast<int>(ctx->socket), io->state,
                   static_cast<int>(bytes));
        switch (io->state) {
        case IO_ACCEPT:
            handleAccept(ctx, io, ok);
            break;
        case IO_READ:
            handleRead(ctx, io, ok, bytes);
            checkAndFreeContext(ctx);
            break;
        case IO_WRITE:
            handleWrite(ctx, io, ok, bytes);
            checkAndFreeContext(ctx);
            break;
        default:
            break;
        }
    }
    return 0;
}

// The zeroed block matters: null read and write contexts tell startReading that nothing has
// started, and `closing` begins at 0.
socketContext* CtxtAllocate(win::SOCKET s)
{
    auto* ctx = static_cast<socketContext*>(logCalloc(1, sizeof(socketContext), "CtxtAllocate()"));
    if (ctx == nullptr) {
        logMessage(LOG_ERR, "HeapAlloc PER_SOCKET_CONTEXT Failed: %d", static_cast<int>(win::GetLastError()));
        return nullptr;
    }
    ctx->socket = s;
    ctx->pending = dlCreate("pending");
    return ctx;
}

// Zeroed, so `total` is 0 and a reader starts in its header phase. The accept socket is set
// explicitly because 0 does not mean "no socket".
ioContext* IOCtxtAlloc(socketContext*, int32_t state)
{
    auto* io = static_cast<ioContext*>(logCalloc(1, sizeof(ioContext), "IOCtxtAlloc()"));
    if (io != nullptr) {
        io->state = state;
        io->acceptSocket = win::INVALID_SOCKET;
    }
    return io;
}

void ctxListAdd(socketContext* ctx)
{
    win::EnterCriticalSection(&ctxListLock);
    ctx->prev = nullptr;
    ctx->next = ctxList;
    if (ctxList != nullptr)
        ctxList->prev = ctx;
    ctxList = ctx;
    ctx->listed = 1;
    win::LeaveCriticalSection(&ctxListLock);
}

// For a context with no operation posted. It sends no INQ_CONTEXT_GONE report and leaves the
// socket open.
void ctxFreeUnused(socketContext* ctx)
{
    if (ctx != nullptr)
        freeContext(ctx);
}

// On null the socket is still open and remains the caller's to close.
socketContext* UpdateCompletionPort(win::SOCKET s, int registerIt)
{
    socketContext* ctx = CtxtAllocate(s);
    if (ctx == nullptr)
        return nullptr;
    auto h = reinterpret_cast<win::HANDLE>(static_cast<uintptr_t>(s));
    // The context's address is the completion key, which is how WorkerThread finds it again; it
    // must stay valid while an operation on the socket is posted.
    if (win::CreateIoCompletionPort(h, chanState.port, reinterpret_cast<win::ULONG_PTR>(ctx), 0) == nullptr) {
        logMessage(LOG_ERR, "CreateIoCompletionPort: %d", static_cast<int>(win::GetLastError()));
        freeContext(ctx);
        return nullptr;
    }
    if (registerIt != 0)
        ctxListAdd(ctx);
    chanCommLog_(LOG_TRACE, "UpdateCompletionPort: Socket(%d) added to IOCP", static_cast<int>(s));
    return ctx;
}

namespace {

// Turns the result of an overlapped call into 0 for done at once, 1 for pending and -1 for failed.
// Callers test only for a negative value, since in the first two cases the operation was accepted.
int postResult(int rc, const char* what, win::SOCKET s)
{
    if (rc == 0)
        return 0;
    const int err = win::WSAGetLastError();
    if (err == static_cast<int>(win::WSA_IO_PENDING))
        return 1;
    chanCommLog_(LOG_TRACE, "%s sock(%d) failed: %d", what, static_cast<int>(s), err);
    return -1;
}

} // namespace

int PostRead(socketContext* ctx, win::DWORD* bytes)
{
    ioContext* r = ctx->readCtx;
    // The structure is reused for each read and must not carry over values from the one before.
    std::memset(&r->ov, 0, sizeof r->ov);
    win::DWORD flags = 0;
    r->state = IO_READ;
    chanTrace_("PostRead issued for sock(%d).", static_cast<int>(ctx->socket));
    return postResult(win::WSARecv(ctx->socket, &r->wsabuf, 1, bytes, &flags, &r->ov, nullptr), "WSARecv",
                      ctx->socket);
}

int SSLPostRead(socketContext* ctx, win::DWORD* bytes)
{
    ioContext* r = ctx->readCtx;
    std::memset(&r->ov, 0, sizeof r->ov);
    win::DWORD flags = 0;
    r->state = IO_READ;
    chanTrace_("SSLPostRead issued for sock(%d).", static_cast<int>(ctx->socket));
    // Reads into the stage buffer from its start each time, because inQueueSSLMsgIn copies all
    // received bytes into the SSL object before the next read. The plain wsabuf stays free as the
    // target of decrypted data.
    return postResult(win::WSARecv(ctx->socket, &r->sslWsabuf, 1, bytes, &flags, &r->ov, nullptr), "WSARecv",
                      ctx->socket);
}

int PostWrite(socketContext* ctx, win::DWORD* bytes)
{
    ioContext* w = ctx->writeCtx;
    std::memset(&w->ov, 0, sizeof w->ov);
    w->state = IO_WRITE;
    chanTrace_("PostWrite issued for sock(%d).", static_cast<int>(ctx->socket));
    // Only the first write since the stamp was cleared is timed.
    if (ctx->chan != nullptr && ctx->chan->stamps[stampPostWrite].load() == 0)
        ctx->chan->stamps[stampPostWrite].store(chanNowUs());
    int rc = win::WSASend(ctx->socket, &w->wsabuf, 1, bytes, 0, &w->ov, nullptr);
    if (rc == 0) {
        chanCommLog_(LOG_TRACE, "WSASend finish immediately");
        return 0;
    }
    const int err = win::WSAGetLastError();
    if (err == static_cast<int>(win::WSA_IO_PENDING))
        return 1;
    chanCommLog_(LOG_TRACE, "WSASend failed: %d", err);
    return -1;
}

int postAccept(socketContext* listening)
{
    ioContext* a = listening->readCtx;
    const int family = listening->addr.ss_family != 0 ? listening->addr.ss_family : chanState.listenFamily;
    // AcceptEx needs an unbound socket made beforehand, of the listener's own address family.
    win::SOCKET as = CreateSocket(family, 1);
    if (as == win::INVALID_SOCKET) {
        logMessage(LOG_ERR, "failed to create new accept socket");
        return -1;
    }
    std::memset(&a->ov, 0, sizeof a->ov);
    a->acceptSocket = as;
    a->state = IO_ACCEPT;
    win::DWORD n = 0;
    // The receive length of 0 makes the accept complete on connection, without waiting for the
    // client's first data. The buffer then holds just the two addresses.
    if (chanAcceptEx(listening->socket, as, a->buffer, 0, chanAcceptAddrSize, chanAcceptAddrSize, &n, &a->ov)) {
        chanTrace_("AcceptEx initiated");
        return 0;
    }
    const int err = win::WSAGetLastError();
    if (err == static_cast<int>(win::WSA_IO_PENDING)) {
        chanTrace_("AcceptEx initiated");
        return 1;
    }
    logMessage(LOG_ERR, "AcceptEx Failed: %d", err);
    a->acceptSocket = win::INVALID_SOCKET;
    win::closesocket(as);
    return -1;
}

// Blocks its caller for up to 100 pauses of 10 ms, about one second. When handleAccept calls it,
// this is the worker thread, so other sockets wait as well.
int postAcceptRetry(socketContext* listening)
{
    for (int i = 0; i < acceptTries; ++i) {
        if (postAccept(listening) >= 0)
            return 0;
        win::Sleep(acceptPauseMs);
    }
    logMessage(LOG_ERR, "%s: no accept could be posted on sock(%d) after %d tries", "postAccept",
               static_cast<int>(listening->socket), acceptTries);
    return -1;
}

// Called after `done` has grown. A `total` of 0 means the header is still incomplete; afterwards
// it is header plus body. For a 100-byte body, `total` becomes 128 and the next read asks for 100
// bytes at offset 28; if 40 arrive, `done` is 68 and 60 more are asked for. Returns 1 to go on
// reading and 0 to end the connection.
int inQueueMsgIn(socketContext* ctx, ioContext* r)
{
    if (ctx->closing != 0)
        return 0;
    if (r->total == 0) {
        if (r->done < chanHeaderSize) {
            // A header may arrive in pieces: after 10 bytes the next read asks for the other 18.
            r->wsabuf.buf = r->header + r->done;
            r->wsabuf.len = static_cast<win::ULONG>(chanHeaderSize - r->done);
            return 1;
        }
        XDR xdrs;
        xdrmem_create(&xdrs, r->header, chanHeaderSize, XDR_DECODE);
        msgHeader hdr{};
        const int decoded = xdr_header(&xdrs, &hdr);
        xdr_destroy(&xdrs);
        if (!decoded) {
            chanCommLog_(LOG_DEBUG, "xdr_header failed.");
            return 0;
        }
        chanCommLog_(LOG_TRACE, "hdr.len = %d", hdr.length);
        // The length is the peer's: checked before it sizes anything.
        if (hdr.length < 0 || hdr.length > chanMaxBodyLength) {
            logMessage(LOG_ERR, "%s: message length %d out of range 0..%d", "inQueueMsgIn()", hdr.length,
                       chanMaxBodyLength);
            return 0;
        }
        // Cannot overflow, as the largest value is 268435456 + 28. With an empty body it is 28,
        // equal to `done`, so the message is reported without another read.
        r->total = chanHeaderSize + hdr.length;
        r->buffer = static_cast<char*>(logMalloc(static_cast<size_t>(r->total), "inQueueMsgIn()"));
        if (r->buffer == nullptr)
            return 0;
        // The report carries header and body as one block, so the header bytes already read are
        // copied to its front.
        std::memcpy(r->buffer, r->header, chanHeaderSize);
    }
    if (r->done != r->total) {
        if (r->done > r->total) {
            logMessage(LOG_ERR, "nCompleteBytes > nTotalBytes");
            return 0;
        }
        r->wsabuf.buf = r->buffer + r->done;
        r->wsabuf.len = static_cast<win::ULONG>(r->total - r->done);
        return 1;
    }
    // If the report fails, the buffer stays with the reader and is freed along with the context.
    if (reportType(ctx, INQ_MESSAGE, r->buffer, r->total, ctx->chan) != 0)
        return 0;
    chanCommLog_(LOG_TRACE, "msg recieved for %d bytes.", r->total);
    // The message now belongs to the queue element; keeping the pointer would free it twice.
    r->buffer = nullptr;
    r->total = 0;
    r->done = 0;
    pointAtHeader(r);
    return 1;
}

int addDataToSSL(SSL* ssl, const char* data, int len)
{
    BIO* in = ssl != nullptr ? SSL_get_rbio(ssl) : nullptr;
    return in != nullptr ? BIO_write(in, data, len) : -1;
}

int sslTakeOutput(SSL* ssl, char* buf, int len)
{
    BIO* out = ssl != nullptr ? SSL_get_wbio(ssl) : nullptr;
    return out != nullptr ? BIO_read(out, buf, len) : -1;
}

int sslPendingOutput(SSL* ssl)
{
    BIO* out = ssl != nullptr ? SSL_get_wbio(ssl) : nullptr;
    return out != nullptr ? static_cast<int>(BIO_ctrl_pending(out)) : -1;
}

// Feeds the received bytes to the SSL object, advances the handshake or decrypts, then starts the
// writer if it is idle. One network read may yield no message, part of one or several. Returns 1
// to go on reading and 0 to end the connection.
int inQueueSSLMsgIn(socketContext* ctx, ioContext* r, win::DWORD bytes)
{
    if (ctx->closing != 0)
        return 0;
    SSL* ssl = sslOf(ctx);
    channel* chan = ctx->chan;
    if (addDataToSSL(ssl, r->sslBuf, static_cast<int>(bytes)) != static_cast<int>(bytes)) {
        logMessage(LOG_ERR, "%s: addDataToSSL failed", "inQueueSSLMsgIn()");
        return 0;
    }
    bool handshaking = (chan->sslState & CHAN_SSL_HANDSHAKE) != 0;
    if (handshaking) {
        const int rc = SSL_accept(ssl);
        if (rc == 1) {
            chan->sslState &= ~CHAN_SSL_HANDSHAKE;
            // Falls through to the read loop, because the bytes that ended the handshake may be
            // followed by application data in the same read.
            handshaking = false;
        } else if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            return 0;
        }
    }
    if (!handshaking) {
        if ((chan->sslState & CHAN_SSL_WANT_READ) != 0) {
            chan->sslState &= ~CHAN_SSL_WANT_READ;
            if (sslWriteOne(ctx) == 0)
                return 0;
        }
        // While a write still waits for input, no SSL_read is made between its attempts.
        if ((chan->sslState & CHAN_SSL_WANT_READ) == 0) {
            // Runs until the SSL object wants more input. Stopping earlier could strand a message
            // already held inside it, as no new socket completion would announce it.
            for (;;) {
                // Asks only for what the current header or body still lacks; inQueueMsgIn moves
                // wsabuf forward after each piece.
                const int n = SSL_read(ssl, r->wsabuf.buf, static_cast<int>(r->wsabuf.len));
                if (n > 0) {
                    r->done += n;
                    if (inQueueMsgIn(ctx, r) == 0)
                        return 0;
                    continue;
                }
                if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ)
                    break;
                ERR_clear_error();
                return 0;
            }
        }
    }
    // Sends handshake replies and other output that SSL has produced. If a write is already
    // posted, its completion runs the pump and collects this output.
    if (ctx->writeCtx != nullptr && ctx->writeCtx->state == IO_IDLE)
        return sslWritePump(ctx, ctx->writeCtx);
    return 1;
}

namespace {

// The closing, failure and short-write checks of both pumps: true to go on.
bool pumpMayGo(socketContext* ctx, ioContext* w)
{
    if (ctx->closing != 0 || w->state == IO_FAILED)
        return false;
    // `done` and `total` are both 0 for an idle writer, so this applies only after a completed
    // write. The rest of a short write is not sent again; the connection ends.
    if (w->state == IO_WRITE && w->done < w->total) {
        chanCommLog_(LOG_DEBUG, "write less than ask.");
        return false;
    }
    return true;
}

void writeIdle(ioContext* w)
{
    w->state = IO_IDLE;
    w->total = 0;
    w->done = 0;
}

} // namespace

// Called with an idle writer or after a completed write. It releases the buffer just sent and
// posts the oldest waiting message, or goes idle when there is none. 0 means the connection must
// end.
int writePump(socketContext* ctx, ioContext* w)
{
    if (!pumpMayGo(ctx, w))
        return 0;
    free(w->buffer);
    w->buffer = nullptr;
    auto* e = static_cast<queueElem*>(dlPopBack(ctx->pending));
    if (e == nullptr) {
        writeIdle(w);
        return 1;
    }
    // The writer takes over the message's memory, so only the element is freed below; the data
    // must stay in place until the write completes.
    w->buffer = static_cast<char*>(e->data);
    w->total = e->length;
    w->done = 0;
    w->wsabuf.buf = w->buffer;
    w->wsabuf.len = static_cast<win::ULONG>(e->length);
    free(e);
    win::DWORD n = 0;
    return PostWrite(ctx, &n) < 0 ? 0 : 1;
}

// Encrypts the oldest pending message into the SSL object's output BIO and sends nothing itself.
// An empty list and a write that has to wait for input both count as success.
int sslWriteOne(socketContext* ctx)
{
    SSL* ssl = sslOf(ctx);
    auto* e = static_cast<queueElem*>(dlPopBack(ctx->pending));
    if (e == nullptr)
        return 1;
    const int rc = SSL_write(ssl, e->data, e->length);
    if (rc > 0) {
        chanElemFree(e);
        return 1;
    }
    // Put back as the oldest element, which keeps the order and lets the retry pass the same
    // buffer and length, as OpenSSL requires.
    dlPushBack(ctx->pending, e);
    if (SSL_get_error(ssl, rc) == SSL_ERROR_WANT_READ) {
        ctx->chan->sslState |= CHAN_SSL_WANT_READ;
        return 1;
    }
    ERR_clear_error();
    return 0;
}

int sslWritePump(socketContext* ctx, ioContext* w)
{
    if (!pumpMayGo(ctx, w))
        return 0;
    SSL* ssl = sslOf(ctx);
    // During the handshake messages stay pending, but the pump goes on to send the handshake's own
    // output.
    if ((ctx->chan->sslState & CHAN_SSL_HANDSHAKE) == 0 && sslWriteOne(ctx) == 0)
        return 0;
    free(w->buffer);
    w->buffer = nullptr;
    // Takes everything in the BIO, which can hold handshake data and more than one encrypted
    // message, and sends it as a single write.
    const int pending = sslPendingOutput(ssl);
    if (pending <= 0) {
        writeIdle(w);
        return pending < 0 ? 0 : 1;
    }
    w->buffer = static_cast<char*>(logMalloc(static_cast<size_t>(pending), "sslWritePump()"));
    if (w->buffer == nullptr || sslTakeOutput(ssl, w->buffer, pending) != pending)
        return 0;
    w->total = pending;
    w->done = 0;
    w->wsabuf.buf = w->buffer;
    w->wsabuf.len = static_cast<win::ULONG>(pending);
    win::DWORD n = 0;
    return PostWrite(ctx, &n) < 0 ? 0 : 1;
}

int inQueueMsgAccept(socketContext* listening)
{
    ioContext* a = listening->readCtx;
    win::SOCKET as = a->acceptSocket;
    // Cleared here because this method now owns the socket and closes it on each failure;
    // handleAccept must not close it again.
    a->acceptSocket = win::INVALID_SOCKET;
    const int ls = static_cast<int>(listening->socket);
    // A socket from AcceptEx does not take on the listener's properties by itself; calls such as
    // getpeername and shutdown need this step first.
    if (win::setsockopt(as, SOL_SOCKET, win::SO_UPDATE_ACCEPT_CONTEXT, &ls, sizeof ls) != 0) {
        logMessage(LOG_ERR, "setsockopt(SO_UPDATE_ACCEPT_CONTEXT) failed to update accept socket");
        win::closesocket(as);
        return 0;
    }
    socketContext* ctx = UpdateCompletionPort(as, 1);
    if (ctx == nullptr) {
        logMessage(LOG_ERR, "failed to update accept socket to IOCP");
        win::closesocket(as);
        return 0;
    }
    sockaddr* local = nullptr;
    sockaddr* remote = nullptr;
    int llen = 0;
    int rlen = 0;
    chanGetAcceptExSockaddrs(a->buffer, 0, chanAcceptAddrSize, chanAcceptAddrSize, &local, &llen, &remote,
                             &rlen);
    if (remote != nullptr && rlen > 0 && static_cast<size_t>(rlen) <= sizeof ctx->addr)
        std::memcpy(&ctx->addr, remote, static_cast<size_t>(rlen));
    // The address texts are built only when both log classes are on, as the trace line would
    // otherwise be wasted work.
    if ((logClassMask & (LC_COMM | LC_TRACE)) == (LC_COMM | LC_TRACE)) {
        char lt[sockAddrTextSize];
        char rt[sockAddrTextSize];
        sockaddr_storage l{};
        if (local != nullptr && llen > 0 && static_cast<size_t>(llen) <= sizeof l)
            std::memcpy(&l, local, static_cast<size_t>(llen));
        chanTrace_("Accept local(%s) from remote(%s) socket(%d)",
                   sockAddrText(reinterpret_cast<sockaddr*>(&l), lt),
                   sockAddrText(reinterpret_cast<sockaddr*>(&ctx->addr), rt), static_cast<int>(as));
    }
    // The report names the listening channel, as the new connection has none yet. No read is
    // posted on the socket until OUTQ_START_ACCEPTED arrives.
    if (reportType(ctx, INQ_ACCEPTED, ctx, 0, listening->chan) != 0) {
        win::closesocket(as);
        // Freed directly, since no operation was posted on this context.
        freeContext(ctx);
        return 0;
    }
    return 1;
}

void inQueueMsgErr(socketContext* ctx)
{
    // Silent once closing, because the owner has already asked for the end and waits for
    // INQ_CONTEXT_GONE instead.
    if (ctx->closing == 0)
        reportType(ctx, INQ_ERROR, nullptr, 0, ctx->chan);
}

// Called after a close request and after completions. Closing a socket does not finish its
// operations at once: their completions still arrive and point into the ioContexts, so freeing
// earlier would leave them pointing at released memory.
void checkAndFreeContext(socketContext* ctx)
{
    auto quiet = [](const ioContext* io) {
        return io == nullptr || io->state == IO_IDLE || io->state == IO_FAILED;
    };
    if (ctx->closing == 0 || !quiet(ctx->readCtx) || !quiet(ctx->writeCtx))
        return;
    chanTrace_("checkAndFreeContext called.");
    // Queued before the free, while the channel can still be read from the context. The address in
    // the report is stale once the context is freed and serves only for comparison.
    reportType(ctx, INQ_CONTEXT_GONE, nullptr, 0, ctx->chan);
    freeContext(ctx);
}

socketContext* chanNewSocketContext(void*, int family)
{
    if (family != AF_INET && family != AF_INET6 && family != AF_INET6_WIN)
        return nullptr;
    win::SOCKET s = CreateSocket(family, 0);
    if (s == win::INVALID_SOCKET)
        return nullptr;
    socketContext* ctx = UpdateCompletionPort(s, 1);
    // The context never took the socket over, so it has to be closed here.
    if (ctx == nullptr)
        win::closesocket(s);
    return ctx;
}
