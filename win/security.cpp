// SIDs, access lists and security descriptors in the Windows layouts; the
// descriptors of files built from their status, with access lists kept under the
// state root; process and thread tokens.
#include "win/security.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "win/accounts.h"
#include "win/createprocess.h"
#include "win/filehandle.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/process.h"
#include "win/root.h"
#include "win/statefile.h"
#include "win/token.h"
#include "win/tokenstamp.h"

namespace win {

namespace {

// Reads and writes Windows-layout SIDs, access lists and security descriptors in raw memory, and
// answers file and token queries with them. A file query goes from a stat result through
// fileDescriptor, which takes the kept access list if its stamp still matches or else derives one
// from the mode bits, to a self-relative block copied into the caller's buffer. Setting a list
// never touches the file; keepDacl writes a text record that keptDacl later parses. Token opens
// gather a user and groups into a tokenObject behind a handle, and GetTokenInformation lays them
// out. The structure helpers trust lengths stored in the data, so validity checks must run before
// them.
BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE_;
}

SID* asSid(PSID sid) { return static_cast<SID*>(sid); }

// The length comes from the SID's own count byte, so the caller must have checked the SID with
// IsValidSid or built it itself; null is not handled here.
sidBytes sidCopy(PSID sid)
{
    const auto* b = static_cast<const BYTE*>(sid);
    return sidBytes(b, b + GetLengthSid(sid));
}

// Bytes used by the entries of a list, or 0 when the list is malformed.
DWORD aclBytesInUse(const ACL* acl)
{
    // The header counts as used, so a well-formed list gives at least 8 and 0 is free to mean
    // malformed. One allowed entry for S-1-1-0 takes 4 + 4 + 12 = 20 bytes, which gives 28.
    DWORD used = sizeof(ACL);
    const auto* base = reinterpret_cast<const BYTE*>(acl);
    for (WORD i = 0; i < acl->AceCount; i++) {
        // The header must lie within AclSize before it is read, and its AceSize must then be
        // checked before stepping. An AceSize below the header size is refused, since a zero would
        // leave the walk on the same entry.
        if (used + sizeof(ACE_HEADER) > acl->AclSize)
            return 0;
        ACE_HEADER h;
        // Copied out rather than read through a cast pointer, because nothing here guarantees that
        // an entry is aligned.
        std::memcpy(&h, base + used, sizeof h);
        if (h.AceSize < sizeof(ACE_HEADER) || used + h.AceSize > acl->AclSize)
            return 0;
        used += h.AceSize;
    }
    return used;
}

// Appends after the last entry found by aclBytesInUse. Every check comes before the first write,
// so a failed call leaves the list as it was. The revision argument is only range-checked; the
// list keeps the revision InitializeAcl gave it.
BOOL addAce(PACL acl, DWORD revision, BYTE type, ACCESS_MASK mask, PSID sid)
{
    if (!IsValidAcl(acl) || revision < ACL_REVISION || revision > 4)
        return fail(ERROR_INVALID_ACL);
    if (!IsValidSid(sid))
        return fail(ERROR_INVALID_SID);
    DWORD used = aclBytesInUse(acl);
    DWORD size = static_cast<DWORD>(sizeof(ACE_HEADER) + sizeof(ACCESS_MASK)) + GetLengthSid(sid);
    // AceCount is a WORD, so one more entry at 0xFFFF would wrap the count to 0 and hide the whole
    // list.
    if (used + size > acl->AclSize || acl->AceCount == 0xFFFF)
        return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    auto* ace = reinterpret_cast<BYTE*>(acl) + used;
    ACE_HEADER h{type, 0, static_cast<WORD>(size)};
    std::memcpy(ace, &h, sizeof h);
    std::memcpy(ace + sizeof h, &mask, sizeof mask);
    std::memcpy(ace + sizeof h + sizeof mask, sid, GetLengthSid(sid));
    // Raised only after the bytes are in place, since the count is what makes the entry part of
    // the list.
    acl->AceCount++;
    return TRUE_;
}

// Control sits at the same offset in the absolute and the relative struct, so it can be read
// through either one before the form is known.
bool isSelfRelative(PSECURITY_DESCRIPTOR sd)
{
    return (static_cast<const SECURITY_DESCRIPTOR*>(sd)->Control & SE_SELF_RELATIVE) != 0;
}

// The part at `offset` of a self-relative descriptor, or null for offset 0.
void* relativePart(PSECURITY_DESCRIPTOR sd, DWORD offset)
{
    return offset == 0 ? nullptr : static_cast<BYTE*>(sd) + offset;
}

// ---- File descriptors ----

struct aceEntry {
    // The entry's flags have no field here; addAce writes them as 0 when the list is rebuilt.
    BYTE type;
    ACCESS_MASK mask;
    sidBytes sid;
};

// An access list as kept or built: absent, or the entries in order.
struct daclSpec {
    // False is different from true with no entries: the first gives a descriptor without a list,
    // the second a present list that holds nothing.
    bool present = false;
    std::vector<aceEntry> entries;
};

// Sums the exact size first, because addAce never grows a list. Each part is a multiple of 4
// bytes, as InitializeAcl demands of the length: with entries of 12-byte and 16-byte SIDs the size
// is 8 + 20 + 24 = 52.
std::vector<BYTE> buildAcl(const std::vector<aceEntry>& entries)
{
    size_t size = sizeof(ACL);
    for (const auto& e : entries)
        size += sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + e.sid.size();
    std::vector<BYTE> acl(size);
    InitializeAcl(reinterpret_cast<PACL>(acl.data()), static_cast<DWORD>(size), ACL_REVISION);
    for (const auto& e : entries)
        addAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, e.type, e.mask,
               const_cast<BYTE*>(e.sid.data()));
    return acl;
}

