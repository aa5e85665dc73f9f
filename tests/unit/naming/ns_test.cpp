// Host-name service: settings, caches and their lifetimes, DHCP rules, public look-ups.
#include "naming/ns.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "base/log/debug.h"
#include "base/log/syslog.h"
#include "naming/nsinstance.h"
#include "tests/unit/naming/nsfake.h"
#include "tests/unit/testutil.h"
#include "win/lasterror.h"
#include "win/winsock.h"

namespace {

using NsSettings = NsFixture;
using NsCache = NsFixture;
using NsLookup = NsFixture;

// The settings as ns_logIPv6Options reports them.
std::string optionsText(nsInstance& ns)
{
    // The old lines are dropped first, so back() is the line this call wrote; if it wrote none,
    // the result is an empty text.
    fake.logs.clear();
    nsi::ns_logIPv6Options(ns);
    return fake.logs.empty() ? "" : fake.logs.back().second;
}

TEST_F(NsSettings, LifetimeTexts) {
    struct Row { const char* text; int32_t want; };
    // The leading number counts, so "30s" gives 30 and "  +7" gives 7. A negative number or a text
    // without digits leaves the earlier value in force, and null brings back the defaults, 86400
    // for answers and 20 for failures.
    const Row rows[] = {
        {"30s", 30}, {"-5", 100}, {"abc", 100}, {"0", 0}, {"600", 600}, {"  +7", 7}, {"never", 100}, {nullptr, 86400},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "null");
        nsInstance ns;
        nsOptions opts{};
        opts.hostCachePttl = "100";
        opts.hostCacheNttl = "100";
        // The first call sets both lifetimes to 100, so a row that expects 100 proves that the
        // second call kept the old value.
        nsi::ns_init_(ns, &opts);
        opts.hostCachePttl = r.text;
        opts.hostCacheNttl = r.text;
        nsi::ns_init_(ns, &opts);
        EXPECT_EQ(ns.posTtl, r.want);
        EXPECT_EQ(ns.negTtl, r.text == nullptr ? 20 : r.want);
        nsi::resetInstance_(ns);
    }
}

TEST_F(NsSettings, SwitchTextsAsReported) {
    struct Row { const char* text; int on; };
    // Only a leading y in either case switches an option on: "y123" counts as yes, while "1" and
    // "true" do not.
    const Row rows[] = {{"Y", 1}, {"yes", 1}, {"y123", 1}, {"N", 0}, {"1", 0}, {"true", 0}, {"", 0}, {nullptr, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "null");
        nsInstance ns;
        nsOptions opts{};
        opts.hostCacheDisable = r.text;
        opts.dhcpEnv = r.text;
        opts.preferDualStack = r.text;
        opts.logFn = captureLog;
        opts.debugFlags = 0x4;
        nsi::ns_init_(ns, &opts);
        char want[256];
        std::snprintf(want, sizeof want,
                      "ns_logIPv6Options: preferDualStack = <%d> hostCacheDisable = <%d> dhcpEnv =<%d> "
                      "hostCachePttl = <86400> hostCacheNttl = <20>",
                      r.on, r.on, r.on);
        EXPECT_EQ(optionsText(ns), want);
        nsi::resetInstance_(ns);
    }
}

TEST_F(NsSettings, NullRecordChangesNothing) {
    init(nsOptions{.hostCachePttl = "42"});
    // A null record differs from a record with null fields: the latter would put the lifetime back
    // to 86400, the former leaves 42 in place.
    ns_init_(nullptr);
    EXPECT_EQ(nsDefaultInstance().posTtl, 42);
}

TEST_F(NsSettings, RefusedMaskLeavesNoMaskAndATextThatStays) {
    init(nsOptions{.preferredIpMask = "10.0.0.0/99"});
    EXPECT_STREQ(ns_getInvalidSetting_(), "VAK_PREFERRED_IP_MASK is malformed/not valid");
    EXPECT_EQ(nsDefaultInstance().maskText, nullptr);
    init(nsOptions{.preferredIpMask = "10.0.0.0/8"});
    EXPECT_STREQ(nsDefaultInstance().maskText, "10.0.0.0/8");
    // The refusal text outlives a later good mask, so a non-null answer here does not say that the
    // mask now in force was refused.
    EXPECT_STREQ(ns_getInvalidSetting_(), "VAK_PREFERRED_IP_MASK is malformed/not valid");
}

TEST_F(NsSettings, StripDomainList) {
    EXPECT_EQ(ns_getStripDomains_(), nullptr);
    ASSERT_EQ(setStripDomains_("::a.com::b.com:"), 1);
    char* list = ns_getStripDomains_();
    ASSERT_NE(list, nullptr);
    // Each domain is kept as a length byte and its text, and a zero length ends the list. The
    // input gives 5 "a.com" 5 "b.com" 0, which makes 6 + 6 + 1 = 13 bytes; the empty parts between
    // the colons leave no trace.
    EXPECT_EQ(std::memcmp(list, "\5a.com\5b.com\0", 13), 0);
    std::free(list);
    EXPECT_EQ(setStripDomains_(nullptr), 1);
    EXPECT_EQ(ns_getStripDomains_(), nullptr);

    // A domain the length byte cannot carry is left out, the others stay.
    std::string longDomain(200, 'x');
    // The return code is 1 although a domain was dropped, so callers cannot tell from it that the
    // list became shorter.
    ASSERT_EQ(setStripDomains_((longDomain + ":c.org").c_str()), 1);
    list = ns_getStripDomains_();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::memcmp(list, "\5c.org\0", 7), 0);
    std::free(list);
}

