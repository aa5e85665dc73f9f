// Local accounts, domain hosts and password checks through the directory.
#include "nt/localacct.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "nt/identity.h"
#include "win/adsi.h"
#include "win/directory.h"
#include "win/lasterror.h"
#include "win/logon.h"
#include "win/message.h"
#include "win/system.h"

namespace {

domainHost* hostList = nullptr;
// Entries allocated in hostList, not entries in use; it never shrinks, so a shorter list after a
// longer one needs no allocation.
int hostListSize = 0;

bool trace() { return (zrDebugClass & LC_TRACE) != 0; }

// Makes the Windows code of a directory result the last error, for %N.
void setResultError(win::HRESULT hr) { win::SetLastError(static_cast<win::DWORD>(hr) & 0xFFFF); }

// A heap copy of a password text that is wiped before it is freed.
struct secretCopy {
    // Null after a failed allocation; users of secretCopy must test it before passing it on.
    char* text = nullptr;
    size_t size = 0;
    explicit secretCopy(const char* src)
    {
        // Counts the terminating NUL, so "abc" gives 4 and the wipe covers the whole block.
        size = std::strlen(src) + 1;
        text = static_cast<char*>(std::malloc(size));
        if (text != nullptr)
            std::memcpy(text, src, size);
    }
    ~secretCopy()
    {
        if (text == nullptr)
            return;
        // Writes through a volatile pointer must be carried out; plain stores just before free
        // could be dropped by the optimizer.
        volatile char* v = text;
        for (size_t i = 0; i < size; i++)
            v[i] = 0;
        std::free(text);
    }
    // A copied object would share the same block, and the second destructor would wipe and free it
    // again.
    secretCopy(const secretCopy&) = delete;
    secretCopy& operator=(const secretCopy&) = delete;
};

} // namespace

