/*
 * Probes the number parsers at and just past their limits. The checks answer 1 or 0, while the
 * conversions signal bad text through the value itself (0, INT_MAX or its float counterpart) or
 * through a return code of -1.
 */
#include "base/util/numutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace {

struct CheckCase { const char* text; int want; };

// The range is not symmetric: INT_MAX passes, but on the negative side -2147483646 is the last
// accepted value.
TEST(IsInteger, ThirtyTwoBitBounds) {
    const CheckCase cases[] = {
        {"-2147483646", 1}, {"-2147483647", 0}, {"-2147483648", 0}, {"2147483647", 1},
        {"2147483648", 0},  {"12a", 0},         {"", 0},            {"0", 1},
        {"-5", 1},          {"99999999999999999999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isInteger_(c.text), c.want);
    }
    EXPECT_EQ(isInteger_(nullptr), 0);
}

TEST(NumberChecks, DigitsDecimalsInt64AndReals) {
    const CheckCase digits[] = {{"0123", 1}, {"", 0}, {"1.2", 0}, {"-1", 0}};
    for (const auto& c : digits) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isDigitString_(c.text), c.want);
    }
    // Unlike in the digit check, empty text passes here; null does not.
    const CheckCase decimals[] = {{"", 1}, {"1.5", 1}, {"1.2.3", 0}, {"12", 1}, {"1e3", 0}};
    for (const auto& c : decimals) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isDecimalNumber_(c.text), c.want);
    }
    EXPECT_EQ(isDecimalNumber_(nullptr), 0);
    const CheckCase int64s[] = {
        {"9223372036854775807", 1}, {"9223372036854775808", 0}, {"-1", 0}, {"12", 1}, {"", 0}};
    for (const auto& c : int64s) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isInt64_(c.text), c.want);
    }
    // The limit is that of float, about 3.4028e38, so 3.5e38 fails although a double could hold
    // it.
    const CheckCase reals[] = {
        {"1.5", 1}, {"3.4e38", 1}, {"3.5e38", 0}, {"-3.5e38", 0}, {"1e400", 0}, {"x", 0}, {"1.0x", 0}, {"nan", 0}};
    for (const auto& c : reals) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isReal_(c.text), c.want);
    }
}

TEST(CheckedConversions, ValuesOrSentinels) {
    EXPECT_EQ(atoi64Checked_("-9223372036854775806"), INT64_C(-9223372036854775806));
    EXPECT_EQ(atoi64Checked_("-9223372036854775807"), 0);
    EXPECT_EQ(atoi64Checked_("9223372036854775808"), 0);
    EXPECT_EQ(atoi64Checked_(""), 0);

    // The upper bound comes before the lower one and both are exclusive: with 10 and 0, only 1 to
    // 9 pass.
    EXPECT_EQ(getIntInRange_("5", 10, 0), 5);
    EXPECT_EQ(getIntInRange_("10", 10, 0), INT_MAX);
    EXPECT_EQ(getIntInRange_("0", 10, 0), INT_MAX);
    EXPECT_EQ(getIntInRange_("5x", 10, 0), INT_MAX);

    EXPECT_FLOAT_EQ(getFloatInRange_("2.5", 3.0f, 2.0f), 2.5f);
    // INT_MAX has no exact float; the nearest one is 2147483648.
    EXPECT_EQ(getFloatInRange_("3.0", 3.0f, 2.0f), 2147483648.0f);
    EXPECT_EQ(getFloatInRange_("abc", 3.0f, 2.0f), 2147483648.0f);
}

TEST(ParseIntPair, EitherHalfMayBeMissing) {
    struct { const char* text; int rc; int first; int second; } cases[] = {
        {"3,4", 0, 3, 4},       {"3/4", 0, 3, 4},        {"3,", 0, 3, INT_MAX},
        {",4", 0, INT_MAX, 4},  {"7", 0, 7, INT_MAX},    {",", -1, INT_MAX, INT_MAX},
        {"3,x", -1, INT_MAX, INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string t = c.text;
        char* cur = t.data();
        // Starting at 0 shows that INT_MAX is written by the call, on failure too: the text 3,x
        // loses its valid 3.
        int a = 0, b = 0;
        EXPECT_EQ(parseIntPair_(&cur, &a, &b), c.rc);
        EXPECT_EQ(a, c.first);
        EXPECT_EQ(b, c.second);
    }
    char two[] = "1,2:5/6";
    char* cur = two;
    int a = 0, b = 0;
    ASSERT_EQ(parseIntPair_(&cur, &a, &b), 0);
    // Continues where the first call left the cursor, after the colon.
    ASSERT_EQ(parseIntPair_(&cur, &a, &b), 0);
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 6);
}

TEST(ParseRange, SixteenBitPairs) {
    int16_t lo = 0, hi = 0;
    EXPECT_EQ(parseRange_("100-200", &lo, &hi), 0);
    EXPECT_EQ(lo, 100);
    EXPECT_EQ(hi, 200);
    // Neither output may change on failure, even for 100, whose first half is a valid number.
    lo = hi = 1;
    EXPECT_EQ(parseRange_("100", &lo, &hi), -1);
    EXPECT_EQ(parseRange_("a-2", &lo, &hi), -1);
    // Cut to 16 bits, 70000 would become 70000 - 65536 = 4464.
    EXPECT_EQ(parseRange_("1-70000", &lo, &hi), -1);   // would be stored as another number
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 1);
}

} // namespace
