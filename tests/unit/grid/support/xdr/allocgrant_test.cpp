/*
 * Checks the XDR routines for allocation grants, allocation records, host lists, events and the
 * registration reply. Fixture structs pair a record with a function that writes its expected
 * bytes, and larger fixtures build on smaller ones, up to the reply that contains an allocation, a
 * container and host tables. The tests encode or decode against those bytes, cut them short to
 * look for leaks, and compare size estimates with real output. Two inputs change the wire form:
 * the version in the message header and the global peer version, which PeerVersion sets for a
 * scope.
 */
#include "grid/support/xdr/allocgrant.h"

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

char* s(const char* text) { return const_cast<char*>(text); }

// Sets the global peer version for one scope. The destructor writes back the fixed value 0x10000
// and not the earlier one, so these objects must not be nested: the inner one would end the outer
// one's setting.
struct PeerVersion {
    explicit PeerVersion(int v) { puxPeerVersion = v; }
    ~PeerVersion() { puxPeerVersion = 0x10000; }
};

// Three hosts, each with a nameCount and a one-attribute list.
struct Hosts {
    nameCount names[3] = {{s("hostA"), 1}, {s("hostB"), 2}, {s("hostC"), 3}};
    namedValue values[3] = {{s("slots"), {tvInt, {}}}, {s("zone"), {tvString, {}}}, {s("load"), {tvInt, {}}}};
    // Each list points into `values` of the same object, so a copied Hosts would still refer to
    // the original's values.
    attributeList attrs[3] = {{1, &values[0]}, {1, &values[1]}, {1, &values[2]}};

    Hosts()
    {
        // The initialisers above leave the values empty; they are filled here to suit their tags,
        // an int for the outer two and a text for the middle one.
        values[0].value.v.i = 8;
        values[1].value.v.str = s("east");
        values[2].value.v.i = -1;
    }
    void nameWire(Wire& w, int i) const
    {
        w.frame([&](Wire& f) { f.str(names[i].name).i32(names[i].number); });
    }
    void attrWire(Wire& w, int i) const
    {
        // Two frames are nested: the outer one holds the count and the list, the inner one a
        // single attribute with its name, tag and value.
        w.frame([&](Wire& f) {
            f.i32(1).frame([&](Wire& v) {
                v.str(values[i].name).i32(values[i].value.tag);
                if (values[i].value.tag == tvString)
                    v.str(values[i].value.v.str);
                else
                    v.i32(values[i].value.v.i);
            });
        });
    }
};

// A placement record with one pair and the smallest allocSpec.
struct Placement {
    // The members point at one another: `pairs` at `pair`, `item` at `pairs` and `spec`, `ptr` at
    // `item`. The object has to stay where it was built and outlive any grant that uses it.
    namePair pair{s("k"), s("v")};
    namePair* pairs[1] = {&pair};
    containerSpec spec{};
    msg222Item item{};
    msg222Item* ptr = &item;
    Placement()
    {
        for (puxRlimit& l : spec.limits)
            l = {-1, -1};
        // The item is assigned only after the limits are set, and it takes the address of `spec`,
        // not a copy.
        item = {1, s("p1"), s("p2"), 2, 1, pairs, &spec, {0, nullptr}, s("p3")};
    }
    void wire(Wire& w) const
    {
        w.i32(1).str("p1").str("p2").i32(2).i32(1).frame([](Wire& f) { f.str("k").str("v"); });
        // The spec is framed, and the zero after it is the count of the empty list, which takes no
        // further bytes.
        w.frame([&](Wire& f) { specWire(f, spec); }).i32(0).str("p3");
    }
};

