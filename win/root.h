// State root of the Windows stand-in layer: every file the layer keeps (registry
// hives, event log, version record, service and account stores) lives under one
// directory, ZORWIN_ROOT from the environment or /var/lib/zorwin. The variable is
// read on every call, so tests can point each case at a fresh directory.
#pragma once
#include <string>

#include "win/types.h"

namespace win {

// The root directory: ZORWIN_ROOT when set and not empty, else /var/lib/zorwin.
std::string stateRoot();

// The path of `rel` under the root ("<root>/<rel>"); `rel` null or empty gives the root.
std::string statePath(const char* rel);

// Makes sure the directory `rel` under the root exists (the root and every level
// below it are created with mode 0755 when missing; none may be a symlink).
// Returns ERROR_SUCCESS or the Windows code of the failure.
DWORD ensureStateDir(const char* rel);

} // namespace win
