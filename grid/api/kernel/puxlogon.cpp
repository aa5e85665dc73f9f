// Kernel logon and logoff through the default security plug-in.
#include "grid/api/kernel/puxlogon.h"

#include <rpc/xdr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "grid/api/kernel/puxcall.h"
#include "grid/support/conf/vaklog.h"
#include "grid/support/plugin/secctx.h"
#include "grid/support/plugin/secplugin.h"
#include "grid/support/sys/threads.h"
#include "grid/support/xdr/msgxdr.h"
#include "nt/pwcipher.h"

namespace {

constexpr char builtinPlugin[] = "sec_vak_default";
constexpr int pluginPathSize = 1024;
constexpr char defaultLifetime[] = "480";

// Plug-in statuses the exchange reads.
constexpr int secDone = 9;
constexpr int secFailed10 = 10;
constexpr int secFailed11 = 11;
constexpr int secExpired = 18;

win::CRITICAL_SECTION pluginLock;
int pluginLockInit = 0;
int pluginLoaded = 0;

struct pluginGuard : onceLockGuard {
    pluginGuard() : onceLockGuard(&pluginLockInit, &pluginLock) {}
};

// Whether snprintf's result `n` fitted in `size` bytes.
bool fitsIn(int n, size_t size)
{
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Loads the default plug-in once: "<name>.so" by the loader's search (a path
// when the name holds '/'), then "<VAK_LIBDIR>/<name>.so". The framework
// refuses a path that others could change or replace, or that holds a '$' the
// dynamic loader would expand, as absent; each try logs its refusal. 0
// loaded, 1 the built-in one is absent (the logon stays anonymous), -1 with
// pux_errno 137 or 49 for a configured one.
int loadDefaultPlugin()
{
    static const char fname[] = "loadDefaultPlugin";
    pluginGuard g;
    if (pluginLoaded) {
        return 0;
    }
    char* configured = pux_getconfparam("VAK_SEC_PLUGIN", nullptr);
    char* param = pux_getconfparam("VAK_SEC_CONF", nullptr);
    const char* name = configured != nullptr ? configured : builtinPlugin;
    // A name whose file name does not fit is not looked for: cut short, it
    // would name another library.
    char path[pluginPathSize];
    int st = SEC_LOAD_FAILED;
    if (fitsIn(snprintf(path, sizeof path, "%s.so", name), sizeof path)) {
        st = secPluginLoadDefaultLogged(fname, path, param);
    }
    if (st != 0) {
        char* dir = pux_getconfparam("VAK_LIBDIR", nullptr);
        if (dir != nullptr && fitsIn(snprintf(path, sizeof path, "%s/%s.so", dir, name), sizeof path)) {
            st = secPluginLoadDefaultLogged(fname, path, param);
        }
        free(dir);
    }
    int rc = 0;
    if (st == 0) {
        pluginLoaded = 1;
    } else if (configured != nullptr) {
        logMessage(LOG_ERR, "%s: cannot load security plug-in %s, status %d", fname, name, st);
        pux_errno = st == SEC_LOAD_FAILED ? 137 : 49;
        rc = -1;
    } else {
        // Nothing configured and the built-in plug-in is not installed: the kernel
        // decides whether an anonymous connection may do what it asks.
        logMessage(LOG_WARNING, "%s: security plug-in %s not found; the connection stays unauthenticated", fname,
                   name);
        rc = 1;
    }
    free(configured);
    free(param);
    return rc;
}

// The logons' attribute getter: a heap copy of the text and its length; 1 for a
// null text.
int stringGetter(int, void* data, void* result1, void* result2)
{
    if (data == nullptr || result1 == nullptr || result2 == nullptr) {
        return 1;
    }
    char* copy = strdup(static_cast<const char*>(data));
    if (copy == nullptr) {
        return 1;
    }
    *static_cast<char**>(result1) = copy;
    *static_cast<int*>(result2) = static_cast<int>(strlen(copy));
    return 0;
}

// The attribute list of a logon, over texts that outlive the context (the
// connection's saved copies and lifetime text).
struct logonAttrs {
    secAttr list[4];
    logonAttrs(const char* user, const char* password, const char* lifetime)
        : list{{SEC_ATTR_USER, stringGetter, const_cast<char*>(user)},
               {SEC_ATTR_PASSWORD, stringGetter, const_cast<char*>(password)},
               {SEC_ATTR_LIFETIME, stringGetter, const_cast<char*>(lifetime)},
               {0, nullptr, nullptr}}
    {
    }
};

void setLifetimeText(puxHandle* h)
{
    if (h->credLifetime > 0) {
        snprintf(h->credLifetimeText, sizeof h->credLifetimeText, "%d", h->credLifetime);
    } else {
        snprintf(h->credLifetimeText, sizeof h->credLifetimeText, "%s", defaultLifetime);
    }
}

// Replaces a saved copy (the old one wiped); false when the copy cannot be made.
bool replaceSaved(char** slot, const char* text)
{
    char* copy = nullptr;
    if (text != nullptr && (copy = strdup(text)) == nullptr) {
        return false;
    }
    freeClearPasswd_(*slot);
    *slot = copy;
    return true;
}

// 43, or the mapping of the plug-in's last error when it gives one.
int refusedErrno(secCtx* ctx)
{
    int status = 0;
    return secCtxLastError(ctx, &status) == 0 ? secStatusToErrno(status) : 43;
}

// How a token exchange runs: the request and reply opcodes, and whether it owns
// the connection (recovery: callpuxkd_helperUntil) or takes its lock (callpuxkd).
struct exchangeMode {
    int request;
    int reply;
    bool recovering;
};

// Sends one token and hands the server's token to the plug-in; the plug-in's next
// status in *st, its next token in *tok/*tlen. 0, or -1 with pux_errno.
int tokenRound(puxHandle* h, const exchangeMode& m, secCtx* ctx, void** tok, int* tlen, int* st)
{
    opaqueBlob blob{*tlen, static_cast<char*>(*tok)};
    const int size = opaqueBlobXdrSize(&blob) + kMsgHeaderSize;
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(size)));
    if (buf == nullptr) {
        pux_errno = 2;
        return -1;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    msgHeader hdr;
    initHeader(&hdr);
    hdr.opCode = m.request;
    const int encoded = xdr_encodeMsg(&xdrs, &blob, &hdr, &xdr_opaqueBlob);
    const int len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    free(*tok);
    *tok = nullptr;
    *tlen = 0;
    if (!encoded) {
        free(buf);
        pux_errno = 3;
        return -1;
    }
    msgHeader reply;
    char* body = nullptr;
    const int n = m.recovering ? callpuxkd_helperUntil(h, buf, len, &reply, &body, m.reply, puxStraysFreed)
                               : callpuxkd(h, buf, len, &reply, &body, m.reply);
    free(buf);
    if (n < 0) {
        if (!m.recovering) {
            pux_errno = 25;
        }
        return -1;
    }
    if (reply.status != 0) {
        free(body);
        pux_errno = reply.status;
        return -1;
    }
    if (n == 0 || body == nullptr) {
        free(body);
        pux_errno = 13;
        return -1;
    }
    opaqueBlob answer{0, nullptr};
    xdrmem_create(&xdrs, body, static_cast<u_int>(n), XDR_DECODE);
    const int decoded = xdr_opaqueBlob(&xdrs, &answer, &reply);
    xdr_destroy(&xdrs);
    free(body);
    if (!decoded) {
        pux_errno = 3;
        return -1;
    }
    *st = secCtxAcceptReply(ctx, answer.data, answer.length, tok, tlen);
    xdr_freeRecord(&xdr_opaqueBlob, &answer, nullptr);
    return 0;
}

// Creates a context, imports `cred` when given, and runs the token exchange.
// 0 with the new context in *out; -1 for transport and protocol failures, -2 for
// authentication failures, pux_errno set either way (nothing left allocated).
int runExchange(puxHandle* h, const exchangeMode& m, const secAttr* attrs, bool haveNameAndPassword,
                const char* cred, secCtx** out)
{
    secCtx* ctx = nullptr;
    const int cst = secCtxCreate(&ctx, attrs);
    if (cst != 0) {
        pux_errno = cst == SEC_NO_MEMORY ? 2 : cst == SEC_BAD_ARGS ? 1 : 49;
        return cst == SEC_NO_MEMORY ? -1 : -2;
    }
    int rc = 0;
    if (cred != nullptr && secCtxImportToken(ctx, cred, static_cast<int>(strlen(cred))) == secExpired &&
        !haveNameAndPassword) {
        pux_errno = 66;
        rc = -2;
    }
    void* tok = nullptr;
    int tlen = 0;
    int st = rc == 0 ? secCtxNextToken(ctx, &tok, &tlen) : 0;
    if (rc == 0 && (st == secFailed10 || st == secFailed11)) {
        pux_errno = refusedErrno(ctx);
        rc = -2;
    }
    while (rc == 0 && st != secDone && st != secFailed11) {
        rc = tokenRound(h, m, ctx, &tok, &tlen, &st);
    }
    free(tok);
    if (rc == 0 && st == secFailed11) {
        pux_errno = refusedErrno(ctx);
        rc = -2;
    }
    if (rc != 0) {
        const int err = pux_errno;
        secCtxDestroy(&ctx);
        pux_errno = err;
        return rc;
    }
    *out = ctx;
    return 0;
}

// The context's exported credential, or null.
char* exportCred(secCtx* ctx)
{
    char* text = nullptr;
    int len = 0;
    if (ctx == nullptr || secCtxExportToken(ctx, &text, &len) != 0) {
        return nullptr;
    }
    return text;
}

// Sends the header-only logoff; 0, or -1 with pux_errno 25 or the reply's status.
// It ends the session, so it still goes out on a connection out of step only
// because a reply is owed, once that reply has come (callpuxkd_final).
int sendLogoff(puxHandle* h)
{
    char buf[kMsgHeaderSize];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    msgHeader hdr;
    initHeader(&hdr);
    hdr.opCode = 94;
    const int ok = xdr_encodeMsg(&xdrs, nullptr, &hdr, nullptr);
    xdr_destroy(&xdrs);
    if (!ok) {
        pux_errno = 3;
        return -1;
    }
    msgHeader reply;
    if (callpuxkd_final(h, buf, sizeof buf, &reply, nullptr, 95) < 0) {
        pux_errno = 25;
        return -1;
    }
    if (reply.status != 0) {
        pux_errno = reply.status;
        return -1;
    }
    return 0;
}

} // namespace

