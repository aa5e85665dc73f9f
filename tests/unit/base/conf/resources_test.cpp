// Resource table: Resource and newindex rows against their flags or messages,
// the predefined external resources with VAK_PREDEFINED_RESOURCES, and the
// small look-ups (type codes, resource index, word splitting).
#include "base/conf/resources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/conf/clusterfile.h"
#include "base/conf/resmap.h"
#include "base/conf/shared.h"
#include "base/log/syslog.h"
#include "tests/unit/base/conf/confcapture.h"
#include "tests/unit/testutil.h"

using confcapture::Capture;

namespace {

// Runs each test on a shared file written for it. The list of predefined resources is kept for the
// whole process, so it is reset before and after each test; otherwise one test's setting of
// VAK_PREDEFINED_RESOURCES would reach the next. A test that sets the variable has to do so before
// the first call that reads the list.
class ResourcesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The variable goes first and the reset second: the list is read again after a reset, and
        // it must then find the variable gone.
        unsetenv("VAK_PREDEFINED_RESOURCES");
        resetPredefinedResources_();
    }
    void TearDown() override { resetPredefinedResources_(); }
    // Reads a shared file made of `sections`; the messages other than the
    // missing-section ones.
    std::vector<std::string> read(const std::string& sections)
    {
        // Kept in a member because the messages contain the path, and the tests build their
        // expected texts from it after the reading.
        path_ = dir_.path() + "/zor.shared";
        EXPECT_TRUE(testutil::writeFile(path_, sections));
        // Drops the messages of an earlier reading, as a test may call this several times in a
        // loop.
        cap_.clear();
        // Refused rows do not fail a reading; it still has to return a configuration.
        EXPECT_NE(zr_readshared(path_.c_str()), nullptr);
        std::vector<std::string> out;
        // The short files leave out sections that the reader expects, and its messages about them
        // would be in the way of exact comparisons.
        for (const std::string& t : cap_.texts())
            if (t.find("section missing or invalid") == std::string::npos)
                out.push_back(t);
        return out;
    }
    // Null when the name is unknown. The result points into the shared table, so look the name up
    // again after another reading instead of keeping the pointer.
    const resourceDef* find(const char* name)
    {
        const int i = getResourceIndex(name);
        return i >= 0 ? &sharedClusterConf_()->resTable[i] : nullptr;
    }
    testutil::TempDir dir_{"resources-test."};
    Capture cap_;
    std::string path_;
};

}  // namespace

