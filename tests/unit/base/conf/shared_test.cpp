// Shared-definitions reader: the fixtures read with their exact messages, the
// host-type and host-model limits, clusters, #include before and after the
// first section, open failures, and a second read replacing the first.
#include "base/conf/shared.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/conf/confenv.h"
#include "base/conf/resources.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "tests/unit/base/conf/confcapture.h"
#include "tests/unit/testutil.h"

using confcapture::Capture;

namespace {

std::string fixture(const std::string& name)
{
    return std::string(ZOR_SOURCE_DIR) + "/tests/fixtures/shared/" + name;
}

// Gives each test its own directory and message capture, and starts it without settings for
// predefined resources.
class SharedTest : public ::testing::Test {
protected:
    // The variable and the table of predefined resources outlive a single test. If either were
    // left over from an earlier one, the resource counts checked below, such as 26, could differ
    // with the order of the tests.
    void SetUp() override
    {
        unsetenv("VAK_PREDEFINED_RESOURCES");
        resetPredefinedResources_();
    }
    // Writes `text` as the file `name` of the test's directory; its path.
    std::string file(const std::string& name, const std::string& text)
    {
        const std::string path = dir_.path() + "/" + name;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a function that returns a string.
        EXPECT_TRUE(testutil::writeFile(path, text));
        return path;
    }
    testutil::TempDir dir_{"shared-test."};
    Capture cap_;
};

// Drops the reports about absent sections and keeps the others in their order, so a test with a
// small file need not list the sections it leaves out.
std::vector<std::string> withoutMissing(const std::vector<std::string>& texts)
{
    std::vector<std::string> out;
    for (const std::string& t : texts)
        if (t.find("section missing or invalid") == std::string::npos)
            out.push_back(t);
    return out;
}

}  // namespace

// Sections that are absent are logged but do not make the read fail: the result is not null and
// zrerrno stays 0. Resources are there all the same, because the built-in and predefined ones do
// not depend on a Resource section.
TEST_F(SharedTest, ClusterOnlyFileReportsTheOtherSectionsAndKeepsTheBuiltIns)
{
    const std::string path = fixture("cluster-only");
    sharedConf* s = zr_readshared(path.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zrerrno, 0);
    EXPECT_EQ(cap_.texts(), (std::vector<std::string>{path + ": HostModel section missing or invalid",
                                                      path + ": Resource section missing or invalid",
                                                      path + ": HostType section missing or invalid"}));
    ASSERT_EQ(s->numCls, 1);
    EXPECT_STREQ(s->clusterNames[0], "demo");
    // A cluster without servers has an empty string here, not null.
    EXPECT_STREQ(s->servers[0], "");
    clusterConf* c = s->conf;
    // The returned structure does not hold a separate copy: its conf is the very object that
    // sharedClusterConf_ gives out.
    EXPECT_EQ(c, sharedClusterConf_());
    // The 26 entries are the built-ins at 0 to 22, ending with hname, followed by nprocs, ncores
    // and nthreads. User resources go between the two groups, so the index of a predefined
    // resource is not fixed.
    ASSERT_EQ(c->nRes, 26);
    EXPECT_EQ(c->numIndx, 11);
    EXPECT_EQ(c->numUsrIndx, 0);
    EXPECT_STREQ(c->resTable[0].name, "r15s");
    EXPECT_STREQ(c->resTable[22].name, "hname");
    EXPECT_STREQ(c->resTable[23].name, "nprocs");
    EXPECT_STREQ(c->resTable[24].name, "ncores");
    EXPECT_STREQ(c->resTable[25].name, "nthreads");
    EXPECT_EQ(c->resTable[23].flags, resFlagGlobal);
    EXPECT_EQ(c->nTypes, 0);
    EXPECT_EQ(c->nModels, 0);
}

