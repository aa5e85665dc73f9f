// Places of a program or library that zradmin runs or loads with its own rights,
// for the tests of each road that walks it first (nt/safepath): the file copied
// into a fresh layout that others may change, or one they may not, or a
// directory whose name the dynamic loader would rewrite. Used by the grid
// shell's and the logon plug-in's tests.
#pragma once
#include <dlfcn.h>
#include <linux/limits.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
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

// A library directory whose name holds a token that the dynamic loader expands
// in a path with a '/' ($ORIGIN, $LIB, $PLATFORM, ${...}).
struct TokenDir {
    std::string name;       // what the row shows
    std::string written;    // the directory as written ('@' the case's directory)
    std::string expanded;   // where the loader's expansion leads ('@' too), "" when not known here
    bool expandedOpen;      // the expansion open to all, holding another user's file writable by all
    std::string token;      // the token the refusal names
};

// What the dynamic loader puts for $PLATFORM: the loader's own word
// (`ld.so --list-diagnostics`, which knows the processor's platform that
// replaces the kernel's, "haswell" on some x86-64), else the kernel's
// AT_PLATFORM; "" when neither is known.
inline std::string loaderPlatform()
{
    Dl_info info{};
    const auto base = reinterpret_cast<void*>(::getauxval(AT_BASE));
    if (base != nullptr && ::dladdr(base, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] == '/') {
        const std::string cmd = std::string(info.dli_fname) + " --list-diagnostics 2>/dev/null";
        if (FILE* f = ::popen(cmd.c_str(), "r")) {
            std::string word;
            char line[512];
            static constexpr char key[] = "dl_platform=\"";
            while (std::fgets(line, sizeof line, f) != nullptr) {
                if (std::strncmp(line, key, sizeof key - 1) == 0) {
                    word = line + sizeof key - 1;
                    word = word.substr(0, word.find('"'));
                }
            }
            ::pclose(f);
            if (!word.empty())
                return word;
        }
    }
    const char* platform = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM));
    return platform != nullptr ? platform : "";
}

// The rows: $PLATFORM (both forms) written as a safe directory whose expansion
// is a place others may change; $LIB written as a safe directory; $ORIGIN (the
// executable's directory, the dynamic loader's caller being linked into it)
// climbing to a safe place of the case, all of it the runner's and safe.
inline std::vector<TokenDir> tokenDirs()
{
    std::vector<TokenDir> rows;
    const std::string platform = loaderPlatform();
    const std::string expanded = platform.empty() ? "" : "@/" + platform;
    rows.push_back({"$PLATFORM", "@/$PLATFORM", expanded, true, "$PLATFORM"});
    rows.push_back({"${PLATFORM}", "@/${PLATFORM}", expanded, true, "${PLATFORM}"});
    rows.push_back({"$LIB", "@/$LIB", "", false, "$LIB"});
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string up = "$ORIGIN";
    for (ssize_t i = 0; i < n; ++i) {
        if (exe[i] == '/' && i > 0)
            up += "/..";
    }
    rows.push_back({"$ORIGIN", up + "@/origin", "@/origin", false, "$ORIGIN"});
    return rows;
}

// The reason every road gives for a path holding `token`.
inline std::string tokenReason(const std::string& token)
{
    return "it holds " + token + ", which the dynamic loader may expand to another path than the one checked";
}

// Lays each row out in a directory of its own below `top` ("<top>/t1", ...):
// the directory as written (when below the case's directory) and the
// expansion, each holding `content` as `fileName` (mode 0644, or 0666 and
// another user's when root in an open expansion). Calls `check(written, expanded,
// reason)`: the file's path as written, its expanded path ("" when not known)
// and the refusal's reason.
template <typename Check>
void forEachTokenDir(const std::string& top, const std::string& fileName, const std::string& content, Check check)
{
    int row = 0;
    for (const TokenDir& t : tokenDirs()) {
        SCOPED_TRACE(t.name);
        const std::string base = top + "/t" + std::to_string(++row);
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0) << base;
        const std::string written = expand(t.written.c_str(), base, "");
        const std::string expanded = expand(t.expanded.c_str(), base, "");
        const auto lay = [&](const std::string& dir, bool open) {
            const std::string file = dir + "/" + fileName;
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
            ASSERT_EQ(::chmod(dir.c_str(), open ? 0777 : 0755), 0) << dir;
            ASSERT_TRUE(testutil::writeFile(file, content)) << file;
            if (open && ::geteuid() == 0) {
                ASSERT_EQ(::chown(file.c_str(), otherUid, otherUid), 0) << file;
            }
            ASSERT_EQ(::chmod(file.c_str(), open ? 0666 : 0644), 0) << file;
        };
        if (written.rfind(base, 0) == 0)
            lay(written, false);
        if (!expanded.empty())
            lay(expanded, t.expandedOpen);
        const std::string writtenFile = written + "/" + fileName;
        const std::string expandedFile = expanded.empty() ? "" : expanded + "/" + fileName;
        const std::string reason = tokenReason(t.token);
        check(writtenFile, expandedFile, reason);
    }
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
