// Service-controller records: XDR routines, size estimates, release routines.
#include "grid/api/sc/screc.h"

#include <cstdlib>
#include <cstring>

#include "grid/support/xdr/xdrarray.h"

namespace {

// Least wire bytes of an element: a frame word (with at least one word in
// it), a string or an integer.
constexpr uint64_t kMinFramed = 8;
constexpr uint64_t kMinWord = 4;
// A target of a known type: two strings and an integer.
constexpr uint64_t kMinTarget = 12;

void freeText(char** p)
{
    free(*p);
    *p = nullptr;
}

bool decoding(XDR* xdrs) { return xdrs->x_op == XDR_DECODE; }

// A field "from version n": always encoded, decoded only from a peer that has it.
bool hasField(XDR* xdrs, const msgHeader* hdr, int32_t version)
{
    return !decoding(xdrs) || hdr->version >= version;
}

// An owned sub-record in a frame: decode allocates it zeroed first (it stays
// for the caller's release, also after a failure); encode needs it.
template <class R>
int ownedFramed(XDR* xdrs, R** pp, msgHeader* hdr, int (*fn)(XDR*, R*, msgHeader*))
{
    if (decoding(xdrs)) {
        *pp = static_cast<R*>(calloc(1, sizeof(R)));
        if (*pp == nullptr)
            return 0;
    } else if (*pp == nullptr) {
        return 0;
    }
    return xdr_lenPrefixed(xdrs, *pp, hdr, fn);
}

// An array of owned record pointers whose count is `*count` (read or written
// by the caller). Decode checks the count against what is left, allocates the
// pointer array and each record (zeroed) before `run` fills it; whatever it
// allocated stays for the caller's release when an element fails.
template <class R, class Run>
int ptrElements(XDR* xdrs, int32_t* count, R*** items, uint64_t minWire, Run run)
{
    if (!decoding(xdrs)) {
        if (*count < 0 || (*count > 0 && *items == nullptr))
            return 0;
        for (int32_t i = 0; i < *count; ++i)
            if ((*items)[i] == nullptr || !run((*items)[i]))
                return 0;
        return 1;
    }
    const int32_t n = *count;
    *count = 0;
    *items = nullptr;
    if (gridXdrCheckCount_(xdrs, n, minWire) != 0)
        return 0;
    if (n <= 0)
        return 1;
    auto** a = static_cast<R**>(gridXdrCalloc_(static_cast<size_t>(n), sizeof(R*)));
    if (a == nullptr)
        return 0;
    *items = a;
    *count = n;
    for (int32_t i = 0; i < n; ++i) {
        a[i] = static_cast<R*>(calloc(1, sizeof(R)));
        if (a[i] == nullptr || !run(a[i]))
            return 0;
    }
    return 1;
}

// A count word, then the owned record pointers.
template <class R, class Run>
int ptrArray(XDR* xdrs, int32_t* count, R*** items, uint64_t minWire, Run run)
{
    if (!xdr_int(xdrs, count)) {
        if (decoding(xdrs))
            *count = 0;
        return 0;
    }
    return ptrElements(xdrs, count, items, minWire, run);
}

// Releases each owned record through `release`, the record and the array.
template <class R>
void freePtrArray(R*** items, int32_t* count, void (*release)(R*))
{
    if (*items != nullptr) {
        for (int32_t i = 0; i < *count; ++i) {
            if ((*items)[i] != nullptr) {
                release((*items)[i]);
                free((*items)[i]);
            }
        }
    }
    free(*items);
    *items = nullptr;
    *count = 0;
}

template <class R>
void freeOwned(R** pp, void (*release)(R*))
{
    if (*pp != nullptr) {
        release(*pp);
        free(*pp);
        *pp = nullptr;
    }
}

int xdrInt(XDR* xdrs, int32_t* v) { return xdr_int(xdrs, v); }

}  // namespace

// ---- record routines ---------------------------------------------------------

int xdr_vakscServiceItem(XDR* xdrs, vakscServiceItem* item, msgHeader* hdr)
{
    return gridXdrFields_(xdrs, item, freeVakscServiceItem, [&] {
        return xdr_nullString(xdrs, &item->name) && xdr_nullString(xdrs, &item->text) &&
               xdr_lenPrefixed(xdrs, &item->spec, hdr, xdr_containerSpec);
    });
}

