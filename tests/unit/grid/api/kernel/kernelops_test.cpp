// The path-node, record administration and other kernel requests against the
// fake kernel: one table over every operation with the request bytes the fake
// must receive (written by hand from the wire layout), the scripted reply, the
// result and out values, and pux_errno after a status failure, after a failed
// exchange (25 or the core's number) and after success (reset or unchanged);
// then the refusals that send nothing and the cases of single operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "grid/api/kernel/otherreq.h"
#include "grid/api/kernel/pathnode.h"
#include "grid/api/kernel/recadmin.h"
#include "grid/support/xdr/recfree.h"
#include "tests/unit/grid/api/kernel/opsfake.h"
#include "tests/unit/grid/xdrharness.h"

namespace {

using gridxdr::Bytes;
using gridxdr::Wire;

// Lets string literals fill the char* members of the request records. The result must not be
// written to, so a call that edits its text gets a char array instead.
char* s(const char* t) { return const_cast<char*>(t); }

// pux_errno before each call, so that "unchanged" shows.
constexpr int kBefore = 77;
// The core's number after a server error reply (opcode 110) with this status.
constexpr int kCoreErrno = 19;
// A status word of the expected reply.
constexpr int kStatus = 40;

// What a successful call does to pux_errno: sets it to 0, or leaves the value it found.
enum class OnSuccess { Reset, Unchanged };

// One operation and what is expected of it. The table test runs each row three times: with the
// scripted reply, with the right reply opcode but a failing status, and with a server error reply.
struct Row {
    const char* name;
    int op;
    Bytes request;   // the body the fake must receive
    int replyOp;
    Bytes reply;     // the scripted reply body
    // Runs the operation; with `check` set it also checks the out values the
    // scripted reply gives. Frees whatever the operation returned.
    std::function<int(puxHandle*, bool check)> call;
    // The value returned on success: 0 for plain commands, a record count for many queries, or the
    // number from the reply, such as -4 for request 132.
    int result;
    int failedExchange;  // 25 or kCoreErrno
    OnSuccess onSuccess;
};

// A node record: name, three lists, text, two ints.
struct Node {
    // The records below point into these arrays and into tail, so a copied Node would still point
    // into the one it was copied from. Keep a Node in place for as long as its records are used.
    char* l1[2] = {s("x1"), s("x2")};
    char* l3[1] = {s("")};
    msg72Item item{};
    fourInts tail{{1, 2, 3, 4}};
    msg72Item2 item2{};
    explicit Node(const char* name)
    {
        // Two texts in the first list, none in the second, one empty text in the third, then a
        // null text and the numbers 5 and 6.
        item = {s(name), 2, l1, 0, nullptr, 1, l3, nullptr, 5, 6};
        // The longer record derives from the shorter one, so its base part is assigned as a whole
        // and only the tail has to be added.
        static_cast<msg72Item&>(item2) = item;
        item2.tail = &tail;
    }
    void wire(Wire& w, bool extended) const
    {
        // Written by hand and not with the library's encoder, so that an encoding mistake cannot
        // hide on both sides. Each list goes as a count followed by its texts, and the null text
        // goes as an empty one.
        w.str(item.name).i32(2).str("x1").str("x2").i32(0).i32(1).str("").str("").i32(5).i32(6);
        if (extended)
            w.i32(1).i32(2).i32(3).i32(4);
    }
};

// The encoding of the record fs in rows(); the values in the two places must be changed together.
Wire& five(Wire& w) { return w.str("t1").str("t2").str("t3").str("t4").str("t5").i32(7); }
Wire& item131(Wire& w) { return w.i32(3).str("c").str("b").str("d"); }  // number, text3, text2, text4
// The encoding of m135: two texts, the item count, and the one item as a nested frame.
Wire& rec135(Wire& w) { return w.str("m1").str("m2").i32(1).frame([](Wire& f) { item131(f); }); }
// The encoding of det, with its single name and count pair as a nested frame between the count and
// the last text.
Wire& detail(Wire& w) { return w.str("d1").str("d2").i32(4).i32(2).str("d5").i32(1).frame([](Wire& f) { f.str("nc").i32(9); }).str("dx"); }
Wire& dbl(Wire& w, double d)
{
    // XDR sends a double as its eight IEEE 754 bytes, high word first. For 0.5 the words are
    // 0x3FE00000 and 0. Copying the bytes with memcpy reads the bits without breaking the aliasing
    // rules.
    uint64_t bits = 0;
    memcpy(&bits, &d, sizeof bits);
    return w.u32(static_cast<uint32_t>(bits >> 32)).u32(static_cast<uint32_t>(bits));
}

// Builds the table. The records are static because the callbacks use them after this function has
// returned; as plain locals they would be gone by then. They are shared between rows, so a
// callback that needs a variation works on a copy.
std::vector<Row> rows()
{
    static Node addNode("c"), modNode("b");
    static fiveStrings fs{s("t1"), s("t2"), s("t3"), s("t4"), s("t5"), 7};
    static msg131Item it131{3, s("b"), s("c"), s("d")};
    // Points at it131, so the item must be declared first.
    static msg135 m135{s("m1"), s("m2"), 1, &it131};
    static namePair ab{s("a"), s("b")};
    static char* l12[2] = {s("l1"), s("l2")};
    static puxStringList list12{2, l12};
    static nameCount nc{s("nc"), 9};
    static msg75Detail det{s("d1"), s("d2"), 4, 2, s("d5"), 1, &nc, s("dx")};
    // Serves both request 211 and request 213, which send it in the same form: the number 5, a
    // count of 1 and the pair as a frame.
    static namePairGroup group{5, 1, &ab};
    static char* ss[1] = {s("s")};
    static msg227 m227{s("t"), 1, ss, 2};
    static namePair p1{s("k1"), s("v1")}, p2{s("k2"), s("v2")}, p3{s("k3"), s("v3")};
    // This record takes an array of pointers to pairs, where the group above takes the pairs
    // themselves.
    static namePair* pairs3[3] = {&p1, &p2, &p3};
    static msg229 m229{s("t"), 3, pairs3};
    static msg43 m43{s("a"), 4, s("c")};
    static namePair kv{s("k"), s("v")};
    static msg96 m96{2, s("b"), 3, 4, s("e"), s("f"), 1, &kv};
    static char* nm[1] = {s("n")};
    static char* vl[1] = {s("v")};
    static namePairArrays npa{1, nm, vl};
    static msg127 m127{s("a"), 2, 3, s("d")};
    static char* la[1] = {s("a")};
    // Kind 1 with one text in the first list and an empty second list, which is enough for the
    // request to be accepted.
    static msg223 m223{1, {1, la}, {0, nullptr}};

    // An empty body, used for requests without arguments and for replies that carry a status
    // alone.
    const Bytes none;
    std::vector<Row> r = {
        // ---- path nodes ----
        {"pux_addnode", 53, [] { Wire w; w.str("/a"); addNode.wire(w, false); return w.bytes(); }(), 54, none,
         [](puxHandle* h, bool) { return pux_addnode(h, &addNode.item, "/a"); }, 0, 25, OnSuccess::Reset},
        {"pux_modifynode", 57, [] { Wire w; w.str("/a/b"); modNode.wire(w, false); return w.bytes(); }(), 58, none,
         [](puxHandle* h, bool) { return pux_modifynode(h, &modNode.item, "/a/b"); }, 0, 25, OnSuccess::Reset},
        {"pux_addnode2 at the root", 150, [] { Wire w; w.str("/"); addNode.wire(w, true); return w.bytes(); }(), 151,
         none, [](puxHandle* h, bool) { return pux_addnode2(h, &addNode.item2, "/"); }, 0, 25, OnSuccess::Reset},
        {"pux_modifynode2", 152, [] { Wire w; w.str("/a/b"); modNode.wire(w, true); return w.bytes(); }(), 153, none,
         [](puxHandle* h, bool) { return pux_modifynode2(h, &modNode.item2, "/a/b"); }, 0, 25, OnSuccess::Reset},
        {"pux_removenode", 55, Wire().str("/a/b").bytes(), 56, none,
         [](puxHandle* h, bool) { return pux_removenode(h, "/a/b"); }, 0, 25, OnSuccess::Reset},
        {"pux_request104 drops the trailing slash", 104, Wire().str("/a").str("t").bytes(), 105, none,
         [](puxHandle* h, bool check) {
             // A writable array, because the trailing slash is cut off in the caller's own text:
             // "/a/" becomes "/a", and that is also what the request carries.
             char path[] = "/a/";
             const int rc = pux_request104(h, path, "t");
             if (check) {
                 EXPECT_STREQ(path, "/a");
             }
             return rc;
         },
         0, 25, OnSuccess::Unchanged},
        {"pux_querynodes", 225, Wire().i32(3).bytes(), 226,
         [] { Wire w; w.i32(9).i32(1); addNode.wire(w, true); return w.bytes(); }(),
         [](puxHandle* h, bool check) {
             int n = 3;
             msg226 out{};
             const int rc = pux_querynodes(h, &n, &out);
             if (check) {
                 EXPECT_EQ(out.number, 9);
                 EXPECT_EQ(out.count, 1);
                 // EXPECT does not leave the callback when it fails, so the items are read only
                 // once the count is known to be right.
                 if (out.count == 1) {
                     EXPECT_STREQ(out.items[0].name, "c");
                     EXPECT_STREQ(out.items[0].list1[1], "x2");
                     EXPECT_EQ(out.items[0].tail->values[3], 4);
                 }
             }
             // Also runs after the failing calls, when the record may still hold the zeros it
             // started with, so it must accept an empty record.
             freeOp225EntryList(&out);
             return rc;
         },
         0, 25, OnSuccess::Unchanged},
        {"pux_querypathtotals", 72, Wire().str("/a").bytes(), 73,
         Wire()
             .i32(3)
             .str("/a/x").i32(1).str("p").i32(2)
             .str("/a/x/y").i32(2).str("p").i32(3).str("q").i32(1)
             .str("/a/z").i32(1).str("q").i32(4)
             .bytes(),
         [](puxHandle* h, bool check) {
             char* root = s("/a");
             pathTotals* out = nullptr;
             const int rc = pux_querypathtotals(h, &root, &out);
             // The reply holds three nodes; the fourth entry is the queried root /a, which the
             // operation adds itself.
             if (check && rc == 4) {
                 const char* paths[] = {"/a", "/a/x", "/a/x/y", "/a/z"};
                 // A node's totals include those of the nodes below it. /a/x has 2 of p and gains
                 // 3 of p and 1 of q from /a/x/y, giving 5 and 1. The root adds the 4 of q from
                 // /a/z to that, giving 5 and 5.
                 const std::vector<std::vector<std::pair<std::string, int>>> want = {
                     {{"p", 5}, {"q", 5}}, {{"p", 5}, {"q", 1}}, {{"p", 3}, {"q", 1}}, {{"q", 4}}};
                 for (int i = 0; i < 4; ++i) {
                     SCOPED_TRACE(paths[i]);
                     EXPECT_STREQ(out[i].path, paths[i]);
                     std::vector<std::pair<std::string, int>> got;
                     for (int k = 0; k < out[i].count; ++k)
                         got.emplace_back(out[i].items[k].name, out[i].items[k].number);
                     // Sorted so that the check does not depend on the order in which names were
                     // gathered for a path.
                     std::sort(got.begin(), got.end());
                     EXPECT_EQ(got, want[i]);
                 }
             }
             // After a failed call rc is -1, so this must cope with a negative count and a null
             // array.
             freeOp72EntryArray(&out, rc);
             return rc;
         },
         4, kCoreErrno, OnSuccess::Reset},

        // ---- five-text records ----
        {"pux_request76", 76, [] { Wire w; five(w); return w.bytes(); }(), 77, none,
         [](puxHandle* h, bool) { return pux_request76(h, &fs); }, 0, kCoreErrno, OnSuccess::Unchanged},
        {"pux_request78 with an empty second text", 78,
         Wire().str("t1").str("").str("t3").str("t4").str("t5").i32(7).bytes(), 79, none,
         [](puxHandle* h, bool) {
             // Works on a copy, since fs also serves the row of request 76.
             fiveStrings rec = fs;
             // Request 78 accepts an empty second text and sends it; request 76 refuses the same
             // thing, as the test of refused arguments shows.
             rec.text2 = s("");
             return pux_request78(h, &rec);
         },
         0, kCoreErrno, OnSuccess::Unchanged},
        {"pux_request80", 80, Wire().str("eighty").bytes(), 81, none,
         [](puxHandle* h, bool) { return pux_request80(h, "eighty"); }, 0, kCoreErrno, OnSuccess::Unchanged},
        {"pux_request82", 82, none, 83, Wire().i32(1).frame([](Wire& f) { five(f); }).bytes(),
         [](puxHandle* h, bool check) {
             // Starts as a bad, non-null pointer, so that a failing call has to clear it. If it
             // were left alone, the check below would show it.
             fiveStrings* out = reinterpret_cast<fiveStrings*>(1);
             const int rc = pux_request82(h, &out);
             if (!check) {
                 EXPECT_EQ(out, nullptr);
             }
             if (check && rc == 1) {
                 EXPECT_STREQ(out[0].text5, "t5");
                 EXPECT_EQ(out[0].number, 7);
             }
             // The free function takes a list, so the returned array is wrapped in one. A
             // failure's -1 is turned into 0, because it is no count.
             fiveStringsList list{rc < 0 ? 0 : rc, out};
             freeOp82EntryList(&list);
             return rc;
         },
         1, 25, OnSuccess::Unchanged},

        // ---- {int, text} records ----
        {"pux_request84", 84, Wire().str("q").bytes(), 85,
         Wire().i32(1).frame([](Wire& f) { f.i32(5).str("e"); }).bytes(),
         [](puxHandle* h, bool check) {
             intString* out = nullptr;
             const int rc = pux_request84(h, "q", &out);
             if (check && rc == 1) {
                 EXPECT_EQ(out[0].number, 5);
                 EXPECT_STREQ(out[0].text, "e");
             }
             // Takes the result as the count, including the -1 of a failed call, for which the
             // array is still null.
             pux_freeintstrings(&out, rc);
             return rc;
         },
         1, 25, OnSuccess::Unchanged},
        {"pux_request86", 86, Wire().i32(4).str("t").bytes(), 87, Wire().i32(2).str("a").str("bc").bytes(),
         [](puxHandle* h, bool check) {
             char** out = nullptr;
             const int rc = pux_request86(h, 4, "t", &out);
             if (check && rc == 2) {
                 // Reading the second text shows that decoding stepped correctly over the first
                 // one.
                 EXPECT_STREQ(out[1], "bc");
             }
             pux_freetexts(&out, rc);
             return rc;
         },
         2, 25, OnSuccess::Unchanged},
        {"pux_request88", 88, Wire().str("nm").i32(2).i32(1).str("").bytes(), 89, none,
         [](puxHandle* h, bool) { return pux_request88(h, 1, nullptr, 2, "nm"); }, 0, 25, OnSuccess::Unchanged},
        {"pux_request90", 90, Wire().str("nm").i32(2).i32(1).str("t").bytes(), 91, none,
         [](puxHandle* h, bool) { return pux_request90(h, 1, "t", 2, "nm"); }, 0, 25, OnSuccess::Unchanged},

        // ---- name pairs ----
        {"pux_request130", 130, Wire().str("a").str("b").bytes(), 131,
         Wire().i32(1).frame([](Wire& f) { item131(f); }).bytes(),
         [](puxHandle* h, bool check) {
             msg131Item* out = nullptr;
             const int rc = pux_request130(h, &ab, &out);
             if (check && rc == 1) {
                 // On the wire text3 comes before text2, so the reply's order c, b, d must be
                 // sorted back into b and c here.
                 EXPECT_STREQ(out[0].text2, "b");
                 EXPECT_STREQ(out[0].text3, "c");
             }
             msg131List list{rc < 0 ? 0 : rc, out};
             freeOp130EntryList(&list);
             return rc;
         },
         1, 25, OnSuccess::Unchanged},
        {"pux_request132 returns a negative int", 132, Wire().str("a").str("b").str("x").str("y").bytes(), 133,
         Wire().i32(-4).bytes(), [](puxHandle* h, bool) { return pux_request132(h, &ab, "x", "y"); }, -4, 25,
         OnSuccess::Reset},
        {"pux_request134", 134, [] { Wire w; rec135(w); return w.bytes(); }(), 135, none,
         [](puxHandle* h, bool) { return pux_request134(h, &m135); }, 0, 25, OnSuccess::Reset},
        {"pux_request136", 136, [] { Wire w; rec135(w); return w.bytes(); }(), 137, none,
         [](puxHandle* h, bool) { return pux_request136(h, &m135); }, 0, 25, OnSuccess::Reset},
        {"pux_request138", 138, Wire().str("t").bytes(), 139, none,
         [](puxHandle* h, bool) { return pux_request138(h, "t"); }, 0, 25, OnSuccess::Reset},
        {"pux_request140 without a pair", 140, none, 141, Wire().i32(1).frame([](Wire& f) { rec135(f); }).bytes(),
         [](puxHandle* h, bool check) {
             msg135* out = nullptr;
             const int rc = pux_request140(h, nullptr, &out);
             if (check && rc == 1) {
                 // The text lies two levels down, inside the item within the returned record, and
                 // is the last thing in the reply.
                 EXPECT_STREQ(out[0].items[0].text4, "d");
             }
             msg135List list{rc < 0 ? 0 : rc, out};
             freeOp134EntryList(&list);
             return rc;
         },
         1, 25, OnSuccess::Unchanged},
        {"pux_request142", 142, Wire().str("a").str("b").bytes(), 143, Wire().i32(0).bytes(),
         [](puxHandle* h, bool check) {
             // A reply without records has to replace this bad pointer with null. Nothing is freed
             // here, since no case of this row returns records.
             msg135* out = reinterpret_cast<msg135*>(1);
             const int rc = pux_request142(h, &ab, &out);
             if (check) {
                 EXPECT_EQ(out, nullptr);
             }
             return rc;
         },
         0, 25, OnSuccess::Unchanged},
        {"pux_request144", 144, Wire().str("a").str("b").bytes(), 145, Wire().i32(2).str("s1").str("s2").bytes(),
         [](puxHandle* h, bool check) {
             char** out = nullptr;
             const int rc = pux_request144(h, &ab, &out);
             if (check && rc == 2) {
                 EXPECT_STREQ(out[1], "s2");
             }
             // Wrapped in a list for the free function, with 0 in place of a failure's -1.
             puxStringList list{rc < 0 ? 0 : rc, out};
             freeStringVector(&list);
             return rc;
         },
         2, 25, OnSuccess::Unchanged},
        {"pux_request146", 146, Wire().str("a").str("b").i32(2).str("l1").str("l2").i32(3).bytes(), 147, none,
         [](puxHandle* h, bool) { return pux_request146(h, &ab, &list12, 3); }, 0, 25, OnSuccess::Reset},
        {"pux_request148", 148, Wire().str("a").str("b").i32(2).str("l1").str("l2").i32(3).bytes(), 149, none,
         [](puxHandle* h, bool) { return pux_request148(h, &ab, &list12, 3); }, 0, 25, OnSuccess::Reset},

        // ---- msg75Detail records ----
        {"pux_request74 with a null text", 74, Wire().str("").bytes(), 75,
         Wire().i32(1).frame([](Wire& f) { f.str("i1").str("i2").i32(1).i32(2); detail(f); }).bytes(),
         [](puxHandle* h, bool check) {
             // A null text is allowed and is sent as an empty one.
             char* text = nullptr;
             msg75Item* out = nullptr;
             const int rc = pux_request74(h, &text, &out);
             if (check && rc == 1) {
                 EXPECT_STREQ(out[0].text2, "i2");
                 // This is the last field of the nested detail record, so a correct value means
                 // that the fields before it were decoded at their right lengths.
                 EXPECT_STREQ(out[0].detail->extra, "dx");
                 EXPECT_EQ(out[0].detail->items[0].number, 9);
             }
             // Takes the array and its count directly; after a failure these are null and -1.
             freeOp74EntryArray(out, rc);
             return rc;
         },
         1, kCoreErrno, OnSuccess::Reset},
        {"pux_request117", 117, [] { Wire w; detail(w); return w.bytes(); }(), 118, none,
         [](puxHandle* h, bool) { return pux_request117(h, &det); }, 0, 25, OnSuccess::Reset},
        {"pux_request119", 119, [] { Wire w; detail(w); return w.bytes(); }(), 120, none,
         [](puxHandle* h, bool) { return pux_request119(h, &det); }, 0, 25, OnSuccess::Reset},

        // ---- queries into the caller's record ----
        {"pux_request37", 37, none, 38, Wire().str("r").i32(2).str("a").str("b").bytes(),
         [](puxHandle* h, bool check) {
             // The record itself is the caller's, on the stack, and the call fills it with
             // allocated contents.
             msg38 out{};
             const int rc = pux_request37(h, &out);
             if (check) {
                 EXPECT_STREQ(out.text, "r");
                 EXPECT_EQ(out.count, 2);
             }
             // Releases the contents by running the record's own XDR routine in its freeing mode,
             // so that what is freed follows the same description as what was decoded.
             xdr_freeRecord(xdr_msg38, &out, nullptr);
             return rc;
         },
         0, kCoreErrno, OnSuccess::Unchanged},
        {"pux_request39", 39, none, 40, Wire().i32(1).str("only").bytes(),
         [](puxHandle* h, bool check) {
             puxStringList out{};
             const int rc = pux_request39(h, &out);
             if (check && out.count == 1) {
                 EXPECT_STREQ(out.strings[0], "only");
             }
             freeStringVector(&out);
             return rc;
         },
         0, kCoreErrno, OnSuccess::Unchanged},
        {"pux_request41", 41, none, 42, Wire().i32(8).i32(1).str("n1").i32(1).i32(1).str("n2").i32(2).bytes(),
         [](puxHandle* h, bool check) {
             msg42 out{};
             const int rc = pux_request41(h, &out);
             // The reply is the number 8 followed by two groups of names and values. The second
             // group is checked, because it is reached only if the first was decoded in full.
             if (check && out.count2 == 1) {
                 EXPECT_EQ(out.number, 8);
                 EXPECT_STREQ(out.names2[0], "n2");
                 EXPECT_EQ(out.values2[0], 2);
             }
             xdr_freeRecord(xdr_msg42, &out, nullptr);
             return rc;
         },
         0, kCoreErrno, OnSuccess::Reset},
        {"pux_request213", 213, Wire().i32(5).i32(1).frame([](Wire& f) { f.str("a").str("b"); }).bytes(), 214,
         Wire().i32(1).frame([](Wire& f) { f.str("c").str("d"); }).bytes(),
         [](puxHandle* h, bool check) {
             namePairList out{};
             const int rc = pux_request213(h, &group, &out);
             if (check && out.count == 1) {
                 // The request's pairs are a and b, the reply's c and d, so a result copied from
                 // the request would be noticed.
                 EXPECT_STREQ(out.pairs[0].second, "d");
             }
             freeNamePairList(&out);
             return rc;
         },
         0, 25, OnSuccess::Reset},
        {"pux_request215", 215, Wire().i32(6).bytes(), 216, Wire().i32(1).i32(1).str("z").bytes(),
         [](puxHandle* h, bool check) {
             msg215 out{};
             const int rc = pux_request215(h, 6, &out);
             if (check && out.count == 1) {
                 // The body 1, 1, z is the record's number, then the count, then the text.
                 EXPECT_STREQ(out.strings[0], "z");
             }
             freeIntStringList(&out);
             return rc;
         },
         0, 25, OnSuccess::Unchanged},
        {"pux_request227", 227, Wire().str("t").i32(1).str("s").i32(2).bytes(), 228,
         Wire().i32(3).i32(1).str("e").i32(4).i32(5).bytes(),
         [](puxHandle* h, bool check) {
             msg228 out{};
             const int rc = pux_request227(h, &m227, &out);
             if (check && out.count == 1) {
                 EXPECT_STREQ(out.items[0].text, "e");
                 // The item ends the reply with 4 and 5, so n2 is the last int to be decoded.
                 EXPECT_EQ(out.items[0].n2, 5);
             }
             freeMsg228(&out);
             return rc;
         },
         0, 25, OnSuccess::Reset},

        // ---- queries returning a value ----
        {"pux_request67", 67, Wire().i32(8).bytes(), 68, Wire().str("r67").bytes(),
         [](puxHandle* h, bool check) {
             int n = 8;
             char* out = nullptr;
             const int rc = pux_request67(h, &n, &out);
             if (check) {
                 EXPECT_STREQ(out, "r67");
             }
             // The returned text is a single heap block that the caller frees; after a failure it
             // is still null.
             free(out);
             return rc;
         },
         0, 25, OnSuccess::Unchanged},
        {"pux_request102", 102, Wire().str("q").bytes(), 103, Wire().str("r102").bytes(),
         [](puxHandle* h, bool check) {
             char* out = nullptr;
             const int rc = pux_request102(h, "q", &out);
             if (check) {
                 EXPECT_STREQ(out, "r102");
             }
             free(out);
             return rc;
         },
         0, 25, OnSuccess::Unchanged},
        {"pux_request111", 111, Wire().str("q").bytes(), 112, Wire().str("").bytes(),
         [](puxHandle* h, bool check) {
             char* text = s("q");
             char* out = nullptr;
             const int rc = pux_request111(h, &text, &out);
             if (check) {
                 // An empty reply text must come back as an empty string, not as null, so that
                 // callers can tell it from a failure.
                 EXPECT_STREQ(out, "");
             }
             free(out);
             return rc;
         },
         0, 25, OnSuccess::Unchanged},
        {"pux_request219", 219, Wire().str("q").bytes(), 220, Wire().i32(12).bytes(),
         [](puxHandle* h, bool) { return pux_request219(h, "q"); }, 12, 25, OnSuccess::Unchanged},
        // The body is as long as its estimate (20): the 3-character text (8
        // bytes), the empty second text (4) and 8 zero bytes.
        {"pux_request123", 123, Wire().str("abc").str("").i32(0).i32(0).bytes(), 124,
         Wire().i32(1).i32(-2).i32(3).i32(4).bytes(),
         [](puxHandle* h, bool check) {
             // Filled with nines so that values from the reply can be told from ones that were not
             // written. The negative second int shows that signs are kept.
             fourInts out{{9, 9, 9, 9}};
             const int rc = pux_request123(h, "abc", nullptr, &out);
             if (check) {
                 EXPECT_EQ(out.values[1], -2);
                 EXPECT_EQ(out.values[3], 4);
             }
             return rc;
         },
         0, 25, OnSuccess::Unchanged},
        {"pux_request192 answered by 192", 192, none, 192, Wire().i32(1).str("k").str("v").bytes(),
         [](puxHandle* h, bool check) {
             int count = -1;
             namePair* out = nullptr;
             const int rc = pux_request192(h, &count, &out);
             if (check && count == 1) {
                 EXPECT_STREQ(out[0].second, "v");
             }
             // Each pair's texts are released first and the array afterwards. After a failure out
             // is null, which skips the loop before the count is looked at.
             for (int i = 0; out != nullptr && i < count; ++i)
                 freeNamePair(&out[i]);
             free(out);
             return rc;
         },
         0, 25, OnSuccess::Reset},
        {"pux_request221 with no records", 221, none, 222, Wire().i32(0).bytes(),
         [](puxHandle* h, bool check) {
             int count = -1;
             // This call returns the array itself, so null means failure. With no records it must
             // therefore still return a non-null array, which the caller frees.
             msg221** out = pux_request221(h, &count);
             if (check) {
                 EXPECT_NE(out, nullptr);
                 EXPECT_EQ(count, 0);
             } else {
                 EXPECT_EQ(out, nullptr);
             }
             // Turns the pointer and count into the form the table compares: -1 for a failure,
             // otherwise the number of records.
             const int rc = out == nullptr ? -1 : count;
             free(out);
             return rc;
         },
         0, kCoreErrno, OnSuccess::Unchanged},
        {"pux_request229", 229,
         [] {
             Wire w;
             w.str("t").i32(3);
             // Builds the pairs k1/v1 to k3/v3, each in its own frame, matching p1 to p3 above.
             for (const char* k : {"1", "2", "3"})
                 w.frame([k](Wire& f) { f.str(std::string("k") + k).str(std::string("v") + k); });
             return w.bytes();
         }(),
         230,
         [] {
             Wire w;
             // One framed double for each pair sent. The reply has no count of its own, so the
             // number to read comes from the request.
             for (double d : {0.5, -1.0, 2.25})
                 w.frame([d](Wire& f) { dbl(f, d); });
             return w.bytes();
         }(),
         [](puxHandle* h, bool check) {
             double* out = nullptr;
             const int rc = pux_request229(h, &m229, &out);
             if (check && out != nullptr) {
                 // These values have exact binary forms, so comparing them for equality is sound.
                 EXPECT_EQ(out[0], 0.5);
                 EXPECT_EQ(out[1], -1.0);
                 EXPECT_EQ(out[2], 2.25);
             }
             free(out);
             return rc;
         },
         3, 25, OnSuccess::Reset},

        // ---- commands ----
        {"pux_request43", 43, Wire().str("a").i32(4).str("c").bytes(), 44, none,
         [](puxHandle* h, bool) { return pux_request43(h, &m43); }, 0, kCoreErrno, OnSuccess::Unchanged},
        {"pux_request59", 59, Wire().str("t").i32(2).str("a").str("b").bytes(), 60, none,
         [](puxHandle* h, bool) {
             // The array has no count and ends with a null pointer. The request must carry the
             // count of 2 worked out from it, without the end mark.
             char* texts[] = {s("a"), s("b"), nullptr};
             return pux_request59(h, "t", texts);
         },
         0, kCoreErrno, OnSuccess::Unchanged},
        {"pux_request61", 61, Wire().str("t").bytes(), 62, none, [](puxHandle* h, bool) { return pux_request61(h, "t"); },
         0, kCoreErrno, OnSuccess::Unchanged},
        {"pux_request63 with a null second text", 63, Wire().str("a").str("").bytes(), 64, none,
         [](puxHandle* h, bool) { return pux_request63(h, "a", nullptr); }, 0, kCoreErrno, OnSuccess::Unchanged},
        {"pux_request65", 65, Wire().str("t").bytes(), 66, none, [](puxHandle* h, bool) { return pux_request65(h, "t"); },
         0, kCoreErrno, OnSuccess::Unchanged},
        // kind, int3, int4, then the texts of the fifth, second and sixth words.
        {"pux_request96", 96,
         Wire().i32(2).i32(3).i32(4).str("e").str("b").str("f").i32(1).frame([](Wire& f) { f.str("k").str("v"); }).bytes(),
         97, none, [](puxHandle* h, bool) { return pux_request96(h, &m96); }, 0, kCoreErrno, OnSuccess::Unchanged},
        {"pux_request98 with a null list", 98, Wire().i32(0).bytes(), 99, none,
         [](puxHandle* h, bool) { return pux_request98(h, nullptr); }, 0, 25, OnSuccess::Reset},
        {"pux_request121", 121, Wire().str("t").bytes(), 122, none,
         [](puxHandle* h, bool) { return pux_request121(h, "t"); }, 0, 25, OnSuccess::Reset},
        {"pux_request125", 125, Wire().i32(1).str("n").str("v").bytes(), 126, none,
         [](puxHandle* h, bool) { return pux_request125(h, &npa); }, 0, 25, OnSuccess::Reset},
        {"pux_request208", 208, Wire().i32(1).str("n").str("v").bytes(), 209, none,
         [](puxHandle* h, bool) { return pux_request208(h, &npa); }, 0, 25, OnSuccess::Reset},
        {"pux_request127", 127, Wire().str("a").i32(2).i32(3).str("d").bytes(), 128, none,
         [](puxHandle* h, bool) { return pux_request127(h, &m127); }, 0, kCoreErrno, OnSuccess::Unchanged},
        {"pux_request211", 211, Wire().i32(5).i32(1).frame([](Wire& f) { f.str("a").str("b"); }).bytes(), 212, none,
         [](puxHandle* h, bool) { return pux_request211(h, &group); }, 0, 25, OnSuccess::Reset},
        // The number, both counts, then the first list's texts.
        {"pux_request223", 223, Wire().i32(1).i32(1).i32(0).str("a").bytes(), 224, none,
         [](puxHandle* h, bool) { return pux_request223(h, &m223); }, 0, kCoreErrno, OnSuccess::Unchanged},
    };
    return r;
}

// GoogleTest builds a new fixture object for each test, so every test has its own fake kernel and
// its record of requests starts empty.
class KernelOps : public ::testing::Test {
protected:
    opsfake::Kernel kernel;
};

TEST_F(KernelOps, EveryOperationSendsItsBodyAndKeepsItsErrorRules)
{
    // The order of the three calls matters little to a row, but each needs its own script and a
    // fresh pux_errno, because the previous call may have changed it.
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // Fetched again for each row and not kept across rows, since the row before ended with a
        // failed exchange.
        puxHandle* h = kernel.handle();
        ASSERT_NE(h, nullptr);

        // Success: the request bytes, the result and out values, the reset rule.
        kernel.script(row.op, row.replyOp, 0, row.reply);
        pux_errno = kBefore;
        EXPECT_EQ(row.call(h, true), row.result);
        // Starting from 77 separates the two rules: a reset gives 0, while an operation that does
        // not touch the number leaves 77.
        EXPECT_EQ(pux_errno, row.onSuccess == OnSuccess::Reset ? 0 : kBefore);
        const auto sent = kernel.requests();
        ASSERT_FALSE(sent.empty());
        // Requests pile up over all rows, so the one just sent is the last in the list.
        EXPECT_EQ(sent.back().op, row.op);
        EXPECT_EQ(sent.back().body, row.request);
        // The length announced with the request must equal the bytes in its body, or the kernel
        // would misjudge where the body ends.
        EXPECT_EQ(sent.back().length, static_cast<int>(row.request.size()));

        // The expected reply with a non-zero status: that status.
        kernel.script(row.op, row.replyOp, kStatus, {});
        pux_errno = kBefore;
        // Run without the out value checks, as the failing replies have no body to decode. The
        // callbacks still free whatever they hold.
        EXPECT_EQ(row.call(h, false), -1);
        EXPECT_EQ(pux_errno, kStatus);

        // A failed exchange (a server error reply): 25 or the core's number.
        kernel.script(row.op, 110, kCoreErrno, {});
        // The same three steps with opcode 110 in place of the expected reply. The core itself
        // sets 19 here; an operation either leaves that number or replaces it with 25.
        pux_errno = kBefore;
        EXPECT_EQ(row.call(h, false), -1);
        EXPECT_EQ(pux_errno, row.failedExchange);
    }
}

