// The base library's logger: level masks, the three logs (main, performance,
// query), the line writers with repeat folding, the error-text conversions,
// opening with temporary-directory fallbacks, rotation and the event-log copy.
#include "base/log/syslog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "naming/ns.h"
#include "nt/eventlog.h"
#include "nt/posix.h"
#include "win/accounts.h"
#include "win/aclapi.h"
#include "win/eventlog.h"
#include "win/lasterror.h"
#include "win/message.h"
#include "win/security.h"

int zrLogMask = 31;
int zrLogState = 0;

namespace {

constexpr size_t logPathSize = 1024;      // each log path, at most 1023 characters
constexpr size_t maxDirLen = 1024;        // longest log directory taken
constexpr size_t fmtBufSize = 4096;       // an expanded format
constexpr size_t lineMsgSize = 16384;     // a line writer's message
constexpr size_t eventMsgSize = 32768;    // a message copied to the event log
constexpr time_t repeatWindow = 600;      // seconds within which a repeat is folded
constexpr int eventRepeatLimit = 10;      // repeats after which a text is copied again
constexpr int eventLogOption = 1;         // openlog option and facility the logger passes
constexpr int eventLogFacility = 24;

enum logKind : int { kindMain = 0, kindPerf = 1, kindQuery = 2 };
const char* const kindWord[] = {"log", "perflog", "querylog"};

// The log lock: one recursive critical section around every file and stream
// write and around the event-log copy state.
std::recursive_mutex& logLock()
{
    static std::recursive_mutex lock;
    return lock;
}
using lockGuard = std::lock_guard<std::recursive_mutex>;

char logPaths[3][logPathSize];            // main, performance and query log; empty: not open
char logIdent[10];                        // base name cut to 9 characters
char logBaseName[logPathSize];            // the program's base name in full
char logDir[maxDirLen + 1];               // directory of the log files
char fallbackDir[maxDirLen + 1];          // temporary directory of the configuration start-up
char logVersion[64] = "1.2.7";

int rotSizeMb = 0;                        // rotation off while either is 0
int rotNFiles = 0;
time_t lastRotCheck = 0;

char lastLine[lineMsgSize];               // line writer: last message written
int repeatCount = 0;
time_t lastLineTime = 0;
time_t lastRepeatTime = 0;

char lastEventText[eventMsgSize];         // last text copied to the event log
int eventRepeatCount = 0;

time_t realClock() { return std::time(nullptr); }
logClockFn logClock = realClock;

// ---- default hooks ----

// Messages go to the system layer's event-log writer, which applies
// ZOR_LOG_MASK_WIN and the daemons' event sources; the text is passed as data.
void defaultEventLog(int level, const char* text) { zr::syslog(level, text); }
void defaultOpenEventLog(const char* ident, int option, int facility) { zr::openlog(ident, option, facility); }
int defaultSetEventLogMask(int mask) { return zr::setlogmask(mask); }
void defaultCloseEventLog() { zr::closelog(); }

// The local host's official name from the host-name service.
const char* defaultMyHostName() { return zr_getmyhostname2(); }

// The configuration's temporary directory (ZOR_TMPDIR, else the system's).
const char* defaultTempDir() { return getTempDir_(); }

// Never follows a symbolic link: the file was just created by this process, and
// a link put in its place must not hand another file to the configuration owner.
int defaultChownFile(const char* path, int uid, int gid)
{
    return lchown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

// The configuration's VAK-mode word (1 until zor.conf turns VAK mode off).
int defaultVakMode() { return vakModeFlags[0]; }

// Frees a block of the security stand-in when the scope ends.
struct localBlock {
    void* p = nullptr;
    ~localBlock() { win::LocalFree(p); }
};

// Gives the account of `sidText` full access to the file through an allowing
// entry in its access list, unless an allowing entry for that SID is there.
// 0; 1 a bad SID; 5 an unknown account; 2 the list cannot be read; 3 the merge
// failed; 4 the list cannot be written.
int defaultGrantFileAccess(const char* path, const char* sidText)
{
    static const char fname[] = "EnableFileAccountPrivilege";
    localBlock sid;
    if (!win::ConvertStringSidToSidA(sidText, &sid.p) || sid.p == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed for user %s", fname, "ConvertStringSidToSid", sidText);
        return 1;
    }
    if (!win::IsValidSid(sid.p)) {
        zr_syslog(LOG_ERR, "%s: %s() failed for user %s with %p", fname, "IsValidSid", sidText, sid.p);
        return 1;
    }

    char name[260];
    char domain[260];
    win::DWORD nameSize = sizeof name;
    win::DWORD domainSize = sizeof domain;
    win::SID_NAME_USE use = win::SidTypeUnknown;
    if (!win::LookupAccountSidA(nullptr, sid.p, name, &nameSize, domain, &domainSize, &use)) {
        zr_syslog(LOG_ERR, "%s: %s() failed for user %s pSid %p with error code %d", fname, "LookupAccountSid",
                  sidText, sid.p, static_cast<int>(win::GetLastError()));
        return 5;
    }
    if ((zrDebugClass & LC_TRACE) != 0)
        zr_syslog(LOG_DEBUG3, "%s: sid <%s>, user name <%s>, domain <%s>", fname, sidText, name, domain);

    win::PACL dacl = nullptr;
    localBlock sd;
    win::DWORD rc = win::GetNamedSecurityInfoA(path, win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, &dacl, nullptr, &sd.p);
    if (rc != win::ERROR_SUCCESS) {
        zr_syslog(LOG_ERR, "%s: %s() failed for file %s with error code %d", fname, "GetNameSecurityInfo", path,
                  static_cast<int>(rc));
        return 2;
    }

    win::ULONG count = 0;
    localBlock entries;
    win::EXPLICIT_ACCESS_A* list = nullptr;
    if (win::GetExplicitEntriesFromAclA(dacl, &count, &list) == win::ERROR_SUCCESS) {
        entries.p = list;
        for (win::ULONG i = 0; i < count; ++i) {
            if (list[i].Trustee.TrusteeForm != win::TRUSTEE_IS_SID)
                continue;
            localBlock text;
            char* t = nullptr;
            if (!win::ConvertSidToStringSidA(list[i].Trustee.ptstrName, &t)) {
                zr_syslog(LOG_ERR, "%s: %s() failed for %p", fname, "ConvertSidToStringSid",
                          static_cast<void*>(list[i].Trustee.ptstrName));
                continue;
            }
            text.p = t;
            if (std::strcmp(t, sidText) == 0 && list[i].grfAccessMode == win::GRANT_ACCESS)
                return 0;
        }
    }

    // The account by its full name, so that an account of the same name in
    // another domain never gets the access.
    char trustee[2 * sizeof name + 1];
    if (domain[0] != '\0')
        std::snprintf(trustee, sizeof trustee, "%s\\%s", domain, name);
    else
        std::snprintf(trustee, sizeof trustee, "%s", name);
    win::EXPLICIT_ACCESS_A grant {};
    grant.grfAccessPermissions = win::GENERIC_ALL;
    grant.grfAccessMode = win::GRANT_ACCESS;
    grant.grfInheritance = win::SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    grant.Trustee.TrusteeForm = win::TRUSTEE_IS_NAME;
    grant.Trustee.TrusteeType = win::TRUSTEE_IS_UNKNOWN;
    grant.Trustee.ptstrName = trustee;
    localBlock merged;
    win::PACL newAcl = nullptr;
    rc = win::SetEntriesInAclA(1, &grant, dacl, &newAcl);
    merged.p = newAcl;
    if (rc != win::ERROR_SUCCESS) {
        zr_syslog(LOG_ERR, "%s: %s() failed for user %s with error code %d", fname, "SetEntriesInAcl", sidText,
                  static_cast<int>(rc));
        return 3;
    }
    char pathCopy[4096];
    if (std::strlen(path) >= sizeof pathCopy)
        rc = win::ERROR_FILENAME_EXCED_RANGE;
    else
        rc = win::SetNamedSecurityInfoA(std::strcpy(pathCopy, path), win::SE_FILE_OBJECT,
                                        win::DACL_SECURITY_INFORMATION, nullptr, nullptr, newAcl, nullptr);
    if (rc != win::ERROR_SUCCESS) {
        zr_syslog(LOG_ERR, "%s: %s() failed for user %s with error code %d", fname, "SetNamedSecurityInfo", sidText,
                  static_cast<int>(rc));
        return 4;
    }
    return 0;
}

const logHooks defaultHooks = {
    defaultEventLog, defaultOpenEventLog, defaultSetEventLogMask, defaultCloseEventLog,
    defaultMyHostName, defaultTempDir, defaultChownFile, defaultVakMode, defaultGrantFileAccess,
};
logHooks hooks = defaultHooks;

// ---- helpers ----

// Saves errno and the last Windows error; puts them back on restore() and when
// the scope ends, so a logging call leaves both as it found them.
struct savedErrors {
    int err;
    uint32_t winErr;
    savedErrors() : err(errno), winErr(win::GetLastError()) {}
    ~savedErrors() { restore(); }
    void restore() const
    {
        errno = err;
        win::SetLastError(winErr);
    }
    savedErrors(const savedErrors&) = delete;
    savedErrors& operator=(const savedErrors&) = delete;
};

// A message as the log writes it, in `out` (at most `size` bytes): the error
// conversions of `fmt` take the saved errno and last-error texts first, then the
// arguments fill in the rest.
void formatMessage(const savedErrors& saved, const char* fmt, va_list ap, char* out, size_t size)
{
    char expanded[fmtBufSize];
    expandErrFormat_(saved.err, saved.winErr, fmt, expanded);
    std::vsnprintf(out, size, expanded, ap);
}

time_t logNow() { return logClock(); }

int levelBit(int level) { return level >= 0 && level < 31 ? 1 << level : 0; }

// The local time as the runtime's ctime text without weekday and newline:
// "Dec  4 09:15:02 2024".
void formatDate(time_t t, char* buf, size_t size)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr || tm.tm_mon < 0 || tm.tm_mon > 11) {
        std::snprintf(buf, size, "%s", "???");
        return;
    }
    std::snprintf(buf, size, "%s %2d %02d:%02d:%02d %d", months[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

bool copyText(char* dst, size_t size, const char* src)
{
    size_t n = std::strlen(src);
    if (n >= size)
        return false;
    std::memcpy(dst, src, n + 1);
    return true;
}

// Builds a log path; false when it does not fit in the path buffer.
bool makeLogPath(char* buf, const char* dir, const char* base, logKind kind, const char* host, bool txt)
{
    int n = std::snprintf(buf, logPathSize, txt ? "%s/%s.%s.%s.txt" : "%s/%s.%s.%s", dir, base,
                          kindWord[kind], host);
    if (n < 0 || static_cast<size_t>(n) >= logPathSize) {
        buf[0] = '\0';
        return false;
    }
    return true;
}

// The local host's official name with its first ':' made '.', or null.
const char* logHostName(char* buf, size_t size)
{
    const char* host = hooks.myHostName();
    if (host == nullptr || host[0] == '\0' || !copyText(buf, size, host))
        return nullptr;
    char* colon = std::strchr(buf, ':');
    if (colon != nullptr)
        *colon = '.';
    return buf;
}

const char* fallbackDirText()
{
    if (fallbackDir[0] != '\0')
        return fallbackDir;
    const char* dir = hooks.tempDir();
    return dir != nullptr ? dir : "/tmp";
}

bool usableFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Opens a log file for appending without following a symbolic link, creating it
// when absent (`*created` then true), and checks what was opened: a regular file
// with exactly one link. -1 otherwise.
int openAppend(const char* path, mode_t mode, bool* created)
{
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    *created = false;
    int fd = open(path, flags);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0)
            *created = true;
        else if (errno == EEXIST)
            fd = open(path, flags);
    }
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !usableFile(st)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The owner and group of the configuration file that log files are given:
// vak.conf (unless ZOR_ENABLE_VAK is "n"), else zor.conf.
int getConfFileOwner_(int* uid, int* gid)
{
    const char* root = std::getenv("SYSTEMROOT");
    if (root == nullptr)
        root = "/etc";
    char path[maxDirLen + 16];
    struct stat st {};
    const char* vak = std::getenv("ZOR_ENABLE_VAK");
    if (vak == nullptr || strcasecmp(vak, "n") != 0) {
        const char* dir = std::getenv("VAK_CONFDIR");
        if (dir == nullptr)
            dir = root;
        if (std::strlen(dir) <= maxDirLen) {
            std::snprintf(path, sizeof path, "%s/vak.conf", dir);
            if (stat(path, &st) == 0) {
                *uid = static_cast<int>(st.st_uid);
                *gid = static_cast<int>(st.st_gid);
                return 0;
            }
        }
    }
    const char* dir = std::getenv("ZOR_ENVDIR");
    if (dir == nullptr)
        dir = root;
    if (std::strlen(dir) > maxDirLen)
        return -1;
    std::snprintf(path, sizeof path, "%s/zor.conf", dir);
    if (stat(path, &st) != 0)
        return -1;
    *uid = static_cast<int>(st.st_uid);
    *gid = static_cast<int>(st.st_gid);
    return 0;
}

void giveConfOwner(const char* path)
{
    int uid = -1;
    int gid = -1;
    if (getConfFileOwner_(&uid, &gid) == 0)
        (void)hooks.chownFile(path, uid, gid);  // a log file keeps its owner when this fails
}

// Copies a finished message to the event log when its text differs from the
// last one copied, or when the same text has now repeated more than 10 times.
// Called under the log lock.
void copyToEventLog(int level, const char* text)
{
    if (std::strcmp(text, lastEventText) != 0) {
        copyText(lastEventText, sizeof lastEventText, text);
        eventRepeatCount = 0;
        hooks.eventLog(level, text);
    } else if (++eventRepeatCount > eventRepeatLimit) {
        eventRepeatCount = 0;
        hooks.eventLog(level, text);
    }
}

// Rotates the main log when it is larger than the size limit: the numbered
// files move up by one, the oldest is removed, the main log becomes number 1.
int rotateLog_()
{
    lastRotCheck = logNow();
    if (rotSizeMb <= 0 || rotNFiles <= 0)
        return 0;
    char host[256];
    if (logHostName(host, sizeof host) == nullptr)
        return -1;
    struct stat st {};
    if (logPaths[kindMain][0] == '\0' || lstat(logPaths[kindMain], &st) != 0)
        return -1;
    if (st.st_size <= static_cast<off_t>(rotSizeMb) * 1048576)
        return 0;

    char from[logPathSize];
    char to[logPathSize];
    auto numbered = [&](char* buf, int n) {
        int len = std::snprintf(buf, logPathSize, "%s/%s.log.%s.%d.txt", logDir, logIdent, host, n);
        return len >= 0 && static_cast<size_t>(len) < logPathSize;
    };
    if (numbered(to, rotNFiles))
        unlink(to);
    for (int n = rotNFiles; n >= 2; --n)
        if (numbered(from, n - 1) && numbered(to, n))
            rename(from, to);
    if (numbered(to, 1))
        rename(logPaths[kindMain], to);
    return 0;
}

// Opens the log file of one message, creating it again when it was removed.
// Null when the file is missing and cannot be created, cannot be examined, or
// is not a regular file with exactly one link. Called under the log lock.
FILE* openForMessage(const char* path)
{
    struct stat st {};
    bool created = false;
    int fd = -1;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT)
            return nullptr;
        fd = openAppend(path, 0644, &created);
        if (fd < 0)
            return nullptr;
    } else {
        if (!usableFile(st))
            return nullptr;
        // A clock set back does not hold the check off until it catches up.
        const time_t now = logNow();
        if (now - lastRotCheck >= 1 || now < lastRotCheck)
            rotateLog_();
        fd = openAppend(path, 0644, &created);
        if (fd < 0)
            return nullptr;
    }
    if (created)
        giveConfOwner(path);
    FILE* fp = fdopen(fd, "a");
    if (fp == nullptr)
        close(fd);
    return fp;
}

