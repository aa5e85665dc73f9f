// Resource map of the cluster file: the ResourceMap section, the host-list
// parsing with its "all ~host" form, and the predefined external resources'
// default locations.
#include "base/conf/resmap.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/conf/clustermodel.h"
#include "base/conf/confenv.h"
#include "base/conf/lexer.h"
#include "base/conf/sections.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/mbtext.h"
#include "base/util/numutil.h"
#include "base/util/strutil.h"
#include "naming/ns.h"
#include "nt/ntlib.h"
#include "nt/posix.h"

// ---- the map of the cluster file -------------------------------------------------------

namespace {

// Counts entries, not bytes. addHostResource raises it and freeResourceMaps_ sets it back to 0; if
// it stayed above 0 after the array was freed, the next addHostResource would write through a null
// array.
int32_t mapCapacity = 0;  // room of the record's entry array

// Longest value, in characters, that an instance may have before its '@'. addResourceMap ignores
// an instance with a longer one.
constexpr size_t locationValueMax = 255;

// The comparison is exact, including case. Only these two names can get the range check in
// addResourceMap.
bool isSetProcsName(const char* name)
{
    return std::strcmp(name, "setnprocs") == 0 || std::strcmp(name, "setncores") == 0;
}

}  // namespace

// With a count of 0 or less nothing is freed, not even the array. A caller that holds an allocated
// array without entries must free it itself, as parseHostList does.
void freeStringArray(char** array, int count)
{
    if (array == nullptr || count <= 0)
        return;
    for (int i = 0; i < count; ++i)
        std::free(array[i]);
    std::free(array);
}

// Frees from the inside out, because values and host names are reached through the arrays that
// hold them. Clearing the pointer and the count afterwards makes a second call harmless and leaves
// the record ready for new entries.
void freeResourceMaps_(clusterFileConf* record)
{
    if (record == nullptr)
        return;
    for (int i = 0; i < record->nResourceMaps; ++i) {
        resourceMapEntry& e = record->resourceMaps[i];
        std::free(e.resourceName);
        for (int j = 0; j < e.nInstances; ++j) {
            std::free(e.instances[j].value);
            freeStringArray(e.instances[j].hostNames, e.instances[j].nHostNames);
        }
        std::free(e.instances);
    }
    std::free(record->resourceMaps);
    record->resourceMaps = nullptr;
    record->nResourceMaps = 0;
    mapCapacity = 0;
}

// Checks the section's opening, then its key line, and then hands each value line to
// checkAndAddResourceMap until the section ends. A premature end of file still returns 0, and the
// resources read so far stay in the record. -1 stands for a bad opening, the keyword=value layout,
// a bad key line or lack of memory.
int doResourceMap(FILE* fp, const char* path, int* lineNum)
{
    static const char fname[] = "doResourceMap";
    static const char section[] = "resourceMap";
    int dummy = 0;
    // The local counter stands in for a null argument, so the code below can dereference lineNum
    // without testing it.
    if (lineNum == nullptr)
        lineNum = &dummy;
    const char* file = path != nullptr ? path : "";
    char* line = getNextLineC_(fp, lineNum, 1);
    if (sectionBegin_(fname, line, file, lineNum, section, section, "Empty resourceMap, no keywords or resources defined.") <= 0)
        return -1;
    // An equals sign on the first line marks the horizontal keyword=value layout, which this
    // section does not take; only columns under a key line are read.
    if (std::strchr(line, '=') != nullptr) {
        logHorizontalRefused_(fname, file, *lineNum, "resource");
        return -1;
    }
    // One table serves all value lines. checkAndAddResourceMap frees the values on each of its
    // return paths, so nothing is carried over to the next line.
    sectionKey keys[] = {{"RESOURCENAME", nullptr, -1}, {"LOCATION", nullptr, -1}, {nullptr, nullptr, -1}};
    if (!matchKeyLine(keys, line, 1)) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): keyword line format error for section resource, ignoring section",
                        fname, file, *lineNum);
        (void)doSkipSection(fp, lineNum, file, section);
        return -1;
    }
    for (;;) {
        line = getNextLineC_(fp, lineNum, 1);
        if (line == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, file, *lineNum, section);
            return 0;
        }
        if (isSectionEnd(line, file, lineNum, section))
            return 0;
        // A line with the wrong columns costs only that line; reading goes on with the next one.
        if (readColumnValues(keys, line) < 0) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): values do not match keys for resourceMap section, ignoring line",
                            fname, file, *lineNum);
            continue;
        }
        // A refused line returns 1 and the loop continues. Only -1, which means no memory for the
        // host table, gives up the section.
        if (checkAndAddResourceMap(keys, file, lineNum) < 0)
            return -1;
    }
}

