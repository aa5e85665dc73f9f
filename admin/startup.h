// The daemon start-up commands qevstartup (op 3) and dokstartup (op 8), and the
// slave batch daemon's start (op 11, which no command passes): each starts the
// daemon's Windows service on this host, on named hosts or on every Windows server
// host of the local cluster, after reading its own start-up keys and, for "all",
// the cluster's hosts from the shared-definitions and cluster files or from QEV.
// The dispatcher (admin/cmdtab.cpp) calls `startup`; the keys and the local
// cluster it reads are admin/startconf.h's.
#pragma once

#include "admin/startconf.h"

// qevstartup / dokstartup [-f] [host ... | all]. 0 once the starts were tried
// (a host that fails is only reported), -1 on a set-up failure or a refused
// request (message printed; an unknown option is reported by the option parser).
int startup(int argc, char** argv, int op);

// This host's service: progress text (unless the command runs remotely), the
// service name, "done" or "failed".
void startUpHost(int op);
// One named host: refused when it carries a user name ('@'); with `ask` the
// operator is asked first; the start goes to the machine of the host's official
// name up to its first '.'.
void startupRemoteHost(char* host, int op, int ask);
// Every Windows NT server host of startupCluster in file order, less those
// listing jobvm, achost or vnode. With `ask` one question first; a no asks for
// each host.
void startupAllHosts(int op, int ask);
