// Cluster-file reader: the administrator sections in their orders and forms,
// the checks of checkAdmins, the outcomes that do and do not fail a reading,
// open failures, the section dispatch, and a second reading replacing the first.
#include "base/conf/clusterfile.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/conf/resources.h"
#include "base/log/errors.h"
#include "tests/unit/base/conf/clusterfixture.h"

using clusterfixture::ClusterFileTest;
using clusterfixture::fixture;

namespace {

// Copies the names into strings of its own, so a list taken from one reading does not depend on
// the record, which the next reading rebuilds.
std::vector<std::string> adminNames(const clusterFileConf* f)
{
    std::vector<std::string> out;
    for (int i = 0; i < f->info->nAdmins; ++i)
        out.emplace_back(f->info->admins[i]);
    return out;
}

// The text is exactly four lines long, and expected line numbers count on it: the (4) in the
// missing-section message below is its last line. Changing its length means changing those
// messages.
const char oneHost[] = "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhostA PC NT ()\nEnd Host\n";

}  // namespace

// Managers a and b come first, then the administrators that are not yet listed. From "c a" just c
// is added, because a is already there as a manager. The second case reads the administrators
// first and must still give a, b, c, so the order of the sections in the file does not decide the
// order of the list.
TEST_F(ClusterFileTest, ManagersFirstThenAdministratorsInEitherOrder)
{
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"manager first", "Begin ClusterManager\nMANAGER\n(a b)\nEnd ClusterManager\n"
                          "Begin ClusterAdmins\nADMINISTRATORS = c a\nEnd ClusterAdmins\n" +
                              std::string(oneHost)},
        {"administrators first", "Begin ClusterAdmins\nADMINISTRATORS\n(c a)\nEnd ClusterAdmins\n" +
                                     std::string(oneHost) +
                                     "Begin ClusterManager\nMANAGER = (a b)\nEnd ClusterManager\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clusterFileConf* f = zr_readcluster(file("zor.cluster.c1", c.text).c_str(), conf_, 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(adminNames(f), (std::vector<std::string>{"a", "b", "c"}));
        for (int i = 0; i < f->info->nAdmins; ++i)
            EXPECT_EQ(f->info->adminIds[i], -1);  // no such users: kept with id -1
        EXPECT_EQ(f->nHosts, 1);
        EXPECT_STREQ(f->info->clusterName, "");
        EXPECT_EQ(f->info->nRes, 0);
    }
    // The fixture: the same through the file with both forms.
    clusterFileConf* f = zr_readcluster(fixture("admins-and-hosts").c_str(), conf_, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(adminNames(f), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ClusterFileTest, SecondSectionOfAKindIsReportedAndIgnored)
{
    const std::string path = file("zor.cluster.c1", "Begin ClusterAdmins\nADMINISTRATORS\nx\nEnd ClusterAdmins\n"
                                                    "Begin clusterADMINS\nADMINISTRATORS\ny\nEnd clusterADMINS\n" +
                                                        std::string(oneHost));
    clusterFileConf* f = zr_readcluster(path.c_str(), conf_, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(adminNames(f), (std::vector<std::string>{"x"}));
    EXPECT_EQ(logged("More than one"),
              (std::vector<std::string>{"zr_readcluster: " + path + "(5): More than one clusterADMINS section defined; ignored."}));
}

// In the column form the header line is followed by one value, here the list "(p q)" with two
// names. The r on the next line is passed over, and the Host section behind it must still be
// found, hence the check of one host.
TEST_F(ClusterFileTest, ColumnFormUsesItsFirstDataLineOnly)
{
    const std::string path = file("zor.cluster.c1", "Begin ClusterAdmins\nADMINISTRATORS\n(p q)\nr\nEnd ClusterAdmins\n" +
                                                        std::string(oneHost));
    clusterFileConf* f = zr_readcluster(path.c_str(), conf_, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(adminNames(f), (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(f->nHosts, 1);
}

// The file ends right after the MANAGER header, and checkAdmins is on. The section still counts as
// present, so the reading gives a record with no administrators instead of failing with the
// missing-section message.
TEST_F(ClusterFileTest, ManagerHeaderAsLastLineIsAcceptedAndStoresNothing)
{
    const std::string path = file("zor.cluster.c1", std::string(oneHost) + "Begin ClusterManager\nMANAGER\n");
    clusterFileConf* f = zr_readcluster(path.c_str(), conf_, 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->info->nAdmins, 0);
    EXPECT_TRUE(logged("missing or not valid").empty());
}

TEST_F(ClusterFileTest, CheckAdminsReplacesAGroupByItsMembers)
{
    std::ofstream(dir_.path() + "/accounts") << "domain DOM S-1-5-21-10-20-30\n"
                                                "user DOM\\alice 1105\n"
                                                "user DOM\\bob 1106\n"
                                                "group DOM\\staff 3001 alice bob\n";
    const std::string path = file("zor.cluster.c1", "Begin ClusterAdmins\nADMINISTRATORS = (DOM\\staff nosuchuser DOM\\bob)\n"
                                                    "End ClusterAdmins\n" +
                                                        std::string(oneHost));
    // With the check on, staff is replaced in its place by alice and bob, and nosuchuser follows
    // with id -1. The DOM\bob listed last is then a duplicate of the group's bob and is dropped,
    // which leaves 1105, 1106, -1.
    struct Case {
        int checkAdmins;
        std::vector<std::string> names;
        std::vector<int32_t> ids;
    } cases[] = {
        // Unchecked, a group's name stays (with the id the account look-up gives it).
        {0, {"DOM\\staff", "nosuchuser", "DOM\\bob"}, {3001, -1, 1106}},
        {1, {"DOM\\alice", "DOM\\bob", "nosuchuser"}, {1105, 1106, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.checkAdmins);
        // Clearing on each pass means that the duplicate check after the loop sees the messages of
        // the checked reading alone.
        cap_.clear();
        clusterFileConf* f = zr_readcluster(path.c_str(), conf_, c.checkAdmins);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(adminNames(f), c.names);
        ASSERT_EQ(f->info->nAdmins, static_cast<int>(c.ids.size()));
        for (size_t i = 0; i < c.ids.size(); ++i)
            EXPECT_EQ(f->info->adminIds[i], c.ids[i]) << c.names[i];
        // An unknown user is no error: nosuchuser stays in the list and zrerrno remains 0.
        EXPECT_EQ(zrerrno, 0);
    }
    // The group's bob and the listed one are one administrator, with a warning.
    EXPECT_EQ(logged("Duplicate user name"),
              (std::vector<std::string>{"putInLists: Duplicate user name <DOM\\bob> for ZOR administrator; ignored"}));
}

// A failing administrator section makes the reading fail when no good one came before it and the
// file has hosts. With a good section ahead, the x already stored stands. Without hosts, the
// reading goes on past the failure, and the good section that follows still stores x.
TEST_F(ClusterFileTest, FailingAdministratorSectionFailsTheReadingOnlyFirstAndWithHosts)
{
    // The empty list "()" names nobody, so this section fails with one "No valid user" message.
    // That message is expected in all three cases, whether or not the reading as a whole fails.
    const std::string badManager = "Begin ClusterManager\nMANAGER\n()\nEnd ClusterManager\n";
    const std::string goodAdmins = "Begin ClusterAdmins\nADMINISTRATORS\nx\nEnd ClusterAdmins\n";
    struct Case {
        const char* what;
        std::string text;
        bool result;
        int nHosts;
    } cases[] = {
        {"bad manager after good administrators", goodAdmins + badManager + oneHost, true, 1},
        {"bad manager before good administrators", badManager + goodAdmins + oneHost, false, 0},
        {"bad manager first, no host", badManager + goodAdmins, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cap_.clear();
        const std::string path = file("zor.cluster.c1", c.text);
        clusterFileConf* f = zr_readcluster(path.c_str(), conf_, 0);
        EXPECT_EQ(f != nullptr, c.result);
        if (f != nullptr) {
            EXPECT_EQ(f->nHosts, c.nHosts);
            EXPECT_EQ(adminNames(f), (std::vector<std::string>{"x"}));
        } else {
            EXPECT_EQ(zrerrno, 0);  // the failing section set nothing
        }
        EXPECT_EQ(logged("No valid user").size(), 1u);
    }
}

TEST_F(ClusterFileTest, AdministratorsWithoutHostsGiveNoHostsAndNoBuiltInMap)
{
    // Predefining tlu would give a built-in resource map in a file that has hosts, as
    // SecondReadingReplacesTheFirst shows. Without this call the check for zero maps below would
    // prove nothing.
    readShared("tlu");
    const std::string path = fixture("admins-only");
    clusterFileConf* f = zr_readcluster(path.c_str(), conf_, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->nHosts, 0);
    EXPECT_EQ(f->nResourceMaps, 0);
    EXPECT_EQ(adminNames(f), (std::vector<std::string>{"c"}));
    EXPECT_EQ(logged("No hosts configured."),
              (std::vector<std::string>{"zr_readcluster: " + path + "(8): No hosts configured."}));
    // The ClusterManager section failed (no value), after the good one.
    EXPECT_EQ(logged("null value").size(), 1u);
}

// The missing section is noticed at the last line, after the valid host has been read. Reading the
// same file again with checkAdmins 0 succeeds, which shows that the null comes from the check and
// not from the text.
TEST_F(ClusterFileTest, CheckAdminsWithoutAnAdministratorSectionGivesNull)
{
    const std::string path = file("zor.cluster.c1", oneHost);
    EXPECT_EQ(zr_readclusterCheckAdmins(path.c_str(), conf_), nullptr);
    EXPECT_EQ(logged("ClusterAdmins section missing"),
              (std::vector<std::string>{"zr_readcluster: " + path + "(4): ClusterAdmins section missing or not valid"}));
    EXPECT_NE(zr_readcluster(path.c_str(), conf_, 0), nullptr);
}

// Null arguments are reported with a message each, while a file that cannot be opened sets
// ZRE_NO_FILE silently. That is why two messages are expected for three failures.
TEST_F(ClusterFileTest, NullArgumentsAndMissingFile)
{
    EXPECT_EQ(zr_readcluster(nullptr, conf_, 0), nullptr);
    EXPECT_EQ(zrerrno, ZRE_NO_FILE);
    EXPECT_EQ(zr_readcluster("x", nullptr, 0), nullptr);
    EXPECT_EQ(zrerrno, ZRE_NO_FILE);
    EXPECT_EQ(zr_readcluster((dir_.path() + "/nowhere").c_str(), conf_, 0), nullptr);
    EXPECT_EQ(zrerrno, ZRE_NO_FILE);
    EXPECT_EQ(cap_.texts(), (std::vector<std::string>{"zr_readcluster: filename is NULL",
                                                      "zr_readcluster: ZOR information is NULL"}));
}

TEST_F(ClusterFileTest, SectionDispatchPassesOverWhatItDoesNotRead)
{
    const std::string path = file("zor.cluster.c1", "Begin\nx\nEnd\n"
                                                    "Begin RemoteClusters\nCLUSTERNAME\nother\nEnd RemoteClusters\n"
                                                    "Begin Elsewhere\nA\nEnd Elsewhere\n"
                                                    "bEGIN hOsT\nHOSTNAME MODEL TYPE RESOURCES\nhostC PC NT ()\nEnd Host\n");
    clusterFileConf* f = zr_readcluster(path.c_str(), conf_, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->nHosts, 1);
    EXPECT_STREQ(f->hostInfos[0].hostName, "hostc");  // the official name
    EXPECT_EQ(cap_.texts(),
              (std::vector<std::string>{"zr_readclusterfname: " + path + "(1): Keyword expected after Begin. Ignoring section",
                                        path + "(3): Section ended without section name, ignored",
                                        "zr_readcluster " + path + "(8): Invalid section name Elsewhere, ignoring section"}));
}

TEST_F(ClusterFileTest, SecondReadingReplacesTheFirst)
{
    readShared("tlu");
    clusterFileConf* f = zr_readcluster(fixture("resourcemap").c_str(), conf_, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->nHosts, 3);
    // The first reading must leave more hosts and maps than the second one gives, so that anything
    // left over would show in the counts below.
    EXPECT_GT(f->nResourceMaps, 1);
    clusterFileConf* g = zr_readcluster(fixture("admins-and-hosts").c_str(), conf_, 0);
    ASSERT_EQ(g, f);  // the one record, rebuilt
    EXPECT_EQ(g->nHosts, 1);
    EXPECT_STREQ(g->hostInfos[0].hostName, "hosta");
    ASSERT_EQ(g->nResourceMaps, 1);  // the built-in tlu row only
    EXPECT_STREQ(g->resourceMaps[0].resourceName, "tlu");
    EXPECT_EQ(adminNames(g), (std::vector<std::string>{"a", "b", "c"}));
    // This file gives no administrators, so the three names of the previous reading must be gone
    // and not carried over.
    clusterFileConf* h = zr_readcluster(fixture("hosts-table").c_str(), conf_, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->info->nAdmins, 0);
}

TEST_F(ClusterFileTest, ResourceIndexFollowsTheSharedTable)
{
    EXPECT_EQ(getResourceIndex("r15s"), 0);
    EXPECT_EQ(getResourceIndex("hname"), 22);
    const int scratch = getResourceIndex("scratch");
    ASSERT_GT(scratch, 22);
    // The look-up is sensitive to case: MEM is not found, although mem is a built-in index. A null
    // name gives -1 as well and does not crash.
    EXPECT_EQ(getResourceIndex("MEM"), -1);
    EXPECT_EQ(getResourceIndex(nullptr), -1);
    // A second reading of the shared file gives the same positions.
    readShared("tlu");
    EXPECT_EQ(getResourceIndex("scratch"), scratch);
    // A predefined resource is placed behind those of the shared file, so adding tlu does not move
    // scratch.
    EXPECT_GT(getResourceIndex("tlu"), scratch);
    EXPECT_EQ(getResourceIndex("nosuch"), -1);
}
