// The start-up configuration of both start-up roads: the start-up keys from
// zor.conf, the local cluster from the shared-definitions and cluster files or
// from QEV, and the tests of a cluster host.
#include "admin/startconf.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/conf/cmdinit.h"
#include "base/conf/master.h"
#include "base/conf/shared.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "comm/qev/info.h"
#include "naming/ns.h"
#include "naming/syserr.h"
#include "nt/posix.h"
#include "win/com.h"
#include "win/directory.h"

confParam startupParams[] = {
    {"ZOR_CONFDIR", nullptr},    {"ZOR_SERVERDIR", nullptr},  {"ZOR_BINDIR", nullptr},
    {"ZOR_QEV_DEBUG", nullptr},  {"ZOR_DOK_DEBUG", nullptr},  {"ZRQ_DEBUG", nullptr},
    {"ZOR_CLUSTER_ID", nullptr}, {"ZOR_LINK_PATH", nullptr},  {"ZOR_RSH", nullptr},
    {"ZOR_RSH_ONLY", nullptr},   {"VAK_CONFDIR", nullptr},    {"VAK_SERVERDIR", nullptr},
    {"ZOR_VAK_ENVDIR", nullptr}, {"ZOR_VAK_DAEMON_CONTROL", nullptr},
    {"VAK_BINDIR", nullptr},     {"ZOR_ENABLE_VAK", nullptr}, {"ZOR_LIVE_CONFDIR", nullptr},
    {nullptr, nullptr},
};
static_assert(sizeof startupParams / sizeof startupParams[0] == SU_ROWS + 1);

clusterFileConf* startupCluster = nullptr;
char startupUser[512] = "";
int vakDaemonControl = 0;

namespace {

inline constexpr size_t sharedPathSize = 512;
inline constexpr size_t clusterPathSize = 4352;
inline constexpr size_t osTextSize = 256;

// The record readStartupConf made itself for a host configured from QEV (the
// cluster-file reader's record is the reader's); freed at the next reading.
clusterFileConf* ownClusterRecord = nullptr;

bool paramIs(startupParamRow row, const char* text)
{
    const char* v = startupParam(row);
    return v != nullptr && strcasecmp(v, text) == 0;
}

// `dir`, `sep` and `name` joined into `buf` of `size` bytes. False when the path
// does not fit: a cut path would name another file, so the caller takes it for
// one that cannot be opened.
bool joinPath(char* buf, size_t size, const char* dir, const char* sep, const char* name = "")
{
    if (dir == nullptr)
        return false;
    const int n = std::snprintf(buf, size, "%s%s%s", dir, sep, name);
    return n >= 0 && static_cast<size_t>(n) < size;
}

bool canOpen(const char* path)
{
    FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return false;
    std::fclose(f);
    return true;
}

// The shared-definitions file: zor.shared in ZOR_CONFDIR with ZOR_ENABLE_VAK "n",
// else vak.shared in VAK_CONFDIR when it opens, else zor.shared. Null when the
// chosen path does not fit.
const char* sharedFilePath(char (&buf)[sharedPathSize])
{
    if (!paramIs(SU_ZOR_ENABLE_VAK, "n")) {
        if (joinPath(buf, sizeof buf, startupParam(SU_VAK_CONFDIR), "/vak.shared") && canOpen(buf))
            return buf;
    }
    return joinPath(buf, sizeof buf, startupParam(SU_ZOR_CONFDIR), "/zor.shared") ? buf : nullptr;
}

// The cluster file of `name`: zor.cluster.<name> in a non-empty ZOR_LIVE_CONFDIR
// when it opens, else vak.cluster.<name> in VAK_CONFDIR with ZOR_ENABLE_VAK "y"
// when it opens, else zor.cluster.<name> in ZOR_CONFDIR. Null when that path does
// not fit.
const char* clusterFilePath(char (&buf)[clusterPathSize], const char* name)
{
    const char* live = startupParam(SU_ZOR_LIVE_CONFDIR);
    if (live != nullptr && live[0] != '\0' && joinPath(buf, sizeof buf, live, "/zor.cluster.", name) &&
        canOpen(buf))
        return buf;
    if (paramIs(SU_ZOR_ENABLE_VAK, "y") && joinPath(buf, sizeof buf, startupParam(SU_VAK_CONFDIR), "/vak.cluster.", name) &&
        canOpen(buf))
        return buf;
    return joinPath(buf, sizeof buf, startupParam(SU_ZOR_CONFDIR), "/zor.cluster.", name) ? buf : nullptr;
}

// The local cluster from QEV: its name, its record and every host.
int clusterFromQev(clusterFileConf* rec)
{
    const char* name = zr_getclustername();
    if (name == nullptr) {
        zr_perror("zr_getclustername");
        return -1;
    }
    char clusterName[qevClusterNameSize];
    std::snprintf(clusterName, sizeof clusterName, "%s", name);
    char* names[] = {clusterName};
    int nClusters = 0;
    clusterInfo* info = zr_clusterinfo(nullptr, &nClusters, names, 1, 0);
    if (info == nullptr) {
        zr_perror("zr_clusterinfo");
        return -1;
    }
    int nHosts = 0;
    hostInfo* hosts = zr_gethostinfo(nullptr, &nHosts, nullptr, 0, 0);
    if (hosts == nullptr) {
        zr_perror("zr_gethostinfo");
        return -1;
    }
    rec->info = info;
    rec->nHosts = nHosts;
    rec->hostInfos = hosts;
    return 0;
}

}  // namespace

