// Message header and framing of the base protocol.
#include "comm/wire/header.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "comm/wire/codecs.h"
#include "win/process.h"

namespace {

// Cached decisions: -1 until decided.
int strictVak = -1;
int strictZor = -1;
// The zrDebugClass value under which strictZor was decided.
uint32_t strictZorClass = 0xFFFFFFFFu;
// Derived from strictVak. It places the body behind the header in encodeMsg for both flavours, so
// it must agree with the mode in which the header is written.
int hdrSizeKept = -1;

// Decides strict mode from the two keys.
int decideStrict()
{
    const char* value = hdrConfValue_("ZOR_STRICT_CHECKING");
    if (value == nullptr) {
        value = hdrConfValue_("ZOR_SECURE_COMM");
    }
    // Only the single letter counts: "yes" or "1" gives normal mode. A first key set to "n" also
    // settles the matter, as the second key is read only when the first is missing.
    const int strict = value != nullptr && strcasecmp(value, "y") == 0;
    if (zrDebugClass & LC_COMM) {
        zr_syslog(LOG_DEBUG, strict ? "ZOR uses strict checking" : "ZOR uses normal communication");
    }
    return strict;
}

// Builds the four words in wire order. Operation 7 with reference 0x12 gives w[0] = 0x00070012,
// and version 26 with zero reserved fields gives w[1] = 0x1A000000. unpackHdr must mirror any
// change to this layout.
void packHdr(const VAKHeader* hdr, uint32_t w[4])
{
    w[0] = (static_cast<uint32_t>(static_cast<uint16_t>(hdr->opCode)) << 16) | hdr->refCode;
    w[1] = (static_cast<uint32_t>(hdr->version) << 24) | (static_cast<uint32_t>(hdr->reserved0) << 16) |
           hdr->reserved1;
    w[2] = hdr->length;
    w[3] = hdr->flags;
}

void unpackHdr(const uint32_t w[4], VAKHeader* hdr)
{
    // The step through int16_t brings back the sign, so a negative code survives the trip: -2
    // travels as 0xFFFE.
    hdr->opCode = static_cast<int16_t>(static_cast<uint16_t>(w[0] >> 16));
    hdr->refCode = static_cast<uint16_t>(w[0] & 0xFFFF);
    hdr->version = static_cast<uint8_t>(w[1] >> 24);
    hdr->reserved0 = static_cast<uint8_t>((w[1] >> 16) & 0xFF);
    hdr->reserved1 = static_cast<uint16_t>(w[1] & 0xFFFF);
    hdr->length = w[2];
    hdr->flags = w[3];
}

// The header routine of both flavours: `zor` selects version 27, the
// version-27 strict decision and its messages.
bool_t xdrHeader(XDR* xdrs, VAKHeader* hdr, bool zor)
{
    static const char vakName[] = "xdr_VAKHeader";
    static const char zorName[] = "xdr_ZORHeader";
    if (hdr == nullptr) {
        return FALSE;
    }
    uint32_t w[4] = {0, 0, 0, 0};
    if (xdrs->x_op == XDR_ENCODE) {
        // The version must be set before packing, since the checksum below is taken over the
        // packed words.
        hdr->version = zor ? zorHdrVersion : vakHdrVersion;
        packHdr(hdr, w);
    }
    // One loop serves all operations: it writes the packed words, fills them from the stream, or
    // does nothing when freeing.
    for (auto& word : w) {
        if (!xdr_u_int(xdrs, &word)) {
            return FALSE;
        }
    }
    const int strict = zor ? isStrictZor_() : isStrictVak_();
    if (xdrs->x_op == XDR_ENCODE) {
        if (strict) {
            // The caller's pid enters the checksum, so it has to be set beforehand, as initHdr
            // does. Without strict mode neither word is written and the header ends after 16
            // bytes.
            hdr->checksum = hdrChecksum_(w[0], w[1], w[2], w[3], hdr->pid);
            if (!xdr_u_int(xdrs, &hdr->pid) || !xdr_u_int(xdrs, &hdr->checksum)) {
                return FALSE;
            }
        }
        return TRUE;
    }
    // A header owns no memory, so the free operation has nothing more to do.
    if (xdrs->x_op != XDR_DECODE) {
        return TRUE;
    }
    // The fields are stored before the checksum is tested, so after a mismatch the record holds
    // the values of the rejected header.
    unpackHdr(w, hdr);
    if (zrDebugClass & LC_XDRVERSION) {
        if (zor) {
            zr_syslog(LOG_DEBUG, "%s: XDR Version is %d", zorName, hdr->version);
        } else {
            zr_syslog(LOG_DEBUG, "XDR Version of the operation(%d) is %d", hdr->opCode, hdr->version);
        }
    }
    if (strict) {
        if (!xdr_u_int(xdrs, &hdr->pid) || !xdr_u_int(xdrs, &hdr->checksum)) {
            return FALSE;
        }
        // Computed over the words as received, not over the unpacked record. The version-27
        // flavour fails without a log line.
        if (hdrChecksum_(w[0], w[1], w[2], w[3], hdr->pid) != hdr->checksum) {
            if (!zor) {
                zr_syslog(LOG_ERR, "%s: Decode failed. Checksum validation failed.", vakName);
            }
            return FALSE;
        }
    }
    return TRUE;
}

// The message encoder of both flavours.
bool_t encodeMsg(XDR* xdrs, void* body, VAKHeader* hdr, xdrRecFn bodyRoutine, int options, authRecord* auth,
                 bool zor)
{
    if (xdrs == nullptr || hdr == nullptr || xdrs->x_op != XDR_ENCODE) {
        return FALSE;
    }
    const u_int hdrLen = static_cast<u_int>(hdrSize_());
    // The body is encoded first because its size is part of the header. This leaves a gap of 16 or
    // 24 bytes at the front, and fails when the buffer is shorter than that.
    if (!xdr_setpos(xdrs, hdrLen)) {
        return FALSE;
    }
    // The body routines read the version to write their optional fields.
    hdr->version = vakHdrVersion;
    // The authentication record precedes the body, the order in which readDecodeBody_ takes them.
    if (auth != nullptr && !xdr_authRecord(xdrs, auth, hdr)) {
        return FALSE;
    }
    if (body != nullptr && bodyRoutine != nullptr && !bodyRoutine(xdrs, body, hdr)) {
        return FALSE;
    }
    const u_int end = xdr_getpos(xdrs);
    if (!(options & encKeepLength)) {
        // The header itself is not counted: in strict mode a message ending at position 64 has
        // length 40.
        hdr->length = end - hdrLen;
    }
    if (!xdr_setpos(xdrs, 0) || !xdrHeader(xdrs, hdr, zor)) {
        return FALSE;
    }
    // Back to the end, because callers such as encodeSendMsg_ take the message size from the
    // position, which would otherwise be that of the header's end.
    return xdr_setpos(xdrs, end);
}

// Calls readFn until `count` bytes arrived or it reports end or failure. A
// short block sets zrerrno: 12 when the reader gave up on its time-out (it
// failed leaving zrerrno 12), else 2. A whole block leaves zrerrno as it was.
int readWhole(uintptr_t source, char* buf, int count, msgReadFn readFn)
{
    const int before = zrerrno;
    // Cleared so that a time-out code left by some earlier call is not mistaken for one from this
    // reader.
    zrerrno = 0;
    int got = 0;
    int n = 0;
    while (got < count) {
        n = readFn(source, buf + got, count - got);
        if (n <= 0) {
            break;
        }
        got += n;
    }
    if (got < count) {
        // Only a negative result can be a time-out; a reader that returns 0 met the end of the
        // stream, which gives 2 whatever zrerrno holds.
        zrerrno = n < 0 && zrerrno == ZRE_TIME_OUT ? ZRE_TIME_OUT : ZRE_MSG_SYS;
    } else {
        zrerrno = before;
    }
    return got;
}

// Repeats short writes and gives up on 0 or a failure, so the loop cannot spin without progress.
// Callers compare the returned count with the one they asked for.
int writeWhole(uintptr_t sink, const char* buf, int count, msgWriteFn writeFn)
{
    int put = 0;
    while (put < count) {
        const int n = writeFn(sink, buf + put, count - put);
        if (n <= 0) {
            break;
        }
        put += n;
    }
    return put;
}

// The ops tables of libtirpc's memory streams (aligned and unaligned buffers).
decltype(XDR::x_ops) memOps(int which)
{
    static decltype(XDR::x_ops) ops[2] = {nullptr, nullptr};
    if (ops[0] == nullptr) {
        // libtirpc picks the table by the alignment of the buffer address: buf is aligned, buf + 1
        // is not, so the two streams reveal both tables. The pointers refer to the library's own
        // tables and outlive the local stream.
        alignas(8) static char buf[16];
        XDR x;
        xdrmem_create(&x, buf, 8, XDR_DECODE);
        ops[0] = x.x_ops;
        xdrmem_create(&x, buf + 1, 8, XDR_DECODE);
        ops[1] = x.x_ops;
    }
    return ops[which];
}

// Clears a request header but for its operation code and stamps `version` and
// this process's id: both header flavours start the same way.
VAKHeader* initHdr(VAKHeader* hdr, uint8_t version)
{
    if (hdr == nullptr) {
        return nullptr;
    }
    // Saved across the memset, which would otherwise wipe the one field the caller has filled in.
    const int16_t opCode = hdr->opCode;
    std::memset(hdr, 0, sizeof *hdr);
    hdr->opCode = opCode;
    hdr->version = version;
    hdr->pid = static_cast<uint32_t>(win::GetCurrentProcessId());
    return hdr;
}

}  // namespace

