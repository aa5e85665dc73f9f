// Older host-entry layer, lower half: the hash cache of the cluster hosts file,
// the line scans by name and by address, the host-net filter ranking and the
// filtered system resolver. The filter list stays empty in this system (nothing
// fills it but the test hook), so every address ranks 0.
#include "naming/hostentfile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/conf/confenv.h"
#include "base/conf/lexer.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/hash.h"
#include "base/util/strutil.h"
#include "naming/addrrange.h"
#include "naming/ipmask.h"
#include "naming/ns.h"
#include "win/lasterror.h"

namespace {

const char blanks[] = " \t";
constexpr int rangeNamesMax = 65536;        // names the ranges of one line may stand for
constexpr int entryListStep = 64;           // the hash cache's record list grows by this
constexpr int scanNamesMax = hostentLineMax / 2;  // names of one scanned line (at most 512)
constexpr int filteredNameMax = 128;
constexpr int filteredAliasMax = 36;

hostent* systemByName(const char* name) { return gethostbyname(name); }
hostent* systemByAddr(const void* addr, int len, int type)
{
    return gethostbyaddr(addr, static_cast<socklen_t>(len), type);
}
int systemHostName(char* buf, int size) { return gethostname(buf, static_cast<size_t>(size)) == 0 ? 0 : -1; }
int64_t systemNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}
const hostentSystem productionSystem = {systemByName, systemByAddr, systemHostName, systemNow};
const hostentSystem* installed = &productionSystem;

bool traceOn() { return (zrDebugClass & LC_TRACE) != 0; }
bool commOn() { return (zrDebugClass & LC_COMM) != 0; }
bool execOn() { return (zrDebugClass & LC_EXEC) != 0; }

// One record of the hash cache: the hostent first, with the counts of its arrays.
struct cacheRecord {
    hostent h;
    int aliases;
    int addrs;
};

struct hashCache {
    int built = 0;            // build mark: set at the first attempt
    hTab tab{};
    cacheRecord** list = nullptr;
    int count = 0;
    int capacity = 0;
};
hashCache cache;

// The host-net filter (patterns in order of preference); empty in this system.
std::vector<std::string> netFilter;

// Slots an array of `n` texts and its terminator are allocated with (powers of
// two, at least 4), so that appending one at a time stays linear.
size_t slotsFor(int n)
{
    size_t slots = 4;
    while (slots < static_cast<size_t>(n) + 1)
        slots *= 2;
    return slots;
}

// Appends `text` to the null-terminated array of `*count` texts; false when
// memory runs out (the array unchanged).
bool appendText(char*** arr, int* count, char* text)
{
    const size_t need = slotsFor(*count + 1);
    if (*arr == nullptr || need > slotsFor(*count)) {
        auto* grown = static_cast<char**>(std::realloc(*arr, need * sizeof(char*)));
        if (grown == nullptr)
            return false;
        *arr = grown;
    }
    (*arr)[(*count)++] = text;
    (*arr)[*count] = nullptr;
    return true;
}

void freeRecord(cacheRecord* r)
{
    if (r == nullptr)
        return;
    std::free(r->h.h_name);
    for (int i = 0; r->h.h_aliases != nullptr && r->h.h_aliases[i] != nullptr; ++i)
        std::free(r->h.h_aliases[i]);
    std::free(r->h.h_aliases);
    for (int i = 0; r->h.h_addr_list != nullptr && r->h.h_addr_list[i] != nullptr; ++i)
        std::free(r->h.h_addr_list[i]);
    std::free(r->h.h_addr_list);
    std::free(r);
}

// The dotted text of 4 address bytes.
std::string dotted(const void* addr)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, addr, text, sizeof text);
    return text;
}

// The hosts file path "<dir>/hosts" of the conf directory in force into `buf`;
// false when the directory is unset or the path does not fit (a cut path names
// another file).
bool hostsPath(char* buf, int size)
{
    const char* dir = confEnvParams[vakModeFlags[0] != 0 ? VAK_CONFDIR : ZOR_CONFDIR].value;
    buf[0] = '\0';
    if (dir == nullptr)
        return false;
    return strAppend_(buf, size, dir) == 0 && strAppend_(buf, size, "/hosts") == 0;
}

