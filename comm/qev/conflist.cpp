// Parameter lists of the configuration display (see conflist.h).
#include "comm/qev/conflist.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/strutil.h"

namespace {

// Room of the sorted array at the start and at each growth.
inline constexpr int sortChunk = 100;

// Counts the rows up to the one with a null name, which is not counted; a table lacking that row
// would be read past its end.
int tableRows(const confParam* table)
{
    int n = 0;
    while (table[n].name != nullptr)
        ++n;
    return n;
}

// Appends the rows of `table` that have a value as entries referring to them.
void collectRows(confParamList* list, const confParam* table)
{
    // This stops at the same null name as tableRows, so the entries appended can't exceed the rows
    // counted for the allocation. Since count advances only for rows with a value, skipped rows
    // leave no gaps.
    for (int i = 0; table[i].name != nullptr; ++i) {
        if (table[i].value == nullptr)
            continue;
        confParamEntry& e = list->entries[list->count++];
        e.flags = confEntryHasValue;
        // The cast only drops const to fit the entry's field; the text still belongs to the table
        // and must not be changed or freed through the entry.
        e.name = const_cast<char*>(table[i].name);
        e.value = table[i].value;
        e.extra = nullptr;
    }
}

}  // namespace

int collect_conf_params(confParamList* list, confParam* table)
{
    static const char fname[] = "collect_conf_params";
    if (list == nullptr || table == nullptr) {
        zr_syslog(LOG_ERR, "%s failed.", "collect_conf_params()");
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    // Room for every row of both tables, with a value or not, so collectRows needs no bounds
    // check: 40 rows with 25 values and 60 rows with 10 values allocate 100 entries and fill 35.
    // At least one entry is requested because calloc of zero may return null, which would look
    // like a lack of memory.
    const size_t rows = static_cast<size_t>(tableRows(table)) + static_cast<size_t>(tableRows(confEnvParams));
    auto* entries = static_cast<confParamEntry*>(std::calloc(rows > 0 ? rows : 1, sizeof(confParamEntry)));
    if (entries == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    const std::time_t now = std::time(nullptr);
    const char* when = std::ctime(&now);
    // ctime returns a static buffer that a later call overwrites, so the list gets its own copy,
    // including the newline that ends the ctime text.
    char* stamp = putstr_(when != nullptr ? when : "");
    if (stamp == nullptr) {
        std::free(entries);
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    // The list is written only after both allocations have succeeded, so a failed call leaves it
    // as it was. The count has to be zero first, as collectRows appends at that index.
    list->count = 0;
    list->entries = entries;
    list->timeStamp = stamp;
    collectRows(list, table);
    collectRows(list, confEnvParams);
    return 0;
}

int loadConfParamTab(confParamList* list, hTab* tab)
{
    if (list == nullptr || tab == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    if (h_initTab_(tab, confParamTabSize) < 0)
        return -1;
    for (int32_t i = 0; list->entries != nullptr && i < list->count; ++i) {
        confParamEntry* e = &list->entries[i];
        if (e->name == nullptr || e->value == nullptr)
            continue;
        int isNew = 0;
        hEnt* ent = h_addEnt_(tab, e->name, &isNew);
        if (ent == nullptr) {
            // A half-built index is not left to the caller. Passing noFree releases the table
            // without touching the entries, which the list still owns.
            h_freeTab_(tab, noFree);
            return -1;
        }
        // A repeated name keeps its first entry. In a list from collect_conf_params, the rows of
        // the given table therefore win over those of confEnvParams.
        if (isNew)
            ent->hData = e;
    }
    return 0;
}

int removeConfParams(const char* const* names, hTab* tab, int honourSwitch)
{
    if (names == nullptr || tab == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    // The switch is read before anything is removed, because the names may include ZOR_ENABLE_VAK
    // itself. A missing entry lets the removal go ahead.
    if (honourSwitch) {
        const hEnt* vak = h_getEnt_(tab, "ZOR_ENABLE_VAK");
        const auto* e = vak != nullptr ? static_cast<const confParamEntry*>(vak->hData) : nullptr;
        if (e != nullptr && e->value != nullptr && strcasecmp(e->value, "N") == 0)
            return 0;
    }
    for (int i = 0; names[i] != nullptr; ++i) {
        hEnt* ent = h_getEnt_(tab, names[i]);
        if (ent != nullptr)
            h_rmEnt_(tab, ent);
    }
    return 0;
}

int cmpConfParamName(const void* a, const void* b)
{
    // qsort passes the addresses of array elements, and the elements are pointers themselves,
    // hence the extra dereference.
    const auto* x = *static_cast<const confParamEntry* const*>(a);
    const auto* y = *static_cast<const confParamEntry* const*>(b);
    return std::strcmp(x->name, y->name);
}

confParamEntry** sortConfParams(hTab* tab, int* count)
{
    if (tab == nullptr || count == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    size_t room = sortChunk;
    auto** sorted = static_cast<confParamEntry**>(std::malloc(room * sizeof(confParamEntry*)));
    if (sorted == nullptr) {
        zrerrno = ZRE_NO_MEMORY;
        return nullptr;
    }
    size_t n = 0;
    hWalk walk;
    for (hEnt* ent = h_firstEnt_(tab, &walk); ent != nullptr; ent = h_nextEnt_(&walk)) {
        if (ent->hData == nullptr)
            continue;
        // The array grows in fixed steps: 250 entries take room for 100, then 200, then 300
        // pointers.
        if (n == room) {
            auto** grown =
                static_cast<confParamEntry**>(std::realloc(sorted, (room + sortChunk) * sizeof(confParamEntry*)));
            // A failed realloc leaves the old block allocated, so it has to be freed here.
            if (grown == nullptr) {
                std::free(sorted);
                zrerrno = ZRE_NO_MEMORY;
                return nullptr;
            }
            sorted = grown;
            room += sortChunk;
        }
        sorted[n++] = static_cast<confParamEntry*>(ent->hData);
    }
    // An empty table gives a count of 0 but still a non-null array, which the caller frees as
    // usual.
    std::qsort(sorted, n, sizeof(confParamEntry*), cmpConfParamName);
    *count = static_cast<int>(n);
    return sorted;
}

void printConfParams(confParamEntry** sorted, int count)
{
    for (int i = 0; sorted != nullptr && i < count; ++i)
        std::printf("\t%s = %s\n", sorted[i]->name, sorted[i]->value);
}

int printConfParamTab(hTab* tab, const char* const* names)
{
    if (tab == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    auto print = [](const hEnt* ent) {
        const auto* e = static_cast<const confParamEntry*>(ent->hData);
        if (e != nullptr)
            std::printf("\t%s = %s\n", e->name, e->value);
    };
    if (names != nullptr) {
        // Output follows the order of the names, so a name listed twice prints twice; a name not
        // in the table is passed over silently.
        for (int i = 0; names[i] != nullptr; ++i) {
            const hEnt* ent = h_getEnt_(tab, names[i]);
            if (ent != nullptr)
                print(ent);
        }
        return 0;
    }
    hWalk walk;
    for (hEnt* ent = h_firstEnt_(tab, &walk); ent != nullptr; ent = h_nextEnt_(&walk))
        print(ent);
    return 0;
}

void freeConfParamList(confParamList* list)
{
    if (list == nullptr)
        return;
    for (int32_t i = 0; list->entries != nullptr && i < list->count; ++i) {
        std::free(list->entries[i].name);
        std::free(list->entries[i].value);
        std::free(list->entries[i].extra);
    }
    std::free(list->timeStamp);
    std::free(list->entries);
    // Clearing the fields makes a second call on the same list harmless.
    list->timeStamp = nullptr;
    list->entries = nullptr;
    list->count = 0;
}

void noFree(void* /*data*/) {}
