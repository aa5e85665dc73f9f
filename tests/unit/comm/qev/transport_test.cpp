// The QEV transport against the fake QEV: local, named-host and master roads,
// retries, stray replies, the discovery walk, wrong-master redirection over UDP
// and TCP, the master discovery and its rediscover switch, time-outs, peers that
// flood replies of another reference number, and a refusing master. Each case
// runs in its own process.
#include "comm/qev/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/log/errors.h"
#include "comm/wire/codecs.h"
#include "comm/qev/info.h"
#include "comm/qev/state.h"
#include "tests/unit/comm/qevfake.h"
#include "tests/unit/comm/qevwire.h"

namespace {

using qevtest::FakeQev;

bool_t stringBufRoutine(XDR* xdrs, void* rec, VAKHeader*)
{
    return xdr_stringBuf(xdrs, static_cast<stringBuf*>(rec));
}

// Request 4 to one named host; the reply's cluster name into `name`.
int clusterNameFrom(const char* host, char* name, int size)
{
    stringBuf sb{name, size};
    return callQev_(QEV_CLUSTER_NAME, nullptr, nullptr, &sb, stringBufRoutine, host, 0, nullptr);
}

double secondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const char* const oneLocalMaster = R"({"cluster": "democl", "hosts": [
    {"name": "hostL", "addr": "127.0.0.1", "role": "master"}]})";

// hostA the master (model PC, factor 2.0), the local host hostL a slave, and
// hostA the master list.
void startMasterAndLocalSlave(FakeQev& fake)
{
    ASSERT_TRUE(fake.start(R"({"cluster": "democl", "master": "hostA", "models": [["PC", 2.0]], "hosts": [
        {"name": "hostA", "addr": "127.0.0.2", "role": "master"},
        {"name": "hostL", "addr": "127.0.0.5", "role": "slave"}]})"));
    fake.writeHosts({{"127.0.0.2", "hostA"}, {"127.0.0.5", "hostL"}});
    fake.writeConf("hostL", "ZOR_MASTER_LIST=hostA\n");
}

}  // namespace

TEST(QevTransport, ClusterNameIsAskedOncePerProcess)
{
    FakeQev fake;
    ASSERT_TRUE(fake.start(oneLocalMaster));
    fake.writeHosts({{"127.0.0.1", "hostL"}});
    fake.writeConf("hostL");

    const char* first = zr_getclustername();
    ASSERT_NE(first, nullptr) << zrerrno;
    EXPECT_STREQ(first, "democl");
    EXPECT_STREQ(zr_getclustername(), "democl");
    const auto reqs = fake.requests(QEV_CLUSTER_NAME);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].transport, "udp");
    EXPECT_EQ(reqs[0].host, "hostL");
}

TEST(QevTransport, RetriesResendTheSameReferenceCodeAfterAPause)
{
    FakeQev fake;
    ASSERT_TRUE(fake.start(R"({"cluster": "democl", "hosts": [
        {"name": "hostA", "addr": "127.0.0.2", "role": "master"}],
        "rules": [{"host": "hostA", "request": 4, "drop": 2}]})"));
    fake.writeHosts({{"127.0.0.2", "hostA"}});
    fake.writeConf("hostA", "ZOR_QEV_API_NTRIES=3\n");

    char name[40] = "";
    ASSERT_EQ(clusterNameFrom("hostA", name, sizeof name), 0) << zrerrno;
    EXPECT_STREQ(name, "democl");
    const auto reqs = fake.requests(QEV_CLUSTER_NAME);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].action, "drop");
    EXPECT_EQ(reqs[1].action, "drop");
    EXPECT_EQ(reqs[2].action, "reply");
    for (size_t i = 1; i < reqs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reqs[i].refcode, reqs[0].refcode);
        // One receive time-out (1 s) and the pause of one second between tries.
        const double gap = reqs[i].time - reqs[i - 1].time;
        EXPECT_GE(gap, 1.9);
        EXPECT_LT(gap, 3.5);
    }
}

TEST(QevTransport, OneTryByDefaultAndANamedSilentHostTimesOut)
{
    FakeQev fake;
    ASSERT_TRUE(fake.start(R"({"hosts": [
        {"name": "hostA", "addr": "127.0.0.2", "role": "master"},
        {"name": "hostS", "addr": "127.0.0.3", "role": "silent"}]})"));
    fake.writeHosts({{"127.0.0.2", "hostA"}, {"127.0.0.3", "hostS"}});
    fake.writeConf("hostA");

    char name[40] = "";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(clusterNameFrom("hostS", name, sizeof name), -1);
    const double took = secondsSince(t0);
    EXPECT_EQ(zrerrno, ZRE_TIME_OUT);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(fake.requests(QEV_CLUSTER_NAME).size(), 1u);
}

