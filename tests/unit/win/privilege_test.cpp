// Token privileges follow the token's user (the super-user holds them all,
// others none) and GetUserNameA's size rule.
#include "win/privilege.h"

#include <gtest/gtest.h>

#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "win/accounts.h"
#include "win/createprocess.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/security.h"
#include "win/sync.h"

namespace {

struct Privileges : testing::Test {
    void TearDown() override
    {
        win::setProcessTokenUser_(nullptr);
        win::setThreadTokenUser_(nullptr);
    }
    // The process token's outcome of enabling `luid`, as the last error (all ones when the call fails).
    static win::DWORD enable(win::LUID luid)
    {
        win::HANDLE tok = nullptr;
        EXPECT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_ADJUST_PRIVILEGES | win::TOKEN_QUERY,
                                          &tok));
        win::TOKEN_PRIVILEGES tp{1, {{luid, win::SE_PRIVILEGE_ENABLED}}};
        // AdjustTokenPrivileges can return true without granting the privilege, and the last error
        // then tells the difference. Planting 12345 first shows that an ERROR_SUCCESS read below
        // was set by the call and is not left over.
        win::SetLastError(12345);
        win::BOOL ok = win::AdjustTokenPrivileges(tok, win::FALSE_, &tp, sizeof tp, nullptr, nullptr);
        win::DWORD err = ok ? win::GetLastError() : 0xFFFFFFFFu;
        // The error is saved before the close. The check for id 999 also reads GetLastError after
        // enable has returned, so it relies on a successful CloseHandle leaving the last error
        // alone.
        win::CloseHandle(tok);
        return err;
    }
};

TEST_F(Privileges, NamesGiveTheirIdsInAnyCase)
{
    struct row {
        const char* name;
        win::DWORD id;
    };
    const row rows[] = {
        {"SeAssignPrimaryTokenPrivilege", 3},
        {"SeIncreaseQuotaPrivilege", 5},
        {"setcbprivilege", 7},
        {"SEDEBUGPRIVILEGE", 20},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Filling both halves with 99 makes the zero HighPart below prove that the lookup wrote
        // the whole id.
        win::LUID luid{99, 99};
        ASSERT_TRUE(win::LookupPrivilegeValueA(nullptr, r.name, &luid));
        EXPECT_EQ(luid.LowPart, r.id);
        EXPECT_EQ(luid.HighPart, 0);
    }
    win::LUID luid{};
    EXPECT_FALSE(win::LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &luid));
    EXPECT_EQ(win::GetLastError(), win::ERROR_NO_SUCH_PRIVILEGE);
    // A system name is accepted when it is null or this computer's own name; another host is
    // refused even for a privilege that exists.
    EXPECT_FALSE(win::LookupPrivilegeValueA("otherhost", "SeTcbPrivilege", &luid));
    EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(win::LookupPrivilegeValueA(win::computerName_().c_str(), "SeTcbPrivilege", &luid));
}

TEST_F(Privileges, SuperUserTokenHoldsThemOthersHoldNone)
{
    win::LUID tcb{};
    ASSERT_TRUE(win::LookupPrivilegeValueA(nullptr, "SeTcbPrivilege", &tcb));
    win::sidBytes root = win::localUserSid_(0);
    win::setProcessTokenUser_(root.data());
    EXPECT_EQ(enable(tcb), win::ERROR_SUCCESS);
    // Uid 4242 is not the super-user, so enabling still returns true but leaves
    // ERROR_NOT_ALL_ASSIGNED.
    win::sidBytes other = win::localUserSid_(4242);
    win::setProcessTokenUser_(other.data());
    EXPECT_EQ(enable(tcb), win::ERROR_NOT_ALL_ASSIGNED);
    // Without a stand-in user the process's own uid decides.
    win::setProcessTokenUser_(nullptr);
    EXPECT_EQ(enable(tcb), ::geteuid() == 0 ? win::ERROR_SUCCESS : win::ERROR_NOT_ALL_ASSIGNED);
    // An id that is no privilege changes nothing and fails.
    EXPECT_EQ(enable(win::LUID{999, 0}), 0xFFFFFFFFu);
    EXPECT_EQ(win::GetLastError(), win::ERROR_NO_SUCH_PRIVILEGE);
}

TEST_F(Privileges, AdjustRefusesWhatIsNoTokenAndPreviousState)
{
    win::TOKEN_PRIVILEGES tp{1, {{{7, 0}, win::SE_PRIVILEGE_ENABLED}}};
    // An event is a live handle of the wrong kind, so ERROR_INVALID_HANDLE comes from the kind
    // check and not from a closed or null handle.
    win::HANDLE ev = win::CreateEventA(nullptr, win::TRUE_, win::FALSE_, nullptr);
    ASSERT_NE(ev, nullptr);
    EXPECT_FALSE(win::AdjustTokenPrivileges(ev, win::FALSE_, &tp, sizeof tp, nullptr, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
    win::CloseHandle(ev);
    win::HANDLE tok = nullptr;
    ASSERT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &tok));
    win::TOKEN_PRIVILEGES prev{};
    win::DWORD len = 0;
    // Asking for the previous state is refused as unsupported. That is the error reported even
    // though this handle was opened without TOKEN_ADJUST_PRIVILEGES.
    EXPECT_FALSE(win::AdjustTokenPrivileges(tok, win::FALSE_, &tp, sizeof tp, &prev, &len));
    EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_SUPPORTED);
    win::CloseHandle(tok);
}

TEST_F(Privileges, UserNameWithTheSizeRule)
{
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    // The name is copied because getpwuid may return static storage that the getpwnam call further
    // down overwrites.
    const std::string me = pw->pw_name;
    char buf[128];
    win::DWORD size = 0;
    EXPECT_FALSE(win::GetUserNameA(buf, &size));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, me.size() + 1);
    size = static_cast<win::DWORD>(me.size());  // one short: the NUL counts
    EXPECT_FALSE(win::GetUserNameA(buf, &size));
    EXPECT_EQ(size, me.size() + 1);
    // The size reported by the failed call is passed straight back in, so the exact size must be
    // enough: for "root", 4 fails and becomes 5, and 5 succeeds.
    ASSERT_TRUE(win::GetUserNameA(buf, &size));
    EXPECT_EQ(std::string(buf), me);
    EXPECT_EQ(size, me.size() + 1);

    // A thread's own token names its user.
    const passwd* other = ::getpwnam(::geteuid() == 0 ? "nobody" : "root");
    if (other == nullptr)
        GTEST_SKIP() << "no second user";
    // The account is chosen to differ from the process's own user, so this name can come only from
    // the thread token.
    const std::string otherName = other->pw_name;
    win::sidBytes sid = win::localUserSid_(other->pw_uid);
    win::setThreadTokenUser_(sid.data());
    // The size still holds the need of the first name and must be reset: after "root" it is 5, too
    // short for the 7 bytes of "nobody".
    size = sizeof buf;
    ASSERT_TRUE(win::GetUserNameA(buf, &size));
    EXPECT_EQ(std::string(buf), otherName);
}

} // namespace
