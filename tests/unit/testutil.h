// Helpers the unit tests share: fresh temporary directories that are removed with
// everything in them, whole-file reads and writes, text split into lines,
// setting or removing an environment variable, a test program that another
// user can run, and the heap's count of bytes in use.
#pragma once
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
// The address sanitizer's count of heap bytes in use; declared here because not
// every compiler ships the header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testutil {

// Bytes the process has taken from the heap and not given back: the address
// sanitizer's count (its allocator replaces malloc's, so mallinfo2 sees
// nothing), or the C library's (blocks in use and mapped blocks).
inline size_t heapInUse()
{
#ifdef __SANITIZE_ADDRESS__
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

// The temporary directory the test program was started with: TMPDIR as it was
// then, /tmp without it. Taken once before main, since tests point TMPDIR
// elsewhere on purpose.
inline const std::string startTmpDir = [] {
    const char* t = std::getenv("TMPDIR");
    std::string d = t != nullptr && *t != '\0' ? t : "/tmp";
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d;
}();

// Makes a fresh directory "<TMPDIR>/<prefix>XXXXXX" (see startTmpDir) and gives
// its path; "" (and a failed expectation) when it cannot be made.
inline std::string makeTempDir(const std::string& prefix)
{
    std::string tmpl = startTmpDir + "/" + prefix + "XXXXXX";
    const char* dir = ::mkdtemp(tmpl.data());
    EXPECT_NE(dir, nullptr) << "mkdtemp(" << tmpl << ")";
    return dir != nullptr ? dir : "";
}

// Removes `path` and everything below it; true when nothing is left of it.
inline bool removeTree(const std::string& path)
{
    if (path.empty())
        return true;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec;
}

// A fresh temporary directory, removed with all it holds when it goes out of
// scope; a directory that cannot be removed then fails the running test.
class TempDir {
public:
    explicit TempDir(const std::string& prefix) : path_(makeTempDir(prefix)) {}
    ~TempDir()
    {
        if (!path_.empty()) {
            EXPECT_TRUE(removeTree(path_)) << "cannot remove " << path_;
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

    // Removes the directory now, for a caller that checks the result; true when
    // nothing is left.
    bool remove()
    {
        const bool gone = removeTree(path_);
        path_.clear();
        return gone;
    }
    // Leaves the directory in place (to look at after a run).
    void keep() { path_.clear(); }

private:
    std::string path_;
};

// Writes `text` as the whole of the file at `path`; false when it cannot.
inline bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// The whole of the file at `path`; "" when it cannot be read. The stream's
// insertion turns a failed read (a /proc file of a process that has ended:
// ESRCH) into a failed stream; an iterator over the buffer would throw it.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    if (!in || !(out << in.rdbuf()))
        return "";
    return out.str();
}

// The lines of `text` without their '\n', empty ones included; a last line
// without '\n' counts too.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);)
        out.push_back(line);
    return out;
}

// Sets `name` to `value`, or removes it when `value` is null.
inline void setEnv(const char* name, const char* value)
{
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

// True when a process of `uid` and `gid` (no other groups) may run the program
// at `path`. Every directory above it counts (a checkout under a directory of
// mode 0700 is closed to other users), so a child that takes those ids asks.
inline bool userCanRun(uid_t uid, gid_t gid, const std::string& path)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool ids = ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
        ::_exit(ids && ::access(path.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The path of `program` for a start as `uid`/`gid` (root only): the program
// itself when that user may run it where it is, else a copy in `dir`, which the
// caller has opened to it. "" when neither can be run by that user.
inline std::string programFor(uid_t uid, gid_t gid, const std::string& program, const std::string& dir)
{
    if (userCanRun(uid, gid, program))
        return program;
    const std::string copy = dir + "/" + std::filesystem::path(program).filename().string();
    std::error_code ec;
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec || ::chmod(copy.c_str(), 0755) != 0)
        return "";
    return userCanRun(uid, gid, copy) ? copy : "";
}

}  // namespace testutil
