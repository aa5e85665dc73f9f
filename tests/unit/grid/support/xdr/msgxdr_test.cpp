/*
 * Pins the wire format of the message layer, from the 28-byte header and single primitives up to
 * framed attribute lists. Values are encoded through expectFitsEstimate with a size estimate and
 * compared with bytes built by Wire; those bytes are then decoded, compared and released with
 * xdr_freeRecord. Primitives without the three-argument routine form are wrapped in small body
 * routines first. Larger records are built from the smaller ones, so a change to string padding or
 * word order shows up in named values and lists as well. Where a failed decode is inspected, the
 * record must come back empty, leaving the caller nothing to release.
 */
#include "grid/support/xdr/msgxdr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/unit/grid/xdrharness.h"

using gridxdr::Bytes;
using gridxdr::Wire;

namespace {

// Body routines of one primitive each, so the primitives go through the
// message framing like records.
int strBody(XDR* xdrs, char** sp, msgHeader*) { return xdr_nullString(xdrs, sp); }
int u64Body(XDR* xdrs, uint64_t* v, msgHeader*) { return xdr_uint64(xdrs, v); }
int i64Body(XDR* xdrs, int64_t* v, msgHeader*) { return xdr_int64(xdrs, v); }
// The value is 32 bits in memory but 64 bits on the wire.
int longBody(XDR* xdrs, int32_t* v, msgHeader*) { return xdr_long64(xdrs, v); }

// Uses the string's own estimate for the encode, so a case checks the estimate together with the
// bytes.
Bytes encodeBody(gridxdr::Routine<char*> fn, char** rec)
{
    return gridxdr::expectFitsEstimate(fn, rec, stringXdrSize(*rec));
}

TEST(MsgXdr, HeaderOnlyMessageIsTwentyEightBytes)
{
    char buf[64];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    msgHeader hdr{};
    initHeader(&hdr);
    hdr.opCode = 39;
    hdr.options = 6;  // scratch bits never travel
    hdr.reserved3 = 9;
    // With neither record nor routine the message is the header alone: 7 words of 4 bytes, 28 in
    // all. The options and reserved3 set above must not change those bytes.
    ASSERT_EQ(xdr_encodeMsg(&xdrs, nullptr, &hdr, nullptr), 1);
    ASSERT_EQ(xdr_getpos(&xdrs), 28u);
    EXPECT_EQ(Bytes(buf, buf + 28), Wire().header(39, 0).bytes());
    // The length counts the body without the header, so it is 0 here and not 28.
    EXPECT_EQ(hdr.length, 0);
    EXPECT_EQ(xdr_encodeMsg(nullptr, nullptr, &hdr, nullptr), 0);
    EXPECT_EQ(xdr_encodeMsg(&xdrs, nullptr, nullptr, nullptr), 0);
    xdr_destroy(&xdrs);

    // Too small for the header: fails, nothing written past the buffer.
    char small[27];
    // 27 bytes is one short of the header, the closest size that must fail.
    xdrmem_create(&xdrs, small, sizeof small, XDR_ENCODE);
    EXPECT_EQ(xdr_encodeMsg(&xdrs, nullptr, &hdr, nullptr), 0);
    xdr_destroy(&xdrs);
}

TEST(MsgXdr, HeaderDecodesSevenWordsAndClearsScratch)
{
    // Seven distinct positions, mostly with different values, so that swapped fields are noticed.
    // The sixth word is 3, yet options must read 0 after the decode.
    Bytes in = Wire().i32(5).i32(41).i32(12).i32(0).i32(77).i32(3).i32(0).bytes();
    msgHeader hdr{};
    // xdr_header takes two arguments, so the lambda drops the third. The unary plus turns it into
    // a plain function pointer, the form the named routines have when passed.
    ASSERT_EQ(gridxdr::decodeBytes(in, +[](XDR* x, msgHeader* h, msgHeader*) { return xdr_header(x, h); },
                                   &hdr),
              1);
    EXPECT_EQ(hdr.version, 5);
    EXPECT_EQ(hdr.opCode, 41);
    EXPECT_EQ(hdr.length, 12);
    EXPECT_EQ(hdr.status, 77);
    EXPECT_EQ(hdr.options, 0);
    gridxdr::sweepTruncations(in, +[](XDR* x, msgHeader* h, msgHeader*) { return xdr_header(x, h); });
    // One byte short leaves the seventh word incomplete, and the entire header is refused.
    Bytes shortIn(in.begin(), in.end() - 1);
    EXPECT_EQ(gridxdr::decodeBytes(shortIn, +[](XDR* x, msgHeader* h, msgHeader*) { return xdr_header(x, h); },
                                   &hdr),
              0);
}

TEST(MsgXdr, MessageLengthComesFromThePosition)
{
    char* text = const_cast<char*>("abcde");
    Bytes msg;
    // The buffer has 200 bytes, but the length must be what the body routine advanced by: 4 for
    // the length word and "abcde" padded to 8, so 12.
    ASSERT_EQ(gridxdr::encodeMessage(strBody, &text, 200, &msg, 86), 1);
    EXPECT_EQ(msg, Wire().header(86, 12).str("abcde").bytes());
}

TEST(MsgXdr, NullStringTravelsEmptyAndArrivesEmpty)
{
    struct Case { const char* text; Bytes wire; int estimate; };
    // The estimates fit 4 + 4 * ((length + 1) / 4 + 1) with integer division, which may exceed the
    // bytes sent. "abc" gives 4 + 4 * 2 = 12 while 8 travel; "abcd" also gives 12, and "abcdefg"
    // gives 16 for 12 on the wire. They are upper bounds for a buffer, not lengths.
    const Case cases[] = {
        {nullptr, Wire().u32(0).bytes(), 8},
        {"", Wire().u32(0).bytes(), 8},
        {"abc", Wire().str("abc").bytes(), 12},
        {"abcd", Wire().str("abcd").bytes(), 12},
        {"abcdefg", Wire().str("abcdefg").bytes(), 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        char* text = const_cast<char*>(c.text);
        EXPECT_EQ(stringXdrSize(text), c.estimate);
        EXPECT_EQ(encodeBody(strBody, &text), c.wire);
        char* back = nullptr;
        ASSERT_EQ(gridxdr::decodeBytes(c.wire, strBody, &back), 1);
        // Decoding allocates even for a zero length, so readers of a decoded string need no NULL
        // test.
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back, c.text != nullptr ? c.text : "");
        xdr_freeRecord(strBody, &back, nullptr);
        // Freeing clears the caller's pointer, which keeps a second free harmless.
        EXPECT_EQ(back, nullptr);
        gridxdr::sweepTruncations(c.wire, strBody);
    }
}

TEST(MsgXdr, HugeStringLengthFailsWithoutAllocating)
{
    // 40-byte bodies whose string claims far more than is there; a length of
    // 0xFFFFFFFF must not wrap to a zero-byte buffer.
    for (uint32_t len : {0x7FFFFFFFu, 0xFFFFFFFFu, 37u}) {
        SCOPED_TRACE(len);
        Wire w;
        w.u32(len);
        for (int i = 0; i < 9; ++i)
            w.u32(0x41414141);
        ASSERT_EQ(w.bytes().size(), 40u);
        char* back = nullptr;
        EXPECT_EQ(gridxdr::decodeBytes(w.bytes(), strBody, &back), 0);
        EXPECT_EQ(back, nullptr);
    }
}

TEST(MsgXdr, SixtyFourBitValuesLowWordFirst)
{
    uint64_t u = 0x0000000100000002ull;
    // The low word, 2, goes first and the high word, 1, second, the reverse of what XDR's own
    // hyper integers do.
    EXPECT_EQ(gridxdr::expectFitsEstimate(u64Body, &u, 8), Wire().u32(2).u32(1).bytes());
    int64_t s = -1;
    EXPECT_EQ(gridxdr::expectFitsEstimate(i64Body, &s, 8), Wire().u32(0xFFFFFFFF).u32(0xFFFFFFFF).bytes());
    int32_t l = -1;
    // A negative 32-bit value is sign-extended to fill both words.
    Bytes wire = gridxdr::expectFitsEstimate(longBody, &l, 8);
    EXPECT_EQ(wire, Wire().u32(0xFFFFFFFF).u32(0xFFFFFFFF).bytes());

    // Each wire pair is decoded twice: as a 32-bit long, which takes the low word and ignores the
    // high one, and as a 64-bit value, which uses both. For the pair 0xFFFFFFFE, 0 that means -2
    // and 4294967294.
    struct Case { uint32_t lo, hi; int32_t asLong; uint64_t asU64; };
    const Case cases[] = {
        {0xFFFFFFFF, 0xFFFFFFFF, -1, ~0ull},
        {2, 1, 2, 0x100000002ull},              // high word is no sign extension
        {0xFFFFFFFE, 0, -2, 0xFFFFFFFEull},     // nor here: the low word alone
        {0x7FFFFFFF, 0, 0x7FFFFFFF, 0x7FFFFFFFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lo);
        Bytes in = Wire().u32(c.lo).u32(c.hi).bytes();
        int32_t back = 0;
        ASSERT_EQ(gridxdr::decodeBytes(in, longBody, &back), 1);
        EXPECT_EQ(back, c.asLong);
        uint64_t wide = 0;
        ASSERT_EQ(gridxdr::decodeBytes(in, u64Body, &wide), 1);
        EXPECT_EQ(wide, c.asU64);
        gridxdr::sweepTruncations(in, longBody);
    }
}

TEST(MsgXdr, OpaqueBlobRepeatsItsLength)
{
    char data[] = "hello";
    opaqueBlob blob{5, data};
    // Two length words and 5 bytes padded to 8 make 16.
    EXPECT_EQ(opaqueBlobXdrSize(&blob), 16);
    Bytes wire = gridxdr::expectFitsEstimate(xdr_opaqueBlob, &blob, opaqueBlobXdrSize(&blob));
    Bytes want = Wire().u32(5).u32(5).padded("hello").bytes();
    EXPECT_EQ(wire, want);
    EXPECT_EQ(want.size(), 16u);

    opaqueBlob back{};
    ASSERT_EQ(gridxdr::decodeBytes(want, xdr_opaqueBlob, &back), 1);
    ASSERT_EQ(back.length, 5);
    // The blob is bytes with a length, not a C string, so the comparison passes the length and
    // does not rely on a terminator.
    EXPECT_EQ(std::string(back.data, 5), "hello");
    xdr_freeRecord(xdr_opaqueBlob, &back, nullptr);
    EXPECT_EQ(back.data, nullptr);
    EXPECT_EQ(back.length, 0);
    gridxdr::sweepTruncations(want, xdr_opaqueBlob);

    // Lengths that disagree, are negative, or pass the bytes present fail.
    const Bytes bad[] = {
        Wire().u32(5).u32(6).padded("hello!").bytes(),
        Wire().i32(-1).u32(0).bytes(),
        Wire().u32(0x7FFFFFFF).u32(0x7FFFFFFF).u32(0).bytes(),
    };
    for (const auto& in : bad) {
        opaqueBlob b{};
        EXPECT_EQ(gridxdr::decodeBytes(in, xdr_opaqueBlob, &b), 0);
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.length, 0);
    }
    opaqueBlob empty{};
    // An empty blob still sends both length words, 8 bytes, and its data pointer may be null.
    EXPECT_EQ(gridxdr::expectFitsEstimate(xdr_opaqueBlob, &empty, 12), Wire().u32(0).u32(0).bytes());
}

