// Request authentication records, the client-side run of vuzok and the
// server-side verification through the persistent vuzok child.
#include "comm/auth/auth.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/env.h"
#include "base/util/mbtext.h"
#include "base/util/strutil.h"
#include "comm/auth/childout.h"
#include "comm/net/sockio.h"
#include "naming/sockaddr.h"
#include "nt/identity.h"
#include "nt/posix.h"
#include "nt/procstart.h"
#include "nt/procwait.h"
#include "win/createprocess.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/sync.h"

// Builds the authentication record a client sends with a request and checks such a record on the
// server through a helper program. On the client, getAuth or getAuthUser_ fills in the user's ids
// and name, and finishAuth adds the configured kind and, for vuzok, the output of one run of the
// program as the credential. On the server, verifyVuzok sends a header line and the credential to
// a long-lived child and reads a one-byte answer. That child and its two streams live in this one
// shared record, so each exchange must be finished before the next begins.
vuzokChildRec vuzokChild{};

namespace {

// True when at least one of the given classes is switched on: LC_TRACE | LC_AUTH asks for either,
// not both.
bool debugOn(uint32_t classes) { return (zrDebugClass & classes) != 0; }

// ZOR_SERVERDIR + "/" + "vuzok" into buf; -1 when unset or cut.
int vuzokPath(char* buf, int size)
{
    // The buffer must start as an empty text because strAppend_ adds to what it holds; runVuzok
    // also logs it when no path could be built.
    buf[0] = '\0';
    const char* dir = confEnvParams[ZOR_SERVERDIR].value;
    if (dir == nullptr || strAppend_(buf, size, dir) < 0 || strAppend_(buf, size, "/") < 0 ||
        strAppend_(buf, size, vuzokProgName) < 0) {
        return -1;
    }
    return 0;
}

const char* envOrNull(const char* name)
{
    // An unset variable must not reach the %s of the header line as a null pointer; the word NULL
    // also holds the field's place between the blanks.
    const char* v = std::getenv(name);
    return v != nullptr ? v : "NULL";
}

// Closes the server child's pipes (it sees end of input and ends) and collects
// it when it has ended already.
void dropVuzokChild()
{
    // Each stream is tested by itself, so the function may also be called when no child was ever
    // started or after an earlier drop.
    if (vuzokChild.toChild != nullptr) {
        std::fclose(vuzokChild.toChild);
    }
    if (vuzokChild.fromChild != nullptr) {
        std::fclose(vuzokChild.fromChild);
    }
    vuzokChild.toChild = nullptr;
    vuzokChild.fromChild = nullptr;
    vuzokChild.connected = 0;
    if (vuzokChild.proc.pid != 0) {
        int status = 0;
        // PROC_WNOHANG keeps a request from being held up by a child that is slow to end;
        // resetVuzokChild_ is the one that waits.
        procWaitChld_(static_cast<int>(vuzokChild.proc.pid), &status, nullptr, PROC_WNOHANG);
    }
}

// The whole block to the child: the bytes written, fewer on failure.
int writeToChild(const char* data, int n)
{
    // A request without a credential may carry a null data pointer; the 0 returned equals the
    // length asked for, so the caller sees success.
    if (n == 0) {
        return 0;
    }
    // Writing to a pipe whose reader has ended raises SIGPIPE, which ends the process by default;
    // ignored, it becomes a write error that can be reported.
    ignoreSigpipe_();
    const size_t put = std::fwrite(data, 1, static_cast<size_t>(n), vuzokChild.toChild);
    // fwrite may only have filled the stream's buffer, so a broken pipe can show first at the
    // flush. If all n bytes were accepted but the flush fails, -1 is returned, as n would look
    // like success to a caller comparing the counts.
    if (std::fflush(vuzokChild.toChild) != 0) {
        return put == static_cast<size_t>(n) ? -1 : static_cast<int>(put);
    }
    return static_cast<int>(put);
}

}  // namespace

// ---------------------------------------------------------------- environment

