// The process-creation stand-in: command-line splitting by the runtime's rules,
// CreateProcessA's failures, standard input redirection and the handle calls.
#include "win/createprocess.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "win/lasterror.h"
#include "win/process.h"
#include "win/sync.h"

#include "tests/unit/testutil.h"

namespace {

// Exercises command-line splitting, process creation and handle calls with real pipes and child
// processes. The split helper turns the C array into a vector, so a table of lines can be compared
// with the arguments wanted. The process tests hand pipe ends to a child as its standard handles,
// close the caller's copies of the child's ends, then read what the child wrote and wait for it.
// That closing matters wherever output is read to its end, since a write end left open would keep
// the reader waiting. Signal settings and descriptors 1 and 2 belong to the whole process, so the
// tests that change them also put them back.
std::vector<std::string> split(const char* line)
{
    int argc = -1;
    char** v = win::commandLineToArgv_(line, &argc);
    std::vector<std::string> out;
    if (v == nullptr)
        return out;
    for (int i = 0; i < argc; ++i)
        out.emplace_back(v[i]);
    EXPECT_EQ(v[argc], nullptr);
    // The strings were copied into out first, since v must not be read after this.
    std::free(v);
    return out;
}

TEST(CommandLine, RuntimeArgumentRules)
{
    struct row {
        const char* line;
        std::vector<std::string> want;
    };
    // Backslashes count only in front of a quote. Three and a quote, as in a\\\"b, give one
    // backslash and a literal quote: a\"b. Four and a quote give two backslashes and open a quoted
    // part, so b c stays one argument. In a\\\b no quote follows, and all three stay. An empty
    // line still yields one empty argument.
    const row rows[] = {
        {"prog a b  c", {"prog", "a", "b", "c"}},
        {"\"/my dir/prog\" x", {"/my dir/prog", "x"}},
        {"pr\\\"og x", {"pr\\\"og", "x"}},                       // no escapes in the program name
        {"p \"abc\" d e", {"p", "abc", "d", "e"}},
        {"p a\\\\\\b d\"e f\"g h", {"p", "a\\\\\\b", "de fg", "h"}},
        {"p a\\\\\\\"b c d", {"p", "a\\\"b", "c", "d"}},
        {"p a\\\\\\\\\"b c\" d e", {"p", "a\\\\b c", "d", "e"}},
        {"p a\"b\"\" c d", {"p", "ab\" c d"}},                   // "" inside quotes: one quote
        {"p \"\" \"\"", {"p", "", ""}},
        {"p\t x\t", {"p", "x"}},
        {"p trail\\", {"p", "trail\\"}},
        {"", {""}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(split(r.line), r.want);
    }
    // Cleared so that the code checked below can only come from the call in between.
    win::SetLastError(0);
    EXPECT_EQ(win::commandLineToArgv_(nullptr, nullptr), nullptr);
    EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INVALID_PARAMETER));
}

// One start that must fail: the command line, the working directory or null for the caller's own,
// the creation flags, and the error code expected.
struct startCase {
    const char* cmd;
    const char* cwd;
    win::DWORD flags;
    win::DWORD wantError;
};

