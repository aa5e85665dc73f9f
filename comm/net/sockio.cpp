// Transfers and waits on sockets and pipes: exact-count and timed reads and
// writes, readability and connect waits, and framed messages read piece by piece.
#include "comm/net/sockio.h"

#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "comm/net/commconf.h"
#include "comm/wire/header.h"
#include "nt/posix.h"
#include "nt/select.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/pipe.h"

namespace {

bool commDebug() { return (zrDebugClass & LC_COMM) != 0; }

int fdOf(win::SOCKET s) { return static_cast<int>(s); }

using clockType = std::chrono::steady_clock;

// Uses the steady clock, so setting the system time can neither shorten nor stretch a wait.
long long msSince(clockType::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clockType::now() - start).count();
}

// Waits for one socket: readable, or (forWrite) writable or failed. ms < 0: no
// limit. Waits interrupted by an emulated signal are repeated with the time left.
int waitSock(win::SOCKET s, bool forWrite, long long ms)
{
    // Taken once, before the loop, so that all rounds after interruptions share one limit: with ms
    // 500 and a signal after 200, the next round waits only 300.
    const auto start = clockType::now();
    for (;;) {
        long long left = ms;
        if (ms >= 0) {
            left = ms - msSince(start);
            // A negative remainder becomes 0, which makes the select a plain poll.
            if (left < 0)
                left = 0;
        }
        win::fd_set rd, wr, ex;
        win::fdZero(&rd);
        win::fdZero(&wr);
        win::fdZero(&ex);
        if (forWrite) {
            win::fdSet(s, &wr);
            win::fdSet(s, &ex);
        } else {
            win::fdSet(s, &rd);
        }
        win::timeval tv;
        // Splits milliseconds into seconds and microseconds: 2500 gives tv_sec 2 and tv_usec
        // 500000.
        tv.tv_sec = static_cast<win::LONG>(left / 1000);
        tv.tv_usec = static_cast<win::LONG>((left % 1000) * 1000);
        // Kept so that an interruption which is only waited out leaves no trace in zrerrno.
        // Clearing errno keeps a stale WSAEINTR from an earlier call from looking like a new
        // interruption.
        const int savedZr = zrerrno;
        errno = 0;
        int n = NTSelect(fdOf(s) + 1, forWrite ? nullptr : &rd, forWrite ? &wr : nullptr,
                         forWrite ? &ex : nullptr, ms < 0 ? nullptr : &tv);
        if (n < 0)
            return -1;
        const bool signalled = zrerrno == ZRE_SIG_DELIVERED && errno == static_cast<int>(win::WSAEINTR);
        if (signalled)
            zrerrno = savedZr;
        if (n > 0)
            return 1;
        if (!signalled)
            return 0;
        // An interruption that arrives as the time runs out ends the wait as a time-out instead of
        // starting another round.
        if (ms >= 0 && msSince(start) >= ms)
            return 0;
    }
}

long long timevalMs(const win::timeval* tv)
{
    // Null maps to -1, the "no limit" value of waitSock. A negative time is raised to 0 below, so
    // that it polls and is not taken for "no limit". Microseconds are cut to whole milliseconds:
    // {1, 500999} gives 1500, and anything under 1000 microseconds alone gives 0.
    if (tv == nullptr)
        return -1;
    long long ms = static_cast<long long>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
    return ms < 0 ? 0 : ms;
}

// waitSock with its outcome as the library reports it: 0 when the socket is
// ready; -1 with zrerrno 71 when the wait failed, 12 when it ran out (for a
// connect also WSAETIMEDOUT in errno and the last error).
int waitOrFail(win::SOCKET s, bool forWrite, long long ms)
{
    const int n = waitSock(s, forWrite, ms);
    if (n > 0)
        return 0;
    if (n < 0) {
        zrerrno = ZRE_SELECT_SYS;
        return -1;
    }
    if (forWrite)
        setSockErr_(ETIMEDOUT);
    zrerrno = ZRE_TIME_OUT;
    return -1;
}

// Pipe transfers of the stand-in layer. Return the bytes moved, or -1 with the
// system error in *err.
int pipeRead(win::HANDLE h, char* buf, int n, win::DWORD* err)
{
    win::DWORD got = 0;
    if (!win::ReadFile(h, buf, static_cast<win::DWORD>(n), &got, nullptr)) {
        *err = win::GetLastError();
        return -1;
    }
    return static_cast<int>(got);
}