int xdr_vakscServiceDef(XDR* xdrs, vakscServiceDef* def, msgHeader* hdr)
{
    return gridXdrFields_(xdrs, def, freeVakscServiceDef, [&] {
        if (!xdr_nullString(xdrs, &def->name) || !xdr_nullString(xdrs, &def->text))
            return false;
        for (int32_t& v : def->values)
            if (!xdr_int(xdrs, &v))
                return false;
        int32_t count = def->itemCount;
        if (!xdr_int(xdrs, &count) || !ownedFramed(xdrs, &def->alloc, hdr, xdr_allocSpec))
            return false;
        def->itemCount = count;
        return ptrElements(xdrs, &def->itemCount, &def->items, kMinFramed, [&](vakscServiceItem* it) {
                   return xdr_lenPrefixed(xdrs, it, hdr, xdr_vakscServiceItem);
               }) != 0;
    });
}

int xdr_vakscStartSpec(XDR* xdrs, vakscStartSpec* start, msgHeader*)
{
    return gridXdrFields_(xdrs, start, freeVakscStartSpec, [&] {
        return xdr_int(xdrs, &start->startType) && xdr_int(xdrs, &start->value) && xdr_int(xdrs, &start->n1) &&
               xdr_int(xdrs, &start->n2) && xdr_int(xdrs, &start->n3) &&
               gridXdrTexts_(xdrs, &start->argCount, &start->args);
    });
}

int xdr_vakscNameValue(XDR* xdrs, vakscNameValue* nv, msgHeader*)
{
    return gridXdrFields_(xdrs, nv, freeVakscNameValue, [&] {
        return xdr_nullString(xdrs, &nv->name) && xdr_nullString(xdrs, &nv->value) && xdr_int(xdrs, &nv->number);
    });
}

int xdr_vakscServiceExt(XDR* xdrs, vakscServiceExt* ext, msgHeader* hdr)
{
    if (hdr == nullptr)
        return 0;
    auto pair = [&](vakscNameValue* nv) { return xdr_lenPrefixed(xdrs, nv, hdr, xdr_vakscNameValue); };
    return gridXdrFields_(xdrs, ext, freeVakscServiceExt, [&] {
        return xdr_nullString(xdrs, &ext->text) && gridXdrArray_(xdrs, &ext->count, &ext->items, kMinFramed, pair) &&
               (!hasField(xdrs, hdr, 3) || gridXdrTexts_(xdrs, &ext->nameCount, &ext->names));
    });
}

int xdr_vakscInstance(XDR* xdrs, vakscInstance* inst, msgHeader*)
{
    return gridXdrFields_(xdrs, inst, freeVakscInstance, [&] {
        return xdr_int(xdrs, &inst->a) && xdr_int(xdrs, &inst->d) && xdr_nullString(xdrs, &inst->b) &&
               xdr_nullString(xdrs, &inst->c) && xdr_int(xdrs, &inst->e);
    });
}

int xdr_vakscService(XDR* xdrs, vakscService* svc, msgHeader* hdr)
{
    if (hdr == nullptr)
        return 0;
    auto inst = [&](vakscInstance* in) { return xdr_lenPrefixed(xdrs, in, hdr, xdr_vakscInstance); };
    return gridXdrFields_(xdrs, svc, freeVakscService, [&] {
        return xdr_lenPrefixed(xdrs, &svc->def, hdr, xdr_vakscServiceDef) && xdr_int(xdrs, &svc->state) &&
               gridXdrArray_(xdrs, &svc->instanceCount, &svc->instances, kMinFramed, inst) &&
               (!hasField(xdrs, hdr, 2) ||
                (xdr_lenPrefixed(xdrs, &svc->start, hdr, xdr_vakscStartSpec) &&
                 xdr_lenPrefixed(xdrs, &svc->ext, hdr, xdr_vakscServiceExt) && xdr_nullString(xdrs, &svc->text)));
    });
}

int xdr_vakscInstance2(XDR* xdrs, vakscInstance2* inst, msgHeader*)
{
    return gridXdrFields_(xdrs, inst, freeVakscInstance2, [&] {
        return xdr_int(xdrs, &inst->a) && xdr_int(xdrs, &inst->d) && xdr_nullString(xdrs, &inst->b) &&
               xdr_nullString(xdrs, &inst->c) && xdr_nullString(xdrs, &inst->e) && xdr_int(xdrs, &inst->f);
    });
}

