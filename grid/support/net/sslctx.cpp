// SSL contexts and the peer check.
#include "grid/support/net/sslctx.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/util/bracketopt.h"
#include "grid/support/conf/vaklog.h"
#include "grid/support/core/errtext.h"
#include "grid/support/core/libcore.h"

namespace {

// Builds OpenSSL contexts from a bracketed parameter text and decides, after a handshake, whether
// the peer is the expected one. Context creation first runs the guarded library set-up, then reads
// the options and applies them to a new context, which the caller owns. The peer check reads the
// same text again for its SERVER_AUTH rule, so both steps need the same parameters. Context
// failures leave a code in pux_errno and a null result, while the peer check answers 0 or -1.
const char* const tsKeyNames[] = {"CERTIFICATE", "PRIVATE_KEY", "SERVER_AUTH", "CAFILE",
                                  "CAPATH",      "FILETYPE",    "CIPHER",      nullptr};
const bracketOptKeys tsKeys = {"SSL", tsKeyNames};

// Size of each option buffer, terminator included; tsOption passes it on, so every buffer given to
// it must be this large.
constexpr int optSize = 1024;
constexpr int commonNameMax = 255;

int sslInitFlag = 0;
win::CRITICAL_SECTION sslInitLock;
// Read and written only while sslInitLock is held.
bool sslReady = false;

// The library set-up, once per process under the once-lock.
void sslInitOnce()
{
    // A result of 0 has to mean that this thread already holds the lock, because the leave below
    // is unconditional.
    if (initLockOnce(&sslInitFlag, &sslInitLock) != 0) {
        win::EnterCriticalSection(&sslInitLock);
    }
    if (!sslReady) {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        sslLocksInit();
        sslReady = true;
    }
    win::LeaveCriticalSection(&sslInitLock);
}

// One value of the parameter text into `buf`; false for a bad text.
bool tsOption(const char* tsParams, const char* key, char* buf)
{
    return getBracketOption_(tsParams, &tsKeys, key, buf, optSize) == 0;
}

// Common exit for a failed set-up. A null `ctx` is fine, as SSL_CTX_free ignores it, and the
// emptied error queue keeps old entries from misleading a later SSL_get_error on this thread.
SSL_CTX* fail(SSL_CTX* ctx, int err)
{
    SSL_CTX_free(ctx);
    ERR_clear_error();
    pux_errno = err;
    return nullptr;
}

} // namespace

SSL_CTX* sslCtxCreate(const char* tsParams, int server)
{
    static const char fname[] = "sslCtxCreate";
    sslInitOnce();
    char cert[optSize], key[optSize], auth[optSize], caFile[optSize], caPath[optSize], fileType[optSize],
        cipher[optSize];
    if (!tsOption(tsParams, "CERTIFICATE", cert) || !tsOption(tsParams, "PRIVATE_KEY", key) ||
        !tsOption(tsParams, "SERVER_AUTH", auth) || !tsOption(tsParams, "CAFILE", caFile) ||
        !tsOption(tsParams, "CAPATH", caPath) || !tsOption(tsParams, "FILETYPE", fileType) ||
        !tsOption(tsParams, "CIPHER", cipher)) {
        pux_errno = 85;
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(server != 0 ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) {
        return fail(nullptr, 2);
    }
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        return fail(ctx, 2);
    }
    // This list governs TLS 1.2 only; OpenSSL keeps the TLS 1.3 suites in a separate setting. A
    // bad list from the parameters gives 85, a refused default 86.
    if (cipher[0] != '\0') {
        if (SSL_CTX_set_cipher_list(ctx, cipher) != 1) {
            return fail(ctx, 85);
        }
    } else if (SSL_CTX_set_cipher_list(ctx, sslDefaultCipherList) != 1) {
        return fail(ctx, 86);
    }
    int type = SSL_FILETYPE_PEM;
    if (fileType[0] == '\0' || strcmp(fileType, "PEM") == 0) {
        type = SSL_FILETYPE_PEM;
    } else if (strcmp(fileType, "ASN1") == 0) {
        type = SSL_FILETYPE_ASN1;
    } else {
        return fail(ctx, 85);
    }
    if (cert[0] != '\0' && SSL_CTX_use_certificate_file(ctx, cert, type) != 1) {
        return fail(ctx, 85);
    }
    // Loaded after the certificate, so OpenSSL can refuse a key that does not belong to it.
    if (key[0] != '\0' && SSL_CTX_use_PrivateKey_file(ctx, key, type) != 1) {
        return fail(ctx, 85);
    }
    const bool haveCa = caFile[0] != '\0' || caPath[0] != '\0';
    // An empty option is passed as null, since OpenSSL would take an empty string for a real path.
    if (haveCa && SSL_CTX_load_verify_locations(ctx, caFile[0] != '\0' ? caFile : nullptr,
                                                caPath[0] != '\0' ? caPath : nullptr) != 1) {
        return fail(ctx, 85);
    }
    if (server == 0) {
        // A chain that fails verification ends the handshake itself, which chanSSLConnect reports
        // as 84.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (!haveCa) {
            if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
                return fail(ctx, 85);
            }
            logMessage(LOG_WARNING, "%s: neither CAFILE nor CAPATH is given, the server is verified against the system's default certificate store", fname);
        }
        // Parsed only for its syntax, so a malformed rule fails here and not after a handshake;
        // sslCheckPeer parses it again with the role.
        if (auth[0] != '\0' && parseServerAuth_(auth, nullptr, nullptr) != 0) {
            return fail(ctx, 85);
        }
    } else {
        // The server asks clients for no certificate.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // The library's built-in 2048-bit groups for ephemeral Diffie-Hellman.
        if (SSL_CTX_set_dh_auto(ctx, 1) != 1) {
            return fail(ctx, 2);
        }
    }
    return ctx;
}

