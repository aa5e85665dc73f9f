// The test security plug-in: a token exchange shaped by its parameter text
// (tests/plugins/zrtestsec.h). It reads the user name, password and lifetime
// through the host's attribute callback, keeps no copy of the password and logs
// nothing.
#include "tests/plugins/zrtestsec.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <string>

#include "grid/support/plugin/sec_plugin.h"

namespace {

// The defaults describe an exchange of two rounds that succeeds, with no slot left out.
struct settings {
    int rounds = 2;
    int failRound = 0;
    int failStatus = 0;
    int initResult = 0;
    // Indexed by the slot numbers given in sec_plugin_initialize.
    bool omit[SEC_OPS_SLOTS] = {};
    bool expired = false;
    int lastError = 0;
    int destroyFail = 0;
    std::string credFile;
};

// Shared by all contexts and replaced at each initialisation, so contexts already open follow the
// new settings too.
settings cfg;
// Borrowed from the host, not copied: the table must stay valid as long as operations are called.
const secHostCallbacks* host = nullptr;
// Not reset by sec_plugin_initialize, so the counts add up over repeated initialisations.
zrtestsecStats stats = {0, 0, 0};

// What a context keeps (behind its private word).
struct ctxState {
    int round;          // rounds sent
    bool destroyRefused;
    bool finished;
    bool imported;
    std::string credProof;
    std::string credUser;
    std::string savedCred;  // the credential of the saved-credential file
};

// Words have the form key=value, split at ';'. Words without '=' and unknown keys are skipped, and
// atoi turns text that is no number into 0. "rounds=3;fail=2:7" asks for three rounds, of which
// round 2 returns status 7.
void parseParam(const char* param)
{
    // Starting from the defaults keeps an earlier parameter text from showing through.
    cfg = settings{};
    if (param == nullptr) {
        return;
    }
    std::string text = param;
    size_t pos = 0;
    // The last word has no ';' after it, so end becomes the text's size and pos then passes it,
    // which ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(pos, end - pos);
        const size_t eq = word.find('=');
        if (eq != std::string::npos) {
            const std::string key = word.substr(0, eq);
            const std::string value = word.substr(eq + 1);
            const int n = atoi(value.c_str());
            if (key == "rounds") {
                // At least one round is kept: "rounds=0" gives 1.
                cfg.rounds = n > 0 ? n : 1;
            } else if (key == "fail") {
                cfg.failRound = n;
                const size_t colon = value.find(':');
                // atoi stopped at the colon, so n is the round alone. "fail=2" without a status
                // uses 11.
                cfg.failStatus = colon != std::string::npos ? atoi(value.c_str() + colon + 1) : 11;
            } else if (key == "init") {
                cfg.initResult = n;
            } else if (key == "omit" && n >= 0 && n < SEC_OPS_SLOTS) {
                // The condition keeps n inside the array, and repeated words add up:
                // "omit=3;omit=4" leaves out both slots.
                cfg.omit[n] = true;
            } else if (key == "expired") {
                cfg.expired = n != 0;
            } else if (key == "lasterror") {
                cfg.lastError = n;
            } else if (key == "destroyfail") {
                cfg.destroyFail = n;
            } else if (key == "credfile") {
                cfg.credFile = value;
            }
        }
        pos = end + 1;
    }
}

