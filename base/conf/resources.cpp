// Resource table: the built-in resources, the table's creation and growth, and
// the Resource and newindex sections.
#include "base/conf/resources.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/conf/confenv.h"
#include "base/conf/sections.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/numutil.h"

// Builds the resource table held in the shared cluster definitions. initResTable replaces the
// table with the built-in rows below, so it has to run before rows are added. do_Resources and
// do_Index pass a key array and a section description to the shared column reader, and the row
// functions named there check the values and append or override entries. zr_addBuiltInExtRes then
// appends the enabled predefined resources whose names are still free, so the sections must be
// read before it. New entries come from newResourceSlot and become part of the table only when the
// caller raises nRes.
const resourceDef builtinResources[builtinResourceCount] = {
    {"r15s", "15-second CPU run queue length", 1, 0, 0x47, 15},
    {"r1m", "1-minute CPU run queue length (alias: cpu)", 1, 0, 0x47, 15},
    {"r15m", "15-minute CPU run queue length", 1, 0, 0x47, 15},
    {"ut", "1-minute CPU utilization (0.0 to 1.0)", 1, 0, 0x7, 15},
    {"pg", "Paging rate (pages/second)", 1, 0, 0x7, 15},
    {"io", "Disk IO rate (Kbytes/second)", 1, 0, 0x7, 15},
    {"ls", "Number of login sessions (alias: login)", 1, 0, 0x7, 30},
    {"it", "Idle time (minutes) (alias: idle)", 1, 1, 0x7, 30},
    {"tmp", "Disk space in /tmp (Mbytes)", 1, 1, 0x7, 120},
    {"swp", "Available swap space (Mbytes) (alias: swap)", 1, 1, 0x7, 15},
    {"mem", "Available memory (Mbytes)", 1, 1, 0x7, 15},
    {"ncpus", "Number of CPUs", 1, 1, 0x105, 0},
    {"ndisks", "Number of local disks", 1, 1, 0x105, 0},
    {"maxmem", "Maximum memory (Mbytes)", 1, 1, 0x105, 0},
    {"maxswp", "Maximum swap space (Mbytes)", 1, 1, 0x105, 0},
    {"maxtmp", "Maximum /tmp space (Mbytes)", 1, 1, 0x105, 0},
    {"cpuf", "CPU factor", 1, 1, 0x105, 0},
    {"type", "Host type", 2, 2, 0x105, 0},
    {"model", "Host model", 2, 2, 0x105, 0},
    {"status", "Host status", 2, 2, 0x105, 0},
    {"rexpri", "Remote execution priority", 1, 2, 0x105, 0},
    {"server", "ZOR server host", 0, 2, 0x105, 0},
    {"hname", "Host name", 2, 2, 0x105, 0},
};

namespace {

// Counted in entries, not bytes, and kept apart from the table pointer, so whoever replaces
// resTable must update this too.
int32_t resCapacity = 0;       // room of the shared definitions' resource table

// A slot for one more resource (the table doubled when full), or null after
// "<fname>: realloc() failed, ..." when it cannot grow.
resourceDef* newResourceSlot(const char* fname)
{
    clusterConf* c = sharedClusterConf_();
    // The slot handed out is the one at nRes, so growth is due as soon as nRes reaches the
    // capacity. The first growth from capacity 0 takes resTableFirstSize, later ones double it.
    if (c->resTable == nullptr || c->nRes >= resCapacity) {
        const int32_t want = resCapacity > 0 ? resCapacity * 2 : resTableFirstSize;
        // The result goes into a separate pointer because a failed realloc leaves the old block
        // allocated; the table and its entries then stay usable.
        void* grown = std::realloc(c->resTable, static_cast<size_t>(want) * sizeof(resourceDef));
        if (grown == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "realloc");
            return nullptr;
        }
        // The block may have moved, so entry pointers obtained before this call must not be used
        // afterwards.
        c->resTable = static_cast<resourceDef*>(grown);
        resCapacity = want;
    }
    // nRes is not raised here. A caller that refuses its row simply returns, and the next request
    // gets the same slot again.
    resourceDef* slot = &c->resTable[c->nRes];
    // Clearing removes what a refused row may have left in the slot, and gives empty texts to
    // columns that are not filled in.
    std::memset(slot, 0, sizeof *slot);
    return slot;
}

