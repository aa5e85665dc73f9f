// The DOK commands of the administration command: the option parsing of
// dokrestart, dokshutdown, doklogon and doklogoff, the slave-only refusal, and
// the walks over the local host, the named hosts and every server host in
// batches of at most 20.
#include "admin/dokcmds.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "admin/framework.h"
#include "base/conf/cmdinit.h"
#include "base/conf/master.h"
#include "base/log/errors.h"
#include "comm/dok/client.h"
#include "comm/qev/info.h"
#include "naming/ns.h"
#include "naming/syserr.h"
#include "nt/posix.h"

int dokCtrlStatus = 0;
int dokCtrlForce = 0;

namespace {

inline constexpr int actionTextSize = 512;     // at most 511 characters
inline constexpr int notReadyRetryMs = 10000;  // the pause before the second try
// The host-information options of the server-host walk (196640).
inline constexpr int allHostsOptions = QEV_HOSTOPT_20000 | QEV_HOSTOPT_10000 | QEV_HOSTOPT_20;
static_assert(allHostsOptions == 0x30020);

// The action text of the running batch.
char dokActionText[actionTextSize] = "";

const char* actionOf(int op)
{
    switch (op) {
    case DOK_OP_RESTART:
        return "Restart DOK on";
    case DOK_OP_SHUTDOWN:
        return "Shut down DOK on";
    case DOK_OP_LOGON:
        return "Turn on DOK log on";
    default:
        return "Turn off DOK log on";
    }
}

// The local host's name, or null after "dokCtrl: zr_getmyhostname2() failed,
// <text>." on standard error.
const char* localHostName()
{
    const char* me = zr_getmyhostname2();
    if (me == nullptr) {
        const int err = ns_getLastError_();
        std::fprintf(stderr, "%s: %s() failed, %s.", "dokCtrl", "zr_getmyhostname2",
                     err != 0 ? sysErrorText_(err) : "");
        std::fputs("\n", stderr);
    }
    return me;
}

// A host of the walk over every server host, copied out of the query's storage
// before any request is sent.
struct walkHost {
    char name[hostNameFieldSize];
    bool vnode;
};

}  // namespace

// ---------------------------------------------------------------- one host

void dokCtrlHost(char* host, int op, int cpu, int ask)
{
    if (host == nullptr || host[0] == '\0')
        return;
    if (ask) {
        const std::string question = std::string(dokActionText) + " <" + host + "> ? [y/n] ";
        if (!getConfirm(question.c_str()))
            return;
    }
    std::fprintf(stderr, "%s <%s> ...... ", dokActionText, host);
    std::fflush(stderr);

    int rc = zr_dokcontrol(host, op, cpu);
    if (rc < 0 && zrerrno == ZRE_NOZOR_HOST) {
        // DOK refuses the request while it is not ready yet: one more try later.
        std::fprintf(stderr, "%s ...\n", "DOK is not ready, still trying\n");
        std::fflush(stderr);
        zr::millisleep_(notReadyRetryMs);
        rc = zr_dokcontrol(host, op, cpu);
    }
    if (rc < 0) {
        zr_perror("zr_dokcontrol");
        dokCtrlStatus = -1;
    } else {
        std::fprintf(stderr, "%s\n", "done");
        if (op == DOK_OP_LOGON && cpu > 0)
            std::fprintf(stderr, "Logging tasks used more than %d msec of cpu time.\n", cpu);
    }
    std::fflush(stderr);
}

// ---------------------------------------------------------------- one batch