TEST(MsgXdr, TypedValueEveryTag)
{
    struct Case { typedValue tv; Bytes wire; int estimate; };
    // Builds a value from {} and lets the callback set the one union member that belongs to the
    // tag.
    auto tv = [](int32_t tag, auto set) {
        typedValue t{};
        t.tag = tag;
        set(t);
        return t;
    };
    float f = 1.5f;
    uint32_t fbits;
    // Copying the bits with memcpy avoids reading a float through an integer pointer, which the
    // aliasing rules forbid.
    memcpy(&fbits, &f, 4);
    double d = -2.25;
    uint64_t dbits;
    memcpy(&dbits, &d, 8);
    // Types narrower than a word widen to 4 bytes. Word order depends on the tag: 64-bit integers
    // (7, 8) send the low word first, while a double (10) sends the high word first. Tag 12
    // sign-extends its 32-bit value, so -5 is followed by -1. A float is estimated at 12 although
    // 8 bytes travel.
    const Case cases[] = {
        {tv(1, [](typedValue& t) { t.v.c = 'x'; }), Wire().u32(1).u32('x').bytes(), 8},
        {tv(2, [](typedValue& t) { t.v.uc = 200; }), Wire().u32(2).u32(200).bytes(), 8},
        {tv(3, [](typedValue& t) { t.v.s = -3; }), Wire().u32(3).i32(-3).bytes(), 8},
        {tv(4, [](typedValue& t) { t.v.us = 65535; }), Wire().u32(4).u32(65535).bytes(), 8},
        {tv(5, [](typedValue& t) { t.v.i = -70000; }), Wire().u32(5).i32(-70000).bytes(), 8},
        {tv(6, [](typedValue& t) { t.v.ui = 0xF0000000u; }), Wire().u32(6).u32(0xF0000000u).bytes(), 8},
        {tv(7, [](typedValue& t) { t.v.ll = -2; }), Wire().u32(7).u32(0xFFFFFFFE).u32(0xFFFFFFFF).bytes(), 12},
        {tv(8, [](typedValue& t) { t.v.ull = 0x100000002ull; }), Wire().u32(8).u32(2).u32(1).bytes(), 12},
        {tv(9, [](typedValue& t) { t.v.f = 1.5f; }), Wire().u32(9).u32(fbits).bytes(), 12},
        {tv(10, [](typedValue& t) { t.v.d = -2.25; }),
         Wire().u32(10).u32(static_cast<uint32_t>(dbits >> 32)).u32(static_cast<uint32_t>(dbits)).bytes(), 12},
        {tv(11, [](typedValue& t) { t.v.b = 1; }), Wire().u32(11).u32(1).bytes(), 8},
        {tv(12, [](typedValue& t) { t.v.l = -5; }), Wire().u32(12).i32(-5).i32(-1).bytes(), 12},
        {tv(13, [](typedValue& t) { t.v.str = const_cast<char*>("on"); }), Wire().u32(13).str("on").bytes(), 12},
        {tv(13, [](typedValue& t) { t.v.str = nullptr; }), Wire().u32(13).u32(0).bytes(), 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tv.tag);
        typedValue in = c.tv;
        EXPECT_EQ(typedValueXdrSize(&in), c.estimate);
        EXPECT_EQ(gridxdr::expectFitsEstimate(xdr_typedValue, &in, c.estimate), c.wire);
        typedValue back{};
        ASSERT_EQ(gridxdr::decodeBytes(c.wire, xdr_typedValue, &back), 1);
        EXPECT_EQ(back.tag, c.tv.tag);
        // The decoded string has its own storage, so the texts are compared; comparing the unions
        // would compare addresses.
        if (c.tv.tag == tvString) {
            ASSERT_NE(back.v.str, nullptr);
            EXPECT_STREQ(back.v.str, c.tv.v.str != nullptr ? c.tv.v.str : "");
        } else {
            // This covers the whole union, so bytes outside the member in use must match as well.
            EXPECT_EQ(memcmp(&back.v, &c.tv.v, sizeof back.v), 0);
        }
        xdr_freeRecord(xdr_typedValue, &back, nullptr);
        gridxdr::sweepTruncations(c.wire, xdr_typedValue);
    }
}

