// Debug classes and the timing level: named switches that gate the library's
// debug messages, set from a daemon's or command's configuration.
#pragma once
#include <cstdint>

enum zrDebugClassBit : uint32_t {
    LC_SCHED = 0x1,
    LC_EXEC = 0x2,
    LC_TRACE = 0x4,
    LC_COMM = 0x8,
    LC_XDR = 0x10,
    LC_CHKPNT = 0x20,
    LC_FILE = 0x80,
    LC_AFS = 0x100,
    LC_AUTH = 0x200,
    LC_HANG = 0x400,
    LC_MULTI = 0x800,
    LC_SIGNAL = 0x1000,
    LC_DCE = 0x2000,
    LC_KUG = 0x4000,
    LC_MEMORY = 0x4000,
    LC_SYS = 0x8000,
    LC_JLIMIT = 0x10000,
    LC_FAIR = 0x20000,
    LC_PREEMPT = 0x40000,
    LC_PEND = 0x80000,
    LC_YOSKAD = 0x100000,
    LC_LOADINDX = 0x200000,
    LC_RESOURCE = 0x200000,
    LC_JGRP = 0x400000,
    LC_JARRAY = 0x800000,
    LC_MPI = 0x1000000,
    LC_ZQEV = 0x2000000,
    LC_M_LOG = 0x4000000,
    LC_PERFM = 0x8000000,
    LC_DLOG = 0x10000000,
    LC_HPC = 0x20000000,
    LC_XDRVERSION = 0x80000000,
    LC_ADVRSV = 0x10000000,
    LC_RESREQ = 0x4000000,
};

inline constexpr int zrDebugClassByteCount = 1024;

extern uint32_t zrDebugClass;                        // the debug-class word, 0 at start
extern char zrDebugClassBytes[zrDebugClassByteCount]; // byte i is '1' when class i is on
extern int zrTimingLevel;                            // 0 (off) at start

// Replaces the debug classes and the timing level; either text may be null. The
// class list is words of class names (exact case; unknown words are ignored), the
// timing text a decimal integer (anything else leaves the level 0). Returns 0.
int setDebugClasses_(const char* classList, const char* timingText);
uint32_t getDebugClass_();

// Receiver of the class word: the host-name service's debug flags
// (ns_setDebugFlags_). Test seam: null restores that receiver.
using nsDebugFlagsFn = void (*)(int flags);
void setNsDebugFlagsHook_(nsDebugFlagsFn fn);
