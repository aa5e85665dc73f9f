/*
 * Exercises a growable array of pointers whose handle is the address of its first element, with
 * capacity and element size in a header reached through vecHead. Appends and inserts take the
 * handle's address because growth can move the block; reads, clearing and removals take the handle
 * itself.
 */
#include "grid/support/core/vec.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Elements are addresses in this array, so subtracting its start turns a stored pointer back into
// a small index to compare.
int vals[40];

std::vector<int> contents(void* v)
{
    std::vector<int> out;
    void** data = static_cast<void**>(v);
    for (int i = 0; i < vecCount(v); ++i)
        out.push_back(static_cast<int>(static_cast<int*>(data[i]) - vals));
    return out;
}

TEST(Vec, OnlyPointerSizedElements)
{
    for (int size : {0, 1, 4, 16, -8}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(vecCreate(size), nullptr);
    }
    void* v = vecCreate(sizeof(void*));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(vecHead(v)->capacity, 10);
    EXPECT_EQ(vecHead(v)->elemSize, static_cast<int32_t>(sizeof(void*)));
    EXPECT_EQ(vecCount(v), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % alignof(void*), 0u);
    EXPECT_EQ(vecFree(v), 0);
    EXPECT_EQ(vecFree(nullptr), 0);
}

TEST(Vec, DoublesAtTheEleventhAppend)
{
    // Capacity goes 10, 20, 40: the 11th append doubles it first, the 21st again.
    void* v = vecCreate(sizeof(void*));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(vecAppend(&v, &vals[i]), i + 1);
    EXPECT_EQ(vecHead(v)->capacity, 10);
    EXPECT_EQ(vecAppend(&v, &vals[10]), 11);
    EXPECT_EQ(vecHead(v)->capacity, 20);
    for (int i = 11; i < 21; ++i)
        vecAppend(&v, &vals[i]);
    EXPECT_EQ(vecHead(v)->capacity, 40);
    std::vector<int> want;
    for (int i = 0; i < 21; ++i)
        want.push_back(i);
    EXPECT_EQ(contents(v), want);  // the elements moved with the block
    vecClear(v);
    EXPECT_EQ(vecCount(v), 0);
    EXPECT_EQ(vecHead(v)->capacity, 40);
    vecFree(v);
}

TEST(Vec, InsertAndRemoveByIndex)
{
    void* v = vecCreate(sizeof(void*));
    // Inserts take the address of the pointer to store, unlike vecAppend, which takes the pointer.
    void* e = &vals[1];
    EXPECT_EQ(vecInsertAt(&v, &e, 0), 1);
    e = &vals[3];
    EXPECT_EQ(vecInsertAt(&v, &e, 1), 2);  // index == count appends
    e = &vals[2];
    EXPECT_EQ(vecInsertAt(&v, &e, 1), 3);
    e = &vals[0];
    EXPECT_EQ(vecInsertAt(&v, &e, 0), 4);
    EXPECT_EQ(vecInsertAt(&v, &e, 5), -1);  // count + 1
    EXPECT_EQ(vecInsertAt(&v, &e, -1), -1);
    e = &vals[4];
    EXPECT_EQ(vecAppendCopy(&v, &e), 5);
    EXPECT_EQ(contents(v), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(vecRemoveAt(v, 5), -1);
    EXPECT_EQ(vecRemoveAt(v, -1), -1);
    // Removal returns the remaining count: dropping index 1 leaves 0, 2, 3, 4, so index 3 then
    // holds 4.
    EXPECT_EQ(vecRemoveAt(v, 1), 4);
    EXPECT_EQ(vecRemoveAt(v, 3), 3);
    EXPECT_EQ(contents(v), (std::vector<int>{0, 2, 3}));
    vecFree(v);
}

} // namespace
