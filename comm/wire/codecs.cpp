// Shared record codecs of the base protocol.
#include "comm/wire/codecs.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/util/strutil.h"
#include "comm/wire/xdrutil.h"

using qevxdr::fixedString;
using qevxdr::intRun;
using qevxdr::version;

namespace {

// 1 when a decoded length fits the stream (a stream of unknown kind only bounds
// it to something an int can hold with its terminator).
bool lengthFits(XDR* xdrs, int32_t len)
{
    // INT32_MAX is refused because the callers allocate len + 1 bytes, a number an int could no
    // longer hold.
    if (len < 0 || len == INT32_MAX) {
        return false;
    }
    // A negative result means that the stream cannot tell how much is left. The length then passes
    // here, and the read itself has to fail on missing data.
    const int left = xdrBytesLeft_(xdrs);
    return left < 0 || len <= left;
}

// The decode of a variable string: the length word sizes the allocation, then
// the whole string is read again into it.
bool_t decodeVarString(XDR* xdrs, char** sp)
{
    *sp = nullptr;
    // The position is remembered because xdr_string reads the length word itself, so the stream
    // must go back to it after the peek below.
    const u_int start = xdr_getpos(xdrs);
    int32_t n = 0;
    // The length is checked against the stream before the allocation, so a short message with a
    // huge length word does not cause a huge malloc.
    if (!xdr_int(xdrs, &n) || !lengthFits(xdrs, n)) {
        return FALSE;
    }
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (buf == nullptr) {
        return FALSE;
    }
    char* p = buf;
    // xdr_string gets a non-null pointer and therefore fills buf instead of allocating. The limit
    // n equals the length just read, and the terminator takes the extra byte.
    if (!xdr_setpos(xdrs, start) || !xdr_string(xdrs, &p, static_cast<u_int>(n))) {
        free(buf);
        return FALSE;
    }
    *sp = buf;
    return TRUE;
}

// Counted bytes after a length word of their own, the length occurring twice:
// `len` is the first word (already transferred); the counted length must
// equal it. Decode allocates len + 1 bytes (the last one zero) into *data.
bool_t xdrCountedBody(XDR* xdrs, int32_t len, char** data)
{
    // For encode this is the second length word. For decode xdr_bytes replaces it with the count
    // from the stream, which is compared with len below.
    u_int n = static_cast<u_int>(len);
    switch (xdrs->x_op) {
    case XDR_FREE:
        free(*data);
        *data = nullptr;
        return TRUE;
    case XDR_ENCODE:
        // No data is acceptable only with length 0; then just the zero count is written.
        if (len < 0 || (len > 0 && *data == nullptr)) {
            return FALSE;
        }
        return xdr_bytes(xdrs, data, &n, static_cast<u_int>(len));
    case XDR_DECODE: {
        *data = nullptr;
        if (!lengthFits(xdrs, len)) {
            return FALSE;
        }
        char* buf = nullptr;
        // With length 0 nothing is allocated, so *data stays null after a successful decode.
        // Callers must not take null for a failure.
        if (len > 0) {
            buf = static_cast<char*>(calloc(static_cast<size_t>(len) + 1, 1));
            if (buf == nullptr) {
                return FALSE;
            }
        }
        char* p = buf;
        // The limit refuses a count above len and the comparison one below it. With len 5, a count
        // of 6 fails inside xdr_bytes and a count of 4 fails the test.
        if (!xdr_bytes(xdrs, &p, &n, static_cast<u_int>(len)) || n != static_cast<u_int>(len)) {
            free(buf);
            return FALSE;
        }
        *data = buf;
        return TRUE;
    }
    }
    return FALSE;
}

// A field's bytes in memory order as counted bytes of exactly `size` bytes.
bool_t xdrRawBytes(XDR* xdrs, void* field, u_int size)
{
    // Bytes are copied without conversion to network order, so the number survives only between
    // hosts of the same byte order. A 2-byte field takes 8 bytes on the wire: the count, the two
    // bytes and two of padding.
    if (field == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        return TRUE;
    }
    char* p = static_cast<char*>(field);
    u_int n = size;
    if (!xdr_bytes(xdrs, &p, &n, size)) {
        return FALSE;
    }
    // A shorter count passes xdr_bytes, so the exact size has to be checked here.
    return n == size;
}

// Four ints as one element of the grid.
bool_t xdrIntRow(XDR* xdrs, int32_t* row)
{
    // Gives xdr_int4 the element signature that xdr_lenPrefixedElem is called with for the rows of
    // the grid.
    return xdr_int4(xdrs, row);
}

// Nulling both pointers makes a second call harmless, so the failure path and a later free by the
// owner can both run.
void clearGrid(intGridRec* rec)
{
    free(rec->grid);
    free(rec->list);
    rec->grid = nullptr;
    rec->list = nullptr;
}

// Codec-owned storage of decoded debug requests.
char* debugSpare = nullptr;
// Holds the class names of the latest decode. The next successful decode frees them, so a decoded
// request must be used, or its text copied, before another one is decoded.
char* debugClassText = nullptr;

}  // namespace

