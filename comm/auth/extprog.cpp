// External programs of the site, the request checks and the host-attribute lists.
#include "comm/auth/extprog.h"

#include <netinet/in.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/conf/confenv.h"
#include "base/conf/master.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/mbtext.h"
#include "base/util/strutil.h"
#include "comm/auth/auth.h"
#include "comm/qev/info.h"
#include "comm/qev/state.h"
#include "comm/net/sockio.h"
#include "naming/ns.h"
#include "naming/sockaddr.h"
#include "nt/identity.h"
#include "nt/posix.h"
#include "nt/procstart.h"
#include "nt/procwait.h"
#include "win/createprocess.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/process.h"

namespace {

// Runs the site's external programs, decides whether a request's sender is accepted, and caches
// host attributes. A program's path is built and checked first; qipa, dqipa and nalvo then have
// their output collected through getEData, while yexo is fed data on its standard input. userok
// passes a request through a chain of denials that ends in a port check or in verifyVuzok. The
// host functions share two lists that getAttribOfHosts refreshes when they are too old, and an old
// list stays in use when a refresh fails.
constexpr int eDataStep = 8192;          // bytes one read asks for at most
constexpr int progPathSize = 1024;
constexpr int userNameBufSize = 256;

bool debugOn(uint32_t classes) { return (zrDebugClass & classes) != 0; }

const char* confValue(int row) { return confEnvParams[row].value; }

// 1 when the path names an existing file that is not a directory (the
// runtime's stat); otherwise 0 with errno set for the caller's "%m".
int progExists(const char* path)
{
    // GetFileAttributesA reports through the Windows last error and not through errno, so the
    // result is translated: error 5 (access denied) becomes EACCES, other errors ENOENT.
    const win::DWORD attrs = win::GetFileAttributesA(path);
    if (attrs == win::INVALID_FILE_ATTRIBUTES) {
        const win::DWORD err = win::GetLastError();
        errno = err == 5 ? EACCES : ENOENT;
        return 0;
    }
    if ((attrs & win::FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;
        return 0;
    }
    return 1;
}

// dir + "/" + name into buf: -1 when it does not fit or dir is missing.
int joinPath(char* buf, int size, const char* dir, const char* name)
{
    if (dir == nullptr || buf == nullptr || size < 1) {
        return -1;
    }
    // strAppend_ adds to what is there, so the buffer must start empty. It is emptied again on
    // failure, so callers log an empty path and not a cut one.
    buf[0] = '\0';
    if (strAppend_(buf, size, dir) < 0 || strAppend_(buf, size, "/") < 0 || strAppend_(buf, size, name) < 0) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

// The directory forms of the submission programs: null dir the server
// directory (no arguments); an empty dir the current directory; any other dir
// itself (both with "-r").
int submissionPath(char* buf, int size, const char* dir, const char* name)
{
    if (dir == nullptr) {
        return joinPath(buf, size, confValue(ZOR_SERVERDIR), name);
    }
    if (dir[0] == '\0') {
        return joinPath(buf, size, ".", name);
    }
    return joinPath(buf, size, dir, name);
}

// Writes the whole block to a runtime stream: n, or what went out before a failure.
int writeAllStream(FILE* fp, const char* data, int n)
{
    // fwrite may just fill the stream's buffer, so a full count proves nothing until the flush has
    // worked. A full count with a failed flush therefore gives -1.
    size_t put = std::fwrite(data, 1, static_cast<size_t>(n), fp);
    if (std::fflush(fp) != 0 && put == static_cast<size_t>(n)) {
        return -1;
    }
    return static_cast<int>(put);
}

}  // namespace

// ---------------------------------------------------------------- submission programs

namespace {

// Gives -1 with ZRE_ESUB when the program cannot be found and -2 when it was found but running it
// failed, so callers can tell the two apart. out is cleared before either can happen.
int runSubmission(progOutput* out, const char* dir, const char* name, const char* caller)
{
    if (out != nullptr) {
        out->length = 0;
        out->data = nullptr;
    }
    char path[progPathSize];
    const bool fits = submissionPath(path, sizeof path, dir, name) == 0;
    if (debugOn(LC_TRACE)) {
        if (std::strcmp(name, "qipa") == 0) {
            zr_syslog(LOG_DEBUG, "runQipa(): qipa=<%s>", path);
        } else {
            zr_syslog(LOG_DEBUG, "runDqipa_(): dqipa=<%s>", path);
        }
    }
    if (!fits || !progExists(path)) {
        // No stat has run in this case, so errno is set by hand to give the "%m" below a reason.
        if (!fits) {
            errno = ENAMETOOLONG;
        }
        if (debugOn(LC_TRACE)) {
            if (std::strcmp(name, "qipa") == 0) {
                zr_syslog(LOG_DEBUG, "runQipa: stat(%s) failed: %m", path);
            } else {
                zr_syslog(LOG_DEBUG, "runDqipa_(): stat(%s) failed: %m", path);
            }
        }
        zrerrno = ZRE_ESUB;
        return -1;
    }
    char rOpt[] = "-r";
    // With a null dir the second element is null and ends the list early, so the program gets no
    // argument. The option sits in a local array because argv needs writable text.
    char* argv[3] = {path, dir != nullptr ? rOpt : nullptr, nullptr};
    if (runEClient(out, argv) < 0) {
        if (std::strcmp(caller, "runDqipa_") == 0 && debugOn(LC_TRACE)) {
            zr_syslog(LOG_DEBUG, "runDqipa_(): runEClient <%s>", path);
        }
        return -2;
    }
    return 0;
}

}  // namespace

int runQipa(progOutput* out, const char* dir)
{
    return runSubmission(out, dir, "qipa", "runQipa");
}

int runDqipa_(progOutput* out, const char* dir)
{
    return runSubmission(out, dir, "dqipa", "runDqipa_");
}

// ---------------------------------------------------------------- yexo

int runYexo(const char* option, int jobId, const progOutput* data, const char* dir)
{
    static const char fname[] = "runYexo";
    // Just "-r" selects the caller's directory and is handed to the program. Any other option,
    // "-p" included, leads to the server directory and is not passed on.
    const bool remote = option != nullptr && std::strcmp(option, "-r") == 0;
    // Missing data, a null pointer and a length of 0 or less all become 0, which means that the
    // program gets an empty input.
    const int dataLen = data != nullptr && data->data != nullptr && data->length > 0 ? data->length : 0;
    char path[progPathSize];
    int fits;
    if (remote) {
        fits = joinPath(path, sizeof path, dir == nullptr || dir[0] == '\0' ? "." : dir, "yexo");
    } else {
        fits = joinPath(path, sizeof path, confValue(ZOR_SERVERDIR), "yexo");
    }
    if (debugOn(LC_TRACE)) {
        zr_syslog(LOG_DEBUG, "%s: yexo path, option and data length of job/task <%d> are <%s>, <%s> and <%d>", fname,
                  jobId, path, option != nullptr ? option : "", dataLen);
    }
    if (fits < 0 || !progExists(path)) {
        if (fits < 0) {
            errno = ENAMETOOLONG;
        }
        if (debugOn(LC_TRACE)) {
            zr_syslog(LOG_DEBUG, "%s: Job/task <%d> yexo will not be run, stat(%s) failed: %m", fname, jobId, path);
        }
        zrerrno = ZRE_ESUB;
        return -1;
    }
    char rOpt[] = "-r";
    char* argv[3] = {path, remote ? rOpt : nullptr, nullptr};

    win::SECURITY_ATTRIBUTES sa{sizeof(win::SECURITY_ATTRIBUTES), nullptr, 1};
    win::HANDLE readEnd = nullptr;
    win::HANDLE writeEnd = nullptr;
    if (!win::CreatePipe(&readEnd, &writeEnd, &sa, eDataStep)) {
        zrerrno = ZRE_PIPE;
        return -1;
    }
    // The default child-exit action applies while yexo runs; the previous one comes back at
    // whichever return is taken.
    childSigSwap sigSwap(procSigDefault);
    // If the child inherited the write end, it would hold its own input open and never read end of
    // file.
    if (dupNoInherit_(&writeEnd) < 0) {
        win::CloseHandle(readEnd);
        win::CloseHandle(writeEnd);
        zrerrno = ZRE_PIPE;
        return -1;
    }
    int32_t redirFlags[1] = {PROC_REDIR_STDIN};
    win::HANDLE redirHandles[1] = {readEnd};
    procStartInfo info{};
    info.numRedir = 1;
    info.redirFlags = redirFlags;
    info.redirHandles = redirHandles;
    info.priority = -1;
    procEntry proc{};
    const int rc = procStart_(argv, nullptr, PROC_BREAKAWAY, &info, &proc);
    if (rc != 0) {
        zr_syslog(LOG_ERR, "%s: procStart_ failed cc=%d error=%d: %N", fname, rc,
                  static_cast<int>(win::GetLastError()));
        win::CloseHandle(readEnd);
        win::CloseHandle(writeEnd);
        zrerrno = ZRE_FORK;
        return -1;
    }
    // With the parent's copy closed, the child's is the read end that counts: if the program ends
    // early, writing fails instead of blocking on a full pipe.
    win::CloseHandle(readEnd);

    // Ownership moves from writeEnd to fd to fp. On failure the branch below closes the outermost
    // owner that exists, which also gives the waiting program its end of input.
    const int fd = win::_open_osfhandle(reinterpret_cast<intptr_t>(writeEnd), 0);
    FILE* fp = fd >= 0 ? win::_fdopen(fd, "wb") : nullptr;
    if (fp == nullptr) {
        if (fd >= 0) {
            win::_close(fd);
        } else {
            win::CloseHandle(writeEnd);
        }
    } else {
        if (dataLen > 0) {
            // A program that ends without reading its input should show up here as a short write
            // and not as a signal that stops this process.
            ignoreSigpipe_();
            // A short write is logged and does not change the result; under "-p" even the log line
            // is left out.
            if (writeAllStream(fp, data->data, dataLen) != dataLen && !(option != nullptr && std::strcmp(option, "-p") == 0)) {
                zr_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "b_write_fix", dataLen);
            }
        }
        std::fclose(fp);   // end of the program's input
    }
    int status = 0;
    // Must follow the fclose, since a program reading to end of file would otherwise not finish.
    // Its exit status is not examined, so the 0 below says that the program was started, not that
    // it succeeded.
    procWaitChld_(static_cast<int>(proc.pid), &status, nullptr, 0);
    return 0;
}

// ---------------------------------------------------------------- nalvo

char* runNalvo(const char* first, const char* second, char** errText)
{
    // Returns the program's output as heap text that the caller frees, or null. errText is filled
    // just when the path check fails; after other failures it stays null, so a null result with
    // null errText is possible.
    static const char fname[] = "runNalvo";
    if (errText != nullptr) {
        *errText = nullptr;
    }
    char path[progPathSize];
    const int fits = joinPath(path, sizeof path, confValue(ZOR_SERVERDIR), "nalvo");

    char user[userNameBufSize];
    const char* managerId = std::getenv("ZRQ_MANAGERID");
    // A process with uid 0 looks up the user named by ZRQ_MANAGERID instead of itself. The name
    // found is not passed to the program, but failing to find it stops the run.
    if (zr::getuid() == 0 && managerId != nullptr) {
        const int32_t uid = static_cast<int32_t>(std::strtol(managerId, nullptr, 10));
        if (getZORUserByUid_(uid, user, sizeof user) < 0) {
            zr_syslog(LOG_ERR, "%s: %s(%d) failed. %M.", fname, "getZORUserByUid_", uid);
            return nullptr;
        }
    } else if (getZORUser_(user, sizeof user) < 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed. %M.", fname, "getZORUser_");
        return nullptr;
    }

    if (fits < 0 || !progExists(path)) {
        if (fits < 0) {
            errno = ENAMETOOLONG;
        }
        if (errText == nullptr) {
            zr_syslog(LOG_ERR, "%s: <%s> failed: %m", fname, path);
        } else {
            // The reason is taken before malloc, which may change errno.
            const char* why = std::strerror(errno);
            // sizeof counts the 16 characters of the fixed text and its terminating zero, so 17
            // plus the two lengths is the exact size.
            const size_t n = std::strlen(path) + std::strlen(why) + sizeof "Checking file , ";
            char* text = static_cast<char*>(std::malloc(n));
            if (text == nullptr) {
                if (debugOn(LC_TRACE | LC_AUTH)) {
                    zr_syslog(LOG_DEBUG, "%s: malloc failed: %m", fname);
                }
                zrerrno = ZRE_NO_MEM;
            } else {
                std::snprintf(text, n, "Checking file %s, %s", path, why);
                *errText = text;
            }
        }
        return nullptr;
    }
    // A null argument is passed as empty text. A null in the list would end it, and second would
    // be lost whenever first is missing.
    char empty[] = "";
    char* argv[4] = {path, first != nullptr ? const_cast<char*>(first) : empty,
                     second != nullptr ? const_cast<char*>(second) : empty, nullptr};
    progOutput out{};
    if (getEData(&out, argv) < 0) {
        zr_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "getEData", path);
        return nullptr;
    }
    // A run that printed nothing is reported like a failure, with null, so a non-null result holds
    // at least one byte.
    if (out.length == 0) {
        std::free(out.data);
        return nullptr;
    }
    return out.data;
}

