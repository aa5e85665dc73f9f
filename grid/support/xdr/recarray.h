// Counted arrays of the record codecs: a count word and that many elements,
// each plain or in a length-prefixed frame, in all three stream operations.
// Elements are inline records or record pointers (R is then the pointer type
// and the routine takes its address). Shared by the container and allocation
// record families.
#pragma once
#include <cstdint>
#include <cstdlib>

#include "grid/support/xdr/msgxdr.h"

// Frame word and the smallest frame contents: what every framed element takes
// on the wire at least.
constexpr unsigned kMinFrameWire = 4;
// Every string takes at least its length word on the wire.
constexpr unsigned kMinTextWire = 4;

// Releases the `*count` elements of `*items` through `fn` in free mode, the
// array, and sets the count 0 and the pointer NULL.
template <class R>
void xdrFreeArray_(int32_t* count, R** items, msgHeader* hdr, int (*fn)(XDR*, R*, msgHeader*))
{
    if (*items != nullptr)
        for (int32_t i = 0; i < *count; ++i)
            xdr_freeRecord(fn, &(*items)[i], hdr);
    free(*items);
    *items = nullptr;
    *count = 0;
}

// Runs one element, in a frame when `framed`.
template <class R>
int xdrElement_(XDR* xdrs, R* item, msgHeader* hdr, int (*fn)(XDR*, R*, msgHeader*), bool framed)
{
    return framed ? xdr_lenPrefixed(xdrs, item, hdr, fn) : fn(xdrs, item, hdr);
}

// Allocates the zeroed array of a decoded count: a negative count, or one
// whose elements (at least `minWire` bytes each) cannot fit in what the stream
// has left, fails (0) before anything is allocated; a count of 0 gives NULL.
template <class R>
int xdrAllocArray_(XDR* xdrs, int32_t count, R** items, unsigned minWire)
{
    *items = nullptr;
    if (gridXdrCheckCount_(xdrs, count, minWire) != 0)
        return 0;
    if (count == 0)
        return 1;
    *items = static_cast<R*>(gridXdrCalloc_(static_cast<size_t>(count), sizeof(R)));
    return *items != nullptr ? 1 : 0;
}

// The elements of an array whose count is already known (read or written
// elsewhere). A failed decode releases the elements and the array (count 0,
// pointer NULL); a decode allocates the array itself.
template <class R>
int xdrArrayElements_(XDR* xdrs, int32_t* count, R** items, msgHeader* hdr,
                      int (*fn)(XDR*, R*, msgHeader*), bool framed, unsigned minWire)
{
    switch (xdrs->x_op) {
    case XDR_FREE:
        xdrFreeArray_(count, items, hdr, fn);
        return 1;
    case XDR_ENCODE:
        if (*count < 0 || (*count > 0 && *items == nullptr))
            return 0;
        for (int32_t i = 0; i < *count; ++i)
            if (!xdrElement_(xdrs, &(*items)[i], hdr, fn, framed))
                return 0;
        return 1;
    case XDR_DECODE:
        break;
    }
    const int32_t n = *count;
    *count = 0;
    if (!xdrAllocArray_(xdrs, n, items, minWire))
        return 0;
    *count = n;
    for (int32_t i = 0; i < n; ++i) {
        if (!xdrElement_(xdrs, &(*items)[i], hdr, fn, framed)) {
            // The elements are zeroed, so the failed one and those after it
            // free as empty records.
            xdrFreeArray_(count, items, hdr, fn);
            return 0;
        }
    }
    return 1;
}

// A count word and its elements.
template <class R>
int xdrCountedArray_(XDR* xdrs, int32_t* count, R** items, msgHeader* hdr,
                     int (*fn)(XDR*, R*, msgHeader*), bool framed, unsigned minWire)
{
    if (xdrs->x_op == XDR_ENCODE && (*count < 0 || (*count > 0 && *items == nullptr)))
        return 0;
    if (xdrs->x_op != XDR_FREE) {
        if (xdrs->x_op == XDR_DECODE)
            *items = nullptr;
        if (!xdr_int(xdrs, count)) {
            if (xdrs->x_op == XDR_DECODE)
                *count = 0;
            return 0;
        }
    }
    return xdrArrayElements_(xdrs, count, items, hdr, fn, framed, minWire);
}

// A record reached through a pointer: decode allocates it zeroed, fills it
// with `fields` and sets *pp only on success (a failure releases it through
// `destroy`); free releases it through `destroy` and sets *pp to NULL (a NULL
// pointer is left alone, 1); encode uses the record *pp points to.
template <class R>
int xdrHeapRecord_(XDR* xdrs, R** pp, msgHeader* hdr, int (*fields)(XDR*, R*, msgHeader*),
                   void (*destroy)(R*))
{
    if (xdrs == nullptr || pp == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        destroy(*pp);
        *pp = nullptr;
        return 1;
    case XDR_ENCODE:
        return *pp != nullptr && fields(xdrs, *pp, hdr) ? 1 : 0;
    case XDR_DECODE:
        break;
    }
    *pp = nullptr;
    R* rec = static_cast<R*>(calloc(1, sizeof(R)));
    if (rec == nullptr)
        return 0;
    if (!fields(xdrs, rec, hdr)) {
        destroy(rec);
        return 0;
    }
    *pp = rec;
    return 1;
}
