/*
 * Feeds lists of parts to a fresh qevxdr::blockLayout and checks the offset that add returns for
 * each part, then the ok flag and the total size. Size and offsets are compared only for layouts
 * expected to succeed, so what a failed layout returns is left open.
 */
#include "comm/wire/xdrutil.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

struct LayoutPart {
    int64_t count;
    size_t unitBytes;
    int64_t times;
};

struct LayoutCase {
    const char* what;
    std::vector<LayoutPart> parts;
    bool ok;
    size_t size;                  // when ok
    std::vector<size_t> offsets;  // when ok
};

TEST(BlockLayout, RefusesNegativeCountsAndSizesThatDoNotFit)
{
    const size_t maxBlock = static_cast<size_t>(PTRDIFF_MAX);
    // A part takes count * unitBytes * times bytes and starts where the one before it ended. In
    // the first case 3*8 = 24, 2*40 = 80 and 4*4*5 = 80, so the offsets are 0, 24 and 104.
    const LayoutCase cases[] = {
        {"parts follow each other", {{3, 8, 1}, {2, 40, 1}, {4, 4, 5}}, true, 24 + 80 + 80, {0, 24, 104}},
        {"empty parts take no room", {{0, 8, 1}, {5, 1, 0}, {1, 2, 1}}, true, 2, {0, 0, 0}},
        {"a block of PTRDIFF_MAX bytes", {{PTRDIFF_MAX, 1, 1}}, true, maxBlock, {0}},
        {"one byte more", {{PTRDIFF_MAX, 1, 1}, {1, 1, 1}}, false, 0, {}},
        {"a negative count", {{4, 8, 1}, {-1, 40, 1}}, false, 0, {}},
        {"a negative factor", {{4, 8, -1}}, false, 0, {}},
        {"count times factor overflows", {{INT64_MAX, 1, 4}}, false, 0, {}},
        {"items times unit overflows", {{INT32_MAX, SIZE_MAX / 2, 1}}, false, 0, {}},
        {"the running size overflows", {{1, maxBlock, 1}, {1, SIZE_MAX, 1}}, false, 0, {}},
        {"a failure stays", {{-1, 1, 1}, {1, 1, 1}}, false, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qevxdr::blockLayout layout;
        std::vector<size_t> offsets;
        for (const LayoutPart& p : c.parts) {
            offsets.push_back(layout.add(p.count, p.unitBytes, p.times));
        }
        // Asked after the last part, so an early failure must survive a good part added later.
        EXPECT_EQ(layout.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(layout.size(), c.size);
            EXPECT_EQ(offsets, c.offsets);
        }
    }
}

}  // namespace
