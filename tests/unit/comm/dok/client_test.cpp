// The DOK client against the fake DOK (tests/peers/fakedok.py): the port it
// picks, what a connection's first request carries for each authentication
// setting, the control request's reply codes and failures, the shared
// connection of two names of a host, the reference-code counter, the reserved
// socket pool across batches, and the debug request. Host names map to
// loopback addresses through the test's hosts file; each test case runs in its
// own process.
#include "comm/dok/client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "base/conf/cmdinit.h"
#include "base/conf/confenv.h"
#include "base/log/errors.h"
#include "comm/dok/hostconn.h"
#include "comm/net/socket.h"
#include "tests/unit/comm/dokfake.h"

using namespace exttest;
using namespace doktest;

namespace {

struct DokEnv : ::testing::Test {
    std::unique_ptr<ConfDir> conf;
    std::unique_ptr<FakeDok> dok;
    // The configuration directory with the hosts above, the fake DOK (on
    // `port`, 0 for a free one) and zor.conf naming its port unless
    // `portKey` is false.
    void start(const std::string& rules = "[]", const std::string& extra = "", int port = 0, bool portKey = true,
               bool strict = false)
    {
        setenv("VIRTUAL_HOSTNAME", "hostA", 1);
        conf = std::make_unique<ConfDir>("dokcli", "ZOR_DOK_TIMEOUT=1\n" + extra);
        writeFile(conf->dir + "/hosts", hostsFile);
        dok = std::make_unique<FakeDok>(conf->dir, rules, port, strict);
        ASSERT_GT(dok->port, 0);
        if (portKey) {
            const std::string text = readFile(conf->dir + "/zor.conf");
            writeFile(conf->dir + "/zor.conf", text + "ZOR_DOK_PORT=" + std::to_string(dok->port) + "\n");
        }
        ASSERT_EQ(initenv_(nullptr, nullptr), 0) << zr_errtext();
    }
};

double secondsOf(const std::function<void()>& fn)
{
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The inode of an open descriptor, 0 when it is not open.
ino_t inodeOf(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The inodes of every open descriptor of the process.
std::set<ino_t> openInodes()
{
    std::set<ino_t> out;
    for (int fd = 0; fd < 1024; fd++) {
        const ino_t ino = inodeOf(fd);
        if (ino != 0) {
            out.insert(ino);
        }
    }
    return out;
}

int localPort(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) {
        return -1;
    }
    return ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

TEST_F(DokEnv, PortFromTheConfiguration)
{
    start();
    struct Case {
        const char* port;
        int want;
    };
    const Case cases[] = {{"0", ZRE_DOK_NOT_REG}, {"abc", ZRE_DOK_NOT_REG}, {"70000", ZRE_DOK_NOT_REG}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        setConf(ZOR_DOK_PORT, c.port);
        zrerrno = 0;
        EXPECT_EQ(zr_initrex(3, 0), -1);
        EXPECT_EQ(zrerrno, c.want);
        // Without a port no connection is made.
        EXPECT_EQ(zr_connect("hostA"), -1);
        EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    }
    EXPECT_TRUE(dok->events("connect").empty());
    setConf(ZOR_DOK_PORT, std::to_string(dok->port).c_str());
    EXPECT_EQ(zr_initrex(3, 0), 3);
    EXPECT_EQ(zr_dokcontrol("hostA", 1, 0), 0) << zr_errtext();
}

TEST_F(DokEnv, DebugKeyAloneGivesPort36002)
{
    start("[]", "ZOR_DOK_DEBUG=1\n", dokDebugPort, false);
    ASSERT_EQ(dok->port, dokDebugPort);
    ASSERT_EQ(zr_initrex(0, 0), 0);
    EXPECT_EQ(zr_dokcontrol("hostA", 2, 0), 0) << zr_errtext();
    EXPECT_EQ(dok->requests(7).size(), 1u);
}

TEST_F(DokEnv, FirstRequestOfAConnectionCarriesTheCallerAndTheSubmissionData)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "reserved source ports: root only";
    start();
    setenv("ZRSTUB_DQIPA_OUTPUT", "dqipa-data\n", 1);
    setenv("ZRSTUB_VUZOK_OUTPUT", "cred-for-dok\n", 1);
    struct Case {
        const char* host;
        const char* zorAuth;
        int kind;
    };
    const Case cases[] = {{"hostA", nullptr, 0}, {"hostB", "ident", 1}, {"hostC", "vuzok", 3}};
    zrReservedPortMode = 1;   // as the command start-up sets it
    ASSERT_EQ(zr_initrex(3, 0), 3);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.host);
        setConf(ZOR_AUTH, c.zorAuth);
        ASSERT_EQ(zr_dokcontrol(c.host, 1, 0), 0) << zr_errtext();
        const auto conns = dok->requests(1);
        ASSERT_EQ(conns.size(), i + 1);
        const std::string& r = conns.back();
        EXPECT_NE(r.find("\"host\": \"" + std::string(c.host) + "\""), std::string::npos) << r;
        EXPECT_EQ(jsonInt(r, "kind"), c.kind) << r;
        EXPECT_NE(r.find("\"data\": \"dqipa-data\\n\""), std::string::npos) << r;
        EXPECT_EQ(jsonInt(r, "option"), 0) << r;
        if (i == 0) {
            EXPECT_EQ(jsonInt(r, "refcode"), 0) << r;   // the process's first request
        }
        if (c.kind == 3) {
            EXPECT_EQ(jsonInt(r, "cred_len"), 13) << r;
        }
        if (c.zorAuth == nullptr) {
            // Reserved ports need root: the test runs as root.
            const long long sport = jsonInt(r, "sport");
            EXPECT_GE(sport, 512) << r;
            EXPECT_LE(sport, 1023) << r;
        }
    }
    const auto dqipa = matching(conf->log, {"\"prog\": \"dqipa\"", "\"event\": \"start\""});
    ASSERT_EQ(dqipa.size(), 3u);
    for (const auto& run : dqipa) {
        EXPECT_NE(run.find("\"RUN_FOR_CON_DOK\": \"yes\""), std::string::npos) << run;
    }
    const auto vuzok = matching(conf->log, {"\"prog\": \"vuzok\"", "\"event\": \"start\""});
    ASSERT_EQ(vuzok.size(), 1u);
    EXPECT_NE(vuzok[0].find("\"ZOR_VUZOK_SERVER\": \"dok\""), std::string::npos) << vuzok[0];
    EXPECT_NE(vuzok[0].find("\"argv\": [\"-c\", \"hostc\"]"), std::string::npos) << vuzok[0];
    // The marker is put back empty after each run.
    const char* after = getenv("RUN_FOR_CON_DOK");
    ASSERT_NE(after, nullptr);
    EXPECT_STREQ(after, "");
}

