/*
 * Exercises the Win32 security calls as they map onto Linux users, groups and file modes. Each
 * test gets a fresh temporary root through ZORWIN_ROOT, and an "accounts" file written there
 * supplies the domains, users and groups that name look-ups resolve. SIDs, tokens and file
 * descriptors are turned into text before they are compared, so a mismatch is readable in the test
 * output. Look-ups, token queries and descriptor reads share one pattern: a short buffer fails and
 * reports the size needed, then a second call fills a buffer of that size.
 */
#include "win/security.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "win/accounts.h"
#include "win/createprocess.h"
#include "win/filehandle.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/message.h"
#include "tests/unit/testutil.h"

namespace {

// Without a call to writeStore the new root holds no accounts file, so such tests see just the
// built-in names and the accounts of the Linux system.
class SecurityTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        root = tmp.path();
        setenv("ZORWIN_ROOT", root.c_str(), 1);
    }

    void writeStore(const std::string& text) { testutil::writeFile(root + "/accounts", text); }
    // The mode is set with chmod after the write, so the umask has no part in it and a test can
    // rely on the exact permission bits.
    std::string makeFile(const char* name, mode_t mode)
    {
        std::string path = root + "/" + name;
        testutil::writeFile(path, "data");
        chmod(path.c_str(), mode);
        return path;
    }
    // The converted text is allocated by the call and must go back through LocalFree, so it is
    // copied into a string first. A SID that can't be converted gives "(invalid)", which no
    // expected SID text equals.
    static std::string sidString(win::PSID sid)
    {
        char* text = nullptr;
        if (!win::ConvertSidToStringSidA(sid, &text))
            return "(invalid)";
        std::string s = text;
        win::LocalFree(text);
        return s;
    }
    // Name lookup with buffers large enough: "domain\\name" and the use, or "".
    static std::string nameOfSid(win::PSID sid, win::SID_NAME_USE* use = nullptr)
    {
        char name[256], domain[256];
        win::DWORD n = sizeof name, d = sizeof domain;
        win::SID_NAME_USE u;
        if (!win::LookupAccountSidA(nullptr, sid, name, &n, domain, &d, &u))
            return "";
        // The use is written just on success; a caller that checks it after a failed look-up sees
        // its own initial value.
        if (use != nullptr)
            *use = u;
        // A name without a domain still gets the separator, which is why Everyone reads back as
        // "\\Everyone".
        return std::string(domain) + "\\" + name;
    }
    static std::vector<win::BYTE> sidOfName(const char* name)
    {
        // The buffer starts at the largest SID size, so this helper never needs the sizing call.
        // It is cut to the size reported afterwards, and an empty vector means the look-up failed,
        // with the reason left in the last error.
        std::vector<win::BYTE> sid(win::SECURITY_MAX_SID_SIZE);
        char domain[256];
        win::DWORD s = static_cast<win::DWORD>(sid.size()), d = sizeof domain;
        win::SID_NAME_USE use;
        if (!win::LookupAccountNameA(nullptr, name, sid.data(), &s, domain, &d, &use))
            return {};
        sid.resize(s);
        return sid;
    }

    testutil::TempDir tmp{"zrsec"};
    std::string root;
};

