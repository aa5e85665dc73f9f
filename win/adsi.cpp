// Directory containers and the account-store writes behind them.
#include "win/adsi.h"
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <strings.h>
#include <vector>
#include "win/accounts.h"
#include "win/comobject.h"
#include "win/logon.h"
#include "win/root.h"
#include "win/statefile.h"
#include "win/svcdb.h"

struct win::SAFEARRAY {
    std::vector<std::string> texts;
};

namespace win {
namespace {

// First rid of the local accounts the directory makes (above usual Linux uids).
constexpr uint32_t createdRidBase = 0x20000000;

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Puts one blank between words, so a line taken through words and joinWords loses its tabs and
// repeated blanks.
std::string joinWords(const std::vector<std::string>& w)
{
    std::string out;
    for (const auto& x : w)
        out += (out.empty() ? "" : " ") + x;
    return out;
}

// A store line without a host belongs to this computer, so the empty text counts the same as "."
// and the real name.
bool isThisComputer(const std::string& host)
{
    return host.empty() || host == "." || sameText_(host, computerName_());
}

// A name the store can hold in one word.
bool storeName(const char* name)
{
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > 256)
        return false;
    // Store lines are split at blanks and a backslash parts host from name, so neither may occur
    // in a name. The unsigned cast lets bytes from 0x80 up pass; as negative chars they would be
    // taken for control characters.
    for (const char* p = name; *p != '\0'; p++)
        if (static_cast<unsigned char>(*p) <= ' ' || *p == '\\' || *p == '/' || *p == ',' || *p == '#')
            return false;
    return true;
}

// Runs `edit` over the store's lines under the store lock and writes the result
// back when it succeeds (S_OK) and changed something.
HRESULT editStore(const std::function<HRESULT(std::vector<std::string>&, const accountStore&)>& edit)
{
    // The lock file lies in the state directory, so the directory must exist before the lock is
    // taken.
    if (ensureStateDir(nullptr) != ERROR_SUCCESS)
        return E_FAIL;
    // Lives to the end of the function, so load, edit and write happen under one lock and no other
    // editStore call can slip in between.
    serviceLock lock(statePath("accounts.lock"));
    if (lock.error() != ERROR_SUCCESS)
        return E_FAIL;
    accountStore store;
    // Parsing comes first, so a malformed store is refused before a line of it is edited.
    if (loadAccountStore_(&store) != ERROR_SUCCESS)
        return E_FAIL;
    // The raw text is read separately from the parsed store, so that lines the edit does not touch
    // are written back as they were. A missing file gives no lines, and an edit can still add the
    // first.
    std::vector<std::string> lines;
    {
        std::ifstream in(statePath("accounts"));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
    }
    const std::vector<std::string> before = lines;
    HRESULT hr = edit(lines, store);
    // edit works on a copy in memory, so a failure halfway discards whatever it changed. An edit
    // that leaves the lines equal reports its result without a write.
    if (FAILED(hr) || lines == before)
        return hr;
    std::string text;
    for (const auto& l : lines)
        text += l + "\n";
    return writeStateFile(statePath("accounts"), text) == ERROR_SUCCESS ? S_OK : E_FAIL;
}

// Whether line words `w` are the store line of account `ref`.
bool isAccountLine(const std::vector<std::string>& w, const adsAccountRef& ref)
{
    if (w.size() < 2)
        return false;
    // The second word is HOST\name or a bare name: "PC1\bob" gives where "PC1" and name "bob", and
    // "bob" gives an empty where.
    size_t bs = w[1].find('\\');
    std::string where = bs == std::string::npos ? "" : w[1].substr(0, bs);
    std::string name = bs == std::string::npos ? w[1] : w[1].substr(bs + 1);
    if (!sameText_(name, ref.name))
        return false;
    if (ref.inDomain)
        return w[0] == "user" && sameText_(where, ref.where);
    // This computer has several spellings, so a line without a host matches a ref whose where is
    // "." or the computer's name. Other hosts compare by name.
    return w[0] == "local" && (isThisComputer(where) ? isThisComputer(ref.where) : sameText_(where, ref.where));
}

// Replaces (or adds) the attribute `key=` of the account's line.
HRESULT setAttribute(const adsAccountRef& ref, const std::string& key, const std::string& value,
                     const char* oldPassword)
{
    // Linux users are refused here, before the store is locked or read.
    if (ref.linuxUser)
        return E_ACCESSDENIED;
    return editStore([&](std::vector<std::string>& lines, const accountStore&) -> HRESULT {
        // Only the first line that matches the account is edited.
        for (auto& line : lines) {
            std::vector<std::string> w = words(line);
            if (!isAccountLine(w, ref))
                continue;
            bool done = false;
            for (auto& x : w) {
                // Compares the start of the word, equals sign included, so a longer key that
                // merely begins with this one is not taken for it.
                if (x.rfind(key + "=", 0) != 0)
                    continue;
                // The old password is checked against the stored digest under the lock and before
                // the digest is replaced. The error return makes editStore drop the edit.
                if (oldPassword != nullptr && !passwordMatches_(x.substr(key.size() + 1), oldPassword))
                    return HR_INVALID_PASSWORD;
                x = key + "=" + value;
                done = true;
            }
            if (!done) {
                if (oldPassword != nullptr)
                    return HR_INVALID_PASSWORD;  // no password to compare with
                // value must be free of blanks, because the line is split into words again when it
                // is next edited.
                w.push_back(key + "=" + value);
            }
            line = joinWords(w);
            return S_OK;
        }
        return HR_USER_NOT_FOUND;
    });
}

// Linux users count just for this computer, and the store's local accounts for the host they
// belong to. Domain accounts are not looked at.
bool accountExists(const accountStore& store, const std::string& host, const char* name)
{
    uint32_t uid;
    if (isThisComputer(host) && localUserByName_(name, &uid, nullptr))
        return true;
    for (const auto& l : store.locals)
        if (sameText_(l.name, name) && (isThisComputer(l.host) ? isThisComputer(host) : sameText_(l.host, host)))
            return true;
    return false;
}

// Whether `iid` asks an IADs object for one of its interfaces (`own` its class's).
bool isAdsInterface(REFIID iid, const IID& own)
{
    return iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IADs || iid == own;
}

// A user made by Create and not committed yet.
class newUser final : public comObject<IADsUser> {
public:
    newUser(std::string host, std::string name) : host_(std::move(host)), name_(std::move(name)) {}
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        return answer(object, isAdsInterface(iid, IID_IADsUser) ? static_cast<IADsUser*>(this) : nullptr);
    }
    HRESULT get_Name(BSTR* name) override { return giveText_(name_, name); }
    HRESULT get_Class(BSTR* cls) override { return giveText_("User", cls); }
    HRESULT get_ADsPath(BSTR* path) override { return giveText_("WinNT://" + host_ + "/" + name_, path); }
    HRESULT get_Parent(BSTR* path) override { return giveText_("WinNT://" + host_, path); }
    HRESULT get_HomeDirectory(BSTR*) override { return E_ADS_PROPERTY_NOT_FOUND; }
    HRESULT get_Profile(BSTR*) override { return E_ADS_PROPERTY_NOT_FOUND; }
    HRESULT SetPassword(BSTR password) override
    {
        if (password == nullptr)
            return E_INVALIDARG;
        // Keeps the digest and not the password. A later call replaces it, and a failed one leaves
        // it empty, which SetInfo writes as no password at all.
        digest_ = passwordDigest_(password);
        return digest_.empty() ? E_FAIL : S_OK;
    }
    // The user is not in the store yet, so there is no password to change.
    HRESULT ChangePassword(BSTR, BSTR) override { return HR_USER_NOT_FOUND; }
    HRESULT put_PasswordRequired(VARIANT_BOOL required) override
    {
        required_ = required != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT SetInfo() override
    {
        return editStore([&](std::vector<std::string>& lines, const accountStore& store) -> HRESULT {
            // Create made the same check without the lock, so another caller may have added the
            // name since. A second SetInfo on this object also ends here, once the first has
            // written the line.
            if (accountExists(store, host_, name_.c_str()))
                return HR_USER_EXISTS;
            // Takes one more than the highest id already given out, across the accounts of all
            // hosts: with 0x20000000 and 0x20000004 in use the next is 0x20000005, and the gap
            // stays unused. Ids below the base are passed over, and the bound keeps the result
            // under localGroupRidBase, where user ids end.
            uint32_t rid = createdRidBase;
            for (const auto& l : store.locals)
                if (l.rid >= rid && l.rid < localGroupRidBase - 1)
                    rid = l.rid + 1;
            // Gives for example "local PC1\bob 536870912"; the host is dropped for this computer.
            std::string line = "local " + (isThisComputer(host_) ? name_ : host_ + "\\" + name_) + " " +
                               std::to_string(rid);
            // Password and required flag are written only where they differ from the defaults in
            // storeLocal: no password, and one required.
            if (!digest_.empty())
                line += " password=" + digest_;
            if (!required_)
                line += " required=no";
            lines.push_back(line);
            return S_OK;
        });
    }

private:
    ~newUser() = default;
    std::string host_, name_, digest_;
    bool required_ = true;
};

class computerEnum final : public variantEnum {
public:
    explicit computerEnum(std::vector<std::string> names) : names_(std::move(names)) {}
    HRESULT Next(ULONG count, VARIANT* elements, ULONG* fetched) override
    {
        if (elements == nullptr)
            return E_POINTER;
        ULONG got = 0;
        // next_ moves on even when a computer cannot be bound, so that name is skipped, not
        // counted and not tried again. A later call goes on from where this one stopped.
        while (got < count && next_ < names_.size()) {
            void* obj = nullptr;
            std::string path = "WinNT://" + names_[next_++] + ",computer";
            if (FAILED(ADsGetObject(path.c_str(), IID_IDispatch, &obj)))
                continue;
            VariantInit(&elements[got]);
            elements[got].vt = VT_DISPATCH;
            // The reference obtained by the bind passes to the caller in the variant.
            elements[got].pdispVal = static_cast<IDispatch*>(obj);
            got++;
        }
        return given(got, count, fetched);
    }

private:
    ~computerEnum() = default;
    std::vector<std::string> names_;
};

class container final : public comObject<IADsContainer> {
public:
    container(std::string name, bool ofComputers, std::vector<std::string> computers)
        : name_(std::move(name)), ofComputers_(ofComputers), computers_(std::move(computers))
    {
    }
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        return answer(object, isAdsInterface(iid, IID_IADsContainer) ? static_cast<IADsContainer*>(this) : nullptr);
    }
    HRESULT get_Name(BSTR* name) override { return giveText_(name_, name); }
    HRESULT get_Class(BSTR* cls) override { return giveText_(ofComputers_ ? "Domain" : "Computer", cls); }
    HRESULT get_ADsPath(BSTR* path) override { return giveText_("WinNT://" + name_, path); }
    HRESULT get_Parent(BSTR* path) override { return giveText_("WinNT:", path); }
    HRESULT put_Filter(VARIANT filter) override
    {
        if (filter.vt != (VT_ARRAY | VT_BSTR) || filter.parray == nullptr)
            return E_INVALIDARG;
        // Copies the texts, so the caller can destroy the array right after this call.
        filter_ = filter.parray->texts;
        return S_OK;
    }
    HRESULT get__NewEnum(IUnknown** enumerator) override
    {
        if (enumerator == nullptr)
            return E_POINTER;
        std::vector<std::string> names;
        // No filter means no restriction; otherwise "Computer" must be among the filter's texts,
        // in upper or lower case.
        bool wantComputers = filter_.empty();
        for (const auto& f : filter_)
            wantComputers = wantComputers || sameText_(f, "Computer");
        // The names were collected when the container was bound. A computer's container gives an
        // enumerator with nothing in it.
        if (ofComputers_ && wantComputers)
            names = computers_;
        auto* e = newComObject<computerEnum>(std::move(names));
        if (e == nullptr)
            return E_OUTOFMEMORY;
        *enumerator = e;
        return S_OK;
    }
    HRESULT Create(BSTR className, BSTR name, IDispatch** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        // Users can be made in a computer's container only, and no other class is supported.
        if (ofComputers_ || className == nullptr || strcasecmp(className, "user") != 0)
            return E_NOTIMPL_;
        if (!storeName(name))
            return E_INVALIDARG;
        accountStore store;
        if (loadAccountStore_(&store) != ERROR_SUCCESS)
            return E_FAIL;
        // An early answer for the caller. It is not binding, as nothing is reserved; SetInfo
        // checks again under the lock.
        if (accountExists(store, name_, name))
            return HR_USER_EXISTS;
        auto* u = newComObject<newUser>(name_, name);
        if (u == nullptr)
            return E_OUTOFMEMORY;
        *object = u;
        return S_OK;
    }
    HRESULT Delete(BSTR className, BSTR name) override
    {
        if (ofComputers_ || className == nullptr || strcasecmp(className, "user") != 0)
            return E_NOTIMPL_;
        if (!storeName(name))
            return E_INVALIDARG;
        uint32_t uid;
        // A Linux user of this computer is not the store's to delete, even when the store has a
        // line for it.
        if (isThisComputer(name_) && localUserByName_(name, &uid, nullptr))
            return E_ACCESSDENIED;
        adsAccountRef ref{false, name_, name, false};
        return editStore([&](std::vector<std::string>& lines, const accountStore&) -> HRESULT {
            for (size_t i = 0; i < lines.size(); i++)
                if (isAccountLine(words(lines[i]), ref)) {
                    // Erasing shifts the lines behind it, so the loop returns at once and removes
                    // one line at most.
                    lines.erase(lines.begin() + static_cast<long>(i));
                    return S_OK;
                }
            return HR_USER_NOT_FOUND;
        });
    }

private:
    static constexpr HRESULT E_NOTIMPL_ = static_cast<HRESULT>(0x80004001);
    ~container() = default;
    std::string name_;
    bool ofComputers_;
    std::vector<std::string> computers_;
    std::vector<std::string> filter_;
};

} // namespace