// No message at all is expected here, so the fixture has to stay free of even harmless
// irregularities.
TEST_F(SharedTest, FullFileFillsEverySection)
{
    sharedConf* s = zr_readshared(fixture("full").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cap_.texts(), std::vector<std::string>{});
    clusterConf* c = s->conf;
    ASSERT_EQ(c->nTypes, 2);
    EXPECT_STREQ(c->hostTypes[1], "NTX86");
    ASSERT_EQ(c->nModels, 3);
    // A model with several architectures takes one entry for each: PC appears twice, with x86_64
    // and i686, so nModels counts pairs and not model names. A model without an architecture gets
    // an empty string, as BIG does.
    EXPECT_STREQ(c->hostModels[0], "PC");
    EXPECT_STREQ(c->hostArchs[0], "x86_64");
    EXPECT_STREQ(c->hostModels[1], "PC");
    EXPECT_STREQ(c->hostArchs[1], "i686");
    EXPECT_STREQ(c->hostModels[2], "BIG");
    EXPECT_STREQ(c->hostArchs[2], "");
    EXPECT_FLOAT_EQ(c->cpuFactor[2], 8.5f);
    ASSERT_EQ(s->numCls, 2);
    EXPECT_STREQ(s->servers[0], "hostA hostB");
    EXPECT_STREQ(s->servers[1], "");
    // 23 built-ins, fs, licA, scratch, then the three enabled predefined ones.
    ASSERT_EQ(c->nRes, 29);
    EXPECT_STREQ(c->resTable[23].name, "fs");
    EXPECT_EQ(c->resTable[23].flags, 0x104);
    EXPECT_STREQ(c->resTable[23].des, "File server");
    EXPECT_STREQ(c->resTable[24].name, "licA");
    EXPECT_EQ(c->resTable[24].flags, 0x6);
    EXPECT_EQ(c->resTable[24].orderType, resOrderDecreasing);
    EXPECT_STREQ(c->resTable[25].name, "scratch");
    // The 11 index resources of the built-in set plus the 2 that the file adds, which numUsrIndx
    // counts separately.
    EXPECT_EQ(c->numIndx, 13);
    EXPECT_EQ(c->numUsrIndx, 2);
}

TEST_F(SharedTest, HostTypesStopAt128)
{
    std::string text = "Begin HostType\nTYPENAME\n";
    for (int i = 0; i < 129; ++i)
        text += "T" + std::to_string(i) + "\n";
    text += "T5\nEnd HostType\n";
    const std::string path = file("types", text);
    sharedConf* s = zr_readshared(path.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->conf->nTypes, 128);
    EXPECT_STREQ(s->conf->hostTypes[127], "T127");
    EXPECT_EQ(withoutMissing(cap_.texts()),
              (std::vector<std::string>{
                  "addHostType: " + path +
                      " around line 131: Too many host types defined in section HostType. You can only define up to "
                      "128 host types; host type T128 ignored",
                  "addHostType: " + path +
                      " around line 132: Too many host types defined in section HostType. You can only define up to "
                      "128 host types; host type T5 ignored"}));
}