VAKHeader* initReqHdr_(VAKHeader* hdr)
{
    return initHdr(hdr, vakHdrVersion);
}

ZORHeader* initCmdHdr_(ZORHeader* hdr)
{
    return initHdr(hdr, zorHdrVersion);
}

const char* hdrConfValue_(const char* key)
{
    return confValueOrEnv_(key);
}

// All four values go together. A header size kept from the former mode would put the body at the
// wrong offset for the newly decided one.
void resetStrictMode_()
{
    strictVak = -1;
    strictZor = -1;
    strictZorClass = 0xFFFFFFFFu;
    hdrSizeKept = -1;
}

// For words 0x00070012, 0x1A000000, 0x28 and 0 with pid 0x100, the first part is 0x0007013A and
// the second 0x1A000000, giving 0x1A07013A.
uint32_t hdrChecksum_(uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4, uint32_t pid)
{
    return (w1 ^ w3 ^ pid) | (w2 ^ w4);
}

int isStrictVak_()
{
    if (strictVak < 0) {
        strictVak = decideStrict();
    }
    return strictVak;
}

int isStrictZor_()
{
    // The test for a negative value forces the first decision even when zrDebugClass happens to
    // equal the initial strictZorClass.
    if (strictZor < 0 || strictZorClass != zrDebugClass) {
        strictZorClass = zrDebugClass;
        strictZor = decideStrict();
    }
    return strictZor;
}

