// The channel engine's pool, queues, channel life cycle, poller and listening
// sockets. Channel records and their lists belong to the owner's thread.
#include "grid/support/net/chanengine.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "grid/support/conf/vaklog.h"
#include "grid/support/core/libcore.h"
#include "grid/support/net/chanports.h"
#include "grid/support/net/chanworker.h"
#include "grid/support/net/sockchan.h"
#include "grid/support/net/sslchan.h"
#include "grid/support/net/sslctx.h"
#include "grid/support/sys/threads.h"
#include "grid/support/xdr/msgxdr.h"
#include "naming/sockaddr.h"
#include "win/iocp.h"
#include "win/lasterror.h"
#include "win/process.h"
#include "win/thread.h"

// Zeroed at start, so started is 0 and port is null until chanInit fills them in; outQueuePut and
// chanStopWorker_ test these fields before they use the port or the thread.
chanEngine chanState = {};

namespace {

// inQueue carries reports that _chanPoll_ drains on the owner's thread, outQueue carries requests
// to the worker. Both are filled at the front and emptied at the back, so elements come out oldest
// first, and each has its own lock.
dList* inQueue = nullptr;
dList* outQueue = nullptr;
win::CRITICAL_SECTION inQueueLock;
win::CRITICAL_SECTION outQueueLock;
// Maps an index to its channel record. A record keeps its index while it moves between the
// inactive and active lists.
channel** chanTable = nullptr;
// A one-shot switch: the next step log that is printed turns it off again.
int stepLogSwitch = 0;
int acceptFnFlag = 0;
win::CRITICAL_SECTION acceptFnLock;

constexpr const char* chanFile = "../channel.win";

// Both class bits must be set; either one alone gives no trace.
bool traceOn() { return (logClassMask & (LC_COMM | LC_TRACE)) == (LC_COMM | LC_TRACE); }

// Accepts IPv6 under the system's own constant or under AF_INET6_WIN and gives the value socket()
// takes; any family other than IPv4 and IPv6 gives -1.
int linuxFamily(int family)
{
    if (family == AF_INET)
        return AF_INET;
    if (family == AF_INET6 || family == AF_INET6_WIN)
        return AF_INET6;
    return -1;
}

// Takes from the back, where chanRelease also puts channels, so the channel released last is
// reused first. Null when every channel is in use.
channel* takeInactive() { return static_cast<channel*>(dlPopBack(chanState.inactive)); }

void putInactive(channel* chan) { dlPushBack(chanState.inactive, chan); }

void setPeer(channel* chan, const sockaddr* peer)
{
    // Cleared first, so a peer whose length is not positive leaves an all-zero address, and a
    // short address leaves no bytes of an earlier one behind it.
    std::memset(&chan->peer, 0, sizeof chan->peer);
    const int len = sockaddr_len(peer);
    if (len > 0)
        std::memcpy(&chan->peer, peer, static_cast<size_t>(len));
    sockAddrText(peer, chan->peerText);
}

// Queues one request for the worker. On -1 nothing was queued and data still belongs to the
// caller, which is why chanEnqueue frees its buffer on that path.
int outRequest(int32_t type, socketContext* ctx, channel* chan, void* data, int32_t length)
{
    queueElem* e = chanElemNew(type, "outQueuePut()");
    if (e == nullptr)
        return -1;
    e->ctx = ctx;
    e->chan = chan;
    e->data = data;
    e->length = length;
    e->stamp = chanNowUs();
    outQueuePut(e);
    return 0;
}

// An accepted connection nobody takes: the worker closes it and frees its context.
void dropAccepted(socketContext* ctx)
{
    // Unlinked before the request is queued, so the context no longer leads to a channel while it
    // is being closed.
    ctx->chan = nullptr;
    outRequest(OUTQ_CLOSE, ctx, nullptr, nullptr, 0);
}

// sslObj has two types: an SSL on a connection and an SSL_CTX on a listener. isConn tells them
// apart, so this must run before isConn is reset.
void freeSslObject(channel* chan)
{
    if (chan->sslObj != nullptr) {
        if (chan->isConn != 0)
            SSL_free(static_cast<SSL*>(chan->sslObj));
        else
            SSL_CTX_free(static_cast<SSL_CTX*>(chan->sslObj));
    }
    chan->sslObj = nullptr;
    free(chan->sslParams);
    chan->sslParams = nullptr;
    chan->ssl = 0;
    chan->sslState = 0;
}

// Returns a channel to the back of the inactive list with nothing of its last use.
void chanRelease(channel* chan)
{
    chan->state = CHAN_DORMANT;
    if (chan->ctx != nullptr) {
        // A context the worker never had (a connect that did not finish).
        if (chan->ctx->socket != win::INVALID_SOCKET)
            win::closesocket(chan->ctx->socket);
        ctxFreeUnused(chan->ctx);
        chan->ctx = nullptr;
    }
    // A port taken from the client range is given back here; -1 means the channel holds none.
    if (chan->localPort >= 0)
        chanPortMarkFree_(chan->localPort);
    chan->pollStatus = CHAN_POLL_NONE;
    chan->hold = 0;
    chan->localPort = -1;
    std::memset(&chan->peer, 0, sizeof chan->peer);
    chan->peerText[0] = '\0';
    // The entries of a listener's recv list carry a socketContext in data, not a plain buffer.
    // They must be taken out here, because chanListDrain below would pass the contexts to free().
    if (chan->isConn == 0) {
        while (auto* e = static_cast<queueElem*>(dlPopBack(chan->recv))) {
            dropAccepted(static_cast<socketContext*>(e->data));
            free(e);
        }
    }
    chanListDrain(chan->send);
    chanListDrain(chan->recv);
    chanListDrain(chan->chunk);
    freeSslObject(chan);
    chan->deadlineSec = 0;
    chan->deadlineUsec = 0;
    chan->callback = nullptr;
    chan->isConn = 0;
    // Zero means "not taken yet": chanEnqueue and _chanPoll_ stamp a step when they find 0, so
    // stamps left over from the last use would hide the new ones.
    for (auto& s : chan->stamps)
        s.store(0);
    chan->recvLen = 0;
    // The channel is itself the list link, so it has to leave the active list before it can join
    // the inactive one.
    dlRemove(chanState.active, chan);
    putInactive(chan);
}

} // namespace

