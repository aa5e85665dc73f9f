/*
 * Checks that a bit set grows on demand, refuses negative bits and yields an independent
 * duplicate. Each test builds its own set, reads the words, members and map fields directly beside
 * the calls, and frees what it created.
 */
#include "grid/support/core/bitset.h"

#include <gtest/gtest.h>

namespace {

TEST(BitSet, GrowsToHoldALargeBitAndKeepsTheOldOnes)
{
    bitSet* s = bsCreate(0);
    EXPECT_EQ(s->words, 8u);
    EXPECT_EQ(bsAdd(s, 5), 0);
    EXPECT_EQ(bsAdd(s, 255), 0);  // the last bit of 8 words: no growth
    EXPECT_EQ(s->words, 8u);
    EXPECT_EQ(bsIsMember(s, 1000), 0);
    EXPECT_EQ(bsAdd(s, 1000), 0);
    // A word holds 32 bits, so bit 1000 falls in word 31 (1000 / 32) and needs 32 words; the first
    // 8 words end at bit 255.
    EXPECT_EQ(s->words, 32u);
    for (int bit : {5, 255, 1000}) {
        SCOPED_TRACE(bit);
        EXPECT_NE(bsIsMember(s, bit), 0);
    }
    // 1023 is the last bit of the 32 words, while 1024 and 100000 lie beyond the map and must read
    // as absent.
    for (int bit : {0, 4, 6, 256, 999, 1001, 1023, 1024, 100000}) {
        SCOPED_TRACE(bit);
        EXPECT_EQ(bsIsMember(s, bit), 0);
    }
    EXPECT_EQ(s->members, 3);
    bsRemove(s, 255);
    EXPECT_EQ(bsIsMember(s, 255), 0);
    EXPECT_EQ(s->members, 2);
    bsRemove(s, 5000);  // outside the map: nothing
    EXPECT_EQ(s->members, 2);
    bsFree(s);
    bsFree(nullptr);
}

TEST(BitSet, NegativeBitsAreNeverMembers)
{
    bitSet* s = bsCreate(2);
    EXPECT_EQ(s->words, 2u);
    EXPECT_EQ(bsAdd(s, -1), -1);
    EXPECT_EQ(bsIsMember(s, -1), 0);
    bsRemove(s, -32);
    EXPECT_EQ(s->members, 0);
    EXPECT_EQ(s->words, 2u);
    for (uint32_t w = 0; w < s->words; ++w)
        EXPECT_EQ(s->map[w], 0u);
    bsFree(s);
}

TEST(BitSet, DupIsIndependent)
{
    bitSet* s = bsCreate(1);
    bsAdd(s, 3);
    bsAdd(s, 40);
    bitSet* d = bsDup(s);
    EXPECT_EQ(d->words, s->words);
    EXPECT_EQ(d->members, 2);
    EXPECT_NE(d->map, s->map);
    bsRemove(s, 3);
    bsAdd(d, 7);
    EXPECT_NE(bsIsMember(d, 3), 0);
    EXPECT_EQ(bsIsMember(s, 7), 0);
    EXPECT_NE(bsIsMember(d, 40), 0);
    bsFree(s);
    bsFree(d);
}

} // namespace
