// The Windows layer's start-up, thread start and join, and the path helpers.
#include "nt/ntlib.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include "base/log/errors.h"
#include "base/util/libhooks.h"
#include "win/com.h"
#include "win/lasterror.h"
#include "win/process.h"
#include "win/system.h"
#include "win/thread.h"
#include "win/winsock.h"
#include "tests/unit/testutil.h"

namespace {

// A fresh state root for the stand-in, removed at the end of the case, with an
// optional version file.
struct StateRoot {
    // tmp must stay declared before dir, because members are initialised in order and dir is built
    // from tmp.path().
    testutil::TempDir tmp{"ntlib_test."};
    std::filesystem::path dir = tmp.path();
    StateRoot() { setenv("ZORWIN_ROOT", dir.c_str(), 1); }
    // Writes the version record read by the start-up and by getVerInfo. The old record is removed
    // first, so passing nullptr means no record at all, not the one from the previous row.
    void version(const char* text)
    {
        if (!tmp.ok())
            return;
        std::filesystem::remove(dir / "version");
        if (text != nullptr)
            testutil::writeFile(dir / "version", text);
    }
};

int chanInitFails() { return -1; }

// The messaging steps with a channel-table step that fails (`fails`), or those
// registered at start.
void failChanInit(bool fails)
{
    // Being static, this is filled on the first call, before any failing step is registered. Later
    // calls copy from it, so failChanInit(false) brings back the real steps however often failure
    // was switched on.
    static const messagingSteps atStart = *messagingSteps_();
    messagingSteps steps = atStart;
    if (fails)
        steps.chanInit = chanInitFails;
    registerMessagingSteps_(&steps);
}

} // namespace

// Needs a process in which the start-up has not run yet, since the Winsock count must be exactly 1
// after the first call.
TEST(NtLibInit, LaterCallsReturnAtOnceWithoutTouchingWinsockOrTheManager)
{
    StateRoot root;
    ASSERT_EQ(ntLibInit_(), 0);
    EXPECT_EQ(ntClockTicks, 1);
    EXPECT_EQ(win::wsaStartupCount_(), 1);
    // Counted after the first start-up, so what that call opened is part of the baseline and only
    // growth from the later calls would show.
    size_t handles = win::openHandleCount_();
    int threads = win::processThreadCount_();
    // Were any step run again, these would fail it.
    win::setWsaStartupFailure_(static_cast<int>(win::WSASYSNOTREADY));
    failChanInit(true);
    root.version("major=4\n");
    // With this many rounds, even one handle or thread left behind per call would be plain in the
    // counts below.
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ(ntLibInit_(), 0);
    EXPECT_EQ(win::wsaStartupCount_(), 1);
    EXPECT_EQ(win::openHandleCount_(), handles);
    EXPECT_EQ(win::processThreadCount_(), threads);
    win::setWsaStartupFailure_(0);
    failChanInit(false);
}

// One start-up attempt. A wsaFailure of 0 and a versionFile of nullptr leave those steps working
// as usual, so each failing row breaks a single step.
struct InitCase {
    const char* name;
    int wsaFailure;
    bool chanFails;
    win::HRESULT comResult;
    const char* versionFile;
    int rc;
    int zrerr;        // expected zrerrno (99 = left as it was)
    const char* err;  // expected standard error
    int nt60;
};

