// The backups that recovery compares a re-registered connection with: what
// the client was told it holds (allocations with their hosts and slots, the
// last host state per allocation host, containers with their states), kept
// in three hash tables per connection, filled at registration and kept
// current by the events the listener dispatches. The difference of the
// backups and what the kernel reports after a reconnect becomes the events
// recovery delivers (grid/api/kernel/recovery).
#pragma once
#include <cstdint>
#include <vector>

#include "grid/support/core/hashtab.h"
#include "grid/support/xdr/allocgrant.h"
#include "grid/support/xdr/containerrec.h"
#include "grid/support/xdr/hostrec.h"

// A host of an allocation backup: its name (owned) and slot count.
struct allocBackupHost {
    char* name;
    int32_t slots;
};

// Allocation backup (key: allocation identifier). `hosts` and `states` run
// in parallel: the last host state reported for each host within this
// allocation (0 until a host-state event arrives).
struct allocBackup {
    char* id;
    char* text2;  // the allocation's second text
    std::vector<allocBackupHost> hosts;
    std::vector<int32_t> states;
};

// Host backup (key: host name): the allocations holding the host (not owned).
struct hostBackup {
    char* name;
    std::vector<allocBackup*> allocs;
};

// Container backup (key: container id).
struct containerBackup {
    char* id;
    int32_t state;
    char* text;  // the container record's fourth word, or the event's first text
};

// The three tables of one connection; each may be NULL (nothing kept).
struct recoverTables {
    hashTab* allocs;      // allocBackup
    hashTab* hosts;       // hostBackup
    hashTab* containers;  // containerBackup
};

// Number of buckets each backup table starts with.
inline constexpr int kRecoverTableSize = 17;

// Destroyers of one value of each table (what the tables are freed with).
void freeAllocBackupEntry(void* entry);
void freeHostBackupEntry(void* entry);
void freeContainerBackupEntry(void* entry);

// Creates the three empty tables: 0, or -1 (none made) when memory runs out.
int recoverTablesCreate(recoverTables* t);
// Frees each table with every entry it holds; the tables become NULL.
void recoverTablesFree(recoverTables* t);
// Removes and frees every entry; the tables stay.
void recoverTablesClear(recoverTables* t);

// Fills the backups from a registration reply: every allocation with its
// hosts (state 0) and every container with its state. 0, or -1 when memory
// runs out (what was added stays, consistent).
int recoverTablesInit(recoverTables* t, const allocList* allocs, const containerList* containers);
// Adds a granted allocation, or more slots and hosts to a known one. 0, -1
// when memory runs out.
int recoverTablesAddGrant(recoverTables* t, const allocGrant* grant);
// Removes released hosts, slots or whole allocations: `count` elements,
// either inline (`inlineItems`, type -1) or through pointers (`ptrItems`,
// type -2). Each element's `number` is 1 for a whole allocation, else 0.
void recoverTablesRelease(recoverTables* t, int32_t count, const allocHosts* inlineItems,
                          allocHosts2* const* ptrItems);
// Applies a container state: a non-zero state creates (when missing) and sets
// the entry, state 0 removes it. 0, -1 when memory runs out.
int recoverTablesContainerState(recoverTables* t, const containerStateEvent* ev);
// Sets the state of the event's host within the allocation its first text
// names: 0, or -1 when the allocation is not in the backups.
int recoverTablesHostState(recoverTables* t, const hostStateEvent* ev);

// ---- the differences ---------------------------------------------------------

// What recovery delivers, in the order it delivers it. Every text and list
// pointer in the records is borrowed from the backups or the fresh lists;
// the host and attribute arrays are owned by `hostLists` and `attrLists`.
struct recoverDiff {
    std::vector<hostStateEvent> hostStates;
    std::vector<containerStateEvent> containerStates;
    std::vector<allocHosts> released;    // `number` 1: the whole allocation is gone
    std::vector<allocHosts2> released2;  // the same for an extended registration
    std::vector<allocGrant> grants;
    std::vector<std::vector<nameCount>> hostLists;
    std::vector<std::vector<attributeList>> attrLists;
};

// Compares the backups with the fresh allocation and container lists and the
// fresh host rows (NULL rows: no host-state records) and fills `out`.
// `extended` selects the released-hosts form. 0, or 2 when memory runs out
// (`out` then holds nothing).
int recoverTablesDiff(const recoverTables* t, const allocList* allocs, const containerList* containers,
                      const hostInfoRow* rows, int rowCount, char* clientName, bool extended,
                      recoverDiff* out);
