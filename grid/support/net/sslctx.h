// SSL contexts of VAK's client library, built from a transport-security parameter
// text SSL[KEY=value,...] (keys CERTIFICATE, PRIVATE_KEY, SERVER_AUTH, CAFILE,
// CAPATH, FILETYPE, CIPHER), and the peer check made after each client handshake.
// The kernel connection, the service-controller client and the channel engine use them.
#pragma once
#include <openssl/ssl.h>

// The cipher list used when the parameter text gives none: authenticated ciphers only.
inline constexpr const char* sslDefaultCipherList = "HIGH:!aNULL:!eNULL:!kRSA:!PSK:!SRP:!MD5:!RC4";

// A new context (server when `server` is non-zero), TLS 1.2 at least; null with
// pux_errno 2 (no memory), 85 (SSL configuration error: a bad text, key, file type,
// cipher list, file or SERVER_AUTH) or 86 (the library refused its default list).
// A client context always verifies the server's chain (the system's store when
// neither CAFILE nor CAPATH is given, with a warning in the log).
SSL_CTX* sslCtxCreate(const char* tsParams, int server);
// After a client handshake: 0 when the peer's verified certificate names one of
// the blank-separated `hosts` (SERVER_AUTH empty or HOST, short names compared),
// the name SERVER_AUTH gives for `role`, or anything (NONE); else -1.
int sslCheckPeer(SSL* ssl, const char* tsParams, const char* role, const char* hosts);
void sslFree(SSL* ssl);
void sslCtxFree(SSL_CTX* ctx);
// OpenSSL 3 locks its own state: these keep their places and do nothing.
void sslLocksInit();
void sslLocksFree();
