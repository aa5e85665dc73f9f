// Windows services: starting a daemon's service, the service side of a daemon,
// and the local port test.
#include "nt/service.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log/debug.h"
#include "base/log/syslog.h"
#include "base/util/env.h"
#include "naming/sockaddr.h"
#include "naming/syserr.h"
#include "win/lasterror.h"
#include "win/library.h"
#include "win/registry.h"
#include "win/service.h"
#include "win/system.h"
#include "win/user32.h"

// Starts and restarts services through the service control manager, and keeps the status that a
// daemon running as a service reports back. initService_ must come first: it turns service mode on
// and stores the status handle that later reports go through, and endService_ turns the mode off
// again. State reports and control handlers change one shared status record under one lock, so a
// stop control and a progress report can't mix their fields. Registry lookups turn a cluster id
// into environment variables, and a separate probe tests a local port by connecting to it.
int monitorPowerOn = 1;

namespace {

using win::DWORD;

// The process's service status and what goes with it, guarded by statusLock
// (recursive: the stop callback runs under it and may report a state).
std::recursive_mutex statusLock;
// Field order: service type, current state, accepted controls, Win32 exit code, service-specific
// exit code, check point, wait hint. The type stays as set here; setServiceState_ changes the
// other six.
win::SERVICE_STATUS serviceStatus = {win::SERVICE_WIN32_OWN_PROCESS, win::SERVICE_STOPPED, 0, 0, 0, 0, 0};
// Non-zero between initService_ and endService_. While it is 0, setServiceState_ returns 1 without
// calling the system, so the same report calls work in a process that isn't a service.
int serviceMode = 0;
void (*stopCallback)() = nullptr;
win::SERVICE_STATUS_HANDLE statusHandle = nullptr;
int newerWindows = 0;

// Size of the buffer a registry value is read into.
constexpr DWORD regValueSize = 1024;

// Failure value of registerPowerSettingNotification, distinct from null; initService_ turns it
// back into null so that one check covers both kinds of handler.
win::SERVICE_STATUS_HANDLE const noStatusHandle =
    reinterpret_cast<win::SERVICE_STATUS_HANDLE>(static_cast<intptr_t>(-1));

const char* orNull(const char* s)
{
    return s != nullptr ? s : "(null)";
}

// Closes the service and manager handles of one start on every path.
struct scHandles {
    // Null means not opened. openService can fail after filling only the manager, and the
    // destructor then closes just that one.
    win::SC_HANDLE manager = nullptr;
    win::SC_HANDLE service = nullptr;
    ~scHandles()
    {
        if (service != nullptr)
            win::CloseServiceHandle(service);
        if (manager != nullptr)
            win::CloseServiceHandle(manager);
    }
};

// Opens the manager of `machine` and the service with query and start rights,
// logging a failure as `fname`. False on failure.
bool openService(const char* fname, const char* machine, const char* serviceName, scHandles* h)
{
    // Stored in the caller's struct at once, so a failure further down needs no cleanup here: the
    // caller's scHandles closes whatever was opened when it goes out of scope.
    h->manager = win::OpenSCManagerA(machine, win::SERVICES_ACTIVE_DATABASEA,
                                     win::SC_MANAGER_CONNECT | win::SC_MANAGER_ENUMERATE_SERVICE |
                                         win::SC_MANAGER_QUERY_LOCK_STATUS);
    if (h->manager == nullptr) {
        zr_syslog(LOG_ERR, "%s: OpenSCManager failed: %N", fname);
        return false;
    }
    h->service = win::OpenServiceA(h->manager, serviceName, win::SERVICE_QUERY_STATUS | win::SERVICE_START);
    if (h->service == nullptr) {
        zr_syslog(LOG_ERR, "%s: OpenService(%s) failed: %N", fname, orNull(serviceName));
        return false;
    }
    return true;
}

// Reads `valueName` of the product key `product` (the current maker's key first,
// then the former maker's), below the subkey `clusterId` when one is given, into
// `buf` (regValueSize bytes). A value that does not fit the buffer with its NUL
// is not found: it is never cut.
bool registryValue(const char* product, const char* valueName, const char* clusterId, char* buf)
{
    // Tried in this order, and the first key that yields a usable value wins. Each failure below
    // moves on to the next maker instead of ending the search.
    static const char* const makerKeys[] = {"SOFTWARE\\Quillon Corvane\\%s",
                                            "SOFTWARE\\Corvane Computing Corporation\\%s"};
    for (const char* maker : makerKeys) {
        char key[512];
        int n = std::snprintf(key, sizeof key, maker, product);
        // The subkey is appended at offset n, and n becomes the total length, so the check below
        // covers both parts. A path of 512 characters or more would be truncated and is skipped
        // rather than opened as a different key.
        if (clusterId != nullptr && n >= 0 && static_cast<size_t>(n) < sizeof key)
            n = std::snprintf(key + n, sizeof key - n, "\\%s", clusterId) + n;
        if (n < 0 || static_cast<size_t>(n) >= sizeof key)
            continue;
        win::HKEY h = nullptr;
        if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, key, 0, win::KEY_READ, &h) != win::ERROR_SUCCESS)
            continue;
        DWORD type = 0;
        // In and out parameter: the buffer size going in, the byte count of the value coming out.
        // It has to be set again for each maker because the previous query changed it.
        DWORD size = regValueSize;
        win::LONG rc = win::RegQueryValueExA(h, valueName, nullptr, &type, reinterpret_cast<win::BYTE*>(buf), &size);
        win::RegCloseKey(h);
        if (rc != win::ERROR_SUCCESS)
            continue;
        // Registry strings may be stored without their NUL. Five bytes "C:\ab" give size 5, and
        // buf[5] becomes the terminator; 1024 bytes without a NUL leave no room for one and are
        // skipped. Size 0 is tested first, so buf[size - 1] is never read before the buffer, and
        // it yields an empty string.
        if (size == 0 || buf[size - 1] != '\0') {
            if (size >= regValueSize)
                continue;
            buf[size] = '\0';
        }
        return true;
    }
    return false;
}

