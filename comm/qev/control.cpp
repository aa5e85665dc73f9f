// QEV control requests and their body codecs.
#include "comm/qev/control.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/conf/confenv.h"
#include "base/conf/master.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/hash.h"
#include "base/util/strutil.h"
#include "comm/auth/auth.h"
#include "comm/qev/info.h"
#include "comm/qev/state.h"
#include "comm/qev/transport.h"
#include "naming/ns.h"
#include "nt/identity.h"
#include "nt/posix.h"

namespace {

// Sends one request whose reply has no body.
template <typename Q>
int sendQev(int code, Q* req, bool_t (*encode)(XDR*, Q*, VAKHeader*), const char* host, int flags)
{
    xdrBoundRec_<Q> b{req, encode};
    const bool hasBody = req != nullptr && encode != nullptr;
    return callQev_(code, hasBody ? static_cast<void*>(&b) : nullptr, hasBody ? &xdrBoundRec_<Q>::run : nullptr,
                    nullptr, nullptr, host, flags, nullptr);
}

int sendQevNoBody(int code, const char* host, int flags)
{
    return callQev_(code, nullptr, nullptr, nullptr, nullptr, host, flags, nullptr);
}

// The environment for the authentication program and the record for `host`.
int makeAuth(authRecord* rec, const char* host)
{
    setVuzokClient_("user");
    setVuzokServer_("qev");
    return getAuth(rec, host);
}

// Encode: a fresh record for `host` goes out and its credential is released;
// decode and free: the record in `rec`.
bool_t authFor(XDR* xdrs, authRecord* rec, const char* host, VAKHeader* hdr)
{
    if (xdrs->x_op != XDR_ENCODE) {
        return xdr_authRecord(xdrs, rec, hdr);
    }
    if (makeAuth(rec, host) < 0) {
        return FALSE;
    }
    const bool_t ok = xdr_authRecord(xdrs, rec, hdr);
    freeAuthCred_(rec);
    return ok;
}

// Ends a request whose body follows its authentication record: a decode that
// failed in the body keeps no authentication record either.
bool_t bodyAfterAuth(XDR* xdrs, bool_t bodyOk, authRecord* auth, VAKHeader* hdr)
{
    if (!bodyOk) {
        if (xdrs->x_op == XDR_DECODE) {
            freeXdrObj_(xdr_authRecord, auth, hdr);
        }
        return FALSE;
    }
    return TRUE;
}

// A bounded string in a char[size] field: at most size - 1 characters.
bool_t fixedField(XDR* xdrs, char* field, int size)
{
    char* p = field;
    if (xdrs->x_op == XDR_FREE) {
        return TRUE;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        if (strnlen(field, static_cast<size_t>(size)) >= static_cast<size_t>(size)) {
            return FALSE;
        }
        return xdr_string(xdrs, &p, static_cast<u_int>(size - 1));
    }
    field[0] = '\0';
    if (!xdr_string(xdrs, &p, static_cast<u_int>(size - 1))) {
        field[0] = '\0';
        return FALSE;
    }
    return TRUE;
}

void freeTexts(char** texts, int count)
{
    for (int i = 0; texts != nullptr && i < count; i++) {
        std::free(texts[i]);
    }
    std::free(texts);
}

// count varStrings into (from) texts; decode allocates the array, and a failed
// decode leaves nothing allocated.
bool_t textRun(XDR* xdrs, char*** texts, int32_t count)
{
    if (count < 0) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        *texts = nullptr;
        if (count == 0) {
            return TRUE;
        }
        const int left = xdrBytesLeft_(xdrs);
        if (left >= 0 && count > left / 4) {
            return FALSE;
        }
        char** arr = static_cast<char**>(std::calloc(static_cast<size_t>(count), sizeof(char*)));
        if (arr == nullptr) {
            zrerrno = ZRE_NO_MEM;
            return FALSE;
        }
        for (int32_t i = 0; i < count; i++) {
            if (!xdr_varString(xdrs, &arr[i])) {
                arr[i] = nullptr;
                freeTexts(arr, i);
                return FALSE;
            }
        }
        *texts = arr;
        return TRUE;
    }
    if (xdrs->x_op == XDR_FREE) {
        freeTexts(*texts, count);
        *texts = nullptr;
        return TRUE;
    }
    if (count > 0 && *texts == nullptr) {
        return FALSE;
    }
    for (int32_t i = 0; i < count; i++) {
        if (!xdr_varString(xdrs, &(*texts)[i])) {
            return FALSE;
        }
    }
    return TRUE;
}

bool_t xdr_hostNameBody(XDR* xdrs, char** name, VAKHeader*)
{
    return xdr_varString(xdrs, name);
}

}  // namespace

// ---------------------------------------------------------------- codecs

