// Password registration against the fake QEV: the master candidates and
// their order, the Windows server hosts' check with its rounds, storage,
// fetch with its retries, removal with an external-program credential, and
// the password prompt of the job-session display fed from a pipe.
#include "comm/qev/pwregister.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "comm/qev/state.h"
#include "nt/pwcipher.h"
#include "nt/usercontext.h"
#include "tests/unit/childexit.h"
#include "tests/unit/comm/qevfake.h"
#include "tests/unit/nt/pwtestkeys.h"
#include "win/logon.h"
#include "win/privilege.h"

namespace {

using qevtest::FakeQev;

// A made-up stored text (DES form characters).
const std::string storedText(32, '!');

int pauses = 0;
void countPause(int ms)
{
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, 1000);
    ++pauses;
}

std::string cluster(const std::string& rules, const std::string& hostl = R"("server": true, "type": "NTX64")")
{
    return R"({"cluster": "pwcl", "master": "hosta", "types": ["LINUX", "NTX64"],
      "passwords": {"CORP\\alice": ")" + storedText + R"("},
      "hosts": [
        {"name": "hosta", "addr": "127.0.0.2", "role": "master", "type": "NTX64", "server": true},
        {"name": "hostb", "addr": "127.0.0.3", "role": "slave", "type": "NTX64", "server": false},
        {"name": "hostc", "addr": "127.0.0.4", "role": "slave", "type": "NTX64", "server": true,
         "fields": {"valueB": 0}},
        {"name": "hostd", "addr": "127.0.0.5", "role": "slave", "type": "NTX64", "server": true},
        {"name": "hostl", "addr": "127.0.0.1", "role": "slave", )" + hostl + R"(}],
      "rules": )" + rules + "}";
}

void startCluster(FakeQev& fake, const std::string& rules, const std::string& extraConf = "",
                  const std::string& hostl = R"("server": true, "type": "NTX64")")
{
    ASSERT_TRUE(fake.start(cluster(rules, hostl)));
    fake.writeHosts({{"127.0.0.2", "hosta"}, {"127.0.0.3", "hostb"}, {"127.0.0.4", "hostc"},
                     {"127.0.0.5", "hostd"}, {"127.0.0.1", "hostl"}});
    fake.writeConf("hostl", "ZOR_MASTER_LIST=\"hosta hostb hostc\"\n" + extraConf);
    setPasswdPauseFn_(countPause);
    pauses = 0;
}

std::vector<std::string> hostsOf(const std::vector<qevtest::LogEntry>& reqs)
{
    std::vector<std::string> out;
    for (const auto& e : reqs)
        out.push_back(e.host);
    return out;
}

}  // namespace

TEST(PwRegister, CandidatesFromTheVakListWhenSet)
{
    struct Case {
        const char* vak;
        const char* zor;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"v1 v2 v3", "z1", {"v1", "v2", "v3"}},
        {"  v1  ", nullptr, {"v1"}},
        {nullptr, "z1 z2", {"z1", "z2"}},
        {"", "z1", {}},
        {nullptr, nullptr, {}},
    };
    unsetenv("ZOR_ENVDIR");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vak != nullptr ? c.vak : "(unset)");
        testutil::setEnv("VAK_MASTER_LIST", c.vak);
        testutil::setEnv("ZOR_MASTER_LIST", c.zor);
        resetMasterCandHosts_();
        int n = -1;
        char** list = getMasterCandHosts(&n);
        std::vector<std::string> got;
        if (list != nullptr) {
            for (int i = 0; i < n; ++i)
                got.emplace_back(list[i]);
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(list != nullptr, !c.want.empty());
    }
    resetMasterCandHosts_();
}

