// Grid message codec figures: a 10 000-entry attributeList encoded as one
// message (estimate, one buffer of estimate + 28 bytes, header written last)
// and decoded back, beside the limit of the same work: a plain writer of the
// same bytes with memcpy and htonl into one buffer, and a plain reader making
// the same allocations (one per string, one for the array). The allocation
// counters (optimised builds; the sanitizer build counts nothing) show one
// encode buffer and one allocation per string and array.
// ZOR_BENCH_GRIDXDR_ITEMS sets another entry count.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/allocount.h"
#include "bench/plainxdr.h"
#include "grid/support/xdr/msgxdr.h"

namespace {

// An unset, non-numeric, zero, negative or larger than 10000000 setting falls back to 10000, so
// the rest of the code can rely on at least one entry.
const int itemCount = [] {
    const char* env = std::getenv("ZOR_BENCH_GRIDXDR_ITEMS");
    const long n = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return n > 0 && n <= 10000000 ? static_cast<int>(n) : 10000;
}();

// Names and values of the list: every fourth value a string, the others an
// int, a signed 64-bit value and a double in turn.
struct source {
    // Backing storage for the char pointers in items: a copied source would still point into the
    // strings of the one it was copied from.
    std::vector<std::string> names;
    std::vector<std::string> texts;
    std::vector<namedValue> items;
    attributeList list{};
    // Number of entries tagged tvString, which the decode benches add to their expected
    // allocations; 2500 for 10000 entries.
    int stringValues = 0;
};

// Builds the list once, on first call, and hands the same read-only data to every bench.
const source& src()
{
    static const source s = [] {
        source s;
        s.names.reserve(itemCount);
        s.texts.reserve(itemCount);
        s.items.resize(itemCount);
        for (int i = 0; i < itemCount; ++i) {
            s.names.push_back("attribute." + std::to_string(i));
            s.texts.push_back("value-" + std::to_string(i * 31));
        }
        // Pointers are taken in a second loop, once both string vectors have stopped growing,
        // because a reallocation would move short strings along with their characters.
        for (int i = 0; i < itemCount; ++i) {
            namedValue& nv = s.items[i];
            nv.name = const_cast<char*>(s.names[i].c_str());
            switch (i % 4) {
            case 0: nv.value.tag = tvInt; nv.value.v.i = i; break;
            // Negated before the shift, so entry 1 holds -1048576 (0xFFFFFFFFFFF00000) and its two
            // halves differ, which makes a swapped word order show up in the byte comparison.
            case 1: nv.value.tag = tvInt64; nv.value.v.ll = -static_cast<int64_t>(i) << 20; break;
            case 2: nv.value.tag = tvDouble; nv.value.v.d = i * 0.5; break;
            default: nv.value.tag = tvString; nv.value.v.str = const_cast<char*>(s.texts[i].c_str()); ++s.stringValues; break;
            }
        }
        s.list.count = itemCount;
        s.list.items = s.items.data();
        return s;
    }();
    return s;
}

// The codec's message: estimate, one buffer, encode; the caller frees it.
char* encodeList(const attributeList* list, u_int* len)
{
    // The estimate covers the body only, so the header size is added both to the allocation and to
    // the limit given to the stream.
    const int estimate = attributeListXdrSize(list);
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(estimate) + kMsgHeaderSize));
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(estimate) + kMsgHeaderSize, XDR_ENCODE);
    msgHeader hdr{};
    initHeader(&hdr);
    // Has to agree with the fixed header words in plainEncode, since encoded() compares the header
    // bytes too.
    hdr.opCode = 1;
    if (!xdr_encodeMsg(&xdrs, const_cast<attributeList*>(list), &hdr, xdr_attributeList))
        std::abort();
    *len = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    return buf;
}

// ---- the baseline: the same bytes with memcpy and htonl --------------------

inline char* putWord(char* p, uint32_t v)
{
    v = htonl(v);
    memcpy(p, &v, 4);
    return p + 4;
}