int pipeWrite(win::HANDLE h, const char* data, int n, win::DWORD* err)
{
    win::DWORD put = 0;
    if (!win::WriteFile(h, data, static_cast<win::DWORD>(n), &put, nullptr)) {
        *err = win::GetLastError();
        return -1;
    }
    return static_cast<int>(put);
}

} // namespace

void ignoreSigpipe_()
{
    // The setting is process-wide and made once, so a SIGPIPE handler installed later is not
    // undone by further calls. The socket sends here pass MSG_NOSIGNAL; pipe writes have no such
    // flag and depend on the signal being ignored to get an error back.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// ---- Fixed-size and timed I/O ----

int isSockHandle_(win::HANDLE h)
{
    // The handle lookup is only a probe, so the caller's last error is put back after it.
    const win::DWORD saved = win::GetLastError();
    bool known = win::lookupHandle_(h) != nullptr;
    win::SetLastError(saved);
    // The handle table goes first: a value it knows is not a socket, even if the same number is
    // also an open descriptor.
    if (known)
        return 0;
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    // Must precede the cast to int. INVALID_SOCKET (-1) is a huge unsigned value here and is
    // turned away, as is anything else too large for a descriptor.
    if (v > static_cast<uintptr_t>(INT_MAX))
        return 0;
    struct stat st;
    return ::fstat(static_cast<int>(v), &st) == 0 && S_ISSOCK(st.st_mode) ? 1 : 0;
}

int ioTimeoutMs_()
{
    // The setting is read on first use and then kept, so a later change of ZOR_IO_TIMEOUT has no
    // effect in a running process.
    static int cached = 0;
    if (cached > 0)
        return cached;
    int ms = 20000;
    const char* v = commConf_()->confValue("ZOR_IO_TIMEOUT");
    if (v != nullptr && *v != '\0') {
        char* end = nullptr;
        errno = 0;
        long sec = std::strtol(v, &end, 10);
        // The whole text must be a positive number of seconds: "30" gives 30000, while "30s", "0"
        // or "-5" leave the 20000 default. Values above INT_MAX / 1000 (2147483 seconds) are
        // capped so that the product still fits an int.
        if (errno == 0 && end != v && *end == '\0' && sec > 0)
            ms = sec > INT_MAX / 1000 ? INT_MAX / 1000 * 1000 : static_cast<int>(sec) * 1000;
    }
    cached = ms;
    return ms;
}

// Does a single read, so it may return fewer than n bytes, and 0 from a socket at end of stream.
// Callers that need the full count use the timed forms below.
int b_read_fix(win::HANDLE handle, char* buf, int n)
{
    if (buf == nullptr || n < 0) {
        errno = static_cast<int>(win::WSAEINVAL);
        return -1;
    }
    if (isSockHandle_(handle)) {
        ssize_t got = ::recv(fdOf(reinterpret_cast<win::SOCKET>(handle)), buf, static_cast<size_t>(n), 0);
        if (got < 0) {
            // The order matters: setSockErr_ is given the real error first, then errno is
            // overwritten, so callers testing errno see every socket read failure as a lost
            // connection.
            setSockErr_(errno);
            errno = static_cast<int>(win::WSAECONNRESET);
            return -1;
        }
        return static_cast<int>(got);
    }
    win::DWORD err = 0;
    int got = pipeRead(handle, buf, n, &err);
    if (got < 0) {
        errno = static_cast<int>(win::WSAECONNRESET);
        return -1;
    }
    return got;
}

int b_write_fix(win::HANDLE handle, const char* data, int n)
{
    if (data == nullptr || n < 0) {
        errno = static_cast<int>(win::WSAEINVAL);
        return -1;
    }
    int put;
    if (isSockHandle_(handle)) {
        ssize_t r = ::send(fdOf(reinterpret_cast<win::SOCKET>(handle)), data, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (r < 0)
            setSockErr_(errno);
        put = static_cast<int>(r);
    } else {
        win::DWORD err = 0;
        put = pipeWrite(handle, data, n, &err);
        if (put < 0)
            errno = static_cast<int>(err);
    }
    // A short write is a failure too, although its bytes have already gone out; sending the whole
    // block again would duplicate them.
    if (put != n) {
        if (put >= 0)
            errno = static_cast<int>(win::GetLastError());
        if (commDebug())
            zr_syslog(LOG_DEBUG2, "b_write_fix(): sent %d bytes out of %d bytes, errno = %d", put, n, errno);
        return -1;
    }
    return n;
}

namespace {

// Moves n bytes within ms milliseconds, sleeping `pause` between pieces. Each
// piece is step(done), which returns the bytes it moved (> 0), 0 when nothing
// could move yet, or -1 with errno set when the stream failed. A short block
// is never a success: it fails as the stream failure it is, or WSAETIMEDOUT.
template <typename Step>
int transferWithin(const void* buf, int n, int ms, int pause, Step step)
{
    if (buf == nullptr || n < 0) {
        errno = static_cast<int>(win::WSAEINVAL);
        return -1;
    }
    const auto start = clockType::now();
    int done = 0;
    // With n 0 the loop is skipped and 0 is returned without touching the stream.
    while (done < n) {
        const int moved = step(done);
        if (moved < 0)
            return -1;
        done += moved;
        if (done < n) {
            // The limit is tested only after a step that leaves bytes outstanding. At least one
            // attempt is therefore made even with ms 0, and a last piece that completes the block
            // succeeds however late it is. A step that blocks is not cut short.
            if (msSince(start) > ms) {
                errno = static_cast<int>(win::WSAETIMEDOUT);
                return -1;
            }
            // The pause follows a partial piece as well as an empty attempt, so a block arriving
            // in many pieces costs one pause between each. A time-out may be noticed up to about
            // one pause late.
            zr::millisleep_(pause);
        }
    }
    return n;
}

bool wouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Reads n bytes from a socket or pipe handle; any failure reads as WSAECONNRESET.
int readWithin(win::HANDLE handle, char* buf, int n, int ms, int pause)
{
    const bool isSock = isSockHandle_(handle) != 0;
    // The step runs only inside this call, so capturing the locals by reference is sound.
    return transferWithin(buf, n, ms, pause, [&](int done) {
        if (isSock) {
            // MSG_DONTWAIT keeps this call from blocking even on a blocking socket; without it the
            // loop could not enforce its time limit.
            ssize_t got = ::recv(fdOf(reinterpret_cast<win::SOCKET>(handle)), buf + done,
                                 static_cast<size_t>(n - done), MSG_DONTWAIT);
            if (got > 0)
                return static_cast<int>(got);
            if (got < 0 && wouldBlock(errno))
                return 0; // no data yet
            errno = static_cast<int>(win::WSAECONNRESET);
            return -1;
        }
        win::DWORD err = 0;
        int got = pipeRead(handle, buf + done, n - done, &err);
        // The loop asks for at least one byte, so a count of 0 is never the answer to an empty
        // request and is treated as the end of the pipe.
        if (got <= 0) {
            errno = static_cast<int>(win::WSAECONNRESET);
            return -1;
        }
        return got;
    });
}

// Writes n bytes to a socket or pipe handle; a broken pipe is a lost connection.
int writeWithin(win::HANDLE handle, const char* data, int n, int ms, int pause)
{
    const bool isSock = isSockHandle_(handle) != 0;
    return transferWithin(data, n, ms, pause, [&](int done) {
        if (isSock) {
            ssize_t put = ::send(fdOf(reinterpret_cast<win::SOCKET>(handle)), data + done,
                                 static_cast<size_t>(n - done), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put > 0)
                return static_cast<int>(put);
            if (put < 0 && wouldBlock(errno))
                return 0; // no room yet
            if (put == 0)
                errno = EPIPE;
            setSockErr_(errno);
            return -1;
        }
        win::DWORD err = 0;
        int put = pipeWrite(handle, data + done, n - done, &err);
        if (put <= 0) {
            // A write that moves nothing sets no error of its own, so it is given the broken-pipe
            // code and takes the same path as a real one.
            if (put == 0)
                err = win::ERROR_BROKEN_PIPE;
            if (err == win::ERROR_BROKEN_PIPE) {
                errno = EPIPE;
                zrerrno = ZRE_LOSTCON;
            } else {
                errno = static_cast<int>(err);
            }
            return -1;
        }
        return put;
    });
}

// Socket-only forms with errno the Winsock error of a failed call.
int recvWithin(win::SOCKET s, char* buf, int n, int ms, int pause)
{
    // Unlike readWithin, only end of stream is reported as WSAECONNRESET here; other failures keep
    // their own code.
    return transferWithin(buf, n, ms, pause, [&](int done) {
        ssize_t got = ::recv(fdOf(s), buf + done, static_cast<size_t>(n - done), MSG_DONTWAIT);
        if (got > 0)
            return static_cast<int>(got);
        if (got == 0) {
            errno = static_cast<int>(win::WSAECONNRESET);
            return -1;
        }
        if (wouldBlock(errno))
            return 0;
        setSockErr_(errno);
        return -1;
    });
}

int sendWithin(win::SOCKET s, const char* data, int n, int ms, int pause)
{
    return transferWithin(data, n, ms, pause, [&](int done) {
        ssize_t put = ::send(fdOf(s), data + done, static_cast<size_t>(n - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0)
            return static_cast<int>(put);
        if (put < 0 && wouldBlock(errno))
            return 0; // no room yet
        int err = setSockErr_(put == 0 ? EPIPE : errno);
        // A reset, a shut-down socket and a send that moves nothing all mean the peer is gone, so
        // they are merged into EPIPE with ZRE_LOSTCON. Other errors keep what setSockErr_ stored.
        if (err == static_cast<int>(win::WSAECONNRESET) || put == 0 || err == static_cast<int>(win::WSAESHUTDOWN)) {
            errno = EPIPE;
            zrerrno = ZRE_LOSTCON;
        }
        return -1;
    });
}

} // namespace

int nb_read_fix(win::HANDLE handle, char* buf, int n)
{
    if ((zrDebugClass & LC_TRACE) != 0)
        zr_syslog(LOG_DEBUG, "nb_read_fix: Entering this routine...");
    // The pause is a twentieth of the limit: with the default 20000 ms, an attempt about every
    // second.
    int ms = ioTimeoutMs_();
    return readWithin(handle, buf, n, ms, ms / 20);
}

int nbReadFixTo_(win::HANDLE handle, char* buf, int n, int ms)
{
    // With half the limit as the pause there are only a few attempts: for ms 1000, at about 0, 500
    // and 1000 ms, and perhaps one more because the limit must be exceeded, not just reached.
    return readWithin(handle, buf, n, ms, ms / 2);
}

int timedWriteFix_(win::HANDLE handle, const char* data, int n)
{
    int ms = ioTimeoutMs_();
    return writeWithin(handle, data, n, ms, ms / 20);
}

int timedWriteFixTo_(win::HANDLE handle, const char* data, int n, int ms)
{
    return writeWithin(handle, data, n, ms, ms / 2);
}

int timedRecvFix_(win::SOCKET s, char* buf, int n)
{
    int ms = ioTimeoutMs_();
    return recvWithin(s, buf, n, ms, ms / 20);
}

int timedSendFix_(win::SOCKET s, const char* data, int n)
{
    int ms = ioTimeoutMs_();
    return sendWithin(s, data, n, ms, ms / 20);
}

// Uses blocking receives without a time limit; only the number of calls is bounded. On a blocking
// socket a silent peer therefore holds the caller for as long as it stays silent.
int readFixReply_(win::SOCKET s, char* buf, int n)
{
    if (buf == nullptr || n < 0) {
        errno = static_cast<int>(win::WSAEINVAL);
        return -1;
    }
    // At the 3072000-byte boundary, 3000 calls suffice only if the pieces average 1024 bytes;
    // larger replies get 300000 calls. Interrupted calls count as well.
    const int maxCalls = n > 3072000 ? 300000 : 3000;
    int done = 0;
    for (int calls = 0; done < n && calls < maxCalls; ++calls) {
        ssize_t got = ::recv(fdOf(s), buf + done, static_cast<size_t>(n - done), 0);
        if (got > 0) {
            done += static_cast<int>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // errno is looked at only when got is negative, since a receive that returns 0 does not
        // set it. End of stream and a reset are then reported alike.
        if (got == 0 || errno == ECONNRESET) {
            win::WSASetLastError(static_cast<int>(win::WSAECONNRESET));
            errno = static_cast<int>(win::WSAECONNRESET);
        } else {
            setSockErr_(errno);
        }
        return -1;
    }
    // Running out of calls also gives -1, without an error code being set for it.
    return done == n ? n : -1;
}

int writeFixReply_(win::SOCKET s, const char* data, int n)
{
    if (data == nullptr || n < 0) {
        errno = static_cast<int>(win::WSAEINVAL);
        return -1;
    }
    int done = 0;
    // The limit is 3000 calls whatever the size, so large blocks depend on each send taking a good
    // share.
    for (int calls = 0; done < n && calls < 3000; ++calls) {
        ssize_t put = ::send(fdOf(s), data + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (put > 0) {
            done += static_cast<int>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        int err = setSockErr_(put == 0 ? EPIPE : errno);
        if (err == static_cast<int>(win::WSAECONNRESET))
            errno = static_cast<int>(win::WSAECONNRESET);
        return -1;
    }
    return done == n ? n : -1;
}

int readFixWait_(win::SOCKET s, char* buf, int n, int seconds)
{
    if (buf == nullptr || n < 0) {
        errno = static_cast<int>(win::WSAEINVAL);
        return -1;
    }
    // The time applies to each piece, not to the whole block: with 5 seconds, a peer sending one
    // byte every 4 seconds never times out. Zero or negative seconds only poll, unlike
    // waitReadableSec_, where they mean no limit.
    const long long ms = seconds > 0 ? seconds * 1000LL : 0;
    int done = 0;
    while (done < n) {
        if (waitOrFail(s, false, ms) != 0)
            return -1;
        // A socket reported readable may still have nothing to give; MSG_DONTWAIT then returns at
        // once and the loop waits again instead of hanging in the receive.
        ssize_t got = ::recv(fdOf(s), buf + done, static_cast<size_t>(n - done), MSG_DONTWAIT);
        if (got > 0) {
            done += static_cast<int>(got);
        } else if (got == 0) {
            errno = static_cast<int>(win::WSAECONNRESET);
            return -1;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            setSockErr_(errno);
            return -1;
        }
    }
    return n;
}

// ---- Waiting ----

int waitReadable_(win::SOCKET s, const win::timeval* timeout)
{
    // Hands on the raw outcome: 1 ready, 0 timed out, -1 failed. waitReadableSec_ and sockWait_
    // instead return 0 when ready and -1 with zrerrno otherwise, so the results must not be mixed
    // up.
    return waitSock(s, false, timevalMs(timeout));
}

int waitReadableSec_(win::SOCKET s, int seconds)
{
    return waitOrFail(s, false, seconds > 0 ? seconds * 1000LL : -1);
}

int waitWritableMs_(win::SOCKET s, int ms) { return waitSock(s, true, ms < 0 ? -1 : ms); }

int waitReadableMs_(win::SOCKET s, int ms) { return waitSock(s, false, ms < 0 ? -1 : ms); }

int sockWait_(win::SOCKET s, int ms, sockWaitFor what)
{
    return waitOrFail(s, what == sockWaitFor::connected, ms < 0 ? -1 : ms);
}

// ---- Messages ----

long long steadyNowMs_()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clockType::now().time_since_epoch()).count();
}

// Turns a duration into a fixed end time, so that any number of reads through the same source
// share one limit. An end of -1 means no deadline.
sockPieceSrc pieceSrcWithin_(win::SOCKET s, int ms)
{
    return {s, ms < 0 ? -1 : steadyNowMs_() + ms};
}

// Returns one piece of at most n bytes, or 0 at end of stream, which callers must treat as a
// failure themselves if they expect more.
int readPiece_(const sockPieceSrc* src, char* buf, int n)
{
    for (;;) {
        // Each wait gets what is left of the message's deadline; once that has
        // passed the read fails, however fast the bytes still come.
        int waitMs = -1;
        if (src->endMs >= 0) {
            const long long left = src->endMs - steadyNowMs_();
            if (left <= 0) {
                zrerrno = ZRE_TIME_OUT;
                return -1;
            }
            waitMs = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        if (sockWait_(src->sock, waitMs, sockWaitFor::readable) != 0)
            return -1;
        const ssize_t got = ::recv(fdOf(src->sock), buf, static_cast<size_t>(n), MSG_DONTWAIT);
        if (got >= 0)
            return static_cast<int>(got);
        // Readiness without data, or an interruption, goes back to the top, where the remaining
        // time is worked out afresh.
        if (wouldBlock(errno))
            continue;
        win::WSASetLastError(static_cast<int>(win::errnoToWsaError(errno)));
        zrerrno = ZRE_SOCK_SYS;
        return -1;
    }
}

// Adapter for the header decoder, which carries its source as an integer. The value must be the
// address of a sockPieceSrc that outlives the decoding.
int readPieceFn_(uintptr_t source, char* buf, int n)
{
    return readPiece_(reinterpret_cast<const sockPieceSrc*>(source), buf, n);
}

size_t bodyGrowTo_(size_t have, size_t want)
{
    // Doubles the block but never beyond the wanted size. For a body of five first blocks the
    // sizes run 1, 2, 4, 5; a body smaller than the first block gets exactly its own size.
    return std::min(want, have == 0 ? bodyFirstBlock : have * 2);
}

// The returned block comes from malloc and belongs to the caller. On failure it is freed here, and
// *got still tells how many bytes had arrived.
char* readGrowingBody_(const sockPieceSrc* src, uint32_t length, int* got)
{
    size_t have = bodyGrowTo_(0, length);
    char* data = static_cast<char*>(std::malloc(have));
    *got = 0;
    if (data == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    size_t done = 0;
    while (done < length) {
        // Growing only when the block is full also ensures that the read below asks for at least
        // one byte, so a result of 0 can only mean end of stream.
        if (done == have) {
            const size_t next = bodyGrowTo_(have, length);
            char* grown = static_cast<char*>(std::realloc(data, next));
            // Kept in a separate pointer because a failed realloc leaves the old block allocated,
            // and it must still be freed.
            if (grown == nullptr) {
                std::free(data);
                zrerrno = ZRE_NO_MEM;
                return nullptr;
            }
            data = grown;
            have = next;
        }
        const int n = readPiece_(src, data + done, static_cast<int>(have - done));
        if (n <= 0) {
            std::free(data);
            // zrerrno is trusted only when the read itself failed; at end of stream it may hold a
            // time-out from an earlier call.
            zrerrno = n < 0 && zrerrno == ZRE_TIME_OUT ? ZRE_TIME_OUT : ZRE_MSG_SYS;
            return nullptr;
        }
        done += static_cast<size_t>(n);
        *got = static_cast<int>(done);
    }
    return data;
}

// The header and then the body are read piece by piece, all pieces sharing one
// deadline of the I/O time-out, and the body's block grows as its bytes arrive,
// so that neither a peer that stops halfway or drips its bytes nor an announced
// length alone can hold the reader or its memory.
char* readFramedMsg_(win::SOCKET s, int* length)
{
    int dummy = 0;
    if (length == nullptr)
        length = &dummy;
    // Made before the header is read and used again for the body, so time spent on the header is
    // taken from the body's share.
    const sockPieceSrc src = pieceSrcWithin_(s, ioTimeoutMs_());
    char hdrBuf[hdrBufSize];
    XDR xdrs;
    xdrmem_create(&xdrs, hdrBuf, sizeof hdrBuf, XDR_DECODE);
    VAKHeader hdr;
    std::memset(&hdr, 0, sizeof hdr);
    int rc = readDecodeHdr_(reinterpret_cast<uintptr_t>(&src), hdrBuf, readPieceFn_, &xdrs, &hdr);
    xdr_destroy(&xdrs);
    if (rc < 0) {
        zrerrno = zrerrno == ZRE_TIME_OUT ? ZRE_TIME_OUT : ZRE_MSG_SYS;
        *length = -1;
        return nullptr;
    }
    // Bounded like a chanRpc_ reply before anything is allocated for it.
    if (hdr.length > 0x20000000u) {
        // The bound is 536870912 bytes (512 MiB), which also keeps the later casts of the length
        // to int in range.
        zrerrno = ZRE_PROTOCOL;
        *length = -1;
        return nullptr;
    }
    *length = static_cast<int>(hdr.length);
    // An empty message also returns null. Callers tell it from a failure by zrerrno 0 and *length
    // 0.
    if (hdr.length == 0) {
        zrerrno = 0;
        return nullptr;
    }
    int got = 0;
    // If the body fails, *length keeps the announced value rather than -1, so the null result and
    // zrerrno show the failure, not the length.
    return readGrowingBody_(&src, hdr.length, &got);
}

