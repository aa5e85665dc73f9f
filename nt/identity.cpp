// Cluster user names from Windows accounts and back, the identity library and
// the user cache.
#include "nt/identity.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/env.h"
#include "base/util/hash.h"
#include "base/util/mbtext.h"
#include "base/util/numutil.h"
#include "base/util/strutil.h"
#include "nt/posix.h"
#include "nt/secdesc.h"
#include "win/accounts.h"
#include "win/createprocess.h"
#include "win/filehandle.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/library.h"
#include "win/system.h"
#include "win/tokenstamp.h"

// Turns Windows accounts into cluster user names and back, through built-in account look-ups or
// through a library loaded at run time. The public operations first pass checkIdLib_, which fills
// this table on first use, then call through it and turn a non-zero return into zrerrno and -1.
// ZOR_USER_DOMAIN ties the two directions together: a listed domain is dropped when a name is made
// and put back when a bare name is split. The caller's own name is kept in memos per thread, while
// user records go into a table shared by the process.
idLibTable idLibOps = {};

namespace {

// Account and domain names of the built-in operations.
constexpr int nameLen = 40;
// Computer names (the layer's longest, not the 15 characters of NetBIOS).
constexpr int computerLen = static_cast<int>(win::MAX_COMPUTERNAME_LENGTH) + 1;
// sizeof of this array counts the closing null, and initIdLib relies on that when it sizes the
// path.
constexpr char idLibName[] = "vakid.so";
// strtok_r treats a run of these as one separator, so "A:: B" gives the two entries A and B and no
// empty one.
constexpr char listSeparators[] = ": \t";

// While this is 1, composeZORUser writes DOMAIN\account even for a listed domain. It is one of the
// inputs cachedGetZORUser compares, so a change takes effect on the next call.
int keepDomain4BaseCmd = 0;

bool trace() { return (zrDebugClass & LC_TRACE) != 0; }

bool computerName(char* buf, int size)
{
    win::DWORD n = static_cast<win::DWORD>(size);
    return win::GetComputerNameA(buf, &n) != 0;
}

// 1 when `name` is one of the entries of ZOR_USER_DOMAIN (any case).
int isDomainListed_(const char* name)
{
    if (name == nullptr)
        return 0;
    const char* list = idConfigValue_("ZOR_USER_DOMAIN");
    if (list == nullptr)
        return 0;
    // strtok_r writes nulls into the text it splits, so the walk needs a private copy; the
    // configuration value must stay whole for the next reader.
    char* copy = strdup(list);
    if (copy == nullptr) {
        zr_syslog(LOG_ERR, "No enough memory.\n");
        return 0;
    }
    int found = 0;
    char* save = nullptr;
    for (char* e = strtok_r(copy, listSeparators, &save); e != nullptr && !found;
         e = strtok_r(nullptr, listSeparators, &save))
        found = strcasecmp(e, name) == 0;
    std::free(copy);
    return found;
}

// The steps of the built-in operations return 0, or -1 with zrerrno set; the
// built-in operations themselves return the error number (an identity library's
// convention), which the public operations put into zrerrno.

// Sets zrerrno to `err` and gives a step's failure result.
int failWith(int err)
{
    // Setting the error and returning -1 in one expression lets the steps below fail in a single
    // return statement.
    zrerrno = err;
    return -1;
}

// The cluster user name of an account: the bare account when its domain is
// listed (and the domain is not to be kept), else DOMAIN\account. 0, or -1 with
// zrerrno 3 when `buf` is too small.
int composeZORUser(const char* account, const char* domain, char* buf, int len)
{
    // The size checks count the closing null and, in the long form, the backslash. For alice in
    // CORP the bare form needs 5 + 1 = 6 bytes and CORP\alice needs 5 + 4 + 2 = 11. A buffer that
    // is too small is left untouched, so a name is never cut short.
    size_t alen = std::strlen(account), dlen = std::strlen(domain);
    if (!keepDomain4BaseCmd && isDomainListed_(domain)) {
        if (static_cast<size_t>(len) < alen + 1)
            return failWith(ZRE_BAD_ARGS);
        std::memcpy(buf, account, alen + 1);
    } else {
        if (static_cast<size_t>(len) < alen + dlen + 2)
            return failWith(ZRE_BAD_ARGS);
        std::snprintf(buf, static_cast<size_t>(len), "%s\\%s", domain, account);
    }
    upperCaseDomain_(buf);
    return 0;
}

// The token user record (heap, caller frees) of an open token: 0, or -1 with
// zrerrno 86 (the token cannot be read) or 23.
int getTokenUser_(win::HANDLE token, win::TOKEN_USER** out)
{
    win::DWORD size = 0;
    // The call without a buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER and leave the
    // needed size behind. Success, or another error, means there is no usable size, so both count
    // as failure.
    if (win::GetTokenInformation(token, win::TokenUser, nullptr, 0, &size) ||
        win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER)
        return failWith(ZRE_MISC_SYS);
    // The SID that User.Sid points to lies in this same block behind the structure. One free
    // therefore releases both, and the SID must not be used after it.
    auto* tu = static_cast<win::TOKEN_USER*>(std::malloc(size));
    if (tu == nullptr)
        return failWith(ZRE_NO_MEM);
    if (!win::GetTokenInformation(token, win::TokenUser, tu, size, &size)) {
        std::free(tu);
        return failWith(ZRE_MISC_SYS);
    }
    *out = tu;
    return 0;
}

// The caller's token: the process token, or the thread's when the process token
// is refused; a process running as LocalSystem takes its thread's token when the
// thread has one (unless ZOR_WIN_USE_THREAD_TOKEN says otherwise). 0, or -1
// with zrerrno 86.
int getUserToken_(win::HANDLE* token)
{
    // The thread's token is tried here just when access to the process token is denied; other
    // errors end the call. TRUE_ asks for the access check to be made as the process and not as
    // the user the thread is impersonating.
    if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_READ, token)) {
        if (win::GetLastError() == win::ERROR_ACCESS_DENIED &&
            win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_READ, win::TRUE_, token))
            return 0;
        return failWith(ZRE_MISC_SYS);
    }
    const char* useThread = idConfigValue_("ZOR_WIN_USE_THREAD_TOKEN");
    // An unset value counts as "Y". With another value the process token is kept, even for
    // LocalSystem.
    if (useThread == nullptr || strcasecmp(useThread, "Y") == 0) {
        win::TOKEN_USER* tu = nullptr;
        if (getTokenUser_(*token, &tu) != 0) {
            win::CloseHandle(*token);
            return failWith(ZRE_MISC_SYS);
        }
        win::PSID sid = tu->User.Sid;
        // LocalSystem is S-1-5-18, so its first sub-authority is compared with that RID. The count
        // is tested first because a SID may have no sub-authorities. The answer is taken before
        // the free, since sid points into tu.
        bool system = *win::GetSidSubAuthorityCount(sid) >= 1 &&
                      *win::GetSidSubAuthority(sid, 0) == win::SECURITY_LOCAL_SYSTEM_RID;
        std::free(tu);
        win::HANDLE threadToken = nullptr;
        // A thread that impersonates nobody has no token; the process token then stays in place
        // and the call still succeeds. When there is one, the process token is closed before it is
        // replaced, so the caller has exactly one handle to close.
        if (system && win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_READ, win::TRUE_, &threadToken)) {
            win::CloseHandle(*token);
            *token = threadToken;
        }
    }
    return 0;
}

