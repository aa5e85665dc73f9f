// Host-name service look-ups: names to addresses and official names, addresses to
// names, the local host's official name, cache refreshes and the list dump. Each
// call is a thin layer over the cache engines getAi and getNi.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log/syslog.h"
#include "naming/nsinstance.h"
#include "naming/sockaddr.h"
#include "naming/syserr.h"
#include "win/lasterror.h"
#include "win/winsock.h"

namespace {

using nsi::copyCut;

// The canonical name of a looked-up list into `buf`, or null when the list or
// its name is missing; the list is freed either way.
char* takeCanonName(addrinfo* list, char* buf, int size)
{
    if (list == nullptr || list->ai_canonname == nullptr) {
        // The list itself may be null here, so ns_freeAddrinfo_ has to accept a null pointer.
        ns_freeAddrinfo_(list);
        return nullptr;
    }
    // The name is part of the list, so it must be copied out before the list is freed.
    copyCut(buf, size, list->ai_canonname);
    ns_freeAddrinfo_(list);
    return buf;
}

// Null counts as a wrong family, so a caller that passes this test may read `sa` without checking
// it again.
bool isInetFamily(const sockaddr* sa)
{
    return sa != nullptr && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6);
}

// The address with its port as text, or "<unknown>".
const char* addrText(const sockaddr* sa, char* buf, int size)
{
    // A null address and one that sockaddr_ntop cannot format end the same way, so the result can
    // go straight into a "%s".
    const char* t = sa != nullptr ? sockaddr_ntop(sa, buf, size, 1) : nullptr;
    return t != nullptr ? t : "<unknown>";
}

// Tests the trace switch before it formats the address, so the look-ups can call it
// unconditionally at little cost. `sa` may be null or of a wrong family, since it is called ahead
// of their own checks.
void traceAddr(nsInstance& ns, const char* fname, const sockaddr* sa)
{
    if (!nsi::trace(ns))
        return;
    char text[64];
    nsi::nsLogf(ns, LOG_DEBUG, "%s: entering...for %s", fname, addrText(sa, text, sizeof text));
}

} // namespace