TEST_F(NsSettings, UnifyCutsTheFirstMatchingDomainAndLowersCase) {
    setStripDomains_("a.com:b.com");
    struct Row { const char* in; const char* want; };
    // The domain is compared without regard to case and needs no dot in front: "hosta.com" loses
    // "a.com" and becomes "host", while in "Host1.A.COM" the dot goes too. A name that is nothing
    // but the domain stays whole, so no empty name results. Lower case applies even where nothing
    // is cut.
    const Row rows[] = {
        {"Host1.A.COM", "host1"}, {"hosta.com", "host"}, {"x.b.com", "x"}, {"a.com", "a.com"}, {"Node.C.Org", "node.c.org"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        char* u = nsi::unifyOfficialName(nsDefaultInstance(), r.in);
        ASSERT_NE(u, nullptr);
        EXPECT_STREQ(u, r.want);
        std::free(u);
    }
}

TEST_F(NsSettings, LogHandOverIsBoundedAndSkipsEmptyTexts) {
    // Without a callback the text must be dropped and not kept for later: the log is still empty
    // after the callback has been set.
    nsLog_(LOG_ERR, "no callback yet");
    ns_setLogCallback_(captureLog);
    nsLog_(LOG_ERR, "");
    EXPECT_TRUE(fake.logs.empty());
    std::string longName(3000, 'n');
    nsi::nsLogf(nsDefaultInstance(), LOG_DEBUG, "%s: %s", "f", longName.c_str());
    ASSERT_EQ(fake.logs.size(), 1u);
    EXPECT_EQ(fake.logs[0].first, LOG_DEBUG);
    // The format yields 3003 characters, "f: " and the 3000 of the name, and 1023 of them arrive.
    EXPECT_EQ(fake.logs[0].second.size(), 1023u);
}

TEST(NsSameHostName, ShortNameEqualsItsQualifiedForms) {
    struct Row { const char* a; const char* b; int want; };
    // Names match when they are equal, or when the shorter one ends exactly where the longer one
    // has a dot, ignoring case. "node10" continues "node1" with a digit and so is another host,
    // and two different domains never make a match.
    const Row rows[] = {
        {"node1", "NODE1.a.com", 1}, {"node1.a", "node1.a.com", 1}, {"node1.a.com", "node1.b.com", 0},
        {"node1", "node10", 0},      {"node1", "node1", 1},         {"", "", 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " / " + r.b);
        EXPECT_EQ(sameHostName_(r.a, r.b), r.want);
        // The swapped call checks that the order of the arguments makes no difference.
        EXPECT_EQ(sameHostName_(r.b, r.a), r.want);
    }
}

TEST_F(NsCache, SecondLookupIsAnsweredFromTheCache) {
    fake.hosts["node1"] = {"Node1.Example", {"10.1.0.1", "10.1.0.2"}};
    for (int i = 0; i < 2; ++i) {
        addrinfo* ai = ns_getAddrinfoByName_("node1");
        ASSERT_NE(ai, nullptr);
        EXPECT_STREQ(ai->ai_canonname, "node1.example");
        EXPECT_EQ(addrsOf(ai), (std::vector<std::string>{"10.1.0.1", "10.1.0.2"}));
        // The caller owns the list it receives. Freeing it must leave the cached entry intact,
        // because the second round is answered from that entry.
        ns_freeAddrinfo_(ai);
        EXPECT_EQ(ns_getLastError_(), 0);
    }
    EXPECT_EQ(fake.forwardCalls, 1);
}

// Entry point for pthread_create. The argument points at the caller's function object, which stays
// alive because runOnThread joins the thread before it returns.
void* runWork(void* work)
{
    (*static_cast<const std::function<void()>*>(work))();
    return nullptr;
}

// Runs `work` on a thread of its own and waits for it.
void runOnThread(const std::function<void()>& work)
{
    pthread_t t;
    // A failed ASSERT leaves only this function: the join on an unset thread id is skipped, but
    // the calling test goes on without the work having run.
    ASSERT_EQ(pthread_create(&t, nullptr, runWork, const_cast<std::function<void()>*>(&work)), 0);
    pthread_join(t, nullptr);
}

// How many heap bytes more the program holds after `work` than before (0: it
// gave back all it took). The C library counts the blocks its per-thread cache
// keeps as held: they go back when the thread ends, so `work` runs on a thread
// of its own, started bare (no block of its own handed between the threads),
// after a first thread that leaves the stack and arena that later ones reuse.
long heapKeptBy(const std::function<void()>& work)
{
    runOnThread([] { std::free(std::malloc(1)); });
    const size_t before = testutil::heapInUse();
    runOnThread(work);
    // The sizes are unsigned, so each is converted before subtracting; a heap that shrank then
    // gives a negative number and not a huge one.
    return static_cast<long>(testutil::heapInUse()) - static_cast<long>(before);
}

// True when every node of the list, its address and its name lie in the heap
// block that starts at the list's head.
bool inOneBlock(addrinfo* list)
{
    // The list must start at the beginning of a heap block, since malloc_usable_size accepts
    // nothing else but null. The size it reports can be a little more than was requested, so the
    // test is whether the pieces share the block, not whether they fit the request.
    const auto* from = reinterpret_cast<const char*>(list);
    const char* to = from + malloc_usable_size(list);
    auto inside = [&](const void* p, size_t n) {
        const auto* c = static_cast<const char*>(p);
        return c >= from && c + n <= to;
    };
    for (const addrinfo* n = list; n != nullptr; n = n->ai_next) {
        // A node without an address or a name passes, as there is nothing to place. The + 1
        // includes the terminator of the name.
        if (!inside(n, sizeof *n) || (n->ai_addr != nullptr && !inside(n->ai_addr, n->ai_addrlen)) ||
            (n->ai_canonname != nullptr && !inside(n->ai_canonname, std::strlen(n->ai_canonname) + 1)))
            return false;
    }
    return true;
}

// Every list the service hands out (the resolver's answer, a cached answer, a
// named port) is one block, which ns_freeAddrinfo_ releases; lists made
// elsewhere, with their pieces in blocks of their own or the address right
// behind the node, are released piece by piece as before.
TEST_F(NsCache, AnswersAreOneBlockAndEveryListIsFreed) {
    fake.hosts["node1"] = {"Node1.Example", {"10.1.0.1", "10.1.0.2", "10.1.0.3"}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "resolved" : "cached");
        addrinfo* ai = ns_getAddrinfoByName_("node1");
        ASSERT_NE(ai, nullptr);
        EXPECT_TRUE(inOneBlock(ai));
        EXPECT_STREQ(ai->ai_canonname, "node1.example");
        EXPECT_EQ(ai->ai_next->ai_canonname, nullptr);
        EXPECT_EQ(addrsOf(ai), (std::vector<std::string>{"10.1.0.1", "10.1.0.2", "10.1.0.3"}));
        ns_freeAddrinfo_(ai);
    }
    sockaddr_in a = ipv4("10.1.0.1");  // the address the forward answer cached
    a.sin_port = htons(8080);
    // The service port 80 differs from the 8080 in the address, so the answer gets a longer name
    // than the cached list has. That list, too, must come out as one block with all three
    // addresses.
    addrinfo* named = ns_gethostbyport_(sa(a), nullptr, htons(80));
    ASSERT_NE(named, nullptr);
    EXPECT_TRUE(inOneBlock(named));
    EXPECT_STREQ(named->ai_canonname, "node1.example:8080");
    EXPECT_EQ(addrsOf(named), (std::vector<std::string>{"10.1.0.1", "10.1.0.2", "10.1.0.3"}));
    ns_freeAddrinfo_(named);

    // Pieces in blocks of their own, and a copy of such a list: all of both
    // goes back to the heap.
    EXPECT_EQ(heapKeptBy([] {
                  addrinfo* mine = fakeNode("10.2.0.1", "a");
                  mine->ai_next = fakeNode("10.2.0.2", nullptr);
                  int oom = 0;
                  addrinfo* copy = dupAddrinfo(mine, &oom);
                  // The source goes before the copy is read, so a copy that still pointed into it
                  // would be caught reading freed memory or would fail the comparisons.
                  ns_freeAddrinfo_(mine);
                  ASSERT_NE(copy, nullptr);
                  EXPECT_TRUE(inOneBlock(copy));
                  EXPECT_STREQ(copy->ai_canonname, "a");
                  EXPECT_EQ(addrsOf(copy), (std::vector<std::string>{"10.2.0.1", "10.2.0.2"}));
                  ns_freeAddrinfo_(copy);
              }),
              0);
    // Nodes with the address right behind them, as the C library makes them:
    // each node and name goes back, and no address is freed on its own.
    EXPECT_EQ(heapKeptBy([] {
                  addrinfo* head = nullptr;
                  for (int i = 0; i < 2; ++i) {
                      auto* node = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in)));
                      ASSERT_NE(node, nullptr);
                      node->ai_addr = reinterpret_cast<sockaddr*>(node + 1);
                      node->ai_addrlen = sizeof(sockaddr_in);
                      node->ai_canonname = i == 0 ? strdup("libc") : nullptr;
                      node->ai_next = head;
                      head = node;
                  }
                  ns_freeAddrinfo_(head);
              }),
              0);
    // The count sees a block left behind.
    void* kept = nullptr;
    EXPECT_GT(heapKeptBy([&] { kept = std::malloc(sizeof(addrinfo)); }), 0);
    std::free(kept);
}

