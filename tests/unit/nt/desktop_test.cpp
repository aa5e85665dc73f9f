// The stored-password read, object access, the job desktop and the shared strings.
#include "nt/desktop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log/syslog.h"
#include "nt/passwd.h"
#include "tests/unit/testutil.h"
#include "win/desktop.h"
#include "win/filemap.h"
#include "win/thread.h"

namespace {

// Counts the waits between tries at the password file. countPause stands in for the sleep, so the
// retry case needs no ten real seconds, and it checks that each wait asks for 1000 ms.
int pauses = 0;
void countPause(unsigned ms)
{
    EXPECT_EQ(ms, 1000u);
    pauses++;
}

// One temporary directory serves as state root, password directory and log directory, so a case
// can place a password file and then search the log for messages.
struct StoredPassAndDesktop : testing::Test {
    testutil::TempDir tmp{"ntdesk"};
    std::string dir;
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        dir = tmp.path();
        ::setenv("ZORWIN_ROOT", dir.c_str(), 1);
        ::setenv("ZOR_PASSWD_DIR", dir.c_str(), 1);
        ASSERT_EQ(zr_openlog("ntdesk", dir.c_str(), 0, "LOG_DEBUG"), 0);
        pauses = 0;
        setPassReadSleepFn_(countPause);
    }
    void TearDown() override
    {
        setPassReadSleepFn_(nullptr);
        // Drops what the desktop code holds between calls; the case that counts calls up to the
        // first creation needs that fresh start.
        resetDesktopState_();
        clearLogPath_();
        ::unsetenv("ZOR_PASSWD_DIR");
        ::unsetenv("ZOR_SHARED_STRINGS_NAME");
    }
    std::string log() { return testutil::readFile(getLogPath_()); }
    // Writes records of (name, text) and then `tail` bytes of one more.
    void writeFile(const std::vector<std::pair<std::string, std::string>>& recs, size_t tail = 0)
    {
        std::string bytes;
        for (const auto& [n, t] : recs) {
            userPassEntry e{};
            // The entry is zeroed and the copy stops one byte early, so the name stays terminated.
            // The password below may use its whole field, which then has no terminating zero.
            std::strncpy(e.userName, n.c_str(), sizeof e.userName - 1);
            std::memcpy(e.passwd, t.data(), std::min(t.size(), sizeof e.passwd));
            bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
        }
        // Fewer bytes than a full entry make a last record that is cut short.
        bytes.append(tail, 'x');
        testutil::writeFile(dir + "/" + passwdFileName, bytes);
    }
};

TEST_F(StoredPassAndDesktop, PasswordRecordsByNameWithoutCase)
{
    const std::string full(64, 'Q');  // a text that fills its field
    writeFile({{"dom\\alice", "FAKETEXT1"}, {"bob", full}});
    struct row {
        const char* name;
        std::string want;
    };
    // Case is ignored, but the whole name has to match: "bo" does not find "bob". An unknown name
    // gives an empty text; null is kept for a file that could not be read.
    const row rows[] = {{"DOM\\Alice", "FAKETEXT1"}, {"BOB", full}, {"carol", ""}, {"bo", ""}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        char* got = getZORUserPass_(r.name);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), r.want);
        // The caller owns the returned text.
        std::free(got);
    }
    EXPECT_EQ(pauses, 0);
    // The log is open at debug level, and still the password must not show up in it.
    EXPECT_EQ(log().find("FAKETEXT1"), std::string::npos);
}

TEST_F(StoredPassAndDesktop, CutShortLastRecordIsNotRead)
{
    writeFile({{"alice", "FAKETEXT1"}}, 100);
    // The cut record consists of x's, so reading it as an entry would give a name of x's. The name
    // is treated as unknown.
    char* got = getZORUserPass_("xxxx");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "");
    std::free(got);
    // The complete record in front of the cut one is still found.
    got = getZORUserPass_("alice");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "FAKETEXT1");
    std::free(got);
}

