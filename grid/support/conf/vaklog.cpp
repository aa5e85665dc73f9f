// VAK's client logger: threshold, appender, repeat folding, rotation, debug
// classes and filters.
#include "grid/support/conf/vaklog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "grid/support/conf/vakconf.h"
#include "grid/support/core/errtext.h"
#include "grid/support/core/hashtab.h"
#include "grid/support/core/libcore.h"
#include "grid/support/core/link.h"
#include "grid/support/net/sockchan.h"
#include "nt/posix.h"
#include "win/lasterror.h"
#include "win/message.h"
#include "win/sync.h"
#include "win/system.h"
#include "win/thread.h"
#include "win/winsock.h"

// Turns printf-style log calls into time-stamped lines in a per-host text file or on stderr.
// pux_openlog builds one logger with one appender and publishes both in the file's globals; until
// then, and after logClose, messages are dropped. A message passes logEmit's threshold and filter
// test, is formatted by logExpandFormat, and goes through loggerDispatch to appenderWrite, which
// folds repeats, opens and rotates the file, and prints under the appender's lock. Rotation and
// debug filters must be set after opening, because logClose discards both. The class mask is
// independent of the logger and survives logClose.
uint32_t logClassMask = 0;

namespace {

constexpr size_t msgSize = 16384;
constexpr int pathSize = 1024;
// Seconds. The window slides, since each folded repeat moves the appender's lastTime forward.
constexpr time_t repeatWindow = 600;

vakLogClockFn clockFn = nullptr;
logHostResolver hostResolver = nullptr;
// Shared by all appenders, and set on each pass through appenderRotate, including those that do
// not rotate.
time_t lastRotationCheck = 0;
// True once a lookup was tried, even a failed one, so that logHostName does not ask again for each
// opened file.
bool hostKnown = false;
char hostPart[1025];
int timingLevel = 0;

// Message times and the rotation interval both come from here, so a replaced clock drives folding
// and rotation together.
time_t now()
{
    return clockFn != nullptr ? clockFn() : time(nullptr);
}

struct levelRow {
    const char* mask;
    const char* printed;
};
// The row index is the numeric level: LOG_EMERG is 0, LOG_WARNING 4, LOG_TRACE 8. Order matters,
// since logLevelFromName returns the index and logLevelName uses it to look up the printed word.
const levelRow levels[] = {
    {"LOG_EMERG", "EMERG"}, {"LOG_ALERT", "ALERT"},     {"LOG_CRIT", "CRIT"},
    {"LOG_ERR", "ERROR"},   {"LOG_WARNING", "WARN"},    {"LOG_NOTICE", "NOTICE"},
    {"LOG_INFO", "INFO"},   {"LOG_DEBUG", "DEBUG"},     {"LOG_TRACE", "TRACE"},
};

struct classRow {
    const char* name;
    uint32_t bit;
};
const classRow classes[] = {
    {"LC_TRACE", LC_TRACE},     {"LC_COMM", LC_COMM},       {"LC_AUTH", LC_AUTH},
    {"LC_MEM", LC_MEM},         {"LC_SYS", LC_SYS},         {"LC_PERF", LC_PERF},
    {"LC_RSRC", LC_RSRC},       {"LC_ALLOC", LC_ALLOC},     {"LC_CONTAINER", LC_CONTAINER},
    {"LC_ACTIVITY", LC_ACTIVITY}, {"LC_WEX", LC_WEX},       {"LC_CLIENT", LC_CLIENT},
    {"LC_EVENT", LC_EVENT},     {"LC_QUERY", LC_QUERY},     {"LC_RECOVER", LC_RECOVER},
    {"LC_CONF", LC_CONF},       {"LC_CIPHER", LC_CIPHER},
};

// Indexed by the filter number passed to logFilterPass. Slot 0 has no name, so numbers 1 to 5 can
// be looked up. Adding a name also means changing the range test there.
const char* const filterNames[] = {nullptr, "alloc", "container", "debug_consumer", "debug_user",
                                   "debug_host"};

// A debug filter: bit 0 of flags lets every value through; otherwise the values
// held in `allowed` pass.
struct debugFilter {
    int flags;
    hashTab* allowed;
};
hashTab* filterTab = nullptr;

void freeFilter(void* p)
{
    auto* f = static_cast<debugFilter*>(p);
    if (f != nullptr) {
        h_freeTab(f->allowed, free);
        free(f);
    }
}

// Clearing the pointer matters: logFilterPass reads a null table as "no filter configured" and
// logSetDebugFilters then creates a new one.
void freeFilters()
{
    if (filterTab != nullptr) {
        h_freeTab(filterTab, freeFilter);
        filterTab = nullptr;
    }
}

// Appends `text` to `out` with every '%' doubled, so that it prints as written.
void appendLiteral(std::string& out, const char* text)
{
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '%') {
            out += '%';
        }
        out += *p;
    }
}