// Two lowercase digits per byte turn the 32 bytes of SHA-256 into 64 characters.
std::string sha256Hex(const std::string& text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < len; ++i) {
        snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

// An attribute's text through the host callback; false when it is not there.
bool attribute(secCtx* ctx, int key, std::string* out)
{
    secAttr* list = nullptr;
    // On failure *out is left as it was. Callers pass empty strings, so a missing attribute reads
    // as empty text.
    if (host->getAttributes(ctx, &list) != 0) {
        return false;
    }
    char* text = nullptr;
    int len = 0;
    if (host->getAttribute(list, key, &text, &len) != 0 || text == nullptr) {
        return false;
    }
    out->assign(text, len > 0 ? static_cast<size_t>(len) : 0);
    // The text may be the password, so the host's buffer is wiped before it goes back through the
    // host's own free function.
    OPENSSL_cleanse(text, static_cast<size_t>(len > 0 ? len : 0));
    host->free_(text);
    return true;
}

// The proof over the password, which is read, used and wiped here.
std::string proofFor(secCtx* ctx, const std::string& prefix, const std::string& user, const std::string& tail)
{
    std::string password;
    attribute(ctx, SEC_ATTR_PASSWORD, &password);
    // For user ann in round 2 the hashed text is zrsec1|ann|PASSWORD|2, with the real password in
    // its place; a missing one goes in as empty.
    std::string material = prefix + "|" + user + "|" + password + "|" + tail;
    const std::string proof = sha256Hex(material);
    // Both strings hold the password, so both are wiped before their memory is released; only the
    // hash leaves the function.
    OPENSSL_cleanse(material.data(), material.size());
    OPENSSL_cleanse(password.data(), password.size());
    return proof;
}

ctxState* stateOf(secCtx* ctx)
{
    // Zero, the value after opDestroy, becomes a null pointer, so callers test for null before
    // they touch the state.
    uintptr_t word = 0;
    host->getPrivateWord(ctx, &word);
    return reinterpret_cast<ctxState*>(word);
}

// Hands a text to the host in memory it frees with free().
int handOut(const std::string& text, void** data, int* length)
{
    // The extra byte holds a NUL that *length does not count: a text of 5 characters takes 6 bytes
    // and reports 5. If the allocation fails, the outputs stay untouched.
    char* block = static_cast<char*>(host->malloc_(text.size() + 1));
    if (block == nullptr) {
        return 10;
    }
    memcpy(block, text.c_str(), text.size() + 1);
    *data = block;
    *length = static_cast<int>(text.size());
    return 0;
}

// The token of the next round, or the failing status of that round.
int tokenStep(secCtx* ctx, void** data, int* length)
{
    ctxState* st = stateOf(ctx);
    if (st == nullptr) {
        return 11;
    }
    // A finished exchange gives the same 9 that opAcceptReply returned for the last reply.
    if (st->finished) {
        return 9;
    }
    // The new number is stored only after the failure check, so a failing round is not counted and
    // a repeated call fails at the same round.
    const int round = st->round + 1;
    if (round == cfg.failRound) {
        return cfg.failStatus;
    }
    std::string user;
    std::string lifetime;
    if (st->imported) {
        user = st->credUser;
    } else {
        attribute(ctx, SEC_ATTR_USER, &user);
    }
    attribute(ctx, SEC_ATTR_LIFETIME, &lifetime);
    // An imported credential brings its own proof, the same in each round; otherwise the round
    // number is hashed in and the proof changes from round to round.
    const std::string proof = st->imported ? st->credProof : proofFor(ctx, "zrsec1", user, std::to_string(round));
    st->round = round;
    return handOut("ZRSEC1 round=" + std::to_string(round) + " of=" + std::to_string(cfg.rounds) + " user=" + user +
                       " lifetime=" + lifetime + " proof=" + proof,
                   data, length);
}

// Declared ahead because loadSavedCredential imports before the definition appears.
int opImport(secCtx* ctx, const char* text, int length);

// A context starts from the credential of the saved-credential file when one is
// there (what a logon of the grid shell leaves): it is imported, and exported as
// it stands.
void loadSavedCredential(secCtx* ctx, ctxState* st)
{
    std::string user;
    // A user attribute from the host takes precedence: the file is read only when there is none.
    if (cfg.credFile.empty() || attribute(ctx, SEC_ATTR_USER, &user)) {
        return;
    }
    std::ifstream in(cfg.credFile);
    std::string cred;
    if (!std::getline(in, cred) || cred.empty()) {
        return;
    }
    // A malformed or expired credential is dropped without an error, and opCreate still succeeds.
    if (opImport(ctx, cred.c_str(), static_cast<int>(cred.size())) == 0) {
        st->savedCred = cred;
    }
}

int opCreate(secCtx* ctx)
{
    // The nothrow form turns a lack of memory into a status, so no exception from this allocation
    // reaches the host.
    auto* st = new (std::nothrow) ctxState{0, false, false, false, {}, {}, {}};
    if (st == nullptr) {
        return 7;
    }
    // The word must be set before the saved credential is loaded, since opImport finds the state
    // through it.
    host->setPrivateWord(ctx, reinterpret_cast<uintptr_t>(st));
    ++stats.liveContexts;
    loadSavedCredential(ctx, st);
    return 0;
}

int opDestroy(secCtx* ctx)
{
    ctxState* st = stateOf(ctx);
    if (st == nullptr) {
        return 0;  // a third-kind context: nothing of the plug-in's
    }
    // With destroyfail set, the first attempt on each context is refused and its state kept; the
    // second goes through.
    if (cfg.destroyFail != 0 && !st->destroyRefused) {
        st->destroyRefused = true;
        return cfg.destroyFail;
    }
    delete st;
    // A cleared word makes a repeated destroy return 0 above and not delete the state twice.
    host->setPrivateWord(ctx, 0);
    --stats.liveContexts;
    return 0;
}

int opNextToken(secCtx* ctx, void** data, int* length)
{
    return tokenStep(ctx, data, length);
}

int opAcceptReply(secCtx* ctx, const void* reply, int replyLength, void** data, int* length)
{
    ctxState* st = stateOf(ctx);
    if (st == nullptr || reply == nullptr || replyLength <= 0) {
        return 11;
    }
    const std::string text(static_cast<const char*>(reply), static_cast<size_t>(replyLength));
    // The reply must match in full and name the round last sent: after round 1 only "ZRSEC1 ok
    // round=1" passes.
    if (text != "ZRSEC1 ok round=" + std::to_string(st->round)) {
        return 11;
    }
    // With two rounds, the reply to round 1 brings the second token, and the reply to round 2 ends
    // the exchange with 9.
    if (st->round >= cfg.rounds) {
        st->finished = true;
        return 9;
    }
    return tokenStep(ctx, data, length);
}

int opFour(secCtx*, void*, void*, void*, void*)
{
    return 0;
}

int opControl(secCtx*, int)
{
    return 0;
}

int opExport(secCtx* ctx, char** text, int* length)
{
    ctxState* st = stateOf(ctx);
    if (st == nullptr) {
        return 11;
    }
    if (!st->savedCred.empty()) {
        // handOut writes through a void**, so a local takes the pointer; it stays null if the
        // allocation fails, and *text is then null too.
        void* data = nullptr;
        const int rc = handOut(st->savedCred, &data, length);
        *text = static_cast<char*>(data);
        return rc;
    }
    std::string user;
    std::string lifetime;
    attribute(ctx, SEC_ATTR_USER, &user);
    attribute(ctx, SEC_ATTR_LIFETIME, &lifetime);
    // The lifetime counts seconds, 3600 when there is none. At time 1000 a lifetime of 60 gives
    // expires=1060.
    const long life = lifetime.empty() ? 3600 : atol(lifetime.c_str());
    const std::string expires = std::to_string(static_cast<long long>(time(nullptr)) + life);
    const std::string cred =
        "ZRSEC1CRED user=" + user + " expires=" + expires + " proof=" + proofFor(ctx, "zrsec1cred", user, expires);
    void* data = nullptr;
    const int rc = handOut(cred, &data, length);
    *text = static_cast<char*>(data);
    return rc;
}

// Reads "ZRSEC1CRED user=<U> expires=<T> proof=<hex>".
int opImport(secCtx* ctx, const char* text, int length)
{
    ctxState* st = stateOf(ctx);
    if (st == nullptr || text == nullptr || length <= 0) {
        return 11;
    }
    const std::string cred(text, static_cast<size_t>(length));
    const std::string head = "ZRSEC1CRED user=";
    const size_t exp = cred.find(" expires=");
    const size_t proof = cred.find(" proof=");
    // The head must open the text, and the proof has to come after the expiry for the cuts below
    // to work.
    if (cred.compare(0, head.size(), head) != 0 || exp == std::string::npos || proof == std::string::npos ||
        proof < exp) {
        return 11;
    }
    // 9 is the length of " expires=", as 7 below is that of " proof="; atoll stops at the blank
    // after the number.
    const long long expires = atoll(cred.c_str() + exp + 9);
    // An expiry equal to the current second still passes. The state is written only after this
    // check, so a refused credential changes nothing.
    if (cfg.expired || expires < static_cast<long long>(time(nullptr))) {
        return 18;
    }
    st->credUser = cred.substr(head.size(), exp - head.size());
    st->credProof = cred.substr(proof + 7);
    st->imported = true;
    return 0;
}

int opCheck(secCtx* ctx)
{
    ctxState* st = stateOf(ctx);
    // Either a completed exchange or an imported credential is enough; a context without state
    // gives 10.
    return st != nullptr && (st->finished || st->imported) ? 0 : 10;
}

int opLastError(secCtx*, int* status)
{
    *status = cfg.lastError;
    return 0;
}

int opThird(secCtx*, void*)
{
    return 0;
}

int opFinalize()
{
    ++stats.finalizeCalls;
    return 0;
}

template <typename T>
void fill(secOps* ops, T secOps::*slot, int index, T fn)
{
    // An omitted slot is not written at all, so it keeps whatever the host had put there.
    if (!cfg.omit[index]) {
        ops->*slot = fn;
    }
}

} // namespace

