// QEV information queries: cluster and master names, cluster and host records
// with their conversion to the public records, host type, model and CPU
// factor, known cluster names, task texts and the configuration fetch.
#include "comm/qev/info.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/conf/confenv.h"
#include "base/conf/topology.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/mbtext.h"
#include "comm/wire/codecs.h"
#include "comm/qev/state.h"
#include "comm/qev/transport.h"
#include "naming/ns.h"
#include "naming/sockaddr.h"

namespace {

bool traceOn() { return (zrDebugClass & LC_TRACE) != 0; }

// An empty first byte means the name has not been asked for yet; freeQevInfoCache_ restores that
// state.
char clusterNameCache[qevClusterNameSize];

// Host-information reply: its name tables and the converted records.
nameTables hostTables;
// Owned here and handed out by convHostInfo_. The type, model and resource names inside point into
// the tables of the last reply, so releasing the array never frees a name.
hostInfo* hostArray = nullptr;
int hostCount = 0;

// Cluster-information records.
clusterInfo* clusterArray = nullptr;
// Needed to release the array, since every record holds heap arrays of its own.
int clusterCount = 0;

// Cluster names of request 12.
clusterNameList clusterNames = {0, nullptr};
// Nonzero makes the next isClusterName_ fetch the list. It is cleared only after a successful
// fetch, so a failed one is tried again.
int clusterNamesUnfetched = 1;

// Shared by all host records whose type or model cannot be resolved; no record owns it.
char unknownName[] = "unknown";

// These results have storage of their own, so they outlive the host array they were taken from;
// the next call of the same function overwrites them.
char typeResult[confNameSize];
char modelResult[confNameSize];
float factorResult;
float modelFactorResult;

// Adapts the codec to the three-argument form callQev_ takes; the header is not needed for a plain
// string.
bool_t stringBufRoutine(XDR* xdrs, void* rec, VAKHeader*)
{
    return xdr_stringBuf(xdrs, static_cast<stringBuf*>(rec));
}

bool_t floatRoutine(XDR* xdrs, void* rec, VAKHeader*)
{
    return xdr_float1(xdrs, static_cast<float*>(rec));
}

// Cuts at size - 1 characters and always terminates: a 40-byte field keeps at most 39. A null
// source gives an empty text.
void copyText(char* to, int size, const char* from)
{
    std::snprintf(to, static_cast<size_t>(size), "%s", from != nullptr ? from : "");
}

// Frees the two name arrays but not the names in them, which belong to the reply's tables. `count`
// may be smaller than the allocated length when a conversion stopped early.
void releaseHostRecords(hostInfo* records, int count)
{
    if (records == nullptr)
        return;
    for (int i = 0; i < count; ++i) {
        std::free(records[i].resources);
        std::free(records[i].dResources);
        if (records[i].topology != nullptr)
            freeTopoNode_(records[i].topology);
    }
    std::free(records);
}

// Leaves the record empty, so releasing it twice does no harm. Unlike the resource, type and model
// names, the administrator names are copies and are freed one by one.
void releaseClusterRecord(clusterInfo& rec)
{
    std::free(rec.resources);
    std::free(rec.hostTypes);
    std::free(rec.hostModels);
    rec.resources = rec.hostTypes = rec.hostModels = nullptr;
    // copyClusterAdmins_ sets the count and both arrays together or not at all, so a zero count
    // means there is nothing to free.
    if (rec.nAdmins > 0) {
        if (rec.admins != nullptr) {
            for (int i = 0; i < rec.nAdmins; ++i)
                std::free(rec.admins[i]);
        }
        std::free(rec.admins);
        std::free(rec.adminIds);
    }
    rec.admins = nullptr;
    rec.adminIds = nullptr;
    rec.nAdmins = 0;
}

void releaseClusterRecords(clusterInfo* records, int count)
{
    if (records == nullptr)
        return;
    for (int i = 0; i < count; ++i)
        releaseClusterRecord(records[i]);
    std::free(records);
}

// Bits of a peer's bitmap that can be read: no more than the names wanted and
// no more than the words the peer sent and the decoder holds.
int bitmapBits(int wanted, int words, int held)
{
    // The product is taken in 64 bits because a word count from the peer times 32 can exceed an
    // int. With 70 names wanted, 2 words sent and 4 held, usable is 64 and bits 64 to 69 are not
    // read. A negative count ends as 0.
    int64_t bits = wanted;
    const int64_t usable = static_cast<int64_t>(words < held ? words : held) * 32;
    if (bits > usable)
        bits = usable;
    return bits < 0 ? 0 : static_cast<int>(bits);
}

// Emptying the vector keeps a second call from freeing the same strings again.
void freeStrings(std::vector<char*>& slots)
{
    for (char* s : slots)
        std::free(s);
    slots.clear();
}

}  // namespace

