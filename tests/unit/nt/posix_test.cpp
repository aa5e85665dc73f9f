/*
 * Checks the zr:: versions of POSIX calls, which mostly share their names with the system's own,
 * hence the explicit qualifiers. Identity look-ups go through a replaceable table of functions,
 * and the time calls through a clock that can be fixed. Both are process-wide, so a case that
 * replaces one puts the default back. Directory, registry and descriptor cases work on temporary
 * directories and pipes, and several results are Windows error numbers, even where they arrive in
 * errno.
 */
#include "nt/posix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <filesystem>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/log/errors.h"
#include "win/clock.h"
#include "win/createprocess.h"
#include "win/filehandle.h"
#include "win/handle.h"
#include "win/registry.h"
#include "tests/unit/testutil.h"

namespace {

// Splits a 64-bit count into the low and high halves of a FILETIME, low half first.
win::FILETIME fileTimeOf(uint64_t t)
{
    return win::FILETIME{static_cast<win::DWORD>(t & 0xFFFFFFFFU), static_cast<win::DWORD>(t >> 32)};
}

// Names 3, 5 and 6 are answered silently. Others get 0 and a line on standard output, so for name
// 6 only the empty output tells a real 0 from an unknown name.
TEST(Sysconf, ValuesOfEachName) {
    struct Case { int name; long want; const char* printed; };
    const Case cases[] = {
        {3, 1, ""},
        {5, 2048, ""},
        {6, 0, ""},
        {4, 0, "sysconf 4 not done.\n"},
        {-1, 0, "sysconf -1 not done.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        long got = zr::sysconf(c.name);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(got, c.want);
    }
}

TEST(Identity, FixedIdsAndDoNothingCalls) {
    EXPECT_EQ(zr::geteuid(), 100);
    EXPECT_EQ(zr::getgid(), 0);
    EXPECT_EQ(zr::chown("/tmp", 0, 0), -1);
    EXPECT_EQ(zr::setuid(0), 0);
    EXPECT_EQ(zr::setreuid(0, 0), 0);
    // An arbitrary bit pattern: a call that cleared the set or added a signal to it would change
    // it.
    zr::sigset_t s = 0x55;
    EXPECT_EQ(zr::sigemptyset(&s), 0);
    EXPECT_EQ(zr::sigaddset(&s, 3), 0);
    EXPECT_EQ(zr::sigprocmask(2, &s, nullptr), 0);
    EXPECT_EQ(s, 0x55u);  // the set is never looked at
    // Starts with non-zero fields so that the zero sum shows they were overwritten.
    zr::tms t{1, 2, 3, 4};
    EXPECT_EQ(zr::times(&t), 0);
    EXPECT_EQ(t.tms_utime + t.tms_stime + t.tms_cutime + t.tms_cstime, 0);
}

TEST(Identity, GetuidIsTheRunningUsersUid) {
    EXPECT_EQ(zr::getuid(), static_cast<int32_t>(::geteuid()));
}

// A fake account store: DOM\alice and bob with uids 501 and 502.
int fakeZORUser(char* buf, int size) { std::snprintf(buf, size, "DOM\\alice"); return 0; }
// Used in place of fakeZORUser to make the caller's own name impossible to find.
int fakeNoUser(char*, int) { zrerrno = ZRE_BADUSER; return -1; }
int fakeOSUid(const char* name, int32_t* uid)
{
    if (std::strcmp(name, "DOM\\alice") == 0) { *uid = 501; return 0; }
    if (std::strcmp(name, "bob") == 0) { *uid = 502; return 0; }
    zrerrno = ZRE_BADUSER;
    return -1;
}
// Splits at the first backslash: "DOM\alice" gives user "alice" and domain "DOM", the precision 3
// being the distance to the backslash. A name without one, such as "bob", gives the domain ".",
// meaning the local machine.
int fakeOSUserName(const char* name, char* user, int us, char* dom, int ds)
{
    const char* bs = std::strchr(name, '\\');
    std::snprintf(user, us, "%s", bs ? bs + 1 : name);
    std::snprintf(dom, ds, "%.*s", bs ? static_cast<int>(bs - name) : 1, bs ? name : ".");
    return 0;
}
// Knows a home for alice only, so bob reaches the fallback although his account exists.
int fakeHome(const char* name, char* buf, int size)
{
    if (std::strcmp(name, "DOM\\alice") != 0) { zrerrno = ZRE_BADUSER; return -1; }
    std::snprintf(buf, size, "/home/alice");
    return 0;
}

class FakeAccounts : public testing::Test {
protected:
    void SetUp() override
    {
        zr::posixIdentityOps ops{fakeZORUser, fakeOSUid, fakeOSUserName, fakeHome};
        zr::setPosixIdentityOps_(&ops);
        // The record's directory is built from TMPDIR with a slash added, which is where the
        // "/var/tmp/" in the cases comes from.
        setenv("TMPDIR", "/var/tmp", 1);
    }
    // Null brings back the default look-ups, so the fakes do not outlive the case.
    void TearDown() override { zr::setPosixIdentityOps_(nullptr); }
};

TEST_F(FakeAccounts, GetuidAsksForTheCallersClusterName) {
    EXPECT_EQ(zr::getuid(), 501);
    zr::posixIdentityOps ops{fakeNoUser, fakeOSUid, fakeOSUserName, fakeHome};
    zr::setPosixIdentityOps_(&ops);
    // When the caller's name cannot be found, the failure comes through as -1 and not as some
    // default uid.
    EXPECT_EQ(zr::getuid(), -1);
}

TEST_F(FakeAccounts, UserRecordOfADomainUser) {
    zr::passwd* pw = zr::getpwnam("DOM\\alice");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, "alice");
    EXPECT_EQ(pw->pw_uid, 501);
    EXPECT_EQ(pw->pw_gid, 0);
    EXPECT_EQ(pw->pw_passwd, nullptr);
    EXPECT_EQ(pw->pw_shell, nullptr);
    // getpwnam gives the temporary directory even though fakeHome knows one for alice;
    // getpwnamHome_ is the call that asks for it.
    EXPECT_STREQ(pw->pw_dir, "/var/tmp/");

    // The record is static: the next look-up overwrites it.
    zr::passwd* pw2 = zr::getpwnam("bob");
    // Getting the same pointer back is the point: a caller has to copy what it needs before the
    // next look-up.
    ASSERT_EQ(pw2, pw);
    EXPECT_STREQ(pw->pw_name, "bob");
    EXPECT_EQ(pw->pw_uid, 502);

    EXPECT_EQ(zr::getpwnam("carol"), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BADUSER);
}

TEST_F(FakeAccounts, HomeLookUpFallsBackToTheTemporaryDirectory) {
    zr::passwd* pw = zr::getpwnamHome_("DOM\\alice");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_dir, "/home/alice");
    pw = zr::getpwnamHome_("bob");  // no home directory known
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_dir, "/var/tmp/");
}

