// Logons against the account store, logon tokens, impersonation, starts as
// another user, and user profiles.
#include "win/logon.h"
#include <atomic>
#include <cstring>
#include <grp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "win/accounts.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/security.h"
#include "win/statefile.h"
#include "win/token.h"
#include "win/tokenstamp.h"
#include "win/widechar.h"

namespace win {
namespace {

// Turns a user name and password from the account store into a token object behind a handle, and
// lets later calls use that token. LogonUserA finds the account, checks the password digest and
// fills the token; the other token calls look the handle up again to change, copy, impersonate or
// start a process with it. A logonType of 0 marks a token that no logon made, and both duplication
// and process start branch on it. The counters are shared by the whole process, while the
// impersonated token belongs to one thread. Loaded profiles are separate handle objects that
// record a directory path.
std::atomic<unsigned long> logonCalls{0};
std::atomic<unsigned long> profileCount{0};
std::atomic<DWORD> lastType{0};

// Used for new digests only. A stored digest carries its own count, so changing this value leaves
// existing digests checkable.
constexpr int digestIterations = 10000;
constexpr size_t saltBytes = 16;
constexpr size_t digestBytes = 32;

BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE_;
}

// Takes the password length with strlen, so the password must not be null; both callers test for
// that first. OpenSSL reports success as 1, hence the comparison.
bool pbkdf2(const char* password, const unsigned char* salt, size_t saltLen, int iterations, unsigned char* out,
            size_t outLen)
{
    return PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)), salt, static_cast<int>(saltLen),
                             iterations, EVP_sha256(), static_cast<int>(outLen), out) == 1;
}

// What a logon needs to know about an account before a token exists. uid and gid have a meaning
// only while hasIds is true.
struct logonAccount {
    sidBytes sid;
    std::string digest;
    bool hasIds = false;
    uint32_t uid = 0, gid = 0;
    std::vector<uint32_t> gids;
    std::string home, profile;
};

bool isThisComputer(LPCSTR domain)
{
    return domain == nullptr || domain[0] == '\0' || std::strcmp(domain, ".") == 0 ||
           sameText_(domain, computerName_());
}

// The account a logon names, or false when the store has no password for it.
bool findLogonAccount(const accountStore& store, const char* user, LPCSTR domain, logonAccount* acct)
{
    if (isThisComputer(domain)) {
        for (const auto& l : store.locals) {
            // A line with an empty host applies on every computer, and one with a host only on the
            // computer of that name. The first line that fits both host and user decides the
            // result.
            if ((!l.host.empty() && !sameText_(l.host, computerName_())) || !sameText_(l.name, user))
                continue;
            acct->digest = l.password;
            uint32_t uid;
            std::string home;
            // A line whose name is no user of this system still gives an account, with a SID built
            // from the line's rid and hasIds left false. A token made from it cannot start a
            // process: startAsTokenUser answers 1314.
            if (localUserByName_(l.name, &uid, &home)) {
                acct->sid = localUserSid_(uid);
                acct->hasIds = true;
                acct->uid = uid;
                acct->home = home;
                struct passwd pw{}, *res = nullptr;
                std::vector<char> buf(16384);
                // getpwuid_r returns 0 with a null result when there is no such entry, so both are
                // tested. The strings in pw point into buf, which therefore has to live until
                // getgrouplist has read pw_name.
                if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) {
                    acct->gid = pw.pw_gid;
                    gid_t list[256];
                    int n = 256;
                    // n goes in as the room in list and comes back as the number of groups found,
                    // which includes the primary group passed in.
                    if (::getgrouplist(pw.pw_name, pw.pw_gid, list, &n) >= 0)
                        for (int i = 0; i < n; i++)
                            acct->gids.push_back(list[i]);
                }
            } else {
                acct->sid = localUserSid_(l.rid);
            }
            return true;
        }
        // A name not found among the local lines is not tried against the domain accounts.
        return false;
    }
    for (const auto& a : store.accounts) {
        if (a.isGroup || !sameText_(a.domain, domain) || !sameText_(a.name, user))
            continue;
        for (const auto& d : store.domains) {
            if (!sameText_(d.name, a.domain))
                continue;
            acct->sid = d.sid;
            // Byte 1 of a SID counts its sub-authorities, so it goes up by one for the rid
            // appended below. A domain SID with 4 sub-authorities takes 8 + 4 * 4 = 24 bytes; the
            // user's has 5 and takes 28.
            acct->sid[1]++;
            const uint32_t rid = a.rid;
            acct->sid.insert(acct->sid.end(), reinterpret_cast<const BYTE*>(&rid),
                             reinterpret_cast<const BYTE*>(&rid) + sizeof rid);
        }
        acct->digest = a.password;
        acct->hasIds = true;
        // A domain account has no Linux user of its own here, so its rid serves as uid, gid and
        // sole group: rid 1105 gives 1105 for each.
        acct->uid = acct->gid = a.rid;
        acct->gids = {a.rid};
        acct->home = a.home;
        acct->profile = a.profile;
        // The SID stays empty when no domain entry bears the account's domain name, and the logon
        // then fails as for an unknown account.
        return !acct->sid.empty();
    }
    return false;
}

