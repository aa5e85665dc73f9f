// Master candidates over a cluster hosts file, the non-privileged-ports decision
// and its log lines, the port switches, single-parameter access and option words.
// Each test case runs in its own process, so the once-built list and the cached
// answers start fresh.
#include "base/conf/master.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "naming/ns.h"
#include "nt/posix.h"
#include "tests/unit/childexit.h"
#include "tests/unit/testutil.h"

namespace {

using testutil::lines;
using testutil::readFile;

// The host-name service over the fixture's cluster hosts file, and the master list
// text (null: unset) in ZOR_MASTER_LIST with VAK mode off.
void startNaming(const char* list)
{
    // Static, so that the pointer placed in opts stays valid after this function has returned.
    static const std::string hostsDir = std::string(ZOR_SOURCE_DIR) + "/tests/fixtures/hosts-master-candidates";
    nsOptions opts{};
    opts.hostsDir = hostsDir.c_str();
    ns_init_(&opts);
    vakModeFlags[0] = 0;
    // A fatal assertion leaves only this helper, not the test that called it, so the caller
    // carries on even when the list could not be set.
    ASSERT_EQ(setParamByName_("ZOR_MASTER_LIST", list), 0);
}

}  // namespace

TEST(MasterList, DropsLocalhostUnknownAndDuplicateNames)
{
    // Makes this process count as hostb, which is in the list below, so the local host must come
    // out as a candidate.
    setenv("VIRTUAL_HOSTNAME", "hostb.cluster.test", 1);
    // Six words leave two hosts. hostA becomes hosta.cluster.test, which makes the third word a
    // duplicate; both localhost forms and the unresolvable name are dropped; HOSTB becomes
    // hostb.cluster.test. The quotes belong to the stored value and must not end up in a host
    // name.
    startNaming("\"hostA localhost hosta.cluster.test unknownhost.invalid HOSTB localhost.localdomain\"");
    zrerrno = 0;
    ASSERT_EQ(initMasterList_(), 0);
    // Dropped names do not fail the call: it returns 0 with two usable hosts, and only zrerrno
    // tells that something was left out. That is why zrerrno is cleared first.
    EXPECT_EQ(zrerrno, 15);
    ASSERT_EQ(masterListCount_(), 2);
    EXPECT_STREQ(masterListHost_(0), "hosta.cluster.test");
    EXPECT_STREQ(masterListHost_(1), "hostb.cluster.test");
    // Indexes run from 0 to count - 1; anything outside, negative ones included, gives null.
    EXPECT_EQ(masterListHost_(2), nullptr);
    EXPECT_EQ(masterListHost_(-1), nullptr);
    EXPECT_EQ(isLocalMasterCand_(), 1);

    // Look-ups ignore case and the domain part.
    EXPECT_EQ(masterListIndex_("HOSTB"), 1);
    EXPECT_EQ(masterListIndex_("hosta.cluster.test"), 0);
    EXPECT_EQ(masterListIndex_("hostc"), -1);
    EXPECT_EQ(isMasterListHost_(nullptr), 0);
    EXPECT_EQ(isFirstMasterCand_("hostA"), 1);
    EXPECT_EQ(isFirstMasterCand_("hostB"), 0);

    // Built once: a changed list is not read again.
    ASSERT_EQ(setParamByName_("ZOR_MASTER_LIST", "hostC"), 0);
    EXPECT_EQ(initMasterList_(), 0);
    EXPECT_EQ(masterListCount_(), 2);

    // Freeing an entry leaves a hole and does not close up the list. The count stays 2 and hostB
    // is still found, so code that walks the list must expect null entries below the count.
    freeMasterListHost_(0);
    EXPECT_EQ(masterListHost_(0), nullptr);
    EXPECT_EQ(masterListCount_(), 2);
    EXPECT_EQ(isMasterListHost_("hostA"), 0);
    EXPECT_EQ(isMasterListHost_("hostB"), 1);
    freeMasterListHost_(7);  // out of range: nothing happens
}

TEST(MasterList, LocalHostOutsideTheList)
{
    // hostc is known to the naming setup here but is absent from the list. Nothing gets dropped
    // this time, so zrerrno must stay 0.
    setenv("VIRTUAL_HOSTNAME", "hostc.cluster.test", 1);
    startNaming("hostA hostB");
    zrerrno = 0;
    ASSERT_EQ(initMasterList_(), 0);
    EXPECT_EQ(zrerrno, 0);
    EXPECT_EQ(masterListCount_(), 2);
    EXPECT_EQ(isLocalMasterCand_(), 0);
}