// The SID of an account name (heap, caller frees), with the look-up's size
// protocol: ask for the sizes first, then look up into buffers of that size.
// 0, or -1 with zrerrno 83 (the sizing call found the account), 86, 23 or 29
// (the account is not found).
int getAccountSid_(const char* name, win::PSID* out, win::SID_NAME_USE* use)
{
    // Both sizes start at 0 and both buffers are null, so the first look-up can do no more than
    // report sizes. A success there breaks the protocol and is reported as an internal error.
    win::DWORD sidSize = 0, domainSize = 0;
    char domain[nameLen];
    if (win::LookupAccountNameA(nullptr, name, nullptr, &sidSize, nullptr, &domainSize, use))
        return failWith(ZRE_INTERNAL);
    if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER)
        return failWith(ZRE_MISC_SYS);
    win::PSID sid = std::malloc(sidSize);
    if (sid == nullptr)
        return failWith(ZRE_NO_MEM);
    // The size reported by the first call is replaced by that of the fixed buffer. The look-up has
    // to put the domain name somewhere, but the text itself is dropped.
    domainSize = sizeof domain;
    if (!win::LookupAccountNameA(nullptr, name, sid, &sidSize, domain, &domainSize, use)) {
        std::free(sid);
        return failWith(ZRE_BADUSER);
    }
    *out = sid;
    return 0;
}

// The SID of a domain ("." is this computer): 0, or -1 with zrerrno 86 (no
// computer name), 83 (the name is no domain) or getAccountSid_'s error.
int getDomainSid_(const char* domain, win::PSID* out)
{
    // Declared outside the branch because domain may point into it until the look-up below is
    // done.
    char comp[computerLen];
    if (std::strcmp(domain, ".") == 0) {
        if (!computerName(comp, sizeof comp))
            return failWith(ZRE_MISC_SYS);
        domain = comp;
    }
    win::SID_NAME_USE use;
    if (getAccountSid_(domain, out, &use) != 0)
        return -1;
    // The look-up also accepts users and groups, whose SIDs would be a wrong base for adding a
    // user's RID. The SID is freed here although *out still holds its address, so callers must
    // test the result before they touch *out.
    if (use != win::SidTypeDomain) {
        std::free(*out);
        return failWith(ZRE_INTERNAL);
    }
    return 0;
}

// The first entry of ZOR_USER_DOMAIN under which `name` is an existing account
// ("." standing for this computer), into `out`; false when there is none.
bool findUserDomain_(const char* name, char* out, size_t outSize)
{
    const char* list = idConfigValue_("ZOR_USER_DOMAIN");
    if (list == nullptr)
        return false;
    char* copy = strdup(list);
    if (copy == nullptr) {
        zr_syslog(LOG_ERR, "No enough memory.\n");
        return false;
    }
    bool found = false;
    char* save = nullptr;
    // The order of the list decides when an account exists in several domains, because the walk
    // stops at the first hit. With the list "CORP:." and a bob known just to this computer,
    // CORP\bob fails, the computer's own bob is found and out receives ".".
    for (char* e = strtok_r(copy, listSeparators, &save); e != nullptr && !found;
         e = strtok_r(nullptr, listSeparators, &save)) {
        char comp[computerLen];
        const char* domain = e;
        if (std::strcmp(e, ".") == 0) {
            if (!computerName(comp, sizeof comp))
                continue;
            domain = comp;
        }
        char full[80];
        int n = std::snprintf(full, sizeof full, "%s\\%s", domain, name);
        if (n < 0 || n >= static_cast<int>(sizeof full))
            break;
        alignas(8) win::BYTE sid[win::SECURITY_MAX_SID_SIZE];
        char refDomain[256];
        win::DWORD sidSize = sizeof sid, domainSize = sizeof refDomain;
        win::SID_NAME_USE use;
        // The SID and the referenced domain are thrown away; the look-up serves as a test of
        // existence. The entry is copied as it was written, so "." stays "." and agrees with the
        // form defGetZORUser puts into ZOR_EXECUTE_DOMAIN.
        if (win::LookupAccountNameA(nullptr, full, sid, &sidSize, refDomain, &domainSize, &use) &&
            std::strlen(e) < outSize) {
            std::snprintf(out, outSize, "%s", e);
            found = true;
        }
    }
    std::free(copy);
    return found;
}

// ---- The built-in operations: 0, or a library error number ----

