// The QEV commands of the administration command: the control walks of reconfig,
// qevrestart and qevshutdown, host locking, and the configuration check.
#include "admin/qevcmds.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "admin/framework.h"
#include "base/conf/cmdinit.h"
#include "base/conf/confenv.h"
#include "base/conf/master.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/env.h"
#include "comm/qev/control.h"
#include "comm/qev/info.h"
#include "naming/ns.h"
#include "naming/syserr.h"
#include "nt/posix.h"
#include "nt/procstart.h"
#include "nt/procwait.h"
#include "nt/safepath.h"
#include "win/files.h"
#include "win/lasterror.h"

// Sends QEV restart and shutdown requests to hosts, locks and unlocks the local host, and runs an
// external program to check the configuration. qevCtrl reads the options, runs the check first for
// reconfig and restart, then chooses a walk: all server hosts, the master candidates, the named
// hosts or the local host. Each walk ends in qevCtrlHost, which sends one request and notes a
// failure in qevCtrlStatus, so one bad host does not stop the others. qevCtrl resets that status
// and the force flag, then returns the status at the end.
int qevCtrlStatus = 0;
// Set by -f. It skips the questions about details, reconfiguring and all hosts, but a check result
// of -1 still ends the command.
int qevCtrlForce = 0;

namespace {

inline constexpr int hostNameCut = 64;          // longest host name sent and shown
inline constexpr int actionTextSize = 128;
inline constexpr int defaultRestartDelayMs = 500;
// The host-information options of the server-host walk (196640).
inline constexpr int allHostsOptions = QEV_HOSTOPT_20000 | QEV_HOSTOPT_10000 | QEV_HOSTOPT_20;
// The build stops if the option bits no longer add up to 196640.
static_assert(allHostsOptions == 0x30020);

// The directories the check needs, read once per process.
confParam checkerParams[] = {
    {"ZOR_SERVERDIR", nullptr}, {"ZOR_CONFDIR", nullptr},   {"ZRQ_CONFDIR", nullptr},
    {"ZRQ_SHAREDIR", nullptr},  {"VAK_SERVERDIR", nullptr}, {nullptr, nullptr},
};
// These are row numbers in checkerParams, so moving a row there means changing them here.
enum { CHK_ZOR_SERVERDIR = 0, CHK_VAK_SERVERDIR = 4 };

// The checker executable of each checker type, after VAK_SERVERDIR.
const char* checkerName(int type)
{
    // The longest name has 8 characters, which the path buffer in checkConfFiles has to leave room
    // for. Types not listed give null, and checkConfFiles then returns -1.
    switch (type) {
    case 1:
        return "/qev";
    case 2:
        return "/kovrak";
    case 4:
        return "/trelvad";
    default:
        return nullptr;
    }
}

// The pause after a successful request: ZOR_RESTART_DELAY seconds, 500 ms when
// unset. A value that is no number counts as 0 (as atoi reads it); the value is
// kept within what a millisecond count can hold.
int restartDelayMs()
{
    const char* text = runEnv_("ZOR_RESTART_DELAY");
    if (text == nullptr)
        return defaultRestartDelayMs;
    errno = 0;
    const long secs = std::strtol(text, nullptr, 10);
    if (secs <= 0)
        return 0;
    // The limit is tested before multiplying, which would otherwise overflow. "5" gives 5000 and
    // "3000000" is held at 2147483000, the largest whole number of seconds in milliseconds that an
    // int can hold.
    if (errno == ERANGE || secs > INT_MAX / 1000)
        return INT_MAX / 1000 * 1000;
    return static_cast<int>(secs) * 1000;
}

// errno for the runtime's perror from the system layer's last error.
void errnoFromLastError()
{
    // Has to run right after the failed call, before another call can replace the last error.
    // Codes without a case of their own become EINVAL.
    switch (win::GetLastError()) {
    case 2:
    case 3:
        errno = ENOENT;
        break;
    case 5:
        errno = EACCES;
        break;
    case 8:
        errno = ENOMEM;
        break;
    case 193:
        errno = ENOEXEC;
        break;
    default:
        errno = EINVAL;
        break;
    }
}

// The local host's name, or null after the message "qevCtrl: zr_getmyhostname2()
// failed, <text>." on standard error.
const char* localHostName()
{
    const char* me = zr_getmyhostname2();
    if (me == nullptr) {
        const int err = ns_getLastError_();
        std::fprintf(stderr, "%s: %s() failed, %s.", "qevCtrl", "zr_getmyhostname2",
                     err != 0 ? sysErrorText_(err) : "");
        std::fputs("\n", stderr);
    }
    return me;
}

// Runs the checker at `path` with "-C" and waits for it; standard output and
// error go to the null device unless `verbose`. The exit code's low 8 bits, or
// 255 when it could not be run.
int runChecker(const char* path, int verbose)
{
    static const char fname[] = "checkConfFiles";
    // Text still buffered here would otherwise appear after the checker's own output.
    std::fflush(stdout);
    std::fflush(stderr);

    char* argv[] = {const_cast<char*>(path), const_cast<char*>("-C"), nullptr};
    // A null standard handle gives the child the null device.
    int32_t redirFlags[1] = {PROC_REDIR_STDOUT | PROC_REDIR_STDERR};
    win::HANDLE redirHandles[1] = {nullptr};
    procStartInfo info{};
    info.priority = -1;
    // With verbose the redirection count stays 0 from the initialisation, and the two redirection
    // arrays are not handed over.
    if (!verbose) {
        info.numRedir = 1;
        info.redirFlags = redirFlags;
        info.redirHandles = redirHandles;
    }
    procEntry proc{};
    const int rc = procStart_(argv, nullptr, PROC_CALLER_PRIO, &info, &proc);
    if (rc != 0) {
        errnoFromLastError();
        std::perror("spwanlp");
        zr_syslog(LOG_ERR, "%s: procStart_(%s) failed cc=%d", fname, path, rc);
        // checkConfFiles reads 255 as fatal errors, so a checker that could not be started or
        // waited for gives -1 there.
        return 255;
    }
    int status = 0;
    if (procWaitChld_(static_cast<int>(proc.pid), &status, nullptr, 0) < 0) {
        zr_syslog(LOG_ERR, "%s: procWaitChld_(%d) failed, status %d", fname, static_cast<int>(proc.pid), status);
        return 255;
    }
    // The exit code sits in the second byte of the wait status: 0xFE00 gives 254.
    return (status >> 8) & 0xff;
}

// One host of a host walk, copied out of the query's storage before any request
// is sent.
struct walkHost {
    char name[hostNameCut + 1];
    bool unavailable;
};

}  // namespace

