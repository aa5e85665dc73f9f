// Section helpers: End lines, header and data lines, KEY = VALUE sections,
// include balance, the Begin finders with the #include rule, the conditional
// finders and the administrator lists.
#include "base/conf/sections.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/conf/condconf.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "tests/unit/base/conf/confcapture.h"
#include "tests/unit/testutil.h"

using confcapture::Capture;
using confcapture::Logged;
using confcapture::memFile;

namespace {

// Returns "<unset>" for a null result, because a std::string must not be built from a null pointer
// and because an unset variable then stays distinct from an empty one.
std::string confWarning()
{
    const char* v = std::getenv("ZOR_CONF_WARNING");
    return v != nullptr ? v : "<unset>";
}

}  // namespace

// A return of 1 means only that the line ends the section; a missing or wrong name is logged as an
// error and sets ZOR_CONF_WARNING to "y", yet the section is still accepted. Keyword and name are
// compared without regard to case, and words after the name are ignored. "Ending HostType" gives
// 0, so End has to be a whole word and not just a prefix.
TEST(Sections, EndLinesEndTheSectionAndWarnAboutTheirName)
{
    struct Case {
        const char* line;
        const char* section;
        int want;
        const char* message;  // null: none
    };
    const Case cases[] = {
        {"End", "HostType", 1,
         "f(7): section HostType ended without section name. Section should end with 'End HostType'. Missing "
         "section name ignored, creating HostType"},
        {"End HostModel", "HostType", 1,
         "f(7): section HostType ended with wrong section name, HostModel. Section should end with 'End "
         "HostType'. Incorrect section name ignored, creating HostType."},
        {"end hosttype", "HostType", 1, nullptr},
        {"END HOSTTYPE extra", "HostType", 1, nullptr},
        {"Ending HostType", "HostType", 0, nullptr},
        {"Begin HostType", "HostType", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Capture cap;
        // The environment belongs to the whole process, so the "y" set by one row would still be
        // there in the next and spoil its "<unset>" check.
        unsetenv("ZOR_CONF_WARNING");
        std::string line = c.line;
        int counter = 7;
        EXPECT_EQ(isSectionEnd(line.data(), "f", &counter, c.section), c.want);
        if (c.message != nullptr) {
            EXPECT_EQ(confcapture::logged(), (std::vector<Logged>{{LOG_ERR, c.message}}));
            EXPECT_EQ(confWarning(), "y");
        } else {
            EXPECT_TRUE(confcapture::logged().empty());
            EXPECT_EQ(confWarning(), "<unset>");
        }
    }
}

// For each key of the table, matchKeyLine stores the number of the header column that holds it,
// counted from 0, or -1 if the header lacks it. With "ARCH NAME CPUFACTOR" the table order NAME,
// CPUFACTOR, ARCH gives 1, 2, 0. Case does not matter. Missing keys are accepted unless requireAll
// is set, while an unknown or repeated column is refused in both modes.
TEST(Sections, HeaderLinesMapOntoTheKeywordTable)
{
    struct Case {
        const char* header;
        int requireAll;
        int want;
        std::vector<int> positions;
    };
    const Case cases[] = {
        {"name cpufactor", 0, 1, {0, 1, -1}},
        {"ARCH NAME CPUFACTOR", 1, 1, {1, 2, 0}},
        {"NAME BOGUS", 0, 0, {0, -1, -1}},           // unknown column
        {"NAME CPUFACTOR NAME", 0, 0, {0, 1, -1}},   // repeated column
        {"NAME CPUFACTOR", 1, 0, {0, 1, -1}},        // one missing under requireAll
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        // The positions start at 9, a value no row expects, so a -1 found afterwards must have
        // been written by matchKeyLine. The entry with a null key ends the table.
        sectionKey keys[] = {{"NAME", nullptr, 9}, {"CPUFACTOR", nullptr, 9}, {"ARCH", nullptr, 9}, {nullptr, nullptr, 0}};
        std::string header = c.header;
        EXPECT_EQ(matchKeyLine(keys, header.data(), c.requireAll), c.want);
        // A refused header still leaves the columns matched so far in the table: "NAME BOGUS" ends
        // with NAME at 0. A caller therefore has to go by the return value and not by the
        // positions.
        EXPECT_EQ((std::vector<int>{keys[0].position, keys[1].position, keys[2].position}), c.positions);
    }
}

// A row needs exactly one value for each header column. Parentheses make one value of several
// words and are dropped themselves, and a lone "-" stands for an empty string. One value too many,
// one too few or an unclosed parenthesis gives -1, and then no column keeps a value, not even
// those read before the error.
TEST(Sections, DataLinesFillTheMappedColumnsOrAreRejectedWhole)
{
    struct Case {
        const char* line;
        int want;
        std::vector<std::string> values;  // "<null>" for none
    };
    const Case cases[] = {
        {"tmp 120 (Disk space in /tmp)", 0, {"tmp", "120", "Disk space in /tmp"}},
        {"tmp - x", 0, {"tmp", "", "x"}},
        {"tmp 120 x extra", -1, {"<null>", "<null>", "<null>"}},
        {"tmp 120", -1, {"<null>", "<null>", "<null>"}},
        {"tmp 120 (unterminated", -1, {"<null>", "<null>", "<null>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // UNUSED is in the table but not in the header, so its position becomes -1. It must
        // neither count as a missing value nor receive one.
        sectionKey keys[] = {{"NAME", nullptr, -1}, {"INTERVAL", nullptr, -1}, {"DESC", nullptr, -1},
                             {"UNUSED", nullptr, -1}, {nullptr, nullptr, 0}};
        std::string header = "NAME INTERVAL DESC";
        // The mapping has to come first, because readColumnValues finds the key for each value
        // through the positions set here.
        ASSERT_EQ(matchKeyLine(keys, header.data(), 0), 1);
        // The value comes from strdup because the reader releases it with the heap functions; a
        // string literal here would break that. The rejected rows expect "<null>" in this column,
        // so the old value goes even when the new line is refused.
        keys[0].val = strdup("stale");  // an old value is freed, not kept
        std::string line = c.line;
        EXPECT_EQ(readColumnValues(keys, line.data()), c.want);
        std::vector<std::string> got;
        for (int i = 0; i < 3; ++i)
            got.push_back(keys[i].val != nullptr ? keys[i].val : "<null>");
        EXPECT_EQ(got, c.values);
        EXPECT_EQ(keys[3].val, nullptr);
        // The values belong to the caller after the call. Keys without one hold null, which free
        // accepts.
        for (sectionKey* k = keys; k->key != nullptr; ++k)
            std::free(k->val);
    }
}

// The first line of the section is passed in as text already read, and the remaining lines come
// from the file. Bad lines are reported and passed over with a result of 0, whereas a missing
// required key or an end of file before the End line loses the whole section with -1. In the first
// row "(a b) c" yields "a b", and the extra word is dropped without a message.
TEST(Sections, KeyValueSectionsStoreTheirValuesAndReportBadLines)
{
    struct Case {
        const char* first;
        const char* rest;
        int requireAll;
        int want;
        std::vector<std::string> values;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"NAME = (a b) c", "INTERVAL=5\nEnd newindex\n", 0, 0, {"a b", "5"}, {}},
        {"NAME = -", "End newindex\n", 0, 0, {"", "<null>"}, {}},
        {"NAME =", "NAME x\nBOGUS = 1\nEnd newindex\n", 0, 0, {"<null>", "<null>"},
         {"readHvalues: f(3): null value after keyword NAME, section newindex ignoring the line",
          "readHvalues: f(4): missing '=' after keyword NAME, section newindex ignoring the line",
          "readHvalues: f(5): bad keyword BOGUS in section newindex, ignoring the line"}},
        {"NAME = x", "End newindex\n", 1, -1, {"<null>", "<null>"},
         {"readHvalues: f(4): required keyword INTERVAL is missing in section newindex, ignoring the section"}},
        {"NAME = x", "INTERVAL = 5\n", 0, -1, {"<null>", "<null>"}, {"readHvalues: f(4): Premature EOF in section newindex"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.rest);
        Capture cap;
        unsetenv("ZOR_CONF_WARNING");
        sectionKey keys[] = {{"NAME", nullptr, -1}, {"INTERVAL", nullptr, -1}, {nullptr, nullptr, 0}};
        FILE* fp = memFile(c.rest);
        ASSERT_NE(fp, nullptr);
        std::string first = c.first;
        // Number of the line already read, so the first line of the file is 4. In the third row
        // "NAME =" is thus reported at 3, "NAME x" at 4 and BOGUS at 5.
        int counter = 3;
        EXPECT_EQ(readHvalues(keys, first.data(), fp, "f", &counter, c.requireAll, "newindex"), c.want);
        std::vector<std::string> got;
        for (int i = 0; i < 2; ++i)
            got.push_back(keys[i].val != nullptr ? keys[i].val : "<null>");
        // In the two failing rows NAME = x was well formed, but the table must come back with null
        // values, so nothing half read reaches the caller.
        EXPECT_EQ(got, c.values);
        EXPECT_EQ(cap.texts(), c.messages);
        // The condition groups as (no messages or want < 0). Just the row with ignored lines and a
        // result of 0 expects "y"; the rows that fail as a whole report through the return value
        // and leave the variable alone.
        EXPECT_EQ(confWarning(), c.messages.empty() || c.want < 0 ? "<unset>" : "y");
        for (sectionKey* k = keys; k->key != nullptr; ++k)
            std::free(k->val);
        std::fclose(fp);
    }
}

// The result is 1 when each Begin is closed by an End of the same name, in any case, before the
// next Begin. Otherwise it is 0 and name receives the section at fault. For nested sections and
// for a wrong End name that is the open section, A; an End with nothing open is reported under its
// own name, C.
TEST(Sections, IncludedFilesMustHaveBalancedSections)
{
    struct Case {
        const char* text;
        int want;
        const char* name;
    };
    const Case cases[] = {
        {"Begin A\nx\nEnd A\nbegin b\nend B\n", 1, nullptr},
        {"Begin A\nBegin B\nEnd B\nEnd A\n", 0, "A"},
        {"End C\nBegin A\nEnd A\n", 0, "C"},
        {"Begin A\nEnd B\n", 0, "A"},
        {"Begin A\nEnd\nx\n", 0, "A"},  // an End without a name closes nothing
        {"Begin A\n# End A\n", 0, "A"}, // comments are comments
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FILE* fp = memFile(c.text);
        ASSERT_NE(fp, nullptr);
        int counter = 0;
        // A pointer that is neither null nor usable: the null expected for balanced text can only
        // come from the function itself. It must be overwritten in each row, since it is handed to
        // free below.
        char* name = reinterpret_cast<char*>(1);
        EXPECT_EQ(checkIncludeSections(fp, &counter, &name), c.want);
        if (c.name == nullptr)
            EXPECT_EQ(name, nullptr);
        else
            EXPECT_STREQ(name, c.name);
        std::free(name);
        std::fclose(fp);
    }
    // Without a file there is nothing out of balance, so the result is 1, and the null counter and
    // name are not touched.
    EXPECT_EQ(checkIncludeSections(nullptr, nullptr, nullptr), 1);
}

TEST(Sections, SkippingReadsToTheEndLineAndChecksItsName)
{
    struct Case {
        const char* text;
        int want;
        std::vector<std::string> messages;
        const char* after;  // the next line then
    };
    const Case cases[] = {
        {"a\nEnd Host\nnext\n", 0, {}, "next"},
        {"a\nend\nnext\n", 0, {"f(2): Section ended without section name, ignored"}, "next"},
        {"a\nEnd Other\nnext\n", 0, {"f(2): Section Host ended with wrong section name: Other, ignored"}, "next"},
        {"a\nb\n", -1, {"doSkipSection: f(2): Premature EOF in section Host"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Capture cap;
        FILE* fp = memFile(c.text);
        ASSERT_NE(fp, nullptr);
        int counter = 0;
        EXPECT_EQ(doSkipSection(fp, &counter, "f", "Host"), c.want);
        EXPECT_EQ(cap.texts(), c.messages);
        // Reads on from where the skipping stopped, which shows that the End line was consumed and
        // the line after it was not.
        char* next = getNextLineC_(fp, &counter, 1);
        if (c.after == nullptr)
            EXPECT_EQ(next, nullptr);
        else
            EXPECT_STREQ(next, c.after);
        std::fclose(fp);
    }
}

// An #include line is returned whole, while a Begin line is returned as the text behind the
// keyword, so the caller can tell them apart. The same text is read twice, first as a main file
// and then as a file that is itself included.
TEST(Sections, IncludeLinesAreHandedBackOnlyBeforeTheFirstSectionOfAMainFile)
{
    const std::string text = "#include \"/a\"\nnoise\nBegin HostType # note\nEnd HostType\n#INCLUDE \"/b\"\nBegin Cluster\n";
    {
        Capture cap;
        FILE* fp = memFile(text);
        ASSERT_NE(fp, nullptr);
        // These variables carry state from call to call. The finder sets seen at the first Begin
        // line and uses it to refuse later #include lines, so a caller must pass the same ones for
        // the whole file.
        int counter = 0, seen = 0, included = 0, rejected = 0;
        char* got = getBeginLineFilterInclude(fp, &counter, &seen, "main", &included, &rejected);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, "#include \"/a\"");
        EXPECT_EQ(seen, 0);
        got = getBeginLineFilterInclude(fp, &counter, &seen, "main", &included, &rejected);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, " HostType # note");
        EXPECT_EQ(seen, 1);
        got = getBeginLineFilterInclude(fp, &counter, &seen, "main", &included, &rejected);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, " Cluster");
        EXPECT_EQ(rejected, 1);
        EXPECT_EQ(cap.texts(), (std::vector<std::string>{
                                   "getBeginLineFilterInclude(): main around line 5: All configuration #include lines "
                                   "must come before any sections in the configuration file. #include line ignored."}));
        EXPECT_EQ(getBeginLineFilterInclude(fp, &counter, &seen, "main", &included, &rejected), nullptr);
        std::fclose(fp);
    }
    {
        Capture cap;
        FILE* fp = memFile(text);
        ASSERT_NE(fp, nullptr);
        int counter = 0, seen = 0, included = 1, rejected = 0;
        char* got = getBeginLineFilterInclude(fp, &counter, &seen, "inc", &included, &rejected);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, " HostType # note");
        EXPECT_EQ(rejected, 1);
        EXPECT_EQ(cap.texts(), (std::vector<std::string>{
                                   "getBeginLineFilterInclude(): inc around line 1: Cannot use #include syntax in a "
                                   "file that is already included in configuration. #include line ignored."}));
        std::fclose(fp);
    }
}

TEST(Sections, BeginFindersSkipOtherLinesSilentlyOrWithAWarning)
{
    Capture cap;
    FILE* fp = memFile("x y\nBEGIN Host\nz\nbegin Cluster\n");
    ASSERT_NE(fp, nullptr);
    int counter = 0;
    EXPECT_STREQ(getBeginLine(fp, &counter), " Host");
    EXPECT_STREQ(getBeginLineWarning(fp, &counter, "f"), " Cluster");
    EXPECT_EQ(getBeginLine(fp, &counter), nullptr);
    EXPECT_EQ(cap.texts(),
              (std::vector<std::string>{"getBeginLineWarning: line 3 at file f: section begin expected, ignore line."}));
    EXPECT_EQ(confcapture::logged()[0].level, LOG_WARNING);
    std::fclose(fp);
}

TEST(Sections, ConditionalFilesGiveBeginLinesAndSkipSections)
{
    testutil::TempDir dir("sections-cond.");
    const std::string path = dir.path() + "/cond";
    ASSERT_TRUE(testutil::writeFile(path, "stray line\n#if A\nBegin One\nx\nEnd One\n#endif\nBegin Two\ny\n"));
    condConf* conf = zr_getconf(path.c_str());
    ASSERT_NE(conf, nullptr);
    // Makes the condition of the #if hold, so the lines of section One are handed out.
    conf->values[0] = 1;
    Capture cap;
    int counter = 0;
    EXPECT_STREQ(getBeginLine_conf(conf, &counter), " One");
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"Line 1 file " + path +
                                                     " <stray line> is incorrect, expect 'Begin' keyword, ignored."}));
    EXPECT_EQ(doSkipSection_conf(conf, &counter, "f", "One"), 0);
    EXPECT_EQ(counter, 5);
    EXPECT_STREQ(getBeginLine_conf(conf, &counter), " Two");
    cap.clear();
    EXPECT_EQ(doSkipSection_conf(conf, &counter, "f", "Two"), -1);
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"doSkipSection_conf: f(8): Premature EOF in section Two"}));
    // A null configuration reads as an empty one: no Begin line is found, and skipping gives 0
    // instead of the -1 of a premature end.
    EXPECT_EQ(getBeginLine_conf(nullptr, &counter), nullptr);
    EXPECT_EQ(doSkipSection_conf(nullptr, &counter, "f", "x"), 0);
    freeCondConf(conf);
}

