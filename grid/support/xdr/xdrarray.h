// Counted arrays of the record codecs: a count word, then the elements, each
// run by the caller's element routine (plain or inside a frame), and the two
// record shapes the codecs share (a record given to fill, a record reached
// through a pointer). Shared by every record family of grid/support/xdr, so
// that every count is checked the same way before anything is allocated, and
// by their destructors.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "grid/support/xdr/msgxdr.h"

// Frame word and the smallest frame contents: what every framed element takes
// on the wire at least.
constexpr unsigned kMinFrameWire = 4;
// Every string takes at least its length word on the wire.
constexpr unsigned kMinTextWire = 4;

// The count check of msgxdr (gridXdrCheckCount_) under the name the record
// codecs have called it by.
inline int gridXdrCountFits_(XDR* xdrs, int32_t count, uint64_t minWire)
{
    return gridXdrCheckCount_(xdrs, count, minWire);
}

// The common shape of a record routine given a record to fill: free mode
// releases it with `destroy` (its fields; the record stays); decode zeroes it
// first; `fields` (callable, 1 or 0) runs the wire fields; a failed decode is
// released with `destroy`, so nothing stays allocated.
template <class R, class Fields>
int gridXdrFields_(XDR* xdrs, R* rec, void (*destroy)(R*), Fields fields)
{
    if (xdrs == nullptr || rec == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        destroy(rec);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        memset(static_cast<void*>(rec), 0, sizeof *rec);
    if (fields())
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        destroy(rec);
    return 0;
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

// ---- the array steps -------------------------------------------------------

// Allocates the zeroed array of a decoded count (and `spare` zeroed elements
// after it): a count whose elements (at least `minWire` bytes each on the wire)
// cannot fit in what the stream has left fails (0) before anything is
// allocated; a count of 0 or less gives NULL (an empty list).
template <class T>
int xdrAllocArray_(XDR* xdrs, int32_t count, T** items, uint64_t minWire, int spare = 0)
{
    *items = nullptr;
    if (gridXdrCheckCount_(xdrs, count, minWire) != 0)
        return 0;
    if (count <= 0)
        return 1;
    *items = static_cast<T*>(gridXdrCalloc_(static_cast<size_t>(count) + static_cast<size_t>(spare), sizeof(T)));
    return *items != nullptr ? 1 : 0;
}

// Runs `elem` (callable with a T*, 1 or 0) over the `count` elements of `items`.
template <class T, class Elem>
int gridXdrEachItem_(int32_t count, T* items, Elem elem)
{
    for (int32_t i = 0; i < count; ++i)
        if (!elem(&items[i]))
            return 0;
    return 1;
}

// Decodes `n` elements (their count read already) into a new array: *items is
// the array as soon as it exists. When an element fails, *count covers it (the
// elements are zeroed, so the failed one holds only what it decoded) and the
// array stays for the caller to release. A count or allocation failure leaves
// count 0 and a NULL array, and so does a count of 0 or less (an empty list).
template <class T, class Elem>
int gridXdrDecodeItems_(XDR* xdrs, int32_t n, int32_t* count, T** items, uint64_t minWire, Elem elem,
                        int spare = 0)
{
    *count = 0;
    if (!xdrAllocArray_(xdrs, n, items, minWire, spare))
        return 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!elem(&(*items)[i])) {
            *count = i + 1;
            return 0;
        }
    }
    *count = n > 0 ? n : 0;
    return 1;
}

// Encodes or decodes `*count` and the elements of `*items` with `elem`
// (callable with a T*, 1 or 0). Decode allocates a zeroed array of count
// elements (count + `spare`, the spare ones left zeroed as a terminator) only
// for a positive count; a count of 0 or less gives a NULL array and count 0. A failed element is
// left as gridXdrDecodeItems_ leaves it, for the caller's destructor. Encode
// refuses a positive count without an array. Free mode is the destructors'
// business.
template <class T, class Elem>
int gridXdrArray_(XDR* xdrs, int32_t* count, T** items, uint64_t minWire, Elem elem, int spare = 0)
{
    if (xdrs->x_op == XDR_ENCODE) {
        if (*count > 0 && *items == nullptr)
            return 0;
        return xdr_int(xdrs, count) && gridXdrEachItem_(*count, *items, elem) ? 1 : 0;
    }
    *items = nullptr;
    *count = 0;
    int32_t n = 0;
    if (!xdr_int(xdrs, &n))
        return 0;
    return gridXdrDecodeItems_(xdrs, n, count, items, minWire, elem, spare);
}