// ---------------------------------------------------------------- host walks

void qevCtrlHost(char* host, int op, int ask)
{
    // The name is cut in place, so the caller's buffer must be writable and may come back shorter;
    // from qevCtrlHosts that is the argv word itself.
    if (host == nullptr)
        return;
    if (std::strlen(host) > static_cast<size_t>(hostNameCut))
        host[hostNameCut] = '\0';

    // The longer text takes 18 characters before the name and one after it, so with a name of 64
    // it needs 83 and fits; the question adds 9 more.
    char action[actionTextSize];
    std::snprintf(action, sizeof action, op == 1 ? "Restart QEV on <%s>" : "Shut down QEV on <%s>", host);
    if (ask) {
        char question[actionTextSize + 16];
        std::snprintf(question, sizeof question, "%s ? [y/n] ", action);
        // A no leaves qevCtrlStatus alone, so a host skipped by the user does not count as failed.
        if (!getConfirm(question))
            return;
    }
    std::fprintf(stderr, "%s ...... ", action);
    std::fflush(stderr);

    // Cleared so that an error left by an earlier host is not mistaken for this one's.
    zrerrno = 0;
    if (zr_qevcontrol(host, op) == -1) {
        zr_perror("zr_qevcontrol");
        qevCtrlStatus = -1;
    } else {
        // The pause follows successful requests only and comes before "done", so it also spaces
        // out the hosts of a walk.
        zr::millisleep_(restartDelayMs());
        std::fprintf(stderr, "%s\n", "done");
    }
    std::fflush(stderr);
}

