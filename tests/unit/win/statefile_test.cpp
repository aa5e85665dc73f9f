#include "win/statefile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "win/lasterror.h"
#include "tests/unit/testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace win;
using testutil::readFile;
using testutil::writeFile;

// Every case writes into a fresh temporary directory.
class StateFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
    }
    // Gives the directory its write bit back for the removal.
    void TearDown() override { ::chmod(dir_.c_str(), 0700); }
    // The names in `d`, to see that no temporary was left behind.
    static std::vector<std::string> names(const fs::path& d)
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(d))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    testutil::TempDir tmp_{"zorwin-sf-"};
    fs::path dir_;
};

TEST_F(StateFile, WrittenTextReadsBackExactly) {
    struct Case { const char* name; std::string old; std::string text; };
    const Case cases[] = {
        {"new file", "", "share \\\\srv\\data\nuse Z: \\\\srv\\data\n"},
        {"empty text", "previous\n", ""},
        {"shorter than the old file", std::string(10000, 'o'), "ctime 1.2\ndacl none\n"},
        {"bytes of every value", "x", [] {
             std::string s;
             for (int i = 0; i < 256; ++i)
                 s += static_cast<char>(i);
             return s;
         }()},
        {"several MiB", "x", std::string(5u << 20, 'h') + "end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = dir_ / "state";
        fs::remove(target);
        if (!c.old.empty())
            writeFile(target, c.old);
        ASSERT_EQ(writeStateFile(target.string(), c.text), ERROR_SUCCESS);
        EXPECT_EQ(readFile(target), c.text);
        struct stat st;
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(names(dir_), std::vector<std::string>{"state"});
    }
}

// A symlink planted at the state file's place is replaced; the file it points to
// is never written.
TEST_F(StateFile, SymlinkAtThePlaceIsReplacedNotFollowed) {
    fs::path outside = dir_ / "outside";
    writeFile(outside, "do not touch\n");
    fs::create_symlink(outside, dir_ / "state");
    ASSERT_EQ(writeStateFile((dir_ / "state").string(), "new\n"), ERROR_SUCCESS);
    EXPECT_EQ(readFile(outside), "do not touch\n");
    EXPECT_FALSE(fs::is_symlink(dir_ / "state"));
    EXPECT_EQ(readFile(dir_ / "state"), "new\n");
}

// The finished file gets the mode asked for (0600 unless told), whatever the umask.
TEST_F(StateFile, FinishedFileHasTheModeAskedFor) {
    const struct { unsigned mode; unsigned want; } cases[] = {{0600, 0600}, {0644, 0644}, {0640, 0640}};
    mode_t saved = ::umask(077);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::path target = dir_ / "state";
        ASSERT_EQ(writeStateFile(target.string(), "text\n", c.mode), ERROR_SUCCESS);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want);
        EXPECT_EQ(readFile(target), "text\n");
    }
    ::umask(saved);
}

// A write that fails after the temporary exists: the file size limit stops it
// halfway. The old file stays as it was and the temporary is gone.
TEST_F(StateFile, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
    fs::path target = dir_ / "state";
    writeFile(target, "old contents\n");
    ASSERT_NE(std::signal(SIGXFSZ, SIG_IGN), SIG_ERR);
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    DWORD rc = writeStateFile(target.string(), std::string(100000, 'n'));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(rc, errnoToWinError(EFBIG));
    EXPECT_EQ(readFile(target), "old contents\n");
    EXPECT_EQ(names(dir_), std::vector<std::string>{"state"});
}

