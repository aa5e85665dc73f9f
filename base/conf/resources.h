// Resource table of the shared definitions: the built-in resources, the
// predefined external resources with their enabled column, the table's
// creation, and the readers of the Resource and newindex sections of the
// shared-definitions file. The cluster-file and resource-map readers read it.
#pragma once
#include <cstdint>
#include <cstdio>

#include "base/conf/clusterrecs.h"

struct sectionKey;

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

inline constexpr int resTableFirstSize = 1000;     // room at creation; doubled when full
inline constexpr int builtinResourceCount = 23;
inline constexpr int builtinIndexCount = 11;
inline constexpr int predefinedExtResourceCount = 7;

// The characters no host type, host model, resource or load index may hold.
inline constexpr char illegalNameChars[] = ".!-=+*/[]@:&|{}'`\"";

// One predefined external resource.
struct predefinedExtResource {
    resourceDef def;
    const char* location;  // default location of the resource map, or null
    int32_t     enabled;
};

extern const resourceDef builtinResources[builtinResourceCount];
extern predefinedExtResource predefinedExtResources[predefinedExtResourceCount];

// Creates the shared definitions' resource table (the old one freed): room for
// 1000, the built-in rows, 23 resources, 11 load indices, none beyond them.
// 0, or -1 after a message when memory is short.
int initResTable();
// Read a Resource or newindex section after its Begin line; 1 when it was read.
int do_Resources(FILE* stream, int* counter, const char* fileName, int* includedFlag);
int do_Index(FILE* stream, int* counter, const char* fileName, int* includedFlag);
// Stores the load index of a newindex row (keys NAME, INTERVAL, INCREASING,
// DESCRIPTION). 0, or -1 when the row is refused (after its message).
int setIndex(sectionKey* keys, const char* fileName, int line);
// 0 Boolean, 1 Numeric, 2 String (without regard to case), 3 "!", else -1.
int resourceTypeCode(const char* word);
// Frees every value of a keyword table.
void freeKeyValues(sectionKey* keys);
// Appends the enabled predefined external resources (applying
// VAK_PREDEFINED_RESOURCES first, once per process). Returns 1.
int zr_addBuiltInExtRes();
// Marks the predefined external resources named in VAK_PREDEFINED_RESOURCES
// enabled; only the first call of the process does anything.
void enablePredefinedResources();
// 1 once setnprocs or setncores was enabled: their mapped values are then
// range-checked by the resource-map reader.
int predefinedProcsRangeCheck_();
// Test hook: the enabled column, the once-flag and the range-check switch as
// at the start of the process.
void resetPredefinedResources_();
