/*
 * Holds hand-written byte streams for host-information, host-list, master-address, placement,
 * load, adjustment and union bodies, and checks the codecs against them in both directions. The
 * version travels in the VAKHeader argument, not in these bytes, so a test must build the wire and
 * the header for the same version. hostReplyWire gives a two-host reply as bytes and SentReply
 * gives it as structures. Malformed counts, strings and addresses must fail and leave null
 * pointers or zero counts behind. The block and cache free functions take no reply, so tests call
 * them after the last read of decoded pointers.
 */
#include "comm/wire/qev_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "base/log/errors.h"
#include "comm/wire/codecs.h"
#include "naming/sockaddr.h"
#include "tests/unit/comm/qevwire.h"

using namespace qevtest;

namespace {

// The name tables of the host replies below: one resource, two types, one model.
Wire tablesWire()
{
    // The three counts come before the names, which follow in the order resources, types, models.
    // The CPU factor comes last. SentReply repeats these values, so a change here needs the same
    // change there.
    Wire t;
    t.i(1).i(2).i(1);                 // nResources, nTypes, nModels
    t.s("res1").s("T0").s("T1").s("M0");
    t.f(2.5f);                        // the model's CPU factor
    return t;
}

// A host-information reply of two hosts, written field by field for the
// peer's version: hostA with run windows, bitmaps and a topology tree, hostB
// with nothing optional. `inRecord2` is hostA's second bitmap word inside its
// record (version 24 on), which the version-14 trailer then replaces.
Bytes hostReplyWire(int v, int32_t inRecord2 = 0x4)
{
    // The version gates add up: version 3 takes none of the branches below and version 26 takes
    // them all. The order of the blocks is the byte order.
    Wire r;
    r.i(2).i(2);                      // nHosts, nIndices
    r.add(tablesWire());

    Wire a;
    a.s("hostA");
    // Bit 31 announces the run-window string that follows the mask. Type 1 and model 0 with
    // windows make the word 0x80010000.
    a.w(0x80000000u | (1u << 16) | 0u);            // windows follow, type 1, model 0
    // 70000 is 0x11170, so only 0x1170, or 4464, fits in the upper half; with valueA 4 the word is
    // 0x11700004. The full number comes in the trailer from version 7 on, which is why the decode
    // table expects 4464 below that.
    a.w((uint32_t(70000 & 0xFFFF) << 16) | 4u);    // low halves of valueB and valueA
    a.i(0x1);                                      // resourceMask
    a.s("8:00-18:00");
    a.f(1.5f).f(-2.0f);                            // thresholds
    a.i(9).i(10).i(11).i(12).i(13);                // flags, rexPri, valueE, valueC, valueD
    if (v >= 4) {
        a.i(1).i(0x1).i(77);                       // nBitmapWords, the word, valueF
    }
    if (v >= 24) {
        a.i(inRecord2);                            // second bitmap, replaced by the trailer
    }
    if (v >= 26) {
        a.i(1);                                    // a tree follows: Host 0 with PU 3
        // A node takes four words, kind first and id second, and the child follows its parent. The
        // fourth word agrees with the number of children: 1 for the Host, 0 for the PU.
        a.i(2).i(0).i(0).i(1);
        a.i(7).i(3).i(0).i(0);
    }
    r.frame(a);

    Wire b;
    b.s("hostB");
    b.w(0).w(0).i(0);                              // type 0 model 0, counts 0, mask 0
    b.f(0.0f).f(0.0f);
    b.i(0).i(0).i(0).i(0).i(0);
    if (v >= 4) {
        b.i(0).i(0);                               // no bitmap words, valueF 0
    }
    if (v >= 26) {
        b.i(0);                                    // no tree
    }
    r.frame(b);

    // The trailer runs group by group, covering both hosts before the next group begins. Its
    // second-bitmap group depends on the word counts read earlier in the host records, so the
    // records must be decoded first.
    if (v >= 7) {
        r.i(70000).i(0);                           // valueB of each host
    }
    if (v >= 14) {
        r.i(0x2);                                  // hostA's second bitmap; hostB has none
    }
    if (v >= 15) {
        r.i(3).i(4).i(8).i(9);                     // valueG, valueH per host
    }
    if (v >= 16) {
        // An empty text means no address; the decode test then expects hostB's address family to
        // be 0.
        r.s("10.1.2.3").s("");                     // address texts
    }
    if (v >= 18) {
        r.i(5).i(6).i(7).i(0).i(0).i(0);           // valueI, valueJ, valueK per host
    }
    return r.b;
}

// Expected results for one version. bJ is checked for hostB because valueJ falls back to the
// host's own valueH below version 18: at version 16 that is 9 for hostB and 4 for hostA, so a
// value copied from the wrong host would show.
struct HostReplyCase {
    int version;
    int32_t valueB;
    int32_t nBitmapWords;
    int32_t valueF;
    int32_t bitmap2;
    int32_t g, h;        // hostA
    bool address;
    int32_t i, j, k;     // hostA
    int32_t bJ;          // hostB's valueJ
    bool tree;
};

TEST(HostInfoReply, GoldenDecodesAtEachVersion)
{
    // Fields the version does not carry get fallbacks: valueG 2, valueH 1, valueI -1 and valueK
    // -1. valueJ follows valueH, so hostA has 1 at version 14 and 4 at version 16, until version
    // 18 sends its own 6. The rows fall on different sides of the gates in hostReplyWire.
    const HostReplyCase cases[] = {
        {3, 4464, 0, 0, 0, 2, 1, false, -1, 1, -1, 1, false},
        {6, 4464, 1, 77, 0, 2, 1, false, -1, 1, -1, 1, false},
        {14, 70000, 1, 77, 0x2, 2, 1, false, -1, 1, -1, 1, false},
        {16, 70000, 1, 77, 0x2, 3, 4, true, -1, 4, -1, 9, false},
        {18, 70000, 1, 77, 0x2, 3, 4, true, 5, 6, 7, 0, false},
        {26, 70000, 1, 77, 0x2, 3, 4, true, 5, 6, 7, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        const Bytes wire = hostReplyWire(c.version);
        Decoder d(wire);
        VAKHeader h = hdrOf(c.version);
        static nameTables tables;
        hostInfoReply reply{};
        // The caller supplies the name tables; the decoder fills them through this pointer, so it
        // must be set before the call.
        reply.tables = &tables;
        ASSERT_TRUE(xdr_hostInfoReply(&d.xdrs, &reply, &h));
        // Ending exactly at the last byte shows that the decoder's version gates match those of
        // hostReplyWire. A field read or skipped at the wrong version would shift this position or
        // fail the decode.
        EXPECT_EQ(d.pos(), wire.size());
        ASSERT_EQ(reply.nHosts, 2);
        EXPECT_EQ(reply.nIndices, 2);

        ASSERT_EQ(tables.nResources, 1);
        EXPECT_STREQ(tables.resourceNames[0], "res1");
        ASSERT_EQ(tables.nTypes, 2);
        EXPECT_STREQ(tables.typeNames[1], "T1");
        ASSERT_EQ(tables.nModels, 1);
        EXPECT_STREQ(tables.modelNames[0], "M0");
        EXPECT_FLOAT_EQ(tables.cpuFactors[0], 2.5f);

        const shortHInfo& a = reply.hosts[0];
        EXPECT_STREQ(a.hostName, "hostA");
        EXPECT_EQ(a.typeIndex, 1);
        EXPECT_EQ(a.modelIndex, 0);
        EXPECT_EQ(a.valueA, 4);
        EXPECT_EQ(a.valueB, c.valueB);
        EXPECT_EQ(a.valueC, 12);
        EXPECT_EQ(a.valueD, 13);
        EXPECT_EQ(a.valueE, 11);
        EXPECT_EQ(a.resourceMask, 1);
        EXPECT_STREQ(a.runWindows, "8:00-18:00");
        EXPECT_FLOAT_EQ(a.thresholds[0], 1.5f);
        EXPECT_FLOAT_EQ(a.thresholds[1], -2.0f);
        EXPECT_EQ(a.flags, 9);
        EXPECT_EQ(a.rexPri, 10);
        EXPECT_EQ(a.nBitmapWords, c.nBitmapWords);
        if (c.nBitmapWords > 0) {
            EXPECT_EQ(a.resourceBitmap[0], 1);
            // Version 6 sends no second bitmap, yet the array exists beside the first and reads 0.
            // At version 26 the record says 0x4 and the trailer 0x2, so finding 0x2 shows that the
            // trailer wins.
            EXPECT_EQ(a.resourceBitmap2[0], c.bitmap2);
        } else {
            EXPECT_EQ(a.resourceBitmap, nullptr);
        }
        EXPECT_EQ(a.valueF, c.valueF);
        EXPECT_EQ(a.valueG, c.g);
        EXPECT_EQ(a.valueH, c.h);
        if (c.address) {
            char text[64];
            ASSERT_NE(sockaddr_ntop(reinterpret_cast<const sockaddr*>(&a.address), text, sizeof(text), 0), nullptr);
            EXPECT_STREQ(text, "10.1.2.3");
        } else {
            EXPECT_EQ(a.address.ss_family, 0);
        }
        EXPECT_EQ(a.valueI, c.i);
        EXPECT_EQ(a.valueJ, c.j);
        EXPECT_EQ(a.valueK, c.k);
        // A decoded host has a topology node even when no tree was sent. Kind 0 marks the empty
        // one, so readers test the kind and not the pointer.
        ASSERT_NE(a.topology, nullptr);
        if (c.tree) {
            EXPECT_EQ(a.topology->kind, TOPO_HOST);
            ASSERT_EQ(a.topology->children.count, 1);
            EXPECT_EQ(topoGetChild(a.topology, 0)->kind, TOPO_PU);
            EXPECT_EQ(topoGetChild(a.topology, 0)->id, 3);
        } else {
            EXPECT_EQ(a.topology->kind, 0);
        }

        const shortHInfo& b = reply.hosts[1];
        EXPECT_STREQ(b.hostName, "hostB");
        // hostB sent no windows, and the decoder stores "-" in their place instead of leaving the
        // text empty or null.
        EXPECT_STREQ(b.runWindows, "-");
        EXPECT_EQ(b.nBitmapWords, 0);
        EXPECT_EQ(b.address.ss_family, 0);
        EXPECT_EQ(b.valueJ, c.bJ);
        EXPECT_EQ(b.topology->kind, 0);
    }
    freeHostInfoBlock_();
    freeNameTablesBlock_();
}

// The records of the golden reply, as a sender holds them.
struct SentReply {
    // The reply, the tables and the host records point into arrays of this same object. It must
    // stay where it was built, because a copy would still point at the members of the first one.
    nameTables tables{};
    shortHInfo hosts[2]{};
    char win[2][runWindowSize]{};
    float thr[2][2]{};
    int32_t bm[2][1]{};
    int32_t bm2[2][1]{};
    topoNode tree{};
    hostInfoReply reply{};
    char names[4][40] = {"res1", "T0", "T1", "M0"};
    char* resNames[1]{};

    SentReply()
    {
        resNames[0] = names[0];
        tables.nResources = 1;
        tables.resourceNames = resNames;
        tables.nTypes = 2;
        tables.typeNames[0] = names[1];
        tables.typeNames[1] = names[2];
        tables.nModels = 1;
        tables.modelNames[0] = names[3];
        tables.cpuFactors[0] = 2.5f;
        // The root is initialised before a child is added. topoAddChild hands the new node back
        // through pu, but the tree keeps it, and the destructor's clearTopoNode_ releases it.
        initTopoNode_(&tree);
        tree.kind = TOPO_HOST;
        topoNode* pu = nullptr;
        EXPECT_EQ(topoAddChild(&tree, &pu), 0);
        pu->kind = TOPO_PU;
        pu->id = 3;

        shortHInfo& a = hosts[0];
        strcpy(a.hostName, "hostA");
        a.typeIndex = 1;
        a.valueA = 4;
        // One field feeds two places on the wire: the low half, 4464, goes into the count word and
        // the full 70000 into the trailer.
        a.valueB = 70000;
        a.valueC = 12;
        a.valueD = 13;
        a.valueE = 11;
        a.resourceMask = 1;
        strcpy(win[0], "8:00-18:00");
        a.runWindows = win[0];
        thr[0][0] = 1.5f;
        thr[0][1] = -2.0f;
        a.thresholds = thr[0];
        a.flags = 9;
        a.rexPri = 10;
        a.nBitmapWords = 1;
        bm[0][0] = 1;
        bm2[0][0] = 2;
        a.resourceBitmap = bm[0];
        a.resourceBitmap2 = bm2[0];
        a.valueF = 77;
        a.valueG = 3;
        a.valueH = 4;
        EXPECT_EQ(sockaddr_pton(reinterpret_cast<sockaddr*>(&a.address), "10.1.2.3"), 0);
        a.valueI = 5;
        a.valueJ = 6;
        a.valueK = 7;
        a.topology = &tree;

        // hostB leaves its address zeroed and its topology null. The encoder must accept both and
        // write an empty text and a zero word, as the golden bytes have them.
        shortHInfo& b = hosts[1];
        strcpy(b.hostName, "hostB");
        strcpy(win[1], "-");
        b.runWindows = win[1];
        b.thresholds = thr[1];
        b.valueG = 8;
        b.valueH = 9;

        reply.nHosts = 2;
        reply.nIndices = 2;
        reply.tables = &tables;
        reply.hosts = hosts;
    }
    ~SentReply() { clearTopoNode_(&tree); }
};

// The sender holds a single second-bitmap word, 2, and it goes out twice, in the record and in the
// trailer. The expected wire is therefore built with 0x2 in the record instead of the default 0x4,
// which exists to tell the two places apart on decode.
TEST(HostInfoReply, EncoderWritesTheGoldenBytes)
{
    SentReply s;
    VAKHeader h = hdrOf(26);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_hostInfoReply(x, &s.reply, &h); }), hostReplyWire(26, 0x2));
}