// VAK_CONFDIR and ZOR_ENVDIR from the registry for `clusterId`; a ZOR_ENVDIR
// not found removes the variable when `removeMissingEnvDir` is set.
void envDirsFromRegistry(const char* clusterId, bool removeMissingEnvDir)
{
    char buf[regValueSize];
    if (registryValue("VAK", "VAK_CONFDIR", clusterId, buf))
        putEnv("VAK_CONFDIR", buf);
    if (registryValue("ZOR", "ZOR_ENVDIR", clusterId, buf))
        putEnv("ZOR_ENVDIR", buf);
    else if (removeMissingEnvDir)
        ::unsetenv("ZOR_ENVDIR");
}

// Reports the current status from a control handler. Called under statusLock.
void reportFromHandler(const char* fname)
{
    if (!win::SetServiceStatus(statusHandle, &serviceStatus))
        zr_syslog(LOG_ERR, "%s: SetServiceStatus failed: %N", fname);
}

// The controls both handlers take: stop and shutdown, interrogate, and anything
// else as unexpected. Called under statusLock.
void commonControl(const char* fname, DWORD control)
{
    switch (control) {
    case win::SERVICE_CONTROL_STOP:
    case win::SERVICE_CONTROL_SHUTDOWN:
        // The state is set before the callback runs and reported after it, by the handler. A
        // callback that calls reportStopPending_ moves the check point from 0 to 1, and the
        // handler's report then carries that value instead of overwriting it.
        serviceStatus.dwCurrentState = win::SERVICE_STOP_PENDING;
        // With no controls accepted, the service control manager sends no second stop while this
        // one is under way.
        serviceStatus.dwControlsAccepted = 0;
        serviceStatus.dwCheckPoint = 0;
        serviceStatus.dwWaitHint = 1000;
        if (stopCallback != nullptr)
            stopCallback();
        break;
    case win::SERVICE_CONTROL_INTERROGATE:
        // Nothing changes here; the handler's report after this call is the answer to the query.
        break;
    default:
        zr_syslog(LOG_WARNING, "%s: Unexpected control %d", fname, static_cast<int>(control));
        break;
    }
}

} // namespace

