// Entry points the administration command dispatches to whose modules are not in
// this tree yet. Each one here reports that it is not available and fails, so the
// command loop, the dispatcher and the framework run end to end meanwhile. The
// definitions are weak, so a real one linked in wins; a module that lands still
// deletes its entries here and the callers include its header.
#pragma once

// Handlers that have landed; their callers get them through this header too.
#include "admin/qevcmds.h"
