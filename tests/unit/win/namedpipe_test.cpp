// Named-pipe servers: listening without blocking, one client at a time, the
// message protocol with 234 and impersonation of the client's uid.
#include "win/namedpipe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include "../childexit.h"
#include "../testutil.h"
#include "win/lasterror.h"
#include "win/pipe.h"
#include "win/privilege.h"

namespace {

// With PIPE_NOWAIT, ConnectNamedPipe answers at once and its state is read from the last error.
// Message type and read mode keep each write a unit of its own.
constexpr win::DWORD serverMode = win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE | win::PIPE_NOWAIT;

// Pipe names resolve below the test's own root, so servers of different tests cannot meet. Both
// helpers return INVALID_HANDLE_VALUE on failure and leave the last error for the test to check.
class NamedPipe : public ::testing::Test {
protected:
    testutil::TempDir dir{"zrnpipe"};
    void SetUp() override { setenv("ZORWIN_ROOT", dir.path().c_str(), 1); }
    static win::HANDLE server(const char* name)
    {
        return win::CreateNamedPipeA(name, win::PIPE_ACCESS_DUPLEX, serverMode, win::PIPE_UNLIMITED_INSTANCES, 64, 64,
                                     30000, nullptr);
    }
    static win::HANDLE client(const char* name)
    {
        return win::CreateFileA(name, win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr, win::OPEN_EXISTING, 0,
                                nullptr);
    }
};

TEST_F(NamedPipe, ConnectReportsListeningConnectedAndGone)
{
    const char* name = "\\\\.\\pipe\\ZORJobCntl.77";
    win::HANDLE srv = server(name);
    ASSERT_NE(srv, win::INVALID_HANDLE_VALUE) << win::GetLastError();
    // Nobody waiting: at once, 536.
    EXPECT_FALSE(win::ConnectNamedPipe(srv, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_PIPE_LISTENING);

    // A client that connected: 535, and the message goes through both ways.
    win::HANDLE c = client(name);
    ASSERT_NE(c, win::INVALID_HANDLE_VALUE) << win::GetLastError();
    win::DWORD n = 0;
    // The 10 counts the terminator after nine characters, which is why the buffer can be compared
    // as a string on the other side. The 8 for "1025 16" does the same.
    ASSERT_TRUE(win::WriteFile(c, "1024 16 0", 10, &n, nullptr));
    // FALSE with 535 is the good outcome here: the client was there before the server asked.
    EXPECT_FALSE(win::ConnectNamedPipe(srv, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_PIPE_CONNECTED);
    EXPECT_FALSE(win::ConnectNamedPipe(srv, nullptr));  // asked again: still connected
    EXPECT_EQ(win::GetLastError(), win::ERROR_PIPE_CONNECTED);
    // Without PIPE_NOWAIT the server's read waits for the message instead of returning when none
    // is there yet.
    win::DWORD wait = win::PIPE_READMODE_MESSAGE;  // blocking while serving
    EXPECT_TRUE(win::SetNamedPipeHandleState(srv, &wait, nullptr, nullptr));
    char buf[64];
    ASSERT_TRUE(win::ReadFile(srv, buf, sizeof buf, &n, nullptr));
    EXPECT_STREQ(buf, "1024 16 0");
    ASSERT_TRUE(win::WriteFile(srv, "1025 16", 8, &n, nullptr));
    ASSERT_TRUE(win::ReadFile(c, buf, sizeof buf, &n, nullptr));
    EXPECT_STREQ(buf, "1025 16");
    // Set back before the next round; a blocking ConnectNamedPipe would wait for a client where
    // the test expects 536 at once.
    win::DWORD nowait = win::PIPE_READMODE_MESSAGE | win::PIPE_NOWAIT;
    EXPECT_TRUE(win::SetNamedPipeHandleState(srv, &nowait, nullptr, nullptr));
    EXPECT_TRUE(win::DisconnectNamedPipe(srv));
    win::CloseHandle(c);
    EXPECT_FALSE(win::ConnectNamedPipe(srv, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_PIPE_LISTENING);

    // A client gone before the server looked, without a message: 232.
    c = client(name);
    ASSERT_NE(c, win::INVALID_HANDLE_VALUE);
    win::CloseHandle(c);
    EXPECT_FALSE(win::ConnectNamedPipe(srv, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_NO_DATA);
    // A client that has already gone still holds the instance: only after this disconnect does the
    // server report listening again.
    EXPECT_TRUE(win::DisconnectNamedPipe(srv));
    EXPECT_FALSE(win::ConnectNamedPipe(srv, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_PIPE_LISTENING);
    win::CloseHandle(srv);
}

TEST_F(NamedPipe, LongMessageIsReadInPiecesWith234)
{
    const char* name = "\\\\.\\pipe\\ZORJobCntl.78";
    win::HANDLE srv = server(name);
    ASSERT_NE(srv, win::INVALID_HANDLE_VALUE);
    win::HANDLE c = client(name);
    ASSERT_NE(c, win::INVALID_HANDLE_VALUE);
    EXPECT_FALSE(win::ConnectNamedPipe(srv, nullptr));
    ASSERT_EQ(win::GetLastError(), win::ERROR_PIPE_CONNECTED);
    std::string msg(100, 'x');
    // Neighbouring bytes differ, so a lost or repeated byte would show. The second read must start
    // with 'e', the byte at index 4.
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = static_cast<char>('a' + i % 26);
    win::DWORD n = 0;
    ASSERT_TRUE(win::WriteFile(srv, msg.data(), 100, &n, nullptr));
    char head[4];
    // FALSE with 234 still delivers data: the buffer is full with 4 bytes and the other 96 wait
    // for the next read. That read takes exactly the remainder and so returns TRUE.
    EXPECT_FALSE(win::ReadFile(c, head, 4, &n, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_MORE_DATA);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(head, 4), msg.substr(0, 4));
    char rest[96];
    ASSERT_TRUE(win::ReadFile(c, rest, 96, &n, nullptr));
    EXPECT_EQ(n, 96u);
    EXPECT_EQ(std::string(rest, 96), msg.substr(4));
    win::CloseHandle(c);
    win::CloseHandle(srv);
}

TEST_F(NamedPipe, OneServerPerNameAndTheSocketGoesWithIt)
{
    const char* name = "\\\\.\\pipe\\ZORPTCntl.5";
    win::HANDLE srv = server(name);
    ASSERT_NE(srv, win::INVALID_HANDLE_VALUE);
    // Refused even though the helper asks for PIPE_UNLIMITED_INSTANCES: one name has one server at
    // a time.
    EXPECT_EQ(server(name), win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::GetLastError(), win::ERROR_PIPE_BUSY);
    win::CloseHandle(srv);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pipe/ZORPTCntl.5"));
    // A client finds nobody now.
    EXPECT_EQ(client(name), win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
    struct row {
        const char* name;
        win::DWORD mode;
        win::DWORD want;
    };
    // Each row is refused for one reason: a pipe on another host, a slash that would lead out of
    // the pipe directory's flat names, and a mode without PIPE_TYPE_MESSAGE.
    const row bad[] = {
        {"\\\\host\\pipe\\x", serverMode, win::ERROR_NOT_SUPPORTED},
        {"\\\\.\\pipe\\a/b", serverMode, win::ERROR_INVALID_NAME},
        {"\\\\.\\pipe\\x", win::PIPE_READMODE_MESSAGE, win::ERROR_NOT_SUPPORTED},  // byte type
    };
    for (const auto& r : bad) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(win::CreateNamedPipeA(r.name, win::PIPE_ACCESS_DUPLEX, r.mode, 1, 64, 64, 0, nullptr),
                  win::INVALID_HANDLE_VALUE);
        EXPECT_EQ(win::GetLastError(), r.want);
    }
}

// The server takes on the client's account from the uid the kernel reports.
TEST_F(NamedPipe, ImpersonationNamesTheClientsAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs the super-user to run a client as another uid";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no account nobody";
    const char* name = "\\\\.\\pipe\\ZORJobCntl.79";
    win::HANDLE srv = server(name);
    ASSERT_NE(srv, win::INVALID_HANDLE_VALUE);
    // The client runs as nobody and must be able to pass through the root directory to reach the
    // socket.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Copied because getpwnam returns static storage that a later lookup may overwrite.
    const uid_t uid = nobody->pw_uid;
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first: once the uid is no longer root, the process may not change its
        // gid.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(uid) != 0)
            testutil::childExit(2);
        win::HANDLE c = client(name);  // a root server of a control pipe is accepted
        if (c == win::INVALID_HANDLE_VALUE)
            testutil::childExit(3);
        win::DWORD n = 0;
        win::WriteFile(c, "hi", 3, &n, nullptr);
        char buf[8];
        // Keeps the connection open while the server impersonates. If the child ended here, the
        // server could find its client gone.
        win::ReadFile(c, buf, sizeof buf, &n, nullptr);  // until the server is done
        win::CloseHandle(c);
        testutil::childExit(0);
    }
    ASSERT_GT(pid, 0);
    bool connected = false;
    // ConnectNamedPipe does not wait, so the child's connection is polled for: 2000 tries, 10 ms
    // apart, give it about 20 seconds.
    for (int i = 0; i < 2000 && !connected; ++i) {
        connected = !win::ConnectNamedPipe(srv, nullptr) && win::GetLastError() == win::ERROR_PIPE_CONNECTED;
        if (!connected)
            ::usleep(10000);
    }
    ASSERT_TRUE(connected);
    char before[256];
    win::DWORD size = sizeof before;
    ASSERT_TRUE(win::GetUserNameA(before, &size));
    // The client's message has not been read at this point; the account comes from the connection
    // and not from anything the client sent.
    ASSERT_TRUE(win::ImpersonateNamedPipeClient(srv));
    char as[256];
    size = sizeof as;
    ASSERT_TRUE(win::GetUserNameA(as, &size));
    EXPECT_STREQ(as, "nobody");
    EXPECT_TRUE(win::RevertToSelf());
    size = sizeof as;
    ASSERT_TRUE(win::GetUserNameA(as, &size));
    EXPECT_STREQ(as, before);
    // This ends the child's pending read and must come before waitpid, or each process would wait
    // for the other.
    win::DisconnectNamedPipe(srv);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(testutil::childLeakFree(status));
    // Exit code 2 means the child could not change its ids, 3 that it could not connect. The raw
    // status is printed, so a code of 3 shows as 768.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(win::ImpersonateNamedPipeClient(srv));  // nobody connected
    EXPECT_EQ(win::GetLastError(), win::ERROR_PIPE_NOT_CONNECTED);
    win::CloseHandle(srv);
}

} // namespace
