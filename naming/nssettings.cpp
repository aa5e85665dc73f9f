// Host-name service settings: ns_init_, the setters and getters, the log hand-over,
// the strip-domain list, the teardown, the production system calls and the default
// instance.
#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/log/debug.h"
#include "base/log/syslog.h"
#include "naming/ipmask.h"
#include "naming/nsinstance.h"
#include "naming/reghosts.h"
#include "naming/sockaddr.h"
#include "win/lasterror.h"
#include "win/winsock.h"

namespace {

int prodGetAddrinfo(const char* node, int flags, int family, int sockType, addrinfo** result)
{
    return my_getaddrinfo_(node, -1, flags, family, sockType, result);
}

void prodFreeAddrinfo(addrinfo* list)
{
    // The standard does not define freeaddrinfo for a null list, so null is filtered out here.
    if (list != nullptr)
        freeaddrinfo(list);
}

int prodGetNameinfo(const sockaddr* sa, socklen_t len, char* host, socklen_t hostSize, char* serv,
                    socklen_t servSize, int flags)
{
    return getnameinfo(sa, len, host, hostSize, serv, servSize, flags);
}

// Uses the reentrant look-up, whose strings live in `work`. The name must therefore be copied out
// before returning; it is cut if it does not fit in `size`. Every failure gives -1, and `herr` is
// not passed on.
int prodGetHostByAddr(const void* addr, int len, int family, char* name, int size)
{
    hostent record{};
    hostent* result = nullptr;
    char work[4096];
    int herr = 0;
    if (gethostbyaddr_r(addr, static_cast<socklen_t>(len), family, &record, work, sizeof work, &result,
                        &herr) != 0 ||
        result == nullptr || result->h_name == nullptr)
        return -1;
    std::snprintf(name, static_cast<size_t>(size), "%s", result->h_name);
    return 0;
}

// As on Windows, the host name is known only after Winsock was started.
int prodGetHostName(char* buf, int size)
{
    if (win::wsaStartupCount_() == 0) {
        // getmyhostname looks for exactly this code in the base flavour: it then starts Winsock
        // and calls again.
        win::WSASetLastError(static_cast<int>(win::WSANOTINITIALISED));
        return -1;
    }
    if (gethostname(buf, static_cast<size_t>(size)) != 0) {
        win::setWsaErrorFromErrno(errno);
        return -1;
    }
    // gethostname need not end a name it had to cut, so the last byte is set to zero. `size` must
    // be at least 1.
    buf[size - 1] = '\0';
    return 0;
}

// Whole seconds since the epoch, the unit that the lifetimes are added to.
int64_t prodNow()
{
    return static_cast<int64_t>(std::time(nullptr));
}

const nsSystem productionSystem = {prodGetAddrinfo, prodFreeAddrinfo, prodGetNameinfo,
                                   prodGetHostByAddr, prodGetHostName, prodNow};

// Only the first character counts: "yes" and "Y" switch on, while "no", "1", "true", an empty text
// and null all mean off.
bool switchOn(const char* text)
{
    return text != nullptr && (text[0] == 'y' || text[0] == 'Y');
}

// A decimal lifetime: leading blanks and a sign allowed, reading stops at the first
// non-digit; taken when it is 0 or more and a digit was read, else `old` stays.
int32_t parseLifetime(const char* text, int32_t dflt, int32_t old)
{
    // Null means the option was not given and takes the default; text that cannot be used keeps
    // the value already set. So null gives `dflt`, but "" and "abc" give `old`.
    if (text == nullptr)
        return dflt;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return old;
    int64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + (*p++ - '0');
        // Tested after every digit, so `v` stays far inside 64 bits however long the number is. "
        // +30s" gives 30, while 2147483648 is one too many and keeps `old`.
        if (v > INT32_MAX)
            return old;
    }
    // "-0" is still accepted as 0; "-5" keeps the old value.
    if (negative && v != 0)
        return old;
    return static_cast<int32_t>(v);
}

