// Counted arrays of the record codecs: a count word, then the elements, each
// run by the caller's element routine (plain or inside a frame). Shared by the
// record families of grid/support/xdr so that every count is checked the same
// way before anything is allocated, and by their destructors.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "grid/support/xdr/msgxdr.h"

// Checks a decoded count: negative fails, and so does a count whose elements,
// at least `minWire` bytes each on the wire, cannot fit in what is left.
inline int gridXdrCountFits_(XDR* xdrs, int32_t count, uint64_t minWire)
{
    if (count < 0)
        return -1;
    return static_cast<uint64_t>(count) * minWire > gridXdrBytesLeft_(xdrs) ? -1 : 0;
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

// Encodes or decodes `*count` and the elements of `*items` with `elem`
// (callable with a T*, 1 or 0). Decode allocates a zeroed array of count
// elements (count + `spare`, the spare ones left zeroed as a terminator) only
// for a positive count; a count of 0 gives a NULL array. When an element fails,
// *count covers it (the elements are zeroed, so the failed one holds only
// what it decoded) and the array stays for the caller's destructor. A count or
// allocation failure leaves count 0 and a NULL array. Encode refuses a
// positive count without an array. Free mode is the destructors' business.
template <class T, class Elem>
int gridXdrArray_(XDR* xdrs, int32_t* count, T** items, uint64_t minWire, Elem elem, int spare = 0)
{
    if (xdrs->x_op == XDR_ENCODE) {
        if (*count > 0 && *items == nullptr)
            return 0;
        if (!xdr_int(xdrs, count))
            return 0;
        for (int32_t i = 0; i < *count; ++i)
            if (!elem(&(*items)[i]))
                return 0;
        return 1;
    }
    *items = nullptr;
    *count = 0;
    int32_t n = 0;
    if (!xdr_int(xdrs, &n) || gridXdrCountFits_(xdrs, n, minWire) != 0)
        return 0;
    if (n == 0)
        return 1;
    T* a = static_cast<T*>(gridXdrCalloc_(static_cast<size_t>(n) + static_cast<size_t>(spare), sizeof(T)));
    if (a == nullptr)
        return 0;
    *items = a;
    for (int32_t i = 0; i < n; ++i) {
        if (!elem(&a[i])) {
            *count = i + 1;
            return 0;
        }
    }
    *count = n;
    return 1;
}

// Releases each element's fields with `freeElem`, then the array; the array
// pointer becomes NULL and the count 0. Nothing for a NULL array.
template <class T>
void gridFreeArray_(T** items, int32_t* count, void (*freeElem)(T*))
{
    if (*items != nullptr)
        for (int32_t i = 0; i < *count; ++i)
            freeElem(&(*items)[i]);
    free(*items);
    *items = nullptr;
    *count = 0;
}

// A heap text array: each text, then the array.
inline void gridFreeTexts_(char*** texts, int32_t* count)
{
    if (*texts != nullptr)
        for (int32_t i = 0; i < *count; ++i)
            free((*texts)[i]);
    free(*texts);
    *texts = nullptr;
    *count = 0;
}

// Encodes or decodes a counted text array (4 bytes at least per text).
inline int gridXdrTexts_(XDR* xdrs, int32_t* count, char*** texts, int spare = 0)
{
    return gridXdrArray_(xdrs, count, texts, 4, [xdrs](char** sp) { return xdr_nullString(xdrs, sp); }, spare);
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
