/*
 * Chains text-keyed entries in bucket lists, and look-up, removal, popping and walking all rest on
 * the order within a bucket: new entries go in at the front, so the oldest sits at the back. A key
 * passes through the table's hash pointer to pick one bucket, then through its compare pointer to
 * pick an entry there, so the two functions have to suit each other. h_addEnt may rebuild the
 * bucket array before it places an entry, while removals leave the array and its lists standing.
 * Entry and key copy share one block, and the values stay the caller's except in h_freeTab.
 */
#include "grid/support/core/hashtab.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "grid/support/core/errtext.h"
#include "grid/support/core/libcore.h"

// h_primeSize takes the first member that is large enough, so the numbers must stay in ascending
// order. The last one is INT32_MAX, so a request of any int32_t value finds a member.
const int32_t hashPrimes[hashPrimeCount] = {
    13, 31, 53, 101, 293, 691, 941, 1427, 2153, 2953, 3769, 4637, 5483, 6337, 7237, 8167, 9049,
    9931, 10891, 11897, 12791, 13729, 14737, 15647, 16649, 17609, 18553, 19609, 20627, 21599,
    22613, 23599, 24571, 25643, 26683, 27739, 28687, 29753, 30841, 31883, 32887, 33851, 34897,
    36007, 37013, 38119, 39181, 40231, 41333, 42331, 43399, 44501, 45587, 46687, 47779, 48859,
    49921, 51043, 52067, 53171, 54319, 55381, 56473, 57467, 58543, 59617, 60761, 61933, 63073,
    64151, 65323, 66449, 67499, 68669, 69857, 70949, 71983, 73061, 74231, 75353, 76493, 77587,
    78779, 79873, 80989, 82039, 83227, 84391, 85531, 86689, 87793, 89051, 90073, 91249, 92387,
    93479, 94603, 95717, 96851, 98081, 99223, 111697, 123377, 135193, 147011, 158909, 171077,
    183119, 195197, 200003, 312371, 453659, 532159, 652261, 773393, 868531, 978727, 1000003,
    1556003, 2000003, 4000093, 8000099, 16000097, 1437356741, 2147483647,
};

namespace {

// One step of the ELF hash; the character is taken as a signed 8-bit value
// whatever the signedness of char on the machine.
inline uint32_t elfStep(uint32_t h, char ch)
{
    // The sign extension makes bytes above 127 subtract: byte 0xE9 counts as -23, and from h = 0
    // the sum wraps to 0xFFFFFFE9. Folding the top four bits back in and clearing them then gives
    // 0x0FFFFF19. The result stays below 2^28, so the next shift by four loses no bits.
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(ch)));
    const uint32_t g = h & 0xF0000000u;
    if (g != 0)
        h ^= g >> 24;
    return h & ~g;
}

