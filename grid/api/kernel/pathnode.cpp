/*
 * Sends the requests that add, modify, remove and query nodes of a path tree. The four add and
 * modify calls go through pathNodeRequest, which derives from the opcode whether the path names a
 * parent or the node itself and which record form to encode. Arguments are checked before anything
 * is sent, and a refusal sets pux_errno to 1. The totals query decodes its records and passes them
 * to rollUpPathTotals while the reply is being handled.
 */
#include "grid/api/kernel/pathnode.h"

#include <cstring>

#include "grid/api/kernel/opcall.h"
#include "grid/support/xdr/svcrec.h"

namespace {

int refuse()
{
    pux_errno = 1;
    return -1;
}

// Every text of a node record's list is there and not empty.
bool textsFilled(char* const* texts, int32_t count)
{
    // A count of 0 passes even with a NULL list.
    if (count > 0 && texts == nullptr)
        return false;
    for (int32_t i = 0; i < count; ++i)
        if (texts[i] == nullptr || texts[i][0] == '\0')
            return false;
    return true;
}

}  // namespace

// For 150 and 152 rec must really be a msg72Item2, because it is cast down to one. The path is the
// parent for 53 and 150, and the node itself for 57 and 152.
int pathNodeRequest(puxHandle* h, msg72Item* rec, const char* path, int op)
{
    const bool modify = op == 57 || op == 152;
    const bool extended = op == 150 || op == 152;
    if (op != 53 && op != 57 && op != 150 && op != 152)
        return refuse();
    if (h == nullptr || rec == nullptr || path == nullptr || path[0] != '/')
        return refuse();
    if (op == 57 && strcmp(path, "/") == 0)
        return refuse();
    if (rec->name == nullptr || !textsFilled(rec->list1, rec->count1) || !textsFilled(rec->list2, rec->count2))
        return refuse();
    // An absent text is allowed, an empty one is not.
    if (rec->text != nullptr && rec->text[0] == '\0')
        return refuse();
    // A modification cannot rename: for "/a/b" the record's name must be "b". The leading '/'
    // checked above guarantees that strrchr finds one.
    if (modify && strcmp(rec->name, strrchr(path, '/') + 1) != 0)
        return refuse();

    // The cast result is used only when extended is true; a plain msg72Item is never read through
    // it.
    auto* rec2 = static_cast<msg72Item2*>(rec);
    const int estimate = stringXdrSize(path) + (extended ? msg72Item2XdrSize(rec2) : msg72ItemXdrSize(rec));
    auto body = [&](XDR* x, msgHeader* hdr) {
        char* p = const_cast<char*>(path);
        return xdr_nullString(x, &p) && (extended ? xdr_msg72Item2(x, rec2, hdr) : xdr_msg72Item(x, rec, hdr));
    };
    return kernelOp_(h, op, op + 1, estimate, puxReqExchangeIs25 | puxReqResetErrno, body);
}

int pux_addnode(puxHandle* h, msg72Item* rec, const char* parent) { return pathNodeRequest(h, rec, parent, 53); }
int pux_modifynode(puxHandle* h, msg72Item* rec, const char* path) { return pathNodeRequest(h, rec, path, 57); }
int pux_addnode2(puxHandle* h, msg72Item2* rec, const char* parent) { return pathNodeRequest(h, rec, parent, 150); }
int pux_modifynode2(puxHandle* h, msg72Item2* rec, const char* path) { return pathNodeRequest(h, rec, path, 152); }

int pux_removenode(puxHandle* h, const char* path)
{
    if (h == nullptr || path == nullptr || path[0] != '/' || strcmp(path, "/") == 0)
        return refuse();
    return kernelOp_(h, 55, 56, stringXdrSize(path), puxReqExchangeIs25 | puxReqResetErrno, encodeText_(path));
}

int pux_request104(puxHandle* h, char* path, const char* text)
{
    if (h == nullptr || path == nullptr || text == nullptr || path[0] != '/')
        return refuse();
    // The path starts with '/', so len is at least 1 and path[len - 1] is valid.
    const size_t len = strlen(path);
    // Cuts one trailing slash in the caller's own buffer, so "/a/" becomes "/a" and stays so after
    // the call; the path must be writable.
    if (path[len - 1] == '/')
        path[len - 1] = '\0';
    // Refuses the root: "/" has become "" and "//" has become "/".
    if (strlen(path) <= 1)
        return refuse();
    namePair body{path, const_cast<char*>(text)};
    return kernelOp_(h, 104, 105, namePairXdrSize(&body), puxReqExchangeIs25, encodeWith_(&body, xdr_namePairReq104));
}

int pux_querynodes(puxHandle* h, int* number, msg226* out)
{
    if (h == nullptr || number == nullptr || out == nullptr)
        return refuse();
    int32_t n = *number;
    return kernelOp_(h, 225, 226, msg225XdrSize(&n), puxReqExchangeIs25, encodeWith_(&n, xdr_intReq225),
                     decodeInto_(out, xdr_msg226));
}

int pux_querypathtotals(puxHandle* h, char** root, pathTotals** out)
{
    if (h == nullptr || root == nullptr || out == nullptr)
        return refuse();
    // May be NULL; the roll-up then treats it as an empty root.
    const char* r = *root;
    auto totals = [r, out](XDR* xdrs, msgHeader* hdr) {
        msg73Item* recs = nullptr;
        int32_t count = 0;
        if (!xdr_msg73List(xdrs, &recs, &count, hdr)) {
            pux_errno = 3;
            return -1;
        }
        const int n = rollUpPathTotals(recs, count, r, out);
        // The records can go now, because the roll-up made its own copies of the paths and names;
        // this also runs when it failed.
        freeOp72EntryArray(&recs, count);
        return n;
    };
    return kernelOp_(h, 72, 73, stringXdrSize(r), puxReqResetErrno, encodeText_(r), totals);
}
