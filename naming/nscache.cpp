// Host-name service caches: the name cache (short name -> entries of full names with
// their address lists) and the address cache (address key -> name), each with a
// positive and a negative lifetime, the two engines getAi and getNi that answer from
// them, and the shared pieces (list copies, official-name unification, resolvers).
#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/log/syslog.h"
#include "naming/ipmask.h"
#include "naming/nsinstance.h"
#include "naming/sockaddr.h"
#include "naming/syserr.h"
#include "win/lasterror.h"
#include "win/winsock_addr.h"

namespace {

using nsi::copyCut;

const char* errText()
{
    return std::strerror(errno);
}

// The family is tested before the cast, so a null pointer or an IPv4 address answers false without
// its bytes being read as a sockaddr_in6.
bool isMappedV4(const sockaddr* sa)
{
    return sa != nullptr && sa->sa_family == AF_INET6 &&
           IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

// Both lifetimes become 0 for DHCP hosts whose flags say their answers go stale.
void lifetimesOf(const nsInstance& ns, int32_t hostFlags, bool reverseRule, int64_t* pttl, int64_t* nttl)
{
    *pttl = ns.posTtl;
    *nttl = ns.negTtl;
    // Outside a DHCP environment the host flags play no part and the instance's own lifetimes
    // hold.
    if (!ns.dhcpEnv)
        return;
    // Reverse rule: bits 1 and 8 both clear. Forward rule: bit 2 set and bit 8 clear. Flags 0
    // shorten reverse answers but not forward ones, flags 2 shorten both, and flags 8 or -1
    // shorten neither. With a lifetime of 0 the callers' test stored + lifetime > now fails from
    // the second of storing on, so the host is looked up anew.
    bool shorten = reverseRule ? (hostFlags & 1) == 0 && (hostFlags & 8) == 0
                               : (hostFlags & 2) != 0 && (hostFlags & 8) == 0;
    if (shorten)
        *pttl = *nttl = 0;
}

} // namespace

int sameHostName_(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    size_t la = std::strlen(a);
    size_t lb = std::strlen(b);
    size_t n = la < lb ? la : lb;
    if (strncasecmp(a, b, n) != 0)
        return 0;
    // The agreement must end at a label boundary in both names. For node1 and node10, n is 5 and
    // the longer name goes on with '0', so they differ; node1.a and node1.a.com agree because the
    // longer one goes on with '.'.
    if ((a[n] != '\0' && a[n] != '.') || (b[n] != '\0' && b[n] != '.'))
        return 0;
    return 1;
}

namespace {

// A list copied here is one heap block, its nodes in list order, each followed by
// a mark word, its address and its canonical name:
//   [addrinfo][mark][address, 8-aligned][name and '\0', 8-aligned] [next node] ...
// The mark is 1 on the block's first node, 0 on the others. A node is known as
// one of a block by its address (or, without one, its name) starting right after
// the mark, 56 bytes into the node: no block allocated on its own can start there
// (it lies within the node's own 48-byte allocation), and a node allocated with
// its address right behind it (the C library's getaddrinfo) has that address at 48.
constexpr size_t packMark = sizeof(addrinfo);
constexpr size_t packData = sizeof(addrinfo) + sizeof(uint64_t);
static_assert(packMark % alignof(sockaddr_storage) == 0, "nodes and addresses stay aligned");

// Rounds up to a multiple of 8 (16 stays 16, 28 becomes 32), so that whatever follows an address
// or a name in the block, the next node included, starts aligned.
constexpr size_t round8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

char* packDataOf(addrinfo* node) { return reinterpret_cast<char*>(node) + packData; }

// Where a node allocated with its address right behind it keeps that address.
sockaddr* trailingAddr(addrinfo* node)
{
    return reinterpret_cast<sockaddr*>(reinterpret_cast<char*>(node) + packMark);
}

// Looks at the node's two pointers alone and never at the mark, so it can be asked of nodes built
// elsewhere, which have no mark. A node with neither address nor name answers false. A block node
// without an address is known by its name pointer alone, so that pointer must not be replaced.
bool isPackedNode(addrinfo* node)
{
    char* data = packDataOf(node);
    return reinterpret_cast<char*>(node->ai_addr) == data || (node->ai_addr == nullptr && node->ai_canonname == data);
}

// Meaningful only after isPackedNode has said yes: in other nodes these bytes hold something else
// or lie outside the allocation. The mark is no member of addrinfo, hence the memcpy.
uint64_t markOf(const addrinfo* node)
{
    uint64_t m;
    std::memcpy(&m, reinterpret_cast<const char*>(node) + packMark, sizeof m);
    return m;
}

// A pointer with length 0 counts as no address; the copy routines then store null and 0 instead of
// the pointer.
bool hasAddr(const addrinfo* n) { return n->ai_addr != nullptr && n->ai_addrlen != 0; }

// The bytes one node takes in a block (its name's length given, or SIZE_MAX for none).
size_t packedSize(const addrinfo* n, size_t nameLen)
{
    // An empty name is not the same as none: it still takes 8 bytes for its '\0'. An IPv4 node
    // (address of 16 bytes) named node1.a.com takes 56 + 16 + 16 = 88 bytes.
    return packData + (hasAddr(n) ? round8(n->ai_addrlen) : 0) + (nameLen != SIZE_MAX ? round8(nameLen + 1) : 0);
}

} // namespace

// Takes lists of packed nodes, of separately allocated nodes and of both mixed, deciding node by
// node how the memory was obtained. An empty list is fine.
addrinfo* ns_freeAddrinfo_(addrinfo* list)
{
    // The block whose nodes are being walked is freed once the walk has left it.
    void* block = nullptr;
    while (list != nullptr) {
        addrinfo* next = list->ai_next;
        if (isPackedNode(list)) {
            // A name put in by hand in place of the block's own is freed by itself.
            char* own = packDataOf(list) + (hasAddr(list) ? round8(list->ai_addrlen) : 0);
            // The place of the block's own name is worked out from ai_addrlen, so the length of a
            // packed node must stay as it was when the block was built; otherwise a name inside
            // the block would be handed to free.
            if (list->ai_canonname != nullptr && list->ai_canonname != own)
                std::free(list->ai_canonname);
            // A mark of 1 opens a new block, so the block held so far has been left and can go.
            // The new one is only remembered, since its later nodes, with mark 0, are still to be
            // read; the last block is freed after the loop.
            if (markOf(list) == 1) {
                std::free(block);
                block = list;
            }
        } else {
            // A node of a list built elsewhere: its address (unless it lies right
            // behind the node, in its allocation), its name and the node itself.
            if (list->ai_addr != trailingAddr(list))
                std::free(list->ai_addr);
            std::free(list->ai_canonname);
            std::free(list);
        }
        list = next;
    }
    std::free(block);
    return nullptr;
}

addrinfo* dupAddrinfo(const addrinfo* list, int* outOfMemory)
{
    // The instance serves only for logging a failed allocation; the copy itself depends on no
    // setting.
    return nsi::dupAddrinfo(nsDefaultInstance(), list, outOfMemory);
}

namespace nsi {

int initializeHostCache(nsInstance& ns)
{
    // A repeated call succeeds at once and leaves the tables and their contents alone.
    if (ns.cachesCreated)
        return 0;
    if (trace(ns))
        nsLogf(ns, LOG_DEBUG,
               "%s: hostCacheDisable = <%d> dhcpEnv =<%d> hostCachePttl = <%d> hostCacheNttl = <%d>",
               "initializeHostCache", ns.cacheDisable, ns.dhcpEnv, ns.posTtl, ns.negTtl);
    if (h_initTab_(&ns.nameCache, nsCacheBuckets) != 0)
        return -1;
    if (h_initTab_(&ns.addrCache, nsCacheBuckets) != 0) {
        // Either both tables exist or neither: the look-up and store functions test cachesCreated
        // alone before using one of them. The name table has no values yet, so no function to free
        // them is passed.
        h_freeTab_(&ns.nameCache, nullptr);
        return -1;
    }
    ns.cachesCreated = 1;
    return 0;
}

// The name up to its first '.', cut at nsNameMax characters: node1.a.com gives node1, so full
// names that share a first label share a slot. `name` must not be null. The result lies in the
// instance and the next call overwrites it.
const char* shortKeyOf(nsInstance& ns, const char* name)
{
    size_t n = 0;
    while (name[n] != '\0' && name[n] != '.' && n < static_cast<size_t>(nsNameMax)) {
        ns.shortKey[n] = name[n];
        ++n;
    }
    ns.shortKey[n] = '\0';
    return ns.shortKey;
}

// Adds an entry at the end of a slot, which owns it from then on. On false the slot is unchanged
// and the entry still belongs to the caller, who must free it; errno says why.
bool appendSlotEntry_(nameCacheSlot* slot, hostCacheEntry* entry)
{
    const int32_t n = slot->count;
    if (n == INT32_MAX) {
        errno = ENOMEM;
        return false;
    }
    // A zeroed slot starts with its built-in array. `entries` then points into the slot itself, so
    // a slot must not be moved or copied byte by byte, and freeNameCacheValue_ compares the two to
    // tell whether there is an array to free.
    if (n == 0 && slot->entries == nullptr) {
        slot->entries = slot->room;
    } else if (slot->entries == slot->room) {
        // The first two entries need no allocation. The third moves both to a heap array of four,
        // and the fifth finds n = 4, a power of two, and doubles that array to eight.
        if (n == 2) {
            auto** grown = static_cast<hostCacheEntry**>(std::malloc(4 * sizeof(hostCacheEntry*)));
            if (grown == nullptr)
                return false;
            std::memcpy(grown, slot->room, sizeof slot->room);
            slot->entries = grown;
        }
    } else if ((n & (n - 1)) == 0) {
        // A heap array holds the next power of two at or above the count: full
        // exactly when the count is 0 or a power of two.
        const size_t room = n == 0 ? 1 : static_cast<size_t>(n) * 2;
        auto** grown = static_cast<hostCacheEntry**>(std::realloc(slot->entries, room * sizeof(hostCacheEntry*)));
        // A failed realloc leaves the old array valid, so nothing is lost when the slot keeps
        // pointing to it.
        if (grown == nullptr)
            return false;
        slot->entries = grown;
    }
    slot->entries[slot->count++] = entry;
    return true;
}

// Entry and name share one allocation, so a single free releases both. The name is cut at
// nsNameMax characters, and calloc supplies its '\0' as well as a null list and zero flags. Null
// when memory runs out.
hostCacheEntry* newHostCacheEntry_(const char* name)
{
    const size_t len = strnlen(name, static_cast<size_t>(nsNameMax));
    auto* e = static_cast<hostCacheEntry*>(std::calloc(1, sizeof(hostCacheEntry) + len + 1));
    if (e != nullptr)
        std::memcpy(e->name, name, len);
    return e;
}

void freeEntryList_(hostCacheEntry* e)
{
    // A list inside the arena goes when the arena goes; handing it to ns_freeAddrinfo_ would free
    // memory that malloc never returned.
    if ((e->inArena & inArenaList) == 0)
        ns_freeAddrinfo_(e->list);
    e->list = nullptr;
    // These bits describe the list just dropped. They must be cleared so that a heap list stored
    // in this entry later is freed in its turn; inArenaEntry stays, because the entry itself has
    // not moved.
    e->inArena &= ~(inArenaList | sharedList);
}

// Frees a slot with its entries and their lists, leaving out what lies in the preload arena. The
// flags that tell them apart are read from the slot and entries themselves, so the arena must
// still exist at this point: arenaFree_ comes after the tables have been emptied.
void freeNameCacheValue_(void* value)
{
    auto* slot = static_cast<nameCacheSlot*>(value);
    if (slot == nullptr)
        return;
    for (int32_t i = 0; i < slot->count; ++i) {
        hostCacheEntry* e = slot->entries[i];
        if (e != nullptr) {
            freeEntryList_(e);
            if ((e->inArena & inArenaEntry) == 0)
                std::free(e);
        }
    }
    if (slot->entries != slot->room)
        std::free(slot->entries);
    if (!slot->inArena)
        std::free(slot);
}

} // namespace nsi

// --- the preload arena ----------------------------------------------------------------

struct nsArena::chunk {
    // Head of each malloc'ed chunk. `size` counts the whole chunk, head included, and is what the
    // next chunk's size is doubled from.
    chunk* next;
    size_t size;
};

// Opens a new chunk and takes the first `n` bytes from it. What was left of the previous chunk is
// given up, though the chunk stays on the list and its contents stay valid. `n` is taken as given,
// without rounding. On null the arena is unchanged.
void* arenaAllocChunk_(nsArena& arena, size_t n)
{
    // Chunks double from 16 KiB to 1 MiB, so a small hosts file takes little
    // and a large one few chunks.
    size_t size = arena.chunks == nullptr ? 16384 : arena.chunks->size * 2;
    if (size > (static_cast<size_t>(1) << 20))
        size = static_cast<size_t>(1) << 20;
    // The head is rounded up to 16 bytes so that the first piece handed out is as aligned as
    // malloc's own result.
    const size_t head = (sizeof(nsArena::chunk) + 15) & ~static_cast<size_t>(15);
    // A request too big for the planned size gets a chunk that it fills exactly. The limit of 1
    // MiB is applied before this step, so it restrains the doubling but not a single large
    // request.
    if (size < head + n)
        size = head + n;
    auto* c = static_cast<nsArena::chunk*>(std::malloc(size));
    if (c == nullptr)
        return nullptr;
    c->next = arena.chunks;
    c->size = size;
    arena.chunks = c;
    arena.at = reinterpret_cast<char*>(c) + head;
    arena.left = size - head;
    void* p = arena.at;
    arena.at += n;
    arena.left -= n;
    return p;
}

// Copies `len` characters and adds the '\0', so `text` may be a piece of a longer line. Null when
// memory runs out; the copy is never freed by itself.
char* arenaText_(nsArena& arena, const char* text, size_t len)
{
    auto* p = static_cast<char*>(arenaAlloc_(arena, len + 1));
    if (p != nullptr) {
        std::memcpy(p, text, len);
        p[len] = '\0';
    }
    return p;
}

// Everything handed out from the arena becomes invalid at once. The arena is left empty and
// usable, and its next chunk starts again at 16 KiB.
void arenaFree_(nsArena& arena)
{
    while (arena.chunks != nullptr) {
        nsArena::chunk* next = arena.chunks->next;
        std::free(arena.chunks);
        arena.chunks = next;
    }
    arena.at = nullptr;
    arena.left = 0;
}

namespace nsi {

// Unifies the `len` characters of `name` in place: a listed domain cut off, then
// lower case; the new length.
static size_t unifyInPlace(const nsInstance& ns, char* name, size_t len)
{
    if (ns.stripList != nullptr) {
        // The list is a run of items, each a length byte and that many characters, ended by a
        // length of 0. The byte is read as unsigned so that lengths above 127 do not turn
        // negative.
        const char* p = ns.stripList;
        while (*p != 0) {
            size_t dl = static_cast<unsigned char>(*p);
            const char* domain = p + 1;
            p = domain + dl;
            // A name no longer than the domain is left whole, which also keeps len - dl from
            // wrapping below zero.
            if (dl >= len || strncasecmp(name + len - dl, domain, dl) != 0)
                continue;
            size_t cut = len - dl;
            // A domain may be listed with or without its leading dot. For Node1.a.com, a.com cuts
            // at 6 and then drops the '.' at 5, while .a.com cuts at 5 directly; both leave Node1,
            // which is lowered to node1 below.
            if (cut > 0 && name[cut - 1] == '.')
                --cut;
            name[cut] = '\0';
            len = cut;
            // One domain at most is cut, the first in list order that matches, so the order
            // matters when one listed domain is the tail of another.
            break;
        }
    }
    // tolower of each byte, its table taken once (tolower reads the same table of
    // the current locale, one call per byte).
    const int32_t* lower = *__ctype_tolower_loc();
    // The cast to unsigned char keeps the table index from being negative for bytes of 128 and
    // above.
    for (char* c = name; *c != '\0'; ++c)
        *c = static_cast<char>(lower[static_cast<unsigned char>(*c)]);
    return len;
}

// The caller frees the copy. Null for a null name as well as for lack of memory, both logged;
// callers then go on with the name as it was.
char* unifyOfficialName(nsInstance& ns, const char* name)
{
    char* copy = name != nullptr ? strdup(name) : nullptr;
    if (copy == nullptr) {
        nsLogf(ns, LOG_ERR, "%s: strdup(%s) failed, %s", "unifyOfficialName", name != nullptr ? name : "NULL",
               errText());
        return nullptr;
    }
    unifyInPlace(ns, copy, std::strlen(copy));
    return copy;
}

size_t unifyOfficialNameInto(const nsInstance& ns, const char* name, size_t len, char* buf, size_t size)
{
    // The name needs len + 1 bytes before anything is cut, even if the unified form would fit. On
    // this return `buf` has not been touched.
    if (len >= size)
        return static_cast<size_t>(-1);
    std::memcpy(buf, name, len);
    buf[len] = '\0';
    return unifyInPlace(ns, buf, len);
}

// Gives the unified first label of `name` in `key`, which must hold nsNameMax + 1 bytes.
// `*shortLen` is the label's length as read from `name`, while the result is its length after a
// domain was cut, so the two can differ.
size_t unifyShortNameInto(const nsInstance& ns, const char* name, char* key, size_t* shortLen)
{
    size_t n = 0;
    if (ns.stripList == nullptr || ns.stripList[0] == 0) {
        // No domain to cut: the copy and the lowering in one pass.
        const int32_t* lower = *__ctype_tolower_loc();
        for (; n < static_cast<size_t>(nsNameMax) && name[n] != '\0' && name[n] != '.'; ++n)
            key[n] = static_cast<char>(lower[static_cast<unsigned char>(name[n])]);
        key[n] = '\0';
        *shortLen = n;
        return n;
    }
    while (n < static_cast<size_t>(nsNameMax) && name[n] != '\0' && name[n] != '.')
        ++n;
    *shortLen = n;
    // `n` is at most nsNameMax and the size is one more, so the result is never the "does not fit"
    // value.
    return unifyOfficialNameInto(ns, name, n, key, static_cast<size_t>(nsNameMax) + 1);
}

// Builds the address cache's key in the instance, where the next call overwrites it. Port and
// scope take no part, so one host has one key whatever the port. A null address or a family other
// than IPv4 and IPv6 gives the empty key, which the callers take as "no entry possible".
const char* makeAddrCacheKey_(nsInstance& ns, const sockaddr* sa)
{
    ns.addrKey[0] = '\0';
    if (sa == nullptr)
        return ns.addrKey;
    uint32_t w[4];
    int words = 0;
    if (sa->sa_family == AF_INET) {
        std::memcpy(w, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        words = 1;
    } else if (sa->sa_family == AF_INET6) {
        const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
        std::memcpy(w, b, 16);
        if (isMappedV4(sa)) {
            w[0] = w[3];
            words = 1;
        } else {
            words = 4;
        }
    }
    if (words == 0)
        return ns.addrKey;
    // "_ADDR_=" and the words in decimal, blank-separated, written by hand: this
    // runs for every reverse look-up (at most 7 + 4 * 11 characters, within addrKey).
    static_assert(sizeof ns.addrKey >= 7 + 4 * 11 + 1, "address key fits");
    char* p = ns.addrKey;
    std::memcpy(p, "_ADDR_=", 7);
    p += 7;
    for (int i = 0; i < words; ++i) {
        if (i > 0)
            *p++ = ' ';
        // Ten digits are enough for the largest 32-bit value, 4294967295. They come out lowest
        // first and are written back in reverse.
        char digits[10];
        int n = 0;
        uint32_t v = w[i];
        // The do loop makes a zero word give "0" rather than nothing. On a little-endian machine
        // ::1 becomes "_ADDR_=0 0 0 16777216", because the words are the address bytes read in the
        // machine's own order.
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0)
            *p++ = digits[--n];
    }
    *p = '\0';
    return ns.addrKey;
}

// Deep copy of a list into one block. `headName`, when not null, replaces the first node's
// canonical name in the copy, so a caller can change the name without touching the source. Null is
// returned both for an empty list and for lack of memory; only `*outOfMemory` tells them apart.
addrinfo* packAddrinfo_(nsInstance& ns, const addrinfo* list, const char* headName, int* outOfMemory)
{
    static const char fname[] = "dupAddrinfo";
    int dummy = 0;
    int* oom = outOfMemory != nullptr ? outOfMemory : &dummy;
    *oom = 0;
    if (list == nullptr)
        return nullptr;
    auto nameOf = [&](const addrinfo* n) { return n == list && headName != nullptr ? headName : n->ai_canonname; };
    if (list->ai_next == nullptr && hasAddr(list)) {
        // The common answer, one address: its size at once.
        const char* name = nameOf(list);
        const size_t len = name != nullptr ? std::strlen(name) : 0;
        const size_t addrRoom = round8(list->ai_addrlen);
        char* block = static_cast<char*>(std::malloc(packData + addrRoom + (name != nullptr ? round8(len + 1) : 0)));
        if (block == nullptr) {
            nsLogf(ns, LOG_ERR, "%s: %s() failed, %s.", fname, "calloc", errText());
            *oom = 1;
            return nullptr;
        }
        auto* node = reinterpret_cast<addrinfo*>(block);
        *node = *list;
        node->ai_next = nullptr;
        // The single node is also the block's first, so it carries mark 1 and ns_freeAddrinfo_
        // frees the block through it.
        const uint64_t first = 1;
        std::memcpy(block + packMark, &first, sizeof first);
        node->ai_addr = reinterpret_cast<sockaddr*>(block + packData);
        std::memcpy(node->ai_addr, list->ai_addr, list->ai_addrlen);
        node->ai_canonname = nullptr;
        if (name != nullptr) {
            node->ai_canonname = block + packData + addrRoom;
            std::memcpy(node->ai_canonname, name, len + 1);
        }
        return node;
    }
    // Nodes with neither address nor name cannot be known as a block's (they are
    // allocated on their own, as lists built elsewhere are); every other node goes
    // into the one block.
    size_t total = 0;
    // This pass must choose and measure nodes just as the filling pass below does; any difference
    // would make that pass write past the block or leave a gap in it.
    for (const addrinfo* n = list; n != nullptr; n = n->ai_next) {
        const char* name = nameOf(n);
        if (hasAddr(n) || name != nullptr)
            total += packedSize(n, name != nullptr ? std::strlen(name) : SIZE_MAX);
    }
    char* block = total != 0 ? static_cast<char*>(std::malloc(total)) : nullptr;
    if (total != 0 && block == nullptr) {
        nsLogf(ns, LOG_ERR, "%s: %s() failed, %s.", fname, "calloc", errText());
        *oom = 1;
        return nullptr;
    }
    char* at = block;
    // The first node placed in the block takes the 1, which need not be the head of the list:
    // nodes allocated on their own may come before it.
    uint64_t mark = 1;
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const addrinfo* n = list; n != nullptr; n = n->ai_next) {
        const char* name = nameOf(n);
        addrinfo* node;
        if (!hasAddr(n) && name == nullptr) {
            node = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo)));
            if (node == nullptr) {
                nsLogf(ns, LOG_ERR, "%s: %s() failed, %s.", fname, "calloc", errText());
                *oom = 1;
                *tail = nullptr;
                // If a block node is already linked, this call frees the block through its mark.
                // If none is, `at` has not moved and the block has to be freed separately; with no
                // block at all, that is a free of null.
                ns_freeAddrinfo_(head);
                if (at == block)
                    std::free(block);  // no node of the block is in the list yet
                return nullptr;
            }
            *node = *n;
            // The source may hold a pointer with length 0. It belongs to the source list and must
            // not be carried over, or both lists would try to free it.
            node->ai_addr = nullptr;
            node->ai_addrlen = 0;
        } else {
            node = reinterpret_cast<addrinfo*>(at);
            *node = *n;
            std::memcpy(at + packMark, &mark, sizeof mark);
            mark = 0;
            char* data = at + packData;
            if (hasAddr(n)) {
                node->ai_addr = reinterpret_cast<sockaddr*>(data);
                std::memcpy(data, n->ai_addr, n->ai_addrlen);
                data += round8(n->ai_addrlen);
            } else {
                node->ai_addr = nullptr;
                node->ai_addrlen = 0;
            }
            if (name != nullptr) {
                const size_t len = std::strlen(name);
                std::memcpy(data, name, len + 1);
                node->ai_canonname = data;
                data += round8(len + 1);
            } else {
                node->ai_canonname = nullptr;
            }
            at = data;
        }
        node->ai_next = nullptr;
        *tail = node;
        tail = &node->ai_next;
    }
    return head;
}