int defGetZORUser(char* buf, int len)
{
    static const char fname[] = "defGetZORUser";
    if (buf == nullptr || len <= 0)
        return ZRE_BAD_ARGS;
    // Emptied before the first step that can fail, so the caller finds an empty text when the
    // token or the account cannot be read.
    buf[0] = '\0';
    win::HANDLE token = nullptr;
    int rc = getUserToken_(&token);
    if (rc != 0)
        return ZRE_MISC_SYS;
    win::TOKEN_USER* tu = nullptr;
    rc = getTokenUser_(token, &tu);
    // The user record is a copy on the heap and no longer depends on the token, so the handle can
    // go before the result is even tested.
    win::CloseHandle(token);
    if (rc != 0)
        return ZRE_MISC_SYS;
    char comp[computerLen];
    if (!computerName(comp, sizeof comp)) {
        std::free(tu);
        return ZRE_INTERNAL;
    }
    char account[nameLen], domain[nameLen];
    win::DWORD accountSize = sizeof account, domainSize = sizeof domain;
    win::SID_NAME_USE use;
    bool found = win::LookupAccountSidA(nullptr, tu->User.Sid, account, &accountSize, domain, &domainSize, &use);
    std::free(tu);
    if (!found)
        return ZRE_MISC_SYS;
    // An account of this computer gets the domain ".", so a local name does not depend on what the
    // computer is called and can be matched by a "." in ZOR_USER_DOMAIN.
    if (strcasecmp(domain, comp) == 0)
        std::snprintf(domain, sizeof domain, "%s", ".");
    // A side effect other code here depends on: defGetOSUserName reads this variable to find the
    // domain of a bare name. It is set before the name is composed, so it changes even when buf
    // then proves too small.
    putEnv("ZOR_EXECUTE_DOMAIN", domain);
    const char* map = std::getenv("ZOR_ACCOUNT_MAP");
    // The first five characters decide, in any case, so "LOWER" works too. The account alone is
    // lowered here, not the domain.
    if (map != nullptr && strncasecmp(map, "lower", 5) == 0)
        strToLower_(account);
    rc = composeZORUser(account, domain, buf, len) == 0 ? 0 : zrerrno;
    if (trace()) {
        const char* exec = std::getenv("ZOR_EXECUTE_DOMAIN");
        zr_syslog(LOG_DEBUG, "keepDomain4BaseCmd=%d", keepDomain4BaseCmd);
        zr_syslog(LOG_DEBUG, "%s ZOR_EXECUTE_DOMAIN=%s", fname, exec != nullptr ? exec : "not defined");
        zr_syslog(LOG_DEBUG, "%s(win) zorUserName is %s ", fname, buf);
    }
    return rc;
}

// Pure text work: no account is looked up, so a name that exists nowhere is composed as well. buf
// is emptied before the names are tested, which leaves an empty text after a null argument.
int defGetZORUserByName(const char* osUser, const char* domain, char* buf, int len)
{
    if (buf == nullptr || len <= 0)
        return ZRE_BAD_ARGS;
    buf[0] = '\0';
    if (domain == nullptr || osUser == nullptr)
        return ZRE_BAD_ARGS;
    return composeZORUser(osUser, domain, buf, len) == 0 ? 0 : zrerrno;
}

// A uid is the last sub-authority of a user's SID. The listed domains are tried in order: the uid
// is appended to the domain's SID and the result is looked up, and the first account found whose
// name fits buf wins. The same uid can exist in several domains, so the order of ZOR_USER_DOMAIN
// matters.
int defGetZORUserByUid(int32_t uid, char* buf, int len)
{
    if (buf == nullptr || len <= 0)
        return ZRE_BAD_ARGS;
    buf[0] = '\0';
    const char* list = idConfigValue_("ZOR_USER_DOMAIN");
    if (list == nullptr)
        return ZRE_BAD_ARGS;
    char* copy = strdup(list);
    if (copy == nullptr) {
        zr_syslog(LOG_ERR, "No enough memory.\n");
        return ZRE_NO_MEMORY;
    }
    // Stays the answer when no entry yields a name. Domains that cannot be resolved and SIDs
    // without an account just move the walk on, while the breaks below mark failures that end it.
    int result = ZRE_BAD_ARGS;
    char* save = nullptr;
    for (char* e = strtok_r(copy, listSeparators, &save); e != nullptr; e = strtok_r(nullptr, listSeparators, &save)) {
        win::PSID domainSid = nullptr;
        if (getDomainSid_(e, &domainSid) != 0)
            continue;
        int count = *win::GetSidSubAuthorityCount(domainSid);
        // A SID built by AllocateAndInitializeSid has at most 8 sub-authorities and one place is
        // needed for the uid, so the domain may bring 1 to 7.
        if (count < 1 || count > 7) {
            std::free(domainSid);
            result = ZRE_INTERNAL;
            break;
        }
        win::DWORD subs[8] = {};
        for (int i = 0; i < count; i++)
            subs[i] = *win::GetSidSubAuthority(domainSid, static_cast<win::DWORD>(i));
        // For a domain S-1-5-21-10-20-30 count is 4 and subs holds 21, 10, 20, 30. Uid 1001 goes
        // into subs[4], and passing count + 1 = 5 makes S-1-5-21-10-20-30-1001. The cast restores
        // a RID above 2147483647 that defGetOSUid returned as a negative number.
        subs[count] = static_cast<win::DWORD>(uid);
        win::PSID userSid = nullptr;
        bool made = win::AllocateAndInitializeSid(win::GetSidIdentifierAuthority(domainSid),
                                                  static_cast<win::BYTE>(count + 1), subs[0], subs[1], subs[2],
                                                  subs[3], subs[4], subs[5], subs[6], subs[7], &userSid);
        // The identifier authority passed above points into domainSid, so this free has to come
        // after the new SID is made.
        std::free(domainSid);
        if (!made) {
            result = ZRE_MISC_SYS;
            break;
        }
        char account[nameLen], domain[nameLen];
        win::DWORD accountSize = sizeof account, domainSize = sizeof domain;
        win::SID_NAME_USE use;
        bool found = win::LookupAccountSidA(nullptr, userSid, account, &accountSize, domain, &domainSize, &use);
        // Memory from AllocateAndInitializeSid goes back through FreeSid; the domain's SID came
        // from malloc and goes through free.
        win::FreeSid(userSid);
        if (!found)
            continue;
        char comp[computerLen];
        if (!computerName(comp, sizeof comp)) {
            result = ZRE_MISC_SYS;
            break;
        }
        if (strcasecmp(domain, comp) == 0)
            std::snprintf(domain, sizeof domain, "%s", ".");
        if (defGetZORUserByName(account, domain, buf, len) == 0) {
            result = 0;
            break;
        }
    }
    std::free(copy);
    return result;
}