TEST(MasterList, OnlyUnusableNamesFailWith10)
{
    struct listCase {
        const char* list;
    };
    // Each list is tried in a child process: the list is built once per process.
    const listCase cases[] = {{"localhost"}, {"localhost.localdomain unknownhost.invalid"}, {"\"\""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            startNaming(c.list);
            const int rc = initMasterList_();
            // Expectations that fail in a child would not reach the parent's results, so the exit
            // status carries the verdict: 0 only if the call failed, zrerrno is 10 and the list is
            // empty.
            testutil::childExit(rc == -1 && zrerrno == 10 && masterListCount_() == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(testutil::childLeakFree(status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST(MasterList, UnsetListMakesEveryHostACandidate)
{
    // An unset list differs from one that is set but holds no names. The quoted empty list above
    // fails with 10, while null succeeds with a count of 0 and makes the local host a candidate.
    // No host is first then, as there is no first entry.
    startNaming(nullptr);
    ASSERT_EQ(initMasterList_(), 0);
    EXPECT_EQ(masterListCount_(), 0);
    EXPECT_EQ(isLocalMasterCand_(), 1);
    EXPECT_EQ(masterListHost_(0), nullptr);
    EXPECT_EQ(isFirstMasterCand_("hostA"), 0);
}

// The decision and its log line, each row in a child process with its own log.
TEST(NonPrivilegedPorts, DecisionAndLogLines)
{
    struct portCase {
        const char* simplifiedWem;  // VAK_SIMPLIFIED_WEM or null
        const char* setting;        // ZOR_NON_PRIVILEGED_PORTS or null
        const char* classes;        // debug classes
        int answer;
        const char* line;           // the expected line's end, or "" for none
    };
    // VAK_SIMPLIFIED_WEM of y or Y decides alone, even against a setting of N, and logs under
    // LC_TRACE. Otherwise the setting decides and logs under LC_COMM. An unset setting answers 1
    // silently. An invalid one also answers 1, but its level 4 line appears even with no debug
    // class on.
    const portCase cases[] = {
        {nullptr, nullptr, "LC_COMM LC_TRACE", 1, ""},
        {"y", "N", "LC_TRACE", 1, "7 1.2.7 nonPrivilegedPorts(): ZOR will use non-privileged ports to communicate"},
        {"Y", nullptr, "LC_COMM", 1, ""},
        {nullptr, "y", "LC_COMM", 1, "7 1.2.7 nonPrivilegedPorts(): ZOR will use non-privileged ports to communicate"},
        {nullptr, "Y", "LC_TRACE", 1, ""},
        {nullptr, "n", "LC_COMM", 0, "7 1.2.7 nonPrivilegedPorts(): ZOR will use privileged ports to communicate"},
        {nullptr, "N", "", 0, ""},
        {nullptr, "maybe", "", 1, "4 1.2.7 nonPrivilegedPorts(): ZOR_NON_PRIVILEGED_PORTS has invalid value."},
        {"N", "maybe", "", 1, "4 1.2.7 nonPrivilegedPorts(): ZOR_NON_PRIVILEGED_PORTS has invalid value."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.simplifiedWem ? c.simplifiedWem : "-") + " " + (c.setting ? c.setting : "-") +
                     " " + c.classes);
        const testutil::TempDir tmp("zrmaster.");
        const std::string& logDir = tmp.path();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Log, parameters and classes must all be in place before the first
            // nonPrivilegedPorts() call, because the decision is made and logged there and then
            // kept.
            zr_openlog("ports", logDir.c_str(), 0, "LOG_DEBUG");
            setParamByName_("VAK_SIMPLIFIED_WEM", c.simplifiedWem);
            setParamByName_("ZOR_NON_PRIVILEGED_PORTS", c.setting);
            setDebugClasses_(c.classes, nullptr);
            const int first = nonPrivilegedPorts();
            // The answer is kept: a changed setting is not read again.
            setParamByName_("ZOR_NON_PRIVILEGED_PORTS", first != 0 ? "N" : "Y");
            const int second = nonPrivilegedPorts();
            // Written at error level so that it appears without any debug class. It proves that
            // the log works in the rows that expect no decision line.
            zr_syslog(LOG_ERR, "end of case");
            // 9 is neither of the two valid answers, so a second call that disagrees with the
            // first shows up as a mismatch in the parent.
            testutil::childExit(first == second ? first : 9);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(testutil::childLeakFree(status));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.answer);

        std::string log;
        if (DIR* d = opendir(logDir.c_str())) {
            while (dirent* e = readdir(d)) {
                if (std::string(e->d_name).rfind("ports.log.", 0) == 0)
                    log = readFile(logDir + "/" + e->d_name);
            }
            closedir(d);
        }
        const std::vector<std::string> got = lines(log);
        // One line is always the closing marker; the decision adds at most one more. The repeated
        // call in the child must therefore log nothing.
        const size_t want = c.line[0] != '\0' ? 2 : 1;
        // Fatal, since got[0] and got.back() below need the lines to exist.
        ASSERT_EQ(got.size(), want) << log;
        if (want == 2) {
            const std::string line = c.line;
            ASSERT_GE(got[0].size(), line.size());
            // Only the end of the line is compared, so whatever the log puts in front of it does
            // not matter.
            EXPECT_EQ(got[0].substr(got[0].size() - line.size()), line);
        }
        EXPECT_NE(got.back().find(" 3 1.2.7 end of case"), std::string::npos);
    }
}

TEST(PortSwitches, PrivilegedPortsOnlyForUidZero)
{
    EXPECT_EQ(privPortOverride_(), 0);
    EXPECT_EQ(privPortForce_(), 0);
    setPrivPortOverride_();
    setPrivPortForce_();
    // The setters take effect only for uid 0, so the expected value depends on who runs the test:
    // 1 for root, 0 for anyone else.
    const int root = zr::getuid() == 0 ? 1 : 0;
    EXPECT_EQ(privPortOverride_(), root);
    EXPECT_EQ(privPortForce_(), root);
}

TEST(QevPort, MirroredAndCachedOnce)
{
    // A result of 0 is not cached. Neither this unset port nor the invalid text below stops 6879
    // from being picked up later.
    EXPECT_EQ(getQevPort_(), 0);
    // Outside VAK mode the ZOR value wins.
    vakModeFlags[0] = 0;
    ASSERT_EQ(setParamByName_("ZOR_QEV_PORT", "not-a-port"), 0);
    ASSERT_EQ(setParamByName_("VAK_QEV_PORT", "6881"), 0);
    EXPECT_EQ(getQevPort_(), 0);
    char buf[16];
    // The text is mirrored as it stands, even when it is no valid port, and replaces the 6881 set
    // before.
    ASSERT_EQ(getParamByName_("VAK_QEV_PORT", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "not-a-port");

    ASSERT_EQ(setParamByName_("ZOR_QEV_PORT", "6879"), 0);
    // The port comes back in network byte order, hence htons.
    EXPECT_EQ(getQevPort_(), htons(6879));
    // In VAK mode the VAK value wins, but the first port stays cached.
    vakModeFlags[0] = 1;
    setVakQevPort_("7000");
    EXPECT_EQ(getQevPort_(), htons(6879));
    // The cached port does not stop the mirroring: the text 7000 still reaches the ZOR name.
    ASSERT_EQ(getParamByName_("ZOR_QEV_PORT", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "7000");
}

TEST(ConfFromQev, GetConfWordAndPermission)
{
    struct confCase {
        int vakMode;
        const char* zorValue;
        const char* vakValue;
        int allowed;
        int want;
    };
    // Outside VAK mode the ZOR value counts, so "no" beats a VAK value of "QEV". In VAK mode the
    // VAK value counts if set, so "file" beats "QEV", and a null one falls back to ZOR. Case is
    // ignored, and without permission the answer is 0 whatever the word.
    const confCase cases[] = {
        {0, "qev", nullptr, 1, 1},  {0, "QEV", "no", 1, 1},    {0, "no", "QEV", 1, 0},
        {1, "no", "Qev", 1, 1},     {1, "QEV", nullptr, 1, 1}, {1, "QEV", "file", 1, 0},
        {0, "QEV", nullptr, 0, 0},  {0, nullptr, nullptr, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vakMode << " " << (c.zorValue ? c.zorValue : "-") << " "
                                        << (c.vakValue ? c.vakValue : "-") << " " << c.allowed);
        vakModeFlags[0] = c.vakMode;
        setParamByName_("ZOR_GET_CONF", c.zorValue);
        setParamByName_("VAK_GET_CONF", c.vakValue);
        setConfFromQevAllowed_(c.allowed);
        EXPECT_EQ(isConfFromQev_(), c.want);
    }
}

TEST(Params, GetAndSetByName)
{
    char buf[8] = "xyz";
    // The return value says whether the name is known, not whether it has a value. An unset
    // parameter gives 1 and empties the buffer.
    EXPECT_EQ(getParamByName_("ZOR_LOGDIR", buf, 4), 1);
    EXPECT_STREQ(buf, "");  // unset
    ASSERT_EQ(setParamByName_("ZOR_LOGDIR", "c:\\logs"), 0);
    std::strcpy(buf, "xyz");
    EXPECT_EQ(getParamByName_("ZOR_LOGDIR", buf, 4), 1);
    EXPECT_STREQ(buf, "");  // too long for 4 bytes
    // The value has 7 characters plus the terminator, so 8 bytes just fit. With 4 bytes the result
    // was empty, not cut short.
    EXPECT_EQ(getParamByName_("ZOR_LOGDIR", buf, 8), 1);
    EXPECT_STREQ(buf, "c:\\logs");
    EXPECT_EQ(getParamByName_("NO_SUCH_KEY", buf, 8), 0);
    EXPECT_EQ(getParamByName_(nullptr, buf, 8), 0);
    EXPECT_EQ(getParamByName_("ZOR_LOGDIR", nullptr, 8), 0);

    EXPECT_EQ(setParamByName_("NO_SUCH_KEY", "x"), -1);
    EXPECT_EQ(setParamByName_(nullptr, "x"), -1);
    // Null unsets the parameter again, and reading it then gives an empty string.
    ASSERT_EQ(setParamByName_("ZOR_LOGDIR", nullptr), 0);
    EXPECT_EQ(getParamByName_("ZOR_LOGDIR", buf, 8), 1);
    EXPECT_STREQ(buf, "");

    EXPECT_EQ(getDcTimeout_(), 5);
    const struct {
        const char* value;
        int want;
    } timeouts[] = {{"12", 12}, {"0", 0}, {"-3", 5}, {"12s", 5}, {"", 5}};
    // 0 is accepted as a timeout, while negative, partly numeric and empty texts give the default
    // of 5. The value is read afresh on each call.
    for (const auto& t : timeouts) {
        SCOPED_TRACE(t.value);
        setParamByName_("ZOR_DC_TIMEOUT", t.value);
        EXPECT_EQ(getDcTimeout_(), t.want);
    }
    EXPECT_EQ(isDcConfigured_(), 0);
    setParamByName_("ZOR_KELMAR_INSTALL_DIR", "/opt/kelmar");
    // The install directory alone is enough to count as configured; the configuration directory is
    // still null.
    EXPECT_EQ(isDcConfigured_(), 1);
    EXPECT_STREQ(getKelmarInstallDir_(), "/opt/kelmar");
    EXPECT_EQ(getDcConfDir_(), nullptr);

    // Null only asks for the current value: null before anything was set, and later the stored
    // text, unchanged.
    EXPECT_EQ(setUserDomain_(nullptr), nullptr);
    EXPECT_STREQ(setUserDomain_("DOM1 DOM2"), "DOM1 DOM2");
    EXPECT_STREQ(setUserDomain_(nullptr), "DOM1 DOM2");
}

TEST(ReaderSwitches, VakDaemonNeedsVakMode)
{
    vakModeFlags[0] = 1;
    EXPECT_EQ(isVakDaemon_(), 0);
    setVakDaemon_();
    EXPECT_EQ(isVakDaemon_(), 1);
    vakModeFlags[0] = 0;
    EXPECT_EQ(isVakDaemon_(), 0);
    // Back in VAK mode first, so that the final 0 comes from clearing the switch and not from the
    // mode.
    vakModeFlags[0] = 1;
    clearVakDaemon_();
    EXPECT_EQ(isVakDaemon_(), 0);
}

TEST(IPv6Switch, FirstLetterDecides)
{
    // Only the first character counts, in either case. A leading blank is not skipped, so " y"
    // means off, as do empty and null.
    const struct {
        const char* text;
        int want;
    } cases[] = {{"yes", 1}, {"Y", 1}, {"no", 0}, {"", 0}, {nullptr, 0}, {" y", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        setIPv6FromConf_(c.text);
        EXPECT_EQ(ipv6Enabled_(), c.want);
    }
}

TEST(OptionWords, BitsOfTheWords)
{
    // 0x8000 is on by default and no_host_rusage takes it away, which leaves just 0x400 in the
    // fourth row. The other known words add their bits, so the fifth row gives 0x9100. Case is
    // ignored, blanks and tabs separate words, and unknown words change nothing. A word must match
    // in full: SHORT_PIDLISTX does not set 0x1.
    const struct {
        const char* text;
        int want;
    } cases[] = {
        {nullptr, 0x8000},
        {"", 0x8000},
        {"short_pidlist PAM_DOK_PING_ENH", 0x8000 | 0x1 | 0x4000},
        {"TASK_MEMLIMIT no_host_rusage unknown", 0x400},
        {"  ZRQ_HCLOSE_BY_DOK\tZRQ_POE_ALLOCATION  ", 0x8000 | 0x1000 | 0x100},
        {"SHORT_PIDLISTX", 0x8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        EXPECT_EQ(optionWordsToBits_(c.text), c.want);
    }
}