namespace nsi {

// ns_getAddrinfoByNameEx_, and with `buf` its answer's canonical name alone, read
// from the cache without a copy of the list (the list is then never made; without
// tracing, since the trace shows the list returned).
static addrinfo* byNameOrName(nsInstance& ns, const char* name, int flags, char* buf, int size, char** named)
{
    static const char fname[] = "ns_getAddrinfoByNameEx_";
    if (trace(ns))
        nsLogf(ns, LOG_DEBUG, "%s: entering...for %s", fname, name != nullptr ? name : "NULL");
    // Cleared before the argument check, so a null or empty name returns null with lastError 0 and
    // not with the code of an earlier call.
    ns.lastError = 0;
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    initializeHostCache(ns);
    // The unified name on the stack when it fits (every name the cache keeps does).
    char onStack[nsNameMax + 1];
    // `unified` points either at the stack buffer or at a heap string. The test at the end
    // compares it with `onStack` to decide whether it has to be freed.
    char* unified = onStack;
    const size_t len = std::strlen(name);
    // A result of -1 means the unified name did not go into the stack buffer; unifyOfficialName
    // then builds it on the heap, and this function owns that string.
    if (unifyOfficialNameInto(ns, name, len, onStack, sizeof onStack) == static_cast<size_t>(-1)) {
        unified = unifyOfficialName(ns, name);
        if (unified == nullptr)
            return nullptr;
    }
    addrinfo* result = nullptr;
    // Name-only request: `named` must be a valid pointer whenever `buf` is given. It receives
    // `buf` itself on success and null otherwise, and `result` stays null.
    if (buf != nullptr && !trace(ns)) {
        *named = getAiName_(ns, unified, flags, buf, size) ? buf : nullptr;
    } else {
        result = getAi(ns, unified, flags);
        if (trace(ns)) {
            char heading[nsLogTextMax];
            std::snprintf(heading, sizeof heading, "Address returned for host %s", name);
            dumpAddrinfo(ns, result, fname, LOG_DEBUG2, heading);
        }
        // Reached for a name-only request just when tracing is on. takeCanonName frees the list,
        // so `result` is cleared; otherwise the caller would get a pointer to freed memory.
        if (buf != nullptr) {
            *named = takeCanonName(result, buf, size);
            result = nullptr;
        }
    }
    if (unified != onStack)
        std::free(unified);
    return result;
}

// Asks for the list and not the name, so the null `named` is never written through. The caller
// owns the returned list and releases it with ns_freeAddrinfo_, as ns_isValidHost_ does.
addrinfo* ns_getAddrinfoByNameEx_(nsInstance& ns, const char* name, int flags)
{
    return byNameOrName(ns, name, flags, nullptr, 0, nullptr);
}

// The canonical name of ns_getAddrinfoByNameEx_'s answer in `buf`, or null.
static char* canonNameByName(nsInstance& ns, const char* name, int flags, char* buf, int size)
{
    char* named = nullptr;
    // byNameOrName returns null whenever `buf` is given, so there is no list to free here; the
    // answer comes back through `named`.
    byNameOrName(ns, name, flags, buf, size, &named);
    return named;
}

// Returns `buf` on success and null on failure, so the result is never a separate allocation. The
// flags are 0 here, which leaves the cache in use, unlike the refresh calls.
char* ns_getHostNameByName_(nsInstance& ns, const char* name, char* buf, int size)
{
    if (trace(ns))
        nsLogf(ns, LOG_DEBUG, "%s: entering...for %s", "ns_getHostNameByName_", name != nullptr ? name : "NULL");
    ns.lastError = 0;
    if (name == nullptr || name[0] == '\0' || buf == nullptr || size < 1)
        return nullptr;
    // With the name service switched off, the base flavour takes the name as its own official
    // name: "hostA" comes back as "hostA", with no cache or resolver involved.
    if (ns.flavour == nsFlavour::base && ns.noNameService) {
        copyCut(buf, size, name);
        return buf;
    }
    return canonNameByName(ns, name, 0, buf, size);
}

// Resolves without getAi and without setting up the host cache: the host file is asked first, the
// resolver only if the file has no entry. The canonical name of whichever list was found goes into
// `buf`.
char* ns_getHostNameByNameNoCache_(nsInstance& ns, const char* name, char* buf, int size)
{
    static const char fname[] = "ns_getHostNameByNameNoCache_";
    if (trace(ns))
        nsLogf(ns, LOG_DEBUG, "%s: entering...for %s", fname, name != nullptr ? name : "NULL");
    ns.lastError = 0;
    if (name == nullptr || name[0] == '\0' || buf == nullptr || size < 1)
        return nullptr;
    addrinfo* list = getAiFromZORHostFileByName(ns, name);
    if (list != nullptr) {
        // Only a list from the host file is sorted and unified here. The list goes in by address,
        // so the call may put another one in its place; use `list` only as it stands afterwards.
        sortAndUnify(ns, &list);
    } else {
        list = _getAddrinfoByName_(ns, name);
        if (list == nullptr) {
            if (details(ns))
                nsLogf(ns, LOG_DEBUG, "%s: failed to get address for host %s, %s", fname, name,
                       sysErrorText_(ns.lastError));
            return nullptr;
        }
    }
    return takeCanonName(list, buf, size);
}

// Works in two steps: getNi turns the address into a name, and that name is then looked up forward
// for its canonical name. An address whose name does not resolve forward therefore gives null,
// even though getNi succeeded.
char* ns_getHostNameBySockaddrEx_(nsInstance& ns, const sockaddr* sa, char* buf, int size, int flags)
{
    traceAddr(ns, "ns_getHostNameBySockaddrEx_", sa);
    ns.lastError = 0;
    if (!isInetFamily(sa) || buf == nullptr || size < 1 || initializeHostCache(ns) != 0)
        return nullptr;
    // A loopback address stands for this machine, so it gets the local official name from
    // getmyhostname and not whatever name the address itself is registered under.
    if (sockaddr_isspecial(sa, SOCKADDR_LOOPBACK)) {
        const char* me = getmyhostname(ns);
        if (me == nullptr)
            return nullptr;
        copyCut(buf, size, me);
        return buf;
    }
    char name[nsNameMax + 1];
    if (getNi(ns, sa, name, sizeof name, flags) != 0)
        return nullptr;
    // The same flags go to both steps, so NS_BYPASS_CACHE applies to the forward look-up as well
    // as to the reverse one.
    return canonNameByName(ns, name, flags, buf, size);
}

// Goes from address to official name to list, so the result holds the addresses of the named host,
// which may be more than `sa` alone. For a loopback address it is the list for the local host's
// official name. The caller frees the result.
addrinfo* ns_getAddrinfoBySockaddrEx_(nsInstance& ns, const sockaddr* sa, int flags)
{
    traceAddr(ns, "ns_getAddrinfoBySockaddrEx_", sa);
    ns.lastError = 0;
    if (!isInetFamily(sa))
        return nullptr;
    char name[nsNameMax + 1];
    if (ns_getHostNameBySockaddrEx_(ns, sa, name, sizeof name, flags) == nullptr)
        return nullptr;
    return ns_getAddrinfoByNameEx_(ns, name, flags);
}

// A host is valid when its name resolves to a list through the normal cached look-up. The list
// serves only as proof and is freed at once. Null and empty names give 0 without a look-up.
int ns_isValidHost_(nsInstance& ns, const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return 0;
    addrinfo* list = ns_getAddrinfoByNameEx_(ns, name, 0);
    if (list == nullptr)
        return 0;
    ns_freeAddrinfo_(list);
    return 1;
}

// The local host's official name: the virtual host name, then VIRTUAL_HOSTNAME (read
// on every call), then the name found before, then the system name resolved. A
// failure keeps nothing, so the next call asks again.
const char* getmyhostname(nsInstance& ns)
{
    bool base = ns.flavour == nsFlavour::base;
    if (trace(ns))
        nsLogf(ns, LOG_DEBUG, "%s: entering...", base ? "zr_getmyhostname2" : "getmyhostname");
    ns.lastError = 0;
    // The returned pointers differ in owner and lifetime. This one belongs to the instance and
    // dies when ns_setVirtualHostName_ replaces the name, the next belongs to the environment, and
    // the last is the instance's own buffer. Callers must not free any of them.
    if (ns.virtualMode != 0 && ns.virtualName != nullptr)
        return ns.virtualName;
    if (const char* env = std::getenv("VIRTUAL_HOSTNAME"))
        return env;
    if (ns.myHostName[0] != '\0')
        return ns.myHostName;
    char sysName[nsNameMax + 1];
    if (sys(ns).getHostName(sysName, sizeof sysName) != 0) {
        // Only the base flavour starts Winsock by itself, and only when that was the reason for
        // the failure; it then asks for the name a second time. Any other failure is returned as
        // null.
        if (!base || win::WSAGetLastError() != static_cast<int>(win::WSANOTINITIALISED))
            return nullptr;
        win::WSADATA data;
        if (win::WSAStartup(win::MAKEWORD(2, 2), &data) != 0 || sys(ns).getHostName(sysName, sizeof sysName) != 0)
            return nullptr;
    }
    char official[nsNameMax + 1];
    // The system name may be a short name or an alias, so it is resolved to the official one, and
    // only that is kept. Later calls return the kept name without another look-up.
    if (ns_getHostNameByName_(ns, sysName, official, sizeof official) == nullptr) {
        ns.myHostName[0] = '\0';
        return nullptr;
    }
    copyCut(ns.myHostName, sizeof ns.myHostName, official);
    return ns.myHostName;
}

// A refresh is an ordinary look-up with NS_BYPASS_CACHE. The caller gets a list and has to free
// it, even if only the refresh was wanted.
addrinfo* ns_refreshEntryByName_(nsInstance& ns, const char* name)
{
    if (trace(ns))
        nsLogf(ns, LOG_DEBUG, "%s: entering...for host %s", "ns_refreshEntryByName_", name != nullptr ? name : "NULL");
    return ns_getAddrinfoByNameEx_(ns, name, NS_BYPASS_CACHE);
}

// The family is tested before the call, so a null or foreign address ends here. The bypass flag
// travels through the reverse step and both forward look-ups.
addrinfo* ns_refreshEntryBySockaddr_(nsInstance& ns, const sockaddr* sa)
{
    traceAddr(ns, "ns_refreshEntryBySockaddr_", sa);
    ns.lastError = 0;
    if (!isInetFamily(sa))
        return nullptr;
    return ns_getAddrinfoBySockaddrEx_(ns, sa, NS_BYPASS_CACHE);
}

// Stores the caller's list under its unified canonical name, then answers with a normal look-up of
// that name. The result is thus what the cache engine gives for the name and not `list` itself;
// the caller frees it.
addrinfo* ns_setHostEntry_(nsInstance& ns, const addrinfo* list)
{
    if (trace(ns))
        nsLogf(ns, LOG_DEBUG, "%s: entering...", "ns_setHostEntry_");
    ns.lastError = 0;
    if (list == nullptr || list->ai_canonname == nullptr || list->ai_canonname[0] == '\0' ||
        initializeHostCache(ns) != 0)
        return nullptr;
    char* unified = unifyOfficialName(ns, list->ai_canonname);
    if (unified == nullptr)
        return nullptr;
    putAiInNameCache(ns, unified, list, nullptr, 0);
    // Freed straight after the call, so putAiInNameCache must not hold on to this key pointer.
    std::free(unified);
    return ns_getAddrinfoByNameEx_(ns, list->ai_canonname, 0);
}

// Removes the name's whole entry, with all the lists in its slot. It does not set up the cache:
// without tables there is nothing to delete, and cachesCreated keeps h_getEnt_ off a table that
// does not exist.
void ns_deleteEntryByName_(nsInstance& ns, const char* name)
{
    static const char fname[] = "ns_deleteEntryByName_";
    if (trace(ns))
        nsLogf(ns, LOG_DEBUG, "%s: entering...for host %s", fname, name != nullptr ? name : "NULL");
    if (name == nullptr || name[0] == '\0')
        return;
    hEnt* ent = ns.cachesCreated ? h_getEnt_(&ns.nameCache, name) : nullptr;
    if (ent == nullptr) {
        if (trace(ns))
            nsLogf(ns, LOG_DEBUG, "%s: entry for host %s doesn't exist in cache", fname, name);
        return;
    }
    // The value goes first and its pointer is cleared, so the entry never refers to freed memory
    // while h_rmEnt_ takes it out of the table.
    freeNameCacheValue_(ent->hData);
    ent->hData = nullptr;
    h_rmEnt_(&ns.nameCache, ent);
}

// Asks the host-flags callback again for every cached host whose flags are older
// than the positive lifetime (DHCP mode only).
void ns_updateCache(nsInstance& ns)
{
    if (trace(ns))
        nsLogf(ns, LOG_DEBUG, "%s: entering...", "ns_updateCache");
    ns.lastError = 0;
    // The call with a null host is a probe: -1 means that no callback is set or that it has
    // nothing to offer, and the walk is skipped. The cache is set up first because the tests after
    // it read the table.
    if (initializeHostCache(ns) != 0 || !ns.dhcpEnv || ns.nameCache.numEnts == 0 ||
        callHostFlagsCallback_(ns, nullptr, 86400) == -1)
        return;
    // Read once, so all entries in the walk are judged against, and stamped with, the same time.
    int64_t t = now(ns);
    hWalk walk;
    for (hEnt* ent = h_firstEnt_(&ns.nameCache, &walk); ent != nullptr; ent = h_nextEnt_(&walk)) {
        auto* slot = static_cast<nameCacheSlot*>(ent->hData);
        if (slot == nullptr)
            continue;
        for (int32_t i = 0; i < slot->count; ++i) {
            hostCacheEntry* e = slot->entries[i];
            if (e == nullptr || e->list == nullptr || e->list->ai_canonname == nullptr)
                continue;
            // The sum is formed in 64 bits because `refresh` is a 32-bit time and could overflow.
            // With posTtl 86400 and refresh 1000, an entry is left alone at time 87399 (87400 >
            // 87399) and asked again from 87400 on.
            if (static_cast<int64_t>(e->refresh) + ns.posTtl > t)
                continue;
            int hf = callHostFlagsCallback_(ns, e->list->ai_canonname, ns.posTtl);
            // A failed callback is stored as flags 0, and the time moves on all the same, so a
            // failing host is not asked again until another lifetime has passed.
            e->hostFlags = hf == -1 ? 0 : hf;
            e->refresh = static_cast<int32_t>(t);
        }
    }
}

// Gives the list for an address with its canonical name rewritten to "host", or to "host:port"
// when the port is not the service's usual one. `servicePort` is in network byte order. The caller
// frees the result.
addrinfo* ns_gethostbyport_(nsInstance& ns, const sockaddr* sa, const void* portRecord, int servicePort)
{
    static const char fname[] = "ns_gethostbyport_";
    addrinfo* list = ns_getAddrinfoBySockaddrEx_(ns, sa, 0);
    if (list == nullptr) {
        char text[64];
        nsLogf(ns, LOG_ERR, "%s: ns_getAddrinfoBySockaddr_() failed, for address %s", fname,
               addrText(sa, text, sizeof text));
        return nullptr;
    }
    char host[64];
    const char* canon = list->ai_canonname != nullptr ? list->ai_canonname : "";
    // Whatever follows a colon is dropped, so "web:90" becomes "web" before a port is added. The
    // length is then cut to 63 characters to leave room for the terminator; with a colon and five
    // digits the text still fits its 96 bytes.
    size_t n = std::strcspn(canon, ":");
    if (n > sizeof host - 1)
        n = sizeof host - 1;
    std::memcpy(host, canon, n);
    host[n] = '\0';
    char text[96];
    if (portRecord == nullptr) {
        int port = sockaddr_getport(sa);
        // Both ports are in network order here, so they compare directly and only the printed one
        // is converted. `sa` cannot be null at this point, because the look-up above would have
        // failed.
        if (port != servicePort)
            std::snprintf(text, sizeof text, "%s%s%d", host, ":", ntohs(static_cast<uint16_t>(port)));
        else
            std::snprintf(text, sizeof text, "%s", host);
    } else {
        uint16_t recordPort;
        // The port is the fourth 16-bit value of the record, at byte 6; memcpy avoids any need for
        // the record to be aligned. It is in host order, so the service port is converted before
        // comparing: 80 against a service port of htons(80) gives "host", 8080 gives "host:8080".
        std::memcpy(&recordPort, static_cast<const char*>(portRecord) + 3 * sizeof(uint16_t), sizeof recordPort);
        if (recordPort != ntohs(static_cast<uint16_t>(servicePort)))
            std::snprintf(text, sizeof text, "%s%s%d", host, ":", recordPort);
        else
            std::snprintf(text, sizeof text, "%s", host);
    }
    // The caller's copy with the new name: one block again.
    int oom = 0;
    addrinfo* copy = packAddrinfo_(ns, list, text, &oom);
    // The packed copy stands on its own, so the looked-up list is released whether or not the copy
    // succeeded.
    ns_freeAddrinfo_(list);
    if (copy == nullptr)
        nsLogf(ns, LOG_ERR, "%s: %s() failed", fname, "strdup");
    return copy;
}

// Equal strings count as the same host without any look-up, so this gives 1 even for a name that
// does not resolve. Otherwise both names must resolve, and their official names must match
// exactly; one failed look-up gives 0.
int sameOfficialHostName_(nsInstance& ns, const char* a, const char* b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    if (std::strcmp(a, b) == 0)
        return 1;
    char na[nsNameMax + 1];
    char nb[nsNameMax + 1];
    if (ns_getHostNameByName_(ns, a, na, sizeof na) == nullptr || ns_getHostNameByName_(ns, b, nb, sizeof nb) == nullptr)
        return 0;
    return std::strcmp(na, nb) == 0 ? 1 : 0;
}

// Writes one log line for each node of the list. It does not test the trace switch itself, so the
// caller decides whether to dump, as byNameOrName does.
void dumpAddrinfo(nsInstance& ns, const addrinfo* list, const char* name, int level, const char* heading)
{
    if (name == nullptr)
        name = "dumpAddrinfo";
    if (heading != nullptr)
        nsLogf(ns, level, "%s: %s", name, heading);
    if (list == nullptr) {
        nsLogf(ns, level, "%s: struct addrinfo pointer is NULL", name);
        return;
    }
    for (const addrinfo* n = list; n != nullptr; n = n->ai_next) {
        char text[64] = "";
        // An address that is missing or cannot be formatted is shown as empty, and the buffer is
        // reset in case a failed call left part of a text in it.
        if (n->ai_addr == nullptr || sockaddr_ntop(n->ai_addr, text, sizeof text, 1) == nullptr)
            text[0] = '\0';
        nsLogf(ns, level,
               "%s: ai_flags=<%d> ai_family=<%d> ai_socktype=<%d> ai_protocol=<%d> ai_addrlen=<%d> ai_addr=<%s> "
               "ai_canonname=<%s>",
               name, n->ai_flags, n->ai_family, n->ai_socktype, n->ai_protocol, static_cast<int>(n->ai_addrlen), text,
               n->ai_canonname != nullptr ? n->ai_canonname : "");
    }
}

} // namespace nsi

