// Deep copies of the kernel API's records.
#include "grid/support/xdr/reccopy.h"

#include <cstdlib>
#include <cstring>

#include "grid/support/core/libcore.h"

namespace {

constexpr int32_t kNoMemory = 2;

// A duplicate of `s` (NULL stays NULL); a failed one sets *failed.
char* dupText(const char* s, bool* failed)
{
    if (s == nullptr)
        return nullptr;
    char* d = strdup(s);
    if (d == nullptr)
        *failed = true;
    return d;
}

int noMemory()
{
    pux_errno = kNoMemory;
    return -1;
}

}  // namespace

void* pux_malloc(size_t size)
{
    return malloc(size);
}

int copyTypedValue(typedValue* target, const typedValue* source)
{
    if (target == nullptr || source == nullptr)
        return 0;
    target->tag = source->tag;
    if (source->tag != tvString) {
        memcpy(&target->v, &source->v, sizeof target->v);
        return 0;
    }
    bool failed = false;
    target->v.str = dupText(source->v.str, &failed);
    return failed ? noMemory() : 0;
}

int copyAttributeList(attributeList* target, const attributeList* source)
{
    if (target == nullptr || source == nullptr)
        return 0;
    target->count = 0;
    target->items = nullptr;
    if (source->count <= 0 || source->items == nullptr)
        return 0;
    auto* items = static_cast<namedValue*>(calloc(static_cast<size_t>(source->count), sizeof(namedValue)));
    if (items == nullptr)
        return noMemory();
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
    target->name = dupText(source->name, &failed);
    target->number = source->number;
    return failed ? noMemory() : 0;
}

hostStateEvent* copyHostStateEvent(const hostStateEvent* ev)
{
    if (ev == nullptr)
        return nullptr;
    auto* c = static_cast<hostStateEvent*>(calloc(1, sizeof(hostStateEvent)));
    if (c == nullptr) {
        noMemory();
        return nullptr;
    }
    bool failed = false;
    *c = *ev;
    c->hostName = dupText(ev->hostName, &failed);
    c->text1 = dupText(ev->text1, &failed);
    c->text2 = dupText(ev->text2, &failed);
    c->text3 = dupText(ev->text3, &failed);
    if (failed) {
        freeHostStateEvent(c);
        free(c);
        noMemory();
        return nullptr;
    }
    return c;
}