void chanCommLog_(int level, const char* fmt, ...)
{
    if ((logClassMask & LC_COMM) == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    logMessageV(level, fmt, ap);
    va_end(ap);
}

void chanTrace_(const char* fmt, ...)
{
    if (!traceOn())
        return;
    va_list ap;
    va_start(ap, fmt);
    logMessageV(LOG_TRACE, fmt, ap);
    va_end(ap);
}

// Microseconds on the monotonic clock, so a change of the wall clock does not distort intervals.
// For example 2 s and 3500 ns give 2000003. Connect deadlines use gettimeofday instead, so the two
// kinds of value must not be mixed.
int64_t chanNowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

queueElem* chanElemNew(int32_t type, const char* tag)
{
    auto* e = static_cast<queueElem*>(logCalloc(1, sizeof(queueElem), tag));
    if (e != nullptr)
        e->type = type;
    return e;
}

// Frees the payload along with the element, so data must be null or a block that free() accepts.
// Code that hands the payload on frees the element alone with free().
void chanElemFree(queueElem* elem)
{
    if (elem == nullptr)
        return;
    free(elem->data);
    free(elem);
}

void chanListDrain(dList* list)
{
    if (list == nullptr)
        return;
    while (auto* e = static_cast<queueElem*>(dlPopBack(list)))
        chanElemFree(e);
}

// Must run before the first put or get, since those use the lists and locks without a check;
// chanInit calls it first.
int chanQueuesInit()
{
    inQueue = dlCreate("inQueue");
    outQueue = dlCreate("outQueue");
    win::InitializeCriticalSection(&inQueueLock);
    win::InitializeCriticalSection(&outQueueLock);
    return 0;
}

void inQueuePut(queueElem* elem)
{
    win::EnterCriticalSection(&inQueueLock);
    dlPushFront(inQueue, elem);
    win::LeaveCriticalSection(&inQueueLock);
    // Signalled after the element is in the queue, so a poll woken by it finds the element.
    // Several puts may merge into one signal, which is why _chanPoll_ empties the queue each time.
    win::SetEvent(chanState.inQueueEvent);
}

// Returns the oldest report, now owned by the caller, or null when the queue is empty; it does not
// wait.
queueElem* inQueueGet()
{
    win::EnterCriticalSection(&inQueueLock);
    auto* e = static_cast<queueElem*>(dlPopBack(inQueue));
    win::LeaveCriticalSection(&inQueueLock);
    return e;
}

void outQueuePut(queueElem* elem)
{
    win::EnterCriticalSection(&outQueueLock);
    // Read under the lock and before the push, so exactly one put sees the queue turn non-empty.
    // Three puts before the worker takes anything post one wake-up.
    const bool wasEmpty = outQueue->count == 0;
    dlPushFront(outQueue, elem);
    win::LeaveCriticalSection(&outQueueLock);
    // The worker takes the whole queue whenever it wakes, so one wake-up per
    // queue that turns non-empty is enough: an empty completion (no overlapped
    // record) ends its wait on the port at once.
    if (wasEmpty && chanState.port != nullptr)
        win::PostQueuedCompletionStatus(chanState.port, 0, 0, nullptr);
}

queueElem* outQueueGet()
{
    win::EnterCriticalSection(&outQueueLock);
    auto* e = static_cast<queueElem*>(dlPopBack(outQueue));
    win::LeaveCriticalSection(&outQueueLock);
    return e;
}

void chanNop() {}

// Gives null for an index outside the table, and for any index before chanInit has built the
// table.
channel* chanByIndex(int index)
{
    if (chanTable == nullptr || index < 0 || index >= chanMaxChannels)
        return nullptr;
    return chanTable[index];
}

namespace {

// The process whose chanInit started the worker (a forked child has no worker).
win::DWORD workerPid = 0;
constexpr win::DWORD exitStopWaitMs = 2000;

// The exit step: the worker serves the channels' sockets and their SSL objects
// until it is stopped, so it may not run on while the process exits and its
// statics (the stand-in's tables, OpenSSL's state) are destroyed. Stops it and
// waits for it a bounded time, unless the exit is the worker's own or that of
// a forked child.
void stopWorkerAtExit()
{
    // workerPid stays 0 until chanInit has started the worker, so an exit before that also returns
    // here. Waiting on the worker's own thread would only run into the time limit.
    if (workerPid != win::GetCurrentProcessId() || chanWorkerThreadId_() == win::GetCurrentThreadId())
        return;
    chanStopWorker_(exitStopWaitMs);
}

} // namespace

// Returns true when the worker has ended or was never started, and false when it is still running
// after ms milliseconds.
bool chanStopWorker_(win::DWORD ms)
{
    if (chanState.started == 0)
        return true;
    // The stop is requested before the empty completion is posted, so the request is already in
    // place when the worker's wait on the port ends.
    chanWorkerStop_();
    win::PostQueuedCompletionStatus(chanState.port, 0, 0, nullptr);
    // A failed wait (the handle gone with the thread) means it has ended.
    return win::WaitForSingleObject(chanState.worker, ms) != win::WAIT_TIMEOUT;
}

int chanInit(const chanParams* params)
{
    // After a successful start a further call changes nothing, even when it brings other
    // parameters.
    if (chanState.started != 0)
        return 0;
    chanQueuesInit();
    if (params != nullptr)
        chanState.params = *params;
    // Overrides whatever the caller's parameters say: the table and the lists are built for
    // chanMaxChannels.
    chanState.params.maxChannels = chanMaxChannels;
    chanState.inactive = dlCreate("inactive");
    chanState.active = dlCreate("active");
    chanTable = static_cast<channel**>(calloc(chanMaxChannels, sizeof(channel*)));
    VAK_ASSERT(chanTable, chanFile, 270);
    // Pushed at the front and taken from the back, so channel 0 is the first one handed out.
    for (int i = 0; i < chanMaxChannels; ++i) {
        auto* chan = new (std::nothrow) channel();
        VAK_ASSERT(chan, chanFile, 270);
        chan->index = i;
        chan->localPort = -1;
        chan->recv = dlCreate("recv");
        chan->send = dlCreate("send");
        chan->chunk = dlCreate("chunk");
        chanTable[i] = chan;
        dlPushFront(chanState.inactive, chan);
    }
    // The client port range applies when both ends are set; a single end is ignored.
    if (chanState.params.portLow != 0 && chanState.params.portHigh != 0)
        chanPortRangeSet_(chanState.params.portLow, chanState.params.portHigh);
    if (netStartup() != 0) {
        logMessage(LOG_ERR, "WSAStartup failed: %d", win::WSAGetLastError());
        return -1;
    }
    // Passing INVALID_HANDLE_VALUE creates a new port that no socket belongs to yet;
    // UpdateCompletionPort is called later for each socket.
    chanState.port = win::CreateIoCompletionPort(win::INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (chanState.port == nullptr) {
        logMessage(LOG_ERR, "CreateIoCompletionPort failed to create I/O completion port: %d",
                   static_cast<int>(win::GetLastError()));
        return -1;
    }
    // Auto-reset and initially signalled: a wait uses the signal up, and the first wait in
    // _chanPoll_ returns at once.
    chanState.inQueueEvent = win::CreateEventA(nullptr, win::FALSE_, win::TRUE_, nullptr);
    if (chanState.inQueueEvent == nullptr) {
        logMessage(LOG_ERR, "CreateEvent failed (%d)", static_cast<int>(win::GetLastError()));
        return -1;
    }
    chanCtxListInit();
    // OpenSSL installs its own exit step when it is first set up: set up here,
    // before the worker's exit step is installed, it runs after that step.
    OPENSSL_init_ssl(0, nullptr);
    // A function static, so the exit step is registered at most once even if chanInit runs again
    // after a failure.
    static const bool exitStep = std::atexit(stopWorkerAtExit) == 0;
    if (!exitStep)
        logMessage(LOG_ERR, "%s: cannot install the exit step of the worker thread", "chanInit");
    // Started last, because the worker needs the port, the queues, the event and the context list.
    const int rc = threadCreate(&chanState.worker, WorkerThread, chanState.port);
    if (rc != 0) {
        logMessage(LOG_ERR, "CreateThread failed to create worker thread: %d", rc);
        return -1;
    }
    // Both are set after the thread exists: stopWorkerAtExit compares workerPid, and
    // chanStopWorker_ uses the thread handle when started is set.
    workerPid = win::GetCurrentProcessId();
    chanState.started = 1;
    return 0;
}

// Creates a blocking TCP socket with keep-alive and linger set. A failure to set an option is
// logged and the socket is still returned; INVALID_SOCKET comes from an unknown family or a failed
// socket().
win::SOCKET CreateSocket(int family, int noKeepAlive)
{
    const int fam = linuxFamily(family);
    if (fam < 0) {
        logMessage(LOG_ERR, "CreateSocket: domain = %d not supportted", family);
        return win::INVALID_SOCKET;
    }
    // Close-on-exec keeps the descriptor out of programs this process starts; otherwise they would
    // hold the connection or port open.
    const int fd = ::socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logMessage(LOG_ERR, "WSASocket(sdSocket): %d", static_cast<int>(win::setWsaErrorFromErrno(errno)));
        return win::INVALID_SOCKET;
    }
    const auto s = static_cast<win::SOCKET>(fd);
    if (noKeepAlive == 0 && chanState.params.keepAlive != 0) {
        const int on = 1;
        if (win::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
            logMessage(LOG_WARNING, " Enable the TCP Keep Alive Messages failed: %d", win::WSAGetLastError());
        if (chanState.params.keepAliveTime > 0) {
            // Both times are in milliseconds while the parameter is in seconds: 60 gives 60000 ms
            // of idle time, then probes 1000 ms apart.
            win::tcp_keepalive ka{1, static_cast<win::ULONG>(chanState.params.keepAliveTime) * 1000u, 1000u};
            win::DWORD n = 0;
            if (win::WSAIoctl(s, win::SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &n, nullptr, nullptr) != 0)
                logMessage(LOG_WARNING, " Changing the default TCP keepalivetime/keepaliveinterval failed %d",
                           win::WSAGetLastError());
            else
                logMessage(LOG_DEBUG, " Changing the default TCP keepalivetime/keepaliveinterval successfully.");
        }
        // Reads the option back, so the log tells what the system holds and not what was asked
        // for.
        int v = 0;
        socklen_t len = sizeof v;
        if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len) != 0)
            logMessage(LOG_WARNING, "getsockopt failed: %d", static_cast<int>(win::setWsaErrorFromErrno(errno)));
        else
            logMessage(LOG_INFO, " TCP Keep Alive Messages enabled: %s ", v != 0 ? "TRUE" : "FALSE");
    }
    // Linger on with a time of zero: closing discards unsent data and resets the connection
    // instead of leaving it in TIME_WAIT. Whatever must reach the peer has to be sent before the
    // socket is closed.
    const linger lg{1, 0};
    if (win::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
        logMessage(LOG_ERR, "setsockopt(SO_LINGER): %d", win::WSAGetLastError());
    return s;
}

// Takes over ubuf, which must be a heap block: it is queued or freed here, so the caller may not
// touch it afterwards, even on -1. A return of 0 means the message was queued, not that it was
// sent.
int chanEnqueue(channel* chan, char* ubuf, int len)
{
    VAK_ASSERT(ubuf, chanFile, 575);
    if (chan->state == CHAN_DORMANT) {
        // Its context may be gone already: the message goes nowhere.
        free(ubuf);
        return -1;
    }
    // A message that cannot go out yet stays with the channel. Bit 1 of hold collects it in chunk
    // for chanFlushChunks and takes precedence; otherwise a connecting channel keeps it in send
    // until connectNotify replays it.
    if ((chan->hold & 1) != 0 || chan->state == CHAN_CONNECTING) {
        queueElem* b = chanElemNew(OUTQ_SEND, "chanEnqueue()");
        VAK_ASSERT(b, chanFile, 584);
        b->data = ubuf;
        b->length = len;
        dlPushFront((chan->hold & 1) != 0 ? chan->chunk : chan->send, b);
        return 0;
    }
    // Stamps the first message handed to the worker in this use of the channel; later ones leave
    // the stamp alone.
    if (chan->stamps[stampChanEnque].load() == 0)
        chan->stamps[stampChanEnque].store(chanNowUs());
    if (outRequest(OUTQ_SEND, chan->ctx, chan, ubuf, len) != 0) {
        free(ubuf);
        return -1;
    }
    return 0;
}

// Builds a message that is a header with no body and passes it to chanEnqueue, which then owns the
// buffer. A channel on hold therefore collects this header as a chunk like any other message.
int chanEnqueHeader(channel* chan, int opCode, int status)
{
    msgHeader hdr;
    initHeader(&hdr);
    hdr.opCode = opCode;
    hdr.length = 0;
    hdr.status = status;
    auto* buf = static_cast<char*>(logCalloc(1, chanHeaderSize, "chanEnqueHeader()"));
    if (buf == nullptr)
        return -1;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, chanHeaderSize, XDR_ENCODE);
    const int ok = xdr_header(&xdrs, &hdr);
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        return -1;
    }
    return chanEnqueue(chan, buf, chanHeaderSize);
}

