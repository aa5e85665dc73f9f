// Conditional configuration reader: the fixtures under tests/fixtures/condconf
// read back with given condition values (lines and their file line numbers),
// the condition table, the directive errors with their messages, the open
// failures, and files of many and deeply nested blocks read without recursion.
#include "base/conf/condconf.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/mbtext.h"
#include "tests/unit/testutil.h"
#include "win/lasterror.h"

namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name)
{
    return (fs::path(ZOR_SOURCE_DIR) / "tests/fixtures/condconf" / name).string();
}

using numberedLines = std::vector<std::pair<int, std::string>>;

// Gives each named condition the value 1 (they must be in the table).
void setTrue(condConf* conf, const std::set<std::string>& names)
{
    for (const std::string& name : names) {
        bool found = false;
        for (int i = 0; i < conf->nConditions; ++i) {
            if (name == conf->conditions[i]) {
                conf->values[i] = 1;
                found = true;
            }
        }
        ASSERT_TRUE(found) << name << " is not in the condition table";
    }
}

numberedLines readAll(condConf* conf, int commentsOn)
{
    numberedLines out;
    int n = -1;
    for (char* line = getNextLineC_conf(conf, &n, commentsOn); line != nullptr;
         line = getNextLineC_conf(conf, &n, commentsOn))
        out.emplace_back(n, line);
    return out;
}

std::vector<std::string> conditionTable(const condConf* conf)
{
    std::vector<std::string> out;
    for (int i = 0; i < conf->nConditions; ++i)
        out.emplace_back(conf->conditions[i]);
    return out;
}

// The library's log opened into a fresh directory; text() is everything logged.
class LogFile {
    testutil::TempDir dir_{"condconf-log."};

public:
    LogFile() { EXPECT_EQ(zr_openlog("condconf", dir_.path().c_str(), 0, "LOG_DEBUG"), 0); }
    std::string text() const
    {
        std::string all;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            all += testutil::readFile(e.path().string());
        return all;
    }
};

}  // namespace

struct ReadCase {
    const char* file;
    std::set<std::string> trueConditions;
    int commentsOn;
    numberedLines want;
};

TEST(CondConf, FixturesReadBackTheLinesOfTheBranchesThatHold)
{
    const ReadCase cases[] = {
        // z keeps its own line number in both branches.
        {"if-else", {"A"}, 1, {{2, "x"}, {6, "z"}}},
        {"if-else", {}, 1, {{4, "y"}, {6, "z"}}},
        // The macro stands for its condition: A is registered and tested.
        {"define-macro", {"A"}, 1, {{3, "m"}}},
        {"define-macro", {}, 1, {}},
        // Branches in order: A, then B, then the else part.
        {"if-elif-else", {"A", "B"}, 1, {{2, "a"}}},
        {"if-elif-else", {"B"}, 1, {{4, "b"}}},
        {"if-elif-else", {}, 1, {{6, "c"}}},
        // "# if" is a data line: a comment with comments on, kept without.
        {"blank-after-hash", {}, 1, {{2, "x"}}},
        {"blank-after-hash", {}, 0, {{1, "# if A"}, {2, "x"}}},
        // Continuations join without a blank (also across a directive), a
        // backslash-blank pair goes, '#' ends a line even inside quotes,
        // blank lines are skipped.
        {"continuation", {}, 1, {{2, "abcdef"}, {3, "ghijkl"}, {4, "say \"a"}, {9, "tail"}}},
        {"continuation", {"A"}, 1, {{2, "abcdef"}, {3, "ghijkl"}, {4, "say \"a"}, {9, "  wide  gap  tail"}}},
        {"continuation", {}, 0,
         {{1, "abc\\"}, {2, "def"}, {3, "ghi\\ jkl"}, {4, "say \"a#b\" # note"}, {9, "tail"}}},
        {"nested", {"A", "B"}, 1, {{3, "ab"}, {5, "a"}}},
        {"nested", {"A"}, 1, {{5, "a"}}},
        {"nested", {"B"}, 1, {{8, "b"}}},
        {"nested", {}, 1, {}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " commentsOn " + std::to_string(c.commentsOn) + " true " +
                     std::to_string(c.trueConditions.size()));
        condConf* conf = zr_getconf(fixture(c.file).c_str());
        ASSERT_NE(conf, nullptr) << zrerrno;
        EXPECT_EQ(zrerrno, 0);
        setTrue(conf, c.trueConditions);
        EXPECT_EQ(readAll(conf, c.commentsOn), c.want);
        EXPECT_EQ(getNextLineC_conf(conf, nullptr, c.commentsOn), nullptr) << "the end stays the end";
        // The walk leaves the condition blocks as it found them for another reader.
        if (conf->state->root->condition != nullptr) {
            EXPECT_EQ(conf->state->root->state, condStateThen);
        }
        freeCondConf(conf);
    }
}

