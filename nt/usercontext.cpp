// User context switching: logons with the registered password, sessions,
// profiles and impersonation.
#include "nt/usercontext.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/mbtext.h"
#include "nt/desktop.h"
#include "nt/groups.h"
#include "nt/identity.h"
#include "nt/procstart.h"
#include "nt/pwcipher.h"
#include "win/clock.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/logon.h"
#include "win/privilege.h"
#include "win/security.h"
#include "win/system.h"
#include "win/widechar.h"

namespace {

// Owned here until closeCurrentToken closes it or takeUserContextToken_ gives it away. Null means
// there is no logon to reuse.
win::HANDLE hCurrentUserToken_ = nullptr;
// Gets a name only after a switch has fully succeeded; procChangeUser_ compares it, case included,
// to decide whether the stored token can be reused.
char lastUser[256] = "";
// Stored only for a profile that is kept; unloadUserProfile_ needs it together with the token.
win::HANDLE hProfileInfo_ = nullptr;
// The starting value 3 includes userProfileUnloadNow (2), so a freshly loaded profile is unloaded
// at once unless that bit is cleared first.
int userProfileFlagBits = 3;
// Zero means no session was chosen, and setTokenSession is then skipped at a logon.
win::DWORD logonSessionId = 0;
// Zero means not set. switchLogonType only tests for 2, while getTokenForUser_ passes the number
// itself to LogonUserA.
int logonType = 0;
bool privEnabled = false;
passwordFetchService fetchService = {nullptr};

// Accepted by procChangeUser_ in place of a user name: it asks for the stored token again,
// whatever name lastUser holds.
constexpr char lastUserWord[] = "_lastuser_";
constexpr int osNameLen = 40;

bool execOn() { return (zrDebugClass & LC_EXEC) != 0; }
bool traceOn() { return (zrDebugClass & LC_TRACE) != 0; }

// Wipes a password text and frees it.
void wipeFree(char* p)
{
    if (p == nullptr)
        return;
    // Writing through a volatile pointer keeps the compiler from dropping these stores as dead
    // just before the free.
    volatile char* v = p;
    // The length is taken once, before the first byte is cleared; measured again afterwards it
    // would be 0.
    for (size_t i = 0, n = std::strlen(p); i < n; i++)
        v[i] = 0;
    std::free(p);
}

// The two texts of one switch, wiped and freed on every path.
struct passwordTexts {
    // Both texts are released with free, so whatever fills them must hand over malloc memory.
    // Either may still be null when a switch returns early.
    char* fetched = nullptr;
    char* decoded = nullptr;
    ~passwordTexts()
    {
        wipeFree(fetched);
        wipeFree(decoded);
    }
};

bool masterListSet()
{
    return confValueOrEnv_("VAK_MASTER_LIST") != nullptr || confValueOrEnv_("ZOR_MASTER_LIST") != nullptr;
}

// The registered text of `user`: from the cluster or the password file. A
// cluster failure other than "no entry" leaves its error in *clusterErr.
char* fetchPasswordText(const char* user, int* clusterErr)
{
    *clusterErr = 0;
    // Without a master list a miss leaves *clusterErr at 0, and procChangeUser_ then returns
    // ZRE_NO_PASSWD.
    if (!masterListSet())
        return getZORUserPass_(user);
    if (fetchService.getPassword == nullptr) {
        *clusterErr = ZRE_INTERNAL;
        return nullptr;
    }
    char* text = fetchService.getPassword(user);
    // A missing entry is an ordinary answer and is not recorded as an error. zrerrno is consulted
    // only after a null result, since a successful look-up need not have reset it.
    if (text == nullptr && zrerrno != ZRE_NO_PASSWD_ENT)
        *clusterErr = zrerrno;
    return text;
}

// The cipher follows usesAesPasswd_() and not the text, so a text must have been stored under the
// same setting to decode.
char* decodeText(const char* text) { return usesAesPasswd_() ? decryptPasswdAES_(text) : decryptPasswd_(text); }

// True only for "local" or "roaming" in any letter case. *value is written either way and may be
// null when the result is false, so callers read it only after true.
bool profileSetting(const char** value)
{
    const char* v = confValueOrEnv_("ZOR_LOAD_USER_PROFILE");
    *value = v;
    return v != nullptr && (strcasecmp(v, "local") == 0 || strcasecmp(v, "roaming") == 0);
}

bool serviceIsAdmin()
{
    const char* v = std::getenv("ZOR_SERVICEISADMIN");
    return v != nullptr && strcasecmp(v, "yes") == 0;
}

// Nulling the handle makes a second call do nothing. lastUser is left alone, which is why
// procChangeUser_ tests the token before it compares names.
void closeCurrentToken()
{
    if (hCurrentUserToken_ != nullptr)
        win::CloseHandle(hCurrentUserToken_);
    hCurrentUserToken_ = nullptr;
}

// The logon type for a switch: service when ZR_LOGON_SVC names this Windows version.
win::DWORD switchLogonType()
{
    // Batch is the default. The service test comes last, so it wins over the interactive type when
    // both apply.
    win::DWORD type = win::LOGON32_LOGON_BATCH;
    if (logonType == 2) {
        type = win::LOGON32_LOGON_INTERACTIVE;
        zr_syslog(LOG_DEBUG, "logonType is ZOR_LOGON_DESKTOP");
    }
    const char* svc = std::getenv("ZR_LOGON_SVC");
    win::OSVERSIONINFOA vi{};
    // GetVersionExA fails unless the structure's size is filled in beforehand.
    vi.dwOSVersionInfoSize = sizeof vi;
    if (svc != nullptr && win::GetVersionExA(&vi) && vi.dwPlatformId == win::VER_PLATFORM_WIN32_NT) {
        char version[32];
        // Major 6 and minor 1 give "nt6.1", the form the variable is searched for.
        std::snprintf(version, sizeof version, "nt%u.%u", static_cast<unsigned>(vi.dwMajorVersion),
                      static_cast<unsigned>(vi.dwMinorVersion));
        char lower[128];
        size_t i = 0;
        // The copy is lowercased so that "NT6.1" matches too, and it is cut at 127 characters to
        // leave room for the NUL.
        for (; svc[i] != '\0' && i < sizeof lower - 1; i++)
            lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(svc[i])));
        lower[i] = '\0';
        // A substring match lets the variable name several versions: "nt5.2 nt6.1" selects the
        // service type on 6.1 as well as on 5.2.
        if (std::strstr(lower, version) != nullptr) {
            type = win::LOGON32_LOGON_SERVICE;
            zr_syslog(LOG_NOTICE, "Logon as service, ZR_LOGON_SVC=%s", svc);
        }
    }
    return type;
}

