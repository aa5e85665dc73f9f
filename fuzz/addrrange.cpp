// Fuzz target: address-range pattern lists and addresses (configuration values):
// validation, matching, the family test and the "::" expansion. Bytes: the pattern
// list up to the first NUL, then the address text. Level-3 reports are masked off,
// so nothing leaves the process.
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log/syslog.h"
#include "fuzz/fuzzutil.h"
#include "naming/addrrange.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setLogMask_(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    std::vector<char> list = in.text(3 * addrRangeTextMax);
    std::string addr(reinterpret_cast<const char*>(in.p), in.n);
    addr = addr.substr(0, strnlen(addr.c_str(), addr.size()));

    (void)validateAddrRange(list.data());
    int matched = matchAddrRange_(list.data(), addr.c_str());
    fuzz::check(matched == 0 || matched == 1);
    fuzz::check(matchAddrRange_(nullptr, addr.c_str()) == 1);
    fuzz::check(addrRangeHasFamily_(list.data(), AF_UNIX) == 0);
    (void)addrRangeHasFamily_(list.data(), AF_INET);
    (void)addrRangeHasFamily_(list.data(), AF_INET6);
    const char* expanded = expandIPv6Pattern_(addr.c_str());
    fuzz::check(strlen(expanded) < addrRangeTextMax + 32);
    // Every field of the address against itself as a pattern field.
    (void)compareAddrValues(addr.c_str(), addr.c_str(), 1);
    (void)validateAddrField_(addr.c_str(), 2);
    return 0;
}