TEST(CondConf, ConditionTableHoldsTheNamesInOrderOfFirstUse)
{
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"define-macro", {"A"}},
        {"if-elif-else", {"A", "B"}},
        {"nested", {"A", "B"}},
        {"blank-after-hash", {}},
    };
    for (const auto& [file, want] : cases) {
        SCOPED_TRACE(file);
        condConf* conf = zr_getconf(fixture(file).c_str());
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(conditionTable(conf), want);
        for (int i = 0; i < conf->nConditions; ++i)
            EXPECT_EQ(conf->values[i], 0);
        freeCondConf(conf);
    }
    condConf* conf = zr_getconf(fixture("if-else").c_str());
    ASSERT_NE(conf, nullptr);
    setTrue(conf, {"A"});
    EXPECT_TRUE(isConditionTrue(conf, "A"));
    EXPECT_FALSE(isConditionTrue(conf, "a")) << "names compare with case";
    EXPECT_FALSE(isConditionTrue(conf, "never-given"));
    EXPECT_FALSE(isConditionTrue(nullptr, "A"));
    freeCondConf(conf);
}

TEST(CondConf, DirectiveErrorsFailTheParseWithTheirMessageAndNoError)
{
    const std::pair<const char*, const char*> cases[] = {
        {"endif-without-if", "(2): If-less endif.\n"},
        {"else-without-if", "(3): If-less else.\n"},
        {"elif-without-if", "(1): If-less elif.\n"},
        {"missing-endif", "(2): Missing endif.\n"},
        {"define-without-names", "(1): Both macro and condition name expected after #define.\n"},
        {"define-without-condition", "(1): Both macro and condition name expected after #define.\n"},
        {"if-without-condition", "(2): Condition name expected after #if..\n"},
        {"elif-without-condition", "(2): Condition name expected after #elif..\n"},
        // A second else part would replace lines already read: refused too.
        {"else-after-else", "(5): #else after #else.\n"},
        {"elif-after-else", "(5): #elif after #else.\n"},
    };
    for (const auto& [file, tail] : cases) {
        SCOPED_TRACE(file);
        LogFile log;
        zrerrno = 99;
        EXPECT_EQ(zr_getconf(fixture(file).c_str()), nullptr);
        EXPECT_EQ(zrerrno, 0);
        EXPECT_NE(log.text().find("zr_getconf: " + fixture(file) + tail), std::string::npos) << log.text();
    }
}

