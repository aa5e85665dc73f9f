// Group members, home and profile directories and administrator checks over the
// directory service, and the PATH helper.
#include "nt/groups.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/env.h"
#include "base/util/mbtext.h"
#include "base/util/strutil.h"
#include "nt/identity.h"
#include "nt/posix.h"
#include "nt/secdesc.h"
#include "win/accounts.h"
#include "win/com.h"
#include "win/directory.h"
#include "win/lasterror.h"
#include "win/message.h"
#include "win/registry.h"
#include "win/security.h"
#include "win/system.h"

namespace {

constexpr int nameLen = 40;
constexpr int homeDirLen = 512;
// Depth of member groups searched by the membership check (a loop of groups
// containing each other ends there).
constexpr int memberGroupDepth = 16;

bool trace() { return (zrDebugClass & LC_TRACE) != 0; }

// Releases a COM interface when held.
template <class T>
void release(T*& p)
{
    // The pointer is cleared after the release, so calling this again, or on an interface that was
    // never obtained, does nothing.
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

// The enumeration of a group's members; null (nothing held) when the directory
// cannot give it.
win::IEnumVARIANT* openMembers(win::IADsGroup* group)
{
    win::IADsMembers* members = nullptr;
    win::IUnknown* unknown = nullptr;
    win::IEnumVARIANT* items = nullptr;
    // Each call needs the interface obtained by the one before, and && stops at the first failure,
    // so no null interface is called. The enumerator holds its own reference, which lets the two
    // intermediate interfaces go at once on either outcome.
    bool ok = win::SUCCEEDED(group->Members(&members)) && win::SUCCEEDED(members->get__NewEnum(&unknown)) &&
              win::SUCCEEDED(unknown->QueryInterface(win::IID_IEnumVARIANT, reinterpret_cast<void**>(&items)));
    release(unknown);
    release(members);
    if (!ok)
        release(items);
    return items;
}

// A directory text into a bounded buffer.
void copyText(const char* text, char* buf, size_t size)
{
    std::snprintf(buf, size, "%s", text != nullptr ? text : "");
}

// ---- group record ----

zr::group groupRecord;
// Cleared before the record is first filled, so a lookup that fails half-way still has its name
// freed by the next one.
bool groupFirstCall = true;

void freeGroupRecord()
{
    std::free(groupRecord.gr_name);
    // The member array is null after a lookup that failed once the name was set; otherwise it ends
    // with a null pointer, which stops the loop.
    if (groupRecord.gr_mem != nullptr) {
        for (char** m = groupRecord.gr_mem; *m != nullptr; m++)
            std::free(*m);
        std::free(groupRecord.gr_mem);
    }
    groupRecord = zr::group{};
}

// The members of a bound group as DOMAIN\name texts in a null-ended heap array.
char** groupMembers(const char* fname, win::IADsGroup* group, const char* groupName, const char* domain)
{
    win::IEnumVARIANT* items = openMembers(group);
    if (items == nullptr) {
        zr_syslog(LOG_ERR, "%s: ADsGetObject failed to get group %s's members: %N", fname, groupName);
        return nullptr;
    }
    size_t slots = 16, count = 0;
    auto* list = static_cast<char**>(std::calloc(slots, sizeof(char*)));
    bool ok = list != nullptr;
    if (!ok)
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
    while (ok) {
        win::VARIANT v;
        win::VariantInit(&v);
        win::ULONG fetched = 0;
        if (items->Next(1, &v, &fetched) != win::S_OK)
            break;
        win::IADs* object = nullptr;
        win::BSTR name = nullptr;
        // An item that is not a directory object, or gives no name, is passed over without failing
        // the whole list.
        if (v.vt == win::VT_DISPATCH && v.pdispVal != nullptr &&
            win::SUCCEEDED(v.pdispVal->QueryInterface(win::IID_IADs, reinterpret_cast<void**>(&object))) &&
            win::SUCCEEDED(object->get_Name(&name))) {
            char member[512];
            char full[512];
            copyText(name, member, sizeof member);
            // A bare name gets the group's domain in front: "ann" in a group of CORP becomes
            // CORP\ann, while a name that already has a backslash is kept as it is.
            if (mbStrchr_(member, '\\') == nullptr)
                copyText((std::string(domain) + "\\" + member).c_str(), full, sizeof full);
            else
                copyText(member, full, sizeof full);
            // Growing two slots early keeps room for the ending null. With 16 slots the array
            // doubles to 32 when count reaches 14, so count stays below slots and the final
            // list[count] is inside the array.
            if (count >= slots - 2) {
                auto* grown = static_cast<char**>(std::realloc(list, 2 * slots * sizeof(char*)));
                // A failed realloc leaves the old block valid and still in list, so the cleanup
                // after the loop can free the members gathered so far.
                if (grown == nullptr) {
                    zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "realloc");
                    ok = false;
                } else {
                    list = grown;
                    std::memset(list + slots, 0, slots * sizeof(char*));
                    slots *= 2;
                }
            }
            if (ok) {
                list[count] = putstr_(full);
                if (list[count] == nullptr) {
                    zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
                    ok = false;
                } else {
                    count++;
                }
            }
        }
        // Runs for skipped items too. SysFreeString accepts null and release checks for it, so it
        // does not matter how far the item got.
        win::SysFreeString(name);
        release(object);
        win::VariantClear(&v);
    }
    release(items);
    // list itself is null when the first calloc failed, hence the test in the loop condition.
    if (!ok) {
        for (size_t i = 0; list != nullptr && i < count; i++)
            std::free(list[i]);
        std::free(list);
        return nullptr;
    }
    list[count] = nullptr;
    return list;
}

// ---- home-directory cache ----

struct homeDirEntry {
    std::string user;
    std::string dir;
    int32_t stamp;
};
// Kept sorted by user without regard to case, with one entry per user; findHomeDir's binary search
// depends on that order.
std::vector<homeDirEntry> homeDirCache;

int32_t nowSeconds()
{
    zr::timeval tv{};
    zr::gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

// Must order names the way findHomeDir compares them. A case-sensitive order here would make the
// binary search miss entries.
bool userLess(const homeDirEntry& a, const homeDirEntry& b) { return strcasecmp(a.user.c_str(), b.user.c_str()) < 0; }

// The pointer leads into the vector, so it must not be kept across storeHomeDir, which may move or
// sort the entries.
homeDirEntry* findHomeDir(const char* user)
{
    homeDirEntry key{user, "", 0};
    auto it = std::lower_bound(homeDirCache.begin(), homeDirCache.end(), key, userLess);
    if (it != homeDirCache.end() && strcasecmp(it->user.c_str(), user) == 0)
        return &*it;
    return nullptr;
}

void storeHomeDir(const char* user, const char* dir)
{
    try {
        // A known user is updated in place, which leaves the order intact; only a new user needs
        // the append and the sort.
        if (homeDirEntry* e = findHomeDir(user)) {
            e->dir = dir;
            e->stamp = nowSeconds();
            return;
        }
        homeDirCache.push_back({user, dir, nowSeconds()});
        std::sort(homeDirCache.begin(), homeDirCache.end(), userLess);
    } catch (...) {
        homeDirCache.clear();  // the cache could not grow: start it again
    }
}

enum class userDirKind { home, profile };

// Binds the user object of a cluster user name and reads one of its directories
// into `buf`. Failures are logged at `failLevel` (debug ones only with LC_TRACE).
int readUserDir(const char* fname, const char* user, userDirKind kind, char* buf, size_t size, int failLevel)
{
    // Callers choose how loud a directory failure is: at LOG_DEBUG it is logged only while
    // tracing, at other levels always. A name that cannot be split is logged as an error
    // regardless.
    auto logFail = [failLevel](const char* fmt, auto... args) {
        if (failLevel != LOG_DEBUG || trace())
            zr_syslog(failLevel, fmt, args...);
    };
    char account[nameLen], domain[nameLen];
    if (getOSUserName_(user, account, sizeof account, domain, sizeof domain) != 0) {
        zr_syslog(LOG_ERR, "%s: %s(%s) failed. %M", fname, "getOSUserName_", user);
        return -1;
    }
    std::string path;
    try {
        path = std::string("WinNT://") + domain + "/" + account + ",user";
    } catch (...) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        return -1;
    }
    win::HRESULT hr = win::CoInitialize(nullptr);
    // S_FALSE means COM was already initialized on this thread. Any other result is only logged,
    // and the bind below decides whether the read can go on.
    if (hr != win::S_OK && hr != win::S_FALSE)
        zr_syslog(LOG_ERR, "%s: CoInitialize failed", fname);
    win::IADsUser* object = nullptr;
    hr = win::ADsGetObject(path.c_str(), win::IID_IADsUser, reinterpret_cast<void**>(&object));
    if (win::FAILED(hr)) {
        logFail("%s: ADsGetObject failed: 0x%x", fname, static_cast<unsigned>(hr));
        return -1;
    }
    win::BSTR dir = nullptr;
    hr = kind == userDirKind::home ? object->get_HomeDirectory(&dir) : object->get_Profile(&dir);
    release(object);
    if (win::FAILED(hr)) {
        logFail("%s: get user(%s) home directory failed.", fname, user);
        return -1;
    }
    // A null directory text is copied as "" and still counts as success, so a user without a
    // directory set gives 0 and an empty buffer.
    copyText(dir, buf, size);
    win::SysFreeString(dir);
    return 0;
}

// Whether the user of directory path `userPath` is a member of `group`, directly
// or through member groups. Any failure answers "not a member".
bool isGroupMember_(win::IADsGroup* group, const char* userPath, int depth, std::vector<std::string>& seen)
{
    win::BSTR member = win::SysAllocString(userPath);
    win::VARIANT_BOOL is = win::VARIANT_FALSE;
    win::HRESULT hr = member != nullptr ? group->IsMember(member, &is) : win::E_OUTOFMEMORY;
    win::SysFreeString(member);
    if (win::FAILED(hr))
        return false;
    // The direct answer is taken first; nested groups are opened only when it is no.
    if (is == win::VARIANT_TRUE)
        return true;
    // Tested after the direct check, so a group at depth 16 is still asked about the user but its
    // own member groups are not opened.
    if (depth >= memberGroupDepth)
        return false;
    bool found = false;
    win::IEnumVARIANT* items = openMembers(group);
    if (items != nullptr) {
        while (!found) {
            win::VARIANT v;
            win::VariantInit(&v);
            win::ULONG fetched = 0;
            if (items->Next(1, &v, &fetched) != win::S_OK)
                break;
            win::IADs* object = nullptr;
            win::BSTR cls = nullptr, path = nullptr;
            if (v.vt == win::VT_DISPATCH && v.pdispVal != nullptr &&
                win::SUCCEEDED(v.pdispVal->QueryInterface(win::IID_IADs, reinterpret_cast<void**>(&object))) &&
                win::SUCCEEDED(object->get_Class(&cls)) && std::strcmp(cls, "Group") == 0 &&
                win::SUCCEEDED(object->get_ADsPath(&path))) {
                bool visited = false;
                // If A contains B and B contains A, a search from A records B, then A when met
                // inside B, and stops on meeting B again. The list is shared by the whole search,
                // so a group reachable by two routes is searched once.
                for (const auto& s : seen)
                    visited = visited || strcasecmp(s.c_str(), path) == 0;
                win::IADsGroup* sub = nullptr;
                if (!visited) {
                    // When the path cannot be recorded, the group is still searched; the depth
                    // limit then ends a loop of groups.
                    try {
                        seen.emplace_back(path);
                    } catch (...) {
                    }
                    if (win::SUCCEEDED(win::ADsGetObject(path, win::IID_IADsGroup, reinterpret_cast<void**>(&sub))))
                        found = isGroupMember_(sub, userPath, depth + 1, seen);
                }
                release(sub);
            }
            win::SysFreeString(cls);
            win::SysFreeString(path);
            release(object);
            win::VariantClear(&v);
        }
    }
    release(items);
    return found;
}

// Builds S-1-5-32-<rid>, so the administrators' rid 544 gives S-1-5-32-544. The caller releases
// the result with FreeSid.
win::PSID builtinAliasSid(win::DWORD rid)
{
    win::PSID sid = nullptr;
    if (!win::AllocateAndInitializeSid(&win::SECURITY_NT_AUTHORITY, 2, win::SECURITY_BUILTIN_DOMAIN_RID, rid, 0, 0, 0,
                                       0, 0, 0, &sid))
        return nullptr;
    return sid;
}

// A ':'-separated PATH component: its start and length without one trailing '/'.
const char* pathComponentNext_(const char* p, int* len, const char** next)
{
    const char* end = std::strchr(p, ':');
    if (end == nullptr)
        end = p + std::strlen(p);
    int n = static_cast<int>(end - p);
    // One trailing '/' is left out of the length: "/usr/bin/:/bin" gives length 8 and next at
    // "/bin", then length 4 and a null next. The text is not changed, so the returned start still
    // points into the caller's string.
    if (n > 0 && p[n - 1] == '/')
        n--;
    *len = n;
    *next = *end == ':' ? end + 1 : nullptr;
    return p;
}

} // namespace

