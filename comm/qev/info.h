// QEV information queries: the cluster and master names (the master's address
// then used by the transport), the cluster records, the host records for a
// requirement or a host list, a host's type, model and CPU factor, whether a
// name is a known cluster, and the configuration text fetched from the master.
// The records live in process-wide storage replaced by the next query of the
// same kind; their name texts stay valid until the next host- or
// cluster-information reply. Callers copy what they keep.
#pragma once
#include <cstdint>

#include "base/conf/clusterrecs.h"
#include "comm/qev/transport.h"
#include "comm/wire/qev_cluster.h"
#include "comm/wire/qev_host.h"

inline constexpr int qevClusterNameSize = 40;
// Option of zr_gethostinfo: ask the local daemon about the local host only.
inline constexpr int QEV_LOCAL_HOST_ONLY = 0x40000;
// Further option bits of zr_gethostinfo, named by their values: the library
// passes them to QEV in the request unread. The host-attribute lists
// (comm/auth/extprog) ask with 0x20, 0x80 or 0x200 alone.
inline constexpr int QEV_HOSTOPT_20 = 0x20;
inline constexpr int QEV_HOSTOPT_80 = 0x80;
inline constexpr int QEV_HOSTOPT_200 = 0x200;
inline constexpr int QEV_HOSTOPT_10000 = 0x10000;
inline constexpr int QEV_HOSTOPT_20000 = 0x20000;

// The local cluster's name (static, at most 39 characters; asked once per
// process), or null with zrerrno set.
char* zr_getclustername();
// The master's name (static, at most 63 characters), or null. The transport
// talks to that master from then on (its discovery, qevDiscoverMaster_).
char* zr_getmastername();

// Cluster records for the named clusters (all when n is 0); the count into
// *count. Process-wide array, or null with zrerrno set.
clusterInfo* zr_clusterinfo(const char* requirement, int* count, char** names, int n, int options);
// Host records for the named hosts or clusters (every host when n is 0); the
// count into *count. Process-wide array, or null with zrerrno set.
hostInfo* zr_gethostinfo(const char* requirement, int* count, char** names, int n, int options);

// Type or model name of a host (null: the local host), static; null on failure.
char* zr_gethosttype(const char* host);
char* zr_gethostmodel(const char* host);
// CPU factor of a host, in a static float; null on failure.
float* zr_gethostfactor(const char* host);
// 0 with the factor in *factor, -1 on failure, -2 when more than one host came
// back (the factor is left alone).
int getHostFactor_(const char* host, float* factor);
// CPU factor of a host model (request 7), or the local host's when none is named.
float* zr_getmodelfactor(const char* model);

// 1 when QEV knows the cluster name, 0 when not (or no name), -1 when the list
// cannot be fetched (the next call asks again).
int isClusterName_(const char* name);

// The converters from the last decoded replies to the public records; null
// with zrerrno 23 when memory runs out (the previous host array stays current).
hostInfo* convHostInfo_(hostInfoReply* reply);
clusterInfo* convClusterInfo_(clusterInfoReply* reply);
// Names of the set bits 0..n-1 of bitmap (bits at or beyond nNames ignored) in
// a heap array: the count (0: *out null), or -1 with zrerrno 23.
int bitsToNames_(char*** out, int n, const int32_t* bitmap, char** names, int nNames);
// The same over the 32 bits of a mask.
int maskToNames_(char*** out, int32_t mask, char** names, int nNames);
// Heap copies of a cluster record's administrators: 0, or -1 with zrerrno 23.
int copyClusterAdmins_(clusterInfo* record, const shortClusterInfo* from);

// Releases the caches of the queries (library clean-up). 0.
int freeQevInfoCache_();

// The configuration fetch of a host that takes its configuration from the
// master: request 19 with `fileName`; *text a heap text the caller frees (null
// for an empty reply). 0, or -1 with zrerrno set.
int qevFetchConfText_(const char* fileName, char** text);
