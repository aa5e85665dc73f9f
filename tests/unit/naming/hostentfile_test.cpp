// Older host-entry layer, lower half: the hash cache of the hosts file, the scans
// by name and by address, the host-net filter ranking and the filtered resolver.
#include "naming/hostentfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/log/debug.h"
#include "naming/nsinstance.h"
#include "tests/unit/naming/hostentfake.h"

namespace {

using HostentFile = HostentFixture;
using Strings = std::vector<std::string>;

TEST_F(HostentFile, HashCacheKeysEveryNameOfTheLinesOfAHost) {
    startWithFixture("hosts-older-layer");
    hostent* h = my_gethostbyname("node1");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(gethashCacheEnt("node1"), h);
    EXPECT_STREQ(h->h_name, "node1");
    // Both lines' addresses in file order, the repeated one once; the further names
    // of both lines, the range expanded; node1-a of the node3 line is not added again.
    EXPECT_EQ(addrsOf(h), (Strings{"10.0.0.5", "10.0.0.6"}));
    EXPECT_EQ(aliasesOf(h), (Strings{"node1-a", "rack1", "rack2", "rack3", "node1-b"}));
    for (const char* key : {"node1-a", "rack1", "rack2", "rack3", "node1-b"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(gethashCacheEnt(key), h);
    }
    hostent* node3 = gethashCacheEnt("node3");
    ASSERT_NE(node3, nullptr);
    EXPECT_EQ(aliasesOf(node3), Strings{});
    EXPECT_EQ(addrsOf(node3), Strings{"10.0.0.9"});
    EXPECT_EQ(h->h_addrtype, AF_INET);
    EXPECT_EQ(h->h_length, 4);
    // A first token that is no address gives 255.255.255.255.
    EXPECT_EQ(addrsOf(gethashCacheEnt("odd1")), Strings{"255.255.255.255"});
    // Keys compare exactly.
    EXPECT_EQ(gethashCacheEnt("NODE1"), nullptr);
    EXPECT_EQ(gethashCacheEnt("rack4"), nullptr);
    EXPECT_EQ(world.forwardCalls, 0);
}

TEST_F(HostentFile, ScanAnswersWhatTheKeysMiss) {
    startWithFixture("hosts-older-layer");
    hostent* h = my_gethostbyname("NODE1.example.com");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(gethashCacheEnt("NODE1.example.com"), nullptr);
    // The scan's record is the first line naming the host, as written.
    EXPECT_STREQ(h->h_name, "node1");
    EXPECT_EQ(aliasesOf(h), (Strings{"node1-a", "rack[1-3]"}));
    EXPECT_EQ(addrsOf(h), Strings{"10.0.0.5"});
    h = my_gethostbyname("node2");   // a key: the record of node2.example.com
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "node2.example.com");
    EXPECT_EQ(my_gethostbyname("nodex"), nullptr);
    EXPECT_EQ(world.forwardCalls, 0);
}

TEST_F(HostentFile, AnyValueOfTheDisableKeysLeavesOnlyTheScans) {
    startWithFixture("hosts-older-layer", "ZOR_HOST_CACHE_DISABLE=n\n");
    hostent* h = my_gethostbyname("rack2");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(gethashCacheEnt("rack2"), nullptr);
    EXPECT_EQ(gethashCacheEnt("node1"), nullptr);
    EXPECT_STREQ(h->h_name, "node1");       // the scan: rack2 lies in rack[1-3]
    EXPECT_EQ(addrsOf(h), Strings{"10.0.0.5"});

    struct Row { const char* zorValue; const char* vakValue; bool built; };
    const Row rows[] = {{nullptr, nullptr, true}, {"y", nullptr, false}, {"", nullptr, false},
                        {nullptr, "n", false}};   // outside VAK mode the VAK twin fills an unset ZOR key
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.zorValue ? r.zorValue : "-") + "/" + (r.vakValue ? r.vakValue : "-"));
        resetHostentFile_();
        setConf(ZOR_HOST_CACHE_DISABLE, r.zorValue);
        setConf(VAK_HOST_CACHE_DISABLE, r.vakValue);
        ASSERT_NE(my_gethostbyname("node1"), nullptr);
        EXPECT_EQ(gethashCacheEnt("node1") != nullptr, r.built);
    }
}

