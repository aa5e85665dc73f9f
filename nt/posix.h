// POSIX-named calls of the system layer: user ids and the user record, time of
// day, system values, directories and the do-nothing emulations (syslog
// connection, user switching, signal masks) that callers rely on for their
// results only, with a few path and FILETIME helpers. Everything is in
// namespace zr; callers call it qualified (zr::getuid()), never unqualified.
#pragma once
#include <cstdint>

#include "win/clock.h"
#include "win/types.h"

namespace zr {

// The user record, one static instance overwritten by every look-up
// (valid until the next getpwnam/getpwnamHome_).
struct passwd {
    char* pw_name;     // operating-system user name without its domain (40 bytes)
    char* pw_passwd;   // always null
    int32_t pw_uid;
    int32_t pw_gid;    // always 0
    int32_t pw_quota;  // always 0
    char* pw_comment;  // always null
    char* pw_dir;      // home directory
    char* pw_shell;    // always null
};

// Processor times of `times`; always zeros here.
struct tms {
    int32_t tms_utime;
    int32_t tms_stime;
    int32_t tms_cutime;
    int32_t tms_cstime;
};

struct timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

// Minutes west of UTC and the daylight state (0 unknown, 1 standard, 2 daylight).
struct timezone {
    int32_t tz_minuteswest;
    int32_t tz_dsttime;
};

// One directory entry: the name of the last entry read.
struct dirent {
    char d_name[256];
};

// Directory record of opendir: the find handle (null until the first readdir)
// and a buffer that first holds the search pattern, then the last entry's name.
struct DIR {
    win::HANDLE find;
    dirent entry;
};

using sigset_t = uint32_t;

// Names understood by sysconf.
inline constexpr int SC_CLK_TCK_ = 3;   // gives 1
inline constexpr int SC_OPEN_MAX_ = 5;  // gives 2048, the size of the channel table
inline constexpr int SC_JOB_CONTROL_ = 6;  // gives 0

// Do-nothing emulations.
void openlog(const char* ident, int option, int facility);
int setlogmask(int mask);
void closelog();
int setuid(int32_t uid);
int seteuid(int32_t euid);
int setreuid(int32_t ruid, int32_t euid);
int chown(const char* path, int32_t owner, int32_t group);  // always -1
int sigprocmask(int how, const sigset_t* set, sigset_t* oldSet);
int sigemptyset(sigset_t* set);
int sigaddset(sigset_t* set, int signo);

// The calling cluster user's uid; -1 when the user or the uid cannot be found.
int32_t getuid();
int32_t geteuid();  // always 100: no caller ever believes it runs as the super-user
int32_t getgid();   // always 0
long sysconf(int name);
int32_t times(tms* buf);
int gettimeofday(timeval* tv, timezone* tz);
void millisleep_(int ms);
unsigned int sleep(unsigned int seconds);
// SYSTEMROOT from the environment, else "/etc"; not the caller's to free.
const char* getSystemRoot();

// Directory listing. Failures set errno to the system's last error code.
DIR* opendir(const char* path);
dirent* readdir(DIR* dir);
int closedir(DIR* dir);

// The user record of a cluster user name (DOMAIN\user or user); null on failure.
passwd* getpwnam(const char* name);
// As getpwnam, with the user's home directory in place of the temporary one.
passwd* getpwnamHome_(const char* name);

// A system handle for the runtime descriptor `fd`, owned by the caller (close it
// with CloseHandle): with `inherit` non-zero an inheritable duplicate, else a
// duplicate that dupNoInherit_ has made non-inheritable. The descriptor itself
// stays open and unchanged. 0 (null) when `fd` is not open or the duplication
// fails.
win::HANDLE dupOsfHandle_(int fd, int inherit);

// FILETIME helpers.
void fileTimeToSeconds_(double* seconds, const win::FILETIME* ft);
void fileTimeToTimeval_(timeval* tv, const uint64_t* count);

// Path helpers, in place.
char* toBackslashes_(char* text);
char* toForwardSlashes_(char* text);
// Replaces the path by its universal (network) name when it has one.
char* toUncPath_(char* path);
// The current directory, in its universal form when it has one, into `buf`
// (1024 bytes).
char* getUncCwd_(char* buf);
// Makes sure the current user's command processor accepts a UNC current
// directory (the registry value DisableUNCCheck under HKEY_CURRENT_USER).
void setDisableUncCheck_();

// Account look-ups used by getuid and getpwnam until the user-identity module
// provides them. The defaults use the operating system's users (local accounts,
// domain "."). All return 0, or -1 with zrerrno set.
struct posixIdentityOps {
    // The calling user's cluster user name.
    int (*getZORUser)(char* buf, int size);
    // The uid of a cluster user name.
    int (*getOSUid)(const char* name, int32_t* uid);
    // Splits a cluster user name into its user name and domain.
    int (*getOSUserName)(const char* name, char* user, int userSize, char* domain, int domainSize);
    // The user's home directory.
    int (*getUserHomeDir)(const char* name, char* buf, int size);
};
// Installs the account look-ups (null restores the defaults) and drops the
// identity cache.
void setPosixIdentityOps_(const posixIdentityOps* ops);

// The identity cache: getuid (and getZORUser_ of the identity module) keep the
// calling thread's answer for the rest of the process while the user stays the
// same, instead of asking the account database again for every request. Whatever
// changes the process's or a thread's user calls dropIdentityCache_, which makes
// every thread ask afresh; identityEpoch_ counts those drops.
void dropIdentityCache_();
uint64_t identityEpoch_();

} // namespace zr
