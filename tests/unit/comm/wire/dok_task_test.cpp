// Resource-limit, signal and terminal-mode conversions of the DOK client: the
// conversions as one table of cases, the trace line of a limit, and the
// terminal-mode decoder over hand-built bytes.
#include "comm/wire/dok_task.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "base/log/debug.h"
#include "base/log/syslog.h"
#include "tests/unit/comm/qevwire.h"

using namespace qevtest;

namespace {

int decodeCur(int32_t low, int32_t high)
{
    // The words are the low and high half of the current limit, then those of the maximum, which
    // stays zero here.
    rlimitWire w{low, high, 0, 0};
    localRlimit l{};
    rlimitDecode_(&w, &l, 0);
    return l.cur;
}

// The four words of an encode of {cur, max}, as "low,high,low,high".
std::string encodeWords(int32_t cur, int32_t max)
{
    localRlimit l{cur, max};
    rlimitWire w{};
    // The last argument is the number of the limit, which the trace line prints. The values under
    // test do not depend on it.
    rlimitEncode_(&w, &l, 0);
    return std::to_string(w.curLow) + "," + std::to_string(w.curHigh) + "," + std::to_string(w.maxLow) + "," +
           std::to_string(w.maxHigh);
}

} // namespace

TEST(DokConversions, LimitsAndSignals)
{
    struct Case {
        const char* what;
        std::function<int()> got;
        int want;
    };
    // A limit is two words with an unsigned low half: (5, 1) is 4294967301 and (-7, 0) is
    // 4294967289, so both clamp to INT_MAX. Encoding turns INT_MAX into the pair -1, 2147483647,
    // which decodes to INT_MAX again. Signals use two numberings: sigByName_ gives 11 for TERM,
    // which sigEncode_ turns into 15, the number sigName_ knows as TERM. Names are case-sensitive
    // with an optional SIG prefix, and numbers outside the tables, such as 40 or -3, pass through
    // both conversions unchanged.
    const Case cases[] = {
        {"decode (-1, INT_MAX)", [] { return decodeCur(-1, INT_MAX); }, INT_MAX},
        {"decode (5, 1)", [] { return decodeCur(5, 1); }, INT_MAX},
        {"decode (-7, 0)", [] { return decodeCur(-7, 0); }, INT_MAX},
        {"decode (5, 0)", [] { return decodeCur(5, 0); }, 5},
        {"decode (0, 0)", [] { return decodeCur(0, 0); }, 0},
        {"encode INT_MAX", [] { return encodeWords(INT_MAX, 5) == "-1,2147483647,5,0" ? 1 : 0; }, 1},
        {"encode 0 and INT_MAX", [] { return encodeWords(0, INT_MAX) == "0,0,-1,2147483647" ? 1 : 0; }, 1},
        {"sigByName_ TERM", [] { return sigByName_("TERM"); }, 11},
        {"sigByName_ SIGTERM", [] { return sigByName_("SIGTERM"); }, 11},
        {"sigByName_ 21", [] { return sigByName_("21"); }, -1},
        {"sigByName_ 20", [] { return sigByName_("20"); }, 20},
        {"sigByName_ term", [] { return sigByName_("term"); }, -1},
        {"sigByName_ sigterm", [] { return sigByName_("sigterm"); }, -1},
        {"sigByName_ SIGUSR2", [] { return sigByName_("SIGUSR2"); }, 13},
        {"sigByName_ empty", [] { return sigByName_(""); }, -1},
        {"sigByName_ null", [] { return sigByName_(nullptr); }, -1},
        {"sigByName_ 99999999999", [] { return sigByName_("99999999999"); }, -1},
        {"sigEncode_ 11", [] { return sigEncode_(11); }, 15},
        {"sigEncode_ 31", [] { return sigEncode_(31); }, 0},
        {"sigEncode_ 4", [] { return sigEncode_(4); }, 1},
        {"sigEncode_ 40", [] { return sigEncode_(40); }, 40},
        {"sigEncode_ -3", [] { return sigEncode_(-3); }, -3},
        {"sigDecode_ 6", [] { return sigDecode_(6); }, 11},
        {"sigDecode_ 40", [] { return sigDecode_(40); }, 40},
        {"sigDecode_ 31", [] { return sigDecode_(31); }, 13},
        {"sigDecode_ -1", [] { return sigDecode_(-1); }, -1},
        {"sigName_ 15", [] { return std::string(sigName_(15)) == "TERM" ? 1 : 0; }, 1},
        {"sigName_ 32", [] { return std::string(sigName_(32)) == "UNKNOWN" ? 1 : 0; }, 1},
        {"sigName_ -1", [] { return std::string(sigName_(-1)) == "UNKNOWN" ? 1 : 0; }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got(), c.want);
    }
    // Counted from 1, the position in this list matches the number from sigByName_: SIGTERM is
    // eleventh and SIGUSR2 thirteenth. Each name is followed by a space, the last one too.
    EXPECT_STREQ(sigNameList_(), "SIGABRT SIGALRM SIGFPE SIGHUP SIGILL SIGINT SIGKILL SIGPIPE SIGQUIT SIGSEGV "
                                 "SIGTERM SIGUSR1 SIGUSR2 SIGCHLD SIGCONT SIGSTOP SIGTSTP SIGTTIN SIGTTOU ");
}

