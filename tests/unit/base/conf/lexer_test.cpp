/*
 * Tests the configuration lexer from single lines up to words, enclosed values and #include
 * handling. Most cases are rows of a table: a text is put into a temporary file or a writable
 * string, a reader or scanner is called until it returns null, and each result, line counter and
 * zrerrno is compared. The scanners take the address of a cursor and move it, so successive calls
 * continue in the same text. The fixture redirects the lexer's messages into one shared list and
 * releases the lexer's buffers after each test, so no test builds on the state of another.
 */
#include "base/conf/lexer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "tests/unit/testutil.h"

namespace {

// ---- helpers ----

struct Logged { int level; std::string text; };
// Filled by captureLog and emptied in SetUp; loops that count the messages of a single case also
// clear it themselves.
std::vector<Logged> logged;

int captureLog(int level, const char* fmt, ...)
{
    // vsnprintf cuts a longer message at the buffer's size and still ends it with a NUL, so the
    // copy into logged is well formed in any case.
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    logged.push_back({level, buf});
    return 0;
}

class LexerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logged.clear();
        setConfLexerLog_(captureLog);
    }
    // Runs after a failed ASSERT as well, so the lexer does not keep the capturing function or its
    // line buffers for the next test.
    void TearDown() override
    {
        setConfLexerLog_(nullptr);
        freeConfLexer_();
    }
    // A file `name` holding `content` in the test's own directory, removed after it.
    std::string writeTemp(const std::string& name, const std::string& content)
    {
        std::string path = tmp_.path() + "/" + name;
        // Binary mode keeps carriage returns and line feeds as given, which the byte counts depend
        // on. The stream is flushed and closed when the function returns, so the caller can open
        // the path at once.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        return path;
    }

private:
    testutil::TempDir tmp_{"lexer_test."};
};

// The stream has no name and vanishes when closed. The rewind is needed because writing leaves the
// position at the end, where a reader would find no input. Null when no temporary file can be
// made.
FILE* memFile(const std::string& content)
{
    FILE* fp = std::tmpfile();
    if (fp == nullptr) return nullptr;
    std::fwrite(content.data(), 1, content.size(), fp);
    std::rewind(fp);
    return fp;
}

std::string fixture(const char* name) { return std::string(ZOR_SOURCE_DIR) + "/tests/fixtures/" + name; }

// ---- logical lines ----

struct WantLine {
    const char* line;
    int countEx;     // counter after the line, stream reader readLogicalLine_
    int countOther;  // the text, descriptor and line-stream readers (last line not counted)
};

// One input text with the logical lines expected from it, in order. After the last of them the
// reader has to return null.
struct LineCase {
    const char* name;
    const char* text;
    int commentsOn;
    std::vector<WantLine> lines;
};

const std::vector<LineCase>& lineCases()
{
    static const std::vector<LineCase> cases = {
        {"continuation over two lines", "a\\\nb\nc\n", 1, {{"a b", 2, 2}, {"c", 3, 3}}},
        {"backslash-blank becomes the blank", "x\\ y\\\tz\n", 1, {{"x y z", 1, 1}}},
        {"backslash before a letter stays", "p\\q\n", 1, {{"p\\q", 1, 1}}},
        {"trailing backslash at end of file", "x\\", 1, {{"x", 1, 0}}},
        {"hash inside quotes is text, after them a comment", "k=\"a#b\" # note\nnext\n", 1,
         {{"k=\"a#b\"", 1, 1}, {"next", 2, 2}}},
        {"comment swallows a continuation backslash", "a#b\\\nc\n", 1, {{"a", 1, 1}, {"c", 2, 2}}},
        {"comment lines count their line feeds", "# c1\n# c2\nv\n", 1,
         {{"", 1, 1}, {"", 2, 2}, {"v", 3, 3}}},
        {"last line without a newline", "x\ny", 1, {{"x", 1, 1}, {"y", 2, 1}}},
        {"last line followed by blanks", "x  \t ", 1, {{"x", 1, 0}}},
        {"last line of blanks only", "x\n \t ", 1, {{"x", 1, 1}}},
        {"tabs become one space each", "a\tb\t\tc\n", 1, {{"a b  c", 1, 1}}},
        {"blank line is one space, empty line empty", " \t\n\n", 1, {{" ", 1, 1}, {"", 2, 2}}},
        {"comments off keep hash and backslash", "a # b\\\nc\n", 0, {{"a # b\\", 1, 1}, {"c", 2, 2}}},
        {"empty input", "", 1, {}},
    };
    return cases;
}

// The values are also used as indexes into readerNames in the test below, so both lists must keep
// the same order.
enum class Reader { stream, text, descriptor, lineStream };

