// Grid host-information reply figures: a reply of 5000 rows by 20 attributes
// (values in turn an int, a double, a string and a signed 64-bit value)
// decoded with xdr_puxHostInfoReply and freed, beside the limit of the same
// work: a plain reader of the same bytes (ntohl and memcpy, no checks) that
// makes the same allocations, one per string and one per array, and frees them.
// ZOR_BENCH_GRIDHOST_ROWS sets another row count.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/plainxdr.h"
#include "grid/support/xdr/hostrec.h"

namespace {

// A multiple of 4, so each row holds five values of each kind.
constexpr int kAttrs = 20;

// A count outside 1 to 1000000 is not cut to the limit but replaced: "2000000" gives 5000, as does
// text that is no number.
const int rowCount = [] {
    const char* env = std::getenv("ZOR_BENCH_GRIDHOST_ROWS");
    const long n = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return n > 0 && n <= 1000000 ? static_cast<int>(n) : 5000;
}();

// The reply's body, encoded once by the codec from a reply built in memory.
const std::vector<char>& body()
{
    static const std::vector<char> bytes = [] {
        std::vector<std::string> names, hosts, texts;
        for (int j = 0; j < kAttrs; ++j)
            names.push_back("attribute" + std::to_string(j));
        std::vector<char*> namePtrs;
        // Pointers are taken only once names is full, since a growing vector moves its strings,
        // and with them the short texts stored inside the string objects.
        for (auto& n : names)
            namePtrs.push_back(n.data());
        namePtrs.push_back(nullptr);
        std::vector<hostInfoRow> rows(static_cast<size_t>(rowCount) + 1);
        std::vector<typedValue> values(static_cast<size_t>(rowCount) * kAttrs);
        // The rows keep pointers into these strings, so the vectors must not grow while they are
        // filled. texts needs only five per row: 25000 of the 100000 reserved for 5000 rows.
        hosts.reserve(rowCount);
        texts.reserve(static_cast<size_t>(rowCount) * kAttrs);
        for (int i = 0; i < rowCount; ++i) {
            hosts.push_back("host" + std::to_string(i) + ".cluster.example");
            typedValue* v = &values[static_cast<size_t>(i) * kAttrs];
            for (int j = 0; j < kAttrs; ++j) {
                // Row 3, for example, starts with 0, 0.75, "value-5" and -3145728 (-3 times 2 to
                // the 20th).
                switch (j % 4) {
                case 0: v[j].tag = tvInt; v[j].v.i = i * j; break;
                case 1: v[j].tag = tvDouble; v[j].v.d = i * 0.25; break;
                case 2:
                    texts.push_back("value-" + std::to_string(i + j));
                    v[j].tag = tvString;
                    v[j].v.str = texts.back().data();
                    break;
                default: v[j].tag = tvInt64; v[j].v.ll = -static_cast<int64_t>(i) << 20; break;
                }
            }
            rows[i] = {hosts.back().data(), i % 3, v};
        }
        puxHostInfoReply reply{kAttrs, namePtrs.data(), rowCount, rows.data()};
        const int estimate = puxHostInfoReplyXdrSize(&reply);
        std::vector<char> buf(static_cast<size_t>(estimate) + kMsgHeaderSize);
        XDR xdrs;
        xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        msgHeader hdr{};
        initHeader(&hdr);
        hdr.opCode = 36;
        if (!xdr_encodeMsg(&xdrs, &reply, &hdr, xdr_puxHostInfoReply))
            std::abort();
        const u_int len = xdr_getpos(&xdrs);
        xdr_destroy(&xdrs);
        // Cut the header off, so that the bytes start at the attribute count, where both decoders
        // begin. len is a position in the whole buffer and so includes the header.
        return std::vector<char>(buf.begin() + kMsgHeaderSize, buf.begin() + len);
    }();
    return bytes;
}

// ---- the baseline: trusted bytes, the same allocations --------------------

void plainDecode(const char* p, puxHostInfoReply* r)
{
    // Counts and lengths are used as they stand, so only bytes from body() may come in here.
    // getWord and getText move p past what they read, which ties the order of these calls to the
    // record's layout.
    r->attrCount = static_cast<int32_t>(getWord(p));
    r->attrNames = static_cast<char**>(calloc(static_cast<size_t>(r->attrCount) + 1, sizeof(char*)));
    for (int32_t j = 0; j < r->attrCount; ++j)
        r->attrNames[j] = getText(p);
    r->rowCount = static_cast<int32_t>(getWord(p));
    r->rows = static_cast<hostInfoRow*>(calloc(static_cast<size_t>(r->rowCount) + 1, sizeof(hostInfoRow)));
    for (int32_t i = 0; i < r->rowCount; ++i) {
        const char* start = p;
        // start is taken before getWord moves p, so the row's length covers its own length word: a
        // row of length 400 ends 400 bytes after start.
        const char* end = start + getWord(p);
        hostInfoRow& row = r->rows[i];
        row.hostName = getText(p);
        row.number = static_cast<int32_t>(getWord(p));
        row.values = static_cast<typedValue*>(calloc(static_cast<size_t>(r->attrCount), sizeof(typedValue)));
        for (int32_t j = 0; j < r->attrCount; ++j) {
            typedValue& v = row.values[j];
            v.tag = static_cast<int32_t>(getWord(p));
            switch (v.tag) {
            case tvInt: v.v.i = static_cast<int32_t>(getWord(p)); break;
            case tvString: v.v.str = getText(p); break;
            // The low word comes first here, the high word first in a double. lo has its own
            // statement because the operands of | are evaluated in no fixed order. -3145728 is
            // read as 0xFFD00000, then 0xFFFFFFFF.
            case tvInt64: {
                const uint64_t lo = getWord(p);
                v.v.ll = static_cast<int64_t>((static_cast<uint64_t>(getWord(p)) << 32) | lo);
                break;
            }
            // Any other tag is read as a double. 0.75 is the words 0x3FE80000 and 0, and memcpy
            // keeps those bits where a cast would convert the number.
            default: {
                const uint64_t hi = getWord(p);
                const uint64_t u = (hi << 32) | getWord(p);
                memcpy(&v.v.d, &u, 8);
                break;
            }
            }
        }
        // Go on by the row's stated length, not by where the last value ended.
        p = end;
    }
}

// Frees from the inside out, as each pointer must be read before the block holding it goes. Only
// tvString values own a block. The record r itself stays with the caller.
void plainFree(puxHostInfoReply* r)
{
    for (int32_t i = 0; i < r->rowCount; ++i) {
        for (int32_t j = 0; j < r->attrCount; ++j)
            if (r->rows[i].values[j].tag == tvString)
                free(r->rows[i].values[j].v.str);
        free(r->rows[i].values);
        free(r->rows[i].hostName);
    }
    free(r->rows);
    for (int32_t j = 0; j < r->attrCount; ++j)
        free(r->attrNames[j]);
    free(r->attrNames);
}

void BM_HostInfoReplyDecodeFree(benchmark::State& state)
{
    // A copy, because xdrmem_create takes a non-const pointer; it is made before the loop and so
    // is not timed.
    std::vector<char> bytes = body();
    for (auto _ : state) {
        XDR xdrs;
        xdrmem_create(&xdrs, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
        msgHeader hdr{};
        initHeader(&hdr);
        puxHostInfoReply reply{};
        if (!xdr_puxHostInfoReply(&xdrs, &reply, &hdr) || reply.rowCount != rowCount)
            std::abort();
        benchmark::DoNotOptimize(reply.rows);
        xdr_destroy(&xdrs);
        xdr_freeRecord(xdr_puxHostInfoReply, &reply, &hdr);
    }
    state.counters["rows"] = rowCount;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_HostInfoReplyDecodeFreeBaseline(benchmark::State& state)
{
    std::vector<char> bytes = body();
    for (auto _ : state) {
        puxHostInfoReply reply{};
        plainDecode(bytes.data(), &reply);
        if (reply.rowCount != rowCount)
            std::abort();
        // Keeps the compiler from dropping the decoding, whose results are otherwise only freed.
        benchmark::DoNotOptimize(reply.rows);
        plainFree(&reply);
    }
    state.counters["rows"] = rowCount;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK(BM_HostInfoReplyDecodeFree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostInfoReplyDecodeFreeBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
