// Services reached in other layers, the platform comparison, the administrators
// list and the library clean-up.
#include "base/util/libhooks.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "base/conf/confenv.h"
#include "base/conf/lexer.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "comm/net/channel.h"
#include "naming/ns.h"
#include "nt/identity.h"
#include "nt/procman.h"

namespace {

// The clean-up steps whose results zr_cleanup does not read.
void chanFreeTableStep() { (void)chanFreeTable_(); }
void nsFreeCacheStep() { (void)ns_freeCache_(); }
void nsFreeSettingsStep() { (void)ns_freeSettings_(); }
void procManShutdownStep() { (void)procManShutdown_(); }

} // namespace

// The base library's own services are filled in from the start (constant
// initialisation, so they are there before any static initialiser runs); the
// QEV client fills its slots when it is linked in.
utilHooks zrUtilHooks = {
    .getMasterName = nullptr,
    .getHostType = nullptr,
    .clusterAdminNames = nullptr,
    .authUserId = nullptr,
    .authUserName = nullptr,
    .getMyHostName = zr_getmyhostname2,
    .stripUserDomain = stripUserDomain_,
    .confValue = nullptr,          // filled by the first successful configuration read
    .freeHostNSCache = nullptr,    // the older host-entry cache is not built
    .chanFreeTable = chanFreeTableStep,
    .nsFreeCache = nsFreeCacheStep,
    .freeQevInfoCache = nullptr,
    .freeConfLexer = freeConfLexer_,
    .freeConfPaths = freeConfPaths_,
    .freeTaskLists = nullptr,      // the task lists are not built
    .nsFreeSettings = nsFreeSettingsStep,
    .freeMasterHostList = nullptr,
    .freePlacementCache = nullptr,
    .procManShutdown = procManShutdownStep,
};

int zr_cleanup()
{
    void (*const steps[])() = {
        zrUtilHooks.freeHostNSCache, zrUtilHooks.chanFreeTable,   zrUtilHooks.nsFreeCache,
        zrUtilHooks.freeQevInfoCache, zrUtilHooks.freeConfLexer,  zrUtilHooks.freeConfPaths,
        zrUtilHooks.freeTaskLists,   zrUtilHooks.nsFreeSettings,  zrUtilHooks.freeMasterHostList,
        zrUtilHooks.freePlacementCache, zrUtilHooks.procManShutdown,
    };
    for (auto step : steps) {
        if (step != nullptr)
            step();
    }
    return 0;
}

namespace {

int crossPlatform = -1;                 // -1 until known, then 0 or 1
std::vector<std::string> adminList;     // kept administrator names

// Logs a failed query of the platform comparison; the logger expands %M into the
// library error text, which the compiler's printf check does not know.
void logQueryFailed(const char* call)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    zr_syslog(LOG_ERR, "%s: %s() failed. %M.", "isMasterCrossPlatform()", call);
#pragma GCC diagnostic pop
}

bool beginsWithNT(const char* type)
{
    return strncasecmp(type, "NT", 2) == 0;
}

// Host type of `host` through the messaging layer, copied into `out`.
bool hostTypeOf(const char* host, std::string& out)
{
    if (zrUtilHooks.getHostType == nullptr) {
        zrerrno = utilHookMissingErr;
        return false;
    }
    const char* type = zrUtilHooks.getHostType(host);
    if (type == nullptr)
        return false;
    out = type;
    return true;
}

} // namespace

int isMasterCrossPlatform()
{
    if (crossPlatform >= 0)
        return crossPlatform;

    const char* master = nullptr;
    if (zrUtilHooks.getMasterName == nullptr)
        zrerrno = utilHookMissingErr;
    else
        master = zrUtilHooks.getMasterName();
    if (master == nullptr) {
        logQueryFailed("zr_getmastername");
        return 0;
    }
    // The name and the type texts live in static buffers of the messaging layer:
    // copy each before the next query.
    std::string masterName;
    std::string masterType;
    std::string localType;
    try {
        masterName = master;
        if (!hostTypeOf(masterName.c_str(), masterType) || !hostTypeOf(nullptr, localType)) {
            logQueryFailed("zr_gethosttype");
            return 0;
        }
    } catch (...) {
        zrerrno = ZRE_NO_MEM;
        return 0;
    }
    crossPlatform = beginsWithNT(masterType.c_str()) != beginsWithNT(localType.c_str()) ? 1 : 0;
    return crossPlatform;
}

int loadAdminList_()
{
    if (zrUtilHooks.clusterAdminNames == nullptr) {
        zrerrno = utilHookMissingErr;
        return -1;
    }
    int count = 0;
    char** names = zrUtilHooks.clusterAdminNames(&count);
    if (names == nullptr)
        return -1;   // the fetch failed: the old list stays
    try {
        std::vector<std::string> fresh;
        for (int i = 0; i < count; ++i)
            fresh.emplace_back(names[i] != nullptr ? names[i] : "");
        adminList.swap(fresh);
    } catch (...) {
        adminList.clear();
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    return 0;
}

int isClusterAdmin_(const char* user)
{
    if (user == nullptr)
        return 0;
    const char* domains = zrUtilHooks.confValue != nullptr ? zrUtilHooks.confValue("ZOR_USER_DOMAIN") : nullptr;
    bool strip = domains != nullptr && domains[0] != '\0';
    if (strip && zrUtilHooks.stripUserDomain == nullptr) {
        zrerrno = utilHookMissingErr;
        return 0;
    }
    const char* want = strip ? zrUtilHooks.stripUserDomain(user) : user;
    if (want == nullptr)
        return 0;
    for (const auto& admin : adminList) {
        const char* have = strip ? zrUtilHooks.stripUserDomain(admin.c_str()) : admin.c_str();
        if (have != nullptr && strcasecmp(have, want) == 0)
            return 1;
    }
    return 0;
}

int isAdminUser_(const authRecord* auth)
{
    if (auth == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return 0;
    }
    if (zrUtilHooks.authUserId == nullptr || zrUtilHooks.authUserName == nullptr) {
        zrerrno = utilHookMissingErr;
        return 0;
    }
    if (zrUtilHooks.authUserId(auth) == 0)
        return 1;
    loadAdminList_();
    return isClusterAdmin_(zrUtilHooks.authUserName(auth));
}

void resetAdminState_()
{
    crossPlatform = -1;
    adminList.clear();
}
