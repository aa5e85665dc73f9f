// Directory containers and the account-store writes: computers of a domain,
// Create and Delete of local users, password changes.
#include "win/adsi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/unit/testutil.h"
#include "win/accounts.h"
#include "win/logon.h"

namespace {

// Runs the directory calls against a small accounts file that SetUp writes into a fresh temporary
// root, so each expected name, password and error follows from that text. ZORWIN_ROOT has to name
// the root before the first directory call. The static helpers turn a domain name into a list of
// names: bind gets the container, a filter narrows it to computers, and an enumerator is read to
// its end. The write tests change an account through its user object, then confirm the change with
// a logon or by reading the file back.
struct Adsi : testing::Test {
    testutil::TempDir tmp{"adsi"};
    std::string root;
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        root = tmp.path();
        ::setenv("ZORWIN_ROOT", root.c_str(), 1);
        // The newline that opens the third literal ends alice's line after the digest. EMPTY gets
        // no computers, and "other" names no domain, which is why it is expected under WORKGROUP.
        std::ofstream(root + "/accounts") << "domain DOM\ndomain EMPTY\n"
                                          << "user DOM\\alice 1105 password=" << win::passwordDigest_("fake-old")
                                          << "\ncomputer HostA DOM\ncomputer hostB DOM\ncomputer HOSTC DOM\n"
                                          << "computer other\n";
    }
    // A failed bind is recorded but does not stop the test, so callers check for null. On success
    // the caller owns the reference and must Release it.
    static win::IADsContainer* bind(const std::string& path)
    {
        void* obj = nullptr;
        EXPECT_EQ(win::ADsGetObject(path.c_str(), win::IID_IADsContainer, &obj), win::S_OK) << path;
        return static_cast<win::IADsContainer*>(obj);
    }
    static std::vector<std::string> computers(const std::string& domain)
    {
        win::IADsContainer* c = bind("WinNT://" + domain);
        if (c == nullptr)
            return {};
        const char* cls[] = {"Computer"};
        win::VARIANT filter;
        EXPECT_EQ(win::ADsBuildVarArrayStr(cls, 1, &filter), win::S_OK);
        EXPECT_EQ(c->put_Filter(filter), win::S_OK);
        // The filter is cleared before the enumeration starts, so the names below also show that
        // the container does not need the caller's array any more.
        win::VariantClear(&filter);
        win::IUnknown* unk = nullptr;
        EXPECT_EQ(c->get__NewEnum(&unk), win::S_OK);
        std::vector<std::string> names;
        win::VARIANT v;
        win::VariantInit(&v);
        win::ULONG got = 0;
        // A plain downcast instead of QueryInterface: it holds only while the enumerator hands out
        // its IUnknown as the base of an IEnumVARIANT.
        auto* e = static_cast<win::IEnumVARIANT*>(unk);
        while (e->Next(1, &v, &got) == win::S_OK && got == 1) {
            win::BSTR name = nullptr;
            EXPECT_EQ(static_cast<win::IADs*>(v.pdispVal)->get_Name(&name), win::S_OK);
            names.emplace_back(name);
            win::SysFreeString(name);
            // Clearing drops the reference to the computer object held in v, so the next round
            // starts with an empty variant.
            win::VariantClear(&v);
        }
        e->Release();
        c->Release();
        return names;
    }
};

TEST_F(Adsi, ContainersEnumerateTheirDomainsComputers)
{
    // The vectors compare in order and by case: the names come back in file order with the file's
    // own spelling.
    EXPECT_EQ(computers("DOM"), (std::vector<std::string>{"HostA", "hostB", "HOSTC"}));
    EXPECT_TRUE(computers("EMPTY").empty());
    EXPECT_EQ(computers("WORKGROUP"), std::vector<std::string>{"other"});
    void* obj = nullptr;
    EXPECT_EQ(win::ADsGetObject("WinNT://nowhere", win::IID_IADsContainer, &obj), win::E_ADS_UNKNOWN_OBJECT);
}