// Splits at the backslash when there is one, without asking whether the domain or the account
// exists. A bare name takes its domain from ZOR_EXECUTE_DOMAIN or, failing that, from a search of
// the listed domains. On success both texts are complete, never truncated to fit the caller's
// buffers.
int defGetOSUserName(const char* name, char* osUser, int osUserLen, char* domain, int domainLen)
{
    static const char fname[] = "defGetOSUserName";
    // Each output is cleared by itself before the arguments are judged, so a call that fails
    // because of one bad buffer still leaves the other one empty.
    if (osUser != nullptr && osUserLen > 0)
        osUser[0] = '\0';
    if (domain != nullptr && domainLen > 0)
        domain[0] = '\0';
    if (name == nullptr || osUser == nullptr || domain == nullptr || osUserLen <= 0 || domainLen <= 0)
        return ZRE_BAD_ARGS;
    const char* bs = mbStrchr_(name, '\\');
    if (bs != nullptr) {
        size_t dlen = static_cast<size_t>(bs - name), alen = std::strlen(bs + 1);
        if (static_cast<size_t>(domainLen) < dlen + 1 || static_cast<size_t>(osUserLen) < alen + 1)
            return ZRE_BAD_ARGS;
        // "\bob" and "CORP\" have an empty half and name no user. The sizes are tested first, so a
        // buffer that is too small is reported ahead of this.
        if (dlen == 0 || alen == 0)
            return ZRE_BADUSER;
        std::memcpy(domain, name, dlen);
        domain[dlen] = '\0';
        std::memcpy(osUser, bs + 1, alen + 1);
    } else {
        // composeZORUser drops a domain just when it is listed, so without a list a bare name
        // cannot be traced back to a domain.
        if (idConfigValue_("ZOR_USER_DOMAIN") == nullptr)
            return ZRE_BADUSER;
        const char* exec = std::getenv("ZOR_EXECUTE_DOMAIN");
        char found[256];
        // The domain of the running user is preferred and costs no look-up, but it must be listed.
        // With ZOR_EXECUTE_DOMAIN and the list both CORP, "alice" gives CORP and alice at once,
        // whether or not that account exists.
        if (exec != nullptr && isDomainListed_(exec))
            std::snprintf(found, sizeof found, "%s", exec);
        else if (!findUserDomain_(name, found, sizeof found))
            return ZRE_BADUSER;
        size_t dlen = std::strlen(found), alen = std::strlen(name);
        if (static_cast<size_t>(domainLen) < dlen + 1 || static_cast<size_t>(osUserLen) < alen + 1)
            return ZRE_BAD_ARGS;
        std::memcpy(domain, found, dlen + 1);
        std::memcpy(osUser, name, alen + 1);
    }
    if (trace()) {
        const char* exec = std::getenv("ZOR_EXECUTE_DOMAIN");
        zr_syslog(LOG_DEBUG, "%s zorusername=%s", fname, name);
        zr_syslog(LOG_DEBUG, "%s ZOR_EXECUTE_DOMAIN=%s", fname, exec != nullptr ? exec : "not defined");
        zr_syslog(LOG_DEBUG, "%s osUserName is %s and domainName is %s  ", fname, osUser, domain);
    }
    return 0;
}

// The reverse of defGetZORUserByUid: the name is split, the account's SID looked up and its last
// sub-authority returned. *uid is -1 after a failure, and a null name is refused by
// defGetOSUserName.
int defGetOSUid(const char* name, int32_t* uid)
{
    if (uid == nullptr)
        return ZRE_BAD_ARGS;
    *uid = -1;
    char account[nameLen], domain[nameLen];
    int rc = defGetOSUserName(name, account, sizeof account, domain, sizeof domain);
    if (rc != 0)
        return rc;
    win::PSID sid = GetSIDUser(account, domain);
    if (sid == nullptr)
        return ZRE_BADUSER;
    // Sub-authorities are counted from 0, so S-1-5-21-10-20-30-1001 has a count of 5 and its uid
    // 1001 at index 4. A count of 0 would make count - 1 wrap round and is turned away first.
    win::BYTE count = *win::GetSidSubAuthorityCount(sid);
    if (count == 0) {
        std::free(sid);
        return ZRE_BADUSER;
    }
    *uid = static_cast<int32_t>(*win::GetSidSubAuthority(sid, count - 1u));
    std::free(sid);
    return 0;
}

// getZORUser_ compares its table entry with defGetZORUser to decide whether the memo may answer,
// so that entry must be the function itself and not a wrapper.
void setDefaultIdOps_()
{
    idLibOps.getZORUser_ = defGetZORUser;
    idLibOps.getZORUserByName_ = defGetZORUserByName;
    idLibOps.getZORUserByUid_ = defGetZORUserByUid;
    idLibOps.getOSUserName_ = defGetOSUserName;
    idLibOps.getOSUid_ = defGetOSUid;
}

// Lasting for the process: loaded is already 1, so initIdLib is not run again and checkIdLib_
// refuses the calls that follow. Clearing the pointers ensures that no entry leads into a library
// about to be freed.
void markUnusable()
{
    idLibOps.failed = 1;
    idLibOps.getZORUser_ = nullptr;
    idLibOps.getZORUserByName_ = nullptr;
    idLibOps.getZORUserByUid_ = nullptr;
    idLibOps.getOSUserName_ = nullptr;
    idLibOps.getOSUid_ = nullptr;
}

