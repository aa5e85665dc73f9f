/*
 * Pins down text helpers on small inputs: searches that step over double-byte characters, times as
 * text, bounded formatting, and escapes rewritten in place. The double-byte mode, TZ and the 8-bit
 * conversion variable are process-wide, so the tests that depend on them set them first. Helpers
 * that rewrite their argument get writable copies, as a string literal must not be changed.
 */
#include "base/util/mbtext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct SearchCase {
    const char* name;
    const char* text;
    int c;
    int mode;
    int wantFirst;  // index, or -1 for null
    int wantLast;
};

int indexOf(const char* text, const char* p)
{
    return p == nullptr ? -1 : static_cast<int>(p - text);
}

TEST(MbSearch, StepsOverDoubleByteCharacters) {
    // With the mode on, 81 5C is one character, so in 81 5C 5C the search for a backslash skips
    // index 1 and finds 2; with it off, bytes count singly and index 1 is found.
    const SearchCase cases[] = {
        {"trail equals target, on", "\x81\x5C\x5C", '\\', 1, 2, 2},
        {"trail equals target, off", "\x81\x5C\x5C", '\\', 0, 1, 2},
        {"no trail byte after lead", "\x81\x3D", '=', 1, 1, 1},
        {"lead then blank is two characters", "\x81\x20\x5C", ' ', 1, 1, 1},
        {"last match before a double-byte char", "\x5C\x81\x5C", '\\', 1, 0, 0},
        {"last match before a double-byte char, off", "\x5C\x81\x5C", '\\', 0, 0, 2},
        {"lead byte itself is found", "a\xE0\x40", 0xE0, 1, 1, 1},
        {"lead byte at the end", "ab\x9F", '\\', 1, -1, -1},
        {"pair 0xF5 0xFC skipped", "\xF5\xFC\xFC", 0xFC, 1, 2, 2},
        {"0xF6 is no lead byte", "\xF6\x5C", '\\', 1, 1, 1},
        {"0x7F is no trail byte", "\x81\x7F", 0x7F, 1, 1, 1},
        {"terminator for character 0", "ab", 0, 1, 2, -1},
        {"absent", "abc", 'z', 1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setMultiByteMode_(c.mode);
        EXPECT_EQ(indexOf(c.text, mbStrchr_(c.text, c.c)), c.wantFirst);
        EXPECT_EQ(indexOf(c.text, mbStrrchr_(c.text, c.c)), c.wantLast);
    }
    EXPECT_EQ(mbStrchr_(nullptr, 'a'), nullptr);
    EXPECT_EQ(mbStrrchr_(nullptr, 'a'), nullptr);
}

TEST(MbSearch, SwitchOffBehavesLikeTheRuntime) {
    setMultiByteMode_(0);
    std::string text;
    // Puts every byte from 1 to 255 into the text twice and leaves out 0, which would end it
    // early. Byte 1, for example, is at index 0 and at 509, so the first and last match differ.
    for (int b = 1; b < 256; ++b) {
        text += static_cast<char>(b);
        text += static_cast<char>(256 - b);
    }
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(mbStrchr_(text.c_str(), c), strchr(text.c_str(), c));
        // Character 0 is left out here: strrchr would return the terminator, while mbStrrchr_
        // returns null, as checked after the loop.
        if (c != 0) {
            EXPECT_EQ(mbStrrchr_(text.c_str(), c), strrchr(text.c_str(), c));
        }
    }
    EXPECT_EQ(mbStrrchr_(text.c_str(), 0), nullptr);
}

TEST(MbSearch, DoubleByteAtFollowsTheSwitch) {
    const char pair[] = "\x81\x40";
    const char noTrail[] = "\x81\x3F";
    setMultiByteMode_(0);
    EXPECT_EQ(isDoubleByteAt_(pair), 0);
    // A nonzero mode other than 1 switches it on too.
    setMultiByteMode_(5);
    EXPECT_EQ(isDoubleByteAt_(pair), 1);
    EXPECT_EQ(isDoubleByteAt_(noTrail), 0);
    EXPECT_EQ(isDoubleByteAt_(pair + 1), 0);
    EXPECT_EQ(isDoubleByteAt_(nullptr), 0);
    // The range tests ignore the switch and see bytes as unsigned.
    EXPECT_EQ(isLeadByte_(static_cast<char>(0x81)), 1);
    EXPECT_EQ(isLeadByte_(0x80), 0);
    EXPECT_EQ(isTrailByte_(static_cast<char>(0xFC)), 1);
    EXPECT_EQ(isTrailByte_(0xFD), 0);
}

