// SSL on the blocking channel sockets of VAK's client library: the client
// handshake with its time-out and peer check, the blocking and non-blocking SSL
// modes, exact SSL reads and whole SSL writes. Used by the kernel connection, the
// service-controller client and the channel engine's blocking write.
#pragma once
#include <openssl/ssl.h>

#include "grid/support/net/sockchan.h"
#include "win/sockets.h"

// The client handshake on socket `s` with a connection made from `ctx`: within
// `timeoutMs` when positive (the socket is non-blocking then), else blocking
// without a limit; then sslCheckPeer(tsParams, role, hosts). 0 with the
// connection in *out; -1 with pux_errno 2 (no memory), 26 (a wait failed or the
// socket reported an error), 27 (time-out), 84 (the server's certificate was
// refused: unverifiable chain or wrong name) or 86 (any other SSL failure).
int chanSSLConnect(SSL_CTX* ctx, SSL** out, const char* tsParams, const char* role, const char* hosts,
                   win::SOCKET s, int timeoutMs);

// The socket under `ssl` in blocking mode, partial writes and moving write
// buffers off, automatic retry on; returns the socket (INVALID_SOCKET without one).
win::SOCKET sslSetBlocking(SSL* ssl);
// The socket non-blocking, partial writes and moving write buffers on, automatic
// retry off (OpenSSL 3 sets it by default); returns the socket.
win::SOCKET sslSetNonBlocking(SSL* ssl);

// sslSetBlocking, then writes all `n` bytes: n, or -1 on an SSL error.
int chanSSLWriteAll(SSL* ssl, const char* data, int n);
// Writes all `n` bytes within one deadline (chanDeadline of sockchan.h), so
// that a peer that stops reading cannot hold the writer: the socket is
// non-blocking while it writes, and a write that wants the socket waits for
// it at most until the deadline. n; -1 on an SSL error; chanReadTimedOut when
// the deadline passed (what SSL took of the data may be partly sent). The
// socket is left in blocking mode (sslSetBlocking).
int chanSSLWriteAllUntil(SSL* ssl, const char* data, int n, long long deadline);
// Reads until `n` bytes arrived, each read asking at most for what remains, the
// whole block within one deadline (chanDeadline of sockchan.h): the socket is
// non-blocking while it reads, and a read that wants more of a TLS record waits
// for the socket at most until the deadline, so a peer that sends part of a
// record and stops cannot hold it. n; -1 on an SSL error (the peer closing
// first among them); chanReadTimedOut when the deadline passed. The socket is
// left in blocking mode (sslSetBlocking).
// With `got` given, it holds the bytes that arrived, whatever the result.
int chanSSLReadExactUntil(SSL* ssl, char* buf, int n, long long deadline, int* got = nullptr);
// What can be read from `ssl` at once, for a wait that does not block: 1 when
// SSL can hand out application bytes, or the connection failed or was closed
// (the read then reports it, as chanSelectRead counts an error condition
// readable); 2 when SSL holds only part of a record, which may begin a message
// or be one that carries none (a session ticket cut in two by the network):
// what decides is its rest, which only a wait for the socket brings; 0 when
// nothing has arrived. Records that carry no application bytes, such as the
// session tickets a TLS 1.3 server sends after the handshake, are processed on
// the way without waiting: the socket's readiness alone takes them for the
// start of a message. The socket is left in blocking mode (sslSetBlocking).
int chanSSLReadableNow(SSL* ssl);
// The same for the connection on `s` (under SSL on `ssl`, else null): under SSL
// chanSSLReadableNow; without it 1 when the socket has bytes (or an error
// condition), else 0. The grid clients' listeners for events and notifications
// take only 1 for a message, and wait for the rest of a record without their
// connection's lock.
int chanReadableNow(SSL* ssl, win::SOCKET s);
// Whether a message can be read from the connection on `s` (under SSL on `ssl`,
// else null) within `timeoutMs`: 1, or -1 as chanSelectRead gives it (WSAETIMEDOUT
// after a time-out). Bytes SSL already holds count as readable; a time-out of 0
// does not wait and, under SSL, counts only what begins a message or may
// (chanSSLReadableNow above 0: part of a record counts, so that a reply whose
// first record is still arriving is read whole). The grid clients' waits for a
// message use it.
int chanMsgReadable(SSL* ssl, win::SOCKET s, int timeoutMs);

// chanSSLReadExactUntil with a deadline of chanDefaultReadMs from the call, as
// chanRecvExact.
int chanSSLReadExact(SSL* ssl, char* buf, int n);
