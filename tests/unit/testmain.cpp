// The main of every unit-test program. Each test case expects a process of its
// own (process-wide state such as once-flags and caches starts fresh), which
// CTest gives; run directly over more than one case, the program says so in one
// line and then runs them anyway. A case whose code ends the process (exit()
// from the quit command or -V) fails, named, instead of passing unseen.
// The program's status tells CTest what happened, as the output cannot (a case
// skipped in a failed set-up prints the same "[  SKIPPED ]" line as one that
// skipped alone): 77, the cases' SKIP_RETURN_CODE (tests/unit/cases.cmake),
// when every case that ran skipped and nothing failed; 1 when anything failed,
// a suite's or the global environment's set-up or tear-down included, named in
// a last line, and when no case ran at all (a filter that matches none, a shard
// that holds none); 0 when the cases passed (some may have skipped).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The status of a run whose cases all skipped and in which nothing failed.
constexpr int kSkipped = 77;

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
// and says which case it was. (An _exit() or an exec cannot be seen here:
// tests/unit/runcase sees them.)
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

// GoogleTest has made the file TEST_PREMATURE_EXIT_FILE names when its run
// begins, and removes it when the run ends; tests/unit/runcase fails the case
// when the file is left. A process the case starts must not see the name: a
// test program it runs (the same case again in a child, as some cases do) would
// remove the file at the end of its own run, and a later _exit() of this
// process would go unseen.
class PrematureExitFileToSelf : public ::testing::EmptyTestEventListener {
    void OnTestProgramStart(const ::testing::UnitTest&) override { ::unsetenv("TEST_PREMATURE_EXIT_FILE"); }
};

// The cases that ran in `suite`, as "Suite.Case, Suite.Other".
std::string casesRun(const ::testing::TestSuite& suite)
{
    std::string names;
    for (int i = 0; i < suite.total_test_count(); ++i) {
        const ::testing::TestInfo* info = suite.GetTestInfo(i);
        if (info->should_run())
            names += std::string(names.empty() ? "" : ", ") + suite.name() + "." + info->name();
    }
    return names;
}

// RUN_ALL_TESTS()'s status as the program's: a failure outside the cases (in a
// suite's SetUpTestSuite, which makes GoogleTest report the suite's cases
// skipped, or in the global environment's SetUp) is named; a run whose cases
// all skipped ends with kSkipped.
int runStatus(int status)
{
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    if (status != 0) {
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
            if (suite.ad_hoc_test_result().Failed())
                std::fprintf(stderr,
                             "testmain: the set-up or tear-down of the suite %s failed (SetUpTestSuite or "
                             "TearDownTestSuite): its cases fail with it: %s\n",
                             suite.name(), casesRun(suite).c_str());
        }
        if (unit.ad_hoc_test_result().Failed())
            std::fprintf(stderr,
                         "testmain: the set-up or tear-down of a global test environment failed: the cases "
                         "fail with it\n");
        return status;
    }
    // A run in which no case was to run passes to GoogleTest: a filter that
    // matches none of the program's cases, or the sharding variables of a CI
    // system (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX) that put the case in
    // another shard. The case CTest runs then checked nothing.
    if (unit.test_to_run_count() == 0 && !GTEST_FLAG_GET(list_tests)) {
        std::fprintf(stderr, "testmain: no test case ran (the filter %s matches none of this program's cases%s)\n",
                     GTEST_FLAG_GET(filter).c_str(),
                     std::getenv("GTEST_TOTAL_SHARDS") != nullptr ? ", or another shard has them" : "");
        return 1;
    }
    // A global environment's skip runs no case, and GoogleTest counts them passed.
    if (unit.ad_hoc_test_result().Skipped() || (unit.skipped_test_count() > 0 && unit.successful_test_count() == 0))
        return kSkipped;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new OneProcessNote);
    ::testing::UnitTest::GetInstance()->listeners().Append(new PrematureExitFileToSelf);
    // The child of a death test in the threadsafe style runs the case again in a
    // process started afresh, and is meant to end inside it.
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
        ::testing::UnitTest::GetInstance()->listeners().Append(new ExitInsideCase);
        std::atexit(failExitInsideCase);
        std::at_quick_exit(failExitInsideCase);
    }
    return runStatus(RUN_ALL_TESTS());
}