// Whether the opened library file may be trusted: owned by the Administrators,
// with an access list, and writable by nobody but its owner.
bool libraryFileTrusted(const char* fname, const char* path, win::HANDLE file)
{
    if (win::GetFileType(file) != win::FILE_TYPE_DISK) {
        zr_syslog(LOG_WARNING, "%s: Library %s is not a regular file.", fname, path);
        return false;
    }
    // The descriptor is read through the open handle and not by path, so it belongs to the file
    // that will be loaded even if the path is changed meanwhile.
    secDescInfo* sd = getZRSecurityDescriptor(nullptr, file, secObjKernel);
    if (sd == nullptr) {
        zr_syslog(LOG_ERR, "getZRSecurityDescriptor failed.");
        return false;
    }
    bool ok = true;
    char admin[40] = "";
    // The group's name is looked up because it differs with the language of Windows. When it
    // cannot be found the library is refused, just as with a different owner.
    if (!getAdminGroupName_(admin) || admin[0] == '\0' || strcasecmp(sd->owner, admin) != 0) {
        zr_syslog(LOG_WARNING, "%s: Library %s is owned by %s, it must be owned by admin.", fname, path, sd->owner);
        ok = false;
    } else if (sd->aceCount == -1) {
        zr_syslog(LOG_WARNING, "%s: WARNING: Library %s allow all access.", fname, path);
        ok = false;
    } else {
        // The first entry that gives write access to a name other than the owner ends the loop. An
        // access list without entries passes, as there is nobody in it who could write.
        for (int i = 0; i < sd->aceCount && ok; i++) {
            if ((sd->aces[i].mask & win::FILE_WRITE_DATA) != 0 && strcasecmp(sd->aces[i].name, sd->owner) != 0) {
                zr_syslog(LOG_WARNING, "%s: WARNING: others has write permission to Library %s.", fname, path);
                ok = false;
            }
        }
    }
    freeZRSecurityDescriptor(sd);
    return ok;
}

// Tries the identity library once a process. The file is opened without
// following a link, checked through the open handle and loaded from that same
// handle, so the file checked is the file loaded.
void initIdLib()
{
    static const char fname[] = "initIdLib";
    // Set before anything is tried, so whichever way this ends, later calls keep that outcome and
    // do not try again.
    idLibOps.loaded = 1;
    const char* dir = idConfigValue_("ZOR_SERVERDIR");
    if (dir == nullptr) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: No id library found, using defaults", fname);
        setDefaultIdOps_();
        return;
    }
    // Room for the directory, the slash and the name with its null: "/srv" gives 4 + 9 + 1 = 14,
    // which is the 13 characters of /srv/vakid.so and the null.
    size_t size = std::strlen(dir) + sizeof idLibName + 1;
    char* path = static_cast<char*>(std::malloc(size));
    if (path == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        markUnusable();
        return;
    }
    std::snprintf(path, size, "%s/%s", dir, idLibName);
    win::HANDLE file = win::CreateFileA(path, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING,
                                        win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == win::INVALID_HANDLE_VALUE) {
        // A link in place of the file makes the identity operations unusable, while a file that is
        // missing or cannot be opened leads to the built-in ones. Having no library is a normal
        // setup; a link is treated as a wrong one.
        if (win::GetLastError() == win::ERROR_CANT_RESOLVE_FILENAME) {
            zr_syslog(LOG_WARNING, "%s: Library %s is a symbolic link, it must be a file owned by admin.", fname,
                      path);
            markUnusable();
        } else {
            if ((zrDebugClass & (LC_EXEC | LC_TRACE)) != 0)
                zr_syslog(LOG_DEBUG, "%s: %s() failed, %m.", fname, "open");
            if (trace())
                zr_syslog(LOG_DEBUG, "%s: No id library loaded (%k), using defaults", fname);
            setDefaultIdOps_();
        }
        std::free(path);
        return;
    }
    if (!libraryFileTrusted(fname, path, file)) {
        markUnusable();
        win::CloseHandle(file);
        std::free(path);
        return;
    }
    if (trace())
        zr_syslog(LOG_DEBUG, "%s: Loading library from path %s", fname, path);
    win::HMODULE lib = win::loadLibraryFromFile_(file);
    win::CloseHandle(file);
    // A file that passed the checks but does not load falls back to the built-in operations. One
    // that loads but lacks a symbol, below, does not.
    if (lib == nullptr) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: No id library loaded (%k), using defaults", fname);
        setDefaultIdOps_();
        std::free(path);
        return;
    }
    static const char* const exports[] = {"getZORUser_", "getZORUserByName_", "getZORUserByUid_", "getOSUserName_",
                                          "getOSUid_"};
    win::FARPROC procs[5] = {};
    // All five addresses are collected before the table is touched, so it never mixes library
    // functions with built-in ones.
    for (int i = 0; i < 5; i++) {
        procs[i] = win::GetProcAddress(lib, exports[i]);
        if (procs[i] == nullptr) {
            zr_syslog(LOG_ERR, "%s: Error loading symbol %s from library %s: %k", fname, exports[i], path);
            markUnusable();
            win::FreeLibrary(lib);
            std::free(path);
            return;
        }
    }
    // The handle is kept and the library stays loaded, because the table's pointers lead into its
    // code.
    idLibOps.handle = lib;
    idLibOps.getZORUser_ = reinterpret_cast<getZORUserFn>(procs[0]);
    idLibOps.getZORUserByName_ = reinterpret_cast<getZORUserByNameFn>(procs[1]);
    idLibOps.getZORUserByUid_ = reinterpret_cast<getZORUserByUidFn>(procs[2]);
    idLibOps.getOSUserName_ = reinterpret_cast<getOSUserNameFn>(procs[3]);
    idLibOps.getOSUid_ = reinterpret_cast<getOSUidFn>(procs[4]);
    std::free(path);
}

// Must come before each use of the table: until it has run, the pointers are null, and after a
// failure they are null again.
int checkIdLib_()
{
    if (!idLibOps.loaded)
        initIdLib();
    if (idLibOps.failed) {
        zrerrno = ZRE_INTERNAL;
        return -1;
    }
    return 0;
}

// The operations behind the table return an error number, the public ones 0 or -1 with zrerrno. A
// success leaves an earlier zrerrno as it was.
int dispatchResult(int rc)
{
    if (rc != 0) {
        zrerrno = rc;
        return -1;
    }
    return 0;
}

// ---- The user cache ----

struct userCacheEntry {
    int32_t stamp;       // seconds since 1970 of the last look-up
    zr::passwd* user;    // name, uid and gid of the record found; null for a miss
};

// Filled by getpwzoruserEnh, which also creates it on first use. Entries are refreshed in place
// and are not removed, so the table grows with the number of different names asked for, including
// unknown ones.
hTab userCache;
bool userCacheReady = false;

