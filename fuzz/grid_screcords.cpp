// Fuzz target: the service-controller records (the service and detail lists
// of replies 9 and 27, a service and a detail alone, the control record with
// its kind, the bodies of requests 24, 26 and 32, the notifications 20 and
// 21). A record that decodes must encode again into its size estimate plus
// the 28 header bytes, and every decode is freed.
// Bytes: the header version the decoder sees, the routine, then the body.
#include <cstring>

#include "fuzz/gridfuzz.h"
#include "grid/api/sc/screc.h"

namespace {

using fuzz::check;
using gridfuzz::decodeGrid;

struct kindControl {
    int32_t kind;
    vakscControl ctl;
};
int kindControlBody(XDR* x, kindControl* k, msgHeader* h) { return xdr_vakscControl(x, &k->ctl, &k->kind, h); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    msgHeader hdr{};
    initHeader(&hdr);
    hdr.version = in.byte();
    const uint8_t which = in.byte();
    fuzz::Stream s(in);
    XDR* x = &s.xdrs;
    msgHeader* h = &hdr;
    switch (which % 10) {
    case 0:
        decodeGrid(x, xdr_vakscServiceList, h, [](const vakscServiceList& l) {
            check((l.count == 0) == (l.services == nullptr));
            return vakscServiceListXdrSize(&l);
        });
        break;
    case 1: decodeGrid(x, xdr_vakscDetailList, h, [](const vakscDetailList& l) { return vakscDetailListXdrSize(&l); }); break;
    case 2: decodeGrid(x, xdr_vakscService, h, [](const vakscService& v) { return vakscServiceXdrSize(&v); }); break;
    case 3:
        decodeGrid(x, xdr_vakscServiceDetail, h,
                   [](const vakscServiceDetail& d) { return vakscServiceDetailXdrSize(&d); });
        break;
    case 4:
        // Encoded again under the version every request carries.
        decodeGrid(x, kindControlBody, h,
                   [](const kindControl& k) { return vakscControlXdrSize(&k.ctl, k.kind, kMsgVersion); });
        break;
    case 5: decodeGrid(x, xdr_vakscTargetList, h, [](const vakscTargetList& l) { return vakscTargetListXdrSize(&l); }); break;
    case 6: decodeGrid(x, xdr_vakscNameList, h, [](const vakscNameList& r) { return vakscNameListXdrSize(&r); }); break;
    case 7: decodeGrid(x, xdr_vakscQuery26, h, [](const vakscQuery26& q) { return vakscQuery26XdrSize(&q); }); break;
    case 8: decodeGrid(x, xdr_vakscEvent20, h, [](const vakscEvent20& e) { return vakscEvent20XdrSize(&e); }); break;
    default: decodeGrid(x, xdr_vakscEvent21, h, [](const vakscEvent21& e) { return vakscEvent21XdrSize(&e); }); break;
    }
    return 0;
}
