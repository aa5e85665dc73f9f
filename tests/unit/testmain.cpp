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
// A process that a case forks is the case's too: a failure it records fails
// the case however it ends, and it never goes on with the case's run.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "testmain.h"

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

// The process the run began in (0 before main); any other that runs this
// code was forked from it, by a case or by the code under test (a process
// started afresh, a death test's child in the threadsafe style included, has a
// run of its own).
pid_t runPid = 0;

// The failures this process recorded since it was forked (or started).
std::atomic<int> ownFailures{0};

// Memory that the run's process shares with every process forked from it: the
// failures those recorded since the running case began. A forked process's
// copy of the case's results is lost with it, and its status is whatever it
// ended with (a signal, or the status a parent expects).
struct ForkedFailures {
    std::atomic<int> recorded;
};
ForkedFailures* forked = nullptr;
// Those that the case's process reported itself (takeChildFailures).
int forkedTaken = 0;

// True in a process forked from the run's. A death test's forked child is not
// one: GoogleTest forwards it no event, and its statement's checks do not
// count, as GoogleTest's death tests document.
bool inForkedProcess()
{
    return runPid != 0 && ::getpid() != runPid && !::testing::internal::InDeathTestChild();
}

// Records a failure of a forked process where the case's process reads it.
void markForkedFailure()
{
    if (forked != nullptr)
        forked->recorded.fetch_add(1);
}

// In a forked process, on the way back into GoogleTest's run (the case's
// branch of the child ended without testutil::childExit() or _exit(), a fatal
// failure returned from it): ends the process at once, before GoogleTest runs
// the rest of the case, the other cases and the end of the run in it (which
// would end the process with the run's status, a status its parent may
// expect, and remove tests/unit/runcase's file, so that an early end of the
// case's own process later went unseen). The case fails.
void leaveForkedProcess(const char* why)
{
    if (!inForkedProcess())
        return;
    markForkedFailure();
    const int status = ownFailures.load() > 0 ? testmain::kChildFailed : testmain::kChildReturned;
    std::fprintf(stderr, "testmain: a process that the case %s forked %s: it ends with %d, and the case fails\n",
                 runningCase[0] != '\0' ? runningCase : "(none)", why, status);
    std::fflush(stderr);
    ::_exit(status);
}

class ForkedProcesses : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override
    {
        leaveForkedProcess("began another case");
        if (forked != nullptr)
            forked->recorded.store(0);
        forkedTaken = 0;
    }
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (!result.failed())
            return;
        ownFailures.fetch_add(1);
        // After a fatal failure GoogleTest returns from the case's body, into
        // the rest of the case in this process.
        if (result.fatally_failed())
            leaveForkedProcess("recorded a fatal failure");
        if (inForkedProcess())
            markForkedFailure();
    }
    // Called before the result printer's: a failure added here is the case's.
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        leaveForkedProcess("returned into GoogleTest");
        const int recorded = forked != nullptr ? forked->recorded.load() : 0;
        if (recorded > forkedTaken)
            ADD_FAILURE() << "testmain: a process that the case " << runningCase
                          << " forked recorded a failure (its report above): the case fails";
        forkedTaken = recorded;
    }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { leaveForkedProcess("ended the run"); }
};

// An exception that nothing caught ends a forked process by SIGABRT, a status
// its parent may expect: it is a failure of the case as well.
std::terminate_handler previousTerminate = nullptr;

void terminateForked()
{
    if (inForkedProcess()) {
        markForkedFailure();
        std::fprintf(stderr, "testmain: an exception that nothing caught ends a process that the case %s forked: "
                             "the case fails\n",
                     runningCase[0] != '\0' ? runningCase : "(none)");
    }
    if (previousTerminate != nullptr)
        previousTerminate();
    std::abort();
}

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

int testmain::failuresSinceFork()
{
    return ownFailures.load();
}

int testmain::takeChildFailures()
{
    const int recorded = forked != nullptr ? forked->recorded.load() : 0;
    const int fresh = recorded - forkedTaken;
    forkedTaken = recorded;
    return fresh;
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    runPid = ::getpid();
    void* shared = ::mmap(nullptr, sizeof(ForkedFailures), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::perror("testmain: mmap of the forked processes' failures");
        return 1;
    }
    forked = new (shared) ForkedFailures{};
    // What the case's process recorded before a fork is not the child's.
    ::pthread_atfork(nullptr, nullptr, [] { ownFailures.store(0); });
    previousTerminate = std::set_terminate(terminateForked);
    // After GoogleTest's result printer: a failure's report is out before a
    // forked process ends at it, and what the end of a case adds to the case
    // comes before the printer's line of its result.
    ::testing::UnitTest::GetInstance()->listeners().Append(new ForkedProcesses);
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