TEST_F(SharedTest, HostTypeAndModelRowsAreCheckedOneByOne)
{
    // The lengths lie on both sides of the limits: 39 characters are accepted and 40 refused for a
    // type name, and 127 against 128 for an architecture.
    const std::string long40(40, 'a');
    const std::string long39(39, 'b');
    const std::string arch128(128, 'x');
    const std::string arch127(127, 'y');
    const std::string path = file("rows", "Begin HostType\nTYPENAME\nLINUX\nLINUX\nbad.type\n" + long40 + "\n" + long39 +
                                              "\n(two words)\nEnd HostType\n"
                                              "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n"
                                              "M1 1.5 (a1 a2 a3)\nM2 2 a2\nM3 0 z\nM4 -1 z\nM5 2x z\nM6 1 -\n"
                                              "bad@m 1 z\n" + long40 + " 1 z\nM7 1 (" + arch128 + " ok)\nM8 1 " +
                                              arch127 + "\nM9 1 one two\nEnd HostModel\n");
    sharedConf* s = zr_readshared(path.c_str());
    ASSERT_NE(s, nullptr);
    clusterConf* c = s->conf;
    // LINUX, the name of 39 characters and "two words" remain. The parentheses let a name contain
    // a blank.
    ASSERT_EQ(c->nTypes, 3);
    EXPECT_STREQ(c->hostTypes[1], long39.c_str());
    EXPECT_STREQ(c->hostTypes[2], "two words");
    std::vector<std::string> models;
    for (int i = 0; i < c->nModels; ++i)
        models.push_back(std::string(c->hostModels[i]) + "/" + c->hostArchs[i]);
    // M1 is spread over its three architectures. M2 is lost because a2 already belongs to M1, so
    // an architecture must be unique across all models. The factors 0, -1 and 2x are refused, the
    // last because of the character after the number. In M7 the overlong architecture drops the
    // whole row, even its valid "ok", and M9 has four values for three columns.
    EXPECT_EQ(models, (std::vector<std::string>{"M1/a1", "M1/a2", "M1/a3", "M6/", "M8/" + arch127}));
    const std::string p = path;
    EXPECT_EQ(withoutMissing(cap_.texts()),
              (std::vector<std::string>{
                  "addHostType: " + p + " around line 4: host type LINUX multiply defined",
                  "do_HostTypes: " + p + "(5): illegal character (one of .!-=+*/[]@:&|{}'`\"), ignoring type bad.type",
                  "do_HostTypes: " + p + "(6): Host type name " + long40 +
                      " too long in section HostType. Should be less than 40 characters, ignoring line",
                  "addHostModel: " + p +
                      " around line 13: Duplicate host architecture type found in section HostModel. Architecture "
                      "type must be unique; host model M2 ignored",
                  "do_HostModels: " + p + "(14): Bad cpuFactor for host model M3, ignoring line",
                  "do_HostModels: " + p + "(15): Bad cpuFactor for host model M4, ignoring line",
                  "do_HostModels: " + p + "(16): Bad cpuFactor for host model M5, ignoring line",
                  "do_HostModels: " + p + "(18): illegal character (one of .!-=+*/[]@:&|{}'`\"), ignoring model bad@m",
                  "do_HostModels: " + p + "(19): Host model name " + long40 +
                      " too long in section HostModel. Should be less than 40 characters, ignoring line",
                  "do_HostModels: " + p + "(20): Architecture " + arch128 +
                      " too long in section HostModel. Should be less than 128 characters, ignoring line",
                  "do_HostModels: " + p + "(22): values do not match keys for section hostmodel, ignoring line",
              }));
}

TEST_F(SharedTest, DuplicateClustersAreIgnored)
{
    const std::string path = file("clusters", "Begin Cluster\nCLUSTERNAME SERVERS\nc1 (h1 h2)\nc1 h3\nC1 -\nEnd Cluster\n"
                                              "Begin Cluster\nSERVERS\nx\nEnd Cluster\n");
    sharedConf* s = zr_readshared(path.c_str());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->numCls, 2);
    EXPECT_STREQ(s->clusterNames[1], "C1");
    EXPECT_STREQ(s->servers[0], "h1 h2");
    EXPECT_EQ(withoutMissing(cap_.texts()),
              (std::vector<std::string>{
                  "do_Clusters: " + path + " around line 4: Ignoring duplicate cluster c1",
                  "do_Clusters: " + path + "(8): keyword line: key CLUSTERNAME is missing in section cluster; ignoring "
                                           "section"}));
}