// Writes a length word, the characters without their terminator, then zeros up to a multiple of
// four. "attribute.0" has 11 characters, so it takes 4 + 11 + 1 = 16 bytes.
inline char* putText(char* p, const char* s)
{
    const uint32_t n = static_cast<uint32_t>(strlen(s));
    p = putWord(p, n);
    memcpy(p, s, n);
    // The outer modulo turns a pad of 4 into 0 when the length is already a multiple of four: n =
    // 8 gives 0, n = 5 gives 3.
    const uint32_t pad = (4 - n % 4) % 4;
    // The buffer comes from malloc, so padding left unwritten would hold arbitrary bytes and break
    // the comparison in encoded().
    memset(p + n, 0, pad);
    return p + n + pad;
}

// Leaves room for the header, writes the count and the entries, then goes back to fill in the
// header. Nothing checks cap on the way, so it must cover the header plus the whole body. The
// caller frees the result.
char* plainEncode(const attributeList* list, size_t cap, u_int* len)
{
    char* buf = static_cast<char*>(malloc(cap));
    char* p = putWord(buf + kMsgHeaderSize, static_cast<uint32_t>(list->count));
    for (int32_t i = 0; i < list->count; ++i) {
        const namedValue& nv = list->items[i];
        // The entry's length word is skipped here and filled in once its end is known.
        char* frame = p;
        p = putText(p + 4, nv.name);
        p = putWord(p, static_cast<uint32_t>(nv.value.tag));
        switch (nv.value.tag) {
        case tvInt: p = putWord(p, static_cast<uint32_t>(nv.value.v.i)); break;
        case tvInt64: {
            const uint64_t u = static_cast<uint64_t>(nv.value.v.ll);
            // A 64-bit integer goes out low word first, whereas a double below goes high word
            // first; plainDecode reads them in the same orders.
            p = putWord(putWord(p, static_cast<uint32_t>(u)), static_cast<uint32_t>(u >> 32));
            break;
        }
        case tvDouble: {
            uint64_t u;
            memcpy(&u, &nv.value.v.d, 8);
            p = putWord(putWord(p, static_cast<uint32_t>(u >> 32)), static_cast<uint32_t>(u));
            break;
        }
        default: p = putText(p, nv.value.v.str); break;
        }
        // The length counts its own four bytes. Entry 0 gives 4 + 16 for the name + 4 for the tag
        // + 4 for the int = 28.
        putWord(frame, static_cast<uint32_t>(p - frame));
    }
    // The body length excludes the header and is only known now, which is why the header comes
    // last.
    const uint32_t body = static_cast<uint32_t>(p - buf - kMsgHeaderSize);
    const uint32_t hdr[7] = {6, 1, body, 0, 0, 0, 0};
    char* h = buf;
    for (uint32_t w : hdr)
        h = putWord(h, w);
    *len = static_cast<u_int>(p - buf);
    return buf;
}

// Reads a list this bench wrote (trusted bytes: the limit, no checks).
void plainDecode(const char* body, attributeList* list)
{
    const char* p = body;
    list->count = static_cast<int32_t>(getWord(p));
    list->items = static_cast<namedValue*>(calloc(static_cast<size_t>(list->count), sizeof(namedValue)));
    for (int32_t i = 0; i < list->count; ++i) {
        namedValue& nv = list->items[i];
        // Kept before getWord moves p, because the entry length is measured from the length word
        // itself.
        const char* start = p;
        const char* end = start + getWord(p);
        nv.name = getText(p);
        nv.value.tag = static_cast<int32_t>(getWord(p));
        switch (nv.value.tag) {
        case tvInt: nv.value.v.i = static_cast<int32_t>(getWord(p)); break;
        case tvInt64: {
            // The low word is read in its own statement: two reads inside one expression would
            // have no fixed order.
            const uint64_t lo = getWord(p);
            nv.value.v.ll = static_cast<int64_t>((static_cast<uint64_t>(getWord(p)) << 32) | lo);
            break;
        }
        case tvDouble: {
            const uint64_t hi = getWord(p);
            const uint64_t u = (hi << 32) | getWord(p);
            memcpy(&nv.value.v.d, &u, 8);
            break;
        }
        default: nv.value.v.str = getText(p); break;
        }
        p = end;
    }
}

// Releases what plainDecode allocated: the strings first, as their pointers live in the array,
// then the array. Only tvString entries own a value string; the other tags hold numbers.
void plainFree(attributeList* list)
{
    for (int32_t i = 0; i < list->count; ++i) {
        free(list->items[i].name);
        if (list->items[i].value.tag == tvString)
            free(list->items[i].value.v.str);
    }
    free(list->items);
    list->items = nullptr;
    list->count = 0;
}

