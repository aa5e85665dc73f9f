// Cluster hosts file: preload, scans by name and by address, host-name ranges.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/log/syslog.h"
#include "naming/ns.h"
#include "naming/nsinstance.h"
#include "tests/unit/naming/nsfake.h"
#include "tests/unit/testutil.h"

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

// The message a reader logs for a hosts line it refuses because one of its ranges
// stands for more names than a line may.
// The refusal message of a range, or of a line's ranges together when `range`
// begins with "the ranges".
std::string refusal(const char* reader, const std::string& path, int line, const char* range, const char* count)
{
    const bool whole = std::string(range).starts_with("the ranges");
    const std::string what = whole ? std::string(range) + " stand" : std::string("range ") + range + " stands";
    return std::string(reader) + ": " + path + " line " + std::to_string(line) + ": " + what +
           " for " + count + " names, more than 65536; line skipped";
}

// The message a reader logs for a hosts line it refuses because a value of one
// of its ranges does not fit the number of a host name.
std::string valueRefusal(const char* reader, const std::string& path, int line, const char* range)
{
    return std::string(reader) + ": " + path + " line " + std::to_string(line) + ": range " + range +
           " has a value too large for a host name's number, more than 2147483647; line skipped";
}

int timesLogged(int level, const std::string& text)
{
    int n = 0;
    for (const auto& l : fake.logs)
        n += l.first == level && l.second == text;
    return n;
}

int errorsLogged()
{
    int n = 0;
    for (const auto& l : fake.logs)
        n += l.first == LOG_ERR;
    return n;
}

// A hosts directory of its own with `content` as its hosts file, removed at the end.
struct HostsDir {
    testutil::TempDir tmp{"zor-hosts-"};
    std::string dir = tmp.path();
    explicit HostsDir(const std::string& content)
    {
        if (tmp.ok())
            testutil::writeFile(path(), content);
    }
    std::string path() const { return dir + "/hosts"; }
};

TEST_F(HostsFile, RangeOfTooManyNamesIsRefusedAndTheOtherLinesLoad) {
    const std::string dir = std::string(ZOR_SOURCE_DIR) + "/tests/fixtures/hosts-with-huge-range";
    const std::string path = dir + "/hosts";
    init(nsOptions{.hostsDir = dir.c_str()});
    EXPECT_EQ(timesLogged(LOG_ERR, refusal("makeNameCacheFromZORHostFile", path, 3, "node[1-70000]", "70000")), 1);
    const std::vector<NameCase> cases = {
        {"before", "before", {"10.9.0.1"}}, {"after", "after", {"10.9.0.2"}}, {"after-alias", "after", {"10.9.0.2"}},
    };
    expectAnswers(cases);
    EXPECT_EQ(fake.forwardCalls, 0);
    // None of the refused line's names is preloaded, the plain alias neither.
    for (const char* name : {"node1", "node70000", "huge-alias"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ns_getAddrinfoByName_(name), nullptr);
    }
    EXPECT_EQ(fake.forwardCalls, 3);

    // The scans that read the file at each call skip the same line.
    char buf[64];
    EXPECT_EQ(ns_getHostNameByNameNoCache_("huge-alias", buf, sizeof buf), nullptr);
    EXPECT_EQ(timesLogged(LOG_ERR, refusal("getAiFromZORHostFileByName", path, 3, "node[1-70000]", "70000")), 1);
    EXPECT_STREQ(ns_getHostNameByNameNoCache_("after-alias", buf, sizeof buf), "after");
    sockaddr_in refused = ipv4("10.9.9.9");
    EXPECT_EQ(ns_getHostNameBySockaddr_(sa(refused), buf, sizeof buf), nullptr);
    EXPECT_EQ(timesLogged(LOG_ERR, refusal("getNiFromZORHostFileBySockaddr", path, 3, "node[1-70000]", "70000")), 1);
    sockaddr_in after = ipv4("10.9.0.2");
    EXPECT_STREQ(ns_getHostNameBySockaddr_(sa(after), buf, sizeof buf), "after");
    EXPECT_EQ(errorsLogged(), 3);
}

