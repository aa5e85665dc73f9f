// The kernel connection against the fake kernel: settings, the master walk with
// its marker files and cache, the proxy mapping, SSL.
#include "grid/api/kernel/puxconn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "grid/api/kernel/puxcall.h"
#include "grid/api/kernel/puxclock.h"
#include "grid/api/kernel/puxrecover.h"
#include "grid/support/conf/vaklog.h"
#include "grid/support/net/sslchan.h"
#include "grid/support/sys/threads.h"
#include "naming/nsgrid.h"
#include "tests/unit/grid/fakekernel.h"
#include "tests/unit/testutil.h"

namespace {

using kdtest::FakeKernel;

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string marker(const FakeKernel& fake, const std::string& host)
{
    return fake.dir() + "/tmp/VAKCONN_" + host + "_" + std::to_string(fake.port());
}

class KernelConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        testutil::setEnv("VAK_CONFDIR", dir.path().c_str());
        testutil::setEnv("VAK_ENVDIR", dir.path().c_str());
    }
    testutil::TempDir dir{"kdconf"};
};

TEST_F(KernelConf, SettingsAndTheirErrors)
{
    struct Case {
        const char* text;
        int err;  // 0: read; else pux_errno of the failure
        int port, connectTimeout, readTimeout, ssl;
    };
    const Case cases[] = {
        {"VAK_MASTER_LIST=\"  kda kdb \"\nVAK_KD_PORT=7000\n", 0, 7000, 5, 60, 0},
        {"VAK_MASTER_LIST_WEX=kdw\nVAK_KD_PORT=7000\nVAK_CONNECT_TIMEOUT=-3\nVAK_READ_TIMEOUT=0\n", 0, 7000, 5, 0, 0},
        {"VAK_MASTER_LIST=kda\nVAK_KD_PORT=7000\nVAK_CONNECT_TIMEOUT=0\nVAK_READ_TIMEOUT=-1\n", 0, 7000, 0, 60, 0},
        {"VAK_MASTER_LIST=kda\nVAK_KD_PORT=7000\nVAK_TRANSPORT_SECURITY=ssl\nVAK_KD_TS_PORT=7443\n", 0, 7443, 5, 60, 1},
        {"VAK_MASTER_LIST=\"   \"\nVAK_KD_PORT=7000\n", 42, 0, 0, 0, 0},
        {"VAK_MASTER_LIST=kda\n", 42, 0, 0, 0, 0},
        {"VAK_KD_PORT=7000\n", 42, 0, 0, 0, 0},
        {"VAK_MASTER_LIST=kda\nVAK_KD_PORT=0\n", 42, 0, 0, 0, 0},
        {"VAK_MASTER_LIST=kda\nVAK_KD_PORT=70000\n", 42, 0, 0, 0, 0},
        {"VAK_MASTER_LIST=kda\nVAK_KD_PORT=99999999999\n", 42, 0, 0, 0, 0},
        {"VAK_MASTER_LIST=kda\nVAK_KD_PORT=7000\nVAK_TRANSPORT_SECURITY=TCP\nVAK_KD_TS_PORT=7443\n", 42, 0, 0, 0, 0},
        {"VAK_MASTER_LIST=kda\nVAK_KD_PORT=7000\nVAK_TRANSPORT_SECURITY=SSL\n", 42, 0, 0, 0, 0},
        {"VAK_MASTER_LIST=kda\nVAK_KD_PORT=7000\nVAK_TRANSPORT_SECURITY=SSL\nVAK_KD_TS_PORT=-1\n", 42, 0, 0, 0, 0},
    };
    const std::string path = dir.path() + "/vak.conf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(testutil::writeFile(path, c.text));
        pux_errno = 0;
        puxConf* conf = readPuxConf(nullptr);
        if (c.err != 0) {
            EXPECT_EQ(conf, nullptr);
            EXPECT_EQ(pux_errno, c.err);
            freePuxConf(conf);
            continue;
        }
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(conf->port, c.port);
        EXPECT_EQ(conf->connectTimeout, c.connectTimeout);
        EXPECT_EQ(conf->readTimeout, c.readTimeout);
        EXPECT_EQ(conf->ssl, c.ssl);
        EXPECT_EQ(strchr(" \t", conf->masterList[0]), nullptr) << "list not trimmed: " << conf->masterList;
        freePuxConf(conf);
    }
}

