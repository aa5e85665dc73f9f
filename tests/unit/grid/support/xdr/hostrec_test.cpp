/*
 * Checks the host record codecs against bodies spelled out word by word with Wire, so the layout
 * is pinned apart from the encoder. Replies 1, 3 and 13 are fed to decoders that return heap
 * records, which then go to the matching free routine. Other records pass through checkCodec as a
 * struct, its size estimate and the expected bytes. Good bodies are followed by counts that are
 * zero, negative or larger than the data. Where leakedNow() is expected to be 0, the records
 * before it must already be released.
 */
#include "grid/support/xdr/hostrec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/unit/grid/xdrharness.h"

using gridxdr::Bytes;
using gridxdr::Wire;

namespace {

// Record fields are plain char*, hence the cast. The result still points at a literal, so a record
// built from it may be encoded but must not be modified or given to a free routine.
char* s(const char* text) { return const_cast<char*>(text); }

constexpr uint32_t kFloat1_5 = 0x3FC00000;  // 1.5f
// The low word of 2.5 is zero, so each use below is followed by u32(0).
constexpr uint32_t kDouble2_5Hi = 0x40040000;  // 2.5, high word first (xdr_double)

TEST(HostRec, Reply1CarriesTheShortFromVersionFour)
{
    // Version 4 appends one word to the version 3 body; the short fills a whole 4-byte XDR unit.
    Bytes v3 = Wire().str("hostA").str("x86").u32(kFloat1_5).bytes();
    Bytes v4 = Wire().raw(v3).u32(7).bytes();
    struct Case { const char* name; Bytes in; int32_t version; unsigned short tail; };
    // Versions 4 and 6 share one body, so the decoder's version test has to be a lower bound, not
    // an equality. For version 3 no bytes supply the tail and it must read 0.
    const Case cases[] = {{"version 3", v3, 3, 0}, {"version 4", v4, 4, 7}, {"version 6", v4, 6, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply1Record* r = gridxdr::decodeRecord(c.in, decodeMsg1, gridxdr::peerHeader(c.version));
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->text1, "hostA");
        EXPECT_STREQ(r->text2, "x86");
        EXPECT_EQ(r->value, 1.5f);
        EXPECT_EQ(r->tail, c.tail);
        freeMsg1Reply(r);
        // The header is passed again because its version decides how many bytes the decoder
        // expects.
        gridxdr::sweepDecoder(c.in, decodeMsg1, freeMsg1Reply, gridxdr::peerHeader(c.version));
    }
    // A version-4 peer must send the short: the version-3 body is cut short.
    EXPECT_EQ(gridxdr::decodeRecord(v3, decodeMsg1, gridxdr::peerHeader(4)), nullptr);
    EXPECT_EQ(gridxdr::leakedNow(), 0);
}

// Reply 3: one group of two entries, the first with its numeric record.
Bytes reply3Body()
{
    // Counts precede what they cover: 1 group, then 2 entries after the group's own fields. An
    // entry is two strings, a boolean word, the numeric record if that word is 1, and an int. The
    // numeric record has 9 ints and 2 doubles, 9 * 4 + 2 * 8 = 52 bytes, with the number in a
    // field name giving its position.
    return Wire()
        .u32(1)
        .str("grp").str("text").i32(9)
        .u32(2)
        .str("e1").str("t1").u32(1)
        .i32(1).u32(kDouble2_5Hi).u32(0).i32(3).i32(4).i32(5).u32(kDouble2_5Hi).u32(0).i32(7).i32(8).i32(9).i32(10).i32(11)
        .i32(-4)
        .str("e2").u32(0).u32(0).i32(12)
        .bytes();
}

TEST(HostRec, Reply3GroupsAndEntries)
{
    // Starts at a value that differs from the expected 1, so the check below proves that the
    // decoder stored the count.
    int32_t count = -9;
    attrGroup* g = gridxdr::decodeRecord(reply3Body(), [&](XDR* x, msgHeader* h) { return decodeMsg3(x, &count, h); });
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(g[0].name, "grp");
    EXPECT_EQ(g[0].value, 9);
    ASSERT_EQ(g[0].entryCount, 2);
    const attrEntry& e1 = g[0].entries[0];
    ASSERT_NE(e1.numbers, nullptr);
    EXPECT_EQ(e1.numbers->n1, 1);
    EXPECT_EQ(e1.numbers->d2, 2.5);
    EXPECT_EQ(e1.numbers->d6, 2.5);
    // The last field of the record: it comes out wrong if an earlier one is read with the wrong
    // width.
    EXPECT_EQ(e1.numbers->n11, 11);
    EXPECT_EQ(e1.value, -4);
    // A false boolean: no numeric record, the int follows at once.
    const attrEntry& e2 = g[0].entries[1];
    EXPECT_STREQ(e2.text, "");
    EXPECT_EQ(e2.numbers, nullptr);
    EXPECT_EQ(e2.value, 12);
    freeAttrGroupArray(g, count);

    // Both lambdas capture count by reference, so the free routine gets the count stored by the
    // latest decode.
    gridxdr::sweepDecoder(reply3Body(), [&](XDR* x, msgHeader* h) { return decodeMsg3(x, &count, h); },
                          [&](attrGroup* r) { freeAttrGroupArray(r, count); });

    // Count 0 or less: one empty group, not NULL.
    for (int32_t none : {0, -1}) {
        SCOPED_TRACE(none);
        g = gridxdr::decodeRecord(Wire().i32(none).bytes(),
                                  [&](XDR* x, msgHeader* h) { return decodeMsg3(x, &count, h); });
        // The result is an allocation even with count 0, so it still has to be freed, and g[0] can
        // be read.
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(g[0].name, nullptr);
        EXPECT_EQ(g[0].entryCount, 0);
        EXPECT_EQ(g[0].entries, nullptr);
        freeAttrGroupArray(g, count);
        attrEntry* e = gridxdr::decodeRecord(Wire().i32(none).bytes(),
                                             [&](XDR* x, msgHeader* h) { return decodeAttrEntries(x, &count, h); });
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(count, 0);
        freeAttrArray(e, count);
    }

    // The count word is the whole body here, so no element can follow. Unlike a count of 0, this
    // yields no array at all.
    for (int32_t bad : {0x7FFFFFFF}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(gridxdr::decodeRecord(Wire().i32(bad).bytes(), [&](XDR* x, msgHeader* h) { return decodeMsg3(x, &count, h); }),
                  nullptr);
        EXPECT_EQ(gridxdr::decodeRecord(Wire().i32(bad).bytes(),
                             [&](XDR* x, msgHeader* h) { return decodeAttrEntries(x, &count, h); }),
                  nullptr);
    }
    // Not a decoding stream.
    char buf[8];
    XDR enc;
    xdrmem_create(&enc, buf, sizeof buf, XDR_ENCODE);
    EXPECT_EQ(decodeAttrEntries(&enc, &count, nullptr), nullptr);
    xdr_destroy(&enc);
}

TEST(HostRec, Reply13CountSaysEmptyOrFailed)
{
    // An item is two strings, three ints, a string and an int. The second item has an empty second
    // string.
    Bytes two = Wire()
                    .u32(2)
                    .str("a").str("b").i32(1).i32(2).i32(3).str("c").i32(4)
                    .str("d").u32(0).i32(5).i32(6).i32(7).str("e").i32(8)
                    .bytes();
    int32_t count = 0;
    auto decode = [&](XDR* x, msgHeader* h) { return decodeMsg13(x, &count, h); };
    reply13Item* items = gridxdr::decodeRecord(two, decode);
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(items[0].text6, "c");
    EXPECT_EQ(items[0].n7, 4);
    EXPECT_STREQ(items[1].text1, "d");
    EXPECT_EQ(items[1].n5, 7);
    // Every element's texts go, the third included.
    freeMsg13Array(items, count);
    EXPECT_EQ(gridxdr::leakedNow(), 0);
    gridxdr::sweepDecoder(two, decode, [&](reply13Item* r) { freeMsg13Array(r, count); });

    struct Case { const char* name; Bytes in; int32_t count; };
    // NULL comes back for an empty list and for a failure alike; only the count separates them, 0
    // for empty and -1 for failed. "truncated" loses the second item's last int. The last case
    // skips the original count word with begin() + 4 and claims 3 items over data for 2.
    const Case cases[] = {
        {"count 0", Wire().u32(0).bytes(), 0},
        {"truncated", Bytes(two.begin(), two.end() - 4), -1},
        {"no count", Bytes{}, -1},
        {"negative is empty", Wire().i32(-1).bytes(), 0},
        {"more than the bytes", Wire().u32(3).raw(Bytes(two.begin() + 4, two.end())).bytes(), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 77 is neither 0 nor -1, so a decoder that left the count untouched would be noticed.
        count = 77;
        EXPECT_EQ(gridxdr::decodeRecord(c.in, decode), nullptr);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(gridxdr::leakedNow(), 0);
    }
}

TEST(HostRec, HostInfoReplyRowsAndNames)
{
    // Names end in a NULL pointer and rows in an empty row, in addition to the counts. A row has
    // no value count of its own: it holds attrCount values, here 3, in the order of the names.
    char* names[] = {s("ncpus"), s("type"), s("load"), nullptr};
    typedValue v1[] = {{tvInt, {}}, {tvString, {}}, {tvDouble, {}}};
    v1[0].v.i = 4;
    v1[1].v.str = s("LINUX");
    v1[2].v.d = 2.5;
    typedValue v2[] = {{tvInt, {}}, {tvString, {}}, {tvDouble, {}}};
    v2[0].v.i = -1;
    // Goes out as a zero length word and comes back as "", so null and empty cannot be told apart
    // after a round trip.
    v2[1].v.str = nullptr;
    v2[2].v.d = 0.0;
    hostInfoRow rows[] = {{s("hostA"), 1, v1}, {s("hostB"), 0, v2}, {}};
    puxHostInfoReply reply{3, names, 2, rows};
    // The terminators do not travel. Each row sits in a frame, and each value carries its own tag
    // word.
    Bytes want = Wire()
                     .u32(3).str("ncpus").str("type").str("load")
                     .u32(2)
                     .frame([](Wire& w) {
                         w.str("hostA").i32(1).u32(tvInt).i32(4).u32(tvString).str("LINUX").u32(tvDouble)
                             .u32(kDouble2_5Hi).u32(0);
                     })
                     .frame([](Wire& w) {
                         w.str("hostB").i32(0).u32(tvInt).i32(-1).u32(tvString).u32(0).u32(tvDouble).u32(0).u32(0);
                     })
                     .bytes();
    gridxdr::checkCodec(xdr_puxHostInfoReply, reply, puxHostInfoReplyXdrSize(&reply), want,
                        [](const puxHostInfoReply& b) {
                            ASSERT_EQ(b.attrCount, 3);
                            EXPECT_STREQ(b.attrNames[2], "load");
                            // The decoder adds the terminators itself, so the element just past
                            // each count is readable.
                            EXPECT_EQ(b.attrNames[3], nullptr);
                            ASSERT_EQ(b.rowCount, 2);
                            EXPECT_STREQ(b.rows[0].hostName, "hostA");
                            EXPECT_STREQ(b.rows[0].values[1].v.str, "LINUX");
                            EXPECT_EQ(b.rows[0].values[2].v.d, 2.5);
                            EXPECT_STREQ(b.rows[1].values[1].v.str, "");
                            EXPECT_EQ(b.rows[2].hostName, nullptr);
                            EXPECT_EQ(b.rows[2].values, nullptr);
                        });

    // A reply without attributes or rows: NULL arrays.
    puxHostInfoReply back{};
    // An empty list has no array, not even one holding a lone terminator, so a walk must test for
    // NULL first.
    ASSERT_EQ(gridxdr::decodeBytes(Wire().u32(0).u32(0).bytes(), xdr_puxHostInfoReply, &back), 1);
    EXPECT_EQ(back.attrNames, nullptr);
    EXPECT_EQ(back.rows, nullptr);
}

TEST(HostRec, HostInfoRequest)
{
    char* names[] = {s("ncpus"), s("maxmem"), nullptr};
    hostInfoReq req{s("select[ok]"), 2, names};
    // 4 + 12 for the 10-character selection, 4 for the count and 4 + 8 for each name: 44.
    EXPECT_EQ(hostInfoReqXdrSize(&req), 16 + 4 + 12 + 12);
    gridxdr::checkCodec(xdr_hostInfoReq, req, hostInfoReqXdrSize(&req),
                        Wire().str("select[ok]").u32(2).str("ncpus").str("maxmem").bytes(),
                        [](const hostInfoReq& b) {
                            EXPECT_STREQ(b.selection, "select[ok]");
                            ASSERT_EQ(b.count, 2);
                            EXPECT_STREQ(b.names[1], "maxmem");
                            EXPECT_EQ(b.names[2], nullptr);
                        });
    // No names: the selection and a count of 0.
    hostInfoReq none{s("x"), 0, nullptr};
    gridxdr::checkCodec(xdr_hostInfoReq, none, hostInfoReqXdrSize(&none), Wire().str("x").u32(0).bytes(),
                        [](const hostInfoReq& b) { EXPECT_EQ(b.names, nullptr); });
}

// A count of -1 would make count + 1 = 0 pointers, an empty array later walked
// past its end: every NULL-terminated form reads a count of 0 or less as an
// empty list (count 0, NULL array) and refuses a count the body cannot hold.
TEST(HostRec, NullTerminatedFormsReadNegativeCountsEmptyAndRefuseHugeOnes)
{
    for (int32_t none : {-1, -2}) {
        SCOPED_TRACE(none);
        hostInfoReq req{};
        EXPECT_EQ(gridxdr::decodeBytes(Wire().str("x").i32(none).bytes(), xdr_hostInfoReq, &req), 1);
        EXPECT_EQ(req.count, 0);
        EXPECT_EQ(req.names, nullptr);
        xdr_freeRecord(xdr_hostInfoReq, &req, nullptr);
        puxHostInfoReply reply{};
        EXPECT_EQ(gridxdr::decodeBytes(Wire().i32(none).i32(none).bytes(), xdr_puxHostInfoReply, &reply), 1);
        EXPECT_EQ(reply.attrCount, 0);
        EXPECT_EQ(reply.attrNames, nullptr);
        EXPECT_EQ(reply.rowCount, 0);
        EXPECT_EQ(reply.rows, nullptr);
        xdr_freeRecord(xdr_puxHostInfoReply, &reply, nullptr);
        EXPECT_EQ(gridxdr::leakedNow(), 0);
    }
    for (int32_t bad : {0x7FFFFFFF}) {
        SCOPED_TRACE(bad);
        hostInfoReq req{};
        // The selection is read before the count, so its string exists when the count is refused.
        // It must be released and the pointer cleared.
        EXPECT_EQ(gridxdr::decodeBytes(Wire().str("x").i32(bad).str("a").bytes(), xdr_hostInfoReq, &req), 0);
        EXPECT_EQ(req.names, nullptr);
        EXPECT_EQ(req.selection, nullptr);
        puxHostInfoReply reply{};
        EXPECT_EQ(gridxdr::decodeBytes(Wire().i32(bad).str("a").bytes(), xdr_puxHostInfoReply, &reply), 0);
        EXPECT_EQ(reply.attrNames, nullptr);
        // Here the names decode fully and the row count is at fault, so the failure has to undo
        // the names too.
        Bytes rows = Wire().u32(1).str("a").i32(bad).frame([](Wire& w) { w.str("h").i32(0).u32(tvInt).i32(1); }).bytes();
        EXPECT_EQ(gridxdr::decodeBytes(rows, xdr_puxHostInfoReply, &reply), 0);
        EXPECT_EQ(reply.rows, nullptr);
        EXPECT_EQ(reply.attrNames, nullptr);
        EXPECT_EQ(gridxdr::leakedNow(), 0);
    }
}

TEST(HostRec, EventsAndTheirDecoders)
{
    hostStateEvent ev{s("hostA"), hostStateClosed, s("a"), nullptr, s("ccc"), 42};
    // 48 is estimated for the 40 bytes that travel: the null text counts 8 instead of 4 and "ccc"
    // 12 instead of 8.
    EXPECT_EQ(hostStateEventXdrSize(&ev), 12 + 8 + 8 + 12 + 8);
    Bytes want = Wire().str("hostA").u32(2).str("a").u32(0).str("ccc").i32(42).bytes();
    gridxdr::checkCodec(xdr_hostStateEvent, ev, hostStateEventXdrSize(&ev), want, [](const hostStateEvent& b) {
        EXPECT_STREQ(b.hostName, "hostA");
        EXPECT_EQ(b.status, hostStateClosed);
        EXPECT_STREQ(b.text2, "");
        EXPECT_EQ(b.number, 42);
    });
    // freeHostStateEvent releases what the event points to but not the struct, so free follows.
    // freeMsg1Reply, by contrast, takes the whole record.
    gridxdr::sweepDecoder(want, decodeHostStateEvent, [](hostStateEvent* e) {
        freeHostStateEvent(e);
        free(e);
    });

    intEvent ie{-5};
    EXPECT_EQ(intEventXdrSize(&ie), 4);
    gridxdr::checkCodec(xdr_intEvent, ie, intEventXdrSize(&ie), Wire().i32(-5).bytes(),
                        [](const intEvent& b) { EXPECT_EQ(b.value, -5); });
    gridxdr::sweepDecoder(Wire().i32(-5).bytes(), decodeIntEvent, [](intEvent* e) {
        freeEventType7(e);
        free(e);
    });
}

TEST(HostRec, Replies38And42)
{
    // These arrays have no NULL at the end, unlike the attribute names above; the count alone
    // bounds them.
    char* strings[] = {s("q1"), s("queue2")};
    msg38 m38{s("head"), 2, strings};
    EXPECT_EQ(msg38XdrSize(&m38), 12 + 4 + 8 + 12);
    gridxdr::checkCodec(xdr_msg38, m38, msg38XdrSize(&m38), Wire().str("head").u32(2).str("q1").str("queue2").bytes(),
                        [](const msg38& b) {
                            ASSERT_EQ(b.count, 2);
                            EXPECT_STREQ(b.strings[1], "queue2");
                        });
    // A negative count is an empty list; a count past the body fails.
    msg38 back{};
    EXPECT_EQ(gridxdr::decodeBytes(Wire().str("head").i32(-1).bytes(), xdr_msg38, &back), 1);
    EXPECT_EQ(back.count, 0);
    EXPECT_EQ(back.strings, nullptr);
    xdr_freeRecord(xdr_msg38, &back, nullptr);
    // back was emptied by the free above, so a NULL text now shows that "head", read before the
    // bad count, was released.
    EXPECT_EQ(gridxdr::decodeBytes(Wire().str("head").i32(5).bytes(), xdr_msg38, &back), 0);
    EXPECT_EQ(back.text, nullptr);

    char* n1[] = {s("a"), s("bb")};
    int32_t i1[] = {1, 2};
    char* n2[] = {s("c")};
    int32_t i2[] = {-3};
    // Names and values are parallel arrays in memory but alternate on the wire: "a", 1, "bb", 2.
    msg42 m42{7, 2, n1, i1, 1, n2, i2};
    // 12 covers the number and the two counts, then 8 + 4 for each of three pairs: 48.
    EXPECT_EQ(msg42XdrSize(&m42), 12 + (8 + 4) * 3);
    gridxdr::checkCodec(xdr_msg42, m42, msg42XdrSize(&m42),
                        Wire().i32(7).u32(2).str("a").i32(1).str("bb").i32(2).u32(1).str("c").i32(-3).bytes(),
                        [](const msg42& b) {
                            EXPECT_EQ(b.number, 7);
                            ASSERT_EQ(b.count1, 2);
                            EXPECT_STREQ(b.names1[1], "bb");
                            EXPECT_EQ(b.values1[1], 2);
                            ASSERT_EQ(b.count2, 1);
                            EXPECT_EQ(b.values2[0], -3);
                        });
}

TEST(HostRec, DestructorsAcceptNull)
{
    freeHostStateEvent(nullptr);
    freeEventType7(nullptr);
    freeMsg1Reply(nullptr);
    // A count of 3 comes with a NULL array, so the pointer must be tested before any loop over
    // elements.
    freeAttrGroupArray(nullptr, 3);
    freeAttrArray(nullptr, 3);
    freeMsg13Array(nullptr, 3);
    EXPECT_EQ(hostInfoReqXdrSize(nullptr), 0);
    EXPECT_EQ(puxHostInfoReplyXdrSize(nullptr), 0);
    EXPECT_EQ(intEventXdrSize(nullptr), 0);
}

}  // namespace
