// State root of the stand-in layer and directories under it.
#include "win/root.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "win/lasterror.h"

namespace win {

namespace {
const char defaultRoot[] = "/var/lib/zorwin";

// Creates one directory level unless it exists; an existing entry must be a real
// directory (not a symlink to one), so state files never land outside the root.
DWORD makeDirLevel(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return errnoToWinError(errno);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errnoToWinError(errno);
    if (!S_ISDIR(st.st_mode))
        return ERROR_PATH_NOT_FOUND;
    return ERROR_SUCCESS;
}
} // namespace

std::string stateRoot()
{
    const char* env = std::getenv("ZORWIN_ROOT");
    std::string root = (env != nullptr && env[0] != '\0') ? env : defaultRoot;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

std::string statePath(const char* rel)
{
    std::string path = stateRoot();
    if (rel != nullptr && rel[0] != '\0') {
        if (path != "/")
            path += '/';
        path += rel;
    }
    return path;
}

DWORD ensureStateDir(const char* rel)
{
    try {
        std::string root = stateRoot();
        // The root itself may be given with parents that do not exist yet.
        for (size_t pos = 1; (pos = root.find('/', pos)) != std::string::npos; ++pos) {
            std::string level = root.substr(0, pos);
            struct stat st;
            if (::stat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                continue;
            if (DWORD rc = makeDirLevel(level); rc != ERROR_SUCCESS)
                return rc;
        }
        // The root may be a symlink the administrator set up; levels below it may not.
        struct stat st;
        if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (DWORD rc = makeDirLevel(root); rc != ERROR_SUCCESS)
                return rc;
        }
        if (rel == nullptr || rel[0] == '\0')
            return ERROR_SUCCESS;
        std::string path = root;
        std::string r = rel;
        size_t start = 0;
        while (start < r.size()) {
            size_t end = r.find('/', start);
            if (end == std::string::npos)
                end = r.size();
            if (end > start) {
                std::string part = r.substr(start, end - start);
                if (part == "." || part == "..")
                    return ERROR_INVALID_NAME;
                path += '/';
                path += part;
                if (DWORD rc = makeDirLevel(path); rc != ERROR_SUCCESS)
                    return rc;
            }
            start = end + 1;
        }
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

int openStateFile(const std::string& path, int flags, DWORD* err)
{
    int fd = ::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = errnoToWinError(errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *err = ERROR_ACCESS_DENIED;
        return -1;
    }
    return fd;
}

} // namespace win