TEST_F(HostentFile, HashCacheKeepsTheFirst512NamesOfALine) {
    std::string line = "10.1.0.1";
    for (int i = 0; i < 600; ++i)
        line += " n" + std::to_string(i);
    startWith(line + "\n10.1.0.2 after\n");
    ASSERT_NE(my_gethostbyname("n0"), nullptr);
    hostent* h = gethashCacheEnt("n0");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(aliasesOf(h).size(), 511u);
    EXPECT_EQ(gethashCacheEnt("n511"), h);
    EXPECT_EQ(gethashCacheEnt("n512"), nullptr);
    EXPECT_NE(gethashCacheEnt("after"), nullptr);
}

TEST_F(HostentFile, AddressOnlyLinesAreIgnoredByAllReaders) {
    startWithFixture("hosts-older-layer");
    const in_addr_t a7 = ip("10.0.0.7");
    EXPECT_EQ(my_gethostbyaddr(&a7), nullptr);
    EXPECT_EQ(my_gethostbyname("10.0.0.7"), nullptr);
    EXPECT_EQ(gethashCacheEnt("10.0.0.7"), nullptr);
}

TEST_F(HostentFile, AddressScanAnswersTheFirstLineWithTheAddress) {
    startWithFixture("hosts-older-layer");
    struct Row { const char* addr; const char* name; Strings aliases; };
    const Row rows[] = {{"10.0.0.5", "node1", {"node1-a", "rack[1-3]"}},
                        {"10.0.0.6", "node1", {"node1-b"}},
                        {"255.255.255.255", "odd1", {}}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.addr);
        const in_addr_t a = ip(r.addr);
        hostent* h = my_gethostbyaddr(&a);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->h_name, r.name);
        EXPECT_EQ(aliasesOf(h), r.aliases);
        EXPECT_EQ(addrsOf(h), Strings{r.addr});
    }
    const in_addr_t none = ip("10.9.9.9");
    EXPECT_EQ(my_gethostbyaddr(&none), nullptr);
    EXPECT_EQ(world.reverseCalls, 0);
}

TEST_F(HostentFile, MissingFileLogsNothingOtherStatFailuresDo) {
    start(nullptr);
    zrDebugClass = 0;
    std::string err = stderrOf([] {
        EXPECT_EQ(my_gethostbyname("node1"), nullptr);
        const in_addr_t a = ip("10.0.0.5");
        EXPECT_EQ(my_gethostbyaddr(&a), nullptr);
    });
    EXPECT_EQ(err, "");
    // A conf directory that is a file: stat fails with "not a directory".
    ASSERT_TRUE(testutil::writeFile(confDir + "/plain", "x"));
    setConf(ZOR_CONFDIR, (confDir + "/plain").c_str());
    resetHostentFile_();
    err = stderrOf([] { EXPECT_EQ(my_gethostbyname("node1"), nullptr); });
    EXPECT_NE(err.find("mkHashCache(): stat() failed, Not a directory."), std::string::npos) << err;
}

TEST_F(HostentFile, LineWhoseRangesDoNotFitIsSkipped) {
    // A line is refused when its ranges stand for too many names together, or when
    // a value of one of them does not fit the number of a host name (its names
    // would be cut to node2147483647); a count past the bound is reported as the
    // count. Null `refusal`: the line loads.
    struct Row {
        const char* names;    // the further names of line 1
        const char* member;   // a name the line stands for (as the hash cache would key it)
        const char* refusal;  // what the message says after "line 1: "
    };
    const Row rows[] = {
        {"h[1-100000]", "h5", "the ranges stand for 100000 names, more than 65536"},
        {"node[2147483640-2147483647]", "node2147483647", nullptr},
        {"node[2147483648]", "node2147483647",
         "range node[2147483648] has a value too large for a host name's number, more than 2147483647"},
        {"node[2147483640-2147483650]", "node2147483640",
         "range node[2147483640-2147483650] has a value too large for a host name's number, more than 2147483647"},
        {"p[1-10] q[4294967296]", "p1",
         "range q[4294967296] has a value too large for a host name's number, more than 2147483647"},
        {"node[2147483000-2147583000]", "node2147483000", "the ranges stand for 100001 names, more than 65536"},
    };
    startWith("");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.names);
        ASSERT_TRUE(testutil::writeFile(confDir + "/hosts",
                                        std::string("10.0.0.1 big ") + r.names + "\n10.0.0.2 small s[1-2]\n"));
        resetHostentFile_();   // the next look-up builds the hash cache from this file
        const std::string err = stderrOf([] { EXPECT_NE(my_gethostbyname("s2"), nullptr); });
        EXPECT_NE(gethashCacheEnt("small"), nullptr);
        if (r.refusal == nullptr) {
            EXPECT_NE(gethashCacheEnt("big"), nullptr);
            EXPECT_EQ(gethashCacheEnt(r.member), gethashCacheEnt("big"));
            EXPECT_EQ(err.find("line skipped"), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(gethashCacheEnt("big"), nullptr);
        EXPECT_EQ(gethashCacheEnt(r.member), nullptr);
        EXPECT_NE(err.find(std::string("mkHashCache(): ") + confDir + "/hosts line 1: " + r.refusal +
                           "; line skipped"),
                  std::string::npos) << err;
    }
}