addrinfo* dupAddrinfo(nsInstance& ns, const addrinfo* list, int* outOfMemory)
{
    return packAddrinfo_(ns, list, nullptr, outOfMemory);
}

// One node with a name and no address, for a host that is known but has no answer. Node and name
// are two allocations, which ns_freeAddrinfo_ handles as a list built elsewhere. A null name
// becomes the empty text.
addrinfo* makeAiStructWithoutAddr(nsInstance& ns, const char* name)
{
    auto* node = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo)));
    if (node != nullptr)
        node->ai_canonname = strdup(name != nullptr ? name : "");
    // Covers both failures: if only the name is missing the node is freed here, and if the node is
    // missing the free does nothing.
    if (node == nullptr || node->ai_canonname == nullptr) {
        nsLogf(ns, LOG_ERR, "%s: %s() failed, %s", "makeAiStructWithoutAddr", "calloc", errText());
        std::free(node);
        return nullptr;
    }
    return node;
}

// The canonical name unified into `buf`, or a heap copy in `*heap` when it does not
// fit (null when that fails: the name is then kept as it is).
static const char* unifiedCanon(nsInstance& ns, const char* canon, char* buf, size_t size, char** heap)
{
    *heap = nullptr;
    if (canon == nullptr)
        return nullptr;
    if (unifyOfficialNameInto(ns, canon, std::strlen(canon), buf, size) != static_cast<size_t>(-1))
        return buf;
    *heap = unifyOfficialName(ns, canon);
    // The result may be `buf`, the heap copy or `canon` itself, so the caller frees `*heap` and
    // never the returned pointer.
    return *heap != nullptr ? *heap : canon;
}