// Puts the new token into the stored logon session: 0 or 83.
int setTokenSession(const char* fname, win::HANDLE token)
{
    // The token stays the caller's, which closes it on a non-zero result. Each failing step
    // returns the same status, so only the log tells them apart.
    win::LUID luid;
    if (!win::LookupPrivilegeValueA(nullptr, "SeTcbPrivilege", &luid)) {
        zr_syslog(LOG_ERR, "%s: LookupPrivilegeValue(%s) failed error=%d", fname, "SE_TCB_NAME",
                  static_cast<int>(win::GetLastError()));
        return ZRE_INTERNAL;
    }
    win::TOKEN_PRIVILEGES tp{1, {{luid, win::SE_PRIVILEGE_ENABLED}}};
    if (!win::AdjustTokenPrivileges(token, win::FALSE_, &tp, sizeof tp, nullptr, nullptr)) {
        zr_syslog(LOG_ERR, "%s: AdjustTokenPrivileges() failed error=%d", fname, static_cast<int>(win::GetLastError()));
        return ZRE_INTERNAL;
    }
    win::DWORD id = logonSessionId;
    if (!win::SetTokenInformation(token, win::TokenSessionId, &id, sizeof id)) {
        zr_syslog(LOG_ERR, "%s: SetTokenInformation() failed error=%d", fname, static_cast<int>(win::GetLastError()));
        return ZRE_INTERNAL;
    }
    return 0;
}

