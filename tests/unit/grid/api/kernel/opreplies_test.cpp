// The reply decoders the kernel requests run themselves, the path order and the
// path-totals roll-up, on bodies written by hand from the wire layout.
#include "grid/api/kernel/opreplies.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "grid/support/xdr/containerrec.h"
#include "grid/support/xdr/recfree.h"
#include "tests/unit/grid/xdrharness.h"

namespace {

using gridxdr::Bytes;
using gridxdr::Wire;

using Names = std::map<std::string, int>;
// Plain-value form of one record, used for both inputs and expected results. Names being a map,
// the order in which a record lists its names cannot affect a comparison.
struct PathRow {
    std::string path;
    Names names;
};

// Reply-73 records built in memory (as the list decoder leaves them).
std::vector<msg73Item> records(const std::vector<PathRow>& rows)
{
    // The vector is sized once and never grows, so the pointer that callers take with data() stays
    // valid for as long as they hold it.
    std::vector<msg73Item> recs(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // Strings and item arrays come from strdup and calloc because freeRecords later hands each
        // record to freeOp72Entry; a string literal here would end in a bad free.
        recs[i].path = strdup(rows[i].path.c_str());
        recs[i].count = static_cast<int32_t>(rows[i].names.size());
        // One spare element keeps the request above zero bytes, where calloc may return null, so a
        // row without names still gets a real array.
        recs[i].items = static_cast<nameCount*>(calloc(rows[i].names.size() + 1, sizeof(nameCount)));
        int k = 0;
        for (const auto& [name, number] : rows[i].names)
            recs[i].items[k++] = nameCount{strdup(name.c_str()), number};
    }
    return recs;
}

// Releases what each record owns, while the record structs themselves belong to the vector. The
// pointers inside must not be used afterwards.
void freeRecords(std::vector<msg73Item>& recs)
{
    for (auto& r : recs)
        freeOp72Entry(&r);
}

// Copies the C records into owned values, so the result outlives the array. The order of the
// records is kept, which makes the comparison check the output order too.
std::vector<PathRow> rows(pathTotals* out, int n)
{
    std::vector<PathRow> got;
    for (int i = 0; i < n; ++i) {
        PathRow r{out[i].path, {}};
        for (int k = 0; k < out[i].count; ++k)
            r.names[out[i].items[k].name] = out[i].items[k].number;
        got.push_back(r);
    }
    return got;
}

// EXPECT_EQ on two vectors of PathRow needs this operator for the elements.
bool operator==(const PathRow& a, const PathRow& b) { return a.path == b.path && a.names == b.names; }

// In the first case /a/x/y (p 3, q 1) is added to /a/x, whose own p 2 becomes p 5, q 1. The root
// /a, which has no input record, then collects that and q 4 from /a/z, giving p 5, q 5.
TEST(PathTotals, RollsEachPathsCountsIntoItsAncestorsUpToTheRoot)
{
    struct Case {
        const char* what;
        const char* root;
        std::vector<PathRow> in;
        std::vector<PathRow> want;
    } cases[] = {
        {"root /a, records given out of order", "/a",
         {{"/a/z", {{"q", 4}}}, {"/a/x/y", {{"p", 3}, {"q", 1}}}, {"/a/x", {{"p", 2}}}},
         {{"/a", {{"p", 5}, {"q", 5}}},
          {"/a/x", {{"p", 5}, {"q", 1}}},
          {"/a/x/y", {{"p", 3}, {"q", 1}}},
          {"/a/z", {{"q", 4}}}}},
        {"a null root totals up to the first component", nullptr,
         {{"/b/c", {{"n", 1}}}, {"/a", {{"n", 2}}}},
         {{"/a", {{"n", 2}}}, {"/b", {{"n", 1}}}, {"/b/c", {{"n", 1}}}}},
        {"/ab is no descendant of /a", nullptr,
         {{"/ab", {{"n", 7}}}, {"/a/c", {{"n", 1}}}},
         {{"/a", {{"n", 1}}}, {"/a/c", {{"n", 1}}}, {"/ab", {{"n", 7}}}}},
        {"two records of one path add up", "/a",
         {{"/a/x", {{"n", 1}}}, {"/a/x", {{"n", 2}, {"m", 1}}}},
         {{"/a", {{"n", 3}, {"m", 1}}}, {"/a/x", {{"n", 3}, {"m", 1}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto recs = records(c.in);
        pathTotals* out = nullptr;
        // A stale non-zero value, so the later check for 0 proves that a successful call resets
        // it.
        pux_errno = 99;
        const int n = rollUpPathTotals(recs.data(), static_cast<int>(recs.size()), c.root, &out);
        EXPECT_EQ(pux_errno, 0);
        // Fatal on a mismatch, because rows() below reads n elements of the output.
        ASSERT_EQ(n, static_cast<int>(c.want.size()));
        EXPECT_EQ(rows(out, n), c.want);
        // The result is an allocation of its own with its own release routine; the input records
        // stay with the caller and are freed separately.
        freeOp72EntryArray(&out, n);
        freeRecords(recs);
    }
}

TEST(PathTotals, EmptyInputGivesNoRecordsAndOverflowingTotalsFail)
{
    // A non-null marker that is never dereferenced: finding null afterwards shows that the call
    // wrote the pointer even though there was nothing to return.
    pathTotals* out = reinterpret_cast<pathTotals*>(1);
    pux_errno = 5;
    EXPECT_EQ(rollUpPathTotals(nullptr, 0, "/a", &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pux_errno, 0);

    // Two subtrees whose totals cannot be held in an int: refused, not wrapped.
    auto recs = records({{"/a/x", {{"n", 0x7FFFFFFF}}}, {"/a/y", {{"n", 1}}}});
    // Each subtree fits by itself; only their sum at /a, 0x7FFFFFFF + 1, goes past the int range,
    // so the failure arises in the roll-up and not in reading the input.
    EXPECT_EQ(rollUpPathTotals(recs.data(), 2, "/a", &out), -1);
    EXPECT_EQ(pux_errno, 3);
    EXPECT_EQ(out, nullptr);
    freeRecords(recs);
}

// The first component that differs decides: /a/z/q sorts before /ab because "a" sorts before "ab",
// whatever follows. A path sorts before its own descendants, and null counts as the empty path.
TEST(PathOrder, ComparesComponentByComponent)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"/a", "/a/b", -1}, {"/a/b", "/a/c", -1}, {"/a/c", "/ab", -1}, {"/a/z/q", "/ab", -1},
        {"/a/b", "/a/b", 0}, {"", "/a", -1},     {nullptr, "", 0},     {"/b", "/a/z", 1},
    };
    for (const auto& c : cases) {
        // The null checks are needed because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        const int r = comparePaths(c.a, c.b);
        // Reduces the result to -1, 0 or 1, since only its sign is compared and not its size.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        // Swapping the arguments must flip the sign; a sort that uses this order depends on that.
        const int back = comparePaths(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    }
}

// Decodes `body` from an exactly-sized heap copy (so a read past it shows).
template <class Fn>
auto onBody(const Bytes& body, Fn fn)
{
    std::vector<char> copy(body.begin(), body.end());
    msgHeader hdr = gridxdr::peerHeader();
    XDR x;
    xdrmem_create(&x, copy.empty() ? nullptr : copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
    // The stream, header and byte copy all end with this call, so whatever fn returns or stores
    // must not point into them.
    auto result = fn(&x, &hdr);
    xdr_destroy(&x);
    return result;
}

TEST(ReplyDecoders, DecodeWholeBodiesAndRefuseEveryShortOne)
{
    // Each decoder's valid body, a check of what it decoded, and its runner
    // (0 on success, -1 on failure, releasing what it returned).
    struct Case {
        const char* what;
        Bytes body;
        std::function<int(XDR*, msgHeader*)> run;
    };
    const Bytes ints = Wire()
                           .i32(2)
                           .frame([](Wire& w) { w.i32(7).str("seven"); })
                           .frame([](Wire& w) { w.i32(-1).str(""); })
                           .bytes();
    const Bytes texts = Wire().i32(2).str("ab").str("cdefg").bytes();
    const Bytes pairs = Wire().i32(2).str("k1").str("v1").str("k2").str("").bytes();
    // This body has no leading count, unlike the other three: the caller tells the decoder how
    // many doubles to expect, here 2.
    Wire dbls;
    for (double d : {1.5, -2.0}) {
        uint64_t bits = 0;
        memcpy(&bits, &d, sizeof bits);
        // XDR sends a double as eight bytes with the most significant first, hence the high word
        // before the low one.
        dbls.frame([bits](Wire& w) { w.u32(static_cast<uint32_t>(bits >> 32)).u32(static_cast<uint32_t>(bits)); });
    }
    std::vector<Case> cases = {
        {"intString list", ints,
         [](XDR* x, msgHeader* h) {
             intString* out = nullptr;
             const int n = decodeIntStringsReply_(x, h, &out);
             if (n < 0) {
                 EXPECT_EQ(out, nullptr);
                 return -1;
             }
             EXPECT_EQ(n, 2);
             EXPECT_EQ(out[0].number, 7);
             EXPECT_STREQ(out[0].text, "seven");
             EXPECT_EQ(out[1].number, -1);
             EXPECT_STREQ(out[1].text, "");
             pux_freeintstrings(&out, n);
             return 0;
         }},
        {"text list", texts,
         [](XDR* x, msgHeader* h) {
             char** out = nullptr;
             const int n = decodeTextsReply_(x, h, &out);
             if (n < 0) {
                 EXPECT_EQ(out, nullptr);
                 return -1;
             }
             EXPECT_EQ(n, 2);
             EXPECT_STREQ(out[0], "ab");
             EXPECT_STREQ(out[1], "cdefg");
             pux_freetexts(&out, n);
             return 0;
         }},
        {"name pairs", pairs,
         [](XDR* x, msgHeader* h) {
             namePair* out = nullptr;
             // An unlikely start value, so the failure branch can show that the count is left
             // untouched. The count comes back through this pointer, and the return value is only
             // tested for failure.
             int count = -7;
             if (decodeNamePairsReply_(x, h, &count, &out) < 0) {
                 EXPECT_EQ(out, nullptr);
                 EXPECT_EQ(count, -7);
                 return -1;
             }
             EXPECT_EQ(count, 2);
             EXPECT_STREQ(out[0].first, "k1");
             EXPECT_STREQ(out[1].second, "");
             // The texts inside each pair go first, as the pairs live in the array freed after the
             // loop.
             for (int i = 0; i < count; ++i)
                 freeNamePair(&out[i]);
             free(out);
             return 0;
         }},
        {"doubles", dbls.bytes(),
         [](XDR* x, msgHeader* h) {
             double* out = nullptr;
             if (decodeDoublesReply_(x, h, 2, &out) < 0) {
                 EXPECT_EQ(out, nullptr);
                 return -1;
             }
             // Exact comparison is fine here: 1.5 and -2.0 have exact binary forms and only their
             // bits travel.
             EXPECT_EQ(out[0], 1.5);
             EXPECT_EQ(out[1], -2.0);
             free(out);
             return 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(onBody(c.body, c.run), 0);
        // Cuts at every byte from the empty body up to one byte short of the whole, so counts,
        // lengths and text are each broken off midway.
        for (size_t len = 0; len < c.body.size(); ++len) {
            SCOPED_TRACE("prefix of " + std::to_string(len));
            pux_errno = 0;
            // Taken after the trace text is built, so that allocation is not counted; the
            // temporary prefix is gone again before the leak check.
            const size_t before = gridxdr::heapInUse();
            EXPECT_EQ(onBody(Bytes(c.body.begin(), c.body.begin() + static_cast<long>(len)), c.run), -1);
            EXPECT_EQ(pux_errno, 3);
            EXPECT_EQ(gridxdr::leakedSince(before), 0);
        }
    }
}

// Two conventions are pinned down: the intString and text decoders return 0 and leave the out
// pointer alone, while the pair and msg221 decoders hand back a non-null array that the caller
// must free even with a count of 0.
TEST(ReplyDecoders, CountZeroGivesNullOrEmptyArraysAsEachReplyPromises)
{
    // A count of 0 or less is an empty list (a kernel may send -1 for none).
    for (int32_t none : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(none);
        const Bytes zero = Wire().i32(none).bytes();
        intString* is = reinterpret_cast<intString*>(1);
        char** texts = reinterpret_cast<char**>(1);
        // Each decoder on a stream of its own.
        EXPECT_EQ(onBody(zero, [&](XDR* x, msgHeader* h) { return decodeIntStringsReply_(x, h, &is); }), 0);
        EXPECT_EQ(onBody(zero, [&](XDR* x, msgHeader* h) { return decodeTextsReply_(x, h, &texts); }), 0);
        int count = -1;
        namePair* pairs = nullptr;
        onBody(zero, [&](XDR* x, msgHeader* h) { return decodeNamePairsReply_(x, h, &count, &pairs); });
        EXPECT_EQ(count, 0);
        EXPECT_NE(pairs, nullptr);
        free(pairs);
        count = -1;
        msg221** recs = onBody(zero, [&](XDR* x, msgHeader* h) { return decodeMsg221Reply_(x, h, &count); });
        EXPECT_NE(recs, nullptr);
        EXPECT_EQ(count, 0);
        free(recs);
        // The out arrays of 84 and 86 stay as they were for an empty list.
        EXPECT_EQ(is, reinterpret_cast<intString*>(1));
        EXPECT_EQ(texts, reinterpret_cast<char**>(1));
    }
}

TEST(ReplyDecoders, Msg221ListReleasesTheRecordsDecodedBeforeAFailingOne)
{
    // Two records encoded by the record routine (its own golden bytes are the
    // codec's test); every cut of the list, inside the first record or the
    // second, fails and leaves nothing allocated.
    containerSpec spec{};
    // The casts only satisfy the char* fields. These literals and stack structs are just read by
    // the encoder and must never reach freeMsg221.
    spec.first = const_cast<char*>("run");
    for (puxRlimit& l : spec.limits)
        l = {-1, -1};
    msg222Item item{};
    item.text1 = const_cast<char*>("t1");
    item.spec = &spec;
    msg221 rec{1, 2, 3, const_cast<char*>("txt"), {0, nullptr}, &item};
    msg221* rp = &rec;
    std::vector<char> buf(4096);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    msgHeader hdr = gridxdr::peerHeader();
    int32_t two = 2;
    // The && chain fixes the write order: the count, then the same record twice, each behind its
    // own length. It also stops at the first failure, such as a full buffer.
    ASSERT_TRUE(xdr_int(&x, &two) && xdr_lenPrefixed(&x, &rp, &hdr, xdr_msg221) &&
                xdr_lenPrefixed(&x, &rp, &hdr, xdr_msg221));
    // The position is the number of bytes written, and it has to be read before the stream is
    // destroyed.
    const Bytes body(buf.begin(), buf.begin() + xdr_getpos(&x));
    xdr_destroy(&x);

    auto run = [](const Bytes& b, int* count) {
        return onBody(b, [count](XDR* x, msgHeader* h) { return decodeMsg221Reply_(x, h, count); });
    };
    int count = 0;
    msg221** recs = run(body, &count);
    ASSERT_NE(recs, nullptr);
    ASSERT_EQ(count, 2);
    // Looking at the second record shows that decoding resumed at the right place after the first.
    EXPECT_STREQ(recs[1]->text, "txt");
    EXPECT_STREQ(recs[1]->item->spec->first, "run");
    // The array holds pointers, so each record is released before the array itself.
    for (int i = 0; i < count; ++i)
        freeMsg221(recs[i]);
    free(recs);
    // Steps by four because XDR data is laid out in four-byte units.
    for (size_t len = 0; len < body.size(); len += 4) {
        SCOPED_TRACE("prefix of " + std::to_string(len));
        pux_errno = 0;
        // A failing call must set this to 0, unlike the name pair decoder, which leaves its count
        // as it was.
        count = 9;
        EXPECT_EQ(run(Bytes(body.begin(), body.begin() + static_cast<long>(len)), &count), nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(pux_errno, 3);
        EXPECT_EQ(gridxdr::leakedNow(), 0);
    }
}

// A null first text gives 0 whatever the second is, whereas a null second text still yields a
// size. Empty texts are not free either: two of them take 16.
TEST(TextPairEstimate, CountsBothTextsOnlyWhenTheFirstIsThere)
{
    EXPECT_EQ(textPairXdrSize(nullptr, "abc"), 0);
    EXPECT_EQ(textPairXdrSize("abc", nullptr), 20);
    // Written as a sum to show the shares: 12 for "abcd" and 8 for "ab".
    EXPECT_EQ(textPairXdrSize("abcd", "ab"), 12 + 8);
    EXPECT_EQ(textPairXdrSize("", ""), 16);
}

}  // namespace
