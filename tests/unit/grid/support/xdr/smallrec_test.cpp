/*
 * Checks the small records of the kernel's XDR layer against hand-written wire bytes, in both
 * directions. Most tests hand a routine, a sample record and its size estimate to checkRecord,
 * which encodes, compares, decodes, releases and then tries truncated input. The expected bytes
 * come from the Wire builder, so they do not depend on the routines being tested. Further checks
 * cover null arguments, odd counts and cut-off input, where a failed decode must leave the target
 * empty and nothing allocated.
 */
#include "grid/support/xdr/smallrec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "grid/support/xdr/recfree.h"
#include "tests/unit/grid/xdrharness.h"

using gridxdr::Bytes;
using gridxdr::Release;
using gridxdr::Wire;

namespace {

// Gives literals the char* type that the records use. They serve only as input for encoding and
// are never freed.
char* s(const char* text) { return const_cast<char*>(text); }

// The common checks of a record: its estimate, the golden bytes it encodes to
// within estimate + 28 bytes, a decode of those bytes that `same` accepts, and
// the truncation sweep.
template <class R, class Same>
void checkRecord(gridxdr::Routine<R> fn, R rec, int estimate, const Bytes& want, Release release,
                 Same same)
{
    // `rec` is passed by value, so &rec also suits the routines whose record is itself a pointer:
    // R is then a pointer type and the routine receives the address of that pointer.
    EXPECT_EQ(gridxdr::expectFitsEstimate(fn, &rec, estimate), want);
    R back;
    // XDR decoding allocates where it finds a null pointer and writes through any other, so the
    // target must start out zeroed.
    memset(static_cast<void*>(&back), 0, sizeof back);
    ASSERT_EQ(gridxdr::decodeBytes(want, fn, &back), 1);
    same(back);
    xdr_freeRecord(fn, &back, nullptr);
    // `release` tells the sweep who frees a partly decoded record when a decode fails. It has to
    // match the routine: a wrong value would mean a leak or a double free.
    gridxdr::sweepTruncations(want, fn, release);
}

TEST(SmallRec, NameCount)
{
    using Fn = gridxdr::Routine<nameCount>;
    for (Fn fn : {Fn(xdr_nameCount), Fn(xdr_nameCount2)}) {
        nameCount nc{s("cpu"), 4};
        // The estimate is an upper bound, not the exact size. "cpu" and 4 encode to 4 + 4 + 4 = 12
        // bytes, but the text is counted as 12, which gives 16. A null text counts 8, hence the 12
        // below.
        EXPECT_EQ(nameCountXdrSize(&nc), 16);
        checkRecord(fn, nc, nameCountXdrSize(&nc), Wire().str("cpu").i32(4).bytes(), Release::Self,
                    [](const nameCount& b) {
                        EXPECT_STREQ(b.name, "cpu");
                        EXPECT_EQ(b.number, 4);
                    });
    }
    nameCount none{nullptr, 0};
    EXPECT_EQ(nameCountXdrSize(&none), 12);
    EXPECT_EQ(nameCountXdrSize(nullptr), 0);
    // Free with a NULL name succeeds and leaves the number 0.
    none.number = 3;
    xdr_freeRecord(xdr_nameCount, &none, nullptr);
    EXPECT_EQ(none.number, 0);
    EXPECT_EQ(none.name, nullptr);
}

TEST(SmallRec, NameCountsIsAllocated)
{
    nameCounts rec{s("mem"), 2, -1};
    nameCounts* in = &rec;
    // 12 for the text and 4 for each of the two numbers, against 16 bytes on the wire.
    EXPECT_EQ(nameCountsXdrSize(in), 20);
    checkRecord(xdr_nameCounts, in, nameCountsXdrSize(in), Wire().str("mem").i32(2).i32(-1).bytes(),
                Release::Self, [](nameCounts* b) {
                    ASSERT_NE(b, nullptr);
                    EXPECT_STREQ(b->name, "mem");
                    EXPECT_EQ(b->number, 2);
                    EXPECT_EQ(b->extra, -1);
                });
    nameCounts* back = nullptr;
    ASSERT_EQ(gridxdr::decodeBytes(Wire().str("mem").i32(2).i32(-1).bytes(), xdr_nameCounts, &back), 1);
    // In this pointer form the decode allocates the struct, so the release has to free it and
    // clear the caller's pointer. That makes the second release harmless.
    xdr_freeRecord(xdr_nameCounts, &back, nullptr);
    EXPECT_EQ(back, nullptr);
    xdr_freeRecord(xdr_nameCounts, &back, nullptr);  // a NULL pointer is left alone
    // The last number is missing. The struct already allocated must be released by the routine
    // itself, leaving `back` null.
    EXPECT_EQ(gridxdr::decodeBytes(Wire().str("mem").i32(2).bytes(), xdr_nameCounts, &back), 0);
    EXPECT_EQ(back, nullptr);
}

TEST(SmallRec, NamePairForms)
{
    struct Case { const char* name; gridxdr::Routine<namePair> fn; Release release; };
    // The four routines share one wire form and differ in who cleans up after a failed decode.
    const Case cases[] = {
        {"namePair", xdr_namePair, Release::Caller},
        {"namePair2", xdr_namePair2, Release::Self},
        {"inline", xdr_namePairInline, Release::Caller},
        {"req104", xdr_namePairReq104, Release::Self},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null text is sent as length 0 and comes back as an empty string, so null does not
        // survive a round trip.
        namePair np{s("queue"), nullptr};
        EXPECT_EQ(namePairXdrSize(&np), 20);
        checkRecord(c.fn, np, namePairXdrSize(&np), Wire().str("queue").u32(0).bytes(), c.release,
                    [](const namePair& b) {
                        EXPECT_STREQ(b.first, "queue");
                        EXPECT_STREQ(b.second, "");
                    });
    }
    using Fn = gridxdr::Routine<namePair*>;
    for (Fn fn : {Fn(xdr_namePairPtr), Fn(xdr_namePairPtr2)}) {
        namePair np{s("a"), s("bcde")};
        namePair* in = &np;
        checkRecord(fn, in, namePairXdrSize(in), Wire().str("a").str("bcde").bytes(), Release::Self,
                    [](namePair* b) {
                        ASSERT_NE(b, nullptr);
                        EXPECT_STREQ(b->first, "a");
                        EXPECT_STREQ(b->second, "bcde");
                    });
    }
}

TEST(SmallRec, IntStringAndFourInts)
{
    intString is{86, s("hostA")};
    // Here the estimate is exact: 4 for the number, 4 for the length and 8 for "hostA" padded.
    EXPECT_EQ(msg86XdrSize(&is), 16);
    checkRecord(xdr_intString, is, msg86XdrSize(&is), Wire().i32(86).str("hostA").bytes(), Release::Caller,
                [](const intString& b) {
                    EXPECT_EQ(b.number, 86);
                    EXPECT_STREQ(b.text, "hostA");
                });
    intString held{5, strdup("x")};
    // Clears the fields but leaves the struct alone, which is on the stack here. The text must
    // come from the heap.
    freeIntStringPair(&held);
    EXPECT_EQ(held.text, nullptr);
    EXPECT_EQ(held.number, 0);

    fourInts f{{1, -2, 3, 0x7FFFFFFF}};
    checkRecord(xdr_fourInts, f, 16, Wire().i32(1).i32(-2).i32(3).i32(0x7FFFFFFF).bytes(), Release::Caller,
                [&](const fourInts& b) { EXPECT_EQ(memcmp(&b, &f, sizeof f), 0); });
}

TEST(SmallRec, IntStringListEstimateCoversFramedElements)
{
    intString items[] = {{1, s("a")}, {2, nullptr}, {3, s("abcdefgh")}};
    struct list { intString* items; int32_t count; };
    // The plus sign turns the lambda into a plain function pointer, from which the harness can
    // deduce the record type. This body allocates no items, so it is used for encoding only.
    auto body = +[](XDR* xdrs, list* l, msgHeader* h) {
        if (!xdr_int(xdrs, &l->count))
            return 0;
        for (int32_t i = 0; i < l->count; ++i)
            if (!xdr_lenPrefixed(xdrs, &l->items[i], h, xdr_intString))
                return 0;
        return 1;
    };
    list l{items, 3};
    int estimate = intStringListXdrSize(items, 3);
    // The count, then each element's own estimate plus 4 for its length prefix: 4 + 16 + 16 + 24 =
    // 60. The encoded bytes come to 4 + 16 + 12 + 20 = 52.
    EXPECT_EQ(estimate, 4 + (12 + 4) + (12 + 4) + (20 + 4));
    Bytes want = Wire()
                     .u32(3)
                     .frame([](Wire& w) { w.i32(1).str("a"); })
                     .frame([](Wire& w) { w.i32(2).u32(0); })
                     .frame([](Wire& w) { w.i32(3).str("abcdefgh"); })
                     .bytes();
    EXPECT_EQ(gridxdr::expectFitsEstimate(body, &l, estimate), want);
}

TEST(SmallRec, OneValueBodies)
{
    using IntFn = gridxdr::Routine<int32_t>;
    for (IntFn fn : {IntFn(xdr_intReq67), IntFn(xdr_intReq225)}) {
        checkRecord(fn, int32_t{-9}, msg67XdrSize(nullptr), Wire().i32(-9).bytes(), Release::Self,
                    [](int32_t b) { EXPECT_EQ(b, -9); });
        int32_t v = 12;
        // An integer owns no memory, but releasing it still resets it to 0.
        xdr_freeRecord(fn, &v, nullptr);
        EXPECT_EQ(v, 0);
    }
    EXPECT_EQ(msg67XdrSize(nullptr), 4);
    EXPECT_EQ(msg225XdrSize(nullptr), 4);

    using StrFn = gridxdr::Routine<char*>;
    for (StrFn fn : {StrFn(xdr_stringReq111), StrFn(xdr_stringReply), StrFn(xdr_stringFree)}) {
        char* text = s("/queue/a");
        EXPECT_EQ(msg111XdrSize(&text), 16);
        checkRecord(fn, text, msg111XdrSize(&text), Wire().str("/queue/a").bytes(), Release::Self,
                    [](char* b) { EXPECT_STREQ(b, "/queue/a"); });
    }
    // Without a string there is nothing to measure, so the result is 0. The integer estimates
    // above ignore their argument and stay at 4.
    EXPECT_EQ(msg111XdrSize(nullptr), 0);
    char* text = nullptr;
    EXPECT_EQ(xdr_stringReply(nullptr, &text, nullptr), 0);
}

TEST(SmallRec, StringPairArgs)
{
    // Adapts a routine that takes two separate string addresses to the record form checkRecord
    // expects. The header is not used.
    auto body = +[](XDR* xdrs, namePair* np, msgHeader*) {
        return xdr_stringPairArgs(xdrs, &np->first, &np->second);
    };
    namePair np{s("one"), s("two")};
    checkRecord(body, np, namePairXdrSize(&np), Wire().str("one").str("two").bytes(), Release::Self,
                [](const namePair& b) {
                    EXPECT_STREQ(b.first, "one");
                    EXPECT_STREQ(b.second, "two");
                });
}

TEST(SmallRec, StringLists)
{
    using Fn = gridxdr::Routine<puxStringList>;
    char* strings[] = {s("a"), nullptr, s("hello")};
    for (Fn fn : {Fn(xdr_puxStringList), Fn(xdr_stringList2)}) {
        puxStringList list{3, strings};
        // The total is 32, while the encoding takes 4 + 8 + 4 + 12 = 28 bytes, because the null
        // entry is sent as a bare length of 0.
        EXPECT_EQ(puxStringListXdrSize(&list), 4 + 8 + 8 + 12);
        EXPECT_EQ(stringArrayXdrSize(&list), puxStringListXdrSize(&list));
        checkRecord(fn, list, puxStringListXdrSize(&list), Wire().u32(3).str("a").u32(0).str("hello").bytes(),
                    Release::Self, [](const puxStringList& b) {
                        ASSERT_EQ(b.count, 3);
                        EXPECT_STREQ(b.strings[0], "a");
                        EXPECT_STREQ(b.strings[1], "");
                        EXPECT_STREQ(b.strings[2], "hello");
                    });

        // A negative count is accepted as empty, but a count the remaining bytes cannot satisfy is
        // refused. In the last case "ab" has already been decoded when the length 9 meets only 4
        // bytes, so it must be released.
        struct Case { const char* name; Bytes in; int ok; };
        const Case cases[] = {
            {"count 0 is empty", Wire().u32(0).bytes(), 1},
            {"count -1 is empty", Wire().i32(-1).bytes(), 1},
            {"more strings than bytes", Wire().u32(0x40000000).u32(0).u32(0).bytes(), 0},
            {"last string cut off", Wire().u32(2).str("ab").u32(9).u32(0).bytes(), 0},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            puxStringList back{};
            EXPECT_EQ(gridxdr::decodeBytes(c.in, fn, &back), c.ok);
            EXPECT_EQ(back.count, 0);
            EXPECT_EQ(back.strings, nullptr);
            EXPECT_EQ(gridxdr::leakedNow(), 0);
        }
    }
    EXPECT_EQ(xdr_stringList2(nullptr, nullptr, nullptr), 0);
    puxStringList held{2, static_cast<char**>(calloc(2, sizeof(char*)))};
    held.strings[0] = strdup("x");
    freeStringVector(&held);
    EXPECT_EQ(held.count, 0);
    EXPECT_EQ(held.strings, nullptr);
}

TEST(SmallRec, NamePairArrays)
{
    char* names[] = {s("n1"), s("n2"), s("n3")};
    char* values[] = {s("v1"), nullptr, s("value3")};
    // In memory the names and values are two parallel arrays, but on the wire each name is
    // followed directly by its value.
    namePairArrays pa{3, names, values};
    Bytes want = Wire().u32(3).str("n1").str("v1").str("n2").u32(0).str("n3").str("value3").bytes();
    int estimate = 4 + 5 * 8 + 12;  // four short strings and NULL at 8, "value3" at 12
    checkRecord(xdr_namePairArrays, pa, estimate, want, Release::Self, [](const namePairArrays& b) {
        ASSERT_EQ(b.count, 3);
        EXPECT_STREQ(b.names[2], "n3");
        EXPECT_STREQ(b.values[1], "");
        EXPECT_STREQ(b.values[2], "value3");
    });

    // The third element's second string is cut off: the two complete elements
    // and the third's name are freed.
    Bytes cut = Wire().u32(3).str("n1").str("v1").str("n2").u32(0).str("n3").u32(6).padded("val").bytes();
    namePairArrays back{};
    EXPECT_EQ(gridxdr::decodeBytes(cut, xdr_namePairArrays, &back), 0);
    EXPECT_EQ(back.count, 0);
    EXPECT_EQ(back.names, nullptr);
    EXPECT_EQ(back.values, nullptr);
    EXPECT_EQ(gridxdr::leakedNow(), 0);

    // Six strings make three pairs, so a count of 4 is one pair too many and the largest count is
    // far beyond the input. `back` is reused without a reset, which works because each failed
    // decode leaves it empty.
    for (int32_t count : {0x7FFFFFFF, 4}) {
        SCOPED_TRACE(count);
        Bytes in = Wire().i32(count).str("a").str("b").str("c").str("d").str("e").str("f").bytes();
        EXPECT_EQ(gridxdr::decodeBytes(in, xdr_namePairArrays, &back), 0);
        EXPECT_EQ(back.names, nullptr);
    }
    // A count of 0 or less is an empty list.
    for (int32_t count : {-1, INT32_MIN, 0}) {
        SCOPED_TRACE(count);
        // Returns 1, unlike the oversized counts above: a negative count is not an error, and no
        // array is allocated for it.
        EXPECT_EQ(gridxdr::decodeBytes(Wire().i32(count).bytes(), xdr_namePairArrays, &back), 1);
        EXPECT_EQ(back.count, 0);
        EXPECT_EQ(back.names, nullptr);
        EXPECT_EQ(back.values, nullptr);
    }
}

}  // namespace
