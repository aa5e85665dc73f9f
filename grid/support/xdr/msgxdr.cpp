// Message XDR core: header, framing, free pass, nullable strings, 64-bit values
// and the generic value records.
#include "grid/support/xdr/msgxdr.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/util/xdrmem.h"

static_assert(sizeof(typedValue) == 16 && offsetof(typedValue, v) == 8,
              "the value sits 8 bytes into a 16-byte typedValue");

int puxPeerVersion = 0x10000;

namespace {

using xdrmem::getBytes;
using xdrmem::getWord;
using xdrmem::putBytes;
using xdrmem::putWord;

// Writes straight into an encoding memory stream, as libtirpc's own
// operations on it do (the same bytes, the same failures: a write that does
// not fit fails and writes nothing), without a call per field.
struct memOpsPair {
    decltype(XDR::x_ops) aligned, unaligned;
};

// Taken once at load (libtirpc's tables are static), so that the test per
// field is two compares.
const memOpsPair memOps = [] {
    alignas(8) static char buf[16];
    memOpsPair p{};
    XDR x;
    xdrmem_create(&x, buf, 8, XDR_ENCODE);
    p.aligned = x.x_ops;
    xdrmem_create(&x, buf + 1, 8, XDR_ENCODE);
    p.unaligned = x.x_ops;
    return p;
}();

bool memStream(const XDR* xdrs)
{
    return xdrs->x_ops == memOps.aligned || xdrs->x_ops == memOps.unaligned;
}

// xdr_string of `len` bytes: the length, the bytes, zeros up to a word. When
// the padded bytes fit, the last word is cleared and the text copied over it
// (one copy, the same bytes); else the library's two steps, which fail where
// its own would.
inline bool putString(XDR* xdrs, const char* text, u_int len)
{
    static const char zeros[4] = {};
    if (!putWord(xdrs, len))
        return false;
    if (len == 0)
        return true;
    const uint64_t padded = (static_cast<uint64_t>(len) + 3) & ~static_cast<uint64_t>(3);
    if (padded > xdrs->x_handy) {
        const u_int rest = len % 4;
        return putBytes(xdrs, text, len) && (rest == 0 || putBytes(xdrs, zeros, 4 - rest));
    }
    char* const at = static_cast<char*>(xdrs->x_private);
    const uint32_t zero = 0;
    memcpy(at + padded - 4, &zero, 4);
    memcpy(at, text, len);
    xdrs->x_private = at + padded;
    xdrs->x_handy -= static_cast<u_int>(padded);
    return true;
}

// xdr_nullString's encoding on a memory stream: a null text goes out empty.
inline bool putNullString(XDR* xdrs, const char* s)
{
    const char* text = s != nullptr ? s : "";
    const size_t len = strlen(text);
    return len <= UINT32_MAX - 1 && putString(xdrs, text, static_cast<u_int>(len));
}

// xdr_typedValue's encoding of the common kinds on a memory stream: 1 written,
// 0 failed, -1 a kind left to the library's steps.
inline int putValue(XDR* xdrs, const typedValue* tv)
{
    switch (tv->tag) {
    case tvInt:
        return putWord(xdrs, static_cast<uint32_t>(tv->tag)) && putWord(xdrs, static_cast<uint32_t>(tv->v.i)) ? 1 : 0;
    case tvInt64:
    case tvUInt64:
        // Low word first, as xdr_uint64 writes it.
        return putWord(xdrs, static_cast<uint32_t>(tv->tag)) &&
               putWord(xdrs, static_cast<uint32_t>(tv->v.ull & 0xFFFFFFFFu)) &&
               putWord(xdrs, static_cast<uint32_t>(tv->v.ull >> 32)) ? 1 : 0;
    case tvDouble: {
        // The high word first, as xdr_double writes an IEEE double.
        uint64_t bits = 0;
        memcpy(&bits, &tv->v.d, sizeof bits);
        return putWord(xdrs, static_cast<uint32_t>(tv->tag)) && putWord(xdrs, static_cast<uint32_t>(bits >> 32)) &&
               putWord(xdrs, static_cast<uint32_t>(bits & 0xFFFFFFFFu)) ? 1 : 0;
    }
    case tvString:
        return putWord(xdrs, static_cast<uint32_t>(tv->tag)) && putNullString(xdrs, tv->v.str) ? 1 : 0;
    default:
        return -1;
    }
}

// A length-prefixed record on an encoding memory stream: the frame word's
// place is kept and filled once `body` has written the record.
template <typename Body>
inline int putInFrame(XDR* xdrs, Body body)
{
    if (xdrs->x_handy < 4)
        return 0;
    char* const frame = static_cast<char*>(xdrs->x_private);
    xdrs->x_private = frame + 4;
    xdrs->x_handy -= 4;
    if (!body())
        return 0;
    const uint32_t w = htonl(static_cast<uint32_t>(static_cast<char*>(xdrs->x_private) - frame));
    memcpy(frame, &w, 4);
    return 1;
}

}  // namespace

