// Security plug-ins of VAK's client library, the host side: the process-wide
// registry of loaded plug-ins (slot 0 the default, slots 1 to 9 named ones), the
// loading and unloading of plug-in libraries through the stand-in's loader, and
// the callbacks handed to every plug-in. The kernel logon, the service-controller
// logon and the daemon start-up command use it. Not locked: callers serialise
// loading and unloading.
#pragma once
#include <cstddef>

#include "grid/support/plugin/sec_plugin.h"
#include "win/library.h"

// Statuses of the framework; a plug-in's own statuses pass through the wrappers.
enum : int {
    SEC_OK = 0,
    SEC_NO_NAME = 1,        // no plug-in name
    SEC_NO_DEFAULT = 2,     // no default plug-in is loaded
    SEC_LOAD_FAILED = 3,    // the library cannot be loaded
    SEC_NOT_PROVIDED = 4,   // the optional operation is not provided
    SEC_NO_MEMORY = 7,
    SEC_BAD_ARGS = 8,
    SEC_NO_ENTRY = 13,      // no sec_plugin_initialize
    SEC_INIT_FAILED = 14,   // initialisation failed or left a required slot empty
    SEC_NO_SLOT = 20,       // all nine named slots are taken
    SEC_NOT_LOADED = 21,    // no loaded plug-in has that name
    SEC_INIT_23 = 23,       // the initialisation returned 23
};

// Environment settings of the default plug-in's name and parameter.
inline constexpr char SEC_PLUGIN_NAME[] = "SEC_PLUGIN_NAME";
inline constexpr char SEC_PLUGIN_PARAM[] = "SEC_PLUGIN_PARAM";

// One loaded library.
struct secPluginEntry {
    int refCount;          // loads sharing the entry
    char* baseName;        // the name after its last '/' (only '/' separates)
    win::HMODULE module;   // set once the load has fully succeeded
    secOps ops;            // filled by sec_plugin_initialize
};

inline constexpr int secPluginSlots = 10;

// The registry: count -1 while not set up (at start and after a reset).
struct secPluginRegistry {
    secPluginEntry* slots[secPluginSlots];
    int count;
};

// A name with a '/' in it is a path, which the loads walk first (nt/safepath):
// a library that anyone but its owners and root could change or replace on its
// way, or whose way cannot be looked up, is not loaded and fails with 3, as a
// missing one does, its reason kept for secPluginRefusal_. So is a path holding
// a '$' (the dynamic loader's $ORIGIN, $LIB, $PLATFORM, ${...}): the loader
// would expand it and load another file than the one walked. A bare name goes
// to the dynamic loader's own search, which expands nothing in it.

// Loads the default plug-in (`name`, else $SEC_PLUGIN_NAME; `param`, else
// $SEC_PLUGIN_PARAM) into slot 0, or adds a reference to the one there whatever
// the name. 0, or 1, 3, 7, 13, 14, 23.
int secPluginLoadDefault(const char* name, const char* param);
// secPluginLoadDefault(path, param) for a logon of the grid library: a library
// the framework refused is logged through the grid log at LOG_ERR as
// "<who>: <path>: not loaded: <reason>". Its status.
int secPluginLoadDefaultLogged(const char* who, const char* path, const char* param);
// Drops the default plug-in's reference; 0.
int secPluginUnloadDefault();
// Loads a named plug-in into a free slot among 1 to 9, or adds a reference to the
// entry of the same base name; hands a heap copy of the base name back in *handle
// (the caller's handle for secPluginUnload). 0, or 1, 3, 7, 8, 13, 14, 20, 23.
int secPluginLoad(const char* name, const char* param, char** handle);
// Drops the reference of the plug-in whose base name is *handle, frees the name
// and clears it. 0, 8 for a null address or name, 21 when none has that name
// (the name left alone).
int secPluginUnload(char** handle);

// Why the calling thread's last secPluginLoadDefault or secPluginLoad refused the
// library it was named (the walk's reason, without the path), or null when that
// call refused none. Valid until the thread's next load.
const char* secPluginRefusal_();

// The entry of slot 0, or of the first slot whose base name is `name`; null.
secPluginEntry* secPluginDefaultEntry_();
secPluginEntry* secPluginFindEntry_(const char* name);

// The callbacks handed to every plug-in.
const secHostCallbacks* secHostCallbacksTable();

// The framework's own allocations (entries, names, contexts, attribute copies):
// calloc, or the test hook's allocator; secDup_ copies a text through it.
void* secAlloc_(size_t count, size_t size);
char* secDup_(const char* text);

// Test hooks: the registry as it stands (read-only); an allocator standing in for
// calloc (null restores it), so that a test can make the n-th allocation fail.
const secPluginRegistry* secPluginRegistryState_();
using secAllocFn = void* (*)(size_t count, size_t size);
void setSecAllocHook_(secAllocFn fn);