void dokCtrlHosts(char** hosts, int count, int op, int cpu, int ask)
{
    if (hosts == nullptr || count <= 0)
        return;
    // Every host may need a second connection (the retry after "not ready").
    const int want = 2 * count;
    if (zr_initrex(want, 0) < want) {
        zr_perror("zr_initrex");
        std::fflush(stderr);
        std::exit(-1);
    }
    std::snprintf(dokActionText, sizeof dokActionText, "%s", actionOf(op));

    if (!ask) {
        // Connected first, so every host of the batch is reached before any of
        // them restarts. With ask a host is connected only when it is controlled.
        for (int i = 0; i < count; ++i) {
            if (hosts[i] == nullptr || hosts[i][0] == '\0')
                continue;
            if (zr_connect(hosts[i]) < 0) {
                std::fprintf(stderr, "%s <%s> ...... %s: %s\n", dokActionText, hosts[i], "failed", zr_errtext());
                dokCtrlStatus = -1;
                hosts[i][0] = '\0';
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        if (hosts[i] != nullptr && hosts[i][0] != '\0')
            dokCtrlHost(hosts[i], op, cpu, ask);
    }
}

// ---------------------------------------------------------------- every host

void dokCtrlAllHosts(int op, int cpu)
{
    int count = 0;
    const hostInfo* records = zr_gethostinfo("-:server", &count, nullptr, 0, allHostsOptions);
    if (records == nullptr) {
        zr_perror("zr_gethostinfo");
        dokCtrlStatus = -1;
        return;
    }
    // The records live until the next host query; keep what the walk needs.
    std::vector<walkHost> walk;
    try {
        walk.resize(static_cast<size_t>(count > 0 ? count : 0));
    } catch (const std::bad_alloc&) {
        zrerrno = ZRE_NO_MEM;
        zr_perror("zr_gethostinfo");
        dokCtrlStatus = -1;
        return;
    }
    for (int i = 0; i < count; ++i) {
        std::snprintf(walk[i].name, sizeof walk[i].name, "%.*s", hostNameFieldSize - 1, records[i].hostName);
        walk[i].vnode = isVnodeHost_(&records[i]) != 0;
    }

    int ask = 0;
    if ((op == DOK_OP_RESTART || op == DOK_OP_SHUTDOWN) && !dokCtrlForce) {
        const char* question = op == DOK_OP_RESTART ? "Do you really want to restart DOK on all hosts? [y/n] "
                                                    : "Do you really want to shut down DOK on all hosts? [y/n] ";
        // A no asks for every host on its own.
        ask = getConfirm(question) ? 0 : 1;
    }

    // The records 20 at a time; the hosts of each group but the vnode hosts are
    // one batch.
    for (int first = 0; first < count; first += dokBatchSize) {
        char* batch[dokBatchSize];
        int n = 0;
        for (int i = first; i < count && i < first + dokBatchSize; ++i) {
            if (!walk[i].vnode)
                batch[n++] = walk[i].name;
        }
        if (n > 0)
            dokCtrlHosts(batch, n, op, cpu, ask);
    }
}

// ---------------------------------------------------------------- dokCtrl

int dokCtrl(int argc, char** argv, int op)
{
    int cpu = 0;
    dokCtrlForce = 0;
    (void)initMasterList_();

    const char* opt;
    while ((opt = getCmdOpt(argc, argv, "f|c:")) != nullptr) {
        if (opt[0] == 'c' && opt[1] == '\0') {
            if (op != DOK_OP_LOGON)
                return -2;
            // Not a number and out of range read alike: the same message.
            if (cmdIntArg_(zr::optarg, 0, INT_MAX, &cpu) < 0) {
                std::fprintf(stderr, "CPU time <%s> should be a non-negative integer\n",
                             zr::optarg != nullptr ? zr::optarg : "");
                return -2;
            }
        } else if (opt[0] == 'f' && opt[1] == '\0') {
            if (op != DOK_OP_RESTART && op != DOK_OP_SHUTDOWN)
                return -2;
            dokCtrlForce = 1;
        } else {
            return -2;
        }
    }

    dokCtrlStatus = 0;
    if (zr::optind >= argc) {
        const char* me = localHostName();
        if (me == nullptr)
            return -1;
        std::string host(me);
        char* batch[1] = {host.data()};
        dokCtrlHosts(batch, 1, op, cpu, 0);
        return dokCtrlStatus;
    }

    if ((op == DOK_OP_RESTART || op == DOK_OP_SHUTDOWN) && !isLocalMasterCand_() && !isConfFromQev_()) {
        // A slave-only or client host may restart or shut down only its own DOK.
        const char* me = localHostName();
        if (me == nullptr)
            return -1;
        if (argc - zr::optind != 1 || !sameOfficialHostName_(argv[zr::optind], me)) {
            std::fprintf(stderr, "%s\n", "Should not operate remote dok from slave only or client host");
            return -1;
        }
    }

    if (argc - zr::optind == 1 && std::strcmp(argv[zr::optind], "all") == 0) {
        dokCtrlAllHosts(op, cpu);
        return dokCtrlStatus;
    }
    while (zr::optind < argc) {
        const int n = argc - zr::optind < dokBatchSize ? argc - zr::optind : dokBatchSize;
        dokCtrlHosts(&argv[zr::optind], n, op, cpu, 0);
        zr::optind += n;
    }
    return dokCtrlStatus;
}