// One range may stand for 65536 names at most, its items added up; several ranges on
// one line are each held to that. The scans check the line as the preload does.
TEST_F(HostsFile, RangeBoundInTheScans) {
    struct Row {
        const char* names;    // the name tokens of the line under test
        const char* first;    // accepted: the line's first name ...
        const char* member;   // ... and one more name it stands for
        const char* refused;  // refused: the range named in the message ...
        const char* count;    // ... and its count (null: a value too large)
    };
    const Row rows[] = {
        {"node[1-65536]", "node1", "node65536", nullptr, nullptr},
        {"node[0-65535]", "node0", "node65535", nullptr, nullptr},
        {"node[1-40000,50001-75536]", "node1", "node75536", nullptr, nullptr},
        // Ranges side by side count together.
        {"p[1-32768] q[1-32768]", "p1", "q32768", nullptr, nullptr},
        {"p[1-32768] q[0-32768]", nullptr, nullptr, "the ranges p[1-32768] q[0-32768]", "65537"},
        {"p[1-65536] q[1-65536]", nullptr, nullptr, "the ranges p[1-65536] q[1-65536]", "131072"},
        {"rack[a-z]", "racka", "rackz", nullptr, nullptr},
        // One bracket pair per name only: this is a plain name.
        {"x[1-99999][1-99999]", "x[1-99999][1-99999]", "x[1-99999][1-99999]", nullptr, nullptr},
        {"node[1-65537]", nullptr, nullptr, "node[1-65537]", "65537"},
        {"node[0-65536]", nullptr, nullptr, "node[0-65536]", "65537"},
        {"node[1-40000,50000-75536]", nullptr, nullptr, "node[1-40000,50000-75536]", "65537"},
        {"node[1-65536,70000]", nullptr, nullptr, "node[1-65536,70000]", "65537"},
        {"node[1-40000,1-40000]", nullptr, nullptr, "node[1-40000,1-40000]", "80000"},
        {"first node[1-70000]", nullptr, nullptr, "node[1-70000]", "70000"},
        {"node[1-99999999999]", nullptr, nullptr, "node[1-99999999999]", "99999999999"},
        {"node[1-99999999999,1-99999999999]", nullptr, nullptr, "node[1-99999999999,1-99999999999]",
         "199999999998"},
        {"node[0-99999999999999999999]", nullptr, nullptr, "node[0-99999999999999999999]",
         "at least 18446744073709551615"},
        {"node[5,0-99999999999999999999]", nullptr, nullptr, "node[5,0-99999999999999999999]",
         "at least 18446744073709551615"},
        // Values past INT_MAX do not fit the generated names: refused whatever the
        // count, for the value unless the count is too large already.
        {"node[2147483647]", "node2147483647", "node2147483647", nullptr, nullptr},
        {"node[2147483640-2147483647]", "node2147483640", "node2147483647", nullptr, nullptr},
        {"node[2147483648-2147483650]", nullptr, nullptr, "node[2147483648-2147483650]", nullptr},
        {"node[2147483648]", nullptr, nullptr, "node[2147483648]", nullptr},
        {"node[5,99999999999999999999]", nullptr, nullptr, "node[5,99999999999999999999]", nullptr},
        {"p[1-10] q[4294967296]", nullptr, nullptr, "q[4294967296]", nullptr},
        {"node[2147483000-2147583000]", nullptr, nullptr, "node[2147483000-2147583000]", "100001"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.names);
        TearDown();
        SetUp();
        // The first line is longer than one read: line numbers still count lines.
        HostsDir hosts("# " + std::string(1100, 'x') + "\n10.9.0.2 after\n10.9.9.9 " + r.names +
                       " alias9\n10.9.0.3 last\n");
        ASSERT_FALSE(hosts.dir.empty());
        init(nsOptions{.hostsDir = hosts.dir.c_str(), .hostCacheDisable = "Y"});
        expectAnswers({{"after", "after", {"10.9.0.2"}}, {"last", "last", {"10.9.0.3"}}});
        sockaddr_in lineAddr = ipv4("10.9.9.9");
        char buf[1024];
        int niRc = nsi::getNiFromZORHostFileBySockaddr(nsDefaultInstance(), sa(lineAddr), buf, sizeof buf);
        if (r.refused == nullptr) {
            expectAnswers({{"alias9", r.first, {"10.9.9.9"}}, {r.member, r.first, {"10.9.9.9"}}});
            EXPECT_EQ(niRc, 0);
            EXPECT_STREQ(buf, r.first);
            EXPECT_EQ(errorsLogged(), 0);
            continue;
        }
        EXPECT_EQ(ns_getAddrinfoByName_("alias9"), nullptr);
        EXPECT_EQ(niRc, -1);
        const auto message = [&](const char* reader) {
            return r.count != nullptr ? refusal(reader, hosts.path(), 3, r.refused, r.count)
                                      : valueRefusal(reader, hosts.path(), 3, r.refused);
        };
        EXPECT_EQ(timesLogged(LOG_ERR, message("getAiFromZORHostFileByName")), 1);
        EXPECT_EQ(timesLogged(LOG_ERR, message("getNiFromZORHostFileBySockaddr")), 1);
        EXPECT_EQ(errorsLogged(), 2);
    }
}

