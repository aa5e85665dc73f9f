/*
 * Checks the XDR routines for a group of message records against golden bytes built by hand with
 * Wire, so that a mistake made alike in encoding and decoding still shows. Most cases build a
 * record, compare its size estimate with a sum written out per field, and hand both to checkCodec,
 * which encodes, decodes, re-encodes and tries every truncated prefix. The name table only
 * encodes, so its bytes are read back by a small parser here. Other cases call destructors
 * directly and look at which fields they reset. The leak assertions find something only under
 * AddressSanitizer, since leakedNow() otherwise returns 0.
 */
#include "grid/support/xdr/svcrec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "tests/unit/grid/xdrharness.h"

using gridxdr::Bytes;
using gridxdr::Wire;

namespace {

// Lets literals fill the records' non-const char* fields. Such text must never be written to or
// freed, so records whose texts a destructor releases are built with strdup instead.
char* s(const char* text) { return const_cast<char*>(text); }

TEST(SvcRec, ServiceLocationReplyOfTwoClientsInFrames)
{
    clientInfo items[] = {{s("vaksc"), s("svc"), s("sc=hostA:7100")}, {s("c2"), nullptr, s("x")}};
    serviceLocList list{2, items};
    // The estimate is an upper bound, not the wire size: "svc" counts 12 but takes 8, and a null
    // text counts 8 but takes 4. The sum is 80 while the golden bytes come to 72. The last 4 in
    // each bracket is the element's frame word.
    EXPECT_EQ(serviceLocListXdrSize(&list), 4 + (12 + 12 + 20 + 4) + (8 + 8 + 8 + 4));
    Bytes want = Wire()
                     .u32(2)
                     .frame([](Wire& w) { w.str("vaksc").str("svc").str("sc=hostA:7100"); })
                     .frame([](Wire& w) { w.str("c2").u32(0).str("x"); })
                     .bytes();
    gridxdr::checkCodec(xdr_serviceLocList, list, serviceLocListXdrSize(&list), want, [](const serviceLocList& b) {
        ASSERT_EQ(b.count, 2);
        EXPECT_STREQ(b.items[0].text3, "sc=hostA:7100");
        // A null text goes out as a zero length word, so it comes back as an empty string and not
        // as null.
        EXPECT_STREQ(b.items[1].text2, "");
    });
    // Encoded alone, a clientInfo has no frame word in front; the list routine adds that around
    // each element.
    clientInfo ci{s("a"), s("bb"), nullptr};
    gridxdr::checkCodec(xdr_clientInfo, ci, clientInfoXdrSize(&ci), Wire().str("a").str("bb").u32(0).bytes(),
                        [](const clientInfo& b) { EXPECT_STREQ(b.text3, ""); });
    // A count of 0 or less is an empty list (a kernel may send -1 for none).
    serviceLocList back{};
    EXPECT_EQ(gridxdr::decodeBytes(Wire().i32(-1).bytes(), xdr_serviceLocList, &back), 1);
    EXPECT_EQ(back.items, nullptr);
    EXPECT_EQ(back.count, 0);
    unsigned pos = 0;
    // Left uninitialised on purpose: the call has to stop at the missing header before it reads
    // anything, which the position of 0 confirms.
    char buf[4];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_DECODE);
    EXPECT_EQ(xdr_serviceLocList(&xdrs, &back, nullptr), 0);  // needs a header
    pos = xdr_getpos(&xdrs);
    EXPECT_EQ(pos, 0u);
    xdr_destroy(&xdrs);

    // pux_freeclients releases the array and clears the caller's pointer.
    ASSERT_EQ(gridxdr::decodeBytes(want, xdr_serviceLocList, &back), 1);
    // Only this copy of the pointer is cleared by the call below; back.items still holds the old
    // address and must not be used afterwards.
    clientInfo* arr = back.items;
    pux_freeclients(&arr, back.count);
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(gridxdr::leakedNow(), 0);
}

