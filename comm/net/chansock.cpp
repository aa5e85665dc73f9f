// Channel sockets: server, client, accept, connect, open and datagram channels.
#include "comm/net/chansock.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "comm/net/socket.h"
#include "comm/net/sockio.h"
#include "naming/sockaddr.h"
#include "naming/syserr.h"
#include "win/lasterror.h"

namespace {

// The two client forms draw on separate counters, so setting one through setChanPortCounter_
// leaves the other form's reserved-port search alone.
resvPortCounter clientExtCtr = {0, 0};
resvPortCounter clientV4Ctr = {0, 0};

int fdOf(win::SOCKET s) { return static_cast<int>(s); }
bool traceOn() { return (zrDebugClass & (LC_COMM | LC_TRACE)) != 0; }

// Null when the table is missing or the number is out of range. A non-null result says nothing
// about the slot itself, so callers handed a channel number still check its type, state and
// socket.
chanEntry* entryOf(int chan)
{
    chanEntry* tab = nullptr;
    if (chanTable_(&tab) != 0 || chan < 0 || chan >= chanMax_())
        return nullptr;
    return &tab[chan];
}

// Closes a socket keeping errno and the last error.
void closeKeepErr(win::SOCKET s)
{
    // The close may overwrite both error words, while callers clean up after an earlier failure
    // and must still report that one.
    int saved = errno;
    int wsa = win::WSAGetLastError();
    ::close(fdOf(s));
    errno = saved;
    win::WSASetLastError(wsa);
}

// Makes a socket blocking again keeping errno and the last error.
void blockKeepErr(win::SOCKET s)
{
    int saved = errno;
    int wsa = win::WSAGetLastError();
    io_block_(s);
    errno = saved;
    win::WSASetLastError(wsa);
}

// Leaves a slot free for the allocator (socket -1, state CH_CREATED).
void freeSlot(chanEntry* e)
{
    // The socket is not closed here: the caller closes it first, or keeps it when the socket was
    // not the channel's own. INVALID_SOCKET is what marks the slot as free, not the state.
    e->sock = win::INVALID_SOCKET;
    e->state = CH_CREATED;
}

// Returns buf in every case, so the result can go straight to a %s. A null or unprintable address
// gives an empty text; buf must hold at least one byte.
const char* addrText(const struct sockaddr* sa, char* buf, int size)
{
    if (sa == nullptr || sockaddr_ntop(sa, buf, size, 1) == nullptr)
        buf[0] = '\0';
    return buf;
}

// Asks the kernel to report ICMP errors (a closed port) on a datagram socket,
// so that a receive reads them as a refused peer, as Windows reports them.
void setRecvErr(win::SOCKET s, int family)
{
    // An IPv6 socket gets the IPv4 option as well, since it may also carry IPv4-mapped traffic.
    // The results are ignored: without the option the socket still works, but such errors may go
    // unreported.
    int one = 1;
    if (family == AF_INET6)
        ::setsockopt(fdOf(s), IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one);
    ::setsockopt(fdOf(s), IPPROTO_IP, IP_RECVERR, &one, sizeof one);
}

// Empties the socket's error queue; returns the first queued error, or 0.
int drainErrQueue(win::SOCKET s)
{
    // The loop normally ends when MSG_DONTWAIT finds the queue empty. The bound of 64 keeps a
    // steady stream of new errors from holding the caller here.
    int first = 0;
    for (int i = 0; i < 64; ++i) {
        char data[64];
        char control[512];
        struct iovec iov = {data, sizeof data};
        struct msghdr msg;
        // recvmsg writes the lengths and flags back into msg, so it is set up afresh for each
        // queued error.
        std::memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (::recvmsg(fdOf(s), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            break;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
                // The record is copied out rather than read in place, because control data need
                // not be aligned for it. Later errors are still taken off the queue, but only the
                // first is kept.
                struct sock_extended_err ee;
                std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
                if (first == 0)
                    first = static_cast<int>(ee.ee_errno);
            }
        }
    }
    return first;
}

// The client-socket creation shared by both forms.
int clientSock(int family, int socketType, int protocol, int options, resvPortCounter* ctr)
{
    // The slot is taken before the socket is made, so a full table costs no system call and leaves
    // no socket to clean up.
    int chan = chanAllocSlot_();
    if (chan < 0) {
        zrerrno = ZRE_NO_CHAN;
        return -1;
    }
    chanEntry* e = entryOf(chan);
    e->type = socketType == SOCK_STREAM ? CHAN_TYPE_STREAM : CHAN_TYPE_DGRAM;
    win::SOCKET s = Socket_(family, socketType, protocol);
    if (s == win::INVALID_SOCKET) {
        zr_syslog(LOG_ERR,
                  "chanClientSock: socket call failed errno=%d AF_INET=%d SOCK_STREAM=%d domain=%d type=%d",
                  errno, AF_INET, SOCK_STREAM, family, socketType);
        freeSlot(e);
        zrerrno = ZRE_SOCK_SYS;
        return -1;
    }
    // From here the entry owns the socket, so a later failure is undone with chanClose_ instead of
    // freeSlot.
    e->state = CH_CREATED;
    e->sock = s;
    const bool reserve = (options & CHAN_OPT_RESERVED) != 0;
    if (reserve)
        resvPortPrepare_(ctr);
    int sndbuf = 32768;
    ::setsockopt(fdOf(s), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (socketType == SOCK_DGRAM)
        setRecvErr(s, family);
    // The counter is passed only when a reserved port is wanted; null asks for the search without
    // one. resvPortPrepare_ has to run on the counter before this call.
    if (resvBindSearch_(s, family, reserve ? ctr : nullptr) != 0) {
        chanClose_(chan);
        // Set after the close, so that nothing chanClose_ does can replace the reported error.
        zrerrno = ZRE_SOCK_SYS;
        return -1;
    }
    return chan;
}

// Waits at most `ms` (negative: no limit) for the end of the connect under way
// on `s` and puts its outcome (0 or the system error) in *code; -1 when the wait
// failed or ran out (zrerrno and errno as sockWait_ leaves them).
int connectEnd(win::SOCKET s, int ms, int* code)
{
    if (sockWait_(s, ms, sockWaitFor::connected) != 0)
        return -1;
    socklen_t slen = sizeof *code;
    // Reading SO_ERROR also clears it, so the outcome can be fetched only once. If the query
    // itself fails, its error stands as the outcome of the connect and the return is still 0,
    // because the wait did end.
    if (::getsockopt(fdOf(s), SOL_SOCKET, SO_ERROR, code, &slen) != 0)
        *code = errno;
    return 0;
}

// The connect shared by chanConnectExt_ and chanConnect_.
int connectChan(const char* fname, int chan, const struct sockaddr* address, int timeoutMs)
{
    chanEntry* e = entryOf(chan);
    // Only a channel that has a socket and is not yet connected may pass. A connect that fails
    // later leaves the state at CH_CREATED and the socket open, so the caller still has the
    // channel to close.
    if (e == nullptr || e->state != CH_CREATED || e->sock == win::INVALID_SOCKET || address == nullptr) {
        zrerrno = ZRE_INTERNAL;
        return -1;
    }
    const int alen = sockaddr_len(address);
    if (alen < 0) {
        zrerrno = ZRE_INTERNAL;
        return -1;
    }
    char peer[80];
    if (traceOn())
        zr_syslog(LOG_DEBUG2, "%s: Connecting chan=%d to peer %s timeout %d", fname, chan,
                  addrText(address, peer, sizeof peer), timeoutMs);
    // A datagram connect only records the peer and has nothing to wait for, so its time-out is
    // ignored. For a stream, 0 means a plain blocking connect, while a negative value takes the
    // path below and waits there without limit.
    if (e->type == CHAN_TYPE_DGRAM || timeoutMs == 0) {
        int code = resvConnect_(e->sock, address, static_cast<socklen_t>(alen)) == 0 ? 0 : errno;
        // A blocking connect that a signal interrupted goes on: its end is waited
        // for, since connecting again may answer EALREADY, or EISCONN once it has
        // ended. There is no time-out here, as in the blocking connect: the
        // system's own connect time-out ends the attempt, and with it the wait.
        if (code == EINTR && connectEnd(e->sock, -1, &code) != 0)
            return -1;
        if (code != 0) {
            // The comparison uses the Windows code that setSockErr_ returns, not the system one. A
            // stream connect that the system timed out gives ZRE_TIME_OUT; a refused one, or any
            // datagram failure, gives ZRE_CONN_SYS.
            int err = setSockErr_(code);
            zrerrno = e->type != CHAN_TYPE_DGRAM && err == static_cast<int>(win::WSAETIMEDOUT) ? ZRE_TIME_OUT
                                                                                              : ZRE_CONN_SYS;
            return -1;
        }
        // On a datagram channel this state makes sendDgram ignore its address argument and makes
        // rcvDgram leave the sender's address unfilled.
        e->state = CH_CONNECTED;
        return 0;
    }

    // A stream connect with a time-out: non-blocking connect, then a wait for
    // its end; the socket is blocking again afterwards.
    if (io_nonblock_(e->sock) != 0) {
        zrerrno = ZRE_CONN_SYS;
        return -1;
    }
    int code = 0;
    if (resvConnect_(e->sock, address, static_cast<socklen_t>(alen)) != 0) {
        // EINPROGRESS and EINTR both mean the attempt goes on, so its end is waited for. Any other
        // error is already the final outcome, and a connect that succeeds at once leaves code at
        // 0.
        if (errno != EINPROGRESS && errno != EINTR) {
            code = errno;
        } else if (connectEnd(e->sock, timeoutMs, &code) != 0) {
            // The wait has set zrerrno and errno for the caller, so the switch back to blocking
            // must not disturb errno.
            blockKeepErr(e->sock);
            return -1;
        }
    }
    // The plain call is enough here, because the outcome is already held in code and errno is set
    // from it below.
    io_block_(e->sock);
    if (code == 0) {
        e->state = CH_CONNECTED;
        return 0;
    }
    // An address in use is reported to callers as a refused connection. Only this timed path makes
    // the change; the blocking path above reports the error as it came.
    if (code == EADDRINUSE)
        code = ECONNREFUSED;
    int wsa = setSockErr_(code);
    if (traceOn())
        zr_syslog(LOG_DEBUG, "chanConnect_: connected failed with error=%d, peer=%s, chfd=%d", wsa,
                  addrText(address, peer, sizeof peer), chan);
    // Set a second time because the trace call in between may have changed errno or the last
    // error.
    setSockErr_(code);
    zrerrno = ZRE_CONN_SYS;
    return -1;
}

// The datagram receive shared by both forms. v4Rules: only a connected channel's
// refusal means the daemon is down.
int rcvDgram(const char* fname, int chan, char* buf, int size, struct sockaddr* from, socklen_t fromSize,
             int timeoutMs, int* received, bool v4Rules)
{
    chanEntry* e = entryOf(chan);
    if (e == nullptr || e->type != CHAN_TYPE_DGRAM || e->sock == win::INVALID_SOCKET || buf == nullptr ||
        size < 0) {
        zrerrno = ZRE_INTERNAL;
        return -1;
    }
    if (traceOn())
        zr_syslog(LOG_DEBUG2, "%s: Receive on chan %d timeout=%d", fname, chan, timeoutMs);
    // The state picks both the receive call and the meaning of an error: a connected socket has
    // one fixed peer, so no sender address is fetched or returned.
    const bool connected = e->state == CH_CONNECTED;
    const int fd = fdOf(e->sock);
    struct sockaddr_storage src;
    std::memset(&src, 0, sizeof src);

    ssize_t got;
    int err = 0;
    // Three cases: -1 blocks in the receive call itself, 0 waits in sockWait_ without limit, and
    // 5000 waits there for up to 5000 ms.
    if (timeoutMs < 0) {
        socklen_t slen = sizeof src;
        do {
            // MSG_TRUNC makes the call return the datagram's full length even when it was cut. A
            // 1500-byte datagram read into 1024 bytes gives 1500, which the size check near the
            // end turns into a failure.
            got = connected ? ::recv(fd, buf, static_cast<size_t>(size), MSG_TRUNC)
                            : ::recvfrom(fd, buf, static_cast<size_t>(size), MSG_TRUNC,
                                         reinterpret_cast<struct sockaddr*>(&src), &slen);
        } while (got < 0 && errno == EINTR);
        err = got < 0 ? errno : 0;
        if ((zrDebugClass & (LC_COMM | LC_XDR)) != 0 && got >= 0) {
            // Formatting and logging the address may change the last error, so it is put back
            // afterwards.
            int wsa = win::WSAGetLastError();
            char text[80];
            const char* t = connected ? nullptr
                                      : sockaddr_ntop(reinterpret_cast<struct sockaddr*>(&src), text, sizeof text, 1);
            zr_syslog(LOG_DEBUG, "%s: datagram comes from <%s>", fname, t != nullptr ? t : "<unknown>");
            win::WSASetLastError(wsa);
        }
    } else {
        for (;;) {
            if (sockWait_(e->sock, timeoutMs == 0 ? -1 : timeoutMs, sockWaitFor::readable) != 0)
                return -1;
            // recvfrom overwrites the length, so it is set again on every pass.
            socklen_t slen = sizeof src;
            // A socket reported readable may have nothing left to read, for instance after the
            // kernel drops a datagram with a bad checksum. MSG_DONTWAIT keeps the call from then
            // blocking past the time-out.
            got = connected ? ::recv(fd, buf, static_cast<size_t>(size), MSG_TRUNC | MSG_DONTWAIT)
                            : ::recvfrom(fd, buf, static_cast<size_t>(size), MSG_TRUNC | MSG_DONTWAIT,
                                         reinterpret_cast<struct sockaddr*>(&src), &slen);
            // Data or a real error ends the loop. The three passing errors lead to a look at the
            // error queue, and if that is empty the wait starts again.
            if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                err = got < 0 ? errno : 0;
                break;
            }
            // Readable only through a queued network error: that error is the answer.
            err = drainErrQueue(e->sock);
            if (err != 0) {
                got = -1;
                break;
            }
        }
    }
    if (got < 0) {
        // Errors still queued would make the socket look readable to the next wait, so they are
        // removed along with the one being reported.
        drainErrQueue(e->sock);
        // Linux reports a closed port on an unconnected socket as a refusal;
        // Windows as a reset. Keep the Windows code.
        if (!connected && err == ECONNREFUSED) {
            win::WSASetLastError(static_cast<int>(win::WSAECONNRESET));
            errno = static_cast<int>(win::WSAECONNRESET);
        } else {
            setSockErr_(err);
        }
        // Both branches above leave the Windows code in errno, which is why it is compared with
        // WSA values here.
        const int wsa = errno;
        bool down = false;
        // A refusal on a connected channel gives ZRE_QEV_DOWN in both forms. A reset on an
        // unconnected client channel does so only without v4Rules. A server channel is in
        // CH_LISTENING, so a reset there stays ZRE_MSG_SYS.
        if (connected && wsa == static_cast<int>(win::WSAECONNREFUSED))
            down = true;
        if (!v4Rules && e->state == CH_CREATED && wsa == static_cast<int>(win::WSAECONNRESET))
            down = true;
        zrerrno = down ? ZRE_QEV_DOWN : ZRE_MSG_SYS;
        return -1;
    }
    // A datagram that did not fit is never handed on cut short.
    if (got > size) {
        // The datagram has been consumed by now, so calling again with a larger buffer reads the
        // next one, not this one.
        zrerrno = ZRE_MSG_SYS;
        return -1;
    }
    // The caller's buffer must hold fromSize bytes: 128 for the general form, the size of a
    // sockaddr_in for the IPv4 form. On a connected channel it is left untouched.
    if (from != nullptr && !connected)
        std::memcpy(from, &src, std::min<size_t>(fromSize, sizeof src));
    if (received != nullptr)
        *received = static_cast<int>(got);
    return 0;
}

int sendDgram(const char* fname, int chan, const char* data, int length, const struct sockaddr* address)
{
    chanEntry* e = entryOf(chan);
    char peer[80];
    // Tracing comes before the argument checks, so it also shows rejected calls; addrText copes
    // with a null address.
    if (traceOn())
        zr_syslog(LOG_DEBUG3, "%s: Sending message size=%d peer=%s chan=%d", fname, length,
                  addrText(address, peer, sizeof peer), chan);
    if (e == nullptr || e->type != CHAN_TYPE_DGRAM || e->sock == win::INVALID_SOCKET || data == nullptr ||
        length < 0) {
        zrerrno = ZRE_INTERNAL;
        return -1;
    }
    ssize_t put;
    // A connected channel sends to its fixed peer and ignores address. Any other state needs an
    // address of a known family, or the call fails with ZRE_MSG_SYS before anything is sent.
    if (e->state == CH_CONNECTED) {
        put = ::send(fdOf(e->sock), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    } else {
        int alen = address != nullptr ? sockaddr_len(address) : -1;
        if (alen < 0) {
            zrerrno = ZRE_MSG_SYS;
            return -1;
        }
        put = ::sendto(fdOf(e->sock), data, static_cast<size_t>(length), MSG_NOSIGNAL, address,
                       static_cast<socklen_t>(alen));
    }
    // A datagram goes out whole or not at all, so any other count is a failure. The system error
    // is recorded only when the call itself failed.
    if (put != length) {
        if (put < 0)
            setSockErr_(errno);
        zrerrno = ZRE_MSG_SYS;
        return -1;
    }
    return 0;
}

// chanAdoptSock_ without closing the socket on failure.
int adoptSock(win::SOCKET s, int options)
{
    int chan = chanAllocSlot_();
    if (chan < 0) {
        zrerrno = ZRE_NO_CHAN;
        return -1;
    }
    chanEntry* e = entryOf(chan);
    // The mode is changed before the entry takes the socket, so on failure only the slot has to be
    // given back.
    if ((options & CHAN_OPT_NONBLOCK) != 0 && io_nonblock_(s) != 0) {
        freeSlot(e);
        zrerrno = ZRE_SOCK_SYS;
        return -1;
    }
    e->sock = s;
    e->type = CHAN_TYPE_STREAM;
    e->state = CH_CONNECTED;
    // chanMakeQueues_ keeps nothing when it fails, so freeing the slot is the whole clean-up. The
    // socket stays open, and the caller decides what becomes of it.
    if ((options & CHAN_OPT_NOQUEUES) == 0 && chanMakeQueues_(chan) != 0) {
        freeSlot(e);
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    return chan;
}

int acceptChan(const char* fname, int listenChannel, struct sockaddr* peer, int peerSize)
{
    chanEntry* e = entryOf(listenChannel);
    if (e == nullptr || e->type != CHAN_TYPE_LISTEN || e->sock == win::INVALID_SOCKET) {
        zrerrno = ZRE_INTERNAL;
        return -1;
    }
    struct sockaddr_storage from;
    std::memset(&from, 0, sizeof from);
    int len = peerSize;
    win::SOCKET s = Accept_(e->sock, reinterpret_cast<struct sockaddr*>(&from), &len);
    if (s == win::INVALID_SOCKET) {
        zrerrno = ZRE_SOCK_SYS;
        return -1;
    }
    // Exactly peerSize bytes are copied, so peer must be that large. The zeroed local copy means
    // the part beyond a shorter address reads as zeros.
    if (peer != nullptr)
        std::memcpy(peer, &from, static_cast<size_t>(peerSize));
    // An accepted channel is non-blocking and has both queues, which is what chanSelect_ needs to
    // drive it.
    int chan = adoptSock(s, CHAN_OPT_NONBLOCK);
    if (chan < 0) {
        if (::close(fdOf(s)) != 0)
            zr_syslog(LOG_ERR, "%s: closesocket failed, ret=%d code=%d", fname, -1,
                      static_cast<int>(win::errnoToWsaError(errno)));
        return -1;
    }
    return chan;
}

} // namespace

namespace {

// The non-blocking connect of chanOpenExt_, chanOpen and chanOpen2Ext_: the
// channel number when connected at once (with queues), 0 when under way, -1
// when the connect failed (the caller cleans up; a queue failure has closed
// the socket and freed the slot already).
int startConnect(const char* fname, const char* laddrName, int chan, const struct sockaddr* address, int* cc)
{
    chanEntry* e = entryOf(chan);
    const int alen = sockaddr_len(address);
    *cc = -1;
    if (alen < 0) {
        setSockErr_(EAFNOSUPPORT);
        return -1;
    }
    int rc = resvConnect_(e->sock, address, static_cast<socklen_t>(alen));
    if (rc == 0) {
        e->state = CH_CONNECTED;
        if (chanMakeQueues_(chan) != 0) {
            // The socket is closed here, and -2 in *cc tells connectNonBlocking so. A second close
            // could hit a descriptor number that had been reused in the meantime.
            closeKeepErr(e->sock);
            freeSlot(e);
            zrerrno = ZRE_NO_MEM;
            *cc = -2;
            return -1;
        }
        return chan;
    }
    int err = errno;
    int wsa = setSockErr_(err);
    // The connect goes on by itself. The queues are not made yet on this path, only the state is
    // changed.
    if (err == EINPROGRESS || err == EWOULDBLOCK) {
        e->state = CH_CONNECTING;
        return 0;
    }
    zr_syslog(LOG_ERR, "%s: connect() failed, cc=%d, errno=%d", fname, rc, wsa);
    struct sockaddr_storage local;
    socklen_t llen = sizeof local;
    if (::getsockname(fdOf(e->sock), reinterpret_cast<struct sockaddr*>(&local), &llen) == 0) {
        char ltext[80], rtext[80];
        const char* l = sockaddr_ntop(reinterpret_cast<struct sockaddr*>(&local), ltext, sizeof ltext, 1);
        const char* r = sockaddr_ntop(address, rtext, sizeof rtext, 1);
        // laddrName is a format string, not a name: it must hold exactly two %s, first the local
        // address and then the peer.
        zr_syslog(LOG_ERR, laddrName, l != nullptr ? l : "<unknown>", r != nullptr ? r : "<unknown>");
    }
    // getsockname and the logging may have changed errno, so the Windows code is put back for the
    // caller.
    errno = wsa;
    return -1;
}

// Connects channel `chan`'s socket to `address` without blocking: what
// startConnect gives (the channel once connected, 0 while the connect goes on),
// or -1. A failure closes the socket and frees the slot; chanErrno is
// CHANE_CONNECT unless startConnect ran out of memory.
int connectNonBlocking(const char* fname, const char* laddrFormat, int chan, const struct sockaddr* address)
{
    chanEntry* e = entryOf(chan);
    // Copied first because freeSlot wipes the entry's socket.
    const win::SOCKET s = e->sock;
    if (io_nonblock_(s) != 0) {
        closeKeepErr(s);
        freeSlot(e);
        chanErrno = CHANE_CONNECT;
        return -1;
    }
    int cc = -1;
    int rc = startConnect(fname, laddrFormat, chan, address, &cc);
    if (rc >= 0)
        return rc;
    // The socket and slot are already gone. chanErrno keeps its old value, and zrerrno holds
    // ZRE_NO_MEM.
    if (cc == -2)
        return -1;
    closeKeepErr(s);
    freeSlot(e);
    chanErrno = CHANE_CONNECT;
    return -1;
}

int openChan(const char* fname, const char* laddrFormat, const struct sockaddr* address, int port, int options)
{
    if (address == nullptr) {
        chanErrno = CHANE_NOADDR;
        return -1;
    }
    int chan = chanAllocSlot_();
    if (chan < 0) {
        chanErrno = CHANE_NOCHAN;
        return -1;
    }
    chanEntry* e = entryOf(chan);
    e->type = CHAN_TYPE_STREAM;
    // The port has to be written into the address, and the caller's is const, so a local copy is
    // used.
    struct sockaddr_storage peer;
    std::memset(&peer, 0, sizeof peer);
    const int alen = sockaddr_len(address);
    if (alen < 0) {
        freeSlot(e);
        chanErrno = CHANE_CONNECT;
        return -1;
    }
    std::memcpy(&peer, address, static_cast<size_t>(alen));
    auto* pa = reinterpret_cast<struct sockaddr*>(&peer);
    sockaddr_setport(pa, port);

    // The flags steer CreateSock_ and outlast the call, so the old ones are restored right after
    // it, before its result is looked at. Bit 0 of options forces a reserved port.
    int old = setSockFlags_(SOCKF_KEEP_OPENTYPE | ((options & 0x1) != 0 ? SOCKF_FORCE_RESV : 0));
    win::SOCKET s = CreateSock_(pa->sa_family, SOCK_STREAM);
    setSockFlags_(old);
    if (s == win::INVALID_SOCKET) {
        freeSlot(e);
        chanErrno = CHANE_CONNECT;
        return -1;
    }
    e->sock = s;
    // The channel number comes back both when connected and while the connect goes on. The caller
    // tells them apart by the state, CH_CONNECTED or CH_CONNECTING.
    return connectNonBlocking(fname, laddrFormat, chan, pa) >= 0 ? chan : -1;
}

// Starts listening on the bound socket `s` when a backlog is asked for. False,
// with the socket closed, the slot freed and zrerrno ZRE_SOCK_SYS, when it fails.
bool listenOrRelease(chanEntry* e, win::SOCKET s, int backlog)
{
    // A backlog of 0 or less skips the listen and counts as success, which is how a datagram
    // server gets through.
    if (backlog >= 1 && ::listen(fdOf(s), backlog) != 0) {
        setSockErr_(errno);
        closeKeepErr(s);
        freeSlot(e);
        zrerrno = ZRE_SOCK_SYS;
        return false;
    }
    return true;
}

// Makes `e` the server channel of `s`: a datagram channel keeps `dgramFlags`
// (the address families it serves), a listening channel none.
void makeServChan(chanEntry* e, win::SOCKET s, int socketType, uint32_t dgramFlags)
{
    e->sock = s;
    // Datagram servers get this state too, although nothing listens on them. It keeps rcvDgram on
    // the unconnected path and stops a client's closed port from being read as ZRE_QEV_DOWN.
    e->state = CH_LISTENING;
    if (socketType == SOCK_DGRAM) {
        e->type = CHAN_TYPE_DGRAM;
        e->familyFlags = dgramFlags;
    } else {
        e->type = CHAN_TYPE_LISTEN;
        e->familyFlags = 0;
    }
}

// Gives the channel number, -1 when no slot, address or bound socket could be had, or -3 when the
// listen failed. The slot is free again after each failure.
int servSockExt(int socketType, int port, int backlog, int options)
{
    static const char fname[] = "chanServSocketExt_";
    int chan = chanAllocSlot_();
    if (chan < 0) {
        zrerrno = ZRE_NO_CHAN;
        return -1;
    }
    chanEntry* e = entryOf(chan);
    struct addrinfo* list = nullptr;
    const int family = isIPv6Available_() ? AF_INET6 : AF_INET;
    // A null host with AI_PASSIVE asks for the wildcard address. Only the low 16 bits of the port
    // count, so 70000 becomes 4464.
    int rc = my_getaddrinfo_(nullptr, port & 0xFFFF, AI_PASSIVE, family, socketType, &list);
    if (rc != 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %s.", fname, "getaddrinfo", sysErrorText_(rc));
        freeSlot(e);
        return -1;
    }
    win::SOCKET bound = win::INVALID_SOCKET;
    int boundFamily = AF_INET;
    // The first address that binds wins. An earlier failed one may leave zrerrno set although the
    // call then succeeds, so only the return value tells the result.
    for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            setSockErr_(errno);
            zrerrno = ZRE_SOCK_SYS;
            continue;
        }
        // (options & CHAN_OPT_EXCLUSIVE): Linux sockets are exclusive unless
        // they ask to share the address, so nothing needs setting.
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            bound = static_cast<win::SOCKET>(fd);
            boundFamily = ai->ai_family;
            break;
        }
        setSockErr_(errno);
        closeKeepErr(static_cast<win::SOCKET>(fd));
        zrerrno = ZRE_SOCK_SYS;
    }
    ::freeaddrinfo(list);
    (void)options;
    if (bound == win::INVALID_SOCKET) {
        freeSlot(e);
        zrerrno = ZRE_SOCK_SYS;
        return -1;
    }
    if (!listenOrRelease(e, bound, backlog))
        return -3;
    makeServChan(e, bound, socketType, boundFamily == AF_INET6 ? CHAN_FAMILY_IPV6 : 0);
    return chan;
}

} // namespace