// Version gates apply to decoding, while the encoder writes the same set of fields for version 3
// as for version 26. Sizes are compared and not bytes, since the index limits inside the
// type-and-model word do depend on the version.
TEST(HostInfoReply, EncoderWritesEveryFieldWhateverTheVersion)
{
    SentReply s;
    VAKHeader h26 = hdrOf(26);
    VAKHeader h3 = hdrOf(3);
    const Bytes at26 = encode([&](XDR* x) { return xdr_hostInfoReply(x, &s.reply, &h26); });
    const Bytes at3 = encode([&](XDR* x) { return xdr_hostInfoReply(x, &s.reply, &h3); });
    EXPECT_EQ(at3.size(), at26.size());
}

struct LimitCase {
    int version;
    int32_t typeIndex;
    int32_t modelIndex;
    uint32_t typeHalf;
    uint32_t modelHalf;
};

// An index that is negative or too large is sent as the limit itself. The type limit is 25 at
// version 5 and 128 from version 6; the model limit is 30 at version 5, 128 at versions 6 and 17,
// and 1026 at version 18. So model 2000 goes out as 30, 128 or 1026, while 1025 passes unchanged
// at version 18.
TEST(ShortHInfo, IndexLimitsFollowTheEncodingVersion)
{
    const LimitCase cases[] = {
        {5, -1, 2000, 25, 30},
        {6, -1, 2000, 128, 128},
        {17, 5, 2000, 5, 128},
        {18, 200, 2000, 128, 1026},
        {18, 7, 1025, 7, 1025},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        shortHInfo rec{};
        strcpy(rec.hostName, "h");
        char win[] = "-";
        // Windows of "-" keep bit 31 of the type-and-model word clear. With real windows the type
        // half would read 0x8000 higher than the table says.
        rec.runWindows = win;
        rec.typeIndex = c.typeIndex;
        rec.modelIndex = c.modelIndex;
        rec.valueA = 0x12345;   // only the low 16 bits travel in the count word
        rec.valueB = 0x6789A;
        // With no indices the record carries no thresholds, so rec.thresholds can stay null.
        int32_t nIndices = 0;
        VAKHeader h = hdrOf(c.version);
        const Bytes got = encode([&](XDR* x) { return xdr_shortHInfo(x, &rec, &h, &nIndices); });
        ASSERT_GE(got.size(), 16u);
        // string "h" (8 bytes), then the type-and-model word and the count word.
        const uint32_t tm = uint32_t(got[8]) << 24 | uint32_t(got[9]) << 16 | uint32_t(got[10]) << 8 | got[11];
        const uint32_t cw = uint32_t(got[12]) << 24 | uint32_t(got[13]) << 16 | uint32_t(got[14]) << 8 | got[15];
        EXPECT_EQ(tm >> 16, c.typeHalf);
        EXPECT_EQ(tm & 0xFFFF, c.modelHalf);
        // 0x6789A keeps 0x789A in the upper half and 0x12345 keeps 0x2345 in the lower, which
        // gives 0x789A2345. The higher bits must not spill into the neighbouring half.
        EXPECT_EQ(cw, 0x789A2345u);
    }
}