TEST(Identity, DefaultLookUpsUseTheSystemUsers) {
    // The user-identity module installs its own look-ups when it is linked in.
    zr::setPosixIdentityOps_(nullptr);
    zr::passwd* pw = zr::getpwnam("root");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, "root");
    EXPECT_EQ(pw->pw_uid, 0);
    // The "." domain stands for this machine, so the name means the same as plain "root".
    pw = zr::getpwnam(".\\root");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, "root");
    EXPECT_EQ(zr::getpwnam("no-such-user-here"), nullptr);
    EXPECT_EQ(zr::getpwnam("OTHERDOM\\root"), nullptr);  // only local accounts by default
}

// A FILETIME counts 100 ns steps from 1601, and fileTimeUnixEpoch is that count at 1970. 15000001
// steps past it are 1 s and 5000001 steps; divided by 10 that is 500000 microseconds, the odd step
// being dropped. Ten steps before 1970 give -1 s and 999999, since the seconds round down to keep
// the microseconds from going negative.
TEST(TimeOfDay, AtFixedFileTimes) {
    const uint64_t epoch = win::fileTimeUnixEpoch;
    struct Case { const char* name; uint64_t ft; int32_t sec; int32_t usec; };
    const Case cases[] = {
        {"1970-01-01", epoch, 0, 0},
        {"1.5000001 s later", epoch + 15000001, 1, 500000},
        {"2001-09-09 01:46:40.123456", epoch + 1000000000ULL * 10000000ULL + 1234567, 1000000000, 123456},
        {"one microsecond before 1970", epoch - 10, -1, 999999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        win::FILETIME ft = fileTimeOf(c.ft);
        win::setSystemFileTime_(&ft);
        // Neither -7 is an expected result, so a field left unwritten fails the case.
        zr::timeval tv{-7, -7};
        EXPECT_EQ(zr::gettimeofday(&tv, nullptr), 0);
        EXPECT_EQ(tv.tv_sec, c.sec);
        EXPECT_EQ(tv.tv_usec, c.usec);
    }
    // Gives the real clock back. The next case compares with std::time and would fail on a fixed
    // one.
    win::setSystemFileTime_(nullptr);
}

TEST(TimeOfDay, RealClockAndTimeZone) {
    // Both pointers may be null, together or singly, as the calls below show.
    EXPECT_EQ(zr::gettimeofday(nullptr, nullptr), 0);
    setenv("TZ", "UTC", 1);
    tzset();
    zr::timeval tv{};
    zr::timezone tz{-1, -1};
    EXPECT_EQ(zr::gettimeofday(&tv, &tz), 0);
    EXPECT_NEAR(tv.tv_sec, static_cast<double>(std::time(nullptr)), 2.0);
    EXPECT_EQ(tz.tz_minuteswest, 0);
    EXPECT_EQ(tz.tz_dsttime, 0);
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    EXPECT_EQ(zr::gettimeofday(nullptr, &tz), 0);
    EXPECT_EQ(tz.tz_minuteswest, 300);  // the standard bias, in summer too
    // Which of the two comes back may depend on the date of the run, so both are accepted.
    EXPECT_TRUE(tz.tz_dsttime == 1 || tz.tz_dsttime == 2);
}

// These counts are plain durations with no 1970 offset, so 0 gives 0. The last row sets both
// halves of the FILETIME: 3 x 4294967296 + 5 = 12884901893 steps, or 1288 s and 4901893 steps, cut
// to 490189 microseconds. 9999999 steps stay at 0 s and 999999, not rounded up to a full second.
// The conversion to a double keeps the last digit that microseconds lose.
TEST(FileTime, Conversions) {
    struct Case { uint64_t count; int32_t sec; int32_t usec; double seconds; };
    const Case cases[] = {
        {0, 0, 0, 0.0},
        {15000001, 1, 500000, 1.5000001},
        {9999999, 0, 999999, 0.9999999},
        {0x100000000ULL * 3 + 5, 1288, 490189, (0x100000000ULL * 3 + 5) / 1e7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        zr::timeval tv{-1, -1};
        zr::fileTimeToTimeval_(&tv, &c.count);
        EXPECT_EQ(tv.tv_sec, c.sec);
        EXPECT_EQ(tv.tv_usec, c.usec);
        win::FILETIME ft = fileTimeOf(c.count);
        double s = -1;
        zr::fileTimeToSeconds_(&s, &ft);
        EXPECT_DOUBLE_EQ(s, c.seconds);
    }
}

TEST(Sleep, MillisleepOnlyForPositiveValues) {
    // A sleep gives up the processor: a voluntary context switch of the thread.
    // Being preempted on a loaded machine is an involuntary one, so the count
    // tells a call that slept from a slow one.
    const auto voluntarySwitches = [] {
        struct rusage ru {};
        // RUSAGE_THREAD counts this thread alone, so others in the process cannot disturb the
        // comparison.
        getrusage(RUSAGE_THREAD, &ru);
        return ru.ru_nvcsw;
    };
    for (int ms : {0, -5}) {
        SCOPED_TRACE(ms);
        const long before = voluntarySwitches();
        zr::millisleep_(ms);
        EXPECT_EQ(voluntarySwitches(), before);
    }
    auto t0 = std::chrono::steady_clock::now();
    zr::millisleep_(60);
    // Only the lower bound is checked, because a busy machine may stretch a sleep without limit.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
}

TEST(SystemRoot, EnvironmentElseEtc) {
    unsetenv("SYSTEMROOT");
    EXPECT_STREQ(zr::getSystemRoot(), "/etc");
    setenv("SYSTEMROOT", "/opt/sys", 1);
    EXPECT_STREQ(zr::getSystemRoot(), "/opt/sys");
    // A variable that is set but empty still counts as set, so the result is "" and not "/etc".
    setenv("SYSTEMROOT", "", 1);
    EXPECT_STREQ(zr::getSystemRoot(), "");
}

class Directory : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        dir = tmp.path();
        testutil::writeFile(dir + "/a.txt", "x");
        testutil::writeFile(dir + "/noext", "y");
        std::filesystem::create_directory(dir + "/sub");
    }
    testutil::TempDir tmp{"ntposix"};
    std::string dir;
};