unsigned gridXdrBytesLeft_(XDR* xdrs)
{
    // The library's streams are memory streams, whose spare word counts the
    // bytes from the position to the end of the buffer.
    return xdrs->x_handy;
}

int gridXdrCheckCount_(XDR* xdrs, int32_t count, uint64_t minWire)
{
    if (count <= 0)
        return 0;
    if (minWire != 0 && static_cast<uint64_t>(count) * minWire > gridXdrBytesLeft_(xdrs))
        return -1;
    return 0;
}

void* gridXdrCalloc_(size_t count, size_t size)
{
    if (count == 0 || size == 0)
        return nullptr;
    if (count > SIZE_MAX / size)
        return nullptr;
    return calloc(count, size);
}

int xdr_header(XDR* xdrs, msgHeader* hdr)
{
    if (xdrs == nullptr || hdr == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE)
        return 1;
    if (xdrs->x_op == XDR_ENCODE) {
        // The reserved words and the scratch word go out as 0 whatever they hold.
        int32_t zero = 0;
        return xdr_int(xdrs, &hdr->version) && xdr_int(xdrs, &hdr->opCode) &&
               xdr_int(xdrs, &hdr->length) && xdr_int(xdrs, &zero) &&
               xdr_int(xdrs, &hdr->status) && xdr_int(xdrs, &zero) && xdr_int(xdrs, &zero);
    }
    int ok = xdr_int(xdrs, &hdr->version) && xdr_int(xdrs, &hdr->opCode) &&
             xdr_int(xdrs, &hdr->length) && xdr_int(xdrs, &hdr->reserved3) &&
             xdr_int(xdrs, &hdr->status) && xdr_int(xdrs, &hdr->options) &&
             xdr_int(xdrs, &hdr->reserved6);
    // The scratch word starts every pass at 0, whatever a peer put there.
    hdr->options = 0;
    return ok ? 1 : 0;
}

int xdr_nullString(XDR* xdrs, char** sp)
{
    if (xdrs == nullptr || sp == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        free(*sp);
        *sp = nullptr;
        return 1;
    case XDR_ENCODE: {
        if (memStream(xdrs))
            return putNullString(xdrs, *sp) ? 1 : 0;
        char empty[1] = {'\0'};
        char* text = *sp != nullptr ? *sp : empty;
        size_t len = strlen(text);
        if (len > UINT32_MAX - 1)
            return 0;
        return xdr_string(xdrs, &text, static_cast<u_int>(len)) ? 1 : 0;
    }
    case XDR_DECODE:
        break;
    }
    *sp = nullptr;
    if (memStream(xdrs)) {
        // Read directly: the same bound before the allocation, every byte of
        // the copy written (the bytes, then the terminator).
        uint32_t n = 0;
        if (!getWord(xdrs, &n) || n > xdrs->x_handy || n == UINT32_MAX)
            return 0;
        char* buf = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
        if (buf == nullptr)
            return 0;
        char pad[4];
        const u_int rest = n % 4;
        if (!getBytes(xdrs, buf, n) || (rest != 0 && !getBytes(xdrs, pad, 4 - rest))) {
            free(buf);
            return 0;
        }
        buf[n] = '\0';
        *sp = buf;
        return 1;
    }
    u_int start = xdr_getpos(xdrs);
    u_int n = 0;
    if (!xdr_u_int(xdrs, &n))
        return 0;
    // The length is bounded by the bytes that follow it before anything is
    // allocated: a huge or wrapping length fails here.
    if (n > gridXdrBytesLeft_(xdrs) || n == UINT32_MAX)
        return 0;
    char* buf = static_cast<char*>(calloc(static_cast<size_t>(n) + 1, 1));
    if (buf == nullptr)
        return 0;
    if (!xdr_setpos(xdrs, start) || !xdr_string(xdrs, &buf, n + 1)) {
        free(buf);
        return 0;
    }
    *sp = buf;
    return 1;
}

