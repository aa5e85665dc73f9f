// The administration command's debug and timing commands: qevdebug (op 5) and
// dokdebug (op 7) set a running daemon's debug level, debug classes and log
// file; qevtime (op 6) and doktime (op 8) its timing level and log file. The
// handler checks that the caller administers the cluster, fills one debug
// request and sends it to the local host, the named hosts or every server host,
// 20 hosts at a time. The dispatcher (admin/cmdtab.cpp) calls zradminDebug with
// the command word at argv[zr::optind - 1].
#pragma once

struct debugReq;

// The running command's status: 0 at the start, -1 once a host failed.
extern int debugStatus;

// Size of the class-name text built from -c, its terminator included.
inline constexpr int debugClassTextSize = 10752;

// qevdebug, qevtime, dokdebug, doktime: options -c class names (debug only),
// -l level, -f log file, -o (switch the setting off), then the local host, the
// named hosts or "all". 0, -1 (a "Command denied." refusal, the permission
// message, or a host that failed) or -2 (usage error; also an op outside 5..8).
int zradminDebug(int argc, char** argv, int op);
// 0 when the calling user administers the local cluster (with no administrators
// listed: is its manager), -1 when not, 5 when the cluster's name or record
// cannot be had.
int checkPerm();
// Sends `req` to the QEV of each non-empty host name, reporting each host.
void qevDebugHosts(debugReq* req, int count, char** hosts);
// Prepares the DOK client for `count` hosts (too few sockets end the program
// with -1), connects each host (one that fails is reported and blanked in
// place), then sends `req` to each connected one, reporting each host.
void dokDebugHosts(debugReq* req, int count, char** hosts);
