// The kernel logon against the fake kernel with the test plug-in (zrtestsec.so):
// the token exchange, credentials, renewal, logoff, re-logon, plug-in failures.
#include "grid/api/kernel/puxlogon.h"

#include <arpa/inet.h>
#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "grid/api/kernel/puxcall.h"
#include "grid/support/conf/vaklog.h"
#include "grid/support/net/sockchan.h"
#include "grid/support/plugin/secplugin.h"
#include "tests/plugins/zrtestsec.h"
#include "tests/unit/grid/fakekernel.h"
#include "tests/unit/nt/unsafeplaces.h"
#include "tests/unit/testutil.h"

namespace {

using kdtest::FakeKernel;
using kdtest::jsonField;

class KernelLogon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    void TearDown() override
    {
        pux_close(h);
        EXPECT_TRUE(fake.allRequestsWellFormed());
    }
    // Opens a connection to kda with the test plug-in configured (`plugin` empty:
    // none) and `conf` as its parameter text.
    void open(const std::string& conf = "", const std::string& plugin = "zrtestsec", const std::string& replies = "{}")
    {
        fake.masters.resize(1);
        fake.users = R"({"alice": "secret", "bob": "hunter2"})";
        fake.replies = replies;
        ASSERT_TRUE(fake.start());
        std::string more = "VAK_LIBDIR=" + kdtest::pluginDir + "\n";
        if (!plugin.empty()) {
            more += "VAK_SEC_PLUGIN=" + plugin + "\n";
        }
        if (!conf.empty()) {
            more += "VAK_SEC_CONF=\"" + conf + "\"\n";
        }
        fake.writeConf(more);
        h = pux_openconf(nullptr);
        ASSERT_NE(h, nullptr) << pux_errno;
    }
    int logon(const char* user, const char* password, char** cred = nullptr)
    {
        pux_errno = 0;
        return pux_logon(h, user, password, cred);
    }
    // A logon of alice, what the grid log wrote meanwhile (to standard error,
    // LOG_WARNING and above) in *logged.
    int logonLogged(std::string* logged)
    {
        testing::internal::CaptureStderr();
        logOpenByMask("kdtest", nullptr, 1, "LOG_WARNING");
        const int rc = logon("alice", "secret");
        logClose();
        *logged = testing::internal::GetCapturedStderr();
        return rc;
    }
    testutil::TempDir dir{"kdlogon"};
    FakeKernel fake{dir.path()};
    puxHandle* h = nullptr;
};

TEST_F(KernelLogon, TwoRoundExchangeThenSecondLogonAndLogoff)
{
    open("rounds=2");
    char* cred = nullptr;
    ASSERT_EQ(logon("alice", "secret", &cred), 0) << pux_errno;
    ASSERT_NE(cred, nullptr);
    EXPECT_EQ(std::string(cred).rfind("ZRSEC1CRED user=alice ", 0), 0u) << cred;
    EXPECT_NE(h->sec, nullptr);
    const auto steps = fake.requests(92);
    ASSERT_EQ(steps.size(), 2u);
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(jsonField(steps[i], "round"), std::to_string(i + 1));
        EXPECT_EQ(jsonField(steps[i], "proof"), "password");
        EXPECT_EQ(jsonField(steps[i], "user"), "alice");
        EXPECT_EQ(jsonField(steps[i], "lifetime"), "480");
    }
    EXPECT_EQ(fake.events("request", {"secret"}).size(), 0u) << "no credential in the log";

    EXPECT_EQ(logon("alice", "secret"), -1);
    EXPECT_EQ(pux_errno, 50);

    EXPECT_EQ(pux_logoff(h), 0);
    EXPECT_EQ(h->sec, nullptr);
    EXPECT_EQ(pux_logoff(h), 0);
    EXPECT_EQ(fake.requests(94).size(), 1u) << "an anonymous logoff sends nothing";

    // A second logon replaces the saved name and password.
    ASSERT_EQ(logon("bob", "hunter2"), 0) << pux_errno;
    EXPECT_STREQ(h->recovery->user, "bob");
    EXPECT_STREQ(h->recovery->password, "hunter2");
    free(cred);
}

