// The library clean-up (zr_cleanup) and the registration point through which the
// base library reaches the messaging layer (comm/) above it: the channel table's
// creation in the Windows layer's start-up and the messaging layer's clean-up
// steps. Users: ntLibInit_, zr_cleanup, and the QEV client's static installer.
#pragma once

// The messaging layer's steps. Each member may be null: that step is skipped.
struct messagingSteps {
    int (*chanInit)();              // creates the channel table: 0, or -1 (ntLibInit_)
    // zr_cleanup's steps of the messaging layer, at their places in its order.
    void (*chanFreeTable)();        // channel table
    void (*freeQevInfoCache)();     // QEV information cache
    void (*freeMasterHostList)();   // QEV client's master host list
    void (*freePlacementCache)();   // placement cache
};

// Registers the steps (copied); null removes them. The QEV client's static
// installer registers them before main in every program that links it; a
// program without the messaging layer runs none.
void registerMessagingSteps_(const messagingSteps* steps);
// The steps in force (never null; members may be null).
const messagingSteps* messagingSteps_();

// Releases the library's process-wide caches and stops its thread, in this order:
// the older host-entry cache, the channel table, the host-name caches, the QEV information cache, the lexer
// buffers, the configuration paths, the task lists, the host-name settings, the QEV client's
// master host list, the placement cache and the process manager. Returns 0.
int zr_cleanup();