int startService_(const char* machine, const char* serviceName, int argc, const char** argv)
{
    static const char fname[] = "startService_";
    if ((zrDebugClass & LC_TRACE) != 0)
        zr_syslog(LOG_DEBUG, "%s: Starting service \"%s\" on machine \"%s\"", fname, orNull(serviceName),
                  orNull(machine));
    scHandles h;
    if (!openService(fname, machine, serviceName, &h))
        return 0;
    win::SERVICE_STATUS st;
    // Asked first because starting a running service is an error to the service control manager,
    // while here it counts as success.
    if (!win::QueryServiceStatus(h.service, &st)) {
        zr_syslog(LOG_ERR, "%s: QueryServiceStatus failed: %N", fname);
        return 0;
    }
    if (st.dwCurrentState == win::SERVICE_RUNNING || st.dwCurrentState == win::SERVICE_START_PENDING)
        return 1;
    // A zero or negative argc is passed as 0, which keeps a negative count from turning into a
    // huge unsigned one.
    if (!win::StartServiceA(h.service, argc > 0 ? static_cast<DWORD>(argc) : 0, argv)) {
        zr_syslog(LOG_ERR, "%s: StartService(%s) failed: %N", fname, serviceName);
        return 0;
    }
    if ((zrDebugClass & LC_TRACE) != 0)
        zr_syslog(LOG_DEBUG, "%s: Service \"%s\" started", fname, serviceName);
    return 1;
}

int restartService_(const char* machine, const char* serviceName, int argc, const char** argv)
{
    static const char fname[] = "restartService_";
    if ((zrDebugClass & LC_TRACE) != 0)
        zr_syslog(LOG_DEBUG, "%s: Restarting service \"%s\" on machine \"%s\"", fname, orNull(serviceName),
                  orNull(machine));
    scHandles h;
    if (!openService(fname, machine, serviceName, &h))
        return 0;
    win::SERVICE_STATUS st;
    if (!win::QueryServiceStatus(h.service, &st)) {
        zr_syslog(LOG_ERR, "%s: QueryServiceStatus(%s) failed: %N", fname, serviceName);
        return 0;
    }
    // Wait while the service stops, as long as it shows progress.
    DWORD lastCheckPoint = 0;
    // Each round needs a higher check point than the last. Readings of 1, 2, 2 sleep twice and
    // then leave the loop, so a service that hangs while stopping can't hold the caller forever;
    // the state test below then fails it.
    while (st.dwCurrentState == win::SERVICE_STOP_PENDING && st.dwCheckPoint > lastCheckPoint) {
        lastCheckPoint = st.dwCheckPoint;
        // The sleep is the service's own estimate, in milliseconds, of the time until its next
        // progress report.
        win::Sleep(st.dwWaitHint);
        if (!win::QueryServiceStatus(h.service, &st)) {
            zr_syslog(LOG_ERR, "%s: QueryServiceStatus(%s) failed: %N", fname, serviceName);
            return 0;
        }
    }
    if (st.dwCurrentState != win::SERVICE_STOPPED) {
        zr_syslog(LOG_ERR, "%s: Service not stopped", fname);
        return 0;
    }
    if (!win::StartServiceA(h.service, argc > 0 ? static_cast<DWORD>(argc) : 0, argv)) {
        zr_syslog(LOG_ERR, "%s: StartService(%s) failed: %N", fname, serviceName);
        return 0;
    }
    if ((zrDebugClass & LC_TRACE) != 0)
        zr_syslog(LOG_DEBUG, "%s: Service \"%s\" restarted", fname, serviceName);
    return 1;
}

int initService_(const char* serviceName, void (*callback)())
{
    static const char fname[] = "initService_";
    {
        std::lock_guard<std::recursive_mutex> g(statusLock);
        // Mode, callback and a fresh status are set before the handler is registered, since a
        // control may arrive as soon as registration succeeds.
        serviceMode = 1;
        stopCallback = callback;
        serviceStatus = {win::SERVICE_WIN32_OWN_PROCESS, win::SERVICE_STOPPED, 0, 0, 0, 0, 0};
        win::OSVERSIONINFOA vi{};
        // GetVersionExA requires the structure size to be filled in before the call and fails
        // without it.
        vi.dwOSVersionInfoSize = sizeof vi;
        // Version 5.x gives 0, 6.0 and above give 1; a failed query counts as the older kind.
        newerWindows = win::GetVersionExA(&vi) && vi.dwMajorVersion > 5;
    }
    win::SERVICE_STATUS_HANDLE h;
    // The whole name is compared, ignoring case: "qev" matches, while "QEV-c1" takes the plain
    // handler.
    if (newerWindows && serviceName != nullptr && ::strcasecmp(serviceName, "QEV") == 0) {
        h = registerPowerSettingNotification(serviceName);
        if (h == noStatusHandle)
            h = nullptr;
    } else {
        h = win::RegisterServiceCtrlHandlerA(serviceName, serviceHandler);
    }
    if (h == nullptr) {
        zr_syslog(LOG_ERR, "%s: RegisterServiceCtrlHandler(%s) failed: %N", fname, orNull(serviceName));
        return 0;
    }
    {
        std::lock_guard<std::recursive_mutex> g(statusLock);
        statusHandle = h;
    }
    // Needs the status handle stored just above. The status was reset earlier, so this first
    // report carries check point 1.
    reportStartPending_(10000);
    // "ABC-c1" gives cluster id "c1", and "ABC-c1-x" gives "c1-x". Without a dash the id is null
    // and the values come from the product key itself.
    const char* dash = std::strchr(serviceName, '-');
    envDirsFromRegistry(dash != nullptr ? dash + 1 : nullptr, true);
    return 1;
}

