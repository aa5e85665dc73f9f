// The channel table: slots, states, closing, queues, chanSelect_ with its
// message reader, chanRpc_ and the fixed-count channel transfers.
#include "comm/net/channel.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "comm/wire/header.h"
#include "comm/net/socket.h"
#include "comm/net/sockio.h"
#include "nt/ntlib.h"
#include "nt/posix.h"
#include "nt/select.h"
#include "win/lasterror.h"

// Maps small integer channel ids to sockets; a slot also carries a state and, on buffered
// channels, a send and a receive queue. chanInit_ has to run before slots can be handed out.
// chanSelect_ drives the buffered channels: it waits on their sockets, completes connects, lets
// doread gather one message in the receive queue and chanWriteBuf_ push out queued data, and
// reports channel ids through chanReady. chanRead_, chanWrite_ and chanRpc_ bypass the queues and
// work straight on the socket. Depending on the function, a failure shows in zrerrno, chanErrno or
// the slot's chanerr.
int chanErrno = 0;

namespace {

// chanResize_ may move this block, so a pointer or reference to an entry must not be kept across
// it.
chanEntry* chanTab = nullptr;
int chanSize = 0;
int chanHigh = 0;       // slots ever handed out
bool chanNeedInit = true;
int* freeStack = nullptr;  // nothing pushes onto it in this system
int freeTop = 0;

// True for a free slot too: it vouches for the index, not for a socket. It is false before
// chanInit_.
bool inRange(int chan) { return chanTab != nullptr && chan >= 0 && chan < chanSize; }
bool commOn() { return (zrDebugClass & LC_COMM) != 0; }
bool commPerf() { return (zrDebugClass & (LC_COMM | LC_PERFM)) != 0; }
int fdOf(win::SOCKET s) { return static_cast<int>(s); }

int tableLimit()
{
    long n = zr::sysconf(zr::SC_OPEN_MAX_);
    if (n < 0)
        n = 256;
    return static_cast<int>(n);
}

// Overwrites the queue pointers without freeing them, so a reused slot must have lost its queues
// already, as chanClose_ leaves it.
void prepareSlot(chanEntry* e)
{
    e->sock = win::INVALID_SOCKET;
    e->type = CHAN_TYPE_STREAM;
    e->state = CH_FREE;
    e->prestate = CH_FREE;
    e->chanerr = 0;
    e->send = nullptr;
    e->recv = nullptr;
    e->familyFlags = 0;
}

// A queue is a ring whose head carries no message; the loop ends when the head points at itself
// again. Buffers are freed whatever their keep flag says, and the slot's pointer is cleared
// through the reference.
void freeQueue(chanBuf*& head)
{
    if (head == nullptr)
        return;
    while (head->forw != head) {
        chanBuf* b = head->forw;
        chanBufUnlink_(b);
        std::free(b->data);
        std::free(b);
    }
    std::free(head->data);
    std::free(head);
    head = nullptr;
}

bool queueEmpty(const chanBuf* head) { return head == nullptr || head->forw == head; }

bool isBuffered(const chanEntry& e) { return e.send != nullptr && e.recv != nullptr; }

// A full set drops the id silently. Duplicates are filtered because one round can report a channel
// twice, for example when doread and chanWriteBuf_ both fail on it.
void idSetAdd(chanIdSet* set, int chan)
{
    if (set->count >= chanSetCapacity || chanIsSet_(chan, set))
        return;
    set->chans[set->count++] = chan;
}

bool wouldBlockOrIntr(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

} // namespace

int chanIsSet_(int chan, const chanIdSet* set)
{
    if (set == nullptr)
        return 0;
    // Bounded by the capacity as well as by count, so that a count set too high does not read past
    // the array.
    for (unsigned i = 0; i < set->count && i < chanSetCapacity; ++i) {
        if (set->chans[i] == chan)
            return 1;
    }
    return 0;
}

// ---- Table ----

int chanInit_()
{
    if (!chanNeedInit)
        return 0;
    ignoreSigpipe_();
    int n = tableLimit();
    if (n > 65535)
        n = 65535;
    auto* tab = static_cast<chanEntry*>(std::calloc(static_cast<size_t>(n), sizeof(chanEntry)));
    auto* stack = static_cast<int*>(std::calloc(static_cast<size_t>(n), sizeof(int)));
    // Either allocation may have succeeded; freeing the null one does nothing.
    if (tab == nullptr || stack == nullptr) {
        std::free(tab);
        std::free(stack);
        return -1;
    }
    // A zeroed entry would hold socket 0, which is a valid descriptor, so each slot is explicitly
    // marked as having none.
    for (int i = 0; i < n; ++i)
        prepareSlot(&tab[i]);
    chanTab = tab;
    chanSize = n;
    chanHigh = 0;
    freeStack = stack;
    freeTop = 0;
    // Cleared only once everything is in place, so a failed call can be repeated.
    chanNeedInit = false;
    return 0;
}

int chanFreeTable_()
{
    // The sockets and queues are reachable only through the table, so they are closed before it is
    // freed.
    chanCloseAll_();
    std::free(chanTab);
    std::free(freeStack);
    chanTab = nullptr;
    freeStack = nullptr;
    chanSize = 0;
    chanHigh = 0;
    freeTop = 0;
    chanNeedInit = true;
    return 0;
}

int chanResize_()
{
    int n = tableLimit();
    if (chanTab == nullptr || n <= chanSize)
        return 0;
    auto* tab = static_cast<chanEntry*>(std::realloc(chanTab, static_cast<size_t>(n) * sizeof(chanEntry)));
    if (tab == nullptr)
        return -1;
    // Stored at once: after a successful realloc the old block is gone, even if the stack below
    // cannot grow.
    chanTab = tab;
    auto* stack = static_cast<int*>(std::realloc(freeStack, static_cast<size_t>(n) * sizeof(int)));
    if (stack == nullptr)
        return -1;  // the larger table is kept; its size stays the old one
    freeStack = stack;
    for (int i = chanSize; i < n; ++i)
        prepareSlot(&chanTab[i]);
    // Raised only after the new slots are prepared, so that inRange does not admit an
    // uninitialised entry.
    chanSize = n;
    return 0;
}

// Prefers a slot from the free stack, then the lowest slot without a socket, then a fresh one.
// With chanHigh 3 and only slot 1 unused it returns 1; with all three in use it returns 3 and
// chanHigh becomes 4. The slot counts as unused until the caller stores a socket in it, so a
// second call before that can hand out the same one.
int chanAllocSlot_()
{
    if (chanTab == nullptr)
        return -1;
    int slot = -1;
    if (freeTop > 0) {
        slot = freeStack[--freeTop];
    } else {
        for (int i = 0; i < chanHigh; ++i) {
            if (chanTab[i].sock == win::INVALID_SOCKET) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            if (chanHigh >= chanSize)
                return -1;
            slot = chanHigh++;
        }
    }
    prepareSlot(&chanTab[slot]);
    return slot;
}

int chanTable_(chanEntry** out)
{
    if (chanTab == nullptr || out == nullptr)
        return -1;
    *out = chanTab;
    return 0;
}

int chanMax_() { return chanSize; }
int chanUsed_() { return chanHigh; }

// ---- Channels ----

int chanClose_(int chan)
{
    if (!inRange(chan)) {
        zrerrno = ZRE_INTERNAL;
        return -1;
    }
    chanEntry& e = chanTab[chan];
    if (e.sock == win::INVALID_SOCKET) {
        chanErrno = CHANE_NOSOCK;
        return -1;
    }
    if (e.type == CHAN_TYPE_DGRAM || e.type == CHAN_TYPE_STREAM || e.type == CHAN_TYPE_LISTEN) {
        // A stream's end of writing goes out before the close; a datagram or
        // listening socket sends nothing for it, so the call would change
        // nothing before the close.
        if (e.type == CHAN_TYPE_STREAM)
            ::shutdown(fdOf(e.sock), SHUT_WR);
        if (::close(fdOf(e.sock)) != 0) {
            int code = static_cast<int>(win::errnoToWsaError(errno));
            win::WSASetLastError(code);
            zr_syslog(LOG_ERR, "closesocket failed: ret=%d code=%d", -1, code);
            return -1;
        }
    } else {
        ::close(fdOf(e.sock));
    }
    freeQueue(e.send);
    freeQueue(e.recv);
    e.state = CH_FREE;
    // Having no socket is what lets chanAllocSlot_ hand the slot out again.
    e.sock = win::INVALID_SOCKET;
    return 0;
}

// An id of -1 counts as already closed and succeeds, so a repeated call does no harm. When closing
// fails the id is kept.
int chanCloseRef_(int* chan)
{
    if (chan == nullptr)
        return -1;
    if (*chan == -1)
        return 0;
    if (chanClose_(*chan) != 0)
        return -1;
    *chan = -1;
    return 0;
}

void chanCloseAll_()
{
    // Goes by state and not by socket, so held channels are closed as well.
    for (int i = 0; i < chanHigh && chanTab != nullptr; ++i) {
        if (chanTab[i].state != CH_FREE)
            chanClose_(i);
    }
    qevSocketInfo_()->resetQevChans();
}

void chanCloseAllBut_(int keep)
{
    for (int i = 0; i < chanHigh && chanTab != nullptr; ++i) {
        if (i != keep && chanTab[i].state != CH_FREE)
            chanClose_(i);
    }
}

// Takes the channel out of the sets chanSelect_ builds, until chanRelease_ puts the earlier state
// back. A second hold returns early; otherwise prestate would become CH_HELD and the earlier state
// would be lost.
void chanHold_(int chan)
{
    if (!inRange(chan) || chanTab[chan].state == CH_HELD)
        return;
    chanTab[chan].prestate = chanTab[chan].state;
    chanTab[chan].state = CH_HELD;
}

void chanRelease_(int chan)
{
    if (!inRange(chan) || chanTab[chan].state != CH_HELD)
        return;
    chanTab[chan].state = chanTab[chan].prestate;
}

// A free slot within range yields INVALID_SOCKET without setting zrerrno; only a bad index sets
// it.
win::SOCKET chanSock_(int chan)
{
    if (!inRange(chan)) {
        zrerrno = ZRE_BAD_CHAN;
        return win::INVALID_SOCKET;
    }
    return chanTab[chan].sock;
}

// Creates just the queues that are absent. Having both is what makes a channel buffered, and so
// changes how chanSelect_ treats it.
int chanMakeQueues_(int chan)
{
    if (!inRange(chan))
        return -1;
    chanEntry& e = chanTab[chan];
    chanBuf* s = e.send != nullptr ? nullptr : chanBufNew_();
    chanBuf* r = e.recv != nullptr ? nullptr : chanBufNew_();
    // Both allocations are checked before either is stored, so a failure leaves the slot as it
    // was. The new heads have no data block, so freeing the structures is enough.
    if ((e.send == nullptr && s == nullptr) || (e.recv == nullptr && r == nullptr)) {
        std::free(s);
        std::free(r);
        return -1;
    }
    if (s != nullptr)
        e.send = s;
    if (r != nullptr)
        e.recv = r;
    return 0;
}

int chanSetMode_(int chan, int flags)
{
    if (!inRange(chan) || chanTab[chan].state == CH_FREE || chanTab[chan].sock == win::INVALID_SOCKET) {
        zrerrno = ZRE_BAD_CHAN;
        return -1;
    }
    chanEntry& e = chanTab[chan];
    if ((flags & CHAN_MODE_NONBLOCK) != 0) {
        if (io_nonblock_(e.sock) != 0) {
            zrerrno = ZRE_SOCK_SYS;
            return -1;
        }
        // A non-blocking channel is served through its queues. Switching back to blocking mode
        // below does not remove them, so the channel stays buffered.
        if (chanMakeQueues_(chan) != 0) {
            zrerrno = ZRE_NO_MEM;
            return -1;
        }
    }
    if ((flags & CHAN_MODE_BLOCK) != 0) {
        if (io_block_(e.sock) != 0) {
            zrerrno = ZRE_SOCK_SYS;
            return -1;
        }
    }
    return 0;
}

int chanCheck_(int chan)
{
    if (!inRange(chan)) {
        zrerrno = ZRE_INTERNAL;
        return -1;
    }
    const chanEntry& e = chanTab[chan];
    // A free or held channel passes without a look at its socket.
    if (e.state == CH_FREE || e.state == CH_HELD)
        return 0;
    if (e.sock == win::INVALID_SOCKET) {
        chanErrno = CHANE_NOSOCK;
        return -1;
    }
    return 0;
}

int chanReadNonBlock_(int chan, char* buf, int n, int seconds)
{
    win::SOCKET s = chanSock_(chan);
    if (s == win::INVALID_SOCKET)
        return -1;
    // The mode change is not undone here, so later callers should expect a non-blocking socket.
    if (io_nonblock_(s) != 0) {
        zrerrno = ZRE_FILE_SYS;
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", "chanReadNonBlock_", "io_nonblock_");
        return -1;
    }
    return readFixWait_(s, buf, n, seconds);
}

void chanDump_(const char* label, int level, int chan)
{
    if (chan == -1 || !inRange(chan))
        return;
    const chanEntry& e = chanTab[chan];
    zr_syslog(level, "%s: channel id: <%d>, socket <%d>, type <%d>, state <%d>, prestate <%d>, chanerr<%d>.",
              label != nullptr ? label : "", chan, static_cast<int>(e.sock), e.type, e.state, e.prestate,
              e.chanerr);
    const chanBuf* queues[2] = {e.send, e.recv};
    const char* names[2] = {"send", "recv"};
    for (int q = 0; q < 2; ++q) {
        if (queues[q] == nullptr)
            continue;
        long long total = 0, sent = 0;
        int num = 0;
        // Starts behind the head, which carries no data. Two buffers of 100 and 50 bytes with pos
        // 40 and 0 are logged as total 150, sent 40, left 110, number 2.
        for (const chanBuf* b = queues[q]->forw; b != queues[q]; b = b->forw) {
            total += b->len;
            sent += b->pos;
            ++num;
        }
        zr_syslog(level, "\t%s: totalLen <%d>, totalSent <%d>, totalLeft <%d>, totalNum <%d>", names[q],
                  static_cast<int>(total), static_cast<int>(sent), static_cast<int>(total - sent), num);
    }
}

// ---- Queues ----

int chanCheckQueue_(int chan)
{
    if (!inRange(chan)) {
        chanErrno = CHANE_RANGE;
        return -1;
    }
    const chanEntry& e = chanTab[chan];
    // While a connect is in progress the channel takes no queued data; chanSelect_ moves it to
    // CH_CONNECTED and creates its queues.
    if (e.sock == win::INVALID_SOCKET || e.state == CH_CONNECTING || !isBuffered(e)) {
        chanErrno = CHANE_NOTUSABLE;
        return -1;
    }
    return 0;
}

// On success the queue owns the buffer, and it is freed once its bytes are sent; on -1 it stays
// the caller's.
int chanEnqueue_(int chan, chanBuf* buf)
{
    if (chanCheckQueue_(chan) != 0 || buf == nullptr)
        return -1;
    // Inserting before the head of a ring appends at the tail, which keeps the sending order.
    chanBufInsertBefore_(buf, chanTab[chan].send);
    return 0;
}

// Joins the bytes to the last queued buffer instead of adding another one. On success buf is
// either linked or freed, so the caller must not use it again; on failure it is still the
// caller's.
int chanEnqueueMerge_(int chan, chanBuf* buf)
{
    if (chanCheckQueue_(chan) != 0 || buf == nullptr)
        return -1;
    chanBuf* head = chanTab[chan].send;
    if (queueEmpty(head)) {
        chanBufInsertBefore_(buf, head);
        return 0;
    }
    chanBuf* last = head->back;
    // Written as a subtraction so that the check itself cannot overflow: with last->len 2147483000
    // and buf->len 1000, the limit is 2147482647 and the merge is refused.
    if (buf->len < 0 || last->len > INT32_MAX - buf->len) {
        chanErrno = CHANE_MERGEMEM;
        return -1;
    }
    size_t newLen = static_cast<size_t>(last->len) + static_cast<size_t>(buf->len);
    // Asks for at least one byte, since realloc to size 0 may free the block and return null. On
    // failure the old block is still valid and stays queued.
    char* grown = static_cast<char*>(std::realloc(last->data, newLen > 0 ? newLen : 1));
    if (grown == nullptr) {
        chanErrno = CHANE_MERGEMEM;
        return -1;
    }
    if (buf->len > 0)
        std::memcpy(grown + last->len, buf->data, static_cast<size_t>(buf->len));
    // pos is left alone, so a buffer that is already partly sent continues with its old bytes and
    // then the added ones.
    last->data = grown;
    last->len = static_cast<int32_t>(newLen);
    std::free(buf->data);
    std::free(buf);
    return 0;
}

// Hands the first received buffer over to the caller, who then has to free it. Nothing here checks
// that the message is complete: doread links a buffer before it is filled, so call this only after
// chanSelect_ has listed the channel in ready->rd.
int chanDequeue_(int chan, chanBuf** buf)
{
    if (chanCheckQueue_(chan) != 0 || buf == nullptr)
        return -1;
    chanBuf* head = chanTab[chan].recv;
    if (queueEmpty(head)) {
        chanErrno = CHANE_EMPTY;
        return -1;
    }
    chanBuf* b = head->forw;
    chanBufUnlink_(b);
    *buf = b;
    return 0;
}

int chanFlush_(int chan)
{
    if (chanCheckQueue_(chan) != 0)
        return -1;
    chanBuf* head = chanTab[chan].send;
    while (!queueEmpty(head)) {
        chanBuf* b = head->forw;
        // chanWriteBuf_ may have sent the start of this buffer already, so only the bytes from pos
        // on are written.
        int left = b->len - b->pos;
        if (left > 0 && chanWrite_(chan, b->data + b->pos, left) != left)
            return -1;
        chanBufUnlink_(b);
        std::free(b->data);
        std::free(b);
    }
    return 0;
}

chanBuf* chanBufNew_()
{
    auto* b = static_cast<chanBuf*>(std::calloc(1, sizeof(chanBuf)));
    if (b == nullptr)
        return nullptr;
    // Linked to itself, the buffer can serve as an empty queue's head or stand alone until it is
    // inserted.
    b->forw = b->back = b;
    return b;
}

int chanBufAlloc_(chanBuf** buf, int n)
{
    if (buf == nullptr || n < 0) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    chanBuf* b = chanBufNew_();
    if (b == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    // Even n = 0 gets one byte, so data is not null after success. The block is zeroed.
    b->data = static_cast<char*>(std::calloc(static_cast<size_t>(n > 0 ? n : 1), 1));
    if (b->data == nullptr) {
        std::free(b);
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    b->len = n;
    *buf = b;
    return 0;
}

// Does nothing while keep is set; chanBufRelease_ overrides that. It does not unlink, so a buffer
// has to leave its queue before it is freed here.
void chanBufFree_(chanBuf* buf)
{
    if (buf == nullptr || buf->keep)
        return;
    std::free(buf->data);
    std::free(buf);
}

void chanBufRelease_(chanBuf* buf)
{
    if (buf == nullptr)
        return;
    buf->keep = 0;
    chanBufFree_(buf);
}

void chanBufUnlink_(chanBuf* buf)
{
    if (buf == nullptr || buf->forw == nullptr || buf->back == nullptr)
        return;
    buf->back->forw = buf->forw;
    buf->forw->back = buf->back;
    // Pointing the buffer at itself makes a second unlink harmless and leaves it ready for another
    // queue.
    buf->forw = buf->back = buf;
}

// buf must not be linked elsewhere, because its links are overwritten without unlinking. With the
// queue's head as at, buf becomes the last element.
void chanBufInsertBefore_(chanBuf* buf, chanBuf* at)
{
    if (buf == nullptr || at == nullptr)
        return;
    buf->forw = at;
    buf->back = at->back;
    // Needs the old at->back, which is therefore replaced last.
    at->back->forw = buf;
    at->back = buf;
}

// ---- Transfers ----

int chanRead_(int chan, char* buf, int n)
{
    if (!inRange(chan) || chanTab[chan].type != CHAN_TYPE_STREAM || buf == nullptr || n < 0) {
        zrerrno = ZRE_INTERNAL;
        return -1;
    }
    const int fd = fdOf(chanTab[chan].sock);
    int done = 0;
    // The limit on calls guarantees an end: when the peer has closed, recv returns 0, done stands
    // still and the loop runs out with -1. Interrupted calls count toward the 3000 too.
    for (int calls = 0; done < n && calls < 3000; ++calls) {
        ssize_t got = ::recv(fd, buf + done, static_cast<size_t>(n - done), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            int w = static_cast<int>(win::errnoToWsaError(errno));
            win::WSASetLastError(w);
            // From here on errno holds the Winsock code and no longer the system's own value.
            errno = w;
            zrerrno = ZRE_SOCK_SYS;
            return -1;
        }
        done += static_cast<int>(got);
    }
    // A result of -1 does not tell how many bytes were already taken from the stream. With n = 0
    // the socket is not touched and 0 is returned.
    return done == n ? n : -1;
}

int chanWrite_(int chan, const char* data, int n)
{
    if (!inRange(chan) || chanTab[chan].type != CHAN_TYPE_STREAM || data == nullptr || n < 0)
        return -1;
    const int fd = fdOf(chanTab[chan].sock);
    int done = 0;
    for (int calls = 0; done < n && calls < 3000; ++calls) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that could end the process.
        ssize_t put = ::send(fd, data + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            int w = static_cast<int>(win::errnoToWsaError(errno));
            win::WSASetLastError(w);
            // Write errors are offset, which chanRead_ does not do: a Winsock code of 10054 leaves
            // errno at 110054.
            errno = w + 100000;
            return -1;
        }
        done += static_cast<int>(put);
    }
    return done == n ? n : -1;
}

// Sends the request and, when reply is given, reads one answer into header and reply. The queues
// play no part. A null request only reads and a null reply only sends. On success the caller owns
// reply->data.
int chanRpc_(int chan, chanBuf* request, chanBuf* reply, VAKHeader* header, int timeoutMs)
{
    static const char fname[] = "chanRpc_()";
    if (commOn())
        zr_syslog(LOG_DEBUG1, "%s: Entering ... chfd=%d", fname, chan);
    if (!inRange(chan) || chanTab[chan].sock == win::INVALID_SOCKET) {
        zrerrno = ZRE_BAD_CHAN;
        return -1;
    }
    if (request != nullptr) {
        if (commPerf())
            zr_syslog(LOG_DEBUG, "%s: sending %d bytes", fname, request->len);
        if (chanWrite_(chan, request->data, request->len) != request->len)
            return -1;
        // A buffer may be linked behind the request as a second part. A request fresh from
        // chanBufNew_ points at itself and so has none.
        chanBuf* extra = request->forw;
        if (extra != nullptr && extra != request) {
            if (commOn())
                zr_syslog(LOG_DEBUG1, "%s: sending %d extra bytes", fname, extra->len);
            // The second part is preceded by its length as four bytes in network order: 300 goes
            // out as 00 00 01 2C.
            uint32_t word = htonl(static_cast<uint32_t>(extra->len));
            if (chanWrite_(chan, reinterpret_cast<const char*>(&word), 4) != 4)
                return -1;
            if (chanWrite_(chan, extra->data, extra->len) != extra->len)
                return -1;
        }
    }
    if (reply == nullptr)
        return 0;
    if (header == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }

    // The whole reply, its first byte and every later piece of header and
    // body, arrives within one time-out of the send, so that a peer that stops
    // halfway or drips its bytes cannot hold the call.
    const sockPieceSrc src = pieceSrcWithin_(chanTab[chan].sock, timeoutMs > 0 ? timeoutMs : -1);
    if (commPerf())
        zr_syslog(LOG_DEBUG, "%s: waiting for reply timeout=%d ms", fname, timeoutMs);
    if (sockWait_(src.sock, timeoutMs > 0 ? timeoutMs : -1, sockWaitFor::readable) != 0)
        return -1;

    if (commPerf())
        zr_syslog(LOG_DEBUG2, "%s: reading reply header", fname);
    char hdrBuf[hdrBufSize];
    XDR xdrs;
    xdrmem_create(&xdrs, hdrBuf, sizeof hdrBuf, XDR_DECODE);
    // The address of src travels as an integer, so src has to stay alive until the call returns.
    int rc = readDecodeHdr_(reinterpret_cast<uintptr_t>(&src), hdrBuf, readPieceFn_, &xdrs, header);
    xdr_destroy(&xdrs);
    if (rc < 0)
        return -1;

    // This counts the body alone; the header has already been consumed.
    const uint32_t length = header->length;
    if (length > 1048576u && commPerf())
        zr_syslog(LOG_DEBUG, "%s: reading reply size=%d", fname, static_cast<int>(length));
    // A reply larger than any this protocol carries is refused before anything
    // is allocated for it; a smaller one takes memory as its bytes arrive.
    if (length > chanRpcMaxReply) {
        zrerrno = ZRE_PROTOCOL;
        return -1;
    }
    // Set before the body is read, so after a failure len can be non-zero while data is null; go
    // by the return value. The old data pointer is overwritten, not freed, so reply must not own a
    // block on entry.
    reply->len = static_cast<int32_t>(length);
    reply->data = nullptr;
    // An empty body is a success with data left null.
    if (length > 0) {
        int got = 0;
        char* data = readGrowingBody_(&src, length, &got);
        if (data == nullptr) {
            if (commPerf())
                zr_syslog(LOG_DEBUG, "%s: read only %d bytes", fname, got);
            return -1;
        }
        reply->data = data;
    }
    if (commPerf())
        zr_syslog(LOG_DEBUG, "%s: Leaving...repy_size=%d", fname, reply->len);
    return 0;
}

namespace {

// The whole size of the message whose header opens a receive buffer of at
// least hsize bytes, or 0 when that header does not decode or announces a body
// larger than a reply may be.
size_t queuedMsgSize(const chanBuf* b, int hsize)
{
    VAKHeader hdr;
    std::memset(&hdr, 0, sizeof hdr);
    XDR xdrs;
    xdrmem_create(&xdrs, b->data, static_cast<u_int>(hsize), XDR_DECODE);
    const bool ok = xdr_VAKHeader(&xdrs, &hdr) != 0;
    xdr_destroy(&xdrs);
    // Zero can stand for failure because a valid message is at least hsize bytes long.
    if (!ok || hdr.length > chanRpcMaxReply)
        return 0;
    return static_cast<size_t>(hsize) + hdr.length;
}

// Reads as much of one message as the socket gives into the first buffer of
// the receive queue: header first, then the body the header announces, in a
// block that grows as the body's bytes arrive.
void doread(int chan, chanReady* ready)
{
    chanEntry& e = chanTab[chan];
    chanBuf* head = e.recv;
    chanBuf* b = head->forw;
    // The new buffer is linked while still empty, so a message that arrives in pieces is carried
    // on from one chanSelect_ round to the next.
    if (b == head) {
        b = chanBufNew_();
        if (b == nullptr) {
            e.chanerr = CHERR_NOMEM;
            idSetAdd(&ready->ex, chan);
            return;
        }
        chanBufInsertBefore_(b, head);
    }
    const int hsize = hdrSize_();
    // Length 0 marks a buffer not yet started. Its first target is the header alone, as the body's
    // size is not known before that.
    if (b->len == 0) {
        b->data = static_cast<char*>(std::calloc(static_cast<size_t>(hsize), 1));
        if (b->data == nullptr) {
            e.chanerr = CHERR_NOMEM;
            idSetAdd(&ready->ex, chan);
            return;
        }
        b->len = hsize;
        b->pos = 0;
    }
    for (;;) {
        if (b->pos == b->len) {
            // The block is full: the message is whole, or the block grows
            // toward the size its header announces.
            const size_t total = queuedMsgSize(b, hsize);
            if (total == 0) {
                e.chanerr = CHERR_HEADER;
                idSetAdd(&ready->ex, chan);
                return;
            }
            const size_t have = static_cast<size_t>(b->len);
            // A whole message that nobody has dequeued also ends here, so the channel is reported
            // again and no further message is read behind it.
            if (have == total) {
                idSetAdd(&ready->rd, chan);
                return;
            }
            // The growth helper works on body sizes, so the header is subtracted before and added
            // after. For a header announcing 100 bytes the first call is bodyGrowTo_(0, 100).
            // Growing by steps keeps a large announced length from claiming its memory before the
            // data comes.
            const size_t next = static_cast<size_t>(hsize) + bodyGrowTo_(have - static_cast<size_t>(hsize),
                                                                         total - static_cast<size_t>(hsize));
            char* grown = static_cast<char*>(std::realloc(b->data, next));
            if (grown == nullptr) {
                e.chanerr = CHERR_NOMEM;
                idSetAdd(&ready->ex, chan);
                return;
            }
            b->data = grown;
            b->len = static_cast<int32_t>(next);
        }
        // MSG_DONTWAIT keeps one channel from stalling the round for the others, even if its
        // socket is in blocking mode.
        ssize_t got = ::recv(fdOf(e.sock), b->data + b->pos, static_cast<size_t>(b->len - b->pos), MSG_DONTWAIT);
        // Nothing to read at the moment is no error; pos remembers how far the message has come.
        if (got < 0 && wouldBlockOrIntr(errno))
            return;
        // A return of 0 means the peer has closed, which is reported as a read error even between
        // two messages. There is no system error to translate in that case.
        if (got <= 0) {
            if (got < 0)
                win::WSASetLastError(static_cast<int>(win::errnoToWsaError(errno)));
            e.chanerr = CHERR_READ;
            idSetAdd(&ready->ex, chan);
            return;
        }
        b->pos += static_cast<int32_t>(got);
        if (b->pos < b->len)
            return;  // one read a round; only a full block reads on
    }
}

// One send of the first queued buffer's remaining bytes.
void chanWriteBuf_(int chan, chanReady* ready)
{
    chanEntry& e = chanTab[chan];
    chanBuf* b = e.send->forw;
    if (b == e.send)
        return;
    ssize_t put = ::send(fdOf(e.sock), b->data + b->pos, static_cast<size_t>(b->len - b->pos),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) {
        if (wouldBlockOrIntr(errno))
            return;
        win::WSASetLastError(static_cast<int>(win::errnoToWsaError(errno)));
        e.chanerr = CHERR_SEND;
        idSetAdd(&ready->ex, chan);
        return;
    }
    // A short send leaves the buffer at the front: of 1000 bytes with 600 accepted, pos is 600 and
    // the next round offers the remaining 400.
    b->pos += static_cast<int32_t>(put);
    if (b->pos >= b->len) {
        chanBufUnlink_(b);
        std::free(b->data);
        std::free(b);
    }
}

} // namespace

// Works in two passes around NTSelect: the first adds the channels' sockets to the sets, the
// second moves data on the buffered ones and fills ready with ids. sets->rd may arrive with
// sockets of the caller's own, which are waited on too; the other two sets are emptied first.
int chanSelect_(int widthRule, chanSets* sets, chanReady* ready, const win::timeval* timeout)
{
    static const char fname[] = "chanSelect_";
    if (sets == nullptr || ready == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    win::fdZero(&sets->wr);
    win::fdZero(&sets->ex);
    if (sets->rd.fd_count > chanSetCapacity)
        sets->rd.fd_count = chanSetCapacity;
    int highest = -1;
    for (unsigned i = 0; i < sets->rd.fd_count; ++i)
        highest = std::max(highest, fdOf(sets->rd.fd_array[i]));

    for (int i = 0; i < chanHigh && chanTab != nullptr; ++i) {
        chanEntry& e = chanTab[i];
        if (e.state == CH_HELD || e.sock == win::INVALID_SOCKET)
            continue;
        // A socket stored without a state being set ends up here and is not waited on.
        if (e.state == CH_FREE) {
            zr_syslog(LOG_ERR, "%s: channel %d has socket %d but in %s state!", fname, i,
                      static_cast<int>(e.sock), "CH_FREE");
            continue;
        }
        if (e.type == CHAN_TYPE_DGRAM && e.state != CH_LISTENING)
            continue;
        if (commOn())
            zr_syslog(LOG_DEBUG3, "chanSelect_: Considering channel %d handle %d state %d type %d", i,
                      static_cast<int>(e.sock), e.state, e.type);
        // An unbuffered stream is not added automatically. A caller who wants to wait on it puts
        // its socket into sets->rd, and the second pass then reports its channel id.
        if (e.type == CHAN_TYPE_STREAM && e.state != CH_CONNECTING && !isBuffered(e))
            continue;
        // A connect in progress is finished when the socket becomes writable, so there is no point
        // in waiting for input yet.
        if (e.state == CH_CONNECTING) {
            win::fdSet(e.sock, &sets->wr);
            win::fdSet(e.sock, &sets->ex);
        } else {
            if (commOn())
                zr_syslog(LOG_DEBUG3, "chanSelect_: Adding channel %d handle %d ", i, static_cast<int>(e.sock));
            win::fdSet(e.sock, &sets->rd);
            win::fdSet(e.sock, &sets->ex);
            // Asked for only while data is queued; an idle connection is nearly always writable
            // and would end the wait at once.
            if (!queueEmpty(e.send))
                win::fdSet(e.sock, &sets->wr);
        }
        highest = std::max(highest, fdOf(e.sock));
    }

    // With rule 1 and highest descriptor 9 the width is 10; any other rule passes the full set
    // capacity.
    int width = widthRule == 1 ? highest + 1 : static_cast<int>(chanSetCapacity);
    int n = NTSelect(width, &sets->rd, &sets->wr, &sets->ex, timeout);
    // On a time-out or an error ready is not cleared and may still hold the previous round's ids,
    // so check the result first.
    if (n <= 0)
        return n;

    ready->rd.count = 0;
    ready->wr.count = 0;
    ready->ex.count = 0;
    for (int i = 0; i < chanHigh; ++i) {
        chanEntry& e = chanTab[i];
        if (e.sock == win::INVALID_SOCKET)
            continue;
        const win::SOCKET s = e.sock;
        // An exception ends the handling of the channel for this round, so neither its input nor
        // its queue is touched.
        if (win::fdIsSet(s, &sets->ex)) {
            idSetAdd(&ready->ex, i);
            continue;
        }
        const bool buffered = isBuffered(e);
        // For unbuffered channels readiness is only passed on: the caller does the reading, and
        // the socket's bits stay in the sets.
        if (!buffered && e.state != CH_CONNECTING) {
            if (win::fdIsSet(s, &sets->rd))
                idSetAdd(&ready->rd, i);
            if (win::fdIsSet(s, &sets->wr))
                idSetAdd(&ready->wr, i);
            continue;
        }
        if (e.state == CH_CONNECTING) {
            if (win::fdIsSet(s, &sets->wr)) {
                e.state = CH_CONNECTED;
                // From here on the channel is buffered, so chanEnqueue_ accepts data and later
                // rounds read its messages.
                if (chanMakeQueues_(i) != 0) {
                    e.chanerr = CHERR_NOMEM;
                    idSetAdd(&ready->ex, i);
                } else {
                    idSetAdd(&ready->wr, i);
                }
            }
        } else {
            if (win::fdIsSet(s, &sets->rd)) {
                doread(i, ready);
                // Input that did not complete a message is taken off the count. If half a header
                // on one channel was the only event, NTSelect gave 1 and the caller gets 0, so 0
                // does not always mean that the time ran out.
                if (!chanIsSet_(i, &ready->rd) && !chanIsSet_(i, &ready->ex))
                    --n;
            }
            if (!queueEmpty(e.send) && win::fdIsSet(s, &sets->wr))
                chanWriteBuf_(i, ready);
            // Listed whether or not the socket was writable, because a write on a buffered channel
            // only adds to its queue.
            idSetAdd(&ready->wr, i);
        }
        // Events handled here are removed, so that the caller does not act on them again when
        // going through the sets for its own sockets.
        win::fdClr(s, &sets->rd);
        win::fdClr(s, &sets->wr);
        win::fdClr(s, &sets->ex);
    }
    return n;
}

// Derives the width from the highest descriptor in use.
int chanSelectMax_(chanSets* sets, chanReady* ready, const win::timeval* timeout)
{
    return chanSelect_(1, sets, ready, timeout);
}

// Passes the full set capacity as the width, whatever the descriptors are.
int chanSelectAll_(chanSets* sets, chanReady* ready, const win::timeval* timeout)
{
    return chanSelect_(0, sets, ready, timeout);
}
