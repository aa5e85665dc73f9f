// Registered-hosts cache file: the path, the table, the load on a newer
// modification time, the write-back and the reverse look-up from the table.
#include "naming/reghosts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/log/syslog.h"
#include "base/util/hash.h"
#include "naming/nsinstance.h"
#include "naming/sockaddr.h"
#include "naming/syserr.h"
#include "win/lasterror.h"
#include "win/statefile.h"

namespace {

hTab table{};
// Tells whether `table` may be walked, filled or freed. It stays false when h_initTab_ fails, so
// the next initRegHostsCache_ tries again.
bool tableCreated = false;
// Modification time, in seconds, of the file version last taken up. 0 makes the next check load a
// file with any later time.
int64_t lastLoadTime = 0;
// Both the work buffer and the kept result: an empty text means that no path has been found yet.
char pathBuf[regHostsPathMax];

nsInstance& base()
{
    return nsDefaultInstance();
}

bool isDirectory(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A path that does not fit the buffer is no path (never a cut one).
bool formatPath(const char* fmt, const char* a, const char* b)
{
    int n = b != nullptr ? std::snprintf(pathBuf, sizeof pathBuf, fmt, a, b)
                         : std::snprintf(pathBuf, sizeof pathBuf, fmt, a);
    // Emptying the buffer matters because regHostsCachePath_ takes any non-empty text in it as the
    // finished path.
    if (n < 0 || n >= static_cast<int>(sizeof pathBuf)) {
        pathBuf[0] = '\0';
        return false;
    }
    return true;
}

bool isSeparator(char c)
{
    // '\r' is included so that a file with CRLF line ends does not leave one at the end of the
    // address.
    return c == ' ' || c == '\t' || c == '\r';
}

// The next token of a line, or null; the token is terminated in place.
char* nextField(char** cursor)
{
    char* p = *cursor;
    while (isSeparator(*p))
        ++p;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char* start = p;
    while (*p != '\0' && !isSeparator(*p))
        ++p;
    // Steps past the new terminator so the next call starts on the following field. At the end of
    // the line the cursor stays on the '\0', and the next call returns null.
    if (*p != '\0')
        *p++ = '\0';
    *cursor = p;
    return start;
}

int checkModified()
{
    return setLastModifiedTime4RegHostsCache(regHostsCachePath_());
}

// Filled by position, so the order here must follow the members of nsRegHostsOps.
const nsRegHostsOps ops = {initRegHostsCache_, checkModified, getNiFromRegHostsCacheFileBySockaddr,
                           freeRegHostsCache_};

} // namespace

const char* regHostsCachePath_()
{
    if (pathBuf[0] != '\0')
        return pathBuf;
    const nsInstance& ns = base();
    // Only the work directory itself has to exist; the folders below it are not checked. If this
    // path is too long for the buffer, the hosts directory gets its turn.
    if (ns.workDir != nullptr && ns.clusterName != nullptr && isDirectory(ns.workDir) &&
        formatPath("%s/%s/vak/reghostscache", ns.workDir, ns.clusterName))
        return pathBuf;
    if (ns.hostsDir != nullptr && formatPath("%s/../reghostscache", ns.hostsDir, nullptr))
        return pathBuf;
    return nullptr;
}

void initRegHostsCache_()
{
    if (tableCreated)
        return;
    if (h_initTab_(&table, regHostsBuckets) == 0)
        tableCreated = true;
}

int setLastModifiedTime4RegHostsCache(const char* path)
{
    if (path == nullptr)
        return 0;
    struct stat st {};
    if (stat(path, &st) != 0)
        return 0;
    // An equal time counts as unchanged, and so does an older one, for example after an older copy
    // of the file was put back.
    if (static_cast<int64_t>(st.st_mtime) <= lastLoadTime)
        return 0;
    lastLoadTime = static_cast<int64_t>(st.st_mtime);
    loadRegHostsCacheFile(path);
    if (nsi::trace(base())) {
        char when[64] = "";
        time_t t = st.st_mtime;
        // ctime_r ends its text with a newline, which would break the log line in two.
        if (ctime_r(&t, when) != nullptr)
            when[std::strcspn(when, "\n")] = '\0';
        nsi::nsLogf(base(), LOG_DEBUG, "%s: File <%s> is updated at <%s>", "setLastModifiedTime4RegHostsCache",
                    path, when);
    }
    return 1;
}

void loadRegHostsCacheFile(const char* path)
{
    static const char fname[] = "loadRegHostsCacheFile";
    initRegHostsCache_();
    if (path == nullptr)
        return;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        if (nsi::trace(base()))
            nsi::nsLogf(base(), LOG_DEBUG, "%s: %s(%s) failed, %s.", fname, "fopen", path, std::strerror(errno));
        return;
    }
    char line[regHostsLineMax];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // Cutting at '#' as well as at the newline leaves a pure comment line without a name, and
        // it is skipped like a blank one.
        line[std::strcspn(line, "\n#")] = '\0';
        char* cursor = line;
        char* name = nextField(&cursor);
        if (name == nullptr)
            continue;
        // Fields after the address are ignored.
        char* addr = nextField(&cursor);
        if (addr == nullptr) {
            if (nsi::trace(base()))
                nsi::nsLogf(base(), LOG_DEBUG, "%s: Bad record at line for host <%s>, ignored", fname, name);
            continue;
        }
        putRegHostsCacheEntry_(name, addr);
    }
    std::fclose(f);
}

