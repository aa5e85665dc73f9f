// Destructors of the kernel connection's events.
#include "grid/api/kernel/puxevent.h"

#include <cstdlib>

#include "grid/support/xdr/allocgrant.h"
#include "grid/support/xdr/containerrec.h"
#include "grid/support/xdr/hostrec.h"
#include "grid/support/xdr/msgxdr.h"

// Releases what an event owns by switching on its type, which alone tells what the untyped payload
// points to, so type and payload must always be set together. The event record itself stays with
// the caller, and freeEvent builds on this to release both.
void clearEvent(puxEvent* ev)
{
    if (ev == nullptr) {
        return;
    }
    void* p = ev->payload;
    if (p != nullptr) {
        switch (ev->type) {
        case puxEvGrant:
            // Frees only what the grant's fields point to; the record is its own heap block and
            // needs the free that follows.
            xdr_freeRecord(&xdr_allocGrant, static_cast<allocGrant*>(p), nullptr);
            free(p);
            break;
        case puxEvAlloc:
            freeAllocResourceList(static_cast<allocEvent*>(p));
            break;
        case puxEvContainer:
            freeContainerStateEvent(static_cast<containerStateEvent*>(p));
            free(p);
            break;
        case puxEvHost:
            freeHostStateEvent(static_cast<hostStateEvent*>(p));
            free(p);
            break;
        case puxEvAlloc2:
            freeAllocResourceExList(static_cast<allocEvent2*>(p));
            break;
        case puxEvInt:
            freeEventType7(static_cast<intEvent*>(p));
            free(p);
            break;
        case puxEvReleased: {
            auto* rp = static_cast<puxReleasedPayload*>(p);
            auto* el = static_cast<allocHosts*>(rp->element);
            // A released event may carry no element; the wrapper is still freed below.
            if (el != nullptr) {
                freeAllocResource(el);
                free(el);
            }
            free(rp);
            break;
        }
        case puxEvReleased2: {
            auto* rp = static_cast<puxReleasedPayload*>(p);
            // Here element is an array of pointers, not the record itself, and just its first
            // entry is released before the array.
            auto** array = static_cast<allocHosts2**>(rp->element);
            if (array != nullptr) {
                freeAllocResourceEx(array[0]);
                free(array);
            }
            free(rp);
            break;
        }
        default:
            break;
        }
    }
    // With the payload null, clearing the same event again frees nothing twice.
    ev->type = 0;
    ev->payload = nullptr;
}

// The event must itself come from malloc; use clearEvent for one embedded or on the stack.
void freeEvent(puxEvent* ev)
{
    if (ev != nullptr) {
        clearEvent(ev);
        free(ev);
    }
}
