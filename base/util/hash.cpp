// Hash table with chained buckets of prime count.
#include "base/util/hash.h"

#include <cstdlib>
#include <cstring>

#include "base/log/errors.h"

namespace {

const int32_t primes[] = {
    17, 37, 79, 163, 331, 673, 1361, 2729, 5471, 10949, 21911, 43853, 87719, 175447,
    350899, 701819, 1403641, 2807303, 5614657, 11229331, 22458671, 44917381, 89834777,
    179669557, 359339171, 718678369, 1437356741, 2147483647,
};

int32_t primeNotBelow(int64_t want)
{
    for (int32_t p : primes)
        if (p >= want)
            return p;
    return 2147483647;
}

// Each byte counts as a signed value; the running value stays below the size.
// The same value with one division per four bytes where that cannot differ: for a
// size of at most 2^25 and bytes below 128 the running value is a plain remainder,
// and four steps from below 2^25 stay below 2^64. A byte of 128 and up (negative
// here) wraps the 32-bit step and takes the exact step.
int32_t bucketOf(const char* key, int32_t size)
{
    const uint32_t m = static_cast<uint32_t>(size);
    const char* p = key;
    if (m <= (1u << 25)) {
        uint64_t acc = 0;
        int steps = 0;
        for (; *p != '\0'; ++p) {
            const int32_t b = static_cast<signed char>(*p);
            if (b < 0)
                break;
            acc = acc * 128u + static_cast<uint32_t>(b);
            if (++steps == 4) {
                acc %= m;
                steps = 0;
            }
        }
        if (*p == '\0')
            return static_cast<int32_t>(acc % m);
        // the rest from the exact value so far
        uint32_t h = static_cast<uint32_t>(acc % m);
        for (; *p != '\0'; ++p) {
            int32_t b = static_cast<signed char>(*p);
            h = (h * 128u + static_cast<uint32_t>(b)) % m;
        }
        return static_cast<int32_t>(h);
    }
    uint32_t h = 0;
    for (; *p != '\0'; ++p) {
        int32_t b = static_cast<signed char>(*p);
        h = (h * 128u + static_cast<uint32_t>(b)) % m;
    }
    return static_cast<int32_t>(h);
}

hEnt* entOf(hLinks* l) { return reinterpret_cast<hEnt*>(l); }

// Where addEnt keeps an entry's key: right behind the entry, in its block.
char* inlineKey(hEnt* e) { return reinterpret_cast<char*>(e + 1); }

// Where an entry in its caller's storage (h_addEntIn_) keeps its key: one word
// further. A heap entry's block holds at least that word (heapEntryMin), so no key
// of a block of its own can start there: the place tells the two kinds apart.
char* callerKey(hEnt* e) { return inlineKey(e) + sizeof(uint64_t); }
constexpr size_t heapEntryMin = sizeof(hEnt) + 2 * sizeof(uint64_t);

// An entry and its key (a key of its own block too, should one be put in by hand);
// an entry in its caller's storage stays where it is.
void freeEnt(hEnt* e)
{
    if (e->keyname == callerKey(e))
        return;
    if (e->keyname != inlineKey(e))
        std::free(e->keyname);
    std::free(e);
}

void emptyBucket(hLinks* head) { head->next = head->prev = head; }

void linkAtTail(hLinks* head, hLinks* l)
{
    l->prev = head->prev;
    l->next = head;
    head->prev->next = l;
    head->prev = l;
}

void unlink(hLinks* l)
{
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = l;
}

// Newest entries sit at the tail, so the walk back from the tail meets them first.
hEnt* findInBucket(hLinks* head, const char* key)
{
    for (hLinks* l = head->prev; l != head; l = l->prev)
        if (std::strcmp(entOf(l)->keyname, key) == 0)
            return entOf(l);
    return nullptr;
}

// Moves every entry into a bucket array of the next prime not below twice the
// size: bucket by bucket in index order, each bucket newest first, each entry
// appended at the tail of its new bucket. Returns false, with the table as it
// was, when the new array cannot be allocated.
bool grow(hTab* tab)
{
    hLinks* old = tab->slotPtr;
    int32_t oldSize = tab->size;
    int32_t oldEnts = tab->numEnts;
    if (h_initTab_(tab, static_cast<int>(primeNotBelow(int64_t(oldSize) * 2))) != 0) {
        tab->slotPtr = old;
        tab->size = oldSize;
        tab->numEnts = oldEnts;
        return false;
    }
    for (int32_t i = 0; i < oldSize; ++i) {
        hLinks* head = &old[i];
        while (head->prev != head) {
            hLinks* l = head->prev;
            unlink(l);
            linkAtTail(&tab->slotPtr[bucketOf(entOf(l)->keyname, tab->size)], l);
            tab->numEnts++;
        }
    }
    std::free(old);
    return true;
}

// The storage of a new entry with a key of `len` characters: a heap block with the
// key right behind the entry, or the caller's with it one word further.
struct entryStore {
    void* (*alloc)(void* ctx, size_t n);  // null: the heap
    void* ctx;
};

hEnt* newEnt(const entryStore& store, const char* key, size_t len)
{
    hEnt* e;
    char* name;
    if (store.alloc == nullptr) {
        const size_t n = sizeof(hEnt) + len + 1;
        e = static_cast<hEnt*>(std::malloc(n < heapEntryMin ? heapEntryMin : n));
        name = e != nullptr ? inlineKey(e) : nullptr;
    } else {
        e = static_cast<hEnt*>(store.alloc(store.ctx, sizeof(hEnt) + sizeof(uint64_t) + len + 1));
        name = e != nullptr ? callerKey(e) : nullptr;
    }
    if (e == nullptr)
        return nullptr;
    std::memcpy(name, key, len + 1);
    e->hData = nullptr;
    e->keyname = name;
    return e;
}

hEnt* addEnt(hTab* tab, const char* key, int* isNew, bool mayGrow, const entryStore& store)
{
    if (tab == nullptr || key == nullptr || tab->slotPtr == nullptr || tab->size <= 0) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    int32_t b = bucketOf(key, tab->size);
    if (hEnt* e = findInBucket(&tab->slotPtr[b], key)) {
        if (isNew != nullptr)
            *isNew = 0;
        return e;
    }
    if (mayGrow && int64_t(tab->numEnts) * 2 >= int64_t(tab->size) * 3 && grow(tab))
        b = bucketOf(key, tab->size);
    // The entry and its key copy are one block (the key right behind the entry).
    hEnt* e = newEnt(store, key, std::strlen(key));
    if (e == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    linkAtTail(&tab->slotPtr[b], &e->links);
    tab->numEnts++;
    if (isNew != nullptr)
        *isNew = 1;
    return e;
}

void freeEntries(hTab* tab, bool freeValues, void (*destroy)(void*))
{
    if (tab->slotPtr != nullptr) {
        for (int32_t i = 0; i < tab->size; ++i) {
            hLinks* head = &tab->slotPtr[i];
            while (head->next != head) {
                hLinks* l = head->next;
                unlink(l);
                hEnt* e = entOf(l);
                if (freeValues && e->hData != nullptr) {
                    if (destroy != nullptr)
                        destroy(e->hData);
                    else
                        std::free(e->hData);
                }
                freeEnt(e);
            }
        }
        std::free(tab->slotPtr);
    }
    tab->slotPtr = nullptr;
    tab->numEnts = 0;
}

} // namespace

int32_t h_bucketOf_(const char* key, int32_t size) { return bucketOf(key, size); }


int h_initTab_(hTab* tab, int hint)
{
    if (tab == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    int32_t size = primeNotBelow(hint <= 0 ? 16 : hint);
    auto* slots = static_cast<hLinks*>(std::malloc(sizeof(hLinks) * static_cast<size_t>(size)));
    if (slots == nullptr) {
        tab->slotPtr = nullptr;
        tab->numEnts = 0;
        tab->size = 0;
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    for (int32_t i = 0; i < size; ++i)
        emptyBucket(&slots[i]);
    tab->slotPtr = slots;
    tab->numEnts = 0;
    tab->size = size;
    return 0;
}

hEnt* h_addEnt_(hTab* tab, const char* key, int* isNew) { return addEnt(tab, key, isNew, true, {nullptr, nullptr}); }

hEnt* h_addEntFlat_(hTab* tab, const char* key, int* isNew)
{
    return addEnt(tab, key, isNew, false, {nullptr, nullptr});
}

hEnt* h_addEntIn_(hTab* tab, const char* key, int* isNew, void* (*alloc)(void* ctx, size_t n), void* ctx)
{
    if (alloc == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    return addEnt(tab, key, isNew, true, {alloc, ctx});
}

hEnt* h_getEnt_(hTab* tab, const char* key)
{
    if (tab == nullptr || key == nullptr || tab->numEnts == 0 || tab->slotPtr == nullptr || tab->size <= 0)
        return nullptr;
    return findInBucket(&tab->slotPtr[bucketOf(key, tab->size)], key);
}

void h_delEnt_(hTab* tab, hEnt* ent)
{
    if (ent == nullptr)
        return;
    void* value = ent->hData;
    h_rmEnt_(tab, ent);
    std::free(value);
}

void h_rmEnt_(hTab* tab, hEnt* ent)
{
    if (ent == nullptr)
        return;
    unlink(&ent->links);
    if (tab != nullptr && tab->numEnts > 0)
        tab->numEnts--;
    freeEnt(ent);
}

void h_freeTab_(hTab* tab, void (*destroy)(void*))
{
    if (tab != nullptr)
        freeEntries(tab, true, destroy);
}

void h_freeTabPlain_(hTab* tab) { h_freeTab_(tab, nullptr); }

void h_clearTab_(hTab* tab)
{
    if (tab == nullptr)
        return;
    freeEntries(tab, false, nullptr);
    tab->size = 0;
}

int h_isEmpty_(hTab* tab) { return (tab == nullptr || tab->numEnts == 0) ? 1 : 0; }

hEnt* h_firstEnt_(hTab* tab, hWalk* walk)
{
    if (walk == nullptr)
        return nullptr;
    walk->tab = tab;
    walk->nIndex = 0;
    walk->nextEnt = nullptr;
    walk->bucketHead = nullptr;
    if (tab == nullptr || tab->slotPtr == nullptr || tab->numEnts == 0)
        return nullptr;
    return h_nextEnt_(walk);
}

hEnt* h_nextEnt_(hWalk* walk)
{
    if (walk == nullptr || walk->tab == nullptr)
        return nullptr;
    hTab* tab = walk->tab;
    while (walk->nextEnt == nullptr || walk->nextEnt == walk->bucketHead) {
        if (tab->slotPtr == nullptr || walk->nIndex >= tab->size)
            return nullptr;
        walk->bucketHead = &tab->slotPtr[walk->nIndex++];
        walk->nextEnt = walk->bucketHead->prev;
    }
    hLinks* l = walk->nextEnt;
    // Remember the next one first, so the caller may remove this entry.
    walk->nextEnt = l->prev;
    return entOf(l);
}

int h_mergeTab_(hTab** dest, hTab* src, void* (*copy)(void*))
{
    if (dest == nullptr || src == nullptr)
        return 0;
    if (*dest == nullptr) {
        auto* t = static_cast<hTab*>(std::malloc(sizeof(hTab)));
        if (t == nullptr) {
            zrerrno = ZRE_NO_MEM;
            return -1;
        }
        if (h_initTab_(t, 0) != 0) {
            std::free(t);
            return -1;
        }
        *dest = t;
    }
    hWalk walk;
    for (hEnt* s = h_firstEnt_(src, &walk); s != nullptr; s = h_nextEnt_(&walk)) {
        int isNew = 0;
        hEnt* d = h_addEnt_(*dest, s->keyname, &isNew);
        if (d == nullptr)
            return -1;
        void* value = copy != nullptr ? copy(s->hData) : s->hData;
        // Merging the same values twice must not free what is stored again.
        if (!isNew && d->hData != nullptr && d->hData != value)
            std::free(d->hData);
        d->hData = value;
    }
    return 0;
}
