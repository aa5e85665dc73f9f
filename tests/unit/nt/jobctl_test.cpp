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
#include "base/log/syslog.h"
#include "nt/procman.h"
#include "nt/procstart.h"
#include "nt/procwait.h"
#include "win/createprocess.h"
#include "win/jqm.h"
#include "win/process.h"
#include "win/sync.h"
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

// With ZOR_DOS_JOB=1 the one process a root leaves behind is terminated; when
// it cannot be, the job is finished all the same and its end is seen while
// that process still runs (the owner's job wait returns).
TEST_F(Job, DosJobWhoseLeftoverCannotBeTerminatedEnds)
{
    const std::string ready = readyFile = dir.path() + "/ready";
    const pid_t owner = jobchild::spawn({{"ZRCHILD_RUNJOB", "1"},
                                         {"ZRCHILD_WAITJOB", "1"},
                                         {"ZRCHILD_NOKILL", "1"},
                                         {"ZOR_DOS_JOB", "1"},
                                         {"ZOR_USE_JQM", "n"},
                                         {"ASAN_OPTIONS", "detect_leaks=0"},
                                         {"ZRCHILD_TREE", "1"},
                                         {"ZRCHILD_SLEEP", "500"},
                                         {"ZRCHILD_CHILD_SLEEP", "60000"},
                                         {"ZRCHILD_READY", ready}});
    ASSERT_GT(owner, 0);
    started.push_back(owner);
    int status = -1;
    const bool ended = jobchild::waitFor([&] { return ::waitpid(owner, &status, WNOHANG) == owner; });
    ASSERT_TRUE(ended) << "the job did not end while its leftover process ran";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const std::set<pid_t> pids = jobchild::readyPids(ready);
    ASSERT_EQ(pids.size(), 2u);
    int alive = 0;
    for (pid_t p : pids)
        alive += jobchild::alive(p) ? 1 : 0;
    EXPECT_EQ(alive, 1) << "the leftover was terminated after all: no refused termination was shown";
}

// Starts the test child (with `vars` added to our environment) with this thread
// as its debugger and lets debugSleep take its creation events, as the
// job-control thread does: the child is then one more listed process of the
// job. False when it is not listed in time.
bool listDebuggee(const std::vector<std::string>& vars, win::PROCESS_INFORMATION* pi)
{
    std::string block;
    for (char** e = environ; *e != nullptr; ++e)
        (block += *e) += '\0';
    for (const auto& v : vars)
        (block += v) += '\0';
    block += '\0';
    std::string cmd = jobchild::childPath();
    win::STARTUPINFOA si{};
    si.cb = sizeof si;
    const int before = jobListedProcesses_(nullptr, nullptr, 0);
    if (!win::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, win::FALSE_, win::DEBUG_PROCESS, block.data(),
                             nullptr, &si, pi))
        return false;
    return jobchild::waitFor([&] {
        int ended = 0;
        debugSleep(50, &ended);
        return jobListedProcesses_(nullptr, nullptr, 0) == before + 1;
    });
}

// Lets debugSleep take the events of ended debuggees until nothing is listed.
bool drainListed()
{
    return jobchild::waitFor([] {
        int ended = 0;
        debugSleep(50, &ended);
        return jobListedProcesses_(nullptr, nullptr, 0) == 0;
    });
}

bool endAndWait(const win::PROCESS_INFORMATION& pi)
{
    return win::TerminateProcess(pi.hProcess, 9) && win::WaitForSingleObject(pi.hProcess, 10000) == win::WAIT_OBJECT_0;
}

