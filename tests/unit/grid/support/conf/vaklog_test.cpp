/*
 * Exercises the logger by writing messages to files in temporary directories and reading them back
 * line by line. The fixture gives the logger a clock that moves only when a test moves it, so the
 * folding of repeats and the rotation of files can be shown without waiting. Logger state is
 * shared by the whole process: SetUp resets it before a log is opened, and TearDown closes the log
 * before the directory is removed. The tests outside the fixture call the format expansion, class
 * mask, filter and text functions directly, and one of them opens a log of its own.
 */
#include "grid/support/conf/vaklog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "grid/support/core/errtext.h"
#include "grid/support/core/libcore.h"
#include "win/lasterror.h"

#ifdef __SANITIZE_ADDRESS__
// Allocations above 1 MiB fail (and return null) in this program, so that the
// allocation wrappers' log lines can be shown.
extern "C" const char* __asan_default_options()
{
    // The sanitizer runtime looks this function up by name at startup, so the limit holds for the
    // whole program. Without allocator_may_return_null an oversized request would end the process.
    return "allocator_may_return_null=1:max_allocation_size_mb=1";
}
#endif

namespace fs = std::filesystem;

namespace {

// The time in seconds that the logger is told; SetUp puts it back to 1000000 because tests move it
// on.
time_t fakeNow = 1000000;
time_t fakeClock()
{
    return fakeNow;
}

// A missing file gives an empty string, so lines() then returns nothing and the size assertion
// stops the test before an element is read.
std::string readFile(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// getline yields no extra entry for a final newline: "a\nb\n" gives two, so the size is the number
// of log lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l)) {
        out.push_back(l);
    }
    return out;
}

// Appends `bytes` bytes to `p` in pieces (allocations of this program are small).
void growFile(const fs::path& p, size_t bytes)
{
    // Opened for appending, so that the lines the logger has already written stay in the file.
    std::ofstream out(p, std::ios::app);
    const std::string piece(65536, 'x');
    // 1048577 bytes are written as 16 pieces of 65536 and a last piece of one byte.
    for (; bytes >= piece.size(); bytes -= piece.size()) {
        out << piece;
    }
    out << piece.substr(0, bytes);
}

// The length is tested first, since the unsigned subtraction would wrap round when s is shorter
// than tail. Tests compare tails because a log line starts with a time and process number that
// vary.
bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A log directory and a temporary directory of their own, the fake clock and a
// fresh host-name state.
class VakLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vaklogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        logDir = top / "log";
        tmpDir = top / "tmp";
        fs::create_directories(logDir);
        fs::create_directories(tmpDir);
        // The logger falls back to this directory when it will not use the file in logDir, so it
        // gets one where a test can look for the result.
        setenv("TMPDIR", tmpDir.c_str(), 1);
        setenv("VAK_ENVDIR", top.c_str(), 1);
        resetVakLogState_();
        setVakLogClock_(fakeClock);
        fakeNow = 1000000;
        char host[1025];
        // The log's file name contains the host name as the logger sees it, so the logger is asked
        // for it.
        logHostName(host, sizeof host);
        hostName = host;
        ASSERT_FALSE(hostName.empty());
    }
    void TearDown() override
    {
        logClose();
        setVakLogClock_(nullptr);
        fs::remove_all(top);
    }
    // Number 0 is the file being written, tlog.log.HOST.txt; number 2 is the rotated file
    // tlog.log.HOST.2.txt.
    fs::path file(const fs::path& dir, int number = 0) const
    {
        std::string name = "tlog.log." + hostName + (number > 0 ? "." + std::to_string(number) : "") + ".txt";
        return dir / name;
    }
    fs::path top, logDir, tmpDir;
    std::string hostName;
};