// --- the base library's public calls on the default instance ----------------------

addrinfo* ns_getAddrinfoByName_(const char* name)
{
    // Flags 0 ask for the normal cached look-up. As with the other list-returning calls below, the
    // caller owns the list.
    return nsi::ns_getAddrinfoByNameEx_(nsDefaultInstance(), name, 0);
}

addrinfo* ns_getAddrinfoByNameEx_(const char* name, int flags)
{
    return nsi::ns_getAddrinfoByNameEx_(nsDefaultInstance(), name, flags);
}

char* ns_getHostNameByName_(const char* name, char* buf, int size)
{
    return nsi::ns_getHostNameByName_(nsDefaultInstance(), name, buf, size);
}

char* ns_getHostNameByNameNoCache_(const char* name, char* buf, int size)
{
    return nsi::ns_getHostNameByNameNoCache_(nsDefaultInstance(), name, buf, size);
}

char* ns_getHostNameBySockaddr_(const sockaddr* sa, char* buf, int size)
{
    return nsi::ns_getHostNameBySockaddrEx_(nsDefaultInstance(), sa, buf, size, 0);
}

char* ns_getHostNameBySockaddrEx_(const sockaddr* sa, char* buf, int size, int flags)
{
    return nsi::ns_getHostNameBySockaddrEx_(nsDefaultInstance(), sa, buf, size, flags);
}

