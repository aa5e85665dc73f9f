// The main of every unit-test program. Each test case expects a process of its
// own (process-wide state such as once-flags and caches starts fresh), which
// CTest gives; run directly over more than one case, the program says so in one
// line and then runs them anyway. A case whose code ends the process (exit()
// from the quit command or -V) fails, named, instead of passing unseen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

class OneProcessNote : public ::testing::EmptyTestEventListener {
    void OnTestIterationStart(const ::testing::UnitTest& unit, int iteration) override
    {
        // CTest sets ZOR_BINARY_DIR for every case it runs.
        if (iteration == 0 && unit.test_to_run_count() > 1 && std::getenv("ZOR_BINARY_DIR") == nullptr)
            std::fprintf(stderr,
                         "note: each test case here needs a process of its own: run them through ctest "
                         "(ctest -R <program>) or one at a time with --gtest_filter=<suite>.<case>\n");
    }
};

// The case that is running and the process that runs it (0: none). A child the
// case forks has a process of its own, and its exit is its own affair.
char runningCase[512];
std::atomic<pid_t> runningPid{0};

// An exit() or quick_exit() while a case runs would end the program with the
// status the code under test chose, 0 as often as not, before the case's later
// assertions ran: CTest would read a pass. It ends the process with 1 instead,
// and says which case it was. (_exit() cannot be seen here.)
void failExitInsideCase()
{
    if (runningPid.load() == 0 || runningPid.load() != ::getpid())
        return;
    std::fprintf(stderr, "testmain: the process exited inside the case %s, before the case ended: the case fails\n",
                 runningCase);
    std::fflush(nullptr);
    ::_exit(1);
}

class ExitInsideCase : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override
    {
        std::snprintf(runningCase, sizeof runningCase, "%s.%s", info.test_suite_name(), info.name());
        runningPid.store(::getpid());
    }
    void OnTestEnd(const ::testing::TestInfo&) override { runningPid.store(0); }
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new OneProcessNote);
    // The child of a death test in the threadsafe style runs the case again in a
    // process started afresh, and is meant to end inside it.
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
        ::testing::UnitTest::GetInstance()->listeners().Append(new ExitInsideCase);
        std::atexit(failExitInsideCase);
        std::at_quick_exit(failExitInsideCase);
    }
    return RUN_ALL_TESTS();
}
