// Fuzz target: the shared-resource bodies (request 14): the reply the QEV
// client reads, with its resources, instances and host names, and the
// request. Bytes: the peer's version (255: the newest), the routine, the body.
#include "comm/wire/qev_cluster.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    fuzz::PeerVersion v(in.byte());
    const uint8_t which = in.byte();
    fuzz::Stream s(in);
    if ((which & 1) == 0) {
        fuzz::decodeRecord(&s.xdrs, xdr_sharedResourceReply, v.ptr, [](const sharedResourceReply& reply) {
            fuzz::check(reply.nResources >= 0);
            for (int i = 0; i < reply.nResources; ++i) {
                const sharedResourceInfo& r = reply.resources[i];
                fuzz::check(r.nInstances >= 0);
                for (int j = 0; j < r.nInstances; ++j) {
                    fuzz::check(r.instances[j].nHosts >= 0);
                }
            }
        });
    } else {
        fuzz::decodeRecord(&s.xdrs, xdr_sharedResourceReq, v.ptr,
                           [](const sharedResourceReq& req) { fuzz::check(req.nNames >= 0); });
    }
    return 0;
}