int chanFlushChunks(channel* chan, int opCode)
{
    // Summed in 64 bits, so many int32_t lengths cannot wrap round before the limit is checked.
    int64_t sum = 0;
    for (dLink* l = chan->chunk->next; l != chan->chunk; l = l->next)
        sum += static_cast<queueElem*>(l)->length;
    // This and the failures below return with the chunks still listed and the hold still on, so
    // nothing collected is lost.
    if (sum > chanMaxBodyLength)
        return -1;
    auto* buf = static_cast<char*>(logMalloc(static_cast<size_t>(chanHeaderSize + sum), "chanFlushChunks()"));
    if (buf == nullptr)
        return -1;
    msgHeader hdr;
    initHeader(&hdr);
    hdr.opCode = opCode;
    hdr.length = static_cast<int32_t>(sum);
    XDR xdrs;
    xdrmem_create(&xdrs, buf, chanHeaderSize, XDR_ENCODE);
    const int ok = xdr_header(&xdrs, &hdr);
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        return -1;
    }
    size_t at = chanHeaderSize;
    // Oldest chunk first, so the body keeps the order of the enqueues. Chunks of 100 and 50 bytes
    // give sum 150 and land at chanHeaderSize and chanHeaderSize + 100.
    while (auto* e = static_cast<queueElem*>(dlPopBack(chan->chunk))) {
        std::memcpy(buf + at, e->data, static_cast<size_t>(e->length));
        at += static_cast<size_t>(e->length);
        chanElemFree(e);
    }
    // Cleared before the enqueue; with the bit still set, chanEnqueue would put the joined message
    // back on the chunk list.
    chan->hold &= ~1;
    return chanEnqueue(chan, buf, static_cast<int>(at));
}