// Self-relative descriptor of the given parts (null: part absent).
std::vector<BYTE> buildRelative(const sidBytes* owner, const sidBytes* group, const daclSpec* dacl)
{
    // Room for the header is reserved at the front so that the offsets append returns already
    // count from the start of the block. The header is 20 bytes, so a 16-byte owner SID lands at
    // 20 and the group starts at 36.
    std::vector<BYTE> out(sizeof(SECURITY_DESCRIPTOR_RELATIVE));
    SECURITY_DESCRIPTOR_RELATIVE hdr{};
    hdr.Revision = SECURITY_DESCRIPTOR_REVISION;
    hdr.Control = SE_SELF_RELATIVE;
    auto append = [&out](const std::vector<BYTE>& part) {
        DWORD off = static_cast<DWORD>(out.size());
        out.insert(out.end(), part.begin(), part.end());
        return off;
    };
    if (owner != nullptr)
        hdr.Owner = append(*owner);
    if (group != nullptr)
        hdr.Group = append(*group);
    // An absent list leaves both the flag and the offset at 0, which GetSecurityDescriptorDacl
    // reports as not present.
    if (dacl != nullptr && dacl->present) {
        hdr.Control |= SE_DACL_PRESENT;
        hdr.Dacl = append(buildAcl(dacl->entries));
    }
    // Copied in last, once the offsets are known. It goes through out.data() afresh because the
    // inserts may have moved the buffer.
    std::memcpy(out.data(), &hdr, sizeof hdr);
    return out;
}

// Takes one rwx triple already shifted down to 0..7. The three generic masks share bits, so they
// are joined with OR; 6 gives 0x00120089 | 0x00120116 = 0x0012019F.
ACCESS_MASK modeMask(mode_t bits)
{
    ACCESS_MASK m = 0;
    if (bits & 4)
        m |= FILE_GENERIC_READ;
    if (bits & 2)
        m |= FILE_GENERIC_WRITE;
    if (bits & 1)
        m |= FILE_GENERIC_EXECUTE;
    return m;
}

// The list a file's mode gives: its owner (who may always change the
// permissions), its group and everyone else, each with what its bits allow.
daclSpec modeDacl(const struct stat& st)
{
    daclSpec d;
    d.present = true;
    // For mode 0640 the owner's triple is 6, and with the three added rights the mask becomes
    // 0x001E019F. This entry is added even when the owner's bits are 0.
    d.entries.push_back({ACCESS_ALLOWED_ACE_TYPE,
                         modeMask((st.st_mode >> 6) & 7) | READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                         fileOwnerSid_(st.st_uid)});
    // A triple of 0 adds no entry, so mode 0640 gives a list of two entries: owner and group.
    if (ACCESS_MASK m = modeMask((st.st_mode >> 3) & 7))
        d.entries.push_back({ACCESS_ALLOWED_ACE_TYPE, m, localGroupSid_(st.st_gid)});
    if (ACCESS_MASK m = modeMask(st.st_mode & 7))
        d.entries.push_back({ACCESS_ALLOWED_ACE_TYPE, m, makeSid_(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID})});
    return d;
}

