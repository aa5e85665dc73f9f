/*
 * Checks the system queries against values worked out independently: the temporary path from
 * TMPDIR, the computer name from gethostname, the version from defaults or a state file, and the
 * sleep time from a steady clock. The two string queries are also called with a buffer one byte
 * short, to pin down the size they report. Version cases run in their own root directory, named by
 * ZORWIN_ROOT.
 */
#include "win/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "win/lasterror.h"
#include "tests/unit/testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace win;

TEST(System, TempPathFromTmpdirWithTrailingSlash) {
    struct Row { const char* tmpdir; const char* want; };
    // Unset and empty both fall back to /tmp/, and a slash is added only where none ends the
    // value.
    const Row rows[] = {{nullptr, "/tmp/"}, {"", "/tmp/"}, {"/var/tmp", "/var/tmp/"}, {"/x/", "/x/"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.tmpdir != nullptr ? r.tmpdir : "(unset)");
        testutil::setEnv("TMPDIR", r.tmpdir);
        // Length without the NUL. For "/x/" it is 3: a size of 3 returns 4, the room needed, while
        // a size of 4 returns 3, the length written.
        DWORD len = static_cast<DWORD>(std::strlen(r.want));
        char buf[64];
        std::memset(buf, 'x', sizeof buf);
        // Too small by one: the size needed with the NUL, nothing written.
        EXPECT_EQ(GetTempPathA(len, buf), len + 1);
        EXPECT_EQ(buf[0], 'x');
        EXPECT_EQ(GetTempPathA(0, nullptr), len + 1);
        EXPECT_EQ(GetTempPathA(len + 1, buf), len);
        EXPECT_STREQ(buf, r.want);
    }
}

TEST(System, ComputerNameIsTheHostNameUpToItsFirstDot) {
    // Zero-filled, with the last byte held back from gethostname, so the name is terminated even
    // if it is cut short.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    std::string want(host, std::strcspn(host, "."));
    DWORD len = static_cast<DWORD>(want.size());

    char buf[256];
    // Goes in as the buffer's capacity and comes back as the length without the NUL, or on
    // overflow as the size needed with it.
    DWORD size = sizeof buf;
    ASSERT_EQ(GetComputerNameA(buf, &size), TRUE_);
    EXPECT_EQ(size, len);
    EXPECT_EQ(std::string(buf), want);

    size = len;   // no room for the NUL
    SetLastError(0);
    EXPECT_EQ(GetComputerNameA(buf, &size), FALSE_);
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, len + 1);
}

class Version : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.ok());
        root_ = tmp_.path();
        ::setenv("ZORWIN_ROOT", tmp_.path().c_str(), 1);
    }
    // May be called again within a test; the next GetVersionExA must then report the new text.
    void state(const char* text) { testutil::writeFile(root_ / "version", text); }
    testutil::TempDir tmp_{"zorwin-ver-"};
    fs::path root_;
};

TEST_F(Version, DefaultIsNt61) {
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_EQ(GetVersionExA(&v), TRUE_);
    EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(v.dwMajorVersion, 6u);
    EXPECT_EQ(v.dwMinorVersion, 1u);
    EXPECT_EQ(v.dwBuildNumber, 7601u);
    EXPECT_STREQ(v.szCSDVersion, "Service Pack 1");

    OSVERSIONINFOEXA x{};
    x.dwOSVersionInfoSize = sizeof x;
    ASSERT_EQ(GetVersionExA(&x), TRUE_);
    EXPECT_EQ(x.dwMajorVersion, 6u);
    EXPECT_EQ(x.wProductType, VER_NT_WORKSTATION);

    // The size word must name the record.
    v.dwOSVersionInfoSize = sizeof x;
    // The size now claims the larger record while v is the smaller one, so filling it would run
    // past the end of v.
    EXPECT_EQ(GetVersionExA(&v), FALSE_);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(Version, StateFileNamesAnotherVersion) {
    // Comment lines, blanks around the equals sign and blanks inside a value are accepted. The
    // platform is not named, so it keeps its default.
    state("# an older server\nmajor = 6\nminor=0\nproduct=3\ncsd=Service Pack 2\nspmajor=2\n");
    OSVERSIONINFOEXA x{};
    x.dwOSVersionInfoSize = sizeof x;
    ASSERT_EQ(GetVersionExA(&x), TRUE_);
    EXPECT_EQ(x.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(x.dwMajorVersion, 6u);
    EXPECT_EQ(x.dwMinorVersion, 0u);
    EXPECT_EQ(x.wProductType, VER_NT_SERVER);
    EXPECT_EQ(x.wServicePackMajor, 2);
    EXPECT_STREQ(x.szCSDVersion, "Service Pack 2");

    state("platform=1\nmajor=4\nminor=90\n");
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_EQ(GetVersionExA(&v), TRUE_);
    EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_WINDOWS);
    EXPECT_EQ(v.dwMajorVersion, 4u);
    EXPECT_EQ(v.dwMinorVersion, 90u);
}

TEST_F(Version, MalformedStateFileFails) {
    // In order: not a number, no equals sign, unknown key, one more than a byte holds, and
    // negative.
    const char* const bad[] = {"major=six\n", "major\n", "colour=blue\n", "product=256\n", "minor=-1\n"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        state(text);
        OSVERSIONINFOA v{};
        v.dwOSVersionInfoSize = sizeof v;
        SetLastError(0);
        EXPECT_EQ(GetVersionExA(&v), FALSE_);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    }
}

TEST(System, SleepWaitsAtLeastTheTimeAsked) {
    auto start = std::chrono::steady_clock::now();
    Sleep(0);
    Sleep(30);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(30));
    // A loose upper bound that leaves room for a busy machine.
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

} // namespace