// On decode the old pointer is overwritten without being freed, so the caller must release it
// first. The new string is a heap block that XDR_FREE or free gives back.
bool_t xdr_varString(XDR* xdrs, char** sp)
{
    if (xdrs == nullptr || sp == nullptr) {
        return FALSE;
    }
    switch (xdrs->x_op) {
    case XDR_FREE:
        free(*sp);
        *sp = nullptr;
        return TRUE;
    case XDR_DECODE:
        return decodeVarString(xdrs, sp);
    case XDR_ENCODE:
        // A null string cannot be encoded here; fields that may be null go through xdr_optString
        // or are guarded by a flag, as in xdr_confParamEntry.
        if (*sp == nullptr) {
            return FALSE;
        }
        return xdr_string(xdrs, sp, static_cast<u_int>(strlen(*sp)));
    }
    return FALSE;
}

bool_t xdr_optString(XDR* xdrs, char** sp)
{
    if (xdrs == nullptr || sp == nullptr) {
        return FALSE;
    }
    // Null is sent as an empty string, a single zero length word. The receiver decodes an
    // allocated empty string, so the difference between null and empty is lost on the way.
    if (xdrs->x_op == XDR_ENCODE && *sp == nullptr) {
        char empty[1] = {'\0'};
        char* p = empty;
        return xdr_string(xdrs, &p, 0);
    }
    return xdr_varString(xdrs, sp);
}

bool_t xdr_stringBuf(XDR* xdrs, stringBuf* sb)
{
    if (xdrs == nullptr || sb == nullptr) {
        return FALSE;
    }
    // maxLength is the size of the buffer with the terminator, so a buffer of 64 carries at most
    // 63 characters.
    return fixedString(xdrs, sb->buffer, sb->maxLength);
}

bool_t xdr_strArray(XDR* xdrs, char** array, int maxLength, int count)
{
    // The bound of 512 belongs to the work buffer in the decode branch, which must hold maxLength
    // characters and a terminator.
    if (xdrs == nullptr || maxLength < 0 || maxLength >= 512 || count < 0 || (array == nullptr && count > 0)) {
        return FALSE;
    }
    for (int i = 0; i < count; i++) {
        switch (xdrs->x_op) {
        case XDR_FREE:
            free(array[i]);
            array[i] = nullptr;
            break;
        case XDR_ENCODE:
            if (array[i] == nullptr || !xdr_string(xdrs, &array[i], static_cast<u_int>(maxLength))) {
                return FALSE;
            }
            break;
        case XDR_DECODE: {
            char work[512];
            char* p = work;
            char* copy = nullptr;
            // Decoded into the stack buffer first, so the heap copy is only as long as the string
            // and not as maxLength.
            if (xdr_string(xdrs, &p, static_cast<u_int>(maxLength))) {
                copy = putstr_(work);
            }
            if (copy == nullptr) {
                // All or nothing: the strings decoded before the failing one are freed and nulled.
                // The array itself stays with the caller, as decodeStrArray relies on.
                for (int j = 0; j < i; j++) {
                    free(array[j]);
                    array[j] = nullptr;
                }
                return FALSE;
            }
            array[i] = copy;
            break;
        }
        }
    }
    return TRUE;
}

// The length travels twice, first as its own word and then as the count of the bytes. Five bytes
// of data take 4 + 4 + 8 = 16 bytes, padding included.
bool_t xdr_countedData(XDR* xdrs, countedData* cd)
{
    if (xdrs == nullptr || cd == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        xdrCountedBody(xdrs, 0, &cd->data);
        cd->length = 0;
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // Nulled before the length is read, so a failure at the first word does not leave an old
        // or undefined pointer for a later free.
        cd->data = nullptr;
    }
    if (!xdr_int(xdrs, &cd->length)) {
        return FALSE;
    }
    if (!xdrCountedBody(xdrs, cd->length, &cd->data)) {
        // A failed decode reports length 0 to match the null data pointer.
        if (xdrs->x_op == XDR_DECODE) {
            cd->length = 0;
        }
        return FALSE;
    }
    return TRUE;
}