// Takes one line of the section through its checks, expands an "all ~host" location, stores it
// with addResourceMap and marks the resource as shared. Returns 0 when stored, 1 when the line was
// refused, and -1 when the host table could not be allocated.
int checkAndAddResourceMap(sectionKey* keys, const char* path, int* lineNum)
{
    static const char fname[] = "checkAndAddResourceMap()";
    const char* file = path != nullptr ? path : "";
    const int line = lineNum != nullptr ? *lineNum : 0;
    const int ni = findKeyword(keys, "RESOURCENAME");
    const int li = findKeyword(keys, "LOCATION");
    if (ni < 0 || li < 0) {
        freeKeyValues(keys);
        return 1;
    }
    // name points into the key values, so a message that prints it must be logged before refuse()
    // or freeKeyValues releases them.
    const char* name = keys[ni].val != nullptr ? keys[ni].val : "";
    auto refuse = [keys]() {
        freeKeyValues(keys);
        return 1;
    };
    // Predefined external resources get their location from zr_addBuiltInExtResourceMap, so a line
    // for one of them is refused here before the resource table is consulted.
    if (isPredefinedExtResource(name)) {
        confSectionLog_(LOG_WARNING,
                        "%s: %s(%d): Resource <%s> is already specified as a predefined external resource in zor.conf "
                        "or vak.conf with the parameter VAK_PREDEFINED_RESOURCES; ignoring resource <%s> as a shared "
                        "resource",
                        fname, file, line, name, name);
        return refuse();
    }
    const int r = getResourceIndex(name);
    if (r < 0) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): Resource name <%s> is  not defined; ignoring line", fname, file, line,
                        name);
        return refuse();
    }
    resourceDef* def = &sharedClusterConf_()->resTable[r];
    // A built-in resource is accepted only if it also carries the redefinable flag.
    if ((def->flags & resFlagBuiltin) != 0 && (def->flags & resFlagRedefinable) == 0) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): Built-in resource %s can't be redefined as shared resource here. Ignoring line",
                        fname, file, line, name);
        return refuse();
    }
    if (keys[li].val == nullptr || keys[li].val[0] == '\0') {
        confSectionLog_(LOG_ERR, "%s: %s(%d): No LOCATION specified for resource <%s>; ignoring the line", fname,
                        file, line, name);
        return refuse();
    }
    // Both parts must be present for the expansion: a location with "all " but without '~' goes on
    // to addResourceMap unchanged.
    if (std::strstr(keys[li].val, "all ") != nullptr && mbStrchr_(keys[li].val, '~') != nullptr) {
        clusterFileConf* f = clusterFileRecord_();
        const int n = f != nullptr ? f->nHosts : 0;
        // The extra slot holds the null that ends the table, since expandAllExcept walks it
        // without a count. Without a cluster record n is 0 and the table holds just that null.
        auto** list = static_cast<char**>(std::malloc((static_cast<size_t>(n) + 1) * sizeof(char*)));
        if (list == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", "doresourcemap", "malloc");
            freeKeyValues(keys);
            return -1;
        }
        // The names are borrowed from the host records, so later only the table itself is freed.
        for (int i = 0; i < n; ++i)
            list[i] = f->hostInfos[i].hostName;
        list[n] = nullptr;
        // On success the key's value pointer is replaced by the rewritten text, so freeKeyValues
        // later releases the new string and not the old one.
        const int kept = convertNegNotation_(&keys[li].val, list, nullptr, nullptr);
        std::free(list);
        // When no host is left, the rewritten list is "[]". addResourceMap finds no word in it and
        // ignores that instance.
        if (kept == 0)
            confSectionLog_(LOG_WARNING, "%s: %s(%d): convertNegNotation_: all the hosts are to be excluded %s !",
                            fname, file, line, keys[li].val);
        else if (kept < 0)
            confSectionLog_(LOG_ERR, "%s: %s(%d): convertNegNotation_: Wrong syntax '%s'", fname, file, line,
                            keys[li].val);
    }
    if (addResourceMap(name, keys[li].val, file, line) < 0) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): addResourceMap() failed for resource <%s>; ignoring line", fname, file,
                        line, name);
        return refuse();
    }
    // The resource changes from global to shared only after addResourceMap has succeeded; a
    // refused line leaves the flags as they were.
    def->flags = (def->flags & ~resFlagGlobal) | resFlagShared;
    freeKeyValues(keys);
    return 0;
}