// ---- names ----

char* zr_getclustername()
{
    if (traceOn())
        zr_syslog(LOG_DEBUG, "%s: Entering this routine...", "zr_getclustername");
    // Only the first successful call goes to QEV; later ones return the cached text.
    if (clusterNameCache[0] == '\0') {
        if (getname_(QEV_CLUSTER_NAME, clusterNameCache, sizeof clusterNameCache) < 0) {
            // Drops whatever the failed call may have written, so that the next call asks again
            // instead of returning it.
            clusterNameCache[0] = '\0';
            return nullptr;
        }
    }
    return clusterNameCache;
}

char* zr_getmastername()
{
    return qevDiscoverMaster_();
}

// ---- name lists ----

int bitsToNames_(char*** out, int n, const int32_t* bitmap, char** names, int nNames)
{
    *out = nullptr;
    if (n <= 0 || bitmap == nullptr)
        return 0;
    // Sized for the worst case of every bit set. The entries are the caller's own name pointers,
    // so only the array itself is to be freed.
    char** list = static_cast<char**>(std::malloc(sizeof(char*) * static_cast<size_t>(n)));
    if (list == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    int count = 0;
    for (int bit = 0; bit < n; ++bit) {
        // Bit 35, for example, is bit 3 of word 1. The unsigned cast lets bit 31 be tested like
        // the others.
        const uint32_t word = static_cast<uint32_t>(bitmap[bit / 32]);
        if ((word & (1u << (bit % 32))) != 0 && bit < nNames && names != nullptr)
            list[count++] = names[bit];
    }
    if (count == 0) {
        // An empty set returns no array, so a caller with a count of 0 has nothing to free.
        std::free(list);
        return 0;
    }
    *out = list;
    return count;
}

int maskToNames_(char*** out, int32_t mask, char** names, int nNames)
{
    *out = nullptr;
    // A mask yields at most 32 names, so they are gathered on the stack first and the heap array
    // gets exactly the size needed.
    char* found[32];
    int count = 0;
    for (int bit = 0; bit < 32; ++bit) {
        if ((static_cast<uint32_t>(mask) & (1u << bit)) != 0 && bit < nNames && names != nullptr)
            found[count++] = names[bit];
    }
    if (count == 0)
        return 0;
    char** list = static_cast<char**>(std::malloc(sizeof(char*) * static_cast<size_t>(count)));
    if (list == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    std::memcpy(list, found, sizeof(char*) * static_cast<size_t>(count));
    *out = list;
    return count;
}

// ---- cluster records ----

int copyClusterAdmins_(clusterInfo* record, const shortClusterInfo* from)
{
    // Cleared first so that the record can be released whatever the outcome; the fields are filled
    // only after every copy has succeeded.
    record->nAdmins = 0;
    record->admins = nullptr;
    record->adminIds = nullptr;
    const int n = from->nAdmins;
    if (n <= 0 || from->adminNames == nullptr || from->adminIds == nullptr)
        return 0;
    int32_t* ids = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(n)));
    char** names = static_cast<char**>(std::calloc(static_cast<size_t>(n), sizeof(char*)));
    if (ids == nullptr || names == nullptr) {
        std::free(ids);
        std::free(names);
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        ids[i] = from->adminIds[i];
        names[i] = strdup(from->adminNames[i] != nullptr ? from->adminNames[i] : "");
        if (names[i] == nullptr) {
            // Only the names before i exist at this point; the i-th is the one that failed.
            for (int j = 0; j < i; ++j)
                std::free(names[j]);
            std::free(names);
            std::free(ids);
            zrerrno = ZRE_NO_MEM;
            return -1;
        }
    }
    record->nAdmins = n;
    record->adminIds = ids;
    record->admins = names;
    return 0;
}

