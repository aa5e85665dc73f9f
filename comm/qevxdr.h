// Small helpers shared by the record codecs (codecs.cpp) and the QEV body codecs
// (qevhost.cpp, qevcluster.cpp): the peer's version, fixed-field strings and
// bounds on decoded counts.
#pragma once
#include <rpc/xdr.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "comm/codecs.h"
#include "comm/header.h"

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
// nothing but the sign.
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