int32_t nowSeconds()
{
    zr::timeval tv{};
    zr::gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

// Frees the name and the record and nothing else, because updateUserCacheEntry fills in no other
// pointer. A further text field copied there would have to be freed here too.
void freeCachedUser_(zr::passwd* user)
{
    if (user != nullptr) {
        std::free(user->pw_name);
        std::free(user);
    }
}

// Stores a copy of a found record, or turns the entry into a miss when result is null. An existing
// record is overwritten in place, so a pointer getpwzoruserEnh gave out earlier shows the new
// values after a refresh; once the entry becomes a miss, that pointer is dead.
int updateUserCacheEntry(userCacheEntry* data, const zr::passwd* result)
{
    static const char fname[] = "updateUserCacheEntry";
    if (data == nullptr)
        return ZRE_BAD_ARGS;
    if (result != nullptr) {
        if (data->user == nullptr) {
            data->user = static_cast<zr::passwd*>(std::calloc(1, sizeof(zr::passwd)));
            if (data->user == nullptr) {
                zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
                return ZRE_NO_MEMORY;
            }
        }
        // A record fresh from calloc has a null name here, which free accepts.
        std::free(data->user->pw_name);
        data->user->pw_name = putstr_(result->pw_name);
        data->user->pw_uid = result->pw_uid;
        data->user->pw_gid = result->pw_gid;
    } else {
        freeCachedUser_(data->user);
        data->user = nullptr;
    }
    // Misses are stamped too, since they have a lifetime of their own. When memory ran out above,
    // the old stamp stays and the entry is not taken for fresh.
    data->stamp = nowSeconds();
    return 0;
}

// Initialised by a constant, so it already has its value when the initialiser of registeredAtLoad
// sets it to true; it cannot be reset afterwards.
bool installed = false;

// Exists for its initialiser: the comma expression runs installIdentityOps_ while the program is
// loading and then yields true.
const bool registeredAtLoad = (installIdentityOps_(), true);

} // namespace

// ---- Public operations ----

const char* idConfigValue_(const char* key)
{
    return confValueOrEnv_(key);
}

namespace {

// The calling thread's cluster user name from the built-in operation, kept with
// what it was made from: the user of the caller's token, the account-name
// switches, the stand-in state root (home of the account store) and the identity
// epoch (zr::dropIdentityCache_). The inputs are compared where they are, so a
// call that finds them unchanged allocates nothing.
// Inputs: ZOR_ACCOUNT_MAP, ZOR_USER_DOMAIN (environment and row),
// ZRQ_UPPERCASE_DOMAIN_NAME (environment and row), ZORWIN_ROOT.
constexpr int zorUserInputs = 6;
// An answer counts just when all the inputs beside it match. A new setting that affects the result
// of defGetZORUser has to be added to the inputs as well, or a stale name would be returned after
// it changes.
struct zorUserMemo {
    uint64_t epoch = 0;      // 0: nothing kept
    std::string sid;
    std::string inputs[zorUserInputs]; // "\1" for an unset one
    bool keepDomain = false;
    std::string name;
    std::string execDomain;
};
// One per thread, because threads can carry different tokens and so be different users; it also
// spares a lock.
thread_local zorUserMemo zorUserMemo_;

// The SID of the caller's token user (the token getUserToken_ picks), kept with
// the token-user stamp, the thread-token setting and the identity epoch it was
// read under: the token is opened and read again only when one of them changes.
struct tokenSidMemo {
    uint64_t epoch = 0;
    win::tokenUserStamp stamp;
    std::string useThread;  // ZOR_WIN_USE_THREAD_TOKEN, "\1" when unset
    std::string sid;
};
thread_local tokenSidMemo tokenSidMemo_;

// An unset setting is kept as "\1" to tell it from one set to an empty text. sameSetting must use
// the same mark, and it compares without building a string.
std::string settingText(const char* v) { return v != nullptr ? std::string(v) : std::string(1, '\1'); }
bool sameSetting(const std::string& kept, const char* v) { return v != nullptr ? kept == v : kept == "\1"; }

// The effective uid of the token-user stamp. Inside a host loop's run (envRun)
// it is read once per run: no loop changes the process's user between its
// requests, and each request checks the stamp twice.
uint32_t stampEuid()
{
    // Run number 0 means being outside a run and is handled below without these two, so 0 can also
    // stand for nothing read yet.
    thread_local uint64_t run = 0;
    thread_local uint32_t euid = 0;
    const uint64_t id = envRunId_();
    if (id == 0)
        return static_cast<uint32_t>(::geteuid());
    if (run != id) {
        euid = static_cast<uint32_t>(::geteuid());
        run = id;
    }
    return euid;
}

// The SID of the caller's token user, valid until the next call on this thread;
// null when the token cannot be read.
const std::string* callerTokenSid()
{
    tokenSidMemo& memo = tokenSidMemo_;
    const uint64_t epoch = zr::identityEpoch_();
    const win::tokenUserStamp stamp = win::tokenUserStampFor_(stampEuid());
    const char* useThread = idConfigValue_("ZOR_WIN_USE_THREAD_TOKEN");
    if (memo.epoch == epoch && memo.stamp == stamp && sameSetting(memo.useThread, useThread))
        return &memo.sid;
    // Cleared before the token is opened and set again as the last step. If something fails or
    // throws in between, the half-filled memo matches no later call.
    memo.epoch = 0;
    win::HANDLE token = nullptr;
    if (getUserToken_(&token) != 0)
        return nullptr;
    win::TOKEN_USER* tu = nullptr;
    const int rc = getTokenUser_(token, &tu);
    win::CloseHandle(token);
    if (rc != 0)
        return nullptr;
    // A SID is binary and contains zero bytes, so it is copied by its length and not as a text.
    // Two of these strings are equal exactly when the SIDs are equal byte for byte.
    memo.sid.assign(static_cast<const char*>(tu->User.Sid), win::GetLengthSid(tu->User.Sid));
    std::free(tu);
    memo.useThread = settingText(useThread);
    memo.stamp = stamp;
    memo.epoch = epoch;
    return &memo.sid;
}

// defGetZORUser through the memo. A traced call, an unusable buffer or a token
// that cannot be read go to the operation itself, as does every call after a
// change of its inputs.
int cachedGetZORUser(char* buf, int len)
{
    // The epoch is read before the work starts. If the identity cache is dropped while the
    // operation runs, the answer is stored under the old number and the next call makes it anew.
    zorUserMemo& memo = zorUserMemo_;
    const uint64_t epoch = zr::identityEpoch_();
    try {
        // A traced call bypasses the memo because the operation writes the log lines itself.
        if (trace() || buf == nullptr || len <= 0)
            return defGetZORUser(buf, len);
        const std::string* sid = callerTokenSid();
        if (sid == nullptr)
            return defGetZORUser(buf, len);
        // The two domain settings are the configuration's rows once it is read, the
        // environment's before: both are taken (by row, not by a search of the table).
        const char* inputs[zorUserInputs] = {runEnv_("ZOR_ACCOUNT_MAP"),
                                             runEnv_("ZOR_USER_DOMAIN"),
                                             confEnvParams[ZOR_USER_DOMAIN].value,
                                             runEnv_("ZRQ_UPPERCASE_DOMAIN_NAME"),
                                             confEnvParams[ZRQ_UPPERCASE_DOMAIN_NAME].value,
                                             runEnv_("ZORWIN_ROOT")};
        const bool keep = keepDomain4BaseCmd != 0;
        // The name must fit with its null: a kept "alice" needs len to be at least 6. With a
        // smaller buffer the call goes on to the operation, which reports the error.
        bool same = memo.epoch == epoch && memo.keepDomain == keep && memo.sid == *sid &&
                    memo.name.size() < static_cast<size_t>(len);
        for (int i = 0; same && i < zorUserInputs; ++i)
            same = sameSetting(memo.inputs[i], inputs[i]);
        if (same) {
            std::memcpy(buf, memo.name.c_str(), memo.name.size() + 1);
            // A hit must leave the same side effect as the operation, so ZOR_EXECUTE_DOMAIN is put
            // back if it was changed or removed since. It is written just when it differs, which
            // keeps the usual hit free of environment changes.
            const char* exec = runEnv_("ZOR_EXECUTE_DOMAIN");
            if (exec == nullptr || memo.execDomain != exec)
                putEnv("ZOR_EXECUTE_DOMAIN", memo.execDomain.c_str());
            return 0;
        }
        // From here on the fields no longer belong together, so the memo is made invalid first; it
        // becomes valid again on success alone.
        memo.epoch = 0;
        // Kept before the call: the operation reads the same inputs.
        memo.sid = *sid;
        for (int i = 0; i < zorUserInputs; ++i)
            memo.inputs[i] = settingText(inputs[i]);
        memo.keepDomain = keep;
        const int rc = defGetZORUser(buf, len);
        if (rc == 0) {
            const char* exec = runEnv_("ZOR_EXECUTE_DOMAIN");
            memo.name = buf;
            memo.execDomain = exec != nullptr ? exec : "";
            memo.epoch = epoch;
        }
        return rc;
    } catch (const std::bad_alloc&) {
        // Running out of memory for the memo is no reason to fail the request: the memo is dropped
        // and the operation asked directly.
        memo.epoch = 0;
        return defGetZORUser(buf, len);
    }
}

} // namespace

