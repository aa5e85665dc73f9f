// Control-pipe servers, their requests and the client.
#include "nt/ctlpipe.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>
#include "base/log/debug.h"
#include "base/log/syslog.h"
#include "nt/jobctl.h"
#include "nt/ntlib.h"
#include "nt/procman.h"
#include "nt/procwait.h"
#include "win/filehandle.h"
#include "win/lasterror.h"
#include "win/namedpipe.h"
#include "win/pipe.h"
#include "win/privilege.h"
#include "win/process.h"
#include "win/system.h"

namespace {

// Carries short text requests over message-mode named pipes and acts on them. sigCntlPipeCreate_
// makes a non-blocking server pipe, which has to be polled with sigCntlPipeChk; that call hands a
// connected client to sigCntlServe, which parses the request and signals the job or this process.
// sigCntlRequest_ is the client end and takes a reply that echoes its own request number as
// success. A usage request continues after that reply with an acknowledgement and a binary record,
// built by jobCntlUsage and checked by decodeUsageMessage_. Signal handlers come from the shared
// procSigTable, read under procTableLock.
bool trace() { return (zrDebugClass & LC_TRACE) != 0; }

// Any other kind value makes sigCntlServe treat the pipe as a job pipe.
constexpr int kindProcess = 1;
constexpr win::DWORD busyWaitTotalMs = 30000;  // a busy pipe is waited for at most this long in all
constexpr int32_t maxUsageCount = 1 << 20;     // processes or groups a usage record may list

// Filled by createProcCntlPipe_ before it creates the pipe, then read by sigCntlServe for the
// caller check.
char procPipeUser[jobUserNameSize];  // the process pipe's allowed user

// Sends one text message with its NUL; false when the write failed.
bool sendText(win::HANDLE pipe, const char* text)
{
    win::DWORD n = 0;
    return win::WriteFile(pipe, text, static_cast<win::DWORD>(std::strlen(text) + 1), &n, nullptr) != 0;
}

// The reply is two decimal numbers, the SIGCNTL_REPLY marker and the status; sigCntlRequest_
// rejects a reply without that marker.
bool sendReply(win::HANDLE pipe, int status)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d %d", SIGCNTL_REPLY, status);
    return sendText(pipe, text);
}

// Reads one message of at most 64 bytes as a NUL-ended text: its length, or -1.
int readText(win::HANDLE pipe, char* buf)
{
    // The buffer needs sigCntlMsgSize + 1 bytes, because a message of full size still gets a NUL
    // behind it. A longer message makes ReadFile fail with ERROR_MORE_DATA, so it counts as -1 and
    // is not cut short.
    win::DWORD n = 0;
    if (!win::ReadFile(pipe, buf, sigCntlMsgSize, &n, nullptr) || n == 0)
        return -1;
    buf[n < static_cast<win::DWORD>(sigCntlMsgSize) ? n : sigCntlMsgSize] = '\0';
    return static_cast<int>(n);
}

// Puts the value together byte by byte, so neither host byte order nor alignment matters: 58 00 00
// 00 (hex) gives 88. The casts to unsigned char stop bytes from 0x80 up from being sign-extended
// into the higher bytes, and the memcpy keeps the bit pattern, so FF FF FF FF gives -1.
int32_t readLe32(const char* p)
{
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(p[0])) |
                 static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
                 static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(p[3])) << 24;
    int32_t s;
    std::memcpy(&s, &v, 4);
    return s;
}

// The signal handler of a process-pipe request, in its own thread.
int runSignalHandler(int sig)
{
    // The handler is looked up again here, so a change made after sigCntlServe started the thread
    // still counts. The lock is released before the call, so a long-running handler does not hold
    // up other users of the table.
    procSigHandler h;
    enterCritSec_(&procTableLock);
    h = procSigTable[sig];
    leaveCritSec_(&procTableLock);
    if (h != procSigDefault && h != procSigIgnore)
        h(sig);
    return 0;
}

