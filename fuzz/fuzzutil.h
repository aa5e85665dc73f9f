// Helpers shared by the fuzz targets: a cursor over the fuzzer's bytes, the
// peer version taken from the first byte, and decoding memory streams over an
// exact heap copy of the remaining bytes (so that any read past them is caught).
#pragma once
#include <fcntl.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comm/wire/codecs.h"
#include "comm/wire/header.h"

namespace fuzz {

// Reads leading control bytes; a byte past the end reads as 0.
struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte()
    {
        if (n == 0) {
            return 0;
        }
        const uint8_t b = *p++;
        --n;
        return b;
    }
    uint32_t word()
    {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) {
            w = (w << 8) | byte();
        }
        return w;
    }
    // Up to `max` bytes ending before the first NUL (the NUL is consumed).
    std::vector<char> text(size_t max)
    {
        std::vector<char> t;
        while (n > 0 && t.size() < max) {
            const char c = static_cast<char>(byte());
            if (c == '\0') {
                break;
            }
            t.push_back(c);
        }
        t.push_back('\0');
        return t;
    }
};

// The header a decoder sees: the version byte from the input, or no header at
// all (the newest peer) for 255, so that one target reaches every version gate.
struct PeerVersion {
    VAKHeader hdr{};
    VAKHeader* ptr = nullptr;
    explicit PeerVersion(uint8_t v)
    {
        hdr.version = v;
        ptr = v == 255 ? nullptr : &hdr;
    }
};

// A decoding memory stream over a heap copy of exactly the remaining bytes.
struct Stream {
    char* buf;
    XDR xdrs;
    explicit Stream(const Input& in)
    {
        buf = static_cast<char*>(std::malloc(in.n > 0 ? in.n : 1));
        if (in.n > 0) {
            std::memcpy(buf, in.p, in.n);
        }
        xdrmem_create(&xdrs, buf, static_cast<u_int>(in.n), XDR_DECODE);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream()
    {
        xdr_destroy(&xdrs);
        std::free(buf);
    }
};

// Stops the run when an invariant of a successful decode does not hold.
inline void check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

// Decodes one record with a routine of the base protocol, runs `check` on it
// when the decode succeeded, then releases it in free mode (also after a
// failed decode, which must have left the record safe to free).
template <typename T, typename Check>
void decodeRecord(XDR* xdrs, bool_t (*fn)(XDR*, T*, VAKHeader*), VAKHeader* hdr, Check check)
{
    T rec{};
    if (fn(xdrs, &rec, hdr)) {
        check(rec);
    }
    freeXdrObj_(fn, &rec, hdr);
}

// A connected local pair whose far end has sent `data` (as much as the socket
// buffer takes at once) and closed its writing side: a peer's whole stream.
inline bool peerStream(const uint8_t* data, size_t n, int fds[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return false;
    }
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    size_t done = 0;
    while (done < n) {
        const ssize_t put = send(fds[1], data + done, n - done, MSG_NOSIGNAL);
        if (put <= 0) {
            break;
        }
        done += static_cast<size_t>(put);
    }
    shutdown(fds[1], SHUT_WR);
    return true;
}

}  // namespace fuzz
