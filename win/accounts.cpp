// Account and SID look-ups over the Linux user and group databases and the
// account store file.
#include "win/accounts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <type_traits>

#include "win/lasterror.h"
#include "win/root.h"
#include "win/system.h"

namespace win {

namespace {

// Storage of one database look-up: left uninitialised, since the C library
// writes what it hands back; zero-filling 16 KiB for every look-up was a cost
// of its own on the per-request identity path.
struct accountBuf {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    // Replaces the storage without copying, so pointers into the old block are dead afterwards.
    // That suits a look-up, which is run again from the start after each growth.
    void grow(size_t n)
    {
        data.reset(new char[n]);
        size = n;
    }
};

// A reentrant look-up in the user or group database (getpwnam_r and the like)
// into *rec, with `buf` grown while the call reports ERANGE, up to 4 MiB. True
// when the account was found; its texts live in `buf`.
template <class Key, class Rec>
bool lookUpAccount(int (*call)(Key, Rec*, char*, size_t, Rec**), std::type_identity_t<Key> key, Rec* rec,
                   accountBuf& buf)
{
    buf.grow(16384);
    Rec* res = nullptr;
    // The size doubles from 16 KiB to 32 KiB and on to 4 MiB. If the call still reports ERANGE
    // there, the loop ends with res null and the account counts as not found.
    while (call(key, rec, buf.data.get(), buf.size, &res) == ERANGE && buf.size < (1u << 22))
        buf.grow(buf.size * 2);
    // An unknown account and a failed look-up both leave res null, so callers cannot tell them
    // apart.
    return res != nullptr;
}

// ---- SID texts ----

uint64_t authorityValue(const SID_IDENTIFIER_AUTHORITY& a)
{
    // The six bytes are stored with the highest first: 0,0,0,0,0,5 gives 5.
    uint64_t v = 0;
    for (BYTE b : a.Value)
        v = (v << 8) | b;
    return v;
}

// Reads the binary form: revision, count and six authority bytes, then four bytes per
// sub-authority from offset 8. The count byte is trusted to match the length, so `sid` must be
// complete.
std::string sidText(const sidBytes& sid)
{
    const auto* s = reinterpret_cast<const SID*>(sid.data());
    std::string out = "S-" + std::to_string(s->Revision) + "-" +
                      std::to_string(authorityValue(s->IdentifierAuthority));
    for (BYTE i = 0; i < s->SubAuthorityCount; i++) {
        DWORD sub;
        std::memcpy(&sub, sid.data() + 8 + 4 * i, 4);
        out += "-" + std::to_string(sub);
    }
    return out;
}

// Parses "S-1-<authority>-<sub>..." (1 to 15 sub-authorities, or none).
bool parseSidText(const std::string& text, sidBytes* out)
{
    if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-')
        return false;
    // Holds the revision first, the authority second and the sub-authorities after them.
    std::vector<uint64_t> nums;
    size_t pos = 2;
    while (true) {
        size_t end = pos;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            end++;
        // Refuses an empty number, as in "S-1--5" or after a closing dash. The limit of 15 digits
        // is enough for the largest 48-bit authority, 281474976710655, and keeps strtoull from
        // overflowing.
        if (end == pos || end - pos > 15)
            return false;
        nums.push_back(std::strtoull(text.substr(pos, end - pos).c_str(), nullptr, 10));
        if (end == text.size())
            break;
        if (text[end] != '-')
            return false;
        pos = end + 1;
    }
    // At least revision and authority must be there, the revision must be 1, the authority must
    // fit in 48 bits, and at most 15 sub-authorities may follow.
    if (nums.size() < 2 || nums[0] != 1 || nums[1] > 0xFFFFFFFFFFFFULL || nums.size() - 2 > 15)
        return false;
    SID_IDENTIFIER_AUTHORITY auth{};
    // Writes the lowest byte into the last place, the reverse of authorityValue.
    for (int i = 0; i < 6; i++)
        auth.Value[5 - i] = static_cast<BYTE>(nums[1] >> (8 * i));
    std::vector<DWORD> subs;
    for (size_t i = 2; i < nums.size(); i++) {
        if (nums[i] > 0xFFFFFFFFULL)
            return false;
        subs.push_back(static_cast<DWORD>(nums[i]));
    }
    *out = makeSid_(auth, subs);
    return true;
}

// Lower-case ASCII letters are folded to upper case, so names that differ only in case hash alike,
// in line with sameText_. The seed yields independent values from one name. A change here would
// change every SID derived from a name.
uint32_t fnv1a(const std::string& text, uint32_t seed)
{
    uint32_t h = 2166136261u ^ seed;
    for (char c : text) {
        h ^= static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        h *= 16777619u;
    }
    return h;
}

// A domain SID S-1-5-21-a-b-c derived from a name.
sidBytes derivedDomainSid(const std::string& name)
{
    // Each part is 1 plus a remainder of 0 to 0x7FFFFFFD, so it lies between 1 and 0x7FFFFFFE and
    // is never zero. The same name gives the same SID on every run, with nothing stored.
    return makeSid_(SECURITY_NT_AUTHORITY,
                    {SECURITY_NT_NON_UNIQUE, 1 + fnv1a(name, 1) % 0x7FFFFFFE,
                     1 + fnv1a(name, 2) % 0x7FFFFFFE, 1 + fnv1a(name, 3) % 0x7FFFFFFE});
}

// Works on its own copy, so the caller's domain SID stays as it was. S-1-5-32 with 544 becomes
// S-1-5-32-544.
sidBytes withRid(sidBytes sid, uint32_t rid)
{
    auto* s = reinterpret_cast<SID*>(sid.data());
    // The count is raised before the insert, because the insert may move the bytes and leave `s`
    // pointing at freed memory.
    s->SubAuthorityCount++;
    BYTE b[4];
    std::memcpy(b, &rid, 4);
    sid.insert(sid.end(), b, b + 4);
    return sid;
}

// True when `sid` is `domain` followed by exactly one more sub-authority, whose
// value goes into `rid`.
bool splitRid(const sidBytes& sid, const sidBytes& domain, uint32_t* rid)
{
    // One more sub-authority means four more bytes and a count higher by one. Both must hold
    // before the bytes are compared.
    if (sid.size() != domain.size() + 4 || sid[1] != domain[1] + 1)
        return false;
    // Compares the authority and the domain's sub-authorities around the count byte, which is
    // bound to differ.
    if (std::memcmp(sid.data() + 2, domain.data() + 2, 6) != 0 ||
        std::memcmp(sid.data() + 8, domain.data() + 8, domain.size() - 8) != 0)
        return false;
    std::memcpy(rid, sid.data() + sid.size() - 4, 4);
    return true;
}

// ---- The store file ----

std::vector<std::string> words(const std::string& line)
{
    // Splits at any run of white space, so no value in the store file can contain a blank.
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

bool parseRid(const std::string& text, uint32_t* rid)
{
    // Ten digits are enough for 4294967295 and cannot overflow the 64-bit value that is checked
    // next. Signs and blanks are refused, which strtoull alone would accept.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > 0xFFFFFFFFULL)
        return false;
    *rid = static_cast<uint32_t>(v);
    return true;
}

// Accepts exactly one backslash with text on both sides. On failure the outputs stay untouched,
// and the "local" branch of parseStoreLine relies on that to keep an empty host.
bool splitQualified(const std::string& text, std::string* domain, std::string* name)
{
    size_t bs = text.find('\\');
    if (bs == std::string::npos || bs == 0 || bs + 1 == text.size() ||
        text.find('\\', bs + 1) != std::string::npos)
        return false;
    *domain = text.substr(0, bs);
    *name = text.substr(bs + 1);
    return true;
}

// The result points into store.domains and is valid only until that vector changes.
const storeDomain* findDomain(const accountStore& store, const std::string& name)
{
    for (const auto& d : store.domains)
        if (sameText_(d.name, name))
            return &d;
    return nullptr;
}

// resolveName and domainByName answer these names themselves before they look at the store's
// domains, so a store domain of that name could not be reached properly.
bool reservedDomainName(const std::string& name)
{
    return sameText_(name, "BUILTIN") || sameText_(name, "NT AUTHORITY") || sameText_(name, ".") ||
           sameText_(name, computerName_());
}

// Adds one line's entry to the store. False means that the line is malformed, and
// loadAccountStore_ then gives up the whole file. `w` must hold at least one word.
bool parseStoreLine(const std::vector<std::string>& w, accountStore* store)
{
    const std::string& key = w[0];
    // A later workgroup line replaces an earlier one.
    if (key == "workgroup" && w.size() == 2) {
        store->workgroup = w[1];
        return true;
    }
    if (key == "computer" && (w.size() == 2 || w.size() == 3)) {
        // The two vectors run in step: a computer without a domain still gets an empty entry, so
        // one index fits both.
        store->computers.push_back(w[1]);
        store->computerDomains.push_back(w.size() == 3 ? w[2] : "");
        return true;
    }
    if (key == "adminuid" && w.size() == 2) {
        uint32_t uid;
        if (!parseRid(w[1], &uid))
            return false;
        store->adminUids.push_back(uid);
        return true;
    }
    if (key == "domain" && (w.size() == 2 || w.size() == 3)) {
        storeDomain d;
        d.name = w[1];
        // A repeated name is refused without regard to case. A backslash would make the name
        // impossible to write in the domain\name form.
        if (reservedDomainName(d.name) || findDomain(*store, d.name) != nullptr ||
            d.name.find('\\') != std::string::npos)
            return false;
        if (w.size() == 3) {
            // Byte 1 of a SID is its count of sub-authorities. 1 to 7 are accepted, so an
            // account's SID has at most 8 once its RID is added.
            if (!parseSidText(w[2], &d.sid) || d.sid[1] < 1 || d.sid[1] > 7)
                return false;
        } else {
            d.sid = derivedDomainSid(d.name);
        }
        store->domains.push_back(std::move(d));
        return true;
    }
    if ((key == "user" || key == "group") && w.size() >= 3) {
        storeAccount a;
        a.isGroup = key == "group";
        // The domain must be declared further up in the file. storeAccountByName uses the result
        // of findDomain without a null check and depends on this.
        if (!splitQualified(w[1], &a.domain, &a.name) || findDomain(*store, a.domain) == nullptr ||
            !parseRid(w[2], &a.rid))
            return false;
        // For a group the remaining words are members, kept as written and not checked against
        // known accounts. For a user they are attribute=value pairs.
        for (size_t i = 3; i < w.size(); i++) {
            if (a.isGroup) {
                a.members.push_back(w[i]);
                continue;
            }
            // Splits at the first equals sign, so a value may contain further ones.
            size_t eq = w[i].find('=');
            if (eq == std::string::npos)
                return false;
            std::string attr = w[i].substr(0, eq), value = w[i].substr(eq + 1);
            if (attr == "home")
                a.home = value;
            else if (attr == "profile")
                a.profile = value;
            else if (attr == "password")
                a.password = value;
            else
                return false;
        }
        // Users and groups of a domain share one set of names and one set of RIDs, since a look-up
        // by either must give a single answer.
        for (const auto& other : store->accounts)
            if (sameText_(other.domain, a.domain) && (sameText_(other.name, a.name) || other.rid == a.rid))
                return false;
        store->accounts.push_back(std::move(a));
        return true;
    }
    if (key == "local" && w.size() >= 3) {
        storeLocal l;
        // A name without a host is kept whole and the host stays empty.
        if (!splitQualified(w[1], &l.host, &l.name))
            l.name = w[1];
        if (l.name.empty() || !parseRid(w[2], &l.rid))
            return false;
        for (size_t i = 3; i < w.size(); i++) {
            // 9 is the length of "password=".
            if (w[i].rfind("password=", 0) == 0)
                l.password = w[i].substr(9);
            else if (w[i] == "required=no" || w[i] == "required=yes")
                l.passwordRequired = w[i] == "required=yes";
            else
                return false;
        }
        // Here only the pair of host and name must be unique; a RID may occur more than once.
        for (const auto& other : store->locals)
            if (sameText_(other.host, l.host) && sameText_(other.name, l.name))
                return false;
        store->locals.push_back(std::move(l));
        return true;
    }
    if (key == "alias" && w.size() >= 2) {
        storeAlias al;
        std::string host, name;
        if (splitQualified(w[1], &host, &name)) {
            al.host = host;
            al.name = name;
        } else {
            al.name = w[1];
        }
        // Only the two aliases that builtinAlias knows are accepted. Several lines for one alias
        // are kept as separate entries and not merged.
        if (!sameText_(al.name, "Administrators") && !sameText_(al.name, "Users"))
            return false;
        al.members.assign(w.begin() + 2, w.end());
        store->aliases.push_back(std::move(al));
        return true;
    }
    // Reached by an unknown key and also by a known one with the wrong number of words.
    return false;
}

// ---- Resolution ----

struct resolved {
    sidBytes sid;
    std::string name;
    std::string domain;
    SID_NAME_USE use;
};

sidBytes builtinSid() { return makeSid_(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID}); }

// Returns the names in their standard spelling, whatever case the caller used.
std::optional<resolved> builtinAlias(const std::string& name)
{
    if (sameText_(name, "Administrators"))
        return resolved{withRid(builtinSid(), DOMAIN_ALIAS_RID_ADMINS), "Administrators", "BUILTIN",
                        SidTypeAlias};
    if (sameText_(name, "Users"))
        return resolved{withRid(builtinSid(), DOMAIN_ALIAS_RID_USERS), "Users", "BUILTIN", SidTypeAlias};
    return std::nullopt;
}

// The user database is asked first, so a name that is both a user and a group resolves to the
// user.
std::optional<resolved> localAccount(const std::string& name)
{
    uint32_t uid;
    // User RIDs lie below localGroupRidBase and group RIDs from there up. A uid at or above the
    // base would read back as a group in resolveSid, so it is not mapped.
    if (localUserByName_(name, &uid, nullptr) && uid < localGroupRidBase)
        return resolved{localUserSid_(uid), name, computerName_(), SidTypeUser};
    accountBuf buf;
    struct group gr{};
    // Keeps the sum of base and gid from wrapping around in 32 bits and landing among the user
    // RIDs.
    if (lookUpAccount(getgrnam_r, name.c_str(), &gr, buf) && gr.gr_gid < 0xFFFFFFFFu - localGroupRidBase)
        return resolved{localGroupSid_(gr.gr_gid), name, computerName_(), SidTypeAlias};
    return std::nullopt;
}

std::optional<resolved> storeAccountByName(const accountStore& store, const std::string& domain,
                                           const std::string& name)
{
    // An empty domain matches every domain, and the first match in file order wins.
    for (const auto& a : store.accounts) {
        if ((domain.empty() || sameText_(a.domain, domain)) && sameText_(a.name, name)) {
            const storeDomain* d = findDomain(store, a.domain);
            return resolved{withRid(d->sid, a.rid), a.name, d->name, a.isGroup ? SidTypeGroup : SidTypeUser};
        }
    }
    return std::nullopt;
}

// The machine's own name comes first. The result describes the domain itself, so name and domain
// are the same text.
std::optional<resolved> domainByName(const accountStore& store, const std::string& name)
{
    if (sameText_(name, computerName_()))
        return resolved{machineSid_(), computerName_(), computerName_(), SidTypeDomain};
    if (sameText_(name, "BUILTIN"))
        return resolved{builtinSid(), "BUILTIN", "BUILTIN", SidTypeDomain};
    if (sameText_(name, "NT AUTHORITY"))
        return resolved{makeSid_(SECURITY_NT_AUTHORITY, {}), "NT AUTHORITY", "NT AUTHORITY", SidTypeDomain};
    if (const storeDomain* d = findDomain(store, name))
        return resolved{d->sid, d->name, d->name, SidTypeDomain};
    return std::nullopt;
}

std::optional<resolved> resolveName(const accountStore& store, const std::string& full)
{
    const resolved everyone{makeSid_(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}), "Everyone", "",
                            SidTypeWellKnownGroup};
    const resolved system{makeSid_(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}), "SYSTEM",
                          "NT AUTHORITY", SidTypeWellKnownGroup};
    size_t bs = full.find('\\');
    // Without a domain the order decides which account hides another: well-known names, built-in
    // aliases, domain names, local accounts, then accounts of any store domain. With a domain only
    // that domain is searched.
    if (bs == std::string::npos) {
        if (full.empty())
            return std::nullopt;
        if (sameText_(full, "Everyone"))
            return everyone;
        if (sameText_(full, "SYSTEM"))
            return system;
        if (auto r = builtinAlias(full))
            return r;
        if (auto r = domainByName(store, full))
            return r;
        if (auto r = localAccount(full))
            return r;
        return storeAccountByName(store, "", full);
    }
    std::string domain = full.substr(0, bs), name = full.substr(bs + 1);
    if (name.empty() || name.find('\\') != std::string::npos)
        return std::nullopt;
    // Everyone has an empty domain, so a caller that joins domain and name gets "\Everyone", which
    // has to resolve too.
    if (domain.empty())
        return sameText_(name, "Everyone") ? std::optional<resolved>(everyone) : std::nullopt;
    if (sameText_(domain, "NT AUTHORITY"))
        return sameText_(name, "SYSTEM") ? std::optional<resolved>(system) : std::nullopt;
    if (sameText_(domain, "BUILTIN"))
        return builtinAlias(name);
    if (sameText_(domain, computerName_())) {
        // The built-in aliases can also be reached through the computer name, but the result still
        // names BUILTIN as their domain.
        if (auto r = builtinAlias(name))
            return r;
        return localAccount(name);
    }
    if (findDomain(store, domain) == nullptr)
        return std::nullopt;
    return storeAccountByName(store, domain, name);
}