// ---- zr::getgrnam ----

namespace zr {

// The returned record is static: the caller must not free it, and it changes with a later call. A
// name that cannot be split, or a local one, fails before the old record is released; later
// failures have already dropped it.
group* getgrnam(const char* name)
{
    static const char fname[] = "getgrnam";
    char groupName[nameLen], domain[nameLen];
    if (getOSUserName_(name, groupName, sizeof groupName, domain, sizeof domain) != 0) {
        if ((zrDebugClass & LC_AUTH) != 0)
            zr_syslog(LOG_DEBUG, "%s: %s(%s) failed. %M", fname, "getOSUserName_", name != nullptr ? name : "");
        return nullptr;
    }
    // A domain of "." stands for the local machine.
    if (std::strcmp(domain, ".") == 0) {
        zr_syslog(LOG_ERR, "%s: Local groups not currently supported", fname);
        return nullptr;
    }
    if (!groupFirstCall)
        freeGroupRecord();
    groupFirstCall = false;
    groupRecord = group{};
    groupRecord.gr_name = putstr_(groupName);
    if (groupRecord.gr_name == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        return nullptr;
    }
    int32_t gid = -1;
    if (getOSUid_(name, &gid) != 0) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: %s(%s) failed. %M", fname, "getOSUid_", name);
        return nullptr;
    }
    // The longest path is 8 characters of prefix, a 39-character domain, '/', a 39-character name,
    // ",group" and the NUL: 94 bytes out of 112.
    char path[2 * nameLen + 32];
    std::snprintf(path, sizeof path, "WinNT://%s/%s,group", domain, groupName);
    win::IADsGroup* object = nullptr;
    win::HRESULT hr = win::ADsGetObject(path, win::IID_IADsGroup, reinterpret_cast<void**>(&object));
    if (win::FAILED(hr)) {
        zr_syslog(LOG_ERR, "%s: ADsGetObject failed to get group %s: 0x%X", fname, groupName,
                  static_cast<unsigned>(hr));
        return nullptr;
    }
    char** members = groupMembers(fname, object, groupName, domain);
    release(object);
    if (members == nullptr)
        return nullptr;
    // The gid and the members are filled in last, so after a failure the record holds at most the
    // name and nothing is returned.
    groupRecord.gr_gid = gid;
    groupRecord.gr_mem = members;
    return &groupRecord;
}

} // namespace zr