// Splits a location into value@[hosts] instances and stores them under one map entry. For "4@[hA
// hB] 2@[hC]" the first round stores value "4" with two hosts and creates the entry; the second
// adds value "2" with one host to it. The text is modified on the way, so location must be
// writable.
int addResourceMap(const char* name, char* location, const char* path, int line)
{
    static const char fname[] = "addResourceMap";
    const char* file = path != nullptr ? path : "";
    if (name == nullptr || location == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): Resource name <%s> location <%s>", fname, file, line,
                        name != nullptr ? name : "NULL", location != nullptr ? location : "NULL");
        return -1;
    }
    // A lone "!" has no brackets to parse. It is stored as one instance with the host name "!" and
    // an empty value; local arrays are enough because addHostInstance copies the strings.
    if (std::strcmp(location, "!") == 0) {
        char bang[] = "!";
        char* hosts[] = {bang};
        if (addHostResource(name, 1, hosts, "", file, line) == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s>", fname, file, line,
                            "addResource", "!");
            return -1;
        }
        return 0;
    }
    const int r = getResourceIndex(name);
    if (r < 0) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): Resource name <%s> is  not defined; ignoring line", fname, file, line,
                        name);
        return -1;
    }
    const bool dynamic = (sharedClusterConf_()->resTable[r].flags & resFlagDynamic) != 0;
    int opens = 0, closes = 0;
    for (const char* p = location; *p != '\0'; ++p) {
        opens += *p == '[';
        closes += *p == ']';
    }
    // Compares only the totals, before anything is stored. "4@[hA" counts 1 against 0, and the
    // whole location is refused.
    if (opens != closes) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): number of '[' is not match that of ']' in <%s> for resource <%s>; ignoring",
                        fname, file, line, location, name);
        return -1;
    }
    const bool rangeCheck = predefinedProcsRangeCheck_() != 0 && isSetProcsName(name);
    int entry = -1;  // index of the entry in the record, once made
    char** hosts = nullptr;
    int nHosts = 0;
    char* p = location;
    while (*p != '\0') {
        // Frees the host list of the round before, so the continue statements below need no
        // cleanup of their own. The list of the last round is freed after the loop.
        freeStringArray(hosts, nHosts);
        hosts = nullptr;
        nHosts = 0;
        std::string value;
        while (*p == ' ')
            ++p;
        if (*p == '\0')
            break;
        char* instance = p;
        bool lacksAt = false;
        bool valueTooLong = false;
        if (*p != '[') {
            char* end = p;
            // The value ends at '[', '@' or a blank. In "4@[hA]" it is "4", and p then steps over
            // the '@' to the bracket.
            while (*end != '\0' && *end != '[' && *end != '@' && *end != ' ')
                ++end;
            if (end > p) {
                // An overlong value is cut to the limit but only flagged here. The instance is
                // refused further down, once its closing bracket has been found and p can move
                // past it.
                valueTooLong = static_cast<size_t>(end - p) > locationValueMax;
                value.assign(p, valueTooLong ? locationValueMax : static_cast<size_t>(end - p));
                p = end;
                if (*p == ' ')
                    ++p;
                if (*p == '@') {
                    ++p;
                } else {
                    // The host list of an instance without its '@' is kept, so
                    // that the instance is reported as what it is.
                    lacksAt = true;
                    if (*p != '[' && *p != '\0')
                        ++p;
                }
            }
        }
        if (*p == ' ')
            ++p;
        // One stray character is reported and skipped. If no '[' follows it, directly or after one
        // blank, the instance is given up.
        if (*p != '[' && *p != '\0') {
            confSectionLog_(LOG_ERR, "%s: %s(%d): Bad character <%c> in instance; ignoring", fname, file, line, *p);
            ++p;
        }
        if (*p == ' ')
            ++p;
        if (*p != '[') {
            confSectionLog_(LOG_ERR, "%s: %s(%d): No <[>  for instance in <%s>; ignoring", fname, file, line, location);
            // Parsing resumes after the next ']'. Without one there is nowhere to resume and the
            // call fails, but instances stored before this point stay in the record.
            char* close = std::strchr(p, ']');
            if (close == nullptr) {
                freeStringArray(hosts, nHosts);
                return -1;
            }
            p = close + 1;
            continue;
        }
        char* close = std::strchr(p, ']');
        if (close == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): Bad format for instance <%s>; ignoring the instance", fname, file,
                            line, instance);
            return -1;
        }
        *close = '\0';
        // The closing bracket has become a terminator, so hostList ends there and messages that
        // print instance stop there too; that is why some of them append "]" as a separate
        // argument.
        const char* hostList = p + 1;
        p = close + 1;
        // The refusals from here on come after p has moved past the bracket, so each continue
        // lands on the next instance.
        if (lacksAt) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): Bad format for instance <%s>; ignoringthe instance", fname, file,
                            line, instance);
            continue;
        }
        if (valueTooLong) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): Bad format for instance <%s>; ignoring the instance", fname, file,
                            line, instance);
            continue;
        }
        // A static resource needs a value in each instance, so "[hA]" alone is refused for it. For
        // a dynamic resource it is the other way round: a given value is dropped with a message
        // and the instance is kept.
        if (value.empty() && !dynamic) {
            confSectionLog_(LOG_ERR,
                            "%s: %s(%d): Value must be defined for static resource; ignoring resource <%s>, instance "
                            "<%s%s>",
                            fname, file, line, name, instance, "]");
            continue;
        }
        if (!value.empty() && dynamic) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): Value <%s> ignored for dynamic resource <%s>, instance <%s%s>", fname,
                            file, line, value.c_str(), name, instance, "]");
            value.clear();
        }
        // The limits 257 and 0 are excluded, so "1" and "256" pass while "0" and "257" give
        // INT_MAX and the instance is ignored.
        if (rangeCheck && getIntInRange_(value.c_str(), 257, 0) == INT_MAX) {
            confSectionLog_(LOG_ERR, "%s: %s(%d):The value of %s <%s> is outside the allowed range [1, 256], ignoring.",
                            fname, file, line, name, value.c_str());
            continue;
        }
        nHosts = parseHostList(hostList, file, line, &hosts);
        // parseHostList reports failure as -1; resetting both variables keeps the cleanup at the
        // top of the loop from using them.
        if (nHosts < 1) {
            nHosts = 0;
            hosts = nullptr;
            confSectionLog_(LOG_ERR, "%s: %s(%d): %s(%s) failed; ignoring the instance <%s%s>", fname, file, line,
                            "parseHostList", hostList, instance, "]");
            continue;
        }
        // The first instance that can be stored creates the entry, and later ones are added to it.
        // If the creation fails, entry stays -1 and the next instance tries to create it again.
        if (entry < 0) {
            if (addHostResource(name, nHosts, hosts, value.c_str(), file, line) == nullptr)
                confSectionLog_(LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s%s>", fname, file, line,
                                "addResource", instance, "]");
            else
                entry = clusterFileRecord_()->nResourceMaps - 1;
        } else if (addHostInstance(&clusterFileRecord_()->resourceMaps[entry], nHosts, hosts, value.c_str()) < 0) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s%s>", fname, file, line,
                            "addHostInstance", instance, "]");
        }
    }
    freeStringArray(hosts, nHosts);
    // 0 means that the text was parsed to its end. Instances ignored on the way are only logged
    // and do not change the result.
    return 0;
}