// A request whose reply does not come within the read time-out (1 s) leaves
// the logged-on connection out of step, and the log-off that ends its
// session comes after it. Out of step only because the reply is owed, the
// connection still carries the log-off: the late reply is read and dropped
// first, within the log-off's own read time-out, and the kernel gets the
// log-off, through pux_logoff and through pux_close alike. It failed at once
// with 25 and the kernel never got it. A reply that never comes, or one cut
// part-way, leaves nothing the log-off can go out after: it fails, within the
// read time-out, and sends nothing.
TEST_F(KernelLogon, TheLogoffGoesOutAfterALateReplySlow)
{
    struct Case {
        const char* what;
        int op;
        bool viaClose;
        bool sent;
        double atMost;
    };
    const Case cases[] = {
        {"the reply 1.5 s late, then pux_logoff", 76, false, true, 1.2},
        {"the reply 1.5 s late, then pux_close", 78, true, true, 1.2},
        {"the reply never comes", 80, false, false, 1.5},
        {"the reply cut part-way", 82, false, false, 0.3},
    };
    open("", "zrtestsec", R"({"76": [{"delay": 1.5}], "78": [{"delay": 1.5}], "80": [{"no_reply": true}],
                              "82": [{"pause_at": 32, "pause_ms": 3000, "body": {"ints": [1, 2, 3]}}]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pux_close(h);
        h = pux_openconf(nullptr);
        ASSERT_NE(h, nullptr) << pux_errno;
        ASSERT_EQ(logon("alice", "secret"), 0) << pux_errno;
        const size_t before = fake.requests(94).size();
        // The request by hand from the wire layout: a header only.
        uint32_t words[7] = {htonl(6), htonl(static_cast<uint32_t>(c.op)), 0, 0, 0, 0, 0};
        msgHeader reply{};
        EXPECT_EQ(callpuxkd(h, reinterpret_cast<char*>(words), sizeof words, &reply, nullptr, c.op + 1), -1);
        EXPECT_EQ(pux_errno, 27);
        const auto t0 = std::chrono::steady_clock::now();
        if (c.viaClose) {
            pux_close(h);
            h = nullptr;
        } else {
            pux_errno = 0;
            EXPECT_EQ(pux_logoff(h), c.sent ? 0 : -1);
            if (!c.sent) {
                EXPECT_EQ(pux_errno, 25);
            }
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(took, c.atMost);
        if (!c.sent) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const auto logoffs = fake.waitRequests(before + (c.sent ? 1 : 0), 94);
        ASSERT_EQ(logoffs.size(), before + (c.sent ? 1 : 0)) << "the kernel did not get the log-off";
        if (c.sent) {
            EXPECT_EQ(jsonField(logoffs.back(), "user"), "alice");
        }
    }
}

// The kernel answers a request (76) only after four seconds of header-only
// messages that answer nothing (250), sent back to back so that whole ones
// always wait to be read. The reply is owed past the call's bound, and the
// log-off that ends the session reads and drops the messages before it: it
// ends at its own bound whatever keeps coming, the read time-out (1 s)
// through pux_logoff and through pux_close alike, and under a read time-out
// of 0 (the drop does not wait) the default bound (0.5 s here) from the first
// message it found begun. The log-off read message after message until the
// reply came, past three seconds, its bound looked at only when nothing
// waited.
TEST_F(KernelLogon, TheLogoffEndsAtItsBoundWhileTheKernelKeepsSendingSlow)
{
    struct shortBound {
        shortBound() { setChanZeroTimeoutBoundMs_(500); }
        ~shortBound() { setChanZeroTimeoutBoundMs_(0); }
    } bound;
    struct Case {
        const char* what;
        bool zero;
        bool viaClose;
        double atMost;
    };
    const Case cases[] = {
        {"read time-out 1 s, pux_logoff", false, false, 1.6},
        {"read time-out 1 s, pux_close", false, true, 1.6},
        {"read time-out 0, pux_logoff", true, false, 1.1},
    };
    open("", "zrtestsec", R"({"76": [{"flood": {"op": 250, "seconds": 4}}]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pux_close(h);
        h = pux_openconf(nullptr);
        ASSERT_NE(h, nullptr) << pux_errno;
        ASSERT_EQ(logon("alice", "secret"), 0) << pux_errno;
        // A log-on under a read time-out of 0 would need its replies there at
        // once: the connection takes 0 once logged on.
        if (c.zero) {
            h->conf->readTimeout = 0;
        }
        const size_t before = fake.requests(94).size();
        uint32_t words[7] = {htonl(6), htonl(76), 0, 0, 0, 0, 0};
        msgHeader reply{};
        EXPECT_EQ(callpuxkd(h, reinterpret_cast<char*>(words), sizeof words, &reply, nullptr, 77), -1);
        EXPECT_EQ(pux_errno, 27);
        EXPECT_EQ(h->broken, 1);
        // Under a read time-out of 0 the call fails before the first message
        // has come: let some arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto t0 = std::chrono::steady_clock::now();
        if (c.viaClose) {
            pux_close(h);
            h = nullptr;
        } else {
            pux_errno = 0;
            EXPECT_EQ(pux_logoff(h), -1);
            EXPECT_EQ(pux_errno, 25);
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(took, c.atMost);
        EXPECT_EQ(fake.requests(94).size(), before) << "a log-off went out on a connection out of step";
    }
}

TEST_F(KernelLogon, RefusedPasswordLeavesTheConnectionAnonymous)
{
    open();
    EXPECT_EQ(logon("alice", "wrong"), -1);
    EXPECT_EQ(pux_errno, 43);
    EXPECT_EQ(h->sec, nullptr);
    EXPECT_EQ(jsonField(fake.requests(92).at(0), "proof"), "bad");
}

TEST_F(KernelLogon, ErrorReplyDuringTheExchangeGives25)
{
    open("", "zrtestsec", R"({"92": [{"op": 110, "status": 19}]})");
    EXPECT_EQ(logon("alice", "secret"), -1);
    EXPECT_EQ(pux_errno, 25);
    EXPECT_EQ(h->sec, nullptr);
}

TEST_F(KernelLogon, ReplyStatusAndBadBodies)
{
    struct Case {
        const char* step;
        int err;
    };
    const Case cases[] = {
        {R"({"status": 12})", 12},
        {R"({"body": {"hex": ""}})", 13},
        {R"({"body": {"hex": "0000000f"}})", 3},
    };
    std::string steps;
    for (const auto& c : cases) {
        steps += std::string(steps.empty() ? "" : ", ") + c.step;
    }
    open("", "zrtestsec", R"({"92": [)" + steps + "]}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        EXPECT_EQ(logon("alice", "secret"), -1);
        EXPECT_EQ(pux_errno, c.err);
        EXPECT_EQ(h->sec, nullptr);
    }
}

TEST_F(KernelLogon, LifetimeIsCappedAndSent)
{
    open("rounds=1");
    EXPECT_EQ(pux_logonttl(h, "alice", "secret", nullptr, 0), -1);
    EXPECT_EQ(pux_errno, 1);
    EXPECT_EQ(pux_logonttl(nullptr, "alice", "secret", nullptr, 10), -1);
    EXPECT_EQ(pux_errno, 1);
    ASSERT_EQ(pux_logonttl(h, "alice", "secret", nullptr, 6000000), 0) << pux_errno;
    EXPECT_EQ(h->credLifetime, 5270400);
    EXPECT_EQ(jsonField(fake.requests(92).at(0), "lifetime"), "5270400");
    ASSERT_EQ(pux_logoff(h), 0);
    ASSERT_EQ(pux_logonttl(h, "alice", "secret", nullptr, 5270399), 0) << pux_errno;
    EXPECT_EQ(jsonField(fake.requests(92).at(1), "lifetime"), "5270399");
}

TEST_F(KernelLogon, RenewalTradesTheCredentialForANewOne)
{
    open("rounds=2");
    char* cred = nullptr;
    EXPECT_EQ(pux_renewcred(h, &cred), -1);
    EXPECT_EQ(pux_errno, 45);
    EXPECT_EQ(pux_renewcred(h, nullptr), -1);
    EXPECT_EQ(pux_errno, 1);
    ASSERT_EQ(logon("alice", "secret", &cred), 0) << pux_errno;
    secCtx* before = h->sec;
    std::string first = cred;
    ASSERT_EQ(pux_renewcred(h, &cred), 0) << pux_errno;
    ASSERT_NE(cred, nullptr);
    EXPECT_NE(h->sec, before);
    const auto steps = fake.requests(108);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(jsonField(steps[0], "proof"), "credential");
    EXPECT_EQ(jsonField(steps[0], "user"), "alice");
    h->recovering = 1;
    EXPECT_EQ(pux_renewcred(h, &cred), -1);
    EXPECT_EQ(pux_errno, 64);
    h->recovering = 0;
    free(cred);
}

TEST_F(KernelLogon, OfferedCredentialLogsOnWithoutAPassword)
{
    open("rounds=2");
    char* cred = nullptr;
    ASSERT_EQ(logon("alice", "secret", &cred), 0);
    ASSERT_EQ(pux_logoff(h), 0);
    ASSERT_EQ(logon(nullptr, nullptr, &cred), 0) << pux_errno;
    EXPECT_EQ(jsonField(fake.requests(92).at(2), "proof"), "credential");
    free(cred);
}

TEST_F(KernelLogon, ExpiredCredentialNeedsNameAndPassword)
{
    open("expired=1");
    char* cred = strdup("ZRSEC1CRED user=alice expires=1 proof=00");
    EXPECT_EQ(logon("alice", nullptr, &cred), -1);
    EXPECT_EQ(pux_errno, 66);
    EXPECT_TRUE(fake.requests(92).empty());
    EXPECT_STREQ(cred, "ZRSEC1CRED user=alice expires=1 proof=00") << "a failed logon leaves the text";
    ASSERT_EQ(logon("alice", "secret", &cred), 0) << pux_errno;
    EXPECT_EQ(jsonField(fake.requests(92).at(0), "proof"), "password");
    free(cred);
}

TEST_F(KernelLogon, ReLogonExchangesOnTheOwnedConnection)
{
    // The third logon step has an event in front of its reply: read and dropped.
    open("rounds=2", "zrtestsec", R"({"92": [{"handler": true}, {"handler": true},
        {"handler": true, "events": [{"op": 27, "body": {"grant": {"id": "A1"}}}]}, {"handler": true}]})");
    ASSERT_EQ(logon("alice", "secret"), 0);
    secCtx* before = h->sec;
    h->recovering = 1;
    EXPECT_EQ(reLogon(h), 0) << pux_errno;
    h->recovering = 0;
    EXPECT_NE(h->sec, before);
    EXPECT_EQ(fake.requests(92).size(), 4u);
    link_t* cur = nullptr;
    linkIterInit(h->events, &cur);
    EXPECT_EQ(linkIterNext(&cur), nullptr) << "nothing queued during the re-logon";
}

