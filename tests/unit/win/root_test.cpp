/*
 * Checks how the state directory is found, extended with relative paths, created and used for
 * files. The root comes from ZORWIN_ROOT at each call, so a test can redirect it with setenv
 * alone. The directory and file tests work in their own temporary directory and check that links,
 * parent steps and special files are refused.
 */
#include "win/root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/unit/testutil.h"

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
    // A null relative path names the root itself, and an empty variable counts as unset.
    EXPECT_EQ(statePath(nullptr), "/tmp/a");
    ::setenv("ZORWIN_ROOT", "/", 1);
    EXPECT_EQ(statePath("version"), "/version");
}

TEST(StateRoot, DirectoriesAreCreatedButNeverThroughSymlinks) {
    const testutil::TempDir tmp("zorwin-root-");
    ASSERT_TRUE(tmp.ok());
    const fs::path base = tmp.path();
    ::setenv("ZORWIN_ROOT", (base / "not" / "yet").c_str(), 1);
    EXPECT_EQ(ensureStateDir("eventlog/sub"), ERROR_SUCCESS);
    EXPECT_TRUE(fs::is_directory(base / "not" / "yet" / "eventlog" / "sub"));
    EXPECT_EQ(ensureStateDir(nullptr), ERROR_SUCCESS);

    fs::create_directory(base / "elsewhere");
    fs::create_directory_symlink(base / "elsewhere", base / "not" / "yet" / "registry");
    EXPECT_NE(ensureStateDir("registry"), ERROR_SUCCESS);
    EXPECT_NE(ensureStateDir("a/../b"), ERROR_SUCCESS);
}

TEST(StateRoot, StateFilesAreRegularFilesOpenedWithoutFollowingLinks) {
    const testutil::TempDir tmp("zorwin-file-");
    ASSERT_TRUE(tmp.ok());
    const fs::path base = tmp.path();
    DWORD err = ERROR_SUCCESS;

    // O_RDWR alone makes the missing file, so creation is the helper's own part.
    int fd = openStateFile((base / "new").string(), O_RDWR, &err);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);

    fs::create_symlink(base / "victim", base / "link");
    EXPECT_EQ(openStateFile((base / "link").string(), O_RDWR, &err), -1);
    EXPECT_NE(err, ERROR_SUCCESS);
    // The link dangles: a creating open that followed it would have made "victim".
    EXPECT_FALSE(fs::exists(base / "victim"));

    fs::create_directory(base / "dir");
    err = ERROR_SUCCESS;
    EXPECT_EQ(openStateFile((base / "dir").string(), O_RDONLY, &err), -1);
    EXPECT_NE(err, ERROR_SUCCESS);

    ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
    err = ERROR_SUCCESS;
    // O_NONBLOCK keeps the FIFO open from waiting; the refusal is for its type.
    EXPECT_EQ(openStateFile((base / "fifo").string(), O_RDWR | O_NONBLOCK, &err), -1);
    EXPECT_EQ(err, ERROR_ACCESS_DENIED);
}

} // namespace
