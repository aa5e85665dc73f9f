// Access-list helpers of the stand-in layer: a file's security read and written
// by name, the explicit entries of an access list, and an access list merged
// with new entries. Files only, over the security stand-in (win/security.h):
// what is written is kept as that layer keeps any file's access list. The
// logger's EnableFileAccountPrivilege calls these. Each call returns its
// Windows result code (ERROR_SUCCESS 0) rather than setting the last error.
#pragma once
#include "win/security.h"
#include "win/types.h"

namespace win {

enum SE_OBJECT_TYPE : int {
    SE_UNKNOWN_OBJECT_TYPE = 0,
    SE_FILE_OBJECT = 1,
    SE_SERVICE = 2,
    SE_PRINTER = 3,
    SE_REGISTRY_KEY = 4,
    SE_LMSHARE = 5,
    SE_KERNEL_OBJECT = 6,
    SE_WINDOW_OBJECT = 7,
};

enum ACCESS_MODE : int {
    NOT_USED_ACCESS = 0,
    GRANT_ACCESS,
    SET_ACCESS,
    DENY_ACCESS,
    REVOKE_ACCESS,
    SET_AUDIT_SUCCESS,
    SET_AUDIT_FAILURE,
};

enum MULTIPLE_TRUSTEE_OPERATION : int { NO_MULTIPLE_TRUSTEE = 0, TRUSTEE_IS_IMPERSONATE };

enum TRUSTEE_FORM : int {
    TRUSTEE_IS_SID = 0,
    TRUSTEE_IS_NAME,
    TRUSTEE_BAD_FORM,
    TRUSTEE_IS_OBJECTS_AND_SID,
    TRUSTEE_IS_OBJECTS_AND_NAME,
};

enum TRUSTEE_TYPE : int {
    TRUSTEE_IS_UNKNOWN = 0,
    TRUSTEE_IS_USER,
    TRUSTEE_IS_GROUP,
    TRUSTEE_IS_DOMAIN,
    TRUSTEE_IS_ALIAS,
    TRUSTEE_IS_WELL_KNOWN_GROUP,
    TRUSTEE_IS_DELETED,
    TRUSTEE_IS_INVALID,
    TRUSTEE_IS_COMPUTER,
};

// Who an entry is for: a SID (ptstrName holds the PSID) or an account name.
struct TRUSTEE_A {
    TRUSTEE_A* pMultipleTrustee;
    MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
    TRUSTEE_FORM TrusteeForm;
    TRUSTEE_TYPE TrusteeType;
    LPSTR ptstrName;
};

struct EXPLICIT_ACCESS_A {
    DWORD grfAccessPermissions;
    ACCESS_MODE grfAccessMode;
    DWORD grfInheritance;
    TRUSTEE_A Trustee;
};

// Inheritance of an entry (the entry header's flags).
inline constexpr DWORD NO_INHERITANCE = 0x0;
inline constexpr DWORD OBJECT_INHERIT_ACE = 0x1;
inline constexpr DWORD CONTAINER_INHERIT_ACE = 0x2;
inline constexpr DWORD NO_PROPAGATE_INHERIT_ACE = 0x4;
inline constexpr DWORD INHERIT_ONLY_ACE = 0x8;
inline constexpr DWORD INHERITED_ACE = 0x10;
inline constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x3;

// Every right of a file; what GENERIC_ALL means for one.
inline constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;


// The security of the file `name` (links followed) with the parts `info` asks
// for (owner, group, access list; the audit list gives 50). The parts point
// into `*sd`, which the caller frees with LocalFree; `*dacl` is null when the
// file has no list. Other object types give 50; a null `sd` gives 87.
DWORD GetNamedSecurityInfoA(LPCSTR name, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info, PSID* owner,
                            PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* sd);
// Sets the access list of the file `name` (DACL_SECURITY_INFORMATION only, else
// 50; a null list keeps "no list"). Generic rights become the file's rights:
// GENERIC_READ, GENERIC_WRITE, GENERIC_EXECUTE give FILE_GENERIC_READ, _WRITE,
// _EXECUTE, and GENERIC_ALL gives FILE_ALL_ACCESS. Only the file's owner or the
// super-user may do so (5).
DWORD SetNamedSecurityInfoA(LPSTR name, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info, PSID owner,
                            PSID group, PACL dacl, PACL sacl);
// The allowing (GRANT_ACCESS) and denying (DENY_ACCESS) entries of `acl` that
// were not inherited, in list order, each with a SID trustee. One block, freed
// with LocalFree, holds the records and their SIDs; none gives a count of 0 and
// a null list. A null `acl` has no entries; a malformed one gives 1336.
DWORD GetExplicitEntriesFromAclA(PACL acl, ULONG* count, EXPLICIT_ACCESS_A** entries);
// A new access list (freed with LocalFree) of `oldAcl` (may be null) merged
// with `count` entries. Only GRANT_ACCESS is known (else 50): the trustee's
// existing allowing entries join the new one, whose rights are the union.
// Denying entries come first, then the granted entries, then the other
// allowing entries, then inherited ones. Trustees are SIDs (invalid: 1337) or
// account names looked up with LookupAccountNameA (unknown: 1332); other forms
// and multiple trustees give 50. A list past 65532 bytes gives 1344.
DWORD SetEntriesInAclA(ULONG count, EXPLICIT_ACCESS_A* entries, PACL oldAcl, PACL* newAcl);

} // namespace win