TEST_F(DokEnv, ControlReplyCodes)
{
    start("[{\"host\": \"hostA\", \"request\": 7, \"count\": 1, \"reply\": 38},"
          " {\"host\": \"hostA\", \"request\": 7, \"count\": 1, \"reply\": 1},"
          " {\"host\": \"hostA\", \"request\": 7, \"count\": 1, \"reply\": 14},"
          " {\"host\": \"hostA\", \"request\": 7, \"count\": 1, \"reply\": 21}]");
    ASSERT_EQ(zr_initrex(0, 0), 0);
    struct Case {
        int reply;
        int rc;
        int err;
        size_t connects;   // connects seen so far: a failure drops the connection
    };
    const Case cases[] = {{38, 0, 0, 1}, {1, -1, 10001, 1}, {14, -1, 10014, 2}, {21, -1, ZRE_NOZOR_HOST, 3},
                          {0, 0, 0, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        zrerrno = 0;
        EXPECT_EQ(zr_dokcontrol("hostA", 3, 250), c.rc);
        EXPECT_EQ(zrerrno, c.err);
        EXPECT_EQ(dok->events("connect").size(), c.connects);
    }
    const auto ctrl = dok->requests(7);
    ASSERT_EQ(ctrl.size(), 5u);
    EXPECT_NE(ctrl[0].find("\"body\": {\"op\": 3, \"value\": 250}"), std::string::npos) << ctrl[0];
    EXPECT_EQ(dok->waitEvents("close", 3).size(), 3u);
    EXPECT_EQ(dokReplyCode(-1), 9999);   // the comparison is unsigned: a negative code has no row
}

TEST_F(DokEnv, BadOperationKeepsTheConnection)
{
    start();
    ASSERT_EQ(zr_initrex(0, 0), 0);
    for (int op : {0, 5}) {
        SCOPED_TRACE(op);
        zrerrno = 0;
        EXPECT_EQ(zr_dokcontrol("hostB", op, 0), -1);
        EXPECT_EQ(zrerrno, ZRE_BAD_OPCODE);
    }
    // The connect request was acknowledged and nothing else was sent.
    EXPECT_EQ(dok->requests(1).size(), 1u);
    EXPECT_TRUE(dok->requests(7).empty());
    EXPECT_EQ(zr_dokcontrol("hostB", 4, 0), 0) << zr_errtext();
    EXPECT_EQ(dok->events("connect").size(), 1u);
    EXPECT_TRUE(dok->events("close").empty());
}

TEST_F(DokEnv, NoAcknowledgementInTimeClosesAndTheNextCallConnectsAnew)
{
    start("[{\"host\": \"hostA\", \"request\": 1, \"count\": 1, \"noreply\": true}]");
    ASSERT_EQ(zr_initrex(0, 0), 0);
    ASSERT_GE(zr_connect("hostA"), 0) << zr_errtext();
    zrerrno = 0;
    const double took = secondsOf([] { EXPECT_EQ(zr_dokcontrol("hostA", 1, 0), -1); });
    EXPECT_EQ(zrerrno, ZRE_TIME_OUT);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 4.0);
    const auto closes = dok->waitEvents("close", 1);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_NE(closes[0].find("\"by\": \"peer\""), std::string::npos);
    EXPECT_EQ(hostConnExists_("hostA"), 0);
    EXPECT_EQ(zr_dokcontrol("hostA", 1, 0), 0) << zr_errtext();
    EXPECT_EQ(dok->events("connect").size(), 2u);
}