TEST(PwRegister, CheckEndsAtOnceOnAWrongPasswordFromTheLocalServer)
{
    FakeQev fake;
    startCluster(fake, R"([{"host": "hostl", "request": 28, "reply": 29}])");
    EXPECT_EQ(checkPassword("CORP\\alice", storedText.c_str()), ZRE_BAD_PASSWD);
    EXPECT_EQ(zrerrno, ZRE_BAD_PASSWD);
    EXPECT_EQ(hostsOf(fake.requests(QEV_PASSWD_SET)), (std::vector<std::string>{"hostl"}));
    // The requirement: the default Windows types and the local host.
    const auto info = fake.requests(QEV_HOST_INFO);
    ASSERT_FALSE(info.empty());
    EXPECT_NE(info[0].line.find("\"requirement\": \"type==NTX86||type==NTX64||type==NTIA64||type==local\""),
              std::string::npos)
        << info[0].line;
    // The text travels in both fields, NUL-padded, and is logged as a digest only.
    const auto check = fake.requests(QEV_PASSWD_SET)[0].line;
    EXPECT_NE(check.find("\"user\": \"CORP\\\\alice\""), std::string::npos) << check;
    EXPECT_NE(check.find("\"field1_text_len\": 32"), std::string::npos);
    EXPECT_NE(check.find("\"field2_text_len\": 32"), std::string::npos);
    EXPECT_EQ(testutil::readFile(fake.logPath).find(storedText), std::string::npos);
}

TEST(PwRegister, CheckWalksTheOtherServersLastFirst)
{
    FakeQev fake;
    // The local server fails with another error, and so do hostd and hostc.
    startCluster(fake, R"([{"host": "hostl", "request": 28, "reply": 6},
                          {"host": "hostd", "request": 28, "reply": 6},
                          {"host": "hostc", "request": 28, "reply": 6}])",
                 "ZOR_WINDOWS_HOST_TYPES=\"NTX64 W2\"\n");
    EXPECT_EQ(checkPassword("CORP\\alice", storedText.c_str()), 0);
    // hostl first (the local server), then from the last record: hostl again,
    // hostd, then hosta succeeds; hostc (second value 0) and hostb (no server)
    // are never asked.
    EXPECT_EQ(hostsOf(fake.requests(QEV_PASSWD_SET)),
              (std::vector<std::string>{"hostl", "hostl", "hostd", "hosta"}));
    const auto info = fake.requests(QEV_HOST_INFO);
    ASSERT_FALSE(info.empty());
    EXPECT_NE(info[0].line.find("\"requirement\": \"type==NTX64||type==W2||type==local\""), std::string::npos)
        << info[0].line;
}

TEST(PwRegister, CheckRoundsOfTimeOuts)
{
    FakeQev fake;
    // The local host is no server; hosta alone is eligible and never answers.
    startCluster(fake, R"([{"host": "hosta", "request": 28, "drop": true},
                          {"host": "hostd", "request": 28, "reply": 6}])",
                 "", R"("server": false, "type": "NTX64")");
    EXPECT_EQ(checkPassword("CORP\\alice", storedText.c_str()), ZRE_TIME_OUT);
    // Seven rounds, each from the last record: hostd (refuses), hosta (times out).
    std::vector<std::string> want;
    for (int round = 0; round < 7; ++round) {
        want.push_back("hostd");
        want.push_back("hosta");
    }
    EXPECT_EQ(hostsOf(fake.requests(QEV_PASSWD_SET)), want);
}

