/*
 * Checks the XDR routines of a family of administrative records against hand-written bytes. Each
 * test builds a record from literals, states its estimated size as a sum, writes the expected
 * bytes with Wire, and gives all three to checkCodec with a callback that inspects the decoded
 * copy. Small records are built first and their bytes reused inside the lists that hold them, so a
 * change to an inner record's wire form also shows in the outer ones. Further cases cover version
 * differences, bad or negative counts, missing headers and null arguments.
 */
#include "grid/support/xdr/adminrec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/unit/grid/recordcheck.h"
#include "tests/unit/grid/xdrharness.h"

using gridxdr::Bytes;
using gridxdr::Release;
using gridxdr::Wire;

namespace {

// The records hold plain char pointers, so the const is cast away. The texts stay literals: they
// must not be written to or handed to a free routine.
char* s(const char* text) { return const_cast<char*>(text); }

// A node record of one text in each list and its wire bytes.
char* l1[] = {s("a")};
char* l2[] = {s("bb"), s("ccc")};
// The third list is empty and null, so the record covers lists of one, two and no texts.
msg72Item node() { return msg72Item{s("node"), 1, l1, 2, l2, 0, nullptr, s("t"), 5, -6}; }
// Appends to the caller's Wire and returns it, so the result can be chained but lives only as long
// as that Wire.
Wire& nodeWire(Wire& w)
{
    return w.str("node").u32(1).str("a").u32(2).str("bb").str("ccc").u32(0).str("t").i32(5).i32(-6);
}

TEST(AdminRec, NodeRecords)
{
    msg72Item item = node();
    // name 12, text 8, 20, then the list texts 8 + 8 + 12.
    EXPECT_EQ(msg72ItemXdrSize(&item), 12 + 8 + 20 + 8 + 8 + 12);
    Wire w;
    Bytes want = nodeWire(w).bytes();
    gridxdr::checkCodec(xdr_msg72Item, item, msg72ItemXdrSize(&item), want, [](const msg72Item& b) {
        EXPECT_STREQ(b.name, "node");
        ASSERT_EQ(b.count2, 2);
        EXPECT_STREQ(b.list2[1], "ccc");
        EXPECT_EQ(b.list3, nullptr);
        EXPECT_EQ(b.n2, -6);
    });

    fourInts tail{{1, 2, 3, 4}};
    msg72Item2 item2{};
    // Assigns only the base part of the extended record; the tail pointer is set separately on the
    // next line.
    static_cast<msg72Item&>(item2) = node();
    item2.tail = &tail;
    // The tail adds four ints, 16 bytes, with no count or length before them.
    EXPECT_EQ(msg72Item2XdrSize(&item2), msg72ItemXdrSize(&item) + 16);
    Bytes want2 = Wire().raw(want).i32(1).i32(2).i32(3).i32(4).bytes();
    gridxdr::checkCodec(xdr_msg72Item2, item2, msg72Item2XdrSize(&item2), want2, [](const msg72Item2& b) {
        ASSERT_NE(b.tail, nullptr);
        EXPECT_EQ(b.tail->values[3], 4);
    });
    // Without its four-int tail the extended record fails, nothing left allocated.
    msg72Item2 back{};
    EXPECT_EQ(gridxdr::decodeBytes(want, xdr_msg72Item2, &back), 0);
    // The name had been read before the failure, so null here shows that the partial record was
    // released and its pointers cleared.
    EXPECT_EQ(back.name, nullptr);
    EXPECT_EQ(back.tail, nullptr);
    EXPECT_EQ(gridxdr::leakedNow(), 0);

    // Reply 226: the int first, then the count and the elements unwrapped.
    msg226 list{1, &item2, 77};
    EXPECT_EQ(msg226XdrSize(&list), 8 + msg72Item2XdrSize(&item2));
    gridxdr::checkCodec(xdr_msg226, list, msg226XdrSize(&list), Wire().i32(77).u32(1).raw(want2).bytes(),
                        [](const msg226& b) {
                            EXPECT_EQ(b.number, 77);
                            ASSERT_EQ(b.count, 1);
                            EXPECT_STREQ(b.items[0].list1[0], "a");
                        });
    msg226 empty{};
    ASSERT_EQ(gridxdr::decodeBytes(Wire().i32(3).u32(0).bytes(), xdr_msg226, &empty), 1);
    EXPECT_EQ(empty.number, 3);
    EXPECT_EQ(empty.count, 0);
    EXPECT_EQ(empty.items, nullptr);
    // The bytes stop after one text, well short of a whole record. The decode therefore has to
    // fail for -1 too, even where a negative count reads as an empty list, and must give back the
    // name it had already read.
    for (int32_t bad : {-1, 0x7FFFFFFF}) {
        SCOPED_TRACE(bad);
        msg72Item b{};
        Wire bw;
        bw.str("n").i32(bad).str("a");
        EXPECT_EQ(gridxdr::decodeBytes(bw.bytes(), xdr_msg72Item, &b), 0);
        EXPECT_EQ(b.name, nullptr);
    }
}

TEST(AdminRec, FiveStringsCarryTheIntFromVersionSix)
{
    fiveStrings rec{s("a"), s("b"), nullptr, s("dddd"), s("e"), 9};
    // The null text counts 8 in the estimate, although it takes only a 4-byte zero on the wire;
    // the estimate may exceed the real length. The sum is 48.
    EXPECT_EQ(msg76XdrSize(&rec), 8 + 8 + 8 + 12 + 8 + 4);
    Bytes v5 = Wire().str("a").str("b").u32(0).str("dddd").str("e").bytes();
    Bytes v6 = Wire().raw(v5).i32(9).bytes();
    gridxdr::checkCodec(xdr_fiveStrings, rec, msg76XdrSize(&rec), v6, [](const fiveStrings& b) {
        EXPECT_STREQ(b.text4, "dddd");
        EXPECT_EQ(b.number, 9);
    });
    // A version-5 peer sends no int.
    msgHeader h5 = gridxdr::peerHeader(5);
    fiveStrings back{};
    unsigned pos = 0;
    ASSERT_EQ(gridxdr::decodeBytes(v5, xdr_fiveStrings, &back, &h5, &pos), 1);
    EXPECT_EQ(pos, v5.size());
    // The version-5 body holds no value for this field, so it keeps the 0 it was initialised with.
    EXPECT_EQ(back.number, 0);
    // The release gets the same header as the decode, because the routine chooses its fields by
    // version.
    xdr_freeRecord(xdr_fiveStrings, &back, &h5);
    gridxdr::sweepTruncations(v5, xdr_fiveStrings, Release::Self, gridxdr::peerHeader(5));

    fiveStrings two[] = {rec, rec};
    fiveStringsList list{2, two};
    // Each element is framed, which adds a 4-byte length: 4 + 2 * (48 + 4) = 108.
    EXPECT_EQ(fiveStringsListXdrSize(&list), 4 + 2 * (msg76XdrSize(&rec) + 4));
    auto framed = [&](Wire& w) { w.raw(v6); };
    gridxdr::checkCodec(xdr_fiveStringsList, list, fiveStringsListXdrSize(&list),
                        Wire().u32(2).frame(framed).frame(framed).bytes(), [](const fiveStringsList& b) {
                            ASSERT_EQ(b.count, 2);
                            EXPECT_STREQ(b.items[1].text5, "e");
                        });
}

TEST(AdminRec, NamePairQueryRecordsKeepTheirWireOrder)
{
    // X, Y, Z in memory order go out as the int, Y, X, Z.
    msg131Item item{3, s("X"), s("Y"), s("Z")};
    EXPECT_EQ(msg131ItemXdrSize(&item), 3 * 8 + 4);
    Bytes want = Wire().i32(3).str("Y").str("X").str("Z").bytes();
    gridxdr::checkCodec(xdr_msg131Item, item, msg131ItemXdrSize(&item), want, [](const msg131Item& b) {
        EXPECT_STREQ(b.text2, "X");
        EXPECT_STREQ(b.text3, "Y");
        EXPECT_STREQ(b.text4, "Z");
    });

    msg131Item items[] = {item, {4, nullptr, s("q"), nullptr}};
    // The third member leads here as well: "q" comes right after the int, and the two null texts
    // follow as zeros.
    Bytes second = Wire().i32(4).str("q").u32(0).u32(0).bytes();
    msg131List list{2, items};
    // An item is 28 bytes and its frame length 4, so the list takes 4 + 32 + 32 = 68.
    EXPECT_EQ(msg131ListXdrSize(&list), 4 + (28 + 4) + (28 + 4));
    Bytes listWire = Wire().u32(2).frame([&](Wire& w) { w.raw(want); }).frame([&](Wire& w) { w.raw(second); }).bytes();
    gridxdr::checkCodec(xdr_msg131List, list, msg131ListXdrSize(&list), listWire,
                        [](const msg131List& b) { ASSERT_EQ(b.count, 2); });

    msg135 rec{s("r1"), s("r2"), 2, items};
    // Each item counts a length prefix.
    EXPECT_EQ(msg135XdrSize(&rec), 8 + 8 + 4 + 2 * (28 + 4));
    // The item list inside this record has the same form as a list on its own, count included, so
    // its bytes are reused unchanged.
    Bytes recWire = Wire().str("r1").str("r2").raw(Bytes(listWire.begin(), listWire.end())).bytes();
    gridxdr::checkCodec(xdr_msg135, rec, msg135XdrSize(&rec), recWire, [](const msg135& b) {
        ASSERT_EQ(b.count, 2);
        EXPECT_STREQ(b.items[1].text3, "q");
    });
    msg135 recs[] = {rec};
    msg135List list135{1, recs};
    // One more frame length around the whole record: 4 + 84 + 4 = 92.
    EXPECT_EQ(msg135ListXdrSize(&list135), 4 + msg135XdrSize(&rec) + 4);
    gridxdr::checkCodec(xdr_msg135List, list135, msg135ListXdrSize(&list135),
                        Wire().u32(1).frame([&](Wire& w) { w.raw(recWire); }).bytes(),
                        [](const msg135List& b) { EXPECT_STREQ(b.items[0].text2, "r2"); });

    // The list routines need a header.
    char buf[4];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_DECODE);
    EXPECT_EQ(xdr_msg131List(&xdrs, &list, nullptr), 0);
    EXPECT_EQ(xdr_msg135List(&xdrs, &list135, nullptr), 0);
    fiveStringsList fl{};
    EXPECT_EQ(xdr_fiveStringsList(&xdrs, &fl, nullptr), 0);
    xdr_destroy(&xdrs);
}