// The reverse of resolveName: fixed SIDs by their text, then this machine's accounts, then the
// domains of the store.
std::optional<resolved> resolveSid(const accountStore& store, const sidBytes& sid)
{
    std::string text = sidText(sid);
    if (text == "S-1-1-0")
        return resolved{sid, "Everyone", "", SidTypeWellKnownGroup};
    if (text == "S-1-5-18")
        return resolved{sid, "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup};
    if (text == "S-1-5")
        return resolved{sid, "NT AUTHORITY", "NT AUTHORITY", SidTypeDomain};
    if (text == "S-1-5-32")
        return resolved{sid, "BUILTIN", "BUILTIN", SidTypeDomain};
    if (text == "S-1-5-32-544")
        return builtinAlias("Administrators");
    if (text == "S-1-5-32-545")
        return builtinAlias("Users");
    sidBytes machine = machineSid_();
    uint32_t rid;
    if (sid == machine)
        return resolved{sid, computerName_(), computerName_(), SidTypeDomain};
    if (splitRid(sid, machine, &rid)) {
        std::string name;
        // Undoes localUserSid_ and localGroupSid_: below the base the RID is a uid, from there up
        // it is a gid plus the base.
        if (rid < localGroupRidBase) {
            if (localUserByUid_(rid, &name, nullptr))
                return resolved{sid, name, computerName_(), SidTypeUser};
        } else if (localGroupByGid_(rid - localGroupRidBase, &name)) {
            return resolved{sid, name, computerName_(), SidTypeAlias};
        }
        // A SID under the machine's own domain ends the search here, even if no account has that
        // RID; the store domains are not asked.
        return std::nullopt;
    }
    for (const auto& d : store.domains) {
        if (sid == d.sid)
            return resolved{sid, d.name, d.name, SidTypeDomain};
        // A domain that does not fit is skipped, and so is one that fits but has no account with
        // this RID; the search goes on with the next domain.
        if (!splitRid(sid, d.sid, &rid))
            continue;
        for (const auto& a : store.accounts)
            if (sameText_(a.domain, d.name) && a.rid == rid)
                return resolved{sid, a.name, d.name, a.isGroup ? SidTypeGroup : SidTypeUser};
    }
    return std::nullopt;
}

// Checks the system name and loads the store; the Windows code of a failure.
DWORD prepareLookup(LPCSTR systemName, accountStore* store)
{
    // The store has to be loaded first, because the list of known computers comes from it. A
    // damaged store is therefore reported ahead of an unknown system name.
    DWORD rc = loadAccountStore_(store);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (!isKnownComputer_(*store, systemName))
        return ERROR_BAD_NETPATH;
    return ERROR_SUCCESS;
}

// A look-up on `systemName`'s accounts: the account `resolve(store)` finds,
// its SID (`wantSid`) or name in `out`, its domain in `domain`. When either
// does not fit (or is null) both sizes are set to what they need, NULs
// counted, with ERROR_INSUFFICIENT_BUFFER; on success a text's size leaves its
// NUL out and the SID's is its length.
template <class Resolve>
BOOL giveLookup(LPCSTR systemName, Resolve resolve, bool wantSid, void* out, DWORD* outSize, LPSTR domain,
                DWORD* domainSize, SID_NAME_USE* use)
{
    accountStore store;
    DWORD rc = prepareLookup(systemName, &store);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return FALSE_;
    }
    const std::optional<resolved> r = resolve(store);
    if (!r) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE_;
    }
    // Points into `r`, which has to stay alive until the copy below.
    const void* what = wantSid ? static_cast<const void*>(r->sid.data()) : r->name.c_str();
    DWORD needOut = static_cast<DWORD>(wantSid ? r->sid.size() : r->name.size() + 1);
    DWORD needDomain = static_cast<DWORD>(r->domain.size() + 1);
    // Nothing is written unless both parts fit. For the SYSTEM account the needed sizes are 7 and
    // 13; after a successful call they read 6 and 12. `use` is set only on success.
    if (out == nullptr || *outSize < needOut || domain == nullptr || *domainSize < needDomain) {
        *outSize = needOut;
        *domainSize = needDomain;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE_;
    }
    std::memcpy(out, what, needOut);
    std::memcpy(domain, r->domain.c_str(), needDomain);
    *outSize = wantSid ? needOut : needOut - 1;
    *domainSize = needDomain - 1;
    *use = r->use;
    return TRUE_;
}

} // namespace

