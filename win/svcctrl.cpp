// Service side of the stand-in: dispatcher, control socket and status reports.
#include "win/svcctrl.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "win/lasterror.h"
#include "win/root.h"
#include "win/svcdb.h"
#include "win/user32.h"

namespace win {

namespace {

// Requests and replies carry different tags, so either end can reject a packet that is not of the
// kind it expects.
constexpr uint32_t requestMagic = 0x5a534331;   // "ZSC1"
constexpr uint32_t replyMagic = 0x5a535231;     // "ZSR1"
// The sender waits this long for the reply, which includes the time the service's handler takes to
// run. The shorter limit below is for a peer that connects and sends nothing, since the dispatcher
// serves one connection at a time.
constexpr int replyTimeoutMs = 5000;
constexpr int requestTimeoutMs = 1000;

// One control on the socket: this header, then `dataSize` bytes of event data.
struct ctlRequest {
    uint32_t magic;
    uint32_t control;
    uint32_t eventType;
    uint32_t dataSize;
    unsigned char data[serviceControlDataLimit];
};
// The fixed part of a request. The packet ends after `dataSize` bytes of data, so the unused rest
// of the array is not sent.
constexpr size_t requestHeaderSize = offsetof(ctlRequest, data);

// Sent as raw memory and accepted just at its exact size, so both ends must be built with the same
// layout.
struct ctlReply {
    uint32_t magic;
    uint32_t result;
    SERVICE_STATUS status;
};

// The service this process runs under the dispatcher. Guarded by `mu`.
struct dispatcherState {
    std::mutex mu;
    bool active = false;
    std::string name;        // as the database spells it
    std::string statePath, lockPath, ctlPath;
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    void* context = nullptr;
    bool power = false;
    GUID powerSetting{};
    // Stays -1 until a handler is registered, and so also tells whether the control socket is
    // open.
    int listenFd = -1;
    // A pipe that interrupts the dispatcher's poll: the loop watches wake[0], and wakeDispatcher
    // writes to wake[1].
    int wake[2] = {-1, -1};
    // Set by a SERVICE_STOPPED report, and ends the dispatcher loop.
    bool stopped = false;
    // Set when the service main has returned; this ends the loop only while no control socket is
    // open.
    bool mainDone = false;
    // The last status that was also written to the state file, with the service type set to
    // SERVICE_WIN32_OWN_PROCESS.
    SERVICE_STATUS last{};
    // The status the handler reported while it ran for the control being served:
    // the reply carries it even when the service's other threads report again.
    std::thread::id dispatcherThread;
    bool handlerReported = false;
    SERVICE_STATUS handlerStatus{};
};

dispatcherState disp;

// The address of `disp` serves as the handle. A process has one service at a time, so callers'
// handles are just compared with it and not dereferenced.
SERVICE_STATUS_HANDLE statusHandle()
{
    return &disp;
}

BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE_;
}

// Takes no lock itself, because its callers already hold disp.mu, which is not recursive. The pipe
// is non-blocking: when it is full the write fails with EAGAIN and the byte is dropped, which does
// no harm since the unread bytes already wake the poll.
void wakeDispatcher()
{
    char c = 1;
    if (disp.wake[1] >= 0) {
        ssize_t n;
        do {
            n = ::write(disp.wake[1], &c, 1);
        } while (n < 0 && errno == EINTR);
    }
}

std::string databaseDir()
{
    return statePath("services");
}

// True when the socket's peer is the super-user or this process's user.
bool trustedPeer(int fd)
{
    // The kernel supplies these credentials, not the peer. The check is used in both directions:
    // by the dispatcher on a sender, and by sendServiceControl_ on the service.
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
           (cred.uid == 0 || cred.uid == ::geteuid());
}

// Waits up to `ms` for `fd` to be readable.
bool readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    // A timeout gives 0 and a failure -1, both false. A closed peer also counts as readable, and
    // the recv that follows then finds no valid packet.
    return rc == 1;
}

