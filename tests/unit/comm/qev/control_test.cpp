// QEV control requests against the fake QEV (tests/peers/fakeqev.py): what
// restart and shutdown carry for each authentication setting, the credential
// from the stand-in vuzok, a fresh source port per request unless the caller
// keeps the socket, lock and unlock durations and their reply texts, the debug
// request, the request about a host to the master, and the refusal of bad
// live-configuration lists. Host names map to loopback addresses through the
// test's hosts file; each test case runs in its own process.
#include "comm/qev/control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "base/conf/confenv.h"
#include "base/log/errors.h"
#include "comm/auth/auth.h"
#include "nt/identity.h"
#include "nt/posix.h"
#include "tests/unit/comm/extenv.h"

using namespace exttest;

namespace {

// Gives each test its own configuration directory and a fake QEV that works in it. Since qev is
// declared after conf, it is destroyed first, while the directory object it was started from still
// exists.
struct QevEnv : ::testing::Test {
    std::unique_ptr<ConfDir> conf;
    std::unique_ptr<FakeQev> qev;
    // The order matters: the fake needs the directory, its port is known once it runs, and
    // initenv_ must come last so that it reads the file with the port in it. The extra text is
    // further configuration lines, each ending in a newline. ASSERT macros need a function that
    // returns void, so a test sees a failure here through gtest and not through a result.
    void start(const std::string& extra = "")
    {
        setenv("VIRTUAL_HOSTNAME", "hostB", 1);   // the local host is hostB
        conf = std::make_unique<ConfDir>("qevctl", extra);
        qev = std::make_unique<FakeQev>(conf->dir);
        ASSERT_GT(qev->port, 0);
        std::string text = readFile(conf->dir + "/zor.conf");
        writeFile(conf->dir + "/zor.conf", text + "ZOR_QEV_PORT=" + std::to_string(qev->port) + "\n");
        ASSERT_EQ(initenv_(nullptr, nullptr), 0) << zr_errtext();
    }
    // Returns the logged requests of one opcode since the fake started, so counts grow over a
    // test. The comma after the number makes the match exact: without it, 5 would also match 50
    // and 53.
    std::vector<std::string> requests(int opcode)
    {
        return matching(qev->log, {"\"event\": \"request\"", "\"opcode\": " + std::to_string(opcode) + ","});
    }
    // Escapes a backslash and a double quote the way the JSON log shows them, so that a user name
    // such as CORP\carol can be found as CORP\\carol. Other characters pass through unchanged.
    static std::string jsonText(const std::string& s)
    {
        std::string out;
        for (char c : s) {
            if (c == '\\' || c == '"') {
                out.push_back('\\');
            }
            out.push_back(c);
        }
        return out;
    }
};

// One ZOR_AUTH setting, null for unset, and the kind number that the request must carry for it.
struct KindCase {
    const char* zorAuth;
    int kind;
};

}  // namespace

TEST_F(QevEnv, RestartAndShutdownCarryTheCallerAndTheKind)
{
    start();
    setenv("ZRSTUB_VUZOK_OUTPUT", "cred-for-hostB\n", 1);
    char me[256];
    ASSERT_EQ(getZORUser_(me, sizeof me), 0);
    // The setting is matched with its case: "vuzok" gives kind 3, while "Vuzok" is treated like no
    // setting and gives 0.
    const KindCase cases[] = {{nullptr, 0}, {"ident", 1}, {"vuzok", 3}, {"Vuzok", 0}};
    // Rounds finished so far. The fake's log is not cleared between rounds and each round sends
    // one restart and one shutdown, so either opcode must have been logged seen + 1 times.
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zorAuth != nullptr ? c.zorAuth : "(unset)");
        setConf(ZOR_AUTH, c.zorAuth);
        // Drops the client runs of the previous round, so that the number of runs counted below
        // belongs to this setting alone.
        std::remove(conf->log.c_str());
        for (int op : {1, 2}) {
            SCOPED_TRACE(op);
            ASSERT_EQ(zr_qevcontrol("hostB", op), 0) << zr_errtext();
            // Operation 1 travels as opcode 50 and operation 2 as opcode 53.
            const auto reqs = requests(op == 1 ? 50 : 53);
            ASSERT_EQ(reqs.size(), seen + 1);
            const std::string& r = reqs.back();
            EXPECT_NE(r.find("\"host\": \"hostB\""), std::string::npos) << r;
            EXPECT_EQ(jsonInt(r, "uid"), zr::getuid()) << r;
            EXPECT_EQ(jsonInt(r, "gid"), 0) << r;
            EXPECT_NE(r.find("\"user\": \"" + jsonText(me) + "\""), std::string::npos) << r;
            EXPECT_EQ(jsonInt(r, "kind"), c.kind) << r;
            if (c.kind == 3) {
                // The 14 characters of "cred-for-hostB" and the newline after them: the client's
                // output is sent as it is, with nothing trimmed.
                EXPECT_EQ(jsonInt(r, "cred_len"), 15) << r;
                EXPECT_NE(r.find("9d551012055c5897dcbd23fc8029460bc31343179d1f0b840712cb748a2d2b9d"), std::string::npos)
                    << r;
            } else {
                EXPECT_EQ(jsonInt(r, "cred_len"), 0) << r;
            }
        }
        seen += 1;
        const auto runs = matching(conf->log, {"\"prog\": \"vuzok\"", "\"event\": \"start\""});
        if (c.kind == 3) {
            // One client run per request, told the host and who asks whom.
            ASSERT_EQ(runs.size(), 2u);
            for (const auto& run : runs) {
                EXPECT_NE(run.find("\"argv\": [\"-c\", \"hostB\"]"), std::string::npos) << run;
                EXPECT_NE(run.find("\"ZOR_VUZOK_CLIENT\": \"user\""), std::string::npos) << run;
                EXPECT_NE(run.find("\"ZOR_VUZOK_SERVER\": \"qev\""), std::string::npos) << run;
            }
        } else {
            EXPECT_TRUE(runs.empty());
        }
    }
}