int sslCheckPeer(SSL* ssl, const char* tsParams, const char* role, const char* hosts)
{
    if (ssl == nullptr) {
        return -1;
    }
    char auth[optSize];
    if (!tsOption(tsParams, "SERVER_AUTH", auth)) {
        return -1;
    }
    serverAuth sa{};
    // Without a SERVER_AUTH rule the name must match one of `hosts`.
    sa.mode = 1;
    if (auth[0] != '\0' && parseServerAuth_(auth, role, &sa) != 0) {
        return -1;
    }
    if (SSL_get_verify_result(ssl) != X509_V_OK) {
        return -1;
    }
    // The verify result is also X509_V_OK when the peer sent no certificate, so its presence is
    // tested separately. This call takes a reference, released once the name has been copied out.
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (peer == nullptr) {
        return -1;
    }
    char cn[commonNameMax + 1] = "";
    bool haveCn = false;
    const X509_NAME* subject = X509_get_subject_name(peer);
    const int at = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (at >= 0) {
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
        const unsigned char* bytes = data != nullptr ? ASN1_STRING_get0_data(data) : nullptr;
        const int len = data != nullptr ? ASN1_STRING_length(data) : 0;
        // A name holding a NUL could pass for a shorter one: refused.
        if (bytes != nullptr && len >= 0 && memchr(bytes, '\0', static_cast<size_t>(len)) == nullptr) {
            const size_t n = static_cast<size_t>(len < commonNameMax ? len : commonNameMax);
            memcpy(cn, bytes, n);
            cn[n] = '\0';
            haveCn = true;
        }
    }
    X509_free(peer);
    switch (sa.mode) {
    // Any name will do here, but the chain has already been verified.
    case 0:
        return 0;
    case 1: {
        if (!haveCn || hosts == nullptr) {
            return -1;
        }
        std::string list;
        try {
            list = hosts;
        } catch (...) {
            pux_errno = 2;
            return -1;
        }
        const char* blanks = " \t\r\n";
        // With "alpha beta" the first round compares "alpha" (0 to 5), the second starts at 6 and
        // finds no further blank, so `pos` becomes npos and the search ends the loop.
        for (size_t pos = list.find_first_not_of(blanks); pos != std::string::npos;
             pos = list.find_first_not_of(blanks, pos)) {
            const size_t end = list.find_first_of(blanks, pos);
            const std::string host = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            if (equalShortHostName(cn, host.c_str()) != 0) {
                return 0;
            }
            pos = end;
        }
        return -1;
    }
    default:
        return haveCn && strcmp(cn, sa.name) == 0 ? 0 : -1;
    }
}

// Accepts null, which connectFail passes when SSL_new fails. The socket stays open, as SSL_set_fd
// does not hand over its ownership.
void sslFree(SSL* ssl)
{
    SSL_free(ssl);
}

// Connections hold their own reference, so the context may be released before them.
void sslCtxFree(SSL_CTX* ctx)
{
    SSL_CTX_free(ctx);
}

// Empty because OpenSSL does its own locking since 1.1.0.
void sslLocksInit() {}

void sslLocksFree() {}