addrinfo* sortedCopy_(nsInstance& ns, const addrinfo* list, int* outOfMemory)
{
    *outOfMemory = 0;
    if (list == nullptr)
        return nullptr;
    // The nodes are ordered as shallow copies (the order functions move nodes and
    // the canonical name among them), then copied into one block in that order.
    size_t count = 0;
    for (const addrinfo* n = list; n != nullptr; n = n->ai_next)
        ++count;
    addrinfo onStack[8];
    // Answers of up to eight addresses are ordered without a heap allocation.
    addrinfo* nodes = count <= 8 ? onStack : static_cast<addrinfo*>(std::malloc(count * sizeof(addrinfo)));
    if (nodes == nullptr) {
        nsLogf(ns, LOG_ERR, "%s: %s() failed, %s.", "dupAddrinfo", "calloc", errText());
        *outOfMemory = 1;
        return nullptr;
    }
    size_t i = 0;
    for (const addrinfo* n = list; n != nullptr; n = n->ai_next, ++i) {
        nodes[i] = *n;
        // The copies are linked to one another and not to the source nodes, so the reordering
        // leaves the source list as it was. Addresses and names are still shared with it until
        // packAddrinfo_ copies them.
        nodes[i].ai_next = i + 1 < count ? &nodes[i + 1] : nullptr;
    }
    addrinfo* head = nodes;
    sortAddrinfoByMaskText_(&head, ns.maskText);
    sortAddrinfoByFamily_(&head, ns.familyPref);
    char buf[nsNameMax + 1];
    char* heap = nullptr;
    // Must follow the sorting: `head` may by now be another node, and the canonical name has been
    // moved to it.
    const char* canon = unifiedCanon(ns, head->ai_canonname, buf, sizeof buf, &heap);
    addrinfo* copy = packAddrinfo_(ns, head, canon, outOfMemory);
    // The block already has its own copy of the name, so the temporary one can go.
    std::free(heap);
    if (nodes != onStack)
        std::free(nodes);
    return copy;
}

