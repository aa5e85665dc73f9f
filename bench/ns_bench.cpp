// Host-name cache figures: a cached forward look-up of a hosts-file name
// (ns_getAddrinfoByName_ and the release of its copy) and a cached reverse
// look-up (ns_getHostNameBySockaddr_), each beside its limit, a hash find plus the
// copy of the address; and 10 000 distinct names looked up twice, counting the
// resolver calls of each pass through the service's system seam (the second
// pass must make none).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "naming/ns.h"
#include "naming/nsinstance.h"
#include "naming/sockaddr.h"

namespace {

constexpr int distinctNames = 10000;
int forwardCalls = 0;
int reverseCalls = 0;

// A one-node list of an IPv4 address, made as the service's own copies are.
addrinfo* node4(uint32_t addr, const char* canon)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(addr);
    addrinfo templ{};
    templ.ai_family = AF_INET;
    templ.ai_socktype = SOCK_STREAM;
    templ.ai_addrlen = sizeof sin;
    templ.ai_addr = reinterpret_cast<sockaddr*>(&sin);
    templ.ai_canonname = const_cast<char*>(canon);
    int oom = 0;
    return dupAddrinfo(&templ, &oom);
}

// The resolver behind the seam: "extN" is 10.1.x.y; anything else is unknown.
int countingGetAddrinfo(const char* node, int, int, int, addrinfo** result)
{
    ++forwardCalls;
    *result = nullptr;
    if (std::strncmp(node, "ext", 3) != 0)
        return 11001;
    const long n = std::strtol(node + 3, nullptr, 10);
    *result = node4(0x0a010000u + static_cast<uint32_t>(n), node);
    return *result != nullptr ? 0 : 11001;
}

void freeList(addrinfo* list) { ns_freeAddrinfo_(list); }

int countingGetNameinfo(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int)
{
    ++reverseCalls;
    return EAI_NONAME;
}

int noHostByAddr(const void*, int, int, char*, int) { return -1; }

int benchHostName(char* buf, int size)
{
    std::snprintf(buf, static_cast<size_t>(size), "%s", "benchhost");
    return 0;
}

int64_t fixedNow() { return 1700000000; }

const nsSystem countingSystem = {countingGetAddrinfo, freeList, countingGetNameinfo,
                                 noHostByAddr, benchHostName, fixedNow};

// A hosts file of 1000 names in a temporary directory, the service started on it.
struct Service {
    std::string dir;
    Service()
    {
        char tmpl[] = "/tmp/zor-bench-ns-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dir = tmpl;
        const std::string path = dir + "/hosts";
        FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) {
            std::perror("fopen");
            std::exit(1);
        }
        for (int i = 0; i < 1000; ++i)
            std::fprintf(f, "10.0.%d.%d node%d node%d-ib\n", i / 250, i % 250 + 1, i, i);
        std::fclose(f);
        nsDefaultInstance().sys = &countingSystem;
        nsOptions opts{};
        opts.hostsDir = dir.c_str();
        ns_init_(&opts);
    }
    ~Service()
    {
        std::remove((dir + "/hosts").c_str());
        rmdir(dir.c_str());
    }
};

Service& service()
{
    static Service s;
    return s;
}

void BM_CachedForwardLookup(benchmark::State& state)
{
    service();
    addrinfo* warm = ns_getAddrinfoByName_("node500");
    if (warm == nullptr) {
        state.SkipWithError("node500 not found");
        return;
    }
    ns_freeAddrinfo_(warm);
    const int before = forwardCalls;
    for (auto _ : state) {
        addrinfo* list = ns_getAddrinfoByName_("node500");
        benchmark::DoNotOptimize(list);
        ns_freeAddrinfo_(list);
    }
    state.counters["resolver_calls"] = forwardCalls - before;
}

void BM_CachedForwardLookupBaseline(benchmark::State& state)
{
    std::unordered_map<std::string, sockaddr_in> map;
    for (int i = 0; i < 1000; ++i) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(0x0a000000u + static_cast<uint32_t>(i));
        map.emplace("node" + std::to_string(i), sin);
    }
    const char* name = "node500";
    for (auto _ : state) {
        auto it = map.find(name);
        sockaddr_in copy = it->second;
        benchmark::DoNotOptimize(copy);
    }
}

void BM_CachedReverseLookup(benchmark::State& state)
{
    service();
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.2.1", &sin.sin_addr);
    char buf[256];
    if (ns_getHostNameBySockaddr_(reinterpret_cast<sockaddr*>(&sin), buf, sizeof buf) == nullptr) {
        state.SkipWithError("10.0.2.1 not found");
        return;
    }
    const int before = reverseCalls;
    for (auto _ : state) {
        char* name = ns_getHostNameBySockaddr_(reinterpret_cast<sockaddr*>(&sin), buf, sizeof buf);
        benchmark::DoNotOptimize(name);
    }
    state.counters["resolver_calls"] = reverseCalls - before;
}

void BM_CachedReverseLookupBaseline(benchmark::State& state)
{
    std::unordered_map<uint32_t, std::string> map;
    for (int i = 0; i < 1000; ++i)
        map.emplace(0x0a000000u + static_cast<uint32_t>(i), "node" + std::to_string(i));
    char buf[256];
    const uint32_t key = 0x0a000000u + 500;
    for (auto _ : state) {
        auto it = map.find(key);
        std::memcpy(buf, it->second.c_str(), it->second.size() + 1);
        benchmark::DoNotOptimize(buf);
    }
}

// 10 000 names the hosts file does not hold, looked up twice per iteration
// batch: the first pass asks the resolver for each, the second is answered from
// the cache. The counters give the resolver calls of each pass.
void BM_DistinctNamesTwice(benchmark::State& state)
{
    service();
    std::vector<std::string> names;
    names.reserve(distinctNames);
    for (int i = 0; i < distinctNames; ++i)
        names.push_back("ext" + std::to_string(i));
    int firstPass = 0;
    int secondPass = 0;
    int missing = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ns_freeCache_();
        nsi::initializeHostCache(nsDefaultInstance());
        state.ResumeTiming();
        for (int pass = 0; pass < 2; ++pass) {
            const int before = forwardCalls;
            for (const auto& n : names) {
                addrinfo* list = ns_getAddrinfoByName_(n.c_str());
                if (list == nullptr)
                    ++missing;
                ns_freeAddrinfo_(list);
            }
            (pass == 0 ? firstPass : secondPass) = forwardCalls - before;
        }
    }
    state.counters["first_pass_calls"] = firstPass;
    state.counters["second_pass_calls"] = secondPass;
    state.counters["missing"] = missing;
    state.SetItemsProcessed(state.iterations() * distinctNames * 2);
}

}  // namespace

BENCHMARK(BM_CachedForwardLookup);
BENCHMARK(BM_CachedForwardLookupBaseline);
BENCHMARK(BM_CachedReverseLookup);
BENCHMARK(BM_CachedReverseLookupBaseline);
BENCHMARK(BM_DistinctNamesTwice)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