TEST(DokConversions, LimitTraceLineShowsEachValueInItsWidth)
{
    ASSERT_EQ(zr_openlog("dok_task_test", nullptr, 1, "LOG_DEBUG3"), 0);
    // The debug class is a global, so it is set back to 0 below; otherwise later tests in this
    // process would go on tracing.
    zrDebugClass = LC_TRACE;
    localRlimit l{-2, INT_MAX};
    rlimitWire w{};
    testing::internal::CaptureStderr();
    rlimitEncode_(&w, &l, 3);
    const std::string out = testing::internal::GetCapturedStderr();
    // Each value appears in decimal and in hex. The current limit -2 is sent as -2 with a high
    // word of 0, while the maximum INT_MAX becomes the pair -1 and 2147483647.
    EXPECT_NE(out.find("rlimitEncode_: limit 3 rlim_cur -2 fffffffe rlim_max 2147483647 7fffffff curl -2 fffffffe "
                       "curh 0 0 maxl -1 ffffffff maxh 2147483647 7fffffff rlim_inf 2147483647 7fffffff\r"),
              std::string::npos)
        << out;
    // With no class enabled, the decode has to leave stderr empty.
    zrDebugClass = 0;
    testing::internal::CaptureStderr();
    rlimitDecode_(&w, &l, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DokConversions, TtyModeFromHandBuiltBytes)
{
    Wire in;
    in.w(0x1 | 0x200 | 0x1000);   // input bits 0, 9 (no local mask), 12
    in.w(0x1 | 0x8 | 0x80);       // output bits 0, 3, 7 (no local mask)
    in.w(0x1 | 0x4 | 0x40);       // control bits 0, 2, 6
    in.w(0x80 | 0x200);           // local bits 7, 9
    in.w(38400);                  // line speed, not used
    // 18 control characters 'a'..'r': positions 8, 9, 3, 5, 0, 1, 0, 0, 12,
    // 13, 16, 17, 10, then 0 five times.
    for (int i = 0; i < 18; i++) {
        in.w(static_cast<uint32_t>('a' + i));
    }
    Decoder d(in.b);
    ttyMode t{};
    ASSERT_EQ(ttyModeDecode_(&d.xdrs, &t), 1);
    // Flag bits are translated and not copied: wire bit 0 stays 0x1, bit 12 becomes 0x400, and bit
    // 9 is dropped.
    EXPECT_EQ(t.iflag, 0x1u | 0x400u);
    // In the same way output bit 3 becomes 0x10, and bit 7 is dropped.
    EXPECT_EQ(t.oflag, 0x1u | 0x10u);
    EXPECT_EQ(t.cflag, 0x8000u | 0x300u);
    EXPECT_EQ(t.lflag, 0x80000000u | 0x400u);
    // Several wire characters map to position 0, and the last one written wins: 'e', 'g', 'h' and
    // 'n' to 'q' are overwritten by 'r'. Positions that no wire character reaches hold 0xff.
    const int want[ttyControlChars] = {'r', 'f', 0xff, 'c', 0xff, 'd', 0xff, 0xff, 'a', 'b',
                                       'm', 0xff, 'i', 'j', 0xff, 0xff, 'k', 'l', 0xff, 0xff};
    for (int i = 0; i < ttyControlChars; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t.cc[i], want[i]);
    }
    // The record is 5 words of flags and speed plus 18 control characters, each in a word of its
    // own, so 92 bytes are read.
    EXPECT_EQ(d.pos(), in.b.size());

    // A record that ends early is refused and leaves the output alone.
    Bytes cut = in.b;
    // Only the last control character is missing, so all the flag words could still be read. That
    // iflag keeps its 77 shows that nothing is stored in the caller's struct until the whole
    // record has arrived.
    cut.resize(cut.size() - 4);
    Decoder d2(cut);
    ttyMode untouched{};
    untouched.iflag = 77;
    EXPECT_EQ(ttyModeDecode_(&d2.xdrs, &untouched), 0);
    EXPECT_EQ(untouched.iflag, 77u);
}
