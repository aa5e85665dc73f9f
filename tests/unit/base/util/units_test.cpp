/*
 * Checks conversion of sizes between numbered units, each 1024 times the one below, and the
 * scaling that picks a readable unit for a value. Tables of inputs and expected results cover
 * rounding, capping and values that must stay as they are. The last test covers the unit for
 * limits, which is kept between calls, so each of its rows resets that unit before setting it.
 */
#include "base/util/units.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>

#include "base/log/errors.h"

namespace {

TEST(ConvUnifiedUnit, StepsRoundingAndOverflow) {
    // Going up, small values round to the nearest whole unit with halves upward: 1536 is 1.5 and
    // gives 2, 511 gives 0. Going down multiplies and stops at INT64_MAX: 8 in unit 6 would be
    // 2^63, one more than int64_t holds.
    struct { int64_t value; int from; int to; int64_t want; } cases[] = {
        {1, 2, 1, 1024},
        {1536, 1, 2, 2},
        {1, 1, 2, 0},
        {512, 1, 2, 1},
        {511, 1, 2, 0},
        {5, 3, 0, INT64_C(5) * 1024 * 1024 * 1024},
        {1, 6, 0, INT64_C(1) << 60},
        {8, 6, 0, INT64_MAX},
        {INT64_C(3) << 30, 0, 2, INT64_C(3) << 10},   // no rounding at or above 1048576
        {1048575, 0, 1, 1024},
        {0, 1, 5, 0},
        {77, 3, 3, 77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " " + std::to_string(c.from) + "->" + std::to_string(c.to));
        EXPECT_EQ(convUnifiedUnit_(c.value, c.from, c.to), c.want);
    }
}

TEST(ConvUnifiedUnit, FloatAndToBytes) {
    EXPECT_FLOAT_EQ(convUnifiedUnitFloat_(1.5f, 2, 1), 1536.0f);
    EXPECT_FLOAT_EQ(convUnifiedUnitFloat_(512.0f, 1, 2), 0.5f);
    EXPECT_FLOAT_EQ(convUnifiedUnitFloat_(-4.0f, 1, 2), 0.0f);
    // Seven steps down would take a float to infinity; the result stays at FLT_MAX.
    EXPECT_EQ(convUnifiedUnitFloat_(FLT_MAX, 7, 0), FLT_MAX);

    EXPECT_EQ(convUnifiedUnit2Bytes(3, 2, INT64_MAX), 3 * 1024 * 1024);
    EXPECT_EQ(convUnifiedUnit2Bytes(0, 2, 100), 0);
    EXPECT_EQ(convUnifiedUnit2Bytes(100, 2, 100), 100);
    EXPECT_EQ(convUnifiedUnit2Bytes(1, 1, 1000), 1000);       // beyond the limit
    EXPECT_EQ(convUnifiedUnit2Bytes(1, 1, 1025), 1024);
    EXPECT_EQ(convUnifiedUnit2Bytes(INT64_C(1) << 50, 2, INT64_MAX), INT64_MAX);

    // The second argument counts steps of 1024; with no steps, or with a negative size, the size
    // comes back unchanged.
    EXPECT_EQ(scaleDownSize_(1536, 1), 2);
    EXPECT_EQ(scaleDownSize_(1536, 0), 1536);
    EXPECT_EQ(scaleDownSize_(1536, -1), 1536);
    EXPECT_EQ(scaleDownSize_(-1536, 1), -1536);
    EXPECT_EQ(scaleDownSize_(INT64_C(5) << 30, 2), 5 * 1024);
}

TEST(ScaleForDisplay, UpToTheLargestUnit) {
    // INT64_MAX is just under 8 * 2^60, so it rounds to 8 in unit 6; 5000 in unit 7 has no larger
    // unit to go to.
    struct { int64_t value; int unit; int64_t want; int wantUnit; } cases[] = {
        {1023, 0, 1023, 0}, {1024, 0, 1, 1}, {1536, 1, 2, 2}, {INT64_C(3) << 20, 0, 3, 2},
        {INT64_MAX, 0, 8, 6}, {5000, 7, 5000, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        int64_t v = -1;
        int u = -1;
        scaleForDisplay_(c.value, c.unit, &v, &u);
        EXPECT_EQ(v, c.want);
        EXPECT_EQ(u, c.wantUnit);
    }
    double d = 0;
    int u = 0;
    scaleForDisplayReal_(1600.0, 1, &d, &u);
    EXPECT_DOUBLE_EQ(d, 1.5);   // 1.5625 truncated to one decimal
    EXPECT_EQ(u, 2);
    scaleForDisplayReal_(-2048.0, 1, &d, &u);
    EXPECT_DOUBLE_EQ(d, -2048.0);
    EXPECT_EQ(u, 1);
    float f = 0;
    scaleForDisplayFloat_(1600.0f, 1, &f, &u);
    EXPECT_FLOAT_EQ(f, 1.5625f);
    EXPECT_EQ(u, 2);
}

TEST(SetUnitForLimits, FirstCallDecides) {
    struct { const char* text; int rc; int unit; } cases[] = {
        {"mb", 0, 2}, {"K", 0, 1}, {"g", 0, 3}, {"Zb", 0, 7}, {"E", 0, 6}, {nullptr, 0, 0},
        {"", 0, 0},   {"MBB", -1, 0}, {"X", -1, 0}, {"Mx", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        resetUnitForLimits_();
        EXPECT_EQ(getUnitForLimits_(), -1);
        zrerrno = 0;
        EXPECT_EQ(setUnitForLimits_(c.text), c.rc);
        // Bad text still settles the unit, as 0, besides returning -1.
        EXPECT_EQ(getUnitForLimits_(), c.unit);
        EXPECT_EQ(zrerrno, c.rc == 0 ? 0 : ZRE_BAD_ENV);
    }
    resetUnitForLimits_();
    ASSERT_EQ(setUnitForLimits_("mb"), 0);
    EXPECT_EQ(setUnitForLimits_("G"), 0);
    EXPECT_EQ(getUnitForLimits_(), 2);
    // The unit is already decided, so even text that fails as a first call returns 0 here.
    EXPECT_EQ(setUnitForLimits_("bad!"), 0);
    EXPECT_EQ(getUnitForLimits_(), 2);
}

} // namespace