TEST_F(SecurityTest, SidTextsRoundTripAndBadTextsAreRefused)
{
    // The limits that must still work: 4294967295 is the largest 32-bit sub-authority, and "S-1-5"
    // has an authority but no sub-authority at all.
    for (const char* text : {"S-1-1-0", "S-1-5-18", "S-1-5-32-544", "S-1-5-21-1-2-3-4294967295", "S-1-5"}) {
        SCOPED_TRACE(text);
        win::PSID sid = nullptr;
        ASSERT_TRUE(win::ConvertStringSidToSidA(text, &sid));
        EXPECT_TRUE(win::IsValidSid(sid));
        EXPECT_EQ(sidString(sid), text);
        win::LocalFree(sid);
    }
    // Each text breaks one rule: a revision other than 1, no authority, a wrong prefix, an empty
    // last part, a sub-authority one above the 32-bit range, and 16 sub-authorities where a SID
    // holds at most 15.
    for (const char* text : {"S-2-5", "S-1", "X-1-5", "S-1-5-", "S-1-5-4294967296", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
        SCOPED_TRACE(text);
        win::PSID sid = nullptr;
        EXPECT_FALSE(win::ConvertStringSidToSidA(text, &sid));
        EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_SID);
    }
    win::PSID a = nullptr, b = nullptr;
    // The count of 2 makes 32 and 544 the parts in use; the six zeros after them are ignored. That
    // is why the result equals the SID parsed from S-1-5-32-544, and why changing the last part to
    // 545 ends the equality.
    ASSERT_TRUE(win::AllocateAndInitializeSid(&win::SECURITY_NT_AUTHORITY, 2, 32, 544, 0, 0, 0, 0, 0, 0, &a));
    ASSERT_TRUE(win::ConvertStringSidToSidA("S-1-5-32-544", &b));
    EXPECT_TRUE(win::EqualSid(a, b));
    *win::GetSidSubAuthority(b, 1) = 545;
    EXPECT_FALSE(win::EqualSid(a, b));
    win::FreeSid(a);
    win::LocalFree(b);
}

TEST_F(SecurityTest, NameLookupFollowsTheSizeProtocol)
{
    writeStore("domain DOM S-1-5-21-10-20-30\nuser DOM\\alice 1105\n");
    win::DWORD sidSize = 0, domainSize = 0;
    win::SID_NAME_USE use;
    // Both sizes start at 0 with null buffers, so one failing call must report both needs. A SID
    // takes 8 bytes plus 4 for each sub-authority: 21, 10, 20, 30 and 1105 give 8 + 5 * 4 = 28.
    EXPECT_FALSE(win::LookupAccountNameA(nullptr, "DOM\\Alice", nullptr, &sidSize, nullptr, &domainSize, &use));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(sidSize, 28u);    // 5 sub-authorities
    EXPECT_EQ(domainSize, 4u);  // "DOM" and its NUL

    std::vector<win::BYTE> sid(sidSize);
    char domain[8];
    // Three bytes hold "DOM" but not its NUL. The SID buffer is large enough here, so the short
    // domain buffer alone must make the call fail.
    win::DWORD shortDomain = 3;
    EXPECT_FALSE(win::LookupAccountNameA(nullptr, "DOM\\alice", sid.data(), &sidSize, domain, &shortDomain, &use));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(shortDomain, 4u);

    // The name matches without regard to case, while the domain comes back as the store spells it.
    // On success the size no longer counts the NUL, so it goes from 4 to 3.
    ASSERT_TRUE(win::LookupAccountNameA(nullptr, "dom\\ALICE", sid.data(), &sidSize, domain, &domainSize, &use));
    EXPECT_STREQ(domain, "DOM");
    EXPECT_EQ(domainSize, 3u);
    EXPECT_EQ(use, win::SidTypeUser);
    EXPECT_EQ(sidString(sid.data()), "S-1-5-21-10-20-30-1105");

    // The name side of the reverse look-up has the same rule.
    char name[5];
    // Five bytes hold "alice" without its NUL, so the call must ask for 6. The domain size is set
    // back to the whole buffer because the earlier success left it at 3.
    win::DWORD nameSize = sizeof name;
    domainSize = sizeof domain;
    EXPECT_FALSE(win::LookupAccountSidA(nullptr, sid.data(), name, &nameSize, domain, &domainSize, &use));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(nameSize, 6u);

    // The domain is declared but has no such user, which is an unmapped name and not a fault of
    // the store.
    EXPECT_FALSE(win::LookupAccountNameA(nullptr, "DOM\\nobody", sid.data(), &sidSize, domain, &domainSize, &use));
    EXPECT_EQ(win::GetLastError(), win::ERROR_NONE_MAPPED);
}

