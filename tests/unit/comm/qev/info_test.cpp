// QEV information queries against the fake QEV: the host-information request
// and the conversion of its reply, host@cluster names, the local-host-only
// option, host types, cluster names and the name-list builders.
#include "comm/qev/info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log/errors.h"
#include "comm/qev/state.h"
#include "tests/unit/comm/qevfake.h"

namespace {

using qevtest::FakeQev;

// hostl gives no type or model name but raw field values, 128 and 1026, for which the tests expect
// "unknown". Its flags value 2 sets bit 1. The server entries cover the three results seen in
// isServer: true gives 1, 2 stays 2 and false gives 0.
const char* const cluster = R"({"cluster": "democl", "master": "hosta",
    "types": ["LINUX", "NTX64"], "models": [["PC", 2.0], ["BIG", 8.0]], "resources": ["cs", "fs", "gpu"],
    "hosts": [
      {"name": "hosta", "addr": "127.0.0.2", "role": "master", "type": "LINUX", "model": "PC",
       "server": true, "resources": ["cs", "gpu"]},
      {"name": "hostb", "addr": "127.0.0.3", "role": "slave", "type": "NTX64", "model": "BIG",
       "server": 2, "resources": ["fs"]},
      {"name": "hostl", "addr": "127.0.0.1", "role": "slave", "server": false,
       "fields": {"typeIndex": 128, "modelIndex": 1026, "flags": 2}}]})";

// Makes hostl the local host and hosta the master. The files must be in place before the first
// query, because the client reads its configuration once per process. The function returns void
// because ASSERT_TRUE requires it.
void startCluster(FakeQev& fake)
{
    ASSERT_TRUE(fake.start(cluster));
    fake.writeHosts({{"127.0.0.2", "hosta"}, {"127.0.0.3", "hostb"}, {"127.0.0.1", "hostl"}});
    fake.writeConf("hostl");
}

// Copies the resource names into strings, so that the comparison is by text and not by pointer. A
// host without resources gives an empty vector, and its array is not touched.
std::vector<std::string> namesOf(const hostInfo& h)
{
    std::vector<std::string> out;
    for (int i = 0; i < h.nResources; ++i)
        out.emplace_back(h.resources[i]);
    return out;
}

}  // namespace

TEST(QevInfo, HostInfoSendsTheLocalHostFirstAndConvertsTheRecords)
{
    FakeQev fake;
    startCluster(fake);

    char a[] = "hosta";
    char b[] = "hostb";
    char* names[] = {a, b};
    int n = 0;
    hostInfo* info = zr_gethostinfo(nullptr, &n, names, 2, 0);
    ASSERT_NE(info, nullptr) << zrerrno;
    // Three names are sent but two records come back: the local host put in front is not part of
    // the answer.
    ASSERT_EQ(n, 2);

    const auto reqs = fake.requests(QEV_HOST_INFO);
    ASSERT_EQ(reqs.size(), 1u);
    // The ordinary query goes to the master over TCP; the local-host-only test below shows the
    // other route.
    EXPECT_EQ(reqs[0].transport, "tcp");
    EXPECT_EQ(reqs[0].host, "hosta");
    EXPECT_EQ(reqs[0].names, (std::vector<std::string>{"hostl", "hosta", "hostb"}));
    // A query that names hosts is sent with ofWhat 1; the next test, which names none, expects 0.
    EXPECT_NE(reqs[0].line.find("\"ofWhat\": 1"), std::string::npos);

    EXPECT_STREQ(info[0].hostName, "hosta");
    EXPECT_STREQ(info[0].hostType, "LINUX");
    EXPECT_STREQ(info[0].hostModel, "PC");
    EXPECT_FLOAT_EQ(info[0].cpuFactor, 2.0f);
    EXPECT_EQ(info[0].isServer, 1);
    // hosta sets no flags and gets 1, while hostl with bit 1 set gets 0, so the field is the
    // inverse of that bit.
    EXPECT_EQ(info[0].hostFlag2, 1);
    EXPECT_EQ(namesOf(info[0]), (std::vector<std::string>{"cs", "gpu"}));
    EXPECT_STREQ(info[0].hostAddr, "127.0.0.2");

    EXPECT_STREQ(info[1].hostType, "NTX64");
    EXPECT_STREQ(info[1].hostModel, "BIG");
    EXPECT_FLOAT_EQ(info[1].cpuFactor, 8.0f);
    EXPECT_EQ(info[1].isServer, 2);
    EXPECT_EQ(namesOf(info[1]), (std::vector<std::string>{"fs"}));
}