// Replaces an owned string by a copy of `text`. The old string is freed first, so `text` must not
// point into it. The slot ends up null for a null text or when the copy cannot be allocated.
void replaceText(char** slot, const char* text)
{
    std::free(*slot);
    *slot = text != nullptr ? strdup(text) : nullptr;
}

} // namespace

const nsSystem* nsProductionSystem_()
{
    return &productionSystem;
}

// The instance is created on first use, and the host table operations are wired in exactly once,
// by the initialiser of `wired`. A later change through setRegHostsOps_ is therefore not undone by
// the next call.
nsInstance& nsDefaultInstance()
{
    static nsInstance instance;
    static const bool wired = (instance.regHosts = regHostsCacheOps_(), true);
    (void)wired;
    return instance;
}

void setRegHostsOps_(const nsRegHostsOps* ops)
{
    // Null restores the standard operations, so the default instance is not left without any
    // through this call.
    nsDefaultInstance().regHosts = ops != nullptr ? ops : regHostsCacheOps_();
}

namespace nsi {

const nsSystem& sys(nsInstance& ns)
{
    // An instance may carry its own system calls; without them it uses the production table.
    return ns.sys != nullptr ? *ns.sys : productionSystem;
}

int64_t now(nsInstance& ns)
{
    return sys(ns).now();
}

bool trace(const nsInstance& ns)
{
    return (ns.debugFlags & LC_TRACE) != 0;
}

// A separate bit from the trace switch, so details can be logged without the entry traces.
bool details(const nsInstance& ns)
{
    return (ns.debugFlags & LC_COMM) != 0;
}

void nsLog_(nsInstance& ns, int level, const char* text)
{
    if (ns.logFn != nullptr && text != nullptr && text[0] != '\0')
        ns.logFn(level, text);
}

void nsLogf(nsInstance& ns, int level, const char* fmt, ...)
{
    // Returns before formatting when nobody listens. Longer texts are cut to nsLogTextMax,
    // including the terminator.
    if (ns.logFn == nullptr)
        return;
    char text[nsLogTextMax];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    nsLog_(ns, level, text);
}

// Winsock is started even with null options, because prodGetHostName refuses to answer before
// that. The settings come next, and the name cache is loaded from the host file last, when the
// directory, lifetimes and log function are in place.
void ns_init_(nsInstance& ns, const nsOptions* opts)
{
    win::WSADATA data;
    (void)win::WSAStartup(win::MAKEWORD(2, 2), &data);
    if (opts == nullptr)
        return;
    replaceText(&ns.hostsDir, opts->hostsDir);
    // A missing lifetime falls back to 86400 seconds for found names and 20 for failed ones; a
    // malformed one leaves the current value.
    ns.posTtl = parseLifetime(opts->hostCachePttl, 86400, ns.posTtl);
    ns.negTtl = parseLifetime(opts->hostCacheNttl, 20, ns.negTtl);
    ns.cacheDisable = switchOn(opts->hostCacheDisable) ? 1 : 0;
    ns.dhcpEnv = switchOn(opts->dhcpEnv) ? 1 : 0;
    (void)setStripDomains_(ns, opts->stripDomains);
    // Only bit 0 is changed, so other preference bits in the field survive.
    if (switchOn(opts->preferDualStack))
        ns.familyPref |= 1;
    else
        ns.familyPref &= ~1;
    replaceText(&ns.maskText, opts->preferredIpMask);
    ns.logFn = opts->logFn;
    ns.debugFlags = opts->debugFlags;
    // A malformed mask is dropped, so a non-null maskText has passed the check. Only the base
    // flavour records the message, a string literal that must not be freed.
    if (ns.maskText != nullptr && checkPreferredIPMask_(ns.maskText) != 0) {
        if (ns.flavour == nsFlavour::base)
            ns.invalidSetting = "VAK_PREFERRED_IP_MASK is malformed/not valid";
        std::free(ns.maskText);
        ns.maskText = nullptr;
    }
    if (ns.flavour == nsFlavour::base) {
        // The work directory and the cache switch are set before initTable runs, so the table code
        // can rely on them.
        replaceText(&ns.workDir, opts->workDir);
        ns.regHostsCache = switchOn(opts->regHostsCache) ? 1 : 0;
        if (ns.regHosts != nullptr && ns.regHosts->initTable != nullptr)
            ns.regHosts->initTable();
    }
    makeNameCacheFromZORHostFile(ns);
}

void ns_logIPv6Options(nsInstance& ns)
{
    if (trace(ns))
        nsLogf(ns, LOG_DEBUG,
               "%s: preferDualStack = <%d> hostCacheDisable = <%d> dhcpEnv =<%d> hostCachePttl = <%d> "
               "hostCacheNttl = <%d>",
               "ns_logIPv6Options", ns.familyPref & 1, ns.cacheDisable, ns.dhcpEnv, ns.posTtl, ns.negTtl);
}

// The mode alone is not enough: getmyhostname uses the virtual name only when the mode is non-zero
// and the name is not null. Replacing the name invalidates a pointer that getmyhostname returned
// earlier.
void ns_setVirtualHostName_(nsInstance& ns, int mode, const char* name)
{
    ns.virtualMode = mode;
    replaceText(&ns.virtualName, name);
}

// With no callback set the answer is -1, the same value that ns_updateCache treats as a failure,
// so callers need no separate test.
int callHostFlagsCallback_(nsInstance& ns, const char* host, int lifetime)
{
    if (ns.hostFlagsFn == nullptr)
        return -1;
    return ns.hostFlagsFn(host, lifetime);
}

int ns_isDhcpEnv_(nsInstance& ns)
{
    // The cache is set up before the flag is read, so the answer reflects whatever that set-up
    // leaves in it.
    initializeHostCache(ns);
    return ns.dhcpEnv;
}

// Encodes "a.com:b.com" as 5 "a.com" 5 "b.com" 0. A domain the signed length byte
// cannot carry (over 127 characters) is left out of the list.
int setStripDomains_(nsInstance& ns, const char* text)
{
    // The old list goes first, so a failed allocation leaves no list at all and returns 0. Null
    // text also clears the list but counts as success.
    std::free(ns.stripList);
    ns.stripList = nullptr;
    if (text == nullptr)
        return 1;
    size_t len = std::strlen(text);
    // Each domain needs one length byte, and the colon before it makes room for that; the first
    // domain has no colon, and the end needs a zero, hence two extra bytes. "a.com:b.com" has 11
    // characters and encodes to 6 + 6 + 1 = 13.
    char* list = static_cast<char*>(std::malloc(len + 2));
    if (list == nullptr)
        return 0;
    size_t out = 0;
    const char* p = text;
    while (*p != '\0') {
        // Runs of colons are skipped, so no empty domain is written; its length byte of 0 would
        // end the list early.
        while (*p == ':')
            ++p;
        if (*p == '\0')
            break;
        const char* start = p;
        while (*p != '\0' && *p != ':')
            ++p;
        size_t n = static_cast<size_t>(p - start);
        // `p` already stands behind the domain, so the loop simply goes on with the next one.
        if (n > 127)
            continue;
        list[out++] = static_cast<char>(n);
        std::memcpy(list + out, start, n);
        out += n;
    }
    list[out] = 0;
    ns.stripList = list;
    return 1;
}

// Returns a malloc'd copy of the encoded list, which the caller frees, or null when there is no
// list or no memory.
char* ns_getStripDomains_(nsInstance& ns)
{
    if (ns.stripList == nullptr)
        return nullptr;
    size_t n = 0;
    // Hops from length byte to length byte until the closing zero. For 5 "a.com" 5 "b.com" 0, `n`
    // goes 0, 6, 12, and 13 bytes are copied with the zero.
    while (ns.stripList[n] != 0)
        n += 1 + static_cast<unsigned char>(ns.stripList[n]);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy != nullptr)
        std::memcpy(copy, ns.stripList, n + 1);
    return copy;
}