// Adds a process's usage (whole numbers) to the record; false when it cannot be read.
bool addProcessUsage(win::HANDLE h, jRusage* ru)
{
    zrRusage u;
    initZrRusage(&u);
    if (getExitProcInfo(h, nullptr, &u) != 0)
        return false;
    // Negative values count as 0 and fractions are dropped before adding.
    auto whole = [](double v) { return v > 0 ? static_cast<int64_t>(v) : 0; };
    auto add = [&](int32_t& field, double v) {
        // The sum is made in 64 bits and held at INT32_MAX: 2147483000 plus 1000 stores 2147483647
        // and does not wrap to a negative number.
        const int64_t s = static_cast<int64_t>(field) + whole(v);
        field = s > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s);
    };
    add(ru->stime, u.val[ZRU_STIME]);
    add(ru->utime, u.val[ZRU_UTIME]);
    add(ru->mem, u.val[ZRU_MAXRSS]);
    add(ru->swap, u.val[ZRU_NSWAP]);
    return true;
}

} // namespace

// PIPE_NOWAIT lets ConnectNamedPipe return at once, which the polling in sigCntlPipeChk depends
// on. A failure is logged and returned as null, not INVALID_HANDLE_VALUE, because null is what
// sigCntlPipeChk tests for.
win::HANDLE sigCntlPipeCreate_(const char* name)
{
    win::SECURITY_ATTRIBUTES sa = {sizeof(win::SECURITY_ATTRIBUTES), nullptr, win::FALSE_};  // null DACL
    win::HANDLE h = win::CreateNamedPipeA(name, win::PIPE_ACCESS_DUPLEX,
                                          win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE | win::PIPE_NOWAIT,
                                          win::PIPE_UNLIMITED_INSTANCES, 64, 64, 30000, &sa);
    if (h == win::INVALID_HANDLE_VALUE) {
        zr_syslog(LOG_ERR, "%s: CreateNamedPipe(%s) failed: %N", "sigCntlPipeCreate_", name);
        return nullptr;
    }
    return h;
}

// One poll of the server pipe, serving at most one client. Returns the positive result or the -1
// of sigCntlServe, and 0 for everything else, including a null pipe and no client.
int sigCntlPipeChk(win::HANDLE pipe, int kind)
{
    if (pipe == nullptr)
        return 0;
    // On a non-blocking pipe, success means that the pipe has just started to listen, not that a
    // client is there. A waiting client shows up as the error ERROR_PIPE_CONNECTED on a later
    // call.
    if (win::ConnectNamedPipe(pipe, nullptr))
        return 0;
    const win::DWORD err = win::GetLastError();
    if (err == win::ERROR_PIPE_CONNECTED) {
        if (trace())
            zr_syslog(LOG_DEBUG3, "sigCntlPipeChk: Pipe connected");
        // Blocking mode for the length of the exchange, so that reads wait for the client's
        // message. Non-blocking mode must come back afterwards, or the next poll would hang in
        // ConnectNamedPipe.
        win::DWORD mode = win::PIPE_READMODE_MESSAGE | win::PIPE_WAIT;
        win::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
        const int rc = sigCntlServe(pipe, kind);
        mode = win::PIPE_READMODE_MESSAGE | win::PIPE_NOWAIT;
        win::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
        win::DisconnectNamedPipe(pipe);
        if (trace())
            zr_syslog(LOG_DEBUG3, "sigCntlPipeChk: Pipe disconnected");
        return rc > 0 || rc == -1 ? rc : 0;
    }
    // The client has closed its end without being served, as a request with op 0 can do. Until the
    // pipe is disconnected it cannot take another client.
    if (err == win::ERROR_NO_DATA)
        win::DisconnectNamedPipe(pipe);
    return 0;
}

// Returns 0 when the client's user is one of the two names, 1 when it is neither, and -1 when the
// user could not be determined. A null name matches nobody, and the comparison is case-sensitive.
// A message must have been read from the pipe before this call, since Windows refuses to
// impersonate a pipe client earlier.
int sigCntlCheckUser_(win::HANDLE pipe, const char* name1, const char* name2)
{
    if (!win::ImpersonateNamedPipeClient(pipe))
        return -1;
    char user[512];
    win::DWORD size = sizeof user;
    // While the thread impersonates the client, GetUserNameA gives the client's user name. Both
    // ways out of this step go through RevertToSelf, so that the thread does not keep working
    // under the client's identity.
    if (!win::GetUserNameA(user, &size)) {
        win::RevertToSelf();
        return -1;
    }
    if (!win::RevertToSelf())
        return -1;
    return (name1 != nullptr && std::strcmp(user, name1) == 0) || (name2 != nullptr && std::strcmp(user, name2) == 0)
               ? 0
               : 1;
}