// The first character alone decides: a text starting with "-" is not sent. "-anything" therefore
// does not survive the round trip and comes back as plain "-".
TEST(ShortHInfo, RunWindowsOfDashAreNotSent)
{
    char buf[runWindowSize];
    const char* texts[] = {"-", "-anything", "1:00-2:00"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        shortHInfo rec{};
        strcpy(rec.hostName, "h");
        strcpy(buf, t);
        rec.runWindows = buf;
        int32_t n = 0;
        VAKHeader h = hdrOf(26);
        const Bytes got = encode([&](XDR* x) { return xdr_shortHInfoNoTopo(x, &rec, &h, &n); });
        const bool sent = t[0] != '-';
        // The name "h" takes 8 bytes, a length word and one padded character word. Byte 8 is thus
        // the top byte of the type-and-model word, and 0x80 in it is the windows flag.
        EXPECT_EQ(got[8] & 0x80, sent ? 0x80 : 0);

        shortHInfo back{};
        char backWin[runWindowSize];
        // The record decoder writes the windows into a buffer the caller provides, which must hold
        // runWindowSize characters. The whole-reply decoder sets this pointer itself.
        back.runWindows = backWin;
        Decoder d(got);
        ASSERT_TRUE(xdr_shortHInfoNoTopo(&d.xdrs, &back, &h, &n));
        EXPECT_STREQ(back.runWindows, sent ? t : "-");
        EXPECT_EQ(d.pos(), got.size());
    }
}

