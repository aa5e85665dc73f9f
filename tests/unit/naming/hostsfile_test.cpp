// Cluster hosts file: preload, scans by name and by address, host-name ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "naming/ns.h"
#include "naming/nsinstance.h"
#include "tests/unit/naming/nsfake.h"

namespace {

using HostsFile = NsFixture;

const std::string rangesDir = std::string(ZOR_SOURCE_DIR) + "/tests/fixtures/hosts-with-ranges";

struct NameCase {
    const char* name;
    const char* official;
    std::vector<std::string> addrs;
};

void expectAnswers(const std::vector<NameCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addrinfo* ai = ns_getAddrinfoByName_(c.name);
        ASSERT_NE(ai, nullptr);
        EXPECT_STREQ(ai->ai_canonname, c.official);
        EXPECT_EQ(addrsOf(ai), c.addrs);
        ns_freeAddrinfo_(ai);
    }
}

TEST_F(HostsFile, PreloadAnswersEveryNameWithoutTheResolver) {
    init(nsOptions{.hostsDir = rangesDir.c_str()});
    const std::vector<NameCase> cases = {
        {"node5", "node5", {"10.0.0.5"}},
        {"node5-ib", "node5", {"10.0.0.5"}},
        {"NODE5", "node5", {"10.0.0.5"}},
        {"db1", "db1", {"10.0.0.6", "10.0.0.7"}},
        {"db1-alias", "db1", {"10.0.0.7"}},
        {"node1", "node1", {"10.0.1.0"}},
        {"node2", "node2", {"10.0.1.0"}},
        {"node3", "node3", {"10.0.1.0"}},
        {"rackb", "rackb", {"10.0.2.1"}},
        {"rackalias", "rackc", {"10.0.2.1"}},
        {"web", "gw", {"10.0.0.8", "10.0.0.9"}},
    };
    expectAnswers(cases);
    // Permanent entries also answer bypass look-ups and outlive any lifetime.
    fake.clock += 10 * 86400;
    addrinfo* ai = ns_refreshEntryByName_("node5");
    EXPECT_EQ(addrsOf(ai), std::vector<std::string>{"10.0.0.5"});
    ns_freeAddrinfo_(ai);
    EXPECT_EQ(fake.forwardCalls, 0);

    // Names the file does not hold (also those of its unconvertible line) go to the resolver.
    EXPECT_EQ(ns_getAddrinfoByName_("nodex"), nullptr);
    EXPECT_EQ(ns_getAddrinfoByName_("node4"), nullptr);
    EXPECT_EQ(fake.forwardCalls, 2);
}

TEST_F(HostsFile, PreloadRunsOncePerProcess) {
    init(nsOptions{.hostsDir = rangesDir.c_str()});
    ns_freeCache_();
    init(nsOptions{.hostsDir = rangesDir.c_str()});
    EXPECT_EQ(ns_getAddrinfoByName_("node5"), nullptr);
    EXPECT_EQ(fake.forwardCalls, 1);
}

TEST_F(HostsFile, NameScanWithTheCacheDisabled) {
    init(nsOptions{.hostsDir = rangesDir.c_str(), .hostCacheDisable = "Y"});
    const std::vector<NameCase> cases = {
        {"node5-ib", "node5", {"10.0.0.5"}},
        {"db1", "db1", {"10.0.0.6", "10.0.0.7"}},
        {"db1-alias", "db1", {"10.0.0.7"}},
        {"node2", "node1", {"10.0.1.0"}},
        {"rackalias", "racka", {"10.0.2.1"}},
        {"web", "web", {"10.0.0.9", "10.0.0.8"}},  // the line that names it first moves to the head
    };
    expectAnswers(cases);
    expectAnswers(cases);  // read anew each time, never cached
    EXPECT_EQ(fake.forwardCalls, 0);
}

TEST_F(HostsFile, NoCacheCallReadsTheFileFirst) {
    init(nsOptions{.hostsDir = rangesDir.c_str()});
    char buf[64];
    EXPECT_STREQ(ns_getHostNameByNameNoCache_("node2", buf, sizeof buf), "node1");
    EXPECT_EQ(fake.forwardCalls, 0);
    fake.hosts["elsewhere"] = {"Elsewhere.Org", {"10.8.0.1"}};
    EXPECT_STREQ(ns_getHostNameByNameNoCache_("elsewhere", buf, sizeof buf), "elsewhere.org");
    EXPECT_STREQ(ns_getHostNameByNameNoCache_("elsewhere", buf, sizeof buf), "elsewhere.org");
    EXPECT_EQ(fake.forwardCalls, 2);
}

TEST_F(HostsFile, AddressScanGivesTheLinesFirstName) {
    init(nsOptions{.hostsDir = rangesDir.c_str()});
    struct Row { const char* addr; const char* want; };
    const Row rows[] = {{"10.0.0.7", "db1"}, {"10.0.0.5", "node5"}, {"10.0.1.0", "node1"}, {"10.0.2.1", "racka"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.addr);
        sockaddr_in a = ipv4(r.addr);
        char buf[64];
        EXPECT_STREQ(ns_getHostNameBySockaddr_(sa(a), buf, sizeof buf), r.want);
    }
    EXPECT_EQ(fake.forwardCalls, 0);
    EXPECT_EQ(fake.reverseCalls, 0);

    // An IPv6 address that maps 10.0.0.5 finds that line.
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    const uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5};
    std::memcpy(&mapped.sin6_addr, bytes, 16);
    char buf[64];
    EXPECT_EQ(nsi::getNiFromZORHostFileBySockaddr(nsDefaultInstance(), reinterpret_cast<sockaddr*>(&mapped), buf,
                                                  sizeof buf),
              0);
    EXPECT_STREQ(buf, "node5");
    sockaddr_in none = ipv4("10.0.0.99");
    EXPECT_EQ(nsi::getNiFromZORHostFileBySockaddr(nsDefaultInstance(), sa(none), buf, sizeof buf), -1);
}

