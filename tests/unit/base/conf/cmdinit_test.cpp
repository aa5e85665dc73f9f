// Command start-up: ZOR_INVOKE_CMD and "-V", the command log and debug settings of
// zr_initdebug (with and without a readable configuration), the privileged-port
// flag by program name and the "vnode" test. Each test case runs in its own
// process, so the first initenv_ of the process is the test's.
#include "base/conf/cmdinit.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "base/conf/clusterrecs.h"
#include "base/conf/confenv.h"
#include "base/conf/master.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "tests/unit/testutil.h"

namespace {

// A readable zor.conf in `dir` with the required directories, found through
// ZOR_ENVDIR.
void writeZorConf(const testutil::TempDir& dir, const std::string& extra)
{
    // ZOR_ENABLE_VAK=N lets start-up succeed without a vak.conf. The caller's extra text is
    // appended as it stands and must consist of whole lines. The directory has to outlive the
    // calls that read the configuration, because ZOR_ENVDIR keeps pointing at it.
    testutil::writeFile(dir.path() + "/zor.conf", "ZOR_CONFDIR=" + dir.path() + "\nZOR_SERVERDIR=" + dir.path() +
                                                      "\nZOR_ENABLE_VAK=N\n" + extra);
    setenv("ZOR_ENVDIR", dir.path().c_str(), 1);
}

}  // namespace

// The name is what follows the last forward slash, with any .exe kept. A path ending in a slash
// gives a variable that is set but empty, which is why null is checked apart from the text.
TEST(SetInvokeCmd, BaseNameIntoTheEnvironment)
{
    const struct {
        const char* argv0;
        const char* want;
    } cases[] = {
        {"c:/zor/bin/zradmin", "zradmin"},
        {"c:\\zor\\bin\\zradmin.exe", "c:\\zor\\bin\\zradmin.exe"},  // a backslash does not separate
        {"/opt/zor/bin\\sub/zrlockhost", "zrlockhost"},
        {"zrreconfig", "zrreconfig"},
        {"/opt/zor/bin/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv0);
        // "-V" stands second among the options here, where it must have no effect; if it counted,
        // the call would end the test process.
        char* argv[] = {const_cast<char*>(c.argv0), const_cast<char*>("-v"), const_cast<char*>("-V"), nullptr};
        setInvokeCmd_(3, argv, "banner\n");
        const char* got = getenv("ZOR_INVOKE_CMD");
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.want);
    }
    // No argv: nothing is set and nothing ends.
    unsetenv("ZOR_INVOKE_CMD");
    setInvokeCmd_(0, nullptr, "banner\n");
    EXPECT_EQ(getenv("ZOR_INVOKE_CMD"), nullptr);
}