TEST_F(ResourcesTest, ResourceRowsGetTheirFlagsOrAreRefused)
{
    // The limit lies between these two: a resource name of 38 characters is accepted and one of 39
    // refused.
    const std::string n38(38, 'r');
    const std::string n39(39, 's');
    struct Case {
        std::string row;   // RESOURCENAME TYPE INTERVAL INCREASING RELEASE CONSUMABLE
        int flags;         // -1: refused
        std::string message;  // after "<reader>: <path>(3): ", or the whole text when it starts with '='
    };
    // A column that does not suit the type is not always fatal. INCREASING on a Boolean or String
    // is reported but the row is kept (b2, s1), whereas RELEASE or CONSUMABLE on a Boolean refuses
    // the row (b3, b4). A "-" takes the default: n2 and n4 get the same 0x44, so leaving out
    // RELEASE equals "y" for such a numeric resource.
    const Case cases[] = {
        {"b1 Boolean - - - -", 0x104, ""},
        {"n1 Numeric - - - -", -1, "do_Resources: @(3): No INCREASING specified for a numeric resource <n1>; ignoring "
                                   "resource <n1> in section resource"},
        {"b2 Boolean - Y - -", 0x104, "do_Resources: @(3): INCREASING <Y> is not used by the resource <b2> with type "
                                      "<BOOLEAN>; ignoring INCREASING"},
        {"s1 String - n - -", 0x104, "do_Resources: @(3): INCREASING <n> is not used by the resource <s1> with type "
                                     "<STRING>; ignoring INCREASING"},
        {n38 + " Boolean - - - -", 0x104, ""},
        {n39 + " Boolean - - - -", -1, "do_Resources: @(3): Resource name " + n39 +
                                           " too long in section resource. Should be less than 39 characters,  "
                                           "ignoring line"},
        {"9lives Boolean - - - -", -1, "do_Resources: @(3): Resource name <9lives> begun with a digit is illegal; ignored"},
        {"a.b Boolean - - - -", -1, "do_Resources: @(3): illegal character (one of .!-=+*/[]@:&|{}'`\"): in resource "
                                    "name:a.b, section resource, ignoring line"},
        {"login Boolean - - - -", -1, "do_Resources: @(3): Resource name login reserved or previously defined. "
                                      "Ignoring line"},
        {"mem Boolean - - - -", -1, "do_Resources: @(3): Resource name mem reserved or previously defined. Ignoring line"},
        {"slots Numeric - Y - -", -1, "do_Resource: @(3): Batch built-in resource <slots> cannot be defined. Ignoring line"},
        // RELEASE and CONSUMABLE defaults of a numeric resource, and given.
        {"n2 Numeric - Y - -", 0x44, ""},
        {"n3 Numeric 30 N N N", 0x106, ""},
        {"n4 Numeric - Y y -", 0x44, ""},
        {"n5 Numeric - Y x -", -1, "=doresources:@(3): RELEASE defined for resource <n5> should be 'Y', 'y', 'N' or 'n' "
                                   "not <x>; ignoring resource <n5> in section resource"},
        {"b3 Boolean - - Y -", -1, "=doresources:@(3): RELEASE cannot be defined for resource <b3> which isn't a "
                                   "numeric resource; ignoring resource <b3> in section resource"},
        {"b4 Boolean - - - N", -1, "doresources: @(3): CONSUMABLE cannot be defined for resource <b4>. CONSUMABLE must "
                                   "be a numeric resource; ignoring resource <b4> in section Resource"},
        {"n6 Numeric - Y - q", -1, "doresources: @(3): CONSUMABLE defined for resource <n6> should be 'Y', 'y', 'N' or "
                                   "'n' not <q>; ignoring resource <n6> in section Resource"},
        {"n7 Numeric - x - -", -1, "do_Resources: @(3): INCREASING <x> for resource <n7> is not valid; ignoring "
                                   "resource <n7> in section resource"},
        {"n8 Numeric 0 Y - -", -1, "do_Resources: @(3): INTERVAL <0> for resource <n8> should be a integer greater "
                                   "than 0; ignoring resource <n8> in section resource"},
        {"n9 Numeric 2x Y - -", -1, "do_Resources: @(3): INTERVAL <2x> for resource <n9> should be a integer greater "
                                    "than 0; ignoring resource <n9> in section resource"},
        {"t1 Bogus - - - -", -1, "do_Resources: @(3): resource type <Bogus> for resource <t1> is not valid; ignoring "
                                 "resource <t1> in section resource"},
        {"bang ! - - - -", 0x104, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const std::vector<std::string> got =
            read("Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING RELEASE CONSUMABLE\n" + c.row + "\nEnd Resource\n");
        const std::string name = c.row.substr(0, c.row.find(' '));
        const resourceDef* r = find(name.c_str());
        if (c.flags < 0) {
            // These two names belong to built-in resources, so the look-up still finds them
            // although the row was refused.
            if (name != "login" && name != "mem") {
                EXPECT_EQ(r, nullptr);
            }
            // 26 is the size of the table with only its built-in resources; a refused row must add
            // nothing to it.
            EXPECT_EQ(sharedClusterConf_()->nRes, 26);
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->flags, c.flags);
        }
        std::vector<std::string> want;
        if (!c.message.empty()) {
            // Only the first @ is replaced by the path. The message for illegal characters has a
            // second one in its list of characters, and that one must stay.
            std::string m = c.message[0] == '=' ? c.message.substr(1) : c.message;
            m.replace(m.find('@'), 1, path_);
            want.push_back(m);
        }
        // A case without a message expects an empty list, so an accepted row that logs something
        // unexpected fails here.
        EXPECT_EQ(got, want);
    }
}