// Folds ASCII letters only and does not depend on the locale, so a host name hashes the same in
// every process.
inline char foldUpper(char ch)
{
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// The zeroed block supplies count, growths and flags of 0, and null bucket pointers stand for
// lists not yet made. Hash and compare are set for exact keys here; h_createHostTab replaces both
// before an entry exists, since entries placed by one hash would not be found by another.
hashTab* makeTab(int32_t size)
{
    hashTab* T = static_cast<hashTab*>(std::calloc(1, sizeof(hashTab)));
    VAK_ASSERT(T, "../hash", 138);
    T->size = h_primeSize(size);
    T->h = static_cast<dList**>(std::calloc(static_cast<size_t>(T->size), sizeof(dList*)));
    VAK_ASSERT(T->h, "../hash", 141);
    T->compare = [](const char* entKey, const char* key) { return std::strcmp(entKey, key); };
    T->hash = h_hashStr;
    return T;
}

// Puts an entry at the front of its bucket, creating the bucket's list first.
void placeEnt(dList** buckets, uint32_t index, hashEnt* e)
{
    if (buckets[index] == nullptr)
        buckets[index] = dlCreate("ulist");
    dlPushFront(buckets[index], e);
}

// Rebuilds the buckets with h_primeSize(request) of them. Each old bucket is
// taken in index order from its oldest entry on, and every entry goes to the
// front of its new bucket as h_addEnt puts it, so the order within a bucket is
// kept. The entries move with their own key copies.
void h_resize(hashTab* tab, int32_t request)
{
    // The new array is filled completely before tab->h and tab->size change, so the loop still
    // reads the old array with its old size.
    const int32_t size = h_primeSize(request);
    dList** L = static_cast<dList**>(std::calloc(static_cast<size_t>(size), sizeof(dList*)));
    VAK_ASSERT(L, "../hash", 379);
    for (int32_t i = 0; i < tab->size; ++i) {
        dList* b = tab->h[i];
        if (b == nullptr)
            continue;
        // Oldest first with front insertion leaves the newest at the front again. Entries with the
        // same key share a bucket before and after, so which of them is oldest does not change.
        for (dLink* p = dlPopBack(b); p != nullptr; p = dlPopBack(b)) {
            hashEnt* e = static_cast<hashEnt*>(p);
            placeEnt(L, tab->hash(e->key, size), e);
        }
        dlFree(b, nullptr);
    }
    std::free(tab->h);
    tab->h = L;
    tab->size = size;
}

// The null checks here serve the look-ups and h_delEnt: a null table or key yields no bucket, and
// the hash function never sees a null key.
dList* bucketOf(hashTab* tab, const char* key)
{
    if (tab == nullptr || key == nullptr)
        return nullptr;
    return tab->h[tab->hash(key, tab->size)];
}

// The oldest entry of `key` in its bucket, or null.
hashEnt* findOldest(hashTab* tab, dList* b, const char* key)
{
    if (b == nullptr)
        return nullptr;
    // The list is circular with b itself as the end mark, so the walk from the back stops on
    // returning to b. An empty list ends at once because its back is b.
    for (dLink* p = b->back; p != b; p = p->back) {
        hashEnt* e = static_cast<hashEnt*>(p);
        if (tab->compare(e->key, key) == 0)
            return e;
    }
    return nullptr;
}

void copyKey(const char* key, char* buf, int len)
{
    // A longer key is cut to fit and still terminated: with len 4, "logger" arrives as "log".
    if (buf != nullptr && len > 0)
        std::snprintf(buf, static_cast<size_t>(len), "%s", key);
}

// Unlinks an entry, frees its key and node, and returns its value.
void* dropEnt(hashTab* tab, dList* b, hashEnt* e)
{
    dlRemove(b, e);
    // The value has to be read before the free, because it lives in the block being released. The
    // caller must not touch e or its key afterwards.
    void* value = e->value;
    std::free(e);  // the key copy with it
    --tab->count;
    return value;
}

// Shared by both ways of freeing a table. With freeValues set and no destroy function, the values
// go to std::free and so must come from malloc or its relatives. A destroy function is also called
// for null values, and it must not use the table, which is partly taken down by then.
void freeTab(hashTab* tab, bool freeValues, void (*destroy)(void*))
{
    if (tab == nullptr)
        return;
    for (int32_t i = 0; i < tab->size; ++i) {
        dList* b = tab->h[i];
        if (b == nullptr)
            continue;
        for (dLink* p = dlPopBack(b); p != nullptr; p = dlPopBack(b)) {
            hashEnt* e = static_cast<hashEnt*>(p);
            if (freeValues) {
                if (destroy != nullptr)
                    destroy(e->value);
                else
                    std::free(e->value);
            }
            std::free(e);  // the key copy with it
        }
        dlFree(b, nullptr);
    }
    std::free(tab->h);
    std::free(tab);
}

} // namespace

int32_t h_primeSize(int32_t n)
{
    // Zero and negative requests give 13, the smallest count; 14 gives 31.
    for (int32_t p : hashPrimes)
        if (p >= n)
            return p;
    return 2147483647;
}

