// Grid record figures: the registration reply of a client holding 10 000
// allocations and 10 000 containers (with its 10 000-entry host table) decoded
// from one body and freed again, beside the limit of the same work: one pass
// over the same words with ntohl and the same number of heap blocks taken and
// released (the count our decode makes, checked by a counting allocator in
// optimised builds; the sanitizer build counts nothing).
// ZOR_BENCH_GRIDRECORDS_COUNT sets another count of allocations and containers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/allocount.h"
#include "grid/support/xdr/allocgrant.h"

namespace {

const int recordCount = [] {
    const char* env = std::getenv("ZOR_BENCH_GRIDRECORDS_COUNT");
    const long n = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return n > 0 && n <= 1000000 ? static_cast<int>(n) : 10000;
}();

char* s(const char* text) { return const_cast<char*>(text); }

// The reply's source records: every allocation with its allocSpec, one
// host with one attribute and one text; every container with its containerSpec (one
// environment text), one process entry and two ints; per allocation a host
// list of one host.
struct source {
    std::vector<std::string> ids;
    std::vector<std::string> hostNames;
    char* env[1] = {s("PATH=/usr/bin:/bin")};
    char* hostList[1] = {s("list-entry")};
    namedValue value{s("slots"), {tvInt, {}}};
    allocSpec spec{s("normal"), s("project"), s("user"), s("app"), 1, 0, 0, 4, 0, nullptr};
    containerSpec cspec{};
    procInfoEntry entry{{1, 2, 3, 4}};
    int32_t ints[2] = {5, 6};
    std::vector<nameCount> hosts;
    std::vector<attributeList> attrs;
    std::vector<allocInfo> allocs;
    std::vector<containerInfo> containers;
    std::vector<allocHosts> tableItems;
    std::vector<int32_t> tableInts;
    registerReply reply{};
    // Heap blocks a decode of the reply takes.
    long expectedAllocs = 0;
};

const source& src()
{
    static const source* made = [] {
        auto* sp = new source;
        source& r = *sp;
        const size_t n = static_cast<size_t>(recordCount);
        r.value.value.v.i = 8;
        r.cspec.first = s("/usr/bin/worker");
        r.cspec.fourth = s("/var/tmp");
        r.cspec.fourthInt = 120;
        r.cspec.strings = {1, r.env};
        for (puxRlimit& l : r.cspec.limits)
            l = {-1, -1};
        r.ids.reserve(n);
        r.hostNames.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            r.ids.push_back("alloc-" + std::to_string(i));
            r.hostNames.push_back("host" + std::to_string(i % 997) + ".cluster.example");
        }
        r.hosts.resize(n);
        r.attrs.resize(n);
        r.allocs.resize(n);
        r.containers.resize(n);
        r.tableItems.resize(n);
        r.tableInts.assign(n, 1);
        for (size_t i = 0; i < n; ++i) {
            char* id = const_cast<char*>(r.ids[i].c_str());
            char* host = const_cast<char*>(r.hostNames[i].c_str());
            r.hosts[i] = {host, static_cast<int32_t>(i % 64)};
            r.attrs[i] = {1, &r.value};
            r.allocs[i] = {id, &r.spec, 1, &r.hosts[i], &r.attrs[i], {1, r.hostList}, s("queue"), s("state")};
            containerInfo& c = r.containers[i];
            c.id = id;
            c.text3 = s("running");
            c.text4 = host;
            c.text5 = s("user");
            c.long6 = static_cast<int32_t>(i);
            c.text8 = s("cmd");
            c.spec = &r.cspec;
            c.text12 = s("cwd");
            c.proc = {{1, 2, 3, 4}, 1, &r.entry, 2, r.ints, 0};
            c.text21 = s("last");
            r.tableItems[i] = {id, s("x"), 1, 1, &r.hosts[i]};
        }
        r.reply.client = {s("bench-client"), s(""), nullptr, 0, 0};
        r.reply.allocs = {recordCount, r.allocs.data()};
        r.reply.containers = {recordCount, r.containers.data()};
        r.reply.hosts = {recordCount, r.tableItems.data(), r.tableInts.data()};
        // Per allocation: three texts, the allocSpec and its four texts, the two
        // host arrays, the host name, the attribute array and name, the text
        // list and its text. Per container: seven texts, the containerSpec, its four
        // texts, its list and text, the two process arrays. Per table entry:
        // two texts, the host array, the host name. Then the two texts of the
        // echoed client, the allocation, container, table and int arrays.
        r.expectedAllocs = static_cast<long>(n) * (15 + 16 + 4) + 2 + 2 + 2;
        return sp;
    }();
    return *made;
}

// The reply's body, encoded once by the codec into its estimate.
const std::vector<char>& body()
{
    static const std::vector<char> bytes = [] {
        registerReply* reply = const_cast<registerReply*>(&src().reply);
        const int estimate = registerReplyXdrSize(reply);
        std::vector<char> buf(static_cast<size_t>(estimate));
        XDR xdrs;
        xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        msgHeader hdr{};
        initHeader(&hdr);
        if (!xdr_registerReply(&xdrs, reply, &hdr))
            std::abort();
        buf.resize(xdr_getpos(&xdrs));
        xdr_destroy(&xdrs);
        return buf;
    }();
    return bytes;
}

void countAllocs(benchmark::State& state, long before, long expected)
{
    state.counters["expected_allocs"] = static_cast<double>(expected);
    if (!kCounting)
        return;
    const long per = (allocCount.load() - before) / static_cast<long>(state.iterations());
    state.counters["allocs"] = static_cast<double>(per);
}

void BM_RegistrationReplyDecodeFree(benchmark::State& state)
{
    std::vector<char> data = body();
    const long before = allocCount.load();
    for (auto _ : state) {
        XDR xdrs;
        xdrmem_create(&xdrs, data.data(), static_cast<u_int>(data.size()), XDR_DECODE);
        msgHeader hdr{};
        initHeader(&hdr);
        registerReply reply{};
        if (!xdr_registerReply(&xdrs, &reply, &hdr) || reply.allocs.count != recordCount ||
            reply.containers.count != recordCount || reply.hosts.count != recordCount)
            std::abort();
        xdr_destroy(&xdrs);
        xdr_freeRecord(xdr_registerReply, &reply, &hdr);
    }
    countAllocs(state, before, src().expectedAllocs);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

// The limit: every word read once with ntohl, and the same number of blocks
// (of 24 bytes, about the size of the decode's texts) taken and released.
void BM_RegistrationReplyBaseline(benchmark::State& state)
{
    std::vector<char> data = body();
    const long blocks = src().expectedAllocs;
    std::vector<void*> held(static_cast<size_t>(blocks));
    const long before = allocCount.load();
    for (auto _ : state) {
        uint32_t sum = 0;
        for (size_t at = 0; at + 4 <= data.size(); at += 4) {
            uint32_t w = 0;
            memcpy(&w, data.data() + at, 4);
            sum += ntohl(w);
        }
        benchmark::DoNotOptimize(sum);
        for (long i = 0; i < blocks; ++i) {
            held[static_cast<size_t>(i)] = malloc(24);
            benchmark::DoNotOptimize(held[static_cast<size_t>(i)]);
        }
        for (long i = 0; i < blocks; ++i)
            free(held[static_cast<size_t>(i)]);
    }
    countAllocs(state, before, blocks);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

}  // namespace

BENCHMARK(BM_RegistrationReplyDecodeFree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistrationReplyBaseline)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