TEST_F(NsCache, ShortAndQualifiedNamesShareAnEntryOtherDomainsDoNot) {
    fake.hosts["node1"] = {"node1", {"10.1.0.1"}};
    fake.hosts["node1.a.com"] = {"node1.a.com", {"10.1.0.1"}};
    fake.hosts["node1.b.com"] = {"node1.b.com", {"10.2.0.1"}};
    ns_freeAddrinfo_(ns_getAddrinfoByName_("node1"));
    addrinfo* ai = ns_getAddrinfoByName_("node1.a.com");
    ASSERT_NE(ai, nullptr);
    EXPECT_STREQ(ai->ai_canonname, "node1");
    ns_freeAddrinfo_(ai);
    EXPECT_EQ(fake.forwardCalls, 1);

    ns_freeCache_();
    fake.forwardCalls = 0;
    ns_freeAddrinfo_(ns_getAddrinfoByName_("node1.a.com"));
    ai = ns_getAddrinfoByName_("node1.b.com");
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(addrsOf(ai), std::vector<std::string>{"10.2.0.1"});
    ns_freeAddrinfo_(ai);
    EXPECT_EQ(fake.forwardCalls, 2);
}

TEST_F(NsCache, FailureIsCachedForTheNegativeLifetime) {
    fake.forwardError = 11001;
    EXPECT_EQ(ns_getAddrinfoByName_("ghost"), nullptr);
    EXPECT_EQ(ns_getLastError_(), 11001);
    // With the default lifetime of 20 seconds, a failure 19 seconds old is still answered from the
    // cache, although the resolver would now report 11002. One second later, at exactly 20, the
    // entry has expired and the new error comes through.
    fake.clock += 19;
    fake.forwardError = 11002;
    EXPECT_EQ(ns_getAddrinfoByName_("ghost"), nullptr);
    EXPECT_EQ(ns_getLastError_(), 11001);  // the cached error
    EXPECT_EQ(fake.forwardCalls, 1);
    fake.clock += 1;
    EXPECT_EQ(ns_getAddrinfoByName_("ghost"), nullptr);
    EXPECT_EQ(ns_getLastError_(), 11002);
    EXPECT_EQ(fake.forwardCalls, 2);
}