// True when `fmt` holds the conversion %<kind> outside "%%" pairs.
const char* findConversion(const char* fmt, char kind)
{
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        if (p[1] == '%') {
            ++p;
            continue;
        }
        if (p[1] == kind) {
            return p;
        }
    }
    return nullptr;
}

bool isDirectory(const char* path)
{
    struct stat st {};
    return path != nullptr && *path != '\0' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// ---- the appender -------------------------------------------------------------

struct logAppender {
    char* kind;       // "SYSLOG"
    // LOG_MODE_* bits. LOG_MODE_DISABLED is also set by appenderOpenFile when no file can be
    // opened, and it then stays set for the life of the appender.
    int flags;
    char* logDir;     // or null
    std::string tempDir;
    int dirInUse;     // 0 log directory, 1 temporary directory, -1 none
    char* logName;
    FILE* file;
    win::CRITICAL_SECTION lock;
    // Repeats swallowed since the last printed record; the next record that is printed reports
    // them first.
    int repeatCount;
    // Time of the last printed or folded record, not only of the printed one.
    time_t lastTime;
    std::string lastText;
    // In units of 1048576 bytes. Zero here or in rotationCount turns rotation off, which is the
    // state after creation.
    int rotationSize;
    int rotationCount;
};

struct vakLogger {
    int threshold;
    link_t* appenders;
};

namespace {

vakLogger* theLogger = nullptr;
logAppender* theAppender = nullptr;

// The temporary directory of the appender: `path` when it is a directory, else
// the system's (GetTempPathA), else "/tmp".
std::string logTempDir(const char* path)
{
    if (isDirectory(path)) {
        return path;
    }
    char small[pathSize + 1];
    win::DWORD n = win::GetTempPathA(sizeof small, small);
    std::string dir;
    // On success GetTempPathA returns the length without the terminating null; when the buffer is
    // too small it returns the size needed. The second call therefore gets a buffer of that size
    // plus one, and its result counts only if it fits.
    if (n > 0 && n < sizeof small) {
        dir.assign(small, n);
    } else if (n >= sizeof small) {
        std::string big(n + 1, '\0');
        win::DWORD m = win::GetTempPathA(n + 1, big.data());
        if (m > 0 && m <= n) {
            dir.assign(big.data(), m);
        }
    }
    // Paths are later built as "<dir>/<name>", so "/var/tmp/" becomes "/var/tmp". The size test
    // leaves the root "/" as it is.
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir.empty() ? std::string("/tmp") : dir;
}

// Owner of vak.conf: its directory is $VAK_ENVDIR, else $VAK_CONFDIR, else the
// system root. 0 with the ids, -1 when the path is too long or has no status.
int vakConfOwner(int32_t* uid, int32_t* gid)
{
    const char* dir = getenv("VAK_ENVDIR");
    if (dir == nullptr) {
        dir = getenv("VAK_CONFDIR");
    }
    if (dir == nullptr) {
        dir = zr::getSystemRoot();
    }
    if (strlen(dir) > static_cast<size_t>(pathSize)) {
        return -1;
    }
    // The 16 spare bytes take "/vak.conf" and the null: a directory of 1024 characters needs 1034
    // of the 1040 bytes, so the name is not cut.
    char path[pathSize + 16];
    snprintf(path, sizeof path, "%s/vak.conf", dir);
    struct stat st {};
    if (stat(path, &st) != 0) {
        return -1;
    }
    *uid = static_cast<int32_t>(st.st_uid);
    *gid = static_cast<int32_t>(st.st_gid);
    return 0;
}

// Opens the log file `path` for appending without following a symbolic link: a
// missing file is created exclusively with mode 0644 and handed to the owner of
// vak.conf; an existing one is used only when it is a regular file with one link.
FILE* openLogFile(const char* path)
{
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = open(path, flags);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL makes this fail if something appeared at the path after the first open, so the
        // chmod and chown below apply only to a file created by this call.
        fd = open(path, flags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            // The mode given to open is reduced by the process umask; this sets the full 0644.
            fchmod(fd, 0644);
            int32_t uid = 0;
            int32_t gid = 0;
            if (vakConfOwner(&uid, &gid) == 0) {
                zr::chown(path, uid, gid);
            }
        }
    }
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    // Tested on the descriptor, not the path, so the answer is about the file that will be
    // written. A FIFO, a device or a file with a second hard link is refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "a");
    // On success the stream owns the descriptor and fclose closes it; on failure it must be closed
    // here or it would leak.
    if (f == nullptr) {
        close(fd);
    }
    return f;
}

// "<dir>/<name>.log.<host>.txt" (number 0) or ".<number>.txt"; false when too long.
bool logPath(const logAppender* ap, const char* dir, int number, char* out, size_t size)
{
    int n = number > 0 ? snprintf(out, size, "%s/%s.log.%s.%d.txt", dir, ap->logName, hostPart, number)
                       : snprintf(out, size, "%s/%s.log.%s.txt", dir, ap->logName, hostPart);
    // snprintf returns the length it wanted to write, so a value of `size` or more means the name
    // was cut. A cut name could be that of another file and is not used.
    return n > 0 && static_cast<size_t>(n) < size;
}

const char* dirOf(const logAppender* ap, int which)
{
    return which == 0 ? ap->logDir : ap->tempDir.c_str();
}

// Tries the log directory, then the temporary one, and records which worked in dirInUse so that
// rotation renames files in the same place. Does nothing when a file is already open. The outcome
// is read from ap->file and the flags.
void appenderOpenFile(logAppender* ap)
{
    if ((ap->flags & LOG_MODE_DISABLED) != 0 || (ap->flags & LOG_MODE_FILE) == 0) {
        return;
    }
    netStartup();
    char host[sizeof hostPart];
    logHostName(host, sizeof host);
    // Without a host name the file name cannot be built, so the appender is switched off instead
    // of writing to a nameless file.
    if (host[0] == '\0') {
        ap->flags |= LOG_MODE_DISABLED;
        return;
    }
    char* colon = strchr(hostPart, ':');
    if (colon != nullptr) {
        *colon = '.';
    }
    for (int which = 0; which < 2 && ap->file == nullptr; ++which) {
        const char* dir = dirOf(ap, which);
        char path[pathSize + 1];
        if (dir == nullptr || !logPath(ap, dir, 0, path, sizeof path)) {
            continue;
        }
        ap->file = openLogFile(path);
        if (ap->file != nullptr) {
            ap->dirInUse = which;
        }
    }
    if (ap->file == nullptr) {
        ap->dirInUse = -1;
        ap->flags |= LOG_MODE_DISABLED;
    }
}

// Returns 0 when rotation is off, not needed or done, and -1 when the current file cannot be
// located or examined. appenderWrite does not print the record on -1.
int appenderRotate(logAppender* ap)
{
    lastRotationCheck = now();
    if (ap->rotationSize <= 0 || ap->rotationCount <= 0) {
        return 0;
    }
    if (hostPart[0] == '\0' || (ap->dirInUse != 0 && ap->dirInUse != 1)) {
        return -1;
    }
    const char* dir = dirOf(ap, ap->dirInUse);
    char cur[pathSize + 1];
    if (!logPath(ap, dir, 0, cur, sizeof cur)) {
        return -1;
    }
    struct stat st {};
    if (stat(cur, &st) != 0) {
        return -1;
    }
    // Only a file larger than the limit is rotated; one of exactly the limit stays. The cast comes
    // before the multiplication because 4096 * 1048576 would overflow a 32-bit int.
    if (st.st_size <= static_cast<off_t>(ap->rotationSize) * 1048576) {
        return 0;
    }
    char from[pathSize + 1];
    char to[pathSize + 1];
    if (logPath(ap, dir, ap->rotationCount, to, sizeof to)) {
        remove(to);
    }
    // Works from the oldest down so that no file is overwritten before it has moved. With a count
    // of 3: ".3" was removed above, ".2" becomes ".3", ".1" becomes ".2", and the current file
    // becomes ".1" below.
    for (int i = ap->rotationCount; i >= 2; --i) {
        if (logPath(ap, dir, i - 1, from, sizeof from) && logPath(ap, dir, i, to, sizeof to)) {
            rename(from, to);
        }
    }
    // An open stream would follow the renamed file and keep writing to ".1"; it is closed here so
    // that appenderOpenFile starts a new file under the current name.
    if (ap->file != nullptr) {
        fclose(ap->file);
        ap->file = nullptr;
    }
    if (logPath(ap, dir, 1, to, sizeof to)) {
        rename(cur, to);
    }
    appenderOpenFile(ap);
    return 0;
}

int rotationCheck(logAppender* ap)
{
    // Limits the size check to about one per second, so a burst of messages does not cost a stat
    // each. A file can grow past its limit within that second.
    if (now() - lastRotationCheck >= 1) {
        return appenderRotate(ap);
    }
    return 0;
}

int appenderPrint(logAppender* ap, FILE* out, const logRecord* rec)
{
    char stamp[128];
    const unsigned long pid = static_cast<unsigned long>(getpid());
    const unsigned long tid = static_cast<unsigned long>(win::GetCurrentThreadId());
    int rc = 0;
    // The repeat line carries the time of the last folded record, but the process and thread ids
    // of the caller printing now.
    if (ap->repeatCount > 0) {
        logTimeStamp(ap->lastTime, stamp, sizeof stamp);
        if (fprintf(out, "%s [%lu:%lu] Last message repeated %d time(s).\n", stamp, pid, tid,
                    ap->repeatCount) < 0) {
            rc = -1;
        }
    }
    logTimeStamp(rec->time, stamp, sizeof stamp);
    if (fprintf(out, "%s %s [%lu:%lu] %s\n", stamp, logLevelName(rec->level), pid, tid, rec->text) < 0) {
        rc = -1;
    }
    // Pushes the record out at once, so that it is not left in the stream's buffer, and brings
    // write errors to light that fprintf had only buffered.
    if (fflush(out) != 0) {
        rc = -1;
    }
    return rc;
}

int appenderWrite(logAppender* ap, const logRecord* rec)
{
    win::EnterCriticalSection(&ap->lock);
    int rc = 0;
    const bool fold = (ap->flags & LOG_MODE_FOLD) != 0;
    // Compares the text but not the level. Example: the same text at seconds 0, 500 and 1000
    // prints once and counts 2, since each is less than 600 after the one before; at 1600 the gap
    // is 600, so the count and the text are printed.
    if (fold && ap->lastText == rec->text && rec->time < ap->lastTime + repeatWindow) {
        ap->repeatCount++;
        ap->lastTime = rec->time;
        win::LeaveCriticalSection(&ap->lock);
        return 0;
    }
    if ((ap->flags & LOG_MODE_STDERR) != 0) {
        rc = appenderPrint(ap, stderr, rec);
    } else if ((ap->flags & LOG_MODE_KEEPOPEN) != 0 && ap->file != nullptr) {
        rc = rotationCheck(ap);
        // Tested again because a rotation closes the file and may fail to open a new one.
        if (rc == 0 && ap->file != nullptr) {
            rc = appenderPrint(ap, ap->file, rec);
        }
    } else {
        // Reached without KEEPOPEN, where the file is opened for this record only, and with
        // KEEPOPEN when no file is open yet, where it then stays open.
        appenderOpenFile(ap);
        if ((ap->flags & LOG_MODE_DISABLED) != 0) {
            rc = -1;
        } else if (ap->file == nullptr) {
            rc = -1;
        } else {
            rc = rotationCheck(ap);
            if (rc == 0 && ap->file != nullptr) {
                rc = appenderPrint(ap, ap->file, rec);
            }
            if ((ap->flags & LOG_MODE_KEEPOPEN) == 0 && ap->file != nullptr) {
                fclose(ap->file);
                ap->file = nullptr;
            }
        }
    }
    // Updated only after a successful print. After a failure the old text and count remain, so
    // pending repeats are reported with the next record that gets through.
    if (rc == 0 && fold) {
        ap->lastText = rec->text;
        ap->repeatCount = 0;
        ap->lastTime = rec->time;
    }
    win::LeaveCriticalSection(&ap->lock);
    return rc;
}

// Copies both names, so the caller's strings may go away; a null name becomes "vak". No file is
// opened here. Returns null without memory, with what was already allocated released.
logAppender* appenderCreate(const char* logName, const char* logDir, int flags)
{
    auto* ap = new (std::nothrow) logAppender{};
    if (ap == nullptr) {
        return nullptr;
    }
    ap->kind = strdup("SYSLOG");
    ap->logName = strdup(logName != nullptr ? logName : "vak");
    ap->logDir = logDir != nullptr ? strdup(logDir) : nullptr;
    if (ap->kind == nullptr || ap->logName == nullptr || (logDir != nullptr && ap->logDir == nullptr)) {
        free(ap->kind);
        free(ap->logName);
        free(ap->logDir);
        delete ap;
        return nullptr;
    }
    ap->flags = flags;
    ap->tempDir = logTempDir(nullptr);
    ap->dirInUse = -1;
    win::InitializeCriticalSection(&ap->lock);
    return ap;
}

void appenderFree(logAppender* ap)
{
    if (ap == nullptr) {
        return;
    }
    if (ap->file != nullptr) {
        fclose(ap->file);
    }
    win::DeleteCriticalSection(&ap->lock);
    free(ap->kind);
    free(ap->logName);
    free(ap->logDir);
    delete ap;
}

// Turns a variable argument list into the va_list that logEmit takes, for logMessageErr, which has
// to build a second format around text it has already formatted.
void vlogOnFilter(int level, int filter, const char* value, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    logEmit(level, filter, value, fmt, ap);
    va_end(ap);
}

} // namespace