bool_t xdr_lockReq(XDR* xdrs, lockReq* req, VAKHeader* hdr)
{
    if (req == nullptr) {
        return FALSE;
    }
    if (!xdr_int(xdrs, &req->op) || !xdr_ulongWord(xdrs, &req->duration) || !xdr_int(xdrs, &req->uid)) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE && hdr != nullptr && hdr->version < 9) {
        // An older sender names only the uid.
        return getZORUserByUid_(req->uid, req->userName, lockUserNameSize) == 0 ? TRUE : FALSE;
    }
    return fixedField(xdrs, req->userName, lockUserNameSize);
}

bool_t xdr_masterHostReq(XDR* xdrs, masterHostReq* req, VAKHeader* hdr)
{
    if (req == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        const char* master = zr_getmastername();
        if (master == nullptr) {
            return FALSE;
        }
        char name[qevMasterNameSize];
        std::snprintf(name, sizeof name, "%s", master);
        if (!authFor(xdrs, &req->auth, name, hdr)) {
            return FALSE;
        }
    } else if (!xdr_authRecord(xdrs, &req->auth, hdr)) {
        return FALSE;
    }
    return bodyAfterAuth(xdrs, xdr_varString(xdrs, &req->host), &req->auth, hdr);
}

bool_t xdr_intArg(XDR* xdrs, int32_t* value, VAKHeader*)
{
    return value != nullptr && xdr_int(xdrs, value);
}

bool_t xdr_stringPair(XDR* xdrs, stringPair* pair, VAKHeader*)
{
    if (pair == nullptr) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_FREE) {
        xdr_varString(xdrs, &pair->first);
        xdr_varString(xdrs, &pair->second);
        return TRUE;
    }
    if (!xdr_varString(xdrs, &pair->first)) {
        return FALSE;
    }
    if (!xdr_varString(xdrs, &pair->second)) {
        if (xdrs->x_op == XDR_DECODE) {
            std::free(pair->first);
            pair->first = nullptr;
        }
        return FALSE;
    }
    return TRUE;
}

bool_t xdr_authIntReq(XDR* xdrs, authIntReq* req, VAKHeader* hdr)
{
    if (req == nullptr || !authFor(xdrs, &req->auth, req->host, hdr)) {
        return FALSE;
    }
    return bodyAfterAuth(xdrs, xdr_intArg(xdrs, &req->value, hdr), &req->auth, hdr);
}