// Loads the user's profile when configured: 0, or 87 when the roaming
// impersonation fails. A profile that cannot be loaded is only logged.
int loadProfile(const char* fname, const char* user, const char* account, win::HANDLE token)
{
    const char* setting = nullptr;
    // A load needs all three: userProfileNever clear, a setting of local or roaming, and
    // ZOR_SERVICEISADMIN at "yes". Anything else counts as success, since a switch does not depend
    // on a profile.
    if ((userProfileFlagBits & userProfileNever) != 0 || !profileSetting(&setting) || !serviceIsAdmin()) {
        if (execOn())
            zr_syslog(LOG_DEBUG2, "%s: Will not load profile", fname);
        return 0;
    }
    char profilePath[512] = "";
    bool havePath = false;
    // The roaming path is looked up while acting as the user. RevertToSelf has to follow on both
    // outcomes of the look-up, so that LoadUserProfileA below does not run under the user's
    // identity.
    if (strcasecmp(setting, "roaming") == 0) {
        if (!win::ImpersonateLoggedOnUser(token)) {
            zr_syslog(LOG_ERR, "%s: ImpersonateLoggedOnUser(%s) failed error=%d: %N", fname, user,
                      static_cast<int>(win::GetLastError()));
            return ZRE_LOGON_FAIL;
        }
        if (getUserProfilePath(user, profilePath, sizeof profilePath) != 0) {
            // The load still goes on with a null path; this bit makes sure that the resulting
            // profile is unloaded at once and not kept.
            userProfileFlagBits |= userProfileUnloadNow;
            zr_syslog(LOG_WARNING, "%s: getUserProfilePath(%s) failed error=%d, will not load roaming profile. : %N",
                      fname, user, static_cast<int>(win::GetLastError()));
        } else {
            havePath = true;
            if (execOn())
                zr_syslog(LOG_DEBUG1, "%s: userProfile path for user <%s> is <%s>", fname, user, profilePath);
        }
        win::RevertToSelf();
    }
    win::PROFILEINFOA pi{};
    pi.dwSize = sizeof pi;
    // PI_NOUI suppresses the error dialogs that profile loading could otherwise show.
    pi.dwFlags = win::PI_NOUI;
    // The account name from getOSUserName_ goes in here, not the cluster user name, which only
    // serves the log lines and the path look-up.
    pi.lpUserName = const_cast<char*>(account);
    pi.lpProfilePath = havePath ? profilePath : nullptr;
    if (!win::LoadUserProfileA(token, &pi)) {
        zr_syslog(LOG_ERR, "%s: LoadUserProfile(%s) failed error=%d : %N", fname, user,
                  static_cast<int>(win::GetLastError()));
        return 0;
    }
    // A profile unloaded at once leaves no trace in the shared state. A kept one sets the handle
    // and the bit together, because unloadUserProfile_ asks for both.
    if ((userProfileFlagBits & userProfileUnloadNow) != 0) {
        if (!win::UnloadUserProfile(token, pi.hProfile))
            zr_syslog(LOG_ERR, "%s: UnloadUserProfile(%s) failed error=%d : %N", fname, user,
                      static_cast<int>(win::GetLastError()));
    } else {
        hProfileInfo_ = pi.hProfile;
        userProfileFlagBits |= userProfileKept;
        if (execOn())
            zr_syslog(LOG_DEBUG2, "%s: don't unload user profile here, will unload it later!", fname);
    }
    return 0;
}

} // namespace

void registerPasswordFetch_(const passwordFetchService* service)
{
    // The structure is copied, so the caller's object need not outlive the call. Null removes the
    // service, and a cluster look-up then ends in ZRE_INTERNAL.
    fetchService = service != nullptr ? *service : passwordFetchService{nullptr};
}