// ---- the logger record ----------------------------------------------------------

vakLogger* loggerCreate()
{
    auto* lg = new (std::nothrow) vakLogger{LOG_WARNING, linkCreate()};
    if (lg != nullptr && lg->appenders == nullptr) {
        delete lg;
        return nullptr;
    }
    return lg;
}

// Also frees the appenders on the list and closes their files, so pointers to them, such as
// theAppender, are dead afterwards.
void loggerFree(vakLogger* lg)
{
    if (lg == nullptr) {
        return;
    }
    while (void* ap = linkPop(lg->appenders)) {
        appenderFree(static_cast<logAppender*>(ap));
    }
    linkFree(lg->appenders);
    delete lg;
}

void loggerSetThreshold(vakLogger* lg, int level)
{
    if (lg != nullptr) {
        lg->threshold = level;
    }
}

// On success the logger owns the appender; on -1 it still belongs to the caller, who must free it.
int loggerAddAppender(vakLogger* lg, logAppender* ap)
{
    return lg != nullptr && ap != nullptr && linkPush(lg->appenders, ap) == 0 ? 0 : -1;
}

// Only takes the appender off the list; it is not passed to appenderFree, so loggerFree will no
// longer release it.
void loggerRemoveAppender(vakLogger* lg, logAppender* ap)
{
    if (lg != nullptr) {
        linkRemove(lg->appenders, ap);
    }
}

