/*
 * Checks trees of machine nodes in their XDR form, in copies, comparisons and searches, and as
 * printed text. The byte array goldenTree is the fixed point: decoding it and building the same
 * tree through node calls must both lead back to those bytes. The helpers run the XDR routine over
 * memory buffers and capture what the printer sends to stdout. A node has to be initialised before
 * it is filled or decoded into; heap trees are released with freeTopoNode_, stack nodes emptied
 * with clearTopoNode_. The last test drives the growable array alone.
 */
#include "base/conf/topology.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One big-endian XDR word.
#define W(x) uint8_t((uint32_t(x) >> 24) & 0xFF), uint8_t((uint32_t(x) >> 16) & 0xFF), \
             uint8_t((uint32_t(x) >> 8) & 0xFF), uint8_t(uint32_t(x) & 0xFF)

// Host "hostA" (16384 MB, flags 2^32 + 5) > NUMA 0 (16384 MB, 4096 used) >
// core 0 (PU 0, PU 1 in use) and core 1 (PU 2, PU 3), written word by word
// from the wire layout.
const Bytes goldenTree = {
    // Host
    W(2), W(0), W(3),
    W(0x00500001), W(5), 'h', 'o', 's', 't', 'A', 0, 0, 0,  // string Name "hostA"
    W(0x00300004), W(0x46800000),                           // float Node Memory 16384.0
    W(0x00400002), W(1), W(5),                              // long64 Flags 2^32 + 5
    W(1),
    // NUMA 0
    W(3), W(0), W(2),
    W(0x00300004), W(0x46800000),                           // Node Memory 16384.0
    W(0x00300005), W(0x45800000),                           // Node Used Memory 4096.0
    W(2),
    // core 0
    W(6), W(0), W(0), W(2),
    W(7), W(0), W(0), W(0),                                 // PU 0
    W(7), W(1), W(1), W(0x00100008), W(1), W(0),            // PU 1, int Node in-use 1
    // core 1
    W(6), W(1), W(0), W(2),
    W(7), W(2), W(0), W(0),                                 // PU 2
    W(7), W(3), W(0), W(0),                                 // PU 3
};

// The same tree built through the node operations.
topoNode* buildTree()
{
    // Taken from malloc because freeTopoNode_ releases the root along with what hangs below it.
    topoNode* host = static_cast<topoNode*>(malloc(sizeof(topoNode)));
    initTopoNode_(host);
    host->kind = TOPO_HOST;
    // Attributes are encoded in the order they were set, so this order must stay the one in
    // goldenTree.
    topoSetAttr(host, TOPO_ATTR_NAME, TOPO_VAL_STRING, "hostA");
    topoSetAttr(host, TOPO_ATTR_NODE_MEMORY, TOPO_VAL_FLOAT, 16384.0);
    topoSetAttr(host, TOPO_ATTR_FLAGS, TOPO_VAL_LONG64, int64_t((1LL << 32) + 5));
    topoNode* numa = nullptr;
    topoAddChild(host, &numa);
    numa->kind = TOPO_NUMA;
    topoSetAttr(numa, TOPO_ATTR_NODE_MEMORY, TOPO_VAL_FLOAT, 16384.0);
    topoSetAttr(numa, TOPO_ATTR_NODE_USED_MEMORY, TOPO_VAL_FLOAT, 4096.0);
    for (int c = 0; c < 2; ++c) {
        topoNode* core = nullptr;
        topoAddChild(numa, &core);
        core->kind = TOPO_CORE;
        core->id = c;
        for (int p = 0; p < 2; ++p) {
            topoNode* pu = nullptr;
            topoAddChild(core, &pu);
            pu->kind = TOPO_PU;
            // PU ids run on across the cores: core 0 gets 0 and 1, core 1 gets 2 and 3. PU 1 alone
            // carries an attribute, as in goldenTree.
            pu->id = c * 2 + p;
            if (pu->id == 1) {
                topoSetAttr(pu, TOPO_ATTR_NODE_IN_USE, TOPO_VAL_INT, int32_t(1));
            }
        }
    }
    return host;
}