TEST(SvcRec, SmallBodies)
{
    msg43 m43{s("abc"), -2, nullptr};
    // "abc" counts 12, the null text 8 and the number 4.
    EXPECT_EQ(msg43XdrSize(&m43), 12 + 8 + 4);
    gridxdr::checkCodec(xdr_msg43, m43, msg43XdrSize(&m43), Wire().str("abc").i32(-2).u32(0).bytes(),
                        [](const msg43& b) {
                            EXPECT_STREQ(b.text1, "abc");
                            EXPECT_EQ(b.number, -2);
                        });
    msg127 m127{s("p"), 1, 2, s("qqqq")};
    // "p" counts 8, "qqqq" 12 and the two numbers 8 together.
    EXPECT_EQ(msg127XdrSize(&m127), 8 + 12 + 8);
    gridxdr::checkCodec(xdr_msg127, m127, msg127XdrSize(&m127), Wire().str("p").i32(1).i32(2).str("qqqq").bytes(),
                        [](const msg127& b) { EXPECT_EQ(b.n3, 2); });
    msg127 held{strdup("a"), 1, 2, strdup("b")};
    freeMsg127(&held);
    // The destructor resets n3 but leaves n2 as it was; both halves of that behaviour are pinned
    // here.
    EXPECT_EQ(held.n3, 0);
    EXPECT_EQ(held.n2, 1);
    // This record is nothing but a text pointer, so the size routine takes the address of a char*.
    // Four characters count 12, although they would fill only 8 bytes as a length word and data.
    char* body74 = s("/a/b");
    EXPECT_EQ(msg74XdrSize(&body74), 12);
}

TEST(SvcRec, BlobRecordNeedsAPositiveCount)
{
    char data[] = {'h', 'e', 'l', 'l', 'o'};
    blobRecord rec{s("tok"), 5, data};
    EXPECT_EQ(blobRecordXdrSize(&rec), 12 + 8 + 4);  // "tok", 5 bytes rounded up, the count
    gridxdr::checkCodec(xdr_blobRecord, rec, blobRecordXdrSize(&rec), Wire().str("tok").u32(5).padded("hello").bytes(),
                        [](const blobRecord& b) {
                            ASSERT_EQ(b.length, 5);
                            EXPECT_STREQ(b.data, "hello");  // decoded with a terminator
                        });
    // 0 and -1 are refused as counts, while 9 promises more bytes than the four that follow.
    for (int32_t bad : {0, -1, 9}) {
        SCOPED_TRACE(bad);
        blobRecord back{};
        EXPECT_EQ(gridxdr::decodeBytes(Wire().str("t").i32(bad).padded("abcd").bytes(), xdr_blobRecord, &back), 0);
        // The name "t" precedes the bad count and is itself valid, so a failed decode must also
        // release and clear what it had already read.
        EXPECT_EQ(back.name, nullptr);
        EXPECT_EQ(back.data, nullptr);
    }
}

// The list routines, wrapped as record routines for the harness.
struct list73 {
    msg73Item* items;
    int32_t count;
};
// The harness passes one record pointer, whereas the list routine wants the array and the count
// separately. Passing the addresses of both members lets a decode set them in the caller's record.
int list73Body(XDR* x, list73* l, msgHeader* h) { return xdr_msg73List(x, &l->items, &l->count, h); }
struct list75 {
    msg75Item* items;
    int32_t count;
};
int list75Body(XDR* x, list75* l, msgHeader* h) { return xdr_msg75List(x, &l->items, &l->count, h); }

