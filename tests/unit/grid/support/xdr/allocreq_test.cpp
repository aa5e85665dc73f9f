/*
 * Checks the bytes and decoded contents of the allocation request records: each test builds a
 * record in local storage, writes the bytes it should become with Wire, and hands both to the
 * shared codec checks. Three inputs decide which optional parts an item carries, and the tests
 * vary them: the flags inside the enclosing record, the header version and the global
 * puxPeerVersion. Item::wire and Placement::wire spell out the resulting forms and are reused
 * wherever those records are nested. Cases that depend on the global need a PeerVersion object
 * alive while they encode, decode and estimate. The last tests cover huge and negative counts and
 * the release of decoded items.
 */
#include "grid/support/xdr/allocreq.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/unit/grid/recordcheck.h"
#include "tests/unit/grid/xdrharness.h"

using gridrec::specWire;
using gridxdr::peerHeader;
using gridxdr::Bytes;
using gridxdr::Wire;

namespace {

// The result still points at a string literal, so strings set through it must not be written to or
// freed.
char* s(const char* text) { return const_cast<char*>(text); }

// Sets the peer version for one test and puts the start value back.
struct PeerVersion {
    explicit PeerVersion(int v) { puxPeerVersion = v; }
    // Puts back the constant 0x10000, not the value found at construction, so an object nested
    // inside another would leave 0x10000 behind instead of the outer version. It also runs when an
    // ASSERT_ returns early, so a failed test does not change the next one.
    ~PeerVersion() { puxPeerVersion = 0x10000; }
};

// An item with every optional part filled.
struct Item {
    nameCounts c1{s("slots"), 4, 1};
    nameCounts c2{s("mem"), 512, 0};
    // The arrays point at members of this same object and item points at the arrays, so an Item
    // must be used where it was built: a copy would still refer to the original.
    nameCounts* counts[2] = {&c1, &c2};
    namePair p1{s("zone"), s("a")};
    namePair* pairs[1] = {&p1};
    allocItem item{3, s("host-group"), s("res"), 9, 2, counts, 1, pairs, s("third")};
    // The item codecs take the address of a pointer and the records hold arrays of pointers, so
    // &ptr serves both as a codec argument and as a list of one.
    allocItem* ptr = &item;

