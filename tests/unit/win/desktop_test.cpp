// Window stations and desktops as records that keep their access list.
#include "win/desktop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/testutil.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/thread.h"

namespace {

// Checks that window stations and desktops keep the access list written to them, and that desktops
// are found by name only after they were created. A fresh root is set for each test, so no record
// from an earlier one is seen. The dacl helper reads an object's descriptor back, and the first
// test calls it before and after a write to compare the two states.
struct UserObjects : testing::Test {
    testutil::TempDir tmp{"desktop"};
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        ::setenv("ZORWIN_ROOT", tmp.path().c_str(), 1);
    }
    // Whether the object's descriptor has a list, and whether that list is null.
    static void dacl(win::HANDLE obj, bool* present, bool* null)
    {
        win::SECURITY_INFORMATION si = win::DACL_SECURITY_INFORMATION;
        win::DWORD need = 0;
        // With no buffer the call has to fail, but it still reports the size needed, which the
        // second call then uses.
        EXPECT_FALSE(win::GetUserObjectSecurity(obj, &si, nullptr, 0, &need));
        EXPECT_EQ(win::GetLastError(), 122u);
        std::vector<win::BYTE> buf(need);
        ASSERT_TRUE(win::GetUserObjectSecurity(obj, &si, buf.data(), need, &need));
        win::BOOL p = win::FALSE_, d = win::FALSE_;
        win::PACL acl = nullptr;
        ASSERT_TRUE(win::GetSecurityDescriptorDacl(buf.data(), &p, &acl, &d));
        *present = p != win::FALSE_;
        *null = acl == nullptr;
    }
};

TEST_F(UserObjects, NullListIsKeptOnTheRecord)
{
    win::HANDLE objs[] = {win::GetProcessWindowStation(), win::GetThreadDesktop(win::GetCurrentThreadId())};
    for (win::HANDLE obj : objs) {
        ASSERT_NE(obj, nullptr);
        // Starts as true, the opposite of what is expected, so a helper that returned early would
        // be noticed.
        bool present = true, null = false;
        dacl(obj, &present, &null);
        EXPECT_FALSE(present);
        win::BYTE sd[win::SECURITY_DESCRIPTOR_MIN_LENGTH];
        ASSERT_TRUE(win::InitializeSecurityDescriptor(sd, win::SECURITY_DESCRIPTOR_REVISION));
        // Present with a null list is a state of its own, different from having no list; the
        // checks below tell the two apart.
        ASSERT_TRUE(win::SetSecurityDescriptorDacl(sd, win::TRUE_, nullptr, win::FALSE_));
        win::SECURITY_INFORMATION si = win::DACL_SECURITY_INFORMATION;
        ASSERT_TRUE(win::SetUserObjectSecurity(obj, &si, sd));
        dacl(obj, &present, &null);
        EXPECT_TRUE(present);
        EXPECT_TRUE(null);
        // The same descriptor is offered as an owner change, and this kind of information is
        // refused.
        si = win::OWNER_SECURITY_INFORMATION;
        EXPECT_FALSE(win::SetUserObjectSecurity(obj, &si, sd));
        EXPECT_EQ(win::GetLastError(), 50u);
    }
    // Only the calling thread's id is asked with success here; the next id yields null.
    EXPECT_EQ(win::GetThreadDesktop(win::GetCurrentThreadId() + 1), nullptr);
}

TEST_F(UserObjects, OpenFindsOnlyCreatedDesktops)
{
    EXPECT_EQ(win::OpenDesktopA("ZORDOKDESKTOP", 0, win::TRUE_, win::MAXIMUM_ALLOWED_DESK), nullptr);
    EXPECT_EQ(win::GetLastError(), 2u);
    win::HDESK d = win::CreateDesktopA("ZORDOKDESKTOP", nullptr, nullptr, 0, win::MAXIMUM_ALLOWED_DESK, nullptr);
    ASSERT_NE(d, nullptr);
    // Opened in lower case while d is still open: the name matches in any case, and each handle is
    // closed separately.
    win::HDESK again = win::OpenDesktopA("zordokdesktop", 0, win::TRUE_, win::MAXIMUM_ALLOWED_DESK);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(win::CloseDesktop(again));
    EXPECT_TRUE(win::CloseDesktop(d));
    EXPECT_EQ(win::CreateDesktopA("a/b", nullptr, nullptr, 0, 0, nullptr), nullptr);
    EXPECT_EQ(win::GetLastError(), 87u);
    // Four fits the two opens and two creates above, with the failed ones counted and the closes
    // not.
    EXPECT_EQ(win::desktopCalls_(), 4u);
}

} // namespace
