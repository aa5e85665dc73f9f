/*
 * Checks the XDR routines for cluster records, configuration and list bodies against bytes built
 * field by field. A typical test decodes such bytes, compares the fields, encodes the record back
 * and then runs shortened input through a callback that decodes, checks for null pointers after a
 * failure and frees. The header's version steers decoding, since older peers send fewer fields.
 * Cluster replies and name tables live in blocks kept between calls, so these are released by
 * their own functions after the last use of a pointer into them; the other records go through
 * freeXdrObj_.
 */
#include "comm/wire/qev_cluster.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/log/errors.h"
#include "tests/unit/comm/qevwire.h"

using namespace qevtest;

namespace {

// Tables with one resource, two types and one model: the three counts come first, then the names
// in the same order and a float. The result carries no length, because the cluster reply wraps it
// in a frame while the long cluster record holds it bare.
Wire tablesWire()
{
    Wire t;
    t.i(1).i(2).i(1).s("res1").s("T0").s("T1").s("M0").f(2.5f);
    return t;
}

// One cluster record written field by field for the peer's version.
Wire clusterWire(int v)
{
    // Fields are only appended as the version rises, so the version-2 bytes are the start of the
    // version-11 bytes. A decoder has to switch at the same versions, or it would take one field
    // for another.
    Wire c;
    c.s("clA").s("masterA").s("mgr");
    c.i(1).i(2).i(3).i(4);                  // word 1, word 2, word 3, word 4
    c.i(0x5).i(0x3).i(0x1);                 // resource, type and model masks
    c.i(8).i(9).i(10);                      // words 8 to 10
    if (v >= 3) {
        // Two administrators, each a name followed at once by its number, not the names first and
        // then the numbers.
        c.i(2).s("root").i(0).s("alice").i(1000);
    }
    if (v >= 4) {
        c.i(33).w(0x80000001u).w(0x1);      // 33 bits travel in two words
    }
    if (v >= 6) {
        c.i(11);
    }
    if (v >= 8) {
        c.i(1).w(0x1);                      // one bit, one word
        c.i(0);                             // no bits, no words
    }
    if (v >= 9) {
        c.s("cluster text");
    }
    if (v >= 11) {
        c.s("x1").s("x2");
    }
    return c;
}

Bytes clusterReplyWire(int v)
{
    Wire r;
    r.i(1).frame(tablesWire()).frame(clusterWire(v));
    return r.b;
}

TEST(ClusterInfoReply, GoldenDecodesAtVersions2And11)
{
    for (int v : {2, 11}) {
        SCOPED_TRACE("version " + std::to_string(v));
        const Bytes wire = clusterReplyWire(v);
        Decoder d(wire);
        VAKHeader h = hdrOf(v);
        // The decoder fills tables supplied by the caller through reply.tables, so the pointer is
        // set before the call.
        static nameTables tables;
        clusterInfoReply reply{};
        reply.tables = &tables;
        ASSERT_TRUE(xdr_clusterInfoReply(&d.xdrs, &reply, &h));
        EXPECT_EQ(d.pos(), wire.size());
        ASSERT_EQ(reply.nClusters, 1);
        EXPECT_STREQ(tables.typeNames[1], "T1");
        const shortClusterInfo& c = reply.clusters[0];
        EXPECT_STREQ(c.clusterName, "clA");
        EXPECT_STREQ(c.masterName, "masterA");
        EXPECT_STREQ(c.managerName, "mgr");
        EXPECT_EQ(c.word1, 1);
        EXPECT_EQ(c.word2, 2);
        EXPECT_EQ(c.word3, 3);
        EXPECT_EQ(c.word4, 4);
        EXPECT_EQ(c.resourceMask, 5);
        EXPECT_EQ(c.typeMask, 3);
        EXPECT_EQ(c.modelMask, 1);
        EXPECT_EQ(c.word8, 8);
        EXPECT_EQ(c.word10, 10);
        // A version-2 record ends after word 10, so the later fields need defaults: counts 0,
        // pointers null and texts empty rather than null.
        if (v == 2) {
            EXPECT_EQ(c.nAdmins, 0);
            EXPECT_EQ(c.adminNames, nullptr);
            EXPECT_EQ(c.resourceBits, 0);
            EXPECT_EQ(c.resourceBitmap, nullptr);
            EXPECT_EQ(c.typeBits, 0);
            EXPECT_EQ(c.modelBits, 0);
            EXPECT_EQ(c.word11, 0);
            EXPECT_STREQ(c.clusterText, "");
            EXPECT_STREQ(c.extraName1, "");
            EXPECT_STREQ(c.extraName2, "");
        } else {
            ASSERT_EQ(c.nAdmins, 2);
            EXPECT_STREQ(c.adminNames[1], "alice");
            EXPECT_EQ(c.adminIds[1], 1000);
            ASSERT_EQ(c.resourceBits, 33);
            EXPECT_EQ(static_cast<uint32_t>(c.resourceBitmap[0]), 0x80000001u);
            EXPECT_EQ(c.resourceBitmap[1], 1);
            ASSERT_EQ(c.typeBits, 1);
            EXPECT_EQ(c.typeBitmap[0], 1);
            EXPECT_EQ(c.modelBits, 0);
            EXPECT_EQ(c.modelBitmap, nullptr);
            EXPECT_EQ(c.word11, 11);
            EXPECT_STREQ(c.clusterText, "cluster text");
            EXPECT_STREQ(c.extraName1, "x1");
            EXPECT_STREQ(c.extraName2, "x2");
        }
    }
    // Released only now, because the decoded pointers compared above lead into the kept blocks.
    freeClusterReplyCache_();
    freeNameTablesBlock_();
}

TEST(ClusterInfoReply, EncoderWritesTheGoldenBytes)
{
    // Encode what a version-11 decode gave back, whatever version the header holds.
    const Bytes want = clusterReplyWire(11);
    Decoder d(want);
    VAKHeader h = hdrOf(11);
    static nameTables tables;
    clusterInfoReply reply{};
    reply.tables = &tables;
    ASSERT_TRUE(xdr_clusterInfoReply(&d.xdrs, &reply, &h));
    VAKHeader h2 = hdrOf(2);
    // The reply still points into the kept blocks, so it is encoded before they are freed. If the
    // encoder looked at the version-2 header, the record would end at word 10.
    EXPECT_EQ(encode([&](XDR* x) { return xdr_clusterInfoReply(x, &reply, &h2); }), want);
    freeClusterReplyCache_();
    freeNameTablesBlock_();
}

TEST(ClusterInfoReply, EveryTruncationFailsAndKeepsNothing)
{
    static nameTables tables;
    VAKHeader h = hdrOf(11);
    everyPrefixFails(clusterReplyWire(11), [&](XDR* x) {
        // Each attempt starts with a fresh reply but shares the tables and the kept block, so
        // leftovers of one attempt would meet the next. A failure must leave clusters null; the
        // blocks themselves are freed once, at the end.
        clusterInfoReply reply{};
        reply.tables = &tables;
        const bool ok = xdr_clusterInfoReply(x, &reply, &h);
        if (!ok) {
            EXPECT_EQ(reply.clusters, nullptr);
        }
        return ok;
    });
    freeClusterReplyCache_();
    freeNameTablesBlock_();
}

// The records' block is kept from one reply to the next when it is large
// enough: a smaller reply, a reply that fails within its second record and a
// larger one after it each give back whole records and keep nothing of a
// failure (the sanitizer build sees any leak or double free).
TEST(ClusterInfoReply, RepliesOfOtherSizesAfterEachOtherReuseNothingStale)
{
    static nameTables tables;
    VAKHeader h = hdrOf(11);
    const auto replyOf = [](int n) {
        Wire r;
        r.i(n).frame(tablesWire());
        for (int i = 0; i < n; i++) {
            r.frame(clusterWire(11));
        }
        return r.b;
    };
    const Bytes three = replyOf(3);
    // With R the size of one record, the reply ends in three frames of 4 + R bytes. Cutting R + 8
    // takes off the whole third frame and the last 4 bytes of the second record, so decoding fails
    // after the first record is complete.
    const Bytes cut(three.begin(), three.end() - static_cast<std::ptrdiff_t>(clusterWire(11).b.size()) - 8);
    struct step {
        const Bytes* wire;
        bool ok;
        int count;
    };
    const Bytes one = replyOf(1);
    // The largest reply comes first, so the block is already big enough for the later ones and
    // they can be decoded over earlier records' data.
    for (const step& st : {step{&three, true, 3}, step{&one, true, 1}, step{&cut, false, 0}, step{&one, true, 1},
                           step{&three, true, 3}}) {
        Decoder d(*st.wire);
        clusterInfoReply reply{};
        reply.tables = &tables;
        ASSERT_EQ(xdr_clusterInfoReply(&d.xdrs, &reply, &h) != 0, st.ok);
        ASSERT_EQ(reply.nClusters, st.count);
        for (int i = 0; i < st.count; i++) {
            const shortClusterInfo& c = reply.clusters[i];
            ASSERT_EQ(c.nAdmins, 2);
            EXPECT_STREQ(c.adminNames[1], "alice");
            ASSERT_EQ(c.resourceBits, 33);
            // 33 bits fill two words, and the third is the spare, which must be 0 even in a reused
            // block.
            EXPECT_EQ(c.resourceBitmap[1], 1);
            EXPECT_EQ(c.resourceBitmap[2], 0);   // the spare word past the map
            ASSERT_EQ(c.typeBits, 1);
            EXPECT_EQ(c.typeBitmap[0], 1);
            EXPECT_EQ(c.typeBitmap[1], 0);
            EXPECT_EQ(c.modelBitmap, nullptr);
            EXPECT_STREQ(c.clusterText, "cluster text");
            EXPECT_STREQ(c.extraName2, "x2");
        }
    }
    freeClusterReplyCache_();
    freeNameTablesBlock_();
}

TEST(ClusterInfoReply, NegativeResourceCountFailsBeforeAnyNameIsStored)
{
    static nameTables tables;
    VAKHeader h = hdrOf(26);
    // With no clusters announced, the failure must come from the tables, and it has to leave the
    // caller's tables empty.
    Decoder d(Wire().i(0).frame(Wire{negativeResourceTables}).b);   // no clusters
    clusterInfoReply reply{};
    reply.tables = &tables;
    EXPECT_FALSE(xdr_clusterInfoReply(&d.xdrs, &reply, &h));
    EXPECT_EQ(reply.clusters, nullptr);
    EXPECT_EQ(reply.nClusters, 0);
    expectEmptyTables(tables);
    freeClusterReplyCache_();
    freeNameTablesBlock_();
}

TEST(ShortClusterInfo, RefusesOversizedCounts)
{
    VAKHeader h = hdrOf(11);
    // Three names and ten zero words, covering words 1 to 4, the three masks and words 8 to 10, so
    // that the next value appended is the administrator count.
    auto head = [] {
        Wire c;
        c.s("c").s("m").s("g");
        for (int i = 0; i < 10; i++) {
            c.i(0);
        }
        return c;
    };
    // A count must not promise more than the data behind it. Rounding 0x7FFFFFFF bits up to whole
    // words by adding 31 would also overflow a 32-bit int.
    struct { const char* what; Bytes wire; } cases[] = {
        {"administrators beyond the stream", head().i(0x01000000).b},
        {"negative administrator count", head().i(-1).b},
        {"bitmap beyond the stream", head().i(0).i(0x7FFFFFFF).w(1).b},
        {"negative bit count", head().i(0).i(-33).b},
        {"cluster name of 40", Wire().s(std::string(40, 'c')).b},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Decoder d(c.wire);
        shortClusterInfo rec;
        // The junk gives the null checks below their meaning: the decoder itself must clear both
        // pointers, even in the last case, which fails at the very first field.
        memset(&rec, 0x5A, sizeof(rec));
        EXPECT_FALSE(xdr_shortClusterInfo(&d.xdrs, &rec, &h));
        EXPECT_EQ(rec.adminNames, nullptr);
        EXPECT_EQ(rec.resourceBitmap, nullptr);
    }
    static nameTables tables;
    Decoder d(Wire().i(0x7FFFFFFF).frame(tablesWire()).b);
    clusterInfoReply reply{};
    reply.tables = &tables;
    EXPECT_FALSE(xdr_clusterInfoReply(&d.xdrs, &reply, &h));
    freeNameTablesBlock_();
}

TEST(LongClusterInfo, RoundTripAndTruncation)
{
    // The long form: word 8 names after word 11's place, the text as a name.
    Wire c;
    // Word 8, the eighth number, is 2 here, and that same 2 is the number of names later on: no
    // separate count precedes n1 and n2.
    c.s("clA").s("m").s("g").i(1).i(2).i(3).i(4).i(0).i(0).i(0).i(2).i(9).i(10);
    c.i(0);                                 // no administrators
    c.i(0);                                 // no resource bits
    c.i(11);
    c.add(tablesWire()).s("n1").s("n2");    // version 5: tables, then word 8 names
    c.i(0).i(0);                            // type and model bitmaps
    c.s("short text");
    c.s("e1").s("e2");
    VAKHeader h = hdrOf(11);
    static nameTables tables;
    Decoder d(c.b);
    longClusterInfo rec{};
    rec.tables = &tables;
    ASSERT_TRUE(xdr_longClusterInfo(&d.xdrs, &rec, &h));
    EXPECT_EQ(d.pos(), c.b.size());
    ASSERT_EQ(rec.nNames, 2);
    EXPECT_STREQ(rec.names[1], "n2");
    EXPECT_STREQ(rec.info.clusterText, "short text");
    EXPECT_EQ(tables.nTypes, 2);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_longClusterInfo(x, &rec, &h); }), c.b);
    freeXdrObj_(xdr_longClusterInfo, &rec, &h);
    EXPECT_EQ(rec.names, nullptr);

    everyPrefixFails(c.b, [&](XDR* x) {
        longClusterInfo r{};
        r.tables = &tables;
        const bool ok = xdr_longClusterInfo(x, &r, &h);
        // Runs after a failed decode too, so freeing has to accept a record that is empty or only
        // partly filled.
        freeXdrObj_(xdr_longClusterInfo, &r, &h);
        return ok;
    });
    freeNameTablesBlock_();
}

