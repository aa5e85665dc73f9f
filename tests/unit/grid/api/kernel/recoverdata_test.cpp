// The recovery backups: what registration and events put in them, and the
// differences against what the kernel reports after a reconnect.
#include "grid/api/kernel/recoverdata.h"

#include <gtest/gtest.h>

#include "grid/support/core/errtext.h"

#include <string>
#include <vector>

namespace {

// Allocation records over borrowed texts, as a decoded registration holds them.
struct FreshAlloc {
    std::string id;
    std::string text2;
    // Pairs of host name and slots. Their order is kept in the built list, and the expected texts
    // depend on it.
    std::vector<std::pair<std::string, int>> hosts;
};

// Builds an allocList whose pointers lead into the vectors of this object. The object must outlive
// each use of list and must not be copied, because the copy's list would still point into the
// source.
class Lists {
public:
    explicit Lists(const std::vector<FreshAlloc>& allocs)
        : src_(allocs)
    {
        // The vectors get their full size first, because infos_ keeps addresses of their elements
        // and a later growth would move them.
        specs_.resize(src_.size());
        hosts_.resize(src_.size());
        attrs_.resize(src_.size());
        for (size_t i = 0; i < src_.size(); ++i) {
            specs_[i] = allocSpec{};
            specs_[i].text2 = src_[i].text2.data();
            // The loop runs over the copy in src_, not over the argument: the records borrow these
            // texts, and the argument may be a temporary that is gone after the constructor.
            for (auto& [name, slots] : src_[i].hosts) {
                hosts_[i].push_back({name.data(), slots});
                // The count is the host's position from 1, used as a marker: the second host gets
                // 2. A test can thus tell which host an attribute list belongs to. The list
                // pointer stays null.
                attrs_[i].push_back({static_cast<int32_t>(hosts_[i].size()), nullptr});
            }
            allocInfo info{};
            info.text1 = src_[i].id.data();
            info.spec = &specs_[i];
            info.hostCount = static_cast<int32_t>(hosts_[i].size());
            // The address is taken after the inner loop, when this host vector has stopped
            // growing.
            info.hosts = hosts_[i].data();
            info.attrs = attrs_[i].data();
            infos_.push_back(info);
        }
        // The list is filled in last, since each push_back above may move the records.
        list.count = static_cast<int32_t>(infos_.size());
        list.items = infos_.data();
    }
    allocList list{};

private:
    std::vector<FreshAlloc> src_;
    std::vector<allocSpec> specs_;
    std::vector<std::vector<nameCount>> hosts_;
    std::vector<std::vector<attributeList>> attrs_;
    std::vector<allocInfo> infos_;
};

struct FreshContainer {
    std::string id;
    int state;
    std::string text4;
};

// Works like Lists: the records borrow the texts in src_, so the object has to stay alive and in
// place while its list is used.
class Containers {
public:
    explicit Containers(const std::vector<FreshContainer>& cs)
        : src_(cs)
    {
        for (auto& c : src_) {
            containerInfo info{};
            info.id = c.id.data();
            info.int2 = c.state;
            info.text4 = c.text4.data();
            // The markers 17 and 18 come back as int1 and int2 of a container event, which shows
            // that the event was built from the fresh record.
            info.ints13[4] = 17;
            info.ints13[5] = 18;
            infos_.push_back(info);
        }
        list.count = static_cast<int32_t>(infos_.size());
        list.items = infos_.data();
    }
    containerList list{};

private:
    std::vector<FreshContainer> src_;
    std::vector<containerInfo> infos_;
};

class RecoverData : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(recoverTablesCreate(&t), 0); }
    void TearDown() override { recoverTablesFree(&t); }

    // The slots the backups hold for (allocation, host), -1 when absent.
    int slots(const char* id, const char* host)
    {
        // An unknown allocation and a host it does not hold both give -1. Hosts are compared by
        // short name, so h1 also finds an entry stored under its long name.
        auto* a = static_cast<allocBackup*>(h_getEnt(t.allocs, id));
        if (a == nullptr)
            return -1;
        for (auto& h : a->hosts)
            if (equalShortHostName(h.name, host))
                return h.slots;
        return -1;
    }
    int hostHolders(const char* host)
    {
        // Counts the allocations listed in the backup of the host. A host without a backup gives
        // 0, the same as one with an empty list.
        auto* h = static_cast<hostBackup*>(h_getEnt(t.hosts, host));
        return h == nullptr ? 0 : static_cast<int>(h->allocs.size());
    }

    recoverTables t{};
    char client_[8] = "client";
};