// Takes the oldest entry off the list and gives it to the caller, or null when there is none.
queueElem* chanDequeue(channel* chan)
{
    auto* e = static_cast<queueElem*>(dlPopBack(chan->recv));
    // Only the data status is cleared, so a status of error or closing survives the reading of the
    // last entry.
    if (chan->recv->count == 0 && chan->pollStatus == CHAN_POLL_DATA)
        chan->pollStatus = CHAN_POLL_NONE;
    return e;
}

// Shows the oldest entry without taking it; it still belongs to the list and must not be freed.
int chanPeek(channel* chan, queueElem** elem)
{
    if (chan->recv->count == 0)
        return -1;
    *elem = static_cast<queueElem*>(chan->recv->back);
    return 0;
}

int chanHasData(channel* chan) { return chan->recv->count != 0 ? 1 : 0; }

// Opens a connection and returns once it is established, so the channel is never in the connecting
// state and needs no callback. On failure the socket is closed, the channel goes back to the
// inactive list and the result is null.
channel* _chanOpen_(const struct sockaddr* peer, int timeoutMs)
{
    static const char fname[] = "_chanOpen_()";
    channel* chan = takeInactive();
    if (chan == nullptr) {
        logMessage(LOG_ERR, "%s: maxsock %d reached, refusing open socket", fname, chanMaxChannels);
        return nullptr;
    }
    char text[sockAddrTextSize];
    win::SOCKET s = CreateSocket(peer->sa_family, 0);
    if (s == win::INVALID_SOCKET || chanConnect_(s, peer, timeoutMs) != 0) {
        if (s != win::INVALID_SOCKET)
            win::closesocket(s);
        putInactive(chan);
        logMessage(LOG_DEBUG, "%s: failed to connect to peer %s", fname, sockAddrText(peer, text));
        return nullptr;
    }
    socketContext* ctx = UpdateCompletionPort(s, 1);
    if (ctx == nullptr) {
        logMessage(LOG_ERR, "%s: UpdateCompletionPort failed.", fname);
        win::closesocket(s);
        putInactive(chan);
        return nullptr;
    }
    chan->state = CHAN_OPEN;
    chan->isConn = 1;
    chan->ssl = 0;
    // The local port is recorded only while a client port range is in force; chanRelease then
    // marks it free again.
    chan->localPort = chanPortRangeActive_() != 0 ? sockLocalPort(s) : -1;
    setPeer(chan, peer);
    chan->ctx = ctx;
    ctx->chan = chan;
    chanTrace_("ChanOpen for sock(%d) peer(%s)", static_cast<int>(s), chan->peerText);
    dlPushFront(chanState.active, chan);
    // Queued last: the channel and its context must point at each other and be filled in before
    // the worker may start on them.
    outRequest(OUTQ_START_CONNECTED, ctx, chan, nullptr, 0);
    return chan;
}