// ---- cluster request and names ----

TEST(ClusterInfoReq, GoldenBytesBothWays)
{
    char req[] = "type==LINUX";
    char c1[] = "c1";
    char* names[] = {c1};
    clusterInfoReq r{req, 1, names, 0x10};
    // On the wire the options come ahead of the names, although the struct has them last.
    const Bytes want = Wire().s("type==LINUX").i(1).i(0x10).s("c1").b;
    VAKHeader h = hdrOf(26);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_clusterInfoReq(x, &r, &h); }), want);
    everyPrefixFails(want, [&](XDR* x) {
        clusterInfoReq back{};
        const bool ok = xdr_clusterInfoReq(x, &back, &h);
        if (ok) {
            EXPECT_STREQ(back.requirement, "type==LINUX");
            EXPECT_STREQ(back.clusterNames[0], "c1");
            EXPECT_EQ(back.options, 0x10);
        } else {
            // A failure leaves this null even when the string was decoded before the input ran
            // out.
            EXPECT_EQ(back.requirement, nullptr);
        }
        freeXdrObj_(xdr_clusterInfoReq, &back, &h);
        return ok;
    });
    // The stream holds the whole requirement, so it is the length of 512 that gets refused.
    const std::string longReq(512, 'r');
    Decoder d(Wire().s(longReq).i(0).i(0).b);
    clusterInfoReq back{};
    EXPECT_FALSE(xdr_clusterInfoReq(&d.xdrs, &back, &h));
}