    // The item's wire form under `options`, the peer version above the gate
    // or not.
    void wire(Wire& w, int32_t options, bool peer) const
    {
        // These four fields are sent under every combination of options.
        w.i32(3).str("host-group").str("res").i32(9);
        // The peer version has no say here: with the option set, the list is sent to old and new
        // peers alike.
        if (options & kItemCounts) {
            w.i32(2).frame([](Wire& f) { f.str("slots").i32(4).i32(1); });
            w.frame([](Wire& f) { f.str("mem").i32(512).i32(0); });
        }
        // For an old peer the option still costs a zero count, so the fields keep their places and
        // only the content is missing.
        if (options & kItemPairs) {
            if (peer)
                w.i32(1).frame([](Wire& f) { f.str("zone").str("a"); });
            else
                w.i32(0);
        }
        if (options & kItemText3)
            w.str(peer ? "third" : "");
    }
};

// The spec borrows the item list from `it`, which must outlive it. The third text is null on
// purpose, and specHead expects it on the wire as an empty string.
allocSpec specWith(Item& it, int32_t flags)
{
    return allocSpec{s("q"), s("proj"), nullptr, s("app"), 1, 2, flags, 4, 1, &it.ptr};
}

// Stops before the item count, because that count is present only when the flags ask for items.
// Callers add it themselves.
void specHead(Wire& w, int32_t flags)
{
    w.str("q").str("proj").str("").str("app").i32(1).i32(2).i32(flags).i32(4);
}

TEST(AllocReq, Spec2CarriesNameCountsOnlyWithFlag20)
{
    PeerVersion peer(0x10206);
    struct Case { int32_t flags; int32_t options; };
    // 0x28 is 0x20 plus 0x08 and gives the items options 7, all three parts. 0x08 alone gives 6,
    // which lacks the kItemCounts bit, so countsCount must decode as 0 although the source item
    // holds two.
    for (const Case& c : {Case{0x28, 7}, Case{0x08, 6}}) {
        SCOPED_TRACE(c.flags);
        Item it;
        allocSpec2 spec = specWith(it, c.flags);
        Wire want;
        specHead(want, c.flags);
        want.i32(1).frame([&](Wire& f) { it.wire(f, c.options, true); });
        gridxdr::checkCodec(xdr_allocSpec2, spec, allocSpec2XdrSize(&spec), want.bytes(), [&](const allocSpec2& b) {
            ASSERT_EQ(b.itemCount, 1);
            EXPECT_EQ(b.items[0]->countsCount, c.options & kItemCounts ? 2 : 0);
            EXPECT_STREQ(b.items[0]->text3, "third");
        });
        // The item form is passed down in the header's options, so the codec has to put the
        // caller's value back. 0x40 lies outside the item bits in 7 and shows that the old value
        // is restored, not just cleared.
        for (int32_t start : {0, 0x40}) {
            SCOPED_TRACE(start);
            gridrec::expectOptionsRestored(xdr_allocSpec2, &spec, start);
        }
    }
}

TEST(AllocReq, SpecItemsByHeaderVersion)
{
    PeerVersion peer(0x10206);
    Item it;
    allocSpec spec = specWith(it, 0x28);  // allocSpec never gives its items nameCounts
    for (int version : {5, 6}) {
        SCOPED_TRACE(version);
        Wire want;
        specHead(want, 0x28);
        // Version 5 items carry none of the optional parts, not even placeholders, while version 6
        // items carry the pairs and the third text. Flag 0x20 changes nothing here.
        want.i32(1).frame([&](Wire& f) { it.wire(f, version >= 6 ? 6 : 0, true); });
        msgHeader h = peerHeader(version);
        EXPECT_EQ(gridxdr::encodeBody(xdr_allocSpec, &spec, &h), want.bytes());
        EXPECT_EQ(h.options, 0);
        gridxdr::sweepTruncations(want.bytes(), xdr_allocSpec, gridxdr::Release::Self, h);
        EXPECT_EQ(h.options, 0);
    }
    msgHeader h6 = peerHeader(6);
    // The expected bytes are those of version 6 while the check itself passes no header, which
    // fixes the rule that coding without a header uses the version 6 form.
    gridxdr::checkCodec(xdr_allocSpec, spec, allocSpecXdrSize(&spec), gridxdr::encodeBody(xdr_allocSpec, &spec, &h6),
                       [](const allocSpec& b) { EXPECT_EQ(b.items[0]->counts, nullptr); });
}

TEST(AllocReq, SpecWithoutItemFlagEndsAfterItsInts)
{
    Wire w;
    specHead(w, 0x20);
    // Taken before the stray int is added, so comparing it with pos shows that decoding stopped
    // right behind the eight head fields.
    const size_t eight = w.bytes().size();
    w.i32(5);  // not an item count: not read
    allocSpec back{};
    unsigned pos = 0;
    ASSERT_EQ(gridxdr::decodeBytes(w.bytes(), xdr_allocSpec, &back, nullptr, &pos), 1);
    EXPECT_EQ(pos, eight);
    EXPECT_EQ(back.itemCount, 0);
    EXPECT_EQ(back.items, nullptr);
    xdr_freeRecord(xdr_allocSpec, &back, nullptr);
}

TEST(AllocReq, PeerVersionSelectsPlaceholdersOrContent)
{
    struct Case { int peer; bool content; };
    // 0x10205 and 0x10206 sit on either side of the gate, so a comparison off by one fails in one
    // of these two cases.
    for (const Case& c : {Case{0x10000, false}, Case{0x10205, false}, Case{0x10206, true}}) {
        SCOPED_TRACE(c.peer);
        PeerVersion peer(c.peer);
        Item it;
        allocSpec spec = specWith(it, 0x08);
        Wire want;
        specHead(want, 0x08);
        want.i32(1).frame([&](Wire& f) { it.wire(f, 6, c.content); });
        gridxdr::checkCodec(xdr_allocSpec, spec, allocSpecXdrSize(&spec), want.bytes(), [&](const allocSpec& b) {
            ASSERT_EQ(b.itemCount, 1);
            const allocItem* item = b.items[0];
            EXPECT_EQ(item->pairCount, c.content ? 1 : 0);
            if (c.content) {
                EXPECT_STREQ(item->pairs[0]->second, "a");
                EXPECT_STREQ(item->text3, "third");
            } else {
                EXPECT_EQ(item->pairs, nullptr);
                // The placeholder is an empty string on the wire, yet it must come back as null.
                EXPECT_EQ(item->text3, nullptr);
            }
        });
        // The estimate: the placeholders' 20 bytes, or the content's size.
        const int base = stringXdrSize("host-group") + stringXdrSize("res");
        // With content, 12 is the two ints and the pair count, and each pair adds 4 for its
        // frame's length word.
        EXPECT_EQ(allocItemXdrSize(&it.item),
                  c.content ? base + 12 + (namePairXdrSize(&it.p1) + 4) + stringXdrSize("third") : base + 20);
        // The nameCounts add 4 bytes for their count, then each entry's size plus 4 for its frame.
        EXPECT_EQ(allocItemCountsXdrSize(&it.item),
                  allocItemXdrSize(&it.item) + 4 + nameCountsXdrSize(&it.c1) + 4 + nameCountsXdrSize(&it.c2) + 4);
    }
}

TEST(AllocReq, Msg45FramesItemsOnlyWithFlag10)
{
    PeerVersion peer(0x10206);
    struct Case { int32_t flags; bool framed; };
    for (const Case& c : {Case{0x18, true}, Case{0x08, false}}) {
        SCOPED_TRACE(c.flags);
        Item it;
        msg45 body{s("who"), 7, 8, c.flags, 1, &it.ptr};
        Wire want;
        // The flags go out before the items, so a decoder already knows whether to expect frames
        // when it reaches the first one.
        want.str("who").i32(7).i32(8).i32(c.flags).i32(1);
        // Flag 0x10 changes two things at once: the item gets a frame and also its nameCounts.
        // Without it the item's fields follow the count directly.
        if (c.framed)
            want.frame([&](Wire& f) { it.wire(f, 7, true); });
        else
            it.wire(want, 6, true);
        gridxdr::checkCodec(xdr_msg45, body, msg45XdrSize(&body), want.bytes(), [&](const msg45& b) {
            ASSERT_EQ(b.itemCount, 1);
            EXPECT_EQ(b.items[0]->countsCount, c.framed ? 2 : 0);
        });
        for (int32_t start : {0, 0x40}) {
            SCOPED_TRACE(start);
            gridrec::expectOptionsRestored(xdr_msg45, &body, start);
        }
    }
}

// A placement record with three pairs of different lengths and an allocSpec.
struct Placement {
    namePair a{s("k"), s("v")};
    namePair b{s("longer-key"), s("value-two")};
    namePair c{s(""), s("a much longer value than the others")};
    namePair* pairs[3] = {&a, &b, &c};
    char* list[2] = {s("x"), s("yy")};
    containerSpec spec{};
    msg222Item item{};
    msg222Item* ptr = &item;

