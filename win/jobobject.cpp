// Job objects as record files under the state root.
#include "win/jobobject.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sys/file.h>
#include <unistd.h>
#include "win/createprocess.h"
#include "win/lasterror.h"
#include "win/procscan.h"
#include "win/process.h"
#include "win/root.h"
#include "win/statefile.h"

namespace win {

namespace {

// Applied both when a record is parsed and when a process is added, so an assignment does not
// write a list that the next load would refuse.
constexpr size_t maxAssigned = 65536;

// The handle holds only the record's path. Each operation loads the file again, so handles in
// different processes see the same job, and nothing read earlier may be reused across calls.
struct jobObject : kernelObject {
    std::string path;
    explicit jobObject(std::string p) : path(std::move(p)) {}
    int waitFd() override { return -1; }
    bool tryAcquire() override { return false; }
};

// Guards figuresFixed and fixedFigures together; a query copies both under one hold so that the
// flag matches the values.
std::mutex figuresLock;
bool figuresFixed = false;
jobObjectFigures fixedFigures{};

BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE_;
}

// The record path of a job-object name, or empty with the last error.
std::string recordPath(LPCSTR name)
{
    if (name == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return {};
    }
    std::string n(name);
    static const char global[] = "Global\\";
    // "Global\X" and "X" must reach the same record. The array's size counts the terminating zero,
    // so 8 - 1 = 7 characters are removed.
    if (n.rfind(global, 0) == 0)
        n.erase(0, sizeof global - 1);
    // Tested after the prefix is gone, so "Global\a\b" is refused for its remaining backslash. The
    // name becomes a file name under jobs/: a separator or ".." would lead out of that directory,
    // and 200 characters leave room for the ".lock" suffix.
    if (n.empty() || n == "." || n == ".." || n.size() > 200 || n.find_first_of("/\\") != std::string::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return {};
    }
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    for (char c : n)
        if (static_cast<unsigned char>(c) < 0x20) {
            SetLastError(ERROR_INVALID_NAME);
            return {};
        }
    return statePath(("jobs/" + n).c_str());
}

// Holds the record's lock file for a load-modify-save.
struct recordLock {
    int fd = -1;
    explicit recordLock(const std::string& path)
    {
        DWORD err = 0;
        fd = openStateFile(path + ".lock", O_RDWR | O_CREAT, &err);
        // A signal can interrupt the wait for another holder, so EINTR starts the wait again.
        if (fd >= 0)
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    // Closing the descriptor gives up the flock, so the early returns of the callers need no
    // unlock of their own.
    ~recordLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads the record; false with the last error (2 when there is none).
bool loadRecord(const std::string& path, jobRecord* rec)
{
    DWORD err = 0;
    int fd = openStateFile(path, O_RDONLY, &err);
    if (fd < 0) {
        SetLastError(err);
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        try {
            text.append(buf, static_cast<size_t>(n));
        } catch (const std::bad_alloc&) {
            ::close(fd);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        // Bounds the memory a damaged file can take. A full record stays below it: the longest pid
        // line is 36 bytes with its newline, and 65536 of them make 2359296 bytes.
        if (text.size() > 4 * 1024 * 1024)
            break;
    }
    ::close(fd);
    if (!parseJobRecord_(text, rec)) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    return true;
}

bool recordExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The members of a record: its assigned processes still in /proc and their descendants.
std::vector<procSample> membersOf(const jobRecord& rec)
{
    // Both steps below work on this one scan, so the assigned processes and their descendants come
    // from the same list.
    std::vector<procSample> all = scanProcesses_(true);
    std::set<DWORD> in;
    std::vector<procSample> members;
    for (const auto& p : all)
        for (const auto& a : rec.assigned)
            if (a.pid == p.pid && a.startTime == p.startTime)
                in.insert(p.pid);
    // Descendants: a parent's id is lower than its child's unless ids wrapped, so
    // a few passes over the list settle the set.
    for (bool grew = true; grew;) {
        // Repeats until a pass adds nothing. With 100 assigned, 200 its child and 150 a child of
        // 200, a list ordered by id adds 200 in the first pass, 150 in the second, and the third
        // ends the loop.
        grew = false;
        for (const auto& p : all)
            if (in.count(p.pid) == 0 && in.count(p.ppid) != 0) {
                in.insert(p.pid);
                grew = true;
            }
    }
    for (auto& p : all)
        if (in.count(p.pid) != 0)
            members.push_back(std::move(p));
    return members;
}

// Goes from a handle to the current members: path, record, process scan. The optional `rec` hands
// back the very record the members were computed from, so a query needs no second load.
bool jobMembers(HANDLE job, std::vector<procSample>* out, jobRecord* rec = nullptr)
{
    auto j = lookupHandleAs_<jobObject>(job);
    if (!j)
        return false;
    jobRecord r;
    if (!loadRecord(j->path, &r))
        return false;
    try {
        *out = membersOf(r);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (rec != nullptr)
        *rec = std::move(r);
    return true;
}

// Does not look at the file, so a malformed record shows up only at the first operation that loads
// it.
HANDLE openRecord(const std::string& path)
{
    try {
        return insertHandle_(std::make_shared<jobObject>(path));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

} // namespace

// Fills a local record and moves it out at the end, so `*out` is untouched on failure. A line that
// is neither blank, a comment, a pid nor a limits line makes the whole text malformed.
bool parseJobRecord_(std::string_view text, jobRecord* out)
{
    jobRecord rec;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        // The last line may lack its newline; the position then moves to the end of the text and
        // the loop stops.
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        unsigned long pid = 0;
        unsigned long long start = 0, flags = 0;
        int used = 0;
        // %n is not counted in sscanf's result, and its value must equal the line length to rule
        // out trailing text: "pid 12 345x" converts two numbers but stops at 10 of 11 characters.
        if (std::sscanf(line.c_str(), "pid %lu %llu%n", &pid, &start, &used) == 2 &&
            static_cast<size_t>(used) == line.size()) {
            if (pid == 0 || pid > 0x7FFFFFFFul || rec.assigned.size() >= maxAssigned)
                return false;
            rec.assigned.push_back(jobRecordEntry{static_cast<DWORD>(pid), start});
        } else if (std::sscanf(line.c_str(), "limits 0x%llx%n", &flags, &used) == 1 &&
                   static_cast<size_t>(used) == line.size()) {
            // Read as 64 bits so that an oversized value is refused instead of cut: 0x100000800
            // would otherwise pass as 0x800.
            if (flags > 0xFFFFFFFFull)
                return false;
            rec.limitFlags = static_cast<DWORD>(flags);
        } else {
            return false;
        }
    }
    *out = std::move(rec);
    return true;
}

// The counterpart of parseJobRecord_: the two formats must change together, or records already
// written stop loading. An empty record still gets its "limits 0x0" line.
std::string formatJobRecord_(const jobRecord& rec)
{
    std::string text = "# job object\n";
    char line[96];
    std::snprintf(line, sizeof line, "limits 0x%x\n", rec.limitFlags);
    text += line;
    for (const auto& a : rec.assigned) {
        std::snprintf(line, sizeof line, "pid %u %llu\n", a.pid, static_cast<unsigned long long>(a.startTime));
        text += line;
    }
    return text;
}

HANDLE CreateJobObjectA(const SECURITY_ATTRIBUTES*, LPCSTR name)
{
    std::string path = recordPath(name);
    if (path.empty())
        return nullptr;
    // Comes before the lock, because the lock file lives in the same directory as the record.
    DWORD err = ensureStateDir("jobs");
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return nullptr;
    }
    bool existed;
    {
        // The existence test and the first write share one hold. Otherwise a second creator could
        // find no record, then replace one that already has processes assigned with an empty one.
        recordLock lock(path);
        existed = recordExists(path);
        if (!existed) {
            err = writeStateFile(path, formatJobRecord_(jobRecord{}));
            if (err != ERROR_SUCCESS) {
                SetLastError(err);
                return nullptr;
            }
        }
    }
    HANDLE h = openRecord(path);
    if (h != nullptr)
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenJobObjectA(DWORD, BOOL, LPCSTR name)
{
    std::string path = recordPath(name);
    if (path.empty())
        return nullptr;
    // openRecord accepts any path, so a missing job has to be caught here.
    if (!recordExists(path)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return openRecord(path);
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process)
{
    auto j = lookupHandleAs_<jobObject>(job);
    if (!j)
        return FALSE_;
    const DWORD pid = process == GetCurrentProcess() ? GetCurrentProcessId() : GetProcessId(process);
    if (pid == 0)
        return FALSE_;
    // An ended process cannot be added. The start time of this sample is stored with the id and
    // identifies the process from here on.
    procSample s;
    if (!readProcSample_(pid, &s, false) || s.state == 'Z')
        return fail(ERROR_ACCESS_DENIED);
    // Held until the function returns, so that two assignments at once cannot each load the old
    // list and lose the other's entry.
    recordLock lock(j->path);
    jobRecord rec;
    if (!loadRecord(j->path, &rec))
        return FALSE_;
    // Assigning the same process twice succeeds without rewriting the record.
    for (const auto& a : rec.assigned)
        if (a.pid == pid && a.startTime == s.startTime)
            return TRUE_;
    if (rec.assigned.size() >= maxAssigned)
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    try {
        // Entries of processes that have gone are dropped on the way.
        std::vector<jobRecordEntry> kept;
        for (const auto& a : rec.assigned) {
            procSample o;
            // The start time has to match too: an entry {500, 1000} is dropped when id 500 now
            // belongs to a process started at 9000.
            if (readProcSample_(a.pid, &o, false) && o.startTime == a.startTime)
                kept.push_back(a);
        }
        kept.push_back(jobRecordEntry{pid, s.startTime});
        rec.assigned = std::move(kept);
        DWORD err = writeStateFile(j->path, formatJobRecord_(rec));
        if (err != ERROR_SUCCESS)
            return fail(err);
    } catch (const std::bad_alloc&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return TRUE_;
}

BOOL QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, void* info, DWORD length, DWORD* returned)
{
    if (returned != nullptr)
        *returned = 0;
    if (info == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    std::vector<procSample> members;
    jobRecord rec;
    // Runs before the class is looked at, so a bad handle or record is reported ahead of an
    // unknown class or a short block.
    if (!jobMembers(job, &members, &rec))
        return FALSE_;
    jobObjectFigures fixed{};
    bool isFixed;
    {
        std::lock_guard<std::mutex> g(figuresLock);
        isFixed = figuresFixed;
        fixed = fixedFigures;
    }
    switch (infoClass) {
    case JobObjectBasicAccountingInformation: {
        if (length < sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION))
            return fail(ERROR_BAD_LENGTH);
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION a{};
        for (const auto& m : members) {
            // cutime and cstime cover only children already waited for. A child still in /proc is
            // counted through its own entry, so its time is not added twice.
            a.TotalUserTime += static_cast<int64_t>(m.utime + m.cutime);
            a.TotalKernelTime += static_cast<int64_t>(m.stime + m.cstime);
            // An ended, unreaped member adds to the times and to TotalProcesses, but not to
            // ActiveProcesses.
            if (m.state != 'Z')
                ++a.ActiveProcesses;
        }
        if (isFixed) {
            a.TotalUserTime = fixed.userTime;
            a.TotalKernelTime = fixed.kernelTime;
        }
        // No separate period is kept, so the period times repeat the totals, fixed figures
        // included.
        a.ThisPeriodTotalUserTime = a.TotalUserTime;
        a.ThisPeriodTotalKernelTime = a.TotalKernelTime;
        a.TotalProcesses = static_cast<DWORD>(members.size());
        std::memcpy(info, &a, sizeof a);
        if (returned != nullptr)
            *returned = sizeof a;
        return TRUE_;
    }
    case JobObjectBasicProcessIdList: {
        if (length < 8)
            return fail(ERROR_BAD_LENGTH);
        // A block of 20 bytes has room for (20 - 8) / 4 = 3 ids. With 5 members it receives the
        // counts 5 and 3 and three ids, `returned` is 20, and the call gives FALSE with 234.
        const DWORD room = (length - 8) / 4;
        const DWORD count = static_cast<DWORD>(members.size());
        const DWORD listed = count < room ? count : room;
        auto* out = static_cast<BYTE*>(info);
        std::memcpy(out, &count, 4);
        std::memcpy(out + 4, &listed, 4);
        for (DWORD i = 0; i < listed; ++i)
            std::memcpy(out + 8 + 4 * i, &members[i].pid, 4);
        if (returned != nullptr)
            *returned = 8 + 4 * listed;
        return listed < count ? fail(ERROR_MORE_DATA) : TRUE_;
    }
    case JobObjectExtendedLimitInformation: {
        if (length < sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION))
            return fail(ERROR_BAD_LENGTH);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION x{};
        x.BasicLimitInformation.LimitFlags = rec.limitFlags;
        for (const auto& m : members) {
            // Adds up each member's own peak. The peaks need not coincide, so the sum can exceed
            // what the job used at any one moment.
            x.PeakJobMemoryUsed += m.peakRssBytes;
            if (m.peakRssBytes > x.PeakProcessMemoryUsed)
                x.PeakProcessMemoryUsed = m.peakRssBytes;
        }
        if (isFixed)
            x.PeakJobMemoryUsed = fixed.peakJobMemory;
        std::memcpy(info, &x, sizeof x);
        if (returned != nullptr)
            *returned = sizeof x;
        return TRUE_;
    }
    }
    return fail(ERROR_INVALID_PARAMETER);
}

BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, const void* info, DWORD length)
{
    auto j = lookupHandleAs_<jobObject>(job);
    if (!j)
        return FALSE_;
    if (infoClass != JobObjectExtendedLimitInformation)
        return fail(ERROR_NOT_SUPPORTED);
    if (info == nullptr || length < sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION))
        return fail(ERROR_BAD_LENGTH);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION x;
    std::memcpy(&x, info, sizeof x);
    const DWORD flags = x.BasicLimitInformation.LimitFlags;
    // Any other limit is refused rather than stored. The structure's remaining fields are not
    // looked at.
    if ((flags & ~(JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK)) != 0)
        return fail(ERROR_NOT_SUPPORTED);
    recordLock lock(j->path);
    jobRecord rec;
    if (!loadRecord(j->path, &rec))
        return FALSE_;
    // Only the flags change; the assigned processes just loaded are written back with them, which
    // is why the lock spans load and save.
    rec.limitFlags = flags;
    DWORD err;
    try {
        err = writeStateFile(j->path, formatJobRecord_(rec));
    } catch (const std::bad_alloc&) {
        err = ERROR_NOT_ENOUGH_MEMORY;
    }
    return err == ERROR_SUCCESS ? TRUE_ : fail(err);
}

BOOL TerminateJobObject(HANDLE job, unsigned exitCode)
{
    std::vector<procSample> members;
    if (!jobMembers(job, &members))
        return FALSE_;
    for (const auto& m : members) {
        // The caller is passed over even when it is a member: ending it here would leave the rest
        // of the list running.
        if (m.state == 'Z' || m.pid == GetCurrentProcessId())
            continue;
        HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE_, m.pid);
        // A member that cannot be opened, for instance because it has just ended, is skipped and
        // does not fail the call.
        if (h == nullptr)
            continue;
        TerminateProcess(h, exitCode);
        CloseHandle(h);
    }
    return TRUE_;
}

BOOL IsProcessInJob(HANDLE process, HANDLE job, BOOL* result)
{
    // A null job is reported first, so with both pointers null the error is 50.
    if (result == nullptr || job == nullptr)
        return fail(job == nullptr ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    const DWORD pid = process == GetCurrentProcess() ? GetCurrentProcessId() : GetProcessId(process);
    if (pid == 0)
        return FALSE_;
    std::vector<procSample> members;
    if (!jobMembers(job, &members))
        return FALSE_;
    *result = FALSE_;
    // The id alone is enough here, since membersOf has already compared start times for the
    // assigned processes.
    for (const auto& m : members)
        if (m.pid == pid)
            *result = TRUE_;
    return TRUE_;
}

void setJobObjectFiguresForTest_(const jobObjectFigures* figures)
{
    std::lock_guard<std::mutex> g(figuresLock);
    // Null only clears the flag; the old figures stay in place but are not used while it is false.
    figuresFixed = figures != nullptr;
    if (figures != nullptr)
        fixedFigures = *figures;
}

} // namespace win
