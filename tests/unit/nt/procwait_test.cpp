// Child wait, the wait-status word, emulated signals and exit information.
#include "nt/procwait.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "nt/ntlib.h"
#include "nt/procman.h"
#include "nt/procstart.h"
#include "win/createprocess.h"
#include "win/process.h"
#include "win/sync.h"
#include "win/system.h"

namespace {

// Runs real child processes through the process manager and checks what waits, signal handlers and
// usage queries report about them. Each test starts a child whose behaviour is set by ZRCHILD_
// environment strings, lets it exit or terminates it, then reaps it and compares the status word,
// in which a normal exit code sits shifted left by eight bits. The manager's table, child count,
// signal table and hooks are globals, so the fixture brings the manager up and down around each
// test. Two tests replace the control-pipe hooks and start no child.
const char* const childPath = ZOR_BINARY_DIR "/zrtestchild";

struct ProcWait : testing::Test {
    void SetUp() override { ASSERT_EQ(procManInit_(), 0); }
    void TearDown() override { procManShutdown_(); }

    // Starts the test child with the given environment; its entry in *pe.
    static void start(std::vector<const char*> env, procEntry* pe)
    {
        std::vector<const char*> args = {childPath, nullptr};
        // The environment is taken by value, so the closing null goes on a private copy; like
        // args, the array has to end in a null pointer.
        env.push_back(nullptr);
        ASSERT_EQ(procStart_(const_cast<char* const*>(args.data()), const_cast<char* const*>(env.data()), 0, nullptr,
                             pe),
                  0);
    }
    // Waits until the manager has marked the child exited.
    static bool exited(win::DWORD pid)
    {
        // Gives up after 2000 rounds of 10 ms, about 20 seconds, so a child that never exits fails
        // the test instead of hanging it.
        for (int i = 0; i < 2000; ++i) {
            // The scan holds the table lock because entries can change meanwhile; the lock is
            // released before the sleep so that the exit can be recorded.
            enterCritSec_(&procTableLock);
            bool done = false;
            for (int j = 0; j < maxProc; ++j)
                if (procTable[j].pid == pid && (procTable[j].flags & PROC_STATE_MASK) == PROC_EXITED)
                    done = true;
            leaveCritSec_(&procTableLock);
            if (done)
                return true;
            win::Sleep(10);
        }
        return false;
    }
};

TEST_F(ProcWait, ExitCodesBecomeWaitStatusesWithUsage)
{
    struct row {
        const char* exitCode;
        bool anyChild;
        int want;
    };
    const row rows[] = {{"3", false, 0x300}, {"3", true, 0x300}, {"0", true, 0}, {"255", false, 0xff00}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.exitCode) + (r.anyChild ? " any" : " keyed"));
        std::string env = std::string("ZRCHILD_EXIT=") + r.exitCode;
        procEntry pe;
        start({env.c_str()}, &pe);
        int status = -1;
        zrRusage ru;
        // A marker value: finding -1 afterwards proves that the call wrote the field rather than
        // leaving it alone.
        ru.val[ZRU_MINFLT] = 42;
        // Pid 0 waits for any child, another value for that child alone; both routes must give the
        // same status, such as 3 << 8 = 0x300.
        int got = procWaitChld_(r.anyChild ? 0 : static_cast<int>(pe.pid), &status, &ru, 0);
        EXPECT_EQ(got, static_cast<int>(pe.pid));
        EXPECT_EQ(status, r.want);
        EXPECT_GE(ru.val[ZRU_UTIME], 0.0);
        EXPECT_GE(ru.val[ZRU_STIME], 0.0);
        EXPECT_EQ(ru.val[ZRU_MINFLT], -1.0);  // everything else unknown
        // Reaped once: a second wait finds no such child.
        EXPECT_EQ(procWaitChld_(static_cast<int>(pe.pid), &status, nullptr, 0), -1);
        EXPECT_EQ(status, PROC_WAIT_NOCHILD);
    }
    // Each reaped child has given back its entry, so the count returns to zero.
    EXPECT_EQ(numProc, 0);
}

