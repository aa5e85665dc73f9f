// Resource table of the shared definitions: the built-in resources, the table's
// creation with the predefined external resources added, and the readers of the
// Resource and newindex sections of the shared-definitions file. The resource
// flags and the predefined resources are the cluster model's (clustermodel.h).
#pragma once
#include <cstdint>
#include <cstdio>

#include "base/conf/clustermodel.h"

struct sectionKey;

inline constexpr int resTableFirstSize = 1000;     // room at creation; doubled when full
inline constexpr int builtinResourceCount = 23;
inline constexpr int builtinIndexCount = 11;

// The characters no host type, host model, resource or load index may hold.
inline constexpr char illegalNameChars[] = ".!-=+*/[]@:&|{}'`\"";

extern const resourceDef builtinResources[builtinResourceCount];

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
// Appends the enabled predefined external resources (applying
// VAK_PREDEFINED_RESOURCES first, once per process). Returns 1.
int zr_addBuiltInExtRes();
