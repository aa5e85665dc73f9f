// The walk of a program or library that zradmin runs or loads with its own
// rights (root's on a master candidate): whether anyone but its owners and root
// could change it or put another in its place. The configuration check
// (admin/qevcmds.cpp) asks it before it starts the checker, the daemon start-up
// (admin/vakstartup.cpp) before it starts the grid shell, and the security
// plug-in framework (grid/support/plugin/secplugin.cpp) before it loads a
// plug-in named by a path.
#pragma once
#include <climits>
#include <cstddef>

// True when the access ACL `data` (`size` bytes of a file's
// system.posix_acl_access attribute) lets a user or group other than root's
// write through a named entry that the mask lets through, or when it is not a
// well-formed ACL (the walk then refuses the file as it would an open one).
bool aclLetsOthersWrite(const unsigned char* data, size_t size);

// Room for every reason safePathCheck_ gives: a path the walk could look up
// (shorter than PATH_MAX) and the longest text around it.
inline constexpr size_t safePathReasonSize = PATH_MAX + 160;

// Walks `path` from the root down, every symbolic link followed. 0 when no one
// but its owners and root can change the file or replace it anywhere on its
// way; 1 when others can, with the reason in `why` ("writable by others than
// its owner and root", "its directory <dir> is ...", "the directory <dir> on
// its way is ...", "<entry> belongs to another user in a sticky directory
// ..."); -1 when a look-up failed, errno set and its system text in `why`.
// `why` (`size` bytes, safePathReasonSize holds every reason) is cut to fit and
// always terminated when `size` is above 0.
int safePathCheck_(const char* path, char* why, size_t size);

// The configuration checker's form: true when safePathCheck_ gives 0; else
// false after "<path>: not run: <reason>" (or "<path>: <system text>" for a
// failed look-up) on standard error.
bool checkerIsSafe(const char* path);