TEST_F(SecurityTest, WellKnownStoreAndLocalAccountsResolveBothWays)
{
    writeStore("# test domain\ndomain DOM S-1-5-21-10-20-30\nuser DOM\\alice 1105 home=/h/alice\n"
               "group DOM\\staff 2001 alice OTHER\\bob\n");
    // One row runs both directions: name must give sid, and sid must give back together with use.
    // The two names differ where a short form is accepted, as "Administrators" is, but the reverse
    // look-up returns the full one.
    struct Case { const char* name; const char* sid; const char* back; win::SID_NAME_USE use; };
    std::string host = win::computerName_();
    // The machine's SID and host name differ between computers, so the expectations for local
    // accounts are built at run time. The SID stays in a local while its bytes are converted.
    std::string machine = [] {
        char* t = nullptr;
        auto m = win::machineSid_();
        win::ConvertSidToStringSidA(m.data(), &t);
        std::string s = t;
        win::LocalFree(t);
        return s;
    }();
    // The table keeps bare pointers into these strings, so they must be named variables that
    // outlive the loop.
    std::string rootName = host + "\\root";
    // The local user's SID is the machine SID with the uid as its last part; for root, uid 0, that
    // is "-0".
    std::string rootSid = machine + "-0";
    std::string hostBack = host + "\\" + host;
    const Case cases[] = {
        {"Everyone", "S-1-1-0", "\\Everyone", win::SidTypeWellKnownGroup},
        {"NT AUTHORITY\\SYSTEM", "S-1-5-18", "NT AUTHORITY\\SYSTEM", win::SidTypeWellKnownGroup},
        {"BUILTIN\\Administrators", "S-1-5-32-544", "BUILTIN\\Administrators", win::SidTypeAlias},
        {"Administrators", "S-1-5-32-544", "BUILTIN\\Administrators", win::SidTypeAlias},
        {"DOM", "S-1-5-21-10-20-30", "DOM\\DOM", win::SidTypeDomain},
        {"DOM\\staff", "S-1-5-21-10-20-30-2001", "DOM\\staff", win::SidTypeGroup},
        {rootName.c_str(), rootSid.c_str(), rootName.c_str(), win::SidTypeUser},
        {host.c_str(), machine.c_str(), hostBack.c_str(), win::SidTypeDomain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sid = sidOfName(c.name);
        ASSERT_FALSE(sid.empty());
        EXPECT_EQ(sidString(sid.data()), c.sid);
        win::SID_NAME_USE use{};
        EXPECT_EQ(nameOfSid(sid.data(), &use), c.back);
        EXPECT_EQ(use, c.use);
    }
    // A Linux group is an alias of this computer, apart from the users' ids.
    auto rootGroup = win::localGroupSid_(0);
    win::SID_NAME_USE use{};
    // The text is the same as for the user root, so the SID and the alias use are what tell the
    // group from the user.
    EXPECT_EQ(nameOfSid(rootGroup.data(), &use), host + "\\root");
    EXPECT_EQ(use, win::SidTypeAlias);
    // An account of a domain that is not known, and an unknown SID.
    EXPECT_TRUE(sidOfName("OTHER\\bob").empty());
    // The store lists OTHER\\bob as a member of staff, yet naming him there does not make him an
    // account that can be looked up.
    win::PSID unknown = nullptr;
    ASSERT_TRUE(win::ConvertStringSidToSidA("S-1-5-21-10-20-30-9999", &unknown));
    EXPECT_EQ(nameOfSid(unknown), "");
    EXPECT_EQ(win::GetLastError(), win::ERROR_NONE_MAPPED);
    win::LocalFree(unknown);
}

TEST_F(SecurityTest, MalformedStoreFailsEveryLookup)
{
    // Each text goes wrong in one way, and several of them have valid lines before the bad one.
    // The declared domains show that a valid start does not save the rest.
    const char* bad[] = {
        "user DOM\\alice 1\n",                          // domain not declared
        "domain DOM\nuser DOM\\alice x\n",              // rid not a number
        "domain DOM\nuser DOM\\alice 1 shell=/bin/sh\n",  // unknown attribute
        "domain BUILTIN\n",                             // reserved domain name
        "alias Guests bob\n",                           // not a built-in alias
        "domain DOM\nuser DOM\\a 1\nuser DOM\\b 1\n",   // rid used twice
        "frobnicate\n",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        writeStore(text);
        // Everyone resolves without any line in the store, so its failure shows that a bad store
        // stops even look-ups that don't need it. The error is ERROR_INVALID_DATA, which keeps a
        // broken store apart from a name that is not mapped.
        EXPECT_TRUE(sidOfName("Everyone").empty());
        EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_DATA);
    }
}

