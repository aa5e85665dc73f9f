// Fuzz target: the grid container and allocation records: containerSpec,
// process and usage parts, container record and list, start and signal
// requests and replies, the container state event; allocation items,
// allocSpec records, the bodies of requests 45, 47 and 223, placement records,
// the record of reply 222; grants, host lists and tables, the registration
// record, allocation records and lists, the registration reply and the event
// decoders. A record that decodes must encode again into its size estimate
// plus the 28 header bytes, the header's options word must hold its start
// value after every pass, and every decode, failed or not, is freed.
// Bytes: the header version the decoder sees, the routine, a control byte
// (bit 0: peer version above the gate; bit 1: the extended registration;
// bits 2 to 4: the options word an item is decoded with), then the body.
#include <cstdlib>

#include "fuzz/fuzzutil.h"
#include "fuzz/gridfuzz.h"
#include "grid/support/xdr/allocgrant.h"
#include "grid/support/xdr/allocreq.h"
#include "grid/support/xdr/containerrec.h"

namespace {

using gridfuzz::decodeGrid;

template <typename T, typename Release>
void decodeEvent(XDR* xdrs, T* (*decoder)(XDR*, msgHeader*), msgHeader* hdr, Release release)
{
    if (T* ev = decoder(xdrs, hdr)) {
        release(ev);
    }
}

// The registration reply in its two forms (the form is not on the wire).
int registerReplyPlain(XDR* x, registerReply* r, msgHeader* h)
{
    r->extended = 0;
    return xdr_registerReply(x, r, h);
}
int registerReplyExtended(XDR* x, registerReply* r, msgHeader* h)
{
    r->extended = 1;
    return xdr_registerReply(x, r, h);
}

int procSize(const procInfo& p)
{
    fuzz::check(p.entryCount >= 0 && p.intCount >= 0);
    return procInfoXdrSize(&p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    msgHeader hdr{};
    initHeader(&hdr);
    hdr.version = in.byte();
    const uint8_t which = in.byte();
    const uint8_t control = in.byte();
    puxPeerVersion = (control & 1) ? 0x10206 : 0x10000;
    const bool extended = (control & 2) != 0;
    fuzz::Stream s(in);
    XDR* x = &s.xdrs;
    msgHeader* h = &hdr;
    switch (which % 33) {
    case 0: decodeGrid(x, xdr_containerSpec, h, [](containerSpec* p) { return containerSpecXdrSize(p); }); break;
    case 1: decodeGrid(x, xdr_procInfo, h, procSize); break;
    case 2: decodeGrid(x, xdr_containerUsage, h, [](const containerUsage&) { return 152; }); break;
    case 3: decodeGrid(x, xdr_containerInfo, h, [](const containerInfo& c) { return containerInfoXdrSize(&c); }); break;
    case 4: decodeGrid(x, xdr_containerList, h, [](const containerList& l) { return containerListXdrSize(&l); }); break;
    case 5: decodeGrid(x, xdr_startContainerReq, h, [](startContainerReq* r) { return startContainerReqXdrSize(r); }); break;
    case 6: decodeGrid(x, xdr_startContainerReply, h, [](startContainerReply* r) { return startContainerReplyXdrSize(r); }); break;
    case 7: decodeGrid(x, xdr_signalContainerReq, h, [](signalContainerReq* r) { return signalContainerReqXdrSize(r); }); break;
    case 8: decodeGrid(x, xdr_signalContainerReply, h, [](signalContainerReply* r) { return signalContainerReplyXdrSize(r); }); break;
    case 9: decodeGrid(x, xdr_containerStateEvent, h, [](const containerStateEvent& e) { return containerStateEventXdrSize(&e); }); break;
    case 10:
        decodeEvent(x, decodeContainerStateEvent, h, [](containerStateEvent* e) {
            freeContainerStateEvent(e);
            free(e);
        });
        break;
    case 11: {
        // The item under the options of the control byte; its estimate with
        // the nameCounts list when bit 1 is among them.
        hdr.options = (control >> 2) & 7;
        const int32_t options = hdr.options;
        decodeGrid(x, xdr_allocItem, h, [options](allocItem* i) {
            return (options & kItemCounts) ? allocItemCountsXdrSize(i) : allocItemXdrSize(i);
        });
        break;
    }
    case 12: decodeGrid(x, xdr_allocSpec, h, [](const allocSpec& sp) { return allocSpecXdrSize(&sp); }); break;
    case 13: decodeGrid(x, xdr_allocSpec2, h, [](const allocSpec2& sp) { return allocSpec2XdrSize(&sp); }); break;
    case 14: decodeGrid(x, xdr_msg45, h, [](const msg45& m) { return msg45XdrSize(&m); }); break;
    case 15: decodeGrid(x, xdr_msg47, h, [](const msg47& m) { return msg47XdrSize(&m); }); break;
    case 16: decodeGrid(x, xdr_msg222Item, h, [](msg222Item* m) { return msg222ItemXdrSize(m); }); break;
    case 17: decodeGrid(x, xdr_msg221, h, [](msg221* m) { return msg221XdrSize(m); }); break;
    case 18: decodeGrid(x, xdr_msg223, h, [](const msg223& m) { return msg223XdrSize(&m); }); break;
    case 19: decodeGrid(x, xdr_allocGrant, h, [](const allocGrant& g) { return allocGrantXdrSize(&g); }); break;
    case 20: decodeGrid(x, xdr_allocHosts, h, [](const allocHosts& a) { return allocHostsXdrSize(&a); }); break;
    case 21: decodeGrid(x, xdr_allocHosts2, h, [](const allocHosts2& a) { return allocHosts2XdrSize(&a); }); break;
    case 22: decodeGrid(x, xdr_allocHostsTable, h, [](const allocHostsTable& t) { return allocHostsTableXdrSize(&t); }); break;
    case 23: decodeGrid(x, xdr_allocHostsTable2, h, [](const allocHostsTable2& t) { return allocHostsTable2XdrSize(&t); }); break;
    case 24: decodeGrid(x, xdr_registerReq, h, [](const registerReq& r) { return registerReqXdrSize(&r); }); break;
    case 25: decodeGrid(x, xdr_allocInfo, h, [](const allocInfo& a) { return allocInfoXdrSize(&a); }); break;
    case 26: decodeGrid(x, xdr_allocInfo2, h, [](const allocInfo2& a) { return allocInfo2XdrSize(&a); }); break;
    case 27: decodeGrid(x, xdr_allocList, h, [](const allocList& l) { return allocListXdrSize(&l); }); break;
    case 28: decodeGrid(x, xdr_allocList2, h, [](const allocList2& l) { return allocList2XdrSize(&l); }); break;
    case 29:
        decodeGrid(x, extended ? registerReplyExtended : registerReplyPlain, h,
                   [](const registerReply& r) { return registerReplyXdrSize(&r); });
        break;
    case 30:
        decodeEvent(x, decodeAllocGrant, h, [h](allocGrant* g) {
            xdr_freeRecord(xdr_allocGrant, g, h);
            free(g);
        });
        break;
    case 31: decodeEvent(x, decodeAllocEvent, h, freeAllocResourceList); break;
    default: decodeEvent(x, decodeAllocEvent2, h, freeAllocResourceExList); break;
    }
    puxPeerVersion = 0x10000;
    return 0;
}