bool_t xdr_passwdText(XDR* xdrs, char** bytes, int32_t* length)
{
    if (xdrs == nullptr || bytes == nullptr || length == nullptr) {
        return FALSE;
    }
    switch (xdrs->x_op) {
    case XDR_FREE:
        free(*bytes);
        *bytes = nullptr;
        return TRUE;
    case XDR_ENCODE: {
        // The same limit holds in both directions, so what this encoder accepts the decoder can
        // take.
        if (*length < 0 || *length > passwdTextMax || (*length > 0 && *bytes == nullptr)) {
            return FALSE;
        }
        u_int n = static_cast<u_int>(*length);
        return xdr_bytes(xdrs, bytes, &n, passwdTextMax);
    }
    case XDR_DECODE: {
        // A fresh zeroed block with room for a terminator; the old pointer is
        // not used, since its size is unknown.
        *bytes = nullptr;
        // The full maximum is allocated before the count is known. The zero fill terminates the
        // text whatever its length, and the extra byte covers a text of exactly passwdTextMax
        // bytes.
        char* buf = static_cast<char*>(calloc(passwdTextMax + 1, 1));
        if (buf == nullptr) {
            return FALSE;
        }
        char* p = buf;
        u_int n = 0;
        // A count above passwdTextMax fails here before anything is written past the block.
        // *length is set only on success.
        if (!xdr_bytes(xdrs, &p, &n, passwdTextMax)) {
            free(buf);
            return FALSE;
        }
        *bytes = buf;
        *length = static_cast<int32_t>(n);
        return TRUE;
    }
    }
    return FALSE;
}

bool_t xdr_ktext(XDR* xdrs, ktext* kt)
{
    if (xdrs == nullptr || kt == nullptr) {
        return FALSE;
    }
    // The bytes lie inside the record itself, so there is nothing to free.
    if (xdrs->x_op == XDR_FREE) {
        return TRUE;
    }
    // The range check follows the transfer and so covers the received value as well as the
    // caller's. It must come before the copy into the fixed data array.
    if (!xdr_int(xdrs, &kt->length) || kt->length < 0 || kt->length > ktextDataSize) {
        return FALSE;
    }
    // A zero length sends just this one word, without a second count; both directions must agree
    // on that.
    if (kt->length != 0) {
        char* p = kt->data;
        u_int n = static_cast<u_int>(kt->length);
        if (!xdr_bytes(xdrs, &p, &n, static_cast<u_int>(kt->length))) {
            fprintf(stderr, "xdr_ktext: failed length %d\n", kt->length);
            return FALSE;
        }
        // The limit passed above already refuses a longer count, so this catches a shorter one.
        if (n != static_cast<u_int>(kt->length)) {
            return FALSE;
        }
    }
    if (xdrs->x_op == XDR_DECODE) {
        // The trailer does not travel, so a decoded record gets a defined value here.
        kt->trailer = 0;
    }
    return TRUE;
}

bool_t xdr_rawShort(XDR* xdrs, uint16_t* field)
{
    return xdrs != nullptr && xdrRawBytes(xdrs, field, 2);
}

bool_t xdr_rawInt(XDR* xdrs, uint32_t* field)
{
    return xdrs != nullptr && xdrRawBytes(xdrs, field, 4);
}

bool_t xdr_ulongWord(XDR* xdrs, uint32_t* value)
{
    return xdrs != nullptr && value != nullptr && xdr_u_int(xdrs, value);
}

bool_t xdr_quad(XDR* xdrs, uint32_t* words)
{
    if (xdrs == nullptr || words == nullptr) {
        return FALSE;
    }
    for (int i = 0; i < 4; i++) {
        if (!xdr_u_int(xdrs, &words[i])) {
            return FALSE;
        }
    }
    return TRUE;
}

bool_t xdr_int4(XDR* xdrs, int32_t* ints)
{
    return xdrs != nullptr && intRun(xdrs, ints, 4);
}

bool_t xdr_uint64Pair(XDR* xdrs, uint64_t* value)
{
    if (xdrs == nullptr || value == nullptr) {
        return FALSE;
    }
    // The low word goes first, the reverse of the standard XDR hyper, so xdr_hyper cannot read
    // this field. The value 0x100000002 travels as the word 2 followed by the word 1.
    uint32_t low = static_cast<uint32_t>(*value & 0xFFFFFFFFu);
    uint32_t high = static_cast<uint32_t>(*value >> 32);
    if (!xdr_u_int(xdrs, &low) || !xdr_u_int(xdrs, &high)) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        *value = (static_cast<uint64_t>(high) << 32) | low;
    }
    return TRUE;
}

