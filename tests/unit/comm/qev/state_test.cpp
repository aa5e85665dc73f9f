// QEV client state: the reply-code table, the retry count, the port rules, the
// edition-mode test and the static installer's registrations.
#include "comm/qev/state.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "base/conf/confenv.h"
#include "base/log/errors.h"
#include "base/util/libhooks.h"
#include "comm/net/channel.h"
#include "naming/sockaddr.h"
#include "tests/unit/comm/qevfake.h"

namespace {

// One expectation: the reply code QEV sends, the value zrerrno must then hold, and the exact text
// zr_errtext() must give for it.
struct ReplyCase {
    int reply;
    int err;
    const char* text;
};

// Plants a value straight into the configuration table, so a test can try odd values without
// writing and reading a configuration file. The row owns its string: the value is copied, which
// lets callers pass literals, and nullptr stands for an unset key.
void setRow(int row, const char* value)
{
    // Freeing comes first because the next line overwrites the only pointer held here; on an unset
    // row free(nullptr) does nothing.
    std::free(confEnvParams[row].value);
    confEnvParams[row].value = value != nullptr ? strdup(value) : nullptr;
}

}  // namespace

// Walks the whole table through one process-wide zrerrno. A reply without a row of its own must
// come out as 10000 plus the code, so 42 gives 10042 and "Error 10042".
TEST(QevState, ReplyCodesMapToLibraryErrors)
{
    const ReplyCase cases[] = {
        {2, 4, "Cannot locate master QEV now, try later"},
        {3, 21, "Bad resource requirement syntax"},
        {4, 10, "Not enough host(s) currently eligible"},
        {5, 11, "No host is eligible"},
        {6, 3, "Bad arguments"},
        {7, 6, "QEV protocol error"},
        {8, 4, "Cannot locate master QEV now, try later"},
        {9, 14, "Operation permission denied by QEV"},
        {10, 15, "Operation ignored by QEV"},
        {11, 16, "Host name not recognizable by QEV"},
        {12, 19, "Unknown host model"},
        {13, 17, "Host already locked"},
        {14, 18, "Host was not locked"},
        {15, 56, "Invalid service Id"},
        {16, 57, "Request from a non-ZOR host rejected"},
        {17, 58, "Unknown resource name"},
        {18, 59, "Unknown resource value"},
        {21, 66, "QEV malloc failed"},
        {22, 64, "Bad index name list"},
        {24, 90, "Bad resource name"},
        {25, 89, "No shared resources"},
        {26, 101, "Slave QEV configuration is not ready yet"},
        {28, 111, "Dynamic addHost denied."},
        {29, 118, "User password incorrect."},
        {30, 119, "User name is not in password database."},
        {31, 120, "The host is not a Windows host."},
        {32, 121, "The host is not a master candidate host."},
        {33, 25, "Bad configuration environment, something missing in zor.conf?"},
        {34, 80, "Cannot open file"},
        {35, 122, "Bad string syntax."},
        {37, 123, "Permission denied. This command must be issued from a master, master candidate or local host."},
        {38, 124, "VAK_DISABLE_UNRESOLVABLE_HOST is configured, master will ingore unresolvable host."},
        {39, 125, "Resource is not consumable."},
        {40, 127, "Fail to persist live reconfig in master QEV."},
        {41, 128, "Live reconfig operation is failed in QEV."},
        {44, 135, "Cannot remove Dynamic cluster job container"},
        {45, 137, ""},
        {46, 138, ""},
        {47, 139, "No space left on device."},
        // Codes without a row.
        {19, 10019, "Error 10019"},
        {20, 10020, "Error 10020"},
        {23, 10023, "Error 10023"},
        {27, 10027, "Error 10027"},
        {36, 10036, "Error 10036"},
        {42, 10042, "Error 10042"},
        {48, 10048, "Error 10048"},
        {0, 10000, "Error 10000"},
    };
    // The transport tests pair a set flag with the text "Master QEV is down; try later", so the
    // table's texts are checked with the flag cleared.
    qevMasterDown = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // No row expects 0, so a call that failed to set the error would show up instead of
        // passing on the previous row's value.
        zrerrno = 0;
        mapQevReply_(c.reply);
        EXPECT_EQ(zrerrno, c.err);
        EXPECT_STREQ(zr_errtext(), c.text);
    }
}

