// The service controller's road of the daemon start-up: the checks of the
// daemon's service, the credentials, and the start requests per host.
#include "admin/vakstartup.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/framework.h"
#include "admin/startconf.h"
#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/env.h"
#include "grid/api/kernel/puxconn.h"
#include "grid/api/sc/screq.h"
#include "grid/api/sc/sctext.h"
#include "grid/support/plugin/secctx.h"
#include "grid/support/plugin/secplugin.h"
#include "naming/ns.h"
#include "nt/procstart.h"
#include "nt/procwait.h"
#include "nt/safepath.h"

// The last exported token, a heap string owned by this variable. getVakCredential frees the old
// text when it stores a new one, so other code must copy it rather than keep the pointer.
char* vakCredential = nullptr;
// Set only after a successful load; after a failed one it stays 0, and the next loadSecPlugin call
// tries again.
int secPluginLoaded = 0;

namespace {

inline constexpr int escOpDok = 8;
inline constexpr int escNameSize = 1025;
// The longest paths built here: the shell 256 characters, the plug-in 1023.
inline constexpr size_t vakshPathSize = 257;
inline constexpr size_t pluginPathSize = 1024;
// The controller's answer that the host is not in the service's block list; the
// start counts as done.
inline constexpr int notInBlockList = 30;
// The start request of this command.
inline constexpr int controlStart = 2;
// The two states that checkService accepts as running: a service still being allocated passes as
// well as a started one.
inline constexpr int stateAllocating = 2;
inline constexpr int stateStarted = 3;

// The names and texts of an op.
struct escTexts {
    const char* service;    // the controller's service name
    const char* display;    // the daemon in messages
    const char* definition; // the service definition file
    const char* progress;   // before "<host> ...... "
    const char* question;   // before "<host> ? [y/n] "
    const char* allHosts;   // the question before all hosts
};

// An op other than 8 gets the slave batch texts. startup() sends only ops 8 and 11 down this road.
const escTexts& escTextsOf(int op)
{
    static const escTexts dok = {
        "dok", "DOK", "dok.xml", "VAK Service Controller is now starting DOK on", "Start DOK on",
        "VAK Service Controller will now start DOK(s). Do you want to start the daemon on all hosts? [y/n]"};
    static const escTexts slaveBatch = {
        "tovrak", "slave batch daemon", "tovrak.xml",
        "VAK Service Controller is now starting the slave batch daemon on", "Start the slave batch daemon on",
        "VAK Service Controller will now start the slave batch daemon(s). Do you want to start the daemon on all "
        "hosts? [y/n]"};
    return op == escOpDok ? dok : slaveBatch;
}

// The start request; error 30 counts as done. 0, or the controller's error.
int controlInstance(vakscControl* ctl, vakscCred* cred)
{
    // The error number is read right after the failing call, before another controller call could
    // change it.
    if (vaksc_controlinstance(ctl, cred) == 0 || vaksc_errno == notInBlockList)
        return 0;
    // A failure that left no error number still gives a value other than 0, because the callers
    // print "done" for 0.
    return vaksc_errno != 0 ? vaksc_errno : vakscErrNoAnswer;
}

// The checks of step 2 to 6: the daemon is a VAK service that starts
// automatically and runs. 0, or -1 after the message.
int checkService(int op)
{
    const escTexts& t = escTextsOf(op);
    vakscServiceList list{};
    // The query fills `list`, which is freed on each way out once the query has succeeded; the
    // failure branch returns without freeing it.
    if (vaksc_queryservices(t.service, &list) != 0) {
        std::fprintf(stderr, "ZOR_VAK_DAEMON_CONTROL %s zor.conf.\n", "is enabled in");
        if (vaksc_errno == vakscErrKernel)
            std::fprintf(stderr, "%s%s\n", "Cannot contact the master host. ",
                         "Refer to qev or puxkd log files for troubleshooting information");
        else
            std::fprintf(stderr, "%s <%s>. %s.\n", "Query VAK Service Controller failed,",
                         vaksc_strerror(vaksc_errno), "Refer to vaksc log files for troubleshooting information");
        return -1;
    }
    if (list.count <= 0 || list.services == nullptr) {
        std::fprintf(stderr, "ZOR_VAK_DAEMON_CONTROL %s zor.conf, %s <%s> %s\n", "is enabled in", "but", t.display,
                     "is not configured as VAK Service.");
        vaksc_freeservices(&list);
        return -1;
    }
    // Only the first entry is judged. `svc` points into the list, so the list may be freed only
    // after the last use of `svc`, including its state in the message below.
    const vakscService& svc = list.services[0];
    if (svc.start.startType != kVakscStartAutomatic) {
        std::fprintf(stderr, "ZOR_VAK_DAEMON_CONTROL %s zor.conf, %s <%s> %s %s\n", "is enabled in", "but", t.display,
                     "is not configured for AUTOMATIC startup in", t.definition);
        vaksc_freeservices(&list);
        return -1;
    }
    // Instances are started inside a service that the controller already has up, so a service in
    // another state ends the command before credentials are sought.
    if (svc.state != stateAllocating && svc.state != stateStarted) {
        std::fprintf(stderr, "ZOR_VAK_DAEMON_CONTROL %s zor.conf, %s <%s> %s: <%s>\n", "is enabled in", "but",
                     t.service, "service is not running. Current state", vaksc_strstate(svc.state));
        std::fprintf(stderr, "%s %s %s.\n", "Refer to vaksc and", t.service,
                     "log files for troubleshooting information");
        vaksc_freeservices(&list);
        return -1;
    }
    vaksc_freeservices(&list);
    return 0;
}

// Step 7 and 8: the administrator credentials of zor.sudoers when the controller
// takes them, else the plug-in's credential (after the shell's logon when there
// is none). `cred` gets heap copies. 0, or -1 after the message.
int chooseCredentials(int op, vakscCred* cred)
{
    const char* display = escTextsOf(op).display;
    const char* user = sudoersParams[ZOR_VAK_ADMIN_USER].value;
    const char* password = sudoersParams[ZOR_VAK_ADMIN_PASSWD].value;
    // Both values are needed; with only one of them the configured user is passed over without a
    // message and the token is used.
    if (user != nullptr && password != nullptr) {
        // This logon is only a trial of the configured pair. The connection is closed at once, and
        // the later requests carry the user and password in `cred`.
        vakscConn* c = vaksc_logon(user, password, nullptr);
        if (c != nullptr) {
            vaksc_logoff(c);
            vaksc_close(c);
            cred->user = strdup(user);
            cred->password = strdup(password);
            // When only one copy succeeded it stays in `cred`, and the caller's freeCred releases
            // it.
            if (cred->user == nullptr || cred->password == nullptr) {
                std::perror("strdup");
                return -1;
            }
            return 0;
        }
        std::fprintf(stderr, "%s %s.\n", "The cluster is using VAK Service Controller to manage", display);
        std::fprintf(stderr, "%s ZOR_VAK_ADMIN_USER/ZOR_VAK_ADMIN_PASSWD %s zor.sudoers %s.\n", "The configured ",
                     "in", "is not correct");
    }
    // The first try uses a credential that already exists. Only when there is none does the
    // shell's logon run, and the second try below then picks up what that logon left. A rejected
    // sudoers pair also ends up here, after its message.
    if (getVakCredential(&vakCredential) != 0) {
        std::fprintf(stderr, "%s %s.\n", "The cluster is using VAK Service Controller to manage ", display);
        std::fprintf(stderr, "%s\n", "You must log on to the VAK cluster.");
        if (runVakshLogon() != 0) {
            std::fprintf(stderr, "%s.\n", "Cannot run vaksh. Run \"vaksh user logon\" to log on manually");
            return -1;
        }
        if (getVakCredential(&vakCredential) != 0)
            return -1;
    }
    // A copy of its own, because freeCred frees the token in `cred` while vakCredential goes on
    // owning its text.
    cred->token = strdup(vakCredential);
    if (cred->token == nullptr) {
        std::perror("strdup");
        return -1;
    }
    return 0;
}

// Fields that were never filled are null, which free accepts, so this works for a half-filled
// record and for either kind of credential. The reset at the end keeps a second call from freeing
// the same strings again.
void freeCred(vakscCred* cred)
{
    std::free(cred->user);
    std::free(cred->password);
    std::free(cred->token);
    *cred = vakscCred{};
}

}  // namespace