// The key must not be null and size must be above 0. For "ab" and 13 buckets, the steps give 97,
// then 97 * 16 + 98 = 1650, and 1650 % 13 selects bucket 12.
uint32_t h_hashStr(const char* key, int32_t size)
{
    uint32_t h = 0;
    for (const char* p = key; *p != '\0'; ++p)
        h = elfStep(h, *p);
    return h % static_cast<uint32_t>(size);
}

uint32_t h_hashHostName(const char* key, int32_t size)
{
    uint32_t h = 0;
    const char* p = key;
    // Stopping at the first dot and folding case puts "Node7.lab" and "node7" in the same bucket.
    // That matters because a look-up searches one bucket only.
    for (; *p != '\0' && *p != '.'; ++p)
        h = elfStep(h, foldUpper(*p));
    if (*p == '.') {
        const char* colon = std::strchr(p, ':');
        if (colon != nullptr)
            for (const char* q = colon + 1; *q != '\0'; ++q)
                h = elfStep(h, *q);
    }
    return h % static_cast<uint32_t>(size);
}

int h_hostNamesEqual(const char* a, const char* b)
{
    return equalShortHostName(a, b);
}

// Turns the 1-for-equal answer into the 0-for-equal form of the compare pointer. The -1 means only
// "different" and gives no order for sorting.
int h_cmpHostName(const char* entKey, const char* key)
{
    return h_hostNamesEqual(entKey, key) ? 0 : -1;
}

hashTab* h_createTab(int32_t size)
{
    return makeTab(size);
}

hashTab* h_createHostTab(int32_t size)
{
    hashTab* T = makeTab(size);
    T->flags = 1;
    T->hash = h_hashHostName;
    T->compare = h_cmpHostName;
    return T;
}

// A key already present is not replaced. After adding a and then b under one key, h_getEnt still
// gives a, while h_delEnt takes b away first and so uncovers nothing new for h_getEnt.
void* h_addEnt(hashTab* tab, const char* key, void* value)
{
    // The entry and its key copy share one block (one allocation and one cache
    // line fewer per look-up); the key starts right behind the entry.
    const size_t keyLen = key != nullptr ? std::strlen(key) : 0;
    hashEnt* h2 = static_cast<hashEnt*>(std::malloc(sizeof(hashEnt) + keyLen + 1));
    VAK_ASSERT(h2, "../hash", 312);
    h2->next = nullptr;
    h2->back = nullptr;
    h2->key = key != nullptr ? reinterpret_cast<char*>(h2 + 1) : nullptr;
    // A null key ends the process here, before the copy below would read from it.
    VAK_ASSERT(h2->key, "../hash", 314);
    std::memcpy(h2->key, key, keyLen + 1);
    h2->value = value;
    // The test runs before the new entry is counted. With 13 buckets the limit is 11.7, so the
    // thirteenth entry, added at count 12, triggers growth: the request is 39 and the table gets
    // 53 buckets.
    if (static_cast<double>(tab->count) >= 0.9 * static_cast<double>(tab->size)) {
        // Three times the size, held to the largest bucket count.
        const int64_t request = 3 * static_cast<int64_t>(tab->size);
        h_resize(tab, request > INT32_MAX ? INT32_MAX : static_cast<int32_t>(request));
        ++tab->growths;
    }
    // The index is computed only after a possible growth, as it depends on the current bucket
    // count.
    placeEnt(tab->h, tab->hash(h2->key, tab->size), h2);
    ++tab->count;
    return value;
}

void* h_getEnt(hashTab* tab, const char* key)
{
    hashEnt* e = findOldest(tab, bucketOf(tab, key), key);
    // A stored null value looks the same as a missing key; h_findBucket tells the two apart.
    return e != nullptr ? e->value : nullptr;
}

dList* h_findBucket(hashTab* tab, const char* key)
{
    dList* b = bucketOf(tab, key);
    return findOldest(tab, b, key) != nullptr ? b : nullptr;
}

