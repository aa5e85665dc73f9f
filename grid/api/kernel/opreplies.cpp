/*
 * Decodes list replies from an XDR stream into newly allocated arrays, and rolls the records of a
 * path list up into totals for their ancestor paths. The list decoders share one pattern: get an
 * element count, allocate, decode element by element, and on failure free what was built, set
 * pux_errno and leave no array behind. The roll-up sorts the records with comparePaths, gathers
 * sums in a hash table of paths whose entries hold a second table of names, then moves the texts
 * out of those tables into a sorted array. The order from comparePaths is what lets it scan a
 * subtree as one run.
 */
#include "grid/api/kernel/opreplies.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "grid/support/core/hashtab.h"
#include "grid/support/xdr/recfree.h"
#include "grid/support/xdr/xdrarray.h"

namespace {

// The count word of a list reply: more elements of `minWire` bytes than the
// body holds is a decoding failure; a count of 0 or less is an empty list (0).
int readCount(XDR* x, int32_t* n, unsigned minWire)
{
    // The check runs before callers allocate, so a huge count in a short body cannot cause a huge
    // allocation.
    if (!xdr_int(x, n) || gridXdrCheckCount_(x, *n, minWire) != 0)
        return 0;
    if (*n < 0)
        *n = 0;
    return 1;
}

int failWith(int err)
{
    pux_errno = err;
    return -1;
}

// Gives xdr_double the three-parameter shape that xdr_lenPrefixed calls; the header is not needed
// for a double.
int doubleRecord(XDR* x, double* d, msgHeader*) { return xdr_double(x, d); }

// Smallest frame on the wire: its count word and an int.
constexpr unsigned kMinFrame = 8;

}  // namespace

int decodeIntStringsReply_(XDR* xdrs, msgHeader* hdr, intString** out)
{
    int32_t n = 0;
    // 12 bytes at least per element: the frame's count word, the int and the text's length word,
    // so a count of 10 needs 120 bytes of body.
    if (!readCount(xdrs, &n, kMinFrame + 4))
        return failWith(3);
    if (n == 0)
        return 0;
    auto* items = static_cast<intString*>(gridXdrCalloc_(static_cast<size_t>(n), sizeof(intString)));
    if (items == nullptr)
        return failWith(2);
    for (int32_t i = 0; i < n; ++i) {
        if (!xdr_lenPrefixed(xdrs, &items[i], hdr, xdr_intString)) {
            // The failing element holds what it decoded; the fields form frees it.
            pux_freeintstrings(&items, i + 1);
            return failWith(3);
        }
    }
    *out = items;
    return n;
}

int decodeTextsReply_(XDR* xdrs, msgHeader*, char*** out)
{
    int32_t n = 0;
    if (!readCount(xdrs, &n, 4))
        return failWith(3);
    if (n == 0)
        return 0;
    auto* texts = static_cast<char**>(gridXdrCalloc_(static_cast<size_t>(n), sizeof(char*)));
    if (texts == nullptr)
        return failWith(2);
    for (int32_t i = 0; i < n; ++i) {
        if (!xdr_nullString(xdrs, &texts[i])) {
            // Only the i texts before the failing one are handed over for freeing.
            int32_t decoded = i;
            gridFreeTexts_(&texts, &decoded);
            return failWith(3);
        }
    }
    *out = texts;
    return n;
}

int decodeNamePairsReply_(XDR* xdrs, msgHeader*, int* count, namePair** out)
{
    int32_t n = 0;
    // A pair takes at least 8 bytes, the length words of its two texts.
    if (!readCount(xdrs, &n, 8))
        return failWith(3);
    // One spare element keeps the array non-NULL for a count of 0.
    auto* pairs = static_cast<namePair*>(gridXdrCalloc_(static_cast<size_t>(n) + 1, sizeof(namePair)));
    if (pairs == nullptr)
        return failWith(2);
    for (int32_t i = 0; i < n; ++i) {
        if (!xdr_nullString(xdrs, &pairs[i].first) || !xdr_nullString(xdrs, &pairs[i].second)) {
            // The failing pair i is included, because its first text may already be decoded when
            // its second fails.
            for (int32_t k = 0; k <= i; ++k)
                freeNamePair(&pairs[k]);
            free(pairs);
            return failWith(3);
        }
    }
    *count = n;
    *out = pairs;
    return 0;
}