TEST(HostInfoReply, EveryTruncationFailsAndKeepsNothing)
{
    const Bytes whole = hostReplyWire(26);
    static nameTables tables;
    VAKHeader h = hdrOf(26);
    everyPrefixFails(whole, [&](XDR* x) {
        hostInfoReply reply{};
        reply.tables = &tables;
        const bool ok = xdr_hostInfoReply(x, &reply, &h);
        if (!ok) {
            // By the time a late cut is noticed, hosts have already been decoded. The reply must
            // still come back with no hosts and a zero count, so a caller cannot walk half-filled
            // records.
            EXPECT_EQ(reply.hosts, nullptr);
            EXPECT_EQ(reply.nHosts, 0);
        }
        return ok;
    });
    freeHostInfoBlock_();
    freeNameTablesBlock_();
}

// A reply of one host whose record is given by the caller, for refusals.
Bytes oneHostReply(const Wire& host, int32_t nIndices, const Wire& trailer = Wire())
{
    // nIndices must equal the number of thresholds in the host record, and the trailer must suit
    // the version used for decoding. Below version 7 it stays empty.
    Wire r;
    r.i(1).i(nIndices).add(tablesWire()).frame(host).add(trailer);
    return r.b;
}

// The announced word count and the number of words written are separate, so a test can make them
// disagree. The record has two thresholds and goes with nIndices 2; ending in the bitmap and
// valueF, it suits versions 4 to 23.
Wire plainHost(int32_t nBitmapWords, int32_t sentWords)
{
    Wire a;
    a.s("h").w(0).w(0).i(0).f(0).f(0).i(0).i(0).i(0).i(0).i(0);
    a.i(nBitmapWords);
    for (int32_t i = 0; i < sentWords; i++) {
        a.i(-1);
    }
    a.i(0);   // valueF
    return a;
}

