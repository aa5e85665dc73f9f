// Directory-service stand-in: ADsGetObject over "WinNT://" paths with the object
// interfaces the system layer's group, home-directory and administrator look-ups
// use (names, classes, paths, parents, home and profile directories, group
// members and membership). Objects come from the accounts of win/accounts.h:
// this computer's Linux users, the built-in aliases with the store's members,
// and the store's domain users and groups. Texts are narrow (UTF-8) here, so
// BSTR is a heap char text; SysAllocString and SysFreeString manage it.
//
// Paths: "WinNT://HOST,computer"; "WinNT://DOMAIN/NAME[,user|,group]" for a
// domain account or an account of this computer named by the computer's name;
// "WinNT://WORKGROUP/HOST/NAME[,...]" for an account of a computer (its local
// users and aliases). The workgroup is the store's (default "WORKGROUP").
#pragma once
#include <cstdint>

#include "win/com.h"
#include "win/types.h"

namespace win {

using BSTR = char*;
using VARIANT_BOOL = int16_t;
using VARTYPE = uint16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_DISPATCH = 9;

inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_ADS_BAD_PATHNAME = static_cast<HRESULT>(0x80005000);
inline constexpr HRESULT E_ADS_UNKNOWN_OBJECT = static_cast<HRESULT>(0x80005004);
inline constexpr HRESULT E_ADS_PROPERTY_NOT_FOUND = static_cast<HRESULT>(0x8000500D);

inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

// Interface identifiers of this layer's objects.
struct IID {
    uint32_t value;
    bool operator==(const IID& o) const { return value == o.value; }
};
using REFIID = const IID&;
inline constexpr IID IID_IUnknown = {1};
inline constexpr IID IID_IDispatch = {2};
inline constexpr IID IID_IADs = {3};
inline constexpr IID IID_IADsUser = {4};
inline constexpr IID IID_IADsGroup = {5};
inline constexpr IID IID_IADsComputer = {6};
inline constexpr IID IID_IADsMembers = {7};
inline constexpr IID IID_IEnumVARIANT = {8};

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IDispatch : IUnknown {
protected:
    ~IDispatch() = default;
};

// Every directory object.
struct IADs : IDispatch {
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT get_Class(BSTR* className) = 0;   // "User", "Group" or "Computer"
    virtual HRESULT get_ADsPath(BSTR* path) = 0;
    virtual HRESULT get_Parent(BSTR* path) = 0;

protected:
    ~IADs() = default;
};

struct IADsUser : IADs {
    // E_ADS_PROPERTY_NOT_FOUND when the account has no such directory.
    virtual HRESULT get_HomeDirectory(BSTR* dir) = 0;
    virtual HRESULT get_Profile(BSTR* dir) = 0;
    // Writes to the account store (win/adsi.h): a Linux user's password cannot
    // be set here (E_ACCESSDENIED); a wrong old password gives 0x80070056.
    virtual HRESULT SetPassword(BSTR password) = 0;
    virtual HRESULT ChangePassword(BSTR oldPassword, BSTR newPassword) = 0;
    virtual HRESULT put_PasswordRequired(VARIANT_BOOL required) = 0;
    // Commits a new object; a bound one is written at each change already.
    virtual HRESULT SetInfo() = 0;

protected:
    ~IADsUser() = default;
};

struct IADsComputer : IADs {
    // The first line of <root>/hosts/<NAME>/operatingsystem, NAME being the
    // computer's name as the directory spells it (docs/winstate.md);
    // E_ADS_PROPERTY_NOT_FOUND without that file, E_FAIL for one that cannot be
    // read (not a regular file, a symlink, larger than 64 KiB).
    virtual HRESULT get_OperatingSystem(BSTR* text) = 0;

protected:
    ~IADsComputer() = default;
};

struct IADsMembers : IDispatch {
    virtual HRESULT get_Count(LONG* count) = 0;
    // An IEnumVARIANT over the members (each a VT_DISPATCH of an IADs object).
    virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;

protected:
    ~IADsMembers() = default;
};

struct IADsGroup : IADs {
    virtual HRESULT Members(IADsMembers** members) = 0;
    // Whether the object of path `member` is a direct member (paths compare
    // without regard to case).
    virtual HRESULT IsMember(BSTR member, VARIANT_BOOL* result) = 0;

protected:
    ~IADsGroup() = default;
};

struct SAFEARRAY;
struct VARIANT {
    VARTYPE vt;
    IDispatch* pdispVal;
    SAFEARRAY* parray;  // VT_ARRAY | VT_BSTR (win/adsi.h)
};
void VariantInit(VARIANT* v);
// Releases the object a VT_DISPATCH holds and empties the variant.
HRESULT VariantClear(VARIANT* v);

struct IEnumVARIANT : IUnknown {
    // Up to `count` elements; S_FALSE when fewer were left.
    virtual HRESULT Next(ULONG count, VARIANT* elements, ULONG* fetched) = 0;
    virtual HRESULT Reset() = 0;

protected:
    ~IEnumVARIANT() = default;
};

// A heap copy of `text` (null for null), freed with SysFreeString.
BSTR SysAllocString(const char* text);
void SysFreeString(BSTR text);

// Binds the object of `path` and returns the interface `iid` in `*object`.
// E_ADS_BAD_PATHNAME for a path that is not a WinNT path, E_ADS_UNKNOWN_OBJECT
// for one that names nothing (or an object of another class than the path says),
// E_NOINTERFACE when the object has no such interface.
HRESULT ADsGetObject(const char* path, REFIID iid, void** object);

// Number of ADsGetObject calls made in this process (tests count look-ups).
unsigned long adsGetObjectCalls_();

} // namespace win