addrinfo* ns_getAddrinfoBySockaddr_(const sockaddr* sa)
{
    return nsi::ns_getAddrinfoBySockaddrEx_(nsDefaultInstance(), sa, 0);
}

addrinfo* ns_getAddrinfoBySockaddrEx_(const sockaddr* sa, int flags)
{
    return nsi::ns_getAddrinfoBySockaddrEx_(nsDefaultInstance(), sa, flags);
}

int ns_isValidHost_(const char* name)
{
    return nsi::ns_isValidHost_(nsDefaultInstance(), name);
}

// The pointer stays the property of the instance or the environment. Copy the name if it has to
// outlive a later change of the virtual name.
const char* zr_getmyhostname2()
{
    return nsi::getmyhostname(nsDefaultInstance());
}

addrinfo* ns_refreshEntryByName_(const char* name)
{
    return nsi::ns_refreshEntryByName_(nsDefaultInstance(), name);
}

addrinfo* ns_refreshEntryBySockaddr_(const sockaddr* sa)
{
    return nsi::ns_refreshEntryBySockaddr_(nsDefaultInstance(), sa);
}

// The caller keeps `list` and gets a second list back, so both have to be released.
addrinfo* ns_setHostEntry_(const addrinfo* list)
{
    return nsi::ns_setHostEntry_(nsDefaultInstance(), list);
}

void ns_deleteEntryByName_(const char* name)
{
    nsi::ns_deleteEntryByName_(nsDefaultInstance(), name);
}

void ns_updateCache()
{
    nsi::ns_updateCache(nsDefaultInstance());
}

addrinfo* ns_gethostbyport_(const sockaddr* sa, const void* portRecord, int servicePort)
{
    return nsi::ns_gethostbyport_(nsDefaultInstance(), sa, portRecord, servicePort);
}

int sameOfficialHostName_(const char* a, const char* b)
{
    return nsi::sameOfficialHostName_(nsDefaultInstance(), a, b);
}

void dumpAddrinfo(const addrinfo* list, const char* name, int level, const char* heading)
{
    nsi::dumpAddrinfo(nsDefaultInstance(), list, name, level, heading);
}
