// Process start: the argument vector, environment, redirections and inherited
// descriptors as the test child sees them; the unmanaged and job options; popen;
// priorities, socket inheritance and privileges.
#include "nt/procstart.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "nt/procman.h"
#include "nt/procwait.h"
#include "win/createprocess.h"
#include "win/lasterror.h"
#include "win/accounts.h"
#include "win/process.h"
#include "win/security.h"
#include "win/thread.h"
#include "win/sockets.h"
#include "win/sync.h"
#include "tests/unit/pollfor.h"
#include "tests/unit/testutil.h"

namespace {

// The path is joined from adjacent string literals at compile time, so ZOR_BINARY_DIR has to be
// defined as a quoted literal. Tests also compare the program name the child reports with this
// exact spelling.
const char* const childPath = ZOR_BINARY_DIR "/zrtestchild";

// Turns two hex digits at a time into one byte, so "6869" becomes "hi". An empty input gives an
// empty string, which lets an empty argument come back as itself. A single digit left at the end
// is dropped, and a pair that does not start with a hex digit makes std::stoi throw.
std::string unhex(const std::string& h)
{
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// What the child wrote down about itself. args[0] is the program name as it arrived, args and env
// keep the order in the file, and fds is a set, so count() on it answers 0 or 1.
struct childRecord {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string cwd;
    std::set<int> fds;
};

// Reads one tag and one value from each line. The text values are in hex, so an argument with a
// newline or blanks in it still takes one line. A file that cannot be opened gives an empty record
// and no error, so a child that left nothing shows up as empty vectors in the caller's checks.
childRecord readRecord(const std::string& path)
{
    childRecord r;
    std::ifstream in(path);
    std::string tag, val;
    // The extraction skips the newline before a tag and stops at the blank after it; getline then
    // takes the rest. For "arg 6869" the tag is "arg" and val is " 6869", from which the one
    // separating blank is removed before decoding.
    while (in >> tag) {
        std::getline(in, val);
        if (!val.empty() && val[0] == ' ')
            val.erase(0, 1);
        // An empty value decodes to an empty string and is still appended, so an empty argument
        // keeps its place and the later ones keep their index. Lines with another tag are passed
        // over.
        if (tag == "arg")
            r.args.push_back(unhex(val));
        else if (tag == "env")
            r.env.push_back(unhex(val));
        else if (tag == "cwd")
            r.cwd = unhex(val);
        else if (tag == "fd")
            r.fds.insert(std::stoi(val));
    }
    return r;
}

// Every test gets a running process manager and a directory of its own. The directory object is a
// member, so it exists before SetUp and outlives TearDown. The child learns through ZRCHILD_OUT
// where to leave its record.
struct ProcStart : testing::Test {
    testutil::TempDir tmp{"procstart-"};
    std::string dir;
    std::string outFile;
    std::string outEnv;

    void SetUp() override
    {
        // A failed assertion here ends SetUp, and the framework then skips the test body but still
        // calls TearDown, so the shutdown there also runs after an initialisation that failed.
        ASSERT_EQ(procManInit_(), 0);
        ASSERT_TRUE(tmp.ok());
        dir = tmp.path();
        outFile = dir + "/record";
        // Held as a member because tests put its c_str() into their environment vectors; the
        // string has to stay unchanged until the start has been made.
        outEnv = "ZRCHILD_OUT=" + outFile;
    }
    void TearDown() override { procManShutdown_(); }

    // Starts the child and reaps it; returns its wait status.
    int run(std::vector<const char*> args, std::vector<const char*> env, int options = 0,
            const procStartInfo* info = nullptr)
    {
        // Both vectors are copies, and the terminating nulls are added here. Callers of run()
        // leave them out, while tests that call procStart_ directly have to end their vectors
        // themselves.
        args.push_back(nullptr);
        env.push_back(nullptr);
        procEntry pe;
        int rc = procStart_(const_cast<char* const*>(args.data()), const_cast<char* const*>(env.data()), options,
                            info, &pe);
        EXPECT_EQ(rc, 0);
        // After a failed start pe holds no child to wait for. The -1 differs from the 0 that
        // callers expect, so their own check fails as well.
        if (rc != 0)
            return -1;
        int status = -1;
        // The wait names the pid and must return that same pid, so reaping some other child would
        // not pass. It works only for managed starts: a child started with PROC_UNMANAGED cannot
        // be waited for this way.
        EXPECT_EQ(procWaitChld_(static_cast<int>(pe.pid), &status, nullptr, 0), static_cast<int>(pe.pid));
        return status;
    }
};

TEST_F(ProcStart, ArgumentVectorReachesTheChildUnchanged)
{
    // The entries cover the places where command line quoting can go wrong: blanks and tabs need
    // quotes, an empty argument needs a pair of quotes to exist at all, and backslashes change
    // their meaning only in front of a double quote. The last of these matters both inside an
    // argument and at its end, where the closing quote would follow.
    const std::vector<std::string> table = {
        "plain",
        "two words",
        "",
        "tab\there",
        "say \"hi\"",
        "\"",
        "\"\"",
        "trailing\\",
        "trailing two\\\\",
        "back\\\"quote",
        "\\\\server\\share dir\\",
        "a\\\\\\\"b",
        "  lead and trail  ",
        "new\nline",
    };
    // Only pointers are stored, and they point into the strings of table, which therefore has to
    // live until the child has been started.
    std::vector<const char*> args = {childPath};
    for (const auto& a : table)
        args.push_back(a.c_str());
    ASSERT_EQ(run(args, {outEnv.c_str()}), 0);
    childRecord r = readRecord(outFile);
    // The record also holds the program name, so the 14 entries of the table make 15 arguments and
    // entry i is found at i + 1.
    ASSERT_EQ(r.args.size(), table.size() + 1);
    EXPECT_EQ(r.args[0], childPath);
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i]);
        EXPECT_EQ(r.args[i + 1], table[i]);
    }
}