// With no usable log file: the message goes to the event log only.
void eventLogOnly(int level, const char* fmt, va_list ap, const savedErrors& saved)
{
    if (level > LOG_DEBUG)
        level = LOG_DEBUG;
    char text[eventMsgSize];
    lockGuard guard(logLock());
    saved.restore();
    formatMessage(saved, fmt, ap, text, sizeof text);
    copyToEventLog(level, text);
    hooks.closeEventLog();
}

// The core of zr_syslog, zr_perflog and zr_querylog.
void logMessage_(logKind kind, int level, const char* fmt, va_list ap)
{
    savedErrors saved;
    if (fmt == nullptr)
        return;
    const bool enabled = (zrLogMask & levelBit(level)) != 0;

    if (zrLogState == 2 && kind == kindMain) {
        if (enabled) {
            lockGuard guard(logLock());
            saved.restore();
            writeLogLine_(level, stderr, fmt, ap);
        }
        return;
    }
    if (!enabled)
        return;
    {
        lockGuard guard(logLock());
        const char* path = logPaths[kind];
        if (path[0] != '\0') {
            FILE* fp = openForMessage(path);
            if (fp != nullptr) {
                if (zrLogState == 0) {
                    hooks.closeEventLog();
                    zrLogState = 1;
                }
                saved.restore();
                char text[eventMsgSize];
                va_list aq;
                va_copy(aq, ap);
                formatMessage(saved, fmt, aq, text, sizeof text);
                va_end(aq);
                copyToEventLog(level, text);
                saved.restore();
                if (kind == kindQuery)
                    writeQueryLine_(fp, fmt, ap);
                else
                    writeLogLine_(level, fp, fmt, ap);
                std::fclose(fp);
                return;
            }
            if (zrLogState == 1) {
                zrLogState = 0;
                hooks.openEventLog(logIdent, eventLogOption, eventLogFacility);
                hooks.setEventLogMask(zrLogMask);
            }
        }
    }
    eventLogOnly(level, fmt, ap, saved);
}