TEST(ClusterNameList, DecodeBoundsAndTruncation)
{
    VAKHeader h = hdrOf(26);
    // A name of 40 characters is accepted here and one of 41 is refused below. The cluster record
    // is stricter and already refuses a cluster name of 40.
    const Bytes want = Wire().i(2).s("c1").s(std::string(40, 'z')).b;
    everyPrefixFails(want, [&](XDR* x) {
        clusterNameList l{};
        const bool ok = xdr_clusterNameList(x, &l, &h);
        if (ok) {
            EXPECT_EQ(l.count, 2);
            EXPECT_EQ(strlen(l.names[1]), 40u);
        }
        freeXdrObj_(xdr_clusterNameList, &l, &h);
        return ok;
    });
    struct { const char* what; Bytes wire; } refused[] = {
        {"count beyond the stream", Wire().i(0x20000000).s("c1").b},
        {"negative count", Wire().i(-1).b},
        {"name of 41", Wire().i(1).s(std::string(41, 'z')).b},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        Decoder d(c.wire);
        clusterNameList l{};
        EXPECT_FALSE(xdr_clusterNameList(&d.xdrs, &l, &h));
        EXPECT_EQ(l.names, nullptr);
    }
}

// ---- shared resources ----

TEST(SharedResource, RequestAndReplyGoldenAndTruncation)
{
    VAKHeader h = hdrOf(26);
    char l1[] = "lic1";
    char l2[] = "lic2";
    char host[] = "hostX";
    char* names[] = {l1, l2};
    sharedResourceReq req{2, names, host, 7};
    // The 7 travels right behind the count, ahead of the names, while the host name comes last.
    const Bytes reqWire = Wire().i(2).i(7).s("lic1").s("lic2").s("hostX").b;
    EXPECT_EQ(encode([&](XDR* x) { return xdr_sharedResourceReq(x, &req, &h); }), reqWire);
    everyPrefixFails(reqWire, [&](XDR* x) {
        sharedResourceReq r{};
        const bool ok = xdr_sharedResourceReq(x, &r, &h);
        if (ok) {
            EXPECT_STREQ(r.resourceNames[1], "lic2");
            EXPECT_STREQ(r.hostName, "hostX");
        } else {
            EXPECT_EQ(r.resourceNames, nullptr);
            // The count is cleared together with the array, so that a loop over nNames doesn't
            // follow a null pointer.
            EXPECT_EQ(r.nNames, 0);
        }
        freeXdrObj_(xdr_sharedResourceReq, &r, &h);
        return ok;
    });

    // Frames nest here: the instance is framed inside its resource, and the resource inside the
    // reply, so the outer length includes the inner frame's length word.
    Wire inst;
    inst.s("10").i(2).s("h1").s("h2");
    Wire info;
    info.s("lic1").i(1).frame(inst);
    const Bytes replyWire = Wire().i(1).i(99).frame(info).b;
    Decoder d(replyWire);
    sharedResourceReply reply{};
    ASSERT_TRUE(xdr_sharedResourceReply(&d.xdrs, &reply, &h));
    ASSERT_EQ(reply.nResources, 1);
    EXPECT_EQ(reply.value2, 99);
    EXPECT_STREQ(reply.resources[0].name, "lic1");
    ASSERT_EQ(reply.resources[0].nInstances, 1);
    EXPECT_STREQ(reply.resources[0].instances[0].value, "10");
    EXPECT_STREQ(reply.resources[0].instances[0].hostNames[1], "h2");
    EXPECT_EQ(encode([&](XDR* x) { return xdr_sharedResourceReply(x, &reply, &h); }), replyWire);
    freeXdrObj_(xdr_sharedResourceReply, &reply, &h);
    EXPECT_EQ(reply.resources, nullptr);
    EXPECT_EQ(reply.nResources, 0);

    everyPrefixFails(replyWire, [&](XDR* x) {
        sharedResourceReply r{};
        const bool ok = xdr_sharedResourceReply(x, &r, &h);
        if (!ok) {
            EXPECT_EQ(r.resources, nullptr);
        }
        freeXdrObj_(xdr_sharedResourceReply, &r, &h);
        return ok;
    });
}

