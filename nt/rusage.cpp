// Resource-usage records, their conversions, text form and flat form.
#include "nt/rusage.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "nt/procwait.h"

namespace {

// A double holds 2147483647 exactly, so the comparison with this limit has no rounding error.
constexpr double int32Max = 2147483647.0;

// Limited from above to 2147483647 and truncated toward zero; values below the
// 32-bit range (never produced by the layer) are held at its lower end.
int32_t toInt32(double v)
{
    // NaN compares false with both limits and would reach the cast, where converting it is
    // undefined; it becomes -1, the mark for unknown.
    if (std::isnan(v))
        return -1;
    if (v > int32Max)
        return INT32_MAX;
    // Converting a double outside the target's range is undefined in C++, so both limits must be
    // tested before the cast.
    if (v < -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Shifting the unsigned value gives the same bytes on any host, whatever its own byte order: 258
// (0x102) is stored as 02 01 00 00, and -1 as four FF bytes. getWord is the inverse.
void putWord(unsigned char* p, int32_t v)
{
    const uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u >> 16);
    p[3] = static_cast<unsigned char>(u >> 24);
}

int32_t getWord(const unsigned char* p)
{
    // Each byte is widened to uint32_t before its shift; as a promoted int, a high byte of 0x80 or
    // more would be shifted into the sign bit.
    const uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(u);
}

// Logs the totals but only the first process group, with 0 in its place when there is none.
// Callers test the trace class first and pass a non-null record.
void logSummary(const char* fname, const jRusage* ru)
{
    zr_syslog(LOG_DEBUG, "%s: mem:%d, swap:%d, utime:%d, stime:%d, npids:%d, npgids=%d, pgid[0]=%d nthreads=%d",
              fname, ru->mem, ru->swap, ru->utime, ru->stime, ru->npids, ru->npgids,
              ru->npgids > 0 && ru->pgid != nullptr ? ru->pgid[0] : 0, ru->nthreads);
}

} // namespace

// A record begun this way can serve as the start of a sum, since addZrRusage lets a known value
// replace -1. The pointer given is returned, null included.
zrRusage* initZrRusage(zrRusage* ru)
{
    if (ru == nullptr)
        return nullptr;
    for (double& v : ru->val)
        v = -1.0;
    return ru;
}

zr::rusage* initRusage(zr::rusage* ru)
{
    if (ru == nullptr)
        return nullptr;
    ru->ru_utime.tv_sec = ru->ru_utime.tv_usec = -1;
    ru->ru_stime.tv_sec = ru->ru_stime.tv_usec = -1;
    ru->ru_maxrss = ru->ru_ixrss = ru->ru_idrss = ru->ru_isrss = -1;
    ru->ru_minflt = ru->ru_majflt = ru->ru_nswap = ru->ru_inblock = ru->ru_oublock = -1;
    ru->ru_msgsnd = ru->ru_msgrcv = ru->ru_nsignals = ru->ru_nvcsw = ru->ru_nivcsw = -1;
    return ru;
}

// Fields are assigned by name because the two layouts differ: the record has three extra slots,
// set to -1 here. All nineteen values are written, so the target needs no initialising first.
void zrRusageFromRusage(const zr::rusage* from, zrRusage* to)
{
    if (from == nullptr || to == nullptr)
        return;
    double* v = to->val;
    // Seconds and microseconds merge into one number, 2 s and 750000 us giving 2.75; the double
    // divisor keeps the fraction.
    v[ZRU_UTIME] = from->ru_utime.tv_sec + from->ru_utime.tv_usec / 1e6;
    v[ZRU_STIME] = from->ru_stime.tv_sec + from->ru_stime.tv_usec / 1e6;
    v[ZRU_MAXRSS] = from->ru_maxrss;
    v[ZRU_IXRSS] = from->ru_ixrss;
    v[ZRU_EXTRA4] = -1.0;
    v[ZRU_IDRSS] = from->ru_idrss;
    v[ZRU_ISRSS] = from->ru_isrss;
    v[ZRU_MINFLT] = from->ru_minflt;
    v[ZRU_MAJFLT] = from->ru_majflt;
    v[ZRU_NSWAP] = from->ru_nswap;
    v[ZRU_INBLOCK] = from->ru_inblock;
    v[ZRU_OUBLOCK] = from->ru_oublock;
    v[ZRU_EXTRA12] = -1.0;
    v[ZRU_MSGSND] = from->ru_msgsnd;
    v[ZRU_MSGRCV] = from->ru_msgrcv;
    v[ZRU_NSIGNALS] = from->ru_nsignals;
    v[ZRU_NVCSW] = from->ru_nvcsw;
    v[ZRU_NIVCSW] = from->ru_nivcsw;
    v[ZRU_EXTRA18] = -1.0;
}

void zrRusageToRusage(const zrRusage* from, zr::rusage* to)
{
    if (from == nullptr || to == nullptr)
        return;
    const double* v = from->val;
    // The first pass splits the user time, the second the system time.
    for (int i = 0; i < 2; ++i) {
        zr::timeval& tv = i == 0 ? to->ru_utime : to->ru_stime;
        const double t = v[i == 0 ? ZRU_UTIME : ZRU_STIME];
        tv.tv_sec = toInt32(t);
        // The fraction is what remains after the whole seconds: 2.75 gives 2 s, then 0.75 * 1e6 =
        // 750000 us. An unknown -1.0 gives -1 s and 0 us.
        tv.tv_usec = toInt32((t - tv.tv_sec) * 1e6);
    }
    to->ru_maxrss = toInt32(v[ZRU_MAXRSS]);
    to->ru_ixrss = toInt32(v[ZRU_IXRSS]);
    to->ru_idrss = toInt32(v[ZRU_IDRSS]);
    to->ru_isrss = toInt32(v[ZRU_ISRSS]);
    to->ru_minflt = toInt32(v[ZRU_MINFLT]);
    to->ru_majflt = toInt32(v[ZRU_MAJFLT]);
    to->ru_nswap = toInt32(v[ZRU_NSWAP]);
    to->ru_inblock = toInt32(v[ZRU_INBLOCK]);
    to->ru_oublock = toInt32(v[ZRU_OUBLOCK]);
    to->ru_msgsnd = toInt32(v[ZRU_MSGSND]);
    to->ru_msgrcv = toInt32(v[ZRU_MSGRCV]);
    to->ru_nsignals = toInt32(v[ZRU_NSIGNALS]);
    to->ru_nvcsw = toInt32(v[ZRU_NVCSW]);
    to->ru_nivcsw = toInt32(v[ZRU_NIVCSW]);
}

// The times keep microseconds, while the other values are rounded to whole numbers. The leading
// blank separates the record from text printed before it, and scanZrRusage skips it on reading.
int printZrRusage(FILE* fp, const zrRusage* ru)
{
    if (fp == nullptr || ru == nullptr)
        return -1;
    const double* v = ru->val;
    return std::fprintf(fp,
                        " %1.6f %1.6f %1.0f %1.0f %1.0f %1.0f %1.0f %1.0f %1.0f %1.0f %1.0f %1.0f"
                        " %1.0f %1.0f %1.0f %1.0f %1.0f %1.0f %1.0f",
                        v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12],
                        v[13], v[14], v[15], v[16], v[17], v[18]);
}

