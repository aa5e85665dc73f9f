// DOK request bodies: control request, connect request, file-system tokens.
#include "comm/wire/dok_conn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "comm/wire/xdrutil.h"

using qevxdr::countFits;
using qevxdr::gate;

namespace {

// Wire bytes of the smallest token behind its length word: the frame word,
// blobLen, n, clear-token size, handle, the key (length and 8 bytes), four
// words, an empty cell name and extraLen.
constexpr int tokenMinWire = 4 + 4 + 4 + 4 + 4 + 12 + 16 + 4 + 4;

// A blob word at `offset` (memory order of this host).
bool_t blobInt(XDR* xdrs, char* blob, int offset)
{
    int32_t v = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        // The offsets include n, which need not be a multiple of 4, so the word may be unaligned.
        // Copying it with memcpy avoids a misaligned int access here and on decode.
        memcpy(&v, blob + offset, sizeof v);
    }
    if (!xdr_int(xdrs, &v)) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        memcpy(blob + offset, &v, sizeof v);
    }
    return TRUE;
}

// 1 when a blob of blobLen bytes whose secret token is n bytes holds the fixed
// fields and room for at least an empty cell name.
bool layoutFits(int32_t blobLen, int32_t n)
{
    // n is bounded before it enters the sum. With n = 8 the blob needs at least afsFixedFields + 9
    // bytes, the last one for the terminator of an empty cell name. blobFields relies on this
    // check having passed.
    return n >= 0 && n <= afsSecretMax && blobLen >= afsFixedFields + n + 1;
}

void freeToken(afsToken* tok)
{
    free(tok->blob);
    free(tok->extra);
    tok->blob = nullptr;
    tok->extra = nullptr;
}

// The fields of the blob after n, at their offsets.
bool_t blobFields(XDR* xdrs, afsToken* tok, int32_t n)
{
    char* b = tok->blob;
    // The fields after the secret token shift with n. With n = 10 the clear-token size is at
    // offset 14, the next word at 18 and the key at 22. The calls below also fix the wire order.
    if (!blobInt(xdrs, b, 4 + n)) {
        return FALSE;
    }
    int32_t clearSize = 0;
    // blobInt leaves the word in the blob in both directions, so this one read checks the size
    // being sent as well as the size received.
    memcpy(&clearSize, b + 4 + n, sizeof clearSize);
    if (clearSize != afsClearTokenSize) {
        return FALSE;
    }
    if (!blobInt(xdrs, b, 8 + n)) {
        return FALSE;
    }
    char* key = b + 12 + n;
    u_int keyLen = 8;
    // key is not null, so a decode writes straight into the blob and allocates nothing. The limit
    // of 8 keeps it clear of the word at 20 + n.
    if (!xdr_bytes(xdrs, &key, &keyLen, 8)) {
        return FALSE;
    }
    for (int off : {20, 24, 28, 32}) {
        if (!blobInt(xdrs, b, off + n)) {
            return FALSE;
        }
    }
    // The cell name with its terminator must lie within the blob.
    char* cell = b + afsFixedFields + n;
    // layoutFits makes room at least 0. A blob of exactly afsFixedFields + n + 1 bytes gives 0,
    // which admits only an empty name.
    const int room = tok->blobLen - afsFixedFields - n - 1;
    const int maxName = room < afsCellNameMax ? room : afsCellNameMax;
    if (xdrs->x_op == XDR_ENCODE) {
        // The scan covers at most maxName + 1 bytes, which stays inside the blob even when the
        // name has no terminator.
        if (strnlen(cell, static_cast<size_t>(maxName) + 1) > static_cast<size_t>(maxName)) {
            return FALSE;
        }
    } else {
        cell[0] = '\0';
    }
    return xdr_string(xdrs, &cell, static_cast<u_int>(maxName));
}

} // namespace

bool_t xdr_dokCtrlReq(XDR* xdrs, dokCtrlReq* req, VAKHeader*)
{
    if (xdrs == nullptr || req == nullptr) {
        return FALSE;
    }
    // The request is two plain integers, so there is nothing to release.
    if (xdrs->x_op == XDR_FREE) {
        return TRUE;
    }
    return xdr_int(xdrs, &req->op) && xdr_int(xdrs, &req->value);
}