TEST(SetInvokeCmd, VersionOptionPrintsTheBannerAndExits)
{
    char arg0[] = "/opt/zor/bin/zradmin";
    char optV[] = "-V";
    char* argv[] = {arg0, optV, nullptr};
    // The call runs in a child process, since it ends it. The pattern is matched against the
    // child's standard error and is anchored at both ends, so the banner must be the whole output.
    EXPECT_EXIT(setInvokeCmd_(2, argv, "ZOR 9.1.1 banner\nsecond line\n"), testing::ExitedWithCode(0),
                "^ZOR 9\\.1\\.1 banner\nsecond line\n$");

    // Only exactly "-V" as the first argument.
    char lower[] = "-v";
    char longer[] = "-VV";
    char* other[] = {arg0, lower, optV, nullptr};
    char* other2[] = {arg0, longer, nullptr};
    testing::internal::CaptureStderr();
    setInvokeCmd_(3, other, "banner\n");
    setInvokeCmd_(2, other2, "banner\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(InitDebug, MissingZorConfLogsOneErrorLine)
{
    const testutil::TempDir sysroot("zrcmdinit.");
    const std::string& root = sysroot.path();
    // With ZOR_ENVDIR unset, zor.conf is looked for under SYSTEMROOT, here an empty directory.
    unsetenv("ZOR_ENVDIR");
    setenv("SYSTEMROOT", root.c_str(), 1);
    testing::internal::CaptureStderr();
    const int rc = zr_initdebug("/opt/zor/bin/zradmin");
    // Saved at once, because later calls could change zrerrno before it is checked.
    const int err = zrerrno;
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, 24);
    EXPECT_STREQ(confErrFile, (root + "/zor.conf").c_str());
    // "<date> <pid>:<tid> <level> <version> <message>"
    const std::regex line("^.* [0-9]+:[0-9]+ 3 9\\.1\\.1 _zr_initdebug: initenv_:fopen\\(" + root +
                          "/zor\\.conf\\) failed, No such file or directory\\.\n$");
    // regex_match needs the whole output to fit, and the dot does not match a newline, so a second
    // log line would fail the test.
    EXPECT_TRUE(std::regex_match(out, line)) << out;
    // The same program name gives 1 after a successful start, so a failed one returns before the
    // flag is set.
    EXPECT_EQ(zrPrivPortCaller, 0);
}

TEST(InitDebug, MissingVakConfNamesThatFile)
{
    const testutil::TempDir envDir("zrcmdinit.");
    const std::string& dir = envDir.path();
    // This zor.conf has the required directories but no ZOR_ENABLE_VAK=N, so start-up goes on to
    // look for vak.conf.
    testutil::writeFile(dir + "/zor.conf", "ZOR_CONFDIR=" + dir + "\nZOR_SERVERDIR=" + dir + "\n");
    setenv("ZOR_ENVDIR", dir.c_str(), 1);
    const testutil::TempDir sysroot("zrcmdinit.");
    // An empty SYSTEMROOT directory and no VAK variables make sure that no vak.conf of the machine
    // is found.
    setenv("SYSTEMROOT", sysroot.path().c_str(), 1);
    unsetenv("VAK_ENVDIR");
    unsetenv("VAK_CONFDIR");
    testing::internal::CaptureStderr();
    const int rc = zr_initdebug(nullptr);
    const int err = zrerrno;
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, 113);
    // Built from confErrFile, so the message and the variable must name the same file.
    const std::regex line("^.* 3 9\\.1\\.1 _zr_initdebug: initenv_:fopen\\(" + std::string(confErrFile) +
                          "\\) failed, No such file or directory\\.\n$");
    EXPECT_NE(std::string(confErrFile).find("vak.conf"), std::string::npos) << confErrFile;
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(InitDebug, OtherFailuresAreSilent)
{
    // A zor.conf without the required directories: 25, and no line.
    const testutil::TempDir envDir("zrcmdinit.");
    // The file opens but lacks ZOR_CONFDIR and ZOR_SERVERDIR. The failure shows only in the return
    // value and zrerrno, so a caller has to report it itself.
    testutil::writeFile(envDir.path() + "/zor.conf", "ZOR_ENABLE_VAK=N\n");
    setenv("ZOR_ENVDIR", envDir.path().c_str(), 1);
    testing::internal::CaptureStderr();
    const int rc = zr_initdebug("zradmin");
    const int err = zrerrno;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, 25);
}