// Keyed by device and inode, so a rename within the file system or another hard link still finds
// the same record. Two 20-digit numbers need 51 bytes with the prefix, dash and terminator, well
// within the buffer.
std::string keptDaclPath(const struct stat& st)
{
    char rel[96];
    std::snprintf(rel, sizeof rel, "security/%llu-%llu", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return statePath(rel);
}

// Used only to compare for equality, so the nanoseconds are not padded: 5 s and 7 ns gives "5.7".
// keepDacl and keptDacl must both use this form or no record would ever match.
std::string ctimeText(const struct stat& st)
{
    return std::to_string(static_cast<long long>(st.st_ctim.tv_sec)) + "." +
           std::to_string(static_cast<long long>(st.st_ctim.tv_nsec));
}

// The list kept for the file, when one was set and the file's status has not
// changed since.
std::optional<daclSpec> keptDacl(const struct stat& st)
{
    std::ifstream in(keptDaclPath(st));
    if (!in)
        return std::nullopt;
    std::string line, word;
    if (!std::getline(in, line))
        return std::nullopt;
    std::istringstream first(line);
    std::string stamp;
    // A chmod, chown or write moves the change time, so the record lapses and the mode counts
    // again. The same test keeps a new file that reuses an inode number from inheriting the old
    // file's list.
    if (!(first >> word >> stamp) || word != "ctime" || stamp != ctimeText(st))
        return std::nullopt;
    daclSpec d;
    if (!std::getline(in, line))
        return std::nullopt;
    // Returns an engaged optional whose list is absent. That is a real answer and stops
    // fileDescriptor from falling back to the mode, unlike nullopt.
    if (line == "dacl none")
        return d;
    if (line != "dacl")
        return std::nullopt;
    d.present = true;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        unsigned type;
        std::string maskText, sidText;
        // One bad entry discards the whole record instead of returning a shortened list, which
        // could grant or deny something else. The limit of 255 keeps the cast to BYTE from
        // changing the type.
        if (!(ls >> word >> type >> maskText >> sidText) || word != "ace" || type > 255)
            return std::nullopt;
        PSID sid = nullptr;
        if (!ConvertStringSidToSidA(sidText.c_str(), &sid))
            return std::nullopt;
        aceEntry e{static_cast<BYTE>(type), static_cast<ACCESS_MASK>(std::strtoul(maskText.c_str(), nullptr, 16)),
                   sidCopy(sid)};
        std::free(sid);
        d.entries.push_back(std::move(e));
    }
    return d;
}