TEST_F(ProcWait, NoHangWaitsReportRunningAndMissingChildren)
{
    int status = 0;
    EXPECT_EQ(procWaitChld_(0, &status, nullptr, PROC_WNOHANG), -1);
    EXPECT_EQ(status, PROC_WAIT_NOCHILD);

    procEntry a, b;
    // Three seconds keeps both children alive while the non-blocking waits below run.
    start({"ZRCHILD_SLEEP=3000"}, &a);
    start({"ZRCHILD_SLEEP=3000"}, &b);
    status = 0;
    EXPECT_EQ(procWaitChld_(0, &status, nullptr, PROC_WNOHANG), -1);
    EXPECT_EQ(status, PROC_WAIT_NONE);
    status = 0;
    EXPECT_EQ(procWaitChld_(static_cast<int>(a.pid), &status, nullptr, PROC_WNOHANG), -1);
    EXPECT_EQ(status, PROC_WAIT_NONE);
    status = 0;
    // A pid that was never started reports NOCHILD even while other children run, whereas a live
    // child reports NONE.
    EXPECT_EQ(procWaitChld_(12345678, &status, nullptr, PROC_WNOHANG), -1);
    EXPECT_EQ(status, PROC_WAIT_NOCHILD);
    for (const procEntry* pe : {&a, &b})
        win::TerminateProcess(pe->processHandle, 9);
    std::vector<int> reaped;
    for (int i = 0; i < 2; ++i)
        reaped.push_back(procWaitChld_(0, &status, nullptr, 0));
    // The two children may be reaped in either order, so both lists are sorted before comparing.
    std::sort(reaped.begin(), reaped.end());
    std::vector<int> want = {static_cast<int>(a.pid), static_cast<int>(b.pid)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(reaped, want);
}

TEST_F(ProcWait, EmulatedKillGivesTheKillStatus)
{
    for (bool anyChild : {false, true}) {
        SCOPED_TRACE(anyChild);
        procEntry pe;
        start({"ZRCHILD_SLEEP=20000"}, &pe);
        ASSERT_TRUE(win::TerminateProcess(pe.processHandle, PROC_KILLED_STATUS));
        int status = 0;
        EXPECT_EQ(procWaitChld_(anyChild ? 0 : static_cast<int>(pe.pid), &status, nullptr, 0),
                  static_cast<int>(pe.pid));
        // Unlike a plain exit, this word is not a code shifted by eight: its low byte is 7, not 0.
        EXPECT_EQ(status, 0x1000007);
    }
}

TEST_F(ProcWait, KillSimpleProcessEndsWithCodeOne)
{
    procEntry pe;
    start({"ZRCHILD_SLEEP=20000"}, &pe);
    killSimpleProcess_(pe.pid);
    int status = 0;
    EXPECT_EQ(procWaitChld_(static_cast<int>(pe.pid), &status, nullptr, 0), static_cast<int>(pe.pid));
    EXPECT_EQ(status, 0x100);
}

// These counters are not reset between tests, so the exact counts checked below rely on no earlier
// test having run the handler.
std::atomic<int> handlerCalls{0};
std::atomic<int> handlerReaped{0};
std::atomic<int> handlerSig{0};
void reapingHandler(int sig)
{
    handlerSig = sig;
    ++handlerCalls;
    int status = 0;
    // Polls without blocking, and counts only a child that exited with code 2 (2 << 8 = 0x200).
    if (procWaitChld_(0, &status, nullptr, PROC_WNOHANG) > 0 && status == 0x200)
        ++handlerReaped;
}

TEST_F(ProcWait, ChildHandlerIsCalledAtOnceForAnExitedChild)
{
    procEntry pe;
    start({"ZRCHILD_EXIT=2"}, &pe);
    // The exit must already be in the table, or procSignal_ would find nothing to report at
    // installation.
    ASSERT_TRUE(exited(pe.pid));
    EXPECT_EQ(procSignal_(zrSIGCHLD, reapingHandler), procSigDefault);
    // Called in this thread before procSignal_ returned, and it could reap.
    EXPECT_EQ(handlerCalls.load(), 1);
    EXPECT_EQ(handlerSig.load(), zrSIGCHLD);
    EXPECT_EQ(handlerReaped.load(), 1);
    EXPECT_EQ(numProc, 0);
    EXPECT_EQ(procSignal_(zrSIGCHLD, procSigDefault), reapingHandler);
    // Without an exited child nothing is called.
    EXPECT_EQ(procSignal_(zrSIGCHLD, reapingHandler), procSigDefault);
    EXPECT_EQ(handlerCalls.load(), 1);
    procSignal_(zrSIGCHLD, procSigDefault);
}

TEST_F(ProcWait, IgnoredChildExitsLeaveNothingToWaitFor)
{
    procEntry done, running;
    start({"ZRCHILD_EXIT=0"}, &done);
    ASSERT_TRUE(exited(done.pid));
    // Still running when the handler changes, so it alone accounts for the count of one below.
    start({"ZRCHILD_SLEEP=300"}, &running);
    EXPECT_EQ(procSignal_(zrSIGCHLD, procSigIgnore), procSigDefault);
    EXPECT_EQ(numProc, 1);  // the exited child was freed at once
    int status = 0;
    EXPECT_EQ(procWaitChld_(0, &status, nullptr, 0), -1);  // blocks until the last one is gone
    EXPECT_EQ(status, PROC_WAIT_NOCHILD);
    EXPECT_EQ(numProc, 0);
}

TEST_F(ProcWait, SignalNumbersAndMissingControlPipe)
{
    // Without the control pipes (the hooks emptied) every request fails cleanly.
    const procSignalHooks none = {nullptr, nullptr, nullptr, nullptr};
    setProcSignalHooks_(&none);
    // Numbers outside the table, 0 and 32 here, return procSigDefault and not the error value.
    EXPECT_EQ(procSignal_(0, reapingHandler), procSigDefault);
    EXPECT_EQ(procSignal_(32, reapingHandler), procSigDefault);
    // Other signals need the control pipe, which cannot be made: SIG_ERR, slot unchanged.
    const procSigHandler sigErr = reinterpret_cast<procSigHandler>(static_cast<intptr_t>(-1));
    EXPECT_EQ(procSignal_(2, reapingHandler), sigErr);
    EXPECT_EQ(procSigTable[2], procSigDefault);
    EXPECT_EQ(procCntlPipe, nullptr);

    // An out-of-range signal number gives 3, while a valid one that cannot be delivered gives -1.
    EXPECT_EQ(procSendSignal_(1234, 0, 32, 0, 0), 3);
    EXPECT_EQ(procSendSignal_(1234, 0, -1, 0, 0), 3);
    EXPECT_EQ(procSendSignal_(1234, 0, 7, 0, PROC_WAIT_JOB), -1);
    jRusage ju{};
    EXPECT_EQ(procGetRusage_(1234, &ju, 0), -1);
    EXPECT_EQ(procGetRusage_(1234, &ju, PROC_WAIT_JOB), -1);
    int pids[] = {1234};
    EXPECT_EQ(getJInfo_(1, pids), nullptr);
    setProcSignalHooks_(nullptr);
}

// The control-pipe hooks, once installed, carry the signal and usage requests.
std::vector<int> requests;
win::HANDLE const fakePipe = reinterpret_cast<win::HANDLE>(static_cast<intptr_t>(0x4444));
// Logs each op, answers 1026 with a usage record, and otherwise picks the reply by id: 1 gives
// 1027, which the sender turns into 0, and others give 1029, which becomes -1.
int fakeRequest(const char*, int id, int, int op, jRusage* ru, int, int)
{
    requests.push_back(op);
    if (op == 1026 && ru != nullptr) {
        ru->mem = 77;
        ru->npgids = 0;
        return 0;
    }
    return id == 1 ? 1027 : 1029;
}
win::HANDLE fakeCreatePipe() { return fakePipe; }

TEST_F(ProcWait, HooksCarryRequestsAndCreateThePipe)
{
    procSignalHooks h{fakeRequest, fakeCreatePipe, nullptr, nullptr};
    setProcSignalHooks_(&h);
    EXPECT_EQ(procSendSignal_(1, 0, 15, 0, PROC_WAIT_JOB), 0);   // already done counts as success
    EXPECT_EQ(procSendSignal_(2, 0, 15, 0, PROC_WAIT_JOB), -1);
    int pids[] = {9};
    jRusage* ju = getJInfo_(1, pids);
    ASSERT_NE(ju, nullptr);
    EXPECT_EQ(ju->mem, 77);
    // The caller owns the record returned by getJInfo_ and must free it.
    freeJRusage_(ju);
    EXPECT_EQ(procSignal_(2, reapingHandler), procSigDefault);
    EXPECT_EQ(procCntlPipe, fakePipe);
    EXPECT_EQ(procManTimeout, 1000u);
    EXPECT_EQ(procSignal_(2, procSigDefault), reapingHandler);
    // Two signals and one usage query, in call order; installing a handler created the pipe but
    // sent no request.
    EXPECT_EQ(requests, (std::vector<int>{15, 15, 1026}));
    // The fake value is no real handle, so it is cleared before TearDown shuts the manager down.
    procCntlPipe = nullptr;
    setProcSignalHooks_(nullptr);
}

TEST_F(ProcWait, ExitInfoOfARunningProcess)
{
    procEntry pe;
    start({"ZRCHILD_SLEEP=2000"}, &pe);
    win::Sleep(100);
    int status = 0;
    zrRusage ru;
    initZrRusage(&ru);
    EXPECT_EQ(getExitProcInfo(pe.processHandle, &status, &ru), 0);
    // Windows reports exit code 259 (STILL_ACTIVE) for a live process, and it is shifted like any
    // other code, giving 0x10300.
    EXPECT_EQ(status, 259 << 8);
    EXPECT_GT(ru.val[ZRU_MAXRSS], 0.0);  // kilobytes of a live process
    EXPECT_GE(ru.val[ZRU_NSWAP], ru.val[ZRU_MAXRSS]);
    win::TerminateProcess(pe.processHandle, 1);
    EXPECT_EQ(procWaitChld_(static_cast<int>(pe.pid), &status, nullptr, 0), static_cast<int>(pe.pid));
    EXPECT_EQ(status, 0x100);
}

} // namespace
