// Resource map of the cluster file: the ResourceMap section's lines with their
// refusals and negations, the predefined external resources and their range
// check, the built-in map, the LOCATION grammar, and the section's failures.
#include "base/conf/resmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/conf/clusterfile.h"
#include "base/conf/resources.h"
#include "base/conf/sections.h"
#include "base/log/syslog.h"
#include "base/util/strutil.h"
#include "tests/unit/base/conf/clusterfixture.h"

using clusterfixture::ClusterFileTest;
using clusterfixture::fixture;
using clusterfixture::hostsOf;

namespace {

// The entries as "name: value@[hosts] ..." lines.
std::vector<std::string> mapLines(const clusterFileConf* f)
{
    // Instances keep the order of the map, and one entry gives one line whatever its number of
    // instances. The value goes into a std::string, so it must not be null; an entry without a
    // value shows as "dynload: @[hostA]", with nothing before the @.
    std::vector<std::string> out;
    for (int i = 0; i < f->nResourceMaps; ++i) {
        const resourceMapEntry& e = f->resourceMaps[i];
        std::string line = std::string(e.resourceName) + ":";
        for (int j = 0; j < e.nInstances; ++j)
            line += " " + std::string(e.instances[j].value) + "@[" + hostsOf(e.instances[j]) + "]";
        out.push_back(line);
    }
    return out;
}

const char threeHosts[] = "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhostA PC NT ()\nhostB PC NT ()\n"
                          "hostC PC NT ()\nEnd Host\n";

}  // namespace

// Reads a whole cluster file whose map mixes good and bad lines. A refused instance or line is
// reported and left out, while the reading goes on and still returns a record.
TEST_F(ClusterFileTest, ResourceMapLinesNegationsAndRefusals)
{
    // The two bits are masked together because mapping a resource swaps them: scratch is global
    // before the reading and shared after it. Checking only one bit would miss a resource left
    // with both.
    EXPECT_EQ(resource("scratch")->flags & (resFlagGlobal | resFlagShared), resFlagGlobal);
    const std::string path = fixture("resourcemap");
    clusterFileConf* f = zr_readcluster(path.c_str(), conf_, 0);
    ASSERT_NE(f, nullptr);
    // Entries are not merged by resource name: scratch has three entries here, in the order they
    // were added.
    EXPECT_EQ(mapLines(f), (std::vector<std::string>{
                               "scratch: 5@[hosta hostc]",
                               "scratch: 9@[hostC]",
                               "dynload: @[hostA]",
                               "scratch: 8@[hostA hostB] 16@[hostC]",
                           }));
    EXPECT_EQ(cap_.texts(),
              (std::vector<std::string>{
                  "checkAndAddResourceMap(): " + path + "(12): convertNegNotation_: all the hosts are to be excluded 7@[] !",
                  "addResourceMap: " + path + "(12): parseHostList() failed; ignoring the instance <7@[]>",
                  "addResourceMap: " + path + "(13): Value must be defined for static resource; ignoring resource "
                                              "<scratch>, instance <[hostA]>",
                  "addResourceMap: " + path + "(14): Value <5> ignored for dynamic resource <dynload>, instance <5@[hostA]>",
                  "addResourceMap: " + path + "(15): number of '[' is not match that of ']' in <5@[hostA> for resource "
                                              "<scratch>; ignoring",
                  "checkAndAddResourceMap(): " + path + "(15): addResourceMap() failed for resource <scratch>; ignoring line",
                  "checkAndAddResourceMap(): " + path + "(17): Built-in resource r1m can't be redefined as shared "
                                                        "resource here. Ignoring line",
                  "checkAndAddResourceMap(): " + path + "(18): Resource name <nosuch> is  not defined; ignoring line",
              }));
    // Mapped resources are shared resources from now on.
    EXPECT_EQ(resource("scratch")->flags & (resFlagGlobal | resFlagShared), resFlagShared);
    EXPECT_EQ(resource("dynload")->flags & (resFlagGlobal | resFlagShared), resFlagShared);
    // The line for r1m was refused, and a refused line must leave the flags as they were.
    EXPECT_EQ(resource("r1m")->flags & (resFlagGlobal | resFlagShared), resFlagGlobal);
}