// Reads one request, carries it out and replies. Returns 0 for a request that was handled, refused
// or not supported, -1 for a failure, and otherwise the result of the job function that was
// called.
int sigCntlServe(win::HANDLE pipe, int kind)
{
    static const char fname[] = "sigCntlServe";
    char msg[sigCntlMsgSize + 1];
    if (readText(pipe, msg) < 0) {
        sendReply(pipe, SIGCNTL_FAILED);
        return -1;
    }
    int first = 0, op = 0, arg = 0, spare = 0;
    bool except = false;
    // The four-number form is tried first. A SIGCNTL_REQ message with a fourth number falls
    // through to the second scan, which ignores the extra number, while a SIGCNTL_REQ_EXCEPT
    // message with just three is unsupported.
    if (std::sscanf(msg, "%d %d %d %d", &first, &op, &arg, &spare) == 4 && first == SIGCNTL_REQ_EXCEPT) {
        except = true;
    } else if (std::sscanf(msg, "%d %d %d", &first, &op, &arg) != 3 || first != SIGCNTL_REQ) {
        sendReply(pipe, SIGCNTL_UNSUPPORTED);
        return 0;
    }
    // The spared process id has a meaning for a kill and for no other operation.
    if (except && op != zrSIGKILL) {
        sendReply(pipe, SIGCNTL_FAILED);
        return 0;
    }
    if (trace())
        zr_syslog(LOG_DEBUG3, "%s: Handle request %d", fname, op);
    const bool jobPipe = kind != kindProcess;
    const char* name1 = jobPipe ? jobAllowedUser_(1) : procPipeUser;
    const char* name2 = jobPipe ? jobAllowedUser_(2) : procPipeUser;
    // The caller's check: 0 allowed; otherwise the reply is sent here.
    int denied = 0;
    auto check = [&]() {
        const int c = sigCntlCheckUser_(pipe, name1, name2);
        if (c == 1) {
            zr_syslog(LOG_DEBUG, "%s: Request denied", fname);
            sendReply(pipe, SIGCNTL_DENIED);
            denied = 1;
        } else if (c < 0) {
            sendReply(pipe, SIGCNTL_FAILED);
            denied = -1;
        }
        return c == 0;
    };
    int result = 0;
    if (jobPipe) {
        // A stop of a stopped job, like a continue of a running one below, leaves the job alone;
        // the client gets SIGCNTL_ALREADY as its result.
        if (op == zrSIGSTOP && jobStateNow_() == JOB_STOPPED) {
            sendReply(pipe, SIGCNTL_ALREADY);
            return 0;
        }
        if (op == zrSIGCONT && jobStateNow_() == JOB_RUNNING) {
            sendReply(pipe, SIGCNTL_ALREADY);
            return 0;
        }
        if (op == SIGCNTL_USAGE) {
            result = jobCntlUsage(pipe, msg);
        } else {
            // The check has already sent the reply. A refused user counts as a handled request
            // (0), a check that could not be made as a failure (-1).
            if (!check())
                return denied < 0 ? -1 : 0;
            if (op == zrSIGSTOP)
                result = jobCntlStop();
            else if (op == zrSIGCONT)
                result = jobCntlCont();
            else if (op == zrSIGKILL)
                result = except ? jobCntlKillExcept(spare) : jobCntlKill(arg);
            else
                result = jobCntlSig(op);
        }
    } else {
        // The range test also guards the index into procSigTable further down, so it has to stay
        // ahead of that lookup.
        if (op == zrSIGSTOP || op == zrSIGCONT || op == SIGCNTL_USAGE || op < 1 || op > 31) {
            if (op == zrSIGSTOP || op == zrSIGCONT)
                zr_syslog(LOG_DEBUG, "%s: Signal %d of a process is not supported now", fname, op);
            sendReply(pipe, SIGCNTL_UNSUPPORTED);
            return 0;
        }
        if (!check())
            return denied < 0 ? -1 : 0;
        if (op == zrSIGKILL) {
            if (trace())
                zr_syslog(LOG_DEBUG, "%s: This process is killed", fname);
            // The reply has to go out first, because ExitProcess does not return.
            sendReply(pipe, zrSIGKILL);
            win::ExitProcess(0x1000007);
        }
        procSigHandler h;
        enterCritSec_(&procTableLock);
        h = procSigTable[op];
        leaveCritSec_(&procTableLock);
        // With a default or ignored handler no thread is started, and the request still succeeds.
        // A real handler runs in its own thread, so the reply does not wait for it to finish.
        if (h != procSigDefault && h != procSigIgnore &&
            thrdSpawn_(runSignalHandler, 4096, op) == win::INVALID_HANDLE_VALUE)
            result = -1;
    }
    if (result == 4)
        return 0;  // the usage exchange has sent its own messages
    // Success echoes the request number, which is what sigCntlRequest_ compares: a request for
    // signal 15 answered with status 15 gives its caller 0.
    const int status = result == -1 ? SIGCNTL_FAILED : result == 1 ? SIGCNTL_JOB_GONE : op;
    sendReply(pipe, status);
    return result;
}

