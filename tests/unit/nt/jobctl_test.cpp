// Job control: procStart_'s job option runs a tree of the test child as a job,
// watched in debug mode or through the job-monitoring device, and the keyed
// job wait gives its status and usage. Each case runs in its own process, which
// can run one job.
#include "nt/jobctl.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <sys/wait.h>
#include <vector>
#include "../jobchild.h"
#include "../testutil.h"
#include "base/log/errors.h"
#include "nt/procman.h"
#include "nt/procstart.h"
#include "nt/procwait.h"
#include "win/jqm.h"
#include "win/process.h"
#include "win/system.h"

extern char** environ;

namespace {

class Job : public ::testing::Test {
public:
    testutil::TempDir dir{"zrjobctl"};
    // What a case has started, ended in TearDown on every path (a failed
    // assertion returns with the job still running): these processes, and those
    // of the ready file when the case names one.
    std::vector<pid_t> started;
    std::string readyFile;
    void SetUp() override
    {
        setenv("ZORWIN_ROOT", dir.path().c_str(), 1);
        unsetenv("ZOR_USE_JQM");
        resetJobControlForTest_();
        ASSERT_EQ(procManInit_(), 0);
    }
    void TearDown() override
    {
        std::vector<pid_t> all = started;
        if (!readyFile.empty())
            for (pid_t p : jobchild::readyPids(readyFile))
                all.push_back(p);
        for (pid_t p : all)
            if (p > 0 && jobchild::alive(p))
                ::kill(p, SIGKILL);
        // With its processes gone the job ends, and its job-control thread with it.
        EXPECT_TRUE(jobchild::waitFor([] {
            const int32_t state = jobStateNow_();
            return state != JOB_RUNNING && state != JOB_STOPPED;
        }));
    }
    void withDevice()
    {
        std::filesystem::create_directories(dir.path() + "/devices");
        testutil::writeFile(dir.path() + "/devices/jqm", "");
    }
    // Starts the test child as a job with these variables: procStart_'s result.
    int startJob(const std::vector<std::string>& vars, procEntry* pe, procStartInfo* info = nullptr)
    {
        std::vector<std::string> env;
        // The leak checker's tracer would show as one more process of the job.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
                env.emplace_back(*e);
        env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
        for (const auto& v : vars)
            env.push_back(v);
        std::vector<char*> envp;
        for (auto& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<const char*> args = {jobchild::childPath(), nullptr};
        procStartInfo none{};
        const int rc = procStart_(const_cast<char* const*>(args.data()), envp.data(), PROC_JOB_START,
                                  info != nullptr ? info : &none, pe);
        if (rc == 0)
            started.push_back(static_cast<pid_t>(pe->pid));
        return rc;
    }
};

// A job whose root exits with 3 after its child has ended; in each mode.
void runTreeJob(Job& t, procEntry& pe)
{
    ASSERT_EQ(t.startJob({"ZRCHILD_TREE=1", "ZRCHILD_THREADS=1", "ZRCHILD_SLEEP=600", "ZRCHILD_CHILD_SLEEP=300",
                          "ZRCHILD_EXIT=3"},
                         &pe),
              0);
    EXPECT_EQ(pe.jobId, win::GetCurrentProcessId());
    EXPECT_NE(pe.pid, 0u);
    EXPECT_EQ(pe.flags, static_cast<win::DWORD>(PROC_RUNNING | PROC_JOB));
    int status = 0;
    zrRusage ru;
    ASSERT_EQ(procWaitChld_(static_cast<int>(pe.jobId), &status, &ru, PROC_WAIT_JOB), 0);
    EXPECT_EQ(status, 0x300);
    EXPECT_GE(ru.val[ZRU_UTIME], 0.0);
    EXPECT_GE(ru.val[ZRU_STIME], 0.0);
    EXPECT_EQ(jobStateNow_(), JOB_FINISHED);
}

TEST_F(Job, DebugModeRunsTheTreeAndWaitsForIt)
{
    withDevice();
    setenv("ZOR_USE_JQM", "n", 1);
    const unsigned long opens = win::jqmDeviceOpenCount_();
    procEntry pe;
    runTreeJob(*this, pe);
    EXPECT_EQ(jobMonitorMode_(), 0);
    EXPECT_EQ(win::jqmDeviceOpenCount_(), opens);  // never opened for "n"
}

TEST_F(Job, KernelModeWithTheDevice)
{
    withDevice();
    procEntry pe;
    runTreeJob(*this, pe);
    EXPECT_EQ(jobMonitorMode_(), 1);
}

TEST_F(Job, KernelModeFallsBackToDebugModeWithoutTheDevice)
{
    procEntry pe;
    runTreeJob(*this, pe);
    EXPECT_EQ(jobMonitorMode_(), 0);
}

TEST_F(Job, UseJqmTable)
{
    struct row {
        const char* value;  // null: unset
        int want;
    };
    const row rows[] = {{nullptr, 1}, {"y", 1}, {"YES", 1}, {"n", 0}, {"N", 0}, {"No", 0}, {"maybe", 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value != nullptr ? r.value : "(unset)");
        if (r.value != nullptr)
            setenv("ZOR_USE_JQM", r.value, 1);
        else
            unsetenv("ZOR_USE_JQM");
        resetJobControlForTest_();
        EXPECT_EQ(useJQM_(), r.want);
        setenv("ZOR_USE_JQM", r.want ? "n" : "y", 1);
        EXPECT_EQ(useJQM_(), r.want);  // read once
    }
}

TEST_F(Job, SecondJobFailsAndTheFirstRunsOn)
{
    procEntry first;
    ASSERT_EQ(startJob({"ZRCHILD_SLEEP=1500"}, &first), 0);
    procEntry second;
    EXPECT_EQ(startJob({"ZRCHILD_SLEEP=100"}, &second), 3);
    EXPECT_EQ(jobStateNow_(), JOB_RUNNING);
    EXPECT_TRUE(jobchild::alive(static_cast<pid_t>(first.pid)));
    int status = -1;
    ASSERT_EQ(procWaitChld_(static_cast<int>(first.jobId), &status, nullptr, PROC_WAIT_JOB), 0);
    EXPECT_EQ(status, 0);
}

TEST_F(Job, RootEndingBeforeItsChildLeavesTheJobRunning)
{
    const std::string ready = readyFile = dir.path() + "/ready";
    procEntry pe;
    ASSERT_EQ(startJob({"ZRCHILD_TREE=1", "ZRCHILD_SLEEP=300", "ZRCHILD_CHILD_SLEEP=6000", "ZRCHILD_READY=" + ready},
                       &pe),
              0);
    ASSERT_TRUE(jobchild::waitFor([&] { return jobchild::readyPids(ready).size() == 2; }));
    pid_t child = 0;
    for (pid_t p : jobchild::readyPids(ready))
        if (p != static_cast<pid_t>(pe.pid))
            child = p;
    ASSERT_TRUE(jobchild::waitFor([&] { return !jobchild::alive(static_cast<pid_t>(pe.pid)); }));
    ASSERT_TRUE(jobchild::alive(child));
    win::Sleep(1100);  // a loop or two of the job-control thread
    EXPECT_EQ(jobStateNow_(), JOB_RUNNING);
    int status = -1;
    EXPECT_EQ(procWaitChld_(static_cast<int>(pe.jobId), &status, nullptr, PROC_WAIT_JOB | PROC_WNOHANG), -1);
    EXPECT_EQ(status, PROC_WAIT_NONE);
    ASSERT_EQ(procWaitChld_(static_cast<int>(pe.jobId), &status, nullptr, PROC_WAIT_JOB), 0);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(jobchild::alive(child));
}

// A process that ends while its job runs: its job-control thread has ended its
// round (the job's pipe is gone) before the process is gone, in each mode, and
// the job's processes go on. Without that the thread ran on among the statics
// the exit destroys.
TEST_F(Job, ProcessEndingWhileItsJobRunsStopsTheJobControlThreadFirst)
{
    withDevice();
    for (const char* useJqm : {"n", "y"}) {
        SCOPED_TRACE(useJqm);
        const std::string ready = dir.path() + "/ready-" + useJqm;
        const pid_t owner = jobchild::spawn(
            {{"ZRCHILD_RUNJOB", "1"}, {"ZRCHILD_SLEEP", "30000"}, {"ZRCHILD_READY", ready}, {"ZOR_USE_JQM", useJqm}});
        ASSERT_GT(owner, 0);
        int status = -1;
        const bool ended = jobchild::waitFor([&] { return ::waitpid(owner, &status, WNOHANG) == owner; });
        if (!ended) {
            ::kill(owner, SIGKILL);
            ::waitpid(owner, &status, 0);
        }
        for (pid_t p : jobchild::readyPids(ready))
            started.push_back(p);
        ASSERT_TRUE(ended) << "the process did not end while its job ran";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        const std::set<pid_t> roots = jobchild::readyPids(ready);
        ASSERT_EQ(roots.size(), 1u);
        EXPECT_TRUE(jobchild::alive(*roots.begin()));
        const std::string pipe = dir.path() + "/pipe/ZORJobCntl." + std::to_string(owner);
        EXPECT_FALSE(std::filesystem::exists(pipe)) << pipe << " is left: the thread ran on at the exit";
    }
}

TEST(JobSignals, NamesAndUncatchableSignals)
{
    EXPECT_STREQ(zrSignalName_(6), "SIGINT");
    EXPECT_STREQ(zrSignalName_(19), "SIGTTOU");
    EXPECT_EQ(zrSignalName_(20), nullptr);
    for (int sig : {0, 20, 7, 15, 16}) {
        SCOPED_TRACE(sig);
        EXPECT_EQ(jobCntlSig(sig), -1);
    }
    EXPECT_EQ(jobCntlSig(12), 0);  // no threads listed: reaches nobody
    unsetenv("VAK_CONTAINER_ID");
    EXPECT_EQ(setJobObjChildBreak("ZOR"), 0);
}

} // namespace
