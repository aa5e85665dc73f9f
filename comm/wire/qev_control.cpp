// QEV control-request bodies and their authentication records.
#include "comm/wire/qev_control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "comm/auth/auth.h"
#include "comm/qev/info.h"
#include "comm/wire/xdrutil.h"
#include "naming/ns.h"
#include "nt/identity.h"

using qevxdr::countFits;
using qevxdr::decodeVarStrings;
using qevxdr::fixedString;
using qevxdr::freeStrings;
using qevxdr::varStrings;

namespace {

// Encode: a fresh record for `host` goes out and its credential is released;
// decode and free: the record in `rec`.
bool_t authFor(XDR* xdrs, authRecord* rec, const char* host, VAKHeader* hdr)
{
    if (xdrs->x_op != XDR_ENCODE) {
        return xdr_authRecord(xdrs, rec, hdr);
    }
    // The record is made before any of it is written, so a failure here leaves the stream
    // untouched.
    if (makeQevAuth_(rec, host) < 0) {
        return FALSE;
    }
    const bool_t ok = xdr_authRecord(xdrs, rec, hdr);
    // The credential is needed only while the record is being written. It is released whether or
    // not that worked, so encoders have nothing of it to free afterwards.
    freeAuthCred_(rec);
    return ok;
}

// A body after its authentication record (made for `target` when encoding):
// `body` runs the body's routine. A decode that fails in the body keeps no
// authentication record either.
template <typename Body>
bool_t authThenBody(XDR* xdrs, authRecord* auth, const char* target, VAKHeader* hdr, Body body)
{
    if (!authFor(xdrs, auth, target, hdr)) {
        return FALSE;
    }
    // The body comes second on the wire, so it must not run until the authentication record has
    // gone through in full. In free mode the same two steps release the record and then the body.
    if (!body()) {
        if (xdrs->x_op == XDR_DECODE) {
            freeXdrObj_(xdr_authRecord, auth, hdr);
        }
        return FALSE;
    }
    return TRUE;
}

// count variable strings into (from) *texts; a negative count fails. Decode
// allocates the array (none for 0 texts), and a failed decode leaves nothing
// allocated.
bool_t textRun(XDR* xdrs, char*** texts, int32_t count)
{
    if (count < 0) {
        return FALSE;
    }
    switch (xdrs->x_op) {
    case XDR_DECODE:
        *texts = nullptr;
        // The return below reads a null array as failure, so an empty run is answered here, where
        // null is its valid result.
        if (count == 0) {
            return TRUE;
        }
        *texts = decodeVarStrings(xdrs, count);
        return *texts != nullptr ? TRUE : FALSE;
    case XDR_FREE:
        freeStrings(*texts, count);
        *texts = nullptr;
        return TRUE;
    case XDR_ENCODE:
        return varStrings(xdrs, *texts, count);
    }
    return FALSE;
}

}  // namespace

int makeQevAuth_(authRecord* rec, const char* host)
{
    // Both names have to be in place before getAuth runs. Nothing here puts earlier values back
    // afterwards.
    setVuzokClient_("user");
    setVuzokServer_("qev");
    return getAuth(rec, host);
}

// The wire order is op, duration, uid and then the name, which is not the order of the struct's
// members.
bool_t xdr_lockReq(XDR* xdrs, lockReq* req, VAKHeader* hdr)
{
    if (req == nullptr) {
        return FALSE;
    }
    if (!xdr_int(xdrs, &req->op) || !xdr_ulongWord(xdrs, &req->duration) || !xdr_int(xdrs, &req->uid)) {
        return FALSE;
    }
    // A version 8 message ends after the uid, so the name is looked up locally and a uid the
    // lookup does not know fails the decode. From version 9, or without a header, the name is read
    // from the stream. The encoder sends the name whatever the version.
    if (xdrs->x_op == XDR_DECODE && hdr != nullptr && hdr->version < 9) {
        // An older sender names only the uid.
        return getZORUserByUid_(req->uid, req->userName, lockUserNameSize) == 0 ? TRUE : FALSE;
    }
    return fixedString(xdrs, req->userName, lockUserNameSize);
}