// Returns the error code rather than setting it, and leaves `out` alone on failure; the two public
// getters pass the code to fail. An `info` of 0 is accepted and gives just the 20-byte header.
DWORD fileDescriptor(const struct stat& st, SECURITY_INFORMATION info, std::vector<BYTE>* out)
{
    if ((info & SACL_SECURITY_INFORMATION) != 0)
        return ERROR_PRIVILEGE_NOT_HELD;
    if ((info & ~(OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) != 0)
        return ERROR_NOT_SUPPORTED;
    sidBytes owner = fileOwnerSid_(st.st_uid);
    sidBytes group = localGroupSid_(st.st_gid);
    daclSpec dacl;
    if ((info & DACL_SECURITY_INFORMATION) != 0) {
        auto kept = keptDacl(st);
        // The kept list replaces the mode's list entirely; the two are never merged.
        dacl = kept ? *kept : modeDacl(st);
    }
    *out = buildRelative((info & OWNER_SECURITY_INFORMATION) ? &owner : nullptr,
                         (info & GROUP_SECURITY_INFORMATION) ? &group : nullptr,
                         (info & DACL_SECURITY_INFORMATION) ? &dacl : nullptr);
    return ERROR_SUCCESS;
}

// The size is stored before the buffer is judged, so a caller can ask with a null buffer, allocate
// `*needed` bytes and call again. It is stored on success too.
BOOL giveDescriptor(const std::vector<BYTE>& desc, PSECURITY_DESCRIPTOR sd, DWORD length, DWORD* needed)
{
    if (needed == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    *needed = static_cast<DWORD>(desc.size());
    if (sd == nullptr || length < desc.size())
        return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(sd, desc.data(), desc.size());
    return TRUE_;
}

// The status of the file behind a file handle; FALSE with the last error set when
// the handle is unknown, holds no descriptor or the status cannot be read.
BOOL handleStat(HANDLE handle, struct stat* st)
{
    if (!lookupHandle_(handle))
        return FALSE_;
    int fd = fileHandleFd_(handle);
    if (fd < 0)
        return fail(ERROR_NOT_SUPPORTED);
    // errno is translated at once, before another call can overwrite it.
    if (::fstat(fd, st) != 0)
        return fail(errnoToWinError(errno));
    return TRUE_;
}

// Keeps the access list of `sd` for the file of `st`.
BOOL keepDacl(const struct stat& st, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd)
{
    // Tested for equality, so a request that combines the access list with the owner or group is
    // refused as a whole rather than half applied.
    if (info != DACL_SECURITY_INFORMATION)
        return fail(ERROR_NOT_SUPPORTED);
    if (!IsValidSecurityDescriptor(sd))
        return fail(ERROR_INVALID_SECURITY_DESCR);
    // Checked against the effective uid, because the record is separate from the file and the
    // file's own permissions would not guard it.
    if (::geteuid() != 0 && ::geteuid() != st.st_uid)
        return fail(ERROR_ACCESS_DENIED);
    BOOL present = FALSE_, defaulted = FALSE_;
    PACL acl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted))
        return FALSE_;
    // The full text is built before anything is written, so a SID that cannot be converted leaves
    // an earlier record in place. The stamp comes from the status the caller just read, and
    // writing the record does not change the file's own change time.
    std::string text = "ctime " + ctimeText(st) + "\n";
    // A missing list and a null list are stored alike, so both read back as a descriptor without
    // SE_DACL_PRESENT.
    if (!present || acl == nullptr) {
        text += "dacl none\n";
    } else {
        if (!IsValidAcl(acl))
            return fail(ERROR_INVALID_ACL);
        text += "dacl\n";
        for (DWORD i = 0; i < acl->AceCount; i++) {
            void* ace = nullptr;
            // The result needs no check: the list was validated above and `i` stays below
            // AceCount.
            GetAce(acl, i, &ace);
            // Allowed and denied entries share this layout, with the SID 8 bytes in, after the
            // 4-byte header and 4-byte mask.
            auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            char* sidText = nullptr;
            if (!ConvertSidToStringSidA(&a->SidStart, &sidText))
                return FALSE_;
            char line[160];
            std::snprintf(line, sizeof line, "ace %u %08x %s\n", a->Header.AceType, a->Mask, sidText);
            std::free(sidText);
            text += line;
        }
    }
    DWORD rc = ensureStateDir("security");
    if (rc != ERROR_SUCCESS)
        return fail(rc);
    if (DWORD err = writeStateFile(keptDaclPath(st), text); err != ERROR_SUCCESS)
        return fail(err);
    return TRUE_;
}

// ---- Tokens ----

std::mutex tokenLock;
// Guarded by tokenLock. When empty, OpenProcessToken derives the user from the effective uid.
std::optional<sidBytes> processUser;
std::atomic<bool> processTokenDenied{false};
// Each thread has its own copy, so it is read and written without tokenLock.
thread_local std::optional<sidBytes> threadUser;

// A fixed value rather than an entry made by insertHandle_; OpenThreadToken recognises it by
// comparison.
HANDLE const currentThreadPseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Returns null on failure with the last error set for an allocation failure. The arguments are
// taken by value so that callers can move their vectors in.
HANDLE insertToken(sidBytes user, std::vector<sidBytes> groups)
{
    std::shared_ptr<tokenObject> tok;
    try {
        tok = std::make_shared<tokenObject>();
        tok->user = std::move(user);
        tok->groups = std::move(groups);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return insertHandle_(tok);
}

// S-1-1-0 (Everyone) and S-1-5-32-545 (Users), given to each token built here whether its user is
// real or set by a hook.
std::vector<sidBytes> baseGroups()
{
    return {makeSid_(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}),
            makeSid_(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS})};
}

} // namespace

// ---- SIDs ----

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1,
                              DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid)
{
    // The limit is 8, not 15, because the signature has just eight sub-authority parameters. Those
    // past `count` are ignored.
    if (authority == nullptr || sid == nullptr || count == 0 || count > 8)
        return fail(ERROR_INVALID_PARAMETER);
    const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    sidBytes b = makeSid_(*authority, std::vector<DWORD>(subs, subs + count));
    // Comes from malloc because FreeSid hands the block to free.
    void* out = std::malloc(b.size());
    if (out == nullptr)
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(out, b.data(), b.size());
    *sid = out;
    return TRUE_;
}

