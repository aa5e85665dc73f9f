// Cluster-file reader: zor.cluster.<name> (vak.cluster.<name> in VAK mode) read
// into the process-wide clusterFileConf record: the administrators of the
// ClusterManager and ClusterAdmins sections, the hosts of the Host sections and
// the resource map. Also the helpers the section readers share. Users: the
// start-up commands of the administration command; the Host section, Parameters
// and resource-map readers.
#pragma once
#include <cstdint>
#include <cstdio>

#include "base/conf/clusterrecs.h"

struct userLists;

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

// Reads the cluster file `path` against the shared definitions `conf`. With
// checkAdmins non-zero an administrator section must have been stored and a
// name that is no user but a group stands for the group's members. The record,
// or null with zrerrno set: 80 (null argument, file that cannot be opened), 107
// (the file server takes no more connections), 23 (memory), or what a failing
// section set (0 when it set nothing).
clusterFileConf* zr_readcluster(const char* path, clusterConf* conf, int checkAdmins);
// zr_readcluster with checkAdmins 1.
clusterFileConf* zr_readclusterCheckAdmins(const char* path, clusterConf* conf);

// Reads one ClusterManager or ClusterAdmins section after its Begin line;
// `section` is "clustermanager" or "clusteradmins". 1 when the section was
// accepted (an administrator list stored, or a header line ending the file).
int do_Manager(FILE* fp, const char* path, int* lineNum, const char* section, int checkAdmins);
// Builds the administrator list from a section's value and stores it after the
// administrators already stored (or before them, for a ClusterManager section
// after a ClusterAdmins one). 0, or -1 after a message.
int getClusAdmins(char* value, const char* path, int* lineNum, const char* section, int checkAdmins);
// The working list of the words of `value` (possibly empty; the reader's own,
// rebuilt by the next call).
userLists* getAdmins(char* value, const char* path, int* lineNum, const char* section, int checkAdmins);
// Stores the working list into the reader's clusterInfo record: mode 1 after
// the current administrators, mode 2 before them, mode 3 in their place; names
// already there are not repeated. 0, or -1 after a message (the old list kept).
int setAdmins(userLists* list, int mode);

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

// The process-wide record the section readers fill (made on first use); null
// when memory is short.
clusterFileConf* clusterFileRecord_();
