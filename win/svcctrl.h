// Service side of the service control stand-in: the dispatcher a service
// program runs, the control-handler registration with its control socket
// <database>/<Name>.ctl beside the state file, and the status reports that
// rewrite the state file. Also the layer-internal call through which tests send
// a running service its controls. The service framework (nt/service.h) uses these.
#pragma once
#include "win/service.h"
#include "win/types.h"

namespace win {

using SERVICE_STATUS_HANDLE = void*;
using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, LPSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, void* eventData,
                                        void* context);

struct SERVICE_TABLE_ENTRYA {
    LPSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// Controls.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;

// Runs the service of this program (the table's first entry) when the stand-in
// started it: its service main runs on a thread of its own with the name and
// start arguments, while this thread serves the control socket and calls the
// handler for each control. Returns TRUE_ once the service reported
// SERVICE_STOPPED and its main returned. A program the stand-in did not start
// gets 1063.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* serviceTable);
// Registers the control handler of the dispatcher's service (its name without
// regard to case; another name: 1060; outside the dispatcher: 1063) and opens
// its control socket. Null with the last error on failure.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    void* context);
// Records the status in the state file (states 1 to 7, else 87; a handle that is
// not the registered one: 6). SERVICE_STOPPED ends the dispatcher.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// ---- Layer-internal ----

// RegisterPowerSettingNotification's part (win/user32.h): power-setting changes
// of the setting are delivered to the handler registered with `recipient` (an
// extended handler's status handle, else 6). TRUE_ or FALSE_ with the last error.
BOOL registerPowerSettingRecipient_(HANDLE recipient, const void* powerSettingGuid);

// Test call: sends control `control` (with the event type and event data for
// control 13) to the running service `serviceName` of this machine and gives
// the status it last reported. Controls 1, 4 and 5 and user controls (128-255)
// go to the handler; control 13 with PBT_POWERSETTINGCHANGE only to a service
// that registered for the setting (else 1052). A service that does not run:
// 1062; no answer within 5 seconds: 1053; a control socket whose owner is neither
// the super-user nor this user: 5.
BOOL sendServiceControl_(LPCSTR serviceName, DWORD control, DWORD eventType, const void* eventData,
                         DWORD eventDataSize, SERVICE_STATUS* status);

// Largest event data a control carries.
inline constexpr DWORD serviceControlDataLimit = 512;

} // namespace win