// What the cluster hosts file's reader logs, gathered by its log callback.
std::vector<std::string> hostsFileLogs;
void gatherLog(int, const char* text) { hostsFileLogs.emplace_back(text); }

// The reason of the refusal of line 1 in `log` from the reader `fname`: "count"
// when the line's ranges, or one of them, stand for too many names; "value of R"
// when range R has a value too large; "" when the line is not refused.
std::string refusalReason(const std::string& log, const std::string& fname, const std::string& path)
{
    const std::string head = fname + ": " + path + " line 1: ";
    const size_t at = log.find(head);
    if (at == std::string::npos)
        return "";
    const size_t from = at + head.size();
    const std::string why = log.substr(from, log.find("; line skipped", from) - from);
    const std::string value = " has a value too large for a host name's number, more than 2147483647";
    if (why.starts_with("range ") && why.ends_with(value))
        return "value of " + why.substr(6, why.size() - 6 - value.size());
    if (why.find(" for ") != std::string::npos && why.ends_with(" names, more than 65536"))
        return "count";
    return "unknown: " + why;
}

TEST_F(HostentFile, BothHostsFileReadersRefuseALineForOneReason) {
    // The hash cache and the cluster hosts file's preload read one file; the
    // ranges are checked left to right, each for its count and then its values,
    // and the line's total after the last range.
    struct Row {
        const char* names;   // the names of line 1 after its official name
        const char* reason;  // the reason both readers give
    };
    const Row rows[] = {
        {"b[1-40000] c[2147483648] d[1-40000]", "value of c[2147483648]"},
        {"b[1-40000] d[1-40000] c[2147483648]", "value of c[2147483648]"},
        {"c[2147483648] b[1-70000]", "value of c[2147483648]"},
        {"b[1-70000] c[2147483648]", "count"},
        {"b[1-40000] c[1-2147483648] d[1-40000]", "count"},
        {"b[1-40000] plain d[1-40000]", "count"},
        {"b[1-40000] c[5] d[1-25535]", ""},
    };
    startWith("");
    int rowNo = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.names);
        // A directory per row: the log folds a message that repeats the last one.
        const std::string dir = confDir + "/row" + std::to_string(++rowNo);
        const std::string path = dir + "/hosts";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_TRUE(testutil::writeFile(path, std::string("10.0.0.1 a ") + r.names + "\n"));
        resetHostentFile_();
        const std::string cacheLog = stderrOf([&] { EXPECT_EQ(loadHashCache_(path.c_str()), 0); });
        EXPECT_EQ(refusalReason(cacheLog, "mkHashCache()", path), r.reason) << cacheLog;
        EXPECT_EQ(gethashCacheEnt("a") == nullptr, r.reason[0] != '\0');

        hostsFileLogs.clear();
        nsInstance ns{};
        ns.hostsDir = strdup(dir.c_str());
        ns.logFn = gatherLog;
        nsi::makeNameCacheFromZORHostFile(ns);
        std::string preloadLog;
        for (const auto& l : hostsFileLogs)
            preloadLog += l + "\n";
        nsi::resetInstance_(ns);
        EXPECT_EQ(refusalReason(preloadLog, "makeNameCacheFromZORHostFile", path), r.reason) << preloadLog;
    }
}

