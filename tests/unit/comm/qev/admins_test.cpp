// The platform comparison and the administrators list against the fake QEV: the
// host types of the master and of the local host, the administrator names of the
// cluster record, and what a failed query leaves behind.
#include "comm/qev/admins.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/conf/confenv.h"
#include "base/log/errors.h"
#include "base/util/libhooks.h"
#include "comm/qev/state.h"
#include "comm/wire/codecs.h"
#include "tests/unit/comm/qevfake.h"

namespace {

using qevtest::FakeQev;

authRecord record(int32_t uid, const char* user)
{
    authRecord r {};
    r.uid = uid;
    std::snprintf(r.userName, sizeof r.userName, "%s", user);
    return r;
}

// A cluster of the master "hosta" and the local host "hostl" with their host types
// and the cluster's administrators (a JSON list of [name, uid]), on `port` (0: a
// free one) with the fake's `rules`.
std::string scenario(const std::string& localType, const std::string& masterType, const std::string& admins,
                     int port = 0, const std::string& rules = "[]")
{
    return R"({"port": )" + std::to_string(port) + R"(, "cluster": "democl", "master": "hosta",
        "types": [")" + masterType + R"(", ")" + localType + R"("], "admins": )" + admins +
           R"(, "rules": )" + rules + R"(, "hosts": [
        {"name": "hosta", "addr": "127.0.0.2", "role": "master", "type": ")" + masterType + R"("},
        {"name": "hostl", "addr": "127.0.0.1", "role": "slave", "type": ")" + localType + R"("}]})";
}

// One fake QEV at a time, all on the first one's port and configuration tree:
// the client reads its configuration (and the port in it) once per process.
class Cluster {
public:
    ::testing::AssertionResult start(const std::string& localType, const std::string& masterType,
                                     const std::string& admins, const std::string& rules = "[]")
    {
        if (!started_) {
            started_ = true;
            const ::testing::AssertionResult up = tree_.start(scenario(localType, masterType, admins, 0, rules));
            tree_.writeHosts({{"127.0.0.2", "hosta"}, {"127.0.0.1", "hostl"}});
            tree_.writeConf("hostl");
            return up;
        }
        stop();
        next_ = std::make_unique<FakeQev>();
        return next_->start(scenario(localType, masterType, admins, tree_.port, rules));
    }
    void stop()
    {
        tree_.stop();
        if (next_ != nullptr)
            next_->stop();
    }
    // Requests the running fake has received.
    size_t requests() const { return (next_ != nullptr ? *next_ : tree_).log().size(); }

private:
    FakeQev tree_;                    // the configuration tree, and the first fake
    std::unique_ptr<FakeQev> next_;   // the fake in its place
    bool started_ = false;
};

const char* const twoAdmins = R"([["Alice", 0], ["CORP\\carol", 0]])";

struct AdminFixture : ::testing::Test {
    void SetUp() override
    {
        resetAdminState_();
        zrerrno = 0;
    }
    void TearDown() override { resetAdminState_(); }
    Cluster cluster;
};

TEST_F(AdminFixture, CrossPlatformWhenExactlyOneIsNT) {
    struct { const char* local; const char* master; int want; } cases[] = {
        {"NTX86", "LINUX", 1}, {"ntx64", "NTX86", 0}, {"LINUX", "SOLARIS", 0}, {"LINUX", "Nt4", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.local) + "/" + c.master);
        resetAdminState_();
        ASSERT_TRUE(cluster.start(c.local, c.master, twoAdmins));
        EXPECT_EQ(isMasterCrossPlatform(), c.want) << zrerrno;
    }
    // The answer is kept: no further queries.
    const size_t before = cluster.requests();
    EXPECT_EQ(isMasterCrossPlatform(), 1);
    EXPECT_EQ(cluster.requests(), before);
}

TEST_F(AdminFixture, FailedQueryIsNotKept) {
    // The first master-name request is refused.
    ASSERT_TRUE(cluster.start("NTX86", "LINUX", twoAdmins, R"([{"host": "*", "request": 5, "count": 1, "reply": 9}])"));
    EXPECT_EQ(isMasterCrossPlatform(), 0);
    EXPECT_EQ(zrerrno, ZRE_QEV_DENIED);
    EXPECT_EQ(isMasterCrossPlatform(), 1);
}

// Without an answering QEV every query fails with the client's error and nothing
// is kept; the clean-up still runs.
TEST_F(AdminFixture, NoQevFailsCleanly) {
    ASSERT_TRUE(cluster.start("NTX86", "LINUX", twoAdmins));
    cluster.stop();
    EXPECT_EQ(isMasterCrossPlatform(), 0);
    EXPECT_EQ(zrerrno, ZRE_QEV_DOWN);
    zrerrno = 0;
    EXPECT_EQ(loadAdminList_(), -1);
    EXPECT_EQ(zrerrno, ZRE_QEV_DOWN);
    authRecord rec = record(5, "bob");
    zrerrno = 0;
    EXPECT_EQ(isAdminUser_(&rec), 0);
    EXPECT_EQ(zrerrno, ZRE_QEV_DOWN);
    zrerrno = 0;
    EXPECT_EQ(isAdminUser_(nullptr), 0);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    EXPECT_EQ(zr_cleanup(), 0);
}

TEST_F(AdminFixture, AdministratorsList) {
    ASSERT_TRUE(cluster.start("LINUX", "LINUX", twoAdmins));

    authRecord root = record(0, "nobody");
    authRecord alice = record(7, "alice");
    authRecord carol = record(8, "carol");
    EXPECT_EQ(isAdminUser_(&root), 1);
    EXPECT_EQ(isAdminUser_(&alice), 1) << zrerrno;   // case-insensitive
    EXPECT_EQ(isAdminUser_(&carol), 0);
    // With the domain listed in the configuration, both names lose it.
    char*& domains = confEnvParams[ZOR_USER_DOMAIN].value;
    std::free(domains);
    domains = strdup("CORP");
    EXPECT_EQ(isAdminUser_(&carol), 1);

    // A failed fetch keeps the old list.
    cluster.stop();
    EXPECT_EQ(loadAdminList_(), -1);
    EXPECT_EQ(isClusterAdmin_("ALICE"), 1);
    ASSERT_TRUE(cluster.start("LINUX", "LINUX", R"([["dave", 0]])"));
    EXPECT_EQ(loadAdminList_(), 0) << zrerrno;
    EXPECT_EQ(isClusterAdmin_("alice"), 0);
    EXPECT_EQ(isClusterAdmin_("Dave"), 1);
}

} // namespace
