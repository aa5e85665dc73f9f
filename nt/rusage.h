// Resource-usage records: zrRusage, the portable per-process record of nineteen
// values (-1 unknown) that the child wait fills and the messaging layer carries;
// the layer's POSIX rusage; and jRusage, a job's totals with its processes, with
// the flat binary form the control pipes carry.
#pragma once
#include <cstdint>
#include <cstdio>
#include "nt/posix.h"

// The nineteen values, in record order.
enum zrRusageIndex : int {
    ZRU_UTIME = 0,     // user CPU seconds
    ZRU_STIME = 1,     // system CPU seconds
    ZRU_MAXRSS = 2,    // maximum resident set size
    ZRU_IXRSS = 3,     // shared text size
    ZRU_EXTRA4 = 4,    // no POSIX counterpart
    ZRU_IDRSS = 5,     // unshared data size
    ZRU_ISRSS = 6,     // unshared stack size
    ZRU_MINFLT = 7,
    ZRU_MAJFLT = 8,
    ZRU_NSWAP = 9,
    ZRU_INBLOCK = 10,
    ZRU_OUBLOCK = 11,
    ZRU_EXTRA12 = 12,  // no POSIX counterpart
    ZRU_MSGSND = 13,
    ZRU_MSGRCV = 14,
    ZRU_NSIGNALS = 15,
    ZRU_NVCSW = 16,
    ZRU_NIVCSW = 17,
    ZRU_EXTRA18 = 18,  // no POSIX counterpart
    zrRusageCount = 19,
};

struct zrRusage {
    double val[zrRusageCount];  // -1.0: unknown
};

namespace zr {
// The layer's POSIX resource-usage record: eighteen 32-bit integers.
struct rusage {
    timeval ru_utime;
    timeval ru_stime;
    int32_t ru_maxrss;
    int32_t ru_ixrss;
    int32_t ru_idrss;
    int32_t ru_isrss;
    int32_t ru_minflt;
    int32_t ru_majflt;
    int32_t ru_nswap;
    int32_t ru_inblock;
    int32_t ru_oublock;
    int32_t ru_msgsnd;
    int32_t ru_msgrcv;
    int32_t ru_nsignals;
    int32_t ru_nvcsw;
    int32_t ru_nivcsw;
};
} // namespace zr

// One process of a job.
struct pidInfo {
    int32_t pid;
    int32_t ppid;
    int32_t pgid;
    int32_t jobid;
};

// A job's usage. The record and its arrays belong to whoever allocated them
// (std::malloc; freed with std::free, or with freeJRusage_).
struct jRusage {
    int32_t mem;       // resident memory, kilobytes or the configured size unit
    int32_t swap;      // same unit
    int32_t utime;     // user CPU seconds
    int32_t stime;     // system CPU seconds
    int32_t npids;
    ::pidInfo* pidInfo;   // npids entries, or null
    int32_t npgids;
    int32_t* pgid;        // npgids process-group ids, or null
    int32_t nthreads;
};

zrRusage* initZrRusage(zrRusage* ru);
zr::rusage* initRusage(zr::rusage* ru);
void zrRusageFromRusage(const zr::rusage* from, zrRusage* to);
// Each value is limited from above to 2147483647 and truncated toward zero;
// negative values are not limited (unknown -1.0 becomes -1).
void zrRusageToRusage(const zrRusage* from, zr::rusage* to);
// " %1.6f %1.6f" and seventeen " %1.0f": returns what the stream function returns.
int printZrRusage(FILE* fp, const zrRusage* ru);
// Reads nineteen blank-separated numbers; the characters consumed go to
// *consumed (0 unless all nineteen were read). Returns the number of values read.
int scanZrRusage(const char* text, zrRusage* ru, int* consumed);
// Field by field: the sum when both are 0 or more, else the larger of the two.
void addZrRusage(zrRusage* to, const zrRusage* add);

// Bytes of the flat form: 28 + 8 x npids + 4 x npgids (negative counts count 0).
int jRusageFlatSize_(const jRusage* ru);
// Writes the flat form (little-endian 32-bit integers: mem, swap, utime, stime,
// npids, pid and pgid of each process, npgids, each group id, nthreads) into
// `buf` of `size` bytes. 0, or -1 with zrerrno 3 when it does not fit or the
// record is inconsistent (a count without its array).
int setJRusageToBuf(const jRusage* ru, char* buf, int size);
// Reads the flat form from `buf` of `size` bytes (from a peer: every count is
// checked against what the buffer holds). Process entries get ppid and jobid 0;
// arrays not needed are null. 0, or -1 with zrerrno 3 (negative count, short
// buffer) or 23 (no memory; nothing is left allocated).
int setBufToJRusage(const char* buf, int size, jRusage* ru);
// Frees the record's arrays and the record.
void freeJRusage_(jRusage* ru);

// A new record (std::malloc) of the job whose id is pids[0], fetched through the
// job's usage query, or null. `count` is not read.
jRusage* getJInfo_(int count, const int* pids);
