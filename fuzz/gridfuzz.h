// Checks shared by the grid codec fuzz targets: a record that decoded must
// encode again as a whole message into exactly its size estimate plus the 28
// header bytes, the header's options word must hold its start value after
// every pass, and every decode, failed or not, is freed.
#pragma once
#include <cstring>
#include <vector>

#include "fuzz/fuzzutil.h"
#include "grid/support/xdr/msgxdr.h"

namespace gridfuzz {

// Encodes `rec` as a whole message into exactly estimate + 28 bytes, with the
// header's options word set to `options`, which it must hold afterwards.
template <typename T>
void fitsEstimate(int (*fn)(XDR*, T*, msgHeader*), T* rec, int estimate, int32_t options = 0)
{
    fuzz::check(estimate >= 0);
    std::vector<char> buf(static_cast<size_t>(estimate) + kMsgHeaderSize);
    XDR enc;
    xdrmem_create(&enc, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    msgHeader hdr{};
    initHeader(&hdr);
    hdr.options = options;
    fuzz::check(xdr_encodeMsg(&enc, rec, &hdr, fn) == 1);
    fuzz::check(hdr.options == options);
    xdr_destroy(&enc);
}

// Decodes one record; a success must fit its estimate (a negative `est`
// result skips the check); the record is freed in any case.
template <typename T, typename Est>
void decodeGrid(XDR* xdrs, int (*fn)(XDR*, T*, msgHeader*), msgHeader* hdr, Est est)
{
    T rec;
    memset(static_cast<void*>(&rec), 0, sizeof rec);
    const int32_t options = hdr->options;
    if (fn(xdrs, &rec, hdr) == 1) {
        fuzz::check(hdr->options == options);
        const int e = est(rec);
        if (e >= 0) {
            fitsEstimate(fn, &rec, e, options);
        }
    }
    fuzz::check(hdr->options == options);
    xdr_freeRecord(fn, &rec, hdr);
    fuzz::check(hdr->options == options);
}

}  // namespace gridfuzz