// Binds the domain as a container, narrows it to computers and walks its enumerator, storing names
// in hostList. The outputs are written only on success, but a failure midway may already have
// moved or overwritten the list an earlier call returned.
int domainHostEnum(const char* domain, int* count, domainHost** hosts)
{
    static const char fname[] = "domainHostEnum";
    if (trace()) {
        zr_syslog(LOG_DEBUG, "Entering domainHostEnum ...");
        zr_syslog(LOG_DEBUG, "For domain %s", domain != nullptr ? domain : "");
    }
    if (domain == nullptr || count == nullptr || hosts == nullptr)
        return 0;
    std::string path = std::string("WinNT://") + domain;
    win::IADsContainer* cont = nullptr;
    win::HRESULT hr = win::ADsGetObject(path.c_str(), win::IID_IADsContainer, reinterpret_cast<void**>(&cont));
    if (win::FAILED(hr)) {
        zr_syslog(LOG_ERR, "%s: ADsGetObject failed: %x", fname, static_cast<unsigned>(hr));
        return 0;
    }
    // Without this filter the enumeration would also yield the domain's users and groups.
    const char* classes[] = {"Computer"};
    win::VARIANT filter;
    win::VariantInit(&filter);
    hr = win::ADsBuildVarArrayStr(classes, 1, &filter);
    if (win::FAILED(hr)) {
        zr_syslog(LOG_ERR, "%s: ADsBuildArrayStr failed: %x", fname, static_cast<unsigned>(hr));
        cont->Release();
        return 0;
    }
    hr = cont->put_Filter(filter);
    // Cleared before the result is tested, so the failure path needs no cleanup of its own for the
    // array.
    win::VariantClear(&filter);
    if (win::FAILED(hr)) {
        zr_syslog(LOG_ERR, "%s: put_Filter failed: %x", fname, static_cast<unsigned>(hr));
        cont->Release();
        return 0;
    }
    win::IUnknown* unk = nullptr;
    hr = cont->get__NewEnum(&unk);
    // The enumerator carries its own reference, so the container can go before the result is
    // tested; the same pattern is used for unk below.
    cont->Release();
    if (win::FAILED(hr)) {
        zr_syslog(LOG_ERR, "%s: get__NewEnum failed: %x", fname, static_cast<unsigned>(hr));
        return 0;
    }
    win::IEnumVARIANT* en = nullptr;
    hr = unk->QueryInterface(win::IID_IEnumVARIANT, reinterpret_cast<void**>(&en));
    unk->Release();
    if (win::FAILED(hr)) {
        zr_syslog(LOG_ERR, "%s: QueryInterface failed: %x", fname, static_cast<unsigned>(hr));
        return 0;
    }
    int n = 0;
    int rc = 1;
    win::VARIANT v;
    win::VariantInit(&v);
    win::ULONG got = 0;
    // Fetches one item per round; at the end of the list Next returns S_FALSE and the loop stops.
    while (en->Next(1, &v, &got) == win::S_OK && got == 1) {
        win::IADs* ads = nullptr;
        win::BSTR name = nullptr;
        if (v.vt == win::VT_DISPATCH && v.pdispVal != nullptr &&
            win::SUCCEEDED(v.pdispVal->QueryInterface(win::IID_IADs, reinterpret_cast<void**>(&ads))) &&
            win::SUCCEEDED(ads->get_Name(&name)) && name != nullptr) {
            size_t len = std::strlen(name);
            // The array holds 32 bytes with the NUL: a name of 31 characters fits, one of 32 is
            // left out.
            if (len >= sizeof(domainHost::name)) {
                // A cut name would name another host.
                zr_syslog(LOG_WARNING, "%s: computer name <%s> is longer than %d characters, left out", fname, name,
                          static_cast<int>(sizeof(domainHost::name) - 1));
            } else {
                // Grows by one entry, and only past the largest size reached so far: with 5
                // entries kept from before, storing 3 allocates nothing and a sixth does.
                if (n >= hostListSize) {
                    // The result goes to a separate pointer because a failed realloc leaves the
                    // old block valid, and hostList must still own it.
                    auto* grown = static_cast<domainHost*>(std::realloc(hostList, sizeof(domainHost) * (n + 1)));
                    if (grown == nullptr) {
                        // Only marks the failure, so that the name, the interface and the variant
                        // of this round are still released before the loop ends.
                        rc = 0;
                    } else {
                        hostList = grown;
                        hostListSize = n + 1;
                    }
                }
                if (rc == 1) {
                    // Runs to i == len to copy the NUL as well. The cast matters because tolower
                    // is undefined for negative char values.
                    for (size_t i = 0; i <= len; i++)
                        hostList[n].name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
                    hostList[n].flag = 1;
                    n++;
                }
            }
        }
        // Reached for skipped items too; SysFreeString accepts null, while ads needs the test.
        win::SysFreeString(name);
        if (ads != nullptr)
            ads->Release();
        // Drops the item's reference and leaves the variant empty for the next call of Next.
        win::VariantClear(&v);
        if (rc == 0)
            break;
    }
    en->Release();
    if (rc == 0)
        return 0;
    *count = n;
    *hosts = hostList;
    // A domain without computers also gives 1, with a count of 0; the list pointer is then null if
    // no entry has ever been stored.
    return 1;
}

