// User context switching of the system layer: logs a cluster user on with the
// password registered for the user (from the cluster when a master list is set,
// else from the password file), optionally puts the logon into a terminal
// session and loads the user's profile, and impersonates the user on the calling
// thread; hands out logon tokens, and the boot time. The process start
// (nt/procstart.h) starts its children with the stored token.
#pragma once
#include <ctime>

#include "win/createprocess.h"
#include "win/types.h"

// Bits of userProfileFlag_.
inline constexpr int userProfileUnloadNow = 2;   // unload a freshly loaded profile at once
inline constexpr int userProfileKept = 4;        // a kept profile waits to be unloaded
inline constexpr int userProfileNever = 8;       // never load profiles

// Acts as `user` (a cluster user name, or "_lastuser_") on the calling thread:
// 0, 29 bad user name, 92 no registered password or it cannot be decoded (or the
// cluster's error of a failed look-up), 83 the session id could not be set, 87
// the logon or the impersonation failed. A profile that cannot be loaded is
// logged and the switch goes on without it.
int procChangeUser_(const char* user);
// A heap cell holding a new logon token of `user` (the caller closes the token
// and frees the cell), or NULL.
win::HANDLE* getTokenForUser_(const char* user);
// Unloads the profile a switch kept.
void unloadUserProfile_();
void setLogonSessionId_(win::DWORD id);
void setLogonType_(int type);
// Set or clear bits of userProfileFlag_, only when ZOR_LOAD_USER_PROFILE is
// "roaming" and ZOR_SERVICEISADMIN is "yes".
void setUserProfileFlag_(int bits);
void clearUserProfileFlag_(int bits);
// Drops the current token and stores `id`; with a non-zero id the current token
// becomes a copy of the process's own token in that session: 1, or 0 on failure
// (also for id 0).
int useSelfTokenInSession_(win::DWORD id);
// The boot time (now minus the time since boot in whole seconds) into `*t`,
// logged at LOG_NOTICE; 0.
int getBootTime(time_t* t);

// ---- Registration point ----
// The cluster's stored password text of a user (a 65-byte heap buffer), or null
// with zrerrno set; installed by the QEV client.
struct passwordFetchService {
    char* (*getPassword)(const char* user);
};
void registerPasswordFetch_(const passwordFetchService* service);

// ---- For the process start ----
// The stored token (null: none) and whether a session id is stored with it.
win::HANDLE userContextToken_(int* hasSessionId);
// Hands the stored token over: the store forgets it.
win::HANDLE takeUserContextToken_();
// Starts the process as the token's user (CreateProcessAsUserA).
win::BOOL createProcessAsUserContext_(win::HANDLE token, int useSession, char* cmdLine, win::DWORD flags,
                                      void* env, const char* cwd, win::STARTUPINFOA* si, win::BOOL inherit,
                                      win::PROCESS_INFORMATION* pi);

// ---- Test seams ----
int userProfileFlag_();
// Back to a fresh process's state (the current token closed, no last user).
void resetUserContext_();
