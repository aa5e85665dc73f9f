// The configuration checker's walk: the path from the root down, every symbolic
// link followed, each directory and the file judged by who may write them.
#include "admin/checkerwalk.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// True when someone other than the owner and root may write the file or
// directory: write for all, or for a group other than root's.
bool othersMayWrite(const struct stat& st)
{
    return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
}

// Puts the components of the path `text` ("" and "." left out) onto `todo`,
// the first one last: the walk takes them from the back.
void pushComponents(std::vector<std::string>& todo, const std::string& text)
{
    size_t end = text.size();
    while (end > 0) {
        const size_t slash = text.rfind('/', end - 1);
        const size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (end > begin && !(end - begin == 1 && text[begin] == '.'))
            todo.emplace_back(text, begin, end - begin);
        if (slash == std::string::npos)
            break;
        end = slash;
    }
}

// False after the system's text of a failed look-up of the checker `path` (that
// of errno, or of `err` when not 0) on standard error.
bool lookupFails(const char* path, int err = 0)
{
    if (err != 0)
        errno = err;
    std::perror(path);
    return false;
}

}  // namespace

// The checker runs with zradmin's rights (root's on a master candidate), so one
// that others may change, or replace anywhere on its way, is not run: false after
// "<path>: not run: <reason>" (or the system's text of a failed look-up) on
// standard error. The path is walked from the root down one component at a time,
// each symbolic link read and its target walked in turn (a relative one from the
// link's own directory, at most maxCheckerLinks of them): every directory a name
// is looked up in must be writable by no one but its owner and root, unless it is
// sticky (others cannot replace there what they do not own), and the file itself
// by no one but its owner and root. The directory of the name given and that of
// the file are "its directory"; any other "the directory ... on its way".
bool checkerIsSafe(const char* path)
{
    static constexpr int maxCheckerLinks = 40;   // as the kernel allows in one path
    try {
        std::vector<std::string> todo;
        if (path[0] != '/') {
            char* cwd = ::getcwd(nullptr, 0);
            if (cwd == nullptr)
                return lookupFails(path);
            const std::string here = cwd;
            std::free(cwd);
            pushComponents(todo, here + "/" + path);
        } else {
            pushComponents(todo, path);
        }
        // `cur` is the directory reached so far, with no link or "." or ".." in it.
        std::string cur = "/";
        struct stat curSt;
        if (::lstat(cur.c_str(), &curSt) != 0)
            return lookupFails(path);
        int links = 0;
        while (!todo.empty()) {
            const std::string name = std::move(todo.back());
            todo.pop_back();
            if (!S_ISDIR(curSt.st_mode))
                return lookupFails(path, ENOTDIR);
            std::string next;
            if (name == "..") {
                const size_t slash = cur.rfind('/');
                next = slash == 0 ? "/" : cur.substr(0, slash);
            } else {
                next = cur == "/" ? "/" + name : cur + "/" + name;
            }
            struct stat st;
            if (::lstat(next.c_str(), &st) != 0)
                return lookupFails(path);
            if (name == "..") {
                // The directory above was on the way to `cur` and passed then.
                cur = std::move(next);
                curSt = st;
                continue;
            }
            if (othersMayWrite(curSt) && (curSt.st_mode & S_ISVTX) == 0) {
                const bool own = todo.empty() && (links == 0 || !S_ISLNK(st.st_mode));
                std::fprintf(stderr,
                             own ? "%s: not run: its directory %s is writable by others than its owner and root\n"
                                 : "%s: not run: the directory %s on its way is writable by others than its owner "
                                   "and root\n",
                             path, cur.c_str());
                return false;
            }
            if (!S_ISLNK(st.st_mode)) {
                cur = std::move(next);
                curSt = st;
                continue;
            }
            if (++links > maxCheckerLinks)
                return lookupFails(path, ELOOP);
            char target[PATH_MAX];
            const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
            if (n < 0)
                return lookupFails(path);
            if (n >= static_cast<ssize_t>(sizeof target))
                return lookupFails(path, ENAMETOOLONG);
            if (n == 0)
                return lookupFails(path, ENOENT);
            if (target[0] == '/') {
                cur = "/";
                if (::lstat(cur.c_str(), &curSt) != 0)
                    return lookupFails(path);
            }
            pushComponents(todo, std::string(target, static_cast<size_t>(n)));
        }
        if (othersMayWrite(curSt)) {
            std::fprintf(stderr, "%s: not run: writable by others than its owner and root\n", path);
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        return lookupFails(path, ENOMEM);
    }
}
