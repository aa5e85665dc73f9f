// Security stand-in: security identifiers (SIDs), access lists, security
// descriptors in absolute and self-relative form, process and thread tokens, and
// the security of files and file handles. A file's descriptor is built from its
// owner, group and mode (docs/winstate-accounts.md); an access list set with
// SetFileSecurityA is kept under the state root until the file's status changes.
// The system layer's security summary and user identity call these.
#pragma once
#include <cstddef>

#include "win/types.h"

namespace win {

using PSID = void*;
using ACCESS_MASK = DWORD;
using SECURITY_INFORMATION = DWORD;
using PSECURITY_DESCRIPTOR = void*;
using SECURITY_DESCRIPTOR_CONTROL = WORD;

inline constexpr DWORD ERROR_NO_TOKEN = 1008;
inline constexpr DWORD ERROR_INVALID_SID = 1337;
inline constexpr DWORD ERROR_INVALID_ACL = 1336;
inline constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr DWORD ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;
inline constexpr DWORD ERROR_BAD_NETPATH = 53;

// ---- Security identifiers ----

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};

// S-<Revision>-<authority>-<sub 0>-...; SubAuthority holds SubAuthorityCount words.
struct SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
};

inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NULL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 0}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};

inline constexpr DWORD SECURITY_WORLD_RID = 0;            // S-1-1-0, Everyone
inline constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;    // S-1-5-18, LocalSystem
inline constexpr DWORD SECURITY_NT_NON_UNIQUE = 21;       // S-1-5-21-..., computer and domain accounts
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;  // S-1-5-32, built-in aliases
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
inline constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;

enum SID_NAME_USE : int {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
};

// A heap SID of `count` (1..8) sub-authorities, freed with FreeSid.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* sid);
// Frees a SID of AllocateAndInitializeSid; returns null.
void* FreeSid(PSID sid);
DWORD GetSidLengthRequired(BYTE count);
// Sets revision, authority and count of a SID the caller has room for; the
// sub-authorities are left for GetSidSubAuthority.
BOOL InitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, BYTE count);
// Revision 1 and at most 15 sub-authorities (null: FALSE_).
BOOL IsValidSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
DWORD GetLengthSid(PSID sid);
BOOL CopySid(DWORD destLength, PSID dest, PSID src);
BYTE* GetSidSubAuthorityCount(PSID sid);
DWORD* GetSidSubAuthority(PSID sid, DWORD index);
SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid);
// "S-1-5-21-..." into a block the caller frees with LocalFree.
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text);
// A SID from its text form, in a block the caller frees with LocalFree; a text
// that is not a SID gives 1337.
BOOL ConvertStringSidToSidA(LPCSTR text, PSID* sid);

// ---- Access lists ----

struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;   // bytes of the list with its entries and free space
    WORD AceCount;
    WORD Sbz2;
};
using PACL = ACL*;

inline constexpr DWORD ACL_REVISION = 2;

struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};

inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr BYTE SYSTEM_AUDIT_ACE_TYPE = 2;

// Allowed and denied entries: the header, the mask, then the SID from SidStart on.
struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;

enum ACL_INFORMATION_CLASS : int { AclRevisionInformation = 1, AclSizeInformation = 2 };
struct ACL_SIZE_INFORMATION {
    DWORD AceCount;
    DWORD AclBytesInUse;
    DWORD AclBytesFree;
};

// Access rights of files.
inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
inline constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
inline constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
inline constexpr ACCESS_MASK DELETE = 0x00010000;
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
inline constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
inline constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
inline constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
inline constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
inline constexpr ACCESS_MASK FILE_GENERIC_WRITE = 0x00120116;
inline constexpr ACCESS_MASK FILE_GENERIC_EXECUTE = 0x001200A0;

// An empty list of `length` bytes (at least sizeof(ACL), at most 65532, a
// multiple of 4); revision 2 only.
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
// Appends an entry; a list without room gives 1344.
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);
BOOL IsValidAcl(PACL acl);
// AclSizeInformation only (else 87).
BOOL GetAclInformation(PACL acl, void* info, DWORD length, ACL_INFORMATION_CLASS infoClass);
// The entry at `index`; past the last: 87.
BOOL GetAce(PACL acl, DWORD index, void** ace);