// Orders a list by the preferred-IP mask and the family preference (the canonical
// name stays on the head) and unifies the head's canonical name (kept when that
// fails): the list becomes one block. When that block cannot be had, the list is
// ordered where it is.
void sortAndUnify(nsInstance& ns, addrinfo** list)
{
    if (*list == nullptr)
        return;
    int oom = 0;
    addrinfo* copy = sortedCopy_(ns, *list, &oom);
    // The list is not empty here, so a null copy means that memory ran out, and the old list is
    // still whole.
    if (copy != nullptr) {
        ns_freeAddrinfo_(*list);
        *list = copy;
        return;
    }
    sortAddrinfoByMaskText_(list, ns.maskText);
    sortAddrinfoByFamily_(list, ns.familyPref);
    addrinfo* head = *list;
    // The name of a packed head normally lies inside the block and cannot be freed by itself, so
    // it stays as it is.
    if (head->ai_canonname != nullptr && !isPackedNode(head)) {
        char* unified = unifyOfficialName(ns, head->ai_canonname);
        if (unified != nullptr) {
            std::free(head->ai_canonname);
            head->ai_canonname = unified;
        }
    }
}

// Asks the system resolver and returns an ordered, unified copy for ns_freeAddrinfo_. A null or
// empty name gives null with lastError 0, without a query; a failed query leaves its code in
// lastError, which the callers cache with the failure.
addrinfo* _getAddrinfoByName_(nsInstance& ns, const char* name)
{
    if (trace(ns))
        nsLogf(ns, LOG_DEBUG, "%s: entering...for %s", "_getAddrinfoByName_", name != nullptr ? name : "NULL");
    ns.lastError = 0;
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    addrinfo* answer = nullptr;
    // Asking for SOCK_STREAM alone keeps the resolver from listing the same address once per
    // socket type.
    int rc = sys(ns).getAddrinfo(name, AI_CANONNAME, AF_UNSPEC, SOCK_STREAM, &answer);
    if (rc != 0) {
        ns.lastError = rc;
        if (answer != nullptr)
            sys(ns).freeAddrinfo(answer);
        return nullptr;
    }
    int oom = 0;
    addrinfo* copy = sortedCopy_(ns, answer, &oom);
    // The resolver's list goes back through the function that belongs to it, and only the copy
    // leaves this method.
    sys(ns).freeAddrinfo(answer);
    return copy;
}

