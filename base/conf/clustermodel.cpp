// The cluster configuration model: the process-wide records, the resource
// index behind the look-up by name, the record helpers and the predefined
// external resources with their enabled column.
#include "base/conf/clustermodel.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/conf/confenv.h"
#include "base/conf/sections.h"
#include "base/conf/topology.h"
#include "base/log/debug.h"
#include "base/log/syslog.h"

namespace {

clusterConf sharedDefs;
clusterFileConf* fileRecord = nullptr;
clusterInfo readerInfo;

// ---- the resource index ---------------------------------------------------------------
// Names of the shared resource table by position, so that a look-up does not
// walk the table: the Resource section asks for every row and the cluster file
// for every resource word of every host. The index follows the table: rows
// added at its end are indexed at the next look-up; a moved or shorter table
// is indexed afresh, and a hit is checked against the table itself.

struct nameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct resourceIndex {
    const resourceDef* table = nullptr;
    int32_t count = 0;
    std::unordered_map<std::string, int32_t, nameHash, std::equal_to<>> byName;
};
resourceIndex resIndex;

int linearResourceIndex(const clusterConf* c, const char* name)
{
    for (int i = 0; c->resTable != nullptr && i < c->nRes; ++i)
        if (std::strcmp(c->resTable[i].name, name) == 0)
            return i;
    return -1;
}

// Brings the index up to the table; false when memory ran out (the index is
// then empty and the caller walks the table).
bool syncResourceIndex(const clusterConf* c)
{
    try {
        if (c->resTable != resIndex.table || c->nRes < resIndex.count) {
            resIndex.byName.clear();
            resIndex.table = c->resTable;
            resIndex.count = 0;
        }
        for (int32_t i = resIndex.count; c->resTable != nullptr && i < c->nRes; ++i) {
            const char* n = c->resTable[i].name;
            resIndex.byName.try_emplace(std::string(n, strnlen(n, confNameSize)), i);
        }
        resIndex.count = c->nRes;
        return true;
    } catch (const std::bad_alloc&) {
        resIndex.byName.clear();
        resIndex.table = nullptr;
        resIndex.count = 0;
        return false;
    }
}

constexpr predefinedExtResource predefinedInitial[predefinedExtResourceCount] = {
    {{"tlu", "Time span since last update (Seconds)", 1, 0, 0x106, 15}, "[default]", 0},
    {{"llu", "Last date and time of QEV update (Seconds)", 1, 0, 0x106, 15}, "[default]", 0},
    {{"nprocs", "Number of physical processors", 1, 1, 0x105, 0}, nullptr, 1},
    {{"ncores", "Number of cores per physical processor", 1, 1, 0x105, 0}, nullptr, 1},
    {{"nthreads", "Number of threads per processor core", 1, 1, 0x105, 0}, nullptr, 1},
    {{"setnprocs", "Set the number of processors", 1, 1, 0x305, 0}, nullptr, 0},
    {{"setncores", "Set the total number of cores", 1, 1, 0x305, 0}, nullptr, 0},
};

bool predefinedApplied = false;
bool procsRangeCheck = false;

constexpr int predefinedTextMax = 1023;
constexpr int predefinedWordsMax = 256;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

predefinedExtResource predefinedExtResources[predefinedExtResourceCount] = {
    predefinedInitial[0], predefinedInitial[1], predefinedInitial[2], predefinedInitial[3],
    predefinedInitial[4], predefinedInitial[5], predefinedInitial[6],
};

// ---- the process-wide records ------------------------------------------------------------

clusterConf* sharedClusterConf_()
{
    return &sharedDefs;
}

clusterFileConf* clusterFileRecord_()
{
    if (fileRecord == nullptr) {
        fileRecord = static_cast<clusterFileConf*>(std::calloc(1, sizeof(clusterFileConf)));
        if (fileRecord != nullptr)
            fileRecord->info = &readerInfo;
    }
    return fileRecord;
}

clusterInfo* clusterFileInfo_()
{
    return &readerInfo;
}

int getResourceIndex(const char* name)
{
    if (name == nullptr)
        return -1;
    const clusterConf* c = sharedClusterConf_();
    if (!syncResourceIndex(c))
        return linearResourceIndex(c, name);
    const auto it = resIndex.byName.find(std::string_view(name));
    if (it == resIndex.byName.end())
        return -1;
    if (std::strcmp(c->resTable[it->second].name, name) == 0)
        return it->second;
    // A row renamed in place: index the table afresh.
    resIndex.table = nullptr;
    return syncResourceIndex(c) ? getResourceIndex(name) : linearResourceIndex(c, name);
}

void initClusterInfo_(clusterInfo* info)
{
    if (info == nullptr)
        return;
    std::memset(info, 0, sizeof *info);
}

void freeClusterInfoLists_(clusterInfo* info)
{
    if (info == nullptr)
        return;
    // The arrays of the three name lists stay where they are (a record filled
    // from a reply does not own them); their strings are freed.
    auto freeStrings = [](char** names, int count) {
        for (int i = 0; names != nullptr && i < count; ++i) {
            std::free(names[i]);
            names[i] = nullptr;
        }
    };
    freeStrings(info->resources, info->nRes);
    freeStrings(info->hostTypes, info->nTypes);
    freeStrings(info->hostModels, info->nModels);
    freeNameArray_(info->admins, info->nAdmins);
    std::free(info->adminIds);
    info->admins = nullptr;
    info->adminIds = nullptr;
    info->nAdmins = 0;
}

void freeHostInfoFields_(hostInfo* host)
{
    if (host == nullptr)
        return;
    std::free(host->hostType);
    std::free(host->hostModel);
    freeNameArray_(host->resources, host->nResources);
    std::free(host->windows);
    std::free(host->busyThreshold);
    if (host->topology != nullptr)
        freeTopoNode_(host->topology);
    host->hostType = nullptr;
    host->hostModel = nullptr;
    host->resources = nullptr;
    host->nResources = 0;
    host->windows = nullptr;
    host->busyThreshold = nullptr;
    host->topology = nullptr;
}

void freeNameArray_(char** names, int count)
{
    for (int i = 0; names != nullptr && i < count; ++i)
        std::free(names[i]);
    std::free(names);
}

// ---- the predefined external resources ---------------------------------------------------

void enablePredefinedResources()
{
    if (predefinedApplied)
        return;
    predefinedApplied = true;
    char text[predefinedTextMax + 1] = "";
    const char* value = confValueOrEnv_("VAK_PREDEFINED_RESOURCES");
    std::strncpy(text, value != nullptr ? value : "", predefinedTextMax);
    text[predefinedTextMax] = '\0';
    char* words[predefinedWordsMax];
    const int n = splitWords(text, nullptr, words, predefinedWordsMax);
    bool any = false;
    for (int i = 0; i < n; ++i) {
        for (predefinedExtResource& p : predefinedExtResources) {
            if (strcasecmp(words[i], p.def.name) != 0)
                continue;
            p.enabled = 1;
            any = true;
            if (std::strcmp(p.def.name, "setnprocs") == 0 || std::strcmp(p.def.name, "setncores") == 0)
                procsRangeCheck = true;
        }
    }
    if (!any && (zrDebugClass & LC_EXEC) != 0)
        confSectionLog_(LOG_DEBUG, "There is no valid predefined resource in VAK_PREDEFINED_RESOURCES");
}

int predefinedProcsRangeCheck_()
{
    return procsRangeCheck ? 1 : 0;
}

void resetPredefinedResources_()
{
    for (int i = 0; i < predefinedExtResourceCount; ++i)
        predefinedExtResources[i] = predefinedInitial[i];
    predefinedApplied = false;
    procsRangeCheck = false;
}

int isPredefinedExtResource(const char* name)
{
    enablePredefinedResources();
    if (name == nullptr)
        return 0;
    for (const predefinedExtResource& p : predefinedExtResources)
        if (p.enabled && std::strcmp(p.def.name, name) == 0 && (p.def.flags & resFlagRedefinable) == 0)
            return 1;
    return 0;
}

int isSetProcsPredefined()
{
    char text[predefinedTextMax + 1] = "";
    const char* value = confValueOrEnv_("VAK_PREDEFINED_RESOURCES");
    if (value == nullptr)
        return 0;
    std::strncpy(text, value, predefinedTextMax);
    char* words[predefinedWordsMax];
    const int n = splitWords(text, nullptr, words, predefinedWordsMax);
    for (int i = 0; i < n; ++i)
        if (strcasecmp(words[i], "setnprocs") == 0 || strcasecmp(words[i], "setncores") == 0)
            return 1;
    return 0;
}

int splitWords(char* text, int* countOut, char** words, int max)
{
    int n = 0;
    if (text != nullptr && words != nullptr && max > 0) {
        char* p = text;
        while (isBlank(*p))
            ++p;
        words[n++] = p;
        for (;;) {
            while (*p != '\0' && !isBlank(*p))
                ++p;
            if (*p == '\0')
                break;
            *p++ = '\0';
            while (isBlank(*p))
                ++p;
            if (*p == '\0' || n == max)
                break;
            words[n++] = p;
        }
    }
    if (countOut != nullptr)
        *countOut = n;
    return n;
}
