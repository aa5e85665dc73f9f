// Older host-entry layer, upper half: the 6000-slot name-service cache (finds,
// replacement, expiry, reloads, DHCP mode) and its public calls.
#include "naming/hostentcache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/util/libhooks.h"
#include "tests/unit/naming/hostentfake.h"

namespace {

using HostentCache = HostentFixture;
using Strings = std::vector<std::string>;

// The fake machine is called myhost, which is only an alias here; its official name is the long
// form in front of it.
const std::string hostsText = "10.0.0.5 node1 node1-a\n10.0.0.99 myhost.example.com myhost\n";

// Both records are stored directly, so the later finds must be answered by the cache. The short
// name node1 finds node1.example.com, and rack3 falls inside the alias range rack[1-4] while rack5
// does not.
TEST_F(HostentCache, NameFindsShortNamesAndRangeAliases) {
    start(nullptr);
    FakeRecord full("node1.example.com", {}, {ip("10.0.0.5")});
    FakeRecord racks("racks", {"rack[1-4]"}, {ip("10.0.0.20")});
    hostent* a = setHostEntry_(full.build());
    hostent* b = setHostEntry_(racks.build());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(&getHostNSEntByName("node1", 0)->h, a);
    EXPECT_EQ(&getHostNSEntByName("rack3", 0)->h, b);
    // The option keeps this miss away from the resolver, so the call counter can still be 0 below.
    EXPECT_EQ(getHostNSEntByName("rack5", HNS_NO_RESOLVER), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BAD_HOST);
    EXPECT_EQ(world.forwardCalls, 0);
    EXPECT_EQ(getHostNSEntByName(nullptr, 0), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
}

// Covers the four results of a find: 0 for a hit, 1 for a miss with a free slot, 2 for a miss in a
// full cache, where the oldest slot is the candidate, and 3 for a cache with no entry at all.
TEST_F(HostentCache, FindResultsAndReplacementOfTheOldest) {
    start(nullptr);
    ASSERT_EQ(initHostNSCache(), 0);
    ASSERT_EQ(hostNSCacheCount_(), hostNSCacheSize);
    // The start value -2 is none of the expected results, so an output that is left unset fails
    // the checks.
    int found = -2, oldest = -2, freeIdx = -2;
    EXPECT_EQ(findHostNSEntByName_("h0", &found, &oldest, &freeIdx), 3);
    EXPECT_EQ(oldest, 0);
    EXPECT_EQ(freeIdx, 0);

    hostNSCacheEnt* slots = hostNSCacheSlots_();
    for (int i = 0; i < hostNSCacheSize; ++i) {
        FakeRecord r("h" + std::to_string(i), {}, {htonl(0x0a010000u + static_cast<uint32_t>(i))});
        ASSERT_EQ(copyHostentToCacheEnt_(&slots[i], r.build()), 0);
        slots[i].lastUse = 100;
        // Loaded "now", so that no entry is expired and only lastUse decides the replacement.
        slots[i].loadTime = static_cast<int32_t>(world.clock);
        if (i == 0) {
            EXPECT_EQ(findHostNSEntByName_("x", &found, &oldest, &freeIdx), 1);
            EXPECT_EQ(freeIdx, 1);
        }
    }
    // Two slots share the smallest lastUse, and the higher index is set first, to show that the
    // order of setting does not break the tie.
    slots[4000].lastUse = 50;
    slots[17].lastUse = 50;
    EXPECT_EQ(findHostNSEntByName_("h4321", &found, &oldest, &freeIdx), 0);
    EXPECT_EQ(found, 4321);
    EXPECT_EQ(findHostNSEntByName_("newhost", &found, &oldest, &freeIdx), 2);
    EXPECT_EQ(oldest, 17);   // the smallest lastUse, the lower index of the two
    EXPECT_EQ(freeIdx, -1);
    const in_addr_t a = htonl(0x0a010000u + 4001);
    EXPECT_EQ(findHostNSEntByAddr_(&a, &found, &oldest, &freeIdx), 0);
    EXPECT_EQ(found, 4001);

    // The full cache has to evict for this name, and the new entry must land in slot 17, the
    // candidate just reported.
    world.byName["newhost"] = {"newhost", {}, {ip("10.9.0.1")}};
    hostNSCacheEnt* s = getHostNSEntByName("newhost", 0);
    EXPECT_EQ(s, &slots[17]);
    EXPECT_STREQ(s->h.h_name, "newhost");
    EXPECT_EQ(s->lastUse, static_cast<int32_t>(world.clock));
    // h17 was evicted, so it is a miss. Slot 17 now carries the current clock as its lastUse,
    // which leaves slot 4000 with 50 as the oldest.
    EXPECT_EQ(findHostNSEntByName_("h17", &found, &oldest, &freeIdx), 2);
    EXPECT_EQ(oldest, 4000);
}

TEST_F(HostentCache, EntriesExpireAfterADayAndFailedReloadsKeepThem) {
    start(nullptr);
    world.byName["web"] = {"web", {}, {ip("10.1.0.1")}};
    // The fake clock moves only when the test moves it, so this is exactly the entry's load time.
    const int64_t loaded = world.clock;
    hostNSCacheEnt* s = getHostNSEntByName("web", 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(world.forwardCalls, 1);
    EXPECT_EQ(isHostNSDhcpEnv_(), 0);
    world.clock = loaded + hostNSExpiry;          // exactly a day: still answered
    EXPECT_EQ(getHostNSEntByName("web", 0), s);
    EXPECT_EQ(world.forwardCalls, 1);
    // A hit renews lastUse but not the expiry: the entry was used at exactly one day and is still
    // reloaded a second later, so its age counts from loadTime.
    EXPECT_EQ(s->lastUse, static_cast<int32_t>(world.clock));
    // The resolver's answer changes behind the cache's back, so the new address can show up only
    // through a reload.
    world.byName["web"].addrs = {ip("10.1.0.2")};
    world.clock = loaded + hostNSExpiry + 1;      // a second more: reloaded
    EXPECT_EQ(getHostNSEntByName("web", 0), s);
    EXPECT_EQ(world.forwardCalls, 2);
    EXPECT_EQ(addrsOf(&s->h), Strings{"10.1.0.2"});
    EXPECT_EQ(s->loadTime, static_cast<int32_t>(world.clock));

    // Option 0x4 reloads a fresh entry; a failed reload answers the old entry.
    world.byName["web"].addrs = {ip("10.1.0.3")};
    EXPECT_EQ(getHostNSEntByName("web", HNS_RELOAD), s);
    EXPECT_EQ(addrsOf(&s->h), Strings{"10.1.0.3"});
    world.byName.erase("web");
    // The clock then moves on 5 s, so a lastUse touched by the failed reload would differ. The old
    // entry is handed out without being marked as used.
    const int32_t lastUse = s->lastUse;
    world.clock += 5;
    EXPECT_EQ(getHostNSEntByName("web", HNS_RELOAD), s);
    EXPECT_EQ(addrsOf(&s->h), Strings{"10.1.0.3"});
    EXPECT_EQ(s->lastUse, lastUse);
    // The first load, the expiry and two forced reloads, of which the last one failed.
    EXPECT_EQ(world.forwardCalls, 4);
}

// An entry found by address is reloaded through the reverse lookup. Clearing byAddr alone is
// enough to make that fail, although the forward name still resolves.
TEST_F(HostentCache, FailedReloadByAddressWarnsAndKeepsTheEntry) {
    start(nullptr);
    world.byAddr["10.2.0.1"] = {"Db.Example.COM", {}, {ip("10.2.0.1")}};
    world.byName["db.example.com"] = {"db.example.com", {}, {ip("10.2.0.1")}};
    const in_addr_t a = ip("10.2.0.1");
    hostNSCacheEnt* s = getHostNSEntByAddr(&a, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->h.h_name, "db.example.com");
    world.byAddr.clear();
    // The inner check runs while standard error is captured, so the warning and the returned slot
    // come from the same call.
    const std::string err = stderrOf([&] { EXPECT_EQ(getHostNSEntByAddr(&a, HNS_RELOAD), s); });
    EXPECT_STREQ(s->h.h_name, "db.example.com");
    EXPECT_NE(err.find("getHostNSEntByAddr: failed to update expired cache for host <db.example.com>.  Keeping old "
                       "cache entry."),
              std::string::npos)
        << err;
    EXPECT_EQ(getHostNSEntByAddr(nullptr, 0), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
}

TEST_F(HostentCache, GethostbynameExLowerCasesAndBoundsTheName) {
    startWith(hostsText);
    world.byName["web"] = {"web", {}, {ip("10.1.0.1")}};
    // The fake's map is case-sensitive and knows only "web", so an answer proves that the name was
    // lower-cased before the resolver was asked.
    hostent* h = Gethostbyname_ex_("WEB", 0);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "web");
    EXPECT_EQ(world.forwardCalls, 1);
    EXPECT_EQ(GethostbynameNS_("NODE1"), &getHostNSEntByName("node1", 0)->h);   // from the hosts file
    EXPECT_EQ(world.forwardCalls, 1);
    struct Row { size_t length; bool refused; };
    // 127 characters is the longest name accepted. The fake has an answer for all three names, so
    // a refusal can come only from the length.
    const Row rows[] = {{127, false}, {128, true}, {300, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.length);
        const std::string name(r.length, 'n');
        world.byName[name] = {name, {}, {ip("10.1.0.9")}};
        zrerrno = 0;
        EXPECT_EQ(Gethostbyname_ex_(name.c_str(), 0) == nullptr, r.refused);
        if (r.refused) {
            EXPECT_EQ(zrerrno, ZRE_BAD_HOST);
        }
    }
    // One call for "web" and one for the 127-character name; the two longer names never reached
    // the resolver.
    EXPECT_EQ(world.forwardCalls, 2);
}

// A record without addresses is kept as a known host. Calls that must deliver an address return
// null for it, while the validity check and the official name still work, and no call falls back
// to the resolver.
TEST_F(HostentCache, EntryWithoutAddressIsADhcpClient) {
    start(nullptr);
    FakeRecord bare("laptop", {}, {});
    hostent* h = setHostEntry_(bare.build());
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "laptop");
    EXPECT_EQ(addrsOf(h), Strings{});
    EXPECT_EQ(Gethostbyname_ex_("laptop", 0), nullptr);
    EXPECT_EQ(getHostEntryByName_("laptop"), nullptr);
    EXPECT_EQ(getHostFirstAddr_("laptop"), nullptr);
    EXPECT_EQ(isValidHost_("laptop"), 1);
    EXPECT_STREQ(getHostOfficialByName_("laptop"), "laptop");
    EXPECT_EQ(world.forwardCalls, 0);
    // A later record with addresses replaces it in the same slot.
    FakeRecord full("LAPTOP", {"lt"}, {ip("10.3.0.1")});
    // LAPTOP finds the entry regardless of case. The slot is reused, so the pointer h obtained
    // earlier now shows the new record.
    EXPECT_EQ(setHostEntry_(full.build()), h);
    EXPECT_STREQ(h->h_name, "laptop");
    EXPECT_EQ(aliasesOf(h), Strings{"lt"});
    EXPECT_EQ(dottedOf(getHostFirstAddr_("laptop")), "10.3.0.1");
}

// The variable is set after the configuration was read and still takes effect, and removing it
// works at once too, so it is consulted while the test runs and not just at start.
TEST_F(HostentCache, ResolverIsNotAskedWhenDisabled) {
    startWith(hostsText);
    world.byName["elsewhere"] = {"elsewhere", {}, {ip("10.4.0.1")}};
    setenv("DISABLE_HNAME_SERVER", "1", 1);
    zrerrno = 0;
    EXPECT_EQ(Gethostbyname_ex_("elsewhere", 0), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BAD_HOST);
    EXPECT_EQ(isValidHost_("elsewhere"), 0);
    // The hosts file still answers while the resolver is disabled; node1-a is an alias there.
    EXPECT_NE(Gethostbyname_ex_("node1-a", 0), nullptr);
    EXPECT_EQ(world.forwardCalls, 0);
    unsetenv("DISABLE_HNAME_SERVER");
    // The option has the same effect for a single call, without the variable.
    EXPECT_EQ(getHostNSEntByName("elsewhere", HNS_NO_RESOLVER), nullptr);
    EXPECT_EQ(world.forwardCalls, 0);
    EXPECT_NE(getHostEntryByName_("elsewhere"), nullptr);
    EXPECT_EQ(world.forwardCalls, 1);
}

TEST_F(HostentCache, ReverseAnswerIsCheckedForward) {
    start(nullptr);
    world.byAddr["10.5.0.50"] = {"Web.Example.COM", {}, {ip("10.5.0.50")}};
    world.byName["web.example.com"] = {"web.example.com", {"www"}, {ip("10.5.0.60"), ip("10.5.0.61")}};
    const in_addr_t a = ip("10.5.0.50");
    hostent* h = getHostEntryByAddr_(&a);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "web.example.com");
    // The asked address is added behind the forward ones, so the next lookup by it is a cache hit
    // and reverseCalls stays at 1.
    EXPECT_EQ(addrsOf(h), (Strings{"10.5.0.60", "10.5.0.61", "10.5.0.50"}));
    EXPECT_EQ(aliasesOf(h), Strings{"www"});
    EXPECT_STREQ(getHostOfficialByAddr_(&a), "web.example.com");
    EXPECT_EQ(world.reverseCalls, 1);
    // A forward answer that holds the address is stored as it is.
    world.byAddr["10.5.0.61"] = {"web.example.com", {}, {ip("10.5.0.61")}};
    const in_addr_t b = ip("10.5.0.61");
    EXPECT_EQ(Gethostbyaddr_(&b, 4, AF_INET), h);   // already in that slot
    // A reverse name that does not resolve forward is no host.
    world.byAddr["10.5.0.70"] = {"ghost", {}, {ip("10.5.0.70")}};
    const in_addr_t c = ip("10.5.0.70");
    zrerrno = 0;
    EXPECT_EQ(Gethostbyaddr_(&c, 4, AF_INET), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BAD_HOST);
    EXPECT_EQ(refreshHostName_(&c), nullptr);
}

TEST_F(HostentCache, PortNamesLeaveTheOfficialNameAlone) {
    startWith(hostsText);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = ip("10.0.0.5");
    sin.sin_port = htons(7000);
    // The service port is given in network byte order, like sin_port.
    const int service = htons(6881);
    hostent* h = GethostbyaddrPort_(&sin, nullptr, service);
    ASSERT_NE(h, nullptr);
    // A port other than the service's is appended to the returned name only. The cached entry
    // keeps "node1", as the two official-name calls below confirm.
    EXPECT_STREQ(h->h_name, "node1:7000");
    EXPECT_EQ(addrsOf(h), Strings{"10.0.0.5"});
    EXPECT_STREQ(getHostOfficialByAddr_(&sin.sin_addr), "node1");
    EXPECT_STREQ(getHostOfficialByName_("node1"), "node1");
    sin.sin_port = htons(6881);
    EXPECT_STREQ(GethostbyaddrPort_(&sin, nullptr, service)->h_name, "node1");
    // The last element of the record takes precedence over sin_port, which equals the service port
    // by now. It is in host byte order, unlike the other two ports.
    const uint16_t record[4] = {0, 0, 0, 7100};
    EXPECT_STREQ(GethostbyaddrPort_(&sin, record, service)->h_name, "node1:7100");
    const uint16_t same[4] = {0, 0, 0, 6881};
    EXPECT_STREQ(GethostbyaddrPort_(&sin, same, service)->h_name, "node1");
    EXPECT_EQ(world.forwardCalls + world.reverseCalls, 0);
}

// The virtual name is followed on each call and wins even after the real name is known. The real
// name is looked up once and then kept, so the later change of the fake host name has no effect.
TEST_F(HostentCache, MyOfficialNameFollowsVirtualHostname) {
    startWith(hostsText);
    setenv("VIRTUAL_HOSTNAME", "virt1", 1);
    EXPECT_STREQ(getMyHostOfficialName_(), "virt1");
    setenv("VIRTUAL_HOSTNAME", "virt2", 1);
    EXPECT_STREQ(getMyHostOfficialName_(), "virt2");
    unsetenv("VIRTUAL_HOSTNAME");
    EXPECT_STREQ(getMyHostOfficialName_(), "myhost.example.com");
    world.hostName = "other";
    EXPECT_STREQ(getMyHostOfficialName_(), "myhost.example.com");   // kept
    setenv("VIRTUAL_HOSTNAME", "virt3", 1);
    EXPECT_STREQ(getMyHostOfficialName_(), "virt3");
    unsetenv("VIRTUAL_HOSTNAME");
}

// The domain is stripped on both ways into the cache, the resolver's answer and a direct store.
// Case does not matter: DB.EXAMPLE.COM ends up as db.
TEST_F(HostentCache, OfficialNamesAreUnifiedWithTheStripDomains) {
    start(nullptr, "ZOR_STRIP_DOMAIN=example.com\n");
    world.byName["web"] = {"Web.Example.com", {}, {ip("10.1.0.1")}};
    EXPECT_STREQ(getHostOfficialByName_("web"), "web");
    FakeRecord r("DB.EXAMPLE.COM", {}, {ip("10.1.0.2")});
    EXPECT_STREQ(setHostEntry_(r.build())->h_name, "db");
}

TEST_F(HostentCache, FreedCacheStartsEmptyAlsoThroughTheLibraryCleanup) {
    start(nullptr);
    world.byName["web"] = {"web", {}, {ip("10.1.0.1")}};
    ASSERT_NE(getHostNSEntByName("web", 0), nullptr);
    // Freeing drops the slot array itself, so count and pointer go back to 0 and null. The next
    // lookup sets up a full-size cache again and has to ask the resolver once more.
    EXPECT_EQ(freeHostNSCache(), 0);
    EXPECT_EQ(hostNSCacheSlots_(), nullptr);
    EXPECT_EQ(hostNSCacheCount_(), 0);
    ASSERT_NE(getHostNSEntByName("web", 0), nullptr);
    EXPECT_EQ(world.forwardCalls, 2);
    EXPECT_EQ(hostNSCacheCount_(), hostNSCacheSize);
    // The library-wide cleanup must release the cache as well, without a direct call to
    // freeHostNSCache.
    EXPECT_EQ(zr_cleanup(), 0);
    EXPECT_EQ(hostNSCacheSlots_(), nullptr);
    ASSERT_NE(getHostNSEntByName("web", 0), nullptr);
    EXPECT_EQ(world.forwardCalls, 3);
    int used = 0;
    for (int i = 0; i < hostNSCacheCount_(); ++i)
        used += hostNSCacheSlots_()[i].h.h_name != nullptr;
    // Only the name just looked up is present; nothing of the earlier contents survives.
    EXPECT_EQ(used, 1);
}

// Host flags as the test's callback answers them, by name (null: the daily probe).
std::map<std::string, int> flagsOf;
int flagsCalls = 0;
int testFlags(const char* name, int)
{
    ++flagsCalls;
    // Must come before the lookup, since a std::string key cannot be built from a null pointer.
    // Names that are not listed answer -1, for unknown.
    if (name == nullptr)
        return 0;
    auto it = flagsOf.find(name);
    return it == flagsOf.end() ? -1 : it->second;
}

TEST_F(HostentCache, DhcpModeReloadsOnRequestAndStoresKnownClientsWithoutAddress) {
    start(nullptr, "ZOR_DHCP_ENV=y\n");
    // "dyn" is left out on purpose, so its flags are unknown at first. "gone" has bit 2 like
    // "roaming", but also bit 8.
    flagsOf = {{"fixed", 1}, {"roaming", 2}, {"gone", 2 | 8}};
    setHostNSFlagsCallbackForTest_(testFlags);
    world.byName["dyn"] = {"dyn", {}, {ip("10.6.0.1")}};
    world.byName["fixed"] = {"fixed", {}, {ip("10.6.0.2")}};
    ASSERT_NE(getHostNSEntByName("dyn", 0), nullptr);
    EXPECT_EQ(isHostNSDhcpEnv_(), 1);
    ASSERT_NE(getHostNSEntByName("fixed", 0), nullptr);
    EXPECT_EQ(getHostNSEntByName("fixed", 0)->hostFlags, 1);
    EXPECT_EQ(world.forwardCalls, 2);
    // One second is enough to outlive an expiry of 0 s and far too little for one of a day.
    world.clock += 1;
    // Without 0x2 nothing is reloaded; with it the entry of a DHCP host is (its
    // expiry is 0 s), the fixed host's keeps its day.
    getHostNSEntByName("dyn", 0);
    EXPECT_EQ(world.forwardCalls, 2);
    getHostNSEntByName("dyn", HNS_DHCP_RELOAD);
    EXPECT_EQ(world.forwardCalls, 3);
    getHostNSEntByName("fixed", HNS_DHCP_RELOAD);
    EXPECT_EQ(world.forwardCalls, 3);
    // Unknown hosts: one the callback calls a DHCP client is stored without address.
    hostNSCacheEnt* s = getHostNSEntByName("Roaming", 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->h.h_name, "roaming");
    EXPECT_EQ(s->hostFlags, 2);
    EXPECT_EQ(Gethostbyname_ex_("roaming", 0), nullptr);
    // Bit 8 keeps "gone" from being stored in spite of its bit 2, and "stranger" is unknown to the
    // callback.
    EXPECT_EQ(getHostNSEntByName("gone", 0), nullptr);
    EXPECT_EQ(getHostNSEntByName("stranger", 0), nullptr);

    // The daily flags update asks for every used slot, at most once a day.
    flagsOf["dyn"] = 8;
    updateHostNSCacheFlags_();
    EXPECT_EQ(getHostNSEntByName("dyn", HNS_NO_RESOLVE)->hostFlags, 8);
    flagsOf["dyn"] = 1;
    // Ten seconds after the first update the callback's new answer is not fetched yet, so 8 stays.
    world.clock += 10;
    updateHostNSCacheFlags_();
    EXPECT_EQ(getHostNSEntByName("dyn", HNS_NO_RESOLVE)->hostFlags, 8);
    // Together with the ten seconds this is more than a day since the last update, so the flags
    // are asked for again.
    world.clock += hostNSExpiry;
    updateHostNSCacheFlags_();
    EXPECT_EQ(getHostNSEntByName("dyn", HNS_NO_RESOLVE)->hostFlags, 1);
}

// With this option a miss returns a slot instead of null, so a caller has to look at h_name to
// tell a miss from a hit.
TEST_F(HostentCache, NoResolveHandsOutAnEmptySlotOnAMiss) {
    start(nullptr);
    hostNSCacheEnt* s = getHostNSEntByName("new", HNS_NO_RESOLVE);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->h.h_name, nullptr);
    EXPECT_EQ(world.forwardCalls, 0);
    // No callback is installed in this test, and the answer is then -1, the same as for an unknown
    // host.
    EXPECT_EQ(callHostNSFlagsCallback_("x", 1), -1);
}

} // namespace
