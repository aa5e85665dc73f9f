/*
 * Checks group lookup, home and profile directories, administrator membership, a registry switch
 * and PATH editing against a made-up account store. The fixture writes that store as a text file
 * in a temporary directory and points ZORWIN_ROOT at it before each case, so the ids, members and
 * paths expected below come from SetUp. Domain and cluster variables are cleared there too, and a
 * case that needs one sets it itself. Two cases also count directory calls, to show which answers
 * need a new lookup.
 */
#include "nt/groups.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "base/log/errors.h"
#include "nt/identity.h"
#include "nt/posix.h"
#include "nt/secdesc.h"
#include "win/accounts.h"
#include "win/directory.h"
#include "win/registry.h"
#include "tests/unit/testutil.h"

namespace {

class GroupsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        root = tmp.path();
        setenv("ZORWIN_ROOT", root.c_str(), 1);
        // Cases below leave ZOR_USER_DOMAIN and ZOR_CLUSTER_ID set, so they are cleared before
        // each case; a leftover domain would let the bare name "big" resolve where null is
        // expected.
        for (const char* v : {"ZOR_USER_DOMAIN", "ZOR_EXECUTE_DOMAIN", "ZOR_SERVERDIR", "SKIP_WIN_HOMEDIR",
                              "VAK_CLUSTER_ID", "ZOR_CLUSTER_ID"})
            unsetenv(v);
        // Makes one line with 30 members: m01 to m29 without a domain, then OTHER\bob with its
        // own.
        std::string big = "group DOM\\big 3000";
        for (int i = 1; i <= 29; i++) {
            char m[16];
            std::snprintf(m, sizeof m, " m%02d", i);
            big += m;
        }
        big += " OTHER\\bob\n";
        // loop1 and loop2 contain each other and both hang under Administrators, so a membership
        // walk that kept no track of visited groups would not end. carol reaches Administrators
        // only through admins, DOM\bob is in no group, and Ann alone has home and profile paths.
        std::ofstream(root + "/accounts")
            << "domain DOM S-1-5-21-10-20-30\n"
               "domain OTHER\n"
               "user DOM\\Ann 1100 home=/home/ann profile=/profiles/ann\n"
               "user DOM\\bob 1101\n"
               "user DOM\\carol 1102\n"
               "user OTHER\\bob 1200\n"
            << big
            << "group DOM\\admins 3001 carol\n"
               "group DOM\\loop1 3002 DOM\\loop2\n"
               "group DOM\\loop2 3003 loop1\n"
               "alias Administrators DOM\\Ann DOM\\admins DOM\\loop1\n"
               "computer otherhost\n";
        host = win::computerName_();
    }

    testutil::TempDir tmp{"zrgr"};
    std::string root, host;
};

TEST_F(GroupsTest, GroupOfThirtyMembersFromTheDirectory)
{
    zr::group* g = zr::getgrnam("DOM\\big");
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->gr_name, "big");
    EXPECT_EQ(g->gr_gid, 3000);
    for (int i = 0; i < 29; i++) {
        char want[16];
        std::snprintf(want, sizeof want, "DOM\\m%02d", i + 1);
        SCOPED_TRACE(want);
        ASSERT_NE(g->gr_mem[i], nullptr);
        EXPECT_STREQ(g->gr_mem[i], want);  // a member without a domain gets the group's
    }
    EXPECT_STREQ(g->gr_mem[29], "OTHER\\bob");  // one with its own domain keeps it
    EXPECT_EQ(g->gr_mem[30], nullptr);

    // The next call replaces the record.
    zr::group* again = zr::getgrnam("DOM\\admins");
    // The record is shared between calls, so the pointer g from the first call now shows admins; a
    // caller must copy what it needs before looking up another group.
    ASSERT_EQ(again, g);
    EXPECT_STREQ(g->gr_name, "admins");
    EXPECT_STREQ(g->gr_mem[0], "DOM\\carol");
    EXPECT_EQ(g->gr_mem[1], nullptr);
}

