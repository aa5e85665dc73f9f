// The configuration checker's walk: whether the program that the configuration
// check runs with zradmin's rights (root's on a master candidate) could be changed
// or put in its place by another user. The check of admin/qevcmds.cpp asks it
// before it starts the checker.
#pragma once
#include <cstddef>

// True when the access ACL `data` (`size` bytes of a file's
// system.posix_acl_access attribute) lets a user or group other than root's
// write through a named entry that the mask lets through, or when it is not a
// well-formed ACL (the walk then refuses the file as it would an open one).
bool aclLetsOthersWrite(const unsigned char* data, size_t size);

// True when no one but its owners and root can change the checker at `path` or
// replace it anywhere on its way; else false after "<path>: not run: <reason>" (or
// the system's text of a failed look-up) on standard error.
bool checkerIsSafe(const char* path);