TEST_F(KernelConf, SingleParameterAndItsFile)
{
    ASSERT_TRUE(testutil::writeFile(dir.path() + "/vak.conf", "VAK_SEC_CONF=rounds=3\n"));
    const std::string other = dir.path() + "/other.conf";
    ASSERT_TRUE(testutil::writeFile(other, "VAK_SEC_CONF=rounds=1\n"));
    char* v = pux_getconfparam("VAK_SEC_CONF", nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "rounds=3");
    free(v);
    v = pux_getconfparam("VAK_SEC_CONF", other.c_str());
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "rounds=1");
    free(v);
    EXPECT_EQ(pux_getconfparam("VAK_NOT_THERE", nullptr), nullptr);
    EXPECT_EQ(pux_errno, 48);
    EXPECT_EQ(pux_getconfparam(nullptr, nullptr), nullptr);
    EXPECT_EQ(pux_errno, 1);
}

TEST(KernelMarker, PathOfAHost)
{
    testutil::setEnv("TEMP", "/t");
    struct Case {
        const char* host;
        const char* want;  // null: no path
    };
    const Case cases[] = {
        {"Node1.Example.COM", "/t/VAKCONN_node1_7000"},
        {"kda", "/t/VAKCONN_kda_7000"},
        {"../../etc/x", "/t/VAKCONN__7000"},
        {"a/b", "/t/VAKCONN_a_b_7000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        char buf[1024];
        ASSERT_EQ(masterMarkerPath(c.host, 7000, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, c.want);
    }
    char small[8];
    EXPECT_EQ(masterMarkerPath("kda", 7000, small, sizeof small), -1);
    testutil::setEnv("TEMP", nullptr);
    char buf[64];
    EXPECT_EQ(masterMarkerPath("kda", 7000, buf, sizeof buf), -1);
}

class KernelOpen : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    testutil::TempDir dir{"kdopen"};
    FakeKernel fake{dir.path()};
};

TEST_F(KernelOpen, DeferredMastersComeLastAndTheCacheGoesStraightBack)
{
    fake.masters[2].role = "refuse";
    ASSERT_TRUE(fake.start());
    fake.writeConf();
    ASSERT_TRUE(testutil::writeFile(marker(fake, "kda"), ""));
    ASSERT_TRUE(testutil::writeFile(marker(fake, "kdb"), ""));

    puxHandle* h = pux_openconf(nullptr);
    ASSERT_NE(h, nullptr) << pux_errno;
    // kdc (no marker) first: refused, so it gets one; then the deferred kda answers.
    EXPECT_EQ(fake.connects(1), std::vector<std::string>{"kda"});
    EXPECT_FALSE(exists(marker(fake, "kda")));
    EXPECT_TRUE(exists(marker(fake, "kdb")));
    EXPECT_TRUE(exists(marker(fake, "kdc")));
    struct stat st;
    ASSERT_EQ(stat(marker(fake, "kdc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char cached[64];
    ASSERT_EQ(masterCacheLookup_("kda kdb kdc", fake.port(), cached, sizeof cached), 0);
    EXPECT_STREQ(cached, "kda");
    pux_close(h);

    // A walk would defer every host now and delete kda's marker on success; the
    // cache connects to kda without looking at markers.
    ASSERT_TRUE(testutil::writeFile(marker(fake, "kda"), ""));
    h = pux_openconf(nullptr);
    ASSERT_NE(h, nullptr) << pux_errno;
    EXPECT_EQ(fake.connects(2), (std::vector<std::string>{"kda", "kda"}));
    EXPECT_TRUE(exists(marker(fake, "kda")));
    pux_close(h);
}

TEST_F(KernelOpen, ACachedHostThatRefusesGetsAMarkerAndTheWalkFollows)
{
    ASSERT_TRUE(fake.start());
    fake.writeConf();
    puxHandle* h = pux_openconf(nullptr);
    ASSERT_NE(h, nullptr);
    pux_close(h);
    fake.stop();  // every master refuses now
    h = pux_openconf(nullptr);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(pux_errno, 25);
    for (const char* host : {"kda", "kdb", "kdc"}) {
        EXPECT_TRUE(exists(marker(fake, host))) << host;
    }
    char cached[64];
    EXPECT_EQ(masterCacheLookup_("kda kdb kdc", fake.port(), cached, sizeof cached), 0) << "the entry stays";
}

TEST_F(KernelOpen, EveryMasterRefusingGives25AndOneMarkerEach)
{
    for (auto& m : fake.masters) {
        m.role = "refuse";
    }
    ASSERT_TRUE(fake.start());
    fake.writeConf();
    EXPECT_EQ(pux_openconf(nullptr), nullptr);
    EXPECT_EQ(pux_errno, 25);
    int markers = 0;
    for (const char* host : {"kda", "kdb", "kdc"}) {
        markers += exists(marker(fake, host)) ? 1 : 0;
    }
    EXPECT_EQ(markers, 3);
    char cached[64];
    EXPECT_EQ(masterCacheLookup_("kda kdb kdc", fake.port(), cached, sizeof cached), -1);
}

TEST_F(KernelOpen, SilentMasterTimesOut)
{
    fake.masters[0].role = "silent";
    ASSERT_TRUE(fake.start());
    testutil::writeFile(dir.path() + "/vak.conf", "VAK_MASTER_LIST=\"kda kdb\"\nVAK_KD_PORT=" +
                                                      std::to_string(fake.port()) + "\nVAK_CONNECT_TIMEOUT=1\n");
    const auto t0 = std::chrono::steady_clock::now();
    puxHandle* h = pux_openconf(nullptr);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_NE(h, nullptr) << pux_errno;
    EXPECT_GE(secs, 0.9);
    EXPECT_LT(secs, 5.0);
    EXPECT_EQ(fake.connects(1), std::vector<std::string>{"kdb"});
    EXPECT_TRUE(exists(marker(fake, "kda")));
    pux_close(h);
}

TEST_F(KernelOpen, TheCacheKeepsTheListedHostBeforeTheProxyMapping)
{
    ASSERT_TRUE(fake.start());
    const std::string port = std::to_string(fake.port());
    // kdx has no address: it is reached only through the proxy kda.
    ASSERT_TRUE(testutil::writeFile(dir.path() + "/proxy.conf", "kda:" + port + " kdx:" + port + "\n"));
    ASSERT_TRUE(testutil::writeFile(dir.path() + "/vak.conf", "VAK_MASTER_LIST=kdx\nVAK_KD_PORT=" + port + "\n"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        puxHandle* h = pux_openconf(nullptr);
        ASSERT_NE(h, nullptr) << pux_errno;
        char cached[64];
        ASSERT_EQ(masterCacheLookup_("kdx", fake.port(), cached, sizeof cached), 0);
        EXPECT_STREQ(cached, "kdx");
        pux_close(h);
    }
    EXPECT_EQ(fake.connects(2), (std::vector<std::string>{"kda", "kda"}));
}

TEST_F(KernelOpen, OpenListTakesTheFirstRecordThatOpens)
{
    ASSERT_TRUE(fake.start());
    char bad[] = "kdc";
    char good[] = "kdb";
    puxConf confs[2] = {};
    confs[0].masterList = bad;
    confs[0].port = 1;  // nothing listens there
    confs[1].masterList = good;
    confs[1].port = fake.port();
    puxHandle* h = pux_openlist(2, confs);
    ASSERT_NE(h, nullptr) << pux_errno;
    EXPECT_EQ(h->conf->connectTimeout, 5);
    EXPECT_EQ(h->conf->readTimeout, 60);
    EXPECT_EQ(fake.connects(1), std::vector<std::string>{"kdb"});
    pux_close(h);
    EXPECT_EQ(pux_openlist(0, confs), nullptr);
    EXPECT_EQ(pux_errno, 1);
    confs[1].port = 0;
    EXPECT_EQ(pux_openlist(2, confs), nullptr);
    EXPECT_EQ(pux_errno, 1);
}

// The header-only request `op`, encoded into `req`.
void headerOnly(int op, char (&req)[kMsgHeaderSize])
{
    msgHeader hdr;
    initHeader(&hdr);
    hdr.opCode = op;
    XDR x;
    xdrmem_create(&x, req, sizeof req, XDR_ENCODE);
    EXPECT_TRUE(xdr_header(&x, &hdr));
    xdr_destroy(&x);
}

class KernelSsl : public KernelOpen {
protected:
    // Waits up to 5 s until a message can be read from the SSL connection of
    // `h` at once.
    static bool waitForMessage(puxHandle* h)
    {
        for (int i = 0; i < 250; i++) {
            if (chanSSLReadableNow(h->sslConn) == 1)
                return true;
            chanSelectRead(h->sock, 20);
        }
        return false;
    }
    // kda speaks TLS with the certificate of `cn`; vak.conf gives a read
    // time-out of `readTimeout` seconds.
    void startTls(const std::string& cn, int readTimeout = 2)
    {
        const std::string cmd = std::string(ZOR_BINARY_DIR) + "/zrtestpki " + dir.path() + " kda.test other.test";
        ASSERT_EQ(system(cmd.c_str()), 0);
        fake.masters.resize(1);
        fake.masters[0].tlsCert = dir.path() + "/" + cn + ".pem";
        fake.masters[0].tlsKey = dir.path() + "/" + cn + ".key";
        ASSERT_TRUE(fake.start());
        testutil::writeFile(dir.path() + "/vak.conf",
                            "VAK_MASTER_LIST=kda\nVAK_KD_PORT=1\nVAK_READ_TIMEOUT=" + std::to_string(readTimeout) +
                                "\nVAK_TRANSPORT_SECURITY=SSL\nVAK_KD_TS_PORT=" + std::to_string(fake.port()) +
                                "\nVAK_CLIENT_TS_PARAMS=SSL[CAFILE=" + dir.path() + "/ca.pem]\n");
    }
};

TEST_F(KernelSsl, CertificateNamingTheMasterIsAccepted)
{
    startTls("kda.test");
    puxHandle* h = pux_openconf(nullptr);
    ASSERT_NE(h, nullptr) << pux_errno;
    EXPECT_NE(h->sslConn, nullptr);
    // A request over the TLS connection reaches the fake.
    char req[kMsgHeaderSize] = {};
    headerOnly(94, req);
    msgHeader reply;
    EXPECT_EQ(callpuxkd(h, req, sizeof req, &reply, nullptr, 95), 0);
    pux_close(h);
    EXPECT_EQ(fake.waitRequests(1, 94).size(), 1u);
}

TEST_F(KernelSsl, CertificateOfAnotherNameGives84)
{
    startTls("other.test");
    EXPECT_EQ(pux_openconf(nullptr), nullptr);
    EXPECT_EQ(pux_errno, 84);
}

// Under SSL with a read time-out of 0: the reply's header is there (its TLS
// record has arrived) when the call looks, its body follows 0.2 s later in a
// record of its own, and the call still reads the reply whole.
TEST_F(KernelSsl, AReadTimeOutOfZeroReadsABegunReplyWhole)
{
    fake.replies = R"({"72": [{"pause_at": 28, "pause_ms": 200, "body": {"ints": [9]}}]})";
    startTls("kda.test", 0);
    puxHandle* h = pux_openconf(nullptr);
    ASSERT_NE(h, nullptr) << pux_errno;
    EXPECT_EQ(h->conf->readTimeout, 0);
    char req[kMsgHeaderSize] = {};
    headerOnly(72, req);
    // Sent by hand, and the answer awaited, so that the call's wait of 0 finds
    // it begun (the socket alone is readable as soon as the server's session
    // tickets are there, before the answer).
    EXPECT_EQ(chanSSLWriteAll(h->sslConn, req, sizeof req), static_cast<int>(sizeof req));
    EXPECT_TRUE(waitForMessage(h));
    msgHeader reply;
    char* body = nullptr;
    pux_errno = 0;
    const int n = callpuxkd(h, nullptr, 0, &reply, &body, 73);
    const int err = pux_errno;
    pux_close(h);
    const std::string got = n == 4 && body != nullptr ? std::string(body, 4) : "";
    free(body);
    EXPECT_EQ(n, 4) << err;
    EXPECT_EQ(got, std::string("\0\0\0\x09", 4));
}

// Under SSL with a read time-out of 0, a call whose reply is not there fails
// with 27 at once also when the socket is readable for the records a TLS 1.3
// server sends after the handshake (session tickets), which carry no message:
// nothing has begun to arrive. The reply comes 3 s late; a call that took the
// tickets for a begun message waited for it and read it.
TEST_F(KernelSsl, AReadTimeOutOfZeroFailsAtOnceWhenOnlySessionTicketsAreReadable)
{
    fake.replies = R"({"94": [{"delay": 3}]})";
    startTls("kda.test", 0);
    puxHandle* h = pux_openconf(nullptr);
    ASSERT_NE(h, nullptr) << pux_errno;
    ASSERT_EQ(SSL_version(h->sslConn), TLS1_3_VERSION);
    // Nothing was asked: what makes the socket readable is the server's
    // records after the handshake, which SSL has not read yet.
    EXPECT_EQ(chanSelectRead(h->sock, 5000), 1);
    EXPECT_EQ(SSL_pending(h->sslConn), 0);
    char req[kMsgHeaderSize] = {};
    headerOnly(94, req);
    msgHeader reply;
    pux_errno = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = callpuxkd(h, req, sizeof req, &reply, nullptr, 95);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int err = pux_errno;
    pux_close(h);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, 27);
    EXPECT_LT(took, 1.5);
}

// A read time-out of 0 gives the steps that block a limit all the same: the
// SSL handshake of an open and of a recovery ends within the blocking bound,
// set to 0.3 s here through the test hook (60 s otherwise), against kdb, a
// master that accepts the connection and never answers the handshake. kda
// speaks TLS. Recovery pauses 20 ms between its passes here.
class KernelSslZeroReadTimeout : public KernelOpen {
protected:
    void SetUp() override
    {
        KernelOpen::SetUp();
        setChanZeroTimeoutBoundMs_(300);
        setPuxClockHooks_([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }, nullptr);
    }
    void TearDown() override
    {
        setPuxClockHooks_(nullptr, nullptr);
        setChanZeroTimeoutBoundMs_(0);
    }
    // Starts kda (TLS) and kdb (mute); vak.conf lists `masters`, read time-out 0.
    void start(const std::string& masters)
    {
        const std::string cmd = std::string(ZOR_BINARY_DIR) + "/zrtestpki " + dir.path() + " kda.test";
        ASSERT_EQ(system(cmd.c_str()), 0);
        fake.masters.resize(2);
        fake.masters[0].tlsCert = dir.path() + "/kda.test.pem";
        fake.masters[0].tlsKey = dir.path() + "/kda.test.key";
        fake.masters[1].role = "mute";
        ASSERT_TRUE(fake.start());
        testutil::writeFile(dir.path() + "/vak.conf",
                            "VAK_MASTER_LIST=\"" + masters +
                                "\"\nVAK_KD_PORT=1\nVAK_CONNECT_TIMEOUT=1\nVAK_READ_TIMEOUT=0\n"
                                "VAK_TRANSPORT_SECURITY=SSL\nVAK_KD_TS_PORT=" + std::to_string(fake.port()) +
                                "\nVAK_CLIENT_TS_PARAMS=SSL[CAFILE=" + dir.path() + "/ca.pem]\n");
    }
    // Waits up to `seconds` for `done`; false when it did not come (the fake is
    // then stopped, which ends a handshake that has no limit).
    bool waitFor(const std::atomic<bool>& done, double seconds)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done.load())
            return true;
        fake.stop();
        return false;
    }
};

TEST_F(KernelSslZeroReadTimeout, AnOpenWhoseHandshakeGetsNoAnswerFailsWithinTheBound)
{
    ASSERT_NO_FATAL_FAILURE(start("kdb"));
    std::atomic<bool> done{false};
    puxHandle* h = nullptr;
    int err = 0;
    double took = 0;
    std::thread opener([&] {
        const auto t0 = std::chrono::steady_clock::now();
        h = pux_openconf(nullptr);
        err = pux_errno;
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        done = true;
    });
    const bool ended = waitFor(done, 5.0);
    opener.join();
    EXPECT_TRUE(ended) << "the handshake had no limit";
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, 27);
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(fake.connects(1), std::vector<std::string>{"kdb"});
    pux_close(h);
}

TEST_F(KernelSslZeroReadTimeout, ARecoveryWhoseHandshakeGetsNoAnswerFailsWithinTheBoundAndTriesAgain)
{
    ASSERT_NO_FATAL_FAILURE(start("kda"));
    puxHandle* h = pux_openconf(nullptr);
    ASSERT_NE(h, nullptr) << pux_errno;
    ASSERT_EQ(h->conf->readTimeout, 0);
    // The master list recovery walks now names the mute master only.
    threadMutexLock(&h->lock);
    free(h->conf->masterList);
    h->conf->masterList = strdup("kdb");
    threadMutexUnlock(&h->lock);
    std::atomic<bool> done{false};
    int result = -1;
    std::thread recovery([&] {
        result = recover(h);
        done = true;
    });
    // Each pass's handshake ends after the bound, and the next pass connects again.
    std::vector<std::string> got;
    for (int i = 0; i < 250 && got.size() < 3; i++) {
        got = fake.connects();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    threadMutexLock(&h->lock);
    h->closing = 1;
    threadMutexUnlock(&h->lock);
    const bool ended = waitFor(done, 5.0);
    recovery.join();
    if (got.size() > 3)
        got.resize(3);
    EXPECT_EQ(got, (std::vector<std::string>{"kda", "kdb", "kdb"})) << "the recovery's handshake had no limit";
    EXPECT_TRUE(ended) << "the recovery's handshake had no limit";
    EXPECT_EQ(result, 0);
    pux_close(h);
}

} // namespace

namespace {

TEST_F(KernelConf, LogFilesNameTheHostByItsOfficialName)
{
    char local[256] = {};
    ASSERT_EQ(gethostname(local, sizeof local - 1), 0);
    // The hosts file gives the local name an official name of its own.
    ASSERT_TRUE(testutil::writeFile(dir.path() + "/hosts", "127.0.0.9 official-kd.test " + std::string(local) + "\n"));
    struct addrinfo* ai = resolveMasterHost(local);  // sets the host-name service up
    ASSERT_NE(ai, nullptr);
    vakns::ns_freeAddrinfo_(ai);
    resetVakLogState_();
    char buf[256];
    logHostName(buf, sizeof buf);
    EXPECT_STREQ(buf, "official-kd.test");
}

} // namespace
