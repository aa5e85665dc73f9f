// Direct reads and writes on a libtirpc memory stream (xdrmem_create), for the
// codecs whose per-field library calls are the bulk of their cost: the QEV body
// codecs (comm/wire) and the grid message codecs (grid/support/xdr). Each keeps
// the bounds of the library's own step on such a stream: a word or block that
// does not fit fails and consumes nothing. Callers use them only on streams they
// know to be memory streams.
#pragma once
#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>

namespace xdrmem {

inline bool getWord(XDR* xdrs, uint32_t* v)
{
    if (xdrs->x_handy < 4)
        return false;
    uint32_t w = 0;
    std::memcpy(&w, xdrs->x_private, 4);
    *v = ntohl(w);
    xdrs->x_private = static_cast<char*>(xdrs->x_private) + 4;
    xdrs->x_handy -= 4;
    return true;
}

inline bool getBytes(XDR* xdrs, char* to, u_int n)
{
    if (xdrs->x_handy < n)
        return false;
    std::memcpy(to, xdrs->x_private, n);
    xdrs->x_private = static_cast<char*>(xdrs->x_private) + n;
    xdrs->x_handy -= n;
    return true;
}

inline bool putWord(XDR* xdrs, uint32_t v)
{
    if (xdrs->x_handy < 4)
        return false;
    const uint32_t w = htonl(v);
    std::memcpy(xdrs->x_private, &w, 4);
    xdrs->x_private = static_cast<char*>(xdrs->x_private) + 4;
    xdrs->x_handy -= 4;
    return true;
}

inline bool putBytes(XDR* xdrs, const char* from, u_int n)
{
    if (xdrs->x_handy < n)
        return false;
    std::memcpy(xdrs->x_private, from, n);
    xdrs->x_private = static_cast<char*>(xdrs->x_private) + n;
    xdrs->x_handy -= n;
    return true;
}

} // namespace xdrmem
