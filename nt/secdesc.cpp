// Registry values, network drives, process paths and security descriptors.
#include "nt/secdesc.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log/debug.h"
#include "base/log/syslog.h"
#include "base/util/mbtext.h"
#include "win/accounts.h"
#include "win/handle.h"
#include "win/createprocess.h"
#include "win/lasterror.h"
#include "win/netdrive.h"
#include "win/process.h"
#include "win/procpath.h"

namespace {

// Wraps Win32 calls for network drives, process images, the registry and security descriptors,
// turning their results into error codes, 1 or 0, or null. The groups are independent and keep no
// state between calls. Querying goes through getObjectSD, which returns a descriptor as one heap
// block; getZRSecurityDescriptor looks up the names in such a block, copies them into a summary
// and frees the block. Building goes the other way: initSD, then initSdAcl, then setObjectSD_ to
// apply the result, and at the end freeSdAcl before freeSD_.
constexpr int pathBufSize = 1024;

bool trace() { return (zrDebugClass & LC_TRACE) != 0; }

// Copies `path` into `buf` and returns the text after leading white space.
char* copySkippingBlanks(const char* path, char* buf, size_t size)
{
    // Text longer than the buffer is cut to size - 1 bytes, so parsing never runs past the copy.
    std::snprintf(buf, size, "%s", path);
    char* p = buf;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        p++;
    return p;
}

// Also takes a half-filled record: it comes from calloc, so `aces` is null until the array exists,
// and free accepts null.
void freeSummary(secDescInfo* info)
{
    if (info != nullptr) {
        std::free(info->aces);
        std::free(info);
    }
}

// The account name of `sid` on `systemName` into `name` (512 bytes).
bool sidName(const char* systemName, win::PSID sid, char* name)
{
    // LookupAccountSid needs a domain buffer too, though the domain is dropped on return. The 512
    // given as name size must stay equal to the owner, group and name fields of secdesc.h that
    // callers pass in.
    char domain[512];
    win::DWORD nameSize = 512, domainSize = sizeof domain;
    win::SID_NAME_USE use;
    return win::LookupAccountSidA(systemName, sid, name, &nameSize, domain, &domainSize, &use) != 0;
}

} // namespace

// ---- Network drives ----

int getNetUseConnection(char* path)
{
    static const char fname[] = "getNetUseConnection";
    if (path == nullptr) {
        zr_syslog(LOG_ERR, "%s: NULL input", fname);
        return 1;
    }
    char copy[pathBufSize];
    // The text is parsed in a copy because the split below writes a terminator into it, while the
    // caller's path must stay whole if the connection fails.
    char* p = copySkippingBlanks(path, copy, sizeof copy);
    if (p[0] != '\\' || p[1] != '\\') {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: Non UNC path, no mapping is reqired", fname);
        return 1;
    }
    char* afterServer = mbStrchr_(p + 2, '\\');
    if (afterServer == nullptr) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: %s Input error, no mapping is performed", fname, path);
        return 1;
    }
    // The rest after the share: kept from the caller's text.
    const char* rest = nullptr;
    char* afterShare = mbStrchr_(afterServer + 1, '\\');
    if (afterShare != nullptr) {
        // The copy starts with the same bytes as `path`, blanks included, so an offset in one is
        // valid in the other. For \\srv\share\dir\f the backslash after the share is at offset 11
        // and `rest` points at offset 12, "dir\f". The cut copy then names only \\srv\share.
        rest = path + (afterShare - copy) + 1;
        *afterShare = '\0';
    }
    win::NETRESOURCEA res{};
    res.dwType = win::RESOURCETYPE_DISK;
    res.lpRemoteName = p;
    char access[pathBufSize];
    win::DWORD accessSize = sizeof access, result = 0;
    // With no local name given, CONNECT_REDIRECT makes the system choose a free drive letter and
    // return it in `access`.
    win::DWORD rc = win::WNetUseConnectionA(nullptr, &res, nullptr, nullptr, win::CONNECT_REDIRECT, access,
                                            &accessSize, &result);
    if (rc != 0) {
        // WNetUseConnection returns its error instead of promising to leave it as the last error,
        // so the code is stored for the log line.
        win::SetLastError(rc);
        zr_syslog(LOG_ERR, "%s: WNetUseConnection failed: %N", fname);
        return static_cast<int>(rc);
    }
    // The result is assembled in a separate string because `rest` still points into `path`, which
    // is overwritten next. With drive Z: the example above becomes Z:\dir\f.
    std::string out = access;
    if (rest != nullptr)
        out += std::string("\\") + rest;
    std::snprintf(path, pathBufSize, "%s", out.c_str());
    return 0;
}

