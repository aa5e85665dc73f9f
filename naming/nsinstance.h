// One instance of the host-name service: its settings, caches, static buffers and
// last error in one record, and the service's operations on an instance. The base
// library's public ns_ calls (naming/ns.h) use the process-wide default instance; the
// grid client makes a second instance with the grid flavour and takes its own lock
// around each call. The system resolver and the clock are reached through nsSystem,
// so tests can count resolver calls, inject errors and move time.
#pragma once
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "base/util/hash.h"
#include "naming/ns.h"

inline constexpr int nsNameMax = NS_HOSTNAME_MAX;  // longest host name kept
inline constexpr int nsCacheBuckets = 5120; // requested size of both caches
inline constexpr int nsLogTextMax = 1024;   // message buffer (1023 characters)

// The system calls the service makes.
struct nsSystem {
    // Forward resolver: node, getaddrinfo flags, family, socket type; 0 or the Windows
    // Sockets code of the failure, the list in `*result` (freed with freeAddrinfo).
    int (*getAddrinfo)(const char* node, int flags, int family, int sockType,
                       struct addrinfo** result);
    void (*freeAddrinfo)(struct addrinfo* list);
    // Reverse resolver with getnameinfo's arguments and result (EAI_ codes).
    int (*getNameinfo)(const struct sockaddr* sa, socklen_t len, char* host, socklen_t hostSize,
                       char* serv, socklen_t servSize, int flags);
    // The older reverse look-up of four IPv4 bytes: 0 with h_name in `name`, or -1.
    int (*getHostByAddr)(const void* addr, int len, int family, char* name, int size);
    // The system host name: 0, or -1 with the Windows Sockets error as last error.
    int (*getHostName)(char* buf, int size);
    // Seconds since 1970.
    int64_t (*now)();
};

// The production calls: getaddrinfo/getnameinfo/gethostbyaddr_r/gethostname and the
// real clock. gethostname fails with WSANOTINITIALISED before any WSAStartup.
const nsSystem* nsProductionSystem_();

// The registered-hosts cache file that reverse look-ups of the base instance consult:
// by default the operations of naming/reghosts.h; tests may put others in.
struct nsRegHostsOps {
    void (*initTable)();                      // create the table once
    int (*checkModified)();                   // 1 when the file was loaded anew
    int (*lookup)(const struct sockaddr* sa, char* buf, int size);  // 0 found, -1 not
    void (*freeTable)();
};

// The base library's instance carries every setting; the grid client's has no work
// directory, registered-hosts file, cluster name, no-name-service or use-name-cache
// switch, records no refused mask, uses the reverse DHCP rule in forward look-ups and
// never starts Winsock when the system host name is asked for.
enum class nsFlavour { base, grid };

// Bump allocator of the hosts-file preload: the permanent entries, their slots,
// list nodes and names are carved from a few large chunks (one block for many
// records) and released together with the caches (ns_freeCache_).
struct nsArena {
    struct chunk;
    chunk* chunks = nullptr;
    char* at = nullptr;   // next free byte of the newest chunk
    size_t left = 0;      // bytes left there
};
// arenaAlloc_ when the newest chunk cannot hold the `n` bytes (n 8-aligned): a new chunk.
void* arenaAllocChunk_(nsArena& arena, size_t n);
// `n` bytes, 8-aligned, not cleared; null when memory is out. Inline: the preload
// takes several pieces per name.
inline void* arenaAlloc_(nsArena& arena, size_t n)
{
    n = (n + 7) & ~static_cast<size_t>(7);
    if (n > arena.left)
        return arenaAllocChunk_(arena, n);
    void* p = arena.at;
    arena.at += n;
    arena.left -= n;
    return p;
}
// Copies `len` characters and a '\0' into the arena; null when memory is out.
char* arenaText_(nsArena& arena, const char* text, size_t len);
void arenaFree_(nsArena& arena);

// What of a name-cache entry lives in the preload arena (never freed on its own).
inline constexpr int32_t inArenaEntry = 1;   // the entry itself
inline constexpr int32_t inArenaList = 2;    // its list (nodes, addresses, names)
inline constexpr int32_t sharedList = 4;     // its list is shared with the other names of its line

// One name of a name-cache slot. A heap entry and its name are one block made by
// newHostCacheEntry_ and released with free (after its list, which is a heap copy
// unless inArenaList says otherwise): a cache of 100 000 hosts-file names then holds
// each name's own length, not nsNameMax bytes.
struct hostCacheEntry {
    int32_t stored;            // when the answer was stored; 0 for an address-less DHCP entry
    int32_t refresh;           // when the host flags were last asked; 0 without callback
    struct addrinfo* list;     // owned copy, or null for a cached failure
    int32_t hostFlags;
    int32_t error;             // last error of the look-up that made the entry
    int32_t permanent;         // 1 for an entry from the hosts file
    int32_t inArena;           // inArenaEntry, inArenaList and sharedList bits
    char name[];               // the host name as looked up (unified), at most nsNameMax characters
};

