/*
 * Runs the configuration reader against small files and checks the values it returns together with
 * pux_errno. The fixture points VAK_ENVDIR at a directory of its own and ZORWIN_ROOT at a registry
 * root beneath it, so a read with a null path finds the vak.conf just written. A table of names
 * ended by a null name goes into each read; the read fills in the values, and freeParamTab sets
 * them back to null, which has to happen before the table is used again. The last two tests need
 * no fixture: they split words, and they read a Begin/End section whose key array carries column
 * positions from the header line to the value lines.
 */
#include "grid/support/conf/vakconf.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "grid/support/core/libcore.h"
#include "win/registry.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh directory for vak.conf and a fresh stand-in state root (registry).
class VakConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/vakconfXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        fs::create_directories(top / "root");
        setenv("ZORWIN_ROOT", (top / "root").c_str(), 1);
        setenv("VAK_ENVDIR", top.c_str(), 1);
        unsetenv("VAK_CONFDIR");
        // The environment belongs to the whole process and wins over the file, so a variable
        // inherited from the shell or left by an earlier test (MissingFileReadsNoRegistry sets
        // VAK_TOP) would hide what the file says.
        for (const char* n : {"VAK_TOP", "VAK_LOGDIR", "VAK_KD_PORT", "VAK_X", "VAK_TMPDIR"}) {
            unsetenv(n);
        }
        pux_errno = 0;
    }
    void TearDown() override { fs::remove_all(top); }
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a reader opens it.
    void writeConf(const std::string& text) { std::ofstream(top / "vak.conf") << text; }
    void setRegistry(win::HKEY hive, const char* sub, const char* name, const char* value)
    {
        win::HKEY key = nullptr;
        ASSERT_EQ(win::RegCreateKeyA(hive, sub, &key), win::ERROR_SUCCESS);
        // The size includes the terminating null, as REG_SZ data does: "/c1/top" is stored as 8
        // bytes.
        ASSERT_EQ(win::RegSetValueExA(key, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value),
                                      static_cast<win::DWORD>(strlen(value) + 1)),
                  win::ERROR_SUCCESS);
        win::RegCloseKey(key);
    }
    fs::path top;
};

TEST_F(VakConf, LinesOfTheFile)
{
    struct Case {
        const char* text;
        const char* want;  // value of VAK_TOP, null when unset
        int err;           // pux_errno after the read
    };
    // A # ends the value even inside quotes, so "a#b" in quotes reads as a. A blank beside the =
    // or within an unquoted value rejects the line with 41. A rejected line does not stop the
    // read: after =x, VAK_TOP=y still counts. Names must match in case, and the last of two equal
    // names wins.
    const Case cases[] = {
        {"VAK_TOP=123 # kernel port\n", "123", 0},
        {"# a comment\n\n   \nVAK_TOP=/opt/x\n", "/opt/x", 0},
        {"VAK_TOP = /opt/x\n", nullptr, 41},
        {"VAK_TOP= /opt/x\n", nullptr, 41},
        {"VAK_TOP=\n", "", 0},
        {"VAK_TOP=\"a b\\c\"\n", "a b\\c", 0},
        {"VAK_TOP=\"open to the end\n", "open to the end", 0},
        {"VAK_TOP=\"a#b\"\n", "a", 0},
        {"VAK_TOP=abc def\n", nullptr, 41},
        {"VAK_TOP=first\nVAK_TOP=last\n", "last", 0},
        {"vak_top=lower\n", nullptr, 0},
        {"VAK_TOP=/opt/\\\nx\n", "/opt/x", 0},
        {"VAK_TOP=unterminated", "unterminated", 0},
        {"  \tVAK_TOP=lead\t \n", "lead", 0},
        {"=x\nVAK_TOP=y\n", "y", 41},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeConf(c.text);
        // Cleared for each row, so that a 41 left by an earlier row cannot count for this one.
        pux_errno = 0;
        vakConfParam tab[] = {{"VAK_TOP", nullptr}, {"VAK_KD_PORT", nullptr}, {nullptr, nullptr}};
        // The result is 0 for rejected lines too; only pux_errno tells them apart.
        EXPECT_EQ(readVakConf((top / "vak.conf").c_str(), tab), 0);
        if (c.want == nullptr) {
            EXPECT_EQ(tab[0].value, nullptr);
        } else {
            ASSERT_NE(tab[0].value, nullptr);
            EXPECT_STREQ(tab[0].value, c.want);
        }
        EXPECT_EQ(pux_errno, c.err);
        freeParamTab(tab);
        EXPECT_EQ(tab[0].value, nullptr);
    }
}