void loggerDispatch(vakLogger* lg, int level, const char* text)
{
    if (lg == nullptr) {
        return;
    }
    // One record, and so one time, is shared by all appenders. Their results are ignored: a failed
    // write is not reported to the caller who logged.
    const logRecord rec{now(), level, text};
    link_t* cursor = nullptr;
    linkIterInit(lg->appenders, &cursor);
    while (void* ap = linkIterNext(&cursor)) {
        appenderWrite(static_cast<logAppender*>(ap), &rec);
    }
}

// ---- opening and closing --------------------------------------------------------

int logLevelFromName(const char* name)
{
    if (name == nullptr) {
        return -1;
    }
    for (int i = 0; i < static_cast<int>(std::size(levels)); ++i) {
        if (strcmp(name, levels[i].mask) == 0) {
            return i;
        }
    }
    return -1;
}

const char* logLevelName(int level)
{
    return level >= 0 && level < static_cast<int>(std::size(levels)) ? levels[level].printed : "UNKNOWN";
}

// Replaces an open log. A failed network start returns before logClose and leaves the old log in
// use; later failures leave none. Failing to open the log file is not an error here: the appender
// is then disabled and 0 is returned.
int pux_openlog(const char* logName, const char* logDir, int mode, const char* maskName)
{
    if (netStartup() != 0) {
        return -1;
    }
    logClose();
    setVakLogHook_(logMessage);
    vakLogger* lg = loggerCreate();
    if (lg == nullptr) {
        return -1;
    }
    const char* dir = logDir != nullptr && logDir[0] != '0' ? logDir : nullptr;
    logAppender* ap = appenderCreate(logName, dir, mode | LOG_MODE_FOLD);
    if (ap == nullptr) {
        loggerFree(lg);
        return -1;
    }
    // Opening now settles early which directory works, or that none does. Without KEEPOPEN the
    // file is closed again at once and reopened for each record.
    appenderOpenFile(ap);
    if ((ap->flags & LOG_MODE_KEEPOPEN) == 0 && ap->file != nullptr) {
        fclose(ap->file);
        ap->file = nullptr;
    }
    const int level = maskName != nullptr ? logLevelFromName(maskName) : LOG_WARNING;
    loggerSetThreshold(lg, level >= 0 ? level : LOG_WARNING);
    if (loggerAddAppender(lg, ap) != 0) {
        appenderFree(ap);
        loggerFree(lg);
        return -1;
    }
    // Published only when complete, so that no message meets a half-built logger. The complaint
    // about the mask has to wait until after this.
    theLogger = lg;
    theAppender = ap;
    // Negative only for a given but unknown mask name, so maskName is not null here.
    if (level < 0) {
        logMessage(LOG_ERR, "pux_openlog: Incorrect VAK_LOG_MASK=%s defined, use default %s", maskName,
                   "LOG_WARNING");
    }
    return 0;
}