TEST_F(SecurityTest, ProcessTokenHasTheEffectiveUserAndItsGroups)
{
    win::HANDLE token = nullptr;
    ASSERT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_READ, &token));
    win::DWORD size = 0;
    EXPECT_FALSE(win::GetTokenInformation(token, win::TokenUser, nullptr, 0, &size));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
    std::vector<win::BYTE> buf(size);
    win::DWORD got = 0;
    // One byte less than the reported size must fail, which shows that the size is exact and not
    // just an estimate.
    EXPECT_FALSE(win::GetTokenInformation(token, win::TokenUser, buf.data(), size - 1, &got));
    ASSERT_TRUE(win::GetTokenInformation(token, win::TokenUser, buf.data(), size, &got));
    // The SID pointer in the structure leads to data returned with it, so the buffer must stay
    // alive and unchanged while the SID is read.
    auto* tu = reinterpret_cast<win::TOKEN_USER*>(buf.data());
    EXPECT_EQ(sidString(tu->User.Sid), sidString(win::localUserSid_(geteuid()).data()));

    ASSERT_FALSE(win::GetTokenInformation(token, win::TokenGroups, nullptr, 0, &size));
    // The token's group list needs its own sizing call, since its length depends on the groups of
    // the process.
    buf.assign(size, 0);
    ASSERT_TRUE(win::GetTokenInformation(token, win::TokenGroups, buf.data(), size, &got));
    auto* tg = reinterpret_cast<win::TOKEN_GROUPS*>(buf.data());
    std::vector<std::string> groups;
    for (win::DWORD i = 0; i < tg->GroupCount; i++)
        groups.push_back(sidString(tg->Groups[i].Sid));
    auto has = [&groups](const std::string& s) { return std::find(groups.begin(), groups.end(), s) != groups.end(); };
    EXPECT_TRUE(has("S-1-1-0"));
    EXPECT_TRUE(has(sidString(win::localGroupSid_(getegid()).data())));
    // Membership in Administrators follows the effective uid: present for uid 0 and absent for
    // others. The equality checks both sides, so the test holds whether or not it runs as root.
    EXPECT_EQ(has("S-1-5-32-544"), geteuid() == 0);
    win::CloseHandle(token);

    // No thread token unless one was given; the test hooks change both.
    EXPECT_FALSE(win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_READ, win::TRUE_, &token));
    EXPECT_EQ(win::GetLastError(), win::ERROR_NO_TOKEN);
    win::PSID system = nullptr;
    ASSERT_TRUE(win::ConvertStringSidToSidA("S-1-5-18", &system));
    win::setThreadTokenUser_(system);
    ASSERT_TRUE(win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_READ, win::TRUE_, &token));
    // The buffer still has the size of the group list, which is ample for one user with a short
    // SID.
    ASSERT_TRUE(win::GetTokenInformation(token, win::TokenUser, buf.data(), static_cast<win::DWORD>(buf.size()), &got));
    EXPECT_EQ(sidString(reinterpret_cast<win::TOKEN_USER*>(buf.data())->User.Sid), "S-1-5-18");
    win::CloseHandle(token);
    win::setProcessTokenDenied_(true);
    EXPECT_FALSE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_READ, &token));
    EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
    // The refusal is a switch that stays on until it is cleared, so it is turned off before the
    // test ends.
    win::setProcessTokenDenied_(false);
    win::LocalFree(system);
}

// The parts of a file's descriptor as texts: owner, group and "type:mask:sid"
// entries, or "no list".
struct sdParts {
    std::string owner, group;
    std::vector<std::string> aces;
    bool present = false;
};