bool_t xdr_intAs64(XDR* xdrs, int32_t* value)
{
    if (xdrs == nullptr || value == nullptr) {
        return FALSE;
    }
    // The high word is the sign extension and goes first: -2 travels as -1 followed by -2, and 7
    // as 0 followed by 7.
    int32_t high = *value < 0 ? -1 : 0;
    int32_t low = *value;
    if (!xdr_int(xdrs, &high) || !xdr_int(xdrs, &low)) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        const bool lowNeg = low < 0;
        // A 64-bit value outside the int range is clamped instead of cut off. High 0 with a
        // negative low word is at least 2147483648 and gives INT32_MAX; high -1 with low word 5 is
        // -4294967291 and gives INT32_MIN.
        if (high > 0 || (high == 0 && lowNeg)) {
            *value = INT32_MAX;
        } else if (high < -1 || (high == -1 && !lowNeg)) {
            *value = INT32_MIN;
        } else {
            *value = low;
        }
    }
    return TRUE;
}

bool_t xdr_float1(XDR* xdrs, float* value)
{
    return xdrs != nullptr && value != nullptr && xdr_float(xdrs, value);
}

bool_t xdr_stat(XDR* xdrs, zrStat* st)
{
    if (xdrs == nullptr || st == nullptr) {
        return FALSE;
    }
    // The 16-bit fields travel as ints: unsigned ones zero-extended, signed
    // ones sign-extended.
    int32_t ino = st->ino, mode = st->mode, nlink = st->nlink, uid = st->uid, gid = st->gid, rdev = 0;
    // Eleven ints, 44 bytes, in a fixed order. The record has no place for rdev: encode sends 0,
    // and decode reads the word only to stay in step with the stream.
    if (!xdr_int(xdrs, &st->dev) || !xdr_int(xdrs, &ino) || !xdr_int(xdrs, &mode) || !xdr_int(xdrs, &nlink) ||
        !xdr_int(xdrs, &uid) || !xdr_int(xdrs, &gid) || !xdr_int(xdrs, &rdev) || !xdr_int(xdrs, &st->size) ||
        !xdr_int(xdrs, &st->atime) || !xdr_int(xdrs, &st->mtime) || !xdr_int(xdrs, &st->ctime)) {
        return FALSE;
    }
    // The narrow fields go through int locals because xdr_int writes four bytes, which would
    // overrun a 16-bit field.
    if (xdrs->x_op == XDR_DECODE) {
        st->ino = static_cast<uint16_t>(ino);
        st->mode = static_cast<uint16_t>(mode);
        st->nlink = static_cast<int16_t>(nlink);
        st->uid = static_cast<int16_t>(uid);
        st->gid = static_cast<int16_t>(gid);
    }
    return TRUE;
}

bool_t xdr_zrRusage(XDR* xdrs, zrRusage* ru)
{
    if (xdrs == nullptr || ru == nullptr) {
        return FALSE;
    }
    // The record is 19 doubles in order.
    double* values = reinterpret_cast<double*>(ru);
    // Relies on the record being nothing but consecutive doubles. A field of another type, or one
    // in another position, would change the wire format without a compile error.
    for (int i = 0; i < zrRusageFields; i++) {
        if (!xdr_double(xdrs, &values[i])) {
            return FALSE;
        }
    }
    return TRUE;
}