// Reverse look-up through the system, returning 0 or the Windows Sockets code, which is also set
// as the last error. `sa` must not be null.
int nb_getnameinfo(nsInstance& ns, const sockaddr* sa, socklen_t len, char* host, int hostSize, char* serv,
                   int servSize, int flags)
{
    int rc = sys(ns).getNameinfo(sa, len, host, static_cast<socklen_t>(hostSize), serv,
                                 static_cast<socklen_t>(servSize), flags);
    if (rc == 0)
        return 0;
    int code = static_cast<int>(win::eaiToWsaError(rc));
    win::WSASetLastError(code);
    // Only an IPv4 address that came back with "no data" gets a second try through getHostByAddr;
    // other codes are final.
    if (sa->sa_family == AF_INET && code == static_cast<int>(win::WSANO_DATA) && host != nullptr && hostSize > 0) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        if (sys(ns).getHostByAddr(&sin->sin_addr, 4, AF_INET, host, hostSize) == 0) {
            host[hostSize - 1] = '\0';
            return 0;
        }
    }
    if (trace(ns)) {
        // The conversion wants a writable address, so it gets a copy, limited to the size of
        // sockaddr_storage whatever `len` says.
        sockaddr_storage copy{};
        std::memcpy(&copy, sa, len <= sizeof copy ? len : sizeof copy);
        char text[64];
        win::DWORD textLen = sizeof text;
        if (win::WSAAddressToStringA(reinterpret_cast<sockaddr*>(&copy), len, nullptr, text, &textLen) != 0)
            std::snprintf(text, sizeof text, "%s", "<unknown>");
        nsLogf(ns, LOG_DEBUG, "%s: gethostbyaddr() failed for <%s>, <errorcode =%d>", "nb_getnameinfo()", text, code);
    }
    return code;
}