// Checks the exact text of the command line. A round trip through a splitter would also accept
// needless quotes, which this test does not.
TEST_F(ProcStart, CommandLineQuotesOnlyWhatNeedsIt)
{
    struct row {
        std::vector<const char*> argv;
        const char* want;  // null: no command line (the program name cannot be carried)
    };
    const row rows[] = {
        {{"/opt/my prog/run", "a b", "c"}, "\"/opt/my prog/run\" \"a b\" c"},
        {{"\"/opt/my prog/run\"", "x"}, nullptr},
        {{"run", "", "q\"x", "d\\"}, "run \"\" \"q\\\"x\" d\\"},
        {{"run", "sp ace\\"}, "run \"sp ace\\\\\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.argv[0]);
        std::vector<const char*> v = r.argv;
        v.push_back(nullptr);
        char* cmd = procBuildCmdLine_(const_cast<char* const*>(v.data()));
        if (r.want == nullptr) {
            EXPECT_EQ(cmd, nullptr) << (cmd != nullptr ? cmd : "");
        } else {
            ASSERT_NE(cmd, nullptr);
            EXPECT_STREQ(cmd, r.want);
        }
        // The caller owns the returned string. A refused row passes null here, which free accepts,
        // so both kinds of row share this line.
        std::free(cmd);
    }
}

// Every vector over an alphabet of the awkward characters (blank, tab, double
// quote, backslash) goes through the command line and the stand-in's splitter
// unchanged, or is refused whole: a program name holding a double quote has no
// form there (the name has no escapes), so it gets no command line at all.
TEST(ProcCmdLine, EveryVectorSplitsBackOrIsRefused)
{
    const char alphabet[] = {'a', ' ', '\t', '"', '\\'};
    // All words over the alphabet of at most `n` characters.
    auto words = [&](size_t n) {
        // Builds the words length by length, starting with the empty one. The words of the
        // previous length lie in [from, to), and each is extended by all five characters. The list
        // therefore grows from 1 to 6, 31, 156 and 781 words for n from 0 to 4.
        std::vector<std::string> out = {""};
        for (size_t from = 0, len = 1; len <= n; ++len) {
            // The end is fixed before the inner loops append to the same vector; without that the
            // loop would go on into the words it has just made. Indices are used because push_back
            // may move the storage.
            const size_t to = out.size();
            for (size_t i = from; i < to; ++i)
                for (char c : alphabet)
                    out.push_back(out[i] + c);
            from = to;
        }
        return out;
    };
    const std::vector<std::string> short3 = words(3);
    const std::vector<std::string> long4 = words(4);
    // Mismatches are gathered and reported once per kind at the end. With 156 * 781 pairs and 156
    // * 156 triples, 146172 vectors in all, one wrong quoting rule could otherwise print thousands
    // of failures.
    std::vector<std::string> argMismatch, progMismatch, notRefused;
    // Builds one command line, splits it again and compares. An ASSERT inside a lambda returns
    // only from the lambda, so the loops below carry on with the next vector after such a failure.
    auto check = [&](const std::vector<std::string>& vec) {
        std::vector<const char*> v;
        for (const auto& a : vec)
            v.push_back(a.c_str());
        v.push_back(nullptr);
        char* cmd = procBuildCmdLine_(const_cast<char* const*>(v.data()));
        // The brackets make blanks and empty arguments visible in a message: the vector p, empty,
        // a is shown as [p][][a].
        std::string shown;
        for (const auto& a : vec)
            shown += "[" + a + "]";
        // Only the program name is looked at. A quote in a later argument can be escaped, so such
        // a vector has to make the full round trip. The return keeps a refused vector, whose cmd
        // is null, away from the splitter.
        if (vec[0].find('"') != std::string::npos) {
            if (cmd != nullptr)
                notRefused.push_back(shown + " -> " + cmd);
            std::free(cmd);
            return;
        }
        ASSERT_NE(cmd, nullptr) << shown;
        int argc = 0;
        char** back = win::commandLineToArgv_(cmd, &argc);
        ASSERT_NE(back, nullptr) << shown;
        std::vector<std::string> got(back, back + argc);
        // The first element is compared separately because a program name is split by other rules
        // than the arguments. A wrong number of arguments behind an intact name counts as an
        // argument mismatch.
        if (got != vec)
            (got.empty() || got[0] != vec[0] ? progMismatch : argMismatch).push_back(shown + " -> " + cmd);
        std::free(back);
        std::free(cmd);
    };
    for (const auto& prog : short3)
        for (const auto& arg : long4)
            check({prog, arg});
    // Two arguments in a row test the border between them: the end of the first must neither
    // swallow the separating blank nor change how the second begins. The plain name "p" keeps the
    // program name out of the question.
    for (const auto& a : short3)
        for (const auto& b : short3)
            check({"p", a, b});
    auto first = [](const std::vector<std::string>& v) { return v.empty() ? std::string() : v.front(); };
    EXPECT_TRUE(argMismatch.empty()) << argMismatch.size() << " arguments changed, the first: " << first(argMismatch);
    EXPECT_TRUE(progMismatch.empty()) << progMismatch.size() << " program names changed, the first: "
                                      << first(progMismatch);
    EXPECT_TRUE(notRefused.empty()) << notRefused.size() << " names with a quote got a command line, the first: "
                                    << first(notRefused);
}

TEST_F(ProcStart, EnvironmentAndWorkingDirectory)
{
    std::vector<const char*> args = {childPath, nullptr};
    std::vector<const char*> env = {outEnv.c_str(), "ZR_EMPTY=", "ZR_TWO=a=b c", nullptr};
    procStartInfo info{};
    // Zero is a real priority hint and asks for the idle class, so a zeroed record would lower the
    // child. A value of -1 leaves it at the normal class.
    info.priority = -1;
    info.cwd = dir.c_str();
    procEntry pe;
    ASSERT_EQ(procStart_(const_cast<char* const*>(args.data()), const_cast<char* const*>(env.data()), 0, &info, &pe),
              0);
    int status = -1;
    ASSERT_EQ(procWaitChld_(static_cast<int>(pe.pid), &status, nullptr, 0), static_cast<int>(pe.pid));
    EXPECT_EQ(status, 0);
    childRecord r = readRecord(outFile);
    // The whole vector is compared, so a variable added from the parent's environment, a changed
    // order or a dropped empty value would fail. ZR_TWO has a second equals sign, which has to
    // stay part of the value.
    EXPECT_EQ(r.env, (std::vector<std::string>{outEnv, "ZR_EMPTY=", "ZR_TWO=a=b c"}));
    EXPECT_EQ(r.cwd, dir);
}

TEST_F(ProcStart, RedirectedOutputArrivesAndOurEndIsNotInherited)
{
    // Both ends of every pipe made with this record start out inheritable. An end missing in the
    // child is therefore the work of the call that changed it and not of the default.
    win::SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, win::TRUE_};
    win::HANDLE rd = nullptr, wr = nullptr;
    ASSERT_TRUE(win::CreatePipe(&rd, &wr, &sa, 0));
    ASSERT_EQ(dupNoInherit_(&rd), 0);
    // The descriptor is taken after the duplication, which put a new handle into rd. It serves
    // both for the plain read() below and for looking up the number in the child's list.
    const int readFd = win::handleDescriptor_(rd);
    ASSERT_GE(readFd, 0);

    // A second inheritable pipe end shows that inheritance works at all.
    win::HANDLE keepRd = nullptr, keepWr = nullptr;
    ASSERT_TRUE(win::CreatePipe(&keepRd, &keepWr, &sa, 0));
    win::HANDLE noRd = nullptr, noWr = nullptr;
    ASSERT_TRUE(win::CreatePipe(&noRd, &noWr, &sa, 0));
    // Here the flag is changed on the existing handle, while rd above was replaced by a duplicate.
    // The test thus covers both ways of keeping a handle from the child.
    ASSERT_EQ(setNoInherit_(&noRd), 0);

    // The two arrays run in parallel: entry i of redirFlags says which standard stream gets entry
    // i of redirHandles, and numRedir gives their length.
    int32_t flags[] = {PROC_REDIR_STDOUT};
    win::HANDLE handles[] = {wr};
    procStartInfo info{};
    info.numRedir = 1;
    info.redirFlags = flags;
    info.redirHandles = handles;
    info.priority = -1;
    // Remembered to show that redirecting the child's output leaves the standard output handle of
    // this process as it was.
    const win::HANDLE stdoutBefore = win::GetStdHandle(win::STD_OUTPUT_HANDLE);
    std::vector<const char*> args = {childPath, nullptr};
    std::vector<const char*> env = {outEnv.c_str(), "ZRCHILD_ECHO=hello through the pipe", nullptr};
    procEntry pe;
    ASSERT_EQ(procStart_(const_cast<char* const*>(args.data()), const_cast<char* const*>(env.data()), 0, &info, &pe),
              0);
    EXPECT_EQ(win::GetStdHandle(win::STD_OUTPUT_HANDLE), stdoutBefore);
    // This process has to give up its write end before the loop below. While any write end is
    // open, read() does not return 0 at the end of the data, and the loop would hang after the
    // child has gone.
    win::CloseHandle(wr);
    std::string got;
    char buf[256];
    ssize_t n;
    // The pipe is emptied before the child is waited for. In the other order, a child with more
    // output than the pipe holds would block in its write while the parent blocks in the wait.
    while ((n = read(readFd, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, "hello through the pipe");
    int status = -1;
    ASSERT_EQ(procWaitChld_(static_cast<int>(pe.pid), &status, nullptr, 0), static_cast<int>(pe.pid));
    EXPECT_EQ(status, 0);

    childRecord r = readRecord(outFile);
    // An inherited descriptor keeps its number in the child, so the parent's numbers can be looked
    // up in the child's record. The check on keepRd gives the two absences their weight: it shows
    // that an inherited end does appear there.
    EXPECT_EQ(r.fds.count(readFd), 0u) << "our read end reached the child";
    EXPECT_EQ(r.fds.count(win::handleDescriptor_(noRd)), 0u) << "a non-inheritable end reached the child";
    EXPECT_EQ(r.fds.count(win::handleDescriptor_(keepRd)), 1u) << "an inheritable end did not reach the child";
    for (win::HANDLE h : {rd, keepRd, keepWr, noRd, noWr})
        win::CloseHandle(h);
}

TEST_F(ProcStart, NoInheritOptionPassesOnlyTheStandardHandles)
{
    win::SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, win::TRUE_};
    win::HANDLE rd = nullptr, wr = nullptr;
    ASSERT_TRUE(win::CreatePipe(&rd, &wr, &sa, 0));
    int32_t flags[] = {PROC_REDIR_STDOUT};
    win::HANDLE handles[] = {wr};
    // The fields in order are one redirection, its flag and handle arrays, and priority -1 for the
    // normal class; the remaining pointers are null.
    procStartInfo info{1, flags, handles, -1, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(run({childPath}, {outEnv.c_str()}, PROC_NO_INHERIT, &info), 0);
    childRecord r = readRecord(outFile);
    EXPECT_EQ(r.fds.count(win::handleDescriptor_(rd)), 0u);
    EXPECT_EQ(r.fds.count(win::handleDescriptor_(wr)), 0u);
    // The child still has its standard output, under number 1, although wr was not passed under
    // its own number. Both pipe ends are inheritable, so their absence comes from PROC_NO_INHERIT
    // alone.
    EXPECT_EQ(r.fds.count(1), 1u);
    win::CloseHandle(rd);
    win::CloseHandle(wr);
}

TEST_F(ProcStart, FailuresReturnTheirErrorNumbers)
{
    procEntry pe;
    std::vector<const char*> empty = {nullptr};
    // A null vector and a vector without a program name are errors of the caller and give
    // ZRE_INTERNAL. A well-formed vector whose program does not exist gives ZRE_FORK.
    EXPECT_EQ(procStart_(nullptr, nullptr, 0, nullptr, &pe), ZRE_INTERNAL);
    EXPECT_EQ(procStart_(const_cast<char* const*>(empty.data()), nullptr, 0, nullptr, &pe), ZRE_INTERNAL);
    std::vector<const char*> missing = {"/nonexistent/zr-no-such-program", nullptr};
    EXPECT_EQ(procStart_(const_cast<char* const*>(missing.data()), nullptr, 0, nullptr, &pe), ZRE_FORK);
    // Job start without job control (the hook emptied): it fails cleanly.
    const procStartHooks none = {nullptr, nullptr, nullptr, nullptr};
    setProcStartHooks_(&none);
    std::vector<const char*> args = {childPath, nullptr};
    procStartInfo info{};
    EXPECT_EQ(procStart_(const_cast<char* const*>(args.data()), nullptr, PROC_JOB_START, &info, &pe), ZRE_MISC_SYS);
    // The hooks belong to the whole process and would stay emptied for later tests, so they are
    // reset here.
    setProcStartHooks_(nullptr);
    int status = 0;
    // Asked for any child without blocking, the wait finds none. This shows that none of the
    // failed starts above left an entry in the process table.
    EXPECT_EQ(procWaitChld_(0, &status, nullptr, PROC_WNOHANG), -1);
    EXPECT_EQ(status, PROC_WAIT_NOCHILD);
}

// ---- the job and stored-user starts through their hooks ----

// The whole log written so far.
std::string logText()
{
    return testutil::readFile(getLogPath_());
}

// The NAME=value strings of an environment block; empty for none.
std::vector<std::string> blockStrings(const char* block)
{
    std::vector<std::string> out;
    // The block is a row of terminated strings closed by an empty one. For ONE=1 and TWO=2 each
    // step moves six bytes, five characters and the terminator, and the loop stops at the extra
    // terminator. A null block gives the same empty result as a block without strings.
    for (const char* p = block; p != nullptr && *p != '\0'; p += std::strlen(p) + 1)
        out.emplace_back(p);
    return out;
}

// What the fake job-control thread and user-switching hooks were handed, and
// what they answer.
struct hookRecord {
    // answers
    int jobStartResult = 0;      // of startJobThread
    int32_t jobError = 0;        // the job thread's error code
    win::HANDLE storedToken = nullptr;
    int hasSession = 0;
    win::BOOL createOk = win::TRUE_;
    // seen
    int jobCalls = 0;
    int createCalls = 0;
    int32_t jobId = 0;
    win::HANDLE token = nullptr;
    // Starts at -1 because 0 and 1 are both values the hook can be given; -1 therefore means that
    // it was not called.
    int useSession = -1;
    std::string user1, user2, cmdLine, cwd;
    std::vector<std::string> env;
    win::BOOL inherit = win::FALSE_;
    win::DWORD flags = 0;
    win::DWORD siSize = 0;
};
// Global because the hooks are plain functions and get no context pointer through which a test
// could hand them its own record.
hookRecord hooked;

// Made-up values that are only stored and compared. The hooked tests start with PROC_UNMANAGED,
// which keeps the made-up process out of the manager's table, and they do not close these handles
// after a successful start.
const auto fakeRootProcess = reinterpret_cast<win::HANDLE>(static_cast<intptr_t>(0x5101));
const auto fakeRootThread = reinterpret_cast<win::HANDLE>(static_cast<intptr_t>(0x5102));
const auto fakeJobThread = reinterpret_cast<win::HANDLE>(static_cast<intptr_t>(0x5103));
const auto fakeToken = reinterpret_cast<win::HANDLE>(static_cast<intptr_t>(0x5104));

int fakeStartJobThread(jobStartRecord* rec, win::HANDLE* thread)
{
    ++hooked.jobCalls;
    hooked.jobId = rec->jobId;
    hooked.token = rec->userToken;
    hooked.user1 = rec->jobUser1;
    hooked.user2 = rec->jobUser2;
    // Strings are copied and not kept as pointers, because the record is let go at the end of this
    // function and the test looks at the values later.
    hooked.cmdLine = rec->cmdLine;
    hooked.env = blockStrings(rec->envBlock);
    hooked.cwd = rec->cwd != nullptr ? rec->cwd : "(null)";
    hooked.inherit = rec->inheritHandles;
    hooked.flags = rec->creationFlags;
    hooked.siSize = rec->startupInfo.cb;
    // Stands for a thread that could not be started: the results stay unfilled, the event is not
    // set and the hold on the record is not released.
    if (hooked.jobStartResult != 0)
        return hooked.jobStartResult;
    rec->rootProcess = fakeRootProcess;
    rec->rootThread = fakeRootThread;
    rec->rootPid = 4321;
    rec->rootTid = 8765;
    // A failure of the job itself travels in the record, while this function still returns 0. The
    // tests can so tell "no thread" apart from "the thread reports an error".
    rec->error = hooked.jobError;
    if (hooked.jobError == 0)
        rec->userToken = nullptr;  // a started job takes the token over
    *thread = fakeJobThread;
    // The event comes after all results, so that whoever it wakes finds the record complete. The
    // release comes last, since the record must not be touched once this hold on it is gone.
    win::SetEvent(jobCreatedEvent);
    releaseJobStartRecord_(rec);  // a started job thread lets its hold go
    return 0;
}

win::HANDLE fakeUserToken(int* hasSession)
{
    *hasSession = hooked.hasSession;
    return hooked.storedToken;
}

// Unlike fakeUserToken, which only shows the stored token, this one also clears it. Afterwards a
// test can see from hooked.storedToken which of the two a start used.
win::HANDLE fakeTakeUserToken()
{
    win::HANDLE t = hooked.storedToken;
    hooked.storedToken = nullptr;
    return t;
}

win::BOOL fakeCreateAsUser(win::HANDLE token, int useSession, char* cmdLine, win::DWORD flags, void* env,
                           const char* cwd, win::STARTUPINFOA* si, win::BOOL inherit, win::PROCESS_INFORMATION* pi)
{
    ++hooked.createCalls;
    hooked.token = token;
    hooked.useSession = useSession;
    hooked.cmdLine = cmdLine;
    hooked.flags = flags;
    hooked.env = blockStrings(static_cast<const char*>(env));
    hooked.cwd = cwd != nullptr ? cwd : "(null)";
    hooked.siSize = si->cb;
    hooked.inherit = inherit;
    // The arguments are recorded before the answer is given, so a refused call is counted and can
    // be inspected like a successful one.
    if (!hooked.createOk)
        return win::FALSE_;
    pi->hProcess = fakeRootProcess;
    pi->hThread = fakeRootThread;
    pi->dwProcessId = 4321;
    pi->dwThreadId = 8765;
    return win::TRUE_;
}

// Process start with the job and user-switching hooks in place and the log read back.
struct ProcStartHooked : ProcStart {
    void SetUp() override
    {
        // The base set-up has to come first: it fills dir, which both the log root and the log
        // file below depend on.
        ProcStart::SetUp();
        hooked = hookRecord{};
        setenv("ZORWIN_ROOT", dir.c_str(), 1);
        ASSERT_EQ(zr_openlog("procstart", dir.c_str(), 0, "LOG_DEBUG"), 0);
        procStartHooks h = {fakeStartJobThread, fakeUserToken, fakeTakeUserToken, fakeCreateAsUser};
        setProcStartHooks_(&h);
    }
    void TearDown() override
    {
        setProcStartHooks_(nullptr);
        clearLogPath_();
        // A job start leaves this variable in the environment of the test process. It is removed
        // so that a later test that expects it to be absent is not misled.
        unsetenv("ZOR_ID_UPG");
        ProcStart::TearDown();
    }
};

TEST_F(ProcStartHooked, JobStartHandsEverythingToTheJobThread)
{
    hooked.storedToken = fakeToken;
    // Longer than the user name field of the job record. The start has to cut it to
    // jobUserNameSize - 1 characters, leaving room for the terminator, and must not refuse it.
    const std::string longUser(600, 'u');
    procStartInfo info{};
    info.priority = -1;
    info.jobUser1 = "DOM\\first";
    info.jobUser2 = longUser.c_str();
    info.cwd = dir.c_str();
    std::vector<const char*> args = {"/opt/my prog", "a b", "c", nullptr};
    std::vector<const char*> env = {"ONE=1", "TWO=2", nullptr};
    procEntry pe;
    // Set to an error that has nothing to do with the start, so that any write to zrerrno, even
    // one of zero, shows in the check after it.
    zrerrno = ZRE_QEV_DOWN;
    ASSERT_EQ(procStart_(const_cast<char* const*>(args.data()), const_cast<char* const*>(env.data()),
                         PROC_JOB_START | PROC_UNMANAGED | PROC_NO_WINDOW, &info, &pe),
              0);
    EXPECT_EQ(zrerrno, ZRE_QEV_DOWN);
    ASSERT_EQ(hooked.jobCalls, 1);
    EXPECT_EQ(hooked.jobId, static_cast<int32_t>(win::GetCurrentProcessId()));
    EXPECT_EQ(hooked.token, fakeToken);
    EXPECT_EQ(hooked.storedToken, nullptr) << "the stored token was not taken over";
    EXPECT_EQ(hooked.user1, "DOM\\first");
    EXPECT_EQ(hooked.user2, longUser.substr(0, jobUserNameSize - 1));
    EXPECT_EQ(hooked.cmdLine, "\"/opt/my prog\" \"a b\" c");
    EXPECT_EQ(hooked.env, (std::vector<std::string>{"ONE=1", "TWO=2"}));
    EXPECT_EQ(hooked.cwd, dir);
    EXPECT_EQ(hooked.inherit, win::TRUE_);
    // Compared for equality, so a stray flag fails as well. The priority of -1 becomes the normal
    // class, and PROC_NO_WINDOW becomes CREATE_NO_WINDOW.
    EXPECT_EQ(hooked.flags, win::NORMAL_PRIORITY_CLASS | win::CREATE_NO_WINDOW);
    EXPECT_EQ(hooked.siSize, sizeof(win::STARTUPINFOA));
    // The start also publishes the job's id to the environment. It is the same number as in the
    // job record and in pe.jobId: the pid of the calling process.
    const char* upg = std::getenv("ZOR_ID_UPG");
    ASSERT_NE(upg, nullptr);
    EXPECT_EQ(std::string(upg), std::to_string(win::GetCurrentProcessId()));

    EXPECT_EQ(pe.flags, static_cast<win::DWORD>(PROC_RUNNING | PROC_JOB));
    EXPECT_EQ(pe.jobId, win::GetCurrentProcessId());
    EXPECT_EQ(pe.jobThread, fakeJobThread);
    EXPECT_EQ(pe.pid, 4321u);
    EXPECT_EQ(pe.threadId, 8765u);
    EXPECT_EQ(pe.processHandle, fakeRootProcess);
    EXPECT_EQ(pe.threadHandle, fakeRootThread);
    EXPECT_NE(logText().find("procStart_: started unmanaged process 4321.."), std::string::npos) << logText();
}

TEST_F(ProcStartHooked, StoredUserStartGetsTheCallersValues)
{
    hooked.storedToken = fakeToken;
    hooked.hasSession = 1;
    procStartInfo info{};
    info.priority = 0;
    info.cwd = dir.c_str();
    std::vector<const char*> args = {"run", "x y", nullptr};
    procEntry pe;
    // No environment is passed, so the hook should get no block of its own. PROC_BREAKAWAY
    // together with priority 0 gives the flag sum checked below, the idle class and the breakaway
    // flag.
    ASSERT_EQ(procStart_(const_cast<char* const*>(args.data()), nullptr, PROC_UNMANAGED | PROC_BREAKAWAY, &info, &pe),
              0);
    ASSERT_EQ(hooked.createCalls, 1);
    EXPECT_EQ(hooked.jobCalls, 0);
    EXPECT_EQ(hooked.token, fakeToken);
    EXPECT_EQ(hooked.storedToken, fakeToken) << "a plain start must leave the token stored";
    EXPECT_EQ(hooked.useSession, 1);
    EXPECT_EQ(hooked.cmdLine, "run \"x y\"");
    EXPECT_TRUE(hooked.env.empty());  // the caller's environment
    EXPECT_EQ(hooked.cwd, dir);
    EXPECT_EQ(hooked.inherit, win::TRUE_);
    EXPECT_EQ(hooked.flags, win::IDLE_PRIORITY_CLASS | win::CREATE_BREAKAWAY_FROM_JOB);
    EXPECT_EQ(pe.flags, static_cast<win::DWORD>(PROC_RUNNING));
    EXPECT_EQ(pe.pid, 4321u);
    EXPECT_EQ(pe.threadId, 8765u);
    EXPECT_EQ(pe.processHandle, fakeRootProcess);
    EXPECT_EQ(pe.threadHandle, fakeRootThread);
    EXPECT_EQ(pe.jobId, 0u);
    EXPECT_EQ(pe.jobThread, nullptr);
}

TEST_F(ProcStartHooked, FailuresLeaveZrerrnoAndTheStandardHandlesAlone)
{
    struct row {
        const char* name;
        const char* program;   // null: no vector at all
        int options;
        bool withInfo;         // with an options record that redirects standard output
        bool noHooks;
        int jobStartResult;
        int32_t jobError;
        bool storedUser;
        int hasSession;
        int want;
        const char* line;      // in the log, or null
    };
    const char* const missing = "/nonexistent/zr-no-such-program";
    const row rows[] = {
        {"no vector", nullptr, 0, false, false, 0, 0, false, 0, ZRE_INTERNAL, nullptr},
        {"missing program", missing, 0, false, false, 0, 0, false, 0, ZRE_FORK, nullptr},
        {"missing program, redirected", missing, 0, true, false, 0, 0, false, 0, ZRE_FORK, nullptr},
        {"job without job control", childPath, PROC_JOB_START, true, true, 0, 0, false, 0, ZRE_MISC_SYS, nullptr},
        {"job thread does not start", childPath, PROC_JOB_START, true, false, -1, 0, false, 0, ZRE_MISC_SYS,
         nullptr},
        {"job thread reports an error", childPath, PROC_JOB_START, true, false, 0, ZRE_BADUSER, false, 0,
         ZRE_BADUSER, "procStart_: Error of creating a job: 29"},
        {"stored user with session", childPath, 0, true, false, 0, 0, true, 1, ZRE_FORK,
         "procStart_: CreateProcessAsUserW failed"},
        {"stored user without session", childPath, 0, true, false, 0, 0, true, 0, ZRE_FORK,
         "procStart_: CreateProcessAsUser failed"},
    };
    win::SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, win::TRUE_};
    // One pipe serves all rows, so a failed start has to leave the caller's handle open for the
    // next row.
    win::HANDLE rd = nullptr, wr = nullptr;
    ASSERT_TRUE(win::CreatePipe(&rd, &wr, &sa, 0));
    const win::HANDLE stdoutBefore = win::GetStdHandle(win::STD_OUTPUT_HANDLE);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        hooked = hookRecord{};
        hooked.jobStartResult = r.jobStartResult;
        hooked.jobError = r.jobError;
        hooked.storedToken = r.storedUser ? fakeToken : nullptr;
        hooked.hasSession = r.hasSession;
        // Only the two rows with a stored user reach the hook that reads this answer; it makes
        // their process creation fail.
        hooked.createOk = win::FALSE_;
        if (r.noHooks) {
            const procStartHooks none = {nullptr, nullptr, nullptr, nullptr};  // no job control
            setProcStartHooks_(&none);
        }
        int32_t flags[] = {PROC_REDIR_STDOUT};
        win::HANDLE handles[] = {wr};
        procStartInfo info{1, flags, handles, -1, nullptr, nullptr, nullptr, nullptr};
        std::vector<const char*> args = {r.program, nullptr};
        procEntry pe;
        zrerrno = ZRE_QEV_DOWN;
        EXPECT_EQ(procStart_(r.program != nullptr ? const_cast<char* const*>(args.data()) : nullptr, nullptr,
                             r.options | PROC_UNMANAGED, r.withInfo ? &info : nullptr, &pe),
                  r.want);
        EXPECT_EQ(zrerrno, ZRE_QEV_DOWN);
        EXPECT_EQ(win::GetStdHandle(win::STD_OUTPUT_HANDLE), stdoutBefore);
        // The log keeps growing over the rows, so each expected line has to be distinct. The last
        // two are: "CreateProcessAsUser failed" is not contained in "CreateProcessAsUserW failed",
        // because the W stands in between.
        if (r.line != nullptr) {
            EXPECT_NE(logText().find(r.line), std::string::npos) << logText();
        }
        if (r.noHooks) {
            procStartHooks h = {fakeStartJobThread, fakeUserToken, fakeTakeUserToken, fakeCreateAsUser};
            setProcStartHooks_(&h);
        }
    }
    win::CloseHandle(rd);
    win::CloseHandle(wr);
}

