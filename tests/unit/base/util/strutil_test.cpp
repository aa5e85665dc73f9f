/*
 * Exercises the string helpers at the edges of their buffers and of their syntax. Sizes count the
 * terminator, so a buffer of 6 holds 5 characters. Failed calls differ in what they leave behind
 * (cut text, an empty buffer or the old content), and the tests check which. Strings from the
 * allocating helpers belong to the caller and are freed here.
 */
#include "base/util/strutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/conf/confenv.h"
#include "base/log/errors.h"

namespace {

struct AppendCase { const char* start; int size; const char* text; int wantRc; const char* want; };

TEST(StrAppend, CutsToTheBufferAndReportsIt) {
    const AppendCase cases[] = {
        {"xy", 8, "abcdef", -1, "xyabcde"},
        {"xy", 8, "abcde", 0, "xyabcde"},
        {"xy", 8, "", 0, "xy"},
        {"1234567", 8, "z", -1, "1234567"},
    };
    // Size 8 leaves room for 7 characters: xy plus abcdef loses the f and returns -1, though the
    // cut text stays.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + "+" + c.text);
        char buf[16];
        std::strcpy(buf, c.start);
        EXPECT_EQ(strAppend_(buf, c.size, c.text), c.wantRc);
        EXPECT_STREQ(buf, c.want);
    }
}

TEST(StrAppend, RefusesNullTextAndUnterminatedBuffer) {
    char buf[8] = "ab";
    EXPECT_EQ(strAppend_(buf, sizeof buf, nullptr), -1);
    EXPECT_STREQ(buf, "ab");
    char full[4] = {'a', 'b', 'c', 'd'};   // no terminator within its size
    EXPECT_EQ(strAppend_(full, sizeof full, "x"), -1);
    // Compared as raw bytes because full has no terminator.
    EXPECT_EQ(std::memcmp(full, "abcd", 4), 0);
}

