// Unit cases for tests/scripts/test_ctest_run.py, built with the unit-test main
// (tests/unit/testmain.cpp) and registered as the project registers its cases
// (tests/unit/cases.cmake): each ends in one of the ways a case can end, and
// several fail on purpose. Built with ZOR_PLANTED_ENVIRONMENT, the program has
// one case under a global environment whose set-up fails; built with
// ZOR_PLANTED_NO_CASES, its only case lies behind a condition the build does
// not meet, and it lists none; built with ZOR_PLANTED_TSAN, it is a suite for
// scripts/tsan-run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Waits up to 30 s for `pid`: its wait status, or -1 (the child killed) when it
// did not end by then.
int waitStatus(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

}  // namespace

#if defined(ZOR_PLANTED_ENVIRONMENT)

// The shared peer of every case fails to start.
class PeerEnvironment : public ::testing::Environment {
    void SetUp() override { FAIL() << "the environment's peer did not start"; }
};
const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

// GoogleTest reports it skipped, its set-up having failed.
TEST(Environment, NeedsThePeer)
{
    SUCCEED();
}

#elif defined(ZOR_PLANTED_TSAN)

// A suite as scripts/tsan-run runs it: disabled cases, which it leaves out,
// beside one that passes and, built with ZOR_PLANTED_TSAN_FAILS, one that fails.
TEST(Threads, Pass)
{
    SUCCEED();
}

TEST(Threads, DISABLED_Waits)
{
    ADD_FAILURE() << "a disabled case ran";
}

TEST(DISABLED_Slow, Runs)
{
    ADD_FAILURE() << "a case of a disabled suite ran";
}

#ifdef ZOR_PLANTED_TSAN_FAILS
TEST(Threads, Fails)
{
    ADD_FAILURE() << "planted failure";
}
#endif

#elif defined(ZOR_PLANTED_NO_CASES)

#ifdef ZOR_PLANTED_FEATURE_THE_BUILD_LACKS
TEST(Feature, Works)
{
    SUCCEED();
}
#endif

#else

// The suite's shared peer fails to start: GoogleTest reports the case skipped.
class SharedPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ADD_FAILURE() << "the shared peer did not start"; }
};

TEST_F(SharedPeer, UsesThePeer)
{
    SUCCEED();
}

TEST(Skips, Alone)
{
    GTEST_SKIP() << "binding a reserved port needs root";
}

// Skips; its process then ends with 3 (as a leak found at exit ends it with 1).
TEST(Skips, ThenTheProcessEndsWith3)
{
    std::atexit([] { std::_Exit(3); });
    GTEST_SKIP() << "skipped before the end";
}

// Its output holds GoogleTest's mark of a skipped case; it fails.
TEST(Skips, MarkInTheOutputOfAFailure)
{
    std::printf("[  SKIPPED ] Skips.MarkInTheOutputOfAFailure (0 ms)\n");
    ADD_FAILURE() << "the case failed";
}

TEST(Ends, ByExit)
{
    std::exit(0);
}

// Prints the mark of a passed case itself, then ends the process with 0.
TEST(Ends, ByUnderscoreExit)
{
    std::printf("[       OK ] Ends.ByUnderscoreExit (0 ms)\n");
    std::fflush(nullptr);
    ::_exit(0);
}

TEST(Ends, ByExec)
{
    std::fflush(nullptr);
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    ADD_FAILURE() << "no /bin/true";
}

TEST(Ends, ByAbort)
{
    std::abort();
}

// A child runs this program again over this case, which then passes to its
// end, and the case ends the process with 0: the child's run does not make the
// case's end unseen.
TEST(Ends, AfterAChildRanTheSameCase)
{
    if (std::getenv("ZOR_PLANTED_CHILD") != nullptr)
        return;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("ZOR_PLANTED_CHILD", "1", 1);
        ::execl("/proc/self/exe", "unit_cases", "--gtest_filter=Ends.AfterAChildRanTheSameCase",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const int status = waitStatus(child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::fflush(nullptr);
    ::_exit(0);
}

// The children of these end as they choose; the cases pass.
TEST(Children, OfADeathTest)
{
    EXPECT_EXIT(::_exit(0), ::testing::ExitedWithCode(0), "");
}

TEST(Children, OfAThreadsafeDeathTest)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(::_exit(0), ::testing::ExitedWithCode(0), "");
}

TEST(Children, ForkedEndingWithUnderscoreExit)
{
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    const int status = waitStatus(child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The forked child's ASSERT fails, and the case, not reading the child's
// status, then ends its process with 0: the child's end must not make that
// end unseen (GoogleTest's run in the child, had it gone on, would have
// removed tests/unit/runcase's file).
TEST(Children, ForkedThatFailsAnAssertionThenTheCaseEndsEarly)
{
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ASSERT_TRUE(false) << "planted failure in the child";
        ::_exit(0);
    }
    waitStatus(child);
    std::fflush(nullptr);
    ::_exit(0);
}

// Every variable of the entries' environment reaches the case.
TEST(Passes, WithItsEnvironment)
{
    EXPECT_STREQ(std::getenv("ZOR_PLANTED_A"), "1");
    EXPECT_STREQ(std::getenv("ZOR_PLANTED_B"), "2");
}

#endif