int chanServSocketExt_(int socketType, int port, int backlog, int options)
{
    return servSockExt(socketType, port, backlog, options);
}

int chanClientSockExt_(int family, int socketType, int protocol, int options)
{
    if (family != AF_INET && family != AF_INET6) {
        zrerrno = ZRE_INTERNAL;
        return -1;
    }
    const commConfHooks* h = commConf_();
    // The order matters: the first test may drop the reserved port unless the override is on, and
    // privPortForce is applied last, so it wins over both and also over a caller who did not ask
    // for one.
    if (h->nonPrivilegedPorts() && (options & CHAN_OPT_RESERVED) != 0 && !h->privPortOverride())
        options &= ~CHAN_OPT_RESERVED;
    if (h->privPortForce())
        options |= CHAN_OPT_RESERVED;
    return clientSock(family, socketType, protocol, options, &clientExtCtr);
}

// peer may be null; otherwise it must have room for 128 bytes, whatever the address family.
int chanAcceptExt_(int listenChannel, struct sockaddr* peer)
{
    return acceptChan("chanAcceptExt_", listenChannel, peer, 128);
}

int chanConnectExt_(int chan, const struct sockaddr* address, int timeoutMs, int)
{
    return connectChan("chanConnectExt_", chan, address, timeoutMs);
}