// ---- Security descriptors ----

// Absolute form: pointers to the parts.
struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
};
// Self-relative form: offsets of the parts from the start of the block (0: none).
struct SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
};

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_GROUP_DEFAULTED = 0x0002;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PRESENT = 0x0010;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
inline constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;

// An empty absolute descriptor in the caller's SECURITY_DESCRIPTOR_MIN_LENGTH bytes.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd);
// Absolute descriptors only (a self-relative one gives 1338).
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted);
BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted);
// Either form. `*present` says whether the descriptor has a list; a present list
// may be null (no restriction).
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL* present, PACL* dacl, BOOL* defaulted);
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, BOOL* defaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, BOOL* defaulted);
// Bytes of a self-relative descriptor; of an absolute one its header.
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd);

// ---- Object security ----

// The self-relative descriptor of an existing file (links followed) with the
// parts `info` asks for (owner, group, access list; the audit list is 50). A
// buffer of fewer than `*needed` bytes gives 122 with `*needed` set.
// The owner of a file of uid 0 (or of an administrator uid the account store
// names) is the Administrators alias S-1-5-32-544.
BOOL GetFileSecurityA(LPCSTR path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd,
                      DWORD length, DWORD* needed);
// Keeps the access list of `sd` for the file (DACL_SECURITY_INFORMATION only,
// else 50); a descriptor without a list or with a null list keeps "no list".
// Only the file's owner or the super-user may do so (else 5).
BOOL SetFileSecurityA(LPCSTR path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd);
// As GetFileSecurityA for a handle of CreateFileA (the file it was opened on);
// other kernel objects have no descriptor here (50).
BOOL GetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd,
                             DWORD length, DWORD* needed);
BOOL SetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd);
// Services have no descriptors in this layer: 50. Window stations and desktops
// keep an access list on their record (win/desktop.h).
BOOL QueryServiceObjectSecurity(void* service, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd,
                                DWORD length, DWORD* needed);
BOOL SetServiceObjectSecurity(void* service, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd);
BOOL GetUserObjectSecurity(HANDLE object, SECURITY_INFORMATION* info, PSECURITY_DESCRIPTOR sd,
                           DWORD length, DWORD* needed);
BOOL SetUserObjectSecurity(HANDLE object, SECURITY_INFORMATION* info, PSECURITY_DESCRIPTOR sd);

// ---- Tokens ----

inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_READ = 0x00020008;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;

inline constexpr DWORD SE_GROUP_MANDATORY = 0x1;
inline constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x2;
inline constexpr DWORD SE_GROUP_ENABLED = 0x4;

enum TOKEN_INFORMATION_CLASS : int { TokenUser = 1, TokenGroups = 2, TokenSessionId = 12 };

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};
struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
};

// Pseudo handle of the calling thread (needs no closing). The calling process's
// is GetCurrentProcess of win/createprocess.h.
HANDLE GetCurrentThread();

// The token of this process (its own pseudo or real handle; another process: 5).
// The user is the effective uid's local account; the groups are Everyone, Users,
// the uid's local groups and, for the super-user or an administrator uid of the
// account store, Administrators. Close with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
// The calling thread's own token: 1008 unless a test gave the thread one.
BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL openAsSelf, HANDLE* token);
// TokenUser, TokenGroups or TokenSessionId (a DWORD) (else 87); the SIDs follow the record in the caller's
// buffer. A buffer of fewer than `*returned` bytes gives 122 with the size.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD length,
                         DWORD* returned);

// Test hooks. The process token's user becomes `sid` (null: the effective uid's
// account again); the calling thread gets a token of `sid` (null: none); while
// `denied` is set, OpenProcessToken fails with 5.
void setProcessTokenUser_(PSID sid);
void setThreadTokenUser_(PSID sid);
void setProcessTokenDenied_(bool denied);

} // namespace win
