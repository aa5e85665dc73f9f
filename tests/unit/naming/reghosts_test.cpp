/*
 * Checks the cache file that maps host names to addresses: where it lives, when it is loaded, how
 * an address is searched and how the table is dumped. The later tests go through the name service
 * itself, with the fake resolver of NsFixture standing behind it. The chosen path, the table and
 * the time of the last load outlive a single call, so the fixture resets them before and after
 * each test. Modification times are set explicitly, because they alone decide whether the file is
 * read again.
 */
#include "naming/reghosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "naming/ns.h"
#include "tests/unit/naming/nsfake.h"
#include "tests/unit/testutil.h"

namespace {

// Builds a temporary tree with a conf directory and the cache file beside it. The file is thus the
// one that the path conf/../reghostscache reaches.
class RegHostsTest : public NsFixture {
protected:
    void SetUp() override
    {
        NsFixture::SetUp();
        resetRegHostsCache_();
        std::string tmpl = testutil::startTmpDir + "/reghosts.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // The directory must really exist: the system resolves conf/.. through it, so opening the
        // cache file would fail otherwise.
        ASSERT_EQ(mkdir((dir + "/conf").c_str(), 0755), 0);
        file = dir + "/reghostscache";
    }
    void TearDown() override
    {
        resetRegHostsCache_();
        NsFixture::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
    // Writes the file and gives it the modification time `mtime`.
    void writeFile(const std::string& path, const std::string& text, time_t mtime)
    {
        // The stream is closed at the end of this statement, before utimes runs; a later flush
        // would replace the chosen time with the current one.
        std::ofstream(path) << text;
        timeval times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimes(path.c_str(), times), 0);
    }
    // A file that cannot be opened reads as an empty string.
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Returns "-" when the address is unknown, so one comparison covers both outcomes.
    static std::string nameOf(const char* addr)
    {
        char buf[64] = "";
        sockaddr_in sin = ipv4(addr);
        return getNiFromRegHostsCacheFileBySockaddr(sa(sin), buf, sizeof buf) == 0 ? buf : "-";
    }
    // Searches for a part of a line at whatever level it was logged, so texts ending in a time or
    // system message can be matched by their beginning.
    bool logged(const std::string& text) const
    {
        for (const auto& [level, line] : fake.logs)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string dir;
    std::string file;
};

TEST_F(RegHostsTest, PathTable)
{
    struct PathCase {
        const char* name;
        bool workDir;        // a work directory is set
        bool workDirExists;
        const char* cluster;
        bool hostsDir;
        std::string want;    // "" for no path
    };
    // The work directory is chosen only if it exists and a cluster name is set. Failing either,
    // the path falls back to the parent of the hosts directory, and without that there is no path
    // at all.
    const PathCase cases[] = {
        {"work dir with cluster", true, true, "c1", true, "/work/c1/vak/reghostscache"},
        {"work dir missing", true, false, "c1", true, "/conf/../reghostscache"},
        {"work dir without cluster", true, true, nullptr, true, "/conf/../reghostscache"},
        {"hosts dir only", false, false, nullptr, true, "/conf/../reghostscache"},
        {"neither", false, false, "c1", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is settled on first use, so both the cache and the instance must be reset or
        // each row would see the path of the row before.
        resetRegHostsCache_();
        nsi::resetInstance_(nsDefaultInstance());
        std::string work = dir + "/work";
        // The work directory survives from row to row, so it is created or removed to suit. The
        // calls may fail when the state is already right, as in the last row, where it has gone
        // before.
        if (c.workDirExists)
            mkdir(work.c_str(), 0755);
        else
            rmdir(work.c_str());
        std::string hosts = dir + "/conf";
        init({.hostsDir = c.hostsDir ? hosts.c_str() : nullptr, .workDir = c.workDir ? work.c_str() : nullptr});
        ns_setClusterName_(c.cluster);
        const char* path = regHostsCachePath_();
        if (c.want.empty())
            EXPECT_EQ(path, nullptr);
        else
            EXPECT_STREQ(path, (dir + c.want).c_str());
    }
    // The hosts directory /x/conf gives /x/conf/../reghostscache.
    resetRegHostsCache_();
    nsi::resetInstance_(nsDefaultInstance());
    // This directory need not exist: the path is put together as text, without looking at the
    // disk.
    init({.hostsDir = "/x/conf"});
    EXPECT_STREQ(regHostsCachePath_(), "/x/conf/../reghostscache");
}

TEST_F(RegHostsTest, ClusterNameSetAfterFirstUseChangesNothing)
{
    std::string work = dir + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    std::string hosts = dir + "/conf";
    init({.hostsDir = hosts.c_str(), .workDir = work.c_str()});
    // This first call fixes the path while no cluster name is set. Had the name come earlier, the
    // same settings would give work/c1/vak/reghostscache, as in the first row of PathTable.
    ASSERT_STREQ(regHostsCachePath_(), (hosts + "/../reghostscache").c_str());
    ns_setClusterName_("c1");
    EXPECT_STREQ(regHostsCachePath_(), (hosts + "/../reghostscache").c_str());
}

TEST_F(RegHostsTest, LoadOnNewerModificationTimeOnly)
{
    std::string hosts = dir + "/conf";
    init({.hostsDir = hosts.c_str(), .debugFlags = 0x4});
    // Covers the line forms in one load: a third field is ignored, a host without an address is
    // logged and skipped, blanks may lead, and the last line counts even without a newline.
    writeFile(file,
              "hostA 10.1.1.7 extra\n"
              "hostB\n"
              "# comment line\n"
              "\n"
              "  hostC\t10.1.1.9   # after the address\n"
              "hostD 10.1.1.10",
              1000);
    // A result of 1 means that the file was read, 0 that it was not.
    EXPECT_EQ(setLastModifiedTime4RegHostsCache(file.c_str()), 1);
    EXPECT_TRUE(logged("setLastModifiedTime4RegHostsCache: File <" + file + "> is updated at <"));
    EXPECT_TRUE(logged("loadRegHostsCacheFile: Bad record at line for host <hostB>, ignored"));
    EXPECT_EQ(nameOf("10.1.1.7"), "hostA");
    EXPECT_EQ(nameOf("10.1.1.9"), "hostC");
    EXPECT_EQ(nameOf("10.1.1.10"), "hostD");
    EXPECT_EQ(nameOf("10.1.1.8"), "-");

    // Same time: not read, even though the text changed.
    writeFile(file, "hostE 10.1.1.11\n", 1000);
    EXPECT_EQ(setLastModifiedTime4RegHostsCache(file.c_str()), 0);
    EXPECT_EQ(nameOf("10.1.1.11"), "-");
    // Older time: not read either.
    writeFile(file, "hostE 10.1.1.11\n", 999);
    EXPECT_EQ(setLastModifiedTime4RegHostsCache(file.c_str()), 0);
    EXPECT_EQ(nameOf("10.1.1.11"), "-");

    // Later time: reloaded; removed names stay, changed addresses move.
    writeFile(file, "hostE 10.1.1.11\nhostC 10.1.1.12\n", 1001);
    EXPECT_EQ(setLastModifiedTime4RegHostsCache(file.c_str()), 1);
    EXPECT_EQ(nameOf("10.1.1.11"), "hostE");
    EXPECT_EQ(nameOf("10.1.1.7"), "hostA");
    EXPECT_EQ(nameOf("10.1.1.12"), "hostC");
    EXPECT_EQ(nameOf("10.1.1.9"), "-");

    // A null path and a missing file both give 0, the same answer as an unchanged file.
    EXPECT_EQ(setLastModifiedTime4RegHostsCache(nullptr), 0);
    EXPECT_EQ(setLastModifiedTime4RegHostsCache((dir + "/missing").c_str()), 0);
}

TEST_F(RegHostsTest, LookupByAddress)
{
    putRegHostsCacheEntry_("hostV6", "fe80::5");
    putRegHostsCacheEntry_("hostA", "10.1.1.7");
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    // Ports are set here and on the IPv4 address below although the stored entries have none: the
    // search compares addresses alone.
    sin6.sin6_port = htons(8080);
    inet_pton(AF_INET6, "fe80::5", &sin6.sin6_addr);
    char buf[64];
    ASSERT_EQ(getNiFromRegHostsCacheFileBySockaddr(reinterpret_cast<sockaddr*>(&sin6), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "hostV6");
    sockaddr_in sin = ipv4("10.1.1.7");
    sin.sin_port = htons(99);
    // A short buffer is no failure: the name is cut to three characters plus the terminating null,
    // and the result is still 0. A size of 0 leaves no room for the null and gives -1.
    char small[4];
    ASSERT_EQ(getNiFromRegHostsCacheFileBySockaddr(sa(sin), small, sizeof small), 0);
    EXPECT_STREQ(small, "hos");
    EXPECT_EQ(getNiFromRegHostsCacheFileBySockaddr(sa(sin), buf, 0), -1);
    EXPECT_EQ(getNiFromRegHostsCacheFileBySockaddr(nullptr, buf, sizeof buf), -1);
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(getNiFromRegHostsCacheFileBySockaddr(&other, buf, sizeof buf), -1);
}

TEST_F(RegHostsTest, DumpWritesLinesAndReplacesSymlink)
{
    std::string hosts = dir + "/conf";
    init({.hostsDir = hosts.c_str()});
    putRegHostsCacheEntry_("hostA", "10.1.1.7");
    putRegHostsCacheEntry_("hostV6", "fe80::5");
    // Putting a known host again replaces its address, so the dump holds one line for hostA, with
    // 10.1.1.8.
    putRegHostsCacheEntry_("hostA", "10.1.1.8");
    std::string target = dir + "/target";
    std::ofstream(target) << "keep me\n";
    // A link sits where the cache file belongs. The dump must replace the link itself; writing
    // through it would destroy the target's text.
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);

    ASSERT_EQ(dumpRegHostsCacheFile(), 0);
    EXPECT_EQ(readFile(target), "keep me\n");
    struct stat st {};
    // lstat describes the name itself, whereas stat would follow a surviving link and report the
    // regular file behind it.
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::string text = readFile(file);
    // The order of the dumped hosts is not fixed, so either one is accepted.
    EXPECT_TRUE(text == "hostA\t10.1.1.8\nhostV6\tfe80::5\n" || text == "hostV6\tfe80::5\nhostA\t10.1.1.8\n") << text;

    // What was dumped loads back.
    freeRegHostsCache_();
    EXPECT_EQ(setLastModifiedTime4RegHostsCache(file.c_str()), 1);
    EXPECT_EQ(nameOf("10.1.1.8"), "hostA");
}

TEST_F(RegHostsTest, DumpWithoutPathOrDirectoryFails)
{
    EXPECT_EQ(dumpRegHostsCacheFile(), -1);
    // The first dump had no path at all. This one already names the new hosts directory in its log
    // line, so the earlier lack of a path was not remembered.
    init({.hostsDir = "/nonexistent/conf", .debugFlags = 0x4});
    putRegHostsCacheEntry_("hostA", "10.1.1.7");
    EXPECT_EQ(dumpRegHostsCacheFile(), -1);
    EXPECT_TRUE(logged("dumpRegHostsCacheFile: fopen(/nonexistent/conf/../reghostscache) failed, "));
}

// Reverse look-ups of the base instance with the switch on: the file answers what the
// resolver cannot, and a changed file makes the address resolve afresh.
TEST_F(RegHostsTest, ReverseLookupAnsweredFromTheFileWhenSwitchedOn)
{
    std::string hosts = dir + "/conf";
    writeFile(file, "hosta 10.1.1.7\n", 1000);
    init({.hostsDir = hosts.c_str(), .regHostsCache = "Y"});
    // The name found is looked up forward (unified: lower case) for its official name.
    fake.hosts["hosta"] = {"hosta", {"10.1.1.7"}};
    fake.hosts["real7"] = {"real7", {"10.1.1.7"}};
    sockaddr_in sin = ipv4("10.1.1.7");
    char buf[nsNameMax + 1];
    // The first miss finds an empty table; the cached failure runs the check, which loads.
    EXPECT_EQ(ns_getHostNameBySockaddr_(sa(sin), buf, sizeof buf), nullptr);
    EXPECT_EQ(ns_getLastError_(), -1);
    ASSERT_NE(ns_getHostNameBySockaddr_(sa(sin), buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "hosta");
    // Each of the two look-ups asked the resolver once and got nothing; the second was then
    // answered by the table loaded in between.
    EXPECT_EQ(fake.reverseCalls, 2);
    // Unchanged file: the cached name answers, the resolver is not asked.
    ASSERT_NE(ns_getHostNameBySockaddr_(sa(sin), buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "hosta");
    EXPECT_EQ(fake.reverseCalls, 2);
    // A newer file: resolved again, now by the resolver.
    fake.reverse["10.1.1.7"] = "real7";
    writeFile(file, "hosta 10.1.1.7\n", 1001);
    ASSERT_NE(ns_getHostNameBySockaddr_(sa(sin), buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "real7");
    EXPECT_EQ(fake.reverseCalls, 3);
}

TEST_F(RegHostsTest, ReverseLookupNeverReadsTheFileWhenSwitchedOff)
{
    std::string hosts = dir + "/conf";
    writeFile(file, "hostA 10.1.1.7\n", 1000);
    init({.hostsDir = hosts.c_str(), .debugFlags = 0x4});
    sockaddr_in sin = ipv4("10.1.1.7");
    char buf[nsNameMax + 1];
    // Each round must reach the resolver, hence the clock step at its end; otherwise the cached
    // failure would answer and the count would stay below 3.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ns_getHostNameBySockaddr_(sa(sin), buf, sizeof buf), nullptr);
        EXPECT_NE(ns_getLastError_(), -1);
        fake.clock += 30;  // past the negative lifetime
    }
    EXPECT_EQ(fake.reverseCalls, 3);
    EXPECT_FALSE(logged("setLastModifiedTime4RegHostsCache"));
    EXPECT_FALSE(logged("getNiFromRegHostsCacheFileBySockaddr"));
    // A direct search of the table confirms that nothing was loaded along the way.
    EXPECT_EQ(nameOf("10.1.1.7"), "-");
}

} // namespace