TEST_F(VakLog, ThresholdLetsThroughOnlyLevelsAtOrAboveIt)
{
    ASSERT_EQ(pux_openlog("tlog", logDir.c_str(), LOG_MODE_FILE, "LOG_WARNING"), 0);
    logMessage(LOG_INFO, "info %d", 1);
    logMessage(LOG_ERR, "error %d", 2);
    logMessage(LOG_TRACE, "trace");
    auto got = lines(readFile(file(logDir)));
    ASSERT_EQ(got.size(), 1u);
    // Only the process number is fixed here; what follows the colon is left open.
    const std::string tail = std::string(" ERROR [") + std::to_string(getpid()) + ":";
    EXPECT_NE(got[0].find(tail), std::string::npos) << got[0];
    EXPECT_TRUE(endsWith(got[0], "] error 2")) << got[0];
    struct stat st {};
    ASSERT_EQ(stat(file(logDir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(VakLog, RepeatsFoldWithinSixHundredSeconds)
{
    ASSERT_EQ(pux_openlog("tlog", logDir.c_str(), LOG_MODE_FILE, nullptr), 0);
    // The three messages fall at 1000000, 1000010 and 1000020, and the clock ends at 1000030.
    for (int i = 0; i < 3; ++i) {
        logMessage(LOG_ERR, "same text");
        fakeNow += 10;
    }
    const time_t third = fakeNow - 10;
    logMessage(LOG_ERR, "other text");
    // Exactly 600 seconds after its first line the same text is written out again instead of being
    // counted.
    fakeNow += 600;
    logMessage(LOG_ERR, "other text");
    auto got = lines(readFile(file(logDir)));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(endsWith(got[0], "] same text"));
    char stamp[128];
    logTimeStamp(third, stamp, sizeof stamp);
    // The summary is written when a different text arrives but carries the time of the last
    // repeat. rfind with position 0 tests for a prefix; the bracket straight after the time shows
    // that this line has no level name.
    EXPECT_EQ(got[1].rfind(std::string(stamp) + " [", 0), 0u) << got[1];
    EXPECT_TRUE(endsWith(got[1], "] Last message repeated 2 time(s).")) << got[1];
    EXPECT_TRUE(endsWith(got[2], "] other text"));
    EXPECT_TRUE(endsWith(got[3], "] other text"));
    EXPECT_EQ(got[3].find("repeated"), std::string::npos);
}

TEST_F(VakLog, RotationMovesEachFileUpOne)
{
    ASSERT_EQ(pux_openlog("tlog", logDir.c_str(), LOG_MODE_FILE, nullptr), 0);
    // A limit of 1 MiB and up to three numbered files.
    logSetRotation(1, 3);
    logMessage(LOG_ERR, "first");  // the first check: the file is small
    std::ofstream(file(logDir, 1)) << "one\n";
    std::ofstream(file(logDir, 2)) << "two\n";
    std::ofstream(file(logDir, 3)) << "three\n";
    // One byte over 1 MiB, even without the line already in the file.
    growFile(file(logDir), 1048577);
    // The size is checked again only once the clock has moved on, as the next test shows.
    fakeNow += 1;
    logMessage(LOG_ERR, "after rotation");
    // The old third file is dropped, two moves to 3, one to 2 and the full log to 1; the message
    // that set this off starts a new file.
    EXPECT_EQ(readFile(file(logDir, 3)), "two\n");
    EXPECT_EQ(readFile(file(logDir, 2)), "one\n");
    EXPECT_GT(fs::file_size(file(logDir, 1)), 1048577u);
    auto cur = lines(readFile(file(logDir)));
    ASSERT_EQ(cur.size(), 1u);
    EXPECT_TRUE(endsWith(cur[0], "] after rotation"));
}

TEST_F(VakLog, RotationWaitsOneSecondAfterTheLastCheck)
{
    ASSERT_EQ(pux_openlog("tlog", logDir.c_str(), LOG_MODE_FILE, nullptr), 0);
    logSetRotation(1, 3);
    logMessage(LOG_ERR, "first");
    growFile(file(logDir), 1048577);
    // The clock has not moved since the check made for "first", so the file stays although it is
    // over the limit.
    logMessage(LOG_ERR, "same second");
    EXPECT_FALSE(fs::exists(file(logDir, 1)));
}

TEST_F(VakLog, HardLinkedOrSymlinkedFileIsNotAppendedTo)
{
    struct Case {
        const char* name;
        bool symlink;
    };
    const Case cases[] = {{"two links", false}, {"symbolic link", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left a link in one directory and a log in the other, so the state and
        // both directories are made anew.
        resetVakLogState_();
        fs::remove_all(logDir);
        fs::remove_all(tmpDir);
        fs::create_directories(logDir);
        fs::create_directories(tmpDir);
        const fs::path other = top / "other.txt";
        fs::remove(other);
        std::ofstream(other) << "keep\n";
        if (c.symlink) {
            fs::create_symlink(other, file(logDir));
        } else {
            fs::create_hard_link(other, file(logDir));
        }
        ASSERT_EQ(pux_openlog("tlog", logDir.c_str(), LOG_MODE_FILE, nullptr), 0);
        logMessage(LOG_ERR, "goes elsewhere");
        logClose();
        // The file behind the link must stay untouched; the message goes to a file of the same
        // name under TMPDIR.
        EXPECT_EQ(readFile(other), "keep\n");
        auto got = lines(readFile(file(tmpDir)));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(endsWith(got[0], "] goes elsewhere"));
    }
}

TEST_F(VakLog, UnknownMaskGivesWarningAndIsReported)
{
    // Level names must match in case, so this is not LOG_DEBUG. Opening still succeeds, and the
    // complaint becomes the log's first line; the LOG_WARNING default then drops the notice.
    ASSERT_EQ(pux_openlog("tlog", logDir.c_str(), LOG_MODE_FILE, "LOG_Debug"), 0);
    logMessage(LOG_NOTICE, "notice");
    logMessage(LOG_WARNING, "warning");
    auto got = lines(readFile(file(logDir)));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(" ERROR [" + std::to_string(getpid()) + ":"), std::string::npos) << got[0];
    EXPECT_TRUE(endsWith(got[0], "] pux_openlog: Incorrect VAK_LOG_MASK=LOG_Debug defined, use default LOG_WARNING"))
        << got[0];
    EXPECT_TRUE(endsWith(got[1], "] warning"));
}

TEST_F(VakLog, AllocationFailuresAreLogged)
{
#ifndef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "needs the sanitizer build's allocation limit";
#endif
    ASSERT_EQ(pux_openlog("tlog", logDir.c_str(), LOG_MODE_FILE, nullptr), 0);
    // 2 MiB, twice the limit set at the top.
    const size_t big = 2u * 1024 * 1024;
    EXPECT_EQ(logMalloc(big, "t1"), nullptr);
    void* small = logMalloc(16, "t2");
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(logRealloc(small, big, "t2"), nullptr);
    // A failed realloc leaves the old block allocated, so it still has to be freed.
    free(small);
    EXPECT_EQ(logCalloc(2, big, "t3"), nullptr);
    auto got = lines(readFile(file(logDir)));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(endsWith(got[0], "] t1:malloc() failed for size 2097152")) << got[0];
    EXPECT_TRUE(endsWith(got[1], "] t2:realloc() failed for size 2097152")) << got[1];
    EXPECT_TRUE(endsWith(got[2], "] t3:calloc() failed for count 2 size 2097152")) << got[2];
}

TEST(VakLogFormat, OnlyTheFirstKindAndOccurrenceIsExpanded)
{
    pux_errno = 2;
    const std::string memText = pux_strerror(2);
    // Copied at once, as strerror may reuse its buffer in a later call.
    const std::string noent = strerror(ENOENT);
    struct Row {
        std::string fmt;
        int wsa;
        std::string want;
    };
    // %M takes its text from pux_errno, %m from errno and %n from the last Winsock error. One kind
    // is chosen by a fixed order and not by position: %M wins in the first row although %m stands
    // before it. The other markers are printed as they are, and the 7 shows that they use up no
    // argument. 10047 has no text, so its number is printed.
    const Row rows[] = {
        {"a %m b %M c %M %d", 0, "a %m b " + memText + " c %M 7"},
        {"%n and %n %d", 10061, "Connection refused and %n 7"},
        {"%n %d", 10047, "WSAGetLastError 10047 7"},
        {"%N %m %d", 0, "%N " + noent + " 7"},  // %m comes before %N
        {"100%% %d", 0, "100% 7"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fmt);
        win::WSASetLastError(r.wsa);
        char buf[256];
        auto call = [&](const char* fmt, ...) {
            va_list ap;
            va_start(ap, fmt);
            // Set right before the call, because %m reads it; the check after the call shows that
            // expansion leaves errno as it was.
            errno = ENOENT;
            logExpandFormat(buf, sizeof buf, fmt, ap);
            va_end(ap);
        };
        call(r.fmt.c_str(), 7);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(std::string(buf), r.want);
    }
}

TEST(VakLogFormat, InsertedTextIsLiteralAndLongMessagesAreCut)
{
    // pux_strerror's text is inserted with its '%' kept literal: a %s in the
    // rest still takes the first argument.
    pux_errno = 41;
    char buf[64];
    auto call = [&](char* out, size_t size, const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        logExpandFormat(out, size, fmt, ap);
        va_end(ap);
    };
    call(buf, sizeof buf, "%s: %M", "f");
    EXPECT_EQ(std::string(buf), std::string("f: ") + pux_strerror(41));
    // Eight bytes hold seven characters and the null, so the message is cut after 6.
    call(buf, 8, "%s", "0123456789");
    EXPECT_STREQ(buf, "0123456");
}

TEST(VakLogErr, SystemErrorUsesErrnoOtherNumbersTheirText)
{
    char tmpl[] = "/tmp/vaklogeXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setVakLogClock_(fakeClock);
    ASSERT_EQ(pux_openlog("tlog", tmpl, LOG_MODE_FILE, nullptr), 0);
    errno = EACCES;
    // For number 31 the text comes from errno, after the words "due to system error"; for 41 below
    // it comes from pux_strerror.
    logMessageErr(LOG_ERR, 31, "open %s", "x");
    fakeNow += 1;
    logMessageErr(LOG_ERR, 41, "read %d", 3);
    logClose();
    char host[1025];
    logHostName(host, sizeof host);
    const fs::path p = fs::path(tmpl) / ("tlog.log." + std::string(host) + ".txt");
    auto got = lines(readFile(p));
    // The lines are in memory by now, so the directory goes before the assertions, which may end
    // the test early.
    fs::remove_all(tmpl);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(endsWith(got[0], std::string("] open x due to system error, ") + strerror(EACCES))) << got[0];
    EXPECT_TRUE(endsWith(got[1], std::string("] read 3, ") + pux_strerror(41))) << got[1];
}

TEST(VakLogClasses, MaskAndCheck)
{
    struct Case {
        const char* list;
        uint32_t mask;
        int check;
    };
    // LC_ACTIVITY sets the same mask as LC_CONTAINER. An unknown name, or one in the wrong case,
    // adds nothing to the mask and makes the check return -1; an empty list is valid.
    const Case cases[] = {
        {"LC_COMM LC_CONF", LC_COMM | LC_CONF, 0},
        {"LC_ACTIVITY  bogus LC_CIPHER", LC_CONTAINER | LC_CIPHER, -1},
        {"lc_comm", 0, -1},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        // The call replaces the mask and does not add to it: the third row gives 0 after the
        // second has set bits.
        EXPECT_EQ(logSetClasses(c.list), c.mask);
        EXPECT_EQ(logClassMask, c.mask);
        EXPECT_EQ(logCheckClasses(c.list), c.check);
    }
}

TEST(VakLogFilters, ValuesAndAll)
{
    EXPECT_EQ(logFilterPass(LOG_FILTER_NONE, nullptr), 1);
    EXPECT_EQ(logFilterPass(LOG_FILTER_USER, "ann"), 0);  // no filters yet
    EXPECT_EQ(logSetDebugFilters(0, nullptr), -1);
    const logFilterRow rows[] = {{"debug_user", "ann"}, {"debug_host", "all"}, {"debug_user", nullptr}};
    ASSERT_EQ(logSetDebugFilters(3, rows), 0);
    struct Case {
        int index;
        const char* value;
        int pass;
    };
    // A value passes when it equals the filter's, and the value "all" passes the filter for ann
    // too. A filter set to all lets any host through, while an index without a filter lets nothing
    // through.
    const Case cases[] = {
        {LOG_FILTER_USER, "ann", 1},  {LOG_FILTER_USER, "bob", 0},  {LOG_FILTER_USER, "all", 1},
        {LOG_FILTER_USER, nullptr, 0}, {LOG_FILTER_HOST, "any", 1}, {LOG_FILTER_ALLOC, "ann", 0},
        {6, "ann", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + (c.value != nullptr ? c.value : "(null)"));
        EXPECT_EQ(logFilterPass(c.index, c.value), c.pass);
    }
    logClose();
    // Closing the log drops the filters as well, so the host that passed before is now refused.
    EXPECT_EQ(logFilterPass(LOG_FILTER_HOST, "any"), 0);
}

TEST(VakLogTexts, WinsockTable)
{
    EXPECT_STREQ(wsaErrorText(10035), "Operation would block");
    EXPECT_STREQ(wsaErrorText(10093), "Winsock DLL not initialized");
    // A code without an entry gives null, which is why the format test above sees the bare number
    // for 10047.
    EXPECT_EQ(wsaErrorText(10047), nullptr);
    EXPECT_EQ(wsaErrorText(0), nullptr);
    EXPECT_STREQ(logLevelName(LOG_TRACE), "TRACE");
    EXPECT_STREQ(logLevelName(9), "UNKNOWN");
    EXPECT_EQ(logLevelFromName("LOG_Debug"), -1);
    EXPECT_EQ(logLevelFromName("LOG_DEBUG"), LOG_DEBUG);
    EXPECT_EQ(logSetTimingLevel(-3), 0);
}

} // namespace
