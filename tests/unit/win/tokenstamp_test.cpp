// The token-user stamp: it stays while nothing changes and moves with every
// change of the process token and of the calling thread's token.
#include "win/tokenstamp.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <unistd.h>

#include "win/createprocess.h"
#include "win/handle.h"
#include "win/logon.h"
#include "win/message.h"
#include "win/security.h"

namespace {

// Each change moves the process part (process token: user, refusal) or the
// thread part (the thread's own user, an impersonation and its end) of the
// stamp, never both; another thread's changes leave this thread's part alone.
TEST(TokenUserStamp, MovesWithEveryTokenChange)
{
    win::PSID system = nullptr;
    ASSERT_TRUE(win::ConvertStringSidToSidA("S-1-5-18", &system));
    win::HANDLE processToken = nullptr;
    ASSERT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_READ, &processToken));
    struct Step {
        const char* name;
        std::function<void()> change;
        bool process;  // the process part moves (else the thread part)
    };
    const Step steps[] = {
        {"process user set", [&] { win::setProcessTokenUser_(system); }, true},
        {"process user cleared", [] { win::setProcessTokenUser_(nullptr); }, true},
        {"process token refused", [] { win::setProcessTokenDenied_(true); }, true},
        {"process token allowed", [] { win::setProcessTokenDenied_(false); }, true},
        {"thread user set", [&] { win::setThreadTokenUser_(system); }, false},
        {"thread user cleared", [] { win::setThreadTokenUser_(nullptr); }, false},
        {"impersonation", [&] { EXPECT_TRUE(win::ImpersonateLoggedOnUser(processToken)); }, false},
        {"its end", [] { EXPECT_TRUE(win::RevertToSelf()); }, false},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.name);
        const win::tokenUserStamp before = win::tokenUserStamp_();
        EXPECT_TRUE(win::tokenUserStamp_() == before);  // nothing changed
        EXPECT_EQ(before.euid, static_cast<uint32_t>(geteuid()));
        st.change();
        const win::tokenUserStamp after = win::tokenUserStamp_();
        EXPECT_FALSE(after == before);
        EXPECT_EQ(after.process != before.process, st.process);
        EXPECT_EQ(after.thread != before.thread, !st.process);
    }
    const win::tokenUserStamp mine = win::tokenUserStamp_();
    std::thread([&] {
        win::setThreadTokenUser_(system);
        win::setThreadTokenUser_(nullptr);
    }).join();
    EXPECT_TRUE(win::tokenUserStamp_() == mine);
    win::CloseHandle(processToken);
    win::LocalFree(system);
}

} // namespace
