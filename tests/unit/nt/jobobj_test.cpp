// Job objects of the system layer: the exit-status mapping, a job's usage from
// its job object, and suspending, resuming and ending it.
#include "nt/jobobj.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <vector>
#include "../jobchild.h"
#include "../testutil.h"
#include "base/util/units.h"
#include "nt/procwait.h"
#include "win/createprocess.h"
#include "win/process.h"
#include "win/sync.h"
#include "win/toolhelp.h"

namespace {

// The result has the layout of a wait status: a code taken as a signal gives the bare signal
// number, and other codes give their low 24 bits shifted left by 8. So 3 becomes 3 << 8 = 768. The
// neighbours 0x1000007 and 0x1000008 show the boundary: the first is signal 7, the second is exit
// code 8, hence 0x800.
TEST(ExitStatus, MapsCodesToSignalsOrExitCodes)
{
    struct row {
        win::DWORD code;
        int want;
    };
    const row rows[] = {
        {0, 0},           {3, 768},          {0xC0000005, 10}, {0x1000007, 7},   {0xC000013A, 6},
        {0x80000002, 11}, {0xC0000026, 11},  {0xC000008C, 11}, {0xC0000095, 10}, {0xC00002C9, 10},
        {0xC000001D, 5},  {0xC0000096, 5},   {0xC000008D, 3},  {0xC0000093, 3},  {0xC00002B5, 3},
        {0xC0000007, static_cast<int>((0xC0000007u & 0xFFFFFFu) << 8)},  // not a signal code
        {0x1000008, 0x800},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(exitCodeToWaitStatus_(r.code), r.want);
    }
}

// The job functions find a job object by the number at the end of its name, so 4242 needs no
// process behind it. The handle stays open for the whole case, which keeps the name resolvable,
// while 4343 serves as the number without a job.
class JobObj : public ::testing::Test {
protected:
    testutil::TempDir dir{"zrjobobj"};
    std::vector<win::HANDLE> kids;
    win::HANDLE job = nullptr;
    void SetUp() override
    {
        setenv("ZORWIN_ROOT", dir.path().c_str(), 1);
        job = win::CreateJobObjectA(nullptr, "Global\\ZORJob4242");
        ASSERT_NE(job, nullptr);
    }
    void TearDown() override
    {
        // A case can return early while its members are stopped, so each is continued before it is
        // terminated and waited for.
        for (win::HANDLE h : kids) {
            ::kill(static_cast<pid_t>(win::GetProcessId(h)), SIGCONT);
            win::TerminateProcess(h, 1);
            win::WaitForSingleObject(h, 20000);
            win::DWORD code;
            win::GetExitCodeProcess(h, &code);
            win::CloseHandle(h);
        }
        win::CloseHandle(job);
        // These settings live outside the fixture and would reach the next case. A unit left at
        // "MB", for instance, would break the 10240 kilobytes that EndedMemberCountsWithoutMemory
        // expects.
        win::setJobObjectFiguresForTest_(nullptr);
        win::setProcessMemoryForTest_(0, 0, 0);
        resetUnitForLimits_();
    }
    // A member with two threads that sleeps `ms`.
    win::HANDLE member(const char* ms = "30000")
    {
        // The number of earlier members makes the file name unique, so waiting for one ready pid
        // can't be satisfied by another member.
        const std::string ready = dir.path() + "/ready" + std::to_string(kids.size());
        pid_t pid = jobchild::spawn({{"ZRCHILD_THREADS", "1"}, {"ZRCHILD_SLEEP", ms}, {"ZRCHILD_READY", ready}});
        EXPECT_TRUE(jobchild::waitFor([&] { return jobchild::readyPids(ready).size() == 1; }));
        win::HANDLE h = win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE_, static_cast<win::DWORD>(pid));
        // Recorded before the assignment, so that TearDown ends the child even when it could not
        // join the job.
        kids.push_back(h);
        EXPECT_TRUE(win::AssignProcessToJobObject(job, h));
        return h;
    }
    static pid_t pidOf(win::HANDLE h) { return static_cast<pid_t>(win::GetProcessId(h)); }
};

TEST_F(JobObj, UsageOfTwoMembers)
{
    ASSERT_EQ(setUnitForLimits_("MB"), 0);
    win::HANDLE a = member();
    win::HANDLE b = member();
    // With the unit at MB, the working sets give mem 10 + 3 = 13, and the 1 MB of page file on the
    // second member brings swap to 14.
    win::setProcessMemoryForTest_(win::GetProcessId(a), 10u << 20, 0);
    win::setProcessMemoryForTest_(win::GetProcessId(b), 3u << 20, 1u << 20);
    struct row {
        int64_t user;
        int64_t kernel;
        int32_t utime;
        int32_t stime;
    };
    // Times are in units of 100 ns and round to the nearest second: 25000000 is 2.5 s and gives 3,
    // 24999000 is 2.4999 s and gives 2.
    const row rows[] = {{25000000, 24999000, 3, 2}, {0, 10000000, 0, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.user);
        win::jobObjectFigures fixed{r.user, r.kernel, 0};
        win::setJobObjectFiguresForTest_(&fixed);
        jRusage ru;
        ASSERT_EQ(getJRusageForPid_(4242, &ru), 1);
        EXPECT_EQ(ru.utime, r.utime);
        EXPECT_EQ(ru.stime, r.stime);
        EXPECT_EQ(ru.npids, 2);
        EXPECT_EQ(ru.nthreads, 4);
        EXPECT_EQ(ru.mem, 13);
        EXPECT_EQ(ru.swap, 14);  // page file + working set
        ASSERT_EQ(ru.npgids, 1);
        EXPECT_EQ(ru.pgid[0], 4242);
        for (int i = 0; i < ru.npids; ++i) {
            EXPECT_EQ(ru.pidInfo[i].pgid, 4242);
            EXPECT_EQ(ru.pidInfo[i].ppid, 0);
        }
        // Both arrays belong to the caller, so each successful call is paired with two frees.
        std::free(ru.pidInfo);
        std::free(ru.pgid);
    }
    jRusage none;
    EXPECT_EQ(getJRusageForPid_(4343, &none), 0);  // no such job object

    // No control pipe answers for job 4242: the usage comes from its job object.
    jRusage viaWait{};
    ASSERT_EQ(procGetRusage_(4242, &viaWait, PROC_WAIT_JOB), 0);
    EXPECT_EQ(viaWait.npids, 2);
    EXPECT_EQ(viaWait.mem, 13);
    std::free(viaWait.pidInfo);
    std::free(viaWait.pgid);
    jRusage nowhere{};
    EXPECT_EQ(procGetRusage_(4343, &nowhere, PROC_WAIT_JOB), -1);
}