int logOpenByMask(const char* logName, const char* logDir, int toStderr, const char* maskName)
{
    int mode = LOG_MODE_FILE;
    if (toStderr != 0) {
        mode = LOG_MODE_STDERR;
    } else if (maskName != nullptr && strcmp(maskName, "LOG_DEBUG") == 0) {
        // LOG_DEBUG keeps the file open between messages instead of opening and closing it for
        // each one. The match is exact; other masks use open-per-message.
        mode = LOG_MODE_FILE | LOG_MODE_KEEPOPEN;
    }
    return pux_openlog(logName, logDir, mode, maskName);
}

int logOpenDisabled(const char* logName, const char* maskName)
{
    // Sets up a logger without FILE or STDERR mode: messages still pass the threshold and
    // formatting, but appenderWrite prints nothing.
    return pux_openlog(logName, nullptr, LOG_MODE_DISABLED, maskName);
}

void logClose()
{
    freeFilters();
    if (theLogger != nullptr) {
        loggerFree(theLogger);  // frees the appender with its file
    }
    theLogger = nullptr;
    theAppender = nullptr;
}

// Needs an open log; without one, or with a size or count of zero or less, the call is ignored and
// earlier settings stay.
void logSetRotation(int sizeMb, int count)
{
    if (theAppender != nullptr && sizeMb > 0 && count > 0) {
        theAppender->rotationSize = sizeMb;
        theAppender->rotationCount = count;
    }
}

