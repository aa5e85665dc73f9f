// Message header and framing of the base protocol: the header that opens every
// message exchanged with QEV and DOK, its strict-mode form with the sender's pid
// and a checksum, request header initialisation, the message encoders, the header
// reader and the length-prefixed framing of array elements. Used by the channel layer, the QEV and DOK clients
// and every body codec.
#pragma once
#include <rpc/xdr.h>

#include <cstdint>

// One record for both flavours: `VAKHeader` (version 26, QEV messages) and
// `ZORHeader` (version 27, DOK messages and the parameter-list request sent
// straight to a daemon). Body routines read `version` to choose optional fields.
struct VAKHeader {
    int16_t opCode;      // request code, or reply code in a reply
    uint16_t refCode;    // reference number; a reply carries its request's
    uint8_t version;     // written by the encoders; what the peer sent on decode
    uint8_t reserved0;   // 0
    uint16_t reserved1;  // 0
    uint32_t length;     // bytes after the header (authentication record and body)
    uint32_t flags;      // bit 0: edition mode
    uint32_t pid;        // strict mode: the sender's process id
    uint32_t checksum;   // strict mode: see hdrChecksum_
};
using ZORHeader = VAKHeader;

inline constexpr uint8_t vakHdrVersion = 26;
inline constexpr uint8_t zorHdrVersion = 27;
inline constexpr int hdrSizeNormal = 16;
inline constexpr int hdrSizeStrict = 24;
inline constexpr int hdrBufSize = 24;   // a buffer that holds a header of either mode
inline constexpr uint32_t hdrFlagEdition = 0x1;

struct authRecord;

// A record routine of the base protocol: follows the stream's operation and
// returns 1 or 0. The header (may be null) selects optional fields.
using xdrRecFn = bool_t (*)(XDR* xdrs, void* record, VAKHeader* hdr);
// The same with the caller's extra argument.
using xdrRecFnX = bool_t (*)(XDR* xdrs, void* record, VAKHeader* hdr, void* extra);

// Readers and writers of the routines that move messages: read (write) up to
// `count` bytes from `source` (to `sink`) and return the number moved, 0 at end
// of stream, or -1. A source or sink is the caller's descriptor: a socket, a
// channel number or a handle, as the routine it is passed to expects.
using msgReadFn = int (*)(uintptr_t source, char* buf, int count);
using msgWriteFn = int (*)(uintptr_t sink, const char* buf, int count);

// Prepares a version-26 (27) request header: the caller's opCode kept, version
// set, pid the calling process's id, every other field 0 (the checksum too). The
// caller sets refCode. The header itself, or null for a null header.
VAKHeader* initReqHdr_(VAKHeader* hdr);
ZORHeader* initCmdHdr_(ZORHeader* hdr);

// The checksum of a strict-mode header over its packed words:
// (w1 XOR w3 XOR pid) OR (w2 XOR w4).
uint32_t hdrChecksum_(uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4, uint32_t pid);

// Strict mode: ZOR_STRICT_CHECKING is "y" (any case); when it is unset,
// ZOR_SECURE_COMM decides the same way. isStrictVak_ decides once per process;
// isStrictZor_ decides again whenever zrDebugClass has changed.
int isStrictVak_();
int isStrictZor_();
// 24 in strict mode, else 16 (the version-26 decision, kept).
int hdrSize_();

// The header routines: encode writes version 26 (27) and, in strict mode, pid
// and a fresh checksum (stored in the record); decode fails on a checksum
// mismatch in strict mode. Any version byte is accepted on decode.
bool_t xdr_VAKHeader(XDR* xdrs, VAKHeader* hdr);
bool_t xdr_ZORHeader(XDR* xdrs, ZORHeader* hdr);

// Encodes a whole message into an encoding memory stream: the authentication
// record (when given), the body with bodyRoutine (when both are given), then the
// header in front. Option bit 0 keeps the caller's hdr->length. On success the
// stream's position is the message length. 1 or 0.
inline constexpr int encKeepLength = 0x1;
bool_t encodeVakMsg_(XDR* xdrs, void* body, VAKHeader* hdr, xdrRecFn bodyRoutine, int options,
                     authRecord* auth);