TEST(CreateProcess, FailuresGiveWindowsCodes)
{
    const testutil::TempDir dir("zrcp-");
    ASSERT_TRUE(dir.ok());
    const std::string plain = dir.path() + "/plain", garbage = dir.path() + "/garbage";
    testutil::writeFile(plain, "data");
    // The two files differ in what stops them: plain lacks the execute bit and is refused for
    // access, while garbage may be executed but its content is no program format.
    testutil::writeFile(garbage, "\x7f\x01\x02 not a program");
    chmod(plain.c_str(), 0644);
    chmod(garbage.c_str(), 0755);
    win::GetStdHandle(win::STD_INPUT_HANDLE);  // the standard handles exist from here on
    // A missing working directory has its own code, so it is not confused with a missing program.
    // The last row sets two priority classes at once, which is invalid because a process has just
    // one.
    const startCase rows[] = {
        {"/nonexistent/prog", nullptr, 0, win::ERROR_FILE_NOT_FOUND},
        {"zr-no-such-program-in-path", nullptr, 0, win::ERROR_FILE_NOT_FOUND},
        {plain.c_str(), nullptr, 0, win::ERROR_ACCESS_DENIED},
        {garbage.c_str(), nullptr, 0, win::ERROR_BAD_EXE_FORMAT},
        {"/bin/cat", "/nonexistent/dir", 0, win::ERROR_DIRECTORY},
        {"/bin/cat", nullptr, win::CREATE_SUSPENDED, win::ERROR_NOT_SUPPORTED},
        {"/bin/cat", nullptr, win::IDLE_PRIORITY_CLASS | win::HIGH_PRIORITY_CLASS, win::ERROR_INVALID_PARAMETER},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cmd);
        // CreateProcessA takes a writable command line, so each row gets its own copy.
        std::string line = r.cmd;
        win::STARTUPINFOA si{};
        si.cb = sizeof si;
        win::PROCESS_INFORMATION pi{};
        // Taken after the standard handles exist, so that their creation cannot raise the count.
        // An equal count afterwards shows that the failed start left no handle behind.
        const size_t handles = win::openHandleCount_();
        EXPECT_FALSE(win::CreateProcessA(nullptr, line.data(), nullptr, nullptr, win::FALSE_, r.flags, nullptr,
                                         r.cwd, &si, &pi));
        EXPECT_EQ(win::GetLastError(), r.wantError);
        EXPECT_EQ(win::openHandleCount_(), handles);
    }
}

TEST(CreateProcess, StandardInputFromAPipeAndTerminateCode)
{
    win::SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, win::TRUE_};
    win::HANDLE inRd, inWr, outRd, outWr;
    ASSERT_TRUE(win::CreatePipe(&inRd, &inWr, &sa, 0));
    ASSERT_TRUE(win::CreatePipe(&outRd, &outWr, &sa, 0));
    // The caller's ends are made private. A child that inherited inWr would itself hold a writer
    // to its own input and could never see that input end.
    ASSERT_TRUE(win::SetHandleInformation(inWr, win::HANDLE_FLAG_INHERIT, 0));
    ASSERT_TRUE(win::SetHandleInformation(outRd, win::HANDLE_FLAG_INHERIT, 0));
    win::STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = win::STARTF_USESTDHANDLES;
    si.hStdInput = inRd;
    si.hStdOutput = outWr;
    si.hStdError = nullptr;  // /dev/null
    std::string line = "cat";  // found in PATH
    win::PROCESS_INFORMATION pi{};
    ASSERT_TRUE(win::CreateProcessA(nullptr, line.data(), nullptr, nullptr, win::TRUE_, 0, nullptr, nullptr, &si, &pi));
    // The child has its own copies by now; the caller keeps only the ends it writes to and reads
    // from.
    win::CloseHandle(inRd);
    win::CloseHandle(outWr);
    const int in = win::handleDescriptor_(inWr);
    ASSERT_EQ(write(in, "echo me", 7), 7);
    char buf[16] = {};
    // Just the 7 bytes sent are read, because cat is still running and its output has not ended.
    // The zeroed rest of buf terminates the string.
    ASSERT_EQ(read(win::handleDescriptor_(outRd), buf, 7), 7);
    EXPECT_STREQ(buf, "echo me");
    // A code above 255 given to TerminateProcess is kept whole.
    ASSERT_TRUE(win::TerminateProcess(pi.hProcess, 0x1000007));
    ASSERT_EQ(win::WaitForSingleObject(pi.hProcess, 20000), win::WAIT_OBJECT_0);
    win::DWORD code = 0;
    // A wait status carries only the low 8 bits of an exit code, which would turn 0x1000007 into
    // 7, so the whole value has to be kept apart from it. The thread handle is used here to show
    // that it answers for the process too.
    ASSERT_TRUE(win::GetExitCodeProcess(pi.hThread, &code));
    EXPECT_EQ(code, 0x1000007u);
    for (win::HANDLE h : {inWr, outRd, pi.hProcess, pi.hThread})
        win::CloseHandle(h);
}