// ---------------------------------------------------------------- request checks

int auth_user()
{
    zr_syslog(LOG_ERR, "%s: IDENT authentication supported on NT", "auth_user");
    return 0;
}

int userEqual(const char* a, const char* b)
{
    // The result follows strcmp: 0 means equal, 1 different. Two null names are equal; one null
    // name differs from any other.
    if (a == nullptr || b == nullptr) {
        return a == b ? 0 : 1;
    }
    const char* domains = idConfigValue_("ZOR_USER_DOMAIN");
    const char* aSlash = mbStrchr_(a, '\\');
    const char* bSlash = mbStrchr_(b, '\\');
    // A domain is dropped just when the other name may lack one and the domain is listed. With
    // CORP listed, "CORP\ann" equals "ann", but "CORP\ann" and "LAB\ann" both keep their domains
    // and differ. The search steps over double-byte characters, whose second byte can be a
    // backslash.
    if (domains != nullptr && (aSlash == nullptr || bSlash == nullptr)) {
        if (aSlash != nullptr && isUserDomainListed_(a)) {
            a = aSlash + 1;
        }
        if (bSlash != nullptr && isUserDomainListed_(b)) {
            b = bSlash + 1;
        }
    }
    return strcasecmp(a, b) == 0 ? 0 : 1;
}

