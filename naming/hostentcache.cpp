// Older host-entry layer, upper half: the 6000-slot name-service cache and its
// public calls. Every look-up walks the slots linearly; a miss finds its
// replacement slot (the oldest lastUse, the lowest index among equals) in the
// same walk.
#include "naming/hostentcache.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "naming/hostentfile.h"
#include "naming/ipmask.h"
#include "naming/ns.h"

namespace {

// State shared by the whole layer. initHostNSCache allocates `slots` and fixes the expiry mode on
// the first look-up; after that the finds read the slots, and the load, store and clear steps
// change them in place. A slot whose h_name is null is free, whatever its other fields hold.
struct cacheState {
    hostNSCacheEnt* slots = nullptr;
    int count = 0;
    int expiry = 0;       // normal expiry
    // Expiry for hosts whose flags have neither bit 1 nor bit 8; 0 in DHCP mode, so such entries
    // age out at once.
    int dhcpExpiry = 0;
    int dhcp = 0;
    // Clock value of the last completed flags refresh; 0 means none has been done.
    int64_t lastFlagsUpdate = 0;
    hostNSFlagsFn flagsFn = nullptr;
};
cacheState st;

// Filled by the first successful getMyHostOfficialName_; an empty string means not yet known.
char myOfficialName[hostNSNameMax];

bool traceOn() { return (zrDebugClass & LC_TRACE) != 0; }

// Clock value cut to 32 bits, the form in which loadTime and lastUse are set here.
int32_t now32() { return static_cast<int32_t>(hostentSys_().now()); }

// `addr` must point to four address bytes in network order and must not be null; callers test for
// null first.
std::string dotted(const void* addr)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, addr, text, sizeof text);
    return text;
}

// Covers both a null address array and an array holding only its null terminator, as built for
// DHCP clients without an address.
bool hasAddress(const hostent& h) { return h.h_addr_list != nullptr && h.h_addr_list[0] != nullptr; }

// Either the caller's option or the mere presence of DISABLE_HNAME_SERVER, even with an empty
// value, limits a look-up to the layer's own my_gethostby* sources.
bool resolverAllowed(int options)
{
    return (options & HNS_NO_RESOLVER) == 0 && std::getenv("DISABLE_HNAME_SERVER") == nullptr;
}

