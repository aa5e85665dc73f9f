// The service controller's road of the start-up where no command reaches it or
// a path is at its bound: the slave batch daemon's op 11 against the fake
// controller, and the plug-in's library path of at most 1023 characters. The
// handlers are built into the zradmin program, so the test compiles their
// sources.
#include "admin/startconf.cpp"
#include "admin/startup.cpp"
#include "admin/vakstartup.cpp"
#include "admin/framework.cpp"
#include "admin/pending.cpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/unit/grid/api/sc/scfake.h"
#include "tests/unit/testutil.h"

namespace {

// Standard error of `fn`, written to a file of the test directory.
template <typename Fn>
std::string stderrOf(const std::string& dir, Fn fn)
{
    const std::string path = dir + "/stderr.txt";
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    fn();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    return testutil::readFile(path);
}

// A directory of exactly `length` characters under `base` that holds the test
// plug-in.
std::string pluginDirOfLength(const std::string& base, size_t length)
{
    std::string dir = base;
    ::mkdir(dir.c_str(), 0755);
    while (dir.size() < length) {
        size_t n = std::min<size_t>(200, length - dir.size() - 1);
        if (length - dir.size() - 1 - n == 1)
            n -= 2;  // no last part of one character after its separator
        dir += "/" + std::string(n, 'p');
        ::mkdir(dir.c_str(), 0755);
    }
    EXPECT_EQ(::symlink((sctest::pluginDir + "/zrtestsec.so").c_str(), (dir + "/zrtestsec.so").c_str()), 0);
    return dir;
}

// The plug-in is loaded once per process: the long path first.
TEST(VakStartupPlugin, LibraryPathOfAtMost1023Characters)
{
    sctest::ScEnv env;
    env.writeConf();
    EXPECT_EQ(getVakCredential(nullptr), -1);

    // "<dir>/zrtestsec.so" of 1024 characters is not loaded (a cut path would
    // name another file), one of 1023 is.
    const std::string tooLong = pluginDirOfLength(env.path() + "/a", 1024 - 13);
    ASSERT_EQ(tooLong.size() + std::strlen("/zrtestsec.so"), 1024u);
    ::setenv("VAK_LIBDIR", tooLong.c_str(), 1);
    EXPECT_EQ(loadSecPlugin(), 0);
    EXPECT_EQ(secPluginLoaded, 0);
    EXPECT_EQ(secPluginDefaultEntry_(), nullptr);

    const std::string fits = pluginDirOfLength(env.path() + "/b", 1023 - 13);
    ::setenv("VAK_LIBDIR", fits.c_str(), 1);
    EXPECT_EQ(loadSecPlugin(), 0);
    EXPECT_EQ(secPluginLoaded, 1);
    ASSERT_NE(secPluginDefaultEntry_(), nullptr);
    EXPECT_STREQ(secPluginDefaultEntry_()->baseName, "zrtestsec.so");
    ::unsetenv("VAK_LIBDIR");

    // No credential saved: the plug-in has none to give, the slot stays.
    char* slot = nullptr;
    EXPECT_EQ(getVakCredential(&slot), -1);
    EXPECT_EQ(slot, nullptr);
}

TEST(VakStartupRoad, SlaveBatchDaemonHasItsServiceAndTexts)
{
    sctest::ScEnv env;
    env.writeConf();
    sudoersParams[ZOR_VAK_ADMIN_USER].value = strdup(sctest::kUser);
    sudoersParams[ZOR_VAK_ADMIN_PASSWD].value = strdup(sctest::kPassword);
    char word0[] = "dokstartup";
    char host[] = "localhost";
    char* argv[] = {word0, host, nullptr};

    struct Case {
        const char* services;
        int want;
        const char* err;
    };
    const Case cases[] = {
        {R"([{"name": "tovrak", "state": 2, "start_type": 0}])", 0,
         "VAK Service Controller is now starting the slave batch daemon on <localhost> ...... done\n"},
        {R"([{"name": "tovrak", "state": 3, "start_type": 1}])", -1,
         "ZOR_VAK_DAEMON_CONTROL is enabled in zor.conf, but <slave batch daemon> is not configured for "
         "AUTOMATIC startup in tovrak.xml\n"},
        {"[]", -1, "ZOR_VAK_DAEMON_CONTROL is enabled in zor.conf, but <slave batch daemon> is not configured as "
                   "VAK Service.\n"},
        {R"([{"name": "tovrak", "state": 7, "start_type": 0}])", -1,
         "ZOR_VAK_DAEMON_CONTROL is enabled in zor.conf, but <tovrak> service is not running. Current state: "
         "<FROZEN>\nRefer to vaksc and tovrak log files for troubleshooting information.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.services);
        sctest::FakeSc sc(env.path(), std::string(R"({"services": )") + c.services + "}");
        env.place("127.0.0.1", sc.port);
        int rc = 0;
        const std::string err = stderrOf(env.path(), [&] {
            zr::optind = 1;
            rc = startupThroughServiceController(2, argv, 11, 0);
        });
        EXPECT_EQ(rc, c.want);
        EXPECT_EQ(err, c.err);
        ASSERT_EQ(sc.requests(8).size(), 1u);
        EXPECT_NE(sc.requests(8)[0].find("\"name\": \"tovrak\""), std::string::npos);
        const auto starts = sc.requests(18);
        ASSERT_EQ(starts.size(), c.want == 0 ? 1u : 0u);
        if (!starts.empty()) {
            EXPECT_NE(starts[0].find("\"service\": \"tovrak\""), std::string::npos) << starts[0];
        }
    }
    std::free(sudoersParams[ZOR_VAK_ADMIN_USER].value);
    std::free(sudoersParams[ZOR_VAK_ADMIN_PASSWD].value);
    sudoersParams[ZOR_VAK_ADMIN_USER].value = nullptr;
    sudoersParams[ZOR_VAK_ADMIN_PASSWD].value = nullptr;
}

}  // namespace
