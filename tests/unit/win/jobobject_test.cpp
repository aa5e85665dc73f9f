// Job objects as record files: members, the three queries, the breakaway
// limit, termination and IsProcessInJob through the built-in kernel32.
#include "win/jobobject.h"

#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <cstring>
#include <vector>
#include "../jobchild.h"
#include "../testutil.h"
#include "win/kernel32.h"
#include "win/lasterror.h"
#include "win/library.h"
#include "win/process.h"

namespace {

class JobObject : public ::testing::Test {
protected:
    testutil::TempDir dir{"zrjob"};
    // Handles of the children that child() started. TearDown ends and closes them, so a test must
    // not close them itself.
    std::vector<win::HANDLE> kids;
    void SetUp() override { setenv("ZORWIN_ROOT", dir.path().c_str(), 1); }
    // A child may have ended already, so the results are ignored. The last two calls reset
    // settings that outlive the fixture and would otherwise leak into the next test.
    void TearDown() override
    {
        for (win::HANDLE h : kids) {
            win::TerminateProcess(h, 1);
            win::WaitForSingleObject(h, 20000);
            win::DWORD code;
            win::GetExitCodeProcess(h, &code);
            win::CloseHandle(h);
        }
        win::setJobObjectFiguresForTest_(nullptr);
        win::setKernel32Empty_(false);
    }
    // A sleeping test child (with `tree` children of its own) as a handle.
    win::HANDLE child(const std::string& tree = "0")
    {
        // Numbered by the children started so far, so each one reports into a file of its own.
        const std::string ready = dir.path() + "/ready" + std::to_string(kids.size());
        pid_t pid = jobchild::spawn(
            {{"ZRCHILD_TREE", tree}, {"ZRCHILD_THREADS", "1"}, {"ZRCHILD_SLEEP", "30000"}, {"ZRCHILD_READY", ready}});
        // Waits until the child and each of its own children have written their ids: with tree "1"
        // that makes two. Only then is the process tree complete enough to be put in a job and
        // counted.
        EXPECT_TRUE(jobchild::waitFor([&] { return jobchild::readyPids(ready).size() == 1 + std::stoul(tree); }));
        win::HANDLE h = win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE_, static_cast<win::DWORD>(pid));
        kids.push_back(h);
        return h;
    }
    // Reads the id list as raw bytes: two 4-byte counts at offsets 0 and 4, then the ids from
    // offset 8. There is room for 64 ids, and the second count says how many were filled in.
    static std::vector<win::DWORD> pidList(win::HANDLE job)
    {
        std::vector<win::BYTE> block(8 + 4 * 64);
        EXPECT_TRUE(win::QueryInformationJobObject(job, win::JobObjectBasicProcessIdList, block.data(),
                                                   static_cast<win::DWORD>(block.size()), nullptr));
        win::DWORD listed;
        std::memcpy(&listed, block.data() + 4, 4);
        std::vector<win::DWORD> out(listed);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (listed > 0)
            std::memcpy(out.data(), block.data() + 8, 4 * listed);
        return out;
    }
};