// Splits `line` in place at blanks and tabs.
int splitLine(char* line, char** tokens, int max, bool* more)
{
    int n = 0;
    *more = false;
    char* save = nullptr;
    for (char* t = strtok_r(line, blanks, &save); t != nullptr; t = strtok_r(nullptr, blanks, &save)) {
        if (n == max) {
            *more = true;
            break;
        }
        tokens[n++] = t;
    }
    return n;
}

// True when the ranges among the line's further names stand for at most
// rangeNamesMax names together, and no value of theirs is past INT_MAX (their
// names would be cut to INT_MAX); otherwise the line is refused with a message.
// The ranges are checked left to right, each for its own count and then its
// values, and the line's total after the last one, as the cluster hosts file's
// readers check them: the first range that fails on its own gives the reason.
bool rangesFit(const char* fname, const char* path, int lineNo, char** names, int count)
{
    long long total = 0;
    const char* failed = nullptr;   // the first range that fails on its own
    bool tooMany = false;           // ... for its count (else for a value)
    for (int i = 0; i < count; ++i) {
        if (std::strchr(names[i], '[') == nullptr)
            continue;
        int valuesFit = 1;
        const int rangeNames = hostRangeNameBound_(names[i], &valuesFit);
        total += rangeNames;
        if (failed == nullptr && (rangeNames > rangeNamesMax || !valuesFit)) {
            failed = names[i];
            tooMany = rangeNames > rangeNamesMax;
        }
    }
    // The count's message gives the line's total, so the walk goes on to the end.
    if (failed != nullptr ? tooMany : total > rangeNamesMax) {
        zr_syslog(LOG_ERR, "%s: %s line %d: the ranges stand for %lld names, more than %d; line skipped", fname,
                  path, lineNo, total, rangeNamesMax);
        return false;
    }
    if (failed != nullptr) {
        zr_syslog(LOG_ERR,
                  "%s: %s line %d: range %s has a value too large for a host name's number, more than %d; "
                  "line skipped",
                  fname, path, lineNo, failed, INT_MAX);
        return false;
    }
    return true;
}

// Adds every name the further names stand for as an alias and key of `r`.
bool addAliases(cacheRecord* r, char** names, int count)
{
    static const char fname[] = "mkHashCache()";
    for (int i = 0; i < count; ++i) {
        std::string buf(std::strlen(names[i]) + 1, '\0');
        const int bound = hostRangeNameBound_(names[i]);
        for (int k = 0; k < bound && nextAlphaNumericRange(buf.data(), names[i]) != nullptr; ++k) {
            const char* name = buf.c_str();
            // One hash step finds or adds the key; a failure below ends the whole
            // build, which removes every key.
            int isNew = 0;
            hEnt* e = h_addEnt_(&cache.tab, name, &isNew);
            if (e == nullptr)
                return false;
            if (!isNew) {
                if (traceOn())
                    zr_syslog(LOG_DEBUG, "%s: Host alias %s has duplicate definition", fname, name);
                continue;
            }
            e->hData = r;
            char* copy = strdup(name);
            if (copy == nullptr || !appendText(&r->h.h_aliases, &r->aliases, copy)) {
                std::free(copy);
                return false;
            }
        }
    }
    return true;
}

// Adds `block` to the record's addresses by rank; false when memory runs out.
bool addAddress(cacheRecord* r, char* block)
{
    char** grown = addHashCacheAddr_(r->h.h_addr_list, r->addrs, block);
    if (grown == nullptr) {
        std::free(block);
        return false;
    }
    r->h.h_addr_list = grown;
    if (grown[r->addrs] == nullptr)
        std::free(block);  // ranked -1: left out
    else
        ++r->addrs;
    return true;
}

bool holdsAddress(const cacheRecord* r, const char* block)
{
    for (int i = 0; i < r->addrs; ++i) {
        if (std::memcmp(r->h.h_addr_list[i], block, 4) == 0)
            return true;
    }
    return false;
}