TEST_F(ResourcesTest, ResourceRowsStoreTypeOrderIntervalAndDescription)
{
    // Longer than the stored description can be; it is cut to 255 characters without a message or
    // a refusal.
    const std::string desc(300, 'd');
    // The second row has its type and its INCREASING in lower case, and both are accepted. The
    // parentheses around the first description group its words and are not stored.
    read("Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
         "lic Numeric 60 N (Licences of A)\nup numeric 5 y " + desc + "\nEnd Resource\n");
    const resourceDef* lic = find("lic");
    ASSERT_NE(lic, nullptr);
    EXPECT_EQ(lic->valueType, resValueNumeric);
    EXPECT_EQ(lic->orderType, resOrderDecreasing);
    EXPECT_EQ(lic->interval, 60);
    EXPECT_STREQ(lic->des, "Licences of A");
    const resourceDef* up = find("up");
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->orderType, resOrderIncreasing);
    EXPECT_EQ(std::strlen(up->des), 255u);
    // Both numeric rows count as load indices: the 11 built-in ones and these two make 13, and the
    // user's own are counted apart as 2.
    EXPECT_EQ(sharedClusterConf_()->numIndx, 13);
    EXPECT_EQ(sharedClusterConf_()->numUsrIndx, 2);
}

TEST_F(ResourcesTest, NewindexRowsAddOrOverrideLoadIndices)
{
    // The limit for an index name is one higher than for a resource name: 39 characters pass here
    // and 40 are refused.
    const std::string n39(39, 'i');
    const std::string n40(40, 'j');
    // Three sections in one file: a vertical one with good and bad rows, an empty one, and a
    // horizontal one of "key = value" lines that defines a single index. The empty one does not
    // stop the one after it from being read.
    const std::vector<std::string> got = read("Begin newindex\nNAME INTERVAL INCREASING DESCRIPTION\n" + n39 +
                                              " 10 Y d\n" + n40 + " 10 y d\nup 5 n (going up)\nx1 5 x -\n"
                                              "mem 60 y (overridden)\nncpus 5 y -\nb@d 5 y -\nEnd newindex\n"
                                              "Begin newindex\nEnd newindex\n"
                                              "Begin newindex\nNAME = kv\nINTERVAL = 7\nINCREASING = y\n"
                                              "DESCRIPTION = (key value)\nEnd newindex\n");
    const std::string p = path_;
    EXPECT_EQ(got, (std::vector<std::string>{
                       "setIndex: " + p + "(4): Name " + n40 + " is too long (maximum is 39 chars); ignoring index",
                       "setIndex: " + p + "(7): Name mem reserved or previously defined; overriding previous index "
                                          "definition",
                       "setIndex: " + p + "(8): Name ncpus is not a dynamic resource; ignored",
                       "setIndex: " + p + "(9): illegal character (one of .!-=+*/[]@:&|{}'`\"), ignoring index b@d",
                       "do_Index: " + p + "(12): empty section"}));
    // An empty section is only a warning. The index counts in the captured log and not in the
    // filtered list, so it fits only while no missing-section message comes before the fifth
    // entry.
    EXPECT_EQ(confcapture::logged()[4].level, LOG_WARNING);
    ASSERT_NE(find(n39.c_str()), nullptr);
    EXPECT_EQ(find(n39.c_str())->orderType, resOrderIncreasing);
    EXPECT_EQ(find(n39.c_str())->flags, 0x6);
    EXPECT_EQ(find("up")->orderType, resOrderDecreasing);
    // An INCREASING of "x" is taken as decreasing, the same as "n" for the index up. A Resource
    // row with that value is refused instead.
    EXPECT_EQ(find("x1")->orderType, resOrderDecreasing);
    EXPECT_EQ(find("mem")->interval, 60);
    EXPECT_EQ(find("mem")->orderType, resOrderIncreasing);
    EXPECT_STREQ(find("mem")->des, "overridden");
    // The override writes into the built-in row, so mem keeps its index and code that refers to it
    // by position still finds it.
    EXPECT_EQ(getResourceIndex("mem"), 10);
    ASSERT_NE(find("kv"), nullptr);
    EXPECT_EQ(find("kv")->interval, 7);
    EXPECT_STREQ(find("kv")->des, "key value");
    // Four new indices; mem replaced in place.
    EXPECT_EQ(sharedClusterConf_()->numIndx, 15);
    EXPECT_EQ(sharedClusterConf_()->numUsrIndx, 4);
    // 26 built-in resources and four new ones: the long name, up, x1 and kv. The override of mem
    // adds no row, and the refused names add none either.
    EXPECT_EQ(sharedClusterConf_()->nRes, 30);
}

