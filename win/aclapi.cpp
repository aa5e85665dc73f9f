// Access-list helpers over the security stand-in: named file security, explicit
// entries and merged access lists.
#include "win/aclapi.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "win/accounts.h"
#include "win/lasterror.h"

namespace win {

namespace {

// Unpacks access lists into byte copies of their entries, works on those copies and packs a new
// list from them. readEntries does the unpacking and refuses a malformed list, the small helpers
// read and patch the mask and SID inside the copied bytes, and buildAcl writes entries back in the
// order given. GetNamedSecurityInfoA and SetNamedSecurityInfoA carry the result to and from the
// file security calls, while GetExplicitEntriesFromAclA and SetEntriesInAclA take and give lists
// in memory. No state is kept between calls, and a returned block belongs to the caller.
constexpr DWORD aceFixedSize = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);  // header and mask before the SID
// An ACL keeps its size in 16 bits, and 65532 is the largest multiple of four that fits.
constexpr DWORD maxAclSize = 65532;
// INHERITED_ACE (0x10) is left out, so masking with this 0x0F strips it: 0x13 becomes 0x03.
constexpr DWORD inheritFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE |
                               INHERIT_ONLY_ACE;

// One entry of a list, as its bytes, with what the merge needs to know.
struct aceCopy {
    std::vector<BYTE> bytes;   // the whole entry
    // type and flags mirror the header at the front of bytes. buildAcl writes bytes alone, so a
    // change made just here would not reach a list.
    BYTE type = 0;
    BYTE flags = 0;
    bool hasSid = false;       // an allowing or denying entry with a readable SID
};

// The mask sits right behind the header. Callers use this on entries with hasSid set, which
// guarantees that the bytes reach that far.
ACCESS_MASK aceMask(const aceCopy& a)
{
    ACCESS_MASK m = 0;
    std::memcpy(&m, a.bytes.data() + sizeof(ACE_HEADER), sizeof m);
    return m;
}

void setAceMask(aceCopy& a, ACCESS_MASK m)
{
    std::memcpy(a.bytes.data() + sizeof(ACE_HEADER), &m, sizeof m);
}

// Points into the entry's own buffer, so the result is good only as long as that entry and its
// bytes stay in place.
PSID aceSid(aceCopy& a)
{
    return a.bytes.data() + aceFixedSize;
}

// The entries of `acl`, or 1336 when the list or one of its entries is malformed.
DWORD readEntries(PACL acl, std::vector<aceCopy>* out)
{
    if (!IsValidAcl(acl))
        return ERROR_INVALID_ACL;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* p = nullptr;
        if (!GetAce(acl, i, &p))
            return ERROR_INVALID_ACL;
        ACE_HEADER h;
        std::memcpy(&h, p, sizeof h);
        // AceSize decides how many bytes are copied below, so a size smaller than the header
        // itself is refused first.
        if (h.AceSize < sizeof h)
            return ERROR_INVALID_ACL;
        aceCopy a;
        a.bytes.assign(static_cast<BYTE*>(p), static_cast<BYTE*>(p) + h.AceSize);
        a.type = h.AceType;
        a.flags = h.AceFlags;
        // The shortest SID, with no sub-authorities, takes 8 bytes, so an entry under 16 bytes is
        // not probed for one. Entries of other types keep hasSid false and travel on as plain
        // bytes, without being an error.
        if ((h.AceType == ACCESS_ALLOWED_ACE_TYPE || h.AceType == ACCESS_DENIED_ACE_TYPE) &&
            h.AceSize >= aceFixedSize + GetSidLengthRequired(0)) {
            PSID sid = aceSid(a);
            // GetLengthSid goes by the sub-authority count, so validity is tested first. A SID
            // with two sub-authorities is 16 bytes long and needs an entry of at least 24.
            a.hasSid = IsValidSid(sid) && aceFixedSize + GetLengthSid(sid) <= h.AceSize;
        }
        out->push_back(std::move(a));
    }
    return ERROR_SUCCESS;
}

