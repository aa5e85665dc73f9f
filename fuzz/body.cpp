// Fuzz target: a whole message as the QEV client reads it: readDecodeHdr_,
// then readDecodeBody_ into a buffer of the size the caller has (the
// announced length is checked against it before anything is read), with or
// without the authentication record, and one of the reply bodies.
// Control bytes: flags (bit 0 strict mode, bit 1 an authentication record,
// bits 2-4 the reader's piece size - 1, bits 5-7 the body buffer: 16 << n
// bytes), then the body routine.
#include <vector>

#include "base/log/errors.h"
#include "comm/wire/codecs.h"
#include "comm/wire/qev_cluster.h"
#include "comm/wire/qev_host.h"
#include "fuzz/fuzzutil.h"
#include "fuzz/reader.h"

namespace {

template <typename T>
void readBody(fuzz::PieceReader& r, VAKHeader& hdr, std::vector<char>& buf, bool_t (*fn)(XDR*, T*, VAKHeader*),
              T* body, bool withAuth)
{
    // The stream spans the whole buffer, further than most messages: the
    // decode must still keep within the announced length.
    const size_t span = buf.size();
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(span), XDR_DECODE);
    authRecord auth{};
    const int rc = readDecodeBody_(reinterpret_cast<uintptr_t>(&r), buf.data(), &hdr, fuzz::PieceReader::read, &xdrs,
                                   body, fn, withAuth ? &auth : nullptr);
    fuzz::check(rc == 0 || rc == -1 || rc == -2);
    // A length beyond the buffer is refused before any byte is read.
    fuzz::check(hdr.length <= span || rc == -1);
    if (rc == 0) {
        fuzz::check(xdr_getpos(&xdrs) <= hdr.length);
    }
    if (withAuth) {
        freeXdrObj_(xdr_authRecord, &auth, &hdr);
    }
    freeXdrObj_(fn, body, &hdr);
    xdr_destroy(&xdrs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t flags = in.byte();
    const uint8_t which = in.byte();
    fuzz::setStrict((flags & 1) != 0, false);
    const bool withAuth = (flags & 2) != 0;
    fuzz::PieceReader r{in.p, in.n, static_cast<size_t>(((flags >> 2) & 7) + 1)};

    VAKHeader hdr{};
    char hbuf[hdrBufSize] = {};
    XDR hx;
    xdrmem_create(&hx, hbuf, sizeof hbuf, XDR_DECODE);
    const int hrc = readDecodeHdr_(reinterpret_cast<uintptr_t>(&r), hbuf, fuzz::PieceReader::read, &hx, &hdr);
    xdr_destroy(&hx);
    if (hrc != 0) {
        return 0;
    }
    std::vector<char> buf(static_cast<size_t>(16) << ((flags >> 5) & 7));
    switch (which % 8) {
    case 0: {
        hostNameAddr b{};
        readBody(r, hdr, buf, xdr_hostNameAddr, &b, withAuth);
        break;
    }
    case 1: {
        confParamList b{};
        readBody(r, hdr, buf, xdr_confParamList, &b, withAuth);
        break;
    }
    case 2: {
        stringList b{};
        readBody(r, hdr, buf, xdr_stringList, &b, withAuth);
        break;
    }
    case 3: {
        clusterNameList b{};
        readBody(r, hdr, buf, xdr_clusterNameList, &b, withAuth);
        break;
    }
    case 4: {
        debugReq b{};
        readBody(r, hdr, buf, xdr_debugReq, &b, withAuth);
        break;
    }
    case 5: {
        nameTables tables{};
        hostInfoReply b{0, 0, &tables, nullptr};
        readBody(r, hdr, buf, xdr_hostInfoReply, &b, withAuth);
        break;
    }
    case 6: {
        confFileText b{};
        readBody(r, hdr, buf, xdr_confFileText, &b, withAuth);
        break;
    }
    default:
        // The header alone: the authentication record with no body.
        readBody<stringArg>(r, hdr, buf, nullptr, nullptr, withAuth);
        break;
    }
    return 0;
}
