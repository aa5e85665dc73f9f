// The Windows-only QEV requests against the fake QEV: argument checks, the
// master asked first, the lists delivered to it, the port argument reaching
// the daemon, the Windows hosts' names and the stale channels of a master
// that moved.
#include "comm/qev/winreq.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log/errors.h"
#include "comm/qev/state.h"
#include "tests/unit/comm/qevfake.h"

namespace {

using qevtest::FakeQev;

// Each test starts its own fake cluster, makes calls through the client and judges them by return
// code, by buffer content and by the fake's log, which shows which host got which request.
// startCluster comes first in each test, because the port passed to the calls is known only once
// the fake is up. The last test also reads the client's globals qevChans_ and qevClient_. In this
// scenario only win1 and win2 are expected in the Windows list; odd1, of type NTIA64X, is not.
const char* const cluster = R"({"cluster": "wincl", "master": "hosta",
    "types": ["LINUX", "NTX64", "NTX86", "NTIA64X"], "get_string": "text for windows", "log_disconnects": true,
    "hosts": [
      {"name": "hosta", "addr": "127.0.0.2", "role": "master", "type": "LINUX"},
      {"name": "win1", "addr": "127.0.0.3", "role": "slave", "type": "NTX64"},
      {"name": "lin1", "addr": "127.0.0.4", "role": "slave", "type": "LINUX"},
      {"name": "win2", "addr": "127.0.0.5", "role": "slave", "type": "NTX86"},
      {"name": "odd1", "addr": "127.0.0.6", "role": "slave", "type": "NTIA64X"},
      {"name": "hostn", "addr": "127.0.0.7", "role": "master", "master": "hostn", "type": "LINUX"}]})";

// Has no NTX64 or NTX86 host, so the Windows list is empty while the request itself succeeds.
const char* const linuxOnly = R"({"cluster": "lincl", "master": "hosta", "types": ["LINUX"],
    "hosts": [{"name": "hosta", "addr": "127.0.0.2", "role": "master", "type": "LINUX"},
              {"name": "lin1", "addr": "127.0.0.4", "role": "slave", "type": "LINUX"}]})";

// The fake, with zor.conf carrying no QEV port: the calls' port argument is
// the only one.
void startCluster(FakeQev& fake, const char* scenario = cluster)
{
    // ASSERT_TRUE needs a void function and returns from this helper alone, not from the test that
    // called it.
    ASSERT_TRUE(fake.start(scenario));
    // The addresses repeat those of the cluster scenario; hostl is in no scenario, as it is only
    // the client's own host.
    fake.writeHosts({{"127.0.0.2", "hosta"}, {"127.0.0.3", "win1"}, {"127.0.0.4", "lin1"},
                     {"127.0.0.5", "win2"}, {"127.0.0.6", "odd1"}, {"127.0.0.7", "hostn"}, {"127.0.0.1", "hostl"}});
    // Also sets ZOR_ENVDIR, VIRTUAL_HOSTNAME and the timeouts in this process, so it has to
    // precede the first client call.
    fake.writeConf("hostl", "", false);
}

// FakeQev::port stays 0 until start() has read the "ready" line, so call this after startCluster.
std::string port(const FakeQev& fake) { return std::to_string(fake.port); }

}  // namespace

TEST(QevWinReq, ArgumentsRefusedBeforeAnythingIsSent)
{
    FakeQev fake;
    startCluster(fake);
    const std::string p = port(fake);
    char a[] = "a";
    char c[] = "c";
    // The null sits between two good strings, so checking only the first or the last entry would
    // miss it.
    char* withNull[] = {a, nullptr, c};
    char* three[] = {a, a, c};
    char buf[16];
    struct Case {
        const char* name;
        int rc;
    };
    // A marker value, set before the table because its initialisers make the calls: a refused
    // argument must leave zrerrno as it was.
    zrerrno = 4242;
    // All nine calls run here, in order; the loop below only compares the stored results.
    const Case cases[] = {
        {"null second string", qevReqStringList_("win1", p.c_str(), 3, withNull)},
        {"count 0", qevReqStringList_("win1", p.c_str(), 0, three)},
        {"no host", qevReqStringList_("", p.c_str(), 3, three)},
        {"no port", qevReqString_("win1", "", "x")},
        {"empty string", qevReqString_("win1", p.c_str(), "")},
        {"null value", qevReqNameValueList_("win1", p.c_str(), 3, three, withNull)},
        {"no list name", qevReqNamedValueList_("win1", p.c_str(), nullptr, 3, three, three)},
        {"no buffer", qevReqGetString_("win1", p.c_str(), nullptr, 5)},
        {"buffer length 0", qevGetWindowsHosts_("win1", p.c_str(), buf, 0)},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        EXPECT_EQ(cs.rc, -1);
    }
    EXPECT_EQ(zrerrno, 4242);
    // The log records connects as well as requests, so an empty one means that no channel was
    // opened either.
    EXPECT_TRUE(fake.log().empty());
}