TEST(QevTransport, ADatagramWithAnotherReferenceCodeIsIgnored)
{
    FakeQev fake;
    ASSERT_TRUE(fake.start(R"({"cluster": "democl", "hosts": [
        {"name": "hostL", "addr": "127.0.0.1", "role": "master"}],
        "rules": [{"host": "hostL", "request": 4, "stray": 7}]})"));
    fake.writeHosts({{"127.0.0.1", "hostL"}});
    fake.writeConf("hostL");

    // The stray datagram carries reply code 7: taken for the reply, it would
    // end the call with "QEV protocol error".
    const char* name = zr_getclustername();
    ASSERT_NE(name, nullptr) << zrerrno;
    EXPECT_STREQ(name, "democl");
    EXPECT_EQ(fake.requests(QEV_CLUSTER_NAME).size(), 1u);
}

TEST(QevTransport, DiscoveryWalksLocalHostThenRotatedMasterList)
{
    FakeQev fake;
    ASSERT_TRUE(fake.start(R"({"cluster": "democl", "hosts": [
        {"name": "hostA", "addr": "127.0.0.2", "role": "master"},
        {"name": "hostB", "addr": "127.0.0.3", "role": "slave"},
        {"name": "hostC", "addr": "127.0.0.4", "role": "slave"},
        {"name": "hostL", "addr": "127.0.0.5", "role": "slave"}],
        "rules": [{"host": "hostL", "request": 12, "reply": 8},
                  {"host": "hostB", "request": 12, "reply": 8},
                  {"host": "hostC", "request": 12, "reply": 8}]})"));
    fake.writeHosts({{"127.0.0.2", "hostA"}, {"127.0.0.3", "hostB"}, {"127.0.0.4", "hostC"}, {"127.0.0.5", "hostL"}});
    fake.writeConf("hostL", "ZOR_MASTER_LIST=\"hostA hostB hostC\"\n");

    EXPECT_EQ(isClusterName_("democl"), 1) << zrerrno;
    const auto reqs = fake.requests(QEV_CLUSTER_NAMES);
    std::vector<std::string> order;
    for (const auto& r : reqs)
        order.push_back(r.host);
    EXPECT_EQ(order, (std::vector<std::string>{"hostL", "hostB", "hostC", "hostA"}));
    for (const auto& r : reqs)
        EXPECT_EQ(r.refcode, reqs[0].refcode);
}

TEST(QevTransport, WrongMasterIsFollowedOverUdpAndRemembered)
{
    FakeQev fake;
    ASSERT_NO_FATAL_FAILURE(startMasterAndLocalSlave(fake));

    EXPECT_EQ(isClusterName_("democl"), 1) << zrerrno;
    const auto walk = fake.requests(QEV_CLUSTER_NAMES);
    ASSERT_EQ(walk.size(), 2u);
    EXPECT_EQ(walk[0].host, "hostL");
    EXPECT_EQ(walk[1].host, "hostA");

    // The master is known now: the next master request goes to it alone.
    const float* factor = zr_getmodelfactor("PC");
    ASSERT_NE(factor, nullptr) << zrerrno;
    EXPECT_FLOAT_EQ(*factor, 2.0f);
    const auto direct = fake.requests(QEV_MODEL_FACTOR);
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0].host, "hostA");
}

