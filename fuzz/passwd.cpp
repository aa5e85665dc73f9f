// Fuzz target: the password bodies (requests 27 to 31): the request with its
// two counted fields, the same with an authentication record, and the counted
// password text. Bytes: the peer's version (255: the newest), the routine,
// the body.
#include <cstdlib>

#include "comm/wire/codecs.h"
#include "comm/wire/qev_cluster.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    fuzz::PeerVersion v(in.byte());
    const uint8_t which = in.byte();
    fuzz::Stream s(in);
    switch (which % 3) {
    case 0:
        fuzz::decodeRecord(&s.xdrs, xdr_passwdReq, v.ptr,
                           [](const passwdReq& req) { fuzz::check(req.userName != nullptr); });
        break;
    case 1:
        fuzz::decodeRecord(&s.xdrs, xdr_passwdAuthReq, v.ptr,
                           [](const passwdAuthReq& req) { fuzz::check(req.auth.cred.length >= 0); });
        break;
    default: {
        char* bytes = nullptr;
        int32_t length = 0;
        if (xdr_passwdText(&s.xdrs, &bytes, &length)) {
            fuzz::check(length >= 0 && length <= passwdTextMax);
        }
        free(bytes);
        break;
    }
    }
    return 0;
}