// Prepares the log file found by openLogFile_: created when absent, else its
// mode set. When it cannot be opened, the same name with ".txt" in the fallback
// directory is tried. Called under the log lock.
int createLogFile_(char* path, logKind kind, const char* host)
{
    bool created = false;
    int fd = openAppend(path, 0644, &created);
    if (fd < 0) {
        if (!copyText(logDir, sizeof logDir, fallbackDirText()))
            return -1;
        if (!makeLogPath(path, logDir, logBaseName, kind, host, true))
            return -1;
        struct stat st {};
        if (lstat(path, &st) == 0 ? !usableFile(st) : errno != ENOENT)
            return -1;
        fd = openAppend(path, 0644, &created);
        if (fd < 0)
            return -1;
    }
    const bool shared = kind == kindMain &&
                        (std::strcmp(logBaseName, "dok") == 0 || (zrLogMask >= 255 && zrLogMask <= 2047));
    (void)fchmod(fd, shared ? 0666 : 0644);
    close(fd);
    if (created)
        giveConfOwner(path);
    if (kind == kindMain)
        zrLogState = 1;
    return 0;
}

// No log file: messages go to the event log only.
int noLogFile(char* pathBuf, const char* maskMsg)
{
    zrLogState = 0;
    pathBuf[0] = '\0';
    hooks.openEventLog(logBaseName, eventLogOption, eventLogFacility);
    hooks.setEventLogMask(zrLogMask);
    if (maskMsg != nullptr)
        zr_syslog(LOG_ERR, "%s", maskMsg);
    return -1;
}

