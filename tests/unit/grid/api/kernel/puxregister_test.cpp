// The event dispatch of a registered connection (which callback slot each
// event type reaches, and what the backups then hold), the clear operations
// of the list records and the release of host rows.
#include "grid/api/kernel/puxregister.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "grid/api/kernel/queryreq.h"
#include "tests/unit/grid/xdrharness.h"

namespace {

// Shared log of the callback calls. Each callback appends one text made of its slot digit and a
// value from the payload, and the test empties the log before a dispatch, so comparing the whole
// vector shows both which slot ran and that no second one did.
std::vector<std::string> calls;

void onGrant(allocGrant* g) { calls.push_back(std::string("0 ") + g->id); }
void onAlloc(allocEvent* e) { calls.push_back("1 " + std::to_string(e->count)); }
void onContainer(containerStateEvent* e) { calls.push_back(std::string("2 ") + e->id); }
void onHost(hostStateEvent* e) { calls.push_back(std::string("3 ") + e->hostName); }
void onAllocExt(allocEvent2* e) { calls.push_back("7 " + std::to_string(e->count)); }
void onInt(intEvent* e) { calls.push_back("8 " + std::to_string(e->value)); }

// The initialisers are positional, and the digit a callback logs is its index here. The three
// nulls fill slots 4 to 6 and so keep onAllocExt at 7 and onInt at 8.
const puxCallbacks everySlot = {onGrant, onAlloc, onContainer, onHost, nullptr, nullptr, nullptr, onAllocExt, onInt};

char* dup(const char* s) { return strdup(s); }

TEST(EventDispatch, EachTypeReachesItsSlotAndTheBackups)
{
    recoverTables t{};
    ASSERT_EQ(recoverTablesCreate(&t), 0);
    calls.clear();

    char a1[] = "a1", s1[] = "s1", h1[] = "h1", c1[] = "c1", txt[] = "t";
    nameCount hosts[] = {{h1, 3}};
    allocGrant grant{a1, s1, 1, hosts, nullptr, nullptr, 0, nullptr};
    allocEvent alloc{0, nullptr, txt, 0};
    allocEvent2 alloc2{0, nullptr, txt, 0};
    containerStateEvent cont{c1, 4, txt, txt, 0, 0};
    hostStateEvent host{h1, 2, a1, nullptr, nullptr, 0};
    intEvent iv{42};
    struct Case {
        int32_t type;
        void* payload;
        const char* want;  // the callback call, or "" for none
    };
    // The order matters. The host event names allocation a1, whose backup exists only once the
    // grant in the first entry has been dispatched. The last three entries, two null payloads and
    // the unknown type 99, must reach no callback.
    const Case cases[] = {
        {puxEvGrant, &grant, "0 a1"},   {puxEvAlloc, &alloc, "1 0"}, {puxEvContainer, &cont, "2 c1"},
        {puxEvHost, &host, "3 h1"},     {puxEvAlloc2, &alloc2, "7 0"}, {puxEvInt, &iv, "8 42"},
        {puxEvGrant, nullptr, ""},      {puxEvContainer, nullptr, ""}, {99, &iv, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        calls.clear();
        dispatchEventPayload(&everySlot, &t, c.type, c.payload);
        // An empty want stands for an empty log, not for a log holding one empty text, hence the
        // two different vectors.
        EXPECT_EQ(calls, c.want[0] != '\0' ? std::vector<std::string>{c.want} : std::vector<std::string>{});
    }
    // The grant, container and host state reached the backups.
    auto* a = static_cast<allocBackup*>(h_getEnt(t.allocs, "a1"));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->hosts.size(), 1u);
    EXPECT_EQ(a->hosts[0].slots, 3);
    // The 2 is the status of the host event for h1 in a1, which was stored at the same index as h1
    // in the hosts.
    EXPECT_EQ(a->states[0], 2);
    auto* c = static_cast<containerBackup*>(h_getEnt(t.containers, "c1"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, 4);

    // The request core's own release event: no callback, the backup loses it.
    calls.clear();
    // The dispatch leaves the record with its caller, so the test releases it below:
    // freeAllocResource for what it holds, which is why the id is a heap copy, and free for the
    // record itself.
    auto* el = static_cast<allocHosts*>(calloc(1, sizeof(allocHosts)));
    el->id = dup("a1");
    // Number 1 releases the whole allocation, so the record needs no host list; its zeroed host
    // fields stay as they are.
    el->number = 1;
    puxReleasedPayload released{1, el, 0, 0};
    dispatchEventPayload(&everySlot, &t, puxEvReleased, &released);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(h_getEnt(t.allocs, "a1"), nullptr);
    // Only a1 held h1, so the backup of the host goes together with that of the allocation.
    EXPECT_EQ(h_getEnt(t.hosts, "h1"), nullptr);
    freeAllocResource(el);
    free(el);

    // Without a callback in a slot the backups still follow.
    puxCallbacks none{};
    dispatchEventPayload(&none, &t, puxEvGrant, &grant);
    EXPECT_NE(h_getEnt(t.allocs, "a1"), nullptr);
    recoverTablesFree(&t);
}

TEST(EventDispatch, ListRecordsAreClearedWhole)
{
    // The text, the array and each string are separate heap blocks, because the clear operation
    // frees them one by one; a literal here would be passed to free.
    msg38 m38{dup("x"), 2, static_cast<char**>(calloc(2, sizeof(char*)))};
    m38.strings[0] = dup("a");
    m38.strings[1] = dup("b");
    clearMsg38(&m38);
    EXPECT_EQ(m38.text, nullptr);
    EXPECT_EQ(m38.strings, nullptr);
    EXPECT_EQ(m38.count, 0);

    puxStringList list{1, static_cast<char**>(calloc(1, sizeof(char*)))};
    list.strings[0] = dup("a");
    clearStringList(&list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.strings, nullptr);

    // The record holds two independent lists, each with its own count and its own pair of arrays
    // for names and values. The lengths 1 and 2 differ, so mixing up the counts would miss a
    // string or run past an array.
    msg42 m42{};
    m42.number = 7;
    m42.count1 = 1;
    m42.names1 = static_cast<char**>(calloc(1, sizeof(char*)));
    m42.names1[0] = dup("n");
    m42.values1 = static_cast<int32_t*>(calloc(1, sizeof(int32_t)));
    m42.count2 = 2;
    m42.names2 = static_cast<char**>(calloc(2, sizeof(char*)));
    m42.names2[0] = dup("p");
    m42.names2[1] = dup("q");
    m42.values2 = static_cast<int32_t*>(calloc(2, sizeof(int32_t)));
    clearMsg42(&m42);
    EXPECT_EQ(m42.number, 0);
    EXPECT_EQ(m42.count1 + m42.count2, 0);
    EXPECT_EQ(m42.names1, nullptr);
    EXPECT_EQ(m42.names2, nullptr);
    clearMsg38(nullptr);
    clearMsg42(nullptr);
    clearStringList(nullptr);
    // Null pointers alone do not show that the strings behind them were freed, so the leak count
    // is compared as well.
    EXPECT_EQ(gridxdr::leakedNow(), 0);
}

TEST(EventDispatch, HostRowsAreReleasedWithTheirTexts)
{
    // Two attribute names: each row holds two values, one of them a text.
    auto** names = static_cast<char**>(calloc(3, sizeof(char*)));
    // The array has room for three pointers, and the zeroed third one ends the list.
    names[0] = dup("load");
    names[1] = dup("state");
    auto* rows = static_cast<hostInfoRow*>(calloc(2, sizeof(hostInfoRow)));
    for (int i = 0; i < 2; ++i) {
        rows[i].hostName = dup("h");
        rows[i].values = static_cast<typedValue*>(calloc(2, sizeof(typedValue)));
        // The tag tells which member of v is in use. Only the tvString value owns a heap text, so
        // the release has to go by the tag and must not free the integer.
        rows[i].values[0].tag = tvInt;
        rows[i].values[1].tag = tvString;
        rows[i].values[1].v.str = dup("ok");
    }
    // The 2 counts rows. The number of values in each row is not passed and follows from the
    // null-terminated names.
    pux_freehostinfo(rows, 2, names);
    pux_freehostinfo(nullptr, 0, nullptr);
    EXPECT_EQ(gridxdr::leakedNow(), 0);
}

}  // namespace