    Placement()
    {
        spec.first = s("run");
        // spec{} leaves the limits at 0, which is a real limit value. An unset limit is -1 in both
        // halves.
        for (puxRlimit& l : spec.limits)
            l = {-1, -1};
        item = {5, s("t1"), s("t2"), 6, 3, pairs, &spec, {2, list}, s("t3")};
    }

    void wire(Wire& w) const
    {
        w.i32(5).str("t1").str("t2").i32(6).i32(3);
        for (const namePair* p : pairs)
            w.frame([&](Wire& f) { f.str(p->first).str(p->second); });
        // The spec has a frame of its own like each pair, while the string list after it has just
        // a count before its texts.
        w.frame([&](Wire& f) { specWire(f, spec); });
        w.i32(2).str("x").str("yy").str("t3");
    }
};

TEST(AllocReq, Msg222ItemCountsEachPairAtItsSize)
{
    Placement pl;
    int pairs = 0;
    // Each pair is measured on its own. As their lengths differ, taking one pair's size three
    // times would miss this sum.
    for (const namePair* p : pl.pairs)
        pairs += namePairXdrSize(p) + 4;
    EXPECT_EQ(msg222ItemXdrSize(&pl.item), stringXdrSize("t1") + stringXdrSize("t2") + stringXdrSize("t3") + 16 +
                                               puxStringListXdrSize(&pl.item.strings) + pairs +
                                               containerSpecXdrSize(&pl.spec) + 4);
    Wire want;
    pl.wire(want);
    gridxdr::checkCodec(xdr_msg222Item, pl.ptr, msg222ItemXdrSize(pl.ptr), want.bytes(), [](msg222Item* b) {
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->pairCount, 3);
        EXPECT_STREQ(b->pairs[2]->second, "a much longer value than the others");
        EXPECT_STREQ(b->spec->first, "run");
        EXPECT_STREQ(b->strings.strings[1], "yy");
    });
}