// ZOR_JOB_PROC_CHKINTERVAL as the job reads it: the periodic check ends the job
// once every listed process has gone (their exit events not taken); unset,
// 0 or an invalid value never check; nothing listed is never a job that ended.
TEST_F(Job, ProcessCheckInterval)
{
    ASSERT_EQ(zr_openlog("jobctl", dir.path().c_str(), 0, "LOG_DEBUG"), 0);
    setenv("ZOR_USE_JQM", "n", 1);
    struct row {
        const char* value;  // null: unset
        bool checks;
        bool warns;
    };
    const row rows[] = {{nullptr, false, false}, {"0", false, false}, {"1", true, false}, {"1x", false, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value != nullptr ? r.value : "(unset)");
        if (r.value != nullptr)
            setenv("ZOR_JOB_PROC_CHKINTERVAL", r.value, 1);
        else
            unsetenv("ZOR_JOB_PROC_CHKINTERVAL");
        resetJobControlForTest_();
        procEntry pe;
        ASSERT_EQ(startJob({"ZRCHILD_SLEEP=50"}, &pe), 0);
        int status = -1;
        ASSERT_EQ(procWaitChld_(static_cast<int>(pe.jobId), &status, nullptr, PROC_WAIT_JOB), 0);
        const std::string warning =
            std::string("jobCntlThrd: invalid value of ZOR_JOB_PROC_CHKINTERVAL ") + (r.value ? r.value : "");
        EXPECT_EQ(testutil::readFile(getLogPath_()).find(warning) != std::string::npos, r.warns);
        // Nothing listed: more than the interval passes without an end.
        int ended = 0;
        if (r.checks) {
            EXPECT_FALSE(jobchild::waitFor(
                [&] {
                    jobProcessChk(&ended);
                    return ended != 0;
                },
                1500));
        }
        win::PROCESS_INFORMATION pi{};
        ASSERT_TRUE(listDebuggee({"ZRCHILD_SLEEP=60000"}, &pi));
        started.push_back(static_cast<pid_t>(pi.dwProcessId));
        ASSERT_TRUE(endAndWait(pi));
        EXPECT_EQ(jobchild::waitFor(
                      [&] {
                          jobProcessChk(&ended);
                          return ended != 0;
                      },
                      r.checks ? 5000 : 1500),
                  r.checks);
        EXPECT_EQ(jobListedProcesses_(nullptr, nullptr, 0), r.checks ? 0 : 1);
        EXPECT_TRUE(drainListed());
        win::CloseHandle(pi.hThread);
        win::CloseHandle(pi.hProcess);
    }
    clearLogPath_();
}

// jobCntlKillExcept terminates every listed process but the spared one, logs
// one it cannot terminate, and leaves the lists to the exit events.
TEST_F(Job, KillExceptSparesOneAndLeavesTheLists)
{
    ASSERT_EQ(zr_openlog("jobctl", dir.path().c_str(), 0, "LOG_DEBUG"), 0);
    win::PROCESS_INFORMATION spared{}, other{};
    ASSERT_TRUE(listDebuggee({"ZRCHILD_SLEEP=60000"}, &spared));
    started.push_back(static_cast<pid_t>(spared.dwProcessId));
    ASSERT_TRUE(listDebuggee({"ZRCHILD_SLEEP=60000"}, &other));
    started.push_back(static_cast<pid_t>(other.dwProcessId));

    EXPECT_EQ(jobCntlKillExcept(static_cast<int>(spared.dwProcessId)), 0);
    ASSERT_EQ(win::WaitForSingleObject(other.hProcess, 10000), win::WAIT_OBJECT_0);
    win::DWORD code = 0;
    EXPECT_TRUE(win::GetExitCodeProcess(other.hProcess, &code));
    EXPECT_EQ(code, 0x1000007u);
    EXPECT_TRUE(jobchild::alive(static_cast<pid_t>(spared.dwProcessId)));
    EXPECT_EQ(jobListedProcesses_(nullptr, nullptr, 0), 2);

    // The ended one cannot be terminated again: logged, and still 0.
    EXPECT_EQ(jobCntlKillExcept(static_cast<int>(spared.dwProcessId)), 0);
    const std::string failed = "jobCntlKillExcept: TerminateProcess(" + std::to_string(other.dwProcessId) + ") failed";
    EXPECT_NE(testutil::readFile(getLogPath_()).find(failed), std::string::npos);
    EXPECT_TRUE(jobchild::alive(static_cast<pid_t>(spared.dwProcessId)));

    EXPECT_EQ(jobCntlKillExcept(0), 0);
    EXPECT_EQ(win::WaitForSingleObject(spared.hProcess, 10000), win::WAIT_OBJECT_0);
    EXPECT_TRUE(drainListed());
    for (auto* pi : {&spared, &other}) {
        win::CloseHandle(pi->hThread);
        win::CloseHandle(pi->hProcess);
    }
    clearLogPath_();
}

} // namespace