void printGroup_(const char* name)
{
    zr::group* g = zr::getgrnam(name);
    if (g == nullptr) {
        std::fprintf(stderr, "Error getting group %s\n", name != nullptr ? name : "");
        return;
    }
    std::printf("Name: %s\n", g->gr_name);
    std::printf("GID: %d\n", g->gr_gid);
    std::printf("Members:\n");
    for (int i = 0; g->gr_mem[i] != nullptr; i++)
        std::printf("[%d] %s\n", i, g->gr_mem[i]);
}

// ---- home and profile directories ----

int getUserHomeDir(const char* user, char* buf, int len)
{
    static const char fname[] = "getUserHomeDir";
    if (user == nullptr) {
        if (trace())
            zr_syslog(LOG_DEBUG2, "%s: failed, user=NULL", fname);
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    if (buf == nullptr || len <= 0) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    // The cache is asked before SKIP_WIN_HOMEDIR is looked at, so a fresh entry is returned even
    // when that setting turns the directory lookup off.
    if (homeDirEntry* e = findHomeDir(user)) {
        // An entry serves for 86400 seconds, one day: stamped at 1000 it is used up to 87400 and
        // read again from 87401. The subtraction is done in 64 bits so it cannot overflow the
        // 32-bit times.
        if (static_cast<int64_t>(nowSeconds()) - e->stamp <= 86400) {
            copyText(e->dir.c_str(), buf, static_cast<size_t>(len));
            return 0;
        }
    }
    const char* skip = std::getenv("SKIP_WIN_HOMEDIR");
    if (skip != nullptr && (strcasecmp(skip, "y") == 0 || strcasecmp(skip, "yes") == 0)) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: We no longer get user(%s) home directory.", fname, user);
        zrerrno = ZRE_NO_SUCH_DIR;
        return -1;
    }
    // The directory is read into a local buffer so that the cache gets this text, not the caller's
    // copy, which a small len may have cut.
    char dir[homeDirLen];
    if (readUserDir(fname, user, userDirKind::home, dir, sizeof dir, LOG_DEBUG) != 0) {
        zrerrno = ZRE_NO_SUCH_DIR;
        return -1;
    }
    copyText(dir, buf, static_cast<size_t>(std::min(len, homeDirLen)));
    storeHomeDir(user, dir);
    return 0;
}

