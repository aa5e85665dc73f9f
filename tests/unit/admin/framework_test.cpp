// The command framework is built into the zradmin program, not into a library, so
// the test compiles its source directly.
#include "admin/framework.cpp"
#include "tests/unit/testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

std::vector<std::string> gotWords;
int dispatchCalls = 0;

// Takes the dispatcher's place in parseCmdLine(). It keeps the words, checks the null behind the
// last one and returns 42, which differs from the parser's own 0 for a blank line, so seeing 42
// shows that the result was passed on.
int recordWords(int argc, char** argv)
{
    ++dispatchCalls;
    gotWords.assign(argv, argv + argc);
    EXPECT_EQ(argv[argc], nullptr);
    return 42;
}

// A modifiable argument vector for the option parsers.
struct Argv {
    // Owns the characters that `ptrs` points to. It must not change after the constructor, and the
    // pointers of a copied Argv would still lead into the first one.
    std::vector<std::string> text;
    std::vector<char*> ptrs;
    explicit Argv(std::initializer_list<const char*> words) : text(words.begin(), words.end())
    {
        // The pointers are taken once `text` is complete; growing the vector afterwards could move
        // the strings and leave them dangling.
        for (auto& w : text)
            ptrs.push_back(w.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    char** argv() { return ptrs.data(); }
};

struct SplitCase {
    const char* line;
    std::vector<std::string> want;
};

TEST(ParseCmdLine, SplitsWordsAndQuotes) {
    // A quote inside a word ends that word: ab"cd gives ab and cd, with no error for the missing
    // second quote, whereas a quote that begins a word must be closed. Two quotes together make an
    // empty word, which still counts as an argument.
    const SplitCase cases[] = {
        {"help\n", {"help"}},
        {" \t help   qevlock \r\n", {"help", "qevlock"}},
        {"qevrestart \"host a\" b\n", {"qevrestart", "host a", "b"}},
        {"ab\"cd\n", {"ab", "cd"}},
        {"\"a b\"cd", {"a b", "cd"}},
        {"x \"\" y", {"x", "", "y"}},
        {"last", {"last"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string buf = c.line;
        dispatchCalls = 0;
        // Plays the leftover of an earlier command; the 1 expected below shows that parsing a line
        // resets it.
        zr::optind = 7;
        EXPECT_EQ(parseCmdLine(buf.data(), recordWords), 42);
        EXPECT_EQ(dispatchCalls, 1);
        EXPECT_EQ(gotWords, c.want);
        EXPECT_EQ(zr::optind, 1);
    }
}

TEST(ParseCmdLine, BlankLineCallsNothing) {
    for (const char* line : {"", "   \t\n", "\n"}) {
        SCOPED_TRACE(line);
        std::string buf = line;
        dispatchCalls = 0;
        EXPECT_EQ(parseCmdLine(buf.data(), recordWords), 0);
        EXPECT_EQ(dispatchCalls, 0);
    }
}

TEST(ParseCmdLine, KeepsTheFirstHundredWords) {
    std::string line;
    // 150 words against room for 100: w0 to w99 reach the dispatcher, and w100 to w149 are
    // dropped.
    for (int i = 0; i < 150; ++i)
        line += "w" + std::to_string(i) + " ";
    dispatchCalls = 0;
    parseCmdLine(line.data(), recordWords);
    ASSERT_EQ(gotWords.size(), 100u);
    EXPECT_EQ(gotWords.front(), "w0");
    EXPECT_EQ(gotWords.back(), "w99");
}

TEST(ParseCmdLineDeathTest, UnclosedQuoteEndsTheProgram) {
    for (const char* line : {"help \"abc\n", "help \"abc", "help \""}) {
        SCOPED_TRACE(line);
        // The block runs in a child process. Its final exit(0) makes a parse that returns differ
        // from the expected 255, which is how exit(-1) appears, since the status keeps eight bits.
        EXPECT_EXIT(
            {
                std::string buf = line;
                parseCmdLine(buf.data(), recordWords);
                std::exit(0);
            },
            testing::ExitedWithCode(255), "Syntax Error of line parameter! ");
    }
}

struct OptStep {
    int want;
    const char* arg;  // expected optarg, null for none
    int index;        // expected optind after the call
};

struct GetoptCase {
    const char* name;
    std::initializer_list<const char*> words;
    const char* optstring;
    std::vector<OptStep> steps;
    const char* stderrText;
};

TEST(Getopt, PosixLetters) {
    // optind moves on when a word is used up: for -Vh the V leaves it at 1, because h is still
    // unread, and h takes it to 2. A double dash is consumed, giving 2, while a lone dash is an
    // operand and keeps the index at 1 on a repeated call.
    const GetoptCase cases[] = {
        {"grouped", {"zradmin", "-Vh", "cmd"}, "Vh", {{'V', nullptr, 1}, {'h', nullptr, 2}, {-1, nullptr, 2}}, ""},
        {"argument in word", {"p", "-lfoo", "x"}, "l:", {{'l', "foo", 2}, {-1, nullptr, 2}}, ""},
        {"argument next", {"p", "-l", "5", "-o"}, "ol:", {{'l', "5", 3}, {'o', nullptr, 4}, {-1, nullptr, 4}}, ""},
        {"double dash", {"p", "--", "-V"}, "V", {{-1, nullptr, 2}}, ""},
        {"lone dash", {"p", "-", "x"}, "V", {{-1, nullptr, 1}, {-1, nullptr, 1}}, ""},
        {"illegal", {"/usr/bin/zradmin", "-x"}, "Vh", {{'?', nullptr, 2}, {-1, nullptr, 2}},
         "zradmin: illegal option -- x\n"},
        {"colon is never an option", {"p", "-:"}, "l:", {{'?', nullptr, 2}}, "p: illegal option -- :\n"},
        {"missing argument", {"p", "-l"}, "l:", {{'?', nullptr, 2}}, "p: option requires an argument -- l\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Argv a(c.words);
        // getopt remembers its place inside a word between calls, and the rows share that state,
        // so each one starts afresh at index 1 with messages switched on.
        zr::getoptRestart_(1, 1);
        CaptureStderr();
        for (const auto& s : c.steps) {
            const int got = zr::getopt(a.argc(), a.argv(), c.optstring);
            EXPECT_EQ(got, s.want);
            EXPECT_EQ(zr::optind, s.index);
            // optarg is looked at just for steps that expect an argument and got the right letter,
            // so a failed call is not judged by an old value.
            if (s.arg != nullptr && got == s.want && s.want != '?') {
                ASSERT_NE(zr::optarg, nullptr);
                EXPECT_STREQ(zr::optarg, s.arg);
            }
        }
        EXPECT_EQ(GetCapturedStderr(), c.stderrText);
    }
}

TEST(Getopt, ErrorSwitchOffIsQuiet) {
    Argv a({"p", "-x"});
    zr::getoptRestart_(1, 0);
    CaptureStderr();
    // With the switch at 0 the error still shows in the result and in optopt; what goes away is
    // the line on standard error.
    EXPECT_EQ(zr::getopt(a.argc(), a.argv(), "V"), '?');
    EXPECT_EQ(zr::optopt, 'x');
    EXPECT_EQ(zr::opterr, 0);
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(Getopt, RestartForgetsThePositionInsideAWord) {
    // The first line stops after -a of "-ab"; the next line's parse must start at
    // the beginning of its own argument, not at the 'b' left over from the old one.
    Argv first({"qevdebug", "-ab"});
    zr::getoptRestart_(1, 1);
    ASSERT_EQ(zr::getopt(first.argc(), first.argv(), "abc"), 'a');

    Argv second({"qevdebug", "-c"});
    zr::getoptRestart_(1, 1);
    EXPECT_EQ(zr::getopt(second.argc(), second.argv(), "abc"), 'c');
    EXPECT_EQ(zr::getopt(second.argc(), second.argv(), "abc"), -1);

    // The same vector again from its start, also with an index below 1.
    zr::getoptRestart_(0, 1);
    // Index 0 acts like 1: had the parse begun at argv[0], "qevdebug" would count as an operand
    // and the result would be -1.
    EXPECT_EQ(zr::getopt(first.argc(), first.argv(), "abc"), 'a');
    EXPECT_EQ(zr::getopt(first.argc(), first.argv(), "abc"), 'b');
}

struct CmdOptCase {
    const char* name;
    std::initializer_list<const char*> words;
    const char* spec;
    std::vector<const char*> results;  // ":" for errors, null for the end
    const char* arg;                   // optarg after the last call that set it
    // After an error the index stays on the bad word; after a normal end it stands on the first
    // word left over.
    int endIndex;
    const char* stderrText;
};

TEST(GetCmdOpt, OptionWords) {
    // In a spec each name ends in '|' for a flag or ':' for an option with an argument, and a word
    // must match a whole name, so -fv is not -f and -v. A name without an end mark, the v of
    // "f|v", yields ":" but prints nothing. Unlike in zr::getopt, a lone dash is an error.
    const CmdOptCase cases[] = {
        {"two flags", {"qevrestart", "-f", "-v", "hostA"}, "f|v|", {"f", "v", nullptr}, nullptr, 3, ""},
        {"grouped is unknown", {"qevrestart", "-fv"}, "f|v|", {":"}, nullptr, 1,
         "qevrestart: illegal option -- fv\n"},
        {"missing argument", {"qevlock", "-l"}, "l:", {":"}, nullptr, 1,
         "qevlock: option requires an argument -- l\n"},
        {"argument", {"qevlock", "-l", "60", "x"}, "l:", {"l", nullptr}, "60", 3, ""},
        {"double dash", {"qevlock", "--", "-l"}, "l:", {nullptr}, nullptr, 2, ""},
        {"lone dash", {"qevlock", "-"}, "l:", {":"}, nullptr, 1, "qevlock: illegal option -- -\n"},
        {"no spec", {"qevlock", "-l"}, nullptr, {nullptr}, nullptr, 1, ""},
        {"unterminated spec name", {"x", "-v"}, "f|v", {":"}, nullptr, 1, ""},
        {"whole name only", {"x", "-ff"}, "f|", {":"}, nullptr, 1, "x: illegal option -- ff\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Argv a(c.words);
        zr::optind = 1;
        CaptureStderr();
        for (const char* want : c.results) {
            const char* got = getCmdOpt(a.argc(), a.argv(), c.spec);
            if (want == nullptr) {
                EXPECT_EQ(got, nullptr);
            } else {
                ASSERT_NE(got, nullptr);
                EXPECT_STREQ(got, want);
            }
            if (c.arg != nullptr && got != nullptr && got[0] == 'l') {
                EXPECT_STREQ(zr::optarg, c.arg);
            }
        }
        EXPECT_EQ(zr::optind, c.endIndex);
        EXPECT_EQ(GetCapturedStderr(), c.stderrText);
    }
}

// A table of 20 names with two hidden names mixed in, as a caller could pass.
const char* const names[] = {"reconfig", "trvckconfig", "ckconfig", "qevrestart", "qevstartup", "qevshutdown",
                             "qevlock", "qevunlock", "dokrestart", "dokstartup", "dokshutdown", "doklogon",
                             "doklogoff", "qevdebug", "trvtime", "qevtime", "dokdebug", "doktime", "help",
                             "?", "quit", "a-very-long-command-name", nullptr};
// Lined up with `names` and `usages` by position, so entry 6 is qevlock in all three. An entry
// added to one must be added to the others at the same place; the null that ends `names` has no
// partner.
const char* const descs[] = {"Reconfigure ZOR", "hidden", "Check configuration files", "d3", "d4", "d5",
                             "Lock QEV on local host", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
                             "hidden", "d15", "d16", "d17", "Get help on commands", "d19", "Quit", "Long"};
const char* const usages[] = {"[-v] [-f]", "", "[-v]", "u3", "u4", "u5", "[-l time_seconds] ", "", "u8", "u9",
                              "u10", "u11", "u12", "u13", "", "u15", "u16", "u17", "[ command ...]", "u19", "",
                              "u21"};

TEST(AdminCmdIndex, ExactNamesAndQForQuit) {
    // Hidden names are found too and count in the numbering: trvtime is 14. Length and case must
    // match exactly, while q leads to quit at 20.
    const struct {
        const char* word;
        int want;
    } cases[] = {
        {"reconfig", 0}, {"quit", 20}, {"q", 20}, {"?", 19}, {"Quit", -1}, {"qevloc", -1},
        {"qevlockx", -1}, {"", -1},   {"trvtime", 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(adminCmdIndex(c.word, names), c.want);
    }
    EXPECT_EQ(adminCmdIndex(nullptr, names), -1);
}

TEST(HiddenCmd, FourNames) {
    // trvrestart and trvdebug do not occur in `names`, so the answer depends on the word itself
    // and not on that table.
    for (const char* n : {"trvckconfig", "trvrestart", "trvdebug", "trvtime"}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(isHiddenCmd(n), 1);
    }
    for (const char* n : {"trv", "trvtimes", "TRVTIME", "reconfig"}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(isHiddenCmd(n), 0);
    }
}

TEST(Usage, ProgramUsageLeavesOutHiddenNames) {
    CaptureStderr();
    // This function returns, while cmdsUsage() ends the process, so its text can be captured here.
    printCmdsUsage_("zradmin", names, descs);
    std::string want =
        "\nUsage: zradmin [-h] [-V] [command] [command_options] [command_args]\n\n"
        "    where 'command' is:\n\n"
        "    reconfig    Reconfigure ZOR\n"
        "    ckconfig    Check configuration files\n";
    const std::string got = GetCapturedStderr();
    EXPECT_EQ(got.substr(0, want.size()), want);
    EXPECT_EQ(got.find("trv"), std::string::npos);
    // Names are cut to twelve columns: a-very-long-command-name leaves "a-very-long-", followed
    // directly by the description "Long". The ? is filled up with blanks to the same width.
    EXPECT_NE(got.find("    a-very-long-Long\n"), std::string::npos);
    EXPECT_NE(got.find("    ?           d19\n"), std::string::npos);
}

TEST(UsageDeathTest, ProgramUsageExitsWithMinusOne) {
    EXPECT_EXIT(cmdsUsage("zradmin", names, descs), testing::ExitedWithCode(255), "where 'command' is:");
}

TEST(Usage, OneCommand) {
    CaptureStderr();
    oneCmdUsage(6, names, usages);
    oneCmdUsage(20, names, usages);
    EXPECT_EQ(GetCapturedStderr(), "Usage:    qevlock     [-l time_seconds] \nUsage:    quit        \n");
}

TEST(Help, NamedCommands) {
    Argv a({"help", "qevlock", "nosuch", "q"});
    zr::optind = 1;
    CaptureStderr();
    // A wrong word neither ends the list nor changes the result: nosuch gets its message, q is
    // still answered as quit, and 0 comes back. The index ends at 4, behind the last word.
    EXPECT_EQ(cmdsHelp(a.argc(), a.argv(), names, descs, usages), 0);
    EXPECT_EQ(GetCapturedStderr(),
              "Usage:    qevlock     [-l time_seconds] \n"
              "Function: Lock QEV on local host\n\n"
              "Invalid command <nosuch>\n\n"
              "Usage:    quit        \n"
              "Function: Quit\n\n");
    EXPECT_EQ(zr::optind, 4);
}

TEST(Help, ListsSixNamesALine) {
    Argv a({"help"});
    zr::optind = 1;
    CaptureStderr();
    // Hidden names are skipped before counting, so a full line holds six visible ones. The 20
    // visible names fill three lines, and the last two share a fourth, where the long name is
    // again cut to twelve.
    EXPECT_EQ(cmdsHelp(a.argc(), a.argv(), names, descs, usages), 0);
    EXPECT_EQ(GetCapturedStderr(),
              "\nCommands are : \n\n"
              "reconfig    ckconfig    qevrestart  qevstartup  qevshutdown qevlock     \n"
              "qevunlock   dokrestart  dokstartup  dokshutdown doklogon    doklogoff   \n"
              "qevdebug    qevtime     dokdebug    doktime     help        ?           \n"
              "quit        a-very-long-"
              "\n\nTry help command... to get details. \n\n");
}

// Feeds `input` to standard input for the question and returns what it printed.
std::string askWith(const std::string& input, const char* question, int* answer)
{
    // mkstemp writes the chosen name into this string, so it must be writable, and the same string
    // then serves to reopen and remove the file.
    std::string path = testutil::startTmpDir + "/zradmin-confirm-XXXXXX";
    const int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    std::fputs(input.c_str(), f);
    std::fclose(f);
    // The question is answered from standard input, so the stream itself is switched to the file.
    // It stays switched after the return, until another call points it elsewhere.
    EXPECT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
    CaptureStdout();
    *answer = getConfirm(question);
    std::string out = GetCapturedStdout();
    std::remove(path.c_str());
    return out;
}

TEST(GetConfirm, AcceptsOneLetterLinesOnly) {
    // `asked` counts the questions. Blanks before the letter are accepted, but one after it makes
    // the question come again. A final y without a newline is not taken either: the next read
    // meets the end of input, which means no, hence 0 after two questions.
    const struct {
        const char* name;
        const char* input;
        int want;
        int asked;
    } cases[] = {
        {"two spaces then y", "  y\n", 1, 1},
        {"capital N", "N\n", 0, 1},
        {"yes asks again", "yes\nY\n", 1, 2},
        {"y and a blank asks again", "y \nn\n", 0, 2},
        {"empty line asks again", "\ny\n", 1, 2},
        {"end of input is no", "", 0, 1},
        {"last line without newline", "y", 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int answer = -1;
        const std::string out = askWith(c.input, "Go? [y/n] ", &answer);
        EXPECT_EQ(answer, c.want);
        std::string want;
        for (int i = 0; i < c.asked; ++i)
            want += "Go? [y/n] ";
        EXPECT_EQ(out, want);
    }
}

TEST(GetConfirm, OverlongLineIsReadInPieces) {
    // 600 blanks: the first read takes 511 of them, the rest is a further line.
    int answer = -1;
    // 511 blanks, then 89 blanks with the newline, then the y: three reads, each with its own
    // question.
    const std::string out = askWith(std::string(600, ' ') + "\ny\n", "?", &answer);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(out, "???");
}

TEST(CmdIntArg, RangeCheckedIntegers) {
    // Both bounds are included, as INT_MAX passes with a high of INT_MAX. 2147483648 is one too
    // many for a 32-bit int and the row of twenty nines too many for 64 bits, so neither may wrap
    // round into the range. A leading blank and trailing letters are refused, which strtol alone
    // would let through.
    const struct {
        const char* text;
        int low, high;
        int rc, value;
    } cases[] = {
        {"60", 1, INT_MAX, 0, 60},
        {"+7", 1, 10, 0, 7},
        {"-5", -10, 10, 0, -5},
        {"2147483647", 1, INT_MAX, 0, INT_MAX},
        {"0", 1, INT_MAX, -1, 0},
        {"-5", 1, INT_MAX, -1, 0},
        {"2147483648", 1, INT_MAX, -1, 0},
        {"99999999999999999999", 1, INT_MAX, -1, 0},
        {"abc", 1, INT_MAX, -1, 0},
        {"12abc", 1, INT_MAX, -1, 0},
        {" 12", 1, INT_MAX, -1, 0},
        {"", 1, INT_MAX, -1, 0},
        {"-", -10, 10, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The refused rows expect 0 here, so the 12 at the start of "12abc" must not reach the
        // caller.
        int value = 0;
        EXPECT_EQ(cmdIntArg_(c.text, c.low, c.high, &value), c.rc);
        EXPECT_EQ(value, c.value);
    }
}

}  // namespace
