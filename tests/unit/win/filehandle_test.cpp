// One CreateFileA for files and pipe names; one ReadFile and WriteFile for every
// descriptor handle: anonymous pipes, files and named-pipe clients.
#include "win/filehandle.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

#include "win/createprocess.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/pipe.h"
#include "win/sync.h"
#include "tests/unit/testutil.h"

namespace {

// A single declaration: taking its address would not compile with two overloads,
// and a null security-attributes argument picks it without a cast.
static_assert(std::is_same_v<decltype(&win::CreateFileA),
                             win::HANDLE (*)(win::LPCSTR, win::DWORD, win::DWORD, const void*, win::DWORD,
                                             win::DWORD, win::HANDLE)>);

// Every test must close the handles it opens: the count taken at the end of SetUp has to match
// again in TearDown. A handle leaked by the code under test fails the test in the same way.
struct HandleKinds : testing::Test {
    testutil::TempDir tmp{"filehandle"};
    std::string root;
    size_t handlesBefore = 0;
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        root = tmp.path();
        setenv("ZORWIN_ROOT", root.c_str(), 1);
        handlesBefore = win::openHandleCount_();
    }
    void TearDown() override { EXPECT_EQ(win::openHandleCount_(), handlesBefore); }
};

TEST_F(HandleKinds, AnonymousPipeCarriesWritesAndReportsItsEnds)
{
    win::HANDLE rd = nullptr, wr = nullptr;
    ASSERT_TRUE(win::CreatePipe(&rd, &wr, nullptr, 0));
    EXPECT_EQ(win::GetFileType(rd), win::FILE_TYPE_PIPE);
    // Starts at a value the call would not give, so the 10 below proves that the count was stored.
    win::DWORD n = 99;
    ASSERT_TRUE(win::WriteFile(wr, "hello pipe", 10, &n, nullptr));
    EXPECT_EQ(n, 10u);
    char buf[32] = {};
    ASSERT_TRUE(win::ReadFile(rd, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "hello pipe");

    // Each end moves one way only.
    EXPECT_FALSE(win::ReadFile(wr, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);

    // The writer gone: the reader sees the pipe's end, not an empty success.
    ASSERT_TRUE(win::WriteFile(wr, "x", 1, &n, nullptr));
    // One byte is still in the pipe when the writer closes. It must be delivered first, and only
    // the following read may report the broken pipe.
    win::CloseHandle(wr);
    ASSERT_TRUE(win::ReadFile(rd, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 1u);
    EXPECT_FALSE(win::ReadFile(rd, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_BROKEN_PIPE);
    // The failed read also resets the count, which was 1 from the read before.
    EXPECT_EQ(n, 0u);
    win::CloseHandle(rd);
}

TEST_F(HandleKinds, WriteToAPipeWithoutReaderFailsWithoutSignal)
{
    win::HANDLE rd = nullptr, wr = nullptr;
    ASSERT_TRUE(win::CreatePipe(&rd, &wr, nullptr, 0));
    win::CloseHandle(rd);
    // SIGPIPE at its default would end this test process.
    struct sigaction dfl {};
    // With the default action in force a delivered SIGPIPE cannot pass unnoticed, as it would if
    // the test runner had left the signal ignored.
    dfl.sa_handler = SIG_DFL;
    struct sigaction old {};
    sigaction(SIGPIPE, &dfl, &old);
    win::DWORD n = 7;
    EXPECT_FALSE(win::WriteFile(wr, "lost", 4, &n, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_NO_DATA);
    EXPECT_EQ(n, 0u);
    // A signal that was blocked during the write and left pending would strike later, when
    // unblocked. So the pending set is checked too, before the old action is restored.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    sigaction(SIGPIPE, &old, nullptr);
    win::CloseHandle(wr);
}

TEST_F(HandleKinds, FileOpenedWithCreateFileReadsToItsEnd)
{
    std::string path = root + "/data.txt";
    testutil::writeFile(path, "0123456789abcdef");
    win::HANDLE h = win::CreateFileA(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                     win::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::GetFileType(h), win::FILE_TYPE_DISK);
    // Ten bytes of buffer against sixteen of file: the reads give 10, then 6, then 0, each going
    // on where the last one stopped.
    char buf[10];
    win::DWORD n = 0;
    ASSERT_TRUE(win::ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "0123456789");
    ASSERT_TRUE(win::ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "abcdef");
    // The end of a file is a successful read of nothing.
    n = 5;
    EXPECT_TRUE(win::ReadFile(h, buf, sizeof buf, &n, nullptr));
    // The count was 5 before the call, so 0 shows that it was written and not merely left alone.
    EXPECT_EQ(n, 0u);
    // Opened for reading only.
    EXPECT_FALSE(win::WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
    win::CloseHandle(h);
}

TEST_F(HandleKinds, HandlesWithoutDescriptorAndOverlappedCalls)
{
    // An event is a valid open handle with no descriptor behind it, so the calls must tell the
    // kind of handle and not just whether it exists.
    win::HANDLE ev = win::CreateEventA(nullptr, win::TRUE_, win::FALSE_, nullptr);
    ASSERT_NE(ev, nullptr);
    char buf[4];
    win::DWORD n = 0;
    EXPECT_FALSE(win::ReadFile(ev, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
    EXPECT_FALSE(win::WriteFile(ev, "x", 1, &n, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
    // FILE_TYPE_UNKNOWN alone does not say why, so the last error is checked as well.
    EXPECT_EQ(win::GetFileType(ev), win::FILE_TYPE_UNKNOWN);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
    win::CloseHandle(ev);

    win::HANDLE rd = nullptr, wr = nullptr;
    ASSERT_TRUE(win::CreatePipe(&rd, &wr, nullptr, 0));
    // Any non-null pointer in the last argument asks for overlapped work; the content of the block
    // plays no part in the refusal expected here.
    char overlapped[32] = {};
    EXPECT_FALSE(win::WriteFile(wr, "x", 1, &n, overlapped));
    EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_SUPPORTED);
    // The write above was refused, so the pipe is empty. The read has to be refused before it
    // touches the pipe, or it would have nothing to return.
    EXPECT_FALSE(win::ReadFile(rd, buf, sizeof buf, &n, overlapped));
    EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_SUPPORTED);
    win::CloseHandle(rd);
    win::CloseHandle(wr);
}

// A pipe server for one client: answers each message with "got:" and the message.
struct echoServer {
    // The listening socket, shared by the constructor, the thread and the destructor. The accepted
    // connection belongs to the thread alone.
    int fd = -1;
    std::thread t;
    explicit echoServer(const std::string& path)
    {
        // bind creates the socket file but not the directories above it.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // SOCK_SEQPACKET keeps message boundaries, which the partial reads in the test below rely
        // on; a stream socket would run replies together.
        fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        // The thread starts after listen, so a client can connect as soon as the constructor
        // returns, even if accept has not run yet.
        t = std::thread([this] {
            int c = ::accept(fd, nullptr, nullptr);
            // Reached when the destructor shuts the listener down before any client came.
            if (c < 0)
                return;
            char buf[256];
            ssize_t n;
            // Ends with 0 once the client closes its handle.
            while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
                std::string reply = "got:" + std::string(buf, static_cast<size_t>(n));
                ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        });
    }
    // Shutting the listener down wakes an accept that still waits, so the join can return; the
    // descriptor is closed last, when the thread no longer uses it. A connected client has to be
    // closed before this runs, because the shutdown does not end the thread's recv on that
    // connection.
    ~echoServer()
    {
        ::shutdown(fd, SHUT_RDWR);
        t.join();
        ::close(fd);
    }
};

TEST_F(HandleKinds, PipeNamesOpenNamedPipeClients)
{
    // The pipe name's last part is looked up as a socket file under <root>/pipe, so the server
    // must be bound there before the client opens the name.
    echoServer server(root + "/pipe/svc.srvnpp");
    win::HANDLE h = win::CreateFileA("\\\\.\\pipe\\svc.srvnpp", win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                                     win::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE) << win::GetLastError();
    EXPECT_EQ(win::GetFileType(h), win::FILE_TYPE_PIPE);
    // Message mode is what makes a short read report that more of the same message is left.
    win::DWORD mode = win::PIPE_READMODE_MESSAGE;
    EXPECT_TRUE(win::SetNamedPipeHandleState(h, &mode, nullptr, nullptr));
    win::DWORD n = 0;
    ASSERT_TRUE(win::WriteFile(h, "ping", 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    char buf[64];
    ASSERT_TRUE(win::ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "got:ping");
    // A message longer than the buffer: its head and 234, then the rest.
    ASSERT_TRUE(win::WriteFile(h, "a longer message", 16, &n, nullptr));
    // The reply "got:a longer message" has 20 bytes, so buffers of 6, 6 and 64 receive 6, 6 and 8.
    // The first two reads return false yet still deliver data and a valid count.
    EXPECT_FALSE(win::ReadFile(h, buf, 6, &n, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_MORE_DATA);
    EXPECT_EQ(std::string(buf, n), "got:a ");
    EXPECT_FALSE(win::ReadFile(h, buf, 6, &n, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_MORE_DATA);
    EXPECT_EQ(std::string(buf, n), "longer");
    ASSERT_TRUE(win::ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), " message");
    win::CloseHandle(h);

    struct row {
        const char* name;
        win::DWORD access;
        win::DWORD want;
    };
    // The svc.srvnpp rows name a pipe that does exist here: the first fails because of its host
    // part, the second because of the access asked for. The name ".." would lead out of the pipe
    // directory and is refused as a name, not looked up.
    const row rows[] = {
        {"\\\\.\\pipe\\nobody", win::GENERIC_READ, win::ERROR_FILE_NOT_FOUND},
        {"\\\\hostB\\pipe\\svc.srvnpp", win::GENERIC_READ, win::ERROR_FILE_NOT_FOUND},
        {"\\\\.\\pipe\\..", win::GENERIC_READ, win::ERROR_INVALID_NAME},
        {"\\\\.\\jqm", win::GENERIC_READ, win::ERROR_FILE_NOT_FOUND},  // no <root>/devices/jqm
        {"\\\\host\\share\\file", win::GENERIC_READ, win::ERROR_NOT_SUPPORTED},
        {"\\\\.\\pipe\\svc.srvnpp", win::GENERIC_ALL, win::ERROR_NOT_SUPPORTED},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(win::CreateFileA(r.name, r.access, 0, nullptr, win::OPEN_EXISTING, 0, nullptr),
                  win::INVALID_HANDLE_VALUE);
        EXPECT_EQ(win::GetLastError(), r.want);
    }
    // A file path with the same characters is not a pipe: it is looked for as a file.
    EXPECT_EQ(win::CreateFileA("pipe\\svc.srvnpp", win::GENERIC_READ, 0, nullptr, win::OPEN_EXISTING, 0, nullptr),
              win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
}

} // namespace
