// The unit-test main: an exit inside a case fails that case, named, while a
// child the case forks still ends as it chooses; the program's status says
// what happened (77 when its case skipped and nothing failed, 1 with a line
// naming a failed set-up, and 1 when no case ran); the processes a case starts
// do not see the premature-exit file of tests/unit/runcase; a failure that a
// forked child records fails the case, however the child ends.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/childexit.h"
#include "tests/unit/pollfor.h"
#include "tests/unit/testutil.h"

namespace {

const char kExitInside[] = "ZOR_TESTMAIN_EXIT_INSIDE";
// Set in the program run again by the cases below: what its case does.
const char kMode[] = "ZOR_TESTMAIN_MODE";

// Waits up to 60 s for `pid`; its wait status, or -1 (the child killed) when it
// did not end by then.
int waitStatus(pid_t pid)
{
    int status = -1;
    const bool ended = testutil::pollFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                         std::chrono::milliseconds(60000));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return status;
}

struct SelfRun {
    int status;          // the wait status
    std::string output;  // standard output and error
};

// This program again over the one case `filter`, with the variables `env`.
SelfRun runSelf(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env)
{
    testutil::TempDir dir("testmain");
    const std::string outFile = dir.path() + "/out";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        return {-1, "fork failed"};
    if (child == 0) {
        for (const auto& [name, value] : env)
            ::setenv(name.c_str(), value.c_str(), 1);
        if (std::freopen(outFile.c_str(), "w", stderr) == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
            ::_exit(126);
        const std::string arg = "--gtest_filter=" + filter;
        ::execl("/proc/self/exe", "testmain_test", arg.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const int status = waitStatus(child);
    return {status, testutil::readFile(outFile)};
}

const char* mode()
{
    const char* m = std::getenv(kMode);
    return m != nullptr ? m : "";
}

// Its shared set-up fails in the mode "suite-setup-fails".
class TestMainSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (std::string(mode()) == "suite-setup-fails")
            ADD_FAILURE() << "the shared set-up failed";
    }
};

}  // namespace

// Run with ZOR_TESTMAIN_EXIT_INSIDE set, the case calls exit(0) halfway, as the
// quit command does: the program must end with a failure that names it.
TEST(TestMain, AnExitInsideACaseFailsTheCase)
{
    if (std::getenv(kExitInside) != nullptr) {
        std::exit(0);
        ADD_FAILURE() << "not reached";
    }

    // A child of the case that calls exit(0) ends with 0.
    std::fflush(nullptr);
    const pid_t forked = ::fork();
    ASSERT_GE(forked, 0);
    if (forked == 0)
        std::exit(0);
    const int forkedStatus = waitStatus(forked);
    ASSERT_TRUE(WIFEXITED(forkedStatus)) << forkedStatus;
    EXPECT_EQ(WEXITSTATUS(forkedStatus), 0);

    // The program again, over this one case, in the mode that exits inside it.
    const SelfRun run = runSelf("TestMain.AnExitInsideACaseFailsTheCase", {{kExitInside, "1"}});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.output;
    EXPECT_NE(run.output.find("testmain: the process exited inside the case TestMain.AnExitInsideACaseFailsTheCase, "
                              "before the case ended: the case fails\n"),
              std::string::npos)
        << run.output;
}