TEST_F(Adsi, CreatedUserIsAStoreAccountThatLogsOn)
{
    win::IADsContainer* c = bind("WinNT://" + win::computerName_());
    ASSERT_NE(c, nullptr);
    win::IDispatch* d = nullptr;
    // The accounts file has no line for root, yet the name counts as taken.
    EXPECT_EQ(c->Create(const_cast<char*>("user"), const_cast<char*>("root"), &d), win::HR_USER_EXISTS);
    ASSERT_EQ(c->Create(const_cast<char*>("user"), const_cast<char*>("newbie"), &d), win::S_OK);
    win::IADsUser* u = nullptr;
    ASSERT_EQ(d->QueryInterface(win::IID_IADsUser, reinterpret_cast<void**>(&u)), win::S_OK);
    // QueryInterface gave u a reference of its own, so d can go while u stays usable.
    d->Release();
    EXPECT_EQ(u->SetPassword(const_cast<char*>("fake-new")), win::S_OK);
    EXPECT_EQ(u->put_PasswordRequired(win::VARIANT_FALSE), win::S_OK);
    EXPECT_EQ(u->SetInfo(), win::S_OK);
    u->Release();
    std::string text = testutil::readFile(root + "/accounts");
    EXPECT_NE(text.find("local newbie 536870912 password=pbkdf2-sha256$"), std::string::npos) << text;
    EXPECT_NE(text.find("required=no"), std::string::npos);
    // The store must hold the digest alone; the password text may not appear anywhere in the file.
    EXPECT_EQ(text.find("fake-new"), std::string::npos);
    win::HANDLE tok = nullptr;
    ASSERT_TRUE(win::LogonUserA("newbie", ".", "fake-new", 4, 0, &tok));
    win::CloseHandle(tok);
    // The same name in capitals is still a duplicate, so account names are matched without regard
    // to case.
    EXPECT_EQ(c->Create(const_cast<char*>("user"), const_cast<char*>("NEWBIE"), &d), win::HR_USER_EXISTS);
    EXPECT_EQ(c->Delete(const_cast<char*>("user"), const_cast<char*>("root")), win::E_ACCESSDENIED);
    EXPECT_EQ(c->Delete(const_cast<char*>("user"), const_cast<char*>("newbie")), win::S_OK);
    // Deleting twice tells the two outcomes apart: the first removes the account, the second finds
    // nothing.
    EXPECT_EQ(c->Delete(const_cast<char*>("user"), const_cast<char*>("newbie")), win::HR_USER_NOT_FOUND);
    c->Release();
    EXPECT_FALSE(win::LogonUserA("newbie", ".", "fake-new", 4, 0, &tok));
}

TEST_F(Adsi, PasswordChangesNeedTheOldOne)
{
    void* obj = nullptr;
    ASSERT_EQ(win::ADsGetObject("WinNT://DOM/alice,user", win::IID_IADsUser, &obj), win::S_OK);
    auto* u = static_cast<win::IADsUser*>(obj);
    EXPECT_EQ(u->ChangePassword(const_cast<char*>("fake-bad"), const_cast<char*>("fake-next")),
              win::HR_INVALID_PASSWORD);
    // This succeeds only if the refused attempt above left the old password in force.
    EXPECT_EQ(u->ChangePassword(const_cast<char*>("fake-old"), const_cast<char*>("fake-next")), win::S_OK);
    u->Release();
    win::HANDLE tok = nullptr;
    EXPECT_FALSE(win::LogonUserA("alice", "DOM", "fake-old", 4, 0, &tok));
    ASSERT_TRUE(win::LogonUserA("alice", "DOM", "fake-next", 4, 0, &tok));
    win::CloseHandle(tok);
    ASSERT_EQ(win::ADsGetObject("WinNT://./root", win::IID_IADsUser, &obj), win::S_OK);
    u = static_cast<win::IADsUser*>(obj);
    // Binding to root works; it is the write that is refused.
    EXPECT_EQ(u->SetPassword(const_cast<char*>("fake-x")), win::E_ACCESSDENIED);
    u->Release();
}

} // namespace