// Whole numbers from 1 to 65535 are taken as they stand; anything else, an unset key included,
// gives one try.
TEST(QevState, RetryCountIsCheckedAndKept)
{
    struct Case {
        const char* value;
        int tries;
    };
    // "0" and "65536" lie just outside the range, "3x" has trailing text, and "99999999999" is too
    // large for a 32-bit int.
    const Case cases[] = {{nullptr, 1}, {"0", 1}, {"65536", 1}, {"3x", 1}, {"", 1}, {"-2", 1},
                          {"1", 1}, {"3", 3}, {"65535", 65535}, {"99999999999", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        // The count survives later changes to the row, so without this reset every case after the
        // first would see the first case's result.
        resetQevClientState_();
        setRow(ZOR_QEV_API_NTRIES, c.value);
        EXPECT_EQ(getRetryNum(), c.tries);
        // 7 is valid but expected by no case, so a second read of the row could not go unnoticed.
        setRow(ZOR_QEV_API_NTRIES, "7");
        EXPECT_EQ(getRetryNum(), c.tries);   // read once, then kept
    }
}

TEST(QevState, EditionBitOnlyForItsRequestsWhileAModeIsSet)
{
    // A mode inherited from the environment of the test run would upset the checks made before one
    // is set.
    unsetenv("ZOR_ISV_MODE");
    EXPECT_EQ(getEditionMode_(), nullptr);
    // Code 4 is among those that give 1 further down, so the 0 here is due to the missing mode and
    // not to the code.
    EXPECT_EQ(isEditionModeReq_(4), 0);
    // An empty mode is accepted, as the return value 1 shows, yet still counts as no mode.
    ASSERT_EQ(setISVMode(""), 1);
    EXPECT_EQ(getEditionMode_(), nullptr);
    ASSERT_EQ(setISVMode("pro"), 1);
    EXPECT_STREQ(getEditionMode_(), "pro");
    for (int code : {1, 2, 4, 5, 6, 8, 15, 16, 102})
        EXPECT_EQ(isEditionModeReq_(code), 1) << code;
    for (int code : {3, 7, 9, 12, 19, 50})
        EXPECT_EQ(isEditionModeReq_(code), 0) << code;
}

TEST(QevState, PortKeyWithZeroLowBitsIsNoPort)
{
    qevtest::FakeQev tree;
    tree.writeHosts({});
    // 65536 is 0x10000: its low 16 bits, all that a port number can hold, are zero.
    tree.port = 65536;
    tree.writeConf("hostL");
    EXPECT_EQ(initQevPorts_(), -1);
    EXPECT_EQ(zrerrno, ZRE_QEV_NOT_REG);
    EXPECT_EQ(getQevTcpPort_(), -1);
    EXPECT_EQ(zrerrno, ZRE_QEV_NOT_REG);
}

TEST(QevState, DebugKeyWithoutPortGivesThePort36000)
{
    qevtest::FakeQev tree;
    tree.writeHosts({});
    tree.writeConf("hostL", "ZOR_QEV_DEBUG=1\n", false);
    ASSERT_EQ(chanInit_(), 0);
    ASSERT_EQ(initQevPorts_(), 0) << zrerrno;
    EXPECT_EQ(qevClient_.family, AF_INET);
    // These three slots share the port, while the TCP slot checked below keeps port 0.
    for (int slot : {QEV_PRIMARY, QEV_MASTER, QEV_UNBOUND}) {
        SCOPED_TRACE(slot);
        const auto* a = reinterpret_cast<const struct sockaddr*>(&qevClient_.addr[slot]);
        // Ports are compared in network byte order; on a little-endian machine htons(36000) is
        // 41100.
        EXPECT_EQ(sockaddr_getport(a), htons(36000));
        EXPECT_EQ(sockaddr_isspecial(a, 1), 1);
        // Setting up the addresses opens no channel yet.
        EXPECT_EQ(qevChans_[slot], -1);
    }
    const auto* tcp = reinterpret_cast<const struct sockaddr*>(&qevClient_.addr[QEV_TCP]);
    EXPECT_EQ(sockaddr_isspecial(tcp, 2), 1);
    EXPECT_EQ(sockaddr_getport(tcp), 0);
    // The TCP slot held port 0 just before, so the 36000 does not come from that slot as it stood.
    EXPECT_EQ(getQevTcpPort_(), htons(36000));
}

// The static installer registers the client with the base library before main:
// a host configured to fetch its configuration gets the master's text through
// the fake, the start-up creates the channel table and the clean-up frees it.
// The master is "localhost": while the configuration is read, the host-name
// service has no cluster hosts file yet.
TEST(QevState, InstallerHandsTheClientToTheBaseLibrary)
{
    qevtest::FakeQev fake;
    // ZOR_AUTH is set in the served text and not in the local lines written below, so finding
    // "from-master" later proves that the fetch took place.
    ASSERT_TRUE(fake.start(R"({"config_text": {"zor.conf": "ZOR_AUTH=from-master\nZOR_ENABLE_VAK=N\n"},
        "hosts": [{"name": "localhost", "addr": "127.0.0.1", "role": "master"}]})"));
    fake.writeHosts({{"127.0.0.1", "localhost"}});
    fake.writeConf("localhost", "ZOR_GET_CONF=qev\nZOR_SERVER_HOSTS=localhost\nZOR_MASTER_LIST=localhost\n");
    // Checked before initenv_ so that the later non-zero size can be put down to the start-up.
    EXPECT_EQ(chanMax_(), 0);
    ASSERT_EQ(initenv_(nullptr, nullptr), 0) << zrerrno;
    EXPECT_STREQ(confEnvParams[ZOR_AUTH].value, "from-master");
    ASSERT_EQ(fake.requests(QEV_CONF_FILE).size(), 1u);
    EXPECT_GT(chanMax_(), 0);
    EXPECT_EQ(zr_cleanup(), 0);
    EXPECT_EQ(chanMax_(), 0);
}