// Behind zr_openlog, zr_openperflog and zr_openquerylog.
int openLogFile_(logKind kind, const char* progPath, const char* dir, int toStderr, const char* maskName)
{
    lockGuard guard(logLock());
    char* pathBuf = logPaths[kind];

    // The base name follows the last '/', '\' or ':'; a final ".exe" goes.
    const char* base = progPath != nullptr ? progPath : "";
    for (const char* p = base; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\' || *p == ':')
            base = p + 1;
    std::snprintf(logBaseName, sizeof logBaseName, "%.1023s", base);
    char* dot = std::strrchr(logBaseName, '.');
    if (dot != nullptr && strcasecmp(dot + 1, "exe") == 0)
        *dot = '\0';
    std::snprintf(logIdent, sizeof logIdent, "%.9s", logBaseName);

    if (dir != nullptr && std::strlen(dir) > maxDirLen)
        return noLogFile(pathBuf, nullptr);

    const char* maskMsg = nullptr;
    zrLogMask = getLogMask_(&maskMsg, maskName);
    if (toStderr != 0) {
        zrLogState = 2;
        return 0;
    }

    const char* useDir = dir != nullptr && dir[0] != '\0' ? dir : hooks.tempDir();
    if (useDir == nullptr || !copyText(logDir, sizeof logDir, useDir))
        return noLogFile(pathBuf, maskMsg);
    char host[256];
    if (logHostName(host, sizeof host) == nullptr)
        return noLogFile(pathBuf, maskMsg);
    if (!makeLogPath(pathBuf, logDir, logBaseName, kind, host, true))
        return noLogFile(pathBuf, maskMsg);

    struct stat st {};
    const int rc = lstat(pathBuf, &st);
    const int statErr = errno;
    if ((rc != 0 && statErr == ENOENT) || (rc == 0 && usableFile(st))) {
        if (createLogFile_(pathBuf, kind, host) != 0)
            return noLogFile(pathBuf, maskMsg);
        if (std::strncmp(logBaseName, "tovrakc", 7) == 0 || std::strncmp(logBaseName, "dok", 3) == 0) {
            int result = EnableFileAccountPrivilege(pathBuf, "S-1-1-0");
            if (result != 0)
                zr_syslog(LOG_ERR, "Failed to change permission for %s. Error code is %d", pathBuf, result);
        }
        if (maskMsg != nullptr)
            zr_syslog(LOG_ERR, "%s", maskMsg);
        return 0;
    }
    if (rc == 0)
        return noLogFile(pathBuf, maskMsg);

    // The path cannot be examined: the fallback directory, without ".txt".
    if (!copyText(logDir, sizeof logDir, fallbackDirText()) ||
        !makeLogPath(pathBuf, logDir, logBaseName, kind, host, false))
        return noLogFile(pathBuf, maskMsg);
    if (lstat(pathBuf, &st) == 0 ? !usableFile(st) : errno != ENOENT)
        return noLogFile(pathBuf, maskMsg);
    bool created = false;
    int fd = openAppend(pathBuf, 0644, &created);
    if (fd < 0)
        return noLogFile(pathBuf, maskMsg);
    (void)fchmod(fd, 0644);
    close(fd);
    if (created)
        giveConfOwner(pathBuf);
    zrLogState = 1;
    if (maskMsg != nullptr)
        zr_syslog(LOG_ERR, "%s", maskMsg);
    return 0;
}

// Mask of each mask name.
struct maskNameRow { const char* name; int mask; };
const maskNameRow maskNames[] = {
    {"LOG_EMERG", 1},    {"LOG_ALERT", 3},     {"LOG_CRIT", 7},      {"LOG_ERR", 15},
    {"LOG_WARNING", 31}, {"LOG_NOTICE", 63},   {"LOG_INFO", 127},    {"LOG_DEBUG", 255},
    {"LOG_DEBUG1", 511}, {"LOG_DEBUG2", 1023}, {"LOG_DEBUG3", 2047},
};

// The level-name table; "LOG_TRACE" heads it but is not searched.
const char* const levelNames[] = {
    "LOG_TRACE", "LOG_ALERT",  "LOG_ALERT",  "LOG_EMERG",  "LOG_ERR",    "LOG_CRIT", "LOG_WARNING",
    "LOG_NOTICE", "LOG_INFO",  "LOG_DEBUG",  "LOG_DEBUG1", "LOG_DEBUG2", "LOG_DEBUG3", nullptr,
};

// Position of the first conversion "%<c>" in `fmt`; a "%%" is a literal percent
// sign, not the start of a conversion.
bool findConversion(const char* fmt, char c, size_t* pos)
{
    for (size_t i = 0; fmt[i] != '\0'; ++i) {
        if (fmt[i] != '%')
            continue;
        if (fmt[i + 1] == '%') {
            ++i;
            continue;
        }
        if (fmt[i + 1] == c) {
            *pos = i;
            return true;
        }
    }
    return false;
}

bool isErrConversion(char c) { return c == 'M' || c == 'N' || c == 'k' || c == 'm'; }

// A format cut short may end inside a conversion ("%-1"); drops that tail.
void trimPartialConversion(char* buf)
{
    static const char convChars[] = "diouxXeEfFgGaAcspn";
    size_t start = 0;
    bool inConv = false;
    for (size_t i = 0; buf[i] != '\0'; ++i) {
        if (!inConv) {
            if (buf[i] != '%')
                continue;
            if (buf[i + 1] == '%') {
                ++i;
                continue;
            }
            inConv = true;
            start = i;
        } else if (std::strchr(convChars, buf[i]) != nullptr) {
            inConv = false;
        }
    }
    if (inConv)
        buf[start] = '\0';
}

} // namespace

