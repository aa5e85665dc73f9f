// The stand-in's view of the machine's processes: one read of /proc gives every
// process with its parent, start time, threads, CPU times and memory. Toolhelp
// snapshots, job-object members and the job-monitoring device all read it; the
// device's scanner keeps the last sample of the processes it follows, which is
// what an ended process that is not our child still reports.
#pragma once
#include <cstdint>
#include <vector>
#include "win/types.h"

namespace win {

struct procSample {
    DWORD pid = 0;
    DWORD ppid = 0;
    uint64_t startTime = 0;   // clock ticks after boot (field 22 of stat): tells reused ids apart
    char state = '?';         // R, S, T, Z, ...
    uint64_t utime = 0;       // 100-ns units, the process's own
    uint64_t stime = 0;
    uint64_t cutime = 0;      // 100-ns units, its reaped children's
    uint64_t cstime = 0;
    uint64_t rssBytes = 0;    // 0 for a zombie
    uint64_t swapBytes = 0;
    uint64_t peakRssBytes = 0;
    bool hasMemory = false;   // false once it has ended (a zombie keeps no memory)
    char name[64] = "";       // the command name
    std::vector<DWORD> threads;  // thread ids, the main thread (= pid) first
};

// Reads one process; false when it is gone.
bool readProcSample_(DWORD pid, procSample* out, bool withThreads);
// Every process of the machine in pid order (threads listed when asked).
std::vector<procSample> scanProcesses_(bool withThreads);
// The direct children of a process (the child lists of its threads).
std::vector<DWORD> childrenOf_(DWORD pid, const std::vector<DWORD>& threads);
// The owning process of a thread id, or 0 when no such thread exists.
DWORD threadOwner_(DWORD tid);

// The last sample the job-monitoring scanner took of a process it followed
// that has ended since (pid and start time), or false.
bool lastSampleOf_(DWORD pid, procSample* out);
// Keeps a sample for lastSampleOf_ (the scanner calls it for every ended process).
void keepLastSample_(const procSample& s);

} // namespace win
