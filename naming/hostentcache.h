// Older host-entry layer, upper half: a cache of 6000 hostent slots with
// least-recently-used replacement, an expiry per entry and a DHCP mode, and the
// public calls that answer official names, addresses and records by host name or
// IPv4 address through it (over the readers of naming/hostentfile.h). The library
// clean-up frees the cache. Single-threaded; records and texts handed out belong
// to the cache, and a later look-up may replace them.
#pragma once
#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>

// One slot; a null h.h_name marks a free slot. The slot owns all its parts.
struct hostNSCacheEnt {
    struct hostent h;
    int32_t loadTime;   // when the entry was loaded or set
    int32_t lastUse;    // when a look-up last returned it
    int32_t hostFlags;  // the host-flags callback's answer, 0 without one
};

inline constexpr int hostNSCacheSize = 6000;
inline constexpr int hostNSExpiry = 86400;     // normal expiry, seconds
inline constexpr int hostNSNameMax = 128;      // names of this length or longer are refused

// Look-up options.
inline constexpr int HNS_NO_RESOLVER = 0x1;    // the hosts file only
inline constexpr int HNS_DHCP_RELOAD = 0x2;    // in DHCP mode, reload an expired entry
inline constexpr int HNS_RELOAD = 0x4;         // reload whatever the entry's age
inline constexpr int HNS_NO_RESOLVE = 0x8;     // a miss hands back an empty slot, a hit as it is

// --- cache core ----------------------------------------------------------------------
int initHostNSCache();
hostNSCacheEnt* getHostNSEntByName(const char* name, int options);
hostNSCacheEnt* getHostNSEntByAddr(const void* addr, int options);
// 0 found (`*found`), 1 a free slot (`*freeIdx`), 2 cache full (`*oldest`, free -1),
// 3 cache empty (oldest 0, free 0).
int findHostNSEntByName_(const char* name, int* found, int* oldest, int* freeIdx);
int findHostNSEntByAddr_(const void* addr, int* found, int* oldest, int* freeIdx);
// Moves the record's parts into the slot the find result names; that slot.
hostNSCacheEnt* storeHostNSCacheEnt_(hostNSCacheEnt* record, int result, int oldest, int freeIdx);
int loadHostEntByName(const char* name, int options, hostNSCacheEnt* slot);
int loadHostEntByAddr(const void* addr, int options, hostNSCacheEnt* slot);
int fillHostNSCacheEnt_(const struct hostent* record, hostNSCacheEnt* slot);
int copyHostentToCacheEnt_(hostNSCacheEnt* slot, const struct hostent* record);
void clearHostNSCacheEnt_(hostNSCacheEnt* slot);
// `name` is taken over on success; on failure it stays the caller's.
int makeHostNSEntWithoutAddr_(char* name, int flags, hostNSCacheEnt* record);
int callHostNSFlagsCallback_(const char* name, int lifetime);
void updateHostNSCacheFlags_();
int isHostNSDhcpEnv_();
// Frees every slot and the array; the next look-up makes a new cache. 0.
int freeHostNSCache();

// --- public calls ----------------------------------------------------------------------
struct hostent* Gethostbyname_ex_(const char* name, int options);
struct hostent* GethostbynameNS_(const char* name);
int isValidHost_(const char* name);
char* getHostOfficialByName_(const char* name);
char* getHostOfficialByAddr_(const void* addr);
char* getHostFirstAddr_(const char* name);
struct hostent* getHostEntryByName_(const char* name);
struct hostent* getHostEntryByAddr_(const void* addr);
char* refreshHostAddr_(const char* name);
char* refreshHostName_(const void* addr);
struct hostent* setHostEntry_(const struct hostent* record);
struct hostent* Gethostbyaddr_(const void* addr, int len, int type);
// The address's host with h_name "host:port" when the port (the port record's
// fourth 16-bit field, host order, when given; else the address's) is not the
// service port (network order). A static record of its own, valid until the next
// call; the cache keeps the plain official name.
struct hostent* GethostbyaddrPort_(const struct sockaddr_in* sa, const void* portRecord, int servicePort);
// VIRTUAL_HOSTNAME when set (read on every call), else the official name of the
// system host name (kept in a static 128-byte buffer after the first success).
const char* getMyHostOfficialName_();

// --- test hooks ------------------------------------------------------------------------
// Nothing in this system installs a host-flags callback; tests may (null removes it).
using hostNSFlagsFn = int (*)(const char* name, int lifetime);
void setHostNSFlagsCallbackForTest_(hostNSFlagsFn fn);
// The slot array (null before the first look-up) and its count.
hostNSCacheEnt* hostNSCacheSlots_();
int hostNSCacheCount_();
// Everything back to the start of the process: cache freed, DHCP mode, last flags
// update and the kept local name forgotten.
void resetHostNSCache_();