void copyBoundedText(char* dst, const char* src, size_t size)
{
    // A null source becomes an empty text. With size 4, "abcdef" is stored as "abc": strncpy
    // writes at most three characters and the last byte is set below. The size must be at least 1,
    // or size - 1 would wrap.
    std::strncpy(dst, src != nullptr ? src : "", size - 1);
    dst[size - 1] = '\0';
}

// An empty column value counts the same as a missing one.
bool given(const char* value)
{
    return value != nullptr && value[0] != '\0';
}

// The whole text a decimal integer within int; false otherwise.
bool wholeInt(const char* text, long* out)
{
    if (!given(text))
        return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // "30" passes; "30s" stops at the 's' and is refused, as is "abc", where nothing is converted.
    // The int bounds matter where long is wider than int, and errno where both have the same
    // width. On refusal *out is left untouched.
    if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *out = v;
    return true;
}

// These values index the key array directly, so their order must match the rows of `keys` in
// do_Resources.
enum resKey { rkName, rkType, rkInterval, rkIncreasing, rkRelease, rkConsumable, rkDescription };

// One Resource row: 0 stored or refused, -1 when the table cannot grow.
int resourceRow(sectionKey* keys, const char* file, int line)
{
    static const char fname[] = "do_Resources";
    static const char fnameShort[] = "do_Resource";
    static const char doresources[] = "doresources";
    const char* name = keys[rkName].val;
    if (refuseNamelessRow_(fname, file, line, "RESOURCENAME", name, "resource"))
        return 0;
    // The longest name accepted here has confNameSize - 2 characters, one less than setIndex
    // allows.
    if (std::strlen(name) >= confNameSize - 1) {
        confSectionLog_(LOG_ERR,
                        "%s: %s(%d): Resource name %s too long in section resource. Should be less than %d "
                        "characters,  ignoring line",
                        fname, file, line, name, confNameSize - 1);
        return 0;
    }
    if (isPredefinedExtResource(name)) {
        confSectionLog_(LOG_WARNING, "%s: %s(%d): Predefined external resource <%s> cannot be overridden. Ignoring line",
                        fnameShort, file, line, name);
        return 0;
    }
    if (std::strcmp(name, "slots") == 0 || std::strcmp(name, "maxslots") == 0) {
        confSectionLog_(LOG_WARNING, "%s: %s(%d): Batch built-in resource <%s> cannot be defined. Ignoring line",
                        fnameShort, file, line, name);
        return 0;
    }
    // The four words are the aliases named in the built-in descriptions, such as cpu for r1m. A
    // name already in the table is refused too, so the first definition stands, whereas setIndex
    // may override one.
    if (std::strcmp(name, "login") == 0 || std::strcmp(name, "swap") == 0 || std::strcmp(name, "idle") == 0 ||
        std::strcmp(name, "cpu") == 0 || getResourceIndex(name) >= 0) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): Resource name %s reserved or previously defined. Ignoring line", fname,
                        file, line, name);
        return 0;
    }
    if (std::strpbrk(name, illegalNameChars) != nullptr) {
        confSectionLog_(LOG_ERR,
                        "%s: %s(%d): illegal character (one of %s): in resource name:%s, section resource, ignoring "
                        "line",
                        fname, file, line, illegalNameChars, name);
        return 0;
    }
    if (name[0] >= '0' && name[0] <= '9') {
        confSectionLog_(LOG_ERR, "%s: %s(%d): Resource name <%s> begun with a digit is illegal; ignored", fname, file,
                        line, name);
        return 0;
    }
    // The slot is taken only after the name checks. Each later "return 0" before nRes is raised
    // drops the row without any undoing.
    resourceDef* r = newResourceSlot(fname);
    if (r == nullptr)
        return -1;
    copyBoundedText(r->name, name, sizeof r->name);
    // These are the values of a row that gives only a name: a global Boolean without order or
    // interval.
    r->valueType = resValueBoolean;
    r->orderType = resOrderNone;
    r->flags = resFlagGlobal;
    r->interval = 0;
    if (const char* type = keys[rkType].val; given(type)) {
        // An unknown type word yields a negative code, which refuses the row.
        r->valueType = resourceTypeCode(type);
        if (r->valueType < 0) {
            confSectionLog_(LOG_ERR,
                            "%s: %s(%d): resource type <%s> for resource <%s> is not valid; ignoring resource <%s> in "
                            "section resource",
                            fname, file, line, type, name, name);
            return 0;
        }
    }
    const bool numeric = r->valueType == resValueNumeric;
    if (const char* interval = keys[rkInterval].val; given(interval)) {
        long v = 0;
        // "0", "-5" and "10s" are refused; "1" is the smallest interval taken.
        if (!wholeInt(interval, &v) || v < 1) {
            confSectionLog_(LOG_ERR,
                            "%s: %s(%d): INTERVAL <%s> for resource <%s> should be a integer greater than 0; ignoring "
                            "resource <%s> in section resource",
                            fname, file, line, interval, name, name);
            return 0;
        }
        r->interval = static_cast<int32_t>(v);
        // An interval makes a resource of any type dynamic, but only numeric ones are counted as
        // indices at the end.
        r->flags |= resFlagDynamic;
    }
    // INCREASING is required for a numeric resource and must be Y or N in either case. For other
    // types it is reported and ignored, and the row is still stored.
    if (const char* inc = keys[rkIncreasing].val; given(inc)) {
        if (numeric) {
            if (strcasecmp(inc, "N") == 0) {
                r->orderType = resOrderDecreasing;
            } else if (strcasecmp(inc, "Y") == 0) {
                r->orderType = resOrderIncreasing;
            } else {
                confSectionLog_(LOG_ERR,
                                "%s: %s(%d): INCREASING <%s> for resource <%s> is not valid; ignoring resource <%s> in "
                                "section resource",
                                fname, file, line, inc, name, name);
                return 0;
            }
        } else {
            confSectionLog_(LOG_ERR,
                            "%s: %s(%d): INCREASING <%s> is not used by the resource <%s> with type <%s>; ignoring "
                            "INCREASING",
                            fname, file, line, inc, name, r->valueType == resValueBoolean ? "BOOLEAN" : "STRING");
        }
    } else if (numeric) {
        confSectionLog_(LOG_ERR,
                        "%s: %s(%d): No INCREASING specified for a numeric resource <%s>; ignoring resource <%s> in "
                        "section resource",
                        fname, file, line, name, name);
        return 0;
    }
    // RELEASE is refused together with its row for a resource that is not numeric, unlike
    // INCREASING, which is merely ignored there.
    if (const char* rel = keys[rkRelease].val; given(rel)) {
        if (!numeric) {
            confSectionLog_(LOG_ERR,
                            "doresources:%s(%d): RELEASE cannot be defined for resource <%s> which isn't a numeric "
                            "resource; ignoring resource <%s> in section resource",
                            file, line, name, name);
            return 0;
        }
        if (strcasecmp(rel, "Y") == 0) {
            r->flags |= resFlagRelease;
        } else if (strcasecmp(rel, "N") != 0) {
            confSectionLog_(LOG_ERR,
                            "doresources:%s(%d): RELEASE defined for resource <%s> should be 'Y', 'y', 'N' or 'n' not "
                            "<%s>; ignoring resource <%s> in section resource",
                            file, line, name, rel, name);
            return 0;
        }
    } else if (numeric) {
        // A numeric row without RELEASE behaves as if it said Y; only an explicit N leaves the
        // flag clear.
        r->flags |= resFlagRelease;
    }
    // The flag is the negative of the column: N sets it, Y leaves it clear.
    if (const char* cons = keys[rkConsumable].val; given(cons)) {
        if (!numeric) {
            confSectionLog_(LOG_ERR,
                            "%s: %s(%d): CONSUMABLE cannot be defined for resource <%s>. CONSUMABLE must be a numeric "
                            "resource; ignoring resource <%s> in section Resource",
                            doresources, file, line, name, name);
            return 0;
        }
        if (strcasecmp(cons, "N") == 0) {
            r->flags |= resFlagNotConsumable;
        } else if (strcasecmp(cons, "Y") != 0) {
            confSectionLog_(LOG_ERR,
                            "%s: %s(%d): CONSUMABLE defined for resource <%s> should be 'Y', 'y', 'N' or 'n' not <%s>; "
                            "ignoring resource <%s> in section Resource",
                            doresources, file, line, name, cons, name);
            return 0;
        }
    } else if (!numeric || r->orderType == resOrderNone) {
        // Without CONSUMABLE, Boolean and String resources are marked here. A numeric row has
        // already received its order from INCREASING, so it stays consumable.
        r->flags |= resFlagNotConsumable;
    }
    if (const char* des = keys[rkDescription].val; des != nullptr)
        copyBoundedText(r->des, des, sizeof r->des);
    clusterConf* c = sharedClusterConf_();
    // A numeric resource with INTERVAL 30 raises both index counters; a String resource with the
    // same interval raises neither.
    if (numeric && r->interval > 0) {
        ++c->numIndx;
        ++c->numUsrIndx;
    }
    // This step makes the entry part of the table, so it comes after the last check that can
    // refuse the row.
    ++c->nRes;
    return 0;
}