void putRegHostsCacheEntry_(const char* name, const char* addr)
{
    initRegHostsCache_();
    if (!tableCreated || name == nullptr || addr == nullptr)
        return;
    int isNew = 0;
    // A name already in the table gives back its entry, so when a file lists a name twice the
    // later line decides.
    hEnt* ent = h_addEnt_(&table, name, &isNew);
    if (ent == nullptr)
        return;
    if (ent->hData != nullptr && std::strcmp(static_cast<const char*>(ent->hData), addr) == 0)
        return;
    // Copied before the old value is freed: without memory a known host keeps its old address,
    // while an entry that has no address yet is taken out again.
    char* copy = strdup(addr);
    if (copy == nullptr) {
        if (ent->hData == nullptr)
            h_rmEnt_(&table, ent);
        return;
    }
    std::free(ent->hData);
    ent->hData = copy;
}

int dumpRegHostsCacheFile()
{
    static const char fname[] = "dumpRegHostsCacheFile";
    const char* path = regHostsCachePath_();
    if (path == nullptr)
        return -1;
    win::DWORD rc = win::ERROR_NOT_ENOUGH_MEMORY;
    try {
        // The whole text is built before anything is written. Without a table it stays empty.
        std::string text;
        if (tableCreated) {
            hWalk walk;
            for (hEnt* ent = h_firstEnt_(&table, &walk); ent != nullptr; ent = h_nextEnt_(&walk)) {
                if (ent->hData == nullptr)
                    continue;
                text += ent->keyname;
                text += '\t';
                text += static_cast<const char*>(ent->hData);
                text += '\n';
            }
        }
        // Inside the try block with the string building, so an exception such as bad_alloc ends as
        // -1 and does not reach the caller.
        rc = win::writeStateFile(path, text, 0644);
    } catch (...) {
        rc = win::ERROR_NOT_ENOUGH_MEMORY;
    }
    if (rc != win::ERROR_SUCCESS) {
        if (nsi::trace(base()))
            nsi::nsLogf(base(), LOG_DEBUG, "%s: %s(%s) failed, %s.", fname, "fopen", path,
                        sysErrorText_(static_cast<int>(rc)));
        return -1;
    }
    return 0;
}

int getNiFromRegHostsCacheFileBySockaddr(const sockaddr* sa, char* buf, int size)
{
    if (nsi::trace(base())) {
        char withPort[80];
        const char* at = sa != nullptr ? sockaddr_ntop(sa, withPort, sizeof withPort, 1) : nullptr;
        nsi::nsLogf(base(), LOG_DEBUG, "%s: entering... for <%s>", "getNiFromRegHostsCacheFileBySockaddr",
                    at != nullptr ? at : "unknown");
    }
    if (sa == nullptr || buf == nullptr || size < 1 || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6))
        return -1;
    char text[46];
    // The text is made without the port, since the file holds bare addresses.
    if (sockaddr_ntop(sa, text, sizeof text, 0) == nullptr || !tableCreated)
        return -1;
    hWalk walk;
    // The table is keyed by name, so finding an address means walking it. The comparison is by
    // text: an IPv6 address spelled differently in the file, say "0:0:0:0:0:0:0:1" for "::1", does
    // not match. With several names for one address, the first in walk order is given.
    for (hEnt* ent = h_firstEnt_(&table, &walk); ent != nullptr; ent = h_nextEnt_(&walk)) {
        if (ent->hData != nullptr && std::strcmp(static_cast<const char*>(ent->hData), text) == 0) {
            std::snprintf(buf, static_cast<size_t>(size), "%s", ent->keyname);
            return 0;
        }
    }
    return -1;
}

void freeRegHostsCache_()
{
    if (tableCreated)
        h_freeTab_(&table, nullptr);
    tableCreated = false;
    // Must go back to 0 together with the table; otherwise the next check would see an unchanged
    // time and leave the new table empty.
    lastLoadTime = 0;
}

const nsRegHostsOps* regHostsCacheOps_()
{
    return &ops;
}

void resetRegHostsCache_()
{
    freeRegHostsCache_();
    // Lets the next call work out the path from the settings as they are then.
    pathBuf[0] = '\0';
}