TEST(SvcRec, Reply73Lists)
{
    nameCount a[] = {{s("cpu"), 3}, {s("mem"), 5}};
    msg73Item items[] = {{s("/a"), 2, a}, {s("/a/b"), 0, nullptr}};
    list73 l{items, 2};
    // Unlike the service location list, these elements carry no frame words: each is a path, a
    // pair count and the pairs, one straight after the other.
    Bytes want = Wire().u32(2).str("/a").u32(2).str("cpu").i32(3).str("mem").i32(5).str("/a/b").u32(0).bytes();
    // The name-table estimate has the same wire form: an upper bound here too.
    // Each element alone.
    gridxdr::checkCodec(xdr_msg73Item, items[0], static_cast<int>(want.size()),
                        Wire().str("/a").u32(2).str("cpu").i32(3).str("mem").i32(5).bytes(),
                        [](const msg73Item& b) { EXPECT_EQ(b.items[0].number, 3); });
    // Using the golden size as the estimate leaves no slack: the 52-byte body and the 28-byte
    // header must fit in exactly 80 bytes.
    gridxdr::checkCodec(list73Body, l, static_cast<int>(want.size()), want, [](const list73& b) {
        ASSERT_EQ(b.count, 2);
        EXPECT_STREQ(b.items[0].items[1].name, "mem");
        EXPECT_EQ(b.items[1].items, nullptr);
    });
    // The invalid pointer and the stale count show that an empty list overwrites both fields
    // without following or freeing what was there.
    list73 back{reinterpret_cast<msg73Item*>(1), 9};
    ASSERT_EQ(gridxdr::decodeBytes(Wire().u32(0).bytes(), list73Body, &back), 1);
    EXPECT_EQ(back.items, nullptr);
    EXPECT_EQ(back.count, 0);
    // Set again because the decode before has already cleared both fields, which would hide a
    // routine that leaves them alone.
    back = {reinterpret_cast<msg73Item*>(1), 9};
    EXPECT_EQ(gridxdr::decodeBytes(Wire().i32(-1).bytes(), list73Body, &back), 1);
    EXPECT_EQ(back.items, nullptr);
    EXPECT_EQ(back.count, 0);

    // The path totals (same layout) are released by freeOp72Entry.
    pathTotals t{strdup("/p"), 1, static_cast<nameCount*>(calloc(1, sizeof(nameCount)))};
    t.items[0].name = strdup("cpu");
    // The record itself is on the stack, so the destructor may free only what it points to: the
    // path, the array and the names inside it.
    freeOp72Entry(&t);
    EXPECT_EQ(t.path, nullptr);
    EXPECT_EQ(t.items, nullptr);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(gridxdr::leakedNow(), 0);
}

TEST(SvcRec, Reply75DetailsWithAndWithoutTheExtraText)
{
    nameCount nc[] = {{s("n"), 1}};
    // Both details use the flags word to decide whether the last text is sent: 0x1 here keeps
    // "never" off the wire, 0x2 below sends "more".
    msg75Detail plain{s("d1"), s("d2"), 3, 0x1, s("d5"), 1, nc, s("never")};
    msg75Detail extra{s("d1"), nullptr, 3, 0x2, nullptr, 0, nullptr, s("more")};
    msg75Item items[] = {{s("i1"), s("i2"), 7, 8, &plain}, {s("j1"), s("j2"), 0, 0, &extra}};
    list75 l{items, 2};
    // The first 4 is the list's count word; the 4 after each item is its frame word, which
    // msg75ItemXdrSize leaves out.
    int estimate = 4 + msg75ItemXdrSize(&items[0]) + 4 + msg75ItemXdrSize(&items[1]) + 4;
    // The optional text is always counted; the pairs count name + 8.
    EXPECT_EQ(msg75DetailXdrSize(&plain), 8 + 8 + 8 + 12 + 12 + (8 + 8));
    Bytes want = Wire()
                     .u32(2)
                     .frame([](Wire& w) {
                         w.str("i1").str("i2").i32(7).i32(8).str("d1").str("d2").i32(3).i32(1).str("d5").u32(1)
                             .frame([](Wire& f) { f.str("n").i32(1); });
                     })
                     .frame([](Wire& w) {
                         w.str("j1").str("j2").i32(0).i32(0).str("d1").u32(0).i32(3).i32(2).u32(0).u32(0).str("more");
                     })
                     .bytes();
    gridxdr::checkCodec(list75Body, l, estimate, want, [](const list75& b) {
        ASSERT_EQ(b.count, 2);
        EXPECT_EQ(b.items[0].detail->extra, nullptr);  // flags without 0x2: nothing follows the pairs
        EXPECT_STREQ(b.items[0].detail->items[0].name, "n");
        EXPECT_STREQ(b.items[1].detail->extra, "more");
    });
    // An element alone.
    gridxdr::checkCodec(xdr_msg75Item, items[1], msg75ItemXdrSize(&items[1]),
                        Wire().str("j1").str("j2").i32(0).i32(0).str("d1").u32(0).i32(3).i32(2).u32(0).u32(0).str("more").bytes(),
                        [](const msg75Item& b) { EXPECT_STREQ(b.detail->extra, "more"); });
    // The detail alone (requests 117 and 119).
    Bytes detail = Wire().str("d1").u32(0).i32(3).i32(2).u32(0).u32(0).str("more").bytes();
    gridxdr::checkCodec(xdr_msg75Detail, extra, msg75DetailXdrSize(&extra), detail,
                        [](const msg75Detail& b) { EXPECT_STREQ(b.extra, "more"); });
}

