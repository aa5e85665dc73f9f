// hashTab: VAK's chained hash table of text keys (copied and owned by the table)
// to caller-owned values, over dList buckets whose counts come from a fixed list
// of 125 primes; it grows to three times its size when it holds 0.9 entries per
// bucket. Host-name tables hash and compare the short name. The kernel client's
// last-good-master cache, recovery's backup tables and the logger's debug
// filters keep their data in it. No locking: a shared table is its owner's to
// guard. An allocation failure ends the process (VAK_ASSERT).
#pragma once
#include <cstdint>

#include "grid/support/core/dlist.h"

// One entry: a node of its bucket's list.
struct hashEnt : dLink {
    char* key;    // the table's own copy, held in the entry's block behind it
    void* value;  // the caller's
};

struct hashTab {
    int32_t size;     // bucket count, a member of hashPrimes
    int32_t count;    // entries
    int32_t growths;  // times the table grew
    int32_t flags;    // 1 for a host-name table, else 0
    dList** h;        // `size` buckets, each null or a list "ulist" made on its first entry
    int (*compare)(const char* entKey, const char* key);  // 0 for equal
    uint32_t (*hash)(const char* key, int32_t size);      // bucket index in 0 .. size-1
};

// Walk cursor (caller storage).
struct hashWalk {
    int32_t bucket;
    dLink* next;    // the next entry to return (the head once the bucket is done), or null
    hashTab* tab;
};

struct hashStats {
    int32_t buckets;
    int32_t entries;
    int32_t collisions;  // count - 1 summed over the buckets holding more than one entry
    int32_t used;        // buckets whose list exists
    int32_t growths;
};

inline constexpr int hashPrimeCount = 125;
extern const int32_t hashPrimes[hashPrimeCount];

// The first member of hashPrimes not below n; 2147483647 when none is.
int32_t h_primeSize(int32_t n);
// The ELF hash of `key` (characters taken as signed 8-bit values) modulo size.
uint32_t h_hashStr(const char* key, int32_t size);
// The same hash over the short name, folded to lower case; after a ':' behind
// the first '.', the rest enters unfolded. Modulo size.
uint32_t h_hashHostName(const char* key, int32_t size);
// equalShortHostName of the two names (non-empty, equal up to a domain suffix).
int h_hostNamesEqual(const char* a, const char* b);
// 0 when the host names are equal, else -1.
int h_cmpHostName(const char* entKey, const char* key);

// A new empty table of h_primeSize(size) buckets: strcmp and h_hashStr.
hashTab* h_createTab(int32_t size);
// The same with host-name hashing and comparison, flags 1.
hashTab* h_createHostTab(int32_t size);
// Adds an entry with a copy of `key` at the front of its bucket (growing the
// table first when needed) without looking for an existing one; returns value.
void* h_addEnt(hashTab* tab, const char* key, void* value);
// The value of the oldest entry of `key`, or null.
void* h_getEnt(hashTab* tab, const char* key);
// The bucket list holding `key`, or null when the key is absent.
dList* h_findBucket(hashTab* tab, const char* key);
// Removes the newest entry of `key` and returns its value (the caller's), or null.
void* h_delEnt(hashTab* tab, const char* key);
// Frees the table, passing every value to `destroy` (free when null).
void h_freeTab(hashTab* tab, void (*destroy)(void*));
// Frees the table and leaves the values alone.
void h_freeTabKeepValues(hashTab* tab);
// Removes every entry (values left alone); buckets and their lists stay.
void h_emptyTab(hashTab* tab);
// Removes the oldest entry of the lowest-numbered non-empty bucket and returns
// its value (null for a null or empty table); its key goes to `buf` (at most
// len - 1 characters and a terminator) when `buf` is given and len > 0.
void* h_popEntKey(hashTab* tab, char* buf, int len);
void* h_popEnt(hashTab* tab);

// Starts a walk (nothing when `w` is null).
void h_firstEnt(hashTab* tab, hashWalk* w);
void h_walkClear(hashWalk* w);
// The next value of the walk (buckets in order, oldest entry first), null at the
// end. Valid while the table does not grow and the noted entry stays; removing
// the entry just returned is safe.
void* h_nextEnt(hashWalk* w);
// h_nextEnt, copying the entry's key into `buf` as h_popEntKey does.
void* h_nextEntKey(hashWalk* w, char* buf, int len);

// The table's counters, in one static record overwritten by each call.
hashStats* h_stats(hashTab* tab);