// ---- shared definitions ----

Bytes clusterConfWire(int v)
{
    Wire w;
    // The resource is framed, while the type and model names that follow are bare lists with a
    // count in front.
    w.i(1).frame(Wire().s("mem").s("memory").i(1).i(0).i(2).i(15));
    w.i(1).s("LINUX");
    w.i(2).s("PC1").s("PC2");
    w.i(3).i(14);                 // numUsrIndx, numIndx
    // There are two models, hence two factors and, from version 8, two architecture names and two
    // references. None of these lists has a count of its own; the number of models sets their
    // length.
    w.f(1.0f).f(2.0f);
    if (v >= 8) {
        w.s("x86").s("");
        w.i(5).i(6);
    }
    return w.b;
}

TEST(ClusterConf, GoldenDecodesAtVersions7And8)
{
    for (int v : {7, 8}) {
        SCOPED_TRACE("version " + std::to_string(v));
        auto conf = std::make_unique<clusterConf>();
        // Junk that a version-7 decode must clear: that version sends no architecture names, and
        // the entry has to read as empty.
        conf->hostArchs[0][0] = 'q';
        Decoder d(clusterConfWire(v));
        VAKHeader h = hdrOf(v);
        ASSERT_TRUE(xdr_clusterConf(&d.xdrs, conf.get(), &h));
        EXPECT_EQ(d.pos(), d.data.size());
        ASSERT_EQ(conf->nRes, 1);
        EXPECT_STREQ(conf->resTable[0].name, "mem");
        EXPECT_STREQ(conf->resTable[0].des, "memory");
        EXPECT_EQ(conf->resTable[0].valueType, 1);
        EXPECT_EQ(conf->resTable[0].flags, 2);
        EXPECT_EQ(conf->resTable[0].interval, 15);
        EXPECT_EQ(conf->nTypes, 1);
        EXPECT_STREQ(conf->hostTypes[0], "LINUX");
        ASSERT_EQ(conf->nModels, 2);
        EXPECT_STREQ(conf->hostModels[1], "PC2");
        EXPECT_EQ(conf->numUsrIndx, 3);
        EXPECT_EQ(conf->numIndx, 14);
        EXPECT_FLOAT_EQ(conf->cpuFactor[1], 2.0f);
        EXPECT_STREQ(conf->hostArchs[0], v >= 8 ? "x86" : "");
        // When the wire has no references, each model gets 1, not 0.
        EXPECT_EQ(conf->modelRefs[0], v >= 8 ? 5 : 1);
        EXPECT_EQ(conf->modelRefs[1], v >= 8 ? 6 : 1);
        if (v == 8) {
            EXPECT_EQ(encode([&](XDR* x) { return xdr_clusterConf(x, conf.get(), &h); }), clusterConfWire(8));
        }
        freeXdrObj_(xdr_clusterConf, conf.get(), &h);
        EXPECT_EQ(conf->resTable, nullptr);
    }
}