// A program name with a double quote and a blank: the child's splitter would end
// the name at the quote and start the file at the part before it (here a
// program that leaves a record). Each way of starting refuses it as a bad
// argument before anything is started or handed on.
TEST_F(ProcStartHooked, ProgramNameWithAQuoteIsRefusedAndNothingRuns)
{
    // Both the wrongly split name and the full name lead to the real test child. A refusal
    // therefore cannot be mistaken for a missing file, and a wrong split would leave a record
    // behind.
    const std::string split = dir + "/a";          // what the split name would start
    const std::string named = dir + "/a\"b c/prog"; // the file named
    ASSERT_EQ(::symlink(childPath, split.c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/a\"b c").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(childPath, named.c_str()), 0);
    struct row {
        const char* name;
        std::string program;
        int options;
        bool withInfo;
        bool storedUser;
    };
    // Read as a command line instead of a name, this would be a quoted program followed by the
    // argument x, and it would start the child at split.
    const std::string preQuoted = "\"" + split + "\" x";
    const row rows[] = {
        {"simple start", named, 0, false, false},
        {"with an options record", named, 0, true, false},
        {"as the stored user", named, 0, true, true},
        {"as a job", named, PROC_JOB_START, true, false},
        {"a name that starts with a quote", preQuoted, 0, false, false},
        {"a quote without a blank", dir + "/a\"b", 0, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        hooked = hookRecord{};
        hooked.storedToken = r.storedUser ? fakeToken : nullptr;
        procStartInfo info{};
        info.priority = -1;
        std::vector<const char*> args = {r.program.c_str(), "-x", nullptr};
        std::vector<const char*> env = {outEnv.c_str(), nullptr};
        procEntry pe;
        // Cleared for each row, so that the code checked afterwards comes from this start and not
        // from the row before.
        win::SetLastError(win::ERROR_SUCCESS);
        const int rc = procStart_(const_cast<char* const*>(args.data()), const_cast<char* const*>(env.data()),
                                  r.options | PROC_UNMANAGED, r.withInfo ? &info : nullptr, &pe);
        EXPECT_EQ(rc, ZRE_INTERNAL);
        EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
        EXPECT_EQ(hooked.jobCalls + hooked.createCalls, 0) << hooked.cmdLine;
        EXPECT_EQ(std::getenv("ZOR_ID_UPG"), nullptr);
        if (rc == 0 && hooked.jobCalls + hooked.createCalls == 0) {
            // A process was started after all: let it end, to show what it ran.
            EXPECT_EQ(win::WaitForSingleObject(pe.processHandle, 10000), win::WAIT_OBJECT_0);
            win::CloseHandle(pe.threadHandle);
            win::CloseHandle(pe.processHandle);
        }
        // Read before the record is removed for the next row. An empty text means that no child
        // has written one.
        const std::string ran = testutil::readFile(outFile);
        const std::vector<std::string> ranArgs = readRecord(outFile).args;
        EXPECT_TRUE(ran.empty()) << "a program ran: " << (ranArgs.empty() ? std::string("?") : ranArgs[0]);
        ::unlink(outFile.c_str());
        EXPECT_NE(logText().find("procStart_: the command line cannot carry the program name " + r.program),
                  std::string::npos)
            << logText();
        unsetenv("ZOR_ID_UPG");
    }
}

TEST_F(ProcStart, UnmanagedChildIsNotInTheTable)
{
    std::vector<const char*> args = {childPath, nullptr};
    procEntry pe;
    ASSERT_EQ(procStart_(const_cast<char* const*>(args.data()), nullptr, PROC_UNMANAGED, nullptr, &pe), 0);
    EXPECT_NE(pe.pid, 0u);
    EXPECT_EQ(pe.flags, static_cast<win::DWORD>(PROC_RUNNING));
    int status = 0;
    // The manager does not know an unmanaged child, so the wait reports that there is none even
    // though the process was started. Its end has to be seen through the process handle.
    EXPECT_EQ(procWaitChld_(static_cast<int>(pe.pid), &status, nullptr, 0), -1);
    EXPECT_EQ(status, PROC_WAIT_NOCHILD);
    EXPECT_EQ(win::WaitForSingleObject(pe.processHandle, 20000), win::WAIT_OBJECT_0);
    // Starts at 1, so a query that leaves it untouched cannot pass for the expected exit code of
    // 0.
    win::DWORD code = 1;
    EXPECT_TRUE(win::GetExitCodeProcess(pe.processHandle, &code));
    EXPECT_EQ(code, 0u);
    // Both handles of an unmanaged start belong to the caller, who has to close them.
    win::CloseHandle(pe.threadHandle);
    win::CloseHandle(pe.processHandle);
}

TEST_F(ProcStart, PriorityHintBecomesTheChildsClass)
{
    // The child's class is read while it sleeps.
    struct row {
        int hint;
        int options;
        win::DWORD want;
    };
    // The second and third rows give the same hint of 0. Alone it means the idle class; with
    // PROC_CALLER_PRIO the hint is overruled and the child gets the class of this process.
    const row rows[] = {
        {-1, 0, win::NORMAL_PRIORITY_CLASS},
        {0, 0, win::IDLE_PRIORITY_CLASS},
        {0, PROC_CALLER_PRIO, win::GetPriorityClass(win::GetCurrentProcess())},
    };
    // Without root a child cannot be raised above a niced caller's own level.
    const bool raisable = geteuid() == 0 || getpriority(PRIO_PROCESS, 0) <= 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.hint);
        if (r.want == win::NORMAL_PRIORITY_CLASS && !raisable)
            continue;
        procStartInfo info{};
        info.priority = r.hint;
        std::vector<const char*> args = {childPath, nullptr};
        std::vector<const char*> env = {"ZRCHILD_SLEEP=300", nullptr};
        procEntry pe;
        ASSERT_EQ(procStart_(const_cast<char* const*>(args.data()), const_cast<char* const*>(env.data()), r.options,
                             &info, &pe),
                  0);
        EXPECT_EQ(win::GetPriorityClass(pe.processHandle), r.want);
        int status = -1;
        EXPECT_EQ(procWaitChld_(static_cast<int>(pe.pid), &status, nullptr, 0), static_cast<int>(pe.pid));
    }
}

