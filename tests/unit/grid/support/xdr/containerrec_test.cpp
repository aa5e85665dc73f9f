/*
 * Checks how container specs, container records and lists, start and signal messages, state events
 * and process data are laid out on the wire and read back. Expected bytes are assembled with Wire,
 * and specWire supplies the spec part wherever a spec is nested, so a change to the spec's layout
 * shows up in several tests. The codecs for pointer-held records allocate on decoding, and the
 * tests release the result with xdr_freeRecord or the record's own free function. Other cases
 * cover fields that depend on the header version, size estimates, cut-off bodies and counts that
 * are negative or too large.
 */
#include "grid/support/xdr/containerrec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/unit/grid/recordcheck.h"
#include "tests/unit/grid/xdrharness.h"

using gridrec::dbl;
using gridrec::specWire;
using gridxdr::peerHeader;
using gridxdr::Bytes;
using gridxdr::Wire;

namespace {

// Removes const so that literals fit the records' char* fields. Writing to or freeing such a
// string is not allowed.
char* s(const char* text) { return const_cast<char*>(text); }

// Owns one allocated spec and frees it even when an ASSERT_ leaves the test early. It must not be
// copied, since both copies would free the same pointer.
struct Spec {
    containerSpec* p = newContainerSpec();
    ~Spec() { freeContainerSpec(p); }
};

TEST(ContainerRec, NewSpecIsUnsetAndTravelsAsEightUnsetLimits)
{
    Spec spec;
    ASSERT_NE(spec.p, nullptr);
    for (const puxRlimit& lim : spec.p->limits) {
        EXPECT_EQ(lim.soft, -1);
        EXPECT_EQ(lim.hard, -1);
    }
    EXPECT_EQ(spec.p->first, nullptr);
    EXPECT_EQ(spec.p->strings.count, 0);

    // Four empty texts, two ints and the list count, then the limit count 8
    // and eight frames of 20 bytes, each -1 as two words of all one bits.
    Wire want;
    want.u32(0).u32(0).i32(0).u32(0).i32(0).u32(0).i32(0).i32(8);
    // A frame's length word counts itself: 4 bytes for the word plus two 8-byte limits make 20.
    for (int i = 0; i < 8; ++i)
        want.u32(20).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(0xFFFFFFFF);
    // The estimate allows 8 bytes for each empty text although only a 4-byte length is sent, so it
    // comes to 208 for a body of 192 bytes. It is an upper bound, not the exact size.
    EXPECT_EQ(containerSpecXdrSize(spec.p), 4 * 8 + 12 + 4 + 8 * 20);
    gridxdr::checkCodec(xdr_containerSpec, spec.p, containerSpecXdrSize(spec.p), want.bytes(),
                       [](containerSpec* back) {
                           ASSERT_NE(back, nullptr);
                           EXPECT_EQ(back->limits[7].hard, -1);
                           // The text was null before encoding. Null and empty look the same on
                           // the wire, and decoding gives an empty string.
                           EXPECT_STREQ(back->first, "");
                       });
}

TEST(ContainerRec, SpecFieldsInWireOrder)
{
    char* list[] = {s("A=1"), s("BB=22")};
    containerSpec spec{};
    spec.first = s("/bin/run");
    spec.second = s("two");
    spec.secondInt = 2;
    spec.third = s("three");
    spec.strings = {2, list};
    // Each slot gets its own values, and the hard limits need more than 32 bits, so mixed-up slots
    // or a cut to 32 bits would show. Slot 5 holds 500 and 1099511627781.
    for (int i = 0; i < 8; ++i)
        spec.limits[i] = {i * 100, (int64_t{1} << 40) + i};
    spec.fourth = s("four");
    spec.fourthInt = 120;
    Wire want;
    specWire(want, spec);
    containerSpec* p = &spec;
    gridxdr::checkCodec(xdr_containerSpec, p, containerSpecXdrSize(p), want.bytes(), [](containerSpec* back) {
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back->first, "/bin/run");
        EXPECT_STREQ(back->fourth, "four");
        EXPECT_EQ(back->fourthInt, 120);
        EXPECT_STREQ(back->strings.strings[1], "BB=22");
        EXPECT_EQ(back->limits[5].soft, 500);
        EXPECT_EQ(back->limits[5].hard, (int64_t{1} << 40) + 5);
    });
}