TEST(TimeText, FormsOfAFixedTimeInUtc) {
    setenv("TZ", "UTC", 1);
    // The C library has to take up the new TZ before the conversions, or the hours could follow
    // the machine's own zone.
    tzset();
    const time_t t = 1583399253;  // Thursday 5 March 2020, 09:07:33 UTC
    const struct { int form; const char* want; } cases[] = {
        {0, "Thu Mar  5 09:07:33 2020\n"},
        {1, "Thu Mar  5 09:07:33 2020"},
        {2, "Mar  5 09:07:33 2020"},
        {3, "Thu Mar  5 09:07:33"},
        {4, "Mar  5 09:07"},
        {5, "03/05/2020"},
        {6, "09:07:33"},
        {7, "Thu Mar  5 09:07:33 2020\n"},
        {-1, "Thu Mar  5 09:07:33 2020\n"},
    };
    // Forms outside 0 to 6, here 7 and -1, fall back to the text of form 0, line feed included.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_STREQ(ctimeByFormat_(0, c.form, &t), c.want);
    }
    EXPECT_STREQ(ctimeByFormat_(0, 1, nullptr), "");
}

TEST(TimeText, FormatTablesAndCatalogue) {
    EXPECT_EQ(timeFormatTable_[0], nullptr);
    loadTimeFormats_();
    for (int i = 0; i < timeFormatCount; ++i) {
        EXPECT_STREQ(timeFormatTable_[i], timeFormats[i]);
    }
    // strftime would write day 5 as 05 for this %d, whereas ctimeByFormat_ pads the day in form 4
    // with a blank.
    EXPECT_STREQ(timeFormatTable_[4], "%b %d %H:%M");
    EXPECT_EQ(catalogOpen_(), 0);
    EXPECT_EQ(catalogEnd_(), 0);
}

TEST(FormatMessage, CutsAt1023Characters) {
    EXPECT_STREQ(formatMessage_("%s=%d", "x", 42), "x=42");
    const std::string longText(3000, 'q');
    const char* got = formatMessage_("%s", longText.c_str());
    EXPECT_EQ(strlen(got), 1023u);
}

// Each six-character escape becomes at most three bytes, so the result fits in the same buffer.
// U+0000 becomes C0 80, so no zero byte ends the text early. A backslash in front does not protect
// an escape, and incomplete ones stay as they are.
TEST(UnicodeEscapes, RewrittenIntoUtf8) {
    const struct { const char* in; const char* want; } cases[] = {
        {"caf\\u00e9!", "caf\xC3\xA9!"},
        {"\\u20AC", "\xE2\x82\xAC"},
        {"\\u0041\\u007a", "Az"},
        {"\\u0000x", "\xC0\x80x"},
        {"\\u07ff", "\xDF\xBF"},
        {"\\u0800", "\xE0\xA0\x80"},
        {"\\uffff", "\xEF\xBF\xBF"},
        {"\\u00", "\\u00"},
        {"\\u00g1\\u0042", "\\u00g1B"},
        {"\\\\u0042", "\\B"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        decodeUnicodeEscapes_(buf.data());
        EXPECT_STREQ(buf.data(), c.want);
    }
    decodeUnicodeEscapes_(nullptr);
}

// The three digits after \x are octal: 351 is 3*64 + 5*8 + 1 = 233, or E9. Values above 377,
// digits 8 and 9 and short sequences stay unchanged. The conversion includes argv[0], which holds
// the first case here.
TEST(EightBitArgs, OctalEscapesBecomeBytes) {
    const struct { const char* in; const char* want; } cases[] = {
        {"a\\x351b", "a\xE9" "b"},
        {"\\x200\\x377", "\x80\xFF"},
        {"\\x400", "\\x400"},
        {"\\x281", "\\x281"},
        {"\\x29", "\\x29"},
        {"\\x3", "\\x3"},
        {"\\x\\x300", "\\x\xC0"},
        {"none", "none"},
    };
    setenv("ZOR_CONVERT_8BIT_INPUT", "y", 1);
    std::vector<std::vector<char>> bufs;
    std::vector<char*> argv;
    for (const auto& c : cases) {
        bufs.emplace_back(c.in, c.in + strlen(c.in) + 1);
    }
    for (auto& b : bufs) {
        argv.push_back(b.data());
    }
    const int argc = static_cast<int>(argv.size());
    EXPECT_EQ(convert8BitArgs_(argc, argv.data()), argc);
    for (size_t i = 0; i < bufs.size(); ++i) {
        SCOPED_TRACE(cases[i].in);
        EXPECT_STREQ(argv[i], cases[i].want);
    }
}

// The settings that convert nothing come first, because all calls share one buffer and a
// conversion rewrites it. The value yes leaves the text alone but still gives a nonzero result.
TEST(EightBitArgs, OnlyYesConverts) {
    char arg[] = "a\\x351b";
    char* argv[] = {arg};
    unsetenv("ZOR_CONVERT_8BIT_INPUT");
    EXPECT_EQ(convert8BitArgs_(1, argv), 0);
    EXPECT_STREQ(arg, "a\\x351b");
    setenv("ZOR_CONVERT_8BIT_INPUT", "yes", 1);
    EXPECT_NE(convert8BitArgs_(1, argv), 0);
    EXPECT_STREQ(arg, "a\\x351b");
    setenv("ZOR_CONVERT_8BIT_INPUT", "Y", 1);
    EXPECT_EQ(convert8BitArgs_(1, argv), 1);
    EXPECT_STREQ(arg, "a\xE9" "b");
}

} // namespace