// Needs only the drive letter at the start of the path: "Z:\dir\f" is cut to "Z:" before the call.
// A UNC path or a relative one has no colon in second place and counts as nothing to cancel.
int cancelNetUseConnection(const char* path)
{
    static const char fname[] = "cancelNetUseConnection";
    if (path == nullptr) {
        zr_syslog(LOG_ERR, "%s: NULL Input", fname);
        return 1;
    }
    char copy[pathBufSize];
    char* p = copySkippingBlanks(path, copy, sizeof copy);
    if (p[0] != '\0' && p[1] == ':') {
        p[2] = '\0';
        // CONNECT_UPDATE_PROFILE also stops the mapping from being restored at the next logon, and
        // the TRUE_ forces the disconnect even when files on the drive are open.
        return static_cast<int>(win::WNetCancelConnection2A(p, win::CONNECT_UPDATE_PROFILE, win::TRUE_));
    }
    if (trace())
        zr_syslog(LOG_DEBUG, "%s: %s local disk resource, no disconnection is performed", fname, path);
    return 0;
}

// ---- Process paths ----

int getBinaryPathByProcHandle(win::HANDLE process, char* buf)
{
    static const char fname[] = "getBinaryPathByProcHandle";
    win::HMODULE module = nullptr;
    win::DWORD needed = 0;
    // There is room for one module handle only, which is enough: the first module listed is the
    // executable itself. The call still succeeds when the process has more, and `needed` is not
    // used.
    if (!win::EnumProcessModules(process, &module, sizeof module, &needed)) {
        zr_syslog(LOG_ERR, "%s: EnumProcessModules failed: %N", fname);
        return 0;
    }
    if (win::GetModuleFileNameExA(process, module, buf, pathBufSize) == 0) {
        zr_syslog(LOG_ERR, "%s: GetModuleFileNameEx failed: %N", fname);
        return 0;
    }
    return 1;
}

// Opens the process just for the query and closes the handle whether or not the query worked. It
// fails for a process that does not grant the caller full access.
int getBinaryPathByPid(win::DWORD pid, char* buf)
{
    static const char fname[] = "getBinaryPathByPid";
    win::HANDLE h = win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE_, pid);
    if (h == nullptr) {
        zr_syslog(LOG_ERR, "%s: OpenProcess failed: %N", fname);
        return 0;
    }
    int ok = getBinaryPathByProcHandle(h, buf);
    win::CloseHandle(h);
    if (!ok)
        zr_syslog(LOG_ERR, "%s: getBinaryPathByProcHandle failed", fname);
    return ok;
}

// Works like getBinaryPathByProcHandle but asks for the base name, and reports a failure by the
// return value alone, without a log line.
int getBinaryNameByProcHandle(win::HANDLE process, char* buf)
{
    win::HMODULE module = nullptr;
    win::DWORD needed = 0;
    if (!win::EnumProcessModules(process, &module, sizeof module, &needed))
        return 0;
    return win::GetModuleBaseNameA(process, module, buf, pathBufSize) != 0 ? 1 : 0;
}

int getBinaryNameByPid(win::DWORD pid, char* buf)
{
    win::HANDLE h = win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE_, pid);
    if (h == nullptr)
        return 0;
    char name[512];
    int ok = getBinaryNameByProcHandle(h, name);
    win::CloseHandle(h);
    if (ok)
        std::snprintf(buf, pathBufSize, "%s", name);
    return ok;
}