TEST_F(NsCache, AnswerExpiresAfterThePositiveLifetime) {
    init(nsOptions{.hostCachePttl = "60"});
    fake.hosts["node1"] = {"node1", {"10.1.0.1"}};
    ns_freeAddrinfo_(ns_getAddrinfoByName_("node1"));
    // At an age of 59 the answer is still reused, at 60 it is not. The hit at 59 must not restart
    // the lifetime, or the third look-up would be a hit as well.
    fake.clock += 59;
    ns_freeAddrinfo_(ns_getAddrinfoByName_("node1"));
    EXPECT_EQ(fake.forwardCalls, 1);
    fake.clock += 1;
    ns_freeAddrinfo_(ns_getAddrinfoByName_("node1"));
    EXPECT_EQ(fake.forwardCalls, 2);
}

TEST_F(NsCache, ZeroLifetimesDisableCaching) {
    struct Row { const char* pttl; const char* nttl; bool known; int wantCalls; };
    const Row rows[] = {
        {"0", nullptr, true, 2},   // answers not cached
        {"0", nullptr, false, 1},  // failures still cached
        {nullptr, "0", false, 2},  // failures not cached
        {nullptr, "0", true, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.pttl ? r.pttl : "-") + "/" + (r.nttl ? r.nttl : "-") + (r.known ? " known" : " unknown"));
        // Each row starts from a reset instance, because an entry left by the row before would
        // save a call and spoil the count.
        nsi::resetInstance_(nsDefaultInstance());
        fake.forwardCalls = 0;
        fake.hosts.clear();
        if (r.known)
            fake.hosts["node1"] = {"node1", {"10.1.0.1"}};
        init(nsOptions{.hostCachePttl = r.pttl, .hostCacheNttl = r.nttl});
        for (int i = 0; i < 2; ++i) {
            addrinfo* ai = ns_getAddrinfoByName_("node1");
            EXPECT_EQ(ai != nullptr, r.known);
            // For an unknown host the list is null, so ns_freeAddrinfo_ has to accept null.
            ns_freeAddrinfo_(ai);
        }
        EXPECT_EQ(fake.forwardCalls, r.wantCalls);
    }
}

TEST_F(NsCache, RefreshAsksTheResolverAndStoresTheAnswer) {
    fake.hosts["node1"] = {"node1", {"10.1.0.1"}};
    ns_freeAddrinfo_(ns_getAddrinfoByName_("node1"));
    fake.hosts["node1"] = {"node1", {"10.1.0.9"}};
    addrinfo* ai = ns_refreshEntryByName_("node1");
    EXPECT_EQ(addrsOf(ai), std::vector<std::string>{"10.1.0.9"});
    ns_freeAddrinfo_(ai);
    ai = ns_getAddrinfoByName_("node1");
    EXPECT_EQ(addrsOf(ai), std::vector<std::string>{"10.1.0.9"});
    ns_freeAddrinfo_(ai);
    EXPECT_EQ(fake.forwardCalls, 2);
}

TEST_F(NsCache, ReverseAfterForwardUsesTheCaches) {
    fake.hosts["node1"] = {"node1", {"10.1.0.1"}};
    ns_freeAddrinfo_(ns_getAddrinfoByName_("node1"));
    sockaddr_in a = ipv4("10.1.0.1");
    char buf[64];
    // A forward answer also makes its addresses known, so the way back from address to name needs
    // neither a reverse call nor another forward one.
    EXPECT_STREQ(ns_getHostNameBySockaddr_(sa(a), buf, sizeof buf), "node1");
    EXPECT_EQ(fake.forwardCalls, 1);
    EXPECT_EQ(fake.reverseCalls, 0);
}