// ---- Layer-internal helpers ----

sidBytes makeSid_(const SID_IDENTIFIER_AUTHORITY& auth, const std::vector<DWORD>& subs)
{
    // Eight fixed bytes and four per sub-authority, so S-1-5-18 takes 12. The count is stored in a
    // single byte, and the caller has to keep the number of sub-authorities within what a SID
    // allows.
    sidBytes out(8 + 4 * subs.size());
    out[0] = SID_REVISION;
    out[1] = static_cast<BYTE>(subs.size());
    std::memcpy(out.data() + 2, auth.Value, 6);
    for (size_t i = 0; i < subs.size(); i++)
        std::memcpy(out.data() + 8 + 4 * i, &subs[i], 4);
    return out;
}

std::string computerName_()
{
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof name;
    // A failure here must not disturb the last error that the caller of a larger operation may
    // still want to read, so it is put back.
    DWORD saved = GetLastError();
    if (!GetComputerNameA(name, &size)) {
        SetLastError(saved);
        return "";
    }
    return name;
}

// Follows from the computer name alone, so renaming the computer changes the SIDs of all its local
// users and groups.
sidBytes machineSid_() { return derivedDomainSid(computerName_()); }

sidBytes localUserSid_(uint32_t uid) { return withRid(machineSid_(), uid); }

