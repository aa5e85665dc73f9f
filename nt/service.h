// Windows services of the system layer: the client side that starts a daemon's
// service on this machine or another host through the service control manager,
// the service side a daemon runs inside its service main (control handler with
// monitor-power notifications for QEV on newer Windows, configuration
// directories from the registry by the cluster id in the service name, state
// reports), and the test whether a local TCP port has a listener.
// The administration command's daemon start-up calls startService_.
#pragma once
#include <cstdint>

#include "win/svcctrl.h"

// Starts the service `serviceName` on `machine` (null: this machine) with `argc`
// start arguments, unless it is running or start-pending already. Does not wait
// for it to run. 1 on success, 0 on failure (logged).
int startService_(const char* machine, const char* serviceName, int argc, const char** argv);
// Waits while the service is stopping (as long as its check point advances),
// then starts it; a service that is then not stopped fails. Never asks the
// service to stop. 1 or 0.
int restartService_(const char* machine, const char* serviceName, int argc, const char** argv);

// Service-main start-up: service mode, the control handler (the extended one
// with monitor-power notifications for "QEV" on Windows above 5), a first
// START_PENDING report with wait hint 10000, and VAK_CONFDIR and ZOR_ENVDIR from
// the registry for the cluster id after the first '-' of the name (no
// ZOR_ENVDIR value removes the variable). 1, or 0 when no handler could be
// registered. `stopCallback` runs on a stop or shutdown control.
int initService_(const char* serviceName, void (*stopCallback)());
// Reports the service stopped with `code` and leaves service mode; 1.
int endService_(int code);
// Updates the service's status and reports it: the result of SetServiceStatus,
// 1 outside service mode (nothing reported). Pending states (2, 3, 5, 6) count
// the check point up and keep the wait hint; the others set both to 0.
int setServiceState_(uint32_t state, uint32_t controls, uint32_t win32Exit, uint32_t specificExit,
                     uint32_t waitHint);
int reportStartPending_(uint32_t waitHint);
int reportRunning_();
int reportStopPending_(uint32_t waitHint);
// STOP_PENDING (10000), 10 ms later STOPPED with exit codes 1066 and `code`
// (both 0 when `code` is 0).
int reportStopped_(int code);
// VAK_CONFDIR and ZOR_ENVDIR from the registry for `clusterId` (null: the
// environment's VAK_CLUSTER_ID); a value not found leaves its variable as it is.
// A value longer than 1023 characters counts as not found. 1.
int setEnvDirsFromRegistry_(const char* clusterId);

// The control handlers: the plain one, and the extended one that also takes
// monitor-power notifications (returns 0).
void serviceHandler(win::DWORD control);
win::DWORD powerSettingNotificaionHandler(win::DWORD control, win::DWORD eventType, void* eventData,
                                          void* context);
// Registers the extended handler and the monitor-power notification for
// `serviceName`: the status handle, or -1 when the handler could not be
// registered. Without RegisterPowerSettingNotification the handler stays
// registered without notifications.
win::SERVICE_STATUS_HANDLE registerPowerSettingNotification(const char* serviceName);

// The monitor's power state from the last notification: 1 on (at start), 0 off.
extern int monitorPowerOn;

// 0 when nothing listens on the local TCP `port`, 1 when something does or the
// test could not be made, -1 when the local addresses could not be resolved.
int portInUse_(int port);