// Passes `matched` back unchanged; on a mismatch it also logs the header text, so the
// administrator can see which keyword line was rejected.
int resourceHeader(sectionKey*, int matched, const char* file, int line, const char* header)
{
    if (!matched) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): keyword line format error for section resource, ignoring section",
                        "do_Resources", file, line);
        confSectionLog_(LOG_ERR, "do_Resources: %s", header);
    }
    return matched;
}

int indexHeader(sectionKey*, int matched, const char* file, int line, const char*)
{
    if (!matched)
        confSectionLog_(LOG_ERR, "%s: %s(%d): keyword line format error for section newindex; ignoring section",
                        "do_Index", file, line);
    return matched;
}

// The result of setIndex is dropped, so a refused index and a table that cannot grow both give 0
// here, while resourceRow reports the latter as -1.
int indexRow(sectionKey* keys, const char* file, int line)
{
    (void)setIndex(keys, file, line);
    return 0;
}

// Handles the form read by readHvalues and stores one index from it. Returns 0 when reading
// failed, otherwise 1, even if setIndex refused the index. The key values are freed on both paths,
// after setIndex has copied the texts it keeps.
int indexHorizontal(sectionKey* keys, char* firstLine, FILE* stream, const char* file, int* counter)
{
    if (readHvalues(keys, firstLine, stream, file, counter, 1, "newindex") < 0) {
        freeKeyValues(keys);
        return 0;
    }
    (void)setIndex(keys, file, *counter);
    freeKeyValues(keys);
    return 1;
}

