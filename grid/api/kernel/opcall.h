// The path-node, record administration and other kernel requests over the
// kernel request pattern (grid/api/kernel/reqpattern.h): the body is written
// and the reply read by small callables of each operation, and an operation's
// decoder may return a value (a count, an int) besides filling its outputs.
// The operations check their arguments before it.
#pragma once
#include <rpc/xdr.h>

#include <type_traits>

#include "grid/api/kernel/reqpattern.h"
#include "grid/support/core/libcore.h"

namespace opcall_ {

// No request body (a header-only request).
struct noBody {
    int operator()(XDR*, msgHeader*) const { return 1; }
};
// The reply body is not read.
struct noReply {
    int operator()(XDR*, msgHeader*) const { return 0; }
};

template <class Enc>
struct encodeCall {
    Enc* enc;
    static int run(XDR* xdrs, void* call, msgHeader* hdr) { return (*static_cast<encodeCall*>(call)->enc)(xdrs, hdr); }
};

// The decoder returns its result (>= 0) or -1 with pux_errno set; the
// pattern's free pass finds nothing to do, as a decoder releases what it
// decoded before it fails.
template <class Dec>
struct decodeCall {
    Dec* dec;
    int result = 0;
    int failure = 0;  // the decoder's pux_errno when it failed
    static int run(XDR* xdrs, void* call, msgHeader* hdr)
    {
        auto* c = static_cast<decodeCall*>(call);
        if (xdrs->x_op == XDR_FREE)
            return 1;
        c->result = (*c->dec)(xdrs, hdr);
        if (c->result >= 0)
            return 1;
        c->failure = pux_errno;
        return 0;
    }
};

}  // namespace opcall_

// One request through the pattern: `enc` (XDR*, header) -> 1 or 0 writes the
// body within `estimate` bytes, `dec` (XDR*, reply header) -> result or -1
// reads the reply; `flags` are the pattern's (puxReqExchangeIs25,
// puxReqResetErrno). The decoder's result, or -1 with pux_errno set (a
// decoder's own number, 2 or 3, stands).
template <class Enc = opcall_::noBody, class Dec = opcall_::noReply>
int kernelOp_(puxHandle* h, int op, int replyOp, int estimate, int flags, Enc enc = {}, Dec dec = {})
{
    constexpr bool body = !std::is_same_v<Enc, opcall_::noBody>;
    constexpr bool reply = !std::is_same_v<Dec, opcall_::noReply>;
    opcall_::encodeCall<Enc> ec{&enc};
    opcall_::decodeCall<Dec> dc{&dec};
    const puxRequestDesc d{op, replyOp, flags, estimate,
                           body ? &ec : nullptr, &opcall_::encodeCall<Enc>::run,
                           reply ? &dc : nullptr, &opcall_::decodeCall<Dec>::run};
    if (puxRequest(h, &d, nullptr) != 0) {
        if (dc.failure != 0)
            pux_errno = dc.failure;
        return -1;
    }
    return dc.result;
}

// A reply decoded by one record routine into the caller's record.
template <class R>
auto decodeInto_(R* out, int (*fn)(XDR*, R*, msgHeader*))
{
    return [out, fn](XDR* xdrs, msgHeader* hdr) {
        if (fn(xdrs, out, hdr))
            return 0;
        pux_errno = 3;
        return -1;
    };
}

// A body or reply of one int.
inline int xdrIntBody_(XDR* x, int32_t* v, msgHeader*) { return xdr_int(x, v); }

// A body of one record routine.
template <class R>
auto encodeWith_(R* rec, int (*fn)(XDR*, R*, msgHeader*))
{
    return [rec, fn](XDR* x, msgHeader* hdr) { return fn(x, rec, hdr); };
}

// A body of one nullable text.
inline auto encodeText_(const char* text)
{
    return [text](XDR* x, msgHeader*) {
        char* t = const_cast<char*>(text);
        return xdr_nullString(x, &t);
    };
}