TEST_F(HostsFile, MissingFileIsNoError) {
    init(nsOptions{.hostsDir = "/nonexistent-dir", .debugFlags = 0x4});
    bool traced = false;
    for (const auto& l : fake.logs)
        traced = traced || l.second == "makeNameCacheFromZORHostFile: failed to open /nonexistent-dir/hosts";
    EXPECT_TRUE(traced);
    fake.hosts["node5"] = {"node5", {"10.0.0.55"}};
    addrinfo* ai = ns_getAddrinfoByName_("node5");
    EXPECT_EQ(addrsOf(ai), std::vector<std::string>{"10.0.0.55"});
    ns_freeAddrinfo_(ai);
}

TEST_F(HostsFile, RepeatedAndOverlappingRangeItemsEnd) {
    std::string dir = std::string(ZOR_SOURCE_DIR) + "/tests/fixtures/hosts-overlapping-ranges";
    init(nsOptions{.hostsDir = dir.c_str()});
    const std::vector<NameCase> cases = {
        {"n3", "loop1", {"10.0.3.1"}}, {"m2", "loop1", {"10.0.3.1"}}, {"after", "after", {"10.0.3.2"}},
    };
    expectAnswers(cases);
    EXPECT_EQ(fake.forwardCalls, 0);
}

TEST(HostRange, Syntax) {
    struct Row { const char* expr; int want; };
    const Row rows[] = {
        {"node[1-10,15]", 1}, {"rack[a-c]", 1}, {"node[01-03]", 1}, {"node[]", 1}, {"node[ 1 - 3 ]", 1},
        {"node[1,a]", 0},     {"node[1-]", 0},  {"node[-5]", 0},    {"rack[ab]", 0}, {"node[1 2]", 0},
        {"node1", 0},         {"[1-3]", 0},     {"node]1[2]", 0},   {"node[1-3", 0}, {"node[1-2-3]", 0},
        {"node[1a]", 0},      {"", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.expr);
        EXPECT_EQ(checkRangeSyntax(r.expr), r.want);
    }
}

TEST(HostRange, FieldKinds) {
    struct Row { const char* value; int want; };
    const Row rows[] = {{" 12 ", 0}, {"a", 1}, {"Z ", 1}, {"", -1}, {"ab", -1}, {"1a", -1}, {"1 2", -1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        std::string copy = r.value;
        EXPECT_EQ(chkRangeField(copy.data()), r.want);
    }
}

TEST(HostRange, NamesInOrder) {
    struct Row { const char* expr; std::vector<std::string> want; };
    const Row rows[] = {
        {"node[3,5-7,9]", {"node3", "node5", "node6", "node7", "node9"}},
        {"rack[a-c]", {"racka", "rackb", "rackc"}},
        {"node[01-03]", {"node1", "node2", "node3"}},
        {"node[8-11]", {"node8", "node9", "node10", "node11"}},
        {"plain", {"plain"}},
        {"node[]", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.expr);
        std::vector<char> buf(std::strlen(r.expr) + 1, '\0');
        std::vector<std::string> got;
        while (got.size() < 20 && nextAlphaNumericRange(buf.data(), r.expr) != nullptr)
            got.emplace_back(buf.data());
        EXPECT_EQ(got, r.want);
    }
}

TEST(HostRange, Membership) {
    struct Row { const char* name; const char* expr; int want; };
    const Row rows[] = {
        {"node5x", "node[1-10]", 1}, {"node", "node[1-10]", 0}, {"node11", "node[1-10]", 0},
        {"node15", "node[1-10,15]", 1}, {"rackb", "rack[a-c]", 1}, {"rackd", "rack[a-c]", 0},
        {"Node5", "node[1-10]", 0}, {"node5", "node5", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " in " + r.expr);
        EXPECT_EQ(isInHostRange_(r.name, r.expr), r.want);
    }
}

TEST(HostRange, NameBound) {
    EXPECT_EQ(hostRangeNameBound_("plain"), 1);
    EXPECT_EQ(hostRangeNameBound_("node[3,5-7,9]"), 5);
    EXPECT_EQ(hostRangeNameBound_("n[1-3,2-4]"), 6);
    EXPECT_EQ(hostRangeNameBound_("node[]"), 0);
}

TEST(HostsText, AppendBoundedAndTokens) {
    char buf[8] = "ab";
    EXPECT_EQ(appendBounded_(buf, sizeof buf, "cd"), 0);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(appendBounded_(buf, sizeof buf, "efghij"), -1);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(appendBounded_(buf, sizeof buf, nullptr), -1);

    const char* cursor = "  10.0.0.1\tnode1  ";
    EXPECT_STREQ(nextToken_(&cursor, " \t"), "10.0.0.1");
    EXPECT_STREQ(nextToken_(&cursor, " \t"), "node1");
    EXPECT_EQ(nextToken_(&cursor, " \t"), nullptr);
}

} // namespace