// Collects the words first, so the array can be allocated at its exact size. On success the caller
// owns the array and its strings. An empty list counts as a failure: the result is -1 and *hosts
// stays null.
int parseHostList(const char* hostList, const char* path, int line, char*** hosts)
{
    static const char fname[] = "parseHostList";
    (void)path;
    (void)line;
    if (hosts == nullptr)
        return -1;
    *hosts = nullptr;
    std::vector<std::string> words;
    try {
        // The words are cut from a private copy, so the caller's text is not touched.
        std::string text = hostList != nullptr ? hostList : "";
        char* cursor = text.data();
        for (char* w = getNextWord_(&cursor); w != nullptr; w = getNextWord_(&cursor))
            words.emplace_back(w);
    } catch (const std::bad_alloc&) {
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return -1;
    }
    if (words.empty())
        return -1;
    auto** out = static_cast<char**>(std::calloc(words.size(), sizeof(char*)));
    if (out == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return -1;
    }
    const int n = static_cast<int>(words.size());
    for (int i = 0; i < n; ++i) {
        out[i] = putstr_(words[static_cast<size_t>(i)].c_str());
        if (out[i] == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            freeStringArray(out, i);
            // freeStringArray does nothing for a count of 0, so when the very first copy fails the
            // array has to be freed here.
            if (i == 0)
                std::free(out);
            return -1;
        }
    }
    *hosts = out;
    return n;
}

