// Fuzz target: the DOK connect request with its file-system tokens. First byte:
// the peer's version (255: the newest); the data travels from version 3 on and
// the option word from 19 on. A request that decodes has tokens whose blobs
// hold their layout (clear-token size 24, cell name terminated within the
// blob) and encodes again.
#include <cstring>
#include <vector>

#include "comm/wire/dok_conn.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    fuzz::PeerVersion v(in.byte());
    fuzz::Stream s(in);
    fuzz::decodeRecord(&s.xdrs, xdr_dokConnReq, v.ptr, [&](dokConnReq& req) {
        fuzz::check(req.tokens.count >= 0 && (req.tokens.count == 0) == (req.tokens.tokens == nullptr));
        for (int32_t i = 0; i < req.tokens.count; i++) {
            const afsToken& t = req.tokens.tokens[i];
            int32_t n = 0;
            int32_t clear = 0;
            fuzz::check(t.blob != nullptr && t.blobLen >= afsFixedFields + 1);
            memcpy(&n, t.blob, 4);
            fuzz::check(n >= 0 && n <= afsSecretMax && t.blobLen >= afsFixedFields + n + 1);
            memcpy(&clear, t.blob + 4 + n, 4);
            fuzz::check(clear == afsClearTokenSize);
            fuzz::check(memchr(t.blob + afsFixedFields + n, '\0', static_cast<size_t>(t.blobLen - afsFixedFields - n)) !=
                        nullptr);
            fuzz::check(t.extraLen >= 0 && (t.extraLen == 0) == (t.extra == nullptr));
        }
        fuzz::check(req.data.length >= 0 && (req.data.length == 0 || req.data.data != nullptr));
        std::vector<char> out(static_cast<size_t>(afsTokensSize_(&req.tokens)) + 16 * 8 +
                              static_cast<size_t>(req.data.length) + 64 + size);
        XDR enc;
        xdrmem_create(&enc, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        fuzz::check(xdr_dokConnReq(&enc, &req, v.ptr));
        xdr_destroy(&enc);
    });
    return 0;
}
