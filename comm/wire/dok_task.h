// Conversions the DOK client keeps for its remote tasks: resource limits in
// their wire form, the signal-number table with its names, and the decoder of
// the neutral terminal-mode record. Used by the remote-task side of the DOK
// client (the administration command starts no remote task).
#pragma once
#include <rpc/xdr.h>

#include <cstdint>

// A resource limit on the wire: each value as a low and a high word.
struct rlimitWire {
    int32_t curLow;
    int32_t curHigh;
    int32_t maxLow;
    int32_t maxHigh;
};
// A local resource limit; INT_MAX means unlimited.
struct localRlimit {
    int32_t cur;
    int32_t max;
};

// INT_MAX becomes (low -1, high INT_MAX), any other value v (low v, high 0).
// With LC_TRACE the words are logged at LOG_DEBUG3.
void rlimitEncode_(rlimitWire* out, const localRlimit* in, int resource);
// (low -1, high INT_MAX), a high word above 0 or a negative low word become
// INT_MAX; otherwise the low word. Logged as the encoder does.
void rlimitDecode_(const rlimitWire* in, localRlimit* out, int resource);

inline constexpr int dokSignalCount = 32;
// The wire index of a local signal number (negative numbers unchanged; a number
// without a row gives 0 below 32 and itself from 32 on).
int sigEncode_(int local);
// The local number of a wire index (indexes outside 0 to 31 unchanged).
int sigDecode_(int wire);
// The local number of a signal name ("TERM" or "SIGTERM", case-sensitive) or
// of a decimal number up to 20; -1 otherwise.
int sigByName_(const char* text);
// The names the system layer knows, each with "SIG" and followed by a blank
// (static, rebuilt on each call).
const char* sigNameList_();
// The name of a wire index without "SIG" (static buffer, valid until the next
// call), "UNKNOWN" outside 0 to 31.
const char* sigName_(int wire);

// The terminal modes of a remote task.
inline constexpr int ttyControlChars = 20;
struct ttyMode {
    uint32_t iflag;   // input modes
    uint32_t oflag;   // output modes
    uint32_t cflag;   // control modes
    uint32_t lflag;   // local modes
    uint8_t cc[ttyControlChars];
};
// Decodes the neutral terminal-mode record: four flag words whose bits map to
// the local masks, the line speed (not used), 18 control characters placed at
// their local positions (the others 0xff). 1, or 0 when the stream ends early
// or is not a decoding stream.
int ttyModeDecode_(XDR* xdrs, ttyMode* out);