int chanSendDgramExt_(int chan, const char* data, int length, const struct sockaddr* address)
{
    return sendDgram("chanSendDgramExt_", chan, data, length, address);
}

// from, when given, must have room for 128 bytes. This form also reads a reset on an unconnected
// client channel as ZRE_QEV_DOWN.
int chanRcvDgramExt_(int chan, char* buf, int size, struct sockaddr* from, int timeoutMs, int* received)
{
    return rcvDgram("chanRcvDgramExt_", chan, buf, size, from, 128, timeoutMs, received, false);
}

int chanOpenExt_(const struct sockaddr* address, int port, int options)
{
    return openChan("chanOpenExt_", "chanOpen: connect() failed, laddr=%s, addr=%s", address, port, options);
}

// Unlike chanConnectExt_, a failed connect here closes the socket and frees the slot, so the
// caller must not use the channel again. Arguments rejected by the first check leave the channel
// as it was.
int chanOpen2Ext_(int chan, const struct sockaddr* address)
{
    static const char fname[] = "chanOpen2Ext_";
    chanEntry* e = entryOf(chan);
    if (e == nullptr || e->state != CH_CREATED || e->sock == win::INVALID_SOCKET || address == nullptr) {
        zrerrno = ZRE_INTERNAL;
        return -1;
    }
    char peer[80];
    if (traceOn())
        zr_syslog(LOG_DEBUG2, "%s: Connecting chan=%d to peer %s ", fname, chan, addrText(address, peer, sizeof peer));
    return connectNonBlocking(fname, "chanOpen2Ext_: connect() failed, laddr=%s, peer=%s", chan, address);
}