namespace {

// Sets one of the program's variables (null: the empty text). Every request sets
// the client and server names again, nearly always to what they hold already:
// the environment is rewritten only when the value differs from it.
int setVuzokVar(const char* name, const char* value)
{
    if (value == nullptr)
        value = "";
    // An unset variable counts as different from an empty one: now is null then, so setting the
    // empty text still writes it.
    const char* now = runEnv_(name);
    if (now != nullptr && std::strcmp(now, value) == 0)
        return 0;
    return putEnv(name, value);
}

}  // namespace

int setVuzokClient_(const char* value) { return setVuzokVar("ZOR_VUZOK_CLIENT", value); }
int setVuzokServer_(const char* value) { return setVuzokVar("ZOR_VUZOK_SERVER", value); }
int setVuzokStartMode_(const char* value) { return setVuzokVar("ZOR_VUZOK_STARTMODE", value); }
int setVuzokAuxData_(const char* value) { return setVuzokVar("ZOR_VUZOK_AUX_DATA", value); }
int setVuzokAuxStatus_(const char* value) { return setVuzokVar("ZOR_VUZOK_AUX_STATUS", value); }

// Keeps a name with blanks in one field of the blank-separated header line: "jo doe" becomes
// "jo|doe". The text is changed in place, its length stays the same, and null is left alone.
void blankToBar_(char* text)
{
    for (char* p = text != nullptr ? mbStrchr_(text, ' ') : nullptr; p != nullptr; p = mbStrchr_(p + 1, ' ')) {
        *p = '|';
    }
}

// Turns every bar into a blank, also one that was in the text before blankToBar_ ran, so the pair
// restores only texts that held no bars.
void barToBlank_(char* text)
{
    for (char* p = text != nullptr ? mbStrchr_(text, '|') : nullptr; p != nullptr; p = mbStrchr_(p + 1, '|')) {
        *p = ' ';
    }
}

const char* authMethod_() { return confEnvParams[ZOR_AUTH].value; }

// The comparison is exact and case-sensitive; an unset method or an unknown word gives AUTH_NONE
// rather than an error.
int32_t authKind_()
{
    const char* m = authMethod_();
    if (m == nullptr) {
        return AUTH_NONE;
    }
    if (std::strcmp(m, "ident") == 0) {
        return AUTH_IDENT;
    }
    if (std::strcmp(m, "vuzok") == 0) {
        return AUTH_VUZOK;
    }
    return AUTH_NONE;
}

void freeAuthCred_(authRecord* rec)
{
    if (rec == nullptr) {
        return;
    }
    // free accepts null, and the pointer is cleared after it, so a second call on the same record
    // does no harm.
    std::free(rec->cred.data);
    rec->cred.data = nullptr;
    rec->cred.length = 0;
}

// ---------------------------------------------------------------- client side

namespace {

// uid and user name are in rec: gid, kind and (kind 3) the credential.
int finishAuth(authRecord* rec, const char* host)
{
    // The group is that of the calling process on both paths, also when getAuthUser_ was given
    // another user's name.
    rec->gid = zr::getgid();
    rec->kind = authKind_();
    rec->cred.length = 0;
    rec->cred.data = nullptr;
    rec->options = 0;
    // Only this kind runs a program; for the others the credential stays empty and the call
    // succeeds.
    if (rec->kind == AUTH_VUZOK) {
        return runVuzok(&rec->cred, host);
    }
    return 0;
}

}  // namespace