int userok(int sock, const struct sockaddr* client, const char* host, authRecord* rec, int singleUser)
{
    static const char fname[] = "userok";
    (void)sock;
    (void)host;
    // Returns 1 to accept and 0 to deny, the reverse of verifyVuzok and userEqual, where 0 is the
    // good answer.
    if (rec == nullptr) {
        return 0;
    }
    // The address text serves the log messages alone; when it cannot be made it is empty and the
    // checks go on.
    char addr[128] = "";
    if (client == nullptr || sockaddr_ntop(client, addr, sizeof addr, 1) == nullptr) {
        addr[0] = '\0';
    }
    const char* method = authMethod_();

    // Runs before the authentication checks and can just deny: a matching user still has to pass
    // what follows.
    if (singleUser) {
        char me[userNameBufSize];
        if (getZORUser_(me, sizeof me) < 0) {
            zr_syslog(LOG_ERR, "%s: %s() failed. %M.", fname, "getZORUser_");
            return 0;
        }
        if (userEqual(me, rec->userName) != 0) {
            zr_syslog(LOG_ERR, "%s: %s rejected in single user mode", fname, rec->userName);
            return 0;
        }
    }
    // A record with uid -11 needs both its own kind and ZOR_AUTH to say vuzok, so it cannot get
    // through by the port check below, which applies when ZOR_AUTH is unset.
    if (rec->uid == -11 && !(rec->kind == AUTH_VUZOK && method != nullptr && std::strcmp(method, "vuzok") == 0)) {
        zr_syslog(LOG_ERR, "%s: User %s is from a PC client host %s, but not using vuzok", fname, rec->userName, addr);
        return 0;
    }
    // Must come before the port is read, because the casts below are valid for these two address
    // families alone.
    if (client == nullptr || (client->sa_family != AF_INET && client->sa_family != AF_INET6)) {
        zr_syslog(LOG_ERR, "%s: ss_family != AF_INET or ss_family != AF_INET6", fname);
        return 0;
    }
    // Without ZOR_AUTH the sender's port decides, unless nonPrivilegedPorts() rules that out. In
    // single user mode the user has already been matched, so the port is not looked at.
    if (!nonPrivilegedPorts() && method == nullptr) {
        if (singleUser) {
            return 1;
        }
        const int port = client->sa_family == AF_INET
                             ? ntohs(reinterpret_cast<const sockaddr_in*>(client)->sin_port)
                             : ntohs(reinterpret_cast<const sockaddr_in6*>(client)->sin6_port);
        // Ports are compared in host byte order and both limits are included: 512 and 1023 pass,
        // 511 and 1024 are denied.
        if (port >= 512 && port <= 1023) {
            return 1;
        }
        zr_syslog(LOG_ERR, "%s: Request from bad port (%d), denied", fname, port);
        return 0;
    }
    if (method == nullptr) {
        zr_syslog(LOG_ERR, "%s: authentication is undefined", fname);
        return 0;
    }
    if (std::strcmp(method, "ident") == 0) {
        zr_syslog(LOG_ERR, "%s: IDENT authentication not supported on NT", fname);
        return 0;
    }
    if (std::strcmp(method, "vuzok") != 0) {
        zr_syslog(LOG_ERR, "%s: Unkown authentication type <%d> from %s/%s; denied", fname, rec->kind, rec->userName,
                  addr);
        return 0;
    }
    // ZOR_AUTH here is "vuzok", and the record must claim the same kind; a record of another kind
    // is denied without asking the server child.
    if (rec->kind == AUTH_VUZOK) {
        if (verifyVuzok(rec, client) == 0) {
            return 1;
        }
        zr_syslog(LOG_ERR, "%s: %s authentication failed for %s/%s", fname, "vuzok", rec->userName, addr);
        return 0;
    }
    zr_syslog(LOG_ERR, "%s: Client %s is not using <%d/vuzok> authentication", fname, addr, rec->kind);
    return 0;
}