// ---- Registry ----

win::LONG zorSetKeyValue(win::HKEY root, const char* subKey, const char* valueName, int set, win::DWORD type,
                         const win::BYTE* data, win::DWORD size)
{
    static const char fname[] = "zorSetKeyValue";
    win::HKEY key = nullptr;
    // Deleting takes this path too, so a missing key is created first and the delete then reports
    // that the value is not found.
    win::LONG rc = win::RegCreateKeyExA(root, subKey, 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                                        win::KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != 0) {
        zr_syslog(LOG_ERR, "%s: RegCreateKeyEx failed, error %ld", fname, static_cast<long>(rc));
        return rc;
    }
    // When `set` is zero, `type`, `data` and `size` are ignored. The second call's code is kept in
    // `rc` across the close and becomes the result.
    if (set) {
        rc = win::RegSetValueExA(key, valueName, 0, type, data, size);
        if (rc != 0)
            zr_syslog(LOG_ERR, "%s: RegSetValueEx failed, error %ld", fname, static_cast<long>(rc));
    } else {
        rc = win::RegDeleteValueA(key, valueName);
        if (rc != 0)
            zr_syslog(LOG_ERR, "%s: RegDeleteValue failed, error %ld", fname, static_cast<long>(rc));
    }
    win::RegCloseKey(key);
    return rc;
}

// Failures are logged only under tracing, since a missing key or value can be an ordinary answer.
// If the key does not open, `type`, `data` and `size` stay untouched. The bytes come back as
// stored, and the registry does not guarantee a terminator on string values.
win::LONG queryRegKeyValue(win::HKEY root, const char* subKey, const char* valueName, win::DWORD* type,
                           win::BYTE* data, win::DWORD* size)
{
    static const char fname[] = "queryRegKeyValue";
    win::HKEY key = nullptr;
    win::LONG rc = win::RegOpenKeyExA(root, subKey, 0, win::KEY_READ, &key);
    if (rc != 0) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: RegOpenKeyEx failed, error %ld", fname, static_cast<long>(rc));
        return rc;
    }
    if (valueName != nullptr) {
        rc = win::RegQueryValueExA(key, valueName, nullptr, type, data, size);
        if (rc != 0 && trace())
            zr_syslog(LOG_DEBUG, "%s: RegQueryValueEx 2 failed, error %ld", fname, static_cast<long>(rc));
    }
    win::RegCloseKey(key);
    return rc;
}

// ---- Descriptors ----

win::PSECURITY_DESCRIPTOR initSD()
{
    static const char fname[] = "initSD";
    // An absolute descriptor is a fixed-size record holding pointers to its owner, group and
    // lists, so the minimum length is enough whatever is attached later.
    void* sd = std::malloc(win::SECURITY_DESCRIPTOR_MIN_LENGTH);
    if (sd == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return nullptr;
    }
    if (!win::InitializeSecurityDescriptor(sd, win::SECURITY_DESCRIPTOR_REVISION)) {
        zr_syslog(LOG_ERR, "%s: InitialzeSecurityDescriptor failed: %N", fname);
        std::free(sd);
        return nullptr;
    }
    if (!win::IsValidSecurityDescriptor(sd)) {
        zr_syslog(LOG_ERR, "%s: Invalid SD: %N", fname);
        std::free(sd);
        return nullptr;
    }
    return sd;
}

// Frees only the record. An access list hangs on it by pointer, and freeSdAcl needs the record to
// find that list, which is why the list goes first.
void freeSD_(win::PSECURITY_DESCRIPTOR sd) { std::free(sd); }