// True when no child of this process runs any more: each has ended (a zombie
// whose status waits to be read) or is gone.
bool childrenEnded()
{
    // A process list that cannot be read answers false, so the polling caller runs into its
    // time-out and does not go on too early.
    DIR* d = ::opendir("/proc");
    if (d == nullptr)
        return false;
    bool ended = true;
    while (const struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // The command name stands in parentheses and may itself contain blanks and parentheses, so
        // the fields are counted from the last closing one. In "12 (a) b) S 7" that leaves " S 7",
        // the state S and the parent 7. A process that went away during the scan gives no text and
        // is passed over.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == ::getpid() &&
            state != 'Z') {
            ended = false;
            break;
        }
    }
    ::closedir(d);
    return ended;
}

TEST_F(ProcStart, PopenReadsOutputAndError)
{
    std::string cmd = std::string(childPath) + " -o " + outFile;
    // procPopen_ takes only a command line, so the child is steered through the environment it
    // inherits. The variables are removed right after the start, before an assertion can leave the
    // test, so that children of later tests do not see them.
    setenv("ZRCHILD_ECHO", "out;", 1);
    setenv("ZRCHILD_ECHO_ERR", "err", 1);
    setenv("ZRCHILD_EXIT", "5", 1);
    FILE* fp = procPopen_(cmd.c_str());
    unsetenv("ZRCHILD_ECHO");
    unsetenv("ZRCHILD_ECHO_ERR");
    unsetenv("ZRCHILD_EXIT");
    ASSERT_NE(fp, nullptr);
    std::string got;
    char buf[64];
    while (std::fgets(buf, sizeof buf, fp) != nullptr)
        got += buf;
    // Error output arrives in the same stream as standard output, in the order in which the child
    // wrote the two.
    EXPECT_EQ(got, "out;err");
    // The close reads the exit code as it is then (259 while the command runs):
    // the end of the output comes before the command has ended.
    ASSERT_TRUE(testutil::pollFor(childrenEnded));
    EXPECT_EQ(procPclose_(fp), 5);
    EXPECT_EQ(readRecord(outFile).args, (std::vector<std::string>{childPath, "-o", outFile}));
}

