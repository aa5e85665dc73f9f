/*
 * Exercises a growable bit vector held in 32-bit words: creation, setting, testing, clearing and
 * release. Setting a bit beyond the end enlarges the vector, while testing or clearing one there
 * does nothing harmful and does not count as an error. Negative bits and a null vector are tried
 * as well.
 */
#include "base/util/bitvec.h"

#include <gtest/gtest.h>

namespace {

// Tests store their vector in vec so that TearDown frees it even when an ASSERT leaves the test
// early; it may still be null then.
struct BitVecFixture : ::testing::Test {
    bitVec* vec = nullptr;
    void TearDown() override { bitvFree_(vec); }
};

TEST_F(BitVecFixture, EmptyVectorHas64WordsAndGrows) {
    vec = bitvNew_(0);
    ASSERT_NE(vec, nullptr);
    EXPECT_EQ(vec->nWords, 64);
    ASSERT_EQ(bitvSet_(vec, 2047), 0);
    EXPECT_EQ(vec->nWords, 64);             // the last bit of 64 words needs no growth
    ASSERT_EQ(bitvSet_(vec, 5000), 0);
    // Bit 5000 lies in word 156 (156 * 32 = 4992), so at least 157 words are needed; growth leaves
    // two spare.
    EXPECT_EQ(vec->nWords, 159);
    EXPECT_NE(bitvTest_(vec, 5000), 0);
    EXPECT_NE(bitvTest_(vec, 2047), 0);
    for (int b : {2046, 2048, 4999, 5001, 159 * 32 - 1})
        EXPECT_EQ(bitvTest_(vec, b), 0) << b;   // grown words start zeroed
    EXPECT_EQ(bitvTest_(vec, 70000), 0);
    EXPECT_EQ(bitvTest_(vec, -1), 0);
}

TEST_F(BitVecFixture, SizesSetClearAndBadBits) {
    // Sizes round up to whole words, so 33 bits take 2; a negative size gets the same 64 words as
    // zero.
    struct { int bits; int words; } sizes[] = {{1, 1}, {32, 1}, {33, 2}, {-5, 64}, {64, 2}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.bits);
        bitVec* v = bitvNew_(s.bits);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->nWords, s.words);
        bitvFree_(v);
    }
    vec = bitvNew_(64);
    ASSERT_NE(vec, nullptr);
    // Bits 31 and 32 sit on either side of a word boundary, so clearing the first must leave the
    // second set.
    ASSERT_EQ(bitvSet_(vec, 31), 0);
    ASSERT_EQ(bitvSet_(vec, 32), 0);
    EXPECT_NE(bitvTest_(vec, 31), 0);      // the word's top bit reads as non-zero
    EXPECT_NE(bitvTest_(vec, 32), 0);
    bitvClear_(vec, 31);
    EXPECT_EQ(bitvTest_(vec, 31), 0);
    EXPECT_NE(bitvTest_(vec, 32), 0);
    bitvClear_(vec, -3);
    bitvClear_(vec, 100000);
    bitvClearAll_(vec);
    EXPECT_EQ(bitvTest_(vec, 32), 0);
    EXPECT_EQ(bitvSet_(vec, -1), -1);
    EXPECT_EQ(bitvSet_(nullptr, 1), -1);
    EXPECT_EQ(bitvTest_(nullptr, 1), 0);
    bitvFree_(nullptr);
}

} // namespace
