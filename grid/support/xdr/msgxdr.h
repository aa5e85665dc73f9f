// Message XDR core of VAK's client library: the 28-byte header, the framing of
// a body behind it, length-prefixed nesting, the free pass, the nullable
// string, 64-bit values (low word first) and the generic value records, with
// their size estimators. Every record codec of grid/support/xdr builds on it.
//
// Record routines take (stream, record, header) and return 1 or 0; the
// stream's operation selects encode, decode (allocating) or free. They are
// called directly with their own record type; the framing operations below are
// templates over that type, so nothing is called through a cast pointer.
#pragma once
#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>

#include "grid/support/core/libcore.h"

// Size of the header on the wire, and the version every message sent carries.
constexpr int kMsgHeaderSize = 28;
constexpr int kMsgVersion = 6;

// The peer's version (0x10000 at start); the peer-gated fields carry their
// content only when it is above 0x10205. Written once, before any request.
extern int puxPeerVersion;
constexpr int kPeerGateVersion = 0x10205;

// The seven header words in order.
int xdr_header(XDR* xdrs, msgHeader* hdr);

// Nullable string: NULL is sent as ""; decode always gives a fresh heap copy
// ("" for an empty string); free releases it and sets the pointer to NULL.
// A length longer than the bytes left in the stream fails before allocating.
int xdr_nullString(XDR* xdrs, char** sp);

// 64-bit values as two unsigned words, the low-order word first. The long is
// 32 bits in memory: sent sign-extended, only the low word kept on receipt.
int xdr_uint64(XDR* xdrs, uint64_t* v);
int xdr_int64(XDR* xdrs, int64_t* v);
int xdr_long64(XDR* xdrs, int32_t* v);

// Bytes a memory stream has left from its position (its end is the end of the
// message body); the bound of every decoded length and count.
unsigned gridXdrBytesLeft_(XDR* xdrs);

// Checks a decoded element count before its array is allocated: a count whose
// elements, at least `minWire` bytes each on the wire, cannot fit in what the
// stream has left fails (-1). A count of 0 or less passes (0): the caller reads
// it as an empty list and sizes nothing from it (a kernel may send -1 for none).
int gridXdrCheckCount_(XDR* xdrs, int32_t count, uint64_t minWire);

// Zeroed heap block of count * size bytes (null on overflow or failure).
void* gridXdrCalloc_(size_t count, size_t size);

// ---- framing ---------------------------------------------------------------

// Type-erased call of a record routine with its record (and an extra argument).
using xdrThunk_ = int (*)(XDR* xdrs, void* call, msgHeader* hdr);

int encodeMsg_(XDR* xdrs, msgHeader* hdr, void* call, xdrThunk_ thunk);
int lenPrefixed_(XDR* xdrs, msgHeader* hdr, void* call, xdrThunk_ thunk);
void freeRecord_(void* call, xdrThunk_ thunk, msgHeader* hdr);

template <class R>
struct xdrCall_ {
    int (*fn)(XDR*, R*, msgHeader*);
    R* rec;
    static int run(XDR* xdrs, void* call, msgHeader* hdr)
    {
        auto* c = static_cast<xdrCall_*>(call);
        return c->fn(xdrs, c->rec, hdr);
    }
};

template <class R, class A>
struct xdrCall4_ {
    int (*fn)(XDR*, R*, msgHeader*, A*);
    R* rec;
    A* extra;
    static int run(XDR* xdrs, void* call, msgHeader* hdr)
    {
        auto* c = static_cast<xdrCall4_*>(call);
        return c->fn(xdrs, c->rec, hdr, c->extra);
    }
};

// Builds a whole message in an encode stream whose buffer starts at the
// message's first byte (at least 28 bytes): the body from offset 28 through
// `fn` (none when `rec` is NULL), `length` patched from the position, the
// header (version 6) written last into the first 28 bytes; the stream is left
// at the message's end. 0 for a NULL stream or header or a failing body.
template <class R>
int xdr_encodeMsg(XDR* xdrs, R* rec, msgHeader* hdr, int (*fn)(XDR*, R*, msgHeader*))
{
    xdrCall_<R> call{fn, rec};
    return encodeMsg_(xdrs, hdr, (rec != nullptr && fn != nullptr) ? &call : nullptr,
                      &xdrCall_<R>::run);
}
// A header-only message.
inline int xdr_encodeMsg(XDR* xdrs, std::nullptr_t, msgHeader* hdr, std::nullptr_t)
{
    return encodeMsg_(xdrs, hdr, nullptr, nullptr);
}