// The two encoders must write the same bytes, or the baseline measures other work.
const std::vector<char>& encoded()
{
    // Encoded once and kept, header included; the benches take their byte counts and decode input
    // from it. Lengths are compared first, so memcmp stays within both messages.
    static const std::vector<char> bytes = [] {
        u_int len = 0, plainLen = 0;
        char* ours = encodeList(&src().list, &len);
        char* plain = plainEncode(&src().list, static_cast<size_t>(attributeListXdrSize(&src().list)) + kMsgHeaderSize,
                                  &plainLen);
        if (len != plainLen || memcmp(ours, plain, len) != 0)
            std::abort();
        std::vector<char> v(ours, ours + len);
        free(ours);
        free(plain);
        return v;
    }();
    return bytes;
}

// Reports allocations per iteration since before, next to the expected number. Call it after the
// timing loop, when the iteration count is final.
void countAllocs(benchmark::State& state, long before, long expected)
{
    if (!kCounting)
        return;
    // Integer division drops stray allocations fewer than the iterations: 1005 over 1000
    // iterations reports 1.
    const long per = (allocCount.load() - before) / static_cast<long>(state.iterations());
    state.counters["allocs"] = static_cast<double>(per);
    state.counters["expected_allocs"] = static_cast<double>(expected);
}

void BM_AttributeListEncode(benchmark::State& state)
{
    const attributeList* list = &src().list;
    // Forces the one-time encoding and check now, so that their allocations fall before the
    // counter is read.
    encoded();
    const long before = allocCount.load();
    for (auto _ : state) {
        u_int len = 0;
        char* buf = encodeList(list, &len);
        benchmark::DoNotOptimize(buf);
        free(buf);
    }
    countAllocs(state, before, 1);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(encoded().size()));
}

void BM_AttributeListEncodeBaseline(benchmark::State& state)
{
    const attributeList* list = &src().list;
    // Computed once outside the loop, so the baseline does not pay for the size estimate that
    // encodeList makes on each call.
    const size_t cap = static_cast<size_t>(attributeListXdrSize(list)) + kMsgHeaderSize;
    encoded();
    const long before = allocCount.load();
    for (auto _ : state) {
        u_int len = 0;
        char* buf = plainEncode(list, cap, &len);
        benchmark::DoNotOptimize(buf);
        free(buf);
    }
    countAllocs(state, before, 1);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(encoded().size()));
}

void BM_AttributeListDecode(benchmark::State& state)
{
    // The header is cut off because both decoders start at the entry count.
    std::vector<char> body(encoded().begin() + kMsgHeaderSize, encoded().end());
    const long before = allocCount.load();
    for (auto _ : state) {
        XDR xdrs;
        xdrmem_create(&xdrs, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
        msgHeader hdr{};
        initHeader(&hdr);
        attributeList list{};
        if (!xdr_attributeList(&xdrs, &list, &hdr))
            std::abort();
        benchmark::DoNotOptimize(list.items);
        xdr_destroy(&xdrs);
        // Releasing the decoded list is kept out of the measured time, here and in the baseline.
        state.PauseTiming();
        xdr_freeRecord(xdr_attributeList, &list, &hdr);
        state.ResumeTiming();
    }
    // One array, one name per entry and one text per string value: 1 + 10000 + 2500 = 12501 at the
    // default count.
    countAllocs(state, before, 1 + itemCount + src().stringValues);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void BM_AttributeListDecodeBaseline(benchmark::State& state)
{
    std::vector<char> body(encoded().begin() + kMsgHeaderSize, encoded().end());
    const long before = allocCount.load();
    // Works on the same body bytes as the codec bench and expects the same allocation count, so
    // the two figures differ only in decoding cost.
    for (auto _ : state) {
        attributeList list{};
        plainDecode(body.data(), &list);
        benchmark::DoNotOptimize(list.items);
        state.PauseTiming();
        plainFree(&list);
        state.ResumeTiming();
    }
    countAllocs(state, before, 1 + itemCount + src().stringValues);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

}  // namespace

BENCHMARK(BM_AttributeListEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AttributeListEncodeBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AttributeListDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AttributeListDecodeBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
