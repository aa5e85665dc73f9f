// Service database files: definition and state readers and writers.
#include "win/svcdb.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "win/lasterror.h"
#include "win/root.h"
#include "win/statefile.h"

namespace win {

namespace {

// An array and not a pointer, so that sizeof gives its length: 9 with the NUL, 8 characters.
const char definitionSuffix[] = ".service";

// A carriage return is removed at the end alone, which lets files with CRLF line ends parse. The
// result points into the caller's text.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// One "key=value" line of a service file. A value starting with '"' is a quoted
// text with escapes, which must end the line; any other value is taken as it
// stands, without its surrounding blanks. Returns false for a malformed line;
// *skip is set for blank and comment lines.
bool splitLine(std::string_view line, std::string* key, std::string* value, bool* skip)
{
    line = trim(line);
    *skip = line.empty() || line.front() == '#';
    if (*skip)
        return true;
    // The first '=' divides the line, so a value may hold more of them: arg=a=b gives the key
    // "arg" and the value "a=b".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    *key = std::string(trim(line.substr(0, eq)));
    std::string_view v = trim(line.substr(eq + 1));
    if (!v.empty() && v.front() == '"') {
        size_t pos = 1;
        value->clear();
        // `pos` starts behind the opening quote and ends behind the closing one. For "a"b it stops
        // at 3 of 4 characters, so the line is refused.
        if (!readEscapedText(v, &pos, '"', value) || pos != v.size())
            return false;
    } else {
        *value = std::string(v);
    }
    return !key->empty();
}

// Calls fn(key, value) for each line of `text`; false at the first bad line or
// when fn refuses.
template <class F>
bool eachLine(std::string_view text, F fn)
{
    if (text.find('\0') != std::string_view::npos)
        return false;
    size_t start = 0;
    // The `<=` lets the empty rest after a final line end through as a blank line, which is
    // skipped. The loop ends because the last line sets `start` to one past the size.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string key, value;
        bool skip = false;
        if (!splitLine(text.substr(start, end - start), &key, &value, &skip))
            return false;
        if (!skip && !fn(key, value))
            return false;
        start = end + 1;
    }
    return true;
}

// A decimal number of at most `max`.
bool number(const std::string& s, uint64_t max, uint64_t* out)
{
    // UINT64_MAX has 20 digits. Longer texts are refused even when they begin with zeros.
    if (s.empty() || s.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests v * 10 + d against `max` without overflowing. For max 4294967295 and v 429496729,
        // the digit 5 gives the limit 429496729 and passes, while 6 gives 429496728 and is
        // refused.
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

bool dword(const std::string& s, DWORD* out)
{
    uint64_t v;
    if (!number(s, 0xFFFFFFFFu, &v))
        return false;
    *out = static_cast<DWORD>(v);
    return true;
}

// Writes the quoted form splitLine reads back. The quotes preserve blanks at the ends of the
// value, and the escapes keep a line end inside it from splitting the line.
void putQuoted(std::string& out, const char* key, const std::string& value)
{
    out += key;
    out += "=\"";
    appendEscapedText(out, value, true);
    out += "\"\n";
}

} // namespace

DWORD parseServiceDefinition_(std::string_view text, serviceDefinition* out)
{
    // Filled locally and moved out at the end, so a refused text leaves *out as it was.
    serviceDefinition d;
    bool haveImage = false;
    bool ok = eachLine(text, [&](const std::string& key, const std::string& value) {
        if (key == "image" && !haveImage) {
            haveImage = true;
            d.image = value;
            return true;
        }
        if (key == "arg" && d.args.size() < serviceArgLimit) {
            d.args.push_back(value);
            return true;
        }
        // Reached for an unknown key, a second image or one argument too many; the whole
        // definition is then refused.
        return false;
    });
    if (!ok)
        return ERROR_INVALID_DATA;
    *out = std::move(d);
    return ERROR_SUCCESS;
}

// Keys may come in any order. A missing one keeps its default, a repeated number takes the last
// value, and repeated arg lines add up in file order. An unknown key refuses the whole text.
DWORD parseServiceState_(std::string_view text, serviceState* out)
{
    serviceState st;
    bool ok = eachLine(text, [&](const std::string& key, const std::string& value) {
        if (key == "arg") {
            if (st.args.size() >= serviceArgLimit)
                return false;
            st.args.push_back(value);
            return true;
        }
        if (key == "state")
            return dword(value, &st.state) && st.state >= 1 && st.state <= 7;
        if (key == "pid") {
            uint64_t v;
            // The limit is the largest int32_t, so the cast below cannot change the value.
            if (!number(value, 0x7FFFFFFF, &v))
                return false;
            st.pid = static_cast<int32_t>(v);
            return true;
        }
        if (key == "starttime")
            return number(value, UINT64_MAX, &st.startTime);
        if (key == "controls")
            return dword(value, &st.controls);
        if (key == "win32exit")
            return dword(value, &st.win32Exit);
        if (key == "specificexit")
            return dword(value, &st.specificExit);
        if (key == "checkpoint")
            return dword(value, &st.checkPoint);
        if (key == "waithint")
            return dword(value, &st.waitHint);
        if (key == "reports")
            return dword(value, &st.reports);
        return false;
    });
    if (!ok)
        return ERROR_INVALID_DATA;
    *out = std::move(st);
    return ERROR_SUCCESS;
}

std::string formatServiceState_(const serviceState& st)
{
    // The numeric lines need at most 190 characters, even with the longest numbers. The arguments
    // have no such bound and are appended to the string instead.
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "state=%u\npid=%d\nstarttime=%llu\ncontrols=%u\nwin32exit=%u\nspecificexit=%u\n"
                  "checkpoint=%u\nwaithint=%u\nreports=%u\n",
                  st.state, st.pid, static_cast<unsigned long long>(st.startTime), st.controls,
                  st.win32Exit, st.specificExit, st.checkPoint, st.waitHint, st.reports);
    std::string out = buf;
    for (const auto& a : st.args)
        putQuoted(out, "arg", a);
    return out;
}

// The name becomes one component of a path, so separators and the two dot names are refused;
// otherwise it could lead out of the database directory. Bytes from 0x80 up are allowed.
bool plainServiceName_(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        return false;
    for (char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

// A null host means this machine and gives "services"; the host "pc" gives "hosts/pc/services". An
// empty host is an invalid name, not the local machine.
std::string serviceDirOf_(const char* host, DWORD* err)
{
    *err = ERROR_SUCCESS;
    if (host == nullptr)
        return "services";
    std::string h(host);
    if (!plainServiceName_(h)) {
        *err = ERROR_INVALID_NAME;
        return {};
    }
    return "hosts/" + h + "/services";
}

// Searches the directory instead of opening a file by name, because the match ignores case. A
// directory that cannot be opened counts as holding no such service.
DWORD findService_(const std::string& dir, const char* name, std::string* canonical)
{
    if (name == nullptr || !plainServiceName_(name))
        return ERROR_INVALID_NAME;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return ERROR_SERVICE_DOES_NOT_EXIST;
    const size_t nameLen = std::strlen(name);
    const size_t suffixLen = sizeof definitionSuffix - 1;
    DWORD rc = ERROR_SERVICE_DOES_NOT_EXIST;
    while (dirent* e = ::readdir(d)) {
        size_t len = std::strlen(e->d_name);
        // With the lengths equal, `d_name + nameLen` is sure to lie inside the entry. The suffix
        // must match exactly; the case is ignored just for the name.
        if (len != nameLen + suffixLen || std::strcmp(e->d_name + nameLen, definitionSuffix) != 0)
            continue;
        if (::strncasecmp(e->d_name, name, nameLen) != 0)
            continue;
        canonical->assign(e->d_name, nameLen);
        rc = ERROR_SUCCESS;
        break;
    }
    ::closedir(d);
    return rc;
}

DWORD readServiceFile_(const std::string& path, std::string* text)
{
    // With O_NOFOLLOW, a symbolic link as the last path component fails with ELOOP, reported as
    // access denied.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ELOOP ? ERROR_ACCESS_DENIED : errnoToWinError(errno);
    struct stat st;
    // Checks the open descriptor and not the path, so the file checked is the file read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return errnoToWinError(e);
        }
        if (n == 0)
            break;
        // Tested before the append, so the text in memory stays within the limit even if the file
        // grows while it is read.
        if (out.size() + static_cast<size_t>(n) > serviceFileLimit) {
            ::close(fd);
            return ERROR_INVALID_DATA;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    *text = std::move(out);
    return ERROR_SUCCESS;
}

DWORD readServiceState_(const std::string& path, serviceState* out)
{
    std::string text;
    DWORD rc = readServiceFile_(path, &text);
    // No state file yet is not an error: the service gets the default state.
    if (rc == ERROR_FILE_NOT_FOUND) {
        *out = serviceState{};
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS)
        return rc;
    return parseServiceState_(text, out);
}

// A caller that changes an existing state should hold the serviceLock from its read to this write,
// as SetServiceStatus does; the replacement alone does not prevent lost updates.
DWORD writeServiceState_(const std::string& path, const serviceState& st)
{
    return writeStateFile(path, formatServiceState_(st));
}

// Waits until the lock is free. Failure is kept in `err_`, so callers must check error() before
// relying on the lock. It needs a file of its own, because writeStateFile puts a new file in place
// of the state file and a lock on the old one would exclude nobody.
serviceLock::serviceLock(const std::string& path)
{
    fd_ = openStateFile(path, O_RDWR, &err_);
    if (fd_ < 0)
        return;
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        err_ = errnoToWinError(errno);
        ::close(fd_);
        fd_ = -1;
    }
}

// Closing the descriptor releases the lock; the lock file itself stays.
serviceLock::~serviceLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool processStartTime_(int32_t pid, uint64_t* startTime)
{
    if (pid <= 0)
        return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[1024];
    ssize_t n;
    do {
        // Leaves one byte for the NUL that the string functions below depend on.
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // The command name in parentheses may hold anything; the fields after the
    // last ')' are: state (3), ..., starttime (22).
    char* p = std::strrchr(buf, ')');
    if (p == nullptr || p[1] != ' ')
        return false;
    p += 2;
    // A zombie or dead process still has a stat entry but no longer runs, so it counts as absent.
    if (*p == 'Z' || *p == 'X' || *p == 'x')
        return false;
    // Steps over 19 blanks, from field 3 to the start of field 22.
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr)
            return false;
        ++p;
    }
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p)
        return false;
    *startTime = v;
    return true;
}

// A pid can be reused by a later process, so the recorded start time must match too. A start time
// of 0 means none is recorded, and the pid alone decides.
bool serviceProcessAlive_(const serviceState& st)
{
    uint64_t t = 0;
    if (!processStartTime_(st.pid, &t))
        return false;
    return st.startTime == 0 || st.startTime == t;
}

} // namespace win
