// Preferred-IP mask parsing and the address-list reorderers.
#include "naming/ipmask.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "naming/sockaddr.h"
#include "win/lasterror.h"

namespace {

// Item buffers have one byte more than this for the NUL, so an item of exactly 46 characters still
// fits.
constexpr size_t maxItemLen = 46;

// Walks the blank-separated items of a mask text.
struct MaskItems {
    // Start of the next item, or the final NUL. The text is only read; parsing cuts up the
    // caller's copy in `item` instead.
    const char* p;
    // Set when the last item ended at a blank. Reaching the NUL in that state means a trailing
    // blank, which counts as an empty item.
    bool afterBlank = false;

    // 1 with the next item in `item`, 0 at the end, -1 for an empty item or one
    // longer than 46 characters.
    int next(char (&item)[maxItemLen + 1])
    {
        if (*p == '\0')
            return afterBlank ? -1 : 0;
        // A blank here is a leading one or the second of two in a row. No failing path moves p, so
        // once next() returns -1 it keeps returning -1.
        if (*p == ' ')
            return -1;
        const char* end = std::strchr(p, ' ');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        if (len > maxItemLen)
            return -1;
        std::memcpy(item, p, len);
        item[len] = '\0';
        p += len;
        afterBlank = *p == ' ';
        if (afterBlank)
            ++p;
        return 1;
    }
};

addrinfo* firstCanonHolder(addrinfo* list)
{
    for (addrinfo* n = list; n != nullptr; n = n->ai_next)
        if (n->ai_canonname != nullptr)
            return n;
    return nullptr;
}

// The list's canonical name moves to the new head; the former holder gets the head's
// own name (usually none), so every name is still owned exactly once.
void keepCanonOnHead(addrinfo* head, addrinfo* holder)
{
    if (holder != nullptr && holder != head)
        std::swap(holder->ai_canonname, head->ai_canonname);
}

// Unlinks node, whose predecessor is prev, and links it in front. A null prev means node is the
// head already, so nothing changes.
void moveToHead(addrinfo** list, addrinfo* prev, addrinfo* node)
{
    if (prev == nullptr)
        return;
    // Looked up before relinking: if node has a name of its own, a search after the move would
    // find node instead of the former holder.
    addrinfo* holder = firstCanonHolder(*list);
    prev->ai_next = node->ai_next;
    node->ai_next = *list;
    *list = node;
    keepCanonOnHead(node, holder);
}

int countNodes(const addrinfo* list)
{
    int n = 0;
    for (; list != nullptr; list = list->ai_next)
        ++n;
    return n;
}

int addrCount(const hostent* h)
{
    int n = 0;
    if (h->h_addr_list != nullptr)
        while (h->h_addr_list[n] != nullptr)
            ++n;
    return n;
}

// Needs a 4-byte address, which preferHostentAddr makes sure of through isIPv4Hostent. The bytes
// are copied because they need not be aligned for a uint32_t, and the result is in host order, as
// matchIPv4Prefix_ expects.
uint32_t hostentAddr(const hostent* h, int i)
{
    uint32_t a;
    std::memcpy(&a, h->h_addr_list[i], 4);
    return ntohl(a);
}

bool isIPv4Hostent(const hostent* h)
{
    return h->h_addrtype == AF_INET && h->h_length == 4;
}

int wsaFromHErrno(int herr)
{
    switch (herr) {
    case HOST_NOT_FOUND: return static_cast<int>(win::WSAHOST_NOT_FOUND);
    case TRY_AGAIN: return static_cast<int>(win::WSATRY_AGAIN);
    case NO_DATA: return static_cast<int>(win::WSANO_DATA);
    default: return static_cast<int>(win::WSANO_RECOVERY);
    }
}

// Wrap the lookup call directly in this: h_errno must be read before another lookup changes it. On
// success the last error is left alone.
hostent* afterLookup(hostent* h)
{
    if (h == nullptr)
        win::WSASetLastError(wsaFromHErrno(h_errno));
    return h;
}

// Hands out aligned pieces of the caller's buffer.
struct Carver {
    char* p;
    size_t left;