void* FreeSid(PSID sid)
{
    std::free(sid);
    return nullptr;
}

// 8 fixed bytes (revision, count, 6-byte authority) and 4 for each sub-authority: 1 gives 12, 5
// gives 28, and the maximum of 15 gives 68, which is SECURITY_MAX_SID_SIZE.
DWORD GetSidLengthRequired(BYTE count) { return 8u + 4u * count; }

BOOL InitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, BYTE count)
{
    if (sid == nullptr || authority == nullptr || count > SID_MAX_SUB_AUTHORITIES)
        return fail(ERROR_INVALID_PARAMETER);
    asSid(sid)->Revision = SID_REVISION;
    asSid(sid)->SubAuthorityCount = count;
    asSid(sid)->IdentifierAuthority = *authority;
    return TRUE_;
}

// Looks only at the two leading bytes and cannot tell whether the memory behind them is long
// enough. It does not set the last error, so callers choose the code themselves.
BOOL IsValidSid(PSID sid)
{
    if (sid == nullptr)
        return FALSE_;
    return asSid(sid)->Revision == SID_REVISION && asSid(sid)->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

BOOL EqualSid(PSID a, PSID b)
{
    if (!IsValidSid(a) || !IsValidSid(b))
        return fail(ERROR_INVALID_SID);
    // FALSE_ has two meanings here, different or invalid. Clearing the last error lets the caller
    // tell them apart.
    SetLastError(ERROR_SUCCESS);
    return GetLengthSid(a) == GetLengthSid(b) && std::memcmp(a, b, GetLengthSid(a)) == 0;
}

DWORD GetLengthSid(PSID sid) { return GetSidLengthRequired(asSid(sid)->SubAuthorityCount); }

BOOL CopySid(DWORD destLength, PSID dest, PSID src)
{
    if (!IsValidSid(src) || dest == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (destLength < GetLengthSid(src))
        return fail(ERROR_INSUFFICIENT_BUFFER);
    // memmove allows source and destination to overlap.
    std::memmove(dest, src, GetLengthSid(src));
    return TRUE_;
}

// Points into the SID itself, so a write through it changes the length GetLengthSid reports.
BYTE* GetSidSubAuthorityCount(PSID sid) { return &asSid(sid)->SubAuthorityCount; }

// Index 0 is at byte 8 and index 2 at byte 16. The index is not compared with the count, so the
// caller must keep it below that.
DWORD* GetSidSubAuthority(PSID sid, DWORD index)
{
    return reinterpret_cast<DWORD*>(static_cast<BYTE*>(sid) + 8 + 4 * index);
}

SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid) { return &asSid(sid)->IdentifierAuthority; }

// ---- Access lists ----

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision)
{
    // 65532 is the largest multiple of 4 that fits the WORD field AclSize.
    if (acl == nullptr || length < sizeof(ACL) || length > 65532 || length % 4 != 0 ||
        (revision != ACL_REVISION && revision != 4))
        return fail(ERROR_INVALID_PARAMETER);
    // Clears only the header; with AceCount at 0 the bytes after it are free space and are never
    // read as entries.
    std::memset(acl, 0, sizeof(ACL));
    acl->AclRevision = static_cast<BYTE>(revision);
    acl->AclSize = static_cast<WORD>(length);
    return TRUE_;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid)
{
    return addAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, mask, sid);
}

BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid)
{
    return addAce(acl, revision, ACCESS_DENIED_ACE_TYPE, mask, sid);
}

// Walks all entries through aclBytesInUse, so after a success their sizes can be followed without
// further bounds checks, as GetAce does. Sets no last error.
BOOL IsValidAcl(PACL acl)
{
    if (acl == nullptr || acl->AclRevision < ACL_REVISION || acl->AclRevision > 4 || acl->AclSize < sizeof(ACL))
        return FALSE_;
    return aclBytesInUse(acl) != 0;
}