// Server side of the usage exchange: reply, wait for the acknowledgement, then send length and
// record. Returns 4 on success, which tells sigCntlServe to send no further reply, and -1 on
// failure. The acknowledgement is read into msg, so that buffer must hold sigCntlMsgSize + 1
// bytes, and the request text in it is lost.
int jobCntlUsage(win::HANDLE pipe, char* msg)
{
    static const char fname[] = "jobCntlUsage";
    if (trace())
        zr_syslog(LOG_DEBUG, "%s: entering...", fname);
    if (!sendReply(pipe, SIGCNTL_USAGE)) {
        zr_syslog(LOG_ERR, "%s: WriteFile() failed: %M", fname);
        return -1;
    }
    // This first call just gets the count for sizing the arrays; the second one, below, fills
    // them. The process handles are used here but not closed.
    const int listed = jobListedProcesses_(nullptr, nullptr, 0);
    std::vector<win::DWORD> pids;
    std::vector<win::HANDLE> handles;
    jRusage ru;
    std::memset(&ru, 0, sizeof ru);
    try {
        pids.resize(static_cast<size_t>(listed));
        handles.resize(static_cast<size_t>(listed));
    } catch (const std::bad_alloc&) {
        zr_syslog(LOG_ERR, "%s: malloc failed:%d", fname, ENOMEM);
        return -1;
    }
    jobListedProcesses_(pids.data(), handles.data(), listed);
    const zrRusage usage = jobUsageNow_();
    // The times start from the job's own totals, and addProcessUsage then adds those of the
    // processes. Memory and swap start from 0.
    ru.stime = static_cast<int32_t>(usage.val[ZRU_STIME] > 0 ? usage.val[ZRU_STIME] : 0);
    ru.utime = static_cast<int32_t>(usage.val[ZRU_UTIME] > 0 ? usage.val[ZRU_UTIME] : 0);
    // The extra process is the one whose id jobIdNow_ gives. It takes entry 0, so listed process i
    // lands in entry i + 1.
    ru.npids = listed + 1;
    ru.nthreads = jobListedThreadCount_() + 1;
    ru.npgids = 1;
    const int32_t id = jobIdNow_();
    std::vector<pidInfo> infos;
    int32_t groups[1] = {id};
    try {
        infos.resize(static_cast<size_t>(ru.npids));
    } catch (const std::bad_alloc&) {
        zr_syslog(LOG_ERR, "%s: malloc failed:%d", fname, ENOMEM);
        return -1;
    }
    for (int i = 0; i < ru.npids; ++i) {
        infos[static_cast<size_t>(i)].pid = i == 0 ? id : static_cast<int32_t>(pids[static_cast<size_t>(i - 1)]);
        infos[static_cast<size_t>(i)].pgid = id;
    }
    ru.pidInfo = infos.data();
    ru.pgid = groups;
    win::HANDLE self = win::OpenProcess(win::PROCESS_QUERY_INFORMATION, win::FALSE_, static_cast<win::DWORD>(id));
    if (self == nullptr) {
        zr_syslog(LOG_ERR, "%s: OpenProcess(%d) failed: %d", fname, id, static_cast<int>(win::GetLastError()));
        return -1;
    }
    // Usage that cannot be read is logged and left out of the sums; the record is still sent.
    if (!addProcessUsage(self, &ru))
        zr_syslog(LOG_ERR, "%s: getExitProcInfo failed pid=%d: %d\n", fname, id, static_cast<int>(win::GetLastError()));
    win::CloseHandle(self);
    for (int i = 0; i < listed; ++i)
        if (!addProcessUsage(handles[static_cast<size_t>(i)], &ru))
            zr_syslog(LOG_ERR, "%s: getExitProcInfo failed numProc=%d\n", fname, i);
    // Waits for the client's acknowledgement. Its text is not examined; any readable message will
    // do.
    if (readText(pipe, msg) < 0) {
        zr_syslog(LOG_ERR, "%s: ReadFile failed: %M", fname);
        return -1;
    }
    // Must agree with the sum in decodeUsageMessage_. Two listed processes give 3 entries and 1
    // group: 36 + 48 + 4 = 88 bytes, sent as 92 with the length word.
    const int32_t len = 36 + 16 * ru.npids + 4 * ru.npgids;
    std::vector<char> out;
    try {
        out.assign(static_cast<size_t>(len) + 4, '\0');
    } catch (const std::bad_alloc&) {
        zr_syslog(LOG_ERR, "%s: malloc failed:%d", fname, ENOMEM);
        return -1;
    }
    // Length and record leave in a single write, hence as one pipe message. The client counts on
    // this: after reading the 4 length bytes it expects more data of the same message.
    const uint32_t ulen = static_cast<uint32_t>(len);
    for (int i = 0; i < 4; ++i)
        out[static_cast<size_t>(i)] = static_cast<char>((ulen >> (8 * i)) & 0xFF);
    setJRusageToBuf(&ru, out.data() + 4, len);
    if (trace())
        zr_syslog(LOG_DEBUG, "msg size=%d", len);
    win::DWORD n = 0;
    if (!win::WriteFile(pipe, out.data(), static_cast<win::DWORD>(out.size()), &n, nullptr) || n != out.size()) {
        zr_syslog(LOG_ERR, "%s: WriteFile failed to send rusage: %d", fname, static_cast<int>(win::GetLastError()));
        return -1;
    }
    if (trace())
        zr_syslog(LOG_DEBUG, "%s: jobCntlUsage successful", fname);
    return 4;
}

