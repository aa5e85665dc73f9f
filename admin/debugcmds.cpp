// The debug and timing commands of the administration command: the option
// parsing of qevdebug, qevtime, dokdebug and doktime with their class-name
// tables, the administrator check, and the sends to each host's QEV or DOK.
#include "admin/debugcmds.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "admin/framework.h"
#include "base/conf/lexer.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/strutil.h"
#include "comm/auth/extprog.h"
#include "comm/dok/client.h"
#include "comm/qev/control.h"
#include "comm/qev/info.h"
#include "comm/wire/codecs.h"
#include "naming/ns.h"
#include "naming/syserr.h"
#include "nt/identity.h"

int debugStatus = 0;

namespace {

inline constexpr int opQevDebug = 5;
inline constexpr int opQevTime = 6;
inline constexpr int opDokDebug = 7;
inline constexpr int opDokTime = 8;
inline constexpr int hostGroupSize = 20;
inline constexpr int allHostsOptions = QEV_HOSTOPT_20;   // the "all" walk's option word (32)
inline constexpr int userNameSize = 129;                  // at most 128 characters
inline constexpr int permNoCluster = 5;                   // checkPerm: no cluster name or record
// The suffix the daemon's log file name takes, and the name without -f.
inline constexpr size_t logSuffixLen = 4;                 // ".qev", ".dok"

// A debug class name: its bit (0 for the names the daemon reads from the text
// alone) and the text appended for it.
struct debugClass {
    const char* name;
    int bit;
    const char* text;
};

// The names of both daemons.
const debugClass classTable[] = {
    {"LC_SCHED", LC_SCHED, "LC_SCHED"},
    {"LC_EXEC", LC_EXEC, "LC_EXEC"},
    {"LC_TRACE", LC_TRACE, "LC_TRACE"},
    {"LC_COMM", LC_COMM, "LC_COMM"},
    {"LC_XDR", LC_XDR, "LC_XDR"},
    {"LC_CHKPNT", LC_CHKPNT, "LC_CHKPNT"},
    {"LC_FILE", LC_FILE, "LC_FILE"},
    {"LC_AFS", LC_AFS, "LC_AFS"},
    {"LC_AUTH", LC_AUTH, "LC_AUTH"},
    {"LC_HANG", LC_HANG, "LC_HANG"},
    {"LC_MULTI", LC_MULTI, "LC_MULTI"},
    {"LC_SIGNAL", LC_SIGNAL, "LC_SIGNAL"},
    {"LC_DCE", LC_DCE, "LC_DCE"},
    {"LC_KUG", LC_KUG, "LC_KUG"},
    {"LC_PERFM", LC_PERFM, "LC_PERFM"},
    {"LC2_SCHED", 0, "LC2_SCHED"},
    {"LC2_PEND", 0, "LC2_PEND"},
    {"LC2_JLIMIT", 0, "LC2_JLIMIT"},
    {"LC2_FAIR", 0, "LC2_FAIR"},
    {"LC2_PREEMPT", 0, "LC2_PREEMPT"},
    {"LC2_EXEC", 0, "LC2_EXEC"},
    {"LC2_TRACE", 0, "LC2_TRACE"},
    {"LC2_COMM", 0, "LC2_COMM"},
    {"LC2_XDR", 0, "LC2_XDR"},
    {"LC2_CHKPNT", 0, "LC2_CHKPNT"},
    {"LC2_FILE", 0, "LC2_FILE"},
    {"LC2_AFS", 0, "LC2_AFS"},
    {"LC2_AUTH", 0, "LC2_AUTH"},
    {"LC2_HANG", 0, "LC2_HANG"},
    {"LC2_MULTI", 0, "LC2_MULTI"},
    {"LC2_SIGNAL", 0, "LC2_SIGNAL"},
    {"LC2_DCE", 0, "LC2_DCE"},
    {"LC2_KUG", 0, "LC2_KUG"},
    {"LC2_MEMORY", 0, "LC2_MEMORY"},
    {"LC2_SYS", 0, "LC2_SYS"},
    {"LC2_YOSKAD", 0, "LC2_YOSKAD"},
    {"LC2_LOADINDX", 0, "LC2_LOADINDX"},
    {"LC2_JGRP", 0, "LC2_JGRP"},
    {"LC2_JARRAY", 0, "LC2_JARRAY"},
    {"LC2_MPI", 0, "LC2_MPI"},
    {"LC2_ZQEV", 0, "LC2_ZQEV"},
    {"LC2_M_LOG", 0, "LC2_M_LOG"},
    {"LC2_PERFM", 0, "LC2_PERFM"},
    {"LC2_DLOG", 0, "LC2_DLOG"},
    {"LC2_HPC", 0, "LC2_HPC"},
    {"LC2_XDRVERSION", 0, "LC2_XDRVERSION"},
    {"LC2_ADVRSV", 0, "LC2_ADVRSV"},
    {"LC2_RESOURCE", 0, "LC2_RESOURCE"},
    {"LC2_RESREQ", 0, "LC2_RESREQ"},
    {"LC2_USER1", 0, "LC2_USER1"},
    {"LC2_USER2", 0, "LC2_USER2"},
    {"LC2_LIVECONF", 0, "LC2_LIVECONF"},
    {"LC2_PERFTIME", 0, "LC_PERFTIME"},   // the daemons read this one under its old name
    {"LC2_KX_RESOURCE", 0, "LC2_KX_RESOURCE"},
    {"LC2_DC", 0, "LC2_DC"},
    {"LC2_TOPOLOGY", 0, "LC2_TOPOLOGY"},
};

// The names only DOK knows.
const debugClass dokClassTable[] = {
    {"LC2_CGROUP", 0, "LC2_CGROUP"},
    {"LC2_FANOUT", 0, "LC2_FANOUT"},
    {"LC2_TASMO", 0, "LC2_TASMO"},
};

const debugClass* findClass(const char* word, bool forDok)
{
    for (const auto& c : classTable) {
        if (std::strcmp(word, c.name) == 0)
            return &c;
    }
    if (forDok) {
        for (const auto& c : dokClassTable) {
            if (std::strcmp(word, c.name) == 0)
                return &c;
        }
    }
    return nullptr;
}

// The request and the class text of one command, released on every path.
struct debugCmd {
    debugReq req{};
    char classText[debugClassTextSize] = "";
    ~debugCmd() { std::free(req.classNames); }
};

int denied(const char* text)
{
    std::fprintf(stderr, "%s\n", text);
    return -1;
}

// -c: each blank-separated word that names a class sets its bit and is appended
// to the class text with one blank. A name that no longer fits the text is left
// out of it (its bit is still set): a cut name would name another class.
// 0, or -1 after the refusal (no class named at all, or no memory).
int takeClasses(debugCmd& cmd, char* arg, bool forDok)
{
    char* cursor = arg;
    for (const char* word; (word = getNextWord_(&cursor)) != nullptr;) {
        const debugClass* c = findClass(word, forDok);
        if (c == nullptr)
            continue;
        cmd.req.logClass |= c->bit;
        const size_t used = std::strlen(cmd.classText);
        const size_t len = std::strlen(c->text);
        if (used + len + 1 < sizeof cmd.classText) {
            std::memcpy(cmd.classText + used, c->text, len);
            cmd.classText[used + len] = ' ';
            cmd.classText[used + len + 1] = '\0';
        }
    }
    char* copy = putstr_(cmd.classText);
    if (copy == nullptr) {
        zrerrno = ZRE_NO_MEM;
        zr_perror("zradminDebug");
        return -1;
    }
    std::free(cmd.req.classNames);
    cmd.req.classNames = copy;
    if (cmd.req.logClass == 0 && cmd.classText[0] == '\0')
        return denied("Command denied. Invalid class name");
    return 0;
}

// -f: the log file name without its suffix. A name with both separators, and
// one that with its suffix would not fit the request's field (a cut name would
// name another file), are refused; so is a path without a file name.
int takeFileName(debugCmd& cmd, const char* arg)
{
    if (std::strchr(arg, '/') != nullptr && std::strchr(arg, '\\') != nullptr)
        return denied("Command denied. Invalid file name");
    const size_t len = std::strlen(arg);
    if (len + logSuffixLen > sizeof cmd.req.logFileName - 1)
        return denied("Command denied. Invalid file name");
    std::memcpy(cmd.req.logFileName, arg, len + 1);
    if (len > 0 && (arg[len - 1] == '/' || arg[len - 1] == '\\'))
        return denied("Command denied. File name is needed after the path");
    return 0;
}

// -l: decimal digits only; the debug levels 0..3, the timing levels 1..5. An
// empty word is level 0; a number too large to hold is out of range.
int takeLevel(debugCmd& cmd, const char* arg, bool timing)
{
    for (const char* p = arg; *p != '\0'; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return denied("Command denied. Invalid level value");
    }
    const int low = timing ? 1 : 0;
    const int high = timing ? 5 : 3;
    int level = 0;
    if (arg[0] != '\0' && cmdIntArg_(arg, 0, INT_MAX, &level) < 0)
        level = INT_MAX;   // all digits, beyond an int: outside either range
    if (level < low || level > high)
        return denied(timing ? "Command denied. Valid timing level value is [1-5]"
                             : "Command denied. Valid debug level value is [0-3]");
    cmd.req.level = level;
    return 0;
}

// The local host's name, or null after "zradminDebug: zr_getmyhostname2()
// failed, <text>." on standard error.
const char* localHostName()
{
    const char* me = zr_getmyhostname2();
    if (me == nullptr) {
        const int err = ns_getLastError_();
        std::fprintf(stderr, "%s: %s() failed, %s.", "zradminDebug", "zr_getmyhostname2",
                     err != 0 ? sysErrorText_(err) : "");
        std::fputs("\n", stderr);
    }
    return me;
}

void sendGroup(debugReq* req, int count, char** hosts, bool toDok)
{
    if (toDok)
        dokDebugHosts(req, count, hosts);
    else
        qevDebugHosts(req, count, hosts);
}

// "Host <host><rest>", for a host name of any length.
std::string hostText(const char* host, const char* rest)
{
    return std::string("Host ") + host + rest;
}

}  // namespace

