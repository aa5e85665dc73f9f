// Fuzz target: the grid message codecs: the header, nullable strings, 64-bit
// values, the generic value records (opaque blob, typed value, named value,
// attribute list, resource limit) and the common small records and one-value
// bodies. A record that decodes must encode again into its size estimate plus
// the 28 header bytes, and every decode, failed or not, is freed.
// Bytes: the header version the decoder sees, the routine, then the body.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzzutil.h"
#include "fuzz/gridfuzz.h"
#include "grid/support/xdr/msgxdr.h"
#include "grid/support/xdr/smallrec.h"

namespace {

using gridfuzz::decodeGrid;

// These adapters give routines that take no message header the three-argument form decodeGrid
// calls. Here the record is the char* itself, so the free pass can release the string through its
// address.
int strBody(XDR* x, char** sp, msgHeader*) { return xdr_nullString(x, sp); }
int u64Body(XDR* x, uint64_t* v, msgHeader*) { return xdr_uint64(x, v); }
int longBody(XDR* x, int32_t* v, msgHeader*) { return xdr_long64(x, v); }
// The decoded header is a record apart from the one decodeGrid passes along, which is ignored
// here. Decoding into the latter could change the options word that decodeGrid checks after every
// pass.
int headerBody(XDR* x, msgHeader* h, msgHeader*) { return xdr_header(x, h); }
// Passes the two members separately, so the pair can still be zeroed, sized and freed as one
// namePair.
int pairArgs(XDR* x, namePair* p, msgHeader*) { return xdr_stringPairArgs(x, &p->first, &p->second); }
// A string in a frame, then an int behind it: the frame's skip and bounds.
struct framed {
    char* text;
    // Read directly behind the frame, so its decode starts wherever xdr_lenPrefixed leaves the
    // stream.
    int32_t after;
};
int framedBody(XDR* x, framed* f, msgHeader* h)
{
    // Only the string owns memory, so a free pass goes straight to it and leaves out the frame and
    // the int, which matter only to a stream.
    if (x->x_op == XDR_FREE) {
        return xdr_nullString(x, &f->text);
    }
    // The int is read only if the frame was accepted. Should either step fail, text may already be
    // allocated; decodeGrid frees the record after a failure too.
    return xdr_lenPrefixed(x, &f->text, h, strBody) && xdr_int(x, &f->after);
}

int pairArraysSize(const namePairArrays& p)
{
    // Four bytes for the count, then both strings of each pair. Two pairs whose strings are each
    // estimated at 8 give 4 + 2 * 16 = 36.
    int size = 4;
    for (int32_t i = 0; i < p.count; ++i) {
        size += stringXdrSize(p.names[i]) + stringXdrSize(p.values[i]);
    }
    return size;
}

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
    auto none = [](const auto&) { return -1; };
    // The top bit is masked off before the remainder, leaving it free to choose a variant in case
    // 21 and the default. Byte 0x95 masks to 21 and, with its top bit set, selects
    // xdr_stringList2.
    switch ((which & 0x7F) % 24) {
    case 0: decodeGrid(x, headerBody, h, none); break;
    // A successful string decode must always yield a pointer, even for an empty string.
    case 1: decodeGrid(x, strBody, h, [](char* p) { fuzz::check(p != nullptr); return stringXdrSize(p); }); break;
    case 2: decodeGrid(x, u64Body, h, [](uint64_t) { return 8; }); break;
    // The value is 32 bits in memory but takes eight bytes on the wire, hence the same size as
    // case 2.
    case 3: decodeGrid(x, longBody, h, [](int32_t) { return 8; }); break;
    case 4: decodeGrid(x, xdr_opaqueBlob, h, [](const opaqueBlob& b) { return opaqueBlobXdrSize(&b); }); break;
    case 5: decodeGrid(x, xdr_typedValue, h, [](const typedValue& t) { return typedValueXdrSize(&t); }); break;
    case 6: decodeGrid(x, xdr_namedValue, h, [](const namedValue& n) { return namedValueXdrSize(&n); }); break;
    case 7:
        decodeGrid(x, xdr_attributeList, h, [](const attributeList& l) {
            // Count and array must agree: no items means a null pointer, and a null pointer means
            // no items.
            fuzz::check(l.count >= 0 && (l.count == 0) == (l.items == nullptr));
            return attributeListXdrSize(&l);
        });
        break;
    case 8: decodeGrid(x, xdr_rlimit, h, [](const puxRlimit& r) { return rlimitXdrSize(&r); }); break;
    case 9: decodeGrid(x, xdr_nameCount, h, [](const nameCount& n) { return nameCountXdrSize(&n); }); break;
    // Shares record and estimator with case 9, so a size change in one of the two routines has to
    // hold for the other. Cases 12 to 16 are tied together in the same way through
    // namePairXdrSize.
    case 10: decodeGrid(x, xdr_nameCount2, h, [](const nameCount& n) { return nameCountXdrSize(&n); }); break;
    case 11: decodeGrid(x, xdr_nameCounts, h, [](nameCounts* n) { return nameCountsXdrSize(n); }); break;
    case 12: decodeGrid(x, xdr_namePair, h, [](const namePair& p) { return namePairXdrSize(&p); }); break;
    case 13: decodeGrid(x, xdr_namePair2, h, [](const namePair& p) { return namePairXdrSize(&p); }); break;
    case 14: decodeGrid(x, xdr_namePairInline, h, [](const namePair& p) { return namePairXdrSize(&p); }); break;
    case 15: decodeGrid(x, xdr_namePairReq104, h, [](const namePair& p) { return namePairXdrSize(&p); }); break;
    case 16: decodeGrid(x, xdr_namePairPtr, h, [](namePair* p) { return namePairXdrSize(p); }); break;
    case 17: decodeGrid(x, xdr_intString, h, [](const intString& i) { return msg86XdrSize(&i); }); break;
    case 18: decodeGrid(x, xdr_fourInts, h, [](const fourInts&) { return 16; }); break;
    case 19: decodeGrid(x, xdr_intReq67, h, [](int32_t v) { return msg67XdrSize(&v); }); break;
    // The estimator wants the address of the string pointer; that of the lambda's own copy will
    // do, as it is used only during the call.
    case 20: decodeGrid(x, xdr_stringReq111, h, [](char* p) { return msg111XdrSize(&p); }); break;
    case 21:
        decodeGrid(x, (which & 0x80) ? xdr_stringList2 : xdr_puxStringList, h, [](const puxStringList& l) {
            // Only a negative count is refused; unlike case 7, nothing is required here of the
            // array of an empty list.
            fuzz::check(l.count >= 0);
            return puxStringListXdrSize(&l);
        });
        break;
    case 22: decodeGrid(x, xdr_namePairArrays, h, pairArraysSize); break;
    default:
        // Remainder 23 is shared by two bodies: 0x97 runs the pair adapter, 0x17 the framed
        // string.
        if (which & 0x80) {
            decodeGrid(x, pairArgs, h, [](const namePair& p) { return namePairXdrSize(&p); });
        } else {
            // Length word, string, then the int behind the frame. A string estimated at 8 gives 4
            // + 8 + 4 = 16, so the encode buffer is 44 bytes with the header.
            decodeGrid(x, framedBody, h, [](const framed& f) { return 4 + stringXdrSize(f.text) + 4; });
        }
        break;
    }
    return 0;
}