TEST(CreateProcess, DescriptorHandlesAndDuplicates)
{
    win::HANDLE rd, wr;
    ASSERT_TRUE(win::CreatePipe(&rd, &wr, nullptr, 0));
    // Starts at a nonzero value, so a call that succeeds without writing the flags is noticed.
    win::DWORD f = 7;
    ASSERT_TRUE(win::GetHandleInformation(rd, &f));
    EXPECT_EQ(f, 0u);  // close-on-exec until made inheritable
    win::HANDLE dup = nullptr;
    // The duplicate is asked to be inheritable while its source is not, which makes the two flags
    // differ below.
    ASSERT_TRUE(win::DuplicateHandle(win::GetCurrentProcess(), wr, win::GetCurrentProcess(), &dup, 0, win::TRUE_,
                                     win::DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(win::GetHandleInformation(dup, &f));
    EXPECT_EQ(f, win::HANDLE_FLAG_INHERIT);
    ASSERT_TRUE(win::GetHandleInformation(wr, &f));
    EXPECT_EQ(f, 0u);  // each handle has its own flag
    EXPECT_NE(win::handleDescriptor_(dup), win::handleDescriptor_(wr));
    // Events cannot pass to a child.
    win::HANDLE ev = win::CreateEventA(nullptr, win::TRUE_, win::FALSE_, nullptr);
    // Clearing the flag on an event succeeds because nothing has to change; only setting it is
    // refused.
    EXPECT_TRUE(win::SetHandleInformation(ev, win::HANDLE_FLAG_INHERIT, 0));
    EXPECT_FALSE(win::SetHandleInformation(ev, win::HANDLE_FLAG_INHERIT, win::HANDLE_FLAG_INHERIT));
    EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_NOT_SUPPORTED));
    EXPECT_EQ(win::handleDescriptor_(ev), -1);
    // The runtime descriptor takes the pipe end over.
    const int fd = win::handleDescriptor_(rd);
    EXPECT_EQ(win::_open_osfhandle(reinterpret_cast<intptr_t>(rd), 0), fd);
    EXPECT_EQ(win::handleDescriptor_(rd), -1);
    // The byte goes in through the duplicate and comes out at fd, so both still refer to the same
    // pipe after the handover.
    ASSERT_EQ(write(win::handleDescriptor_(dup), "z", 1), 1);
    char c = 0;
    EXPECT_EQ(read(fd, &c, 1), 1);
    EXPECT_EQ(win::_close(fd), 0);
    // rd is left out: its descriptor went to the runtime and was closed by _close.
    for (win::HANDLE h : {wr, dup, ev})
        win::CloseHandle(h);
}

