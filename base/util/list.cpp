// Generic doubly-linked lists.
#include "base/util/list.h"

#include <cstdlib>

#include "base/log/errors.h"

// Keeps circular doubly linked lists around a head node that carries no data, so linking and
// unlinking need no special case for an empty list or for either end. listCreate_ builds the
// header that holds the compare and release functions the other calls use. listAppend_ wraps a
// pointer in a node and passes it to listInsertBefore_, while listDestroy_ drains the ring through
// listFreeNode_.
int listCreate_(listHdr** list, listCompareFn compare, listReleaseFn release)
{
    if (list == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    *list = nullptr;
    auto* hdr = static_cast<listHdr*>(std::calloc(1, sizeof(listHdr)));
    auto* head = static_cast<listNode*>(std::calloc(1, sizeof(listNode)));
    // Either allocation may have succeeded alone; free accepts null, so both can be handed back
    // without testing.
    if (hdr == nullptr || head == nullptr) {
        std::free(hdr);
        std::free(head);
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    head->forw = head->back = head;
    hdr->head = head;
    hdr->compare = compare;
    hdr->release = release != nullptr ? release : std::free;
    *list = hdr;
    return 0;
}

int listInsertBefore_(listNode* node, listHdr* list)
{
    if (list == nullptr || list->head == nullptr || node == nullptr) {
        zrerrno = ZRE_MSG_SYS;
        return -1;
    }
    listNode* head = list->head;
    node->forw = head;
    node->back = head->back;
    // head->back must still be the old tail here; only the next line makes the new node the tail.
    head->back->forw = node;
    head->back = node;
    return 0;
}

int listAppend_(void* data, listHdr* list)
{
    if (list == nullptr)
        return -1;
    auto* node = static_cast<listNode*>(std::calloc(1, sizeof(listNode)));
    if (node == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    node->data = data;
    if (listInsertBefore_(node, list) != 0) {
        // Only the node is freed on failure; the data stays with the caller.
        std::free(node);
        return -1;
    }
    return 0;
}

void listUnlink_(listNode* node)
{
    if (node == nullptr || node->forw == nullptr || node->back == nullptr)
        return;
    node->back->forw = node->forw;
    node->forw->back = node->back;
    // Null links mark the node as out of any list, so a repeated unlink returns early.
    node->forw = node->back = nullptr;
}

void listFreeNode_(listNode* node, listHdr* list)
{
    if (node == nullptr)
        return;
    if (node->forw != nullptr)
        listUnlink_(node);
    if (list != nullptr && list->release != nullptr && node->data != nullptr)
        list->release(node->data);
    std::free(node);
}

listNode* listFind_(void* arg, const void* key, listHdr* list)
{
    if (list == nullptr || list->head == nullptr || list->compare == nullptr)
        return nullptr;
    for (listNode* n = list->head->forw; n != list->head; n = n->forw) {
        if (list->compare(key, n->data, arg) == 0)
            return n;
    }
    return nullptr;
}

void listDestroy_(listHdr* list)
{
    if (list == nullptr)
        return;
    if (list->head != nullptr) {
        // Each pass unlinks the first node, so head->forw moves on until the head points to
        // itself.
        while (list->head->forw != list->head)
            listFreeNode_(list->head->forw, list);
        std::free(list->head);
    }
    std::free(list);
}