bool_t xdr_intGridRec(XDR* xdrs, intGridRec* rec, VAKHeader* hdr)
{
    if (xdrs == nullptr || rec == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        clearGrid(rec);
        return TRUE;
    }
    const bool decode = xdrs->x_op == XDR_DECODE;
    // Both pointers are cleared before the first read, so that fail can free them at whatever step
    // the decode stops.
    if (decode) {
        rec->grid = nullptr;
        rec->list = nullptr;
    }
    // Frees only what a decode allocated. On encode the arrays belong to the caller and are left
    // alone.
    auto fail = [&] {
        if (decode) {
            clearGrid(rec);
        }
        return FALSE;
    };
    if (!xdr_int4(xdrs, rec->head) || !xdr_int(xdrs, &rec->count) || rec->count < 0) {
        return fail();
    }
    if (decode) {
        // Each row takes at least 20 bytes on the wire.
        const int left = xdrBytesLeft_(xdrs);
        // A count that the remaining bytes cannot hold is refused before the allocation: with 100
        // bytes left, at most 5 rows pass.
        if (left >= 0 && rec->count > left / 20) {
            return fail();
        }
        if (rec->count > 0) {
            rec->grid = static_cast<int32_t*>(calloc(static_cast<size_t>(rec->count) * 4, sizeof(int32_t)));
            if (rec->grid == nullptr) {
                return fail();
            }
        }
    } else if (rec->count > 0 && rec->grid == nullptr) {
        return FALSE;
    }
    for (int32_t i = 0; i < rec->count; i++) {
        // Row i starts at index 4 * i of the flat array, so row 2 covers the ints 8 to 11.
        if (!xdr_lenPrefixedElem(xdrs, &rec->grid[static_cast<size_t>(i) * 4], hdr, xdrIntRow)) {
            return fail();
        }
    }
    if (!xdr_int(xdrs, &rec->count2) || rec->count2 < 0) {
        return fail();
    }
    if (decode) {
        const int left = xdrBytesLeft_(xdrs);
        // Each list element takes 8 bytes, its length word and the int.
        if (left >= 0 && rec->count2 > left / 8) {
            return fail();
        }
        if (rec->count2 > 0) {
            rec->list = static_cast<int32_t*>(calloc(static_cast<size_t>(rec->count2), sizeof(int32_t)));
            if (rec->list == nullptr) {
                return fail();
            }
        }
    } else if (rec->count2 > 0 && rec->list == nullptr) {
        return FALSE;
    }
    for (int32_t i = 0; i < rec->count2; i++) {
        if (!xdr_lenPrefixedElem(xdrs, &rec->list[i], hdr, xdr_int)) {
            return fail();
        }
    }
    // Depends on the version in both directions: a peer below 13 neither gets nor sends this word.
    // When it is missing, decode leaves tail as it was.
    if (version(hdr) >= 13 && !xdr_int(xdrs, &rec->tail)) {
        return fail();
    }
    return TRUE;
}

// Frees the record as well as its arrays, so it is for heap records only. For a record on the
// stack or inside another one, the XDR_FREE call is the right one.
void freeIntGridRec_(intGridRec* rec)
{
    if (rec == nullptr) {
        return;
    }
    clearGrid(rec);
    free(rec);
}

// Returns 1 when the entry was added and 0 when the list is full or the copy fails, leaving the
// list unchanged. The list owns the copy until nameExtFree_.
int nameExtAdd_(nameExtList* list, int32_t key, const char* text)
{
    if (list == nullptr || list->count < 0 || list->count >= nameExtMax) {
        return 0;
    }
    char* copy = putstr_(text);
    if (copy == nullptr) {
        return 0;
    }
    list->entries[list->count].key = key;
    list->entries[list->count].value = copy;
    list->count++;
    return 1;
}

void nameExtFree_(nameExtList* list)
{
    if (list == nullptr) {
        return;
    }
    // The count is clamped to the array, so a wrong count cannot lead the loop outside the
    // entries.
    const int n = list->count < 0 ? 0 : (list->count > nameExtMax ? nameExtMax : list->count);
    for (int i = 0; i < n; i++) {
        free(list->entries[i].value);
        list->entries[i].value = nullptr;
    }
    list->count = 0;
}

bool_t xdr_nameExtList(XDR* xdrs, nameExtList* list)
{
    if (xdrs == nullptr || list == nullptr) {
        return FALSE;
    }
    switch (xdrs->x_op) {
    case XDR_FREE:
        nameExtFree_(list);
        return TRUE;
    case XDR_ENCODE:
        if (list->count < 0 || list->count > nameExtMax || !xdr_int(xdrs, &list->count)) {
            return FALSE;
        }
        for (int i = 0; i < list->count; i++) {
            if (!xdr_int(xdrs, &list->entries[i].key) || !xdr_varString(xdrs, &list->entries[i].value)) {
                return FALSE;
            }
        }
        return TRUE;
    case XDR_DECODE: {
        int32_t count = 0;
        if (!xdr_int(xdrs, &count) || count < 0 || count > nameExtMax) {
            list->count = 0;
            return FALSE;
        }
        // Values are nulled before any read, so no entry of the announced range holds an undefined
        // pointer when the decode stops early.
        for (int i = 0; i < count; i++) {
            list->entries[i].value = nullptr;
        }
        for (int i = 0; i < count; i++) {
            if (!xdr_int(xdrs, &list->entries[i].key) || !xdr_varString(xdrs, &list->entries[i].value)) {
                // Only the i entries before the failing one hold strings, since xdr_varString
                // leaves null behind when it fails. The count is set so that nameExtFree_ frees
                // just those.
                list->count = i;
                nameExtFree_(list);
                return FALSE;
            }
        }
        list->count = count;
        return TRUE;
    }
    }
    return FALSE;
}

