// Test harness for the grid message codecs: a byte builder that writes golden
// messages by hand from the wire layout (independent of the codecs), decode and
// encode helpers over exactly-sized buffers, the truncation sweep (every prefix
// of a valid body must fail cleanly, leaving nothing allocated) and the
// estimate check (encoding into exactly estimate + 28 bytes succeeds).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "grid/support/xdr/msgxdr.h"
#include "tests/unit/testutil.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace gridxdr {

using Bytes = std::vector<uint8_t>;

// Big-endian words, padded strings and self-counting frames, appended by hand.
class Wire {
public:
    Wire& u32(uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            b_.push_back(static_cast<uint8_t>(v >> shift));
        return *this;
    }
    Wire& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    // A 64-bit value: the low-order word first, then the high-order word.
    Wire& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
    // Raw bytes with zero padding to a multiple of four.
    Wire& padded(std::string_view data)
    {
        b_.insert(b_.end(), data.begin(), data.end());
        while (b_.size() % 4 != 0)
            b_.push_back(0);
        return *this;
    }
    // An XDR string: length word, bytes, padding.
    Wire& str(std::string_view s) { return u32(static_cast<uint32_t>(s.size())).padded(s); }
    // A frame whose count word counts itself and what `body` writes.
    Wire& frame(const std::function<void(Wire&)>& body)
    {
        Wire inner;
        body(inner);
        u32(static_cast<uint32_t>(inner.b_.size() + 4));
        b_.insert(b_.end(), inner.b_.begin(), inner.b_.end());
        return *this;
    }
    Wire& raw(const Bytes& data)
    {
        b_.insert(b_.end(), data.begin(), data.end());
        return *this;
    }
    // The 28-byte header as the library sends it.
    Wire& header(int32_t opCode, int32_t length, int32_t version = 6, int32_t status = 0)
    {
        return i32(version).i32(opCode).i32(length).i32(0).i32(status).i32(0).i32(0);
    }
    const Bytes& bytes() const { return b_; }

private:
    Bytes b_;
};

template <class R>
using Routine = int (*)(XDR*, R*, msgHeader*);

// A header as received from a current peer (version 6).
inline msgHeader peerHeader()
{
    msgHeader h{};
    initHeader(&h);
    return h;
}
// A header as received from a peer of `version`.
inline msgHeader peerHeader(int32_t version)
{
    msgHeader h = peerHeader();
    h.version = version;
    return h;
}

// Decodes `bytes` into `rec` from a heap copy of exactly that size (so the
// sanitizers see any read past it); `*pos` gets the position reached.
template <class R>
int decodeBytes(const Bytes& bytes, Routine<R> fn, R* rec, msgHeader* hdr = nullptr,
                unsigned* pos = nullptr)
{
    msgHeader own = peerHeader();
    std::vector<char> buf(bytes.begin(), bytes.end());
    char* data = buf.empty() ? nullptr : buf.data();
    XDR xdrs;
    xdrmem_create(&xdrs, data, static_cast<u_int>(buf.size()), XDR_DECODE);
    int rc = fn(&xdrs, rec, hdr != nullptr ? hdr : &own);
    if (pos != nullptr)
        *pos = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    return rc;
}

// Encodes a whole message around `rec` into a buffer of `cap` bytes; returns
// whether it succeeded and puts the message bytes in *out.
template <class R>
int encodeMessage(Routine<R> fn, R* rec, size_t cap, Bytes* out, int32_t opCode = 0)
{
    std::vector<char> buf(cap);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(cap), XDR_ENCODE);
    msgHeader hdr{};
    initHeader(&hdr);
    hdr.opCode = opCode;
    int rc = xdr_encodeMsg(&xdrs, rec, &hdr, fn);
    if (rc == 1 && out != nullptr)
        out->assign(buf.begin(), buf.begin() + xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return rc;
}

// Encodes `rec` alone (no message header) under `hdr` into a buffer of `cap`
// bytes; empty when the encode fails.
template <class R>
Bytes encodeBody(Routine<R> fn, R* rec, msgHeader* hdr, size_t cap = 1 << 16)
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

// The estimate check: the message fits in exactly estimate + 28 bytes. Gives
// the body (the message without its header) for comparison with golden bytes.
template <class R>
Bytes expectFitsEstimate(Routine<R> fn, R* rec, int estimate)
{
    Bytes msg;
    EXPECT_EQ(encodeMessage(fn, rec, static_cast<size_t>(estimate) + kMsgHeaderSize, &msg), 1)
        << "does not fit estimate " << estimate;
    if (msg.size() < static_cast<size_t>(kMsgHeaderSize))
        return {};
    return Bytes(msg.begin() + kMsgHeaderSize, msg.end());
}