// Gives an empty string when the system call fails, so callers must allow for that.
char* getComputerNameLower_(char* buf)
{
    char name[512];
    win::DWORD size = sizeof name;
    if (!win::GetComputerNameA(name, &size))
        name[0] = '\0';
    // Stops at 64 characters, which leaves index 64 of the 65-byte buffer for the NUL.
    size_t i = 0;
    for (; name[i] != '\0' && i + 1 < static_cast<size_t>(computerNameLowerSize); i++)
        buf[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    buf[i] = '\0';
    if (trace())
        zr_syslog(LOG_DEBUG, "Current computer: %s", buf);
    return buf;
}

// Creates the user object, sets its password, commits it, then looks the account up again; that
// last lookup decides success.
win::HRESULT createLocalAcct(const char* user, const char* passwd, const char* host)
{
    static const char fname[] = "createLocalAcct";
    if (user == nullptr || passwd == nullptr || host == nullptr)
        return win::E_INVALIDARG;
    secretCopy pw(passwd);
    if (pw.text == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        // This value is positive, so SUCCEEDED() would accept it; callers have to compare the
        // result with 0.
        return 1;
    }
    std::string path = std::string("WinNT://") + host;
    win::IADsContainer* cont = nullptr;
    win::HRESULT hr = win::ADsGetObject(path.c_str(), win::IID_IADsContainer, reinterpret_cast<void**>(&cont));
    if (win::FAILED(hr)) {
        setResultError(hr);
        zr_syslog(LOG_ERR, "%s: AdsGetObject %s failed. %m", fname, path.c_str());
        return hr;
    }
    win::IDispatch* disp = nullptr;
    // Create only makes a local object; the account is written to the host by SetInfo further
    // down.
    hr = cont->Create(const_cast<char*>("user"), const_cast<char*>(user), &disp);
    cont->Release();
    win::IADsUser* u = nullptr;
    if (win::SUCCEEDED(hr)) {
        hr = disp->QueryInterface(win::IID_IADsUser, reinterpret_cast<void**>(&u));
        disp->Release();
    }
    // Covers a failed Create as well as a failed QueryInterface; in both cases there is no user
    // object to release.
    if (win::FAILED(hr)) {
        // Must come before the log call, whose %N reads the last error. The low 16 bits are kept:
        // 0x80070005 becomes 5, access denied.
        setResultError(hr);
        zr_syslog(LOG_ERR, "%s: Create user %s failed: %N.", fname, user);
        return hr;
    }
    hr = u->SetPassword(pw.text);
    if (win::FAILED(hr)) {
        setResultError(hr);
        zr_syslog(LOG_ERR, "%s: SetPassword user %s failed: %N.", fname, user);
        u->Release();
        return hr;
    }
    u->put_PasswordRequired(win::VARIANT_FALSE);
    // The result is not examined here; binding the new path below shows whether the account
    // exists.
    u->SetInfo();
    u->Release();
    path += std::string("/") + user;
    void* check = nullptr;
    hr = win::ADsGetObject(path.c_str(), win::IID_IADsUser, &check);
    if (win::FAILED(hr)) {
        setResultError(hr);
        zr_syslog(LOG_ERR, "%s: Create user %s failed: %N.", fname, user);
        return hr;
    }
    static_cast<win::IADsUser*>(check)->Release();
    return 0;
}

// Failures are logged only with tracing on, so the returned result is the caller's only dependable
// sign of one.
win::HRESULT removeLocalAcct(const char* user, const char* host)
{
    static const char fname[] = "removeLocalAcct";
    if (user == nullptr || host == nullptr)
        return win::E_INVALIDARG;
    std::string path = std::string("WinNT://") + host;
    win::IADsContainer* cont = nullptr;
    win::HRESULT hr = win::ADsGetObject(path.c_str(), win::IID_IADsContainer, reinterpret_cast<void**>(&cont));
    if (win::FAILED(hr)) {
        if (trace()) {
            setResultError(hr);
            zr_syslog(LOG_DEBUG, "%s: ADsGetObject for user %s on host %s failed: %N.", fname, user, host);
        }
        return hr;
    }
    hr = cont->Delete(const_cast<char*>("user"), const_cast<char*>(user));
    cont->Release();
    if (win::FAILED(hr)) {
        if (trace()) {
            setResultError(hr);
            zr_syslog(LOG_DEBUG, "%s: Delete user %s failed: %N.", fname, user);
        }
        return hr;
    }
    return 0;
}

// Unlike SetPassword in createLocalAcct, ChangePassword needs the correct old password. The user
// is bound before the lengths are checked, so an unknown user is reported ahead of an overlong
// password.
win::HRESULT chgUserPasswd(const char* user, const char* oldPasswd, const char* newPasswd, const char* domainOrHost)
{
    static const char fname[] = "chgUserPasswd";
    constexpr size_t passwdMax = 511;
    if (user == nullptr || oldPasswd == nullptr || newPasswd == nullptr || domainOrHost == nullptr)
        return win::E_INVALIDARG;
    // The ",user" suffix names the object class, so the provider does not have to search other
    // classes for the name.
    std::string path = std::string("WinNT://") + domainOrHost + "/" + user + ",user";
    win::IADsUser* u = nullptr;
    win::HRESULT hr = win::ADsGetObject(path.c_str(), win::IID_IADsUser, reinterpret_cast<void**>(&u));
    if (win::FAILED(hr)) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: ADsGetObject failed: %x", fname, static_cast<unsigned>(hr));
        return hr;
    }
    // A longer text would be cut to another password.
    if (std::strlen(oldPasswd) > passwdMax || std::strlen(newPasswd) > passwdMax) {
        u->Release();
        return win::E_INVALIDARG;
    }
    // Both copies are wiped by their destructors on every return below, including when only one
    // allocation succeeded.
    secretCopy oldPw(oldPasswd), newPw(newPasswd);
    if (oldPw.text == nullptr || newPw.text == nullptr) {
        u->Release();
        return win::E_OUTOFMEMORY;
    }
    hr = u->ChangePassword(oldPw.text, newPw.text);
    u->Release();
    if (win::FAILED(hr) && trace())
        zr_syslog(LOG_DEBUG, "%s: Failed to change user %s's password: %x.", fname, user, static_cast<unsigned>(hr));
    return hr;
}

