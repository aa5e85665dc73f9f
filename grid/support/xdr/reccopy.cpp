// Deep copies of the kernel API's records.
#include "grid/support/xdr/reccopy.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "grid/support/core/libcore.h"
#include "grid/support/xdr/recfree.h"

namespace {

// The pux_errno value left behind when a copy runs out of memory.
constexpr int32_t kNoMemory = 2;

// A duplicate of `s` (NULL stays NULL); a failed one sets *failed.
char* dupText(const char* s, bool* failed)
{
    // A missing text is not a failure. The flag is only ever set here, never cleared, so one flag
    // can gather the results of several calls.
    if (s == nullptr)
        return nullptr;
    char* d = strdup(s);
    if (d == nullptr)
        *failed = true;
    return d;
}

int noMemory()
{
    // Callers do their clean-up first and come here last, so the code set here is the one that
    // remains. The int functions return the -1 directly; those that return a record ignore it and
    // return NULL.
    pux_errno = kNoMemory;
    return -1;
}

// A new record copied from `src` whose texts (the fields `texts` lists for
// the copy) are duplicated; NULL when memory runs out (nothing left behind).
template <class T, class Texts>
T* copyEventRecord(const T* src, void (*destroy)(T*), Texts texts)
{
    if (src == nullptr)
        return nullptr;
    auto* c = static_cast<T*>(calloc(1, sizeof(T)));
    if (c == nullptr) {
        noMemory();
        return nullptr;
    }
    *c = *src;
    bool failed = false;
    // Every listed field is replaced, by a duplicate or NULL, before any release.
    for (char** p : texts(c))
        *p = dupText(*p, &failed);
    if (failed) {
        // destroy releases the fields, free the record itself. Had a field kept the pointer
        // assigned from *src, this would release a text the source still owns.
        destroy(c);
        free(c);
        noMemory();
        return nullptr;
    }
    return c;
}

}  // namespace

void* pux_malloc(size_t size)
{
    // Plain malloc, so a block from here can go to the same free as the copies.
    return malloc(size);
}

int copyTypedValue(typedValue* target, const typedValue* source)
{
    // A missing side counts as success with nothing written, so a result of 0 alone does not prove
    // that the target was filled.
    if (target == nullptr || source == nullptr)
        return 0;
    target->tag = source->tag;
    // Only a text needs memory of its own; for other tags the value bytes are taken whole,
    // whichever member is in use.
    if (source->tag != tvString) {
        memcpy(&target->v, &source->v, sizeof target->v);
        return 0;
    }
    bool failed = false;
    // On failure the tag stays tvString with a NULL text, so no pointer into the source remains.
    target->v.str = dupText(source->v.str, &failed);
    return failed ? noMemory() : 0;
}

int copyAttributeList(attributeList* target, const attributeList* source)
{
    if (target == nullptr || source == nullptr)
        return 0;
    // Emptied before anything can fail, so every later exit without a copy leaves a valid empty
    // list. An old list in the target is not released, and target and source must be different
    // records, as the source's count is read after this.
    target->count = 0;
    target->items = nullptr;
    if (source->count <= 0 || source->items == nullptr)
        return 0;
    auto* items = static_cast<namedValue*>(calloc(static_cast<size_t>(source->count), sizeof(namedValue)));
    if (items == nullptr)
        return noMemory();
    // The target is filled only after the loop. If the element at i = 2 fails, partial covers
    // elements 0 to 2 and the target is still empty.
    for (int32_t i = 0; i < source->count; ++i) {
        bool failed = false;
        items[i].name = dupText(source->items[i].name, &failed);
        if (failed || copyTypedValue(&items[i].value, &source->items[i].value) != 0) {
            // The elements copied so far, this one's name included, go again.
            attributeList partial{i + 1, items};
            xdr_freeRecord(xdr_attributeList, &partial, nullptr);
            return noMemory();
        }
    }
    target->count = source->count;
    target->items = items;
    return 0;
}