    void* take(size_t n, size_t align)
    {
        // With p at an address ending in 0x3 and align 8, pad is (8 - 3) % 8 = 5; at an aligned
        // address the outer % turns 8 into 0.
        size_t pad = (align - reinterpret_cast<uintptr_t>(p) % align) % align;
        // pad is compared first because left - pad is unsigned and would wrap if pad were larger.
        // A refused request leaves p and left unchanged.
        if (pad > left || n > left - pad)
            return nullptr;
        char* piece = p + pad;
        p = piece + n;
        left -= pad + n;
        return piece;
    }
};

// Moves the first node of the list for which matches(node) holds to the head,
// keeping the canonical name on the head. True when a node matched.
template <typename Match>
bool preferAddrinfo(addrinfo** list, Match matches)
{
    addrinfo* prev = nullptr;
    for (addrinfo* node = *list; node != nullptr; prev = node, node = node->ai_next) {
        if (matches(node)) {
            // The links have changed after this call, so the walk must end here; going on from
            // node would run through the old head again.
            moveToHead(list, prev, node);
            return true;
        }
    }
    return false;
}

// Swaps the first IPv4 address for which matches(addr) holds (host order) to the
// head of the record's list: 1 when one moved, else 2 for a single address, 0 for more.
template <typename Match>
int preferHostentAddr(hostent* h, Match matches)
{
    int n = addrCount(h);
    if (isIPv4Hostent(h)) {
        for (int i = 0; i < n; ++i) {
            if (matches(hostentAddr(h, i))) {
                // This is a swap, not a shift: A B C with C matching becomes C B A. A match
                // already in front is swapped with itself and still returns 1.
                std::swap(h->h_addr_list[0], h->h_addr_list[i]);
                return 1;
            }
        }
    }
    return n == 1 ? 2 : 0;
}

// getaddrinfo, then the preferred-mask order `byMask` and the family order.
template <typename Sort>
int getaddrinfoSorted(const char* node, const char* service, const addrinfo* hints, addrinfo** result,
                      int preference, Sort byMask)
{
    if (result == nullptr)
        return static_cast<int>(win::WSAEINVAL);
    *result = nullptr;
    int rc = getaddrinfo(node, service, hints, result);
    if (rc != 0) {
        *result = nullptr;
        return static_cast<int>(win::eaiToWsaError(rc));
    }
    // The mask runs first because the family sort keeps the order within a family. With v6a v4a
    // v4b, a mask matching v4b and IPv6 first, the list becomes v4b v6a v4a and then v6a v4b v4a:
    // the preferred address leads its family, not necessarily the whole list.
    byMask(result);
    sortAddrinfoByFamily_(result, preference);
    return 0;
}

} // namespace

// Cuts item at the slash in place, so on success the caller's buffer holds just the address part.
// On failure neither item nor *bits is changed.
int parseMaskBits_(char* item, int* bits)
{
    if (item == nullptr || bits == nullptr)
        return -1;
    char* slash = std::strchr(item, '/');
    if (slash == nullptr)
        return -1;
    int v = 0;
    for (const char* p = slash + 1; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        v = v * 10 + (*p - '0');
        // Checking after each digit keeps v at 329 or less, so a long run of digits cannot
        // overflow. "/32" passes and "/33" fails; no digits at all leaves 0.
        if (v > 32)
            return -1;
    }
    *slash = '\0';
    *bits = v;
    return 0;
}

// Gives the address in network order. If the address part is bad, *bits is already set and the
// slash already cut, so both are to be ignored after -1.
int parseMaskItem_(char* item, uint32_t* addr, int* bits)
{
    if (addr == nullptr || parseMaskBits_(item, bits) != 0)
        return -1;
    in_addr_t a = inet_addr(item);
    if (a == INADDR_NONE)
        return -1;
    *addr = a;
    return 0;
}

// Both addresses must be in host order, so that the shifted mask covers the leading bits.
int matchIPv4Prefix_(uint32_t addr, uint32_t mask, int bits)
{
    if (bits >= 32)
        return addr == mask ? 1 : 0;
    // Handled apart because shifting a 32-bit value by 32 is undefined. A zero-length prefix
    // matches every address.
    if (bits <= 0)
        return 1;
    uint32_t m = 0xFFFFFFFFu << (32 - bits);
    return (addr & m) == (mask & m) ? 1 : 0;
}