BOOL GetAclInformation(PACL acl, void* info, DWORD length, ACL_INFORMATION_CLASS infoClass)
{
    if (infoClass != AclSizeInformation || info == nullptr || length < sizeof(ACL_SIZE_INFORMATION))
        return fail(ERROR_INVALID_PARAMETER);
    if (!IsValidAcl(acl))
        return fail(ERROR_INVALID_ACL);
    ACL_SIZE_INFORMATION si{acl->AceCount, aclBytesInUse(acl), 0};
    // A 64-byte list with one 20-byte entry has 28 bytes in use and 36 free. The subtraction
    // cannot go below zero, since IsValidAcl has bounded the used size by AclSize.
    si.AclBytesFree = acl->AclSize - si.AclBytesInUse;
    std::memcpy(info, &si, sizeof si);
    return TRUE_;
}

// Entries vary in size, so the index is reached by stepping over the earlier ones. The result
// points into the list, not at a copy, and is valid only as long as the list is.
BOOL GetAce(PACL acl, DWORD index, void** ace)
{
    if (ace == nullptr || !IsValidAcl(acl) || index >= acl->AceCount)
        return fail(ERROR_INVALID_PARAMETER);
    auto* p = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
    for (DWORD i = 0; i < index; i++) {
        ACE_HEADER h;
        std::memcpy(&h, p, sizeof h);
        p += h.AceSize;
    }
    *ace = p;
    return TRUE_;
}