TEST(QevTransport, WrongMasterIsFollowedOverTcpToThePortItNames)
{
    FakeQev fake;
    ASSERT_TRUE(fake.start(R"({"cluster": "democl", "hosts": [
        {"name": "hostA", "addr": "127.0.0.2", "role": "master", "tcp_port": 0},
        {"name": "hostB", "addr": "127.0.0.3", "role": "slave", "master": "hostA"},
        {"name": "hostL", "addr": "127.0.0.5", "role": "slave", "master": "hostB"}]})"));
    fake.writeHosts({{"127.0.0.2", "hostA"}, {"127.0.0.3", "hostB"}, {"127.0.0.5", "hostL"}});
    fake.writeConf("hostL", "ZOR_MASTER_LIST=\"hostA hostB\"\n");

    int n = 0;
    clusterInfo* info = zr_clusterinfo(nullptr, &n, nullptr, 0, 0);
    ASSERT_NE(info, nullptr) << zrerrno;
    ASSERT_GE(n, 1);
    EXPECT_STREQ(info[0].clusterName, "democl");

    // Request 5 (answered by the local host, naming hostB), then the TCP
    // connect to hostB, whose wrong-master reply names hostA at its own port.
    std::vector<std::string> seen;
    int connectPortA = -1;
    for (const auto& e : fake.log()) {
        if (e.event == "connect") {
            seen.push_back("connect " + e.host);
            if (e.host == "hostA")
                connectPortA = e.port;
        } else {
            seen.push_back(e.transport + " " + std::to_string(e.opcode) + " " + e.host);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"udp 5 hostL", "connect hostB", "tcp 9 hostB", "connect hostA",
                                              "tcp 9 hostA"}));
    EXPECT_EQ(connectPortA, fake.tcpPortOf("hostA"));
    EXPECT_NE(connectPortA, fake.port);
    EXPECT_EQ(qevMasterKnown, 1);
}

// The master discovery: request 5 goes to the known master while its channel
// is open, walks the list again from the local host while the rediscover
// switch is on (and leaves the walk-master switch off again), and a name code
// other than 4 and 5 fails before any request.
TEST(QevTransport, MasterDiscoveryWalksAgainOnlyWhileRediscoverIsOn)
{
    FakeQev fake;
    ASSERT_NO_FATAL_FAILURE(startMasterAndLocalSlave(fake));

    // A master-road request opens the MASTER channel to hostA.
    ASSERT_NE(zr_getmodelfactor("PC"), nullptr) << zrerrno;
    const char* master = zr_getmastername();
    ASSERT_NE(master, nullptr) << zrerrno;
    EXPECT_STREQ(master, "hostA");
    setQevRediscover_(1);
    master = qevDiscoverMaster_();
    ASSERT_NE(master, nullptr) << zrerrno;
    EXPECT_STREQ(master, "hostA");
    EXPECT_EQ(getQevWalkMaster_(), 0);
    EXPECT_EQ(qevMasterKnown, 1);

    std::vector<std::string> asked;
    for (const auto& r : fake.requests(QEV_MASTER_INFO))
        asked.push_back(r.host);
    EXPECT_EQ(asked, (std::vector<std::string>{"hostA", "hostL"}));

    const size_t logged = fake.log().size();
    char name[qevMasterNameSize];
    zrerrno = 0;
    EXPECT_EQ(getname_(QEV_MODEL_FACTOR, name, sizeof name), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    EXPECT_EQ(fake.log().size(), logged);
}

TEST(QevTransport, TwoDaemonsNamingEachOtherOverUdpEndWithAnError)
{
    FakeQev fake;
    ASSERT_TRUE(fake.start(R"({"hosts": [
        {"name": "hostB", "addr": "127.0.0.3", "role": "slave", "master": "hostL"},
        {"name": "hostL", "addr": "127.0.0.5", "role": "slave", "master": "hostB"}]})"));
    fake.writeHosts({{"127.0.0.3", "hostB"}, {"127.0.0.5", "hostL"}});
    fake.writeConf("hostL", "ZOR_MASTER_LIST=hostB\n");

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(isClusterName_("democl"), -1);
    EXPECT_EQ(zrerrno, ZRE_TIME_OUT);
    EXPECT_LT(secondsSince(t0), 3.0);
    EXPECT_LE(fake.requests(QEV_CLUSTER_NAMES).size(), 4u);
}

TEST(QevTransport, TwoDaemonsNamingEachOtherOverTcpEndWithAnError)
{
    FakeQev fake;
    ASSERT_TRUE(fake.start(R"({"hosts": [
        {"name": "hostB", "addr": "127.0.0.3", "role": "slave", "master": "hostL"},
        {"name": "hostL", "addr": "127.0.0.5", "role": "slave", "master": "hostB"}]})"));
    fake.writeHosts({{"127.0.0.3", "hostB"}, {"127.0.0.5", "hostL"}});
    fake.writeConf("hostL", "ZOR_MASTER_LIST=\"hostB hostL\"\n");

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zr_clusterinfo(nullptr, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(zrerrno, ZRE_QEV_DOWN);
    EXPECT_LT(secondsSince(t0), 5.0);
    EXPECT_LE(fake.requests(QEV_CLUSTER_INFO).size(), 2u);
}

