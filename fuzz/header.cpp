// Fuzz target: the message header read (readDecodeHdr_ over a reader that
// hands out the bytes in small pieces) and the version-27 header decode, with
// strict mode on and off. Control byte: bit 0 strict mode, bit 1 decide it
// through ZOR_SECURE_COMM instead of ZOR_STRICT_CHECKING, bit 2 decode as a
// version-27 header, bits 3-5 the reader's piece size - 1. A header that
// decodes must encode again and decode to the same fields.
#include <cstdlib>

#include "base/log/debug.h"
#include "base/log/errors.h"
#include "fuzz/fuzzutil.h"
#include "fuzz/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t ctl = in.byte();
    fuzz::setStrict((ctl & 1) != 0, (ctl & 2) != 0);
    const bool zor = (ctl & 4) != 0;

    VAKHeader hdr{};
    char buffer[hdrBufSize] = {};
    XDR xdrs;
    xdrmem_create(&xdrs, buffer, sizeof buffer, XDR_DECODE);
    int rc = -1;
    if (zor) {
        // The version-27 decode reads from a stream over exactly the bytes given.
        fuzz::Stream s(in);
        rc = xdr_ZORHeader(&s.xdrs, &hdr) ? 0 : -1;
    } else {
        fuzz::PieceReader r{in.p, in.n, static_cast<size_t>(((ctl >> 3) & 7) + 1)};
        rc = readDecodeHdr_(reinterpret_cast<uintptr_t>(&r), buffer, fuzz::PieceReader::read, &xdrs, &hdr);
        fuzz::check(rc == 0 || rc == -1 || rc == -2);
        fuzz::check(rc != -2 || in.n < static_cast<size_t>(hdrSize_()));
    }
    xdr_destroy(&xdrs);
    if (rc == 0) {
        char again[hdrBufSize] = {};
        VAKHeader copy = hdr;
        fuzz::check(hdrToBuf_(again, &copy) == 1);
        XDR back;
        xdrmem_create(&back, again, static_cast<u_int>(hdrSize_()), XDR_DECODE);
        VAKHeader out{};
        fuzz::check(xdr_VAKHeader(&back, &out) != 0);
        fuzz::check(out.opCode == hdr.opCode && out.refCode == hdr.refCode && out.length == hdr.length &&
                    out.flags == hdr.flags);
        xdr_destroy(&back);
    }
    return 0;
}