// Starts a connect without waiting. 0 means connected or still under way, and _chanPoll_ finds out
// which; -1 means it failed at once.
int chanConnectAsync_(win::SOCKET s, const struct sockaddr* peer)
{
    sockSetNonBlocking(s);
    if (::connect(static_cast<int>(s), peer, static_cast<socklen_t>(sockaddr_len(peer))) == 0)
        return 0;
    const int err = static_cast<int>(win::setWsaErrorFromErrno(errno));
    if (err == static_cast<int>(win::WSAEWOULDBLOCK) || err == static_cast<int>(win::WSAEINPROGRESS))
        return 0;
    logMessage(LOG_DEBUG, "chanConnectAsync_: connected failed with error=%d, socket=%d", err,
               static_cast<int>(s));
    return -1;
}

// Returns while the connect is still running. _chanPoll_ later sees its outcome and connectNotify
// calls the callback on the polling thread. Messages enqueued meanwhile wait in chan->send.
channel* _chanOpenSync_(const struct sockaddr* peer, int timeoutMs, void (*callback)(channel*, int))
{
    static const char fname[] = "_chanOpenSync_()";
    channel* chan = takeInactive();
    if (chan == nullptr) {
        logMessage(LOG_ERR, "%s: maxsock %d reached, refusing open socket", fname, chanMaxChannels);
        return nullptr;
    }
    win::SOCKET s = CreateSocket(peer->sa_family, 0);
    if (s == win::INVALID_SOCKET) {
        putInactive(chan);
        return nullptr;
    }
    const int port = chanBindClientPort_(s, linuxFamily(peer->sa_family), "CreateSocket");
    // -2 is the result that stops the open. With any other negative value the connect goes on
    // without a reserved port, and there is nothing to mark free later.
    if (port == -2 || chanConnectAsync_(s, peer) != 0) {
        if (port >= 0)
            chanPortMarkFree_(port);
        win::closesocket(s);
        putInactive(chan);
        return nullptr;
    }
    // A temporary context that holds the socket during the connect. The worker is told nothing
    // about it; connectNotify swaps it for one from UpdateCompletionPort.
    socketContext* ctx = CtxtAllocate(s);
    if (ctx == nullptr) {
        logMessage(LOG_ERR, "%s: CtxtAllocate failed.", fname);
        if (port >= 0)
            chanPortMarkFree_(port);
        win::closesocket(s);
        putInactive(chan);
        return nullptr;
    }
    chan->state = CHAN_CONNECTING;
    chan->isConn = 1;
    chan->localPort = port >= 0 ? port : -1;
    chan->callback = callback;
    chan->ctx = ctx;
    ctx->chan = chan;
    // With a timeout of 0 or less deadlineSec stays 0, which _chanPoll_ reads as no deadline.
    if (timeoutMs > 0) {
        timeval now{};
        gettimeofday(&now, nullptr);
        // The microseconds may carry into the seconds. At 10.900000 s with 1250 ms, us is 1150000,
        // so the deadline becomes 12 s and 150000 us.
        int64_t us = static_cast<int64_t>(now.tv_usec) + static_cast<int64_t>(timeoutMs % 1000) * 1000;
        chan->deadlineSec = now.tv_sec + timeoutMs / 1000 + us / 1000000;
        chan->deadlineUsec = us % 1000000;
    }
    setPeer(chan, peer);
    dlPushFront(chanState.active, chan);
    chanTrace_("ChanOpenAsync for sock(%d) peer(%s)", static_cast<int>(s), chan->peerText);
    return chan;
}

// Finishes a connect begun by _chanOpenSync_. On success it moves the socket to a worker context
// and replays the waiting messages; on failure it runs the callback and then releases the channel.
void connectNotify(channel* chan, int ok)
{
    // Must change before the replay below: while the state is connecting, chanEnqueue would put
    // each message back on send and the loop would not end.
    chan->state = CHAN_OPEN;
    if (ok != 0) {
        socketContext* temp = chan->ctx;
        win::SOCKET s = temp->socket;
        // Undoes the non-blocking mode that chanConnectAsync_ set for the connect.
        sockSetBlocking(s);
        socketContext* ctx = UpdateCompletionPort(s, 1);
        if (ctx == nullptr) {
            logMessage(LOG_ERR, "%s: UpdateCompletionPort failed.", "connectNotify()");
            // chan->ctx is still the temporary context here, so chanRelease below closes the
            // socket and frees that context.
            ok = 0;
        } else {
            ctxFreeUnused(temp);
            chan->ctx = ctx;
            ctx->chan = chan;
            // Goes into the queue ahead of the replayed messages, so the worker meets the start
            // request before the sends.
            outRequest(OUTQ_START_CONNECTED, ctx, chan, nullptr, 0);
            while (auto* e = static_cast<queueElem*>(dlPopBack(chan->send))) {
                char* data = static_cast<char*>(e->data);
                const int len = e->length;
                // Frees the element alone, since chanEnqueue takes over its data.
                free(e);
                chanEnqueue(chan, data, len);
            }
        }
    }
    // Called before the release, so on failure the callback can still read the channel; it must
    // not keep the pointer, because the record returns to the inactive list right after.
    if (chan->callback != nullptr)
        chan->callback(chan, ok);
    if (ok == 0)
        chanRelease(chan);
}

