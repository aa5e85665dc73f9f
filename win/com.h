// COM start-up of the stand-in layer: per-thread initialisation counts and the
// apartment model, with the Windows results. Nothing else of COM exists here.
#pragma once
#include <cstdint>
#include "win/types.h"

namespace win {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// S_OK for the thread's first initialisation, S_FALSE for later ones in the same
// model, RPC_E_CHANGED_MODE for a different model. `reserved` must be null.
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
// CoInitializeEx in the apartment model.
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

// Test hook: while `hr` is not S_OK every initialisation returns it.
void setCoInitializeResult_(HRESULT hr);

} // namespace win