// Joins the hosts in their given order, for example "h1:2 h2:2", so that comparing the text covers
// names, numbers and order at once. No hosts give an empty text.
std::string hostsText(int32_t count, const nameCount* hosts)
{
    std::string s;
    for (int32_t i = 0; i < count; ++i)
        s += std::string(i ? " " : "") + hosts[i].name + ":" + std::to_string(hosts[i].number);
    return s;
}

TEST_F(RecoverData, AllocationDifferencesGiveGrantsAndReleases)
{
    // Registration: a1 holds h1:2, a2 h1:5 h2:1, a3 h2:4.
    Lists reg({{"a1", "s1", {{"h1", 2}}}, {"a2", "s2", {{"h1", 5}, {"h2", 1}}}, {"a3", "s3", {{"h2", 4}}}});
    ASSERT_EQ(recoverTablesInit(&t, &reg.list, nullptr), 0);
    EXPECT_EQ(hostHolders("h1"), 2);

    struct Case {
        const char* name;
        std::vector<FreshAlloc> fresh;
        std::vector<std::string> grants;    // "id text2 hosts"
        std::vector<std::string> released;  // "id text2 number hosts"
    };
    // In the second case a1 grows from 2 to 5, so 3 slots are granted, a2 shrinks from 5 to 2, so
    // 3 are released with number 0, and a3 is missing, so all its 4 slots go with number 1. In the
    // third, a2 survives on another host: both old hosts are released in full, still with number
    // 0, and h3 is granted.
    const Case cases[] = {
        {"nothing lost", {{"a1", "s1", {{"h1", 2}}}, {"a2", "s2", {{"h1", 5}, {"h2", 1}}}, {"a3", "s3", {{"h2", 4}}}}, {}, {}},
        {"grown 2 to 5, shrunk 5 to 2, vanished",
         {{"a1", "s1", {{"h1.dom", 5}}}, {"a2", "s2", {{"h1", 2}, {"h2", 1}}}},
         {"a1 s1 h1.dom:3"},
         {"a2 s2 0 h1:3", "a3 s3 1 h2:4"}},
        {"host gone, host new, allocation new",
         {{"a1", "s1", {{"h1", 2}}}, {"a2", "s2", {{"h3", 1}}}, {"a3", "s3", {{"h2", 4}}}, {"a4", "s4", {{"h4", 6}}}},
         {"a2 s2 h3:1", "a4 s4 h4:6"},
         {"a2 s2 0 h1:5 h2:1"}},
    };
    // Each case is compared with the same registration, which works because computing the
    // difference leaves the backups unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lists fresh(c.fresh);
        recoverDiff d;
        ASSERT_EQ(recoverTablesDiff(&t, &fresh.list, nullptr, nullptr, 0, client_, false, &d), 0);
        std::vector<std::string> grants, released;
        for (auto& g : d.grants) {
            // This compares addresses, not texts: the grant has to carry the very pointer that was
            // passed in.
            EXPECT_EQ(g.text5, client_);
            grants.push_back(std::string(g.id) + " " + g.text2 + " " + hostsText(g.hostCount, g.hosts));
        }
        for (auto& e : d.released)
            released.push_back(std::string(e.id) + " " + e.text2 + " " + std::to_string(e.number) + " " +
                               hostsText(e.hostCount, e.hosts));
        EXPECT_EQ(grants, c.grants);
        EXPECT_EQ(released, c.released);
        // The extended flag is false here, so releases may appear only in the short form.
        EXPECT_TRUE(d.released2.empty());
        EXPECT_TRUE(d.containerStates.empty());
        EXPECT_TRUE(d.hostStates.empty());
    }
}

TEST_F(RecoverData, GrantAttributesFollowTheirHosts)
{
    Lists reg({{"a1", "s1", {{"h1", 2}}}});
    ASSERT_EQ(recoverTablesInit(&t, &reg.list, nullptr), 0);
    // h1 unchanged, h2 new: the grant carries h2 with h2's own attribute list.
    Lists fresh({{"a1", "s1", {{"h1", 2}, {"h2", 3}}}});
    recoverDiff d;
    ASSERT_EQ(recoverTablesDiff(&t, &fresh.list, nullptr, nullptr, 0, client_, false, &d), 0);
    ASSERT_EQ(d.grants.size(), 1u);
    ASSERT_EQ(d.grants[0].hostCount, 1);
    EXPECT_STREQ(d.grants[0].hosts[0].name, "h2");
    // In the fresh list h2 is the second host and its marker is 2, while in the grant it is the
    // first. Copying the attributes by the grant's index would give the marker 1 of h1.
    EXPECT_EQ(d.grants[0].attrs[0].count, fresh.list.items[0].attrs[1].count);
}

