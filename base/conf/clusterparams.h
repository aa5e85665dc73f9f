// Cluster-file pieces that build no host record: the Parameters section, whose
// form and keys are checked and whose values serve the daemons only, and the
// search for the cluster whose cluster file lists the local host. Users: the
// cluster-file reader; the library's callers (getmyclustername).
#pragma once
#include <cstdio>

#include "base/conf/clusterrecs.h"

// Reads one Parameters section after its Begin line: 1 when it was read (also
// when empty), 0 when it failed.
int do_Clparams(FILE* fp, const char* path, int* lineNum);
// The first of `count` cluster names whose cluster file (vak.cluster.<name> in
// the VAK configuration directory, else zor.cluster.<name> in ZOR_CONFDIR)
// lists the local host in a Host section: a pointer into `names`, or null.
// zrerrno keeps the last file error met (80 or 107); it is not set when the
// host is simply absent.
char* getmyclustername(char** names, int count, clusterConf* conf);