TEST(AllocGrant, HostsInterleavedAndPlacementsByVersionAndPeer)
{
    Hosts h;
    Placement pl;
    allocGrant grant{s("alloc-7"), s("q"), 3, h.names, h.attrs, s("tail"), 1, &pl.ptr};
    struct Case { int version; int peer; };
    // The three cases give three endings after "tail": version 5 sends nothing more, version 6 to
    // peer 0x10205 sends a count of 0, and version 6 to peer 0x10206 sends one placement.
    for (const Case& c : {Case{5, 0x10206}, Case{6, 0x10205}, Case{6, 0x10206}}) {
        SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.peer));
        PeerVersion peer(c.peer);
        Wire want;
        want.str("alloc-7").str("q").i32(3);
        for (int i = 0; i < 3; ++i) {
            h.nameWire(want, i);  // nameCount, attributes, nameCount, attributes, ...
            h.attrWire(want, i);
        }
        want.str("tail");
        if (c.version >= 6) {
            // The comparison is strict, so 0x10205 itself still gets the empty list. The count is
            // sent all the same, because a version-6 reader expects one.
            if (c.peer > 0x10205)
                want.i32(1).frame([&](Wire& f) { pl.wire(f); });
            else
                want.i32(0);
        }
        msgHeader hdr = peerHeader(c.version);
        EXPECT_EQ(gridxdr::encodeBody(xdr_allocGrant, &grant, &hdr), want.bytes());
        gridxdr::sweepTruncations(want.bytes(), xdr_allocGrant, gridxdr::Release::Self, hdr);

        // The event decoder of the same body.
        allocGrant* ev = gridxdr::decodeRecord(want.bytes(), decodeAllocGrant, hdr);
        ASSERT_NE(ev, nullptr);
        EXPECT_STREQ(ev->id, "alloc-7");
        ASSERT_EQ(ev->hostCount, 3);
        EXPECT_STREQ(ev->hosts[2].name, "hostC");
        EXPECT_STREQ(ev->attrs[1].items[0].value.v.str, "east");
        EXPECT_STREQ(ev->text5, "tail");
        EXPECT_EQ(ev->placementCount, c.version >= 6 && c.peer > 0x10205 ? 1 : 0);
        // Releasing takes two steps: xdr_freeRecord gives back what the record points to, and free
        // gives back the record that the decoder allocated. The header is passed along because the
        // fields present depend on its version.
        auto release = [&hdr](allocGrant* g) {
            xdr_freeRecord(xdr_allocGrant, g, &hdr);
            free(g);
        };
        release(ev);
        gridxdr::sweepDecoder(want.bytes(), decodeAllocGrant, release, hdr);
    }
    // The loop's object has already put back 0x10000, which is not above 0x10205. Without a new
    // one the placement would be left out and its share of the estimate would go unchecked.
    PeerVersion peer(0x10206);
    gridxdr::expectFitsEstimate(xdr_allocGrant, &grant, allocGrantXdrSize(&grant));
}

allocSpec plainSpec()
{
    return allocSpec{s("a"), s("b"), s("c"), s("d"), 1, 2, 0, 4, 0, nullptr};
}

void plainSpecWire(Wire& w)
{
    // The wire form carries four ints, 1, 2, 0 and 4, while the initialiser above has five and a
    // null pointer; the final 0 and the null have no bytes here.
    w.str("a").str("b").str("c").str("d").i32(1).i32(2).i32(0).i32(4);
}

// An allocation record over `h` and its wire form: all nameCounts, then all
// attribute lists.
struct Info {
    Hosts h;
    allocSpec spec = plainSpec();
    char* list[1] = {s("L")};
    // The record refers to the other members of this object, so they must be declared before it,
    // and an Info must not be copied as a whole.
    allocInfo info{s("one"), &spec, 3, h.names, h.attrs, {1, list}, s("eight"), s("nine")};

    void wire(Wire& w) const
    {
        // The last two texts in memory, "eight" and "nine", go out right after the first, ahead of
        // the spec and the hosts.
        w.str("one").str("eight").str("nine").frame(plainSpecWire).i32(3);
        for (int i = 0; i < 3; ++i)
            h.nameWire(w, i);
        for (int i = 0; i < 3; ++i)
            h.attrWire(w, i);
        w.i32(1).str("L");
    }
};

