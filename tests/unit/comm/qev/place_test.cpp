// Shared resources, shared definitions and placement against the fake QEV: what
// each request carries, the argument checks, the selection of shared dynamic
// resources, the expansion of a placement reply and the replies that lie about
// their counts; placement over the hosts connected to the fake DOK.
#include "comm/qev/place.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log/errors.h"
#include "base/util/libhooks.h"
#include "comm/dok/client.h"
#include "comm/qev/state.h"
#include "tests/unit/comm/dokfake.h"
#include "tests/unit/comm/qevfake.h"

namespace {

using qevtest::FakeQev;

// The placement argument is spliced in unquoted, so it must itself be a JSON value: null, or a
// list of [host, slots] pairs that the fake returns as its placement reply. The flags of the five
// resource definitions differ so that the selection test has near misses beside its two hits.
std::string scenario(const std::string& placement)
{
    return R"({"cluster": "democl", "master": "hosta", "types": ["LINUX"], "models": [["PC", 2.0]],
    "hosts": [
      {"name": "hosta", "addr": "127.0.0.2", "role": "master"},
      {"name": "hostb", "addr": "127.0.0.3", "role": "slave"},
      {"name": "hostl", "addr": "127.0.0.1", "role": "slave"}],
    "resource_defs": [{"name": "r15s", "flags": 7, "interval": 15}, {"name": "lic", "flags": 10},
                      {"name": "static", "flags": 8}, {"name": "dyn", "flags": 6}, {"name": "both", "flags": 14}],
    "shared_resources": [{"name": "lic", "instances": [{"value": "5", "hosts": ["hosta", "hostb"]}]},
                         {"name": "other", "instances": []}],
    "placement": )" + placement + "}";
}

// Returns void because gtest's ASSERT macros need that. Each test owns its FakeQev, so the request
// counts it checks start from zero.
void startCluster(FakeQev& fake, const std::string& placement = "null", const std::string& extra = "")
{
    ASSERT_TRUE(fake.start(scenario(placement)));
    // The host table repeats the scenario's names and addresses. The cluster name democl and the
    // name nosuchhost are left out on purpose, since tests rely on neither being a known host.
    fake.writeHosts({{"127.0.0.2", "hosta"}, {"127.0.0.3", "hostb"}, {"127.0.0.1", "hostl"}});
    fake.writeConf("hostl", extra);
}

// The value comes back as it stands in the logged request line, with JSON escapes not undone.
std::string field(const std::string& line, const char* key)
{
    return qevtest::strField(line, key);
}

}  // namespace

