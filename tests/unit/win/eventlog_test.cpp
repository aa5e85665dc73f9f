/*
 * Checks the Windows event log calls by making them and then reading the file they leave on disk.
 * Each test has its own temporary directory, named to the code under test through ZORWIN_ROOT, and
 * reports end up in eventlog/Application.log below it. A source handle is registered first, the
 * report helper passes messages through it, and lines() reads the log back. Results are judged by
 * return value and last error as well as by the bytes written.
 */
#include "win/eventlog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "win/lasterror.h"
#include "tests/unit/testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace win;

class EventLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.ok());
        root_ = tmp_.path();
        ::setenv("ZORWIN_ROOT", tmp_.path().c_str(), 1);
    }
    fs::path logPath() const { return root_ / "eventlog" / "Application.log"; }
    std::vector<std::string> lines() const { return testutil::lines(testutil::readFile(logPath())); }
    // The string count is taken from the vector, so an empty list reports zero strings. Both the
    // user SID and the raw data are left out.
    static BOOL report(HANDLE h, WORD type, DWORD id, std::vector<const char*> strings)
    {
        return ReportEventA(h, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0, strings.data(),
                            nullptr);
    }
    testutil::TempDir tmp_{"zorwin-evt-"};
    fs::path root_;
};

TEST_F(EventLog, EachReportAppendsOneLine) {
    HANDLE h = RegisterEventSourceA(nullptr, "Corvane QEV ");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(report(h, EVENTLOG_ERROR_TYPE, 0xC0000003, {"qevd: cannot open\tzor.conf\nretrying"}), TRUE_);
    ASSERT_EQ(report(h, EVENTLOG_WARNING_TYPE, 0x80000004, {"first", "second"}), TRUE_);
    ASSERT_EQ(report(h, EVENTLOG_INFORMATION_TYPE, 0x40000005, {"back\\slash"}), TRUE_);
    // A report with no strings still writes a line; its last field is just empty.
    ASSERT_EQ(report(h, EVENTLOG_INFORMATION_TYPE, 0x40000005, {}), TRUE_);
    EXPECT_EQ(DeregisterEventSource(h), TRUE_);

    auto got = lines();
    ASSERT_EQ(got.size(), 4u);
    // The time differs on each run, so it is matched by shape and cut off, and only the remainder
    // is compared exactly.
    const std::regex stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\t");
    // Tabs separate fields and a newline ends a record, so both are escaped inside a message. The
    // backslash is doubled to keep the escapes unambiguous, and several strings are joined by a
    // space.
    const char* const rest[] = {
        "Corvane QEV \terror\t0xC0000003\tqevd: cannot open\\tzor.conf\\nretrying",
        "Corvane QEV \twarning\t0x80000004\tfirst second",
        "Corvane QEV \tinformation\t0x40000005\tback\\\\slash",
        "Corvane QEV \tinformation\t0x40000005\t",
    };
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(got[i], m, stamp)) << got[i];
        EXPECT_EQ(got[i].substr(m.length()), rest[i]);
    }
    struct stat st;
    ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EventLog, NeverWritesThroughASymlinkOrIntoAnotherKindOfFile) {
    fs::create_directories(root_ / "eventlog");
    fs::path victim = root_ / "victim";
    testutil::writeFile(victim, "keep\n");
    fs::create_symlink(victim, logPath());
    HANDLE h = RegisterEventSourceA(".", "src");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(report(h, EVENTLOG_ERROR_TYPE, 1, {"text"}), FALSE_);
    EXPECT_EQ(testutil::readFile(victim), "keep\n");

    fs::remove(logPath());
    // A pipe with a reader opens for writing; the check after opening refuses it.
    ASSERT_EQ(::mkfifo(logPath().c_str(), 0600), 0);
    // O_NONBLOCK lets the open return although no writer exists, and keeps the read below from
    // waiting.
    int reader = ::open(logPath().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(report(h, EVENTLOG_ERROR_TYPE, 1, {"text"}), FALSE_);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    char buf[64];
    // Zero means no writer, -1 means an empty pipe; either way no byte arrived.
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);
    ::close(reader);
    DeregisterEventSource(h);
}

TEST_F(EventLog, BadCallsFailWithWindowsCodes) {
    EXPECT_EQ(RegisterEventSourceA("otherhost", "src"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // An empty server name means the local machine, as null and "." do.
    HANDLE h = RegisterEventSourceA("", "src");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(report(h, 0x40, 1, {"x"}), FALSE_);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DeregisterEventSource(h), TRUE_);
    EXPECT_EQ(DeregisterEventSource(h), FALSE_);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(report(h, EVENTLOG_ERROR_TYPE, 1, {"x"}), FALSE_);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Neither registering a source nor a refused report creates the log.
    EXPECT_FALSE(fs::exists(logPath()));
}

} // namespace