int hdrSize_()
{
    // Once kept, the size does not follow later configuration changes until resetStrictMode_ runs.
    if (hdrSizeKept < 0) {
        hdrSizeKept = isStrictVak_() ? hdrSizeStrict : hdrSizeNormal;
    }
    return hdrSizeKept;
}

bool_t xdr_VAKHeader(XDR* xdrs, VAKHeader* hdr)
{
    return xdrHeader(xdrs, hdr, false);
}

bool_t xdr_ZORHeader(XDR* xdrs, ZORHeader* hdr)
{
    return xdrHeader(xdrs, hdr, true);
}

bool_t encodeVakMsg_(XDR* xdrs, void* body, VAKHeader* hdr, xdrRecFn bodyRoutine, int options, authRecord* auth)
{
    return encodeMsg(xdrs, body, hdr, bodyRoutine, options, auth, false);
}

bool_t encodeZorMsg_(XDR* xdrs, void* body, ZORHeader* hdr, xdrRecFn bodyRoutine, int options, authRecord* auth)
{
    return encodeMsg(xdrs, body, hdr, bodyRoutine, options, auth, true);
}

int msgRecvFix_(uintptr_t source, char* buf, int count)
{
    const int fd = static_cast<int>(source);
    int got = 0;
    while (got < count) {
        const ssize_t n = ::recv(fd, buf + got, static_cast<size_t>(count - got), 0);
        // A signal that interrupts the call moved no data, so the same read is simply repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Bytes already received take precedence over the error or end; readWhole then calls
            // again and meets that condition with nothing received.
            return got > 0 ? got : static_cast<int>(n);
        }
        got += static_cast<int>(n);
    }
    return got;
}