int xdr_uint64(XDR* xdrs, uint64_t* v)
{
    if (xdrs == nullptr || v == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE)
        return 1;
    u_int lo = static_cast<u_int>(*v & 0xFFFFFFFFu);
    u_int hi = static_cast<u_int>(*v >> 32);
    if (!xdr_u_int(xdrs, &lo) || !xdr_u_int(xdrs, &hi))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        *v = (static_cast<uint64_t>(hi) << 32) | lo;
    return 1;
}

int xdr_int64(XDR* xdrs, int64_t* v)
{
    if (v == nullptr)
        return 0;
    uint64_t u = static_cast<uint64_t>(*v);
    if (!xdr_uint64(xdrs, &u))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        *v = static_cast<int64_t>(u);
    return 1;
}

int xdr_long64(XDR* xdrs, int32_t* v)
{
    if (v == nullptr)
        return 0;
    int64_t wide = *v;  // sign-extended
    if (!xdr_int64(xdrs, &wide))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        *v = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
    return 1;
}

// ---- framing ---------------------------------------------------------------

int encodeMsg_(XDR* xdrs, msgHeader* hdr, void* call, xdrThunk_ thunk)
{
    if (xdrs == nullptr || hdr == nullptr || xdrs->x_op != XDR_ENCODE)
        return 0;
    if (!xdr_setpos(xdrs, kMsgHeaderSize))
        return 0;
    hdr->version = kMsgVersion;
    if (call != nullptr && !thunk(xdrs, call, hdr))
        return 0;
    u_int end = xdr_getpos(xdrs);
    hdr->length = static_cast<int32_t>(end - kMsgHeaderSize);
    if (!xdr_setpos(xdrs, 0) || !xdr_header(xdrs, hdr) || !xdr_setpos(xdrs, end))
        return 0;
    return 1;
}

int lenPrefixed_(XDR* xdrs, msgHeader* hdr, void* call, xdrThunk_ thunk)
{
    if (xdrs == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        return thunk(xdrs, call, hdr);
    case XDR_ENCODE: {
        if (memStream(xdrs))
            return putInFrame(xdrs, [&] { return thunk(xdrs, call, hdr) != 0; });
        u_int start = xdr_getpos(xdrs);
        if (!xdr_setpos(xdrs, start + 4) || !thunk(xdrs, call, hdr))
            return 0;
        u_int end = xdr_getpos(xdrs);
        int32_t n = static_cast<int32_t>(end - start);
        if (!xdr_setpos(xdrs, start) || !xdr_int(xdrs, &n) || !xdr_setpos(xdrs, end))
            return 0;
        return 1;
    }
    case XDR_DECODE:
        break;
    }
    int32_t n = 0;
    uint32_t word = 0;
    if (memStream(xdrs) ? !getWord(xdrs, &word) : !xdr_int(xdrs, &n))
        return 0;
    if (memStream(xdrs))
        n = static_cast<int32_t>(word);
    if (n < 4 || static_cast<u_int>(n - 4) > gridXdrBytesLeft_(xdrs))
        return 0;
    // The nested record is read from a stream over the frame alone: it cannot
    // read past the frame (such a read fails it), its counts and lengths are
    // bounded by the frame, and the outer stream goes on at the frame's end
    // whatever the record left unread.
    // The frame's bytes are addressed from the memory stream's base (its
    // inline operation refuses buffers that are not 4-byte aligned).
    u_int inner = static_cast<u_int>(n - 4);
    u_int at = xdr_getpos(xdrs);
    if (!xdr_setpos(xdrs, at + inner))
        return 0;
    char* body = xdrs->x_base + at;
    XDR frame;
    xdrmem_create(&frame, body, inner, XDR_DECODE);
    int ok = thunk(&frame, call, hdr);
    xdr_destroy(&frame);
    return ok ? 1 : 0;
}

void freeRecord_(void* call, xdrThunk_ thunk, msgHeader* hdr)
{
    // A memory stream in free mode, so that nested framing may ask positions.
    char none[4] = {};
    XDR xdrs;
    xdrmem_create(&xdrs, none, 0, XDR_FREE);
    msgHeader zero{};
    thunk(&xdrs, call, hdr != nullptr ? hdr : &zero);
    xdr_destroy(&xdrs);
}

