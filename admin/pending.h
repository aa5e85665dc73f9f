// Entry points the administration command dispatches to whose modules are not in
// this tree yet. Each one here reports that it is not available and fails, so the
// command loop, the dispatcher and the framework run end to end meanwhile. The
// definitions are weak, so a real one linked in wins; a module that lands still
// deletes its entries here and the callers include its header.
#pragma once

// Handlers that have landed; their callers get them through this header too.
#include "admin/qevcmds.h"

// --- the start-up commands ------------------------------------------------------
// dokstartup (op 8; op 11 for the slave batch daemon) while the grid system's
// service controller controls the daemons: the controller's checks, the logon and
// the start requests, with the host words from argv[zr::optind] on and `ask` unless
// -f was given. Not in this tree yet: prints "dokstartup: not available" on
// standard error and returns -1.
int startupThroughServiceController(int argc, char** argv, int op, int ask);
