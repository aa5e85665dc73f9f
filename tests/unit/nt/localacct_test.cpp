// Local accounts, domain hosts and password checks through the directory.
#include "nt/localacct.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/log/syslog.h"
#include "tests/unit/testutil.h"
#include "win/accounts.h"
#include "win/adsi.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/logon.h"

namespace {

// Each case gets its own directory, which serves as both the state root and the configuration
// directory, so accounts created or removed in one case do not reach the next.
struct LocalAcct : testing::Test {
    testutil::TempDir tmp{"localacct"};
    std::string dir;
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        dir = tmp.path();
        ::setenv("ZORWIN_ROOT", dir.c_str(), 1);
        ::setenv("ZOR_ENVDIR", dir.c_str(), 1);
        testutil::writeFile(dir + "/zor.conf", "");
        // The log is opened at LOG_DEBUG because the cases search its text, both for messages that
        // must be there and for passwords that must not.
        ASSERT_EQ(zr_openlog("localacct", dir.c_str(), 0, "LOG_DEBUG"), 0);
        // EMPTY has no computers, DOM has mixed-case names plus one of 32 characters, and the
        // passwords go in as digests. Neither root nor nosuchuser_zz is listed, and the cases rely
        // on that.
        std::ofstream(dir + "/accounts") << "domain DOM\ndomain EMPTY\n"
                                         << "user DOM\\alice 1105 password=" << win::passwordDigest_("fake-old") << "\n"
                                         << "local daemon 1 password=" << win::passwordDigest_("fake-daemon") << "\n"
                                         << "computer HostA DOM\ncomputer hostB DOM\ncomputer HOSTC DOM\n"
                                         << "computer " << std::string(32, 'L') << " DOM\n";
    }
    void TearDown() override
    {
        clearLogPath_();
        ::unsetenv("ZRQ_LOGON_INTERACTIVE");
    }
    std::string log() { return testutil::readFile(getLogPath_()); }
};

TEST_F(LocalAcct, DomainHostsInLowerCase)
{
    // Starting at -1 lets the 0 below show that the call wrote the count.
    int count = -1;
    domainHost* hosts = nullptr;
    // The return value tells whether the domain is known, not whether it has hosts: 1 with a count
    // of 0 for EMPTY, 0 for NOWHERE.
    ASSERT_EQ(domainHostEnum("EMPTY", &count, &hosts), 1);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(domainHostEnum("DOM", &count, &hosts), 1);
    ASSERT_EQ(count, 3);  // the 32-character name is left out, not cut
    const char* want[] = {"hosta", "hostb", "hostc"};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(hosts[i].name, want[i]);
        EXPECT_EQ(hosts[i].flag, 1);
    }
    EXPECT_NE(log().find("is longer than 31 characters, left out"), std::string::npos);
    EXPECT_EQ(domainHostEnum("NOWHERE", &count, &hosts), 0);
    char buf[computerNameLowerSize];
    std::string lower = win::computerName_();
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(std::string(getComputerNameLower_(buf)), lower);
}

TEST_F(LocalAcct, CreateChangeAndRemove)
{
    const std::string host = win::computerName_();
    // root is not in the accounts file, yet it counts as taken, so the system's own users are
    // looked at too.
    EXPECT_EQ(createLocalAcct("root", "fake-pw", host.c_str()), win::HR_USER_EXISTS);
    EXPECT_NE(log().find("createLocalAcct: Create user root failed: "), std::string::npos) << log();
    ASSERT_EQ(createLocalAcct("newbie", "fake-pw", host.c_str()), 0);
    std::string store = testutil::readFile(dir + "/accounts");
    EXPECT_NE(store.find("local newbie "), std::string::npos);
    EXPECT_NE(store.find("password=pbkdf2-sha256$"), std::string::npos) << store;
    EXPECT_NE(store.find("required=no"), std::string::npos);
    EXPECT_EQ(store.find("fake-pw"), std::string::npos);
    win::HANDLE tok = nullptr;
    // The "." domain means the local machine. The account can log on at once, with no step between
    // creation and use.
    ASSERT_TRUE(win::LogonUserA("newbie", ".", "fake-pw", 4, 0, &tok));
    win::CloseHandle(tok);
    // A refused change must leave the old password working; the next line proves it by changing
    // from fake-old.
    EXPECT_EQ(chgUserPasswd("alice", "fake-bad", "fake-new", "DOM"), win::HR_INVALID_PASSWORD);
    EXPECT_EQ(chgUserPasswd("alice", "fake-old", "fake-new", "DOM"), 0);
    EXPECT_FALSE(win::LogonUserA("alice", "DOM", "fake-old", 4, 0, &tok));
    ASSERT_TRUE(win::LogonUserA("alice", "DOM", "fake-new", 4, 0, &tok));
    win::CloseHandle(tok);
    EXPECT_EQ(removeLocalAcct("newbie", host.c_str()), 0);
    EXPECT_FALSE(win::LogonUserA("newbie", ".", "fake-pw", 4, 0, &tok));
    // A removed account fails to log on with the same error as a wrong password.
    EXPECT_EQ(win::GetLastError(), win::ERROR_LOGON_FAILURE);
    EXPECT_EQ(removeLocalAcct("newbie", host.c_str()), win::HR_USER_NOT_FOUND);
    // Removal tells two cases apart: newbie is gone and so not found, while root exists outside
    // the store and is denied.
    EXPECT_EQ(removeLocalAcct("root", host.c_str()), win::E_ACCESSDENIED);
    // The passwords used here all start with "fake-", so one search covers them, failed attempts
    // included.
    EXPECT_EQ(log().find("fake-"), std::string::npos);
}

TEST_F(LocalAcct, PasswordChecks)
{
    EXPECT_EQ(isPasswdValid(".\\daemon", "fake-daemon"), 0) << log();
    EXPECT_EQ(win::lastLogonType_(), 4u);
    // 1326 is ERROR_LOGON_FAILURE. The system's code is passed back unchanged, and its text goes
    // to the log.
    EXPECT_EQ(isPasswdValid(".\\daemon", "fake-wrong"), 1326);
    EXPECT_NE(log().find("isPasswdValid: Failed to logon user .\\daemon. The user name or password is incorrect."),
              std::string::npos)
        << log();
    // An unknown name gives 87 (ERROR_INVALID_PARAMETER), the same as a null name, and not the
    // 1326 of a wrong password.
    EXPECT_EQ(isPasswdValid("nosuchuser_zz", "fake-x"), 87);
    EXPECT_EQ(isPasswdValid(nullptr, "fake-x"), 87);
    EXPECT_EQ(log().find("fake-"), std::string::npos);
    // The setting is picked up by the next check without reopening anything: the logon type goes
    // from 4 to 2.
    testutil::writeFile(dir + "/zor.conf", "ZRQ_LOGON_INTERACTIVE=Y\n");
    EXPECT_EQ(isPasswdValid(".\\daemon", "fake-daemon"), 0);
    EXPECT_EQ(win::lastLogonType_(), 2u);
}

} // namespace