TEST_F(Directory, ListsEveryEntryThenEnds) {
    zr::DIR* d = zr::opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    std::set<std::string> names;
    while (zr::dirent* e = zr::readdir(d))
        names.insert(e->d_name);
    // 18 is ERROR_NO_MORE_FILES. It tells a normal end of the listing from a failed read, as both
    // return null.
    EXPECT_EQ(errno, 18);  // no more files
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.txt", "noext", "sub"}));
    // Reading past the end stays at the end; it does not start over.
    EXPECT_EQ(zr::readdir(d), nullptr);
    EXPECT_EQ(zr::closedir(d), 0);
}

// errno receives Windows codes here: 267 for a path that is not a directory, 2 for a missing one,
// 206 for one that is too long.
TEST_F(Directory, RefusesFilesMissingPathsAndOverlongPaths) {
    struct Case { std::string path; int err; };
    const Case cases[] = {
        {dir + "/a.txt", 267},
        {dir + "/missing", 2},
        {dir + "/" + std::string(250, 'x'), 206},
    };
    // The long directory really exists, so the refusal can only come from its length and not from
    // a missing path.
    std::filesystem::create_directory(dir + "/" + std::string(250, 'x'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(zr::opendir(c.path.c_str()), nullptr);
        EXPECT_EQ(errno, c.err);
    }
}

// The slash calls rewrite the caller's buffer, which is why these are arrays, and why the second
// call starts from the result of the first.
TEST(Paths, SlashesAndUniversalNames) {
    char a[] = "c:/x/y\\z";
    EXPECT_STREQ(zr::toBackslashes_(a), "c:\\x\\y\\z");
    EXPECT_STREQ(zr::toForwardSlashes_(a), "c:/x/y/z");
    char p[] = "/home/alice/work";
    EXPECT_STREQ(zr::toUncPath_(p), "/home/alice/work");  // not on a network drive
    char cwd[1024];
    char real[1024];
    ASSERT_NE(getcwd(real, sizeof real), nullptr);
    EXPECT_STREQ(zr::getUncCwd_(cwd), real);
}

} // namespace

