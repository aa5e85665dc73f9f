// Registered window messages of the stand-in layer, as far as the job control
// uses them to deliver signals: RegisterWindowMessageA and PostThreadMessageA.
// A message registered under the name of an emulated signal ("SIGINT",
// "SIGTERM", "SIGUSR1", ...) posted to a process's main thread (its thread id
// is its process id) sends that process the Linux signal of the same name.
// Every other thread has no message queue here (1444), so a job signal posted
// to every thread of a job reaches each process once.
#pragma once
#include <cstdint>
#include "win/types.h"

namespace win {

using UINT = unsigned int;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;

inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

// The message number of `name` (0xC000 to 0xFFFF; one name, any case, one
// number for the life of the process); 0 with 87 for a null or empty name,
// 8 when the 16 384 numbers are used up.
UINT RegisterWindowMessageA(LPCSTR name);
// Posts `msg` to thread `tid`. A signal message to a main thread sends the
// signal (FALSE with the errno code when that fails); any other thread or
// message: FALSE with 1444. The parameters are not read.
BOOL PostThreadMessageA(DWORD tid, UINT msg, WPARAM wParam, LPARAM lParam);

} // namespace win
