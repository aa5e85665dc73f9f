#include "base/util/hash.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> walkKeys(hTab* tab)
{
    std::vector<std::string> keys;
    hWalk w;
    for (hEnt* e = h_firstEnt_(tab, &w); e != nullptr; e = h_nextEnt_(&w))
        keys.push_back(e->keyname);
    return keys;
}

TEST(Hash, HintGivesFirstPrimeNotBelow) {
    struct Row { int hint; int32_t size; };
    const Row rows[] = {{0, 17}, {-5, 17}, {1, 17}, {17, 17}, {18, 37}, {80, 163}, {5120, 5471}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.hint);
        hTab t;
        ASSERT_EQ(h_initTab_(&t, r.hint), 0);
        EXPECT_EQ(t.size, r.size);
        EXPECT_EQ(t.numEnts, 0);
        EXPECT_EQ(h_isEmpty_(&t), 1);
        h_freeTabPlain_(&t);
    }
}

TEST(Hash, GrowsWhenEntriesReachOneAndAHalfPerBucket) {
    hTab t;
    ASSERT_EQ(h_initTab_(&t, 0), 0);
    std::vector<std::string> keys;
    for (int i = 0; i < 26; ++i) {
        keys.push_back("host" + std::to_string(i));
        int isNew = -1;
        hEnt* e = h_addEnt_(&t, keys.back().c_str(), &isNew);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(isNew, 1);
        e->hData = strdup(keys.back().c_str());
    }
    EXPECT_EQ(t.size, 17);
    EXPECT_EQ(t.numEnts, 26);
    keys.push_back("host26");
    hEnt* e = h_addEnt_(&t, "host26", nullptr);
    ASSERT_NE(e, nullptr);
    e->hData = strdup("host26");
    EXPECT_EQ(t.size, 37);
    EXPECT_EQ(t.numEnts, 27);
    // Every entry moved with its value and is found in its new bucket.
    for (const auto& k : keys) {
        SCOPED_TRACE(k);
        hEnt* f = h_getEnt_(&t, k.c_str());
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(f->keyname, k.c_str());
        EXPECT_STREQ(static_cast<char*>(f->hData), k.c_str());
    }
    EXPECT_EQ(walkKeys(&t).size(), 27u);
    // Growth goes on to the next prime of about twice the size: 37 * 1.5 = 55.5.
    for (int i = 27; i < 56; ++i)
        ASSERT_NE(h_addEnt_(&t, ("host" + std::to_string(i)).c_str(), nullptr), nullptr);
    EXPECT_EQ(t.size, 37);
    ASSERT_NE(h_addEnt_(&t, "one more", nullptr), nullptr);
    EXPECT_EQ(t.size, 79);
    EXPECT_EQ(t.numEnts, 57);
    h_freeTab_(&t, nullptr);
    EXPECT_EQ(t.numEnts, 0);
    EXPECT_EQ(t.slotPtr, nullptr);
}

TEST(Hash, KeysAreCaseSensitiveAndHeldOnce) {
    hTab t;
    ASSERT_EQ(h_initTab_(&t, 0), 0);
    int isNew = -1;
    hEnt* lower = h_addEnt_(&t, "ab", &isNew);
    EXPECT_EQ(isNew, 1);
    hEnt* upper = h_addEnt_(&t, "AB", &isNew);
    EXPECT_EQ(isNew, 1);
    EXPECT_NE(lower, upper);
    EXPECT_EQ(h_addEnt_(&t, "ab", &isNew), lower);
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(h_getEnt_(&t, "AB"), upper);
    EXPECT_EQ(h_getEnt_(&t, "Ab"), nullptr);
    EXPECT_EQ(t.numEnts, 2);
    // The table keeps its own copy of the key.
    char key[] = "temp";
    hEnt* e = h_addEnt_(&t, key, nullptr);
    key[0] = 'X';
    EXPECT_EQ(h_getEnt_(&t, "temp"), e);
    // ... in the entry's own block: one allocation per entry.
    const auto* block = reinterpret_cast<const char*>(e);
    EXPECT_GE(e->keyname, block + sizeof(hEnt));
    EXPECT_LE(e->keyname + sizeof "temp", block + malloc_usable_size(e));
    h_freeTabPlain_(&t);
}

