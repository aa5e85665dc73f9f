/*
 * Checks a retrying rename, an environment setter and a host resolver. The SafeRename fixture
 * swaps the pause and rename calls for fakes, so fifty attempts run without waiting, and it sends
 * the log to a fresh temporary directory. Each of its tests sets the number of failures, runs the
 * rename once, then looks at the files, the recorded pauses or the log lines. The fakes keep their
 * state at file level, so these tests must run one after another within a process.
 */
#include "grid/support/sys/procutil.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "grid/support/conf/vaklog.h"
#include "naming/ipmask.h"

namespace fs = std::filesystem;

namespace {

std::vector<unsigned> pauses;
void fakeSleep(unsigned ms)
{
    pauses.push_back(ms);
}

// SetUp leaves this alone, so each test sets its own value; the 1000 of the give-up test would
// otherwise carry over to the next one.
int failures = 0;  // renames to fail before the real one runs
int failingRename(const char* from, const char* to)
{
    if (failures > 0) {
        --failures;
        // This error appears in the expected log lines as 5.
        errno = EACCES;
        return -1;
    }
    return rename(from, to);
}

std::string readFile(const fs::path& p)
{
    // A file that can't be opened yields an empty string, so countLines returns 0 for a missing
    // log.
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class SafeRename : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/saferenXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        pauses.clear();
        setProcUtilHooks_(fakeSleep, failingRename);
        ASSERT_EQ(pux_openlog("ren", top.c_str(), LOG_MODE_FILE, nullptr), 0);
        char host[1025];
        logHostName(host, sizeof host);
        // Has to match the name the logger builds from "ren" and the host, or countLines finds
        // nothing.
        logFile = top / ("ren.log." + std::string(host) + ".txt");
        std::ofstream(top / "from") << "new";
        std::ofstream(top / "to") << "old";
    }
    void TearDown() override
    {
        // The log is closed before its directory is removed.
        logClose();
        setProcUtilHooks_(nullptr, nullptr);
        fs::remove_all(top);
    }
    int countLines(const std::string& needle)
    {
        std::stringstream ss(readFile(logFile));
        std::string l;
        int n = 0;
        while (std::getline(ss, l)) {
            n += l.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    fs::path top, logFile;
};

TEST_F(SafeRename, ReplacesTheDestination)
{
    failures = 0;
    EXPECT_EQ(vakutil::saferename((top / "from").c_str(), (top / "to").c_str()), 0);
    EXPECT_EQ(readFile(top / "to"), "new");
    EXPECT_FALSE(fs::exists(top / "from"));
    EXPECT_TRUE(pauses.empty());
}

TEST_F(SafeRename, GivesUpAfterFiftyLoggedAttempts)
{
    failures = 1000;
    EXPECT_EQ(vakutil::saferename((top / "from").c_str(), (top / "to").c_str()), -1);
    EXPECT_EQ(readFile(top / "to"), "old");
    // The fold of repeated lines writes the first and counts the other 49.
    EXPECT_EQ(countLines("saferename: MoveFileEx() failed (5)"), 1);
    EXPECT_EQ(countLines("Last message repeated 49 time(s)."), 1);
    EXPECT_EQ(countLines("saferename: MoveFileEx() failed after 50 attempts (5)"), 1);
    // Pauses fall between attempts, with none after the last: 50 attempts, 49 pauses.
    ASSERT_EQ(pauses.size(), 49u);
    EXPECT_EQ(pauses.front(), 100u);
}

TEST_F(SafeRename, SuccessAfterFailuresIsReported)
{
    failures = 3;
    EXPECT_EQ(vakutil::saferename((top / "from").c_str(), (top / "to").c_str()), 0);
    EXPECT_EQ(readFile(top / "to"), "new");
    EXPECT_EQ(countLines("saferename: MoveFileEx() succeeded after 4 attempts"), 1);
    EXPECT_EQ(pauses.size(), 3u);
}

TEST(VakSetenv, SameNameKeepsOneSlotAndTheEnvironmentPointsIntoIt)
{
    // The count is compared with its starting value, since slots may already be in use.
    const int before = vakSetenvSlotsUsed_();
    ASSERT_EQ(vakSetenv("VAK_SETENV_T", "one"), 0);
    ASSERT_EQ(vakSetenv("VAK_SETENV_T", "two"), 0);
    EXPECT_EQ(vakSetenvSlotsUsed_(), before + 1);
    EXPECT_STREQ(getenv("VAK_SETENV_T"), "two");
    ASSERT_EQ(vakSetenv("VAK_SETENV_T2", ""), 0);
    EXPECT_EQ(vakSetenvSlotsUsed_(), before + 2);
    EXPECT_STREQ(getenv("VAK_SETENV_T2"), "");
    EXPECT_STREQ(getenv("VAK_SETENV_T"), "two");  // a prefix name is another name
}

TEST(ResolveHostPort, NumericHostAndPort)
{
    addrinfo* list = nullptr;
    ASSERT_EQ(resolveHostPort("127.0.0.1", 6010, AI_NUMERICHOST, AF_INET, SOCK_STREAM, &list, nullptr, 0), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port), 6010);
    freeaddrinfoMask_(list);
}

} // namespace