int copyNameCount(nameCount* target, const nameCount* source)
{
    if (target == nullptr || source == nullptr)
        return 0;
    bool failed = false;
    // A failed element keeps its number but has a NULL name, so it owns nothing; copyArray relies
    // on that.
    target->name = dupText(source->name, &failed);
    target->number = source->number;
    return failed ? noMemory() : 0;
}

hostStateEvent* copyHostStateEvent(const hostStateEvent* ev)
{
    return copyEventRecord(ev, freeHostStateEvent, [](hostStateEvent* c) {
        // A text field added to the record must be listed here too, otherwise the copy and its
        // source would share one string and both would release it.
        return std::array<char**, 4>{&c->hostName, &c->text1, &c->text2, &c->text3};
    });
}

namespace {

// A copy of a counted text list; -1 with an empty target on failure.
int copyTexts(puxStringList* target, const puxStringList* source)
{
    target->count = 0;
    target->strings = nullptr;
    // A negative count, or a count without an array, becomes an empty list, so the copy never has
    // a count above 0 with a NULL array.
    if (source->count <= 0 || source->strings == nullptr)
        return 0;
    target->strings = static_cast<char**>(calloc(static_cast<size_t>(source->count), sizeof(char*)));
    if (target->strings == nullptr)
        return -1;
    // Set before the texts are filled: the array is zeroed and the loop runs on after a failure,
    // so freeStringVector can walk all the entries, the failed ones being NULL.
    target->count = source->count;
    bool failed = false;
    for (int32_t i = 0; i < source->count; ++i)
        target->strings[i] = dupText(source->strings[i], &failed);
    if (failed) {
        freeStringVector(target);
        return -1;
    }
    return 0;
}

// A new array of `count` elements filled by `copy` (0 or -1) from `source`;
// after a failure the elements before it are released with `release` and the
// array freed: NULL. NULL and 0 for an empty source.
template <class T, class Copy, class Release>
int copyArray(T** target, const T* source, int32_t count, Copy copy, Release release)
{
    *target = nullptr;
    if (count <= 0 || source == nullptr)
        return 0;
    T* a = static_cast<T*>(calloc(static_cast<size_t>(count), sizeof(T)));
    if (a == nullptr)
        return -1;
    for (int32_t i = 0; i < count; ++i) {
        if (copy(&a[i], &source[i]) != 0) {
            // The failing element itself is skipped, so `copy` must leave nothing allocated in it
            // when it fails. If i = 2 fails, elements 0 and 1 are released.
            for (int32_t j = 0; j < i; ++j)
                release(&a[j]);
            free(a);
            return -1;
        }
    }
    *target = a;
    return 0;
}

void releaseNameCount(nameCount* nc)
{
    free(nc->name);
    nc->name = nullptr;
}

// A new namePair with both texts duplicated, into *target.
int copyPairPtr(namePair** target, namePair* const* source)
{
    *target = nullptr;
    // A NULL element stays NULL in the copied array and is no failure.
    if (*source == nullptr)
        return 0;
    auto* p = static_cast<namePair*>(calloc(1, sizeof(namePair)));
    if (p == nullptr)
        return -1;
    bool failed = false;
    p->first = dupText((*source)->first, &failed);
    p->second = dupText((*source)->second, &failed);
    if (failed) {
        freeNamePair(p);
        free(p);
        return -1;
    }
    *target = p;
    return 0;
}

void releasePairPtr(namePair** pp)
{
    // freeNamePair accepts NULL and leaves the record itself, so NULL elements pass through and
    // the record needs its own free.
    freeNamePair(*pp);
    free(*pp);
    *pp = nullptr;
}

// A new msg222Item copied from *source, into *target.
int copyPlacement(msg222Item** target, msg222Item* const* source)
{
    *target = static_cast<msg222Item*>(calloc(1, sizeof(msg222Item)));
    if (*target == nullptr)
        return -1;
    // A NULL source element makes copyMsg222Item return 0 without copying, so the new array then
    // holds a zeroed record there, not NULL as in copyPairPtr.
    if (copyMsg222Item(*target, *source) != 0) {
        free(*target);
        *target = nullptr;
        return -1;
    }
    return 0;
}

void releasePlacement(msg222Item** pp)
{
    freeMsg222Item(*pp);
    *pp = nullptr;
}

}  // namespace