bool_t xdr_masterHostReq(XDR* xdrs, masterHostReq* req, VAKHeader* hdr)
{
    if (req == nullptr) {
        return FALSE;
    }
    // The encoder asks for the master's name itself.
    char master[qevMasterNameSize] = "";
    // Decode and free leave the name empty, because authFor uses its target only when encoding. A
    // name too long for the buffer is cut and still ends in a null byte.
    if (xdrs->x_op == XDR_ENCODE) {
        const char* name = zr_getmastername();
        if (name == nullptr) {
            return FALSE;
        }
        std::snprintf(master, sizeof master, "%s", name);
    }
    return authThenBody(xdrs, &req->auth, master, hdr, [&] { return xdr_varString(xdrs, &req->host); });
}

// In free mode xdr_int has nothing to release and succeeds, so this routine can serve as the body
// of authThenBody in all three modes.
bool_t xdr_intArg(XDR* xdrs, int32_t* value, VAKHeader*)
{
    return value != nullptr && xdr_int(xdrs, value);
}

bool_t xdr_stringPair(XDR* xdrs, stringPair* pair, VAKHeader*)
{
    if (pair == nullptr) {
        return FALSE;
    }
    // Both texts are released here whatever the first call returns; the early return below would
    // otherwise skip the second one.
    if (xdrs->x_op == XDR_FREE) {
        xdr_varString(xdrs, &pair->first);
        xdr_varString(xdrs, &pair->second);
        return TRUE;
    }
    if (!xdr_varString(xdrs, &pair->first)) {
        return FALSE;
    }
    if (!xdr_varString(xdrs, &pair->second)) {
        // The first text is already on the heap when the second fails, so a decode gives it back
        // here. When encoding, both texts belong to the caller and stay.
        if (xdrs->x_op == XDR_DECODE) {
            std::free(pair->first);
            pair->first = nullptr;
        }
        return FALSE;
    }
    return TRUE;
}

// The host member is used as the target when encoding; it is not sent, and a decode does not fill
// it in.
bool_t xdr_authIntReq(XDR* xdrs, authIntReq* req, VAKHeader* hdr)
{
    if (req == nullptr) {
        return FALSE;
    }
    return authThenBody(xdrs, &req->auth, req->host, hdr, [&] { return xdr_intArg(xdrs, &req->value, hdr); });
}

// A decode that fails in the second text is undone in two layers: xdr_stringPair drops the first
// text, then authThenBody drops the authentication record.
bool_t xdr_authPairReq(XDR* xdrs, authPairReq* req, VAKHeader* hdr)
{
    if (req == nullptr) {
        return FALSE;
    }
    return authThenBody(xdrs, &req->auth, req->host, hdr, [&] { return xdr_stringPair(xdrs, &req->texts, hdr); });
}

bool_t xdr_liveConfList(XDR* xdrs, liveConfList* list, VAKHeader*)
{
    if (list == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        textRun(xdrs, &list->texts, list->count);
        return TRUE;
    }
    if (!xdr_int(xdrs, &list->count) || !xdr_int(xdrs, &list->second)) {
        return FALSE;
    }
    if (!textRun(xdrs, &list->texts, list->count)) {
        // textRun has released what it had read; the count is cleared too, so that no one walks a
        // null array by the peer's count. An encoder's list stays as it was.
        if (xdrs->x_op == XDR_DECODE) {
            list->count = 0;
            list->texts = nullptr;
        }
        return FALSE;
    }
    return TRUE;
}

bool_t xdr_liveReconfigReq(XDR* xdrs, liveReconfigReq* req, VAKHeader* hdr)
{
    if (req == nullptr) {
        return FALSE;
    }
    return authThenBody(xdrs, &req->auth, req->master, hdr, [&] { return xdr_liveConfList(xdrs, &req->list, hdr); });
}