void printHomeDir_(const char* user)
{
    // Starts empty so that a failed lookup prints -1 and no directory.
    char dir[1024] = "";
    int rc = getUserHomeDir(user, dir, sizeof dir);
    std::printf("Dir for %s: [%d] %s\n", user != nullptr ? user : "", rc, dir);
}

// Unlike the home directory, the profile path is not cached: each call with good arguments asks
// the directory service, and failures are logged as errors. Bad arguments return -1 without
// setting zrerrno here.
int getUserProfilePath(const char* user, char* buf, int len)
{
    static const char fname[] = "getUserProfilePath";
    if (user == nullptr) {
        if (trace())
            zr_syslog(LOG_DEBUG2, "%s: failed, user=NULL", fname);
        return -1;
    }
    if (buf == nullptr || len <= 0)
        return -1;
    return readUserDir(fname, user, userDirKind::profile, buf, static_cast<size_t>(len), LOG_ERR);
}

// ---- local NT switch ----

int useLocalNt_()
{
    // The cluster id as the twins agree on it (the VAK value wins in VAK mode,
    // which is the mode until the configuration says otherwise).
    const char* id = idConfigValue_("VAK_CLUSTER_ID");
    if (id == nullptr || *id == '\0')
        id = idConfigValue_("ZOR_CLUSTER_ID");
    std::string first = "SOFTWARE\\Quillon Corvane\\ZOR";
    std::string second = "SOFTWARE\\Corvane Computing Corporation\\ZOR";
    // With the cluster id "c1" both keys end in "\c1"; without an id the value is looked up
    // directly under the product keys.
    if (id != nullptr && *id != '\0') {
        first += std::string("\\") + id;
        second += std::string("\\") + id;
    }
    char value[511];
    win::DWORD type = 0, size = sizeof value;
    win::LONG rc = queryRegKeyValue(win::HKEY_LOCAL_MACHINE, first.c_str(), "ZOR_USE_LOCAL_NT", &type,
                                    reinterpret_cast<win::BYTE*>(value), &size);
    // The second key is read only when the first gives no value, so a "n" under the first is not
    // overridden by a "y" under the second.
    if (rc != 0) {
        // The size is both input and output, and the failed query may have changed it.
        size = sizeof value;
        rc = queryRegKeyValue(win::HKEY_LOCAL_MACHINE, second.c_str(), "ZOR_USE_LOCAL_NT", &type,
                              reinterpret_cast<win::BYTE*>(value), &size);
    }
    // Only the first letter counts, so "y", "Yes" and "YES" all give 1. The size test keeps an
    // empty value from being judged by an unset byte.
    return rc == 0 && size > 0 && (value[0] == 'y' || value[0] == 'Y') ? 1 : 0;
}