TEST(PwRegister, UpdateSkipsAServerWithoutSecondValueAndAsksANonServer)
{
    FakeQev fake;
    startCluster(fake, R"([{"host": "hostb", "request": 31, "reply": 6}])");
    EXPECT_EQ(updatePassword("CORP\\alice", storedText.c_str(), "second"), 0);
    // hostc (server, second value 0) is skipped; hostb (no server) is asked.
    EXPECT_EQ(hostsOf(fake.requests(QEV_PASSWD_DEL)), (std::vector<std::string>{"hostb", "hosta"}));
    const auto line = fake.requests(QEV_PASSWD_DEL).back().line;
    EXPECT_NE(line.find("\"field2_text_len\": 6"), std::string::npos) << line;
    // A text that does not fit its 64-byte field is refused, not cut or sent.
    EXPECT_EQ(updatePassword("CORP\\alice", std::string(80, '!').c_str(), nullptr), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    EXPECT_EQ(fake.requests(QEV_PASSWD_DEL).size(), 2u);
    EXPECT_EQ(checkPassword("CORP\\alice", std::string(65, '!').c_str()), ZRE_BAD_ARGS);
}

TEST(PwRegister, GetPasswordRoundsAndTheStoredText)
{
    FakeQev fake;
    startCluster(fake, R"([{"host": "hostc", "request": 27, "drop": 1}])", "ZOR_GETPASSWD_RETRY_COUNT=0\n");
    // hostc's time-out, then hostb has the text.
    char* text = getPassword("CORP\\alice");
    ASSERT_NE(text, nullptr) << zrerrno;
    EXPECT_EQ(std::string(text), storedText);
    std::free(text);
    EXPECT_EQ(getPassword("CORP\\nobody"), nullptr);
    EXPECT_EQ(zrerrno, ZRE_NO_PASSWD_ENT);
    EXPECT_EQ(hostsOf(fake.requests(QEV_PASSWD_GET)), (std::vector<std::string>{"hostc", "hostb", "hostc"}));
    EXPECT_EQ(pauses, 0);
}

TEST(PwRegister, GetPasswordOneRoundWithRetryCountZero)
{
    FakeQev fake;
    startCluster(fake, R"([{"host": "*", "request": 27, "drop": true}])", "ZOR_GETPASSWD_RETRY_COUNT=0\n");
    EXPECT_EQ(getPassword("CORP\\alice"), nullptr);
    EXPECT_EQ(zrerrno, ZRE_TIME_OUT);
    EXPECT_EQ(fake.requests(QEV_PASSWD_GET).size(), 3u);
    EXPECT_EQ(pauses, 0);
}

TEST(PwRegister, GetPasswordSixRoundsByDefault)
{
    FakeQev fake;
    startCluster(fake, R"([{"host": "*", "request": 27, "drop": true}])");
    setenv("ZOR_MASTER_LIST", "hosta", 1);   // one candidate keeps the rounds short
    EXPECT_EQ(getPassword("CORP\\alice"), nullptr);
    EXPECT_EQ(zrerrno, ZRE_TIME_OUT);
    EXPECT_EQ(fake.requests(QEV_PASSWD_GET).size(), 6u);
    EXPECT_EQ(pauses, 5);
}

TEST(PwRegister, RemoveCarriesTheExternalCredential)
{
    FakeQev fake;
    const std::string standin = std::string(ZOR_SOURCE_DIR) + "/tests/peers/bin";
    startCluster(fake, R"([{"host": "hostb", "request": 29, "reply": 6}])",
                 "ZOR_SERVERDIR=" + standin + "\nZOR_AUTH=vuzok\n");
    setenv("ZRSTUB_VUZOK_OUTPUT", "made-up-credential", 1);
    EXPECT_EQ(removePassword("CORP\\alice"), 0);
    const auto reqs = fake.requests(QEV_PASSWD_AUTH);
    EXPECT_EQ(hostsOf(reqs), (std::vector<std::string>{"hostb", "hosta"}));
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs.back().line.find("\"kind\": 3"), std::string::npos) << reqs.back().line;
    EXPECT_EQ(testutil::readFile(fake.logPath).find("made-up-credential"), std::string::npos);
}

// getJobSessionPasswd_ in a child whose standard input is a pipe holding
// `input`; its result, standard output and standard error.
struct SessionRun {
    int rc = -1;
    std::string out;
    std::string err;
    std::string password;
};

SessionRun runSession(const std::string& dir, const std::string& input)
{
    SessionRun run;
    int in[2];
    EXPECT_EQ(pipe(in), 0);
    const std::string outPath = dir + "/session.out";
    const std::string errPath = dir + "/session.err";
    const std::string pwPath = dir + "/session.pw";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        freopen(outPath.c_str(), "w", stdout);
        testutil::keepCaseStderr();
        freopen(errPath.c_str(), "w", stderr);
        char buf[128];
        const int rc = getJobSessionPasswd_(buf, sizeof buf);
        std::fflush(stdout);
        std::fflush(stderr);
        if (rc == 0)
            testutil::writeFile(pwPath, buf);
        testutil::childExit(rc);
    }
    close(in[0]);
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(testutil::childLeakFree(status));
    run.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = testutil::readFile(outPath);
    run.err = testutil::readFile(errPath);
    run.password = testutil::readFile(pwPath);
    return run;
}