msg221** decodeMsg221Reply_(XDR* xdrs, msgHeader* hdr, int* count)
{
    *count = 0;
    int32_t n = 0;
    if (!readCount(xdrs, &n, kMinFrame)) {
        pux_errno = 3;
        return nullptr;
    }
    auto* recs = static_cast<msg221**>(gridXdrCalloc_(static_cast<size_t>(n) + 1, sizeof(msg221*)));
    if (recs == nullptr) {
        pux_errno = 2;
        return nullptr;
    }
    for (int32_t i = 0; i < n; ++i) {
        // A failing record releases itself and leaves its pointer NULL.
        if (!xdr_lenPrefixed(xdrs, &recs[i], hdr, xdr_msg221)) {
            // Stops before i, unlike the name pairs above, since record i has already released
            // itself.
            for (int32_t k = 0; k < i; ++k)
                xdr_freeRecord(xdr_msg221, &recs[k], hdr);
            free(recs);
            pux_errno = 3;
            return nullptr;
        }
    }
    *count = n;
    return recs;
}

int decodeDoublesReply_(XDR* xdrs, msgHeader* hdr, int n, double** out)
{
    *out = nullptr;
    if (n < 0)
        return failWith(3);
    if (n == 0)
        return 0;
    // The reply carries no count, so the size comes from the caller's n and is not measured
    // against the body first.
    auto* values = static_cast<double*>(gridXdrCalloc_(static_cast<size_t>(n), sizeof(double)));
    if (values == nullptr)
        return failWith(2);
    for (int i = 0; i < n; ++i) {
        if (!xdr_lenPrefixed(xdrs, &values[i], hdr, doubleRecord)) {
            // Doubles own no memory, so freeing the array is enough.
            free(values);
            return failWith(3);
        }
    }
    *out = values;
    return 0;
}

// ---- path totals -------------------------------------------------------------

int comparePaths(const char* a, const char* b)
{
    // NULL is compared as the empty path.
    a = a == nullptr ? "" : a;
    b = b == nullptr ? "" : b;
    // Gives -1, 0 or 1: "" against "/a" is 0 - 1 = -1, and two empty paths give 0. Past this point
    // both strings have a first character, so a + 1 and b + 1 stay inside them.
    if (*a == '\0' || *b == '\0')
        return (*a != '\0') - (*b != '\0');
    for (;;) {
        // A component: its first character, then everything up to the next '/'.
        const size_t la = 1 + strcspn(a + 1, "/");
        const size_t lb = 1 + strcspn(b + 1, "/");
        const int c = memcmp(a, b, std::min(la, lb));
        if (c != 0)
            return c;
        // With equal leading bytes the shorter component goes first: "/a" (2) before "/ab" (3). A
        // plain strcmp would put "/a-b" between "/a" and "/a/c", because '-' is below '/', and so
        // split the subtree of "/a".
        if (la != lb)
            return la < lb ? -1 : 1;
        a += la;
        b += lb;
        // An ancestor ends first: "/a" against "/a/c" has an empty rest against "/c" and gives -1.
        if (*a == '\0' || *b == '\0')
            return (*a != '\0') - (*b != '\0');
    }
}