TEST_F(NsCache, ReverseLookupIsCachedAndItsFailureCarriesTheWindowsCode) {
    fake.hosts["web.example"] = {"web.example", {"10.3.0.1"}};
    fake.reverse["10.3.0.1"] = "WEB.example";
    sockaddr_in a = ipv4("10.3.0.1");
    char buf[64];
    for (int i = 0; i < 2; ++i)
        EXPECT_STREQ(ns_getHostNameBySockaddr_(sa(a), buf, sizeof buf), "web.example");
    EXPECT_EQ(fake.reverseCalls, 1);

    struct Row { int eai; int want; };
    // The EAI codes of getaddrinfo and getnameinfo reach callers as Windows socket codes, one
    // distinct code for each of these three.
    const Row rows[] = {{EAI_NONAME, 11001}, {EAI_AGAIN, 11002}, {EAI_FAIL, 11003}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.want);
        // Every row asks for the same address, so the failure cached by the row before has to go
        // first.
        nsi::resetInstance_(nsDefaultInstance());
        fake.reverseError = r.eai;
        sockaddr_in unknown = ipv4("10.9.9.9");
        EXPECT_EQ(ns_getHostNameBySockaddr_(sa(unknown), buf, sizeof buf), nullptr);
        EXPECT_EQ(ns_getLastError_(), r.want);
    }
}

// What hostFlags reports for every host. The callback is a plain function without a context
// argument, so the value is passed through this global; it survives from one test to the next, and
// each test that installs hostFlags sets it before its look-ups.
int dhcpFlags = 0;
int hostFlags(const char*, int)
{
    return dhcpFlags;
}

TEST_F(NsCache, DhcpForwardFailureKeepsAnAddresslessEntryAndAsksAgain) {
    init(nsOptions{.dhcpEnv = "Y"});
    ns_setHostFlagsCallback_(hostFlags);
    // Flag 2 without 8 makes a failed look-up leave an entry that keeps the name but has no
    // address and a stored time of 0. The next look-up then asks the resolver again, which brings
    // the count to 2.
    dhcpFlags = 2;
    EXPECT_EQ(ns_getAddrinfoByName_("dyn"), nullptr);
    nsInstance& ns = nsDefaultInstance();
    hEnt* ent = h_getEnt_(&ns.nameCache, "dyn");
    ASSERT_NE(ent, nullptr);
    auto* slot = static_cast<nameCacheSlot*>(ent->hData);
    ASSERT_EQ(slot->count, 1);
    ASSERT_NE(slot->entries[0]->list, nullptr);
    EXPECT_STREQ(slot->entries[0]->list->ai_canonname, "dyn");
    EXPECT_EQ(slot->entries[0]->list->ai_addr, nullptr);
    EXPECT_EQ(slot->entries[0]->stored, 0);
    EXPECT_EQ(ns_getAddrinfoByName_("dyn"), nullptr);
    EXPECT_EQ(fake.forwardCalls, 2);

    // Flags 2 with 8 make an ordinary cached failure.
    dhcpFlags = 2 | 8;
    EXPECT_EQ(ns_getAddrinfoByName_("other"), nullptr);
    EXPECT_EQ(ns_getAddrinfoByName_("other"), nullptr);
    // Both look-ups of "other" together add one call to the two made before, so the second was
    // answered from the cached failure.
    EXPECT_EQ(fake.forwardCalls, 3);
}

TEST_F(NsCache, DhcpForwardAnswerOfAStaleHostIsNotReused) {
    init(nsOptions{.dhcpEnv = "y"});
    ns_setHostFlagsCallback_(hostFlags);
    fake.hosts["dyn"] = {"dyn", {"10.4.0.1"}};
    dhcpFlags = 2;
    ns_freeAddrinfo_(ns_getAddrinfoByName_("dyn"));
    ns_freeAddrinfo_(ns_getAddrinfoByName_("dyn"));
    // The clock has not moved between the two look-ups, so it is the flag and not the lifetime
    // that prevents reuse.
    EXPECT_EQ(fake.forwardCalls, 2);
}

TEST_F(NsCache, DhcpReverseFailureAnswersTheOldName) {
    init(nsOptions{.dhcpEnv = "Y"});
    ns_setHostFlagsCallback_(hostFlags);
    dhcpFlags = 0;  // neither 1 nor 8: reverse answers go stale at once
    fake.hosts["dyn"] = {"dyn", {"10.4.0.1"}};
    ns_freeAddrinfo_(ns_getAddrinfoByName_("dyn"));
    sockaddr_in a = ipv4("10.4.0.1");
    char buf[64];
    EXPECT_STREQ(ns_getHostNameBySockaddr_(sa(a), buf, sizeof buf), "dyn");
    EXPECT_EQ(fake.reverseCalls, 1);  // asked, failed, the cached name answered

    // Flag 1 keeps the configured lifetimes: the second reverse look-up is a hit.
    struct Row { int flags; int wantCalls; };
    const Row rows[] = {{1, 1}, {8, 1}, {0, 2}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.flags);
        dhcpFlags = r.flags;
        fake.reverseCalls = 0;
        fake.reverse["10.4.0.2"] = "dyn2";
        fake.hosts["dyn2"] = {"dyn2", {"10.4.0.2"}};
        sockaddr_in b = ipv4("10.4.0.2");
        // The caches are emptied for each row, as the address stored under the previous flags
        // could otherwise answer and hide a call.
        ns_freeCache_();
        for (int i = 0; i < 2; ++i)
            EXPECT_STREQ(ns_getHostNameBySockaddr_(sa(b), buf, sizeof buf), "dyn2");
        EXPECT_EQ(fake.reverseCalls, r.wantCalls);
    }
}

TEST_F(NsCache, FreedCachesAreBuiltAgain) {
    fake.hosts["node1"] = {"node1", {"10.1.0.1"}};
    ns_freeAddrinfo_(ns_getAddrinfoByName_("node1"));
    EXPECT_EQ(ns_freeCache_(), 0);
    ns_freeAddrinfo_(ns_getAddrinfoByName_("node1"));
    EXPECT_EQ(fake.forwardCalls, 2);
}