// With no credential to send, the call must fail on the client side. The empty log shows that no
// restart went out without one.
TEST_F(QevEnv, EmptyCredentialFailsBeforeSending)
{
    start("ZOR_AUTH=vuzok\n");
    setenv("ZRSTUB_VUZOK_OUTPUT", "", 1);
    zrerrno = 0;
    EXPECT_EQ(zr_qevcontrol("hostB", 1), -1);
    EXPECT_EQ(zrerrno, ZRE_EAUTH);
    EXPECT_TRUE(requests(50).empty());
}

TEST_F(QevEnv, OperationsOutsideTheTableSendNothing)
{
    start();
    // 4 lies between the valid operations 3 and 5 and is refused all the same, so checking the
    // range alone would not be enough.
    for (int op : {0, 4, 6, -1}) {
        SCOPED_TRACE(op);
        zrerrno = 0;
        EXPECT_EQ(zr_qevcontrol("hostB", op), -1);
        EXPECT_EQ(zrerrno, ZRE_BAD_OPCODE);
    }
    // Matches a request of whatever opcode, so a refused operation cannot slip out under an
    // unexpected one.
    EXPECT_TRUE(matching(qev->log, {"\"event\": \"request\""}).empty());
    // A valid neighbour of the refused 4 and 6 shows that the refusals come from the operation and
    // not from a broken setup.
    EXPECT_EQ(zr_qevcontrol("hostB", 5), 0) << zr_errtext();
    EXPECT_EQ(requests(56).size(), 1u);
}

TEST_F(QevEnv, EachControlRequestComesFromAFreshSourcePort)
{
    start();
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(zr_qevcontrol("hostB", 1), 0) << zr_errtext();
    }
    std::set<long long> ports;
    for (const auto& r : requests(50)) {
        ports.insert(jsonInt(r, "sport"));
    }
    // Three different ports also prove that three requests arrived, so no separate count is needed
    // here.
    EXPECT_EQ(ports.size(), 3u);
}

TEST_F(QevEnv, SourcePortKeptWithReuseSetting)
{
    setenv("VAK_REUSE_UDP_SOCKET", "1", 1);
    start();
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(zr_qevcontrol("hostB", 2), 0) << zr_errtext();
    }
    std::set<long long> ports;
    for (const auto& r : requests(53)) {
        ports.insert(jsonInt(r, "sport"));
    }
    // The count has to be checked first, because a single logged request would give one port as
    // well.
    ASSERT_EQ(requests(53).size(), 3u);
    EXPECT_EQ(ports.size(), 1u);
}

