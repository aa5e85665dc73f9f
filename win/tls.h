// Thread-local storage slots of the stand-in layer: TlsAlloc and its family over
// POSIX thread keys. A slot holds one pointer per thread, null in a new thread.
#pragma once
#include "win/types.h"

namespace win {

inline constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;

// A free slot index, or TLS_OUT_OF_INDEXES with last error 8 when none is left.
DWORD TlsAlloc();
// The calling thread's value (null when never set); the last error is 0 on success,
// 87 for an index TlsAlloc did not give.
void* TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, void* value);
BOOL TlsFree(DWORD index);

} // namespace win
