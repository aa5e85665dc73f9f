// The service-controller client against the fake controller: locating,
// connecting (plain and SSL), the exchange, the logon through the test
// plug-in, the requests and the subscription, with what the fake received.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "grid/api/sc/scconn.h"
#include "grid/api/sc/screq.h"
#include "grid/support/conf/vaklog.h"
#include "grid/support/net/sockchan.h"
#include "tests/unit/grid/api/sc/scfake.h"
#include "tests/unit/grid/fakekernel.h"
#include "tests/unit/grid/tlsrelay.h"
#include "tests/unit/nt/unsafeplaces.h"
#include "tests/unit/pollfor.h"
#include "tests/unit/grid/xdrharness.h"

namespace {

using sctest::FakeSc;
using sctest::ScEnv;

char* s(const char* text) { return const_cast<char*>(text); }

// A service list of the fake: DOK started on hostA, with a MANUAL start.
const char kServices[] =
    "\"services\": [{\"name\": \"DOK\", \"state\": 3, \"start_type\": 1, \"args\": [\"-d\"],"
    " \"ext\": [[\"k\", \"v\", 9]], \"ext_names\": [\"n1\"], \"note\": \"svc note\","
    " \"instances\": [{\"host\": \"hostA\", \"state\": 2, \"id\": \"i-1\"}]},"
    " {\"name\": \"OTHER\", \"state\": 6}]";

struct ScClient : testing::Test {
    ScEnv env;
    void SetUp() override { ASSERT_EQ(netStartup(), 0); }
    // The fake with `config` (JSON members), vak.conf and the place of the fake.
    std::unique_ptr<FakeSc> start(const std::string& config, const std::string& extra = "",
                                  const std::string& plugin = "zrtestsec", const std::string& pluginConf = "")
    {
        auto fake = std::make_unique<FakeSc>(env.path(), "{" + config + "}");
        env.writeConf(extra, plugin, pluginConf);
        env.place("127.0.0.1", fake->port);
        return fake;
    }
    // vaksc_logon with the test user, what the grid log wrote meanwhile (to
    // standard error, LOG_WARNING and above) in *logged.
    vakscConn* logonLogged(std::string* logged)
    {
        testing::internal::CaptureStderr();
        logOpenByMask("sctest", nullptr, 1, "LOG_WARNING");
        vaksc_errno = 0;
        vakscConn* c = vaksc_logon(sctest::kUser, sctest::kPassword, nullptr);
        logClose();
        *logged = testing::internal::GetCapturedStderr();
        return c;
    }
    // The test PKI with certificates for `names`, in <dir>/pki; "" on failure.
    std::string makePki(const std::string& names)
    {
        const std::string pki = env.path() + "/pki";
        const std::string cmd =
            "mkdir -p " + pki + " && " + std::string(ZOR_BINARY_DIR) + "/zrtestpki " + pki + " " + names;
        return system(cmd.c_str()) == 0 ? pki : "";
    }
    // The test PKI, the fake's TLS member (", \"tls\": ...") in *fakeTls and
    // the client's SSL settings for vak.conf in *clientConf.
    bool makeTls(std::string* fakeTls, std::string* clientConf)
    {
        const std::string pki = makePki("vaksc.test");
        *fakeTls = ", \"tls\": {\"cert\": \"" + pki + "/vaksc.test.pem\", \"key\": \"" + pki + "/vaksc.test.key\"}";
        *clientConf = "VAK_TRANSPORT_SECURITY=ssl\nVAK_CLIENT_TS_PARAMS=\"SSL[CAFILE=" + pki +
                      "/ca.pem,SERVER_AUTH=vaksc{vaksc.test}]\"\n";
        return !pki.empty();
    }
    vakscCred cred{s(sctest::kUser), s(sctest::kPassword), nullptr};
    void TearDown() override { free(cred.token); }
};

TEST_F(ScClient, QueryDecodesEachReplyVersion)
{
    for (int version : {1, 2, 3, 6}) {
        SCOPED_TRACE(version);
        auto fake = start(std::string(kServices) + ", \"reply_version\": " + std::to_string(version));
        vakscServiceList out{};
        ASSERT_EQ(vaksc_queryservices(nullptr, &out), 0) << vaksc_errno;
        EXPECT_EQ(vaksc_errno, 0);
        ASSERT_EQ(out.count, 2);
        const vakscService& dok = out.services[0];
        EXPECT_STREQ(dok.def.name, "DOK");
        EXPECT_STREQ(vaksc_strstate(dok.state), "STARTED");
        EXPECT_STREQ(vaksc_strstate(out.services[1].state), "HANG");
        ASSERT_EQ(dok.instanceCount, 1);
        EXPECT_STREQ(dok.instances[0].b, "hostA");
        EXPECT_STREQ(dok.instances[0].c, "i-1");
        EXPECT_STREQ(vaksc_strstarttype(dok.start.startType), version >= 2 ? "MANUAL" : "AUTOMATIC");
        EXPECT_STREQ(dok.text, version >= 2 ? "svc note" : nullptr);
        EXPECT_EQ(dok.ext.nameCount, version >= 3 ? 1 : 0);
        vaksc_freeservices(&out);
        // A null name goes out as the empty text, without a logon.
        EXPECT_EQ(fake->requests(8, "\"name\": \"\"").size(), 1u);
        EXPECT_EQ(fake->requests(8, "\"logged_on\": false").size(), 1u);
        EXPECT_TRUE(fake->requests(12).empty());
    }
}

TEST_F(ScClient, QueryFailures)
{
    struct Case {
        const char* config;
        const char* extra;
        int want;
    };
    const Case cases[] = {
        {"\"query_status\": 6", "", 6},
        // The reply comes after the zero wait of VAK_READ_TIMEOUT=0.
        {"\"rules\": {\"8\": {\"delay\": 0.3}}", "VAK_READ_TIMEOUT=0\n", 11},
        {"\"rules\": {\"8\": {\"op\": 7}}", "", 10},
        // A header announcing more than a reply may hold: refused before allocating.
        {"\"rules\": {\"8\": {\"length\": 1073741824, \"send\": 28}}", "", 10},
        // The peer stops half-way through the body.
        {"\"rules\": {\"8\": {\"length\": 100, \"send\": 40}}", "", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        auto fake = start(std::string(kServices) + ", " + c.config, c.extra);
        vakscServiceList out{};
        EXPECT_EQ(vaksc_queryservices("DOK", &out), -1);
        EXPECT_EQ(vaksc_errno, c.want);
        EXPECT_EQ(out.services, nullptr);
    }
    vaksc_errno = 0;
    EXPECT_EQ(vaksc_queryservices("DOK", nullptr), -1);
    EXPECT_EQ(vaksc_errno, 1);
}

TEST_F(ScClient, ReadTimeoutSettings)
{
    struct Case {
        const char* line;
        int connect;
        int read;
    };
    const Case cases[] = {
        {"VAK_READ_TIMEOUT=-5\nVAK_CONNECT_TIMEOUT=-3\n", 5, 60},
        {"VAK_READ_TIMEOUT=0\nVAK_CONNECT_TIMEOUT=0\n", 0, 0},
        {"VAK_READ_TIMEOUT=7\n", 5, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        sctest::writeFile(env.path() + "/vak.conf", c.line);
        setenv("VAK_ENVDIR", env.path().c_str(), 1);
        ASSERT_EQ(scReadTimeouts(), 0);
        EXPECT_EQ(scConnectTimeout_(), c.connect);
        EXPECT_EQ(scReadTimeout_(), c.read);
    }
    // No vak.conf: -1, vaksc_errno untouched.
    setenv("VAK_ENVDIR", (env.path() + "/none").c_str(), 1);
    setenv("VAK_CONFDIR", (env.path() + "/none").c_str(), 1);
    setenv("SYSTEMROOT", (env.path() + "/none").c_str(), 1);
    vaksc_errno = 77;
    EXPECT_EQ(scReadTimeouts(), -1);
    EXPECT_EQ(vaksc_errno, 77);
    // ... but a request without its settings says why it failed, whatever the
    // error number was before.
    for (const int before : {0, 77}) {
        vaksc_errno = before;
        vakscServiceList out{};
        EXPECT_EQ(vaksc_queryservices("DOK", &out), -1);
        EXPECT_EQ(vaksc_errno, 12);
    }
}

// The kernel as the locator's seam sees it: its record's third text, or a failure.
std::string kernelText;
int kernelErr = 0;
int kernelCalls = 0;
int askKernel(char** text)
{
    ++kernelCalls;
    if (kernelErr != 0) {
        vaksc_errno = kernelErr;
        return -1;
    }
    *text = strdup(kernelText.c_str());
    return 0;
}

// A port with nothing listening on 127.0.0.1.
int deadPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

TEST(ScLocate, KernelRecordTexts)
{
    setScKernelAskFn_(askKernel);
    const std::string longest(1187, 'h');
    struct Case {
        std::string text;
        int rc;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"x=127.0.0.1:7100", 0, "127.0.0.1", 7100},
        {"vaksc=hostA.example:65535", 0, "hostA.example", 65535},
        // The ':' is looked for after the '='.
        {"a:b=hostB:5", 0, "hostB", 5},
        {"x=" + longest + ":1", 0, longest.c_str(), 1},
        {"x=" + longest + "h:1", -1, nullptr, 0},
        {"x=127.0.0.1", -1, nullptr, 0},
        {"x127.0.0.1:7100", -1, nullptr, 0},
        {"x=:7100", -1, nullptr, 0},
        {"x=h:0", -1, nullptr, 0},
        {"x=h:65536", -1, nullptr, 0},
        {"x=h:12ab", -1, nullptr, 0},
        {"x=h:p:1", -1, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        unsetenv("VAK_SC_HOST");
        unsetenv("VAK_SC_PORT");
        kernelText = c.text;
        char* host = nullptr;
        int port = 0;
        vaksc_errno = 0;
        ASSERT_EQ(scLocate(&host, &port, 0), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
            EXPECT_STREQ(getenv("VAK_SC_HOST"), c.host);
            EXPECT_EQ(getenv("VAK_SC_PORT"), std::to_string(c.port));
        } else {
            EXPECT_EQ(vaksc_errno, 8);
            EXPECT_EQ(getenv("VAK_SC_HOST"), nullptr);
        }
    }
    // The environment answers without the kernel unless the kernel is forced.
    setenv("VAK_SC_HOST", "hostC", 1);
    setenv("VAK_SC_PORT", "7200", 1);
    kernelText = "x=hostD:7300";
    kernelCalls = 0;
    char* host = nullptr;
    int port = 0;
    ASSERT_EQ(scLocate(&host, &port, 0), 0);
    EXPECT_STREQ(host, "hostC");
    EXPECT_EQ(port, 7200);
    EXPECT_EQ(kernelCalls, 0);
    ASSERT_EQ(scLocate(&host, &port, 1), 0);
    EXPECT_STREQ(host, "hostD");
    EXPECT_STREQ(getenv("VAK_SC_PORT"), "7300");
    EXPECT_EQ(kernelCalls, 1);
    // A port that is no whole decimal port counts as unset.
    setenv("VAK_SC_PORT", "72x", 1);
    ASSERT_EQ(scLocate(&host, &port, 0), 0);
    EXPECT_EQ(kernelCalls, 2);
    kernelErr = 12;
    EXPECT_EQ(scLocate(&host, &port, 1), -1);
    EXPECT_EQ(vaksc_errno, 12);
    kernelErr = 0;
    setScKernelAskFn_(nullptr);
}

TEST_F(ScClient, FailedConnectAsksTheKernelAgain)
{
    auto fake = start(kServices);
    setScKernelAskFn_(askKernel);
    kernelCalls = 0;
    // The environment's controller answers: the kernel is not asked.
    vakscServiceList out{};
    ASSERT_EQ(vaksc_queryservices("DOK", &out), 0) << vaksc_errno;
    vaksc_freeservices(&out);
    EXPECT_EQ(kernelCalls, 0);
    // It has gone: the kernel's answer replaces both variables.
    env.place("127.0.0.1", deadPort());
    kernelText = "sc=127.0.0.1:" + std::to_string(fake->port);
    ASSERT_EQ(vaksc_queryservices("DOK", &out), 0) << vaksc_errno;
    vaksc_freeservices(&out);
    EXPECT_EQ(kernelCalls, 1);
    EXPECT_STREQ(getenv("VAK_SC_HOST"), "127.0.0.1");
    EXPECT_EQ(getenv("VAK_SC_PORT"), std::to_string(fake->port));
    EXPECT_EQ(fake->requests(8).size(), 2u);
    // Relocation fails, or names a controller that does not answer either: 8.
    for (int err : {12, 0}) {
        SCOPED_TRACE(err);
        env.place("127.0.0.1", deadPort());
        kernelErr = err;
        kernelText = "sc=127.0.0.1:" + std::to_string(deadPort());
        EXPECT_EQ(vaksc_queryservices("DOK", &out), -1);
        EXPECT_EQ(vaksc_errno, 8);
    }
    kernelErr = 0;
    setScKernelAskFn_(nullptr);
}

// Reply 50 of the fake kernel naming one client, as the script's hex body.
std::string clientsHex(const std::string& third)
{
    gridxdr::Wire w;
    w.u32(1).frame([&](gridxdr::Wire& f) { f.str("VAK_SERVICE_CONTROLLER").str("svc").str(third); });
    std::string hex;
    char two[3];
    for (uint8_t b : w.bytes()) {
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// The kernel is asked only without a usable VAK_SC_HOST and VAK_SC_PORT; its
// record of the controller then names it.
TEST_F(ScClient, KernelNamesTheController)
{
    FakeSc sc(env.path(), std::string("{") + kServices + "}");
    kdtest::FakeKernel kd(env.path());
    // First the kernel's own answer from its client table, then a record by hand.
    kd.extra = "\"clients\": [[\"VAK_SERVICE_CONTROLLER\", \"svc\", \"x=127.0.0.1:" + std::to_string(sc.port) + "\"]]";
    kd.replies = "{\"49\": [{\"handler\": true}, {\"op\": 50, \"body\": {\"hex\": \"" + clientsHex("x=127.0.0.1") +
                 "\"}}]}";
    ASSERT_TRUE(kd.start());
    kd.writeConf("VAK_SEC_PLUGIN=zrtestsec\nVAK_LIBDIR=" + sctest::pluginDir + "\n");
    env.place("127.0.0.1", sc.port);
    vakscServiceList out{};
    ASSERT_EQ(vaksc_queryservices("DOK", &out), 0) << vaksc_errno;
    vaksc_freeservices(&out);
    EXPECT_TRUE(kd.requests(49).empty()) << "the kernel was asked";

    unsetenv("VAK_SC_HOST");
    unsetenv("VAK_SC_PORT");
    ASSERT_EQ(vaksc_queryservices("DOK", &out), 0) << vaksc_errno;
    vaksc_freeservices(&out);
    ASSERT_EQ(kd.requests(49).size(), 1u);
    EXPECT_EQ(kdtest::jsonField(kd.requests(49)[0], "name"), "VAK_SERVICE_CONTROLLER");
    EXPECT_STREQ(getenv("VAK_SC_HOST"), "127.0.0.1");
    EXPECT_EQ(getenv("VAK_SC_PORT"), std::to_string(sc.port));
    EXPECT_EQ(sc.requests(8).size(), 2u);

    // A record without ':' after its '=' names nothing.
    unsetenv("VAK_SC_HOST");
    unsetenv("VAK_SC_PORT");
    EXPECT_EQ(vaksc_queryservices("DOK", &out), -1);
    EXPECT_EQ(vaksc_errno, 8);
    EXPECT_EQ(kd.requests(49).size(), 2u);
    EXPECT_EQ(sc.requests(8).size(), 2u);

    // No kernel: 12.
    kd.stop();
    EXPECT_EQ(vaksc_queryservices("DOK", &out), -1);
    EXPECT_EQ(vaksc_errno, 12);
}

TEST_F(ScClient, UnresolvableHostFailsWithoutConnectingAnywhere)
{
    auto fake = start(kServices);
    env.place("no-such-host.invalid", fake->port);
    vakscServiceList out{};
    EXPECT_EQ(vaksc_queryservices("DOK", &out), -1);
    EXPECT_EQ(vaksc_errno, 8);
    // The fake numbers connections as it accepts them: a query made now is its
    // first when nothing connected before.
    env.place("127.0.0.1", fake->port);
    ASSERT_EQ(vaksc_queryservices("OTHER", &out), 0) << vaksc_errno;
    vaksc_freeservices(&out);
    const auto marker = fake->requests(8, "\"name\": \"OTHER\"");
    ASSERT_EQ(marker.size(), 1u);
    EXPECT_NE(marker[0].find("\"conn\": 1,"), std::string::npos) << "something connected to the loopback listener";
}

// The controller under TLS with a certificate of the test PKI; the client
// expects the name its SERVER_AUTH gives for the role "vaksc".
TEST_F(ScClient, SslChecksTheControllerName)
{
    const std::string pki = makePki("vaksc.test other.test");
    ASSERT_FALSE(pki.empty());
    struct Case {
        const char* cert;
        int rc;
        int err;
    };
    for (const Case& c : {Case{"vaksc.test", 0, 0}, Case{"other.test", -1, 32}}) {
        SCOPED_TRACE(c.cert);
        auto fake = start(std::string(kServices) + ", \"tls\": {\"cert\": \"" + pki + "/" + c.cert +
                              ".pem\", \"key\": \"" + pki + "/" + c.cert + ".key\"}",
                          "VAK_TRANSPORT_SECURITY=ssl\nVAK_CLIENT_TS_PARAMS=\"SSL[CAFILE=" + pki +
                              "/ca.pem,SERVER_AUTH=vaksc{vaksc.test}]\"\n");
        vakscServiceList out{};
        EXPECT_EQ(vaksc_queryservices("DOK", &out), c.rc);
        EXPECT_EQ(vaksc_errno, c.err);
        EXPECT_EQ(out.count, c.rc == 0 ? 1 : 0);
        vaksc_freeservices(&out);
        EXPECT_EQ(fake->requests(8).size(), c.rc == 0 ? 1u : 0u);
    }
}

// A controller that drips its reply (one byte every 0.3 s) or, under SSL,
// sends part of a TLS record and stops: the exchange ends with 11 within about
// the read time-out of 1 s, whatever length the header announces (with a wait
// of its own for each byte, the header alone took 8.4 s).
TEST_F(ScClient, SlowControllerEndsWithinTheReadTimeout)
{
    std::string tls, sslConf;
    ASSERT_TRUE(makeTls(&tls, &sslConf));
    struct Case {
        const char* what;
        std::string config;
        std::string extra;
    };
    const Case cases[] = {
        {"drip, the whole reply", "\"rules\": {\"8\": {\"drip_ms\": 300}}", ""},
        {"drip, 40 bytes announced", "\"rules\": {\"8\": {\"drip_ms\": 300, \"length\": 40}}", ""},
        {"drip, 4096 bytes announced", "\"rules\": {\"8\": {\"drip_ms\": 300, \"length\": 4096}}", ""},
        {"drip under SSL", "\"rules\": {\"8\": {\"drip_ms\": 300}}" + tls, sslConf},
        {"part of a TLS record", "\"rules\": {\"8\": {\"tls_partial\": 15}}" + tls, sslConf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fake = start(std::string(kServices) + ", " + c.config, "VAK_READ_TIMEOUT=1\n" + c.extra);
        vakscServiceList out{};
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(vaksc_queryservices("DOK", &out), -1);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(vaksc_errno, 11);
        EXPECT_LT(took, 5.0);
        vaksc_freeservices(&out);
        EXPECT_EQ(fake->requests(8).size(), 1u);
    }
}

TEST_F(ScClient, LogonExchangeAndLogoff)
{
    auto fake = start("");
    vakscConn* c = vaksc_logon(sctest::kUser, sctest::kPassword, &cred.token);
    ASSERT_NE(c, nullptr) << vaksc_errno;
    EXPECT_NE(c->sec, nullptr);
    // Two rounds, both proofs accepted by the fake, on one connection.
    EXPECT_EQ(fake->requests(12, "\"token_ok\": true").size(), 2u);
    EXPECT_EQ(fake->requests(12, "\"conn\": 1,").size(), 2u);
    ASSERT_NE(cred.token, nullptr);
    EXPECT_EQ(std::string(cred.token).rfind("ZRSEC1CRED user=admin ", 0), 0u);
    // The password is nowhere in what the fake received or logged.
    EXPECT_EQ(sctest::readFile(fake->log).find(sctest::kPassword), std::string::npos);
    EXPECT_EQ(vaksc_logoff(c), 0);
    EXPECT_EQ(c->sec, nullptr);
    EXPECT_EQ(fake->requests(14, "\"user\": \"admin\"").size(), 1u);
    // A second logoff sends nothing.
    EXPECT_EQ(vaksc_logoff(c), 0);
    EXPECT_EQ(fake->requests(14).size(), 1u);
    vaksc_close(c);
    vaksc_close(nullptr);
}

TEST_F(ScClient, LogoffWithoutLogonSendsNothing)
{
    auto fake = start("");
    vakscConn* c = scConnect();
    ASSERT_NE(c, nullptr) << vaksc_errno;
    EXPECT_EQ(vaksc_logoff(c), 0);
    vaksc_close(c);
    EXPECT_EQ(vaksc_logoff(nullptr), 0);
    fake->waitEvents("close", 1);
    EXPECT_TRUE(fake->requests(14).empty());
}

TEST_F(ScClient, LogonRefusals)
{
    struct Case {
        const char* config;
        const char* user;
        const char* password;
        int want;
    };
    const Case cases[] = {
        {"\"logon_status\": 13", sctest::kUser, sctest::kPassword, 13},
        {"\"logon_status\": 17", sctest::kUser, sctest::kPassword, 17},
        {"\"logon_status\": 20", sctest::kUser, sctest::kPassword, 20},
        {"\"logon_status\": 21", sctest::kUser, sctest::kPassword, 21},
        // A wrong password: the fake answers "ZRSEC1 fail", the plug-in fails.
        {"", sctest::kUser, "wrong", 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config) + " " + c.password);
        auto fake = start(c.config);
        char* token = nullptr;
        EXPECT_EQ(vaksc_logon(c.user, c.password, &token), nullptr);
        EXPECT_EQ(vaksc_errno, c.want);
        EXPECT_EQ(token, nullptr);
        EXPECT_EQ(fake->requests(12).size(), 1u);
        EXPECT_EQ(fake->waitEvents("close", 1).size(), 1u) << "the connection stayed open";
    }
}

TEST_F(ScClient, ExpiredSavedTokenWithoutPasswordSendsNoLogon)
{
    auto fake = start("", "", "zrtestsec", "expired=1");
    char* token = strdup("ZRSEC1CRED user=admin expires=99999999999 proof=00");
    EXPECT_EQ(vaksc_logon(sctest::kUser, nullptr, &token), nullptr);
    EXPECT_EQ(vaksc_errno, 17);
    free(token);
    fake->waitEvents("close", 1);
    EXPECT_TRUE(fake->requests(12).empty());
}

TEST_F(ScClient, MissingPlugins)
{
    {
        // The built-in default is missing: a connection that is not logged on.
        auto fake = start("", "", "");
        testing::internal::CaptureStderr();
        logOpenByMask("sctest", nullptr, 1, "LOG_WARNING");
        vakscConn* c = vaksc_logon(sctest::kUser, sctest::kPassword, &cred.token);
        logClose();
        const std::string logged = testing::internal::GetCapturedStderr();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->sec, nullptr);
        EXPECT_EQ(vakscPluginLoaded_(), 0);
        EXPECT_NE(logged.find("sec_vak_default"), std::string::npos) << logged;
        vaksc_close(c);
        // A control then goes out anonymously and the controller refuses it.
        const vakscControl ctl{s("hostA"), s("DOK"), nullptr, kVakscCtlStart};
        EXPECT_EQ(vaksc_controlinstance(&ctl, &cred), -1);
        EXPECT_EQ(vaksc_errno, 15);
        EXPECT_EQ(fake->requests(18, "\"logged_on\": false").size(), 1u);
        EXPECT_TRUE(fake->requests(12).empty());
    }
    {
        auto fake = start("", "", "zrnosuchplugin");
        EXPECT_EQ(vaksc_logon(sctest::kUser, sctest::kPassword, &cred.token), nullptr);
        EXPECT_EQ(vaksc_errno, 16);
    }
}

// The plug-in under VAK_LIBDIR runs inside the caller, which may be root: in a
// place others could change it is not loaded, the logon fails as for a missing
// configured plug-in (16, nothing sent) and the reason is logged. The safe
// place loads it and logs on.
TEST_F(ScClient, PluginThatOthersCouldChangeIsNotLoaded)
{
    auto fake = start("", "", "zrwalksec");
    const std::string bytes = unsafeplaces::testPluginBytes();
    ASSERT_FALSE(bytes.empty());
    unsafeplaces::forEachPlace(env.path(), "zrwalksec.so", bytes, 0644, [&](auto&, auto& plugin, auto& reason) {
        setenv("VAK_LIBDIR", unsafeplaces::dirOf(plugin).c_str(), 1);
        std::string logged;
        vakscConn* c = logonLogged(&logged);
        if (reason.empty()) {
            ASSERT_NE(c, nullptr) << vaksc_errno;
            EXPECT_NE(c->sec, nullptr);
            EXPECT_EQ(vakscPluginLoaded_(), 1);
            EXPECT_TRUE(unsafeplaces::libraryLoaded(plugin));
            EXPECT_FALSE(fake->requests(12).empty());
            vaksc_logoff(c);
            vaksc_close(c);
        } else {
            EXPECT_EQ(c, nullptr);
            EXPECT_EQ(vaksc_errno, 16);
            EXPECT_EQ(vakscPluginLoaded_(), 0);
            EXPECT_FALSE(unsafeplaces::libraryLoaded(plugin));
            EXPECT_TRUE(fake->requests(12).empty());
            EXPECT_NE(logged.find("vaksc_logon: " + plugin + ": not loaded: " + reason + "\n"), std::string::npos)
                << logged;
        }
    });
    unsetenv("VAK_LIBDIR");
}

// A plug-in path that the logon must refuse: tried through VAK_LIBDIR naming
// its directory, and as the configured name itself (the first "<name>.so"
// try), it loads nothing (neither it nor `expanded`, where the loader would
// have gone), the logon fails as for a missing plug-in (16, nothing sent) and
// the log names the path and why.
struct ScClientRefusal : ScClient {
    void expectRefused(const FakeSc& fake, const std::string& plugin, const std::string& expanded,
                       const std::string& reason)
    {
        const std::string stem = plugin.substr(0, plugin.size() - 3);
        for (bool byName : {false, true}) {
            SCOPED_TRACE(byName ? "VAK_SEC_PLUGIN the path" : "VAK_LIBDIR its directory");
            env.writeConf("", byName ? stem : std::string("zrwalksec"));
            if (!byName) {
                setenv("VAK_LIBDIR", unsafeplaces::dirOf(plugin).c_str(), 1);
            }
            std::string logged;
            vakscConn* c = logonLogged(&logged);
            unsetenv("VAK_LIBDIR");
            EXPECT_EQ(c, nullptr);
            EXPECT_EQ(vaksc_errno, 16);
            EXPECT_EQ(vakscPluginLoaded_(), 0);
            EXPECT_FALSE(unsafeplaces::libraryLoaded(plugin));
            if (!expanded.empty()) {
                EXPECT_FALSE(unsafeplaces::libraryLoaded(expanded)) << expanded;
            }
            EXPECT_TRUE(fake.requests(12).empty());
            EXPECT_NE(logged.find("vaksc_logon: " + plugin + ": not loaded: " + reason + "\n"), std::string::npos)
                << logged;
            if (c != nullptr) {
                vaksc_close(c);
            }
        }
    }
};

// The dynamic loader expands $ORIGIN, $LIB, $PLATFORM and ${...} in a path, so
// the walk of the name as written would pass a file other than the one loaded,
// here a replaceable plug-in in an open place: such a path is refused.
TEST_F(ScClientRefusal, PluginPathTheLoaderWouldRewriteIsRefusedAndLogged)
{
    auto fake = start("", "", "zrwalksec");
    const std::string bytes = unsafeplaces::testPluginBytes();
    ASSERT_FALSE(bytes.empty());
    unsafeplaces::forEachTokenDir(env.path(), "zrwalksec.so", bytes, [&](auto& plugin, auto& expanded, auto& reason) {
        expectRefused(*fake, plugin, expanded, reason);
    });
}

// A configured name that is a path to a place others could change is refused
// and logged on the first try as on the VAK_LIBDIR one.
TEST_F(ScClientRefusal, PluginNamedByAPathOthersCouldChangeIsRefusedAndLogged)
{
    auto fake = start("", "", "zrwalksec");
    const std::string bytes = unsafeplaces::testPluginBytes();
    ASSERT_FALSE(bytes.empty());
    unsafeplaces::forEachPlace(env.path(), "zrwalksec.so", bytes, 0644, [&](auto&, auto& plugin, auto& reason) {
        if (!reason.empty()) {
            expectRefused(*fake, plugin, "", reason);
        }
    });
}

// Controls: the kind the fake decoded, or the error before or after a logon.
TEST_F(ScClient, ControlKinds)
{
    struct Case {
        vakscControl ctl;
        int rc;
        int err;
        const char* received;  // what the fake decoded, or null for no request 18
    };
    const Case cases[] = {
        {{s("hostA"), s("DOK"), nullptr, kVakscCtlStart}, 0, 0,
         "\"body\": {\"flags\": 2, \"host\": \"hostA\", \"kind\": 4, \"service\": \"DOK\"}"},
        {{nullptr, s("DOK"), s("i-1"), kVakscCtlFlag4}, 0, 0,
         "\"body\": {\"flags\": 4, \"instance\": \"i-1\", \"kind\": 3, \"service\": \"DOK\"}"},
        {{s("hostA"), s(""), nullptr, 0}, 0, 0, "\"body\": {\"flags\": 0, \"host\": \"hostA\", \"kind\": 0}"},
        {{s(""), s("DOK"), nullptr, kVakscCtlFlag1}, 0, 0, "\"body\": {\"kind\": 2, \"service\": \"DOK\"}"},
        {{s("hostA"), s("DOK"), nullptr, 0}, 0, 0,
         "\"body\": {\"flags\": 0, \"host\": \"hostA\", \"kind\": 1, \"service\": \"DOK\"}"},
        {{s("hostA"), s("DOK"), nullptr, kVakscCtlFlag4}, -1, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ctl.host != nullptr ? c.ctl.host : "-") + "/" + c.ctl.service + "/" +
                     std::to_string(c.ctl.flags));
        auto fake = start("");
        EXPECT_EQ(vaksc_controlinstance(&c.ctl, &cred), c.rc);
        EXPECT_EQ(vaksc_errno, c.err);
        EXPECT_EQ(fake->requests(12).size(), 2u) << "no logon first";
        if (c.received != nullptr) {
            EXPECT_EQ(fake->requests(18, c.received).size(), 1u) << sctest::readFile(fake->log);
            EXPECT_EQ(fake->requests(18, "\"logged_on\": true").size(), 1u);
        } else {
            EXPECT_TRUE(fake->requests(18).empty());
        }
        // Logged off and closed either way.
        EXPECT_EQ(fake->requests(14).size(), 1u);
        EXPECT_EQ(fake->waitEvents("close", 1).size(), 1u);
    }
}

TEST_F(ScClient, ControlRefusedBeforeOrByTheController)
{
    {
        // Two flags: refused before anything connects.
        auto fake = start("");
        const vakscControl ctl{s("hostA"), s("DOK"), nullptr, kVakscCtlFlag1 | kVakscCtlStart};
        EXPECT_EQ(vaksc_controlinstance(&ctl, &cred), -1);
        EXPECT_EQ(vaksc_errno, 28);
        EXPECT_EQ(vaksc_controlinstance(nullptr, &cred), -1);
        EXPECT_EQ(vaksc_errno, 1);
        // A query made now is the fake's first connection when nothing connected before.
        vakscServiceList out{};
        ASSERT_EQ(vaksc_queryservices(nullptr, &out), 0) << vaksc_errno;
        vaksc_freeservices(&out);
        EXPECT_EQ(fake->requests(8, "\"conn\": 1,").size(), 1u) << "the refused control connected";
    }
    {
        // Neither host nor service.
        auto fake = start("");
        const vakscControl ctl{nullptr, s(""), s("i-1"), 0};
        testing::internal::CaptureStderr();
        logOpenByMask("sctest", nullptr, 1, "LOG_WARNING");
        EXPECT_EQ(vaksc_controlinstance(&ctl, &cred), -1);
        logClose();
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(vaksc_errno, 1);
        EXPECT_NE(logged.find("vaksc_controlinstance: not supported yet"), std::string::npos) << logged;
        EXPECT_TRUE(fake->requests(18).empty());
    }
    {
        // The controller's own refusal.
        auto fake = start("\"control_status\": 30");
        const vakscControl ctl{s("hostA"), s("DOK"), nullptr, kVakscCtlStart};
        EXPECT_EQ(vaksc_controlinstance(&ctl, &cred), -1);
        EXPECT_EQ(vaksc_errno, 30);
        EXPECT_EQ(fake->requests(14).size(), 1u);
    }
}

TEST_F(ScClient, StringRequests)
{
    struct Case {
        int (*fn)(const char*, vakscCred*);
        int op;
    };
    const Case cases[] = {{vakscReq0_, 0},   {vakscReq2_, 2},   {vakscReq4_, 4},  {vakscReq6_, 6},
                          {vakscReq22_, 22}, {vakscReq28_, 28}, {vakscReq30_, 30}};
    auto fake = start("\"request_status\": {\"28\": 5}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const std::string text = "text-" + std::to_string(c.op);
        EXPECT_EQ(c.fn(text.c_str(), &cred), c.op == 28 ? -1 : 0);
        EXPECT_EQ(vaksc_errno, c.op == 28 ? 5 : 0);
        EXPECT_EQ(fake->requests(c.op, "\"text\": \"" + text + "\"").size(), 1u);
        EXPECT_EQ(fake->requests(c.op, "\"user\": \"admin\"").size(), 1u);
    }
    // Each on a connection of its own, logged off after.
    EXPECT_EQ(fake->requests(14).size(), 7u);
    EXPECT_EQ(vakscReq0_(nullptr, &cred), -1);
    EXPECT_EQ(vaksc_errno, 1);
    EXPECT_EQ(vakscReq0_("x", nullptr), -1);
    EXPECT_EQ(vaksc_errno, 1);
}

TEST_F(ScClient, RecordRequests)
{
    auto fake = start("");
    vakscTarget t1{s("p1"), s("q1"), s("r1"), 5};
    vakscTarget* items[] = {&t1};
    const vakscTargetList list{3, 1, 1, items};
    EXPECT_EQ(vakscReq24_(&list, &cred), 0) << vaksc_errno;
    EXPECT_EQ(fake->requests(24, "\"items\": [{\"n\": 5, \"p\": \"p1\", \"q\": \"q1\"}]").size(), 1u);
    const vakscTargetList empty{3, 0, 1, nullptr};
    EXPECT_EQ(vakscReq24_(&empty, &cred), -1);
    EXPECT_EQ(vaksc_errno, 1);

    char* names[] = {s("n1"), s("n2")};
    const vakscNameList nl{s("grp"), 4, 2, names};
    EXPECT_EQ(vakscReq32_(&nl, &cred), 0) << vaksc_errno;
    EXPECT_EQ(fake->requests(32, "\"names\": [\"n1\", \"n2\"]").size(), 1u);

    // Request 26 goes out without a logon; a record the check refuses does not go.
    const vakscQuery26 q{1, s("b"), nullptr, 0, nullptr, s("f")};
    vakscDetailList out{};
    EXPECT_EQ(vakscReq26_(&q, 9, &out), 0) << vaksc_errno;
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(fake->requests(26, "\"value\": 9").size(), 1u);
    EXPECT_EQ(fake->requests(26, "\"logged_on\": false").size(), 1u);
    const vakscQuery26 bad{1, s("b"), s("c"), 1, nullptr, nullptr};
    EXPECT_EQ(vakscReq26_(&bad, 9, &out), -1);
    EXPECT_EQ(vaksc_errno, 1);
    EXPECT_EQ(fake->requests(26).size(), 1u);
    EXPECT_EQ(fake->requests(12).size(), 4u);  // two logons of two rounds
}

std::atomic<int> seen20{0};
std::atomic<int> seen21{0};
std::string host20;
void on20(vakscEvent20* ev)
{
    host20 = ev->d != nullptr ? ev->d : "";
    ++seen20;
}
void on21(vakscEvent21* ev)
{
    if (ev->e == 5 && ev->c != nullptr && strcmp(ev->c, "inst-1") == 0)
        ++seen21;
}

TEST_F(ScClient, SubscriptionDeliversNotificationsAndStops)
{
    auto fake = start("\"notifications\": [{\"op\": 20, \"host\": \"hostB\"}, {\"op\": 99}, {\"op\": 21}]");
    const vakscNotifyCallbacks cb{on20, on21};
    vakscConn* c = vaksc_subscribe(&cb);
    ASSERT_NE(c, nullptr) << vaksc_errno;
    EXPECT_EQ(vaksc_errno, 0);
    for (int i = 0; i < 150 && seen21.load() == 0; i++)
        usleep(20000);
    EXPECT_EQ(seen20.load(), 1);
    EXPECT_EQ(host20, "hostB");
    EXPECT_EQ(seen21.load(), 1) << "the unknown notification stopped the thread";
    EXPECT_EQ(vakscNotifyEnded_(c), 0);
    const auto t0 = std::chrono::steady_clock::now();
    vaksc_unsubscribe(c);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
    EXPECT_TRUE(fake->requests(12).empty());
    EXPECT_EQ(fake->requests(16).size(), 1u);
    vaksc_unsubscribe(nullptr);
    EXPECT_EQ(vakscNotifyEnded_(nullptr), 0);
    EXPECT_EQ(vaksc_subscribe(nullptr), nullptr);
    EXPECT_EQ(vaksc_errno, 1);
}

TEST_F(ScClient, NotificationThreadEndsWhenTheControllerGoes)
{
    auto fake = start("\"notifications\": [{\"op\": 20}]");
    const vakscNotifyCallbacks cb{on20, nullptr};
    vakscConn* c = vaksc_subscribe(&cb);
    ASSERT_NE(c, nullptr) << vaksc_errno;
    // The caller's own error number: the thread's failed read must not touch it.
    vaksc_errno = 77;
    fake.reset();
    int ended = 0;
    for (int i = 0; i < 200 && ended == 0; i++) {
        ended = vakscNotifyEnded_(c);
        usleep(20000);
    }
    EXPECT_EQ(ended, -1);
    EXPECT_EQ(vaksc_errno, 77);
    vaksc_unsubscribe(c);
}

// A notification cut inside a TLS record that never completes: part of a
// record is no notification, so the thread waits for its rest on the socket,
// without the connection's lock, for the default bound of a record's rest (set
// to 2.5 s here; 60 s otherwise) from when it first saw the part, and past
// that ends (the stream is out of step), leaving vaksc_errno alone;
// unsubscribing then waits for nothing. It reads no message meanwhile, so the
// read time-out (1 s) does not end it earlier.
TEST_F(ScClient, NotificationCutInsideATlsRecord)
{
    const std::string pki = makePki("vaksc.test");
    ASSERT_FALSE(pki.empty());
    auto fake = start("\"notifications\": [{\"op\": 20, \"tls_partial\": 15}], \"tls\": {\"cert\": \"" + pki +
                          "/vaksc.test.pem\", \"key\": \"" + pki + "/vaksc.test.key\"}",
                      "VAK_READ_TIMEOUT=1\nVAK_TRANSPORT_SECURITY=ssl\nVAK_CLIENT_TS_PARAMS=\"SSL[CAFILE=" + pki +
                          "/ca.pem,SERVER_AUTH=vaksc{vaksc.test}]\"\n");
    setChanZeroTimeoutBoundMs_(2500);
    const vakscNotifyCallbacks cb{on20, nullptr};
    vakscConn* c = vaksc_subscribe(&cb);
    ASSERT_NE(c, nullptr) << vaksc_errno;
    vaksc_errno = 77;
    EXPECT_EQ(fake->waitEvents("notify", 1).size(), 1u);
    const auto sent = std::chrono::steady_clock::now();
    int ended = 0;
    for (int i = 0; i < 300 && ended == 0; i++) {
        ended = vakscNotifyEnded_(c);
        usleep(20000);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    setChanZeroTimeoutBoundMs_(0);
    EXPECT_EQ(ended, -1) << "the thread still waits for the rest of the record";
    EXPECT_GE(took, 2.0) << "the thread ended before the bound of the record's rest";
    EXPECT_EQ(vaksc_errno, 77);
    const auto t0 = std::chrono::steady_clock::now();
    vaksc_unsubscribe(c);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
}

// A new session ticket cut in two by the network on an idle subscription under
// TLS (through the test relay in front of the plain fake): half of its record,
// the rest 1.5 s later. Part of a record that may begin no message is no
// notification: the thread waits for its rest on the socket without the
// connection's lock, so that it is still running and its lock free 1.2 s after
// the half (vakscNotifyEnded_ takes the lock), and a notification behind the
// ticket is delivered. A second subscription, under a ticket whose rest comes
// 3 s later, is unsubscribed 0.2 s after the half: vaksc_unsubscribe returns
// within its own time (the thread's slice of a second). A thread that took the
// half record for a begun message read it under the lock: under a read
// time-out of 1 s the read failed before the rest came and the thread ended
// (the subscription lost); under 0 it held the lock for the rest and for a
// message after it, up to the bound of a begun message (3 s here), and failed
// as well. The thread's bound for the rest of a record is that default bound.
TEST_F(ScClient, ASessionTicketCutInTwoIsNoNotification)
{
    using namespace std::chrono_literals;
    using clk = std::chrono::steady_clock;
    const std::string pki = makePki("vaksc.test");
    ASSERT_FALSE(pki.empty());
    const std::string ssl = "VAK_TRANSPORT_SECURITY=ssl\nVAK_CLIENT_TS_PARAMS=\"SSL[CAFILE=" + pki +
                            "/ca.pem,SERVER_AUTH=vaksc{vaksc.test}]\"\n";
    const auto ticket = [](SSL* s) { return SSL_new_session_ticket(s) == 1 && SSL_do_handshake(s) == 1; };
    const vakscNotifyCallbacks cb{on20, nullptr};
    setChanZeroTimeoutBoundMs_(3000);
    for (const int readTimeout : {1, 0}) {
        SCOPED_TRACE(readTimeout);
        auto fake = start("", "VAK_READ_TIMEOUT=1\n" + ssl);
        kdtest::TlsRelay relay("127.0.0.1", pki + "/vaksc.test.pem", pki + "/vaksc.test.key", "127.0.0.1",
                               fake->port);
        ASSERT_TRUE(relay.start());
        env.place("127.0.0.1", relay.port());
        // Subscribed under a read time-out of 1 s (a wait of 0 would miss the
        // reply), then the case's time-out for the thread; idle after 0.2 s.
        const auto subscribe = [&] {
            env.writeConf("VAK_READ_TIMEOUT=1\n" + ssl);
            EXPECT_EQ(scReadTimeouts(), 0);
            vakscConn* got = vaksc_subscribe(&cb);
            EXPECT_NE(got, nullptr) << vaksc_errno;
            env.writeConf("VAK_READ_TIMEOUT=" + std::to_string(readTimeout) + "\n" + ssl);
            EXPECT_EQ(scReadTimeouts(), 0);
            EXPECT_EQ(scReadTimeout_(), readTimeout);
            std::this_thread::sleep_for(200ms);
            return got;
        };
        const int before = seen20.load();
        vakscConn* c = subscribe();
        ASSERT_NE(c, nullptr);
        // A new session ticket needs TLS 1.3: the relay's action fails without it.
        ASSERT_TRUE(relay.runSplit(ticket, 1500ms));
        std::this_thread::sleep_for(1200ms);
        auto t0 = clk::now();
        EXPECT_EQ(vakscNotifyEnded_(c), 0) << "the half record ended the thread";
        EXPECT_LT(clk::now() - t0, 300ms) << "the thread held the lock for the rest of the record";
        // Sent behind the rest of the ticket (the relay keeps the order).
        gridxdr::Wire note;
        note.header(20, 28).str("DOK").i32(1).i32(2).str("hostR");
        const auto& b = note.bytes();
        EXPECT_TRUE(relay.sendApp(std::string(b.begin(), b.end())));
        for (int i = 0; i < 150 && seen20.load() == before; i++)
            usleep(20000);
        EXPECT_EQ(seen20.load(), before + 1) << "the notification behind the ticket was not delivered";
        EXPECT_EQ(host20, "hostR");
        EXPECT_EQ(vakscNotifyEnded_(c), 0);
        vaksc_unsubscribe(c);

        c = subscribe();
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(relay.runSplit(ticket, 3000ms));
        std::this_thread::sleep_for(200ms);
        t0 = clk::now();
        vaksc_unsubscribe(c);
        EXPECT_LT(clk::now() - t0, 1300ms) << "vaksc_unsubscribe waited for the rest of the record";
        EXPECT_EQ(relay.accepted(), 2);
        EXPECT_EQ(fake->requests(16).size(), 2u);
    }
    setChanZeroTimeoutBoundMs_(0);
}

// A callback that unsubscribes: the thread does not wait for itself, ends
// right after the callback (no later notification is delivered) and frees the
// connection, which the controller sees closed.
std::atomic<vakscConn*> selfSubscribed{nullptr};
std::atomic<int> selfReturned{0};
std::atomic<int> after20{0};
void unsubscribeFrom20(vakscEvent20*)
{
    for (int i = 0; i < 150 && selfSubscribed.load() == nullptr; i++)
        usleep(20000);
    vaksc_unsubscribe(selfSubscribed.load());
    ++selfReturned;
}
void countAfter(vakscEvent21*) { ++after20; }

TEST_F(ScClient, UnsubscribeFromANotificationCallback)
{
    auto fake = start("\"notifications\": [{\"op\": 20}, {\"op\": 21, \"delay\": 0.3}]");
    const vakscNotifyCallbacks cb{unsubscribeFrom20, countAfter};
    vakscConn* c = vaksc_subscribe(&cb);
    ASSERT_NE(c, nullptr) << vaksc_errno;
    selfSubscribed = c;
    for (int i = 0; i < 150 && selfReturned.load() == 0; i++)
        usleep(20000);
    EXPECT_EQ(selfReturned.load(), 1) << "vaksc_unsubscribe waits for its own thread";
    // The fake logs the 21 as it sends it, after its delay, and the close after that.
    EXPECT_EQ(fake->waitEvents("notify", 2).size(), 2u) << "the fake never sent the 21";
    EXPECT_EQ(fake->waitEvents("close", 1).size(), 1u) << "the connection was not closed";
    // Nothing delivered within 0.2 s of the 21 going out: the thread had ended.
    usleep(200000);
    EXPECT_EQ(after20.load(), 0);
}

TEST(ScHelpers, SecStatusAndGetterAndLocks)
{
    struct Case {
        int status;
        int want;
    };
    for (const Case& c : {Case{2, 17}, Case{3, 20}, Case{5, 21}, Case{0, 13}, Case{11, 13}}) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(vakscSecStatus_(c.status), c.want);
    }
    char* text = nullptr;
    int len = -1;
    EXPECT_EQ(vakscAttrGetter_(1, s("admin"), &text, &len), 0);
    EXPECT_STREQ(text, "admin");
    EXPECT_EQ(len, 5);
    free(text);
    EXPECT_EQ(vakscAttrGetter_(3, nullptr, &text, &len), 1);
    EXPECT_EQ(text, nullptr);

    // The logon lock is made once even when threads meet.
    std::thread a([] { vakscLockOnce_(); });
    std::thread b([] { vakscLockOnce_(); });
    a.join();
    b.join();
    EXPECT_EQ(vakscLockOnce_(), 0);

    win::CRITICAL_SECTION cs;
    win::InitializeCriticalSection(&cs);
    int other = 0;
    EXPECT_EQ(vakscTryLock_(&cs), 0);
    std::thread t([&] { other = vakscTryLock_(&cs); });
    t.join();
    EXPECT_EQ(other, -1);
    win::LeaveCriticalSection(&cs);
    win::DeleteCriticalSection(&cs);

    char* host = nullptr;
    int port = 0;
    EXPECT_EQ(scLocate(nullptr, &port, 0), -1);
    EXPECT_EQ(vaksc_errno, 9);
    EXPECT_EQ(scLocate(&host, nullptr, 0), -1);
    EXPECT_EQ(vaksc_errno, 9);
}

// Writes the message `wire` holds on the plain connection `c`.
bool sendRaw(vakscConn* c, const gridxdr::Wire& wire)
{
    const auto& b = wire.bytes();
    const int n = static_cast<int>(b.size());
    return chanWriteAll(c->sock, reinterpret_cast<const char*>(b.data()), n) == n;
}

// With a read time-out of 0 the wait for a reply does not block, but a reply
// that has begun to arrive is read whole: the query's reply, whose body comes
// 0.15 s after its header, is the exchange's reply, twice over (the stream
// stayed in step). With no reply there (the logoff's comes 1 s late) the
// exchange fails with 11 at once, not after the bound of a begun message
// (60 s).
TEST_F(ScClient, AReadTimeOutOfZeroReadsABegunReplyWhole)
{
    auto fake = start(std::string(kServices) +
                          ", \"rules\": {\"8\": {\"pause_at\": 28, \"pause_ms\": 150}, \"14\": {\"delay\": 1.0}}",
                      "VAK_READ_TIMEOUT=0\n");
    vakscConn* c = scConnect();
    ASSERT_NE(c, nullptr) << vaksc_errno;
    EXPECT_EQ(scReadTimeout_(), 0);
    gridxdr::Wire query;
    query.header(8, 4).str("");
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        // Sent by hand, and the reply awaited, so that the exchange's wait of 0
        // finds the reply begun.
        ASSERT_TRUE(sendRaw(c, query));
        ASSERT_EQ(chanSelectRead(c->sock, 5000), 1);
        msgHeader hdr{};
        char* body = nullptr;
        vaksc_errno = 0;
        ASSERT_EQ(scTransact(c, nullptr, 0, &hdr, &body, 9), 0) << vaksc_errno;
        ASSERT_NE(body, nullptr);
        ASSERT_GE(hdr.length, 4);
        // The list's count: both services of the fake.
        EXPECT_EQ(std::string(body, 4), std::string("\0\0\0\2", 4));
        free(body);
    }
    gridxdr::Wire logoff;
    logoff.header(14, 0);
    const auto& req = logoff.bytes();
    msgHeader hdr{};
    char* body = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(scTransact(c, reinterpret_cast<const char*>(req.data()), static_cast<int>(req.size()), &hdr, &body, 15),
              -1);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
    EXPECT_EQ(vaksc_errno, 11);
    EXPECT_EQ(body, nullptr);
    vaksc_close(c);
    EXPECT_EQ(fake->requests(8).size(), 2u);
}

// A reply cut part-way leaves the connection out of step: half the query's
// reply and then nothing past the read time-out (1 s) fails the exchange with
// 11, and the next exchange on the connection fails at once with 10, the error
// of a closed connection, without sending its request or decoding the rest
// (which comes 3 s after the half). A reply that comes whole but late (a
// time-out before any byte of it) leaves it out of step too: the message
// carries no request number (ALateReplyNeverAnswersTheNextExchange).
TEST_F(ScClient, ACutReplyBreaksTheConnection)
{
    struct Case {
        const char* what;
        std::string rule;
    };
    const Case cases[] = {
        {"half a reply, then nothing past the time-out", "{\"pause_at\": 36, \"pause_ms\": 3000}"},
        {"the whole reply late", "{\"delay\": 1.5}"},
    };
    gridxdr::Wire query;
    query.header(8, 4).str("");
    const auto& q = query.bytes();
    gridxdr::Wire logoff;
    logoff.header(14, 0);
    const auto& l = logoff.bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fake = start(std::string(kServices) + ", \"rules\": {\"8\": " + c.rule + "}", "VAK_READ_TIMEOUT=1\n");
        vakscConn* conn = scConnect();
        ASSERT_NE(conn, nullptr) << vaksc_errno;
        msgHeader hdr{};
        char* body = nullptr;
        vaksc_errno = 0;
        EXPECT_EQ(scTransact(conn, reinterpret_cast<const char*>(q.data()), static_cast<int>(q.size()), &hdr, &body, 9),
                  -1);
        EXPECT_EQ(vaksc_errno, 11);
        EXPECT_EQ(conn->broken, 1);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(scTransact(conn, reinterpret_cast<const char*>(l.data()), static_cast<int>(l.size()), &hdr, &body, 15),
                  -1);
        EXPECT_EQ(vaksc_errno, 10);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
        EXPECT_TRUE(fake->requests(14).empty()) << "an exchange on a broken connection sent its request";
        free(body);
        vaksc_close(conn);
    }
}

// The controller's messages carry no request number, so a reply that its
// exchange did not read would answer the next exchange that expects its code.
// Every query reply comes late here (1.5 s, past the read time-out of 1 s;
// 0.5 s under a read time-out of 0, whose wait fails with 11 at once): the
// query for OTHER fails with 11 and leaves the connection out of step, and
// the query for every service that follows fails at once with 10 without
// sending (it returned the late list of OTHER alone as its own answer). A
// message of another code in the reply's place (10) leaves the reply unread
// as well, and the connection out of step the same way. Such a connection is
// not shut down: it still carries a log-off
// (ALoggedOnRequestWhoseReplyCameLateStillLogsOff).
TEST_F(ScClient, ALateReplyNeverAnswersTheNextExchange)
{
    struct Case {
        const char* what;
        const char* rule;
        int readTimeout;
        int firstErr;
    };
    const Case cases[] = {
        {"read time-out 1 s", "{\"delay\": 1.5}", 1, 11},
        {"read time-out 0", "{\"delay\": 0.5}", 0, 11},
        {"a message of another code first", "{\"op\": 7}", 1, 10},
    };
    gridxdr::Wire other;
    other.header(8, 12).str("OTHER");
    const auto& o = other.bytes();
    gridxdr::Wire all;
    all.header(8, 4).str("");
    const auto& a = all.bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fake = start(std::string(kServices) + ", \"rules\": {\"8\": " + c.rule + "}",
                          "VAK_READ_TIMEOUT=" + std::to_string(c.readTimeout) + "\n");
        vakscConn* conn = scConnect();
        ASSERT_NE(conn, nullptr) << vaksc_errno;
        ASSERT_EQ(scReadTimeout_(), c.readTimeout);
        msgHeader hdr{};
        char* body = nullptr;
        vaksc_errno = 0;
        EXPECT_EQ(scTransact(conn, reinterpret_cast<const char*>(o.data()), static_cast<int>(o.size()), &hdr, &body, 9),
                  -1);
        EXPECT_EQ(vaksc_errno, c.firstErr);
        if (c.readTimeout == 0) {
            // Until the late reply is there.
            ASSERT_EQ(chanSelectRead(conn->sock, 5000), 1);
        }
        const auto t0 = std::chrono::steady_clock::now();
        const int rc =
            scTransact(conn, reinterpret_cast<const char*>(a.data()), static_cast<int>(a.size()), &hdr, &body, 9);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The list's count: 1 in the reply for OTHER, 2 in the reply for all.
        EXPECT_FALSE(rc == 0 && body != nullptr && hdr.length >= 4 && std::string(body, 4) == std::string("\0\0\0\1", 4))
            << "the exchange returned the reply of the request before it";
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(vaksc_errno, 10);
        EXPECT_LT(took, 0.5);
        EXPECT_EQ(conn->broken, 1);
        free(body);
        vaksc_close(conn);
        // Once the fake has seen the connection end, it has read all that was
        // sent on it.
        EXPECT_EQ(fake->waitEvents("close", 1).size(), 1u) << "the connection was not closed";
        EXPECT_EQ(fake->requests(8).size(), 1u) << "an exchange on a broken connection sent its request";
    }
}