TEST(QevInfo, UnknownTypeAndModelAndTheFlags)
{
    FakeQev fake;
    startCluster(fake);
    int n = 0;
    // Without names the reply covers the whole cluster, in the order of the fake's host list,
    // which puts hostl at index 2.
    hostInfo* info = zr_gethostinfo(nullptr, &n, nullptr, 0, 0);
    ASSERT_NE(info, nullptr) << zrerrno;
    ASSERT_EQ(n, 3);
    const auto reqs = fake.requests(QEV_HOST_INFO);
    ASSERT_EQ(reqs.size(), 1u);
    // The local host is sent even though the caller named nobody, so the list in the request is
    // not empty.
    EXPECT_EQ(reqs[0].names, (std::vector<std::string>{"hostl"}));
    EXPECT_NE(reqs[0].line.find("\"ofWhat\": 0"), std::string::npos);
    const hostInfo& l = info[2];
    EXPECT_STREQ(l.hostName, "hostl");
    EXPECT_STREQ(l.hostType, "unknown");
    EXPECT_STREQ(l.hostModel, "unknown");
    // An unknown model has no factor to look up, and the record gets 1.0.
    EXPECT_FLOAT_EQ(l.cpuFactor, 1.0f);
    EXPECT_EQ(l.isServer, 0);
    EXPECT_EQ(l.hostFlag2, 0);   // flags bit 1 set
    EXPECT_EQ(l.nResources, 0);
}

TEST(QevInfo, HostAtClusterAndUnknownCluster)
{
    FakeQev fake;
    startCluster(fake);
    char known[] = "hostb@democl";
    char* names[] = {known};
    int n = 0;
    ASSERT_NE(zr_gethostinfo(nullptr, &n, names, 1, 0), nullptr) << zrerrno;
    const auto reqs = fake.requests(QEV_HOST_INFO);
    ASSERT_EQ(reqs.size(), 1u);
    // The name goes out with its cluster suffix still on it; the client checks the cluster but
    // does not strip it.
    EXPECT_EQ(reqs[0].names, (std::vector<std::string>{"hostl", "hostb@democl"}));

    char unknown[] = "hostb@nocluster";
    names[0] = unknown;
    EXPECT_EQ(zr_gethostinfo(nullptr, &n, names, 1, 0), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BAD_CLUSTER);
    // Still the one request from the first call: the unknown cluster is found out before a host
    // query is sent.
    EXPECT_EQ(fake.requests(QEV_HOST_INFO).size(), 1u);
    // The cluster names were asked for once (one reference code, the slave's
    // redirection included).
    const auto asked = fake.requests(QEV_CLUSTER_NAMES);
    ASSERT_FALSE(asked.empty());
    for (const auto& r : asked)
        EXPECT_EQ(r.refcode, asked[0].refcode);
}