// Name and password are resolved before the old token is closed, so a bad name or missing password
// leaves the earlier logon usable. Any failure after closeCurrentToken leaves no stored token. The
// new token is stored only once the session, profile and impersonation steps have passed; until
// then each failing path closes it itself.
int procChangeUser_(const char* user)
{
    static const char fname[] = "procChangeUser_";
    if (user == nullptr)
        return ZRE_BADUSER;
    if (execOn())
        zr_syslog(LOG_DEBUG2, "%s: Changing to user %s, lastUser %s, hCurrentUserToken_ %p, userProfileFlag_ %d",
                  fname, user, lastUser, hCurrentUserToken_, userProfileFlagBits);
    const bool isLast = std::strcmp(user, lastUserWord) == 0;
    // Reuse needs no password look-up and no new logon. A session id or logon type set since the
    // last switch therefore has no effect until the stored token has been dropped.
    if (hCurrentUserToken_ != nullptr && (isLast || std::strcmp(user, lastUser) == 0)) {
        if (!win::ImpersonateLoggedOnUser(hCurrentUserToken_)) {
            zr_syslog(LOG_ERR, "%s: ImpersonateLoggedOnUser(%s) failed error=%d : %N", fname, user,
                      static_cast<int>(win::GetLastError()));
            return ZRE_LOGON_FAIL;
        }
        return 0;
    }
    // With no stored token there is nothing to return to; this counts as success and the thread
    // keeps the identity it had.
    if (isLast)
        return 0;
    char account[osNameLen];
    char domain[osNameLen];
    if (getOSUserName_(user, account, sizeof account, domain, sizeof domain) != 0) {
        zr_syslog(LOG_ERR, "%s: getOSUserName_(%s) failed: %M", fname, user);
        return ZRE_BADUSER;
    }
    passwordTexts pw;
    int clusterErr = 0;
    pw.fetched = fetchPasswordText(user, &clusterErr);
    // An empty text counts as no password, just like null. An error of the cluster look-up takes
    // precedence, so the caller can tell a failed query from a user without an entry.
    if (pw.fetched == nullptr || pw.fetched[0] == '\0') {
        zr_syslog(LOG_ERR, "%s: Unable to get passwd entry for user <%s>", fname, user);
        return clusterErr != 0 ? clusterErr : ZRE_NO_PASSWD;
    }
    pw.decoded = decodeText(pw.fetched);
    if (pw.decoded == nullptr) {
        zr_syslog(LOG_ERR, "%s: Unable to decrypt passwd for user <%s>", fname, user);
        return ZRE_NO_PASSWD;
    }
    closeCurrentToken();
    const win::DWORD type = switchLogonType();
    win::HANDLE token = nullptr;
    if (!win::LogonUserA(account, domain, pw.decoded, type, win::LOGON32_PROVIDER_DEFAULT, &token)) {
        zr_syslog(LOG_ERR, "%s: LogonUser(%s,%s) failed error=%d: %N", fname, account, domain,
                  static_cast<int>(win::GetLastError()));
        return ZRE_LOGON_FAIL;
    }
    if (logonSessionId != 0) {
        int rc = setTokenSession(fname, token);
        if (rc != 0) {
            win::CloseHandle(token);
            return rc;
        }
    }
    if (loadProfile(fname, user, account, token) != 0) {
        win::CloseHandle(token);
        return ZRE_LOGON_FAIL;
    }
    if (!win::ImpersonateLoggedOnUser(token)) {
        zr_syslog(LOG_ERR, "%s: ImpersonateLoggedOnUser(%s) failed error=%d: %N", fname, user,
                  static_cast<int>(win::GetLastError()));
        win::CloseHandle(token);
        return ZRE_LOGON_FAIL;
    }
    hCurrentUserToken_ = token;
    // A name longer than 255 characters is cut here, so the comparison above does not match it and
    // the next switch logs on again.
    std::snprintf(lastUser, sizeof lastUser, "%s", user);
    if (execOn())
        zr_syslog(LOG_DEBUG, "%s: Now impersonating user %s hCurrentUserToken_=%p", fname, user, hCurrentUserToken_);
    return 0;
}

