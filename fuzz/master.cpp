// Fuzz target: the master's name and address (reply of request 5, and the body
// of a wrong-master reply). First byte: the peer's version (255: the newest).
#include <cstring>

#include "comm/wire/qev_host.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    fuzz::PeerVersion v(in.byte());
    fuzz::Stream s(in);
    hostNameAddr rec;
    memset(&rec, 0x5a, sizeof rec);
    if (xdr_hostNameAddr(&s.xdrs, &rec, v.ptr)) {
        fuzz::check(memchr(rec.hostName, '\0', sizeof rec.hostName) != nullptr);
    }
    return 0;
}