// ---------------------------------------------------------------- the sends

void qevDebugHosts(debugReq* req, int count, char** hosts)
{
    for (int i = 0; i < count; ++i) {
        if (hosts[i] == nullptr || hosts[i][0] == '\0')
            continue;
        if (zr_qevdebug(req, hosts[i]) == -1) {
            zr_perror(hostText(hosts[i], " set QEV debug failed").c_str());
            debugStatus = -1;
        } else {
            std::fputs(hostText(hosts[i], " set QEV debug done\n").c_str(), stderr);
        }
    }
}

void dokDebugHosts(debugReq* req, int count, char** hosts)
{
    if (count <= 0)
        return;
    if (zr_initrex(count, 0) < count) {
        zr_perror("zr_initrex:");
        std::fflush(stderr);
        std::exit(-1);
    }
    for (int i = 0; i < count; ++i) {
        if (hosts[i] == nullptr || hosts[i][0] == '\0')
            continue;
        if (zr_connect(hosts[i]) < 0) {
            zr_perror(hostText(hosts[i], " set DOK debug failed").c_str());
            debugStatus = -1;
            hosts[i][0] = '\0';
        }
    }
    for (int i = 0; i < count; ++i) {
        if (hosts[i] == nullptr || hosts[i][0] == '\0')
            continue;
        if (zr_dokdebug(req, hosts[i]) == -1) {
            zr_perror(hostText(hosts[i], " set DOK debug failed: ").c_str());
            debugStatus = -1;
        } else {
            std::fputs(hostText(hosts[i], " set DOK debug done\n").c_str(), stderr);
        }
    }
}