TEST_F(LexerTest, LogicalLinesAndLineNumbersInEveryReader)
{
    const Reader readers[] = {Reader::stream, Reader::text, Reader::descriptor, Reader::lineStream};
    const char* readerNames[] = {"readLogicalLine_", "readTextLine_", "readDescriptorLine_",
                                 "readStreamLine_"};
    int caseNo = 0;
    for (const auto& c : lineCases()) {
        ++caseNo;
        for (Reader r : readers) {
            SCOPED_TRACE(std::string(c.name) + " / " + readerNames[static_cast<int>(r)]);
            FILE* fp = nullptr;
            lineStream* ls = nullptr;
            // A fresh writable copy for every reader: the text reader works through a char pointer
            // into it and moves that pointer along.
            std::string text = c.text;
            char* cursor = text.data();
            if (r == Reader::stream || r == Reader::descriptor) {
                fp = memFile(c.text);
                ASSERT_NE(fp, nullptr);
            } else if (r == Reader::lineStream) {
                std::string path = writeTemp("lines" + std::to_string(caseNo), c.text);
                ls = openLineStream_(path.c_str(), "rb", 0, 0, 0);
                ASSERT_NE(ls, nullptr);
            }
            // Hides the different signatures, so that one loop can drive all four readers.
            auto next = [&](int* counter) -> char* {
                switch (r) {
                case Reader::stream: return readLogicalLine_(fp, counter, c.commentsOn);
                case Reader::text: return readTextLine_(&cursor, counter, c.commentsOn);
                case Reader::descriptor: return readDescriptorLine_(fp, counter, c.commentsOn);
                case Reader::lineStream: {
                    // Starts at a value that is neither 0 nor 1, so the check below also fails
                    // when the reader does not set it. End of file is reported together with the
                    // null line, not with the last line of text.
                    int eof = -1;
                    char* l = readStreamLine_(ls, counter, c.commentsOn, &eof);
                    EXPECT_EQ(eof, l == nullptr ? 1 : 0);
                    return l;
                }
                }
                return nullptr;
            };
            int counter = 0;
            for (const auto& w : c.lines) {
                char* line = next(&counter);
                ASSERT_NE(line, nullptr) << "expected " << w.line;
                EXPECT_STREQ(line, w.line);
                EXPECT_EQ(counter, r == Reader::stream ? w.countEx : w.countOther);
            }
            // A value no reader should leave behind: the 0 expected after the call proves that the
            // reader cleared it at the end of the input.
            zrerrno = 99;
            EXPECT_EQ(next(&counter), nullptr);
            EXPECT_EQ(zrerrno, 0);  // end of input is not an error
            if (r == Reader::text) {
                // At the end the cursor stands on the terminating NUL, so a further call would
                // again find an empty rest.
                EXPECT_EQ(*cursor, '\0');
            }
            if (fp != nullptr) std::fclose(fp);
            // ls is null for the three readers that do not use a line stream, so closeLineStream_
            // has to accept null.
            closeLineStream_(ls);
        }
    }
}

TEST_F(LexerTest, RawTextKeepsBlanksAndContinuationLineFeeds)
{
    // In the line, the continuation, the tab and the backslash-blank each become one space, and
    // the blank before the comment is dropped: "a  b c". The raw text keeps the line feed, the tab
    // and that last blank, but loses the backslashes and the comment.
    FILE* fp = memFile("a\\\n\tb\\ c # d\nnext\n");
    ASSERT_NE(fp, nullptr);
    int counter = 0;
    char* raw = nullptr;
    char* line = readLogicalLineEx_(fp, &counter, 1, &raw, 1);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "a  b c");
    ASSERT_NE(raw, nullptr);
    EXPECT_STREQ(raw, "a\n\tb c ");
    EXPECT_EQ(counter, 2);
    std::fclose(fp);
}

TEST_F(LexerTest, NextLineSkipsBlankLogicalLines)
{
    // Lines of blanks, empty lines and comment lines are passed over but still counted, so "v"
    // comes back with the counter at 5. The blank line after it raises the counter to 6 although
    // the call returns null.
    FILE* fp = memFile(" \n\n# only a comment\n\t\nv\n \n");
    ASSERT_NE(fp, nullptr);
    int counter = 0;
    EXPECT_STREQ(getNextLineC_(fp, &counter, 1), "v");
    EXPECT_EQ(counter, 5);
    EXPECT_EQ(getNextLineC_(fp, &counter, 1), nullptr);
    EXPECT_EQ(counter, 6);
    std::fclose(fp);

    std::string text = "\n\n  k = v  \n";
    char* cursor = text.data();
    counter = 0;
    // Blanks at the end of a line are cut, blanks at its start are kept.
    EXPECT_STREQ(getNextTextLine_(&cursor, &counter, 1), "  k = v");
    EXPECT_EQ(counter, 3);
}

