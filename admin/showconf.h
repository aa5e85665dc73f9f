// The administration command's configuration display: showconf qev asks the QEV
// of each host for the parameters it runs with and prints them sorted by name,
// leaving out the names that only mirror the sibling grid system's settings.
// The dispatcher (admin/cmdtab.cpp) calls showConf with the command word at
// argv[zr::optind - 1].
#pragma once

#include "comm/wire/codecs.h"

// The 39 names hidden unless the daemon reports ZOR_ENABLE_VAK as "N" (any
// case), then a null entry.
extern const char* const qevHiddenParams[];
// The names never shown (ZOR_PROCESS_TRACKING, ZOR_LINUX_CGROUP_ACCT), then null.
extern const char* const qevNeverShownParams[];

// showconf: the sub-command word ("qev"; "dok", unknown words and none are usage
// errors, -2), then showConfQev.
int showConf(int argc, char** argv);
// showconf qev [host ... | all]: one listing per host on standard output. 0, or
// -1 when a host's list could not be had or the command is refused.
int showConfQev(int argc, char** argv);
// Asks the QEV of `host` for its parameter list (a version-27 header with code
// 32 and no body, over a TCP connection of its own). zrerrno takes the reply's
// code as it is. 0 with `list` filled (freed with freeConfParamList), or -1 with
// zrerrno set (1 when the reply does not decode).
int getQevConfParams(confParamList* list, const char* host);
