// Generic doubly-linked lists: a header with compare and release functions and
// a head node that links to itself when the list is empty. The DOK client keeps
// its bookkeeping in them.
#pragma once

struct listNode {
    listNode* forw;
    listNode* back;
    void* data;
};
using listCompareFn = int (*)(const void* key, const void* data, void* arg);
using listReleaseFn = void (*)(void* data);
struct listHdr {
    listNode* head;        // linked to itself when the list is empty
    listCompareFn compare;
    listReleaseFn release;  // free by default
};

// A new empty list: 0, or -1 with zrerrno 3 (null `list`) or 23 (the list
// stays null).
int listCreate_(listHdr** list, listCompareFn compare, listReleaseFn release);
// Links the node at the tail: 0, or -1 with zrerrno 2 when the list has no head.
int listInsertBefore_(listNode* node, listHdr* list);
// A new node carrying data, linked at the tail: 0, or -1 (null list; zrerrno 23
// without memory).
int listAppend_(void* data, listHdr* list);
// Unlinks the node and clears both its links.
void listUnlink_(listNode* node);
// Unlinks the node when linked, releases its data with the list's release
// function when both exist, and frees the node.
void listFreeNode_(listNode* node, listHdr* list);
// The first node from the head onward for which compare(key, data, arg) is 0;
// null without a compare function.
listNode* listFind_(void* arg, const void* key, listHdr* list);
// Frees every node (releasing its data), the head and the header.
void listDestroy_(listHdr* list);