TEST_F(ResourcesTest, PredefinedResourcesFromTheConfiguration)
{
    // Must come before the reading, because the list is taken from the environment once and then
    // kept.
    setenv("VAK_PREDEFINED_RESOURCES", "tlu setnprocs", 1);
    const std::vector<std::string> got = read("Begin Resource\nRESOURCENAME TYPE INCREASING\n"
                                              "setnprocs Numeric Y\ntlu Numeric Y\nEnd Resource\n");
    EXPECT_EQ(got, (std::vector<std::string>{
                       "do_Resource: " + path_ + "(4): Predefined external resource <tlu> cannot be overridden. "
                                                 "Ignoring line",
                       "zr_addBuiltInExtRes: resource setnprocs has defined in external resource, zqev will override "
                       "predefined external resource"}));
    ASSERT_NE(find("setnprocs"), nullptr);
    EXPECT_EQ(find("setnprocs")->flags, 0x44) << "the file's definition is kept";
    ASSERT_NE(find("tlu"), nullptr);
    // Both rows in the file ask for the same thing, so a tlu taken from the file would have 0x44
    // like setnprocs. The 0x6 shows that the predefined definition is in the table.
    EXPECT_EQ(find("tlu")->flags, 0x6);
    // The range check follows setnprocs being in the list; with tlu alone it is 0, as another test
    // here shows.
    EXPECT_EQ(predefinedProcsRangeCheck_(), 1);
    EXPECT_EQ(isSetProcsPredefined(), 1);
}

TEST_F(ResourcesTest, PredefinedResourcesAlsoWithoutAResourceSection)
{
    // Names are matched without regard to case, so TLU enables tlu. The unknown name adds no
    // resource and logs nothing.
    setenv("VAK_PREDEFINED_RESOURCES", "TLU setnprocs bogus", 1);
    EXPECT_EQ(read("Begin Cluster\nCLUSTERNAME\nc\nEnd Cluster\n"), std::vector<std::string>{});
    ASSERT_NE(find("tlu"), nullptr);
    ASSERT_NE(find("setnprocs"), nullptr);
    EXPECT_EQ(find("setnprocs")->flags, resFlagGlobal);
    EXPECT_EQ(find("llu"), nullptr);
    // 26 built-in resources plus tlu and setnprocs make 28. Only one of the two counts as a load
    // index, which takes that number from 11 to 12.
    EXPECT_EQ(sharedClusterConf_()->nRes, 28);
    EXPECT_EQ(sharedClusterConf_()->numIndx, 12);
    EXPECT_EQ(isPredefinedExtResource("tlu"), 1);
    EXPECT_EQ(isPredefinedExtResource("setnprocs"), 0) << "may be redefined";
    EXPECT_EQ(isPredefinedExtResource("llu"), 0) << "not enabled";
}