TEST_F(VakConf, ContinuationCountsBothLines)
{
    writeConf("A=1\\\n2\n\n# c\nB=3\n");
    FILE* f = fopen((top / "vak.conf").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Starts as null with size 0 and is allocated by the first call; the same pair goes into each
    // later call, and the caller frees the buffer at the end.
    char* buf = nullptr;
    int size = 0;
    int lines = 0;
    ASSERT_NE(readConfLine(f, &lines, 1, &buf, &size), nullptr);
    EXPECT_STREQ(buf, "A=12");
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(size, 1024);
    ASSERT_NE(readConfLine(f, &lines, 1, &buf, &size), nullptr);
    EXPECT_STREQ(buf, "B=3");
    EXPECT_EQ(lines, 5);
    EXPECT_EQ(readConfLine(f, &lines, 1, &buf, &size), nullptr);
    fclose(f);
    free(buf);
}

TEST_F(VakConf, LongLineGrowsTheBuffer)
{
    // With "VAK_TOP=" the line has 5008 characters, far more than the 1024 bytes the buffer starts
    // with, so text lost while growing would show.
    const std::string value(5000, 'v');
    writeConf("VAK_TOP=" + value + "\n");
    vakConfParam tab[] = {{"VAK_TOP", nullptr}, {nullptr, nullptr}};
    readVakConf(nullptr, tab);
    ASSERT_NE(tab[0].value, nullptr);
    EXPECT_EQ(std::string(tab[0].value), value);
    freeParamTab(tab);
}

TEST_F(VakConf, FileThenRegistryThenEnvironment)
{
    struct Case {
        const char* conf;
        const char* env;
        const char* want;
    };
    setRegistry(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillon Corvane\\VAK", "VAK_LOGDIR", "/reg/log");
    // The registry overrides the file and the environment overrides both. A _USE_WIN_REG line set
    // to n in the file leaves the registry out for that name, in upper or lower case, before or
    // after the value's own line.
    const Case cases[] = {
        {"VAK_LOGDIR=/file/log\n", nullptr, "/reg/log"},
        {"VAK_LOGDIR=/file/log\nVAK_LOGDIR_USE_WIN_REG=n\n", nullptr, "/file/log"},
        {"vak_logdir_use_win_reg=N\nVAK_LOGDIR=/file/log\n", nullptr, "/file/log"},
        {"VAK_LOGDIR=/file/log\nVAK_LOGDIR_USE_WIN_REG=n\n", "/env/log", "/env/log"},
        {"VAK_LOGDIR=/file/log\n", "/env/log", "/env/log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.conf) + (c.env != nullptr ? c.env : ""));
        writeConf(c.conf);
        if (c.env != nullptr) {
            setenv("VAK_LOGDIR", c.env, 1);
        } else {
            unsetenv("VAK_LOGDIR");
        }
        vakConfParam tab[] = {{"VAK_LOGDIR", nullptr}, {nullptr, nullptr}};
        readVakConf(nullptr, tab);
        ASSERT_NE(tab[0].value, nullptr);
        EXPECT_STREQ(tab[0].value, c.want);
        freeParamTab(tab);
    }
}

TEST_F(VakConf, ClusterIdSelectsTheRegistryKey)
{
    setRegistry(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\VAK\\c1", "VAK_TOP", "/c1/top");
    setRegistry(win::HKEY_CURRENT_USER, "SOFTWARE\\Corvane\\VAK", "VAK_TOP", "/plain/top");
    // The id takes effect although the table does not ask for it: the value then comes from the
    // key ending in c1.
    writeConf("VAK_CLUSTER_ID=c1\n");
    vakConfParam tab[] = {{"VAK_TOP", nullptr}, {nullptr, nullptr}};
    readVakConf(nullptr, tab);
    ASSERT_NE(tab[0].value, nullptr);
    EXPECT_STREQ(tab[0].value, "/c1/top");
    freeParamTab(tab);
    // This file has neither an id nor VAK_TOP, so the value can only come from the plain key.
    writeConf("VAK_OTHER=1\n");
    readVakConf(nullptr, tab);
    ASSERT_NE(tab[0].value, nullptr);
    EXPECT_STREQ(tab[0].value, "/plain/top");
    freeParamTab(tab);
}

TEST_F(VakConf, MissingFileReadsNoRegistry)
{
    setRegistry(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillon Corvane\\VAK", "VAK_LOGDIR", "/reg/log");
    setenv("VAK_TOP", "/env/top", 1);
    // This directory is never created, so no vak.conf can turn up under SYSTEMROOT.
    setenv("SYSTEMROOT", (top / "nowhere").c_str(), 1);
    vakConfParam tab[] = {{"VAK_LOGDIR", nullptr}, {"VAK_TOP", nullptr}, {nullptr, nullptr}};
    // Without a file the result is still 0, with pux_errno 31. The registry value set above stays
    // unread, while the environment is still applied.
    EXPECT_EQ(readVakConf((top / "absent.conf").c_str(), tab), 0);
    EXPECT_EQ(pux_errno, 31);
    EXPECT_EQ(tab[0].value, nullptr);
    ASSERT_NE(tab[1].value, nullptr);
    EXPECT_STREQ(tab[1].value, "/env/top");
    freeParamTab(tab);
    // SetUp does not clear SYSTEMROOT, so it would otherwise reach later tests.
    unsetenv("SYSTEMROOT");
}

TEST_F(VakConf, TableWithAValueIsRefused)
{
    writeConf("VAK_TOP=x\n");
    char held[] = "held";
    vakConfParam tab[] = {{"VAK_TOP", held}, {nullptr, nullptr}};
    // The refusal leaves the caller's pointer in place. It must not be freed either, as it points
    // at a local array.
    EXPECT_EQ(readVakConf(nullptr, tab), 0);
    EXPECT_EQ(pux_errno, 1);
    EXPECT_EQ(tab[0].value, held);
    EXPECT_EQ(readVakConf(nullptr, nullptr), 0);
}

TEST_F(VakConf, PathFromEnvironmentAndTooLongPath)
{
    writeConf("X=1\n");
    char* p = vakConfPath();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), (top / "vak.conf").string());
    free(p);
    unsetenv("VAK_ENVDIR");
    // With VAK_ENVDIR gone and VAK_CONFDIR naming a directory that does not exist, the path falls
    // back to SYSTEMROOT.
    setenv("VAK_CONFDIR", "/nonexistent", 1);
    setenv("SYSTEMROOT", "/sysroot", 1);
    p = vakConfPath();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "/sysroot/vak.conf");
    free(p);
    // 251 characters plus "/vak.conf" make 260 before the terminating null, which is too long: the
    // result is null with 31.
    setenv("SYSTEMROOT", ("/" + std::string(250, 'd')).c_str(), 1);
    pux_errno = 0;
    EXPECT_EQ(vakConfPath(), nullptr);
    EXPECT_EQ(pux_errno, 31);
    unsetenv("SYSTEMROOT");
    unsetenv("VAK_CONFDIR");
}

TEST_F(VakConf, SetLineRewritesOneLineAndKeepsTheOthers)
{
    struct Case {
        const char* before;
        int n;
        const char* after;
    };
    // Two words are written in quotes with a blank after each, and a count of 0 removes the line.
    // The name has to match as a whole: VAK_XY is not VAK_X, so the new line is appended.
    const Case cases[] = {
        {"# head\nVAK_X=old\nVAK_Y=keep\n", 2, "# head\nVAK_X=\"a b \"\nVAK_Y=keep\n"},
        {"# head\nVAK_X=old\nVAK_Y=keep\n", 0, "# head\nVAK_Y=keep\n"},
        {"VAK_XY=other\nno equals here\n", 2, "VAK_XY=other\nno equals here\nVAK_X=\"a b \"\n"},
    };
    const fs::path conf = top / "vak.conf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        writeConf(c.before);
        // The words are variadic and n says how many to read, so each count needs a call of its
        // own.
        const int rc = c.n == 2 ? setVakConfLine(conf.c_str(), "VAK_X", 2, "a", "b")
                                : setVakConfLine(conf.c_str(), "VAK_X", 0);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(readFile(conf), c.after);
        EXPECT_FALSE(fs::exists(top / "vak.conf.tmp"));
    }
    EXPECT_EQ(setVakConfLine(conf.c_str(), "", 0), -1);
    EXPECT_EQ(setVakConfLine((top / "absent").c_str(), "VAK_X", 0), -1);
}

TEST(VakConfText, WordsAndTrim)
{
    char text[] = "  alpha   beta-long\tgamma  ";
    char* cursor = text;
    // Room for four characters and the null. The rest of a longer word is dropped, not returned
    // next: after "alph" comes "beta", not "a".
    char small[5];
    ASSERT_NE(getNextWord(&cursor, small, sizeof small), nullptr);
    EXPECT_STREQ(small, "alph");
    ASSERT_NE(getNextWord(&cursor, small, sizeof small), nullptr);
    EXPECT_STREQ(small, "beta");
    ASSERT_NE(getNextWord(&cursor, small, sizeof small), nullptr);
    EXPECT_STREQ(small, "gamm");
    EXPECT_EQ(getNextWord(&cursor, small, sizeof small), nullptr);
    char t1[] = "  x y \t";
    EXPECT_STREQ(strTrim(t1), "x y");
    char t2[] = "   ";
    EXPECT_STREQ(strTrim(t2), "");
    char* buf = nullptr;
    int size = 0;
    EXPECT_EQ(growBuffer(nullptr, &size, 1), -1);
    EXPECT_EQ(pux_errno, 1);
    ASSERT_EQ(growBuffer(&buf, &size, 10), 0);
    EXPECT_EQ(size, 10);
    free(buf);
}

TEST(VakConfSections, BeginHeaderValuesEnd)
{
    char path[] = "/tmp/vaksectXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "# c\nBegin Hosts\nNAME MODEL\nh1 (a b c)\nh2 -\nEnd hosts\n";
    FILE* f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    int lineNum = 0;
    char* rest = findBeginLine(f, &lineNum);
    ASSERT_NE(rest, nullptr);
    char* cursor = rest;
    EXPECT_STREQ(getNextWordStatic(&cursor), "Hosts");
    // The keys may stand in another order than the header. Matching stores the zero-based header
    // position, so MODEL gets column 1 and NAME column 0.
    sectionKey keys[] = {{"MODEL", nullptr, 0}, {"NAME", nullptr, 0}, {nullptr, nullptr, 0}};
    char* header = readSectionLine(f, &lineNum, 1);
    ASSERT_NE(header, nullptr);
    ASSERT_EQ(matchHeaderLine(keys, header, 1), 1);
    EXPECT_EQ(keys[0].column, 1);
    EXPECT_EQ(keys[1].column, 0);
    char* line = readSectionLine(f, &lineNum, 1);
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(readValueLine(keys, line), 0);
    EXPECT_STREQ(keys[1].value, "h1");
    // Parentheses group several words into one column's value; a lone - on the next line stands
    // for an empty one.
    EXPECT_STREQ(keys[0].value, "a b c");
    line = readSectionLine(f, &lineNum, 1);
    ASSERT_EQ(readValueLine(keys, line), 0);
    EXPECT_STREQ(keys[0].value, "");
    line = readSectionLine(f, &lineNum, 1);
    // The section name is compared without regard to case: "End hosts" closes HOSTS.
    EXPECT_EQ(isSectionEnd(line, path, lineNum, "HOSTS"), 1);
    EXPECT_EQ(lineNum, 6);
    // Three words for two columns: the line is refused and the values of the line before are
    // cleared as well.
    char extra[] = "h3 x y";
    EXPECT_EQ(readValueLine(keys, extra), -1);
    EXPECT_EQ(keys[0].value, nullptr);
    EXPECT_EQ(keys[1].value, nullptr);
    // A name that appears twice in the header is refused.
    char dup[] = "NAME NAME";
    EXPECT_EQ(matchHeaderLine(keys, dup, 0), 0);
    char open[] = "( never closed";
    char* oc = open;
    EXPECT_EQ(nextGroupedWord(&oc, '(', ')'), nullptr);
    fclose(f);
    remove(path);
}

} // namespace
