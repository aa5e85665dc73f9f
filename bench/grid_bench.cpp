// Grid library container figures: 1 000 000 host-name keys added to a host-name
// hashTab (from its smallest size, so every growth is in the figure) and then
// each looked up, beside the limit of the same work: a std::unordered_map with
// the same keys, filled from empty and searched. ZOR_BENCH_GRID_KEYS sets another
// key count (the smoke runs of the test build take 10 000).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "grid/support/core/hashtab.h"

namespace {

const int keyCount = [] {
    const char* env = std::getenv("ZOR_BENCH_GRID_KEYS");
    const long n = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return n > 0 && n <= 100000000 ? static_cast<int>(n) : 1000000;
}();

// Distinct short names with a domain behind them, in a scattered order.
const std::vector<std::string>& hostKeys()
{
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v;
        v.reserve(keyCount);
        for (int i = 0; i < keyCount; ++i)
            v.push_back("node" + std::to_string(static_cast<long long>(i) * 7919 % 1000003) +
                        ".cluster.example");
        return v;
    }();
    return k;
}

void* tag(size_t i)
{
    return reinterpret_cast<void*>(i + 1);
}

hashTab* filledTab()
{
    const auto& k = hostKeys();
    hashTab* t = h_createHostTab(0);
    for (size_t i = 0; i < k.size(); ++i)
        h_addEnt(t, k[i].c_str(), tag(i));
    return t;
}

void BM_GridHostHashAdd(benchmark::State& state)
{
    const auto& k = hostKeys();
    for (auto _ : state) {
        hashTab* t = h_createHostTab(0);
        for (size_t i = 0; i < k.size(); ++i)
            benchmark::DoNotOptimize(h_addEnt(t, k[i].c_str(), tag(i)));
        state.PauseTiming();
        state.counters["growths"] = t->growths;
        state.counters["buckets"] = t->size;
        h_freeTabKeepValues(t);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * keyCount);
}

void BM_GridHostHashAddBaseline(benchmark::State& state)
{
    const auto& k = hostKeys();
    for (auto _ : state) {
        std::unordered_map<std::string, void*> map;
        for (size_t i = 0; i < k.size(); ++i)
            benchmark::DoNotOptimize(map.try_emplace(k[i], tag(i)));
        state.PauseTiming();
        map = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * keyCount);
}

void BM_GridHostHashGet(benchmark::State& state)
{
    const auto& k = hostKeys();
    static hashTab* t = filledTab();
    size_t found = 0;
    for (auto _ : state)
        for (const auto& key : k)
            found += h_getEnt(t, key.c_str()) != nullptr;
    if (found != static_cast<size_t>(state.iterations()) * k.size())
        state.SkipWithError("a key was not found");
    state.SetItemsProcessed(state.iterations() * keyCount);
}

void BM_GridHostHashGetBaseline(benchmark::State& state)
{
    const auto& k = hostKeys();
    static const std::unordered_map<std::string, void*> map = [&] {
        std::unordered_map<std::string, void*> m;
        for (size_t i = 0; i < k.size(); ++i)
            m.emplace(k[i], tag(i));
        return m;
    }();
    size_t found = 0;
    for (auto _ : state)
        for (const auto& key : k)
            found += map.find(key) != map.end();
    if (found != static_cast<size_t>(state.iterations()) * k.size())
        state.SkipWithError("a key was not found");
    state.SetItemsProcessed(state.iterations() * keyCount);
}

} // namespace

BENCHMARK(BM_GridHostHashAdd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridHostHashAddBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridHostHashGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridHostHashGetBaseline)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
