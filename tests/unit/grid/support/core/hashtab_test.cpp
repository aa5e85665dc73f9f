#include "grid/support/core/hashtab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A table freed at the end of the test, values left alone.
struct Tab {
    hashTab* t;
    explicit Tab(hashTab* tab) : t(tab) {}
    ~Tab() { h_freeTabKeepValues(t); }
};

void* tag(int n)
{
    return reinterpret_cast<void*>(static_cast<intptr_t>(n));
}

TEST(HashPrimeSize, FirstPrimeNotBelow)
{
    struct Row { int32_t n; int32_t want; };
    const Row rows[] = {{0, 13},      {11, 13},           {13, 13},           {14, 31},
                        {17, 31},     {101, 101},         {102, 293},         {2000004, 4000093},
                        {2147483647, 2147483647}, {1437356742, 2147483647}, {-5, 13}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.n);
        EXPECT_EQ(h_primeSize(r.n), r.want);
    }
    EXPECT_EQ(hashPrimes[0], 13);
    EXPECT_EQ(hashPrimes[hashPrimeCount - 1], 2147483647);
    for (int i = 1; i < hashPrimeCount; ++i)
        EXPECT_LT(hashPrimes[i - 1], hashPrimes[i]) << i;
}

TEST(HashStr, ElfHashOverSignedCharacters)
{
    // 'a', 'b', 'c': ((97 << 4) + 98) << 4) + 99.
    EXPECT_EQ(h_hashStr("abc", 2147483647), 26499u);
    EXPECT_EQ(h_hashStr("abc", 13), 26499u % 13);
    // 0xE9 enters as -23: 0xFFFFFFE9, top bits folded in and cleared.
    EXPECT_EQ(h_hashStr("\xE9", 2147483647), 0x0FFFFF19u);
    EXPECT_EQ(h_hashStr("", 13), 0u);
}

TEST(HashHostName, ShortNameFoldedAndPortKept)
{
    const int32_t big = 2147483647;
    const uint32_t node7 = h_hashHostName("node7", big);
    EXPECT_EQ(h_hashHostName("Node7", big), node7);
    EXPECT_EQ(h_hashHostName("node7.example", big), node7);
    EXPECT_EQ(h_hashHostName("NODE7.other.org", big), node7);
    EXPECT_EQ(node7, h_hashStr("node7", big));
    // The port after the domain enters unfolded: the first label, then "6882".
    EXPECT_EQ(h_hashHostName("node7.example:6882", big), h_hashStr("node76882", big));
    EXPECT_NE(h_hashHostName("node7.example:6882", big), node7);
}

TEST(HashTab, GrowsAtTheThirteenthEntryOfThirteenBuckets)
{
    Tab tab(h_createTab(13));
    hashTab* t = tab.t;
    ASSERT_EQ(t->size, 13);
    std::vector<std::string> keys;
    for (int i = 0; i < 13; ++i)
        keys.push_back("key" + std::to_string(i));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(h_addEnt(t, keys[i].c_str(), tag(i + 1)), tag(i + 1));
    EXPECT_EQ(t->size, 13);  // count 11 < 11.7 before the 12th
    EXPECT_EQ(t->growths, 0);
    h_addEnt(t, keys[12].c_str(), tag(13));  // count 12 >= 11.7: 39 requested
    EXPECT_EQ(t->size, 53);
    EXPECT_EQ(t->growths, 1);
    EXPECT_EQ(t->count, 13);
    for (int i = 0; i < 13; ++i) {
        SCOPED_TRACE(keys[i]);
        EXPECT_EQ(h_getEnt(t, keys[i].c_str()), tag(i + 1));
        // Each entry sits in the bucket of its hash under the new size.
        EXPECT_EQ(h_findBucket(t, keys[i].c_str()), t->h[h_hashStr(keys[i].c_str(), 53)]);
    }
    const hashStats* s = h_stats(t);
    EXPECT_EQ(s->buckets, 53);
    EXPECT_EQ(s->entries, 13);
    EXPECT_EQ(s->growths, 1);
}

TEST(HashTab, GrowthKeepsTheOrderOfEqualKeys)
{
    Tab tab(h_createTab(0));
    for (int i = 0; i < 11; ++i)
        h_addEnt(tab.t, "same", tag(i + 1));
    for (int i = 0; i < 40; ++i)
        h_addEnt(tab.t, ("k" + std::to_string(i)).c_str(), tag(100 + i));
    EXPECT_GE(tab.t->growths, 1);
    // Oldest first for a look-up, newest first for a removal, as before growing.
    EXPECT_EQ(h_getEnt(tab.t, "same"), tag(1));
    EXPECT_EQ(h_delEnt(tab.t, "same"), tag(11));
    EXPECT_EQ(h_delEnt(tab.t, "same"), tag(10));
    EXPECT_EQ(h_getEnt(tab.t, "same"), tag(1));
}