TEST(AllocGrant, AllocInfoGroupsNamesThenAttributes)
{
    using Fn = gridxdr::Routine<allocInfo>;
    // Pairs each routine with its own estimate function, so both forms can be tested against one
    // set of bytes.
    struct Case { Fn fn; int (*est)(const allocInfo*); };
    for (const Case& c : {Case{xdr_allocInfo, allocInfoXdrSize}, Case{xdr_allocInfo2, allocInfo2XdrSize}}) {
        Info in;
        Wire want;
        in.wire(want);
        gridxdr::checkCodec(c.fn, in.info, c.est(&in.info), want.bytes(), [](const allocInfo& b) {
            ASSERT_NE(b.spec, nullptr);
            EXPECT_STREQ(b.spec->text4, "d");
            ASSERT_EQ(b.hostCount, 3);
            EXPECT_EQ(b.hosts[1].number, 2);
            EXPECT_EQ(b.attrs[2].items[0].value.v.i, -1);
            EXPECT_STREQ(b.text9, "nine");
            EXPECT_STREQ(b.strings.strings[0], "L");
        });
    }
    // The lists of both forms.
    Info a;
    Info b;
    allocInfo items[2] = {a.info, b.info};
    allocList list{2, items};
    Wire want;
    want.i32(2).frame([&](Wire& f) { a.wire(f); }).frame([&](Wire& f) { b.wire(f); });
    gridxdr::checkCodec(xdr_allocList, list, allocListXdrSize(&list), want.bytes(),
                       [](const allocList& back) { EXPECT_EQ(back.count, 2); });
    gridxdr::checkCodec(xdr_allocList2, list, allocList2XdrSize(&list), want.bytes(),
                       [](const allocList2& back) { EXPECT_EQ(back.items[1].hostCount, 3); });
}

// Host lists: two hosts, and the second form's string list.
struct HostList {
    nameCount hosts[2] = {{s("n1"), 4}, {s("n2"), 5}};
    char* list[2] = {s("s1"), s("s2")};
    // Both records share the `hosts` array; the tests only read it, and the decoded copies get
    // arrays of their own.
    allocHosts one{s("alloc-1"), s("x"), 77, 2, hosts};
    allocHosts2 two{s("alloc-2"), s("y"), 78, 2, hosts, {2, list}};
    allocHosts2* twoPtr = &two;

    static void head(Wire& w, const char* id, const char* t, int32_t n)
    {
        // Hosts are written straight after their count, without the frame that Hosts::nameWire
        // puts around each one.
        w.str(id).str(t).i32(n).i32(2).str("n1").i32(4).str("n2").i32(5);
    }
    void oneWire(Wire& w) const { head(w, "alloc-1", "x", 77); }
    void twoWire(Wire& w) const
    {
        head(w, "alloc-2", "y", 78);
        w.i32(2).str("s1").str("s2");
    }
};

TEST(AllocGrant, HostListsAndTables)
{
    HostList hl;
    Wire one;
    hl.oneWire(one);
    gridxdr::checkCodec(xdr_allocHosts, hl.one, allocHostsXdrSize(&hl.one), one.bytes(), [](const allocHosts& b) {
        ASSERT_EQ(b.hostCount, 2);
        EXPECT_STREQ(b.hosts[1].name, "n2");
    });
    Wire two;
    hl.twoWire(two);
    gridxdr::checkCodec(xdr_allocHosts2, hl.two, allocHosts2XdrSize(&hl.two), two.bytes(),
                       [](const allocHosts2& b) { EXPECT_STREQ(b.strings.strings[1], "s2"); });

    allocHosts items[2] = {hl.one, hl.one};
    int32_t ints[2] = {10, 20};
    // The records and the ints are parallel arrays in memory but alternate on the wire: record,
    // 10, record, 20.
    allocHostsTable table{2, items, ints};
    Wire t1;
    t1.i32(2);
    hl.oneWire(t1);
    t1.i32(10);
    hl.oneWire(t1);
    t1.i32(20);
    gridxdr::checkCodec(xdr_allocHostsTable, table, allocHostsTableXdrSize(&table), t1.bytes(),
                       [](const allocHostsTable& b) {
                           ASSERT_EQ(b.count, 2);
                           EXPECT_EQ(b.ints[1], 20);
                           EXPECT_STREQ(b.items[1].id, "alloc-1");
                       });
    // The second table holds pointers to its records, yet the bytes follow the same pattern of
    // count, record, int.
    allocHosts2* ptrs[1] = {&hl.two};
    int32_t int2[1] = {30};
    allocHostsTable2 table2{1, ptrs, int2};
    Wire t2;
    t2.i32(1);
    hl.twoWire(t2);
    t2.i32(30);
    gridxdr::checkCodec(xdr_allocHostsTable2, table2, allocHostsTable2XdrSize(&table2), t2.bytes(),
                       [](const allocHostsTable2& b) { EXPECT_EQ(b.items[0]->number, 78); });

    // Count 0: NULL arrays, nothing further read.
    allocHostsTable empty{};
    unsigned pos = 0;
    ASSERT_EQ(gridxdr::decodeBytes(Wire().i32(0).i32(99).bytes(), xdr_allocHostsTable, &empty, nullptr, &pos), 1);
    EXPECT_EQ(pos, 4u);
    EXPECT_EQ(empty.items, nullptr);
    EXPECT_EQ(empty.ints, nullptr);
}