TEST(ContainerRec, ReceivedLimitCount)
{
    containerSpec spec{};
    for (int i = 0; i < 8; ++i)
        spec.limits[i] = {i + 1, i + 10};
    struct Case { int count; bool ok; };
    // Fewer than eight limits are accepted and the rest stay unset, but 9 would run past the array
    // of eight and is refused. A negative count is read as none.
    const Case cases[] = {{0, true}, {3, true}, {8, true}, {9, false}, {-1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        Wire w;
        // A count of -1 is followed by no frames: no limits, all unset.
        specWire(w, spec, c.count < 0 ? 0 : c.count);
        Bytes body = w.bytes();
        if (c.count < 0) {
            // With no limits the body ends in the 4-byte limit count 0. That word is cut off and
            // -1 put in its place, which leaves all the fields before it as they were.
            body.resize(body.size() - 4);
            Wire tail;
            tail.i32(-1);
            body.insert(body.end(), tail.bytes().begin(), tail.bytes().end());
        }
        // A junk start value shows that decoding sets the pointer itself: after the refused count
        // 9 it must be null, not left as it was.
        containerSpec* back = reinterpret_cast<containerSpec*>(0x1);
        ASSERT_EQ(gridxdr::decodeBytes(body, xdr_containerSpec, &back), c.ok ? 1 : 0);
        if (!c.ok) {
            EXPECT_EQ(back, nullptr);
            EXPECT_EQ(gridxdr::leakedNow(), 0);
            continue;
        }
        ASSERT_NE(back, nullptr);
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            // For a count of 3, slot 2 holds 3 and 12 while slots 3 to 7 hold -1. Slots that were
            // not sent must not read as 0, which would be a real limit.
            EXPECT_EQ(back->limits[i].soft, i < c.count ? i + 1 : -1);
            EXPECT_EQ(back->limits[i].hard, i < c.count ? i + 10 : -1);
        }
        xdr_freeRecord(xdr_containerSpec, &back, nullptr);
        EXPECT_EQ(back, nullptr);
    }
}

// A container record with every field set, and its wire form by hand.
struct Info {
    char* env[1] = {s("PATH=/bin")};
    containerSpec spec{};
    procInfoEntry entries[1] = {{{1, 2, 3, 4}}};
    int32_t ints[2] = {71, 72};
    containerInfo info{};

    // info, proc and spec end up pointing at arrays and members of this same object, so an Info
    // must stay in place and outlive every record made from it.
    explicit Info(const char* id)
    {
        spec.first = s("cmd");
        spec.strings = {1, env};
        for (puxRlimit& l : spec.limits)
            l = {-1, -1};
        // One limit differs from the unset ones, so expectInfo can tell whether it landed in its
        // own slot.
        spec.limits[limitNofile] = {256, 1024};
        info.id = s(id);
        info.int2 = 2;
        info.text3 = s("three");
        info.text4 = s("four!");
        info.text5 = s("five");
        info.long6 = -5;
        info.long7 = 70000;
        info.text8 = s("eight");
        info.spec = &spec;
        info.int10 = 10;
        info.int11 = 11;
        info.text12 = s("twelve");
        for (int i = 0; i < 6; ++i)
            info.ints13[i] = 13 + i;
        // The struct keeps the fifth int, 45, behind both lists, but wire() shows it sent right
        // after the first four ints and before either count.
        info.proc = {{41, 42, 43, 44}, 1, entries, 2, ints, 45};
        // Quarters are exact in binary, so the values survive the trip without rounding.
        for (int i = 0; i < kContainerUsageCount; ++i)
            info.usage.values[i] = i + 0.25;
        info.text21 = s("twenty-one");
        info.int22 = 22;
    }

    void wire(Wire& w) const
    {
        w.str(info.id).i32(2).str("three").str("four!").str("five");
        // The first value is -5 as a 64-bit two's complement number.
        w.u64(0xFFFFFFFFFFFFFFFBull).u64(70000).str("eight");
        w.frame([&](Wire& f) { specWire(f, spec); });
        w.i32(10).i32(11).str("twelve");
        for (int i = 0; i < 6; ++i)
            w.i32(13 + i);
        // The five ints, the entries framed, then each int behind its own frame.
        w.frame([](Wire& f) {
            f.i32(41).i32(42).i32(43).i32(44).i32(45).i32(1);
            f.frame([](Wire& e) { e.i32(1).i32(2).i32(3).i32(4); });
            f.i32(2).frame([](Wire& e) { e.i32(71); }).frame([](Wire& e) { e.i32(72); });
        });
        // The doubles share one frame and no count is sent, because their number is fixed by
        // kContainerUsageCount.
        w.frame([](Wire& f) {
            for (int i = 0; i < kContainerUsageCount; ++i)
                dbl(f, i + 0.25);
        });
        w.str("twenty-one").i32(22);
    }
};