// Shares ownership of the token, so the impersonation outlasts a CloseHandle on the handle it came
// from.
thread_local std::shared_ptr<tokenObject> impersonated;

} // namespace

// Hands out the calling thread's own slot by reference, so a caller can replace the token as well
// as read it.
std::shared_ptr<tokenObject>& threadToken_() { return impersonated; }

std::string passwordDigest_(const char* password)
{
    if (password == nullptr)
        return "";
    unsigned char salt[saltBytes];
    unsigned char out[digestBytes];
    // The key is derived only after the salt was filled, so a failed random source cannot lead to
    // a digest with an undefined salt.
    if (RAND_bytes(salt, sizeof salt) != 1 || !pbkdf2(password, salt, sizeof salt, digestIterations, out, sizeof out))
        return "";
    // With 10000 iterations the text has 117 characters: 14 for the prefix, 5 and a "$" for the
    // count, 32 hex digits of salt, another "$" and 64 hex digits of digest.
    return "pbkdf2-sha256$" + std::to_string(digestIterations) + "$" + hexText(salt, sizeof salt) + "$" +
           hexText(out, sizeof out);
}

bool passwordMatches_(const std::string& digest, const char* password)
{
    const std::string head = "pbkdf2-sha256$";
    if (password == nullptr || digest.compare(0, head.size(), head) != 0)
        return false;
    // For a digest made by passwordDigest_ with 10000 iterations, a is 14, b is 19 and c is 52:
    // the salt runs from 20 to 51 and the digest from 53 to the end.
    size_t a = head.size(), b = digest.find('$', a);
    if (b == std::string::npos)
        return false;
    size_t c = digest.find('$', b + 1);
    if (c == std::string::npos)
        return false;
    std::string iterText = digest.substr(a, b - a);
    // Digits only and at most 7 of them, so std::stoi below can neither throw nor overflow; the
    // largest count is 9999999.
    if (iterText.empty() || iterText.size() > 7 || iterText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int iterations = std::stoi(iterText);
    std::vector<BYTE> salt, want;
    // An empty digest must be refused here, because comparing zero bytes would count as a match.
    // The limit of 64 is the size of the got buffer below.
    if (iterations < 1 || !hexBytes(std::string_view(digest).substr(b + 1, c - b - 1), &salt) ||
        !hexBytes(std::string_view(digest).substr(c + 1), &want) || salt.empty() || want.empty() || want.size() > 64)
        return false;
    unsigned char got[64];
    if (!pbkdf2(password, salt.data(), salt.size(), iterations, got, want.size()))
        return false;
    // Compares in a time that does not depend on where the bytes differ, which memcmp does not
    // promise.
    return CRYPTO_memcmp(got, want.data(), want.size()) == 0;
}

BOOL LogonUserA(LPCSTR user, LPCSTR domain, LPCSTR password, DWORD logonType, DWORD provider, HANDLE* token)
{
    // Counted before the arguments are checked, so refused calls and failed logons are included,
    // and lastType also keeps a type that was turned down.
    logonCalls++;
    lastType = logonType;
    if (user == nullptr || password == nullptr || token == nullptr || provider != LOGON32_PROVIDER_DEFAULT ||
        (logonType != LOGON32_LOGON_INTERACTIVE && logonType != LOGON32_LOGON_BATCH &&
         logonType != LOGON32_LOGON_SERVICE))
        return fail(ERROR_INVALID_PARAMETER);
    accountStore store;
    if (DWORD rc = loadAccountStore_(&store); rc != ERROR_SUCCESS)
        return fail(rc);
    logonAccount acct;
    // An unknown account and a wrong password give the same code, so the caller does not learn
    // which it was.
    if (!findLogonAccount(store, user, domain, &acct) || !passwordMatches_(acct.digest, password))
        return fail(ERROR_LOGON_FAILURE);
    std::shared_ptr<tokenObject> tok;
    try {
        tok = std::make_shared<tokenObject>();
        tok->user = acct.sid;
        // These two groups, Everyone and the built-in Users, go into every logon token, whether
        // the account is local or from a domain.
        tok->groups = {makeSid_(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}),
                       makeSid_(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS})};
        // Only an account of this computer has real Linux groups in gids. A domain account's gids
        // hold its rid, which must not be turned into a local group SID.
        if (acct.hasIds && isThisComputer(domain)) {
            for (uint32_t g : acct.gids)
                tok->groups.push_back(localGroupSid_(g));
            if (isAdminUid_(acct.uid))
                tok->groups.push_back(
                    makeSid_(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}));
        }
        tok->logonType = logonType;
        tok->hasIds = acct.hasIds;
        tok->uid = acct.uid;
        tok->gid = acct.gid;
        tok->gids = acct.gids;
        tok->home = acct.home;
        tok->profile = acct.profile;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    HANDLE h = insertHandle_(tok);
    if (h == nullptr)
        return FALSE_;
    *token = h;
    return TRUE_;
}

