// SSL on the blocking channel sockets.
#include "grid/support/net/sslchan.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>

#include <cerrno>

#include "grid/support/core/libcore.h"
#include "grid/support/net/sockchan.h"
#include "grid/support/net/sslctx.h"
#include "nt/posix.h"
#include "win/lasterror.h"

namespace {

long long msSince(const zr::timeval& start)
{
    zr::timeval now{};
    zr::gettimeofday(&now, nullptr);
    return (static_cast<long long>(now.tv_sec) - start.tv_sec) * 1000LL + (now.tv_usec - start.tv_usec) / 1000;
}

int connectFail(SSL* ssl, int err)
{
    sslFree(ssl);
    ERR_clear_error();
    pux_errno = err;
    return -1;
}

// After an SSL read or write on the non-blocking socket `s` that gave `rc`:
// 0 when it is to be made again (SSL wanted the socket, which became ready
// before `deadline`), else the call's result: -1 for an SSL error or a failed
// wait, chanReadTimedOut (WSAETIMEDOUT) when the deadline passed.
int sslAwait(SSL* ssl, win::SOCKET s, int rc, long long deadline)
{
    const int why = SSL_get_error(ssl, rc);
    ERR_clear_error();
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
        return -1;
    }
    pollfd p{static_cast<int>(s), static_cast<short>(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&p, 1, chanMsLeft(deadline));
    if (ready < 0 && errno == EINTR) {
        return 0;
    }
    if (ready == 0) {
        win::WSASetLastError(static_cast<int>(win::WSAETIMEDOUT));
        return chanReadTimedOut;
    }
    if (ready < 0 || (p.revents & POLLNVAL) != 0) {
        return -1;
    }
    return 0;
}

} // namespace

int chanSSLConnect(SSL_CTX* ctx, SSL** out, const char* tsParams, const char* role, const char* hosts,
                   win::SOCKET s, int timeoutMs)
{
    if (ctx == nullptr || out == nullptr) {
        pux_errno = 86;
        return -1;
    }
    if (timeoutMs > 0) {
        sockSetNonBlocking(s);
    } else {
        sockSetBlocking(s);
    }
    zr::timeval start{};
    zr::gettimeofday(&start, nullptr);
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr) {
        return connectFail(nullptr, 2);
    }
    if (SSL_set_fd(ssl, static_cast<int>(s)) != 1) {
        return connectFail(ssl, 86);
    }
    long long remaining = timeoutMs;
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_connect(ssl);
        if (rc == 1) {
            if (sslCheckPeer(ssl, tsParams, role, hosts) != 0) {
                return connectFail(ssl, 84);
            }
            *out = ssl;
            return 0;
        }
        const int why = SSL_get_error(ssl, rc);
        short events = 0;
        if (why == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (why == SSL_ERROR_WANT_WRITE) {
            events = POLLIN | POLLOUT;
        } else {
            // The client context verifies the chain during the handshake: a server
            // certificate it refuses is the peer check's failure, not the library's.
            const long verify = SSL_get_verify_result(ssl);
            return connectFail(ssl, why == SSL_ERROR_SSL && verify != X509_V_OK ? 84 : 86);
        }
        const long long before = msSince(start);
        pollfd p{static_cast<int>(s), events, 0};
        const int wait = timeoutMs > 0 ? static_cast<int>(remaining > 0 ? remaining : 0) : -1;
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno != EINTR) {
            return connectFail(ssl, 26);
        }
        if (ready > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) {
            return connectFail(ssl, 26);
        }
        if (timeoutMs > 0) {
            remaining -= msSince(start) - before;
            if (remaining <= 0 || ready == 0) {
                return connectFail(ssl, 27);
            }
        }
    }
}

win::SOCKET sslSetBlocking(SSL* ssl)
{
    const int fd = ssl != nullptr ? SSL_get_fd(ssl) : -1;
    if (fd < 0) {
        return win::INVALID_SOCKET;
    }
    const auto s = static_cast<win::SOCKET>(fd);
    sockSetBlocking(s);
    SSL_clear_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
    return s;
}

win::SOCKET sslSetNonBlocking(SSL* ssl)
{
    const int fd = ssl != nullptr ? SSL_get_fd(ssl) : -1;
    if (fd < 0) {
        return win::INVALID_SOCKET;
    }
    const auto s = static_cast<win::SOCKET>(fd);
    sockSetNonBlocking(s);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // OpenSSL 3 sets automatic retry on every new connection; a non-blocking
    // caller must see each want-read instead.
    SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
    return s;
}