// ---------------------------------------------------------------- the plug-in

int loadSecPlugin()
{
    static const char fname[] = "loadSecPlugin";
    // Loading happens once per process, however often a credential is asked for.
    if (secPluginLoaded)
        return 0;
    char* dir = nullptr;
    // The environment goes before the configuration. Its value is copied so that `dir` is a heap
    // string on both roads and one free below fits both.
    if (const char* env = std::getenv("VAK_LIBDIR"); env != nullptr)
        dir = strdup(env);
    else
        dir = pux_getconfparam("VAK_LIBDIR", nullptr);
    char* name = pux_getconfparam("VAK_SEC_PLUGIN", nullptr);
    char* param = pux_getconfparam("VAK_SEC_CONF", nullptr);
    // `plugin` may point at the literal, so it is `name` that gets freed, not `plugin`.
    const char* plugin = name != nullptr ? name : "sec_vak_default";

    // A path that does not fit would name another library: it is not loaded.
    char path[pluginPathSize];
    // With the directory "/opt/lib" and no configured name the path is
    // "/opt/lib/sec_vak_default.so"; without a directory it is the bare file name.
    const int n = dir != nullptr ? std::snprintf(path, sizeof path, "%s/%s.so", dir, plugin)
                                 : std::snprintf(path, sizeof path, "%s.so", plugin);
    // snprintf returns the length it needed without the end character, so 1023 still fits and 1024
    // is already cut.
    if (n >= 0 && static_cast<size_t>(n) < sizeof path) {
        if (secPluginLoadDefault(path, param) == 0)
            secPluginLoaded = 1;
        else if (const char* why = secPluginRefusal_(); why != nullptr)
            zr_syslog(LOG_ERR, "%s: %s: not loaded: %s", fname, path, why);
    }
    std::free(dir);
    std::free(name);
    std::free(param);
    // The result is 0 even when nothing was loaded. getVakCredential does not look at it and
    // learns of trouble from the context calls that follow.
    return 0;
}

