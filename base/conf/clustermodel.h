// The cluster configuration model that the configuration readers fill and read:
// the process-wide shared definitions and cluster-file record, the resource
// flags and the predefined external resources, and their look-ups (a resource
// by name, a predefined resource, the records' initialisers and freers). The
// readers of the shared-definitions file (shared, resources) and of the cluster
// file (clusterfile, clusterhosts, clusterparams, resmap) all use it; it calls
// none of them.
#pragma once
#include <cstdint>

#include "base/conf/clusterrecs.h"

// Resource flag bits.
inline constexpr int32_t resFlagBuiltin = 0x1;     // a row of the built-in table
inline constexpr int32_t resFlagDynamic = 0x2;     // updated periodically (a load index)
inline constexpr int32_t resFlagGlobal = 0x4;      // defined for the whole cluster
inline constexpr int32_t resFlagShared = 0x8;      // mapped to hosts
inline constexpr int32_t resFlagRelease = 0x40;    // released (RELEASE)
inline constexpr int32_t resFlagNotConsumable = 0x100;
inline constexpr int32_t resFlagRedefinable = 0x200;  // predefined external resources only

inline constexpr int resValueBoolean = 0;
inline constexpr int resValueNumeric = 1;
inline constexpr int resValueString = 2;
inline constexpr int resValueBang = 3;             // the type written "!"
inline constexpr int resOrderIncreasing = 0;
inline constexpr int resOrderDecreasing = 1;
inline constexpr int resOrderNone = 2;

inline constexpr int predefinedExtResourceCount = 7;

// One predefined external resource.
struct predefinedExtResource {
    resourceDef def;
    const char* location;  // default location of the resource map, or null
    int32_t     enabled;
};

extern predefinedExtResource predefinedExtResources[predefinedExtResourceCount];

// One instance of a mapped resource: a value on a list of hosts.
struct resourceMapInstance {
    char* value;         // heap text; "" when none was given
    int32_t nHostNames;
    char** hostNames;    // heap texts, the host-list words as written
};

// One mapped resource; every mapped line makes an entry of its own.
struct resourceMapEntry {
    char* resourceName;  // heap text, the name as written
    int32_t nInstances;
    resourceMapInstance* instances;
};

// The result of zr_readcluster: one record per process, rebuilt by every call;
// not the caller's to free, and valid only until the next call.
struct clusterFileConf {
    clusterInfo* info;          // the reader's own record: the administrators
    int32_t nHosts;
    hostInfo* hostInfos;        // nHosts records in file order
    int32_t nResourceMaps;
    resourceMapEntry* resourceMaps;
};

// ---- the process-wide records ------------------------------------------------------------

// The process-wide shared definitions that zr_readshared fills.
clusterConf* sharedClusterConf_();
// The process-wide record the cluster-file readers fill (made on first use,
// its info pointing at clusterFileInfo_()); null when memory is short.
clusterFileConf* clusterFileRecord_();
// The cluster-file reader's own clusterInfo record: the administrators.
clusterInfo* clusterFileInfo_();

// Position of the resource `name` (exact) in the resource table of the shared
// definitions, or -1 for a null or unknown name.
int getResourceIndex(const char* name);

// Empty texts, zero counts and null pointers in the record (nothing for null).
void initClusterInfo_(clusterInfo* info);
// Frees the strings of the record's resource, type, model and administrator
// lists and those arrays (nothing for null).
void freeClusterInfoLists_(clusterInfo* info);
// Frees what a host record owns (type, model, Boolean resources, run windows,
// thresholds, topology tree) and nulls the pointers (nothing for null).
void freeHostInfoFields_(hostInfo* host);
// Frees each string of the array and the array (nothing for null).
void freeNameArray_(char** names, int count);

// ---- the predefined external resources ---------------------------------------------------

// Marks the predefined external resources named in VAK_PREDEFINED_RESOURCES
// enabled; only the first call of the process does anything.
void enablePredefinedResources();
// Applies VAK_PREDEFINED_RESOURCES on its first call; then 1 when an enabled
// predefined external resource has this name (exact) and may not be
// redefined, else 0.
int isPredefinedExtResource(const char* name);
// 1 when VAK_PREDEFINED_RESOURCES names setnprocs or setncores (without regard
// to case), else 0.
int isSetProcsPredefined();
// 1 once setnprocs or setncores was enabled: their mapped values are then
// range-checked by the resource-map reader.
int predefinedProcsRangeCheck_();
// Test hook: the enabled column, the once-flag and the range-check switch as
// at the start of the process.
void resetPredefinedResources_();
// Splits the writable text in place at blanks into at most `max` words (leading
// blanks skipped; the empty text, or one of blanks only, gives one empty word;
// the word that reaches `max` ends at its first blank). The count, also in
// *countOut when given.
int splitWords(char* text, int* countOut, char** words, int max);
