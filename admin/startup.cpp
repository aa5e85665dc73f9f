// The daemon start-up commands: the refusal on a slave-only or client host, and
// the service starts on this host, on named hosts and on every Windows server host
// of the cluster (the keys and the local cluster: admin/startconf.cpp).
#include "admin/startup.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/framework.h"
#include "admin/vakstartup.h"
#include "base/conf/cmdinit.h"
#include "base/conf/master.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "comm/qev/info.h"
#include "naming/hosttext.h"
#include "naming/ns.h"
#include "nt/identity.h"
#include "nt/posix.h"
#include "nt/service.h"

namespace {

// The numbers are the contract with the command dispatcher, which hands one of them to startup().
// They pick the texts and the service name, and decide whether the service controller may take the
// start over.
inline constexpr int opQev = 3;
inline constexpr int opDok = 8;
inline constexpr int opSlaveBatch = 11;

inline constexpr int officialNameSize = 1025;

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
    // An op other than 3 and 8 falls through to the slave batch texts, so a new op needs its own
    // row here or it would start TVR.
    return op == opQev ? qev : op == opDok ? dok : slaveBatch;
}

// The daemon's service name: QEV, DOK or TVR, then "-" and the cluster id when
// ZOR_CLUSTER_ID has a value.
std::string serviceName(int op)
{
    std::string name = textsOf(op).service;
    // With ZOR_CLUSTER_ID "c1", op 8 gives "DOK-c1"; with no value it gives plain "DOK".
    // startUpHost and startupRemoteHost both build the name here, so a remote host is addressed
    // with this host's cluster id.
    if (const char* id = startupParam(SU_ZOR_CLUSTER_ID); id != nullptr)
        name += std::string("-") + id;
    return name;
}

}  // namespace

// ---------------------------------------------------------------- the starts

void startUpHost(int op)
{
    const char* me = zr_getmyhostname2();
    // The fallback name is only for the progress text; the start below passes a null machine and
    // does not depend on it.
    const char* name = me != nullptr ? me : "localhost";
    // Either variable being set, whatever its value, drops the progress text; the service name and
    // the result are still printed.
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
    // This test comes before the question, so the operator is not asked about a host that is
    // refused anyway.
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
    // The service manager gets the short name: "nodea.lab" is addressed as "nodea".
    cutAtFirstDot_(machine);
    std::fprintf(stderr, "[%s@%s] ", service.c_str(), machine);
    std::fprintf(stderr, "%s\n", startService_(machine, service.c_str(), 0, nullptr) ? "done" : "failed");
    std::fflush(stderr);
}

void startupAllHosts(int op, int ask)
{
    static const char fname[] = "startupAllHosts";
    int perHost = 0;
    // With `ask` 0 nothing is asked at all and perHost stays 0. With `ask` 1 a yes gives perHost
    // 0, and a no gives 1, which startupRemoteHost takes as its own `ask`.
    if (ask)
        perHost = getConfirm(textsOf(op).allHosts) ? 0 : 1;
    if (startupCluster == nullptr) {
        zr_perror("zr_readshared");
        return;
    }
    for (int i = 0; i < startupCluster->nHosts; ++i) {
        hostInfo* host = &startupCluster->hostInfos[i];
        // Both names are compared with regard to case. These hosts are left out before the trace,
        // so they do not show up in it.
        if (hostHasResource(host, "jobvm", false) || hostHasResource(host, "achost", false))
            continue;
        const int nt = isNTHost(host);
        if (startupTracing()) {
            zr_syslog(LOG_DEBUG1, "%s: Number of Hosts is: %d\n", fname, startupCluster->nHosts);
            zr_syslog(LOG_DEBUG1, "%s: Hostname: %s\n", fname, host->hostName);
            zr_syslog(LOG_DEBUG1, "%s: isServer?:  %d\n", fname, host->isServer);
            zr_syslog(LOG_DEBUG1, "%s: isNTHost?:  %d\n", fname, nt);
        }
        // Hosts that fail this test are passed over without a message. startupRemoteHost returns
        // nothing, so a failed or declined host does not stop the loop.
        if (nt && host->isServer != 0 && !isVnodeHost_(host))
            startupRemoteHost(host->hostName, op, perHost);
    }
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
    // The operands left after the options: for "-f a b" argc is 4 and optind 2, so words is 2.
    const int words = argc - zr::optind;
    // "all" is special only as the single operand and in lower case; in "all b" it is taken as a
    // host name.
    const bool all = words == 1 && std::strcmp(argv[zr::optind], "all") == 0;
    if (readStartupConf(all ? 1 : 0) < 0)
        return -1;
    if (getZORUser_(startupUser, sizeof startupUser) < 0) {
        std::fputs("Unable to get user name\n", stderr);
        return -1;
    }
    // This reads startupParams, so it has to follow readStartupConf.
    vakDaemonControl = isVakDaemonControl();

    // Without operands the command means this host and passes. The word "all" is compared like a
    // host name, so on such a host it is refused too, unless that is the host's own name.
    if (!isConfFromQev_() && !isLocalMasterCand_() && (op == opQev || op == opDok || op == opSlaveBatch) &&
        words > 0) {
        // A slave-only or client host may name only itself.
        const char* me = zr_getmyhostname2();
        // An unknown local name refuses the request, since nothing shows that the operand is this
        // host.
        if (words != 1 || me == nullptr || !sameOfficialHostName_(argv[zr::optind], me)) {
            std::fprintf(stderr, "%s\n", "Should not start remote deamons from a slave only or client host");
            return -1;
        }
    }

    // QEV is left out of this test and goes through the service manager below even when the
    // controller manages the other daemons.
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