TEST(AllocReq, Msg47ByVersionAndPeer)
{
    Placement pl;
    Item it;
    nameCount names[2] = {{s("hostA"), 1}, {s("hostB"), 2}};
    msg47 body{s("alloc-1"), 2, 0x08, names, 1, &it.ptr, 1, &pl.ptr};
    struct Case { int version; int peer; };
    // Two gates are crossed here. Version 5 ends after the bare item whatever the peer is. Version
    // 6 with peer 0x10206 adds the item's content and the placement, and version 6 with peer
    // 0x10000 sends placeholders and a placement count of 0.
    for (const Case& c : {Case{5, 0x10206}, Case{6, 0x10206}, Case{6, 0x10000}}) {
        SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.peer));
        PeerVersion peer(c.peer);
        const bool content = c.peer > 0x10205;
        Wire want;
        want.str("alloc-1").i32(2).i32(0x08);
        want.frame([](Wire& f) { f.str("hostA").i32(1); }).frame([](Wire& f) { f.str("hostB").i32(2); });
        want.i32(1);
        // The item follows its count without a frame, unlike the names before it and the placement
        // after it.
        it.wire(want, c.version >= 6 ? 6 : 0, content);
        if (c.version >= 6) {
            if (content)
                want.i32(1).frame([&](Wire& f) { pl.wire(f); });
            else
                want.i32(0);
        }
        msgHeader h = peerHeader(c.version);
        EXPECT_EQ(gridxdr::encodeBody(xdr_msg47, &body, &h), want.bytes());
        msg47 back{};
        ASSERT_EQ(gridxdr::decodeBytes(want.bytes(), xdr_msg47, &back, &h), 1);
        EXPECT_EQ(back.namesCount, 2);
        EXPECT_STREQ(back.names[1].name, "hostB");
        EXPECT_EQ(back.placementCount, c.version >= 6 && content ? 1 : 0);
        xdr_freeRecord(xdr_msg47, &back, &h);
        gridxdr::sweepTruncations(want.bytes(), xdr_msg47, gridxdr::Release::Self, h);
        // Nothing in this call depends on c.version, so running it for version 5 would only repeat
        // the version 6 case with the same peer.
        if (c.version >= 6)
            gridxdr::expectFitsEstimate(xdr_msg47, &body, msg47XdrSize(&body));
        gridrec::expectOptionsRestored(xdr_msg47, &body, 0);
    }
}

TEST(AllocReq, Msg221AndMsg223)
{
    PeerVersion peer(0x10206);
    Placement pl;
    char* hosts[1] = {s("h1")};
    msg221 rec{1, 2, 3, s("txt"), {1, hosts}, pl.ptr};
    msg221* rp = &rec;
    Wire want;
    want.i32(1).i32(2).i32(3).str("txt").i32(1).str("h1").frame([&](Wire& f) { pl.wire(f); });
    gridxdr::checkCodec(xdr_msg221, rp, msg221XdrSize(rp), want.bytes(), [](msg221* b) {
        ASSERT_NE(b, nullptr);
        ASSERT_NE(b->item, nullptr);
        EXPECT_EQ(b->item->pairCount, 3);
    });

    // Both counts first, then the first list's texts, then the second's.
    char* first[2] = {s("a"), s("bb")};
    char* second[1] = {s("ccc")};
    // Lists of different lengths make swapped counts visible: 2 must come before 1.
    msg223 body{9, {2, first}, {1, second}};
    gridxdr::checkCodec(xdr_msg223, body, msg223XdrSize(&body),
                       Wire().i32(9).i32(2).i32(1).str("a").str("bb").str("ccc").bytes(), [](const msg223& b) {
                           EXPECT_STREQ(b.first.strings[1], "bb");
                           EXPECT_STREQ(b.second.strings[0], "ccc");
                       });
}