TEST_F(NsLookup, HostNameIntoBuffersOfEverySize) {
    fake.hosts["node1"] = {"node1.example", {"10.1.0.1"}};
    char buf[8];
    // The fill of x characters would show a missing terminator. Size 1 has room for the terminator
    // alone and still succeeds with an empty text, while size 0 cannot hold even that and gives
    // null.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(ns_getHostNameByName_("node1", buf, 1), buf);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(ns_getHostNameByName_("node1", buf, 0), nullptr);
    EXPECT_EQ(ns_getHostNameByName_("node1", buf, sizeof buf), buf);
    // Seven characters and the terminator fill the buffer. A name that is cut short still counts
    // as a success, so the caller gets no sign of the cut.
    EXPECT_STREQ(buf, "node1.e");
    EXPECT_EQ(ns_getHostNameByName_("", buf, sizeof buf), nullptr);
    EXPECT_EQ(ns_getHostNameByName_(nullptr, buf, sizeof buf), nullptr);
    EXPECT_EQ(ns_getHostNameByName_("nowhere", buf, sizeof buf), nullptr);
}

TEST_F(NsLookup, NoNameServiceReturnsTheNameUnchanged) {
    ns_setNoNameService_();
    EXPECT_EQ(ns_getNoNameService_(), 1);
    char buf[64];
    // The text comes back with its capitals and its domain, although a resolved name would be
    // lowered, and no look-up takes place.
    EXPECT_STREQ(ns_getHostNameByName_("Any.Host.Name", buf, sizeof buf), "Any.Host.Name");
    EXPECT_EQ(fake.forwardCalls, 0);
}

TEST_F(NsLookup, UseNameCacheOffAsksEveryTime) {
    fake.hosts["node1"] = {"node1", {"10.1.0.1"}};
    ns_setUseNameCache_(0);
    EXPECT_EQ(ns_getUseNameCache_(), 0);
    ns_freeAddrinfo_(ns_getAddrinfoByName_("node1"));
    ns_freeAddrinfo_(ns_getAddrinfoByName_("node1"));
    EXPECT_EQ(fake.forwardCalls, 2);
}

TEST_F(NsLookup, LocalNameOrder) {
    fake.hosts["myhost"] = {"MyHost.Example", {"10.5.0.1"}};
    EXPECT_STREQ(zr_getmyhostname2(), "myhost.example");
    // The resolved local name is remembered: this second call and the one after the overrides are
    // gone leave the forward count at 1.
    EXPECT_STREQ(zr_getmyhostname2(), "myhost.example");
    EXPECT_EQ(fake.forwardCalls, 1);

    // Three sources are tried in order: the name switched on through ns_setVirtualHostName_, then
    // this variable, then the resolved local name. The two overrides are returned as given,
    // capitals included, while the resolved name is in lower case.
    setenv("VIRTUAL_HOSTNAME", "Virtual.One", 1);
    EXPECT_STREQ(zr_getmyhostname2(), "Virtual.One");
    ns_setVirtualHostName_(1, "vname");
    EXPECT_STREQ(zr_getmyhostname2(), "vname");
    // A first argument of 0 switches the virtual name off even though a name is passed along.
    ns_setVirtualHostName_(0, "vname");
    EXPECT_STREQ(zr_getmyhostname2(), "Virtual.One");
    // The environment belongs to the whole process, so the variable must be removed or later
    // look-ups of the local name would see it.
    unsetenv("VIRTUAL_HOSTNAME");
    EXPECT_STREQ(zr_getmyhostname2(), "myhost.example");
    EXPECT_EQ(fake.forwardCalls, 1);
}

TEST_F(NsLookup, FailedLocalNameIsAskedAgain) {
    EXPECT_EQ(zr_getmyhostname2(), nullptr);
    fake.clock += 20;  // past the cached failure
    fake.hosts["myhost"] = {"myhost", {"10.5.0.1"}};
    // A failed attempt must not be remembered as the local name: once the cached failure has run
    // out, the next call asks the resolver again and succeeds.
    EXPECT_STREQ(zr_getmyhostname2(), "myhost");
    EXPECT_EQ(fake.forwardCalls, 2);
}

TEST_F(NsLookup, LoopbackReversesToTheLocalName) {
    fake.hosts["myhost"] = {"myhost.example", {"10.5.0.1"}};
    sockaddr_in lo = ipv4("127.0.0.1");
    char buf[64];
    EXPECT_STREQ(ns_getHostNameBySockaddr_(sa(lo), buf, sizeof buf), "myhost.example");
    EXPECT_EQ(fake.reverseCalls, 0);
    addrinfo* ai = ns_getAddrinfoBySockaddr_(sa(lo));
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(addrsOf(ai), std::vector<std::string>{"10.5.0.1"});
    ns_freeAddrinfo_(ai);
}

TEST_F(NsLookup, OtherFamiliesAreRefused) {
    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    char buf[64];
    EXPECT_EQ(ns_getHostNameBySockaddr_(reinterpret_cast<sockaddr*>(&other), buf, sizeof buf), nullptr);
    EXPECT_EQ(ns_getAddrinfoBySockaddr_(reinterpret_cast<sockaddr*>(&other)), nullptr);
    EXPECT_EQ(ns_refreshEntryBySockaddr_(reinterpret_cast<sockaddr*>(&other)), nullptr);
}