int getZORUser_(char* buf, int len)
{
    if (checkIdLib_() != 0)
        return -1;
    // The memo knows the inputs of the built-in operation alone. What a library's answer depends
    // on is unknown here, so a library is asked on each call.
    if (idLibOps.getZORUser_ == defGetZORUser)
        return dispatchResult(cachedGetZORUser(buf, len));
    return dispatchResult(idLibOps.getZORUser_(buf, len));
}

int getZORUserByName_(const char* osUser, const char* domain, char* buf, int len)
{
    if (checkIdLib_() != 0)
        return -1;
    return dispatchResult(idLibOps.getZORUserByName_(osUser, domain, buf, len));
}

int getZORUserByUid_(int32_t uid, char* buf, int len)
{
    if (checkIdLib_() != 0)
        return -1;
    return dispatchResult(idLibOps.getZORUserByUid_(uid, buf, len));
}

int getOSUserName_(const char* name, char* osUser, int osUserLen, char* domain, int domainLen)
{
    if (checkIdLib_() != 0)
        return -1;
    return dispatchResult(idLibOps.getOSUserName_(name, osUser, osUserLen, domain, domainLen));
}

int getOSUid_(const char* name, int32_t* uid)
{
    if (checkIdLib_() != 0)
        return -1;
    return dispatchResult(idLibOps.getOSUid_(name, uid));
}

// The operations are installed first because zr::getpwnam may be reached before this file's own
// initialiser has run. zrerrno becomes ZRE_BADUSER whatever made the look-up fail.
zr::passwd* getpwzoruser_(const char* name)
{
    installIdentityOps_();
    zr::passwd* pw = zr::getpwnam(name);
    if (pw == nullptr)
        zrerrno = ZRE_BADUSER;
    return pw;
}

zr::passwd* getpwzoruserHome_(const char* name)
{
    installIdentityOps_();
    zr::passwd* pw = zr::getpwnamHome_(name);
    if (pw == nullptr)
        zrerrno = ZRE_BADUSER;
    return pw;
}

// The second look-up follows at once, without a pause; getpwzoruserRetry is the one that waits
// between tries.
zr::passwd* getpwzoruserTwice_(const char* name)
{
    zr::passwd* pw = getpwzoruser_(name);
    return pw != nullptr ? pw : getpwzoruser_(name);
}

// getgrnam reuses one static record, so the result must be copied if it has to outlive the next
// group look-up.
zr::group* getgrnamTwice_(const char* name)
{
    zr::group* gr = zr::getgrnam(name);
    return gr != nullptr ? gr : zr::getgrnam(name);
}

zr::passwd* getpwzoruserRetry(const char* name, const char* caller)
{
    static int retries = -1;
    // -1 means not read yet: the setting is read once and later changes have no effect. A missing,
    // non-numeric or negative value gives 3, while 0 is accepted and means no retries.
    if (retries < 0) {
        retries = 3;
        const char* value = idConfigValue_("ZOR_GETPWNAM_RETRY");
        if (value != nullptr && isInteger_(value)) {
            retries = std::atoi(value);
            if (retries < 0)
                retries = 3;
        }
    }
    zr::passwd* pw = getpwzoruser_(name);
    // The first look-up is not counted: with 3 retries an unknown user costs four look-ups and
    // three seconds of waiting. The pause comes before the new try, so a success on the first one
    // is immediate.
    for (int tried = 0; pw == nullptr && tried < retries; tried++) {
        if ((zrDebugClass & LC_EXEC) != 0)
            zr_syslog(LOG_DEBUG1, "%s: getpwzoruser_(%s) failed %d times:%m", caller != nullptr ? caller : "",
                      name != nullptr ? name : "", tried);
        zr::millisleep_(1000);
        pw = getpwzoruser_(name);
    }
    return pw;
}