// An ASSERT_ in here returns from this helper only, so the caller carries on with its next
// statement after a failure.
void expectInfo(const containerInfo& b, const char* id)
{
    EXPECT_STREQ(b.id, id);
    EXPECT_STREQ(b.text5, "five");
    EXPECT_EQ(b.long6, -5);
    EXPECT_EQ(b.long7, 70000);
    ASSERT_NE(b.spec, nullptr);
    EXPECT_EQ(b.spec->limits[limitNofile].hard, 1024);
    EXPECT_EQ(b.spec->limits[limitCpu].soft, -1);
    EXPECT_EQ(b.ints13[5], 18);
    EXPECT_EQ(b.proc.fifth, 45);
    ASSERT_EQ(b.proc.intCount, 2);
    EXPECT_EQ(b.proc.intList[1], 72);
    EXPECT_EQ(b.proc.entries[0].values[3], 4);
    EXPECT_DOUBLE_EQ(b.usage.values[18], 18.25);
    EXPECT_STREQ(b.text21, "twenty-one");
    EXPECT_EQ(b.int22, 22);
}

TEST(ContainerRec, ContainerInfoAllFields)
{
    Info in("c-1");
    Wire want;
    in.wire(want);
    gridxdr::checkCodec(xdr_containerInfo, in.info, containerInfoXdrSize(&in.info), want.bytes(),
                       [](const containerInfo& b) { expectInfo(b, "c-1"); });
}

TEST(ContainerRec, ContainerInfoEstimateCountsAllSevenStrings)
{
    // Long texts everywhere: an estimate leaving out any one string is too
    // small for the encoder, the full one fits.
    Info in("identifier-of-the-container-0123456789");
    // The record keeps pointers into this string, so it has to live until the last encode below.
    const std::string lng(60, 'x');
    for (char** t : {&in.info.text3, &in.info.text4, &in.info.text5, &in.info.text8, &in.info.text12,
                     &in.info.text21})
        *t = s(lng.c_str());
    const int estimate = containerInfoXdrSize(&in.info);
    gridxdr::expectFitsEstimate(xdr_containerInfo, &in.info, estimate);
    const int six = estimate - stringXdrSize(in.info.text21);
    // The size passed in covers the message header as well as the body. Taking out just one
    // string's share must make encoding fail with 0, which also shows that the estimate has less
    // slack than one such string.
    EXPECT_EQ(gridxdr::encodeMessage(xdr_containerInfo, &in.info, static_cast<size_t>(six) + kMsgHeaderSize,
                                     nullptr),
              0);
}

TEST(ContainerRec, ContainerListOfTwo)
{
    Info a("c-1");
    Info b("c-22");
    // The array elements are copies that still point at the specs, lists and entries inside a and
    // b.
    containerInfo items[2] = {a.info, b.info};
    containerList list{2, items};
    Wire want;
    want.i32(2).frame([&](Wire& f) { a.wire(f); }).frame([&](Wire& f) { b.wire(f); });
    gridxdr::checkCodec(xdr_containerList, list, containerListXdrSize(&list), want.bytes(),
                       [](const containerList& back) {
                           ASSERT_EQ(back.count, 2);
                           expectInfo(back.items[0], "c-1");
                           expectInfo(back.items[1], "c-22");
                       });
    containerList empty{};
    ASSERT_EQ(gridxdr::decodeBytes(Wire().i32(0).bytes(), xdr_containerList, &empty), 1);
    // A count of 0 leaves items null, so code that walks the list must go by count.
    EXPECT_EQ(empty.items, nullptr);
}