int secStatusToErrno(int status)
{
    switch (status) {
    case 2:
        return 66;
    case 3:
        return 67;
    default:
        return 43;
    }
}

int pux_logon(puxHandle* h, const char* user, const char* password, char** cred)
{
    if (h == nullptr || h->recovery == nullptr) {
        pux_errno = 1;
        return -1;
    }
    if (h->sec != nullptr) {
        pux_errno = 50;
        return -1;
    }
    const int loaded = loadDefaultPlugin();
    if (loaded < 0) {
        return -1;
    }
    if (loaded > 0) {
        return 0;
    }
    // The copies recovery re-logs on with; the context's attributes read them too,
    // so they live as long as the connection. A failed logon leaves the connection
    // anonymous, where recovery never reads them.
    if (!replaceSaved(&h->recovery->user, user) || !replaceSaved(&h->recovery->password, password)) {
        pux_errno = 2;
        return -1;
    }
    setLifetimeText(h);
    logonAttrs attrs(h->recovery->user, h->recovery->password, h->credLifetimeText);
    const char* offered = (cred != nullptr) ? *cred : nullptr;
    secCtx* ctx = nullptr;
    if (runExchange(h, exchangeMode{92, 93, false}, attrs.list, user != nullptr && password != nullptr, offered,
                    &ctx) != 0) {
        return -1;
    }
    h->sec = ctx;
    if (cred != nullptr) {
        free(*cred);
        *cred = exportCred(ctx);
    }
    return 0;
}

