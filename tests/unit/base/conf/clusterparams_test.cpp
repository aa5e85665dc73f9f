// The Parameters section of the cluster file, and the search for the cluster
// whose cluster file lists the local host: file order, missing files, short
// names, a host listed twice, and the search without a VAK directory.
#include "base/conf/clusterparams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "tests/unit/base/conf/clusterfixture.h"

using clusterfixture::ClusterFileTest;
using clusterfixture::fixture;

// do_Clparams gets, from a memory stream, the text that follows the section's opening line. It
// returns 1 when it read through to the End line and 0 when it gave up. An unknown key costs only
// its own line: NOSUCH is reported and the result stays 1.
TEST_F(ClusterFileTest, ParametersSection)
{
    struct Case {
        const char* what;
        const char* text;
        int rc;
        std::vector<std::string> messages;
    } cases[] = {
        {"End alone", "End Parameters\n", 1, {}},
        {"keys", "EXINTERVAL = 15\nzqevargs = (-a -b)\nVAK_HOST_ADDR_RANGE = -\nEnd Parameters\n", 1, {}},
        {"bare keyword", "EXINTERVAL\nEnd Parameters\n", 0,
         {"do_Clparams: zc(2): vertical section not supported, ignoring section"}},
        {"unknown key", "NOSUCH = 1\nEXINTERVAL = 2\nEnd Parameters\n", 1,
         {"readHvalues: zc(2): bad keyword NOSUCH in section parameters, ignoring the line"}},
        {"end of file first", "", 0, {"do_Clparams: zc(1): Premature EOF in section parameters"}},
        {"end of file among keys", "EXINTERVAL = 2\n", 0,
         {"readHvalues: zc(2): Premature EOF in section parameters"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The captured log is compared whole below, so a message left from the case before would
        // fail this one.
        cap_.clear();
        FILE* fp = confcapture::memFile(c.text);
        ASSERT_NE(fp, nullptr);
        int line = 1;
        EXPECT_EQ(do_Clparams(fp, "zc", &line), c.rc);
        std::fclose(fp);
        EXPECT_EQ(cap_.texts(), c.messages);
    }
}

namespace {

// A configuration tree: zor.conf in <dir>/env naming <dir>/conf (with the
// cluster hosts file) and, when wanted, a VAK directory <dir>/vak, for the
// local host hostB.x.com.
class ClusterNameSearch : public ClusterFileTest {
protected:
    // Must run before search(), and once per test: copy_file throws when its target exists. The
    // tests add their cluster files afterwards.
    void start(bool vakDir)
    {
        namespace fs = std::filesystem;
        // The vak directory is made in either case; vakDir only decides whether zor.conf names it.
        for (const char* d : {"env", "conf", "vak", "server"})
            fs::create_directories(dir_.path() + "/" + d);
        fs::copy_file(fixture("hosts"), dir_.path() + "/conf/hosts");
        std::string conf = "ZOR_CONFDIR=" + dir_.path() + "/conf\nZOR_SERVERDIR=" + dir_.path() +
                           "/server\nZOR_ENABLE_VAK=N\n";
        if (vakDir)
            conf += "ZOR_VAK_ENVDIR=" + dir_.path() + "/vak\n";
        file("env/zor.conf", conf);
        setenv("ZOR_ENVDIR", (dir_.path() + "/env").c_str(), 1);
        setenv("VIRTUAL_HOSTNAME", "hostB.x.com", 1);
        // Values inherited from the caller's environment would otherwise supply a VAK directory
        // even after start(false).
        for (const char* v : {"VAK_ENVDIR", "VAK_CONFDIR", "ZOR_VAK_ENVDIR"})
            unsetenv(v);
        zrDebugClass |= LC_EXEC;
    }
    // Gives four lines with the host row as the third, which the line number expected in
    // HostListedTwiceInOneFile relies on.
    std::string hostSection(const char* host)
    {
        return std::string("Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n") + host + " PC NT ()\nEnd Host\n";
    }
    // Log and zrerrno are reset first, so what a test checks afterwards comes from this one call.
    char* search()
    {
        cap_.clear();
        zrerrno = 0;
        return getmyclustername(names_, 2, conf_);
    }
    char c1_[3] = "c1", c2_[3] = "c2";
    // The tests compare the result with these pointers, not with the text: the search must hand
    // back the caller's own array entry.
    char* names_[2] = {c1_, c2_};
};

}  // namespace

TEST_F(ClusterNameSearch, VakClusterFileComesFirstAndShortNamesMatch)
{
    // No vak.cluster.c2 is written, so c2 falls back to its zor.cluster file.
    start(true);
    file("vak/vak.cluster.c1", hostSection("hostC"));
    file("conf/zor.cluster.c1", hostSection("hostB"));  // not read: the VAK file opened
    file("conf/zor.cluster.c2", hostSection("hostB"));  // the local host by its short name
    // Reading conf/zor.cluster.c1 would have given names_[0].
    EXPECT_EQ(search(), names_[1]);
    // The absent VAK file for c2 leaves no error behind, unlike an absent zor.cluster file in the
    // next test.
    EXPECT_EQ(zrerrno, 0);
    EXPECT_EQ(cap_.texts(),
              (std::vector<std::string>{
                  "getmyclustername: searching cluster files ...",
                  "getmyclustername: Local host hostB.x.com not defined in cluster file " + dir_.path() +
                      "/vak/vak.cluster.c1",
                  "getmyclustername: searching cluster files ...",
                  "getmyclustername: local host hostB.x.com belongs to cluster c2",
              }));
}

TEST_F(ClusterNameSearch, MissingFileMovesOnAndNoVakDirectorySearchesZorFiles)
{
    start(false);
    file("conf/zor.cluster.c2", hostSection("hostB"));
    // A found cluster and a set zrerrno can occur together, so success shows in the returned
    // pointer alone.
    EXPECT_EQ(search(), names_[1]);
    EXPECT_EQ(zrerrno, ZRE_NO_FILE);  // the last file error met
    EXPECT_EQ(logged("Can't open"), (std::vector<std::string>{"getmyclustername: Can't open file <" + dir_.path() +
                                                              "/conf/zor.cluster.c1>, ignored."}));
}

TEST_F(ClusterNameSearch, HostListedTwiceInOneFile)
{
    start(true);
    file("conf/zor.cluster.c1", hostSection("hostB") + "Begin Parameters\nEnd Parameters\n" +
                                    hostSection("hostB.x.com"));
    const std::string path = dir_.path() + "/conf/zor.cluster.c1";
    EXPECT_EQ(search(), names_[0]);
    EXPECT_EQ(logged("more than one"),
              (std::vector<std::string>{"getmyclustername: " + path +
                                        "(9): local host hostB.x.com defined in more than one cluster file. Previous "
                                        "definition was in zor.cluster.c1, ignoring current definition"}));
}

TEST_F(ClusterNameSearch, AbsentHostGivesNullWithoutAnError)
{
    start(false);
    // The second Host section uses the key = value form, which is reported once and does not stop
    // the search.
    file("conf/zor.cluster.c1", hostSection("hostA") + "Begin Host\nHOSTNAME = x\nEnd Host\n");
    // The .invalid domain is reserved and never resolves, so this row is dropped as an invalid
    // host name.
    file("conf/zor.cluster.c2", hostSection("nosuchhost.invalid"));
    EXPECT_EQ(search(), nullptr);
    // Both cluster files could be opened, so null here means only that the host was not listed.
    EXPECT_EQ(zrerrno, 0);
    EXPECT_EQ(logged("unable to find"),
              (std::vector<std::string>{
                  "getmyclustername: unable to find the cluster file containing local host hostB.x.com"}));
    EXPECT_EQ(logged("Horizontal").size(), 1u);
    EXPECT_EQ(logged("Invalid hostname nosuchhost.invalid in section host, host ignored").size(), 1u);
}