// ---------------------------------------------------------------- host attributes

hostAttrList hostAttrsA{};
// Used by isClusterHost_ and getHostAttr_, which both query with option 0x20. hostAttrSecondFlag_
// works on hostAttrsA with its caller's flags, so the two lists age separately.
hostAttrList hostAttrsB{};

namespace {

int32_t defaultClock() { return static_cast<int32_t>(std::time(nullptr)); }

hostAttrClockFn attrClock = defaultClock;
int attrIntervalA = 0;   // grows by 60 s per call up to 900 s

// The QEV client's queries.
const char* qevClusterName() { return zr_getclustername(); }
int qevHosts(int options, const hostAttrHost** hosts, int* count)
{
    // The array handed out is this static one and is overwritten by the next call. The names are
    // not copied, so a caller that keeps them must copy them, as getAttribOfHosts does.
    static std::vector<hostAttrHost> found;
    int n = 0;
    char requirement[] = "-";
    const hostInfo* info = zr_gethostinfo(requirement, &n, nullptr, 0, options);
    if (info == nullptr || n < 0) {
        return -1;
    }
    // Turns a failed allocation into the -1 and zrerrno that callers check, so no exception leaves
    // the function.
    try {
        found.assign(static_cast<size_t>(n), hostAttrHost{});
    } catch (...) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    for (int i = 0; i < n; i++) {
        found[static_cast<size_t>(i)] = hostAttrHost{info[i].hostName, info[i].isServer, info[i].hostFlag2};
    }
    *hosts = found.data();
    *count = n;
    return 0;
}
int qevMasterIsKnown() { return qevMasterKnown; }

hostAttrQueryOps attrOps{qevClusterName, qevHosts, qevMasterIsKnown};

void freeAttrArrays(hostAttrEntry* entries, int count, hTab* table)
{
    // The table goes first, while the entries its values point to still exist. A table without
    // slots was never set up and needs just its own block freed.
    if (table != nullptr) {
        if (table->slotPtr != nullptr) {
            h_clearTab_(table);   // values point into the entry array
        }
        std::free(table);
    }
    // count may exceed the names really copied: entries come from calloc, so the missing names are
    // null, which free accepts.
    for (int i = 0; i < count && entries != nullptr; i++) {
        std::free(entries[i].name);
    }
    std::free(entries);
}

}  // namespace