// ---- administrators ----

int getAdminGroupName_(char* buf)
{
    if (buf == nullptr)
        return 0;
    buf[0] = '\0';
    // The group is found by its SID because its name differs between language versions of Windows.
    win::PSID sid = builtinAliasSid(win::DOMAIN_ALIAS_RID_ADMINS);
    if (sid == nullptr)
        return 0;
    char name[nameLen], domain[nameLen];
    win::DWORD nameSize = sizeof name, domainSize = sizeof domain;
    win::SID_NAME_USE use;
    bool ok = win::LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use) != 0;
    win::FreeSid(sid);
    if (!ok)
        return 0;
    // The caller's buffer must hold 40 bytes. It was emptied above, so it reads "" after a failed
    // lookup.
    copyText(name, buf, nameLen);
    return 1;
}

// nameLen here is the parameter, not the constant of the same name: on entry it holds the size of
// the name buffer, and the lookup updates it. A null systemName asks the local machine.
int lookupAliasFromRid(const char* systemName, win::DWORD rid, char* name, win::DWORD* nameLen)
{
    win::PSID sid = builtinAliasSid(rid);
    if (sid == nullptr)
        return 0;
    char domain[512];
    win::DWORD domainSize = sizeof domain;
    win::SID_NAME_USE use;
    bool ok = win::LookupAccountSidA(systemName, sid, name, nameLen, domain, &domainSize, &use) != 0;
    win::FreeSid(sid);
    return ok ? 1 : 0;
}