TEST(QevInfo, LocalHostOnlyOption)
{
    FakeQev fake;
    startCluster(fake);
    char other[] = "hostb";
    char* names[] = {other};
    int n = 0;
    EXPECT_EQ(zr_gethostinfo(nullptr, &n, names, 1, QEV_LOCAL_HOST_ONLY), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    // The whole log is empty, so the refusal of a foreign host needs no query at all, not even one
    // for the master's name.
    EXPECT_TRUE(fake.log().empty());

    char me[] = "hostl";
    names[0] = me;
    ASSERT_NE(zr_gethostinfo(nullptr, &n, names, 1, QEV_LOCAL_HOST_ONLY), nullptr) << zrerrno;
    const auto reqs = fake.requests(QEV_HOST_INFO);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].transport, "udp");
    EXPECT_EQ(reqs[0].host, "hostl");
    // The option is used up in the client. It turns the query into a UDP request to the local
    // host, and the request itself carries 0.
    EXPECT_NE(reqs[0].line.find("\"options\": 0"), std::string::npos);
}

TEST(QevInfo, BadArgumentsFailBeforeAnyRequest)
{
    FakeQev fake;
    startCluster(fake);
    int n = 0;
    // The three refusals are a requirement text of 512 characters, a count of 2 with no host
    // names, and a count of 1 with no cluster names.
    EXPECT_EQ(zr_gethostinfo(std::string(512, 'x').c_str(), &n, nullptr, 0, 0), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    EXPECT_EQ(zr_gethostinfo(nullptr, &n, nullptr, 2, 0), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    EXPECT_EQ(zr_clusterinfo(nullptr, &n, nullptr, 1, 0), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    EXPECT_TRUE(fake.log().empty());
}

TEST(QevInfo, HostTypeMasterNameAndClusterRecord)
{
    FakeQev fake;
    startCluster(fake);
    const char* type = zr_gethosttype("hostb");
    ASSERT_NE(type, nullptr) << zrerrno;
    EXPECT_STREQ(type, "NTX64");
    // Null asks for the local host. "unknown" is the type text of hostl and not a failure, which
    // would be a null result.
    EXPECT_STREQ(zr_gethosttype(nullptr), "unknown");
    const char* master = zr_getmastername();
    ASSERT_NE(master, nullptr) << zrerrno;
    EXPECT_STREQ(master, "hosta");

    int n = 0;
    clusterInfo* info = zr_clusterinfo(nullptr, &n, nullptr, 0, 0);
    ASSERT_NE(info, nullptr) << zrerrno;
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(info[0].clusterName, "democl");
    EXPECT_STREQ(info[0].masterName, "hosta");
    EXPECT_EQ(isClusterName_("democl"), 1);
    // Cluster names are compared with their case, so "Democl" is not "democl".
    EXPECT_EQ(isClusterName_("Democl"), 0);
    EXPECT_EQ(isClusterName_(nullptr), 0);
}

TEST(QevInfo, NameListsFromMasksAndBitmaps)
{
    char n0[] = "r0";
    char n1[] = "r1";
    char n2[] = "r2";
    char* names[] = {n0, n1, n2};
    char** out = nullptr;
    // 0x5 has bits 0 and 2 set, which picks the first and third names and closes the gap between
    // them in the result.
    EXPECT_EQ(maskToNames_(&out, 0x5, names, 3), 2);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out[0], "r0");
    EXPECT_STREQ(out[1], "r2");
    std::free(out);
    // Bits beyond the names are ignored; none set gives no array.
    EXPECT_EQ(maskToNames_(&out, 0x10, names, 3), 0);
    // out still held the array freed above, so null here proves that the call resets it and leaves
    // no stale pointer to free again.
    EXPECT_EQ(out, nullptr);
    const int32_t bitmap[2] = {0x2, 0x1};   // bits 1 and 32
    // Of the 40 bits, bit 1 picks r1; bit 32, the lowest of the second word, has no name and adds
    // nothing.
    EXPECT_EQ(bitsToNames_(&out, 40, bitmap, names, 3), 1);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out[0], "r1");
    std::free(out);
    // With a length of 1 just bit 0 is looked at. It is clear, so the set bit 1 must not be found.
    EXPECT_EQ(bitsToNames_(&out, 1, bitmap, names, 3), 0);
    EXPECT_EQ(out, nullptr);
}