bool_t xdr_authPairReq(XDR* xdrs, authPairReq* req, VAKHeader* hdr)
{
    if (req == nullptr || !authFor(xdrs, &req->auth, req->host, hdr)) {
        return FALSE;
    }
    return bodyAfterAuth(xdrs, xdr_stringPair(xdrs, &req->texts, hdr), &req->auth, hdr);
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
    if (req == nullptr || !authFor(xdrs, &req->auth, req->master, hdr)) {
        return FALSE;
    }
    return bodyAfterAuth(xdrs, xdr_liveConfList(xdrs, &req->list, hdr), &req->auth, hdr);
}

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
    if (xdrs->x_op == XDR_DECODE) {
        conf->text = nullptr;
        conf->names = nullptr;
        conf->values = nullptr;
    }
    if (!xdr_int(xdrs, &conf->kind1) || !xdr_int(xdrs, &conf->kind2) || !xdr_varString(xdrs, &conf->text)) {
        return FALSE;
    }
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
    const int left = xdrBytesLeft_(xdrs);
    if (left >= 0 && conf->count > left / 8) {
        return fail();
    }
    conf->names = static_cast<char**>(std::calloc(static_cast<size_t>(conf->count), sizeof(char*)));
    conf->values = conf->names != nullptr
                       ? static_cast<char**>(std::calloc(static_cast<size_t>(conf->count), sizeof(char*)))
                       : nullptr;
    if (conf->values == nullptr) {
        std::free(conf->names);
        conf->names = nullptr;
        zrerrno = ZRE_NO_MEM;
        return fail();
    }
    for (int32_t i = 0; i < conf->count; i++) {
        if (!xdr_varString(xdrs, &conf->names[i]) || !xdr_varString(xdrs, &conf->values[i])) {
            // The arrays were zeroed: entries not decoded are null.
            freeTexts(conf->names, i + 1);
            freeTexts(conf->values, i + 1);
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
    if (xdrs->x_op == XDR_ENCODE) {
        const char* me = zr_getmyhostname2();
        if (me == nullptr || !authFor(xdrs, &rec->auth, me, hdr)) {
            return FALSE;
        }
    } else if (!xdr_authRecord(xdrs, &rec->auth, hdr)) {
        return FALSE;
    }
    return bodyAfterAuth(xdrs, xdr_liveConf(xdrs, &rec->conf, hdr), &rec->auth, hdr);
}

void freeupZorLiveConf(liveConf* conf)
{
    if (conf == nullptr) {
        return;
    }
    std::free(conf->text);
    conf->text = nullptr;
    if (conf->count > 0) {
        if (conf->names == nullptr || conf->values == nullptr) {
            zr_syslog(LOG_ERR, "%s: %s %s", "freeupZorLiveConf", "Parameter", "invalid");
            return;
        }
        freeTexts(conf->names, conf->count);
        freeTexts(conf->values, conf->count);
        conf->names = nullptr;
        conf->values = nullptr;
    }
}

// ---------------------------------------------------------------- requests

int zr_qevcontrol(const char* host, int op)
{
    int code;
    switch (op) {
    case QEV_OP_RESTART:
        code = QEV_RESTART;
        break;
    case QEV_OP_SHUTDOWN:
        code = QEV_SHUTDOWN;
        break;
    case QEV_OP_MASTER_HOST:
        return qevMasterHostReq_(host);
    case QEV_OP_56:
        code = QEV_REQ_56;
        break;
    default:
        zrerrno = ZRE_BAD_OPCODE;
        return -1;
    }
    authRecord rec{};
    if (makeAuth(&rec, host) < 0) {
        return -1;
    }
    // A fresh source port for each control request unless the caller keeps one.
    if (qevChans_[QEV_UNBOUND] >= 0 && std::getenv("VAK_REUSE_UDP_SOCKET") == nullptr) {
        closeQevChan_(QEV_UNBOUND);
    }
    const int rc = sendQev(code, &rec, xdr_authRecord, host, 0);
    freeAuthCred_(&rec);
    return rc < 0 ? -1 : 0;
}

int qevMasterHostReq_(const char* host)
{
    if (host == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    initMasterList_();
    if (isMasterListHost_(host)) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    const char* master = zr_getmastername();
    if (master == nullptr) {
        return -1;
    }
    char target[qevMasterNameSize];
    std::snprintf(target, sizeof target, "%s", master);
    masterHostReq req{};
    req.host = putstr_(host);
    if (req.host == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    const int rc = sendQev(QEV_REQ_54, &req, xdr_masterHostReq, target, 0);
    std::free(req.host);
    return rc < 0 ? -1 : 0;
}

int lockCore_(int op, uint32_t duration, const char* host)
{
    if (initenv_(nullptr, nullptr) < 0) {
        return -1;
    }
    lockReq req{};
    req.uid = zr::getuid();
    if (getZORUser_(req.userName, lockUserNameSize) < 0) {
        return -1;
    }
    req.op = op;
    req.duration = duration != 0 ? duration : qevDefaultLockSeconds;
    const char* target = host != nullptr ? host : zr_getmyhostname2();
    if (target == nullptr) {
        zrerrno = ZRE_BAD_HOST;
        return -1;
    }
    return sendQev(QEV_LOCK, &req, xdr_lockReq, target, 0) < 0 ? -1 : 0;
}

int zr_lockhost(uint32_t duration) { return lockCore_(1, duration, nullptr); }
int zr_unlockhost() { return lockCore_(0, 0, nullptr); }
int lockRemoteHost_(uint32_t duration, const char* host) { return lockCore_(1, duration, host); }
int unlockRemoteHost_(const char* host) { return lockCore_(0, 0, host); }

int zr_qevdebug(const debugReq* settings, const char* host)
{
    if (settings == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    debugReq req{};
    req.op = settings->op;
    req.level = settings->level;
    req.logClass = settings->logClass;
    req.options = settings->options;
    std::memcpy(req.logFileName, settings->logFileName, sizeof req.logFileName);
    req.logFileName[sizeof req.logFileName - 1] = '\0';
    char spare[] = " ";
    char none[] = "";
    req.spare = spare;
    req.classNames = settings->classNames != nullptr ? settings->classNames : none;
    return sendQev(QEV_DEBUG, &req, xdr_debugReq, host, 0) < 0 ? -1 : 0;
}

int qevAuthIntReq_(const char* host, int value)
{
    closeQevChan_(QEV_UNBOUND);
    authIntReq req{};
    req.host = host;
    req.value = value;
    return sendQev(QEV_REQ_55, &req, xdr_authIntReq, host, 0) < 0 ? -1 : 0;
}

namespace {

int pairReq(int code, const char* host, const char* text1, const char* text2)
{
    closeQevChan_(QEV_UNBOUND);
    char empty[] = "";
    authPairReq req{};
    req.host = host;
    req.texts.first = text1 != nullptr ? const_cast<char*>(text1) : empty;
    req.texts.second = text2 != nullptr ? const_cast<char*>(text2) : empty;
    return sendQev(code, &req, xdr_authPairReq, host, 0) < 0 ? -1 : 0;
}

}  // namespace

int qevPairReq_(const char* host, const char* text1, const char* text2)
{
    return pairReq(QEV_REQ_57, host, text1, text2);
}

int qevPairReqAlt_(const char* host, const char* text1, const char* text2)
{
    return pairReq(QEV_REQ_36, host, text1, text2);
}

int qevIntNotice_(int value, int sendOnly)
{
    int flags = sendOnly != 0 ? QEV_SEND_ONLY : 0;
    if (std::getenv("VIRTUAL_HOSTNAME") != nullptr) {
        flags |= QEV_LOCAL;
    }
    if (initenv_(nullptr, nullptr) < 0) {
        return -1;
    }
    const char* me = zr_getmyhostname2();
    if (me == nullptr) {
        zrerrno = ZRE_BAD_HOST;
        return -1;
    }
    int32_t v = value;
    return sendQev(QEV_REQ_52, &v, xdr_intArg, me, flags) < 0 ? -1 : 0;
}

int isAutoShutdownOk_()
{
    if (initenv_(nullptr, nullptr) < 0) {
        return -1;
    }
    const char* on = confEnvParams[VAK_ENABLE_AUTO_DAEMON_SHUTDOWN].value;
    if (on == nullptr || strcasecmp(on, "y") != 0) {
        return 0;
    }
    const char* me = zr_getmyhostname2();
    sendQevNoBody(QEV_REQ_33, me, QEV_LOCAL);
    return zrerrno == ZRE_NOT_CONSUMABLE ? 1 : 0;
}

int qevLiveReconfig_(liveConfList* list)
{
    bool bad = list == nullptr || list->count <= 0 || list->second <= 0 || list->texts == nullptr;
    for (int32_t i = 0; !bad && i < list->count; i++) {
        bad = list->texts[i] == nullptr;
    }
    if (bad) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    const char* master = zr_getmastername();
    if (master == nullptr) {
        return -1;
    }
    char target[qevMasterNameSize];
    std::snprintf(target, sizeof target, "%s", master);
    liveReconfigReq req{};
    req.master = target;
    req.list = *list;
    return sendQev(QEV_LIVE_CONF, &req, xdr_liveReconfigReq, target, 0) < 0 ? -1 : 0;
}

namespace {

// The blank-separated words of a text, in order.
template <typename Fn>
bool eachWord(const char* text, Fn fn)
{
    if (text == nullptr) {
        return true;
    }
    const char* p = text;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') {
            ++p;
        }
        if (p > start && !fn(std::string(start, static_cast<size_t>(p - start)))) {
            return false;
        }
    }
    return true;
}

}  // namespace

int sendHostNotice_(char** hosts, int count)
{
    const char* me = zr_getmyhostname2();
    if (me == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    char body[256];
    std::snprintf(body, sizeof body, "%s", me);
    if (initenv_(nullptr, nullptr) < 0) {
        return -1;
    }
    const char* list;
    if (vakModeFlags[0] != 0) {
        mirrorParam_(&confEnvParams[ZOR_MASTER_LIST].value, &confEnvParams[VAK_MASTER_LIST].value);
        list = confEnvParams[VAK_MASTER_LIST].value;
    } else {
        mirrorParam_(&confEnvParams[VAK_MASTER_LIST].value, &confEnvParams[ZOR_MASTER_LIST].value);
        list = confEnvParams[ZOR_MASTER_LIST].value;
    }
    hTab sent{};
    if (h_initTab_(&sent, 128) < 0) {
        return -1;
    }
    char* bodyText = body;
    // 1 for a host not yet in the table (now entered), 0 for one sent to already.
    auto firstTime = [&](const char* host) {
        int isNew = 0;
        return h_addEnt_(&sent, host, &isNew) != nullptr && isNew != 0;
    };
    auto notify = [&](const char* host) { return sendQev(QEV_REQ_39, &bodyText, xdr_hostNameBody, host, 0); };

    bool masterTook = false;
    eachWord(list, [&](const std::string& host) {
        if (!firstTime(host.c_str())) {
            return true;
        }
        if (notify(host.c_str()) == 0) {
            masterTook = true;
            return false;
        }
        return zrerrno == ZRE_TIME_OUT;
    });
    if (!masterTook) {
        h_freeTabPlain_(&sent);
        return -1;
    }
    int accepted = 1;
    for (int i = 0; hosts != nullptr && i < count; i++) {
        if (hosts[i] != nullptr && firstTime(hosts[i]) && notify(hosts[i]) == 0) {
            accepted++;
        }
    }
    eachWord(confEnvParams[ZOR_NON_SHARED_SERVERS].value, [&](const std::string& host) {
        if (firstTime(host.c_str()) && notify(host.c_str()) == 0) {
            accepted++;
        }
        return true;
    });
    h_freeTabPlain_(&sent);
    return accepted;
}
