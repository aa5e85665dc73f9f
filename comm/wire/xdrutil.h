// Small helpers shared by the record codecs (codecs.cpp) and the QEV body codecs
// (qev_host.cpp, qev_cluster.cpp, qev_control.cpp): the peer's version,
// fixed-field strings, bounds on decoded counts, runs of variable strings and
// the checked layout of blocks sized from them.
#pragma once
#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/log/errors.h"
#include "base/util/xdrmem.h"
#include "comm/wire/codecs.h"
#include "comm/wire/header.h"

namespace qevxdr {

// The version a routine sees: a missing header reads as the newest peer.
inline int version(const VAKHeader* hdr)
{
    return hdr != nullptr ? hdr->version : INT_MAX;
}

// The version that gates optional fields: a decoder reads what the peer's
// version holds, an encoder always writes every field.
inline int gate(const XDR* xdrs, const VAKHeader* hdr)
{
    return xdrs->x_op == XDR_DECODE ? version(hdr) : INT_MAX;
}

// Reads straight from a decoding memory stream (one that xdrBytesLeft_ finds
// not negative), with the bounds and results of libtirpc's own reads on it but
// without a call per field: a word that is not all there fails and consumes
// nothing; a string's length word is consumed before its length is checked.
namespace memread {

inline bool int32(XDR* xdrs, int32_t* v)
{
    uint32_t w = 0;
    if (!xdrmem::getWord(xdrs, &w)) {
        return false;
    }
    *v = static_cast<int32_t>(w);
    return true;
}

inline bool bytes(XDR* xdrs, char* to, u_int n)
{
    return xdrmem::getBytes(xdrs, to, n);
}

// xdr_string into a caller's buffer of at least maxLength + 1 bytes.
inline bool string(XDR* xdrs, char* buf, u_int maxLength)
{
    int32_t n = 0;
    if (!int32(xdrs, &n)) {
        return false;
    }
    const u_int size = static_cast<u_int>(n);
    if (size > maxLength) {
        return false;
    }
    buf[size] = '\0';
    if (size == 0) {
        return true;
    }
    char pad[4];
    const u_int rest = size % 4;
    return bytes(xdrs, buf, size) && (rest == 0 || bytes(xdrs, pad, 4 - rest));
}

// `count` words (count >= 0) through a list of places, or into one array: as
// xdr_int one after the other would, those the stream holds are read and a
// shortage fails.
inline bool words(XDR* xdrs, int32_t* const* to, int32_t count)
{
    for (int32_t i = 0; i < count; i++) {
        if (!int32(xdrs, to[i])) {
            return false;
        }
    }
    return true;
}

inline bool run(XDR* xdrs, int32_t* to, int32_t count)
{
    for (int32_t i = 0; i < count; i++) {
        if (!int32(xdrs, &to[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace memread

// A string of at most size - 1 characters in a fixed field of `size` bytes.
// Decode clears the field first (and leaves it empty on failure); encode
// refuses a field without its terminator within `size`; free does nothing.
inline bool_t fixedString(XDR* xdrs, char* buf, int size)
{
    if (buf == nullptr || size < 1) {
        return FALSE;
    }
    char* p = buf;
    switch (xdrs->x_op) {
    case XDR_FREE:
        return TRUE;
    case XDR_ENCODE:
        if (strnlen(buf, static_cast<size_t>(size)) >= static_cast<size_t>(size)) {
            return FALSE;
        }
        return xdr_string(xdrs, &p, static_cast<u_int>(size - 1));
    case XDR_DECODE:
        buf[0] = '\0';
        if (!xdr_string(xdrs, &p, static_cast<u_int>(size - 1))) {
            buf[0] = '\0';
            return FALSE;
        }
        return TRUE;
    }
    return FALSE;
}

// 1 when `count` items of at least `minBytes` wire bytes each can still follow
// in the stream; negative counts never fit. Streams of unknown kind bound
// nothing but the sign. A sum of decoded counts is passed only once each of
// its terms was found non-negative: a negative term can hide in a sum that fits.
inline bool countFits(XDR* xdrs, int64_t count, int64_t minBytes)
{
    if (count < 0) {
        return false;
    }
    const int left = xdrBytesLeft_(xdrs);
    if (left < 0) {
        return count <= INT32_MAX;
    }
    return minBytes <= 0 ? count <= INT32_MAX : count <= left / minBytes;
}

// The layout of one heap block that holds arrays whose lengths come from a
// peer: each part is count x times items of unitBytes bytes, placed right
// after the previous part (callers add parts from the strictest alignment
// down). A negative count or factor, or a product or running size beyond what
// one block can address (PTRDIFF_MAX bytes), fails the layout for good; a
// failed layout sizes nothing.
class blockLayout {
public:
    // The offset of the new part within the block; 0 once the layout failed.
    size_t add(int64_t count, size_t unitBytes, int64_t times = 1)
    {
        size_t items = 0;
        size_t bytes = 0;
        size_t end = 0;
        if (!ok_ || count < 0 || times < 0 ||
            __builtin_mul_overflow(static_cast<uint64_t>(count), static_cast<uint64_t>(times), &items) ||
            __builtin_mul_overflow(items, unitBytes, &bytes) || __builtin_add_overflow(size_, bytes, &end) ||
            end > static_cast<size_t>(PTRDIFF_MAX)) {
            ok_ = false;
            return 0;
        }
        const size_t at = size_;
        size_ = end;
        return at;
    }
    bool ok() const { return ok_; }
    // The bytes of every part added so far.
    size_t size() const { return size_; }

private:
    size_t size_ = 0;
    bool ok_ = true;
};

// Decodes `count` strings of at most maxLength characters into a fresh zeroed
// array of count + 1 pointers, once the count fits what the stream has left.
// Null when it does not, memory runs out or a string fails (nothing is kept).
inline char** decodeStrArray(XDR* xdrs, int32_t count, int maxLength)
{
    if (!countFits(xdrs, count, 4)) {
        return nullptr;
    }
    char** names = static_cast<char**>(calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
    if (names == nullptr) {
        return nullptr;
    }
    if (!xdr_strArray(xdrs, names, maxLength, count)) {
        free(names);
        return nullptr;
    }
    return names;
}

// n variable strings into (from) an array of n pointers; `n` 0 needs no
// array. Decode fills a zeroed array; on failure the caller releases it with
// freeStrings.
inline bool_t varStrings(XDR* xdrs, char** strings, int32_t n)
{
    if (n < 0 || (n > 0 && strings == nullptr)) {
        return FALSE;
    }
    for (int32_t i = 0; i < n; i++) {
        if (!xdr_varString(xdrs, &strings[i])) {
            return FALSE;
        }
    }
    return TRUE;
}

// Releases the first n strings of an array and the array (null: nothing).
inline void freeStrings(char** strings, int32_t n)
{
    if (strings == nullptr) {
        return;
    }
    for (int32_t i = 0; i < n; i++) {
        free(strings[i]);
    }
    free(strings);
}

// Decodes n variable strings into a fresh zeroed array of n + 1 pointers, once
// the count fits what the stream has left. Null when it does not, when memory
// runs out (zrerrno ZRE_NO_MEM) or when a string fails; nothing is kept.
inline char** decodeVarStrings(XDR* xdrs, int32_t n)
{
    if (!countFits(xdrs, n, 4)) {
        return nullptr;
    }
    char** strings = static_cast<char**>(calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
    if (strings == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    if (!varStrings(xdrs, strings, n)) {
        freeStrings(strings, n);
        return nullptr;
    }
    return strings;
}

// A run of XDR ints into (from) an array; `count` 0 needs no array.
inline bool_t intRun(XDR* xdrs, int32_t* words, int32_t count)
{
    if (count < 0 || (count > 0 && words == nullptr)) {
        return FALSE;
    }
    for (int32_t i = 0; i < count; i++) {
        if (!xdr_int(xdrs, &words[i])) {
            return FALSE;
        }
    }
    return TRUE;
}

inline bool_t floatRun(XDR* xdrs, float* values, int32_t count)
{
    if (count < 0 || (count > 0 && values == nullptr)) {
        return FALSE;
    }
    for (int32_t i = 0; i < count; i++) {
        if (!xdr_float(xdrs, &values[i])) {
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace qevxdr
