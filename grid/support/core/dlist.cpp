/*
 * Links and unlinks caller-owned nodes in a ring closed by the head, which acts as a node itself,
 * so the ends need no special case when links are changed. The insertions come down to
 * dlInsertBefore and the pops to dlRemove, which keep the count in step with the links.
 */
#include "grid/support/core/dlist.h"

#include <cstdlib>
#include <cstring>

#include "grid/support/core/libcore.h"

dList* dlCreate(const char* name)
{
    dList* L = static_cast<dList*>(std::calloc(1, sizeof(dList)));
    VAK_ASSERT(L, "../list", 12);
    L->next = L;
    L->back = L;
    L->count = 0;
    L->name = name != nullptr ? strdup(name) : nullptr;
    VAK_ASSERT(L->name, "../list", 16);
    return L;
}

int dlInsertBefore(dList* h, dLink* e, dLink* e2)
{
    VAK_ASSERT(h && e && e2, "../list", 44);
    e2->next = e;
    e2->back = e->back;
    e->back->next = e2;
    e->back = e2;
    return ++h->count;
}

int dlPushBack(dList* h, dLink* e)
{
    VAK_ASSERT(h && e, "../list", 63);
    dlInsertBefore(h, h, e);
    return 0;
}

int dlPushFront(dList* h, dLink* e)
{
    // A null head is passed on unread, so that the assertion in dlInsertBefore reports it.
    dlInsertBefore(h, h != nullptr ? h->next : nullptr, e);
    return 0;
}

dLink* dlRemove(dList* h, dLink* e)
{
    if (h->count == 0)
        return nullptr;
    e->back->next = e->next;
    e->next->back = e->back;
    e->next = nullptr;
    e->back = nullptr;
    --h->count;
    return e;
}

dLink* dlPopBack(dList* h)
{
    if (h->back == h)
        return nullptr;
    return dlRemove(h, h->back);
}

dLink* dlPopFront(dList* h)
{
    if (h->next == h) {
        VAK_ASSERT(h->back == h, "../list", 123);
        return nullptr;
    }
    return dlRemove(h, h->next);
}

void dlFree(dList* h, void (*destroy)(void*))
{
    if (h == nullptr)
        return;
    for (dLink* e = dlPopBack(h); e != nullptr; e = dlPopBack(h)) {
        if (destroy != nullptr)
            destroy(e);
        else
            std::free(e);
    }
    std::free(h->name);
    std::free(h);
}

int dlInsertSorted(dList* h, dLink* e, void* arg, int (*compare)(dLink* a, dLink* b, void* arg))
{
    if (h == nullptr)
        return -1;
    if (h->count == 0) {
        dlPushBack(h, e);
        return 0;
    }
    // Searching from the back puts a new node behind its equals. With a compare that returns a - b
    // and nodes 9, 5, 2, a new 5 passes 2 and lands after the old 5, so the list runs from large
    // to small.
    for (dLink* p = h->back; p != h; p = p->back) {
        if (compare(e, p, arg) <= 0) {
            dlInsertBefore(h, p->next, e);
            return 0;
        }
    }
    dlPushFront(h, e);
    return 0;
}
