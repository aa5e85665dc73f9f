#include "grid/support/plugin/secplugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "grid/support/plugin/secctx.h"
#include "tests/plugins/zrtestsec.h"
#include "tests/unit/grid/support/plugin/textgetter.h"
#include "tests/unit/nt/unsafeplaces.h"
#include "tests/unit/testutil.h"

namespace fs = std::filesystem;

// The contract's tables as plug-ins built elsewhere lay them out.
static_assert(sizeof(secOps) == SEC_OPS_SLOTS * sizeof(void*), "25 pointer-sized slots");
static_assert(sizeof(secHostCallbacks) == 9 * sizeof(void*), "nine pointer-sized callbacks");

namespace {

const std::string pluginDir = std::string(ZOR_BINARY_DIR) + "/plugins";
const std::string mainPlugin = pluginDir + "/zrtestsec.so";
const std::string noInitPlugin = pluginDir + "/zrtestnoinit.so";

// True while the library at `path` is loaded in the process.
bool isLoaded(const std::string& path)
{
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) {
        dlclose(h);
    }
    return h != nullptr;
}

// The plug-in's statistics through a module handle.
zrtestsecStats statsOf(win::HMODULE module)
{
    zrtestsecStats st{-1, -1, -1};
    auto fn = reinterpret_cast<int (*)(zrtestsecStats*)>(win::GetProcAddress(module, "zrtestsec_stats"));
    EXPECT_NE(fn, nullptr);
    if (fn != nullptr) {
        fn(&st);
    }
    return st;
}

// The registry holds nothing and is back to "not set up".
void expectEmptyRegistry()
{
    const secPluginRegistry* r = secPluginRegistryState_();
    EXPECT_EQ(r->count, -1);
    for (const secPluginEntry* e : r->slots) {
        EXPECT_EQ(e, nullptr);
    }
}

// Copies the main plug-in to `dest` (a separate library image).
void copyPlugin(const std::string& dest)
{
    fs::create_directories(fs::path(dest).parent_path());
    fs::copy_file(mainPlugin, dest, fs::copy_options::overwrite_existing);
}