TEST_F(RecoverData, ExtendedRegistrationReleasesInTheLongForm)
{
    Lists reg({{"a1", "s1", {{"h1", 2}, {"h2", 2}}}});
    ASSERT_EQ(recoverTablesInit(&t, &reg.list, nullptr), 0);
    Lists fresh({});
    recoverDiff d;
    // The flag set to true moves the releases from released to released2.
    ASSERT_EQ(recoverTablesDiff(&t, &fresh.list, nullptr, nullptr, 0, client_, true, &d), 0);
    EXPECT_TRUE(d.released.empty());
    ASSERT_EQ(d.released2.size(), 1u);
    EXPECT_EQ(d.released2[0].number, 1);
    // Number 1 already stands for the whole allocation, yet the hosts are listed as well, with the
    // slots from the backup.
    EXPECT_EQ(hostsText(d.released2[0].hostCount, d.released2[0].hosts), "h1:2 h2:2");
    EXPECT_EQ(d.released2[0].strings.count, 0);
}

TEST_F(RecoverData, ContainerDifferences)
{
    Containers reg({{"c1", 2, "t1"}, {"c2", 2, "t2"}, {"c3", 4, "t3"}});
    ASSERT_EQ(recoverTablesInit(&t, nullptr, &reg.list), 0);
    // c1 unchanged, c2 changed state, c3 finished and gone, c4 new.
    Containers fresh({{"c1", 2, "t1"}, {"c2", 5, "t2x"}, {"c4", 1, "t4"}});
    recoverDiff d;
    ASSERT_EQ(recoverTablesDiff(&t, nullptr, &fresh.list, nullptr, 0, client_, false, &d), 0);
    std::vector<std::string> got;
    for (auto& c : d.containerStates) {
        EXPECT_EQ(c.text2, client_);
        got.push_back(std::string(c.id) + " " + std::to_string(c.state) + " " + c.text1 + " " +
                      std::to_string(c.int1) + " " + std::to_string(c.int2));
    }
    // The unchanged c1 gives no event. A container missing from the fresh list comes after the
    // others, with state 0 and the text from its backup; its integers are 0 because there is no
    // fresh record to take them from.
    EXPECT_EQ(got, (std::vector<std::string>{"c2 5 t2x 17 18", "c4 1 t4 17 18", "c3 0 t3 0 0"}));

    // Applying the finished container's state 0 removes its backup.
    for (auto& c : d.containerStates)
        EXPECT_EQ(recoverTablesContainerState(&t, &c), 0);
    EXPECT_EQ(h_getEnt(t.containers, "c3"), nullptr);
    // There was no backup for c4 at registration; applying its event created one with the state
    // and text it carried.
    auto* c4 = static_cast<containerBackup*>(h_getEnt(t.containers, "c4"));
    ASSERT_NE(c4, nullptr);
    EXPECT_EQ(c4->state, 1);
    EXPECT_STREQ(c4->text, "t4");
    EXPECT_EQ(static_cast<containerBackup*>(h_getEnt(t.containers, "c2"))->state, 5);
}

TEST_F(RecoverData, HostStateDifferencesAgainstSavedStates)
{
    Lists reg({{"a1", "s1", {{"h1", 2}, {"h2", 3}}}, {"a2", "s2", {{"h1", 1}}}});
    ASSERT_EQ(recoverTablesInit(&t, &reg.list, nullptr), 0);
    char a1[] = "a1", h2[] = "h2";
    // The state is saved for the pair of host and allocation: h2 within a1 is set to 2, while h1
    // keeps its initial 0.
    hostStateEvent ev{h2, 2, a1, nullptr, nullptr, 0};
    ASSERT_EQ(recoverTablesHostState(&t, &ev), 0);

    char n1[] = "h1", n2[] = "h2", n9[] = "h9";
    // The second field is the state the kernel reports now. No allocation holds h9, so its row
    // must not lead to an event.
    hostInfoRow rows[] = {{n1, 1, nullptr}, {n2, 2, nullptr}, {n9, 1, nullptr}};
    Lists fresh({{"a1", "s1", {{"h1", 2}, {"h2", 3}}}, {"a2", "s2", {{"h1", 1}}}});
    recoverDiff d;
    ASSERT_EQ(recoverTablesDiff(&t, &fresh.list, nullptr, rows, 3, client_, false, &d), 0);
    // h1 went 0 -> 1 in both allocations; h2 was saved at 2 and is 2.
    std::vector<std::string> got;
    for (auto& h : d.hostStates)
        got.push_back(std::string(h.hostName) + " " + std::to_string(h.status) + " " + h.text1 + " " +
                      h.text2 + " " + h.text3 + " " + std::to_string(h.number));
    // A changed host gives one event for each allocation that holds it, and the last number is the
    // slots held there: 2 in a1 and 1 in a2.
    EXPECT_EQ(got, (std::vector<std::string>{"h1 1 a1 client s1 2", "h1 1 a2 client s2 1"}));
    EXPECT_TRUE(d.grants.empty());
    EXPECT_TRUE(d.released.empty());

    char none[] = "nope";
    hostStateEvent unknown{n1, 1, none, nullptr, nullptr, 0};
    // A state for an allocation without a backup is refused with -1.
    EXPECT_EQ(recoverTablesHostState(&t, &unknown), -1);
}