// A logged-on request whose reply its exchange did not read ends its session
// all the same: the log-off of the failure path reads and drops the owed
// reply first, within its own read time-out (1 s), and then goes out, so that
// the connection carries log-on, log-on, the control and the log-off (a
// log-off on the connection out of step failed at once, sent nothing and
// replaced the control's error with 8). The control's own error stays. A
// message of another code in the reply's place leaves nothing to wait for:
// the log-off goes out at once. A reply that comes later than the log-off's
// time-out as well (3 s after the control) breaks the connection: no log-off,
// and the call returns after its two time-outs. A reply cut part-way leaves
// the connection out of step for good: nothing more goes out on it.
TEST_F(ScClient, ALoggedOnRequestWhoseReplyCameLateStillLogsOff)
{
    struct Case {
        const char* what;
        const char* rule;
        int err;         // vaksc_errno of the control
        bool loggedOff;  // whether request 14 reached the fake
        double atLeast;  // the seconds the call took at least ...
        double below;    // ... and less than
    };
    const Case cases[] = {
        {"the reply 1.5 s late", "{\"delay\": 1.5}", 11, true, 1.4, 2.5},
        {"a message of another code in its place", "{\"op\": 7}", 10, true, 0.0, 0.9},
        {"the reply past the log-off's time-out too", "{\"delay\": 3.0}", 8, false, 1.9, 2.8},
        {"half the reply's header, then nothing", "{\"pause_at\": 20, \"pause_ms\": 2000}", 8, false, 0.9, 1.8},
    };
    const vakscControl ctl{s("hostA"), s("DOK"), nullptr, kVakscCtlStart};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fake = start(std::string("\"rules\": {\"18\": ") + c.rule + "}", "VAK_READ_TIMEOUT=1\n");
        vaksc_errno = 0;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(vaksc_controlinstance(&ctl, &cred), -1);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(vaksc_errno, c.err);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
        // The fake has read all that was sent once it has seen the end.
        ASSERT_EQ(fake->waitEvents("close", 1).size(), 1u);
        EXPECT_EQ(fake->requests(18, "\"conn\": 1,").size(), 1u);
        EXPECT_EQ(fake->requests(14, "\"user\": \"admin\"").size(), c.loggedOff ? 1u : 0u)
            << sctest::readFile(fake->log);
        EXPECT_EQ(fake->requests(14).size(), c.loggedOff ? 1u : 0u);
    }
}