TEST(AllocGrant, AllocationEventDecoders)
{
    HostList hl;
    Wire ev1;
    ev1.i32(2);
    // The event's records follow its count unframed, so the decoder finds the next one only by
    // reading the previous one to its end.
    hl.oneWire(ev1);
    hl.oneWire(ev1);
    ev1.str("why").i32(3);
    allocEvent* e1 = gridxdr::decodeRecord(ev1.bytes(), decodeAllocEvent);
    ASSERT_NE(e1, nullptr);
    ASSERT_EQ(e1->count, 2);
    EXPECT_STREQ(e1->items[1].hosts[0].name, "n1");
    EXPECT_STREQ(e1->text, "why");
    EXPECT_EQ(e1->number, 3);
    // This releases the whole event, so the checks on its contents have to come first.
    freeAllocResourceList(e1);
    gridxdr::sweepDecoder(ev1.bytes(), decodeAllocEvent, freeAllocResourceList);

    Wire ev2;
    ev2.i32(1);
    hl.twoWire(ev2);
    // An empty text and a negative number show that neither is taken for a missing field.
    ev2.str("").i32(-4);
    allocEvent2* e2 = gridxdr::decodeRecord(ev2.bytes(), decodeAllocEvent2);
    ASSERT_NE(e2, nullptr);
    ASSERT_EQ(e2->count, 1);
    EXPECT_STREQ(e2->items[0]->id, "alloc-2");
    EXPECT_STREQ(e2->items[0]->strings.strings[0], "s1");
    EXPECT_EQ(e2->number, -4);
    freeAllocResourceExList(e2);
    gridxdr::sweepDecoder(ev2.bytes(), decodeAllocEvent2, freeAllocResourceExList);

    // No elements.
    allocEvent* none = gridxdr::decodeRecord(Wire().i32(0).str("t").i32(1).bytes(), decodeAllocEvent);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->items, nullptr);
    freeAllocResourceList(none);
}

TEST(AllocGrant, RegisterRequest)
{
    // The null second text goes out as an empty one. The callbacks pointer has no place in the
    // wire form, so it comes back null.
    registerReq req{s("client"), nullptr, nullptr, 0x2, 600};
    gridxdr::checkCodec(xdr_registerReq, req, registerReqXdrSize(&req),
                       Wire().str("client").str("").i32(2).i32(600).bytes(), [](const registerReq& b) {
                           EXPECT_STREQ(b.name, "client");
                           EXPECT_EQ(b.callbacks, nullptr);
                           EXPECT_EQ(b.fifth, 600);
                       });
}

// A registration reply: the echoed client, one allocation, one container and
// (from version 4) the host table of its form.
struct Reply {
    Info alloc;
    containerSpec spec{};
    containerInfo container{};
    HostList hl;
    int32_t ints[1] = {1};
    allocHosts2* ptrs[1] = {&hl.two};
    registerReply reply{};

    // Fills both host tables whatever the form is; `extended` decides which of them is sent. That
    // way a routine that picked the wrong table would produce different bytes.
    explicit Reply(bool extended)
    {
        for (puxRlimit& l : spec.limits)
            l = {-1, -1};
        container.id = s("c-1");
        container.spec = &spec;
        reply.extended = extended ? 1 : 0;
        reply.client = {s("me"), s(""), nullptr, 0, 0};
        reply.allocs = {1, &alloc.info};
        reply.containers = {1, &container};
        reply.hosts = {1, &hl.one, ints};
        reply.hosts2 = {1, ptrs, ints};
    }

