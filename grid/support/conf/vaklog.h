// VAK's client logger: one process-wide logger with a threshold and one "SYSLOG"
// appender writing to standard error or to a per-host log file, with repeat
// folding, size-based rotation, debug classes and debug filters on named values.
// Every module of grid/ reports through logMessage; nothing logs until a program
// calls pux_openlog.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <ctime>

#include "base/log/syslog.h"  // LOG_EMERG (0) .. LOG_DEBUG (7)

// The grid logger's finest level (the base library calls the same number LOG_DEBUG1).
inline constexpr int LOG_TRACE = 8;

// Debug classes of logClassMask.
inline constexpr uint32_t LC_TRACE = 0x1;
inline constexpr uint32_t LC_COMM = 0x2;
inline constexpr uint32_t LC_AUTH = 0x4;
inline constexpr uint32_t LC_MEM = 0x8;
inline constexpr uint32_t LC_SYS = 0x10;
inline constexpr uint32_t LC_PERF = 0x20;
inline constexpr uint32_t LC_RSRC = 0x40;
inline constexpr uint32_t LC_ALLOC = 0x80;
inline constexpr uint32_t LC_CONTAINER = 0x100;
inline constexpr uint32_t LC_ACTIVITY = 0x100;
inline constexpr uint32_t LC_WEX = 0x200;
inline constexpr uint32_t LC_CLIENT = 0x400;
inline constexpr uint32_t LC_EVENT = 0x800;
inline constexpr uint32_t LC_QUERY = 0x1000;
inline constexpr uint32_t LC_RECOVER = 0x2000;
inline constexpr uint32_t LC_CONF = 0x4000;
inline constexpr uint32_t LC_CIPHER = 0x8000;

// The debug classes in force (0 until logSetClasses sets them).
extern uint32_t logClassMask;

// Mode flags of the appender.
inline constexpr int LOG_MODE_DISABLED = 0x1;  // writes nothing
inline constexpr int LOG_MODE_FILE = 0x2;      // writes to the per-host log file
inline constexpr int LOG_MODE_STDERR = 0x4;    // writes to standard error
inline constexpr int LOG_MODE_KEEPOPEN = 0x8;  // keeps the file open between messages
inline constexpr int LOG_MODE_FOLD = 0x10;     // folds repeated messages

// Debug filter indexes: 0 no filter; 1..5 the filters "alloc", "container",
// "debug_consumer", "debug_user", "debug_host".
inline constexpr int LOG_FILTER_NONE = 0;
inline constexpr int LOG_FILTER_ALLOC = 1;
inline constexpr int LOG_FILTER_CONTAINER = 2;
inline constexpr int LOG_FILTER_CONSUMER = 3;
inline constexpr int LOG_FILTER_USER = 4;
inline constexpr int LOG_FILTER_HOST = 5;

// A log message's level from its mask name ("LOG_EMERG" .. "LOG_TRACE", exact),
// -1 for any other name; the printed name of a level ("UNKNOWN" for others).
int logLevelFromName(const char* name);
const char* logLevelName(int level);

// Opens the logger (replacing an open one): starts the socket library, creates the
// appender with `mode` | LOG_MODE_FOLD for `logName` in `logDir` (null or a text
// starting with '0': none; the temporary directory is the fallback), threshold from
// `maskName` (null: LOG_WARNING; an unknown name: LOG_WARNING and an LOG_ERR line
// saying so). Installs logMessage as the allocation wrappers' log. 0, or -1 when
// nothing was opened.
int pux_openlog(const char* logName, const char* logDir, int mode, const char* maskName);
// pux_openlog with LOG_MODE_STDERR when `toStderr`, else LOG_MODE_FILE (with
// LOG_MODE_KEEPOPEN for the mask "LOG_DEBUG").
int logOpenByMask(const char* logName, const char* logDir, int toStderr, const char* maskName);
// pux_openlog with no directory and LOG_MODE_DISABLED.
int logOpenDisabled(const char* logName, const char* maskName);
// Frees the debug filters, the appender (closing its file) and the logger.
void logClose();
// Rotation of the file appender: when the current file passes `sizeMb` MiB it moves
// to ".1", the older ones up to `count`. Set only when both are > 0.
void logSetRotation(int sizeMb, int count);

