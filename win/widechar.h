// Text conversion of the stand-in layer between the ANSI code page and UTF-16,
// for the calls with a wide-character form (CreateProcessAsUserW). The ANSI code
// page here is UTF-8, the encoding of Linux file names, arguments and
// environments.
#pragma once
#include "win/types.h"

namespace win {

using WCHAR = char16_t;  // one UTF-16 code unit, as on Windows
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;

inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;

inline constexpr unsigned CP_ACP = 0;
inline constexpr unsigned CP_UTF8 = 65001;
inline constexpr DWORD MB_PRECOMPOSED = 0x00000001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

// Converts `count` bytes of `text` (-1: up to and with its NUL) of code page
// CP_ACP or CP_UTF8 (others: 87) into UTF-16 in `out` of `size` units; with
// `size` 0 only counts. Returns the number of units written (or needed), 0 on
// failure: 87, 122 (`out` too small), 1004 (flags other than MB_PRECOMPOSED and
// MB_ERR_INVALID_CHARS), 1113 (bytes that are no UTF-8: refused whatever the
// flags, never replaced).
int MultiByteToWideChar(unsigned codePage, DWORD flags, LPCSTR text, int count, LPWSTR out, int size);
// The reverse: `count` units of `text` (-1: up to and with its NUL) into
// UTF-8 bytes; flags must be 0 and no default character may be asked for (87);
// an unpaired surrogate gives 1113.
int WideCharToMultiByte(unsigned codePage, DWORD flags, LPCWSTR text, int count, LPSTR out, int size,
                        LPCSTR defaultChar, BOOL* usedDefaultChar);

} // namespace win
