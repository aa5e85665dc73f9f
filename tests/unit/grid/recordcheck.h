// Checks shared by the container and allocation record tests, on top of the
// codec harness: the wire form of a containerSpec and of a double, the
// header's options word after each stream operation, and a watch on the
// largest heap block taken while a decode runs.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "grid/support/xdr/containerrec.h"
#include "tests/unit/grid/xdrharness.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocation hooks (its header is not shipped with
// every compiler; the runtime exports the call).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
#endif

namespace gridrec {

using gridxdr::Bytes;
using gridxdr::encodeBody;
using gridxdr::peerHeader;

// The names the container and allocation tests knew these by.
inline msgHeader versionHeader(int32_t version) { return peerHeader(version); }

// An XDR double: eight bytes, the high-order word first.
inline gridxdr::Wire& dbl(gridxdr::Wire& w, double d)
{
    uint64_t bits = 0;
    memcpy(&bits, &d, sizeof bits);
    return w.u32(static_cast<uint32_t>(bits >> 32)).u32(static_cast<uint32_t>(bits));
}

// The wire form of a containerSpec: first, fourth, fourthInt, second, secondInt, third,
// the string list, the limit count and `limits` limits, each in a frame.
inline void specWire(gridxdr::Wire& w, const containerSpec& spec, int limits = kContainerLimitCount)
{
    auto text = [](const char* t) { return t != nullptr ? t : ""; };
    w.str(text(spec.first)).str(text(spec.fourth)).i32(spec.fourthInt).str(text(spec.second));
    w.i32(spec.secondInt).str(text(spec.third)).i32(spec.strings.count);
    for (int32_t i = 0; i < spec.strings.count; ++i)
        w.str(spec.strings.strings[i]);
    w.i32(limits);
    for (int i = 0; i < limits; ++i) {
        // A count above 8 is followed by as many frames, the ninth of zeros.
        const puxRlimit lim = i < kContainerLimitCount ? spec.limits[i] : puxRlimit{0, 0};
        w.frame([&](gridxdr::Wire& f) { f.u64(static_cast<uint64_t>(lim.soft)).u64(static_cast<uint64_t>(lim.hard)); });
    }
}

// Runs `fn` over `rec` in each stream operation with the header's options
// word holding `start`, and expects the word to hold `start` again after each.
template <class R>
void expectOptionsRestored(gridxdr::Routine<R> fn, R* rec, int32_t start)
{
    msgHeader h = peerHeader(6);
    h.options = start;
    const Bytes body = gridxdr::encodeBody(fn, rec, &h);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(h.options, start) << "after encode";
    R back;
    memset(static_cast<void*>(&back), 0, sizeof back);
    ASSERT_EQ(gridxdr::decodeBytes(body, fn, &back, &h), 1);
    EXPECT_EQ(h.options, start) << "after decode";
    xdr_freeRecord(fn, &back, &h);
    EXPECT_EQ(h.options, start) << "after free";
}

// The largest heap block requested since the last reset (sanitizer builds).
class LargestAlloc {
public:
    static bool available()
    {
#if defined(__SANITIZE_ADDRESS__)
        return true;
#else
        return false;
#endif
    }
    static void reset() { largest().store(0); }
    static size_t get() { return largest().load(); }
    static void install()
    {
#if defined(__SANITIZE_ADDRESS__)
        static const bool once = [] {
            __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree);
            return true;
        }();
        (void)once;
#endif
    }

private:
    static std::atomic<size_t>& largest()
    {
        static std::atomic<size_t> value{0};
        return value;
    }
    static void onMalloc(const volatile void*, size_t size)
    {
        size_t seen = largest().load();
        while (size > seen && !largest().compare_exchange_weak(seen, size)) {
        }
    }
    static void onFree(const volatile void*) {}
};

// Decoding `body` with `fn` fails, leaves nothing allocated, and no block
// larger than the body itself (plus a small fixed record) was requested.
template <class R>
void expectRefusedSmall(const Bytes& body, gridxdr::Routine<R> fn, msgHeader hdr = peerHeader(6))
{
    if (!LargestAlloc::available())
        GTEST_SKIP() << "needs the sanitizer build's allocation hooks";
    LargestAlloc::install();
    R rec;
    memset(static_cast<void*>(&rec), 0, sizeof rec);
    LargestAlloc::reset();
    EXPECT_EQ(gridxdr::decodeBytes(body, fn, &rec, &hdr), 0);
    // The watch saw the body's own copy, and nothing much larger.
    EXPECT_GE(LargestAlloc::get(), body.size());
    EXPECT_LE(LargestAlloc::get(), body.size() + 512);
    EXPECT_EQ(gridxdr::leakedNow(), 0);
}

// Decoding `body` with `fn` succeeds: a count of 0 or less in it is an empty
// list that sizes nothing; the record frees to nothing.
template <class R>
void expectReadsEmpty(const Bytes& body, gridxdr::Routine<R> fn, msgHeader hdr = peerHeader(6))
{
    R rec;
    memset(static_cast<void*>(&rec), 0, sizeof rec);
    unsigned pos = 0;
    EXPECT_EQ(gridxdr::decodeBytes(body, fn, &rec, &hdr, &pos), 1);
    EXPECT_EQ(pos, body.size()) << "the whole body is read";
    xdr_freeRecord(fn, &rec, &hdr);
    EXPECT_EQ(gridxdr::leakedNow(), 0);
}

}  // namespace gridrec