int hostHasResource(const hostInfo* host, const char* name, int anyCase)
{
    if (host->resources == nullptr)
        return 0;
    for (int i = 0; i < host->nResources; ++i) {
        const char* r = host->resources[i];
        if (r != nullptr && (anyCase ? strcasecmp(r, name) == 0 : std::strcmp(r, name) == 0))
            return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- configuration

int readStartupConf(int wantAll)
{
    static const char fname[] = "readStartupConf";
    for (int i = 0; startupParams[i].name != nullptr; ++i) {
        std::free(startupParams[i].value);
        startupParams[i].value = nullptr;
    }
    startupCluster = nullptr;
    std::free(ownClusterRecord);
    ownClusterRecord = nullptr;

    const char* envDir = std::getenv("ZOR_ENVDIR");
    if (envDir == nullptr)
        envDir = zr::getSystemRoot();
    if (startupTracing())
        zr_syslog(LOG_DEBUG, "%s: ZOR_ENVDIR is %s", fname, envDir);

    if (initenv_(startupParams, envDir) < 0) {
        zr_perror(envDir);
        return -1;
    }
    if (startupParam(SU_ZOR_CONFDIR) == nullptr) {
        std::fprintf(stderr, "%s %s %s/zor.conf\n", "ZOR_CONFDIR", "not defined in", envDir);
        return -1;
    }
    if (startupParam(SU_ZOR_LINK_PATH) != nullptr) {
        if (startupParam(SU_ZOR_SERVERDIR) == nullptr) {
            std::fprintf(stderr, "%s %s %s/zor.conf or environment\n", "ZOR_SERVERDIR", "not defined in", envDir);
            return -1;
        }
        if (startupParam(SU_ZOR_BINDIR) == nullptr) {
            std::fprintf(stderr, "%s %s %s/zor.conf  or environment\n", "ZOR_BINDIR", "not defined in", envDir);
            return -1;
        }
    }
    if (startupTracing())
        zr_syslog(LOG_DEBUG, "%s: ZOR_CONFDIR=<%s>, ZOR_BINDIR=<%s>, ZOR_SERVERDIR=<%s>", fname,
                  startupParam(SU_ZOR_CONFDIR), startupParam(SU_ZOR_BINDIR) != nullptr ? startupParam(SU_ZOR_BINDIR) : "",
                  startupParam(SU_ZOR_SERVERDIR) != nullptr ? startupParam(SU_ZOR_SERVERDIR) : "");
    (void)initMasterList_();

    if (isConfFromQev_()) {
        ownClusterRecord = static_cast<clusterFileConf*>(std::calloc(1, sizeof(clusterFileConf)));
        if (ownClusterRecord == nullptr) {
            zrerrno = ZRE_NO_MEM;
            zr_perror("calloc failed.");
            return -1;
        }
        startupCluster = ownClusterRecord;
        if (!wantAll)
            return 0;
        return clusterFromQev(ownClusterRecord);
    }

    char sharedPath[sharedPathSize];
    const char* path = sharedFilePath(sharedPath);
    // A path that does not fit is read as none: a file that cannot be opened.
    sharedConf* shared = zr_readshared(path);
    if (shared == nullptr) {
        if (isLocalMasterCand_()) {
            zr_perror("zr_readshared");
            return -1;
        }
        return 0;
    }
    if (startupTracing()) {
        zr_syslog(LOG_DEBUG, "%s: My zor.shared file is: %s", fname, path);
        zr_syslog(LOG_DEBUG, "%s: Number of clusters is: %d", fname, shared->numCls);
        zr_syslog(LOG_DEBUG, "%s: Clusters names are:", fname);
        for (int i = 0; i < shared->numCls; ++i)
            zr_syslog(LOG_DEBUG, "%s: clusterName[%d]:  %s", fname, i, shared->clusterNames[i]);
    }
    for (int i = 0; i < shared->numCls; ++i) {
        // Only this search's own failure counts: an error number left by an
        // earlier call would stop the search at a cluster that was read well.
        zrerrno = 0;
        startupCluster = findMyCluster(shared->clusterNames[i], shared);
        if (startupCluster != nullptr)
            return 0;
        if (zrerrno != 0 && zrerrno != ZRE_NO_FILE)
            return -1;
    }
    return isLocalMasterCand_() ? -1 : 0;
}

clusterFileConf* findMyCluster(const char* clusterName, sharedConf* shared)
{
    static const char fname[] = "findMyCluster";
    const char* me = zr_getmyhostname2();
    if (me == nullptr) {
        zrerrno = ZRE_BAD_HOST;
        const int err = ns_getLastError_();
        std::fprintf(stderr, "%s: %s() failed, %s.", fname, "zr_getmyhostname2", err != 0 ? sysErrorText_(err) : "");
        std::fputs("\n", stderr);
        return nullptr;
    }
    if (clusterName == nullptr || shared == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }

    char pathBuf[clusterPathSize];
    const char* path = clusterFilePath(pathBuf, clusterName);
    // A path that does not fit is read as none: a file that cannot be opened.
    clusterFileConf* conf = zr_readcluster(path, shared->conf, 0);
    if (conf == nullptr) {
        if (startupTracing())
            zr_syslog(LOG_DEBUG, "%s: zr_readcluster <%s> failed: %M", fname, path != nullptr ? path : "");
        if (zrerrno == 0)
            zrerrno = ZRE_BAD_ENV;
        return nullptr;
    }
    for (int i = 0; i < conf->nHosts; ++i) {
        const char* host = conf->hostInfos[i].hostName;
        if (startupTracing())
            zr_syslog(LOG_DEBUG, "%s:  Host[%d]: %s", fname, i, host);
        // Host names do not differ by case: a local name given in other case than
        // the host-name service writes the file's names still finds its cluster.
        if (strcasecmp(host, me) != 0)
            continue;
        if (startupTracing()) {
            const int nAdmins = conf->info != nullptr ? conf->info->nAdmins : 0;
            zr_syslog(LOG_DEBUG, "%s: Local host %s belongs to cluster %s, nAdmins %d", fname, me, clusterName,
                      nAdmins);
            for (int j = 0; j < nAdmins; ++j)
                zr_syslog(LOG_DEBUG, "%s: Admin[%d]: %s", fname, j, conf->info->admins[j]);
        }
        return conf;
    }
    return nullptr;
}

int isNTHost(hostInfo* host)
{
    if (host == nullptr)
        return 0;
    const char* type = host->hostType;
    if (type == nullptr || type[0] == '\0' || strncasecmp(type, "NT", 2) == 0)
        return 1;
    if (type[0] != '!')
        return 0;
    if (hostHasResource(host, "NT", true))
        return 1;

    // Not known from the configuration: ask the directory for the computer's
    // operating system.
    const win::HRESULT init = win::CoInitialize(nullptr);
    if (win::FAILED(init) && init != win::RPC_E_CHANGED_MODE)
        return 0;
    int result = 0;
    const size_t pathSize = std::strlen("WinNT://") + std::strlen(host->hostName) + 1;
    char* path = static_cast<char*>(std::malloc(pathSize));
    if (path == nullptr) {
        std::perror("malloc failed.");
    } else {
        std::snprintf(path, pathSize, "WinNT://%s", host->hostName);
        void* obj = nullptr;
        if (win::SUCCEEDED(win::ADsGetObject(path, win::IID_IADsComputer, &obj))) {
            auto* computer = static_cast<win::IADsComputer*>(obj);
            win::BSTR os = nullptr;
            if (win::SUCCEEDED(computer->get_OperatingSystem(&os)) && os != nullptr) {
                char* text = static_cast<char*>(std::calloc(osTextSize, 1));
                if (text == nullptr) {
                    std::perror("calloc failed");
                } else {
                    std::snprintf(text, osTextSize, "%s", os);
                    result = std::strncmp(text, "Windows NT", 10) == 0 ? 1 : 0;
                    std::free(text);
                }
            }
            win::SysFreeString(os);
            computer->Release();
        }
        std::free(path);
    }
    if (win::SUCCEEDED(init))
        win::CoUninitialize();
    return result;
}

int isVakDaemonControl()
{
    return !paramIs(SU_ZOR_ENABLE_VAK, "N") && paramIs(SU_ZOR_VAK_DAEMON_CONTROL, "Y") ? 1 : 0;
}