// Runs `fn` inside a frame whose leading int counts itself and the record.
// Decoding checks the count (at least 4, within the stream), fails when the
// record reads past the frame, and continues at the frame's end, skipping what
// a newer peer appended. Free mode reads nothing.
template <class R>
int xdr_lenPrefixed(XDR* xdrs, R* rec, msgHeader* hdr, int (*fn)(XDR*, R*, msgHeader*))
{
    xdrCall_<R> call{fn, rec};
    return lenPrefixed_(xdrs, hdr, &call, &xdrCall_<R>::run);
}
// The same with the routine's fourth argument (the extra argument).
template <class R, class A>
int xdr_lenPrefixed(XDR* xdrs, R* rec, msgHeader* hdr, int (*fn)(XDR*, R*, msgHeader*, A*),
                    A* extra)
{
    xdrCall4_<R, A> call{fn, rec, extra};
    return lenPrefixed_(xdrs, hdr, &call, &xdrCall4_<R, A>::run);
}

// Runs `fn` over a memory stream in free mode, releasing what a decode of
// `rec` allocated. `hdr` may be NULL (a zeroed header stands in).
template <class R>
void xdr_freeRecord(int (*fn)(XDR*, R*, msgHeader*), R* rec, msgHeader* hdr)
{
    xdrCall_<R> call{fn, rec};
    freeRecord_(&call, &xdrCall_<R>::run, hdr);
}

// ---- generic value records -------------------------------------------------

// Opaque bytes: the length, then the same bytes as counted bytes.
struct opaqueBlob {
    int32_t length;
    char* data;  // heap-owned, `length` bytes
};

// Tags of typedValue.
enum typedValueTag : int32_t {
    tvChar = 1, tvUChar = 2, tvShort = 3, tvUShort = 4, tvInt = 5, tvUInt = 6,
    tvInt64 = 7, tvUInt64 = 8, tvFloat = 9, tvDouble = 10, tvBool = 11, tvLong = 12,
    tvString = 13,
};

struct typedValue {
    int32_t tag;  // typedValueTag; other tags fail encode and decode
    union {
        char c;
        unsigned char uc;
        short s;
        unsigned short us;
        int32_t i;
        uint32_t ui;
        int64_t ll;
        uint64_t ull;
        float f;
        double d;
        bool_t b;
        int32_t l;  // the 32-bit long, travelling as a 64-bit value
        char* str;  // tag 13: owned by the value
    } v;
};

struct namedValue {
    char* name;
    typedValue value;
};

// `count` items, each on the wire inside a length-prefixed frame.
struct attributeList {
    int32_t count;
    namedValue* items;
};

// The resource limit pair (`rlimit`); named so beside <sys/resource.h>'s record.
struct puxRlimit {
    int64_t soft;
    int64_t hard;
};

int xdr_opaqueBlob(XDR* xdrs, opaqueBlob* blob, msgHeader* hdr);
int xdr_typedValue(XDR* xdrs, typedValue* tv, msgHeader* hdr);
int xdr_namedValue(XDR* xdrs, namedValue* nv, msgHeader* hdr);
int xdr_attributeList(XDR* xdrs, attributeList* list, msgHeader* hdr);
int xdr_rlimit(XDR* xdrs, puxRlimit* lim, msgHeader* hdr);

// ---- size estimators: an upper bound of the encoded body, 0 for NULL -------

// The nullable-string rule: 8 for NULL, else 8 + (strlen + 1) rounded down to 4.
int stringXdrSize(const char* s);
int opaqueBlobXdrSize(const opaqueBlob* blob);
int typedValueXdrSize(const typedValue* tv);
int namedValueXdrSize(const namedValue* nv);
int attributeListXdrSize(const attributeList* list);
int rlimitXdrSize(const puxRlimit* lim);
