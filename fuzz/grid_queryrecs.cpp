// Fuzz target: the grid codecs of the host records, the service-location and
// query records and the records of the administrative requests, with the
// decoders that return their record (events 52 and 210, replies 1, 3 and 13).
// A record that decodes must encode again into its size estimate plus the 28
// header bytes (where it has an estimator), and every decode is freed.
// Bytes: the header version the decoder sees, the routine, then the body.
#include <cstdlib>
#include <cstring>

#include "fuzz/gridfuzz.h"
#include "grid/support/xdr/adminrec.h"
#include "grid/support/xdr/hostrec.h"
#include "grid/support/xdr/svcrec.h"

namespace {

using fuzz::check;
using gridfuzz::decodeGrid;

// decodeGrid handles one object of one type, while xdr_msg73List takes the array and its count as
// two arguments. Holding both in one struct lets decodeGrid zero them together and hand the free
// pass the count that the decode stored.
struct list73 {
    msg73Item* items;
    int32_t count;
};
// Matches the routine type decodeGrid expects. The same function serves the decode and the free
// pass, so it must not keep state of its own between calls.
int list73Body(XDR* x, list73* l, msgHeader* h) { return xdr_msg73List(x, &l->items, &l->count, h); }
// Same pairing for the msg75 list, which unlike list73 is also encoded again, with the size summed
// in case 10.
struct list75 {
    msg75Item* items;
    int32_t count;
};
int list75Body(XDR* x, list75* l, msgHeader* h) { return xdr_msg75List(x, &l->items, &l->count, h); }

// The NULL terminator behind a decoded name array.
void terminated(char** names, int32_t count)
{
    // An empty list must come as a null pointer and a non-empty one as a real array; either half
    // alone is a failure.
    check(count >= 0 && (count == 0) == (names == nullptr));
    // Null here means count is 0, so there is no terminator to look at.
    if (names != nullptr)
        check(names[count] == nullptr);
}

// The allocating decoders: a result must hold together, and is released.
void decoders(XDR* x, msgHeader* h, int which)
{
    // Starts at 0 so that a decoder returning null without writing the count still meets the check
    // in the default branch.
    int32_t count = 0;
    switch (which) {
    case 0: {
        // Two releases in this order: the first gives up what the event holds, the second the
        // event block itself, which the first still needs.
        hostStateEvent* e = decodeHostStateEvent(x, h);
        freeHostStateEvent(e);
        free(e);
        break;
    }
    case 1: free(decodeIntEvent(x, h)); break;
    case 2: freeMsg1Reply(decodeMsg1(x, h)); break;
    case 3: {
        attrGroup* g = decodeMsg3(x, &count, h);
        // Only a returned array needs a sane count, since the release below walks by it; a null
        // result passes with any count.
        check(g == nullptr || count >= 0);
        freeAttrGroupArray(g, count);
        break;
    }
    default: {
        reply13Item* items = decodeMsg13(x, &count, h);
        // Stricter than the check for decodeMsg3: null and a count of zero or less must go
        // together, so an empty reply may not come back as an allocated array.
        check((items == nullptr) == (count <= 0));
        freeMsg13Array(items, count);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    msgHeader hdr{};
    initHeader(&hdr);
    hdr.version = in.byte();
    const uint8_t which = in.byte();
    // Built after the version and routine bytes are taken, so the stream starts at the body.
    fuzz::Stream s(in);
    XDR* x = &s.xdrs;
    msgHeader* h = &hdr;
    // A negative estimate makes decodeGrid skip the second encode; the options checks and the free
    // still run. It is generic so that one lambda fits both record types used with it.
    auto none = [](const auto&) { return -1; };
    switch (which % 32) {
    case 0:
        decodeGrid(x, xdr_hostInfoReq, h, [](const hostInfoReq& r) {
            // Runs before the estimate, so a broken name array is reported here and not inside the
            // size routine.
            terminated(r.names, r.count);
            return hostInfoReqXdrSize(&r);
        });
        break;
    case 1:
        decodeGrid(x, xdr_puxHostInfoReply, h, [](const puxHostInfoReply& r) {
            terminated(r.attrNames, r.attrCount);
            // The row array carries one extra entry: with rowCount 3, rows[3] must exist and have
            // a null hostName.
            check(r.rows == nullptr || r.rows[r.rowCount].hostName == nullptr);
            return puxHostInfoReplyXdrSize(&r);
        });
        break;
    case 2: decodeGrid(x, xdr_hostStateEvent, h, [](const hostStateEvent& e) { return hostStateEventXdrSize(&e); }); break;
    case 3: decodeGrid(x, xdr_intEvent, h, [](const intEvent& e) { return intEventXdrSize(&e); }); break;
    case 4: decodeGrid(x, xdr_msg38, h, [](const msg38& r) { return msg38XdrSize(&r); }); break;
    case 5: decodeGrid(x, xdr_msg42, h, [](const msg42& r) { return msg42XdrSize(&r); }); break;
    // The quotient picks the allocating decoder. Byte 38 gives 38 % 32 = 6, this case, and 38 / 32
    // = 1, decodeIntEvent. Quotients 4 to 7 all land on decodeMsg13.
    case 6: decoders(x, h, which / 32); break;
    case 7: decodeGrid(x, xdr_serviceLocList, h, [](const serviceLocList& l) { return serviceLocListXdrSize(&l); }); break;
    case 8: decodeGrid(x, xdr_msg43, h, [](const msg43& r) { return msg43XdrSize(&r); }); break;
    case 9: decodeGrid(x, list73Body, h, none); break;
    case 10:
        decodeGrid(x, list75Body, h, [](const list75& l) {
            // Four bytes for the list itself, then each item's estimate plus 4. Two items
            // estimated at 20 and 24 give 4 + 24 + 28 = 56.
            int size = 4;
            for (int32_t i = 0; i < l.count; ++i)
                size += msg75ItemXdrSize(&l.items[i]) + 4;
            return size;
        });
        break;
    case 11: decodeGrid(x, xdr_msg75Detail, h, [](const msg75Detail& d) { return msg75DetailXdrSize(&d); }); break;
    // The record type here is a pointer, msg96*, which decodeGrid zeroes to null first. The
    // estimator therefore receives the pointer itself, not a reference to a struct.
    case 12: decodeGrid(x, xdr_msg96, h, [](msg96* r) { return msg96XdrSize(r); }); break;
    case 13: decodeGrid(x, xdr_msg127, h, [](const msg127& r) { return msg127XdrSize(&r); }); break;
    case 14:
        decodeGrid(x, xdr_blobRecord, h, [](const blobRecord& b) {
            // A successful decode may not yield an empty blob, and needs a zero byte behind the
            // data: for length 5, data[5] is read, so the buffer must hold 6 bytes.
            check(b.length > 0 && b.data != nullptr && b.data[b.length] == '\0');
            return blobRecordXdrSize(&b);
        });
        break;
    case 15: decodeGrid(x, xdr_msg72Item, h, [](const msg72Item& r) { return msg72ItemXdrSize(&r); }); break;
    case 16: decodeGrid(x, xdr_msg72Item2, h, [](const msg72Item2& r) { return msg72Item2XdrSize(&r); }); break;
    case 17: decodeGrid(x, xdr_msg226, h, [](const msg226& r) { return msg226XdrSize(&r); }); break;
    case 18: decodeGrid(x, xdr_fiveStrings, h, [](const fiveStrings& r) { return msg76XdrSize(&r); }); break;
    case 19: decodeGrid(x, xdr_fiveStringsList, h, [](const fiveStringsList& l) { return fiveStringsListXdrSize(&l); }); break;
    case 20: decodeGrid(x, xdr_msg131Item, h, [](const msg131Item& r) { return msg131ItemXdrSize(&r); }); break;
    case 21: decodeGrid(x, xdr_msg131List, h, [](const msg131List& l) { return msg131ListXdrSize(&l); }); break;
    case 22: decodeGrid(x, xdr_msg135, h, [](const msg135& r) { return msg135XdrSize(&r); }); break;
    case 23: decodeGrid(x, xdr_msg135List, h, [](const msg135List& l) { return msg135ListXdrSize(&l); }); break;
    case 24: decodeGrid(x, xdr_namePairGroup, h, [](const namePairGroup& g) { return namePairGroupXdrSize(&g); }); break;
    case 25: decodeGrid(x, xdr_namePairList, h, [](const namePairList& l) { return namePairListXdrSize(&l); }); break;
    case 26: decodeGrid(x, xdr_msg215, h, [](const msg215& r) { return msg215XdrSize(&r); }); break;
    case 27: decodeGrid(x, xdr_msg229, h, [](const msg229& r) { return msg229XdrSize(&r); }); break;
    case 28: decodeGrid(x, xdr_msg227, h, [](const msg227& r) { return msg227XdrSize(&r); }); break;
    case 29: decodeGrid(x, xdr_msg228, h, [](const msg228& r) { return msg228XdrSize(&r); }); break;
    case 30: decodeGrid(x, xdr_clientInfo, h, [](const clientInfo& c) { return clientInfoXdrSize(&c); }); break;
    // Reached only by remainder 31: a single item of the list in case 9, again without an
    // estimate.
    default: decodeGrid(x, xdr_msg73Item, h, none); break;
    }
    return 0;
}
