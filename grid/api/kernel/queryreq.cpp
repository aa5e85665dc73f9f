// Host, client and allocation queries of the kernel client (see queryreq.h).
#include "grid/api/kernel/queryreq.h"

#include <cstdlib>

#include "grid/api/kernel/puxcall.h"
#include "grid/api/kernel/reqpattern.h"
#include "grid/support/xdr/smallrec.h"

namespace {

// In each of these pairs the reply opcode is the request opcode plus one, as in 35 and 36 or 217
// and 218.
constexpr int kHostInfoRequest = 35, kHostInfoReply = 36;
constexpr int kClientsRequest = 49, kClientsReply = 50;
constexpr int kAllocsRequest = 100, kAllocsReply = 101;
constexpr int kAllocs2Request = 217, kAllocs2Reply = 218;

// The request body of a host query: the names counted (the record is only
// encoded, so the caller's texts are borrowed).
hostInfoReq hostRequestOf(const puxHostQuery* query)
{
    hostInfoReq req{};
    req.selection = const_cast<char*>(query->selection);
    req.names = const_cast<char**>(query->names);
    // `names` must end with a null entry: {"a", "b", NULL} gives count 2, while a NULL array
    // leaves the count at 0.
    if (query->names != nullptr)
        while (query->names[req.count] != nullptr)
            ++req.count;
    return req;
}

// Hands a decoded reply to the caller's outputs: the row count.
int takeHostReply(puxHostInfoReply* reply, hostInfoRow** rows, char*** names)
{
    *rows = reply->rows;
    *names = reply->attrNames;
    // The rows and names now belong to the caller. The number of names is not handed out, so
    // pux_freehostinfo finds it again from the null entry that ends the array.
    return reply->rowCount;
}

bool badHostArgs(puxHandle* h, const puxHostQuery* query, hostInfoRow** rows, char*** names)
{
    if (h != nullptr && query != nullptr && rows != nullptr && names != nullptr)
        return false;
    pux_errno = 1;
    return true;
}

}  // namespace

// Returns the row count, so 0 is a success without rows and only -1 is a failure. The outputs are
// written on success only.
int pux_queryhostinfo(puxHandle* h, const puxHostQuery* query, hostInfoRow** rows, char*** names)
{
    if (badHostArgs(h, query, rows, names))
        return -1;
    hostInfoReq req = hostRequestOf(query);
    puxHostInfoReply reply{};
    if (puxRequestOf(h, kHostInfoRequest, &req, xdr_hostInfoReq, hostInfoReqXdrSize(&req), kHostInfoReply, &reply,
                     xdr_puxHostInfoReply) != 0)
        return -1;
    return takeHostReply(&reply, rows, names);
}

// Gives the same result as pux_queryhostinfo, but carries out the encode, exchange, status check
// and decode itself, so that it can choose how messages arriving ahead of the reply are treated.
int getHostInfo(puxHandle* h, const puxHostQuery* query, hostInfoRow** rows, char*** names)
{
    if (badHostArgs(h, query, rows, names))
        return -1;
    hostInfoReq req = hostRequestOf(query);
    xdrCall_<hostInfoReq> call{xdr_hostInfoReq, &req};
    char* msg = nullptr;
    int len = 0;
    if (puxEncodeRequest(kHostInfoRequest, hostInfoReqXdrSize(&req), &call, &xdrCall_<hostInfoReq>::run, &msg,
                         &len) != 0)
        return -1;
    msgHeader hdr{};
    char* body = nullptr;
    // Recovery owns the connection: whatever arrives before the reply is an
    // event for the listener. The reply has one deadline from the send, so a
    // kernel that sends events and never the reply cannot hold recovery.
    const int n = callpuxkd_helperUntil(h, msg, len, &hdr, &body, kHostInfoReply, puxStraysQueued);
    // Released before the result is looked at, so that the failure and success paths both leave no
    // request buffer behind.
    free(msg);
    if (n < 0)
        return -1;
    // A refusal by the kernel becomes pux_errno, and the body that came with it is dropped
    // undecoded.
    if (hdr.status != 0) {
        free(body);
        pux_errno = hdr.status;
        return -1;
    }
    puxHostInfoReply reply{};
    XDR xdrs;
    // Without a body the stream gets length 0, so decoding never reads through a null pointer.
    xdrmem_create(&xdrs, body, static_cast<u_int>(body != nullptr ? n : 0), XDR_DECODE);
    const int ok = xdr_puxHostInfoReply(&xdrs, &reply, &hdr);
    xdr_destroy(&xdrs);
    free(body);
    if (!ok) {
        // A decode that stops midway may already have allocated parts of the reply, which are
        // released here.
        xdr_freeRecord(xdr_puxHostInfoReply, &reply, &hdr);
        pux_errno = 3;
        return -1;
    }
    return takeHostReply(&reply, rows, names);
}

// Rebuilds a reply record around the caller's pieces so that the XDR routine can free them
// together. `count` must be the value the query returned, and `names` must still have its closing
// null entry; NULL rows force the count to 0.
void pux_freehostinfo(hostInfoRow* rows, int count, char** names)
{
    puxHostInfoReply reply{};
    reply.rows = rows;
    reply.rowCount = rows != nullptr ? count : 0;
    reply.attrNames = names;
    if (names != nullptr)
        while (names[reply.attrCount] != nullptr)
            ++reply.attrCount;
    xdr_freeRecord(xdr_puxHostInfoReply, &reply, nullptr);
}

int pux_queryclients(puxHandle* h, const char* name, clientInfo** out)
{
    if (h == nullptr || out == nullptr) {
        pux_errno = 1;
        return -1;
    }
    // The XDR routine takes the address of a text pointer, hence the local copy.
    char* text = const_cast<char*>(name);
    serviceLocList list{};
    if (puxRequestOf(h, kClientsRequest, &text, xdr_stringReply, stringXdrSize(text), kClientsReply, &list,
                     xdr_serviceLocList) != 0)
        return -1;
    *out = list.items;
    return list.count;
}

// Serves both allocation queries: `extended` selects the opcode pair and the reply decoder, and
// both decoders fill the same list type. Once the arguments have passed the check, a failure
// leaves `*out` NULL. Returns the item count, or -1.
int queryAllocList(puxHandle* h, char** name, allocInfo** out, int extended)
{
    if (h == nullptr || name == nullptr || out == nullptr) {
        pux_errno = 1;
        return -1;
    }
    *out = nullptr;
    allocList list{};
    const int rc = extended
        ? puxRequestOf(h, kAllocs2Request, name, xdr_stringReply, stringXdrSize(*name), kAllocs2Reply, &list,
                       xdr_allocList2, puxReqResetErrno)
        : puxRequestOf(h, kAllocsRequest, name, xdr_stringReply, stringXdrSize(*name), kAllocsReply, &list,
                       xdr_allocList, puxReqResetErrno);
    if (rc != 0)
        return -1;
    *out = list.items;
    return list.count;
}

int pux_queryallocs(puxHandle* h, char** name, allocInfo** out)
{
    return queryAllocList(h, name, out, 0);
}

// This compiles without a cast only while allocInfo2 and allocInfo name the same type.
int pux_queryallocs2(puxHandle* h, char** name, allocInfo2** out)
{
    return queryAllocList(h, name, out, 1);
}