// The three-word case really sends three words, so the refusal comes from the array bound and not
// from a short stream. Version 6 is used because its records have bitmaps but no trailer is
// needed.
TEST(HostInfoReply, RefusesWhatTheArraysCannotHold)
{
    static nameTables tables;
    VAKHeader h = hdrOf(6);
    // One resource and two indices give bitmaps of 0/32 + 2/32 + 2 = 2 words.
    struct { const char* what; Bytes wire; bool ok; } cases[] = {
        {"bitmap of two words", oneHostReply(plainHost(2, 2), 2), true},
        {"bitmap of three words", oneHostReply(plainHost(3, 3), 2), false},
        {"negative bitmap count", oneHostReply(plainHost(-1, 0), 2), false},
        {"host count beyond the stream", Wire().i(0x7FFFFFFF).i(2).add(tablesWire()).b, false},
        {"negative host count", Wire().i(-1).i(2).add(tablesWire()).b, false},
        {"negative index count", Wire().i(1).i(-2).add(tablesWire()).b, false},
        {"129 type names", Wire().i(0).i(0).i(0).i(129).i(0).b, false},
        {"1027 model names", Wire().i(0).i(0).i(0).i(0).i(1027).b, false},
        {"resource names beyond the stream", Wire().i(0).i(0).i(0x10000000).i(0).i(0).b, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Decoder d(c.wire);
        hostInfoReply reply{};
        reply.tables = &tables;
        EXPECT_EQ(xdr_hostInfoReply(&d.xdrs, &reply, &h) != 0, c.ok);
        if (!c.ok) {
            EXPECT_EQ(reply.hosts, nullptr);
        }
    }
    freeHostInfoBlock_();
    freeNameTablesBlock_();
}

TEST(HostInfoReply, NegativeResourceCountFailsBeforeAnyNameIsStored)
{
    static nameTables tables;
    VAKHeader h = hdrOf(26);
    Decoder d(Wire().i(0).i(0).add(Wire{negativeResourceTables}).b);   // no hosts, no thresholds
    hostInfoReply reply{};
    reply.tables = &tables;
    EXPECT_FALSE(xdr_hostInfoReply(&d.xdrs, &reply, &h));
    EXPECT_EQ(reply.hosts, nullptr);
    EXPECT_EQ(reply.nHosts, 0);
    expectEmptyTables(tables);
    freeHostInfoBlock_();
    freeNameTablesBlock_();
}

// Name tables with the given counts, then `names` names "a".
Wire countedTables(int32_t nRes, int32_t nTypes, int32_t nModels, int names)
{
    // The number of names written does not depend on the counts. A case can announce -1 resources
    // beside 4 types and still supply 4 names, so the stream does not run dry before the bad count
    // matters.
    Wire t;
    t.i(nRes).i(nTypes).i(nModels);
    for (int i = 0; i < names; i++) {
        t.s("a");
    }
    return t;
}

TEST(HostBodies, NegativeAndOverflowingCountsFailWithNothingKept)
{
    static nameTables tables;
    VAKHeader h = hdrOf(26);
    // Each check decodes one body and tells whether it failed with nothing kept.
    using Check = std::function<bool(XDR*)>;
    const Check hostInfo = [&](XDR* x) {
        hostInfoReply r{};
        r.tables = &tables;
        return !xdr_hostInfoReply(x, &r, &h) && r.hosts == nullptr && r.nHosts == 0;
    };
    // Runs the plain host check first, then looks at the tables that decode was given. A bad count
    // must leave no name behind from the valid lists beside it.
    const Check hostInfoTables = [&](XDR* x) {
        const bool clean = hostInfo(x);
        expectEmptyTables(tables);
        return clean;
    };
    const Check load = [&](XDR* x) {
        loadReply r{};
        return !xdr_loadReply(x, &r, &h) && r.entries == nullptr && r.indexNames == nullptr && r.nHosts == 0;
    };
    const Check place = [&](XDR* x) {
        placeReply r{};
        return !xdr_placeReply(x, &r, &h) && r.entries == nullptr && r.nHosts == 0;
    };
    const Check hostList = [&](XDR* x) {
        hostListReq r{};
        return !xdr_hostListReq(x, &r, &h) && r.names == nullptr && r.nNames == 0;
    };
    // `unbounded` decodes from a stream that does not tell the bytes left. The
    // overflowing pairs make the old unchecked block sizes wrap to 4 and 12304 bytes.
    struct {
        const char* what;
        Bytes wire;
        bool unbounded;
        const Check& check;
    } cases[] = {
        {"-1 resource names beside 4 type names", Wire().i(0).i(0).add(countedTables(-1, 4, 0, 4)).b, true,
         hostInfoTables},
        {"-100 resource names beside 128 type names", Wire().i(0).i(0).add(countedTables(-100, 128, 0, 128)).b,
         false, hostInfoTables},
        {"-1 type names beside 5 resource names", Wire().i(0).i(0).add(countedTables(5, -1, 0, 5)).b, false,
         hostInfoTables},
        {"-1 model names beside 5 resource names", Wire().i(0).i(0).add(countedTables(5, 0, -1, 5)).b, false,
         hostInfoTables},
        {"hosts times thresholds overflow the host block",
         Wire().i(0x7FFF0001).i(2021222545).add(countedTables(0, 0, 0, 0)).b, true, hostInfo},
        {"negative load host count", Wire().i(-1).i(0).b, false, load},
        {"negative load index count", Wire().i(1).i(-1).b, false, load},
        {"hosts times indices overflow the load block", Wire().i(2147249014).i(2082635903).b, true, load},
        {"negative placement count", Wire().i(-1).b, false, place},
        {"negative host-list name count", Wire().i(1).i(0).s(" ").i(0).s(" ").i(-1).s("a").b, false, hostList},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a known number of bytes left, a comparison of the count with the stream cannot
        // do the refusing. These cases reach the sign and overflow checks on the block size
        // itself.
        if (c.unbounded) {
            StdioDecoder d(c.wire);
            EXPECT_TRUE(c.check(&d.xdrs));
        } else {
            Decoder d(c.wire);
            EXPECT_TRUE(c.check(&d.xdrs));
        }
    }
    freeHostInfoBlock_();
    freeNameTablesBlock_();
    freeLoadReplyBlock_();
    freePlaceReplyCache_();
}

// The terminating null must fit as well: 63 characters fill a 64-byte host name and 64 are
// refused, and a type name of 40 is one too long for its 40-byte field.
TEST(HostInfoReply, StringsFitTheirFields)
{
    static nameTables tables;
    VAKHeader h = hdrOf(3);
    const std::string name63(63, 'n');
    const std::string name64(64, 'n');
    auto hostNamed = [](const std::string& name) {
        Wire a;
        // Version 3 with no indices needs just six words after the count word: the mask, flags,
        // rexPri, valueE, valueC and valueD.
        a.s(name).w(0).w(0).i(0).i(0).i(0).i(0).i(0).i(0);
        return a;
    };
    struct { const char* what; Bytes wire; bool ok; } cases[] = {
        {"host name of 63", oneHostReply(hostNamed(name63), 0), true},
        {"host name of 64", oneHostReply(hostNamed(name64), 0), false},
        {"type name of 40", Wire().i(0).i(0).i(0).i(1).i(0).s(std::string(40, 't')).b, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Decoder d(c.wire);
        hostInfoReply reply{};
        reply.tables = &tables;
        const bool ok = xdr_hostInfoReply(&d.xdrs, &reply, &h) != 0;
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(strlen(reply.hosts[0].hostName), 63u);
        }
    }
    freeHostInfoBlock_();
    freeNameTablesBlock_();
}

TEST(HostInfoReply, AddressThatDoesNotParseFailsTheDecode)
{
    static nameTables tables;
    VAKHeader h = hdrOf(16);
    Wire host;
    host.s("h").w(0).w(0).i(0).i(0).i(0).i(0).i(0).i(0).i(0).i(0);
    Wire trailer;
    // The host has no bitmap words, so version 16 has no second-bitmap group and valueG follows
    // valueB directly. The address is the last item, so the failure comes after the record itself
    // was read in full.
    trailer.i(0).i(1).i(2).s("not-an-address");   // valueB, valueG, valueH, address
    Decoder d(oneHostReply(host, 0, trailer));
    hostInfoReply reply{};
    reply.tables = &tables;
    EXPECT_FALSE(xdr_hostInfoReply(&d.xdrs, &reply, &h));
    EXPECT_EQ(reply.hosts, nullptr);
    freeNameTablesBlock_();
}

// ---- host-list request ----

TEST(HostListReq, GoldenBytesBothWays)
{
    char n0[] = "local";
    char n1[] = "hostB";
    char* names[] = {n0, n1};
    hostListReq req{};
    req.ofWhat = 1;
    req.options = 0x20;
    strcpy(req.hostType, " ");
    req.count = 0;
    strcpy(req.requirement, "-:server");
    req.nNames = 2;
    req.names = names;
    const Bytes want = Wire().i(1).i(0x20).s(" ").i(0).s("-:server").i(2).s("local").s("hostB").b;
    VAKHeader h = hdrOf(26);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_hostListReq(x, &req, &h); }), want);

    Decoder d(want);
    hostListReq back;
    // Filling the target with junk shows that the decoder sets the fields itself and does not take
    // the old names pointer for a usable array.
    memset(&back, 0x5A, sizeof(back));
    ASSERT_TRUE(xdr_hostListReq(&d.xdrs, &back, &h));
    EXPECT_EQ(back.ofWhat, 1);
    EXPECT_EQ(back.options, 0x20);
    EXPECT_STREQ(back.hostType, " ");
    EXPECT_STREQ(back.requirement, "-:server");
    ASSERT_EQ(back.nNames, 2);
    EXPECT_STREQ(back.names[1], "hostB");
    freeXdrObj_(xdr_hostListReq, &back, &h);
    EXPECT_EQ(back.names, nullptr);

    everyPrefixFails(want, [&](XDR* x) {
        hostListReq r{};
        const bool ok = xdr_hostListReq(x, &r, &h);
        // The request is freed after a failed decode too, since names read before the cut may
        // already be held. Starting from a zeroed record keeps this valid when the cut comes
        // before the names.
        freeXdrObj_(xdr_hostListReq, &r, &h);
        return ok;
    });
}

