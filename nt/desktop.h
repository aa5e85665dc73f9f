// Desktop, object access and the stored-password read of the system layer:
// opening the process's window station and the thread's desktop to every user,
// the separate desktop of remote-execution jobs, two strings another process of
// the product publishes in a named block, and one user's stored password text
// from the password file for the user switching (nt/usercontext.h).
#pragma once

#include "win/types.h"

// Longest path of the password file (without its NUL); a longer one is refused.
inline constexpr int zorUserPassPathMax = 259;
// Bytes of the shared block that are mapped and read.
inline constexpr int sharedStringsBytes = 4096;

// The stored password text of `name` (compared without regard to case) in a
// 65-byte heap buffer the caller frees: the record's 64-byte text and a NUL, or
// "" when the file holds no record for the name; NULL (logged) when the path is
// too long or the file cannot be opened after 11 tries with 1-second pauses, or
// cannot be read.
char* getZORUserPass_(const char* name);
// Test seam: the pause between the open tries (null: win::Sleep).
using passReadSleepFn = void (*)(unsigned milliseconds);
void setPassReadSleepFn_(passReadSleepFn fn);

// Gives the window station or desktop `object` a present null access list: 1,
// or 0 with the failure logged.
int setObjAllAccess(win::HANDLE object);
// setObjAllAccess on the process's window station (when it has one) and the
// calling thread's desktop: 1 when both were opened, else 0.
int setWinstaDesktopAllAccess_();
// "ZORDOKDESKTOP" once that desktop was opened or created (kept open for the
// life of the process; later calls answer from the cache), or NULL (logged).
char* getDokDesktop();
// Points `first` and `second` at the two NUL-terminated strings at the start of
// the block named by ZOR_SHARED_STRINGS_NAME (mapped for reading once, for the
// life of the process): 0, or -1 when the setting is unset, the block cannot be
// opened or mapped, or its two strings do not end within its first 4096 bytes.
int readSharedStrings_(const char** first, const char** second);
// Test seam: forgets the mapped block and the desktop cache (unmapping and
// closing them), as in a fresh process.
void resetDesktopState_();
