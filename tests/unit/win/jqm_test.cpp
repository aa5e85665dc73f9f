// The job-monitoring device and debug events: both report the processes and
// threads of a followed tree as they come and go.
#include "win/jqm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>
#include "../jobchild.h"
#include "../testutil.h"
#include "win/createprocess.h"
#include "win/filehandle.h"
#include "win/lasterror.h"
#include "win/process.h"
#include "win/sync.h"

extern char** environ;

namespace {

class Jqm : public ::testing::Test {
protected:
    testutil::TempDir dir{"zrjqm"};
    void SetUp() override { setenv("ZORWIN_ROOT", dir.path().c_str(), 1); }
    // Starts the test child with these variables (and ours) as `flags` asks.
    win::PROCESS_INFORMATION start(const std::string& vars, win::DWORD flags)
    {
        std::string env;
        // The leak checker's tracer would show as one more process of the tree.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
                env += std::string(*e) + '\0';
        env += std::string("ASAN_OPTIONS=detect_leaks=0") + '\0';
        env += vars;
        env += '\0';
        std::string cmd = jobchild::childPath();
        win::STARTUPINFOA si{};
        si.cb = sizeof si;
        win::PROCESS_INFORMATION pi{};
        EXPECT_TRUE(win::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, win::FALSE_, flags, env.data(),
                                        nullptr, &si, &pi))
            << win::GetLastError();
        return pi;
    }
};

// The cases that count the threads of the test child: under ThreadSanitizer the
// child (built with it too) runs a thread of the sanitizer's own besides.
#if defined(__SANITIZE_THREAD__)
constexpr bool childThreadsCounted = false;
#else
constexpr bool childThreadsCounted = true;
#endif

// One report of the device: {process?, owner, id, created?}.
struct report {
    bool process;
    win::DWORD owner;
    win::DWORD id;
    bool created;
};

