// Codec and table figures: encode and decode of a host-information reply of 1000
// hosts and of a cluster-information reply, in time per record and bytes per
// second; h_addEnt_ and h_getEnt_ at 100 000 keys. Each figure has a baseline of
// the same work at the machine's limit: the same XDR words written or read as
// plain big-endian stores and loads, and std::unordered_map with the same keys.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/util/hash.h"
#include "comm/wire/header.h"
#include "comm/wire/qev_cluster.h"
#include "comm/wire/qev_host.h"

namespace {

// The fixtures size their arrays from these counts, and the same counts divide the times into
// per-record figures, so changing one changes both together.
constexpr int hostCount = 1000;
constexpr int nIndices = 11;
constexpr int clusterCount = 64;
constexpr int keyCount = 100000;

// Each encode, decode and free cycle starts from its own header, because the codecs take it by
// non-const pointer. Both directions use the same version, so the decoder reads the layout the
// encoder wrote.
VAKHeader header26()
{
    VAKHeader h{};
    h.version = 26;
    return h;
}

// The name tables of the replies: 32 resources, 8 types, 8 models.
struct Tables {
    nameTables t{};
    // Owns the text that `t` and `resources` point into. A copied Tables would still point at the
    // strings of its source, so the fixtures holding one are handed out by reference.
    std::vector<std::string> names;
    std::vector<char*> resources;
    Tables()
    {
        names.reserve(48);
        for (int i = 0; i < 32; ++i)
            names.push_back("res" + std::to_string(i));
        for (int i = 0; i < 8; ++i)
            names.push_back("TYPE" + std::to_string(i));
        for (int i = 0; i < 8; ++i)
            names.push_back("MODEL" + std::to_string(i));
        // Pointers are taken only once all 48 names are in place. A name added after this could
        // reallocate the vector and leave them dangling.
        for (int i = 0; i < 32; ++i)
            resources.push_back(names[static_cast<size_t>(i)].data());
        t.nResources = 32;
        t.resourceNames = resources.data();
        t.nTypes = 8;
        t.nModels = 8;
        for (int i = 0; i < 8; ++i) {
            // The names lie in one run: resources at 0 to 31, types at 32 to 39, models at 40 to
            // 47. For i = 3 this takes names[35] "TYPE3" and names[43] "MODEL3", with factor 4.0.
            t.typeNames[i] = names[static_cast<size_t>(32 + i)].data();
            t.modelNames[i] = names[static_cast<size_t>(40 + i)].data();
            t.cpuFactors[i] = 1.0f + static_cast<float>(i);
        }
    }
};

// A host-information reply of `hostCount` hosts, each with run windows,
// thresholds and one bitmap word, no topology.
struct HostReply {
    Tables tables;
    std::vector<shortHInfo> hosts{static_cast<size_t>(hostCount)};
    // One flat array holds the thresholds of all hosts, 11 to a host, so those of host 2 start at
    // element 22. The parentheses matter here and below: in braces, the count and the fill value
    // could be taken as a list of two elements.
    std::vector<float> thresholds = std::vector<float>(static_cast<size_t>(hostCount) * nIndices, 1.5f);
    // Two words per host: host 3 has element 6 as its first bitmap and element 7 as its second.
    std::vector<int32_t> bitmaps = std::vector<int32_t>(static_cast<size_t>(hostCount) * 2, 0x5);
    char windows[8] = "-";
    hostInfoReply reply{};
    HostReply()
    {
        for (int i = 0; i < hostCount; ++i) {
            shortHInfo& h = hosts[static_cast<size_t>(i)];
            std::snprintf(h.hostName, sizeof h.hostName, "node%04d.cluster.example", i);
            // The remainder keeps the index below the 8 types and 8 models of the tables: host 13
            // gets index 5.
            h.typeIndex = i % 8;
            h.modelIndex = i % 8;
            h.valueA = 8;
            h.valueB = 16384;
            h.resourceMask = 0x5;
            h.runWindows = windows;
            h.thresholds = &thresholds[static_cast<size_t>(i) * nIndices];
            h.nBitmapWords = 1;
            h.resourceBitmap = &bitmaps[static_cast<size_t>(i) * 2];
            h.resourceBitmap2 = &bitmaps[static_cast<size_t>(i) * 2 + 1];
            h.bitmapWordsMax = 1;
        }
        // The reply only borrows the arrays of this object, so they must not be resized, nor the
        // object moved, once these pointers are set.
        reply.nHosts = hostCount;
        reply.nIndices = nIndices;
        reply.tables = &tables.t;
        reply.hosts = hosts.data();
    }
};

// A cluster-information reply of `clusterCount` clusters, each with two administrators and one
// bitmap word apiece for resources, types and models. As in HostReply, the records point into
// arrays that the object owns.
struct ClusterReply {
    Tables tables;
    std::vector<shortClusterInfo> clusters{static_cast<size_t>(clusterCount)};
    std::vector<int32_t> ids = std::vector<int32_t>(static_cast<size_t>(clusterCount) * 2, 0);
    std::vector<char*> adminNames;
    // Three words per cluster: cluster 5 uses elements 15, 16 and 17 for resources, types and
    // models. One word is enough for each, as the largest bit count set below is 32.
    std::vector<int32_t> words = std::vector<int32_t>(static_cast<size_t>(clusterCount) * 3, 0x3);
    char admin[16] = "zoradmin";
    clusterInfoReply reply{};
    ClusterReply()
    {
        // All entries share the one `admin` buffer, so a write through any of them would change
        // every administrator's name.
        adminNames.assign(static_cast<size_t>(clusterCount) * 2, admin);
        for (int i = 0; i < clusterCount; ++i) {
            shortClusterInfo& c = clusters[static_cast<size_t>(i)];
            std::snprintf(c.clusterName, sizeof c.clusterName, "cluster%02d", i);
            std::snprintf(c.masterName, sizeof c.masterName, "master%02d.example", i);
            std::snprintf(c.managerName, sizeof c.managerName, "zoradmin");
            c.nAdmins = 2;
            c.adminIds = &ids[static_cast<size_t>(i) * 2];
            c.adminNames = &adminNames[static_cast<size_t>(i) * 2];
            c.resourceBits = 32;
            c.resourceBitmap = &words[static_cast<size_t>(i) * 3];
            c.typeBits = 8;
            c.typeBitmap = &words[static_cast<size_t>(i) * 3 + 1];
            c.modelBits = 8;
            c.modelBitmap = &words[static_cast<size_t>(i) * 3 + 2];
            std::snprintf(c.clusterText, sizeof c.clusterText, "text");
        }
        reply.nClusters = clusterCount;
        reply.tables = &tables.t;
        reply.clusters = clusters.data();
    }
};

// Encodes a record outside any timing, to give the decode figure its input and the baseline its
// size. It has no benchmark state to report to, so a failure ends the process.
template <class R>
std::vector<char> encodeOnce(R& rec, bool_t (*codec)(XDR*, R*, VAKHeader*))
{
    std::vector<char> buf(4u << 20);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    VAKHeader h = header26();
    if (!codec(&x, &rec, &h)) {
        std::fprintf(stderr, "bench_codecs: encode failed\n");
        std::exit(1);
    }
    // The stream position is the encoded length. It is read before the stream is destroyed, and
    // the 4 MiB buffer is cut down to it.
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

// The buffer is allocated once, outside the loop, while the stream is made anew on each pass so
// that writing starts again at offset 0.
template <class R>
void encodeBench(benchmark::State& state, R& rec, bool_t (*codec)(XDR*, R*, VAKHeader*), int records)
{
    std::vector<char> buf(4u << 20);
    size_t bytes = 0;
    for (auto _ : state) {
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        VAKHeader h = header26();
        if (!codec(&x, &rec, &h))
            state.SkipWithError("encode failed");
        bytes = xdr_getpos(&x);
        benchmark::DoNotOptimize(buf.data());
        xdr_destroy(&x);
    }
    state.SetItemsProcessed(state.iterations() * records);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

template <class R>
void decodeBench(benchmark::State& state, const std::vector<char>& wire, nameTables* tables,
                 bool_t (*codec)(XDR*, R*, VAKHeader*), int records)
{
    // xdrmem_create takes a non-const pointer even for decoding, so the shared wire bytes are
    // copied once, before timing starts.
    std::vector<char> buf = wire;
    for (auto _ : state) {
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
        VAKHeader h = header26();
        // The record is zeroed on each pass because standard XDR routines allocate where a pointer
        // is null and otherwise write through it. The tables pointer has to be set again after
        // that, before the codec runs.
        R out{};
        out.tables = tables;
        if (!codec(&x, &out, &h))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out);
        xdr_destroy(&x);
        // What the decode allocated goes back outside the timed part (a long run
        // would otherwise grow without bound).
        state.PauseTiming();
        // With XDR_FREE the same codec walks the record and releases its memory instead of moving
        // bytes, so the stream needs no buffer.
        XDR fx;
        xdrmem_create(&fx, nullptr, 0, XDR_FREE);
        codec(&fx, &out, &h);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * records);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

// The limit of an XDR encoder: the same number of bytes written as big-endian
// words from a source of the same size.
void wordStoreBench(benchmark::State& state, size_t bytes, int records)
{
    // XDR data comes in units of four bytes, so the division drops nothing from an encoded reply.
    const size_t words = bytes / 4;
    std::vector<uint32_t> src(words, 0x01020304u);
    std::vector<uint32_t> dst(words);
    for (auto _ : state) {
        // Adding the index gives each word its own value, so the loop is more than a repeated
        // constant: word 2 is 0x01020306 before the byte swap.
        for (size_t i = 0; i < words; ++i)
            dst[i] = htonl(src[i] + static_cast<uint32_t>(i));
        // Together these two calls make the stores observable. Without them the compiler could
        // drop the loop, as nothing reads `dst`.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * records);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(words * 4));
}

// The three figures of one reply (encode, decode, the word-store baseline) on one
// record kept for the process and the bytes it encodes to.
template <class Fixture, class R>
struct ReplyFigures {
    // Built on first use and kept until the process ends, since the reply points into the fixture
    // itself.
    static Fixture& fixture()
    {
        static Fixture f;
        return f;
    }
    static const std::vector<char>& wire(bool_t (*codec)(XDR*, R*, VAKHeader*))
    {
        // Encoded only once per instantiation, with the codec of the first call; a different codec
        // passed later would have no effect.
        static const std::vector<char> w = encodeOnce(fixture().reply, codec);
        return w;
    }
    // The lambdas copy `codec` and `records`, as they run long after this call has returned. The
    // fixture and its wire bytes are built when a figure first runs, before its timed loop.
    static void add(const std::string& name, bool_t (*codec)(XDR*, R*, VAKHeader*), int records)
    {
        benchmark::RegisterBenchmark((name + "Encode").c_str(), [=](benchmark::State& state) {
            encodeBench(state, fixture().reply, codec, records);
        });
        benchmark::RegisterBenchmark((name + "Decode").c_str(), [=](benchmark::State& state) {
            static nameTables tables;
            decodeBench(state, wire(codec), &tables, codec, records);
        });
        benchmark::RegisterBenchmark((name + "Baseline").c_str(), [=](benchmark::State& state) {
            wordStoreBench(state, wire(codec).size(), records);
        });
    }
};

// Initialising this constant registers the figures before main starts, which is needed because
// BENCHMARK_MAIN leaves no place for such calls. The comma operator keeps the order, host figures
// first.
const bool replyFiguresAdded =
    (ReplyFigures<HostReply, hostInfoReply>::add("BM_HostInfoReply", xdr_hostInfoReply, hostCount),
     ReplyFigures<ClusterReply, clusterInfoReply>::add("BM_ClusterInfoReply", xdr_clusterInfoReply, clusterCount),
     true);

const std::vector<std::string>& keys()
{
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v;
        v.reserve(keyCount);
        // The multiplier scatters the numbers (i = 127 gives 1005713 % 1000003 = 5710) without
        // repeats, as the modulus is prime and larger than keyCount. The largest product,
        // 791892081, fits an int; a keyCount beyond about 271000 would overflow it.
        for (int i = 0; i < keyCount; ++i)
            v.push_back("node" + std::to_string(i * 7919 % 1000003) + ".cluster.example");
        return v;
    }();
    return k;
}

// h_addEnt_ of 100 000 keys into a fresh table, then freeing it: time per key.
void BM_HashAdd(benchmark::State& state)
{
    // Fetched before the loop so that building the strings is not timed.
    const auto& k = keys();
    for (auto _ : state) {
        hTab tab{};
        h_initTab_(&tab, 0);
        for (const auto& key : k)
            benchmark::DoNotOptimize(h_addEnt_(&tab, key.c_str(), nullptr));
        // Freeing is kept out of the timing, so the figure covers setting up the table and the
        // insertions.
        state.PauseTiming();
        h_freeTabPlain_(&tab);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * keyCount);
}

void BM_HashAddBaseline(benchmark::State& state)
{
    const auto& k = keys();
    for (auto _ : state) {
        // Starts empty with no reserve, so the rehashing on the way to 100 000 keys is part of the
        // time.
        std::unordered_map<std::string, void*> map;
        for (const auto& key : k)
            benchmark::DoNotOptimize(map.try_emplace(key, nullptr));
        state.PauseTiming();
        map.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * keyCount);
}

// h_getEnt_ of every key of a table of 100 000: time per key.
void BM_HashGet(benchmark::State& state)
{
    const auto& k = keys();
    // Filled on the first call and kept for later ones, as the library may call this function
    // several times to settle the iteration count.
    static hTab tab = [&] {
        hTab t{};
        h_initTab_(&t, 0);
        for (const auto& key : k)
            h_addEnt_(&t, key.c_str(), nullptr);
        return t;
    }();
    // Looks up keys that were all inserted, in insertion order, so the figure says nothing about
    // the cost of a miss.
    for (auto _ : state)
        for (const auto& key : k)
            benchmark::DoNotOptimize(h_getEnt_(&tab, key.c_str()));
    state.SetItemsProcessed(state.iterations() * keyCount);
}

void BM_HashGetBaseline(benchmark::State& state)
{
    const auto& k = keys();
    // The same keys in the same order as in BM_HashGet, also built once and untimed.
    static const std::unordered_map<std::string, void*> map = [&] {
        std::unordered_map<std::string, void*> m;
        for (const auto& key : k)
            m.emplace(key, nullptr);
        return m;
    }();
    for (auto _ : state)
        for (const auto& key : k)
            benchmark::DoNotOptimize(map.find(key));
    state.SetItemsProcessed(state.iterations() * keyCount);
}

}  // namespace

// One iteration handles all 100 000 keys, hence milliseconds: 10 ms per iteration means 100 ns per
// key.
BENCHMARK(BM_HashAdd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashAddBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashGetBaseline)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
