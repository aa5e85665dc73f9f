// Local accounts, domain hosts and password checks of the system layer, through
// the directory (win/adsi.h, win/directory.h): the computers of a domain, the
// local computer name in lower case, creating and removing a local account,
// changing a password, and checking a password by logging the user on. Part of
// the layer's interface for the product's daemons and tools.
#pragma once
#include <cstdint>

#include "win/com.h"
#include "win/types.h"

// One entry of the domain host list: the computer name in lower case (at most 31
// characters) and a flag that is always 1.
struct domainHost {
    char name[32];
    int32_t flag;
};

// The computers of `domain`: 1 with `*count` and `*hosts` (one process-wide list,
// valid until the next call; the caller does not free it), 0 on failure. A name
// longer than 31 characters is left out with a warning.
int domainHostEnum(const char* domain, int* count, domainHost** hosts);
// Size a buffer for getComputerNameLower_ needs (computer names hold at most 64).
inline constexpr int computerNameLowerSize = 65;
// The local computer name in lower case, copied into `buf` (computerNameLowerSize
// bytes); returns `buf`.
char* getComputerNameLower_(char* buf);
// Creates the local account `user` with `passwd` on `host`, as not requiring a
// password: 0, 1 out of memory, or the failing directory call's result.
win::HRESULT createLocalAcct(const char* user, const char* passwd, const char* host);
// Deletes the local account `user` of `host`: 0, 8 out of memory, or the failing call's result.
win::HRESULT removeLocalAcct(const char* user, const char* host);
// Changes the password of `user` of `domainOrHost`: the change's result (0 success).
win::HRESULT chgUserPasswd(const char* user, const char* oldPasswd, const char* newPasswd, const char* domainOrHost);
// Logs the cluster user `user` on with `passwd`: 0 when it is right, the logon's
// system error (such as 1326), or 87 for bad arguments or an unresolvable user.
int isPasswdValid(const char* user, const char* passwd);