// Checks the counts inside a received record before setBufToJRusage uses them. Returns 0, or -1
// for a record that does not add up. The smallest valid length, 36, is a record with no processes
// and no groups.
int decodeUsageMessage_(int32_t len, const char* record, int size, jRusage* ru)
{
    if (len < 36 || size != len || record == nullptr)
        return -1;
    // The process count is at offset 16, and the group count follows 8 bytes per process after
    // offset 20. Limiting npids by the length first keeps the second read inside the record. For
    // 88 bytes and 3 processes, 3 is within (88 - 28) / 8 = 7, and the group count is read at
    // offset 44.
    const int32_t npids = readLe32(record + 16);
    if (npids < 0 || npids > maxUsageCount || npids > (len - 28) / 8)
        return -1;
    const int32_t npgids = readLe32(record + 20 + 8 * npids);
    if (npgids < 0 || npgids > maxUsageCount || npgids > (len - 28 - 8 * npids) / 4)
        return -1;
    // The counts must account for the length exactly, so spare bytes are refused as well as
    // missing ones.
    if (static_cast<int64_t>(len) != 36 + 16 * static_cast<int64_t>(npids) + 4 * static_cast<int64_t>(npgids))
        return -1;
    return setBufToJRusage(record, size, ru) == 0 ? 0 : -1;
}

