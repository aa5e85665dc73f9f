/*
 * Keeps a copy of a client's allocations, their hosts and its containers, and works out what
 * changed between that copy and freshly fetched lists. The tables are created, filled by
 * recoverTablesInit and then kept current by the grant, release and state functions;
 * recoverTablesDiff compares them with new replies and appends events, grants and releases to a
 * recoverDiff without changing the tables. An allocation entry owns its texts and host names,
 * while host entries hold only plain pointers back to allocations, so the two tables must be
 * updated together. The difference borrows its strings from the tables, the replies and the client
 * name, which must outlive it.
 */
#include "grid/api/kernel/recoverdata.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "grid/support/conf/vaklog.h"
#include "grid/support/core/errtext.h"

namespace {

// A null text is stored as "", so a null result means only that memory ran out.
char* dupText(const char* s)
{
    return strdup(s != nullptr ? s : "");
}

// Does not touch the host table: an entry that is already linked must be unlinked first, or host
// backups keep pointers to freed memory. It also accepts a half-built entry, since free ignores
// null.
void freeAllocEntry(allocBackup* a)
{
    if (a == nullptr)
        return;
    for (auto& h : a->hosts)
        free(h.name);
    free(a->id);
    free(a->text2);
    delete a;
}

// The allocations in the list are not owned, so only the pointers to them go away with the entry.
void freeHostEntry(hostBackup* h)
{
    if (h == nullptr)
        return;
    free(h->name);
    delete h;
}

void freeContainerEntry(containerBackup* c)
{
    if (c == nullptr)
        return;
    free(c->id);
    free(c->text);
    delete c;
}


bool debugEventRecover()
{
    // Both log classes must be on; one alone gives no output.
    return (logClassMask & LC_EVENT) != 0 && (logClassMask & LC_RECOVER) != 0;
}

// A new allocation entry with no hosts, or NULL.
allocBackup* newAllocEntry(const char* id, const char* text2)
{
    auto* a = new (std::nothrow) allocBackup();
    if (a == nullptr)
        return nullptr;
    a->id = dupText(id);
    a->text2 = dupText(text2);
    if (a->id == nullptr || a->text2 == nullptr) {
        freeAllocEntry(a);
        return nullptr;
    }
    return a;
}

// Notes that `a` holds host `name`, creating the host backup when missing.
int linkHost(recoverTables* t, allocBackup* a, const char* name)
{
    auto* h = static_cast<hostBackup*>(h_getEnt(t->hosts, name));
    if (h == nullptr) {
        h = new (std::nothrow) hostBackup();
        if (h == nullptr)
            return -1;
        h->name = dupText(name);
        if (h->name == nullptr) {
            delete h;
            return -1;
        }
        h_addEnt(t->hosts, name, h);
    }
    // push_back can throw, and the callers work with return codes, so the exception is turned into
    // -1 here.
    try {
        h->allocs.push_back(a);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

// Removes `a` from the host backup of `name`; an emptied backup is dropped.
void unlinkHost(recoverTables* t, allocBackup* a, const char* name)
{
    auto* h = static_cast<hostBackup*>(h_getEnt(t->hosts, name));
    if (h == nullptr)
        return;
    // Removes one occurrence only, matching the one that a single linkHost call adds.
    for (auto it = h->allocs.begin(); it != h->allocs.end(); ++it) {
        if (*it == a) {
            h->allocs.erase(it);
            break;
        }
    }
    if (h->allocs.empty())
        freeHostEntry(static_cast<hostBackup*>(h_delEnt(t->hosts, name)));
}

// Appends a host to an entry (state 0) and links it: 0, or -1.
int appendHost(recoverTables* t, allocBackup* a, const char* name, int32_t slots)
{
    // The copy becomes the entry's own host name. Each later step that fails undoes the earlier
    // ones and frees it, so the entry is left as it was.
    char* copy = dupText(name);
    if (copy == nullptr)
        return -1;
    try {
        a->hosts.push_back({copy, slots});
    } catch (const std::bad_alloc&) {
        free(copy);
        return -1;
    }
    try {
        // hosts and states are parallel arrays: index i means the same host in both, so every
        // append or erase must be done on both.
        a->states.push_back(0);
    } catch (const std::bad_alloc&) {
        a->hosts.pop_back();
        free(copy);
        return -1;
    }
    if (linkHost(t, a, copy) != 0) {
        a->hosts.pop_back();
        a->states.pop_back();
        free(copy);
        return -1;
    }
    return 0;
}

// Index of the entry's host whose short name equals `name`, or -1.
int findHost(const allocBackup* a, const char* name)
{
    // Short names are compared, so the caller's spelling of a host may differ from the stored one.
    // The first match wins.
    for (size_t i = 0; i < a->hosts.size(); ++i)
        if (equalShortHostName(a->hosts[i].name, name))
            return static_cast<int>(i);
    return -1;
}

// Removes the whole allocation entry from the tables and frees it.
void dropAlloc(recoverTables* t, allocBackup* a)
{
    // Unlinking needs the stored host names and h_delEnt needs a->id, so both must run before the
    // entry is freed.
    for (size_t i = a->hosts.size(); i-- > 0;)
        unlinkHost(t, a, a->hosts[i].name);
    h_delEnt(t->allocs, a->id);
    freeAllocEntry(a);
}

// Applies one release to the saved allocation: whole == 1 removes it entirely, any other value
// takes slots from the named hosts. An unknown allocation is ignored.
void releaseElement(recoverTables* t, const char* id, int32_t whole, int32_t hostCount,
                    const nameCount* hosts)
{
    if (id == nullptr)
        return;
    auto* a = static_cast<allocBackup*>(h_getEnt(t->allocs, id));
    if (a == nullptr)
        return;
    if (whole == 1) {
        dropAlloc(t, a);
        return;
    }
    for (int32_t k = 0; k < hostCount && hosts != nullptr; ++k) {
        if (hosts[k].name == nullptr)
            continue;
        for (size_t i = a->hosts.size(); i-- > 0;) {
            if (!equalShortHostName(a->hosts[i].name, hosts[k].name))
                continue;
            // With 8 slots saved, releasing 3 leaves 5, while releasing 8 or more removes the
            // host, so a stored count is not driven to zero or below by a release.
            if (hosts[k].number < a->hosts[i].slots) {
                a->hosts[i].slots -= hosts[k].number;
            } else {
                // The link is looked up under the entry's own spelling of the name, which is what
                // linkHost used; the released name may be spelled differently. It must happen
                // before the name is freed on the next line.
                unlinkHost(t, a, a->hosts[i].name);
                free(a->hosts[i].name);
                a->hosts.erase(a->hosts.begin() + static_cast<long>(i));
                a->states.erase(a->states.begin() + static_cast<long>(i));
            }
            // Each released item is taken from one host entry only, and leaving the loop also
            // avoids using an index that may just have been erased.
            break;
        }
    }
    // An allocation without hosts is not kept after a partial release, even if the release did not
    // say whole.
    if (a->hosts.empty())
        dropAlloc(t, a);
}

}  // namespace

// These three wrappers give the typed release functions the void* signature that h_freeTab takes.
void freeAllocBackupEntry(void* v) { freeAllocEntry(static_cast<allocBackup*>(v)); }
void freeHostBackupEntry(void* v) { freeHostEntry(static_cast<hostBackup*>(v)); }
void freeContainerBackupEntry(void* v) { freeContainerEntry(static_cast<containerBackup*>(v)); }

int recoverTablesCreate(recoverTables* t)
{
    if (t == nullptr)
        return -1;
    // The three pointers are overwritten without being looked at, so t must not hold live tables.
    t->allocs = h_createTab(kRecoverTableSize);
    t->hosts = h_createTab(kRecoverTableSize);
    t->containers = h_createTab(kRecoverTableSize);
    if (t->allocs == nullptr || t->hosts == nullptr || t->containers == nullptr) {
        // recoverTablesFree skips null tables, so it can clean up when only some of the three were
        // created.
        recoverTablesFree(t);
        return -1;
    }
    return 0;
}

void recoverTablesFree(recoverTables* t)
{
    if (t == nullptr)
        return;
    // Host entries point at allocation entries without owning them.
    if (t->hosts != nullptr)
        h_freeTab(t->hosts, freeHostBackupEntry);
    if (t->allocs != nullptr)
        h_freeTab(t->allocs, freeAllocBackupEntry);
    if (t->containers != nullptr)
        h_freeTab(t->containers, freeContainerBackupEntry);
    // With the pointers cleared, a second call finds nothing to free, and the other functions here
    // that test for a null table turn the call away.
    t->allocs = t->hosts = t->containers = nullptr;
}

// Empties the tables but keeps them, so they can be filled again by recoverTablesInit. All three
// must exist, since only t itself is checked.
void recoverTablesClear(recoverTables* t)
{
    if (t == nullptr)
        return;
    void* v;
    while ((v = h_popEnt(t->hosts)) != nullptr)
        freeHostBackupEntry(v);
    while ((v = h_popEnt(t->allocs)) != nullptr)
        freeAllocBackupEntry(v);
    while ((v = h_popEnt(t->containers)) != nullptr)
        freeContainerBackupEntry(v);
}

// Adds to whatever the tables already hold; recoverTablesClear gives a fresh start. On -1 the
// entries stored so far remain in the tables, and a null list counts as empty.
int recoverTablesInit(recoverTables* t, const allocList* allocs, const containerList* containers)
{
    if (t == nullptr || t->allocs == nullptr)
        return -1;
    for (int32_t i = 0; allocs != nullptr && i < allocs->count; ++i) {
        const allocInfo& info = allocs->items[i];
        if (info.text1 == nullptr)
            continue;
        allocBackup* a = newAllocEntry(info.text1, info.spec != nullptr ? info.spec->text2 : nullptr);
        if (a == nullptr)
            return -1;
        for (int32_t k = 0; k < info.hostCount; ++k) {
            if (appendHost(t, a, info.hosts[k].name, info.hosts[k].number) != 0) {
                // The entry is not in the allocation table yet, but its hosts are already linked.
                // They must be unlinked before it is freed, or the host backups would point at
                // freed memory.
                for (size_t j = a->hosts.size(); j-- > 0;)
                    unlinkHost(t, a, a->hosts[j].name);
                freeAllocEntry(a);
                return -1;
            }
        }
        h_addEnt(t->allocs, a->id, a);
    }
    for (int32_t i = 0; containers != nullptr && i < containers->count; ++i) {
        const containerInfo& info = containers->items[i];
        if (info.id == nullptr)
            continue;
        auto* c = new (std::nothrow) containerBackup();
        if (c == nullptr)
            return -1;
        c->id = dupText(info.id);
        // int2 is the value recoverTablesDiff later compares with, so both places must use the
        // same field.
        c->state = info.int2;
        c->text = dupText(info.text4);
        if (c->id == nullptr || c->text == nullptr) {
            freeContainerEntry(c);
            return -1;
        }
        h_addEnt(t->containers, c->id, c);
    }
    return 0;
}

int recoverTablesAddGrant(recoverTables* t, const allocGrant* grant)
{
    if (t == nullptr || t->allocs == nullptr || grant == nullptr || grant->id == nullptr)
        return -1;
    auto* a = static_cast<allocBackup*>(h_getEnt(t->allocs, grant->id));
    if (a == nullptr) {
        // The grant's text2 is used only for a new entry; an allocation already known keeps its
        // own.
        a = newAllocEntry(grant->id, grant->text2);
        if (a == nullptr)
            return -1;
        h_addEnt(t->allocs, a->id, a);
    }
    for (int32_t k = 0; k < grant->hostCount && grant->hosts != nullptr; ++k) {
        const nameCount& h = grant->hosts[k];
        if (h.name == nullptr)
            continue;
        int at = findHost(a, h.name);
        // A grant is an increase, not a new total: a host with 4 saved slots and a grant of 2 ends
        // with 6 and keeps its saved state. A host not yet known is appended with state 0.
        if (at >= 0)
            a->hosts[static_cast<size_t>(at)].slots += h.number;
        else if (appendHost(t, a, h.name, h.number) != 0)
            return -1;
    }
    return 0;
}

// Handles both layouts of the release list: an array of records, or an array of pointers to the
// extended records, where null pointers are skipped. If both are given, inlineItems is used.
void recoverTablesRelease(recoverTables* t, int32_t count, const allocHosts* inlineItems,
                          allocHosts2* const* ptrItems)
{
    if (t == nullptr || t->allocs == nullptr)
        return;
    for (int32_t i = 0; i < count; ++i) {
        if (inlineItems != nullptr) {
            const allocHosts& e = inlineItems[i];
            releaseElement(t, e.id, e.number, e.hostCount, e.hosts);
        } else if (ptrItems != nullptr && ptrItems[i] != nullptr) {
            const allocHosts2& e = *ptrItems[i];
            releaseElement(t, e.id, e.number, e.hostCount, e.hosts);
        }
    }
}

int recoverTablesContainerState(recoverTables* t, const containerStateEvent* ev)
{
    static const char fname[] = "containerStateChgBackup";
    if (t == nullptr || t->containers == nullptr || ev == nullptr || ev->id == nullptr)
        return -1;
    auto* c = static_cast<containerBackup*>(h_getEnt(t->containers, ev->id));
    // State 0 means the container is gone: its backup is removed, and an unknown id is still a
    // success.
    if (ev->state == 0) {
        if (c != nullptr)
            freeContainerEntry(static_cast<containerBackup*>(h_delEnt(t->containers, ev->id)));
        return 0;
    }
    // An unknown container is created from the event. For a known one only the state changes; the
    // text saved at creation stays.
    if (c == nullptr) {
        c = new (std::nothrow) containerBackup();
        if (c == nullptr)
            return -1;
        c->id = dupText(ev->id);
        c->text = dupText(ev->text1);
        if (c->id == nullptr || c->text == nullptr) {
            freeContainerEntry(c);
            return -1;
        }
        if (debugEventRecover())
            logMessage(LOG_DEBUG, "%s: create container %s new state %d", fname, ev->id, ev->state);
        h_addEnt(t->containers, c->id, c);
    }
    c->state = ev->state;
    return 0;
}

int recoverTablesHostState(recoverTables* t, const hostStateEvent* ev)
{
    static const char fname[] = "hostStateChgBackup";
    if (t == nullptr || t->allocs == nullptr || ev == nullptr)
        return -1;
    // A null id is treated like an unknown allocation: -1, with the message logged only when both
    // debug classes are on.
    auto* a = ev->text1 != nullptr ? static_cast<allocBackup*>(h_getEnt(t->allocs, ev->text1)) : nullptr;
    if (a == nullptr) {
        if (debugEventRecover())
            logMessage(LOG_ERR, "%s: failed search allocations for alloc %s", fname,
                       ev->text1 != nullptr ? ev->text1 : "");
        return -1;
    }
    if (ev->hostName != nullptr) {
        int at = findHost(a, ev->hostName);
        // A host that is not part of the allocation is ignored and the call still returns 0; only
        // a missing allocation is an error.
        if (at >= 0)
            a->states[static_cast<size_t>(at)] = ev->status;
    }
    return 0;
}

// ---- the differences -----------------------------------------------------------

namespace {

// Compares each reported allocation with its backup. The last element of releasedParts is a work
// slot for the current allocation, so the caller must put in one empty slot beforehand. named
// collects the backups that were found, so the caller can recognise the rest as gone.
void diffAllocs(const recoverTables* t, const allocList* allocs, char* clientName, recoverDiff* out,
                std::vector<std::pair<allocBackup*, std::vector<nameCount>>>& releasedParts,
                std::unordered_set<const allocBackup*>& named)
{
    for (int32_t i = 0; allocs != nullptr && i < allocs->count; ++i) {
        const allocInfo& info = allocs->items[i];
        if (info.text1 == nullptr)
            continue;
        char* text2 = info.spec != nullptr ? info.spec->text2 : nullptr;
        auto* a = static_cast<allocBackup*>(h_getEnt(t->allocs, info.text1));
        std::vector<nameCount> added;
        std::vector<attributeList> addedAttrs;
        // Attributes are taken by the same index k as the host, and an empty list stands in when
        // the reply has none, so the two arrays of a grant stay parallel.
        auto addHost = [&](int32_t k, int32_t slots) {
            added.push_back({info.hosts[k].name, slots});
            addedAttrs.push_back(info.attrs != nullptr ? info.attrs[k] : attributeList{0, nullptr});
        };
        if (a == nullptr) {
            // For an unknown allocation each host counts as added with its full slot number. One
            // without hosts produces no grant.
            for (int32_t k = 0; k < info.hostCount; ++k)
                addHost(k, info.hosts[k].number);
        } else {
            named.insert(a);
            std::vector<bool> seen(a->hosts.size(), false);
            for (int32_t k = 0; k < info.hostCount; ++k) {
                const nameCount& h = info.hosts[k];
                int at = h.name != nullptr ? findHost(a, h.name) : -1;
                if (at < 0) {
                    addHost(k, h.number);
                    continue;
                }
                seen[static_cast<size_t>(at)] = true;
                const int32_t had = a->hosts[static_cast<size_t>(at)].slots;
                // Only the difference is reported. With A:4 and B:2 saved and A:6 and C:1
                // reported, the grant holds A:2 and C:1, and B:2 is released by the loop below
                // because it was never marked seen.
                if (h.number > had)
                    addHost(k, h.number - had);
                else if (h.number < had)
                    releasedParts.back().second.push_back({a->hosts[static_cast<size_t>(at)].name,
                                                           had - h.number});
            }
            for (size_t j = 0; j < a->hosts.size(); ++j)
                if (!seen[j])
                    releasedParts.back().second.push_back({a->hosts[j].name, a->hosts[j].slots});
            // A null first marks a slot with nothing to release, which the caller skips. A fresh
            // slot is then added for the next known allocation.
            if (releasedParts.back().second.empty())
                releasedParts.back().first = nullptr;
            else
                releasedParts.back().first = a;
            releasedParts.emplace_back(nullptr, std::vector<nameCount>());
        }
        if (!added.empty()) {
            out->hostLists.push_back(std::move(added));
            out->attrLists.push_back(std::move(addedAttrs));
            allocGrant g{};
            g.id = info.text1;
            g.text2 = text2;
            g.hostCount = static_cast<int32_t>(out->hostLists.back().size());
            // The pointer is taken after the list has reached its final owner. Moving a vector
            // keeps its buffer, so the grant's hosts pointer is not tied to the vector object's
            // address; adding to that list later could break it.
            g.hosts = out->hostLists.back().data();
            g.attrs = out->attrLists.back().data();
            g.text5 = clientName;
            out->grants.push_back(g);
        }
    }
}

// Adds one release record to released2 or released, depending on extended. The host list is first
// moved into out, which then owns the array that the record points to.
void addReleased(recoverDiff* out, bool extended, allocBackup* a, int32_t whole, std::vector<nameCount> hosts)
{
    out->hostLists.push_back(std::move(hosts));
    std::vector<nameCount>& list = out->hostLists.back();
    if (extended) {
        allocHosts2 e{};
        e.id = a->id;
        e.text2 = a->text2;
        e.number = whole;
        e.hostCount = static_cast<int32_t>(list.size());
        e.hosts = list.data();
        out->released2.push_back(e);
    } else {
        allocHosts e{};
        e.id = a->id;
        e.text2 = a->text2;
        e.number = whole;
        e.hostCount = static_cast<int32_t>(list.size());
        e.hosts = list.data();
        out->released.push_back(e);
    }
}

}  // namespace

// Null lists are treated as empty, with different effects: without allocs or containers, each
// saved one is reported as gone, while without rows there are simply no host events. Results are
// appended to what out holds. Bad arguments return 2 and leave out alone; running out of memory
// also returns 2 but resets it, so no partial difference remains.
int recoverTablesDiff(const recoverTables* t, const allocList* allocs, const containerList* containers,
                      const hostInfoRow* rows, int rowCount, char* clientName, bool extended,
                      recoverDiff* out)
{
    if (t == nullptr || out == nullptr || t->allocs == nullptr || t->hosts == nullptr ||
        t->containers == nullptr)
        return 2;
    try {
        // Host states first (the order of delivery), against the states saved
        // before anything else changes them.
        for (int r = 0; rows != nullptr && r < rowCount; ++r) {
            if (rows[r].hostName == nullptr)
                continue;
            auto* h = static_cast<hostBackup*>(h_getEnt(t->hosts, rows[r].hostName));
            if (h == nullptr)
                continue;
            for (allocBackup* a : h->allocs) {
                int at = findHost(a, rows[r].hostName);
                // An event arises only when the state differs from the saved one. A host just
                // stored has state 0, so a row with 0 gives nothing and a row with 1 gives one
                // event for each allocation on that host.
                if (at < 0 || a->states[static_cast<size_t>(at)] == rows[r].number)
                    continue;
                hostStateEvent ev{};
                ev.hostName = rows[r].hostName;
                ev.status = rows[r].number;
                ev.text1 = a->id;
                ev.text2 = clientName;
                ev.text3 = a->text2;
                ev.number = a->hosts[static_cast<size_t>(at)].slots;
                out->hostStates.push_back(ev);
            }
        }

        std::unordered_set<const void*> namedContainers;
        for (int32_t i = 0; containers != nullptr && i < containers->count; ++i) {
            const containerInfo& info = containers->items[i];
            if (info.id == nullptr)
                continue;
            auto* c = static_cast<containerBackup*>(h_getEnt(t->containers, info.id));
            if (c != nullptr)
                namedContainers.insert(c);
            // New and changed containers yield the same kind of event, carrying the reported
            // state.
            if (c == nullptr || c->state != info.int2) {
                containerStateEvent ev{};
                ev.id = info.id;
                ev.state = info.int2;
                ev.text1 = info.text4;
                ev.text2 = clientName;
                ev.int1 = info.ints13[4];
                ev.int2 = info.ints13[5];
                out->containerStates.push_back(ev);
            }
        }
        // The first loop covers what the reply contains; this walk finds saved containers it no
        // longer names and reports them with state 0, the value recoverTablesContainerState treats
        // as removal.
        hashWalk w;
        h_firstEnt(t->containers, &w);
        while (auto* c = static_cast<containerBackup*>(h_nextEnt(&w))) {
            if (namedContainers.count(c) != 0)
                continue;
            containerStateEvent ev{};
            ev.id = c->id;
            ev.state = 0;
            ev.text1 = c->text;
            ev.text2 = clientName;
            out->containerStates.push_back(ev);
        }

        std::vector<std::pair<allocBackup*, std::vector<nameCount>>> parts;
        // This is the empty work slot diffAllocs expects to find at the back.
        parts.emplace_back(nullptr, std::vector<nameCount>());
        std::unordered_set<const allocBackup*> named;
        diffAllocs(t, allocs, clientName, out, parts, named);
        // These allocations still exist in the reply, so whole is 0 even if each saved host was
        // lost.
        for (auto& p : parts)
            if (p.first != nullptr)
                addReleased(out, extended, p.first, 0, std::move(p.second));
        // The walk is started again on the allocation table, reusing w. Saved allocations missing
        // from the reply are released with whole set to 1 and their full host list.
        h_firstEnt(t->allocs, &w);
        while (auto* a = static_cast<allocBackup*>(h_nextEnt(&w))) {
            if (named.count(a) != 0)
                continue;
            std::vector<nameCount> all;
            for (auto& h : a->hosts)
                all.push_back({h.name, h.slots});
            addReleased(out, extended, a, 1, std::move(all));
        }
    } catch (const std::bad_alloc&) {
        *out = recoverDiff();
        return 2;
    }
    return 0;
}