// ---- formats ----

const char* insertErrText_(const char* fmt, size_t pos, size_t convLen, const char* text, char* buf)
{
    size_t out = 0;
    bool cut = false;
    auto put = [&](const char* s, size_t n) {
        if (out + n > fmtBufSize - 1) {
            cut = true;
            return false;
        }
        std::memcpy(buf + out, s, n);
        out += n;
        return true;
    };
    for (size_t i = 0; fmt[i] != '\0' && !cut;) {
        if (i == pos && text != nullptr) {
            for (const char* t = text; *t != '\0' && !cut; ++t)
                put(*t == '%' ? "%%" : t, *t == '%' ? 2 : 1);
            i += convLen;
            continue;
        }
        if (fmt[i] == '%' && fmt[i + 1] == '%') {
            put(fmt + i, 2);
            i += 2;
        } else if (fmt[i] == '%' && isErrConversion(fmt[i + 1])) {
            // An error conversion that is not expanded stays in the line as written.
            char lit[3] = {'%', '%', fmt[i + 1]};
            put(lit, 3);
            i += 2;
        } else {
            put(fmt + i, 1);
            ++i;
        }
    }
    buf[out] = '\0';
    if (cut)
        trimPartialConversion(buf);
    return buf;
}

const char* expandErrFormat_(int errnoValue, uint32_t winError, const char* fmt, char* buf)
{
    if (buf == nullptr)
        return fmt;
    if (fmt == nullptr) {
        buf[0] = '\0';
        return buf;
    }
    size_t pos = 0;
    const char* text = nullptr;
    char numText[32];
    if (findConversion(fmt, 'M', &pos)) {
        text = zr_errtext();
    } else if (findConversion(fmt, 'N', &pos) || findConversion(fmt, 'k', &pos)) {
        text = winErrText_(winError);
    } else if (findConversion(fmt, 'm', &pos)) {
        if (errnoValue >= 100000) {
            text = winErrText_(static_cast<uint32_t>(errnoValue - 100000));
        } else if (strerrorname_np(errnoValue) != nullptr) {
            text = strerrordesc_np(errnoValue);
        }
        if (text == nullptr) {
            std::snprintf(numText, sizeof numText, "error %d", errnoValue);
            text = numText;
        }
    }
    return insertErrText_(fmt, text != nullptr ? pos : static_cast<size_t>(-1), 2, text, buf);
}

