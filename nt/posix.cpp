// POSIX-named calls of the system layer, over the stand-in layer's time, file and
// network-name calls and the account look-ups.
#include "nt/posix.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pwd.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/log/errors.h"
#include "base/log/debug.h"
#include "base/log/syslog.h"
#include "base/util/env.h"
#include "nt/procstart.h"
#include "win/createprocess.h"
#include "win/files.h"
#include "win/registry.h"
#include "win/system.h"
#include "win/lasterror.h"
#include "win/wnet.h"

namespace zr {

namespace {

// ---- Default account look-ups: the operating system's users, domain "." ----

// Looks up a Linux user by name into `pw` with storage in `store`.
bool linuxUserByName(const char* name, ::passwd* pw, std::vector<char>& store)
{
    // The strings in `pw` point into this buffer, so the caller must keep `store` alive and
    // unchanged for as long as it uses the record. An entry needing more than 16384 bytes counts
    // as not found.
    store.assign(16384, '\0');
    ::passwd* res = nullptr;
    int rc = getpwnam_r(name, pw, store.data(), store.size(), &res);
    return rc == 0 && res != nullptr;
}

// The user part of DOMAIN\user (or the whole name).
const char* userPart(const char* name)
{
    // The last backslash decides: "DOM\alice" gives "alice", a plain "alice" is returned whole,
    // and a name ending in a backslash gives an empty string.
    const char* bs = std::strrchr(name, '\\');
    return bs != nullptr ? bs + 1 : name;
}

int linuxGetZORUser(char* buf, int size)
{
    if (buf == nullptr || size <= 0) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    std::vector<char> store(16384, '\0');
    ::passwd pw{};
    ::passwd* res = nullptr;
    // The leading colons matter: they reach the system's geteuid, while the one in this namespace
    // always answers 100.
    if (getpwuid_r(::geteuid(), &pw, store.data(), store.size(), &res) != 0 || res == nullptr) {
        zrerrno = ZRE_BADUSER;
        return -1;
    }
    int n = std::snprintf(buf, static_cast<size_t>(size), "%s", pw.pw_name);
    // A name that does not fit is refused, since a shortened one could belong to another user.
    if (n < 0 || n >= size) {
        zrerrno = ZRE_BADUSER;
        return -1;
    }
    return 0;
}

int linuxGetOSUid(const char* name, int32_t* uid)
{
    if (name == nullptr || uid == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    const char* bs = std::strrchr(name, '\\');
    // Only a lone dot passes as the domain: "alice" and ".\alice" go on to the look-up,
    // "DOM\alice" is refused.
    if (bs != nullptr && !(bs - name == 1 && name[0] == '.')) {
        zrerrno = ZRE_BADUSER;  // only local accounts exist by default
        return -1;
    }
    std::vector<char> store;
    ::passwd pw{};
    if (!linuxUserByName(userPart(name), &pw, store)) {
        zrerrno = ZRE_BADUSER;
        return -1;
    }
    *uid = static_cast<int32_t>(pw.pw_uid);
    return 0;
}

// Splits the text only and does not check that the user exists: "DOM\alice" gives "alice" and
// "DOM", plain "alice" gives "alice" and the domain ".".
int linuxGetOSUserName(const char* name, char* user, int userSize, char* domain, int domainSize)
{
    if (name == nullptr || user == nullptr || domain == nullptr || userSize <= 0 || domainSize <= 0) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    const char* bs = std::strrchr(name, '\\');
    const char* u = bs != nullptr ? bs + 1 : name;
    int dlen = bs != nullptr ? static_cast<int>(bs - name) : 1;
    const char* d = bs != nullptr ? name : ".";
    int n = std::snprintf(user, static_cast<size_t>(userSize), "%s", u);
    // An empty user part is refused, and the domain needs room for its terminator too. On this
    // failure `user` may already have been written, while `domain` is untouched.
    if (*u == '\0' || n < 0 || n >= userSize || dlen >= domainSize) {
        zrerrno = ZRE_BADUSER;
        return -1;
    }
    std::memcpy(domain, d, static_cast<size_t>(dlen));
    domain[dlen] = '\0';
    return 0;
}

// Unlike linuxGetOSUid, this drops the domain part without checking it. A home directory that does
// not fit is reported as ZRE_NO_SUCH_DIR, an unknown user as ZRE_BADUSER.
int linuxGetUserHomeDir(const char* name, char* buf, int size)
{
    if (name == nullptr || buf == nullptr || size <= 0) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    std::vector<char> store;
    ::passwd pw{};
    if (!linuxUserByName(userPart(name), &pw, store) || pw.pw_dir == nullptr) {
        zrerrno = ZRE_BADUSER;
        return -1;
    }
    int n = std::snprintf(buf, static_cast<size_t>(size), "%s", pw.pw_dir);
    if (n < 0 || n >= size) {
        zrerrno = ZRE_NO_SUCH_DIR;
        return -1;
    }
    return 0;
}

const posixIdentityOps linuxIdentityOps = {linuxGetZORUser, linuxGetOSUid, linuxGetOSUserName,
                                           linuxGetUserHomeDir};
// The calls below reach the account look-ups through this copy, so replacing it redirects getuid,
// getpwnam, getpwnamHome_ and setDisableUncCheck_ together.
posixIdentityOps identityOps = linuxIdentityOps;

// The system's temporary directory (GetTempPathA); 0 when it cannot be read
// or does not fit.
int tempPath(char* buf, int size)
{
    // GetTempPathA returns the length without the terminator on success, but the size it needs
    // when the buffer is too small; a result of `size` or more therefore means it did not fit.
    win::DWORD n = win::GetTempPathA(static_cast<win::DWORD>(size), buf);
    return n == 0 || n >= static_cast<win::DWORD>(size) ? 0 : static_cast<int>(n);
}

// The static user record and its buffers.
passwd pwRecord;
// Callers of getpwnam and getpwnamHome_ receive pointers into these buffers, so a result holds
// only until the next call of either; copy what must last longer.
char pwName[40];
char pwTempDir[1024];
char pwHomeDir[512];
char pwLongHomeDir[512];

} // namespace

void setPosixIdentityOps_(const posixIdentityOps* ops)
{
    // The functions are copied, so the caller's structure need not outlive this call. The cached
    // uids came from the previous functions and have to be dropped with them.
    identityOps = ops != nullptr ? *ops : linuxIdentityOps;
    dropIdentityCache_();
}

namespace {

// Starts at 1 because a fresh or discarded memo carries epoch 0, which must not match.
std::atomic<uint64_t> identityDrops{1};

// getuid's answer for the calling thread: the uid of `name` as the look-ups in
// force at `epoch` found it, under the stand-in state root `root`.
struct uidMemo {
    uint64_t epoch = 0;
    std::string name;
    std::string root;
    int32_t uid = -1;
};
// Each thread has its own memo, so reading and filling it needs no lock; only the counter is
// shared.
thread_local uidMemo uidMemo_;

const char* stateRootText()
{
    const char* root = runEnv_("ZORWIN_ROOT");
    // An unset root becomes an empty string, which can be compared and stored without a null test;
    // unset and empty count as the same root.
    return root != nullptr ? root : "";
}

} // namespace

// Raising the counter makes the memos of all threads stale at once without touching them; each
// thread notices at its next getuid.
void dropIdentityCache_() { identityDrops.fetch_add(1, std::memory_order_relaxed); }
uint64_t identityEpoch_() { return identityDrops.load(std::memory_order_relaxed); }

// ---- Do-nothing emulations ----

void openlog(const char*, int, int) {}
int setlogmask(int) { return 0; }
void closelog() {}
int setuid(int32_t) { return 0; }
int seteuid(int32_t) { return 0; }
int setreuid(int32_t, int32_t) { return 0; }
// The one call in this group that reports failure: no ownership is changed, and neither errno nor
// zrerrno is set.
int chown(const char*, int32_t, int32_t) { return -1; }
int sigprocmask(int, const sigset_t*, sigset_t*) { return 0; }
int sigemptyset(sigset_t*) { return 0; }
int sigaddset(sigset_t*, int) { return 0; }

// ---- Identities and system values ----

// The caller's cluster name comes first (kept by the identity module); the uid of
// that name is kept per thread until the name, the state root or the user changes.
int32_t getuid()
{
    char name[40];
    if (identityOps.getZORUser(name, sizeof name) != 0)
        return -1;
    uidMemo& memo = uidMemo_;
    // Read before the look-up. If another thread drops the cache meanwhile, the memo is stored
    // under the older number and the next call looks the uid up again.
    const uint64_t epoch = identityEpoch_();
    const char* root = stateRootText();
    // All three must agree, since the same name may have another uid under another state root or
    // after the look-ups were replaced.
    if (memo.epoch == epoch && memo.name == name && memo.root == root)
        return memo.uid;
    int32_t uid = -1;
    if (identityOps.getOSUid(name, &uid) != 0)
        return -1;
    // Copying the strings can run out of memory halfway, leaving a new name beside the old uid.
    // Setting the epoch to 0 then keeps that mixture from being used.
    try {
        memo.name = name;
        memo.root = root;
        memo.uid = uid;
        memo.epoch = epoch;
    } catch (const std::bad_alloc&) {
        memo.epoch = 0;  // nothing kept; the answer stands
    }
    return uid;
}

int32_t geteuid() { return 100; }
int32_t getgid() { return 0; }

long sysconf(int name)
{
    switch (name) {
    // One tick per second, so tick counts and seconds are the same number to callers that divide
    // by this value.
    case SC_CLK_TCK_: return 1;
    case SC_OPEN_MAX_: return 2048;
    case SC_JOB_CONTROL_: return 0;
    // An unknown name yields 0 and a line on standard output, not the -1 that POSIX callers may
    // test for.
    default:
        std::printf("sysconf %d not done.\n", name);
        std::fflush(stdout);
        return 0;
    }
}

int32_t times(tms* buf)
{
    // The CPU times and the return value are always 0, so intervals measured with this call come
    // out as 0.
    if (buf != nullptr)
        std::memset(buf, 0, sizeof *buf);
    return 0;
}

// The system time is a FILETIME (100-ns units since 1601); it becomes
// microseconds since 1970, split into seconds and microseconds.
int gettimeofday(timeval* tv, timezone* tz)
{
    if (tv != nullptr) {
        win::FILETIME ft{};
        win::GetSystemTimeAsFileTime(&ft);
        // The two 32-bit halves are joined after widening the high one; shifting it as a 32-bit
        // value would be undefined.
        uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
        // The constant is the 11,644,473,600 seconds between the start of 1601 and of 1970, in
        // microseconds. A count of 116444736000000000 becomes exactly 0.
        int64_t us = static_cast<int64_t>(t / 10) - 11644473600000000LL;
        int64_t sec = us / 1000000;
        int64_t rem = us % 1000000;
        // Division rounds toward zero, so one microsecond before 1970 first gives 0 seconds and
        // -1; the correction turns that into -1 seconds and 999999 microseconds.
        if (rem < 0) {  // before 1970: keep the microseconds in 0..999999
            rem += 1000000;
            sec -= 1;
        }
        tv->tv_sec = static_cast<int32_t>(sec);
        tv->tv_usec = static_cast<int32_t>(rem);
    }
    if (tz != nullptr) {
        win::TIME_ZONE_INFORMATION tzi{};
        win::DWORD state = win::GetTimeZoneInformation(&tzi);
        // Bias is what must be added to local time to get UTC, in minutes, so it is already
        // positive to the west as this field expects.
        tz->tz_minuteswest = tzi.Bias;
        tz->tz_dsttime = static_cast<int32_t>(state);
    }
    return 0;
}

void millisleep_(int ms)
{
    // Zero and negative values return at once.
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

unsigned int sleep(unsigned int seconds)
{
    // Widened to 64 bits before multiplying: 5,000,000 seconds are 5,000,000,000 milliseconds,
    // more than 32 bits can hold. The result is always 0, meaning no time left unslept.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<uint64_t>(seconds) * 1000U));
    return 0;
}

const char* getSystemRoot()
{
    const char* root = std::getenv("SYSTEMROOT");
    // The pointer belongs to the environment or to a constant, so the caller must neither free nor
    // change it.
    return root != nullptr ? root : "/etc";
}

// ---- Directories ----

DIR* opendir(const char* path)
{
    static const char fname[] = "opendir";
    if (path == nullptr) {
        // In the directory calls errno carries Windows error numbers, so comparing it with names
        // such as ENOENT is not reliable here.
        errno = static_cast<int>(win::ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    win::DWORD attr = win::GetFileAttributesA(path);
    if (attr == win::INVALID_FILE_ATTRIBUTES) {
        errno = static_cast<int>(win::GetLastError());
        return nullptr;
    }
    if ((attr & win::FILE_ATTRIBUTE_DIRECTORY) == 0) {
        win::SetLastError(win::ERROR_DIRECTORY);
        errno = static_cast<int>(win::ERROR_DIRECTORY);
        return nullptr;
    }
    // The pattern "<path>/*.*" must fit the record's 256-byte buffer.
    if (std::strlen(path) + 5 > sizeof(dirent::d_name)) {
        win::SetLastError(win::ERROR_FILENAME_EXCED_RANGE);
        errno = static_cast<int>(win::ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    // Zeroed memory leaves `find` null, which tells readdir that the search has not started.
    auto* dir = static_cast<DIR*>(std::calloc(1, sizeof(DIR)));
    if (dir == nullptr) {
        win::SetLastError(win::ERROR_NOT_ENOUGH_MEMORY);
        errno = static_cast<int>(win::ERROR_NOT_ENOUGH_MEMORY);
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return nullptr;
    }
    // The name buffer carries the search pattern until the first successful readdir replaces it
    // with an entry name, so no second buffer is needed.
    std::snprintf(dir->entry.d_name, sizeof dir->entry.d_name, "%s/*.*", path);
    return dir;
}

dirent* readdir(DIR* dir)
{
    if (dir == nullptr) {
        errno = static_cast<int>(win::ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    win::WIN32_FIND_DATAA data{};
    // The first call starts the search, and its result is already the first entry. If it fails,
    // `find` stays null and the pattern is intact, so another call starts over.
    if (dir->find == nullptr) {
        win::HANDLE h = win::FindFirstFileA(dir->entry.d_name, &data);
        if (h == win::INVALID_HANDLE_VALUE) {
            errno = static_cast<int>(win::GetLastError());
            return nullptr;
        }
        dir->find = h;
    } else if (!win::FindNextFileA(dir->find, &data)) {
        // The end of the directory also arrives here: the caller gets null with errno set to the
        // last system error, not an unchanged errno.
        errno = static_cast<int>(win::GetLastError());
        return nullptr;
    }
    std::snprintf(dir->entry.d_name, sizeof dir->entry.d_name, "%.255s", data.cFileName);
    // The entry lies inside `dir`, so it is overwritten by the next readdir and gone after
    // closedir.
    return &dir->entry;
}

int closedir(DIR* dir)
{
    if (dir == nullptr)
        return 0;
    // No search handle exists when the directory was opened but never read successfully.
    if (dir->find != nullptr)
        win::FindClose(dir->find);
    std::free(dir);
    return 0;
}

// ---- User record ----

passwd* getpwnam(const char* name)
{
    // Required by the look-up but not used afterwards; a domain too long for it still makes the
    // call fail.
    char domain[40];
    if (name == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    // A failed look-up returns null with whatever error the look-up itself set.
    if (identityOps.getOSUserName(name, pwName, sizeof pwName, domain, sizeof domain) != 0)
        return nullptr;
    int32_t uid = -1;
    if (identityOps.getOSUid(name, &uid) != 0)
        return nullptr;
    if (tempPath(pwTempDir, sizeof pwTempDir) == 0) {
        zrerrno = ZRE_NO_SUCH_DIR;
        return nullptr;
    }
    // The record is filled only after all look-ups succeeded. The home directory is the temporary
    // directory here; getpwnamHome_ replaces it with the user's own where it can.
    pwRecord.pw_name = pwName;
    pwRecord.pw_passwd = nullptr;
    pwRecord.pw_uid = uid;
    pwRecord.pw_gid = 0;
    pwRecord.pw_quota = 0;
    pwRecord.pw_comment = nullptr;
    pwRecord.pw_dir = pwTempDir;
    pwRecord.pw_shell = nullptr;
    return &pwRecord;
}

passwd* getpwnamHome_(const char* name)
{
    passwd* pw = getpwnam(name);
    if (pw == nullptr)
        return nullptr;
    // A missing home directory is not a failure of this call, so the error code that the look-up
    // may set is put back before falling back.
    int savedErr = zrerrno;
    if (identityOps.getUserHomeDir(name, pwHomeDir, sizeof pwHomeDir) == 0 && pwHomeDir[0] != '\0') {
        pw->pw_dir = pwHomeDir;
        return pw;
    }
    zrerrno = savedErr;
    // This buffer holds 512 bytes and getpwnam's holds 1024, so a long temporary path can fail
    // here although it fitted there.
    if (tempPath(pwHomeDir, sizeof pwHomeDir) == 0)
        return pw;  // keeps the temporary directory getpwnam set
    win::DWORD n = win::GetLongPathNameA(pwHomeDir, pwLongHomeDir, sizeof pwLongHomeDir);
    // A result of 0 means failure, and one at or above the buffer size means the long form did not
    // fit; either way the unexpanded path is used.
    pw->pw_dir = n > 0 && n < sizeof pwLongHomeDir ? pwLongHomeDir : pwHomeDir;
    return pw;
}

// ---- Helpers ----

void fileTimeToSeconds_(double* seconds, const win::FILETIME* ft)
{
    // The count is only scaled, not moved to 1970, so a duration of 15,000,000 units of 100 ns
    // gives 1.5 seconds.
    uint64_t t = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
    *seconds = static_cast<double>(t) / 1e7;
}

void fileTimeToTimeval_(timeval* tv, const uint64_t* count)
{
    // No shift to 1970 here either. A count of 12,345,678 gives 1 second and 1,234,567 - 1,000,000
    // = 234,567 microseconds; the last digit is below a microsecond and is dropped.
    uint64_t sec = *count / 10000000ULL;
    tv->tv_sec = static_cast<int32_t>(sec);
    tv->tv_usec = static_cast<int32_t>(*count / 10 - sec * 1000000ULL);
}

// Returns a new handle that the caller has to close, or null when the descriptor has no handle or
// the duplication fails. `inherit` decides whether child processes can inherit it.
win::HANDLE dupOsfHandle_(int fd, int inherit)
{
    // The runtime keeps its own handle of the descriptor: the duplicate is made
    // from a borrowed one, so closing that (as dupNoInherit_ does with its
    // source) leaves the descriptor usable.
    win::HANDLE h = win::borrowDescriptorHandle_(fd);
    if (h == nullptr)
        return nullptr;
    if (inherit) {
        win::HANDLE dup = nullptr;
        win::BOOL ok = win::DuplicateHandle(win::GetCurrentProcess(), h, win::GetCurrentProcess(), &dup, 0,
                                            win::TRUE_, win::DUPLICATE_SAME_ACCESS);
        // The borrowed handle is closed whether or not the duplication worked, since the
        // inheritable copy is the only one handed out.
        win::CloseHandle(h);
        return ok ? dup : nullptr;
    }
    if (dupNoInherit_(&h) != 0) {
        win::CloseHandle(h);
        return nullptr;
    }
    return h;
}

char* toBackslashes_(char* text)
{
    // Works in place because the length does not change; null is passed back as null.
    for (char* p = text; p != nullptr && *p != '\0'; ++p)
        if (*p == '/')
            *p = '\\';
    return text;
}

char* toForwardSlashes_(char* text)
{
    // Not an exact inverse of toBackslashes_: "a/b\c" becomes "a\b\c" there and "a/b/c" here, so
    // the original mix is lost.
    for (char* p = text; p != nullptr && *p != '\0'; ++p)
        if (*p == '\\')
            *p = '/';
    return text;
}

// Paths keep their '/' here. The universal name replaces the text only when it
// fits the space the caller's text occupies, since the buffer size is unknown.
char* toUncPath_(char* path)
{
    if (path == nullptr)
        return path;
    // The call puts a structure at the start of this buffer and the text it points to behind it,
    // hence the alignment and the generous size.
    alignas(win::UNIVERSAL_NAME_INFOA) char result[4096];
    win::DWORD size = sizeof result;
    if (win::WNetGetUniversalNameA(path, win::UNIVERSAL_NAME_INFO_LEVEL, result, &size) == 0) {
        const char* unc = reinterpret_cast<win::UNIVERSAL_NAME_INFOA*>(result)->lpUniversalName;
        // "Z:\data" has 7 characters and "\\srv\share\data" has 16, so that path stays as it is.
        // When the name fits, its terminator is copied as well.
        if (unc != nullptr && std::strlen(unc) <= std::strlen(path))
            std::memmove(path, unc, std::strlen(unc) + 1);
    }
    return path;
}

char* getUncCwd_(char* buf)
{
    if (buf == nullptr)
        return buf;
    // The caller's buffer must hold at least 1024 bytes, since its size is not passed. If the
    // directory cannot be read or does not fit, the result is an empty string, not null.
    win::DWORD n = win::GetCurrentDirectoryA(1024, buf);
    if (n == 0 || n >= 1024) {
        buf[0] = '\0';
        return buf;
    }
    alignas(win::UNIVERSAL_NAME_INFOA) char result[1024];
    win::DWORD size = sizeof result;
    // When there is no universal name, as for a local drive, the plain current directory already
    // in `buf` is the answer.
    if (win::WNetGetUniversalNameA(buf, win::UNIVERSAL_NAME_INFO_LEVEL, result, &size) == 0) {
        const char* unc = reinterpret_cast<win::UNIVERSAL_NAME_INFOA*>(result)->lpUniversalName;
        if (unc != nullptr)
            std::snprintf(buf, 1024, "%s", unc);
    }
    return buf;
}

// The command processor refuses a UNC current directory unless the user's
// DisableUNCCheck value is set; a missing value is created as 1, an existing one
// is left as it is.
void setDisableUncCheck_()
{
    char user[256];
    // The name serves only the trace messages, so failing to get it does not stop the work.
    if (identityOps.getZORUser(user, sizeof user) != 0)
        std::snprintf(user, sizeof user, "?");
    win::HKEY hk = nullptr;
    win::LONG rc = win::RegCreateKeyExA(win::HKEY_CURRENT_USER, "Software\\Microsoft\\Command Processor", 0,
                                        nullptr, win::REG_OPTION_NON_VOLATILE, win::KEY_ALL_ACCESS, nullptr,
                                        &hk, nullptr);
    if (rc != 0) {
        if (zrDebugClass & LC_TRACE)
            zr_syslog(LOG_DEBUG, "Failed to create/open command processor key value for user %s, error %ld.",
                      user, static_cast<long>(rc));
        return;
    }
    win::DWORD value = 0;
    win::DWORD type = 0;
    win::DWORD size = sizeof value;
    rc = win::RegQueryValueExA(hk, "DisableUNCCheck", nullptr, &type, reinterpret_cast<win::BYTE*>(&value),
                               &size);
    // Only a value that is truly absent is created. Other errors, such as a stored value too large
    // for these four bytes, are traced at most, so a user's own setting is not overwritten.
    if (rc == static_cast<win::LONG>(win::ERROR_FILE_NOT_FOUND)) {
        value = 1;
        rc = win::RegSetValueExA(hk, "DisableUNCCheck", 0, win::REG_DWORD,
                                 reinterpret_cast<const win::BYTE*>(&value), sizeof value);
        if (rc != 0 && (zrDebugClass & LC_TRACE))
            zr_syslog(LOG_DEBUG, "Failed to set DisableUNCCheck for user %s, error %ld.", user,
                      static_cast<long>(rc));
    } else if (rc != 0 && (zrDebugClass & LC_TRACE)) {
        zr_syslog(LOG_DEBUG, "Failed to query command processor value for user %s, error %ld", user,
                  static_cast<long>(rc));
    }
    // Reached on all paths after the key was opened, including a failed query or write.
    win::RegCloseKey(hk);
}

} // namespace zr
