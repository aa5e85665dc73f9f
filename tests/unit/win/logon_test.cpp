// Logons against the store's password digests, logon tokens and impersonation,
// starts as another user, and profiles.
#include "win/logon.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/unit/testutil.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/privilege.h"
#include "win/sync.h"
#include "win/process.h"
#include "win/security.h"
#include "win/widechar.h"

namespace {

// Each test gets a root directory of its own, with an account store written before the first
// logon. The digests are made at set-up, so the clear passwords stand only in the tests.
struct Logon : testing::Test {
    testutil::TempDir tmp{"logon"};
    std::string root;
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        root = tmp.path();
        ::setenv("ZORWIN_ROOT", root.c_str(), 1);
        ::mkdir((root + "/home").c_str(), 0755);
        // The two domain users differ in their home: alice's directory has just been made, while
        // nohome points at root/none, which nothing creates. The profile test rests on that
        // difference.
        store("domain DOM\n"
              "user DOM\\alice 1105 home=" + root + "/home password=" + win::passwordDigest_("fake-alice") + "\n"
              "user DOM\\nohome 1106 home=" + root + "/none password=" + win::passwordDigest_("fake-nohome") + "\n"
              "local daemon 1 password=" + win::passwordDigest_("fake-daemon") + "\n");
    }
    // A failed ASSERT leaves a test body at once, perhaps while it impersonates. Reverting here
    // keeps that identity from staying on the thread for the next test.
    void TearDown() override { win::RevertToSelf(); }
    // The stream is a temporary: it is destroyed at the end of the statement, which flushes and
    // closes the file before a logon can read it. Earlier content is replaced.
    void store(const std::string& text) { std::ofstream(root + "/accounts") << text; }
};

TEST_F(Logon, DigestsAreSaltedAndCheckedExactly)
{
    std::string a = win::passwordDigest_("fake-pw"), b = win::passwordDigest_("fake-pw");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(a.rfind("pbkdf2-sha256$", 0), 0u);
    EXPECT_NE(a, b);                                  // a fresh salt each time
    EXPECT_EQ(a.find("fake-pw"), std::string::npos);  // never the text itself
    EXPECT_TRUE(win::passwordMatches_(a, "fake-pw"));
    EXPECT_FALSE(win::passwordMatches_(a, "fake-pw2"));
    EXPECT_FALSE(win::passwordMatches_("fake-pw", "fake-pw"));  // a clear text is no digest
    // The right prefix is not enough: this text begins as a digest does and is still refused.
    EXPECT_FALSE(win::passwordMatches_("pbkdf2-sha256$99999999$00$00", "x"));
}

TEST_F(Logon, TypesAccountsAndPasswords)
{
    struct row {
        const char* user;
        const char* domain;
        const char* password;
        win::DWORD type;
        win::DWORD err;  // 0: success
    };
    // Names match without regard to case, as ALICE in dom shows. Type 3 gives 87 although the
    // password is right. A wrong password and an unknown user give the same error, so the caller
    // cannot tell which of the two was wrong.
    const row rows[] = {
        {"alice", "DOM", "fake-alice", win::LOGON32_LOGON_INTERACTIVE, 0},
        {"ALICE", "dom", "fake-alice", win::LOGON32_LOGON_BATCH, 0},
        {"alice", "DOM", "fake-alice", win::LOGON32_LOGON_SERVICE, 0},
        {"alice", "DOM", "fake-alice", 3, 87},
        {"alice", "DOM", "fake-wrong", 4, win::ERROR_LOGON_FAILURE},
        {"carol", "DOM", "fake-alice", 4, win::ERROR_LOGON_FAILURE},
        {"daemon", ".", "fake-daemon", 4, 0},
        {"daemon", nullptr, "fake-wrong", 4, win::ERROR_LOGON_FAILURE},
        {"root", ".", "", 4, win::ERROR_LOGON_FAILURE},  // a Linux user without a store line
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.user) + " " + std::to_string(r.type));
        win::HANDLE tok = nullptr;
        win::BOOL ok = win::LogonUserA(r.user, r.domain, r.password, r.type, win::LOGON32_PROVIDER_DEFAULT, &tok);
        if (r.err == 0) {
            // An ASSERT, because the token is closed next and is only valid after a successful
            // logon.
            ASSERT_TRUE(ok);
            win::CloseHandle(tok);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(win::GetLastError(), r.err);
        }
    }
}