int matchIPv6Bits_(const uint8_t* addr, const uint8_t* pattern, int bits)
{
    if (bits <= 0)
        return 1;
    if (bits > 128)
        bits = 128;
    // Whole bytes are compared first, then the leading bits of the next one. For 20 bits that is 2
    // bytes, then byte 2 under 0xFF << 4, cut to 0xF0.
    size_t whole = static_cast<size_t>(bits / 8);
    if (std::memcmp(addr, pattern, whole) != 0)
        return 0;
    int rest = bits % 8;
    // Returning here also keeps a 128-bit compare from reading byte 16, one past the end of the
    // address.
    if (rest == 0)
        return 1;
    uint8_t m = static_cast<uint8_t>(0xFF << (8 - rest));
    return (addr[whole] & m) == (pattern[whole] & m) ? 1 : 0;
}

// Compares a node with a mask address of the same family; mixed or other families do not match.
// IPv4 is turned to host order for the shift, while IPv6 stays as bytes, whose order already puts
// the leading bits first.
int matchAddrinfoMask_(const addrinfo* node, const addrinfo* mask, int bits)
{
    if (node == nullptr || mask == nullptr || node->ai_addr == nullptr || mask->ai_addr == nullptr)
        return 0;
    if (node->ai_family != mask->ai_family || node->ai_addr->sa_family != mask->ai_addr->sa_family)
        return 0;
    if (node->ai_addr->sa_family == AF_INET) {
        // The lengths are checked before the casts, so a short address is never read as a full
        // sockaddr_in.
        if (node->ai_addrlen < sizeof(sockaddr_in) || mask->ai_addrlen < sizeof(sockaddr_in))
            return 0;
        const auto* a = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
        const auto* m = reinterpret_cast<const sockaddr_in*>(mask->ai_addr);
        return matchIPv4Prefix_(ntohl(a->sin_addr.s_addr), ntohl(m->sin_addr.s_addr), bits);
    }
    if (node->ai_addr->sa_family == AF_INET6) {
        if (node->ai_addrlen < sizeof(sockaddr_in6) || mask->ai_addrlen < sizeof(sockaddr_in6))
            return 0;
        const auto* a = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
        const auto* m = reinterpret_cast<const sockaddr_in6*>(mask->ai_addr);
        return matchIPv6Bits_(a->sin6_addr.s6_addr, m->sin6_addr.s6_addr, bits);
    }
    return 0;
}

// The strict check: one bad item fails the whole text, whereas parsePreferredIPMaskList_ skips
// items it cannot parse. Null and empty text both pass.
int checkPreferredIPMask_(const char* text)
{
    if (text == nullptr)
        return 0;
    MaskItems items{text};
    char item[maxItemLen + 1];
    for (;;) {
        int r = items.next(item);
        if (r == 0)
            return 0;
        if (r < 0)
            return -1;
        uint32_t addr;
        int bits;
        if (parseMaskItem_(item, &addr, &bits) != 0)
            return -1;
        int dots = 0;
        for (const char* p = item; *p != '\0'; ++p)
            dots += *p == '.';
        // inet_addr also takes short forms such as "10.1", so the dots are counted to insist on
        // four parts. The slash is already cut here, so the count covers the address alone.
        if (dots < 3)
            return -1;
    }
}