HRESULT ADsBuildVarArrayStr(const char* const* texts, DWORD count, VARIANT* var)
{
    // A null list is accepted together with a count of 0 and gives an empty array.
    if (var == nullptr || (texts == nullptr && count != 0))
        return E_POINTER;
    auto* a = new (std::nothrow) SAFEARRAY;
    if (a == nullptr)
        return E_OUTOFMEMORY;
    // A text that cannot be allocated throws; the exception is turned into a result code here, and
    // var is still untouched at that point.
    try {
        for (DWORD i = 0; i < count; i++)
            a->texts.emplace_back(texts[i] != nullptr ? texts[i] : "");
    } catch (...) {
        delete a;
        return E_OUTOFMEMORY;
    }
    VariantInit(var);
    var->vt = VT_ARRAY | VT_BSTR;
    // The variant now owns the array, to be released with SafeArrayDestroy.
    var->parray = a;
    return S_OK;
}

// A null array is allowed, since delete ignores it.
void SafeArrayDestroy(SAFEARRAY* array) { delete array; }

HRESULT adsBindContainer_(const char* path, void** object)
{
    static const char scheme[] = "WinNT://";
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    // sizeof counts the closing NUL, hence the minus one: the 8 characters of the scheme are
    // compared without regard to case.
    if (path == nullptr || strncasecmp(path, scheme, sizeof scheme - 1) != 0)
        return E_ADS_BAD_PATHNAME;
    std::string name = path + sizeof scheme - 1;
    if (name.empty() || name.find_first_of("/,") != std::string::npos)
        return E_ADS_BAD_PATHNAME;
    accountStore store;
    if (loadAccountStore_(&store) != ERROR_SUCCESS)
        return E_FAIL;
    // Domains are tried before computers, so a name borne by both binds as the domain.
    bool domain = sameText_(name, store.workgroup);
    for (const auto& d : store.domains)
        domain = domain || sameText_(d.name, name);
    container* c = nullptr;
    if (domain) {
        std::vector<std::string> names;
        for (size_t i = 0; i < store.computers.size(); i++) {
            // computerDomains runs parallel to computers, so both need the same length and order.
            // An empty entry puts the computer in the workgroup.
            const std::string& of = store.computerDomains[i].empty() ? store.workgroup : store.computerDomains[i];
            if (sameText_(of, name))
                names.push_back(store.computers[i]);
        }
        c = newComObject<container>(name, true, std::move(names));
    } else if (isKnownComputer_(store, name.c_str())) {
        // "." and other spellings of this computer are replaced by its real name, which the
        // container then shows in its name and path.
        c = newComObject<container>(isThisComputer(name) ? computerName_() : name, false, std::vector<std::string>{});
    } else {
        return E_ADS_UNKNOWN_OBJECT;
    }
    if (c == nullptr)
        return E_OUTOFMEMORY;
    *object = static_cast<IADsContainer*>(c);
    return S_OK;
}

HRESULT adsSetPassword_(const adsAccountRef& ref, const char* password)
{
    if (password == nullptr)
        return E_INVALIDARG;
    std::string digest = passwordDigest_(password);
    // An empty digest stands for no password in the store, so it must not be written as the result
    // of a failed digest.
    if (digest.empty())
        return E_FAIL;
    // The null old password tells setAttribute to replace the digest without a comparison.
    return setAttribute(ref, "password", digest, nullptr);
}

HRESULT adsChangePassword_(const adsAccountRef& ref, const char* oldPassword, const char* newPassword)
{
    if (oldPassword == nullptr || newPassword == nullptr)
        return E_INVALIDARG;
    std::string digest = passwordDigest_(newPassword);
    if (digest.empty())
        return E_FAIL;
    // With an old password given, an account that has none is refused as well, with
    // HR_INVALID_PASSWORD.
    return setAttribute(ref, "password", digest, oldPassword);
}

HRESULT adsSetPasswordRequired_(const adsAccountRef& ref, bool required)
{
    if (ref.inDomain)
        return S_OK;  // domain users keep no such flag here
    return setAttribute(ref, "required", required ? "yes" : "no", nullptr);
}

} // namespace win
