/*
 * Exercises a configuration parameter list through its life: indexing it by name in a hash table,
 * removing names from the index, sorting, printing, collecting a list from two tables, and freeing
 * it. The indexing, removal, sorting and printing cases build a heap list with HeapList and load
 * it into a table with loadConfParamTab. That table points at the list's entries, so it is
 * released with noFree and the list has to outlive it. The collected list is different: its texts
 * are borrowed, so that case frees the list's own blocks by hand instead of calling
 * freeConfParamList.
 */
#include "comm/qev/conflist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/log/errors.h"

namespace {

using Rows = std::vector<std::pair<const char*, const char*>>;

// A list the way the decoder leaves it: every text on the heap.
struct HeapList {
    confParamList list{};

    explicit HeapList(const Rows& rows)
    {
        list.timeStamp = strdup("Thu Jan  1 00:00:00 1970\n");
        // The spare slot keeps the request above zero bytes when there are no rows. The zero fill
        // also leaves extra null, since the loop sets just name, value and flags.
        list.entries = static_cast<confParamEntry*>(std::calloc(rows.size() + 1, sizeof(confParamEntry)));
        for (const auto& [name, value] : rows) {
            confParamEntry& e = list.entries[list.count++];
            e.name = name != nullptr ? strdup(name) : nullptr;
            e.value = value != nullptr ? strdup(value) : nullptr;
            // A row without a value stays in the list with a null value and no flag, which is how
            // the tests make an entry that the index has to skip.
            e.flags = value != nullptr ? confEntryHasValue : 0;
        }
    }
    // This also runs after a test has already freed the list itself, so it depends on
    // freeConfParamList leaving the list empty.
    ~HeapList() { freeConfParamList(&list); }
};

// Looks the name up in the index and returns the value text of the list entry behind it, or null
// if the name is not indexed. The text belongs to the list, so it must not be freed here or used
// after the list is gone.
const char* valueIn(hTab* tab, const char* name)
{
    const hEnt* ent = h_getEnt_(tab, name);
    if (ent == nullptr)
        return nullptr;
    return static_cast<const confParamEntry*>(ent->hData)->value;
}

TEST(ConfParams, NullArgumentsGiveBadArguments) {
    HeapList l(Rows{{"A", "1"}});
    hTab tab{};
    const char* const names[] = {"A", nullptr};
    int n = 0;
    confParam table[] = {{nullptr, nullptr}};
    // Each row leaves out one required pointer and keeps the other argument valid, so the failure
    // can be put down to that pointer alone.
    const std::pair<const char*, std::function<bool()>> cases[] = {
        {"load without list", [&] { return loadConfParamTab(nullptr, &tab) == -1; }},
        {"load without table", [&] { return loadConfParamTab(&l.list, nullptr) == -1; }},
        {"remove without names", [&] { return removeConfParams(nullptr, &tab, 0) == -1; }},
        {"remove without table", [&] { return removeConfParams(names, nullptr, 1) == -1; }},
        {"sort without table", [&] { return sortConfParams(nullptr, &n) == nullptr; }},
        {"print without table", [&] { return printConfParamTab(nullptr, names) == -1; }},
        {"collect without list", [&] { return collect_conf_params(nullptr, table) == -1; }},
        {"collect without table", [&] { return collect_conf_params(&l.list, nullptr) == -1; }},
    };
    for (const auto& [what, call] : cases) {
        SCOPED_TRACE(what);
        // Cleared for each row, so that the code left by the row before cannot satisfy the check.
        zrerrno = 0;
        EXPECT_TRUE(call());
        EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    }
}

TEST(ConfParams, IndexKeepsFirstOfANameAndOnlyEntriesWithValues) {
    // Two of the five rows reach the index: the first ZOR_A and ZOR_C. ZOR_B has no value, the
    // second ZOR_A is a duplicate that must not replace "1", and the last kind of reject has a
    // value but no name.
    HeapList l(Rows{{"ZOR_A", "1"}, {"ZOR_B", nullptr}, {"ZOR_A", "2"}, {nullptr, "x"}, {"ZOR_C", "3"}});
    hTab tab{};
    ASSERT_EQ(loadConfParamTab(&l.list, &tab), 0);
    EXPECT_EQ(tab.numEnts, 2);
    EXPECT_STREQ(valueIn(&tab, "ZOR_A"), "1");
    EXPECT_STREQ(valueIn(&tab, "ZOR_C"), "3");
    EXPECT_EQ(h_getEnt_(&tab, "ZOR_B"), nullptr);
    // The index points into the list; it does not own the entries.
    EXPECT_EQ(h_getEnt_(&tab, "ZOR_A")->hData, &l.list.entries[0]);
    // The entries are freed by the HeapList destructor; freeing them with the table as well would
    // release them twice.
    h_freeTab_(&tab, noFree);
}

TEST(ConfParams, RemovalHonoursTheSwitchOnlyWhenAsked) {
    struct Case {
        const char* enableVak;  // null: not in the list
        int honour;
        bool removed;
    };
    // With honour set, just "N" or "n" keeps the parameters. "No" does not count as a refusal, so
    // the names are removed, as they are for "Y" or when the switch is missing. With honour 0 the
    // switch has no effect, and even "N" does not prevent the removal.
    const Case cases[] = {
        {"N", 1, false}, {"n", 1, false}, {"Y", 1, true}, {nullptr, 1, true}, {"No", 1, true},
        {"N", 0, true},  {"Y", 0, true},  {nullptr, 0, true},
    };
    // ZOR_NOT_THERE stands before ZOR_RSH on purpose of the check below: an unknown name must
    // neither fail the call nor end the walk before the null terminator.
    const char* const hidden[] = {"ZOR_QEV_PORT", "ZOR_NOT_THERE", "ZOR_RSH", nullptr};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.enableVak != nullptr ? c.enableVak : "<none>") + " honour " +
                     std::to_string(c.honour));
        // ZOR_QEV_PORT has to stay the first row, because the test later reads it as entry 0 of
        // the list.
        Rows rows{
            {"ZOR_QEV_PORT", "6879"}, {"ZOR_RSH", "ssh"}, {"ZOR_KEPT", "k"}};
        if (c.enableVak != nullptr)
            rows.emplace_back("ZOR_ENABLE_VAK", c.enableVak);
        HeapList l(rows);
        hTab tab{};
        ASSERT_EQ(loadConfParamTab(&l.list, &tab), 0);
        EXPECT_EQ(removeConfParams(hidden, &tab, c.honour), 0);
        EXPECT_EQ(h_getEnt_(&tab, "ZOR_QEV_PORT") == nullptr, c.removed);
        EXPECT_EQ(h_getEnt_(&tab, "ZOR_RSH") == nullptr, c.removed);
        EXPECT_STREQ(valueIn(&tab, "ZOR_KEPT"), "k");
        // The removed entries stay with the list.
        EXPECT_STREQ(l.list.entries[0].value, "6879");
        h_freeTab_(&tab, noFree);
    }
}

