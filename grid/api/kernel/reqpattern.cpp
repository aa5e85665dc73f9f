// The kernel request pattern (see reqpattern.h).
#include "grid/api/kernel/reqpattern.h"

#include <climits>
#include <cstdlib>

#include "grid/api/kernel/puxcall.h"
#include "grid/support/core/libcore.h"

// Performs one request as a single round trip: puxRequest has puxEncodeRequest build the message,
// hands it to puxExchangeRequest and frees it whatever the outcome. The functions share no state
// except pux_errno, which tells why a -1 came back. The encoded buffer belongs to the encoder's
// caller, while the raw reply body never leaves the exchange.
int puxEncodeRequest(int opCode, int bodyEstimate, void* body, xdrThunk_ encode, char** msg, int* len)
{
    if (msg == nullptr || len == nullptr || bodyEstimate < 0 || (body != nullptr && encode == nullptr)) {
        pux_errno = 3;
        return -1;
    }
    // Tested before the addition, since a sum past INT_MAX would overflow a signed int.
    if (bodyEstimate > INT_MAX - kMsgHeaderSize) {
        pux_errno = 2;
        return -1;
    }
    const int size = kMsgHeaderSize + bodyEstimate;
    char* buf = static_cast<char*>(calloc(1, static_cast<size_t>(size)));
    if (buf == nullptr) {
        pux_errno = 2;
        return -1;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    msgHeader hdr;
    initHeader(&hdr);
    hdr.opCode = opCode;
    // The length sent comes from hdr.length, not the estimate: 40 body bytes under an estimate of
    // 100 give *len 68, not 128.
    const int ok = encodeMsg_(&xdrs, &hdr, body, encode);
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        pux_errno = 3;
        return -1;
    }
    *msg = buf;
    *len = kMsgHeaderSize + hdr.length;
    return 0;
}

int puxExchangeRequest(puxHandle* h, char* msg, int len, int replyOp, void* reply, xdrThunk_ decode,
                       int flags, msgHeader* replyHdr)
{
    msgHeader hdr{};
    char* body = nullptr;
    const int n = callpuxkd(h, msg, len, &hdr, reply != nullptr ? &body : nullptr, replyOp);
    // Copied before the checks, so the caller also gets the header when the status is non-zero.
    if (replyHdr != nullptr)
        *replyHdr = hdr;
    if (n < 0) {
        if (flags & puxReqExchangeIs25)
            pux_errno = 25;
        return -1;
    }
    if (hdr.status != 0) {
        free(body);
        pux_errno = hdr.status;
        return -1;
    }
    int rc = 0;
    if (reply != nullptr) {
        XDR xdrs;
        // A missing body becomes an empty stream, so a decoder that needs bytes fails with 3.
        xdrmem_create(&xdrs, body, static_cast<u_int>(body != nullptr ? n : 0), XDR_DECODE);
        if (!decode(&xdrs, reply, &hdr)) {
            freeRecord_(reply, decode, &hdr);
            pux_errno = 3;
            rc = -1;
        }
        xdr_destroy(&xdrs);
    }
    free(body);
    if (rc == 0 && (flags & puxReqResetErrno))
        pux_errno = 0;
    return rc;
}

int puxRequest(puxHandle* h, const puxRequestDesc* desc, msgHeader* replyHdr)
{
    if (desc == nullptr) {
        pux_errno = 1;
        return -1;
    }
    char* msg = nullptr;
    int len = 0;
    if (puxEncodeRequest(desc->requestOp, desc->bodyEstimate, desc->body, desc->encode, &msg, &len) != 0)
        return -1;
    const int rc = puxExchangeRequest(h, msg, len, desc->replyOp, desc->reply, desc->decode, desc->flags, replyHdr);
    free(msg);
    return rc;
}
