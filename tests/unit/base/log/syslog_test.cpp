/*
 * Runs the logger on real files in a temporary directory, with its clock, host name, fallback
 * directory, VAK mode and event log replaced by functions that read or fill the globals below. A
 * test opens a log with zr_openlog, which settles path, mask and state, sends messages through
 * zr_syslog, then reads back the file and the captured events. The state tells where messages go:
 * 0 is the event log only, 1 the file, 2 standard error. SetUp installs the replacements before a
 * test opens anything, and TearDown takes them out again. Tests move fakeNow by hand, which makes
 * dates and time windows exact.
 */
#include "base/log/syslog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/conf/confenv.h"
#include "base/log/errors.h"
#include "nt/eventlog.h"
#include "win/aclapi.h"
#include "win/lasterror.h"
#include "win/message.h"
#include "tests/unit/testutil.h"

namespace {

// ---- the logger's outside services, replaced for the tests ----

time_t fakeNow = 1733303702;  // Dec  4 09:15:02 2024 UTC
// Time stands still until a test changes fakeNow, so whole lines can be compared, date included.
time_t fakeClock() { return fakeNow; }

// Holds level and text in the order of arrival. SetUp empties it, so sizes and indexes count from
// the start of a test unless the test clears it again.
std::vector<std::pair<int, std::string>> events;
void captureEvent(int level, const char* text) { events.emplace_back(level, text); }
int eventOpens = 0;
std::string eventIdent;
// The expectations run inside the logger's own call, so a wrong option or facility fails whichever
// test caused the event log to be opened.
void captureOpen(const char* ident, int option, int facility)
{
    ++eventOpens;
    eventIdent = ident;
    EXPECT_EQ(option, 1);
    EXPECT_EQ(facility, 24);
}

const char* hostName = "hostA";
const char* fakeHost() { return hostName; }
std::string tempDirText;
// The pointer leads into tempDirText and stays valid only while that string is left unchanged.
const char* fakeTempDir() { return tempDirText.c_str(); }
// Chooses the names used in mask messages: 1 gives vak.conf and VAK_LOG_MASK, 0 gives zor.conf and
// ZOR_LOG_MASK.
int vakModeOn = 1;
int fakeVakMode() { return vakModeOn; }

using testutil::lines;
using testutil::readFile;

bool exists(const std::string& path)
{
    // lstat looks at the link itself, so a symbolic link counts as existing even when its target
    // is gone.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

mode_t fileMode(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits, so the result compares directly with values such as 0644. Unlike
    // exists, this follows links.
    return st.st_mode & 07777;
}

// The prefix "<pid>:<tid> " that every line of this thread carries after its date.
std::string ids()
{
    return std::to_string(getpid()) + ":" + std::to_string(gettid());
}

// A fresh temporary directory with a log directory D and a fallback directory F,
// fake host name, clock, temporary directory and event log, times in UTC.
class LogTest : public ::testing::Test {
public:
    // Public because the prepare functions of the fallback cases reach root through a plain
    // LogTest reference, which protected access would not allow.
    std::string root, dir, fallback;

protected:
    testutil::TempDir tmp{"zrlogtest"};

    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        root = tmp.path();
        dir = root + "/D";
        fallback = root + "/F";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(fallback.c_str(), 0755), 0);
        setenv("TZ", "UTC", 1);
        // Makes the C library take in the changed TZ, since not every time conversion rereads it
        // by itself.
        tzset();
        // No configuration file: log files keep their owner.
        setenv("VAK_CONFDIR", root.c_str(), 1);
        setenv("ZOR_ENVDIR", root.c_str(), 1);
        tempDirText = fallback;
        hostName = "hostA";
        vakModeOn = 1;
        events.clear();
        eventOpens = 0;
        fakeNow = 1733303702;
        setLogClock_(fakeClock);
        logHooks h {};
        h.eventLog = captureEvent;
        h.openEventLog = captureOpen;
        h.myHostName = fakeHost;
        h.tempDir = fakeTempDir;
        h.vakMode = fakeVakMode;
        setLogHooks_(&h);
        // With no fallback directory set, a fallback file lands in the directory that fakeTempDir
        // returns, here F.
        setLogFallbackDir_(nullptr);
        setLogVersion_("9.1.1");
    }

    // Path, state, hooks and clock belong to the whole process, so they are put back before the
    // directory goes; otherwise the next test would start with a path into a removed directory.
    void TearDown() override
    {
        clearLogPath_();
        setLogState_(0);
        setLogHooks_(nullptr);
        setLogClock_(nullptr);
        ASSERT_TRUE(tmp.remove());
    }

    // Gives the path expected of zr_openlog for a plain host name. It inserts hostName unchanged,
    // so it does not fit a name with a colon, which the logger turns into a dot.
    std::string mainLog(const char* base = "zradmin") const
    {
        return dir + "/" + base + ".log." + hostName + ".txt";
    }
};