void qevCtrlAllHosts(int op)
{
    // The requests of the walk read their environment settings once.
    envRun run;
    int count = 0;
    const hostInfo* hosts = zr_gethostinfo("-:server", &count, nullptr, 0, allHostsOptions);
    if (hosts == nullptr) {
        zr_perror("zr_gethostinfo");
        std::fputs("Operation aborted\n", stderr);
        qevCtrlStatus = -1;
        return;
    }

    // The records live until the next host query; keep what the walk needs.
    std::vector<walkHost> walk;
    try {
        // With the full count reserved, the push_back calls below never need to grow the vector,
        // so this is where running out of memory shows up.
        walk.reserve(static_cast<size_t>(count > 0 ? count : 0));
    } catch (const std::bad_alloc&) {
        zrerrno = ZRE_NO_MEM;
        zr_perror("zr_gethostinfo");
        std::fputs("Operation aborted\n", stderr);
        qevCtrlStatus = -1;
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (isVnodeHost_(&hosts[i]))
            continue;
        walkHost h{};
        std::snprintf(h.name, sizeof h.name, "%.*s", hostNameCut, hosts[i].hostName);
        // Hosts without a positive CPU count are set aside for the second pass.
        h.unavailable = hosts[i].maxCpus <= 0;
        walk.push_back(h);
    }

    int ask = 0;
    if (!qevCtrlForce) {
        const char* question = op == 1 ? "Do you really want to restart QEVs on all hosts? [y/n] "
                                       : "Do you really want to shut down QEVs on all hosts? [y/n] ";
        // A no asks for every host on its own.
        ask = getConfirm(question) ? 0 : 1;
    }

    bool anyUnavailable = false;
    // Available hosts go first, so a request to an unavailable one cannot hold them up. With A, B
    // and C where B is unavailable, the order is A, C, B.
    for (auto& h : walk) {
        if (h.unavailable) {
            anyUnavailable = true;
            continue;
        }
        qevCtrlHost(h.name, op, ask);
    }
    if (!anyUnavailable)
        return;
    std::fprintf(stderr, "\n%s :\n\n", "Trying unavailable hosts");
    for (auto& h : walk) {
        if (h.unavailable)
            qevCtrlHost(h.name, op, ask);
    }
}

void qevCtrlMasterCands(int op)
{
    envRun run;
    const int n = masterListCount_();
    for (int i = 0; i < n; ++i) {
        const char* name = masterListHost_(i);
        if (name == nullptr) {
            // A missing entry is logged and passed over; it does not make the command fail.
            zr_syslog(LOG_ERR, "Cannot get master candidate host %d", i);
            continue;
        }
        char host[hostNameCut + 1];
        // The list's name is const, while qevCtrlHost wants a buffer it may shorten.
        std::snprintf(host, sizeof host, "%s", name);
        qevCtrlHost(host, op, 0);
    }
}

void qevCtrlHosts(int argc, char** argv, int op)
{
    // "all" has this meaning only as the single argument; beside other names it is taken as a host
    // name.
    if (argc - zr::optind == 1 && std::strcmp(argv[zr::optind], "all") == 0) {
        qevCtrlAllHosts(op);
        return;
    }
    envRun run;
    for (; zr::optind < argc; ++zr::optind)
        qevCtrlHost(argv[zr::optind], op, 0);
}

// ---------------------------------------------------------------- qevCtrl