bool_t encodeZorMsg_(XDR* xdrs, void* body, ZORHeader* hdr, xdrRecFn bodyRoutine, int options,
                     authRecord* auth);

// The reader used when a routine below is given no read (write) function: reads
// with recv (writes with send and MSG_NOSIGNAL) on `source` taken as a socket
// descriptor, looping over short transfers until `count` bytes moved or the
// peer closed.
int msgRecvFix_(uintptr_t source, char* buf, int count);
int msgSendFix_(uintptr_t sink, const char* buf, int count);

// Reads exactly hdrSize_() bytes with readFn (null: the default reader) into
// buffer, calling it again after a short read until the block is whole or the
// source reports end or failure, then decodes the header from `stream`, a
// decoding memory stream over buffer (at least 24 bytes). 0; -1 when the header
// does not decode (zrerrno 1); -2 when fewer bytes arrived (zrerrno 2, or 12
// when readFn gave up on a time-out of its own: it failed leaving zrerrno 12).
int readDecodeHdr_(uintptr_t source, char* buffer, msgReadFn readFn, XDR* stream, VAKHeader* hdr);

// Encodes one header with xdr_VAKHeader and copies its hdrSize_() bytes to
// buffer. 1, or 0 with zrerrno 1.
int hdrToBuf_(char* buffer, VAKHeader* hdr);

// Reads hdr->length bytes into buffer and decodes from `stream` (a decoding
// memory stream over buffer) the authentication record, when given, and the
// body with bodyRoutine, when both are given. A length larger than the stream
// is refused before reading (zrerrno 84, -1). 0; -1 with zrerrno 1 when the
// decode fails; -2 with zrerrno 2 when fewer bytes arrived (12 when readFn
// gave up on its time-out, as for readDecodeHdr_).
int readDecodeBody_(uintptr_t source, char* buffer, VAKHeader* hdr, msgReadFn readFn, XDR* stream,
                    void* body, xdrRecFn bodyRoutine, authRecord* auth);

// Encodes a message (no authentication record) into buffer and writes it with
// writeFn (null: the default writer). 0; -1 with zrerrno 1 when it does not
// encode; -2 with zrerrno 2 after a short write.
int encodeSendMsg_(uintptr_t sink, char* buffer, int bufferSize, VAKHeader* hdr, void* body,
                   msgWriteFn writeFn, xdrRecFn bodyRoutine, int options);
// Sets hdr->length to 0 and writes the header alone. 0, -1 (zrerrno 1) or -2
// (zrerrno 2).
int encodeSendHdr_(uintptr_t sink, VAKHeader* hdr, msgWriteFn writeFn);

// One array element behind a length word holding 4 + the element's encoded
// size. The decoder goes on after the whole element, skipping fields it does
// not know; a length word smaller than 4, beyond the stream, or smaller than
// what the element routine consumed fails. With `extra` the routine is called
// with it as its fourth argument. The templates below take typed routines,
// including plain XDR routines without a header such as xdr_int.
bool_t xdr_lenPrefixedElem(XDR* xdrs, void* elem, VAKHeader* hdr, xdrRecFn elemRoutine);
bool_t xdr_lenPrefixedElem(XDR* xdrs, void* elem, VAKHeader* hdr, xdrRecFnX elemRoutine, void* extra);
// The frame itself: runs call(ctx) for the element between the length word and
// the next element.
bool_t lenPrefixedFrame_(XDR* xdrs, bool_t (*call)(XDR* xdrs, void* ctx), void* ctx);

// A typed record routine bound to its record, to pass where a void* routine is
// expected.
template <typename T>
struct xdrBoundRec_ {
    T* rec;
    bool_t (*fn)(XDR*, T*, VAKHeader*);
    static bool_t run(XDR* xdrs, void* self, VAKHeader* hdr)
    {
        auto* b = static_cast<xdrBoundRec_*>(self);
        return b->fn(xdrs, b->rec, hdr);
    }
};