// On success the caller owns the list and releases it with freePreferredIPMaskList_. Null text
// gives a null list, while empty text gives a list with count 0; both return 0.
int parsePreferredIPMaskList_(const char* text, preferredIPMaskList** out)
{
    if (out == nullptr)
        return -1;
    *out = nullptr;
    if (text == nullptr)
        return 0;
    auto* list = static_cast<preferredIPMaskList*>(std::calloc(1, sizeof(preferredIPMaskList)));
    if (list == nullptr)
        return -1;
    MaskItems items{text};
    char item[maxItemLen + 1];
    // A stray blank or an overlong item ends the loop, and the entries read before it are kept. An
    // item with a bad address or prefix is just skipped.
    while (items.next(item) == 1) {
        uint32_t addr;
        int bits;
        if (parseMaskItem_(item, &addr, &bits) != 0)
            continue;
        // The result goes to its own variable because a failed realloc leaves the old block
        // allocated; list->items must still point to it so that it can be freed.
        void* grown = std::realloc(list->items, sizeof(preferredIPMask) * static_cast<size_t>(list->count + 1));
        if (grown == nullptr) {
            list->count = 0;
            freePreferredIPMaskList_(list);
            return -1;
        }
        list->items = static_cast<preferredIPMask*>(grown);
        preferredIPMask& m = list->items[list->count];
        // realloc does not clear the added entry, so the parts not set below are zeroed here.
        std::memset(&m, 0, sizeof m);
        auto* sin = reinterpret_cast<sockaddr_in*>(&m.addr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = addr;
        m.prefixLen = static_cast<uint8_t>(bits);
        // Raised only once the entry is complete, so count covers filled entries alone.
        ++list->count;
    }
    *out = list;
    return 0;
}

int freePreferredIPMaskList_(preferredIPMaskList* list)
{
    if (list == nullptr)
        return -1;
    std::free(list->items);
    std::free(list);
    return 0;
}

int sortAddrinfoByMaskText_(addrinfo** list, const char* text)
{
    if (list == nullptr || text == nullptr)
        return 0;
    bool moved = preferAddrinfo(list, [text](const addrinfo* node) {
        MaskItems items{text};
        char item[maxItemLen + 1];
        while (items.next(item) == 1) {
            int bits;
            if (parseMaskBits_(item, &bits) != 0)
                continue;
            addrinfo hints{};
            // Restricts getaddrinfo to numeric addresses, so a host name in the mask fails at once
            // instead of starting a name lookup.
            hints.ai_flags = AI_NUMERICHOST;
            hints.ai_family = AF_UNSPEC;
            addrinfo* answers = nullptr;
            if (getaddrinfo(item, nullptr, &hints, &answers) != 0)
                continue;
            bool hit = false;
            for (addrinfo* a = answers; a != nullptr && !hit; a = a->ai_next)
                hit = matchAddrinfoMask_(node, a, bits) == 1;
            // Freed before the hit is tested, so that the early return does not leak the answers.
            freeaddrinfo(answers);
            if (hit)
                return true;
        }
        return false;
    });
    return moved ? 1 : 0;
}

// Returns 3 without masks, 1 when a node matched (even if it was in front already), 2 for a single
// node that did not match, and 0 otherwise. Masks are tested first, so 3 wins when both arguments
// are null.
int sortAddrinfoByMaskList_(addrinfo** list, const preferredIPMaskList* masks)
{
    if (masks == nullptr)
        return 3;
    if (list == nullptr)
        return 0;
    bool moved = preferAddrinfo(list, [masks](const addrinfo* node) {
        for (int32_t i = 0; i < masks->count; ++i) {
            const preferredIPMask& m = masks->items[i];
            // A temporary node around the stored address lets matchAddrinfoMask_ serve both
            // sorters. It borrows m.addr and only reads it, which is why the const_cast is
            // harmless.
            addrinfo maskNode{};
            maskNode.ai_family = m.addr.ss_family;
            maskNode.ai_addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&m.addr));
            maskNode.ai_addrlen = static_cast<socklen_t>(sizeof m.addr);
            if (matchAddrinfoMask_(node, &maskNode, m.prefixLen) == 1)
                return true;
        }
        return false;
    });
    if (moved)
        return 1;
    return countNodes(*list) == 1 ? 2 : 0;
}

void sortAddrinfoByFamily_(addrinfo** list, int preference)
{
    if (list == nullptr || *list == nullptr)
        return;
    int v4 = isIPv4Available_();
    int v6 = isIPv6Available_();
    int first;
    // When just one family is available it goes first whatever the preference says. Otherwise bit
    // 0 of preference decides: set for IPv6, clear for IPv4.
    if (v4 == 1 && v6 != 1)
        first = AF_INET;
    else if (v6 == 1 && v4 != 1)
        first = AF_INET6;
    else
        first = (preference & 1) != 0 ? AF_INET6 : AF_INET;
    int second = first == AF_INET ? AF_INET6 : AF_INET;

    // Must be found before the loop below takes the links apart.
    addrinfo* holder = firstCanonHolder(*list);
    addrinfo* heads[3] = {nullptr, nullptr, nullptr};
    // Each tail points to the link that the group's next node goes into, so appending keeps the
    // original order and an empty group needs no special case.
    addrinfo** tails[3] = {&heads[0], &heads[1], &heads[2]};
    for (addrinfo* n = *list; n != nullptr;) {
        addrinfo* next = n->ai_next;
        int g = n->ai_family == first ? 0 : n->ai_family == second ? 1 : 2;
        // next was saved above. Clearing the link makes each group end in null, so the joined list
        // ends properly whichever group comes last.
        n->ai_next = nullptr;
        *tails[g] = n;
        tails[g] = &n->ai_next;
        n = next;
    }
    addrinfo* out = nullptr;
    addrinfo** tail = &out;
    for (int g = 0; g < 3; ++g) {
        if (heads[g] != nullptr) {
            *tail = heads[g];
            // Moves to the last link of this group, where the next non-empty group is attached.
            // With IPv4 first, v6a v4a v6b v4b becomes v4a v4b v6a v6b.
            tail = tails[g];
        }
    }
    *list = out;
    keepCanonOnHead(out, holder);
}