// ---- opening and the line ----

TEST_F(LogTest, OpenCreatesTheNamedFileAndWritesTheLineLayout)
{
    hostName = "hostA:2";
    // The file name keeps only the program's base name: directory and .EXE are dropped, and
    // "hostA:2" becomes "hostA.2".
    ASSERT_EQ(zr_openlog("/opt/zor/bin/zradmin.EXE", dir.c_str(), 0, nullptr), 0);
    const std::string path = dir + "/zradmin.log.hostA.2.txt";
    EXPECT_TRUE(exists(path));
    EXPECT_EQ(std::string(getLogPath_()), path);
    EXPECT_EQ(getLogState_(), 1);
    // 31 has bits 0 to 4 set, one for each level from LOG_EMERG to LOG_WARNING. LOG_DEBUG is level
    // 7, so its bit 128 is not in the mask.
    EXPECT_EQ(zrLogMask, 31);
    EXPECT_EQ(fileMode(path), 0644u);

    // Both error values are set to something other than 0 so that a change made while logging
    // would show: callers may log between a failed call and their own look at the error.
    errno = EAGAIN;
    win::SetLastError(10061);
    zr_syslog(LOG_ERR, "%s: %s(%d) failed", "fn", "open", 7);
    zr_syslog(LOG_DEBUG, "debug is filtered at the default mask");
    zr_syslog(LOG_WARNING, "warning %s", "kept");
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(win::GetLastError(), 10061u);

    EXPECT_EQ(readFile(path), "Dec  4 09:15:02 2024 " + ids() + " 3 9.1.1 fn: open(7) failed\n"
                              "Dec  4 09:15:02 2024 " + ids() + " 4 9.1.1 warning kept\n");
    // Each text written to the file is copied to the event log once.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], std::make_pair(3, std::string("fn: open(7) failed")));
}

TEST_F(LogTest, RemovedFileIsCreatedAgainByTheNextMessage)
{
    ASSERT_EQ(zr_openlog("zradmin", dir.c_str(), 0, nullptr), 0);
    zr_syslog(LOG_ERR, "first");
    ASSERT_EQ(unlink(mainLog().c_str()), 0);
    // No new zr_openlog is needed. The path decides where the line goes, not a file held open
    // since the first message, and "first" is gone with the removed file.
    zr_syslog(LOG_ERR, "second");
    auto got = lines(readFile(mainLog()));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("3 9.1.1 second"), std::string::npos);
}

TEST_F(LogTest, QueryLogLineHasDateAndMessage)
{
    ASSERT_EQ(zr_openquerylog("zradmin", dir.c_str(), 0, nullptr), 0);
    const std::string path = dir + "/zradmin.querylog.hostA.txt";
    zr_querylog(LOG_INFO, "filtered at the default mask");
    zr_querylog(LOG_ERR, "q %d", 1);
    zr_querylog(LOG_ERR, "q %d", 1);
    // Query lines have no process id, level or version, end in a space, and are not folded when
    // the text repeats.
    EXPECT_EQ(readFile(path), "Dec  4 09:15:02 2024 q 1 \nDec  4 09:15:02 2024 q 1 \n");
}

TEST_F(LogTest, StandardErrorMode)
{
    std::string tmpl = testutil::startTmpDir + "/zrlogerrXXXXXX";
    int fd = mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    // Flushed before descriptor 2 is redirected, so that text buffered earlier does not end up in
    // the temporary file.
    fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    // From here until descriptor 2 is restored the checks must be EXPECT: an ASSERT would leave
    // the function and keep standard error redirected for later tests.
    EXPECT_EQ(zr_openlog("zradmin", dir.c_str(), 1, "LOG_DEBUG"), 0);
    zr_syslog(LOG_DEBUG, "to stderr");
    // The logged text has to be out before descriptor 2 points back to the old target, or it would
    // be missing from the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    EXPECT_EQ(getLogState_(), 2);
    EXPECT_FALSE(exists(mainLog()));
    EXPECT_EQ(readFile(tmpl), "Dec  4 09:15:02 2024 " + ids() + " 7 9.1.1 to stderr\n");
    unlink(tmpl.c_str());
}

// ---- repeat folding ----

TEST_F(LogTest, RepeatsAreFoldedWithinTheWindow)
{
    ASSERT_EQ(zr_openlog("zradmin", dir.c_str(), 0, nullptr), 0);
    for (int i = 0; i < 5; ++i) {
        zr_syslog(LOG_ERR, "same %s", "text");
        fakeNow += 10;
    }
    // The fifth came at +40 s; the different message at +50 s.
    zr_syslog(LOG_ERR, "other");
    // The count line comes just before the different message but carries the date of the last
    // repeat, 09:15:42, not of the message that ended the run.
    EXPECT_EQ(readFile(mainLog()), "Dec  4 09:15:02 2024 " + ids() + " 3 9.1.1 same text\n"
                                   "Dec  4 09:15:42 2024 " + ids() + " Last message repeated 4 time(s).\n"
                                   "Dec  4 09:15:52 2024 " + ids() + " 3 9.1.1 other\n");
}