int scanZrRusage(const char* text, zrRusage* ru, int* consumed)
{
    int n = 0;
    if (consumed != nullptr)
        *consumed = 0;
    if (text == nullptr || ru == nullptr)
        return 0;
    double* v = ru->val;
    int rc = std::sscanf(text,
                         "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf%n",
                         &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10],
                         &v[11], &v[12], &v[13], &v[14], &v[15], &v[16], &v[17], &v[18], &n);
    // sscanf returns EOF, a negative number, when the text ends before the first number; callers
    // see that as 0 values read.
    if (rc < 0)
        return 0;
    // The closing %n is stored only once all nineteen conversions succeed and is not counted in
    // rc. After a shorter read, the values already converted stay in the record.
    if (rc == zrRusageCount && consumed != nullptr)
        *consumed = n;
    return rc;
}

void addZrRusage(zrRusage* to, const zrRusage* add)
{
    if (to == nullptr || add == nullptr)
        return;
    for (int i = 0; i < zrRusageCount; ++i) {
        double& a = to->val[i];
        const double b = add->val[i];
        // Examples: 3 and 4 give 7, -1 and 5 give 5, 5 and -1 stay 5, and two unknowns stay -1.
        // Adding without the test would let an unknown take 1 off a real total.
        if (a >= 0 && b >= 0)
            a += b;
        else if (b > a)
            a = b;
    }
}