TEST(HostListReq, NamesLongerThanTheFieldAreRefused)
{
    std::string longName(65, 'x');
    char* names[] = {longName.data()};
    hostListReq req{};
    strcpy(req.hostType, " ");
    strcpy(req.requirement, " ");
    req.nNames = 1;
    req.names = names;
    VAKHeader h = hdrOf(26);
    EXPECT_FALSE(encodes([&](XDR* x) { return xdr_hostListReq(x, &req, &h); }));

    // The stream ends right after a count of 0x40000000 names. The decode must fail and leave
    // names null.
    Decoder d(Wire().i(0).i(0).s(" ").i(0).s(" ").i(0x40000000).b);
    hostListReq back{};
    EXPECT_FALSE(xdr_hostListReq(&d.xdrs, &back, &h));
    EXPECT_EQ(back.names, nullptr);
}

// ---- master name and address ----

TEST(HostNameAddr, GoldenBytesBothWays)
{
    hostNameAddr rec{};
    strcpy(rec.hostName, "m1");
    const uint8_t addr[4] = {10, 0, 0, 7};
    // Address and port are kept in network order and travel as counted byte strings, so the codec
    // must not swap them. Port 6881 is 0x1AE1 and appears as the bytes 1a e1 after its length of
    // 2.
    memcpy(&rec.addr, addr, 4);
    rec.port = htons(6881);
    const Bytes want = Wire().s("m1").i(4).bytes(addr, 4).i(2).bytes("\x1a\xe1", 2).b;
    VAKHeader h = hdrOf(26);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_hostNameAddr(x, &rec, &h); }), want);

    Decoder d(want);
    hostNameAddr back;
    memset(&back, 0x5A, sizeof(back));
    ASSERT_TRUE(xdr_hostNameAddr(&d.xdrs, &back, &h));
    EXPECT_STREQ(back.hostName, "m1");
    EXPECT_EQ(memcmp(&back.addr, addr, 4), 0);
    EXPECT_EQ(ntohs(back.port), 6881);

    everyPrefixFails(want, [&](XDR* x) {
        hostNameAddr r{};
        return xdr_hostNameAddr(x, &r, &h) != 0;
    });
}