// Loads the plug-in if needed, checks a fresh security context and exports its token as text. On
// success the old text in `slot` is freed and replaced; on failure `slot` keeps what it had.
// `slot` must therefore hold null or a heap string.
int getVakCredential(char** slot)
{
    if (slot == nullptr)
        return -1;
    loadSecPlugin();
    secCtx* ctx = nullptr;
    if (secCtxCreate(&ctx, nullptr) != 0)
        return -1;
    char* text = nullptr;
    int length = 0;
    // The order matters: the token is exported only from a context that passed the check. A failed
    // export may have left a text behind, so it is freed on this way out.
    if (secCtxCheck(ctx) != 0 || secCtxExportToken(ctx, &text, &length) != 0 || text == nullptr) {
        std::free(text);
        secCtxDestroy(&ctx);
        return -1;
    }
    secCtxDestroy(&ctx);
    // The old text goes only now, when the new one is in hand.
    std::free(*slot);
    *slot = text;
    return 0;
}

// Runs "vaksh user logon" and waits for it to end. 0 means the shell was started, not that the
// logon succeeded; -2 means no directory or no such file, and -1 that the shell was refused or
// could not be started. chooseCredentials treats both negative values alike.
int runVakshLogon()
{
    static const char fname[] = "runVakshLogon";
    const char* bindir = startupParams[SU_VAK_BINDIR].value;
    char path[vakshPathSize];
    if (bindir == nullptr)
        return -2;
    // A path that does not fit would name another file: it counts as missing.
    const int n = std::snprintf(path, sizeof path, "%s/vaksh", bindir);
    struct stat st {};
    // "/vaksh" takes 6 characters, so a directory of up to 250 gives a path of 256 that fits; with
    // 251 the text would be cut and counts as missing.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path || ::stat(path, &st) != 0)
        return -2;
    // The shell runs as root here: one that others could change or replace is
    // not started.
    char why[safePathReasonSize];
    // This has to stand before procStart_, and on the same `path` that is started.
    if (safePathCheck_(path, why, sizeof why) != 0) {
        zr_syslog(LOG_ERR, "%s: %s: not run: %s", fname, path, why);
        return -1;
    }

    // Text still held in this process's buffers is written first, so that it appears ahead of the
    // shell's own prompts.
    std::fflush(stdout);
    std::fflush(stderr);
    char* argv[] = {path, const_cast<char*>("user"), const_cast<char*>("logon"), nullptr};
    procEntry proc{};
    const int rc = procStart_(argv, nullptr, 0, nullptr, &proc);
    if (rc != 0) {
        zr_syslog(LOG_ERR, "%s: procStart_(%s) failed cc=%d", fname, path, rc);
        return -1;
    }
    // The status is collected but not judged; whether the logon worked shows when the caller asks
    // for the credential again.
    int status = 0;
    (void)procWaitChld_(static_cast<int>(proc.pid), &status, nullptr, 0);
    return 0;
}

