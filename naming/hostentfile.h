// Older host-entry layer, lower half: the readers of the cluster hosts file that
// answer IPv4 hostent records (a hash cache built once from the whole file, and
// line scans by name and by address), the ranking of addresses by the host-net
// filter, and the filtered call of the system resolver. The name-service cache of
// naming/hostentcache.h builds on it. The layer is single-threaded.
#pragma once
#include <netdb.h>

#include <cstdint>

// The system calls of the layer: the C library's IPv4 resolver, the host name and
// the clock. Tests install fakes that count calls and move time.
struct hostentSystem {
    struct hostent* (*getHostByName)(const char* name);                   // null: no answer
    struct hostent* (*getHostByAddr)(const void* addr, int len, int type);  // null: no answer
    int (*getHostName)(char* buf, int size);                              // 0, or -1
    int64_t (*now)();                                                     // seconds since 1970
};
// The calls in force (never null).
const hostentSystem& hostentSys_();
// Test hook: replaces the system calls; null restores gethostbyname, gethostbyaddr,
// gethostname and the real clock.
void setHostentSystem_(const hostentSystem* sys);

inline constexpr int hostentLineMax = 1024;   // scan lines: at most 1023 characters
inline constexpr int hashCacheAliasMax = 511; // further names of a line the hash cache keeps

// Builds the hash cache once per process from "<conf dir>/hosts" (VAK_CONFDIR in
// VAK mode, else ZOR_CONFDIR), unless ZOR_HOST_CACHE_DISABLE or its VAK_ twin has
// any value.
void mkHashCache();
// The hash cache's record for `name` (keys compare exactly), or null.
struct hostent* gethashCacheEnt(const char* name);
// Removes every key and frees every record; the build mark stays.
void clearHashCache_();
// Grows `addrs` (`count` addresses, null-terminated) by `block`, placed by its
// filter rank; the grown array (the address left out when it ranks -1), or null
// when memory runs out (`addrs` then unchanged).
char** addHashCacheAddr_(char** addrs, int count, char* block);

// The host's record from the hash cache, else from a scan of the hosts file (a
// static record valid until the next call), or null.
struct hostent* my_gethostbyname(const char* name);
// The first hosts-file line with these 4 address bytes and a name (a static record
// valid until the next call), or null.
struct hostent* my_gethostbyaddr(const void* addr);
// The index of the first host-net filter pattern matching the dotted address (0
// with an empty filter), or -1.
int matchAddrWithZorHostNetFilter(const char* addr);
// The system resolver's record for `name`: with the empty filter its own record,
// reordered by the library's preferred-IP masks; else a static record with the
// best-ranked address. Null when nothing answers.
struct hostent* filteredGetHostByName(const char* name);

// Steps behind the calls above, on an explicit path (the fuzz target and tests).
// Builds the hash cache from `path` (no build mark, no disable keys); 0, or -1
// with zrerrno 23 (the cache then empty).
int loadHashCache_(const char* path);
// The scans of one file; `fname` names the caller in the messages.
struct hostent* scanHostsByName_(const char* path, const char* name, const char* fname);
struct hostent* scanHostsByAddr_(const char* path, const void* addr, const char* fname);
// Test hooks: the host-net filter patterns (copied; null or 0 empties the list,
// as it is in this system, where nothing fills it), and the layer's state back to
// the start of the process (hash cache freed, build mark cleared).
void setZorHostNetFilterForTest_(const char* const* patterns, int count);
void resetHostentFile_();
