// Shared resources, shared definitions and placement queries of the QEV client.
#include "comm/qev/place.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/strutil.h"
#include "comm/dok/hostconn.h"
#include "comm/qev/info.h"
#include "comm/qev/state.h"
#include "comm/qev/transport.h"
#include "comm/wire/codecs.h"
#include "naming/ns.h"

namespace {

// ---- shared resources ----

constexpr int resourceNameMax = 38;   // a name must be shorter

// True until the first zr_sharedresourceinfo call, which clears it for good. Later calls go
// through releaseSharedCache, because the request and reply below then still hold storage from the
// call before.
bool sharedFirst = true;
// Kept after the call returns. The next call frees the name array and host name in it, while the
// names the array points to stay the caller's.
sharedResourceReq sharedReq{};
sharedResourceReply sharedReply{};
VAKHeader sharedReplyHdr{};
// Writable because the request holds char* names. It is static storage, and releaseSharedCache
// frees the array that points here, not the string.
char emptyName[] = "";

// Frees the last reply through its XDR routine and the header kept with it, then what the request
// owns. The strings in resourceNames are borrowed, so just the array goes. Both records are
// emptied afterwards, so a call that fails halfway leaves nothing for the next one to free twice.
void releaseSharedCache()
{
    freeXdrObj_(xdr_sharedResourceReply, &sharedReply, &sharedReplyHdr);
    sharedReply = sharedResourceReply{};
    free(sharedReq.resourceNames);
    free(sharedReq.hostName);
    sharedReq = sharedResourceReq{};
}

// ---- shared definitions ----

clusterConf clusterConfCache{};
// Null-terminated selection whose elements point into a clusterConf table, not to copies. The
// array is owned here, the definitions are not.
resourceDef** sharedDefs = nullptr;

// ---- placement ----

placeReply placeReplyCache{};
// Elements point into placeReplyCache.entries, and one entry can appear several times. Free the
// array alone, never its elements.
placeEntry** expanded = nullptr;

// Releases the names and their array, then clears both fields, so a second call on the same
// request does nothing. It relies on each slot being null or an allocated copy.
void freeSlots(hostListReq* req)
{
    if (req->names == nullptr) {
        return;
    }
    for (int32_t i = 0; i < req->nNames; i++) {
        free(req->names[i]);
    }
    free(req->names);
    req->names = nullptr;
    req->nNames = 0;
}

// A request with room for the sender and n more names.
bool prepare(hostListReq* req, int ofWhat, int options, int* num, int n, int wholeCount)
{
    memset(req, 0, sizeof *req);
    req->ofWhat = ofWhat;
    req->options = options;
    strcpy(req->hostType, " ");
    req->count = num != nullptr ? *num : 1;
    // A zero count becomes the caller's wholeCount: 99999 from zr_placereq, the number of names
    // from zr_placeofhosts. With three names and *num of 0 the request asks for 3 slots.
    if (req->count == 0) {
        req->count = wholeCount;
        req->options &= ~1;
    }
    // Slot 0 is the sender's and placeCore_ fills it last. The array is zeroed so that freeSlots
    // can run before that, as free accepts the null slot.
    req->names = static_cast<char**>(calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
    if (req->names == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return false;
    }
    // Counting starts at 1 so that addSlot writes behind the reserved slot.
    req->nNames = 1;
    return true;
}

// Appends a copy that freeSlots later releases. There is no bounds check: prepare made room for n
// names, so a caller may add at most n.
bool addSlot(hostListReq* req, const char* name)
{
    char* copy = putstr_(name);
    if (copy == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return false;
    }
    req->names[req->nNames++] = copy;
    return true;
}

} // namespace

// Releases the previous result, checks the arguments, builds the request in sharedReq and sends
// it. The release comes first, so even a rejected call ends the life of the earlier array, and
// names must not point into that array.
sharedResourceInfo* zr_sharedresourceinfo(char** names, int* count, const char* host, int options)
{
    static const char fname[] = "zr_sharedresourceinfo";
    if ((zrDebugClass & LC_TRACE) != 0) {
        zr_syslog(LOG_DEBUG1, "%s: Entering this routine...", fname);
    }
    if (sharedFirst) {
        sharedFirst = false;
        sharedReq = sharedResourceReq{};
        sharedReply = sharedResourceReply{};
    } else {
        releaseSharedCache();
    }
    if (count == nullptr || *count < 0 || (*count > 0 && names == nullptr)) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    // With no names the array still needs one element, for the empty name set below.
    const int n = *count > 0 ? *count : 1;
    sharedReq.resourceNames = static_cast<char**>(calloc(static_cast<size_t>(n), sizeof(char*)));
    if (sharedReq.resourceNames == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    if (*count > 0) {
        for (int i = 0; i < n; i++) {
            // strnlen stops after 38 characters, so an overlong name is not read to its end. 37
            // characters pass, 38 fail.
            if (names[i] == nullptr || strnlen(names[i], resourceNameMax) >= resourceNameMax) {
                zrerrno = ZRE_BAD_RESOURCE;
                *count = i;
                return nullptr;
            }
            sharedReq.resourceNames[i] = names[i];
        }
    } else {
        sharedReq.resourceNames[0] = emptyName;   // no names: one empty name asks for all
    }
    sharedReq.nNames = n;
    sharedReq.options = options;
    char official[hostNameFieldSize];
    if (host == nullptr) {
        // No host is sent as a single blank, not as a null pointer.
        strcpy(official, " ");
    } else if (strnlen(host, hostNameFieldSize) >= static_cast<size_t>(hostNameFieldSize) ||
               ns_getHostNameByName_(host, official, sizeof official) == nullptr) {
        zrerrno = ZRE_BAD_HOST;
        return nullptr;
    }
    // official is a local array, so the request keeps its own copy until the next call frees it.
    sharedReq.hostName = putstr_(official);
    if (sharedReq.hostName == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    if (callQev_(QEV_SHARED_RESOURCE, &sharedReq, xdr_sharedResourceReq, &sharedReply, xdr_sharedResourceReply,
                 nullptr, QEV_TCP_ROAD, &sharedReplyHdr) != 0) {
        return nullptr;
    }
    *count = sharedReply.nResources;
    // Points into sharedReply, so the caller must not free it.
    return sharedReply.resources;
}

// Each call fetches anew. A pointer returned earlier stays the same address but shows the new
// contents, or an emptied table after a failure before decoding.
clusterConf* getClusterConf_()
{
    if (initenv_(nullptr, nullptr) < 0) {
        return nullptr;
    }
    // The selection points into the old definitions: it goes with them.
    free(sharedDefs);
    sharedDefs = nullptr;
    freeXdrObj_(xdr_clusterConf, &clusterConfCache, nullptr);
    // The table has just been freed. Clearing the pointer and count keeps a failed request from
    // leaving them on released memory.
    clusterConfCache.resTable = nullptr;
    clusterConfCache.nRes = 0;
    if (callQev_(QEV_CLUSTER_CONF, static_cast<qevNoBody*>(nullptr), nullptr, &clusterConfCache, xdr_clusterConf,
                 nullptr, QEV_TCP_ROAD, nullptr) != 0) {
        return nullptr;
    }
    return &clusterConfCache;
}

// Counts the matches, allocates one pointer more, then fills the array with a second pass over the
// same test. A table passed in by the caller must outlive the returned array, which points into
// it.
resourceDef** getSharedResourceDefs_(clusterConf* conf)
{
    if (conf == nullptr) {
        conf = getClusterConf_();
        if (conf == nullptr) {
            return nullptr;
        }
    }
    // Both bits are needed, hence the comparison with the whole mask 0xA. Flags 0xB pass, while
    // 0x8 alone gives 0x8 and is left out.
    const int32_t want = resFlagDynamic | resFlagShared;
    int n = 0;
    for (int32_t i = 0; i < conf->nRes && conf->resTable != nullptr; i++) {
        if ((conf->resTable[i].flags & want) == want) {
            n++;
        }
    }
    // After a fetch above this is already null, since getClusterConf_ drops the selection itself.
    // With a conf passed in, it frees the previous one.
    free(sharedDefs);
    sharedDefs = static_cast<resourceDef**>(calloc(static_cast<size_t>(n) + 1, sizeof(resourceDef*)));
    if (sharedDefs == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    int k = 0;
    for (int32_t i = 0; i < conf->nRes && conf->resTable != nullptr; i++) {
        if ((conf->resTable[i].flags & want) == want) {
            sharedDefs[k++] = &conf->resTable[i];
        }
    }
    sharedDefs[k] = nullptr;
    return sharedDefs;
}

// Counts the connected hosts up to the null that ends their list, copies them behind the sender's
// slot and leaves the rest to placeCore_. From that call on the request's names are placeCore_'s
// to free.
placeEntry** zr_placereq(char* resReq, int* num, int options, const char* fromHost)
{
    char** hosts = hostConnHosts_();
    int n = 0;
    while (hosts[n] != nullptr) {
        n++;
    }
    hostListReq req;
    if (!prepare(&req, 0, options, num, n, 99999)) {
        return nullptr;
    }
    for (int i = 0; i < n; i++) {
        if (!addSlot(&req, hosts[i])) {
            freeSlots(&req);
            return nullptr;
        }
    }
    return placeCore_(resReq, &req, fromHost, num);
}

// Like zr_placereq, but over names that are first turned into official host names. One that is
// null or cannot be resolved fails the whole call, and the slots filled so far are released.
placeEntry** zr_placeofhosts(char* resReq, int* num, int options, const char* fromHost, char** hostNames,
                             int numNames)
{
    if (hostNames == nullptr || numNames < 1) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    hostListReq req;
    if (!prepare(&req, 1, options, num, numNames, numNames)) {
        return nullptr;
    }
    for (int i = 0; i < numNames; i++) {
        const char* name = hostNames[i];
        char official[hostNameFieldSize];
        if (name == nullptr) {
            zrerrno = ZRE_BAD_ARGS;
            freeSlots(&req);
            return nullptr;
        }
        if (!isClusterName_(name)) {
            if (ns_getHostNameByName_(name, official, sizeof official) == nullptr) {
                zrerrno = ZRE_BAD_ARGS;
                freeSlots(&req);
                return nullptr;
            }
            // The buffer lives for this pass of the loop only, which is enough because addSlot
            // copies it.
            name = official;
        }
        if (!addSlot(&req, name)) {
            freeSlots(&req);
            return nullptr;
        }
    }
    return placeCore_(resReq, &req, fromHost, num);
}

// Fills the sender's slot, sends the request and turns the reply's per-host counts into one
// pointer per slot. The result shares storage with placeReplyCache.
placeEntry** placeCore_(const char* resReq, hostListReq* req, const char* fromHost, int* num)
{
    if (req == nullptr || req->names == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    if (initenv_(nullptr, nullptr) < 0) {
        freeSlots(req);
        return nullptr;
    }
    // prepare has already replaced a zero count, so from the two callers above this stops negative
    // ones. The length test comes before the copy below, which would otherwise cut a long
    // requirement.
    if (req->count <= 0 || (resReq != nullptr && strnlen(resReq, requirementSize) >= requirementSize)) {
        zrerrno = ZRE_BAD_ARGS;
        freeSlots(req);
        return nullptr;
    }
    const char* me = fromHost != nullptr ? fromHost : zr_getmyhostname2();
    req->names[0] = me != nullptr ? putstr_(me) : nullptr;
    if (req->names[0] == nullptr) {
        zrerrno = ZRE_NO_MEM;
        freeSlots(req);
        return nullptr;
    }
    snprintf(req->requirement, sizeof req->requirement, "%s", resReq != nullptr ? resReq : "");
    const int rc =
        callQev_(QEV_PLACEMENT, req, xdr_hostListReq, &placeReplyCache, xdr_placeReply, nullptr, QEV_TCP_ROAD, nullptr);
    // The names were needed for the call alone, so they go before its result is looked at.
    freeSlots(req);
    if (rc != 0) {
        return nullptr;
    }
    // The slots the reply places, checked before any size is taken from them.
    int64_t total = 0;
    for (int32_t i = 0; i < placeReplyCache.nHosts; i++) {
        const int32_t c = placeReplyCache.entries[i].count;
        // The sum is 64 bits wide and never exceeds INT_MAX before an addition, so the test itself
        // cannot overflow.
        if (c < 0 || total + c > INT_MAX) {
            zrerrno = ZRE_BAD_XDR;
            return nullptr;
        }
        total += c;
    }
    free(expanded);
    // One pointer more than the total, left null by calloc, so the array also ends in a null.
    expanded = static_cast<placeEntry**>(calloc(static_cast<size_t>(total) + 1, sizeof(placeEntry*)));
    if (expanded == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    size_t k = 0;
    for (int32_t i = 0; i < placeReplyCache.nHosts; i++) {
        // Counts of 2, 0 and 3 give a total of 5: the first entry twice, the second not at all,
        // the third three times.
        for (int32_t j = 0; j < placeReplyCache.entries[i].count; j++) {
            expanded[k++] = &placeReplyCache.entries[i];
        }
    }
    if (num != nullptr) {
        *num = static_cast<int>(total);
    }
    return expanded;
}

// Ends the life of the last placement result. Both caches are left empty, so a repeated call finds
// no array to free.
void freePlacementCache_()
{
    free(expanded);
    expanded = nullptr;
    freePlaceReplyCache_();
    placeReplyCache = placeReply{};
}
