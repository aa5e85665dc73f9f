// Shared-definitions reader: zor.shared (vak.shared in VAK mode) with its host
// types, host models, resources, clusters and load indices, read into the
// process-wide shared definitions. The start-up commands read it before the
// cluster file; the cluster-file reader works on its definitions.
#pragma once
#include <cstdio>

#include "base/conf/clusterrecs.h"

// Reads the file. The process-wide result (the next call reuses it and
// replaces the shared definitions in place), or null with zrerrno 80 (null
// path, file that cannot be opened), 107 (the file server takes no more
// connections) or 23 (memory).
sharedConf* zr_readshared(const char* path);
// Reads one included file with the same section readers; the four flags are
// the main reader's section-seen flags, set for each section read.
void zr_readIncludeshared(const char* mainFileName, int lineNumber, const char* includedPath, int* modelSeen,
                          int* resourceSeen, int* clusterSeen, int* typeSeen);
// Handles an #include line (`restOfLine`: the text after the word #include).
void do_Include(FILE* stream, int* counter, const char* fileName, char* restOfLine, int* modelSeen,
                int* resourceSeen, int* clusterSeen, int* typeSeen);
// Section readers, after the Begin line; 1 when the section was read.
int do_HostTypes(FILE* stream, int* counter, const char* fileName, int* includedFlag);
int do_HostModels(FILE* stream, int* counter, const char* fileName, int* includedFlag);
int do_Clusters(FILE* stream, int* counter, const char* fileName, int* includedFlag);
// Store one host type or host model (architecture: null or "" for none). 0, or
// -1 when refused after a message.
int addHostType(const char* name, const char* fileName, int line);
int addHostModel(const char* model, const char* architecture, float cpuFactor, const char* fileName, int line);