int xdr_vakscServiceDetail(XDR* xdrs, vakscServiceDetail* d, msgHeader* hdr)
{
    if (hdr == nullptr)
        return 0;
    auto inst = [&](vakscInstance2* in) { return xdr_lenPrefixed(xdrs, in, hdr, xdr_vakscInstance2); };
    auto number = [&](int32_t* v) { return xdrInt(xdrs, v); };
    return gridXdrFields_(xdrs, d, freeVakscServiceDetail, [&] {
        return ownedFramed(xdrs, &d->def, hdr, xdr_vakscServiceDef) &&
               ownedFramed(xdrs, &d->start, hdr, xdr_vakscStartSpec) && xdr_int(xdrs, &d->value) &&
               ownedFramed(xdrs, &d->ext, hdr, xdr_vakscServiceExt) && xdr_nullString(xdrs, &d->text) &&
               ptrArray(xdrs, &d->instanceCount, &d->instances, kMinFramed, inst) && xdr_int(xdrs, &d->value2) &&
               gridXdrArray_(xdrs, &d->numberCount, &d->numbers, kMinWord, number);
    });
}

int xdr_vakscServiceList(XDR* xdrs, vakscServiceList* list, msgHeader* hdr)
{
    if (hdr == nullptr)
        return 0;
    auto svc = [&](vakscService* s) { return xdr_lenPrefixed(xdrs, s, hdr, xdr_vakscService); };
    return gridXdrFields_(xdrs, list, vaksc_freeservices, [&] {
        return gridXdrArray_(xdrs, &list->count, &list->services, kMinFramed, svc);
    });
}

int xdr_vakscDetailList(XDR* xdrs, vakscDetailList* list, msgHeader* hdr)
{
    if (hdr == nullptr)
        return 0;
    auto detail = [&](vakscServiceDetail* d) { return xdr_lenPrefixed(xdrs, d, hdr, xdr_vakscServiceDetail); };
    return gridXdrFields_(xdrs, list, freeVakscDetailList, [&] {
        return ptrArray(xdrs, &list->count, &list->details, kMinFramed, detail);
    });
}

int xdr_vakscControl(XDR* xdrs, vakscControl* ctl, int32_t* kind, msgHeader* hdr)
{
    if (kind == nullptr || hdr == nullptr)
        return 0;
    return gridXdrFields_(xdrs, ctl, freeVakscControl, [&] {
        if (!xdr_int(xdrs, kind))
            return false;
        switch (*kind) {
        case kVakscKindHost:
            return xdr_nullString(xdrs, &ctl->host) && xdr_int(xdrs, &ctl->flags);
        case kVakscKindHostService:
        case kVakscKindHostStart:
            return xdr_nullString(xdrs, &ctl->host) && xdr_nullString(xdrs, &ctl->service) &&
                   xdr_int(xdrs, &ctl->flags);
        case kVakscKindService:
            return xdr_nullString(xdrs, &ctl->service) != 0;
        case kVakscKindInstance:
            // The flags travel only between peers of version 5 and later.
            return xdr_nullString(xdrs, &ctl->service) && xdr_nullString(xdrs, &ctl->instanceId) &&
                   (hdr->version < 5 || xdr_int(xdrs, &ctl->flags));
        default:
            return true;
        }
    });
}

int xdr_vakscTarget(XDR* xdrs, vakscTarget* t, int32_t type, msgHeader*)
{
    return gridXdrFields_(xdrs, t, freeVakscTarget, [&] {
        switch (type) {
        case 1:
            return xdr_nullString(xdrs, &t->p) && xdr_nullString(xdrs, &t->q) && xdr_int(xdrs, &t->n);
        case 0:
        case 2:
            return xdr_nullString(xdrs, &t->q) && xdr_nullString(xdrs, &t->r) && xdr_int(xdrs, &t->n);
        default:
            return true;
        }
    });
}