// Answers from the cache when the entry is fresh and otherwise looks the user up and stores the
// result. A cached record carries just name, uid and gid, while a fresh look-up returns the full
// record of getpwzoruser_, so callers should rely on those three fields. The record is not the
// caller's to free.
zr::passwd* getpwzoruserEnh(const char* name)
{
    static const char fname[] = "getpwzoruserEnh";
    if (name == nullptr) {
        zrerrno = ZRE_BADUSER;
        return nullptr;
    }
    if (!userCacheReady) {
        if (trace())
            zr_syslog(LOG_DEBUG3, "%s: initFlag, h_initTab", fname);
        // Without a table the user is still looked up, just not remembered; as the flag stays
        // false, the next call tries to create it again.
        if (h_initTab_(&userCache, 10000) != 0)
            return getpwzoruser_(name);
        userCacheReady = true;
    }
    int isNew = 0;
    hEnt* ent = h_addEnt_(&userCache, name, &isNew);
    // An entry that is not new can still lack data, when memory ran out the last time. It is then
    // handled like a new one.
    if (ent != nullptr && !isNew && ent->hData != nullptr) {
        auto* data = static_cast<userCacheEntry*>(ent->hData);
        // Computed in 64 bits because the stamp is a 32-bit number and adding a day to one near
        // its upper limit would overflow.
        int64_t now = nowSeconds();
        // A found user is kept for a day, a miss for a minute, so a newly created account is
        // noticed soon. With a stamp of 1000, a found user is answered from here up to second
        // 87399 and a miss up to 1059.
        if (data->user != nullptr && static_cast<int64_t>(data->stamp) + 86400 > now)
            return data->user;
        if (data->user == nullptr && static_cast<int64_t>(data->stamp) + 60 > now)
            return nullptr;
    }
    zr::passwd* pw = getpwzoruser_(name);
    // The look-up has been made already, so trouble with the table costs the caching and not the
    // answer.
    if (ent == nullptr) {
        zr_syslog(LOG_ERR, "%s: h_addEnt_() failed", fname);
        return pw;
    }
    if (ent->hData == nullptr) {
        ent->hData = std::calloc(1, sizeof(userCacheEntry));
        if (ent->hData == nullptr) {
            zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
            zrerrno = ZRE_NO_MEMORY;
            return pw;
        }
    }
    updateUserCacheEntry(static_cast<userCacheEntry*>(ent->hData), pw);
    return pw;
}

win::PSID GetSIDUser(const char* user, const char* domain)
{
    if (user == nullptr || domain == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    char comp[computerLen];
    if (std::strcmp(domain, ".") == 0) {
        if (!computerName(comp, sizeof comp)) {
            zrerrno = ZRE_MISC_SYS;
            return nullptr;
        }
        domain = comp;
    }
    std::string full;
    // Building the text can throw, and callers expect null and zrerrno, so the exception is
    // stopped here.
    try {
        full = std::string(domain) + "\\" + user;
    } catch (...) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    win::PSID sid = nullptr;
    win::SID_NAME_USE use;
    if (getAccountSid_(full.c_str(), &sid, &use) != 0)
        return nullptr;
    return sid;
}

// Returns the value before the change so that a caller can put it back afterwards. A value other
// than 0 and 1 changes nothing and returns an error number, which is neither of the two.
int setKeepDomain4BaseCmd(int value)
{
    if (value != 0 && value != 1)
        return ZRE_BAD_ARGS;
    int previous = keepDomain4BaseCmd;
    keepDomain4BaseCmd = value;
    return previous;
}

int isUserDomainListed_(const char* name)
{
    if (name == nullptr)
        return 0;
    char domain[80];
    const char* bs = mbStrchr_(name, '\\');
    // A name without a backslash is taken as a domain as a whole, so "CORP" asks about the domain
    // CORP. Beyond 79 characters the text is cut to fit.
    size_t n = bs != nullptr ? static_cast<size_t>(bs - name) : std::strlen(name);
    if (n > sizeof domain - 1)
        n = sizeof domain - 1;
    std::memcpy(domain, name, n);
    domain[n] = '\0';
    return isDomainListed_(domain);
}

// Returns a pointer into name and no copy, so it lives just as long as name does. With CORP
// listed, "CORP\alice" gives "alice"; with it unlisted, the whole text comes back.
const char* stripUserDomain_(const char* name)
{
    if (name == nullptr)
        return nullptr;
    const char* bs = mbStrchr_(name, '\\');
    // The backslash is tested first because isUserDomainListed_ also accepts a bare name, and bs +
    // 1 would then be no valid address.
    if (bs != nullptr && isUserDomainListed_(name))
        return bs + 1;
    return name;
}

namespace {

// These adapters go through the public operations and not the built-in ones, so the POSIX layer
// also gets the answers of an identity library when one is loaded.
int posixGetZORUser(char* buf, int size) { return getZORUser_(buf, size); }
int posixGetOSUid(const char* name, int32_t* uid) { return getOSUid_(name, uid); }
int posixGetOSUserName(const char* name, char* user, int userSize, char* domain, int domainSize)
{
    return getOSUserName_(name, user, userSize, domain, domainSize);
}
int posixGetUserHomeDir(const char* name, char* buf, int size) { return getUserHomeDir(name, buf, size); }

} // namespace

// Runs at load time and again from the passwd look-ups; the flag makes the repeats do nothing.
void installIdentityOps_()
{
    if (installed)
        return;
    installed = true;
    // Static, because its address is handed to the POSIX layer and has to stay valid after this
    // function returns.
    static const zr::posixIdentityOps ops = {posixGetZORUser, posixGetOSUid, posixGetOSUserName, posixGetUserHomeDir};
    zr::setPosixIdentityOps_(&ops);
}