int msgSendFix_(uintptr_t sink, const char* buf, int count)
{
    const int fd = static_cast<int>(sink);
    int put = 0;
    while (put < count) {
        // MSG_NOSIGNAL makes a closed peer show up as a failed send instead of a SIGPIPE, which
        // would by default end the process.
        const ssize_t n = ::send(fd, buf + put, static_cast<size_t>(count - put), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return put > 0 ? put : static_cast<int>(n);
        }
        put += static_cast<int>(n);
    }
    return put;
}

int readDecodeHdr_(uintptr_t source, char* buffer, msgReadFn readFn, XDR* stream, VAKHeader* hdr)
{
    static const char fname[] = "readDecodeHdr_";
    if (buffer == nullptr || stream == nullptr || hdr == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    const int want = hdrSize_();
    // The stream was set up over this buffer before the bytes arrived; that works because a memory
    // stream looks at them only when decoding. Both this count and the header routine rely on the
    // same strict decision.
    const int got = readWhole(source, buffer, want, readFn != nullptr ? readFn : msgRecvFix_);
    if (got < want) {
        if (zrDebugClass & LC_COMM) {
            zr_syslog(LOG_DEBUG2, "%s: read only %d bytes", fname, got);
        }
        return -2;  // zrerrno set by readWhole
    }
    if (!xdr_VAKHeader(stream, hdr)) {
        zrerrno = ZRE_BAD_XDR;
        return -1;
    }
    return 0;
}

int hdrToBuf_(char* buffer, VAKHeader* hdr)
{
    if (buffer == nullptr || hdr == nullptr) {
        zrerrno = ZRE_BAD_XDR;
        return 0;
    }
    // Encoded aside so that the caller's buffer stays unchanged on failure. The caller's header
    // does change: its version becomes 26 and, in strict mode, its checksum is renewed.
    char tmp[hdrBufSize];
    const int size = hdrSize_();
    XDR xdrs;
    xdrmem_create(&xdrs, tmp, static_cast<u_int>(size), XDR_ENCODE);
    const bool_t ok = xdr_VAKHeader(&xdrs, hdr);
    xdr_destroy(&xdrs);
    if (!ok) {
        zrerrno = ZRE_BAD_XDR;
        return 0;
    }
    memcpy(buffer, tmp, static_cast<size_t>(size));
    return 1;
}

int readDecodeBody_(uintptr_t source, char* buffer, VAKHeader* hdr, msgReadFn readFn, XDR* stream, void* body,
                    xdrRecFn bodyRoutine, authRecord* auth)
{
    if (buffer == nullptr || hdr == nullptr || stream == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    // The peer's length must fit the caller's buffer before a byte is read.
    const int room = xdrBytesLeft_(stream);
    // A stream that is not a memory stream reports -1 and is refused, as its room is unknown. The
    // room never exceeds the int range, so a length that passes can be cast below.
    if (room < 0 || hdr->length > static_cast<uint32_t>(room)) {
        zrerrno = ZRE_PROTOCOL;
        return -1;
    }
    const int want = static_cast<int>(hdr->length);
    // The bytes land at the start of buffer while decoding begins at the stream's position, so the
    // stream must stand at the buffer's first byte on entry.
    if (readWhole(source, buffer, want, readFn != nullptr ? readFn : msgRecvFix_) < want) {
        return -2;  // zrerrno set by readWhole
    }
    // The records must lie within the announced length: the stream may reach
    // further into the caller's buffer, over bytes this message never sent.
    const u_int start = xdr_getpos(stream);
    // Measured from the starting position: with length 40, a record ending 44 bytes on has
    // overrun. Ending early is accepted, and the unread rest is ignored.
    const auto overran = [&] { return xdr_getpos(stream) - start > static_cast<u_int>(want); };
    // A failed decode leaves nothing allocated; a record that decoded but ran
    // past the length is freed here.
    if (auth != nullptr) {
        if (!xdr_authRecord(stream, auth, hdr)) {
            zrerrno = ZRE_BAD_XDR;
            return -1;
        }
        if (overran()) {
            freeXdrObj_(xdr_authRecord, auth, hdr);
            zrerrno = ZRE_BAD_XDR;
            return -1;
        }
    }
    if (body != nullptr && bodyRoutine != nullptr) {
        const bool decoded = bodyRoutine(stream, body, hdr);
        // Both outcomes end in the same error, but only a body that decoded has memory to free.
        // The authentication record decoded earlier is released in either case, so the caller owns
        // nothing after a failure.
        if (!decoded || overran()) {
            if (decoded)
                freeXdrObj_(bodyRoutine, body, hdr);
            if (auth != nullptr) {
                freeXdrObj_(xdr_authRecord, auth, hdr);
            }
            zrerrno = ZRE_BAD_XDR;
            return -1;
        }
    }
    return 0;
}

int encodeSendMsg_(uintptr_t sink, char* buffer, int bufferSize, VAKHeader* hdr, void* body, msgWriteFn writeFn,
                   xdrRecFn bodyRoutine, int options)
{
    if (buffer == nullptr || bufferSize <= 0 || hdr == nullptr) {
        zrerrno = ZRE_BAD_XDR;
        return -1;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buffer, static_cast<u_int>(bufferSize), XDR_ENCODE);
    // Nothing has been written to the sink when this fails, whereas after the -2 below part of the
    // message may already be out.
    if (!encodeVakMsg_(&xdrs, body, hdr, bodyRoutine, options, nullptr)) {
        xdr_destroy(&xdrs);
        zrerrno = ZRE_BAD_XDR;
        return -1;
    }
    const int len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (writeWhole(sink, buffer, len, writeFn != nullptr ? writeFn : msgSendFix_) != len) {
        zrerrno = ZRE_MSG_SYS;
        return -2;
    }
    return 0;
}

int encodeSendHdr_(uintptr_t sink, VAKHeader* hdr, msgWriteFn writeFn)
{
    if (hdr == nullptr) {
        zrerrno = ZRE_BAD_XDR;
        return -1;
    }
    // No body follows, and a length left from earlier use would make the receiver wait for bytes
    // that never come.
    hdr->length = 0;
    char buf[hdrBufSize];
    const int size = hdrSize_();
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    const bool_t ok = xdr_VAKHeader(&xdrs, hdr);
    xdr_destroy(&xdrs);
    if (!ok) {
        zrerrno = ZRE_BAD_XDR;
        return -1;
    }
    if (writeWhole(sink, buf, size, writeFn != nullptr ? writeFn : msgSendFix_) != size) {
        zrerrno = ZRE_MSG_SYS;
        return -2;
    }
    return 0;
}

bool_t lenPrefixedFrame_(XDR* xdrs, bool_t (*call)(XDR* xdrs, void* ctx), void* ctx)
{
    if (xdrs == nullptr || call == nullptr) {
        return FALSE;
    }
    // The length word exists only on the wire, so freeing goes straight to the element.
    if (xdrs->x_op == XDR_FREE) {
        return call(xdrs, ctx);
    }
    const u_int start = xdr_getpos(xdrs);
    int32_t len = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        // Room for the length word, filled in once the element's size is known.
        if (!xdr_setpos(xdrs, start + 4)) {
            return FALSE;
        }
    } else {
        if (!xdr_int(xdrs, &len)) {
            return FALSE;
        }
        // The element must lie within what the stream holds.
        const int left = xdrBytesLeft_(xdrs);
        // The length counts its own four bytes, already consumed here: 12 needs 8 more bytes in
        // the stream, and with 7 left it fails. Where the stream cannot tell its remainder (-1),
        // only the lower bound applies.
        if (len < 4 || (left >= 0 && len - 4 > left)) {
            return FALSE;
        }
    }
    if (!call(xdrs, ctx)) {
        return FALSE;
    }
    const u_int here = xdr_getpos(xdrs);
    if (xdrs->x_op == XDR_ENCODE) {
        // An element of 8 bytes gives 12. The position then returns to the end so that the next
        // element follows on.
        len = static_cast<int32_t>(here - start);
        return xdr_setpos(xdrs, start) && xdr_int(xdrs, &len) && xdr_setpos(xdrs, here);
    }
    // An element that ran past its own frame means the frame is false; the
    // element decoded so far is released again.
    if (here - start > static_cast<u_int>(len) || !xdr_setpos(xdrs, start + static_cast<u_int>(len))) {
        // Freeing reads no stream data, so an empty stream with the free operation is enough to
        // run the element routine again.
        XDR fx;
        xdrmem_create(&fx, nullptr, 0, XDR_FREE);
        call(&fx, ctx);
        return FALSE;
    }
    return TRUE;
}

bool_t xdr_lenPrefixedElem(XDR* xdrs, void* elem, VAKHeader* hdr, xdrRecFn elemRoutine)
{
    // A lambda without captures converts to the plain function pointer the frame takes, so the
    // arguments travel in this struct. It can live on the stack because the frame keeps no pointer
    // after it returns.
    struct ctx { void* e; VAKHeader* h; xdrRecFn f; } c{elem, hdr, elemRoutine};
    if (elemRoutine == nullptr) {
        return FALSE;
    }
    return lenPrefixedFrame_(xdrs, [](XDR* x, void* p) { auto* q = static_cast<ctx*>(p); return q->f(x, q->e, q->h); }, &c);
}

bool_t xdr_lenPrefixedElem(XDR* xdrs, void* elem, VAKHeader* hdr, xdrRecFnX elemRoutine, void* extra)
{
    struct ctx { void* e; VAKHeader* h; void* x; xdrRecFnX f; } c{elem, hdr, extra, elemRoutine};
    if (elemRoutine == nullptr) {
        return FALSE;
    }
    return lenPrefixedFrame_(
        xdrs, [](XDR* x, void* p) { auto* q = static_cast<ctx*>(p); return q->f(x, q->e, q->h, q->x); }, &c);
}

int xdrBytesLeft_(XDR* xdrs)
{
    // The stream kind is recognised by its operations table, because x_handy counts the remaining
    // bytes only in memory streams; other kinds use the field for their own purposes.
    if (xdrs == nullptr || (xdrs->x_ops != memOps(0) && xdrs->x_ops != memOps(1))) {
        return -1;
    }
    // Clamped to keep the result a non-negative int, as callers read a negative one as unknown.
    return xdrs->x_handy > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(xdrs->x_handy);
}
