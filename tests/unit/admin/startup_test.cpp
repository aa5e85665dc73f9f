// The start-up commands' decisions that need no daemon: which hosts count as
// Windows NT hosts (types, resources and the directory's operating-system text),
// and when the service controller starts DOK. The handlers are built into the
// zradmin program, so the test compiles their sources.
#include "admin/startconf.cpp"
#include "admin/startup.cpp"
#include "admin/vakstartup.cpp"
#include "admin/framework.cpp"
#include "admin/pending.cpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/unit/testutil.h"

namespace {

struct NtHostCase {
    const char* type;                     // null: no type
    std::vector<const char*> resources;
    const char* name;                     // the host's name, a computer of the directory
    int want;
};

TEST(StartupHosts, WindowsNtHostsByTypeResourceAndDirectory)
{
    testutil::TempDir tmp{"startup"};
    ASSERT_TRUE(tmp.ok());
    ::setenv("ZORWIN_ROOT", tmp.path().c_str(), 1);
    std::ofstream(tmp.path() + "/accounts") << "computer hNT\ncomputer hW2k\ncomputer hBare\n";
    const std::string hosts = tmp.path() + "/hosts";
    ASSERT_EQ(::mkdir(hosts.c_str(), 0755), 0);
    for (const auto& [host, text] : {std::pair{"hNT", "Windows NT 5.0\n"}, std::pair{"hW2k", "Windows 2000\n"},
                                     std::pair{"hUnknown", "Windows NT\n"}}) {
        ASSERT_EQ(::mkdir((hosts + "/" + host).c_str(), 0755), 0);
        std::ofstream(hosts + "/" + host + "/operatingsystem") << text;
    }

    const NtHostCase cases[] = {
        {nullptr, {}, "h1", 1},
        {"", {}, "h1", 1},
        {"NTX86", {}, "h1", 1},
        {"nt4", {}, "h1", 1},
        {"N", {}, "h1", 0},
        {"LINUX", {"NT"}, "hNT", 0},  // a known type is never looked up
        {"!", {"cs", "nt"}, "h1", 1},
        {"!", {}, "hNT", 1},
        {"!", {}, "hW2k", 0},
        {"!", {}, "hBare", 0},        // a computer without the file
        {"!", {}, "hUnknown", 0},     // a file, but no computer of the directory
        {"!any", {}, "hNT", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type != nullptr ? c.type : "(none)") + " " + c.name);
        hostInfo host{};
        std::snprintf(host.hostName, sizeof host.hostName, "%s", c.name);
        std::string type = c.type != nullptr ? c.type : "";
        host.hostType = c.type != nullptr ? type.data() : nullptr;
        std::vector<char*> res;
        for (const char* r : c.resources)
            res.push_back(const_cast<char*>(r));
        host.nResources = static_cast<int32_t>(res.size());
        host.resources = res.empty() ? nullptr : res.data();
        EXPECT_EQ(isNTHost(&host), c.want);
    }
    EXPECT_EQ(isNTHost(nullptr), 0);
}

TEST(StartupHosts, ServiceControllerOnlyWithDaemonControlAndVakNotOff)
{
    struct Case {
        const char* enableVak;
        const char* daemonControl;
        int want;
    };
    const Case cases[] = {
        {nullptr, "Y", 1}, {"y", "y", 1},    {"Y", "Y", 1},     {"n", "Y", 0},      {"N", "y", 0},
        {nullptr, "N", 0}, {nullptr, nullptr, 0}, {"y", "yes", 0}, {"no", "Y", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.enableVak != nullptr ? c.enableVak : "(unset)") + " " +
                     (c.daemonControl != nullptr ? c.daemonControl : "(unset)"));
        startupParams[SU_ZOR_ENABLE_VAK].value = const_cast<char*>(c.enableVak);
        startupParams[SU_ZOR_VAK_DAEMON_CONTROL].value = const_cast<char*>(c.daemonControl);
        EXPECT_EQ(isVakDaemonControl(), c.want);
    }
    startupParams[SU_ZOR_ENABLE_VAK].value = nullptr;
    startupParams[SU_ZOR_VAK_DAEMON_CONTROL].value = nullptr;
}

// The start-up reads zor.conf again after the command's first configuration read,
// which already needs ZOR_CONFDIR and ZOR_SERVERDIR: a file changed in between (a
// command at the prompt) is what reaches these messages.
TEST(StartupConf, KeysMissingFromZorConfAreNamed)
{
    testutil::TempDir tmp{"startupconf"};
    ASSERT_TRUE(tmp.ok());
    const std::string dir = tmp.path();
    ::setenv("ZORWIN_ROOT", dir.c_str(), 1);
    ::setenv("ZOR_ENVDIR", dir.c_str(), 1);
    const std::string conf = dir + "/zor.conf";
    std::ofstream(conf) << "ZOR_ENABLE_VAK=N\nZOR_CONFDIR=" << dir << "\nZOR_SERVERDIR=" << dir << "\n";
    ASSERT_EQ(initenv_(nullptr, nullptr), 0);

    struct Case {
        const char* lines;
        const char* want;   // after the directory
    };
    const Case cases[] = {
        {"ZOR_SERVERDIR=/srv\n", "ZOR_CONFDIR not defined in %s/zor.conf\n"},
        {"ZOR_CONFDIR=/c\nZOR_LINK_PATH=/l\nZOR_BINDIR=/b\n", "ZOR_SERVERDIR not defined in %s/zor.conf or environment\n"},
        {"ZOR_CONFDIR=/c\nZOR_LINK_PATH=/l\nZOR_SERVERDIR=/s\n", "ZOR_BINDIR not defined in %s/zor.conf  or environment\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        std::ofstream(conf) << "ZOR_ENABLE_VAK=N\n" << c.lines;
        testing::internal::CaptureStderr();
        EXPECT_EQ(readStartupConf(0), -1);
        char want[512];
        std::snprintf(want, sizeof want, c.want, dir.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
    }
    // Values are read afresh: with the keys back the reading gets past them (to
    // the shared file, which is not there on this master candidate).
    std::ofstream(conf) << "ZOR_ENABLE_VAK=N\nZOR_CONFDIR=" << dir << "\nZOR_SERVERDIR=" << dir << "\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(readStartupConf(0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zr_readshared: Cannot open file\n");
    EXPECT_STREQ(startupParams[SU_ZOR_CONFDIR].value, dir.c_str());
    EXPECT_EQ(startupParams[SU_ZOR_LINK_PATH].value, nullptr);
}

}  // namespace
