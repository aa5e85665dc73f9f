// Further QEV queries of the base library, sent over TCP to the master QEV: the
// shared resources with their values and hosts (request 14), the cluster's
// shared definitions (request 8) with the selection of its shared dynamic
// resources, and host placement (request 1) over the hosts connected to DOK or
// over named hosts. The administration command calls none of them.
//
// Results live in process-wide storage: each call replaces its own previous
// result. Callers copy what they keep.
#pragma once
#include "base/conf/clusterrecs.h"
#include "comm/wire/qev_cluster.h"
#include "comm/wire/qev_host.h"

// The shared resources named (count names; none with a count of 0: every
// resource), for `host` or none. The array of records (valid until the next
// call), its length in *count; null with zrerrno 3 (bad arguments), 90 (a
// missing name or one of 38 characters or more: *count holds its index), 46
// (the host) or the transport's.
sharedResourceInfo* zr_sharedresourceinfo(char** names, int* count, const char* host, int options);

// The process-wide shared definitions, filled by request 8; null with zrerrno.
clusterConf* getClusterConf_();
// Flag bits of a shared dynamic resource: updated periodically (0x2) and
// shared (0x8, set by the resource-map reader when it maps a resource to hosts).
inline constexpr int32_t resFlagDynamic = 0x2;
inline constexpr int32_t resFlagShared = 0x8;
// The resource definitions with both bits, null-terminated (valid until the
// next call or the next getClusterConf_); conf null fetches it. Null with
// zrerrno set.
resourceDef** getSharedResourceDefs_(clusterConf* conf);

// Placement: the array of placeEntry pointers, each entry standing as many
// times as its count (valid until the next placement), its length in *num;
// null with zrerrno. A count of 0 asks for as many slots as can be had, with
// option bit 0 cleared; no count pointer asks for one slot.
// Over the hosts connected to DOK:
placeEntry** zr_placereq(char* resReq, int* num, int options, const char* fromHost);
// Over the given hosts (cluster names stay as they are):
placeEntry** zr_placeofhosts(char* resReq, int* num, int options, const char* fromHost, char** hostNames,
                             int numNames);
// Sends a prepared request (name slot 0 free for the sender) and expands the
// reply; the request's name slots are released on every path. A negative
// entry count, or counts that add up past INT_MAX, fail with zrerrno 1.
placeEntry** placeCore_(const char* resReq, hostListReq* req, const char* fromHost, int* num);
// Releases the expanded array and the reply's entries (library clean-up).
void freePlacementCache_();