int qevCtrl(int argc, char** argv, int op)
{
    qevCtrlForce = 0;
    // Must be read before getCmdOpt moves zr::optind, since the command word is found just before
    // that index.
    const char* word = zr::optind >= 1 && zr::optind - 1 < argc ? argv[zr::optind - 1] : nullptr;
    const bool isReconfig = word != nullptr && std::strcmp(word, "reconfig") == 0;
    int verbose = 0;

    const char* opt;
    while ((opt = getCmdOpt(argc, argv, "f|v|")) != nullptr) {
        // The first letter is enough because getCmdOpt matches whole names. Its error result ":"
        // falls through to the last branch and gives -2.
        if (opt[0] == 'f') {
            qevCtrlForce = 1;
        } else if (opt[0] == 'v') {
            if (op == 2)
                return -2;
            verbose = 1;
        } else {
            return -2;
        }
    }

    qevCtrlStatus = 0;
    if (isReconfig && zr::optind < argc)
        return -2;

    (void)initMasterList_();

    // Shutdown skips the check. For the others, 0 lets the command go on, -2 (warnings) needs a
    // yes or -f, and -1 ends it.
    if (isReconfig || op == 1) {
        int r = 0;
        if (isLocalMasterCand_()) {
            r = checkConfFiles(verbose, 1);
            // The first run was quiet, so its messages are lost; a yes runs the checker again with
            // its output shown, and the second result replaces the first.
            if ((r == -1 || r == -2) && !verbose && !qevCtrlForce &&
                getConfirm("Do you want to see the detailed messages? [y/n] "))
                r = checkConfFiles(1, 1);
        } else if (verbose) {
            std::fputs("This host is not a master candidate. Qev configuration check not required.\n", stderr);
        }
        if (r == -2 && !qevCtrlForce && !getConfirm("Do you want to reconfigure? [y/n] ")) {
            std::fputs("Reconfiguration aborted.\n", stderr);
            return -1;
        }
        if (r == -1)
            return -1;

        if (isReconfig) {
            // With -f, or with no master list to choose from, the walk covers all hosts without
            // this question.
            if (qevCtrlForce || masterListCount_() == 0) {
                qevCtrlAllHosts(1);
            } else if (getConfirm("Restart only the master candidate hosts? [y/n] ")) {
                qevCtrlMasterCands(1);
            } else {
                // A no here does not cancel: it widens the walk to all hosts, where
                // qevCtrlAllHosts asks its own question.
                qevCtrlAllHosts(1);
            }
            // The event is logged only when no host of the walk failed.
            if (qevCtrlStatus >= 0) {
                char text[128];
                std::snprintf(text, sizeof text, "ZOR reconfig successfully. Reconfiguration initiated by uid <%ld>.",
                              static_cast<long>(zr::getuid()));
                (void)logAdminEvent_(2, text, "zradmin", zr::getuid());
            }
            return qevCtrlStatus;
        }
    }

    if (zr::optind >= argc) {
        const char* me = localHostName();
        if (me == nullptr)
            return -1;
        char host[hostNameCut + 1];
        std::snprintf(host, sizeof host, "%s", me);
        qevCtrlHost(host, op, 0);
        return qevCtrlStatus;
    }

    if (!isLocalMasterCand_() && !isConfFromQev_()) {
        // A slave-only or client host may name only itself.
        const char* me = localHostName();
        if (me == nullptr)
            return -1;
        // The count is tested first, so two or more names are refused without comparing them.
        if (argc - zr::optind != 1 || !sameOfficialHostName_(argv[zr::optind], me)) {
            std::fprintf(stderr, "%s\n", "Should not operate remote qev from slave only or client host");
            return -1;
        }
    }
    qevCtrlHosts(argc, argv, op);
    return qevCtrlStatus;
}

// ---------------------------------------------------------------- lock, unlock

int qevLock(int argc, char** argv)
{
    // Stays 0 without -l. As "-l 0" is refused below, 0 at the request means that no duration was
    // given.
    int duration = 0;
    const char* opt;
    while ((opt = getCmdOpt(argc, argv, "l:")) != nullptr) {
        if (opt[0] != 'l')
            return -2;
        // Not a number and out of range read alike: the same message.
        if (cmdIntArg_(zr::optarg, 1, INT_MAX, &duration) < 0) {
            std::fprintf(stderr, "The host locking duration <%s> should be a positive integer\n",
                         zr::optarg != nullptr ? zr::optarg : "");
            return -2;
        }
    }
    if (zr::optind < argc)
        return -2;

    if (zr_lockhost(static_cast<uint32_t>(duration)) < 0) {
        zr_perror("failed");
        return -1;
    }
    if (duration > 0)
        std::printf("Host is locked for %lu seconds\n", static_cast<unsigned long>(duration));
    else
        std::printf("Host is locked\n");
    std::fflush(stdout);
    return 0;
}

int qevUnlock(int argc, char** /*argv*/)
{
    if (zr::optind < argc) {
        std::fputs("Syntax error: too many arguments.\n", stderr);
        return -2;
    }
    if (zr_unlockhost() < 0) {
        zr_perror("zr_unlockhost");
        return -1;
    }
    std::printf("Host is unlocked\n");
    std::fflush(stdout);
    return 0;
}

// ---------------------------------------------------------------- the check

