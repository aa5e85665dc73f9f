// Entry points the administration command dispatches to whose modules are not in
// this tree yet. Each one here reports that it is not available and fails, so the
// command loop, the dispatcher and the framework run end to end meanwhile. The
// definitions are weak, so a real one linked in wins; a module that lands still
// deletes its entries here and the callers include its header.
#pragma once

// --- command handlers ---------------------------------------------------------
// Each prints "<command>: not available" on standard error and returns -1; the
// command word is argv[zr::optind - 1].
int qevCtrl(int argc, char** argv, int op);       // reconfig, qevrestart, qevshutdown
int qevLock(int argc, char** argv);               // qevlock
int qevUnlock(int argc, char** argv);             // qevunlock
int dokCtrl(int argc, char** argv, int op);       // dokrestart, dokshutdown, doklogon, doklogoff
int zradminDebug(int argc, char** argv, int op);  // qevdebug, qevtime, dokdebug, doktime
int startup(int argc, char** argv, int op);       // qevstartup, dokstartup
int showConf(int argc, char** argv);              // showconf
// The configuration check of ckconfig, reconfig and qevrestart: prints
// "ckconfig: not available" and returns -1.
int checkConfFiles(int verbose, int type);