TEST_F(NsLookup, HostByPortNamesThePortAndLeavesTheCachedNameAlone) {
    fake.hosts["node1"] = {"node1", {"10.1.0.1"}};
    ns_freeAddrinfo_(ns_getAddrinfoByName_("node1"));
    sockaddr_in a = ipv4("10.1.0.1");
    a.sin_port = htons(8080);
    struct Row { int servicePort; const void* record; const char* want; };
    // The port sits in the fourth 16-bit word in host order, while the service port is passed in
    // network order, so 6881 here equals htons(6881). A record's port takes the place of the one
    // in the address: service port 80 gives "node1:6881", not "node1:8080". Equal ports add
    // nothing to the name.
    uint16_t record[4] = {0, 0, 0, 6881};
    const Row rows[] = {
        {htons(8080), nullptr, "node1"},
        {htons(80), nullptr, "node1:8080"},
        {htons(6881), record, "node1"},
        {htons(80), record, "node1:6881"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.want);
        addrinfo* ai = ns_gethostbyport_(sa(a), r.record, r.servicePort);
        ASSERT_NE(ai, nullptr);
        EXPECT_STREQ(ai->ai_canonname, r.want);
        ns_freeAddrinfo_(ai);
        char buf[64];
        // This is asked after every row, since a suffix written into the cached name instead of
        // the caller's copy would show up here.
        EXPECT_STREQ(ns_getHostNameByName_("node1", buf, sizeof buf), "node1");
    }
    EXPECT_EQ(fake.forwardCalls, 1);
}

TEST_F(NsLookup, HostByPortFailureIsLogged) {
    init(nsOptions{});
    sockaddr_in a = ipv4("10.9.0.1");
    EXPECT_EQ(ns_gethostbyport_(sa(a), nullptr, 0), nullptr);
    ASSERT_FALSE(fake.logs.empty());
    EXPECT_EQ(fake.logs.back().first, LOG_ERR);
    EXPECT_EQ(fake.logs.back().second, "ns_gethostbyport_: ns_getAddrinfoBySockaddr_() failed, for address 10.9.0.1");
}

TEST_F(NsLookup, SetHostEntryAndDeleteEntry) {
    addrinfo* mine = fakeNode("10.6.0.1", "Stored.Host");
    addrinfo* ai = ns_setHostEntry_(mine);
    // The test's own list goes at once, so the returned list has to live without it, and so does
    // the cache entry that later answers for "stored".
    ns_freeAddrinfo_(mine);
    ASSERT_NE(ai, nullptr);
    EXPECT_STREQ(ai->ai_canonname, "Stored.Host");  // the list as stored
    EXPECT_EQ(addrsOf(ai), std::vector<std::string>{"10.6.0.1"});
    ns_freeAddrinfo_(ai);
    EXPECT_EQ(fake.forwardCalls, 0);
    // The entry stored for "Stored.Host" is found under the lower-case first part of the name.
    EXPECT_EQ(ns_isValidHost_("stored"), 1);

    ns_deleteEntryByName_("stored.host");  // a full name is no cache key
    EXPECT_EQ(ns_isValidHost_("stored"), 1);
    EXPECT_EQ(fake.forwardCalls, 0);
    ns_deleteEntryByName_("stored");
    // With the entry gone, the question reaches the resolver, which does not know the host; that
    // accounts for the single forward call.
    EXPECT_EQ(ns_isValidHost_("stored"), 0);
    EXPECT_EQ(fake.forwardCalls, 1);
}

TEST_F(NsLookup, SameOfficialHostName) {
    fake.hosts["a1"] = {"box", {"10.7.0.1"}};
    fake.hosts["a2"] = {"box", {"10.7.0.1"}};
    fake.hosts["b"] = {"other", {"10.7.0.2"}};
    // Equal texts are answered without a look-up, so even a host that nobody knows equals itself.
    EXPECT_EQ(sameOfficialHostName_("x", "x"), 1);
    EXPECT_EQ(fake.forwardCalls, 0);
    // Different aliases are the same host when they resolve to the same canonical name, here
    // "box". If one side cannot be resolved the answer is 0.
    EXPECT_EQ(sameOfficialHostName_("a1", "a2"), 1);
    EXPECT_EQ(sameOfficialHostName_("a1", "b"), 0);
    EXPECT_EQ(sameOfficialHostName_("a1", "nowhere"), 0);
}

int updateCalls = 0;
int countingFlags(const char* host, int)
{
    // Only calls that name a host are counted, so a call with null does not disturb the numbers
    // the test compares.
    if (host != nullptr)
        ++updateCalls;
    return 2;
}

TEST_F(NsLookup, UpdateCacheRefreshesOldFlagsInDhcpMode) {
    init(nsOptions{.hostCachePttl = "100", .dhcpEnv = "Y"});
    fake.hosts["node1"] = {"node1", {"10.1.0.1"}};
    ns_freeAddrinfo_(ns_getAddrinfoByName_("node1"));
    // The callback is installed after the look-up, so the count starts with the first cache
    // update.
    ns_setHostFlagsCallback_(countingFlags);
    ns_updateCache();
    EXPECT_EQ(updateCalls, 1);  // refresh 0: asked at once
    fake.clock += 50;
    ns_updateCache();
    EXPECT_EQ(updateCalls, 1);
    fake.clock += 50;
    // The lifetime of 100 also spaces the refreshes: 50 seconds after the last one nothing is
    // asked, and at exactly 100 the flags are fetched again.
    ns_updateCache();
    EXPECT_EQ(updateCalls, 2);
}