TEST_F(JobObject, NamesCreateOpenAndTheRecord)
{
    // Opening a name that was never created fails and does not create it.
    EXPECT_EQ(win::OpenJobObjectA(win::JOB_OBJECT_QUERY, win::FALSE_, "Global\\ZORJob1"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
    win::HANDLE a = win::CreateJobObjectA(nullptr, "Global\\ZORJob1");
    ASSERT_NE(a, nullptr);
    // Creation succeeds either way, and only the last error tells a new object from an existing
    // one. That is why success must be set explicitly.
    EXPECT_EQ(win::GetLastError(), win::ERROR_SUCCESS);
    win::HANDLE b = win::CreateJobObjectA(nullptr, "ZORJob1");  // the same object
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
    win::HANDLE c = win::OpenJobObjectA(win::MAXIMUM_ALLOWED, win::FALSE_, "Global\\ZORJob1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(pidList(c).size(), 0u);
    // The prefix is dropped from the file name, and the second create and the open left the record
    // as it was.
    EXPECT_EQ(testutil::readFile(dir.path() + "/jobs/ZORJob1"), "# job object\nlimits 0x0\n");
    // The name becomes a file name under jobs, so separators, ".." and an empty rest after the
    // prefix are refused.
    for (const char* bad : {"Global\\a/b", "Global\\", "..", "a\\b"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(win::CreateJobObjectA(nullptr, bad), nullptr);
        EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_NAME);
    }
    EXPECT_EQ(win::CreateJobObjectA(nullptr, nullptr), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_SUPPORTED);
    for (win::HANDLE h : {a, b, c})
        win::CloseHandle(h);
}

TEST_F(JobObject, MembersAreAssignedProcessesAndTheirDescendants)
{
    win::HANDLE job = win::CreateJobObjectA(nullptr, "Global\\ZORJob2");
    win::HANDLE one = child("1");  // with a child of its own
    win::HANDLE two = child();
    win::HANDLE outside = child();
    ASSERT_TRUE(win::AssignProcessToJobObject(job, one));
    ASSERT_TRUE(win::AssignProcessToJobObject(job, two));
    ASSERT_TRUE(win::AssignProcessToJobObject(job, two));  // once only
    std::vector<win::DWORD> pids = pidList(job);
    // This process was never assigned by itself; it belongs to the job only as a child of one.
    const win::DWORD grandchild = static_cast<win::DWORD>(jobchild::childrenOf(win::GetProcessId(one)).at(0));
    // The first child, its own child and the second child. Assigning the second twice adds no
    // entry.
    EXPECT_EQ(pids.size(), 3u);
    for (win::DWORD want : {win::GetProcessId(one), win::GetProcessId(two), grandchild})
        EXPECT_NE(std::find(pids.begin(), pids.end(), want), pids.end()) << want;

    // A short block: the counts, as many ids as fit, and 234.
    win::BYTE small[12];
    win::DWORD got = 0;
    EXPECT_FALSE(win::QueryInformationJobObject(job, win::JobObjectBasicProcessIdList, small, sizeof small, &got));
    EXPECT_EQ(win::GetLastError(), win::ERROR_MORE_DATA);
    win::DWORD counts[2];
    std::memcpy(counts, small, 8);
    EXPECT_EQ(counts[0], 3u);
    EXPECT_EQ(counts[1], 1u);
    // The returned length is what was filled in, not what the full list would need.
    EXPECT_EQ(got, 12u);

    // IsProcessInJob, found at run time in the built-in kernel32.
    win::HMODULE k32 = win::LoadLibraryA("kernel32.dll");
    ASSERT_NE(k32, nullptr);
    using isInJobFn = win::BOOL (*)(win::HANDLE, win::HANDLE, win::BOOL*);
    // GetProcAddress gives an untyped function pointer, so the type in the cast has to match the
    // real signature.
    auto isInJob = reinterpret_cast<isInJobFn>(win::GetProcAddress(k32, "IsProcessInJob"));
    ASSERT_NE(isInJob, nullptr);
    win::BOOL in = win::FALSE_;
    ASSERT_TRUE(isInJob(two, job, &in));
    EXPECT_TRUE(in);
    ASSERT_TRUE(isInJob(outside, job, &in));
    EXPECT_FALSE(in);
    // The module stays loaded, but its lookups now fail, as if the function did not exist.
    // TearDown switches this back.
    win::setKernel32Empty_(true);
    EXPECT_EQ(win::GetProcAddress(k32, "IsProcessInJob"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(win::FreeLibrary(k32));

    // Termination ends every member; our own children show the code.
    ASSERT_TRUE(win::TerminateJobObject(job, 0x1000007));
    for (win::HANDLE h : {one, two}) {
        ASSERT_EQ(win::WaitForSingleObject(h, 20000), win::WAIT_OBJECT_0);
        win::DWORD code = 0;
        ASSERT_TRUE(win::GetExitCodeProcess(h, &code));
        EXPECT_EQ(code, 0x1000007u);
    }
    // A grandchild is not ours to wait for, so its end is polled for.
    EXPECT_TRUE(jobchild::waitFor([&] { return !jobchild::alive(static_cast<pid_t>(grandchild)); }));
    EXPECT_TRUE(jobchild::alive(static_cast<pid_t>(win::GetProcessId(outside))));
    // Ended processes drop out of the list, although they were assigned and the job handle is
    // still open.
    EXPECT_EQ(pidList(job).size(), 0u);
    win::CloseHandle(job);
}

TEST_F(JobObject, AccountingAndLimits)
{
    win::HANDLE job = win::CreateJobObjectA(nullptr, "Global\\ZORJob3");
    ASSERT_TRUE(win::AssignProcessToJobObject(job, child()));
    win::JOBOBJECT_BASIC_ACCOUNTING_INFORMATION acct{};
    ASSERT_TRUE(win::QueryInformationJobObject(job, win::JobObjectBasicAccountingInformation, &acct, sizeof acct,
                                               nullptr));
    EXPECT_EQ(acct.TotalProcesses, 1u);
    EXPECT_EQ(acct.ActiveProcesses, 1u);
    // Real processor time cannot be predicted, so only its sign is checked; the fixed figures
    // below allow exact comparison.
    EXPECT_GE(acct.TotalUserTime, 0);
    // User time, kernel time and peak memory. The last, 10 MiB, is read back further down through
    // the extended limits query.
    win::jobObjectFigures fixed{25000000, 12340000, 10u << 20};
    win::setJobObjectFiguresForTest_(&fixed);
    ASSERT_TRUE(win::QueryInformationJobObject(job, win::JobObjectBasicAccountingInformation, &acct, sizeof acct,
                                               nullptr));
    EXPECT_EQ(acct.TotalUserTime, 25000000);
    EXPECT_EQ(acct.TotalKernelTime, 12340000);
    // Eight bytes are too few for the structure. Unlike the id list, this query gives no partial
    // answer.
    EXPECT_FALSE(win::QueryInformationJobObject(job, win::JobObjectBasicAccountingInformation, &acct, 8, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_BAD_LENGTH);

    win::JOBOBJECT_EXTENDED_LIMIT_INFORMATION x{};
    x.BasicLimitInformation.LimitFlags = win::JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    ASSERT_TRUE(win::SetInformationJobObject(job, win::JobObjectExtendedLimitInformation, &x, sizeof x));
    // A second, zeroed structure, so the flag found in it can only come from the job.
    win::JOBOBJECT_EXTENDED_LIMIT_INFORMATION back{};
    ASSERT_TRUE(win::QueryInformationJobObject(job, win::JobObjectExtendedLimitInformation, &back, sizeof back,
                                               nullptr));
    EXPECT_EQ(back.BasicLimitInformation.LimitFlags, win::JOB_OBJECT_LIMIT_BREAKAWAY_OK);
    EXPECT_EQ(back.PeakJobMemoryUsed, 10u << 20);
    x.BasicLimitInformation.LimitFlags = 0x2000;  // kill on close: not here
    EXPECT_FALSE(win::SetInformationJobObject(job, win::JobObjectExtendedLimitInformation, &x, sizeof x));
    EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(win::QueryInformationJobObject(job, static_cast<win::JOBOBJECTINFOCLASS>(2), &x, sizeof x, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    win::CloseHandle(job);
}

TEST(JobRecord, ParseTable)
{
    struct row {
        const char* text;
        bool ok;
        // This and the next field count only for rows that parse.
        size_t assigned;
        win::DWORD limits;
    };
    // Empty text is a valid record without members, and the last line may lack its newline. A
    // member line needs exactly two numbers; the first may be neither 0 nor 4294967295. The
    // refused limit is 2^32, one more than a DWORD holds.
    const row rows[] = {
        {"", true, 0, 0},
        {"# job object\nlimits 0x800\npid 12 345\npid 13 346\n", true, 2, 0x800},
        {"pid 12 345", true, 1, 0},
        {"pid 0 1\n", false, 0, 0},
        {"pid 4294967295 1\n", false, 0, 0},
        {"pid 12\n", false, 0, 0},
        {"pid 12 34 extra\n", false, 0, 0},
        {"limits 0x100000000\n", false, 0, 0},
        {"colour blue\n", false, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        win::jobRecord rec;
        ASSERT_EQ(win::parseJobRecord_(r.text, &rec), r.ok);
        if (!r.ok)
            continue;
        EXPECT_EQ(rec.assigned.size(), r.assigned);
        EXPECT_EQ(rec.limitFlags, r.limits);
        // Formats the parsed record and parses it again, so what is written to the file can be
        // read back with the same number of members.
        win::jobRecord again;
        ASSERT_TRUE(win::parseJobRecord_(win::formatJobRecord_(rec), &again));
        EXPECT_EQ(again.assigned.size(), rec.assigned.size());
    }
}

} // namespace
