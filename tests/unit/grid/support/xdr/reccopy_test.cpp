// The record operations of the kernel API: constructors, destructors in their
// stated forms and deep copies, one table of cases.
#include "grid/support/xdr/reccopy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "grid/support/xdr/adminrec.h"
#include "grid/support/xdr/allocgrant.h"
#include "grid/support/xdr/containerrec.h"
#include "grid/support/xdr/recfree.h"
#include "tests/unit/grid/xdrharness.h"

namespace {

// The array and its texts are separate heap blocks that the caller owns, which is the layout
// pux_freetexts releases. The list must hold no null, because strdup reads each entry.
char** texts(std::initializer_list<const char*> list)
{
    auto** a = static_cast<char**>(calloc(list.size(), sizeof(char*)));
    size_t i = 0;
    for (const char* t : list)
        a[i++] = strdup(t);
    return a;
}

// Every block is released when nothing reachable is left and the sanitizers
// see no leak (the record's pointers are cleared, so a text left behind leaks).
void expectNothingLeft() { EXPECT_EQ(gridxdr::leakedNow(), 0); }

// Record fields are char*, so literals need the cast. Such a text may only stand in a source
// record: writing to it or freeing it is undefined behaviour.
char* t(const char* text) { return const_cast<char*>(text); }

// A grant of one host with one attribute and one placement, in caller storage.
struct GrantSource {
    // The members point at one another (pairs at pair, placements at placement, attrs at attr), so
    // a copied or moved GrantSource would still point into the first object. Build it in place and
    // keep it alive while the grant is in use.
    char* cmds[1] = {t("cmd")};
    containerSpec spec{};
    namePair pair{t("k"), t("v")};
    namePair* pairs[1] = {&pair};
    char* pstrings[1] = {t("s1")};
    msg222Item placement{};
    msg222Item* placements[1] = {&placement};
    nameCount host{t("h1"), 2};
    namedValue attr{t("colour"), {tvString, {}}};
    attributeList attrs{1, &attr};
    allocGrant grant{};
    GrantSource()
    {
        // Must run before the assignments below, since it resets the texts to null and the limits
        // to -1. Afterwards only limitCpu differs, as {10, 20}, and the placement case relies on
        // limitRss still being -1.
        initContainerSpec(&spec);
        spec.first = t("/bin/run");
        spec.strings = {1, cmds};
        spec.limits[limitCpu] = {10, 20};
        placement = {3, t("p1"), t("n1"), 4, 1, pairs, &spec, {1, pstrings}, t("p3")};
        // The text is stored through the union member by name, because the braces on attr's
        // declaration set only the tag and leave the value empty.
        attr.value.v.str = t("red");
        grant = {t("alloc.1"), t("t2"), 1, &host, &attrs, t("t5"), 1, placements};
    }
};

// Runs `body` with puxPeerVersion set to `version`, restoring it afterwards.
template <class F>
void withPeerVersion(int version, F body)
{
    // A failing ASSERT inside `body` returns from the lambda only, so the restore below still runs
    // and later cases see the version they expect.
    const int saved = puxPeerVersion;
    puxPeerVersion = version;
    body();
    puxPeerVersion = saved;
}

// Releases a copied grant as the event's destructor does.
void releaseGrant(allocGrant* g)
{
    // The contents go first, because the routine has to read the record to find them; the struct
    // itself is a separate block. Both cases call this inside withPeerVersion, so the release runs
    // under the same version as the copy.
    xdr_freeRecord(xdr_allocGrant, g, nullptr);
    free(g);
}

// `run` returns void, as the ASSERT macros require. A failed ASSERT therefore ends just that case
// and the table goes on with the next one.
struct OpCase {
    const char* name;
    std::function<void()> run;
};

const OpCase opCases[] = {
    {"freeOp82EntryList of two records releases ten texts and the array",
     [] {
         // The list struct is on the stack and only its array is on the heap, so the function
         // under test must release the contents but not the list itself.
         fiveStringsList list{2, static_cast<fiveStrings*>(calloc(2, sizeof(fiveStrings)))};
         for (int i = 0; i < 2; ++i) {
             fiveStrings& r = list.items[i];
             char** t = texts({"a", "b", "c", "d", "e"});
             r = {t[0], t[1], t[2], t[3], t[4], i};
             // Frees just the pointer array. The five texts now belong to the record, so freeing
             // them here as well would release them twice.
             free(t);
         }
         freeOp82EntryList(&list);
         EXPECT_EQ(list.count, 0);
         EXPECT_EQ(list.items, nullptr);
         expectNothingLeft();
     }},
    {"freeMsg228 with count 0 leaves its array",
     [] {
         auto* entries = static_cast<msg228Entry*>(calloc(1, sizeof(msg228Entry)));
         // A count of 0 beside a non-null array: the count decides, so the pointer stays as it was
         // and the array remains the caller's to free.
         msg228 rec{5, 0, entries};
         freeMsg228(&rec);
         EXPECT_EQ(rec.items, entries);
         free(entries);  // a second release would be reported by the sanitizers
     }},
    {"pux_freetexts with count 0 does nothing",
     [] {
         char** t = texts({"x"});
         pux_freetexts(&t, 0);
         ASSERT_NE(t, nullptr);
         EXPECT_STREQ(t[0], "x");
         // With the true count the text and the array are both released. The calls after it cover
         // a null address and the address of a null array, where the count of 3 must not lead to a
         // read.
         pux_freetexts(&t, 1);
         pux_freetexts(nullptr, 1);
         char** none = nullptr;
         pux_freetexts(&none, 3);
         expectNothingLeft();
     }},
    {"pux_freeintstrings releases each text and the array",
     [] {
         auto* items = static_cast<intString*>(calloc(2, sizeof(intString)));
         items[0] = {1, strdup("a")};
         items[1] = {2, strdup("b")};
         // A count of 0 must leave the array usable. The next line reads items[1] to prove it
         // before the real release.
         pux_freeintstrings(&items, 0);  // nothing for a count of 0
         EXPECT_STREQ(items[1].text, "b");
         pux_freeintstrings(&items, 2);
         pux_freeintstrings(nullptr, 2);
         expectNothingLeft();
     }},
    {"copyTypedValue of a text is independent",
     [] {
         // A writable array rather than a literal, so that the source can be changed after the
         // copy is made.
         char text[] = "blue";
         typedValue src{tvString, {}};
         src.v.str = text;
         typedValue copy{};
         ASSERT_EQ(copyTypedValue(&copy, &src), 0);
         EXPECT_EQ(copy.tag, tvString);
         // ASSERT rather than EXPECT: if the copy shared the source's pointer, going on would pass
         // a stack array to free below.
         ASSERT_NE(copy.v.str, text);
         text[0] = 'g';  // the source changes, the copy does not
         EXPECT_STREQ(copy.v.str, "blue");
         free(copy.v.str);
     }},
    {"copyTypedValue of a double gives the same 8 bytes",
     [] {
         typedValue src{tvDouble, {}};
         src.v.d = -0.0;  // a value whose bytes differ from 0.0's
         typedValue copy{};
         // The filler makes a byte that the copy fails to write differ from the source, which a
         // zeroed target could hide.
         memset(&copy, 0x5A, sizeof copy);
         ASSERT_EQ(copyTypedValue(&copy, &src), 0);
         EXPECT_EQ(copy.tag, tvDouble);
         // Compared as bytes because -0.0 == 0.0 is true, so an ordinary comparison would not
         // notice a lost sign.
         EXPECT_EQ(memcmp(&copy.v, &src.v, 8), 0);
     }},
    {"copyAttributeList duplicates names and values",
     [] {
         char name[] = "colour";
         char value[] = "red";
         // The second item has no name and holds an integer, so the copy has to keep a null name
         // null and must choose by tag whether the value is a text to duplicate.
         namedValue items[2] = {{name, {tvString, {}}}, {nullptr, {tvInt, {}}}};
         items[0].value.v.str = value;
         items[1].value.v.i = 7;
         attributeList src{2, items};
         attributeList copy{};
         ASSERT_EQ(copyAttributeList(&copy, &src), 0);
         ASSERT_EQ(copy.count, 2);
         name[0] = 'C';
         value[0] = 'R';
         EXPECT_STREQ(copy.items[0].name, "colour");
         EXPECT_STREQ(copy.items[0].value.v.str, "red");
         EXPECT_EQ(copy.items[1].name, nullptr);
         EXPECT_EQ(copy.items[1].value.v.i, 7);
         xdr_freeRecord(xdr_attributeList, &copy, nullptr);
         attributeList empty{0, nullptr};
         // A count of 3 with a pointer that was never allocated. The copy must overwrite both
         // fields without reading or freeing what the target held, so a caller has to release an
         // old list before copying over it.
         copy = {3, reinterpret_cast<namedValue*>(8)};
         ASSERT_EQ(copyAttributeList(&copy, &empty), 0);
         EXPECT_EQ(copy.count, 0);
         EXPECT_EQ(copy.items, nullptr);
         expectNothingLeft();
     }},
    {"copyNameCount",
     [] {
         nameCount src{const_cast<char*>("cpu"), 4};
         nameCount copy{};
         ASSERT_EQ(copyNameCount(&copy, &src), 0);
         EXPECT_NE(copy.name, src.name);
         EXPECT_STREQ(copy.name, "cpu");
         EXPECT_EQ(copy.number, 4);
         free(copy.name);
     }},
    {"copyHostStateEvent copies every field into separate texts",
     [] {
         char host[] = "hostA";
         // text1 is null to show that a missing text stays null in the copy instead of becoming an
         // empty string.
         hostStateEvent ev{host, hostStateUnavail, nullptr, const_cast<char*>("b"), const_cast<char*>("c"), 3};
         hostStateEvent* c = copyHostStateEvent(&ev);
         ASSERT_NE(c, nullptr);
         host[0] = 'X';
         EXPECT_STREQ(c->hostName, "hostA");
         EXPECT_EQ(c->status, hostStateUnavail);
         EXPECT_EQ(c->text1, nullptr);
         EXPECT_STREQ(c->text3, "c");
         EXPECT_NE(c->text3, ev.text3);
         EXPECT_EQ(c->number, 3);
         // This destructor releases the texts but not the struct, so the free that follows is
         // needed. freeAllocResourceList further down takes the event's own block as well.
         freeHostStateEvent(c);
         free(c);
         expectNothingLeft();
     }},
    {"newContainerSpec has its 16 limits -1 and null texts",
     [] {
         containerSpec* spec = newContainerSpec();
         ASSERT_NE(spec, nullptr);
         for (const puxRlimit& lim : spec->limits) {
             EXPECT_EQ(lim.soft, -1);
             EXPECT_EQ(lim.hard, -1);
         }
         EXPECT_EQ(spec->first, nullptr);
         EXPECT_EQ(spec->second, nullptr);
         EXPECT_EQ(spec->third, nullptr);
         EXPECT_EQ(spec->fourth, nullptr);
         EXPECT_EQ(spec->strings.strings, nullptr);
         // Releases the spec's own block too, so no free follows. It must therefore be given a
         // heap spec, never one like `mine` below, which is on the stack.
         freeContainerSpec(spec);
         containerSpec mine;
         // Filled with 0x5A so that a field the initialiser skips shows up as rubbish rather than
         // passing as a null pointer.
         memset(&mine, 0x5A, sizeof mine);
         initContainerSpec(&mine);
         EXPECT_EQ(mine.first, nullptr);
         EXPECT_EQ(mine.limits[limitAs].hard, -1);
     }},
    {"the initialisers of the container records",
     [] {
         // Zeroed storage is enough here because the expected value is -1.0. The procInfo below
         // expects zeros and nulls as well, so it starts from a 0x5A fill instead.
         containerUsage usage{};
         initContainerUsage(&usage);
         for (double v : usage.values)
             EXPECT_EQ(v, -1.0);
         procInfo proc;
         memset(&proc, 0x5A, sizeof proc);
         initProcInfo(&proc);
         for (int32_t v : proc.ints)
             EXPECT_EQ(v, -1);
         EXPECT_EQ(proc.entryCount, 0);
         EXPECT_EQ(proc.entries, nullptr);
         EXPECT_EQ(proc.intList, nullptr);
         EXPECT_EQ(proc.fifth, 0);
     }},
    {"assignProcInfo from a source without entries empties the target",
     [] {
         procInfo target{};
         initProcInfo(&target);
         target.entryCount = 2;
         // The target owns two heap arrays before the assignment. Assigning must release them, or
         // the check at the end of the case finds them still allocated.
         target.entries = static_cast<procInfoEntry*>(calloc(2, sizeof(procInfoEntry)));
         target.intCount = 1;
         target.intList = static_cast<int32_t*>(calloc(1, sizeof(int32_t)));
         int32_t ints[] = {7, 8};
         procInfo source{{1, 2, 3, 4}, 0, nullptr, 2, ints, 5};
         // Unlike copyAttributeList, this treats the target as a live record: the old entries are
         // dropped, and the two ints {7, 8} replace the single old one in a new block. The target
         // must therefore be initialised first.
         ASSERT_EQ(assignProcInfo(&target, &source), 0);
         EXPECT_EQ(target.entryCount, 0);
         EXPECT_EQ(target.entries, nullptr);
         ASSERT_EQ(target.intCount, 2);
         EXPECT_NE(target.intList, ints);
         EXPECT_EQ(target.intList[1], 8);
         EXPECT_EQ(target.ints[3], 4);
         EXPECT_EQ(target.fifth, 5);
         procInfoEntry entries[] = {{{1, 2, 3, 4}}};
         procInfo withEntries{{0, 0, 0, 0}, 1, entries, 0, nullptr, 0};
         // The reverse case: the source now has entries but no ints. The target gains one entry
         // block of its own and its copy of {7, 8} is released.
         ASSERT_EQ(assignProcInfo(&target, &withEntries), 0);
         ASSERT_EQ(target.entryCount, 1);
         EXPECT_NE(target.entries, entries);
         EXPECT_EQ(target.entries[0].values[2], 3);
         EXPECT_EQ(target.intList, nullptr);  // a source without ints empties the list
         // The entries are the only block the target still owns, as the list was emptied by the
         // second assignment.
         free(target.entries);
         expectNothingLeft();
     }},
    {"copyAllocGrant under 0x10205 copies no placements",
     [] {
         GrantSource src;
         // The version just below the 0x10206 of the next case. The source still has one
         // placement, yet the copy must report a count of 0 and a null array while the other
         // fields are copied in full.
         withPeerVersion(0x10205, [&] {
             allocGrant* c = copyAllocGrant(&src.grant);
             ASSERT_NE(c, nullptr);
             EXPECT_STREQ(c->id, "alloc.1");
             EXPECT_NE(c->id, src.grant.id);
             ASSERT_EQ(c->hostCount, 1);
             EXPECT_STREQ(c->hosts[0].name, "h1");
             EXPECT_STREQ(c->attrs[0].items[0].value.v.str, "red");
             EXPECT_STREQ(c->text5, "t5");
             EXPECT_EQ(c->placementCount, 0);
             EXPECT_EQ(c->placements, nullptr);
             releaseGrant(c);
         });
         expectNothingLeft();
     }},
    {"copyAllocGrant under 0x10206 copies the placements",
     [] {
         GrantSource src;
         withPeerVersion(0x10206, [&] {
             allocGrant* c = copyAllocGrant(&src.grant);
             ASSERT_NE(c, nullptr);
             ASSERT_EQ(c->placementCount, 1);
             const msg222Item* p = c->placements[0];
             // Stops the case if the placement is shared with the source, because releaseGrant
             // would then free part of a stack object.
             ASSERT_NE(p, &src.placement);
             EXPECT_EQ(p->int2, 4);
             EXPECT_STREQ(p->text3, "p3");
             ASSERT_EQ(p->pairCount, 1);
             // The copy must be deep at each level: the pair, the spec and their texts are new
             // blocks, not pointers into the source.
             EXPECT_NE(p->pairs[0], &src.pair);
             EXPECT_STREQ(p->pairs[0]->second, "v");
             ASSERT_NE(p->spec, &src.spec);
             EXPECT_STREQ(p->spec->first, "/bin/run");
             EXPECT_STREQ(p->spec->strings.strings[0], "cmd");
             EXPECT_EQ(p->spec->limits[limitCpu].hard, 20);
             // A limit the source never set. It has to arrive as the initialiser's -1, which shows
             // that the whole array is carried over and not just the entry for limitCpu.
             EXPECT_EQ(p->spec->limits[limitRss].soft, -1);
             EXPECT_STREQ(p->strings.strings[0], "s1");
             releaseGrant(c);
         });
         expectNothingLeft();
     }},
    {"copyContainerSpec and copyMsg222Item copy every field",
     [] {
         GrantSource src;
         containerSpec* spec = newContainerSpec();
         // Fills a spec the caller has already made and returns 0 on success, unlike the event and
         // grant copies, which allocate the record and return it.
         ASSERT_EQ(copyContainerSpec(spec, &src.spec), 0);
         EXPECT_NE(spec->first, src.spec.first);
         EXPECT_EQ(memcmp(spec->limits, src.spec.limits, sizeof spec->limits), 0);
         freeContainerSpec(spec);
         // Deliberately left uninitialised: the copy must write the fields without reading or
         // releasing earlier contents.
         msg222Item item;
         ASSERT_EQ(copyMsg222Item(&item, &src.placement), 0);
         EXPECT_STREQ(item.text1, "p1");
         EXPECT_EQ(item.int1, 3);
         // The copy is the caller's record: release its contents.
         auto* heap = static_cast<msg222Item*>(malloc(sizeof item));
         // A shallow move into a heap block, needed because freeMsg222Item also frees the record
         // itself. From here `heap` owns the texts and `item` must not be released as well.
         memcpy(heap, &item, sizeof item);
         freeMsg222Item(heap);
         expectNothingLeft();
     }},
    {"copyAllocEvent gives a separate text; copyContainerStateEvent every field",
     [] {
         nameCount hosts[] = {{t("h1"), 1}, {t("h2"), 2}};
         // One entry with two hosts, so the copy has to follow two nested arrays. The checks below
         // look at the second host's name to show that the inner loop runs to its end.
         allocHosts items[] = {{t("a1"), t("x"), 5, 2, hosts}};
         allocEvent ev{1, items, t("why"), 9};
         allocEvent* c = copyAllocEvent(&ev);
         ASSERT_NE(c, nullptr);
         EXPECT_STREQ(c->text, "why");
         EXPECT_NE(c->text, ev.text);
         ASSERT_EQ(c->count, 1);
         EXPECT_STREQ(c->items[0].hosts[1].name, "h2");
         EXPECT_NE(c->items[0].hosts, hosts);
         EXPECT_EQ(c->number, 9);
         // Releases the event, its nested arrays and the event's own block in one call, so `c`
         // must not be used or freed afterwards.
         freeAllocResourceList(c);
         containerStateEvent cev{t("c.1"), 3, t("a"), nullptr, 4, 5};
         containerStateEvent* cc = copyContainerStateEvent(&cev);
         ASSERT_NE(cc, nullptr);
         EXPECT_STREQ(cc->id, "c.1");
         EXPECT_NE(cc->id, cev.id);
         EXPECT_EQ(cc->text2, nullptr);
         EXPECT_EQ(cc->int2, 5);
         freeContainerStateEvent(cc);
         free(cc);
         expectNothingLeft();
     }},
    {"the further destructors of the container and allocation records",
     [] {
         // calloc leaves the fields not set here null, so each destructor in this case also has to
         // pass over missing members. None is followed by a free: each releases the record's own
         // block.
         auto* info = static_cast<containerInfo*>(calloc(1, sizeof(containerInfo)));
         info->id = strdup("c1");
         info->text21 = strdup("last");
         info->spec = newContainerSpec();
         freeContainerRecord(info);
         auto* req = static_cast<startContainerReq*>(calloc(1, sizeof(startContainerReq)));
         req->text1 = strdup("a");
         req->spec = newContainerSpec();
         // The token is a counted block, not a terminated text, so its bytes can stay unset:
         // releasing it needs only the pointer.
         req->token = static_cast<char*>(malloc(3));
         req->tokenLength = 3;
         freeStartContainerReq(req);
         auto* holder = static_cast<signalContainerReply*>(calloc(1, sizeof(signalContainerReply)));
         holder->text = strdup("x");
         freeTextRecord(holder);
         auto* spec = static_cast<allocSpec*>(calloc(1, sizeof(allocSpec)));
         spec->text2 = strdup("b");
         freeAllocSpec(spec);
         // The first element stays empty and the second holds a text and a nested spec, so the
         // loop must cope with an empty record and still reach the last one. The caller's pointer
         // is then cleared.
         auto* allocs = static_cast<allocInfo*>(calloc(2, sizeof(allocInfo)));
         allocs[1].text1 = strdup("i");
         allocs[1].spec = static_cast<allocSpec*>(calloc(1, sizeof(allocSpec)));
         pux_freeallocs(&allocs, 2);
         EXPECT_EQ(allocs, nullptr);
         auto* m221 = static_cast<msg221*>(calloc(1, sizeof(msg221)));
         m221->text = strdup("t");
         freeMsg221(m221);
         expectNothingLeft();
     }},
    {"every operation accepts null",
     [] {
         freeNamePair(nullptr);
         freeNamePair2(nullptr);
         freeIntStringPair(nullptr);
         freeStringVector(nullptr);
         pux_freetexts(nullptr, 0);
         pux_freeintstrings(nullptr, 0);
         // Copies that return a record give null for a null source, while those that fill a target
         // return 0, their success value, and do nothing.
         EXPECT_EQ(copyHostStateEvent(nullptr), nullptr);
         EXPECT_EQ(copyTypedValue(nullptr, nullptr), 0);
         EXPECT_EQ(copyAttributeList(nullptr, nullptr), 0);
         EXPECT_EQ(copyNameCount(nullptr, nullptr), 0);
         freeStartContainerReq(nullptr);
         freeTextRecord(nullptr);
         freeContainerRecord(nullptr);
         freeMsg221(nullptr);
         freeAllocSpec(nullptr);
         freeAllocInfo(nullptr);
         pux_freeallocs(nullptr, 1);
         freeAllocList(nullptr);
         initContainerSpec(nullptr);
         initContainerUsage(nullptr);
         initProcInfo(nullptr);
         EXPECT_EQ(assignProcInfo(nullptr, nullptr), 0);
         EXPECT_EQ(copyContainerStateEvent(nullptr), nullptr);
         EXPECT_EQ(copyAllocEvent(nullptr), nullptr);
         EXPECT_EQ(copyAllocGrant(nullptr), nullptr);
         EXPECT_EQ(copyAllocHosts(nullptr, nullptr), 0);
         EXPECT_EQ(copyContainerSpec(nullptr, nullptr), 0);
         EXPECT_EQ(copyMsg222Item(nullptr, nullptr), 0);
     }},
    {"pux_malloc gives a block the destructors can free",
     [] {
         // Four bytes hold "abc" and its terminator exactly. The text and the array both come from
         // pux_malloc, so pux_freetexts must release them with the matching allocator.
         char* t = static_cast<char*>(pux_malloc(4));
         ASSERT_NE(t, nullptr);
         strcpy(t, "abc");
         auto** arr = static_cast<char**>(pux_malloc(sizeof(char*)));
         arr[0] = t;
         pux_freetexts(&arr, 1);
         expectNothingLeft();
     }},
};

// One test runs the cases in table order. The trace adds the case's name to a failure message,
// which would otherwise give only a line in the table.
TEST(RecordOperations, Table)
{
    for (const auto& c : opCases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

}  // namespace
