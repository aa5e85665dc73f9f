#include "win/root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace win;

TEST(StateRoot, FromTheEnvironmentOnEveryCall) {
    ::unsetenv("ZORWIN_ROOT");
    EXPECT_EQ(stateRoot(), "/var/lib/zorwin");
    ::setenv("ZORWIN_ROOT", "", 1);
    EXPECT_EQ(stateRoot(), "/var/lib/zorwin");
    ::setenv("ZORWIN_ROOT", "/tmp/a/", 1);
    EXPECT_EQ(stateRoot(), "/tmp/a");
    EXPECT_EQ(statePath("registry/hklm"), "/tmp/a/registry/hklm");
    EXPECT_EQ(statePath(nullptr), "/tmp/a");
    ::setenv("ZORWIN_ROOT", "/", 1);
    EXPECT_EQ(statePath("version"), "/version");
}

TEST(StateRoot, DirectoriesAreCreatedButNeverThroughSymlinks) {
    char tmpl[] = "/tmp/zorwin-root-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path base = tmpl;
    ::setenv("ZORWIN_ROOT", (base / "not" / "yet").c_str(), 1);
    EXPECT_EQ(ensureStateDir("eventlog/sub"), ERROR_SUCCESS);
    EXPECT_TRUE(fs::is_directory(base / "not" / "yet" / "eventlog" / "sub"));
    EXPECT_EQ(ensureStateDir(nullptr), ERROR_SUCCESS);

    fs::create_directory(base / "elsewhere");
    fs::create_directory_symlink(base / "elsewhere", base / "not" / "yet" / "registry");
    EXPECT_NE(ensureStateDir("registry"), ERROR_SUCCESS);
    EXPECT_NE(ensureStateDir("a/../b"), ERROR_SUCCESS);
    fs::remove_all(base);
}

} // namespace
