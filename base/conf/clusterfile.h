// Cluster-file reader: zor.cluster.<name> (vak.cluster.<name> in VAK mode) read
// into the process-wide clusterFileConf record: the administrators of the
// ClusterManager and ClusterAdmins sections, the hosts of the Host sections and
// the resource map (the record and its types belong to the cluster model).
// Users: the start-up commands of the administration command.
#pragma once
#include <cstdint>
#include <cstdio>

#include "base/conf/clustermodel.h"

struct userLists;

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