TEST_F(DokEnv, StraysTaskMessagesAndPiecemealReplies)
{
    start("[{\"host\": \"hostA\", \"request\": 7, \"count\": 1, \"stray\": true},"
          " {\"host\": \"hostA\", \"request\": 7, \"count\": 1, \"task_msg\": true},"
          " {\"host\": \"hostA\", \"request\": 7, \"count\": 1, \"bytewise\": true},"
          " {\"host\": \"hostA\", \"request\": 1, \"skip\": 3, \"count\": 1, \"bytewise\": true}]");
    ASSERT_EQ(zr_initrex(0, 0), 0);
    struct Case {
        const char* what;
        int rc;
        int err;
    };
    const Case cases[] = {
        {"a reply under another reference code", -1, ZRE_PROTOC_DOK},
        {"a task message for no task", -1, ZRE_NO_SUCH_CHILD},
        {"a reply written byte by byte", 0, 0},
        {"an acknowledgement written byte by byte", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::strstr(c.what, "acknowledgement") != nullptr) {
            dropHostConn_("hostA");   // forget the connection: the next call connects anew
        }
        zrerrno = 0;
        EXPECT_EQ(zr_dokcontrol("hostA", 2, 0), c.rc);
        EXPECT_EQ(zrerrno, c.err);
    }
}

// A DOK that drips its answer, a byte every 600 ms against ZOR_DOK_TIMEOUT=1,
// each byte inside that time-out: the whole answer shares one deadline, so the
// call fails with the time-out after about a second (it took 9 s and succeeded
// when each byte had a time-out of its own).
TEST_F(DokEnv, ADrippingAnswerTimesOut)
{
    start("[{\"host\": \"hostA\", \"request\": 7, \"count\": 1, \"drip\": 600},"
          " {\"host\": \"hostB\", \"request\": 1, \"drip\": 600}]");
    ASSERT_EQ(zr_initrex(0, 0), 0);
    const struct {
        const char* what;
        const char* host;
    } cases[] = {{"the control reply drips", "hostA"}, {"the acknowledgement drips", "hostB"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Connected first, so that the time taken is the answers' alone (the
        // acknowledgement is read by the control call).
        ASSERT_GE(zr_connect(c.host), 0) << zr_errtext();
        zrerrno = 0;
        const double took = secondsOf([&] { EXPECT_EQ(zr_dokcontrol(c.host, 1, 0), -1); });
        EXPECT_EQ(zrerrno, ZRE_TIME_OUT);
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 5.0);
        EXPECT_EQ(hostConnExists_(c.host), 0);  // the connection is given up
    }
}

