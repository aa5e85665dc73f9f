/*
 * Exercises a singly linked list whose nodes come from a shared pool that refills in blocks of
 * 1024. In the head, count is the number of elements, next the first node and ptr the last node,
 * which lets an append skip the walk. The tests therefore check that ptr stays right after every
 * kind of removal, since a stale one would send the next append to the wrong node. Pool tests
 * follow the free count, also with several threads at work.
 */
#include "grid/support/core/link.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace {

// The lists hold addresses of these slots; the stored numbers are never read. Subtracting the
// array start turns an element back into its index.
int vals[10];

std::vector<int> elements(link_t* l)
{
    std::vector<int> out;
    link_t* cur;
    linkIterInit(l, &cur);
    // Null marks the end of the walk, so a null element could not be told from the end.
    for (void* e = linkIterNext(&cur); e != nullptr; e = linkIterNext(&cur))
        out.push_back(static_cast<int>(static_cast<int*>(e) - vals));
    return out;
}

// Needs a process in which nothing has used the pool before, as the exact counts start from zero.
TEST(LinkPool, RefillsWith1024NodesWhenEmpty)
{
    // This process has taken no node yet.
    ASSERT_EQ(linkPoolFreeCount_(), 0);
    std::vector<link_t*> taken;
    taken.push_back(linkPoolGet());
    // The refill brings 1024 nodes and one is handed out at once.
    EXPECT_EQ(linkPoolFreeCount_(), 1023);
    while (taken.size() < 1024)
        taken.push_back(linkPoolGet());
    EXPECT_EQ(linkPoolFreeCount_(), 0);
    link_t* n = linkPoolGet();  // the 1025th
    ASSERT_NE(n, nullptr);
    taken.push_back(n);
    EXPECT_EQ(linkPoolFreeCount_(), 1023);
    for (link_t* t : taken) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->count, 0);
        EXPECT_EQ(t->ptr, nullptr);
        EXPECT_EQ(t->next, nullptr);
    }
    // A node given back comes out again zeroed.
    taken[0]->count = 7;
    taken[0]->ptr = vals;
    linkPoolPut(taken[0]);
    EXPECT_EQ(linkPoolFreeCount_(), 1024);
    link_t* again = linkPoolGet();
    // The same node comes back, so taken still lists every node once and the loop below returns
    // none twice.
    EXPECT_EQ(again, taken[0]);
    EXPECT_EQ(again->count, 0);
    EXPECT_EQ(again->ptr, nullptr);
    for (link_t* t : taken)
        linkPoolPut(t);
    // Two refills of 1024: 1025 nodes returned plus the 1023 that were free.
    EXPECT_EQ(linkPoolFreeCount_(), 2048);
}

TEST(LinkPool, ThreadsTakingAndGivingKeepTheCount)
{
    link_t* warm = linkPoolGet();  // the first refill
    linkPoolPut(warm);
    const int start = linkPoolFreeCount_();
    constexpr int nThreads = 8;
    std::latch go(nThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < nThreads; ++i)
        threads.emplace_back([&] {
            go.arrive_and_wait();
            for (int round = 0; round < 200; ++round) {
                link_t* l = linkCreate();
                for (int k = 0; k < 10; ++k)
                    linkAppend(l, &vals[k]);
                linkFree(l);
            }
        });
    // The count is meaningful only once no thread holds nodes any more.
    for (auto& t : threads)
        t.join();
    // Every node came back; refills may have added more.
    EXPECT_EQ((linkPoolFreeCount_() - start) % 1024, 0);
    // The remainder alone would also accept a pool that had lost exactly 1024 nodes.
    EXPECT_GE(linkPoolFreeCount_(), start);
}

