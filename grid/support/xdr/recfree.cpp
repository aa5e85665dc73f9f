// Record destructors of the kernel API used by the record codecs.
#include "grid/support/xdr/recfree.h"

#include <cstdlib>

void freeNamePair(namePair* np)
{
    if (np == nullptr)
        return;
    free(np->first);
    free(np->second);
    // With the pointers cleared, a second call on the same pair does nothing.
    np->first = nullptr;
    np->second = nullptr;
}

void freeIntStringPair(intString* is)
{
    if (is == nullptr)
        return;
    free(is->text);
    is->text = nullptr;
    is->number = 0;
}

void freeStringVector(puxStringList* list)
{
    if (list == nullptr)
        return;
    // A count without an array is tolerated, and NULL entries are harmless to free.
    if (list->strings != nullptr)
        for (int32_t i = 0; i < list->count; ++i)
            free(list->strings[i]);
    free(list->strings);
    list->strings = nullptr;
    list->count = 0;
}

void freeNamePair2(namePair* np)
{
    freeNamePair(np);
}

void pux_freeintstrings(intString** items, int count)
{
    if (items == nullptr || *items == nullptr || count <= 0)
        return;
    for (int i = 0; i < count; ++i)
        free((*items)[i].text);
    // *items still holds the old address afterwards, so the caller must not use it or pass it in
    // again.
    free(*items);
}

void pux_freetexts(char*** texts, int count)
{
    if (texts == nullptr || *texts == nullptr || count <= 0)
        return;
    for (int i = 0; i < count; ++i)
        free((*texts)[i]);
    // As above, the caller's pointer is stale from here on. NULL entries among the texts are
    // allowed.
    free(*texts);
}