// The layer's own unification of an official name: a heap copy with the first
// matching strip-domain suffix (of the copy initenv_ keeps for this layer) cut
// with its dot, lower-cased. Null with zrerrno 23.
char* unifyOfficialName(const char* name)
{
    char* copy = name != nullptr ? strdup(name) : nullptr;
    if (copy == nullptr) {
        zr_syslog(LOG_ERR, "%s: strdup for hname failed", "unifyOfficialName");
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    const size_t len = std::strlen(copy);
    // The list is a run of length-prefixed domains ended by a zero length byte. Reading the length
    // as unsigned keeps lengths above 127 positive.
    for (const char* p = zrStripDomainsCopy; p != nullptr && *p != 0;) {
        const size_t dl = static_cast<unsigned char>(*p);
        const char* domain = p + 1;
        p = domain + dl;
        // A domain as long as the whole name is skipped, so a host called just "example.com" is
        // not cut away.
        if (dl >= len || strncasecmp(copy + len - dl, domain, dl) != 0)
            continue;
        // With "hostA.eng.example.com" (21 characters) and "example.com" (11), cut starts at 10,
        // moves back to 9 over the dot, and "hostA.eng" remains, later lower-cased to "hosta.eng".
        size_t cut = len - dl;
        if (cut > 0 && copy[cut - 1] == '.')
            --cut;
        copy[cut] = '\0';
        break;
    }
    for (char* c = copy; *c != '\0'; ++c)
        *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    return copy;
}

// Tells whether a used slot answers to `name`, by its official name or by an alias. An alias
// containing '[' is also tried as a host range, so one slot can answer for many names.
bool slotNamed(const hostNSCacheEnt& s, const char* name)
{
    if (sameHostName_(s.h.h_name, name))
        return true;
    for (char** a = s.h.h_aliases; a != nullptr && *a != nullptr; ++a) {
        if (sameHostName_(*a, name) || (std::strchr(*a, '[') != nullptr && isInHostRange_(name, *a)))
            return true;
    }
    return false;
}

// Compares the slot's own h_length bytes of each address with `addr`. A length of 0 has to be
// refused, since a comparison of no bytes would match every address.
bool slotHolds(const hostNSCacheEnt& s, const void* addr)
{
    const int len = s.h.h_length;
    if (len <= 0 || len > 4)
        return false;   // only IPv4 addresses are asked for
    for (char** a = s.h.h_addr_list; a != nullptr && *a != nullptr; ++a) {
        if (std::memcmp(*a, addr, static_cast<size_t>(len)) == 0)
            return true;
    }
    return false;
}

// Frees the parts of a hostent the cache owns (any of them may be null).
void freeParts(hostent& h)
{
    // The arrays are walked up to their null terminator, so a partly filled array is freed
    // correctly as long as it was zeroed when allocated.
    for (char** a = h.h_addr_list; a != nullptr && *a != nullptr; ++a)
        std::free(*a);
    std::free(h.h_addr_list);
    for (char** a = h.h_aliases; a != nullptr && *a != nullptr; ++a)
        std::free(*a);
    std::free(h.h_aliases);
    std::free(h.h_name);
    // Clearing the pointers marks the slot free and makes a second call on the same hostent
    // harmless.
    h.h_addr_list = nullptr;
    h.h_aliases = nullptr;
    h.h_name = nullptr;
}

// The walk of both finds: `matches` tells whether a used slot is the one asked for.
template <class Match>
int findSlot(Match matches, int* found, int* oldest, int* freeIdx)
{
    // Returns 0 for a hit (only *found is set), 1 for a miss with a free slot, 2 for a miss with
    // every slot in use, and 3 when no slot is in use. Example: slots 0, 1 and 3 used with lastUse
    // 50, 20 and 20, slot 2 free: a miss gives oldest 1, freeIdx 2 and result 1.
    int old = -1;
    int freeSlot = -1;
    for (int i = 0; i < st.count; ++i) {
        const hostNSCacheEnt& s = st.slots[i];
        // Free slots are passed over before `matches` is called, so the matchers may rely on a
        // non-null official name.
        if (s.h.h_name == nullptr) {
            if (freeSlot < 0)
                freeSlot = i;
            continue;
        }
        // The strict comparison keeps the lowest index among slots with equal lastUse.
        if (old < 0 || s.lastUse < st.slots[old].lastUse)
            old = i;
        if (matches(s)) {
            *found = i;
            return 0;
        }
    }
    // No used slot was seen, so index 0 serves for both answers.
    if (old < 0) {
        *oldest = 0;
        *freeIdx = 0;
        return 3;
    }
    *oldest = old;
    *freeIdx = freeSlot;
    return freeSlot < 0 ? 2 : 1;
}

// Decides whether a cached entry must be loaded again. HNS_RELOAD forces it; in DHCP mode age
// counts only when the caller passes HNS_DHCP_RELOAD; otherwise age alone decides. Example in DHCP
// mode: an entry with flags 2 loaded at 1000 and asked for at 1001 has age 1, above the expiry of
// 0, so it is reloaded with HNS_DHCP_RELOAD and served from the cache without it.
bool reloadDue(const hostNSCacheEnt& s, int options, int32_t t)
{
    const int expiry = (s.hostFlags & (1 | 8)) != 0 ? st.expiry : st.dhcpExpiry;
    // Widened to 64 bits so that the subtraction cannot overflow.
    const int64_t age = static_cast<int64_t>(t) - s.loadTime;
    if ((options & HNS_RELOAD) != 0)
        return true;
    if (st.dhcp)
        return (options & HNS_DHCP_RELOAD) != 0 && age > expiry;
    return age > expiry;
}

void exitTrace(const char* fname, int level, const hostNSCacheEnt* s)
{
    if (!traceOn())
        return;
    if (s == nullptr)
        zr_syslog(level, "%s: Exit this routine, hostNSCacheEntP = NULL", fname);
    else if (hasAddress(s->h))
        zr_syslog(level, "%s: Exit this routine, official = %s, addr = %s", fname, s->h.h_name,
                  dotted(s->h.h_addr_list[0]).c_str());
    else
        zr_syslog(level, "%s: Exit this routine, official = %s, addr = NULL", fname, s->h.h_name);
}

// A copy of `h` with `addr` appended to its addresses (the parts shared, the
// address array its own); false when memory runs out.
bool withAddress(const hostent* h, const void* addr, hostent* out, char* block, char*** arr)
{
    // The new array needs n + 2 entries: the n old pointers, the added one and the null
    // terminator, which calloc leaves in place.
    int n = 0;
    while (h->h_addr_list != nullptr && h->h_addr_list[n] != nullptr)
        ++n;
    *arr = static_cast<char**>(std::calloc(static_cast<size_t>(n) + 2, sizeof(char*)));
    if (*arr == nullptr)
        return false;
    for (int i = 0; i < n; ++i)
        (*arr)[i] = h->h_addr_list[i];
    // `block` is the caller's storage and `out` points into it, so it must live until the record
    // has been copied. The caller frees only the array, as the other parts still belong to `h`.
    std::memcpy(block, addr, 4);
    (*arr)[n] = block;
    *out = *h;
    out->h_addrtype = AF_INET;
    out->h_length = 4;
    out->h_addr_list = *arr;
    return true;
}

} // namespace