// Missing parts become empty text and an absent list gives no entries, so a test can compare
// descriptors that hold only some parts. The result owns its strings and stays valid after the
// descriptor's buffer is reused.
sdParts readParts(win::PSECURITY_DESCRIPTOR sd)
{
    sdParts p;
    win::PSID owner = nullptr, group = nullptr;
    win::PACL acl = nullptr;
    win::BOOL present = 0, defaulted = 0;
    win::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    win::GetSecurityDescriptorGroup(sd, &group, &defaulted);
    win::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted);
    auto text = [](win::PSID s) {
        char* t = nullptr;
        if (s == nullptr || !win::ConvertSidToStringSidA(s, &t))
            return std::string();
        std::string r = t;
        win::LocalFree(t);
        return r;
    };
    p.owner = text(owner);
    p.group = text(group);
    p.present = present != 0;
    if (acl != nullptr) {
        for (win::DWORD i = 0; i < acl->AceCount; i++) {
            void* ace = nullptr;
            win::GetAce(acl, i, &ace);
            // Allowed and denied entries have the same layout, header, mask and then the SID in
            // place, so one cast reads both. The address of SidStart is the address of the SID. An
            // entry that denies mask 2 becomes "1:2:" and the SID's text.
            auto* a = static_cast<win::ACCESS_ALLOWED_ACE*>(ace);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%u:%x:", a->Header.AceType, a->Mask);
            p.aces.push_back(buf + text(&a->SidStart));
        }
    }
    return p;
}

