#include "base/util/libhooks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log/errors.h"
#include "base/util/env.h"
#include "comm/wire/codecs.h"
#include "naming/ns.h"
#include "naming/nsinstance.h"
#include "nt/procman.h"

namespace {

// The slots as the library fills them before main.
const utilHooks startHooks = zrUtilHooks;

authRecord record(int32_t uid, const char* user)
{
    authRecord r {};
    r.uid = uid;
    std::snprintf(r.userName, sizeof r.userName, "%s", user);
    return r;
}

// Each case starts with every slot empty and leaves the library's slots behind.
struct HookFixture : ::testing::Test {
    void SetUp() override
    {
        zrUtilHooks = {};
        resetAdminState_();
        zrerrno = 0;
    }
    void TearDown() override
    {
        zrUtilHooks = startHooks;
        resetAdminState_();
    }
};

// Fake messaging layer: host types by name, with a call count and a failure switch.
const char* localType = "NTX86";
const char* masterType = "LINUX";
int typeCalls = 0;
bool masterFails = false;
char typeBuf[32];   // one static buffer, as the messaging layer has

const char* fakeMaster()
{
    if (masterFails) {
        zrerrno = ZRE_MASTR_UNKNW;
        return nullptr;
    }
    return "masterHost";
}
const char* fakeHostType(const char* host)
{
    ++typeCalls;
    std::strcpy(typeBuf, host == nullptr ? localType : masterType);
    return typeBuf;
}

TEST_F(HookFixture, CrossPlatformWhenExactlyOneIsNT) {
    zrUtilHooks.getMasterName = fakeMaster;
    zrUtilHooks.getHostType = fakeHostType;
    struct { const char* local; const char* master; int want; } cases[] = {
        {"NTX86", "LINUX", 1}, {"ntx64", "NTX86", 0}, {"LINUX", "SOLARIS", 0}, {"LINUX", "Nt4", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.local) + "/" + c.master);
        resetAdminState_();
        localType = c.local;
        masterType = c.master;
        EXPECT_EQ(isMasterCrossPlatform(), c.want);
    }
    // The answer is kept: no further queries.
    typeCalls = 0;
    masterType = "NTX86";
    EXPECT_EQ(isMasterCrossPlatform(), 1);
    EXPECT_EQ(typeCalls, 0);
}

TEST_F(HookFixture, FailedQueryIsNotKept) {
    zrUtilHooks.getMasterName = fakeMaster;
    zrUtilHooks.getHostType = fakeHostType;
    localType = "NTX86";
    masterType = "LINUX";
    masterFails = true;
    EXPECT_EQ(isMasterCrossPlatform(), 0);
    masterFails = false;
    EXPECT_EQ(isMasterCrossPlatform(), 1);
}

TEST_F(HookFixture, EmptySlotsFailCleanly) {
    EXPECT_EQ(isMasterCrossPlatform(), 0);
    EXPECT_EQ(zrerrno, utilHookMissingErr);
    zrerrno = 0;
    EXPECT_EQ(loadAdminList_(), -1);
    EXPECT_EQ(zrerrno, utilHookMissingErr);
    authRecord rec = record(5, "bob");
    zrerrno = 0;
    EXPECT_EQ(isAdminUser_(&rec), 0);
    EXPECT_EQ(zrerrno, utilHookMissingErr);
    EXPECT_EQ(zr_cleanup(), 0);
}

std::vector<std::string> adminNames;
std::vector<char*> adminPtrs;
bool adminFetchFails = false;
char** fakeAdmins(int* count)
{
    if (adminFetchFails) {
        zrerrno = ZRE_QEV_DOWN;
        return nullptr;
    }
    adminPtrs.clear();
    for (auto& n : adminNames)
        adminPtrs.push_back(n.data());
    *count = static_cast<int>(adminPtrs.size());
    return adminPtrs.data();
}
int recUid(const authRecord* a) { return a->uid; }
const char* recUser(const authRecord* a) { return a->userName; }
const char* userDomain = nullptr;
const char* fakeConf(const char* key) { return std::strcmp(key, "ZOR_USER_DOMAIN") == 0 ? userDomain : nullptr; }
const char* fakeStrip(const char* name)
{
    const char* slash = std::strchr(name, '\\');
    return slash != nullptr && std::strncmp(name, "CORP\\", 5) == 0 ? slash + 1 : name;
}