unsigned long logonUserCalls_() { return logonCalls.load(); }

DWORD lastLogonType_() { return lastType.load(); }

BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD length)
{
    auto tok = lookupHandleAs_<tokenObject>(token);
    if (!tok)
        return FALSE_;
    if (infoClass != TokenSessionId || info == nullptr || length < sizeof(DWORD))
        return fail(ERROR_INVALID_PARAMETER);
    // Tested after the arguments, so a wrong class or a short buffer gives 87 even to a caller
    // without the privilege.
    if (::geteuid() != 0)
        return fail(ERROR_PRIVILEGE_NOT_HELD);
    // Changes the object behind the handle, so a thread that impersonates this token sees the new
    // session id too. Tokens duplicated earlier are copies and keep theirs.
    tok->sessionId = *static_cast<DWORD*>(info);
    return TRUE_;
}

// The access, attributes, level and type arguments have no names because they have no effect:
// primary and impersonation tokens come out alike.
BOOL DuplicateTokenEx(HANDLE token, DWORD, LPSECURITY_ATTRIBUTES, SECURITY_IMPERSONATION_LEVEL, TOKEN_TYPE,
                      HANDLE* newToken)
{
    if (newToken == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    auto tok = lookupHandleAs_<tokenObject>(token);
    if (!tok)
        return FALSE_;
    std::shared_ptr<tokenObject> copy;
    try {
        copy = std::make_shared<tokenObject>(*tok);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    // A process token knows its identity from the process itself.
    if (!copy->hasIds && tok->logonType == 0) {
        // logonType stays 0 in the copy, so startAsTokenUser still makes a plain start with it.
        copy->hasIds = true;
        copy->uid = ::geteuid();
        copy->gid = ::getegid();
    }
    HANDLE h = insertHandle_(copy);
    if (h == nullptr)
        return FALSE_;
    *newToken = h;
    return TRUE_;
}

BOOL ImpersonateLoggedOnUser(HANDLE token)
{
    auto tok = lookupHandleAs_<tokenObject>(token);
    if (!tok)
        return FALSE_;
    // Takes the place of a token set earlier; there is no stack, so one RevertToSelf ends the
    // impersonation. A bad handle returns above and leaves the earlier token in force.
    impersonated = tok;
    threadTokenChanged_();
    return TRUE_;
}

// Ends either kind of impersonation of the calling thread: a logged-on user's
// token, or a named-pipe client's user.
BOOL RevertToSelf()
{
    impersonated.reset();
    setThreadTokenUser_(nullptr);
    return TRUE_;
}

namespace {

// The start as the token's user that both forms of CreateProcessAsUser make.
BOOL startAsTokenUser(HANDLE token, LPCSTR applicationName, LPSTR commandLine, BOOL inheritHandles,
                      DWORD creationFlags, void* environment, LPCSTR currentDirectory, STARTUPINFOA* startupInfo,
                      PROCESS_INFORMATION* pi)
{
    auto tok = lookupHandleAs_<tokenObject>(token);
    if (!tok)
        return FALSE_;
    // A plain start serves tokens that no logon made and a caller that is already the token's
    // user. Caller 1000 with a token for 1000 starts plainly, with one for 1001 gets 1314; caller
    // 0 goes on to switch ids, even for a token of uid 0, so that the child takes the token's
    // groups.
    if (tok->logonType == 0 || (tok->hasIds && tok->uid == ::geteuid() && ::geteuid() != 0))
        return createProcessAs_(nullptr, applicationName, commandLine, inheritHandles, creationFlags, environment,
                                currentDirectory, startupInfo, pi);
    if (::geteuid() != 0 || !tok->hasIds)
        return fail(ERROR_PRIVILEGE_NOT_HELD);
    childIds ids;
    try {
        ids.uid = tok->uid;
        ids.gid = tok->gid;
        ids.groups = tok->gids;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return createProcessAs_(&ids, applicationName, commandLine, inheritHandles, creationFlags, environment,
                            currentDirectory, startupInfo, pi);
}

// A UTF-16 text (null stays null) in the ANSI code page; false with the last error set.
bool narrowText(LPCWSTR text, std::string* out, bool* present)
{
    *present = text != nullptr;
    // present tells a null text from an empty one, since out is empty in both cases.
    out->clear();
    if (text == nullptr)
        return true;
    // The first call only measures. A length of -1 includes the closing NUL, so "abc" gives 4; the
    // second call fills 4 bytes and pop_back leaves 3.
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return false;
    out->resize(static_cast<size_t>(n));
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, out->data(), n, nullptr, nullptr) != n)
        return false;
    out->pop_back();  // the NUL the count took
    return true;
}

// A UTF-16 environment block (up to and with its closing 0 unit) as an ANSI block.
bool narrowBlock(const WCHAR* block, std::string* out)
{
    size_t units = 0;
    // Stops at the first two 0 units in a row, so the block must end that way. For "A=1", 0,
    // "B=2", 0, 0 it stops at 7, and adding the two zeros makes 9 units.
    while (block[units] != 0 || block[units + 1] != 0)
        units++;
    units += 2;
    if (units > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const int count = static_cast<int>(units);
    // The explicit count carries the conversion past the 0 units between the strings, where -1
    // would stop at the first.
    int n = WideCharToMultiByte(CP_ACP, 0, block, count, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return false;
    out->resize(static_cast<size_t>(n));
    return WideCharToMultiByte(CP_ACP, 0, block, count, out->data(), n, nullptr, nullptr) == n;
}

} // namespace

BOOL CreateProcessAsUserA(HANDLE token, LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES,
                          LPSECURITY_ATTRIBUTES, BOOL inheritHandles, DWORD creationFlags, void* environment,
                          LPCSTR currentDirectory, STARTUPINFOA* startupInfo, PROCESS_INFORMATION* pi)
{
    return startAsTokenUser(token, applicationName, commandLine, inheritHandles, creationFlags, environment,
                            currentDirectory, startupInfo, pi);
}

BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                          LPSECURITY_ATTRIBUTES, BOOL inheritHandles, DWORD creationFlags, void* environment,
                          LPCWSTR currentDirectory, STARTUPINFOW* startupInfo, PROCESS_INFORMATION* pi)
{
    if (startupInfo == nullptr || startupInfo->cb != sizeof(STARTUPINFOW))
        return fail(ERROR_INVALID_PARAMETER);
    try {
        // These strings own the memory that the narrow start-up information and arguments point
        // into, so they must live until startAsTokenUser returns.
        std::string app, cmd, cwd, desktop, title, env;
        bool hasApp, hasCmd, hasCwd, hasDesktop, hasTitle;
        if (!narrowText(applicationName, &app, &hasApp) || !narrowText(commandLine, &cmd, &hasCmd) ||
            !narrowText(currentDirectory, &cwd, &hasCwd) || !narrowText(startupInfo->lpDesktop, &desktop, &hasDesktop) ||
            !narrowText(startupInfo->lpTitle, &title, &hasTitle))
            return FALSE_;
        const bool wideEnv = environment != nullptr && (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0;
        if (wideEnv && !narrowBlock(static_cast<const WCHAR*>(environment), &env))
            return FALSE_;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.lpDesktop = hasDesktop ? desktop.data() : nullptr;
        si.lpTitle = hasTitle ? title.data() : nullptr;
        si.dwX = startupInfo->dwX;
        si.dwY = startupInfo->dwY;
        si.dwXSize = startupInfo->dwXSize;
        si.dwYSize = startupInfo->dwYSize;
        si.dwXCountChars = startupInfo->dwXCountChars;
        si.dwYCountChars = startupInfo->dwYCountChars;
        si.dwFillAttribute = startupInfo->dwFillAttribute;
        si.dwFlags = startupInfo->dwFlags;
        si.wShowWindow = startupInfo->wShowWindow;
        si.hStdInput = startupInfo->hStdInput;
        si.hStdOutput = startupInfo->hStdOutput;
        si.hStdError = startupInfo->hStdError;
        // The flag is cleared because a wide block has been converted by now. The command line
        // passed on is a copy, so a change made to it does not reach the caller's buffer.
        return startAsTokenUser(token, hasApp ? app.c_str() : nullptr, hasCmd ? cmd.data() : nullptr, inheritHandles,
                                creationFlags & ~CREATE_UNICODE_ENVIRONMENT,
                                wideEnv ? static_cast<void*>(env.data()) : environment, hasCwd ? cwd.c_str() : nullptr,
                                &si, pi);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

// ---- Profiles ----

namespace {
// Derives from kernelObject so that a loaded profile can sit behind a handle like a token. It
// offers no descriptor to wait on and cannot be acquired.
struct profileObject : kernelObject {
    std::string path;
    int waitFd() override { return -1; }
    bool tryAcquire() override { return false; }
};
} // namespace

BOOL LoadUserProfileA(HANDLE token, PROFILEINFOA* profile)
{
    if (profile == nullptr || profile->dwSize != sizeof(PROFILEINFOA))
        return fail(ERROR_INVALID_PARAMETER);
    auto tok = lookupHandleAs_<tokenObject>(token);
    if (!tok)
        return FALSE_;
    // An empty path counts as none given and falls back to the token's home directory.
    std::string path = profile->lpProfilePath != nullptr && profile->lpProfilePath[0] != '\0'
                           ? std::string(profile->lpProfilePath)
                           : tok->home;
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(ERROR_FILE_NOT_FOUND);
    std::shared_ptr<profileObject> obj;
    try {
        obj = std::make_shared<profileObject>();
        obj->path = path;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    HANDLE h = insertHandle_(obj);
    if (h == nullptr)
        return FALSE_;
    // Written only once the handle exists, so a failed load leaves the caller's structure and the
    // count as they were.
    profile->hProfile = h;
    profileCount++;
    return TRUE_;
}

BOOL UnloadUserProfile(HANDLE token, HANDLE profile)
{
    // Both handles are checked before anything changes, so passing a token as the profile fails
    // and leaves the count alone.
    if (!lookupHandleAs_<tokenObject>(token) || !lookupHandleAs_<profileObject>(profile))
        return FALSE_;
    CloseHandle(profile);
    profileCount--;
    return TRUE_;
}

unsigned long loadedProfiles_() { return profileCount.load(); }

} // namespace win
