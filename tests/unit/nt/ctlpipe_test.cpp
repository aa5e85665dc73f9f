// Control pipes: a job's pipe stops, continues, signals, kills and reports
// the job from a client; a process's pipe runs signal handlers and ends the
// process; the client bounds what a server sends.
#include "nt/ctlpipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "../jobchild.h"
#include "../testutil.h"
#include "nt/jobctl.h"
#include "nt/procman.h"
#include "nt/procstart.h"
#include "nt/procwait.h"
#include "win/filehandle.h"
#include "win/lasterror.h"
#include "win/namedpipe.h"
#include "win/pipe.h"
#include "win/process.h"
#include "win/system.h"

extern char** environ;

namespace {

// Runs a real two-process job for a case and talks to it through the job's pipe. The children
// write their pids to `ready` and the signals they receive to `log`; both files lie in the
// temporary directory that also serves as ZORWIN_ROOT.
class CtlPipe : public ::testing::Test {
public:
    testutil::TempDir dir{"zrctl"};
    std::string ready, log;
    procEntry pe{};
    void SetUp() override
    {
        setenv("ZORWIN_ROOT", dir.path().c_str(), 1);
        ready = dir.path() + "/ready";
        log = dir.path() + "/signals";
        resetJobControlForTest_();
        ASSERT_EQ(procManInit_(), 0);
    }
    void TearDown() override
    {
        // A pid of 0 means that no job was started or that the case has already ended it.
        // Otherwise a job still going is killed with short stages of 10 ms and then waited for, so
        // that no children outlive the case.
        if (pe.pid != 0 && jobStateNow_() != JOB_FINISHED && jobStateNow_() != JOB_KILLED) {
            sigCntlRequest_(nullptr, static_cast<int>(pe.jobId), 0, 7, nullptr, 10, SIGCNTL_JOB_PIPE);
            int status;
            procWaitChld_(static_cast<int>(pe.jobId), &status, nullptr, PROC_WAIT_JOB);
        }
    }
    // A job of the test child with a child of its own, each with a thread.
    void startJob(const std::vector<std::string>& vars, procStartInfo* info = nullptr)
    {
        std::vector<std::string> env;
        // The inherited ASAN_OPTIONS entry is left out so that the one added below is the only
        // one; with two entries of one name a lookup would usually find the first.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
                env.emplace_back(*e);
        env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
        for (const auto& v : {"ZRCHILD_TREE=1", "ZRCHILD_THREADS=1", "ZRCHILD_SLEEP=60000"})
            env.emplace_back(v);
        env.push_back("ZRCHILD_READY=" + ready);
        env.push_back("ZRCHILD_SIGLOG=" + log);
        for (const auto& v : vars)
            env.push_back(v);
        // The pointers are taken only once `env` is complete, since a later push_back could move
        // the strings they point into.
        std::vector<char*> envp;
        for (auto& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<const char*> args = {jobchild::childPath(), nullptr};
        procStartInfo none{};
        ASSERT_EQ(procStart_(const_cast<char* const*>(args.data()), envp.data(), PROC_JOB_START,
                             info != nullptr ? info : &none, &pe),
                  0);
        // Two pids are expected: the started child and the child it starts itself. Cases that go
        // through the ready file rely on both being there.
        ASSERT_TRUE(jobchild::waitFor([&] { return jobchild::readyPids(ready).size() == 2; }));
        // The job-control thread has listed both processes once the usage says so.
        ASSERT_TRUE(jobchild::waitFor([&] { return jobListedProcesses_(nullptr, nullptr, 0) == 2; }));
    }
    // Sends one request to the job's pipe and returns the client's result. The order of arguments
    // differs from sigCntlRequest_: `arg` is the stage time of a kill in milliseconds, and `spare`
    // is the pid of a process that a kill leaves alive, 0 for none.
    int request(int op, int arg = 0, int spare = 0, jRusage* ru = nullptr)
    {
        return sigCntlRequest_(nullptr, static_cast<int>(pe.jobId), spare, op, ru, arg, SIGCNTL_JOB_PIPE);
    }
    // Compares the state letter of each process in the ready file, 'T' for stopped and 'S' for
    // sleeping. An empty list would give true, so it is meaningful only after startJob has seen
    // both pids.
    bool allIn(char state)
    {
        for (pid_t p : jobchild::readyPids(ready))
            if (jobchild::state(p) != state)
                return false;
        return true;
    }
    // Sends one raw message and gives the reply text.
    std::string raw(const std::string& text)
    {
        const std::string name = "\\\\.\\pipe\\ZORJobCntl." + std::to_string(pe.jobId);
        win::HANDLE h = win::CreateFileA(name.c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                                         win::OPEN_EXISTING, 0, nullptr);
        if (h == win::INVALID_HANDLE_VALUE)
            return "open failed";
        win::DWORD n = 0;
        // The message includes the terminating zero, hence the size plus one.
        win::WriteFile(h, text.c_str(), static_cast<win::DWORD>(text.size() + 1), &n, nullptr);
        // One byte more than ReadFile may fill, and zeroed, so the reply is terminated even if 64
        // bytes arrive.
        char buf[65] = "";
        const bool ok = win::ReadFile(h, buf, 64, &n, nullptr);
        win::CloseHandle(h);
        return ok ? std::string(buf) : "read failed";
    }
};

TEST_F(CtlPipe, StopContinueSignalAndMalformedRequests)
{
    startJob({});
    EXPECT_EQ(request(0), 0);  // the pipe is there
    // Operation 16 stops the job and 15 continues it. Repeating either one in the state it leads
    // to gives SIGCNTL_ALREADY, so the waits in between also make sure that each change has taken
    // place.
    EXPECT_EQ(request(16), 0);
    EXPECT_TRUE(jobchild::waitFor([&] { return allIn('T'); }));
    EXPECT_EQ(request(16), SIGCNTL_ALREADY);
    EXPECT_EQ(request(15), 0);
    EXPECT_TRUE(jobchild::waitFor([&] { return allIn('S'); }));
    EXPECT_EQ(request(15), SIGCNTL_ALREADY);
    // Operation 12 arrives in both processes as SIGUSR1.
    EXPECT_EQ(request(12), 0);
    std::vector<std::string> want;
    for (pid_t p : jobchild::readyPids(ready))
        want.push_back(std::to_string(p) + " SIGUSR1");
    EXPECT_TRUE(jobchild::waitFor([&] {
        // The two processes may write in either order, so both lists are sorted. Comparing whole
        // lists also shows that the stop and the continue before left no line of their own.
        auto got = jobchild::lines(log);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        return got == want;
    }));
    // The first text lacks the third number and the second starts with 1000 instead of 1024. Both
    // get 1030 as the second number of the reply, where an accepted request gets its own operation
    // back, as "1024 1026 0" does in the next case.
    EXPECT_EQ(raw("1024 16"), "1025 1030");
    EXPECT_EQ(raw("1000 16 0"), "1025 1030");
    EXPECT_EQ(request(6, 0, 1234), SIGCNTL_FAILED);  // a process to spare with no kill
    EXPECT_TRUE(allIn('S'));
}

TEST_F(CtlPipe, UsageAndKillSparingOneProcess)
{
    startJob({});
    // The raw exchange: the length word of a job with two listed processes.
    const std::string name = "\\\\.\\pipe\\ZORJobCntl." + std::to_string(pe.jobId);
    win::HANDLE h = win::CreateFileA(name.c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                                     win::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
    win::DWORD n = 0;
    // Eleven characters and the terminating zero make 12 bytes.
    ASSERT_TRUE(win::WriteFile(h, "1024 1026 0", 12, &n, nullptr));
    char buf[128];
    ASSERT_TRUE(win::ReadFile(h, buf, 64, &n, nullptr));
    EXPECT_STREQ(buf, "1025 1026");
    ASSERT_TRUE(win::WriteFile(h, "1025 1031", 10, &n, nullptr));
    // The message is longer than the four bytes asked for, so ReadFile returns false with
    // ERROR_MORE_DATA and keeps the rest for the next read. That is how a reader learns the length
    // before it provides room for the record.
    EXPECT_FALSE(win::ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_MORE_DATA);
    int32_t len = 0;
    std::memcpy(&len, buf, 4);
    // 36 fixed bytes, 3 process entries of 16 and one group of 4: 36 + 48 + 4 = 88. The length
    // word itself is not counted.
    EXPECT_EQ(len, 88);
    ASSERT_TRUE(win::ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 88u);
    win::CloseHandle(h);

    jRusage ru{};
    ASSERT_EQ(request(SIGCNTL_USAGE, 0, 0, &ru), 0);
    // Three entries for two listed processes: the first carries the job id itself. The thread
    // total below is likewise one above the count of listed threads.
    EXPECT_EQ(ru.npids, 3);
    EXPECT_EQ(ru.npgids, 1);
    ASSERT_NE(ru.pgid, nullptr);
    EXPECT_EQ(ru.pgid[0], static_cast<int32_t>(pe.jobId));
    EXPECT_EQ(ru.pidInfo[0].pid, static_cast<int32_t>(pe.jobId));
    EXPECT_EQ(ru.nthreads, 1 + jobListedThreadCount_());
    // Both arrays belong to the caller after a successful usage request and are released with
    // free.
    std::free(ru.pidInfo);
    std::free(ru.pgid);
    EXPECT_EQ(request(SIGCNTL_USAGE, 0, 0, nullptr), SIGCNTL_UNSUPPORTED);

    // The pid in the ready file that is not the started process is that of its child, the one to
    // spare.
    pid_t child = 0;
    for (pid_t p : jobchild::readyPids(ready))
        if (p != static_cast<pid_t>(pe.pid))
            child = p;
    EXPECT_EQ(request(7, 0, child), 0);
    EXPECT_TRUE(jobchild::waitFor([&] { return !jobchild::alive(static_cast<pid_t>(pe.pid)); }));
    EXPECT_TRUE(jobchild::alive(child));
    // A second kill without a process to spare ends the child too; only then is the job over and
    // the wait below can return.
    EXPECT_EQ(request(7, 50), 0);
    int status = 0;
    ASSERT_EQ(procWaitChld_(static_cast<int>(pe.jobId), &status, nullptr, PROC_WAIT_JOB), 0);
    // The low byte is the kill operation 7, with 0x1000000 added above it.
    EXPECT_EQ(status, 0x1000007);
}

// A kill with 200 ms stages of a tree that takes SIGINT and SIGTERM and goes on.
TEST_F(CtlPipe, KillInStagesOfATreeIgnoringIntAndTerm)
{
    startJob({"ZRCHILD_IGNORE=1"});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(request(7, 200), 0);
    // The request returns only after its stages have run, so this measures them: three of 200 ms
    // give 0.6 s, and the lower bound of 0.55 s leaves a little room for timing.
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 0.55);
    EXPECT_LT(took, 10.0);  // about 0.6 s; generous for a loaded machine
    int status = 0;
    ASSERT_EQ(procWaitChld_(static_cast<int>(pe.jobId), &status, nullptr, PROC_WAIT_JOB), 0);
    EXPECT_EQ(status, 0x1000007);
    for (pid_t p : jobchild::readyPids(ready)) {
        SCOPED_TRACE(p);
        auto got = jobchild::lines(log);
        // Each process must have logged both signals, which shows that the kill tried SIGINT and
        // SIGTERM on the whole tree before it ended it by force.
        EXPECT_NE(std::find(got.begin(), got.end(), std::to_string(p) + " SIGINT"), got.end());
        EXPECT_NE(std::find(got.begin(), got.end(), std::to_string(p) + " SIGTERM"), got.end());
        EXPECT_TRUE(jobchild::waitFor([&] { return !jobchild::alive(p); }));
    }
}

TEST_F(CtlPipe, CallerNotAllowedIsDenied)
{
    procStartInfo info{};
    // Names two users other than the one running the test, so the requests below come from a
    // caller who is not on the job's list.
    info.jobUser1 = "zz-someone";
    info.jobUser2 = "zz-someone-else";
    startJob({}, &info);
    EXPECT_EQ(request(16), SIGCNTL_DENIED);
    EXPECT_EQ(request(7, 10), SIGCNTL_DENIED);
    // Leaves time for a stop or a kill with 10 ms stages to show its effect, had the server
    // carried it out despite the denial.
    win::Sleep(200);
    EXPECT_TRUE(allIn('S'));
    EXPECT_EQ(jobStateNow_(), JOB_RUNNING);
    // The tear-down's kill is denied too: end the job here.
    for (pid_t p : jobchild::readyPids(ready))
        ::kill(p, SIGKILL);
    int status = 0;
    ASSERT_EQ(procWaitChld_(static_cast<int>(pe.jobId), &status, nullptr, PROC_WAIT_JOB), 0);
    // Tells TearDown that nothing is left to kill.
    pe.pid = 0;
}

TEST(ProcessPipe, StopUnsupportedHandlerRunsKillEnds)
{
    testutil::TempDir dir("zrptc");
    setenv("ZORWIN_ROOT", dir.path().c_str(), 1);
    const std::string ready = dir.path() + "/ready", log = dir.path() + "/log";
    // This child opens a pipe of its own instead of belonging to a job, so the requests below give
    // its pid and 0 as the last argument in place of SIGCNTL_JOB_PIPE.
    pid_t pid = jobchild::spawn({{"ZRCHILD_PROCPIPE", "1"},
                                 {"ZRCHILD_SLEEP", "60000"},
                                 {"ZRCHILD_READY", ready},
                                 {"ZRCHILD_SIGLOG", log},
                                 {"ASAN_OPTIONS", "detect_leaks=0"}});
    // Opened while the process still runs, so that its exit code can be read after it has ended.
    win::HANDLE h = win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE_, static_cast<win::DWORD>(pid));
    ASSERT_TRUE(jobchild::waitFor([&] { return jobchild::readyPids(ready).size() == 1; }));
    EXPECT_EQ(sigCntlRequest_(nullptr, pid, 0, 16, nullptr, 0, 0), SIGCNTL_UNSUPPORTED);
    EXPECT_EQ(sigCntlRequest_(nullptr, pid, 0, SIGCNTL_USAGE, nullptr, 0, 0), SIGCNTL_UNSUPPORTED);
    EXPECT_EQ(sigCntlRequest_(nullptr, pid, 0, 12, nullptr, 0, 0), 0);
    const std::string line = std::to_string(pid) + " handler 12";
    // The log holds "handler 12", not a Linux signal name as in the job cases: the request ran the
    // handler with the number it was sent. An exact match also shows that the refused stop ran no
    // handler.
    EXPECT_TRUE(jobchild::waitFor([&] { return jobchild::lines(log) == std::vector<std::string>{line}; }));
    EXPECT_EQ(sigCntlRequest_(nullptr, pid, 0, 7, nullptr, 0, 0), 0);  // answered "1025 7"
    ASSERT_EQ(win::WaitForSingleObject(h, 20000), win::WAIT_OBJECT_0);
    win::DWORD code = 0;
    ASSERT_TRUE(win::GetExitCodeProcess(h, &code));
    EXPECT_EQ(code, 7u);  // 0x1000007; a Linux parent sees its low 8 bits
    win::CloseHandle(h);
}

TEST(CtlClient, MissingPipeGivesUpAtOnce)
{
    testutil::TempDir dir("zrctc");
    setenv("ZORWIN_ROOT", dir.path().c_str(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    // With no pipe of that name the client returns -1 within a second instead of waiting for a
    // server to appear.
    EXPECT_EQ(sigCntlRequest_(nullptr, 999999, 0, 16, nullptr, 0, SIGCNTL_JOB_PIPE), -1);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
}

// A server that announces a huge usage record and sends a short one.
TEST(CtlClient, LyingUsageLengthFails)
{
    testutil::TempDir dir("zrctl2");
    setenv("ZORWIN_ROOT", dir.path().c_str(), 1);
    // Created before the thread and the client start, so the client finds the pipe at its first
    // try.
    win::HANDLE srv = sigCntlPipeCreate_("\\\\.\\pipe\\ZORJobCntl.424242");
    ASSERT_NE(srv, nullptr);
    std::thread server([&] {
        // Polls for the client: ERROR_PIPE_CONNECTED means that one has arrived. 2000 rounds of 5
        // ms limit the wait to about 10 seconds.
        for (int i = 0; i < 2000; ++i) {
            if (!win::ConnectNamedPipe(srv, nullptr) && win::GetLastError() == win::ERROR_PIPE_CONNECTED)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        win::DWORD mode = win::PIPE_READMODE_MESSAGE;
        win::SetNamedPipeHandleState(srv, &mode, nullptr, nullptr);
        char buf[65];
        win::DWORD n = 0;
        win::ReadFile(srv, buf, 64, &n, nullptr);
        // Accepts the usage request, so that the client goes on to ask for the record.
        win::WriteFile(srv, "1025 1026", 10, &n, nullptr);
        win::ReadFile(srv, buf, 64, &n, nullptr);
        // The length word announces 1000000 bytes, but only 28 follow, fewer even than the 36
        // fixed bytes of a record.
        char msg[4 + 28] = {};
        const int32_t len = 1000000;
        std::memcpy(msg, &len, 4);
        win::WriteFile(srv, msg, sizeof msg, &n, nullptr);
        win::ReadFile(srv, buf, 64, &n, nullptr);  // until the client goes
    });
    jRusage ru{};
    EXPECT_EQ(sigCntlRequest_(nullptr, 424242, 0, SIGCNTL_USAGE, &ru, 0, SIGCNTL_JOB_PIPE), SIGCNTL_FAILED);
    // The failed request leaves no array behind, so the caller has nothing to free.
    EXPECT_EQ(ru.pidInfo, nullptr);
    // The thread still uses the handle in its last read, so it is joined before the handle is
    // closed.
    server.join();
    win::CloseHandle(srv);
}

TEST(CtlClient, UsageMessageChecks)
{
    // A record of one process and one group: 36 + 16 + 4 = 56 bytes.
    std::vector<char> rec(56, 0);
    auto put = [&](size_t at, int32_t v) { std::memcpy(rec.data() + at, &v, 4); };
    // These offsets hold for a record of one process: its pid and pgid at 20 and 24 are followed
    // by the group count at 28. Bytes not set here stay zero.
    put(0, 5);     // mem
    put(16, 1);    // npids
    put(20, 77);   // pid
    put(24, 70);   // pgid
    put(28, 1);    // npgids
    put(32, 70);   // the group
    put(36, 3);    // nthreads
    jRusage ru{};
    ASSERT_EQ(decodeUsageMessage_(56, rec.data(), 56, &ru), 0);
    EXPECT_EQ(ru.mem, 5);
    EXPECT_EQ(ru.npids, 1);
    EXPECT_EQ(ru.pidInfo[0].pid, 77);
    EXPECT_EQ(ru.nthreads, 3);
    std::free(ru.pidInfo);
    std::free(ru.pgid);
    // Each row gives the announced length, the number of bytes that arrived and one value to
    // overwrite. Rows that write 5 at offset 0 only repeat the mem value already there, so they
    // test the two lengths alone.
    struct row {
        const char* name;
        int32_t len;
        int size;
        size_t at;
        int32_t value;
    };
    const row bad[] = {
        {"short arrival", 56, 40, 0, 5},
        {"length not the record's", 60, 56, 0, 5},
        {"negative npids", 56, 56, 16, -1},
        {"npids beyond the message", 56, 56, 16, 1000},
        {"negative npgids", 56, 56, 28, -3},
        {"too short for a record", 20, 20, 0, 5},
    };
    for (const auto& r : bad) {
        SCOPED_TRACE(r.name);
        std::vector<char> copy = rec;
        std::memcpy(copy.data() + r.at, &r.value, 4);
        // The buffer runs 64 zero bytes past the size passed in, so the refusal has to come from
        // the numbers given and not from where the memory ends.
        copy.resize(static_cast<size_t>(r.size > 0 ? r.size : 0) + 64, 0);
        jRusage out{};
        EXPECT_EQ(decodeUsageMessage_(r.len, copy.data(), r.size, &out), -1);
        EXPECT_EQ(out.pidInfo, nullptr);
    }
}

} // namespace