TEST_F(DokEnv, TwoNamesOfOneHostShareTheConnection)
{
    start();
    ASSERT_EQ(zr_initrex(0, 0), 0);
    const int a = zr_connect("hostA");
    ASSERT_GE(a, 0) << zr_errtext();
    EXPECT_EQ(zr_connect("aliasA"), a);
    EXPECT_EQ(zr_dokcontrol("aliasA", 1, 0), 0) << zr_errtext();
    EXPECT_EQ(dok->requests(1).size(), 1u);
    EXPECT_EQ(dok->events("connect").size(), 1u);
    EXPECT_EQ(isLibSock_(static_cast<win::SOCKET>(a)), 1);   // a DOK connection's socket is the library's
    char** hosts = hostConnHosts_();
    ASSERT_NE(hosts[0], nullptr);
    EXPECT_STREQ(hosts[0], "hosta");   // the official name
    EXPECT_EQ(hosts[1], nullptr);
    hostConnInfo* list = nullptr;
    ASSERT_EQ(hostConnList_(&list), 1);
    EXPECT_STREQ(list[0].host, "hosta");
    EXPECT_EQ(list[0].sock, a);
    EXPECT_EQ(list[0].sock2, -1);
    char name[64];
    EXPECT_EQ(sockHostName_(a, name, sizeof name), 0);
    EXPECT_STREQ(name, "hosta");
    EXPECT_EQ(sockHostName_(a + 100, name, sizeof name), -1);
    EXPECT_STREQ(name, "ZOR_HOST_NULL");
    // Forgetting the connection takes its socket off the list as well.
    EXPECT_EQ(hostConnRemove_("aliasA"), a);
    EXPECT_EQ(sockHostName_(a, name, sizeof name), -1);
    EXPECT_EQ(hostConnList_(&list), 0);
    EXPECT_EQ(hostConnHosts_()[0], nullptr);
    EXPECT_EQ(hostConnRemove_("hostA"), -1);
}

TEST_F(DokEnv, ReferenceCodesWrapFrom65534To10)
{
    start();
    ASSERT_EQ(zr_initrex(0, 0), 0);
    setDokRefCode_(65534);
    ASSERT_EQ(zr_dokcontrol("hostA", 1, 0), 0) << zr_errtext();
    ASSERT_EQ(zr_dokcontrol("hostA", 2, 0), 0) << zr_errtext();
    const auto reqs = dok->events("request");
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(jsonInt(reqs[0], "refcode"), 65534);
    EXPECT_EQ(jsonInt(reqs[1], "refcode"), 10);
    EXPECT_EQ(jsonInt(reqs[2], "refcode"), 11);
}

TEST_F(DokEnv, ReservedPoolIsBoundedAndReleasedByTheNextBatch)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "reserved source ports: root only";
    start();
    zrReservedPortMode = 1;
    ASSERT_EQ(zr_initrex(3, 0), 3);
    std::set<ino_t> firstBatch;
    for (int i = 0; i < 3; i++) {
        const int fd = static_cast<int>(reservedSockPool.socks[i]);
        const int port = localPort(fd);
        EXPECT_GE(port, 512);
        EXPECT_LE(port, 1023);
        firstBatch.insert(inodeOf(fd));
    }
    ASSERT_GE(zr_connect("hostA"), 0) << zr_errtext();
    ASSERT_GE(zr_connect("hostB"), 0) << zr_errtext();
    // The third pool socket is the library's until it is handed out.
    EXPECT_EQ(isLibSock_(reservedSockPool.socks[2]), 1);

    // A second batch: nothing of the first stays open.
    ASSERT_EQ(zr_initrex(2, 0), 2);
    const std::set<ino_t> open = openInodes();
    for (ino_t ino : firstBatch) {
        EXPECT_EQ(open.count(ino), 0u) << "a socket of the first batch is still open";
    }
    EXPECT_EQ(dok->waitEvents("close", 2).size(), 2u);
    EXPECT_EQ(hostConnExists_("hostA"), 0);

    // Past the pool: 40 on the first host it cannot serve.
    ASSERT_GE(zr_connect("hostA"), 0) << zr_errtext();
    ASSERT_GE(zr_connect("hostB"), 0) << zr_errtext();
    zrerrno = 0;
    EXPECT_EQ(zr_connect("hostC"), -1);
    EXPECT_EQ(zrerrno, ZRE_NOMORE_SOCK);
}

