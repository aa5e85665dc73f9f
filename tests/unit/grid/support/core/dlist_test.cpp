/*
 * Exercises a circular doubly linked list whose head is itself a link, so an empty list points to
 * itself in both directions. Nodes are calloc'ed items linked through their dLink base; the tests
 * push, insert, remove or pop them and read their order back by walking from the head. The death
 * tests at the end check the exact assertion text for a broken list and for null arguments.
 */
#include "grid/support/core/dlist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct item : dLink {
    int v;
};

// Uses calloc because the tests release nodes with std::free; the links start out null.
item* mk(int v)
{
    item* i = static_cast<item*>(std::calloc(1, sizeof(item)));
    i->v = v;
    return i;
}

// Null maps to -1, a value no test gives to a node.
int valueOf(dLink* p)
{
    return p != nullptr ? static_cast<item*>(p)->v : -1;
}

// Values from the first node to the last.
std::vector<int> forward(dList* l)
{
    // The walk ends on returning to the head, not at a null link, so an empty list gives an empty
    // vector.
    std::vector<int> out;
    for (dLink* p = l->next; p != l; p = p->next)
        out.push_back(valueOf(p));
    return out;
}

TEST(DList, CreateKeepsACopyOfTheName)
{
    std::string name = "ulist";
    dList* l = dlCreate(name.c_str());
    // Changing the source afterwards would show in l->name if the list had kept just the pointer.
    name[0] = 'X';
    EXPECT_STREQ(l->name, "ulist");
    EXPECT_EQ(l->count, 0);
    EXPECT_EQ(l->next, l);
    EXPECT_EQ(l->back, l);
    dlFree(l, nullptr);
    dlFree(nullptr, nullptr);
}

TEST(DList, PushFrontThenPopFromEitherEnd)
{
    const char* ends[] = {"front", "back"};
    for (const char* end : ends) {
        SCOPED_TRACE(end);
        dList* l = dlCreate("t");
        item* a = mk(1);
        item* b = mk(2);
        item* c = mk(3);
        EXPECT_EQ(dlPushFront(l, a), 0);
        dlPushFront(l, b);
        dlPushFront(l, c);
        EXPECT_EQ(l->count, 3);
        std::vector<int> got;
        for (;;) {
            // Nodes pushed to the front as 1, 2, 3 leave the front as 3, 2, 1 and the back as 1,
            // 2, 3. Popped nodes belong to the caller, hence the free below.
            dLink* p = std::string(end) == "front" ? dlPopFront(l) : dlPopBack(l);
            if (p == nullptr)
                break;
            got.push_back(valueOf(p));
            std::free(p);
        }
        EXPECT_EQ(got, (std::string(end) == "front" ? std::vector<int>{3, 2, 1} : std::vector<int>{1, 2, 3}));
        EXPECT_EQ(l->count, 0);
        dlFree(l, nullptr);
    }
}

TEST(DList, EmptyListsGiveNothingAndKeepTheirCount)
{
    dList* l = dlCreate("t");
    EXPECT_EQ(dlPopBack(l), nullptr);
    EXPECT_EQ(dlPopFront(l), nullptr);
    EXPECT_EQ(l->count, 0);
    item stray{};
    stray.next = &stray;
    stray.back = &stray;
    EXPECT_EQ(dlRemove(l, &stray), nullptr);  // count 0: nothing done
    EXPECT_EQ(stray.next, &stray);
    EXPECT_EQ(l->count, 0);
    dlFree(l, nullptr);
}

TEST(DList, InsertBeforeRemoveAndPushBack)
{
    dList* l = dlCreate("t");
    item* a = mk(1);
    item* c = mk(3);
    EXPECT_EQ(dlPushBack(l, a), 0);
    dlPushBack(l, c);
    item* b = mk(2);
    // The expected 3 equals the number of nodes once b is linked in.
    EXPECT_EQ(dlInsertBefore(l, c, b), 3);
    EXPECT_EQ(forward(l), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(dlRemove(l, b), b);
    EXPECT_EQ(l->count, 2);
    EXPECT_EQ(forward(l), (std::vector<int>{1, 3}));
    // b is no longer linked, so freeing the list cannot reach it.
    std::free(b);
    dlFree(l, nullptr);
}

// At namespace scope so that the destructor lambda can count without a capture.
int freed = 0;

TEST(DList, FreePassesEveryNodeToTheDestructor)
{
    dList* l = dlCreate("t");
    for (int i = 0; i < 5; ++i)
        dlPushBack(l, mk(i));
    freed = 0;
    dlFree(l, [](void* p) {
        ++freed;
        std::free(p);
    });
    EXPECT_EQ(freed, 5);
}

// The sign of the difference gives the order; arg points to a counter that proves the argument is
// handed through.
int byValue(dLink* a, dLink* b, void* arg)
{
    ++*static_cast<int*>(arg);
    return valueOf(a) - valueOf(b);
}

TEST(DList, InsertSortedLinksAfterTheLastNodeNotBelow)
{
    EXPECT_EQ(dlInsertSorted(nullptr, nullptr, nullptr, byValue), -1);
    dList* l = dlCreate("t");
    int calls = 0;
    // Walking from the last node: the node goes behind the first node it does
    // not exceed, so the list keeps the largest first.
    for (int v : {5, 9, 2, 7, 5, 1}) {
        // 9 exceeds 5 and goes first; 2 goes behind 5; 7 passes 2 and 5 and stops behind 9. The
        // second 5 passes 2 and stops behind the first 5, so equal values keep their order of
        // insertion.
        item* n = mk(v);
        EXPECT_EQ(dlInsertSorted(l, n, &calls, byValue), 0);
    }
    EXPECT_EQ(forward(l), (std::vector<int>{9, 7, 5, 5, 2, 1}));
    EXPECT_GT(calls, 0);
    EXPECT_EQ(l->count, 6);
    dlFree(l, nullptr);
}

TEST(DListDeathTest, BrokenListsAndMissingArgumentsStopTheProcess)
{
    // This style runs the test binary anew for each death statement. The expected texts are
    // regular expressions, which is why their dots are escaped.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(dlCreate(nullptr), "Assertion failed: L->name, file \\.\\./list, line 16\n");
    EXPECT_DEATH(
        {
            dList* l = dlCreate("t");
            item a{};
            dlPushBack(l, &a);
            l->next = l;  // empty by its first link, not by its last
            dlPopFront(l);
        },
        "Assertion failed: h->back == h, file \\.\\./list, line 123\n");
    EXPECT_DEATH(dlPushBack(nullptr, nullptr), "Assertion failed: h && e, file \\.\\./list, line 63\n");
    EXPECT_DEATH(
        {
            dList* l = dlCreate("t");
            dlInsertBefore(l, l, nullptr);
        },
        "Assertion failed: h && e && e2, file \\.\\./list, line 44\n");
}

} // namespace