TEST(AdminRec, PairGroupsAndBodies)
{
    // The second pair has a null value; it goes out as a zero length and comes back as an empty
    // string, not as null.
    namePair pairs[] = {{s("k1"), s("v1")}, {s("k2"), nullptr}};
    Bytes pairWire = Wire().u32(2).frame([](Wire& w) { w.str("k1").str("v1"); })
                         .frame([](Wire& w) { w.str("k2").u32(0); }).bytes();
    namePairGroup group{12, 2, pairs};
    // The 8 is the int and the count; each pair is two 8-byte texts and a frame length, so the sum
    // is 48.
    EXPECT_EQ(namePairGroupXdrSize(&group), 8 + (16 + 4) * 2);
    gridxdr::checkCodec(xdr_namePairGroup, group, namePairGroupXdrSize(&group), Wire().i32(12).raw(pairWire).bytes(),
                        [](const namePairGroup& b) {
                            EXPECT_EQ(b.number, 12);
                            EXPECT_STREQ(b.pairs[1].second, "");
                        });
    namePairList plist{2, pairs};
    EXPECT_EQ(namePairListXdrSize(&plist), 4 + (16 + 4) * 2);
    gridxdr::checkCodec(xdr_namePairList, plist, namePairListXdrSize(&plist), pairWire,
                        [](const namePairList& b) { EXPECT_STREQ(b.pairs[0].first, "k1"); });

    // This record holds pointers to pairs where the group and the list hold the pairs themselves.
    // The wire form is the same, so pairWire serves all three.
    namePair* ptrs[] = {&pairs[0], &pairs[1]};
    msg229 m229{s("path"), 2, ptrs};
    EXPECT_EQ(msg229XdrSize(&m229), 12 + 4 + (16 + 4) * 2);
    gridxdr::checkCodec(xdr_msg229, m229, msg229XdrSize(&m229), Wire().str("path").raw(pairWire).bytes(),
                        [](const msg229& b) {
                            ASSERT_EQ(b.count, 2);
                            EXPECT_STREQ(b.pairs[1]->first, "k2");
                        });

    char* texts[] = {s("x"), s("yyyy")};
    msg215 m215{4, 2, texts};
    // Texts in a list carry no frame of their own: 8 for the int and count, then 8 and 12, makes
    // 28.
    EXPECT_EQ(msg215XdrSize(&m215), 8 + 8 + 12);
    gridxdr::checkCodec(xdr_msg215, m215, msg215XdrSize(&m215), Wire().i32(4).u32(2).str("x").str("yyyy").bytes(),
                        [](const msg215& b) { EXPECT_STREQ(b.strings[1], "yyyy"); });
    msg227 m227{s("p"), 2, texts, -1};
    EXPECT_EQ(msg227XdrSize(&m227), 8 + 4 + 8 + 12 + 4);
    gridxdr::checkCodec(xdr_msg227, m227, msg227XdrSize(&m227),
                        Wire().str("p").u32(2).str("x").str("yyyy").i32(-1).bytes(),
                        [](const msg227& b) { EXPECT_EQ(b.number, -1); });
    msg228Entry entries[] = {{s("e"), 1, 2}, {nullptr, 3, 4}};
    msg228 m228{9, 2, entries};
    // Entries go out unframed, each a text and two ints: 8 + 2 * 16 = 40.
    EXPECT_EQ(msg228XdrSize(&m228), 8 + (8 + 8) * 2);
    gridxdr::checkCodec(xdr_msg228, m228, msg228XdrSize(&m228),
                        Wire().i32(9).u32(2).str("e").i32(1).i32(2).u32(0).i32(3).i32(4).bytes(),
                        [](const msg228& b) { EXPECT_EQ(b.items[1].n2, 4); });

    // A negative count is an empty list in every list (a kernel may send -1
    // for none); nothing stays allocated.
    const Bytes groupWire = Wire().i32(1).i32(-1).bytes();
    // Here the count follows a text instead of an int; nothing comes after it, as the record ends
    // with its list.
    const Bytes wire229 = Wire().str("p").i32(-1).bytes();
    const Bytes wire228 = Wire().i32(1).i32(-1).bytes();
    const Bytes wire215 = Wire().i32(1).i32(-1).bytes();
    {
        SCOPED_TRACE("group");
        gridrec::expectReadsEmpty(groupWire, xdr_namePairGroup);
    }
    {
        SCOPED_TRACE("229");
        gridrec::expectReadsEmpty(wire229, xdr_msg229);
    }
    {
        SCOPED_TRACE("228");
        gridrec::expectReadsEmpty(wire228, xdr_msg228);
    }
    {
        SCOPED_TRACE("215");
        gridrec::expectReadsEmpty(wire215, xdr_msg215);
    }
}

TEST(AdminRec, DestructorsAcceptNull)
{
    freeOp225Entry(nullptr);
    freeOp225EntryPtr(nullptr);
    freeOp225EntryList(nullptr);
    freeOp82Entry(nullptr);
    freeOp82EntryList(nullptr);
    freeOp130Entry(nullptr);
    freeOp130EntryList(nullptr);
    freeOp134Entry(nullptr);
    freeOp134EntryList(nullptr);
    freeNamePairGroup(nullptr);
    freeNamePairList(nullptr);
    freeIntStringList(nullptr);
    freeMsg228(nullptr);
    // A null record has size 0, so a caller can add up sizes without testing the pointer first.
    EXPECT_EQ(msg72Item2XdrSize(nullptr), 0);
    EXPECT_EQ(msg228XdrSize(nullptr), 0);
}

}  // namespace