// Sends one request and waits for its outcome. Returns 0 on success, -1 when the pipe could not be
// opened, and otherwise SIGCNTL_FAILED, SIGCNTL_UNSUPPORTED or the status the server sent. The
// usage record goes into ru, which must not be null for that operation. A null host means the
// local machine.
int sigCntlRequest_(const char* host, int id, int sparePid, int op, jRusage* ru, int arg, int options)
{
    static const char fname[] = "sigCntlRequest_";
    if (op == SIGCNTL_USAGE && ru == nullptr)
        return SIGCNTL_UNSUPPORTED;
    const char* part = (options & SIGCNTL_JOB_PIPE) != 0 ? "ZORJobCntl" : "ZORPTCntl";
    char name[600];
    if (host != nullptr)
        std::snprintf(name, sizeof name, "\\\\%s\\pipe\\%s.%d", host, part, id);
    else
        std::snprintf(name, sizeof name, "\\\\.\\pipe\\%s.%d", part, id);
    const auto start = std::chrono::steady_clock::now();
    win::DWORD wait = 1000;
    win::HANDLE pipe;
    for (;;) {
        pipe = win::CreateFileA(name, win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr, win::OPEN_EXISTING, 0,
                                nullptr);
        if (pipe != win::INVALID_HANDLE_VALUE)
            break;
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start).count();
        // Only a busy pipe is worth another try; any other error, such as a missing pipe, ends the
        // request at once.
        if (win::GetLastError() != win::ERROR_PIPE_BUSY || spent >= busyWaitTotalMs) {
            if (trace())
                zr_syslog(LOG_DEBUG,
                          "%s: Can't open pipe <%s>: %N or the file was deleted when corresponding job<PID = %d> was "
                          "killed",
                          fname, name, id);
            return -1;
        }
        // Here spent is below the total, so left is at least 1. That matters because
        // WaitNamedPipeA takes 0 as the server's default timeout. With 29400 ms spent, the wait is
        // cut from 1000 to 600 ms.
        const win::DWORD left = busyWaitTotalMs - static_cast<win::DWORD>(spent);
        // A successful wait does not reserve the pipe. Another client may take it first, so the
        // loop goes back to CreateFileA either way.
        if (!win::WaitNamedPipeA(name, wait < left ? wait : left))
            ++wait;
    }
    // Closes the pipe on every return below.
    struct pipeGuard {
        win::HANDLE h;
        ~pipeGuard() { win::CloseHandle(h); }
    } guard{pipe};
    // Operation 0 just tests whether the pipe can be opened; nothing is sent.
    if (op == 0)
        return 0;
    // A client handle starts in byte mode. Message mode makes each read stop at a message end and
    // report ERROR_MORE_DATA for a partly read message, which the usage reads below rely on.
    win::DWORD mode = win::PIPE_READMODE_MESSAGE;
    if (!win::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
        if (trace())
            zr_syslog(LOG_DEBUG, "%s: SetNamePipeHandleState(%s) failed: %N", fname, name);
        return SIGCNTL_FAILED;
    }
    char text[sigCntlMsgSize];
    // Four numbers of up to 11 characters, three blanks and the NUL make at most 48 bytes, so the
    // text is not cut. A sparePid of 0 selects the plain form.
    if (sparePid != 0)
        std::snprintf(text, sizeof text, "%d %d %d %d", SIGCNTL_REQ_EXCEPT, op, arg, sparePid);
    else
        std::snprintf(text, sizeof text, "%d %d %d", SIGCNTL_REQ, op, arg);
    if (!sendText(pipe, text)) {
        zr_syslog(LOG_ERR, "%s: WriteFile(%s, %s) failed: %N", fname, name, text);
        return SIGCNTL_FAILED;
    }
    char reply[sigCntlMsgSize + 1];
    if (readText(pipe, reply) < 0) {
        zr_syslog(LOG_ERR, "%s: ReadFile(%s) failed: %N", fname, name);
        return SIGCNTL_FAILED;
    }
    int first = 0, status = 0;
    if (std::sscanf(reply, "%d %d", &first, &status) != 2 || first != SIGCNTL_REPLY)
        return SIGCNTL_FAILED;
    // A status other than the echoed operation is the server's reason for not carrying it out, and
    // goes to the caller as it is.
    if (status != op)
        return status;
    if (op != SIGCNTL_USAGE)
        return 0;
    char ack[32];
    std::snprintf(ack, sizeof ack, "%d %d", SIGCNTL_REPLY, SIGCNTL_USAGE_ACK);
    if (!sendText(pipe, ack)) {
        zr_syslog(LOG_ERR, "%s: WriteFile ask JRusage failed: %d", fname, static_cast<int>(win::GetLastError()));
        return SIGCNTL_FAILED;
    }
    // The length word first; the record is the rest of the same message and is
    // taken as it arrives, never allocated from the announced length.
    char lenBytes[4];
    win::DWORD n = 0;
    const win::BOOL whole = win::ReadFile(pipe, lenBytes, 4, &n, nullptr);
    const int32_t len = n == 4 ? readLe32(lenBytes) : 0;
    // The good case is a read that fails with ERROR_MORE_DATA after exactly 4 bytes. A read that
    // succeeds means the message ended there and has no record behind the length.
    if ((whole == 0 && win::GetLastError() != win::ERROR_MORE_DATA) || n != 4 || whole != 0 || len <= 0) {
        zr_syslog(LOG_ERR, "%s: ReadFile() reading msg size: %d, err=%d", fname, len,
                  static_cast<int>(win::GetLastError()));
        return SIGCNTL_FAILED;
    }
    std::vector<char> record;
    char chunk[4096];
    for (;;) {
        const win::BOOL done = win::ReadFile(pipe, chunk, sizeof chunk, &n, nullptr);
        if (!done && win::GetLastError() != win::ERROR_MORE_DATA) {
            zr_syslog(LOG_ERR, "%s: ReadFile JRusage failed: %d", fname, static_cast<int>(win::GetLastError()));
            return SIGCNTL_FAILED;
        }
        // Tested before each insert, so the record cannot grow past the announced length however
        // much arrives.
        if (record.size() + n > static_cast<size_t>(len)) {
            zr_syslog(LOG_ERR, "%s: ReadFile() reading msg size: %d, err=%d", fname, len, 0);
            return SIGCNTL_FAILED;
        }
        try {
            record.insert(record.end(), chunk, chunk + n);
        } catch (const std::bad_alloc&) {
            zr_syslog(LOG_ERR, "%s: malloc failed to allocate msg buffer, err=%d", fname, ENOMEM);
            return SIGCNTL_FAILED;
        }
        if (done)
            break;
    }
    // The message ended early: fewer bytes came than the length word announced.
    if (record.size() != static_cast<size_t>(len)) {
        zr_syslog(LOG_ERR, "%s: ReadFile JRusage failed: %d", fname, static_cast<int>(record.size()));
        return SIGCNTL_FAILED;
    }
    if (decodeUsageMessage_(len, record.data(), static_cast<int>(record.size()), ru) != 0)
        return SIGCNTL_FAILED;
    return 0;
}

// Creates the pipe through which this process can be signalled, and makes the current user the one
// allowed to use it. The name must match the one sigCntlRequest_ builds without SIGCNTL_JOB_PIPE.
// Returns null on failure; the handle goes to the caller and is not stored in procCntlPipe here.
win::HANDLE createProcCntlPipe_()
{
    char user[jobUserNameSize];
    win::DWORD size = sizeof user;
    if (!win::GetUserNameA(user, &size))
        return nullptr;
    std::snprintf(procPipeUser, sizeof procPipeUser, "%s", user);
    char name[128];
    std::snprintf(name, sizeof name, "\\\\.\\pipe\\%s.%d", "ZORPTCntl", static_cast<int>(win::GetCurrentProcessId()));
    return sigCntlPipeCreate_(name);
}

// Polls the procCntlPipe global and gives 0 while that is null. The kind must be 1 for the rules
// of a process pipe to apply.
int serveProcCntlPipe_(int kind) { return sigCntlPipeChk(procCntlPipe, kind); }