int xdr_vakscTargetList(XDR* xdrs, vakscTargetList* list, msgHeader* hdr)
{
    return gridXdrFields_(xdrs, list, freeVakscTargetList, [&] {
        if (!xdr_int(xdrs, &list->first) || !xdr_int(xdrs, &list->count) || !xdr_int(xdrs, &list->type))
            return false;
        // An element of an unknown type takes no bytes on the wire: a decoded
        // list of them holds at most kVakscMaxEmptyTargets.
        const bool known = list->type >= 0 && list->type <= 2;
        if (decoding(xdrs) && !known && list->count > kVakscMaxEmptyTargets)
            return false;
        return ptrElements(xdrs, &list->count, &list->items, known ? kMinTarget : 0,
                           [&](vakscTarget* t) { return xdr_vakscTarget(xdrs, t, list->type, hdr); }) != 0;
    });
}

int xdr_vakscNameList(XDR* xdrs, vakscNameList* rec, msgHeader*)
{
    return gridXdrFields_(xdrs, rec, freeVakscNameList, [&] {
        return xdr_nullString(xdrs, &rec->name) && xdr_int(xdrs, &rec->value) &&
               gridXdrTexts_(xdrs, &rec->count, &rec->names);
    });
}

int xdr_vakscQuery26(XDR* xdrs, vakscQuery26* q, msgHeader*)
{
    return gridXdrFields_(xdrs, q, freeVakscQuery26, [&] {
        return xdr_int(xdrs, &q->a) && xdr_nullString(xdrs, &q->b) && xdr_nullString(xdrs, &q->c) &&
               xdr_int(xdrs, &q->d) && xdr_nullString(xdrs, &q->e) && xdr_nullString(xdrs, &q->f);
    });
}

int xdr_vakscEvent20(XDR* xdrs, vakscEvent20* ev, msgHeader*)
{
    return gridXdrFields_(xdrs, ev, freeVakscEvent20, [&] {
        return xdr_nullString(xdrs, &ev->a) && xdr_int(xdrs, &ev->b) && xdr_int(xdrs, &ev->c) &&
               xdr_nullString(xdrs, &ev->d);
    });
}

int xdr_vakscEvent21(XDR* xdrs, vakscEvent21* ev, msgHeader*)
{
    return gridXdrFields_(xdrs, ev, freeVakscEvent21, [&] {
        return xdr_nullString(xdrs, &ev->a) && xdr_int(xdrs, &ev->b) && xdr_nullString(xdrs, &ev->c) &&
               xdr_int(xdrs, &ev->d) && xdr_int(xdrs, &ev->e) && xdr_nullString(xdrs, &ev->f) &&
               xdr_nullString(xdrs, &ev->g);
    });
}

// ---- size estimates ------------------------------------------------------------

int vakscStrEst(const char* s)
{
    return stringXdrSize(s);
}

int vakscServiceItemXdrSize(const vakscServiceItem* item)
{
    if (item == nullptr)
        return 0;
    return vakscStrEst(item->name) + vakscStrEst(item->text) + containerSpecXdrSize(item->spec) + 4;
}

int vakscServiceDefXdrSize(const vakscServiceDef* def)
{
    if (def == nullptr)
        return 0;
    int size = vakscStrEst(def->name) + vakscStrEst(def->text) + allocSpecXdrSize(def->alloc) + 32;
    if (def->items != nullptr)
        for (int32_t i = 0; i < def->itemCount; ++i)
            size += vakscServiceItemXdrSize(def->items[i]) + 4;
    return size;
}

int vakscStartSpecXdrSize(const vakscStartSpec* start)
{
    return start == nullptr ? 0 : 24 + gridTextsXdrSize_(start->args, start->argCount);
}

int vakscNameValueXdrSize(const vakscNameValue* nv)
{
    return nv == nullptr ? 0 : vakscStrEst(nv->name) + vakscStrEst(nv->value) + 4;
}

int vakscServiceExtXdrSize(const vakscServiceExt* ext)
{
    if (ext == nullptr)
        return 0;
    int size = vakscStrEst(ext->text) + 4 + 4 + gridTextsXdrSize_(ext->names, ext->nameCount);
    if (ext->items != nullptr)
        for (int32_t i = 0; i < ext->count; ++i)
            size += vakscNameValueXdrSize(&ext->items[i]) + 4;
    return size;
}

int vakscInstanceXdrSize(const vakscInstance* inst)
{
    return inst == nullptr ? 0 : vakscStrEst(inst->b) + vakscStrEst(inst->c) + 12;
}