void setHostAttrQueryOps_(const hostAttrQueryOps* ops)
{
    // Starts from the defaults each time, so nothing from an earlier call remains. A null ops
    // restores all of them; a null member keeps its default.
    attrOps = hostAttrQueryOps{qevClusterName, qevHosts, qevMasterIsKnown};
    if (ops == nullptr) {
        return;
    }
    if (ops->getClusterName != nullptr) attrOps.getClusterName = ops->getClusterName;
    if (ops->getHosts != nullptr) attrOps.getHosts = ops->getHosts;
    if (ops->masterKnown != nullptr) attrOps.masterKnown = ops->masterKnown;
}

void setHostAttrClock_(hostAttrClockFn fn) { attrClock = fn != nullptr ? fn : defaultClock; }

int getAttribOfHosts(hostAttrList* list, unsigned flags, int interval)
{
    static const char fname[] = "getAttribOfHosts";
    if (list == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    // The cluster name is fetched once and kept across refreshes until clearHostAttrs_. A failure
    // here returns before the host list is looked at, even if that list is usable.
    if ((flags & HATTR_Q_CLUSTER) != 0 && list->clusterName == nullptr) {
        const char* name = attrOps.getClusterName();
        if (name == nullptr) {
            zr_syslog(LOG_ERR, "%s: zr_getclustername: %M", fname);
            return -1;
        }
        char* copy = putstr_(name);
        if (copy == nullptr) {
            zrerrno = ZRE_NO_MEM;
            zr_syslog(LOG_ERR, "%s: %s() failed. %M.", fname, "putstr_");
            return -1;
        }
        list->clusterName = copy;
    }

    const int32_t now = attrClock();
    // An empty list is queried whatever its age. With timeStamp 1000 and interval 60 the refresh
    // comes at 1060, and interval 0 refreshes at once unless the clock has gone back. The 64-bit
    // sum cannot overflow.
    if (list->count == 0 || static_cast<int64_t>(now) >= static_cast<int64_t>(list->timeStamp) + interval) {
        // The option word of the host query: 0x200 (512) under flag 0x200,
        // else 0x20 (32) under flag 0x20, else 0x80 (128).
        const int options = (flags & HATTR_Q_OPT200) != 0  ? QEV_HOSTOPT_200
                            : (flags & HATTR_Q_OPT20) != 0 ? QEV_HOSTOPT_20
                                                           : QEV_HOSTOPT_80;
        const hostAttrHost* hosts = nullptr;
        int n = 0;
        // A failed query is an error just when there is no earlier list. Otherwise the old one is
        // kept with its old timeStamp, so the next call tries again.
        if (attrOps.getHosts(options, &hosts, &n) < 0 || n < 0 || (n > 0 && hosts == nullptr)) {
            if (list->count == 0) {
                zr_syslog(LOG_INFO, "%s: zr_gethostinfo: %M", fname);
                return -1;
            }
            if (debugOn(LC_TRACE)) {
                zr_syslog(LOG_DEBUG, "%s: zr_gethostinfo: %M", fname);
            }
        } else {
            hostAttrEntry* entries = n > 0 ? static_cast<hostAttrEntry*>(std::calloc(static_cast<size_t>(n), sizeof *entries)) : nullptr;
            hTab* table = static_cast<hTab*>(std::calloc(1, sizeof(hTab)));
            // The order matters: h_initTab_ runs once both blocks exist, so a null slotPtr below
            // means that the table was not set up.
            bool allocated = (n == 0 || entries != nullptr) && table != nullptr && h_initTab_(table, n) == 0;
            if (!allocated) {
                if (debugOn(LC_TRACE)) {
                    zr_syslog(LOG_DEBUG, "%s: calloc() failed, use the last list: %M", fname);
                }
                if (table != nullptr && table->slotPtr == nullptr) {
                    std::free(table);
                    table = nullptr;
                }
                freeAttrArrays(entries, 0, table);
            } else {
                // The new list is built completely beside the old one, so a failed copy can throw
                // it away and leave the old list untouched.
                bool copied = true;
                for (int i = 0; i < n; i++) {
                    const char* name = hosts[i].name != nullptr ? hosts[i].name : "";
                    entries[i].name = putstr_(name);
                    if (entries[i].name == nullptr) {
                        copied = false;
                        break;
                    }
                    entries[i].bits = (hosts[i].isServer != 0 ? HATTR_SERVER : HATTR_NOT_SERVER) |
                                      (hosts[i].flag2 != 0 ? HATTR_FLAG2 : 0);
                    int isNew = 0;
                    hEnt* e = h_addEnt_(table, entries[i].name, &isNew);
                    if (e == nullptr) {
                        copied = false;
                        break;
                    }
                    // For a name that occurs twice the table keeps the first entry, though both
                    // stay in the array. The pointer remains valid because the array is not
                    // resized.
                    if (isNew) {
                        e->hData = &entries[i];
                    }
                }
                if (!copied) {
                    freeAttrArrays(entries, n, table);
                } else {
                    // The old arrays are released once the new ones are complete. A query that
                    // returned no hosts also gets here; it empties the list, and the function ends
                    // with -1.
                    freeAttrArrays(list->entries, list->count, list->table);
                    list->entries = entries;
                    list->count = n;
                    list->table = table;
                }
            }
            // Also set when memory ran out, so a list that is kept then waits a full interval
            // before the next query, unlike after a failed query.
            list->timeStamp = now;
        }
    }
    if (list->count > 0) {
        return 0;
    }
    zr_syslog(LOG_ERR, "%s: attrHostsP is still NULL when returning ", fname);
    return -1;
}

int findHostAttr_(const char* host, hostAttrList* list)
{
    if (host == nullptr || list == nullptr || list->count == 0) {
        return -1;
    }
    // The table gives a quick answer for the name as stored; the scan then covers names that
    // sameHostName_ accepts but the lookup did not find. Results are 1 with the flag, 0 without it
    // and -1 for an unknown host.
    const hostAttrEntry* found = nullptr;
    if (list->table != nullptr) {
        hEnt* e = h_getEnt_(list->table, host);
        if (e != nullptr) {
            found = static_cast<const hostAttrEntry*>(e->hData);
        }
    }
    for (int i = 0; found == nullptr && i < list->count; i++) {
        if (sameHostName_(list->entries[i].name, host)) {
            found = &list->entries[i];
        }
    }
    if (found == nullptr) {
        return -1;
    }
    return (found->bits & HATTR_FLAG2) != 0 ? 1 : 0;
}

int hostAttrSecondFlag_(const char* host, unsigned flags)
{
    const int32_t start = attrClock();
    // The allowed age is 60 s at the first call, 120 s at the second and 900 s from the fifteenth
    // on. Failed calls count too.
    if (attrIntervalA < 900) {
        attrIntervalA += 60;
    }
    if (getAttribOfHosts(&hostAttrsA, flags, attrIntervalA) < 0 || hostAttrsA.count == 0 || host == nullptr) {
        return -1;
    }
    int answer = findHostAttr_(host, &hostAttrsA);
    // A 1 is accepted from a list up to the allowed age, but 0 or -1 is checked against a new
    // query unless this call has just made one. A timeStamp equal to start counts as old, since it
    // may stem from an earlier call in that second.
    if (answer != 1 && hostAttrsA.timeStamp <= start) {
        if (getAttribOfHosts(&hostAttrsA, flags, 0) < 0) {
            return answer;
        }
        answer = findHostAttr_(host, &hostAttrsA);
    }
    return answer;
}

int isClusterHost_(const char* name)
{
    // The refresh comes before the test of name, so a null name still renews the list. The 0
    // returned here also covers a list that could not be obtained.
    if (getAttribOfHosts(&hostAttrsB, HATTR_Q_CLUSTER | HATTR_Q_OPT20, 1800) < 0 || name == nullptr) {
        return 0;
    }
    // The cluster's own name counts as a member and must match in case, while the host scan at the
    // end ignores case.
    if (hostAttrsB.clusterName != nullptr && std::strcmp(name, hostAttrsB.clusterName) == 0) {
        return 1;
    }
    if (hostAttrsB.table != nullptr && h_getEnt_(hostAttrsB.table, name) != nullptr) {
        return 1;
    }
    for (int i = 0; i < hostAttrsB.count; i++) {
        if (strcasecmp(hostAttrsB.entries[i].name, name) == 0) {
            return 1;
        }
    }
    return 0;
}

int getHostAttr_(const char* host, int interval)
{
    if (!attrOps.masterKnown()) {
        return -1;
    }
    // Interval -1 uses the list as it stands and makes no query; other negative values mean 1800
    // s. So -1 fails on an empty list, -5 allows 1800 s and 0 asks at once.
    if (interval != -1) {
        if (getAttribOfHosts(&hostAttrsB, HATTR_Q_OPT20, interval < 0 ? 1800 : interval) < 0) {
            return -1;
        }
    } else if (hostAttrsB.count == 0) {
        return -1;
    }
    // A null host is a way to refresh the list without looking anything up.
    if (host == nullptr) {
        return 0;
    }
    for (int i = 0; i < hostAttrsB.count; i++) {
        if (std::strcmp(hostAttrsB.entries[i].name, host) == 0) {
            return static_cast<int>(hostAttrsB.entries[i].bits);
        }
    }
    return static_cast<int>(HATTR_UNKNOWN);
}

void resetHostAttrs_()
{
    // The zero times make the lists look long expired, so the next call that may query does so.
    // The entries stay as the fallback if that query fails.
    hostAttrsA.timeStamp = 0;
    hostAttrsB.timeStamp = 0;
}

void clearHostAttrs_()
{
    // Each list is set to empty after its memory is freed, so a second call finds nothing to free.
    // Pointers taken from the lists earlier become invalid.
    for (hostAttrList* l : {&hostAttrsA, &hostAttrsB}) {
        freeAttrArrays(l->entries, l->count, l->table);
        std::free(l->clusterName);
        *l = hostAttrList{};
    }
    attrIntervalA = 0;
}
