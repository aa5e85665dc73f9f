// Fuzz target: the string and name lists of the QEV bodies: the string list,
// the name-value lists and the single string of the Windows-side programs'
// requests, the cluster-name list (reply of request 12), the name extension
// list and the long name, bounded string arrays and the plain string routines.
// Bytes: the peer's version (255: the newest), the routine, a size or count,
// then the body.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comm/wire/codecs.h"
#include "comm/wire/qev_cluster.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    fuzz::PeerVersion v(in.byte());
    const uint8_t which = in.byte();
    const uint8_t arg = in.byte();
    fuzz::Stream s(in);
    XDR* x = &s.xdrs;
    switch (which % 10) {
    case 0:
        fuzz::decodeRecord(x, xdr_stringList, v.ptr,
                           [](const stringList& l) { fuzz::check(l.count >= 0 && stringListSize_(&l) >= 8); });
        break;
    case 1:
        fuzz::decodeRecord(x, xdr_nameValueList, v.ptr, [](const nameValueList& l) { fuzz::check(l.count >= 0); });
        break;
    case 2:
        fuzz::decodeRecord(x, xdr_namedValueList, v.ptr, [](const namedValueList& l) { fuzz::check(l.count >= 0); });
        break;
    case 3:
        fuzz::decodeRecord(x, xdr_stringArg, v.ptr, [](const stringArg& a) { fuzz::check(a.text != nullptr); });
        break;
    case 4:
        fuzz::decodeRecord(x, xdr_clusterNameList, v.ptr, [](const clusterNameList& l) {
            fuzz::check(l.count >= 0);
            for (int i = 0; i < l.count; ++i) {
                fuzz::check(l.names[i] != nullptr);
            }
        });
        break;
    case 5: {
        nameExtList l{};
        if (xdr_nameExtList(x, &l)) {
            fuzz::check(l.count >= 0 && l.count <= nameExtMax);
        }
        nameExtFree_(&l);
        break;
    }
    case 6: {
        // The caller's field: 1 to 256 bytes, exactly allocated.
        const int32_t max = static_cast<int32_t>(arg) + 1;
        char* buf = static_cast<char*>(malloc(static_cast<size_t>(max)));
        if (xdr_longName(x, buf, max, v.ptr)) {
            fuzz::check(memchr(buf, '\0', static_cast<size_t>(max)) != nullptr);
        }
        free(buf);
        break;
    }
    case 7: {
        const int count = arg % 16;
        const int maxLength = (arg * 37) % 512;
        std::vector<char*> a(static_cast<size_t>(count) + 1, nullptr);
        if (xdr_strArray(x, a.data(), maxLength, count)) {
            for (int i = 0; i < count; ++i) {
                fuzz::check(a[static_cast<size_t>(i)] != nullptr &&
                            strlen(a[static_cast<size_t>(i)]) <= static_cast<size_t>(maxLength));
                free(a[static_cast<size_t>(i)]);
            }
        }
        break;
    }
    case 8: {
        char* str = nullptr;
        if ((arg & 1) != 0 ? xdr_optString(x, &str) : xdr_varString(x, &str)) {
            fuzz::check(str != nullptr);
        }
        free(str);
        break;
    }
    default: {
        const int32_t max = static_cast<int32_t>(arg) + 1;
        char* buf = static_cast<char*>(malloc(static_cast<size_t>(max)));
        stringBuf sb{buf, max};
        if (xdr_stringBuf(x, &sb)) {
            fuzz::check(memchr(buf, '\0', static_cast<size_t>(max)) != nullptr);
        }
        free(buf);
        break;
    }
    }
    return 0;
}