int chanAdoptSock_(win::SOCKET s, int options)
{
    int chan = adoptSock(s, options);
    // Only running out of memory for the queues closes the socket. With no free slot, or when the
    // mode cannot be changed, it still belongs to the caller. adoptSock sets zrerrno on each
    // failure, so the test never sees an old value.
    if (chan < 0 && zrerrno == ZRE_NO_MEM)
        closeKeepErr(s);
    return chan;
}

// The socket is taken as it is: no bind, listen or mode change happens here, and no queues are
// made. After a failure it still belongs to the caller.
int chanAdoptServSock_(win::SOCKET s, int socketType, uint32_t familyFlags)
{
    if (s == win::INVALID_SOCKET)
        return -1;
    int chan = chanAllocSlot_();
    if (chan < 0) {
        zrerrno = ZRE_NO_CHAN;
        return -1;
    }
    makeServChan(entryOf(chan), s, socketType, familyFlags);
    return chan;
}

// ---- IPv4 forms ----

int chanServSocket_(int socketType, int port, int backlog, int options)
{
    // Unlike the general form, this one tells a failed bind (-2) from a missing slot or socket
    // (-1); a failed listen gives -3 in both.
    int chan = chanAllocSlot_();
    if (chan < 0) {
        zrerrno = ZRE_NO_CHAN;
        return -1;
    }
    chanEntry* e = entryOf(chan);
    int fd = ::socket(AF_INET, socketType | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setSockErr_(errno);
        freeSlot(e);
        zrerrno = ZRE_SOCK_SYS;
        return -1;
    }
    const win::SOCKET s = static_cast<win::SOCKET>(fd);
    if ((options & CHAN_OPT_EXCLUSIVE) != 0) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0) {
        setSockErr_(errno);
        closeKeepErr(s);
        freeSlot(e);
        zrerrno = ZRE_SOCK_SYS;
        return -2;
    }
    if (!listenOrRelease(e, s, backlog))
        return -3;
    makeServChan(e, s, socketType, 0);
    return chan;
}

