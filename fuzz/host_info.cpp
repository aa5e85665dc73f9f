// Fuzz target: the host-information reply of the QEV client (requests 6 and
// 24): counts, the name tables, each host record with its bitmaps, address
// and topology tree. First byte: the peer's version (255: the newest peer).
#include "comm/wire/codecs.h"
#include "comm/wire/qev_host.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    fuzz::PeerVersion v(in.byte());
    fuzz::Stream s(in);
    nameTables tables{};
    hostInfoReply reply{0, 0, &tables, nullptr};
    if (xdr_hostInfoReply(&s.xdrs, &reply, v.ptr)) {
        fuzz::check(reply.nHosts >= 0 && reply.nIndices >= 0 && tables.nResources >= 0);
        fuzz::check(tables.nTypes >= 0 && tables.nTypes <= maxHostTypes);
        fuzz::check(tables.nModels >= 0 && tables.nModels <= maxHostModels);
        for (int i = 0; i < reply.nHosts; ++i) {
            const shortHInfo& h = reply.hosts[i];
            fuzz::check(memchr(h.hostName, '\0', sizeof h.hostName) != nullptr);
            fuzz::check(h.nBitmapWords >= 0 && h.nBitmapWords <= h.bitmapWordsMax);
            fuzz::check(h.runWindows == nullptr || memchr(h.runWindows, '\0', runWindowSize) != nullptr);
        }
    } else {
        fuzz::check(reply.nHosts == 0);
    }
    freeXdrObj_(xdr_hostInfoReply, &reply, v.ptr);
    return 0;
}