int sortHostentByMaskText_(hostent* h, const char* text)
{
    if (text == nullptr)
        return 3;
    if (h == nullptr)
        return 0;
    return preferHostentAddr(h, [text](uint32_t addr) {
        MaskItems items{text};
        char item[maxItemLen + 1];
        while (items.next(item) == 1) {
            uint32_t mask;
            int bits;
            if (parseMaskItem_(item, &mask, &bits) != 0)
                continue;
            // addr comes from hostentAddr in host order, but parseMaskItem_ gives network order,
            // so the mask is converted here.
            if (matchIPv4Prefix_(addr, ntohl(mask), bits))
                return true;
        }
        return false;
    });
}

int sortHostentByMaskList_(hostent* h, const preferredIPMaskList* masks)
{
    if (masks == nullptr)
        return 3;
    if (h == nullptr)
        return 0;
    return preferHostentAddr(h, [masks](uint32_t addr) {
        for (int32_t k = 0; k < masks->count; ++k) {
            const preferredIPMask& m = masks->items[k];
            // preferHostentAddr passes IPv4 addresses only, so entries of another family cannot
            // apply.
            if (m.addr.ss_family != AF_INET)
                continue;
            const auto* sin = reinterpret_cast<const sockaddr_in*>(&m.addr);
            if (matchIPv4Prefix_(addr, ntohl(sin->sin_addr.s_addr), m.prefixLen))
                return true;
        }
        return false;
    });
}

// The reordering is done inside the record that gethostbyname returns. That storage belongs to the
// library and may be overwritten by a later lookup, so it must not be freed; gethostbynameCopy_
// fills the caller's storage instead.
hostent* gethostbynameMask_(const char* name, const char* text)
{
    hostent* h = afterLookup(gethostbyname(name));
    if (h != nullptr)
        sortHostentByMaskText_(h, text);
    return h;
}

hostent* gethostbynameMaskList_(const char* name, const preferredIPMaskList* masks)
{
    hostent* h = afterLookup(gethostbyname(name));
    if (h != nullptr)
        sortHostentByMaskList_(h, masks);
    return h;
}

hostent* gethostbyaddrMask_(const void* addr, int len, int type, const char* text)
{
    hostent* h = afterLookup(gethostbyaddr(addr, static_cast<socklen_t>(len), type));
    if (h != nullptr)
        sortHostentByMaskText_(h, text);
    return h;
}

hostent* gethostbyaddrMaskList_(const void* addr, int len, int type, const preferredIPMaskList* masks)
{
    hostent* h = afterLookup(gethostbyaddr(addr, static_cast<socklen_t>(len), type));
    if (h != nullptr)
        sortHostentByMaskList_(h, masks);
    return h;
}