int chanSSLWriteAll(SSL* ssl, const char* data, int n)
{
    if (ssl == nullptr || data == nullptr || n < 0) {
        return -1;
    }
    sslSetBlocking(ssl);
    int left = n;
    while (left > 0) {
        ERR_clear_error();
        const int put = SSL_write(ssl, data + (n - left), left);
        if (put <= 0) {
            ERR_clear_error();
            return -1;
        }
        left -= put;
    }
    return n;
}

int chanSSLWriteAllUntil(SSL* ssl, const char* data, int n, long long deadline)
{
    if (ssl == nullptr || data == nullptr || n < 0) {
        return -1;
    }
    // Non-blocking with partial writes: a record that does not fit the
    // socket buffer gives want-write, and the write is made again with the
    // same arguments once the socket takes more (or SSL's want-read once it
    // has more), within what is left of the deadline.
    const win::SOCKET s = sslSetNonBlocking(ssl);
    int result = 0;
    int done = 0;
    while (done < n) {
        ERR_clear_error();
        const int put = SSL_write(ssl, data + done, n - done);
        if (put > 0) {
            done += put;
            continue;
        }
        if ((result = sslAwait(ssl, s, put, deadline)) != 0) {
            break;
        }
    }
    sslSetBlocking(ssl);
    return result != 0 ? result : n;
}

int chanSSLReadExactUntil(SSL* ssl, char* buf, int n, long long deadline, int* got)
{
    int unused = 0;
    int& done = got != nullptr ? *got : unused;
    done = 0;
    if (ssl == nullptr || buf == nullptr || n < 0) {
        return -1;
    }
    const win::SOCKET s = sslSetNonBlocking(ssl);
    int result = 0;
    while (done < n) {
        ERR_clear_error();
        const int put = SSL_read(ssl, buf + done, n - done);
        if (put > 0) {
            done += put;
            continue;
        }
        if ((result = sslAwait(ssl, s, put, deadline)) != 0) {
            break;
        }
    }
    sslSetBlocking(ssl);
    return result != 0 ? result : n;
}

int chanSSLReadableNow(SSL* ssl)
{
    if (ssl == nullptr) {
        return 1;
    }
    if (SSL_pending(ssl) > 0) {
        return 1;
    }
    const win::SOCKET s = sslSetNonBlocking(ssl);
    // Each round lets SSL take what the socket holds; without automatic retry
    // a peek returns after every record that brings no application bytes, so
    // the socket is asked again. The rounds are bounded, so that a peer that
    // keeps sending such records cannot hold the caller: when they run out the
    // message counts as begun, and the read's own bound applies.
    int result = 1;
    for (int round = 0; round < 64; ++round) {
        if (SSL_has_pending(ssl) == 0 && chanSelectRead(s, 0) < 0) {
            result = 0;
            break;
        }
        char byte = 0;
        ERR_clear_error();
        const int got = SSL_peek(ssl, &byte, 1);
        if (got > 0) {
            break;
        }
        const int why = SSL_get_error(ssl, got);
        ERR_clear_error();
        if (why != SSL_ERROR_WANT_READ) {
            // A failure or the end of the stream (the read reports it), or SSL
            // wants to write first (the read does that).
            break;
        }
        if (chanSelectRead(s, 0) < 0) {
            // SSL took all the socket had: what it keeps of it is part of a
            // record, which may begin a message or be one without any.
            result = SSL_has_pending(ssl) == 1 ? 2 : 0;
            break;
        }
    }
    sslSetBlocking(ssl);
    return result;
}

int chanReadableNow(SSL* ssl, win::SOCKET s)
{
    if (ssl != nullptr)
        return chanSSLReadableNow(ssl);
    return chanSelectRead(s, 0) > 0 ? 1 : 0;
}

int chanMsgReadable(SSL* ssl, win::SOCKET s, int timeoutMs)
{
    if (ssl != nullptr) {
        if (timeoutMs <= 0) {
            // The socket may be readable for records without a message, such
            // as the session tickets a TLS 1.3 server sends after the
            // handshake, which would otherwise count as a begun message and
            // hold the read for its bound. Part of a record counts as begun:
            // it may be the start of the message read next.
            if (chanSSLReadableNow(ssl) != 0)
                return 1;
            win::WSASetLastError(static_cast<int>(win::WSAETIMEDOUT));
            return -1;
        }
        if (SSL_pending(ssl) > 0)
            return 1;
    }
    return chanSelectRead(s, timeoutMs);
}

int chanSSLReadExact(SSL* ssl, char* buf, int n)
{
    return chanSSLReadExactUntil(ssl, buf, n, chanDeadline(chanDefaultReadMs));
}