// Works on absolute descriptors only, and the list is attached by pointer, not copied. It must
// therefore outlive the descriptor's use and is released by freeSdAcl. A list attached earlier is
// not freed here, so call freeSdAcl before setting another.
int initSdAcl(win::PSECURITY_DESCRIPTOR sd, int grant, win::PSID sid, win::DWORD mask)
{
    static const char fname[] = "initSdAcl";
    win::PACL acl = nullptr;
    // Three cases: no `grant` builds a list and leaves it empty, ignoring `sid` and `mask`;
    // `grant` with a SID builds one with an entry; `grant` without a SID skips the allocation and
    // leaves `acl` null.
    if (!grant || sid != nullptr) {
        // 1024 bytes are ample for one entry: 8 for the list header, 8 for the entry's header and
        // mask, and at most 68 for a SID make 84.
        acl = static_cast<win::PACL>(std::malloc(1024));
        if (acl == nullptr) {
            zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            return 0;
        }
        if (!win::InitializeAcl(acl, 1024, win::ACL_REVISION)) {
            zr_syslog(LOG_ERR, "%s: InitializeAcl failed: %N", fname);
            std::free(acl);
            return 0;
        }
        if (grant && !win::AddAccessAllowedAce(acl, win::ACL_REVISION, mask, sid)) {
            zr_syslog(LOG_ERR, "%s: AddAccessAllowedAce failed: %N", fname);
            std::free(acl);
            return 0;
        }
    }
    // The list is marked present in all three cases. Present and null means access for everyone,
    // while present and empty means access for nobody, so the two must not be confused.
    if (!win::SetSecurityDescriptorDacl(sd, win::TRUE_, acl, win::FALSE_)) {
        zr_syslog(LOG_ERR, "%s: SetSecurityDescriptorDacl failed: %N", fname);
        // `acl` may be null here, which free accepts.
        std::free(acl);
        return 0;
    }
    return 1;
}

// Only for descriptors whose list came from initSdAcl. In a block from getObjectSD the list lies
// inside the block itself and must not be freed separately.
int freeSdAcl(win::PSECURITY_DESCRIPTOR sd)
{
    static const char fname[] = "freeSdAcl";
    win::BOOL present = win::FALSE_, defaulted = win::FALSE_;
    win::PACL acl = nullptr;
    if (!win::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted)) {
        zr_syslog(LOG_ERR, "%s: GetSecurityDescriptorDacl failed: %N", fname);
        return 0;
    }
    if (present && acl != nullptr) {
        std::free(acl);
        // The descriptor is told that it has no list any more, so a second call finds nothing
        // present and does not free the same memory twice.
        win::SetSecurityDescriptorDacl(sd, win::FALSE_, nullptr, win::FALSE_);
    }
    return 1;
}

namespace {

// One form for the four query calls, so getObjectSD can run the same query twice. On failure the
// reason is in the last error, and `needed` gives the size when the buffer was too small.
win::BOOL querySD(const void* object, char kind, win::SECURITY_INFORMATION flags, win::PSECURITY_DESCRIPTOR sd,
                  win::DWORD length, win::DWORD* needed)
{
    win::SECURITY_INFORMATION info = flags;
    switch (kind) {
    case secObjFile:
        return win::GetFileSecurityA(static_cast<const char*>(object), flags, sd, length, needed);
    case secObjService:
        return win::QueryServiceObjectSecurity(const_cast<void*>(object), flags, sd, length, needed);
    case secObjKernel:
        return win::GetKernelObjectSecurity(const_cast<void*>(object), flags, sd, length, needed);
    default:
        // This call takes the flags by pointer, hence the local copy in `info`.
        return win::GetUserObjectSecurity(const_cast<void*>(object), &info, sd, length, needed);
    }
}

} // namespace