TEST(QevTransport, SilentMasterFallsBackToThePrimaryChannel)
{
    FakeQev fake;
    ASSERT_TRUE(fake.start(R"({"hosts": [{"name": "hostL", "addr": "127.0.0.1", "role": "silent"}]})"));
    fake.writeHosts({{"127.0.0.1", "hostL"}});
    fake.writeConf("hostL");

    char name[40] = "";
    stringBuf sb{name, sizeof name};
    EXPECT_EQ(callQev_(QEV_CLUSTER_NAMES, nullptr, nullptr, &sb, stringBufRoutine, nullptr, 0, nullptr), -1);
    EXPECT_EQ(zrerrno, ZRE_QEV_DOWN);
    EXPECT_EQ(qevMasterDown, 0);
    // MASTER first, then PRIMARY twice: the same request from a second socket.
    const auto reqs = fake.requests(QEV_CLUSTER_NAMES);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_NE(reqs[1].sport, reqs[0].sport);
    EXPECT_EQ(reqs[2].sport, reqs[1].sport);
    EXPECT_EQ(reqs[1].refcode, reqs[0].refcode);
    EXPECT_EQ(reqs[2].refcode, reqs[0].refcode);
}

TEST(QevTransport, RefusingTcpMasterIsReportedDownOnANonCandidate)
{
    FakeQev fake;
    ASSERT_TRUE(fake.start(R"({"hosts": [
        {"name": "hostA", "addr": "127.0.0.2", "role": "master", "tcp": false},
        {"name": "hostL", "addr": "127.0.0.5", "role": "slave", "master": "hostA"}]})"));
    fake.writeHosts({{"127.0.0.2", "hostA"}, {"127.0.0.5", "hostL"}});
    fake.writeConf("hostL", "ZOR_MASTER_LIST=hostA\n");

    EXPECT_EQ(zr_clusterinfo(nullptr, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(zrerrno, ZRE_QEV_DOWN);
    EXPECT_EQ(qevMasterDown, 1);
    EXPECT_STREQ(zr_errtext(), "Master QEV is down; try later");
    // The master is forgotten: the next TCP request asks for it again.
    const size_t asked = fake.requests(QEV_MASTER_INFO).size();
    EXPECT_EQ(zr_clusterinfo(nullptr, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_GT(fake.requests(QEV_MASTER_INFO).size(), asked);
}

TEST(QevTransport, SendOnlySucceedsWithoutADaemon)
{
    FakeQev fake;
    ASSERT_TRUE(fake.start(R"({"hosts": [{"name": "hostA", "addr": "127.0.0.2", "role": "master"},
        {"name": "hostD", "addr": "127.0.0.6", "role": "absent"}]})"));
    fake.writeHosts({{"127.0.0.6", "hostD"}});
    fake.writeConf("hostD");
    EXPECT_EQ(callQev_(QEV_DEBUG, nullptr, nullptr, nullptr, nullptr, "hostD", QEV_SEND_ONLY, nullptr), 0);
}

TEST(QevTransport, ConfigurationTextFetchedFromTheMaster)
{
    FakeQev fake;
    ASSERT_TRUE(fake.start(R"({"config_text": {"zor.conf": "ZOR_X=1\n"}, "hosts": [
        {"name": "hostA", "addr": "127.0.0.2", "role": "master"}]})"));
    fake.writeHosts({{"127.0.0.2", "hostA"}});
    fake.writeConf("hostA", "ZOR_MASTER_LIST=hostA\n");
    char* text = nullptr;
    ASSERT_EQ(qevFetchConfText_("zor.conf", &text), 0) << zrerrno;
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "ZOR_X=1\n");
    std::free(text);
    EXPECT_EQ(qevFetchConfText_("vak.conf", &text), -1);
    EXPECT_EQ(zrerrno, ZRE_NO_FILE);
}