containerStateEvent* copyContainerStateEvent(const containerStateEvent* ev)
{
    return copyEventRecord(ev, freeContainerStateEvent, [](containerStateEvent* c) {
        return std::array<char**, 3>{&c->id, &c->text1, &c->text2};
    });
}

int copyAllocHosts(allocHosts* target, const allocHosts* source)
{
    if (target == nullptr || source == nullptr)
        return 0;
    bool failed = false;
    target->id = dupText(source->id, &failed);
    target->text2 = dupText(source->text2, &failed);
    target->number = source->number;
    target->hostCount = 0;
    // The array copy stands before `failed` so that it runs even after a text failed: it always
    // sets target->hosts, which the clean-up below would otherwise read as the caller left it.
    failed = copyArray(&target->hosts, source->hosts, source->hostCount, copyNameCount, releaseNameCount) != 0 ||
             failed;
    // The count follows the array: a source with hostCount 3 but NULL hosts gives a count of 0. It
    // must be set before the clean-up, which needs it to reach the copied names.
    if (target->hosts != nullptr)
        target->hostCount = source->hostCount;
    if (failed) {
        freeAllocResource(target);
        // The element must end up owning nothing, because copyArray does not release the one that
        // failed.
        target->id = target->text2 = nullptr;
        target->hosts = nullptr;
        target->hostCount = 0;
        return noMemory();
    }
    return 0;
}

allocEvent* copyAllocEvent(const allocEvent* ev)
{
    if (ev == nullptr)
        return nullptr;
    auto* c = static_cast<allocEvent*>(calloc(1, sizeof(allocEvent)));
    if (c == nullptr) {
        noMemory();
        return nullptr;
    }
    // copyAllocHosts cleans up its own failed element; freeAllocResource takes the complete ones
    // before it.
    bool failed = copyArray(&c->items, ev->items, ev->count, copyAllocHosts, freeAllocResource) != 0;
    if (c->items != nullptr)
        c->count = ev->count;
    // A failure here sets the flag, while success leaves an earlier failure of the items standing.
    c->text = dupText(ev->text, &failed);
    c->number = ev->number;
    if (failed) {
        freeAllocResourceList(c);
        noMemory();
        return nullptr;
    }
    return c;
}

int copyContainerSpec(containerSpec* target, const containerSpec* source)
{
    if (target == nullptr || source == nullptr)
        return 0;
    bool failed = false;
    target->first = dupText(source->first, &failed);
    target->second = dupText(source->second, &failed);
    target->third = dupText(source->third, &failed);
    target->fourth = dupText(source->fourth, &failed);
    target->secondInt = source->secondInt;
    target->fourthInt = source->fourthInt;
    memcpy(target->limits, source->limits, sizeof target->limits);
    // copyTexts comes first in the condition so that it runs in any case and the list is
    // initialised before freeStringVector sees it. After its own failure the list is empty; after
    // a failed text it may hold a full copy, which must go as well.
    if (copyTexts(&target->strings, &source->strings) != 0 || failed) {
        for (char** t : {&target->first, &target->second, &target->third, &target->fourth}) {
            free(*t);
            *t = nullptr;
        }
        freeStringVector(&target->strings);
        return noMemory();
    }
    return 0;
}