bool_t xdr_afsToken(XDR* xdrs, afsToken* tok, VAKHeader*)
{
    if (xdrs == nullptr || tok == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        freeToken(tok);
        tok->blobLen = 0;
        tok->extraLen = 0;
        return TRUE;
    }
    const bool decode = xdrs->x_op == XDR_DECODE;
    if (decode) {
        // Any pointers already in the token are overwritten without being freed, so a decode needs
        // a token that owns no buffers. Zeroing also lets fail() run before anything is allocated.
        memset(tok, 0, sizeof *tok);
    }
    auto fail = [&] {
        if (decode) {
            // Only a decode owns the buffers at this point. After a failed encode they still
            // belong to the caller.
            freeToken(tok);
        }
        return FALSE;
    };
    if (!xdr_int(xdrs, &tok->blobLen)) {
        return fail();
    }
    int32_t n = 0;
    if (decode) {
        // n follows blobLen on the wire: both are checked before the blob exists.
        if (!xdr_int(xdrs, &n) || !layoutFits(tok->blobLen, n) ||
            tok->blobLen > afsFixedFields + n + afsCellNameMax + 1) {
            return fail();
        }
        // The size is already capped by the check above, so the peer's blobLen cannot request more
        // than the longest secret and cell name need.
        tok->blob = static_cast<char*>(calloc(static_cast<size_t>(tok->blobLen), 1));
        if (tok->blob == nullptr) {
            return fail();
        }
        memcpy(tok->blob, &n, sizeof n);
    } else {
        if (tok->blob == nullptr || tok->blobLen < 4) {
            return FALSE;
        }
        memcpy(&n, tok->blob, sizeof n);
        // The layout is checked before blobFields reads at offsets that depend on n, because n
        // comes from the caller's blob.
        if (!layoutFits(tok->blobLen, n) || !xdr_int(xdrs, &n)) {
            return FALSE;
        }
    }
    if (!blobFields(xdrs, tok, n) || !xdr_int(xdrs, &tok->extraLen)) {
        return fail();
    }
    // With no extra bytes the token ends here, and the repeated length is not on the wire either.
    if (tok->extraLen == 0) {
        if (decode) {
            tok->extra = nullptr;
        }
        return TRUE;
    }
    if (tok->extraLen < 0) {
        return fail();
    }
    u_int len = static_cast<u_int>(tok->extraLen);
    if (decode) {
        // The extra bytes travel with their length repeated: at least 4 + len.
        const int left = xdrBytesLeft_(xdrs);
        // With 8 bytes left, 4 go to the repeated length, so an extraLen of 5 is refused before
        // any allocation. A negative result from xdrBytesLeft_ skips this check.
        if (left >= 0 && (left < 4 || tok->extraLen > left - 4)) {
            return fail();
        }
        tok->extra = static_cast<char*>(calloc(static_cast<size_t>(tok->extraLen), 1));
        if (tok->extra == nullptr) {
            return fail();
        }
    } else if (tok->extra == nullptr) {
        return FALSE;
    }
    char* p = tok->extra;
    // The two lengths must agree. A shorter repeated length would otherwise leave extraLen
    // counting bytes that never arrived.
    if (!xdr_bytes(xdrs, &p, &len, static_cast<u_int>(tok->extraLen)) ||
        len != static_cast<u_int>(tok->extraLen)) {
        return fail();
    }
    return TRUE;
}

void freeAfsTokens_(afsTokens* list)
{
    if (list == nullptr) {
        return;
    }
    if (list->tokens != nullptr) {
        // count must match the entries really present in the array. Clearing both fields
        // afterwards makes a second call harmless.
        for (int32_t i = 0; i < list->count; i++) {
            freeToken(&list->tokens[i]);
        }
    }
    free(list->tokens);
    list->tokens = nullptr;
    list->count = 0;
}

int afsTokensSize_(const afsTokens* list)
{
    if (list == nullptr || list->tokens == nullptr) {
        return 0;
    }
    int size = 0;
    for (int32_t i = 0; i < list->count; i++) {
        // A token with a blobLen of 100 and an extraLen of 5 adds 121.
        size += 16 + list->tokens[i].blobLen + list->tokens[i].extraLen;
    }
    return size;
}

bool_t xdr_afstokens(XDR* xdrs, afsTokens* list, VAKHeader* hdr)
{
    if (xdrs == nullptr || list == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        freeAfsTokens_(list);
        return TRUE;
    }
    const bool decode = xdrs->x_op == XDR_DECODE;
    if (decode) {
        list->tokens = nullptr;
    }
    if (!xdr_int(xdrs, &list->count)) {
        if (decode) {
            list->count = 0;
        }
        return FALSE;
    }
    if (list->count == 0) {
        list->tokens = nullptr;
        return TRUE;
    }
    if (decode) {
        // The count is tested before it sizes the allocation. The smallest token takes 56 bytes,
        // so 112 bytes can hold two at most.
        if (!countFits(xdrs, list->count, tokenMinWire)) {
            list->count = 0;
            return FALSE;
        }
        // Zeroed entries have null pointers, so a token that was never reached has nothing to
        // free.
        list->tokens = static_cast<afsToken*>(calloc(static_cast<size_t>(list->count), sizeof(afsToken)));
        if (list->tokens == nullptr) {
            perror("xdr_afstokens: calloc tok");
            list->count = 0;
            return FALSE;
        }
    } else if (list->count < 0 || list->tokens == nullptr) {
        return FALSE;
    }
    for (int32_t i = 0; i < list->count; i++) {
        if (!xdr_lenPrefixedElem(xdrs, &list->tokens[i], hdr, xdr_afsToken)) {
            if (decode) {
                // The failed token freed its own buffers; the ones before it go too.
                list->count = i;
                freeAfsTokens_(list);
            }
            return FALSE;
        }
    }
    return TRUE;
}

bool_t xdr_dokConnReq(XDR* xdrs, dokConnReq* req, VAKHeader* hdr)
{
    if (xdrs == nullptr || req == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        // No version test is needed here, because a decode leaves the fields an older peer did not
        // send empty.
        freeAfsTokens_(&req->tokens);
        xdr_countedData(xdrs, &req->data);
        return TRUE;
    }
    const bool decode = xdrs->x_op == XDR_DECODE;
    if (decode) {
        // These defaults stand when the peer is too old to send the fields. A version 10 peer
        // sends data but no option, so option stays 0.
        req->data = countedData{0, nullptr};
        req->option = 0;
    }
    if (!xdr_afstokens(xdrs, &req->tokens, hdr)) {
        return FALSE;
    }
    const int version = gate(xdrs, hdr);
    if (version >= 3 && !xdr_countedData(xdrs, &req->data)) {
        if (decode) {
            // xdr_countedData leaves nothing allocated when it fails, so only the tokens need
            // releasing.
            freeAfsTokens_(&req->tokens);
        }
        return FALSE;
    }
    if (version >= 19 && !xdr_int(xdrs, &req->option)) {
        if (decode) {
            // Both earlier parts have been decoded by now, so both are released and the caller has
            // nothing to free.
            freeAfsTokens_(&req->tokens);
            free(req->data.data);
            req->data = countedData{0, nullptr};
        }
        return FALSE;
    }
    return TRUE;
}