// ---- messages -------------------------------------------------------------------

const char* wsaErrorText(int code)
{
    return code < 0 ? nullptr : win::socketErrorShortText(static_cast<win::DWORD>(code));
}

void logExpandFormat(char* buf, size_t size, const char* fmt, va_list ap)
{
    // Taken before anything else, because the lookups below may change errno and %m must show the
    // caller's value.
    const int savedErrno = errno;
    if (buf == nullptr || size == 0) {
        return;
    }
    if (fmt == nullptr) {
        buf[0] = '\0';
        return;
    }
    // Search order, not position, decides: for "%n then %M" the %M is expanded. Only the first
    // occurrence of that one conversion is replaced.
    static const char kinds[] = {'M', 'm', 'N', 'n'};
    const char* at = nullptr;
    char kind = 0;
    for (char k : kinds) {
        at = findConversion(fmt, k);
        if (at != nullptr) {
            kind = k;
            break;
        }
    }
    std::string text;
    char num[64];
    switch (kind) {
    case 'M':
        text = pux_strerror(pux_errno);
        break;
    case 'm': {
        const char* s = savedErrno != 0 ? strerror(savedErrno) : nullptr;
        if (s != nullptr) {
            text = s;
        } else {
            snprintf(num, sizeof num, "error %d", savedErrno);
            text = num;
        }
        break;
    }
    case 'N': {
        const win::DWORD code = win::GetLastError();
        const char* s = win::systemMessageText(code);
        if (s != nullptr) {
            // System message texts may end in a line break, which would split the log record over
            // two lines.
            text = s;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
                text.pop_back();
            }
        } else {
            snprintf(num, sizeof num, "GetLastError %lu", static_cast<unsigned long>(code));
            text = num;
        }
        break;
    }
    case 'n': {
        const int code = win::WSAGetLastError();
        const char* s = wsaErrorText(code);
        if (s != nullptr) {
            text = s;
        } else {
            snprintf(num, sizeof num, "WSAGetLastError %d", code);
            text = num;
        }
        break;
    }
    default:
        break;
    }
    // The format handed to vsnprintf: the chosen conversion replaced by its text
    // (its '%' doubled), and every other %M %m %N %n kept as written.
    std::string out;
    for (const char* p = fmt; *p != '\0'; ++p) {
        // Example: "open %s: %m" with errno ENOENT becomes "open %s: No such file or directory",
        // and vsnprintf then fills in %s from the arguments.
        if (*p == '%' && p == at) {
            appendLiteral(out, text.c_str());
            ++p;
            continue;
        }
        if (*p == '%' && p[1] == '%') {
            out += "%%";
            ++p;
            continue;
        }
        // Emits only the doubled '%'; the letter follows in the next round, so it prints as "%m"
        // or the like. Left alone, a plain %n would make vsnprintf store a count through an
        // argument that the caller never passed.
        if (*p == '%' && (p[1] == 'M' || p[1] == 'm' || p[1] == 'N' || p[1] == 'n')) {
            out += "%%";
            continue;
        }
        out += *p;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = vsnprintf(buf, size, out.c_str(), ap);
#pragma GCC diagnostic pop
    if (n < 0) {
        buf[0] = '\0';
    }
    errno = savedErrno;
}