int chanClientSock(int family, int socketType, int options)
{
    if (family != AF_INET) {
        zrerrno = ZRE_INTERNAL;
        return -1;
    }
    // The override and force settings are not consulted in this form, so nonPrivilegedPorts alone
    // is enough to drop the reserved port.
    if (commConf_()->nonPrivilegedPorts())
        options &= ~CHAN_OPT_RESERVED;
    return clientSock(family, socketType, 0, options, &clientV4Ctr);
}

int chanAccept_(int listenChannel, struct sockaddr_in* peer)
{
    return acceptChan("chanAccept_", listenChannel, reinterpret_cast<struct sockaddr*>(peer),
                      static_cast<int>(sizeof(struct sockaddr_in)));
}

int chanConnect_(int chan, const struct sockaddr_in* address, int timeoutMs)
{
    return connectChan("chanConnect_", chan, reinterpret_cast<const struct sockaddr*>(address), timeoutMs);
}

int chanSendDgram_(int chan, const char* data, int length, const struct sockaddr_in* address)
{
    return sendDgram("chanSendDgram_", chan, data, length, reinterpret_cast<const struct sockaddr*>(address));
}

// The sender is copied as a sockaddr_in, and only a refusal on a connected channel gives
// ZRE_QEV_DOWN.
int chanRcvDgram_(int chan, char* buf, int size, struct sockaddr_in* from, int timeoutMs, int* received)
{
    return rcvDgram("chanRcvDgram_", chan, buf, size, reinterpret_cast<struct sockaddr*>(from),
                    sizeof(struct sockaddr_in), timeoutMs, received, true);
}

int chanOpen(const struct in_addr* address, int port, int options)
{
    if (address == nullptr) {
        chanErrno = CHANE_NOADDR;
        return -1;
    }
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr = *address;
    return openChan("chanOpen", "chanOpen: connect() failed, laddr=%s, addr=%s",
                    reinterpret_cast<const struct sockaddr*>(&sin), port, options);
}

void setChanPortCounter_(int which, int value)
{
    // 0 picks the counter of chanClientSockExt_; any other value picks that of chanClientSock.
    resvPortCounter* c = which == 0 ? &clientExtCtr : &clientV4Ctr;
    c->value = value;
    // The value is stored whatever it is, but counts as seeded only from 512 to 1023: 600 sets the
    // flag to 1, while 0 or 1024 sets it to 0.
    c->seeded = value >= 512 && value <= 1023 ? 1 : 0;
}