// ---- line writers ----

void writeLogLine_(int level, FILE* fp, const char* fmt, va_list ap)
{
    savedErrors saved;
    if (fp == nullptr || fmt == nullptr)
        return;
    lockGuard guard(logLock());
    static char msg[lineMsgSize];
    formatMessage(saved, fmt, ap, msg, sizeof msg);

    const time_t now = logNow();
    if (lastLine[0] != '\0' && std::strcmp(lastLine, msg) == 0 && now - lastLineTime < repeatWindow) {
        ++repeatCount;
        lastRepeatTime = now;
        return;
    }
    const int pid = static_cast<int>(getpid());
    const int tid = static_cast<int>(gettid());
    char date[64];
    if (repeatCount > 0) {
        formatDate(lastRepeatTime, date, sizeof date);
        std::fprintf(fp, "%s %d:%d ", date, pid, tid);
        std::fprintf(fp, "Last message repeated %d time(s).\n", repeatCount);
    }
    formatDate(now, date, sizeof date);
    std::fprintf(fp, "%s %d:%d ", date, pid, tid);
    if (level >= 0)
        std::fprintf(fp, "%d %s %s", level, logVersion, msg);
    else
        std::fprintf(fp, "%s %s", logVersion, msg);
    std::fputc('\n', fp);
    std::fflush(fp);

    copyText(lastLine, sizeof lastLine, msg);
    repeatCount = 0;
    lastLineTime = now;
}