int jRusageFlatSize_(const jRusage* ru)
{
    if (ru == nullptr)
        return 0;
    // The 28 bytes are seven words: four totals, two counts and nthreads. Two processes and one
    // group take 28 + 16 + 4 = 48. The sum is done in 64 bits because a large count times 8
    // overflows an int.
    int64_t n = 28 + 8 * static_cast<int64_t>(ru->npids > 0 ? ru->npids : 0) +
                4 * static_cast<int64_t>(ru->npgids > 0 ? ru->npgids : 0);
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

int setJRusageToBuf(const jRusage* ru, char* buf, int size)
{
    static const char fname[] = "setJRusageToBuf";
    if (ru == nullptr || buf == nullptr || (ru->npids > 0 && ru->pidInfo == nullptr) ||
        (ru->npgids > 0 && ru->pgid == nullptr)) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    if ((zrDebugClass & LC_TRACE) != 0) {
        zr_syslog(LOG_DEBUG, "%s: entering..", fname);
        logSummary(fname, ru);
    }
    const int need = jRusageFlatSize_(ru);
    // A real size is a multiple of 4, so the odd INT32_MAX can only mean that the size was capped.
    // It is refused even if the buffer claims that length, and nothing has been written yet.
    if (size < need || need == INT32_MAX) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    auto* p = reinterpret_cast<unsigned char*>(buf);
    putWord(p, ru->mem);
    putWord(p + 4, ru->swap);
    putWord(p + 8, ru->utime);
    putWord(p + 12, ru->stime);
    // Negative counts are written as 0, in step with jRusageFlatSize_ and because setBufToJRusage
    // rejects a negative count.
    const int32_t npids = ru->npids > 0 ? ru->npids : 0;
    const int32_t npgids = ru->npgids > 0 ? ru->npgids : 0;
    putWord(p + 16, npids);
    p += 20;
    for (int32_t i = 0; i < npids; ++i, p += 8) {
        putWord(p, ru->pidInfo[i].pid);
        putWord(p + 4, ru->pidInfo[i].pgid);
    }
    putWord(p, npgids);
    p += 4;
    for (int32_t i = 0; i < npgids; ++i, p += 4)
        putWord(p, ru->pgid[i]);
    putWord(p, ru->nthreads);
    return 0;
}

int setBufToJRusage(const char* buf, int size, jRusage* ru)
{
    static const char fname[] = "setBufToJRusage";
    // 28 bytes is the form with no processes and no groups, so the five fixed words can be read
    // without further checks.
    if (buf == nullptr || ru == nullptr || size < 28) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    if ((zrDebugClass & LC_TRACE) != 0)
        zr_syslog(LOG_DEBUG, "%s: entering..", fname);
    const auto* p = reinterpret_cast<const unsigned char*>(buf);
    const auto* end = p + size;
    // The result is built in a local record and copied out only at the end, so a failure leaves
    // *ru untouched. On success, array pointers *ru held before are overwritten, not freed.
    jRusage r{};
    r.mem = getWord(p);
    r.swap = getWord(p + 4);
    r.utime = getWord(p + 8);
    r.stime = getWord(p + 12);
    r.npids = getWord(p + 16);
    p += 20;
    // What is left must hold the process entries, npgids and nthreads.
    if (r.npids < 0 || static_cast<int64_t>(r.npids) * 8 + 8 > end - p) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    if (r.npids > 0) {
        // The count was checked against the buffer, which also bounds this allocation. The zeroed
        // memory supplies the ppid and jobid that the flat form does not carry.
        r.pidInfo = static_cast<pidInfo*>(std::calloc(static_cast<size_t>(r.npids), sizeof(pidInfo)));
        if (r.pidInfo == nullptr) {
            zr_syslog(LOG_ERR, "%s: mallc: %M", fname);
            zrerrno = ZRE_NO_MEM;
            return -1;
        }
        for (int32_t i = 0; i < r.npids; ++i, p += 8) {
            r.pidInfo[i].pid = getWord(p);
            r.pidInfo[i].pgid = getWord(p + 4);
        }
    }
    r.npgids = getWord(p);
    p += 4;
    // The extra 4 bytes are reserved for nthreads. In a 48-byte buffer with two processes, 8 bytes
    // remain here: one group needs 4 + 4 and fits, two need 12 and are refused. Bytes left over
    // after nthreads are ignored.
    if (r.npgids < 0 || static_cast<int64_t>(r.npgids) * 4 + 4 > end - p) {
        // The process array is already allocated and must be released here; with no processes it
        // is null, which free accepts.
        std::free(r.pidInfo);
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    if (r.npgids > 0) {
        r.pgid = static_cast<int32_t*>(std::calloc(static_cast<size_t>(r.npgids), sizeof(int32_t)));
        if (r.pgid == nullptr) {
            std::free(r.pidInfo);
            zr_syslog(LOG_ERR, "%s: malloc: %M", fname);
            zrerrno = ZRE_NO_MEM;
            return -1;
        }
        for (int32_t i = 0; i < r.npgids; ++i, p += 4)
            r.pgid[i] = getWord(p);
    }
    r.nthreads = getWord(p);
    *ru = r;
    if ((zrDebugClass & LC_TRACE) != 0)
        logSummary(fname, ru);
    return 0;
}

void freeJRusage_(jRusage* ru)
{
    if (ru == nullptr)
        return;
    // The arrays go first, as their pointers live in the record. The record itself is freed too,
    // so it must come from the heap, not the stack.
    std::free(ru->pidInfo);
    std::free(ru->pgid);
    std::free(ru);
}

jRusage* getJInfo_(int, const int* pids)
{
    if (pids == nullptr)
        return nullptr;
    // Zeroed memory makes both array pointers null, so freeJRusage_ can be called even if the
    // query fails before attaching any array.
    auto* ru = static_cast<jRusage*>(std::calloc(1, sizeof(jRusage)));
    if (ru == nullptr) {
        zrerrno = ZRE_NO_MEM;
        zr_syslog(LOG_ERR, "%s: malloc failed: %M", "lib.kug/getJInfo_()");
        return nullptr;
    }
    if (procGetRusage_(pids[0], ru, PROC_WAIT_JOB) != 0) {
        if ((zrDebugClass & LC_KUG) != 0)
            zr_syslog(LOG_DEBUG,
                      "lib.kug/getJInfo_(): procGetRusage_() failed or the corresponding job<PID=%d> has been killed",
                      pids[0]);
        freeJRusage_(ru);
        return nullptr;
    }
    // The caller now owns the record and releases it with freeJRusage_.
    return ru;
}