// One line of the file into the cache; false when memory runs out.
bool loadLine(char* line, const char* path, int lineNo)
{
    static const char fname[] = "mkHashCache()";
    char* tokens[hashCacheAliasMax + 2];
    bool more = false;
    const int n = splitLine(line, tokens, hashCacheAliasMax + 2, &more);
    if (n < 2)
        return true;
    if (more && traceOn())
        zr_syslog(LOG_DEBUG, "%s: some aliases have been ignore from reading $%s/hosts", fname,
                  vakModeFlags[0] != 0 ? "VAK_CONFDIR" : "ZOR_CONFDIR");
    char** further = tokens + 2;
    const int furtherCount = n - 2;
    if (!rangesFit(fname, path, lineNo, further, furtherCount))
        return true;

    auto* block = static_cast<char*>(std::malloc(4));
    if (block == nullptr)
        return false;
    const in_addr_t a = inet_addr(tokens[0]);
    std::memcpy(block, &a, 4);

    hEnt* known = h_getEnt_(&cache.tab, tokens[1]);
    if (known != nullptr) {
        auto* r = static_cast<cacheRecord*>(known->hData);
        if (holdsAddress(r, block))
            std::free(block);
        else if (!addAddress(r, block))
            return false;
        return addAliases(r, further, furtherCount);
    }

    auto* r = static_cast<cacheRecord*>(std::calloc(1, sizeof(cacheRecord)));
    if (r == nullptr) {
        std::free(block);
        return false;
    }
    if (cache.count == cache.capacity) {
        auto* grown = static_cast<cacheRecord**>(
            std::realloc(cache.list, static_cast<size_t>(cache.capacity + entryListStep) * sizeof(cacheRecord*)));
        if (grown == nullptr) {
            std::free(r);
            std::free(block);
            return false;
        }
        cache.list = grown;
        cache.capacity += entryListStep;
    }
    // The record is on the list from here on, so a failure below frees it with the rest.
    cache.list[cache.count++] = r;
    r->h.h_name = strdup(tokens[1]);
    r->h.h_aliases = static_cast<char**>(std::calloc(slotsFor(0), sizeof(char*)));
    if (r->h.h_name == nullptr || r->h.h_aliases == nullptr) {
        std::free(block);
        return false;
    }
    if (!addAliases(r, further, furtherCount)) {
        std::free(block);
        return false;
    }
    r->h.h_addrtype = AF_INET;
    r->h.h_length = 4;
    const std::string text = dotted(block);
    if (!addAddress(r, block))
        return false;
    hEnt* e = h_addEnt_(&cache.tab, tokens[1], nullptr);
    if (e == nullptr)
        return false;
    e->hData = r;
    if (traceOn())
        zr_syslog(LOG_DEBUG, "%s: host %s addr %s added to hashCache", fname, tokens[1], text.c_str());
    return true;
}

// Opens the hosts file for a scan; a refused connection of the file server (the
// Windows code 71, which the open failure is mapped to) is logged.
FILE* openForScan(const char* path, const char* fname)
{
    FILE* fp = std::fopen(path, "r");
    if (fp != nullptr)
        return fp;
    const int err = errno;
    if (win::errnoToWinError(err) == 71)
        zr_syslog(LOG_ERR, "%s: ZOR file server cannnot accept any new connections. No more CALs.<%s>.", fname,
                  path);
    errno = err;
    return nullptr;
}

// One line of a scan, cut at its newline or '#', split into `tokens`; false at
// the end of the file.
bool scanLine(FILE* fp, char* line, char** tokens, int* n)
{
    if (std::fgets(line, hostentLineMax, fp) == nullptr)
        return false;
    line[std::strcspn(line, "\n#")] = '\0';
    bool more = false;
    *n = splitLine(line, tokens, scanNamesMax + 1, &more);
    return true;
}

// A static record of a scan: h_name the line's first name, h_aliases the others,
// one address; the line's tokens are moved into the record's own line buffer.
struct scanRecord {
    hostent h{};
    char line[hostentLineMax] = {};
    char* names[scanNamesMax + 1] = {};
    char addr[4] = {};
    char* addrs[2] = {};