TEST(CondConf, NullPathAndUnopenableFileGiveTheirErrors)
{
    LogFile log;
    EXPECT_EQ(zr_getconf(nullptr), nullptr);
    EXPECT_EQ(zrerrno, ZRE_NO_FILE);
    const std::string missing = fixture("no-such-file");
    EXPECT_EQ(zr_getconf(missing.c_str()), nullptr);
    EXPECT_EQ(zrerrno, ZRE_NO_FILE);
    const std::string text = log.text();
    EXPECT_NE(text.find("zr_getconf: Null filename.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("zr_getconf: Can't open configuration file <" + missing + ">.\n"), std::string::npos)
        << text;
}

TEST(CondConf, OpenFailuresMapThroughTheWindowsCode)
{
    // The file server's "no more connections" (71) has no errno of its own here.
    const std::pair<win::DWORD, int> cases[] = {
        {71, ZRE_NO_CAL},
        {win::errnoToWinError(ENOENT), ZRE_NO_FILE},
        {win::errnoToWinError(EACCES), ZRE_NO_FILE},
        {0, ZRE_NO_FILE},
    };
    for (const auto& [code, want] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(condOpenError_(code), want);
    }
}

TEST(CondConf, DoubleByteCharacterIsNeverTakenForABackslash)
{
    testutil::TempDir dir("condconf.");
    const std::string path = dir.path() + "/mb";
    // 0x81 0x5c is one double-byte character whose second byte is a backslash.
    ASSERT_TRUE(testutil::writeFile(path, "ab\x81\x5c\ncd\n"));
    for (int mb : {1, 0}) {
        SCOPED_TRACE(mb);
        setMultiByteMode_(mb);
        condConf* conf = zr_getconf(path.c_str());
        ASSERT_NE(conf, nullptr);
        const numberedLines want = mb != 0 ? numberedLines{{1, "ab\x81\x5c"}, {2, "cd"}}
                                           : numberedLines{{2, "ab\x81" "cd"}};
        EXPECT_EQ(readAll(conf, 1), want);
        freeCondConf(conf);
    }
    setMultiByteMode_(0);
}

namespace {

struct bigFileRun {
    std::string path;
    std::set<std::string> trueConditions;
    size_t lines = 0;
    int lastNumber = 0;
    bool parsed = false;
};

void* readBigFile(void* arg)
{
    auto* run = static_cast<bigFileRun*>(arg);
    condConf* conf = zr_getconf(run->path.c_str());
    if (conf == nullptr)
        return nullptr;
    run->parsed = true;
    for (int i = 0; i < conf->nConditions; ++i)
        conf->values[i] = run->trueConditions.count(conf->conditions[i]) != 0 ? 1 : 0;
    int n = 0;
    while (getNextLineC_conf(conf, &n, 1) != nullptr) {
        ++run->lines;
        run->lastNumber = n;
    }
    freeCondConf(conf);
    return nullptr;
}

// Parses, reads and frees the file on a thread with a 256 KiB stack: a reader
// that recursed once per block would overflow it.
void readOnSmallStack(bigFileRun* run)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, readBigFile, run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace

TEST(CondConf, TwentyThousandBlocksReadWithoutStackGrowth)
{
    testutil::TempDir dir("condconf.");
    // 20 000 blocks one after the other, alternating between A and B.
    std::string flat;
    for (int i = 0; i < 20000; ++i)
        flat += std::string("#if ") + (i % 2 == 0 ? "A" : "B") + "\nt" + std::to_string(i) + "\n#else\ne\n#endif\n";
    // And 20 000 blocks each inside the one before.
    std::string deep;
    for (int i = 0; i < 20000; ++i)
        deep += "#if A\nd\n";
    deep += "inner\n";
    for (int i = 0; i < 20000; ++i)
        deep += "#endif\n";
    ASSERT_TRUE(testutil::writeFile(dir.path() + "/flat", flat));
    ASSERT_TRUE(testutil::writeFile(dir.path() + "/deep", deep));

    const struct {
        const char* file;
        std::set<std::string> trueConditions;
        size_t lines;
        int lastNumber;
    } cases[] = {
        {"flat", {"A"}, 20000, 99999},   // 10 000 then-lines, 10 000 else-lines
        {"flat", {}, 20000, 99999},
        {"deep", {"A"}, 20001, 40001},
        {"deep", {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.trueConditions.size()));
        bigFileRun run{dir.path() + "/" + c.file, c.trueConditions};
        readOnSmallStack(&run);
        EXPECT_TRUE(run.parsed);
        EXPECT_EQ(run.lines, c.lines);
        EXPECT_EQ(run.lastNumber, c.lastNumber);
    }
}