// A request the controller does not read (it stops reading after its reply
// to the query, and 16 MiB fill the socket buffers) has the exchange's bound:
// the read time-out (1 s), or under a read time-out of 0 the default bound
// (0.5 s here). The exchange fails with 11, the error of its read, and the
// connection is out of step, plain and under SSL. Without a bound the write
// held the caller until the fake stopped (after 8 s).
TEST_F(ScClient, AWriteToAControllerThatStopsReadingHasTheExchangesBound)
{
    std::string tls, sslConf;
    ASSERT_TRUE(makeTls(&tls, &sslConf));
    struct Case {
        const char* what;
        bool ssl;
        bool zero;
    };
    const Case cases[] = {{"plain", false, false}, {"plain, read time-out 0", false, true}, {"SSL", true, false}};
    gridxdr::Wire query;
    query.header(8, 4).str("");
    const auto& q = query.bytes();
    std::string big(16 << 20, 'x');
    memcpy(big.data(), q.data(), q.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fake = start(std::string(kServices) + ", \"rules\": {\"8\": {\"stall\": true}}" + (c.ssl ? tls : ""),
                          "VAK_READ_TIMEOUT=1\n" + std::string(c.ssl ? sslConf : ""));
        vakscConn* conn = scConnect();
        ASSERT_NE(conn, nullptr) << vaksc_errno;
        msgHeader hdr{};
        char* body = nullptr;
        ASSERT_EQ(scTransact(conn, reinterpret_cast<const char*>(q.data()), static_cast<int>(q.size()), &hdr, &body, 9),
                  0)
            << vaksc_errno;
        free(body);
        body = nullptr;
        if (c.zero) {
            env.writeConf("VAK_READ_TIMEOUT=0\n");
            ASSERT_EQ(scReadTimeouts(), 0);
            ASSERT_EQ(scReadTimeout_(), 0);
        }
        setChanZeroTimeoutBoundMs_(500);
        int rc = 0, err = 0;
        double took = 0;
        const bool ended = testutil::callWithin(
            [&] {
                vaksc_errno = 0;
                rc = scTransact(conn, big.data(), static_cast<int>(big.size()), &hdr, &body, 9);
                err = vaksc_errno;
            },
            std::chrono::milliseconds(8000), [&] { fake.reset(); }, &took);
        setChanZeroTimeoutBoundMs_(0);
        EXPECT_TRUE(ended) << "the write had no bound";
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, 11);
        EXPECT_GE(took, c.zero ? 0.45 : 0.9);
        EXPECT_LT(took, 5.0);
        EXPECT_EQ(conn->broken, 1);
        free(body);
        vaksc_close(conn);
    }
}

