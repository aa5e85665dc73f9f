// Fuzz target: the cluster hosts file with host-name ranges: the preload into
// the name cache, the scan by name and the scan by address, each also through
// the public look-ups of a private instance of the host-name service. The
// system resolver is replaced by one that knows no host, so nothing leaves the
// process. Bytes: flags (bit 0 the cache disabled, so look-ups scan the file;
// bit 1 trace logging), the name to look up (up to a NUL), an address (a byte
// choosing IPv4 or IPv6, then 16 bytes), then the hosts file.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"
#include "naming/ns.h"
#include "naming/nsinstance.h"

namespace {

int noAddrinfo(const char*, int, int, int, addrinfo** result)
{
    *result = nullptr;
    return 11001;
}
void freeList(addrinfo* list) { ns_freeAddrinfo_(list); }
int noNameinfo(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) { return EAI_NONAME; }
int noHostByAddr(const void*, int, int, char*, int) { return -1; }
int fixedHostName(char* buf, int size)
{
    snprintf(buf, static_cast<size_t>(size), "%s", "fuzzhost");
    return 0;
}
int64_t fixedNow() { return 1700000000; }
void quietLog(int, const char* text) { fuzz::check(text != nullptr && strlen(text) < nsLogTextMax); }

const nsSystem offline = {noAddrinfo, freeList, noNameinfo, noHostByAddr, fixedHostName, fixedNow};

nsInstance* ns = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ns = new nsInstance{};
    ns->sys = &offline;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t flags = in.byte();
    const std::vector<char> name = in.text(nsNameMax + 8);
    const uint8_t family = in.byte();
    uint8_t addr[16];
    for (uint8_t& b : addr) {
        b = in.byte();
    }
    const std::string& dir = fuzz::tempDir();
    fuzz::writeFile(dir + "/hosts", in.p, in.n);

    nsi::resetInstance_(*ns);
    ns->hostsDir = strdup(dir.c_str());
    ns->cacheDisable = flags & 1;
    ns->logFn = quietLog;
    ns->debugFlags = (flags & 2) != 0 ? 0xc : 0;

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

    // The direct scans of the file.
    addrinfo* ai = nsi::getAiFromZORHostFileByName(*ns, name.data());
    for (addrinfo* p = ai; p != nullptr; p = p->ai_next) {
        fuzz::check(p->ai_addr != nullptr);
    }
    ns_freeAddrinfo_(ai);
    char buf[nsNameMax + 1];
    if (nsi::getNiFromZORHostFileBySockaddr(*ns, sa, buf, sizeof buf) == 0) {
        fuzz::check(memchr(buf, '\0', sizeof buf) != nullptr);
    }
    // The public look-ups: the preload (cache on) or the scans (cache off).
    nsi::makeNameCacheFromZORHostFile(*ns);
    ai = nsi::ns_getAddrinfoByNameEx_(*ns, name.data(), 0);
    ns_freeAddrinfo_(ai);
    char small[16];
    nsi::ns_getHostNameBySockaddrEx_(*ns, sa, small, sizeof small, 0);
    nsi::ns_getHostNameByName_(*ns, name.data(), buf, sizeof buf);
    nsi::resetInstance_(*ns);
    return 0;
}