// Appends a new entry with its first instance to the cluster record. The returned pointer is good
// only until a later call enlarges the array, which can move the entries.
resourceMapEntry* addHostResource(const char* name, int nHosts, char** hosts, const char* value, const char* path,
                                  int line)
{
    static const char fname[] = "addHostResource";
    (void)path;
    (void)line;
    if (name == nullptr || hosts == nullptr)
        return nullptr;
    clusterFileConf* f = clusterFileRecord_();
    if (f == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "myrealloc");
        return nullptr;
    }
    if (f->nResourceMaps >= mapCapacity) {
        // The room starts at 8 entries and doubles: 8, 16, 32. Near the top it is capped at
        // INT32_MAX so the doubling cannot overflow; a full array at that size makes the call
        // fail.
        const int32_t want = mapCapacity > 0 ? (mapCapacity > INT32_MAX / 2 ? INT32_MAX : mapCapacity * 2) : 8;
        void* grown = want > f->nResourceMaps
                          ? myrealloc(f->resourceMaps, static_cast<size_t>(want) * sizeof(resourceMapEntry))
                          : nullptr;
        if (grown == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "myrealloc");
            return nullptr;
        }
        f->resourceMaps = static_cast<resourceMapEntry*>(grown);
        mapCapacity = want;
    }
    // The slot lies just past the counted entries and is counted only at the end, so a failure in
    // between leaves the visible part of the record unchanged.
    resourceMapEntry* e = &f->resourceMaps[f->nResourceMaps];
    e->resourceName = putstr_(name);
    if (e->resourceName == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return nullptr;
    }
    e->nInstances = 0;
    e->instances = nullptr;
    if (addHostInstance(e, nHosts, hosts, value) < 0) {
        std::free(e->resourceName);
        // addHostInstance may have allocated the instance array before it failed, so that is
        // released together with the name.
        std::free(e->instances);
        e->resourceName = nullptr;
        e->instances = nullptr;
        return nullptr;
    }
    ++f->nResourceMaps;
    return e;
}

// Adds one instance to an entry. Value and host names are copied, so the caller keeps ownership of
// its own strings and may free them afterwards.
int addHostInstance(resourceMapEntry* entry, int nHosts, char** hosts, const char* value)
{
    static const char fname[] = "addHostInstance";
    if (entry == nullptr || nHosts < 1 || hosts == nullptr)
        return -1;
    // Grows the array by one slot. If a later step fails, the larger array stays with the entry
    // but nInstances is unchanged, so the new slot is not read and the next call uses it.
    void* grown = myrealloc(entry->instances, (static_cast<size_t>(entry->nInstances) + 1) * sizeof(resourceMapInstance));
    if (grown == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "myrealloc");
        return -1;
    }
    entry->instances = static_cast<resourceMapInstance*>(grown);
    char* valueCopy = putstr_(value);
    if (valueCopy == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "putstr_");
        return -1;
    }
    const size_t bytes = static_cast<size_t>(nHosts) * sizeof(char*);
    auto** names = static_cast<char**>(std::malloc(bytes));
    if (names == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", static_cast<int>(bytes));
        std::free(valueCopy);
        return -1;
    }
    for (int i = 0; i < nHosts; ++i) {
        names[i] = putstr_(hosts[i]);
        if (names[i] == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            for (int j = 0; j < i; ++j)
                std::free(names[j]);
            std::free(names);
            std::free(valueCopy);
            return -1;
        }
    }
    // The slot is filled only after all copies have succeeded, and the count is raised last, so a
    // half-built instance does not become visible.
    resourceMapInstance& inst = entry->instances[entry->nInstances];
    inst.value = valueCopy;
    inst.nHostNames = nHosts;
    inst.hostNames = names;
    ++entry->nInstances;
    return 0;
}