TEST(ProcHandles, InheritFlagsAndSockets)
{
    win::SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, win::TRUE_};
    win::HANDLE rd = nullptr, wr = nullptr;
    ASSERT_TRUE(win::CreatePipe(&rd, &wr, &sa, 0));
    win::DWORD f = 0;
    ASSERT_TRUE(win::GetHandleInformation(rd, &f));
    EXPECT_EQ(f, win::HANDLE_FLAG_INHERIT);
    ASSERT_EQ(setNoInherit_(&rd), 0);
    ASSERT_TRUE(win::GetHandleInformation(rd, &f));
    EXPECT_EQ(f, 0u);
    // The old value is kept because dupInherit_ overwrites rd with the duplicate; it is needed to
    // show that the original handle was closed.
    win::HANDLE old = rd;
    ASSERT_EQ(dupInherit_(&rd), 0);
    EXPECT_NE(rd, old);
    EXPECT_EQ(win::handleDescriptor_(old), -1);  // the old handle is closed
    ASSERT_TRUE(win::GetHandleInformation(rd, &f));
    EXPECT_EQ(f, win::HANDLE_FLAG_INHERIT);
    EXPECT_EQ(isSocket_(reinterpret_cast<uintptr_t>(rd)), 0);
    win::HANDLE bogus = reinterpret_cast<win::HANDLE>(static_cast<intptr_t>(0x7ffffff0));
    EXPECT_EQ(setNoInherit_(&bogus), -1);
    EXPECT_EQ(zrerrno, ZRE_MISC_SYS);

    win::SOCKET sv[2];
    ASSERT_EQ(win::localSocketPair_(sv), 0);
    EXPECT_EQ(isSocket_(sv[0]), 1);
    win::HANDLE sh = reinterpret_cast<win::HANDLE>(sv[0]);
    ASSERT_EQ(dupNoInherit_(&sh), 0);
    EXPECT_EQ(isSocket_(reinterpret_cast<uintptr_t>(sh)), 1);
    EXPECT_EQ(isSocket_(sv[0]), 0);  // closed by the duplication
    // The duplicate is closed here in place of sv[0], which the duplication has closed already.
    win::closesocket(reinterpret_cast<uintptr_t>(sh));
    win::closesocket(sv[1]);
    win::CloseHandle(rd);
    win::CloseHandle(wr);
}