TEST_F(LexerTest, LineStreamByteLimitEndsTextWithoutEof)
{
    std::string path = writeTemp("limit", "ab\ncd\nef\n");
    int counter = 0, eof = -1;

    // The arguments after the mode are the read buffer size, the start offset and the byte limit.
    // A limit of 5 ends the text inside the file's second line, so "cd" comes without its line
    // feed and the counter stays at 1.
    lineStream* ls = openLineStream_(path.c_str(), "rb", 4, 0, 5);  // hands out "ab\ncd"
    ASSERT_NE(ls, nullptr);
    EXPECT_STREQ(readStreamLine_(ls, &counter, 1, &eof), "ab");
    EXPECT_STREQ(readStreamLine_(ls, &counter, 1, &eof), "cd");
    EXPECT_EQ(readStreamLine_(ls, &counter, 1, &eof), nullptr);
    // Tells a text that ended at the byte limit (0) from one that reached the end of the file (1).
    EXPECT_EQ(eof, 0);
    EXPECT_EQ(counter, 1);
    closeLineStream_(ls);

    // An offset of 3 skips "ab" and its line feed. The counter may be null for a caller that needs
    // no line numbers.
    ls = openLineStream_(path.c_str(), "rb", 0, 3, 0);  // starts at "cd"
    ASSERT_NE(ls, nullptr);
    EXPECT_STREQ(readStreamLine_(ls, nullptr, 1, &eof), "cd");
    EXPECT_STREQ(readStreamLine_(ls, nullptr, 1, &eof), "ef");
    EXPECT_EQ(readStreamLine_(ls, nullptr, 1, &eof), nullptr);
    EXPECT_EQ(eof, 1);
    closeLineStream_(ls);

    // A null path, a negative buffer size and a missing file all give null and not a stream that
    // fails later.
    EXPECT_EQ(openLineStream_(nullptr, "r", 0, 0, 0), nullptr);
    EXPECT_EQ(openLineStream_(path.c_str(), "r", -1, 0, 0), nullptr);
    EXPECT_EQ(openLineStream_((path + ".missing").c_str(), "r", 0, 0, 0), nullptr);
}

TEST_F(LexerTest, LongLineGrowsPastFirstBuffer)
{
    std::string longLine(10000, 'z');
    FILE* fp = memFile(longLine + "\nend\n");
    ASSERT_NE(fp, nullptr);
    int counter = 0;
    char* line = readLogicalLine_(fp, &counter, 1);
    ASSERT_NE(line, nullptr);
    // Compared before the next line is read, as the lexer keeps its lines in buffers of its own
    // that later reads may use again.
    EXPECT_EQ(std::string(line), longLine);
    EXPECT_STREQ(readLogicalLine_(fp, &counter, 1), "end");
    std::fclose(fp);
}

// A 1 MiB line (with its raw text) comes through the stream and text readers
// whole and quickly: the line buffers grow geometrically. Growing them by a fixed
// step copies the line about 2000 times (some 20 s in the sanitizer build).
TEST_F(LexerTest, MegabyteLineIsReadInLinearTime)
{
    std::string longLine = "ZOR_LONG=" + std::string(1 << 20, 'v');
    const std::string text = longLine + "\nend\n";
    // The clock starts when the text is ready, so the time covers writing the temporary file and
    // both readers, not the building of the string.
    const auto start = std::chrono::steady_clock::now();
    FILE* fp = memFile(text);
    ASSERT_NE(fp, nullptr);
    int counter = 0;
    char* raw = nullptr;
    char* line = readLogicalLineEx_(fp, &counter, 1, &raw, 1);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), longLine);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::string(raw), longLine);
    EXPECT_STREQ(readLogicalLine_(fp, &counter, 1), "end");
    std::fclose(fp);

    std::string copy = text;
    char* cursor = copy.data();
    counter = 0;
    line = readTextLine_(&cursor, &counter, 1);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::strlen(line), longLine.size());
    EXPECT_EQ(counter, 1);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A wide margin for a slow machine, yet well below what growing by a fixed step costs.
    EXPECT_LT(secs, 5.0);
}

// Lines whose bytes arrive in pieces: the stream reader under stdio buffers of a
// few bytes and the line stream under read buffers of a few bytes give the same
// lines, raw texts and counts as from one piece (continuations, comments, quotes
// and carriage returns that straddle a buffer edge, NUL bytes, lines that fill the
// first line buffer exactly or cross the edge of the descriptor reader's buffer);
// the stream is left at the byte after the first line.
struct PieceLine {
    std::string line;
    std::string raw;  // readLogicalLineEx_'s raw text
    int countEx;      // counter after the line, stream reader
    int countOther;   // descriptor reader and line stream (last line not counted)
};

struct PieceCase {
    const char* name;
    std::string text;
    // Used to check where the stream stands after the first line. For "ab\\\ncd # x\\\ny" it is
    // 12: 4 bytes up to the first line feed and 8 more through the comment's line feed.
    size_t firstLineBytes;  // bytes the first logical line takes from the input
    std::vector<PieceLine> lines;
};