TEST_F(Logon, SessionIdNeedsTheSuperUserAndSurvivesDuplication)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "setting a session id needs root";
    win::HANDLE tok = nullptr;
    ASSERT_TRUE(win::LogonUserA("alice", "DOM", "fake-alice", 4, 0, &tok));
    // Starts at 99 so that the 0 expected of a new token must have come from the call.
    win::DWORD id = 99, got = 0;
    ASSERT_TRUE(win::GetTokenInformation(tok, win::TokenSessionId, &id, sizeof id, &got));
    EXPECT_EQ(id, 0u);
    id = 3;
    ASSERT_TRUE(win::SetTokenInformation(tok, win::TokenSessionId, &id, sizeof id));
    win::HANDLE dup = nullptr;
    // Duplicated after the session id was set, so the copy has to carry the 3 along.
    ASSERT_TRUE(win::DuplicateTokenEx(tok, win::MAXIMUM_ALLOWED, nullptr, win::SecurityIdentification,
                                      win::TokenPrimary, &dup));
    // Cleared first; otherwise the 3 left in the variable would pass for the duplicate's answer.
    id = 0;
    ASSERT_TRUE(win::GetTokenInformation(dup, win::TokenSessionId, &id, sizeof id, &got));
    EXPECT_EQ(id, 3u);
    win::CloseHandle(dup);
    win::CloseHandle(tok);
}

TEST_F(Logon, ImpersonationIsTheThreadsUntilReverted)
{
    win::HANDLE tok = nullptr;
    ASSERT_TRUE(win::LogonUserA("daemon", ".", "fake-daemon", 4, 0, &tok));
    char name[64];
    win::DWORD size = sizeof name;
    ASSERT_TRUE(win::GetUserNameA(name, &size));
    const std::string self = name;
    ASSERT_TRUE(win::ImpersonateLoggedOnUser(tok));
    // The size goes in as the room in the buffer and comes back as the length of the name, so it
    // is set again before each call. Left alone, a short name would shrink the room for the next
    // one.
    size = sizeof name;
    ASSERT_TRUE(win::GetUserNameA(name, &size));
    EXPECT_STREQ(name, "daemon");
    win::HANDLE th = nullptr;
    // Opening succeeds only while the thread impersonates; the same call after RevertToSelf must
    // fail with ERROR_NO_TOKEN.
    ASSERT_TRUE(win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY, win::TRUE_, &th));
    win::CloseHandle(th);
    ASSERT_TRUE(win::RevertToSelf());
    size = sizeof name;
    ASSERT_TRUE(win::GetUserNameA(name, &size));
    EXPECT_EQ(self, name);
    EXPECT_FALSE(win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY, win::TRUE_, &th));
    EXPECT_EQ(win::GetLastError(), win::ERROR_NO_TOKEN);
    win::CloseHandle(tok);
}

TEST_F(Logon, ChildOfAnotherUsersTokenTakesItsIds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "starting a process as another user needs root";
    ::chmod(root.c_str(), 0777);
    // The child runs as uid 1, which has to be able to execute the program and to write child.out
    // into the root; hence the open mode set above. An empty path means that no place works for
    // that uid, and the test is skipped.
    const std::string child = testutil::programFor(1, 1, std::string(ZOR_BINARY_DIR) + "/zrtestchild", root);
    if (child.empty())
        GTEST_SKIP() << "uid 1 cannot run the test child, here or in " << root;
    win::HANDLE tok = nullptr;
    ASSERT_TRUE(win::LogonUserA("daemon", ".", "fake-daemon", 4, 0, &tok));
    const std::string out = root + "/child.out";
    std::string cmd = child + " -o " + out;
    win::STARTUPINFOA si{};
    si.cb = sizeof si;
    win::PROCESS_INFORMATION pi{};
    ASSERT_TRUE(win::CreateProcessAsUserA(tok, nullptr, cmd.data(), nullptr, nullptr, win::FALSE_, 0, nullptr,
                                          nullptr, &si, &pi))
        << win::GetLastError();
    // The record is read only after the child has ended, since before that it could be missing or
    // half written.
    EXPECT_EQ(win::WaitForSingleObject(pi.hProcess, 10000), win::WAIT_OBJECT_0);
    win::CloseHandle(pi.hProcess);
    win::CloseHandle(pi.hThread);
    std::string text = testutil::readFile(out);
    // One search over both lines checks that the group changed along with the user.
    EXPECT_NE(text.find("uid 1\ngid 1\n"), std::string::npos) << text;
    win::CloseHandle(tok);
}

