/*
 * Checks the access-list calls of the win layer: what they read from a file's mode, what they
 * write back, how a grant merges into a list and which requests are refused. Each case gets a
 * fresh directory, named in ZORWIN_ROOT before the case makes its first win call, and one file in
 * it. The round trip reads the file's list, merges a grant into it, stores the result and reads it
 * again as comparable values. The merge case works on a list built in memory and touches no file.
 * Lists, descriptors and SIDs that the calls hand out go back through LocalFree.
 */
#include "win/aclapi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "win/message.h"
#include "tests/unit/testutil.h"

namespace {

// A fresh state root and a file of mode 0640 in it.
class AclApiTest : public ::testing::Test {
protected:
    testutil::TempDir tmp{"zraclapi"};
    std::string root, file;

    void SetUp() override
    {
        // Checked before the path is used: without a directory the path is empty and the file
        // would become "/f.txt". A fatal failure here also keeps the case's body from running.
        ASSERT_TRUE(tmp.ok());
        root = tmp.path();
        setenv("ZORWIN_ROOT", root.c_str(), 1);
        file = root + "/f.txt";
        testutil::writeFile(file, "x");
        // Set explicitly because the umask decides the mode of a newly created file, and the
        // expected entries depend on 0640.
        ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    }
    // remove() clears the stored path, so the destructor of tmp has nothing left to do.
    void TearDown() override { ASSERT_TRUE(tmp.remove()); }
};

// A copy of one entry that outlives the list it came from. Equality covers these three fields;
// inheritance is not held, so a difference there goes unseen.
struct entryText {
    win::ACCESS_MODE mode;
    win::DWORD mask;
    std::string sid;
    bool operator==(const entryText&) const = default;
};

// The explicit entries of the file's access list, in list order.
std::vector<entryText> fileEntries(const std::string& path)
{
    std::vector<entryText> out;
    win::PACL dacl = nullptr;
    win::PSECURITY_DESCRIPTOR sd = nullptr;
    // EXPECT, not ASSERT, throughout this function: ASSERT returns without a value, which does not
    // compile where a vector is returned.
    EXPECT_EQ(win::GetNamedSecurityInfoA(path.c_str(), win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &sd),
              0u);
    win::ULONG n = 0;
    win::EXPLICIT_ACCESS_A* list = nullptr;
    EXPECT_EQ(win::GetExplicitEntriesFromAclA(dacl, &n, &list), 0u);
    for (win::ULONG i = 0; i < n; ++i) {
        EXPECT_EQ(list[i].Trustee.TrusteeForm, win::TRUSTEE_IS_SID);
        char* text = nullptr;
        EXPECT_TRUE(win::ConvertSidToStringSidA(list[i].Trustee.ptstrName, &text));
        // A failed conversion becomes "?", which equals no SID's text, instead of a null pointer
        // given to std::string.
        out.push_back({list[i].grfAccessMode, list[i].grfAccessPermissions, text != nullptr ? text : "?"});
        win::LocalFree(text);
    }
    win::LocalFree(list);
    // Freed after the last use of dacl, which is not freed by itself.
    win::LocalFree(sd);
    return out;
}

// The entry stores only the pointer, so what it points to must live until the merge is done. The
// form says whether that is a name's characters or a SID.
win::EXPLICIT_ACCESS_A grantTo(win::TRUSTEE_FORM form, void* who, win::DWORD rights)
{
    win::EXPLICIT_ACCESS_A e {};
    e.grfAccessPermissions = rights;
    e.grfAccessMode = win::GRANT_ACCESS;
    e.grfInheritance = win::SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    e.Trustee.TrusteeForm = form;
    e.Trustee.ptstrName = static_cast<char*>(who);
    return e;
}

TEST_F(AclApiTest, GrantToEveryoneIsKeptWithFileRightsAndReadBack)
{
    const auto before = fileEntries(file);
    ASSERT_EQ(before.size(), 2u);   // owner and group; mode 0640 gives Everyone nothing
    for (const auto& e : before)
        EXPECT_EQ(e.mode, win::GRANT_ACCESS);

    win::PACL dacl = nullptr;
    win::PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(win::GetNamedSecurityInfoA(file.c_str(), win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &sd),
              0u);
    char everyone[] = "Everyone";
    win::EXPLICIT_ACCESS_A e = grantTo(win::TRUSTEE_IS_NAME, everyone, win::GENERIC_ALL);
    win::PACL merged = nullptr;
    ASSERT_EQ(win::SetEntriesInAclA(1, &e, dacl, &merged), 0u);
    ASSERT_EQ(win::SetNamedSecurityInfoA(file.data(), win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, merged, nullptr),
              0u);
    win::LocalFree(merged);
    win::LocalFree(sd);

    auto after = fileEntries(file);
    // Everyone had no entry to join, so the two become three.
    ASSERT_EQ(after.size(), 3u);
    // The granted entry comes before the list's other allowing entries; GENERIC_ALL
    // is kept as every right of a file.
    EXPECT_EQ(after[0], (entryText{win::GRANT_ACCESS, win::FILE_ALL_ACCESS, "S-1-1-0"}));
    EXPECT_EQ(after[1], before[0]);
    EXPECT_EQ(after[2], before[1]);
}

TEST_F(AclApiTest, GrantJoinsTheTrusteesEntriesAndDeniesStayFirst)
{
    // A list: allow Everyone read, deny S-1-5-18 write, allow Everyone execute.
    std::vector<win::BYTE> buf(256);
    auto* acl = reinterpret_cast<win::PACL>(buf.data());
    ASSERT_TRUE(win::InitializeAcl(acl, 256, win::ACL_REVISION));
    win::PSID world = nullptr, sys = nullptr;
    ASSERT_TRUE(win::ConvertStringSidToSidA("S-1-1-0", &world));
    ASSERT_TRUE(win::ConvertStringSidToSidA("S-1-5-18", &sys));
    ASSERT_TRUE(win::AddAccessAllowedAce(acl, win::ACL_REVISION, win::FILE_GENERIC_READ, world));
    // Added after the allowing entry on purpose: the merge has to move it to the front.
    ASSERT_TRUE(win::AddAccessDeniedAce(acl, win::ACL_REVISION, win::FILE_GENERIC_WRITE, sys));

    win::EXPLICIT_ACCESS_A e = grantTo(win::TRUSTEE_IS_SID, world, win::FILE_GENERIC_WRITE);
    e.grfInheritance = win::NO_INHERITANCE;   // same inheritance as the existing entry: one entry
    win::PACL merged = nullptr;
    ASSERT_EQ(win::SetEntriesInAclA(1, &e, acl, &merged), 0u);
    win::ULONG n = 0;
    win::EXPLICIT_ACCESS_A* list = nullptr;
    ASSERT_EQ(win::GetExplicitEntriesFromAclA(merged, &n, &list), 0u);
    // Two entries and one grant give two, not three: the grant widens Everyone's entry to read and
    // write.
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(list[0].grfAccessMode, win::DENY_ACCESS);
    EXPECT_TRUE(win::EqualSid(list[0].Trustee.ptstrName, sys));
    EXPECT_EQ(list[1].grfAccessMode, win::GRANT_ACCESS);
    EXPECT_TRUE(win::EqualSid(list[1].Trustee.ptstrName, world));
    EXPECT_EQ(list[1].grfAccessPermissions, win::FILE_GENERIC_READ | win::FILE_GENERIC_WRITE);
    win::LocalFree(list);
    win::LocalFree(merged);
    win::LocalFree(world);
    win::LocalFree(sys);
}

TEST_F(AclApiTest, RefusedRequests)
{
    win::PACL dacl = nullptr;
    win::PSECURITY_DESCRIPTOR sd = nullptr;
    const std::string missing = root + "/none";
    EXPECT_EQ(win::GetNamedSecurityInfoA(missing.c_str(), win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &sd),
              2u);
    EXPECT_EQ(sd, nullptr);
    // The file exists, so the object type alone is the reason for this refusal.
    EXPECT_EQ(win::GetNamedSecurityInfoA(file.c_str(), win::SE_REGISTRY_KEY, win::DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, &dacl, nullptr, &sd),
              50u);
    EXPECT_EQ(win::SetNamedSecurityInfoA(file.data(), win::SE_FILE_OBJECT, win::OWNER_SECURITY_INFORMATION, nullptr,
                                         nullptr, nullptr, nullptr),
              50u);

    char nobody[] = "no-such-account-zz";
    win::EXPLICIT_ACCESS_A e = grantTo(win::TRUSTEE_IS_NAME, nobody, win::GENERIC_ALL);
    win::PACL merged = nullptr;
    EXPECT_EQ(win::SetEntriesInAclA(1, &e, nullptr, &merged), win::ERROR_NONE_MAPPED);
    EXPECT_EQ(merged, nullptr);
    char everyone[] = "Everyone";
    // This name can be resolved, which leaves the revoke mode as the thing refused.
    e = grantTo(win::TRUSTEE_IS_NAME, everyone, win::GENERIC_ALL);
    e.grfAccessMode = win::REVOKE_ACCESS;
    EXPECT_EQ(win::SetEntriesInAclA(1, &e, nullptr, &merged), 50u);
    win::BYTE bad[8] = {9, 1};
    // Rebuilding the entry puts the mode back to grant, so only the malformed SID is left to
    // refuse.
    e = grantTo(win::TRUSTEE_IS_SID, bad, win::GENERIC_ALL);
    EXPECT_EQ(win::SetEntriesInAclA(1, &e, nullptr, &merged), 1337u);
}

} // namespace