const std::vector<PieceCase>& pieceCases()
{
    // A line that fills the first line buffer with its NUL, and one a byte longer.
    static const std::string fillsFirst(confLineBufSize - 1, 'q'), oneOver(confLineBufSize, 'q');
    // The backslash and line feed end the descriptor reader's first read; a
    // comment begins 7 bytes before its end.
    static const std::string toEdge(confDescReadSize - 2, 'd'), nearEdge(confDescReadSize - 8, 'd');
    // The text with the NUL is built with an explicit length, since a plain literal would end at
    // the NUL. Its first line is read as "a", yet takes 4 bytes from the input. Carriage returns
    // at the end of a line are cut from the line but kept in the raw text.
    static const std::vector<PieceCase> cases = {
        {"continuation, then a comment that swallows one", "ab\\\ncd # x\\\ny\nz\n", 12,
         {{"ab cd", "ab\ncd ", 2, 2}, {"y", "y", 3, 3}, {"z", "z", 4, 4}}},
        {"carriage returns and tabs", "k=v\r\n\tx\r\n", 5, {{"k=v", "k=v\r", 1, 1}, {" x", "\tx\r", 2, 2}}},
        {"NUL inside a line", std::string("a\0b\nc\n", 6), 4, {{"a", "a", 1, 1}, {"c", "c", 2, 2}}},
        {"hash in quotes, then a comment", "k=\"#\"#c\nn\n", 8, {{"k=\"#\"", "k=\"#\"", 1, 1}, {"n", "n", 2, 2}}},
        {"backslash before a carriage return", "a\\\r\nb\n", 4, {{"a", "a\r", 1, 1}, {"b", "b", 2, 2}}},
        {"last line without a line feed after a continuation", "abc\\\ndef", 8, {{"abc def", "abc\ndef", 2, 1}}},
        {"line that fills the first buffer", fillsFirst + "\nx\n", confLineBufSize,
         {{fillsFirst, fillsFirst, 1, 1}, {"x", "x", 2, 2}}},
        {"line one longer", oneOver + "\nx\n", confLineBufSize + 1, {{oneOver, oneOver, 1, 1}, {"x", "x", 2, 2}}},
        {"continuation across the descriptor buffer's edge", toEdge + "\\\nx\n", confDescReadSize + 2,
         {{toEdge + " x", toEdge + "\nx", 2, 2}}},
        {"comment across the descriptor buffer's edge", nearEdge + " # comment\nx\n", confDescReadSize + 3,
         {{nearEdge, nearEdge + " ", 1, 1}, {"x", "x", 2, 2}}},
    };
    return cases;
}

TEST_F(LexerTest, LinesInPiecesReadAsFromOnePiece)
{
    // Buffers of 1 to 7 bytes put an edge between nearly any two characters of the short texts,
    // such as a backslash and its line feed.
    const size_t pieces[] = {1, 2, 3, 7, 0};  // 0: the default buffers
    int caseNo = 0;
    for (const auto& c : pieceCases()) {
        ++caseNo;
        const std::string path = writeTemp("pieces" + std::to_string(caseNo), c.text);
        for (size_t piece : pieces) {
            SCOPED_TRACE(std::string(c.name) + " / pieces of " + std::to_string(piece));
            // One byte more than needed, so that the vector is not empty for piece 0. It is
            // declared before the stream because stdio uses the buffer until fclose.
            std::vector<char> stdioBuf(piece + 1);  // outlives the stream
            FILE* fp = std::fopen(path.c_str(), "rb");
            ASSERT_NE(fp, nullptr);
            if (piece != 0) {
                // setvbuf has to come after the open and before the first read; later calls are
                // not allowed to change the buffer.
                ASSERT_EQ(setvbuf(fp, stdioBuf.data(), _IOFBF, piece), 0);
            }
            lineStream* ls = openLineStream_(path.c_str(), "rb", static_cast<int>(piece), 0, 0);
            ASSERT_NE(ls, nullptr);
            // A second stream on the same file: the descriptor reader fetches blocks into a buffer
            // of its own, which would disturb the position checked on fp.
            FILE* dfp = std::fopen(path.c_str(), "rb");
            ASSERT_NE(dfp, nullptr);
            int countEx = 0, countStream = 0, countDesc = 0;
            for (size_t i = 0; i < c.lines.size(); ++i) {
                const PieceLine& w = c.lines[i];
                char* raw = nullptr;
                char* line = readLogicalLineEx_(fp, &countEx, 1, &raw, 1);
                ASSERT_NE(line, nullptr);
                EXPECT_EQ(std::string(line), w.line);
                ASSERT_NE(raw, nullptr);
                EXPECT_EQ(std::string(raw), w.raw);
                EXPECT_EQ(countEx, w.countEx);
                if (i == 0) {  // the stream stands at the byte after the line
                    const int next = std::fgetc(fp);
                    // fgetc returns the byte as an unsigned char, so the expected one is cast the
                    // same way. When the first line takes the whole text, as in "abc\\\ndef" with
                    // 8 bytes, EOF is expected.
                    EXPECT_EQ(next, c.firstLineBytes < c.text.size()
                                        ? static_cast<unsigned char>(c.text[c.firstLineBytes]) : EOF);
                    if (next != EOF) {
                        // The byte was taken just to look at it and belongs to the next line, so
                        // it goes back before the loop reads on.
                        std::ungetc(next, fp);
                    }
                }
                int eof = -1;
                line = readStreamLine_(ls, &countStream, 1, &eof);
                ASSERT_NE(line, nullptr);
                EXPECT_EQ(std::string(line), w.line);
                EXPECT_EQ(countStream, w.countOther);
                line = readDescriptorLine_(dfp, &countDesc, 1);
                ASSERT_NE(line, nullptr);
                EXPECT_EQ(std::string(line), w.line);
                EXPECT_EQ(countDesc, w.countOther);
            }
            zrerrno = 99;
            // The raw text and the eof result are optional: the calls at the end of the input pass
            // null for both.
            EXPECT_EQ(readLogicalLineEx_(fp, &countEx, 1, nullptr, 0), nullptr);
            EXPECT_EQ(readStreamLine_(ls, &countStream, 1, nullptr), nullptr);
            EXPECT_EQ(readDescriptorLine_(dfp, &countDesc, 1), nullptr);
            EXPECT_EQ(zrerrno, 0);
            std::fclose(fp);
            std::fclose(dfp);
            closeLineStream_(ls);
        }
    }
}