// A predefined resource may be refused on a map line, as tlu is, or accepted with a limit on its
// value, as setncores is.
TEST_F(ClusterFileTest, PredefinedResourcesAndTheirRangeCheck)
{
    readShared("tlu setncores");
    const std::string path = file("zor.cluster.c1", std::string(threeHosts) +
                                                        "Begin ResourceMap\nRESOURCENAME LOCATION\n"
                                                        "tlu ([hostA])\n"
                                                        "setncores (300@[hostA] 16@[hostB] 0@[hostC])\n"
                                                        "End ResourceMap\n");
    clusterFileConf* f = zr_readcluster(path.c_str(), conf_, 0);
    ASSERT_NE(f, nullptr);
    // tlu is mapped by its built-in row at the end of the reading, not by the line.
    EXPECT_EQ(mapLines(f), (std::vector<std::string>{"setncores: 16@[hostB]", "tlu: @[default]"}));
    // The range includes both ends and is checked for each instance: 300 and 0 are dropped with a
    // message of their own, while 16 on hostB stays in the same entry. One bad value does not cost
    // the whole line.
    EXPECT_EQ(cap_.texts(),
              (std::vector<std::string>{
                  "checkAndAddResourceMap(): " + path + "(9): Resource <tlu> is already specified as a predefined "
                                                        "external resource in zor.conf or vak.conf with the parameter "
                                                        "VAK_PREDEFINED_RESOURCES; ignoring resource <tlu> as a shared "
                                                        "resource",
                  "addResourceMap: " + path + "(10):The value of setncores <300> is outside the allowed range [1, 256], ignoring.",
                  "addResourceMap: " + path + "(10):The value of setncores <0> is outside the allowed range [1, 256], ignoring.",
              }));
    // The refused line did not do this; tlu turns shared because an entry for it is still added at
    // the end of the reading.
    EXPECT_EQ(resource("tlu")->flags & (resFlagGlobal | resFlagShared), resFlagShared);
}

TEST_F(ClusterFileTest, NegationBeforeAnyHostExcludesEverything)
{
    // The ResourceMap section stands before the Host section, so no host is known yet when "all"
    // is expanded. Taking hostA away from nothing leaves an empty list, and scratch gets no entry.
    // Sections are handled in file order, which makes their order matter for negations.
    const std::string path = file("zor.cluster.c1", "Begin ResourceMap\nRESOURCENAME LOCATION\nscratch (5@[all ~hostA])\n"
                                                    "End ResourceMap\n" +
                                                        std::string(threeHosts));
    clusterFileConf* f = zr_readcluster(path.c_str(), conf_, 0);
    // Losing the only map line is not a failure of the reading, which still returns a record.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->nResourceMaps, 0);
    EXPECT_EQ(logged("all the hosts are to be excluded").size(), 1u);
}