TEST(HashTab, TwoEntriesUnderOneKey)
{
    Tab tab(h_createTab(13));
    h_addEnt(tab.t, "dup", tag(1));
    h_addEnt(tab.t, "dup", tag(2));
    EXPECT_EQ(tab.t->count, 2);
    EXPECT_EQ(h_getEnt(tab.t, "dup"), tag(1));  // the first added
    EXPECT_EQ(h_delEnt(tab.t, "dup"), tag(2));  // the second added goes first
    EXPECT_EQ(h_getEnt(tab.t, "dup"), tag(1));
    EXPECT_EQ(h_delEnt(tab.t, "dup"), tag(1));
    EXPECT_EQ(h_getEnt(tab.t, "dup"), nullptr);
    EXPECT_EQ(h_delEnt(tab.t, "dup"), nullptr);
    EXPECT_EQ(h_findBucket(tab.t, "dup"), nullptr);
    EXPECT_EQ(tab.t->count, 0);
}

TEST(HashTab, WalkVisitsEveryEntryOnceInBucketThenAgeOrder)
{
    Tab tab(h_createTab(13));
    std::map<std::string, int> seen;
    for (int i = 0; i < 200; ++i)
        h_addEnt(tab.t, ("host" + std::to_string(i)).c_str(), tag(i + 1));
    h_addEnt(tab.t, "host5", tag(1000));  // a second entry of one key
    hashWalk w;
    h_firstEnt(tab.t, &w);
    char key[16];
    int lastBucket = -1;
    std::map<int, std::vector<intptr_t>> perBucket;
    for (void* v = h_nextEntKey(&w, key, sizeof key); v != nullptr; v = h_nextEntKey(&w, key, sizeof key)) {
        const int b = static_cast<int>(h_hashStr(key, tab.t->size));
        EXPECT_GE(b, lastBucket);
        lastBucket = b;
        perBucket[b].push_back(reinterpret_cast<intptr_t>(v));
        ++seen[key];
    }
    EXPECT_EQ(seen.size(), 200u);
    for (const auto& [k, n] : seen)
        EXPECT_EQ(n, k == "host5" ? 2 : 1) << k;
    // Within a bucket, oldest first: the values were added in rising order.
    for (const auto& [b, values] : perBucket)
        for (size_t i = 1; i < values.size(); ++i)
            EXPECT_LT(values[i - 1], values[i]) << b;

    // An empty table ends at once; so does a cleared cursor.
    Tab empty(h_createTab(13));
    h_firstEnt(empty.t, &w);
    EXPECT_EQ(h_nextEnt(&w), nullptr);
    h_walkClear(&w);
    EXPECT_EQ(h_nextEnt(&w), nullptr);
    h_firstEnt(empty.t, nullptr);  // nothing to set
}

TEST(HashTab, WalkSurvivesRemovalOfTheReturnedEntryAndSkipsEmptiedBuckets)
{
    Tab tab(h_createTab(13));
    for (int i = 0; i < 10; ++i)
        h_addEnt(tab.t, ("n" + std::to_string(i)).c_str(), tag(i + 1));
    // Empty the bucket of n0 entirely: its list stays, with no entries.
    const dList* b0 = h_findBucket(tab.t, "n0");
    ASSERT_NE(b0, nullptr);
    int removed = 0;
    for (int i = 0; i < 10; ++i) {
        const std::string k = "n" + std::to_string(i);
        if (h_findBucket(tab.t, k.c_str()) == b0) {
            h_delEnt(tab.t, k.c_str());
            ++removed;
        }
    }
    ASSERT_EQ(b0->count, 0);
    hashWalk w;
    h_firstEnt(tab.t, &w);
    char key[8];
    int visited = 0;
    for (void* v = h_nextEntKey(&w, key, sizeof key); v != nullptr; v = h_nextEntKey(&w, key, sizeof key)) {
        EXPECT_EQ(h_delEnt(tab.t, key), v);  // removing what was just returned
        ++visited;
    }
    EXPECT_EQ(visited, 10 - removed);
    EXPECT_EQ(tab.t->count, 0);
}

TEST(HashTab, HostNameKeysDifferingInCaseOrDomainShareOneEntry)
{
    Tab tab(h_createHostTab(0));
    EXPECT_EQ(tab.t->flags, 1);
    h_addEnt(tab.t, "HostA.example", tag(1));
    const char* same[] = {"hosta", "HOSTA", "HostA.example", "hosta.example.org"};
    for (const char* k : same) {
        SCOPED_TRACE(k);
        EXPECT_EQ(h_getEnt(tab.t, k), tag(1));
    }
    const char* other[] = {"hostab", "host", "hosta.other", ""};
    for (const char* k : other) {
        SCOPED_TRACE(k);
        EXPECT_EQ(h_getEnt(tab.t, k), nullptr);
    }
    // An empty key is never found, even when one was added.
    h_addEnt(tab.t, "", tag(2));
    EXPECT_EQ(h_getEnt(tab.t, ""), nullptr);
    EXPECT_EQ(h_delEnt(tab.t, "HOSTA"), tag(1));
    EXPECT_EQ(h_getEnt(tab.t, "hosta"), nullptr);
}