// The entries of one short name. The first two are held in the slot itself
// (entries == room); a larger array is a heap block.
struct nameCacheSlot {
    int32_t count;
    int32_t inArena;           // 1: the slot lives in the preload arena
    hostCacheEntry** entries;
    hostCacheEntry* room[2];
};

struct addrCacheEntry {
    int32_t stored;
    int32_t refresh;
    char name[nsNameMax + 1];  // empty for a cached failure
    int32_t hostFlags;
    int32_t error;
    int32_t fromRegHostsCache;
};

struct nsInstance {
    nsFlavour flavour = nsFlavour::base;
    const nsSystem* sys = nullptr;          // null: the production calls
    const nsRegHostsOps* regHosts = nullptr;

    // settings
    char* hostsDir = nullptr;
    int32_t posTtl = 86400;
    int32_t negTtl = 20;
    int cacheDisable = 0;
    int dhcpEnv = 0;
    char* stripList = nullptr;              // length byte, characters, ..., 0
    int32_t familyPref = 0;                 // bit 0: prefer IPv6
    char* maskText = nullptr;
    nsLogFn logFn = nullptr;
    int32_t debugFlags = 0;
    char* workDir = nullptr;
    int regHostsCache = 0;
    char* clusterName = nullptr;
    int noNameService = 0;
    int32_t useNameCache = 1;
    int32_t virtualMode = 0;
    char* virtualName = nullptr;
    nsHostFlagsFn hostFlagsFn = nullptr;
    int32_t lastError = 0;
    const char* invalidSetting = nullptr;

    // state
    int cachesCreated = 0;
    int hostsPreloaded = 0;
    hTab nameCache{};
    hTab addrCache{};
    nsArena preload{};                      // the permanent entries of the hosts file

    // static buffers of the operations (valid until the next call of the same one)
    char shortKey[nsNameMax + 1] = {};
    char addrKey[64] = {};
    char niName[nsNameMax + 1] = {};
    char myHostName[nsNameMax + 1] = {};
    char token[2048] = {};
};

// The base library's instance, used by every public ns_ call.
nsInstance& nsDefaultInstance();
// Points the base instance's reverse look-ups at other registered-hosts file
// operations (tests); null restores the file module's.
void setRegHostsOps_(const nsRegHostsOps* ops);