int pux_logonttl(puxHandle* h, const char* user, const char* password, char** cred, int lifetime)
{
    if (h == nullptr || lifetime <= 0) {
        pux_errno = 1;
        return -1;
    }
    h->credLifetime = lifetime > puxMaxCredLifetime - 1 ? puxMaxCredLifetime : lifetime;
    return pux_logon(h, user, password, cred);
}

int pux_logoff(puxHandle* h)
{
    if (h == nullptr) {
        pux_errno = 1;
        return -1;
    }
    if (h->sec == nullptr) {
        return 0;
    }
    if (sendLogoff(h) != 0) {
        return -1;
    }
    if (secCtxDestroy(&h->sec) != 0) {
        pux_errno = 43;
        return -1;
    }
    h->credLifetime = 0;
    return 0;
}

int pux_renewcred(puxHandle* h, char** cred)
{
    if (h == nullptr || cred == nullptr) {
        pux_errno = 1;
        return -1;
    }
    if (h->sec == nullptr) {
        pux_errno = 45;
        return -1;
    }
    threadMutexLock(&h->lock);
    if (h->recovering) {
        threadMutexUnlock(&h->lock);
        pux_errno = 64;
        return -1;
    }
    char* current = exportCred(h->sec);
    threadMutexUnlock(&h->lock);
    if (current == nullptr) {
        pux_errno = 45;
        return -1;
    }
    setLifetimeText(h);
    logonAttrs attrs(nullptr, nullptr, h->credLifetimeText);
    secCtx* fresh = nullptr;
    const int rc = runExchange(h, exchangeMode{108, 109, false}, attrs.list, false, current, &fresh);
    free(current);
    if (rc != 0) {
        return -1;
    }
    char* text = exportCred(fresh);
    threadMutexLock(&h->lock);
    if (h->recovering) {
        threadMutexUnlock(&h->lock);
        secCtxDestroy(&fresh);
        free(text);
        pux_errno = 64;
        return -1;
    }
    secCtx* old = h->sec;
    h->sec = fresh;
    retireSecContext(h, old);
    threadMutexUnlock(&h->lock);
    free(*cred);
    *cred = text;
    return 0;
}