int checkConfFiles(int verbose, int type)
{
    const bool vakMode = vakModeFlags[0] != 0;

    bool readFailed = false;
    // Once the first row has a value the settings are not read again, so the repeated verbose run
    // uses the same directories.
    if (checkerParams[CHK_ZOR_SERVERDIR].value == nullptr) {
        // The reader fills only rows without a value: drop what an earlier read
        // that lacked the server directory left.
        for (int i = 0; checkerParams[i].name != nullptr; ++i) {
            std::free(checkerParams[i].value);
            checkerParams[i].value = nullptr;
        }
        const int rc = initenv_(checkerParams, std::getenv("ZOR_ENVDIR"));
        // Has to come before the test for missing rows, which looks at the VAK row too.
        if (!vakMode)
            (void)mirrorParam_(&checkerParams[CHK_VAK_SERVERDIR].value, &checkerParams[CHK_ZOR_SERVERDIR].value);
        if (rc < 0) {
            // Only noted for now, so that the loop below can still name the missing parameters; a
            // missing one gives -1, which outranks this -2.
            readFailed = true;
            if (zrerrno == ZRE_CONF_SYNTAX || zrerrno == ZRE_VAK_CONF_SYNTAX) {
                char prefix[32];
                std::snprintf(prefix, sizeof prefix, "Line %d", confErrLine);
                zr_perror(prefix);
            } else {
                zr_perror("initenv_");
            }
        }
    }

    bool missing = false;
    for (int i = 0; checkerParams[i].name != nullptr; ++i) {
        const confParam& row = checkerParams[i];
        if (row.value == nullptr) {
            const bool vakRow = std::strncmp(row.name, "VAK", 3) == 0;
            // A missing VAK row is named only for type 1. For other types it goes unmentioned
            // here, but the null directory still gives -1 before any checker is run.
            if (vakRow && type == 1) {
                std::fprintf(stderr, "%s is missing or has a syntax error in %s.conf file\n", row.name,
                             vakMode ? "vak" : "zor");
                missing = true;
            } else if (!vakRow) {
                std::fprintf(stderr, "%s is missing or has a syntax error in zor.conf file\n", row.name);
                missing = true;
            }
        }
        // Type 3 needs only the first row, ZOR_SERVERDIR.
        if (type == 3)
            break;
    }
    if (missing)
        return -1;
    if (readFailed)
        return -2;

    const char* name = checkerName(type);
    const char* vakDir = checkerParams[CHK_VAK_SERVERDIR].value;
    if (name == nullptr || vakDir == nullptr)
        return -1;
    const char* zorDir = checkerParams[CHK_ZOR_SERVERDIR].value;
    size_t longer = std::strlen(vakDir);
    if (zorDir != nullptr && std::strlen(zorDir) > longer)
        longer = std::strlen(zorDir);
    // The 15 extra bytes hold the longest checker name, 8 characters, and the closing null.
    const size_t pathSize = longer + 15;
    char* path = static_cast<char*>(std::calloc(pathSize, 1));
    if (path == nullptr) {
        std::perror("calloc");
        return -1;
    }
    std::snprintf(path, pathSize, "%s%s", vakDir, name);

    // Tested before anything is started, so a missing program is reported with its path and not as
    // a failed check.
    if (win::GetFileAttributesA(path) == win::INVALID_FILE_ATTRIBUTES) {
        errnoFromLastError();
        std::perror(path);
        std::free(path);
        return -1;
    }
    if (!checkerIsSafe(path)) {
        std::free(path);
        return -1;
    }
    // putEnv keeps the text it hands to putenv for the rest of the process.
    if (putEnv("RECONFIG_CHECK", "TRUE") != 0) {
        std::fputs("Failed to set environment variable RECONFIG_CHECK\n", stderr);
        std::free(path);
        return -1;
    }

    std::fputs("\nChecking configuration files ...\n", stderr);
    const int code = runChecker(path, verbose);
    std::free(path);

    // Closes off the checker's own output, which is visible only with verbose.
    if (verbose && code != 248)
        std::fputs("---------------------------------------------------------\n", stderr);
    // The verdict is printed even for a quiet run. Only 254 becomes -2, which lets qevCtrl ask
    // whether to go on; codes without a case, such as 1, count as errors and give -1.
    switch (code) {
    case 0:
        std::fputs("No errors found.\n\n", stderr);
        return 0;
    case 254:
        std::fputs("No fatal errors found.\n\n", stderr);
        std::fputs("Warning: Some configuration parameters may be incorrect.\n", stderr);
        std::fputs("         They are either ignored or replaced by default values.\n\n", stderr);
        return -2;
    case 255:
        std::fputs("There are fatal errors.\n\n", stderr);
        return -1;
    case 248:
        std::fputs("Fail to run checking program \n\n", stderr);
        return -1;
    default:
        std::fputs("Errors found.\n\n", stderr);
        return -1;
    }
}