TEST_F(KernelOps, RefusedArgumentsSendNothing)
{
    // named_c is a valid record, so the cases using it fail because of the path or the opcode.
    // emptyFirst gets a first list with one empty text, which is refused there, although an empty
    // text in the third list is accepted.
    Node named_c("c"), emptyFirst("a");
    char* withEmpty[1] = {s("")};
    emptyFirst.item.count1 = 1;
    emptyFirst.item.list1 = withEmpty;
    char* la[1] = {s("a")};
    // One thing is wrong in each record: kind0 and kind4 have a good list but a kind just outside
    // 1 to 3, while noLists has a good kind and nothing in either list.
    msg223 kind0{0, {1, la}, {0, nullptr}}, kind4{4, {1, la}, {0, nullptr}}, noLists{2, {0, nullptr}, {0, nullptr}};
    // The first text is present, so the empty second one is what gets refused.
    fiveStrings emptySecond{s("a"), s(""), nullptr, nullptr, nullptr, 0};
    // Arrays and not literals, because request 104 shortens the path in place.
    char slash[] = "/", twoSlashes[] = "//";
    msg75Detail detailRec{s("d1"), s("d2"), 0, 0, s("d5"), 0, nullptr, nullptr};
    // The callbacks capture the records above by reference, so both must stay within this test.
    struct Case {
        const char* what;
        std::function<int(puxHandle*)> call;
    } cases[] = {
        {"modify /a/b with a record named c", [&](puxHandle* h) { return pux_modifynode(h, &named_c.item, "/a/b"); }},
        {"modify2 /a/b with a record named c", [&](puxHandle* h) { return pux_modifynode2(h, &named_c.item2, "/a/b"); }},
        {"modify the root", [&](puxHandle* h) { return pux_modifynode(h, &named_c.item, "/"); }},
        {"an empty text in the first list", [&](puxHandle* h) { return pux_addnode(h, &emptyFirst.item, "/a"); }},
        {"a path without its leading slash", [&](puxHandle* h) { return pux_addnode(h, &named_c.item, "a"); }},
        {"another opcode", [&](puxHandle* h) { return pathNodeRequest(h, &named_c.item, "/a", 55); }},
        {"remove the root", [](puxHandle* h) { return pux_removenode(h, "/"); }},
        {"request104 of /", [&](puxHandle* h) { return pux_request104(h, slash, "t"); }},
        {"request104 of //", [&](puxHandle* h) { return pux_request104(h, twoSlashes, "t"); }},
        {"request76 with an empty second text", [&](puxHandle* h) { return pux_request76(h, &emptySecond); }},
        {"request223 of kind 0", [&](puxHandle* h) { return pux_request223(h, &kind0); }},
        {"request223 of kind 4", [&](puxHandle* h) { return pux_request223(h, &kind4); }},
        {"request223 without lists", [&](puxHandle* h) { return pux_request223(h, &noLists); }},
        {"request117's worker with another opcode", [&](puxHandle* h) { return msg75DetailCommand(h, &detailRec, 118); }},
        {"a null handle", [](puxHandle*) { return pux_request61(nullptr, "t"); }},
    };
    puxHandle* h = kernel.handle();
    ASSERT_NE(h, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pux_errno = 0;
        EXPECT_EQ(c.call(h), -1);
        // All these refusals report 1, which sets them apart from the 3 of an encoding or decoding
        // failure.
        EXPECT_EQ(pux_errno, 1);
    }
    // The trailing slash is cut before the path is refused, so the caller's text is changed even
    // though nothing is sent.
    EXPECT_STREQ(twoSlashes, "/");
    // Checked once after the loop, which covers every case, since the fake keeps all requests it
    // received.
    EXPECT_TRUE(kernel.requests().empty());
}