// The notification thread under a read time-out of 0 (set after the
// subscription, whose reply a wait of 0 would miss): a notification whose
// body comes 0.15 s after its header is delivered whole and the thread goes
// on. The fake pushes its notifications after every subscription request: the
// second is sent by hand on the subscribed connection.
TEST_F(ScClient, AReadTimeOutOfZeroReadsABegunNotificationWhole)
{
    auto fake = start("\"notifications\": [{\"op\": 20, \"host\": \"hostP\", \"pause_at\": 28, \"pause_ms\": 150}]");
    const int before = seen20.load();
    const vakscNotifyCallbacks cb{on20, nullptr};
    vakscConn* c = vaksc_subscribe(&cb);
    ASSERT_NE(c, nullptr) << vaksc_errno;
    for (int i = 0; i < 250 && seen20.load() == before; i++)
        usleep(20000);
    ASSERT_EQ(seen20.load(), before + 1);
    env.writeConf("VAK_READ_TIMEOUT=0\n");
    ASSERT_EQ(scReadTimeouts(), 0);
    ASSERT_EQ(scReadTimeout_(), 0);
    gridxdr::Wire again;
    again.header(16, 0);
    ASSERT_TRUE(sendRaw(c, again));
    for (int i = 0; i < 250 && seen20.load() == before + 1 && vakscNotifyEnded_(c) == 0; i++)
        usleep(20000);
    EXPECT_EQ(seen20.load(), before + 2) << "the begun notification was not read whole";
    EXPECT_EQ(host20, "hostP");
    EXPECT_EQ(vakscNotifyEnded_(c), 0);
    vaksc_unsubscribe(c);
    EXPECT_EQ(fake->requests(16).size(), 2u);
}