TEST(HashTab, PopTakesTheOldestOfTheLowestBucketAndBoundsItsKey)
{
    Tab tab(h_createTab(13));
    EXPECT_EQ(h_popEnt(nullptr), nullptr);
    EXPECT_EQ(h_popEnt(tab.t), nullptr);
    h_addEnt(tab.t, "abcdef", tag(1));
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(h_popEntKey(tab.t, buf, sizeof buf), tag(1));
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(tab.t->count, 0);

    // The lowest bucket's oldest entry comes out first, then on up the buckets.
    std::vector<std::pair<uint32_t, int>> want;  // (bucket, insertion) in pop order
    for (int i = 0; i < 10; ++i) {
        const std::string k = "p" + std::to_string(i % 5);  // two entries of each key
        h_addEnt(tab.t, k.c_str(), tag(i + 1));
        want.emplace_back(h_hashStr(k.c_str(), 13), i + 1);
    }
    ASSERT_EQ(tab.t->size, 13);
    std::sort(want.begin(), want.end());
    char key[8] = "";
    for (const auto& [bucket, value] : want) {
        SCOPED_TRACE(value);
        EXPECT_EQ(h_popEntKey(tab.t, key, 0), tag(value));  // length 0: nothing copied
        EXPECT_STREQ(key, "");
    }
    EXPECT_EQ(tab.t->count, 0);
    EXPECT_EQ(h_popEntKey(tab.t, key, sizeof key), nullptr);
}

int destroyed = 0;
void countDestroy(void* v)
{
    ++destroyed;
    std::free(v);
}

TEST(HashTab, FreeAndEmptyReleaseWhatTheyShould)
{
    hashTab* t = h_createTab(13);
    for (int i = 0; i < 30; ++i)
        h_addEnt(t, ("v" + std::to_string(i)).c_str(), std::malloc(8));
    destroyed = 0;
    h_freeTab(t, countDestroy);
    EXPECT_EQ(destroyed, 30);
    h_freeTab(nullptr, countDestroy);
    h_freeTabKeepValues(nullptr);
    h_emptyTab(nullptr);

    // Values left alone by h_emptyTab; the buckets stay usable.
    hashTab* e = h_createTab(13);
    int values[5];
    for (int i = 0; i < 5; ++i)
        h_addEnt(e, ("e" + std::to_string(i)).c_str(), &values[i]);
    const int used = h_stats(e)->used;
    h_emptyTab(e);
    EXPECT_EQ(e->count, 0);
    EXPECT_EQ(h_stats(e)->used, used);  // emptied lists are kept
    EXPECT_EQ(h_getEnt(e, "e1"), nullptr);
    h_addEnt(e, "e1", &values[1]);
    EXPECT_EQ(h_getEnt(e, "e1"), &values[1]);
    h_freeTab(e, [](void*) {});  // the values are on the stack
}

TEST(HashTab, StatsCountCollisionsAndUsedBuckets)
{
    Tab tab(h_createTab(13));
    // Keys chosen by their bucket: three in one, two in another, one alone.
    std::map<uint32_t, std::vector<std::string>> byBucket;
    for (int i = 0; i < 200; ++i) {
        std::string k = "s" + std::to_string(i);
        byBucket[h_hashStr(k.c_str(), 13)].push_back(k);
    }
    ASSERT_GE(byBucket.size(), 3u);
    for (const auto& [b, keys] : byBucket)
        ASSERT_GE(keys.size(), 3u) << b;
    auto it = byBucket.begin();
    const std::vector<std::string> three(it->second.begin(), it->second.begin() + 3);
    ++it;
    const std::vector<std::string> two(it->second.begin(), it->second.begin() + 2);
    ++it;
    const std::string one = it->second[0];
    for (const auto& k : three)
        h_addEnt(tab.t, k.c_str(), nullptr);
    for (const auto& k : two)
        h_addEnt(tab.t, k.c_str(), nullptr);
    h_addEnt(tab.t, one.c_str(), nullptr);
    const hashStats* s = h_stats(tab.t);
    EXPECT_EQ(s->buckets, 13);
    EXPECT_EQ(s->entries, 6);
    EXPECT_EQ(s->used, 3);
    EXPECT_EQ(s->collisions, 3);
    EXPECT_EQ(s->growths, 0);
}

} // namespace