TEST_F(LogTest, SameMessageAfterTheWindowIsWrittenAgain)
{
    ASSERT_EQ(zr_openlog("zradmin", dir.c_str(), 0, nullptr), 0);
    zr_syslog(LOG_ERR, "again");
    fakeNow += 599;
    zr_syslog(LOG_ERR, "again");   // folded: within 600 s of the written line
    fakeNow += 101;                // 700 s after the line was written
    // The window runs from the written line and is not extended by repeats: this message comes
    // only 101 s after the folded one, yet it is written because 700 s is past the 600 s.
    zr_syslog(LOG_ERR, "again");
    EXPECT_EQ(readFile(mainLog()), "Dec  4 09:15:02 2024 " + ids() + " 3 9.1.1 again\n"
                                   "Dec  4 09:25:01 2024 " + ids() + " Last message repeated 1 time(s).\n"
                                   "Dec  4 09:26:42 2024 " + ids() + " 3 9.1.1 again\n");
}

TEST_F(LogTest, EventLogCopyOfRepeatsAfterTenMore)
{
    ASSERT_EQ(zr_openlog("zradmin", dir.c_str(), 0, nullptr), 0);
    // The clock does not move, so all twelve fall within the folding window. Call 1 is copied,
    // calls 2 to 11 are held back, and call 12, the 11th repeat, is copied again.
    for (int i = 0; i < 12; ++i)
        zr_syslog(LOG_ERR, "busy");
    zr_syslog(LOG_WARNING, "next");
    // The file's "repeated" line is not copied, so only the two copies of "busy" and the different
    // message arrive.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].second, "busy");  // first time
    EXPECT_EQ(events[1].second, "busy");  // 11th repeat of the same text
    EXPECT_EQ(events[2], std::make_pair(4, std::string("next")));
}

TEST_F(LogTest, ThreadsWriteWholeLines)
{
    ASSERT_EQ(zr_openlog("zradmin", dir.c_str(), 0, nullptr), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Thread and message number make each text unique, so folding cannot reduce the 4 x
            // 100 lines expected below.
            for (int i = 0; i < 100; ++i)
                zr_syslog(LOG_ERR, "thread %d message %d", t, i);
        });
    for (auto& th : threads)
        th.join();
    auto got = lines(readFile(mainLog()));
    ASSERT_EQ(got.size(), 400u);
    for (const auto& line : got)
        EXPECT_NE(line.find(" 3 9.1.1 thread "), std::string::npos) << line;
}

// ---- error conversions ----

std::string render(int err, uint32_t winErr, const char* fmt, ...)
{
    char expanded[4096];
    // The error text goes into the format first and the remaining conversions are filled
    // afterwards, so the arguments still match the format's own conversions.
    expandErrFormat_(err, winErr, fmt, expanded);
    char out[8192];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(out, sizeof out, expanded, ap);
    va_end(ap);
    return out;
}

// zrErr feeds %M, err feeds %m, and winErr feeds %N or %k. Only one kind is expanded: %M and %N
// both win over %m, and whatever is not expanded comes out as written, so "f: %m; %M." gives "f:
// %m; Bad arguments.".
struct ConvCase { const char* name; int zrErr; int err; uint32_t winErr; const char* fmt; const char* want; };