TEST_F(SecurityTest, FileDescriptorComesFromOwnerGroupAndMode)
{
    std::string path = makeFile("f", 0640);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    win::DWORD needed = 0;
    // The 7 is the owner, group and access list bits together, 1 + 2 + 4.
    EXPECT_FALSE(win::GetFileSecurityA(path.c_str(), 7, nullptr, 0, &needed));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
    std::vector<win::BYTE> sd(needed);
    ASSERT_TRUE(win::GetFileSecurityA(path.c_str(), 7, sd.data(), needed, &needed));
    sdParts p = readParts(sd.data());
    // Files of uid 0 are shown as owned by Administrators and not by the local user root, so the
    // expected text depends on who runs the test.
    std::string ownerSid = st.st_uid == 0 ? "S-1-5-32-544" : sidString(win::localUserSid_(st.st_uid).data());
    std::string groupSid = sidString(win::localGroupSid_(st.st_gid).data());
    EXPECT_EQ(p.owner, ownerSid);
    EXPECT_EQ(p.group, groupSid);
    ASSERT_TRUE(p.present);
    char owner[32], group[32];
    // Mode 0640 gives the owner read and write, plus the rights to read and change the descriptor;
    // the group gets read alone. Type 0 is an allowing entry, and the order is owner first, then
    // group.
    std::snprintf(owner, sizeof owner, "0:%x:", win::FILE_GENERIC_READ | win::FILE_GENERIC_WRITE | win::READ_CONTROL |
                                                   win::WRITE_DAC | win::WRITE_OWNER);
    std::snprintf(group, sizeof group, "0:%x:", win::FILE_GENERIC_READ);
    EXPECT_EQ(p.aces, (std::vector<std::string>{owner + ownerSid, group + groupSid}));  // others: nothing

    // Only the parts asked for; the audit list needs a privilege.
    ASSERT_TRUE(win::GetFileSecurityA(path.c_str(), win::OWNER_SECURITY_INFORMATION, sd.data(), needed, &needed));
    p = readParts(sd.data());
    EXPECT_EQ(p.owner, ownerSid);
    EXPECT_EQ(p.group, "");
    EXPECT_FALSE(p.present);
    EXPECT_FALSE(win::GetFileSecurityA(path.c_str(), win::SACL_SECURITY_INFORMATION, sd.data(), needed, &needed));
    EXPECT_EQ(win::GetLastError(), win::ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_FALSE(win::GetFileSecurityA((root + "/missing").c_str(), 7, sd.data(), needed, &needed));
    EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
}

TEST_F(SecurityTest, AdministratorUidOfTheStoreOwnsItsFilesAsAdministrators)
{
    std::string path = makeFile("f", 0644);
    uid_t me = geteuid();
    if (me == 0) {
        // The super-user's files always read as the Administrators'; another uid of
        // the store joins them.
        ASSERT_EQ(chown(path.c_str(), 4321, 0), 0);
    }
    // Root can't use its own uid here, because its files read as Administrators' with or without
    // the store line. Any other user tests with the uid it already owns files by.
    uid_t owner = me == 0 ? 4321 : me;
    // Reads the owner afresh at each call, so the two checks around writeStore show that a changed
    // store takes effect without a restart.
    auto ownerOf = [&path]() {
        win::DWORD needed = 0;
        std::vector<win::BYTE> sd(512);
        EXPECT_TRUE(win::GetFileSecurityA(path.c_str(), win::OWNER_SECURITY_INFORMATION, sd.data(), 512, &needed));
        return readParts(sd.data()).owner;
    };
    EXPECT_EQ(ownerOf(), sidString(win::localUserSid_(owner).data()));
    writeStore("adminuid " + std::to_string(owner) + "\n");
    EXPECT_EQ(ownerOf(), "S-1-5-32-544");
}

TEST_F(SecurityTest, KeptAccessListHoldsUntilTheFileChanges)
{
    std::string path = makeFile("f", 0644);
    std::vector<win::BYTE> acl(256);
    ASSERT_TRUE(win::InitializeAcl(reinterpret_cast<win::PACL>(acl.data()), 256, win::ACL_REVISION));
    win::PSID someone = nullptr;
    ASSERT_TRUE(win::ConvertStringSidToSidA("S-1-5-21-7-7-7-77", &someone));
    // A denying entry is used because the mode of the file never gives one in these tests, so
    // finding it again proves that the kept list was read.
    ASSERT_TRUE(win::AddAccessDeniedAce(reinterpret_cast<win::PACL>(acl.data()), win::ACL_REVISION, 0x2, someone));
    win::SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(win::InitializeSecurityDescriptor(&sd, win::SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(win::SetSecurityDescriptorDacl(&sd, win::TRUE_, reinterpret_cast<win::PACL>(acl.data()), win::FALSE_));
    EXPECT_FALSE(win::SetFileSecurityA(path.c_str(), 7, &sd));  // only the list can be set
    EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_SUPPORTED);
    ASSERT_TRUE(win::SetFileSecurityA(path.c_str(), win::DACL_SECURITY_INFORMATION, &sd));

    std::vector<win::BYTE> buf(1024);
    win::DWORD needed = 0;
    ASSERT_TRUE(win::GetFileSecurityA(path.c_str(), 7, buf.data(), 1024, &needed));
    // The kept list replaces the entries made from mode 0644 and is not added to them; the owner's
    // and group's entries are gone.
    EXPECT_EQ(readParts(buf.data()).aces, std::vector<std::string>{"1:2:S-1-5-21-7-7-7-77"});

    // Through a handle of the same file as well.
    win::HANDLE h = win::CreateFileA(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING,
                                     win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
    ASSERT_TRUE(win::GetKernelObjectSecurity(h, 7, buf.data(), 1024, &needed));
    EXPECT_EQ(readParts(buf.data()).aces.size(), 1u);
    win::CloseHandle(h);

    // No list at all.
    ASSERT_TRUE(win::SetSecurityDescriptorDacl(&sd, win::TRUE_, nullptr, win::FALSE_));
    ASSERT_TRUE(win::SetFileSecurityA(path.c_str(), win::DACL_SECURITY_INFORMATION, &sd));
    ASSERT_TRUE(win::GetFileSecurityA(path.c_str(), 7, buf.data(), 1024, &needed));
    EXPECT_FALSE(readParts(buf.data()).present);

    // A change of mode changes the file's status: its mode speaks again.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(win::GetFileSecurityA(path.c_str(), 7, buf.data(), 1024, &needed));
    sdParts p = readParts(buf.data());
    EXPECT_TRUE(p.present);
    // The one entry is the owner's, made from mode 0600. The denying entry can't be meant, since
    // setting no list had already replaced it.
    EXPECT_EQ(p.aces.size(), 1u);
    win::LocalFree(someone);
}

TEST_F(SecurityTest, AccessListsAreBounded)
{
    // The sum is exact: 8 bytes of list header, then 4 of entry header, 4 of mask and 12 of SID,
    // 28 in all. A second entry must therefore fail, and a list of 6 bytes can't even hold its
    // header.
    std::vector<win::BYTE> acl(28);  // header and one 20-byte entry for an S-1-5-18 SID
    auto* a = reinterpret_cast<win::PACL>(acl.data());
    EXPECT_FALSE(win::InitializeAcl(a, 6, win::ACL_REVISION));
    ASSERT_TRUE(win::InitializeAcl(a, 28, win::ACL_REVISION));
    win::PSID sid = nullptr;
    ASSERT_TRUE(win::ConvertStringSidToSidA("S-1-5-18", &sid));
    ASSERT_TRUE(win::AddAccessAllowedAce(a, win::ACL_REVISION, 1, sid));
    EXPECT_FALSE(win::AddAccessAllowedAce(a, win::ACL_REVISION, 1, sid));
    EXPECT_EQ(win::GetLastError(), win::ERROR_ALLOTTED_SPACE_EXCEEDED);
    win::ACL_SIZE_INFORMATION info{};
    ASSERT_TRUE(win::GetAclInformation(a, &info, sizeof info, win::AclSizeInformation));
    EXPECT_EQ(info.AceCount, 1u);
    EXPECT_EQ(info.AclBytesInUse, 28u);
    EXPECT_EQ(info.AclBytesFree, 0u);
    void* ace = nullptr;
    // Entries count from 0, so index 1 is already past the single entry.
    EXPECT_FALSE(win::GetAce(a, 1, &ace));
    // A list whose entry claims more bytes than the list holds is not valid.
    reinterpret_cast<win::ACE_HEADER*>(acl.data() + sizeof(win::ACL))->AceSize = 40;
    // The entry starts at offset 8 and now claims 40 bytes, so it would end at 48 in a list of 28.
    EXPECT_FALSE(win::IsValidAcl(a));
    win::LocalFree(sid);
}

TEST_F(SecurityTest, CreateFileRefusesLinksAndDirectoriesAndTellsFileTypes)
{
    std::string file = makeFile("lib.so", 0755);
    std::string link = root + "/link.so";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    std::string fifo = root + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Sharing and access are the same for each read, so the flags alone decide whether a link is
    // followed or refused.
    auto open = [](const std::string& p, win::DWORD flags) {
        return win::CreateFileA(p.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING,
                                flags, nullptr);
    };
    EXPECT_EQ(open(link, win::FILE_FLAG_OPEN_REPARSE_POINT), win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::GetLastError(), win::ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_EQ(open(root, 0), win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(open(root + "/none", 0), win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);

    // Counted after the refused opens and before the two that succeed, so both handles must be
    // given back for the numbers to match.
    size_t before = win::openHandleCount_();
    win::HANDLE viaLink = open(link, 0);  // without the flag the link is followed
    ASSERT_NE(viaLink, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::GetFileType(viaLink), win::FILE_TYPE_DISK);
    // A plain blocking open of a FIFO for reading waits until a writer comes; with none here, that
    // would hang the test.
    win::HANDLE pipe = open(fifo, win::FILE_FLAG_OPEN_REPARSE_POINT);  // does not wait for a writer
    ASSERT_NE(pipe, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::GetFileType(pipe), win::FILE_TYPE_PIPE);
    win::CloseHandle(viaLink);
    win::CloseHandle(pipe);
    EXPECT_EQ(win::openHandleCount_(), before);
    // Existing files open for reading only, so write access fails with ERROR_NOT_SUPPORTED and not
    // as a question of permission.
    EXPECT_EQ(win::CreateFileA(file.c_str(), win::GENERIC_WRITE, 0, nullptr, win::OPEN_EXISTING, 0, nullptr),
              win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_SUPPORTED);
}

} // namespace