// The caller must make sure that gid plus base fits in 32 bits, as localAccount does.
sidBytes localGroupSid_(uint32_t gid) { return withRid(machineSid_(), localGroupRidBase + gid); }

// uid 0 is an administrator without any look at the store. For other uids the store file is read
// anew on each call, and a store that cannot be loaded makes nobody an administrator.
bool isAdminUid_(uint32_t uid)
{
    if (uid == 0)
        return true;
    accountStore store;
    if (loadAccountStore_(&store) != ERROR_SUCCESS)
        return false;
    for (uint32_t a : store.adminUids)
        if (a == uid)
            return true;
    return false;
}

// Files of an administrator count as owned by the Administrators group and not by the single user,
// so this SID cannot be turned back into a uid.
sidBytes fileOwnerSid_(uint32_t uid)
{
    if (isAdminUid_(uid))
        return withRid(builtinSid(), DOMAIN_ALIAS_RID_ADMINS);
    return localUserSid_(uid);
}

// Either output may be null when the caller does not need it. Both are copies, as the record's
// texts vanish with `buf`.
bool localUserByName_(const std::string& name, uint32_t* uid, std::string* home)
{
    accountBuf buf;
    struct passwd pw{};
    if (!lookUpAccount(getpwnam_r, name.c_str(), &pw, buf))
        return false;
    if (uid != nullptr)
        *uid = pw.pw_uid;
    if (home != nullptr)
        *home = pw.pw_dir != nullptr ? pw.pw_dir : "";
    return true;
}