// Makes a fresh logon on each call and neither reads nor changes the stored token or lastUser. The
// stored session id, the profile settings and ZR_LOGON_SVC play no part here. Every failure after
// the allocation frees the cell, so a null result leaves nothing to release.
win::HANDLE* getTokenForUser_(const char* user)
{
    static const char fname[] = "getTokenForUser_";
    if (user == nullptr)
        return nullptr;
    if (traceOn())
        zr_syslog(LOG_DEBUG, "%s: get a user access token for user %s", fname, user);
    // LogonUserA writes the token straight into this cell, which then goes to the caller.
    auto* cell = static_cast<win::HANDLE*>(std::malloc(sizeof(win::HANDLE)));
    if (cell == nullptr) {
        zr_syslog(LOG_ERR, "%s: malloc failed error %N", fname);
        return nullptr;
    }
    char account[osNameLen];
    char domain[osNameLen];
    if (getOSUserName_(user, account, sizeof account, domain, sizeof domain) != 0) {
        zr_syslog(LOG_ERR, "%s: getOSUserName_(%s) failed: %M", fname, user);
        std::free(cell);
        return nullptr;
    }
    passwordTexts pw;
    int clusterErr = 0;
    pw.fetched = fetchPasswordText(user, &clusterErr);
    // clusterErr is not passed on, as the return value has no room for a status; the caller just
    // sees null.
    if (pw.fetched == nullptr || pw.fetched[0] == '\0') {
        zr_syslog(LOG_ERR, "%s: Unable to get passwd entry for user <%s>", fname, user);
        std::free(cell);
        return nullptr;
    }
    pw.decoded = decodeText(pw.fetched);
    if (pw.decoded == nullptr) {
        zr_syslog(LOG_ERR, "%s: Unable to decrypt passwd for user <%s>", fname, user);
        std::free(cell);
        return nullptr;
    }
    // The default is written back to the shared variable and stays for later calls.
    // switchLogonType is unaffected: it looks for 2, and the batch type is 4.
    if (logonType == 0)
        logonType = win::LOGON32_LOGON_BATCH;
    if (!win::LogonUserA(account, domain, pw.decoded, static_cast<win::DWORD>(logonType),
                         win::LOGON32_PROVIDER_DEFAULT, cell)) {
        zr_syslog(LOG_ERR, "%s: LogonUser(%s,%s) failed error=%d: %N", fname, account, domain,
                  static_cast<int>(win::GetLastError()));
        std::free(cell);
        return nullptr;
    }
    return cell;
}

void unloadUserProfile_()
{
    static const char fname[] = "unloadUserProfile_";
    if (execOn())
        zr_syslog(LOG_DEBUG2, "%s: hCurrentUserToken_ %p, hProfileInfo_ %p, flag %d.", fname, hCurrentUserToken_,
                  hProfileInfo_, userProfileFlagBits);
    // The token is needed as well as the handle, so this has to run before the token is closed or
    // taken; afterwards it returns without unloading.
    if ((userProfileFlagBits & userProfileKept) == 0 || hCurrentUserToken_ == nullptr || hProfileInfo_ == nullptr)
        return;
    if (win::UnloadUserProfile(hCurrentUserToken_, hProfileInfo_)) {
        // Forgetting the handle makes a second call return early. After a failed unload both the
        // handle and the bit stay, so a later call can try again.
        hProfileInfo_ = nullptr;
        clearUserProfileFlag_(userProfileKept);
        if (execOn())
            zr_syslog(LOG_DEBUG2, "%s: unload user profile successfully", fname);
    } else {
        zr_syslog(LOG_ERR, "%s: UnloadUserProfile failed error=%d : %N", fname, static_cast<int>(win::GetLastError()));
    }
}

// Only stored here; setTokenSession applies it at the next logon, and an existing token keeps its
// session.
void setLogonSessionId_(win::DWORD id) { logonSessionId = id; }

void setLogonType_(int type) { logonType = type; }

void setUserProfileFlag_(int bits)
{
    const char* setting = nullptr;
    // Adding userProfileNever (8) to 3 gives 11, and loadProfile then skips every load.
    if (profileSetting(&setting) && strcasecmp(setting, "roaming") == 0 && serviceIsAdmin())
        userProfileFlagBits |= bits;
}

void clearUserProfileFlag_(int bits)
{
    const char* setting = nullptr;
    // Clearing userProfileUnloadNow (2) from 3 leaves 1; the next loaded profile is then kept for
    // unloadUserProfile_.
    if (profileSetting(&setting) && strcasecmp(setting, "roaming") == 0 && serviceIsAdmin())
        userProfileFlagBits &= ~bits;
}