TEST(PwRegister, JobSessionPasswordFromAPipe)
{
    const std::string prompt = "\nType in your password to display the job's session:\n";
    struct Case {
        const char* name;
        const char* rules;
        std::string input;
        int rc;
        std::string out;
        std::string err;
    };
    const std::string wrong = "\nZOR cannot authenticate your password. Try typing your password again.\n";
    const Case cases[] = {
        {"31 characters", "[]", std::string(31, 'p') + "\n", 0, prompt + "Your password is saved in ZOR.\n", ""},
        {"32 characters", "[]", std::string(32, 'p') + "\n", 1, prompt,
         "\nPassword is too long, maximum length is <31> characters.\n"},
        {"three wrong tries", R"([{"host": "hostl", "request": 28, "reply": 29}])", "one\ntwo\nthree\n", 1, prompt,
         wrong + wrong + wrong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeQev fake;
        startCluster(fake, c.rules);
        testutil::TempDir keys("pwsession");
        pwtest::adminRoot(keys.path());
        pwtest::writeKeys(keys.path());
        const SessionRun run = runSession(fake.dir, c.input);
        EXPECT_EQ(run.rc, c.rc);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        if (c.rc == 0) {
            EXPECT_EQ(run.password, std::string(31, 'p'));
            EXPECT_EQ(fake.requests(QEV_PASSWD_DEL).size(), 1u);
        }
        EXPECT_EQ(testutil::readFile(fake.logPath).find("ppppp"), std::string::npos);
    }
}

TEST(PwRegister, JobSessionPasswordOnATerminalIsNotEchoed)
{
    FakeQev fake;
    startCluster(fake, "[]");
    testutil::TempDir keys("pwsession");
    pwtest::adminRoot(keys.path());
    pwtest::writeKeys(keys.path());
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before {};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_lflag & ECHO, 0u);
    const std::string outPath = fake.dir + "/tty.out";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, 0);
        close(master);
        freopen(outPath.c_str(), "w", stdout);
        testutil::keepCaseStderr();
        freopen("/dev/null", "w", stderr);
        char buf[64];
        testutil::childExit(getJobSessionPasswd_(buf, sizeof buf));
    }
    // Type only once the routine has switched the echo off.
    struct termios now {};
    bool echoOff = false;
    for (int i = 0; i < 400 && !echoOff; ++i) {
        tcgetattr(slave, &now);
        echoOff = (now.c_lflag & ECHO) == 0;
        if (!echoOff)
            usleep(25000);
    }
    EXPECT_TRUE(echoOff);
    const std::string typed = "tty-typed-pw\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(testutil::childLeakFree(status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    tcgetattr(slave, &now);
    EXPECT_NE(now.c_lflag & ECHO, 0u);   // echo is back
    // Nothing of the password came back on the terminal.
    std::string echoed;
    struct pollfd p = {master, POLLIN, 0};
    while (poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0) {
        char buf[256];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        echoed.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(echoed.find("tty-typed-pw"), std::string::npos) << echoed;
    EXPECT_NE(testutil::readFile(outPath).find("Your password is saved in ZOR.\n"), std::string::npos);
    close(master);
    close(slave);
}