// ---------------------------------------------------------------- the hosts

void startupLocalHost_esc(int op, vakscCred* cred, vakscControl* ctl)
{
    // The caller leaves the host null when the local name could not be found.
    if (ctl->host == nullptr) {
        std::fprintf(stderr, "%s\n", "Failed to get local host name");
        return;
    }
    std::fprintf(stderr, "%s <%s> ...... ", escTextsOf(op).progress, ctl->host);
    std::fflush(stderr);
    const int err = controlInstance(ctl, cred);
    if (err != 0)
        std::fprintf(stderr, "<%s>\n", vaksc_strerror(err));
    else
        std::fputs("done\n", stderr);
    std::fflush(stderr);
}

// Starts the daemon on one named host through the controller. 0 when it is done; -1 for a refused
// name, a no from the operator, an unknown host or a controller error. Both callers stop at the
// first -1, so the hosts after it are not tried.
int startupRemoteHost_esc(char* host, int op, int ask, vakscCred* cred, vakscControl* ctl)
{
    if (std::strchr(host, '@') != nullptr) {
        std::fputs("<", stderr);
        std::fputs(host, stderr);
        std::fputs("> is a remote host: You do not have permission to do this operation\n", stderr);
        return -1;
    }
    const escTexts& t = escTextsOf(op);
    if (ask) {
        const std::string question = std::string(t.question) + " <" + host + "> ? [y/n] ";
        if (!getConfirm(question.c_str()))
            return -1;
    }
    std::fprintf(stderr, "%s <%s> ...... ", t.progress, host);
    std::fflush(stderr);

    char official[escNameSize];
    if (ns_getHostNameByName_(host, official, sizeof official) == nullptr) {
        std::fputs("failed: Bad host name\n", stderr);
        std::fflush(stderr);
        return -1;
    }
    official[sizeof official - 1] = '\0';
    // The whole official name is passed on, not cut at the first dot as for the service manager.
    // `official` lives only in this call, so the shared request must not keep pointing at it; the
    // host is set back to null right after the request.
    ctl->host = official;
    const int err = controlInstance(ctl, cred);
    ctl->host = nullptr;
    if (err != 0) {
        std::fprintf(stderr, "%s\n", vaksc_strerror(err));
        std::fflush(stderr);
        return -1;
    }
    std::fputs("done\n", stderr);
    std::fflush(stderr);
    return 0;
}