TEST(InitDebug, CommandLogUnderTheLogDirectory)
{
    const testutil::TempDir logTree("zrcmdinit.");
    const std::string& logDir = logTree.path();
    const testutil::TempDir conf("zrcmdinit.");
    // No ZOR_CMD_LOG_MASK is given, so ZOR_LOG_MASK decides and lets the debug line below through.
    // The two names in ZOR_DEBUG_CMD must end up joined as bits in zrDebugClass.
    writeZorConf(conf, "ZOR_DEBUG_CMD=\"LC_COMM LC_TRACE\"\nZOR_TIME_CMD=2\nZOR_LOG_MASK=LOG_DEBUG\n");
    setenv("ZOR_CMD_LOGDIR", logDir.c_str(), 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(zr_initdebug("/opt/zor/bin/zradmin"), 0);
    zr_syslog(LOG_DEBUG, "debug line of the command");
    // With a log directory in use, nothing may reach standard error as well.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(zrDebugClass, static_cast<uint32_t>(LC_COMM | LC_TRACE));
    EXPECT_EQ(zrTimingLevel, 2);
    EXPECT_EQ(zrPrivPortCaller, 1);

    std::string name;
    int files = 0;
    if (DIR* d = opendir(logDir.c_str())) {
        while (dirent* e = readdir(d)) {
            // Skips the entries "." and "..", which would otherwise be counted as log files.
            if (e->d_name[0] != '.') {
                name = e->d_name;
                ++files;
            }
        }
        closedir(d);
    }
    // Stops the test unless there is exactly one file, since name is meaningful only then.
    ASSERT_EQ(files, 1);
    // rfind from position 0 can match only at the start, so this is a prefix test. The prefix is
    // the base name of the program path, without its directories.
    EXPECT_EQ(name.rfind("zradmin.log.", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".txt") << name;
    // The 7 is the syslog number of LOG_DEBUG.
    EXPECT_NE(testutil::readFile(logDir + "/" + name).find(" 7 9.1.1 debug line of the command\n"), std::string::npos);
}

TEST(InitDebug, CommandLogOnStandardErrorWithItsOwnMask)
{
    const testutil::TempDir conf("zrcmdinit.");
    // The command's own mask must win: under LOG_DEBUG the warning would pass too, under LOG_ERR
    // only the error does.
    writeZorConf(conf, "ZOR_CMD_LOG_MASK=LOG_ERR\nZOR_LOG_MASK=LOG_DEBUG\n");
    // Without a log directory the command log goes to standard error, where the test captures it.
    unsetenv("ZOR_CMD_LOGDIR");
    testing::internal::CaptureStderr();
    ASSERT_EQ(zr_initdebug("zrcmdtest"), 0);
    zr_syslog(LOG_WARNING, "a warning");
    zr_syslog(LOG_ERR, "an error");
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("a warning"), std::string::npos) << out;
    EXPECT_NE(out.find(" 3 9.1.1 an error\n"), std::string::npos) << out;
    EXPECT_EQ(zrDebugClass, 0u);
}

// The base name must match exactly, so zradmin.exe and zradminx give 0. Here a backslash does
// separate, unlike in setInvokeCmd_. ZOR_AUTH=eauth turns the flag off for zrrun but not for
// zradmin.
TEST(InitDebug, PrivilegedPortsByProgramName)
{
    const testutil::TempDir conf("zrcmdinit.");
    writeZorConf(conf, "");
    const struct {
        const char* name;
        const char* auth;  // ZOR_AUTH or null
        int want;
    } cases[] = {
        {"zradmin", nullptr, 1},       {"c:/zor/bin/zradmin", "eauth", 1}, {"c:\\zor\\bin\\zradmin", nullptr, 1},
        {"zradmin.exe", nullptr, 0},   {"/bin/zrrun", nullptr, 1},         {"zrgrun", nullptr, 1},
        {"zrmakerm", nullptr, 1},      {"ch", nullptr, 1},                 {"zrrun", "eauth", 0},
        {"zrlockhost", nullptr, 0},    {"zradminx", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changes the parameter in memory, so each case has its own ZOR_AUTH while zor.conf stays
        // the same.
        setParamByName_("ZOR_AUTH", c.auth);
        // Cleared so that a 1 from the case before cannot pass for this one's result.
        zrPrivPortCaller = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(zr_initdebug(c.name), 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(zrPrivPortCaller, c.want);
        // Both names must refer to one variable, so setting either changes the other.
        EXPECT_EQ(&zrReservedPortMode, &zrPrivPortCaller);
    }
    zrPrivPortCaller = 0;
    // A null program name is accepted and leaves the flag at 0.
    EXPECT_EQ(zr_initdebug(nullptr), 0);
    EXPECT_EQ(zrPrivPortCaller, 0);
}

// The comparison respects case and length, so VNODE and vnodes do not count.
TEST(VnodeHost, ExactResourceName)
{
    char mg[] = "mg";
    char vnode[] = "vnode";
    char upper[] = "VNODE";
    char longer[] = "vnodes";
    char* withVnode[] = {mg, vnode};
    char* withUpper[] = {mg, upper, longer};
    const struct {
        const char* name;
        int count;
        char** names;
        int want;
    } cases[] = {
        {"mg and vnode", 2, withVnode, 1},
        {"upper case and longer", 3, withUpper, 0},
        {"vnode past the count", 1, withVnode, 0},
        {"no resources", 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostInfo host{};
        // The count bounds the search: with 1, the "vnode" in the second slot of withVnode must
        // not be found.
        host.nResources = c.count;
        host.resources = c.names;
        EXPECT_EQ(isVnodeHost_(&host), c.want);
    }
    EXPECT_EQ(isVnodeHost_(nullptr), 0);
}

namespace {

// Stands in for the resource reader and fails without touching its output arguments.
int failingReader(const hostInfo*, int*, char***)
{
    return -1;
}

}  // namespace

// The record does hold "vnode", so the 0 can come only from the failed read. The return value
// alone cannot tell that from a host without the resource; zrerrno can.
TEST(VnodeHost, UnreadableRecordGivesInternalError)
{
    char vnode[] = "vnode";
    char* names[] = {vnode};
    hostInfo host{};
    host.nResources = 1;
    host.resources = names;
    setHostResourcesFn_(failingReader);
    zrerrno = 0;
    EXPECT_EQ(isVnodeHost_(&host), 0);
    EXPECT_EQ(zrerrno, 83);
    // Null brings back the normal reader. The replacement holds for the process, so it must be
    // undone, and the last check shows that the same record now gives 1.
    setHostResourcesFn_(nullptr);
    EXPECT_EQ(isVnodeHost_(&host), 1);
}