TEST_F(StoredPassAndDesktop, MissingFileGivesNullAfterElevenTries)
{
    EXPECT_EQ(getZORUserPass_("alice"), nullptr);
    // Eleven tries have ten pauses between them; the last failure returns without another wait.
    EXPECT_EQ(pauses, 10);
    EXPECT_NE(log().find("getZORUserPass_: Password file <" + dir + "/passwd.zoruser> doesn't exist"),
              std::string::npos)
        << log();
}

TEST_F(StoredPassAndDesktop, OverlongPathIsRefusedNotCut)
{
    // The slash, the 250 letters and "/passwd.zoruser" alone make 266 characters, above the limit
    // of 259 whatever the length of `dir`. The directory is really created, so its absence cannot
    // be the cause of the failure.
    std::string deep = dir + "/" + std::string(250, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    ::setenv("ZOR_PASSWD_DIR", deep.c_str(), 1);
    EXPECT_EQ(getZORUserPass_("alice"), nullptr);
    // The length is checked before the first try, so there is nothing to wait for.
    EXPECT_EQ(pauses, 0);
    EXPECT_NE(log().find("getZORUserPass_: Password file path is longer than 259 characters"), std::string::npos)
        << log();
}

TEST_F(StoredPassAndDesktop, ObjectsOpenToEveryone)
{
    EXPECT_EQ(setWinstaDesktopAllAccess_(), 1);
    EXPECT_EQ(setObjAllAccess(nullptr), 0);
    EXPECT_NE(log().find("setObjAllAccess: SetUserObjectSecurity failed"), std::string::npos);
}

TEST_F(StoredPassAndDesktop, JobDesktopIsCachedAfterTheFirstCall)
{
    char* first = getDokDesktop();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "ZORDOKDESKTOP");
    unsigned long calls = win::desktopCalls_();
    EXPECT_EQ(calls, 2u);  // not there yet: open, then create
    // The same pointer and an unchanged call count show that the second call does not go to the
    // system again.
    EXPECT_EQ(getDokDesktop(), first);
    EXPECT_EQ(win::desktopCalls_(), calls);
}

TEST_F(StoredPassAndDesktop, SharedStringsFromThePublishedBlock)
{
    // The process id in the name keeps test runs at the same time from sharing a block.
    const std::string name = "ZrStr" + std::to_string(::getpid());
    const char* a = nullptr;
    const char* b = nullptr;
    EXPECT_EQ(readSharedStrings_(&a, &b), -1);  // no setting
    ::setenv("ZOR_SHARED_STRINGS_NAME", name.c_str(), 1);
    EXPECT_EQ(readSharedStrings_(&a, &b), -1);  // nothing published
    const char data[] = "alpha\0beta";
    // sizeof counts the zero behind "beta" too: 5 + 1 + 4 + 1 = 11 bytes, so both strings are
    // terminated.
    ASSERT_TRUE(win::publishFileMapping_(name.c_str(), data, sizeof data, 4096));
    ASSERT_EQ(readSharedStrings_(&a, &b), 0);
    EXPECT_STREQ(a, "alpha");
    EXPECT_STREQ(b, "beta");
    ASSERT_EQ(readSharedStrings_(&a, &b), 0);  // the view stays mapped
    EXPECT_STREQ(b, "beta");
    win::removeFileMapping_(name.c_str());
}

TEST_F(StoredPassAndDesktop, UnterminatedBlockIsRefused)
{
    const std::string name = "ZrBad" + std::to_string(::getpid());
    ::setenv("ZOR_SHARED_STRINGS_NAME", name.c_str(), 1);
    // Both fill the 4096 bytes of the block. The first has no zero at all; in the second "first"
    // ends properly, but 5 + 1 + 4090 = 4096 leaves no zero for the second string.
    const std::string cases[] = {std::string(4096, 'a'), "first" + std::string(1, '\0') + std::string(4090, 'b')};
    for (const auto& c : cases) {
        ASSERT_TRUE(win::publishFileMapping_(name.c_str(), c.data(), c.size(), 4096));
        const char* a = nullptr;
        const char* b = nullptr;
        EXPECT_EQ(readSharedStrings_(&a, &b), -1);
    }
    win::removeFileMapping_(name.c_str());
}

} // namespace
