// The base library's logger: zr_syslog and its two siblings write one line per
// message to a log file, standard error or only the event log, filtered by a
// level mask, with repeat folding, error-text conversions (%M %N %k %m) and rotation.
// Every module of the base library logs through it; the command and daemon
// start-up open the log with zr_openlog.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

// Levels of the base library (syslog-style, then three finer debug levels).
enum logLevel : int {
    LOG_EMERG = 0,
    LOG_ALERT = 1,
    LOG_CRIT = 2,
    LOG_ERR = 3,
    LOG_WARNING = 4,
    LOG_NOTICE = 5,
    LOG_INFO = 6,
    LOG_DEBUG = 7,
    LOG_DEBUG1 = 8,
    LOG_DEBUG2 = 9,
    LOG_DEBUG3 = 10,
};

extern int zrLogMask;   // enabled levels as bits: level n is on when bit (1 << n) is set; 31 at start
extern int zrLogState;  // 0 event log only, 1 log file, 2 standard error

// Log one message to the main, performance or query log. The format is printf's
// with four more conversions, of which only the first kind found is expanded:
// %M the library error text (zr_errtext), %N or %k the last Windows error's text,
// %m the text of errno (values of 100000 and more are socket errors + 100000).
// The other kinds stay in the line as written. Never fails; errno and the last
// Windows error are unchanged. (No printf format checking: the compiler would
// reject the extra conversions.)
int zr_syslog(int level, const char* fmt, ...);
int zr_perflog(int level, const char* fmt, ...);
int zr_querylog(int level, const char* fmt, ...);

// Sets up the main, performance or query log. `path` is the program path (its base
// name names the file), `logDir` the directory or null (the temporary directory),
// `toStderr` non-zero to log on standard error, `maskName` a level-mask name
// ("LOG_WARNING") or null. The file is "<dir>/<name>.log.<host>.txt" (".perflog.",
// ".querylog."). Returns 0 with a log file or standard error in use, -1 when only
// the event log is left.
int zr_openlog(const char* path, const char* logDir, int toStderr, const char* maskName);
int zr_openperflog(const char* path, const char* logDir, int toStderr, const char* maskName);
int zr_openquerylog(const char* path, const char* logDir, int toStderr, const char* maskName);

// Rotation by size: both settings are taken only when both are above 0.
void setLogRotation_(int sizeMb, int nFiles);
// The mask of a level-mask name; `*msg` receives a static message text for
// "LOG_TRACE" and unknown names, else null. A null name gives 31.
int getLogMask_(const char** msg, const char* maskName);
void setLogMask_(int mask);
int currentLogMask_();
// 1 when every level up to `level` is on in zrLogMask.
int logLevelEnabled_(int level);
// 1 when `name` is a level name ("LOG_TRACE" is not one).
int isLogLevelName_(const char* name);
// The version text written into every later line ("1.2.7" at start).
void setLogVersion_(const char* version);
// The main log path (empty while the main log is not open).
const char* getLogPath_();
// Replaces the main log path; -1 with zrerrno 3 for null or more than 1023 characters.
int setLogPath_(const char* path);
void clearLogPath_();
int getLogState_();
void setLogState_(int state);
// Ends the event-log connection when no log file is in use.
void closeEventLog_();
// For mode 1: with the main log open and a mask outside 255..2047, gives the file
// mode 0644 and sets zrLogState 0.
void resetLogMode_(int mode);
// The arguments joined by single blanks, at most 127 characters, in a static buffer
// (valid until the next call).
const char* argvText_(int argc, char** argv);
// Writes one line "<date> <pid>:<tid> <level> <version> <message>" (no level field
// when `level` is negative), folding a message repeated within 600 seconds into a
// later "Last message repeated %d time(s)." line.
void writeLogLine_(int level, FILE* fp, const char* fmt, va_list ap);
// Writes one query-log line "<date> <message> " without folding.
void writeQueryLine_(FILE* fp, const char* fmt, va_list ap);
// The format with its first error conversion replaced by the error text (inserted
// literally); `buf` holds 4096 bytes. Returns `buf`.
const char* expandErrFormat_(int errnoValue, uint32_t winError, const char* fmt, char* buf);
// The step behind expandErrFormat_: `fmt` with the `convLen` characters at `pos`
// replaced by `text`, whose '%' characters are doubled so that the later printf
// prints them as they are; cut to 4095 characters without leaving half a
// conversion. `buf` holds 4096 bytes. Returns `buf`.
const char* insertErrText_(const char* fmt, size_t pos, size_t convLen, const char* text, char* buf);
// Grants an account (SID text) full access to a file. 0 on success, else the
// failing step: 1 bad argument or SID, 2 reading the DACL, 3 merging, 4 writing
// it back, 5 account look-up.
int EnableFileAccountPrivilege(const char* path, const char* sidText);
// Administrative-event and daemon-start hooks: they do nothing and return 0.
int logAdminEvent_(int kind, const char* text, const char* progName, int uid);
int daemonStartHook_();

// The temporary directory the configuration start-up fetched, used when the log
// directory cannot be used. Null or empty: the temporary directory (hooks.tempDir).
void setLogFallbackDir_(const char* dir);

// Test seam: the clock the line writer reads (for the 600-second repeat window)
// and the rotation check. Null restores the real clock.
using logClockFn = time_t (*)();
void setLogClock_(logClockFn fn);

// Services of other modules the logger calls, each replaceable. A null member
// keeps its default.
struct logHooks {
    // Event-log writer: copies one message (level, finished text) to the event log.
    // Default: reports LOG_ERR (LOG_WARNING, LOG_INFO when ZOR_LOG_MASK_WIN says so)
    // to the stand-in event log under the program's identity.
    void (*eventLog)(int level, const char* text);
    // The event-log connection. Default: zr::openlog, zr::setlogmask, zr::closelog.
    void (*openEventLog)(const char* ident, int option, int facility);
    int (*setEventLogMask)(int mask);
    void (*closeEventLog)();
    // The local host's official name (null when unknown). Default: the host-name
    // service's zr_getmyhostname2.
    const char* (*myHostName)();
    // The temporary directory. Default: the configuration's getTempDir_.
    const char* (*tempDir)();
    // Gives a file an owner. Default: the system's chown.
    int (*chownFile)(const char* path, int uid, int gid);
    // 1 while VAK mode is on (it decides the names in the invalid-mask message).
    // Default: the configuration's VAK-mode word (vakModeFlags[0]).
    int (*vakMode)();
    // The SID and ACL steps of EnableFileAccountPrivilege, after its argument
    // check. Default: the stand-in's SID, account and access-list calls.
    int (*grantFileAccess)(const char* path, const char* sidText);
};
// Replaces the hooks (null: all defaults).
void setLogHooks_(const logHooks* hooks);
