// Fuzz target: the authentication record that opens control requests. First
// byte: the peer's version (255: the newest). A record that decodes has a
// terminated user name and credential bytes only for the kinds that carry them.
#include <cstring>

#include "comm/wire/codecs.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    fuzz::PeerVersion v(in.byte());
    fuzz::Stream s(in);
    authRecord rec;
    memset(&rec, 0, sizeof rec);
    if (xdr_authRecord(&s.xdrs, &rec, v.ptr)) {
        fuzz::check(memchr(rec.userName, '\0', sizeof rec.userName) != nullptr);
        fuzz::check(rec.cred.length >= 0);
        fuzz::check(authKindHasCred_(rec.kind) || rec.cred.data == nullptr);
        fuzz::check(authRecordSize_(&rec) > 0);
    }
    freeXdrObj_(xdr_authRecord, &rec, v.ptr);
    return 0;
}
