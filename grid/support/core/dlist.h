// dList: a named circular doubly linked list whose nodes are the caller's own
// records, each starting with a dLink. The hash table's buckets and the channel
// engine's channel lists and queues are dLists. The list never allocates nodes;
// a missing argument or a broken list ends the process (VAK_ASSERT).
#pragma once
#include <cstdint>

// The two words every node starts with (and the head too): next toward the
// back end, back toward the front end. In an empty list both point at the head.
struct dLink {
    dLink* next;
    dLink* back;
};

// A list head: next is the first node, back the last.
struct dList : dLink {
    int32_t count;
    char* name;  // heap copy of the name given at creation
};

// A new empty list with a copy of `name` (a null name is fatal).
dList* dlCreate(const char* name);
// Links `e2` just before `e`; returns the new count.
int dlInsertBefore(dList* h, dLink* e, dLink* e2);
// Links `e` as the last node; returns 0.
int dlPushBack(dList* h, dLink* e);
// Links `e` as the first node; returns 0.
int dlPushFront(dList* h, dLink* e);
// Unlinks `e` and returns it; null (nothing done) when the count is 0.
dLink* dlRemove(dList* h, dLink* e);
// Unlink and return the last or first node; null when empty.
dLink* dlPopBack(dList* h);
dLink* dlPopFront(dList* h);
// Pops every node from the back into `destroy` (free when null), then frees
// the name and the head. A null list does nothing.
void dlFree(dList* h, void (*destroy)(void*));
// Walks from the last node toward the first and links `e` right after the first
// node p with compare(e, p, arg) <= 0; at the front when there is none; an empty
// list takes it as its only node. 0, or -1 for a null list.
int dlInsertSorted(dList* h, dLink* e, void* arg, int (*compare)(dLink* a, dLink* b, void* arg));