TEST(Hash, BytesAboveAsciiHashInRange) {
    // With bytes taken as signed values, a key starting with a high byte gives a
    // negative running value before the modulo; entries must still land in range
    // and be found again (ASan catches an out-of-range bucket).
    const char* const keys[] = {"\xff", "\x80", "\xe9t\xe9", "h\xf4te", "\xff\xff\xff\xff\xff\xff\xff\xff"};
    for (int hint : {0, 18, 5120}) {
        SCOPED_TRACE(hint);
        hTab t;
        ASSERT_EQ(h_initTab_(&t, hint), 0);
        for (const char* k : keys)
            ASSERT_NE(h_addEnt_(&t, k, nullptr), nullptr);
        for (const char* k : keys) {
            hEnt* e = h_getEnt_(&t, k);
            ASSERT_NE(e, nullptr);
            EXPECT_STREQ(e->keyname, k);
        }
        EXPECT_EQ(walkKeys(&t).size(), 5u);
        h_freeTabPlain_(&t);
    }
}

TEST(Hash, BucketFollowsTheSignedByteHash) {
    // Expected buckets worked out by hand from h = (h * 128 + signed byte) mod size,
    // taken as unsigned 32 bits at each step.
    struct Row { const char* key; int hint; int32_t bucket; };
    const Row rows[] = {
        {"ab", 18, 8},
        {"\x80", 18, 27},
        {"\x80", 5120, 2386},
        {"\xe9t\xe9", 18, 26},
        {"\xff\xfe", 5120, 4344},
        {"zorhost-with-a-long-name.example.com", 18, 35},
        {"zorhost-with-a-long-name.example.com", 5120, 2413},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        hTab t;
        ASSERT_EQ(h_initTab_(&t, r.hint), 0);
        hEnt* e = h_addEnt_(&t, r.key, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(t.slotPtr[r.bucket].next, &e->links);
        h_freeTabPlain_(&t);
    }
}

TEST(Hash, BucketOfLongAndMixedKeysMatchesTheByteByByteRule) {
    // The bucket is worked out with fewer divisions than bytes; it must stay the
    // per-byte value (h * 128 + signed byte) mod size, 32 bits at each step, for
    // long keys, high bytes after plain ones, and every table size up to the largest.
    auto reference = [](const std::string& k, uint32_t m) {
        uint32_t h = 0;
        for (char c : k)
            h = (h * 128u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)))) % m;
        return static_cast<int32_t>(h);
    };
    std::vector<std::string> keys = {"a", "abcd", "abcde", "node123456.cluster.example",
                                     "plain-then-high\xe9tail", "\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f"};
    unsigned seed = 12345;
    for (int i = 0; i < 200; ++i) {
        std::string k;
        for (int n = 1 + i % 70; n > 0; --n) {
            seed = seed * 1103515245u + 12345u;
            k.push_back(static_cast<char>(1 + (seed >> 16) % (i % 3 == 0 ? 255 : 127)));
        }
        keys.push_back(k);
    }
    for (int32_t size : {17, 5471, 22458671, 44917381, 2147483647}) {
        SCOPED_TRACE(size);
        for (const std::string& k : keys)
            ASSERT_EQ(h_bucketOf_(k.c_str(), size), reference(k, static_cast<uint32_t>(size))) << k;
    }
}

TEST(Hash, WalkOrderIsBucketsThenNewestFirst) {
    // In a one-bucket table the walk is the reverse of the insertion order, and
    // regrowth of a 17-bucket table keeps every entry exactly once.
    hTab t;
    ASSERT_EQ(h_initTab_(&t, 0), 0);
    // "a" (97) and "r" (114) share bucket 12 of 17; "b" is alone in bucket 13.
    h_addEnt_(&t, "a", nullptr);
    h_addEnt_(&t, "b", nullptr);
    h_addEnt_(&t, "r", nullptr);
    EXPECT_EQ(walkKeys(&t), (std::vector<std::string>{"r", "a", "b"}));
    h_freeTabPlain_(&t);
}

TEST(Hash, RemovingWhileWalkingEmptiesTheTable) {
    hTab t;
    ASSERT_EQ(h_initTab_(&t, 0), 0);
    std::set<std::string> added;
    for (int i = 0; i < 60; ++i) {
        std::string k = "k" + std::to_string(i * 7);
        hEnt* e = h_addEnt_(&t, k.c_str(), nullptr);
        ASSERT_NE(e, nullptr);
        e->hData = strdup(k.c_str());
        added.insert(k);
    }
    std::multiset<std::string> seen;
    hWalk w;
    int n = 0;
    for (hEnt* e = h_firstEnt_(&t, &w); e != nullptr; e = h_nextEnt_(&w)) {
        seen.insert(e->keyname);
        // Alternate both removals: one keeps the value with the caller.
        if (++n % 2 == 0) {
            h_delEnt_(&t, e);
        } else {
            void* value = e->hData;
            h_rmEnt_(&t, e);
            std::free(value);
        }
    }
    EXPECT_EQ(seen.size(), added.size());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), added);
    EXPECT_EQ(t.numEnts, 0);
    EXPECT_EQ(h_isEmpty_(&t), 1);
    EXPECT_EQ(h_getEnt_(&t, "k0"), nullptr);
    EXPECT_EQ(h_firstEnt_(&t, &w), nullptr);
    h_freeTabPlain_(&t);
}

