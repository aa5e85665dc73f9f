// Token privileges by the token's user, and the caller's user name.
#include "win/privilege.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "win/accounts.h"
#include "win/createprocess.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/security.h"

namespace win {

namespace {

BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE_;
}

// The privileges the system layer asks for, with the ids Windows gives them.
struct privilegeName {
    const char* name;
    DWORD id;
};
const privilegeName privileges[] = {
    {"SeAssignPrimaryTokenPrivilege", 3},
    {"SeIncreaseQuotaPrivilege", 5},
    {"SeTcbPrivilege", 7},
    {"SeDebugPrivilege", 20},
};

bool knownPrivilege(const LUID& luid)
{
    if (luid.HighPart != 0)
        return false;
    for (const auto& p : privileges)
        if (p.id == luid.LowPart)
            return true;
    return false;
}

// The user SID of a token, or false with the last error (6 for a handle that is
// no token).
bool tokenUser(HANDLE token, sidBytes* user)
{
    DWORD need = 0;
    if (GetTokenInformation(token, TokenUser, nullptr, 0, &need) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    std::vector<BYTE> buf;
    try {
        buf.resize(need);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (!GetTokenInformation(token, TokenUser, buf.data(), need, &need))
        return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    const auto* bytes = static_cast<const BYTE*>(sid);
    try {
        user->assign(bytes, bytes + GetLengthSid(sid));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

// A token of the super-user holds every privilege; others hold none.
bool holdsPrivileges(const sidBytes& user)
{
    sidBytes root = localUserSid_(0);
    return !root.empty() && user == root;
}

} // namespace

BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, LUID* luid)
{
    if (name == nullptr || luid == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (systemName != nullptr && *systemName != '\0' && std::strcmp(systemName, ".") != 0 &&
        !sameText_(systemName, computerName_()))
        return fail(ERROR_NOT_SUPPORTED);
    for (const auto& p : privileges) {
        if (sameText_(name, p.name)) {
            luid->LowPart = p.id;
            luid->HighPart = 0;
            return TRUE_;
        }
    }
    return fail(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, const TOKEN_PRIVILEGES* newState, DWORD,
                           TOKEN_PRIVILEGES* previousState, DWORD*)
{
    if (previousState != nullptr)
        return fail(ERROR_NOT_SUPPORTED);
    sidBytes user;
    if (!tokenUser(token, &user))
        return fail(GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ERROR_INVALID_HANDLE : GetLastError());
    if (disableAll) {
        SetLastError(ERROR_SUCCESS);
        return TRUE_;
    }
    if (newState == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    for (DWORD i = 0; i < newState->PrivilegeCount; ++i)
        if (!knownPrivilege(newState->Privileges[i].Luid))
            return fail(ERROR_NO_SUCH_PRIVILEGE);
    // Nothing else in this layer checks a privilege, so there is no enabled state
    // to keep: what counts is whether the token holds what it is asked for.
    const bool all = newState->PrivilegeCount == 0 || holdsPrivileges(user);
    SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE_;
}

BOOL GetUserNameA(LPSTR buffer, DWORD* size)
{
    if (size == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE_, &token)) {
        if (GetLastError() != ERROR_NO_TOKEN)
            return FALSE_;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return FALSE_;
    }
    sidBytes user;
    bool ok = tokenUser(token, &user);
    DWORD err = GetLastError();
    CloseHandle(token);
    if (!ok)
        return fail(err);
    char name[256];
    char domain[256];
    DWORD nameSize = sizeof name, domainSize = sizeof domain;
    SID_NAME_USE use;
    if (!LookupAccountSidA(nullptr, user.data(), name, &nameSize, domain, &domainSize, &use))
        return FALSE_;
    const DWORD need = static_cast<DWORD>(std::strlen(name) + 1);
    if (buffer == nullptr || *size < need) {
        *size = need;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, name, need);
    *size = need;
    return TRUE_;
}

} // namespace win