void startupAllHosts_esc(int op, int ask, vakscCred* cred, vakscControl* ctl)
{
    static const char fname[] = "startupAllHosts_esc";
    int perHost = 0;
    // A yes to the one question starts the hosts without asking again; a no makes
    // startupRemoteHost_esc ask for each one, and there the first no ends the run.
    if (ask)
        perHost = getConfirm(escTextsOf(op).allHosts) ? 0 : 1;
    if (startupCluster == nullptr) {
        zr_perror("zr_readshared");
        return;
    }
    for (int i = 0; i < startupCluster->nHosts; ++i) {
        hostInfo* host = &startupCluster->hostInfos[i];
        const int nt = isNTHost(host);
        // A host that is passed over keeps 0 and so does not end the loop below.
        int rc = 0;
        if (nt && host->isServer != 0)
            rc = startupRemoteHost_esc(host->hostName, op, perHost, cred, ctl);
        if (startupTracing()) {
            zr_syslog(LOG_DEBUG1, "%s: Number of Hosts is: %d\n", fname, startupCluster->nHosts);
            zr_syslog(LOG_DEBUG1, "%s: Hostname: %s\n", fname, host->hostName);
            zr_syslog(LOG_DEBUG1, "%s: isServer?:  %d\n", fname, host->isServer);
            zr_syslog(LOG_DEBUG1, "%s: return code: %d\n", fname, rc);
            zr_syslog(LOG_DEBUG1, "%s: isNTHost?:  %d\n", fname, nt);
        }
        // The trace stands before this return, so the host that ended the run is still traced.
        if (rc == -1)
            return;
    }
}

// ---------------------------------------------------------------- the road

int startupThroughServiceController(int argc, char** argv, int op, int ask)
{
    const char* confDir = startupParams[SU_VAK_CONFDIR].value;
    // A VAK_CONFDIR already in the environment wins over the start-up key. The variable is set
    // before the first controller call of this road.
    if (std::getenv("VAK_CONFDIR") == nullptr && confDir != nullptr && putEnv("VAK_CONFDIR", confDir) != 0) {
        std::fprintf(stderr, "%s: %s() failed.", "startup()", "putEnv");
        return -1;
    }
    // The service is checked before the credentials, so nobody is asked to log on for a daemon
    // that the controller does not run.
    if (checkService(op) != 0)
        return -1;

    vakscCred cred{};
    // Even after a failure `cred` can hold one of the two copies, so it is freed here as well.
    if (chooseCredentials(op, &cred) != 0) {
        freeCred(&cred);
        return -1;
    }
    // One request record serves all hosts: service and flags stay the same, and only the host
    // changes from call to call.
    vakscControl ctl{};
    ctl.service = const_cast<char*>(escTextsOf(op).service);
    ctl.instanceId = nullptr;
    ctl.flags = controlStart;

    const int words = argc - zr::optind;
    if (words <= 0) {
        // `local` ends with this block, so the request that uses it has to be made inside it.
        char local[escNameSize];
        const char* me = zr_getmyhostname2();
        if (me != nullptr) {
            std::snprintf(local, sizeof local, "%s", me);
            ctl.host = local;
        }
        startupLocalHost_esc(op, &cred, &ctl);
    } else if (words == 1 && std::strcmp(argv[zr::optind], "all") == 0) {
        startupAllHosts_esc(op, ask, &cred, &ctl);
    } else {
        // The first host that fails or is declined ends the list: with "a b c" and a failure on b,
        // c is not tried.
        for (; zr::optind < argc; ++zr::optind) {
            if (startupRemoteHost_esc(argv[zr::optind], op, ask, &cred, &ctl) == -1)
                break;
        }
    }
    freeCred(&cred);
    // Failures on hosts have been printed but do not change the result; -1 comes only from the
    // set-up steps above.
    return 0;
}
