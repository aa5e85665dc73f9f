/*
 * Checks the list's search by key on heap-allocated ints: the caller's compare function decides
 * what matches, and a list made without one finds nothing.
 */
#include "base/util/list.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Returns 0 on a match and 1 otherwise, as memcmp does for equal data, hence != and not ==.
int cmpInt(const void* key, const void* data, void*) { return *static_cast<const int*>(key) != *static_cast<const int*>(data); }

TEST(Lists, FindWalksFromTheHeadAndNeedsACompareFunction)
{
    listHdr* list = nullptr;
    ASSERT_EQ(listCreate_(&list, cmpInt, nullptr), 0);
    for (int v : {4, 7, 9}) {
        int* p = static_cast<int*>(std::malloc(sizeof(int)));
        *p = v;
        ASSERT_EQ(listAppend_(p, list), 0);
    }
    int key = 7;
    listNode* n = listFind_(nullptr, &key, list);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(*static_cast<int*>(n->data), 7);
    // Unlinks 7, so the same search then fails and 9 follows 4 directly.
    listFreeNode_(n, list);
    EXPECT_EQ(listFind_(nullptr, &key, list), nullptr);
    EXPECT_EQ(*static_cast<int*>(list->head->forw->forw->data), 9);  // 4 then 9
    listDestroy_(list);

    listHdr* plain = nullptr;
    ASSERT_EQ(listCreate_(&plain, nullptr, nullptr), 0);
    ASSERT_EQ(listAppend_(nullptr, plain), 0);
    EXPECT_EQ(listFind_(nullptr, &key, plain), nullptr);
    listDestroy_(plain);
}

} // namespace
