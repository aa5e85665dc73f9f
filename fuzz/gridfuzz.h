// Helpers of the grid codec fuzz targets: a decoded record must encode again
// into its size estimate plus the 28 header bytes, and every decode, failed or
// not, is freed.
#pragma once
#include <cstring>
#include <vector>

#include "fuzz/fuzzutil.h"
#include "grid/support/xdr/msgxdr.h"

namespace fuzz {

// Encodes `rec` as a whole message into exactly estimate + 28 bytes.
template <typename T>
void fitsEstimate(int (*fn)(XDR*, T*, msgHeader*), T* rec, int estimate)
{
    check(estimate >= 0);
    std::vector<char> buf(static_cast<size_t>(estimate) + kMsgHeaderSize);
    XDR enc;
    xdrmem_create(&enc, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    msgHeader hdr{};
    initHeader(&hdr);
    check(xdr_encodeMsg(&enc, rec, &hdr, fn) == 1);
    xdr_destroy(&enc);
}

// Decodes one record; a success must fit its estimate (a negative `estimate`
// result skips the check); the record is freed in any case.
template <typename T, typename Est>
void decodeGrid(XDR* xdrs, int (*fn)(XDR*, T*, msgHeader*), msgHeader* hdr, Est est)
{
    T rec;
    memset(static_cast<void*>(&rec), 0, sizeof rec);
    if (fn(xdrs, &rec, hdr) == 1) {
        const int e = est(rec);
        if (e >= 0) {
            fitsEstimate(fn, &rec, e);
        }
    }
    xdr_freeRecord(fn, &rec, hdr);
}

}  // namespace fuzz
