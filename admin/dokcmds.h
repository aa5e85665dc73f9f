// The administration command's DOK commands: dokrestart (op 1), dokshutdown
// (op 2), doklogon (op 3: DOK logs the tasks it runs) and doklogoff (op 4). One
// control request per host through the DOK client, the hosts in batches of at
// most 20: each batch prepares the client for twice its size, connects every
// host, then controls each connected one. The dispatcher (admin/cmdtab.cpp) calls
// dokCtrl with the command word at argv[zr::optind - 1].
#pragma once

// The running command's status: 0 at the start of dokCtrl, -1 once a host failed.
extern int dokCtrlStatus;
// 1 while -f was given (restart and shutdown): no question is asked.
extern int dokCtrlForce;

// The most hosts of one batch.
inline constexpr int dokBatchSize = 20;

// dokrestart, dokshutdown, doklogon, doklogoff: options -f (ops 1 and 2) and
// -c cpu_time (op 3), then the local host, the named hosts or "all". 0, -1 or -2.
int dokCtrl(int argc, char** argv, int op);
// Every server host but the vnode hosts, in batches of the records' groups of 20;
// restart and shutdown ask first unless forced (a no asks for every host).
void dokCtrlAllHosts(int op, int cpu);
// One batch of at most 20 hosts: zr_initrex for twice the count (too few
// sockets end the program with -1), the connects unless `ask` (a host that
// cannot be connected is reported and blanked in place), then dokCtrlHost for
// every host not blanked.
void dokCtrlHosts(char** hosts, int count, int op, int cpu, int ask);
// One host: the question with `ask`, the progress text, the control request
// (once more after 10 s when DOK answers that it is not ready), "done" or the
// error.
void dokCtrlHost(char* host, int op, int cpu, int ask);