TEST(QevWinReq, ListsGoToTheMasterTheHostNamesOnThePortGiven)
{
    FakeQev fake;
    startCluster(fake);
    const std::string p = port(fake);
    char n1[] = "name1";
    char n2[] = "name2";
    char v1[] = "value1";
    // An empty value is accepted inside a list, though qevReqString_ refuses an empty text.
    char v2[] = "";
    char* names[] = {n1, n2};
    char* values[] = {v1, v2};
    ASSERT_EQ(qevReqNameValueList_("win1", p.c_str(), 2, names, values), 0) << zrerrno;
    ASSERT_EQ(qevReqStringList_("win2", p.c_str(), 2, names), 0) << zrerrno;
    // The count is 1 while both arrays hold two entries: name2 must not appear in the body.
    ASSERT_EQ(qevReqNamedValueList_("lin1", p.c_str(), "group", 1, names, values), 0) << zrerrno;
    ASSERT_EQ(qevReqString_("win1", p.c_str(), "one text"), 0) << zrerrno;
    // Each asked its host where the master is, then told the master.
    EXPECT_EQ(fake.requests(QEV_GET_HOST_ADDR).size(), 4u);
    // Each body is searched for as a substring of the raw log line, so spacing and key order have
    // to match the fake's output.
    const struct {
        int code;
        const char* body;
    } want[] = {
        {QEV_SET_NAME_VALUES, R"("body": {"count": 2, "pairs": [["name1", "value1"], ["name2", ""]]})"},
        {QEV_SET_STRINGS, R"("body": {"count": 2, "strings": ["name1", "name2"]})"},
        {QEV_SET_NAMED_VALUES, R"("body": {"name": "group", "count": 1, "pairs": [["name1", "value1"]]})"},
        {QEV_SET_STRING, R"("body": {"text": "one text"})"},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.code);
        const auto reqs = fake.requests(w.code);
        // Must be an ASSERT, since reqs[0] is read next.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].host, "hosta");
        EXPECT_EQ(reqs[0].port, fake.port);
        EXPECT_NE(reqs[0].line.find(w.body), std::string::npos) << reqs[0].line;
    }
    char text[64] = "junk";
    // Unlike the four deliveries above, this request goes to the host named, win2, and not to the
    // master.
    ASSERT_EQ(qevReqGetString_("win2", p.c_str(), text, sizeof text), 0);
    EXPECT_STREQ(text, "text for windows");
    EXPECT_EQ(fake.requests(QEV_GET_STRING)[0].host, "win2");
    // A port nobody listens on reaches the client too: the request fails.
    EXPECT_EQ(qevReqString_("win1", "1", "x"), -1);
    // Still the one from "one text": the failed call never reached the fake.
    EXPECT_EQ(fake.requests(QEV_SET_STRING).size(), 1u);
}

TEST(QevWinReq, WindowsHostsFitTheirBufferOrFail)
{
    FakeQev fake;
    startCluster(fake);
    const std::string p = port(fake);
    // "win1 win2" is 9 characters, and the terminator makes 10: an exact fit.
    char ten[10];
    ASSERT_EQ(qevGetWindowsHosts_("win1", p.c_str(), ten, sizeof ten), 0) << zrerrno;
    EXPECT_STREQ(ten, "win1 win2");
    const auto reqs = fake.requests(QEV_HOST_INFO_ALL);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].transport, "tcp");
    EXPECT_EQ(reqs[0].host, "hosta");
    // One byte short: the call fails, but the buffer keeps the whole names that fit, terminated,
    // and not a cut "win1 win".
    char nine[9];
    EXPECT_EQ(qevGetWindowsHosts_("win1", p.c_str(), nine, sizeof nine), -1);
    EXPECT_STREQ(nine, "win1");
}

TEST(QevWinReq, NoWindowsHostsGiveAnEmptyBuffer)
{
    FakeQev fake;
    startCluster(fake, linuxOnly);
    // The old content proves that an empty result still writes the terminator.
    char buf[32] = "junk junk";
    ASSERT_EQ(qevGetWindowsHosts_("lin1", port(fake).c_str(), buf, sizeof buf), 0) << zrerrno;
    EXPECT_STREQ(buf, "");
}

TEST(QevWinReq, AMasterOnANewAddressClosesTheStaleChannels)
{
    FakeQev fake;
    startCluster(fake);
    const std::string p = port(fake);
    char buf[64];
    ASSERT_EQ(qevGetWindowsHosts_("win1", p.c_str(), buf, sizeof buf), 0) << zrerrno;
    // The TCP channel stays open after the call, which is what can make it stale once the master
    // changes.
    const int firstTcp = qevChans_[QEV_TCP];
    EXPECT_GE(firstTcp, 0);
    // hostn names itself the master: another address.
    ASSERT_EQ(qevGetWindowsHosts_("hostn", p.c_str(), buf, sizeof buf), 0) << zrerrno;
    EXPECT_STREQ(qevClient_.master.hostName, "hostn");
    EXPECT_GE(qevChans_[QEV_TCP], 0);
    std::vector<std::string> events;
    // Disconnects are in the log because the scenario sets log_disconnects; requests are left out
    // so that only the order of the channels is compared.
    for (const auto& e : fake.log()) {
        if (e.event == "connect" || e.event == "disconnect")
            events.push_back(e.event + " " + e.host);
    }
    // The channel to hosta went before the one to hostn was made.
    EXPECT_EQ(events, (std::vector<std::string>{"connect hosta", "disconnect hosta", "connect hostn"}));
    // The last list request went to the new master, not to hosta.
    EXPECT_EQ(fake.requests(QEV_HOST_INFO_ALL).back().host, "hostn");
}