// Releases each element's fields with `freeElem` (callable with a T*), then
// the array; the array pointer becomes NULL and the count 0. Nothing for a
// NULL array.
template <class T, class Free>
void gridFreeArray_(T** items, int32_t* count, Free freeElem)
{
    if (*items != nullptr)
        for (int32_t i = 0; i < *count; ++i)
            freeElem(&(*items)[i]);
    free(*items);
    *items = nullptr;
    *count = 0;
}

// ---- arrays of record routines -----------------------------------------------
// Elements are inline records or record pointers (R is then the pointer type
// and the routine takes its address), plain or each in a length-prefixed frame,
// in all three stream operations. A failed decode releases the elements and
// the array itself (count 0, pointer NULL).

// Releases the `*count` elements of `*items` through `fn` in free mode, the
// array, and sets the count 0 and the pointer NULL.
template <class R>
void xdrFreeArray_(int32_t* count, R** items, msgHeader* hdr, int (*fn)(XDR*, R*, msgHeader*))
{
    gridFreeArray_(items, count, [&](R* item) { xdr_freeRecord(fn, item, hdr); });
}

// Runs one element, in a frame when `framed`.
template <class R>
int xdrElement_(XDR* xdrs, R* item, msgHeader* hdr, int (*fn)(XDR*, R*, msgHeader*), bool framed)
{
    return framed ? xdr_lenPrefixed(xdrs, item, hdr, fn) : fn(xdrs, item, hdr);
}

// The elements of an array whose count is already known (read or written
// elsewhere); a decode allocates the array itself.
template <class R>
int xdrArrayElements_(XDR* xdrs, int32_t* count, R** items, msgHeader* hdr,
                      int (*fn)(XDR*, R*, msgHeader*), bool framed, unsigned minWire)
{
    auto elem = [&](R* item) { return xdrElement_(xdrs, item, hdr, fn, framed); };
    switch (xdrs->x_op) {
    case XDR_FREE:
        xdrFreeArray_(count, items, hdr, fn);
        return 1;
    case XDR_ENCODE:
        if (*count < 0 || (*count > 0 && *items == nullptr))
            return 0;
        return gridXdrEachItem_(*count, *items, elem);
    case XDR_DECODE:
        break;
    }
    if (gridXdrDecodeItems_(xdrs, *count, count, items, minWire, elem))
        return 1;
    xdrFreeArray_(count, items, hdr, fn);
    return 0;
}

// A count word and its elements.
template <class R>
int xdrCountedArray_(XDR* xdrs, int32_t* count, R** items, msgHeader* hdr,
                     int (*fn)(XDR*, R*, msgHeader*), bool framed, unsigned minWire)
{
    if (xdrs->x_op == XDR_FREE) {
        xdrFreeArray_(count, items, hdr, fn);
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE && *count < 0)
        return 0;
    if (gridXdrArray_(xdrs, count, items, minWire,
                      [&](R* item) { return xdrElement_(xdrs, item, hdr, fn, framed); }))
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        xdrFreeArray_(count, items, hdr, fn);
    return 0;
}

// ---- text arrays -------------------------------------------------------------

// A heap text array: each text, then the array.
inline void gridFreeTexts_(char*** texts, int32_t* count)
{
    gridFreeArray_(texts, count, [](char** text) { free(*text); });
}

// Encodes or decodes a counted text array (4 bytes at least per text).
inline int gridXdrTexts_(XDR* xdrs, int32_t* count, char*** texts, int spare = 0)
{
    return gridXdrArray_(xdrs, count, texts, kMinTextWire, [xdrs](char** sp) { return xdr_nullString(xdrs, sp); },
                         spare);
}

// The estimate of a counted text array's texts (without the count word).
inline int gridTextsXdrSize_(char* const* texts, int32_t count)
{
    int size = 0;
    if (texts != nullptr)
        for (int32_t i = 0; i < count; ++i)
            size += stringXdrSize(texts[i]);
    return size;
}
