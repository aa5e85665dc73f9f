#include "base/log/debug.h"

#include <gtest/gtest.h>

#include "naming/nsinstance.h"

#include <set>
#include <string>

namespace {

struct ClassCase {
    const char* list;
    uint32_t word;
    std::set<int> bytes;  // the bytes that read '1'; every other byte is 0
};

void expectBytes(const std::set<int>& on)
{
    for (int i = 0; i < zrDebugClassByteCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(zrDebugClassBytes[i], on.count(i) ? '1' : 0);
    }
}

TEST(DebugClasses, ClassListSetsBitsAndBytes)
{
    const ClassCase cases[] = {
        {"LC_TRACE LC2_COMM", 0xC, {3, 4}},
        {"lc_trace", 0, {}},                               // names are compared with case
        {"LC_NOSUCH LC2_NOSUCH", 0, {}},                   // unknown names are ignored
        {"LC_TRACE LC_BOGUS\tLC_SYS", 0x8004, {3, 18}},    // an unknown word does not stop the walk
        {"LC2_MEMORY", 0x4000, {17}},                      // bit shared with LC_KUG
        {"LC_RESOURCE LC2_LOADINDX", 0x200000, {24, 25}},
        {"LC2_TOPOLOGY", 0, {62}},                         // byte-only class
        {"LC_TOPOLOGY", 0, {}},                            // byte-only classes only as written
        {"LC_XDRVERSION LC2_RESREQ", 0x84000000, {35, 38}},
        {"LC2_TASMO LC2_USER1", 0, {39, 68}},
        {"", 0, {}},
        {nullptr, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list != nullptr ? c.list : "(null)");
        EXPECT_EQ(setDebugClasses_("LC_SCHED LC2_FANOUT", nullptr), 0);  // replaced by the next call
        EXPECT_EQ(setDebugClasses_(c.list, nullptr), 0);
        EXPECT_EQ(zrDebugClass, c.word);
        EXPECT_EQ(getDebugClass_(), c.word);
        expectBytes(c.bytes);
    }
    setDebugClasses_("LC2_MEMORY", nullptr);
    EXPECT_NE(getDebugClass_() & LC_KUG, 0u);
}

TEST(DebugClasses, TimingLevel)
{
    struct TimingCase { const char* text; int level; };
    const TimingCase cases[] = {
        {"2", 2}, {"two", 0}, {"2x", 0}, {"", 0}, {nullptr, 0},
        {"-2147483646", -2147483646}, {"-2147483647", 0}, {"2147483648", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        zrTimingLevel = 77;
        setDebugClasses_("LC_TRACE", c.text);
        EXPECT_EQ(zrTimingLevel, c.level);
        EXPECT_EQ(zrDebugClass, uint32_t{LC_TRACE});
    }
}

int handedFlags = -1;
int handOvers = 0;
void recordFlags(int flags)
{
    handedFlags = flags;
    ++handOvers;
}

TEST(DebugClasses, WordIsHandedToTheHostNameService)
{
    // Without set-up the word reaches the host-name service's own flags.
    nsDefaultInstance().debugFlags = 0;
    setDebugClasses_("LC_TRACE LC_COMM", nullptr);
    EXPECT_EQ(nsDefaultInstance().debugFlags, 0xC);

    setNsDebugFlagsHook_(recordFlags);
    setDebugClasses_("LC_TRACE LC_COMM LC2_TOPOLOGY", nullptr);
    EXPECT_EQ(handOvers, 1);
    EXPECT_EQ(handedFlags, 0xC);
    setDebugClasses_(nullptr, nullptr);
    EXPECT_EQ(handOvers, 2);
    EXPECT_EQ(handedFlags, 0);
    EXPECT_EQ(nsDefaultInstance().debugFlags, 0xC);  // the replaced receiver got nothing

    // Null puts the host-name service back as the receiver.
    setNsDebugFlagsHook_(nullptr);
    setDebugClasses_("LC_COMM", nullptr);
    EXPECT_EQ(handOvers, 2);
    EXPECT_EQ(nsDefaultInstance().debugFlags, int{LC_COMM});
}

} // namespace
