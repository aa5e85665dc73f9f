/*
 * Checks the base64 encoder and decoder through tables of inputs with the expected return code and
 * bytes. The encoder's result counts the closing null, while the decoder's result counts decoded
 * bytes only; both give -1 on failure. Sizes are tried on both sides of the limit, so the room
 * each function demands is fixed exactly.
 */
#include "base/util/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const unsigned char* bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

TEST(Base64Encode, GroupsAndPadding) {
    // rc is the text length plus one for the null: "Man" gives four characters and 5, and empty
    // input still writes a null and gives 1.
    struct { const char* data; int len; const char* want; int rc; } cases[] = {
        {"Man", 3, "TWFu", 5}, {"Ma", 2, "TWE=", 5}, {"M", 1, "TQ==", 5},
        {"", 0, "", 1},        {"foobar", 6, "Zm9vYmFy", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        char buf[32];
        // Filling with 'x' makes a missing terminator show up in the string comparison below.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(base64Encode_(bytes(c.data), c.len, buf, sizeof buf), c.rc);
        EXPECT_STREQ(buf, c.want);
    }
    char small[8];
    EXPECT_EQ(base64Encode_(bytes("Man"), 3, small, 6), 5);     // exactly room for 6
    // The encoded text and its null take 5 bytes, yet a size of 5 is refused: the encoder wants
    // one byte more than it reports.
    EXPECT_EQ(base64Encode_(bytes("Man"), 3, small, 5), -1);
    EXPECT_EQ(base64Encode_(bytes("foobar"), 6, small, 8), -1); // second group lacks room
}

TEST(Base64Decode, GroupsWhiteSpaceAndPadding) {
    struct { const char* text; int rc; const char* want; } cases[] = {
        {"TWFu", 3, "Man"},
        {" T W\tF\nu ", 3, "Man"},
        {"TWE=", 2, "Ma"},
        {"TQ==", 1, "M"},
        {"TQ = = \n", 1, "M"},
        {"TQ=", -1, nullptr},      // a single byte's group with one pad character
        {"TWE==", -1, nullptr},    // two pad characters after three
        {"T===", -1, nullptr},
        {"TQ==x", -1, nullptr},
        {"TWF", -1, nullptr},      // ends inside a group
        {"TW*u", -1, nullptr},
        {"TR==", -1, nullptr},     // bits past the last byte are not zero
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char buf[16] = {};
        int rc = base64Decode_(c.text, buf, sizeof buf);
        EXPECT_EQ(rc, c.rc);
        // The sign test keeps a -1 from being turned into a huge size_t length when a case fails
        // unexpectedly.
        if (c.want != nullptr && rc >= 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(rc)), c.want);
        }
    }
}

TEST(Base64Decode, NeverWritesPastTheBuffer) {
    // A guard byte after each short buffer must stay untouched.
    struct { const char* text; int size; int rc; } cases[] = {
        {"TWFu", 2, -1}, {"TWFu", 3, 3}, {"TWE=", 1, -1}, {"TWE=", 2, 2}, {"TQ==", 0, -1}, {"TQ==", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.size));
        unsigned char buf[8];
        std::memset(buf, 0xAA, sizeof buf);
        EXPECT_EQ(base64Decode_(c.text, buf, c.size), c.rc);
        // Checking starts at c.size, so refused calls are covered too; with size 0 the whole array
        // is the guard.
        for (int i = c.size; i < static_cast<int>(sizeof buf); ++i)
            EXPECT_EQ(buf[i], 0xAA) << i;
    }
    // A null buffer is what selects counting: "TQ==" above, with size 0 but a real buffer, fails
    // instead.
    EXPECT_EQ(base64Decode_("Zm9vYmFy", nullptr, 0), 6);   // counting only
}

} // namespace
