// Fuzz target: the cluster-information bodies of the QEV client: the reply
// of request 9 (the client's reader), and the long cluster record and the
// request as a daemon would read them. Bytes: the peer's version (255: the
// newest peer), the routine, then the body.
#include <cstdlib>

#include "comm/wire/qev_cluster.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    fuzz::PeerVersion v(in.byte());
    const uint8_t which = in.byte();
    fuzz::Stream s(in);
    switch (which % 3) {
    case 0: {
        nameTables tables{};
        clusterInfoReply reply{0, &tables, nullptr};
        if (xdr_clusterInfoReply(&s.xdrs, &reply, v.ptr)) {
            for (int i = 0; i < reply.nClusters; ++i) {
                const shortClusterInfo& c = reply.clusters[i];
                fuzz::check(memchr(c.clusterName, '\0', sizeof c.clusterName) != nullptr);
                fuzz::check(memchr(c.masterName, '\0', sizeof c.masterName) != nullptr);
                fuzz::check(memchr(c.clusterText, '\0', sizeof c.clusterText) != nullptr);
                fuzz::check(c.nAdmins >= 0);
            }
        }
        freeXdrObj_(xdr_clusterInfoReply, &reply, v.ptr);
        break;
    }
    case 1: {
        nameTables tables{};
        longClusterInfo rec{};
        rec.tables = &tables;
        if (xdr_longClusterInfo(&s.xdrs, &rec, v.ptr)) {
            freeXdrObj_(xdr_longClusterInfo, &rec, v.ptr);
        }
        break;
    }
    default: {
        clusterInfoReq req{};
        if (xdr_clusterInfoReq(&s.xdrs, &req, v.ptr)) {
            fuzz::check(req.nClusters >= 0);
            freeXdrObj_(xdr_clusterInfoReq, &req, v.ptr);
        }
        break;
    }
    }
    return 0;
}