// The arrays double as soon as a name takes the last free slot. With room for 2, the second name
// raises the capacity to 4, the repeated one is dropped with a warning and still returns 0, and
// the third distinct name lands at index 2.
TEST(Sections, AdministratorListsDropDuplicatesAndDoubleWhenFull)
{
    Capture cap;
    int capacity = 2;
    // The arrays must come from malloc, because putInLists enlarges them with realloc.
    userLists lists{0, static_cast<int32_t*>(std::malloc(2 * sizeof(int32_t))),
                    static_cast<int32_t*>(std::malloc(2 * sizeof(int32_t))),
                    static_cast<char**>(std::malloc(2 * sizeof(char*)))};
    const char* names[] = {"no-such-user-a", "no-such-user-b", "no-such-user-a", "no-such-user-c"};
    for (const char* n : names)
        EXPECT_EQ(putInLists(n, &lists, &capacity, "for ZOR administrator"), 0);
    EXPECT_EQ(lists.nUsers, 3);
    EXPECT_EQ(capacity, 4);
    EXPECT_STREQ(lists.names[2], "no-such-user-c");
    // A name the system does not know is kept in the list, with -1 as both its user and its group
    // number.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lists.uids[i], -1);
        EXPECT_EQ(lists.gids[i], -1);
    }
    EXPECT_EQ(confcapture::logged(),
              (std::vector<Logged>{
                  {LOG_WARNING, "putInLists: Duplicate user name <no-such-user-a> for ZOR administrator; ignored"}}));
    // Names are compared with regard to case, and only the first entries up to the given count are
    // searched: the third name sits at index 2 and is not found with a count of 2.
    EXPECT_TRUE(isInList(lists.names, "no-such-user-b", 3));
    EXPECT_FALSE(isInList(lists.names, "NO-SUCH-USER-B", 3));
    EXPECT_FALSE(isInList(lists.names, "no-such-user-c", 2));
    // The list owns its copies of the names, so each is released before the array that holds them.
    for (int i = 0; i < lists.nUsers; ++i)
        std::free(lists.names[i]);
    std::free(lists.names);
    std::free(lists.uids);
    std::free(lists.gids);
}

