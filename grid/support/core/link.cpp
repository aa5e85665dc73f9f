/*
 * Keeps singly linked lists whose nodes come from one shared pool of free nodes. A list's head is
 * itself a pool node: its next is the first element's node, its ptr the last node, and its count
 * the number of elements. Insertions draw nodes through newNode, removals return them through
 * unlinkAfter, and both keep the head's three fields in step. The pool lock covers only the pool,
 * so a list used by several threads needs its own guard. Elements are stored as bare pointers and
 * are never freed here.
 */
#include "grid/support/core/link.h"

#include <cstdlib>

#include "grid/support/core/libcore.h"

namespace {

constexpr int poolRefillCount = 1024;

struct nodePool {
    int32_t freeCount;
    link_t* freeList;  // chained through next
    int lockMade;
    win::CRITICAL_SECTION lock;
};
// Static storage starts zeroed, which gives an empty pool and the lockMade of 0 that initLockOnce
// needs.
nodePool pool;

// Holds the pool lock while the library is thread-safe.
struct poolGuard {
    // Remembers whether the lock was entered, so the destructor leaves it exactly when the
    // constructor took it.
    int locked;
    poolGuard() : locked(initLockOnce(&pool.lockMade, &pool.lock))
    {
        if (locked)
            win::EnterCriticalSection(&pool.lock);
    }
    ~poolGuard()
    {
        if (locked)
            win::LeaveCriticalSection(&pool.lock);
    }
    poolGuard(const poolGuard&) = delete;
    poolGuard& operator=(const poolGuard&) = delete;
};

// Fills the pool with poolRefillCount nodes; on a failed allocation every free
// node goes back to the heap. Called under the pool lock.
int refillLocked()
{
    for (int i = 0; i < poolRefillCount; ++i) {
        link_t* node = static_cast<link_t*>(std::malloc(sizeof(link_t)));
        if (node == nullptr) {
            // This also frees nodes that were in the pool before the refill began, so the count
            // becomes 0 rather than its earlier value. Nodes in use by lists are not on this chain
            // and are unaffected.
            while (pool.freeList != nullptr) {
                link_t* next = pool.freeList->next;
                std::free(pool.freeList);
                pool.freeList = next;
            }
            pool.freeCount = 0;
            return -1;
        }
        node->next = pool.freeList;
        pool.freeList = node;
        ++pool.freeCount;
    }
    return 0;
}

link_t* newNode(void* element)
{
    link_t* node = linkPoolGet();
    if (node != nullptr)
        node->ptr = element;
    return node;
}

// Unlinks `node` that follows `prev` (the head when it is the first) and gives it back.
void* unlinkAfter(link_t* head, link_t* prev, link_t* node)
{
    prev->next = node->next;
    // Removing the last node makes its predecessor the last. If the predecessor is the head, the
    // list is now empty and ptr must be null, or the next append would write into a returned node.
    if (head->ptr == node)
        head->ptr = prev == head ? nullptr : prev;
    --head->count;
    // Read before the node goes back, because another thread may receive and reset it at once.
    void* element = node->ptr;
    linkPoolPut(node);
    return element;
}

} // namespace

int linkPoolRefill()
{
    poolGuard guard;
    return refillLocked();
}

link_t* linkPoolGet()
{
    poolGuard guard;
    // A refill happens only when the pool is empty, so null comes back only if that refill fails.
    if (pool.freeCount <= 0 && refillLocked() != 0)
        return nullptr;
    link_t* node = pool.freeList;
    pool.freeList = node->next;
    // The caller gets a cleared node, since a returned one still carries its old element and its
    // link into the free chain.
    --pool.freeCount;
    *node = link_t{};
    return node;
}

// The node must be non-null, come from this pool and be out of every list. A failed refill may
// hand it to std::free, so a node from other storage must not be put here.
void linkPoolPut(link_t* node)
{
    poolGuard guard;
    node->next = pool.freeList;
    pool.freeList = node;
    ++pool.freeCount;
}

int linkPoolFreeCount_()
{
    poolGuard guard;
    return pool.freeCount;
}

link_t* linkCreate()
{
    return linkPoolGet();
}

