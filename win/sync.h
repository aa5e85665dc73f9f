// Events, mutexes, critical sections and the wait calls of the stand-in layer.
// Waits follow the Windows results: WAIT_OBJECT_0 + index of the first signalled
// object (lowest index wins), WAIT_TIMEOUT, WAIT_IO_COMPLETION for an alertable
// wait ended by a queued APC, WAIT_FAILED with the last error set.
#pragma once
#include <pthread.h>
#include "win/handle.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_IO_COMPLETION = 0xC0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Security attributes are accepted and not read.
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Named events and mutexes are named within this process only; opening an
// existing name gives a new handle to the same object and last error 183.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name);
// Opens an existing named event (the access is not checked): null with 2 when
// no event has that name.
HANDLE OpenEventA(DWORD access, BOOL inheritHandle, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name);
// Fails with 288 (ERROR_NOT_OWNER) when the caller does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE h, DWORD milliseconds, BOOL alertable);
// Wait-any over 1 to 64 handles; waitAll is supported only for a single handle
// (else last error 50).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                               DWORD milliseconds, BOOL alertable);

// Critical sections are recursive mutexes; initialise before use.
struct CRITICAL_SECTION {
    pthread_mutex_t lock;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
// Enters without waiting: TRUE_ when entered (also again by its owner), FALSE_
// while another thread holds it.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);

// Access rights of OpenMutexA (with SYNCHRONIZE of win/process.h).
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
// A new handle to the existing mutex `name`: 2 (ERROR_FILE_NOT_FOUND) when no object
// has that name, 6 when it names another kind of object, 87 for a null name or
// rights beyond MUTEX_ALL_ACCESS.
HANDLE OpenMutexA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
// Test hook: named CreateMutexA calls fail with `createError`, OpenMutexA calls with
// `openError` (0: the calls work).
void setNamedMutexFailures_(DWORD createError, DWORD openError);

} // namespace win