// With a read time-out of 0 the SSL handshake of a connect has a limit all the
// same: the default bound, set to 0.3 s here through the test hook (60 s
// otherwise). The controller accepts the connection and never answers the
// handshake: the connect fails with 11 within the bound instead of waiting for
// ever (after 5 s the fake is stopped, which ends a handshake without a limit).
TEST_F(ScClient, AReadTimeOutOfZeroBoundsTheSslHandshake)
{
    const std::string pki = makePki("vaksc.test");
    ASSERT_FALSE(pki.empty());
    auto fake = start("\"mute\": true",
                      "VAK_READ_TIMEOUT=0\nVAK_TRANSPORT_SECURITY=ssl\nVAK_CLIENT_TS_PARAMS=\"SSL[CAFILE=" + pki +
                          "/ca.pem,SERVER_AUTH=vaksc{vaksc.test}]\"\n");
    setChanZeroTimeoutBoundMs_(300);
    std::atomic<bool> done{false};
    vakscConn* c = nullptr;
    int err = 0;
    double took = 0;
    std::thread connector([&] {
        const auto t0 = std::chrono::steady_clock::now();
        c = scConnect();
        err = vaksc_errno;
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        done = true;
    });
    for (int i = 0; i < 250 && !done.load(); i++)
        usleep(20000);
    const bool ended = done.load();
    const size_t connects = fake->events("connect").size();
    if (!ended)
        fake.reset();
    connector.join();
    setChanZeroTimeoutBoundMs_(0);
    EXPECT_TRUE(ended) << "the handshake had no limit";
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(err, 11);
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(connects, 1u);
    vaksc_close(c);
}