// Carries out one control from a checked peer and gives the reply.
ctlReply handleControl(const ctlRequest& req, size_t dataSize)
{
    ctlReply rep{replyMagic, ERROR_SUCCESS, {}};
    LPHANDLER_FUNCTION handler;
    LPHANDLER_FUNCTION_EX handlerEx;
    void* context;
    bool power;
    GUID setting;
    {
        // The handler fields are copied and the lock is released before the call. A handler
        // normally calls SetServiceStatus, which locks disp.mu again and would deadlock if it were
        // still held.
        std::lock_guard<std::mutex> g(disp.mu);
        handler = disp.handler;
        handlerEx = disp.handlerEx;
        context = disp.context;
        power = disp.power;
        setting = disp.powerSetting;
        // Cleared before the handler runs, so a report made for an earlier control is not taken
        // for an answer to this one.
        disp.handlerReported = false;
    }
    // The event data is copied into a block of its own, aligned for the record.
    alignas(POWERBROADCAST_SETTING) unsigned char data[serviceControlDataLimit];
    std::memcpy(data, req.data, dataSize);
    if (req.control == SERVICE_CONTROL_POWEREVENT) {
        const size_t head = offsetof(POWERBROADCAST_SETTING, Data);
        DWORD length = 0;
        if (dataSize >= head)
            std::memcpy(&length, data + offsetof(POWERBROADCAST_SETTING, DataLength), sizeof length);
        // The size test must come before `dataSize - head`, which would wrap around for a short
        // event. With a head of 20 bytes and an event of 24, a length of up to 4 is accepted. The
        // memcmp relies on the setting's GUID being the first member of the record.
        bool delivered = req.eventType == PBT_POWERSETTINGCHANGE && power && handlerEx != nullptr &&
                         dataSize >= head && length <= dataSize - head &&
                         std::memcmp(data, &setting, sizeof setting) == 0;
        if (!delivered)
            rep.result = ERROR_INVALID_SERVICE_CONTROL;
        else
            rep.result = handlerEx(req.control, req.eventType, data, context);
    } else if (handlerEx != nullptr) {
        // Controls other than the power event reach the handler without the sender's event type
        // and data.
        rep.result = handlerEx(req.control, 0, nullptr, context);
    } else if (handler != nullptr) {
        // A plain handler returns nothing, so the result stays ERROR_SUCCESS.
        handler(req.control);
    } else {
        rep.result = ERROR_SERVICE_NOT_ACTIVE;
    }
    std::lock_guard<std::mutex> g(disp.mu);
    rep.status = disp.handlerReported ? disp.handlerStatus : disp.last;
    return rep;
}

// Serves one connection of the control socket.
void serveConnection(int listenFd)
{
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    ctlRequest req;
    // Stays -1 when the peer is refused or silent, so the check below fails and the connection is
    // closed without a reply.
    ssize_t n = -1;
    if (trustedPeer(fd) && readable(fd, requestTimeoutMs)) {
        do {
            n = ::recv(fd, &req, sizeof req, 0);
        } while (n < 0 && errno == EINTR);
    }
    // The received size is tested first, because the header fields are not set before a whole
    // header has arrived. SOCK_SEQPACKET keeps packet boundaries, so one recv gives one request:
    // 16 header bytes and a dataSize of 24 must make exactly 40.
    if (n >= static_cast<ssize_t>(requestHeaderSize) && req.magic == requestMagic &&
        req.dataSize <= serviceControlDataLimit &&
        static_cast<size_t>(n) == requestHeaderSize + req.dataSize) {
        ctlReply rep = handleControl(req, req.dataSize);
        ::send(fd, &rep, sizeof rep, MSG_NOSIGNAL);
    }
    ::close(fd);
}

