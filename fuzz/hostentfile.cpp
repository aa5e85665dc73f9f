// Fuzz target: the older host-entry layer's readers of the cluster hosts file:
// the hash cache built from the whole file, the record of a key, and the scans by
// name and by address. The system resolver is replaced by one that knows no
// host. Bytes: flags (bit 0 trace logging, bit 1 a host-net filter of two
// patterns, so addresses are ranked), the name to look up (up to a NUL), four
// address bytes, then the hosts file.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"
#include "naming/hostentfile.h"

namespace {

hostent* noHost(const char*) { return nullptr; }
hostent* noAddr(const void*, int, int) { return nullptr; }
int fixedHostName(char* buf, int size)
{
    snprintf(buf, static_cast<size_t>(size), "%s", "fuzzhost");
    return 0;
}
int64_t fixedNow() { return 1700000000; }
const hostentSystem offline = {noHost, noAddr, fixedHostName, fixedNow};

// Every part of a record the readers hand out is terminated and in bounds.
void checkRecord(const hostent* h)
{
    if (h == nullptr) {
        return;
    }
    fuzz::check(h->h_name != nullptr && h->h_addrtype == AF_INET && h->h_length == 4);
    size_t total = strlen(h->h_name);
    for (char** a = h->h_aliases; a != nullptr && *a != nullptr; ++a) {
        total += strlen(*a);
    }
    fuzz::check(total < (1u << 30));
    int addrs = 0;
    for (char** a = h->h_addr_list; a != nullptr && *a != nullptr; ++a) {
        volatile char first = (*a)[0];
        volatile char last = (*a)[3];
        (void)first;
        (void)last;
        ++addrs;
    }
    fuzz::check(addrs >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string& dir = fuzz::tempDir();
    setenv("ZORWIN_ROOT", (dir + "/zorwin").c_str(), 1);
    setenv("ZOR_ENVDIR", dir.c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    const std::string conf = "ZOR_CONFDIR=" + dir + "\nZOR_SERVERDIR=" + dir + "\nZOR_ENABLE_VAK=N\n";
    fuzz::writeFile(dir + "/zor.conf", conf.data(), conf.size());
    // The ranking runs initenv_ first; it must find a configuration.
    if (initenv_(nullptr, nullptr) != 0) {
        abort();
    }
    setHostentSystem_(&offline);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t flags = in.byte();
    const std::vector<char> name = in.text(hostentLineMax + 8);
    uint8_t addr[4];
    for (uint8_t& b : addr) {
        b = in.byte();
    }
    const std::string path = fuzz::tempDir() + "/hosts";
    fuzz::writeFile(path, in.p, in.n);

    resetHostentFile_();
    zrDebugClass = (flags & 1) != 0 ? LC_TRACE | LC_COMM : 0;
    if ((flags & 2) != 0) {
        const char* const patterns[] = {"10.*.*.*", "*.*.*.1-100"};
        setZorHostNetFilterForTest_(patterns, 2);
    }
    (void)loadHashCache_(path.c_str());
    checkRecord(gethashCacheEnt(name.data()));
    checkRecord(scanHostsByName_(path.c_str(), name.data(), "fuzz"));
    checkRecord(scanHostsByAddr_(path.c_str(), addr, "fuzz"));
    resetHostentFile_();
    return 0;
}
