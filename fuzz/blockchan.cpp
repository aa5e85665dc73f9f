// Fuzz target: what a peer sends to the blocking channel readers. The bytes after
// the control bytes are the peer's whole stream (then it closes):
//   byte 0 bit 0 clear: chanRecvExact of n bytes (bytes 1-2, at most 4096) must
//     give exactly the stream's first n bytes, or -1 when the stream is shorter;
//   bit 0 set: the stream answers chanSSLConnect's client handshake, which must
//     fail cleanly (-1, pux_errno 26, 27, 84 or 86) and release everything.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzzutil.h"
#include "grid/support/core/libcore.h"
#include "grid/support/net/sockchan.h"
#include "grid/support/net/sslchan.h"
#include "grid/support/net/sslctx.h"

namespace {

constexpr size_t streamMax = 60000;  // fits a local socket's buffer at once

SSL_CTX* clientContext()
{
    static SSL_CTX* ctx = sslCtxCreate("SSL[SERVER_AUTH=HOST]", 0);
    return ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = netStartup() == 0;
    fuzz::check(started);
    fuzz::Input in{data, size};
    const uint8_t mode = in.byte();
    const int n = static_cast<int>(((in.byte() << 8) | in.byte()) % 4097);
    const size_t len = in.n < streamMax ? in.n : streamMax;
    int fds[2];
    if (!fuzz::peerStream(in.p, len, fds)) {
        return 0;
    }
    const auto s = static_cast<win::SOCKET>(fds[0]);
    if ((mode & 1) == 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        const int rc = chanRecvExact(s, buf.data(), n);
        if (static_cast<size_t>(n) <= len) {
            fuzz::check(rc == n && memcmp(buf.data(), in.p, static_cast<size_t>(n)) == 0);
        } else {
            fuzz::check(rc == -1);
        }
    } else if (SSL_CTX* ctx = clientContext()) {
        SSL* ssl = nullptr;
        pux_errno = 0;
        const int rc = chanSSLConnect(ctx, &ssl, "SSL[SERVER_AUTH=HOST]", "puxkd", "peer", s, 200);
        fuzz::check(rc == -1 && ssl == nullptr);
        fuzz::check(pux_errno == 26 || pux_errno == 27 || pux_errno == 84 || pux_errno == 86);
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