// Both look-ups call this, and it does nothing while the slots exist. The DHCP setting is read
// only when the slots are allocated, so a later change of it has no effect until the cache has
// been freed and built again.
int initHostNSCache()
{
    if (st.slots != nullptr)
        return 0;
    st.expiry = hostNSExpiry;
    if (confEnvParams[ZOR_DHCP_ENV].value != nullptr) {
        st.dhcpExpiry = 0;
        st.dhcp = 1;
        if (traceOn())
            zr_syslog(LOG_DEBUG, "%s: Enable DHCP support", "initHostNSCache");
    } else {
        st.dhcpExpiry = hostNSExpiry;
        st.dhcp = 0;
    }
    // The zeroed memory is what makes all slots start out free, with a null h_name.
    st.slots = static_cast<hostNSCacheEnt*>(std::calloc(hostNSCacheSize, sizeof(hostNSCacheEnt)));
    if (st.slots == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    st.count = hostNSCacheSize;
    return 0;
}

// Result codes and output values are those of findSlot; `name` must not be null.
int findHostNSEntByName_(const char* name, int* found, int* oldest, int* freeIdx)
{
    return findSlot([name](const hostNSCacheEnt& s) { return slotNamed(s, name); }, found, oldest, freeIdx);
}

// Looks for an IPv4 address, with the result codes of findSlot; the first matching slot in index
// order wins.
int findHostNSEntByAddr_(const void* addr, int* found, int* oldest, int* freeIdx)
{
    return findSlot([addr](const hostNSCacheEnt& s) { return slotHolds(s, addr); }, found, oldest, freeIdx);
}

// Puts `record` into the slot picked by a find that missed: the oldest for result 2, slot 0 for
// result 3, the free one for result 1. The heap parts move to the slot and `record` is emptied, so
// the caller must not free them. An empty record gives the caller a cleared slot to fill.
hostNSCacheEnt* storeHostNSCacheEnt_(hostNSCacheEnt* record, int result, int oldest, int freeIdx)
{
    int idx = result == 2 ? oldest : result == 3 ? 0 : freeIdx;
    if (idx < 0 || idx >= st.count)
        idx = 0;
    hostNSCacheEnt* slot = &st.slots[idx];
    clearHostNSCacheEnt_(slot);
    *slot = *record;
    *record = hostNSCacheEnt{};
    return slot;
}

// The official name decides whether there is anything to free. Flags and times stay as they were,
// which does no harm because a slot without a name counts as free.
void clearHostNSCacheEnt_(hostNSCacheEnt* slot)
{
    if (slot == nullptr || slot->h.h_name == nullptr)
        return;
    freeParts(slot->h);
}

// Deep copy of `record` into the slot's hostent; flags and times are left to the caller. The old
// parts are overwritten without being freed, so the slot must be cleared first. On failure
// everything copied so far is released and the slot is left free.
int copyHostentToCacheEnt_(hostNSCacheEnt* slot, const hostent* record)
{
    hostent& h = slot->h;
    h = hostent{};
    h.h_name = strdup(record->h_name != nullptr ? record->h_name : "");
    bool ok = h.h_name != nullptr && record->h_length >= 0;
    if (ok && record->h_aliases != nullptr) {
        int n = 0;
        while (record->h_aliases[n] != nullptr)
            ++n;
        // The extra zeroed entry ends the list, and it also lets freeParts stop at the first
        // missing string if a copy fails halfway.
        h.h_aliases = static_cast<char**>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
        ok = h.h_aliases != nullptr;
        for (int i = 0; ok && i < n; ++i)
            ok = (h.h_aliases[i] = strdup(record->h_aliases[i])) != nullptr;
    }
    h.h_addrtype = record->h_addrtype;
    h.h_length = record->h_length;
    if (ok && record->h_addr_list != nullptr) {
        int n = 0;
        while (record->h_addr_list[n] != nullptr)
            ++n;
        h.h_addr_list = static_cast<char**>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
        ok = h.h_addr_list != nullptr;
        const size_t len = static_cast<size_t>(record->h_length);
        for (int i = 0; ok && i < n; ++i) {
            // malloc(0) may return null, which would read as a failure here, so at least one byte
            // is asked for.
            h.h_addr_list[i] = static_cast<char*>(std::malloc(len > 0 ? len : 1));
            ok = h.h_addr_list[i] != nullptr;
            if (ok)
                std::memcpy(h.h_addr_list[i], record->h_addr_list[i], len);
        }
    }
    if (ok)
        return 0;
    freeParts(h);
    return -1;
}

// Replaces the slot's content with a copy of `record` under its unified official name. A failure
// to unify leaves the slot untouched, while a failed copy leaves it free; callers tell the two
// apart by h_name. `record` must not point into the slot itself, because the slot is cleared
// before the copy is made.
int fillHostNSCacheEnt_(const hostent* record, hostNSCacheEnt* slot)
{
    char* unified = unifyOfficialName(record->h_name);
    if (unified == nullptr)
        return -1;
    int flags;
    // Has to come before the clearing, which frees the old name. An unchanged name keeps its flags
    // and spares the callback; otherwise the callback is asked, and its -1 becomes 0.
    if (slot->h.h_name != nullptr && std::strcmp(slot->h.h_name, unified) == 0) {
        flags = slot->hostFlags;
    } else {
        flags = callHostNSFlagsCallback_(unified, -1);
        if (flags == -1)
            flags = 0;
    }
    clearHostNSCacheEnt_(slot);
    slot->hostFlags = flags;
    slot->lastUse = slot->loadTime = now32();
    if (copyHostentToCacheEnt_(slot, record) < 0) {
        zrerrno = ZRE_NO_MEM;
        std::free(unified);
        return -1;
    }
    // The copy carries the record's own spelling of the name; the unified one takes its place and
    // now belongs to the slot.
    std::free(slot->h.h_name);
    slot->h.h_name = unified;
    return 0;
}

// Builds an entry for a known host that has no address now. On success `record` owns `name`, which
// must come from the heap; on failure `name` remains the caller's to free.
int makeHostNSEntWithoutAddr_(char* name, int flags, hostNSCacheEnt* record)
{
    // Both lists are allocated with just their null terminator, so they are empty rather than
    // null.
    auto** addrs = static_cast<char**>(std::calloc(1, sizeof(char*)));
    auto** aliases = static_cast<char**>(std::calloc(1, sizeof(char*)));
    if (addrs == nullptr || aliases == nullptr) {
        std::free(addrs);
        std::free(aliases);
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    record->h.h_name = name;
    record->h.h_aliases = aliases;
    record->h.h_addrtype = AF_INET;
    record->h.h_length = 4;
    record->h.h_addr_list = addrs;
    record->hostFlags = flags;
    record->loadTime = record->lastUse = now32();
    return 0;
}

// Without a callback the answer is -1, which callers treat as "no flags known".
int callHostNSFlagsCallback_(const char* name, int lifetime)
{
    return st.flagsFn != nullptr ? st.flagsFn(name, lifetime) : -1;
}

// Reads 0 until initHostNSCache has run, since that is where the mode is set.
int isHostNSDhcpEnv_()
{
    return st.dhcp;
}

// Renews the flags of all used slots, in DHCP mode only and at most once per hostNSExpiry.
void updateHostNSCacheFlags_()
{
    if (!st.dhcp)
        return;
    const int64_t t = hostentSys_().now();
    if (st.lastFlagsUpdate != 0 && t - st.lastFlagsUpdate < hostNSExpiry)
        return;
    // The callback is first called with a null name. If it answers -1, neither the slots nor the
    // time of the last refresh change, so the next call tries again.
    if (callHostNSFlagsCallback_(nullptr, hostNSExpiry) == -1)
        return;
    for (int i = 0; i < st.count; ++i) {
        if (st.slots[i].h.h_name != nullptr)
            st.slots[i].hostFlags = callHostNSFlagsCallback_(st.slots[i].h.h_name, hostNSExpiry);
    }
    st.lastFlagsUpdate = t;
}

// Frees the slots and everything they own, so hostents and names handed out earlier become
// invalid. The DHCP mode, the flags callback and the time of the last flags refresh are kept; the
// next look-up allocates a new cache.
int freeHostNSCache()
{
    for (int i = 0; i < st.count; ++i)
        clearHostNSCacheEnt_(&st.slots[i]);
    std::free(st.slots);
    st.slots = nullptr;
    st.count = 0;
    st.expiry = 0;
    st.dhcpExpiry = 0;
    return 0;
}

// Asks my_gethostbyname first and the resolver only when that has no answer and it is allowed. The
// slot is not touched until an answer exists, so a host that is not found leaves an old entry
// usable.
int loadHostEntByName(const char* name, int options, hostNSCacheEnt* slot)
{
    static const char fname[] = "loadHostEntByName";
    if (traceOn())
        zr_syslog(LOG_DEBUG3, "%s: Enter this routine, load hostent for host <%s>", fname, name);
    hostent* h = my_gethostbyname(name);
    if (h == nullptr && resolverAllowed(options)) {
        if (traceOn())
            zr_syslog(LOG_DEBUG1, "%s: Calling getHostByNamer_(%s) ...", fname, name);
        h = filteredGetHostByName(name);
    }
    if (h != nullptr)
        return fillHostNSCacheEnt_(h, slot);
    zrerrno = ZRE_BAD_HOST;
    return -1;
}

// Loads in two steps: address to name, then that name forward to its full record, which is what
// gets cached. When either step finds nothing, the result is ZRE_BAD_HOST and the slot keeps its
// old content.
int loadHostEntByAddr(const void* addr, int options, hostNSCacheEnt* slot)
{
    static const char fname[] = "loadHostEntByAddr";
    const std::string text = dotted(addr);
    if (traceOn())
        zr_syslog(LOG_DEBUG, "%s: Enter this routine, load hostent for host <%s>", fname, text.c_str());
    hostent* h = my_gethostbyaddr(addr);
    if (h == nullptr && resolverAllowed(options)) {
        if (traceOn())
            zr_syslog(LOG_DEBUG, "%s: Calling gethostbyaddr(%s) ...", fname, text.c_str());
        h = hostentSys_().getHostByAddr(addr, 4, AF_INET);
        if (h != nullptr)
            (void)sortHostentByMaskList_(h, zrPreferredIPMasks);
    }
    if (h == nullptr) {
        zrerrno = ZRE_BAD_HOST;
        return -1;
    }
    // The reverse answer is copied before the forward look-up, so nothing later depends on `h`;
    // resolver calls may reuse their result storage.
    hostNSCacheEnt tmp{};
    if (fillHostNSCacheEnt_(h, &tmp) < 0)
        return -1;
    hostent* fwd = my_gethostbyname(tmp.h.h_name);
    if (fwd == nullptr && resolverAllowed(options)) {
        if (traceOn())
            zr_syslog(LOG_DEBUG, "%s: Calling filteredGetHostByname(%s) ...", fname, tmp.h.h_name);
        fwd = filteredGetHostByName(tmp.h.h_name);
    }
    if (fwd == nullptr) {
        clearHostNSCacheEnt_(&tmp);
        zrerrno = ZRE_BAD_HOST;
        return -1;
    }
    // Putting the reverse entry in the slot first lets the final fill reuse its flags when the
    // forward record unifies to the same name, without asking the callback again.
    clearHostNSCacheEnt_(slot);
    *slot = tmp;
    // The forward record may not list the address that was asked for. It is then added, because
    // otherwise the next findHostNSEntByAddr_ for this address would miss the entry just cached.
    bool holds = false;
    for (char** a = fwd->h_addr_list; a != nullptr && *a != nullptr && !holds; ++a)
        holds = std::memcmp(*a, addr, 4) == 0;
    if (holds)
        return fillHostNSCacheEnt_(fwd, slot);
    hostent copy{};
    char block[4];
    char** arr = nullptr;
    // When there is no memory for the longer list, the forward record is cached without the added
    // address.
    if (!withAddress(fwd, addr, &copy, block, &arr))
        return fillHostNSCacheEnt_(fwd, slot);
    const int rc = fillHostNSCacheEnt_(&copy, slot);
    // Only the array is freed; the slot has its own copies, and the addresses still belong to
    // `fwd`.
    std::free(arr);
    return rc;
}

// Finds or loads the entry for a name. The result points into the cache and must not be freed; a
// later reload or replacement can change what it holds. With HNS_NO_RESOLVE nothing is loaded: a
// hit is returned whatever its age, and a miss yields an emptied slot without a name.
hostNSCacheEnt* getHostNSEntByName(const char* name, int options)
{
    static const char fname[] = "getHostNSEntByName";
    if (traceOn())
        zr_syslog(LOG_DEBUG3, "%s: Enter this routine, hostName = %s, options = %d", fname,
                  name != nullptr ? name : "NULL", options);
    if (name == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        zr_syslog(LOG_ERR, "%s Exiting: hostName == NULL, %M", fname);
        return nullptr;
    }
    if (initHostNSCache() < 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed. %M.", fname, "initHostNSCache");
        return nullptr;
    }
    int found = 0, oldest = 0, freeIdx = 0;
    const int rc = findHostNSEntByName_(name, &found, &oldest, &freeIdx);
    hostNSCacheEnt* result = nullptr;
    if (rc == 0) {
        hostNSCacheEnt* slot = &st.slots[found];
        const int32_t t = now32();
        result = slot;
        if ((options & HNS_NO_RESOLVE) != 0) {
            slot->lastUse = t;
        } else if (!reloadDue(*slot, options, t) || loadHostEntByName(name, options, slot) == 0) {
            // Reached after a fresh hit or a successful reload. When a reload fails but the old
            // entry survives, that entry is still returned with its times unchanged, so the next
            // call that finds it due tries again.
            slot->lastUse = t;
        } else if (slot->h.h_name == nullptr) {
            result = nullptr;   // filling ran out of memory: the slot is left free
        }
    } else {
        hostNSCacheEnt record{};
        if ((options & HNS_NO_RESOLVE) != 0) {
            result = storeHostNSCacheEnt_(&record, rc, oldest, freeIdx);
        } else if (loadHostEntByName(name, options, &record) == 0) {
            // The record is loaded outside the cache and stored only on success, so a failed
            // look-up evicts nothing.
            result = storeHostNSCacheEnt_(&record, rc, oldest, freeIdx);
        } else if (zrerrno == ZRE_BAD_HOST && st.dhcp) {
            char* unified = unifyOfficialName(name);
            if (unified != nullptr) {
                // An unresolvable name is still cached in DHCP mode if the callback's flags have
                // bit 2 set and bit 8 clear. Flags 2 or 3 qualify; 10 (8 + 2) does not. The entry
                // has no address, and `unified` passes to it, being freed here only when no entry
                // is made.
                const int hf = callHostNSFlagsCallback_(unified, hostNSExpiry);
                if (hf != -1 && (hf & 2) != 0 && (hf & 8) == 0 &&
                    makeHostNSEntWithoutAddr_(unified, hf, &record) == 0)
                    result = storeHostNSCacheEnt_(&record, rc, oldest, freeIdx);
                else
                    std::free(unified);
            }
        }
    }
    exitTrace(fname, LOG_DEBUG3, result);
    return result;
}

// By-address counterpart of getHostNSEntByName, with the same ownership of the result. A failed
// reload that keeps the old entry is logged as a warning, and there is no DHCP entry without an
// address for a miss.
hostNSCacheEnt* getHostNSEntByAddr(const void* addr, int options)
{
    static const char fname[] = "getHostNSEntByAddr";
    if (addr == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        zr_syslog(LOG_ERR, "Exiting %s: hostAddr == NULL, %M", fname);
        return nullptr;
    }
    if (traceOn())
        zr_syslog(LOG_DEBUG2, "%s: Enter this routine, hostAddr = %s, options = %d", fname, dotted(addr).c_str(),
                  options);
    if (initHostNSCache() < 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed. %M.", fname, "initHostNSCache");
        return nullptr;
    }
    int found = 0, oldest = 0, freeIdx = 0;
    const int rc = findHostNSEntByAddr_(addr, &found, &oldest, &freeIdx);
    hostNSCacheEnt* result = nullptr;
    if (rc == 0) {
        hostNSCacheEnt* slot = &st.slots[found];
        const int32_t t = now32();
        result = slot;
        if ((options & HNS_NO_RESOLVE) != 0) {
            slot->lastUse = t;
        } else if (!reloadDue(*slot, options, t)) {
            slot->lastUse = t;
        } else {
            // The name goes with the slot when a reload fails and takes it.
            const std::string old = slot->h.h_name;
            if (loadHostEntByAddr(addr, options, slot) == 0) {
                slot->lastUse = t;
            } else if (slot->h.h_name == nullptr) {
                result = nullptr;
            } else {
                zr_syslog(LOG_WARNING, "%s: failed to update expired cache for host <%s>.  Keeping old cache entry.",
                          fname, old.c_str());
            }
        }
    } else {
        hostNSCacheEnt record{};
        if ((options & HNS_NO_RESOLVE) != 0 || loadHostEntByAddr(addr, options, &record) == 0)
            result = storeHostNSCacheEnt_(&record, rc, oldest, freeIdx);
    }
    exitTrace(fname, LOG_DEBUG2, result);
    return result;
}

// --- public calls ------------------------------------------------------------------------

hostent* Gethostbyname_ex_(const char* name, int options)
{
    static const char fname[] = "Gethostbyname_ex_";
    if (traceOn())
        zr_syslog(LOG_DEBUG, "%s: Entering, for host :<%s>", fname, name != nullptr ? name : "NULL");
    char lower[hostNSNameMax];
    const char* asked = nullptr;
    if (name != nullptr) {
        // A name of exactly hostNSNameMax characters is refused too, since `lower` also needs room
        // for the terminator.
        if (std::strlen(name) >= hostNSNameMax) {
            zrerrno = ZRE_BAD_HOST;
            return nullptr;
        }
        std::memcpy(lower, name, std::strlen(name) + 1);
        for (char* c = lower; *c != '\0'; ++c)
            *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        asked = lower;
    }
    // A null name goes through as null, and the look-up reports it as ZRE_BAD_ARGS.
    hostNSCacheEnt* s = getHostNSEntByName(asked, options | HNS_DHCP_RELOAD);
    if (s == nullptr) {
        if (zrerrno == ZRE_NO_MEM)
            zr_syslog(LOG_ERR, "%s: getHostNSEntByName() failed for host: <%s>, %M", fname, asked ? asked : "NULL");
        else if (traceOn())
            zr_syslog(LOG_DEBUG, "%s: getHostNSEntByName() failed for host: <%s>, %M", fname,
                      asked ? asked : "NULL");
        return nullptr;
    }
    // DHCP clients may be cached without an address; callers of this function get null for them,
    // not a hostent with an empty list.
    if (!hasAddress(s->h)) {
        if (traceOn())
            zr_syslog(LOG_DEBUG, "%s: host <%s> is a DHCP client without addr", fname, asked);
        return nullptr;
    }
    if (traceOn())
        zr_syslog(LOG_DEBUG, "%s: Exiting this routine, find a cached entry for host: <%s>", fname, asked);
    // The hostent belongs to the cache slot: the caller must not free it, and should copy what it
    // needs beyond the next look-up.
    return &s->h;
}

hostent* GethostbynameNS_(const char* name)
{
    return Gethostbyname_ex_(name, 0);
}

// A DHCP client without an address counts as valid, since only the presence of an entry is tested.
// With options 0, DHCP mode does not reload a cached entry because of its age.
int isValidHost_(const char* name)
{
    if (getHostNSEntByName(name, 0) != nullptr)
        return 1;
    if (traceOn())
        zr_syslog(LOG_DEBUG, "%s failed for host <%s>: %M", "isValidHost_", name != nullptr ? name : "NULL");
    return 0;
}

// Returns the slot's own string, valid only while the slot keeps this entry;
// getMyHostOfficialName_ copies it for that reason.
char* getHostOfficialByName_(const char* name)
{
    hostNSCacheEnt* s = getHostNSEntByName(name, 0);
    if (s != nullptr)
        return s->h.h_name;
    if (traceOn()) {
        const char* n = name != nullptr ? name : "NULL";
        zr_syslog(LOG_DEBUG,
                  "%s:getHostNSEntByName() : Couldn't get the official name for <%s>. Maybe <%s> is not a host: %M",
                  "getHostOfficialByName_", n, n);
    }
    return nullptr;
}

namespace {

// A by-address look-up with the failure trace of the public call `fname`.
hostNSCacheEnt* byAddr(const char* fname, const void* addr, int options)
{
    hostNSCacheEnt* s = getHostNSEntByAddr(addr, options);
    if (s == nullptr && traceOn())
        zr_syslog(LOG_DEBUG, "%s: getHostNSEntByAddr() failed for host <%s>: %M", fname,
                  addr != nullptr ? dotted(addr).c_str() : "NULL");
    return s;
}

// A by-name look-up with the failure traces of `fname`; the slot only when it
// has an address unless `anySlot`.
hostNSCacheEnt* byName(const char* fname, const char* name, int options, bool anySlot)
{
    hostNSCacheEnt* s = getHostNSEntByName(name, options);
    if (s == nullptr) {
        if (traceOn())
            zr_syslog(LOG_DEBUG, "%s: getHostNSEntByName() failed for host <%s>: %M", fname,
                      name != nullptr ? name : "NULL");
        return nullptr;
    }
    if (!anySlot && !hasAddress(s->h)) {
        if (traceOn())
            zr_syslog(LOG_DEBUG, "%s: host <%s> is a DHCP client without addr", fname, name);
        return nullptr;
    }
    return s;
}

// Accepts a null slot, so the result of byName can be passed straight in.
char* firstAddr(hostNSCacheEnt* s)
{
    return s != nullptr && hasAddress(s->h) ? s->h.h_addr_list[0] : nullptr;
}

} // namespace

char* getHostOfficialByAddr_(const void* addr)
{
    hostNSCacheEnt* s = byAddr("getHostOfficialByAddr_", addr, HNS_DHCP_RELOAD);
    return s != nullptr ? s->h.h_name : nullptr;
}

char* getHostFirstAddr_(const char* name)
{
    return firstAddr(byName("getHostFirstAddr_", name, HNS_DHCP_RELOAD, false));
}

hostent* getHostEntryByName_(const char* name)
{
    hostNSCacheEnt* s = byName("getHostEntryByName_", name, HNS_DHCP_RELOAD, false);
    return s != nullptr ? &s->h : nullptr;
}

hostent* getHostEntryByAddr_(const void* addr)
{
    hostNSCacheEnt* s = byAddr("getHostEntryByAddr_", addr, HNS_DHCP_RELOAD);
    return s != nullptr ? &s->h : nullptr;
}

// HNS_RELOAD forces a new load whatever the age, but if that load finds nothing and the old entry
// survives, its old address is returned.
char* refreshHostAddr_(const char* name)
{
    return firstAddr(byName("refreshHostAddr_", name, HNS_RELOAD, true));
}

// Forces a reload in the same way and returns the official name, which may be the old one if the
// load failed.
char* refreshHostName_(const void* addr)
{
    hostNSCacheEnt* s = byAddr("refreshHostName_", addr, HNS_RELOAD);
    return s != nullptr ? s->h.h_name : nullptr;
}

// Puts a caller's record into the cache without asking any resolver. HNS_NO_RESOLVE yields either
// the existing entry for the name or an emptied slot. The record's parts must not belong to that
// slot, which is cleared before they are copied.
hostent* setHostEntry_(const hostent* record)
{
    static const char fname[] = "setHostEntry_";
    if (record == nullptr || record->h_name == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    hostNSCacheEnt* s = getHostNSEntByName(record->h_name, HNS_NO_RESOLVE);
    if (s == nullptr) {
        if (traceOn())
            zr_syslog(LOG_DEBUG, "%s: getHostNSEntByName() failed for host: <%s>, %M", fname, record->h_name);
        return nullptr;
    }
    char* unified = unifyOfficialName(record->h_name);
    if (unified == nullptr)
        return nullptr;
    // Flags carry over only when the official name stays the same; a new or renamed entry starts
    // with 0. This must be read before the slot is cleared.
    const int flags = s->h.h_name != nullptr && std::strcmp(s->h.h_name, unified) == 0 ? s->hostFlags : 0;
    if (hasAddress(*record)) {
        clearHostNSCacheEnt_(s);
        if (copyHostentToCacheEnt_(s, record) < 0) {
            std::free(unified);
            zrerrno = ZRE_NO_MEM;
            return nullptr;
        }
        std::free(s->h.h_name);
        s->h.h_name = unified;
        s->loadTime = s->lastUse = now32();
        s->hostFlags = flags;
        return &s->h;
    }
    // Built apart from the slot, so running out of memory here leaves the slot's old entry in
    // place.
    hostNSCacheEnt entry{};
    if (makeHostNSEntWithoutAddr_(unified, flags, &entry) < 0) {
        std::free(unified);
        return nullptr;
    }
    clearHostNSCacheEnt_(s);
    *s = entry;
    return &s->h;
}

// Handles IPv4 only: `len` is used just for the trace and `type` is ignored, while four bytes are
// read from `addr`.
hostent* Gethostbyaddr_(const void* addr, int len, int type)
{
    static const char fname[] = "Gethostbyaddr_";
    (void)type;
    if (traceOn() && addr != nullptr) {
        const auto* b = static_cast<const unsigned char*>(addr);
        zr_syslog(LOG_DEBUG, "%s: %x %x %x %x len %d", fname, b[0], b[1], b[2], b[3], len);
    }
    hostNSCacheEnt* s = getHostNSEntByAddr(addr, HNS_DHCP_RELOAD);
    if (s == nullptr) {
        if (traceOn())
            zr_syslog(LOG_DEBUG, "%s: getHostNSEntByAddr() failed for host: <%s>, %M", fname,
                      addr != nullptr ? dotted(addr).c_str() : "NULL");
        return nullptr;
    }
    if (traceOn())
        zr_syslog(LOG_DEBUG, "%s: Exiting this routine, cache for host: <%s>", fname, s->h.h_name);
    return &s->h;
}

hostent* GethostbyaddrPort_(const sockaddr_in* sa, const void* portRecord, int servicePort)
{
    // The answer: the slot's record with a name of its own, so that the slot keeps
    // its official name (later look-ups by name still find it).
    static hostent withPort;
    static std::string name;
    if (sa == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    hostent* h = Gethostbyaddr_(&sa->sin_addr, 4, AF_INET);
    if (h == nullptr)
        return nullptr;
    // Drops a port already present in the name: "hosta:7000" gives a length of 5, so only "hosta"
    // is kept.
    const size_t hostLen = std::strcspn(h->h_name, ":");
    int port = -1;
    if (portRecord == nullptr) {
        // Both values are in network byte order here, so they are compared as they stand and
        // converted only for the text. With service port htons(6000), a peer on port 6001 becomes
        // "hosta:6001", and one on 6000 stays "hosta".
        if (sa->sin_port != static_cast<uint16_t>(servicePort))
            port = ntohs(sa->sin_port);
    } else {
        uint16_t recordPort;
        // The port is the fourth 16-bit field, at byte offset 6, and is taken as host byte order.
        // Copying the bytes avoids any alignment demand on `portRecord`.
        std::memcpy(&recordPort, static_cast<const char*>(portRecord) + 3 * sizeof(uint16_t), sizeof recordPort);
        if (recordPort != ntohs(static_cast<uint16_t>(servicePort)))
            port = recordPort;
    }
    try {
        name.assign(h->h_name, hostLen);
        if (port >= 0)
            name.append(":").append(std::to_string(port));
    } catch (const std::bad_alloc&) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    // A shallow copy: the aliases and addresses still belong to the slot, and the next successful
    // call overwrites both the record and its name.
    withPort = *h;
    withPort.h_name = name.data();
    return &withPort;
}

// VIRTUAL_HOSTNAME is looked up on each call and wins over the remembered name. A failure is not
// remembered, so the next call tries again.
const char* getMyHostOfficialName_()
{
    if (const char* v = std::getenv("VIRTUAL_HOSTNAME"))
        return v;
    if (myOfficialName[0] != '\0')
        return myOfficialName;
    char host[hostNSNameMax] = "";
    if (hostentSys_().getHostName(host, sizeof host) != 0)
        return nullptr;
    // gethostname may leave a truncated name without a terminator, so one is forced.
    host[sizeof host - 1] = '\0';
    const char* official = getHostOfficialByName_(host);
    if (official == nullptr)
        return nullptr;
    std::snprintf(myOfficialName, sizeof myOfficialName, "%s", official);
    return myOfficialName;
}

void setHostNSFlagsCallbackForTest_(hostNSFlagsFn fn)
{
    st.flagsFn = fn;
}

// Null before the first look-up and after freeHostNSCache.
hostNSCacheEnt* hostNSCacheSlots_()
{
    return st.slots;
}

int hostNSCacheCount_()
{
    return st.count;
}

// Goes further than freeHostNSCache: the callback, the DHCP mode, the refresh time and the
// remembered own name are dropped as well. The slots must be freed before the state is replaced,
// or their pointer would be lost.
void resetHostNSCache_()
{
    (void)freeHostNSCache();
    st = cacheState{};
    myOfficialName[0] = '\0';
}