TEST(ErrFormat, FirstKindOnlyIsExpanded)
{
    const ConvCase cases[] = {
        {"socket errno", 0, 110061, 0, "f: connect() failed, %m.", "f: connect() failed, Connection refused."},
        {"runtime errno", 0, ENOENT, 0, "f: %m", "f: No such file or directory"},
        {"errno without text", 0, 9999, 0, "f: %m", "f: error 9999"},
        {"%M before %m", ZRE_BAD_ARGS, ENOENT, 0, "f: %m; %M.", "f: %m; Bad arguments."},
        {"%N", 0, 0, 2, "f: %N", "f: error 2: The system cannot find the file specified."},
        {"%k when no %N", 0, 0, 10061, "f: %k", "f: Connection refused"},
        {"%N before %m", 0, ENOENT, 10060, "%m %N", "%m Connection timed out"},
        {"first occurrence only", ZRE_BAD_ARGS, 0, 0, "%M/%M", "Bad arguments/%M"},
        {"%% is not a conversion", 0, ENOENT, 0, "100%%m %m", "100%m No such file or directory"},
        {"none", 0, 0, 0, "plain %d%%", "plain 5%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zrerrno = c.zrErr;
        // With the thread's last error at 0, the expected Windows texts can come only from the
        // code passed in.
        win::SetLastError(0);
        EXPECT_EQ(render(c.err, c.winErr, c.fmt, 5), c.want);
    }
}

TEST(ErrFormat, InsertedTextIsLiteral)
{
    char buf[4096];
    // The two numbers are the position and length of the piece to replace: "%M" starts at index 2
    // and is 2 characters long.
    insertErrText_("x %M y %s", 2, 2, "50% of %s", buf);
    EXPECT_STREQ(buf, "x 50%% of %%s y %s");
    char out[128];
    std::snprintf(out, sizeof out, buf, "z");
    // The doubled percent signs shrink back to single ones, and "z" reaches the format's own %s.
    // Without the doubling, the %s inside the inserted text would take the argument.
    EXPECT_STREQ(out, "x 50% of %s y z");
}

TEST(ErrFormat, LongFormatIsCutWithoutHalfAConversion)
{
    // The buffer holds 4095 characters and the ending null. After 4092 letters only three places
    // are left, too few for the five characters of "%-10s", so the conversion and all after it are
    // dropped; a piece such as "%-1" would spoil the later formatting.
    std::string fmt(4092, 'a');
    fmt += "%-10s tail";
    char buf[4096];
    expandErrFormat_(0, 0, fmt.c_str(), buf);
    EXPECT_EQ(std::string(buf), std::string(4092, 'a'));
    // An inserted text that reaches the end is cut at a whole character pair.
    std::string fmt2(4093, 'b');
    fmt2 += "%M";
    zrerrno = ZRE_BAD_ARGS;
    expandErrFormat_(0, 0, fmt2.c_str(), buf);
    EXPECT_EQ(std::strlen(buf), 4095u);
    // Two places are left after 4093 letters, which take the first two characters of "Bad
    // arguments".
    EXPECT_EQ(std::string(buf).substr(4093), "Ba");
}

TEST_F(LogTest, SocketErrorTextInTheLogLine)
{
    ASSERT_EQ(zr_openlog("zradmin", dir.c_str(), 0, nullptr), 0);
    // 110061 gets the same text as Windows code 10061, and the value must still be in errno after
    // the call.
    errno = 110061;
    zr_syslog(LOG_ERR, "%s: %s() failed, %m.", "callQevUdp_", "connect");
    EXPECT_EQ(errno, 110061);
    auto got = lines(readFile(mainLog()));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(" 3 9.1.1 callQevUdp_: connect() failed, Connection refused."), std::string::npos)
        << got[0];
}

// ---- fallbacks ----

struct FallbackCase {
    const char* name;
    // Called with the full log path after the directories have been made anew. Null means that the
    // case needs no preparation.
    void (*prepare)(const LogTest& t, const std::string& path);
    const char* logDir;        // relative to the test root
    // A fallback file counts as success, so -1 is returned only where messages are left with the
    // event log.
    int wantRc;
    const char* wantPath;      // relative to the test root; empty: event log only
};

class LogFallback : public LogTest {};

TEST_F(LogFallback, UnusableLogPaths)
{
    // When the directory is usable but the path itself is not a plain file with one link, no
    // fallback is tried and messages go to the event log. When the directory is the problem, the
    // fallback directory is used, and the file name ends in .txt only if the log directory was
    // missing.
    const FallbackCase cases[] = {
        {"path is a directory", [](const LogTest&, const std::string& p) { mkdir(p.c_str(), 0755); }, "D", -1, ""},
        {"path is a symlink",
         [](const LogTest&, const std::string& p) {
             int fd = open((p + ".target").c_str(), O_CREAT | O_WRONLY, 0644);
             close(fd);
             symlink((p + ".target").c_str(), p.c_str());
         },
         "D", -1, ""},
        {"path has two links",
         [](const LogTest&, const std::string& p) {
             int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
             close(fd);
             link(p.c_str(), (p + ".other").c_str());
         },
         "D", -1, ""},
        {"directory missing: fallback with .txt", nullptr, "missing", 0, "F/zradmin.log.hostA.txt"},
        {"directory is a file: fallback without .txt",
         [](const LogTest& t, const std::string&) {
             int fd = open((t.root + "/plain").c_str(), O_CREAT | O_WRONLY, 0644);
             close(fd);
         },
         "plain", 0, "F/zradmin.log.hostA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one root, so what an earlier case left behind has to go before the next
        // one is prepared.
        for (const std::string& p : {dir, fallback, root + "/plain"})
            testutil::removeTree(p);
        mkdir(dir.c_str(), 0755);
        mkdir(fallback.c_str(), 0755);
        const std::string logDir = root + "/" + c.logDir;
        const std::string path = logDir + "/zradmin.log.hostA.txt";
        if (c.prepare != nullptr)
            c.prepare(*this, path);
        events.clear();
        eventOpens = 0;
        // Starts from the file state, so that a 0 found later must have been set by the logger.
        setLogState_(1);

        EXPECT_EQ(zr_openlog("zradmin", logDir.c_str(), 0, nullptr), c.wantRc);
        zr_syslog(LOG_ERR, "message %s", c.name);
        if (c.wantPath[0] == '\0') {
            EXPECT_STREQ(getLogPath_(), "");
            EXPECT_EQ(getLogState_(), 0);
            // Opening the log and sending the message together open the event log once, not once
            // each.
            EXPECT_EQ(eventOpens, 1);
            EXPECT_EQ(eventIdent, "zradmin");
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].second, std::string("message ") + c.name);
            // Only the symbolic link case has a target, and it must still be empty: nothing was
            // written through the link.
            if (exists(path + ".target")) {
                EXPECT_EQ(readFile(path + ".target"), "");
            }
        } else {
            const std::string want = root + "/" + c.wantPath;
            EXPECT_EQ(std::string(getLogPath_()), want);
            EXPECT_EQ(getLogState_(), 1);
            EXPECT_EQ(fileMode(want), 0644u);
            EXPECT_NE(readFile(want).find(std::string("3 9.1.1 message ") + c.name), std::string::npos);
        }
    }
}