TEST(ConfParams, SortsMoreThanAHundredEntriesInByteOrder) {
    std::vector<std::string> names;
    // 7919 shares no factor with 1000, so the 250 numbers are all different: i = 1 gives ZOR_919
    // and i = 2 gives Zor_838. No name is therefore lost as a duplicate when the index is built.
    for (int i = 0; i < 250; ++i)
        names.push_back((i % 3 == 0 ? "zor_" : i % 3 == 1 ? "ZOR_" : "Zor_") + std::to_string(i * 7919 % 1000));
    Rows rows;
    // The rows borrow the texts of names, which must be complete by now: growing the vector later
    // could move short strings and leave these pointers dangling.
    for (const auto& n : names)
        rows.emplace_back(n.c_str(), "v");
    HeapList l(rows);
    hTab tab{};
    ASSERT_EQ(loadConfParamTab(&l.list, &tab), 0);
    int count = -1;
    confParamEntry** sorted = sortConfParams(&tab, &count);
    ASSERT_NE(sorted, nullptr);
    std::vector<std::string> want = names;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    ASSERT_EQ(count, static_cast<int>(want.size()));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(sorted[i]->name, want[i]) << i;
    // Upper case before lower case.
    EXPECT_EQ(std::string(sorted[0]->name).rfind("ZOR_", 0), 0u);
    EXPECT_EQ(std::string(sorted[count - 1]->name).rfind("zor_", 0), 0u);
    // The sorted array is a separate block of pointers. Freeing it leaves the entries with the
    // list.
    std::free(sorted);
    h_freeTab_(&tab, noFree);

    // An empty table gives a block that is not null and a count of 0, so a caller can tell
    // "nothing to sort" from the null returned on an error.
    hTab empty{};
    ASSERT_EQ(h_initTab_(&empty, 0), 0);
    sorted = sortConfParams(&empty, &count);
    ASSERT_NE(sorted, nullptr);
    EXPECT_EQ(count, 0);
    std::free(sorted);
    h_freeTab_(&empty, noFree);
}

