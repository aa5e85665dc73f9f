// Host section of the cluster file: data lines against the records they give,
// thresholds and their defaults, R and SERVER, duplicate and over-long names,
// the header checks, and run windows with their checks.
#include "base/conf/clusterhosts.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "base/conf/clusterfile.h"
#include "base/log/errors.h"
#include "tests/unit/base/conf/clusterfixture.h"

using clusterfixture::ClusterFileTest;
using clusterfixture::fixture;
using clusterfixture::hostsOf;

namespace {

// Stands for a threshold that was not set. Its sign follows the direction of the index: positive
// for r15s, ut and ls, which are busy when high, and negative for it and mem, which are busy when
// low.
constexpr float inf = INFINIT_LOAD;

// Joins the words in the order of the record, so a comparison also covers their order and a
// leading "!".
std::string boolResources(const hostInfo& h)
{
    std::string out;
    for (int i = 0; i < h.nResources; ++i)
        out += (i > 0 ? " " : "") + std::string(h.resources[i]);
    return out;
}

// Runs do_Hosts on the section text after its Begin line.
int readSection(clusterConf* conf, const std::string& text, int* line)
{
    FILE* fp = confcapture::memFile(text);
    EXPECT_NE(fp, nullptr);
    const int rc = do_Hosts(fp, "zc", line, conf);
    std::fclose(fp);
    return rc;
}

}  // namespace

TEST_F(ClusterFileTest, HostLinesGiveTheirRecords)
{
    const std::string path = fixture("hosts-table");
    clusterFileConf* f = zr_readcluster(path.c_str(), conf_, 0);
    ASSERT_NE(f, nullptr);
    // The checks below read thresholds up to position 11, which is dynload, so another count has
    // to stop the test here.
    ASSERT_EQ(conf_->numIndx, 12);  // the eleven built-in indices and dynload
    struct Want {
        const char* name;
        const char* model;
        const char* type;
        int server;
        const char* resources;
        float r1m, ut, it, dynload;
        const char* windows;
        int32_t nDisks, rexPriority;
    } want[] = {
        {"hosta", "!", "NT", 1, "cs fs", 3.5f, inf, -inf, -inf, nullptr, 0, 0},
        {"hostb.x.com", "PC", "NT", 0, "bigmem", inf, 0.7f, -inf, 2.5f, "8:30-17", 4, -5},
        {"hostC", "PC", "NT", 0, "vnode", inf, 0.7f, -inf, -inf, nullptr, INT_MAX, INT_MAX},
        {"v1", "PC", "LINUX", 1, "vnode", inf, inf, -inf, -inf, nullptr, 0, 0},
    };
    ASSERT_EQ(f->nHosts, 4);
    for (int i = 0; i < 4; ++i) {
        const Want& w = want[i];
        const hostInfo& h = f->hostInfos[i];
        SCOPED_TRACE(w.name);
        EXPECT_STREQ(h.hostName, w.name);
        EXPECT_STREQ(h.hostModel, w.model);
        EXPECT_STREQ(h.hostType, w.type);
        EXPECT_EQ(h.isServer, w.server);
        EXPECT_EQ(boolResources(h), w.resources);
        ASSERT_EQ(h.numIndx, 12);
        EXPECT_FLOAT_EQ(h.busyThreshold[0], inf);   // r15s
        EXPECT_FLOAT_EQ(h.busyThreshold[1], w.r1m);
        EXPECT_FLOAT_EQ(h.busyThreshold[3], w.ut);
        EXPECT_FLOAT_EQ(h.busyThreshold[6], inf);   // ls
        EXPECT_FLOAT_EQ(h.busyThreshold[7], w.it);
        EXPECT_FLOAT_EQ(h.busyThreshold[10], -inf);  // mem
        EXPECT_FLOAT_EQ(h.busyThreshold[11], w.dynload);
        if (w.windows == nullptr)
            EXPECT_EQ(h.windows, nullptr);
        else
            EXPECT_STREQ(h.windows, w.windows);
        EXPECT_EQ(h.nDisks, w.nDisks);
        EXPECT_EQ(h.rexPriority, w.rexPriority);
        EXPECT_EQ(h.topology, nullptr);
    }
    // (vnode scratch=8): a map entry for scratch with 8 on that host.
    ASSERT_EQ(f->nResourceMaps, 1);
    // A resource with a value is left out of the host's own list, which is why v1 shows just
    // "vnode" above. It becomes an instance in the resource map that holds the value and the host.
    const resourceMapEntry& e = f->resourceMaps[0];
    EXPECT_STREQ(e.resourceName, "scratch");
    ASSERT_EQ(e.nInstances, 1);
    EXPECT_STREQ(e.instances[0].value, "8");
    EXPECT_EQ(hostsOf(e.instances[0]), "v1");
    // Faulty values cost no host: bigmem=1 loses its value, but bigmem itself stays on
    // hostb.x.com. A repeated host keeps its first definition, so there are still four records.
    // The match goes beyond the written name, as v1.x.com is reported while the record is called
    // v1.
    EXPECT_EQ(cap_.texts(),
              (std::vector<std::string>{
                  "do_Hosts: " + path + "(5): value for threshold ut <70.00> is greater than 1, assumming < 70.0%>",
                  "do_Hosts: " + path + "(5): boolean resource <bigmem> cannot have value <1>; ignoring the value",
                  "addHost: " + path + "(8): host <v1.x.com> redefined, using previous definition",
                  "addHost: " + path + "(9): host <hostb.x.com> redefined, using previous definition",
              }));
}

