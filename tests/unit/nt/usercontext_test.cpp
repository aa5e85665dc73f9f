// User context switching: one logon per user, the registered password's
// failures, the logon type, profiles and sessions, tokens for the process start.
#include "nt/usercontext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "base/log/syslog.h"
#include "nt/passwd.h"
#include "nt/pwcipher.h"
#include "tests/unit/nt/pwtestkeys.h"
#include "tests/unit/testutil.h"
#include "win/handle.h"
#include "win/logon.h"
#include "win/privilege.h"

namespace {

struct UserContext : testing::Test {
    testutil::TempDir tmp{"usercontext"};
    std::string dir;
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the stored passwords need an administrator-owned key file: root only";
        ASSERT_TRUE(tmp.ok());
        dir = tmp.path();
        ::setenv("ZORWIN_ROOT", dir.c_str(), 1);
        ::setenv("ZOR_PASSWD_DIR", dir.c_str(), 1);
        ::unsetenv("ZOR_MASTER_LIST");
        ::unsetenv("VAK_MASTER_LIST");
        pwtest::writeKeys(dir);
        ASSERT_EQ(zr_openlog("usercontext", dir.c_str(), 0, "LOG_DEBUG"), 0);
        std::ofstream(dir + "/accounts") << "local daemon 1 password=" << win::passwordDigest_("fake-daemon") << "\n";
        passwords({{".\\daemon", "fake-daemon"}});
    }
    void TearDown() override
    {
        resetUserContext_();
        clearLogPath_();
        for (const char* v : {"ZR_LOGON_SVC", "ZOR_LOAD_USER_PROFILE", "ZOR_SERVICEISADMIN"})
            ::unsetenv(v);
    }
    std::string log() { return testutil::readFile(getLogPath_()); }
    // The password file with the DES texts of (user, password), or a raw text when the password starts with '!'.
    void passwords(const std::vector<std::pair<std::string, std::string>>& recs)
    {
        std::string bytes;
        for (const auto& [u, p] : recs) {
            userPassEntry e{};
            std::strncpy(e.userName, u.c_str(), sizeof e.userName - 1);
            char* text = p[0] == '!' ? strdup(p.c_str()) : encryptPasswd_(p.c_str());
            ASSERT_NE(text, nullptr);
            std::strncpy(e.passwd, text, sizeof e.passwd);
            std::free(text);
            bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
        }
        testutil::writeFile(dir + "/" + passwdFileName, bytes);
    }
    static std::string userName()
    {
        char name[64];
        win::DWORD size = sizeof name;
        return win::GetUserNameA(name, &size) ? name : "";
    }
};

TEST_F(UserContext, SameUserTwiceLogsOnOnce)
{
    EXPECT_EQ(procChangeUser_("_lastuser_"), 0);  // a fresh process: nothing to do
    EXPECT_EQ(win::logonUserCalls_(), 0u);
    ASSERT_EQ(procChangeUser_(".\\daemon"), 0) << log();
    EXPECT_EQ(win::logonUserCalls_(), 1u);
    EXPECT_EQ(userName(), "daemon");
    win::RevertToSelf();
    EXPECT_EQ(procChangeUser_(".\\daemon"), 0);
    EXPECT_EQ(procChangeUser_("_lastuser_"), 0);
    EXPECT_EQ(win::logonUserCalls_(), 1u);
    EXPECT_EQ(userName(), "daemon");
    EXPECT_EQ(log().find("fake-"), std::string::npos);
}

TEST_F(UserContext, PasswordFailures)
{
    struct row {
        const char* text;  // the record of .\daemon; null: no record
        int want;
        const char* line;
    };
    const row rows[] = {
        {nullptr, 92, "procChangeUser_: Unable to get passwd entry for user <.\\daemon>"},
        {"!!!!", 92, "procChangeUser_: Unable to decrypt passwd for user <.\\daemon>"},
        {"fake-wrong", 87, "procChangeUser_: LogonUser(daemon,.) failed error=1326: error 1326: The user name or password is incorrect."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.want);
        if (r.text == nullptr)
            passwords({{"other", "fake-x"}});
        else
            passwords({{".\\daemon", r.text}});
        EXPECT_EQ(procChangeUser_(".\\daemon"), r.want);
        EXPECT_NE(log().find(r.line), std::string::npos) << log();
        EXPECT_EQ(userContextToken_(nullptr), nullptr);
    }
    EXPECT_EQ(log().find("fake-"), std::string::npos);
}

TEST_F(UserContext, ServiceLogonOnTheListedVersionOnly)
{
    ::setenv("ZR_LOGON_SVC", "NT6.1", 1);
    ASSERT_EQ(procChangeUser_(".\\daemon"), 0);
    EXPECT_EQ(win::lastLogonType_(), 5u);
    EXPECT_NE(log().find("Logon as service, ZR_LOGON_SVC=NT6.1"), std::string::npos);
    resetUserContext_();
    testutil::writeFile(dir + "/version", "major=6\nminor=2\n");
    ASSERT_EQ(procChangeUser_(".\\daemon"), 0);
    EXPECT_EQ(win::lastLogonType_(), 4u);
}

TEST_F(UserContext, DefaultFlagUnloadsAProfileAtOnce)
{
    ::setenv("ZOR_LOAD_USER_PROFILE", "local", 1);
    ::setenv("ZOR_SERVICEISADMIN", "yes", 1);
    setUserProfileFlag_(8);
    clearUserProfileFlag_(2);
    EXPECT_EQ(userProfileFlag_(), 3);  // "local": the setters change nothing
    ASSERT_EQ(procChangeUser_(".\\daemon"), 0) << log();
    EXPECT_EQ(win::loadedProfiles_(), 0u);
    EXPECT_EQ(userProfileFlag_() & userProfileKept, 0);
    EXPECT_EQ(log().find("LoadUserProfile(.\\daemon) failed"), std::string::npos) << log();
}

TEST_F(UserContext, SessionIdNeedsTheSuperUser)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "the refusal shows only without root";
    setLogonSessionId_(2);
    EXPECT_EQ(procChangeUser_(".\\daemon"), 83);
    EXPECT_NE(log().find("procChangeUser_: SetTokenInformation() failed error=1314"), std::string::npos);
}

TEST_F(UserContext, TokensForOtherStarts)
{
    const size_t open = win::openHandleCount_();
    EXPECT_EQ(getTokenForUser_(".\\root"), nullptr);  // no registered password
    EXPECT_EQ(win::openHandleCount_(), open);
    win::HANDLE* cell = getTokenForUser_(".\\daemon");
    ASSERT_NE(cell, nullptr);
    win::CloseHandle(*cell);
    std::free(cell);
    ASSERT_EQ(procChangeUser_(".\\daemon"), 0);
    int hasSession = 1;
    EXPECT_NE(userContextToken_(&hasSession), nullptr);
    EXPECT_EQ(hasSession, 0);
    win::HANDLE taken = takeUserContextToken_();
    EXPECT_NE(taken, nullptr);
    EXPECT_EQ(userContextToken_(nullptr), nullptr);
    win::CloseHandle(taken);
    time_t boot = 0;
    EXPECT_EQ(getBootTime(&boot), 0);
    EXPECT_LE(boot, std::time(nullptr));
    EXPECT_GT(boot, 0);
}

} // namespace
