// The identity cache of zr::getuid and getZORUser_: a thread's answer is kept
// while its user stays the same, follows a change of the process's or the
// thread's user at once, and is asked afresh after dropIdentityCache_.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "nt/identity.h"
#include "nt/posix.h"
#include "win/logon.h"
#include "win/message.h"
#include "win/security.h"
#include "tests/unit/testutil.h"

namespace {

class IdentityCacheTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = testutil::startTmpDir + "/zridcXXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        setenv("ZORWIN_ROOT", root.c_str(), 1);
        for (const char* v : {"ZOR_USER_DOMAIN", "ZOR_ACCOUNT_MAP", "ZOR_EXECUTE_DOMAIN", "ZOR_SERVERDIR",
                              "ZOR_WIN_USE_THREAD_TOKEN"})
            unsetenv(v);
        writeStore("Alice", "bob");
        zr::dropIdentityCache_();
    }
    void TearDown() override
    {
        win::setProcessTokenUser_(nullptr);
        win::setThreadTokenUser_(nullptr);
        win::setProcessTokenDenied_(false);
        unsetenv("ZOR_WIN_USE_THREAD_TOKEN");
        std::filesystem::remove_all(root);
    }
    // The account store: two users of domain DOM, rids 1200 and 1201.
    void writeStore(const char* first, const char* second)
    {
        std::ofstream(root + "/accounts") << "domain DOM S-1-5-21-10-20-30\n"
                                          << "user DOM\\" << first << " 1200\n"
                                          << "user DOM\\" << second << " 1201\n";
    }
    static void setToken(void (*set)(win::PSID), const char* sidText)
    {
        win::PSID sid = nullptr;
        if (sidText != nullptr) {
            ASSERT_TRUE(win::ConvertStringSidToSidA(sidText, &sid));
        }
        set(sid);
        if (sid != nullptr)
            win::LocalFree(sid);
    }
    static std::string zorUser()
    {
        char buf[64] = "";
        if (getZORUser_(buf, sizeof buf) != 0)
            return "<error>";
        return buf;
    }
    std::string root;
};

TEST_F(IdentityCacheTest, KeptWhileTheUserStaysAndAskedAgainAfterADrop)
{
    setToken(win::setProcessTokenUser_, "S-1-5-21-10-20-30-1200");
    EXPECT_EQ(zorUser(), "DOM\\Alice");
    EXPECT_EQ(zr::getuid(), 1200);
    // The account database changes under the process: the kept answer stands
    // (nothing is read again) until the cache is dropped.
    writeStore("Alicia", "bob");
    EXPECT_EQ(zorUser(), "DOM\\Alice");
    EXPECT_EQ(zr::getuid(), 1200);
    zr::dropIdentityCache_();
    EXPECT_EQ(zorUser(), "DOM\\Alicia");
    EXPECT_EQ(zr::getuid(), 1200);
    // The side effect of a fresh look-up is kept up on a hit too.
    unsetenv("ZOR_EXECUTE_DOMAIN");
    EXPECT_EQ(zorUser(), "DOM\\Alicia");
    ASSERT_NE(std::getenv("ZOR_EXECUTE_DOMAIN"), nullptr);
    EXPECT_STREQ(std::getenv("ZOR_EXECUTE_DOMAIN"), "DOM");
}

TEST_F(IdentityCacheTest, FollowsAChangeOfTheProcessOrTheThreadUser)
{
    struct Step {
        const char* name;
        const char* process;
        const char* thread;
        const char* want;
        int32_t uid;
    };
    const Step steps[] = {
        {"process user", "S-1-5-21-10-20-30-1200", nullptr, "DOM\\Alice", 1200},
        {"another process user", "S-1-5-21-10-20-30-1201", nullptr, "DOM\\bob", 1201},
        {"LocalSystem with a thread user", "S-1-5-18", "S-1-5-21-10-20-30-1200", "DOM\\Alice", 1200},
        {"the thread's user changes", "S-1-5-18", "S-1-5-21-10-20-30-1201", "DOM\\bob", 1201},
        {"back to the first process user", "S-1-5-21-10-20-30-1200", nullptr, "DOM\\Alice", 1200},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        setToken(win::setProcessTokenUser_, s.process);
        setToken(win::setThreadTokenUser_, s.thread);
        EXPECT_EQ(zorUser(), s.want);
        EXPECT_EQ(zr::getuid(), s.uid);
        EXPECT_EQ(zorUser(), s.want);  // the kept answer is the same
    }
}