namespace {

// Request 4 to the local daemon, which answers the first `refusals` requests 4
// with reply 27 (edition-mode refresh) and serves the mode "pro".
void editionRefresh(int refusals, int want)
{
    unsetenv("ZOR_ISV_MODE");
    FakeQev fake;
    ASSERT_TRUE(fake.start(R"({"cluster": "democl", "edition_mode": "pro", "hosts": [
        {"name": "hostL", "addr": "127.0.0.1", "role": "master"}],
        "rules": [{"host": "hostL", "request": 4, "reply": 27, "count": )" +
                           std::to_string(refusals) + "}]}"));
    fake.writeHosts({{"127.0.0.1", "hostL"}});
    fake.writeConf("hostL");
    char name[40] = "";
    const int rc = clusterNameFrom(nullptr, name, sizeof name);
    if (want == 0) {
        EXPECT_EQ(rc, 0) << zrerrno;
        EXPECT_STREQ(name, "democl");
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(zrerrno, want);
    }
    // The first request without the edition bit, the repeated one with it.
    const auto reqs = fake.requests(QEV_CLUSTER_NAME);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].line.find("\"flags\": 0"), std::string::npos);
    EXPECT_NE(reqs[1].line.find("\"flags\": 1"), std::string::npos);
    EXPECT_EQ(fake.requests(QEV_EDITION_MODE).size(), 1u);
    EXPECT_STREQ(getEditionMode_(), "pro");
}

}  // namespace

TEST(QevTransport, EditionRefreshRepeatsTheCallOnceWithTheEditionBit)
{
    editionRefresh(1, 0);
}

TEST(QevTransport, EditionRefreshToTheRepeatedCallFails)
{
    editionRefresh(2, 10027);
}

TEST(QevTransport, OneShotTcpExchangeReturnsTheReplyBody)
{
    FakeQev fake;
    ASSERT_TRUE(fake.start(R"({"hosts": [{"name": "hostA", "addr": "127.0.0.2", "role": "master"},
        {"name": "hostB", "addr": "127.0.0.3", "role": "slave"}],
        "params": [["ZOR_A", "1"], ["ZOR_B", "two"]]})"));
    fake.writeHosts({{"127.0.0.2", "hostA"}, {"127.0.0.3", "hostB"}});
    fake.writeConf("hostA");

    ZORHeader hdr;
    initCmdHdr_(&hdr);
    hdr.opCode = QEV_PARAM_LIST;
    hdr.refCode = 77;
    char msg[64];
    XDR enc;
    xdrmem_create(&enc, msg, sizeof msg, XDR_ENCODE);
    ASSERT_TRUE(encodeZorMsg_(&enc, nullptr, &hdr, nullptr, 0, nullptr));
    const int len = static_cast<int>(xdr_getpos(&enc));
    xdr_destroy(&enc);

    char* body = nullptr;
    VAKHeader reply;
    const int got = cmdCallQEV_("hostB", msg, len, &body, &reply);
    ASSERT_GT(got, 0) << zrerrno;
    EXPECT_EQ(reply.opCode, 1);
    ASSERT_NE(body, nullptr);
    confParamList list{};
    XDR dec;
    xdrmem_create(&dec, body, static_cast<u_int>(got), XDR_DECODE);
    ASSERT_TRUE(xdr_confParamList(&dec, &list, &reply));
    xdr_destroy(&dec);
    ASSERT_EQ(list.count, 2);
    EXPECT_STREQ(list.entries[1].name, "ZOR_B");
    EXPECT_STREQ(list.entries[1].value, "two");
    freeXdrObj_(xdr_confParamList, &list, &reply);
    std::free(body);
    const auto reqs = fake.requests(QEV_PARAM_LIST);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].transport, "tcp");
    EXPECT_EQ(reqs[0].host, "hostB");

    EXPECT_EQ(cmdCallQEV_("nosuchhost", msg, len, &body, &reply), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_HOST);
}

namespace {

struct TcpOutcome {
    int got = 0;
    int err = 0;
    int refCode = 0;
    double took = 0;
};

// Request 32 (reference number 77) over TCP to hostB, whose daemon follows
// `rule`; the client's receive time-out is 1 s.
TcpOutcome paramListUnderRule(const char* rule)
{
    TcpOutcome out;
    FakeQev fake;
    EXPECT_TRUE(fake.start(std::string(R"({"hosts": [{"name": "hostA", "addr": "127.0.0.2", "role": "master"},
        {"name": "hostB", "addr": "127.0.0.3", "role": "slave"}],
        "params": [["ZOR_A", "1"]], "rules": [)") + rule + "]}"));
    fake.writeHosts({{"127.0.0.2", "hostA"}, {"127.0.0.3", "hostB"}});
    fake.writeConf("hostA");
    qevClient_.recvTimeout = 1; // seconds; cmdCallQEV_ takes the client's as it stands

    ZORHeader hdr;
    initCmdHdr_(&hdr);
    hdr.opCode = QEV_PARAM_LIST;
    hdr.refCode = 77;
    char msg[64];
    XDR enc;
    xdrmem_create(&enc, msg, sizeof msg, XDR_ENCODE);
    EXPECT_TRUE(encodeZorMsg_(&enc, nullptr, &hdr, nullptr, 0, nullptr));
    const int len = static_cast<int>(xdr_getpos(&enc));
    xdr_destroy(&enc);

    char* body = nullptr;
    VAKHeader reply{};
    const auto t0 = std::chrono::steady_clock::now();
    out.got = cmdCallQEV_("hostB", msg, len, &body, &reply);
    out.err = zrerrno;
    out.took = secondsSince(t0);
    out.refCode = reply.refCode;
    std::free(body);
    return out;
}

}  // namespace

