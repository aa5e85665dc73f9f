// Universal names: no path of this system lies on a mapped network drive.
#include "win/wnet.h"

#include "win/lasterror.h"

namespace win {

DWORD WNetGetUniversalNameA(LPCSTR localPath, DWORD infoLevel, void* buffer, DWORD* bufferSize)
{
    DWORD rc;
    if (localPath == nullptr || buffer == nullptr || bufferSize == nullptr)
        rc = ERROR_INVALID_PARAMETER;
    else if (infoLevel != UNIVERSAL_NAME_INFO_LEVEL)
        rc = ERROR_NOT_SUPPORTED;
    else
        rc = ERROR_NOT_CONNECTED;
    SetLastError(rc);
    return rc;
}

} // namespace win