int pux_seccontrol(puxHandle* h, int value)
{
    if (h == nullptr) {
        pux_errno = 1;
        return -1;
    }
    if (h->sec == nullptr) {
        pux_errno = 45;
        return -1;
    }
    switch (secCtxControl(h->sec, value)) {
    case 0:
        return 0;
    case SEC_NO_MEMORY:
        pux_errno = 2;
        return -1;
    case SEC_BAD_ARGS:
        pux_errno = 1;
        return -1;
    default:
        pux_errno = 43;
        return -1;
    }
}

int reLogon(puxHandle* h)
{
    if (h == nullptr || h->recovery == nullptr) {
        pux_errno = 1;
        return -1;
    }
    setLifetimeText(h);
    logonAttrs attrs(h->recovery->user, h->recovery->password, h->credLifetimeText);
    char* exported = exportCred(h->sec);
    secCtx* fresh = nullptr;
    const int rc = runExchange(h, exchangeMode{92, 93, true}, attrs.list,
                               h->recovery->user != nullptr && h->recovery->password != nullptr, exported, &fresh);
    free(exported);
    if (rc != 0) {
        return rc;
    }
    retireSecContext(h, h->sec);
    h->sec = fresh;
    return 0;
}

void unloadLogonPlugin()
{
    pluginGuard g;
    if (pluginLoaded) {
        secPluginUnloadDefault();
        pluginLoaded = 0;
    }
}