// With both columns present SERVER decides, whichever comes first, and R is reported as ignored. A
// "-" under SERVER gives 0 even though R says 1, and SERVER 2 stands against R 0. R counts when it
// is alone, and with neither column a host is a server (1).
TEST_F(ClusterFileTest, ServerColumnWinsOverR)
{
    struct Case {
        const char* header;
        const char* row;
        int server;
        bool warned;
    } cases[] = {
        {"HOSTNAME MODEL TYPE RESOURCES R SERVER", "hostA PC NT () 1 -", 0, true},
        {"HOSTNAME MODEL TYPE RESOURCES SERVER R", "hostA PC NT () 2 0", 2, true},
        {"HOSTNAME MODEL TYPE RESOURCES R", "hostA PC NT () 0", 0, false},
        {"HOSTNAME MODEL TYPE RESOURCES", "hostA PC NT ()", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        cap_.clear();
        int line = 1;
        ASSERT_EQ(readSection(conf_, std::string(c.header) + "\n" + c.row + "\nEnd Host\n", &line), 1);
        clusterFileConf* f = clusterFileRecord_();
        // Guards the index nHosts - 1 below, which would be -1 if the row had been refused.
        ASSERT_GE(f->nHosts, 1);
        EXPECT_EQ(f->hostInfos[f->nHosts - 1].isServer, c.server);
        EXPECT_EQ(logged("'R' ignored").size(), c.warned ? 1u : 0u);
        // Without this the next case's hostA would count as redefined and keep the server value of
        // this one.
        zr_readcluster(fixture("admins-only").c_str(), conf_, 0);  // empties the host array
    }
}

TEST_F(ClusterFileTest, HostNamesOfSixtyThreeCharactersAreKept)
{
    const std::string name63(63, 'n');
    const std::string name64(64, 'm');
    int line = 1;
    ASSERT_EQ(readSection(conf_, "HOSTNAME MODEL TYPE RESOURCES\n" + name64 + " PC NT (vnode)\n" + name63 +
                                     " PC NT (vnode)\nnosuchhost.invalid PC NT ()\nEnd Host\n",
                          &line),
              1);
    clusterFileConf* f = clusterFileRecord_();
    ASSERT_EQ(f->nHosts, 1);
    EXPECT_EQ(f->hostInfos[0].hostName, name63);
    EXPECT_EQ(cap_.texts(), (std::vector<std::string>{
                                "do_Hosts: zc(3): too long host name, ignored.",
                                "do_Hosts: zc(5): Invalid hostname nosuchhost.invalid in section host. Ignoring host",
                            }));
}

// The result tells whether the header could be used, not whether hosts were found. Once the header
// is accepted the section gives 1, even with no rows, a short row or an early end of file. A
// missing, horizontal or wrong header gives 0.
TEST_F(ClusterFileTest, SectionOutcomesOfTheHeader)
{
    struct Case {
        const char* what;
        const char* text;
        int result;
        const char* message;  // the one message, or null for none
    } cases[] = {
        {"header only", "HOSTNAME MODEL TYPE RESOURCES\nEnd Host\n", 1, nullptr},
        {"empty", "End Host\n", 0, "do_Hosts: zc(2): empty host section"},
        {"end of file first", "", 0, "do_Hosts: zc(1): Premature EOF in section host"},
        {"horizontal", "HOSTNAME = hostA\nEnd Host\n", 0,
         "do_Hosts: File zc at line 2: Horizontal"},
        {"unknown column", "HOSTNAME MODEL TYPE RESOURCES COLOUR\nEnd Host\n", 0,
         "do_Hosts: zc(2): keyword line format error for section host, ignoring section"},
        {"missing column", "HOSTNAME TYPE RESOURCES\nEnd Host\n", 0,
         "do_Hosts: zc(2): keyword line: key MODEL is missing in section host, ignoring section"},
        {"end of file among rows", "HOSTNAME MODEL TYPE RESOURCES\nhostA PC NT ()\n", 1,
         "do_Hosts: zc(3): Premature EOF in section host"},
        {"row of too few values", "HOSTNAME MODEL TYPE RESOURCES\nhostA PC NT\nEnd Host\n", 1,
         "do_Hosts: zc(3): values do not match keys for section host, ignoring line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cap_.clear();
        int line = 1;
        EXPECT_EQ(readSection(conf_, c.text, &line), c.result);
        const std::vector<std::string> texts = cap_.texts();
        if (c.message == nullptr) {
            EXPECT_TRUE(texts.empty());
        } else {
            ASSERT_FALSE(texts.empty());
            // Searching backwards from position 0 tests for a prefix, since the horizontal case
            // gives just the start of its message.
            EXPECT_EQ(texts[0].rfind(c.message, 0), 0u) << texts[0];
        }
    }
}

TEST(RunWindows, TimesAndWindows)
{
    // One field is an hour, two are hour:minute, three are day:hour:minute. Minutes become a
    // fraction, so 8:30 is 8 + 30/60 = 8.5. Day 0 in the result means that no day was given, so a
    // written day 0 comes back as 7. Hour 24, minute 60, day 8 and a number too large for an int
    // are refused.
    struct TimeCase {
        const char* text;
        int rc;
        float hour;
        int day;
    } times[] = {
        {"8", 0, 8.0f, 0},      {"8:30", 0, 8.5f, 0},   {"6:8:00", 0, 8.0f, 6},  {"0:18:00", 0, 18.0f, 7},
        {"24", -1, 0, 0},       {"8:60", -1, 0, 0},     {"8:-1", -1, 0, 0},      {"8:x", -1, 0, 0},
        {"8:8:00", -1, 0, 0},   {"1:2:3:4", -1, 0, 0},  {"", -1, 0, 0},          {"99999999999", -1, 0, 0},
    };
    for (const TimeCase& c : times) {
        SCOPED_TRACE(c.text);
        // Both start at -1, a value no good time gives, so an output left unset cannot pass for
        // hour 0 or day 0.
        float hour = -1;
        int day = -1;
        ASSERT_EQ(parseWindowTime(c.text, &hour, &day), c.rc);
        if (c.rc == 0) {
            EXPECT_FLOAT_EQ(hour, c.hour);
            EXPECT_EQ(day, c.day);
        }
    }
    confcapture::Capture cap;
    // Both ends of a window must name a day or neither may: "6:8:00-1:18:00" is good, while
    // "6:8:00-18:00" is ambiguous. A lone "8" has no second end and is a bad expression.
    struct WindowCase {
        const char* window;
        int rc;
        const char* message;
    } windows[] = {
        {"8:30-17", 0, nullptr},
        {"6:8:00-1:18:00", 0, nullptr},
        {"6:8:00-18:00", -1, "Ambiguous time in Host"},
        {"24-2", -1, "Bad time expression in Host"},
        {"8:60-9", -1, "Bad time expression in Host"},
        {"8", -1, "Bad time expression in Host"},
    };
    for (const WindowCase& c : windows) {
        SCOPED_TRACE(c.window);
        cap.clear();
        // checkWindow takes a writable buffer, so it gets a copy. The text must come back whole,
        // also after a failure, because it can still be needed for the record or for a message.
        std::string w = c.window;
        EXPECT_EQ(checkWindow(w.data(), "Host"), c.rc);
        EXPECT_EQ(w, c.window);  // given back as it came
        if (c.message == nullptr)
            EXPECT_TRUE(cap.texts().empty());
        else
            EXPECT_EQ(cap.texts(), (std::vector<std::string>{c.message}));
    }
}

TEST_F(ClusterFileTest, BadRunWindowsAreDroppedOneByOne)
{
    int line = 7;
    zrerrno = 0;
    // The good windows come back joined by single blanks in a new string, which the caller must
    // free.
    char* kept = validWindow("8-12 bad 13-17", "zc", &line, "Host");
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept, "8-12 13-17");
    std::free(kept);
    // The error number is set although a result is returned. Whether any window was good is told
    // by the pointer, not by zrerrno.
    EXPECT_EQ(zrerrno, ZRE_CONF_SYNTAX);
    EXPECT_EQ(cap_.texts(), (std::vector<std::string>{"Bad time expression in Host",
                                                      "File zc section Host at line 7: Bad time expression <bad>; ignored."}));
    EXPECT_EQ(validWindow(nullptr, "zc", &line, "Host"), nullptr);
}

// One bad window is dropped, but hostC has none left after "bad" and "25-1" are refused, and that
// fails the whole section and with it the reading. An empty list such as hostD's is not reached
// here.
TEST_F(ClusterFileTest, NoGoodRunWindowFailsTheSectionWithSyntaxError)
{
    const std::string path = file("zor.cluster.c1", "Begin Host\nHOSTNAME MODEL TYPE RESOURCES RUNWINDOW\n"
                                                    "hostA PC NT () (8-12 bad 13-17)\n"
                                                    "hostC PC NT () (bad 25-1)\n"
                                                    "hostD PC NT () ()\nEnd Host\n");
    EXPECT_EQ(zr_readcluster(path.c_str(), conf_, 0), nullptr);
    EXPECT_EQ(zrerrno, ZRE_CONF_SYNTAX);
    const std::vector<std::string> failed = logged("validWindow");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].rfind("do_Hosts: validWindow() failed.", 0), 0u) << failed[0];
    // validWindow also gives null when no window is good, and that must not be reported as a lack
    // of memory.
    EXPECT_TRUE(logged("malloc").empty());
    // hostA was read before the section failed; the rest was skipped.
    EXPECT_EQ(clusterFileRecord_()->nHosts, 1);
    EXPECT_STREQ(clusterFileRecord_()->hostInfos[0].windows, "8-12 13-17");
}

