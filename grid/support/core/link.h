// link_t lists: singly linked lists of caller pointers whose nodes come from one
// process-wide, locked node pool (refilled 1024 nodes at a time, never returned
// to the heap). The logger's appenders and the kernel connection's event queue
// and lists are link_t lists. A list is used by one thread at a time; only the
// pool is shared. Exhaustion shows in the results (null or -1).
#pragma once
#include <cstdint>

// A node. In a list head: count is the number of elements, ptr the last node
// (null when empty), next the first node. In an element node: count 0, ptr the
// element, next the following node.
struct link_t {
    int32_t count;
    void* ptr;
    link_t* next;
};

// The pool: a zeroed node (refilling the pool with 1024 nodes when it is
// empty), or null when a refill fails (the pool then gives back every node it
// held); and the return of a node.
link_t* linkPoolGet();
int linkPoolRefill();
void linkPoolPut(link_t* node);
// Test hook: the pool's free count.
int linkPoolFreeCount_();

using linkCompare = int (*)(void* a, void* b, void* arg);

link_t* linkCreate();
// New first / last element: 0, or -1 for a null list or when no node is left.
int linkPush(link_t* head, void* element);
int linkPushChecked(link_t* head, void* element);
int linkAppend(link_t* head, void* element);
// Remove and return the first / last element; null when empty or null.
void* linkPop(link_t* head);
void* linkPopLast(link_t* head);
// Links the element before the first element e with compare(element, e, arg) <= 0,
// else at the end: 0, or -1 for a null list or when no node is left.
int linkInsertSorted(link_t* head, void* element, void* arg, linkCompare compare);
// Removes the first node holding `element`; returns it, null when absent.
void* linkRemove(link_t* head, void* element);
// `element` when the list holds that pointer, else null.
void* linkFind(link_t* head, void* element);
void* linkFirst(link_t* head);
// Iteration: the cursor starts at the first node; each next gives its element
// and moves on; null at the end.
void linkIterInit(link_t* head, link_t** cursor);
void* linkIterNext(link_t** cursor);
// Removes every element (the elements stay the caller's) and returns the head
// to the pool. A null list does nothing.
void linkFree(link_t* head);