TEST(AllocReq, HugeCountsInShortBodiesAllocateNothingLarge)
{
    PeerVersion peer(0x10206);
    Wire spec;
    specHead(spec, 0x08);
    // 0x40000000 is 1073741824: a table of that many 8-byte pointers would take 8 GiB, and a
    // 32-bit size for 4-byte elements would wrap to 0. The decoder has to compare the count with
    // the bytes left before it allocates.
    spec.i32(0x40000000);
    Wire m45;
    m45.str("w").i32(1).i32(2).i32(0x08).i32(0x40000000);
    Wire item;
    item.i32(1).str("a").str("b").i32(2).i32(0x40000000);
    Wire pairs;
    pairs.i32(1).str("a").str("b").i32(2).i32(-3);
    Wire m223;
    m223.i32(1).i32(0x40000000).i32(0x40000000).str("a");
    Wire m47;
    // The names count comes before the flags, so the body ends exactly where the first name should
    // start.
    m47.str("x").i32(0x40000000).i32(0);
    {
        SCOPED_TRACE("spec items");
        gridrec::expectRefusedSmall(spec.bytes(), xdr_allocSpec);
    }
    {
        SCOPED_TRACE("msg45 items");
        gridrec::expectRefusedSmall(m45.bytes(), xdr_msg45);
    }
    {
        SCOPED_TRACE("item nameCounts");
        msgHeader h = peerHeader(6);
        // The options decide what the fifth field means. With this bit alone it is the nameCounts
        // count, while the pair case below reads the same position as the pair count.
        h.options = kItemCounts;
        gridrec::expectRefusedSmall(item.bytes(), xdr_allocItem, h);
    }
    {
        SCOPED_TRACE("negative pair count is an empty list");
        msgHeader h = peerHeader(6);
        h.options = kItemPairs;
        gridrec::expectReadsEmpty(pairs.bytes(), xdr_allocItem, h);
    }
    {
        SCOPED_TRACE("msg223 lists");
        gridrec::expectRefusedSmall(m223.bytes(), xdr_msg223);
    }
    {
        SCOPED_TRACE("msg47 names");
        gridrec::expectRefusedSmall(m47.bytes(), xdr_msg47);
    }
}

TEST(AllocReq, ItemForms)
{
    PeerVersion peer(0x10206);
    Item it;
    msgHeader h = peerHeader(6);
    Wire base;
    it.wire(base, 0, true);
    // The base form must match options 0 and the counts form kItemCounts alone, whatever else the
    // item holds.
    EXPECT_EQ(gridxdr::encodeBody(xdr_allocItemBase, &it.ptr, &h), base.bytes());
    Wire counts;
    it.wire(counts, kItemCounts, true);
    EXPECT_EQ(gridxdr::encodeBody(xdr_allocItemCounts, &it.ptr, &h), counts.bytes());
    gridxdr::sweepTruncations(counts.bytes(), xdr_allocItemCounts);
    // An item freed with other options than it was decoded with still
    // releases everything it holds.
    Wire all;
    it.wire(all, 7, true);
    h.options = 7;
    allocItem* back = nullptr;
    ASSERT_EQ(gridxdr::decodeBytes(all.bytes(), xdr_allocItem, &back, &h), 1);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->countsCount, 2);
    // No header is passed, so the release cannot learn the options 7 used for decoding and has to
    // go by what the item itself holds.
    xdr_freeRecord(xdr_allocItem, &back, nullptr);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(gridxdr::leakedNow(), 0);
}

}  // namespace