// ---- words ----

TEST_F(LexerTest, WordOf5000CharactersComesInTwoParts)
{
    // The word buffer holds 4095 characters and a NUL. A longer word is not an error and loses
    // nothing: the next call goes on where the first stopped, so 5000 comes as 4095 + 905.
    std::string text = "  " + std::string(5000, 'w') + " tail";
    char* cursor = text.data();
    char* w = getNextWord_(&cursor);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::strlen(w), 4095u);
    w = getNextWord_(&cursor);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::string(w), std::string(905, 'w'));
    EXPECT_STREQ(getNextWord_(&cursor), "tail");
    EXPECT_EQ(getNextWord_(&cursor), nullptr);
    EXPECT_EQ(getNextWord_(nullptr), nullptr);

    // The same rule with a buffer of the caller's: 4 bytes hold 3 characters and the NUL, so
    // "abcdef" comes as "abc" and "def".
    char small[4];
    std::string t2 = "abcdef";
    cursor = t2.data();
    EXPECT_STREQ(getNextWordBuf_(&cursor, small, sizeof small), "abc");
    EXPECT_STREQ(getNextWordBuf_(&cursor, small, sizeof small), "def");
    EXPECT_EQ(getNextWordBuf_(&cursor, nullptr, 4), nullptr);
}

struct ScanCase {
    const char* name;
    const char* text;
    std::vector<const char*> want;  // successive results until null
};

TEST_F(LexerTest, WordScannerFamily)
{
    // The scanners share one signature, so a table of function pointers can run them through the
    // same loop. Each entry shows what sets its scanner apart, such as "a[1 2] b" giving "a[12]"
    // as one word.
    struct Family { const char* name; char* (*fn)(char**); std::vector<ScanCase> cases; };
    const Family families[] = {
        {"getNextBracketWord_", getNextBracketWord_,
         {{"blanks inside brackets dropped", "a[1 2] b", {"a[12]", "b"}},
          {"unclosed bracket takes the rest", "h[1 2 3", {"h[123"}}}},
        {"getNextListWord_", getNextListWord_,
         {{"separators stay as words", " x,y[z] w", {"x", ",", "y", "[", "z", "]", "w"}}}},
        {"getNextWordKeepBlanks_", getNextWordKeepBlanks_,
         {{"leading blanks kept", "a  \tb ", {"a", "  \tb"}}}},
    };
    for (const auto& f : families) {
        for (const auto& c : f.cases) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.name);
            std::string text = c.text;
            char* cursor = text.data();
            for (const char* want : c.want) {
                char* got = f.fn(&cursor);
                ASSERT_NE(got, nullptr) << "expected " << want;
                EXPECT_STREQ(got, want);
            }
            // After the last word each scanner must return null, which is how callers end their
            // loops.
            EXPECT_EQ(f.fn(&cursor), nullptr);
        }
    }
}

struct ValueCase {
    const char* name;
    char* (*fn)(char**, char, char);
    const char* text;
    char open, close;
    const char* want;  // null: the call fails
    int err;           // zrerrno after the call
    const char* rest;  // text left after the cursor (checked on success)
};

TEST_F(LexerTest, EnclosedValues)
{
    // Null has two meanings, told apart by zrerrno: 0 at the end of the text, ZRE_CONF_SYNTAX for
    // a group that is not well formed. A plain word without the opening character is returned as
    // it is. The plain scanner refuses "(a)b", while the nested one skips the text after the
    // closing character: "(a(b))x y" leaves " y".
    const ValueCase cases[] = {
        {"three words, blanks folded", getNextEnclosedValue_, "(a   b   c) rest", '(', ')', "a b c", 0, " rest"},
        {"lone parentheses", getNextEnclosedValue_, "( a b ) rest", '(', ')', "a b", 0, " rest"},
        {"empty pair", getNextEnclosedValue_, "() x", '(', ')', "", 0, " x"},
        {"plain word unchanged", getNextEnclosedValue_, "word (x)", '(', ')', "word", 0, " (x)"},
        {"close followed by text", getNextEnclosedValue_, "(a)b", '(', ')', nullptr, ZRE_CONF_SYNTAX, nullptr},
        {"close followed by text later", getNextEnclosedValue_, "(a b)c", '(', ')', nullptr, ZRE_CONF_SYNTAX, nullptr},
        {"unterminated", getNextEnclosedValue_, "(a b", '(', ')', nullptr, ZRE_CONF_SYNTAX, nullptr},
        {"lone opening at the end", getNextEnclosedValue_, "  (", '(', ')', nullptr, ZRE_CONF_SYNTAX, nullptr},
        {"end of text", getNextEnclosedValue_, "   ", '(', ')', nullptr, 0, nullptr},
        {"double quotes", getNextEnclosedValue_, "\"x  y\" z", '"', '"', "x y", 0, " z"},
        {"nested groups", getNextNestedValue_, "(a (b c) d) e", '(', ')', "a (b c) d", 0, " e"},
        {"nested, text after close not examined", getNextNestedValue_, "(a(b))x y", '(', ')', "a(b)", 0, " y"},
        {"nested, lone close ends at any depth", getNextNestedValue_, "(a (b )", '(', ')', "a (b", 0, ""},
        {"spaced keeps the blanks", getNextSpacedValue_, "(a   b\tc) d", '(', ')', "a   b\tc", 0, " d"},
        {"group drops blanks", getNextGroupValue_, "  [a b , c] d", '[', ']', "ab,c", 0, " d"},
        {"group without close", getNextGroupValue_, "[a b", '[', ']', nullptr, ZRE_CONF_SYNTAX, nullptr},
        {"group of a plain word", getNextGroupValue_, " w x", '[', ']', "w", 0, " x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        char* cursor = text.data();
        // Reset for each case, because an expected 0 could not be told from an old error
        // otherwise.
        zrerrno = 0;
        char* got = c.fn(&cursor, c.open, c.close);
        if (c.want == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.want);
            // The cursor is compared on success alone; where it stands after a failure is not part
            // of the test.
            EXPECT_STREQ(cursor, c.rest);
        }
        EXPECT_EQ(zrerrno, c.err);
    }
}

