// Records of VAK's service-controller protocol: the services of reply 9 with
// their definitions, start records, extensions and instances, the details of
// reply 27, the control record of request 18, the bodies of requests 24, 26
// and 32 and the notifications 20 and 21; their XDR routines, size estimates
// and release routines. The service-controller client (scconn, screq) and the
// fake controller's tests use them.
//
// Routines take (stream, record, header), return 1 or 0 and encode, decode
// (allocating) or free as the stream says; a failed decode leaves nothing
// allocated. A version gate ("from version n") always encodes and decodes only
// when the header's version is n or more; the control record's flags are
// gated on encode too (an older controller does not read them).
#pragma once
#include <cstdint>

#include "grid/support/xdr/allocreq.h"
#include "grid/support/xdr/containerrec.h"
#include "grid/support/xdr/msgxdr.h"

// An item of a service definition: a name, a text and its execution record.
// Wire: name, text, the containerSpec in a frame.
struct vakscServiceItem {
    char* name;
    containerSpec* spec;  // owned
    char* text;
};

// A service definition. Wire: name, text, the six numbers in order, the item
// count, the allocSpec in a frame, each item in a frame.
struct vakscServiceDef {
    char* name;
    char* text;
    int32_t values[6];
    allocSpec* alloc;  // owned, the older form
    int32_t itemCount;
    vakscServiceItem** items;  // owned pointers
};

// Start types of a service.
constexpr int32_t kVakscStartAutomatic = 0;
constexpr int32_t kVakscStartManual = 1;

// How a service starts. Wire: startType, value, n1, n2, n3, the argument
// count, the arguments. The local array never travels.
struct vakscStartSpec {
    int32_t startType;
    int32_t argCount;
    char** args;
    int32_t value;
    int32_t localCount;
    int32_t* local;
    int32_t n1;
    int32_t n2;
    int32_t n3;
};

// Wire: name, value, number.
struct vakscNameValue {
    char* name;
    char* value;
    int32_t number;
};

// A service's extension. Wire: text, the pair count, each pair in a frame;
// from version 3 the name count and the names.
struct vakscServiceExt {
    char* text;
    int32_t count;
    vakscNameValue* items;
    int32_t nameCount;
    char** names;
};

// An instance of a service (reply 9). Wire: a, d, b, c, e.
struct vakscInstance {
    int32_t a;
    char* b;
    char* c;
    int32_t d;
    int32_t e;
};

// Service states (vaksc_strstate): DEFINED 0 .. FROZEN 7.
// An element of reply 9. Wire: the definition in a frame, the state, the
// instance count, each instance in a frame; from version 2 the start record in
// a frame, the extension in a frame, the text.
struct vakscService {
    vakscServiceDef def;
    vakscStartSpec start;
    int32_t state;
    vakscServiceExt ext;
    char* text;
    int32_t instanceCount;
    vakscInstance* instances;
};

// An instance of a service detail (reply 27). Wire: a, d, b, c, e, f.
struct vakscInstance2 {
    int32_t a;
    char* b;
    char* c;
    int32_t d;
    char* e;
    int32_t f;
};

// An element of reply 27 (no version gate). Wire: the definition, the start
// record, `value`, the extension (each record in a frame), the text, the
// instance count, each instance in a frame, `value2`, the number count, the
// numbers.
struct vakscServiceDetail {
    vakscServiceDef* def;      // owned
    vakscStartSpec* start;     // owned
    int32_t value;
    vakscServiceExt* ext;      // owned
    char* text;
    int32_t instanceCount;
    vakscInstance2** instances;  // owned pointers
    int32_t value2;
    int32_t numberCount;
    int32_t* numbers;
};

// Reply 9: the services, contiguous (free with vaksc_freeservices).
struct vakscServiceList {
    int32_t count;
    vakscService* services;
};

// Reply 27: the details, each its own record.
struct vakscDetailList {
    int32_t count;
    vakscServiceDetail** details;
};

// Control flags; at most one of them may be set.
constexpr int32_t kVakscCtlFlag1 = 0x1;
constexpr int32_t kVakscCtlStart = 0x2;  // start the service on the host
constexpr int32_t kVakscCtlFlag4 = 0x4;

// Target kinds of request 18.
constexpr int32_t kVakscKindHost = 0;          // host, flags
constexpr int32_t kVakscKindHostService = 1;   // host, service, flags
constexpr int32_t kVakscKindService = 2;       // service
constexpr int32_t kVakscKindInstance = 3;      // service, instance id, flags from version 5
constexpr int32_t kVakscKindHostStart = 4;     // host, service, flags (flag 2)

// The control record of request 18; the kind travels ahead of it.
struct vakscControl {
    char* host;
    char* service;
    char* instanceId;
    int32_t flags;
};

// An element of request 24. Wire by the list's type: 1 p, q, n; 0 or 2 q, r,
// n; any other type nothing.
struct vakscTarget {
    char* p;
    char* q;
    char* r;
    int32_t n;
};

// The most elements of an unknown type (which take no bytes) a decoded
// request-24 list may hold.
constexpr int32_t kVakscMaxEmptyTargets = 1024;

// Request 24. Wire: first, count, type, then each element unframed.
struct vakscTargetList {
    int32_t first;
    int32_t count;
    int32_t type;
    vakscTarget** items;
};

// Request 32. Wire: name, value, count, the names.
struct vakscNameList {
    char* name;
    int32_t value;
    int32_t count;
    char** names;
};

// Request 26 (an integer follows it on the wire). Wire in field order.
struct vakscQuery26 {
    int32_t a;
    char* b;
    char* c;
    int32_t d;
    char* e;
    char* f;
};

