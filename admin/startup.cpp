// The daemon start-up commands: the start-up keys and the local cluster, the
// refusal on a slave-only or client host, and the service starts on this host, on
// named hosts and on every Windows server host of the cluster.
#include "admin/startup.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/framework.h"
#include "admin/vakstartup.h"
#include "base/conf/cmdinit.h"
#include "base/conf/master.h"
#include "base/conf/shared.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "comm/qev/info.h"
#include "naming/hosttext.h"
#include "naming/ns.h"
#include "naming/syserr.h"
#include "nt/identity.h"
#include "nt/posix.h"
#include "nt/service.h"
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

inline constexpr int opQev = 3;
inline constexpr int opDok = 8;
inline constexpr int opSlaveBatch = 11;

inline constexpr size_t sharedPathSize = 512;
inline constexpr size_t clusterPathSize = 4352;
inline constexpr int officialNameSize = 1025;
inline constexpr size_t osTextSize = 256;

// The record readStartupConf made itself for a host configured from QEV (the
// cluster-file reader's record is the reader's); freed at the next reading.
clusterFileConf* ownClusterRecord = nullptr;

bool tracing()
{
    return (zrDebugClass & LC_TRACE) != 0;
}

const char* param(startupParamRow row)
{
    return startupParams[row].value;
}

bool paramIs(startupParamRow row, const char* text)
{
    const char* v = param(row);
    return v != nullptr && strcasecmp(v, text) == 0;
}

// The texts of an op: the service, the local and remote progress texts and the
// question before all hosts.
struct opTexts {
    const char* service;
    const char* local;
    const char* remote;
    const char* allHosts;
};

const opTexts& textsOf(int op)
{
    static const opTexts qev = {"QEV", "Starting up QEV on", "Start up QEV on",
                                "Do you really want to start up QEV on all hosts ? [y/n]"};
    static const opTexts dok = {"DOK", "Starting up DOK on", "Start up DOK on",
                                "Do you really want to start up DOK on all hosts ? [y/n]"};
    static const opTexts slaveBatch = {
        "TVR", "Starting up slave batch daemon on", "Start up slave batch daemon on",
        "Do you really want to start up slave batch daemon on all hosts ? [y/n] "};
    return op == opQev ? qev : op == opDok ? dok : slaveBatch;
}