int vakscServiceXdrSize(const vakscService* svc)
{
    if (svc == nullptr)
        return 0;
    int size = vakscServiceDefXdrSize(&svc->def) + 12 + vakscStartSpecXdrSize(&svc->start) +
               vakscServiceExtXdrSize(&svc->ext) + vakscStrEst(svc->text) + 8;
    if (svc->instances != nullptr)
        for (int32_t i = 0; i < svc->instanceCount; ++i)
            size += vakscInstanceXdrSize(&svc->instances[i]) + 4;
    return size;
}

int vakscServiceListXdrSize(const vakscServiceList* list)
{
    if (list == nullptr)
        return 0;
    int size = 4;
    if (list->services != nullptr)
        for (int32_t i = 0; i < list->count; ++i)
            size += vakscServiceXdrSize(&list->services[i]) + 4;
    return size;
}

int vakscInstance2XdrSize(const vakscInstance2* inst)
{
    return inst == nullptr ? 0 : vakscStrEst(inst->b) + vakscStrEst(inst->c) + vakscStrEst(inst->e) + 12;
}

int vakscServiceDetailXdrSize(const vakscServiceDetail* d)
{
    if (d == nullptr)
        return 0;
    int size = vakscServiceDefXdrSize(d->def) + 12 + vakscStartSpecXdrSize(d->start) +
               vakscServiceExtXdrSize(d->ext) + vakscStrEst(d->text) + 16;
    if (d->instances != nullptr)
        for (int32_t i = 0; i < d->instanceCount; ++i)
            size += vakscInstance2XdrSize(d->instances[i]) + 4;
    if (d->numbers != nullptr && d->numberCount > 0)
        size += 4 * d->numberCount;
    return size;
}

int vakscDetailListXdrSize(const vakscDetailList* list)
{
    if (list == nullptr)
        return 0;
    int size = 4;
    if (list->details != nullptr)
        for (int32_t i = 0; i < list->count; ++i)
            size += vakscServiceDetailXdrSize(list->details[i]) + 4;
    return size;
}

int vakscControlXdrSize(const vakscControl* ctl, int32_t kind, int32_t version)
{
    if (ctl == nullptr)
        return 0;
    switch (kind) {
    case kVakscKindHost:
        return vakscStrEst(ctl->host) + 8;
    case kVakscKindHostService:
    case kVakscKindHostStart:
        return vakscStrEst(ctl->host) + vakscStrEst(ctl->service) + 8;
    case kVakscKindService:
        return vakscStrEst(ctl->service) + 4;
    case kVakscKindInstance:
        return vakscStrEst(ctl->service) + vakscStrEst(ctl->instanceId) + (version >= 5 ? 8 : 4);
    default:
        return 4;
    }
}

int vakscTargetXdrSize(const vakscTarget* t, int32_t type)
{
    if (t == nullptr)
        return 0;
    switch (type) {
    case 1:
        return vakscStrEst(t->p) + vakscStrEst(t->q) + 4;
    case 0:
    case 2:
        return vakscStrEst(t->q) + vakscStrEst(t->r) + 4;
    default:
        return 0;
    }
}

int vakscTargetListXdrSize(const vakscTargetList* list)
{
    if (list == nullptr)
        return 0;
    int size = 12;
    if (list->items != nullptr)
        for (int32_t i = 0; i < list->count; ++i)
            size += vakscTargetXdrSize(list->items[i], list->type) + 4;
    return size;
}

int vakscNameListXdrSize(const vakscNameList* rec)
{
    if (rec == nullptr)
        return 0;
    int size = vakscStrEst(rec->name) + 8;
    if (rec->names != nullptr)
        for (int32_t i = 0; i < rec->count; ++i)
            size += vakscStrEst(rec->names[i]) + 4;
    return size;
}

int vakscQuery26XdrSize(const vakscQuery26* q)
{
    return q == nullptr ? 0 : vakscStrEst(q->b) + vakscStrEst(q->c) + vakscStrEst(q->e) + vakscStrEst(q->f) + 8;
}

int vakscEvent20XdrSize(const vakscEvent20* ev)
{
    return ev == nullptr ? 0 : vakscStrEst(ev->a) + vakscStrEst(ev->d) + 8;
}

int vakscEvent21XdrSize(const vakscEvent21* ev)
{
    if (ev == nullptr)
        return 0;
    return vakscStrEst(ev->a) + vakscStrEst(ev->c) + vakscStrEst(ev->f) + vakscStrEst(ev->g) + 12;
}

int vakscStringRequestSize(const char* text)
{
    return vakscStrEst(text) + kMsgHeaderSize;
}