// A member that has ended (and is not reaped yet) counts, without memory or threads.
TEST_F(JobObj, EndedMemberCountsWithoutMemory)
{
    win::HANDLE live = member();
    win::HANDLE ending = member("300");
    win::setProcessMemoryForTest_(win::GetProcessId(live), 10u << 20, 0);
    // Until the member has exited, its two threads would still count and nthreads would be 4.
    ASSERT_TRUE(jobchild::waitFor([&] { return jobchild::state(pidOf(ending)) == 'Z'; }));
    jRusage ru;
    ASSERT_EQ(getJRusageForJobObject_(4242, job, &ru), 1);
    EXPECT_EQ(ru.npids, 2);
    EXPECT_EQ(ru.mem, 10240);  // kilobytes, the live member's only
    EXPECT_EQ(ru.nthreads, 2);
    bool listed = false;
    for (int i = 0; i < ru.npids; ++i)
        listed = listed || ru.pidInfo[i].pid == pidOf(ending);
    EXPECT_TRUE(listed);
    std::free(ru.pidInfo);
    std::free(ru.pgid);
}

TEST_F(JobObj, KillStopAndContinue)
{
    win::HANDLE a = member();
    win::HANDLE b = member();
    // Signals 0 and 9 leave the job alone.
    for (int sig : {0, 9}) {
        SCOPED_TRACE(sig);
        EXPECT_EQ(killJobObject_(4242, sig), 0);
        EXPECT_EQ(jobchild::state(pidOf(a)), 'S');
        EXPECT_EQ(jobchild::state(pidOf(b)), 'S');
    }
    // Here 16 stops the members, 15 lets them run again and 7 ends them. The states are polled
    // because a member may take a moment to change.
    EXPECT_EQ(killJobObject_(4242, 16), 0);
    EXPECT_TRUE(jobchild::waitFor([&] { return jobchild::state(pidOf(a)) == 'T' && jobchild::state(pidOf(b)) == 'T'; }));
    EXPECT_EQ(killJobObject_(4242, 15), 0);
    EXPECT_TRUE(jobchild::waitFor([&] { return jobchild::state(pidOf(a)) == 'S' && jobchild::state(pidOf(b)) == 'S'; }));
    EXPECT_EQ(killJobObject_(4242, 7), 0);
    for (win::HANDLE h : {a, b}) {
        ASSERT_EQ(win::WaitForSingleObject(h, 20000), win::WAIT_OBJECT_0);
        win::DWORD code = 0;
        ASSERT_TRUE(win::GetExitCodeProcess(h, &code));
        // The exit code carries the signal: 0x1000007 is the value that exitCodeToWaitStatus_
        // turns back into 7.
        EXPECT_EQ(code, 0x1000007u);
    }
    EXPECT_EQ(killJobObject_(4343, 7), -1);  // no such job object
}

TEST_F(JobObj, EmptyJobNeedsNoSnapshot)
{
    // The count is compared with its earlier value, since it may already include snapshots from
    // other cases in the same process.
    const unsigned long before = win::toolhelpSnapshotCount_();
    EXPECT_EQ(controlJobObject_(job, 1), 0);
    EXPECT_EQ(controlJobObject_(job, 0), 0);
    EXPECT_EQ(win::toolhelpSnapshotCount_(), before);
    win::JOBOBJECT_BASIC_PROCESS_ID_LIST* list = getJobObejctPidList_(job);
    // An empty job still gives an allocated list with a count of 0, so null is kept apart from "no
    // members" and the list must be freed.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->NumberOfAssignedProcesses, 0u);
    std::free(list);
    EXPECT_EQ(openJobByPid_(4343), nullptr);
}

// The pid list grows from room for one id to room for every member.
TEST_F(JobObj, PidListGrowsToTheJob)
{
    std::vector<win::DWORD> want;
    for (int i = 0; i < 3; ++i)
        want.push_back(win::GetProcessId(member()));
    win::JOBOBJECT_BASIC_PROCESS_ID_LIST* list = getJobObejctPidList_(job);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->NumberOfProcessIdsInList, 3u);
    // Ids are expected in the order in which the members joined.
    for (win::DWORD i = 0; i < 3; ++i)
        EXPECT_EQ(list->ProcessIdList[i], want[i]);
    std::free(list);
    EXPECT_EQ(getNumThreads_(want[0]), 2);
    // An id without a process gives 0 threads.
    EXPECT_EQ(getNumThreads_(0x7FFFFFF0u), 0);
}

} // namespace