void writeQueryLine_(FILE* fp, const char* fmt, va_list ap)
{
    savedErrors saved;
    if (fp == nullptr || fmt == nullptr)
        return;
    lockGuard guard(logLock());
    static char msg[lineMsgSize];
    formatMessage(saved, fmt, ap, msg, sizeof msg);
    char date[64];
    formatDate(logNow(), date, sizeof date);
    std::fprintf(fp, "%s %s \n", date, msg);
    std::fflush(fp);
}

// ---- public calls ----

int zr_syslog(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    logMessage_(kindMain, level, fmt, ap);
    va_end(ap);
    return 0;
}

int zr_perflog(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    logMessage_(kindPerf, level, fmt, ap);
    va_end(ap);
    return 0;
}

int zr_querylog(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    logMessage_(kindQuery, level, fmt, ap);
    va_end(ap);
    return 0;
}

int zr_openlog(const char* path, const char* logDirArg, int toStderr, const char* maskName)
{
    savedErrors saved;
    return openLogFile_(kindMain, path, logDirArg, toStderr, maskName);
}

int zr_openperflog(const char* path, const char* logDirArg, int toStderr, const char* maskName)
{
    savedErrors saved;
    return openLogFile_(kindPerf, path, logDirArg, toStderr, maskName);
}

int zr_openquerylog(const char* path, const char* logDirArg, int toStderr, const char* maskName)
{
    savedErrors saved;
    return openLogFile_(kindQuery, path, logDirArg, toStderr, maskName);
}

void setLogRotation_(int sizeMb, int nFiles)
{
    if (sizeMb > 0 && nFiles > 0) {
        lockGuard guard(logLock());
        rotSizeMb = sizeMb;
        rotNFiles = nFiles;
    }
}