// Blocks the heap holds that nothing points to any more (0 without the
// sanitizers, which then check at exit only).
inline int leakedNow()
{
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check();
#else
    return 0;
#endif
}

// Bytes the heap holds right now (0 without the sanitizers, whose leak check
// the sweeps stand on).
inline size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return testutil::heapInUse();
#else
    return 0;
#endif
}

// leakedNow() for one step of a sweep that began when the heap held `before`
// bytes: a heap back at exactly that size kept nothing of the step, so the
// full leak check (a scan of the whole heap, the sweeps' main cost) runs only
// when the sizes differ.
inline int leakedSince(size_t before)
{
    return heapInUse() == before ? 0 : leakedNow();
}

// Who releases what a failed decode allocated: the routine itself, or (for the
// few routines whose callers free the enclosing record) the caller.
enum class Release { Self, Caller };

// The truncation sweep: every proper prefix of `body` fails to decode; then
// (after the caller's free pass where the routine leaves it to the caller) the
// record is dropped and nothing may be left allocated. The whole body decodes.
template <class R>
void sweepTruncations(const Bytes& body, Routine<R> fn, Release release = Release::Self,
                      msgHeader hdr = peerHeader())
{
    for (size_t len = 0; len < body.size(); ++len) {
        SCOPED_TRACE("prefix of " + std::to_string(len) + " bytes");
        R rec;
        memset(static_cast<void*>(&rec), 0, sizeof rec);
        Bytes prefix(body.begin(), body.begin() + static_cast<long>(len));
        const size_t before = heapInUse();
        msgHeader h = hdr;
        EXPECT_EQ(decodeBytes(prefix, fn, &rec, &h), 0);
        if (release == Release::Caller)
            xdr_freeRecord(fn, &rec, &h);
        memset(static_cast<void*>(&rec), 0, sizeof rec);
        EXPECT_EQ(leakedSince(before), 0);
    }
    R rec;
    memset(static_cast<void*>(&rec), 0, sizeof rec);
    msgHeader h = hdr;
    EXPECT_EQ(decodeBytes(body, fn, &rec, &h), 1);
    xdr_freeRecord(fn, &rec, &h);
}

// The whole round of a record routine: `rec` encodes within its estimate +
// 28 bytes (the message header is version 6) to exactly `want`, `want` decodes
// under `hdr` to its end into a record that `same` accepts, that record encodes
// to the same bytes again, and every prefix of `want` fails cleanly (the
// truncation sweep).
template <class R, class Same>
void checkCodec(Routine<R> fn, R rec, int estimate, const Bytes& want, Same same,
                Release release = Release::Self, msgHeader hdr = peerHeader())
{
    EXPECT_EQ(expectFitsEstimate(fn, &rec, estimate), want);
    R back;
    memset(static_cast<void*>(&back), 0, sizeof back);
    msgHeader h = hdr;
    unsigned pos = 0;
    ASSERT_EQ(decodeBytes(want, fn, &back, &h, &pos), 1);
    EXPECT_EQ(pos, want.size()) << "the decode stops short of the body";
    same(back);
    msgHeader again = hdr;
    EXPECT_EQ(encodeBody(fn, &back, &again), want) << "the decoded record encodes otherwise";
    xdr_freeRecord(fn, &back, &h);
    sweepTruncations(want, fn, release, hdr);
}

// Runs a decoder that returns its record (or NULL) over `bytes`, from a heap
// copy of exactly that size.
template <class Decode>
auto decodeRecord(const Bytes& bytes, Decode decode, msgHeader hdr = peerHeader())
{
    std::vector<char> buf(bytes.begin(), bytes.end());
    XDR xdrs;
    xdrmem_create(&xdrs, buf.empty() ? nullptr : buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    auto* rec = decode(&xdrs, &hdr);
    xdr_destroy(&xdrs);
    return rec;
}

// The sweep for the decoders that return their record: every proper prefix of
// `body` gives NULL with nothing left allocated; the whole body decodes.
// `decode` takes a stream and a header and returns the record or NULL,
// `release` frees a record it returned.
template <class Decode, class Free>
void sweepDecoder(const Bytes& body, Decode decode, Free release, msgHeader hdr = peerHeader())
{
    for (size_t len = 0; len <= body.size(); ++len) {
        SCOPED_TRACE("prefix of " + std::to_string(len) + " bytes");
        const size_t before = heapInUse();
        auto* rec = decodeRecord(Bytes(body.begin(), body.begin() + static_cast<long>(len)), decode, hdr);
        if (len < body.size()) {
            EXPECT_EQ(rec, nullptr);
        } else {
            EXPECT_NE(rec, nullptr);
        }
        release(rec);
        EXPECT_EQ(leakedSince(before), 0);
    }
}

}  // namespace gridxdr