TEST(ConfParams, PrintsSortedEntriesAndListedNames) {
    HeapList l(Rows{{"b", "2"}, {"A", "1"}, {"C", "3"}});
    hTab tab{};
    ASSERT_EQ(loadConfParamTab(&l.list, &tab), 0);
    int count = 0;
    confParamEntry** sorted = sortConfParams(&tab, &count);
    ASSERT_NE(sorted, nullptr);
    testing::internal::CaptureStdout();
    printConfParams(sorted, count);
    // In byte order "C" comes before "b", so the lower-case name is last.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\tA = 1\n\tC = 3\n\tb = 2\n");
    std::free(sorted);

    // Listed names come out in the order of this array, not sorted, and a name that is not in the
    // table prints nothing.
    const char* const names[] = {"C", "missing", "A", nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(printConfParamTab(&tab, names), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\tC = 3\n\tA = 1\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(printConfParamTab(&tab, nullptr), 0);
    const std::string all = testing::internal::GetCapturedStdout();
    // Without a name list the order is left open, so the test compares the total length, three
    // lines of 7 characters, and looks for one of the lines.
    EXPECT_EQ(all.size(), std::strlen("\tA = 1\n") * 3);
    EXPECT_NE(all.find("\tb = 2\n"), std::string::npos);
    h_freeTab_(&tab, noFree);
}

TEST(ConfParams, CollectTakesCallerRowsFirstThenTheLibrarys) {
    char v1[] = "one";
    char v3[] = "three";
    confParam table[] = {{"DAEMON_X1", v1}, {"DAEMON_X2", nullptr}, {"DAEMON_X3", v3}, {nullptr, nullptr}};
    char auth[] = "eauth";
    char port[] = "6879";
    confEnvParams[ZOR_AUTH].value = auth;
    confEnvParams[ZOR_QEV_PORT].value = port;
    // The later check that the port row comes before the auth row means something only if the
    // library's table has them in that order.
    ASSERT_LT(ZOR_QEV_PORT, ZOR_AUTH);

    confParamList list{};
    ASSERT_EQ(collect_conf_params(&list, table), 0);
    int libRows = 0;
    // Counted at run time, since other library parameters may hold a value too. The caller's table
    // adds 2 rows, as DAEMON_X2 has no value and is left out.
    for (int i = 0; confEnvParams[i].name != nullptr; ++i)
        libRows += confEnvParams[i].value != nullptr ? 1 : 0;
    ASSERT_EQ(list.count, 2 + libRows);
    EXPECT_STREQ(list.entries[0].name, "DAEMON_X1");
    EXPECT_EQ(list.entries[0].value, v1);  // the row's own text
    EXPECT_STREQ(list.entries[1].name, "DAEMON_X3");
    EXPECT_EQ(list.entries[1].flags, confEntryHasValue);
    int authAt = -1;
    int portAt = -1;
    for (int i = 2; i < list.count; ++i) {
        // Comparing pointers, not text, finds the row and also proves that the value was not
        // copied.
        if (list.entries[i].value == auth)
            authAt = i;
        if (list.entries[i].value == port)
            portAt = i;
    }
    EXPECT_GE(portAt, 2);
    EXPECT_GT(authAt, portAt);
    EXPECT_STREQ(list.entries[portAt].name, "ZOR_QEV_PORT");
    ASSERT_NE(list.timeStamp, nullptr);
    const size_t len = std::strlen(list.timeStamp);
    ASSERT_GT(len, 0u);
    EXPECT_EQ(list.timeStamp[len - 1], '\n');
    // The collected list borrows its texts: only its own blocks are freed.
    std::free(list.entries);
    std::free(list.timeStamp);
    // The values point at arrays on this function's stack, so they must be taken out of the global
    // table before the test returns.
    confEnvParams[ZOR_AUTH].value = nullptr;
    confEnvParams[ZOR_QEV_PORT].value = nullptr;
}

TEST(ConfParams, FreeingLeavesAnEmptyList) {
    HeapList l(Rows{{"A", "1"}, {"B", nullptr}});
    // Fills the one text that HeapList leaves null, so that freeing the list meets an entry with
    // all its texts set.
    l.list.entries[0].extra = strdup("extra");
    freeConfParamList(&l.list);
    EXPECT_EQ(l.list.count, 0);
    EXPECT_EQ(l.list.entries, nullptr);
    EXPECT_EQ(l.list.timeStamp, nullptr);
    freeConfParamList(&l.list);  // again: nothing left to free
    // A null list must be accepted without a crash; there is no result to check.
    freeConfParamList(nullptr);
}

}  // namespace