// Tests level and filter before formatting, so rejected messages cost little. A higher number is
// less severe: with the threshold LOG_WARNING, LOG_NOTICE is dropped. Text beyond 16383 characters
// is cut.
void logEmit(int level, int filter, const char* value, const char* fmt, va_list ap)
{
    if (theLogger == nullptr) {
        return;
    }
    if (level > theLogger->threshold || logFilterPass(filter, value) == 0) {
        return;
    }
    char text[msgSize];
    logExpandFormat(text, sizeof text, fmt, ap);
    loggerDispatch(theLogger, level, text);
}

void logMessage(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    logEmit(level, LOG_FILTER_NONE, nullptr, fmt, ap);
    va_end(ap);
}

// The arguments are consumed by the formatting; the caller still has to call va_end and must not
// read `ap` again.
void logMessageV(int level, const char* fmt, va_list ap)
{
    logEmit(level, LOG_FILTER_NONE, nullptr, fmt, ap);
}

void logMessageClass(int level, int filter, const char* value, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    logEmit(level, filter, value, fmt, ap);
    va_end(ap);
}

void logTrace(int filter, const char* value, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    logEmit(LOG_TRACE, filter, value, fmt, ap);
    va_end(ap);
}

// Appends the text of `err` to the caller's message. The message is formatted first and then
// passed as an argument of "%s", so a '%' inside it is not interpreted a second time.
void logMessageErr(int level, int err, const char* fmt, ...)
{
    const int savedErrno = errno;
    if (theLogger == nullptr) {
        return;
    }
    char text[msgSize];
    va_list ap;
    va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (vsnprintf(text, sizeof text, fmt != nullptr ? fmt : "", ap) < 0) {
        text[0] = '\0';
    }
#pragma GCC diagnostic pop
    va_end(ap);
    if (err == 31) {
        // The vsnprintf above may have changed errno, and the %m in the next call is expanded from
        // it.
        errno = savedErrno;
        vlogOnFilter(level, LOG_FILTER_NONE, nullptr, "%s due to system error, %m", text);
    } else {
        vlogOnFilter(level, LOG_FILTER_NONE, nullptr, "%s, %s", text, pux_strerror(err));
    }
}

// ---- classes and filters ----------------------------------------------------------

namespace {

// Calls fn(word) for each blank-separated word of `list` (getNextWordStatic).
template <typename Fn>
void eachWord(const char* list, Fn fn)
{
    if (list == nullptr) {
        return;
    }
    // The word reader moves through a changeable buffer, so the caller's list is copied. Each word
    // is only valid until the next one is read; fn must not keep the pointer.
    std::string copy(list);
    char* cursor = copy.data();
    while (const char* word = getNextWordStatic(&cursor)) {
        fn(word);
    }
}

int classBit(const char* word, uint32_t* bit)
{
    for (const auto& row : classes) {
        if (strcmp(word, row.name) == 0) {
            *bit = row.bit;
            return 0;
        }
    }
    return -1;
}

} // namespace

// Replaces the whole mask instead of adding to it. Unknown words are skipped, so "LC_COMM LC_FOO"
// gives just LC_COMM, and a null or blank list turns all classes off.
uint32_t logSetClasses(const char* list)
{
    uint32_t mask = 0;
    eachWord(list, [&](const char* w) {
        uint32_t bit = 0;
        if (classBit(w, &bit) == 0) {
            mask |= bit;
        }
    });
    logClassMask = mask;
    return mask;
}

// Tests a list without touching the mask; one unknown word makes it -1. A null or blank list is
// accepted.
int logCheckClasses(const char* list)
{
    int rc = 0;
    eachWord(list, [&](const char* w) {
        uint32_t bit = 0;
        if (classBit(w, &bit) != 0) {
            rc = -1;
        }
    });
    return rc;
}