TEST_F(LogTest, SymlinkPutInPlaceAfterOpeningSendsToTheEventLog)
{
    ASSERT_EQ(zr_openlog("zradmin", dir.c_str(), 0, nullptr), 0);
    const std::string target = root + "/target";
    int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0644);
    close(fd);
    ASSERT_EQ(unlink(mainLog().c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), mainLog().c_str()), 0);

    // The path is checked again for each message, so a link that appears after a good open is
    // still refused, and the state drops to 0 at that moment.
    zr_syslog(LOG_ERR, "not through the link");
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(getLogState_(), 0);
    EXPECT_EQ(eventOpens, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, "not through the link");

    // A regular file again: messages go back to the file.
    ASSERT_EQ(unlink(mainLog().c_str()), 0);
    zr_syslog(LOG_ERR, "back in the file");
    EXPECT_EQ(getLogState_(), 1);
    EXPECT_NE(readFile(mainLog()).find("back in the file"), std::string::npos);
}

TEST_F(LogTest, EventLogOnlyCountsHighLevelsAsDebug)
{
    // No file is opened here. 2047 is the mask of LOG_DEBUG3, so LOG_DEBUG2 passes, and the event
    // log receives it as level 7, the highest it is given.
    setLogMask_(2047);
    zr_syslog(LOG_DEBUG2, "fine %d", 2);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], std::make_pair(7, std::string("fine 2")));
}

// This and the next three functions fill an eventLogOps that presents the test process as the
// program named qev.
int qevBinaryName(char* buf, int size)
{
    return std::snprintf(buf, static_cast<size_t>(size), "qev") == 3 ? 1 : 0;
}
const char* envParam(const char* key) { return std::getenv(key); }
int eventVakMode() { return 1; }
void* noUserSid() { return nullptr; }

