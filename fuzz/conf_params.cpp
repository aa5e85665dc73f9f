// Fuzz target: a daemon's configuration-parameter list (reply of request 32):
// count, time stamp and entries whose flags say which strings follow. First
// byte: the peer's version (255: the newest). A list that decodes has as many
// entries as its count, each with a name.
#include "comm/wire/codecs.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    fuzz::PeerVersion v(in.byte());
    fuzz::Stream s(in);
    fuzz::decodeRecord(&s.xdrs, xdr_confParamList, v.ptr, [](const confParamList& list) {
        fuzz::check(list.count >= 0 && (list.count == 0 || list.entries != nullptr));
        for (int i = 0; i < list.count; ++i) {
            fuzz::check(list.entries[i].name != nullptr);
        }
        fuzz::check(confParamListSize_(&list) > 0);
    });
    return 0;
}
