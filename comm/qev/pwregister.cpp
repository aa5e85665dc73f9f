// Password registration with the master candidates and the Windows server
// hosts, and the password prompt of the job-session display.
#include "comm/qev/pwregister.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <cerrno>

#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/strutil.h"
#include "comm/auth/auth.h"
#include "comm/qev/info.h"
#include "comm/qev/state.h"
#include "comm/qev/transport.h"
#include "comm/wire/codecs.h"
#include "comm/wire/qev_cluster.h"
#include "naming/ns.h"
#include "nt/identity.h"
#include "nt/pwcipher.h"
#include "nt/pwservice.h"
#include "win/console.h"
#include "win/createprocess.h"

namespace {

// Checks, stores, fetches and removes users' encrypted passwords by sending requests to cluster
// hosts, and obtains a clear password for showing a job's session. Checks go to server hosts
// matching a Windows requirement, the other requests to the master candidates, and both walk their
// list from the end. Failures are told apart through the process-wide zrerrno, which also decides
// whether a time-out is tried again. The session prompt ties the parts together: it fetches and
// checks the stored text, and if that does not serve, it reads a password, checks it and then
// stores it.
constexpr int requirementMax = 1024;
constexpr int checkRounds = 7;        // the first and 6 more while time-outs go on
// Retries after the first round, so a lasting time-out leads to 6 rounds with 5 pauses between
// them.
constexpr int defaultGetRetries = 5;
constexpr int maxTypedLength = 31;    // a DES text of 31 characters fills 64 bytes
constexpr int sessionUserSize = 512;

// Filled once by getMasterCandHosts and then shared by its callers until resetMasterCandHosts_.
// Null means not read yet, and candCount is then 0.
char** candHosts = nullptr;
int candCount = 0;

void defaultPause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
// The wait used by randomPause_, replaceable through setPasswdPauseFn_ and never null.
void (*pauseFn)(int) = defaultPause;

bool authDebug() { return (zrDebugClass & LC_AUTH) != 0; }

// The registration reads the configuration table; its first read happens here
// when nothing read it yet (a failure leaves the environment's values).
void confReady() { initenv_(nullptr, nullptr); }

// Either key is enough. The configuration must be read first, or a list set just in the table
// would be missed.
bool listKeySet()
{
    confReady();
    return confValueOrEnv_("ZOR_MASTER_LIST") != nullptr || confValueOrEnv_("VAK_MASTER_LIST") != nullptr;
}

// A text of at most 64 characters, NUL-padded into its 64-byte field; false
// for one that would not fit (refused, never cut).
bool fillField(char* field, const char* text)
{
    // The whole field is cleared, so no old bytes follow a short text, and a null text becomes an
    // all-zero field.
    std::memset(field, 0, passwdFieldSize);
    if (text == nullptr)
        return true;
    // Looks one character past the field to tell a full one from one too long. 64 characters are
    // accepted and leave no terminating NUL, 65 are refused, so readers must go by the field size.
    const size_t n = strnlen(text, passwdFieldSize + 1);
    if (n > static_cast<size_t>(passwdFieldSize))
        return false;
    std::memcpy(field, text, n);
    return true;
}

// The request body of 27, 28 and 31. false (zrerrno 3) when a text does not fit.
bool makeReq(passwdReq* req, char* nameField, const char* user, const char* text1, const char* text2)
{
    // The request keeps a pointer to nameField rather than a copy, so that buffer must live as
    // long as the request is used.
    qualifyUserName_(user, nameField);
    req->userName = nameField;
    if (!fillField(req->field1, text1) || !fillField(req->field2, text2)) {
        zrerrno = ZRE_BAD_ARGS;
        return false;
    }
    return true;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again. The user name is left in place.
void wipeReq(passwdReq* req)
{
    OPENSSL_cleanse(req->field1, sizeof req->field1);
    OPENSSL_cleanse(req->field2, sizeof req->field2);
}

// Request 28 to one host: 0, or -1 with zrerrno set.
int askCheck(const char* host, passwdReq* req)
{
    return callQev_(QEV_PASSWD_SET, req, xdr_passwdReq, static_cast<qevNoBody*>(nullptr), nullptr, host, 0,
                    nullptr);
}

// The host record of `name` among `hosts`, or null.
const hostInfo* findHost(const hostInfo* hosts, int n, const char* name)
{
    for (int i = 0; i < n; ++i) {
        if (sameHostName_(hosts[i].hostName, name))
            return &hosts[i];
    }
    return nullptr;
}

// The requirement of the Windows server hosts into buf: 0, or -1 (3: does
// not fit; 98: no memory).
int windowsRequirement(char* buf, int size)
{
    buf[0] = '\0';
    const char* types = confValueOrEnv_("ZOR_WINDOWS_HOST_TYPES");
    int rc = 0;
    if (types != nullptr && types[0] != '\0') {
        // strtok_r writes into the text it splits, so it works on a copy and the configured value
        // stays whole.
        char* copy = strdup(types);
        if (copy == nullptr) {
            zrerrno = ZRE_NO_MEMORY;
            return -1;
        }
        char* save = nullptr;
        // An empty buf marks the first type, which takes no "||" in front. "NTX64 NTIA64" becomes
        // "type==NTX64||type==NTIA64", and the local type is added below. The loop ends early once
        // a piece does not fit.
        for (char* t = strtok_r(copy, " ", &save); t != nullptr && rc == 0; t = strtok_r(nullptr, " ", &save))
            rc = appendFormatBounded_(buf, size, buf[0] == '\0' ? "type==%s" : "||type==%s", t);
        std::free(copy);
    } else {
        rc = copyBounded_(buf, "type==NTX86||type==NTX64||type==NTIA64", size);
    }
    if (rc == 0)
        rc = strAppend_(buf, size, "||type==local") != 0 ? -1 : 0;
    if (rc != 0) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    return 0;
}

// The shared ending for a definite refusal. It logs and hands back zrerrno, which is what
// checkPassword returns.
int checkFailed(const char* fname, const char* user, const char* host, int cc)
{
    if (authDebug())
        zr_syslog(LOG_DEBUG, "%s: User %s's password is not correct. errno=%d, cc=%d", fname, user, zrerrno, cc);
    zr_syslog(LOG_ERR, "%s: failed to check password with host %s, errno=%d", fname, host, zrerrno);
    return zrerrno;
}

// Whether updatePassword and removePassword ask a candidate: a server host
// only with a positive second host value; a host missing from the list always.
bool candidateUsable(const hostInfo* servers, int nServers, const char* cand)
{
    const hostInfo* rec = findHost(servers, nServers, cand);
    return rec == nullptr || rec->maxMem > 0;
}

// The reply record of request 27.
struct passwdTextReply {
    // Null before the call. getPassword frees it after success and failure alike.
    char* bytes;
    int32_t length;
};
// Adapts xdr_passwdText, which takes pointer and length apart, to the single-record form callQev_
// is given. The header is not used.
bool_t xdrPasswdTextReply(XDR* xdrs, passwdTextReply* reply, VAKHeader*)
{
    return xdr_passwdText(xdrs, &reply->bytes, &reply->length);
}

// One line from standard input into buf: the newline ends it and is dropped,
// as do end of input and a full buffer; always terminated.
void readLine(char* buf, int len)
{
    int n = 0;
    while (n < len - 1) {
        // Kept as an int so that EOF stays distinct from every character value.
        const int c = std::fgetc(stdin);
        if (c == EOF || c == '\n')
            break;
        buf[n++] = static_cast<char>(c);
    }
    buf[n] = '\0';
}

// Reads the typed password without echo when standard input is a terminal;
// a redirected input (whose mode cannot be read) is read as it comes. The
// echo comes back on every path.
void readPassword(char* buf, int len)
{
    win::HANDLE in = win::GetStdHandle(win::STD_INPUT_HANDLE);
    win::DWORD mode = 0;
    if (!win::GetConsoleMode(in, &mode)) {
        readLine(buf, len);
        return;
    }
    // Just the echo bit is cleared. The saved mode is put back below, so the console's other
    // settings survive.
    win::SetConsoleMode(in, mode & ~win::ENABLE_ECHO_INPUT);
    readLine(buf, len);
    win::SetConsoleMode(in, mode);
    // With echo off the user's Enter did not move the cursor, so the line is ended here.
    std::fputs("\n", stdout);
}

// Must choose the cipher by the same test as decodeConfigured, or stored texts could not be read
// back. The result is released with free.
char* encodeConfigured(const char* password)
{
    return usesAesPasswd_() ? encryptPasswdAES_(password) : encryptPasswd_(password);
}

// Gives a clear password, which getJobSessionPasswd_ releases with freeClearPasswd_ and not with
// free.
char* decodeConfigured(const char* text)
{
    return usesAesPasswd_() ? decryptPasswdAES_(text) : decryptPasswd_(text);
}

} // namespace

// Returns the cached list, which callers must neither change nor free. VAK_MASTER_LIST wins over
// ZOR_MASTER_LIST. Null means neither key is set, the list holds nothing but blanks, or memory ran
// out; *count is then untouched and the next call reads the configuration again.
char** getMasterCandHosts(int* count)
{
    if (candHosts == nullptr) {
        confReady();
        const char* list = confValueOrEnv_("VAK_MASTER_LIST");
        if (list == nullptr)
            list = confValueOrEnv_("ZOR_MASTER_LIST");
        if (list == nullptr)
            return nullptr;
        std::string text = list;
        std::vector<std::string> names;
        size_t pos = 0;
        while ((pos = text.find_first_not_of(' ', pos)) != std::string::npos) {
            // find gives npos for the last name, and min turns that into the text's length. For "a
            // b" the passes take 0 to 1 and 3 to 4, so repeated blanks yield no empty names.
            const size_t end = std::min(text.find(' ', pos), text.size());
            names.push_back(text.substr(pos, end - pos));
            pos = end;
        }
        if (names.empty())
            return nullptr;
        char** array = static_cast<char**>(std::calloc(names.size(), sizeof(char*)));
        if (array == nullptr) {
            zrerrno = ZRE_NO_MEMORY;
            return nullptr;
        }
        for (size_t i = 0; i < names.size(); ++i) {
            array[i] = strdup(names[i].c_str());
            if (array[i] == nullptr) {
                for (size_t j = 0; j < i; ++j)
                    std::free(array[j]);
                std::free(array);
                zrerrno = ZRE_NO_MEMORY;
                return nullptr;
            }
        }
        // Published once every name has been copied, so a failure above leaves no partial list
        // behind.
        candHosts = array;
        candCount = static_cast<int>(names.size());
    }
    if (count != nullptr)
        *count = candCount;
    return candHosts;
}

// Returns 0 when a host accepts the text, otherwise a zrerrno value. The local host is asked first
// if it is among the matching servers, then the others in rounds. ZRE_BAD_PASSWD and
// ZRE_NO_PASSWD_ENT are final answers from whichever host gives them; other errors move on to the
// next host.
int checkPassword(const char* user, const char* text)
{
    static const char fname[] = "checkPassword";
    if (!listKeySet()) {
        zrerrno = ZRE_BAD_ENV;
        return zrerrno;
    }
    zrerrno = 0;
    if (user == nullptr || text == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return zrerrno;
    }
    char requirement[requirementMax];
    if (windowsRequirement(requirement, sizeof requirement) != 0)
        return zrerrno;
    const char* local = zr_getmyhostname2();
    if (local == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed. %M.", fname, "zr_getmyhostname");
        return zrerrno;
    }
    const std::string localName = local;
    if (authDebug())
        zr_syslog(LOG_DEBUG, "%s: the resReq: %s.", fname, requirement);
    int n = 0;
    hostInfo* hosts = zr_gethostinfo(requirement, &n, nullptr, 0, 0);
    if (hosts == nullptr) {
        if ((zrDebugClass & LC_TRACE) != 0)
            zr_syslog(LOG_DEBUG, "%s: %s failed. Unknown resource value.", fname, "zr_gethostinfo()");
        if (zrerrno == ZRE_UNKWN_RESVALUE) {
            zr_syslog(LOG_ERR, "%s: %s(%s) failed. %M", fname, "zr_gethostinfo", requirement);
            // The requirement is built here from host types, so an unknown value in it is reported
            // as a bad host type.
            zrerrno = ZRE_BAD_HOSTTYPE;
        } else {
            zr_syslog(LOG_ERR, "%s: %s() failed. %M.", fname, "zr_gethostinfo");
        }
        return zrerrno;
    }
    // Copies of the names and the values read: the host list is process-wide
    // and the requests below may replace it.
    struct candidate {
        std::string name;
        bool server;
        int value2;
    };
    std::vector<candidate> cands;
    for (int i = 0; i < n; ++i)
        cands.push_back({hosts[i].hostName, hosts[i].isServer != 0, hosts[i].maxMem});

    passwdReq req{};
    char nameField[passwdFieldSize];
    // The same text goes into both fields of the request.
    if (!makeReq(&req, nameField, user, text, text))
        return zrerrno;

    int rc = -1;
    for (const auto& c : cands) {
        // The local server is asked whatever its value2 is, unlike in the rounds below. If it
        // fails without a final answer, the search goes on there.
        if (c.server && sameHostName_(c.name.c_str(), localName.c_str())) {
            rc = askCheck(c.name.c_str(), &req);
            if (rc == 0) {
                if (authDebug())
                    zr_syslog(LOG_DEBUG, "%s: Passwd check successful for user %s.", fname, user);
                wipeReq(&req);
                return 0;
            }
            if (zrerrno == ZRE_BAD_PASSWD || zrerrno == ZRE_NO_PASSWD_ENT) {
                wipeReq(&req);
                return checkFailed(fname, user, c.name.c_str(), rc);
            }
            break;
        }
    }
    for (int round = 0; round < checkRounds; ++round) {
        // zrerrno holds the outcome of the last host asked in the round before, so that one alone
        // decides whether another round follows. The first round runs regardless of what the local
        // host left there.
        if (round > 0 && zrerrno != ZRE_TIME_OUT)
            break;
        // Stands if no server has a positive value2. The next round's test then ends the loop, and
        // the caller gets ZRE_NO_HOST.
        zrerrno = ZRE_NO_HOST;
        for (auto it = cands.rbegin(); it != cands.rend(); ++it) {
            if (!it->server || it->value2 <= 0)
                continue;
            rc = askCheck(it->name.c_str(), &req);
            if (rc == 0) {
                if (authDebug())
                    zr_syslog(LOG_DEBUG, "%s: Passwd check successful for user %s.", fname, user);
                wipeReq(&req);
                return 0;
            }
            if (zrerrno == ZRE_BAD_PASSWD || zrerrno == ZRE_NO_PASSWD_ENT) {
                wipeReq(&req);
                return checkFailed(fname, user, it->name.c_str(), rc);
            }
        }
    }
    wipeReq(&req);
    if (authDebug())
        zr_syslog(LOG_DEBUG, "%s: User %s's password is not correct. errno=%d, cc=%d", fname, user, zrerrno, rc);
    return zrerrno;
}

// Returns 0 once one candidate accepts the new texts. A failed host query returns zrerrno and
// other failures return -1, so callers should test against 0. The candidates after the first
// success are not asked.
int updatePassword(const char* user, const char* text, const char* text2)
{
    static const char fname[] = "updatePassword";
    zrerrno = 0;
    if (!listKeySet()) {
        zrerrno = ZRE_BAD_ENV;
        return -1;
    }
    if (user == nullptr || text == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    passwdReq req{};
    char nameField[passwdFieldSize];
    if (!makeReq(&req, nameField, user, text, text2))
        return -1;
    int nCands = 0;
    char** cands = getMasterCandHosts(&nCands);
    if (cands == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed.", fname, "getMasterCandHosts");
        wipeReq(&req);
        return -1;
    }
    int nServers = 0;
    const hostInfo* servers = zr_gethostinfo("-:server", &nServers, nullptr, 0, QEV_HOSTOPT_20);
    if (servers == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed. %M.", fname, "zr_gethostinfo");
        wipeReq(&req);
        return zrerrno;
    }
    // Worked out before a request is sent, because the host list is process-wide storage that a
    // later call may replace.
    std::vector<bool> usable;
    for (int i = 0; i < nCands; ++i)
        usable.push_back(candidateUsable(servers, nServers, cands[i]));
    for (int i = nCands - 1; i >= 0; --i) {
        if (!usable[static_cast<size_t>(i)])
            continue;
        // The user name and both texts travel under QEV_PASSWD_DEL. Any failure, whatever its
        // cause, moves on to the next candidate.
        if (callQev_(QEV_PASSWD_DEL, &req, xdr_passwdReq, static_cast<qevNoBody*>(nullptr), nullptr, cands[i], 0,
                     nullptr) == 0) {
            if (authDebug())
                zr_syslog(LOG_DEBUG, "%s: Passwd update successful for user %s.", fname, user);
            wipeReq(&req);
            return 0;
        }
        if (authDebug())
            zr_syslog(LOG_DEBUG1, "%s: Calling %s to update password for user %s.", fname, cands[i], user);
    }
    wipeReq(&req);
    if (authDebug())
        zr_syslog(LOG_DEBUG, "%s: Cannot update user %s's password. Reason: %s", fname, user, zr_errtext());
    return -1;
}

// Returns the stored, still encrypted text in a buffer the caller frees, or null.
// ZRE_NO_PASSWD_ENT in zrerrno separates a user without an entry from a failed query, and
// getJobSessionPasswd_ depends on that.
char* getPassword(const char* user)
{
    static const char fname[] = "getPassword";
    // Zeroed, and at most passwdTextMax - 1 bytes are copied in, so the text is terminated without
    // a further step.
    char* result = static_cast<char*>(std::calloc(1, passwdTextMax));
    if (result == nullptr) {
        zrerrno = ZRE_NO_MEMORY;
        return nullptr;
    }
    if (!listKeySet() || user == nullptr) {
        std::free(result);
        return nullptr;
    }
    zrerrno = 0;
    int nCands = 0;
    char** cands = getMasterCandHosts(&nCands);
    if (cands == nullptr) {
        std::free(result);
        return nullptr;
    }
    int retries = defaultGetRetries;
    const char* setting = confValueOrEnv_("ZOR_GETPASSWD_RETRY_COUNT");
    if (setting != nullptr) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(setting, &end, 10);
        // Refuses an empty value, trailing characters, negatives and anything above 1000000, and
        // the default of 5 then stays. A value of 0 is valid and means a single round.
        if (end == setting || *end != '\0' || v < 0 || v > 1000000 || errno != 0) {
            zr_syslog(LOG_WARNING, "%s: Invalid ZOR_GETPASSWD_RETRY_COUNT value <%s>,require a non-negative integer.",
                      fname, setting);
        } else {
            retries = static_cast<int>(v);
        }
    }
    passwdReq req{};
    char nameField[passwdFieldSize];
    // Null texts always fit, so the result needs no check.
    makeReq(&req, nameField, user, nullptr, nullptr);
    int rc = -1;
    for (int round = 0;; ++round) {
        for (int i = nCands - 1; i >= 0; --i) {
            passwdTextReply reply{nullptr, 0};
            rc = callQev_(QEV_PASSWD_GET, &req, xdr_passwdReq, &reply, xdrPasswdTextReply, cands[i], 0, nullptr);
            if (rc == 0) {
                // The length comes from the reply, so it is capped to the buffer here, and zero or
                // negative values skip the copy.
                const int n = reply.length < passwdTextMax - 1 ? reply.length : passwdTextMax - 1;
                if (reply.bytes != nullptr && n > 0)
                    std::memcpy(result, reply.bytes, static_cast<size_t>(n));
                std::free(reply.bytes);
                if (authDebug())
                    zr_syslog(LOG_DEBUG, "%s: Got passwd for user %s.", fname, user);
                return result;
            }
            std::free(reply.bytes);
            // One candidate's word that the user has no entry is final: neither the remaining
            // candidates nor further rounds are tried.
            if (zrerrno == ZRE_NO_PASSWD_ENT) {
                if (authDebug())
                    zr_syslog(LOG_DEBUG, "%s: User %s's name is not in the password database. cc=%d", fname, user,
                              rc);
                std::free(result);
                return nullptr;
            }
        }
        // Judged by the last candidate asked in this round. Any other error there ends the search,
        // even if an earlier one timed out.
        if (zrerrno == ZRE_TIME_OUT && round < retries) {
            randomPause_();
            continue;
        }
        break;
    }
    if (authDebug())
        zr_syslog(LOG_DEBUG, "%s: Cannot get user %s's password. Reason: %d", fname, user, rc);
    std::free(result);
    return nullptr;
}

// Returns 0 when a candidate removes the entry and -1 otherwise, including when the user has none.
// Each request carries credentials made for the host it goes to.
int removePassword(const char* user)
{
    static const char fname[] = "removePassword";
    if (!listKeySet() || user == nullptr)
        return -1;
    zrerrno = 0;
    int nCands = 0;
    char** cands = getMasterCandHosts(&nCands);
    if (cands == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed.", fname, "getMasterCandHosts");
        return -1;
    }
    int nServers = 0;
    const hostInfo* servers = zr_gethostinfo("-:server", &nServers, nullptr, 0, QEV_HOSTOPT_20);
    if (servers == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed. %M.", fname, "zr_gethostinfo");
        return -1;
    }
    std::vector<bool> usable;
    for (int i = 0; i < nCands; ++i)
        usable.push_back(candidateUsable(servers, nServers, cands[i]));
    setVuzokClient_("user");
    setVuzokServer_("qev");
    passwdAuthReq* areq = static_cast<passwdAuthReq*>(std::calloc(1, sizeof(passwdAuthReq)));
    if (areq == nullptr) {
        zrerrno = ZRE_NO_MEMORY;
        return -1;
    }
    char nameField[passwdFieldSize];
    makeReq(&areq->req, nameField, user, nullptr, nullptr);
    int rc = -1;
    for (int i = nCands - 1; i >= 0; --i) {
        // Credentials belong to one host, so the last ones are released before new ones are made.
        // On the first pass the record is still zero from calloc.
        freeAuthCred_(&areq->auth);
        std::memset(&areq->auth, 0, sizeof areq->auth);
        // Skipping leaves rc alone, so if no candidate can be asked it is still -1 at the end.
        if (getAuth(&areq->auth, cands[i]) != 0 || !usable[static_cast<size_t>(i)])
            continue;
        rc = callQev_(QEV_PASSWD_AUTH, areq, xdr_passwdAuthReq, static_cast<qevNoBody*>(nullptr), nullptr, cands[i],
                      0, nullptr);
        if (rc == 0) {
            if (authDebug())
                zr_syslog(LOG_DEBUG, "%s: Remove passwd entry for user %s.", fname, user);
            break;
        }
        if (zrerrno == ZRE_NO_PASSWD_ENT) {
            if (authDebug())
                zr_syslog(LOG_DEBUG, "%s: User %s's name is not in the password database. cc=%d", fname, user, rc);
            break;
        }
    }
    freeAuthCred_(&areq->auth);
    std::free(areq);
    if (rc != 0 && zrerrno != ZRE_NO_PASSWD_ENT && authDebug())
        zr_syslog(LOG_DEBUG, "%s: Cannot remove user %s's password. Reason: %d", fname, user, zrerrno);
    return rc == 0 ? 0 : -1;
}

// Returns 0 with the clear password in buf, or 1. A stored password is used if it passes the
// check, decodes and fits; otherwise the user is prompted up to three times. buf must hold len
// bytes, and on success wiping it is left to the caller.
int getJobSessionPasswd_(char* buf, int len)
{
    zrerrno = 0;
    if (buf == nullptr || len < 1)
        return 1;
    buf[0] = '\0';
    if (readPasswdCipherEnv_() != 0) {
        std::fputs("\nCannot determine the ZOR environment.\n", stderr);
        return 1;
    }
    // Static, so concurrent calls would share it.
    static char user[sessionUserSize];
    if (getCurrentZorUser_(user, sizeof user) != 0 || user[0] == '\0') {
        std::fputs("\nCannot determine your user name.\n", stderr);
        return 1;
    }
    char* stored = getPassword(user);
    if (stored != nullptr) {
        if (checkPassword(user, stored) == 0) {
            // Decoding waits until the stored text has been accepted. If decoding or the copy
            // fails, control falls through to the prompt.
            char* clear = decodeConfigured(stored);
            std::free(stored);
            if (clear != nullptr) {
                const int rc = copyBounded_(buf, clear, len);
                freeClearPasswd_(clear);
                if (rc == 0)
                    return 0;
            }
        } else {
            std::free(stored);
        }
    } else if (zrerrno != ZRE_NO_PASSWD_ENT) {
        std::fputs("\nZOR failed to get the password.\n", stderr);
        return 1;
    }

    std::fputs("\nType in your password to display the job's session:\n", stdout);
    std::fflush(stdout);
    for (int attempt = 0; attempt < 3; ++attempt) {
        readPassword(buf, len);
        // Tested before encoding, since a longer password would not fit the request's 64-byte
        // field once encrypted with DES.
        if (std::strlen(buf) > static_cast<size_t>(maxTypedLength)) {
            OPENSSL_cleanse(buf, static_cast<size_t>(len));
            std::fprintf(stderr, "\nPassword is too long, maximum length is <%d> characters.\n", maxTypedLength);
            return 1;
        }
        char* text = encodeConfigured(buf);
        if (text == nullptr) {
            OPENSSL_cleanse(buf, static_cast<size_t>(len));
            std::fputs("\nCannot encrypt password.\n", stderr);
            return 1;
        }
        // The && matters: the text is stored only after a host has accepted it, so a mistyped
        // password does not replace the stored one.
        const bool saved = checkPassword(user, text) == 0 && updatePassword(user, text, text) == 0;
        std::free(text);
        if (saved) {
            std::fputs("Your password is saved in ZOR.\n", stdout);
            std::fflush(stdout);
            // buf is not wiped here, because the typed password in it is the result.
            return 0;
        }
        std::fputs("\nZOR cannot authenticate your password. Try typing your password again.\n", stderr);
    }
    OPENSSL_cleanse(buf, static_cast<size_t>(len));
    return 1;
}

// Waits 0 to 1000 ms so that clients that timed out together do not all retry at once. Seeding on
// each call also restarts the process-wide rand sequence.
void randomPause_()
{
    std::srand(static_cast<unsigned>(std::clock() ^ std::time(nullptr)));
    const int draw = std::rand() % 32768;
    // Scales 0..32767 to milliseconds: 16384 gives 500 and 32767 gives 1000. The largest product,
    // 32767000, fits in an int.
    pauseFn(draw * 1000 / 32767);
}

// Writes the name as domain\account if it has no backslash yet and the account can be looked up.
// If a step fails, the name goes in as given. field must have passwdFieldSize bytes and ends up
// empty for a null user.
void qualifyUserName_(const char* user, char* field)
{
    std::memset(field, 0, passwdFieldSize);
    if (user == nullptr)
        return;
    if (std::strchr(user, '\\') == nullptr) {
        char account[40];
        char domain[40];
        // Room for two 39-character parts, the backslash and the NUL, with two bytes to spare.
        char joined[sizeof domain + sizeof account + 2];
        if (getOSUserName_(user, account, sizeof account, domain, sizeof domain) == 0 &&
            formatBounded_(joined, sizeof joined, "%s\\%s", domain, account) == 0 &&
            copyBounded_(field, joined, passwdFieldSize) == 0)
            return;
    }
    std::snprintf(field, passwdFieldSize, "%s", user);
}

// Null brings back the real sleep. The function receives the wait in milliseconds.
void setPasswdPauseFn_(void (*fn)(int ms)) { pauseFn = fn != nullptr ? fn : defaultPause; }

// Frees the cached list, so arrays handed out by getMasterCandHosts become invalid and its next
// call reads the configuration again. Calling it with nothing cached does no harm, as the count is
// then 0.
void resetMasterCandHosts_()
{
    for (int i = 0; i < candCount; ++i)
        std::free(candHosts[i]);
    std::free(candHosts);
    candHosts = nullptr;
    candCount = 0;
}