TEST(ClusterConf, TruncationAndOversizedTables)
{
    // One record serves each of the attempts, so a failed or freed one must leave no pointer to
    // released memory for the next.
    auto conf = std::make_unique<clusterConf>();
    VAKHeader h = hdrOf(8);
    everyPrefixFails(clusterConfWire(8), [&](XDR* x) {
        const bool ok = xdr_clusterConf(x, conf.get(), &h);
        if (!ok) {
            EXPECT_EQ(conf->resTable, nullptr);
        }
        freeXdrObj_(xdr_clusterConf, conf.get(), &h);
        return ok;
    });
    // Zero counts lead up to the one under test: the second value is the number of types, the
    // third the number of models.
    struct { const char* what; Bytes wire; } refused[] = {
        {"129 types", Wire().i(0).i(129).b},
        {"1027 models", Wire().i(0).i(0).i(1027).b},
        {"resources beyond the stream", Wire().i(0x01000000).b},
        {"negative resource count", Wire().i(-1).b},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        Wire padded;
        padded.add(Wire{c.wire});
        // Puts 256 bytes behind each bad count, so a decoder that accepted it would find data to
        // go on with.
        for (int i = 0; i < 64; i++) {
            padded.i(0);
        }
        Decoder d(padded.b);
        EXPECT_FALSE(xdr_clusterConf(&d.xdrs, conf.get(), &h));
        EXPECT_EQ(conf->resTable, nullptr);
    }
}