// Under SSL with a read time-out of 0, an exchange whose reply is not there
// fails with 11 at once also when the socket is readable for the records a
// TLS 1.3 server sends after the handshake (session tickets), which carry no
// message: nothing has begun to arrive. The reply comes 3 s late; an exchange
// that took the tickets for a begun message waited for it and read it.
TEST_F(ScClient, AReadTimeOutOfZeroFailsAtOnceWhenOnlySessionTicketsAreReadable)
{
    const std::string pki = makePki("vaksc.test");
    ASSERT_FALSE(pki.empty());
    auto fake = start(std::string(kServices) + ", \"rules\": {\"8\": {\"delay\": 3.0}}, \"tls\": {\"cert\": \"" + pki +
                          "/vaksc.test.pem\", \"key\": \"" + pki + "/vaksc.test.key\"}",
                      "VAK_READ_TIMEOUT=0\nVAK_TRANSPORT_SECURITY=ssl\nVAK_CLIENT_TS_PARAMS=\"SSL[CAFILE=" + pki +
                          "/ca.pem,SERVER_AUTH=vaksc{vaksc.test}]\"\n");
    vakscConn* c = scConnect();
    ASSERT_NE(c, nullptr) << vaksc_errno;
    ASSERT_EQ(scReadTimeout_(), 0);
    ASSERT_EQ(SSL_version(c->sslConn), TLS1_3_VERSION);
    // Nothing was asked: what makes the socket readable is the server's
    // records after the handshake, which SSL has not read yet.
    EXPECT_EQ(chanSelectRead(c->sock, 5000), 1);
    EXPECT_EQ(SSL_pending(c->sslConn), 0);
    gridxdr::Wire query;
    query.header(8, 4).str("");
    const auto& req = query.bytes();
    msgHeader hdr{};
    char* body = nullptr;
    vaksc_errno = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc =
        scTransact(c, reinterpret_cast<const char*>(req.data()), static_cast<int>(req.size()), &hdr, &body, 9);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(vaksc_errno, 11);
    EXPECT_LT(took, 1.5);
    free(body);
    vaksc_close(c);
}

}  // namespace