TEST_F(HostsFile, RangeBoundInThePreload) {
    struct Row { const char* range; const char* last; const char* count; bool valueTooLarge = false; };
    const Row rows[] = {
        {"node[1-65536]", "node65536", nullptr},
        {"node[1-65537]", nullptr, "65537"},
        {"node[1-99999999999]", nullptr, "99999999999"},
        {"node[0-99999999999999999999]", nullptr, "at least 18446744073709551615"},
        {"node[2147483648]", nullptr, nullptr, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.range);
        TearDown();
        SetUp();
        HostsDir hosts(std::string("10.9.9.9 ") + r.range + " alias9\n10.9.0.3 last\n");
        ASSERT_FALSE(hosts.dir.empty());
        init(nsOptions{.hostsDir = hosts.dir.c_str()});
        expectAnswers({{"last", "last", {"10.9.0.3"}}});
        if (r.count == nullptr && !r.valueTooLarge) {
            expectAnswers({{"node1", "node1", {"10.9.9.9"}}, {r.last, r.last, {"10.9.9.9"}},
                           {"alias9", r.last, {"10.9.9.9"}}});
            EXPECT_EQ(errorsLogged(), 0);
        } else {
            EXPECT_EQ(ns_getAddrinfoByName_("alias9"), nullptr);
            EXPECT_EQ(ns_getAddrinfoByName_("node1"), nullptr);
            const std::string want =
                r.valueTooLarge ? valueRefusal("makeNameCacheFromZORHostFile", hosts.path(), 1, r.range)
                                : refusal("makeNameCacheFromZORHostFile", hosts.path(), 1, r.range, r.count);
            EXPECT_EQ(timesLogged(LOG_ERR, want), 1);
            EXPECT_EQ(errorsLogged(), 1);
        }
    }
}

