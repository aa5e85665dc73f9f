// Fuzz target: the daemon debug request. First byte: the peer's version (255:
// the newest); the debug-class names travel from version 24 on. A request
// that decodes has terminated texts within their fields.
#include <cstring>

#include "comm/wire/codecs.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    fuzz::PeerVersion v(in.byte());
    fuzz::Stream s(in);
    debugReq req;
    memset(&req, 0, sizeof req);
    if (xdr_debugReq(&s.xdrs, &req, v.ptr)) {
        fuzz::check(req.spare != nullptr && memchr(req.spare, '\0', debugSpareSize) != nullptr);
        fuzz::check(memchr(req.logFileName, '\0', sizeof req.logFileName) != nullptr);
    }
    freeXdrObj_(xdr_debugReq, &req, v.ptr);
    return 0;
}
