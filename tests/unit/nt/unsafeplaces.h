// Places of a program or library that zradmin runs or loads with its own rights,
// for the tests of each road that walks it first (nt/safepath): the file copied
// into a fresh layout that others may change, or one they may not. Used by the
// grid shell's and the logon plug-in's tests.
#pragma once
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/unit/testutil.h"

namespace unsafeplaces {

// An ordinary user's id (and group id), not the one the tests run as.
inline constexpr uid_t otherUid = 1234;

// One layout below the case's directory: directories made in order with their
// modes, then the file in the last of them.
struct Place {
    const char* name;                            // what the layout shows
    std::vector<std::pair<const char*, mode_t>> dirs;
    bool openFile;        // the file writable by all (else the caller's mode)
    bool otherOwner;      // the file belongs to another user (needs root)
    const char* reason;   // the walk's reason, '@' the case's directory and '#'
                          // the file's path; "" for a place that is safe
};

// The layouts every road refuses, and the safe one last.
inline const std::vector<Place>& places()
{
    static const std::vector<Place> all = {
        {"its directory writable by all", {{"open", 0777}}, false, false,
         "its directory @/open is writable by others than its owner and root"},
        {"the file writable by all", {{"lib", 0755}}, true, false, "writable by others than its owner and root"},
        {"its parent writable by all", {{"open", 0777}, {"open/lib", 0755}}, false, false,
         "the directory @/open on its way is writable by others than its owner and root"},
        {"another user's file in a sticky directory writable by all", {{"tmp", 01777}}, false, true,
         "# belongs to another user in a sticky directory writable by others than its owner and root"},
        {"safe", {{"lib", 0755}}, false, false, ""},
    };
    return all;
}

// Every '@' of `text` replaced by `base`, every '#' by `file`.
inline std::string expand(const char* text, const std::string& base, const std::string& file)
{
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '@')
            out += base;
        else if (*p == '#')
            out += file;
        else
            out += *p;
    }
    return out;
}

// True when the place cannot be laid out here; then a line of the form the test
// run counts and names skipped cases by ("skipped case: <test> (<row>): why").
inline bool leftOut(const Place& p)
{
    if (!p.otherOwner || ::geteuid() == 0)
        return false;
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::printf("skipped case: %s.%s (%s): the layout needs root (a file of another user)\n", info->test_suite_name(),
                info->name(), p.name);
    return true;
}

// Lays `p` out below `base` with `content` as the file `fileName` (mode
// `mode`, or 0777 / 0666 for an open file as `mode` has execute or not); the
// file's path, "" (and a failed expectation) when something cannot be made.
inline std::string layOut(const Place& p, const std::string& base, const std::string& fileName,
                          const std::string& content, mode_t mode)
{
    std::string dir = base;
    for (const auto& [rel, dirMode] : p.dirs) {
        dir = base + "/" + rel;
        if (::mkdir(dir.c_str(), 0700) != 0 || ::chmod(dir.c_str(), dirMode) != 0) {
            ADD_FAILURE() << "mkdir " << dir;
            return "";
        }
    }
    const std::string file = dir + "/" + fileName;
    const mode_t fileMode = p.openFile ? ((mode & 0111) != 0 ? 0777 : 0666) : mode;
    if (!testutil::writeFile(file, content) ||
        (p.otherOwner && ::chown(file.c_str(), otherUid, otherUid) != 0) || ::chmod(file.c_str(), fileMode) != 0) {
        ADD_FAILURE() << "file " << file;
        return "";
    }
    return file;
}

// Lays each place out in a directory of its own below `top` ("<top>/1", ...)
// with `content` as the file `fileName` (see layOut) and calls
// `check(base, file, reason)`: the place's directory, the file's path and the
// walk's reason expanded ("" for the safe place, which comes last).
template <typename Check>
void forEachPlace(const std::string& top, const std::string& fileName, const std::string& content, mode_t mode,
                  Check check)
{
    int row = 0;
    for (const Place& p : places()) {
        SCOPED_TRACE(p.name);
        if (leftOut(p))
            continue;
        const std::string base = top + "/" + std::to_string(++row);
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0) << base;
        const std::string file = layOut(p, base, fileName, content, mode);
        ASSERT_FALSE(file.empty());
        const std::string reason = expand(p.reason, base, file);
        check(base, file, reason);
    }
}

// The directory of the file at `path`.
inline std::string dirOf(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

// True when the library at `path` is loaded in this process.
inline bool libraryLoaded(const std::string& path)
{
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return false;
    ::dlclose(h);
    return true;
}

// The test plug-in's bytes (tests/plugins/zrtestsec.h), for a copy in a place.
inline std::string testPluginBytes()
{
    return testutil::readFile(std::string(ZOR_BINARY_DIR) + "/plugins/zrtestsec.so");
}

}  // namespace unsafeplaces