TEST_F(Jqm, DeviceReportsTheTreeOfTheRegisteredProcess)
{
    if (!childThreadsCounted)
        GTEST_SKIP() << "ThreadSanitizer adds a thread of its own to the test child, which this case counts";
    std::filesystem::create_directories(dir.path() + "/devices");
    testutil::writeFile(dir.path() + "/devices/jqm", "");
    win::HANDLE dev = win::CreateFileA("\\\\.\\jqm", win::GENERIC_READ | win::GENERIC_WRITE,
                                       win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr, win::OPEN_EXISTING,
                                       win::FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(dev, win::INVALID_HANDLE_VALUE) << win::GetLastError();
    const win::DWORD me = win::GetCurrentProcessId();
    win::BYTE reg[win::jqmRegisterSize] = {};
    std::memcpy(reg, &me, 4);
    const std::string name = "Global\\jqm_ntfy_" + std::to_string(me);
    for (size_t i = 0; i < name.size(); ++i)
        reg[4 + 2 * i] = static_cast<win::BYTE>(name[i]);
    win::OVERLAPPED ov{};
    ov.hEvent = win::CreateEventA(nullptr, win::TRUE_, win::FALSE_, nullptr);
    win::DWORD bytes = 99;
    win::BYTE other[win::jqmRegisterSize];
    std::memcpy(other, reg, sizeof reg);
    const win::DWORD one = 1;
    std::memcpy(other, &one, 4);
    EXPECT_FALSE(win::DeviceIoControl(dev, win::IOCTL_JQM_REGISTER, other, sizeof other, nullptr, 0, &bytes, &ov));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(win::DeviceIoControl(dev, win::IOCTL_JQM_REGISTER, reg, sizeof reg, nullptr, 0, &bytes, &ov));
    ASSERT_TRUE(win::GetOverlappedResult(dev, &ov, &bytes, win::TRUE_));
    EXPECT_EQ(bytes, 0u);
    win::HANDLE notify = win::OpenEventA(win::SYNCHRONIZE, win::FALSE_, name.c_str());
    ASSERT_NE(notify, nullptr);

    win::PROCESS_INFORMATION pi =
        start(std::string("ZRCHILD_TREE=1") + '\0' + "ZRCHILD_SLEEP=400" + '\0' + "ZRCHILD_CHILD_SLEEP=800", 0);
    std::vector<report> got;
    std::set<win::DWORD> ended;
    auto drain = [&] {
        while (win::WaitForSingleObject(notify, 0) == win::WAIT_OBJECT_0) {
            win::BYTE out[16];
            win::DWORD n = 0;
            EXPECT_TRUE(win::DeviceIoControl(dev, win::IOCTL_JQM_GET_EVENT, &me, 4, out, sizeof out, &n, &ov));
            EXPECT_TRUE(win::GetOverlappedResult(dev, &ov, &n, win::TRUE_));
            if (n != 16)
                break;
            report r{out[0] != 0, 0, 0, out[12] != 0};
            std::memcpy(&r.owner, out + 4, 4);
            std::memcpy(&r.id, out + 8, 4);
            got.push_back(r);
            if (r.process && !r.created)
                ended.insert(r.id);
        }
        return ended.size() == 2;
    };
    EXPECT_TRUE(jobchild::waitFor(drain));
    // The root and its child, each created before it ended, with their threads.
    std::map<win::DWORD, int> created;
    int threadReports = 0;
    for (const auto& r : got) {
        if (r.process)
            created[r.id] += r.created ? 1 : 0;
        else
            ++threadReports;
    }
    EXPECT_EQ(created.size(), 2u);
    EXPECT_EQ(created[pi.dwProcessId], 1);
    EXPECT_EQ(got.front().process, true);
    EXPECT_EQ(got.front().id, pi.dwProcessId);
    EXPECT_EQ(threadReports, 4);  // one thread each, created and ended
    EXPECT_EQ(win::WaitForSingleObject(notify, 0), win::WAIT_TIMEOUT);  // nothing waits now
    win::BYTE out[16];
    win::DWORD n = 5;
    EXPECT_TRUE(win::DeviceIoControl(dev, win::IOCTL_JQM_GET_EVENT, &me, 4, out, sizeof out, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(win::DeviceIoControl(dev, 0x1234, &me, 4, out, sizeof out, &n, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_FUNCTION);
    win::CloseHandle(pi.hThread);
    win::CloseHandle(pi.hProcess);
    win::CloseHandle(notify);
    win::CloseHandle(ov.hEvent);
    win::CloseHandle(dev);
}

TEST_F(Jqm, DebuggerThreadGetsCreationAndExitEvents)
{
    if (!childThreadsCounted)
        GTEST_SKIP() << "ThreadSanitizer adds a thread of its own to the test child, which this case counts";
    win::PROCESS_INFORMATION pi = start(std::string("ZRCHILD_TREE=1") + '\0' + "ZRCHILD_THREADS=1" + '\0' +
                                            "ZRCHILD_SLEEP=300" + '\0' + "ZRCHILD_CHILD_SLEEP=700" + '\0' +
                                            "ZRCHILD_EXIT=3",
                                        win::DEBUG_PROCESS);
    std::vector<win::DEBUG_EVENT> events;
    int processesEnded = 0;
    while (processesEnded < 2) {
        win::DEBUG_EVENT ev{};
        ASSERT_TRUE(win::WaitForDebugEvent(&ev, 20000)) << "events so far: " << events.size();
        events.push_back(ev);
        if (ev.dwDebugEventCode == win::CREATE_PROCESS_DEBUG_EVENT) {
            EXPECT_NE(ev.u.CreateProcessInfo.hProcess, nullptr);
            win::CloseHandle(ev.u.CreateProcessInfo.hProcess);
            win::CloseHandle(ev.u.CreateProcessInfo.hThread);
        } else if (ev.dwDebugEventCode == win::CREATE_THREAD_DEBUG_EVENT) {
            win::CloseHandle(ev.u.CreateThread.hThread);
        } else if (ev.dwDebugEventCode == win::EXIT_PROCESS_DEBUG_EVENT) {
            ++processesEnded;
            if (ev.dwProcessId == pi.dwProcessId) {
                EXPECT_EQ(ev.u.ExitProcess.dwExitCode, 3u);
            }
        }
        EXPECT_TRUE(win::ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, win::DBG_CONTINUE));
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().dwDebugEventCode, win::CREATE_PROCESS_DEBUG_EVENT);
    EXPECT_EQ(events.front().dwProcessId, pi.dwProcessId);
    std::map<win::DWORD, int> byCode;
    for (const auto& ev : events)
        ++byCode[ev.dwDebugEventCode];
    EXPECT_EQ(byCode[win::CREATE_PROCESS_DEBUG_EVENT], 2);
    EXPECT_EQ(byCode[win::CREATE_THREAD_DEBUG_EVENT], 2);
    EXPECT_EQ(byCode[win::EXIT_THREAD_DEBUG_EVENT], 2);
    EXPECT_EQ(byCode[win::EXIT_PROCESS_DEBUG_EVENT], 2);
    // Another thread is not the debugger; this one has nothing left.
    win::DEBUG_EVENT ev{};
    EXPECT_FALSE(win::WaitForDebugEvent(&ev, 50));
    EXPECT_EQ(win::GetLastError(), 121u);
    EXPECT_FALSE(win::ContinueDebugEvent(1, 1, 7));
    win::CloseHandle(pi.hThread);
    win::CloseHandle(pi.hProcess);
}

// A debuggee that has ended before the scanner first reads it (a short program
// on a busy machine) still starts and ends for its debugger, with its exit
// code: the debugger waits for that end. The scanner is kept running by another
// thread's debuggee and is in its pause, just after a read, when the short one
// starts.
TEST_F(Jqm, DebuggeeEndedBeforeTheFirstScanStillStartsAndEnds)
{
    win::setJqmScanInterval_(1500);
    win::PROCESS_INFORMATION keeper{};
    std::thread other([&] {
        keeper = start("ZRCHILD_SLEEP=20000", win::DEBUG_PROCESS);
        win::DEBUG_EVENT ev{};
        // Its first event comes from a read: the pause follows it.
        EXPECT_TRUE(win::WaitForDebugEvent(&ev, 20000));
        EXPECT_EQ(ev.dwDebugEventCode, win::CREATE_PROCESS_DEBUG_EVENT);
    });
    other.join();
    win::PROCESS_INFORMATION pi = start("ZRCHILD_EXIT=5", win::DEBUG_PROCESS);
    std::vector<win::DWORD> codes;
    win::DWORD exitCode = 0;
    for (win::DEBUG_EVENT ev{}; codes.empty() || codes.back() != win::EXIT_PROCESS_DEBUG_EVENT;) {
        ASSERT_TRUE(win::WaitForDebugEvent(&ev, 10000)) << "events so far: " << codes.size();
        EXPECT_EQ(ev.dwProcessId, pi.dwProcessId);
        codes.push_back(ev.dwDebugEventCode);
        if (ev.dwDebugEventCode == win::CREATE_PROCESS_DEBUG_EVENT) {
            win::CloseHandle(ev.u.CreateProcessInfo.hProcess);
            win::CloseHandle(ev.u.CreateProcessInfo.hThread);
        } else if (ev.dwDebugEventCode == win::EXIT_PROCESS_DEBUG_EVENT) {
            exitCode = ev.u.ExitProcess.dwExitCode;
        }
    }
    EXPECT_EQ(codes.front(), win::CREATE_PROCESS_DEBUG_EVENT);
    EXPECT_EQ(exitCode, 5u);
    win::TerminateProcess(keeper.hProcess, 1);
    win::WaitForSingleObject(keeper.hProcess, 10000);
    for (win::HANDLE h : {pi.hThread, pi.hProcess, keeper.hThread, keeper.hProcess})
        win::CloseHandle(h);
    win::setJqmScanInterval_(10);
}

} // namespace
