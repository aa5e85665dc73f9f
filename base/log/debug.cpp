// Debug classes and the timing level: the class table, the parser of a class list
// and the hand-over of the class word to the host-name service.
#include "base/log/debug.h"

#include <cstdlib>
#include <cstring>

#include "base/conf/lexer.h"
#include "base/util/numutil.h"
#include "naming/ns.h"

// Holds the process-wide debug switches and fills them from a text list of class names.
// setDebugClasses_ clears the earlier state, reads the timing level, then hands setClass one word
// at a time to look up in two tables. A match turns on a byte in zrDebugClassBytes and, for the
// first table, also a bit in the class word, which is published and passed to the hook once the
// list is finished.
uint32_t zrDebugClass = 0;
char zrDebugClassBytes[zrDebugClassByteCount];
int zrTimingLevel = 0;

namespace {

// Classes with a bit; each is accepted as LC_<name> and as LC2_<name>.
struct bitClass { const char* name; uint32_t bit; int byte; };
// Some bits serve two names, and then only the byte tells them apart: KUG and MEMORY both set
// 0x4000, but KUG sets byte 16 and MEMORY byte 17.
const bitClass bitClasses[] = {
    {"SCHED", LC_SCHED, 1},        {"EXEC", LC_EXEC, 2},           {"TRACE", LC_TRACE, 3},
    {"COMM", LC_COMM, 4},          {"XDR", LC_XDR, 5},             {"CHKPNT", LC_CHKPNT, 6},
    {"FILE", LC_FILE, 9},          {"AFS", LC_AFS, 10},            {"AUTH", LC_AUTH, 11},
    {"HANG", LC_HANG, 12},         {"MULTI", LC_MULTI, 13},        {"SIGNAL", LC_SIGNAL, 14},
    {"DCE", LC_DCE, 15},           {"KUG", LC_KUG, 16},            {"MEMORY", LC_MEMORY, 17},
    {"SYS", LC_SYS, 18},           {"JLIMIT", LC_JLIMIT, 19},      {"FAIR", LC_FAIR, 20},
    {"PREEMPT", LC_PREEMPT, 21},   {"PEND", LC_PEND, 22},          {"YOSKAD", LC_YOSKAD, 23},
    {"LOADINDX", LC_LOADINDX, 24}, {"RESOURCE", LC_RESOURCE, 25},  {"JGRP", LC_JGRP, 26},
    {"JARRAY", LC_JARRAY, 27},     {"MPI", LC_MPI, 28},            {"ZQEV", LC_ZQEV, 29},
    {"M_LOG", LC_M_LOG, 30},       {"PERFM", LC_PERFM, 31},        {"DLOG", LC_DLOG, 32},
    {"HPC", LC_HPC, 33},           {"XDRVERSION", LC_XDRVERSION, 35},
    {"ADVRSV", LC_ADVRSV, 37},     {"RESREQ", LC_RESREQ, 38},
};

// Classes with a byte only, accepted only as written.
struct byteClass { const char* name; int byte; };
const byteClass byteClasses[] = {
    {"LC2_USER1", 39},           {"LC2_USER2", 40},           {"LC2_SCHMOD_DEFAULT", 41},
    {"LC2_SCHMOD_FCFS", 42},     {"LC2_SCHMOD_FAIRSHARE", 43}, {"LC2_SCHMOD_LIMIT", 44},
    {"LC2_SCHMOD_PARALLEL", 45}, {"LC2_SCHMOD_RESERVE", 46},  {"LC2_SCHMOD_KX", 47},
    {"LC2_SCHMOD_PREEMPTION", 48}, {"LC2_SCHMOD_ADVRSV", 49}, {"LC2_SCHMOD_PS", 50},
    {"LC2_SCHMOD_APS", 51},      {"LC2_SCHMOD_CPUSET", 52},   {"LC2_GUARANTEE", 53},
    {"LC2_INTERNAL_TEST", 54},   {"LC2_LIVECONF", 55},        {"LC2_PERFTIME", 56},
    {"LC2_KX_RESOURCE", 57},     {"LC2_KRB", 59},             {"LC2_DC", 60},
    {"LC2_CGROUP", 61},          {"LC2_TOPOLOGY", 62},        {"LC2_AFFINITY", 63},
    {"LC2_ZOR_QD", 64},          {"LC2_G_FAIR", 65},          {"LC2_HOST_POWER", 66},
    {"LC2_FANOUT", 67},          {"LC2_TASMO", 68},
};

// Never null: it starts at the real receiver and the setter swaps null for it, so setDebugClasses_
// calls it without a check.
nsDebugFlagsFn nsDebugFlagsHook = ::ns_setDebugFlags_;

// Turns on the class named `word` (exact case); unknown names do nothing.
void setClass(const char* word, uint32_t* bits)
{
    const char* suffix = nullptr;
    if (std::strncmp(word, "LC_", 3) == 0) suffix = word + 3;
    else if (std::strncmp(word, "LC2_", 4) == 0) suffix = word + 4;
    if (suffix == nullptr) return;
    for (const auto& c : bitClasses) {
        // LC_EXEC and LC2_EXEC both leave the suffix EXEC, so either one gives bit 0x2 and byte 2.
        if (std::strcmp(suffix, c.name) == 0) {
            *bits |= c.bit;
            zrDebugClassBytes[c.byte] = '1';
            return;
        }
    }
    for (const auto& c : byteClasses) {
        // The whole word is compared here, so LC2_USER1 sets byte 39 while LC_USER1 matches
        // nothing.
        if (std::strcmp(word, c.name) == 0) {
            zrDebugClassBytes[c.byte] = '1';
            return;
        }
    }
}

} // namespace

void setNsDebugFlagsHook_(nsDebugFlagsFn fn) { nsDebugFlagsHook = fn != nullptr ? fn : ::ns_setDebugFlags_; }

int setDebugClasses_(const char* classList, const char* timingText)
{
    zrTimingLevel = 0;
    zrDebugClass = 0;
    std::memset(zrDebugClassBytes, 0, sizeof zrDebugClassBytes);

    if (isInteger_(timingText)) zrTimingLevel = static_cast<int>(std::strtol(timingText, nullptr, 10));

    // Bits gather in a local, so zrDebugClass stays 0 until the whole list is read; the bytes are
    // set as each word matches.
    uint32_t bits = 0;
    if (classList != nullptr) {
        // getNextWord_ only reads the text.
        char* cursor = const_cast<char*>(classList);
        for (char* word = getNextWord_(&cursor); word != nullptr; word = getNextWord_(&cursor))
            setClass(word, &bits);
    }
    zrDebugClass = bits;
    // Runs for a null list too, so the receiver also learns that all classes went off. With
    // LC_XDRVERSION on, the int it gets is negative.
    nsDebugFlagsHook(static_cast<int>(bits));
    return 0;
}

uint32_t getDebugClass_() { return zrDebugClass; }