// getAi, and with `buf` its answer's canonical name alone: a cached answer then
// gives its name into `buf` without a copy of the list (*named set; null returned).
static addrinfo* getAiOrName(nsInstance& ns, const char* name, int flags, char* buf, int size, bool* named)
{
    static const char fname[] = "getAi";
    const char* key = shortKeyOf(ns, name);
    hEnt* slot = nullptr;
    int isNew = 0;
    // The useNameCache switch applies to the base instance alone; the grid instance uses its cache
    // whenever it exists.
    bool useCache = ns.flavour == nsFlavour::grid || ns.useNameCache != 0;
    if (ns.cachesCreated && useCache) {
        // A name already cached is found without adding a slot.
        slot = h_getEnt_(&ns.nameCache, key);
        if (slot == nullptr) {
            // The slot stays in the table without a value when nothing gets stored later, for
            // example with a lifetime of 0. That is why readers and putAiInNameCache test hData
            // and do not rely on isNew alone.
            slot = h_addEnt_(&ns.nameCache, key, &isNew);
            if (slot == nullptr)
                nsLogf(ns, LOG_ERR, "%s: h_addEnt_() failed", fname);
        }
    }
    if (slot != nullptr && !isNew && slot->hData != nullptr) {
        int64_t t = now(ns);
        auto* s = static_cast<nameCacheSlot*>(slot->hData);
        for (int32_t i = 0; i < s->count; ++i) {
            hostCacheEntry* e = s->entries[i];
            // One slot holds the entries of differing full names with the same first label.
            // Looking for node1.b.com passes over node1.a.com, while plain node1 takes the first
            // usable entry.
            if (e == nullptr || !sameHostName_(name, e->name))
                continue;
            int64_t pttl, nttl;
            lifetimesOf(ns, e->hostFlags, ns.flavour == nsFlavour::grid, &pttl, &nttl);
            bool bypass = (flags & NS_BYPASS_CACHE) != 0;
            // A permanent entry answers whatever its age and despite NS_BYPASS_CACHE. Others live
            // while stored + pttl > t: stored at 1000 with 86400 seconds, an entry answers up to
            // 87399 and is asked for anew at 87400.
            if (e->list != nullptr && (e->permanent || (e->stored + pttl > t && !bypass))) {
                ns.lastError = e->error;
                if (buf != nullptr) {
                    *named = e->list->ai_canonname != nullptr;
                    if (*named)
                        copyCut(buf, size, e->list->ai_canonname);
                    return nullptr;
                }
                int oom = 0;
                // The caller gets its own copy because the cached list is freed when the entry is
                // refreshed. If the copy fails, the search goes on and may end at the resolver.
                addrinfo* copy = dupAddrinfo(ns, e->list, &oom);
                if (copy != nullptr)
                    return copy;
                nsLogf(ns, LOG_ERR, "%s: dupAddrinfo() failed", fname);
                continue;
            }
            // An entry without a list is a remembered failure. While it is fresh, the old error
            // code is returned and the resolver is not asked.
            if (e->list == nullptr && e->stored + nttl > t && !bypass) {
                ns.lastError = e->error;
                return nullptr;
            }
        }
    }
    // Without a preload the hosts file is read here, ahead of the resolver. Its answer is returned
    // without being cached.
    if (ns.cacheDisable) {
        addrinfo* fromFile = getAiFromZORHostFileByName(ns, name);
        if (fromFile != nullptr) {
            sortAndUnify(ns, &fromFile);
            return fromFile;
        }
    }
    addrinfo* result = _getAddrinfoByName_(ns, name);
    if (result == nullptr && details(ns))
        nsLogf(ns, LOG_DEBUG, "%s: failed to get address for host %s, %s", fname, name, sysErrorText_(ns.lastError));
    if (slot != nullptr && (result != nullptr ? ns.posTtl > 0 : ns.negTtl > 0)) {
        putAiInNameCache(ns, name, result, slot, isNew);
        if (result != nullptr)
            putNameInAddrCache(ns, result->ai_addr, name);
    }
    return result;
}

addrinfo* getAi(nsInstance& ns, const char* name, int flags)
{
    bool named = false;
    return getAiOrName(ns, name, flags, nullptr, 0, &named);
}

bool getAiName_(nsInstance& ns, const char* name, int flags, char* buf, int size)
{
    bool named = false;
    addrinfo* list = getAiOrName(ns, name, flags, buf, size, &named);
    // With no list there are two cases, and `named` keeps them apart: true when a cached entry has
    // already filled `buf`, false when there is no name to give.
    if (list == nullptr)
        return named;
    named = list->ai_canonname != nullptr;
    if (named)
        copyCut(buf, size, list->ai_canonname);
    ns_freeAddrinfo_(list);
    return named;
}