// Runs when the service main's thread has been joined or could not be started. With the
// descriptors at -1 and `active` false, later status reports fail with ERROR_INVALID_HANDLE, and a
// new dispatcher can start in the same process.
void closeDispatcher()
{
    std::lock_guard<std::mutex> g(disp.mu);
    if (disp.listenFd >= 0) {
        ::close(disp.listenFd);
        disp.listenFd = -1;
        ::unlink(disp.ctlPath.c_str());
    }
    for (int& fd : disp.wake) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    disp.active = false;
    disp.handler = nullptr;
    disp.handlerEx = nullptr;
    disp.power = false;
}

// Opens the control socket at disp.ctlPath. Called with disp.mu held.
DWORD openControlSocket()
{
    // The path needs room for its terminating NUL, so a length equal to the array is already too
    // long: with the 108 bytes of Linux, 107 characters fit.
    if (disp.ctlPath.size() >= sizeof(sockaddr_un::sun_path))
        return ERROR_FILENAME_EXCED_RANGE;
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path is refused as a non-socket. A
    // leftover socket has to go because bind fails on an existing name.
    if (::lstat(disp.ctlPath.c_str(), &st) == 0) {
        // Only a socket left by an earlier run of the service is replaced.
        if (!S_ISSOCK(st.st_mode))
            return ERROR_ACCESS_DENIED;
        ::unlink(disp.ctlPath.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errnoToWinError(errno);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, disp.ctlPath.c_str(), disp.ctlPath.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
        // Saved first, since close may overwrite errno.
        int e = errno;
        ::close(fd);
        return errnoToWinError(e);
    }
    ::chmod(disp.ctlPath.c_str(), 0600);
    disp.listenFd = fd;
    return ERROR_SUCCESS;
}

// Common part of both registration calls; one of the two handlers is null. The checks and the
// socket come before the handler fields are changed, so a failed call leaves an earlier
// registration in force.
SERVICE_STATUS_HANDLE registerHandler(LPCSTR serviceName, LPHANDLER_FUNCTION handler,
                                      LPHANDLER_FUNCTION_EX handlerEx, void* context)
{
    std::lock_guard<std::mutex> g(disp.mu);
    if (!disp.active) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    if (serviceName == nullptr || ::strcasecmp(serviceName, disp.name.c_str()) != 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (handler == nullptr && handlerEx == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A second registration keeps the open socket and just replaces the handler.
    if (disp.listenFd < 0) {
        DWORD rc = openControlSocket();
        if (rc != ERROR_SUCCESS) {
            SetLastError(rc);
            return nullptr;
        }
    }
    disp.handler = handler;
    disp.handlerEx = handlerEx;
    disp.context = context;
    // Power events need an extended handler, so changing to a plain one drops the registered
    // setting.
    if (handlerEx == nullptr)
        disp.power = false;
    // The dispatcher may be polling the wake pipe alone; the byte makes it build its poll set
    // again, now with the control socket.
    wakeDispatcher();
    return statusHandle();
}

} // namespace

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* serviceTable)
{
    if (serviceTable == nullptr || serviceTable[0].lpServiceProc == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // The service name comes from the environment; the name in the table entry is not consulted.
    const char* name = std::getenv(serviceNameVariable_);
    if (name == nullptr || !plainServiceName_(name))
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    std::vector<std::string> args;
    {
        std::lock_guard<std::mutex> g(disp.mu);
        if (disp.active)
            return fail(ERROR_SERVICE_ALREADY_RUNNING);
        const std::string dir = databaseDir();
        serviceState st;
        const std::string statePath = dir + "/" + name + ".state";
        // Only the process the stand-in started for this service, as its state
        // file records it, is that service.
        if (readServiceState_(statePath, &st) != ERROR_SUCCESS || st.pid != ::getpid() ||
            st.state != SERVICE_START_PENDING)
            return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        if (::pipe2(disp.wake, O_CLOEXEC | O_NONBLOCK) != 0)
            return fail(errnoToWinError(errno));
        disp.active = true;
        disp.name = name;
        disp.statePath = statePath;
        disp.lockPath = dir + "/" + name + ".lock";
        disp.ctlPath = dir + "/" + name + ".ctl";
        disp.stopped = false;
        disp.mainDone = false;
        disp.dispatcherThread = std::this_thread::get_id();
        // The answer to a control that arrives before the service's first report.
        disp.last = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
        args = st.args;
        // The service main expects its own name as the first argument, so an empty list is filled
        // with it.
        if (args.empty())
            args.push_back(name);
    }
    // The pointers refer to the strings in `args`, which must not change from here on. Both
    // vectors outlive the thread, since this function joins it before returning. The final null is
    // not counted: two arguments give argc 2 and three entries.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    LPSERVICE_MAIN_FUNCTIONA serviceMain = serviceTable[0].lpServiceProc;
    std::thread mainThread;
    try {
        mainThread = std::thread([&] {
            serviceMain(static_cast<DWORD>(args.size()), argv.data());
            std::lock_guard<std::mutex> g(disp.mu);
            disp.mainDone = true;
            wakeDispatcher();
        });
    } catch (...) {
        closeDispatcher();
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    for (;;) {
        pollfd p[2];
        nfds_t count = 1;
        {
            std::lock_guard<std::mutex> g(disp.mu);
            // A service main may return while its service goes on in other threads, so with an
            // open socket the loop continues until SERVICE_STOPPED is reported. Without a handler
            // no such report is possible, and the return of main is enough.
            if (disp.stopped || (disp.mainDone && disp.listenFd < 0))
                break;
            p[0] = pollfd{disp.wake[0], POLLIN, 0};
            if (disp.listenFd >= 0) {
                p[1] = pollfd{disp.listenFd, POLLIN, 0};
                count = 2;
            }
        }
        // Waits without a time limit and without the lock. A change to `stopped`, `mainDone` or
        // `listenFd` is therefore noticed just because its writer calls wakeDispatcher.
        int rc = ::poll(p, count, -1);
        if (rc < 0 && errno != EINTR)
            break;
        if (rc <= 0)
            continue;
        if (p[0].revents != 0) {
            char buf[64];
            // Empties the pipe until the non-blocking read fails; bytes left behind would end the
            // next poll at once.
            while (::read(disp.wake[0], buf, sizeof buf) > 0) {
            }
        }
        if (count == 2 && (p[1].revents & POLLIN) != 0)
            serveConnection(p[1].fd);
    }
    // The join comes before closeDispatcher, so the service main can still report its status while
    // it finishes. disp.mu must not be held here, because the thread locks it as its last step.
    mainThread.join();
    closeDispatcher();
    return TRUE_;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler)
{
    return registerHandler(serviceName, handler, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    void* context)
{
    return registerHandler(serviceName, nullptr, handler, context);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status)
{
    std::lock_guard<std::mutex> g(disp.mu);
    // Reports are accepted from the registration of a handler until closeDispatcher clears it.
    if (handle != statusHandle() || !disp.active || (disp.handler == nullptr && disp.handlerEx == nullptr))
        return fail(ERROR_INVALID_HANDLE);
    if (status == nullptr || status->dwCurrentState < SERVICE_STOPPED ||
        status->dwCurrentState > SERVICE_PAUSED)
        return fail(ERROR_INVALID_PARAMETER);
    try {
        // Keeps other holders of the lock file out between the read and the write. The state is
        // read first so that the fields the report does not carry, such as the start arguments,
        // survive.
        serviceLock lock(disp.lockPath);
        if (lock.error() != ERROR_SUCCESS)
            return fail(lock.error());
        serviceState st;
        DWORD rc = readServiceState_(disp.statePath, &st);
        if (rc != ERROR_SUCCESS)
            return fail(rc);
        st.state = status->dwCurrentState;
        st.controls = status->dwControlsAccepted;
        st.win32Exit = status->dwWin32ExitCode;
        st.specificExit = status->dwServiceSpecificExitCode;
        st.checkPoint = status->dwCheckPoint;
        st.waitHint = status->dwWaitHint;
        ++st.reports;
        if (st.state == SERVICE_STOPPED) {
            // A stopped service has no process: with pid 0, serviceProcessAlive_ gives false.
            st.pid = 0;
            st.startTime = 0;
        }
        rc = writeServiceState_(disp.statePath, st);
        if (rc != ERROR_SUCCESS)
            return fail(rc);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    // Reached after the file was written, so a failed report does not change the status given in
    // replies.
    disp.last = *status;
    disp.last.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    // During the loop, the dispatcher's thread runs service code just inside a handler call, so a
    // report from it belongs to the control being served.
    if (std::this_thread::get_id() == disp.dispatcherThread) {
        disp.handlerReported = true;
        disp.handlerStatus = disp.last;
    }
    if (status->dwCurrentState == SERVICE_STOPPED) {
        disp.stopped = true;
        wakeDispatcher();
    }
    return TRUE_;
}

BOOL registerPowerSettingRecipient_(HANDLE recipient, const void* powerSettingGuid)
{
    std::lock_guard<std::mutex> g(disp.mu);
    if (recipient != statusHandle() || !disp.active || disp.handlerEx == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    // One setting is kept, so a later call replaces the earlier one. The pointer must lead to a
    // complete GUID.
    std::memcpy(&disp.powerSetting, powerSettingGuid, sizeof disp.powerSetting);
    disp.power = true;
    return TRUE_;
}

BOOL sendServiceControl_(LPCSTR serviceName, DWORD control, DWORD eventType, const void* eventData,
                         DWORD eventDataSize, SERVICE_STATUS* status)
{
    if (status == nullptr || eventDataSize > serviceControlDataLimit ||
        (eventDataSize > 0 && eventData == nullptr))
        return fail(ERROR_INVALID_PARAMETER);
    std::string canonical;
    const std::string dir = databaseDir();
    // The socket is named after the spelling in the database: a call for "SPOOL" with a
    // Spool.service file connects to Spool.ctl.
    DWORD rc = findService_(dir, serviceName, &canonical);
    if (rc != ERROR_SUCCESS)
        return fail(rc);
    const std::string path = dir + "/" + canonical + ".ctl";
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return fail(ERROR_FILENAME_EXCED_RANGE);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(errnoToWinError(errno));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int c;
    do {
        c = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (c != 0 && errno == EINTR);
    if (c != 0) {
        int e = errno;
        ::close(fd);
        // ENOENT means there is no socket file, and ECONNREFUSED that one was left behind with no
        // listener; in both cases the service is not running.
        return fail(e == ENOENT || e == ECONNREFUSED ? ERROR_SERVICE_NOT_ACTIVE : errnoToWinError(e));
    }
    if (!trustedPeer(fd)) {
        ::close(fd);
        return fail(ERROR_ACCESS_DENIED);
    }
    ctlRequest req;
    req.magic = requestMagic;
    req.control = control;
    req.eventType = eventType;
    req.dataSize = eventDataSize;
    if (eventDataSize > 0)
        std::memcpy(req.data, eventData, eventDataSize);
    ctlReply rep{};
    // Header and data must go in a single send, because the receiver checks the size of one
    // packet.
    ssize_t n = ::send(fd, &req, requestHeaderSize + eventDataSize, MSG_NOSIGNAL);
    bool answered = false;
    if (n == static_cast<ssize_t>(requestHeaderSize + eventDataSize) && readable(fd, replyTimeoutMs)) {
        do {
            n = ::recv(fd, &rep, sizeof rep, 0);
        } while (n < 0 && errno == EINTR);
        answered = n == static_cast<ssize_t>(sizeof rep) && rep.magic == replyMagic;
    }
    ::close(fd);
    if (!answered)
        return fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    // A non-zero result, including one the handler returned, becomes the last error, and *status
    // is left untouched.
    if (rep.result != ERROR_SUCCESS)
        return fail(rep.result);
    *status = rep.status;
    return TRUE_;
}

} // namespace win