// ---- configuration text ----

TEST(ConfFileText, VersionsAndEmptyText)
{
    // A text size of 0 is followed by no string at all, and the text must then be null, not empty.
    // Version 17 has no string count, which the record shows as -1, while 0 means that a
    // version-18 peer sent none.
    struct Case {
        const char* what;
        int version;
        Bytes wire;
        const char* text;
        int32_t nStrings;
    } cases[] = {
        {"no text", 18, Wire().s("zor.conf").i(0).i(0).b, nullptr, 0},
        {"version 17", 17, Wire().s("zor.conf").i(4).s("A=1\n").b, "A=1\n", -1},
        {"version 18 with strings", 18, Wire().s("vak.conf").i(4).s("A=1\n").i(2).s("a").s("bc").b, "A=1\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VAKHeader h = hdrOf(c.version);
        Decoder d(c.wire);
        confFileText rec;
        // As the record starts as junk, a null text or null strings can only be the work of the
        // decoder.
        memset(&rec, 0x5A, sizeof(rec));
        ASSERT_TRUE(xdr_confFileText(&d.xdrs, &rec, &h));
        EXPECT_EQ(d.pos(), c.wire.size());
        if (c.text == nullptr) {
            EXPECT_EQ(rec.text, nullptr);
        } else {
            EXPECT_STREQ(rec.text, c.text);
        }
        EXPECT_EQ(rec.nStrings, c.nStrings);
        if (c.nStrings > 0) {
            EXPECT_STREQ(rec.strings[1], "bc");
        } else {
            EXPECT_EQ(rec.strings, nullptr);
        }
        if (c.version == 18) {
            EXPECT_EQ(encode([&](XDR* x) { return xdr_confFileText(x, &rec, &h); }), c.wire);
            everyPrefixFails(c.wire, [&](XDR* x) {
                confFileText r{};
                const bool ok = xdr_confFileText(x, &r, &h);
                freeXdrObj_(xdr_confFileText, &r, &h);
                return ok;
            });
        }
        freeXdrObj_(xdr_confFileText, &rec, &h);
        EXPECT_EQ(rec.text, nullptr);
    }
    VAKHeader h = hdrOf(18);
    // In memory -1 marks a count that wasn't sent, but a peer that sends it is refused. The text
    // has been decoded by then and must be released, leaving null.
    Decoder d(Wire().s("zor.conf").i(1).s("x").i(-1).b);
    confFileText rec{};
    EXPECT_FALSE(xdr_confFileText(&d.xdrs, &rec, &h));
    EXPECT_EQ(rec.text, nullptr);
}

// ---- list bodies ----

TEST(ListBodies, GoldenRoundTripsAndTruncation)
{
    VAKHeader h = hdrOf(26);
    char k1[] = "k1", v1[] = "v1", k2[] = "k2", v2[] = "v2", grp[] = "grp", s1[] = "a", s2[] = "b",
         hello[] = "hello";
    char* keys[] = {k1, k2};
    char* vals[] = {v1, v2};
    char* strs[] = {s1, s2};
    nameValueList nv{2, keys, vals};
    stringList sl{2, strs};
    namedValueList nvl{grp, 2, keys, vals};
    stringArg arg{hello};
    // Names and values alternate pair by pair, though the struct keeps them in two arrays.
    const Bytes nvWire = Wire().i(2).s("k1").s("v1").s("k2").s("v2").b;
    const Bytes slWire = Wire().i(2).s("a").s("b").b;
    // The named list is the plain list with a name in front and no frame between them.
    const Bytes nvlWire = Wire().s("grp").add(Wire{nvWire}).b;
    const Bytes argWire = Wire().s("hello").b;
    EXPECT_EQ(encode([&](XDR* x) { return xdr_nameValueList(x, &nv, &h); }), nvWire);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_stringList(x, &sl, &h); }), slWire);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_namedValueList(x, &nvl, &h); }), nvlWire);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_stringArg(x, &arg, &h); }), argWire);

    everyPrefixFails(nvWire, [&](XDR* x) {
        nameValueList l{};
        const bool ok = xdr_nameValueList(x, &l, &h);
        if (ok) {
            EXPECT_STREQ(l.values[1], "v2");
        } else {
            // Both arrays must be null after a failure, also when the input ran out between a name
            // and its value.
            EXPECT_EQ(l.names, nullptr);
            EXPECT_EQ(l.values, nullptr);
        }
        freeXdrObj_(xdr_nameValueList, &l, &h);
        return ok;
    });
    everyPrefixFails(slWire, [&](XDR* x) {
        stringList l{};
        const bool ok = xdr_stringList(x, &l, &h);
        freeXdrObj_(xdr_stringList, &l, &h);
        return ok;
    });
    everyPrefixFails(nvlWire, [&](XDR* x) {
        namedValueList l{};
        const bool ok = xdr_namedValueList(x, &l, &h);
        if (ok) {
            EXPECT_STREQ(l.name, "grp");
            EXPECT_STREQ(l.names[0], "k1");
        } else {
            EXPECT_EQ(l.name, nullptr);
        }
        freeXdrObj_(xdr_namedValueList, &l, &h);
        return ok;
    });
    everyPrefixFails(argWire, [&](XDR* x) {
        stringArg a{};
        const bool ok = xdr_stringArg(x, &a, &h);
        freeXdrObj_(xdr_stringArg, &a, &h);
        return ok;
    });
    Decoder big(Wire().i(0x10000000).s("k").s("v").b);
    nameValueList l{};
    EXPECT_FALSE(xdr_nameValueList(&big.xdrs, &l, &h));
}

