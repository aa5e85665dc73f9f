// FormatMessageA and LocalFree of the stand-in layer: one-line English texts for
// the Windows and Windows Sockets codes the layer produces.
#pragma once
#include <cstdarg>
#include "win/types.h"

namespace win {

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// Only FORMAT_MESSAGE_FROM_SYSTEM is supported. With FORMAT_MESSAGE_ALLOCATE_BUFFER,
// `buffer` is really a char** that receives a block the caller frees with LocalFree.
// Returns the text length, or 0 with last error 317 for a code without text.
DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                     LPSTR buffer, DWORD size, va_list* arguments);
void* LocalFree(void* mem);

// The text for a code, or null when the layer has none.
const char* systemMessageText(DWORD code);

// The short text of a Windows Sockets code (10035 "Operation would block", ...),
// or null when the code has none.
const char* socketErrorShortText(DWORD code);

} // namespace win
