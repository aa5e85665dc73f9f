// dokstartup while the grid system's service controller controls the daemons:
// the controller's checks of the daemon's service, the logon with the
// administrator credentials of zor.sudoers or a credential of the security
// plug-in (after the grid shell's "user logon" when there is none), and the start
// requests for this host, named hosts or every Windows server host. `startup`
// (admin/startup.cpp) takes this road for op 8 and op 11.
#pragma once

#include "grid/api/sc/scconn.h"
#include "grid/api/sc/screc.h"

// The credential the security plug-in exported (heap text), kept for the process.
extern char* vakCredential;
// 1 once loadSecPlugin has loaded the plug-in.
extern int secPluginLoaded;

// The controller's road of `startup` for op 8 (DOK) or 11 (the slave batch
// daemon), with the host words from argv[zr::optind] on and `ask` unless -f was
// given. 0 once the start requests were tried, -1 on a refusal (explained on
// standard error).
int startupThroughServiceController(int argc, char** argv, int op, int ask);

// Runs "<VAK_BINDIR>/vaksh user logon" and waits for it to end: 0 once it has
// run, -2 when the executable is missing (or its path would not fit 256
// characters), -1 when it cannot be started or when anyone but its owners and
// root could change it or replace it on its way (nt/safepath; the reason
// logged).
int runVakshLogon();
// The plug-in's credential as text into *slot (heap, replacing what was there):
// 0, else -1 (also for a null slot).
int getVakCredential(char** slot);
// Loads the default security plug-in once per process: "<dir>/<name>.so" with
// the directory of VAK_LIBDIR (environment, else vak.conf), else "<name>.so";
// the name VAK_SEC_PLUGIN of vak.conf (default "sec_vak_default"), its parameter
// VAK_SEC_CONF. A path over 1023 characters is not loaded, nor a plug-in that
// anyone but its owners and root could change or replace on its way, nor a path
// holding a '$' that the dynamic loader would expand ($ORIGIN, $LIB, $PLATFORM:
// it would load another file than the one checked; the reason logged). Always 0.
int loadSecPlugin();

// The start request for the record's host (this host): progress text, then
// "done" or the controller's error.
void startupLocalHost_esc(int op, vakscCred* cred, vakscControl* ctl);
// One named host: 0 done, -1 refused, not confirmed or failed (ends the list).
int startupRemoteHost_esc(char* host, int op, int ask, vakscCred* cred, vakscControl* ctl);
// Every Windows NT server host of startupCluster in file order; the first -1
// ends the walk. With `ask` one question first; a no asks for each host.
void startupAllHosts_esc(int op, int ask, vakscCred* cred, vakscControl* ctl);