// ---- generic value records -------------------------------------------------

int xdr_opaqueBlob(XDR* xdrs, opaqueBlob* blob, msgHeader*)
{
    if (xdrs == nullptr || blob == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        free(blob->data);
        blob->data = nullptr;
        blob->length = 0;
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        if (blob->length < 0 || (blob->length > 0 && blob->data == nullptr))
            return 0;
        u_int len = static_cast<u_int>(blob->length);
        char* data = blob->data;
        return xdr_int(xdrs, &blob->length) &&
               xdr_bytes(xdrs, &data, &len, static_cast<u_int>(blob->length)) ? 1 : 0;
    }
    blob->data = nullptr;
    if (!xdr_int(xdrs, &blob->length)) {
        blob->length = 0;
        return 0;
    }
    // The bytes follow a second length word: they must fit in what is left.
    if (blob->length < 0 || gridXdrBytesLeft_(xdrs) < 4 ||
        static_cast<u_int>(blob->length) > gridXdrBytesLeft_(xdrs) - 4) {
        blob->length = 0;
        return 0;
    }
    if (blob->length > 0) {
        blob->data = static_cast<char*>(malloc(static_cast<size_t>(blob->length)));
        if (blob->data == nullptr) {
            blob->length = 0;
            return 0;
        }
    }
    u_int len = 0;
    char* data = blob->data;
    if (!xdr_bytes(xdrs, &data, &len, static_cast<u_int>(blob->length)) || data != blob->data) {
        if (data != blob->data)
            free(data);
        free(blob->data);
        blob->data = nullptr;
        blob->length = 0;
        return 0;
    }
    blob->length = static_cast<int32_t>(len);
    return 1;
}

int xdr_typedValue(XDR* xdrs, typedValue* tv, msgHeader*)
{
    if (xdrs == nullptr || tv == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        if (tv->tag == tvString)
            xdr_nullString(xdrs, &tv->v.str);
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE && memStream(xdrs)) {
        // The common kinds are written directly; the others as below.
        const int put = putValue(xdrs, tv);
        if (put >= 0)
            return put;
    }
    if (!xdr_enum(xdrs, &tv->tag))
        return 0;
    bool_t ok = FALSE;
    switch (tv->tag) {
    case tvChar: ok = xdr_char(xdrs, &tv->v.c); break;
    case tvUChar: ok = xdr_u_char(xdrs, &tv->v.uc); break;
    case tvShort: ok = xdr_short(xdrs, &tv->v.s); break;
    case tvUShort: ok = xdr_u_short(xdrs, &tv->v.us); break;
    case tvInt: ok = xdr_int(xdrs, &tv->v.i); break;
    case tvUInt: ok = xdr_u_int(xdrs, &tv->v.ui); break;
    case tvInt64: ok = xdr_int64(xdrs, &tv->v.ll); break;
    case tvUInt64: ok = xdr_uint64(xdrs, &tv->v.ull); break;
    case tvFloat: ok = xdr_float(xdrs, &tv->v.f); break;
    case tvDouble: ok = xdr_double(xdrs, &tv->v.d); break;
    case tvBool: ok = xdr_bool(xdrs, &tv->v.b); break;
    case tvLong: ok = xdr_long64(xdrs, &tv->v.l); break;
    case tvString: ok = xdr_nullString(xdrs, &tv->v.str); break;
    default: ok = FALSE; break;
    }
    return ok ? 1 : 0;
}