// Gives the text as UTF-16 without its terminator, or an empty string if the conversion fails.
// With length -1 the terminator is converted and counted too: "TWO=2" needs 6 units, n is 6 and
// the result is cut to 5. The buffer suffices because UTF-8 never takes fewer bytes than UTF-16
// takes units.
std::u16string wide(const std::string& s)
{
    std::u16string out(s.size() + 1, u'\0');
    int n = win::MultiByteToWideChar(win::CP_ACP, 0, s.c_str(), -1, out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    return out;
}

// Reads two hex digits per byte, so "4142" becomes "AB". A single digit left at the end is
// dropped.
std::string unhexText(const std::string& h)
{
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// The "tag <hex>" lines of the test child's record, decoded.
std::vector<std::string> recordTexts(const std::string& path, const std::string& tag)
{
    // The space after the tag keeps a longer tag with the same beginning from matching. Lines stay
    // in file order, so callers can pick an argument by its index.
    std::vector<std::string> out;
    std::istringstream in(testutil::readFile(path));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(tag + " ", 0) == 0)
            out.push_back(unhexText(line.substr(tag.size() + 1)));
    return out;
}

// The wide form converts its texts and its UTF-16 block and starts as the A form.
TEST_F(Logon, WideStartConvertsItsTexts)
{
    ::chmod(root.c_str(), 0777);
    // This is the process's own token, so the start changes no user and the test runs without
    // root.
    win::HANDLE self = nullptr;
    ASSERT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_ALL_ACCESS, &self));
    const std::string out = root + "/wide.out";
    std::u16string cmd = wide(std::string(ZOR_BINARY_DIR) + "/zrtestchild -o " + out + " \"caf\xc3\xa9 x\"");
    // wide() drops the terminators, so they are added by hand: one zero after each entry and one
    // more to end the block. The first value lies outside the 16-bit range and becomes a surrogate
    // pair, which has to be joined again on the way to the child.
    const std::u16string env = wide("ZRTEST=\xf0\x9f\x98\x80") + u'\0' + wide("TWO=2") + u'\0' + u'\0';
    const std::u16string cwd = wide(root);
    win::STARTUPINFOW si{};
    si.cb = sizeof si;
    win::PROCESS_INFORMATION pi{};
    ASSERT_TRUE(win::CreateProcessAsUserW(self, nullptr, cmd.data(), nullptr, nullptr, win::FALSE_,
                                          win::CREATE_UNICODE_ENVIRONMENT, const_cast<char16_t*>(env.data()),
                                          cwd.c_str(), &si, &pi))
        << win::GetLastError();
    EXPECT_EQ(win::WaitForSingleObject(pi.hProcess, 10000), win::WAIT_OBJECT_0);
    win::CloseHandle(pi.hProcess);
    win::CloseHandle(pi.hThread);
    const std::vector<std::string> args = recordTexts(out, "arg");
    // Program, -o, the output path and the quoted text make four. The last holds a space and must
    // still arrive as one argument.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[3], "caf\xc3\xa9 x");
    // The whole list is compared: the child sees just the block it was given and inherits nothing
    // from this process.
    EXPECT_EQ(recordTexts(out, "env"), (std::vector<std::string>{"ZRTEST=\xf0\x9f\x98\x80", "TWO=2"}));
    EXPECT_EQ(recordTexts(out, "cwd"), std::vector<std::string>{root});

    struct row {
        const char* name;
        std::u16string cmd;
        win::DWORD siSize;
        win::DWORD err;
    };
    // Each row breaks one thing. A lone surrogate has no valid translation, and a cb of 0 does not
    // match the structure, though its command line is fine.
    const row rows[] = {
        {"unpaired surrogate", u"zrtestchild \xd800", sizeof(win::STARTUPINFOW), win::ERROR_NO_UNICODE_TRANSLATION},
        {"start-up information of another size", u"zrtestchild", 0, 87},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The call takes a writable command line and the rows are const, so each pass works on a
        // copy.
        std::u16string line = r.cmd;
        si.cb = r.siSize;
        EXPECT_FALSE(win::CreateProcessAsUserW(self, nullptr, line.data(), nullptr, nullptr, win::FALSE_, 0, nullptr,
                                               nullptr, &si, &pi));
        EXPECT_EQ(win::GetLastError(), r.err);
    }
    win::CloseHandle(self);
}