// Stores an answer, or with a null `list` a failure, under `name`. The list is copied and stays
// the caller's. `slot` may be null, in which case it is looked up here. The error code is taken
// from ns.lastError, so the caller must not change that between the look-up and this call.
void putAiInNameCache(nsInstance& ns, const char* name, const addrinfo* list, hEnt* slot, int slotIsNew)
{
    static const char fname[] = "putAiInNameCache";
    if (name == nullptr || (list != nullptr ? ns.posTtl < 1 : ns.negTtl < 1) || !ns.cachesCreated)
        return;
    if (slot == nullptr) {
        slot = h_addEnt_(&ns.nameCache, shortKeyOf(ns, name), &slotIsNew);
        if (slot == nullptr) {
            nsLogf(ns, LOG_ERR, "%s: h_addEnt_() failed", fname);
            return;
        }
    }
    int oom = 0;
    // The copy is made before the cache is touched, so running out of memory leaves an older entry
    // in force. A null list gives a null copy with oom 0 and goes on as a failure to be stored.
    addrinfo* copy = dupAddrinfo(ns, list, &oom);
    if (oom) {
        // A slot without a value is removed again; one that already has entries is kept.
        if (slotIsNew || slot->hData == nullptr)
            h_rmEnt_(&ns.nameCache, slot);
        nsLogf(ns, LOG_ERR, "%s: dupAddrinfo() failed", fname);
        return;
    }
    if (slotIsNew || slot->hData == nullptr) {
        auto* fresh = static_cast<nameCacheSlot*>(std::calloc(1, sizeof(nameCacheSlot)));
        if (fresh == nullptr) {
            ns_freeAddrinfo_(copy);
            h_rmEnt_(&ns.nameCache, slot);
            nsLogf(ns, LOG_ERR, "%s: %s() failed, %s.", fname, "calloc", errText());
            return;
        }
        slot->hData = fresh;
    }
    auto* s = static_cast<nameCacheSlot*>(slot->hData);
    hostCacheEntry* e = nullptr;
    for (int32_t i = 0; i < s->count; ++i) {
        if (s->entries[i] == nullptr) {
            if (trace(ns))
                nsLogf(ns, LOG_DEBUG, "%s: hname = <%s>, data->array[%d] is NULL", fname, name, i);
            continue;
        }
        if (sameHostName_(name, s->entries[i]->name)) {
            e = s->entries[i];
            break;
        }
    }
    if (e == nullptr) {
        e = newHostCacheEntry_(name);
        if (e == nullptr) {
            nsLogf(ns, LOG_ERR, "%s: %s() failed, %s", fname, "calloc", errText());
            ns_freeAddrinfo_(copy);
            return;
        }
        if (!appendSlotEntry_(s, e)) {
            nsLogf(ns, LOG_ERR, "%s: %s() failed, %s.", fname, "realloc", errText());
            std::free(e);
            ns_freeAddrinfo_(copy);
            return;
        }
        if (trace(ns))
            nsLogf(ns, LOG_DEBUG, "%s: host %s is added to namecache", fname, e->name);
    }
    // The old list is dropped only now, when nothing that follows can make the replacement fail.
    // For a new entry there is none yet.
    freeEntryList_(e);
    e->list = copy;
    e->error = ns.lastError;
    e->stored = static_cast<int32_t>(now(ns));
    setHostFlags_(e, callHostFlagsCallback_(ns, name, ns.posTtl), e->stored);
    // A failure for a host whose flags have bit 2 set and bit 8 clear is not kept as a failure:
    // the entry gets a node with the name alone. Stored at time 0 it is already out of date, so
    // the next look-up asks the resolver again instead of repeating the failure for negTtl
    // seconds.
    if (e->list == nullptr && (e->hostFlags & 2) != 0 && (e->hostFlags & 8) == 0) {
        e->list = makeAiStructWithoutAddr(ns, name);
        e->stored = 0;
    }
    if (trace(ns)) {
        char heading[nsLogTextMax];
        std::snprintf(heading, sizeof heading, "Address added to namecache for host %s:", name);
        dumpAddrinfo(ns, e->list, fname, LOG_DEBUG, heading);
    }
}

void putNameInAddrCache(nsInstance& ns, const sockaddr* sa, const char* name)
{
    static const char fname[] = "putNameInAddrCache";
    const char* key = makeAddrCacheKey_(ns, sa);
    // A name is held to the positive lifetime and a null name to the negative one; an address that
    // gives no key is silently not stored.
    if (key[0] == '\0' || (name != nullptr && ns.posTtl < 1) || (name == nullptr && ns.negTtl < 1) ||
        !ns.cachesCreated)
        return;
    int isNew = 0;
    hEnt* ent = h_addEnt_(&ns.addrCache, key, &isNew);
    if (ent == nullptr) {
        nsLogf(ns, LOG_ERR, "%s: h_addEnt_() failed", fname);
        return;
    }
    if (isNew || ent->hData == nullptr) {
        auto* fresh = static_cast<addrCacheEntry*>(std::calloc(1, sizeof(addrCacheEntry)));
        if (fresh == nullptr) {
            h_rmEnt_(&ns.addrCache, ent);
            nsLogf(ns, LOG_ERR, "%s: calloc failed", fname);
            return;
        }
        ent->hData = fresh;
    }
    auto* e = static_cast<addrCacheEntry*>(ent->hData);
    if (name != nullptr)
        copyCut(e->name, sizeof e->name, name);
    // hostFlags is not set here, so a new entry has 0. By the reverse rule that means lifetime 0
    // in a DHCP environment: getNi then asks again and keeps this name as its fallback.
    e->error = ns.lastError;
    e->stored = static_cast<int32_t>(now(ns));
}