namespace {

// The names of one set of a cluster record: from its bitmap when the record
// carries one (a bit count), else from its 32-bit mask.
int setNames(char*** out, int32_t mask, int32_t bits, const int32_t* bitmap, char** names, int nNames)
{
    // Both branches return the number of names, 0 for an empty set or -1 without memory, so the
    // caller treats them alike.
    return bits == 0 ? maskToNames_(out, mask, names, nNames) : bitsToNames_(out, bits, bitmap, names, nNames);
}

} // namespace

clusterInfo* convClusterInfo_(clusterInfoReply* reply)
{
    // The old array goes before the reply is even checked, so pointers from an earlier cluster
    // query are dead after this call even when it fails. convHostInfo_ keeps its old array in that
    // case.
    releaseClusterRecords(clusterArray, clusterCount);
    clusterArray = nullptr;
    clusterCount = 0;
    if (reply == nullptr || reply->tables == nullptr || reply->nClusters < 0) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    const int n = reply->nClusters;
    // At least one element is allocated, so a reply with no clusters still returns a non-null
    // pointer and cannot be taken for a failure.
    clusterInfo* arr = static_cast<clusterInfo*>(std::calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(clusterInfo)));
    if (arr == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    nameTables* t = reply->tables;
    for (int i = 0; i < n; ++i) {
        const shortClusterInfo& s = reply->clusters[i];
        clusterInfo& c = arr[i];
        copyText(c.clusterName, sizeof c.clusterName, s.clusterName);
        c.word1 = s.word1;
        copyText(c.masterName, sizeof c.masterName, s.masterName);
        copyText(c.managerName, sizeof c.managerName, s.managerName);
        c.word4 = s.word4;
        c.word2 = s.word2;
        c.word3 = s.word3;
        c.word11 = s.word11;
        copyText(c.clusterText, sizeof c.clusterText, s.clusterText);
        copyText(c.extraName1, sizeof c.extraName1, s.extraName1);
        copyText(c.extraName2, sizeof c.extraName2, s.extraName2);
        // The steps form a chain on rc: copyClusterAdmins_ gives 0 or -1, setNames a count or -1.
        // Each later step runs only while rc is not negative, and an empty set counts as success.
        int rc = copyClusterAdmins_(&c, &s);
        if (rc == 0) {
            rc = setNames(&c.resources, s.resourceMask, s.resourceBits, s.resourceBitmap, t->resourceNames,
                          t->nResources);
            c.nRes = rc > 0 ? rc : 0;
        }
        if (rc >= 0) {
            rc = setNames(&c.hostTypes, s.typeMask, s.typeBits, s.typeBitmap, t->typeNames, t->nTypes);
            c.nTypes = rc > 0 ? rc : 0;
        }
        if (rc >= 0) {
            rc = setNames(&c.hostModels, s.modelMask, s.modelBits, s.modelBitmap, t->modelNames, t->nModels);
            c.nModels = rc > 0 ? rc : 0;
        }
        if (rc < 0) {
            // i + 1 includes the half-filled record; the arrays it never reached are still null
            // from calloc.
            releaseClusterRecords(arr, i + 1);
            zrerrno = ZRE_NO_MEM;
            return nullptr;
        }
    }
    clusterArray = arr;
    clusterCount = n;
    return arr;
}