int getLogMask_(const char** msg, const char* maskName)
{
    static char invalidMsg[2048];
    if (msg != nullptr)
        *msg = nullptr;
    if (maskName == nullptr)
        return 31;
    for (const auto& row : maskNames)
        if (std::strcmp(row.name, maskName) == 0)
            return row.mask;
    if (std::strcmp(maskName, "LOG_TRACE") == 0) {
        if (msg != nullptr)
            *msg = "Qev not supported the log mask setting of LOG_TRACE. The log mask has now been "
                   "automatically set to LOG_DEBUG.";
        return 255;
    }
    const bool vak = hooks.vakMode() != 0;
    const char* file = vak ? "vak.conf" : "zor.conf";
    std::snprintf(invalidMsg, sizeof invalidMsg,
                  "Invalid log mask %s defined in the %s file, system will default to %s. To change the log "
                  "mask, modify the %s setting in the %s file.",
                  maskName, file, "LOG_WARNING", vak ? "VAK_LOG_MASK" : "ZOR_LOG_MASK", file);
    if (msg != nullptr)
        *msg = invalidMsg;
    return 31;
}

void setLogMask_(int mask)
{
    zrLogMask = mask;
    hooks.setEventLogMask(mask);
}

int currentLogMask_() { return zrLogMask; }

int logLevelEnabled_(int level)
{
    if (level < 0 || level > 29)
        return 0;
    return zrLogMask >= (1 << (level + 1)) - 1 ? 1 : 0;
}

int isLogLevelName_(const char* name)
{
    if (name == nullptr)
        return 0;
    for (size_t i = 1; levelNames[i] != nullptr; ++i)
        if (std::strcmp(levelNames[i], name) == 0)
            return 1;
    return 0;
}

void setLogVersion_(const char* version)
{
    if (version == nullptr)
        return;
    lockGuard guard(logLock());
    std::snprintf(logVersion, sizeof logVersion, "%s", version);
}

const char* getLogPath_() { return logPaths[kindMain]; }

int setLogPath_(const char* path)
{
    lockGuard guard(logLock());
    if (path == nullptr || !copyText(logPaths[kindMain], logPathSize, path)) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    return 0;
}

void clearLogPath_()
{
    lockGuard guard(logLock());
    logPaths[kindMain][0] = '\0';
}

int getLogState_() { return zrLogState; }

void setLogState_(int state) { zrLogState = state; }

void closeEventLog_()
{
    if (zrLogState == 0)
        hooks.closeEventLog();
}

void resetLogMode_(int mode)
{
    savedErrors saved;
    if (mode != 1)
        return;
    lockGuard guard(logLock());
    if (logPaths[kindMain][0] == '\0' || (zrLogMask >= 255 && zrLogMask <= 2047))
        return;
    // Through a descriptor, so that a link in the file's place keeps its target's mode.
    int fd = open(logPaths[kindMain], O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && usableFile(st))
            (void)fchmod(fd, 0644);
        close(fd);
    }
    zrLogState = 0;
}

const char* argvText_(int argc, char** argv)
{
    static char text[128];
    size_t out = 0;
    text[0] = '\0';
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        if (i > 0 && out < sizeof text - 1)
            text[out++] = ' ';
        for (const char* p = argv[i]; *p != '\0' && out < sizeof text - 1; ++p)
            text[out++] = *p;
    }
    text[out] = '\0';
    return text;
}

int EnableFileAccountPrivilege(const char* path, const char* sidText)
{
    if (path == nullptr || sidText == nullptr)
        return 1;
    return hooks.grantFileAccess(path, sidText);
}

int logAdminEvent_(int /*kind*/, const char* /*text*/, const char* /*progName*/, int /*uid*/) { return 0; }

int daemonStartHook_() { return 0; }

void setLogFallbackDir_(const char* dir)
{
    lockGuard guard(logLock());
    if (dir == nullptr || !copyText(fallbackDir, sizeof fallbackDir, dir))
        fallbackDir[0] = '\0';
}

void setLogClock_(logClockFn fn) { logClock = fn != nullptr ? fn : realClock; }

void setLogHooks_(const logHooks* h)
{
    lockGuard guard(logLock());
    hooks = defaultHooks;
    if (h == nullptr)
        return;
    if (h->eventLog != nullptr) hooks.eventLog = h->eventLog;
    if (h->openEventLog != nullptr) hooks.openEventLog = h->openEventLog;
    if (h->setEventLogMask != nullptr) hooks.setEventLogMask = h->setEventLogMask;
    if (h->closeEventLog != nullptr) hooks.closeEventLog = h->closeEventLog;
    if (h->myHostName != nullptr) hooks.myHostName = h->myHostName;
    if (h->tempDir != nullptr) hooks.tempDir = h->tempDir;
    if (h->chownFile != nullptr) hooks.chownFile = h->chownFile;
    if (h->vakMode != nullptr) hooks.vakMode = h->vakMode;
    if (h->grantFileAccess != nullptr) hooks.grantFileAccess = h->grantFileAccess;
}
