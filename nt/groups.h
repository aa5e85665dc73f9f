// Questions about Windows accounts asked in Unix terms: the members of a group
// (zr::getgrnam), a user's home directory and profile path, the local name of
// the built-in Administrators group, whether a user administers a host, and
// putting a directory first in PATH. Users and groups are looked up in the
// directory service (WinNT paths); the built-in group through S-1-5-32-544.
// Callers: the cluster reader's administrator lists, the user identity, the
// POSIX user record, the user switching and the configuration owner checks.
#pragma once
#include <cstdint>

#include "win/types.h"

namespace zr {

// The group record, one static instance overwritten (and its previous contents
// freed) by every getgrnam (valid until the next call).
struct group {
    char* gr_name;     // the group's name without its domain
    int32_t gr_gid;
    char** gr_mem;     // DOMAIN\member texts, ended by null
};

// The group DOMAIN\group with its members; null on failure (a local group,
// domain ".", is refused).
group* getgrnam(const char* name);

} // namespace zr

// Prints the group record on standard output (or an error line on standard error).
void printGroup_(const char* name);

// The home directory of a cluster user name into `buf` (at most 512 bytes and
// `len`): 0 (the text may be empty) or -1. Answers are cached for a day per user
// name (any case); SKIP_WIN_HOMEDIR set to "y" or "yes" skips the directory.
int getUserHomeDir(const char* user, char* buf, int len);
// Prints "Dir for %s: [%d] %s\n" on standard output.
void printHomeDir_(const char* user);
// The profile path of a cluster user name into `buf` (`len` bytes): 0 or -1.
int getUserProfilePath(const char* user, char* buf, int len);

// 1 when the registry value ZOR_USE_LOCAL_NT of the product key starts with 'y'
// or 'Y', else 0.
int useLocalNt_();

// The local name of the Administrators group into `buf` (40 bytes; empty when it
// cannot be looked up); non-zero on success.
int getAdminGroupName_(char* buf);
// The name of the built-in alias S-1-5-32-<rid> on `systemName` (null: this
// computer) into `name` (`*nameLen` characters in, the length out); non-zero
// when found. Texts are narrow in this port.
int lookupAliasFromRid(const char* systemName, win::DWORD rid, char* name, win::DWORD* nameLen);
// 1 when `user` is a member (directly or through member groups) of the
// Administrators group of `host` (null: this computer) or is LocalSystem; 0 when
// not; -1 when a look-up failed.
int isAdminOfHost(const char* host, const char* user);

// Puts `dir` first in PATH (removing a later occurrence): 1 changed, 0 nothing to
// do or the change failed, -1 memory or environment failure. PATH has its Linux
// form here: components separated by ':', one trailing '/' not counted.
int PrependPathIfNotAlreadyExists(const char* dir);
// The component of `pathText` equal to the first `len` characters of `dir`, or null.
const char* DoesPathComponentExist(const char* dir, int len, const char* pathText);