clusterInfo* zr_clusterinfo(const char* requirement, int* count, char** names, int n, int options)
{
    if (n > 0 && names == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;
    // Every name is checked before the request goes out, so one unknown cluster refuses the whole
    // query. When the list cannot be fetched, zrerrno is left as it stands.
    for (int i = 0; i < n; ++i) {
        const int known = isClusterName_(names[i]);
        if (known < 0)
            return nullptr;
        if (known == 0) {
            zrerrno = ZRE_BAD_CLUSTER;
            return nullptr;
        }
    }
    // The request body takes a writable pointer, hence the copy; it lives until the call has
    // returned.
    std::string req = requirement != nullptr ? requirement : "";
    clusterInfoReq body{};
    body.requirement = req.data();
    // A negative n is treated like 0 and asks for all clusters.
    body.nClusters = n > 0 ? n : 0;
    body.clusterNames = n > 0 ? names : nullptr;
    body.options = options;
    static nameTables tables;   // the names themselves live in the codec's block
    std::memset(&tables, 0, sizeof tables);
    clusterInfoReply reply{0, &tables, nullptr};
    if (callQev_(QEV_CLUSTER_INFO, &body, xdr_clusterInfoReq, &reply, xdr_clusterInfoReply, nullptr, QEV_TCP_ROAD,
                 nullptr) < 0)
        return nullptr;
    // Stored before the conversion, which can still fail: test the returned pointer, not the
    // count.
    if (count != nullptr)
        *count = reply.nClusters;
    return convClusterInfo_(&reply);
}

int isClusterName_(const char* name)
{
    if (name == nullptr)
        return 0;
    if (clusterNamesUnfetched != 0) {
        // Decoded into a separate list so that a failed call leaves the current one and the flag
        // untouched.
        clusterNameList fresh{0, nullptr};
        if (callQev_(QEV_CLUSTER_NAMES, static_cast<qevNoBody*>(nullptr), nullptr, &fresh, xdr_clusterNameList, nullptr,
                     0, nullptr) < 0)
            return -1;
        // The old list is released before the struct copy takes over the new one's pointers;
        // `fresh` must not be freed afterwards.
        freeXdrObj_(xdr_clusterNameList, &clusterNames, nullptr);
        clusterNames = fresh;
        clusterNamesUnfetched = 0;
    }
    // Exact, case-sensitive comparison. The list is kept until freeQevInfoCache_, so a cluster
    // added in the meantime is not found.
    for (int i = 0; i < clusterNames.count; ++i) {
        if (clusterNames.names != nullptr && clusterNames.names[i] != nullptr &&
            std::strcmp(clusterNames.names[i], name) == 0)
            return 1;
    }
    return 0;
}

// ---- host records ----

hostInfo* convHostInfo_(hostInfoReply* reply)
{
    if (reply == nullptr || reply->tables == nullptr || reply->nHosts < 0 ||
        (reply->nHosts > 0 && reply->hosts == nullptr)) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    const int n = reply->nHosts;
    hostInfo* arr = static_cast<hostInfo*>(std::calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(hostInfo)));
    if (arr == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    nameTables* t = reply->tables;
    bool failed = false;
    int made = 0;
    for (int i = 0; i < n && !failed; ++i) {
        shortHInfo& s = reply->hosts[i];
        hostInfo& h = arr[i];
        // Counted before anything is allocated for the record, so the failure path below also
        // releases a partly filled one.
        made = i + 1;
        copyText(h.hostName, sizeof h.hostName, s.hostName);
        const int nTypes = t->nTypes < maxHostTypes ? t->nTypes : maxHostTypes;
        const int nModels = t->nModels < maxHostModels ? t->nModels : maxHostModels;
        // The index is tested before it is used: the value maxHostTypes, a negative index, one
        // beyond the table and an empty table slot all give the shared "unknown".
        h.hostType = s.typeIndex == maxHostTypes || s.typeIndex < 0 || s.typeIndex >= nTypes ||
                             t->typeNames[s.typeIndex] == nullptr
                         ? unknownName
                         : t->typeNames[s.typeIndex];
        h.hostModel = s.modelIndex >= maxHostModels || s.modelIndex < 0 || s.modelIndex >= nModels ||
                              t->modelNames[s.modelIndex] == nullptr
                          ? unknownName
                          : t->modelNames[s.modelIndex];
        // A name other than "unknown" proves that the index passed the tests above, so the factor
        // table can be read with it. Without a known model the factor is 1.0.
        h.cpuFactor = std::strcmp(h.hostModel, "unknown") == 0 ? 1.0f : t->cpuFactors[s.modelIndex];
        h.maxCpus = s.valueA;
        h.maxMem = s.valueB;
        h.maxSwap = s.valueC;
        h.maxTmp = s.valueD;
        h.nDisks = s.valueE;
        int rc;
        // No bitmap words means the resources are in the 32-bit mask, and such a record has no
        // second resource set.
        if (s.nBitmapWords == 0) {
            rc = maskToNames_(&h.resources, s.resourceMask, t->resourceNames, t->nResources);
            h.nResources = rc > 0 ? rc : 0;
            h.nDResources = 0;
            h.dResources = nullptr;
        } else {
            // Both bitmaps are read to the same limit: 70 resources with only 2 words sent gives
            // 64 bits.
            const int bits = bitmapBits(t->nResources, s.nBitmapWords, s.bitmapWordsMax);
            rc = bitsToNames_(&h.resources, bits, s.resourceBitmap, t->resourceNames, t->nResources);
            h.nResources = rc > 0 ? rc : 0;
            if (rc >= 0) {
                rc = bitsToNames_(&h.dResources, bits, s.resourceBitmap2, t->resourceNames, t->nResources);
                h.nDResources = rc > 0 ? rc : 0;
            }
        }
        if (rc < 0) {
            failed = true;
            break;
        }
        // The record does not own what windows and busyThreshold refer to; releaseHostRecords
        // leaves them alone.
        h.windows = s.runWindows;
        h.numIndx = reply->nIndices;
        h.busyThreshold = s.thresholds;
        // Bit 0x8 takes precedence over bit 0x1: flags 0x9 give 2, 0x1 gives 1 and 0x2 gives 0.
        h.isServer = (s.flags & 0x8) != 0 ? 2 : static_cast<char>(s.flags & 0x1);
        // Inverted: the field is 1 when bit 0x2 is clear.
        h.hostFlag2 = (s.flags & 0x2) == 0 ? 1 : 0;
        h.rexPriority = s.rexPri;
        h.hostValF = s.valueF;
        h.hostValG = s.valueG;
        h.hostValH = s.valueH;
        h.hostAddr[0] = '\0';
        // Any other address family, or a failed conversion, leaves the address text empty without
        // failing the query.
        if (s.address.ss_family == AF_INET || s.address.ss_family == AF_INET6) {
            if (sockaddr_ntop(reinterpret_cast<const struct sockaddr*>(&s.address), h.hostAddr, sizeof h.hostAddr,
                              0) == nullptr)
                h.hostAddr[0] = '\0';
        }
        h.hostValI = s.valueI;
        h.hostValJ = s.valueJ;
        h.hostValK = s.valueK;
        h.topology = nullptr;
        if (s.topology != nullptr && s.topology->kind != 0) {
            // The record gets its own tree, which releaseHostRecords frees. The reply's node is
            // then cleared and marked as kind 0, so it no longer counts as a topology.
            h.topology = dupTopoTree_(s.topology);
            if (h.topology == nullptr) {
                failed = true;
                break;
            }
            clearTopoNode_(s.topology);
            s.topology->kind = 0;
            s.topology->id = 0;
        }
    }
    if (failed) {
        releaseHostRecords(arr, made);
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    // The old array is replaced only once the new one is complete. Pointers from an earlier host
    // query become invalid here.
    releaseHostRecords(hostArray, hostCount);
    hostArray = arr;
    hostCount = n;
    return arr;
}

hostInfo* zr_gethostinfo(const char* requirement, int* count, char** names, int n, int options)
{
    if (traceOn())
        zr_syslog(LOG_DEBUG1, "%s: Entering this routine...", "zr_gethostinfo");
    // Refused here because copyText below would cut an overlong requirement silently.
    if (requirement != nullptr && std::strlen(requirement) >= static_cast<size_t>(requirementSize)) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    // The host names below are looked up through the configured host-name
    // service.
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;
    const char* me = zr_getmyhostname2();
    if (me == nullptr) {
        zrerrno = ZRE_BAD_HOST;
        return nullptr;
    }
    std::string local = me;
    if (n < 0 || (n > 0 && names == nullptr)) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    const bool localOnly = (options & QEV_LOCAL_HOST_ONLY) != 0;
    std::vector<char*> slots;
    // Common exit for errors once slots may hold strings. An err of 0 keeps the zrerrno already
    // set by the failed call.
    auto fail = [&slots](int err) -> hostInfo* {
        if (err != 0)
            zrerrno = err;
        freeStrings(slots);
        return nullptr;
    };
    try {
        // Room for the local host and every name is reserved up front, so no later push_back has
        // to allocate and throw while holding a fresh strdup copy.
        slots.reserve(static_cast<size_t>(n) + 1);
    } catch (...) {
        return fail(ZRE_NO_MEM);
    }
    // Slot 0 is always the local host, ahead of the names asked about: two names make three slots,
    // and none makes one.
    slots.push_back(strdup(local.c_str()));
    if (slots[0] == nullptr)
        return fail(ZRE_NO_MEM);

    char official[1025];
    if (localOnly) {
        // Only the local host alone may be asked of the local daemon; that is
        // decided before any request goes out.
        if (n != 1 || names[0] == nullptr ||
            ns_getHostNameByName_(names[0], official, sizeof official) == nullptr || local != official)
            return fail(ZRE_BAD_ARGS);
        slots.push_back(strdup(official));
        if (slots[1] == nullptr)
            return fail(ZRE_NO_MEM);
    } else {
        for (int i = 0; i < n; ++i) {
            const char* name = names[i];
            if (name == nullptr)
                return fail(ZRE_BAD_ARGS);
            // Cluster names are tried first, so a name that is both a cluster and a host is taken
            // as the cluster.
            const int known = isClusterName_(name);
            if (known < 0)
                return fail(0);
            std::string slot;
            if (known == 1) {
                slot = name;
            } else if (const char* at = mbStrchr_(name, '@'); at != nullptr) {
                // For "hostA@c1" the host part is resolved to its official name, c1 must be a
                // known cluster, and the two are joined again.
                const std::string hostPart(name, static_cast<size_t>(at - name));
                const std::string clusterPart(at + 1);
                if (ns_getHostNameByName_(hostPart.c_str(), official, sizeof official) == nullptr)
                    return fail(ZRE_BAD_HOST);
                const int clusterKnown = isClusterName_(clusterPart.c_str());
                if (clusterKnown < 0)
                    return fail(0);
                if (clusterKnown == 0)
                    return fail(ZRE_BAD_CLUSTER);
                slot = std::string(official) + "@" + clusterPart;
            } else {
                if (ns_getHostNameByName_(name, official, sizeof official) == nullptr)
                    return fail(ZRE_BAD_HOST);
                slot = official;
            }
            char* copy = strdup(slot.c_str());
            if (copy == nullptr)
                return fail(ZRE_NO_MEM);
            slots.push_back(copy);
        }
    }

    static hostListReq body;
    // The body is static and keeps the previous call's values, so it is cleared each time.
    std::memset(&body, 0, sizeof body);
    // Tells a query about named hosts (1) from one about all hosts (0), which nNames cannot do
    // since it counts the local host too.
    body.ofWhat = n > 0 ? 1 : 0;
    // The local-only bit merely selects the road below and is not sent: options 0x40020 go out as
    // 0x20.
    body.options = options & ~QEV_LOCAL_HOST_ONLY;
    copyText(body.hostType, sizeof body.hostType, " ");
    body.count = 0;
    // A missing requirement is sent as a single space, whereas an empty one is sent empty.
    copyText(body.requirement, sizeof body.requirement, requirement != nullptr ? requirement : " ");
    body.nNames = static_cast<int32_t>(slots.size());
    body.names = slots.data();

    // The tables are process-wide because the converted records keep pointing at their names after
    // this function returns.
    hostInfoReply reply{0, 0, &hostTables, nullptr};
    const int rc = localOnly ? callQev_(QEV_HOST_INFO, &body, xdr_hostListReq, &reply, xdr_hostInfoReply,
                                        local.c_str(), QEV_LOCAL, nullptr)
                             : callQev_(QEV_HOST_INFO, &body, xdr_hostListReq, &reply, xdr_hostInfoReply, nullptr,
                                        QEV_TCP_ROAD, nullptr);
    // The static body outlives the slots, so its pointer is dropped before they are freed.
    body.names = nullptr;
    freeStrings(slots);
    if (rc < 0)
        return nullptr;
    if (count != nullptr)
        *count = reply.nHosts;
    return convHostInfo_(&reply);
}

namespace {

// The host records of one host (null: the local host): the array and count.
hostInfo* oneHost(const char* host, int* count)
{
    std::string name;
    if (host == nullptr) {
        const char* me = zr_getmyhostname2();
        if (me == nullptr) {
            zrerrno = ZRE_BAD_HOST;
            return nullptr;
        }
        name = me;
    } else {
        name = host;
    }
    char* names[1] = {name.data()};
    char requirement[] = "-";
    // Each call is a real query and replaces the shared host array, so even zr_gethosttype
    // invalidates records held from an earlier zr_gethostinfo.
    hostInfo* info = zr_gethostinfo(requirement, count, names, 1, 0);
    // An empty reply becomes an error here, which lets the callers read info[0] without checking
    // the count.
    if (info != nullptr && *count < 1) {
        zrerrno = ZRE_UNKWN_HOST;
        return nullptr;
    }
    return info;
}

}  // namespace

char* zr_gethosttype(const char* host)
{
    int n = 0;
    hostInfo* info = oneHost(host, &n);
    if (info == nullptr)
        return nullptr;
    copyText(typeResult, sizeof typeResult, info[0].hostType);
    return typeResult;
}

char* zr_gethostmodel(const char* host)
{
    int n = 0;
    hostInfo* info = oneHost(host, &n);
    if (info == nullptr)
        return nullptr;
    copyText(modelResult, sizeof modelResult, info[0].hostModel);
    return modelResult;
}

float* zr_gethostfactor(const char* host)
{
    int n = 0;
    hostInfo* info = oneHost(host, &n);
    if (info == nullptr)
        return nullptr;
    factorResult = info[0].cpuFactor;
    return &factorResult;
}

int getHostFactor_(const char* host, float* factor)
{
    int n = 0;
    hostInfo* info = oneHost(host, &n);
    if (info == nullptr)
        return -1;
    // A cluster name is accepted in place of a host and can bring back several records; no single
    // factor would then be right.
    if (n > 1)
        return -2;
    if (factor != nullptr)
        *factor = info[0].cpuFactor;
    return 0;
}

float* zr_getmodelfactor(const char* model)
{
    if (model == nullptr)
        return zr_gethostfactor(nullptr);
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;
    std::string name = model;
    stringBuf sb{name.data(), confNameSize};
    // The reply is decoded straight into the static float, so a pointer returned earlier shows the
    // new value.
    if (callQev_(QEV_MODEL_FACTOR, &sb, stringBufRoutine, &modelFactorResult, floatRoutine, nullptr, 0, nullptr) < 0)
        return nullptr;
    return &modelFactorResult;
}

// ---- configuration text ----

int qevFetchConfText_(const char* fileName, char** text)
{
    if (fileName == nullptr || text == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    *text = nullptr;
    // Only the file name is filled in; request and reply share one type, and the text fields
    // matter in the reply.
    confFileText request{};
    copyText(request.fileName, sizeof request.fileName, fileName);
    request.textLength = 0;
    request.nStrings = 0;
    confFileText reply{};
    VAKHeader hdr;
    if (callQev_(QEV_CONF_FILE, &request, xdr_confFileText, &reply, xdr_confFileText, nullptr, 0, &hdr) < 0) {
        // Releases whatever was decoded before the failure; the caller's *text is already null.
        freeXdrObj_(xdr_confFileText, &reply, nullptr);
        return -1;
    }
    *text = reply.text;
    // Detached before the reply is released; otherwise the text just handed to the caller would be
    // freed with it.
    reply.text = nullptr;
    freeXdrObj_(xdr_confFileText, &reply, &hdr);
    return 0;
}

// ---- clean-up ----

int freeQevInfoCache_()
{
    // After this call every record, name and cluster name handed out earlier is invalid. Pointers
    // and counts are reset together, so a second call finds nothing to free.
    releaseHostRecords(hostArray, hostCount);
    hostArray = nullptr;
    hostCount = 0;
    releaseClusterRecords(clusterArray, clusterCount);
    clusterArray = nullptr;
    clusterCount = 0;
    freeNameTablesBlock_();
    freeHostInfoBlock_();
    freeClusterReplyCache_();
    freeEditionModeText_();
    freeXdrObj_(xdr_clusterNameList, &clusterNames, nullptr);
    clusterNames = clusterNameList{0, nullptr};
    // Together with the emptied name cache below, this makes the next queries ask QEV again
    // instead of reading released data.
    clusterNamesUnfetched = 1;
    clusterNameCache[0] = '\0';
    return 0;
}