// Adds to the filters already set, so several rows may give the same name different values. Rows
// with a null name or value are skipped. Returns -1 only for bad arguments or when the table
// cannot be created.
int logSetDebugFilters(int count, const logFilterRow* rows)
{
    if (count <= 0 || rows == nullptr) {
        return -1;
    }
    if (filterTab == nullptr) {
        filterTab = h_createTab(101);
        if (filterTab == nullptr) {
            return -1;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (rows[i].name == nullptr || rows[i].value == nullptr) {
            continue;
        }
        auto* f = static_cast<debugFilter*>(h_getEnt(filterTab, rows[i].name));
        if (f == nullptr) {
            f = static_cast<debugFilter*>(calloc(1, sizeof(debugFilter)));
            if (f == nullptr) {
                continue;
            }
            f->allowed = h_createTab(101);
            h_addEnt(filterTab, rows[i].name, f);
        }
        // Once a filter lets everything through, further values would change nothing and are not
        // stored.
        if ((f->flags & 1) != 0) {
            continue;
        }
        if (strcmp(rows[i].value, "all") == 0) {
            f->flags |= 1;
        } else if (h_getEnt(f->allowed, rows[i].value) == nullptr) {
            // The copy serves as a non-null entry that marks the value as present, and is freed
            // together with the table.
            char* copy = strdup(rows[i].value);
            if (copy != nullptr) {
                h_addEnt(f->allowed, rows[i].value, copy);
            }
        }
    }
    return 0;
}

// Without a configured filter nothing passes, except for LOG_FILTER_NONE. Example: after the row
// {"debug_user", "u1"}, index 4 passes "u1" and rejects "u2". The value "all" passes any filter
// that has been configured.
int logFilterPass(int index, const char* value)
{
    if (index == LOG_FILTER_NONE) {
        return 1;
    }
    if (index < 1 || index > 5 || value == nullptr || filterTab == nullptr) {
        return 0;
    }
    auto* f = static_cast<debugFilter*>(h_getEnt(filterTab, filterNames[index]));
    if (f == nullptr) {
        return 0;
    }
    if ((f->flags & 1) != 0 || strcmp(value, "all") == 0) {
        return 1;
    }
    return h_getEnt(f->allowed, value) != nullptr ? 1 : 0;
}

int logSetTimingLevel(int level)
{
    timingLevel = level > 0 ? level : 0;
    return timingLevel;
}

// ---- time stamps, host name, seams --------------------------------------------------

void logTimeStamp(time_t t, char* buf, size_t size)
{
    if (buf == nullptr || size == 0) {
        return;
    }
    struct tm tmv {};
    // The milliseconds are a fixed "000" because time_t counts whole seconds. strftime returns 0
    // when the result does not fit and leaves the buffer undefined, hence the empty string.
    if (localtime_r(&t, &tmv) == nullptr || strftime(buf, size, "%Y-%m-%d %H:%M:%S.000 %Z", &tmv) == 0) {
        buf[0] = '\0';
    }
}

// Looks the name up once, in lower case, and then answers from hostPart, which also goes into log
// file names. A null `buf` just fills the cache. If gethostname fails the result is empty, which
// makes appenderOpenFile disable the appender.
void logHostName(char* buf, int size)
{
    if (!hostKnown) {
        hostKnown = true;
        char name[sizeof hostPart];
        hostPart[0] = '\0';
        if (gethostname(name, sizeof name - 1) == 0) {
            // gethostname need not terminate a name that was cut to fit.
            name[sizeof name - 1] = '\0';
            char official[sizeof hostPart];
            if (hostResolver != nullptr) {
                if (hostResolver(name, official, sizeof official) != 0) {
                    // A failing resolver gives "localhost" rather than an empty name, so logging
                    // to a file still works.
                    snprintf(official, sizeof official, "%s", "localhost");
                }
            } else {
                snprintf(official, sizeof official, "%s", name);
            }
            for (char* p = official; *p != '\0'; ++p) {
                *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
            }
            snprintf(hostPart, sizeof hostPart, "%s", official);
        }
    }
    if (buf != nullptr && size > 0) {
        snprintf(buf, static_cast<size_t>(size), "%s", hostPart);
    }
}

// Forgets the cached name, so the next lookup uses `fn`, or the plain gethostname result when it
// is null. A file that is already open keeps its old name.
void setLogHostResolver(logHostResolver fn)
{
    hostResolver = fn;
    hostKnown = false;
}

void setVakLogClock_(vakLogClockFn fn)
{
    clockFn = fn;
}

// Clears the cached host name and the rotation time, so the next write in file mode checks for
// rotation again. The open logger, the clock and the resolver are left in place.
void resetVakLogState_()
{
    hostKnown = false;
    hostPart[0] = '\0';
    lastRotationCheck = 0;
}