// The program's status over one case: 77 only when the case skipped and
// nothing failed; a failed shared set-up is named. Run with ZOR_TESTMAIN_MODE
// set, the case does what the mode says.
TEST_F(TestMainSuite, TheStatusSaysWhatHappened)
{
    const std::string m = mode();
    if (m == "skip" || m == "suite-setup-fails")
        GTEST_SKIP() << "planted skip";
    if (m == "fail-then-skip") {
        ADD_FAILURE() << "planted failure";
        GTEST_SKIP() << "planted skip";
    }
    if (!m.empty())
        return;

    const std::string setupLine =
        "testmain: the set-up or tear-down of the suite TestMainSuite failed (SetUpTestSuite or "
        "TearDownTestSuite): its cases fail with it: TestMainSuite.TheStatusSaysWhatHappened\n";
    struct Row {
        const char* mode;
        int status;
        bool namesSetup;
    };
    const Row rows[] = {
        {"pass", 0, false},
        {"skip", 77, false},
        {"fail-then-skip", 1, false},
        {"suite-setup-fails", 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        const SelfRun run = runSelf("TestMainSuite.TheStatusSaysWhatHappened", {{kMode, row.mode}});
        ASSERT_TRUE(WIFEXITED(run.status)) << run.status << run.output;
        EXPECT_EQ(WEXITSTATUS(run.status), row.status) << run.output;
        EXPECT_EQ(run.output.find(setupLine) != std::string::npos, row.namesSetup) << run.output;
    }
}

// A process in which no case ran fails, named: a filter that matches none of
// the program's cases, or the sharding variables of a CI system that put the
// one case a process runs in another shard.
TEST(TestMain, AProcessThatRanNoCaseFails)
{
    if (std::string(mode()) == "ran")
        return;
    const char self[] = "TestMain.AProcessThatRanNoCaseFails";
    struct Row {
        const char* what;
        const char* filter;
        const char* shardIndex;  // of 2 shards; nullptr: no sharding
        int status;
        const char* line;  // the program's last word, or nullptr
    };
    const Row rows[] = {
        {"the case", self, nullptr, 0, nullptr},
        {"a filter that matches none", "TestMain.NoSuchCase", nullptr, 1,
         "testmain: no test case ran (the filter TestMain.NoSuchCase matches none of this program's cases)\n"},
        {"the case's shard", self, "0", 0, nullptr},
        {"another shard", self, "1", 1,
         "testmain: no test case ran (the filter TestMain.AProcessThatRanNoCaseFails matches none of this "
         "program's cases, or another shard has them)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::pair<std::string, std::string>> env = {{kMode, "ran"}};
        if (row.shardIndex != nullptr) {
            env.emplace_back("GTEST_TOTAL_SHARDS", "2");
            env.emplace_back("GTEST_SHARD_INDEX", row.shardIndex);
        }
        const SelfRun run = runSelf(row.filter, env);
        ASSERT_TRUE(WIFEXITED(run.status)) << run.status << run.output;
        EXPECT_EQ(WEXITSTATUS(run.status), row.status) << run.output;
        if (row.line != nullptr)
            EXPECT_NE(run.output.find(row.line), std::string::npos) << run.output;
        else
            EXPECT_EQ(run.output.find("testmain: no test case ran"), std::string::npos) << run.output;
    }
}

// GoogleTest makes the premature-exit file when its run begins and removes it
// when the run ends; the case's own environment does not name it, so that a
// program the case starts cannot remove it.
TEST(TestMain, ThePrematureExitFileIsKeptFromTheCase)
{
    if (const char* file = std::getenv("ZOR_TESTMAIN_FILE")) {
        EXPECT_EQ(std::getenv("TEST_PREMATURE_EXIT_FILE"), nullptr);
        struct stat st{};
        EXPECT_EQ(::stat(file, &st), 0) << "no " << file;
        return;
    }
    testutil::TempDir dir("testmain");
    const std::string file = dir.path() + "/premature";
    const SelfRun run = runSelf("TestMain.ThePrematureExitFileIsKeptFromTheCase",
                            {{"TEST_PREMATURE_EXIT_FILE", file}, {"ZOR_TESTMAIN_FILE", file}});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    EXPECT_NE(run.output.find("[       OK ] TestMain.ThePrematureExitFileIsKeptFromTheCase"), std::string::npos)
        << run.output;
    struct stat st{};
    EXPECT_NE(::stat(file.c_str(), &st), 0) << "the file was left";
}

// A failure that a child of the case records fails the case, named, however
// the child ends: through testutil::childExit() (with the code its parent
// expects, or the parent not reading its status at all), by returning into
// GoogleTest after an ASSERT_* or an exception (the parent expecting the 1
// that GoogleTest's run in the child would have ended with), by a signal its
// parent expects (after a failure, or an exception that nothing caught); a child that returns into GoogleTest without a failure fails
// it too. A child that recorded none ends with its code, and a failure of the
// case's own before the fork is not the child's. Run with ZOR_TESTMAIN_MODE
// set, the case forks a child that does what the mode says.
TEST(TestMain, AFailureInAForkedChildFailsTheCase)
{
    const std::string m = mode();
    if (!m.empty()) {
        if (m == "failed-before-fork")
            ADD_FAILURE() << "planted failure before the fork";
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (m == "child-exits-3")
                testutil::childExit(3);
            if (m == "child-fails" || m == "child-fails-unread") {
                ADD_FAILURE() << "planted failure in the child";
                testutil::childExit(0);
            }
            if (m == "child-asserts") {
                ASSERT_TRUE(false) << "planted failure in the child";
            }
            if (m == "child-throws")
                throw std::runtime_error("planted failure in the child");
            if (m == "child-exception-uncaught") {
                // Out of a noexcept function: std::terminate(), then SIGABRT.
                void (*volatile thrower)() = [] { throw std::runtime_error("planted failure in the child"); };
                [&]() noexcept { thrower(); }();
            }
            if (m == "child-fails-then-signal") {
                ADD_FAILURE() << "planted failure in the child";
                ::raise(SIGTERM);
            }
            if (m != "child-returns")
                testutil::childExit(0);
            return;
        }
        const int status = waitStatus(pid);
        if (m == "child-fails-unread")
            return;
        EXPECT_TRUE(testutil::childLeakFree(status));
        if (m == "child-fails-then-signal" || m == "child-exception-uncaught") {
            const int sig = m == "child-fails-then-signal" ? SIGTERM : SIGABRT;
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            return;
        }
        // GoogleTest's run in the child ends with 1 after a failed case.
        const int code = m == "child-exits-3" ? 3 : m == "child-asserts" || m == "child-throws" ? 1 : 0;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == code) << status;
        return;
    }

    const char* childLine = "the child failed: its report above";
    const char* endLine = "testmain: a process that the case TestMain.AFailureInAForkedChildFailsTheCase forked "
                          "recorded a failure (its report above): the case fails";
    struct Row {
        const char* mode;
        int status;         // the program's
        const char* names;  // the harness's line that names the child's failure, or nullptr
        bool planted;       // the child's planted failure is reported
    };
    const Row rows[] = {
        {"child-passes", 0, nullptr, false},
        {"child-exits-3", 0, nullptr, false},
        {"child-fails", 1, childLine, true},
        {"child-fails-unread", 1, endLine, true},
        {"child-asserts", 1, childLine, true},
        {"child-throws", 1, childLine, true},
        {"child-fails-then-signal", 1, childLine, true},
        {"child-exception-uncaught", 1, childLine, true},
        {"child-returns", 1, childLine, false},
        {"failed-before-fork", 1, nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        const SelfRun run = runSelf("TestMain.AFailureInAForkedChildFailsTheCase", {{kMode, row.mode}});
        ASSERT_TRUE(WIFEXITED(run.status)) << run.status << run.output;
        EXPECT_EQ(WEXITSTATUS(run.status), row.status) << run.output;
        for (const char* line : {childLine, endLine})
            EXPECT_EQ(run.output.find(line) != std::string::npos, row.names == line) << line << "\n" << run.output;
        EXPECT_EQ(run.output.find("planted failure in the child") != std::string::npos, row.planted) << run.output;
        // The child never runs the rest of the program: one result line.
        EXPECT_EQ(run.output.find("[==========] 1 test from 1 test suite ran."),
                  run.output.rfind("[==========] 1 test from 1 test suite ran."))
            << run.output;
    }
}
