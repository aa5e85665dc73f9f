#include "base/util/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "naming/nsinstance.h"
#include "win/lasterror.h"

namespace {

TEST(PutEnv, SameNameManyTimesKeepsOneText) {
    for (int i = 0; i < 2000; ++i) {
        std::string v = "value" + std::to_string(i);
        ASSERT_EQ(putEnv("ZRT_SAME", v.c_str()), 0);
    }
    EXPECT_STREQ(std::getenv("ZRT_SAME"), "value1999");
    EXPECT_EQ(putEnvIsKept_("ZRT_SAME"), 1);
    // 1023 further names still fit in the list beside it.
    for (int i = 0; i < 1023; ++i)
        ASSERT_EQ(putEnv(("ZRT_N" + std::to_string(i)).c_str(), "x"), 0);
    EXPECT_EQ(putEnvIsKept_("ZRT_N1022"), 1);
}

TEST(PutEnv, NameBeyondTheListIsSetButNotKept) {
    for (int i = 0; i < 1025; ++i) {
        std::string name = "ZRT_M" + std::to_string(i);
        std::string value = "v" + std::to_string(i);
        ASSERT_EQ(putEnv(name.c_str(), value.c_str()), 0);
    }
    for (int i : {0, 1023, 1024}) {
        SCOPED_TRACE(i);
        std::string name = "ZRT_M" + std::to_string(i);
        EXPECT_STREQ(std::getenv(name.c_str()), ("v" + std::to_string(i)).c_str());
    }
    EXPECT_EQ(putEnvIsKept_("ZRT_M1023"), 1);
    EXPECT_EQ(putEnvIsKept_("ZRT_M1024"), 0);
    // A kept name is still replaced in place.
    ASSERT_EQ(putEnv("ZRT_M5", "again"), 0);
    EXPECT_STREQ(std::getenv("ZRT_M5"), "again");
}

TEST(PutEnv, EmptyAndNullValuesSetAnEmptyVariable) {
    ASSERT_EQ(putEnv("ZRT_E", "full"), 0);
    ASSERT_EQ(putEnv("ZRT_E", ""), 0);
    ASSERT_NE(std::getenv("ZRT_E"), nullptr);
    EXPECT_STREQ(std::getenv("ZRT_E"), "");
    ASSERT_EQ(putEnv("ZRT_F", nullptr), 0);
    ASSERT_NE(std::getenv("ZRT_F"), nullptr);
    EXPECT_STREQ(std::getenv("ZRT_F"), "");
    EXPECT_EQ(putEnv("", "x"), 0);
    EXPECT_EQ(putEnv(nullptr, "x"), 0);
}

TEST(PutEnvCopy, HandsACopyToTheEnvironment) {
    std::string text = "ZRT_COPY=one";
    ASSERT_EQ(putEnvCopy_(text.c_str()), 0);
    text[9] = 'X';   // the caller's text is not the environment's
    EXPECT_STREQ(std::getenv("ZRT_COPY"), "one");
    EXPECT_EQ(putEnvCopy_("NOEQUALS"), -1);
}

// A run answers each name from its first read (a change made behind putEnv's
// back stays unseen inside it), takes every putEnv and putEnvCopy_ (also from
// another thread) and an unset name becoming set; nested runs keep the memo
// until the outermost ends, and outside a run every read is getenv's.
TEST(EnvRun, ReadsEachNameOnceUntilPutEnv) {
    ::unsetenv("ZRT_RUN_UNSET");
    ASSERT_EQ(::setenv("ZRT_RUN", "first", 1), 0);
    EXPECT_EQ(envRunId_(), 0u);
    uint64_t firstRun = 0;
    {
        envRun run;
        firstRun = envRunId_();
        EXPECT_NE(firstRun, 0u);
        EXPECT_STREQ(runEnv_("ZRT_RUN"), "first");
        EXPECT_EQ(runEnv_("ZRT_RUN_UNSET"), nullptr);
        ASSERT_EQ(::setenv("ZRT_RUN", "behind", 1), 0);
        ASSERT_EQ(::setenv("ZRT_RUN_UNSET", "behind", 1), 0);
        const std::string name = "ZRT_RUN";  // another pointer to the same name
        EXPECT_STREQ(runEnv_(name.c_str()), "first");
        EXPECT_EQ(runEnv_("ZRT_RUN_UNSET"), nullptr);
        {
            envRun inner;
            EXPECT_STREQ(runEnv_("ZRT_RUN"), "first");
            EXPECT_EQ(envRunId_(), firstRun);  // one run for the nested ones
        }
        EXPECT_STREQ(runEnv_("ZRT_RUN"), "first");

        ASSERT_EQ(putEnv("ZRT_RUN", "second"), 0);
        EXPECT_STREQ(runEnv_("ZRT_RUN"), "second");
        EXPECT_STREQ(runEnv_("ZRT_RUN_UNSET"), "behind");
        std::thread([] { ASSERT_EQ(putEnv("ZRT_RUN", "third"), 0); }).join();
        EXPECT_STREQ(runEnv_("ZRT_RUN"), "third");
        EXPECT_EQ(runEnv_("ZRT_RUN_COPY"), nullptr);
        ASSERT_EQ(putEnvCopy_("ZRT_RUN_COPY=copied"), 0);  // stays set: the environment owns it
        EXPECT_STREQ(runEnv_("ZRT_RUN_COPY"), "copied");
    }
    ASSERT_EQ(::setenv("ZRT_RUN", "after", 1), 0);
    EXPECT_STREQ(runEnv_("ZRT_RUN"), "after");
    ::unsetenv("ZRT_RUN");
    EXPECT_EQ(runEnv_("ZRT_RUN"), nullptr);
    EXPECT_EQ(envRunId_(), 0u);
    {
        envRun again;  // a new run reads afresh
        EXPECT_EQ(runEnv_("ZRT_RUN"), nullptr);
        EXPECT_NE(envRunId_(), firstRun);
    }
    ::unsetenv("ZRT_RUN_UNSET");
}

// The local host's name comes from the host-name service (here its virtual name).
TEST(FixDisplay, LocalDisplaysGetTheHostName) {
    setenv("VIRTUAL_HOSTNAME", "hostA", 1);
    struct { const char* entry; const char* want; } cases[] = {
        {"DISPLAY=:0.0", "DISPLAY=hostA:0.0"},
        {"DISPLAY=unix:1", "DISPLAY=hostA:1"},
        {"DISPLAY=localhost:2.0", "DISPLAY=hostA:2.0"},
        {"DISPLAY=other:0", "DISPLAY=other:0"},
        {"PATH=:x", "PATH=:x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_STREQ(fixDisplay_(c.entry), c.want);
    }
    // A local name the service cannot tell leaves the entry as it is.
    unsetenv("VIRTUAL_HOSTNAME");
    nsSystem noHostName = *nsProductionSystem_();
    noHostName.getHostName = [](char*, int) {
        win::SetLastError(10050);   // network down
        return -1;
    };
    nsDefaultInstance().sys = &noHostName;
    EXPECT_STREQ(fixDisplay_("DISPLAY=:0.0"), "DISPLAY=:0.0");
    nsDefaultInstance().sys = nullptr;
}

} // namespace
