// Host-name service of the base library: name and address look-ups through the
// positive and negative caches, the cluster hosts file and the system resolver, the
// local host's official name, and the service's settings. Every call here works on
// the process-wide default instance (naming/nsinstance.h); the grid client keeps a
// second instance of the same code behind a lock.
#pragma once
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>

// Log callback: receives finished texts (at most 1023 characters) with their level.
using nsLogFn = void (*)(int level, const char* text);
// Host-flags callback: (host name or null, lifetime) -> flags, -1 for none.
using nsHostFlagsFn = int (*)(const char* host, int lifetime);

// Settings of ns_init_. Switches are on when their text begins with 'y' or 'Y'.
struct nsOptions {
    const char* hostsDir = nullptr;         // directory of the cluster hosts file, or null
    const char* hostCachePttl = nullptr;    // seconds an answer stays cached (null: 86400)
    const char* hostCacheNttl = nullptr;    // seconds a failure stays cached (null: 20)
    const char* hostCacheDisable = nullptr; // switch: no preload; the hosts file is read per look-up
    const char* dhcpEnv = nullptr;          // switch: the host-flags callback shortens lifetimes
    const char* stripDomains = nullptr;     // colon-separated domain suffixes cut from official names
    const char* preferDualStack = nullptr;  // switch: IPv6 addresses first where both families work
    const char* preferredIpMask = nullptr;  // preferred-IP mask list
    nsLogFn logFn = nullptr;                // log callback, or null (silent)
    int32_t debugFlags = 0;                 // 0x4 traces, 0x8 look-up failure details
    const void* reserved = nullptr;         // not read
    const char* workDir = nullptr;          // base directory of the registered-hosts cache file
    const char* regHostsCache = nullptr;    // switch: reverse look-ups consult that file
};

// The longest host name the service keeps and resolves.
inline constexpr int NS_HOSTNAME_MAX = 1024;

// Lookup flag: a cached answer is not used (the new answer is cached); entries from
// the hosts file still answer.
inline constexpr int NS_BYPASS_CACHE = 0x1;

// --- settings and start-up ---------------------------------------------------------
// Starts Winsock, then (with a record) applies every word but word 10 and preloads
// the hosts file once per process.
void ns_init_(const nsOptions* opts);
void ns_setLogCallback_(nsLogFn fn);
// Hands `text` to the log callback when one is set and the text is not empty.
void nsLog_(int level, const char* text);
void ns_setDebugFlags_(int flags);
void ns_logIPv6Options();
// 0, a Windows Sockets resolver code (11001...), or -1.
int ns_getLastError_();
// The text naming a setting that ns_init_ refused, or null.
const char* ns_getInvalidSetting_();
void ns_setVirtualHostName_(int mode, const char* name);
void ns_setNoNameService_();
int ns_getNoNameService_();
void ns_setUseNameCache_(int on);
int ns_getUseNameCache_();
void ns_setHostFlagsCallback_(nsHostFlagsFn fn);
int callHostFlagsCallback_(const char* host, int lifetime);
int ns_isDhcpEnv_();
// Replaces the strip-domain list; 1, or 0 when memory runs out (no list then).
int setStripDomains_(const char* text);
// Heap copy of the encoded strip-domain list (length byte, characters, ..., 0), or null.
char* ns_getStripDomains_();
// Stores the cluster name and runs the registered-hosts file's modification check:
// 1 when the file was loaded anew, else 0.
int ns_setClusterName_(const char* name);
int ns_freeCache_();
int ns_freeSettings_();

// --- look-ups ------------------------------------------------------------------------
// Address lists are the caller's deep copies; free them with ns_freeAddrinfo_ (which
// returns null). The first node's ai_canonname is the official name.
struct addrinfo* ns_freeAddrinfo_(struct addrinfo* list);
struct addrinfo* ns_getAddrinfoByName_(const char* name);
struct addrinfo* ns_getAddrinfoByNameEx_(const char* name, int flags);
char* ns_getHostNameByName_(const char* name, char* buf, int size);
char* ns_getHostNameByNameNoCache_(const char* name, char* buf, int size);
char* ns_getHostNameBySockaddr_(const struct sockaddr* sa, char* buf, int size);
char* ns_getHostNameBySockaddrEx_(const struct sockaddr* sa, char* buf, int size, int flags);
struct addrinfo* ns_getAddrinfoBySockaddr_(const struct sockaddr* sa);
struct addrinfo* ns_getAddrinfoBySockaddrEx_(const struct sockaddr* sa, int flags);
int ns_isValidHost_(const char* name);
// The local host's official name: the virtual host name, VIRTUAL_HOSTNAME, or the
// resolved system name (static storage, valid until the next call); null on failure.
const char* zr_getmyhostname2();
struct addrinfo* ns_refreshEntryByName_(const char* name);
struct addrinfo* ns_refreshEntryBySockaddr_(const struct sockaddr* sa);
struct addrinfo* ns_setHostEntry_(const struct addrinfo* list);
void ns_deleteEntryByName_(const char* name);
void ns_updateCache();
// The address's host; its ai_canonname is "host:port" when the port (of `portRecord`,
// whose fourth 16-bit field is a port in host order, else of the address) is not the
// service port (network order). The cache keeps the plain official name.
struct addrinfo* ns_gethostbyport_(const struct sockaddr* sa, const void* portRecord, int servicePort);
int sameOfficialHostName_(const char* a, const char* b);
void dumpAddrinfo(const struct addrinfo* list, const char* name, int level, const char* heading);

// 1 when the names agree ignoring case up to the shorter one's length and each goes on
// with its end or a '.' (node1 = NODE1.a.com, node1.a.com != node1.b.com), else 0.
int sameHostName_(const char* a, const char* b);
// Deep copy of a list; null with *outOfMemory 1 when memory ran out, 0 for an empty list.
struct addrinfo* dupAddrinfo(const struct addrinfo* list, int* outOfMemory);

// --- cluster hosts file and host-name ranges ---------------------------------------
// 1 for a valid range expression ("node[1-10,15]", "rack[a-c]"), 0 otherwise (also
// for a plain name).
int checkRangeSyntax(const char* expr);
// One range value, trailing blanks cut in place: 0 number, 1 letter, -1 bad.
int chkRangeField(char* value);
int isInHostRange_(const char* name, const char* expr);
// The next name of the expression after the one in `buf` (empty: the first), or null.
// `buf` must hold the whole expression.
char* nextAlphaNumericRange(char* buf, const char* expr);
// Upper bound of the names nextAlphaNumericRange yields for `expr` (1 for a plain
// name), its items' counts added up with the numbers as written, at most INT_MAX:
// loops over the names stop there, also for repeated or overlapping items.
// With `valuesFit`, the same walk also sets *valuesFit to 1 when every value of
// `expr` fits the number of a host name (at most 2147483647; also for a plain
// name or a bad syntax), 0 when one does not: the names are generated with int
// values and would be cut to 2147483647, so the hosts-file readers refuse a
// line holding such a range.
int hostRangeNameBound_(const char* expr, int* valuesFit = nullptr);
// Appends within size - 1 characters; 0 when all fitted, -1 when cut or bad arguments.
int appendBounded_(char* buf, int size, const char* text);
// Next token (static 2048-byte buffer, valid until the next call), cursor advanced.
char* nextToken_(const char** cursor, const char* separators);
