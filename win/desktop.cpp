// Window stations and desktops as records under the state root.
#include "win/desktop.h"
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/root.h"
#include "win/statefile.h"
#include "win/thread.h"

namespace win {
namespace {

// Keeps the access lists of window stations and desktops in small text files, one per object,
// under the state root. A handle leads to an object that holds just the path of its file, so the
// security calls read or rewrite the file each time and handles to one name see the same list.
// Calls that give out handles check or make the file first, then wrap its path in an object; the
// two fixed handles are made once and reused.
std::atomic<unsigned long> calls{0};

BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE_;
}

struct userObject : kernelObject {
    std::string record;   // path of the record under the root
    int waitFd() override { return -1; }
    bool tryAcquire() override { return false; }
};

// The name becomes part of a file name, so slashes of either kind are refused. The cast keeps
// bytes above 127 from comparing as negative: they pass, while blanks and control characters do
// not.
bool validName(const char* name)
{
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > 64)
        return false;
    for (const char* p = name; *p != '\0'; p++)
        if (*p == '/' || *p == '\\' || static_cast<unsigned char>(*p) <= ' ')
            return false;
    return true;
}

// Folding ASCII capitals makes names case-blind: "Default" and "DEFAULT" both give
// desktops/desktop-default. The kind in front keeps a desktop and a window station of one name
// apart.
std::string recordPath(const char* kind, const char* name)
{
    std::string n;
    for (const char* p = name; *p != '\0'; p++)
        n += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
    return statePath("desktops") + "/" + kind + "-" + n;
}

bool recordExists(const std::string& path)
{
    // lstat does not follow links, so a symbolic link at the path does not count as a record.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes the record when missing ("dacl default": the list the object came with).
DWORD ensureRecord(const std::string& path)
{
    // An existing record stays as it is; writing it again would lose the list set on it.
    if (recordExists(path))
        return ERROR_SUCCESS;
    if (DWORD rc = ensureStateDir("desktops"); rc != ERROR_SUCCESS)
        return rc;
    return writeStateFile(path, "dacl default\n");
}

HANDLE openRecord(const std::string& path)
{
    std::shared_ptr<userObject> obj;
    try {
        obj = std::make_shared<userObject>();
        obj->record = path;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return insertHandle_(obj);
}

// One handle per process for the window station and the thread desktop.
HANDLE fixedHandle(const char* kind, const char* name, HANDLE* slot)
{
    std::string path = recordPath(kind, name);
    // Runs even when the handle is already made, so a record removed in the meantime comes back
    // with the default list.
    if (DWORD rc = ensureRecord(path); rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return nullptr;
    }
    if (*slot == nullptr)
        *slot = openRecord(path);
    return *slot;
}

} // namespace

HWINSTA GetProcessWindowStation()
{
    static HANDLE slot = nullptr;
    return fixedHandle("winsta", "WinSta0", &slot);
}

HDESK GetThreadDesktop(DWORD threadId)
{
    static HANDLE slot = nullptr;
    if (threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return fixedHandle("desktop", "Default", &slot);
}

HDESK OpenDesktopA(LPCSTR name, DWORD, BOOL, DWORD)
{
    calls++;
    if (!validName(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path = recordPath("desktop", name);
    if (!recordExists(path)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return openRecord(path);
}

HDESK CreateDesktopA(LPCSTR name, LPCSTR device, void* devmode, DWORD, DWORD, LPSECURITY_ATTRIBUTES)
{
    calls++;
    if (!validName(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (device != nullptr || devmode != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    std::string path = recordPath("desktop", name);
    // An existing desktop is no error: it is opened with the list it has.
    if (DWORD rc = ensureRecord(path); rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return nullptr;
    }
    return openRecord(path);
}

BOOL CloseDesktop(HDESK desktop)
{
    if (!lookupHandleAs_<userObject>(desktop))
        return FALSE_;
    return CloseHandle(desktop);
}

BOOL GetUserObjectSecurity(HANDLE object, SECURITY_INFORMATION* info, PSECURITY_DESCRIPTOR sd, DWORD length,
                           DWORD* needed)
{
    if (info == nullptr || needed == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (*info != DACL_SECURITY_INFORMATION)
        return fail(ERROR_NOT_SUPPORTED);
    auto obj = lookupHandleAs_<userObject>(object);
    if (!obj)
        return FALSE_;
    std::ifstream in(obj->record);
    std::string word, value;
    if (!(in >> word >> value) || word != "dacl")
        return fail(ERROR_INVALID_DATA);
    std::vector<BYTE> acl;
    // Of the three stored forms, "default" reads as no list, "null" as a present list without
    // data, and hex digits as the list's bytes, which must at least fill an ACL header.
    const bool present = value != "default";
    if (present && value != "null" && (!hexBytes(value, &acl) || acl.size() < sizeof(ACL)))
        return fail(ERROR_INVALID_DATA);
    const DWORD need = static_cast<DWORD>(sizeof(SECURITY_DESCRIPTOR_RELATIVE) + acl.size());
    *needed = need;
    if (sd == nullptr || length < need)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    SECURITY_DESCRIPTOR_RELATIVE head{};
    head.Revision = SECURITY_DESCRIPTOR_REVISION;
    head.Control = SE_SELF_RELATIVE | (present ? SE_DACL_PRESENT : 0);
    // The offset counts from the start of the descriptor, as the list directly follows the header.
    // With the present bit set, 0 stands for a null list; without it, for no list.
    head.Dacl = acl.empty() ? 0 : static_cast<DWORD>(sizeof head);
    std::memcpy(sd, &head, sizeof head);
    if (!acl.empty())
        std::memcpy(static_cast<BYTE*>(sd) + sizeof head, acl.data(), acl.size());
    return TRUE_;
}

BOOL SetUserObjectSecurity(HANDLE object, SECURITY_INFORMATION* info, PSECURITY_DESCRIPTOR sd)
{
    if (info == nullptr || sd == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (*info != DACL_SECURITY_INFORMATION)
        return fail(ERROR_NOT_SUPPORTED);
    auto obj = lookupHandleAs_<userObject>(object);
    if (!obj)
        return FALSE_;
    BOOL present = FALSE_, defaulted = FALSE_;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
        return FALSE_;
    // Builds one of the three forms GetUserObjectSecurity reads. The list is validated before
    // AclSize decides how many bytes are turned into hex.
    std::string text;
    if (!present)
        text = "dacl default\n";
    else if (dacl == nullptr)
        text = "dacl null\n";
    else if (!IsValidAcl(dacl))
        return fail(ERROR_INVALID_ACL);
    else
        text = "dacl " + hexText(reinterpret_cast<const BYTE*>(dacl), dacl->AclSize) + "\n";
    if (DWORD rc = writeStateFile(obj->record, text); rc != ERROR_SUCCESS)
        return fail(rc);
    return TRUE_;
}

unsigned long desktopCalls_() { return calls.load(); }

} // namespace win
