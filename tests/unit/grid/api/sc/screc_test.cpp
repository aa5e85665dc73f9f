/*
 * Checks the XDR codecs of the service-controller records against bytes written by hand. Small
 * helpers build those bytes with Wire, nested records as frames; the tests encode a filled record,
 * compare, decode the bytes again and look at single fields. The message header goes along with a
 * decode because its version decides which fields a service or a control record has. Size
 * estimates are tested together with the encoding that has to fit them. Several tests end by
 * asking leakedNow for 0, so what they allocate or decode has to be released before that line.
 */
#include "grid/api/sc/screc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/grid/recordcheck.h"
#include "tests/unit/grid/xdrharness.h"

using gridxdr::Bytes;
using gridxdr::Wire;

namespace {

// Lets a literal stand in a char* member. A record filled this way may be encoded but must not go
// to a releasing routine, because a literal is not heap memory.
char* s(const char* text) { return const_cast<char*>(text); }

// An allocSpec without items: four texts, four ints.
void allocWire(Wire& w, const char* t1 = "", int32_t int1 = 0)
{
    // Only the first text and the first number vary. The defaults give the bytes of an allocSpec
    // whose members are all null or zero, which DetailListRound relies on.
    w.str(t1).str("").str("").str("").i32(int1).i32(0).i32(0).i32(0);
}

// A definition: name, text, six numbers, the item count, the allocSpec, the items.
void defWire(Wire& w, const char* name, int items = 0, containerSpec* spec = nullptr)
{
    w.str(name).str("def text");
    for (int i = 1; i <= 6; ++i)
        w.i32(i * 10);
    w.i32(items).frame([](Wire& f) { allocWire(f, "queue", 7); });
    for (int i = 0; i < items; ++i)
        w.frame([&](Wire& f) {
            // The item text precedes the spec on the wire, though vakscServiceItem holds the spec
            // first. spec is dereferenced only here, so it may be null while items is 0.
            f.str("item").str("item text").frame([&](Wire& c) { gridrec::specWire(c, *spec); });
        });
}

// A service as a peer of `version` sends it.
Bytes serviceWire(int version, containerSpec* spec = nullptr)
{
    Wire w;
    w.frame([&](Wire& f) { defWire(f, "DOK", spec != nullptr ? 1 : 0, spec); }).i32(3).i32(1);
    // The numbers 1 and 4 come ahead of the texts, while the members of vakscInstance run 1,
    // hostA, inst-1, 4, 5.
    w.frame([](Wire& f) { f.i32(1).i32(4).str("hostA").str("inst-1").i32(5); });
    // A version 1 body ends with the instance. Version 2 adds the start spec, the extension and
    // the closing text; version 3 adds names inside the extension's frame, and a higher version
    // gets the same bytes as 3.
    if (version >= 2) {
        // The argument count and the arguments close the frame, although argCount and args come
        // right after startType in memory. The local array has no place on the wire.
        w.frame([](Wire& f) { f.i32(kVakscStartManual).i32(2).i32(3).i32(4).i32(5).u32(2).str("-a").str("-b"); });
        w.frame([&](Wire& f) {
            f.str("ext").u32(1).frame([](Wire& p) { p.str("k").str("v").i32(9); });
            if (version >= 3)
                f.u32(1).str("second");
        });
        w.str("note");
    }
    return w.bytes();
}

// Decodes one body per header version and frees the record under the same header. Versions 1, 2
// and 3 each have a form of their own; 6 must be read like 3.
TEST(ScRec, ServiceDecodedFromEachHeaderVersion)
{
    for (int version : {1, 2, 3, 6}) {
        SCOPED_TRACE(version);
        Bytes body = serviceWire(version);
        vakscService svc{};
        msgHeader hdr = gridxdr::peerHeader(version);
        unsigned pos = 0;
        ASSERT_EQ(gridxdr::decodeBytes(body, xdr_vakscService, &svc, &hdr, &pos), 1);
        // A return of 1 alone would not show bytes left unread, such as a version 2 tail taken for
        // the end of version 1.
        EXPECT_EQ(pos, body.size());
        EXPECT_STREQ(svc.def.name, "DOK");
        EXPECT_EQ(svc.def.values[5], 60);
        ASSERT_NE(svc.def.alloc, nullptr);
        EXPECT_STREQ(svc.def.alloc->text1, "queue");
        EXPECT_EQ(svc.def.alloc->int1, 7);
        EXPECT_EQ(svc.state, 3);
        ASSERT_EQ(svc.instanceCount, 1);
        EXPECT_EQ(svc.instances[0].a, 1);
        EXPECT_EQ(svc.instances[0].d, 4);
        EXPECT_STREQ(svc.instances[0].b, "hostA");
        EXPECT_STREQ(svc.instances[0].c, "inst-1");
        EXPECT_EQ(svc.instances[0].e, 5);
        // Fields that a version 1 peer does not send must come out zero or null.
        if (version == 1) {
            EXPECT_EQ(svc.start.startType, 0);
            EXPECT_EQ(svc.start.argCount, 0);
            EXPECT_EQ(svc.start.args, nullptr);
            EXPECT_EQ(svc.ext.text, nullptr);
            EXPECT_EQ(svc.ext.count, 0);
            EXPECT_EQ(svc.text, nullptr);
        } else {
            EXPECT_EQ(svc.start.startType, kVakscStartManual);
            EXPECT_EQ(svc.start.value, 2);
            EXPECT_EQ(svc.start.n3, 5);
            ASSERT_EQ(svc.start.argCount, 2);
            EXPECT_STREQ(svc.start.args[1], "-b");
            EXPECT_STREQ(svc.ext.text, "ext");
            ASSERT_EQ(svc.ext.count, 1);
            EXPECT_STREQ(svc.ext.items[0].value, "v");
            EXPECT_EQ(svc.ext.items[0].number, 9);
            EXPECT_STREQ(svc.text, "note");
            if (version >= 3) {
                ASSERT_EQ(svc.ext.nameCount, 1);
                EXPECT_STREQ(svc.ext.names[0], "second");
            } else {
                // The version 2 extension ends after its items. What follows is the closing text,
                // whose length must not be taken for a count of names.
                EXPECT_EQ(svc.ext.nameCount, 0);
                EXPECT_EQ(svc.ext.names, nullptr);
            }
        }
        xdr_freeRecord(xdr_vakscService, &svc, &hdr);
        gridxdr::sweepTruncations(body, xdr_vakscService, gridxdr::Release::Self, hdr);
    }
}

// Fills in memory the service that serviceWire writes by hand, this time with one item. The spec
// is read by serviceWire and again by checkCodec, so it is freed only after both.
TEST(ScRec, ServiceListEncodesWithinItsEstimate)
{
    containerSpec* spec = newContainerSpec();
    ASSERT_NE(spec, nullptr);
    // A heap copy, not s(), because the spec is ended with freeContainerSpec.
    spec->first = strdup("/bin/dok");
    vakscServiceItem item{s("item"), spec, s("item text")};
    vakscServiceItem* items[] = {&item};
    allocSpec alloc{};
    alloc.text1 = s("queue");
    alloc.int1 = 7;
    char* args[] = {s("-a"), s("-b")};
    vakscNameValue nv{s("k"), s("v"), 9};
    char* names[] = {s("second")};
    vakscInstance inst{1, s("hostA"), s("inst-1"), 4, 5};
    vakscService svc{};
    svc.def = {s("DOK"), s("def text"), {10, 20, 30, 40, 50, 60}, &alloc, 1, items};
    // In member order: argCount 2, args, value 2, an empty local array, then 3, 4 and 5.
    svc.start = {kVakscStartManual, 2, args, 2, 0, nullptr, 3, 4, 5};
    svc.state = 3;
    svc.ext = {s("ext"), 1, &nv, 1, names};
    svc.text = s("note");
    svc.instanceCount = 1;
    svc.instances = &inst;

    // The current form: every field, the item's containerSpec in a frame.
    Bytes want = serviceWire(3, spec);
    vakscServiceList list{1, &svc};
    // The count and the frame around the one service take 4 bytes each, on top of the service's
    // own estimate.
    EXPECT_EQ(vakscServiceListXdrSize(&list), 4 + vakscServiceXdrSize(&svc) + 4);
    Bytes listWant = Wire().u32(1).frame([&](Wire& f) { f.raw(want); }).bytes();
    gridxdr::checkCodec(xdr_vakscServiceList, list, vakscServiceListXdrSize(&list), listWant,
                        [](const vakscServiceList& b) {
                            ASSERT_EQ(b.count, 1);
                            ASSERT_EQ(b.services[0].def.itemCount, 1);
                            EXPECT_STREQ(b.services[0].def.items[0]->spec->first, "/bin/dok");
                            EXPECT_STREQ(b.services[0].def.items[0]->text, "item text");
                        });
    freeContainerSpec(spec);

    // vaksc_freeservices releases the array and clears the list; NULL is ignored.
    vakscServiceList back{};
    // listWant holds an item with a containerSpec, so this decode builds both on the heap, and the
    // leak check below covers their release through the list.
    msgHeader h = gridxdr::peerHeader();
    ASSERT_EQ(gridxdr::decodeBytes(listWant, xdr_vakscServiceList, &back, &h), 1);
    vaksc_freeservices(&back);
    EXPECT_EQ(back.count, 0);
    EXPECT_EQ(back.services, nullptr);
    vaksc_freeservices(nullptr);
    EXPECT_EQ(gridxdr::leakedNow(), 0);
}

// Tells two odd counts apart: a negative one decodes as an empty list, while one too large for the
// remaining bytes makes the decode return 0.
TEST(ScRec, CountsThatCannotFitFail)
{
    {
        // A negative service count is an empty list (a peer may send -1 for none).
        vakscServiceList list{};
        EXPECT_EQ(gridxdr::decodeBytes(Wire().i32(-1).bytes(), xdr_vakscServiceList, &list), 1);
        EXPECT_EQ(list.services, nullptr);
        EXPECT_EQ(list.count, 0);
        vaksc_freeservices(&list);
        EXPECT_EQ(gridxdr::leakedNow(), 0);
    }
    struct Case {
        const char* what;
        Bytes body;
    };
    // 1000 records are announced but 8 bytes follow. Even at 4 bytes a record 4000 would be
    // needed, so the count alone rules the body out.
    const Case cases[] = {
        {"more services than bytes", Wire().i32(1000).u32(8).u32(0).bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vakscServiceList list{};
        EXPECT_EQ(gridxdr::decodeBytes(c.body, xdr_vakscServiceList, &list), 0);
        EXPECT_EQ(list.services, nullptr);
        EXPECT_EQ(list.count, 0);
        // The detail list starts with a count too, so the same bytes serve. Nothing is released
        // after either failure; an array kept by a decoder would show in leakedNow.
        vakscDetailList details{};
        EXPECT_EQ(gridxdr::decodeBytes(c.body, xdr_vakscDetailList, &details), 0);
        EXPECT_EQ(details.details, nullptr);
    }
    EXPECT_EQ(gridxdr::leakedNow(), 0);
}

// A detail points to its parts where vakscService holds them in place. def, start, ext and the
// instance have a frame each, while the closing numbers follow their count unframed.
TEST(ScRec, DetailListRound)
{
    allocSpec alloc{};
    // The null text is expected as length 0, the same bytes as an empty string.
    vakscServiceDef def{s("DOK"), nullptr, {1, 2, 3, 4, 5, 6}, &alloc, 0, nullptr};
    vakscStartSpec start{kVakscStartAutomatic, 0, nullptr, 8, 0, nullptr, 0, 0, 1};
    vakscServiceExt ext{s("x"), 0, nullptr, 1, nullptr};
    char* extNames[] = {s("n")};
    ext.names = extNames;
    vakscInstance2 inst{1, s("hostB"), s("id"), 2, s("e"), 3};
    vakscInstance2* insts[] = {&inst};
    int32_t numbers[] = {7, 8};
    vakscServiceDetail d{&def, &start, 42, &ext, s("t"), 1, insts, 43, 2, numbers};
    vakscServiceDetail* ds[] = {&d};
    vakscDetailList list{1, ds};
    Bytes want = Wire()
                     .u32(1)
                     .frame([](Wire& f) {
                         f.frame([](Wire& g) {
                             g.str("DOK").u32(0);
                             for (int i = 1; i <= 6; ++i)
                                 g.i32(i);
                             g.u32(0).frame([](Wire& a) { allocWire(a); });
                         });
                         f.frame([](Wire& g) { g.i32(0).i32(8).i32(0).i32(0).i32(1).u32(0); });
                         f.i32(42);
                         f.frame([](Wire& g) { g.str("x").u32(0).u32(1).str("n"); });
                         f.str("t").u32(1);
                         // Both numbers, 1 and 2, go before the first text, though the members run
                         // 1, hostB, id, 2, e, 3.
                         f.frame([](Wire& g) { g.i32(1).i32(2).str("hostB").str("id").str("e").i32(3); });
                         f.i32(43).u32(2).i32(7).i32(8);
                     })
                     .bytes();
    gridxdr::checkCodec(xdr_vakscDetailList, list, vakscDetailListXdrSize(&list), want,
                        [](const vakscDetailList& b) {
                            ASSERT_EQ(b.count, 1);
                            const vakscServiceDetail* e = b.details[0];
                            EXPECT_STREQ(e->def->name, "DOK");
                            EXPECT_EQ(e->start->n3, 1);
                            EXPECT_EQ(e->value, 42);
                            EXPECT_STREQ(e->ext->names[0], "n");
                            EXPECT_STREQ(e->instances[0]->e, "e");
                            EXPECT_EQ(e->value2, 43);
                            ASSERT_EQ(e->numberCount, 2);
                            EXPECT_EQ(e->numbers[1], 8);
                        });
}

// The control record as a record routine of the harness, with its kind.
struct kindControl {
    // Goes first on the wire but lies outside vakscControl, so a decode needs this place to store
    // it.
    int32_t kind;
    vakscControl ctl;
};
int kindControlBody(XDR* x, kindControl* k, msgHeader* h) { return xdr_vakscControl(x, &k->ctl, &k->kind, h); }

TEST(ScRec, ControlFieldsByKindAndVersion)
{
    struct Case {
        int32_t kind;
        vakscControl ctl;
        int32_t version;
        Bytes want;
    };
    // The kind picks the fields: 0 sends the first text and flags, 1 and 4 put svc between them, 2
    // sends svc alone, 3 svc and id, and 9 nothing beyond the kind. Kind 3 adds flags at version 6
    // but not at 4.
    const Case cases[] = {
        {0, {s("h"), s("svc"), s("id"), 2}, 6, Wire().i32(0).str("h").i32(2).bytes()},
        {1, {s("h"), s("svc"), nullptr, 1}, 6, Wire().i32(1).str("h").str("svc").i32(1).bytes()},
        {2, {s("h"), s("svc"), s("id"), 1}, 6, Wire().i32(2).str("svc").bytes()},
        {3, {nullptr, s("svc"), s("id"), 4}, 6, Wire().i32(3).str("svc").str("id").i32(4).bytes()},
        {3, {nullptr, s("svc"), s("id"), 4}, 4, Wire().i32(3).str("svc").str("id").bytes()},
        {4, {s("h"), s("svc"), nullptr, 2}, 6, Wire().i32(4).str("h").str("svc").i32(2).bytes()},
        {9, {s("h"), s("svc"), nullptr, 2}, 6, Wire().i32(9).bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " version " + std::to_string(c.version));
        kindControl rec{c.kind, c.ctl};
        msgHeader h = gridrec::versionHeader(c.version);
        // Kind and version are passed because both change the length: the kind 3 body is 24 bytes
        // at version 6 and 20 at version 4.
        const int est = vakscControlXdrSize(&c.ctl, c.kind, c.version);
        // Encoded into exactly its estimate.
        EXPECT_EQ(gridrec::encodeBody(kindControlBody, &rec, &h, static_cast<size_t>(est)), c.want);
        kindControl back{};
        ASSERT_EQ(gridxdr::decodeBytes(c.want, kindControlBody, &back, &h), 1);
        EXPECT_EQ(back.kind, c.kind);
        // flags come back only where they were sent. Kind 9 has a body of just 4 bytes and kind 2
        // carries none; the kind 3 cases expect 4 at version 6 and 0 at version 4.
        EXPECT_EQ(back.ctl.flags, c.want.size() > 4 && c.kind != 2 && (c.kind != 3 || c.version >= 5) ? c.ctl.flags : 0);
        xdr_freeRecord(kindControlBody, &back, &h);
        gridxdr::sweepTruncations(c.want, kindControlBody, gridxdr::Release::Self, h);
    }
}

struct typedTargets {
    vakscTargetList list;
};
int targetListBody(XDR* x, typedTargets* t, msgHeader* h) { return xdr_vakscTargetList(x, &t->list, h); }

TEST(ScRec, TargetListFieldsByType)
{
    vakscTarget a{s("p1"), s("q1"), s("r1"), 5};
    vakscTarget b{nullptr, s("q2"), s("r2"), 6};
    vakscTarget* items[] = {&a, &b};
    struct Case {
        int32_t type;
        Bytes elements;
    };
    // Type 1 sends the first two texts and the number, types 0 and 2 the last two texts and the
    // number. The null text of b becomes an empty string. Type 7 sends no elements, although the
    // count stays 2.
    const Case cases[] = {
        {1, Wire().str("p1").str("q1").i32(5).str("").str("q2").i32(6).bytes()},
        {0, Wire().str("q1").str("r1").i32(5).str("q2").str("r2").i32(6).bytes()},
        {2, Wire().str("q1").str("r1").i32(5).str("q2").str("r2").i32(6).bytes()},
        {7, Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        typedTargets t{{11, 2, c.type, items}};
        Bytes want = Wire().i32(11).u32(2).i32(c.type).raw(c.elements).bytes();
        gridxdr::checkCodec(targetListBody, t, vakscTargetListXdrSize(&t.list), want, [&](const typedTargets& back) {
            ASSERT_EQ(back.list.count, 2);
            EXPECT_EQ(back.list.first, 11);
            // Under type 7 the decoded list still has two entries to dereference, with n left at 0
            // because no bytes filled it.
            EXPECT_EQ(back.list.items[1]->n, c.type == 7 ? 0 : 6);
        });
    }
}

// Unlike the service records, these bodies have no frames and go out in member order.
TEST(ScRec, RequestBodiesAndNotifications)
{
    char* names[] = {s("a"), s("bcd")};
    vakscNameList nl{s("grp"), 3, 2, names};
    gridxdr::checkCodec(xdr_vakscNameList, nl, vakscNameListXdrSize(&nl),
                        Wire().str("grp").i32(3).u32(2).str("a").str("bcd").bytes(),
                        [](const vakscNameList& b) { EXPECT_STREQ(b.names[1], "bcd"); });
    vakscQuery26 q{1, s("b"), nullptr, 4, s("e"), s("f")};
    // 8 for each of the four texts, the null one included, and 8 for the two numbers make 40. The
    // encoded body takes 36, since the empty text needs only its length word.
    EXPECT_EQ(vakscQuery26XdrSize(&q), 4 * 8 + 8);
    gridxdr::checkCodec(xdr_vakscQuery26, q, vakscQuery26XdrSize(&q),
                        Wire().i32(1).str("b").str("").i32(4).str("e").str("f").bytes(),
                        [](const vakscQuery26& b) { EXPECT_EQ(b.d, 4); });
    vakscEvent20 e20{s("svc"), 1, 2, s("host")};
    gridxdr::checkCodec(xdr_vakscEvent20, e20, vakscEvent20XdrSize(&e20),
                        Wire().str("svc").i32(1).i32(2).str("host").bytes(),
                        [](const vakscEvent20& b) { EXPECT_STREQ(b.d, "host"); });
    vakscEvent21 e21{s("svc"), 1, s("id"), 2, 3, s("f"), s("g")};
    gridxdr::checkCodec(xdr_vakscEvent21, e21, vakscEvent21XdrSize(&e21),
                        Wire().str("svc").i32(1).str("id").i32(2).i32(3).str("f").str("g").bytes(),
                        [](const vakscEvent21& b) {
                            EXPECT_EQ(b.e, 3);
                            EXPECT_STREQ(b.g, "g");
                        });
}

TEST(ScRec, StringEstimates)
{
    struct Case {
        const char* text;
        int want;
    };
    // The estimate is 8 plus the length rounded up to a multiple of 4: 3 and 4 characters both
    // give 12, 7 give 16. A null text counts like an empty one.
    const Case cases[] = {{"abc", 12}, {"abcd", 12}, {"abcdefg", 16}, {"", 8}, {nullptr, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(vakscStrEst(c.text), c.want);
        EXPECT_EQ(vakscStringRequestSize(c.text), c.want + 28);
    }
    // A null record is estimated at 0, unlike a null text, which still counts 8.
    EXPECT_EQ(vakscServiceXdrSize(nullptr), 0);
    EXPECT_EQ(vakscControlXdrSize(nullptr, 0, 6), 0);
}

// The array, its string and the local numbers are separate heap blocks, as the release has to free
// each. Plain numbers are set as well, because the whole struct must compare equal to a zeroed one
// afterwards.
TEST(ScRec, StartSpecReleaseFreesTheLocalArrayAndZeroes)
{
    vakscStartSpec st{};
    st.startType = 1;
    st.argCount = 1;
    st.args = static_cast<char**>(calloc(1, sizeof(char*)));
    st.args[0] = strdup("x");
    st.localCount = 2;
    st.local = static_cast<int32_t*>(calloc(2, sizeof(int32_t)));
    st.n2 = 4;
    freeVakscStartSpec(&st);
    const vakscStartSpec zero{};
    EXPECT_EQ(memcmp(&st, &zero, sizeof st), 0);
    EXPECT_EQ(gridxdr::leakedNow(), 0);
}

}  // namespace