// Operations on an instance; each is the public call of the same name run on `ns`.
namespace nsi {

const nsSystem& sys(nsInstance& ns);
// Copies `text` (null: "") into `buf`, cut to size - 1 characters.
inline void copyCut(char* buf, int size, const char* text)
{
    if (buf == nullptr || size < 1)
        return;
    if (text == nullptr)
        text = "";
    const size_t n = strnlen(text, static_cast<size_t>(size) - 1);
    std::memcpy(buf, text, n);
    buf[n] = '\0';
}
int64_t now(nsInstance& ns);

// settings (the grid flavour reads words 0 to 9 only)
void ns_init_(nsInstance& ns, const nsOptions* opts);
void nsLog_(nsInstance& ns, int level, const char* text);
// Composes "fmt" into 1024 bytes (cut at 1023) and hands it to the callback.
void nsLogf(nsInstance& ns, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
bool trace(const nsInstance& ns);    // debug bit 0x4
bool details(const nsInstance& ns);  // debug bit 0x8
void ns_logIPv6Options(nsInstance& ns);
void ns_setVirtualHostName_(nsInstance& ns, int mode, const char* name);
int callHostFlagsCallback_(nsInstance& ns, const char* host, int lifetime);
// Takes the callback's answer `hf` into a cache entry: its flags, asked at `asked`;
// -1 (no callback) leaves the entry without flags and without a refresh time.
template <class Entry>
void setHostFlags_(Entry* e, int hf, int32_t asked)
{
    if (hf == -1) {
        e->hostFlags = 0;
        e->refresh = 0;
    } else {
        e->hostFlags = hf;
        e->refresh = asked;
    }
}
int ns_isDhcpEnv_(nsInstance& ns);
int setStripDomains_(nsInstance& ns, const char* text);
char* ns_getStripDomains_(nsInstance& ns);
int ns_setClusterName_(nsInstance& ns, const char* name);
int ns_freeCache_(nsInstance& ns);
int ns_freeSettings_(nsInstance& ns);
// Everything the instance holds freed and back to its initial values (tests).
void resetInstance_(nsInstance& ns);

// caches
int initializeHostCache(nsInstance& ns);
const char* shortKeyOf(nsInstance& ns, const char* name);
struct addrinfo* getAi(nsInstance& ns, const char* name, int flags);
// getAi's answer for `name` reduced to its canonical name, copied into `buf` (cut
// to size - 1 characters): true when the answer has one. A cached answer is read
// where it is, without a copy of its list.
bool getAiName_(nsInstance& ns, const char* name, int flags, char* buf, int size);
int getNi(nsInstance& ns, const struct sockaddr* sa, char* buf, int size, int flags);
void putAiInNameCache(nsInstance& ns, const char* name, const struct addrinfo* list, hEnt* slot,
                      int slotIsNew);
void putNameInAddrCache(nsInstance& ns, const struct sockaddr* sa, const char* name);
const char* makeAddrCacheKey_(nsInstance& ns, const struct sockaddr* sa);
char* unifyOfficialName(nsInstance& ns, const char* name);
// unifyOfficialName of the first `len` characters of `name` (no '\0' among them)
// into `buf` of `size` bytes, without the heap: the unified length, or SIZE_MAX
// when the name does not fit.
size_t unifyOfficialNameInto(const nsInstance& ns, const char* name, size_t len, char* buf, size_t size);
// The unified short name of `name` (its characters up to the first '.', at most
// nsNameMax) into `key` of nsNameMax + 1 bytes, as unifyOfficialNameInto of those
// characters makes it: its length; *shortLen gets the number of characters taken.
size_t unifyShortNameInto(const nsInstance& ns, const char* name, char* key, size_t* shortLen);
struct addrinfo* makeAiStructWithoutAddr(nsInstance& ns, const char* name);
// Copies of lists are one heap block each (the nodes in order, each with its
// address and name), released by ns_freeAddrinfo_ like any list; its nodes must
// not be reordered or freed one by one.
struct addrinfo* dupAddrinfo(nsInstance& ns, const struct addrinfo* list, int* outOfMemory);
// dupAddrinfo with `headName` (when not null) as the first node's name.
struct addrinfo* packAddrinfo_(nsInstance& ns, const struct addrinfo* list, const char* headName,
                               int* outOfMemory);
// A copy of `list` ordered by the mask and family preference, its head's canonical
// name unified (sortAndUnify's order, as a new block; `list` is left as it is).
struct addrinfo* sortedCopy_(nsInstance& ns, const struct addrinfo* list, int* outOfMemory);
struct addrinfo* _getAddrinfoByName_(nsInstance& ns, const char* name);
int nb_getnameinfo(nsInstance& ns, const struct sockaddr* sa, socklen_t len, char* host,
                   int hostSize, char* serv, int servSize, int flags);
void sortAndUnify(nsInstance& ns, struct addrinfo** list);
void freeNameCacheValue_(void* value);
// Frees an entry's list unless it lives in the preload arena; the entry has none after.
void freeEntryList_(hostCacheEntry* entry);
// A zeroed name-cache entry holding `name` cut to nsNameMax characters; null when
// memory is out.
hostCacheEntry* newHostCacheEntry_(const char* name);
// Appends an entry to a name-cache slot. The array grows to the next power of two
// when it is full (past the slot's own two places), so a slot that gathers many
// names (one short name, many domains) is not copied once per name. False when it
// cannot grow (errno set).
bool appendSlotEntry_(nameCacheSlot* slot, hostCacheEntry* entry);

// public look-ups
struct addrinfo* ns_getAddrinfoByNameEx_(nsInstance& ns, const char* name, int flags);
char* ns_getHostNameByName_(nsInstance& ns, const char* name, char* buf, int size);
char* ns_getHostNameByNameNoCache_(nsInstance& ns, const char* name, char* buf, int size);
char* ns_getHostNameBySockaddrEx_(nsInstance& ns, const struct sockaddr* sa, char* buf, int size,
                                  int flags);
struct addrinfo* ns_getAddrinfoBySockaddrEx_(nsInstance& ns, const struct sockaddr* sa, int flags);
int ns_isValidHost_(nsInstance& ns, const char* name);
// zr_getmyhostname2 of the base instance, getmyhostname of the grid instance.
const char* getmyhostname(nsInstance& ns);
struct addrinfo* ns_refreshEntryByName_(nsInstance& ns, const char* name);
struct addrinfo* ns_refreshEntryBySockaddr_(nsInstance& ns, const struct sockaddr* sa);
struct addrinfo* ns_setHostEntry_(nsInstance& ns, const struct addrinfo* list);
void ns_deleteEntryByName_(nsInstance& ns, const char* name);
void ns_updateCache(nsInstance& ns);
struct addrinfo* ns_gethostbyport_(nsInstance& ns, const struct sockaddr* sa, const void* portRecord,
                                   int servicePort);
int sameOfficialHostName_(nsInstance& ns, const char* a, const char* b);
void dumpAddrinfo(nsInstance& ns, const struct addrinfo* list, const char* name, int level,
                  const char* heading);

// cluster hosts file and ranges
void makeNameCacheFromZORHostFile(nsInstance& ns);
struct addrinfo* getAiFromZORHostFileByName(nsInstance& ns, const char* name);
int getNiFromZORHostFileBySockaddr(nsInstance& ns, const struct sockaddr* sa, char* buf, int size);
int checkRangeSyntax(nsInstance& ns, const char* expr);
int chkRangeField(nsInstance& ns, char* value);
int isInHostRange_(nsInstance& ns, const char* name, const char* expr);
char* nextAlphaNumericRange(nsInstance& ns, char* buf, const char* expr);
int hostRangeNameBound_(nsInstance& ns, const char* expr, int* valuesFit = nullptr);
char* nextToken_(nsInstance& ns, const char** cursor, const char* separators);

} // namespace nsi
