/*
 * Drives the option scanner over made-up command lines. The scanner keeps its place in a global
 * index, so successive calls walk one vector, and each new vector needs the index back at 1. An
 * option gives its name, an error gives a colon, and the end of the options gives null.
 */
#include "base/util/optlong.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// An argument vector the scanner can hold pointers into.
struct Args {
    std::vector<std::string> words;
    // Points into words, so words must not change after construction, and a copied Args would
    // still point into the original.
    std::vector<char*> ptrs;
    explicit Args(std::vector<std::string> w) : words(std::move(w))
    {
        for (auto& s : words)
            ptrs.push_back(s.data());
        // The vector ends with a null entry, as in main; argc does not count it.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return ptrs.data(); }
};

struct OptLong : ::testing::Test {
    void SetUp() override
    {
        *optLongIndex_ = 1;
        *optLongArg_ = nullptr;
    }
};

TEST_F(OptLong, ReadsNamesArgumentsAndTheEnd) {
    Args a({"prog", "-f", "-level", "3", "-cfoo", "host", "-x"});
    char err[getOptLongErrSize] = "";
    // A name followed by | takes no argument. One followed by : needs one, either in the next word
    // (-level 3, index up by 2) or attached (-cfoo, index up by 1).
    const char* list = "f|level:c:";

    const char* r = getOptLong_(a.argc(), a.argv(), list, err);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "f");
    EXPECT_EQ(*optLongIndex_, 2);

    r = getOptLong_(a.argc(), a.argv(), list, err);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "level");
    EXPECT_STREQ(*optLongArg_, "3");
    EXPECT_EQ(*optLongIndex_, 4);

    r = getOptLong_(a.argc(), a.argv(), list, err);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "c");
    EXPECT_STREQ(*optLongArg_, "foo");
    EXPECT_EQ(*optLongIndex_, 5);

    EXPECT_EQ(getOptLong_(a.argc(), a.argv(), list, err), nullptr);   // "host" is no option
    // The index stays on host, so the caller can go on from there; -x behind it is not read as an
    // option.
    EXPECT_EQ(*optLongIndex_, 5);
    EXPECT_STREQ(err, "");
}

TEST_F(OptLong, ErrorsGiveColonAndAMessage) {
    struct { std::vector<std::string> words; const char* list; const char* msg; } cases[] = {
        {{"prog", "-level"}, "level:", "prog: option requires an argument -- level\n"},
        {{"prog", "-fx"}, "f|", "prog: option cannot have an argument -- fx\n"},
        {{"prog", "-q"}, "f|level:", "prog: illegal option -- q\n"},
        {{"prog", "-q"}, "f|bad", ""},   // an entry without a separator ends the search
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.words[1] + " " + c.list);
        *optLongIndex_ = 1;
        Args a(c.words);
        char err[getOptLongErrSize] = "";
        const char* r = getOptLong_(a.argc(), a.argv(), c.list, err);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, ":");
        EXPECT_STREQ(err, c.msg);
    }
}

TEST_F(OptLong, DoubleDashEndsAndIsSkipped) {
    Args a({"prog", "--", "-f"});
    EXPECT_EQ(getOptLong_(a.argc(), a.argv(), "f|", nullptr), nullptr);
    // Index 2 is -f, which is left unread.
    EXPECT_EQ(*optLongIndex_, 2);
    Args b({"prog"});
    *optLongIndex_ = 1;
    EXPECT_EQ(getOptLong_(b.argc(), b.argv(), "f|", nullptr), nullptr);
}

TEST_F(OptLong, LongMessageStaysInTheBuffer) {
    std::string name(1000, 'z');
    Args a({"prog", "-" + name});
    // The 8 spare bytes hold a known letter, so a write just past the stated size shows up.
    char err[getOptLongErrSize + 8];
    std::memset(err, 'G', sizeof err);
    EXPECT_STREQ(getOptLong_(a.argc(), a.argv(), "f|", err), ":");
    EXPECT_EQ(std::strlen(err), static_cast<size_t>(getOptLongErrSize - 1));
    EXPECT_EQ(err[getOptLongErrSize], 'G');
}

} // namespace
