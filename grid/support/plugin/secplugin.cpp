// The security plug-in registry, the loading of plug-in libraries and the host's
// callbacks.
#include "grid/support/plugin/secplugin.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "grid/support/conf/vaklog.h"
#include "nt/safepath.h"

namespace {

secPluginRegistry registry = {{}, -1};
secAllocFn allocHook = nullptr;
// Why this thread's last load refused its library; "" when it did not.
thread_local char refusal[safePathReasonSize];

void registrySetUp()
{
    for (auto& slot : registry.slots) {
        slot = nullptr;
    }
    registry.count = 0;
}

// Done only when nothing is loaded: forgets every slot and marks "not set up".
void registryResetIfEmpty()
{
    if (registry.count != 0) {
        return;
    }
    for (auto& slot : registry.slots) {
        free(slot);
        slot = nullptr;
    }
    registry.count = -1;
}

// Drops one reference; the last one dismantles the entry: finalise, the
// plug-in's block, the table, the name, the library (when recorded), the entry.
void entryRelease(secPluginEntry* e)
{
    if (e == nullptr || --e->refCount > 0) {
        return;
    }
    if (e->ops.finalize != nullptr) {
        e->ops.finalize();
    }
    free(e->ops.pluginData);
    memset(&e->ops, 0, sizeof e->ops);
    free(e->baseName);
    e->baseName = nullptr;
    if (e->module != nullptr) {
        win::FreeLibrary(e->module);
    }
    free(e);
}

const char* baseNameOf(const char* name)
{
    const char* slash = strrchr(name, '/');
    return slash != nullptr ? slash + 1 : name;
}

// Host callback 6.
int hostGetAttribute(const secAttr* list, int key, void* result1, void* result2)
{
    if (list == nullptr || result1 == nullptr) {
        return 1;
    }
    for (const secAttr* a = list; a->key != 0; ++a) {
        if (a->key == key) {
            // A record without a getter gives nothing, like a failing one.
            if (a->getter == nullptr || a->getter(key, a->data, result1, result2) != 0) {
                return 1;
            }
            return 0;
        }
    }
    return 1;
}

int hostGetPrivateWord(secCtx* ctx, uintptr_t* word)
{
    if (ctx == nullptr || word == nullptr) {
        return SEC_BAD_ARGS;
    }
    *word = ctx->privateWord;
    return 0;
}

int hostGetAttributes(secCtx* ctx, secAttr** list)
{
    if (ctx == nullptr || list == nullptr) {
        return SEC_BAD_ARGS;
    }
    *list = ctx->attributes;
    return 0;
}

int hostSetPrivateWord(secCtx* ctx, uintptr_t value)
{
    if (ctx == nullptr) {
        return SEC_BAD_ARGS;
    }
    ctx->privateWord = value;
    return 0;
}

const secHostCallbacks hostCallbacks = {
    calloc, malloc, free, realloc, strdup, hostGetAttribute, hostGetPrivateWord, hostGetAttributes, hostSetPrivateWord,
};

bool requiredSlotsFilled(const secOps& ops)
{
    return ops.create != nullptr && ops.nextToken != nullptr && ops.acceptReply != nullptr &&
           ops.destroy != nullptr && ops.create2 != nullptr && ops.op7 != nullptr && ops.op8 != nullptr &&
           ops.destroy2 != nullptr && ops.control != nullptr && ops.control2 != nullptr;
}

// True when the path `name` holds a '$': the dynamic loader expands $ORIGIN,
// $LIB, $PLATFORM and their ${...} forms in a name with a '/', so the walk would
// judge another file than the one loaded. Any '$' counts, a token the loader
// keeps as written included: the name is refused rather than guessed at. The
// reason, naming the token, goes to `why`.
bool loaderMayRewrite(const char* name, char* why, size_t size)
{
    const char* dollar = strchr(name, '$');
    if (dollar == nullptr) {
        return false;
    }
    size_t len = 1;
    if (dollar[1] == '{') {
        const char* close = strchr(dollar + 2, '}');
        len = close != nullptr ? static_cast<size_t>(close - dollar) + 1 : strlen(dollar);
    } else {
        while (dollar[len] == '_' || (dollar[len] >= 'A' && dollar[len] <= 'Z') ||
               (dollar[len] >= 'a' && dollar[len] <= 'z') || (dollar[len] >= '0' && dollar[len] <= '9')) {
            ++len;
        }
    }
    snprintf(why, size, "it holds %.*s, which the dynamic loader may expand to another path than the one checked",
             static_cast<int>(len), dollar);
    return true;
}

// True when the library `name` may be loaded. A plug-in runs inside its
// caller, which may be root: one named by a path that others could change or
// replace anywhere on its way is refused, and so is one whose way cannot be
// looked up or that the loader would not take as written (the reason kept for
// secPluginRefusal_). A file that is not there fails as the loader would fail
// it, with no reason kept. A bare name is the dynamic loader's to find along
// its own search, as it is given (the loader expands nothing in it).
bool libraryIsSafe(const char* name)
{
    if (strchr(name, '/') == nullptr) {
        return true;
    }
    if (loaderMayRewrite(name, refusal, sizeof refusal)) {
        return false;
    }
    const int rc = safePathCheck_(name, refusal, sizeof refusal);
    if (rc < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        refusal[0] = '\0';
    }
    return rc == 0;
}

// Loads the library `name` into a new entry and initialises it (the steps every
// load shares). 0 with the entry in *out (module recorded); otherwise every trace
// is gone (entry released, registry reset when empty, library unloaded). A
// library the walk refuses fails as one that cannot be loaded.
int loadEntry(const char* name, const char* param, secPluginEntry** out)
{
    if (!libraryIsSafe(name)) {
        registryResetIfEmpty();
        return SEC_LOAD_FAILED;
    }
    auto* e = static_cast<secPluginEntry*>(secAlloc_(1, sizeof(secPluginEntry)));
    if (e == nullptr) {
        registryResetIfEmpty();
        return SEC_NO_MEMORY;
    }
    e->refCount = 1;
    win::HMODULE module = win::LoadLibraryA(name);
    if (module == nullptr) {
        entryRelease(e);
        registryResetIfEmpty();
        return SEC_LOAD_FAILED;
    }
    auto init = reinterpret_cast<secPluginInitFn>(win::GetProcAddress(module, SEC_PLUGIN_ENTRY));
    int rc = SEC_OK;
    if (init == nullptr) {
        rc = SEC_NO_ENTRY;
    } else if ((e->baseName = secDup_(baseNameOf(name))) == nullptr) {
        rc = SEC_NO_MEMORY;
    } else {
        const int initRc = init(&hostCallbacks, param, &e->ops);
        if (initRc != 0) {
            rc = initRc == SEC_INIT_23 ? SEC_INIT_23 : SEC_INIT_FAILED;
        } else if (!requiredSlotsFilled(e->ops)) {
            rc = SEC_INIT_FAILED;
        }
    }
    if (rc != SEC_OK) {
        entryRelease(e);
        registryResetIfEmpty();
        win::FreeLibrary(module);
        return rc;
    }
    e->module = module;
    *out = e;
    return SEC_OK;
}

// The resolved name and parameter: the arguments, else the settings.
const char* resolvedName(const char* name)
{
    return name != nullptr ? name : getenv(SEC_PLUGIN_NAME);
}

const char* resolvedParam(const char* param)
{
    return param != nullptr ? param : getenv(SEC_PLUGIN_PARAM);
}

// Empties slot `i` after its entry's last reference is gone.
void dropSlotReference(int i)
{
    secPluginEntry* e = registry.slots[i];
    const bool last = e->refCount <= 1;
    entryRelease(e);
    if (last) {
        registry.slots[i] = nullptr;
        --registry.count;
        registryResetIfEmpty();
    }
}

} // namespace