// With no usable log file the message reaches the system layer's event-log
// writer, which reports it under the daemon's event source.
TEST_F(LogTest, DefaultEventWriterReportsThroughTheSystemLayer)
{
    // Places the system layer's files under the test's root, which is why the event log is looked
    // for in eventlog/Application.log there. The variables removed next could otherwise change the
    // outcome from outside, since envParam reads the environment.
    setenv("ZORWIN_ROOT", root.c_str(), 1);
    unsetenv("ZOR_LOG_MASK_WIN");
    unsetenv("ZOR_CLUSTER_ID");
    unsetenv("VAK_CLUSTER_ID");
    setEventLogOps_(nullptr);
    // eventLog stays null here, which leaves the default writer in use instead of captureEvent.
    logHooks h {};
    h.myHostName = fakeHost;
    h.tempDir = fakeTempDir;
    setLogHooks_(&h);
    // A directory in the place of the log file leaves the event log as the only way out.
    ASSERT_EQ(mkdir((dir + "/qev.log.hostA.txt").c_str(), 0755), 0);
    ASSERT_EQ(zr_openlog("qev", dir.c_str(), 0, nullptr), -1);
    win::SetLastError(1234);
    zr_syslog(LOG_ERR, "%s: not reported, not a daemon", "fn");
    ASSERT_FALSE(std::filesystem::exists(root + "/eventlog/Application.log"));

    const eventLogOps qevOps = {envParam, eventVakMode, qevBinaryName, noUserSid};
    setEventLogOps_(&qevOps);
    zr_syslog(LOG_ERR, "%s: 100%% wrong", "fn");
    zr_syslog(LOG_WARNING, "warnings stay out at the default mask");
    EXPECT_EQ(win::GetLastError(), 1234u);
    auto got = lines(readFile(root + "/eventlog/Application.log"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("\tCorvane QEV \terror\t0xC0000003\tfn: 100% wrong"), std::string::npos) << got[0];
    // TearDown does not reset these operations, so the test does it itself.
    setEventLogOps_(nullptr);
}

// ---- rotation ----

TEST_F(LogTest, RotationKeepsNumberedFilesUnderTheIdentity)
{
    ASSERT_EQ(zr_openlog("/bin/zrlongprogram", dir.c_str(), 0, nullptr), 0);
    const std::string path = mainLog("zrlongprogram");
    // Numbered files use the program name cut to nine characters, "zrlongpro", while the current
    // file keeps the full name.
    auto numbered = [&](int n) { return dir + "/zrlongpro.log.hostA." + std::to_string(n) + ".txt"; };
    // One byte more than 1024 x 1024, enough to put the file over a first setting of 1.
    const std::string big(1048577, 'x');

    // Rotation stays off unless both settings are above 0.
    setLogRotation_(1, 0);
    // Each call replaces both values. If the 1 from the call before were kept, 1 and 2 would be in
    // force and the next message would rotate the file.
    setLogRotation_(0, 2);
    {
        std::ofstream out(path, std::ios::app);
        out << "round 0\n" << big << "\n";
    }
    fakeNow += 2;
    zr_syslog(LOG_ERR, "no rotation");
    EXPECT_FALSE(exists(numbered(1)));
    ASSERT_EQ(truncate(path.c_str(), 0), 0);

    setLogRotation_(1, 2);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        {
            // The inner block closes the stream, so the full size is on disk before the next
            // message is logged.
            std::ofstream out(path, std::ios::app);
            out << "round " << round << "\n" << big << "\n";
        }
        fakeNow += 2;
        zr_syslog(LOG_ERR, "after round %d", round);
        auto now = lines(readFile(path));
        // The file is moved away before the new line is written, so the message that triggers the
        // rotation is the first line of the fresh file.
        ASSERT_EQ(now.size(), 1u);
        EXPECT_NE(now[0].find("after round"), std::string::npos);
        EXPECT_NE(readFile(numbered(1)).find("round " + std::to_string(round) + "\n"), std::string::npos);
    }
    // The second setting is the number of old files kept. After three rounds, number 1 holds round
    // 3, number 2 holds round 2, and round 1 has been dropped.
    EXPECT_NE(readFile(numbered(2)).find("round 2\n"), std::string::npos);
    EXPECT_FALSE(exists(numbered(3)));

    // Below the limit: no rotation.
    fakeNow += 2;
    zr_syslog(LOG_ERR, "small");
    EXPECT_EQ(lines(readFile(path)).size(), 2u);
    EXPECT_NE(readFile(numbered(1)).find("round 3\n"), std::string::npos);
}

// ---- masks ----

struct MaskCase { const char* name; int vakMode; int want; const char* wantMsg; };