    void containerWire(Wire& w) const
    {
        w.str("c-1").i32(0).str("").str("").str("").u64(0).u64(0).str("");
        // The spec is the only framed part up to here; the fields around it are zeros and empty
        // texts, so the id is the one text with content outside the spec.
        w.frame([&](Wire& f) { specWire(f, spec); }).i32(0).i32(0).str("");
        for (int i = 0; i < 6; ++i)
            w.i32(0);
        w.frame([](Wire& f) { f.i32(0).i32(0).i32(0).i32(0).i32(0).i32(0).i32(0); });
        w.frame([](Wire& f) {
            // The length follows the constant, with two zero words for each entry.
            for (int i = 0; i < kContainerUsageCount; ++i)
                f.u32(0).u32(0);
        });
        w.str("").i32(0);
    }

    // The four parts; `allocJunk` bytes appended inside the allocation part.
    Bytes wire(int version, size_t allocJunk = 0) const
    {
        Wire w;
        w.frame([](Wire& f) { f.str("me").str("").i32(0).i32(0); });
        // The extra words go inside the frame, so its length covers them. `allocJunk` counts
        // 32-bit words: 3 adds 12 bytes.
        w.frame([&](Wire& f) {
            f.i32(1).frame([&](Wire& a) { alloc.wire(a); });
            for (size_t i = 0; i < allocJunk; ++i)
                f.u32(0xDEADBEEF);
        });
        w.frame([&](Wire& f) { f.i32(1).frame([&](Wire& c) { containerWire(c); }); });
        // Below version 4 the reply ends after the container part, without even an empty table.
        if (version >= 4) {
            w.frame([&](Wire& f) {
                f.i32(1);
                if (reply.extended)
                    hl.twoWire(f);
                else
                    hl.oneWire(f);
                f.i32(1);
            });
        }
        return w.bytes();
    }
};

TEST(AllocGrant, RegistrationReplyByVersion)
{
    for (bool extended : {false, true}) {
        for (int version : {3, 4}) {
            SCOPED_TRACE(std::string(extended ? "extended " : "") + std::to_string(version));
            Reply r(extended);
            const Bytes want = r.wire(version);
            msgHeader hdr = peerHeader(version);
            EXPECT_EQ(gridxdr::encodeBody(xdr_registerReply, &r.reply, &hdr), want);
            registerReply back{};
            // The form is not on the wire, so the caller has to set it before decoding; the
            // routine reads it to know which table follows.
            back.extended = r.reply.extended;
            ASSERT_EQ(gridxdr::decodeBytes(want, xdr_registerReply, &back, &hdr), 1);
            EXPECT_STREQ(back.client.name, "me");
            ASSERT_EQ(back.allocs.count, 1);
            EXPECT_STREQ(back.allocs.items[0].text8, "eight");
            ASSERT_EQ(back.containers.count, 1);
            EXPECT_STREQ(back.containers.items[0].id, "c-1");
            const int32_t tableCount = extended ? back.hosts2.count : back.hosts.count;
            EXPECT_EQ(tableCount, version >= 4 ? 1 : 0);
            // The table of the other form must stay empty, whatever the version.
            EXPECT_EQ(extended ? back.hosts.count : back.hosts2.count, 0);
            // The element may be read only when the table was sent; in version 3 there is no first
            // item.
            if (version >= 4 && extended) {
                EXPECT_STREQ(back.hosts2.items[0]->strings.strings[1], "s2");
            }
            if (version >= 4 && !extended) {
                EXPECT_STREQ(back.hosts.items[0].id, "alloc-1");
            }
            xdr_freeRecord(xdr_registerReply, &back, &hdr);

            // Every prefix fails, in the reply's form.
            for (size_t len = 0; len < want.size(); ++len) {
                registerReply cut{};
                // A cut record needs the form set as well, or the extended bytes would be read as
                // the plain form.
                cut.extended = r.reply.extended;
                // Measured anew for each length, so a leak is reported at the prefix that caused
                // it.
                const size_t before = gridxdr::heapInUse();
                ASSERT_EQ(gridxdr::decodeBytes(Bytes(want.begin(), want.begin() + static_cast<long>(len)),
                                               xdr_registerReply, &cut, &hdr),
                          0)
                    << len;
                ASSERT_EQ(gridxdr::leakedSince(before), 0) << len;
            }
        }
        Reply r(extended);
        gridxdr::expectFitsEstimate(xdr_registerReply, &r.reply, registerReplyXdrSize(&r.reply));
    }
}