// Over TCP too, the reply is the message with the request's reference number:
// copies under other numbers sent first are dropped ...
TEST(QevTransport, TcpRepliesWithAnotherReferenceNumberAreDropped)
{
    const TcpOutcome r = paramListUnderRule(R"({"host": "hostB", "request": 32, "transport": "tcp", "flood": 3})");
    EXPECT_GT(r.got, 0) << r.err;
    EXPECT_EQ(r.refCode, 77);
    EXPECT_LT(r.took, 1.0);
}

// ... and copies alone end in a time-out one receive time-out after the send,
// never in a copy taken as the reply. The copies come every 0.5 s for 7.5 s:
// a wait that each copy started again would end 1 s after the last, past 8 s.
TEST(QevTransport, TcpRepliesWithAnotherReferenceNumberAloneTimeOut)
{
    const TcpOutcome r = paramListUnderRule(R"({"host": "hostB", "request": 32, "transport": "tcp",
        "flood": 16, "flood_interval": 0.5, "withhold": true})");
    EXPECT_EQ(r.got, -1);
    EXPECT_EQ(r.err, ZRE_TIME_OUT);
    EXPECT_GE(r.took, 0.9);
    EXPECT_LT(r.took, 5.0);
}

TEST(QevTransport, ServerHostsAreTriedWhenNoMasterIsReady)
{
    FakeQev fake;
    ASSERT_TRUE(fake.start(R"({"cluster": "democl", "hosts": [
        {"name": "hostA", "addr": "127.0.0.2", "role": "master"},
        {"name": "hostS", "addr": "127.0.0.3", "role": "slave"},
        {"name": "hostL", "addr": "127.0.0.5", "role": "slave"}],
        "rules": [{"host": "hostL", "request": 12, "reply": 26},
                  {"host": "hostS", "request": 12, "reply": 26},
                  {"host": "hostA", "request": 12, "reply": 26, "count": 1}]})"));
    fake.writeHosts({{"127.0.0.2", "hostA"}, {"127.0.0.3", "hostS"}, {"127.0.0.5", "hostL"}});
    fake.writeConf("hostL", "ZOR_SERVER_HOSTS=\"hostS hostA\"\n");

    // The walk (local host, then the server hosts) ends with "not ready"; the
    // fallback sends to each server host in turn and takes the first answer.
    EXPECT_EQ(isClusterName_("democl"), 1) << zrerrno;
    const auto reqs = fake.requests(QEV_CLUSTER_NAMES);
    std::vector<std::string> order;
    for (const auto& r : reqs) {
        order.push_back(r.host);
        EXPECT_EQ(r.refcode, reqs[0].refcode);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"hostL", "hostS", "hostA", "hostS", "hostA"}));
}

namespace {

// A daemon on one loopback address that answers each request (after the first
// `notReadyFirst`, which get "not ready", reply 26) with a stream of datagrams
// carrying reply code 7 and another reference number, one every `intervalMs`
// (taken for the reply, such a datagram would end the call with another error).
// With `straysFirst` >= 0 the request's own reply (code 1, the cluster name)
// follows that many strays. A new request takes the stream over; it stops at
// stop(), after 30 s or 5000 datagrams.
class StrayPeer {
public:
    struct Plan {
        int notReadyFirst = 0;
        int straysFirst = -1;
        int intervalMs = 100;
    };

    ~StrayPeer()
    {
        stop();
        if (fd_ >= 0)
            close(fd_);
    }

