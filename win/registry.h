// Registry stand-in: the hives HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER kept as
// text files under the state root (format in docs/winstate.md). The system layer's
// configuration reader, event-source set-up and registry helpers call these with
// the Windows names, arguments and results. Every call reads the hive file afresh;
// every change rewrites it through an exclusive temporary file renamed into place.
#pragma once
#include "win/types.h"

namespace win {

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;

inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));

// Access rights of a key handle.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;

// Creation options and dispositions.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Each call returns ERROR_SUCCESS or the Windows error code (the last error is
// left alone, as on Windows). Names compare without regard to case; '\\'
// separates the levels of a key name. A missing key or value gives 2, a short
// buffer 234 with the size needed, the end of an enumeration 259, a handle the
// layer did not hand out 6, a handle without the right access 5, a malformed
// hive file 13; options, types and arguments the layer does not implement give
// 50 or 87.

// Opens an existing key. `options` must be 0. A null or empty subkey opens a new
// handle to `key` itself.
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM samDesired, PHKEY result);

// Opens a key, creating it and its missing parents. Only non-volatile keys; the
// class and the security attributes are accepted and ignored. `disposition` (may
// be null) receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options,
                     REGSAM samDesired, const void* securityAttributes, PHKEY result,
                     LPDWORD disposition);
// RegCreateKeyExA with full access and no options.
LONG RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result);

// Deletes a key and its values; a key that still has subkeys gives 5.
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);

// Reads a value (null or empty name: the key's default value). With `data` null
// only the type and size are reported. `*cbData` is the buffer size on entry and
// the value's size on return; REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ sizes count
// their terminating NULs.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD cbData);

// Writes a value of the given type from `cbData` bytes at `data` (stored as given;
// string data should include its terminating NUL). Types: REG_SZ, REG_EXPAND_SZ,
// REG_BINARY, REG_DWORD (exactly 4 bytes), REG_MULTI_SZ.
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD cbData);

// Deletes a value.
LONG RegDeleteValueA(HKEY key, LPCSTR valueName);

// The value at `index` (in the order the values were created). `*cchValueName`
// is the name buffer's size in characters on entry and the name's length without
// its NUL on return (also when the buffer is too short: then 234). `type`, `data`
// and `cbData` as for RegQueryValueExA. Past the last value: 259.
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD cchValueName, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD cbData);

// The name of the direct subkey at `index` (subkeys in case-blind alphabetical
// order). `*cchName` as for RegEnumValueA. A class buffer receives the empty
// class; the last-write time is not kept, so `lastWriteTime` must be null (else 50).
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved,
                   LPSTR className, LPDWORD cchClass, void* lastWriteTime);

// Releases a handle from RegOpenKeyExA or RegCreateKeyExA; the predefined keys
// need no closing and succeed.
LONG RegCloseKey(HKEY key);

} // namespace win