TEST_F(SharedTest, SectionNamesAndFormsThatAreNotRead)
{
    const std::string path = file("odd", "Begin\nx\nEnd\nBegin Host\nhostA\nEnd Host\nBegin Bogus\nEnd Bogus\n"
                                         "Begin HostType\nTYPENAME = x\nEnd HostType\n");
    ASSERT_NE(zr_readshared(path.c_str()), nullptr);
    // The Host section's lines are passed over as lines between sections.
    EXPECT_EQ(withoutMissing(cap_.texts()),
              (std::vector<std::string>{
                  "zr_readshared: " + path + "(1): Section name expected after Begin; ignoring section",
                  path + "(3): Section ended without section name, ignored",
                  "zr_readshared: " + path + "(4): section Host no longer needed in this version, ignored",
                  "zr_readshared: " + path + "(7): Invalid section name Bogus; ignoring section",
                  "do_HostTypes: File " + path +
                      " at line 10: Horizontal HostType section not implemented yet; use vertical format; section "
                      "ignored"}));
    // The index refers to the unfiltered log, so this also requires that no report of an absent
    // section comes before the Host message. An outdated section is only worth an information
    // message.
    EXPECT_EQ(confcapture::logged()[2].level, LOG_INFO);
}

TEST_F(SharedTest, IncludeBeforeTheFirstSectionIsReadAndAfterItRefused)
{
    const std::string inc = file("inc", "Begin HostType\nTYPENAME\nINC\nEnd HostType\n"
                                        "Begin HostModel\nMODELNAME CPUFACTOR\nIM 1\nEnd HostModel\n"
                                        "#include \"/etc/passwd\"\n");
    // A comment after the closing quote does not disturb the path. The second #include names the
    // same file, so reading it again would add messages about multiply defined types.
    const std::string path = file("main", "#include \"" + inc + "\" # types and models\n"
                                          "Begin Cluster\nCLUSTERNAME\nc\nEnd Cluster\n#include \"" + inc + "\"\n");
    sharedConf* s = zr_readshared(path.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->conf->nTypes, 1);
    EXPECT_STREQ(s->conf->hostTypes[0], "INC");
    EXPECT_EQ(s->conf->nModels, 1);
    // Only the Resource section is reported as absent: sections found in the included file count
    // as present for the main file.
    EXPECT_EQ(cap_.texts(),
              (std::vector<std::string>{
                  "getBeginLineFilterInclude(): " + inc +
                      " around line 9: Cannot use #include syntax in a file that is already included in "
                      "configuration. #include line ignored.",
                  "getBeginLineFilterInclude(): " + path +
                      " around line 6: All configuration #include lines must come before any sections in the "
                      "configuration file. #include line ignored.",
                  path + ": Resource section missing or invalid"}));
}

// Three #include lines are refused for different reasons: unfinished sections, a path that does
// not exist, and a path that is not absolute. The read itself still succeeds.
TEST_F(SharedTest, UnbalancedOrMissingIncludedFilesAreNotRead)
{
    const std::string inc = file("inc", "Begin HostType\nTYPENAME\nINC\nEnd HostType\nBegin Resource\nRESOURCENAME\nr\n");
    const std::string path = file("main", "#include \"" + inc + "\"\n#include \"" + dir_.path() + "/none\"\n"
                                          "#include \"relative\"\n");
    sharedConf* s = zr_readshared(path.c_str());
    ASSERT_NE(s, nullptr);
    // The HostType section of the included file is complete, but the open Resource section behind
    // it rules out the whole file. The balance is therefore checked before anything is taken over.
    EXPECT_EQ(s->conf->nTypes, 0);
    EXPECT_EQ(s->conf->nRes, 26);
    const std::vector<std::string> got = withoutMissing(cap_.texts());
    // Stops here if the count is wrong, since the lines below index the messages directly; the
    // list is printed to show what came instead.
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "zr_readIncludeshared(): " + inc + " around line 7: Section Resource incomplete in include file.");
    EXPECT_EQ(got[1], "checkFilePathAndPermission(): " + path + " around line 2: File path <" + dir_.path() +
                          "/none> is not valid or does not exist. Specify a valid absolute file path enclosed by "
                          "double quotes. #include line ignored.");
    EXPECT_EQ(got[2].rfind("checkFilePathAndPermission(): " + path + " around line 3: File path <relative>", 0), 0u);

    // A file that exists but cannot be opened by the included-file reader.
    cap_.clear();
    // Calls the reader directly, because through zr_readshared a path that does not exist is
    // already refused by the path check. The four variables tell the caller which sections were
    // found.
    int model = 0, resource = 0, cluster = 0, type = 0;
    zr_readIncludeshared(path.c_str(), 4, (dir_.path() + "/gone").c_str(), &model, &resource, &cluster, &type);
    EXPECT_EQ(zrerrno, ZRE_NO_FILE);
    // The message names the including file and the line number passed in, 4, since that is where a
    // user has to correct the path.
    EXPECT_EQ(cap_.texts(), (std::vector<std::string>{"zr_readIncludeshared(): " + path +
                                                      " around line 4: Cannot open included configuration file <" +
                                                      dir_.path() + "/gone>. #include line ignored."}));
}