// ---- Security descriptors ----

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision)
{
    if (sd == nullptr || revision != SECURITY_DESCRIPTOR_REVISION)
        return fail(ERROR_INVALID_PARAMETER);
    std::memset(sd, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR*>(sd)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE_;
}

// Sets the last error itself, unlike IsValidSid and IsValidAcl, which is why the getters below
// return a bare FALSE_ after it fails.
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd)
{
    if (sd == nullptr || static_cast<SECURITY_DESCRIPTOR*>(sd)->Revision != SECURITY_DESCRIPTOR_REVISION)
        return fail(ERROR_INVALID_SECURITY_DESCR);
    return TRUE_;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted)
{
    // A self-relative block holds 32-bit offsets where the absolute form has pointers, so storing
    // a pointer through this struct would overwrite its other fields.
    if (!IsValidSecurityDescriptor(sd) || isSelfRelative(sd))
        return fail(ERROR_INVALID_SECURITY_DESCR);
    auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
    // Both flags are cleared first so that nothing of an earlier call survives; with `present`
    // false the other two arguments have no effect.
    d->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    d->Dacl = nullptr;
    if (present) {
        d->Control |= SE_DACL_PRESENT;
        if (defaulted)
            d->Control |= SE_DACL_DEFAULTED;
        // Stores the pointer, not a copy, so the list must outlive the descriptor. Null is allowed
        // and is not the same as absent, because SE_DACL_PRESENT stays set.
        d->Dacl = dacl;
    }
    return TRUE_;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted)
{
    if (!IsValidSecurityDescriptor(sd) || isSelfRelative(sd))
        return fail(ERROR_INVALID_SECURITY_DESCR);
    auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
    d->Owner = owner;
    d->Control = static_cast<WORD>(defaulted ? d->Control | SE_OWNER_DEFAULTED : d->Control & ~SE_OWNER_DEFAULTED);
    return TRUE_;
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted)
{
    if (!IsValidSecurityDescriptor(sd) || isSelfRelative(sd))
        return fail(ERROR_INVALID_SECURITY_DESCR);
    auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
    d->Group = group;
    d->Control = static_cast<WORD>(defaulted ? d->Control | SE_GROUP_DEFAULTED : d->Control & ~SE_GROUP_DEFAULTED);
    return TRUE_;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL* present, PACL* dacl, BOOL* defaulted)
{
    if (present == nullptr || dacl == nullptr || defaulted == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (!IsValidSecurityDescriptor(sd))
        return FALSE_;
    WORD control = static_cast<SECURITY_DESCRIPTOR*>(sd)->Control;
    *present = (control & SE_DACL_PRESENT) != 0;
    *defaulted = (control & SE_DACL_DEFAULTED) != 0;
    // The flag decides, not the pointer: `*dacl` is null both for an absent list and for a present
    // null one, and `*present` tells them apart.
    if (!*present)
        *dacl = nullptr;
    else if (isSelfRelative(sd))
        *dacl = static_cast<PACL>(relativePart(sd, static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(sd)->Dacl));
    else
        *dacl = static_cast<SECURITY_DESCRIPTOR*>(sd)->Dacl;
    return TRUE_;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, BOOL* defaulted)
{
    if (owner == nullptr || defaulted == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (!IsValidSecurityDescriptor(sd))
        return FALSE_;
    *defaulted = (static_cast<SECURITY_DESCRIPTOR*>(sd)->Control & SE_OWNER_DEFAULTED) != 0;
    *owner = isSelfRelative(sd) ? relativePart(sd, static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(sd)->Owner)
                                : static_cast<SECURITY_DESCRIPTOR*>(sd)->Owner;
    return TRUE_;
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, BOOL* defaulted)
{
    if (group == nullptr || defaulted == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (!IsValidSecurityDescriptor(sd))
        return FALSE_;
    *defaulted = (static_cast<SECURITY_DESCRIPTOR*>(sd)->Control & SE_GROUP_DEFAULTED) != 0;
    *group = isSelfRelative(sd) ? relativePart(sd, static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(sd)->Group)
                                : static_cast<SECURITY_DESCRIPTOR*>(sd)->Group;
    return TRUE_;
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd)
{
    if (sd == nullptr)
        return 0;
    PSID owner = nullptr, group = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE_, defaulted = FALSE_;
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    GetSecurityDescriptorGroup(sd, &group, &defaulted);
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    DWORD size = isSelfRelative(sd) ? sizeof(SECURITY_DESCRIPTOR_RELATIVE) : sizeof(SECURITY_DESCRIPTOR);
    if (owner != nullptr)
        size += GetLengthSid(owner);
    if (group != nullptr)
        size += GetLengthSid(group);
    // Counts the list's full AclSize, free space included, not just the bytes in use.
    if (dacl != nullptr)
        size += dacl->AclSize;
    return size;
}

// ---- Object security ----

BOOL GetFileSecurityA(LPCSTR path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, DWORD length, DWORD* needed)
{
    if (path == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    struct stat st;
    if (::stat(path, &st) != 0)
        return fail(errnoToWinError(errno));
    std::vector<BYTE> desc;
    DWORD rc = fileDescriptor(st, info, &desc);
    if (rc != ERROR_SUCCESS)
        return fail(rc);
    return giveDescriptor(desc, sd, length, needed);
}

BOOL SetFileSecurityA(LPCSTR path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd)
{
    if (path == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    struct stat st;
    // stat follows links, so the record is keyed to the target and applies through every path that
    // leads to it.
    if (::stat(path, &st) != 0)
        return fail(errnoToWinError(errno));
    return keepDacl(st, info, sd);
}

// Works from the open descriptor, so it still finds the right file after a rename and shares any
// record set by path.
BOOL GetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, DWORD length,
                             DWORD* needed)
{
    struct stat st;
    if (!handleStat(handle, &st))
        return FALSE_;
    std::vector<BYTE> desc;
    DWORD rc = fileDescriptor(st, info, &desc);
    if (rc != ERROR_SUCCESS)
        return fail(rc);
    return giveDescriptor(desc, sd, length, needed);
}

BOOL SetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd)
{
    struct stat st;
    if (!handleStat(handle, &st))
        return FALSE_;
    return keepDacl(st, info, sd);
}

BOOL QueryServiceObjectSecurity(void*, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, DWORD*)
{
    return fail(ERROR_NOT_SUPPORTED);
}

BOOL SetServiceObjectSecurity(void*, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR) { return fail(ERROR_NOT_SUPPORTED); }

// GetUserObjectSecurity and SetUserObjectSecurity are in win/desktop.cpp.

// ---- Tokens ----

HANDLE GetCurrentThread() { return currentThreadPseudo; }

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token)
{
    if (token == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // The pseudo handle is accepted directly; a real handle must resolve to this process's own id.
    if (process != GetCurrentProcess()) {
        DWORD pid = GetProcessId(process);
        if (pid == 0)
            return FALSE_;
        if (pid != GetCurrentProcessId())
            return fail(ERROR_ACCESS_DENIED);
    }
    if (processTokenDenied.load())
        return fail(ERROR_ACCESS_DENIED);
    std::optional<sidBytes> user;
    {
        // The lock covers only the copy, so the account lookups and the handle insertion below run
        // without it.
        std::lock_guard<std::mutex> g(tokenLock);
        user = processUser;
    }
    std::vector<sidBytes> groups = baseGroups();
    // A user set by the hook gets the base groups alone; the effective uid's groups and the
    // administrators alias belong to the real account.
    if (!user) {
        uid_t euid = ::geteuid();
        user = localUserSid_(euid);
        gid_t list[256];
        int n = ::getgroups(256, list);
        groups.push_back(localGroupSid_(::getegid()));
        // POSIX leaves open whether getgroups includes the effective gid, so it is added once
        // above and skipped here. A failed call returns -1 and the loop does not run.
        for (int i = 0; i < n; i++)
            if (list[i] != ::getegid())
                groups.push_back(localGroupSid_(list[i]));
        if (isAdminUid_(euid))
            groups.push_back(makeSid_(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}));
    }
    HANDLE h = insertToken(std::move(*user), std::move(groups));
    if (h == nullptr)
        return FALSE_;
    *token = h;
    return TRUE_;
}

BOOL OpenThreadToken(HANDLE thread, DWORD, BOOL, HANDLE* token)
{
    if (token == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (thread != currentThreadPseudo)
        return fail(ERROR_NOT_SUPPORTED);
    // A token from threadToken_ takes precedence over the user set by the hook. The new handle
    // refers to that same object, whereas the path below builds a fresh one on each call.
    if (auto imp = threadToken_()) {
        HANDLE dup = insertHandle_(imp);
        if (dup == nullptr)
            return FALSE_;
        *token = dup;
        return TRUE_;
    }
    if (!threadUser)
        return fail(ERROR_NO_TOKEN);
    HANDLE h = insertToken(*threadUser, baseGroups());
    if (h == nullptr)
        return FALSE_;
    *token = h;
    return TRUE_;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD length, DWORD* returned)
{
    if (returned == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    auto tok = lookupHandleAs_<tokenObject>(token);
    if (!tok)
        return FALSE_;
    if (infoClass == TokenUser) {
        DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER) + tok->user.size());
        *returned = need;
        if (info == nullptr || length < need)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        auto* tu = static_cast<TOKEN_USER*>(info);
        // The SID is placed right behind the record and the pointer leads into the caller's
        // buffer, so a copy of the buffer would still point at the original.
        BYTE* sid = static_cast<BYTE*>(info) + sizeof(TOKEN_USER);
        std::memcpy(sid, tok->user.data(), tok->user.size());
        tu->User.Sid = sid;
        tu->User.Attributes = 0;
        return TRUE_;
    }
    if (infoClass == TokenGroups) {
        size_t head = offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * tok->groups.size();
        // Rounds up to a multiple of 8 before the SIDs begin. With 8-byte pointers and the two
        // base groups, head is 8 + 2 * 16 = 40, and SIDs of 12 and 16 bytes bring the total to 68.
        head = (head + 7) & ~static_cast<size_t>(7);
        size_t need = head;
        for (const auto& g : tok->groups)
            need += g.size();
        *returned = static_cast<DWORD>(need);
        if (info == nullptr || length < need)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        auto* tg = static_cast<TOKEN_GROUPS*>(info);
        tg->GroupCount = static_cast<DWORD>(tok->groups.size());
        BYTE* p = static_cast<BYTE*>(info) + head;
        for (size_t i = 0; i < tok->groups.size(); i++) {
            std::memcpy(p, tok->groups[i].data(), tok->groups[i].size());
            tg->Groups[i].Sid = p;
            tg->Groups[i].Attributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
            p += tok->groups[i].size();
        }
        return TRUE_;
    }
    if (infoClass == TokenSessionId) {
        *returned = sizeof(DWORD);
        if (info == nullptr || length < sizeof(DWORD))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        *static_cast<DWORD*>(info) = tok->sessionId;
        return TRUE_;
    }
    return fail(ERROR_INVALID_PARAMETER);
}

// An invalid SID acts like null and restores the effective uid's account. The change call runs
// with tokenLock held, so it must not lead back to code that takes this non-recursive lock.
void setProcessTokenUser_(PSID sid)
{
    std::lock_guard<std::mutex> g(tokenLock);
    if (sid != nullptr && IsValidSid(sid))
        processUser = sidCopy(sid);
    else
        processUser.reset();
    processTokenChanged_();
}

// Affects the calling thread only. The SID is copied, so the caller may free it afterwards.
void setThreadTokenUser_(PSID sid)
{
    if (sid != nullptr && IsValidSid(sid))
        threadUser = sidCopy(sid);
    else
        threadUser.reset();
    threadTokenChanged_();
}

void setProcessTokenDenied_(bool denied)
{
    processTokenDenied.store(denied);
    processTokenChanged_();
}

} // namespace win