TEST(ContainerRec, StartRequestByHeaderVersion)
{
    Spec spec;
    // The token is raw bytes without a terminating zero. Its length travels in front of it, and
    // the check below uses memcmp instead of a string comparison.
    char token[] = {'a', 'b', 'c', 'd', 'e'};
    startContainerReq req{s("img"), nullptr, s("q"), spec.p, 7, 66, s("t4"), 5, token, 55};
    startContainerReq* p = &req;
    struct Case { int version; int extra; };
    // Version 4 sends neither trailing int, version 5 adds 55, and version 6 adds 66 behind it.
    // The struct holds them the other way round, with the late int well before the version-5 one.
    for (const Case& c : {Case{4, 0}, Case{5, 1}, Case{6, 2}}) {
        SCOPED_TRACE(c.version);
        Wire want;
        want.str("img").str("").str("q").frame([&](Wire& f) { specWire(f, *spec.p); }).i32(7).str("t4");
        // The five bytes are padded to eight, as XDR keeps every item on a 4-byte boundary, so the
        // ints that follow stay aligned.
        want.i32(5).padded("abcde");
        if (c.extra >= 1)
            want.i32(55);  // the version-5 int
        if (c.extra >= 2)
            want.i32(66);  // the late int, sent last
        msgHeader h = peerHeader(c.version);
        EXPECT_EQ(gridxdr::encodeBody(xdr_startContainerReq, &p, &h), want.bytes());
        startContainerReq* back = nullptr;
        ASSERT_EQ(gridxdr::decodeBytes(want.bytes(), xdr_startContainerReq, &back, &h), 1);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->tokenLength, 5);
        EXPECT_EQ(memcmp(back->token, "abcde", 5), 0);
        // A field that the version does not carry must read as 0.
        EXPECT_EQ(back->v5Int, c.extra >= 1 ? 55 : 0);
        EXPECT_EQ(back->lateInt, c.extra >= 2 ? 66 : 0);
        EXPECT_EQ(back->spec->limits[0].soft, -1);
        xdr_freeRecord(xdr_startContainerReq, &back, &h);
        EXPECT_EQ(back, nullptr);
        gridxdr::sweepTruncations(want.bytes(), xdr_startContainerReq, gridxdr::Release::Self, h);
    }
    gridxdr::expectFitsEstimate(xdr_startContainerReq, &p, startContainerReqXdrSize(p));

    // No token: nothing after the count but the two ints.
    startContainerReq none{s("img"), s("b"), s("c"), spec.p, 1, 3, s("d"), 0, nullptr, 2};
    p = &none;
    const Bytes body = gridxdr::expectFitsEstimate(xdr_startContainerReq, &p, startContainerReqXdrSize(p));
    ASSERT_GE(body.size(), 12u);
    // Without a header both ints are sent, as in version 6. The last 12 bytes are the token length
    // 0, the version-5 int 2 and the late int 3.
    EXPECT_EQ(Bytes(body.end() - 12, body.end()), Wire().i32(0).i32(2).i32(3).bytes());
    startContainerReq* back = nullptr;
    ASSERT_EQ(gridxdr::decodeBytes(body, xdr_startContainerReq, &back), 1);
    EXPECT_EQ(back->token, nullptr);
    xdr_freeRecord(xdr_startContainerReq, &back, nullptr);

    // A negative byte count, or one beyond the body, is refused.
    for (int32_t count : {-1, 0x40000000}) {
        SCOPED_TRACE(count);
        Wire w;
        w.str("a").str("b").str("c").frame([&](Wire& f) { specWire(f, *spec.p); }).i32(1).str("d").i32(count);
        w.padded("abcd");
        back = nullptr;
        EXPECT_EQ(gridxdr::decodeBytes(w.bytes(), xdr_startContainerReq, &back), 0);
        EXPECT_EQ(back, nullptr);
    }
}

TEST(ContainerRec, RepliesAndSignalRequest)
{
    startContainerReply reply{s("c-9"), {1, -2, 3}};
    startContainerReply* rp = &reply;
    gridxdr::checkCodec(xdr_startContainerReply, rp, startContainerReplyXdrSize(rp),
                       Wire().str("c-9").i32(1).i32(-2).i32(3).bytes(), [](startContainerReply* b) {
                           ASSERT_NE(b, nullptr);
                           EXPECT_STREQ(b->id, "c-9");
                           EXPECT_EQ(b->ints[1], -2);
                       });
    // Cut off after its identifier: the caller's pointer stays unset.
    startContainerReply* back = nullptr;
    EXPECT_EQ(gridxdr::decodeBytes(Wire().str("c-9").bytes(), xdr_startContainerReply, &back), 0);
    EXPECT_EQ(back, nullptr);
    // The identifier had already been read when the ints ran out, so both it and the half-built
    // record must have been released.
    EXPECT_EQ(gridxdr::leakedNow(), 0);

    signalContainerReq sig{s("c-9"), 15, 0};
    signalContainerReq* sp = &sig;
    gridxdr::checkCodec(xdr_signalContainerReq, sp, signalContainerReqXdrSize(sp),
                       Wire().str("c-9").i32(15).i32(0).bytes(), [](signalContainerReq* b) {
                           ASSERT_NE(b, nullptr);
                           EXPECT_EQ(b->signal, 15);
                       });
    signalContainerReply text{s("signalled")};
    signalContainerReply* tp = &text;
    gridxdr::checkCodec(xdr_signalContainerReply, tp, signalContainerReplyXdrSize(tp),
                       Wire().str("signalled").bytes(), [](signalContainerReply* b) {
                           ASSERT_NE(b, nullptr);
                           EXPECT_STREQ(b->text, "signalled");
                       });
}