// Notification 20. Wire in field order.
struct vakscEvent20 {
    char* a;
    int32_t b;
    int32_t c;
    char* d;
};

// Notification 21. Wire in field order.
struct vakscEvent21 {
    char* a;
    int32_t b;
    char* c;
    int32_t d;
    int32_t e;
    char* f;
    char* g;
};

// ---- record routines ---------------------------------------------------------

int xdr_vakscServiceItem(XDR* xdrs, vakscServiceItem* item, msgHeader* hdr);
int xdr_vakscServiceDef(XDR* xdrs, vakscServiceDef* def, msgHeader* hdr);
int xdr_vakscStartSpec(XDR* xdrs, vakscStartSpec* start, msgHeader* hdr);
int xdr_vakscNameValue(XDR* xdrs, vakscNameValue* nv, msgHeader* hdr);
int xdr_vakscServiceExt(XDR* xdrs, vakscServiceExt* ext, msgHeader* hdr);
int xdr_vakscInstance(XDR* xdrs, vakscInstance* inst, msgHeader* hdr);
int xdr_vakscService(XDR* xdrs, vakscService* svc, msgHeader* hdr);
int xdr_vakscInstance2(XDR* xdrs, vakscInstance2* inst, msgHeader* hdr);
int xdr_vakscServiceDetail(XDR* xdrs, vakscServiceDetail* detail, msgHeader* hdr);
// The lists stop at the first element that fails and free the whole list.
int xdr_vakscServiceList(XDR* xdrs, vakscServiceList* list, msgHeader* hdr);
int xdr_vakscDetailList(XDR* xdrs, vakscDetailList* list, msgHeader* hdr);
// The kind, then the fields it selects; decode reads the kind into *kind.
int xdr_vakscControl(XDR* xdrs, vakscControl* ctl, int32_t* kind, msgHeader* hdr);
// The fields `type` selects.
int xdr_vakscTarget(XDR* xdrs, vakscTarget* target, int32_t type, msgHeader* hdr);
int xdr_vakscTargetList(XDR* xdrs, vakscTargetList* list, msgHeader* hdr);
int xdr_vakscNameList(XDR* xdrs, vakscNameList* rec, msgHeader* hdr);
int xdr_vakscQuery26(XDR* xdrs, vakscQuery26* q, msgHeader* hdr);
int xdr_vakscEvent20(XDR* xdrs, vakscEvent20* ev, msgHeader* hdr);
int xdr_vakscEvent21(XDR* xdrs, vakscEvent21* ev, msgHeader* hdr);

// ---- size estimates: an upper bound of the encoded body, 0 for NULL ----------

// A string: 8 + (its length + 1) rounded down to a multiple of 4; NULL 8.
int vakscStrEst(const char* s);
int vakscServiceItemXdrSize(const vakscServiceItem* item);
int vakscServiceDefXdrSize(const vakscServiceDef* def);
int vakscStartSpecXdrSize(const vakscStartSpec* start);
int vakscNameValueXdrSize(const vakscNameValue* nv);
int vakscServiceExtXdrSize(const vakscServiceExt* ext);
int vakscInstanceXdrSize(const vakscInstance* inst);
int vakscServiceXdrSize(const vakscService* svc);
int vakscServiceListXdrSize(const vakscServiceList* list);
int vakscInstance2XdrSize(const vakscInstance2* inst);
int vakscServiceDetailXdrSize(const vakscServiceDetail* detail);
int vakscDetailListXdrSize(const vakscDetailList* list);
// The body of request 18 (kind included) for a header of `version`.
int vakscControlXdrSize(const vakscControl* ctl, int32_t kind, int32_t version);
int vakscTargetXdrSize(const vakscTarget* target, int32_t type);
int vakscTargetListXdrSize(const vakscTargetList* list);
int vakscNameListXdrSize(const vakscNameList* rec);
int vakscQuery26XdrSize(const vakscQuery26* q);
int vakscEvent20XdrSize(const vakscEvent20* ev);
int vakscEvent21XdrSize(const vakscEvent21* ev);
// A whole one-string request (requests 0, 2, 4, 6, 8, 22, 28, 30): S + 28.
int vakscStringRequestSize(const char* text);

// ---- release routines: what the record holds; pointers cleared (NULL: nothing)

void freeVakscServiceItem(vakscServiceItem* item);
// Also zeroes the record.
void freeVakscServiceDef(vakscServiceDef* def);
// Frees the local array when its count is above 0, then zeroes the record.
void freeVakscStartSpec(vakscStartSpec* start);
void freeVakscNameValue(vakscNameValue* nv);
void freeVakscServiceExt(vakscServiceExt* ext);
void freeVakscInstance(vakscInstance* inst);
void freeVakscService(vakscService* svc);
void freeVakscInstance2(vakscInstance2* inst);
// The owned sub-records too (the record itself stays).
void freeVakscServiceDetail(vakscServiceDetail* detail);
// Every element and the array; count 0.
void freeVakscDetailList(vakscDetailList* list);
void freeVakscControl(vakscControl* ctl);
void freeVakscTarget(vakscTarget* target);
void freeVakscTargetList(vakscTargetList* list);
void freeVakscNameList(vakscNameList* rec);
void freeVakscQuery26(vakscQuery26* q);
void freeVakscEvent20(vakscEvent20* ev);
void freeVakscEvent21(vakscEvent21* ev);

// Frees every service of the array, the array, and sets the count to 0; a
// NULL list or array is ignored.
void vaksc_freeservices(vakscServiceList* list);