TEST_F(LexerTest, EnclosedValueLongerThanItsFirstBuffer)
{
    // The value is 700 + 1 + 900 = 1601 characters, given as two long words so that the buffer has
    // to grow between them and keep the first.
    std::string a(700, 'a'), b(900, 'b');
    std::string text = "(" + a + " " + b + ")";
    char* cursor = text.data();
    char* got = getNextEnclosedValue_(&cursor, '(', ')');
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), a + " " + b);
}

TEST_F(LexerTest, QuotedTokensAndTokens)
{
    // In 'x"y' the token opens with a single quote but ends at the double quote, because that
    // character comes first in the set and occurs in the rest. The text therefore splits into "x"
    // and "y".
    std::string text = "  \"a b\" c 'x\"y' \"\" ";
    char* cursor = text.data();
    EXPECT_STREQ(getNextQuotedToken_(&cursor, "\"'"), "a b");
    EXPECT_STREQ(getNextQuotedToken_(&cursor, "\"'"), "c");
    // The closing character is the first of the set (in the set's order) found in the rest.
    EXPECT_STREQ(getNextQuotedToken_(&cursor, "\"'"), "x");
    EXPECT_STREQ(getNextQuotedToken_(&cursor, "\"'"), "y");
    zrerrno = 0;
    EXPECT_EQ(getNextQuotedToken_(&cursor, "\"'"), nullptr);  // a token of spaces only
    EXPECT_EQ(zrerrno, ZRE_HOST_EXITING);

    // An unclosed quote, a quoted text of blanks and a text of blanks all give null with the same
    // error, so a caller cannot tell them apart by zrerrno.
    const char* bad[] = {"\"abc", "\"   \"", "   "};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        std::string t = b;
        char* cur = t.data();
        zrerrno = 0;
        EXPECT_EQ(getNextQuotedToken_(&cur, "\""), nullptr);
        EXPECT_EQ(zrerrno, ZRE_HOST_EXITING);
    }
    // 2048 characters between the quotes are too many: the call returns null and not a shortened
    // token.
    std::string tooLong = "\"" + std::string(2048, 'q') + "\"";
    char* cur = tooLong.data();
    EXPECT_EQ(getNextQuotedToken_(&cur, "\""), nullptr);

    // Runs of separators count as one, also at the start and at the end, so "::a:b::" has two
    // tokens and no empty ones.
    std::string toks = "::a:b::";
    cursor = toks.data();
    EXPECT_STREQ(getNextToken_(&cursor, ":"), "a");
    EXPECT_STREQ(getNextToken_(&cursor, ":"), "b");
    EXPECT_EQ(getNextToken_(&cursor, ":"), nullptr);

    std::string big = " " + std::string(6000, 't') + " u";
    cursor = big.data();
    char* t = getNextTokenAlloc_(&cursor, " ");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::strlen(t), 6000u);
    EXPECT_STREQ(getNextTokenAlloc_(&cursor, " "), "u");
    // The same text is scanned again from its start to compare the two: the allocating scanner
    // returns all 6000 characters at once, the one with the fixed buffer stops at 4607.
    cursor = big.data();
    t = getNextToken_(&cursor, " ");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::strlen(t), 4607u);  // the fixed buffer's limit; the rest is the next token
}