// Answers 1 for an administrator, 0 for no and -1 when the question could not be settled. The
// host's parent container, the user's account and the group's name are worked out first, and only
// then is the group bound and searched.
int isAdminOfHost(const char* host, const char* user)
{
    static const char fname[] = "isAdminOfHost";
    char comp[win::MAX_COMPUTERNAME_LENGTH + 1];
    if (host == nullptr) {
        // The size passed in counts the NUL, so the whole buffer is offered.
        win::DWORD n = sizeof comp;
        if (!win::GetComputerNameA(comp, &n)) {
            zr_syslog(LOG_ERR, "%s: %s() failed, %N.", fname, "GetComputerName");
            return -1;
        }
        host = comp;
    }
    std::string computerPath = std::string("WinNT://") + host + ",computer";
    win::IADsComputer* computer = nullptr;
    if (win::FAILED(win::ADsGetObject(computerPath.c_str(), win::IID_IADsComputer,
                                      reinterpret_cast<void**>(&computer)))) {
        zr_syslog(LOG_ERR, "%s: %s(%s) failed. %M", fname, "ADsGetObject", host);
        return -1;
    }
    win::BSTR parent = nullptr;
    win::HRESULT hr = computer->get_Parent(&parent);
    release(computer);
    if (win::FAILED(hr)) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %N.", fname, "pComputer->get_Parent");
        return -1;
    }
    std::string parentPath = parent;
    win::SysFreeString(parent);
    char account[512], domain[512];
    if (getOSUserName_(user, account, sizeof account, domain, sizeof domain) != 0) {
        zr_syslog(LOG_ERR, "%s: %s(%s) failed. %M", fname, "GetOSUserName", user != nullptr ? user : "");
        return -1;
    }
    win::PSID sid = GetSIDUser(account, domain);
    if (sid == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s(%s) failed. %M", fname, "GetSIDUser", user);
        return -1;
    }
    char* sidText = nullptr;
    bool converted = win::ConvertSidToStringSidA(sid, &sidText) != 0;
    // The binary SID is no longer needed once the text exists, and freeing it before the test
    // covers the failure path too.
    std::free(sid);
    if (!converted) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %N.", fname, "ConvertSidToStringSid");
        return -1;
    }
    // S-1-5-18 is the local system account, which is answered at once without searching the group.
    bool system = std::strcmp(sidText, "S-1-5-18") == 0;
    win::LocalFree(sidText);
    if (system)
        return 1;
    std::string userPath = std::strcmp(domain, ".") == 0 ? parentPath + "/" + host + "/" + account
                                                         : std::string("WinNT://") + domain + "/" + account;
    char alias[512];
    win::DWORD aliasLen = sizeof alias;
    // The name is asked of the target host rather than this one, since the group path needs the
    // name used there.
    if (!lookupAliasFromRid(host, win::DOMAIN_ALIAS_RID_ADMINS, alias, &aliasLen)) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %N.", fname, "lookupAliasFromRid");
        return -1;
    }
    if (trace())
        zr_syslog(LOG_DEBUG, "%s: verify %s local admin right on %s", fname, userPath.c_str(), host);
    std::string groupPath = parentPath + "/" + host + "/" + alias;
    win::IADsGroup* group = nullptr;
    if (win::FAILED(win::ADsGetObject(groupPath.c_str(), win::IID_IADsGroup, reinterpret_cast<void**>(&group)))) {
        zr_syslog(LOG_ERR, "%s: %s(%s) failed. %M", fname, "ADsGetObject", groupPath.c_str());
        return -1;
    }
    std::vector<std::string> seen;
    // Failures inside the search count as no membership, so they come out as 0 and not as -1.
    bool member = isGroupMember_(group, userPath.c_str(), 0, seen);
    release(group);
    return member ? 1 : 0;
}

