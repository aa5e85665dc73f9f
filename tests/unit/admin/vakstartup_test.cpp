// The service controller's road of the start-up where no command reaches it or
// a path is at its bound: the slave batch daemon's op 11 against the fake
// controller, the plug-in's library path of at most 1023 characters, and the
// grid shell and plug-in that others could change, which are neither run nor
// loaded. The handlers are built into the zradmin program, so the test compiles
// their sources.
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

#include "nt/procman.h"
#include "tests/unit/grid/api/sc/scfake.h"
#include "tests/unit/nt/unsafeplaces.h"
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

// The shell runs as root: in a place others could change it is not started
// (-1, which the command reports as a shell it cannot run), and the reason is
// logged. The safe place runs it.
TEST(VakStartupShell, ShellThatOthersCouldChangeIsNotRun)
{
    testutil::TempDir tmp("zradmin-vaksh-");
    ASSERT_TRUE(tmp.ok());
    ASSERT_EQ(zr_openlog("zradmin", nullptr, 1, nullptr), 0);
    // The process manager marks the shell's end, as in zradmin.
    ASSERT_EQ(procManInit_(), 0);
    const std::string script = "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/ran\"\n";
    unsafeplaces::forEachPlace(tmp.path(), "vaksh", script, 0755, [&](auto& base, auto& shell, auto& reason) {
        const std::string ran = unsafeplaces::dirOf(shell) + "/ran";
        startupParams[SU_VAK_BINDIR].value = strdup(unsafeplaces::dirOf(shell).c_str());
        int rc = 0;
        const std::string err = stderrOf(base, [&] { rc = runVakshLogon(); });
        std::free(startupParams[SU_VAK_BINDIR].value);
        startupParams[SU_VAK_BINDIR].value = nullptr;
        if (reason.empty()) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(testutil::readFile(ran), "user logon\n");
            EXPECT_EQ(err.find("not run"), std::string::npos) << err;
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(::access(ran.c_str(), F_OK), 0) << "the shell ran";
            EXPECT_NE(err.find("runVakshLogon: " + shell + ": not run: " + reason + "\n"), std::string::npos) << err;
        }
    });
    EXPECT_EQ(procManShutdown_(), 0);
}

// The plug-in runs inside zradmin: in a place others could change it is not
// loaded (as a missing one, no credential to give), and the reason is logged.
// The safe place loads it.
TEST(VakStartupPlugin, PluginThatOthersCouldChangeIsNotLoaded)
{
    sctest::ScEnv env;
    env.writeConf("", "zrwalksec");
    ASSERT_EQ(zr_openlog("zradmin", nullptr, 1, nullptr), 0);
    const std::string bytes = unsafeplaces::testPluginBytes();
    ASSERT_FALSE(bytes.empty());
    unsafeplaces::forEachPlace(env.path(), "zrwalksec.so", bytes, 0644, [&](auto& base, auto& plugin, auto& reason) {
        ::setenv("VAK_LIBDIR", unsafeplaces::dirOf(plugin).c_str(), 1);
        const std::string err = stderrOf(base, [&] { EXPECT_EQ(loadSecPlugin(), 0); });
        if (reason.empty()) {
            EXPECT_EQ(secPluginLoaded, 1);
            EXPECT_NE(secPluginDefaultEntry_(), nullptr);
            EXPECT_TRUE(unsafeplaces::libraryLoaded(plugin));
            EXPECT_EQ(err.find("not loaded"), std::string::npos) << err;
        } else {
            EXPECT_EQ(secPluginLoaded, 0);
            EXPECT_EQ(secPluginDefaultEntry_(), nullptr);
            EXPECT_FALSE(unsafeplaces::libraryLoaded(plugin));
            EXPECT_NE(err.find("loadSecPlugin: " + plugin + ": not loaded: " + reason + "\n"), std::string::npos)
                << err;
        }
    });
    ::unsetenv("VAK_LIBDIR");
}

// The dynamic loader expands $ORIGIN, $LIB, $PLATFORM and ${...} in a path, so
// the walk of the name as written would pass a file other than the one loaded
// as root (here a replaceable plug-in in an open place): a VAK_LIBDIR holding
// one loads nothing (no credential to give) and the log names the path and why.
TEST(VakStartupPlugin, PluginPathTheLoaderWouldRewriteIsNotLoaded)
{
    sctest::ScEnv env;
    env.writeConf("", "zrwalksec");
    ASSERT_EQ(zr_openlog("zradmin", nullptr, 1, nullptr), 0);
    const std::string bytes = unsafeplaces::testPluginBytes();
    ASSERT_FALSE(bytes.empty());
    unsafeplaces::forEachTokenDir(env.path(), "zrwalksec.so", bytes, [&](auto& plugin, auto& expanded, auto& reason) {
        ::setenv("VAK_LIBDIR", unsafeplaces::dirOf(plugin).c_str(), 1);
        char* cred = nullptr;
        const std::string err = stderrOf(env.path(), [&] { EXPECT_EQ(getVakCredential(&cred), -1); });
        EXPECT_EQ(cred, nullptr);
        EXPECT_EQ(secPluginLoaded, 0);
        EXPECT_EQ(secPluginDefaultEntry_(), nullptr);
        EXPECT_FALSE(unsafeplaces::libraryLoaded(plugin));
        if (!expanded.empty()) {
            EXPECT_FALSE(unsafeplaces::libraryLoaded(expanded)) << expanded;
        }
        EXPECT_NE(err.find("loadSecPlugin: " + plugin + ": not loaded: " + reason + "\n"), std::string::npos) << err;
        std::free(cred);
    });
    ::unsetenv("VAK_LIBDIR");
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