TEST_F(LexerTest, SmallTextOperations)
{
    char out[64];
    // The result is the offset just past the closing quote: the quotes stand at positions 2 and 7,
    // so 8. A doubled quote inside stands for a single one. Without an opening or a closing quote
    // the result is -1.
    EXPECT_EQ(parseQuotedString_("x \"a\"\"b\" y", out), 8);
    EXPECT_STREQ(out, "a\"b");
    EXPECT_EQ(parseQuotedString_("no quote", out), -1);
    EXPECT_EQ(parseQuotedString_("\"open", out), -1);

    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(putQuotedString_(fp, "a\"b"), 0);
    std::rewind(fp);
    char written[64] = {};
    ASSERT_NE(std::fgets(written, sizeof written, fp), nullptr);
    // The writer puts a blank before the opening quote and doubles the quote inside. Reading this
    // back ends at offset 7, just past the last quote.
    EXPECT_STREQ(written, " \"a\"\"b\"");
    EXPECT_EQ(parseQuotedString_(written, out), 7);  // the inverse gives the text back
    EXPECT_STREQ(out, "a\"b");
    std::fclose(fp);

    char nl[] = "a\nb\n\nc";
    EXPECT_STREQ(removeNewlines_(nl), "abc");
    char* sq = squeezeBracketBlanks_("h[1 - 3] x y [ a ]");
    ASSERT_NE(sq, nullptr);
    EXPECT_STREQ(sq, "h[1-3] x y [a]");
    // The squeezed text is a new heap string that the caller has to free. Blanks outside the
    // brackets are kept.
    std::free(sq);

    const char* abc = "abcabc";
    // The result points into the text that was passed in: the last "bc" of "abcabc" begins at
    // offset 4.
    EXPECT_EQ(strLastStr_(abc, "bc"), abc + 4);
    EXPECT_EQ(strLastStr_(abc, "x"), nullptr);

    struct PathCase { const char* path; int relative; };
    // A leading slash or backslash makes a path absolute, and so does a drive letter with a colon,
    // even without a slash after it. The empty path counts as relative.
    const PathCase paths[] = {{"/a", 0}, {"\\a", 0}, {"C:x", 0}, {"a/b", 1}, {"", 1}};
    for (const auto& p : paths) {
        SCOPED_TRACE(p.path);
        EXPECT_EQ(isRelativePath_(p.path), p.relative);
    }
    EXPECT_EQ(hasContinuation_("a\\"), 1);
    // A backslash followed by a blank character, here a carriage return, counts as a continuation
    // even when more text follows; followed by a letter it does not.
    EXPECT_EQ(hasContinuation_("a\\\r x"), 1);
    EXPECT_EQ(hasContinuation_("a\\b"), 0);
    EXPECT_EQ(charInSet_('b', "abc"), 1);
    EXPECT_EQ(charInSet_('z', "abc"), 0);
    EXPECT_EQ(strHasAnyChar_("hello", "xyo"), 1);
    EXPECT_EQ(strHasAnyChar_("hello", "xyz"), 0);
}

// ---- #include ----

TEST_F(LexerTest, SectionBodyReaderRejectsIncludeLines)
{
    // The flag is passed through the reader and selects the reason in the message; both values
    // reject the lines and return the same text.
    struct Run { int included; const char* reason; };
    const Run runs[] = {
        {0, "All configuration #include lines must come before any sections in the configuration file."},
        {1, "Cannot use #include syntax in a file that is already included in configuration."},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.included);
        logged.clear();
        std::string path = fixture("conf-include-in-section");
        FILE* fp = std::fopen(path.c_str(), "r");
        ASSERT_NE(fp, nullptr);
        int counter = 0, included = run.included, rejected = 0;
        auto next = [&] {
            return getNextLineFilterInclude(fp, &counter, 0, "conf-include-in-section", &included,
                                            &rejected);
        };
        EXPECT_STREQ(next(), "Begin Host");
        EXPECT_STREQ(next(), "HOSTNAME  model   ");
        EXPECT_STREQ(next(), "hostA     \"x");  // cut at '#' even between quotes
        EXPECT_EQ(rejected, 0);
        EXPECT_STREQ(next(), "hostB     !");     // continuation joined with one space
        // The counter covers what the caller does not see as well: the rejected #include lines and
        // the line joined to hostB.
        EXPECT_EQ(counter, 8);
        // Two lines were rejected, as the two messages below show, and the value is still 1: it is
        // a flag and not a count.
        EXPECT_EQ(rejected, 1);
        EXPECT_STREQ(next(), "End Host");
        EXPECT_EQ(next(), nullptr);
        std::fclose(fp);

        ASSERT_EQ(logged.size(), 2u);  // both the lower-case and the capital line
        for (size_t i = 0; i < logged.size(); ++i) {
            EXPECT_EQ(logged[i].level, LOG_ERR);
            // The rejected lines are 4 and 5 of the fixture, and each message gives its own
            // number, hence 4 + i.
            EXPECT_EQ(logged[i].text, std::string("getNextLineFilterInclude(): conf-include-in-section around line ")
                                          + std::to_string(4 + i) + ": " + run.reason
                                          + " #include line ignored.");
        }
    }
}

// The joiner's own last result (what the section-body reader hands out) can be
// joined again: it is copied before the buffer it lives in is given up (found
// by the lexer fuzz target as a use after free).
TEST_F(LexerTest, JoiningTheJoinersOwnResult)
{
    char text[] = "a \\\nb\\\nc\nd\n";
    // The length leaves out the NUL of the array, so the stream ends after the last line feed.
    FILE* fp = fmemopen(text, strlen(text), "r");
    ASSERT_NE(fp, nullptr);
    int counter = 0, included = 0, rejected = 0;
    char* first = getNextLineFilterInclude(fp, &counter, 0, "joined", &included, &rejected);
    // Each joined line adds one space: "a " + " " + "b" + " " + "c" gives two blanks after a and
    // one after b.
    ASSERT_STREQ(first, "a  b c");
    // The text no longer ends in a backslash, so nothing is read from the stream. The line "d"
    // stays there for the next call, which does need it.
    EXPECT_STREQ(joinContinuationLines_(first, fp, &counter), "a  b c");
    char tail[] = "x \\";
    char* second = joinContinuationLines_(tail, fp, &counter);
    EXPECT_STREQ(second, "x  d");
    // A null stream and a null counter are accepted here because the text has no continuation and
    // no further line is wanted.
    EXPECT_STREQ(joinContinuationLines_(second, nullptr, nullptr), "x  d");
    std::fclose(fp);
}

