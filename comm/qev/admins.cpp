// The platform comparison with the master and the cluster administrators list.
#include "comm/qev/admins.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "base/conf/clusterrecs.h"
#include "base/conf/confenv.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "comm/qev/info.h"
#include "comm/wire/codecs.h"
#include "nt/identity.h"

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

// Host type of `host` (null: the local host), copied into `out`: the query's text
// lives in a static buffer that the next query replaces.
bool hostTypeOf(const char* host, std::string& out)
{
    const char* type = zr_gethosttype(host);
    if (type == nullptr)
        return false;
    out = type;
    return true;
}

// The administrator names of the first cluster record zr_clusterinfo returns for
// every cluster; the array stays the query's. Null with zrerrno set on failure; a
// record without administrators gives an empty array (count 0).
char** clusterAdminNames(int* count)
{
    int n = 0;
    clusterInfo* info = zr_clusterinfo(nullptr, &n, nullptr, 0, 0);
    if (info == nullptr)
        return nullptr;
    if (n < 1) {
        zrerrno = ZRE_BAD_CLUSTER;
        return nullptr;
    }
    static char* none[1] = {nullptr};
    *count = info[0].nAdmins > 0 ? info[0].nAdmins : 0;
    return info[0].nAdmins > 0 && info[0].admins != nullptr ? info[0].admins : none;
}

} // namespace

int isMasterCrossPlatform()
{
    if (crossPlatform >= 0)
        return crossPlatform;

    const char* master = zr_getmastername();
    if (master == nullptr) {
        logQueryFailed("zr_getmastername");
        return 0;
    }
    // The name and the type texts live in static buffers of the QEV client: copy
    // each before the next query.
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
    int count = 0;
    char** names = clusterAdminNames(&count);
    if (names == nullptr)
        return -1;   // the query failed: the old list stays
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
    const char* domains = confValue_("ZOR_USER_DOMAIN");
    const bool strip = domains != nullptr && domains[0] != '\0';
    const char* want = strip ? stripUserDomain_(user) : user;
    if (want == nullptr)
        return 0;
    for (const auto& admin : adminList) {
        const char* have = strip ? stripUserDomain_(admin.c_str()) : admin.c_str();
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
    if (auth->uid == 0)
        return 1;
    loadAdminList_();
    return isClusterAdmin_(auth->userName);
}

void resetAdminState_()
{
    crossPlatform = -1;
    adminList.clear();
}
