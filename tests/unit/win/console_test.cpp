// Console input modes over a terminal: the echo, line and signal flags follow the
// terminal's settings both ways, and a handle that is no terminal fails as a
// redirected console input does.
#include "win/console.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "win/createprocess.h"
#include "win/handle.h"
#include "win/lasterror.h"

namespace {

struct Terminal : testing::Test {
    int master = -1;
    win::HANDLE slave = nullptr;
    void SetUp() override
    {
        int s = -1;
        ASSERT_EQ(::openpty(&master, &s, nullptr, nullptr, nullptr), 0);
        slave = win::descriptorHandle_(s);
        ASSERT_NE(slave, nullptr);
    }
    void TearDown() override
    {
        if (slave != nullptr)
            win::CloseHandle(slave);
        if (master >= 0)
            ::close(master);
    }
    tcflag_t localFlags()
    {
        termios t{};
        EXPECT_EQ(::tcgetattr(win::handleDescriptor_(slave), &t), 0);
        return t.c_lflag;
    }
};

TEST_F(Terminal, ModeFollowsTheTerminalBothWays)
{
    const win::DWORD all = win::ENABLE_PROCESSED_INPUT | win::ENABLE_LINE_INPUT | win::ENABLE_ECHO_INPUT;
    win::DWORD mode = 0;
    ASSERT_TRUE(win::GetConsoleMode(slave, &mode));
    EXPECT_EQ(mode, all); // a new terminal echoes, edits lines and sends signals

    // Echo off alone: the other two stay, the terminal stops echoing.
    ASSERT_TRUE(win::SetConsoleMode(slave, mode & ~win::ENABLE_ECHO_INPUT));
    EXPECT_EQ(localFlags() & ECHO, 0u);
    EXPECT_NE(localFlags() & ICANON, 0u);
    EXPECT_NE(localFlags() & ISIG, 0u);
    ASSERT_TRUE(win::GetConsoleMode(slave, &mode));
    EXPECT_EQ(mode, win::ENABLE_PROCESSED_INPUT | win::ENABLE_LINE_INPUT);

    // Everything off, then back on.
    ASSERT_TRUE(win::SetConsoleMode(slave, 0));
    EXPECT_EQ(localFlags() & (ECHO | ICANON | ISIG), 0u);
    ASSERT_TRUE(win::SetConsoleMode(slave, all));
    EXPECT_EQ(localFlags() & (ECHO | ICANON | ISIG), static_cast<tcflag_t>(ECHO | ICANON | ISIG));
}

TEST(ConsoleMode, NoTerminalFailsWithInvalidHandle)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    win::HANDLE r = win::descriptorHandle_(fds[0]);
    ::close(fds[1]);
    win::HANDLE console = win::createConsoleInput_();
    ASSERT_NE(console, nullptr);
    for (win::HANDLE h : {r, console, static_cast<win::HANDLE>(nullptr), win::INVALID_HANDLE_VALUE}) {
        win::DWORD mode = 77;
        win::SetLastError(0);
        EXPECT_FALSE(win::GetConsoleMode(h, &mode));
        EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
        EXPECT_EQ(mode, 77u);
        win::SetLastError(0);
        EXPECT_FALSE(win::SetConsoleMode(h, 0));
        EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
    }
    win::CloseHandle(r);
    win::CloseHandle(console);
}

} // namespace