    ::testing::AssertionResult start(const char* address, const Plan& plan)
    {
        plan_ = plan;
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd_ < 0)
            return ::testing::AssertionFailure() << "socket: " << errno;
        struct sockaddr_in sin{};
        sin.sin_family = AF_INET;
        if (inet_pton(AF_INET, address, &sin.sin_addr) != 1)
            return ::testing::AssertionFailure() << "bad address " << address;
        socklen_t len = sizeof sin;
        if (bind(fd_, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0 ||
            getsockname(fd_, reinterpret_cast<struct sockaddr*>(&sin), &len) != 0)
            return ::testing::AssertionFailure() << "bind: " << errno;
        port_ = ntohs(sin.sin_port);
        thread_ = std::thread([this] { run(); });
        return ::testing::AssertionSuccess();
    }

    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    int port() const { return port_; }
    int requests() const { return requests_; }
    int strays() const { return strays_; }

private:
    using clock = std::chrono::steady_clock;

    void sendReply(const struct sockaddr_in& to, int code, int refCode, int version, const qevtest::Wire& body)
    {
        qevtest::Wire w;
        w.w((static_cast<uint32_t>(code) << 16) | (static_cast<uint32_t>(refCode) & 0xFFFF))
            .w(static_cast<uint32_t>(version) << 24)
            .w(static_cast<uint32_t>(body.b.size()))
            .w(0)
            .add(body);
        sendto(fd_, w.b.data(), w.b.size(), 0, reinterpret_cast<const struct sockaddr*>(&to), sizeof to);
        ++sent_;
    }

    void run()
    {
        const auto until = clock::now() + std::chrono::seconds(30);
        bool flooding = false;
        struct sockaddr_in target{};
        int refCode = 0;
        int version = 0;
        int straysToTarget = 0;
        auto nextSend = clock::now();
        while (!stop_ && clock::now() < until && sent_ < 5000) {
            int waitMs = 50;
            if (flooding) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextSend - clock::now()).count();
                waitMs = left < 0 ? 0 : static_cast<int>(std::min<long>(left, 50));
            }
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, waitMs) > 0) {
                unsigned char buf[8192];
                struct sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &len);
                if (n >= 16) {
                    refCode = (buf[2] << 8) | buf[3];
                    version = buf[4];
                    if (++requests_ <= plan_.notReadyFirst) {
                        sendReply(from, 26, refCode, version, qevtest::Wire());
                        flooding = false;
                    } else {
                        target = from;
                        flooding = true;
                        straysToTarget = 0;
                        nextSend = clock::now();
                    }
                }
            }
            if (flooding && clock::now() >= nextSend) {
                if (plan_.straysFirst >= 0 && straysToTarget == plan_.straysFirst) {
                    sendReply(target, 1, refCode, version, qevtest::Wire().s("democl"));
                    flooding = false;
                } else {
                    sendReply(target, 7, (refCode + 0x8000) & 0xFFFF, version, qevtest::Wire());
                    ++straysToTarget;
                    ++strays_;
                    nextSend += std::chrono::milliseconds(plan_.intervalMs);
                }
            }
        }
    }

    Plan plan_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> strays_{0};
    int sent_ = 0;
};

struct CallResult {
    int rc = 0;
    int err = 0;
    double took = 0;
    bool finished = false;
    int strays = 0;   // strays the peer had sent when the call returned
};

// Runs `call` on its own thread for at most `boundSeconds`: a call still
// waiting then is reported unfinished, and the peer's stream is stopped so
// that the call ends and the thread can be joined.
CallResult boundedCall(StrayPeer& peer, double boundSeconds, const std::function<int()>& call)
{
    CallResult out;
    const auto t0 = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [&] {
        const int rc = call();
        const int err = zrerrno;
        out.strays = peer.strays();
        return std::make_pair(rc, err);
    });
    out.finished = done.wait_for(std::chrono::duration<double>(boundSeconds)) == std::future_status::ready;
    out.took = secondsSince(t0);
    if (!out.finished)
        peer.stop();
    const auto [rc, err] = done.get();
    out.rc = rc;
    out.err = err;
    return out;
}

// Starts `peer` on `address` as host `host`, which is also the client's own
// host, and writes the client's configuration (with `extraConf`) for it.
::testing::AssertionResult startAsHost(StrayPeer& peer, FakeQev& conf, const char* address, const char* host,
                                       const StrayPeer::Plan& plan, const std::string& extraConf = "")
{
    ::testing::AssertionResult started = peer.start(address, plan);
    if (!started)
        return started;
    conf.port = peer.port();
    conf.writeHosts({{address, host}});
    conf.writeConf(host, extraConf);
    return ::testing::AssertionSuccess();
}