TEST_F(HookFixture, AdministratorsList) {
    zrUtilHooks.clusterAdminNames = fakeAdmins;
    zrUtilHooks.authUserId = recUid;
    zrUtilHooks.authUserName = recUser;
    zrUtilHooks.confValue = fakeConf;
    zrUtilHooks.stripUserDomain = fakeStrip;
    adminNames = {"Alice", "CORP\\carol"};
    adminFetchFails = false;
    userDomain = nullptr;

    authRecord root = record(0, "nobody");
    authRecord alice = record(7, "alice");
    authRecord carol = record(8, "carol");
    EXPECT_EQ(isAdminUser_(&root), 1);
    EXPECT_EQ(isAdminUser_(&alice), 1);   // case-insensitive
    EXPECT_EQ(isAdminUser_(&carol), 0);
    userDomain = "CORP";
    EXPECT_EQ(isAdminUser_(&carol), 1);   // both names reduced by their domain

    // A failed fetch keeps the old list.
    adminFetchFails = true;
    EXPECT_EQ(loadAdminList_(), -1);
    EXPECT_EQ(isClusterAdmin_("ALICE"), 1);
    adminFetchFails = false;
    adminNames = {"dave"};
    EXPECT_EQ(loadAdminList_(), 0);
    EXPECT_EQ(isClusterAdmin_("alice"), 0);
    EXPECT_EQ(isClusterAdmin_("Dave"), 1);
}

std::vector<int> cleanupOrder;
template <int N> void step() { cleanupOrder.push_back(N); }

TEST_F(HookFixture, CleanupRunsInOrder) {
    zrUtilHooks.freeHostNSCache = step<1>;
    zrUtilHooks.chanFreeTable = step<2>;
    zrUtilHooks.nsFreeCache = step<3>;
    zrUtilHooks.freeQevInfoCache = step<4>;
    zrUtilHooks.freeConfLexer = step<5>;
    zrUtilHooks.freeConfPaths = step<6>;
    zrUtilHooks.freeTaskLists = step<7>;
    zrUtilHooks.nsFreeSettings = step<8>;
    zrUtilHooks.freeMasterHostList = step<9>;
    zrUtilHooks.freePlacementCache = step<10>;
    zrUtilHooks.procManShutdown = step<11>;
    EXPECT_EQ(zr_cleanup(), 0);
    EXPECT_EQ(cleanupOrder, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// The slots the base library fills itself reach the real services: the local
// host's name, the user-domain strip and the clean-up of the host-name service
// and the process manager.
TEST(LibraryHooks, BaseLibrarySlotsReachTheRealServices) {
    ASSERT_NE(zrUtilHooks.getMyHostName, nullptr);
    setenv("VIRTUAL_HOSTNAME", "vhost7", 1);
    EXPECT_STREQ(zrUtilHooks.getMyHostName(), "vhost7");
    EXPECT_STREQ(fixDisplay_("DISPLAY=:0.0"), "DISPLAY=vhost7:0.0");
    unsetenv("VIRTUAL_HOSTNAME");

    // Names of a listed domain lose it; this needs the identity module's strip.
    zrUtilHooks.confValue = [](const char* key) -> const char* {
        return std::strcmp(key, "ZOR_USER_DOMAIN") == 0 ? "CORP" : nullptr;
    };
    ASSERT_NE(zrUtilHooks.stripUserDomain, nullptr);
    EXPECT_STREQ(zrUtilHooks.stripUserDomain("CORP\\carol"), "carol");
    EXPECT_STREQ(zrUtilHooks.stripUserDomain("OTHER\\carol"), "OTHER\\carol");
    zrUtilHooks.confValue = nullptr;

    nsOptions opts;
    opts.hostsDir = "/nonexistent-hosts-dir";
    ns_init_(&opts);
    ASSERT_NE(nsDefaultInstance().hostsDir, nullptr);
    ASSERT_EQ(procManInit_(), 0);
    ASSERT_NE(jobCreatedEvent, nullptr);
    EXPECT_EQ(zr_cleanup(), 0);
    EXPECT_EQ(nsDefaultInstance().hostsDir, nullptr);
    EXPECT_EQ(nsDefaultInstance().cachesCreated, 0);
    EXPECT_EQ(jobCreatedEvent, nullptr);   // the process manager was stopped
    EXPECT_EQ(procManInit_(), 0);          // and can start again
    EXPECT_EQ(procManShutdown_(), 0);
}

} // namespace