int secPluginLoadDefault(const char* name, const char* param)
{
    refusal[0] = '\0';
    name = resolvedName(name);
    if (name == nullptr) {
        return SEC_NO_NAME;
    }
    param = resolvedParam(param);
    if (registry.count < 0) {
        registrySetUp();
    }
    if (registry.slots[0] != nullptr) {
        ++registry.slots[0]->refCount;
        return SEC_OK;
    }
    secPluginEntry* e = nullptr;
    const int rc = loadEntry(name, param, &e);
    if (rc != SEC_OK) {
        return rc;
    }
    registry.slots[0] = e;
    ++registry.count;
    return SEC_OK;
}

int secPluginLoadDefaultLogged(const char* who, const char* path, const char* param)
{
    const int rc = secPluginLoadDefault(path, param);
    if (const char* why = secPluginRefusal_(); why != nullptr) {
        logMessage(LOG_ERR, "%s: %s: not loaded: %s", who, path, why);
    }
    return rc;
}

int secPluginUnloadDefault()
{
    if (registry.count >= 0 && registry.slots[0] != nullptr) {
        dropSlotReference(0);
    }
    return SEC_OK;
}

int secPluginLoad(const char* name, const char* param, char** handle)
{
    refusal[0] = '\0';
    if (handle == nullptr) {
        return SEC_BAD_ARGS;
    }
    name = resolvedName(name);
    if (name == nullptr) {
        return SEC_NO_NAME;
    }
    param = resolvedParam(param);
    if (registry.count < 0) {
        registrySetUp();
    }
    if (secPluginEntry* known = secPluginFindEntry_(name)) {
        char* copy = secDup_(known->baseName);
        if (copy == nullptr) {
            return SEC_NO_MEMORY;
        }
        ++known->refCount;
        *handle = copy;
        return SEC_OK;
    }
    secPluginEntry* e = nullptr;
    const int rc = loadEntry(name, param, &e);
    if (rc != SEC_OK) {
        return rc;
    }
    int slot = -1;
    for (int i = 1; i < secPluginSlots && slot < 0; ++i) {
        if (registry.slots[i] == nullptr) {
            slot = i;
        }
    }
    char* copy = slot > 0 ? secDup_(e->baseName) : nullptr;
    if (copy == nullptr) {
        // No slot (or no memory for the handle): the load leaves no trace.
        win::HMODULE module = e->module;
        e->module = nullptr;
        entryRelease(e);
        registryResetIfEmpty();
        win::FreeLibrary(module);
        return slot > 0 ? SEC_NO_MEMORY : SEC_NO_SLOT;
    }
    registry.slots[slot] = e;
    ++registry.count;
    *handle = copy;
    return SEC_OK;
}