// The last field is null, so this section offers no handler like the indexHorizontal of
// indexSection. The messages' three conversions fix the argument order: function name, file, line.
const columnSectionSpec resourceSection = {
    "do_Resources", "resource", "resource", "resource", "resource", "resource", 0, 1, 0, resourceHeader,
    "%s: %s(%d): values do not match keys for section resource, ignoring line", resourceRow, nullptr,
};
const columnSectionSpec indexSection = {
    "do_Index", "newindex", "newindex", "index", "newindex", nullptr, 1, 1, 1, indexHeader,
    "%s: %s(%d): values do not match keys for section newindex; ignoring line", indexRow, indexHorizontal,
};

}  // namespace

// Starts the table afresh and drops all entries added before; 0, or -1 without memory. Pointers
// into the old table become invalid.
int initResTable()
{
    clusterConf* c = sharedClusterConf_();
    std::free(c->resTable);
    c->resTable = nullptr;
    c->nRes = 0;
    // Pointer, count and capacity are reset together before the allocation. If that fails, they
    // agree on an empty table and newResourceSlot would start again at the first size.
    resCapacity = 0;
    c->resTable = static_cast<resourceDef*>(std::malloc(resTableFirstSize * sizeof(resourceDef)));
    if (c->resTable == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", "initResTable", "malloc");
        return -1;
    }
    resCapacity = resTableFirstSize;
    // The whole built-in array is copied at once, so resTableFirstSize must be at least
    // builtinResourceCount.
    std::memcpy(c->resTable, builtinResources, sizeof builtinResources);
    c->nRes = builtinResourceCount;
    // The index count is derived from the dynamic flag of the built-in rows, so a dynamic row
    // added to that array is counted without a change here.
    c->numIndx = 0;
    for (const resourceDef& r : builtinResources)
        if ((r.flags & resFlagDynamic) != 0)
            ++c->numIndx;
    c->numUsrIndx = 0;
    return 0;
}

