// The grid client's copy of the host-name service: a second instance of the service
// (grid flavour: words 0 to 9 of the settings only, no registered-hosts file, no
// cluster name, no name-service or name-cache switches) with its own settings,
// caches, static buffers and last error. Every public call runs under one
// process-wide lock, which the proxy table (naming/proxy.h) takes too. The calls
// share the base library's names, so they live in namespace vakns.
#pragma once
#include <netdb.h>
#include <sys/socket.h>

#include "naming/ns.h"

struct nsInstance;

namespace vakns {

// Name of the mutex that guards the set-up of the lock.
inline constexpr char hostCacheMutexName[] = "CORVANE_DNSCACHE";

// Takes the copy's lock (re-entrant for the thread that holds it). The first call of
// the process sets the lock up under the named mutex, once even when first calls of
// several threads meet.
void lockHostCache_();
void unlockHostCache_();

// --- public calls, each under the lock ----------------------------------------------
// Starts Winsock and applies words 0 to 9 of `opts` (a record of exactly these ten
// words is enough; words 10 to 12 are never read); a malformed preferred-IP mask is
// dropped without a report. Preloads the hosts file once. Returns 0.
int ns_init_(const nsOptions* opts);
struct addrinfo* ns_getAddrinfoByName_(const char* name);
// Frees every list the copy returns; returns null.
struct addrinfo* ns_freeAddrinfo_(struct addrinfo* list);
struct addrinfo* ns_getAddrinfoBySockaddr_(const struct sockaddr* sa);
// Always resolves the name (the copy has no no-name-service switch).
char* ns_getHostNameByName_(const char* name, char* buf, int size);
// A loopback address answers the local host's official name.
char* ns_getHostNameBySockaddr_(const struct sockaddr* sa, char* buf, int size);
int ns_isValidHost_(const char* name);
struct addrinfo* ns_refreshEntryByName_(const char* name);
struct addrinfo* ns_refreshEntryBySockaddr_(const struct sockaddr* sa);
struct addrinfo* ns_setHostEntry_(const struct addrinfo* list);
void ns_updateCache();
struct addrinfo* ns_gethostbyport_(const struct sockaddr* sa, const void* portRecord, int servicePort);
// The last error of whatever public call of the copy ran last, in any thread.
int ns_getLastError_();
char* ns_getStripDomains_();
void ns_logIPv6Options();
void ns_setLogCallback_(nsLogFn fn);
void ns_setDebugFlags_(int flags);
void ns_setHostFlagsCallback_(nsHostFlagsFn fn);
void ns_setVirtualHostName_(int mode, const char* name);

// --- for the proxy table and tests --------------------------------------------------
// The copy's instance; use it under the lock.
nsInstance& gridInstance_();
// How many times the lock was set up in this process (1 after the first call).
int hostCacheLockSetUps_();

} // namespace vakns
