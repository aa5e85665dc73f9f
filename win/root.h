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

// Opens the state file at `path`, creating it with mode 0600, for a process that
// may be privileged: never through a symlink planted at its place, and only when
// it is a regular file. `flags` gives the access mode and any further open flags.
// Returns the descriptor, or -1 with *err the Windows code of the failure
// (ERROR_ACCESS_DENIED when the place holds something else than a regular file).
int openStateFile(const std::string& path, int flags, DWORD* err);

} // namespace win