namespace {

int reallocCalls = 0;
int failAtCall = 0;

// Fails one chosen call and passes the others on to realloc. As with a real failure, the old block
// stays valid and still has to be freed by its owner.
void* failingRealloc(void* ptr, size_t size)
{
    // The count is raised before the comparison, so calls are numbered from 1 and a failAtCall of
    // 0 makes none fail.
    if (++reallocCalls == failAtCall)
        return nullptr;
    return std::realloc(ptr, size);
}

}  // namespace

TEST(Sections, AdministratorListsThatCannotGrowAreReleasedWhole)
{
    // Each of the three arrays failing in turn: everything is freed once (the
    // sanitizer build tells a double free or a leak), nothing is left behind.
    for (int fail = 1; fail <= 3; ++fail) {
        SCOPED_TRACE(fail);
        Capture cap;
        // Restarts the numbering, so that failAtCall counts within this pass: 1, 2 and 3 hit the
        // three arrays in turn.
        reallocCalls = 0;
        failAtCall = fail;
        setSectionRealloc_(failingRealloc);
        // Room for one entry is enough to force growth with the very first name, since that name
        // fills the arrays.
        int capacity = 1;
        userLists lists{0, static_cast<int32_t*>(std::malloc(sizeof(int32_t))),
                        static_cast<int32_t*>(std::malloc(sizeof(int32_t))),
                        static_cast<char**>(std::malloc(sizeof(char*)))};
        zrerrno = 0;
        EXPECT_EQ(putInLists("no-such-user-a", &lists, &capacity, "ctx"), -1);
        // Taken out before the checks, because an ASSERT that fails leaves the test at once and
        // would leave the failing function in place for later tests.
        setSectionRealloc_(nullptr);
        EXPECT_EQ(zrerrno, ZRE_NO_MEM);
        // The lists must be left empty with null arrays. That is why this test frees nothing
        // itself: a pointer left behind would refer to memory already released.
        EXPECT_EQ(lists.nUsers, 0);
        EXPECT_EQ(lists.names, nullptr);
        EXPECT_EQ(lists.uids, nullptr);
        EXPECT_EQ(lists.gids, nullptr);
        ASSERT_EQ(confcapture::logged().size(), 1u);
        EXPECT_EQ(confcapture::logged()[0].text.rfind("putInLists: realloc() failed, ", 0), 0u);
    }
}
