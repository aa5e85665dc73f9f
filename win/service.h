// Service control manager stand-in, the client side: opening the manager of this
// machine or of another host, opening a service of its database, querying its
// status and starting it (win/svcdb.h keeps the files). On this machine a start
// runs the service's program detached, from an argument vector and without a
// shell; on another host nothing can run here, so the start is only recorded.
// The system layer's service start (nt/service.h) calls these.
#pragma once
#include "win/types.h"

namespace win {

using SC_HANDLE = HANDLE;

// Service states.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;

// Controls accepted.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

// Access rights of the manager and of a service.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;

inline constexpr char SERVICES_ACTIVE_DATABASEA[] = "ServicesActive";

// Error codes of the service calls.
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
inline constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

// Opens the manager of `machineName`: null, empty, "." or this computer's name
// (GetComputerNameA, without regard to case; a leading "\\\\" is allowed) is
// this machine, any other name the host directory <root>/hosts/<name> (missing:
// 1722; not a plain name: 123). `databaseName` null or "ServicesActive" (any
// other: 1065). Null with the last error on failure.
SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess);
// Opens a service of the manager's database by name, without regard to case
// (none: 1060; a name with '/', '\\' or control characters: 123).
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess);
// The service's status from its state file; a state other than stopped whose
// recorded process on this machine is gone reads SERVICE_STOPPED. Needs
// SERVICE_QUERY_STATUS (else 5); a malformed state file gives 13.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// Starts the service (needs SERVICE_START, else 5); a service in any state but
// stopped gives 1056. The service main gets the name as opened and the
// arguments. On this machine the program of the definition runs in a new
// session with its standard handles on /dev/null and every signal at its
// default, and the state is START_PENDING; a program that cannot be run gives
// the failure's code (2 no such file, 5 not executable, 13 a malformed
// definition) and the state stays STOPPED. On another host the start is recorded
// (state RUNNING, no process).
BOOL StartServiceA(SC_HANDLE service, DWORD numServiceArgs, LPCSTR* serviceArgVectors);
BOOL CloseServiceHandle(SC_HANDLE handle);

// ---- Layer-internal ----

// Test hook: the number of StartServiceA calls in this process.
int serviceStartCalls_();
// Environment variable that names the service to the program the stand-in starts.
inline constexpr char serviceNameVariable_[] = "ZORWIN_SERVICE";

} // namespace win
