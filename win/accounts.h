// Accounts of the stand-in layer: the Linux users and groups as the accounts of
// this computer, the well-known and built-in accounts, and the domains, users,
// groups, aliases and administrator uids of the account store file "accounts"
// under the state root (format in docs/winstate-accounts.md). The account and
// SID look-ups have the Windows names and size rules; the security, token and
// directory stand-ins use the layer-internal calls below.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "win/security.h"
#include "win/types.h"

namespace win {

// Looks `name` up ("DOMAIN\\account", "account", or a domain's own name). The
// SID goes into `sid` (`*sidSize` bytes) and the domain that holds the account
// into `domain` (`*domainSize` characters). When either buffer is too short
// (or null), FALSE_ with 122 and both sizes set to what is needed (the domain's
// with its NUL). An unknown name gives 1332; a system other than this computer
// or a host the store names gives 53; a malformed store 13.
BOOL LookupAccountNameA(LPCSTR systemName, LPCSTR name, PSID sid, DWORD* sidSize, LPSTR domain,
                        DWORD* domainSize, SID_NAME_USE* use);
// The account name and domain of `sid`, with the same size rule (sizes in
// characters with the NUL). An unknown SID gives 1332.
BOOL LookupAccountSidA(LPCSTR systemName, PSID sid, LPSTR name, DWORD* nameSize, LPSTR domain,
                       DWORD* domainSize, SID_NAME_USE* use);

// ---- Layer-internal ----

using sidBytes = std::vector<BYTE>;

// Relative ids of this computer's accounts: a user's is its uid, a group's its
// gid plus localGroupRidBase. Ids from localGroupRidBase on are not users.
inline constexpr uint32_t localGroupRidBase = 0x40000000;

struct storeDomain {
    std::string name;
    sidBytes sid;
};
struct storeAccount {
    std::string domain;
    std::string name;
    uint32_t rid = 0;
    bool isGroup = false;
    std::string home;
    std::string profile;
    std::string password;
    std::vector<std::string> members;  // groups: member names as written
};
struct storeAlias {
    std::string host;   // computer the alias belongs to (empty: this computer)
    std::string name;   // "Administrators" or "Users"
    std::vector<std::string> members;
};
// An account of a computer kept by the store: for a Linux user of this computer
// its stand-in password, for any other name a local account the directory made.
struct storeLocal {
    std::string host;      // computer (empty: this computer)
    std::string name;
    uint32_t rid = 0;
    std::string password;  // salted digest (win/logon.h), empty: none
    bool passwordRequired = true;
};
struct accountStore {
    std::string workgroup = "WORKGROUP";
    std::vector<std::string> computers;  // other computers of the directory
    std::vector<storeDomain> domains;
    std::vector<storeAccount> accounts;
    std::vector<storeAlias> aliases;
    std::vector<uint32_t> adminUids;
    std::vector<storeLocal> locals;
    std::vector<std::string> computerDomains;  // per computer: its domain ("" the workgroup)
};

// Reads the store afresh: ERROR_SUCCESS (a missing file is an empty store), or
// 13 for a malformed line, or the Windows code of a read failure.
DWORD loadAccountStore_(accountStore* store);

// The SID of authority `auth` with the given sub-authorities.
sidBytes makeSid_(const SID_IDENTIFIER_AUTHORITY& auth, const std::vector<DWORD>& subs);
// This computer's name (the whole first label of the host name), or "" on failure.
std::string computerName_();
// The domain SID of this computer's accounts (S-1-5-21-a-b-c, from its name).
sidBytes machineSid_();
sidBytes localUserSid_(uint32_t uid);
sidBytes localGroupSid_(uint32_t gid);
// 1 when uid 0 or an administrator uid of the store (0 also on a store failure
// for any other uid).
bool isAdminUid_(uint32_t uid);
// The owner SID of a file of `uid`: Administrators for an administrator uid.
sidBytes fileOwnerSid_(uint32_t uid);
// The Linux user of a name (exact) or uid: its uid, name and home directory.
bool localUserByName_(const std::string& name, uint32_t* uid, std::string* home);
bool localUserByUid_(uint32_t uid, std::string* name, std::string* home);
// The name of the Linux group `gid`.
bool localGroupByGid_(uint32_t gid, std::string* name);
// Case-blind comparison of two ASCII texts.
bool sameText_(const std::string& a, const std::string& b);
// True when `host` names this computer (also null, empty and ".") or a computer
// of the store.
bool isKnownComputer_(const accountStore& store, const char* host);

} // namespace win
