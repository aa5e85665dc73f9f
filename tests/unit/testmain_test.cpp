// The unit-test main: an exit inside a case fails that case, named, while a
// child the case forks still ends as it chooses.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "tests/unit/pollfor.h"
#include "tests/unit/testutil.h"

namespace {

const char kExitInside[] = "ZOR_TESTMAIN_EXIT_INSIDE";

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
    const std::string dir = testutil::makeTempDir("testmain");
    const std::string errFile = dir + "/stderr";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv(kExitInside, "1", 1);
        if (std::freopen(errFile.c_str(), "w", stderr) == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
            ::_exit(126);
        ::execl("/proc/self/exe", "testmain_test", "--gtest_filter=TestMain.AnExitInsideACaseFailsTheCase",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const int status = waitStatus(child);
    const std::string err = testutil::readFile(errFile);
    testutil::removeTree(dir);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_NE(err.find("testmain: the process exited inside the case TestMain.AnExitInsideACaseFailsTheCase, "
                       "before the case ended: the case fails\n"),
              std::string::npos)
        << err;
}
