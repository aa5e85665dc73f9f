// The record operations of the kernel API: constructors, destructors in their
// stated forms and deep copies, one table of cases.
#include "grid/support/xdr/reccopy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "grid/support/xdr/adminrec.h"
#include "grid/support/xdr/recfree.h"
#include "tests/unit/grid/xdrharness.h"

namespace {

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

struct OpCase {
    const char* name;
    std::function<void()> run;
};

const OpCase opCases[] = {
    {"freeOp82EntryList of two records releases ten texts and the array",
     [] {
         fiveStringsList list{2, static_cast<fiveStrings*>(calloc(2, sizeof(fiveStrings)))};
         for (int i = 0; i < 2; ++i) {
             fiveStrings& r = list.items[i];
             char** t = texts({"a", "b", "c", "d", "e"});
             r = {t[0], t[1], t[2], t[3], t[4], i};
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
         pux_freeintstrings(&items, 0);  // nothing for a count of 0
         EXPECT_STREQ(items[1].text, "b");
         pux_freeintstrings(&items, 2);
         pux_freeintstrings(nullptr, 2);
         expectNothingLeft();
     }},
    {"copyTypedValue of a text is independent",
     [] {
         char text[] = "blue";
         typedValue src{tvString, {}};
         src.v.str = text;
         typedValue copy{};
         ASSERT_EQ(copyTypedValue(&copy, &src), 0);
         EXPECT_EQ(copy.tag, tvString);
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
         memset(&copy, 0x5A, sizeof copy);
         ASSERT_EQ(copyTypedValue(&copy, &src), 0);
         EXPECT_EQ(copy.tag, tvDouble);
         EXPECT_EQ(memcmp(&copy.v, &src.v, 8), 0);
     }},
    {"copyAttributeList duplicates names and values",
     [] {
         char name[] = "colour";
         char value[] = "red";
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
         freeHostStateEvent(c);
         free(c);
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
         EXPECT_EQ(copyHostStateEvent(nullptr), nullptr);
         EXPECT_EQ(copyTypedValue(nullptr, nullptr), 0);
         EXPECT_EQ(copyAttributeList(nullptr, nullptr), 0);
         EXPECT_EQ(copyNameCount(nullptr, nullptr), 0);
     }},
    {"pux_malloc gives a block the destructors can free",
     [] {
         char* t = static_cast<char*>(pux_malloc(4));
         ASSERT_NE(t, nullptr);
         strcpy(t, "abc");
         auto** arr = static_cast<char**>(pux_malloc(sizeof(char*)));
         arr[0] = t;
         pux_freetexts(&arr, 1);
         expectNothingLeft();
     }},
};

TEST(RecordOperations, Table)
{
    for (const auto& c : opCases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

}  // namespace
