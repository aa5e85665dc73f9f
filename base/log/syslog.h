// The base library's logger: zr_syslog and its two siblings write one line per
// message to a log file, standard error or only the event log, filtered by a
// level mask, with repeat folding, error-text conversions (%M %N %k %m) and rotation.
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

extern int zrLogMask;   // enabled levels as bits: level n is on when bit (1 << n) is set
extern int zrLogState;  // 0 event log only, 1 log file, 2 standard error

int zr_syslog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int zr_perflog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int zr_querylog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Sets up the main, performance or query log. `path` is the program path (its base
// name names the file), `logDir` the directory or null, `toStderr` non-zero to log
// on standard error, `maskName` a level-mask name ("LOG_WARNING") or null.
int zr_openlog(const char* path, const char* logDir, int toStderr, const char* maskName);
int zr_openperflog(const char* path, const char* logDir, int toStderr, const char* maskName);
int zr_openquerylog(const char* path, const char* logDir, int toStderr, const char* maskName);

void setLogRotation_(int sizeMb, int nFiles);
int getLogMask_(const char** msg, const char* maskName);
void setLogMask_(int mask);
int currentLogMask_();
int logLevelEnabled_(int level);
int isLogLevelName_(const char* name);
void setLogVersion_(const char* version);
const char* getLogPath_();
int setLogPath_(const char* path);
void clearLogPath_();
int getLogState_();
void setLogState_(int state);
void closeEventLog_();
void resetLogMode_(int mode);
const char* argvText_(int argc, char** argv);
void writeLogLine_(int level, FILE* fp, const char* fmt, va_list ap);
void writeQueryLine_(FILE* fp, const char* fmt, va_list ap);
// The format with its first error conversion replaced by the error text (inserted
// literally); `buf` holds 4096 bytes.
const char* expandErrFormat_(int errnoValue, uint32_t winError, const char* fmt, char* buf);
int EnableFileAccountPrivilege(const char* path, const char* sidText);
int logAdminEvent_(int kind, int code, const char* progName, int uid);
int daemonStartHook_();

// Test seam: the clock the line writer reads (for the 600-second repeat window).
// Null restores the real clock.
using logClockFn = time_t (*)();
void setLogClock_(logClockFn fn);