// The stand-in's account store with the user's digest, the test keys, and no
// password file (a text can only come from the cluster); starts the fake with
// the DES text of .\daemon's password and `rules`. Without root the running uid
// is named an administrator so the test's key file passes.
void startSwitchCluster(FakeQev& fake, const testutil::TempDir& state, const std::string& rules)
{
    ASSERT_TRUE(state.ok());
    setenv("ZORWIN_ROOT", state.path().c_str(), 1);
    std::ofstream accounts(state.path() + "/accounts");
    accounts << "local daemon 1 password=" << win::passwordDigest_("fake-daemon") << "\n";
    if (::geteuid() != 0)
        accounts << "adminuid " << ::geteuid() << "\n";
    accounts.close();
    pwtest::writeKeys(state.path());
    setenv("ZOR_PASSWD_DIR", (state.path() + "/nopasswd").c_str(), 1);
    char* text = encryptPasswd_("fake-daemon");
    ASSERT_NE(text, nullptr);
    std::string stored;  // as a JSON string: the text may hold '"' and '\\'
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\')
            stored += '\\';
        stored += *p;
    }
    std::free(text);
    ASSERT_TRUE(fake.start(R"({"cluster": "pwcl", "master": "hosta", "types": ["LINUX", "NTX64"],
      "passwords": {".\\daemon": ")" + stored + R"("},
      "hosts": [
        {"name": "hosta", "addr": "127.0.0.2", "role": "master", "type": "NTX64", "server": true},
        {"name": "hostl", "addr": "127.0.0.1", "role": "slave", "type": "NTX64", "server": true}],
      "rules": )" + rules + "}"));
    fake.writeHosts({{"127.0.0.2", "hosta"}, {"127.0.0.1", "hostl"}});
    fake.writeConf("hostl", "ZOR_MASTER_LIST=hosta\nZOR_GETPASSWD_RETRY_COUNT=0\n");
    setenv("ZOR_MASTER_LIST", "hosta", 1);
    ASSERT_EQ(zr_openlog("pwswitch", state.path().c_str(), 0, "LOG_DEBUG"), 0);
    setPasswdPauseFn_(countPause);
}

// The users named by the fake's password requests, in order.
std::vector<std::string> fetchedUsers(const FakeQev& fake)
{
    std::vector<std::string> out;
    for (const auto& e : fake.requests(QEV_PASSWD_GET))
        out.push_back(e.host + " " + qevtest::strField(e.line, "user"));
    return out;
}

// The user switching takes the cluster's stored text through its registration
// point (the QEV client installed it): the text of request 27 is decoded and
// logs the user on; a user without an entry gets 92 and no logon.
TEST(PwRegister, UserSwitchTakesTheClusterText)
{
    testutil::TempDir state("pwswitch");
    FakeQev fake;
    startSwitchCluster(fake, state, "[]");
    const unsigned long logons = win::logonUserCalls_();
    ASSERT_EQ(procChangeUser_(".\\daemon"), 0) << testutil::readFile(getLogPath_());
    EXPECT_EQ(win::logonUserCalls_(), logons + 1);
    char name[64];
    win::DWORD size = sizeof name;
    ASSERT_TRUE(win::GetUserNameA(name, &size));
    EXPECT_STREQ(name, "daemon");
    resetUserContext_();
    EXPECT_EQ(procChangeUser_(".\\bin"), ZRE_NO_PASSWD);
    EXPECT_EQ(win::logonUserCalls_(), logons + 1) << "no logon without a text";
    EXPECT_EQ(fetchedUsers(fake), (std::vector<std::string>{"hosta .\\\\daemon", "hosta .\\\\bin"}));
    const std::string logText = testutil::readFile(getLogPath_());
    EXPECT_NE(logText.find("procChangeUser_: Unable to get passwd entry for user <.\\bin>"), std::string::npos)
        << logText;
    EXPECT_EQ(logText.find("fake-daemon"), std::string::npos);
    clearLogPath_();
    resetUserContext_();
}

// A cluster that does not answer: the switch gives the cluster's error.
TEST(PwRegister, UserSwitchGivesTheClusterError)
{
    testutil::TempDir state("pwswitch");
    FakeQev fake;
    startSwitchCluster(fake, state, R"([{"host": "*", "request": 27, "drop": true}])");
    const unsigned long logons = win::logonUserCalls_();
    EXPECT_EQ(procChangeUser_(".\\daemon"), ZRE_TIME_OUT);
    EXPECT_EQ(win::logonUserCalls_(), logons);
    EXPECT_EQ(fetchedUsers(fake), std::vector<std::string>{"hosta .\\\\daemon"});
    EXPECT_NE(testutil::readFile(getLogPath_()).find("procChangeUser_: Unable to get passwd entry for user <.\\daemon>"),
              std::string::npos);
    clearLogPath_();
    resetUserContext_();
}