// Needs the name to resolve to both an OS account and a uid before it tries the logon, and reports
// either failure as 87.
int isPasswdValid(const char* user, const char* passwd)
{
    static const char fname[] = "isPasswdValid";
    confParam table[] = {{"ZRQ_LOGON_INTERACTIVE", nullptr}, {nullptr, nullptr}};
    initenv_(table, nullptr);
    // Unset or anything but "y" or "Y" selects a batch logon. The value is freed right after, so
    // only this flag may be used later.
    const bool interactive = table[0].value != nullptr && strcasecmp(table[0].value, "y") == 0;
    std::free(table[0].value);
    // Windows grants a separate right for each logon type, so a correct password can still fail,
    // for example with 1385, when the account lacks the right.
    const win::DWORD type = interactive ? win::LOGON32_LOGON_INTERACTIVE : win::LOGON32_LOGON_BATCH;
    char osUser[512];
    char domain[512];
    if (user == nullptr || passwd == nullptr) {
        zr_syslog(LOG_ERR, "%s: NULL parameters: user:<%p> domain<%p> passwd<%p>.", fname,
                  static_cast<const void*>(user), static_cast<void*>(domain), static_cast<const void*>(passwd));
        return 87;
    }
    if (getOSUserName_(user, osUser, sizeof osUser, domain, sizeof domain) != 0) {
        zr_syslog(LOG_ERR, "%s: %s(%s) failed. %M", fname, "getOSUserName_", user);
        return 87;
    }
    // The number itself is not used; the lookup only shows that the user has one.
    int32_t uid = 0;
    if (getOSUid_(user, &uid) != 0) {
        zr_syslog(LOG_ERR, "%s: %s(%s) failed. %M", fname, "getOSUid_", user);
        return 87;
    }
    win::HANDLE token = nullptr;
    if (win::LogonUserA(osUser, domain, passwd, type, win::LOGON32_PROVIDER_DEFAULT, &token)) {
        // The token served only as proof of the password; leaving it open would leak a handle per
        // check.
        win::CloseHandle(token);
        return 0;
    }
    // Read at once, since FormatMessageA and the logging may replace the last error.
    const win::DWORD err = win::GetLastError();
    char text[512] = "";
    if (win::FormatMessageA(win::FORMAT_MESSAGE_FROM_SYSTEM, nullptr, err, 0, text, sizeof text, nullptr) == 0)
        std::snprintf(text, sizeof text, "Error %u", static_cast<unsigned>(err));
    zr_syslog(LOG_WARNING, "%s: Failed to logon user %s. %s", fname, user, text);
    return static_cast<int>(err);
}