// A range holds its prefix with one of its values and nothing else: the scans
// answer as the preload does for names it does not hold ("after" is not one of
// a[1-65536]'s names, though 'f' is 102).
TEST_F(HostsFile, RangeHoldsOnlyItsOwnNamesInTheScansAsInThePreload) {
    struct Mode { const char* cacheDisable; const char* officialOfA7; };
    for (const Mode m : {Mode{"Y", "a1"}, Mode{nullptr, "a7"}}) {
        SCOPED_TRACE(m.cacheDisable != nullptr ? "scans" : "preload");
        TearDown();
        SetUp();
        HostsDir hosts("10.9.9.9 a[1-65536]\n10.9.0.2 after\n10.9.0.4 ab\n10.9.0.5 node[1-10]\n");
        ASSERT_FALSE(hosts.dir.empty());
        init(nsOptions{.hostsDir = hosts.dir.c_str(), .hostCacheDisable = m.cacheDisable});
        expectAnswers({{"after", "after", {"10.9.0.2"}},
                       {"ab", "ab", {"10.9.0.4"}},
                       {"a7", m.officialOfA7, {"10.9.9.9"}}});
        EXPECT_EQ(ns_getAddrinfoByName_("node5x"), nullptr);
        EXPECT_EQ(fake.forwardCalls, 1);
    }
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
        {"node5", "node[1-10]", 1}, {"node", "node[1-10]", 0}, {"node11", "node[1-10]", 0},
        {"node15", "node[1-10,15]", 1}, {"rackb", "rack[a-c]", 1}, {"rackd", "rack[a-c]", 0},
        {"Node5", "node[1-10]", 0}, {"node5", "node5", 0},
        // The prefix and one value, nothing else; a value compares only with
        // values of its kind (a letter is no number by its code: 'f' is 102).
        {"node5x", "node[1-10]", 0}, {"after", "a[1-65536]", 0}, {"af", "a[1-65536]", 0},
        {"rb", "r[0-200]", 0}, {"rack1", "rack[a-c]", 0}, {"rackbb", "rack[a-c]", 0},
        {"a65536", "a[1-65536]", 1}, {"a2147483647", "a[2147483647]", 1},
        {"a99999999999", "a[2147483647]", 0}, {"a2147483648", "a[1-99999999999]", 0},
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
    // Numbers past INT_MAX are counted as written and the count stops at INT_MAX, never wraps.
    EXPECT_EQ(hostRangeNameBound_("node[2147483647-2147483649]"), 3);
    EXPECT_EQ(hostRangeNameBound_("node[1-99999999999]"), INT_MAX);
    EXPECT_EQ(hostRangeNameBound_("node[0-99999999999999999999,0-99999999999999999999]"), INT_MAX);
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

namespace {

// The addresses the preload gave the cached entry of exactly this name.
std::vector<std::string> preloadedAddrs(const char* name)
{
    nsInstance& ns = nsDefaultInstance();
    hWalk walk;
    for (hEnt* ent = h_firstEnt_(&ns.nameCache, &walk); ent != nullptr; ent = h_nextEnt_(&walk)) {
        auto* s = static_cast<nameCacheSlot*>(ent->hData);
        for (int32_t i = 0; s != nullptr && i < s->count; ++i)
            if (s->entries[i] != nullptr && std::strcmp(s->entries[i]->name, name) == 0)
                return addrsOf(s->entries[i]->list);
    }
    return {"<not cached>"};
}

// Names of one short name with other domains share one cache slot. Whether the
// slot is small (scanned) or large (looked up by name), a name takes the
// addresses of the names it extends past a '.' and gives its own to the names
// that extend it, without regard to case; "h.d20x" extends no "h.d20".
TEST_F(HostsFile, NamesOfOneShortNameShareAddressesAsTheyExtendEachOther) {
    for (int names : {3, 40}) {
        SCOPED_TRACE(names);
        TearDown();
        SetUp();
        HostsDir hosts("10.0.0.1 h.d[1-" + std::to_string(names) + "]\n"
                       "10.0.0.2 h\n"
                       "10.0.0.3 H.d2.sub\n"
                       "10.0.0.4 h.d2.SUB.deeper h.d20x\n");
        ASSERT_TRUE(hosts.tmp.ok());
        init(nsOptions{.hostsDir = hosts.dir.c_str()});
        ns_freeAddrinfo_(ns_getAddrinfoByName_("h.d1")); // the first look-up preloads
        struct Row { const char* name; std::vector<std::string> addrs; };
        const Row rows[] = {
            {"h.d1", {"10.0.0.1", "10.0.0.2"}},
            {"h.d2", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}},
            {"h.d3", {"10.0.0.1", "10.0.0.2"}},
            {"h", {"10.0.0.2", "10.0.0.3", "10.0.0.4"}},
            {"H.d2.sub", {"10.0.0.3", "10.0.0.4"}},
            {"h.d2.SUB.deeper", {"10.0.0.4"}},
            {"h.d20x", {"10.0.0.4"}},
        };
        for (const auto& r : rows) {
            SCOPED_TRACE(r.name);
            EXPECT_EQ(preloadedAddrs(r.name), r.addrs);
        }
        if (names >= 20) {
            EXPECT_EQ(preloadedAddrs("h.d20"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
        }
        EXPECT_EQ(fake.forwardCalls, 0);
    }
}

// A line's words are split at runs of blanks and tabs, before and between them,
// and end at a newline or a '#' even inside a word; other bytes (a carriage
// return) belong to the word. The preload and the scan with the cache disabled
// read the same words.
TEST_F(HostsFile, LinesSplitAtBlanksAndTabsAndEndAtTheComment) {
    const std::string text = "\t 10.0.0.1 \t lead  \tlead-b\t\n"
                             "10.0.0.2 cut#not-a-name\n"
                             "10.0.0.3 crlf\r\n"
                             "  \t \n"
                             "#10.0.0.4 commented\n"
                             "10.0.0.5\tlast";
    for (const char* disable : {"N", "Y"}) {
        SCOPED_TRACE(disable);
        TearDown();
        SetUp();
        HostsDir hosts(text);
        ASSERT_TRUE(hosts.tmp.ok());
        init(nsOptions{.hostsDir = hosts.dir.c_str(), .hostCacheDisable = disable});
        expectAnswers({{"lead", "lead", {"10.0.0.1"}},
                       {"lead-b", "lead", {"10.0.0.1"}},
                       {"cut", "cut", {"10.0.0.2"}},
                       {"crlf\r", "crlf\r", {"10.0.0.3"}},
                       {"last", "last", {"10.0.0.5"}}});
        EXPECT_EQ(fake.forwardCalls, 0);
        for (const char* absent : {"not-a-name", "crlf", "commented"}) {
            SCOPED_TRACE(absent);
            EXPECT_EQ(ns_getAddrinfoByName_(absent), nullptr);
        }
        EXPECT_EQ(fake.forwardCalls, 3);
    }
}

// The preload keeps its entries in one arena: a name the resolver answered
// before the preload takes the file's address too, a name on two lines gathers
// both addresses (ordered by the mask, the official name kept on the head), and
// entries replaced or deleted afterwards release only what is theirs.
TEST_F(HostsFile, PreloadedEntriesMixWithLookedUpOnesAndGoCleanly) {
    fake.hosts["early"] = {"early", {"10.9.0.1"}};
    ns_freeAddrinfo_(ns_getAddrinfoByName_("early"));
    HostsDir hosts("10.0.0.1 early\n"
                   "10.0.0.2 Dup dup-alias\n"
                   "10.0.0.3 other dup\n"
                   "10.0.0.4 solo solo.example\n");
    ASSERT_TRUE(hosts.tmp.ok());
    init(nsOptions{.hostsDir = hosts.dir.c_str(), .preferredIpMask = "10.0.0.3/32"});
    const std::vector<NameCase> cases = {
        {"early", "early", {"10.9.0.1", "10.0.0.1"}},
        {"dup", "dup", {"10.0.0.3", "10.0.0.2"}},
        {"dup-alias", "dup", {"10.0.0.2"}},
        {"other", "other", {"10.0.0.3"}},
        {"solo", "solo", {"10.0.0.4"}},
        {"solo.example", "solo", {"10.0.0.4"}},
    };
    expectAnswers(cases);
    EXPECT_EQ(fake.forwardCalls, 1);

    addrinfo* mine = fakeNode("10.6.0.1", "dup");
    addrinfo* stored = ns_setHostEntry_(mine);
    ns_freeAddrinfo_(mine);
    EXPECT_EQ(addrsOf(stored), std::vector<std::string>{"10.6.0.1"});
    ns_freeAddrinfo_(stored);
    ns_deleteEntryByName_("early");
    ns_deleteEntryByName_("solo");
    EXPECT_EQ(ns_getAddrinfoByName_("solo.example"), nullptr);
    expectAnswers({{"other", "other", {"10.0.0.3"}}, {"dup-alias", "dup", {"10.0.0.2"}}});
}

// The largest range a line may hold, every name of one short name: the preload
// looks each new name up instead of comparing it with all before it, so the file
// loads in moments rather than minutes.
TEST_F(HostsFile, PreloadOfManyNamesOfOneShortNameStaysFast) {
    HostsDir hosts("10.0.0.1 h.d[1-65536]\n10.0.0.2 h\n");
    ASSERT_TRUE(hosts.tmp.ok());
    const auto start = std::chrono::steady_clock::now();
    init(nsOptions{.hostsDir = hosts.dir.c_str()});
    const std::vector<NameCase> cases = {
        {"h.d1", "h.d1", {"10.0.0.1", "10.0.0.2"}},
        {"h.d65536", "h.d65536", {"10.0.0.1", "10.0.0.2"}},
    };
    expectAnswers(cases);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(fake.forwardCalls, 0);
}

} // namespace