// The name is stored before the check, so the check runs with the new name in place. Gives 1 only
// when checkModified reports exactly 1.
int ns_setClusterName_(nsInstance& ns, const char* name)
{
    replaceText(&ns.clusterName, name);
    if (ns.regHosts != nullptr && ns.regHosts->checkModified != nullptr)
        return ns.regHosts->checkModified() == 1 ? 1 : 0;
    return 0;
}

int ns_freeCache_(nsInstance& ns)
{
    // The tables are released only if they were created, and the flag is cleared below, so a
    // second call does not free them again. Only the name table is given a function to free its
    // values.
    if (ns.cachesCreated) {
        h_freeTab_(&ns.nameCache, freeNameCacheValue_);
        h_freeTab_(&ns.addrCache, nullptr);
    }
    arenaFree_(ns.preload);
    if (ns.regHosts != nullptr && ns.regHosts->freeTable != nullptr)
        ns.regHosts->freeTable();
    ns.cachesCreated = 0;
    return 0;
}

int ns_freeSettings_(nsInstance& ns)
{
    std::free(ns.hostsDir);
    ns.hostsDir = nullptr;
    std::free(ns.workDir);
    ns.workDir = nullptr;
    return 0;
}

// Puts the instance back to its initial state but keeps its flavour, system calls and host table
// operations. The cache is freed while regHosts is still set, since ns_freeCache_ calls through
// it.
void resetInstance_(nsInstance& ns)
{
    ns_freeCache_(ns);
    ns_freeSettings_(ns);
    // These pointers are not cleared one by one, because the assignment below overwrites the whole
    // instance.
    std::free(ns.stripList);
    std::free(ns.maskText);
    std::free(ns.clusterName);
    std::free(ns.virtualName);
    nsFlavour flavour = ns.flavour;
    const nsSystem* s = ns.sys;
    const nsRegHostsOps* r = ns.regHosts;
    ns = nsInstance{};
    ns.flavour = flavour;
    ns.sys = s;
    ns.regHosts = r;
}

} // namespace nsi