TEST(SvcRec, Msg96WireOrder)
{
    namePair pairs[] = {{s("k"), s("v")}};
    msg96 rec{4, s("second"), 5, 6, s("fifth"), s("sixth"), 1, pairs};
    // The routine's record type is itself a pointer, so checkCodec starts the decode from a null
    // msg96* and the routine has to supply the record.
    msg96* in = &rec;
    EXPECT_EQ(msg96XdrSize(&rec), 12 + 12 + 12 + 16 + (8 + 8 + 4));
    // The wire order differs from the field order: the three numbers come first, then text5 ahead
    // of text2.
    Bytes want = Wire()
                     .u32(4).i32(5).i32(6).str("fifth").str("second").str("sixth").u32(1)
                     .frame([](Wire& w) { w.str("k").str("v"); })
                     .bytes();
    gridxdr::checkCodec(xdr_msg96, in, msg96XdrSize(&rec), want, [](msg96* b) {
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(b->text2, "second");
        EXPECT_STREQ(b->text5, "fifth");
        EXPECT_STREQ(b->pairs[0].second, "v");
    });
    msg96 held{2, strdup("a"), 3, 4, nullptr, nullptr, 0, nullptr};
    freeOp96Entry(&held);
    // The reset value of kind is 1, not 0 as for int3.
    EXPECT_EQ(held.kind, 1);
    EXPECT_EQ(held.int3, 0);
    EXPECT_EQ(held.text2, nullptr);
}

