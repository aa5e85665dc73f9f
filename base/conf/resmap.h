// Resource map of the cluster file: which hosts carry a shared resource, built
// from the ResourceMap section, the Host section's resources with values and the
// predefined external resources (those are the cluster model's, clustermodel.h).
#pragma once
#include <cstdio>

// ---- the map of the cluster file -----------------------------------------------------
// Entries go into the cluster file's record (clusterFileRecord_); a later
// zr_readcluster frees them.

struct clusterFileConf;
struct resourceMapEntry;
struct sectionKey;

// Reads one ResourceMap section after its Begin line: 0 read, -1 failed.
int doResourceMap(FILE* fp, const char* path, int* lineNum);
// Checks one resource line (RESOURCENAME and LOCATION values of `keys`) and maps
// it: 0 mapped, 1 refused after a message, -1 out of memory. The values are
// freed in every case.
int checkAndAddResourceMap(sectionKey* keys, const char* path, int* lineNum);
// Parses `location` (modified: closing brackets become null characters) and
// adds its instances as one entry; `path` names the file or the context. 0, or
// -1 when the whole location is refused.
int addResourceMap(const char* name, char* location, const char* path, int line);
// Splits a host list into heap copies of its words: the count, or -1 for an
// empty list or no memory.
int parseHostList(const char* hostList, const char* path, int line, char*** hosts);
// Appends a new entry with its first instance: the entry (valid until the
// next entry is added), or null.
resourceMapEntry* addHostResource(const char* name, int nHosts, char** hosts, const char* value, const char* path,
                                  int line);
// Appends an instance (the host names and the value copied): 0 or -1.
int addHostInstance(resourceMapEntry* entry, int nHosts, char** hosts, const char* value);
// Expands the host list of `*location` that holds its first "all ": the list
// becomes the hosts of `hostNames` (ended by null) less those named with '~'.
// `*location` is replaced by a heap text (the old one freed). The count of
// hosts kept (0: all excluded), or -1 for a bad list or no memory (zrerrno 23).
// With `excluded` given, the excluded names (heap array of heap texts) and
// their count go to the caller.
int convertNegNotation_(char** location, char** hostNames, char*** excluded, int* nExcluded);
// The expansion of the words "all ~a ~b ...": the kept hosts joined by single
// blanks in `*result` (a heap text), their count, or -1.
int expandAllExcept(const char* words, char** result, char** hostNames, char*** excluded, int* nExcluded);
// Frees each non-null string of the array and the array.
void freeStringArray(char** array, int count);
// Maps the enabled predefined external resources that have a default location.
void zr_addBuiltInExtResourceMap();
// Frees the record's map entries; the count becomes 0.
void freeResourceMaps_(clusterFileConf* record);