// Rewrites the "all ~host" list of a location into the hosts that remain, and returns how many
// there are. With the hosts hA, hB and hC, "3@[all ~hB]" becomes "3@[hA hC]" and the result is 2.
// On a negative result *location is left as it was. The text must be heap-allocated, because it is
// freed on success.
int convertNegNotation_(char** location, char** hostNames, char*** excluded, int* nExcluded)
{
    static const char fname[] = "convertNegNotation_";
    if (location == nullptr || *location == nullptr)
        return -1;
    try {
        std::string copy = *location;
        size_t all = copy.find("all ");
        if (all == std::string::npos)
            return -1;
        // Walks back from "all " to the nearest '['. The loop stops with open one past the
        // bracket, so the decrement below puts it on the bracket itself.
        size_t open = all;
        while (open > 0 && copy[open - 1] != '[')
            --open;
        if (open == 0)
            return -1;  // no '[' before "all ": not a host list
        --open;
        // More than one character between the bracket and "all " is removed: "[  all ~hB]" becomes
        // "[all ~hB]". A single blank is left alone.
        if (all - open - 1 > 1) {
            copy.erase(open + 1, all - open - 1);
            all = open + 1;
        }
        const size_t close = copy.find(']', open);
        if (close == std::string::npos)
            return -1;
        if ((zrDebugClass & LC_EXEC) != 0)
            confSectionLog_(LOG_DEBUG, "convertNegNotation_: the original string is '%s'", copy.c_str());
        std::string group = copy.substr(open, close - open + 1);
        char* cursor = group.data();
        const char* words = getNextEnclosedValue_(&cursor, '[', ']');
        if (words == nullptr)
            return -1;
        char* expanded = nullptr;
        // A refusal is passed on before *location is touched.
        const int kept = expandAllExcept(words, &expanded, hostNames, excluded, nExcluded);
        if (kept < 0)
            return kept;
        std::string rebuilt = copy.substr(0, open) + "[" + expanded + copy.substr(close);
        std::free(expanded);
        // The new text is allocated before the old one is freed, so running out of memory here
        // still leaves the caller a valid location.
        char* out = putstr_(rebuilt.c_str());
        if (out == nullptr)
            throw std::bad_alloc();
        std::free(*location);
        *location = out;
        return kept;
    } catch (const std::bad_alloc&) {
        zrerrno = ZRE_NO_MEM;
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return -1;
    }
}