extern "C" int sec_plugin_initialize(const secHostCallbacks* callbacks, const char* param, secOps* ops)
{
    ++stats.initCalls;
    host = callbacks;
    // Must come before the slots are filled, because each fill consults cfg.omit.
    parseParam(param);
    // Slot 0 holds data and not a function, so it is handled apart from fill.
    if (!cfg.omit[0]) {
        ops->pluginData = callbacks->calloc_(1, 64);
    }
    fill(ops, &secOps::finalize, 1, opFinalize);
    fill(ops, &secOps::create, 2, opCreate);
    fill(ops, &secOps::nextToken, 3, opNextToken);
    fill(ops, &secOps::acceptReply, 4, opAcceptReply);
    fill(ops, &secOps::destroy, 5, opDestroy);
    fill(ops, &secOps::create2, 6, opCreate);
    fill(ops, &secOps::op7, 7, opFour);
    fill(ops, &secOps::op8, 8, opFour);
    fill(ops, &secOps::destroy2, 9, opDestroy);
    fill(ops, &secOps::control, 10, opControl);
    fill(ops, &secOps::control2, 11, opControl);
    fill(ops, &secOps::exportToken, 16, opExport);
    fill(ops, &secOps::importToken, 17, opImport);
    fill(ops, &secOps::check, 19, opCheck);
    fill(ops, &secOps::lastError, 22, opLastError);
    fill(ops, &secOps::op24, 24, opThird);
    // The table is filled even when the parameter asks for a failing result.
    return cfg.initResult;
}

extern "C" int zrtestsec_stats(zrtestsecStats* out)
{
    *out = stats;
    return 0;
}
