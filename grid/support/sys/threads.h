// Thread wrappers of VAK's client library: critical sections (recursive), auto-reset
// events, threads and thread-local slots over the Windows stand-in, with uniform
// results. The channel helpers, the kernel connection and its listener use them.
#pragma once
#include "win/handle.h"
#include "win/sync.h"
#include "win/types.h"

// Critical sections: 0 always.
int threadMutexInit(win::CRITICAL_SECTION* m);
int threadMutexLock(win::CRITICAL_SECTION* m);
int threadMutexUnlock(win::CRITICAL_SECTION* m);
int threadMutexDestroy(win::CRITICAL_SECTION* m);

// An auto-reset event, not signalled, in *ev: 0, or -1.
int threadEventCreate(win::HANDLE* ev);
int threadEventWait(win::HANDLE ev);    // no time limit
int threadEventSignal(win::HANDLE ev);
int threadEventClose(win::HANDLE* ev);  // closes a set handle and clears it

// Starts fn(arg) on a new thread (default stack and attributes), its handle in *th:
// 0, or the system error number.
using threadFn = unsigned (*)(void* arg);
int threadCreate(win::HANDLE* th, threadFn fn, void* arg);
// Waits for the thread, stores its exit code when `exitCode` is given, closes the
// handle.
int threadJoin(win::HANDLE th, unsigned* exitCode);
// Closes the handle without waiting: the thread runs on and its resources go
// when it ends (also from the thread itself). 0.
int threadDetach(win::HANDLE th);
// Ends the calling thread, which threadCreate started, with `code` (the stack is
// unwound, so the thread's objects are destroyed).
[[noreturn]] void threadExit(unsigned code);

// Thread-local slots: threadKeyCreate gives 0 with the slot in *key, -1 when none
// is left; threadKeyGet gives the calling thread's value (null when unset).
int threadKeyCreate(win::DWORD* key);
void* threadKeyGet(win::DWORD key);
int threadKeySet(win::DWORD key, void* value);
int threadKeyDelete(win::DWORD key);

void threadNop();