win::PSECURITY_DESCRIPTOR getObjectSD(const void* object, char kind, win::SECURITY_INFORMATION flags)
{
    static const char fname[] = "getObjectSD";
    if (kind < secObjFile || kind > secObjUser) {
        zr_syslog(LOG_ERR, "The second argument is incorrect.");
        return nullptr;
    }
    // The first query mainly learns the size. A real buffer is passed instead of null, so a very
    // small descriptor may already fit, and both outcomes are handled below.
    alignas(8) win::BYTE probe[win::SECURITY_DESCRIPTOR_MIN_LENGTH];
    win::DWORD needed = 0;
    if (querySD(object, kind, flags, probe, sizeof probe, &needed)) {
        // The whole descriptor fitted the probe.
        needed = win::GetSecurityDescriptorLength(probe);
    } else if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) {
        zr_syslog(LOG_ERR, "The 1st query for SD failed, error %ld.", static_cast<long>(win::GetLastError()));
        return nullptr;
    }
    void* sd = std::malloc(needed);
    if (sd == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return nullptr;
    }
    // If the descriptor grew since the first query, this one fails and the caller gets null; there
    // is no retry. The result is self-relative, with all its parts in one block, so a single free
    // releases it.
    if (!querySD(object, kind, flags, sd, needed, &needed)) {
        zr_syslog(LOG_ERR, "The 2nd query for SD failed, error %ld.", static_cast<long>(win::GetLastError()));
        std::free(sd);
        return nullptr;
    }
    return sd;
}

// Changes only the parts named in `flags`; the object's other parts stay as they are. The caller
// keeps ownership of `sd`. Returns 1, or 0 for an unknown kind or a refused change.
int setObjectSD_(const void* object, char kind, win::SECURITY_INFORMATION flags, win::PSECURITY_DESCRIPTOR sd)
{
    win::SECURITY_INFORMATION info = flags;
    win::BOOL ok;
    switch (kind) {
    case secObjFile:
        ok = win::SetFileSecurityA(static_cast<const char*>(object), flags, sd);
        break;
    case secObjService:
        ok = win::SetServiceObjectSecurity(const_cast<void*>(object), flags, sd);
        break;
    case secObjKernel:
        ok = win::SetKernelObjectSecurity(const_cast<void*>(object), flags, sd);
        break;
    case secObjUser:
        ok = win::SetUserObjectSecurity(const_cast<void*>(object), &info, sd);
        break;
    default:
        zr_syslog(LOG_ERR, "The type argument is incorrect.");
        return 0;
    }
    if (!ok) {
        zr_syslog(LOG_ERR, "Can not set security descriptor, error %ld.", static_cast<long>(win::GetLastError()));
        return 0;
    }
    return 1;
}