// One accepted call, a run of refused ones, then another accepted call. The fake's request log
// grows across all three stages, so its size shows whether a refused call reached the server.
TEST(QevPlace, SharedResourceRequestAndArgumentChecks)
{
    FakeQev fake;
    startCluster(fake);
    // The count is read and written: zero with no names asks for every shared resource, and the
    // call replaces it with the number returned, here 2.
    int count = 0;
    sharedResourceInfo* info = zr_sharedresourceinfo(nullptr, &count, nullptr, 0);
    ASSERT_NE(info, nullptr) << zr_errtext();
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(info[0].name, "lic");
    ASSERT_EQ(info[0].nInstances, 1);
    EXPECT_STREQ(info[0].instances[0].value, "5");
    ASSERT_EQ(info[0].instances[0].nHosts, 2);
    EXPECT_STREQ(info[0].instances[0].hostNames[1], "hostb");
    auto reqs = fake.requests(QEV_SHARED_RESOURCE);
    ASSERT_EQ(reqs.size(), 1u);
    // No count and no names: one empty name, and a blank for no host.
    EXPECT_NE(reqs[0].line.find("\"resourceNames\": [\"\"]"), std::string::npos) << reqs[0].line;
    EXPECT_EQ(field(reqs[0].line, "hostName"), " ");
    EXPECT_EQ(reqs[0].transport, "tcp");

    // Names sit in writable arrays because the interface takes char**, which string literals
    // cannot supply.
    char lic[] = "lic";
    char longName[] = "abcdefghijklmnopqrstuvwxyz0123456789AB";   // 38 characters
    ASSERT_EQ(std::strlen(longName), 38u);
    char* names[] = {lic, longName};
    // Kept in a named string because the case table stores its c_str() pointer, which must stay
    // valid through the loop.
    const std::string host64(64, 'h');
    struct Case {
        const char* what;
        char** names;
        int count;
        const char* host;
        int err;
        // For a bad name the count comes back as that name's index: longName is at index 1, the
        // null entry of withMissing at index 2. With a bad host or bad arguments it keeps the
        // value passed in.
        int countAfter;
    };
    char* withMissing[] = {lic, lic, nullptr};
    const Case cases[] = {
        {"a 38-character name", names, 2, nullptr, ZRE_BAD_RESOURCE, 1},
        {"a missing name", withMissing, 3, nullptr, ZRE_BAD_RESOURCE, 2},
        {"a 64-character host", names, 1, host64.c_str(), ZRE_BAD_HOST, 1},
        {"a host that does not resolve", names, 1, "nosuchhost", ZRE_BAD_HOST, 1},
        {"a negative count", names, -1, nullptr, ZRE_BAD_ARGS, -1},
        {"a count without names", nullptr, 1, nullptr, ZRE_BAD_ARGS, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, since the call may write through the pointer and the table is const.
        int n = c.count;
        // Cleared for each case; neighbouring cases expect the same code, so a leftover value
        // could otherwise pass for a new failure.
        zrerrno = 0;
        EXPECT_EQ(zr_sharedresourceinfo(c.names, &n, c.host, 0), nullptr);
        EXPECT_EQ(zrerrno, c.err);
        EXPECT_EQ(n, c.countAfter);
    }
    // A null count pointer is refused here, whereas zr_placereq takes it to mean one slot.
    EXPECT_EQ(zr_sharedresourceinfo(names, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    EXPECT_EQ(fake.requests(QEV_SHARED_RESOURCE).size(), 1u);   // none of them was sent

    // A count of 1 limits the call to "lic"; the overlong name at index 1 is neither checked nor
    // sent.
    int one = 1;
    info = zr_sharedresourceinfo(names, &one, "hosta", 5);
    ASSERT_NE(info, nullptr) << zr_errtext();
    EXPECT_EQ(one, 1);
    reqs = fake.requests(QEV_SHARED_RESOURCE);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[1].line.find("\"resourceNames\": [\"lic\"]"), std::string::npos) << reqs[1].line;
    EXPECT_EQ(field(reqs[1].line, "hostName"), "hosta");
    EXPECT_EQ(qevtest::numField(reqs[1].line, "options"), 5);
}

TEST(QevPlace, SharedDefinitionsSelectTheSharedDynamicResources)
{
    FakeQev fake;
    startCluster(fake);
    clusterConf* conf = getClusterConf_();
    ASSERT_NE(conf, nullptr) << zr_errtext();
    ASSERT_EQ(conf->nRes, 5);
    EXPECT_EQ(conf->nTypes, 1);
    EXPECT_STREQ(conf->hostTypes[0], "LINUX");
    // The result is a null-terminated array of pointers in configuration order. Both bits are
    // required: r15s (0x7) and dyn (0x6) lack 0x8, and static (0x8) lacks 0x2.
    resourceDef** defs = getSharedResourceDefs_(conf);
    ASSERT_NE(defs, nullptr);
    // Updated periodically (0x2) and mapped to hosts (0x8): "lic" (0xa) and "both" (0xe).
    ASSERT_NE(defs[0], nullptr);
    EXPECT_STREQ(defs[0]->name, "lic");
    ASSERT_NE(defs[1], nullptr);
    EXPECT_STREQ(defs[1]->name, "both");
    EXPECT_EQ(defs[2], nullptr);
    // Without a configuration it is fetched again.
    defs = getSharedResourceDefs_(nullptr);
    ASSERT_NE(defs, nullptr);
    EXPECT_STREQ(defs[0]->name, "lic");
    // One request came from getClusterConf_ and one from the null call; selecting from the given
    // configuration sent none.
    EXPECT_EQ(fake.requests(QEV_CLUSTER_CONF).size(), 2u);
    zr_cleanup();
}

TEST(QevPlace, PlacementExpandsTheReplyAndAsksForEverySlotOnZero)
{
    FakeQev fake;
    startCluster(fake, R"([["hosta", 2], ["hostb", 1]])");
    char a[] = "hosta";
    // The cluster's own name is accepted in place of a host and travels unchanged, while HOSTB is
    // sent in the host table's spelling, hostb.
    char cl[] = "democl";
    char b[] = "HOSTB";
    char* hosts[] = {a, cl, b};
    int num = 0;
    placeEntry** got = zr_placeofhosts(nullptr, &num, 3, nullptr, hosts, 3);
    ASSERT_NE(got, nullptr) << zr_errtext();
    // The reply is expanded to one entry per slot, in reply order: 2 for hosta plus 1 for hostb
    // gives 3.
    ASSERT_EQ(num, 3);
    EXPECT_STREQ(got[0]->hostName, "hosta");
    EXPECT_STREQ(got[1]->hostName, "hosta");
    EXPECT_STREQ(got[2]->hostName, "hostb");
    auto reqs = fake.requests(QEV_PLACEMENT);
    ASSERT_EQ(reqs.size(), 1u);
    // The asking host goes ahead of the candidates; with no host given it is the local one, hostl.
    EXPECT_EQ(reqs[0].names, (std::vector<std::string>{"hostl", "hosta", "democl", "hostb"}));
    EXPECT_EQ(qevtest::numField(reqs[0].line, "count"), 3);     // as many slots as names
    EXPECT_EQ(qevtest::numField(reqs[0].line, "options"), 2);   // bit 0 cleared
    EXPECT_EQ(qevtest::numField(reqs[0].line, "ofWhat"), 1);

    char req[] = "select[mem>100]";
    // With an explicit count, bit 0 of the options survives: 1 is sent as 1, whereas the zero
    // count above turned 3 into 2.
    num = 2;
    got = zr_placeofhosts(req, &num, 1, "hostb", hosts, 1);
    ASSERT_NE(got, nullptr) << zr_errtext();
    reqs = fake.requests(QEV_PLACEMENT);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].names, (std::vector<std::string>{"hostb", "hosta"}));
    EXPECT_EQ(qevtest::numField(reqs[1].line, "count"), 2);
    EXPECT_EQ(qevtest::numField(reqs[1].line, "options"), 1);
    EXPECT_EQ(field(reqs[1].line, "requirement"), "select[mem>100]");

    struct Case {
        const char* what;
        char** names;
        int n;
        int num;
    };
    char bad[] = "nosuchhost";
    // One unresolvable name fails the whole call, even after a good one. The code is ZRE_BAD_ARGS,
    // not the ZRE_BAD_HOST of zr_sharedresourceinfo.
    char* badHosts[] = {a, bad};
    const Case cases[] = {
        {"no host list", nullptr, 0, 1},
        {"a name that does not resolve", badHosts, 2, 1},
        {"a negative count", hosts, 1, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int n = c.num;
        zrerrno = 0;
        EXPECT_EQ(zr_placeofhosts(nullptr, &n, 0, nullptr, c.names, c.n), nullptr);
        EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    }
    const std::string longReq(512, 'x');
    int n = 1;
    EXPECT_EQ(zr_placeofhosts(const_cast<char*>(longReq.c_str()), &n, 0, nullptr, hosts, 1), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    // Still the two accepted requests: the refused calls, the 512-character requirement included,
    // sent nothing.
    EXPECT_EQ(fake.requests(QEV_PLACEMENT).size(), 2u);
    zr_cleanup();
}

namespace {

// A placement reply whose counts cannot be expanded fails before any array is
// sized from them.
void expectLyingReplyFails(const char* lie)
{
    FakeQev fake;
    startCluster(fake, lie);
    char a[] = "hosta";
    char* hosts[] = {a};
    int num = 1;
    zrerrno = 0;
    EXPECT_EQ(zr_placeofhosts(nullptr, &num, 0, nullptr, hosts, 1), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BAD_XDR);
    // The caller's count is left alone on failure. The single logged request shows that the
    // arguments passed and that the reply caused the error, with no second attempt.
    EXPECT_EQ(num, 1);
    EXPECT_EQ(fake.requests(QEV_PLACEMENT).size(), 1u);
}

}  // namespace

TEST(QevPlace, PlacementReplyWithANegativeCountFails)
{
    // The counts add up to 1, just what was asked for, so a check of the total alone would miss
    // the negative entry.
    expectLyingReplyFails(R"([["hosta", -1], ["hostb", 2]])");
}

TEST(QevPlace, PlacementReplyWhoseCountsPassIntMaxFails)
{
    // Each count fits an int by itself; only their sum, 2147483648, goes past INT_MAX.
    expectLyingReplyFails(R"([["hosta", 2147483647], ["hostb", 1]])");
}

TEST(QevPlace, PlaceRequestNamesTheHostsConnectedToDok)
{
    FakeQev fake;
    // startCluster is not used because the configuration needs the fake DOK's port, known only
    // once that fake runs, and it in turn needs the directory of the started FakeQev.
    ASSERT_TRUE(fake.start(scenario("null")));
    fake.writeHosts({{"127.0.0.2", "hosta"}, {"127.0.0.3", "hostb"}, {"127.0.0.1", "hostl"}});
    doktest::FakeDok dok(fake.dir);
    ASSERT_GT(dok.port, 0);
    fake.writeConf("hostl", "ZOR_DOK_PORT=" + std::to_string(dok.port) + "\n");
    ASSERT_EQ(zr_initrex(0, 0), 0) << zr_errtext();
    ASSERT_GE(zr_connect("hosta"), 0) << zr_errtext();
    ASSERT_GE(zr_connect("hostb"), 0) << zr_errtext();
    // No host list is passed: the candidates are the hosts connected above, placed after the
    // asking host.
    placeEntry** got = zr_placereq(nullptr, nullptr, 1, nullptr);
    ASSERT_NE(got, nullptr) << zr_errtext();
    const auto reqs = fake.requests(QEV_PLACEMENT);
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(reqs[0].names.size(), 3u);
    EXPECT_EQ(reqs[0].names[0], "hostl");
    // The connected hosts are sorted before comparing, so the test does not depend on their order;
    // only the first place is fixed.
    std::vector<std::string> rest(reqs[0].names.begin() + 1, reqs[0].names.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"hosta", "hostb"}));
    EXPECT_EQ(qevtest::numField(reqs[0].line, "count"), 1);   // no count pointer: one slot
    EXPECT_EQ(qevtest::numField(reqs[0].line, "ofWhat"), 0);

    // Zero asks for 99999 slots here, not for the number of names as in zr_placeofhosts; bit 0 of
    // the options is cleared in both, so 3 becomes 2.
    int zero = 0;
    got = zr_placereq(nullptr, &zero, 3, "hosta");
    ASSERT_NE(got, nullptr) << zr_errtext();
    const auto again = fake.requests(QEV_PLACEMENT);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].names[0], "hosta");
    EXPECT_EQ(qevtest::numField(again[1].line, "count"), 99999);
    EXPECT_EQ(qevtest::numField(again[1].line, "options"), 2);
    zr_cleanup();
}