// The daemon's service name: QEV, DOK or TVR, then "-" and the cluster id when
// ZOR_CLUSTER_ID has a value.
std::string serviceName(int op)
{
    std::string name = textsOf(op).service;
    if (const char* id = param(SU_ZOR_CLUSTER_ID); id != nullptr)
        name += std::string("-") + id;
    return name;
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

bool hasResource(const hostInfo* host, const char* name, bool anyCase)
{
    if (host->resources == nullptr)
        return false;
    for (int i = 0; i < host->nResources; ++i) {
        const char* r = host->resources[i];
        if (r != nullptr && (anyCase ? strcasecmp(r, name) == 0 : std::strcmp(r, name) == 0))
            return true;
    }
    return false;
}

// The shared-definitions file: zor.shared in ZOR_CONFDIR with ZOR_ENABLE_VAK "n",
// else vak.shared in VAK_CONFDIR when it opens, else zor.shared. Null when the
// chosen path does not fit.
const char* sharedFilePath(char (&buf)[sharedPathSize])
{
    if (!paramIs(SU_ZOR_ENABLE_VAK, "n")) {
        if (joinPath(buf, sizeof buf, param(SU_VAK_CONFDIR), "/vak.shared") && canOpen(buf))
            return buf;
    }
    return joinPath(buf, sizeof buf, param(SU_ZOR_CONFDIR), "/zor.shared") ? buf : nullptr;
}

// The cluster file of `name`: zor.cluster.<name> in a non-empty ZOR_LIVE_CONFDIR
// when it opens, else vak.cluster.<name> in VAK_CONFDIR with ZOR_ENABLE_VAK "y"
// when it opens, else zor.cluster.<name> in ZOR_CONFDIR. Null when that path does
// not fit.
const char* clusterFilePath(char (&buf)[clusterPathSize], const char* name)
{
    const char* live = param(SU_ZOR_LIVE_CONFDIR);
    if (live != nullptr && live[0] != '\0' && joinPath(buf, sizeof buf, live, "/zor.cluster.", name) &&
        canOpen(buf))
        return buf;
    if (paramIs(SU_ZOR_ENABLE_VAK, "y") && joinPath(buf, sizeof buf, param(SU_VAK_CONFDIR), "/vak.cluster.", name) &&
        canOpen(buf))
        return buf;
    return joinPath(buf, sizeof buf, param(SU_ZOR_CONFDIR), "/zor.cluster.", name) ? buf : nullptr;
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
    if (tracing())
        zr_syslog(LOG_DEBUG, "%s: ZOR_ENVDIR is %s", fname, envDir);

    if (initenv_(startupParams, envDir) < 0) {
        zr_perror(envDir);
        return -1;
    }
    if (param(SU_ZOR_CONFDIR) == nullptr) {
        std::fprintf(stderr, "%s %s %s/zor.conf\n", "ZOR_CONFDIR", "not defined in", envDir);
        return -1;
    }
    if (param(SU_ZOR_LINK_PATH) != nullptr) {
        if (param(SU_ZOR_SERVERDIR) == nullptr) {
            std::fprintf(stderr, "%s %s %s/zor.conf or environment\n", "ZOR_SERVERDIR", "not defined in", envDir);
            return -1;
        }
        if (param(SU_ZOR_BINDIR) == nullptr) {
            std::fprintf(stderr, "%s %s %s/zor.conf  or environment\n", "ZOR_BINDIR", "not defined in", envDir);
            return -1;
        }
    }
    if (tracing())
        zr_syslog(LOG_DEBUG, "%s: ZOR_CONFDIR=<%s>, ZOR_BINDIR=<%s>, ZOR_SERVERDIR=<%s>", fname,
                  param(SU_ZOR_CONFDIR), param(SU_ZOR_BINDIR) != nullptr ? param(SU_ZOR_BINDIR) : "",
                  param(SU_ZOR_SERVERDIR) != nullptr ? param(SU_ZOR_SERVERDIR) : "");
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
    if (tracing()) {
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
        if (tracing())
            zr_syslog(LOG_DEBUG, "%s: zr_readcluster <%s> failed: %M", fname, path != nullptr ? path : "");
        if (zrerrno == 0)
            zrerrno = ZRE_BAD_ENV;
        return nullptr;
    }
    for (int i = 0; i < conf->nHosts; ++i) {
        const char* host = conf->hostInfos[i].hostName;
        if (tracing())
            zr_syslog(LOG_DEBUG, "%s:  Host[%d]: %s", fname, i, host);
        // Host names do not differ by case: a local name given in other case than
        // the host-name service writes the file's names still finds its cluster.
        if (strcasecmp(host, me) != 0)
            continue;
        if (tracing()) {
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

// ---------------------------------------------------------------- the starts

void startUpHost(int op)
{
    const char* me = zr_getmyhostname2();
    const char* name = me != nullptr ? me : "localhost";
    if (std::getenv("VAK_CMD_EXEC_REMOTE") == nullptr && std::getenv("ZOR_CMD_EXEC_REMOTE") == nullptr) {
        std::fprintf(stderr, "%s <%s> ...... ", textsOf(op).local, name);
        std::fflush(stderr);
    }
    const std::string service = serviceName(op);
    std::fprintf(stderr, "[%s] ", service.c_str());
    if (startService_(nullptr, service.c_str(), 0, nullptr))
        std::fprintf(stderr, "%s\n", "done");
    else
        std::fputs("failed\n", stderr);
    std::fflush(stderr);
}

void startupRemoteHost(char* host, int op, int ask)
{
    if (host == nullptr)
        return;
    if (std::strchr(host, '@') != nullptr) {
        std::fprintf(stderr, "<%s> is a remote host: You do not have permission to do this operation\n", host);
        return;
    }
    const char* text = textsOf(op).remote;
    if (ask) {
        const std::string question = std::string(text) + " <" + host + "> ? [y/n] ";
        if (!getConfirm(question.c_str()))
            return;
    }
    const std::string service = serviceName(op);
    std::fprintf(stderr, "%s <%s> ...... ", text, host);
    std::fflush(stderr);

    // Only the resolved official name reaches the service manager.
    char machine[officialNameSize];
    if (ns_getHostNameByName_(host, machine, sizeof machine) == nullptr) {
        std::fputs("failed: Bad host name\n", stderr);
        std::fflush(stderr);
        return;
    }
    machine[sizeof machine - 1] = '\0';
    cutAtFirstDot_(machine);
    std::fprintf(stderr, "[%s@%s] ", service.c_str(), machine);
    std::fprintf(stderr, "%s\n", startService_(machine, service.c_str(), 0, nullptr) ? "done" : "failed");
    std::fflush(stderr);
}

void startupAllHosts(int op, int ask)
{
    static const char fname[] = "startupAllHosts";
    int perHost = 0;
    if (ask)
        perHost = getConfirm(textsOf(op).allHosts) ? 0 : 1;
    if (startupCluster == nullptr) {
        zr_perror("zr_readshared");
        return;
    }
    for (int i = 0; i < startupCluster->nHosts; ++i) {
        hostInfo* host = &startupCluster->hostInfos[i];
        if (hasResource(host, "jobvm", false) || hasResource(host, "achost", false))
            continue;
        const int nt = isNTHost(host);
        if (tracing()) {
            zr_syslog(LOG_DEBUG1, "%s: Number of Hosts is: %d\n", fname, startupCluster->nHosts);
            zr_syslog(LOG_DEBUG1, "%s: Hostname: %s\n", fname, host->hostName);
            zr_syslog(LOG_DEBUG1, "%s: isServer?:  %d\n", fname, host->isServer);
            zr_syslog(LOG_DEBUG1, "%s: isNTHost?:  %d\n", fname, nt);
        }
        if (nt && host->isServer != 0 && !isVnodeHost_(host))
            startupRemoteHost(host->hostName, op, perHost);
    }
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
    if (hasResource(host, "NT", true))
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

// ---------------------------------------------------------------- the handler

int startup(int argc, char** argv, int op)
{
    if (zr_initdebug(argv[0]) < 0) {
        zr_perror("zr_initdebug");
        return -1;
    }
    int askAll = 1;
    const char* opt;
    while ((opt = getCmdOpt(argc, argv, "f|")) != nullptr) {
        // An unknown option has been reported by the parser; no usage line.
        if (std::strcmp(opt, "f") != 0)
            return -1;
        askAll = 0;
    }
    const int words = argc - zr::optind;
    const bool all = words == 1 && std::strcmp(argv[zr::optind], "all") == 0;
    if (readStartupConf(all ? 1 : 0) < 0)
        return -1;
    if (getZORUser_(startupUser, sizeof startupUser) < 0) {
        std::fputs("Unable to get user name\n", stderr);
        return -1;
    }
    vakDaemonControl = isVakDaemonControl();

    if (!isConfFromQev_() && !isLocalMasterCand_() && (op == opQev || op == opDok || op == opSlaveBatch) &&
        words > 0) {
        // A slave-only or client host may name only itself.
        const char* me = zr_getmyhostname2();
        if (words != 1 || me == nullptr || !sameOfficialHostName_(argv[zr::optind], me)) {
            std::fprintf(stderr, "%s\n", "Should not start remote deamons from a slave only or client host");
            return -1;
        }
    }

    if ((op == opDok || op == opSlaveBatch) && vakDaemonControl)
        return startupThroughServiceController(argc, argv, op, askAll);

    if (words == 0) {
        startUpHost(op);
    } else if (all) {
        startupAllHosts(op, askAll);
    } else {
        for (; zr::optind < argc; ++zr::optind)
            startupRemoteHost(argv[zr::optind], op, askAll);
    }
    return 0;
}