// ---- PATH ----

const char* DoesPathComponentExist(const char* dir, int len, const char* pathText)
{
    static const char fname[] = "DoesPathComponentExist";
    if (dir == nullptr || pathText == nullptr || len < 0)
        return nullptr;
    if (trace())
        zr_syslog(LOG_DEBUG, "%s: Looking for %s in PATH", fname, dir);
    const char* p = pathText;
    while (p != nullptr) {
        int n = 0;
        const char* next = nullptr;
        const char* start = pathComponentNext_(p, &n, &next);
        // len must leave out a trailing '/', because n does: "/usr/bin" with len 8 matches the
        // component "/usr/bin/". The comparison is exact and case-sensitive, and the result points
        // into pathText at the first match.
        if (n == len && std::strncmp(start, dir, static_cast<size_t>(len)) == 0)
            return start;
        p = next;
    }
    return nullptr;
}

int PrependPathIfNotAlreadyExists(const char* dir)
{
    static const char fname[] = "PrependPathIfNotAlreadyExists";
    if (dir == nullptr)
        return -1;
    size_t len = std::strlen(dir);
    if (len > 0 && dir[len - 1] == '/')
        len--;
    const char* current = std::getenv("PATH");
    // The search runs on this copy, so found can be turned into an offset of path. That has to
    // happen before path is edited, which would make the pointer stale.
    std::string path = current != nullptr ? current : "";
    const char* found = DoesPathComponentExist(dir, static_cast<int>(len), path.c_str());
    // The directory is already first, so PATH is left alone.
    if (found == path.c_str())
        return 0;
    std::string result;
    try {
        result.assign(dir, len);
        result += ':';
        if (found != nullptr) {
            size_t at = static_cast<size_t>(found - path.c_str());
            // Moving "/b" to the front: in "/a:/b:/c" at is 3 and end is 5, three characters go
            // and the result is "/b:/a:/c". In "/a:/b" there is no ':' after it, so the cut starts
            // at 2, taking the ':' before it, and gives "/b:/a".
            size_t end = path.find(':', at);
            if (end == std::string::npos)
                path.erase(at > 0 ? at - 1 : at);  // the last component: the list ends before its ':'
            else
                path.erase(at, end - at + 1);
        }
        result += path;
        // With nothing left to follow, "/b:" is cut to "/b"; an ending ':' would add an empty
        // component, which Unix-style searches take as the current directory.
        if (!result.empty() && result.back() == ':' && path.empty())
            result.pop_back();
    } catch (...) {
        zr_syslog(LOG_ERR, "%s: malloc() failed (%m)", fname);
        return -1;
    }
    if (putEnv("PATH", result.c_str()) != 0) {
        zr_syslog(LOG_ERR, "%s: SetEnvironmentVariable() failed (%d)", fname, static_cast<int>(win::GetLastError()));
        return 0;
    }
    if (trace()) {
        zr_syslog(LOG_DEBUG, "%s: PATH was updated", fname);
        zr_syslog(LOG_DEBUG, "%s: PATH = %s", fname, result.c_str());
    }
    return 1;
}