// A null path and a file that cannot be opened both give a null result with ZRE_NO_FILE; only the
// messages tell them apart.
TEST_F(SharedTest, OpenFailuresAndNullPath)
{
    EXPECT_EQ(zr_readshared(nullptr), nullptr);
    EXPECT_EQ(zrerrno, ZRE_NO_FILE);
    const std::string missing = dir_.path() + "/missing";
    EXPECT_EQ(zr_readshared(missing.c_str()), nullptr);
    EXPECT_EQ(zrerrno, ZRE_NO_FILE);
    EXPECT_EQ(cap_.texts(), (std::vector<std::string>{"zr_readshared: filename is NULL",
                                                      "zr_readshared: Can't open configuration file <" + missing +
                                                          ">."}));
    // The one open-failure mapping of the configuration readers: code 71 (the
    // file server takes no more connections) is 107, every other code keeps the
    // caller's error; an unreachable network or host reads as 1231.
    EXPECT_EQ(confOpenError_(71, ZRE_NO_FILE), ZRE_NO_CAL);
    EXPECT_EQ(confOpenError_(2, ZRE_NO_FILE), ZRE_NO_FILE);
    EXPECT_EQ(confOpenError_(5, ZRE_BAD_OPEN), ZRE_BAD_OPEN);
    // Takes an errno value and gives the code that confOpenError_ works with. ENOENT becomes 2,
    // which the check above shows leaves the caller's error as it is.
    EXPECT_EQ(confOpenWinCode_(ENOENT), 2u);
    EXPECT_EQ(confOpenWinCode_(ENETUNREACH), 1231u);
    EXPECT_EQ(confOpenWinCode_(EHOSTUNREACH), 1231u);
}

// The larger file is read first, so that anything kept from it would show. If the second read only
// added to the tables, the types, models and user resources of the first would still be counted.
TEST_F(SharedTest, ASecondReadReplacesTheFirst)
{
    ASSERT_NE(zr_readshared(fixture("full").c_str()), nullptr);
    sharedConf* s = zr_readshared(fixture("cluster-only").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->numCls, 1);
    // The clusters start again at index 0 with the names of the new file, so strings taken from an
    // earlier result should not be kept across a read.
    EXPECT_STREQ(s->clusterNames[0], "demo");
    EXPECT_EQ(s->conf->nTypes, 0);
    EXPECT_EQ(s->conf->nModels, 0);
    // Back from 29 to 26: the three resources defined in the first file are gone, while the
    // built-in and predefined ones are there once each.
    EXPECT_EQ(s->conf->nRes, 26);
    EXPECT_EQ(s->conf->numUsrIndx, 0);
    // A failed read leaves nothing of the earlier one behind either.
    EXPECT_EQ(zr_readshared((dir_.path() + "/missing").c_str()), nullptr);
    // The earlier pointer is still used here after the failed read. The structure stays in place
    // from read to read and is emptied, so an old pointer shows no clusters instead of the
    // previous ones.
    EXPECT_EQ(s->numCls, 0);
}