// Reads a reply-73 name table back by hand: name -> (name -> number).
using Names = std::map<std::string, std::map<std::string, int32_t>>;
// Returns false on a short read or on bytes left over; *out may then be partly filled. Collecting
// into maps makes the comparison independent of the order in which the hash table gives its
// entries.
bool readNameTable(const Bytes& b, Names* out)
{
    size_t at = 0;
    auto word = [&](uint32_t* w) {
        if (at + 4 > b.size())
            return false;
        *w = (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
        at += 4;
        return true;
    };
    auto text = [&](std::string* t) {
        uint32_t n = 0;
        if (!word(&n) || at + n > b.size())
            return false;
        t->assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
        // Steps over the padding too: a length of 5 moves on by 8, a length of 4 by 4. If the
        // padding is cut off, `at` passes the end, and the next word or the final size comparison
        // fails.
        at += (n + 3) & ~3u;
        return true;
    };
    uint32_t outer = 0;
    if (!word(&outer))
        return false;
    for (uint32_t i = 0; i < outer; ++i) {
        std::string name;
        uint32_t inner = 0;
        if (!text(&name) || !word(&inner))
            return false;
        // Creates the entry even when no pairs follow, which is how the empty table "/c" appears
        // in the result.
        auto& m = (*out)[name];
        for (uint32_t j = 0; j < inner; ++j) {
            std::string iname;
            uint32_t num = 0;
            if (!text(&iname) || !word(&num))
                return false;
            m[iname] = static_cast<int32_t>(num);
        }
    }
    return at == b.size();
}

TEST(SvcRec, NameTableEncodesOnly)
{
    nameCount cpu{s("cpu"), 4}, mem{s("mem"), 16}, disk{s("disk"), 2};
    hashTab* inner1 = h_createTab(7);
    h_addEnt(inner1, "cpu", &cpu);
    h_addEnt(inner1, "mem", &mem);
    hashTab* inner2 = h_createTab(7);
    h_addEnt(inner2, "disk", &disk);
    hashTab* empty = h_createTab(7);
    nameTableEntry a{s("/a"), inner1}, b{s("/a/b"), inner2}, c{s("/c"), empty};
    hashTab* tab = h_createTab(7);
    h_addEnt(tab, "/a", &a);
    h_addEnt(tab, "/a/b", &b);
    h_addEnt(tab, "/c", &c);

    int estimate = nameTableXdrSize(tab);
    // The sum is 92 against 76 bytes on the wire, because "cpu", "mem", "/a/b" and "disk" each
    // count 4 more than they take.
    EXPECT_EQ(estimate, 4 + (8 + 4) + (12 + 4) * 2 + (12 + 4) + (12 + 4) + (8 + 4));
    Bytes body = gridxdr::expectFitsEstimate(xdr_nameTable, tab, estimate);
    Names got;
    ASSERT_TRUE(readNameTable(body, &got));
    Names want{{"/a", {{"cpu", 4}, {"mem", 16}}}, {"/a/b", {{"disk", 2}}}, {"/c", {}}};
    EXPECT_EQ(got, want);

    // A decode stream is refused and nothing is read.
    Bytes in = Wire().u32(0).bytes();
    std::vector<char> buf(in.begin(), in.end());
    XDR xdrs;
    msgHeader hdr = gridxdr::peerHeader();
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    EXPECT_EQ(xdr_nameTable(&xdrs, tab, &hdr), 0);
    EXPECT_EQ(xdr_getpos(&xdrs), 0u);
    xdr_destroy(&xdrs);
    EXPECT_EQ(xdr_nameTable(nullptr, tab, &hdr), 0);

    // The entries and counts are locals of this test, so the tables must be freed without their
    // values. The inner tables are not released with the outer one and need their own pass.
    h_freeTabKeepValues(tab);
    for (hashTab* t : {inner1, inner2, empty})
        h_freeTabKeepValues(t);

    // freeNameTableEntry frees the inner table with its values, then the record.
    auto* e = static_cast<nameTableEntry*>(calloc(1, sizeof(nameTableEntry)));
    // A literal is possible here because the destructor leaves the name alone; the value added
    // below is from calloc because it does free that.
    e->name = s("/kept");
    e->table = h_createTab(3);
    h_addEnt(e->table, "x", calloc(1, sizeof(nameCount)));
    freeNameTableEntry(e);
    EXPECT_EQ(gridxdr::leakedNow(), 0);
}

TEST(SvcRec, DestructorsAcceptNull)
{
    freeClientInfo(nullptr);
    // A nonzero count with a null array must not make the routine walk the array; the array
    // destructors below get the same treatment.
    pux_freeclients(nullptr, 3);
    freeClientInfoArray(nullptr);
    freeMsg43(nullptr);
    freeMsg127(nullptr);
    freeOp96Entry(nullptr);
    freeOp72Entry(nullptr);
    freeOp72EntryArray(nullptr, 2);
    freeOp74Entry(nullptr);
    freeOp74EntryArray(nullptr, 2);
    freeNameTableEntry(nullptr);
    EXPECT_EQ(nameTableXdrSize(nullptr), 0);
    EXPECT_EQ(blobRecordXdrSize(nullptr), 0);
}

}  // namespace