TEST(MsgXdr, TypedValueUnknownTagsFail)
{
    // The known tags run from 1 to 13, so 0 and 14 lie just outside on either side.
    for (int32_t tag : {0, 14, -1}) {
        SCOPED_TRACE(tag);
        typedValue t{};
        t.tag = tag;
        Bytes msg;
        EXPECT_EQ(gridxdr::encodeMessage(xdr_typedValue, &t, 100, &msg), 0);
        // With no known value to follow, the estimate is the tag word alone.
        EXPECT_EQ(typedValueXdrSize(&t), 4);
        typedValue back{};
        EXPECT_EQ(gridxdr::decodeBytes(Wire().i32(tag).u32(0).u32(0).bytes(), xdr_typedValue, &back), 0);
    }
}

// A frame around one string, then an int after the frame.
struct framed {
    char* text;
    int32_t after;
};
int framedBody(XDR* xdrs, framed* f, msgHeader* hdr)
{
    // Free mode has no bytes and so no frame to walk. The string is the one thing this record
    // owns, so it is released directly.
    if (xdrs->x_op == XDR_FREE)
        return xdr_nullString(xdrs, &f->text);
    return xdr_lenPrefixed(xdrs, &f->text, hdr, strBody) && xdr_int(xdrs, &f->after);
}