TEST(AllocGrant, RegistrationReplySkipsTheRestOfAPart)
{
    // A newer peer's allocation part carries more than this reader's list:
    // the frame takes the reader to the container part.
    Reply r(false);
    const Bytes longer = r.wire(4, 3);
    registerReply back{};
    msgHeader hdr = peerHeader(4);
    unsigned pos = 0;
    ASSERT_EQ(gridxdr::decodeBytes(longer, xdr_registerReply, &back, &hdr, &pos), 1);
    // The position at the very end shows that the 12 extra bytes were skipped and the later parts
    // were still read in full.
    EXPECT_EQ(pos, longer.size());
    EXPECT_EQ(back.allocs.count, 1);
    ASSERT_EQ(back.containers.count, 1);
    EXPECT_STREQ(back.containers.items[0].id, "c-1");
    EXPECT_EQ(back.hosts.count, 1);
    xdr_freeRecord(xdr_registerReply, &back, &hdr);
}

TEST(AllocGrant, HugeCountsAllocateNothingLargeAndNegativeOnesAreEmpty)
{
    {
        SCOPED_TRACE("grant hosts");
        // The count claims over a billion hosts, but no bytes follow it. Multiplied by an element
        // size of 4 it is exactly 2^32, which a 32-bit product would turn into 0.
        gridrec::expectRefusedSmall(Wire().str("a").str("b").i32(0x40000000).bytes(), xdr_allocGrant);
    }
    {
        SCOPED_TRACE("host list");
        gridrec::expectRefusedSmall(Wire().str("a").str("b").i32(0).i32(0x40000000).bytes(), xdr_allocHosts);
    }
    // A kernel may send -1 for none: an empty list.
    for (int32_t none : {-1, INT32_MIN}) {
        SCOPED_TRACE(none);
        // A grant goes on after its host list, so the bytes still hold the text and a placement
        // count of 0. The records below end with their list and need nothing more.
        gridrec::expectReadsEmpty(Wire().str("a").str("b").i32(none).str("t5").i32(0).bytes(), xdr_allocGrant);
        gridrec::expectReadsEmpty(Wire().str("a").str("b").i32(0).i32(none).bytes(), xdr_allocHosts);
        gridrec::expectReadsEmpty(Wire().i32(none).bytes(), xdr_allocHostsTable);
        gridrec::expectReadsEmpty(Wire().i32(none).bytes(), xdr_allocHostsTable2);
        gridrec::expectReadsEmpty(Wire().i32(none).bytes(), xdr_allocList);
    }
    {
        SCOPED_TRACE("table");
        gridrec::expectRefusedSmall(Wire().i32(0x40000000).bytes(), xdr_allocHostsTable);
    }
    {
        SCOPED_TRACE("table2");
        gridrec::expectRefusedSmall(Wire().i32(0x40000000).bytes(), xdr_allocHostsTable2);
    }
    {
        SCOPED_TRACE("allocation list");
        gridrec::expectRefusedSmall(Wire().i32(0x40000000).bytes(), xdr_allocList);
    }
    {
        SCOPED_TRACE("allocation record hosts");
        Wire w;
        // The count comes after three texts and the framed spec, so those have been read by the
        // time the record is refused.
        w.str("").str("").str("").frame(plainSpecWire).i32(0x40000000);
        gridrec::expectRefusedSmall(w.bytes(), xdr_allocInfo);
    }
    // The largest request can be measured only where the probe is available; elsewhere this block
    // is skipped.
    if (gridrec::LargestAlloc::available()) {
        SCOPED_TRACE("event elements");
        gridrec::LargestAlloc::install();
        // Reset directly before the decode, so that earlier allocations don't count towards the
        // limit.
        gridrec::LargestAlloc::reset();
        EXPECT_EQ(gridxdr::decodeRecord(Wire().i32(0x40000000).bytes(), decodeAllocEvent2), nullptr);
        EXPECT_LE(gridrec::LargestAlloc::get(), 512u);
        // The bytes end at the count, so the event's text and number are absent and the decode
        // fails, though -1 alone would mean no elements.
        EXPECT_EQ(gridxdr::decodeRecord(Wire().i32(-1).bytes(), decodeAllocEvent), nullptr);
        EXPECT_EQ(gridxdr::leakedNow(), 0);
    }
}

}  // namespace
