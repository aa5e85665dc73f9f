// Resource-limit, signal and terminal-mode conversions of the DOK client.
#include "comm/wire/dok_task.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log/debug.h"
#include "base/log/syslog.h"
#include "base/util/numutil.h"

namespace {

// ---- resource limits ----

void wordsOf(int32_t value, int32_t* low, int32_t* high)
{
    if (value == INT_MAX) {
        *low = -1;
        *high = INT_MAX;
    } else {
        *low = value;
        *high = 0;
    }
}

// A high word above 0 stands for a value beyond 32 bits, and a negative low word for one of at
// least 2147483648 when read as unsigned, so neither fits the local field and both saturate. High
// 1 with low 0 gives INT_MAX; high 0 with low 1024 gives 1024.
int32_t valueOf(int32_t low, int32_t high)
{
    if (low == -1 && high == INT_MAX) {
        return INT_MAX;
    }
    if (high > 0 || low < 0) {
        return INT_MAX;
    }
    return low;
}

// The limit and its wire words, each value in decimal and hexadecimal with the
// width its conversion names.
void logLimit(const char* format, int resource, const localRlimit* lim, const rlimitWire* w)
{
    // Tested before the arguments are built, so a run without tracing pays only for this check.
    if ((zrDebugClass & LC_TRACE) == 0) {
        return;
    }
    auto u = [](int32_t v) { return static_cast<unsigned int>(v); };
    // Both callers' formats must take these fifteen arguments in this order and with these widths:
    // %ld for the two limits, %d and %x for the rest. Changing one format means changing the other
    // and this list.
    zr_syslog(LOG_DEBUG3, format, resource, static_cast<long>(lim->cur), u(lim->cur), static_cast<long>(lim->max),
              u(lim->max), static_cast<int>(w->curLow), u(w->curLow), static_cast<int>(w->curHigh), u(w->curHigh),
              static_cast<int>(w->maxLow), u(w->maxLow), static_cast<int>(w->maxHigh), u(w->maxHigh),
              static_cast<int>(INT_MAX), static_cast<unsigned int>(INT_MAX));
}

// ---- signals ----

struct sigRow {
    // Without the SIG prefix; empty in rows 0 and 29, which have no name.
    const char* name;
    int local;      // wire to local
    int toWire;     // local to wire: 0 where the signal has no local counterpart
};

// Indexed by the wire signal index. Signals without a local counterpart map to
// 11, the local TERM; row 15 is TERM itself.
const sigRow sigTable[dokSignalCount] = {
    {"", 0, 0},        {"HUP", 4, 4},    {"INT", 6, 6},      {"QUIT", 9, 9},     {"ILL", 5, 5},
    {"TRAP", 11, 0},   {"IOT", 11, 0},   {"EMT", 11, 0},     {"FPE", 3, 3},      {"KILL", 7, 7},
    {"BUS", 11, 0},    {"SEGV", 10, 10}, {"SYS", 11, 0},     {"PIPE", 8, 8},     {"ALRM", 2, 2},
    {"TERM", 11, 11},  {"STOP", 16, 16}, {"TSTP", 17, 17},   {"CONT", 15, 15},   {"CHLD", 14, 14},
    {"TTIN", 18, 18},  {"TTOU", 19, 19}, {"IO", 11, 0},      {"XCPU", 11, 0},    {"XFSZ", 11, 0},
    {"VTALRM", 11, 0}, {"PROF", 11, 0},  {"WINCH", 11, 0},   {"LOST", 11, 0},    {"", 11, 0},
    {"USR1", 12, 12},  {"USR2", 13, 13},
};

// The order follows the local numbers of sigTable, counted from 1: SIGALRM is second and local 2,
// SIGTERM eleventh and local 11. SIGABRT has no row in that table.
const char* const knownSigNames[] = {
    "SIGABRT", "SIGALRM", "SIGFPE",  "SIGHUP",  "SIGILL",  "SIGINT",  "SIGKILL",
    "SIGPIPE", "SIGQUIT", "SIGSEGV", "SIGTERM", "SIGUSR1", "SIGUSR2", "SIGCHLD",
    "SIGCONT", "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU",
};

// ---- terminal modes ----

const uint32_t inputMasks[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0, 0x200, 0, 0x400};
// Only six entries are given, the rest are 0, so wire bits 6 to 29 are read and dropped.
const uint32_t outputMasks[30] = {0x1, 0, 0x2, 0x10, 0x20, 0x40};
const uint32_t controlMasks[] = {0x8000, 0x800, 0x300, 0, 0x100, 0x200, 0x300, 0x400, 0x4000, 0x1000, 0x2000, 0};
const uint32_t localMasks[] = {0x80, 0x100, 0, 0x8, 0x2, 0x4, 0x10, 0x80000000, 0x400000, 0x400};
// Where each of the 18 control characters on the wire lands.
const int ccPositions[18] = {8, 9, 3, 5, 0, 1, 0, 0, 12, 13, 16, 17, 10, 0, 0, 0, 0, 0};

// Bit i of the wire word turns on masks[i]; a 0 entry, or a bit at N or above, has no local
// meaning and vanishes. With outputMasks, wire 0x5 sets bits 0 and 2 and gives 0x1 | 0x2 = 0x3.
// The output is written only after a successful read.
template <size_t N>
bool_t flagWord(XDR* xdrs, const uint32_t (&masks)[N], uint32_t* out)
{
    int32_t wire = 0;
    if (!xdr_int(xdrs, &wire)) {
        return FALSE;
    }
    uint32_t local = 0;
    for (size_t i = 0; i < N; i++) {
        if ((static_cast<uint32_t>(wire) >> i) & 1u) {
            local |= masks[i];
        }
    }
    *out = local;
    return TRUE;
}

} // namespace