TEST(SecPlugin, LoadStatuses)
{
    unsetenv(SEC_PLUGIN_NAME);
    unsetenv(SEC_PLUGIN_PARAM);
    struct Case {
        const char* what;
        std::string name;  // "" for none
        const char* param;
        int want;
    };
    const Case cases[] = {
        {"no name, SEC_PLUGIN_NAME unset", "", nullptr, 1},
        {"missing file", pluginDir + "/no-such-plugin.so", nullptr, 3},
        {"no entry point", noInitPlugin, nullptr, 13},
        {"slot 9 omitted", mainPlugin, "omit=9", 14},
        {"slot 2 omitted", mainPlugin, "omit=2", 14},
        {"init returned 5", mainPlugin, "init=5", 14},
        {"init returned 23", mainPlugin, "init=23", 23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const char* name = c.name.empty() ? nullptr : c.name.c_str();
        EXPECT_EQ(secPluginLoadDefault(name, c.param), c.want);
        expectEmptyRegistry();
        char* handle = nullptr;
        EXPECT_EQ(secPluginLoad(name, c.param, &handle), c.want);
        EXPECT_EQ(handle, nullptr);
        expectEmptyRegistry();
        if (!c.name.empty()) {
            EXPECT_FALSE(isLoaded(c.name));
        }
    }
    // A good load; a named load of its base name shares the default's entry.
    ASSERT_EQ(secPluginLoadDefault(mainPlugin.c_str(), "rounds=1"), 0);
    char* handle = nullptr;
    ASSERT_EQ(secPluginLoad("zrtestsec.so", nullptr, &handle), 0);
    EXPECT_STREQ(handle, "zrtestsec.so");
    EXPECT_EQ(secPluginRegistryState_()->count, 1);
    EXPECT_EQ(secPluginDefaultEntry_()->refCount, 2);
    EXPECT_EQ(secPluginUnload(&handle), 0);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(secPluginDefaultEntry_()->refCount, 1);
    EXPECT_EQ(secPluginUnloadDefault(), 0);
    expectEmptyRegistry();
    EXPECT_FALSE(isLoaded(mainPlugin));
    // No default plug-in: contexts of the default give 2.
    secCtx* ctx = nullptr;
    EXPECT_EQ(secCtxCreate(&ctx, nullptr), 2);
    EXPECT_EQ(secCtx2Create(&ctx, nullptr), 2);
    EXPECT_EQ(secCtx3Create(&ctx, nullptr), 2);
    // An unknown handle: 21 and the caller's name left alone; a null one 8.
    char* unknown = strdup("nobody.so");
    EXPECT_EQ(secPluginUnload(&unknown), 21);
    EXPECT_STREQ(unknown, "nobody.so");
    free(unknown);
    EXPECT_EQ(secPluginUnload(nullptr), 8);
    EXPECT_EQ(secPluginLoad(mainPlugin.c_str(), nullptr, nullptr), 8);
    expectEmptyRegistry();
}

// A library named by a path that others could change or replace is neither
// loaded into the default slot nor into a named one: 3, as a missing library,
// nothing left in the registry, and the reason kept for the caller's log. A
// missing library keeps no reason; a safe one loads and clears it.
TEST(SecPlugin, LibraryThatOthersCouldChangeIsNotLoaded)
{
    testutil::TempDir tmp("zrsecwalk");
    ASSERT_TRUE(tmp.ok());
    const std::string bytes = unsafeplaces::testPluginBytes();
    ASSERT_FALSE(bytes.empty());
    unsafeplaces::forEachPlace(tmp.path(), "zrwalksec.so", bytes, 0644, [&](auto& base, auto& plugin, auto& reason) {
        char* handle = nullptr;
        if (reason.empty()) {
            ASSERT_EQ(secPluginLoadDefault(plugin.c_str(), nullptr), 0);
            EXPECT_EQ(secPluginRefusal_(), nullptr);
            EXPECT_TRUE(isLoaded(plugin));
            EXPECT_EQ(secPluginUnloadDefault(), 0);
            ASSERT_EQ(secPluginLoad(plugin.c_str(), nullptr, &handle), 0);
            EXPECT_EQ(secPluginRefusal_(), nullptr);
            EXPECT_EQ(secPluginUnload(&handle), 0);
        } else {
            EXPECT_EQ(secPluginLoadDefault(plugin.c_str(), nullptr), 3);
            ASSERT_NE(secPluginRefusal_(), nullptr);
            EXPECT_EQ(secPluginRefusal_(), reason);
            expectEmptyRegistry();
            EXPECT_EQ(secPluginLoad(plugin.c_str(), nullptr, &handle), 3);
            EXPECT_EQ(handle, nullptr);
            ASSERT_NE(secPluginRefusal_(), nullptr);
            EXPECT_EQ(secPluginRefusal_(), reason);
        }
        expectEmptyRegistry();
        EXPECT_FALSE(isLoaded(plugin));
        // A missing library after it: 3 with no reason kept.
        EXPECT_EQ(secPluginLoadDefault((base + "/no-such-plugin.so").c_str(), nullptr), 3);
        EXPECT_EQ(secPluginRefusal_(), nullptr);
    });
}

// The dynamic loader expands $ORIGIN, $LIB, $PLATFORM and ${...} in a path, so
// the walk of the name as written would judge another file than the one
// loaded: a path holding a '$' is refused with its reason, into either slot,
// and nothing is loaded from the name as written or from its expansion (here
// an open place holding a library anyone may replace). A bare name holding a
// '$' is the loader's search, which expands nothing: not refused.
TEST(SecPlugin, PathTheLoaderWouldRewriteIsNotLoaded)
{
    testutil::TempDir tmp("zrsectoken");
    ASSERT_TRUE(tmp.ok());
    const std::string bytes = unsafeplaces::testPluginBytes();
    ASSERT_FALSE(bytes.empty());
    unsafeplaces::forEachTokenDir(tmp.path(), "zrwalksec.so", bytes, [&](auto& written, auto& expanded, auto& reason) {
        char* handle = nullptr;
        EXPECT_EQ(secPluginLoadDefault(written.c_str(), nullptr), 3);
        EXPECT_STREQ(secPluginRefusal_(), reason.c_str());
        EXPECT_EQ(secPluginLoad(written.c_str(), nullptr, &handle), 3);
        EXPECT_EQ(handle, nullptr);
        EXPECT_STREQ(secPluginRefusal_(), reason.c_str());
        expectEmptyRegistry();
        if (!expanded.empty()) {
            EXPECT_FALSE(isLoaded(expanded)) << expanded;
        }
    });
    EXPECT_EQ(secPluginLoadDefault("zr$PLATFORM.so", nullptr), 3);
    EXPECT_EQ(secPluginRefusal_(), nullptr);
}

TEST(SecPlugin, NameAndParameterFromTheEnvironment)
{
    setenv(SEC_PLUGIN_NAME, mainPlugin.c_str(), 1);
    setenv(SEC_PLUGIN_PARAM, "init=23", 1);
    EXPECT_EQ(secPluginLoadDefault(nullptr, nullptr), 23);
    EXPECT_EQ(secPluginLoadDefault(nullptr, "rounds=1"), 0);
    EXPECT_EQ(secPluginUnloadDefault(), 0);
    expectEmptyRegistry();
    unsetenv(SEC_PLUGIN_NAME);
    unsetenv(SEC_PLUGIN_PARAM);
}

// A refused initialisation still runs the plug-in's finalise before the library
// goes; a reference of the test's own keeps the image for reading its counts.
TEST(SecPlugin, RefusedPluginIsFinalisedAndUnloaded)
{
    for (const char* param : {"omit=9", "init=23", "init=5"}) {
        SCOPED_TRACE(param);
        void* own = dlopen(mainPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(own, nullptr);
        const zrtestsecStats before = statsOf(own);
        EXPECT_NE(secPluginLoadDefault(mainPlugin.c_str(), param), 0);
        const zrtestsecStats after = statsOf(own);
        EXPECT_EQ(after.initCalls, before.initCalls + 1);
        EXPECT_EQ(after.finalizeCalls, before.finalizeCalls + 1);
        dlclose(own);
        EXPECT_FALSE(isLoaded(mainPlugin));  // the framework kept no reference
        expectEmptyRegistry();
    }
}

TEST(SecPlugin, DefaultLoadedTwiceLoadsOnce)
{
    testutil::TempDir dir("secplugin");
    const std::string other = dir.path() + "/other.so";
    copyPlugin(other);
    ASSERT_EQ(secPluginLoadDefault(mainPlugin.c_str(), nullptr), 0);
    ASSERT_EQ(secPluginLoadDefault(other.c_str(), nullptr), 0);  // another name: still the first
    secPluginEntry* e = secPluginDefaultEntry_();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->refCount, 2);
    EXPECT_STREQ(e->baseName, "zrtestsec.so");
    EXPECT_EQ(statsOf(e->module).initCalls, 1);
    EXPECT_FALSE(isLoaded(other));
    EXPECT_EQ(secPluginRegistryState_()->count, 1);

    // The first unload drops one reference; the entry stays usable.
    EXPECT_EQ(secPluginUnloadDefault(), 0);
    ASSERT_EQ(secPluginDefaultEntry_(), e);
    EXPECT_EQ(e->refCount, 1);
    secCtx* ctx = nullptr;
    EXPECT_EQ(secCtxCreate(&ctx, nullptr), 0);
    EXPECT_EQ(secCtxDestroy(&ctx), 0);
    EXPECT_EQ(secPluginUnloadDefault(), 0);
    expectEmptyRegistry();
    EXPECT_FALSE(isLoaded(mainPlugin));
    EXPECT_EQ(secPluginUnloadDefault(), 0);  // nothing loaded: nothing changes
    expectEmptyRegistry();
}

TEST(SecPlugin, NineNamedSlotsThenTwenty)
{
    testutil::TempDir dir("secplugin");
    char* handles[9] = {};
    for (int i = 0; i < 9; ++i) {
        const std::string path = dir.path() + "/p" + std::to_string(i) + ".so";
        copyPlugin(path);
        ASSERT_EQ(secPluginLoad(path.c_str(), nullptr, &handles[i]), 0) << path;
        EXPECT_EQ(std::string(handles[i]), "p" + std::to_string(i) + ".so");
    }
    EXPECT_EQ(secPluginRegistryState_()->count, 9);
    EXPECT_EQ(secPluginRegistryState_()->slots[0], nullptr);
    const std::string tenth = dir.path() + "/p9.so";
    copyPlugin(tenth);
    char* handle = nullptr;
    EXPECT_EQ(secPluginLoad(tenth.c_str(), nullptr, &handle), 20);
    EXPECT_EQ(handle, nullptr);
    EXPECT_FALSE(isLoaded(tenth));
    EXPECT_EQ(secPluginRegistryState_()->count, 9);
    // The default slot is not a named one.
    EXPECT_EQ(secPluginLoadDefault(tenth.c_str(), nullptr), 0);
    EXPECT_EQ(secPluginRegistryState_()->count, 10);
    EXPECT_EQ(secPluginUnloadDefault(), 0);

    for (auto& h : handles) {
        EXPECT_EQ(secPluginUnload(&h), 0);
        EXPECT_EQ(h, nullptr);
    }
    expectEmptyRegistry();
}

TEST(SecPlugin, BaseNameAfterTheLastSlash)
{
    testutil::TempDir dir("secplugin");
    copyPlugin(dir.path() + "/dir/sub/x.so");
    const fs::path old = fs::current_path();
    fs::current_path(dir.path());
    char* handle = nullptr;
    ASSERT_EQ(secPluginLoad("dir/sub/x.so", nullptr, &handle), 0);
    EXPECT_STREQ(handle, "x.so");
    ASSERT_NE(secPluginFindEntry_("x.so"), nullptr);
    EXPECT_EQ(secPluginFindEntry_("dir/sub/x.so"), nullptr);
    // The same base name found by name: one entry, two references.
    char* second = nullptr;
    ASSERT_EQ(secPluginLoad("x.so", nullptr, &second), 0);
    EXPECT_EQ(secPluginFindEntry_("x.so")->refCount, 2);
    EXPECT_EQ(secPluginUnload(&second), 0);
    EXPECT_EQ(secPluginUnload(&handle), 0);
    fs::current_path(old);
    expectEmptyRegistry();
}

// A name whose directories are separated by backslashes only is registered
// whole. The loader finds such a name only on the library path, which it reads
// at start: the case runs again in a child with LD_LIBRARY_PATH set.
TEST(SecPlugin, BackslashNameKeptWhole)
{
    const char* name = "dir\\sub\\y.so";
    if (getenv("ZRTESTSEC_BACKSLASH_CHILD") != nullptr) {
        char* handle = nullptr;
        ASSERT_EQ(secPluginLoad(name, nullptr, &handle), 0);
        EXPECT_STREQ(handle, name);
        EXPECT_NE(secPluginFindEntry_(name), nullptr);
        EXPECT_EQ(secPluginUnload(&handle), 0);
        expectEmptyRegistry();
        return;
    }
    testutil::TempDir dir("secplugin");
    copyPlugin(dir.path() + "/" + name);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("LD_LIBRARY_PATH", dir.path().c_str(), 1);
        setenv("ZRTESTSEC_BACKSLASH_CHILD", "1", 1);
        execl("/proc/self/exe", "secplugin_test", "--gtest_filter=SecPlugin.BackslashNameKeptWhole", nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The n-th allocation of the framework fails: every failure gives 7 and leaves
// nothing behind.
int allocFailAt = 0;
int allocCount = 0;
void* failingAlloc(size_t count, size_t size)
{
    return ++allocCount == allocFailAt ? nullptr : calloc(count, size);
}

TEST(SecPlugin, OutOfMemoryLeavesNoTrace)
{
    setSecAllocHook_(failingAlloc);
    // Loads: the entry, its base name; for a named load, the handle.
    for (int at = 1; at <= 3; ++at) {
        SCOPED_TRACE(at);
        allocCount = 0;
        allocFailAt = at;
        char* handle = nullptr;
        EXPECT_EQ(secPluginLoad(mainPlugin.c_str(), nullptr, &handle), 7);
        EXPECT_EQ(handle, nullptr);
        expectEmptyRegistry();
        EXPECT_FALSE(isLoaded(mainPlugin));
    }
    // Contexts: the context, its attribute copy.
    allocFailAt = 0;
    ASSERT_EQ(secPluginLoadDefault(mainPlugin.c_str(), nullptr), 0);
    const win::HMODULE module = secPluginDefaultEntry_()->module;
    for (int at = 1; at <= 2; ++at) {
        SCOPED_TRACE(at);
        allocCount = 0;
        allocFailAt = at;
        secCtx* ctx = nullptr;
        EXPECT_EQ(secCtxCreate(&ctx, nullptr), 7);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(statsOf(module).liveContexts, 0);
    }
    setSecAllocHook_(nullptr);
    EXPECT_EQ(secPluginUnloadDefault(), 0);
    expectEmptyRegistry();
}

using sectest::textGetter;

TEST(SecPlugin, HostCallbacks)
{
    const secHostCallbacks* cb = secHostCallbacksTable();
    EXPECT_EQ(reinterpret_cast<void*>(cb->free_), reinterpret_cast<void*>(free));
    char user[] = "alice";
    const secAttr list[] = {
        {1, textGetter, user}, {3, textGetter, nullptr}, {5, nullptr, user}, {0, textGetter, user}, {7, textGetter, user},
    };
    struct Case {
        const char* what;
        const secAttr* list;
        int key;
        bool result1;
        int want;
        const char* text;
    };
    const Case cases[] = {
        {"present", list, 1, true, 0, "alice"},
        {"getter fails", list, 3, true, 1, nullptr},
        {"no getter", list, 5, true, 1, nullptr},
        {"missing key", list, 2, true, 1, nullptr},
        {"behind the zero record", list, 7, true, 1, nullptr},
        {"null list", nullptr, 1, true, 1, nullptr},
        {"null first result", list, 1, false, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char* text = nullptr;
        int len = -1;
        EXPECT_EQ(cb->getAttribute(c.list, c.key, c.result1 ? &text : nullptr, &len), c.want);
        if (c.text != nullptr) {
            EXPECT_STREQ(text, c.text);
            EXPECT_EQ(len, static_cast<int>(strlen(c.text)));
        }
        free(text);
    }
    secCtx ctx{};
    uintptr_t word = 1;
    secAttr* attrs = nullptr;
    EXPECT_EQ(cb->getPrivateWord(nullptr, &word), 8);
    EXPECT_EQ(cb->getPrivateWord(&ctx, nullptr), 8);
    EXPECT_EQ(cb->getAttributes(nullptr, &attrs), 8);
    EXPECT_EQ(cb->getAttributes(&ctx, nullptr), 8);
    EXPECT_EQ(cb->setPrivateWord(nullptr, 5), 8);
    EXPECT_EQ(cb->setPrivateWord(&ctx, 42), 0);
    EXPECT_EQ(cb->getPrivateWord(&ctx, &word), 0);
    EXPECT_EQ(word, 42u);
}

} // namespace