// Names and values alternate on the wire: name 0, value 0, name 1, value 1 and so on. textRun
// handles one array at a time, so it serves here in free mode only.
bool_t xdr_liveConf(XDR* xdrs, liveConf* conf, VAKHeader*)
{
    if (conf == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        xdr_varString(xdrs, &conf->text);
        textRun(xdrs, &conf->names, conf->count);
        textRun(xdrs, &conf->values, conf->count);
        conf->count = 0;
        return TRUE;
    }
    // Cleared before the first read, so a decode that stops early leaves null arrays and not the
    // caller's old pointers.
    if (xdrs->x_op == XDR_DECODE) {
        conf->text = nullptr;
        conf->names = nullptr;
        conf->values = nullptr;
    }
    if (!xdr_int(xdrs, &conf->kind1) || !xdr_int(xdrs, &conf->kind2) || !xdr_varString(xdrs, &conf->text)) {
        return FALSE;
    }
    // Used for failures after the text has been read. Both arrays must be released or still null
    // by then, since this drops just the text and the count.
    auto fail = [&] {
        if (xdrs->x_op == XDR_DECODE) {
            std::free(conf->text);
            conf->text = nullptr;
            conf->count = 0;
        }
        return FALSE;
    };
    if (!xdr_int(xdrs, &conf->count) || conf->count < 0) {
        return fail();
    }
    // Encoding ends inside this branch, so everything after it deals with decoding alone.
    if (xdrs->x_op == XDR_ENCODE) {
        if (conf->count > 0 && (conf->names == nullptr || conf->values == nullptr)) {
            return FALSE;
        }
        for (int32_t i = 0; i < conf->count; i++) {
            if (!xdr_varString(xdrs, &conf->names[i]) || !xdr_varString(xdrs, &conf->values[i])) {
                return FALSE;
            }
        }
        return TRUE;
    }
    if (conf->count == 0) {
        return TRUE;
    }
    // Each pair counts for at least 8 bytes, so a count of 1000 needs 8000 bytes of input. The
    // test comes before the allocation to keep a false count from asking for huge arrays.
    if (!countFits(xdrs, conf->count, 8)) {
        return fail();
    }
    conf->names = static_cast<char**>(std::calloc(static_cast<size_t>(conf->count), sizeof(char*)));
    conf->values = conf->names != nullptr
                       ? static_cast<char**>(std::calloc(static_cast<size_t>(conf->count), sizeof(char*)))
                       : nullptr;
    // This one test covers both allocations, because values is also null when names could not be
    // had.
    if (conf->values == nullptr) {
        std::free(conf->names);
        conf->names = nullptr;
        zrerrno = ZRE_NO_MEM;
        return fail();
    }
    for (int32_t i = 0; i < conf->count; i++) {
        // If the value of pair 2 fails, names 0 to 2 and values 0 and 1 are held, so i + 1 = 3
        // entries of each array are handed back.
        if (!xdr_varString(xdrs, &conf->names[i]) || !xdr_varString(xdrs, &conf->values[i])) {
            // The arrays were zeroed: entries not decoded are null.
            freeStrings(conf->names, i + 1);
            freeStrings(conf->values, i + 1);
            conf->names = nullptr;
            conf->values = nullptr;
            return fail();
        }
    }
    return TRUE;
}

bool_t xdr_authLiveConf(XDR* xdrs, authLiveConf* rec, VAKHeader* hdr)
{
    if (rec == nullptr) {
        return FALSE;
    }
    // Stays null for decode and free, where no record is made and the target is not used.
    const char* me = nullptr;
    if (xdrs->x_op == XDR_ENCODE) {
        me = zr_getmyhostname2();
        if (me == nullptr) {
            return FALSE;
        }
    }
    return authThenBody(xdrs, &rec->auth, me, hdr, [&] { return xdr_liveConf(xdrs, &rec->conf, hdr); });
}

bool_t xdr_hostNameBody(XDR* xdrs, char** name, VAKHeader*)
{
    return xdr_varString(xdrs, name);
}

void freeupZorLiveConf(liveConf* conf)
{
    if (conf == nullptr) {
        return;
    }
    std::free(conf->text);
    conf->text = nullptr;
    // A positive count promises both arrays. A record that breaks this is logged and left there,
    // after its text has been released.
    if (conf->count > 0) {
        if (conf->names == nullptr || conf->values == nullptr) {
            zr_syslog(LOG_ERR, "%s: %s %s", "freeupZorLiveConf", "Parameter", "invalid");
            return;
        }
        freeStrings(conf->names, conf->count);
        freeStrings(conf->values, conf->count);
        conf->names = nullptr;
        conf->values = nullptr;
    }
}