bool localUserByUid_(uint32_t uid, std::string* name, std::string* home)
{
    accountBuf buf;
    struct passwd pw{};
    if (!lookUpAccount(getpwuid_r, uid, &pw, buf))
        return false;
    if (name != nullptr)
        *name = pw.pw_name;
    // A record without a home directory gives an empty text, since a string cannot be built from
    // null.
    if (home != nullptr)
        *home = pw.pw_dir != nullptr ? pw.pw_dir : "";
    return true;
}

bool localGroupByGid_(uint32_t gid, std::string* name)
{
    accountBuf buf;
    struct group gr{};
    if (!lookUpAccount(getgrgid_r, gid, &gr, buf))
        return false;
    if (name != nullptr)
        *name = gr.gr_name;
    return true;
}

bool sameText_(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool isKnownComputer_(const accountStore& store, const char* host)
{
    // Null, an empty name and "." all mean this computer, so they are known even with an empty
    // store.
    if (host == nullptr || *host == '\0' || std::strcmp(host, ".") == 0 || sameText_(host, computerName_()))
        return true;
    for (const auto& c : store.computers)
        if (sameText_(c, host))
            return true;
    return false;
}

DWORD loadAccountStore_(accountStore* store)
{
    *store = accountStore{};
    std::string path = statePath("accounts");
    std::ifstream in(path);
    if (!in) {
        struct stat st;
        // A missing file, or a path that runs through something other than a directory, means that
        // no store is set up: success with an empty store. Other failures to open are reported.
        if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
            return ERROR_SUCCESS;
        return errno != 0 ? errnoToWinError(errno) : ERROR_CANTREAD;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> w = words(line);
        // Words are never empty, so the first character can be read. A # starts a comment only at
        // the beginning of a line; further on it is part of a word.
        if (w.empty() || w[0][0] == '#')
            continue;
        // One bad line discards everything read so far, so callers see either the whole file or an
        // empty store.
        if (!parseStoreLine(w, store)) {
            *store = accountStore{};
            return ERROR_INVALID_DATA;
        }
    }
    return ERROR_SUCCESS;
}

// ---- Look-ups ----

BOOL LookupAccountNameA(LPCSTR systemName, LPCSTR name, PSID sid, DWORD* sidSize, LPSTR domain,
                        DWORD* domainSize, SID_NAME_USE* use)
{
    // `sid` and `domain` may be null, which is how a caller asks for the sizes; giveLookup answers
    // that with ERROR_INSUFFICIENT_BUFFER.
    if (name == nullptr || sidSize == nullptr || domainSize == nullptr || use == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    return giveLookup(
        systemName, [&](const accountStore& store) { return resolveName(store, name); }, true, sid, sidSize,
        domain, domainSize, use);
}

BOOL LookupAccountSidA(LPCSTR systemName, PSID sid, LPSTR name, DWORD* nameSize, LPSTR domain,
                       DWORD* domainSize, SID_NAME_USE* use)
{
    if (nameSize == nullptr || domainSize == nullptr || use == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    // Checked before GetLengthSid, whose result is only meaningful for a valid SID.
    if (!IsValidSid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE_;
    }
    const auto* bytes = static_cast<const BYTE*>(sid);
    const sidBytes wanted(bytes, bytes + GetLengthSid(sid));
    return giveLookup(
        systemName, [&](const accountStore& store) { return resolveSid(store, wanted); }, false, name, nameSize,
        domain, domainSize, use);
}

// ---- SID texts (the public conversions live here beside the parser) ----

BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text)
{
    if (text == nullptr || !IsValidSid(sid)) {
        // A null argument is an invalid parameter; a SID that is present but malformed gets its
        // own code.
        SetLastError(sid == nullptr || text == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SID);
        return FALSE_;
    }
    const auto* bytes = static_cast<const BYTE*>(sid);
    std::string s = sidText(sidBytes(bytes, bytes + GetLengthSid(sid)));
    // Allocated with malloc and handed over: the caller owns the text and has to release it. On
    // failure *text is left as it was.
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (out == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE_;
    }
    std::memcpy(out, s.c_str(), s.size() + 1);
    *text = out;
    return TRUE_;
}

BOOL ConvertStringSidToSidA(LPCSTR text, PSID* sid)
{
    if (text == nullptr || sid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    // Parsed into a local first, so *sid changes only once both the text and the allocation have
    // succeeded.
    sidBytes parsed;
    if (!parseSidText(text, &parsed)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE_;
    }
    // Owned by the caller from here on, like the text of ConvertSidToStringSidA.
    void* out = std::malloc(parsed.size());
    if (out == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE_;
    }
    std::memcpy(out, parsed.data(), parsed.size());
    *sid = out;
    return TRUE_;
}

} // namespace win
