// Kernel logon of VAK's client library: the once-per-process loading of the
// default security plug-in, the token exchange of a logon (requests 92/93) and of
// a credential renewal (108/109), the logoff (94/95), the control call on the
// context, the silent re-logon of recovery, and the plug-in status mapping.
#pragma once
#include "grid/api/kernel/puxconn.h"

// Highest credential lifetime (seconds) pux_logonttl hands on.
inline constexpr int puxMaxCredLifetime = 5270400;

// Logs on through the default plug-in: 0 (also when the built-in plug-in cannot be
// loaded and none is configured: the connection stays anonymous, with a warning in
// the log), -1 with pux_errno 1, 2, 3, 13, 25, 43, 49, 50, 66, 67, 137 or the
// reply's status. With `cred` holding a text that credential is offered first; on
// success *cred is replaced by the exported credential (null when the export fails).
int pux_logon(puxHandle* h, const char* user, const char* password, char** cred);
// pux_logon with a credential lifetime (above 5270399 gives 5270400); -1 with
// pux_errno 1 for a null handle or a lifetime not above 0.
int pux_logonttl(puxHandle* h, const char* user, const char* password, char** cred, int lifetime);
// Logs off (request 94, reply 95) and destroys the context; 0 without traffic on an
// anonymous connection; -1 with pux_errno 1, 25, 43 or the reply's status.
int pux_logoff(puxHandle* h);
// Replaces the context by one made from its exported credential (requests 108/109)
// and hands the new credential text back in *cred (the caller's); -1 with
// pux_errno 1, 45, 64 or the exchange's number.
int pux_renewcred(puxHandle* h, char** cred);
// The plug-in's control operation on the context: 0, or -1 with pux_errno 1, 2,
// 43 or 45.
int pux_seccontrol(puxHandle* h, int value);
// Re-establishes the logon on a connection recovery has just reconnected (the
// recovering flag set; callpuxkd_helper is used): 0, -1 for transport or protocol
// failures, -2 for authentication failures.
int reLogon(puxHandle* h);
// The pux_errno value of a plug-in's last-error status: 2 gives 66, 3 gives 67,
// any other 43.
int secStatusToErrno(int status);

// Unloads the default plug-in when the logon loaded it and clears the mark (the
// library clean-up calls it).
void unloadLogonPlugin();