// Once ntLibInit_ has succeeded it returns 0 at once, so the failing rows need a process where it
// has not succeeded yet, and the one successful row has to stay last.
TEST(NtLibInit, FailuresAndTheirMessagesThenSuccess)
{
    StateRoot root;
    // Failures are reported in one of two ways: Winsock and the channel table set zrerrno and
    // print nothing, while COM and the version check print to standard error and leave zrerrno at
    // 99. RPC_E_CHANGED_MODE means COM is already set up on the thread in another mode, which is
    // good enough to go on.
    const InitCase cases[] = {
        {"Winsock fails", static_cast<int>(win::WSASYSNOTREADY), false, win::S_OK, nullptr, -1, 7, "", 0},
        {"channel table fails", 0, true, win::S_OK, nullptr, -1, 23, "", 0},
        {"COM fails", 0, false, static_cast<win::HRESULT>(0x80004005), nullptr, -1, 99,
         "A system call failed", 0},
        {"version record unreadable", 0, false, win::S_OK, "major=x\n", -1, 99, "A system call failed", 0},
        {"not NT", 0, false, win::S_OK, "platform=1\n", -1, 99,
         "This program is not designed for your Operating System\n", 0},
        {"NT 4", 0, false, win::S_OK, "major=4\nminor=0\n", -1, 99,
         "This program is not designed for your version of Windows\n", 0},
        {"COM in the other mode is fine; 6.0 workstation", 0, false, win::RPC_E_CHANGED_MODE,
         "major=6\nminor=0\nproduct=1\n", 0, 99, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        win::setWsaStartupFailure_(c.wsaFailure);
        failChanInit(c.chanFails);
        win::setCoInitializeResult_(c.comResult);
        root.version(c.versionFile);
        zrerrno = 99;
        // Only the call itself runs between capture and read-back, so the text can be compared
        // whole, including the missing newline after "A system call failed".
        testing::internal::CaptureStderr();
        int rc = ntLibInit_();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(zrerrno, c.zrerr);
        EXPECT_EQ(err, c.err);
        // Checked after failures too: the answer stays 0 until a row gets through with version 6.0
        // and product 1.
        EXPECT_EQ(isNt60Workstation_(), c.nt60);
    }
    // The forced COM result is process-wide and would otherwise outlive this case.
    win::setCoInitializeResult_(win::S_OK);
}

// The query only reports, so 5.2 comes back as it stands and either pointer may be null. A
// "major=" with no digits fails, and the Windows error is the return value itself, not left for
// GetLastError.
TEST(NtLibInit, VersionQuery)
{
    StateRoot root;
    root.version("major=5\nminor=2\n");
    int major = 0, minor = 0;
    EXPECT_EQ(getVerInfo(&major, &minor), 0);
    EXPECT_EQ(major, 5);
    EXPECT_EQ(minor, 2);
    EXPECT_EQ(getVerInfo(nullptr, nullptr), 0);
    root.version("major=\n");
    EXPECT_EQ(getVerInfo(&major, nullptr), static_cast<int>(win::ERROR_INVALID_DATA));
}

namespace {
// A running sum of what the threads added, not a count of threads. It is atomic because they add
// to it while the test reads it.
std::atomic<int> started{0};
void bump(void* p) { started += *static_cast<int*>(p); }
int bumpInt(int n) { started += n; return 0; }
} // namespace

// The sum is followed through the case: 3, then 3+3 = 6, nothing from the refused start, then 10
// more for 16. Had the refused start run its function, the end would be 19.
TEST(NtThread, StartWithAndWithoutAttributesAndJoin)
{
    int three = 3;
    thrdInfo info{};
    ASSERT_EQ(thrdStart_(bump, &three, 0, nullptr, &info), 0);
    // Set to a value the thread does not return, so the 0 below must come from the join.
    int32_t code = -5;
    // A successful join returns the handle it was given and leaves it open, so the caller still
    // has to close it.
    EXPECT_EQ(thrdJoin_(info.handle, &code), info.handle);
    EXPECT_EQ(code, 0);
    EXPECT_NE(info.id, 0u);
    win::CloseHandle(info.handle);

    thrdAttr attr{win::THREAD_PRIORITY_ABOVE_NORMAL, 4096};
    ASSERT_EQ(thrdStart_(bump, &three, 0, &attr, &info), 0);
    EXPECT_EQ(win::GetThreadPriority(info.handle), win::THREAD_PRIORITY_ABOVE_NORMAL);
    EXPECT_EQ(thrdJoin_(info.handle, &code), info.handle);
    win::CloseHandle(info.handle);
    EXPECT_EQ(started.load(), 6);

    // A priority that cannot be set fails with 85 and never runs the function.
    attr.priority = 9;
    zrerrno = 0;
    EXPECT_EQ(thrdStart_(bump, &three, 0, &attr, &info), -1);
    EXPECT_EQ(zrerrno, ZRE_THRD_SYS);

    win::HANDLE h = thrdSpawn_(bumpInt, 4096, 10);
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
    // This thread is not joined, so the test polls for its effect, for at most 500 x 10 ms = 5
    // seconds.
    for (int i = 0; i < 500 && started.load() != 16; ++i)
        win::Sleep(10);
    EXPECT_EQ(started.load(), 16);
}

TEST(NtThread, BadArguments)
{
    thrdInfo info{};
    int32_t code = 0;
    zrerrno = 0;
    EXPECT_EQ(thrdStart_(nullptr, nullptr, 0, nullptr, &info), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    zrerrno = 0;
    EXPECT_EQ(thrdStart_(bump, nullptr, 0, nullptr, nullptr), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    // When a join fails it returns null and the code variable holds the library's error number in
    // place of an exit code.
    EXPECT_EQ(thrdJoin_(nullptr, &code), nullptr);
    EXPECT_EQ(code, ZRE_BAD_ARGS);
    // A handle that was real but is closed by now is a system error, unlike the null handle above,
    // which is a bad argument.
    win::HANDLE gone = win::CreateEventA(nullptr, win::TRUE_, win::FALSE_, nullptr);
    win::CloseHandle(gone);
    EXPECT_EQ(thrdJoin_(gone, &code), nullptr);
    EXPECT_EQ(code, ZRE_MISC_SYS);
}

TEST(NtThreadDeathTest, ExceptionInALibraryThreadEndsTheProcessWith127)
{
    // The threadsafe style runs the test program anew for each death test instead of forking one
    // that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exception leaves the thread while the main thread sleeps. If it did not end the process,
    // exit(0) would run after 5 seconds and the wanted 127 would not be seen.
    EXPECT_EXIT({
        thrdInfo info{};
        thrdStart_([](void*) { throw std::runtime_error("boom"); }, nullptr, 0, nullptr, &info);
        win::Sleep(5000);
        std::exit(0);
    }, testing::ExitedWithCode(127), "");
    // The same rule for thrdSpawn_, here with a thrown int, so catching std::exception alone would
    // not be enough.
    EXPECT_EXIT({
        thrdSpawn_([](int) -> int { throw 1; }, 4096, 0);
        win::Sleep(5000);
        std::exit(0);
    }, testing::ExitedWithCode(127), "");
}

TEST(NtPaths, BackslashCopiesAreBounded)
{
    std::string longPath;
    for (int i = 0; i < 1000; ++i)
        longPath += "a/";
    // The input has 2000 characters and the copy stops at 1024, cut without an error.
    std::string want = longPath.substr(0, 1024);
    for (auto& ch : want)
        if (ch == '/')
            ch = '\\';
    EXPECT_EQ(std::string(toBackslashPath_(longPath.c_str())), want);
    EXPECT_STREQ(toBackslashPath_("c:/zor/conf"), "c:\\zor\\conf");

    // With nothing but slashes, the first one left marks the limit: positions 0 to 4095 are
    // changed and 4096 onwards stay.
    std::string big(5000, '/');
    toBackslashInPlace_(big.data());
    EXPECT_EQ(big.find('/'), 4096u);
    EXPECT_EQ(big.find_last_of('\\'), 4095u);
}

struct HomeCase {
    const char* name;
    const char* drive;
    const char* path;
    const char* want;
};

// In a row, a null drive or path means the variable is unset, and a null want means the call must
// return null. A result that does not fit is refused, not cut short.
TEST(NtPaths, HomeDrivePath)
{
    std::string tooLong(1100, 'x');
    const HomeCase cases[] = {
        {"both set", "C:", "\\Users\\zor", "C:\\Users\\zor"},
        {"no drive", nullptr, "\\Users\\zor", nullptr},
        {"no path", "C:", nullptr, nullptr},
        {"does not fit", "C:", tooLong.c_str(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.drive ? setenv("HOMEDRIVE", c.drive, 1) : unsetenv("HOMEDRIVE");
        c.path ? setenv("HOMEPATH", c.path, 1) : unsetenv("HOMEPATH");
        const char* got = getHomeDrivePath();
        if (c.want == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.want);
    }
}

TEST(NtProcess, CheckAlive)
{
    EXPECT_EQ(procCheckAlive_(win::GetCurrentProcessId()), 0);
    const char* argv[] = {"/bin/true", nullptr};
    win::PROCESS_INFORMATION pi{};
    ASSERT_EQ(win::startProcessArgv_(argv, &pi), 0u);
    ASSERT_EQ(win::WaitForSingleObject(pi.hProcess, 10000), win::WAIT_OBJECT_0);
    // The process handle is still open here, so a process that has ended counts as not alive even
    // while someone holds a handle to it.
    EXPECT_EQ(procCheckAlive_(pi.dwProcessId), -1);
    win::CloseHandle(pi.hThread);
    win::CloseHandle(pi.hProcess);
    // Far above the highest process id Linux gives out, so no process can have it.
    EXPECT_EQ(procCheckAlive_(0x7FFFFFF0), -1);
}

TEST(NtLibrary, LoadAndLookUp)
{
    win::HMODULE lib = libLoad_("libm.so.6");
    ASSERT_NE(lib, nullptr);
    EXPECT_NE(libSym_(lib, "cos"), nullptr);
    EXPECT_EQ(libSym_(lib, "no_such_symbol"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
    libFree_(lib);
    // Freeing null is allowed, so a caller may free the result of a failed load.
    libFree_(nullptr);
    EXPECT_EQ(libLoad_("/nonexistent/vakid.so"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
}
