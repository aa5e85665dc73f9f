/*
 * Checks process-level helpers: reference counters, wait status text and random bytes. The
 * counters live as long as the process, so a test of a first value has to be that counter's first
 * caller.
 */
#include "base/util/procutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "base/log/errors.h"

namespace {

TEST(RefCode, StartsFromProcessIdAndWraps) {
    int first = nextRefCode_();
    // The start is at most 1637 * 20 + 1 = 32741; process id 5000 gives 86 * 20 + 1 = 1721.
    EXPECT_EQ(first, (getpid() % 1638) * 20 + 1);
    int prev = first;
    int wraps = 0;
    // Two full rounds: every step adds one, except 32759 which is followed by 1.
    for (int i = 0; i < 2 * 32759; ++i) {
        int next = nextRefCode_();
        ASSERT_GE(next, 1);
        ASSERT_LE(next, 32759);
        if (prev == 32759) {
            ASSERT_EQ(next, 1);
            ++wraps;
        } else {
            ASSERT_EQ(next, prev + 1);
        }
        prev = next;
    }
    EXPECT_EQ(wraps, 2);
}

// This counter starts from the process id however far nextRefCode_ has run.
TEST(RefCode, SecondCounterGoesIntoTheUpperHalf) {
    uint32_t w = addRefCode_(0x1234);
    EXPECT_EQ(w & 0xffff, 0x1234u);
    EXPECT_EQ(w >> 16, static_cast<uint32_t>((getpid() % 1638) * 20 + 1));
    EXPECT_EQ(addRefCode_(0) >> 16, (w >> 16) + 1);
}

// The low seven bits hold the signal, 0x80 marks a core dump and the next byte is the exit code. A
// low byte of 0x7f means stopped, so 0x137f is signal 0x13 = 19.
TEST(WaitStatusText, EachKindOfStatus) {
    struct { int status; const char* want; } cases[] = {
        {0x0100, "Exited with code 1"},
        {0x0009, "Terminated by signal 9"},
        {0x137f, "Stopped by signal 19"},
        {0x0000, "Exited with code 0"},
        {0x0285, "Core dump"},
        {0x0203, "Invalid status 515"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_STREQ(waitStatusText_(c.status), c.want);
    }
}

TEST(RandomBytes, FillsFromTheSystem) {
    unsigned char a[64] = {};
    unsigned char b[64] = {};
    EXPECT_EQ(fillRandomBytes_(a, 63), 63);   // an odd count fills every byte asked for
    EXPECT_EQ(fillRandomBytes_(b, 63), 63);
    // Two equal runs of 63 random bytes are practically impossible.
    EXPECT_NE(std::memcmp(a, b, 63), 0);
    EXPECT_EQ(a[63], 0);   // nothing past the count
    EXPECT_EQ(fillRandomBytes_(a, 0), 0);
    EXPECT_EQ(fillRandomBytes_(nullptr, 4), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    EXPECT_EQ(getClockTicks_(), 1);
}

} // namespace
