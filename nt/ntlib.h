// The Windows layer's one-time start-up (Winsock, the messaging layer's channel
// table, the process manager, COM and the version check) and its small
// process-wide services: thread start and join, the version query, critical
// sections, library loading, and path and process helpers. The configuration
// start-up calls ntLibInit_ first.
#pragma once
#include <cstdint>
#include "win/library.h"
#include "win/sync.h"
#include "win/types.h"

extern int ntClockTicks;       // clock ticks per second of CPU times; -1 until ntLibInit_
extern int isNt60Workstation;  // 1 when Windows reports 6.0 on a workstation

// 0 when the layer is (or already was) started; -1 on failure with zrerrno 7
// (Winsock), 23 (channel table) or the process manager's error, or with a message
// on standard error (COM or version check; zrerrno unchanged). A later call after
// a failure runs the start-up again. The channel table is created by the step the
// messaging layer registered (registerMessagingSteps_, base/util/libhooks.h);
// without one there is no table to create.
int ntLibInit_();

struct thrdAttr {
    int32_t priority;   // a Windows thread priority
    int32_t stackSize;  // bytes
};
struct thrdInfo {
    win::HANDLE handle;
    win::DWORD id;
};

// Starts fn(arg) in a new thread; the thread's exit code is 0. Without `attr` the
// thread has the default stack and runs at once; with it, the thread gets the
// stack size and priority before it runs. 0, or -1 with zrerrno 3 (no function
// or no `out`) or 85 (the thread cannot be created, prioritised or resumed).
// A C++ exception escaping fn ends the process with exit code 127.
int thrdStart_(void (*fn)(void*), void* arg, int ignored, const thrdAttr* attr, thrdInfo* out);
// Starts fn(arg) in a detached thread with the given stack size (at least 256 KiB);
// the system closes the handle when the thread ends, so it is valid only while the
// thread runs. The handle, or INVALID_HANDLE_VALUE.
win::HANDLE thrdSpawn_(int (*fn)(int), int stackSize, int arg);
// Waits for the thread to end; returns the handle with the exit code in *code, or
// null with *code 3 (null handle) or 86 (the wait or the exit-code query failed).
win::HANDLE thrdJoin_(win::HANDLE thread, int32_t* code);

// Major and minor Windows version (either may be null). 0, or the system error.
int getVerInfo(int* major, int* minor);
int isNt60Workstation_();

void initCritSec_(win::CRITICAL_SECTION* cs);
void enterCritSec_(win::CRITICAL_SECTION* cs);
void leaveCritSec_(win::CRITICAL_SECTION* cs);

inline constexpr int homeDrivePathSize = 1024;
// HOMEDRIVE followed by HOMEPATH in a static 1024-byte buffer (valid until the
// next call); null when either is unset or both do not fit.
const char* getHomeDrivePath();
inline constexpr int backslashPathMax = 1024;
// A static copy (valid until the next call) of at most the first 1024 characters
// of `path` with each '/' made '\\'.
const char* toBackslashPath_(const char* path);
// Replaces each '/' by '\\' in place within the first 4096 characters; returns path.
char* toBackslashInPlace_(char* path);
// 0 when the process exists and is still running; -1 otherwise.
int procCheckAlive_(win::DWORD pid);

win::HMODULE libLoad_(const char* name);
void libFree_(win::HMODULE lib);
win::FARPROC libSym_(win::HMODULE lib, const char* symbol);