// Everything that a read end gives until every writer has closed it.
std::string drain(win::HANDLE rd)
{
    std::string out;
    char buf[512];
    ssize_t n;
    // The caller must have closed its own copy of the write end, or read blocks here for good once
    // the child is done.
    while ((n = read(win::handleDescriptor_(rd), buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// What the child is given, the same whichever way it is started (posix_spawn; a
// fork where a nice value must be set): its working directory, the environment
// block, its standard handles, the inheritable handles alone when asked, a new
// process group when asked, SIGPIPE at its default and no blocked signals.
TEST(CreateProcess, TheChildGetsTheSameStartEitherWay)
{
    const testutil::TempDir dir("zrcp-");
    ASSERT_TRUE(dir.ok());
    struct sigaction ign {};
    // SIGPIPE ignored and SIGUSR1 blocked are states that a child takes over by default, so they
    // would show in its status lines if the start did not reset them.
    ign.sa_handler = SIG_IGN;
    struct sigaction oldPipe {};
    ASSERT_EQ(sigaction(SIGPIPE, &ign, &oldPipe), 0);
    sigset_t usr1, oldMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);
    struct row {
        const char* name;
        win::DWORD flags;
        win::BOOL inherit;
    };
    const row rows[] = {
        {"spawned", 0, win::TRUE_},
        {"spawned, new group, nothing inherited", win::CREATE_NEW_PROCESS_GROUP, win::FALSE_},
        {"forked for a nice value", win::IDLE_PRIORITY_CLASS, win::TRUE_},
        {"forked, new group, nothing inherited", win::IDLE_PRIORITY_CLASS | win::CREATE_NEW_PROCESS_GROUP, win::FALSE_},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        win::SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, win::TRUE_};
        win::HANDLE outRd, outWr, keepRd, keepWr, dropRd, dropWr;
        ASSERT_TRUE(win::CreatePipe(&outRd, &outWr, &sa, 0));
        ASSERT_TRUE(win::SetHandleInformation(outRd, win::HANDLE_FLAG_INHERIT, 0));
        ASSERT_TRUE(win::CreatePipe(&keepRd, &keepWr, &sa, 0));    // inheritable
        ASSERT_TRUE(win::CreatePipe(&dropRd, &dropWr, nullptr, 0));  // not inheritable
        // An inherited descriptor keeps its number in the child, so the script can look for these
        // two under /proc/$$/fd.
        const int keep = win::handleDescriptor_(keepRd), drop = win::handleDescriptor_(dropRd);
        // The status lines are read by the shell itself: a command it forks (grep)
        // may start with every signal blocked, as dash blocks them around a fork.
        const std::string script = "pwd; echo $ZR_CHILD_VAR; while read k v; do case $k in SigBlk:|SigIgn:) "
                                   "printf '%s\\t%s\\n' $k $v;; esac; done </proc/$$/status; "
                                   "[ -e /proc/$$/fd/" + std::to_string(keep) + " ] && echo keep; "
                                   "[ -e /proc/$$/fd/" + std::to_string(drop) + " ] && echo drop; "
                                   "[ $(cut -d' ' -f5 /proc/$$/stat) = $$ ] && echo leader; echo err >&2";
        // The script contains no double quote, so the pair around it makes the whole text one
        // argument for -c. Its backslashes stand before letters and stay as they are.
        std::string line = "/bin/sh -c \"" + script + "\"";
        // Each entry ends with a NUL and one more NUL ends the block. They are appended as
        // characters because a literal would be cut at its first NUL. PATH is included since the
        // script runs cut, and the block is the child's whole environment.
        const std::string env = std::string("ZR_CHILD_VAR=from the block") + '\0' + "PATH=/usr/bin:/bin" + '\0' + '\0';
        win::STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = win::STARTF_USESTDHANDLES;
        si.hStdInput = nullptr;
        si.hStdOutput = outWr;
        // Both outputs share one pipe, so the error line arrives in order after the rest.
        si.hStdError = outWr;
        win::PROCESS_INFORMATION pi{};
        ASSERT_TRUE(win::CreateProcessA(nullptr, line.data(), nullptr, nullptr, r.inherit, r.flags,
                                        const_cast<char*>(env.data()), dir.path().c_str(), &si, &pi))
            << win::GetLastError();
        win::CloseHandle(outWr);
        const std::string out = drain(outRd);
        ASSERT_EQ(win::WaitForSingleObject(pi.hProcess, 20000), win::WAIT_OBJECT_0);
        // The signals the caller ignores besides SIGPIPE stay ignored, as across a fork and exec.
        const size_t ign = out.find("SigIgn:\t");
        ASSERT_NE(ign, std::string::npos) << out;
        // The label with its tab is 8 characters long, and the hexadecimal mask follows. Signal n
        // is bit n - 1, so SIGPIPE, number 13, is 0x1000.
        const unsigned long long ignored = std::strtoull(out.c_str() + ign + 8, nullptr, 16);
        EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
        char ignText[32];
        // What else is ignored depends on how the test was started, so the mask read is put back
        // into the expected text as 16 digits. Only the SIGPIPE bit is checked by itself.
        std::snprintf(ignText, sizeof ignText, "%016llx", ignored);
        std::string want = dir.path() + "\nfrom the block\nSigBlk:\t0000000000000000\nSigIgn:\t" + ignText + "\n";
        // No row expects "drop", so a pipe that was not inheritable fails the comparison if it
        // turns up in the child.
        if (r.inherit)
            want += "keep\n";
        // The fifth field of the stat line is the process group, which equals the process id only
        // for the leader of a group.
        if ((r.flags & win::CREATE_NEW_PROCESS_GROUP) != 0)
            want += "leader\n";
        EXPECT_EQ(out, want + "err\n");
        for (win::HANDLE h : {outRd, keepRd, keepWr, dropRd, dropWr, pi.hProcess, pi.hThread})
            win::CloseHandle(h);
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
}

// Standard handles whose descriptors are each other's places (the caller's
// descriptor 2 as the child's output, its 1 as the child's error output) reach
// the child crossed as given, either way of starting.
TEST(CreateProcess, CrossedStandardDescriptorsReachTheChild)
{
    for (win::DWORD flags : {win::DWORD{0}, win::DWORD{win::IDLE_PRIORITY_CLASS}}) {
        SCOPED_TRACE(flags);
        win::SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, win::TRUE_};
        win::HANDLE aRd, aWr, bRd, bWr;
        ASSERT_TRUE(win::CreatePipe(&aRd, &aWr, &sa, 0));
        ASSERT_TRUE(win::CreatePipe(&bRd, &bWr, &sa, 0));
        // Kept so that the test's own output can be restored after 1 and 2 are pointed at the
        // pipes.
        const int saved1 = dup(1), saved2 = dup(2);
        ASSERT_GE(saved1, 0);
        ASSERT_GE(saved2, 0);
        // Buffered text has to leave before the swap, or it would end up in the pipes and spoil
        // the comparison.
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(win::handleDescriptor_(aWr), 1);
        dup2(win::handleDescriptor_(bWr), 2);
        win::HANDLE one = win::borrowDescriptorHandle_(1), two = win::borrowDescriptorHandle_(2);
        win::STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = win::STARTF_USESTDHANDLES;
        // Descriptor 1 is pipe a and 2 is pipe b, so the child's output belongs in b and its
        // errors in a. Copying 2 onto 1 and then 1 onto 2 would lose a: both would end in b.
        si.hStdOutput = two;
        si.hStdError = one;
        std::string line = "/bin/sh -c \"echo out; echo err >&2\"";
        win::PROCESS_INFORMATION pi{};
        const win::BOOL ok =
            win::CreateProcessA(nullptr, line.data(), nullptr, nullptr, win::FALSE_, flags, nullptr, nullptr, &si, &pi);
        // Read at once, before the calls that follow can change it.
        const win::DWORD err = win::GetLastError();
        // Restored before the assertion, so a failure is reported on the real output. This also
        // removes the copies of the write ends at 1 and 2, which would keep drain from ending.
        dup2(saved1, 1);
        dup2(saved2, 2);
        close(saved1);
        close(saved2);
        ASSERT_TRUE(ok) << err;
        for (win::HANDLE h : {one, two, aWr, bWr})
            win::CloseHandle(h);
        EXPECT_EQ(drain(bRd), "out\n");
        EXPECT_EQ(drain(aRd), "err\n");
        ASSERT_EQ(win::WaitForSingleObject(pi.hProcess, 20000), win::WAIT_OBJECT_0);
        for (win::HANDLE h : {aRd, bRd, pi.hProcess, pi.hThread})
            win::CloseHandle(h);
    }
}

TEST(CreateProcess, PriorityClassesAndNiceValues)
{
    for (win::DWORD cls : {win::IDLE_PRIORITY_CLASS, win::BELOW_NORMAL_PRIORITY_CLASS, win::NORMAL_PRIORITY_CLASS,
                           win::ABOVE_NORMAL_PRIORITY_CLASS, win::HIGH_PRIORITY_CLASS, win::REALTIME_PRIORITY_CLASS}) {
        SCOPED_TRACE(cls);
        // A round trip through the nice value gives each class back only if the six classes map to
        // distinct values.
        EXPECT_EQ(win::nicePriorityClass_(win::priorityClassNice_(cls)), cls);
    }
    // An unknown class gives 100, outside the nice range of -20 to 19, so it cannot be taken for a
    // real value.
    EXPECT_EQ(win::priorityClassNice_(0x12345), 100);
}

} // namespace