int linkPush(link_t* head, void* element)
{
    if (head == nullptr)
        return -1;
    link_t* node = newNode(element);
    if (node == nullptr)
        return -1;
    node->next = head->next;
    head->next = node;
    // In an empty list the pushed node is also the last one; otherwise the last node stays as it
    // is.
    if (head->ptr == nullptr)
        head->ptr = node;
    ++head->count;
    return 0;
}

int linkPushChecked(link_t* head, void* element)
{
    if (head == nullptr)
        return -1;
    return linkPush(head, element);
}

int linkAppend(link_t* head, void* element)
{
    if (head == nullptr)
        return -1;
    // The recorded last node must have no successor, or the append would cut off whatever follows
    // it. The macro prints this expression as written, so rewording it changes the message.
    VAK_ASSERT(head->ptr == NULL || ((link_t*)(head->ptr))->next == NULL, "../link", 225);
    link_t* node = newNode(element);
    if (node == nullptr)
        return -1;
    // The recorded last node makes appending independent of the list's length.
    link_t* last = static_cast<link_t*>(head->ptr);
    if (last == nullptr)
        head->next = node;
    else
        last->next = node;
    head->ptr = node;
    ++head->count;
    return 0;
}

void* linkPop(link_t* head)
{
    if (head == nullptr || head->next == nullptr)
        return nullptr;
    return unlinkAfter(head, head, head->next);
}

void* linkPopLast(link_t* head)
{
    if (head == nullptr || head->next == nullptr)
        return nullptr;
    // Nodes have no link backwards, so the predecessor is found by walking the whole list.
    link_t* prev = head;
    link_t* node = head->next;
    while (node->next != nullptr) {
        prev = node;
        node = node->next;
    }
    return unlinkAfter(head, prev, node);
}

int linkInsertSorted(link_t* head, void* element, void* arg, linkCompare compare)
{
    if (head == nullptr)
        return -1;
    link_t* prev = head;
    for (link_t* e = head->next; e != nullptr; prev = e, e = e->next) {
        // Stops at the first element not below the new one, so an equal element ends up behind it:
        // a new 5 in 3, 5, 8 goes between 3 and the old 5.
        if (compare(element, e->ptr, arg) <= 0) {
            link_t* node = newNode(element);
            if (node == nullptr)
                return -1;
            // The new node always has e behind it, so the head's record of the last node stays
            // right.
            node->next = e;
            prev->next = node;
            ++head->count;
            return 0;
        }
    }
    // Reached for an empty list or an element above all others; linkAppend then updates the last
    // node.
    return linkAppend(head, element);
}

// Compares pointers, not contents, and removes only the first match.
void* linkRemove(link_t* head, void* element)
{
    if (head == nullptr)
        return nullptr;
    link_t* prev = head;
    for (link_t* node = head->next; node != nullptr; prev = node, node = node->next)
        if (node->ptr == element)
            return unlinkAfter(head, prev, node);
    return nullptr;
}

// Returns the element itself as the sign of success, so a search for a null element gives null
// whether or not it is stored.
void* linkFind(link_t* head, void* element)
{
    if (head == nullptr)
        return nullptr;
    for (link_t* node = head->next; node != nullptr; node = node->next)
        if (node->ptr == element)
            return element;
    return nullptr;
}

void* linkFirst(link_t* head)
{
    if (head == nullptr || head->next == nullptr)
        return nullptr;
    return head->next->ptr;
}

void linkIterInit(link_t* head, link_t** cursor)
{
    *cursor = head != nullptr ? head->next : nullptr;
}

void* linkIterNext(link_t** cursor)
{
    // The cursor moves on before the element is returned, so the caller may remove that element.
    // Removing the one after it would leave the cursor on a node already back in the pool. A
    // stored null element looks like the end of the list.
    link_t* node = *cursor;
    if (node == nullptr)
        return nullptr;
    *cursor = node->next;
    return node->ptr;
}

void linkFree(link_t* head)
{
    if (head == nullptr)
        return;
    // The popped elements are dropped without being freed, so the caller must still hold any it
    // owns. The head goes back to the pool as well and must not be used again.
    while (head->next != nullptr)
        linkPop(head);
    linkPoolPut(head);
}
