// Process handles over pidfds, the internal child start, Winsock and COM start-up.
#include "win/process.h"

#include <gtest/gtest.h>
#include "win/com.h"
#include "win/lasterror.h"
#include "win/sync.h"
#include "win/winsock.h"

using namespace win;

namespace {

// Starts a child and hands both its handles to the caller, who releases them with closeBoth. A
// failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value; callers therefore check hProcess before using it.
PROCESS_INFORMATION start(std::initializer_list<const char*> args)
{
    std::vector<const char*> argv(args);
    // The argument vector ends at a null pointer, which the initializer list does not carry.
    argv.push_back(nullptr);
    PROCESS_INFORMATION pi{};
    EXPECT_EQ(startProcessArgv_(argv.data(), &pi), ERROR_SUCCESS);
    return pi;
}

void closeBoth(PROCESS_INFORMATION& pi)
{
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

} // namespace

// One child and the exit code expected from it. With terminate set, the test ends the child itself
// and passes want as the code; otherwise the child ends on its own. The argument arrays live as
// long as the cases array they are written in, so a copy of a case must not outlive it.
struct ExitCase {
    const char* name;
    std::initializer_list<const char*> argv;
    bool terminate;
    DWORD want;
};

TEST(Process, ExitCodesAfterTheHandleFires)
{
    // A normal exit passes on 8 bits: 4097 is 0x1001, so 1 remains. The code given to
    // TerminateProcess, 0x1000007, must come back whole although a wait status has no room for it.
    // Death by signal 15 reads as 128 + 15 = 143.
    const ExitCase cases[] = {
        {"true", {"/bin/true"}, false, 0},
        {"exit 3", {"/bin/sh", "-c", "exit 3"}, false, 3},
        {"exit 4097 keeps its low byte", {"/bin/sh", "-c", "exit 4097"}, false, 1},
        {"terminate keeps the whole code", {"/bin/sleep", "30"}, true, 0x1000007},
        {"killed by SIGTERM", {"/bin/sh", "-c", "kill -TERM $$"}, false, 128 + 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PROCESS_INFORMATION pi = start(c.argv);
        ASSERT_NE(pi.hProcess, nullptr);
        EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
        // The child sleeps for 30 seconds, so it is surely still running during these checks and
        // the 50 ms wait has to time out.
        if (c.terminate) {
            DWORD code = 0;
            ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
            EXPECT_EQ(code, STILL_ACTIVE);
            EXPECT_EQ(WaitForSingleObject(pi.hProcess, 50), WAIT_TIMEOUT);
            ASSERT_TRUE(TerminateProcess(pi.hProcess, c.want));
        }
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
        DWORD code = 12345;
        ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, c.want);
        // Another handle of the same child sees the same collected code.
        HANDLE again = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE_, pi.dwProcessId);
        // Opening by process id may fail once the child has been collected, so a null handle is
        // accepted here.
        if (again != nullptr) {
            ASSERT_TRUE(GetExitCodeProcess(again, &code));
            EXPECT_EQ(code, c.want);
            CloseHandle(again);
        }
        // Terminating an ended process is refused, so its recorded exit code cannot be replaced by
        // 1.
        EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        closeBoth(pi);
    }
}

TEST(Process, StartAndOpenFailures)
{
    const char* missing[] = {"/nonexistent/program", nullptr};
    PROCESS_INFORMATION pi{};
    EXPECT_EQ(startProcessArgv_(missing, &pi), ERROR_FILE_NOT_FOUND);
    // The id lies far above the largest process id Linux hands out, so no running process can
    // match it.
    EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE_, 0x7FFFFFF0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Winsock, StartupVersionsAndForcedFailure)
{
    WSADATA d;
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &d), 0);
    EXPECT_EQ(d.wVersion, 0x202);
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &d), static_cast<int>(WSAVERNOTSUPPORTED));
    setWsaStartupFailure_(static_cast<int>(WSASYSNOTREADY));
    EXPECT_EQ(WSAStartup(0x202, &d), static_cast<int>(WSASYSNOTREADY));
    // The forced failure is shared state and is switched off again for later callers. Neither the
    // refused version nor the forced failure was counted, so one start is left: the first cleanup
    // succeeds and the second finds nothing to undo.
    setWsaStartupFailure_(0);
    EXPECT_EQ(wsaStartupCount_(), 1);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), -1);
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSANOTINITIALISED));
}

TEST(Com, InitialisationResultsPerThread)
{
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    // S_FALSE still counts as an initialisation, while the refused change of mode does not. Two
    // CoUninitialize calls are therefore due before this thread can choose the multithreaded mode.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
}
