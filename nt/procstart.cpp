// Process start, handle inheritance and the popen-like pair.
#include "nt/procstart.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/env.h"
#include "base/util/mbtext.h"
#include "nt/jobctl.h"
#include "nt/ntlib.h"
#include "nt/usercontext.h"
#include "win/lasterror.h"
#include "win/widechar.h"
#include "win/privilege.h"
#include "win/process.h"
#include "win/security.h"
#include "win/thread.h"
#include "win/sync.h"
#include "win/types.h"

namespace {

const procStartHooks defaultHooks = {startJobThread_, nullptr, nullptr, nullptr};
procStartHooks hooks = defaultHooks;

bool trace() { return (zrDebugClass & LC_TRACE) != 0; }

// An argument that the runtime's rules would change needs quoting.
bool needsQuotes(const char* a)
{
    if (*a == '\0')
        return true;
    for (; *a != '\0'; ++a)
        if (*a == ' ' || *a == '\t' || *a == '\n' || *a == '\v' || *a == '"')
            return true;
    return false;
}

// Appends an argument quoted so that the runtime's rules give it back: inside
// the quotes each run of backslashes before a quote (or before the closing
// quote) is doubled, and each quote is escaped with one backslash.
void appendQuoted(std::string& out, const char* a)
{
    if (!needsQuotes(a)) {
        out += a;
        return;
    }
    out += '"';
    for (const char* p = a;; ++p) {
        size_t n = 0;
        while (*p == '\\') {
            ++n;
            ++p;
        }
        if (*p == '\0') {
            out.append(2 * n, '\\');
            break;
        }
        if (*p == '"') {
            out.append(2 * n + 1, '\\');
            out += '"';
        } else {
            out.append(n, '\\');
            out += *p;
        }
    }
    out += '"';
}

// Whether the command line can carry the program name unchanged. The splitter
// reads the name without escapes, up to a blank or between two double quotes,
// so a name holding a double quote has no form there: it would end at the
// quote, and the start would run another file (the part before the quote). The
// splitter looks at bytes, so this does too.
bool programNameFits(const char* prog)
{
    return std::strchr(prog, '"') == nullptr;
}

// The command line; throws std::bad_alloc. The program name must fit (programNameFits).
std::string buildCmdLine(char* const* argv)
{
    std::string cmd;
    const char* prog = argv[0];
    // The program name has no escapes: it is quoted when it holds a blank or a
    // tab, or is empty.
    if (mbStrchr_(prog, ' ') != nullptr || std::strchr(prog, '\t') != nullptr || *prog == '\0') {
        cmd += '"';
        cmd += prog;
        cmd += '"';
    } else {
        cmd += prog;
    }
    for (int i = 1; argv[i] != nullptr; ++i) {
        cmd += ' ';
        appendQuoted(cmd, argv[i]);
    }
    return cmd;
}

// Puts the redirected standard handles back.
struct stdHandleSwap {
    bool saved[3] = {false, false, false};
    win::HANDLE old[3] = {nullptr, nullptr, nullptr};
    static win::DWORD which(int i)
    {
        return i == 0 ? win::STD_INPUT_HANDLE : i == 1 ? win::STD_OUTPUT_HANDLE : win::STD_ERROR_HANDLE;
    }
    bool any() const { return saved[0] || saved[1] || saved[2]; }
    // Puts every saved handle back; false when one cannot be put back.
    bool restore()
    {
        bool ok = true;
        for (int i = 0; i < 3; ++i) {
            if (saved[i] && !win::SetStdHandle(which(i), old[i]))
                ok = false;
            saved[i] = false;
        }
        return ok;
    }
    ~stdHandleSwap() { restore(); }
};

} // namespace

void setProcStartHooks_(const procStartHooks* h)
{
    hooks = h == nullptr ? defaultHooks : *h;
}

const procStartHooks* currentProcStartHooks_() { return &hooks; }

void releaseJobStartRecord_(jobStartRecord* rec)
{
    if (rec == nullptr || __atomic_sub_fetch(&rec->holders, 1, __ATOMIC_ACQ_REL) > 0)
        return;
    // A token the job did not take over (the start failed) is the record's to close.
    if (rec->userToken != nullptr)
        win::CloseHandle(rec->userToken);
    std::free(rec->cmdLine);
    std::free(rec->envBlock);
    std::free(rec->cwd);
    std::free(rec);
}