// One round on the owner's thread: checks the active channels and pending connects, waits if there
// is nothing to report, then handles the queued reports. The result counts reports, not channels:
// a channel with unread data and two new messages adds three. The first two parameters are unused.
int _chanPoll_(void*, void*, dList** active, int waitMs)
{
    static const char fname[] = "_chanPoll_()";
    int reports = 0;
    dLink* l = chanState.active->next;
    while (l != chanState.active) {
        auto* chan = static_cast<channel*>(l);
        l = l->next;  // the channel may leave the list below
        // Reached when _chanClose_ could not queue its request; calling it again here repeats the
        // request.
        if (chan->state == CHAN_DORMANT && chan->pollStatus != CHAN_POLL_CLOSING) {
            _chanClose_(chan);
            continue;
        }
        if (chan->pollStatus == CHAN_POLL_DATA)
            ++reports;
        if (chan->state != CHAN_CONNECTING)
            continue;
        const int fd = static_cast<int>(chan->ctx->socket);
        // A connect that has ended makes the socket writable. The zero timeout keeps this check
        // from blocking the round.
        pollfd p{fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, 0);
        if (rc < 0) {
            logMessage(LOG_DEBUG, "%s: connect failed in select with error=%d, socket=%d", fname,
                       static_cast<int>(win::setWsaErrorFromErrno(errno)), fd);
            connectNotify(chan, 0);
        } else if (rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            logMessage(LOG_DEBUG, "%s: connect failed in select with FD_ISSET(error), socket=%d", fname, fd);
            connectNotify(chan, 0);
        } else if (rc > 0) {
            chanTrace_("%s: select return succeed with socket=%d", fname, fd);
            connectNotify(chan, 1);
        } else if (chan->deadlineSec != 0) {
            timeval now{};
            gettimeofday(&now, nullptr);
            if (now.tv_sec > chan->deadlineSec ||
                (now.tv_sec == chan->deadlineSec && now.tv_usec >= chan->deadlineUsec)) {
                logMessage(LOG_DEBUG, "%s: connect failed with timeout, socket=%d", fname, fd);
                connectNotify(chan, 0);
            }
        }
    }
    // Skipped when a channel still has unread data, so that data is reported without delay. A
    // negative waitMs waits with no limit.
    if (reports == 0)
        win::WaitForSingleObject(chanState.inQueueEvent, waitMs < 0 ? win::INFINITE : static_cast<win::DWORD>(waitMs));
    while (queueElem* e = inQueueGet()) {
        chanTrace_("%s: get event(%d)", fname, e->type);
        channel* chan = e->chan;
        switch (e->type) {
        case INQ_ACCEPTED:
        case INQ_MESSAGE:
            // The report has no usable channel, so its payload is disposed of by type: an accepted
            // connection carries a context that the worker must close, a message carries a buffer
            // to free.
            if (chan == nullptr || (e->type == INQ_ACCEPTED && chan->state == CHAN_DORMANT)) {
                if (e->type == INQ_ACCEPTED)
                    dropAccepted(static_cast<socketContext*>(e->data));
                else
                    free(e->data);
                free(e);
                break;
            }
            if (e->type == INQ_ACCEPTED) {
                chan->stamps[stampAcceptLocal].store(e->stamp);
                chan->stamps[stampChanPoll1].store(chanNowUs());
            } else if (chan->stamps[stampChanPoll2].load() == 0) {
                chan->stamps[stampChanPoll2].store(chanNowUs());
                chan->recvLen = e->length;
            }
            // The report itself becomes the list entry.
            dlPushFront(chan->recv, e);
            // A message for a channel already being closed is listed but not reported, and its
            // closing status is not overwritten. chanRelease frees the entry.
            if (chan->state != CHAN_DORMANT) {
                ++reports;
                chan->pollStatus = CHAN_POLL_DATA;
            }
            break;
        // Last step of a close: the worker has let go of the context, so the record can be reused.
        case INQ_CONTEXT_GONE:
            if (chan != nullptr) {
                // Cleared before the release; otherwise chanRelease would close the socket and
                // free the context a second time.
                chan->ctx = nullptr;  // freed by the worker
                chanRelease(chan);
            }
            free(e);
            break;
        case INQ_ERROR:
            if (chan != nullptr && chan->state != CHAN_DORMANT) {
                chan->pollStatus = CHAN_POLL_ERROR;
                ++reports;
            }
            free(e);
            break;
        default:
            logMessage(LOG_ERR, "unknown type from elem.");
            free(e);
            break;
        }
    }
    // Hands out the whole active list, including channels with nothing new, so the caller has to
    // look at each channel's pollStatus.
    if (active != nullptr)
        *active = chanState.active;
    return reports;
}

// Starts a close and returns at once. The record stays on the active list until the worker's
// INQ_CONTEXT_GONE reaches _chanPoll_, which releases it. Without a context there is nothing to
// wait for: the channel is released here and the result is -1.
int _chanClose_(channel* chan)
{
    if (chan->pollStatus == CHAN_POLL_CLOSING)
        return 0;  // closing already: its context may be gone
    _printChanStepIntvlLog_(chan);
    chanTrace_("%s: socket(%d)", "_chanClose_()",
               chan->ctx != nullptr ? static_cast<int>(chan->ctx->socket) : -1);
    // Set before the request is queued. The closing status makes a repeated close harmless, and
    // the dormant state makes chanEnqueue refuse further messages.
    chan->pollStatus = CHAN_POLL_CLOSING;
    chan->state = CHAN_DORMANT;
    if (chan->ctx == nullptr) {
        chanRelease(chan);
        return -1;
    }
    if (outRequest(OUTQ_CLOSE, chan->ctx, chan, nullptr, 0) != 0) {
        // The worker owns the context and may have I/O outstanding on it, so it
        // stays: the channel is dormant but not closing, and the next poll asks
        // for the close again.
        chan->pollStatus = CHAN_POLL_NONE;
        return -1;
    }
    return 0;
}

// 0 means the request was queued for the worker, not that the option is already set.
int chanSetNoDelay(channel* chan)
{
    if (chan->ctx == nullptr || chan->state == CHAN_DORMANT)
        return -1;
    return outRequest(OUTQ_NODELAY, chan->ctx, chan, nullptr, 0);
}

