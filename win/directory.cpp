// Directory objects over the layer's accounts: each bind reads the account
// store afresh and builds the object's facts; the interfaces hand them out.
#include "win/directory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <strings.h>
#include <string>
#include <vector>

#include "win/accounts.h"
#include "win/adsi.h"
#include "win/comobject.h"
#include "win/root.h"
#include "win/svcdb.h"

namespace win {

namespace {

std::atomic<unsigned long> bindCalls{0};

// What the directory knows of one object.
struct dirEntry {
    std::string cls;      // "User", "Group" or "Computer"
    std::string name;
    std::string path;
    std::string parent;
    // Left unset when nothing is known, which the getters report as a missing property instead of
    // an empty text.
    std::optional<std::string> home;
    std::optional<std::string> profile;
    std::vector<std::string> members;  // groups: member names as written
    std::string memberDomain;          // domain of bare member names (a domain group's)
    std::string memberHost;            // computer of bare member names (an alias's)
    adsAccountRef account;             // users: the account the writes go to
};

std::string prefix(const accountStore& store) { return "WinNT://" + store.workgroup; }

bool isLocalHost(const std::string& host)
{
    return host.empty() || host == "." || sameText_(host, computerName_());
}

// Gives each host one spelling for paths and comparisons: an empty name or "." becomes this
// computer's name, a listed computer takes the store's spelling, and an unlisted one is returned
// unchanged.
std::string canonicalHost(const accountStore& store, const std::string& host)
{
    if (isLocalHost(host))
        return computerName_();
    for (const auto& c : store.computers)
        if (sameText_(c, host))
            return c;
    return host;
}

std::optional<dirEntry> computerEntry(const accountStore& store, const std::string& host)
{
    // A "." is accepted as the host of an account, but not as the name of a computer object.
    if (host == "." || !isKnownComputer_(store, host.c_str()))
        return std::nullopt;
    dirEntry e;
    e.cls = "Computer";
    e.name = canonicalHost(store, host);
    e.parent = prefix(store);
    e.path = e.parent + "/" + e.name;
    return e;
}

// An account of computer `host`: its built-in aliases, and on this computer its
// Linux users.
std::optional<dirEntry> hostAccount(const accountStore& store, const std::string& host, const std::string& name)
{
    if (!isKnownComputer_(store, host.c_str()))
        return std::nullopt;
    std::string h = canonicalHost(store, host);
    dirEntry e;
    e.parent = prefix(store) + "/" + h;
    // The two built-in aliases are tried before users, so a user account called "Users" cannot be
    // reached by this path.
    if (sameText_(name, "Administrators") || sameText_(name, "Users")) {
        bool admins = sameText_(name, "Administrators");
        e.cls = "Group";
        e.name = admins ? "Administrators" : "Users";
        e.path = e.parent + "/" + e.name;
        e.memberHost = h;
        // On this computer the administrators start with the user of uid 0 and the users of the
        // store's admin uids, under their present names. A uid without a user is skipped. Members
        // the store lists for the alias are appended below.
        if (admins && isLocalHost(h)) {
            std::string root;
            if (localUserByUid_(0, &root, nullptr))
                e.members.push_back(root);
            for (uint32_t uid : store.adminUids) {
                std::string n;
                if (localUserByUid_(uid, &n, nullptr))
                    e.members.push_back(n);
            }
        }
        for (const auto& al : store.aliases)
            if (sameText_(al.name, e.name) && sameText_(canonicalHost(store, al.host), h))
                e.members.insert(e.members.end(), al.members.begin(), al.members.end());
        return e;
    }
    // For other computers only the aliases can be bound; users are looked up on this one alone.
    if (!isLocalHost(h))
        return std::nullopt;
    std::string home;
    uint32_t uid;
    // A Linux user counts only with a uid below localGroupRidBase. Otherwise the name is sought
    // among the store's local accounts of this computer, which have no home directory set here.
    if (!localUserByName_(name, &uid, &home) || uid >= localGroupRidBase) {
        for (const auto& l : store.locals) {
            if (!sameText_(canonicalHost(store, l.host), h) || !sameText_(l.name, name))
                continue;
            e.cls = "User";
            e.name = l.name;
            e.path = e.parent + "/" + l.name;
            e.account = {false, h, l.name, false};
            return e;
        }
        return std::nullopt;
    }
    e.cls = "User";
    e.name = name;
    e.path = e.parent + "/" + name;
    e.home = home;
    // The last flag is true just for a Linux user; a local account from the store gets false. The
    // first flag is true for domain accounts, set in domainAccount.
    e.account = {false, h, name, true};
    return e;
}

// The first account matching domain and name without regard to case wins, and the entry takes the
// store's spelling of both. An empty home or profile stays unset, so its getter reports a missing
// property.
std::optional<dirEntry> domainAccount(const accountStore& store, const std::string& domain, const std::string& name)
{
    for (const auto& a : store.accounts) {
        if (!sameText_(a.domain, domain) || !sameText_(a.name, name))
            continue;
        dirEntry e;
        e.cls = a.isGroup ? "Group" : "User";
        e.name = a.name;
        e.parent = "WinNT://" + a.domain;
        e.path = e.parent + "/" + a.name;
        if (a.isGroup) {
            e.members = a.members;
            e.memberDomain = a.domain;
        } else {
            if (!a.home.empty())
                e.home = a.home;
            if (!a.profile.empty())
                e.profile = a.profile;
            e.account = {true, a.domain, a.name, false};
        }
        return e;
    }
    return std::nullopt;
}

bool isStoreDomain(const accountStore& store, const std::string& name)
{
    for (const auto& d : store.domains)
        if (sameText_(d.name, name))
            return true;
    return false;
}

// The entry of a member text of `group`; an unknown member is listed as a user
// of the path its name gives.
dirEntry memberEntry(const accountStore& store, const dirEntry& group, const std::string& text)
{
    // Splits at the first backslash: "DOM\joe" gives domain "DOM" and name "joe", while a bare
    // "joe" gets its domain or computer from the group.
    size_t bs = text.find('\\');
    std::optional<dirEntry> found;
    std::string domain = bs == std::string::npos ? "" : text.substr(0, bs);
    std::string name = bs == std::string::npos ? text : text.substr(bs + 1);
    if (bs == std::string::npos) {
        found = group.memberHost.empty() ? domainAccount(store, group.memberDomain, name)
                                         : hostAccount(store, group.memberHost, name);
    } else if (isStoreDomain(store, domain)) {
        found = domainAccount(store, domain, name);
    } else if (isKnownComputer_(store, domain.c_str())) {
        found = hostAccount(store, domain, name);
    }
    dirEntry e;
    if (found) {
        e = *found;
    } else {
        e.cls = "User";
        e.parent = "WinNT://" + (bs == std::string::npos ? (group.memberHost.empty() ? group.memberDomain
                                                                                      : group.memberHost)
                                                          : domain);
        e.path = e.parent + "/" + name;
    }
    // The name is the member text as the group has it, domain part included, while the path holds
    // the bare name after its last slash.
    e.name = text;
    return e;
}

// ---- Paths ----

std::vector<std::string> splitPath(const std::string& text)
{
    // Empty parts are kept so that the caller can refuse them: "a//b" gives "a", "" and "b", and
    // an empty text gives one empty part.
    std::vector<std::string> parts;
    size_t pos = 0;
    while (true) {
        size_t slash = text.find('/', pos);
        parts.push_back(text.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return parts;
}

HRESULT bindEntry(const char* path, dirEntry* out)
{
    static const char scheme[] = "WinNT://";
    if (path == nullptr || strncasecmp(path, scheme, sizeof scheme - 1) != 0)
        return E_ADS_BAD_PATHNAME;
    std::string rest = path + sizeof scheme - 1;
    std::string cls;
    // The text after the first comma is a class filter: "DOM/joe,User" leaves the path "DOM/joe"
    // and the class "User". With nothing after the comma, no filter applies.
    size_t comma = rest.find(',');
    if (comma != std::string::npos) {
        cls = rest.substr(comma + 1);
        rest.resize(comma);
    }
    std::vector<std::string> parts = splitPath(rest);
    // Refuses a doubled slash, a slash at the end and a path with nothing after the scheme.
    for (const auto& p : parts)
        if (p.empty())
            return E_ADS_BAD_PATHNAME;
    accountStore store;
    if (loadAccountStore_(&store) != ERROR_SUCCESS)
        return E_FAIL;
    std::optional<dirEntry> e;
    // One part can only be a computer. With two, the first is tried as a store domain, then as the
    // workgroup, then as a computer, so a domain hides a workgroup or computer of the same name.
    // Three parts are workgroup, computer and account.
    if (parts.size() == 1) {
        e = computerEntry(store, parts[0]);
    } else if (parts.size() == 2) {
        if (isStoreDomain(store, parts[0]))
            e = domainAccount(store, parts[0], parts[1]);
        else if (sameText_(parts[0], store.workgroup))
            e = computerEntry(store, parts[1]);
        else  // a computer, "." being this one
            e = hostAccount(store, parts[0], parts[1]);
    } else if (parts.size() == 3 && sameText_(parts[0], store.workgroup) && parts[1] != ".") {
        e = hostAccount(store, parts[1], parts[2]);
    }
    // A found object of another class than the filter asks for counts as unknown, so
    // "DOM/joe,Group" fails when joe is a user. The output is written only after this check.
    if (!e || (!cls.empty() && !sameText_(cls, e->cls)))
        return E_ADS_UNKNOWN_OBJECT;
    *out = std::move(*e);
    return S_OK;
}

} // namespace

// The text handed out is a new allocation that the caller frees with SysFreeString.
HRESULT giveText_(const std::string& text, BSTR* out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = SysAllocString(text.c_str());
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

namespace {

// ---- Objects ----

class adsObject final : public comObject<IADsUser, IADsGroup, IADsComputer> {
public:
    explicit adsObject(dirEntry e) : entry_(std::move(e)) {}

    // The object has several interface bases. Going through the IADsUser one each time gives
    // IUnknown, IDispatch and IADs the same pointer, which COM requires for comparing object
    // identity.
    IADs* base() { return static_cast<IADsUser*>(this); }

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        // A class-specific interface is given only when the entry has that class. Otherwise the
        // pointer stays null and goes to answer that way.
        void* as = nullptr;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IADs)
            as = base();
        else if (iid == IID_IADsUser && entry_.cls == "User")
            as = static_cast<IADsUser*>(this);
        else if (iid == IID_IADsGroup && entry_.cls == "Group")
            as = static_cast<IADsGroup*>(this);
        else if (iid == IID_IADsComputer && entry_.cls == "Computer")
            as = static_cast<IADsComputer*>(this);
        return answer(object, as);
    }

    HRESULT get_Name(BSTR* name) override { return giveText_(entry_.name, name); }
    HRESULT get_Class(BSTR* cls) override { return giveText_(entry_.cls, cls); }
    HRESULT get_ADsPath(BSTR* path) override { return giveText_(entry_.path, path); }
    HRESULT get_Parent(BSTR* path) override { return giveText_(entry_.parent, path); }
    HRESULT get_HomeDirectory(BSTR* dir) override
    {
        return entry_.home ? giveText_(*entry_.home, dir) : E_ADS_PROPERTY_NOT_FOUND;
    }
    HRESULT get_Profile(BSTR* dir) override
    {
        return entry_.profile ? giveText_(*entry_.profile, dir) : E_ADS_PROPERTY_NOT_FOUND;
    }
    HRESULT get_OperatingSystem(BSTR* text) override;
    HRESULT Members(IADsMembers** members) override;
    HRESULT IsMember(BSTR member, VARIANT_BOOL* result) override;
    HRESULT SetPassword(BSTR password) override { return adsSetPassword_(entry_.account, password); }
    HRESULT ChangePassword(BSTR oldPassword, BSTR newPassword) override
    {
        return adsChangePassword_(entry_.account, oldPassword, newPassword);
    }
    HRESULT put_PasswordRequired(VARIANT_BOOL required) override
    {
        // Compares with VARIANT_FALSE because VARIANT_TRUE is -1; any other nonzero value counts
        // as true as well.
        return adsSetPasswordRequired_(entry_.account, required != VARIANT_FALSE);
    }
    // Nothing is pending here: the password calls and put_PasswordRequired pass their change on at
    // once.
    HRESULT SetInfo() override { return S_OK; }

private:
    // Private, so the object cannot be put on the stack or deleted by its users; they end their
    // use with Release.
    ~adsObject() = default;
    dirEntry entry_;
};

class adsEnum final : public variantEnum {
public:
    explicit adsEnum(std::vector<dirEntry> items) : items_(std::move(items)) {}
    HRESULT Next(ULONG count, VARIANT* elements, ULONG* fetched) override
    {
        if (elements == nullptr)
            return E_POINTER;
        ULONG got = 0;
        // Continues where the previous call stopped: with five items and a count of 3, the first
        // call gives three and the second two.
        while (got < count && next_ < items_.size()) {
            auto* obj = newComObject<adsObject>(items_[next_]);
            // The position moves only after an element is filled, so an item whose object could
            // not be allocated is tried again by the next call.
            if (obj == nullptr)
                break;
            elements[got].vt = VT_DISPATCH;
            // The new object's reference passes to the caller's variant, and VariantClear releases
            // it.
            elements[got].pdispVal = obj->base();
            got++;
            next_++;
        }
        return given(got, count, fetched);
    }

private:
    ~adsEnum() = default;
    std::vector<dirEntry> items_;
};

class adsMembers final : public comObject<IADsMembers> {
public:
    explicit adsMembers(std::vector<dirEntry> items) : items_(std::move(items)) {}
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        bool has = iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IADsMembers;
        return answer(object, has ? static_cast<IADsMembers*>(this) : nullptr);
    }
    HRESULT get_Count(LONG* count) override
    {
        if (count == nullptr)
            return E_POINTER;
        *count = static_cast<LONG>(items_.size());
        return S_OK;
    }
    HRESULT get__NewEnum(IUnknown** enumerator) override
    {
        if (enumerator == nullptr)
            return E_POINTER;
        // The enumerator gets its own copy of the entries, so it starts at the first one and stays
        // usable after the collection is released.
        auto* e = newComObject<adsEnum>(items_);
        if (e == nullptr)
            return E_OUTOFMEMORY;
        *enumerator = e;
        return S_OK;
    }

private:
    ~adsMembers() = default;
    std::vector<dirEntry> items_;
};

// Resolves the member texts against the store as it is now, not as it was at the bind. When the
// store cannot be loaded the list is empty.
std::vector<dirEntry> memberEntries(const dirEntry& group)
{
    std::vector<dirEntry> out;
    accountStore store;
    if (loadAccountStore_(&store) != ERROR_SUCCESS)
        return out;
    for (const auto& m : group.members)
        out.push_back(memberEntry(store, group, m));
    return out;
}

HRESULT adsObject::Members(IADsMembers** members)
{
    if (members == nullptr)
        return E_POINTER;
    if (entry_.cls != "Group")
        return E_NOINTERFACE;
    auto* m = newComObject<adsMembers>(memberEntries(entry_));
    if (m == nullptr)
        return E_OUTOFMEMORY;
    *members = m;
    return S_OK;
}

// The computer's operating-system text: the first line of its file in the
// host's directory of the state root (without the line end).
HRESULT adsObject::get_OperatingSystem(BSTR* text)
{
    if (text == nullptr)
        return E_POINTER;
    *text = nullptr;
    // The name comes from the directory; one that is not a plain name never
    // leaves the hosts directory.
    if (!plainServiceName_(entry_.name))
        return E_ADS_PROPERTY_NOT_FOUND;
    std::string content;
    const DWORD rc = readServiceFile_(statePath(("hosts/" + entry_.name + "/operatingsystem").c_str()), &content);
    // A missing file or host directory means the property is not set; any other read failure is a
    // general error.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND)
        return E_ADS_PROPERTY_NOT_FOUND;
    if (rc != ERROR_SUCCESS)
        return E_FAIL;
    // Without a line feed the whole content is the line. A carriage return before the line feed is
    // dropped too, so "Linux\r\nmore" gives "Linux".
    std::string line = content.substr(0, content.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return giveText_(line, text);
}

HRESULT adsObject::IsMember(BSTR member, VARIANT_BOOL* result)
{
    if (member == nullptr || result == nullptr)
        return E_POINTER;
    *result = VARIANT_FALSE;
    for (const auto& m : memberEntries(entry_))
        if (sameText_(m.path, member))
            *result = VARIANT_TRUE;
    return S_OK;
}

} // namespace

// Overwrites the fields without releasing anything, so it is for a fresh variant; one that holds a
// value goes through VariantClear.
void VariantInit(VARIANT* v)
{
    if (v != nullptr) {
        v->vt = VT_EMPTY;
        v->pdispVal = nullptr;
        v->parray = nullptr;
    }
}

HRESULT VariantClear(VARIANT* v)
{
    if (v == nullptr)
        return E_POINTER;
    if (v->vt == VT_DISPATCH && v->pdispVal != nullptr)
        v->pdispVal->Release();
    if (v->vt == (VT_ARRAY | VT_BSTR))
        SafeArrayDestroy(v->parray);
    // Resetting the type to empty keeps a second clear from releasing the same object or array
    // again.
    VariantInit(v);
    return S_OK;
}

// A string here is a plain NUL-terminated copy from malloc, without a length in front, so
// SysFreeString can pass it straight to free.
BSTR SysAllocString(const char* text)
{
    if (text == nullptr)
        return nullptr;
    size_t n = std::strlen(text) + 1;
    auto* out = static_cast<char*>(std::malloc(n));
    if (out != nullptr)
        std::memcpy(out, text, n);
    return out;
}

void SysFreeString(BSTR text) { std::free(text); }

HRESULT ADsGetObject(const char* path, REFIID iid, void** object)
{
    // Counted before any check, so failed binds and container binds are included.
    bindCalls++;
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (iid == IID_IADsContainer)
        return adsBindContainer_(path, object);
    dirEntry e;
    HRESULT hr = bindEntry(path, &e);
    if (FAILED(hr))
        return hr;
    auto* obj = newComObject<adsObject>(std::move(e));
    if (obj == nullptr)
        return E_OUTOFMEMORY;
    // QueryInterface takes the caller's reference and Release drops the one from creation. If the
    // interface is refused, that Release ends the object.
    hr = obj->QueryInterface(iid, object);
    obj->Release();
    return hr;
}

unsigned long adsGetObjectCalls_() { return bindCalls.load(); }

} // namespace win