namespace {

TEST(CommandProcessor, DisableUncCheckIsCreatedOnceAndKept) {
    const testutil::TempDir root("ntposixreg");
    ASSERT_TRUE(root.ok());
    // The registry's content lives under this root, so a new directory means the value does not
    // exist yet.
    setenv("ZORWIN_ROOT", root.path().c_str(), 1);
    const char* key = "Software\\Microsoft\\Command Processor";
    // Returns the first error met, so a missing key and a missing value can both come back as 2,
    // ERROR_FILE_NOT_FOUND.
    auto readValue = [&](win::DWORD* v) {
        win::HKEY hk = nullptr;
        win::LONG rc = win::RegOpenKeyExA(win::HKEY_CURRENT_USER, key, 0, win::KEY_READ, &hk);
        if (rc != 0)
            return rc;
        win::DWORD type = 0, size = sizeof *v;
        rc = win::RegQueryValueExA(hk, "DisableUNCCheck", nullptr, &type, reinterpret_cast<win::BYTE*>(v), &size);
        win::RegCloseKey(hk);
        EXPECT_EQ(type, win::REG_DWORD);
        return rc;
    };
    win::DWORD v = 99;
    EXPECT_EQ(readValue(&v), 2);
    zr::setDisableUncCheck_();
    ASSERT_EQ(readValue(&v), 0);
    EXPECT_EQ(v, 1u);

    // An existing value is left as it is.
    win::HKEY hk = nullptr;
    ASSERT_EQ(win::RegOpenKeyExA(win::HKEY_CURRENT_USER, key, 0, win::KEY_WRITE, &hk), 0);
    // 0 differs from the 1 that the call creates, so a second call that wrote the value again
    // would be caught.
    win::DWORD zero = 0;
    ASSERT_EQ(win::RegSetValueExA(hk, "DisableUNCCheck", 0, win::REG_DWORD,
                                  reinterpret_cast<const win::BYTE*>(&zero), sizeof zero), 0);
    win::RegCloseKey(hk);
    zr::setDisableUncCheck_();
    ASSERT_EQ(readValue(&v), 0);
    EXPECT_EQ(v, 0u);
}

TEST(OsfHandle, DuplicatesOfARuntimeDescriptor)
{
    int fds[2];
    // Close-on-exec is set from the start so that a later check can show that duplicating, even as
    // inheritable, left the flag on the original alone.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const size_t handlesBefore = win::openHandleCount_();
    struct row {
        int inherit;
        win::DWORD wantFlags;
        const char* text;
    };
    // The texts have three characters each, matching the length given to WriteFile.
    const row rows[] = {{1, win::HANDLE_FLAG_INHERIT, "one"}, {0, 0, "two"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.inherit);
        win::HANDLE h = zr::dupOsfHandle_(fds[1], r.inherit);
        ASSERT_NE(h, nullptr);
        win::DWORD flags = 99;
        ASSERT_TRUE(win::GetHandleInformation(h, &flags));
        EXPECT_EQ(flags, r.wantFlags);
        // The handle has a descriptor of its own. If it shared fds[1], the CloseHandle below would
        // close the runtime's descriptor too.
        EXPECT_NE(win::handleDescriptor_(h), fds[1]);
        win::DWORD n = 0;
        ASSERT_TRUE(win::WriteFile(h, r.text, 3, &n, nullptr));
        win::CloseHandle(h);
        // The runtime's descriptor is untouched: open, still close-on-exec, still
        // the same pipe.
        EXPECT_EQ(::fcntl(fds[1], F_GETFD), FD_CLOEXEC);
        char buf[8] = {};
        ASSERT_EQ(::write(fds[1], "!", 1), 1);
        // Three bytes through the handle and one through the descriptor arrive as 4 in order,
        // which shows that both lead to the same pipe.
        ASSERT_EQ(::read(fds[0], buf, sizeof buf - 1), 4);
        EXPECT_EQ(std::string(buf), std::string(r.text) + "!");
    }
    EXPECT_EQ(win::openHandleCount_(), handlesBefore);
    ::close(fds[0]);
    ::close(fds[1]);
    // A descriptor that is not open has no handle.
    EXPECT_EQ(zr::dupOsfHandle_(fds[1], 1), nullptr);
    EXPECT_EQ(zr::dupOsfHandle_(fds[1], 0), nullptr);
    EXPECT_EQ(zr::dupOsfHandle_(-1, 0), nullptr);
    // The refused calls must not leave a half-made handle behind.
    EXPECT_EQ(win::openHandleCount_(), handlesBefore);
}

} // namespace