TEST_F(LogTest, MaskNames)
{
    // The mask for level n has bits 0 to n set, so LOG_ERR, level 3, gives 15. A null name gives
    // the default 31 without a message, and names are compared with case.
    const MaskCase cases[] = {
        {nullptr, 1, 31, nullptr},
        {"LOG_EMERG", 1, 1, nullptr},
        {"LOG_ERR", 1, 15, nullptr},
        {"LOG_DEBUG3", 1, 2047, nullptr},
        {"LOG_TRACE", 1, 255,
         "Qev not supported the log mask setting of LOG_TRACE. The log mask has now been automatically set to "
         "LOG_DEBUG."},
        {"log_err", 1, 31,
         "Invalid log mask log_err defined in the vak.conf file, system will default to LOG_WARNING. To change "
         "the log mask, modify the VAK_LOG_MASK setting in the vak.conf file."},
        {"LOG_BOGUS", 0, 31,
         "Invalid log mask LOG_BOGUS defined in the zor.conf file, system will default to LOG_WARNING. To "
         "change the log mask, modify the ZOR_LOG_MASK setting in the zor.conf file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "null");
        vakModeOn = c.vakMode;
        // Starts as a text so that a null afterwards proves that the call wrote it.
        const char* msg = "unset";
        EXPECT_EQ(getLogMask_(&msg, c.name), c.want);
        if (c.wantMsg == nullptr) {
            EXPECT_EQ(msg, nullptr);
        } else {
            EXPECT_STREQ(msg, c.wantMsg);
        }
    }
    // LOG_TRACE is not a level name, although getLogMask_ accepts it and answers with the mask of
    // LOG_DEBUG.
    EXPECT_EQ(isLogLevelName_("LOG_TRACE"), 0);
    EXPECT_EQ(isLogLevelName_("LOG_ALERT"), 1);
    EXPECT_EQ(isLogLevelName_("LOG_DEBUG3"), 1);
    EXPECT_EQ(isLogLevelName_("LOG_WARN"), 0);
}

// Without a replaced VAK-mode hook the message names the file of the
// configuration's mode.
TEST_F(LogTest, MaskMessageFollowsTheConfigurationsVakMode)
{
    // vakMode stays null in these hooks, so the mode comes from vakModeFlags and is read anew for
    // each message.
    logHooks h {};
    h.eventLog = captureEvent;
    setLogHooks_(&h);
    const char* msg = nullptr;
    vakModeFlags[0] = 0;
    getLogMask_(&msg, "LOG_BOGUS");
    ASSERT_NE(msg, nullptr);
    // rfind with position 0 can match only at the very start, so this checks the beginning of the
    // text.
    EXPECT_EQ(std::string(msg).rfind("Invalid log mask LOG_BOGUS defined in the zor.conf file", 0), 0u) << msg;
    vakModeFlags[0] = 1;
    getLogMask_(&msg, "LOG_BOGUS");
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(std::string(msg).rfind("Invalid log mask LOG_BOGUS defined in the vak.conf file", 0), 0u) << msg;
}

TEST_F(LogTest, OpenWithTraceMaskLogsItsMessageAndSharesTheFile)
{
    ASSERT_EQ(zr_openlog("zradmin", dir.c_str(), 0, "LOG_TRACE"), 0);
    EXPECT_EQ(zrLogMask, 255);
    EXPECT_EQ(logLevelEnabled_(LOG_DEBUG), 1);
    EXPECT_EQ(logLevelEnabled_(LOG_DEBUG1), 0);
    // A mask that reaches LOG_DEBUG makes the file writable for everyone, where the default mask
    // leaves it at 0644.
    EXPECT_EQ(fileMode(mainLog()), 0666u);
    zr_syslog(LOG_DEBUG, "debug now on");
    auto got = lines(readFile(mainLog()));
    // The first of the two lines is written by zr_openlog itself, at level 3, to report the
    // changed mask.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(" 3 9.1.1 Qev not supported the log mask setting of LOG_TRACE."), std::string::npos);
    EXPECT_NE(got[1].find(" 7 9.1.1 debug now on"), std::string::npos);
}

TEST_F(LogTest, InvalidMaskMessageGoesToTheEventLogWithoutAFile)
{
    const std::string blocked = dir + "/zradmin.log.hostA.txt";
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    EXPECT_EQ(zr_openlog("zradmin", dir.c_str(), 0, "LOG_NONE"), -1);
    // The message about the mask is not lost when opening fails; it arrives as an error in the
    // event log.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, LOG_ERR);
    EXPECT_EQ(events[0].second.rfind("Invalid log mask LOG_NONE defined in the vak.conf file", 0), 0u);
}

// ---- the rest ----

// The explicit entries of a file's access list as "mode mask SID" texts.
std::vector<std::string> aclEntries(const std::string& path)
{
    std::vector<std::string> out;
    win::PACL dacl = nullptr;
    win::PSECURITY_DESCRIPTOR sd = nullptr;
    // The list returned in dacl lies inside the descriptor sd, so sd is freed last and dacl is not
    // freed by itself.
    EXPECT_EQ(win::GetNamedSecurityInfoA(path.c_str(), win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &sd),
              0u);
    win::ULONG n = 0;
    win::EXPLICIT_ACCESS_A* list = nullptr;
    EXPECT_EQ(win::GetExplicitEntriesFromAclA(dacl, &n, &list), 0u);
    for (win::ULONG i = 0; i < n; ++i) {
        // Stays null if the conversion fails, and the entry then shows "?" in place of the SID.
        char* sid = nullptr;
        EXPECT_TRUE(win::ConvertSidToStringSidA(list[i].Trustee.ptstrName, &sid));
        char text[128];
        std::snprintf(text, sizeof text, "%d %08x %s", list[i].grfAccessMode,
                      static_cast<unsigned>(list[i].grfAccessPermissions), sid != nullptr ? sid : "?");
        out.emplace_back(text);
        win::LocalFree(sid);
    }
    win::LocalFree(list);
    win::LocalFree(sd);
    return out;
}

TEST_F(LogTest, DokLogIsSharedAndEveryoneGetsFullAccess)
{
    setenv("ZORWIN_ROOT", root.c_str(), 1);
    ASSERT_EQ(zr_openlog("dok", dir.c_str(), 0, nullptr), 0);
    EXPECT_EQ(fileMode(mainLog("dok")), 0666u);
    EXPECT_EQ(readFile(mainLog("dok")), "");   // nothing failed
    // The shared mode gives Everyone an allowing entry already: it is left alone.
    const auto entries = aclEntries(mainLog("dok"));
    // 0012019f is read and write access to a file. The entry is not widened to full access,
    // because Everyone, S-1-1-0, already has an allowing one.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "1 0012019f S-1-1-0"), 1);

    // A file Everyone has no entry for gets one with every right of a file, first.
    const std::string other = dir + "/other.txt";
    std::ofstream(other) << "x";
    // Mode 0640 gives others no rights, so the list starts without an entry for Everyone.
    ASSERT_EQ(chmod(other.c_str(), 0640), 0);
    const auto before = aclEntries(other);
    ASSERT_EQ(before.size(), 2u);   // owner and group
    EXPECT_EQ(EnableFileAccountPrivilege(other.c_str(), "S-1-1-0"), 0);
    const auto after = aclEntries(other);
    // The new entry goes to the front and the old ones keep their order.
    EXPECT_EQ(after, (std::vector<std::string>{"1 001f01ff S-1-1-0", before[0], before[1]}));
    EXPECT_EQ(EnableFileAccountPrivilege(other.c_str(), "S-1-1-0"), 0);   // once is enough
    EXPECT_EQ(aclEntries(other), after);

    EXPECT_EQ(EnableFileAccountPrivilege(nullptr, "S-1-1-0"), 1);
    // Neither the successful calls nor the one with a null path wrote a message to the log.
    EXPECT_EQ(readFile(mainLog("dok")), "");
}

TEST_F(LogTest, FileAccessFailuresAreLoggedWithTheirStep)
{
    setenv("ZORWIN_ROOT", root.c_str(), 1);
    ASSERT_EQ(zr_openlog("zradmin", dir.c_str(), 0, nullptr), 0);
    const std::string missing = root + "/missing.txt";
    // The result and the text both depend on the step that failed: turning the text into a SID,
    // finding the account, or reading the file's access list.
    const struct { const char* sid; std::string path; int want; std::string text; } cases[] = {
        {"S-1-bogus", mainLog(), 1, "EnableFileAccountPrivilege: ConvertStringSidToSid() failed for user S-1-bogus"},
        {"S-1-5-99-1", mainLog(), 5, "EnableFileAccountPrivilege: LookupAccountSid() failed for user S-1-5-99-1 pSid "},
        {"S-1-1-0", missing, 2,
         "EnableFileAccountPrivilege: GetNameSecurityInfo() failed for file " + missing + " with error code 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid);
        EXPECT_EQ(EnableFileAccountPrivilege(c.path.c_str(), c.sid), c.want);
        auto got = lines(readFile(mainLog()));
        ASSERT_FALSE(got.empty());
        EXPECT_NE(got.back().find(" 3 9.1.1 " + c.text), std::string::npos) << got.back();
    }
    // Each case adds one line, so index 1 is the failed account lookup. Its code is checked
    // separately because the expected text above stops after "pSid ".
    EXPECT_NE(lines(readFile(mainLog()))[1].find("with error code 1332"), std::string::npos);
}

TEST_F(LogTest, ResetLogModeAndPathCalls)
{
    ASSERT_EQ(zr_openlog("dok", dir.c_str(), 0, nullptr), 0);
    ASSERT_EQ(fileMode(mainLog("dok")), 0666u);
    // Takes the shared mode back from the file and also leaves the logger in the state that uses
    // the event log only.
    resetLogMode_(1);
    EXPECT_EQ(fileMode(mainLog("dok")), 0644u);
    EXPECT_EQ(getLogState_(), 0);

    EXPECT_EQ(setLogPath_(std::string(1023, 'p').c_str()), 0);
    // The path has room for 1023 characters and the ending null. A longer one is refused whole,
    // not cut, and the path set before stays in place.
    EXPECT_EQ(setLogPath_(std::string(1024, 'p').c_str()), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    EXPECT_EQ(std::strlen(getLogPath_()), 1023u);
    clearLogPath_();
    EXPECT_STREQ(getLogPath_(), "");
}

TEST(ArgvText, JoinsAndCuts)
{
    const std::string longArg(200, 'a');
    char a0[] = "zradmin", a1[] = "qevrestart", a2[] = "-f";
    char* argv[] = {a0, a1, a2, const_cast<char*>(longArg.c_str()), nullptr};
    // The count decides where the text ends, so the fourth argument is left out although argv
    // holds it.
    EXPECT_STREQ(argvText_(3, argv), "zradmin qevrestart -f");
    const std::string cut = argvText_(4, argv);
    // The text is cut to 127 characters: 22 for the first three arguments with their spaces, then
    // 105 of the 200 letters.
    EXPECT_EQ(cut.size(), 127u);
    EXPECT_EQ(cut.substr(0, 22), "zradmin qevrestart -f ");
}

} // namespace
