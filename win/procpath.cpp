// Image paths from /proc/<pid>/exe.
#include "win/procpath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "win/createprocess.h"
#include "win/lasterror.h"
#include "win/process.h"
#include "win/security.h"

namespace win {

namespace {

// The main image's module handle (any non-null value names it).
HMODULE const mainImage = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x400000));

// Gives 0 when GetProcessId cannot look the handle up; the callers take 0 as failure. The caller's
// own process is compared first, so it needs no handle look-up.
DWORD pidOf(HANDLE process)
{
    if (process == GetCurrentProcess())
        return GetCurrentProcessId();
    return GetProcessId(process);
}

bool imagePath(HANDLE process, HMODULE module, std::string* path)
{
    if (module != nullptr && module != mainImage) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    DWORD pid = pidOf(process);
    if (pid == 0)
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
    char buf[PATH_MAX];
    // readlink writes no NUL and cuts a long target silently, hence the byte kept free for the
    // terminator set below.
    ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    if (n < 0) {
        // ENOENT is what an ended process gives, whether its /proc entry is gone or it is a zombie
        // without an image.
        SetLastError(errno == ENOENT ? ERROR_INVALID_PARAMETER : errnoToWinError(errno));
        return false;
    }
    buf[n] = '\0';
    *path = buf;
    return true;
}

DWORD giveName(const std::string& text, LPSTR name, DWORD size)
{
    if (name == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // A cut name still counts as written: "/usr/bin/env" (12 characters) with size 8 gives
    // "/usr/bi", returns 7 and sets the last error. Size 13 is the smallest that holds it whole.
    size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(name, text.data(), n);
    name[n] = '\0';
    if (n < text.size())
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<DWORD>(n);
}

} // namespace

BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, DWORD* needed)
{
    if (needed == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    DWORD pid = pidOf(process);
    if (pid == 0)
        return FALSE_;
    char dir[64];
    std::snprintf(dir, sizeof dir, "/proc/%u", pid);
    struct stat st;
    // Tests the directory and not the exe link, so no right to read the image is needed here.
    if (::stat(dir, &st) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    *needed = sizeof(HMODULE);
    // A buffer that is null or too small is no failure; the caller learns the size from `needed`.
    if (modules != nullptr && cb >= sizeof(HMODULE))
        modules[0] = mainImage;
    return TRUE_;
}

DWORD GetModuleFileNameExA(HANDLE process, HMODULE module, LPSTR name, DWORD size)
{
    std::string path;
    if (!imagePath(process, module, &path))
        return 0;
    return giveName(path, name, size);
}

DWORD GetModuleBaseNameA(HANDLE process, HMODULE module, LPSTR name, DWORD size)
{
    std::string path;
    if (!imagePath(process, module, &path))
        return 0;
    size_t slash = path.rfind('/');
    // In "/usr/bin/env" the last slash is at 8, so the name starts at 9 and is "env".
    return giveName(slash == std::string::npos ? path : path.substr(slash + 1), name, size);
}

} // namespace win
