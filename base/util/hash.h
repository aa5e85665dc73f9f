// Hash table of the base library: text keys (copied and owned by the table) mapped
// to caller-owned values, in chained buckets of prime count that grow to the next
// prime of about twice the size. Host-name caches, the stored-password table, the
// user cache, the task lists and the connection table keep their data in it.
// A table is used by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>

// Links of a bucket's circular doubly linked list; an empty bucket points to itself.
struct hLinks {
    hLinks* next;
    hLinks* prev;
};

struct hEnt {
    hLinks links;     // first member: a bucket's list holds entries through it
    void* hData;      // the value, owned as each operation says
    char* keyname;    // the table's own copy of the key, in the entry's heap block
};

struct hTab {
    hLinks* slotPtr;  // bucket array, or null before h_initTab_ and after freeing
    int32_t numEnts;  // entries held
    int32_t size;     // bucket count
};

// Walk cursor of h_firstEnt_/h_nextEnt_.
struct hWalk {
    hTab* tab;            // table walked
    int32_t nIndex;       // index of the next bucket to visit
    hLinks* nextEnt;      // next entry to return, or the bucket's head when it is done
    hLinks* bucketHead;   // head of the bucket being walked, or null
};

// Sets `tab` up with no entries and the first prime bucket count not below
// `hint` (17 for a hint of 0 or less; 2147483647 past the largest prime).
// 0, or -1 with zrerrno ZRE_NO_MEM when the buckets cannot be allocated.
int h_initTab_(hTab* tab, int hint);
// The bucket of `key` in a table of `size` buckets: h = (h * 128 + signed byte)
// mod size over the bytes, 32 bits at each step.
int32_t h_bucketOf_(const char* key, int32_t size);

// The entry of `key`, added with a null value when absent; `isNew` (may be null)
// says 1 for a new entry, 0 for one found. Adding to a table holding 1.5 entries
// per bucket first grows it to the next prime not below twice its size (when the
// larger bucket array cannot be had, the entry goes into the current buckets).
// Null with zrerrno set when the entry or its key cannot be allocated or the
// arguments are missing.
hEnt* h_addEnt_(hTab* tab, const char* key, int* isNew);

// h_addEnt_ whose new entry (with its key) lives in the caller's storage:
// `alloc(ctx, n)` gives n bytes, 8-aligned, or null when it has none (the add then
// fails with ZRE_NO_MEM). h_rmEnt_, h_delEnt_, h_freeTab_ and h_clearTab_ unlink
// such an entry and treat its value as ever, but never free the entry: the caller
// releases its storage once the entry is out of the table. Buckets, their order
// and the growth are h_addEnt_'s.
hEnt* h_addEntIn_(hTab* tab, const char* key, int* isNew, void* (*alloc)(void* ctx, size_t n), void* ctx);

// h_addEnt_ without growing the table (meant for one-bucket tables).
hEnt* h_addEntFlat_(hTab* tab, const char* key, int* isNew);

// The entry of `key`, or null (also for a table without entries).
hEnt* h_getEnt_(hTab* tab, const char* key);

// Unlinks `ent` and frees its key, its value (with free, when not null) and the entry.
void h_delEnt_(hTab* tab, hEnt* ent);

// Unlinks `ent` and frees its key and the entry; the value stays with the caller.
void h_rmEnt_(hTab* tab, hEnt* ent);

// Frees every entry: its key, its value (through `destroy` when given, else with
// free; null values are skipped), the entry; then the bucket array. numEnts
// becomes 0; the size stays. The table must be initialised again before use.
void h_freeTab_(hTab* tab, void (*destroy)(void*));
// h_freeTab_ without destructor.
void h_freeTabPlain_(hTab* tab);

// Frees every entry and its key (values untouched) and the bucket array; size
// and numEnts become 0. The table must be initialised again before use.
void h_clearTab_(hTab* tab);

// 1 when the table holds no entries, else 0.
int h_isEmpty_(hTab* tab);

// Starts a walk: buckets in index order, each bucket's entries newest first.
// The entry just returned may be removed (h_rmEnt_, h_delEnt_) before the next
// step; adding during a walk is not supported. Null for a table without
// buckets or entries, and at the end.
hEnt* h_firstEnt_(hTab* tab, hWalk* walk);
hEnt* h_nextEnt_(hWalk* walk);

// Adds every key of `src` to `*dest` (a new table, as h_initTab_ with no hint
// makes it, when `*dest` is null). Each destination entry's value becomes
// `copy(src value)`, or the source value itself (shared) without a copier; a
// value the key held before is freed unless it is that same pointer. Nothing
// happens when `dest` or `src` is null. 0, or -1 with zrerrno ZRE_NO_MEM when
// the table or an entry cannot be allocated.
int h_mergeTab_(hTab** dest, hTab* src, void* (*copy)(void*));
