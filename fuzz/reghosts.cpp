// Fuzz target: the registered-hosts cache file: the load into the table, the
// look-up by address, the write-back and the reload of what was written. Bytes:
// flags (bit 0 trace logging, bits 1 and 2 both set: write back and reload; the
// write-back syncs the disk, so it runs for a quarter of the inputs), an address (a byte
// choosing IPv4 or IPv6, then 16 bytes), then the file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"
#include "naming/nsinstance.h"
#include "naming/reghosts.h"

namespace {

void quietLog(int, const char* text) { fuzz::check(text != nullptr && strlen(text) < nsLogTextMax); }

std::string path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string& dir = fuzz::tempDir();
    mkdir((dir + "/conf").c_str(), 0755);
    nsInstance& ns = nsDefaultInstance();
    ns.hostsDir = strdup((dir + "/conf").c_str());
    ns.logFn = quietLog;
    path = dir + "/reghostscache";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t flags = in.byte();
    const uint8_t family = in.byte();
    uint8_t addr[16];
    for (uint8_t& b : addr) {
        b = in.byte();
    }
    fuzz::writeFile(path, in.p, in.n);
    nsDefaultInstance().debugFlags = (flags & 1) != 0 ? 0x4 : 0;
    resetRegHostsCache_();
    fuzz::check(regHostsCachePath_() != nullptr);

    loadRegHostsCacheFile(path.c_str());
    sockaddr_storage ss{};
    if ((family & 1) == 0) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, addr, 4);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, addr, 16);
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    char name[64];
    if (getNiFromRegHostsCacheFileBySockaddr(sa, name, sizeof name) == 0) {
        fuzz::check(memchr(name, '\0', sizeof name) != nullptr);
    }
    if ((flags & 6) == 6) {
        fuzz::check(dumpRegHostsCacheFile() == 0);
        freeRegHostsCache_();
        loadRegHostsCacheFile(path.c_str());
    }
    resetRegHostsCache_();
    return 0;
}