int copyMsg222Item(msg222Item* target, const msg222Item* source)
{
    if (target == nullptr || source == nullptr)
        return 0;
    // Old contents are overwritten, not released. The zeroes also let the clean-up free fields
    // that were never reached.
    memset(target, 0, sizeof *target);
    target->int1 = source->int1;
    target->int2 = source->int2;
    bool failed = false;
    target->text1 = dupText(source->text1, &failed);
    target->text2 = dupText(source->text2, &failed);
    target->text3 = dupText(source->text3, &failed);
    failed = copyTexts(&target->strings, &source->strings) != 0 || failed;
    if (!failed) {
        // Always a containerSpec of its own (all limits unset when the source has none).
        target->spec = newContainerSpec();
        // copyContainerSpec returns 0 for a NULL source and leaves the new containerSpec as
        // newContainerSpec made it.
        failed = target->spec == nullptr || copyContainerSpec(target->spec, source->spec) != 0;
    }
    if (!failed) {
        // The pairs come last and copyArray releases its own partial work, so the clean-up below
        // has no pairs to handle.
        failed = copyArray(&target->pairs, source->pairs, source->pairCount, copyPairPtr, releasePairPtr) != 0;
        if (target->pairs != nullptr)
            target->pairCount = source->pairCount;
    }
    if (failed) {
        // What was copied goes; the record itself is the caller's.
        free(target->text1);
        free(target->text2);
        free(target->text3);
        freeStringVector(&target->strings);
        freeContainerSpec(target->spec);
        // Clears the pointers just freed, so a caller that releases the record again finds nothing
        // in it.
        memset(target, 0, sizeof *target);
        return noMemory();
    }
    return 0;
}

allocGrant* copyAllocGrant(const allocGrant* grant)
{
    if (grant == nullptr)
        return nullptr;
    auto* c = static_cast<allocGrant*>(calloc(1, sizeof(allocGrant)));
    if (c == nullptr) {
        noMemory();
        return nullptr;
    }
    bool failed = false;
    c->id = dupText(grant->id, &failed);
    c->text2 = dupText(grant->text2, &failed);
    // hosts and attrs are parallel arrays under one hostCount. If either is missing, neither is
    // copied and the count stays 0.
    if (grant->hostCount > 0 && grant->hosts != nullptr && grant->attrs != nullptr) {
        const auto n = static_cast<size_t>(grant->hostCount);
        c->hosts = static_cast<nameCount*>(calloc(n, sizeof(nameCount)));
        c->attrs = static_cast<attributeList*>(calloc(n, sizeof(attributeList)));
        failed = failed || c->hosts == nullptr || c->attrs == nullptr;
        if (c->hosts != nullptr && c->attrs != nullptr) {
            // Zeroed elements: the free pass may take all of them after a failure.
            c->hostCount = grant->hostCount;
            for (int32_t i = 0; i < grant->hostCount && !failed; ++i)
                failed = copyNameCount(&c->hosts[i], &grant->hosts[i]) != 0 ||
                         copyAttributeList(&c->attrs[i], &grant->attrs[i]) != 0;
        }
    }
    c->text5 = dupText(grant->text5, &failed);
    // At exactly kPeerGateVersion or below, the placements keep the NULL and 0 from calloc, even
    // if the grant has some.
    if (!failed && puxPeerVersion > kPeerGateVersion) {
        failed = copyArray(&c->placements, grant->placements, grant->placementCount, copyPlacement,
                           releasePlacement) != 0;
        if (c->placements != nullptr)
            c->placementCount = grant->placementCount;
    }
    if (failed) {
        // A count of 0 here means the arrays were not wanted or one calloc failed. In the second
        // case the other array is freed here, since no count covers it, and both pointers are
        // cleared before the record's own free pass.
        if (c->hostCount == 0) {
            free(c->hosts);
            free(c->attrs);
            c->hosts = nullptr;
            c->attrs = nullptr;
        }
        xdr_freeRecord(xdr_allocGrant, c, nullptr);
        free(c);
        noMemory();
        return nullptr;
    }
    return c;
}
