// Grid recovery figures: the differences recovery computes between the
// backups of a client holding 10 000 allocations and 10 000 containers and
// what the kernel reports after a reconnect (one allocation in ten grown, one
// in ten shrunk, one in a hundred gone; one container in ten with a new
// state, one in a hundred finished), beside the limit of the same work: the
// same keys looked up in std::unordered_map tables of the same records.
// ZOR_BENCH_GRIDRECOVER_COUNT sets another count of allocations and containers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "grid/api/kernel/recoverdata.h"

namespace {

const int recordCount = [] {
    const char* env = std::getenv("ZOR_BENCH_GRIDRECOVER_COUNT");
    const long n = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return n > 0 && n <= 1000000 ? static_cast<int>(n) : 10000;
}();

char* s(const char* text) { return const_cast<char*>(text); }

struct source {
    std::vector<std::string> ids;
    std::vector<std::string> hostNames;
    allocSpec spec{s(""), s("project"), s(""), s(""), 0, 0, 0, 0, 0, nullptr};
    // What the client was told, and what the kernel reports afterwards.
    std::vector<nameCount> regHosts, freshHosts;
    std::vector<attributeList> attrs;
    std::vector<allocInfo> regAllocs, freshAllocs;
    std::vector<containerInfo> regContainers, freshContainers;
    allocList regList{}, freshList{};
    containerList regCList{}, freshCList{};
    recoverTables tables{};
};

const source& src()
{
    static source* made = [] {
        auto* sp = new source;
        source& r = *sp;
        const size_t n = static_cast<size_t>(recordCount);
        for (size_t i = 0; i < n; ++i) {
            r.ids.push_back("alloc-" + std::to_string(i));
            r.hostNames.push_back("host" + std::to_string(i % 997) + ".cluster.example");
        }
        r.regHosts.resize(n);
        r.freshHosts.resize(n);
        r.attrs.assign(n, attributeList{0, nullptr});
        for (size_t i = 0; i < n; ++i) {
            char* id = const_cast<char*>(r.ids[i].c_str());
            char* host = const_cast<char*>(r.hostNames[i].c_str());
            r.regHosts[i] = {host, 4};
            r.freshHosts[i] = {host, i % 10 == 1 ? 6 : i % 10 == 2 ? 2 : 4};
            r.regAllocs.push_back({id, &r.spec, 1, &r.regHosts[i], &r.attrs[i], {0, nullptr}, s(""), s("")});
            if (i % 100 != 3)
                r.freshAllocs.push_back({id, &r.spec, 1, &r.freshHosts[i], &r.attrs[i], {0, nullptr}, s(""), s("")});
            containerInfo c{};
            c.id = id;
            c.int2 = 2;
            c.text4 = host;
            r.regContainers.push_back(c);
            c.int2 = i % 10 == 4 ? 5 : 2;
            if (i % 100 != 5)
                r.freshContainers.push_back(c);
        }
        r.regList = {static_cast<int32_t>(r.regAllocs.size()), r.regAllocs.data()};
        r.freshList = {static_cast<int32_t>(r.freshAllocs.size()), r.freshAllocs.data()};
        r.regCList = {static_cast<int32_t>(r.regContainers.size()), r.regContainers.data()};
        r.freshCList = {static_cast<int32_t>(r.freshContainers.size()), r.freshContainers.data()};
        if (recoverTablesCreate(&r.tables) != 0 || recoverTablesInit(&r.tables, &r.regList, &r.regCList) != 0)
            std::abort();
        return sp;
    }();
    return *made;
}

void BM_RecoverDifferences(benchmark::State& state)
{
    const source& r = src();
    char client[] = "bench-client";
    size_t events = 0;
    for (auto _ : state) {
        recoverDiff d;
        if (recoverTablesDiff(&r.tables, &r.freshList, &r.freshCList, nullptr, 0, client, false, &d) != 0)
            std::abort();
        events = d.grants.size() + d.released.size() + d.containerStates.size();
        benchmark::DoNotOptimize(events);
    }
    state.counters["events"] = static_cast<double>(events);
}

// The limit: the same look-ups and comparisons in standard hash maps of the
// backed-up slots and states, collecting the same number of differences.
void BM_RecoverDifferencesBaseline(benchmark::State& state)
{
    const source& r = src();
    std::unordered_map<std::string, int> slots;
    std::unordered_map<std::string, int> states;
    for (const auto& a : r.regAllocs)
        slots[a.text1] = a.hosts[0].number;
    for (const auto& c : r.regContainers)
        states[c.id] = c.int2;
    size_t events = 0;
    for (auto _ : state) {
        std::vector<const char*> changed;
        std::unordered_map<std::string, bool> seenA, seenC;
        for (const auto& a : r.freshAllocs) {
            auto it = slots.find(a.text1);
            seenA[a.text1] = true;
            if (it == slots.end() || it->second != a.hosts[0].number)
                changed.push_back(a.text1);
        }
        for (const auto& [id, v] : slots)
            if (seenA.find(id) == seenA.end())
                changed.push_back(id.c_str());
        for (const auto& c : r.freshContainers) {
            auto it = states.find(c.id);
            seenC[c.id] = true;
            if (it == states.end() || it->second != c.int2)
                changed.push_back(c.id);
        }
        for (const auto& [id, v] : states)
            if (seenC.find(id) == seenC.end())
                changed.push_back(id.c_str());
        events = changed.size();
        benchmark::DoNotOptimize(events);
    }
    state.counters["events"] = static_cast<double>(events);
}

}  // namespace

BENCHMARK(BM_RecoverDifferences)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecoverDifferencesBaseline)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