int getAuth(authRecord* rec, const char* host)
{
    if (rec == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    // The old pointer is overwritten, not freed: a record that still owns a credential must go
    // through freeAuthCred_ before it is used again.
    rec->cred.length = 0;
    rec->cred.data = nullptr;
    rec->uid = zr::getuid();
    if (getZORUser_(rec->userName, authUserNameSize) < 0) {
        rec->userName[0] = '\0';
        if (debugOn(LC_TRACE | LC_AUTH)) {
            zr_syslog(LOG_DEBUG, "%s: %s() failed. %M.", "getAuth", "getZORUser_");
        }
        zrerrno = ZRE_BADUSER;
        return -1;
    }
    return finishAuth(rec, host);
}

// Works the other way round from getAuth: the caller supplies the name in the record and the uid
// is looked up from it. On a failed look-up the uid, gid and kind are left as they were.
int getAuthUser_(authRecord* rec, const char* host)
{
    if (rec == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    rec->cred.length = 0;
    rec->cred.data = nullptr;
    // The name comes from the caller and may fill the whole array, so it is terminated before it
    // is read as a text.
    rec->userName[authUserNameSize - 1] = '\0';
    int32_t uid = -1;
    if (getOSUid_(rec->userName, &uid) < 0) {
        return -1;
    }
    rec->uid = uid;
    return finishAuth(rec, host);
}

int runVuzok(countedData* cred, const char* host)
{
    static const char fname[] = "runVuzok";
    if (cred == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    cred->length = 0;
    cred->data = nullptr;
    char path[vuzokPathSize];
    const bool havePath = vuzokPath(path, sizeof path) == 0;
    if (debugOn(LC_TRACE)) {
        zr_syslog(LOG_DEBUG, "runVuzok(): path=<%s>", path);
    }
    char cOpt[] = "-c";
    // A null host simply ends the argument list after -c.
    char* argv[4] = {path, cOpt, const_cast<char*>(host), nullptr};
    progOutput out{};
    // Without a path the test stops at havePath and no program is started.
    if (!havePath || runEClient(&out, argv) < 0) {
        if (debugOn(LC_TRACE | LC_AUTH)) {
            zr_syslog(LOG_ERR, "%s: %s(%s) failed.", fname, "runEClient", path);
        }
        zrerrno = ZRE_EAUTH;
        return -1;
    }
    // A run that succeeds but prints nothing counts as a failed authentication, so a return of 0
    // means a credential of non-zero length.
    if (out.length == 0) {
        std::free(out.data);
        if (debugOn(LC_TRACE | LC_AUTH)) {
            zr_syslog(LOG_DEBUG, "runVuzok: <%s> got no data", path);
        }
        zrerrno = ZRE_EAUTH;
        return -1;
    }
    // The collected output is already a zero-terminated heap block of its own.
    cred->data = out.data;
    // From here the block belongs to the caller's record and is released by freeAuthCred_.
    cred->length = out.length;
    if (debugOn(LC_TRACE | LC_AUTH)) {
        zr_syslog(LOG_DEBUG, "%s: received credential data from <%s>, %d bytes", fname, path, cred->length);
        zr_syslog(LOG_DEBUG, "runVuzok: <%s> got len=%d", path, cred->length);
    }
    return 0;
}

// ---------------------------------------------------------------- server side

int vuzokHeaderLine_(const authRecord* rec, const struct sockaddr* client, char* buf, int size)
{
    if (rec == nullptr || buf == nullptr || size < 1) {
        return -1;
    }
    char user[authUserNameSize];
    char name[authUserNameSize];
    // Works on a terminated copy, because the record is const and its name may fill the array
    // without a final zero.
    std::memcpy(name, rec->userName, sizeof name);
    name[sizeof name - 1] = '\0';
    const char* stripped = stripUserDomain_(name);
    std::snprintf(user, sizeof user, "%s", stripped != nullptr ? stripped : name);
    blankToBar_(user);

    char addr[128] = "";
    int port = 0;
    if (client != nullptr) {
        if (sockaddr_ntop(client, addr, sizeof addr, 0) == nullptr) {
            addr[0] = '\0';
        }
        if (client->sa_family == AF_INET) {
            // Ports are kept in network byte order in the socket address; with no client, or
            // another address family, the port stays 0.
            port = ntohs(reinterpret_cast<const sockaddr_in*>(client)->sin_port);
        } else if (client->sa_family == AF_INET6) {
            port = ntohs(reinterpret_cast<const sockaddr_in6*>(client)->sin6_port);
        }
    }
    // The sixth field is the length of the credential bytes that verifyVuzok sends straight after
    // the line. For uid 101, gid 20, user "jo doe", port 4000, 12 bytes and no variables set, the
    // line reads "101 20 jo|doe ADDR 4000 12 NULL NULL NULL NULL", with the client's address at
    // ADDR.
    const int n = std::snprintf(buf, static_cast<size_t>(size), "%d %d %s %s %d %d %s %s %s %s\n", rec->uid, rec->gid,
                                user, addr, port, rec->cred.length, envOrNull("ZOR_VUZOK_CLIENT"),
                                envOrNull("ZOR_VUZOK_SERVER"), envOrNull("ZOR_VUZOK_AUX_DATA"),
                                envOrNull("ZOR_VUZOK_AUX_STATUS"));
    // snprintf returns the length the full text needs, so n equal to size already means a cut
    // line. A cut line is refused, since it would lack its newline and perhaps whole fields.
    if (n < 0 || n >= size) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

// Returns 0 only when the child answers '1', or in the VUZOK_NO_DATA mode once a child is running;
// everything else is -1.
int verifyVuzok(authRecord* rec, const struct sockaddr* client)
{
    static const char fname[] = "verifyVuzok";
    if (debugOn(LC_TRACE)) {
        zr_syslog(LOG_DEBUG, "%s ...", "verifyVuzok/lib.vuzok");
    }
    const char* method = authMethod_();
    if (method == nullptr || std::strcmp(method, "vuzok") != 0 || rec == nullptr) {
        return -1;
    }
    const char* startMode = std::getenv("ZOR_VUZOK_STARTMODE");
    const bool noData = startMode != nullptr && std::strcmp(startMode, "VUZOK_NO_DATA") == 0;
    char line[vuzokHeaderSize] = "";
    if (!noData) {
        // A negative length would turn into a huge size_t in writeToChild. This check and the
        // building of the line come before any child is started, so a refused request sends
        // nothing.
        if (rec->cred.length < 0 || (rec->cred.length > 0 && rec->cred.data == nullptr)) {
            zr_syslog(LOG_ERR, "%s: bad credential length %d", fname, rec->cred.length);
            return -1;
        }
        if (vuzokHeaderLine_(rec, client, line, sizeof line) < 0) {
            zr_syslog(LOG_ERR, "%s: request line longer than %d bytes, refused", fname, vuzokHeaderSize - 1);
            return -1;
        }
    }
    char path[vuzokPathSize];
    if (vuzokPath(path, sizeof path) < 0) {
        zr_syslog(LOG_ERR, "%s: no path for %s in ZOR_SERVERDIR", fname, vuzokProgName);
        return -1;
    }
    // The line ends in a newline; the log shows it without.
    const int lineLen = static_cast<int>(std::strlen(line));
    char shown[vuzokHeaderSize];
    // In the VUZOK_NO_DATA mode the line is empty, and the test on lineLen keeps the precision
    // from becoming -1, which printf would take as no limit.
    std::snprintf(shown, sizeof shown, "%.*s", lineLen > 0 ? lineLen - 1 : 0, line);
    if (debugOn(LC_TRACE | LC_AUTH)) {
        zr_syslog(LOG_DEBUG, "%s: <%s> path <%s> connected=%d", fname, shown, path, vuzokChild.connected);
    }

    // A child kept from an earlier request may have ended since. Dropping it clears connected, so
    // the next block starts a new one within the same call.
    if (vuzokChild.connected && areValidPipes(&vuzokChild.proc) < 0) {
        zr_syslog(LOG_INFO, "%s: %s(%s) failed.", fname, "areValidPipes", shown);
        dropVuzokChild();
    }
    if (!vuzokChild.connected) {
        char sOpt[] = "-s";
        char* argv[3] = {path, sOpt, nullptr};
        win::HANDLE toChild = nullptr;
        win::HANDLE fromChild = nullptr;
        procEntry proc{};
        if (createPipes(argv, &toChild, &fromChild, &proc) < 0) {
            zr_syslog(LOG_ERR, "%s: %s(%s) failed. %M", fname, "createPipes", shown);
            return -1;
        }
        const int wfd = win::_open_osfhandle(reinterpret_cast<intptr_t>(toChild), 0);
        const int rfd = win::_open_osfhandle(reinterpret_cast<intptr_t>(fromChild), 0);
        FILE* w = wfd >= 0 ? win::_fdopen(wfd, "wb") : nullptr;
        FILE* r = rfd >= 0 ? win::_fdopen(rfd, "rb") : nullptr;
        if (w == nullptr || r == nullptr) {
            zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "_fdopen");
            // Each layer takes over the one below: the stream owns the descriptor, and the
            // descriptor owns the handle. So only the outermost layer reached is closed, as
            // closing two would close the same pipe twice.
            if (w != nullptr) std::fclose(w); else if (wfd >= 0) win::_close(wfd); else win::CloseHandle(toChild);
            if (r != nullptr) std::fclose(r); else if (rfd >= 0) win::_close(rfd); else win::CloseHandle(fromChild);
            int status = 0;
            // Flags 0 make this wait block; both pipes must be closed before it, so that the child
            // sees end of input and ends.
            procWaitChld_(static_cast<int>(proc.pid), &status, nullptr, 0);
            return -1;
        }
        // The shared record is filled only once both streams exist, so connected being set means
        // that both can be used.
        vuzokChild.proc = proc;
        vuzokChild.toChild = w;
        vuzokChild.fromChild = r;
        vuzokChild.connected = 1;
        if (debugOn(LC_AUTH)) {
            zr_syslog(LOG_DEBUG, "%s: vuzok server created with FD <%d>", fname, rfd);
        }
    }
    // In this mode uid and gid return descriptor numbers, not ids. The streams in vuzokChild still
    // own them, so a later drop closes them under the caller.
    if (noData) {
        // The caller talks to the child itself over these descriptors.
        rec->uid = fileno(vuzokChild.toChild);
        rec->gid = fileno(vuzokChild.fromChild);
        return 0;
    }

    int cc = writeToChild(line, lineLen);
    // After a short write the child is left in the middle of a request and would take the next
    // one's bytes as the rest of this one, so it is dropped.
    if (cc != lineLen) {
        zr_syslog(LOG_ERR, "%s: b_write_fix <%s> failed, cc=%d, i=%d: %m", fname, shown, cc, lineLen);
        dropVuzokChild();
        return -1;
    }
    if (debugOn(LC_TRACE | LC_AUTH)) {
        zr_syslog(LOG_DEBUG, "%s: b_write_fix <%s> ok, cc=%d, i=%d", fname, shown, cc, lineLen);
    }
    cc = writeToChild(rec->cred.data, rec->cred.length);
    if (cc != rec->cred.length) {
        zr_syslog(LOG_ERR, "%s: b_write_fix <%s> failed, vuzok.len=%d, cc=%d", fname, shown, rec->cred.length, cc);
        dropVuzokChild();
        return -1;
    }
    if (debugOn(LC_TRACE | LC_AUTH)) {
        zr_syslog(LOG_DEBUG, "%s: credential written, len=%d, cc=%d", fname, rec->cred.length, cc);
    }
    char answer = 0;
    // Blocks until the child writes a byte or closes its end; the latter gives 0, and the child is
    // dropped.
    const size_t got = std::fread(&answer, 1, 1, vuzokChild.fromChild);
    if (got != 1) {
        zr_syslog(LOG_ERR, "%s: b_read_fix <%s> failed, cc=%d: %m", fname, shown, static_cast<int>(got));
        dropVuzokChild();
        return -1;
    }
    if (answer == '1') {
        return 0;
    }
    zr_syslog(LOG_ERR, "%s: vuzok <%s> len=%d failed, rc=%c", fname, shown, rec->cred.length, answer);
    // A refusal is a complete exchange, so the child stays connected for the next request.
    return -1;
}

void resetVuzokChild_()
{
    const bool had = vuzokChild.connected != 0 || vuzokChild.toChild != nullptr;
    const int pid = static_cast<int>(vuzokChild.proc.pid);
    // The pipes have to be closed before the blocking wait below: a child still waiting for input
    // would not end.
    dropVuzokChild();
    if (had && pid != 0) {
        int status = 0;
        procWaitChld_(pid, &status, nullptr, 0);
    }
    // Clears the process entry as well, which dropVuzokChild leaves in place; the next verifyVuzok
    // then starts a new child.
    vuzokChild = vuzokChildRec{};
}
