// Services the utilities reach in other layers of the library (the messaging
// layer's QEV queries, the host-name service, user identity, the configuration
// table) and the library clean-up. Each is a slot that the owning layer fills in
// when it is linked in; an empty slot makes the caller fail cleanly.
// Users: the platform comparison, the administrators list, DISPLAY rewriting,
// the domain helpers and zr_cleanup.
#pragma once

struct authRecord;   // the messaging layer's authentication record

struct utilHooks {
    // Messaging layer (QEV client).
    const char* (*getMasterName)();                // zr_getmastername: static name or null, zrerrno set
    const char* (*getHostType)(const char* host);  // zr_gethosttype (null host: local); static or null
    // Administrator names of the cluster record that zr_clusterinfo returns for every
    // cluster (no arguments); the array stays owned by the messaging layer. Null with
    // zrerrno set on failure; a record without administrators gives a non-null array
    // and a count of 0.
    char** (*clusterAdminNames)(int* count);
    int (*authUserId)(const authRecord* auth);            // the record's user id (first word)
    const char* (*authUserName)(const authRecord* auth);  // the record's user name
    // Host-name service and user identity.
    const char* (*getMyHostName)();                        // zr_getmyhostname2: static or null
    const char* (*stripUserDomain)(const char* name);      // stripUserDomain_
    // Configuration table: the value of a key of the environment table, or null.
    const char* (*confValue)(const char* key);

    // zr_cleanup calls these in this order; empty slots are skipped.
    void (*freeHostNSCache)();       // older host-entry cache
    void (*chanFreeTable)();         // channel table
    void (*nsFreeCache)();           // host-name caches
    void (*freeQevInfoCache)();      // QEV information cache
    void (*freeConfLexer)();         // lexer buffers
    void (*freeConfPaths)();         // configuration paths
    void (*freeTaskLists)();         // task lists
    void (*nsFreeSettings)();        // host-name settings
    void (*freeMasterHostList)();    // QEV client's master host list
    void (*freePlacementCache)();    // placement cache
    void (*procManShutdown)();       // process manager (stops its thread)
};

// The slots. The base library's own services are filled in at start: the local
// host's name, the user-domain strip, the channel table, the host-name service's
// caches and settings, the lexer buffers, the configuration paths and the process
// manager. The QEV client fills its five queries and its three caches when it is
// linked in; confValue is filled by the first successful configuration read. The
// older host-entry cache and the task lists have no slot filler.
extern utilHooks zrUtilHooks;

// Library error set when a needed slot is still empty (ZRE_INTERNAL).
inline constexpr int utilHookMissingErr = 83;

// Releases the library's process-wide caches and stops its thread. Returns 0.
int zr_cleanup();

// 1 when exactly one of the master's and the local host's type names begins with
// "NT" (any case), else 0. The answer is kept once known; a failed query logs, and
// returns 0 without keeping it.
int isMasterCrossPlatform();
// Replaces the kept administrators list with copies of the cluster's administrator
// names. 0; -1 when the fetch fails (old list kept) or a copy fails (list emptied).
int loadAdminList_();
// 1 when `user` equals one of the kept administrator names (any case; both reduced by
// stripUserDomain_ when ZOR_USER_DOMAIN has a value), else 0.
int isClusterAdmin_(const char* user);
// 1 for user id 0, else the administrators list is reloaded and the record's user
// name checked. 0 with zrerrno set when the record cannot be read.
int isAdminUser_(const authRecord* auth);
// Drops the kept administrators list and the kept platform answer (tests).
void resetAdminState_();