// Lays out header, mask and SID back to back. The SID must already be valid, since its length sets
// the entry size: 28 bytes of SID give an entry of 36.
aceCopy makeAce(BYTE type, BYTE flags, ACCESS_MASK mask, PSID sid)
{
    aceCopy a;
    const DWORD sidLen = GetLengthSid(sid);
    const WORD size = static_cast<WORD>(aceFixedSize + sidLen);
    a.bytes.resize(size);
    ACE_HEADER h{type, flags, size};
    std::memcpy(a.bytes.data(), &h, sizeof h);
    std::memcpy(a.bytes.data() + sizeof h, &mask, sizeof mask);
    std::memcpy(a.bytes.data() + aceFixedSize, sid, sidLen);
    a.type = type;
    a.flags = flags;
    a.hasSid = true;
    return a;
}

// The SID of a trustee into `sid` (SECURITY_MAX_SID_SIZE bytes).
DWORD trusteeSid(const TRUSTEE_A& t, BYTE* sid)
{
    if (t.pMultipleTrustee != nullptr || t.MultipleTrusteeOperation != NO_MULTIPLE_TRUSTEE)
        return ERROR_NOT_SUPPORTED;
    if (t.ptstrName == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (t.TrusteeForm == TRUSTEE_IS_SID) {
        // For this form ptstrName is not text but the SID pointer itself.
        PSID given = t.ptstrName;
        if (!IsValidSid(given))
            return ERROR_INVALID_SID;
        if (!CopySid(SECURITY_MAX_SID_SIZE, sid, given))
            return GetLastError();
        return ERROR_SUCCESS;
    }
    if (t.TrusteeForm != TRUSTEE_IS_NAME)
        return t.TrusteeForm == TRUSTEE_BAD_FORM ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED;
    // In: the room in the caller's buffer. The lookup also fails when the domain buffer is missing
    // or short, so one is supplied although its text is not used.
    DWORD sidSize = SECURITY_MAX_SID_SIZE;
    char domain[256];
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use = SidTypeUnknown;
    if (!LookupAccountNameA(nullptr, t.ptstrName, sid, &sidSize, domain, &domainSize, &use))
        return GetLastError();
    return ERROR_SUCCESS;
}

// A heap list (freed with LocalFree) of `entries` in their order.
DWORD buildAcl(const std::vector<aceCopy>& entries, PACL* out)
{
    DWORD size = sizeof(ACL);
    for (const aceCopy& a : entries)
        size += static_cast<DWORD>(a.bytes.size());
    // Rounds up to a multiple of four before the limit is tested: 45 becomes 48, and 44 stays 44.
    size = (size + 3) & ~DWORD{3};
    if (size > maxAclSize || entries.size() > 0xFFFF)
        return ERROR_ALLOTTED_SPACE_EXCEEDED;
    // Zeroed memory leaves the padding bytes after the last entry at zero.
    auto* acl = static_cast<PACL>(std::calloc(1, size));
    if (acl == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (!InitializeAcl(acl, size, ACL_REVISION)) {
        std::free(acl);
        return ERROR_INVALID_PARAMETER;
    }
    auto* p = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
    for (const aceCopy& a : entries) {
        std::memcpy(p, a.bytes.data(), a.bytes.size());
        p += a.bytes.size();
    }
    // The entries were copied in directly behind the header, so the count has to be set by hand.
    acl->AceCount = static_cast<WORD>(entries.size());
    *out = acl;
    return ERROR_SUCCESS;
}

// The file's rights for the generic rights of `mask`.
ACCESS_MASK mapGenericFileRights(ACCESS_MASK mask)
{
    // Rights that are not generic pass through unchanged, and the file rights are then added to
    // them.
    ACCESS_MASK out = mask & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
    if ((mask & GENERIC_READ) != 0)
        out |= FILE_GENERIC_READ;
    if ((mask & GENERIC_WRITE) != 0)
        out |= FILE_GENERIC_WRITE;
    if ((mask & GENERIC_EXECUTE) != 0)
        out |= FILE_GENERIC_EXECUTE;
    if ((mask & GENERIC_ALL) != 0)
        out |= FILE_ALL_ACCESS;
    return out;
}

} // namespace

DWORD GetNamedSecurityInfoA(LPCSTR name, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info, PSID* owner,
                            PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* sd)
{
    if (name == nullptr || sd == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (objectType != SE_FILE_OBJECT || (info & SACL_SECURITY_INFORMATION) != 0 || sacl != nullptr)
        return ERROR_NOT_SUPPORTED;
    *sd = nullptr;
    DWORD needed = 0;
    // Called without a buffer just to learn the size: the expected outcome is a failure with
    // ERROR_INSUFFICIENT_BUFFER and the byte count in needed. Other outcomes end the call with a
    // nonzero code.
    if (GetFileSecurityA(name, info, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_PARAMETER;
    void* block = std::malloc(needed);
    if (block == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (!GetFileSecurityA(name, info, block, needed, &needed)) {
        const DWORD err = GetLastError();
        std::free(block);
        return err;
    }
    BOOL present = FALSE_, defaulted = FALSE_;
    // The parts handed out are pointers into block, so they die with it. A part that cannot be
    // read becomes null instead of failing the call.
    if (owner != nullptr && !GetSecurityDescriptorOwner(block, owner, &defaulted))
        *owner = nullptr;
    if (group != nullptr && !GetSecurityDescriptorGroup(block, group, &defaulted))
        *group = nullptr;
    // The getter can succeed for a descriptor without a list, so present has to be checked as
    // well.
    if (dacl != nullptr && (!GetSecurityDescriptorDacl(block, &present, dacl, &defaulted) || !present))
        *dacl = nullptr;
    *sd = block;
    return ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfoA(LPSTR name, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info, PSID owner,
                            PSID group, PACL dacl, PACL sacl)
{
    if (name == nullptr)
        return ERROR_INVALID_PARAMETER;
    // info must be exactly this one flag; combined with others it is refused too.
    if (objectType != SE_FILE_OBJECT || info != DACL_SECURITY_INFORMATION || owner != nullptr || group != nullptr ||
        sacl != nullptr)
        return ERROR_NOT_SUPPORTED;
    // Stays null for a null dacl, which then goes into the descriptor as a present but null list.
    PACL mapped = nullptr;
    if (dacl != nullptr) {
        std::vector<aceCopy> entries;
        const DWORD rc = readEntries(dacl, &entries);
        if (rc != ERROR_SUCCESS)
            return rc;
        // The masks are changed in the copies, so the caller's list keeps its generic bits.
        for (aceCopy& a : entries) {
            if (a.hasSid)
                setAceMask(a, mapGenericFileRights(aceMask(a)));
        }
        const DWORD built = buildAcl(entries, &mapped);
        if (built != ERROR_SUCCESS)
            return built;
    }
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE_, mapped, FALSE_);
    // The descriptor refers to mapped, so the list can be freed only after this call.
    const BOOL ok = SetFileSecurityA(name, DACL_SECURITY_INFORMATION, &sd);
    const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    std::free(mapped);
    return err;
}

DWORD GetExplicitEntriesFromAclA(PACL acl, ULONG* count, EXPLICIT_ACCESS_A** entries)
{
    if (count == nullptr || entries == nullptr)
        return ERROR_INVALID_PARAMETER;
    *count = 0;
    *entries = nullptr;
    if (acl == nullptr)
        return ERROR_SUCCESS;
    std::vector<aceCopy> all;
    const DWORD rc = readEntries(acl, &all);
    if (rc != ERROR_SUCCESS)
        return rc;
    std::vector<aceCopy*> picked;
    // Inside this function the name hides the sidBytes type of win/accounts.h.
    size_t sidBytes = 0;
    for (aceCopy& a : all) {
        if (a.hasSid && (a.flags & INHERITED_ACE) == 0) {
            picked.push_back(&a);
            sidBytes += GetLengthSid(aceSid(a));
        }
    }
    if (picked.empty())
        return ERROR_SUCCESS;
    // One block: the records first, then the SIDs packed behind them. Two entries with SIDs of 28
    // and 16 bytes need 44 bytes after the records.
    const size_t head = picked.size() * sizeof(EXPLICIT_ACCESS_A);
    auto* block = static_cast<BYTE*>(std::calloc(1, head + sidBytes));
    if (block == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    auto* list = reinterpret_cast<EXPLICIT_ACCESS_A*>(block);
    BYTE* sidArea = block + head;
    for (size_t i = 0; i < picked.size(); ++i) {
        aceCopy& a = *picked[i];
        const DWORD len = GetLengthSid(aceSid(a));
        std::memcpy(sidArea, aceSid(a), len);
        list[i].grfAccessPermissions = aceMask(a);
        // hasSid limits the picked entries to two types, so one that does not deny must allow.
        list[i].grfAccessMode = a.type == ACCESS_DENIED_ACE_TYPE ? DENY_ACCESS : GRANT_ACCESS;
        list[i].grfInheritance = a.flags & inheritFlags;
        list[i].Trustee.pMultipleTrustee = nullptr;
        list[i].Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
        list[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        list[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
        list[i].Trustee.ptstrName = reinterpret_cast<LPSTR>(sidArea);
        sidArea += len;
    }
    *count = static_cast<ULONG>(picked.size());
    *entries = list;
    return ERROR_SUCCESS;
}

DWORD SetEntriesInAclA(ULONG count, EXPLICIT_ACCESS_A* entries, PACL oldAcl, PACL* newAcl)
{
    if (newAcl == nullptr || (count > 0 && entries == nullptr))
        return ERROR_INVALID_PARAMETER;
    *newAcl = nullptr;
    std::vector<aceCopy> old;
    if (oldAcl != nullptr) {
        const DWORD rc = readEntries(oldAcl, &old);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    std::vector<aceCopy> granted;
    for (ULONG i = 0; i < count; ++i) {
        if (entries[i].grfAccessMode != GRANT_ACCESS)
            return ERROR_NOT_SUPPORTED;
        BYTE sid[SECURITY_MAX_SID_SIZE];
        const DWORD rc = trusteeSid(entries[i].Trustee, sid);
        if (rc != ERROR_SUCCESS)
            return rc;
        const BYTE flags = static_cast<BYTE>(entries[i].grfInheritance & inheritFlags);
        bool joined = false;
        for (aceCopy& g : granted) {
            // Requests for one SID join only if their inheritance is equal too: masks 0x1 and 0x2
            // become one entry with 0x3. As joined requests are not appended, at most one entry
            // can match.
            if (g.flags == flags && EqualSid(aceSid(g), sid)) {
                setAceMask(g, aceMask(g) | entries[i].grfAccessPermissions);
                joined = true;
            }
        }
        if (!joined)
            granted.push_back(makeAce(ACCESS_ALLOWED_ACE_TYPE, flags, entries[i].grfAccessPermissions, sid));
    }
    // The trustees' existing allowing entries join the granted ones.
    std::vector<aceCopy> denied, allowed, inherited;
    for (aceCopy& a : old) {
        // Tested before the type, so inherited denying entries also go to the end of the list.
        if ((a.flags & INHERITED_ACE) != 0) {
            inherited.push_back(a);
            continue;
        }
        if (a.hasSid && a.type == ACCESS_DENIED_ACE_TYPE) {
            denied.push_back(a);
            continue;
        }
        bool joined = false;
        if (a.hasSid && a.type == ACCESS_ALLOWED_ACE_TYPE) {
            for (aceCopy& g : granted) {
                // All flag bits are compared. An old entry with a flag outside inheritFlags
                // therefore matches no granted one and is kept separately.
                if (g.flags == a.flags && EqualSid(aceSid(g), aceSid(a))) {
                    setAceMask(g, aceMask(g) | aceMask(a));
                    joined = true;
                    break;
                }
            }
        }
        // Entries of other types or without a readable SID land here as well, so the merge does
        // not lose them.
        if (!joined)
            allowed.push_back(a);
    }
    std::vector<aceCopy> all;
    all.reserve(denied.size() + granted.size() + allowed.size() + inherited.size());
    // Access checks read a list from the front, so the explicit denials must precede the grants.
    // With nothing to merge the result is a list with no entries, which differs from a null list.
    for (auto* part : {&denied, &granted, &allowed, &inherited})
        all.insert(all.end(), part->begin(), part->end());
    return buildAcl(all, newAcl);
}

} // namespace win