int do_Resources(FILE* stream, int* counter, const char* fileName, int* includedFlag)
{
    // The rows must stay in the order of resKey, because resourceRow picks values by position. The
    // null row ends the array.
    sectionKey keys[] = {{"RESOURCENAME", nullptr, -1}, {"TYPE", nullptr, -1},       {"INTERVAL", nullptr, -1},
                         {"INCREASING", nullptr, -1},   {"RELEASE", nullptr, -1},    {"CONSUMABLE", nullptr, -1},
                         {"DESCRIPTION", nullptr, -1},  {nullptr, nullptr, -1}};
    return readColumnSection_(&resourceSection, keys, stream, counter, fileName, includedFlag);
}

int do_Index(FILE* stream, int* counter, const char* fileName, int* includedFlag)
{
    // Order is free here, since setIndex looks its columns up by keyword.
    sectionKey keys[] = {{"NAME", nullptr, -1}, {"INTERVAL", nullptr, -1}, {"INCREASING", nullptr, -1},
                         {"DESCRIPTION", nullptr, -1}, {nullptr, nullptr, -1}};
    return readColumnSection_(&indexSection, keys, stream, counter, fileName, includedFlag);
}

// Checks one newindex definition and stores it as a numeric dynamic resource, either in a new slot
// or over an existing dynamic entry. 0 when stored, -1 when refused or when the table cannot grow.
int setIndex(sectionKey* keys, const char* fileName, int line)
{
    static const char fname[] = "setIndex";
    // The name is printed with %s in the messages, which must not get a null pointer.
    const char* file = fileName != nullptr ? fileName : "";
    const int ni = findKeyword(keys, "NAME");
    const char* name = ni >= 0 ? keys[ni].val : nullptr;
    if (refuseNamelessRow_(fname, file, line, "NAME", name, "newindex"))
        return -1;
    if (std::strlen(name) >= confNameSize) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): Name %s is too long (maximum is %d chars); ignoring index", fname, file,
                        line, name, confNameSize - 1);
        return -1;
    }
    if (std::strpbrk(name, illegalNameChars) != nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring index %s", fname, file, line,
                        illegalNameChars, name);
        return -1;
    }
    clusterConf* c = sharedClusterConf_();
    resourceDef* r = nullptr;
    const int at = getResourceIndex(name);
    if (at >= 0) {
        // Only dynamic entries may be redefined. A Resource row with INTERVAL 30 can be overridden
        // by a newindex row of the same name; one without INTERVAL cannot.
        if ((c->resTable[at].flags & resFlagDynamic) == 0) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): Name %s is not a dynamic resource; ignored", fname, file, line, name);
            return -1;
        }
        confSectionLog_(LOG_ERR,
                        "%s: %s(%d): Name %s reserved or previously defined; overriding previous index definition",
                        fname, file, line, name);
        // The entry is rewritten in place, so its position in the table does not change.
        r = &c->resTable[at];
    } else {
        r = newResourceSlot(fname);
        if (r == nullptr)
            return -1;
    }
    const int ii = findKeyword(keys, "INTERVAL");
    const int ic = findKeyword(keys, "INCREASING");
    const int id = findKeyword(keys, "DESCRIPTION");
    const char* inc = ic >= 0 ? keys[ic].val : nullptr;
    r->interval = atoiClamped_(ii >= 0 ? keys[ii].val : nullptr);
    // Only "y" or "Y" means increasing; a missing or different value gives decreasing, without a
    // message.
    r->orderType = inc != nullptr && strcasecmp(inc, "y") == 0 ? resOrderIncreasing : resOrderDecreasing;
    // When overriding, a missing DESCRIPTION clears the earlier text.
    copyBoundedText(r->des, id >= 0 ? keys[id].val : nullptr, sizeof r->des);
    copyBoundedText(r->name, name, sizeof r->name);
    r->valueType = resValueNumeric;
    // Assigned rather than added, so an overridden entry loses flags such as resFlagRelease that
    // its Resource row had set.
    r->flags = resFlagDynamic | resFlagGlobal;
    // An overridden entry is already counted in nRes, so the counters move only for a new slot.
    if (at < 0) {
        ++c->nRes;
        ++c->numIndx;
        ++c->numUsrIndx;
    }
    return 0;
}