// Copies the lookup result into buf in this order: name, alias pointers, alias strings, address
// pointers, addresses. The record then points into buf, so buf must outlive it.
int gethostbynameCopy_(const char* name, hostent* record, char* buf, int size, hostent** result,
                       int* error)
{
    const int noRecovery = static_cast<int>(win::WSANO_RECOVERY);
    // Shared exit for failures. It tests both pointers because it also serves the argument check,
    // where result may be null.
    auto failWith = [&](int code) {
        if (result != nullptr)
            *result = nullptr;
        if (error != nullptr)
            *error = code;
        return -1;
    };
    if (name == nullptr || record == nullptr || buf == nullptr || size <= 0 || result == nullptr)
        return failWith(noRecovery);
    hostent* h = gethostbyname(name);
    if (h == nullptr) {
        int code = wsaFromHErrno(h_errno);
        win::WSASetLastError(code);
        return failWith(code);
    }
    // A negative length would become a huge size_t in the copy below.
    if (h->h_length < 0 || h->h_name == nullptr)
        return failWith(noRecovery);

    // With an aligned buf, 8-byte pointers, the name "db", no aliases and one IPv4 address, the
    // pieces take 3 bytes, 5 of padding, 8, 16 and 4, so 36 bytes are needed.
    Carver c{buf, static_cast<size_t>(size)};
    size_t nameLen = std::strlen(h->h_name) + 1;
    auto* nameCopy = static_cast<char*>(c.take(nameLen, 1));
    if (nameCopy == nullptr)
        return failWith(noRecovery);
    std::memcpy(nameCopy, h->h_name, nameLen);

    size_t nAliases = 0;
    if (h->h_aliases != nullptr)
        while (h->h_aliases[nAliases] != nullptr)
            ++nAliases;
    // The extra slot holds the null that ends the array, so even a host without aliases needs room
    // for one pointer.
    auto** aliases = static_cast<char**>(c.take((nAliases + 1) * sizeof(char*), alignof(char*)));
    if (aliases == nullptr)
        return failWith(noRecovery);
    for (size_t i = 0; i < nAliases; ++i) {
        size_t len = std::strlen(h->h_aliases[i]) + 1;
        auto* a = static_cast<char*>(c.take(len, 1));
        if (a == nullptr)
            return failWith(noRecovery);
        std::memcpy(a, h->h_aliases[i], len);
        aliases[i] = a;
    }
    aliases[nAliases] = nullptr;

    size_t nAddrs = static_cast<size_t>(addrCount(h));
    auto** addrs = static_cast<char**>(c.take((nAddrs + 1) * sizeof(char*), alignof(char*)));
    if (addrs == nullptr)
        return failWith(noRecovery);
    for (size_t i = 0; i < nAddrs; ++i) {
        // Aligned for uint32_t, so a caller may read an IPv4 address from the copy directly.
        auto* a = static_cast<char*>(c.take(static_cast<size_t>(h->h_length), alignof(uint32_t)));
        if (a == nullptr)
            return failWith(noRecovery);
        std::memcpy(a, h->h_addr_list[i], static_cast<size_t>(h->h_length));
        addrs[i] = a;
    }
    addrs[nAddrs] = nullptr;

    // The record is filled only after every piece has fitted, so a failure leaves it unchanged,
    // though buf may be partly written.
    record->h_name = nameCopy;
    record->h_aliases = aliases;
    record->h_addrtype = h->h_addrtype;
    record->h_length = h->h_length;
    record->h_addr_list = addrs;
    *result = record;
    if (error != nullptr)
        *error = 0;
    return 0;
}

int gethostbynameCopyMask_(const char* name, hostent* record, char* buf, int size, hostent** result,
                           int* error, const char* text)
{
    int rc = gethostbynameCopy_(name, record, buf, size, result, error);
    // Only the pointers in the copied address array change places, so the record still lies wholly
    // within buf.
    if (rc == 0)
        sortHostentByMaskText_(record, text);
    return rc;
}

int gethostbynameCopyMaskList_(const char* name, hostent* record, char* buf, int size,
                               hostent** result, int* error, const preferredIPMaskList* masks)
{
    int rc = gethostbynameCopy_(name, record, buf, size, result, error);
    if (rc == 0)
        sortHostentByMaskList_(record, masks);
    return rc;
}

// Null text skips the mask step, and the family order still applies.
int getaddrinfoMask_(const char* node, const char* service, const addrinfo* hints, addrinfo** result,
                     const char* text, int preference)
{
    return getaddrinfoSorted(node, service, hints, result, preference,
                             [text](addrinfo** list) { sortAddrinfoByMaskText_(list, text); });
}

int getaddrinfoMaskList_(const char* node, const char* service, const addrinfo* hints,
                         addrinfo** result, const preferredIPMaskList* masks, int preference)
{
    return getaddrinfoSorted(node, service, hints, result, preference,
                             [masks](addrinfo** list) { sortAddrinfoByMaskList_(list, masks); });
}

void freeaddrinfoMask_(addrinfo* list)
{
    // POSIX does not define freeaddrinfo for a null list, hence the test. The sorters only relink
    // nodes and swap names, so each is still reached once from the head.
    if (list != nullptr)
        freeaddrinfo(list);
}
