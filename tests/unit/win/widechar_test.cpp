// Conversions between the ANSI code page (UTF-8) and UTF-16: every length of
// sequence, the counting call, short buffers and refused input.
#include "win/widechar.h"

#include <gtest/gtest.h>

#include <string>

#include "win/lasterror.h"

namespace {

// Each case goes through four calls: a count and a conversion in each direction, with buffers of
// exactly the counted size, so a call that wanted room for a NUL would fail.
TEST(WideChar, BothWaysForEveryLength)
{
    struct Case {
        const char* name;
        std::string narrow;
        std::u16string wide;
    };
    // Lengths differ between the two forms: the euro sign is 3 bytes and 1 unit, U+1F600 is 4
    // bytes and 2 units. The case with a NUL passes its length, as the plain constructors would
    // stop at the NUL.
    const Case cases[] = {
        {"ascii", "ab", u"ab"},
        {"two bytes", "caf\xc3\xa9", u"caf\u00e9"},
        {"three bytes", "\xe2\x82\xac", u"\u20ac"},
        {"four bytes: a surrogate pair", "\xf0\x9f\x98\x80", u"\U0001F600"},
        {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.narrow.size());
        const int units = static_cast<int>(c.wide.size());
        // A null buffer with size 0 asks only for the number of units needed.
        ASSERT_EQ(win::MultiByteToWideChar(win::CP_ACP, win::MB_PRECOMPOSED, c.narrow.data(), n, nullptr, 0), units);
        // Filled with question marks so that a unit left unwritten shows up in the comparison.
        std::u16string wide(static_cast<size_t>(units), u'?');
        ASSERT_EQ(win::MultiByteToWideChar(win::CP_ACP, win::MB_PRECOMPOSED, c.narrow.data(), n, wide.data(), units),
                  units);
        EXPECT_EQ(wide, c.wide);
        // The count uses CP_UTF8 and the conversion below CP_ACP; both must agree because the ANSI
        // code page is UTF-8 here.
        ASSERT_EQ(win::WideCharToMultiByte(win::CP_UTF8, 0, c.wide.data(), units, nullptr, 0, nullptr, nullptr), n);
        std::string narrow(static_cast<size_t>(n), '?');
        ASSERT_EQ(win::WideCharToMultiByte(win::CP_ACP, 0, c.wide.data(), units, narrow.data(), n, nullptr, nullptr),
                  n);
        EXPECT_EQ(narrow, c.narrow);
    }
    // -1 counts up to and with the NUL.
    win::WCHAR buf[8];
    EXPECT_EQ(win::MultiByteToWideChar(win::CP_ACP, 0, "abc", -1, buf, 8), 4);
    EXPECT_EQ(buf[3], 0);
    char out[8];
    // Two bytes for the letter and one for the NUL.
    EXPECT_EQ(win::WideCharToMultiByte(win::CP_ACP, 0, u"\u00e9", -1, out, 8, nullptr, nullptr), 3);
    EXPECT_STREQ(out, "\xc3\xa9");
}

TEST(WideChar, RefusedInputAndShortBuffers)
{
    struct Case {
        const char* name;
        std::string narrow;
        win::DWORD flags;
        int size;
        win::DWORD err;
    };
    // The sequences sit just outside what UTF-8 allows: C0 AF is a two-byte form of 2F, ED A0 80
    // would be U+D800, and F4 90 80 80 would be U+110000. In the pair case the letter takes one of
    // two units, and a surrogate pair must not be split to fill the other.
    const Case cases[] = {
        {"lone continuation byte", "a\x80", 0, 8, win::ERROR_NO_UNICODE_TRANSLATION},
        {"cut-short sequence", "\xe2\x82", 0, 8, win::ERROR_NO_UNICODE_TRANSLATION},
        {"overlong form", "\xc0\xaf", 0, 8, win::ERROR_NO_UNICODE_TRANSLATION},
        {"encoded surrogate", "\xed\xa0\x80", 0, 8, win::ERROR_NO_UNICODE_TRANSLATION},
        {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 8, win::ERROR_NO_UNICODE_TRANSLATION},
        {"short buffer", "abcd", 0, 3, win::ERROR_INSUFFICIENT_BUFFER},
        {"pair that does not fit", "a\xf0\x9f\x98\x80", 0, 2, win::ERROR_INSUFFICIENT_BUFFER},
        {"unknown flag", "a", 0x80, 8, win::ERROR_INVALID_FLAGS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        win::WCHAR buf[8] = {};
        // Cleared for each case, so a code left by the case before cannot satisfy the check.
        win::SetLastError(0);
        // Every refusal returns 0, so only the last error tells the causes apart.
        EXPECT_EQ(win::MultiByteToWideChar(win::CP_ACP, c.flags, c.narrow.data(), static_cast<int>(c.narrow.size()),
                                           buf, c.size),
                  0);
        EXPECT_EQ(win::GetLastError(), c.err);
    }
    win::WCHAR buf[4];
    EXPECT_EQ(win::MultiByteToWideChar(1252, 0, "a", 1, buf, 4), 0);  // no other code page
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    char out[8];
    // A high surrogate followed by an ordinary letter has no partner and cannot be converted.
    const win::WCHAR lone[] = {u'a', 0xd800, u'b'};
    EXPECT_EQ(win::WideCharToMultiByte(win::CP_ACP, 0, lone, 3, out, 8, nullptr, nullptr), 0);
    EXPECT_EQ(win::GetLastError(), win::ERROR_NO_UNICODE_TRANSLATION);
    // A low surrogate with no high one before it is refused as well.
    const win::WCHAR low[] = {0xdc00};
    EXPECT_EQ(win::WideCharToMultiByte(win::CP_ACP, 0, low, 1, out, 8, nullptr, nullptr), 0);
    EXPECT_EQ(win::GetLastError(), win::ERROR_NO_UNICODE_TRANSLATION);
    // The euro sign needs three bytes and the call is given room for two.
    EXPECT_EQ(win::WideCharToMultiByte(win::CP_ACP, 0, u"\u20ac", 1, out, 2, nullptr, nullptr), 0);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
}

} // namespace