// ---- placement, load and load adjustment ----

TEST(PlaceReply, GoldenDecodeAndTruncation)
{
    const Bytes want = Wire().i(2).frame(Wire().s("a").i(3)).frame(Wire().s("bb").i(1)).b;
    VAKHeader h = hdrOf(26);
    Decoder d(want);
    placeReply reply{};
    ASSERT_TRUE(xdr_placeReply(&d.xdrs, &reply, &h));
    ASSERT_EQ(reply.nHosts, 2);
    EXPECT_STREQ(reply.entries[1].hostName, "bb");
    EXPECT_EQ(reply.entries[0].count, 3);
    // The decoded reply is encoded again before the truncation runs decode anything else, as its
    // entries sit in storage that freePlaceReplyCache_ releases without being given the reply.
    EXPECT_EQ(encode([&](XDR* x) { return xdr_placeReply(x, &reply, &h); }), want);

    everyPrefixFails(want, [&](XDR* x) {
        placeReply r{};
        const bool ok = xdr_placeReply(x, &r, &h);
        if (!ok) {
            EXPECT_EQ(r.entries, nullptr);
        }
        return ok;
    });
    Decoder big(Wire().i(0x7FFFFFFF).b);
    EXPECT_FALSE(xdr_placeReply(&big.xdrs, &reply, &h));
    freePlaceReplyCache_();
}