TEST_F(ClusterFileTest, LocationGrammar)
{
    // The reading is done for its effect: it fills the record that the direct calls of
    // addResourceMap below add to.
    ASSERT_NE(zr_readcluster(file("zor.cluster.c1", threeHosts).c_str(), conf_, 0), nullptr);
    // A value of this length is refused, but only its own instance is lost: the second one,
    // 2@[hostB], is still mapped.
    const std::string longValue(256, '7');
    struct Case {
        const char* what;
        std::string resource;
        std::string location;
        int rc;
        // An entry and a failure can come together: "3@[hostA] 4" returns -1 for the missing
        // bracket, yet the instance read before it stays in the map.
        const char* map;      // the new entry, or null for none
        const char* message;  // the first message, or null for none
    } cases[] = {
        {"bang", "scratch", "!", 0, "scratch: @[!]", nullptr},
        {"blank before @", "scratch", "3 @[hostA hostB]", 0, "scratch: 3@[hostA hostB]", nullptr},
        {"value without @", "scratch", "3 [hostA]", 0, nullptr,
         "addResourceMap: zc(4): Bad format for instance <3 [hostA>; ignoringthe instance"},
        {"bad character", "scratch", "3@x[hostA] 4@[hostB]", 0, "scratch: 3@[hostA] 4@[hostB]",
         "addResourceMap: zc(4): Bad character <x> in instance; ignoring"},
        {"no bracket", "scratch", "3@[hostA] 4", -1, "scratch: 3@[hostA]",
         "addResourceMap: zc(4): No <[>  for instance in <3@[hostA>; ignoring"},
        {"empty host list", "scratch", "3@[]", 0, nullptr,
         "addResourceMap: zc(4): parseHostList() failed; ignoring the instance <3@[]>"},
        {"value of 256 characters", "scratch", longValue + "@[hostA] 2@[hostB]", 0, "scratch: 2@[hostB]",
         "addResourceMap: zc(4): Bad format for instance <"},
        {"unknown resource", "nosuch", "1@[hostA]", -1, nullptr,
         "addResourceMap: zc(4): Resource name <nosuch> is  not defined; ignoring line"},
        {"dynamic, no value", "dynload", "[hostC]", 0, "dynload: @[hostC]", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cap_.clear();
        clusterFileConf* f = clusterFileRecord_();
        // The record is not emptied between cases, so entries pile up and only the growth of the
        // count tells whether this case added one.
        const int before = f->nResourceMaps;
        // The cases are const, so each call gets its own writable copy of the location.
        std::string location = c.location;
        EXPECT_EQ(addResourceMap(c.resource.c_str(), location.data(), "zc", 4), c.rc);
        if (c.map == nullptr) {
            EXPECT_EQ(f->nResourceMaps, before);
        } else {
            ASSERT_EQ(f->nResourceMaps, before + 1);
            // New entries go to the end of the map, so the last line is the one this call added.
            EXPECT_EQ(mapLines(f).back(), c.map);
        }
        const std::vector<std::string> texts = cap_.texts();
        if (c.message == nullptr) {
            // The streamed texts[0] is evaluated only when the check fails, that is when there is
            // at least one message.
            EXPECT_TRUE(texts.empty()) << texts[0];
        } else {
            ASSERT_FALSE(texts.empty());
            // Finding the text at position 0 makes this a prefix test. The case with the long
            // value needs it, because its expected text stops just before the value.
            EXPECT_EQ(texts[0].rfind(c.message, 0), 0u) << texts[0];
        }
    }
}

// Host names match without regard to case or domain, in both directions: ~hostB removes
// hostB.x.com, and ~hostc.x.com removes hostC. A name listed before "all", such as hostX,
// disappears in the expansion.
TEST_F(ClusterFileTest, NegationExpansion)
{
    char a[] = "hostA", b[] = "hostB.x.com", c[] = "hostC";
    // The list carries no count; the null pointer at its end marks where it stops.
    char* hosts[] = {a, b, c, nullptr};
    struct Case {
        const char* location;
        // The number of hosts left by the negated list, not the number of instances: 3 hosts less
        // hostB give 2, and the plain 6@[hostA] beside it adds nothing. 0 means that nothing is
        // left, and -1 that the negation was refused and the location is unchanged.
        int rc;
        const char* after;
    } cases[] = {
        {"5@[all ~hostB]", 2, "5@[hostA hostC]"},
        {"5@[hostX all ~hostB] 6@[hostA]", 2, "5@[hostA hostC] 6@[hostA]"},
        {"[all ~HOSTA ~hostc.x.com]", 1, "[hostB.x.com]"},
        {"[all ~hostA ~hostB ~hostC]", 0, "[]"},
        {"[all ~]", -1, "[all ~]"},
        {"[all ~-x]", -1, "[all ~-x]"},
        {"[alls ~a]", -1, "[alls ~a]"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.location);
        // The function gets the address of the pointer, and whatever it points to afterwards is
        // freed below, so it has to start as a heap string and not as the literal.
        char* location = putstr_(k.location);
        char** excluded = nullptr;
        int nExcluded = -1;
        EXPECT_EQ(convertNegNotation_(&location, hosts, &excluded, &nExcluded), k.rc);
        EXPECT_STREQ(location, k.after);
        // A result of 0 also hands over the excluded names, so the caller must free them then too;
        // only -1 leaves nothing to free here.
        if (k.rc >= 0) {
            EXPECT_GT(nExcluded, 0);
            freeStringArray(excluded, nExcluded);
        }
        std::free(location);
    }
    char* result = nullptr;
    // The last two arguments may be null when the caller does not want the excluded names. The
    // result is a new string, separated by blanks, which the caller frees.
    EXPECT_EQ(expandAllExcept("all", &result, hosts, nullptr, nullptr), 3);
    EXPECT_STREQ(result, "hostA hostB.x.com hostC");
    std::free(result);
    // Without a host list the count is 0, but the result is still an allocated empty string and
    // must be freed like the other.
    EXPECT_EQ(expandAllExcept("all ~a", &result, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(result, "");
    std::free(result);
}

TEST_F(ClusterFileTest, ResourceMapSectionFailures)
{
    struct Case {
        const char* what;
        const char* text;
        // -1 means that the section could not be used: it was empty, horizontal, short of a key,
        // or ended before its key line. Once the key line has been read, a short row or a missing
        // end is only logged and the result is 0.
        int rc;
        int level;
        const char* message;
    } cases[] = {
        {"empty", "End ResourceMap\n", -1, LOG_WARNING,
         "doResourceMap: zc(2): Empty resourceMap, no keywords or resources defined."},
        {"horizontal", "RESOURCENAME = scratch\nEnd ResourceMap\n", -1, LOG_ERR,
         "doResourceMap: File zc at line 2: Horizontal resource section not implemented yet; use vertical format; "
         "section ignored"},
        {"one key", "RESOURCENAME\nscratch\nEnd ResourceMap\n", -1, LOG_ERR,
         "doResourceMap: zc(2): keyword line format error for section resource, ignoring section"},
        {"end of file first", "", -1, LOG_ERR, "doResourceMap: zc(1): Premature EOF in section resourceMap"},
        {"end of file among lines", "RESOURCENAME LOCATION\n", 0, LOG_ERR,
         "doResourceMap: zc(2): Premature EOF in section resourceMap"},
        {"short line", "RESOURCENAME LOCATION\nscratch\nEnd ResourceMap\n", 0, LOG_ERR,
         "doResourceMap: zc(3): values do not match keys for resourceMap section, ignoring line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cap_.clear();
        FILE* fp = confcapture::memFile(c.text);
        ASSERT_NE(fp, nullptr);
        int line = 1;
        EXPECT_EQ(doResourceMap(fp, "zc", &line), c.rc);
        std::fclose(fp);
        // Stops the test here when nothing was logged, since the next check reads the first
        // element.
        ASSERT_FALSE(confcapture::logged().empty());
        EXPECT_EQ(confcapture::logged()[0], (confcapture::Logged{c.level, c.message}));
    }
    // An empty ResourceMap section fails a reading with hosts.
    EXPECT_EQ(zr_readcluster(file("zor.cluster.c1", std::string(threeHosts) + "Begin ResourceMap\nEnd ResourceMap\n").c_str(),
                             conf_, 0),
              nullptr);
}
