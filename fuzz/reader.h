// A message source for the fuzz targets of the header and body readers: hands
// out the fuzzer's bytes in pieces of at most `piece` bytes, then reports end
// of stream, as a peer that sends a message in small segments and closes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "comm/wire/header.h"

namespace fuzz {

struct PieceReader {
    const uint8_t* p;
    size_t n;
    size_t piece;
    static int read(uintptr_t source, char* buf, int count)
    {
        auto* r = reinterpret_cast<PieceReader*>(source);
        if (count < 0) {
            return -1;
        }
        size_t take = static_cast<size_t>(count);
        if (take > r->piece) {
            take = r->piece;
        }
        if (take > r->n) {
            take = r->n;
        }
        std::memcpy(buf, r->p, take);
        r->p += take;
        r->n -= take;
        return static_cast<int>(take);
    }
};

// Strict mode on or off, decided through one of its two keys.
inline void setStrict(bool on, bool throughSecureComm)
{
    unsetenv("ZOR_STRICT_CHECKING");
    unsetenv("ZOR_SECURE_COMM");
    setenv(throughSecureComm ? "ZOR_SECURE_COMM" : "ZOR_STRICT_CHECKING", on ? "y" : "n", 1);
    resetStrictMode_();
}

}  // namespace fuzz