TEST_F(ResourcesTest, PredefinedResourcesAreReadOncePerProcess)
{
    // This call reads the list while the variable is unset and so fixes it as empty. Setting the
    // variable afterwards has no effect until the list is reset.
    enablePredefinedResources();
    setenv("VAK_PREDEFINED_RESOURCES", "tlu", 1);
    EXPECT_EQ(isPredefinedExtResource("tlu"), 0);
    EXPECT_EQ(isSetProcsPredefined(), 0);
    // Forgets the stored list, so the next question reads the variable again and finds tlu.
    resetPredefinedResources_();
    EXPECT_EQ(isPredefinedExtResource("tlu"), 1);
    EXPECT_EQ(predefinedProcsRangeCheck_(), 0);
}

TEST_F(ResourcesTest, SmallLookUps)
{
    // Type words match in any case but only as a whole: "Num" is not taken for Numeric, nor "!!"
    // for "!".
    const std::pair<const char*, int> types[] = {{"Boolean", 0}, {"NUMERIC", 1}, {"string", 2}, {"!", 3},
                                                 {"!!", -1},     {"", -1},       {"Num", -1}};
    for (const auto& [word, code] : types)
        EXPECT_EQ(resourceTypeCode(word), code) << word;
    EXPECT_EQ(resourceTypeCode(nullptr), -1);

    // Builds the table anew, since it is shared by the process and may still hold rows of an
    // earlier reading, which would move the indices below.
    ASSERT_EQ(initResTable(), 0);
    EXPECT_EQ(getResourceIndex("r15s"), 0);
    EXPECT_EQ(getResourceIndex("hname"), 22);
    // Resource names are compared with their case, unlike the type words above, so MEM is not mem.
    EXPECT_EQ(getResourceIndex("MEM"), -1);
    EXPECT_EQ(getResourceIndex(nullptr), -1);

    struct SplitCase {
        const char* text;
        int max;
        std::vector<std::string> words;
    };
    // Empty or blank text gives one empty word, not zero words. Words beyond the maximum are
    // dropped: "a b c d" with 2 gives a and b. A maximum of 0 gives none, whatever the text.
    const SplitCase splits[] = {
        {"", 4, {""}},
        {"   ", 4, {""}},
        {" a\tb\n c ", 4, {"a", "b", "c"}},
        {"a b c d", 2, {"a", "b"}},
        {"a", 0, {}},
    };
    for (const SplitCase& c : splits) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        // Must have at least as many places as the largest maximum among the cases, which is 4.
        char* words[8];
        int count = -1;
        EXPECT_EQ(splitWords(text.data(), &count, words, c.max), static_cast<int>(c.words.size()));
        EXPECT_EQ(count, static_cast<int>(c.words.size()));
        // The count starts at -1; if the call left it so, the end of the range would lie before
        // its start, so a negative count is taken as 0.
        std::vector<std::string> got(words, words + (count > 0 ? count : 0));
        EXPECT_EQ(got, c.words);
    }
}

TEST_F(ResourcesTest, ResourceTableGrowsPastItsFirstRoom)
{
    // RESOURCENAME is the only key, so a row may leave out the other columns, including TYPE, and
    // is still accepted without a message.
    std::string text = "Begin Resource\nRESOURCENAME\n";
    // The x at the end keeps the generated names apart from built-in ones such as r15s.
    for (int i = 0; i < 1200; ++i)
        text += "r" + std::to_string(i) + "x\n";
    text += "End Resource\n";
    EXPECT_EQ(read(text), std::vector<std::string>{});
    // The 26 built-in resources and the 1200 rows.
    EXPECT_EQ(sharedClusterConf_()->nRes, 1226);
    // The new rows do not go to the end of the table: hname stays at 22, r0x follows at 23, and so
    // r1199x is at 1222. The last three built-in resources come after them, with nthreads at 1225,
    // so their indices depend on how many rows the file has.
    EXPECT_EQ(getResourceIndex("r1199x"), 1222);
    EXPECT_STREQ(sharedClusterConf_()->resTable[1225].name, "nthreads");
}