// ---- release routines ----------------------------------------------------------

void freeVakscServiceItem(vakscServiceItem* item)
{
    if (item == nullptr)
        return;
    freeText(&item->name);
    freeText(&item->text);
    freeContainerSpec(item->spec);
    item->spec = nullptr;
}

void freeVakscServiceDef(vakscServiceDef* def)
{
    if (def == nullptr)
        return;
    freeText(&def->name);
    freeText(&def->text);
    freeAllocSpec(def->alloc);
    freePtrArray(&def->items, &def->itemCount, freeVakscServiceItem);
    memset(def, 0, sizeof *def);
}

void freeVakscStartSpec(vakscStartSpec* start)
{
    if (start == nullptr)
        return;
    gridFreeTexts_(&start->args, &start->argCount);
    if (start->localCount > 0)
        free(start->local);
    memset(start, 0, sizeof *start);
}

void freeVakscNameValue(vakscNameValue* nv)
{
    if (nv == nullptr)
        return;
    freeText(&nv->name);
    freeText(&nv->value);
}

void freeVakscServiceExt(vakscServiceExt* ext)
{
    if (ext == nullptr)
        return;
    freeText(&ext->text);
    gridFreeArray_(&ext->items, &ext->count, freeVakscNameValue);
    gridFreeTexts_(&ext->names, &ext->nameCount);
}

void freeVakscInstance(vakscInstance* inst)
{
    if (inst == nullptr)
        return;
    freeText(&inst->b);
    freeText(&inst->c);
}

void freeVakscService(vakscService* svc)
{
    if (svc == nullptr)
        return;
    freeVakscServiceDef(&svc->def);
    freeVakscStartSpec(&svc->start);
    freeVakscServiceExt(&svc->ext);
    freeText(&svc->text);
    gridFreeArray_(&svc->instances, &svc->instanceCount, freeVakscInstance);
}

void freeVakscInstance2(vakscInstance2* inst)
{
    if (inst == nullptr)
        return;
    freeText(&inst->b);
    freeText(&inst->c);
    freeText(&inst->e);
}

void freeVakscServiceDetail(vakscServiceDetail* d)
{
    if (d == nullptr)
        return;
    freeOwned(&d->def, freeVakscServiceDef);
    freeOwned(&d->start, freeVakscStartSpec);
    freeOwned(&d->ext, freeVakscServiceExt);
    freeText(&d->text);
    freePtrArray(&d->instances, &d->instanceCount, freeVakscInstance2);
    free(d->numbers);
    d->numbers = nullptr;
    d->numberCount = 0;
}

void freeVakscDetailList(vakscDetailList* list)
{
    if (list == nullptr)
        return;
    freePtrArray(&list->details, &list->count, freeVakscServiceDetail);
}

void freeVakscControl(vakscControl* ctl)
{
    if (ctl == nullptr)
        return;
    freeText(&ctl->host);
    freeText(&ctl->service);
    freeText(&ctl->instanceId);
}

void freeVakscTarget(vakscTarget* t)
{
    if (t == nullptr)
        return;
    freeText(&t->p);
    freeText(&t->q);
    freeText(&t->r);
}

void freeVakscTargetList(vakscTargetList* list)
{
    if (list == nullptr)
        return;
    freePtrArray(&list->items, &list->count, freeVakscTarget);
}

void freeVakscNameList(vakscNameList* rec)
{
    if (rec == nullptr)
        return;
    freeText(&rec->name);
    gridFreeTexts_(&rec->names, &rec->count);
}

void freeVakscQuery26(vakscQuery26* q)
{
    if (q == nullptr)
        return;
    freeText(&q->b);
    freeText(&q->c);
    freeText(&q->e);
    freeText(&q->f);
}

void freeVakscEvent20(vakscEvent20* ev)
{
    if (ev == nullptr)
        return;
    freeText(&ev->a);
    freeText(&ev->d);
}

void freeVakscEvent21(vakscEvent21* ev)
{
    if (ev == nullptr)
        return;
    freeText(&ev->a);
    freeText(&ev->c);
    freeText(&ev->f);
    freeText(&ev->g);
}

void vaksc_freeservices(vakscServiceList* list)
{
    if (list == nullptr || list->services == nullptr)
        return;
    gridFreeArray_(&list->services, &list->count, freeVakscService);
}