TEST(StrAppendAlloc, GrowsOrCopies) {
    char* t = strAppendAlloc_(nullptr, "ab");
    ASSERT_NE(t, nullptr);
    // The result replaces t, since growing may move the block.
    t = strAppendAlloc_(t, "cd");
    EXPECT_STREQ(t, "abcd");
    EXPECT_EQ(strAppendAlloc_(t, nullptr), t);
    std::free(t);
    char* empty = putstr_(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    std::free(empty);
}

TEST(BoundedCopies, EmptyBufferWhenTooLong) {
    char buf[6];
    EXPECT_EQ(copyBounded_(buf, "hello", sizeof buf), 0);
    EXPECT_STREQ(buf, "hello");
    // With its terminator hello! needs 7 bytes; the copy is dropped whole, not cut.
    EXPECT_EQ(copyBounded_(buf, "hello!", sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(copyBounded_(buf, "x", 0), -1);

    EXPECT_EQ(formatBounded_(buf, sizeof buf, "%d-%s", 12, "ab"), 0);
    EXPECT_STREQ(buf, "12-ab");
    EXPECT_EQ(formatBounded_(buf, sizeof buf, "%d-%s", 123, "ab"), -1);
    EXPECT_STREQ(buf, "");

    std::strcpy(buf, "ab");
    EXPECT_EQ(appendFormatBounded_(buf, sizeof buf, "%d", 12), 0);
    EXPECT_STREQ(buf, "ab12");
    // The text ab1234 would need 7 bytes. Unlike the two helpers above, a failed append keeps the
    // old text.
    EXPECT_EQ(appendFormatBounded_(buf, sizeof buf, "%d", 34), -1);
    EXPECT_STREQ(buf, "ab12");
    char full[3] = {'a', 'b', 'c'};
    EXPECT_EQ(appendFormatBounded_(full, sizeof full, "x"), -1);

    EXPECT_EQ(boundedStrlen_("abc", 4), 3);
    // The terminator has to lie within the limit.
    EXPECT_EQ(boundedStrlen_("abc", 3), -1);
}

TEST(TextHelpers, CaseListsAndDirName) {
    char t[] = "MiXeD";
    strToLower_(t);
    EXPECT_STREQ(t, "mixed");
    char up[8];
    toUpperCopy_("ab1c", up);
    EXPECT_STREQ(up, "AB1C");

    const char* list[] = {"a", "b", nullptr, "c"};
    EXPECT_EQ(inTextList_("b", list, 4), 1);
    EXPECT_EQ(inTextList_("c", list, 4), 0);   // the null entry ends the search
    EXPECT_EQ(inTextList_("b", list, 1), 0);

    EXPECT_STREQ(dirName_("/a/b/c"), "/a/b");
    // Both kinds of slash separate, and the text is cut at the last one of either kind.
    EXPECT_STREQ(dirName_("a\\b/c\\d"), "a\\b/c");
    EXPECT_EQ(dirName_("/top"), nullptr);
    EXPECT_EQ(dirName_("plain"), nullptr);

    EXPECT_EQ(isNotNo_(nullptr), 1);
    EXPECT_EQ(isNotNo_("No"), 0);
    EXPECT_EQ(isNotNo_("none"), 1);
}

// The switch is the configuration table's: unset until the first configuration
// read (the environment alone does not turn it on), then the table's value.
TEST(UpperCaseDomain, OnlyWhenSwitchedOn) {
    // This part has to run before the first initenv_ in the process, because that read fills the
    // table.
    setenv("ZRQ_UPPERCASE_DOMAIN_NAME", "y", 1);
    char unread[] = "dom\\user";
    upperCaseDomain_(unread);
    EXPECT_STREQ(unread, "dom\\user");
    unsetenv("ZRQ_UPPERCASE_DOMAIN_NAME");
    setenv("ZOR_ENVDIR", ZOR_SOURCE_DIR "/tests/fixtures/confenv-no-vak", 1);
    ASSERT_EQ(initenv_(nullptr, nullptr), 0) << zrerrno;

    struct { const char* flag; const char* want; } cases[] = {
        {"Y", "DOM\\user"}, {"yes", "DOM\\user"}, {"no", "dom\\user"}, {nullptr, "dom\\user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag != nullptr ? c.flag : "(null)");
        // The row owns its string, so the old one is freed and a heap copy put in. The last case
        // leaves null, which keeps the switch off afterwards.
        char*& row = confEnvParams[ZRQ_UPPERCASE_DOMAIN_NAME].value;
        std::free(row);
        row = c.flag != nullptr ? strdup(c.flag) : nullptr;
        char name[] = "dom\\user";
        upperCaseDomain_(name);
        EXPECT_STREQ(name, c.want);
    }
}

TEST(NextField, WalksFieldsAndRefusesLongOnes) {
    char text[] = "ab:cd=ef";
    char* cur = text;
    std::vector<std::string> got;
    while (char* f = nextField_(&cur))
        got.emplace_back(f);
    EXPECT_EQ(got, (std::vector<std::string>{"ab", "cd", "ef"}));

    // A field of 600 characters is refused with null, the same answer as at the end of the text.
    std::string longText(600, 'x');
    char* lc = longText.data();
    EXPECT_EQ(nextField_(&lc), nullptr);
}

TEST(ShellWords, FindAndReplaceFirstWord) {
    struct { const char* text; const char* word; } cases[] = {
        {"  ls -l", "ls"}, {"\t'a b' c", "a b"}, {"\"x;y\"", "x;y"}, {"cmd;next", "cmd"},
        {"a|b", "a"}, {"'open", "open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string t = c.text;
        int len = -1;
        char* w = nextShellWord_(t.data(), &len);
        ASSERT_NE(w, nullptr);
        // The word is taken by its length, as more text can follow it. Quotes lie outside it, and
        // without a closing quote it runs to the end.
        EXPECT_EQ(std::string(w, static_cast<size_t>(len)), c.word);
    }
    char buf[32];
    // Only the first word of the replacement is used, and the leading blanks stay.
    EXPECT_EQ(replaceShellWord_("  old -x > f", "new arg", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "  new -x > f");
    EXPECT_EQ(replaceShellWord_("a b", "longword", buf, 8), -1);
    // The result longword b is 10 characters, so 11 bytes are just enough.
    EXPECT_EQ(replaceShellWord_("a b", "longword", buf, 11), 0);
    EXPECT_STREQ(buf, "longword b");
}

TEST(ParseString2Tokens, QuotedTokensAndFailures) {
    char** toks = nullptr;
    int n = 0;
    // The second argument asks for null entries after the tokens: with 3 tokens and 2 extras,
    // entries 3 and 4 are null.
    ASSERT_EQ(parseString2Tokens("a 'b c' d", 2, &toks, &n), 3);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(toks[0], "a");
    EXPECT_STREQ(toks[1], "b c");
    EXPECT_STREQ(toks[2], "d");
    EXPECT_EQ(toks[3], nullptr);
    EXPECT_EQ(toks[4], nullptr);
    for (int i = 0; i < n; ++i)
        std::free(toks[i]);
    std::free(toks);

    // A quote starts a new token even without a blank before it.
    ASSERT_EQ(parseString2Tokens("x'y'", 0, &toks, &n), 2);
    EXPECT_STREQ(toks[0], "x");
    EXPECT_STREQ(toks[1], "y");
    for (int i = 0; i < n; ++i)
        std::free(toks[i]);
    std::free(toks);

    // The old array was just freed; fresh values show that failures leave both outputs alone.
    toks = nullptr;
    n = -7;
    EXPECT_EQ(parseString2Tokens("", 0, &toks, &n), -2);
    EXPECT_EQ(parseString2Tokens("  \t ", 0, &toks, &n), -2);
    // An open quote fails here, whereas nextShellWord_ accepts it.
    EXPECT_EQ(parseString2Tokens("a 'b", 0, &toks, &n), -2);   // nothing leaks (ASan)
    EXPECT_EQ(toks, nullptr);
    EXPECT_EQ(n, -7);
    EXPECT_EQ(parseString2Tokens(nullptr, 0, &toks, &n), -1);
}

} // namespace
