// Service control manager stand-in over the service database under the state root.
#include "win/service.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "win/handle.h"
#include "win/lasterror.h"
#include "win/root.h"
#include "win/svcdb.h"
#include "win/system.h"

// Opens, queries and starts services whose definition, state and lock are files in a database
// directory. OpenSCManagerA picks the directory, OpenServiceA copies it into a service handle with
// the name it found, and the query and start calls reach the files through that handle. A start
// takes the service's lock, reads the state, and either records a run on another host or calls
// spawnLocal, which forks twice and talks to the new process over two pipes. The state file is
// written before the go byte is sent.
extern char** environ;

namespace win {

namespace {

std::atomic<int> startCalls{0};

// Manager and service handles share this type, and `manager` tells them apart; a manager leaves
// both names empty. There is nothing to wait on, so waitFd gives no descriptor and tryAcquire does
// not succeed.
struct scObject : kernelObject {
    bool manager = true;
    bool local = true;
    std::string dir;        // the database directory (absolute)
    std::string name;       // the service's name as its file spells it
    // Becomes the first start argument. Paths are built from `name` instead, since the lookup
    // ignores case and file names do not.
    std::string opened;     // the name as the caller gave it
    DWORD access = 0;
    int waitFd() override { return -1; }
    bool tryAcquire() override { return false; }
};

BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE_;
}

SC_HANDLE failHandle(DWORD code)
{
    SetLastError(code);
    return nullptr;
}

// An empty name is local, which covers a null machine name and a bare "\\" that OpenSCManagerA has
// stripped. The last error is put back because a remote name is not a failure.
bool isThisMachine(const std::string& name)
{
    if (name.empty() || name == ".")
        return true;
    char buf[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof buf;
    DWORD saved = GetLastError();
    bool same = GetComputerNameA(buf, &size) && ::strcasecmp(buf, name.c_str()) == 0;
    SetLastError(saved);
    return same;
}

// A manager handle is refused before its rights are compared, because the bits overlap: 0x0004 is
// both SC_MANAGER_ENUMERATE_SERVICE and SERVICE_QUERY_STATUS. The shared pointer keeps the object
// alive while the caller uses it.
std::shared_ptr<scObject> serviceOf(SC_HANDLE h, DWORD right)
{
    auto obj = lookupHandleAs_<scObject>(h);
    if (!obj)
        return nullptr;
    if (obj->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Every bit of `right` must be present: a handle opened with 0x0004 gives 0x0004 & 0x0010 = 0
    // for a start and is refused.
    if ((obj->access & right) != right) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return obj;
}

std::string fileOf(const scObject& s, const char* suffix)
{
    return s.dir + "/" + s.name + suffix;
}

// Reads exactly `size` bytes from a pipe; false on EOF or failure.
bool readFull(int fd, void* buf, size_t size)
{
    // A pipe read may return fewer bytes than asked, so the loop goes on from `done`. End of file
    // fails even after part of the data.
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, static_cast<char*>(buf) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void writeFull(int fd, const void* buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, static_cast<const char*>(buf) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// The service's own process, after the second fork: only async-signal-safe
// calls. Waits for the go byte (the state file names this process by then) and
// runs the program; an exec failure goes back as its errno.
[[noreturn]] void runService(const char* image, char* const* argv, char* const* envp,
                             int goFd, int reportFd)
{
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        if (devNull > 2)
            ::close(devNull);
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across exec, hence the reset; the calls for SIGKILL and SIGSTOP
    // fail without harm. It precedes the unblocking below so that no handler inherited from the
    // caller can run here.
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Marks descriptors close-on-exec rather than closing them, because goFd and reportFd are
    // needed until execve. The loop covers kernels that refuse the call.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < 4096; ++fd)
            if (fd != goFd && fd != reportFd)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    char go = 0;
    ssize_t n;
    do {
        n = ::read(goFd, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1)
        ::_exit(127);
    if (::chdir("/") != 0)
        ::_exit(127);
    ::execve(image, argv, envp);
    int err = errno;
    writeFull(reportFd, &err, sizeof err);
    ::_exit(127);
}

// Starts the local service `s` from its definition. ERROR_SUCCESS or the code
// of the failure; the state file says START_PENDING with the new process, or is
// left STOPPED.
DWORD spawnLocal(const scObject& s, const std::string& statePath, serviceState st)
{
    std::string text;
    serviceDefinition def;
    DWORD rc = readServiceFile_(fileOf(s, ".service"), &text);
    if (rc == ERROR_SUCCESS)
        rc = parseServiceDefinition_(text, &def);
    if (rc == ERROR_SUCCESS && def.image.empty())
        rc = ERROR_INVALID_DATA;
    if (rc != ERROR_SUCCESS)
        return rc;

    // Everything the child needs is made before the fork.
    std::vector<std::string> args;
    args.push_back(def.image);
    args.insert(args.end(), def.args.begin(), def.args.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string marker = std::string(serviceNameVariable_) + "=" + s.name;
    // sizeof counts the terminating zero, which makes up for the '=': 14 + 1 = 15. Comparing 15
    // characters drops an inherited ZORWIN_SERVICE=old but keeps ZORWIN_SERVICE2=x.
    const size_t markerLen = sizeof serviceNameVariable_;   // the name and its '='
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, marker.c_str(), markerLen) != 0)
            envp.push_back(*e);
    std::string markerCopy = marker;
    envp.push_back(markerCopy.data());
    envp.push_back(nullptr);

    // goPipe lets the child run; reportPipe brings back the pid and then, if exec fails, its
    // errno. O_CLOEXEC is needed so that a successful exec closes the last write end and the
    // parent reads end of file.
    int goPipe[2], reportPipe[2];
    if (::pipe2(goPipe, O_CLOEXEC) != 0)
        return errnoToWinError(errno);
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(goPipe[0]);
        ::close(goPipe[1]);
        return errnoToWinError(e);
    }
    pid_t first = ::fork();
    if (first < 0) {
        int e = errno;
        ::close(goPipe[0]); ::close(goPipe[1]);
        ::close(reportPipe[0]); ::close(reportPipe[1]);
        return errnoToWinError(e);
    }
    if (first == 0) {
        // The first child leaves the caller's session and hands the service's
        // process to init by ending at once.
        ::close(goPipe[1]);
        ::close(reportPipe[0]);
        ::setsid();
        // The write end of goPipe is closed before this fork, so the second child sees end of file
        // if the parent gives up.
        pid_t second = ::fork();
        if (second == 0)
            runService(argv[0], argv.data(), envp.data(), goPipe[0], reportPipe[1]);
        // A failed fork sends -1, which the parent's pid <= 0 test rejects. The second child
        // reports nothing before the go byte, so the pid comes first in the pipe.
        int32_t pid = second;
        writeFull(reportPipe[1], &pid, sizeof pid);
        ::_exit(second < 0 ? 1 : 0);
    }
    ::close(goPipe[0]);
    ::close(reportPipe[1]);
    // The parent's own write end of reportPipe must be closed by now, or the reads below could not
    // see end of file.
    int32_t pid = -1;
    bool gotPid = readFull(reportPipe[0], &pid, sizeof pid);
    int status;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    if (!gotPid || pid <= 0) {
        ::close(goPipe[1]);
        ::close(reportPipe[0]);
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    st.state = SERVICE_START_PENDING;
    st.pid = pid;
    st.startTime = 0;
    processStartTime_(pid, &st.startTime);
    st.controls = 0;
    st.win32Exit = 0;
    st.specificExit = 0;
    st.checkPoint = 0;
    st.waitHint = 0;
    st.reports = 0;
    rc = writeServiceState_(statePath, st);
    if (rc != ERROR_SUCCESS) {
        // Without the go byte the process ends without running anything.
        ::close(goPipe[1]);
        ::close(reportPipe[0]);
        return rc;
    }
    char go = 1;
    writeFull(goPipe[1], &go, 1);
    ::close(goPipe[1]);
    int execErr = 0;
    // Four bytes here are execve's errno, such as ENOENT. End of file without them, as when exec
    // closes the pipe, is taken as a start.
    bool failed = readFull(reportPipe[0], &execErr, sizeof execErr);
    ::close(reportPipe[0]);
    if (!failed)
        return ERROR_SUCCESS;
    // The attempt's arguments stay in the file. The result of this write is dropped so that the
    // caller gets the exec error.
    serviceState stopped = st;
    stopped.state = SERVICE_STOPPED;
    stopped.pid = 0;
    stopped.startTime = 0;
    writeServiceState_(statePath, stopped);
    return errnoToWinError(execErr);
}

} // namespace

SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess)
{
    if (databaseName != nullptr && ::strcasecmp(databaseName, SERVICES_ACTIVE_DATABASEA) != 0)
        return failHandle(ERROR_DATABASE_DOES_NOT_EXIST);
    std::string machine = machineName != nullptr ? machineName : "";
    if (machine.rfind("\\\\", 0) == 0)
        machine.erase(0, 2);
    auto obj = std::make_shared<scObject>();
    obj->access = desiredAccess;
    obj->local = isThisMachine(machine);
    DWORD err;
    std::string rel = serviceDirOf_(obj->local ? nullptr : machine.c_str(), &err);
    if (err != ERROR_SUCCESS)
        return failHandle(err);
    if (!obj->local) {
        struct stat st;
        // serviceDirOf_ must accept the name before it goes into a path. lstat does not follow
        // links, so a symbolic link here counts as unavailable.
        std::string hostDir = statePath(("hosts/" + machine).c_str());
        if (::lstat(hostDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return failHandle(RPC_S_SERVER_UNAVAILABLE);
    }
    obj->dir = statePath(rel.c_str());
    return insertHandle_(obj);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess)
{
    auto m = lookupHandleAs_<scObject>(manager);
    if (!m)
        return nullptr;
    if (!m->manager)
        return failHandle(ERROR_INVALID_HANDLE);
    if (serviceName == nullptr)
        return failHandle(ERROR_INVALID_PARAMETER);
    std::string canonical;
    DWORD rc = findService_(m->dir, serviceName, &canonical);
    if (rc != ERROR_SUCCESS)
        return failHandle(rc);
    auto obj = std::make_shared<scObject>();
    obj->manager = false;
    obj->local = m->local;
    obj->dir = m->dir;
    obj->name = canonical;
    obj->opened = serviceName;
    obj->access = desiredAccess;
    return insertHandle_(obj);
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status)
{
    auto s = serviceOf(service, SERVICE_QUERY_STATUS);
    if (!s)
        return FALSE_;
    if (status == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    serviceState st;
    DWORD rc = readServiceState_(fileOf(*s, ".state"), &st);
    if (rc != ERROR_SUCCESS)
        return fail(rc);
    // A service that died without updating its file is reported as stopped in this copy only; the
    // file and the exit codes stay as recorded. With a pid of 0 there is no process to probe.
    if (s->local && st.state != SERVICE_STOPPED && st.pid != 0 && !serviceProcessAlive_(st)) {
        st.state = SERVICE_STOPPED;
        st.controls = 0;
        st.checkPoint = 0;
        st.waitHint = 0;
    }
    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status->dwCurrentState = st.state;
    status->dwControlsAccepted = st.controls;
    status->dwWin32ExitCode = st.win32Exit;
    status->dwServiceSpecificExitCode = st.specificExit;
    status->dwCheckPoint = st.checkPoint;
    status->dwWaitHint = st.waitHint;
    return TRUE_;
}

BOOL StartServiceA(SC_HANDLE service, DWORD numServiceArgs, LPCSTR* serviceArgVectors)
{
    ++startCalls;
    auto s = serviceOf(service, SERVICE_START);
    if (!s)
        return FALSE_;
    if (numServiceArgs > serviceArgLimit || (numServiceArgs > 0 && serviceArgVectors == nullptr))
        return fail(ERROR_INVALID_PARAMETER);
    try {
        // Held until the try block is left, across the read, the check and the write, so that two
        // starts cannot both find the service stopped.
        serviceLock lock(fileOf(*s, ".lock"));
        if (lock.error() != ERROR_SUCCESS)
            return fail(lock.error());
        const std::string statePath = fileOf(*s, ".state");
        serviceState st;
        DWORD rc = readServiceState_(statePath, &st);
        if (rc != ERROR_SUCCESS)
            return fail(rc);
        // A dead process does not block a new start: RUNNING with a dead pid passes, with a live
        // one it gives 1056. For another host the recorded state alone decides.
        bool gone = s->local && st.pid != 0 && !serviceProcessAlive_(st);
        if (st.state != SERVICE_STOPPED && !gone)
            return fail(ERROR_SERVICE_ALREADY_RUNNING);
        // Only the local copy changes here, so a null argument found halfway leaves the state file
        // as it was.
        st.args.clear();
        st.args.push_back(s->opened);
        for (DWORD i = 0; i < numServiceArgs; ++i) {
            if (serviceArgVectors[i] == nullptr)
                return fail(ERROR_INVALID_PARAMETER);
            st.args.push_back(serviceArgVectors[i]);
        }
        if (!s->local) {
            // Nothing of another host can run here: the start is recorded.
            st.state = SERVICE_RUNNING;
            st.pid = 0;
            st.startTime = 0;
            st.controls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
            st.win32Exit = st.specificExit = st.checkPoint = st.waitHint = 0;
            st.reports = 0;
            rc = writeServiceState_(statePath, st);
        } else {
            rc = spawnLocal(*s, statePath, st);
        }
        return rc == ERROR_SUCCESS ? TRUE_ : fail(rc);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL CloseServiceHandle(SC_HANDLE handle)
{
    // CloseHandle takes other kinds of handle too; this lookup limits the call to manager and
    // service handles.
    if (!lookupHandleAs_<scObject>(handle))
        return FALSE_;
    return CloseHandle(handle);
}

int serviceStartCalls_()
{
    return startCalls.load();
}

} // namespace win