bool_t xdr_longName(XDR* xdrs, char* buffer, int32_t maxLength, VAKHeader* hdr)
{
    if (xdrs == nullptr || buffer == nullptr || maxLength < 1) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        return TRUE;
    }
    nameExtList ext;
    // Only the count needs a value: the entries are not read beyond it, and each exit after this
    // point can free the list.
    ext.count = 0;
    if (xdrs->x_op == XDR_DECODE) {
        memset(buffer, 0, static_cast<size_t>(maxLength));
        if (!fixedString(xdrs, buffer, maxLength)) {
            return FALSE;
        }
    } else {
        const size_t len = strnlen(buffer, static_cast<size_t>(maxLength));
        if (len >= static_cast<size_t>(maxLength)) {
            return FALSE;
        }
        // A name of 255 characters still goes in the name field; one of 256 takes the extension
        // list.
        if (len >= 256) {
            // Too long for the name field: an empty name, and the whole name in
            // the extension list.
            char empty[1] = {'\0'};
            char* p = empty;
            if (!xdr_string(xdrs, &p, 256) || !nameExtAdd_(&ext, nameExtLongName, buffer)) {
                return FALSE;
            }
        } else if (!fixedString(xdrs, buffer, maxLength)) {
            return FALSE;
        }
    }
    // Peers up to version 16 do not know the extension list, so it is neither written nor expected
    // for them.
    if (version(hdr) <= 16) {
        nameExtFree_(&ext);
        return TRUE;
    }
    if (!xdr_nameExtList(xdrs, &ext)) {
        nameExtFree_(&ext);
        return FALSE;
    }
    // Only the first entry is looked at, and only under the long-name key. The text replaces what
    // the name field gave and is cut to maxLength - 1 characters when it is longer.
    if (xdrs->x_op == XDR_DECODE && ext.count > 0 && ext.entries[0].key == nameExtLongName &&
        ext.entries[0].value != nullptr) {
        snprintf(buffer, static_cast<size_t>(maxLength), "%s", ext.entries[0].value);
    }
    nameExtFree_(&ext);
    return TRUE;
}

bool_t xdr_authRecord(XDR* xdrs, authRecord* rec, VAKHeader* hdr)
{
    if (xdrs == nullptr || rec == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        // kind decides whether cred.data is a pointer to free, so it must still hold the value
        // that the record was decoded or filled with.
        if (authKindHasCred_(rec->kind)) {
            free(rec->cred.data);
            rec->cred.data = nullptr;
        }
        return TRUE;
    }
    const bool decode = xdrs->x_op == XDR_DECODE;
    if (decode) {
        memset(rec->userName, 0, sizeof(rec->userName));
        // Nulled at the start because kinds without credential bytes never set it, and the failure
        // path further down frees it.
        rec->cred.data = nullptr;
    }
    if (!xdr_int(xdrs, &rec->uid) || !xdr_int(xdrs, &rec->gid) ||
        !fixedString(xdrs, rec->userName, authUserNameSize) || !xdr_enum(xdrs, &rec->kind)) {
        return FALSE;
    }
    // The kind read just above selects the layout: with a credential, a length word and counted
    // bytes; without one, a single length-prefixed int.
    if (authKindHasCred_(rec->kind)) {
        if (!xdr_int(xdrs, &rec->cred.length) || !xdrCountedBody(xdrs, rec->cred.length, &rec->cred.data)) {
            return FALSE;
        }
    } else if (!xdr_lenPrefixedElem(xdrs, &rec->cred.length, hdr, xdr_int) || (decode && rec->cred.length < 0)) {
        // A credential length is never negative, also where no credential bytes follow.
        return FALSE;
    }
    if (!decode) {
        // Encoding overwrites the caller's options with 1, so a value set before the call does not
        // reach the peer.
        rec->options = 1;
    }
    // The encoder writes options for each peer version, while the decoder expects the word only
    // from version 6 on. An older peer's record gets -1 to mark it as absent.
    if (!decode || version(hdr) >= 6) {
        if (!xdr_int(xdrs, &rec->options)) {
            if (decode) {
                free(rec->cred.data);
                rec->cred.data = nullptr;
            }
            return FALSE;
        }
    } else {
        rec->options = -1;
    }
    return TRUE;
}