void rlimitEncode_(rlimitWire* out, const localRlimit* in, int resource)
{
    if (out == nullptr || in == nullptr) {
        return;
    }
    wordsOf(in->cur, &out->curLow, &out->curHigh);
    wordsOf(in->max, &out->maxLow, &out->maxHigh);
    logLimit("rlimitEncode_: limit %d rlim_cur %ld %x rlim_max %ld %x curl %d %x curh %d %x maxl %d %x maxh %d %x "
             "rlim_inf %d %x\r",
             resource, in, out);
}

void rlimitDecode_(const rlimitWire* in, localRlimit* out, int resource)
{
    if (out == nullptr || in == nullptr) {
        return;
    }
    out->cur = valueOf(in->curLow, in->curHigh);
    out->max = valueOf(in->maxLow, in->maxHigh);
    logLimit("rlimitDecode_: limit %d rlim_cur %ld %x rlim_max %ld %x curl %d %x curh %d %x maxl %d %x maxh %d %x "
             "rlim_inf %d %x\r",
             resource, out, in);
}

int sigEncode_(int local)
{
    if (local < 0) {
        return local;
    }
    // Searches toWire, not local, because many rows share local 11: only row 15 has toWire 11, so
    // TERM encodes as 15. The mapping is not reversible for the others: wire 10 (BUS) decodes to
    // 11, which encodes to 15.
    for (int i = 0; i < dokSignalCount; i++) {
        if (sigTable[i].toWire == local) {
            return i;
        }
    }
    return local < 32 ? 0 : local;
}

int sigDecode_(int wire)
{
    if (wire < 0 || wire >= dokSignalCount) {
        return wire;
    }
    return sigTable[wire].local;
}

int sigByName_(const char* text)
{
    // An empty text has to stop here, since it would otherwise come out as 0, whether read as a
    // number or matched against the empty name of row 0.
    if (text == nullptr || text[0] == '\0') {
        return -1;
    }
    // A number is taken as a local signal number, not a wire index: "9" gives 9, the local QUIT,
    // whereas wire index 9 is KILL.
    if (isInteger_(text)) {
        const long value = std::strtol(text, nullptr, 10);
        return value <= 20 ? static_cast<int>(value) : -1;
    }
    for (const sigRow& row : sigTable) {
        if (std::strcmp(text, row.name) == 0 ||
            (std::strncmp(text, "SIG", 3) == 0 && std::strcmp(text + 3, row.name) == 0)) {
            return row.local;
        }
    }
    return -1;
}

const char* sigNameList_()
{
    static char list[256];
    list[0] = '\0';
    size_t used = 0;
    for (const char* name : knownSigNames) {
        const int n = std::snprintf(list + used, sizeof list - used, "%s ", name);
        // A result as large as the remaining room means the name was cut, so the loop ends. The
        // present names need 148 characters and fit.
        if (n < 0 || static_cast<size_t>(n) >= sizeof list - used) {
            break;
        }
        used += static_cast<size_t>(n);
    }
    return list;
}

const char* sigName_(int wire)
{
    // One buffer serves all calls, so two names wanted in the same log call need a copy of the
    // first.
    static char name[16];
    const char* text = wire >= 0 && wire < dokSignalCount ? sigTable[wire].name : "UNKNOWN";
    std::snprintf(name, sizeof name, "%s", text);
    return name;
}

int ttyModeDecode_(XDR* xdrs, ttyMode* out)
{
    if (xdrs == nullptr || out == nullptr || xdrs->x_op != XDR_DECODE) {
        return 0;
    }
    // Filled locally and copied out only at the end, so a stream that ends early leaves the
    // caller's record untouched.
    ttyMode t{};
    if (!flagWord(xdrs, inputMasks, &t.iflag) || !flagWord(xdrs, outputMasks, &t.oflag) ||
        !flagWord(xdrs, controlMasks, &t.cflag) || !flagWord(xdrs, localMasks, &t.lflag)) {
        return 0;
    }
    // Read only to move the stream past it to the control characters.
    int32_t speed = 0;
    if (!xdr_int(xdrs, &speed)) {
        return 0;
    }
    memset(t.cc, 0xff, sizeof t.cc);
    for (int pos : ccPositions) {
        // xdr_char takes a whole four-byte XDR unit per character, so the record is 16 + 4 + 72 =
        // 92 bytes long.
        char c = 0;
        if (!xdr_char(xdrs, &c)) {
            return 0;
        }
        t.cc[pos] = static_cast<uint8_t>(c);
    }
    *out = t;
    return 1;
}
