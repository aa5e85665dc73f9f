// Older host-entry layer figures, each beside the same work at the machine's
// limit: the hash cache built in one pass from a hosts file of 50 000 lines
// (baseline: read and split the file into a std::unordered_map of names to
// addresses), 100 000 key look-ups in it (baseline: unordered_map finds), and one
// miss in a full 6000-slot name-service cache, a walk of every slot (baseline: the
// same names compared in a plain loop).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "naming/hostentcache.h"
#include "naming/hostentfile.h"

namespace {

constexpr int fileLines = 50000;
constexpr int lookups = 100000;

// A hosts file of 50 000 lines (one host with an alias each; one line in ten a
// range of four names) in a temporary directory.
struct HostsFile {
    std::string dir;
    std::string path;
    std::vector<std::string> keys;
    HostsFile()
    {
        char tmpl[] = "/tmp/zor-bench-hostent-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dir = tmpl;
        path = dir + "/hosts";
        FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) {
            std::perror("fopen");
            std::exit(1);
        }
        for (int i = 0; i < fileLines; ++i) {
            if (i % 10 == 0)
                std::fprintf(f, "10.%d.%d.%d h%d h%d-ib r%d-[1-4]\n", i / 65536, i / 256 % 256, i % 256, i, i, i);
            else
                std::fprintf(f, "10.%d.%d.%d h%d h%d-ib\n", i / 65536, i / 256 % 256, i % 256, i, i);
            keys.push_back("h" + std::to_string(i));
        }
        std::fclose(f);
    }
    ~HostsFile()
    {
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }
};

HostsFile& hosts()
{
    static HostsFile h;
    return h;
}

void BM_HashCacheBuild(benchmark::State& state)
{
    const HostsFile& h = hosts();
    for (auto _ : state) {
        if (loadHashCache_(h.path.c_str()) != 0) {
            state.SkipWithError("build failed");
            return;
        }
    }
    state.counters["keys"] = gethashCacheEnt("h1") != nullptr ? 1 : 0;
    resetHostentFile_();
}

void BM_HashCacheBuildBaseline(benchmark::State& state)
{
    const HostsFile& h = hosts();
    for (auto _ : state) {
        std::unordered_map<std::string, std::vector<uint32_t>> map;
        FILE* f = std::fopen(h.path.c_str(), "r");
        char line[1024];
        while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
            char* save = nullptr;
            const char* addr = strtok_r(line, " \t\n", &save);
            const uint32_t a = addr != nullptr ? inet_addr(addr) : 0;
            for (char* t = strtok_r(nullptr, " \t\n", &save); t != nullptr; t = strtok_r(nullptr, " \t\n", &save))
                map[t].push_back(a);
        }
        if (f != nullptr)
            std::fclose(f);
        benchmark::DoNotOptimize(map);
    }
}

// 100 000 look-ups of the file's keys per iteration.
void BM_HashCacheLookups(benchmark::State& state)
{
    const HostsFile& h = hosts();
    if (loadHashCache_(h.path.c_str()) != 0) {
        state.SkipWithError("build failed");
        return;
    }
    int missing = 0;
    for (auto _ : state) {
        for (int i = 0; i < lookups; ++i) {
            hostent* e = gethashCacheEnt(h.keys[static_cast<size_t>(i) % h.keys.size()].c_str());
            missing += e == nullptr;
            benchmark::DoNotOptimize(e);
        }
    }
    state.counters["missing"] = missing;
    resetHostentFile_();
}

void BM_HashCacheLookupsBaseline(benchmark::State& state)
{
    const HostsFile& h = hosts();
    std::unordered_map<std::string, hostent> map;
    for (const auto& k : h.keys)
        map.emplace(k, hostent{});
    for (auto _ : state) {
        for (int i = 0; i < lookups; ++i) {
            auto it = map.find(h.keys[static_cast<size_t>(i) % h.keys.size()].c_str());
            benchmark::DoNotOptimize(it);
        }
    }
}

std::string slotName(int i)
{
    return "slot" + std::to_string(i) + ".example.com";
}

// One miss in a full cache: the walk of every slot (names and one alias each).
void BM_FullCacheMiss(benchmark::State& state)
{
    resetHostNSCache_();
    if (initHostNSCache() != 0) {
        state.SkipWithError("no cache");
        return;
    }
    hostNSCacheEnt* slots = hostNSCacheSlots_();
    for (int i = 0; i < hostNSCacheSize; ++i) {
        std::string name = slotName(i);
        std::string alias = "alias" + std::to_string(i);
        in_addr_t a = htonl(0x0a000000u + static_cast<uint32_t>(i));
        char* aliases[] = {alias.data(), nullptr};
        char* addrs[] = {reinterpret_cast<char*>(&a), nullptr};
        hostent h{name.data(), aliases, AF_INET, 4, addrs};
        if (copyHostentToCacheEnt_(&slots[i], &h) != 0) {
            state.SkipWithError("copy failed");
            return;
        }
        slots[i].lastUse = i;
    }
    int found = 0, oldest = 0, freeIdx = 0, result = 0;
    for (auto _ : state) {
        result = findHostNSEntByName_("nosuchhost", &found, &oldest, &freeIdx);
        benchmark::DoNotOptimize(result);
    }
    state.counters["full"] = result == 2 ? 1 : 0;
    resetHostNSCache_();
}

void BM_FullCacheMissBaseline(benchmark::State& state)
{
    std::vector<std::string> names;
    std::vector<std::string> aliases;
    for (int i = 0; i < hostNSCacheSize; ++i) {
        names.push_back(slotName(i));
        aliases.push_back("alias" + std::to_string(i));
    }
    for (auto _ : state) {
        int hit = -1;
        for (int i = 0; i < hostNSCacheSize && hit < 0; ++i) {
            if (strcasecmp(names[static_cast<size_t>(i)].c_str(), "nosuchhost") == 0 ||
                strcasecmp(aliases[static_cast<size_t>(i)].c_str(), "nosuchhost") == 0)
                hit = i;
        }
        benchmark::DoNotOptimize(hit);
    }
}

} // namespace

BENCHMARK(BM_HashCacheBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashCacheBuildBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashCacheLookups)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashCacheLookupsBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullCacheMiss)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullCacheMissBaseline)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