TEST_F(DokEnv, DebugRequestFieldsAndALongLogFileName)
{
    start();
    ASSERT_EQ(zr_initrex(0, 0), 0);
    debugReq req{};
    req.op = 2;
    req.level = 3;
    req.logClass = 0x18;
    req.options = 1;
    const std::string longName = "/" + std::string(1022, 'f');
    ASSERT_EQ(longName.size(), 1023u);
    memcpy(req.logFileName, longName.c_str(), longName.size() + 1);
    char classes[] = "LC_COMM LC_XDR ";
    req.classNames = classes;
    ASSERT_EQ(zr_dokdebug(&req, "hostB"), 0) << zr_errtext();
    const auto reqs = dok->requests(12);
    ASSERT_EQ(reqs.size(), 1u);
    const std::string& r = reqs[0];
    EXPECT_EQ(jsonInt(r, "op"), 2) << r;
    EXPECT_EQ(jsonInt(r, "level"), 3) << r;
    EXPECT_EQ(jsonInt(r, "logClass"), 0x18) << r;
    EXPECT_EQ(jsonInt(r, "options"), 1) << r;
    EXPECT_NE(r.find("\"spare\": \" \""), std::string::npos) << r;
    EXPECT_NE(r.find("\"logFileName\": \"" + longName + "\""), std::string::npos);
    EXPECT_NE(r.find("\"classNames\": \"LC_COMM LC_XDR \""), std::string::npos) << r;
    // Without class names the text goes out empty.
    req.classNames = nullptr;
    strcpy(req.logFileName, "/tmp/x.log");
    ASSERT_EQ(zr_dokdebug(&req, "hostB"), 0) << zr_errtext();
    const auto again = dok->requests(12);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_NE(again[1].find("\"classNames\": \"\""), std::string::npos) << again[1];
}

TEST_F(DokEnv, DebugRequestToADokThatNeverAnswersTimesOut)
{
    start();
    ASSERT_EQ(zr_initrex(0, 0), 0);
    debugReq req{};
    req.op = 1;
    strcpy(req.logFileName, "/tmp/dok.log");
    ASSERT_GE(zr_connect("hostD"), 0) << zr_errtext();
    zrerrno = 0;
    const double took = secondsOf([&] { EXPECT_EQ(zr_dokdebug(&req, "hostD"), -1); });
    EXPECT_EQ(zrerrno, ZRE_TIME_OUT);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 4.0);
    EXPECT_EQ(hostConnExists_("hostD"), 0);
    EXPECT_EQ(dok->waitEvents("close", 1).size(), 1u);
    // A host without a DOK: the connect fails.
    zrerrno = 0;
    EXPECT_EQ(zr_dokdebug(&req, "hostE"), -1);
    EXPECT_EQ(zrerrno, ZRE_CONN_SYS);
}

TEST_F(DokEnv, StrictHeadersBothWays)
{
    start("[]", "ZOR_STRICT_CHECKING=y\n", 0, true, true);
    ASSERT_EQ(zr_initrex(0, 0), 0);
    ASSERT_EQ(zr_dokcontrol("hostB", 1, 0), 0) << zr_errtext();
    const auto reqs = dok->events("request");
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
        EXPECT_EQ(jsonInt(r, "pid"), getpid()) << r;   // a wrong checksum would have been refused
        EXPECT_EQ(r.find("\"error\""), std::string::npos) << r;
    }
}