bool_t xdr_debugReq(XDR* xdrs, debugReq* req, VAKHeader* hdr)
{
    if (xdrs == nullptr || req == nullptr) {
        return FALSE;
    }
    // Nothing to free in the record: spare and classNames of a decoded request belong to the
    // static storage of this codec.
    if (xdrs->x_op == XDR_FREE) {
        return TRUE;
    }
    const bool decode = xdrs->x_op == XDR_DECODE;
    if (!xdr_int(xdrs, &req->op) || !xdr_int(xdrs, &req->level) || !xdr_int(xdrs, &req->logClass) ||
        !xdr_int(xdrs, &req->options)) {
        return FALSE;
    }
    if (decode) {
        // Allocated at the first decode and used again by each later one, so all decoded requests
        // point at the same block and the latest decode sets its content.
        if (debugSpare == nullptr) {
            debugSpare = static_cast<char*>(calloc(debugSpareSize, 1));
            if (debugSpare == nullptr) {
                return FALSE;
            }
        }
        req->spare = debugSpare;
        req->classNames = nullptr;
    } else if (req->spare == nullptr) {
        return FALSE;
    }
    if (!fixedString(xdrs, req->spare, debugSpareSize) ||
        !fixedString(xdrs, req->logFileName, debugLogFileSize)) {
        return FALSE;
    }
    char* text = nullptr;
    // Class names travel from version 24 on. For an older peer, encode leaves them out and decode
    // supplies an empty string, so classNames is not null after a successful decode.
    if (version(hdr) >= 24) {
        if (!decode) {
            return xdr_varString(xdrs, &req->classNames);
        }
        if (!xdr_varString(xdrs, &text)) {
            return FALSE;
        }
    } else if (decode) {
        text = static_cast<char*>(calloc(1, 1));
        if (text == nullptr) {
            return FALSE;
        }
    }
    if (decode) {
        // The previous text is freed only when the new one is complete; a failed decode leaves the
        // static text as it was.
        free(debugClassText);
        debugClassText = text;
        req->classNames = text;
    }
    return TRUE;
}

bool_t xdr_confParamEntry(XDR* xdrs, confParamEntry* entry)
{
    if (xdrs == nullptr || entry == nullptr) {
        return FALSE;
    }
    switch (xdrs->x_op) {
    case XDR_FREE:
        xdr_varString(xdrs, &entry->name);
        xdr_varString(xdrs, &entry->value);
        xdr_varString(xdrs, &entry->extra);
        return TRUE;
    case XDR_ENCODE:
        if (entry->name == nullptr) {
            return FALSE;
        }
        // The flags follow from the pointers, whatever the caller had stored there. They tell the
        // decoder which of the two optional strings come after the name.
        entry->flags = (entry->value != nullptr ? confEntryHasValue : 0) |
                       (entry->extra != nullptr ? confEntryHasExtra : 0);
        return xdr_int(xdrs, &entry->flags) && xdr_varString(xdrs, &entry->name) &&
               (entry->value == nullptr || xdr_varString(xdrs, &entry->value)) &&
               (entry->extra == nullptr || xdr_varString(xdrs, &entry->extra));
    case XDR_DECODE: {
        // The record is cleared without freeing, so old strings must be released before it is
        // decoded into again.
        memset(entry, 0, sizeof(*entry));
        // The order flags, name, value, extra must match the encoder. A string whose flag is off
        // is not read and stays null.
        const bool ok = xdr_int(xdrs, &entry->flags) && xdr_varString(xdrs, &entry->name) &&
                        (!(entry->flags & confEntryHasValue) || xdr_varString(xdrs, &entry->value)) &&
                        (!(entry->flags & confEntryHasExtra) || xdr_varString(xdrs, &entry->extra));
        if (!ok) {
            free(entry->name);
            free(entry->value);
            free(entry->extra);
            memset(entry, 0, sizeof(*entry));
            return FALSE;
        }
        return TRUE;
    }
    }
    return FALSE;
}