// ---- passwords ----

TEST(PasswdBodies, GoldenBytesAndTruncation)
{
    char user[] = "bob";
    passwdAuthReq req{};
    req.req.userName = user;
    strcpy(req.req.field1, "secret");
    strcpy(req.req.field2, "secret");
    req.auth.uid = 1000;
    req.auth.gid = 0;
    strcpy(req.auth.userName, "bob");
    req.auth.kind = 0;
    // Each field travels as 64 bytes, including the zeros after the text. The bytes match because
    // both req and this buffer are zero-filled past the word.
    char field[64] = "secret";
    Wire pw;
    pw.s("bob").i(64).bytes(field, 64).i(64).bytes(field, 64);
    VAKHeader h = hdrOf(26);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_passwdReq(x, &req.req, &h); }), pw.b);
    Wire full;
    full.add(pw).i(1000).i(0).s("bob").i(0).i(8).i(0).i(1);   // the authentication record
    EXPECT_EQ(encode([&](XDR* x) { return xdr_passwdAuthReq(x, &req, &h); }), full.b);

    everyPrefixFails(full.b, [&](XDR* x) {
        passwdAuthReq r{};
        const bool ok = xdr_passwdAuthReq(x, &r, &h);
        if (ok) {
            EXPECT_STREQ(r.req.userName, "bob");
            EXPECT_STREQ(r.req.field2, "secret");
            EXPECT_EQ(r.auth.uid, 1000);
        } else {
            // The failure may lie in the authentication part, after the first part was decoded in
            // full; the user name must be released then too.
            EXPECT_EQ(r.req.userName, nullptr);
        }
        freeXdrObj_(xdr_passwdAuthReq, &r, &h);
        return ok;
    });
    // The 65 bytes are really present, so the refusal comes from the length and not from the end
    // of the stream. The user name was decoded before it and must not be left behind.
    Decoder d(Wire().s("bob").i(65).bytes(std::string(65, 'p').data(), 65).b);
    passwdReq r{};
    EXPECT_FALSE(xdr_passwdReq(&d.xdrs, &r, &h));
    EXPECT_EQ(r.userName, nullptr);
}