TEST_F(LexerTest, IncludePathParsing)
{
    struct IncCase { const char* name; std::string text; int rc; std::string path; const char* msg; };
    const std::string pre = "getIncludeFileName(): zor.shared around line 7: ";
    // The text starts right after the word #include. Quotes around the path are required, and only
    // blanks or a comment may follow. Empty quotes pass this step; checkFilePathAndPermission
    // refuses the empty path later.
    const IncCase cases[] = {
        {"quoted path, blanks and a comment", "  \"/etc/zor.d/extra.conf\"   # note", 1,
         "/etc/zor.d/extra.conf", nullptr},
        {"empty quotes parse", "\"\"", 1, "", nullptr},
        {"unquoted path", " /etc/hosts", 0, "",
         "File path must be enclosed by double quotes. #include line ignored."},
        {"nothing after", "   ", 0, "",
         "There is nothing after #include. Specify a valid absolute file path enclosed by double "
         "quotes. #include line ignored."},
        {"no closing quote", "\"/a/b", 0, "", "File path must be enclosed by double quotes. #include line ignored."},
        {"hash inside the path", "\"/a#b\"", 0, "",
         "File path must be enclosed by double quotes. #include line ignored."},
        {"text after the closing quote", "\"/a/b\" x", 0, "",
         "File path must be enclosed by double quotes. #include line ignored."},
        {"continuation", "\"/a/b\" \\", 0, "",
         "Include file path cannot contain a line feed character (\"\\\"). #include line ignored."},
        {"4095 characters fit", "\"" + std::string(4095, 'p') + "\"", 1, std::string(4095, 'p'), nullptr},
        {"4096 characters do not", "\"" + std::string(4096, 'p') + "\"", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        std::string text = c.text;
        char* cursor = text.data();
        // Sized by the lexer's own constant, since the function gets no length. 4095 characters
        // are the longest path accepted, 4096 the first length refused.
        char path[confIncludePathSize];
        EXPECT_EQ(getIncludeFileName(&cursor, path, "zor.shared", 7), c.rc);
        if (c.rc == 1) {
            EXPECT_EQ(std::string(path), c.path);
            EXPECT_TRUE(logged.empty());
        } else {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].level, LOG_ERR);
            if (*c.msg != '\0')
                EXPECT_EQ(logged[0].text, pre + c.msg);
            else
                EXPECT_EQ(logged[0].text, "getIncludeFileName(): zor.shared(7): The file path cannot be "
                                          "longer that 4096 characters. #include line ignored.");
        }
    }
}

TEST_F(LexerTest, IncludePathCheck)
{
    // The one path that passes. The source directory therefore has to be an absolute path in the
    // build, because relative paths are refused.
    const std::string existing = fixture("conf-include-in-section");
    struct CheckCase { const char* name; std::string path; int rc; std::string msg; };
    const std::string pre = "checkFilePathAndPermission(): zor.conf around line 3: ";
    const std::string notValid = " is not valid or does not exist. Specify a valid absolute file path "
                                 "enclosed by double quotes. #include line ignored.";
    // An empty path gets a message of its own. A relative path and a missing file share one, and
    // the relative path is refused with it whatever the working directory holds.
    const CheckCase cases[] = {
        {"empty path", "", -1,
         pre + "You must specify a valid absolute file path enclosed by double quotes. #include line ignored."},
        {"relative path", "tests/fixtures/conf-include-in-section", -1,
         pre + "File path <tests/fixtures/conf-include-in-section>" + notValid},
        {"missing file", "/nonexistent/zor.extra", -1, pre + "File path </nonexistent/zor.extra>" + notValid},
        {"existing absolute file", existing, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        EXPECT_EQ(checkFilePathAndPermission("zor.conf", c.path.c_str(), 3), c.rc);
        if (c.rc == 0) {
            EXPECT_TRUE(logged.empty());
        } else {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].text, c.msg);
        }
    }
}

TEST_F(LexerTest, FreedBuffersStartAfresh)
{
    std::string text = "(a b)";
    char* cursor = text.data();
    // This call and the line read below make the lexer allocate both kinds of buffer, so that the
    // release has something to give back.
    ASSERT_NE(getNextEnclosedValue_(&cursor, '(', ')'), nullptr);
    FILE* fp = memFile("one\n");
    ASSERT_NE(fp, nullptr);
    ASSERT_NE(readLogicalLine_(fp, nullptr, 1), nullptr);
    freeConfLexer_();
    // The second call finds the buffers already gone and must do nothing; TearDown then adds a
    // third. For this the release has to forget its pointers, not just free them.
    freeConfLexer_();
    std::rewind(fp);
    // Reading works again after the release: the lexer allocates a new buffer when it needs one,
    // without any set-up call.
    EXPECT_STREQ(readLogicalLine_(fp, nullptr, 1), "one");
    std::fclose(fp);
}

} // namespace