// The second cs is dropped with a message, and !fs keeps its mark. The value 4@x is refused for
// its "@", so the later scratch=6 is the one that reaches the map. The undefined nosuch is
// reported and adds no map entry, and none of these words costs the host its record.
TEST_F(ClusterFileTest, ResourceWordsOfAHost)
{
    const std::string path =
        file("zor.cluster.c1", "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n"
                               "hostA PC NT (cs cs !fs scratch=4@x scratch=6 nosuch)\nEnd Host\n");
    clusterFileConf* f = zr_readcluster(path.c_str(), conf_, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->nHosts, 1);
    EXPECT_EQ(boolResources(f->hostInfos[0]), "cs !fs");
    ASSERT_EQ(f->nResourceMaps, 1);
    EXPECT_STREQ(f->resourceMaps[0].resourceName, "scratch");
    EXPECT_STREQ(f->resourceMaps[0].instances[0].value, "6");
    EXPECT_EQ(hostsOf(f->resourceMaps[0].instances[0]), "hosta");
    EXPECT_EQ(cap_.texts(),
              (std::vector<std::string>{
                  "do_Hosts: " + path + "(3): Resource <cs> multiply specified for host hosta in section host. Ignored.",
                  "do_Hosts: " + path + "(3): character \"@\", \"[\", and \"]\" are not allowed in <4@x> of resource "
                                        "<scratch>; ignoring the resource",
                  "checkAndAddResourceMap(): " + path + "(3): Resource name <nosuch> is  not defined; ignoring line",
              }));
}