    hostent* fill(const char* work, char** tokens, int n, in_addr_t address)
    {
        std::memcpy(line, work, sizeof line);
        int k = 0;
        for (int i = 2; i < n && k < scanNamesMax; ++i)
            names[k++] = line + (tokens[i] - work);
        names[k] = nullptr;
        h.h_name = line + (tokens[1] - work);
        h.h_aliases = names;
        h.h_addrtype = AF_INET;
        h.h_length = 4;
        std::memcpy(addr, &address, 4);
        addrs[0] = addr;
        addrs[1] = nullptr;
        h.h_addr_list = addrs;
        return &h;
    }
};

scanRecord byNameRecord;
scanRecord byAddrRecord;

// The static record of filteredGetHostByName.
struct filteredRecord {
    hostent h{};
    char name[filteredNameMax] = {};
    char aliasText[filteredAliasMax][filteredNameMax] = {};
    char* aliases[filteredAliasMax] = {};
    char addr[4] = {};
    char* addrs[2] = {};
};
filteredRecord filtered;

void copyCut(char* buf, const char* text)
{
    std::snprintf(buf, filteredNameMax, "%s", text != nullptr ? text : "");
}

} // namespace

const hostentSystem& hostentSys_()
{
    return *installed;
}

void setHostentSystem_(const hostentSystem* sys)
{
    installed = sys != nullptr ? sys : &productionSystem;
}

void setZorHostNetFilterForTest_(const char* const* patterns, int count)
{
    netFilter.clear();
    for (int i = 0; patterns != nullptr && i < count; ++i)
        netFilter.emplace_back(patterns[i] != nullptr ? patterns[i] : "");
}

int matchAddrWithZorHostNetFilter(const char* addr)
{
    static const char fname[] = "matchAddrWithZorHostNetFilter";
    if (initenv_(nullptr, nullptr) < 0)
        return -1;
    if (netFilter.empty())
        return 0;
    if (addr == nullptr || addr[0] == '\0')
        return -1;
    for (size_t i = 0; i < netFilter.size(); ++i) {
        const char* pattern = netFilter[i].c_str();
        if (pattern[0] == '\0') {
            if (commOn())
                zr_syslog(LOG_DEBUG, "%s: ZOR_HOST_NET_FILTER[%d] is NULL", fname, static_cast<int>(i));
            continue;
        }
        if (matchAddrRange_(pattern, addr) == 1) {
            if (commOn())
                zr_syslog(LOG_DEBUG, "%s: %s matched the filter %s, preferencial order is %d", fname, addr, pattern,
                          static_cast<int>(i));
            return static_cast<int>(i);
        }
    }
    if (commOn())
        zr_syslog(LOG_DEBUG, "%s: Cannot find a match of %s in ZOR_HOST_NET_FILTER", fname, addr);
    return -1;
}

char** addHashCacheAddr_(char** addrs, int count, char* block)
{
    if (count < 0 || block == nullptr)
        return nullptr;
    auto* arr = static_cast<char**>(std::realloc(addrs, (static_cast<size_t>(count) + 2) * sizeof(char*)));
    if (arr == nullptr)
        return nullptr;
    if (netFilter.empty()) {
        arr[count] = block;
        arr[count + 1] = nullptr;
        return arr;
    }
    int carriedRank = matchAddrWithZorHostNetFilter(dotted(block).c_str());
    if (carriedRank == -1) {
        arr[count] = nullptr;
        return arr;
    }
    char* carried = block;
    for (int i = 0; i < count; ++i) {
        const int rank = matchAddrWithZorHostNetFilter(dotted(arr[i]).c_str());
        if (carriedRank < rank) {
            std::swap(carried, arr[i]);
            carriedRank = rank;
        }
    }
    arr[count] = carried;
    arr[count + 1] = nullptr;
    return arr;
}

void clearHashCache_()
{
    hWalk walk;
    for (hEnt* e = h_firstEnt_(&cache.tab, &walk); e != nullptr; e = h_nextEnt_(&walk))
        h_rmEnt_(&cache.tab, e);
    for (int i = 0; i < cache.count; ++i)
        freeRecord(cache.list[i]);
    cache.count = 0;
}

