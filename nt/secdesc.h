// Small Windows services of the system layer: registry values, mapping a UNC
// path to a network drive and back, the image path and name of a process,
// building and querying security descriptors, a readable summary of an
// object's owner, group and access list, and the token of the running process.
// The configuration reader and the identity-library loader use the summary to
// make sure a privileged file belongs to the administrators; the event log uses
// the process-path and token calls; the local-NT switch reads the registry.
#pragma once
#include <cstdint>

#include "win/registry.h"
#include "win/security.h"
#include "win/types.h"

// One access entry of a summary.
struct aceInfo {
    char name[512];     // account of the entry's SID; "UNKNOWN!" when it cannot be looked up
    win::BYTE type;     // the entry's type byte (allowed 0, denied 1, audit 2 ...)
    win::DWORD mask;    // access mask
};

// Summary of a descriptor, owned by the caller (freeZRSecurityDescriptor).
struct secDescInfo {
    char owner[512];    // owner's account name (domain not kept); empty without owner
    char group[512];    // group's account name; empty without group
    int16_t aceCount;   // entries; -1 when the descriptor has no access list
    aceInfo* aces;      // aceCount entries; null when the list is empty or absent
};

// Object kinds of getObjectSD, setObjectSD_ and getZRSecurityDescriptor.
inline constexpr char secObjFile = 1;     // the object is a path (const char*)
inline constexpr char secObjService = 2;  // a service handle
inline constexpr char secObjKernel = 3;   // a kernel-object handle (a file handle among them)
inline constexpr char secObjUser = 4;     // a window station or desktop handle

// Rewrites "\\\\server\\share[\\rest]" in place (buffer of at least 1024 bytes)
// as the connected drive followed by "\\rest" (or the drive alone). 0 mapped, the
// connection's error code, or 1 when nothing was done (null, not a UNC path,
// no share part).
int getNetUseConnection(char* path);
// Cancels the drive connection of a path "X:..." and returns the system's
// answer; 0 for a path without a drive letter, 1 for null.
int cancelNetUseConnection(const char* path);

// Image path (full) or name (file only) of a process into `buf` (1024 bytes):
// 1, or 0 on failure.
int getBinaryPathByProcHandle(win::HANDLE process, char* buf);
int getBinaryPathByPid(win::DWORD pid, char* buf);
int getBinaryNameByProcHandle(win::HANDLE process, char* buf);
int getBinaryNameByPid(win::DWORD pid, char* buf);

// Opens or creates `subKey` and writes (set non-zero) or deletes the value.
// Returns the system error code, 0 on success.
win::LONG zorSetKeyValue(win::HKEY root, const char* subKey, const char* valueName, int set, win::DWORD type,
                         const win::BYTE* data, win::DWORD size);
// Reads a value into `data` (`*size` bytes in, the value's size out); a null
// value name only tests that the key opens. A value larger than the buffer gives
// 234 with the needed size. Returns the system error code, 0 on success.
win::LONG queryRegKeyValue(win::HKEY root, const char* subKey, const char* valueName, win::DWORD* type,
                           win::BYTE* data, win::DWORD* size);

// A new empty absolute descriptor (heap), or null.
win::PSECURITY_DESCRIPTOR initSD();
// Frees a descriptor of initSD (null is allowed); free its list first (freeSdAcl).
void freeSD_(win::PSECURITY_DESCRIPTOR sd);
// Without `grant`: an empty access list (nobody gets anything). With `grant` and
// a SID: one entry allowing `mask` to it. With `grant` and no SID: no list (no
// restriction). 1, or 0.
int initSdAcl(win::PSECURITY_DESCRIPTOR sd, int grant, win::PSID sid, win::DWORD mask);
// Frees the descriptor's access list, if any: 1, or 0 when it cannot be read.
int freeSdAcl(win::PSECURITY_DESCRIPTOR sd);

// A heap copy (free with std::free) of the object's descriptor with the parts
// `flags` asks for, or null. `object` is a path for kind 1, a handle otherwise.
win::PSECURITY_DESCRIPTOR getObjectSD(const void* object, char kind, win::SECURITY_INFORMATION flags);
int setObjectSD_(const void* object, char kind, win::SECURITY_INFORMATION flags, win::PSECURITY_DESCRIPTOR sd);

// The summary of the object's owner, group and access list, names looked up on
// `systemName` (null: this computer); null on failure.
secDescInfo* getZRSecurityDescriptor(const char* systemName, const void* object, char kind);
void freeZRSecurityDescriptor(secDescInfo* info);

// The process token for reading (the thread's when the process token is
// refused): 1 with a token the caller closes, or 0.
int getMyToken(win::HANDLE* token);