// Turns the oldest waiting connection of a listener into a channel of its own. Null when none is
// waiting, when no channel is free or when the SSL objects cannot be made.
channel* _chanAccept_(channel* listening)
{
    static const char fname[] = "_chanAccept_()";
    queueElem* e = chanDequeue(listening);
    if (e == nullptr) {
        logMessage(LOG_DEBUG, "%s: chanDequeue failed.", fname);
        return nullptr;
    }
    auto* ctx = static_cast<socketContext*>(e->data);
    channel* chan2 = takeInactive();
    // With no channel free the connection is kept: its entry returns to the back of recv.
    // chanDequeue may have cleared the data status with the last entry, so it is set again and the
    // next poll reports the listener.
    if (chan2 == nullptr) {
        dlPushBack(listening->recv, e);  // still the oldest
        listening->pollStatus = CHAN_POLL_DATA;
        win::WSASetLastError(static_cast<int>(win::WSAEMFILE));
        return nullptr;
    }
    free(e);
    if (listening->ssl != 0) {
        // Memory BIOs keep OpenSSL away from the socket: encrypted bytes pass through these
        // buffers and other code moves them to and from the connection.
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(listening->sslObj));
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        // The BIOs do not belong to the SSL object until SSL_set_bio, so each is freed on its own;
        // these free functions accept null. chan2 is still untouched and can go straight back to
        // the inactive list.
        if (ssl == nullptr || in == nullptr || out == nullptr) {
            SSL_free(ssl);
            BIO_free(in);
            BIO_free(out);
            pux_errno = 2;
            putInactive(chan2);
            dropAccepted(ctx);
            return nullptr;
        }
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
        chan2->ssl = 1;
        chan2->sslState = 0;
        chan2->sslObj = ssl;
    }
    VAK_ASSERT(chan2->state == CHAN_DORMANT, chanFile, 386);
    chan2->state = CHAN_OPEN;
    chan2->isConn = 1;
    chan2->ctx = ctx;
    ctx->chan = chan2;
    setPeer(chan2, reinterpret_cast<sockaddr*>(&ctx->addr));
    // Copied from the listener, where _chanPoll_ stored them, so the new channel's step log starts
    // at the accept.
    chan2->stamps[stampAcceptLocal].store(listening->stamps[stampAcceptLocal].load());
    chan2->stamps[stampChanPoll1].store(listening->stamps[stampChanPoll1].load());
    chan2->stamps[stampChanAccept].store(chanNowUs());
    dlPushFront(chanState.active, chan2);
    // Sent after the channel is complete and linked, since the worker may act on it at once.
    outRequest(OUTQ_START_ACCEPTED, ctx, chan2, nullptr, 0);
    return chan2;
}

namespace {

// The AcceptEx entry points, fetched once through WSAIoctl.
int fetchAcceptFns(win::SOCKET s)
{
    // A result of 0 means there is no lock to use, and the fetch then goes on without one.
    const int locking = initLockOnce(&acceptFnFlag, &acceptFnLock);
    if (locking != 0)
        win::EnterCriticalSection(&acceptFnLock);
    int rc = 0;
    if (chanAcceptEx == nullptr || chanGetAcceptExSockaddrs == nullptr) {
        win::DWORD n = 0;
        win::GUID a = win::WSAID_ACCEPTEX;
        win::GUID g = win::WSAID_GETACCEPTEXSOCKADDRS;
        if (win::WSAIoctl(s, win::SIO_GET_EXTENSION_FUNCTION_POINTER, &a, sizeof a, &chanAcceptEx,
                          sizeof chanAcceptEx, &n, nullptr, nullptr) != 0 ||
            win::WSAIoctl(s, win::SIO_GET_EXTENSION_FUNCTION_POINTER, &g, sizeof g, &chanGetAcceptExSockaddrs,
                          sizeof chanGetAcceptExSockaddrs, &n, nullptr, nullptr) != 0) {
            logMessage(LOG_ERR, "failed to get address of AcceptEx");
            // Both pointers are reset together, so a half-finished fetch is not taken for a
            // complete one and the next call tries again.
            chanAcceptEx = nullptr;
            chanGetAcceptExSockaddrs = nullptr;
            rc = -1;
        }
    }
    if (locking != 0)
        win::LeaveCriticalSection(&acceptFnLock);
    return rc;
}

// A socket bound to the wildcard address at `port`, or INVALID_SOCKET.
win::SOCKET bindListener(int port, int* family)
{
    static const char fname[] = "_chanServerSocket2";
    addrinfo* res = nullptr;
    // Asks for IPv6 addresses where IPv6 is available and for IPv4 otherwise; *family tells the
    // caller which family was bound.
    const int fam = isIPv6Available_() != 0 ? AF_INET6 : AF_INET;
    if (my_getaddrinfo_(nullptr, port, AI_PASSIVE, fam, SOCK_STREAM, &res) != 0 || res == nullptr)
        return win::INVALID_SOCKET;
    win::SOCKET found = win::INVALID_SOCKET;
    // Stops at the first address that binds. An address that fails has its socket closed before
    // the next one is tried.
    for (addrinfo* ai = res; ai != nullptr && found == win::INVALID_SOCKET; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        win::SOCKET s = CreateSocket(ai->ai_family, 0);
        if (s == win::INVALID_SOCKET)
            continue;
        // Windows binds beside connections in TIME_WAIT; SO_REUSEADDR gives Linux
        // the same, and a port another socket listens on stays refused.
        const int on = 1;
        ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(static_cast<int>(s), ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno == EADDRINUSE)
                chanCommLog_(LOG_DEBUG, "%s: Bind to port %d failed, address already in use", fname, port);
            win::closesocket(s);
            continue;
        }
        chanCommLog_(LOG_DEBUG, "%s: Bind to port %d", fname, port);
        found = s;
        *family = ai->ai_family;
    }
    freeaddrinfo(res);
    return found;
}

} // namespace