bool_t xdr_confParamList(XDR* xdrs, confParamList* list, VAKHeader* hdr)
{
    if (xdrs == nullptr || list == nullptr) {
        return FALSE;
    }
    // Shared by XDR_FREE and the failed decodes. It also zeroes the list, so releasing it a second
    // time does nothing.
    auto release = [](confParamList* l) {
        if (l->entries != nullptr) {
            for (int32_t i = 0; i < l->count; i++) {
                XDR fx;
                // The free operation moves no stream bytes, so an empty memory stream is enough.
                xdrmem_create(&fx, nullptr, 0, XDR_FREE);
                xdr_confParamEntry(&fx, &l->entries[i]);
            }
        }
        free(l->timeStamp);
        free(l->entries);
        memset(l, 0, sizeof(*l));
    };
    switch (xdrs->x_op) {
    case XDR_FREE:
        release(list);
        return TRUE;
    case XDR_ENCODE:
        // timeStamp must be set, because xdr_varString refuses null; an empty string will do.
        if (list->count < 0 || (list->count > 0 && list->entries == nullptr) || !xdr_int(xdrs, &list->count) ||
            !xdr_varString(xdrs, &list->timeStamp)) {
            return FALSE;
        }
        for (int32_t i = 0; i < list->count; i++) {
            if (!xdr_lenPrefixedElem(xdrs, &list->entries[i], hdr, xdr_confParamEntry)) {
                return FALSE;
            }
        }
        return TRUE;
    case XDR_DECODE: {
        memset(list, 0, sizeof(*list));
        int32_t count = 0;
        if (!xdr_int(xdrs, &count) || count < 0 || !xdr_varString(xdrs, &list->timeStamp)) {
            return FALSE;
        }
        // Each entry takes at least 12 bytes: its length word, flags and name.
        const int left = xdrBytesLeft_(xdrs);
        // Checked before the allocation: with 120 bytes left, a count of 11 is refused.
        if (left >= 0 && count > left / 12) {
            release(list);
            return FALSE;
        }
        if (count > 0) {
            list->entries = static_cast<confParamEntry*>(calloc(static_cast<size_t>(count), sizeof(confParamEntry)));
            if (list->entries == nullptr) {
                release(list);
                return FALSE;
            }
        }
        // Set before the loop, so that release visits the entries already decoded when a later one
        // fails.
        list->count = count;
        for (int32_t i = 0; i < count; i++) {
            if (!xdr_lenPrefixedElem(xdrs, &list->entries[i], hdr, xdr_confParamEntry)) {
                // Entries past the failing one are still zero; freeing them is a no-op.
                release(list);
                return FALSE;
            }
        }
        return TRUE;
    }
    }
    return FALSE;
}

// Runs the record's own codec with XDR_FREE, which releases what the record points to but not the
// record itself.
void freeXdrObj_(xdrRecFn routine, void* record, VAKHeader* hdr)
{
    if (routine == nullptr || record == nullptr) {
        return;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    routine(&xdrs, record, hdr);
}

int xdrStringSize_(const char* s)
{
    if (s == nullptr) {
        return 4;
    }
    // Exact wire size: the length word plus the text rounded up to four bytes. Five characters
    // give (5 + 7) & ~3 = 12, and an empty string gives 4, the same as null.
    return static_cast<int>((strlen(s) + 7) & ~static_cast<size_t>(3));
}

int authRecordSize_(const authRecord* rec)
{
    if (rec == nullptr) {
        return 0;
    }
    // The name is rounded down here, and the constants below leave room for its padding. The
    // result is an upper bound: a name of five characters without credential gives 4 + 44 = 48,
    // while the codec writes 36 bytes.
    const int user = static_cast<int>(strnlen(rec->userName, sizeof(rec->userName)) & ~static_cast<size_t>(3));
    if (authKindHasCred_(rec->kind)) {
        // A negative length counts as no credential bytes, so it cannot make the size smaller.
        const int cred = rec->cred.length > 0 ? (rec->cred.length & ~3) : 0;
        return user + 48 + cred;
    }
    return user + 44;
}

namespace {

int confStrSize(const char* t)
{
    if (t == nullptr) {
        return 8;
    }
    // An upper bound for one string, at most four bytes above the real size: five characters give
    // 4 + 8 = 12, which is exact, and four give 12 where 8 are written.
    return static_cast<int>(((strlen(t) + 1) & ~static_cast<size_t>(3)) + 8);
}

}  // namespace

int confParamEntrySize_(const confParamEntry* entry)
{
    if (entry == nullptr) {
        return 0;
    }
    // A null value still counts 8 bytes although it is not sent, which keeps the estimate on the
    // high side.
    return confStrSize(entry->name) + confStrSize(entry->value) +
           (entry->extra != nullptr ? confStrSize(entry->extra) : 0) + 12;
}

int confParamListSize_(const confParamList* list)
{
    if (list == nullptr) {
        return 0;
    }
    // The 4 is the count word; each entry below adds 4 more for its own length prefix.
    int size = confStrSize(list->timeStamp) + 4;
    if (list->entries != nullptr) {
        for (int32_t i = 0; i < list->count; i++) {
            size += confParamEntrySize_(&list->entries[i]) + 4;
        }
    }
    return size;
}

int intGridRecSize_(const intGridRec* rec)
{
    if (rec == nullptr) {
        return 0;
    }
    // The 28 bytes are four head ints, two counts and the tail, counted even for peers that do not
    // get the tail. Two rows and three list elements give 28 + 40 + 24 = 92.
    return 28 + rec->count * (rec->grid != nullptr ? 20 : 4) + rec->count2 * 8;
}