// Without root, both forms refuse a logon token of another uid.
TEST_F(Logon, OtherUsersStartNeedsTheSuperUser)
{
    // Uid 1 is skipped as well as root, because it is the token's own uid and would not be another
    // user.
    if (::geteuid() == 0 || ::geteuid() == 1)
        GTEST_SKIP() << "the refusal shows only for another user without root";
    win::HANDLE tok = nullptr;
    ASSERT_TRUE(win::LogonUserA("daemon", ".", "fake-daemon", 4, 0, &tok));
    std::string cmd = std::string(ZOR_BINARY_DIR) + "/zrtestchild";
    std::u16string wcmd = wide(cmd);
    win::STARTUPINFOA si{};
    si.cb = sizeof si;
    win::STARTUPINFOW siw{};
    siw.cb = sizeof siw;
    win::PROCESS_INFORMATION pi{};
    EXPECT_FALSE(win::CreateProcessAsUserA(tok, nullptr, cmd.data(), nullptr, nullptr, win::FALSE_, 0, nullptr,
                                           nullptr, &si, &pi));
    EXPECT_EQ(win::GetLastError(), win::ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_FALSE(win::CreateProcessAsUserW(tok, nullptr, wcmd.data(), nullptr, nullptr, win::FALSE_, 0, nullptr,
                                           nullptr, &siw, &pi));
    EXPECT_EQ(win::GetLastError(), win::ERROR_PRIVILEGE_NOT_HELD);
    win::CloseHandle(tok);
}

TEST_F(Logon, ProfilesNeedTheirDirectory)
{
    win::HANDLE tok = nullptr;
    ASSERT_TRUE(win::LogonUserA("alice", "DOM", "fake-alice", 4, 0, &tok));
    win::PROFILEINFOA pi{};
    pi.dwSize = sizeof pi;
    pi.dwFlags = win::PI_NOUI;
    pi.lpUserName = const_cast<char*>("alice");
    ASSERT_TRUE(win::LoadUserProfileA(tok, &pi));
    // The count covers loads not yet undone, so it also shows that no earlier test left a profile
    // loaded.
    EXPECT_EQ(win::loadedProfiles_(), 1u);
    EXPECT_TRUE(win::UnloadUserProfile(tok, pi.hProfile));
    EXPECT_EQ(win::loadedProfiles_(), 0u);
    // An explicit path takes precedence over the home in the store: alice's home exists, yet the
    // load fails with 2 because this directory does not.
    std::string missing = root + "/gone";
    pi.lpProfilePath = missing.data();
    EXPECT_FALSE(win::LoadUserProfileA(tok, &pi));
    EXPECT_EQ(win::GetLastError(), 2u);
    win::CloseHandle(tok);
    ASSERT_TRUE(win::LogonUserA("nohome", "DOM", "fake-nohome", 4, 0, &tok));
    // Back to null, so the path comes from the store again; nohome's directory is missing there,
    // with the same error 2.
    pi.lpProfilePath = nullptr;
    EXPECT_FALSE(win::LoadUserProfileA(tok, &pi));
    EXPECT_EQ(win::GetLastError(), 2u);
    win::CloseHandle(tok);
}

} // namespace