// ---- host load status ----

TEST(HostLoadStatus, RoundTripAndTruncation)
{
    hostLoadStatus s{};
    // Values sit at the ends of the arrays, so a loop that starts late or stops early would show.
    s.value1 = 1;
    s.value2 = -2;
    s.loadsA[29] = 0.5f;
    s.loadsB[0] = 3.0f;
    s.triple3[2] = 9;
    strcpy(s.name1, "n1");
    strcpy(s.name2, "n2");
    strcpy(s.text, "status");
    VAKHeader h = hdrOf(26);
    const Bytes wire = encode([&](XDR* x) { return xdr_hostLoadStatus(x, &s, &h); });
    // Two values, two arrays of 30 loads and nine further words take 4 bytes each. The strings add
    // a length word and padding: n1 and n2 take 4 + 4 each, status takes 4 + 6 + 2.
    EXPECT_EQ(wire.size(), 4u * (2 + 60 + 9) + 8 + 8 + 12);
    everyPrefixFails(wire, [&](XDR* x) {
        hostLoadStatus r{};
        const bool ok = xdr_hostLoadStatus(x, &r, &h);
        if (ok) {
            // Comparing raw memory works because both records start zeroed, so the bytes past each
            // string's end agree as long as the decoder leaves them alone.
            EXPECT_EQ(memcmp(&r, &s, sizeof(s)), 0);
        }
        return ok;
    });
}

// ---- size estimates ----

TEST(SizeEstimates, ListAndBodyFormulas)
{
    char a[] = "abc", e[] = "", g[] = "abcdefg";
    // The null entry costs as much as the empty string, 8 bytes, while abc counts as 4 + 8 and
    // abcdefg as 8 + 8.
    char* strs[] = {a, e, nullptr, g};
    stringList l{4, strs};
    // 8 + (4 + 8) + (0 + 8) + 8 + (8 + 8)
    EXPECT_EQ(stringListSize_(&l), 52);
    stringList empty{0, nullptr};
    EXPECT_EQ(stringListSize_(&empty), 8);
    // 4 x 2 + 8 x 3 + (0 + 8) + 8 + 298
    EXPECT_EQ(bodySizeEst1_("ab", nullptr, 2, 3), 346);
    EXPECT_EQ(bodySizeEst2_(5), 324);
}

}  // namespace
