// QEV control requests.
#include "comm/qev/control.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/conf/confenv.h"
#include "base/conf/master.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/env.h"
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
    // Pairs the request with its typed encoder behind one untyped pointer, so that callQev_ can
    // carry any request type. The pair lives on this stack frame and is valid only during the
    // call.
    xdrBoundRec_<Q> b{req, encode};
    // Both the record and the encoder are needed for a body; if either is null, the request goes
    // out without one.
    const bool hasBody = req != nullptr && encode != nullptr;
    return callQev_(code, hasBody ? static_cast<void*>(&b) : nullptr, hasBody ? &xdrBoundRec_<Q>::run : nullptr,
                    nullptr, nullptr, host, flags, nullptr);
}

int sendQevNoBody(int code, const char* host, int flags)
{
    return callQev_(code, nullptr, nullptr, nullptr, nullptr, host, flags, nullptr);
}

// Copies the master's name into `target`, since the name's buffer is replaced by
// the next query; false, with zr_getmastername's zrerrno, when it is not known.
bool copyMasterName(char (&target)[qevMasterNameSize])
{
    const char* master = zr_getmastername();
    if (master == nullptr)
        return false;
    // A name too long for the buffer is cut, and the result is always terminated.
    std::snprintf(target, sizeof target, "%s", master);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- requests

int zr_qevcontrol(const char* host, int op)
{
    int code;
    // Three operations only choose a request code and share the authenticated send below.
    // QEV_OP_MASTER_HOST leaves at once, because its request has a different body and goes to the
    // master, not to the given host.
    switch (op) {
    case QEV_OP_RESTART:
        code = QEV_RESTART;
        break;
    case QEV_OP_SHUTDOWN:
        code = QEV_SHUTDOWN;
        break;
    case QEV_OP_MASTER_HOST:
        return qevMasterHostReq_(host);
    case QEV_OP_AUTH_CONTROL:
        code = QEV_AUTH_CONTROL;
        break;
    default:
        zrerrno = ZRE_BAD_OPCODE;
        return -1;
    }
    authRecord rec{};
    if (makeQevAuth_(&rec, host) < 0) {
        return -1;
    }
    // A fresh source port for each control request unless the caller keeps one.
    if (qevChans_[QEV_UNBOUND] >= 0 && runEnv_("VAK_REUSE_UDP_SOCKET") == nullptr) {
        closeQevChan_(QEV_UNBOUND);
    }
    // The result is held so that the credentials are released after a failed send as well as after
    // a successful one.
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
    // The master list has to be set up before isMasterListHost_ consults it. A host already on
    // that list is refused with the same error as a null one.
    initMasterList_();
    if (isMasterListHost_(host)) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    // The request is addressed to the master; the host given by the caller travels only in the
    // body.
    char target[qevMasterNameSize];
    if (!copyMasterName(target))
        return -1;
    masterHostReq req{};
    req.host = putstr_(host);
    if (req.host == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    const int rc = sendQev(QEV_MASTER_HOST, &req, xdr_masterHostReq, target, 0);
    std::free(req.host);
    return rc < 0 ? -1 : 0;
}

// Common path of the four lock calls below: op 1 locks, op 0 unlocks, and a null host means the
// local one. The user id and name of the caller go into the request, and a failure to get the name
// ends the call before anything is sent.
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
    // Zero stands for the default, so zr_lockhost(0) asks for qevDefaultLockSeconds while
    // zr_lockhost(60) asks for 60. Unlock requests pass 0 and so carry the default too.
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
    // A separate request is filled because the caller's settings are const, while the file name
    // may need terminating and null class names need replacing.
    debugReq req{};
    req.op = settings->op;
    req.level = settings->level;
    req.logClass = settings->logClass;
    req.options = settings->options;
    std::memcpy(req.logFileName, settings->logFileName, sizeof req.logFileName);
    // The whole array is copied, so its last byte is forced to zero; a name that fills the array
    // loses its final character.
    req.logFileName[sizeof req.logFileName - 1] = '\0';
    // These local strings are referred to by the request, not copied into it, so they must stay in
    // scope until sendQev returns.
    char spare[] = " ";
    char none[] = "";
    req.spare = spare;
    req.classNames = settings->classNames != nullptr ? settings->classNames : none;
    return sendQev(QEV_DEBUG, &req, xdr_debugReq, host, 0) < 0 ? -1 : 0;
}

int qevAuthIntReq_(const char* host, int value)
{
    // The unbound channel is closed unconditionally here, whereas zr_qevcontrol leaves it open
    // when VAK_REUSE_UDP_SOCKET is set.
    closeQevChan_(QEV_UNBOUND);
    authIntReq req{};
    req.host = host;
    req.value = value;
    return sendQev(QEV_AUTH_INT, &req, xdr_authIntReq, host, 0) < 0 ? -1 : 0;
}

namespace {

// Shared by the two pair requests, which differ only in their code. Null texts are replaced by an
// empty string, so the encoder gets two non-null pointers; the casts are there because the fields
// are not const.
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
    return pairReq(QEV_AUTH_PAIR, host, text1, text2);
}

int qevPairReqAlt_(const char* host, const char* text1, const char* text2)
{
    return pairReq(QEV_AUTH_PAIR_ALT, host, text1, text2);
}

int qevIntNotice_(int value, int sendOnly)
{
    int flags = sendOnly != 0 ? QEV_SEND_ONLY : 0;
    // Only the presence of the variable counts, so an empty VIRTUAL_HOSTNAME also adds QEV_LOCAL.
    // The flag is combined with QEV_SEND_ONLY when both apply.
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
    return sendQev(QEV_INT_NOTICE, &v, xdr_intArg, me, flags) < 0 ? -1 : 0;
}

int isAutoShutdownOk_()
{
    if (initenv_(nullptr, nullptr) < 0) {
        return -1;
    }
    const char* on = confEnvParams[VAK_ENABLE_AUTO_DAEMON_SHUTDOWN].value;
    // The parameter must be exactly "y" or "Y": an unset value, or "yes", returns 0 without
    // sending a query.
    if (on == nullptr || strcasecmp(on, "y") != 0) {
        return 0;
    }
    const char* me = zr_getmyhostname2();
    sendQevNoBody(QEV_AUTO_SHUTDOWN_QUERY, me, QEV_LOCAL);
    return zrerrno == ZRE_NOT_CONSUMABLE ? 1 : 0;
}

int qevLiveReconfig_(liveConfList* list)
{
    // The order of the tests matters: the null check protects the ones after it, and the loop
    // reads the texts only while nothing is wrong. An empty list or a single null text refuses the
    // whole request.
    bool bad = list == nullptr || list->count <= 0 || list->second <= 0 || list->texts == nullptr;
    for (int32_t i = 0; !bad && i < list->count; i++) {
        bad = list->texts[i] == nullptr;
    }
    if (bad) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    char target[qevMasterNameSize];
    if (!copyMasterName(target))
        return -1;
    liveReconfigReq req{};
    req.master = target;
    // This copies the structure only; the array of texts remains the caller's and must stay
    // unchanged until the send returns.
    req.list = *list;
    return sendQev(QEV_LIVE_CONF, &req, xdr_liveReconfigReq, target, 0) < 0 ? -1 : 0;
}

namespace {

// The blank-separated words of a text, in order.
template <typename Fn>
bool eachWord(const char* text, Fn fn)
{
    // A null text counts as having no words. False is returned only when fn asked to stop by
    // returning false.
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
        // Trailing blanks leave an empty word, which is not passed on: " a\tb " calls fn with "a"
        // and then "b".
        if (p > start && !fn(std::string(start, static_cast<size_t>(p - start)))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Sends the local host's name to the master candidates until one accepts, then to the given hosts
// and the ZOR_NON_SHARED_SERVERS. Returns how many accepted, the master included, or -1 when no
// candidate did. With candidates "m1 m2", where m1 times out and m2 accepts, and hosts m2 and h1,
// where h1 accepts, the result is 2, since m2 is not notified again.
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
    // The mode flag decides which of the two parameters supplies the list. mirrorParam_ receives
    // the addresses of both values, so the list pointer is taken only after that call.
    if (vakModeFlags[0] != 0) {
        mirrorParam_(&confEnvParams[ZOR_MASTER_LIST].value, &confEnvParams[VAK_MASTER_LIST].value);
        list = confEnvParams[VAK_MASTER_LIST].value;
    } else {
        mirrorParam_(&confEnvParams[VAK_MASTER_LIST].value, &confEnvParams[ZOR_MASTER_LIST].value);
        list = confEnvParams[ZOR_MASTER_LIST].value;
    }
    // Holds the hosts already tried, across all three rounds; every return after its set-up has to
    // free it.
    hTab sent{};
    if (h_initTab_(&sent, 128) < 0) {
        return -1;
    }
    // The encoder takes the address of a char pointer, which an array cannot provide, so a pointer
    // variable stands between them.
    char* bodyText = body;
    // 1 for a host not yet in the table (now entered), 0 for one sent to already.
    auto firstTime = [&](const char* host) {
        int isNew = 0;
        return h_addEnt_(&sent, host, &isNew) != nullptr && isNew != 0;
    };
    auto notify = [&](const char* host) { return sendQev(QEV_HOST_NOTICE, &bodyText, xdr_hostNameBody, host, 0); };

    bool masterTook = false;
    eachWord(list, [&](const std::string& host) {
        if (!firstTime(host.c_str())) {
            return true;
        }
        if (notify(host.c_str()) == 0) {
            masterTook = true;
            return false;
        }
        // Only a time-out moves on to the next candidate; any other error ends the search, and the
        // notice then fails as a whole.
        return zrerrno == ZRE_TIME_OUT;
    });
    if (!masterTook) {
        h_freeTabPlain_(&sent);
        return -1;
    }
    int accepted = 1;
    for (int i = 0; hosts != nullptr && i < count; i++) {
        // firstTime enters the host before the send, so a host that fails here is not tried again
        // if the server list names it too.
        if (hosts[i] != nullptr && firstTime(hosts[i]) && notify(hosts[i]) == 0) {
            accepted++;
        }
    }
    eachWord(confEnvParams[ZOR_NON_SHARED_SERVERS].value, [&](const std::string& host) {
        if (firstTime(host.c_str()) && notify(host.c_str()) == 0) {
            accepted++;
        }
        // Returning true keeps the walk going: from here on, a host that fails is merely not
        // counted.
        return true;
    });
    h_freeTabPlain_(&sent);
    return accepted;
}
