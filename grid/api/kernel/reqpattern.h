// The kernel request pattern: the steps every request operation of the kernel
// client follows once its arguments are checked. The message is encoded into a
// fresh zeroed buffer (28 header bytes plus the body's upper estimate; the body
// behind the header, the header last), exchanged through callpuxkd, the reply's
// status word becomes pux_errno, and the reply body is decoded into the
// operation's record; buffers are released on every path. The container, host,
// client and allocation requests use it, and so do the path-node, record
// administration and other kernel requests.
#pragma once
#include <cstddef>

#include "grid/support/xdr/msgxdr.h"

struct puxHandle;

// Options of one request.
enum puxRequestFlags : int {
    puxReqPlain = 0,
    // A failed exchange reports 25 ("The cluster is not responding") in place
    // of the request core's number.
    puxReqExchangeIs25 = 1,
    // pux_errno is reset to 0 when the request succeeds.
    puxReqResetErrno = 2,
};

// One request: its opcodes, options, the body record behind its routine
// (`body` null: a header-only request) and the reply record behind its routine
// (`reply` null: the reply body is ignored). The calls are xdrCall_ records
// (grid/support/xdr/msgxdr.h); puxRequestOf below fills them.
struct puxRequestDesc {
    int requestOp;
    int replyOp;
    int flags;           // puxRequestFlags
    int bodyEstimate;    // an upper bound of the encoded body (the record's estimator)
    void* body;
    xdrThunk_ encode;
    void* reply;
    xdrThunk_ decode;
};

// Encodes the message of `opCode` into a new zeroed buffer of 28 +
// `bodyEstimate` bytes: the body through `encode` (none when `body` is null),
// then the header from initHeader with the opcode and the encoded body length.
// 0 with the buffer (the caller frees it) in *msg and its used length in *len;
// -1 with pux_errno 2 (no memory, or an estimate that does not fit an int) or
// 3 (the body does not encode), nothing allocated.
int puxEncodeRequest(int opCode, int bodyEstimate, void* body, xdrThunk_ encode, char** msg, int* len);

// Exchanges an encoded message (it stays the caller's) for reply `replyOp`
// and decodes the reply body (its length from the reply header) through
// `decode` when `reply` is given. A failed exchange keeps the core's pux_errno
// (25 with puxReqExchangeIs25); a non-zero status word goes to pux_errno; a
// body that does not decode gives 3, and what the decode left is released
// (free pass), so the record is never half filled. `replyHdr` (may be null)
// receives the reply header. 0, or -1.
int puxExchangeRequest(puxHandle* h, char* msg, int len, int replyOp, void* reply, xdrThunk_ decode,
                       int flags, msgHeader* replyHdr);

// The whole pattern for one request: puxEncodeRequest, then
// puxExchangeRequest; the request buffer is released in every case. 0 with
// the reply decoded into the reply record, or -1 with pux_errno set.
int puxRequest(puxHandle* h, const puxRequestDesc* desc, msgHeader* replyHdr);

// The same with typed records: a body record `req` with its routine and
// estimate, a reply record `out` with its routine. Pass nullptr for both of a
// pair to leave out the body (header-only request) or the reply record.
template <class Q, class R>
int puxRequestOf(puxHandle* h, int requestOp, Q* req, int (*enc)(XDR*, Q*, msgHeader*), int estimate,
                 int replyOp, R* out, int (*dec)(XDR*, R*, msgHeader*), int flags = puxReqPlain,
                 msgHeader* replyHdr = nullptr)
{
    xdrCall_<Q> qc{enc, req};
    xdrCall_<R> rc{dec, out};
    const puxRequestDesc d{requestOp, replyOp, flags, estimate, &qc, &xdrCall_<Q>::run, &rc, &xdrCall_<R>::run};
    return puxRequest(h, &d, replyHdr);
}
template <class R>
int puxRequestOf(puxHandle* h, int requestOp, std::nullptr_t, std::nullptr_t, int, int replyOp, R* out,
                 int (*dec)(XDR*, R*, msgHeader*), int flags = puxReqPlain, msgHeader* replyHdr = nullptr)
{
    xdrCall_<R> rc{dec, out};
    const puxRequestDesc d{requestOp, replyOp, flags, 0, nullptr, nullptr, &rc, &xdrCall_<R>::run};
    return puxRequest(h, &d, replyHdr);
}
template <class Q>
int puxRequestOf(puxHandle* h, int requestOp, Q* req, int (*enc)(XDR*, Q*, msgHeader*), int estimate,
                 int replyOp, std::nullptr_t, std::nullptr_t, int flags = puxReqPlain,
                 msgHeader* replyHdr = nullptr)
{
    xdrCall_<Q> qc{enc, req};
    const puxRequestDesc d{requestOp, replyOp, flags, estimate, &qc, &xdrCall_<Q>::run, nullptr, nullptr};
    return puxRequest(h, &d, replyHdr);
}
inline int puxRequestOf(puxHandle* h, int requestOp, std::nullptr_t, std::nullptr_t, int, int replyOp,
                        std::nullptr_t, std::nullptr_t, int flags = puxReqPlain, msgHeader* replyHdr = nullptr)
{
    const puxRequestDesc d{requestOp, replyOp, flags, 0, nullptr, nullptr, nullptr, nullptr};
    return puxRequest(h, &d, replyHdr);
}