secDescInfo* getZRSecurityDescriptor(const char* systemName, const void* object, char kind)
{
    static const char fname[] = "getZRSecurityDescriptor";
    win::PSECURITY_DESCRIPTOR sd = getObjectSD(
        object, kind,
        win::OWNER_SECURITY_INFORMATION | win::GROUP_SECURITY_INFORMATION | win::DACL_SECURITY_INFORMATION);
    if (sd == nullptr) {
        zr_syslog(LOG_ERR, "getObjectSD failed: %N.");
        return nullptr;
    }
    // Zeroed memory matters: the names start empty and `aces` starts null, so a missing owner or
    // group needs no code and freeSummary works from any exit below.
    auto* info = static_cast<secDescInfo*>(std::calloc(1, sizeof(secDescInfo)));
    if (info == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        std::free(sd);
        return nullptr;
    }
    bool ok = false;
    // A one-pass loop used for its `break`: each failure leaves with `ok` still false and reaches
    // the common clean-up after it.
    do {
        win::PSID owner = nullptr, group = nullptr;
        win::BOOL defaulted = win::FALSE_, present = win::FALSE_;
        if (!win::GetSecurityDescriptorOwner(sd, &owner, &defaulted)) {
            zr_syslog(LOG_ERR, "GetSecurityDescriptorOwner error %ld.", static_cast<long>(win::GetLastError()));
            break;
        }
        if (owner != nullptr && !sidName(systemName, owner, info->owner)) {
            zr_syslog(LOG_ERR, "LookupAccountSid error: %N.");
            break;
        }
        if (!win::GetSecurityDescriptorGroup(sd, &group, &defaulted)) {
            zr_syslog(LOG_ERR, "GetSecurityDescriptor Group error: %N.");
            break;
        }
        if (group != nullptr && !sidName(systemName, group, info->group)) {
            zr_syslog(LOG_ERR, "LookupAccountSid for group error: %N.");
            break;
        }
        win::PACL acl = nullptr;
        if (!win::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted)) {
            zr_syslog(LOG_ERR, "GetSecurityDescriptorDacl error: %N.");
            break;
        }
        // No list at all is a valid answer, told apart from an empty list (0) by the count of -1.
        if (!present) {
            info->aceCount = -1;
            ok = true;
            break;
        }
        // A list that is present but null lets everyone in. It ends as a failure here, so the
        // caller gets null and cannot mistake it for an empty list.
        if (acl == nullptr) {
            zr_syslog(LOG_ERR, "Result from GetSecurityDescriptorDacl inconsistent:");
            zr_syslog(LOG_ERR, "DACL exists but the pointer to it is zero.");
            break;
        }
        win::ACL_SIZE_INFORMATION size{};
        if (!win::GetAclInformation(acl, &size, sizeof size, win::AclSizeInformation)) {
            zr_syslog(LOG_ERR, "GetAclInformation error: %N.");
            break;
        }
        if (size.AceCount > INT16_MAX) {  // more than the record's count can say
            win::SetLastError(win::ERROR_INVALID_ACL);
            zr_syslog(LOG_ERR, "GetAclInformation error: %N.");
            break;
        }
        info->aceCount = static_cast<int16_t>(size.AceCount);
        if (size.AceCount == 0) {
            ok = true;
            break;
        }
        info->aces = static_cast<aceInfo*>(std::calloc(size.AceCount, sizeof(aceInfo)));
        if (info->aces == nullptr) {
            zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            break;
        }
        // From here only a failing GetAce turns the result into a failure. A SID without an
        // account, such as that of a deleted user, keeps its entry under the placeholder name.
        ok = true;
        for (win::DWORD i = 0; i < size.AceCount; i++) {
            void* ace = nullptr;
            if (!win::GetAce(acl, i, &ace)) {
                zr_syslog(LOG_ERR, "GetAce error: %N");
                ok = false;
                break;
            }
            // Allowed, denied and audit entries share the layout of header, mask and SID, so one
            // cast serves for all three.
            auto* entry = static_cast<win::ACCESS_ALLOWED_ACE*>(ace);
            // The SID follows the entry's 8-byte header.
            if (!sidName(systemName, static_cast<win::BYTE*>(ace) + 8, info->aces[i].name)) {
                zr_syslog(LOG_ERR, "ACE LookupAccountSid error: %N");
                std::snprintf(info->aces[i].name, sizeof info->aces[i].name, "%s", "UNKNOWN!");
            }
            info->aces[i].type = entry->Header.AceType;
            info->aces[i].mask = entry->Mask;
        }
    } while (false);
    // Owner, group and list all point into this block, so it can go only now that their contents
    // are copied into the summary.
    std::free(sd);
    if (!ok) {
        freeSummary(info);
        return nullptr;
    }
    return info;
}

void freeZRSecurityDescriptor(secDescInfo* info) { freeSummary(info); }

// Tries the process token first and turns to the thread's only when access was denied; any other
// error ends the search. Errors are logged only when LC_SYS is set in the debug class. On 0 there
// is no token to close.
int getMyToken(win::HANDLE* token)
{
    static const char fname[] = "getMyToken";
    if (win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_READ, token))
        return 1;
    if (win::GetLastError() != win::ERROR_ACCESS_DENIED) {
        if (zrDebugClass & LC_SYS)
            zr_syslog(LOG_ERR, "%s: OpenProcessToken err %ld", fname, static_cast<long>(win::GetLastError()));
        return 0;
    }
    // The TRUE_ has the access check made as the process, not as the user the thread impersonates.
    // A thread that is not impersonating has no token, and the call then fails.
    if (win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_READ, win::TRUE_, token))
        return 1;
    if (zrDebugClass & LC_SYS)
        zr_syslog(LOG_ERR, "%s: OpenThreadToken err %ld", fname, static_cast<long>(win::GetLastError()));
    return 0;
}
