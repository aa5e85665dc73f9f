// The administration command's QEV commands: reconfig, qevrestart and
// qevshutdown (qevCtrl and its host walks), qevlock, qevunlock, and the
// configuration check that reconfig, qevrestart and ckconfig run before anything
// is sent. The dispatcher (admin/cmdtab.cpp) calls the handlers with the command
// word at argv[zr::optind - 1]; each returns 0, -1 (message printed) or -2 (usage
// error: the dispatcher prints the usage line).
#pragma once

// The running command's status: 0 at the start of qevCtrl, -1 once a host failed.
extern int qevCtrlStatus;
// 1 while -f was given: no question is asked.
extern int qevCtrlForce;

// reconfig (op 1, recognised by its command word), qevrestart (op 1) and
// qevshutdown (op 2): options -f and -v (not for op 2), the configuration check
// for op 1, then one control request per host. 0, -1 or -2.
int qevCtrl(int argc, char** argv, int op);
// The named hosts from argv[zr::optind] on, or every server host for the one
// name "all".
void qevCtrlHosts(int argc, char** argv, int op);
// Every server host of the cluster; the unavailable ones after the others.
void qevCtrlAllHosts(int op);
// Every master candidate in the order of the master list.
void qevCtrlMasterCands(int op);
// One host (a name longer than 64 characters is cut in place): with `ask` the
// operator is asked first; the progress text, the request, the pause of
// ZOR_RESTART_DELAY seconds (0.5 s when unset) and "done" or the error.
void qevCtrlHost(char* host, int op, int ask);

// qevlock [-l seconds]: locks the local host's QEV. 0, -1 or -2.
int qevLock(int argc, char** argv);
// qevunlock: unlocks the local host's QEV. 0, -1 or -2.
int qevUnlock(int argc, char** argv);

// Runs the configuration checker (the daemon `qev` of VAK_SERVERDIR with "-C" and
// RECONFIG_CHECK=TRUE in its environment), its output hidden unless `verbose`.
// 0 no errors; -2 warnings only, or the configuration could not be read cleanly;
// -1 errors, missing directories, or the checker could not be run. Only type 1
// (the QEV checker) is used by this program.
int checkConfFiles(int verbose, int type);