namespace {

// A value of the totals table: the path and its names (values nameCount).
void freeTotalsEntry(void* v)
{
    auto* e = static_cast<nameTableEntry*>(v);
    if (e == nullptr)
        return;
    // Names that buildOutput moved out are NULL by now, so freeing them here does nothing.
    h_freeTab(e->table, [](void* iv) {
        auto* nc = static_cast<nameCount*>(iv);
        free(nc->name);
        free(nc);
    });
    free(e->name);
    free(e);
}

// Adds record `rec`'s name counts to the entry of path `p`, creating it.
int addPathTotals(hashTab* totals, const char* p, const msg73Item* rec)
{
    auto* e = static_cast<nameTableEntry*>(h_getEnt(totals, p));
    if (e == nullptr) {
        e = static_cast<nameTableEntry*>(calloc(1, sizeof *e));
        // The entry needs its own copy of the path, as the caller goes on to shorten p in place
        // and then frees it.
        if (e == nullptr || (e->name = strdup(p)) == nullptr) {
            free(e);
            return 2;
        }
        e->table = h_createTab(11);
        h_addEnt(totals, p, e);
    }
    for (int32_t k = 0; k < rec->count; ++k) {
        const nameCount& src = rec->items[k];
        // Counts without a name are summed under the empty name.
        const char* name = src.name == nullptr ? "" : src.name;
        auto* nc = static_cast<nameCount*>(h_getEnt(e->table, name));
        if (nc == nullptr) {
            nc = static_cast<nameCount*>(calloc(1, sizeof *nc));
            if (nc == nullptr || (nc->name = strdup(name)) == nullptr) {
                free(nc);
                return 2;
            }
            h_addEnt(e->table, name, nc);
        }
        // A peer's counts can add up past an int: refuse, never wrap.
        if (__builtin_add_overflow(nc->number, src.number, &nc->number))
            return 3;
    }
    return 0;
}

bool inSubtree(const char* path, const char* p, size_t plen)
{
    // The character after the prefix must end a component: for "/a", "/a/b" belongs and "/ab" does
    // not. Equal prefixes mean that path has at least plen characters, so path[plen] can be read.
    return strncmp(path, p, plen) == 0 && (path[plen] == '\0' || path[plen] == '/');
}

// One output record per table entry; the texts move out of the table.
int buildOutput(hashTab* totals, pathTotals** out)
{
    const int32_t n = totals->count;
    if (n == 0)
        return 0;
    auto* res = static_cast<pathTotals*>(calloc(static_cast<size_t>(n), sizeof(pathTotals)));
    if (res == nullptr)
        return -1;
    hashWalk w;
    h_firstEnt(totals, &w);
    int32_t i = 0;
    for (void* v; i < n && (v = h_nextEnt(&w)) != nullptr; ++i) {
        auto* e = static_cast<nameTableEntry*>(v);
        pathTotals& r = res[i];
        const int32_t names = e->table->count;
        // A path whose records carry no counts keeps a NULL items and a count of 0.
        if (names > 0) {
            r.items = static_cast<nameCount*>(calloc(static_cast<size_t>(names), sizeof(nameCount)));
            if (r.items == nullptr) {
                // Record i is left out of the count because it has taken nothing yet; its path
                // still belongs to the table.
                freeOp72EntryArray(&res, i);
                return -1;
            }
        }
        // Ownership moves to the output, and clearing the entry's pointer keeps freeTotalsEntry
        // from freeing the same text.
        r.path = e->name;
        e->name = nullptr;
        hashWalk iw;
        h_firstEnt(e->table, &iw);
        for (void* iv; r.count < names && (iv = h_nextEnt(&iw)) != nullptr; ++r.count) {
            auto* nc = static_cast<nameCount*>(iv);
            r.items[r.count] = *nc;
            nc->name = nullptr;
        }
    }
    // The hash walk yields no path order, so the output is sorted here.
    std::stable_sort(res, res + i, [](const pathTotals& a, const pathTotals& b) {
        return comparePaths(a.path, b.path) < 0;
    });
    *out = res;
    return i;
}

}  // namespace

// With "/a/b" {x: 1}, "/a/c" {x: 2} and an empty root, the first record totals "/a/b" as 1, then
// "/a" as 1 + 2 = 3. The second totals "/a/c" as 2 and stops at "/a", which is already there. The
// result is 3 records: "/a" 3, "/a/b" 1, "/a/c" 2.
int rollUpPathTotals(msg73Item* recs, int count, const char* root, pathTotals** out)
{
    *out = nullptr;
    if (count <= 0 || recs == nullptr) {
        pux_errno = 0;
        return 0;
    }
    root = root == nullptr ? "" : root;
    // This reorders the caller's array in place; the subtree scan below depends on it.
    std::stable_sort(recs, recs + count, [](const msg73Item& a, const msg73Item& b) {
        return comparePaths(a.path, b.path) < 0;
    });
    hashTab* totals = h_createTab(17);
    int err = 0;
    for (int i = 0; i < count && err == 0; ++i) {
        // A working copy, since the loop cuts it down to one ancestor after another. A record with
        // an empty path adds no totals.
        char* p = strdup(recs[i].path == nullptr ? "" : recs[i].path);
        if (p == nullptr) {
            err = 2;
            break;
        }
        while (*p != '\0' && err == 0) {
            if (h_getEnt(totals, p) != nullptr)
                break;  // p and its ancestors are totalled already
            // Sorted by path, p's subtree is one run from record i on.
            const size_t plen = strlen(p);
            for (int j = i; j < count && err == 0; ++j) {
                const char* path = recs[j].path == nullptr ? "" : recs[j].path;
                if (!inSubtree(path, p, plen))
                    break;
                err = addPathTotals(totals, p, &recs[j]);
            }
            // Tested after the totals are added, so the root itself gets a record.
            if (strcmp(p, root) == 0)
                break;
            // "/a/b" becomes "/a", then "", which ends the loop; a path without a slash becomes ""
            // at once.
            char* cut = strrchr(p, '/');
            *(cut == nullptr ? p : cut) = '\0';
        }
        free(p);
    }
    int n = -1;
    if (err == 0 && (n = buildOutput(totals, out)) < 0)
        err = 2;
    // Needed on success too: the output took only the texts, and the entries and inner tables
    // still have to go.
    h_freeTab(totals, freeTotalsEntry);
    if (err != 0)
        return failWith(err);
    pux_errno = 0;
    return n;
}

int textPairXdrSize(const char* first, const char* second)
{
    // A result of 0 tells pux_request123 that there is no body to send.
    return first == nullptr ? 0 : stringXdrSize(first) + stringXdrSize(second);
}