int useSelfTokenInSession_(win::DWORD id)
{
    // The old token goes even when id is 0 or a later step fails, so a result of 0 means that the
    // store is empty.
    closeCurrentToken();
    logonSessionId = id;
    if (id == 0)
        return 0;
    // The flag is set before the call and whatever its outcome, so the privileges are requested
    // once per process.
    if (!privEnabled) {
        privEnabled = true;
        procEnablePriv_(nullptr);
    }
    win::HANDLE self = nullptr;
    if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_ALL_ACCESS, &self)) {
        zr_syslog(LOG_ERR, "OpenProcessToken failed %N");
        return 0;
    }
    int ok = 0;
    win::HANDLE dup = nullptr;
    // The session id is set on a duplicate, so the running process's own token keeps its session.
    // It has to be a primary token because CreateProcessAsUser starts processes with one.
    if (!win::DuplicateTokenEx(self, win::MAXIMUM_ALLOWED, nullptr, win::SecurityIdentification, win::TokenPrimary,
                               &dup)) {
        zr_syslog(LOG_ERR, "DuplicateTokenEx failed %N");
    } else if (!win::SetTokenInformation(dup, win::TokenSessionId, &id, sizeof id)) {
        zr_syslog(LOG_ERR, "SetTokenInformation failed %N");
        win::CloseHandle(dup);
    } else {
        hCurrentUserToken_ = dup;
        ok = 1;
    }
    // The process token served only as the source of the duplicate and is closed on success and
    // failure alike.
    win::CloseHandle(self);
    return ok;
}

int getBootTime(time_t* t)
{
    static const char fname[] = "getBootTime";
    // GetTickCount gives milliseconds, and the division drops the fraction: 90500 becomes 90
    // seconds, subtracted from now.
    time_t boot = std::time(nullptr) - static_cast<time_t>(win::GetTickCount() / 1000);
    if (t != nullptr)
        *t = boot;
    zr_syslog(LOG_NOTICE, "%s: Last reboot on %s", fname, ctimeByFormat_(0, 0, &boot));
    return 0;
}

win::HANDLE userContextToken_(int* hasSessionId)
{
    // The result is 1 or 0, and a null pointer skips it. The returned token still belongs to the
    // store, so the caller must not close it.
    if (hasSessionId != nullptr)
        *hasSessionId = logonSessionId != 0;
    return hCurrentUserToken_;
}

win::HANDLE takeUserContextToken_()
{
    // The caller now owns the handle and has to close it. With lastUser emptied as well, the next
    // switch to the same user logs on afresh. A kept profile must be unloaded before this, as
    // unloadUserProfile_ needs the stored token.
    win::HANDLE t = hCurrentUserToken_;
    hCurrentUserToken_ = nullptr;
    lastUser[0] = '\0';
    return t;
}