// Request 12 on the master road, run as boundedCall does.
CallResult clusterNamesOnMasterRoad(StrayPeer& peer, double boundSeconds)
{
    char name[40] = "";
    stringBuf sb{name, sizeof name};
    return boundedCall(peer, boundSeconds, [&] {
        return callQev_(QEV_CLUSTER_NAMES, nullptr, nullptr, &sb, stringBufRoutine, nullptr, 0, nullptr);
    });
}

// Request 4 to host "hostF" (127.0.0.7), whose daemon sends `straysFirst`
// strays at 100 ms before the reply (-1: strays only).
void namedHostWithStrays(int straysFirst, int wantRc, int wantErr, double minSeconds, double maxSeconds)
{
    StrayPeer peer;
    FakeQev conf;
    StrayPeer::Plan plan;
    plan.straysFirst = straysFirst;
    ASSERT_TRUE(startAsHost(peer, conf, "127.0.0.7", "hostF", plan));

    char name[40] = "";
    const CallResult r = boundedCall(peer, 6.0, [&] { return clusterNameFrom("hostF", name, sizeof name); });
    ASSERT_TRUE(r.finished) << "still waiting after " << r.took << " s";
    EXPECT_EQ(r.rc, wantRc) << r.err;
    if (wantRc == 0)
        EXPECT_STREQ(name, "democl");
    else
        EXPECT_EQ(r.err, wantErr);
    EXPECT_GE(r.took, minSeconds);
    EXPECT_LT(r.took, maxSeconds);
    EXPECT_EQ(peer.requests(), 1);
    // The stream did run during the wait: about ten strays a second.
    EXPECT_GE(r.strays, straysFirst < 0 ? 8 : std::min(straysFirst, 8));
}

}  // namespace

// The reply must come within one time-out (1 s) of the send however many
// datagrams with other reference numbers arrive meanwhile.
TEST(QevTransport, StrayRepliesDoNotExtendTheWaitForANamedHost)
{
    namedHostWithStrays(-1, -1, ZRE_TIME_OUT, 0.9, 5.0);
}

TEST(QevTransport, AReplyAfterStraysWithinTheTimeOutIsTaken)
{
    namedHostWithStrays(5, 0, 0, 0.4, 0.95);
}

// Strays for 6 s, then the reply: the wait has ended at 1 s (a wait that each
// stray started again would take the reply).
TEST(QevTransport, AReplyAfterStraysPastTheTimeOutIsNotWaitedFor)
{
    namedHostWithStrays(60, -1, ZRE_TIME_OUT, 0.9, 5.0);
}

// On the master road each send (MASTER, then PRIMARY twice) gets one time-out
// of its own, and the call ends as with a silent daemon.
TEST(QevTransport, StrayRepliesDoNotHoldTheMasterRoad)
{
    StrayPeer peer;
    FakeQev conf;
    ASSERT_TRUE(startAsHost(peer, conf, "127.0.0.1", "hostL", StrayPeer::Plan{}));

    const CallResult r = clusterNamesOnMasterRoad(peer, 15.0);
    ASSERT_TRUE(r.finished) << "still waiting after " << r.took << " s";
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, ZRE_QEV_DOWN);
    EXPECT_GE(r.took, 2.7);
    EXPECT_LT(r.took, 8.0);
    EXPECT_EQ(peer.requests(), 3);
    EXPECT_GE(r.strays, 25);
}

// The server-host fallback waits 20 ms per host from its send, also while a
// host streams strays every 5 ms.
TEST(QevTransport, StrayRepliesDoNotHoldTheServerHostFallback)
{
    StrayPeer peer;
    FakeQev conf;
    StrayPeer::Plan plan;
    plan.notReadyFirst = 2;   // the walk: the local host, then the server host
    plan.intervalMs = 5;
    ASSERT_TRUE(startAsHost(peer, conf, "127.0.0.7", "hostF", plan, "ZOR_SERVER_HOSTS=hostF\n"));

    const CallResult r = clusterNamesOnMasterRoad(peer, 6.0);
    ASSERT_TRUE(r.finished) << "still waiting after " << r.took << " s";
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, ZRE_SLAVE_NOT_READY);
    EXPECT_LT(r.took, 1.0);
    EXPECT_EQ(peer.requests(), 3);
}