int loadHashCache_(const char* path)
{
    static const char fname[] = "mkHashCache()";
    clearHashCache_();
    h_clearTab_(&cache.tab);
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0) {
        if (path != nullptr && errno != ENOENT)
            zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "stat");
        return 0;
    }
    const long long hint = static_cast<long long>(st.st_size) / 40;
    if (h_initTab_(&cache.tab, hint > INT_MAX ? INT_MAX : static_cast<int>(hint)) != 0)
        return 0;
    FILE* fp = std::fopen(path, "r");
    if (fp == nullptr)
        return 0;
    int lineNo = 0;
    bool ok = true;
    for (;;) {
        zrerrno = 0;
        char* line = getNextLineC_(fp, &lineNo, 1);
        if (line == nullptr) {
            ok = zrerrno != ZRE_NO_MEM;
            break;
        }
        if (!loadLine(line, path, lineNo)) {
            ok = false;
            break;
        }
    }
    std::fclose(fp);
    if (ok)
        return 0;
    zrerrno = ZRE_NO_MEM;
    clearHashCache_();
    return -1;
}

void mkHashCache()
{
    if (cache.built)
        return;
    cache.built = 1;
    if (vakModeFlags[0] != 0)
        (void)mirrorParam_(&confEnvParams[ZOR_HOST_CACHE_DISABLE].value, &confEnvParams[VAK_HOST_CACHE_DISABLE].value);
    else
        (void)mirrorParam_(&confEnvParams[VAK_HOST_CACHE_DISABLE].value, &confEnvParams[ZOR_HOST_CACHE_DISABLE].value);
    if (confEnvParams[ZOR_HOST_CACHE_DISABLE].value != nullptr)
        return;
    char path[4096];
    if (!hostsPath(path, sizeof path))
        return;
    (void)loadHashCache_(path);
}

hostent* gethashCacheEnt(const char* name)
{
    if (name == nullptr || cache.tab.slotPtr == nullptr || cache.tab.numEnts == 0)
        return nullptr;
    hEnt* e = h_getEnt_(&cache.tab, name);
    if (e == nullptr)
        return nullptr;
    if (traceOn())
        zr_syslog(LOG_DEBUG, "%s: host %s is in hashCache", "gethashCacheEnt()", name);
    return &static_cast<cacheRecord*>(e->hData)->h;
}

hostent* scanHostsByName_(const char* path, const char* name, const char* fname)
{
    FILE* fp = openForScan(path, fname);
    if (fp == nullptr) {
        if (traceOn())
            zr_syslog(LOG_DEBUG, "%s: failed to open %s", fname, path);
        return nullptr;
    }
    char line[hostentLineMax];
    char* tokens[scanNamesMax + 1];
    int n = 0;
    bool found = false;
    int best = INT32_MAX;
    hostent* answer = nullptr;
    while (scanLine(fp, line, tokens, &n)) {
        bool named = false;
        for (int i = 1; i < n && !named; ++i)
            named = sameHostName_(tokens[i], name) || isInHostRange_(name, tokens[i]);
        if (!named)
            continue;
        const in_addr_t a = inet_addr(tokens[0]);
        const int rank = matchAddrWithZorHostNetFilter(dotted(&a).c_str());
        if (rank == -1)
            continue;
        found = true;
        if (rank < best) {
            best = rank;
            answer = byNameRecord.fill(line, tokens, n, a);
            if (rank == 0)
                break;
        }
    }
    std::fclose(fp);
    if (found) {
        if (traceOn() || commOn())
            zr_syslog(LOG_DEBUG, "%s: set IP address %s for host %s to match ZOR_HOST_NET_FILTER", fname,
                      dotted(answer->h_addr_list[0]).c_str(), answer->h_name);
        return answer;
    }
    if (traceOn())
        zr_syslog(LOG_DEBUG, "%s: host <%s> not in hostfile", fname, name);
    return nullptr;
}

