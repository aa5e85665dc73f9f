// Fuzz target: the other QEV bodies: the shared definitions (reply of request
// 8), the configuration text (request 19), the placement reply, the load
// reply and load-adjustment request, the reply union, the host-list request,
// and the small records of the shared codecs (counted data, ktext, the grid
// record, the file status). Bytes: the peer's version (255: the newest), the
// routine, the body.
#include <cstdlib>
#include <cstring>

#include "base/conf/clusterrecs.h"
#include "comm/wire/codecs.h"
#include "comm/wire/qev_cluster.h"
#include "comm/wire/qev_host.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    fuzz::PeerVersion v(in.byte());
    const uint8_t which = in.byte();
    fuzz::Stream s(in);
    XDR* x = &s.xdrs;
    switch (which % 12) {
    case 0: {
        auto* conf = static_cast<clusterConf*>(calloc(1, sizeof(clusterConf)));
        xdr_clusterConf(x, conf, v.ptr);
        freeXdrObj_(xdr_clusterConf, conf, v.ptr);
        free(conf);
        break;
    }
    case 1:
        fuzz::decodeRecord(x, xdr_confFileText, v.ptr, [](const confFileText& t) {
            fuzz::check(memchr(t.fileName, '\0', sizeof t.fileName) != nullptr);
            fuzz::check(t.textLength <= 0 || t.text != nullptr);
        });
        break;
    case 2:
        fuzz::decodeRecord(x, xdr_placeReply, v.ptr, [](const placeReply& r) { fuzz::check(r.nHosts >= 0); });
        break;
    case 3:
        fuzz::decodeRecord(x, xdr_loadReply, v.ptr,
                           [](const loadReply& r) { fuzz::check(r.nHosts >= 0 && r.nIndices >= 0); });
        break;
    case 4:
        fuzz::decodeRecord(x, xdr_loadAdjReq, v.ptr, [](const loadAdjReq& r) { fuzz::check(r.count >= 0); });
        break;
    case 5:
        fuzz::decodeRecord(x, xdr_hostReplyUnion, v.ptr,
                           [](const hostReplyUnion& u) { fuzz::check(u.kind != 0 || u.reply != nullptr); });
        break;
    case 6:
        fuzz::decodeRecord(x, xdr_hostListReq, v.ptr, [](const hostListReq& r) { fuzz::check(r.nNames >= 0); });
        break;
    case 7: {
        countedData cd{};
        if (xdr_countedData(x, &cd)) {
            fuzz::check(cd.length >= 0 && (cd.length == 0 || cd.data != nullptr));
        }
        free(cd.data);
        break;
    }
    case 8: {
        auto* kt = static_cast<ktext*>(malloc(sizeof(ktext)));
        if (xdr_ktext(x, kt)) {
            fuzz::check(kt->length >= 0 && kt->length <= ktextDataSize);
        }
        free(kt);
        break;
    }
    case 9:
        fuzz::decodeRecord(x, xdr_intGridRec, v.ptr,
                           [](const intGridRec& r) { fuzz::check(r.count >= 0 && r.count2 >= 0); });
        break;
    case 10: {
        zrStat st{};
        xdr_stat(x, &st);
        break;
    }
    default: {
        hostLoadStatus st{};
        if (xdr_hostLoadStatus(x, &st, v.ptr)) {
            fuzz::check(memchr(st.text, '\0', sizeof st.text) != nullptr);
        }
        break;
    }
    }
    return 0;
}
