// The exchange of one kernel request for the path-node, record administration
// and other kernel requests: a zeroed buffer of 28 bytes plus the body's
// estimate, the body encoded behind the header and the header last, the
// request core's exchange, the reply status into pux_errno, the reply body to
// the operation's decoder, every buffer released on every path; and the two
// pux_errno rules each operation names (a failed exchange reported as 25, a
// reset to 0 on success). The operations check their arguments before it.
#pragma once
#include <rpc/xdr.h>

#include <cstdlib>

#include "grid/api/kernel/puxcall.h"
#include "grid/support/xdr/msgxdr.h"

// The pux_errno rules of an operation.
enum : unsigned {
    opCoreErrno = 0,       // a failed exchange keeps the core's number
    opFailed25 = 1,        // a failed exchange gives 25 ("The cluster is not responding")
    opResetOnSuccess = 2,  // success sets pux_errno to 0
};

namespace opcall_ {

// No request body (a header-only request).
struct noBody {
    int operator()(XDR*, msgHeader*) const { return 1; }
};
// The reply body is not read.
struct noReply {
    int operator()(const char*, int, msgHeader*) const { return 0; }
};

// Encodes the message into `buf` (28 + estimate bytes): the body through `enc`
// behind the header, then the header with its opcode and the encoded length.
// The message length, or -1 (pux_errno 3).
template <class Enc>
int buildMessage(char* buf, int estimate, int op, Enc& enc, msgHeader* hdr)
{
    XDR x;
    xdrmem_create(&x, buf, static_cast<u_int>(estimate + kMsgHeaderSize), XDR_ENCODE);
    int len = -1;
    // The body's routines see the header they are sent with (version 6).
    initHeader(hdr);
    hdr->opCode = op;
    if (xdr_setpos(&x, kMsgHeaderSize) && enc(&x, hdr)) {
        const int body = static_cast<int>(xdr_getpos(&x)) - kMsgHeaderSize;
        hdr->length = body;
        if (xdr_setpos(&x, 0) && xdr_header(&x, hdr))
            len = body + kMsgHeaderSize;
    }
    xdr_destroy(&x);
    if (len < 0)
        pux_errno = 3;
    return len;
}

// Exchanges a built message (`len` bytes of `buf`, released here) for `replyOp`
// and hands the reply to `dec` (body, length, reply header) -> result >= 0, or
// -1 with pux_errno set.
template <class Dec>
int exchange(puxHandle* h, char* buf, int len, int replyOp, Dec& dec, unsigned rules)
{
    msgHeader reply{};
    char* body = nullptr;
    const int n = callpuxkd(h, buf, len, &reply, &body, replyOp);
    free(buf);
    if (n < 0) {
        if (rules & opFailed25)
            pux_errno = 25;
        return -1;
    }
    int result = -1;
    if (reply.status != 0)
        pux_errno = reply.status;
    else
        result = dec(body, n, &reply);
    free(body);
    if (result >= 0 && (rules & opResetOnSuccess))
        pux_errno = 0;
    return result;
}

}  // namespace opcall_

// The whole request: `enc` (XDR*, header) -> 1 or 0 writes the body within
// `estimate` bytes; `dec` as for opcall_::exchange. pux_errno 2 when the buffer
// cannot be had, 3 when the body does not encode.
template <class Enc = opcall_::noBody, class Dec = opcall_::noReply>
int kernelOp_(puxHandle* h, int op, int replyOp, int estimate, unsigned rules, Enc enc = {}, Dec dec = {})
{
    char* buf = static_cast<char*>(calloc(1, static_cast<size_t>(estimate) + kMsgHeaderSize));
    if (buf == nullptr) {
        pux_errno = 2;
        return -1;
    }
    msgHeader hdr{};
    const int len = opcall_::buildMessage(buf, estimate, op, enc, &hdr);
    if (len < 0) {
        free(buf);
        return -1;
    }
    return opcall_::exchange(h, buf, len, replyOp, dec, rules);
}

// A reply decoded by one record routine into the caller's record.
template <class R>
auto decodeInto_(R* out, int (*fn)(XDR*, R*, msgHeader*))
{
    return [out, fn](const char* body, int length, msgHeader* hdr) {
        XDR x;
        xdrmem_create(&x, const_cast<char*>(body), body == nullptr ? 0u : static_cast<u_int>(length), XDR_DECODE);
        const int ok = fn(&x, out, hdr);
        xdr_destroy(&x);
        if (!ok)
            pux_errno = 3;
        return ok ? 0 : -1;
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
