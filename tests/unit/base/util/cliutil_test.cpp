/*
 * Tests a set of command-line helpers: wildcard matching, log level and class texts, argument
 * splitting, character stripping, file closing, executable lookup, debug variables and password
 * input. Most tests walk a table and name the row with SCOPED_TRACE. Several helpers hand back
 * heap memory or rewrite the caller's text in place, so the small wrappers here copy results out
 * and release what was allocated. Tests that look at zrerrno reset it first, so that an earlier
 * error cannot satisfy them.
 */
#include "base/util/cliutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log/errors.h"
#include "tests/unit/testutil.h"

namespace {

// Shared by the three matcher tests; want is the exact return value, 1 for a match and 0 for none.
struct MatchCase {
    const char* pattern;
    const char* name;
    int want;
};

// The pattern must cover the entire name and case counts. A star may stand for nothing, and a
// bracket in the name is an ordinary character here, unlike in the two matchers tested further
// down.
TEST(WildMatch, WholeNameWithStars) {
    const MatchCase cases[] = {
        {"a*c", "abbc", 1},   {"a*c", "abcd", 0},     {"*", "", 1},          {"", "", 1},
        {"", "a", 0},         {"a", "", 0},           {"a**c", "abc", 1},    {"***", "xyz", 1},
        {"a***", "a", 1},     {"**a**b**", "xaybz", 1}, {"*a*b", "ab", 1},     {"*a*b", "ba", 0},
        {"abc", "ABC", 0},    {"ab*", "ab", 1},       {"*ab", "aab", 1},     {"a*b*c", "abxbc", 1},
        {"a*b*c", "acb", 0},  {"host*", "host[1]", 1}, {"*x", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxy", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        EXPECT_EQ(wildMatch(c.pattern, c.name), c.want);
    }
    EXPECT_EQ(wildMatch(nullptr, "a"), 0);
    EXPECT_EQ(wildMatch("a", nullptr), 0);
}

TEST(WildMatch, ManyStarsAgainstALongNameStayQuick) {
    // A backtracking matcher would try every split of the name among the stars.
    const std::string name(4000, 'a');
    // The name holds no b, so the mismatch shows only at the very last piece, after all the stars
    // have been placed.
    EXPECT_EQ(wildMatch("*a*a*a*a*a*a*a*a*a*a*b", name.c_str()), 0);
    EXPECT_EQ(wildMatch("*a*a*a*a*a*a*a*a*a*a*", name.c_str()), 1);
}

// "hostB*[1]" against "hostA[1]" compares "hostB*" with "hostA" and fails. If nothing is left
// before the bracket on either side the result is 0, even for two empty texts, which wildMatch
// accepts.
TEST(WildMatchBase, BothTextsCutAtTheirBracket) {
    const MatchCase cases[] = {
        {"host*[1-3]", "hostA[2]", 1}, {"host*", "hostA[2]", 1}, {"hostB*[1]", "hostA[1]", 0},
        {"[1-3]", "hostA", 0},         {"host*", "[2]", 0},      {"", "", 0},
        {"a*c", "abc", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        EXPECT_EQ(wildMatchBase(c.pattern, c.name), c.want);
    }
    EXPECT_EQ(wildMatchBase(nullptr, "a"), 0);
    EXPECT_EQ(wildMatchBase("a", nullptr), 0);
}

// The matched part must stop at the end of the name, a slash or a bracket: "/usr" accepts
// "/usr/local", but "abc" rejects "abcd". This also explains why an empty pattern accepts "/x" and
// not "x".
TEST(WildPrefixMatch, PatternPartBeforeTheBracket) {
    const MatchCase cases[] = {
        {"/usr/*", "/usr/local", 1}, {"abc", "abcd", 0},  {"abc", "abc", 1},    {"abc", "abc[1]", 1},
        {"/usr", "/usr/local", 1},   {"abc", "ab", 0},    {"ab[c", "ab", 1},    {"ab[c", "ab/x", 1},
        {"ab", "a[b", 0},            {"*", "", 1},        {"", "", 1},          {"", "x", 0},
        {"", "/x", 1},               {"a*", "b", 0},      {"Abc", "abc", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        EXPECT_EQ(wildPrefixMatch(c.pattern, c.name), c.want);
    }
    EXPECT_EQ(wildPrefixMatch(nullptr, "a"), 0);
    EXPECT_EQ(wildPrefixMatch("a", nullptr), 0);
}

// Runs one of the text setters on a slot that starts as "old".
template <typename Fn>
std::string afterSetter(Fn fn, int value)
{
    // The text has to come from the heap, because the setter may replace it and whatever is in the
    // slot afterwards goes to free.
    char* text = strdup("old");
    fn(value, &text);
    // Building a std::string from a null pointer is undefined, so an emptied slot is turned into a
    // visible marker.
    std::string got = text != nullptr ? text : "<null>";
    std::free(text);
    return got;
}

// Log names exist for levels 0 to 3 and timing texts for 1 to 5; outside its range a setter leaves
// the slot as it was. Level 0 therefore changes one and not the other.
TEST(LevelTexts, InsideAndOutsideTheirRanges) {
    struct Case {
        int level;
        const char* logName;
        const char* timing;
    };
    const Case cases[] = {
        {-1, "old", "old"},        {0, "LOG_DEBUG", "old"}, {1, "LOG_DEBUG1", "1"}, {2, "LOG_DEBUG2", "2"},
        {3, "LOG_DEBUG3", "3"},    {4, "old", "4"},         {5, "old", "5"},        {6, "old", "old"},
        {1000, "old", "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(afterSetter(setLogLevelName, c.level), c.logName);
        EXPECT_EQ(afterSetter(setTimingLevelText, c.level), c.timing);
    }
    // A slot without a text is filled.
    char* text = nullptr;
    setLogLevelName(2, &text);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "LOG_DEBUG2");
    std::free(text);
}

// Each name is followed by a blank, and one bit may carry two names: 0x4000 alone gives LC_KUG and
// LC_MEMORY. A zero mask or a nameless bit produces an empty text, whereas a negative mask leaves
// the old one in place.
TEST(LogClassNames, SetBitsInTableOrder) {
    struct Case {
        int mask;
        const char* want;
    };
    const Case cases[] = {
        {0x4000, "LC_KUG LC_MEMORY "},
        {0, ""},
        {-1, "old"},
        {0x3, "LC_SCHED LC_EXEC "},
        {0x10000000, "LC_DLOG LC_ADVRSV "},
        {0x4000000, "LC_M_LOG LC_RESREQ "},
        // 0x40 has no name; 0x1000000 comes after 0x8000000 in the table.
        {0x40 | 0x1000000 | 0x8000000, "LC_PERFM LC_MPI "},
        {0x2000000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(afterSetter(setLogClassNames, c.mask), c.want);
    }
    const std::string all = afterSetter(setLogClassNames, 0x7fffffff);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(all.rfind("LC_SCHED LC_EXEC LC_TRACE ", 0), 0u) << all;
    // The last 20 characters are two nine-letter names with a blank after each.
    EXPECT_EQ(all.substr(all.size() - 20), "LC_MEMORY LC_RESREQ ");
    EXPECT_LE(all.size(), 1023u);
}

// Runs splitArgLine on a private writable copy of the text, since the function takes a non-const
// line. The words are copied into strings before that copy goes out of scope.
std::vector<std::string> split(const char* first, const char* text)
{
    std::vector<char> line(text, text + std::strlen(text) + 1);
    char** argv = splitArgLine(const_cast<char*>(first), line.data());
    std::vector<std::string> words;
    if (argv == nullptr) {
        ADD_FAILURE() << "splitArgLine gave null";
        return words;
    }
    for (char** p = argv; *p != nullptr; ++p)
        words.emplace_back(*p);
    // Only the pointer array is released; the words are not separate allocations for the caller to
    // free.
    std::free(argv);
    return words;
}

// Single quotes keep a backslash as it is, while double quotes and bare text let it escape the
// next character. Quoted and bare pieces that touch form one word, an unclosed quote runs to the
// end, and a lone final backslash is kept. Blanks after the last word add one empty word, but a
// line of nothing but blanks adds none.
TEST(SplitArgLine, WordsQuotesAndEscapes) {
    using W = std::vector<std::string>;
    struct Case {
        const char* first;
        const char* line;
        W want;
    };
    const Case cases[] = {
        {nullptr, "\"a b\" c\\ d ", W{"a b", "c d", ""}},
        {nullptr, "'a b' x", W{"a b", "x"}},
        {nullptr, "'a\\b' \"c'd\" e\\\"f \"g\\\"h\"", W{"a\\b", "c'd", "e\"f", "g\"h"}},
        {nullptr, "a\"b c\"d", W{"ab cd"}},
        {nullptr, "\"open quote", W{"open quote"}},
        {nullptr, "abc\\", W{"abc\\"}},
        {nullptr, "\\", W{"\\"}},
        {nullptr, "'x\\", W{"x\\"}},
        {nullptr, "\"x\\", W{"x\\"}},
        {nullptr, "  lead\t\ttab  ", W{"lead", "tab", ""}},
        {nullptr, " \t ", W{}},
        {nullptr, "", W{}},
        {nullptr, "\"\"", W{""}},
        {"cmd", "  ", W{"cmd"}},
        {"cmd", "a b", W{"cmd", "a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split(c.first, c.line), c.want);
    }
}

TEST(SplitArgLine, NullLineAndMoreThanTenWords) {
    char first[] = "prog";
    char** argv = splitArgLine(first, nullptr);
    ASSERT_NE(argv, nullptr);
    // The first word is the caller's own pointer, not a copy, so it has to outlive the array.
    EXPECT_EQ(argv[0], first);
    EXPECT_EQ(argv[1], nullptr);
    std::free(argv);

    std::string line;
    std::vector<std::string> want{"prog"};
    // With "prog" and the empty last word this makes 47 entries, which forces the array to grow
    // well past its first room.
    for (int i = 0; i < 45; ++i) {
        line += "w" + std::to_string(i) + " ";
        want.push_back("w" + std::to_string(i));
    }
    want.emplace_back("");  // the trailing blank
    EXPECT_EQ(split("prog", line.c_str()), want);
    // Exactly filling the first room: 9 words and the null.
    EXPECT_EQ(split(nullptr, "1 2 3 4 5 6 7 8 9").size(), 9u);
    // Eleven words and the null need 12 places, two more than the first room holds.
    EXPECT_EQ(split(nullptr, "1 2 3 4 5 6 7 8 9 10 11").size(), 11u);
}

// Drops every listed character and joins what remains, so "a,b,,c" becomes "abc". When nothing
// remains the result is null, not an empty string, and callers must test for it.
TEST(StripChars, PiecesJoined) {
    struct Case {
        const char* text;
        const char* chars;
        const char* want;  // null: no piece
    };
    const Case cases[] = {
        {"a,b,,c", ",", "abc"}, {",,,", ",", nullptr}, {"", ",", nullptr},
        {"abc", "", "abc"},     {"a b;c", " ;", "abc"}, {",x,", ",", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char* got = stripChars(c.text, c.chars);
        if (c.want == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.want);
        }
        // Freeing null does nothing, so both branches can share this call.
        std::free(got);
    }
    EXPECT_EQ(stripChars(nullptr, ","), nullptr);
}

// The return value is 0 even when there is no file to close; only zrerrno tells the difference. A
// real close sets the slot to null and leaves zrerrno alone.
TEST(CloseFile, NullSlotAndRealFile) {
    zrerrno = 0;
    FILE* fp = nullptr;
    EXPECT_EQ(closeFile_(&fp), 0);
    EXPECT_EQ(zrerrno, ZRE_FILE_CLOSE);
    zrerrno = 0;
    EXPECT_EQ(closeFile_(nullptr), 0);
    EXPECT_EQ(zrerrno, ZRE_FILE_CLOSE);

    zrerrno = 0;
    fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(closeFile_(&fp), 0);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(zrerrno, 0);
}

class ExeFileName : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = testutil::startTmpDir + "/zr-exe-XXXXXX";
        // mkdtemp replaces the X's inside tmpl itself, which is why the finished name is read from
        // there.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        top = tmpl;
        // A directory with a dot in its name: a failed try must not cut there.
        dir = top + "/tools.d";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        touch(dir + "/bare");
        touch(dir + "/script.sh");
        touch(dir + "/both");
        touch(dir + "/both.sh");
    }
    void TearDown() override
    {
        // The files go first because rmdir removes only empty directories, and the inner directory
        // goes before its parent.
        for (const char* f : {"bare", "script.sh", "both", "both.sh"})
            (void)unlink((dir + "/" + f).c_str());
        (void)rmdir(dir.c_str());
        (void)rmdir(top.c_str());
    }
    static void touch(const std::string& path)
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    std::string top;
    std::string dir;
};

TEST_F(ExeFileName, BareNameThenShellScript) {
    struct Case {
        const char* name;
        int want;
        const char* found;  // what path holds afterwards
    };
    const Case cases[] = {
        {"bare", 0, "bare"},   {"script", 0, "script.sh"}, {"both", 0, "both"},
        {"none", 4, "none"},   {"script.sh", 0, "script.sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string given = dir + "/" + c.name;
        std::vector<char> path(given.begin(), given.end());
        // The function extends the name in place, so the buffer needs three bytes for ".sh" and
        // one for the null.
        path.resize(given.size() + 4, '\0');  // the caller's room for 3 more characters
        EXPECT_EQ(getExeFileName(path.data()), c.want);
        EXPECT_EQ(std::string(path.data()), dir + "/" + c.found);
    }
    EXPECT_EQ(getExeFileName(nullptr), 4);
}

TEST(CopyDynDbgEnv, EmptiesPresentVariablesOnly) {
    const char* const vars[] = {"DYN_DBG_LOGCLASS", "DYN_DBG_LOGCLASSARRAY", "DYN_DBG_LOGLEVEL", "DYN_DBG_LOGDIR",
                                "DYN_DBG_LOGFILENAME"};
    // Starting with all five unset keeps the surrounding environment from deciding the outcome.
    for (const char* v : vars)
        ::unsetenv(v);
    ::setenv("DYN_DBG_LOGCLASS", "LC_EXEC", 1);
    ::setenv("DYN_DBG_LOGDIR", "/tmp/x", 1);
    // A variable that was set ends up present but empty; one that was absent must not be created.
    EXPECT_EQ(copyDynDbgEnv(), 0);
    EXPECT_STREQ(std::getenv("DYN_DBG_LOGCLASS"), "");
    EXPECT_STREQ(std::getenv("DYN_DBG_LOGDIR"), "");
    EXPECT_EQ(std::getenv("DYN_DBG_LOGCLASSARRAY"), nullptr);
    EXPECT_EQ(std::getenv("DYN_DBG_LOGLEVEL"), nullptr);
    EXPECT_EQ(std::getenv("DYN_DBG_LOGFILENAME"), nullptr);

    ::setenv("DYN_DBG_LOGFILENAME", "dbg.log", 1);
    // A second call handles a variable set since the first one, so the work is not done just once
    // per process.
    EXPECT_EQ(copyDynDbgEnv(), 0);
    EXPECT_STREQ(std::getenv("DYN_DBG_LOGFILENAME"), "");
    EXPECT_EQ(std::getenv("DYN_DBG_LOGLEVEL"), nullptr);
}

// A null buffer and a zero size both give -1; for the null buffer zrerrno must also say
// ZRE_BAD_ARGS.
TEST(PasswdNoEcho, MissingBufferIsRefused) {
    zrerrno = 0;
    EXPECT_EQ(getPasswdNoEcho(nullptr, 10), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    char buf[4];
    EXPECT_EQ(getPasswdNoEcho(buf, 0), -1);
}

}  // namespace