namespace {

// A text of the ANSI code page (`count` bytes, -1: up to and with its NUL) in
// UTF-16; false when it does not convert (the last error says why).
bool wideText(const char* text, int count, std::u16string* out)
{
    out->clear();
    // Null gives an empty string and success, so optional arguments need no test of their own;
    // createInSession looks at the original pointer to decide whether to pass null.
    if (text == nullptr)
        return true;
    // This call has no output buffer and only measures. With count -1 the NUL is included, so
    // "abc" measures 4.
    int n = win::MultiByteToWideChar(win::CP_ACP, win::MB_PRECOMPOSED, text, count, nullptr, 0);
    if (n <= 0)
        return false;
    out->resize(static_cast<size_t>(n));
    return win::MultiByteToWideChar(win::CP_ACP, win::MB_PRECOMPOSED, text, count, out->data(), n) == n;
}

// Bytes of an environment block up to and with its closing NUL.
int blockBytes(const char* block)
{
    size_t n = 0;
    // The block is a run of NUL-terminated strings closed by one more NUL, so two NULs in a row
    // mark its end. For A=1 and B=2 the loop stops at n = 7 and the size is 9. An empty block must
    // still hold two NULs.
    while (block[n] != '\0' || block[n + 1] != '\0')
        n++;
    // MultiByteToWideChar takes its length as an int, so a larger block is reported as -1.
    return n + 2 > static_cast<size_t>(INT32_MAX) ? -1 : static_cast<int>(n + 2);
}

// The start in the stored logon session: the command line, working directory,
// desktop and environment block in UTF-16, through CreateProcessAsUserW.
win::BOOL createInSession(win::HANDLE token, char* cmdLine, win::DWORD flags, void* env, const char* cwd,
                          win::STARTUPINFOA* si, win::BOOL inherit, win::PROCESS_INFORMATION* pi)
{
    static const char fname[] = "procStart_";
    std::u16string wideCmd, wideCwd, wideDesktop, wideEnv;
    // The size must be counted here: a conversion with -1 would stop at the first NUL, after the
    // first variable.
    const int envBytes = env != nullptr ? blockBytes(static_cast<const char*>(env)) : 0;
    if (envBytes < 0 || !wideText(cmdLine, -1, &wideCmd) || !wideText(cwd, -1, &wideCwd) ||
        !wideText(si->lpDesktop, -1, &wideDesktop) ||
        (env != nullptr && !wideText(static_cast<const char*>(env), envBytes, &wideEnv))) {
        // An oversized block fails without any system call, so an error is set for the log line.
        // The caller gets ERROR_NO_UNICODE_TRANSLATION for each failure in this branch.
        if (envBytes < 0)
            win::SetLastError(win::ERROR_INVALID_PARAMETER);
        zr_syslog(LOG_ERR, "%s: Failed convert to Unicode: %N", fname);
        win::SetLastError(win::ERROR_NO_UNICODE_TRANSLATION);
        return win::FALSE_;
    }
    // Only the fields copied below reach the new process and the others stay zero, so a further
    // STARTUPINFOA field in use must be copied here too.
    win::STARTUPINFOW siw{};
    siw.cb = sizeof siw;
    siw.lpDesktop = si->lpDesktop != nullptr ? wideDesktop.data() : nullptr;
    siw.dwFlags = si->dwFlags;
    siw.wShowWindow = si->wShowWindow;
    siw.hStdInput = si->hStdInput;
    siw.hStdOutput = si->hStdOutput;
    siw.hStdError = si->hStdError;
    // Without this flag the system would read the converted block as ANSI text.
    if (env != nullptr)
        flags |= win::CREATE_UNICODE_ENVIRONMENT;
    // CreateProcessAsUserW may write into the command line, so it gets the writable buffer of
    // wideCmd. The strings are locals that outlive the call.
    return win::CreateProcessAsUserW(token, nullptr, cmdLine != nullptr ? wideCmd.data() : nullptr, nullptr, nullptr,
                                     inherit, flags, env != nullptr ? static_cast<void*>(wideEnv.data()) : nullptr,
                                     cwd != nullptr ? wideCwd.c_str() : nullptr, &siw, pi);
}

} // namespace

win::BOOL createProcessAsUserContext_(win::HANDLE token, int useSession, char* cmdLine, win::DWORD flags, void* env,
                                      const char* cwd, win::STARTUPINFOA* si, win::BOOL inherit,
                                      win::PROCESS_INFORMATION* pi)
{
    if (useSession != 0) {
        // Growing the UTF-16 strings can throw; callers expect a BOOL and a last error, so an
        // exception is turned into those.
        try {
            return createInSession(token, cmdLine, flags, env, cwd, si, inherit, pi);
        } catch (...) {
            win::SetLastError(win::ERROR_NOT_ENOUGH_MEMORY);
            return win::FALSE_;
        }
    }
    return win::CreateProcessAsUserA(token, nullptr, cmdLine, nullptr, nullptr, inherit, flags, env, cwd, si, pi);
}

int userProfileFlag_() { return userProfileFlagBits; }

// privEnabled and the registered password service survive a reset; the other variables go back to
// their initial values, which must match those at their definitions.
void resetUserContext_()
{
    closeCurrentToken();
    // Closing the token does not end an impersonation already in force on the thread, so that has
    // to be dropped separately.
    win::RevertToSelf();
    lastUser[0] = '\0';
    hProfileInfo_ = nullptr;
    userProfileFlagBits = 3;
    logonSessionId = 0;
    logonType = 0;
}