// Logging calls. The format is printf's, plus one of %M (pux_strerror of the
// thread's pux_errno), %m (strerror of errno), %N (the text of GetLastError()),
// %n (wsaErrorText of WSAGetLastError()): only the first kind found in that order,
// and only its first occurrence, is expanded; the text goes in literally.
void logMessage(int level, const char* fmt, ...);
void logMessageV(int level, const char* fmt, va_list ap);
void logMessageClass(int level, int filter, const char* value, const char* fmt, ...);
void logTrace(int filter, const char* value, const char* fmt, ...);
// Logs "<message>, <pux_strerror(err)>", or for 31 "<message> due to system error,
// <strerror(errno)>" with the caller's errno.
void logMessageErr(int level, int err, const char* fmt, ...);
// Behind every call: threshold, filter, expansion into 16384 bytes, dispatch.
void logEmit(int level, int filter, const char* value, const char* fmt, va_list ap);
// Expands `fmt` with `ap` into `buf` (`size` bytes, cut and terminated); errno is
// kept. Occurrences of %M %m %N %n that are not expanded are printed as written.
void logExpandFormat(char* buf, size_t size, const char* fmt, va_list ap);
// The text of a Winsock error number, or null.
const char* wsaErrorText(int code);

// logClassMask = the OR of the class names in the blank-separated `list`
// (other words ignored); returns it.
uint32_t logSetClasses(const char* list);
// 0 when every word of `list` is a class name, else -1.
int logCheckClasses(const char* list);

struct logFilterRow {
    const char* name;   // "alloc", "container", "debug_consumer", "debug_user", "debug_host"
    const char* value;  // a value to let through, or "all"
};
// Adds the rows' values to their filters (created on first use); -1 for a count
// <= 0, no rows, or when the filter table cannot be made.
int logSetDebugFilters(int count, const logFilterRow* rows);
// 1 when the filter `index` lets `value` through (always for index 0), else 0.
int logFilterPass(int index, const char* value);
// Stores the timing level (<= 0 stores 0) and returns it.
int logSetTimingLevel(int level);

// "%Y-%m-%d %H:%M:%S.000 %Z" of `t` in local time into `buf` (empty on failure).
void logTimeStamp(time_t t, char* buf, size_t size);
// The host part of log file names: the host's official name in lower case, kept
// for the process; copied into `buf` cut to `size`. Empty when unknown.
void logHostName(char* buf, int size);

// Where logHostName resolves the local name to its official one (the kernel
// client's host-name cache installs it): 0 with the name in `buf`, or -1.
// Without it the name is gethostname's.
using logHostResolver = int (*)(const char* name, char* buf, int size);
void setLogHostResolver(logHostResolver fn);

// Test seams: the logger's clock (repeat window, rotation check; null: time()),
// and a reset of the kept host name and rotation-check time.
using vakLogClockFn = time_t (*)();
void setVakLogClock_(vakLogClockFn fn);
void resetVakLogState_();

// The logger record and its operations (pux_openlog and logClose use them).
struct logAppender;
struct logRecord {
    time_t time;
    int level;
    const char* text;
};
struct vakLogger;
vakLogger* loggerCreate();
void loggerFree(vakLogger* lg);  // frees the appenders too
void loggerSetThreshold(vakLogger* lg, int level);
int loggerAddAppender(vakLogger* lg, logAppender* ap);  // at the front
void loggerRemoveAppender(vakLogger* lg, logAppender* ap);
void loggerDispatch(vakLogger* lg, int level, const char* text);
