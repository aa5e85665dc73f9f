// Fuzz target: the reply bodies the kernel requests decode themselves (the
// {int, text} list of 84, the texts of 86, the name pairs of 192, the msg221
// records of 221, the doubles of 229) and reply 73 with the path-totals roll-up
// of request 72. Whatever decodes must hold together and is released; a
// roll-up's totals must come out in path order.
// Bytes: the decoder, a count byte (the pairs of 229; for 72 bit 0 selects the
// null root, else "/a"), then the body.
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzzutil.h"
#include "grid/api/kernel/opreplies.h"
#include "grid/support/xdr/recfree.h"

namespace {

using fuzz::check;

void run(int which, int n, XDR* x, msgHeader* hdr)
{
    switch (which) {
    case 0: {
        intString* out = nullptr;
        const int c = decodeIntStringsReply_(x, hdr, &out);
        check(c >= -1 && (c > 0) == (out != nullptr));
        pux_freeintstrings(&out, c);
        break;
    }
    case 1: {
        char** out = nullptr;
        const int c = decodeTextsReply_(x, hdr, &out);
        check(c >= -1 && (c > 0) == (out != nullptr));
        pux_freetexts(&out, c);
        break;
    }
    case 2: {
        int count = 0;
        namePair* out = nullptr;
        if (decodeNamePairsReply_(x, hdr, &count, &out) == 0) {
            check(out != nullptr && count >= 0);
            for (int i = 0; i < count; ++i)
                freeNamePair(&out[i]);
            free(out);
        }
        break;
    }
    case 3: {
        int count = 0;
        msg221** recs = decodeMsg221Reply_(x, hdr, &count);
        check(recs != nullptr || count == 0);
        for (int i = 0; recs != nullptr && i < count; ++i)
            freeMsg221(recs[i]);
        free(recs);
        break;
    }
    case 4: {
        double* out = nullptr;
        const int rc = decodeDoublesReply_(x, hdr, n, &out);
        check(rc == 0 || out == nullptr);
        free(out);
        break;
    }
    default: {
        msg73Item* recs = nullptr;
        int32_t count = 0;
        if (!xdr_msg73List(x, &recs, &count, hdr))
            break;
        pathTotals* out = nullptr;
        const int c = rollUpPathTotals(recs, count, (n & 1) ? nullptr : "/a", &out);
        check(c >= -1);
        for (int i = 1; i < c; ++i)
            check(comparePaths(out[i - 1].path, out[i].path) <= 0);
        freeOp72EntryArray(&out, c);
        freeOp72EntryArray(&recs, count);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const int which = in.byte() % 6;
    const int n = in.byte();
    // An exact heap copy of the body, so any read past it is caught.
    char* body = static_cast<char*>(malloc(in.n > 0 ? in.n : 1));
    if (in.n > 0)
        memcpy(body, in.p, in.n);
    msgHeader hdr{};
    initHeader(&hdr);
    XDR x;
    xdrmem_create(&x, body, static_cast<u_int>(in.n), XDR_DECODE);
    run(which, n, &x, &hdr);
    xdr_destroy(&x);
    free(body);
    return 0;
}
