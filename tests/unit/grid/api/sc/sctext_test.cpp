/*
 * Pins the texts given for error codes, states, start types and control actions, including values
 * outside the tables. Each test walks a table of inputs and expected strings. vaksc_perror takes
 * its code from vaksc_errno and writes to stderr, so its test sets the one and captures the other
 * before the call.
 */
#include "grid/api/sc/sctext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ScText, ErrorTexts)
{
    struct Case {
        int e;
        const char* want;
    };
    // 0 and 100 have empty texts, 60, 61, 99, 104 and -1 share the fallback, and 103 has its own.
    // Strings are compared exactly, so a changed spelling fails here.
    const Case cases[] = {
        {0, ""},
        {1, "Bad arguments for APIs"},
        {8, "VAKSC does not respond"},
        {16, "Security libraray initialization failed"},
        {28, "Conflict flags to control instance"},
        {59, "The other host has failed the application too many times. Please try 5 minutes later"},
        {60, "Unknown VAK serivce controller error"},
        {61, "Unknown VAK serivce controller error"},
        {99, "Unknown VAK serivce controller error"},
        {100, ""},
        {103, "Service must be in ALLOCATING or STARTED state."},
        {104, "Unknown VAK serivce controller error"},
        {-1, "Unknown VAK serivce controller error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.e);
        EXPECT_STREQ(vaksc_strerror(c.e), c.want);
    }
    EXPECT_NE(std::string(vaksc_strerror(41)).find("as defined here: https://"), std::string::npos);
}

TEST(ScText, PerrorWritesPrefixAndText)
{
    struct Case {
        int e;
        const char* prefix;
        const char* want;
    };
    // A null or empty prefix drops the colon too. 104 and -3 get a line with their number, while
    // 61 keeps the vaksc_strerror text.
    const Case cases[] = {
        {6, "dokstartup", "dokstartup: Service does not exist\n"},
        {6, "", "Service does not exist\n"},
        {6, nullptr, "Service does not exist\n"},
        {104, "x", "x: Unknown VAK service controller error 104\n"},
        {-3, nullptr, "Unknown VAK service controller error -3\n"},
        {61, nullptr, "Unknown VAK serivce controller error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.e);
        vaksc_errno = c.e;
        testing::internal::CaptureStderr();
        vaksc_perror(c.prefix);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
    }
}

TEST(ScText, NameTables)
{
    struct Case {
        const char* got;
        const char* want;
    };
    // All calls run before the first comparison, so results sharing one buffer would fail. In the
    // vaksc_strcontrol cases with a name, an odd second argument gives the past form: 3 killed, 2
    // kill.
    const Case cases[] = {
        {vaksc_strstate(0), "DEFINED"},
        {vaksc_strstate(7), "FROZEN"},
        {vaksc_strstate(8), "unknown state"},
        {vaksc_strstate(-1), "unknown state"},
        {vaksc_strstarttype(1), "MANUAL"},
        {vaksc_strstarttype(2), "unknown service start type"},
        {vaksc_strinstancestate(8), "HOLD"},
        {vaksc_strinstancestate(9), "unknown state"},
        {vaksc_strcontrol(0, 0), "restart"},
        {vaksc_strcontrol(1, 1), "migrated"},
        {vaksc_strcontrol(2, 3), "killed"},
        {vaksc_strcontrol(2, 2), "kill"},
        {vaksc_strcontrol(3, 0), "unknown state"},
        {vaksc_strcontrol(3, 1), "unknown state"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(cases[i].got, cases[i].want);
    }
}

}  // namespace