hostent* scanHostsByAddr_(const char* path, const void* addr, const char* fname)
{
    FILE* fp = openForScan(path, fname);
    if (fp == nullptr)
        return nullptr;
    char line[hostentLineMax];
    char* tokens[scanNamesMax + 1];
    int n = 0;
    hostent* answer = nullptr;
    while (answer == nullptr && scanLine(fp, line, tokens, &n)) {
        if (n < 2)
            continue;
        const in_addr_t a = inet_addr(tokens[0]);
        if (std::memcmp(&a, addr, 4) == 0)
            answer = byAddrRecord.fill(line, tokens, n, a);
    }
    std::fclose(fp);
    return answer;
}

hostent* my_gethostbyname(const char* name)
{
    static const char fname[] = "my_gethostbyname()";
    if (traceOn())
        zr_syslog(LOG_DEBUG, "%s: Entering...for %s", fname, name != nullptr ? name : "NULL");
    if (initenv_(nullptr, nullptr) < 0 || name == nullptr)
        return nullptr;
    mkHashCache();
    if (hostent* h = gethashCacheEnt(name))
        return h;
    char path[hostentLineMax];
    if (!hostsPath(path, sizeof path))
        return nullptr;
    return scanHostsByName_(path, name, fname);
}

hostent* my_gethostbyaddr(const void* addr)
{
    if (initenv_(nullptr, nullptr) < 0 || addr == nullptr)
        return nullptr;
    char path[hostentLineMax];
    if (!hostsPath(path, sizeof path))
        return nullptr;
    return scanHostsByAddr_(path, addr, "my_gethostbyaddr");
}

hostent* filteredGetHostByName(const char* name)
{
    static const char fname[] = "filteredGetHostByName()";
    if (execOn() || traceOn())
        zr_syslog(LOG_DEBUG, "%s: Entering ... ", fname);
    hostent* h = name != nullptr ? hostentSys_().getHostByName(name) : nullptr;
    if (h == nullptr)
        return nullptr;
    if (netFilter.empty()) {
        (void)sortHostentByMaskList_(h, zrPreferredIPMasks);
        return h;
    }
    const char* chosen = nullptr;
    int best = INT32_MAX;
    for (int i = 0; h->h_addr_list != nullptr && h->h_addr_list[i] != nullptr; ++i) {
        in_addr in{};
        std::memcpy(&in, h->h_addr_list[i], 4);
        const char* text = inet_ntoa(in);
        if (text == nullptr) {
            zr_syslog(LOG_ERR, "%s: %s() failed.", fname, "inet_ntoa");
            return nullptr;
        }
        const int rank = matchAddrWithZorHostNetFilter(text);
        if (rank == -1)
            continue;
        if (rank < best) {
            best = rank;
            chosen = h->h_addr_list[i];
            if (rank == 0)
                break;
        }
    }
    if (chosen == nullptr) {
        if (commOn())
            zr_syslog(LOG_DEBUG, "%s: host %s does not contain an IP to match ZOR_HOST_NET_FILTER", fname,
                      h->h_name != nullptr ? h->h_name : "");
        return nullptr;
    }
    copyCut(filtered.name, h->h_name);
    int k = 0;
    for (; h->h_aliases != nullptr && h->h_aliases[k] != nullptr && k < filteredAliasMax - 1; ++k) {
        copyCut(filtered.aliasText[k], h->h_aliases[k]);
        filtered.aliases[k] = filtered.aliasText[k];
    }
    filtered.aliases[k] = nullptr;
    std::memcpy(filtered.addr, chosen, 4);
    filtered.addrs[0] = filtered.addr;
    filtered.addrs[1] = nullptr;
    filtered.h.h_name = filtered.name;
    filtered.h.h_aliases = filtered.aliases;
    filtered.h.h_addrtype = AF_INET;
    filtered.h.h_length = 4;
    filtered.h.h_addr_list = filtered.addrs;
    if (commOn())
        zr_syslog(LOG_DEBUG, "%s: set IP address %s for host %s to match ZOR_HOST_NET_FILTER", fname,
                  dotted(filtered.addr).c_str(), filtered.name);
    return &filtered.h;
}

void resetHostentFile_()
{
    clearHashCache_();
    h_clearTab_(&cache.tab);
    std::free(cache.list);
    cache = hashCache{};
    netFilter.clear();
}