// The test plug-in refuses the first destroy of each context: a context that
// a re-logon or a renewal replaced stays with the connection until its free,
// never overwritten and lost.
TEST_F(KernelLogon, ReplacedContextsThePlugInKeepsGoWithTheConnection)
{
    open("rounds=1;destroyfail=5");
    char* cred = nullptr;
    ASSERT_EQ(logon("alice", "secret", &cred), 0) << pux_errno;
    auto statsFn = reinterpret_cast<int (*)(zrtestsecStats*)>(
        win::GetProcAddress(secPluginDefaultEntry_()->module, "zrtestsec_stats"));
    ASSERT_NE(statsFn, nullptr);
    auto live = [&] {
        zrtestsecStats st{};
        statsFn(&st);
        return st.liveContexts;
    };
    const int before = live();
    h->recovering = 1;
    ASSERT_EQ(reLogon(h), 0) << pux_errno;
    h->recovering = 0;
    ASSERT_EQ(pux_renewcred(h, &cred), 0) << pux_errno;
    free(cred);
    // Two replaced contexts are still alive (refused), and the current one.
    EXPECT_EQ(live(), before + 2);
    pux_close(h);
    h = nullptr;
    EXPECT_EQ(live(), before - 1) << "every context of the connection destroyed";
}

TEST_F(KernelLogon, ReLogonTellsAuthenticationFromTransport)
{
    open("rounds=1", "zrtestsec",
         R"({"92": [{"handler": true}, {"op": 93, "body": {"blob": "ZRSEC1 fail"}}, {"close": true}]})");
    ASSERT_EQ(logon("alice", "secret"), 0);
    // The kernel refuses the token: -2.
    h->recovering = 1;
    EXPECT_EQ(reLogon(h), -2);
    EXPECT_EQ(pux_errno, 43);
    // The kernel closes: -1.
    EXPECT_EQ(reLogon(h), -1);
    EXPECT_EQ(pux_errno, 26);
    h->recovering = 0;
}

