// File-system look-ups over stat, opendir and getcwd.
#include "win/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "win/lasterror.h"

namespace win {

namespace {

// Answers Windows file look-ups from POSIX calls. A listing starts in FindFirstFileA, which splits
// the pattern into directory and name, opens the directory and keeps both in a FindState whose
// address is the handle. nextMatch then reads entries for it and for FindNextFileA, and FindClose
// frees the state, so a successful start needs one FindClose. The path calls share givePath for
// their size convention, and failures leave their reason in the last error.
struct FindState {
    DIR* dir = nullptr;
    std::string dirPath;
    std::string namePattern;  // empty: every entry
};

DWORD attributesOf(const struct stat& st)
{
    DWORD a = 0;
    if (S_ISDIR(st.st_mode))
        a |= FILE_ATTRIBUTE_DIRECTORY;
    // Read-only means that no class has a write bit: mode 0444 counts, 0644 does not, whoever the
    // caller is.
    if ((st.st_mode & 0222) == 0)
        a |= FILE_ATTRIBUTE_READONLY;
    return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

// Reads entries until one matches; fills `data`. false with the last error set.
bool nextMatch(FindState* fs, WIN32_FIND_DATAA* data)
{
    for (;;) {
        // readdir returns null both at the end and on failure, and only a cleared errno tells the
        // two apart.
        errno = 0;
        dirent* de = readdir(fs->dir);
        if (de == nullptr) {
            SetLastError(errno == 0 ? ERROR_NO_MORE_FILES : errnoToWinError(errno));
            return false;
        }
        if (!fs->namePattern.empty() && fnmatch(fs->namePattern.c_str(), de->d_name, 0) != 0)
            continue;
        if (std::strlen(de->d_name) >= sizeof data->cFileName)
            continue;  // a Windows listing cannot show a longer name
        std::memset(data, 0, sizeof *data);
        std::snprintf(data->cFileName, sizeof data->cFileName, "%s", de->d_name);
        std::string full = fs->dirPath + "/" + de->d_name;
        struct stat st{};
        // lstat describes a symbolic link itself, unlike the stat of GetFileAttributesA. An entry
        // that vanished since readdir is still listed, as a normal file of size 0.
        if (lstat(full.c_str(), &st) == 0) {
            data->dwFileAttributes = attributesOf(st);
            uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
            // A 5 GiB file (0x140000000) gives high 1 and low 0x40000000.
            data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
            data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFU);
        } else {
            data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        }
        return true;
    }
}

// Hands a path out as the path calls do: the size it needs, terminator included,
// when `buf` cannot hold it, else the text in `buf` and its length. `text` may
// lie within `buf`.
DWORD givePath(const char* text, LPSTR buf, DWORD size)
{
    size_t len = std::strlen(text);
    // For "/tmp" (length 4) a size of 4 returns 5 and writes nothing, while 5 copies the text and
    // returns 4.
    if (buf == nullptr || size <= len)
        return static_cast<DWORD>(len + 1);
    std::memmove(buf, text, len + 1);
    return static_cast<DWORD>(len);
}

} // namespace

DWORD GetFileAttributesA(LPCSTR path)
{
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st{};
    if (stat(path, &st) != 0) {
        setLastErrorFromErrno(errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributesOf(st);
}

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data)
{
    if (pattern == nullptr || data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string pat(pattern);
    size_t slash = pat.find_last_of('/');
    std::string dirPath = slash == std::string::npos ? "." : pat.substr(0, slash);
    if (dirPath.empty())
        dirPath = "/";
    std::string name = slash == std::string::npos ? pat : pat.substr(slash + 1);
    // fnmatch would want a dot in the name for "*.*", so both forms become the empty pattern that
    // skips matching.
    if (name == "*" || name == "*.*")
        name.clear();
    else if (name.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DIR* dir = opendir(dirPath.c_str());
    if (dir == nullptr) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : errnoToWinError(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto* fs = new (std::nothrow) FindState;
    if (fs == nullptr) {
        closedir(dir);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    fs->dir = dir;
    fs->dirPath = dirPath;
    fs->namePattern = name;
    if (!nextMatch(fs, data)) {
        // Running out before the first match means that nothing matched, so 18 turns into 2; a
        // read error passes through unchanged.
        DWORD err = GetLastError();
        closedir(dir);
        delete fs;
        SetLastError(err == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : err);
        return INVALID_HANDLE_VALUE;
    }
    // The handle is the state's address and not an entry of the handle table, so FindClose and not
    // CloseHandle ends it.
    return fs;
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data)
{
    if (find == nullptr || find == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE_;
    }
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    return nextMatch(static_cast<FindState*>(find), data) ? TRUE_ : FALSE_;
}

BOOL FindClose(HANDLE find)
{
    if (find == nullptr || find == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE_;
    }
    auto* fs = static_cast<FindState*>(find);
    closedir(fs->dir);
    delete fs;
    return TRUE_;
}

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buf)
{
    char tmp[4096];
    if (getcwd(tmp, sizeof tmp) == nullptr) {
        setLastErrorFromErrno(errno);
        return 0;
    }
    return givePath(tmp, buf, size);
}

DWORD GetLongPathNameA(LPCSTR shortPath, LPSTR longPath, DWORD size)
{
    if (shortPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    struct stat st{};
    if (stat(shortPath, &st) != 0) {
        setLastErrorFromErrno(errno);
        return 0;
    }
    return givePath(shortPath, longPath, size);
}

} // namespace win