int endService_(int code)
{
    // Must precede the reset below: once serviceMode is 0, the stopped report would be skipped.
    reportStopped_(code);
    std::lock_guard<std::recursive_mutex> g(statusLock);
    serviceMode = 0;
    stopCallback = nullptr;
    statusHandle = nullptr;
    return 1;
}

int setServiceState_(uint32_t state, uint32_t controls, uint32_t win32Exit, uint32_t specificExit,
                     uint32_t waitHint)
{
    // Held across SetServiceStatus, so reports reach the system in the order the status changed. A
    // stop callback may come in here while the handler already holds the lock, hence the recursive
    // mutex.
    std::lock_guard<std::recursive_mutex> g(statusLock);
    if (!serviceMode)
        return 1;
    serviceStatus.dwCurrentState = state;
    serviceStatus.dwControlsAccepted = controls;
    serviceStatus.dwWin32ExitCode = win32Exit;
    serviceStatus.dwServiceSpecificExitCode = specificExit;
    switch (state) {
    case win::SERVICE_START_PENDING:
    case win::SERVICE_STOP_PENDING:
    case win::SERVICE_CONTINUE_PENDING:
    case win::SERVICE_PAUSE_PENDING:
        // A growing check point is how a waiting program sees progress. Two START_PENDING reports
        // after initService_'s reset give 1 and 2, and RUNNING then puts it back to 0.
        ++serviceStatus.dwCheckPoint;
        serviceStatus.dwWaitHint = waitHint;
        break;
    default:
        serviceStatus.dwCheckPoint = 0;
        serviceStatus.dwWaitHint = 0;
        break;
    }
    return win::SetServiceStatus(statusHandle, &serviceStatus) ? 1 : 0;
}

int reportStartPending_(uint32_t waitHint)
{
    return setServiceState_(win::SERVICE_START_PENDING, 0, 0, 0, waitHint);
}

int reportRunning_()
{
    // Stop and shutdown are accepted only in this state; the pending and stopped reports pass 0
    // for the controls.
    return setServiceState_(win::SERVICE_RUNNING, win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN, 0, 0,
                            0);
}

int reportStopPending_(uint32_t waitHint)
{
    return setServiceState_(win::SERVICE_STOP_PENDING, 0, 0, 0, waitHint);
}

int reportStopped_(int code)
{
    reportStopPending_(10000);
    win::Sleep(10);
    // The system reads the service-specific code only when the Win32 code is
    // ERROR_SERVICE_SPECIFIC_ERROR. A code of 3 is therefore reported as 1066 with 3, and 0 as a
    // normal end.
    if (code != 0)
        return setServiceState_(win::SERVICE_STOPPED, 0, win::ERROR_SERVICE_SPECIFIC_ERROR,
                                static_cast<uint32_t>(code), 0);
    return setServiceState_(win::SERVICE_STOPPED, 0, 0, 0, 0);
}

int setEnvDirsFromRegistry_(const char* clusterId)
{
    // If the variable is unset too, the id stays null and the lookup uses the product key without
    // a subkey.
    if (clusterId == nullptr)
        clusterId = std::getenv("VAK_CLUSTER_ID");
    envDirsFromRegistry(clusterId, false);
    return 1;
}

void serviceHandler(DWORD control)
{
    static const char fname[] = "serviceHandler";
    std::lock_guard<std::recursive_mutex> g(statusLock);
    commonControl(fname, control);
    // Sent after every control, including unexpected ones, with whatever status commonControl
    // left.
    reportFromHandler(fname);
}