TEST_F(NsLookup, TracesGoToTheCallbackOnlyWithTheTraceBit) {
    fake.hosts["node1"] = {"node1", {"10.1.0.1"}};
    init(nsOptions{});
    ns_freeAddrinfo_(ns_getAddrinfoByName_("node1"));
    EXPECT_TRUE(fake.logs.empty());
    ns_setDebugFlags_(0x4);
    ns_freeAddrinfo_(ns_getAddrinfoByName_("node1"));
    ASSERT_FALSE(fake.logs.empty());
    // Only the first and the last line are compared, which leaves the number of trace lines
    // between them open.
    EXPECT_EQ(fake.logs.front().second, "ns_getAddrinfoByNameEx_: entering...for node1");
    EXPECT_EQ(fake.logs.back().first, LOG_DEBUG2);
    EXPECT_EQ(fake.logs.back().second,
              "ns_getAddrinfoByNameEx_: ai_flags=<0> ai_family=<2> ai_socktype=<1> ai_protocol=<0> ai_addrlen=<16> "
              "ai_addr=<10.1.0.1> ai_canonname=<node1>");
}

TEST_F(NsLookup, DebugClassWordReachesTheService) {
    init(nsOptions{});
    setDebugClasses_("LC_TRACE LC_COMM", nullptr);
    // Each class name sets one bit, and the combined word reaches the default instance without a
    // call to any ns_ function here.
    EXPECT_EQ(nsDefaultInstance().debugFlags, 0x4 | 0x8);
}

// A second instance (the grid client's flavour) keeps its own settings, caches and
// last error, and differs where that copy differs.
TEST_F(NsLookup, GridInstanceIsSeparate) {
    nsInstance grid;
    grid.flavour = nsFlavour::grid;
    // Both instances share one fake system, so forwardCalls counts the look-ups of the two
    // together.
    grid.sys = &fakeSystem;
    nsOptions opts{.hostCachePttl = "5", .preferredIpMask = "bad/mask", .workDir = "/w", .regHostsCache = "Y"};
    nsi::ns_init_(grid, &opts);
    EXPECT_EQ(grid.posTtl, 5);
    EXPECT_EQ(grid.maskText, nullptr);
    // The default instance would record a text for a refused mask. This flavour drops the mask
    // silently, and it also ignores workDir and regHostsCache from the same record.
    EXPECT_EQ(grid.invalidSetting, nullptr);
    EXPECT_EQ(grid.workDir, nullptr);
    EXPECT_EQ(grid.regHostsCache, 0);
    EXPECT_EQ(nsDefaultInstance().posTtl, 86400);

    fake.hosts["node1"] = {"node1", {"10.1.0.1"}};
    ns_freeAddrinfo_(nsi::ns_getAddrinfoByNameEx_(grid, "node1", 0));
    ns_freeAddrinfo_(nsi::ns_getAddrinfoByNameEx_(grid, "node1", 0));
    EXPECT_EQ(fake.forwardCalls, 1);
    ns_freeAddrinfo_(ns_getAddrinfoByName_("node1"));
    EXPECT_EQ(fake.forwardCalls, 2);  // the base cache knew nothing of it

    EXPECT_EQ(nsi::ns_getAddrinfoByNameEx_(grid, "ghost", 0), nullptr);
    EXPECT_EQ(grid.lastError, 11001);
    // The default instance's last look-up succeeded, so its error stays 0 although the grid
    // instance has just stored 11001.
    EXPECT_EQ(ns_getLastError_(), 0);

    // No Winsock start-up of its own when the host name is asked for.
    fake.hostNameError = 10093;
    EXPECT_EQ(nsi::getmyhostname(grid), nullptr);
    nsi::resetInstance_(grid);
}

TEST(NsProduction, ResolverFailureGivesAWindowsCode) {
    // This test runs on the production system without the fixture, so it first clears whatever
    // earlier tests left in the process-wide default instance.
    nsi::resetInstance_(nsDefaultInstance());
    setIPProbesForTest_(1, 0);
    EXPECT_EQ(ns_getAddrinfoByName_("no-such-host.invalid"), nullptr);
    int err = ns_getLastError_();
    // The .invalid domain is reserved and does not resolve, but the code depends on whether a name
    // server can be reached, hence a range and not one value.
    EXPECT_GE(err, 11001);
    EXPECT_LE(err, 11004);
}

TEST(NsProduction, HostNameNeedsWinsock) {
    // Winsock start-ups are counted, and each needs its own clean-up. The loop brings the count to
    // zero whatever earlier tests started, so that the host name call below finds Winsock down.
    while (win::wsaStartupCount_() > 0)
        win::WSACleanup();
    char buf[64];
    EXPECT_EQ(nsProductionSystem_()->getHostName(buf, sizeof buf), -1);
    EXPECT_EQ(win::WSAGetLastError(), 10093);
    // A null record changes no settings, but the call still starts Winsock, as the successful host
    // name call after it shows.
    ns_init_(nullptr);
    EXPECT_EQ(nsProductionSystem_()->getHostName(buf, sizeof buf), 0);
}

} // namespace