// ---------------------------------------------------------------- the check

int checkPerm()
{
    char user[userNameSize];
    if (getZORUser_(user, sizeof user) < 0)
        return -1;
    if (zr_getclustername() == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed. %M.", "checkPerm", "zr_getclustername");
        return permNoCluster;
    }
    int count = 0;
    const clusterInfo* cluster = zr_clusterinfo(nullptr, &count, nullptr, 0, 0);
    if (cluster == nullptr || count < 1) {
        // A reply without a record names no administrator: no answer either.
        if (cluster != nullptr)
            zrerrno = ZRE_BAD_CLUSTER;
        zr_syslog(LOG_ERR, "%s: %s() failed. %M.", "checkPerm", "zr_clusterinfo");
        return permNoCluster;
    }
    if (cluster->nAdmins <= 0 || cluster->admins == nullptr)
        return std::strcmp(user, cluster->managerName) == 0 ? 0 : -1;
    for (int i = 0; i < cluster->nAdmins; ++i) {
        if (cluster->admins[i] != nullptr && userEqual(user, cluster->admins[i]) == 0)
            return 0;
    }
    return -1;
}

// ---------------------------------------------------------------- zradminDebug

int zradminDebug(int argc, char** argv, int op)
{
    debugStatus = 0;
    const char* optstring;
    switch (op) {
    case opQevDebug:
    case opDokDebug:
        optstring = "oc:l:f:";
        break;
    case opQevTime:
    case opDokTime:
        optstring = "ol:f:";
        break;
    default:
        return -2;
    }
    const bool toDok = op == opDokDebug || op == opDokTime;
    const bool timing = op == opQevTime || op == opDokTime;

    std::unique_ptr<debugCmd> cmd(new (std::nothrow) debugCmd);
    if (cmd == nullptr) {
        zrerrno = ZRE_NO_MEM;
        zr_perror("zradminDebug");
        return -1;
    }
    cmd->req.op = op;
    bool haveFile = false;

    // The options start after the command word, where the dispatcher left the
    // index, in one-shot mode and at the prompt alike.
    zr::getoptRestart_(zr::optind, 1);
    int c;
    while ((c = zr::getopt(argc, argv, optstring)) != -1) {
        int rc = 0;
        switch (c) {
        case 'c':
            rc = takeClasses(*cmd, zr::optarg, toDok);
            break;
        case 'f':
            rc = takeFileName(*cmd, zr::optarg);
            haveFile = true;
            break;
        case 'l':
            rc = takeLevel(*cmd, zr::optarg, timing);
            break;
        case 'o':
            cmd->req.options = 1;
            break;
        default:
            return -2;
        }
        if (rc != 0)
            return rc;
    }

    if (checkPerm() != 0) {
        std::fputs(toDok ? "Operation permission denied by DOK\n" : "Operation permission denied by QEV\n", stderr);
        return -1;
    }

    const char* suffix = toDok ? ".dok" : ".qev";
    if (haveFile)
        std::strcat(cmd->req.logFileName, suffix);   // the length was checked with -f
    else
        std::snprintf(cmd->req.logFileName, sizeof cmd->req.logFileName, "%s", suffix + 1);

    if (zr::optind >= argc) {
        const char* me = localHostName();
        if (me == nullptr)
            return -1;
        std::string host(me);
        char* group[1] = {host.data()};
        sendGroup(&cmd->req, 1, group, toDok);
        return debugStatus;
    }

    if (argc - zr::optind == 1 && std::strcmp(argv[zr::optind], "all") == 0) {
        int count = 0;
        const hostInfo* records = zr_gethostinfo("-:server", &count, nullptr, 0, allHostsOptions);
        if (records == nullptr) {
            zr_perror("zr_gethostinfo");
            return -1;
        }
        // The names live until the next host query; keep them.
        std::vector<std::string> names;
        std::vector<char*> group;
        try {
            names.reserve(static_cast<size_t>(count > 0 ? count : 0));
            for (int i = 0; i < count; ++i)
                names.emplace_back(records[i].hostName, strnlen(records[i].hostName, sizeof records[i].hostName));
            for (auto& name : names)
                group.push_back(name.data());
        } catch (const std::bad_alloc&) {
            zrerrno = ZRE_NO_MEM;
            zr_perror("zr_gethostinfo");
            return -1;
        }
        for (int first = 0; first < count; first += hostGroupSize) {
            const int n = count - first < hostGroupSize ? count - first : hostGroupSize;
            sendGroup(&cmd->req, n, &group[first], toDok);
        }
        return debugStatus;
    }

    while (zr::optind < argc) {
        const int n = argc - zr::optind < hostGroupSize ? argc - zr::optind : hostGroupSize;
        sendGroup(&cmd->req, n, &argv[zr::optind], toDok);
        zr::optind += n;
    }
    return debugStatus;
}
