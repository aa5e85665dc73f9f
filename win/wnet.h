// Network-connection look-up of the stand-in layer: WNetGetUniversalNameA at the
// universal-name level. This system maps no network drives, so every local path
// answers "not connected" (2250), as a local drive does on Windows.
#pragma once
#include "win/types.h"

namespace win {

inline constexpr DWORD UNIVERSAL_NAME_INFO_LEVEL = 1;
inline constexpr DWORD ERROR_NOT_CONNECTED = 2250;

struct UNIVERSAL_NAME_INFOA {
    LPSTR lpUniversalName;
};

// Level 1 only (other levels: 50). A path that is not on a network drive gives
// ERROR_NOT_CONNECTED; a null argument gives 87. Returns the error code.
DWORD WNetGetUniversalNameA(LPCSTR localPath, DWORD infoLevel, void* buffer, DWORD* bufferSize);

} // namespace win