TEST_F(ProcStart, ProcessPriorityRoundTripsAndFailures)
{
    std::vector<const char*> args = {childPath, nullptr};
    std::vector<const char*> env = {"ZRCHILD_SLEEP=2000", nullptr};
    procEntry pe;
    ASSERT_EQ(procStart_(const_cast<char* const*>(args.data()), const_cast<char* const*>(env.data()), 0, nullptr, &pe),
              0);
    // Each class lowers the child further, which needs no privilege.
    win::DWORD cls = win::BELOW_NORMAL_PRIORITY_CLASS;
    EXPECT_EQ(procSetPriorityByPid_(pe.pid, &cls), 0);
    // Cleared before each query, so the value compared afterwards must have been written by the
    // query itself.
    cls = 0;
    EXPECT_EQ(procGetPriorityByPid_(pe.pid, &cls), 0);
    EXPECT_EQ(cls, win::BELOW_NORMAL_PRIORITY_CLASS);
    cls = win::IDLE_PRIORITY_CLASS;
    EXPECT_EQ(procSetPriority_(pe.processHandle, &cls), 0);
    cls = 0;
    EXPECT_EQ(procGetPriority_(pe.processHandle, &cls), 0);
    EXPECT_EQ(cls, win::IDLE_PRIORITY_CLASS);

    win::DWORD bad = 0x1234;  // no class
    zrerrno = 0;
    EXPECT_EQ(procSetPriority_(pe.processHandle, &bad), ZRE_MISC_SYS);
    EXPECT_EQ(zrerrno, ZRE_MISC_SYS);
    EXPECT_EQ(procSetPriorityByPid_(pe.pid, &bad), ZRE_MISC_SYS);
    EXPECT_EQ(procGetPriority_(pe.processHandle, nullptr), ZRE_MISC_SYS);
    win::HANDLE ev = win::CreateEventA(nullptr, win::TRUE_, win::FALSE_, nullptr);
    EXPECT_EQ(procGetPriority_(ev, &cls), ZRE_MISC_SYS);  // not a process
    win::CloseHandle(ev);

    // Ends the child early instead of waiting out its sleep.
    win::TerminateProcess(pe.processHandle, 1);
    int status = -1;
    // The child must be reaped before the checks by pid, since an ended child that nobody has
    // waited for still occupies its process id.
    EXPECT_EQ(procWaitChld_(static_cast<int>(pe.pid), &status, nullptr, 0), static_cast<int>(pe.pid));
    // The child is gone: its id opens nothing.
    EXPECT_EQ(procGetPriorityByPid_(pe.pid, &cls), ZRE_MISC_SYS);
    cls = win::NORMAL_PRIORITY_CLASS;
    EXPECT_EQ(procSetPriorityByPid_(pe.pid, &cls), ZRE_MISC_SYS);
}