TEST(ContainerRec, StateEventDecoder)
{
    const Bytes body = Wire().str("c-3").i32(4).str("exited").str("").i32(0).i32(137).bytes();
    containerStateEvent* ev = gridxdr::decodeRecord(body, decodeContainerStateEvent);
    ASSERT_NE(ev, nullptr);
    EXPECT_STREQ(ev->id, "c-3");
    EXPECT_EQ(ev->state, 4);
    EXPECT_STREQ(ev->text1, "exited");
    EXPECT_EQ(ev->int2, 137);
    // Releasing takes two steps: this call frees the fields and clears the pointers to them but
    // leaves the record, which is why id can still be read on the next line and free(ev) must
    // follow.
    freeContainerStateEvent(ev);
    EXPECT_EQ(ev->id, nullptr);
    free(ev);
    gridxdr::sweepDecoder(body, decodeContainerStateEvent, [](containerStateEvent* e) {
        freeContainerStateEvent(e);
        free(e);
    });
    containerStateEvent rec{s("c-3"), 4, s("exited"), nullptr, 0, 137};
    // The record's null second text must give the same bytes as the empty one written in body.
    gridxdr::checkCodec(xdr_containerStateEvent, rec, containerStateEventXdrSize(&rec), body,
                       [](const containerStateEvent& b) { EXPECT_STREQ(b.text2, ""); });
}

TEST(ContainerRec, ProcInfoIntsBehindTheirOwnFrames)
{
    int32_t ints[2] = {5, 6};
    procInfo proc{{1, 2, 3, 4}, 0, nullptr, 2, ints, 9};
    // 28 is seven ints: the four values, the fifth int and the two counts. 16 is two list ints,
    // each with 4 bytes for its frame word, so the estimate matches the 44 bytes sent.
    EXPECT_EQ(procInfoXdrSize(&proc), 28 + 16);
    gridxdr::checkCodec(xdr_procInfo, proc, procInfoXdrSize(&proc),
                       Wire().i32(1).i32(2).i32(3).i32(4).i32(9).i32(0).i32(2).i32(8).i32(5).i32(8).i32(6).bytes(),
                       [](const procInfo& b) {
                           EXPECT_EQ(b.entries, nullptr);
                           ASSERT_EQ(b.intCount, 2);
                           EXPECT_EQ(b.intList[0], 5);
                       });
}

TEST(ContainerRec, HugeCountsInShortBodiesAllocateNothingLarge)
{
    Spec spec;
    Wire specList;
    // The body stops at the string list's count, the field just before the limit count.
    specList.str("").str("").i32(0).str("").i32(0).str("").i32(0x40000000);
    Wire proc;
    proc.i32(1).i32(2).i32(3).i32(4).i32(5).i32(0x40000000);
    Wire procInts;
    // The entries count is 0 here so that decoding gets past the entries and reaches the huge int
    // count.
    procInts.i32(1).i32(2).i32(3).i32(4).i32(5).i32(0).i32(0x40000000);
    {
        SCOPED_TRACE("spec string list");
        gridrec::expectRefusedSmall(specList.bytes(), xdr_containerSpec);
    }
    {
        SCOPED_TRACE("procInfo entries");
        gridrec::expectRefusedSmall(proc.bytes(), xdr_procInfo);
    }
    {
        SCOPED_TRACE("procInfo ints");
        gridrec::expectRefusedSmall(procInts.bytes(), xdr_procInfo);
    }
    {
        SCOPED_TRACE("container list");
        // One more word follows the count, so the refusal cannot rest on the body being used up:
        // four bytes are left for over a billion records.
        gridrec::expectRefusedSmall(Wire().i32(0x40000000).i32(0).bytes(), xdr_containerList);
    }
    {
        SCOPED_TRACE("negative container count is an empty list");
        gridrec::expectReadsEmpty(Wire().i32(-2).bytes(), xdr_containerList);
    }
}

}  // namespace