int xdr_namedValue(XDR* xdrs, namedValue* nv, msgHeader* hdr)
{
    if (xdrs == nullptr || nv == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        xdr_nullString(xdrs, &nv->name);
        xdr_freeRecord(xdr_typedValue, &nv->value, hdr);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        memset(nv, 0, sizeof *nv);
    if (xdr_nullString(xdrs, &nv->name) && xdr_typedValue(xdrs, &nv->value, hdr))
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        xdr_freeRecord(xdr_namedValue, nv, hdr);
    return 0;
}

// Wire bytes of the smallest attribute: frame word, empty name, tag, one word.
constexpr unsigned kMinAttributeWire = 16;

int xdr_attributeList(XDR* xdrs, attributeList* list, msgHeader* hdr)
{
    if (xdrs == nullptr || list == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        if (list->items != nullptr)
            for (int32_t i = 0; i < list->count; ++i)
                xdr_freeRecord(xdr_namedValue, &list->items[i], hdr);
        free(list->items);
        list->items = nullptr;
        list->count = 0;
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        if (list->count > 0 && list->items == nullptr)
            return 0;
        if (memStream(xdrs)) {
            // Each attribute written in place, as xdr_lenPrefixed and
            // xdr_namedValue write it, without a call per field.
            if (!putWord(xdrs, static_cast<uint32_t>(list->count)))
                return 0;
            for (int32_t i = 0; i < list->count; ++i) {
                namedValue* nv = &list->items[i];
                const int ok = putInFrame(xdrs, [&] {
                    if (!putNullString(xdrs, nv->name))
                        return false;
                    const int put = putValue(xdrs, &nv->value);
                    return put > 0 || (put < 0 && xdr_typedValue(xdrs, &nv->value, hdr) != 0);
                });
                if (!ok)
                    return 0;
            }
            return 1;
        }
        if (!xdr_int(xdrs, &list->count))
            return 0;
        for (int32_t i = 0; i < list->count; ++i)
            if (!xdr_lenPrefixed(xdrs, &list->items[i], hdr, xdr_namedValue))
                return 0;
        return 1;
    }
    memset(list, 0, sizeof *list);
    int32_t count = 0;
    if (!xdr_int(xdrs, &count) || gridXdrCheckCount_(xdrs, count, kMinAttributeWire) != 0)
        return 0;
    if (count <= 0)
        return 1;
    list->items = static_cast<namedValue*>(gridXdrCalloc_(static_cast<size_t>(count), sizeof(namedValue)));
    if (list->items == nullptr)
        return 0;
    list->count = count;
    for (int32_t i = 0; i < count; ++i) {
        if (!xdr_lenPrefixed(xdrs, &list->items[i], hdr, xdr_namedValue)) {
            xdr_freeRecord(xdr_attributeList, list, hdr);
            return 0;
        }
    }
    return 1;
}

int xdr_rlimit(XDR* xdrs, puxRlimit* lim, msgHeader*)
{
    if (xdrs == nullptr || lim == nullptr)
        return 0;
    return xdr_int64(xdrs, &lim->soft) && xdr_int64(xdrs, &lim->hard) ? 1 : 0;
}

// ---- size estimators -------------------------------------------------------

namespace {

// The estimates' steps, inlined into the list's loop (the exported forms below
// are not inlined across calls in a position-independent build).
inline int textWireSize(const char* s)
{
    if (s == nullptr)
        return 8;
    size_t len = strlen(s);
    return static_cast<int>(8 + ((len + 1) & ~static_cast<size_t>(3)));
}

inline int valueWireSize(const typedValue* tv)
{
    switch (tv->tag) {
    case tvChar: case tvUChar: case tvShort: case tvUShort: case tvInt: case tvUInt: case tvBool:
        return 4 + 4;
    case tvInt64: case tvUInt64: case tvFloat: case tvDouble: case tvLong:
        return 4 + 8;
    case tvString:
        return 4 + textWireSize(tv->v.str);
    default:
        return 4;
    }
}

}  // namespace

int stringXdrSize(const char* s)
{
    return textWireSize(s);
}

int opaqueBlobXdrSize(const opaqueBlob* blob)
{
    if (blob == nullptr)
        return 0;
    int32_t len = blob->length > 0 ? blob->length : 0;
    return (len & ~3) + 12;
}

int typedValueXdrSize(const typedValue* tv)
{
    return tv != nullptr ? valueWireSize(tv) : 0;
}

int namedValueXdrSize(const namedValue* nv)
{
    if (nv == nullptr)
        return 0;
    return textWireSize(nv->name) + valueWireSize(&nv->value);
}

int attributeListXdrSize(const attributeList* list)
{
    if (list == nullptr)
        return 0;
    int size = 4;
    if (list->items != nullptr)
        for (int32_t i = 0; i < list->count; ++i)
            size += textWireSize(list->items[i].name) + valueWireSize(&list->items[i].value) + 4;
    return size;
}

int rlimitXdrSize(const puxRlimit* lim)
{
    return lim == nullptr ? 0 : 16;
}