TEST_F(RecoverData, GrantsAndReleasesKeepHostBackupsInStep)
{
    char a1[] = "a1", s1[] = "s1", h1[] = "h1", h1d[] = "H1.dom", h2[] = "h2";
    nameCount gh[] = {{h1, 2}, {h2, 1}};
    allocGrant g{a1, s1, 2, gh, nullptr, nullptr, 0, nullptr};
    ASSERT_EQ(recoverTablesAddGrant(&t, &g), 0);
    // The same host under its long name adds to the slots; no second entry.
    nameCount more[] = {{h1d, 3}};
    allocGrant g2{a1, s1, 1, more, nullptr, nullptr, 0, nullptr};
    ASSERT_EQ(recoverTablesAddGrant(&t, &g2), 0);
    // The 2 slots of the first grant and the 3 of the second add up.
    EXPECT_EQ(slots("a1", "h1"), 5);
    EXPECT_EQ(static_cast<allocBackup*>(h_getEnt(t.allocs, "a1"))->hosts.size(), 2u);

    // The expected values after a step: the slots a1 still has on each host, with -1 for a host
    // that is gone, the number of allocations holding each host, and whether a1 still has a
    // backup.
    struct Step {
        const char* name;
        int32_t whole;
        std::vector<std::pair<char*, int>> hosts;
        int h1, h2, holdersH1, holdersH2;
        bool present;
    };
    // The steps build on each other, starting from h1:5 and h2:1. Releasing 4 leaves h1 at 1;
    // releasing the single slot of h2 drops that host from a1. The last step takes the remaining
    // slot under the long name, and a1 disappears because no host is left, although whole is 0.
    const Step steps[] = {
        {"fewer slots", 0, {{h1, 4}}, 1, 1, 1, 1, true},
        {"all of a host", 0, {{h2, 1}}, 1, -1, 1, 0, true},
        {"the last host", 0, {{h1d, 1}}, -1, -1, 0, 0, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        std::vector<nameCount> hs;
        for (auto& [n, c] : s.hosts)
            hs.push_back({n, c});
        // The short form is passed as an array of records, so the pointer argument of the release
        // stays null.
        allocHosts e{a1, s1, s.whole, static_cast<int32_t>(hs.size()), hs.data()};
        recoverTablesRelease(&t, 1, &e, nullptr);
        EXPECT_EQ(slots("a1", "h1"), s.h1);
        EXPECT_EQ(slots("a1", "h2"), s.h2);
        EXPECT_EQ(hostHolders("h1"), s.holdersH1);
        EXPECT_EQ(hostHolders("h2"), s.holdersH2);
        EXPECT_EQ(h_getEnt(t.allocs, "a1") != nullptr, s.present);
    }

    // A whole release through the pointer form; an unknown allocation is skipped.
    ASSERT_EQ(recoverTablesAddGrant(&t, &g), 0);
    char zz[] = "zz";
    // The unknown allocation stands first on purpose of the order: skipping it must not end the
    // loop before a1 is reached.
    allocHosts2 unknown{zz, s1, 1, 0, nullptr, {0, nullptr}};
    // A whole release lists no hosts. Both h1 and h2 must still lose their holder, so the hosts
    // are taken from the backup of a1.
    allocHosts2 whole{a1, s1, 1, 0, nullptr, {0, nullptr}};
    allocHosts2* ptrs[] = {&unknown, &whole};
    recoverTablesRelease(&t, 2, nullptr, ptrs);
    EXPECT_EQ(h_getEnt(t.allocs, "a1"), nullptr);
    EXPECT_EQ(hostHolders("h1"), 0);
    EXPECT_EQ(hostHolders("h2"), 0);
}

TEST_F(RecoverData, ClearEmptiesEveryTable)
{
    Lists reg({{"a1", "s1", {{"h1", 2}}}});
    Containers cs({{"c1", 2, "t"}});
    ASSERT_EQ(recoverTablesInit(&t, &reg.list, &cs.list), 0);
    recoverTablesClear(&t);
    // Registration put a1, h1 and c1 into the three tables. Clearing removes the entries but keeps
    // the tables themselves, which are read here and freed in TearDown.
    EXPECT_EQ(t.allocs->count + t.hosts->count + t.containers->count, 0);
}

}  // namespace
