// Logons of the stand-in layer: LogonUserA against the account store's salted
// password digests, logon tokens (session id, duplication), impersonation on the
// calling thread, starting a process as a token's user, and user profiles over
// the account's home or profile directory. The system layer's user switching and
// password checks call these (docs/winstate-accounts.md).
#pragma once
#include <string>
#include "win/createprocess.h"
#include "win/security.h"
#include "win/types.h"
#include "win/widechar.h"

namespace win {

inline constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
inline constexpr DWORD LOGON32_LOGON_BATCH = 4;
inline constexpr DWORD LOGON32_LOGON_SERVICE = 5;
inline constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

enum SECURITY_IMPERSONATION_LEVEL : int {
    SecurityAnonymous,
    SecurityIdentification,
    SecurityImpersonation,
    SecurityDelegation
};
enum TOKEN_TYPE : int { TokenPrimary = 1, TokenImpersonation = 2 };

// Logs `user` of `domain` (null, "" or "." or this computer's name: an account
// of this computer) on with `password`. Types 2, 4 and 5 with the default
// provider (others: 87). The account must have a password in the store: a
// `local` line for an account of this computer (a Linux user or one the
// directory made), the `password=` of a domain user; an unknown account or a
// wrong password gives 1326. The token carries the user, its groups, the logon
// type and session id 0; close it with CloseHandle.
BOOL LogonUserA(LPCSTR user, LPCSTR domain, LPCSTR password, DWORD logonType, DWORD provider, HANDLE* token);
// Number of LogonUserA calls made in this process, and the type the last one
// asked for (tests count logons).
unsigned long logonUserCalls_();
DWORD lastLogonType_();

// TokenSessionId only (else 87): `info` points to the DWORD session id. Setting
// it needs SeTcbPrivilege, which only the super-user holds (else 1314).
BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD length);
// A new token with the same user, groups, logon type, session id and identity.
BOOL DuplicateTokenEx(HANDLE token, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* newToken);
// Makes the token the calling thread's: OpenThreadToken and GetUserNameA report
// it until RevertToSelf. Linux has no identity per thread: file access stays the
// process's.
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL RevertToSelf();

// Starts a process as the token's user. As the super-user the child takes the
// token's uid, gid and groups before exec; when the token is the caller's own
// uid it is a plain start; otherwise 1314.
BOOL CreateProcessAsUserA(HANDLE token, LPCSTR applicationName, LPSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                          BOOL inheritHandles, DWORD creationFlags, void* environment, LPCSTR currentDirectory,
                          STARTUPINFOA* startupInfo, PROCESS_INFORMATION* pi);
// The wide-character start-up information (CreateProcessAsUserW).
struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;  // accepted and not used
    LPWSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
// The same start with UTF-16 texts: the application name, command line, working
// directory, desktop and title are converted to the ANSI code page
// (win/widechar.h) and the start goes on as CreateProcessAsUserA's. With
// CREATE_UNICODE_ENVIRONMENT the environment block is UTF-16 (strings each
// ended by a 0 unit, one more 0 at the end) and is converted too; without it the
// block is taken as ANSI. A text that does not convert gives 1113, a start-up
// information of another size 87.
BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                          BOOL inheritHandles, DWORD creationFlags, void* environment, LPCWSTR currentDirectory,
                          STARTUPINFOW* startupInfo, PROCESS_INFORMATION* pi);

// ---- Profiles ----
inline constexpr DWORD PI_NOUI = 1;
struct PROFILEINFOA {
    DWORD dwSize;            // sizeof(PROFILEINFOA), else 87
    DWORD dwFlags;
    LPSTR lpUserName;
    LPSTR lpProfilePath;     // null: the account's home directory
    LPSTR lpDefaultPath;
    LPSTR lpServerName;
    LPSTR lpPolicyPath;
    HANDLE hProfile;         // out: the loaded profile
};
// Loads the profile of the token's user: the given path, else the account's home
// directory. hProfile is set when the directory exists; else 2. Unload (and
// close) it with UnloadUserProfile.
BOOL LoadUserProfileA(HANDLE token, PROFILEINFOA* profile);
BOOL UnloadUserProfile(HANDLE token, HANDLE profile);
// Number of profiles loaded and not unloaded in this process.
unsigned long loadedProfiles_();

// ---- Layer-internal ----
// A salted PBKDF2-SHA256 digest of `password` in the store's form
// "pbkdf2-sha256$<iterations>$<salt hex>$<digest hex>", or "" on failure.
std::string passwordDigest_(const char* password);
// True when `password` matches a digest of passwordDigest_'s form.
bool passwordMatches_(const std::string& digest, const char* password);

} // namespace win
