// User identity of the system layer: Windows accounts to cluster user names and
// back, through the dispatch table of the five identity operations (built in, or
// exported by the optional identity library vakid.so in ZOR_SERVERDIR), the rules
// by which the domain part of a name is kept or dropped, and the user records
// with their cache. A cluster user name is DOMAIN\user, or the bare user name when
// its domain is listed in ZOR_USER_DOMAIN; the domain of an account of this
// computer is written ".". The messaging layer's authentication record, the POSIX
// user calls and the group look-ups build on it.
// Results: 0 (or a record) on success, -1 (or null) with zrerrno set on failure,
// except where a declaration below names its own result: the five operations of
// the dispatch table (and of an identity library) return the error number itself,
// setKeepDomain4BaseCmd refuses a value with 3, and the domain tests give 1 or 0.
#pragma once
#include <cstdint>

#include "nt/groups.h"
#include "nt/posix.h"
#include "win/security.h"

// The five identity operations: 0, or a library error number; the caller owns
// every buffer. An identity library exports them under these names (C linkage)
// with these arguments.
using getZORUserFn = int (*)(char* buf, int len);
using getZORUserByNameFn = int (*)(const char* osUser, const char* domain, char* buf, int len);
using getZORUserByUidFn = int (*)(int32_t uid, char* buf, int len);
using getOSUserNameFn = int (*)(const char* name, char* osUser, int osUserLen, char* domain, int domainLen);
using getOSUidFn = int (*)(const char* name, int32_t* uid);

// The dispatch table, filled on the first identity operation.
struct idLibTable {
    int loaded;      // loading was tried
    int failed;      // the identity library was found unusable
    void* handle;    // the loaded library, or null
    getZORUserFn getZORUser_;
    getZORUserByNameFn getZORUserByName_;
    getZORUserByUidFn getZORUserByUid_;
    getOSUserNameFn getOSUserName_;
    getOSUidFn getOSUid_;
};
extern idLibTable idLibOps;

// The identity operations through the table: 0, or -1 with zrerrno set (83 when
// the identity library is unusable).
// The calling user's cluster user name.
int getZORUser_(char* buf, int len);
// The cluster user name of the account `osUser` of `domain` ("." for this computer).
int getZORUserByName_(const char* osUser, const char* domain, char* buf, int len);
// The cluster user name of a uid, searched in the domains of ZOR_USER_DOMAIN.
int getZORUserByUid_(int32_t uid, char* buf, int len);
// Splits a cluster user name into the account and its domain.
int getOSUserName_(const char* name, char* osUser, int osUserLen, char* domain, int domainLen);
// The uid (the last sub-authority of the account's SID) of a cluster user name.
int getOSUid_(const char* name, int32_t* uid);

// User records: the static record of zr::getpwnam (valid until the next look-up),
// or null with zrerrno 29.
zr::passwd* getpwzoruser_(const char* name);
// With the home directory looked up.
zr::passwd* getpwzoruserHome_(const char* name);
// Tried a second time when the first try gives null.
zr::passwd* getpwzoruserTwice_(const char* name);
zr::group* getgrnamTwice_(const char* name);
// Retried up to ZOR_GETPWNAM_RETRY times (default 3), one second apart.
zr::passwd* getpwzoruserRetry(const char* name, const char* caller);
// Through the user cache: a record found is served for a day (name, uid and gid
// only, owned by the cache), an unknown user gives null for a minute without a
// new look-up (and without setting zrerrno). A fresh look-up returns the static
// record.
zr::passwd* getpwzoruserEnh(const char* name);

// The SID of domain\user (domain "." for this computer), heap memory the caller
// frees with std::free; null with zrerrno set (86, 23, 83 or 29).
win::PSID GetSIDUser(const char* user, const char* domain);

// Sets the keep-domain switch (0 or 1) and returns its previous value; any other
// value is refused with the result 3.
int setKeepDomain4BaseCmd(int value);
// 1 when the domain part of `name` (the part before its first '\', or the whole
// name; at most 79 characters) is listed in ZOR_USER_DOMAIN, else 0.
int isUserDomainListed_(const char* name);
// For DOMAIN\user with DOMAIN listed in ZOR_USER_DOMAIN, the text after the '\';
// otherwise the name itself.
const char* stripUserDomain_(const char* name);

// Configuration values (ZOR_SERVERDIR, ZOR_USER_DOMAIN, ZOR_WIN_USE_THREAD_TOKEN,
// ZOR_GETPWNAM_RETRY, the cluster ids): the configuration table's once the first
// configuration read has read it (confValueOrEnv_), else the process environment.
const char* idConfigValue_(const char* key);

// Hands the identity operations and the home-directory look-up to the POSIX user
// calls (zr::getuid, zr::getpwnam). Runs when this module is linked in; calling
// it again does no harm. (The utilities reach stripUserDomain_ from the start.)
void installIdentityOps_();