DWORD powerSettingNotificaionHandler(DWORD control, DWORD eventType, void* eventData, void* context)
{
    static const char fname[] = "powerSettingNotificaionHandler";
    (void)context;
    std::lock_guard<std::recursive_mutex> g(statusLock);
    if (control == win::SERVICE_CONTROL_POWEREVENT) {
        if (eventType == win::PBT_POWERSETTINGCHANGE && eventData != nullptr) {
            const auto* setting = static_cast<const win::POWERBROADCAST_SETTING*>(eventData);
            // Other power settings may arrive as the same event type, so the GUID decides. The
            // length is checked before the first data byte is read, and an event that doesn't
            // match leaves the last known state.
            if (std::memcmp(&setting->PowerSetting, &win::GUID_MONITOR_POWER_ON, sizeof(win::GUID)) == 0 &&
                setting->DataLength >= 1)
                monitorPowerOn = setting->Data[0];
        }
    } else {
        commonControl(fname, control);
    }
    reportFromHandler(fname);
    return 0;
}

win::SERVICE_STATUS_HANDLE registerPowerSettingNotification(const char* serviceName)
{
    static const char fname[] = "registerPowerSettingNotification";
    // Loaded before the handler is registered, so a failure here returns with nothing registered.
    win::HMODULE user32 = win::LoadLibraryA("user32.dll");
    if (user32 == nullptr) {
        zr_syslog(LOG_DEBUG, "%s: loadlibrary failed", fname);
        return noStatusHandle;
    }
    win::SERVICE_STATUS_HANDLE h =
        win::RegisterServiceCtrlHandlerExA(serviceName, powerSettingNotificaionHandler, nullptr);
    if (h == nullptr) {
        zr_syslog(LOG_DEBUG, "%s: RegisterServiceCtrlHandlerEx failed", fname);
        win::FreeLibrary(user32);
        return noStatusHandle;
    }
    // Looked up at run time, so the program doesn't depend on this function at load time and still
    // starts on a Windows without it.
    win::FARPROC proc = win::GetProcAddress(user32, "RegisterPowerSettingNotification");
    if (proc == nullptr) {
        // The handler stays registered: the service goes on without notifications.
        zr_syslog(LOG_DEBUG, "%s: GetProcAddress RegisterPowerSettingNotification failed", fname);
        win::FreeLibrary(user32);
        return h;
    }
    auto registerFn = reinterpret_cast<win::RegisterPowerSettingNotificationFn>(proc);
    // DEVICE_NOTIFY_SERVICE_HANDLE says that h is a service status handle, not a window, so
    // notifications arrive as SERVICE_CONTROL_POWEREVENT in the extended handler.
    registerFn(h, &win::GUID_MONITOR_POWER_ON, win::DEVICE_NOTIFY_SERVICE_HANDLE);
    return h;
}

int portInUse_(int port)
{
    static const char fname[] = "portInUse_";
    struct addrinfo* list = nullptr;
    // AF_UNSPEC allows both IPv4 and IPv6 addresses; the loop below tries them in list order.
    int rc = my_getaddrinfo_(nullptr, port, 0, AF_UNSPEC, SOCK_STREAM, &list);
    if (rc != 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %s.", fname, "my_getaddrinfo_", sysErrorText_(rc));
        return -1;
    }
    for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        // SOCK_CLOEXEC keeps the probe socket out of programs that another thread may start
        // meanwhile.
        int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) {
            zr_syslog(LOG_ERR, "%s: socket failed error=%d", fname, static_cast<int>(win::errnoToWsaError(errno)));
            continue;
        }
        int c;
        do {
            c = ::connect(s, ai->ai_addr, ai->ai_addrlen);
        } while (c != 0 && errno == EINTR);
        if (c != 0) {
            // Converted at once, before another call can change errno, and into the Winsock number
            // that the comparison and the log use.
            DWORD err = win::errnoToWsaError(errno);
            if (err == win::WSAECONNREFUSED) {
                zr_syslog(LOG_DEBUG, "portInUse_: connection refused=%d", static_cast<int>(err));
                ::close(s);
                // The list has to be released on this early return as well as after the loop.
                freeaddrinfo(list);
                return 0;
            }
            zr_syslog(LOG_ERR, "%s: connect failed error=%d", fname, static_cast<int>(err));
        }
        ::close(s);
    }
    freeaddrinfo(list);
    zr_syslog(LOG_ERR, "%s: service port %d is in use or failed to connect", fname, port);
    return 1;
}
