// The configuration checker's walk: whether the program that the configuration
// check runs with zradmin's rights (root's on a master candidate) could be changed
// or put in its place by another user. The check of admin/qevcmds.cpp asks it
// before it starts the checker.
#pragma once

// True when no one but its owners and root can change the checker at `path` or
// replace it anywhere on its way; else false after "<path>: not run: <reason>" (or
// the system's text of a failed look-up) on standard error.
bool checkerIsSafe(const char* path);
