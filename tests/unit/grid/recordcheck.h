// Checks shared by the container and allocation record tests, on top of the
// codec harness: a body encoded under a header of a given version, the whole
// round of a record (estimate, golden bytes, decode, truncation sweep), the
// header's options word after each stream operation, and a watch on the
// largest heap block taken while a decode runs.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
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

inline msgHeader versionHeader(int32_t version)
{
    msgHeader h{};
    initHeader(&h);
    h.version = version;
    return h;
}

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

// Encodes `rec` alone (no message header) under `hdr` into a buffer of `cap`
// bytes; empty when the encode fails.
template <class R>
Bytes encodeBody(gridxdr::Routine<R> fn, R* rec, msgHeader* hdr, size_t cap = 1 << 16)
{
    std::vector<char> buf(cap);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(cap), XDR_ENCODE);
    const int rc = fn(&xdrs, rec, hdr);
    Bytes out;
    if (rc == 1)
        out.assign(buf.begin(), buf.begin() + xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return out;
}

// The whole round of a record: it encodes to `want` within estimate + 28
// bytes (the message header is version 6), those bytes decode to a record that
// `same` accepts, that record encodes to the same bytes again, and every
// proper prefix fails with nothing left allocated.
template <class R, class Same>
void roundTrip(gridxdr::Routine<R> fn, R rec, int estimate, const Bytes& want, Same same)
{
    EXPECT_EQ(gridxdr::expectFitsEstimate(fn, &rec, estimate), want);
    R back;
    memset(static_cast<void*>(&back), 0, sizeof back);
    ASSERT_EQ(gridxdr::decodeBytes(want, fn, &back), 1);
    same(back);
    msgHeader h = versionHeader(6);
    EXPECT_EQ(encodeBody(fn, &back, &h), want);
    xdr_freeRecord(fn, &back, nullptr);
    gridxdr::sweepTruncations(want, fn);
}

// Runs `fn` over `rec` in each stream operation with the header's options
// word holding `start`, and expects the word to hold `start` again after each.
template <class R>
void expectOptionsRestored(gridxdr::Routine<R> fn, R* rec, int32_t start)
{
    msgHeader h = versionHeader(6);
    h.options = start;
    const Bytes body = encodeBody(fn, rec, &h);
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
void expectRefusedSmall(const Bytes& body, gridxdr::Routine<R> fn, msgHeader hdr = versionHeader(6))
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

// Runs an event decoder over `bytes` (an exactly sized heap copy).
template <class V>
V* decodeEvent(const Bytes& bytes, V* (*decoder)(XDR*, msgHeader*), msgHeader hdr = versionHeader(6))
{
    std::vector<char> buf(bytes.begin(), bytes.end());
    XDR xdrs;
    xdrmem_create(&xdrs, buf.empty() ? nullptr : buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    V* ev = decoder(&xdrs, &hdr);
    xdr_destroy(&xdrs);
    return ev;
}

// The truncation sweep of an event decoder: every proper prefix gives NULL
// with nothing left allocated; the whole body gives a record (released
// through `destroy`).
template <class V, class D>
void sweepEvent(const Bytes& body, V* (*decoder)(XDR*, msgHeader*), D destroy, msgHeader hdr = versionHeader(6))
{
    for (size_t len = 0; len < body.size(); ++len) {
        SCOPED_TRACE("prefix of " + std::to_string(len) + " bytes");
        EXPECT_EQ(decodeEvent(Bytes(body.begin(), body.begin() + static_cast<long>(len)), decoder, hdr), nullptr);
        EXPECT_EQ(gridxdr::leakedNow(), 0);
    }
    V* ev = decodeEvent(body, decoder, hdr);
    EXPECT_NE(ev, nullptr);
    destroy(ev);
}

}  // namespace gridrec