TEST(LinkList, PushAppendPopAndTheLastNode)
{
    link_t* l = linkCreate();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(linkPush(nullptr, &vals[0]), -1);
    EXPECT_EQ(linkPushChecked(nullptr, &vals[0]), -1);
    EXPECT_EQ(linkAppend(nullptr, &vals[0]), -1);
    // Pushing 2 and then 1 puts 1 in front, and appending 3 puts it last, which gives 1, 2, 3.
    EXPECT_EQ(linkPush(l, &vals[2]), 0);
    EXPECT_EQ(linkPushChecked(l, &vals[1]), 0);
    EXPECT_EQ(linkAppend(l, &vals[3]), 0);
    EXPECT_EQ(l->count, 3);
    EXPECT_EQ(elements(l), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(linkFirst(l), &vals[1]);
    EXPECT_EQ(linkPop(l), &vals[1]);
    EXPECT_EQ(linkPopLast(l), &vals[3]);
    EXPECT_EQ(l->count, 1);
    // The one element left: popping it clears the last-node pointer too, so an
    // append becomes the first element as well.
    EXPECT_EQ(linkPopLast(l), &vals[2]);
    EXPECT_EQ(l->ptr, nullptr);
    EXPECT_EQ(l->next, nullptr);
    EXPECT_EQ(linkPopLast(l), nullptr);
    EXPECT_EQ(linkPop(l), nullptr);
    EXPECT_EQ(linkAppend(l, &vals[4]), 0);
    EXPECT_EQ(linkFirst(l), &vals[4]);
    EXPECT_EQ(linkPop(l), &vals[4]);
    // Popping the one element from the front must clear the last-node pointer too; otherwise the
    // append below would link to a node already given back.
    EXPECT_EQ(l->ptr, nullptr);
    EXPECT_EQ(linkAppend(l, &vals[5]), 0);
    EXPECT_EQ(elements(l), (std::vector<int>{5}));
    EXPECT_EQ(linkPop(nullptr), nullptr);
    EXPECT_EQ(linkPopLast(nullptr), nullptr);
    EXPECT_EQ(linkFirst(nullptr), nullptr);
    linkFree(l);
    linkFree(nullptr);
}

TEST(LinkList, RemoveFindAndSortedInsert)
{
    link_t* l = linkCreate();
    // Orders by position in vals; the context argument is not used.
    auto byIndex = [](void* a, void* b, void*) {
        return static_cast<int>(static_cast<int*>(a) - static_cast<int*>(b));
    };
    for (int i : {4, 1, 7, 3, 9, 1})
        EXPECT_EQ(linkInsertSorted(l, &vals[i], nullptr, byIndex), 0);
    EXPECT_EQ(elements(l), (std::vector<int>{1, 1, 3, 4, 7, 9}));
    EXPECT_EQ(linkInsertSorted(nullptr, &vals[0], nullptr, byIndex), -1);
    EXPECT_EQ(linkFind(l, &vals[7]), &vals[7]);
    EXPECT_EQ(linkFind(l, &vals[8]), nullptr);
    EXPECT_EQ(linkRemove(l, &vals[9]), &vals[9]);  // the last: the head's last node moves back
    EXPECT_EQ(linkRemove(l, &vals[8]), nullptr);
    EXPECT_EQ(linkRemove(l, &vals[1]), &vals[1]);  // only the first of the two
    EXPECT_EQ(elements(l), (std::vector<int>{1, 3, 4, 7}));
    EXPECT_EQ(l->count, 4);
    // Shows that removing 9 moved the last-node pointer back to 7: the new element lands behind 7,
    // and the two pops return it and then 7.
    EXPECT_EQ(linkAppend(l, &vals[0]), 0);
    EXPECT_EQ(linkPopLast(l), &vals[0]);
    EXPECT_EQ(linkPopLast(l), &vals[7]);
    linkFree(l);
    link_t* cur;
    linkIterInit(nullptr, &cur);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(linkIterNext(&cur), nullptr);
}

TEST(LinkListDeathTest, AppendToAListWhoseLastNodeHasASuccessorStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The push puts the node of vals[1] in front of that of vals[0], so l->next is a node with a
    // successor. Naming it as the last one breaks the rule that append asserts before it links.
    EXPECT_DEATH(
        {
            link_t* l = linkCreate();
            linkAppend(l, &vals[0]);
            linkPush(l, &vals[1]);
            l->ptr = l->next;  // the "last" node now has a successor
            linkAppend(l, &vals[2]);
        },
        "Assertion failed: head->ptr == NULL \\|\\| \\(\\(link_t\\*\\)\\(head->ptr\\)\\)->next == NULL, "
        "file \\.\\./link, line 225\n");
}

} // namespace