TEST(MsgXdr, LenPrefixedCountsItselfAndSkipsToTheEnd)
{
    framed f{const_cast<char*>("abc"), 9};
    // The estimate is 4 + 12 + 4 = 20, while 16 bytes travel. The count word on the wire is 12,
    // its own 4 bytes plus 8 for "abc".
    Bytes wire = gridxdr::expectFitsEstimate(framedBody, &f, 4 + stringXdrSize("abc") + 4);
    EXPECT_EQ(wire, Wire().u32(12).str("abc").i32(9).bytes());

    struct Case { const char* name; Bytes in; int ok; int32_t after; };
    // A frame of 20 holds 4 + 8 bytes of use and two unread words; decoding must skip those to
    // find the 7 behind the frame. A count below 4 cannot even cover itself. A count of 8 leaves 4
    // bytes for a string that needs 8, and must fail although the body goes on.
    const Case cases[] = {
        {"exact", Wire().u32(12).str("abc").i32(9).bytes(), 1, 9},
        {"longer frame skipped", Wire().u32(20).str("abc").u32(1).u32(2).i32(7).bytes(), 1, 7},
        {"count below four", Wire().u32(3).str("abc").i32(7).bytes(), 0, 0},
        {"count zero", Wire().u32(0).str("abc").i32(7).bytes(), 0, 0},
        {"count negative", Wire().i32(-8).str("abc").i32(7).bytes(), 0, 0},
        {"count beyond the body", Wire().u32(100).str("abc").i32(7).bytes(), 0, 0},
        {"record reads past the frame", Wire().u32(8).str("abc").i32(7).bytes(), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        framed back{};
        EXPECT_EQ(gridxdr::decodeBytes(c.in, framedBody, &back), c.ok);
        if (c.ok) {
            EXPECT_STREQ(back.text, "abc");
            EXPECT_EQ(back.after, c.after);
        }
        // Runs after failed decodes too, so these must leave a record that can be freed.
        xdr_freeRecord(framedBody, &back, nullptr);
    }
}

// The extra argument reaches the nested routine as its fourth argument.
int withExtra(XDR* xdrs, int32_t* v, msgHeader*, int32_t* extra)
{
    *extra += 1;
    return xdr_int(xdrs, v);
}

TEST(MsgXdr, LenPrefixedPassesTheExtraArgument)
{
    Bytes in = Wire().u32(8).i32(42).bytes();
    msgHeader h = gridxdr::peerHeader();
    // xdrmem_create wants a mutable char*, so the bytes are copied first.
    std::vector<char> buf(in.begin(), in.end());
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    int32_t calls = 0;
    int32_t v = 0;
    EXPECT_EQ(xdr_lenPrefixed(&xdrs, &v, &h, withExtra, &calls), 1);
    EXPECT_EQ(v, 42);
    // withExtra adds one per call, so this shows both that the pointer arrived and that the nested
    // routine ran once.
    EXPECT_EQ(calls, 1);
    xdr_destroy(&xdrs);

    char out[8];
    xdrmem_create(&xdrs, out, sizeof out, XDR_ENCODE);
    // The same routine encodes: the count word has to be worked out as 8, giving back exactly the
    // bytes decoded above.
    EXPECT_EQ(xdr_lenPrefixed(&xdrs, &v, &h, withExtra, &calls), 1);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(Bytes(out, out + 8), in);
    xdr_destroy(&xdrs);
}

// The name is borrowed, not copied. Such a value is for encoding and must not go to
// xdr_freeRecord.
namedValue nv(const char* name, typedValue value)
{
    return namedValue{const_cast<char*>(name), value};
}

TEST(MsgXdr, NamedValueRoundTrip)
{
    typedValue t{};
    t.tag = tvUInt64;
    // The two halves differ, so a swapped word order would show: 1 is sent first, then 0xFFFFFFFF.
    t.v.ull = 0xFFFFFFFF00000001ull;
    namedValue in = nv("limit", t);
    int estimate = namedValueXdrSize(&in);
    EXPECT_EQ(estimate, 12 + 12);
    Bytes want = Wire().str("limit").u32(8).u32(1).u32(0xFFFFFFFF).bytes();
    EXPECT_EQ(gridxdr::expectFitsEstimate(xdr_namedValue, &in, estimate), want);
    namedValue back{};
    ASSERT_EQ(gridxdr::decodeBytes(want, xdr_namedValue, &back), 1);
    EXPECT_STREQ(back.name, "limit");
    EXPECT_EQ(back.value.v.ull, t.v.ull);
    xdr_freeRecord(xdr_namedValue, &back, nullptr);
    EXPECT_EQ(back.name, nullptr);
    gridxdr::sweepTruncations(want, xdr_namedValue);
    // With a string value the record owns two strings, so a cut can fall after the name has been
    // allocated.
    gridxdr::sweepTruncations(Wire().str("s").u32(13).str("text").bytes(), xdr_namedValue);
}

TEST(MsgXdr, AttributeListRoundTrip)
{
    typedValue i{};
    i.tag = tvInt;
    i.v.i = 7;
    typedValue s{};
    s.tag = tvString;
    s.v.str = const_cast<char*>("blue");
    namedValue items[] = {nv("count", i), nv(nullptr, s)};
    attributeList list{2, items};
    int estimate = attributeListXdrSize(&list);
    // 4 for the count, then name, value and a 4-byte frame count per item: 4 + 24 + 28 = 56. The
    // wire takes 48, since the null name and "blue" are each estimated 4 too high.
    EXPECT_EQ(estimate, 4 + (12 + 8 + 4) + (8 + 16 + 4));
    Bytes want = Wire()
                     .u32(2)
                     .frame([](Wire& w) { w.str("count").u32(5).i32(7); })
                     .frame([](Wire& w) { w.u32(0).u32(13).str("blue"); })
                     .bytes();
    EXPECT_EQ(gridxdr::expectFitsEstimate(xdr_attributeList, &list, estimate), want);

    attributeList back{};
    ASSERT_EQ(gridxdr::decodeBytes(want, xdr_attributeList, &back), 1);
    ASSERT_EQ(back.count, 2);
    EXPECT_STREQ(back.items[0].name, "count");
    EXPECT_EQ(back.items[0].value.v.i, 7);
    EXPECT_STREQ(back.items[1].name, "");
    EXPECT_STREQ(back.items[1].value.v.str, "blue");
    xdr_freeRecord(xdr_attributeList, &back, nullptr);
    EXPECT_EQ(back.items, nullptr);
    EXPECT_EQ(back.count, 0);
    gridxdr::sweepTruncations(want, xdr_attributeList);

    // From a buffer that is not 4-byte aligned, as a body read behind other bytes.
    std::vector<char> odd(want.size() + 1);
    // The vector's storage is aligned, so starting one byte in makes every word misaligned.
    memcpy(odd.data() + 1, want.data(), want.size());
    XDR xdrs;
    xdrmem_create(&xdrs, odd.data() + 1, static_cast<u_int>(want.size()), XDR_DECODE);
    msgHeader h = gridxdr::peerHeader();
    // back can be reused because the free above reset its items and count.
    ASSERT_EQ(xdr_attributeList(&xdrs, &back, &h), 1);
    EXPECT_STREQ(back.items[1].value.v.str, "blue");
    xdr_destroy(&xdrs);
    xdr_freeRecord(xdr_attributeList, &back, nullptr);
}

// The list's own loop writes each attribute in place: names of every length
// modulo 4 with their zero padding, the kinds the loop leaves to the library's
// steps (char, bool, float) among the direct ones, and in every buffer shorter
// than the bytes the encode fails.
TEST(MsgXdr, AttributeListEncodesEveryPaddingAndKind)
{
    auto value = [](int32_t tag) {
        typedValue t{};
        t.tag = tag;
        return t;
    };
    typedValue c = value(tvChar);
    c.v.c = 'x';
    typedValue b = value(tvBool);
    b.v.b = 1;
    typedValue f = value(tvFloat);
    f.v.f = 1.5f;
    typedValue d = value(tvDouble);
    d.v.d = -2.0;
    typedValue s = value(tvString);
    s.v.str = const_cast<char*>("abc");
    // The string pointer is left unset, so the last item has an empty value as well as an empty
    // name.
    typedValue empty = value(tvString);
    // Names of 1, 2, 3, 4, 5 and 0 bytes need 3, 2, 1, 0, 3 and 0 bytes of padding.
    namedValue items[] = {nv("a", c), nv("bb", b), nv("ccc", f), nv("dddd", d), nv("eeeee", s), nv("", empty)};
    attributeList list{6, items};
    const Bytes want = Wire()
                           .u32(6)
                           .frame([](Wire& w) { w.str("a").u32(tvChar).i32('x'); })
                           .frame([](Wire& w) { w.str("bb").u32(tvBool).u32(1); })
                           .frame([](Wire& w) { w.str("ccc").u32(tvFloat).u32(0x3FC00000); })
                           .frame([](Wire& w) { w.str("dddd").u32(tvDouble).u32(0xC0000000).u32(0); })
                           .frame([](Wire& w) { w.str("eeeee").u32(tvString).str("abc"); })
                           .frame([](Wire& w) { w.str("").u32(tvString).str(""); })
                           .bytes();
    EXPECT_EQ(gridxdr::expectFitsEstimate(xdr_attributeList, &list, attributeListXdrSize(&list)), want);
    // Starting at the header size lets the header fit, so the failure has to come from the list.
    // The body is 132 bytes, so the sizes tried leave it 0 to 131 of them, cutting through each
    // word, string and padding run.
    for (size_t cap = kMsgHeaderSize; cap < want.size() + kMsgHeaderSize; ++cap)
        EXPECT_EQ(gridxdr::encodeMessage(xdr_attributeList, &list, cap, nullptr), 0) << "buffer of " << cap;
}

TEST(MsgXdr, AttributeListCounts)
{
    struct Case { const char* name; Bytes in; int ok; };
    // The word 99 behind the empty counts is bait: it must stay unread. In the bad tag case the
    // first item is valid, so its name has been decoded by the time the second fails and must be
    // released.
    const Case cases[] = {
        {"zero reads no items", Wire().u32(0).u32(99).bytes(), 1},
        {"negative reads no items (a kernel sends -1 for none)", Wire().i32(-1).u32(99).bytes(), 1},
        {"more than the body holds", Wire().u32(0x7FFFFFFF).u32(16).u32(0).u32(5).u32(1).bytes(), 0},
        {"bad tag in the second item",
         Wire().u32(2).frame([](Wire& w) { w.str("a").u32(5).u32(1); }).frame([](Wire& w) {
             w.str("b").u32(14).u32(1);
         }).bytes(),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        attributeList back{};
        unsigned pos = 0;
        EXPECT_EQ(gridxdr::decodeBytes(c.in, xdr_attributeList, &back, nullptr, &pos), c.ok);
        // An accepted empty list and a failed one look the same in the record; the return value is
        // what separates them.
        EXPECT_EQ(back.count, 0);
        EXPECT_EQ(back.items, nullptr);
        if (c.ok) {
            // The position after the count word proves that nothing beyond it was consumed.
            EXPECT_EQ(pos, 4u);
        }
    }
    EXPECT_EQ(gridxdr::leakedNow(), 0);
}

TEST(MsgXdr, RlimitAndFreeOfEmptyRecords)
{
    // One limit is negative and the other needs more than 32 bits, so both halves of each value
    // matter. They take 2 * 8 = 16 bytes.
    puxRlimit lim{-1, 0x100000002ll};
    EXPECT_EQ(rlimitXdrSize(&lim), 16);
    Bytes want = Wire().u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(2).u32(1).bytes();
    EXPECT_EQ(gridxdr::expectFitsEstimate(xdr_rlimit, &lim, 16), want);
    puxRlimit back{};
    ASSERT_EQ(gridxdr::decodeBytes(want, xdr_rlimit, &back), 1);
    EXPECT_EQ(back.soft, -1);
    EXPECT_EQ(back.hard, 0x100000002ll);
    gridxdr::sweepTruncations(want, xdr_rlimit);

    EXPECT_EQ(rlimitXdrSize(nullptr), 0);
    EXPECT_EQ(attributeListXdrSize(nullptr), 0);
    EXPECT_EQ(typedValueXdrSize(nullptr), 0);
    EXPECT_EQ(namedValueXdrSize(nullptr), 0);
    EXPECT_EQ(opaqueBlobXdrSize(nullptr), 0);
    EXPECT_EQ(xdr_rlimit(nullptr, &lim, nullptr), 0);

    // Free mode over records holding nothing does nothing and succeeds.
    char none[4];
    XDR xdrs;
    // The stream has no bytes at all, so any routine that tried to read or write in free mode
    // would fail. A null header is accepted in this mode as well.
    xdrmem_create(&xdrs, none, 0, XDR_FREE);
    attributeList list{};
    namedValue n{};
    opaqueBlob blob{};
    char* text = nullptr;
    EXPECT_EQ(xdr_attributeList(&xdrs, &list, nullptr), 1);
    EXPECT_EQ(xdr_namedValue(&xdrs, &n, nullptr), 1);
    EXPECT_EQ(xdr_opaqueBlob(&xdrs, &blob, nullptr), 1);
    EXPECT_EQ(xdr_nullString(&xdrs, &text), 1);
    xdr_destroy(&xdrs);
    EXPECT_EQ(puxPeerVersion, 0x10000);
}

}  // namespace
