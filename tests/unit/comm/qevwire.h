// Test helpers for the QEV body codecs: expected bytes written word by word
// from the wire layout, decoding streams over them, and encoding into bytes.
#pragma once
#include <rpc/xdr.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "comm/wire/header.h"
#include "comm/wire/qev_host.h"

namespace qevtest {

using Bytes = std::vector<uint8_t>;

// Big-endian XDR words, strings and frames appended in order.
struct Wire {
    Bytes b;
    Wire& w(uint32_t x)
    {
        for (int s = 24; s >= 0; s -= 8) {
            b.push_back(static_cast<uint8_t>(x >> s));
        }
        return *this;
    }
    Wire& i(int32_t x) { return w(static_cast<uint32_t>(x)); }
    Wire& f(float x)
    {
        uint32_t u = 0;
        memcpy(&u, &x, 4);
        return w(u);
    }
    // Length word, the bytes, zero padding to a multiple of 4.
    Wire& s(const std::string& t)
    {
        w(static_cast<uint32_t>(t.size()));
        return bytes(t.data(), t.size());
    }
    Wire& bytes(const void* p, size_t n)
    {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        while (b.size() % 4 != 0) {
            b.push_back(0);
        }
        return *this;
    }
    // One length-prefixed element: a word holding 4 + the element's size.
    Wire& frame(const Wire& inner)
    {
        w(static_cast<uint32_t>(4 + inner.b.size()));
        b.insert(b.end(), inner.b.begin(), inner.b.end());
        return *this;
    }
    Wire& add(const Wire& more)
    {
        b.insert(b.end(), more.b.begin(), more.b.end());
        return *this;
    }
};

// A decoding stream over a copy of the bytes.
struct Decoder {
    Bytes data;
    XDR xdrs;
    explicit Decoder(const Bytes& in) : data(in)
    {
        if (data.empty()) {
            data.reserve(1);
        }
        xdrmem_create(&xdrs, reinterpret_cast<char*>(data.data()), static_cast<u_int>(in.size()), XDR_DECODE);
    }
    u_int pos() { return xdr_getpos(&xdrs); }
};

// The bytes one encode writes; an encode failure fails the test.
// Name tables that count -1 resource names, 4 type names and no models, then
// four type names "a": the counts add up to what follows, but the negative one
// must fail the decode before any name is stored.
inline const Bytes negativeResourceTables = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x04,   // nResources -1, nTypes 4
    0x00, 0x00, 0x00, 0x00,                           // nModels 0
    0x00, 0x00, 0x00, 0x01, 'a', 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 'a', 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 'a', 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 'a', 0x00, 0x00, 0x00,
};

// What a failed name-tables decode leaves: empty tables.
inline void expectEmptyTables(const nameTables& t)
{
    EXPECT_EQ(t.nResources, 0);
    EXPECT_EQ(t.resourceNames, nullptr);
    EXPECT_EQ(t.nTypes, 0);
    EXPECT_EQ(t.typeNames[0], nullptr);
    EXPECT_EQ(t.nModels, 0);
}

// A decoding stdio stream over a copy of the bytes: a stream kind that does
// not tell how many bytes are left, so that only a count's sign and the sizes
// computed from it bound what a decoder allocates.
struct StdioDecoder {
    Bytes data;
    FILE* fp = nullptr;
    XDR xdrs;
    explicit StdioDecoder(const Bytes& in) : data(in)
    {
        data.push_back(0);   // fmemopen needs at least one byte
        fp = fmemopen(data.data(), in.size(), "r");
        EXPECT_NE(fp, nullptr);
        xdrstdio_create(&xdrs, fp, XDR_DECODE);
    }
    ~StdioDecoder()
    {
        xdr_destroy(&xdrs);
        if (fp != nullptr) {
            fclose(fp);
        }
    }
    StdioDecoder(const StdioDecoder&) = delete;
    StdioDecoder& operator=(const StdioDecoder&) = delete;
};

inline Bytes encode(const std::function<bool_t(XDR*)>& fn, size_t size = 65536)
{
    std::vector<char> buf(size);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(size), XDR_ENCODE);
    EXPECT_TRUE(fn(&xdrs));
    return Bytes(buf.begin(), buf.begin() + xdr_getpos(&xdrs));
}

// 1 when the encode succeeds.
inline bool encodes(const std::function<bool_t(XDR*)>& fn, size_t size = 65536)
{
    std::vector<char> buf(size);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(size), XDR_ENCODE);
    return fn(&xdrs) != 0;
}

inline VAKHeader hdrOf(int version)
{
    VAKHeader h{};
    h.version = static_cast<uint8_t>(version);
    return h;
}

// Decodes every proper prefix of `whole` with `decode` (which also releases
// what a success gave it) and expects each to fail; the whole must decode.
inline void everyPrefixFails(const Bytes& whole, const std::function<bool(XDR*)>& decode)
{
    for (size_t n = 0; n < whole.size(); n++) {
        SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
        Decoder d(Bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
        EXPECT_FALSE(decode(&d.xdrs));
    }
    Decoder d(whole);
    EXPECT_TRUE(decode(&d.xdrs));
}

}  // namespace qevtest