TEST_F(KernelOps, EncodingFailuresGive3AndSendNothing)
{
    puxHandle* h = kernel.handle();
    ASSERT_NE(h, nullptr);
    msg131Item* items = nullptr;
    // Room for a reply that must not arrive; the request fails while its body is being built.
    fourInts four{};
    struct Case {
        const char* what;
        // The null arguments pass the argument checks and fail in the encoder, which is why 3 is
        // expected here and not 1.
        std::function<int()> call;
    } cases[] = {
        {"request130 with a null pair", [&] { return pux_request130(h, nullptr, &items); }},
        {"request123 with a null first text", [&] { return pux_request123(h, nullptr, "b", &four); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pux_errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(pux_errno, 3);
    }
    EXPECT_TRUE(kernel.requests().empty());
}

TEST_F(KernelOps, RepliesThatBreakTheirRulesFailCleanly)
{
    puxHandle* h = kernel.handle();
    ASSERT_NE(h, nullptr);

    // A reply int below 0 is a decoding failure of request 219.
    kernel.script(219, 220, 0, Wire().i32(-5).bytes());
    pux_errno = 0;
    // Negative results are no rule for all operations: request 132 hands back -4 as a valid
    // answer, but here -1 has to mean failure.
    EXPECT_EQ(pux_request219(h, "q"), -1);
    EXPECT_EQ(pux_errno, 3);

    // Fewer doubles than the request had pairs: nothing is returned.
    namePair p{s("k"), s("v")};
    // The same pair twice is enough, as only the number of pairs decides how many doubles are
    // expected.
    namePair* pairs[2] = {&p, &p};
    msg229 rec{s("t"), 2, pairs};
    // One double for two pairs: the first can be decoded, the second runs past the end of the
    // reply.
    kernel.script(229, 230, 0, Wire().frame([](Wire& f) { dbl(f, 1.0); }).bytes());
    // A bad, non-null start value, so that the check for null below proves that the call cleared
    // it.
    double* out = reinterpret_cast<double*>(1);
    EXPECT_EQ(pux_request229(h, &rec, &out), -1);
    EXPECT_EQ(pux_errno, 3);
    EXPECT_EQ(out, nullptr);

    // A negative count of reply 73 is an empty list.
    kernel.script(72, 73, 0, Wire().i32(-1).bytes());
    char* root = nullptr;
    pathTotals* totals = nullptr;
    // A value other than 0, so that the 0 checked afterwards must come from the call.
    pux_errno = 9;
    // With no nodes in the reply not even the root gets an entry, unlike the table row, where
    // three nodes gave four entries.
    EXPECT_EQ(pux_querypathtotals(h, &root, &totals), 0);
    EXPECT_EQ(pux_errno, 0);
    EXPECT_EQ(totals, nullptr);

    // An empty reply list: no records, pux_errno 0; a null root goes as "".
    kernel.script(72, 73, 0, Wire().i32(0).bytes());
    pux_errno = 9;
    EXPECT_EQ(pux_querypathtotals(h, &root, &totals), 0);
    EXPECT_EQ(pux_errno, 0);
    EXPECT_EQ(totals, nullptr);
    EXPECT_EQ(kernel.requests().back().body, Wire().str("").bytes());
}

TEST_F(KernelOps, Request192KeepsWaitingPastAMessage193UntilTheExchangeFails)
{
    puxHandle* h = kernel.handle();
    ASSERT_NE(h, nullptr);
    // The kernel answers with 193 only; the core takes it for no reply of 192.
    kernel.script(192, 193, 0, Wire().i32(0).bytes());
    // Starts at -1 so that a count written in spite of the failure would show.
    int count = -1;
    namePair* out = nullptr;
    pux_errno = 0;
    EXPECT_EQ(pux_request192(h, &count, &out), -1);
    // The same number the table expects from request 192 after a failed exchange; the stray 193
    // must not be decoded as an empty list.
    EXPECT_EQ(pux_errno, 25);
    EXPECT_EQ(out, nullptr);
    // The caller's count is left untouched on failure, so it must not be read unless the call
    // returned 0.
    EXPECT_EQ(count, -1);
}

}  // namespace