TEST_F(KernelLogon, SecControlNeedsALogon)
{
    open("rounds=1");
    EXPECT_EQ(pux_seccontrol(h, 1), -1);
    EXPECT_EQ(pux_errno, 45);
    EXPECT_EQ(pux_seccontrol(nullptr, 1), -1);
    EXPECT_EQ(pux_errno, 1);
    ASSERT_EQ(logon("alice", "secret"), 0);
    EXPECT_EQ(pux_seccontrol(h, 1), 0);
}

TEST_F(KernelLogon, CleanupUnloadsThePluginAndFreesTheCache)
{
    open("rounds=1");
    ASSERT_EQ(logon("alice", "secret"), 0);
    ASSERT_NE(secPluginRegistryState_()->slots[0], nullptr);
    ASSERT_EQ(pux_logoff(h), 0);
    pux_close(h);
    h = nullptr;
    char cached[64];
    ASSERT_EQ(masterCacheLookup_("kda", fake.port(), cached, sizeof cached), 0);
    EXPECT_EQ(pux_libcleanup(), 0);
    EXPECT_EQ(secPluginRegistryState_()->slots[0], nullptr);
    EXPECT_EQ(masterCacheLookup_("kda", fake.port(), cached, sizeof cached), -1);
    // A later open and logon load both again.
    h = pux_openconf(nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(logon("alice", "secret"), 0) << pux_errno;
}

// Plug-in failures, each in its own process (the plug-in loads once per process).
TEST_F(KernelLogon, MissingPluginGives137)
{
    open("", "zrnosuchplugin");
    EXPECT_EQ(logon("alice", "secret"), -1);
    EXPECT_EQ(pux_errno, 137);
}

TEST_F(KernelLogon, PluginWithoutEntryPointGives49)
{
    open("", "zrtestnoinit");
    EXPECT_EQ(logon("alice", "secret"), -1);
    EXPECT_EQ(pux_errno, 49);
}

TEST_F(KernelLogon, RefusedFirstTokenIsRefinedByTheLastError)
{
    open("fail=1:10;lasterror=3");
    EXPECT_EQ(logon("alice", "secret"), -1);
    EXPECT_EQ(pux_errno, 67);
    EXPECT_TRUE(fake.requests(92).empty());
}

TEST_F(KernelLogon, AbsentBuiltInPluginStaysAnonymousWithAWarning)
{
    open("", "");
    ASSERT_EQ(pux_openlog("kdtest", dir.path().c_str(), LOG_MODE_FILE, "LOG_WARNING"), 0);
    EXPECT_EQ(logon("alice", "secret"), 0);
    EXPECT_EQ(h->sec, nullptr);
    EXPECT_TRUE(fake.requests(92).empty());
    logClose();
    std::string text;
    if (DIR* d = opendir(dir.path().c_str())) {
        while (dirent* e = readdir(d)) {
            if (strncmp(e->d_name, "kdtest.log", 10) == 0) {
                text += testutil::readFile(dir.path() + "/" + e->d_name);
            }
        }
        closedir(d);
    }
    EXPECT_NE(text.find("sec_vak_default not found"), std::string::npos) << text;
    EXPECT_NE(text.find(" WARN "), std::string::npos) << text;
}

// The plug-in under VAK_LIBDIR runs inside the caller, which may be root: in a
// place others could change it is not loaded, the logon fails as for a missing
// configured plug-in (137, nothing sent) and the reason is logged. The safe
// place loads it and logs on.
TEST_F(KernelLogon, PluginThatOthersCouldChangeIsNotLoaded)
{
    open("", "zrwalksec");
    const std::string bytes = unsafeplaces::testPluginBytes();
    ASSERT_FALSE(bytes.empty());
    unsafeplaces::forEachPlace(dir.path(), "zrwalksec.so", bytes, 0644, [&](auto&, auto& plugin, auto& reason) {
        setenv("VAK_LIBDIR", unsafeplaces::dirOf(plugin).c_str(), 1);
        std::string logged;
        const int rc = logonLogged(&logged);
        if (reason.empty()) {
            EXPECT_EQ(rc, 0) << pux_errno;
            EXPECT_NE(h->sec, nullptr);
            EXPECT_TRUE(unsafeplaces::libraryLoaded(plugin));
            EXPECT_FALSE(fake.requests(92).empty());
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(pux_errno, 137);
            EXPECT_EQ(h->sec, nullptr);
            EXPECT_FALSE(unsafeplaces::libraryLoaded(plugin));
            EXPECT_TRUE(fake.requests(92).empty());
            EXPECT_NE(logged.find("loadDefaultPlugin: " + plugin + ": not loaded: " + reason + "\n"),
                      std::string::npos)
                << logged;
        }
    });
    unsetenv("VAK_LIBDIR");
}

// A plug-in path that the logon must refuse: tried through VAK_LIBDIR naming
// its directory, and as the configured name itself (the first "<name>.so"
// try), it loads nothing (neither it nor `expanded`, where the loader would
// have gone), the logon fails as for a missing plug-in (137, nothing sent)
// and the log names the path and why.
class KernelLogonRefusal : public KernelLogon {
protected:
    void expectRefused(const std::string& plugin, const std::string& expanded, const std::string& reason)
    {
        const std::string stem = plugin.substr(0, plugin.size() - 3);
        for (bool byName : {false, true}) {
            SCOPED_TRACE(byName ? "VAK_SEC_PLUGIN the path" : "VAK_LIBDIR its directory");
            fake.writeConf("VAK_SEC_PLUGIN=" + (byName ? stem : std::string("zrwalksec")) + "\n");
            const std::string libdir = byName ? std::string(kdtest::pluginDir) : unsafeplaces::dirOf(plugin);
            setenv("VAK_LIBDIR", libdir.c_str(), 1);
            std::string logged;
            const int rc = logonLogged(&logged);
            unsetenv("VAK_LIBDIR");
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(pux_errno, 137);
            EXPECT_EQ(h->sec, nullptr);
            EXPECT_FALSE(unsafeplaces::libraryLoaded(plugin));
            if (!expanded.empty()) {
                EXPECT_FALSE(unsafeplaces::libraryLoaded(expanded)) << expanded;
            }
            EXPECT_TRUE(fake.requests(92).empty());
            EXPECT_NE(logged.find("loadDefaultPlugin: " + plugin + ": not loaded: " + reason + "\n"),
                      std::string::npos)
                << logged;
        }
    }
};

// The dynamic loader expands $ORIGIN, $LIB, $PLATFORM and ${...} in a path, so
// the walk of the name as written would pass a file other than the one loaded,
// here a replaceable plug-in in an open place: such a path is refused.
TEST_F(KernelLogonRefusal, PluginPathTheLoaderWouldRewriteIsRefusedAndLogged)
{
    open("", "zrwalksec");
    const std::string bytes = unsafeplaces::testPluginBytes();
    ASSERT_FALSE(bytes.empty());
    unsafeplaces::forEachTokenDir(dir.path(), "zrwalksec.so", bytes,
                                  [&](auto& plugin, auto& expanded, auto& reason) {
                                      expectRefused(plugin, expanded, reason);
                                  });
}

// A configured name that is a path to a place others could change is refused
// and logged on the first try as on the VAK_LIBDIR one.
TEST_F(KernelLogonRefusal, PluginNamedByAPathOthersCouldChangeIsRefusedAndLogged)
{
    open("", "zrwalksec");
    const std::string bytes = unsafeplaces::testPluginBytes();
    ASSERT_FALSE(bytes.empty());
    unsafeplaces::forEachPlace(dir.path(), "zrwalksec.so", bytes, 0644, [&](auto&, auto& plugin, auto& reason) {
        if (!reason.empty()) {
            expectRefused(plugin, "", reason);
        }
    });
}

// A plug-in path too long for its buffer is not loaded: cut short, "<dir>/<name>.so"
// names another file, here a library that the cut names exactly.
TEST_F(KernelLogon, PluginPathTooLongForItsBufferIsNotLoaded)
{
    const std::string name = "zrwalksecplug";
    const size_t kept = 9;  // the cut leaves "<dir>/zrwalksec", 1023 bytes
    std::string libdir = dir.path();
    ASSERT_LT(libdir.size() + 2, 1023 - 1 - kept);
    // Directories of at most 200 bytes' names, none of them empty.
    for (size_t left = 1023 - 1 - kept - libdir.size(); left > 0;) {
        size_t c = std::min<size_t>(left, 201);
        if (left - c == 1)
            --c;
        libdir += "/" + std::string(c - 1, 'd');
        ASSERT_EQ(::mkdir(libdir.c_str(), 0755), 0) << libdir.size();
        left -= c;
    }
    ASSERT_EQ(libdir.size() + 1 + kept, 1023u);
    const std::string cut = libdir + "/" + name.substr(0, kept);
    const std::string bytes = unsafeplaces::testPluginBytes();
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(testutil::writeFile(cut, bytes));
    open("", name);
    setenv("VAK_LIBDIR", libdir.c_str(), 1);
    EXPECT_EQ(logon("alice", "secret"), -1);
    EXPECT_EQ(pux_errno, 137);
    EXPECT_EQ(h->sec, nullptr);
    EXPECT_FALSE(unsafeplaces::libraryLoaded(cut));
    EXPECT_TRUE(fake.requests(92).empty());
    unsetenv("VAK_LIBDIR");
}

TEST(KernelLogonStatus, PluginStatusToErrno)
{
    const int cases[][2] = {{2, 66}, {3, 67}, {0, 43}, {5, 43}, {11, 43}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(secStatusToErrno(c[0]), c[1]);
    }
}

} // namespace