// Keeps a thread alive while its priority is changed and read. The limit of five seconds lets the
// thread end even if a failed assertion keeps the event from being set.
win::DWORD waitForEvent(void* ev)
{
    win::WaitForSingleObject(static_cast<win::HANDLE>(ev), 5000);
    return 0;
}

TEST(ThreadPriority, RoundTripAndFailures)
{
    win::HANDLE ev = win::CreateEventA(nullptr, win::TRUE_, win::FALSE_, nullptr);
    ASSERT_NE(ev, nullptr);
    win::HANDLE t = win::CreateThread(nullptr, 0, waitForEvent, ev, 0, nullptr);
    ASSERT_NE(t, nullptr);
    // The order matters for the end of the test: the last entry is the priority that must still be
    // in force after the rejected value.
    const int rows[] = {win::THREAD_PRIORITY_ABOVE_NORMAL, win::THREAD_PRIORITY_IDLE, win::THREAD_PRIORITY_LOWEST};
    for (int want : rows) {
        SCOPED_TRACE(want);
        int p = want;
        EXPECT_EQ(thrdSetPriority_(t, &p), 0);
        p = 99;
        EXPECT_EQ(thrdGetPriority_(t, &p), 0);
        EXPECT_EQ(p, want);
    }
    int bad = 7;  // no thread priority
    EXPECT_EQ(thrdSetPriority_(t, &bad), ZRE_MISC_SYS);
    int p = 0;
    EXPECT_EQ(thrdGetPriority_(t, &p), 0);
    EXPECT_EQ(p, win::THREAD_PRIORITY_LOWEST);  // unchanged
    EXPECT_EQ(thrdGetPriority_(t, nullptr), ZRE_MISC_SYS);
    // A handle that is no thread reads THREAD_PRIORITY_ERROR_RETURN.
    p = 42;
    EXPECT_EQ(thrdGetPriority_(ev, &p), ZRE_MISC_SYS);
    EXPECT_EQ(p, 42);
    // The thread is released and waited for before the event is closed, because it may still be
    // waiting on that handle.
    win::SetEvent(ev);
    win::WaitForSingleObject(t, 5000);
    win::CloseHandle(t);
    win::CloseHandle(ev);
}