// Address to name: the cache, then the hosts file, the system resolver and, in the base instance,
// the registered-hosts cache file. Returns 0 with the name in `buf`, cut to `size`, or -1. The
// outcome is stored in the entry found or added at the start.
int getNi(nsInstance& ns, const sockaddr* sa, char* buf, int size, int flags)
{
    static const char fname[] = "getNi";
    const char* key = makeAddrCacheKey_(ns, sa);
    if (key[0] == '\0' || buf == nullptr || size < 1)
        return -1;
    bool base = ns.flavour == nsFlavour::base;
    hEnt* ent = nullptr;
    int isNew = 0;
    if (ns.cachesCreated) {
        // An address already cached is found without adding an entry.
        ent = h_getEnt_(&ns.addrCache, key);
        if (ent == nullptr) {
            ent = h_addEnt_(&ns.addrCache, key, &isNew);
            if (ent == nullptr)
                nsLogf(ns, LOG_ERR, "%s: h_addEnt_() failed", fname);
        }
    }
    char fallback[nsNameMax + 1];
    bool haveFallback = false;
    // NS_BYPASS_CACHE skips this whole block, so the cached name does not serve as a fallback
    // either.
    if (ent != nullptr && !isNew && ent->hData != nullptr && (flags & NS_BYPASS_CACHE) == 0) {
        auto* e = static_cast<addrCacheEntry*>(ent->hData);
        bool reloaded = false;
        // An entry that came from the registered-hosts file, or a remembered failure, may have
        // been overtaken by a change of that file. If the check has just loaded it anew, the entry
        // is passed over and the look-up runs in full.
        if (base && ns.regHostsCache && (e->fromRegHostsCache || e->name[0] == '\0') && ns.regHosts != nullptr &&
            ns.regHosts->checkModified != nullptr)
            reloaded = ns.regHosts->checkModified() == 1;
        if (!reloaded) {
            int64_t t = now(ns);
            int64_t pttl, nttl;
            lifetimesOf(ns, e->hostFlags, true, &pttl, &nttl);
            // A lifetime of 0 makes the entry useless as an answer below, but its name is kept
            // aside in case each source fails.
            if (ns.dhcpEnv && pttl == 0 && e->name[0] != '\0') {
                copyCut(buf, size, e->name);
                copyCut(fallback, sizeof fallback, e->name);
                haveFallback = true;
            }
            if (e->name[0] != '\0' && e->stored + pttl > t) {
                copyCut(buf, size, e->name);
                ns.lastError = e->error;
                return 0;
            }
            // An empty name marks a remembered failure, which has its own lifetime.
            if (e->name[0] == '\0' && e->stored + nttl > t) {
                ns.lastError = e->error;
                return -1;
            }
        }
    }

    socklen_t len = static_cast<socklen_t>(sockaddr_len(sa));
    ns.niName[0] = '\0';
    int rc = getNiFromZORHostFileBySockaddr(ns, sa, ns.niName, sizeof ns.niName);
    ns.lastError = rc;
    bool fromFile = rc == 0;
    int fromRegHosts = 0;
    if (!fromFile) {
        ns.lastError = nb_getnameinfo(ns, sa, len, ns.niName, sizeof ns.niName, nullptr, 0, NI_NAMEREQD);
        // A mapped address that has no name as IPv6 is tried again as the plain IPv4 address it
        // contains.
        if (ns.lastError != 0 && isMappedV4(sa)) {
            const sockaddr* v4 = sockaddr_mappedtov4(sa);
            ns.lastError = nb_getnameinfo(ns, v4, sizeof(sockaddr_in), ns.niName, sizeof ns.niName, nullptr, 0,
                                          NI_NAMEREQD);
        }
        if (ns.lastError != 0 && base && ns.regHostsCache) {
            if (ns.regHosts != nullptr && ns.regHosts->lookup != nullptr)
                ns.lastError = ns.regHosts->lookup(sa, ns.niName, sizeof ns.niName) == 0 ? 0 : -1;
            else
                ns.lastError = -1;
            fromRegHosts = ns.lastError == 0 ? 1 : 0;
        }
        // The old name counts as success for the caller. The entry is left untouched, so the next
        // call tries the sources again.
        if (ns.lastError != 0 && haveFallback) {
            if (details(ns)) {
                char text[64];
                const char* at = sockaddr_ntop(sa, text, sizeof text, 1);
                nsLogf(ns, LOG_DEBUG,
                       "%s: getnameinfo() failed for address <%s>, using cached entry for DHCP enviroment", fname,
                       at != nullptr ? at : "unknown");
            }
            copyCut(buf, size, fallback);
            return 0;
        }
    }

    int result = -1;
    char* unified = nullptr;
    if (ns.lastError == 0) {
        unified = unifyOfficialName(ns, ns.niName);
        // If unifying fails for lack of memory, the name is returned as the source gave it; an
        // answer that was found is not thrown away.
        copyCut(buf, size, unified != nullptr ? unified : ns.niName);
        result = 0;
        if (fromFile && ns.cacheDisable) {
            std::free(unified);
            // Names from the hosts file are not cached while the preload is off. An entry just
            // added for this call is taken out again, and one that already holds a value stays.
            if (ent != nullptr && ent->hData == nullptr)
                h_rmEnt_(&ns.addrCache, ent);
            return 0;
        }
    }
    if (ent != nullptr) {
        bool cache = result == 0 ? ns.posTtl >= 1 : ns.negTtl >= 1;
        if (!cache) {
            // With a lifetime below 1 there is nothing to keep, not even an older answer: the
            // value is freed here and the entry removed after it.
            std::free(ent->hData);
            ent->hData = nullptr;
            h_rmEnt_(&ns.addrCache, ent);
        } else {
            if (ent->hData == nullptr)
                ent->hData = std::calloc(1, sizeof(addrCacheEntry));
            auto* e = static_cast<addrCacheEntry*>(ent->hData);
            if (e == nullptr) {
                h_rmEnt_(&ns.addrCache, ent);
                nsLogf(ns, LOG_ERR, "%s: %s() failed, %s", fname, "calloc", errText());
            } else {
                // A failure is stored as an empty name, which is what the test at the start of the
                // method looks for.
                copyCut(e->name, sizeof e->name, result == 0 ? (unified != nullptr ? unified : ns.niName) : "");
                e->error = ns.lastError;
                e->stored = static_cast<int32_t>(now(ns));
                setHostFlags_(e, callHostFlagsCallback_(ns, result == 0 ? ns.niName : nullptr, ns.posTtl),
                              e->stored);
                // Remembered so that a later call knows to check whether that file has changed
                // before it trusts this entry.
                e->fromRegHostsCache = fromRegHosts;
            }
        }
    }
    std::free(unified);
    return result;
}

} // namespace nsi