template <typename T>
bool_t xdr_lenPrefixedElem(XDR* xdrs, T* elem, VAKHeader* hdr, bool_t (*fn)(XDR*, T*, VAKHeader*))
{
    struct ctx { T* e; VAKHeader* h; bool_t (*f)(XDR*, T*, VAKHeader*); } c{elem, hdr, fn};
    if (fn == nullptr) {
        return FALSE;
    }
    return lenPrefixedFrame_(xdrs, [](XDR* x, void* p) { auto* q = static_cast<ctx*>(p); return q->f(x, q->e, q->h); }, &c);
}
template <typename T>
bool_t xdr_lenPrefixedElem(XDR* xdrs, T* elem, VAKHeader*, bool_t (*fn)(XDR*, T*))
{
    struct ctx { T* e; bool_t (*f)(XDR*, T*); } c{elem, fn};
    if (fn == nullptr) {
        return FALSE;
    }
    return lenPrefixedFrame_(xdrs, [](XDR* x, void* p) { auto* q = static_cast<ctx*>(p); return q->f(x, q->e); }, &c);
}
template <typename T, typename E>
bool_t xdr_lenPrefixedElem(XDR* xdrs, T* elem, VAKHeader* hdr, bool_t (*fn)(XDR*, T*, VAKHeader*, E*), E* extra)
{
    struct ctx { T* e; VAKHeader* h; E* x; bool_t (*f)(XDR*, T*, VAKHeader*, E*); } c{elem, hdr, extra, fn};
    if (fn == nullptr) {
        return FALSE;
    }
    return lenPrefixedFrame_(
        xdrs, [](XDR* x, void* p) { auto* q = static_cast<ctx*>(p); return q->f(x, q->e, q->h, q->x); }, &c);
}

template <typename T>
bool_t encodeVakMsg_(XDR* xdrs, T* body, VAKHeader* hdr, bool_t (*fn)(XDR*, T*, VAKHeader*), int options,
                     authRecord* auth)
{
    xdrBoundRec_<T> b{body, fn};
    const bool given = body != nullptr && fn != nullptr;
    return encodeVakMsg_(xdrs, given ? static_cast<void*>(&b) : nullptr, hdr, given ? &xdrBoundRec_<T>::run : nullptr, options, auth);
}
template <typename T>
bool_t encodeZorMsg_(XDR* xdrs, T* body, ZORHeader* hdr, bool_t (*fn)(XDR*, T*, VAKHeader*), int options,
                     authRecord* auth)
{
    xdrBoundRec_<T> b{body, fn};
    const bool given = body != nullptr && fn != nullptr;
    return encodeZorMsg_(xdrs, given ? static_cast<void*>(&b) : nullptr, hdr, given ? &xdrBoundRec_<T>::run : nullptr, options, auth);
}
template <typename T>
int readDecodeBody_(uintptr_t source, char* buffer, VAKHeader* hdr, msgReadFn readFn, XDR* stream, T* body,
                    bool_t (*fn)(XDR*, T*, VAKHeader*), authRecord* auth)
{
    xdrBoundRec_<T> b{body, fn};
    const bool given = body != nullptr && fn != nullptr;
    return readDecodeBody_(source, buffer, hdr, readFn, stream, given ? static_cast<void*>(&b) : nullptr,
                           given ? &xdrBoundRec_<T>::run : nullptr, auth);
}
template <typename T>
int encodeSendMsg_(uintptr_t sink, char* buffer, int bufferSize, VAKHeader* hdr, T* body, msgWriteFn writeFn,
                   bool_t (*fn)(XDR*, T*, VAKHeader*), int options)
{
    xdrBoundRec_<T> b{body, fn};
    const bool given = body != nullptr && fn != nullptr;
    return encodeSendMsg_(sink, buffer, bufferSize, hdr, given ? static_cast<void*>(&b) : nullptr, writeFn,
                          given ? &xdrBoundRec_<T>::run : nullptr, options);
}

// Bytes a decoding memory stream has left, or -1 for other stream kinds.
// Decoders bound every peer length and count by it.
int xdrBytesLeft_(XDR* xdrs);

// ---- Test seams ----

// Forgets the strict-mode decisions and the header size, so that the next call
// decides again.
void resetStrictMode_();
// The source of the strict-mode keys: the configuration table once the first
// configuration read has read it (confValueOrEnv_), else the process environment.
const char* hdrConfValue_(const char* key);