// out receives the bytes written so far even when encoding fails, so check the result before using
// them. A tree that needs more than 65536 bytes fails.
bool encode(topoNode* node, Bytes* out)
{
    std::vector<char> buf(65536);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    const bool ok = xdr_topoNode(&xdrs, node) == 1;
    out->assign(buf.data(), buf.data() + xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return ok;
}

// The buffer is exactly as long as the input, so a read past the last byte fails in XDR instead of
// finding spare room. The truncation test depends on this.
bool decode(const Bytes& in, topoNode* node)
{
    std::vector<char> buf(in.begin(), in.end());
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    const bool ok = xdr_topoNode(&xdrs, node) == 1;
    xdr_destroy(&xdrs);
    return ok;
}

// topoPrintTree writes to stdout and hands back no text, so the output is captured. The flush
// pushes buffered text into the capture before it is read.
std::string printed(topoNode* tree, const topoPrintOpts& opts)
{
    testing::internal::CaptureStdout();
    topoPrintTree(tree, 0, &opts);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// A chain of `levels` Group nodes, the deepest without children.
Bytes groupChain(int levels)
{
    Bytes b;
    for (int i = 0; i < levels; ++i) {
        // Four words a node: kind 8, id, no attributes, child count. groupChain(2) gives 8 0 0 1
        // and then 8 1 0 0, where the last zero ends the chain.
        const Bytes node = {W(8), W(i), W(0), W(i + 1 < levels ? 1 : 0)};
        b.insert(b.end(), node.begin(), node.end());
    }
    return b;
}

void expectUntouched(const topoNode& n)
{
    EXPECT_EQ(n.kind, 0);
    EXPECT_EQ(n.attrs.count, 0);
    EXPECT_EQ(n.attrs.items, nullptr);
    EXPECT_EQ(n.children.count, 0);
    EXPECT_EQ(n.children.items, nullptr);
}

TEST(TopoWire, GoldenTreeDecodesAndRoundTrips) {
    topoNode tree;
    initTopoNode_(&tree);
    ASSERT_TRUE(decode(goldenTree, &tree));

    EXPECT_EQ(tree.kind, TOPO_HOST);
    topoAttr* name = topoFindAttr(&tree, TOPO_ATTR_NAME);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->value.type, TOPO_VAL_STRING);
    EXPECT_STREQ(name->value.payload.s, "hostA");
    EXPECT_EQ(topoNodeMemory(&tree), 16384.0f);
    topoAttr* flags = topoFindAttr(&tree, TOPO_ATTR_FLAGS);
    ASSERT_NE(flags, nullptr);
    EXPECT_EQ(flags->value.type, TOPO_VAL_LONG64);
    EXPECT_EQ(flags->value.payload.l, (1LL << 32) + 5);
    topoNode* numa = topoGetChild(&tree, 0);
    ASSERT_NE(numa, nullptr);
    EXPECT_EQ(numa->kind, TOPO_NUMA);
    EXPECT_EQ(topoCountKind(&tree, TOPO_CORE), 2);
    EXPECT_EQ(topoCountKind(&tree, TOPO_PU), 4);
    topoNode* pu1 = topoGetChild(topoGetChild(numa, 0), 1);
    ASSERT_NE(pu1, nullptr);
    EXPECT_EQ(pu1->id, 1);
    ASSERT_NE(topoGetAttr(pu1, 0), nullptr);
    EXPECT_EQ(topoGetAttr(pu1, 0)->key, TOPO_ATTR_NODE_IN_USE);
    EXPECT_EQ(topoGetAttr(pu1, 0)->value.type, TOPO_VAL_INT);
    EXPECT_EQ(topoGetAttr(pu1, 0)->value.payload.i, 1);

    Bytes again;
    ASSERT_TRUE(encode(&tree, &again));
    EXPECT_EQ(again, goldenTree);
    // The computed size must agree with the encoder: 13 words for the Host, 8 for the NUMA node,
    // 14 for core 0 with its PUs and 12 for core 1 make 47 words, or 188 bytes.
    EXPECT_EQ(topoNodeXdrSize(&tree), static_cast<int>(goldenTree.size()));

    topoNode* copy = dupTopoTree_(&tree);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(topoCompare(&tree, copy), 0);
    // Different pointers show that the copy owns its text. With a shared one, freeing the copy
    // would leave the first tree with a dangling name.
    EXPECT_NE(topoFindAttr(copy, TOPO_ATTR_NAME)->value.payload.s, name->value.payload.s);
    Bytes fromCopy;
    ASSERT_TRUE(encode(copy, &fromCopy));
    EXPECT_EQ(fromCopy, goldenTree);
    freeTopoNode_(copy);
    clearTopoNode_(&tree);
}

TEST(TopoWire, BuiltTreeEncodesToTheGoldenBytes) {
    topoNode* tree = buildTree();
    Bytes bytes;
    ASSERT_TRUE(encode(tree, &bytes));
    EXPECT_EQ(bytes, goldenTree);
    EXPECT_EQ(topoNodeXdrSize(tree), static_cast<int>(goldenTree.size()));
    freeTopoNode_(tree);
    EXPECT_EQ(topoNodeXdrSize(nullptr), 0);
}

TEST(TopoWire, Long64CarriesNeitherBit31NorBit63) {
    // Each row gives a value, its two wire words and what is read back. 2^31 is lost and returns
    // as 0; INT64_MIN + 7 travels as 0 and 7 and returns as 7; -1 travels as 0 and -1 and returns
    // as -1. The last row has all bits but those two set and survives.
    const struct { int64_t v; int32_t high; int32_t low; int64_t back; } cases[] = {
        {(1LL << 32) + 5, 1, 5, (1LL << 32) + 5},
        {1LL << 31, 0, 0, 0},
        {-1, 0, -1, -1},
        {INT64_MIN + 7, 0, 7, 7},
        {0x7FFFFFFF7FFFFFFFLL, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF7FFFFFFFLL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        char buf[8];
        XDR xdrs;
        xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
        int64_t v = c.v;
        ASSERT_EQ(xdr_topoLong64(&xdrs, &v), 1);
        const Bytes want = {W(c.high), W(c.low)};
        EXPECT_EQ(Bytes(buf, buf + 8), want);
        xdr_destroy(&xdrs);
        xdrmem_create(&xdrs, buf, sizeof buf, XDR_DECODE);
        int64_t back = 12345;
        ASSERT_EQ(xdr_topoLong64(&xdrs, &back), 1);
        EXPECT_EQ(back, c.back);
        xdr_destroy(&xdrs);
    }
    XDR xdrs;
    char buf[8];
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_FREE);
    int64_t v = 1;
    EXPECT_EQ(xdr_topoLong64(&xdrs, &v), 0);
}

TEST(TopoWire, ValueSizes) {
    // A string takes a length word plus its text padded to a multiple of four: "abcde" needs 4 + 8
    // = 12 bytes, "abcd" 4 + 4 = 8. A null text is sent like an empty one, as the length word
    // alone.
    const struct { const char* text; int size; } strings[] = {{"ab", 8}, {"", 4}, {nullptr, 4}, {"abcd", 8}, {"abcde", 12}};
    for (const auto& s : strings) {
        SCOPED_TRACE(s.text ? s.text : "(null)");
        topoValue v{};
        ASSERT_EQ(topoValueSet(&v, TOPO_VAL_STRING, s.text), 0);
        EXPECT_EQ(topoStringXdrSize(&v), s.size);
        char buf[16];
        XDR xdrs;
        xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
        ASSERT_EQ(xdr_topoString(&xdrs, &v), 1);
        EXPECT_EQ(static_cast<int>(xdr_getpos(&xdrs)), s.size);
        xdr_destroy(&xdrs);
        topoValueTypeFree(&v);
    }
    topoValue n{};
    topoValueSet(&n, TOPO_VAL_UINT, uint32_t(7));
    EXPECT_EQ(topoStringXdrSize(&n), 0);
    EXPECT_EQ(topoValueSet(&n, 6, 0), -1);
}

TEST(TopoWire, AttributeWordSplitsIntoTypeAndKey) {
    // The attribute word holds the type above bit 20 and the key below: (3 << 20) | 4 is
    // 0x00300004, a float under key 4. 0x3F800000 is 1.0 as an IEEE single.
    const Bytes bytes = {W(2), W(0), W(1), W((3u << 20) | 4), W(0x3F800000), W(0)};
    topoNode n;
    initTopoNode_(&n);
    ASSERT_TRUE(decode(bytes, &n));
    ASSERT_NE(topoGetAttr(&n, 0), nullptr);
    EXPECT_EQ(topoGetAttr(&n, 0)->key, 4);
    EXPECT_EQ(topoGetAttr(&n, 0)->value.type, TOPO_VAL_FLOAT);
    EXPECT_EQ(topoNodeMemory(&n), 1.0f);
    EXPECT_EQ(topoGetAttr(&n, 1), nullptr);
    EXPECT_EQ(topoGetAttr(&n, -1), nullptr);
    clearTopoNode_(&n);
}

TEST(TopoWire, EveryTruncationFailsAndLeavesNothing) {
    // Tries the lengths 0 to 187. Even the final word is needed: it is the child count of PU 3,
    // and without it the whole decode must fail.
    for (size_t len = 0; len < goldenTree.size(); ++len) {
        SCOPED_TRACE(len);
        topoNode n;
        initTopoNode_(&n);
        EXPECT_FALSE(decode(Bytes(goldenTree.begin(), goldenTree.begin() + len), &n));
        expectUntouched(n);
    }
}

TEST(TopoWire, BadPeerDataFails) {
    // The limits are tested one step beyond their value. "child count beyond the stream" announces
    // three children and brings one, so a child that was already decoded has to be discarded when
    // the next one fails.
    const struct { const char* name; Bytes bytes; } cases[] = {
        {"negative attribute count", {W(2), W(0), W(-1), W(0)}},
        {"too many attributes", {W(2), W(0), W(topoMaxAttrs + 1), W(0)}},
        {"negative child count", {W(2), W(0), W(0), W(-1)}},
        {"too many children", {W(2), W(0), W(0), W(topoMaxChildren + 1)}},
        {"value type 6", {W(2), W(0), W(1), W(0x00600001), W(0), W(0)}},
        {"value type 0", {W(2), W(0), W(1), W(0x00000001), W(0), W(0)}},
        {"negative string length", {W(2), W(0), W(1), W(0x00500001), W(-4), W(0)}},
        {"string beyond the bound", {W(2), W(0), W(1), W(0x00500001), W(topoMaxString + 1), W(0)}},
        {"string beyond the stream", {W(2), W(0), W(1), W(0x00500001), W(64), 'a', 'b', 'c', 'd', W(0)}},
        {"child count beyond the stream", {W(2), W(0), W(0), W(3), W(7), W(0), W(0), W(0)}},
        {"too deep", groupChain(topoMaxDepth + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        topoNode n;
        initTopoNode_(&n);
        EXPECT_FALSE(decode(c.bytes, &n));
        expectUntouched(n);
    }
    topoNode deepest;
    initTopoNode_(&deepest);
    EXPECT_TRUE(decode(groupChain(topoMaxDepth), &deepest));
    // The chain consists of nothing but Groups, yet the count is 1: nodes nested under a match are
    // not counted.
    EXPECT_EQ(topoCountKind(&deepest, TOPO_GROUP), 1);
    clearTopoNode_(&deepest);
}

TEST(TopoWire, FailedDecodeKeepsWhatTheNodeHeld) {
    topoNode n;
    initTopoNode_(&n);
    n.kind = TOPO_HOST;
    n.id = 9;
    topoSetAttr(&n, TOPO_ATTR_NAME, TOPO_VAL_STRING, "kept");
    topoNode* child = nullptr;
    topoAddChild(&n, &child);
    child->kind = TOPO_NUMA;
    // The new kind, the id and the attribute "xyz" are complete, and the input ends after the
    // child's first word. The failure comes so late that decoding straight into the node would
    // already have overwritten the old content.
    const Bytes bad = {W(3), W(1), W(1), W(0x00500001), W(3), 'x', 'y', 'z', 0, W(1), W(7)};
    EXPECT_FALSE(decode(bad, &n));
    EXPECT_EQ(n.kind, TOPO_HOST);
    EXPECT_EQ(n.id, 9);
    ASSERT_EQ(n.attrs.count, 1);
    EXPECT_STREQ(topoGetAttr(&n, 0)->value.payload.s, "kept");
    ASSERT_EQ(n.children.count, 1);
    EXPECT_EQ(topoGetChild(&n, 0)->kind, TOPO_NUMA);
    clearTopoNode_(&n);
}

TEST(TopoWire, OnlyEncodeAndDecode) {
    topoNode n;
    initTopoNode_(&n);
    char buf[64];
    XDR xdrs;
    // XDR_FREE is refused, so the XDR routine cannot be used to release a tree.
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_FREE);
    EXPECT_EQ(xdr_topoNode(&xdrs, &n), 0);
    xdr_destroy(&xdrs);
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    EXPECT_EQ(xdr_topoNode(&xdrs, nullptr), 0);
    // An attribute whose type was never set cannot be sent.
    topoSetAttr(&n, TOPO_ATTR_LEVEL, TOPO_VAL_UNKNOWN);
    EXPECT_EQ(xdr_topoNode(&xdrs, &n), 0);
    // 16 bytes are four words: kind, id, attribute count and child count. The attribute without a
    // type adds nothing to the computed size, although it makes encoding fail.
    EXPECT_EQ(topoNodeXdrSize(&n), 16);
    xdr_destroy(&xdrs);
    clearTopoNode_(&n);
}

TEST(TopoCompare, KindsIdsAndMemory) {
    topoNode* a = buildTree();
    topoNode* b = dupTopoTree_(a);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(topoCompare(a, b), 0);
    EXPECT_EQ(topoCompare(nullptr, nullptr), 0);
    EXPECT_EQ(topoCompare(a, nullptr), 1);

    // Memory is compared with some slack: gaps of 0.001 and 0.1 count as equal, gaps of 1 and 100
    // do not.
    const struct { double ma; double mb; int want; } memories[] = {
        {1023.999, 1024.0, 0}, {1000.0, 1100.0, 1}, {16384.0, 16384.1, 0}, {0.0, 1.0, 1},
    };
    topoNode* numaB = topoGetChild(b, 0);
    topoNode* numaA = topoGetChild(a, 0);
    for (const auto& m : memories) {
        SCOPED_TRACE(m.mb);
        topoSetAttr(numaA, TOPO_ATTR_NODE_MEMORY, TOPO_VAL_FLOAT, m.ma);
        topoSetAttr(numaB, TOPO_ATTR_NODE_MEMORY, TOPO_VAL_FLOAT, m.mb);
        EXPECT_EQ(topoCompare(a, b), m.want);
    }
    // The last pair left the trees unequal. Both are set back so that the next checks see just the
    // change they make.
    topoSetAttr(numaA, TOPO_ATTR_NODE_MEMORY, TOPO_VAL_FLOAT, 16384.0);
    topoSetAttr(numaB, TOPO_ATTR_NODE_MEMORY, TOPO_VAL_FLOAT, 16384.0);
    ASSERT_EQ(topoCompare(a, b), 0);
    // This is PU 3 under core 1, at the deepest level: one changed id there is enough to make the
    // trees differ.
    topoGetChild(topoGetChild(numaB, 1), 1)->id = 9;
    EXPECT_EQ(topoCompare(a, b), 1);
    topoGetChild(topoGetChild(numaB, 1), 1)->id = 3;
    topoNode* extra = nullptr;
    topoAddChild(topoGetChild(numaB, 1), &extra);
    extra->kind = TOPO_PU;
    EXPECT_EQ(topoCompare(a, b), 1);
    freeTopoNode_(a);
    freeTopoNode_(b);
}

std::vector<int> puIds(topoNode* node)
{
    std::vector<int> ids;
    for (int i = 0; i < node->children.count; ++i) {
        ids.push_back(topoGetChild(node, i)->id);
    }
    return ids;
}

TEST(TopoCopies, FilterKeepsListedPUsAndTheirParents) {
    topoNode* host = static_cast<topoNode*>(malloc(sizeof(topoNode)));
    initTopoNode_(host);
    host->kind = TOPO_HOST;
    topoNode* socket = nullptr;
    topoAddChild(host, &socket);
    socket->kind = TOPO_SOCKET;
    socket->id = 4;
    topoSetAttr(socket, TOPO_ATTR_NAME, TOPO_VAL_STRING, "s0");
    for (int p = 0; p < 4; ++p) {
        topoNode* pu = nullptr;
        topoAddChild(socket, &pu);
        pu->kind = TOPO_PU;
        pu->id = p;
    }
    const uint16_t some[] = {0, 2};
    topoNode* f = topoFilterPUs(host, some, 2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, TOPO_HOST);
    ASSERT_EQ(f->children.count, 1);
    topoNode* fs = topoGetChild(f, 0);
    EXPECT_EQ(fs->kind, TOPO_SOCKET);
    EXPECT_EQ(fs->id, 4);
    EXPECT_STREQ(topoFindAttr(fs, TOPO_ATTR_NAME)->value.payload.s, "s0");
    EXPECT_EQ(puIds(fs), (std::vector<int>{0, 2}));
    freeTopoNode_(f);

    // With no PU to keep, the Socket goes too, but the Host root is still returned.
    f = topoFilterPUs(host, nullptr, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, TOPO_HOST);
    EXPECT_EQ(f->children.count, 0);
    freeTopoNode_(f);

    // INT_MAX as the count stands for all PUs, and the list may then be null.
    f = topoFilterPUs(host, nullptr, INT_MAX);
    EXPECT_EQ(topoCompare(f, host), 0);
    EXPECT_EQ(puIds(topoGetChild(f, 0)), (std::vector<int>{0, 1, 2, 3}));
    freeTopoNode_(f);
    freeTopoNode_(host);
}

TEST(TopoCopies, CollapseDropsGroupingLevels) {
    topoNode* host = static_cast<topoNode*>(malloc(sizeof(topoNode)));
    initTopoNode_(host);
    host->kind = TOPO_HOST;
    topoSetAttr(host, TOPO_ATTR_NODE_MEMORY, TOPO_VAL_FLOAT, 8.0);
    topoNode* group = nullptr;
    topoAddChild(host, &group);
    group->kind = TOPO_GROUP;
    topoNode* socket = nullptr;
    topoAddChild(group, &socket);
    socket->kind = TOPO_SOCKET;
    socket->id = 1;
    topoNode* cache = nullptr;
    topoAddChild(socket, &cache);
    cache->kind = TOPO_CACHE;
    topoNode* core = nullptr;
    topoAddChild(cache, &core);
    core->kind = TOPO_CORE;
    core->id = 3;
    topoNode* pu = nullptr;
    topoAddChild(core, &pu);
    pu->kind = TOPO_PU;
    pu->id = 6;

    // Group and Cache vanish and their children move up, which leaves Host, Socket 1, core 3 and
    // PU 6 in one line. The result is a separate tree: the source keeps its levels, and the
    // searches below still run on it.
    topoNode* c = topoCollapse(host);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, TOPO_HOST);
    EXPECT_EQ(topoNodeMemory(c), 8.0f);
    ASSERT_EQ(c->children.count, 1);
    topoNode* s = topoGetChild(c, 0);
    EXPECT_EQ(s->kind, TOPO_SOCKET);
    ASSERT_EQ(s->children.count, 1);
    topoNode* k = topoGetChild(s, 0);
    EXPECT_EQ(k->kind, TOPO_CORE);
    EXPECT_EQ(k->id, 3);
    ASSERT_EQ(k->children.count, 1);
    EXPECT_EQ(topoGetChild(k, 0)->id, 6);
    freeTopoNode_(c);

    // Search by position among the parent's children, stopping at deeper kinds.
    EXPECT_EQ(topoFindNode(host, 0, TOPO_SOCKET), nullptr);  // a Group (8) ends the search
    // The search passes through the Cache, so the core is found although it is not a direct child.
    // Position 1 finds nothing, as the Cache holds a single core.
    EXPECT_EQ(topoFindNode(socket, 0, TOPO_CORE), core);
    EXPECT_EQ(topoFindNode(socket, 1, TOPO_CORE), nullptr);
    freeTopoNode_(host);
}

// A global, because the walk's callback receives the node and no context pointer. Reset it before
// a walk.
int walked = 0;
void countNode(topoNode*) { ++walked; }

TEST(TopoNodes, WalkFindAndNames) {
    topoNode* tree = buildTree();
    walked = 0;
    EXPECT_EQ(topoWalk(tree, countNode), 0);
    EXPECT_EQ(walked, 8);
    EXPECT_EQ(topoWalk(nullptr, countNode), -1);
    topoNode* numa = topoGetChild(tree, 0);
    EXPECT_EQ(topoFindNode(tree, 0, TOPO_NUMA), numa);
    EXPECT_EQ(topoFindNode(tree, 1, TOPO_CORE), topoGetChild(numa, 1));
    // The position counts within one parent, so 1 means the second PU of the first core.
    EXPECT_EQ(topoFindNode(tree, 1, TOPO_PU), topoGetChild(topoGetChild(numa, 0), 1));
    EXPECT_EQ(topoGetChild(tree, 1), nullptr);
    EXPECT_STREQ(topoKindName(TOPO_CORE), "core");
    EXPECT_STREQ(topoKindName(9), "UNKNOWN");
    EXPECT_STREQ(topoAttrName(TOPO_ATTR_NODE_USED_MEMORY), "Node Used Memory");
    EXPECT_STREQ(topoAttrName(0), "UNKNOWN");
    // Setting an existing key replaces its value (and frees the old text).
    topoSetAttr(tree, TOPO_ATTR_NAME, TOPO_VAL_STRING, "other");
    EXPECT_EQ(tree->attrs.count, 3);
    EXPECT_STREQ(topoFindAttr(tree, TOPO_ATTR_NAME)->value.payload.s, "other");
    freeTopoNode_(tree);
    freeTopoNode_(nullptr);
}

TEST(TopoPrint, GoldenTreeLines) {
    topoNode tree;
    initTopoNode_(&tree);
    ASSERT_TRUE(decode(goldenTree, &tree));
    // The text in the last field is printed just with TOPO_PRINT_HOST_TEXT set, so "ignored" must
    // not appear.
    const topoPrintOpts plain = {0, 0, 0, "ignored"};
    EXPECT_EQ(printed(&tree, plain),
              "Host[16384M] \n"
              "    NUMA[0: 16384M]\n"
              "        core(0 1)\n"
              "        core(2 3)\n");
    // The second field indents the whole tree by two blanks, and with 2 in the third 16384M
    // becomes 16G. Detail adds the used memory, the core ids and a star before a PU in use.
    const topoPrintOpts detail = {TOPO_PRINT_HOST_TEXT | TOPO_PRINT_DETAIL, 2, 2, "hostA"};
    EXPECT_EQ(printed(&tree, detail),
              "  Host[16G] hostA\n"
              "      NUMA[0: 4G / 16G]\n"
              "          core0(0 *1)\n"
              "          core1(2 3)\n");
    clearTopoNode_(&tree);
}

TEST(TopoPrint, NumaWithPUsAndCaches) {
    topoNode* numa = static_cast<topoNode*>(malloc(sizeof(topoNode)));
    initTopoNode_(numa);
    numa->kind = TOPO_NUMA;
    numa->id = 1;
    topoSetAttr(numa, TOPO_ATTR_NODE_MEMORY, TOPO_VAL_FLOAT, 5000.0);
    topoSetAttr(numa, TOPO_ATTR_NODE_USED_MEMORY, TOPO_VAL_FLOAT, 1536.0);
    for (int p = 0; p < 2; ++p) {
        topoNode* pu = nullptr;
        topoAddChild(numa, &pu);
        pu->kind = TOPO_PU;
        pu->id = p;
        // PU 0 has the attribute with value 0 and PU 1 with value 1, so the star must follow the
        // value and not the mere presence.
        topoSetAttr(pu, TOPO_ATTR_NODE_IN_USE, TOPO_VAL_INT, int32_t(p));
    }
    const topoPrintOpts detail = {TOPO_PRINT_DETAIL, 0, 2, nullptr};
    // PUs directly under a NUMA node are listed on its own line. 1536 / 1024 is 1.5, and 5000 /
    // 1024 = 4.88 is cut to 4.8.
    EXPECT_EQ(printed(numa, detail), "NUMA[1: 1.5G / 4.8G] (0 *1)\n");
    const topoPrintOpts plain = {0, 1, 2, nullptr};
    EXPECT_EQ(printed(numa, plain), " NUMA[1: 4.8G] (0 1)\n");

    // A socket whose cache holds the cores: the cache has no line and its cores
    // stand one level below the socket.
    topoNode* socket = static_cast<topoNode*>(malloc(sizeof(topoNode)));
    initTopoNode_(socket);
    socket->kind = TOPO_SOCKET;
    socket->id = 2;
    topoNode* cache = nullptr;
    topoAddChild(socket, &cache);
    cache->kind = TOPO_CACHE;
    topoNode* core = nullptr;
    topoAddChild(cache, &core);
    core->kind = TOPO_CORE;
    core->id = 5;
    topoNode* pu = nullptr;
    topoAddChild(core, &pu);
    pu->kind = TOPO_PU;
    pu->id = 10;
    EXPECT_EQ(printed(socket, detail), "Socket2\n    core5(10)\n");
    EXPECT_EQ(printed(socket, plain), " Socket\n     core(10)\n");
    freeTopoNode_(socket);
    freeTopoNode_(numa);
}

TEST(TopoPrint, MemoryTexts) {
    // The unit picks the starting letter, and the value is divided by 1024 while it is large
    // enough: from K, 1048576 * 1536 becomes 1572864M, 1536G and then 1.5T. Unit 0 stays at M, and
    // unit 7 gives an empty text. Zero, a negative value, 2^31 and an INT attribute come out as 0
    // with the starting letter.
    const struct { int type; double value; int unit; const char* want; } cases[] = {
        {TOPO_VAL_FLOAT, 5000.0, 2, "4.8G"},
        {TOPO_VAL_FLOAT, 5000.7, 0, "5000M"},
        {TOPO_VAL_FLOAT, 1023.0, 1, "1023K"},
        {TOPO_VAL_FLOAT, 1024.0, 1, "1M"},
        {TOPO_VAL_FLOAT, 1048576.0 * 1536.0, 1, "1.5T"},
        {TOPO_VAL_FLOAT, 1048576.0 * 1536.0, 4, "1536E"},   // scaling stops at the last letter
        {TOPO_VAL_FLOAT, 2048.0, 6, "2048E"},
        {TOPO_VAL_FLOAT, 1500.0, 5, "1.4E"},                // truncated, not rounded
        {TOPO_VAL_FLOAT, 0.0, 2, "0M"},
        {TOPO_VAL_FLOAT, -3.0, 3, "0G"},
        {TOPO_VAL_FLOAT, 2147483648.0, 2, "0M"},
        {TOPO_VAL_INT, 5000, 2, "0M"},
        {TOPO_VAL_FLOAT, 100.0, 7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        topoNode n;
        initTopoNode_(&n);
        if (c.type == TOPO_VAL_FLOAT) {
            topoSetAttr(&n, TOPO_ATTR_NODE_MEMORY, TOPO_VAL_FLOAT, c.value);
        } else {
            topoSetAttr(&n, TOPO_ATTR_NODE_MEMORY, TOPO_VAL_INT, int32_t(c.value));
        }
        char buf[topoMemTextSize];
        // The last argument picks the attribute, 1 for the node's memory and 2 for its used
        // memory. The buffer can be shared because the first text is compared before the second
        // call.
        EXPECT_STREQ(topoFormatMemory(&n, c.unit, buf, 1), c.want);
        EXPECT_STREQ(topoFormatMemory(&n, 2, buf, 2), "0M");  // no used-memory attribute
        clearTopoNode_(&n);
    }
}

TEST(TopoPrint, PuListTrailingBlankOnlyCutAtTheLastChild) {
    topoNode n;
    initTopoNode_(&n);
    for (int p = 0; p < 300; ++p) {
        topoNode* pu = nullptr;
        topoAddChild(&n, &pu);
        pu->kind = TOPO_PU;
        pu->id = p;
    }
    char* text = nullptr;
    ASSERT_EQ(topoListPUs(&n, &text, 0), 0);
    std::string want;
    // 790 digits and 299 blanks make 1089 bytes, so the listing has to enlarge its buffer on the
    // way.
    for (int p = 0; p < 300; ++p) {
        want += std::to_string(p) + (p < 299 ? " " : "");
    }
    EXPECT_EQ(text, want);  // past the first 512 bytes of room
    free(text);
    // With a core behind them the PUs no longer end the child list, so the blank after 299 stays.
    // The core itself adds no text.
    topoNode* core = nullptr;
    topoAddChild(&n, &core);
    core->kind = TOPO_CORE;
    ASSERT_EQ(topoListPUs(&n, &text, 0), 0);
    EXPECT_EQ(text, want + " ");
    free(text);
    clearTopoNode_(&n);
}

// Accepts calls 0, 2 and so on, and refuses the others with -7. It stores 100 plus the call number
// first, so an element shows which call made it. The counter is static and is not reset.
int refuseOdd(void* elem)
{
    static int calls = 0;
    *static_cast<int*>(elem) = 100 + calls;
    return (calls++ % 2) != 0 ? -7 : 0;
}

int freed = 0;
void countFree(void*) { ++freed; }

TEST(GrowArray, GrowsInStepsAndRefusesWhatInitRefuses) {
    growArray a;
    growArrayInit(&a, 2, sizeof(int), refuseOdd, countFree);
    EXPECT_EQ(a.items, nullptr);
    void* e = nullptr;
    EXPECT_EQ(growArrayAdd(&a, &e), 0);
    EXPECT_EQ(*static_cast<int*>(e), 100);
    // The callback's own code reaches the caller, and the refused slot is not counted.
    EXPECT_EQ(growArrayAdd(&a, &e), -7);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(growArrayAdd(&a, &e), 0);
    const int v = 42;
    // Append copies the value without running the init callback: that would be call number 3,
    // which refuses.
    EXPECT_EQ(growArrayAppend(&a, &v), 0);
    EXPECT_EQ(a.count, 3);
    // Room grows in steps of 2, so the third element takes the capacity from 2 to 4.
    EXPECT_EQ(a.capacity, 4);
    EXPECT_EQ(static_cast<int*>(a.items)[2], 42);
    freed = 0;
    growArrayFreeItems(&a);
    EXPECT_EQ(freed, 3);
    EXPECT_EQ(a.count, 0);
    // Emptying runs the free callback on the elements but keeps the storage for reuse;
    // growArrayFree below gives that back as well.
    EXPECT_NE(a.items, nullptr);
    growArrayAppend(&a, &v);
    freed = 0;
    growArrayFree(&a);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(a.items, nullptr);
    EXPECT_EQ(a.capacity, 0);
}

} // namespace