// Failures of the rename and of creating the temporary.
TEST_F(StateFile, FailedReplaceLeavesNoTemporary) {
    // A directory at the place: the temporary is written, the rename is refused.
    fs::create_directory(dir_ / "state");
    writeFile(dir_ / "state" / "inside", "kept\n");
    EXPECT_EQ(writeStateFile((dir_ / "state").string(), "text\n"), ERROR_DIRECTORY);
    EXPECT_EQ(names(dir_), std::vector<std::string>{"state"});
    EXPECT_EQ(readFile(dir_ / "state" / "inside"), "kept\n");

    // No directory to hold the temporary.
    EXPECT_EQ(writeStateFile((dir_ / "missing" / "state").string(), "text\n"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(names(dir_), std::vector<std::string>{"state"});
}

TEST_F(StateFile, UnwritableDirectoryKeepsOldFile) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "the super-user writes into any directory";
    fs::path target = dir_ / "state";
    writeFile(target, "old contents\n");
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    EXPECT_EQ(writeStateFile(target.string(), "new\n"), ERROR_ACCESS_DENIED);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    EXPECT_EQ(readFile(target), "old contents\n");
    EXPECT_EQ(names(dir_), std::vector<std::string>{"state"});
}

// The escaped forms the state files hold (docs/winstate.md), and their reading back.
TEST(StateFileText, EscapesRoundTrip) {
    struct Case { std::string text; bool quote; const char* escaped; };
    const Case cases[] = {
        {"plain text 123", true, "plain text 123"},
        {"back\\slash", true, "back\\\\slash"},
        {"say \"hi\"", true, "say \\\"hi\\\""},
        {"say \"hi\"", false, "say \"hi\""},
        {"tab\there", false, "tab\\there"},
        {"line\nend\r", true, "line\\nend\\r"},
        {std::string("nul\0bell\a", 9), true, "nul\\x00bell\\x07"},
        {"\x1b\x1f\x7f", false, "\\x1b\\x1f\\x7f"},
        {"\xc3\xa9t\xc3\xa9", false, "\xc3\xa9t\xc3\xa9"},   // bytes above DEL stand for themselves
        {"\\\"\t", false, "\\\\\"\\t"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.escaped);
        std::string out = "prefix:";
        appendEscapedText(out, c.text, c.quote);
        EXPECT_EQ(out, std::string("prefix:") + c.escaped);

        // Read back up to the delimiter of its field: the closing quote of a
        // quoted text, the tab after an event-log field.
        char stop = c.quote ? '"' : '\t';
        std::string field = std::string(c.escaped) + stop + "rest";
        size_t pos = 0;
        std::string back;
        ASSERT_TRUE(readEscapedText(field, &pos, stop, &back));
        EXPECT_EQ(back, c.text);
        EXPECT_EQ(field.substr(pos), "rest");
    }
}

TEST(StateFileText, ReadingTakesTheWrittenFormsOnly) {
    struct Case { std::string in; bool ok; std::string want; };
    const Case cases[] = {
        {"a\\0b\"", true, std::string("a\0b", 3)},
        {"\\x4A\\x4a\\xfF\"", true, "JJ\xff"},
        {"raw\ttab\"", true, "raw\ttab"},
        {"\\q\"", false, ""},
        {"\\x4\"", false, ""},
        {"\\xg0\"", false, ""},
        {"\\x4", false, ""},
        {"trailing\\", false, ""},
        {"no closing quote", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        size_t pos = 0;
        std::string out;
        EXPECT_EQ(readEscapedText(c.in, &pos, '"', &out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.want);
            EXPECT_EQ(pos, c.in.size());
        }
    }
}

} // namespace

TEST(StateFileHex, BytesAndTextBothWays)
{
    const win::BYTE bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(win::hexText(bytes, sizeof bytes), "000fa5ff");
    EXPECT_EQ(win::hexText(bytes, 0), "");
    struct Case {
        const char* text;
        bool ok;
        std::vector<win::BYTE> want;
    };
    const Case cases[] = {
        {"000fa5ff", true, {0x00, 0x0f, 0xa5, 0xff}},
        {"A5fF", true, {0xa5, 0xff}},
        {"", true, {}},
        {"abc", false, {}},     // odd length
        {"0g", false, {}},      // no hexadecimal digit
        {"00 1", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<win::BYTE> out = {0x77};  // replaced, never appended to
        EXPECT_EQ(win::hexBytes(c.text, &out), c.ok);
        EXPECT_EQ(out, c.want);
    }
}
