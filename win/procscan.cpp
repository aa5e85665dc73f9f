// /proc readers shared by the toolhelp, job-object and job-monitoring stand-ins.
#include "win/procscan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <new>
#include <unistd.h>

namespace win {

namespace {

// Turns the text files of /proc into procSample records and keeps samples handed to it in a
// bounded map. readProcSample_ builds one record from stat, status and task, and scanProcesses_
// calls it for each numeric name in /proc. A process may end between two reads, so a file that
// fails to open is an ordinary outcome: the process is left out, or optional fields keep their
// defaults. lastLock guards the kept samples. CPU times are converted from clock ticks: at 100
// ticks a second, one tick is 100000 units of 100 ns.
uint64_t ticksTo100ns(unsigned long long ticks)
{
    static const long hz = [] {
        long v = sysconf(_SC_CLK_TCK);
        return v > 0 ? v : 100;
    }();
    return static_cast<uint64_t>(ticks) * (10000000ULL / static_cast<uint64_t>(hz));
}

// A file longer than size - 1 bytes is cut without notice, and an empty one counts as a failure.
bool readSmallFile(const char* path, char* buf, size_t size)
{
    FILE* f = std::fopen(path, "re");
    if (f == nullptr)
        return false;
    size_t n = std::fread(buf, 1, size - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    return n > 0;
}

bool isNumber(const char* s)
{
    if (*s == '\0')
        return false;
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

std::mutex lastLock;
std::map<DWORD, procSample>& lastSamples()
{
    static auto* m = new std::map<DWORD, procSample>();
    return *m;
}

} // namespace

bool readProcSample_(DWORD pid, procSample* out, bool withThreads)
{
    char path[64];
    char buf[1024];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    if (!readSmallFile(path, buf, sizeof buf))
        return false;
    const char* open = std::strchr(buf, '(');
    // The command name may itself hold spaces and brackets, so it ends at the last ')', not the
    // first: "7 (a) b) S 1" gives the name "a) b". The fields after it are parsed from that point.
    const char* close = std::strrchr(buf, ')');
    if (open == nullptr || close == nullptr || close < open)
        return false;
    procSample s;
    s.pid = pid;
    size_t nameLen = static_cast<size_t>(close - open - 1);
    if (nameLen >= sizeof s.name)
        nameLen = sizeof s.name - 1;
    std::memcpy(s.name, open + 1, nameLen);
    s.name[nameLen] = '\0';
    unsigned ppid = 0;
    unsigned long long ut = 0, st = 0, cut = 0, cst = 0, start = 0;
    long long cu = 0, cs = 0;
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
    // utime stime cutime cstime priority nice threads itrealvalue starttime
    if (std::sscanf(close + 1, " %c %u %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld %*d %*d %*d %*d %llu",
                    &s.state, &ppid, &ut, &st, &cu, &cs, &start) != 7)
        return false;
    // The children's times are read as signed numbers; a negative one counts as 0.
    cut = cu > 0 ? static_cast<unsigned long long>(cu) : 0;
    cst = cs > 0 ? static_cast<unsigned long long>(cs) : 0;
    s.ppid = ppid;
    s.utime = ticksTo100ns(ut);
    s.stime = ticksTo100ns(st);
    s.cutime = ticksTo100ns(cut);
    s.cstime = ticksTo100ns(cst);
    s.startTime = start;
    std::snprintf(path, sizeof path, "/proc/%u/status", pid);
    char status[4096];
    // Optional: when status cannot be read, the sample is still returned with hasMemory false.
    if (readSmallFile(path, status, sizeof status)) {
        for (char* line = status; line != nullptr && *line != '\0';) {
            char* next = std::strchr(line, '\n');
            if (next != nullptr)
                *next++ = '\0';
            unsigned long long kb = 0;
            // A process without memory of its own has no VmRSS line, which leaves hasMemory false.
            if (std::sscanf(line, "VmRSS: %llu", &kb) == 1) {
                s.rssBytes = kb * 1024;
                s.hasMemory = true;
            } else if (std::sscanf(line, "VmHWM: %llu", &kb) == 1) {
                s.peakRssBytes = kb * 1024;
            } else if (std::sscanf(line, "VmSwap: %llu", &kb) == 1) {
                s.swapBytes = kb * 1024;
            }
            line = next;
        }
    }
    if (withThreads) {
        std::snprintf(path, sizeof path, "/proc/%u/task", pid);
        if (DIR* d = opendir(path)) {
            // Keeps bad_alloc inside, so that closedir is still reached; the list then holds the
            // threads read so far.
            try {
                // Put in first whatever order readdir gives, and skipped when its entry comes up
                // in the loop.
                s.threads.push_back(pid);
                while (dirent* e = readdir(d)) {
                    if (!isNumber(e->d_name))
                        continue;
                    DWORD tid = static_cast<DWORD>(std::strtoul(e->d_name, nullptr, 10));
                    if (tid != pid)
                        s.threads.push_back(tid);
                }
            } catch (const std::bad_alloc&) {
            }
            closedir(d);
        }
        // The task directory gave nothing, yet a process that has not ended has at least its main
        // thread.
        if (s.threads.empty() && s.state != 'Z') {
            try {
                s.threads.push_back(pid);
            } catch (const std::bad_alloc&) {
            }
        }
        if (s.state == 'Z')
            s.threads.clear();  // an ended process has no threads left
    }
    *out = std::move(s);
    return true;
}

std::vector<procSample> scanProcesses_(bool withThreads)
{
    std::vector<procSample> all;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return all;
    std::vector<DWORD> pids;
    try {
        while (dirent* e = readdir(d))
            if (isNumber(e->d_name))
                pids.push_back(static_cast<DWORD>(std::strtoul(e->d_name, nullptr, 10)));
    } catch (const std::bad_alloc&) {
    }
    closedir(d);
    // readdir promises no order, and callers are given the processes by pid.
    std::sort(pids.begin(), pids.end());
    try {
        all.reserve(pids.size());
        for (DWORD pid : pids) {
            procSample s;
            // A process that ended since the listing fails here and is left out.
            if (readProcSample_(pid, &s, withThreads))
                all.push_back(std::move(s));
        }
    } catch (const std::bad_alloc&) {
    }
    return all;
}

std::vector<DWORD> childrenOf_(DWORD pid, const std::vector<DWORD>& threads)
{
    std::vector<DWORD> out;
    // The kernel keeps a separate child list for each thread, so the process's children are those
    // of all its threads joined. A thread whose list cannot be opened is passed over.
    for (DWORD tid : threads) {
        char path[96];
        std::snprintf(path, sizeof path, "/proc/%u/task/%u/children", pid, tid);
        FILE* f = std::fopen(path, "re");
        if (f == nullptr)
            continue;
        unsigned long c;
        while (std::fscanf(f, "%lu", &c) == 1) {
            try {
                out.push_back(static_cast<DWORD>(c));
            } catch (const std::bad_alloc&) {
                // Leaves the reading loop alone, so the file is still closed and the children
                // found so far are kept.
                break;
            }
        }
        std::fclose(f);
    }
    return out;
}

DWORD threadOwner_(DWORD tid)
{
    if (tid == 0)
        return 0;
    char path[64];
    char buf[2048];
    std::snprintf(path, sizeof path, "/proc/%u/status", tid);  // a thread id opens too
    if (!readSmallFile(path, buf, sizeof buf))
        return 0;
    // The newline ties the match to the start of a line, so text elsewhere in a line cannot match.
    // The pattern is 6 characters long, hence tg + 6 below, and strtoul skips the blank before the
    // number.
    const char* tg = std::strstr(buf, "\nTgid:");
    if (tg == nullptr)
        return 0;
    return static_cast<DWORD>(std::strtoul(tg + 6, nullptr, 10));
}

// Matches on the pid alone. The startTime in the sample tells whether it belongs to the process
// the caller means or to another that had the same id.
bool lastSampleOf_(DWORD pid, procSample* out)
{
    std::lock_guard<std::mutex> g(lastLock);
    auto it = lastSamples().find(pid);
    if (it == lastSamples().end())
        return false;
    *out = it->second;
    return true;
}

// A later sample of the same pid replaces the earlier one. When memory runs out the sample is
// dropped without a report.
void keepLastSample_(const procSample& s)
{
    try {
        std::lock_guard<std::mutex> g(lastLock);
        auto& m = lastSamples();
        if (m.size() >= 4096)
            m.erase(m.begin());  // bounded: the oldest ids go first
        m[s.pid] = s;
    } catch (const std::bad_alloc&) {
    }
}

} // namespace win