// Gives the value type for a TYPE word, ignoring case, so "numeric" and "NUMERIC" are the same.
// Null and unknown words give -1, which resourceRow turns into a refusal.
int resourceTypeCode(const char* word)
{
    if (word == nullptr)
        return -1;
    if (strcasecmp(word, "Boolean") == 0)
        return resValueBoolean;
    if (strcasecmp(word, "String") == 0)
        return resValueString;
    if (strcasecmp(word, "Numeric") == 0)
        return resValueNumeric;
    if (std::strcmp(word, "!") == 0)
        return resValueBang;
    return -1;
}

int zr_addBuiltInExtRes()
{
    static const char fname[] = "zr_addBuiltInExtRes";
    // The enabled column must reflect VAK_PREDEFINED_RESOURCES whether or not a
    // Resource row asked about a predefined resource before.
    enablePredefinedResources();
    clusterConf* c = sharedClusterConf_();
    for (const predefinedExtResource& p : predefinedExtResources) {
        if (!p.enabled)
            continue;
        // An entry already in the table wins over the predefined one. A newindex row can create
        // such an entry, because setIndex does not test for predefined names as resourceRow does.
        if (getResourceIndex(p.def.name) >= 0) {
            confSectionLog_(LOG_WARNING,
                            "%s: resource %s has defined in external resource, zqev will override predefined external "
                            "resource",
                            fname, p.def.name);
            continue;
        }
        resourceDef* r = newResourceSlot(fname);
        // A failed growth skips this resource only; the loop goes on and the function still
        // returns 1.
        if (r == nullptr)
            continue;
        *r = p.def;
        // The flags copied with the definition are replaced: every added entry is global, and
        // dynamic only if it is numeric with a positive interval. A String definition with an
        // interval therefore stays static, unlike in resourceRow.
        r->flags = resFlagGlobal;
        if (p.def.interval > 0 && p.def.valueType == resValueNumeric) {
            r->flags |= resFlagDynamic;
            ++c->numIndx;
            ++c->numUsrIndx;
        }
        // Raised after the entry is filled, so the next getResourceIndex call sees it and a
        // repeated name would be skipped.
        ++c->nRes;
    }
    return 1;
}