// --- the base library's public calls on the default instance ----------------------

void ns_init_(const nsOptions* opts) { nsi::ns_init_(nsDefaultInstance(), opts); }
// Takes effect at once for the default instance; null turns logging off. A later ns_init_ with
// options replaces it by the function given there.
void ns_setLogCallback_(nsLogFn fn) { nsDefaultInstance().logFn = fn; }
void nsLog_(int level, const char* text) { nsi::nsLog_(nsDefaultInstance(), level, text); }
void ns_setDebugFlags_(int flags) { nsDefaultInstance().debugFlags = flags; }
void ns_logIPv6Options() { nsi::ns_logIPv6Options(nsDefaultInstance()); }
int ns_getLastError_() { return nsDefaultInstance().lastError; }
const char* ns_getInvalidSetting_() { return nsDefaultInstance().invalidSetting; }
void ns_setVirtualHostName_(int mode, const char* name)
{
    nsi::ns_setVirtualHostName_(nsDefaultInstance(), mode, name);
}
// Can only switch the name service off, as it takes no argument to switch it on again.
void ns_setNoNameService_() { nsDefaultInstance().noNameService = 1; }
int ns_getNoNameService_() { return nsDefaultInstance().noNameService; }
void ns_setUseNameCache_(int on) { nsDefaultInstance().useNameCache = on; }
int ns_getUseNameCache_() { return nsDefaultInstance().useNameCache; }
void ns_setHostFlagsCallback_(nsHostFlagsFn fn) { nsDefaultInstance().hostFlagsFn = fn; }
int callHostFlagsCallback_(const char* host, int lifetime)
{
    return nsi::callHostFlagsCallback_(nsDefaultInstance(), host, lifetime);
}
int ns_isDhcpEnv_() { return nsi::ns_isDhcpEnv_(nsDefaultInstance()); }
int setStripDomains_(const char* text) { return nsi::setStripDomains_(nsDefaultInstance(), text); }
// The result is a copy in the encoded length-byte form, not the colon-separated text, and the
// caller frees it.
char* ns_getStripDomains_() { return nsi::ns_getStripDomains_(nsDefaultInstance()); }
int ns_setClusterName_(const char* name) { return nsi::ns_setClusterName_(nsDefaultInstance(), name); }
int ns_freeCache_() { return nsi::ns_freeCache_(nsDefaultInstance()); }
int ns_freeSettings_() { return nsi::ns_freeSettings_(nsDefaultInstance()); }