TEST_F(QevEnv, LockAndUnlockDurationsAndReplies)
{
    start();
    char me[256];
    ASSERT_EQ(getZORUser_(me, sizeof me), 0);

    // A duration of 0 is not sent as 0: the request carries 77760000 instead, as the first row of
    // the expected table shows.
    ASSERT_EQ(zr_lockhost(0), 0) << zr_errtext();
    zrerrno = 0;
    // The refusal comes from the reply, not from a check in the client, so this request is logged
    // too, with its own 3600.
    EXPECT_EQ(zr_lockhost(3600), -1);
    EXPECT_EQ(zrerrno, ZRE_HOST_LOCKED);
    EXPECT_STREQ(zr_errtext(), "Host already locked");
    ASSERT_EQ(zr_unlockhost(), 0) << zr_errtext();
    zrerrno = 0;
    EXPECT_EQ(zr_unlockhost(), -1);
    EXPECT_EQ(zrerrno, ZRE_HOST_UNLOCKED);
    EXPECT_STREQ(zr_errtext(), "Host was not locked");
    // hostB is the local host here, so this lock succeeds only because the calls above left the
    // host unlocked.
    ASSERT_EQ(lockRemoteHost_(3600, "hostB"), 0) << zr_errtext();
    ASSERT_EQ(unlockRemoteHost_("hostB"), 0) << zr_errtext();

    const auto reqs = requests(51);
    ASSERT_EQ(reqs.size(), 6u);
    struct Want {
        int op;
        long long duration;
    };
    // Six calls, six requests, the two refused ones included. Op 1 is a lock and 0 an unlock. An
    // unlock takes no duration from its caller and carries 77760000.
    const Want want[] = {{1, 77760000}, {1, 3600}, {0, 77760000}, {0, 77760000}, {1, 3600}, {0, 77760000}};
    for (size_t i = 0; i < reqs.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(jsonInt(reqs[i], "op"), want[i].op) << reqs[i];
        EXPECT_EQ(jsonInt(reqs[i], "duration"), want[i].duration) << reqs[i];
        EXPECT_EQ(jsonInt(reqs[i], "uid"), zr::getuid());
        EXPECT_NE(reqs[i].find("\"user\": \"" + jsonText(me) + "\""), std::string::npos) << reqs[i];
        EXPECT_NE(reqs[i].find("\"host\": \"hostB\""), std::string::npos) << reqs[i];
    }
}

TEST_F(QevEnv, DebugRequestCarriesTheSettings)
{
    start();
    debugReq s{};
    s.op = 5;
    s.level = 3;
    s.logClass = 0x208;
    s.options = 0;
    std::snprintf(s.logFileName, sizeof s.logFileName, "%s", "/var/log/qev.dbg");
    // classNames is a plain pointer into this array, which has to stay alive until the request has
    // been sent; the log file name is copied into the struct instead.
    char classes[] = "LC_COMM LC_AUTH";
    s.classNames = classes;
    ASSERT_EQ(zr_qevdebug(&s, "hostB"), 0) << zr_errtext();
    const auto reqs = requests(13);
    ASSERT_EQ(reqs.size(), 1u);
    const std::string& r = reqs[0];
    EXPECT_EQ(jsonInt(r, "level"), 3);
    EXPECT_EQ(jsonInt(r, "logClass"), 0x208);
    // The test sets no such text, yet the request carries a single space in this field.
    EXPECT_NE(r.find("\"spare\": \" \""), std::string::npos) << r;
    EXPECT_NE(r.find("\"logFileName\": \"/var/log/qev.dbg\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"classNames\": \"LC_COMM LC_AUTH\""), std::string::npos) << r;
}

TEST_F(QevEnv, HostRequestGoesToTheMasterAndRefusesCandidates)
{
    start("ZOR_MASTER_LIST=hostA\n");
    zrerrno = 0;
    // hostA is in ZOR_MASTER_LIST, so a request about it is refused before anything is sent, while
    // the same operation on hostB goes through.
    EXPECT_EQ(zr_qevcontrol("hostA", 3), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    EXPECT_TRUE(requests(54).empty());

    ASSERT_EQ(zr_qevcontrol("hostB", 3), 0) << zr_errtext();
    const auto reqs = requests(54);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].find("\"host\": \"hostA\""), std::string::npos) << reqs[0];   // sent to the master
    // The closing brace ties the match to a host at the end of its JSON object, which keeps it
    // apart from the receiving host checked above.
    EXPECT_NE(reqs[0].find("\"host\": \"hostB\"}"), std::string::npos) << reqs[0];  // about hostB
}

// Uses no fixture, since the lists are refused on their contents before a QEV or a configuration
// is needed.
TEST(QevControlCodecs, LiveReconfigurationRefusesBadLists)
{
    char t1[] = "x";
    char* texts[] = {t1, nullptr};
    // Each row differs from {1, 1, texts} in one place: the first number is 0, the second is 0,
    // the texts are null, and the first number is 2.
    liveConfList cases[] = {{0, 1, texts}, {1, 0, texts}, {1, 1, nullptr}, {2, 1, texts}};
    for (auto& c : cases) {
        zrerrno = 0;
        EXPECT_EQ(qevLiveReconfig_(&c), -1);
        EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    }
}