void* h_delEnt(hashTab* tab, const char* key)
{
    dList* b = bucketOf(tab, key);
    if (b == nullptr)
        return nullptr;
    // Walks from the front, the opposite direction to findOldest, and therefore meets the newest
    // entry of the key first.
    for (dLink* p = b->next; p != b; p = p->next) {
        hashEnt* e = static_cast<hashEnt*>(p);
        if (tab->compare(e->key, key) == 0)
            return dropEnt(tab, b, e);
    }
    return nullptr;
}

void h_freeTab(hashTab* tab, void (*destroy)(void*))
{
    freeTab(tab, true, destroy);
}

void h_freeTabKeepValues(hashTab* tab)
{
    freeTab(tab, false, nullptr);
}

void h_emptyTab(hashTab* tab)
{
    if (tab == nullptr || tab->count == 0)
        return;
    for (int32_t i = 0; i < tab->size; ++i) {
        dList* b = tab->h[i];
        if (b == nullptr)
            continue;
        // The loop relies on dropEnt's dlRemove lowering the list's count. The emptied list stays
        // in its bucket for later entries.
        while (b->count > 0)
            dropEnt(tab, b, static_cast<hashEnt*>(b->back));
    }
}

void* h_popEntKey(hashTab* tab, char* buf, int len)
{
    if (tab == nullptr || tab->count == 0)
        return nullptr;
    for (int32_t i = 0; i < tab->size; ++i) {
        dList* b = tab->h[i];
        if (b == nullptr || b->count == 0)
            continue;
        hashEnt* e = static_cast<hashEnt*>(b->back);
        // The key must be copied out first, because dropEnt frees it together with the entry.
        copyKey(e->key, buf, len);
        return dropEnt(tab, b, e);
    }
    return nullptr;
}

void* h_popEnt(hashTab* tab)
{
    return h_popEntKey(tab, nullptr, 0);
}

void h_firstEnt(hashTab* tab, hashWalk* w)
{
    if (w == nullptr)
        return;
    w->bucket = 0;
    w->next = nullptr;
    // A null table is accepted: the walk then ends on its first step.
    w->tab = tab;
}

void h_walkClear(hashWalk* w)
{
    *w = hashWalk{};
}

void* h_nextEntKey(hashWalk* w, char* buf, int len)
{
    hashTab* tab = w->tab;
    if (tab == nullptr)
        return nullptr;
    while (w->bucket < tab->size) {
        dList* b = tab->h[w->bucket];
        // Also reached when the caller has removed the bucket's last entry since the previous
        // step. The noted position belongs to this bucket, so it is cleared before moving on.
        if (b == nullptr || b->count == 0) {
            ++w->bucket;
            w->next = nullptr;
            continue;
        }
        // With A older than B in a bucket, the first step returns A and notes B, the second
        // returns B and notes the list head, and the third sees the head and goes to the next
        // bucket.
        dLink* p = w->next != nullptr ? w->next : b->back;
        if (p == b) {
            ++w->bucket;
            w->next = nullptr;
            continue;
        }
        hashEnt* e = static_cast<hashEnt*>(p);
        // Toward the front: the next newer entry, or the head when e was the newest.
        w->next = e->back;
        copyKey(e->key, buf, len);
        return e->value;
    }
    return nullptr;
}

void* h_nextEnt(hashWalk* w)
{
    return h_nextEntKey(w, nullptr, 0);
}

hashStats* h_stats(hashTab* tab)
{
    static hashStats stats;
    stats = hashStats{};
    stats.buckets = tab->size;
    stats.entries = tab->count;
    stats.growths = tab->growths;
    for (int32_t i = 0; i < tab->size; ++i) {
        const dList* b = tab->h[i];
        if (b == nullptr)
            continue;
        ++stats.used;
        // A bucket with three entries adds 2. Lists that exist but are empty count as used and add
        // no collisions.
        if (b->count > 1)
            stats.collisions += b->count - 1;
    }
    return &stats;
}
