// Directory writes of the stand-in layer: containers (a domain's or workgroup's
// computers, a computer's users) with a class filter and an enumerator, the
// Create and Delete of "user" objects, and password changes. Every write goes to
// the account store under its lock, replacing the file through an exclusive
// temporary (docs/winstate-accounts.md). A local account made here is a store
// account of that computer, never a Linux account. The system layer's account
// administration uses these.
#pragma once
#include <string>
#include "win/directory.h"

namespace win {

inline constexpr IID IID_IADsContainer = {9};
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_ARRAY = 0x2000;
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
// Windows errors 86 (wrong password), 2221 (no such user), 2224 (user exists).
inline constexpr HRESULT HR_INVALID_PASSWORD = static_cast<HRESULT>(0x80070056);
inline constexpr HRESULT HR_USER_NOT_FOUND = static_cast<HRESULT>(0x800708AD);
inline constexpr HRESULT HR_USER_EXISTS = static_cast<HRESULT>(0x800708B0);

struct IADsContainer : IADs {
    // A VT_ARRAY | VT_BSTR of class names ("Computer", "User"); the enumerator
    // then gives only objects of those classes.
    virtual HRESULT put_Filter(VARIANT filter) = 0;
    virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;
    // A new object of class "user" (only) named `name`, committed by SetInfo;
    // an account that exists gives HR_USER_EXISTS.
    virtual HRESULT Create(BSTR className, BSTR name, IDispatch** object) = 0;
    // Deletes the store account `name` of class "user"; a Linux user gives
    // E_ACCESSDENIED, an unknown one HR_USER_NOT_FOUND.
    virtual HRESULT Delete(BSTR className, BSTR name) = 0;

protected:
    ~IADsContainer() = default;
};

// A VT_ARRAY | VT_BSTR of `count` texts (narrow here); VariantClear frees it.
HRESULT ADsBuildVarArrayStr(const char* const* texts, DWORD count, VARIANT* var);
void SafeArrayDestroy(SAFEARRAY* array);

// ---- Layer-internal ----
// The account a directory user object writes to.
struct adsAccountRef {
    bool inDomain = false;   // a domain user (else an account of a computer)
    std::string where;       // the domain or the computer
    std::string name;
    bool linuxUser = false;  // a Linux user of this computer (its password is not ours)
};
HRESULT adsBindContainer_(const char* path, void** object);
HRESULT adsSetPassword_(const adsAccountRef& ref, const char* password);
HRESULT adsChangePassword_(const adsAccountRef& ref, const char* oldPassword, const char* newPassword);
HRESULT adsSetPasswordRequired_(const adsAccountRef& ref, bool required);

} // namespace win