// Gathers the names marked with '~', then joins the hosts of the null-terminated table that match
// none of them. "all ~hB" over hA, hB and hC gives "hA hC" and returns 2. The first word must be
// exactly "all". The caller frees *result and, if it asked for them, the excluded names.
int expandAllExcept(const char* words, char** result, char** hostNames, char*** excluded, int* nExcluded)
{
    if (result != nullptr)
        *result = nullptr;
    if (words == nullptr || result == nullptr)
        return -1;
    try {
        std::vector<std::string> w;
        std::string text = words;
        char* cursor = text.data();
        for (char* word = getNextWord_(&cursor); word != nullptr; word = getNextWord_(&cursor))
            w.emplace_back(word);
        if (w.empty() || w[0] != "all")
            return -1;
        std::vector<std::string> out;
        for (size_t i = 1; i < w.size(); ++i) {
            // Words after "all" that do not begin with '~' have no effect on the result.
            if (w[i][0] != '~')
                continue;
            // A bare '~', or one not followed by a letter or digit, refuses the whole list. The
            // cast is needed because isalnum is undefined for negative char values.
            if (w[i].size() < 2 || std::isalnum(static_cast<unsigned char>(w[i][1])) == 0)
                return -1;
            out.push_back(w[i].substr(1));
        }
        std::string joined;
        int kept = 0;
        for (char** h = hostNames; h != nullptr && *h != nullptr; ++h) {
            bool drop = false;
            // Once one name has matched, the || skips the remaining comparisons. An excluded name
            // that matches no host simply removes nothing.
            for (const std::string& e : out)
                drop = drop || sameHostName_(*h, e.c_str());
            if (drop)
                continue;
            if (!joined.empty())
                joined.push_back(' ');
            joined += *h;
            ++kept;
        }
        // If no host is kept this is an empty string and not null, so the caller can still build
        // "[]" from it. *result is set only at the end, so it stays null on failure.
        char* text2 = putstr_(joined.c_str());
        if (text2 == nullptr)
            throw std::bad_alloc();
        if (excluded != nullptr) {
            // The additional zeroed slot ends the array with a null pointer, so it can be walked
            // without the count.
            auto** names = static_cast<char**>(std::calloc(out.size() + 1, sizeof(char*)));
            if (names == nullptr) {
                std::free(text2);
                throw std::bad_alloc();
            }
            for (size_t i = 0; i < out.size(); ++i) {
                names[i] = putstr_(out[i].c_str());
                if (names[i] == nullptr) {
                    freeStringArray(names, static_cast<int>(i));
                    std::free(text2);
                    throw std::bad_alloc();
                }
            }
            *excluded = names;
            if (nExcluded != nullptr)
                *nExcluded = static_cast<int>(out.size());
        } else if (nExcluded != nullptr) {
            *nExcluded = static_cast<int>(out.size());
        }
        *result = text2;
        return kept;
    } catch (const std::bad_alloc&) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
}

// Maps each enabled predefined resource that has a location, in the same way as a line of the
// cluster file: through addResourceMap and then the change from global to shared. The resource
// must already be in the resource table; one that is not is logged and skipped.
void zr_addBuiltInExtResourceMap()
{
    static const char fname[] = "zr_addBuiltInExtResourceMap";
    for (const predefinedExtResource& p : predefinedExtResources) {
        if (!p.enabled || p.location == nullptr)
            continue;
        const int r = getResourceIndex(p.def.name);
        if (r < 0) {
            confSectionLog_(LOG_WARNING, "%s: no built-in resource <%s> defined in resource list", fname, p.def.name);
            continue;
        }
        // addResourceMap writes terminators into the text it parses, so it gets a copy and the
        // predefined table keeps its location intact.
        std::string location = p.location;
        // Besides the timing level, this requires a positive tick rate, because the CPU times
        // below are divided by it.
        const bool timed = zrTimingLevel > 1 && ntClockTicks > 0;
        zr::timeval t0{}, t1{};
        zr::tms c0{}, c1{};
        if (timed) {
            zr::gettimeofday(&t0, nullptr);
            zr::times(&c0);
        }
        const int rc = addResourceMap(p.def.name, location.data(), "built-in", 0);
        if (timed) {
            zr::gettimeofday(&t1, nullptr);
            zr::times(&c1);
            // The microsecond difference may be negative and corrects the seconds: from 10 s
            // 900000 us to 11 s 100000 us is 1000 - 800 = 200 ms.
            const double real = (static_cast<double>(t1.tv_sec) - t0.tv_sec) * 1000.0 +
                                (static_cast<double>(t1.tv_usec) - t0.tv_usec) / 1000.0;
            // Converts clock ticks to milliseconds: 3 ticks at 100 per second are 30 ms.
            const double user = (static_cast<double>(c1.tms_utime) - c0.tms_utime) * 1000.0 / ntClockTicks;
            const double sys = (static_cast<double>(c1.tms_stime) - c0.tms_stime) * 1000.0 / ntClockTicks;
            confSectionLog_(LOG_INFO, "L%d %s rtime %.2f ms, utime %.2f ms, stime %.2f ms", 1, "addResourceMap", real,
                            user, sys);
        }
        // A failure ends the loop, so the resources after this one get no map entry, whereas an
        // undefined name above skips just that resource.
        if (rc < 0) {
            confSectionLog_(LOG_WARNING, "%s: addResourceMap() failed for built-in resource <%s>", fname, p.def.name);
            return;
        }
        resourceDef* def = &sharedClusterConf_()->resTable[r];
        def->flags = (def->flags & ~resFlagGlobal) | resFlagShared;
    }
}