TEST_F(HostentFile, FilteredResolverWithTheEmptyFilterKeepsTheResolversRecord) {
    startWith("", "ZOR_HOST_NET_FILTER=192.168.0.0/16\n");   // the twin of VAK_PREFERRED_IP_MASK
    world.byName["web"] = {"web.example.com", {"www"}, {ip("10.1.0.1"), ip("192.168.5.5"), ip("192.168.6.6")}};
    hostent* h = filteredGetHostByName("web");
    EXPECT_EQ(h, &world.byName["web"].h);
    EXPECT_EQ(addrsOf(h), (Strings{"192.168.5.5", "10.1.0.1", "192.168.6.6"}));
    EXPECT_EQ(filteredGetHostByName("nowhere"), nullptr);
    EXPECT_EQ(world.forwardCalls, 2);
}

TEST_F(HostentFile, FilterRanksAddressesByItsPatterns) {
    startWith("10.1.0.1 multi\n192.168.1.1 multi\n10.2.0.1 multi\n10.1.0.7 second\n10.2.0.7 second\n"
              "192.168.1.9 outside\n");
    const char* const patterns[] = {"10.2.*.*", "10.1.0-255.*"};
    setZorHostNetFilterForTest_(patterns, 2);
    struct Row { const char* addr; int rank; };
    const Row rows[] = {{"10.2.3.4", 0}, {"10.1.0.1", 1}, {"192.168.1.1", -1}, {"", -1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.addr);
        EXPECT_EQ(matchAddrWithZorHostNetFilter(r.addr), r.rank);
    }
    // The hash cache orders a host's addresses by rank and leaves unmatched ones out.
    EXPECT_EQ(addrsOf(my_gethostbyname("multi")), (Strings{"10.2.0.1", "10.1.0.1"}));
    hostent* outside = my_gethostbyname("outside");   // its record, without an address
    ASSERT_NE(outside, nullptr);
    EXPECT_EQ(addrsOf(outside), Strings{});
    // The scan takes the best-ranked line.
    setConf(ZOR_HOST_CACHE_DISABLE, "y");
    resetHostentFile_();
    setZorHostNetFilterForTest_(patterns, 2);
    EXPECT_EQ(addrsOf(my_gethostbyname("second")), Strings{"10.2.0.7"});
    EXPECT_EQ(my_gethostbyname("outside"), nullptr);
    // The filtered resolver answers one address, the best, in a record of its own.
    world.byName["web"] = {"web", {"w1"}, {ip("192.168.5.5"), ip("10.1.0.9"), ip("10.2.0.9")}};
    hostent* h = filteredGetHostByName("web");
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h, &world.byName["web"].h);
    EXPECT_STREQ(h->h_name, "web");
    EXPECT_EQ(aliasesOf(h), Strings{"w1"});
    EXPECT_EQ(addrsOf(h), Strings{"10.2.0.9"});
    world.byName["far"] = {"far", {}, {ip("192.168.5.5")}};
    EXPECT_EQ(filteredGetHostByName("far"), nullptr);
}

TEST_F(HostentFile, AddressArrayGrowsInRankOrder) {
    start(nullptr);
    auto block = [](const char* text) {
        auto* b = static_cast<char*>(std::malloc(4));
        const in_addr_t a = ip(text);
        std::memcpy(b, &a, 4);
        return b;
    };
    char** arr = addHashCacheAddr_(nullptr, 0, block("10.1.0.1"));
    arr = addHashCacheAddr_(arr, 1, block("10.1.0.2"));
    hostent h{};
    h.h_addr_list = arr;
    EXPECT_EQ(addrsOf(&h), (Strings{"10.1.0.1", "10.1.0.2"}));   // empty filter: appended
    const char* const patterns[] = {"10.2.*.*", "10.1.*.*"};
    setZorHostNetFilterForTest_(patterns, 2);
    // The new address changes places with each worse-ranked one it passes, which
    // carries the displaced one on: ordered by rank, not by arrival among equals.
    arr = addHashCacheAddr_(arr, 2, block("10.2.0.1"));
    h.h_addr_list = arr;
    EXPECT_EQ(addrsOf(&h), (Strings{"10.2.0.1", "10.1.0.2", "10.1.0.1"}));
    char* outside = block("172.16.0.1");
    arr = addHashCacheAddr_(arr, 3, outside);
    h.h_addr_list = arr;
    EXPECT_EQ(addrsOf(&h), (Strings{"10.2.0.1", "10.1.0.2", "10.1.0.1"}));
    EXPECT_EQ(arr[3], nullptr);
    std::free(outside);
    for (int i = 0; arr[i] != nullptr; ++i)
        std::free(arr[i]);
    std::free(arr);
}

} // namespace