TEST_F(GroupsTest, LocalAndUnknownGroupsGiveNull)
{
    EXPECT_EQ(zr::getgrnam(".\\root"), nullptr);  // local groups are refused
    EXPECT_EQ(zr::getgrnam("DOM\\nogroup"), nullptr);
    EXPECT_EQ(zr::getgrnam("DOM\\bob"), nullptr);  // a user, not a group
    EXPECT_EQ(zr::getgrnam("big"), nullptr);       // no domain to find it in
    setenv("ZOR_USER_DOMAIN", "DOM", 1);
    zr::group* g = getgrnamTwice_("big");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->gr_gid, 3000);
    testing::internal::CaptureStdout();
    printGroup_("DOM\\admins");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Name: admins\nGID: 3001\nMembers:\n[0] DOM\\carol\n");
    testing::internal::CaptureStderr();
    printGroup_(".\\root");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error getting group .\\root\n");
}

TEST_F(GroupsTest, HomeDirectoryLookupsAreCachedPerUser)
{
    char buf[512];
    // The counter is compared by difference, since only its growth during this case matters. Three
    // lookups of Ann must add one call: the first asks the directory, and the later two, one of
    // them spelled in another case, are answered from the cache.
    unsigned long before = win::adsGetObjectCalls_();
    ASSERT_EQ(getUserHomeDir("DOM\\Ann", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/home/ann");
    ASSERT_EQ(getUserHomeDir("DOM\\Ann", buf, sizeof buf), 0);
    ASSERT_EQ(getUserHomeDir("dom\\ANN", buf, sizeof buf), 0);  // the same user in another case
    EXPECT_STREQ(buf, "/home/ann");
    EXPECT_EQ(win::adsGetObjectCalls_() - before, 1u);

    // Five bytes hold four characters and the terminator, so /home/ann is cut to /hom and the call
    // still returns 0; a caller cannot tell a cut path from the return value.
    char small[5];
    ASSERT_EQ(getUserHomeDir("DOM\\Ann", small, sizeof small), 0);
    EXPECT_STREQ(small, "/hom");

    // Skipping the directory leaves cached users served.
    setenv("SKIP_WIN_HOMEDIR", "YES", 1);
    EXPECT_EQ(getUserHomeDir("DOM\\Ann", buf, sizeof buf), 0);
    EXPECT_EQ(getUserHomeDir("DOM\\carol", buf, sizeof buf), -1);
    unsetenv("SKIP_WIN_HOMEDIR");
    EXPECT_EQ(getUserHomeDir("DOM\\carol", buf, sizeof buf), -1);  // no home directory set
    EXPECT_EQ(getUserHomeDir(nullptr, buf, sizeof buf), -1);

    // A local user's home is the Linux one.
    std::string home;
    ASSERT_TRUE(win::localUserByUid_(0, nullptr, &home));
    ASSERT_EQ(getUserHomeDir(".\\root", buf, sizeof buf), 0);
    EXPECT_EQ(buf, home);

    testing::internal::CaptureStdout();
    printHomeDir_("DOM\\Ann");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Dir for DOM\\Ann: [0] /home/ann\n");
}

TEST_F(GroupsTest, UserRecordWithHomeDirectory)
{
    installIdentityOps_();
    zr::passwd* pw = getpwzoruserHome_("DOM\\Ann");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, "Ann");
    EXPECT_EQ(pw->pw_uid, 1100);
    EXPECT_STREQ(pw->pw_dir, "/home/ann");
    EXPECT_EQ(getpwzoruser_("DOM\\nobody"), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BADUSER);
}

TEST_F(GroupsTest, ProfilePath)
{
    char buf[64];
    ASSERT_EQ(getUserProfilePath("DOM\\Ann", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/profiles/ann");
    EXPECT_EQ(getUserProfilePath("DOM\\bob", buf, sizeof buf), -1);
    EXPECT_EQ(getUserProfilePath(nullptr, buf, sizeof buf), -1);
}

TEST_F(GroupsTest, AdministratorsOfAHost)
{
    char name[40];
    ASSERT_NE(getAdminGroupName_(name), 0);
    EXPECT_STREQ(name, "Administrators");

    struct Case { const char* host; const char* user; int want; };
    // The result has three values: 1 for an administrator, 0 for a known user who is not one, and
    // -1 when the host or the user cannot be found. A null host means this computer, and the last
    // row shows that its own name gives the same answer.
    const Case cases[] = {
        {nullptr, "NT AUTHORITY\\SYSTEM", 1},
        {nullptr, ".\\root", 1},          // uid 0 is always an administrator here
        {nullptr, "DOM\\Ann", 1},         // a direct member
        {nullptr, "DOM\\carol", 1},       // through a member group
        {nullptr, "DOM\\bob", 0},         // the loop of groups ends
        {nullptr, "OTHER\\bob", 0},
        {"otherhost", "DOM\\Ann", 0},     // another computer's administrators
        {"nohost", "DOM\\Ann", -1},
        {nullptr, "DOM\\ghost", -1},
        {host.c_str(), "DOM\\Ann", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host ? c.host : "(local)") + " " + c.user);
        EXPECT_EQ(isAdminOfHost(c.host, c.user), c.want);
    }
}

TEST_F(GroupsTest, SystemAccountNeedsNoGroupLookup)
{
    unsigned long before = win::adsGetObjectCalls_();
    EXPECT_EQ(isAdminOfHost(nullptr, "NT AUTHORITY\\SYSTEM"), 1);
    EXPECT_EQ(win::adsGetObjectCalls_() - before, 1u);  // the computer only
}

TEST_F(GroupsTest, LocalNtSwitchFromTheRegistry)
{
    EXPECT_EQ(useLocalNt_(), 0);
    const char yes[] = "Yes";
    ASSERT_EQ(zorSetKeyValue(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane Computing Corporation\\ZOR\\c1",
                             "ZOR_USE_LOCAL_NT", 1, win::REG_SZ, reinterpret_cast<const win::BYTE*>(yes), sizeof yes),
              0);
    EXPECT_EQ(useLocalNt_(), 0);  // the key of cluster c1 only
    setenv("ZOR_CLUSTER_ID", "c1", 1);
    EXPECT_EQ(useLocalNt_(), 1);  // the second key
    // "Yes" still stands under the other key, so a result of 0 shows that this key is read first
    // and its "no" ends the search.
    const char no[] = "no";
    ASSERT_EQ(zorSetKeyValue(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillon Corvane\\ZOR\\c1", "ZOR_USE_LOCAL_NT", 1,
                             win::REG_SZ, reinterpret_cast<const win::BYTE*>(no), sizeof no),
              0);
    EXPECT_EQ(useLocalNt_(), 0);  // the first key answers
}

TEST_F(GroupsTest, PrependPathPutsTheDirectoryFirstOnce)
{
    struct Case { const char* path; const char* dir; int rc; const char* want; };
    // rc is 1 when PATH was rewritten and 0 when the directory already stood first. In the first
    // row /bin/ loses its slash, moves to the front and its later entry goes, so /x:/bin:/y
    // becomes /bin:/x:/y. An entry already first keeps its own spelling, and an empty PATH gains
    // no stray colon.
    const Case cases[] = {
        {"/x:/bin:/y", "/bin/", 1, "/bin:/x:/y"},
        {"/x:/y:/bin", "/bin", 1, "/bin:/x:/y"},
        {"/bin/:/x", "/bin", 0, "/bin/:/x"},
        {"/x:/BIN", "/bin", 1, "/bin:/x:/BIN"},  // Linux paths keep their case
        {"", "/bin", 1, "/bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        setenv("PATH", c.path, 1);
        EXPECT_EQ(PrependPathIfNotAlreadyExists(c.dir), c.rc);
        EXPECT_STREQ(std::getenv("PATH"), c.want);
    }
    const char* text = "/a:/bin/:/c";
    // The result points at the start of the matching entry, 3 characters in, past "/a:". The
    // entry's trailing slash is ignored, but a mere prefix such as /bi does not match.
    EXPECT_EQ(DoesPathComponentExist("/bin", 4, text), text + 3);
    EXPECT_EQ(DoesPathComponentExist("/bi", 3, text), nullptr);
}

} // namespace