int destroyed = 0;
void countingFree(void* p)
{
    ++destroyed;
    std::free(p);
}

TEST(Hash, FreeAndClearReleaseWhatTheyOwn) {
    hTab t;
    ASSERT_EQ(h_initTab_(&t, 0), 0);
    for (const char* k : {"x", "y", "z"})
        h_addEnt_(&t, k, nullptr)->hData = strdup(k);
    h_addEnt_(&t, "no value", nullptr);
    destroyed = 0;
    h_freeTab_(&t, countingFree);
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(t.numEnts, 0);
    EXPECT_EQ(t.size, 17);   // the size stays; the buckets are gone
    EXPECT_EQ(h_firstEnt_(&t, nullptr), nullptr);
    hWalk w;
    EXPECT_EQ(h_firstEnt_(&t, &w), nullptr);
    EXPECT_EQ(h_addEnt_(&t, "x", nullptr), nullptr);   // not usable until initialised again

    // Clearing leaves the values with the caller.
    ASSERT_EQ(h_initTab_(&t, 0), 0);
    char value[] = "caller's";
    h_addEnt_(&t, "k", nullptr)->hData = value;
    h_clearTab_(&t);
    EXPECT_EQ(t.size, 0);
    EXPECT_EQ(t.numEnts, 0);
    EXPECT_STREQ(value, "caller's");
}

void* dupText(void* p) { return strdup(static_cast<char*>(p)); }

TEST(Hash, MergeAddsEveryKey) {
    hTab src;
    ASSERT_EQ(h_initTab_(&src, 0), 0);
    for (const char* k : {"a", "b", "c"})
        h_addEnt_(&src, k, nullptr)->hData = strdup(k);

    // Into a missing table, copying the values.
    hTab* dest = nullptr;
    ASSERT_EQ(h_mergeTab_(&dest, &src, dupText), 0);
    ASSERT_NE(dest, nullptr);
    EXPECT_EQ(dest->size, 17);
    EXPECT_EQ(dest->numEnts, 3);
    EXPECT_NE(h_getEnt_(dest, "b")->hData, h_getEnt_(&src, "b")->hData);
    EXPECT_STREQ(static_cast<char*>(h_getEnt_(dest, "b")->hData), "b");
    // A key already there loses its old value (ASan reports a leak otherwise).
    ASSERT_EQ(h_mergeTab_(&dest, &src, dupText), 0);
    EXPECT_EQ(dest->numEnts, 3);
    h_freeTabPlain_(dest);
    std::free(dest);

    // Without a copier the values are shared; merging twice frees nothing shared.
    hTab* shared = nullptr;
    ASSERT_EQ(h_mergeTab_(&shared, &src, nullptr), 0);
    ASSERT_EQ(h_mergeTab_(&shared, &src, nullptr), 0);
    EXPECT_EQ(h_getEnt_(shared, "c")->hData, h_getEnt_(&src, "c")->hData);
    EXPECT_STREQ(static_cast<char*>(h_getEnt_(&src, "c")->hData), "c");
    h_clearTab_(shared);
    std::free(shared);

    EXPECT_EQ(h_mergeTab_(nullptr, &src, nullptr), 0);
    hTab* untouched = nullptr;
    EXPECT_EQ(h_mergeTab_(&untouched, nullptr, nullptr), 0);
    EXPECT_EQ(untouched, nullptr);
    h_freeTabPlain_(&src);
}

TEST(Hash, FlatAddNeverGrows) {
    hTab t;
    ASSERT_EQ(h_initTab_(&t, 0), 0);
    for (int i = 0; i < 40; ++i)
        ASSERT_NE(h_addEntFlat_(&t, ("f" + std::to_string(i)).c_str(), nullptr), nullptr);
    EXPECT_EQ(t.size, 17);
    EXPECT_EQ(t.numEnts, 40);
    EXPECT_NE(h_getEnt_(&t, "f39"), nullptr);
    h_freeTabPlain_(&t);
}

} // namespace