TEST(ProcHandles, SocketDuplicateIsInheritableAndTheOldOneClosed)
{
    win::SOCKET sv[2];
    ASSERT_EQ(win::localSocketPair_(sv), 0);
    // A copy is passed, so that sv[0] keeps the old number for the checks after s has been
    // replaced.
    win::SOCKET s = sv[0];
    ASSERT_EQ(dupSockInherit_(&s), 0);
    EXPECT_NE(s, sv[0]);
    EXPECT_EQ(isSocket_(sv[0]), 0);  // closed
    EXPECT_EQ(isSocket_(s), 1);
    win::DWORD f = 0;
    ASSERT_TRUE(win::GetHandleInformation(reinterpret_cast<win::HANDLE>(s), &f));
    EXPECT_EQ(f, win::HANDLE_FLAG_INHERIT);
    // Still the same connection.
    EXPECT_EQ(win::send(s, "hi", 2, 0), 2);
    // Zero-filled and larger than the message, so the two received bytes are followed by a
    // terminator and can be compared as a string.
    char buf[4] = {};
    EXPECT_EQ(win::recv(sv[1], buf, sizeof buf, 0), 2);
    EXPECT_STREQ(buf, "hi");
    win::closesocket(s);
    win::closesocket(sv[1]);

    win::SOCKET closed = sv[0];
    zrerrno = 0;
    EXPECT_EQ(dupSockInherit_(&closed), -1);
    EXPECT_EQ(zrerrno, ZRE_MISC_SYS);
    EXPECT_EQ(dupSockInherit_(nullptr), -1);
}

// Privileges with the log read back; the process token's user is set per case.
struct ProcPrivileges : testing::Test {
    testutil::TempDir tmp{"procpriv-"};
    std::string dir;
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        dir = tmp.path();
        setenv("ZORWIN_ROOT", dir.c_str(), 1);
        ASSERT_EQ(zr_openlog("procpriv", dir.c_str(), 0, "LOG_DEBUG"), 0);
    }
    void TearDown() override
    {
        // The token's user, the denial and the debug class are settings of the whole process, so
        // they are put back for the tests that follow.
        win::setProcessTokenUser_(nullptr);
        win::setProcessTokenDenied_(false);
        zrDebugClass = 0;
        clearLogPath_();
    }
    void tokenOf(uint32_t uid)
    {
        win::sidBytes sid = win::localUserSid_(uid);
        win::setProcessTokenUser_(sid.data());
    }
    std::string log() { return logText(); }
};

TEST_F(ProcPrivileges, EnablePrivilegeAsHolderAndNonHolder)
{
    tokenOf(0);
    EXPECT_EQ(EnablePrivilege("SeTcbPrivilege"), 1);
    // Success writes nothing under this function's name. The log is still free of it at this
    // point, which is why the holder is tried before the failing rows.
    EXPECT_EQ(log().find("EnablePrivilege"), std::string::npos);

    struct row {
        const char* name;
        bool denyToken;
        const char* line;
    };
    // Each row stops at a different step: the user does not hold the privilege, the name is
    // unknown, or the token cannot be opened at all. The denial is set anew for every row, so it
    // applies only to the last.
    const row rows[] = {
        {"SeTcbPrivilege", false, "EnablePrivilege: AdjustTokenPrivileges failed: Error 1300"},
        {"SeNoSuchPrivilege", false, "EnablePrivilege: LookupPrivilegeValue failed: Error 1313"},
        {"SeDebugPrivilege", true, "EnablePrivilege: OpenProcessToken failed: Error 5"},
    };
    tokenOf(4242);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        win::setProcessTokenDenied_(r.denyToken);
        EXPECT_EQ(EnablePrivilege(r.name), 0);
        EXPECT_NE(log().find(r.line), std::string::npos) << log();
    }
}

TEST_F(ProcPrivileges, EnableAllLogsEachOneThatFailsInOrder)
{
    zrDebugClass = LC_TRACE;
    tokenOf(0);
    EXPECT_EQ(procEnablePriv_(nullptr), 0);
    std::string held = log();
    EXPECT_NE(held.find("Enabling privileges for user root"), std::string::npos) << held;
    EXPECT_EQ(held.find("Unable to enable"), std::string::npos) << held;

    tokenOf(4242);
    // The result is 0 here too, although privileges could not be enabled; the failures are
    // reported only in the log.
    EXPECT_EQ(procEnablePriv_(nullptr), 0);
    // The log is only added to, so skipping the length read before leaves just what the second
    // call wrote.
    std::string all = log().substr(held.size());
    const char* const want[] = {
        "procEnablePriv_: Unable to enable \"Act as part of the operating system \" privilege",
        "procEnablePriv_: Unable to enable \")Increase quotas\" privilege",
        "procEnablePriv_: Unable to enable \"Replace a process level token\" privilege",
        "procEnablePriv_: Unable to enable \"Debug program\" privilege",
    };
    size_t at = 0;
    for (const char* w : want) {
        SCOPED_TRACE(w);
        // Each search begins where the previous line was found, so a line that appears only
        // earlier in the log is not accepted. This is what checks the order.
        size_t pos = all.find(w, at);
        ASSERT_NE(pos, std::string::npos) << all;
        at = pos;
    }
}

} // namespace

// A socket is its descriptor; the table's handles never have the number of an
// open descriptor, so with many descriptors held (sockets numbered from 3 up to
// past 300) every socket is still a socket and every table handle none.
TEST(ProcHandles, ManyDescriptorsKeepSocketsApartFromHandles)
{
    std::vector<win::HANDLE> events;
    // The events are made first and stay open throughout, so their handles are in use while the
    // sockets take up more and more descriptors.
    for (int i = 0; i < 64; ++i) {
        win::HANDLE e = win::CreateEventA(nullptr, win::TRUE_, win::FALSE_, nullptr);
        ASSERT_NE(e, nullptr);
        events.push_back(e);
    }
    std::vector<win::SOCKET> sockets;
    // Every round adds both ends of a pair, so 200 rounds give the 400 open sockets.
    while (sockets.size() < 400) {
        win::SOCKET sv[2];
        ASSERT_EQ(win::localSocketPair_(sv), 0);
        sockets.push_back(sv[0]);
        sockets.push_back(sv[1]);
    }
    int takenForHandles = 0;
    // Counts the sockets that are not recognised, so a clash of numbers gives one failure with a
    // total instead of one for each socket.
    for (win::SOCKET s : sockets)
        takenForHandles += isSocket_(s) == 1 ? 0 : 1;
    EXPECT_EQ(takenForHandles, 0) << "sockets whose number is a live handle's";
    for (win::HANDLE e : events)
        EXPECT_EQ(isSocket_(reinterpret_cast<uintptr_t>(e)), 0);
    for (win::SOCKET s : sockets)
        win::closesocket(s);
    for (win::HANDLE e : events)
        win::CloseHandle(e);
}
