/*
 * Checks the signal table's lookups against literal rows: signal number to table index, index to
 * number and name, and text to number. A number or index outside the table comes back unchanged,
 * whereas text that can't be resolved gives -1.
 */
#include "grid/support/core/signals.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SigTable, NumberToIndex)
{
    struct Row { int number; int want; };
    // In-range numbers without a row of their own give index 0, as 32 does, while 33, 40 and -3
    // are returned as they are.
    const Row rows[] = {{11, 5}, {1, 0}, {40, 40}, {0, 0}, {4, 1}, {10, 11}, {2, 14},
                        {13, 32}, {19, 21}, {32, 0}, {33, 33}, {-3, -3}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.number);
        EXPECT_EQ(sigNameIndex(r.number), r.want);
    }
}

TEST(SigTable, IndexToNumberAndName)
{
    struct Row { int index; int number; const char* name; };
    const Row rows[] = {{0, 0, ""},          {1, 4, "SIGHUP"},     {9, 7, "SIGKILL"},
                        {15, 11, "SIGTERM"}, {18, 15, "SIGCONT"}, {19, 14, "SIGCHLD"},
                        {32, 13, "SIGUSR2"}, {33, 33, "UNKNOWN"}, {-1, -1, "UNKNOWN"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.index);
        EXPECT_EQ(sigIndexToNum(r.index), r.number);
        EXPECT_STREQ(sigIndexToName(r.index), r.name);
    }
    // Every named row's number leads back to a row of the same number.
    for (int i = 1; i < sigTableSize; ++i) {
        SCOPED_TRACE(i);
        // Numbers are compared, not indexes, because two rows can share a number: index 15 holds
        // 11, but 11 looks up as index 5.
        EXPECT_EQ(sigIndexToNum(sigNameIndex(sigIndexToNum(i))), sigIndexToNum(i));
        EXPECT_EQ(std::string("SIG") + sigTable[i].shortName, sigTable[i].name);
    }
}

TEST(SigTable, TextToNumber)
{
    struct Row { const char* text; int want; };
    // Names match by case, and digits skip the table: "2147483647" passes, one more overflows to
    // -1.
    const Row rows[] = {
        {"TERM", 11},    {"SIGTERM", 11}, {"15", 15},      {"term", -1},   {"SIGterm", -1},
        {"KILL", 7},     {"SIGUSR2", 13}, {"0", 0},        {"", -1},       {nullptr, -1},
        {"15x", -1},     {"-5", -1},      {"2147483647", 2147483647},       {"2147483648", -1},
        {"99999999999999999999", -1},     {"UNKNOWN", -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "(null)");
        EXPECT_EQ(sigStrToNum(r.text), r.want);
    }
}

} // namespace