// Opens a listener on the first port in low .. high that can be bound and posts its first accept.
// Returns the channel's index, which chanByIndex accepts, or -1 with the socket closed and the
// channel back on the inactive list.
int _chanServerSocket2(int low, int high, channel** out)
{
    static const char fname[] = "_chanServerSocket2";
    channel* chan = takeInactive();
    if (chan == nullptr) {
        logMessage(LOG_ERR, "%s: no chanel left", fname);
        return -1;
    }
    // A high of 0 means the single port low. 5000 and 0 try 5000 alone; 5000 and 5002 try 5000,
    // 5001 and 5002 in turn.
    const int last = high != 0 ? high : low;
    int family = AF_INET;
    win::SOCKET s = win::INVALID_SOCKET;
    for (int port = low; port <= last && s == win::INVALID_SOCKET; ++port)
        s = bindListener(port, &family);
    if (s == win::INVALID_SOCKET) {
        putInactive(chan);
        return -1;
    }
    // The system holds the backlog to its own limit.
    if (::listen(static_cast<int>(s), 2147483647) != 0) {
        logMessage(LOG_ERR, "listen: %d", static_cast<int>(win::setWsaErrorFromErrno(errno)));
        win::closesocket(s);
        putInactive(chan);
        return -1;
    }
    socketContext* ctx = UpdateCompletionPort(s, 1);
    if (ctx == nullptr) {
        logMessage(LOG_ERR, "failed to update listen socket to IOCP");
        win::closesocket(s);
        putInactive(chan);
        return -1;
    }
    ctx->readCtx = IOCtxtAlloc(ctx, IO_ACCEPT);
    if (ctx->readCtx != nullptr)
        ctx->readCtx->buffer = static_cast<char*>(logMalloc(chanAcceptBufSize, fname));
    // No accept has been posted yet, so the socket and context can be dropped here without
    // involving the worker.
    if (ctx->readCtx == nullptr || ctx->readCtx->buffer == nullptr || fetchAcceptFns(s) != 0) {
        win::closesocket(s);
        ctxFreeUnused(ctx);
        putInactive(chan);
        return -1;
    }
    // Filled in before postAcceptRetry, because an accept may complete as soon as it is posted and
    // the worker then works from this context.
    chan->state = CHAN_OPEN;
    chan->isConn = 0;
    chan->ctx = ctx;
    ctx->chan = chan;
    dlPushFront(chanState.active, chan);
    chanState.listenFamily = family;
    ctx->addr.ss_family = static_cast<sa_family_t>(family);  // the family of its accept sockets
    if (postAcceptRetry(ctx) != 0) {
        // Nothing is outstanding: the context goes at once.
        dlRemove(chanState.active, chan);
        chan->ctx = nullptr;
        win::closesocket(s);
        ctxFreeUnused(ctx);
        // Set back by hand as chanRelease is not used here; _chanAccept_ asserts that a channel it
        // takes is dormant.
        chan->state = CHAN_DORMANT;
        putInactive(chan);
        return -1;
    }
    chanCommLog_(LOG_DEBUG, "start listen on sock(%d)", static_cast<int>(s));
    if (out != nullptr)
        *out = chan;
    return chan->index;
}

int chanServerSocket(int low, int high) { return _chanServerSocket2(low, high, nullptr); }

// Creates the SSL context before the listener, so bad parameters fail before a port is bound. On
// success the channel owns both the context and the copy of the parameters, and freeSslObject
// frees them.
int chanSSLServerSocket(int port, const char* tsParams)
{
    char* params = tsParams != nullptr ? strdup(tsParams) : nullptr;
    if (tsParams != nullptr && params == nullptr) {
        pux_errno = 2;
        return -1;
    }
    SSL_CTX* ctx = sslCtxCreate(tsParams, 1);
    if (ctx == nullptr) {
        free(params);
        return -1;
    }
    channel* chan = nullptr;
    const int index = _chanServerSocket2(port, 0, &chan);
    if (index < 0) {
        sslCtxFree(ctx);
        free(params);
        return -1;
    }
    // Set after the listener is already accepting. Accepted connections wait in a queue until the
    // owner's thread polls, so _chanAccept_ on that thread sees these fields filled in.
    chan->ssl = 1;
    chan->sslState = 0;
    chan->sslObj = ctx;
    chan->sslParams = params;
    return index;
}

// Writes to the socket directly, past the worker's queue, so it keeps no order with messages from
// chanEnqueue. SSL channels are refused, since the bytes would go out unencrypted.
int chanWrite(channel* chan, const char* data, int len)
{
    if (chan->ssl != 0 || chan->ctx == nullptr)
        return -1;
    return chanWriteAll(chan->ctx->socket, data, len);
}

int chanIsSSL(channel* chan) { return chan->ssl; }

void setChanStepLog_(int on) { stepLogSwitch = on; }

void _printChanStepIntvlLog_(channel* chan)
{
    if (stepLogSwitch == 0)
        return;
    // Switched off before printing, so one setChanStepLog_ call gives the log of a single closed
    // channel.
    stepLogSwitch = 0;
    int64_t t[chanStampCount];
    for (int i = 0; i < chanStampCount; ++i)
        t[i] = chan->stamps[i].load();
    // Microseconds to seconds: stamps of 1000000 and 1250000 give 0.25.
    auto span = [&](int a, int b) { return static_cast<double>(t[b] - t[a]) / 1e6; };
    // Prints the low 32 bits of a stamp, which start again from 0 about every 4295 seconds:
    // 4294967297 shows as 1.
    auto us = [&](int i) { return static_cast<unsigned>(static_cast<uint64_t>(t[i]) & 0xFFFFFFFFu); };
    logMessage(LOG_WARNING,
               "%s: recv Length <%d>, total acceptLocal-->PostWrite <%f> acceptLocal-->chanPoll1 <%f> "
               "chanPoll1-->chanAccept <%f> chanAccept-->PostRead <%f> PostRead-->ChanPoll2 <%f> "
               "ChanPoll2-->ChanEnque <%f> ChanEnque-->PostWrite <%f> timeAcceptLocal <%u>us timeChanPoll1 "
               "<%u>us timeChanAccept <%u>us timePostRead <%u>us timeChanPoll2 <%u>us timeChanEnque <%u>us "
               "timePostWrite <%u>us",
               "_printChanStepIntvlLog_", chan->recvLen, span(stampAcceptLocal, stampPostWrite),
               span(stampAcceptLocal, stampChanPoll1), span(stampChanPoll1, stampChanAccept),
               span(stampChanAccept, stampPostRead), span(stampPostRead, stampChanPoll2),
               span(stampChanPoll2, stampChanEnque), span(stampChanEnque, stampPostWrite), us(stampAcceptLocal),
               us(stampChanPoll1), us(stampChanAccept), us(stampPostRead), us(stampChanPoll2),
               us(stampChanEnque), us(stampPostWrite));
}