int secPluginUnload(char** handle)
{
    if (handle == nullptr || *handle == nullptr) {
        return SEC_BAD_ARGS;
    }
    if (registry.count < 0) {
        return SEC_NOT_LOADED;
    }
    for (int i = 0; i < secPluginSlots; ++i) {
        if (registry.slots[i] != nullptr && strcmp(registry.slots[i]->baseName, *handle) == 0) {
            free(*handle);
            *handle = nullptr;
            dropSlotReference(i);
            return SEC_OK;
        }
    }
    return SEC_NOT_LOADED;
}

secPluginEntry* secPluginDefaultEntry_()
{
    return registry.count >= 0 ? registry.slots[0] : nullptr;
}

secPluginEntry* secPluginFindEntry_(const char* name)
{
    if (name == nullptr || registry.count < 0) {
        return nullptr;
    }
    for (secPluginEntry* e : registry.slots) {
        if (e != nullptr && e->baseName != nullptr && strcmp(e->baseName, name) == 0) {
            return e;
        }
    }
    return nullptr;
}

const char* secPluginRefusal_()
{
    return refusal[0] != '\0' ? refusal : nullptr;
}

const secHostCallbacks* secHostCallbacksTable()
{
    return &hostCallbacks;
}

void* secAlloc_(size_t count, size_t size)
{
    return allocHook != nullptr ? allocHook(count, size) : calloc(count, size);
}

char* secDup_(const char* text)
{
    const size_t len = strlen(text);
    auto* copy = static_cast<char*>(secAlloc_(len + 1, 1));
    if (copy != nullptr) {
        memcpy(copy, text, len + 1);
    }
    return copy;
}

const secPluginRegistry* secPluginRegistryState_()
{
    return &registry;
}

void setSecAllocHook_(secAllocFn fn)
{
    allocHook = fn;
}
