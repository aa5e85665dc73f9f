// Event-log stand-in: one appended text line per report.
#include "win/eventlog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

#include "win/lasterror.h"
#include "win/root.h"
#include "win/statefile.h"

namespace win {

namespace {

// Hands out event-source handles and appends the events reported through them to
// eventlog/Application.log. A handle is the address of a heap object and counts as valid only
// while that address is in a mutex-guarded set, so a source must be registered before it reports.
// ReportEventA copies the source name, checks its arguments and builds the whole line in memory
// before it opens the log, so a report with bad arguments writes nothing.
constexpr size_t maxLineBytes = 64u * 1024;   // a longer report is refused

struct EventSource {
    std::string name;
};

std::mutex sourceLock;
std::set<EventSource*> liveSources;

// The handle is compared as a bare address before it is dereferenced, so a null or already freed
// one just gives false. The name is copied under the lock because another thread may deregister
// the source right afterwards.
bool lookupSource(HANDLE h, std::string& name)
{
    std::lock_guard<std::mutex> guard(sourceLock);
    auto* s = static_cast<EventSource*>(h);
    if (liveSources.count(s) == 0)
        return false;
    name = s->name;
    return true;
}

// Matches exact values only: a combination such as 0x0003 gives null, which ReportEventA turns
// into ERROR_INVALID_PARAMETER.
const char* typeName(WORD type)
{
    switch (type) {
    case EVENTLOG_SUCCESS: return "success";
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_INFORMATION_TYPE: return "information";
    case EVENTLOG_AUDIT_SUCCESS: return "audit-success";
    case EVENTLOG_AUDIT_FAILURE: return "audit-failure";
    default: return nullptr;
    }
}

// Appends `text` so that it stays inside its field: tab, line ends and the
// backslash are escaped, other control characters become \xHH; a '"' is data.
void putField(std::string& out, const char* text)
{
    appendEscapedText(out, text, false);
}

BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE_;
}

} // namespace

HANDLE RegisterEventSourceA(LPCSTR serverName, LPCSTR sourceName)
{
    if (serverName != nullptr && serverName[0] != '\0' && std::strcmp(serverName, ".") != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (sourceName == nullptr || sourceName[0] == '\0' || std::strlen(sourceName) > 255) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        auto s = std::make_unique<EventSource>(EventSource{sourceName});
        std::lock_guard<std::mutex> guard(sourceLock);
        // The set takes the address while the unique_ptr still owns the object, so an insert that
        // throws leaks nothing.
        liveSources.insert(s.get());
        return s.release();
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid,
                  WORD numStrings, DWORD dataSize, LPCSTR* strings, void* rawData)
{
    (void)category;
    (void)userSid;
    (void)dataSize;
    (void)rawData;
    try {
        std::string source;
        if (!lookupSource(eventLog, source))
            return fail(ERROR_INVALID_HANDLE);
        const char* kind = typeName(type);
        if (kind == nullptr || (numStrings != 0 && strings == nullptr))
            return fail(ERROR_INVALID_PARAMETER);

        char stamp[32];
        time_t now = ::time(nullptr);
        struct tm tmv;
        if (::gmtime_r(&now, &tmv) == nullptr ||
            ::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tmv) == 0)
            return fail(ERROR_GEN_FAILURE);
        char id[16];
        std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(eventId));

        std::string line = stamp;
        line += '\t';
        putField(line, source.c_str());
        line += '\t';
        line += kind;
        line += '\t';
        line += id;
        line += '\t';
        // A null string adds no text but keeps its blank, so "a", null, "b" becomes "a", two
        // blanks and "b". With no strings the last field is empty, but its tab is still there.
        for (WORD i = 0; i < numStrings; ++i) {
            if (i != 0)
                line += ' ';
            if (strings[i] != nullptr)
                putField(line, strings[i]);
            if (line.size() > maxLineBytes)
                return fail(ERROR_INVALID_PARAMETER);
        }
        line += '\n';

        if (DWORD rc = ensureStateDir("eventlog"); rc != ERROR_SUCCESS)
            return fail(rc);
        std::string path = statePath("eventlog/Application.log");
        // The log may be written by a privileged daemon: never follow a symlink
        // planted at its place, and append only to a regular file.
        DWORD err = ERROR_SUCCESS;
        // O_APPEND puts each write at the current end of the file; O_NONBLOCK keeps the open from
        // waiting if a FIFO stands there.
        int fd = openStateFile(path, O_WRONLY | O_APPEND | O_NONBLOCK, &err);
        if (fd < 0)
            return fail(err);
        // One write per line: appends of one line by several processes do not mix.
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // Saved before close, which may change errno; a write that returns 0 sets no
                // errno, so EIO is used.
                int err = n < 0 ? errno : EIO;
                ::close(fd);
                return fail(errnoToWinError(err));
            }
            done += static_cast<size_t>(n);
        }
        // Close can deliver a delayed write error, so the report may still fail here after every
        // byte was accepted.
        if (::close(fd) != 0)
            return fail(errnoToWinError(errno));
        return TRUE_;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL DeregisterEventSource(HANDLE eventLog)
{
    auto* s = static_cast<EventSource*>(eventLog);
    {
        std::lock_guard<std::mutex> guard(sourceLock);
        // The erase decides who frees the object: a second call with the same handle finds no
        // entry and never reaches the delete.
        if (liveSources.erase(s) == 0)
            return fail(ERROR_INVALID_HANDLE);
    }
    delete s;
    return TRUE_;
}

} // namespace win