char* procBuildCmdLine_(char* const* argv)
{
    if (argv == nullptr || argv[0] == nullptr || !programNameFits(argv[0]))
        return nullptr;
    try {
        std::string cmd = buildCmdLine(argv);
        char* out = static_cast<char*>(std::malloc(cmd.size() + 1));
        if (out != nullptr)
            std::memcpy(out, cmd.c_str(), cmd.size() + 1);
        return out;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

// The steps of procStart_. Each returns 0 or the error number procStart_ returns,
// and like procStart_ leaves zrerrno alone; messages name procStart_.
const char startName[] = "procStart_";

// What one step of procStart_ hands to the next.
struct startState {
    std::unique_ptr<char[]> cmdLine;  // our own copy: CreateProcessA may write into it
    std::string envBlock;             // empty: the child gets the caller's environment
    win::BOOL inherit = win::TRUE_;
    win::DWORD flags = 0;
    win::STARTUPINFOA si;
    win::PROCESS_INFORMATION pi;
    const char* cwd = nullptr;
    void* envArg() { return envBlock.empty() ? nullptr : envBlock.data(); }
};

// Builds the command line and the NUL-separated, NUL-ended environment block: 0 or 23.
int buildStartBuffers(char* const* argv, char* const* env, startState& st)
{
    std::string cmd;
    try {
        cmd = buildCmdLine(argv);
        if (env != nullptr) {
            for (int i = 0; env[i] != nullptr; ++i) {
                st.envBlock += env[i];
                st.envBlock += '\0';
            }
            if (!st.envBlock.empty())
                st.envBlock += '\0';
        }
    } catch (const std::bad_alloc&) {
        return ZRE_NO_MEM;
    }
    st.cmdLine.reset(new (std::nothrow) char[cmd.size() + 1]);
    if (!st.cmdLine)
        return ZRE_NO_MEM;
    std::memcpy(st.cmdLine.get(), cmd.c_str(), cmd.size() + 1);
    return 0;
}

// The creation flags that the options ask for.
win::DWORD creationFlags(int options)
{
    win::DWORD flags = 0;
    if ((options & PROC_NEW_GROUP) != 0) flags |= win::CREATE_NEW_PROCESS_GROUP;
    if ((options & PROC_NEW_CONSOLE) != 0) flags |= win::CREATE_NEW_CONSOLE;
    if ((options & PROC_DEBUG) != 0) flags |= win::DEBUG_PROCESS;
    if ((options & PROC_SUSPENDED) != 0) flags |= win::CREATE_SUSPENDED;
    if ((options & PROC_DETACHED) != 0) flags |= win::DETACHED_PROCESS;
    if ((options & PROC_NO_WINDOW) != 0) flags |= win::CREATE_NO_WINDOW;
    if ((options & PROC_BREAKAWAY) != 0) flags |= win::CREATE_BREAKAWAY_FROM_JOB;
    return flags;
}

// Adds the caller's own priority class to the creation flags: 0 or 86.
int addCallerPriorityClass(win::DWORD& flags)
{
    win::DWORD cls = win::GetPriorityClass(win::GetCurrentProcess());
    if (cls == 0) {
        zr_syslog(LOG_ERR, "%s: GetPriorityClass failed: %N", startName);
        return ZRE_MISC_SYS;
    }
    flags |= cls;
    return 0;
}

// Without an options record: the caller's class, no working directory: 0, 86 or 75.
int startSimple(startState& st)
{
    int rc = addCallerPriorityClass(st.flags);
    if (rc != 0)
        return rc;
    if (trace())
        zr_syslog(LOG_DEBUG2, "procStart_: simple case: before creating process cmd=%s", st.cmdLine.get());
    if (!win::CreateProcessA(nullptr, st.cmdLine.get(), nullptr, nullptr, st.inherit, st.flags, st.envArg(), nullptr,
                             &st.si, &st.pi))
        return ZRE_FORK;
    return 0;
}

// Installs the redirected standard handles for the child until `swap` puts them back: 0 or 86.
int redirectStdHandles(const procStartInfo* info, win::STARTUPINFOA& si, stdHandleSwap& swap)
{
    for (int e = 0; e < info->numRedir; ++e) {
        if ((info->redirFlags[e] & (PROC_REDIR_STDIN | PROC_REDIR_STDOUT | PROC_REDIR_STDERR)) == 0)
            continue;
        if ((si.dwFlags & win::STARTF_USESTDHANDLES) == 0) {
            si.dwFlags |= win::STARTF_USESTDHANDLES;
            si.hStdInput = win::GetStdHandle(win::STD_INPUT_HANDLE);
            si.hStdOutput = win::GetStdHandle(win::STD_OUTPUT_HANDLE);
            si.hStdError = win::GetStdHandle(win::STD_ERROR_HANDLE);
        }
    }
    static const char* const stdNames[3] = {"STD_INPUT_HANDLE", "STD_OUTPUT_HANDLE", "STD_ERROR_HANDLE"};
    win::HANDLE* slots[3] = {&si.hStdInput, &si.hStdOutput, &si.hStdError};
    for (int s = 0; s < 3; ++s) {
        for (int e = 0; e < info->numRedir; ++e) {
            if ((info->redirFlags[e] & (1 << s)) == 0)
                continue;
            win::HANDLE h = info->redirHandles[e];
            swap.old[s] = win::GetStdHandle(stdHandleSwap::which(s));
            swap.saved[s] = true;
            *slots[s] = h;
            if (!win::SetStdHandle(stdHandleSwap::which(s), h)) {
                zr_syslog(LOG_ERR, "%s: SetStdHandle(%s, %d) failed: %N", startName, stdNames[s],
                          static_cast<int>(reinterpret_cast<intptr_t>(h)));
                return ZRE_MISC_SYS;
            }
            break;
        }
    }
    return 0;
}

// Has the job-control thread start the job and takes its root process: 0, 23, 86, 48 or its error.
int startJob(startState& st, const procStartInfo* info, procEntry* proc)
{
    auto* rec = static_cast<jobStartRecord*>(std::calloc(1, sizeof(jobStartRecord)));
    if (rec == nullptr)
        return ZRE_NO_MEM;
    rec->holders = 1;  // procStart_'s; the thread gets its own once it is started
    std::unique_ptr<jobStartRecord, void (*)(jobStartRecord*)> recGuard(rec, releaseJobStartRecord_);
    rec->jobId = static_cast<int32_t>(win::GetCurrentProcessId());
    // The record's own copies: the thread may outlive this call.
    const size_t cmdSize = std::strlen(st.cmdLine.get()) + 1;
    rec->cmdLine = static_cast<char*>(std::malloc(cmdSize));
    if (rec->cmdLine == nullptr)
        return ZRE_NO_MEM;
    std::memcpy(rec->cmdLine, st.cmdLine.get(), cmdSize);
    if (!st.envBlock.empty()) {
        rec->envBlock = static_cast<char*>(std::malloc(st.envBlock.size()));
        if (rec->envBlock == nullptr)
            return ZRE_NO_MEM;
        std::memcpy(rec->envBlock, st.envBlock.data(), st.envBlock.size());
    }
    if (st.cwd != nullptr && (rec->cwd = strdup(st.cwd)) == nullptr)
        return ZRE_NO_MEM;
    rec->userToken = hooks.takeUserToken != nullptr ? hooks.takeUserToken() : takeUserContextToken_();
    if (info->jobUser1 != nullptr)
        std::snprintf(rec->jobUser1, sizeof rec->jobUser1, "%s", info->jobUser1);
    if (info->jobUser2 != nullptr)
        std::snprintf(rec->jobUser2, sizeof rec->jobUser2, "%s", info->jobUser2);
    rec->inheritHandles = st.inherit;
    rec->creationFlags = st.flags;
    rec->startupInfo = st.si;
    proc->jobId = static_cast<win::DWORD>(rec->jobId);
    if (trace())
        zr_syslog(LOG_DEBUG3, "procStart_: Create a job : idUpg = %d", rec->jobId);
    char idText[16];
    std::snprintf(idText, sizeof idText, "%d", rec->jobId);
    putEnv("ZOR_ID_UPG", idText);
    win::HANDLE thread = nullptr;
    __atomic_add_fetch(&rec->holders, 1, __ATOMIC_ACQ_REL);  // the thread's hold
    if (hooks.startJobThread == nullptr || hooks.startJobThread(rec, &thread) != 0) {
        releaseJobStartRecord_(rec);  // no thread holds it
        return ZRE_MISC_SYS;
    }
    proc->jobThread = thread;
    if (win::WaitForSingleObject(jobCreatedEvent, 150000) == win::WAIT_TIMEOUT) {
        win::ResetEvent(jobCreatedEvent);
        zr_syslog(LOG_ERR, "procStart_: Timeout of creating a job");
        win::CloseHandle(thread);
        proc->jobThread = nullptr;
        return ZRE_WAIT_SYS;
    }
    win::ResetEvent(jobCreatedEvent);
    if (rec->error != 0) {
        zr_syslog(LOG_ERR, "procStart_: Error of creating a job: %d", rec->error);
        win::CloseHandle(thread);
        proc->jobThread = nullptr;
        return rec->error;
    }
    proc->threadId = rec->rootTid;
    proc->threadHandle = rec->rootThread;
    proc->pid = rec->rootPid;
    proc->processHandle = rec->rootProcess;
    return 0;
}

// Creates the process as the stored user when a token is stored, else as the caller: 0 or 75.
int createAsStoredUserOrCaller(startState& st)
{
    int hasSession = 0;
    win::HANDLE token = hooks.userToken != nullptr ? hooks.userToken(&hasSession) : userContextToken_(&hasSession);
    win::BOOL ok;
    if (token != nullptr) {
        auto create = hooks.createProcessAsUser != nullptr ? hooks.createProcessAsUser : createProcessAsUserContext_;
        win::SetLastError(win::ERROR_SUCCESS);
        ok = create(token, hasSession, st.cmdLine.get(), st.flags, st.envArg(), st.cwd, &st.si, st.inherit, &st.pi);
        // In a session the texts go to UTF-16 first; one that does not convert
        // (logged where it is converted) is the caller's fault, not the start's.
        if (!ok && hasSession && win::GetLastError() == win::ERROR_NO_UNICODE_TRANSLATION)
            return ZRE_INTERNAL;
        if (!ok && hasSession && win::GetLastError() == win::ERROR_NOT_ENOUGH_MEMORY)
            return ZRE_NO_MEMORY;
        if (!ok)
            zr_syslog(LOG_ERR, hasSession ? "%s: CreateProcessAsUserW failed %N" : "%s: CreateProcessAsUser failed %N",
                      startName);
    } else {
        ok = win::CreateProcessA(nullptr, st.cmdLine.get(), nullptr, nullptr, st.inherit, st.flags, st.envArg(), st.cwd,
                                 &st.si, &st.pi);
    }
    return ok ? 0 : ZRE_FORK;
}

// With an options record: redirections, priority, directory and desktop, then a job or a process.
int startWithInfo(startState& st, int options, const procStartInfo* info, stdHandleSwap& swap, procEntry* proc)
{
    if (info->numRedir > 0 && st.inherit && info->redirFlags != nullptr && info->redirHandles != nullptr) {
        int rc = redirectStdHandles(info, st.si, swap);
        if (rc != 0)
            return rc;
    }
    if ((options & PROC_CALLER_PRIO) != 0) {
        int rc = addCallerPriorityClass(st.flags);
        if (rc != 0)
            return rc;
    } else {
        st.flags |= info->priority < 0 ? win::NORMAL_PRIORITY_CLASS : win::IDLE_PRIORITY_CLASS;
    }
    st.cwd = info->cwd;
    st.si.lpDesktop = const_cast<char*>(info->desktop);
    if ((options & PROC_JOB_START) != 0)
        return startJob(st, info, proc);
    return createAsStoredUserOrCaller(st);
}

// Puts the caller's standard handles back, else gives the child up and clears `proc`: 0 or 86.
int restoreStdHandles(stdHandleSwap& swap, startState& st, int options, procEntry* proc)
{
    if (!swap.any() || swap.restore())
        return 0;
    if ((options & PROC_JOB_START) == 0) {
        win::CloseHandle(st.pi.hThread);
        win::CloseHandle(st.pi.hProcess);
    }
    std::memset(proc, 0, sizeof *proc);
    return ZRE_MISC_SYS;
}

// Fills the result record and enters the child in the process table unless unmanaged.
void recordStartedChild(const startState& st, int options, procEntry* proc)
{
    if ((options & PROC_JOB_START) != 0) {
        proc->flags = PROC_RUNNING | PROC_JOB;
    } else {
        proc->threadId = st.pi.dwThreadId;
        proc->threadHandle = st.pi.hThread;
        proc->pid = st.pi.dwProcessId;
        proc->processHandle = st.pi.hProcess;
        proc->jobId = 0;
        proc->jobThread = nullptr;
        proc->flags = PROC_RUNNING;
    }
    if ((options & PROC_UNMANAGED) == 0) {
        procAddEntry_(proc, options);
        if (trace())
            zr_syslog(LOG_DEBUG2, "procStart_: finished registering %d..", static_cast<int>(proc->pid));
    } else {
        zr_syslog(LOG_DEBUG, "procStart_: started unmanaged process %d..", static_cast<int>(proc->pid));
    }
}

} // namespace

int procStart_(char* const* argv, char* const* env, int options, const procStartInfo* info, procEntry* proc)
{
    if (argv == nullptr || proc == nullptr)
        return ZRE_INTERNAL;
    if (trace())
        zr_syslog(LOG_DEBUG2, "%s: setting up cmd buffers", startName);
    if (argv[0] == nullptr)
        return ZRE_INTERNAL;
    // Refused before anything is set up: the child would be another program.
    if (!programNameFits(argv[0])) {
        zr_syslog(LOG_ERR, "%s: the command line cannot carry the program name %s (a double quote in it)", startName,
                  argv[0]);
        win::SetLastError(win::ERROR_INVALID_PARAMETER);
        return ZRE_INTERNAL;
    }
    startState st;
    int rc = buildStartBuffers(argv, env, st);
    if (rc != 0)
        return rc;
    st.inherit = (options & PROC_NO_INHERIT) != 0 ? win::FALSE_ : win::TRUE_;
    st.flags = creationFlags(options);
    std::memset(&st.si, 0, sizeof st.si);
    st.si.cb = sizeof st.si;
    std::memset(proc, 0, sizeof *proc);
    std::memset(&st.pi, 0, sizeof st.pi);
    stdHandleSwap swap;  // puts the caller's standard handles back on every failure
    rc = info == nullptr ? startSimple(st) : startWithInfo(st, options, info, swap, proc);
    if (rc == 0)
        rc = restoreStdHandles(swap, st, options, proc);
    if (rc == 0)
        recordStartedChild(st, options, proc);
    return rc;
}

int setNoInherit_(win::HANDLE* h)
{
    if (h == nullptr || !win::SetHandleInformation(*h, win::HANDLE_FLAG_INHERIT, 0)) {
        zrerrno = ZRE_MISC_SYS;
        return -1;
    }
    return 0;
}

namespace {

int dupWithInherit(win::HANDLE* h, win::BOOL inherit)
{
    win::HANDLE dup = nullptr;
    if (h == nullptr || !win::DuplicateHandle(win::GetCurrentProcess(), *h, win::GetCurrentProcess(), &dup, 0,
                                              inherit, win::DUPLICATE_SAME_ACCESS | win::DUPLICATE_CLOSE_SOURCE)) {
        zrerrno = ZRE_MISC_SYS;
        return -1;
    }
    *h = dup;
    return 0;
}

// The one command procPopen_ runs at a time.
win::PROCESS_INFORMATION popenInfo = {nullptr, nullptr, 0, 0};

} // namespace

int dupNoInherit_(win::HANDLE* h) { return dupWithInherit(h, win::FALSE_); }
int dupInherit_(win::HANDLE* h) { return dupWithInherit(h, win::TRUE_); }

int dupSockInherit_(win::SOCKET* s)
{
    win::HANDLE dup = nullptr;
    if (s == nullptr || !win::DuplicateHandle(win::GetCurrentProcess(), reinterpret_cast<win::HANDLE>(*s),
                                              win::GetCurrentProcess(), &dup, 0, win::TRUE_,
                                              win::DUPLICATE_SAME_ACCESS)) {
        zrerrno = ZRE_MISC_SYS;
        return -1;
    }
    win::closesocket(*s);
    *s = reinterpret_cast<win::SOCKET>(dup);
    return 0;
}

int isSocket_(uintptr_t descriptor)
{
    int type = 0;
    return win::getSocketType_(descriptor, &type) == static_cast<int>(win::WSAENOTSOCK) ? 0 : 1;
}

FILE* procPopen_(const char* cmdLine)
{
    if (cmdLine == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    win::SECURITY_ATTRIBUTES sa = {sizeof(win::SECURITY_ATTRIBUTES), nullptr, win::TRUE_};
    win::HANDLE rd = nullptr, wr = nullptr;
    if (!win::CreatePipe(&rd, &wr, &sa, 0)) {
        zrerrno = ZRE_MISC_SYS;
        return nullptr;
    }
    // Our end must not reach the command (nor any later child): the command would
    // hold its own output pipe open.
    if (setNoInherit_(&rd) != 0) {
        win::CloseHandle(rd);
        win::CloseHandle(wr);
        return nullptr;
    }
    std::string cmd;
    try {
        cmd = cmdLine;
    } catch (const std::bad_alloc&) {
        win::CloseHandle(rd);
        win::CloseHandle(wr);
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    win::HANDLE oldOut = win::GetStdHandle(win::STD_OUTPUT_HANDLE);
    win::HANDLE oldErr = win::GetStdHandle(win::STD_ERROR_HANDLE);
    win::SetStdHandle(win::STD_OUTPUT_HANDLE, wr);
    win::SetStdHandle(win::STD_ERROR_HANDLE, wr);
    win::STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = win::STARTF_USESTDHANDLES | win::STARTF_USESHOWWINDOW;
    si.wShowWindow = win::SW_HIDE;
    si.hStdInput = win::GetStdHandle(win::STD_INPUT_HANDLE);
    si.hStdOutput = wr;
    si.hStdError = wr;
    win::PROCESS_INFORMATION pi;
    std::memset(&pi, 0, sizeof pi);
    win::BOOL ok = win::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, win::TRUE_, win::CREATE_NEW_CONSOLE,
                                       nullptr, nullptr, &si, &pi);
    win::CloseHandle(wr);
    win::SetStdHandle(win::STD_OUTPUT_HANDLE, oldOut);
    win::SetStdHandle(win::STD_ERROR_HANDLE, oldErr);
    if (!ok) {
        win::CloseHandle(rd);
        zrerrno = ZRE_FORK;
        return nullptr;
    }
    int fd = win::_open_osfhandle(reinterpret_cast<intptr_t>(rd), 0);
    FILE* fp = fd >= 0 ? win::_fdopen(fd, "r") : nullptr;
    if (fp == nullptr) {
        if (fd >= 0)
            win::_close(fd);
        else
            win::CloseHandle(rd);
        win::CloseHandle(pi.hThread);
        win::CloseHandle(pi.hProcess);
        zrerrno = ZRE_MISC_SYS;
        return nullptr;
    }
    if (popenInfo.hProcess != nullptr) {  // a previous command not closed: forget it
        win::CloseHandle(popenInfo.hThread);
        win::CloseHandle(popenInfo.hProcess);
    }
    popenInfo = pi;
    return fp;
}

int procPclose_(FILE* fp)
{
    if (fp == nullptr)
        return -1;
    std::fclose(fp);
    if (popenInfo.hProcess == nullptr)
        return -1;
    win::DWORD code = 0;
    int rc = win::GetExitCodeProcess(popenInfo.hProcess, &code) ? static_cast<int>(code) : -1;
    win::CloseHandle(popenInfo.hThread);
    win::CloseHandle(popenInfo.hProcess);
    popenInfo = win::PROCESS_INFORMATION{nullptr, nullptr, 0, 0};
    return rc;
}

namespace {

int priorityFailure()
{
    zrerrno = ZRE_MISC_SYS;
    return ZRE_MISC_SYS;
}

} // namespace

int procGetPriority_(win::HANDLE process, win::DWORD* priorityClass)
{
    if (priorityClass == nullptr)
        return priorityFailure();
    win::DWORD cls = win::GetPriorityClass(process);
    if (cls == 0)
        return priorityFailure();
    *priorityClass = cls;
    return 0;
}

int procSetPriority_(win::HANDLE process, win::DWORD* priorityClass)
{
    if (priorityClass == nullptr || !win::SetPriorityClass(process, *priorityClass))
        return priorityFailure();
    return 0;
}

int procGetPriorityByPid_(win::DWORD pid, win::DWORD* priorityClass)
{
    win::HANDLE h = win::OpenProcess(win::PROCESS_QUERY_INFORMATION, win::FALSE_, pid);
    if (h == nullptr)
        return priorityFailure();
    int rc = procGetPriority_(h, priorityClass);
    win::CloseHandle(h);
    return rc;
}

int procSetPriorityByPid_(win::DWORD pid, win::DWORD* priorityClass)
{
    win::HANDLE h = win::OpenProcess(win::PROCESS_SET_INFORMATION, win::FALSE_, pid);
    if (h == nullptr)
        return priorityFailure();
    int rc = procSetPriority_(h, priorityClass);
    win::CloseHandle(h);
    return rc;
}

int thrdGetPriority_(win::HANDLE thread, int* priority)
{
    if (priority == nullptr)
        return priorityFailure();
    int p = win::GetThreadPriority(thread);
    if (p == win::THREAD_PRIORITY_ERROR_RETURN)
        return priorityFailure();
    *priority = p;
    return 0;
}

int thrdSetPriority_(win::HANDLE thread, int* priority)
{
    if (priority == nullptr || !win::SetThreadPriority(thread, *priority))
        return priorityFailure();
    return 0;
}

int EnablePrivilege(const char* name)
{
    win::HANDLE token = nullptr;
    if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_ADJUST_PRIVILEGES | win::TOKEN_QUERY, &token)) {
        zr_syslog(LOG_ERR, "EnablePrivilege: OpenProcessToken failed: Error %d", static_cast<int>(win::GetLastError()));
        return 0;
    }
    win::TOKEN_PRIVILEGES tp;
    std::memset(&tp, 0, sizeof tp);
    if (!win::LookupPrivilegeValueA(nullptr, name, &tp.Privileges[0].Luid)) {
        zr_syslog(LOG_ERR, "EnablePrivilege: LookupPrivilegeValue failed: Error %d",
                  static_cast<int>(win::GetLastError()));
        win::CloseHandle(token);
        return 0;
    }
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = win::SE_PRIVILEGE_ENABLED;
    win::SetLastError(win::ERROR_SUCCESS);
    win::AdjustTokenPrivileges(token, win::FALSE_, &tp, sizeof tp, nullptr, nullptr);
    // The call succeeds also when the token lacks the privilege; only the last
    // error tells (ERROR_NOT_ALL_ASSIGNED).
    const win::DWORD err = win::GetLastError();
    win::CloseHandle(token);
    if (err != win::ERROR_SUCCESS) {
        zr_syslog(LOG_ERR, "EnablePrivilege: AdjustTokenPrivileges failed: Error %d", static_cast<int>(err));
        return 0;
    }
    return 1;
}

int procEnablePriv_(void*)
{
    static const char fname[] = "procEnablePriv_";
    char user[128] = "";
    win::DWORD size = sizeof user;
    if (!win::GetUserNameA(user, &size))
        user[0] = '\0';
    if (trace())
        zr_syslog(LOG_DEBUG, "Enabling privileges for user %s", user);
    if (!EnablePrivilege("SeTcbPrivilege"))
        zr_syslog(LOG_ERR, "%s: Unable to enable \"Act as part of the operating system \" privilege", fname);
    if (!EnablePrivilege("SeIncreaseQuotaPrivilege"))
        zr_syslog(LOG_ERR, "%s: Unable to enable \")Increase quotas\" privilege", fname);
    if (!EnablePrivilege("SeAssignPrimaryTokenPrivilege"))
        zr_syslog(LOG_ERR, "%s: Unable to enable \"Replace a process level token\" privilege", fname);
    if (!EnablePrivilege("SeDebugPrivilege"))
        zr_syslog(LOG_ERR, "%s: Unable to enable \"Debug program\" privilege", fname);
    return 0;
}
