// Per-thread COM initialisation state.
#include "win/com.h"

#include <atomic>

namespace win {

namespace {
thread_local int initCount = 0;
thread_local DWORD initModel = 0;
std::atomic<HRESULT> forcedResult{S_OK};
}

HRESULT CoInitializeEx(void* reserved, DWORD coInit)
{
    // A forced result comes before the argument checks and leaves the count alone, so it needs no
    // matching CoUninitialize.
    if (HRESULT forced = forcedResult.load())
        return forced;
    if (reserved != nullptr || (coInit & ~COINIT_APARTMENTTHREADED) != 0)
        return E_INVALIDARG;
    // The model binds only while the count is above zero; once calls are balanced, the thread may
    // choose another.
    if (initCount > 0 && initModel != coInit)
        return RPC_E_CHANGED_MODE;
    initModel = coInit;
    return initCount++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize()
{
    // Surplus calls are ignored, keeping the count from going negative.
    if (initCount > 0)
        --initCount;
}

void setCoInitializeResult_(HRESULT hr) { forcedResult = hr; }

} // namespace win