// Versions 4 and 13 lie on either side of both gates: value5 is sent from version 5 and value13
// from version 13. At version 4 both must read 0 although the record comes from the same decoder.
TEST(LoadReply, RoundTripWithVersionGates)
{
    // Two indices: each entry has 2/32 + 2 = 2 status words and 2 loads.
    auto wireFor = [](int v) {
        Wire w;
        w.i(1).i(2).s("r1m").s("ut");
        w.frame(Wire().s("h1").i(5).i(6).f(0.5f).f(0.25f));
        if (v >= 5) {
            w.i(42);
        }
        if (v >= 13) {
            w.w(0xFFFFFFFFu);
        }
        return w.b;
    };
    for (int v : {4, 13}) {
        SCOPED_TRACE(v);
        VAKHeader h = hdrOf(v);
        const Bytes want = wireFor(v);
        Decoder d(want);
        loadReply r{};
        ASSERT_TRUE(xdr_loadReply(&d.xdrs, &r, &h));
        EXPECT_EQ(d.pos(), want.size());
        ASSERT_EQ(r.nHosts, 1);
        EXPECT_STREQ(r.indexNames[1], "ut");
        EXPECT_STREQ(r.entries[0].hostName, "h1");
        EXPECT_EQ(r.entries[0].status[1], 6);
        EXPECT_FLOAT_EQ(r.entries[0].loads[1], 0.25f);
        EXPECT_EQ(r.value5, v >= 5 ? 42 : 0);
        EXPECT_EQ(r.value13, v >= 13 ? 0xFFFFFFFFu : 0u);
        // Encoding is compared at version 13, where the wire has both trailing words. Cutting
        // either one off must fail there, because the header says they are present.
        if (v == 13) {
            EXPECT_EQ(encode([&](XDR* x) { return xdr_loadReply(x, &r, &h); }), want);
            everyPrefixFails(want, [&](XDR* x) {
                loadReply t{};
                return xdr_loadReply(x, &t, &h) != 0;
            });
        }
    }
    freeLoadReplyBlock_();
}

TEST(LoadAdjReq, RoundTripAndRefusals)
{
    placeEntry entries[1] = {};
    strcpy(entries[0].hostName, "h9");
    entries[0].count = 4;
    loadAdjReq req{};
    req.count = 1;
    strcpy(req.requirement, "select[ok]");
    req.entries = entries;
    VAKHeader h = hdrOf(26);
    const Bytes want = Wire().i(1).s("select[ok]").frame(Wire().s("h9").i(4)).b;
    EXPECT_EQ(encode([&](XDR* x) { return xdr_loadAdjReq(x, &req, &h); }), want);
    everyPrefixFails(want, [&](XDR* x) {
        loadAdjReq r{};
        const bool ok = xdr_loadAdjReq(x, &r, &h);
        if (ok) {
            EXPECT_STREQ(r.entries[0].hostName, "h9");
        }
        return ok;
    });
    // A negative count must be refused without leaving an entries pointer, even though the rest of
    // the body is well formed.
    Decoder neg(Wire().i(-1).s("").b);
    loadAdjReq r{};
    EXPECT_FALSE(xdr_loadAdjReq(&neg.xdrs, &r, &h));
    EXPECT_EQ(r.entries, nullptr);
    freeLoadAdjCache_();
}

TEST(HostReplyUnion, BothKindsAndTruncation)
{
    VAKHeader h = hdrOf(26);
    const Bytes text = Wire().i(3).s("no such host").b;
    {
        Decoder d(text);
        hostReplyUnion u{};
        ASSERT_TRUE(xdr_hostReplyUnion(&d.xdrs, &u, &h));
        EXPECT_EQ(u.kind, 3);
        EXPECT_STREQ(u.text, "no such host");
        EXPECT_EQ(u.reply, nullptr);
        freeXdrObj_(xdr_hostReplyUnion, &u, &h);
        EXPECT_EQ(u.text, nullptr);
    }
    Wire w;
    // Kind 0 carries a whole host reply and kind 3 above carries a text. The member that does not
    // belong to the kind stays null.
    w.i(0).add(Wire{hostReplyWire(26)});
    everyPrefixFails(w.b, [&](XDR* x) {
        hostReplyUnion u{};
        const bool ok = xdr_hostReplyUnion(x, &u, &h);
        if (ok) {
            EXPECT_EQ(u.reply->nHosts, 2);
            // No tables were attached here, unlike in the direct host-reply tests. The union
            // decoder supplies both the reply and its tables.
            EXPECT_STREQ(u.reply->tables->typeNames[0], "T0");
        } else {
            EXPECT_EQ(u.reply, nullptr);
        }
        // Freed after success and failure alike, and after the checks, since freeing also clears
        // the pointers, as the text case above shows.
        freeXdrObj_(xdr_hostReplyUnion, &u, &h);
        return ok;
    });
    everyPrefixFails(text, [&](XDR* x) {
        hostReplyUnion u{};
        const bool ok = xdr_hostReplyUnion(x, &u, &h);
        freeXdrObj_(xdr_hostReplyUnion, &u, &h);
        return ok;
    });
    freeHostInfoBlock_();
    freeNameTablesBlock_();
}

}  // namespace