// The kept token user follows what picks the token besides the users: the
// thread-token setting, an impersonation and its end, a refused process token.
// Each answer is the one a fresh look-up gives.
TEST_F(IdentityCacheTest, FollowsWhatPicksTheToken)
{
    setToken(win::setProcessTokenUser_, "S-1-5-18");
    setToken(win::setThreadTokenUser_, "S-1-5-21-10-20-30-1200");
    win::HANDLE bob = nullptr;
    {
        setToken(win::setProcessTokenUser_, "S-1-5-21-10-20-30-1201");
        ASSERT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_READ, &bob));
        setToken(win::setProcessTokenUser_, "S-1-5-18");
    }
    struct Step {
        const char* name;
        std::function<void()> change;
        const char* want;
    };
    const Step steps[] = {
        {"LocalSystem takes the thread's user", [] {}, "DOM\\Alice"},
        {"the setting says no", [] { setenv("ZOR_WIN_USE_THREAD_TOKEN", "N", 1); }, nullptr},
        {"the setting says yes", [] { setenv("ZOR_WIN_USE_THREAD_TOKEN", "Y", 1); }, "DOM\\Alice"},
        {"impersonation", [&] { EXPECT_TRUE(win::ImpersonateLoggedOnUser(bob)); }, "DOM\\bob"},
        {"its end", [] { EXPECT_TRUE(win::RevertToSelf()); }, nullptr},
        {"the thread's user again", [] { setToken(win::setThreadTokenUser_, "S-1-5-21-10-20-30-1200"); },
         "DOM\\Alice"},
        {"the process token refused", [] { win::setProcessTokenDenied_(true); }, "DOM\\Alice"},
        {"the process user changes, still refused", [] { setToken(win::setProcessTokenUser_, "S-1-5-21-10-20-30-1201"); },
         "DOM\\Alice"},
        {"allowed again", [] { win::setProcessTokenDenied_(false); }, "DOM\\bob"},
    };
    std::string last;
    for (const auto& st : steps) {
        SCOPED_TRACE(st.name);
        st.change();
        const std::string kept = zorUser();
        zr::dropIdentityCache_();
        EXPECT_EQ(kept, zorUser());  // what a fresh look-up gives
        if (st.want != nullptr)
            EXPECT_EQ(kept, st.want);
        else
            EXPECT_NE(kept, last);
        last = kept;
    }
    win::CloseHandle(bob);
    win::setProcessTokenDenied_(false);
}

TEST_F(IdentityCacheTest, EachThreadKeepsItsOwnUser)
{
    setToken(win::setProcessTokenUser_, "S-1-5-18");
    setToken(win::setThreadTokenUser_, "S-1-5-21-10-20-30-1200");
    EXPECT_EQ(zorUser(), "DOM\\Alice");
    std::string other;
    int32_t otherUid = 0;
    std::thread t([&] {
        setToken(win::setThreadTokenUser_, "S-1-5-21-10-20-30-1201");
        other = zorUser();
        otherUid = zr::getuid();
    });
    t.join();
    EXPECT_EQ(other, "DOM\\bob");
    EXPECT_EQ(otherUid, 1201);
    EXPECT_EQ(zorUser(), "DOM\\Alice");
    EXPECT_EQ(zr::getuid(), 1200);
}

} // namespace
