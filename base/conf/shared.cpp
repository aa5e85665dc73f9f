// Shared-definitions reader: the file loop with its #include handling, the
// HostType, HostModel and Cluster sections, and the process-wide result (the
// shared definitions it points at are the cluster model's).
#include "base/conf/shared.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/conf/clustermodel.h"
#include "base/conf/confenv.h"
#include "base/conf/lexer.h"
#include "base/conf/resources.h"
#include "base/conf/sections.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/strutil.h"

namespace {

// Holds the one record that zr_readshared returns and later calls refill. sharedRecord makes it
// and freeClusterLists empties its lists. Host types and models do not go here but into the
// definitions behind conf, while clusterRow appends cluster names and server lists straight to
// this record. That row handler gets no context argument and does not test the pointer, so
// sharedRecord must have succeeded before a Cluster section is read.
sharedConf* sharedResult = nullptr;

// Points at four ints owned by the caller. The readers only set them to 1 and do not clear them,
// so a section found in an included file counts for the main file too, and a later bad section
// does not undo an earlier good one.
struct seenFlags {
    int* model;
    int* resource;
    int* cluster;
    int* type;
};

// The process-wide result, made on first use; null after a message when memory is short.
sharedConf* sharedRecord(const char* fname)
{
    // calloc matters here: a new record starts with numCls 0 and null lists, which
    // freeClusterLists and clusterRow rely on.
    if (sharedResult == nullptr) {
        sharedResult = static_cast<sharedConf*>(std::calloc(1, sizeof(sharedConf)));
        if (sharedResult == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            zrerrno = ZRE_NO_MEM;
            return nullptr;
        }
    }
    // Set on every call, not just when the record is made, so conf points at the current
    // definitions.
    sharedResult->conf = sharedClusterConf_();
    return sharedResult;
}

// Empties the cluster lists but keeps the record, so pointers to the record from an earlier read
// stay valid while the strings they reached through it do not.
void freeClusterLists(sharedConf* s)
{
    // Both arrays have numCls filled slots, because clusterRow raises the count only after it has
    // stored a name and its servers.
    for (int i = 0; i < s->numCls; ++i) {
        std::free(s->clusterNames[i]);
        std::free(s->servers[i]);
    }
    std::free(s->clusterNames);
    std::free(s->servers);
    s->clusterNames = nullptr;
    s->servers = nullptr;
    s->numCls = 0;
}

// Reads the sections of an open file: the main file (included 0) or an
// included one (included 1, its #include lines refused by the Begin finder).
void readSections(FILE* fp, const char* fname, const char* path, int* counter, int included, seenFlags seen)
{
    int sectionSeen = 0;
    // The Begin finder and the section readers take this flag by pointer, so they get a local
    // copy.
    int includedFlag = included;
    int rejected = 0;
    for (char* begin = getBeginLineFilterInclude(fp, counter, &sectionSeen, path, &includedFlag, &rejected);
         begin != nullptr; begin = getBeginLineFilterInclude(fp, counter, &sectionSeen, path, &includedFlag, &rejected)) {
        char* cursor = begin;
        char* word = getNextWord_(&cursor);
        // A Begin without a name still has a body; it is skipped up to its end so that the search
        // for the next Begin starts after it.
        if (word == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): Section name expected after Begin; ignoring section", fname, path,
                            *counter);
            (void)doSkipSection(fp, counter, path, "unknown");
            continue;
        }
        // Copied, so that the name stays usable in messages and in doSkipSection whatever buffer
        // the word came from.
        const std::string name = word;
        const char* n = name.c_str();
        if (strcasecmp(n, "host") == 0) {
            confSectionLog_(LOG_INFO, "%s: %s(%d): section %s no longer needed in this version, ignored", fname, path,
                            *counter, n);
        } else if (strcasecmp(n, "hosttype") == 0) {
            // The flag is set only when the reader reports success. A section refused for its
            // keyword line therefore still shows up as missing at the end of zr_readshared, unless
            // another one of its kind was read.
            if (do_HostTypes(fp, counter, path, &includedFlag))
                *seen.type = 1;
        } else if (strcasecmp(n, "hostmodel") == 0) {
            if (do_HostModels(fp, counter, path, &includedFlag))
                *seen.model = 1;
        } else if (strcasecmp(n, "resource") == 0) {
            if (do_Resources(fp, counter, path, &includedFlag))
                *seen.resource = 1;
        } else if (strcasecmp(n, "cluster") == 0) {
            if (do_Clusters(fp, counter, path, &includedFlag))
                *seen.cluster = 1;
        } else if (strcasecmp(n, "newindex") == 0) {
            (void)do_Index(fp, counter, path, &includedFlag);
        } else if (!included && strcasecmp(n, "#include") == 0) {
            // The cursor already stands behind the word #include, so do_Include gets just the file
            // name part. The flags go along so that sections of the included file count as seen.
            do_Include(fp, counter, path, cursor, seen.model, seen.resource, seen.cluster, seen.type);
        } else {
            // An unknown section costs only itself: its body is skipped and the loop goes on with
            // the next Begin.
            confSectionLog_(LOG_ERR, "%s: %s(%d): Invalid section name %s; ignoring section", fname, path, *counter,
                            n);
            (void)doSkipSection(fp, counter, path, n);
        }
    }
}

// ---- rows -----------------------------------------------------------------------------

int hostTypeRow(sectionKey* keys, const char* file, int line)
{
    static const char fname[] = "do_HostTypes";
    // The index follows the key table in do_HostTypes; a change of order there must be made here
    // as well.
    const char* name = keys[0].val;
    if (refuseNamelessRow_(fname, file, line, "TYPENAME", name, "HostType") ||
        refuseLongName_(fname, file, line, "Host type name", name, "HostType", confNameSize))
        return 0;
    // One forbidden character anywhere in the name drops the row.
    if (std::strpbrk(name, illegalNameChars) != nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring type %s", fname, file, line,
                        illegalNameChars, name);
        return 0;
    }
    (void)addHostType(name, file, line);
    // Returns 0 for a refused row as for a stored one, so one bad name does not count as a failure
    // of the section. The row handlers keep -1 for lack of memory, as in clusterRow.
    return 0;
}

// A CPU factor: the whole value a finite float above 0.
bool parseCpuFactor(const char* text, float* out)
{
    // A missing or empty column is no factor; there is no default value.
    if (text == nullptr || text[0] == '\0')
        return false;
    char* end = nullptr;
    // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
    // make a good number fail.
    errno = 0;
    const float f = std::strtof(text, &end);
    // With "2.5" the end pointer reaches the terminator and the value passes. "2.5x" stops at the
    // x, "abc" does not move at all, "1e99" gives ERANGE, and "inf" or "nan" parse without an
    // error but are not finite. "0" and "-1" fail the last test.
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(f) || !(f > 0.0f))
        return false;
    *out = f;
    return true;
}

// Turns one row into one table entry for each architecture word, all with the same model name and
// factor. A row with model M, factor 2.5 and the words "a1 a2" gives (M, a1, 2.5) and (M, a2,
// 2.5). The checks in this method run before anything is stored, so a row it refuses leaves no
// entries behind; addHostModel may still refuse single architectures as duplicates.
int hostModelRow(sectionKey* keys, const char* file, int line)
{
    static const char fname[] = "do_HostModels";
    const char* name = keys[0].val;
    // Indexes 1 and 2 are CPUFACTOR and ARCHITECTURE in the key table of do_HostModels.
    const char* factorText = keys[1].val;
    const char* arch = keys[2].val;
    if (refuseNamelessRow_(fname, file, line, "MODELNAME", name, "HostModel"))
        return 0;
    float factor = 0.0f;
    if (!parseCpuFactor(factorText, &factor)) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): Bad cpuFactor for host model %s, ignoring line", fname, file, line,
                        name);
        return 0;
    }
    if (refuseLongName_(fname, file, line, "Host model name", name, "HostModel", confNameSize))
        return 0;
    // The words are collected first, so a last word that is too long refuses the row before the
    // earlier ones have reached the table.
    std::vector<std::string> archs;
    // A missing column becomes an empty string, which yields no words and leads to the entry
    // without architecture below.
    char* cursor = const_cast<char*>(arch != nullptr ? arch : "");
    for (char* word = getNextWord_(&cursor); word != nullptr; word = getNextWord_(&cursor)) {
        if (refuseLongName_(fname, file, line, "Architecture", word, "HostModel", hostArchSize))
            return 0;
        archs.emplace_back(word);
    }
    if (std::strpbrk(name, illegalNameChars) != nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring model %s", fname, file, line,
                        illegalNameChars, name);
        return 0;
    }
    // Without an architecture the model still gets one entry. addHostModel stores "" for it and
    // leaves it out of the uniqueness check, so several such models can exist.
    if (archs.empty())
        (void)addHostModel(name, nullptr, factor, file, line);
    for (const std::string& a : archs)
        (void)addHostModel(name, a.c_str(), factor, file, line);
    return 0;
}

// Appends a cluster to the two parallel lists. A bad or duplicate name gives 0 and reading can go
// on; -1 means memory ran out, with the lists still consistent at their old count.
int clusterRow(sectionKey* keys, const char* file, int line)
{
    static const char fname[] = "do_Clusters";
    const char* name = keys[0].val;
    // Servers may be left out; the stored string is then "" and not null, so readers of the list
    // need no null test.
    const char* servers = keys[1].val != nullptr ? keys[1].val : "";
    if (refuseNamelessRow_(fname, file, line, "CLUSTERNAME", name, "cluster"))
        return 0;
    sharedConf* s = sharedResult;
    // The first definition of a cluster wins and the later row is dropped, its servers included.
    if (isInList(s->clusterNames, name, s->numCls)) {
        confSectionLog_(LOG_ERR, "%s: %s around line %d: Ignoring duplicate cluster %s", fname, file, line, name);
        return 0;
    }
    // The arrays grow by one slot per cluster: with numCls 2 there is room for 3 and the new pair
    // goes to index 2.
    const size_t n = static_cast<size_t>(s->numCls) + 1;
    auto* names = static_cast<char**>(myrealloc(s->clusterNames, n * sizeof(char*)));
    // Stored at once, before the second array is resized. The old block may be gone after the
    // first resize, so if the second one fails the record must already hold the new pointer. A
    // names array with one spare slot does no harm, since numCls limits its use.
    if (names != nullptr)
        s->clusterNames = names;
    auto* servs = names != nullptr ? static_cast<char**>(myrealloc(s->servers, n * sizeof(char*))) : nullptr;
    if (servs == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "myrealloc");
        return -1;
    }
    s->servers = servs;
    // Both copies are made before either is stored, so a failure of the second only has to free
    // the first.
    char* nameCopy = putstr_(name);
    char* serversCopy = nameCopy != nullptr ? putstr_(servers) : nullptr;
    if (serversCopy == nullptr) {
        std::free(nameCopy);
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return -1;
    }
    s->clusterNames[s->numCls] = nameCopy;
    s->servers[s->numCls] = serversCopy;
    // Raised last: until here the new slots lie beyond the count and freeClusterLists would not
    // touch them.
    ++s->numCls;
    return 0;
}

// ---- headers --------------------------------------------------------------------------

int hostTypeHeader(sectionKey*, int matched, const char* file, int line, const char*)
{
    if (!matched)
        confSectionLog_(LOG_ERR, "%s: %s(%d): keyword line format error for section HostType, ignoring section",
                        "do_HostTypes", file, line);
    // The match result is the answer: 0 refuses the section, anything else lets its rows be read.
    return matched;
}

int hostModelHeader(sectionKey*, int matched, const char* file, int line, const char*)
{
    if (!matched)
        confSectionLog_(LOG_ERR, "%s: %s(%d): keyword line format error for section hostmodel, ignoring section",
                        "do_HostModels", file, line);
    return matched;
}

// Goes further than the other two header checks: a keyword line that matched must also contain
// CLUSTERNAME. SERVERS is not demanded, and clusterRow copes with its absence.
int clusterHeader(sectionKey* keys, int matched, const char* file, int line, const char*)
{
    if (!matched) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): keyword line format error for section cluster; ignoring section",
                        "do_Clusters", file, line);
        return 0;
    }
    // The key table in do_Clusters starts with position -1, so a value still negative means the
    // keyword line did not have this column.
    if (keys[0].position < 0) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): keyword line: key %s is missing in section cluster; ignoring section",
                        "do_Clusters", file, line, "CLUSTERNAME");
        return 0;
    }
    return 1;
}

// Connects the header check and the row handler to the general column reader. The entries are
// positional, and the text with %s and %d is a format string, so its two strings and one number
// must keep their order.
const columnSectionSpec hostTypeSection = {
    "do_HostTypes", "HostType", "HostType", "hostType", "hostType", "HostType", 1, 1, 0, hostTypeHeader,
    "%s: %s(%d): values do not match keys for section HostType, ignoring line", hostTypeRow, nullptr,
};
const columnSectionSpec hostModelSection = {
    "do_HostModels", "hostmodel", "HostModel", "hostModel", "HostModel", "HostModel", 0, 1, 0, hostModelHeader,
    "%s: %s(%d): values do not match keys for section hostmodel, ignoring line", hostModelRow, nullptr,
};
const columnSectionSpec clusterSection = {
    "do_Clusters", "cluster", "cluster", "cluster", "cluster", "cluster", 0, 0, 0, clusterHeader,
    "%s: %s(%d): values do not match keys for section cluster, ignoring line", clusterRow, nullptr,
};

// Opens a configuration file; null with zrerrno set (80, or 107 after its message).
FILE* openShared(const char* path, const char* fname, int otherErr)
{
    FILE* fp = std::fopen(path, "r");
    if (fp != nullptr)
        return fp;
    // errno is read straight after the failed fopen, before another call can change it.
    const uint32_t code = confOpenWinCode_(errno);
    zrerrno = confOpenError_(code, otherErr);
    // Only this case is reported here; other open errors are left to the caller, which has its own
    // wording. Callers test for ZRE_NO_CAL before they log, so a failure gives one message and not
    // two.
    if (zrerrno == ZRE_NO_CAL)
        confSectionLog_(LOG_ERR, confNoCalFormat, fname, path);
    return nullptr;
}

}  // namespace

// Clears the old definitions first, then opens the file and reads its sections. A null path is
// refused before anything is touched, but a file that cannot be opened leaves the previous
// definitions already emptied. Missing sections are only logged: the record is returned all the
// same.
sharedConf* zr_readshared(const char* path)
{
    static const char fname[] = "zr_readshared";
    zrerrno = 0;
    if (path == nullptr) {
        confSectionLog_(LOG_ERR, "%s: filename is NULL", fname);
        zrerrno = ZRE_NO_FILE;
        return nullptr;
    }
    clusterConf* defs = sharedClusterConf_();
    // Must come before the memset, which would lose the only pointer to the old table kept here.
    std::free(defs->resTable);
    // Sets the type and model counts back to 0, so addHostType and addHostModel fill the tables
    // from their first slot.
    std::memset(defs, 0, sizeof *defs);
    if (sharedRecord(fname) == nullptr)
        return nullptr;
    freeClusterLists(sharedResult);
    // Has to follow the wipe of the definitions and precede the first section, since do_Resources
    // runs from inside readSections.
    if (initResTable() < 0) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    FILE* fp = openShared(path, fname, ZRE_NO_FILE);
    if (fp == nullptr) {
        if (zrerrno != ZRE_NO_CAL)
            confSectionLog_(LOG_ERR, "%s: Can't open configuration file <%s>.", fname, path);
        return nullptr;
    }
    int model = 0, resource = 0, cluster = 0, type = 0;
    int counter = 0;
    // The four pointers must follow the member order of seenFlags. They have the same type, so the
    // compiler would accept a swap and the messages below would name the wrong section.
    readSections(fp, fname, path, &counter, 0, {&model, &resource, &cluster, &type});
    std::fclose(fp);
    // Checked only after the whole file, as the section may stand in any place or in an included
    // file.
    if (!model)
        confSectionLog_(LOG_ERR, "%s: HostModel section missing or invalid", path);
    if (!resource)
        confSectionLog_(LOG_ERR, "%s: Resource section missing or invalid", path);
    if (!type)
        confSectionLog_(LOG_ERR, "%s: HostType section missing or invalid", path);
    if (!cluster)
        confSectionLog_(LOG_ERR, "%s: Cluster section missing or invalid", path);
    (void)zr_addBuiltInExtRes();
    return sharedResult;
}

// Takes the name from the line, checks the file, then reads it. Each step that fails ends only
// this #include; there is no result, and the main file is read on.
void do_Include(FILE*, int* counter, const char* fileName, char* restOfLine, int* modelSeen, int* resourceSeen,
                int* clusterSeen, int* typeSeen)
{
    char path[confIncludePathSize];
    const int line = counter != nullptr ? *counter : 0;
    char* cursor = restOfLine;
    // Mind the opposite results: 0 means no usable name here, while 0 from the path check below
    // means the file may be read.
    if (getIncludeFileName(&cursor, path, fileName, line) == 0)
        return;
    if (checkFilePathAndPermission(fileName, path, line) != 0)
        return;
    zr_readIncludeshared(fileName, line, path, modelSeen, resourceSeen, clusterSeen, typeSeen);
}

// Goes through the file twice: first to see that its sections are complete, then to read them. A
// file with an unfinished section therefore adds nothing at all, instead of the part before the
// break.
void zr_readIncludeshared(const char* mainFileName, int lineNumber, const char* includedPath, int* modelSeen,
                          int* resourceSeen, int* clusterSeen, int* typeSeen)
{
    static const char fname[] = "zr_readIncludeshared()";
    if (includedPath == nullptr)
        return;
    // Stand in for flags the caller left null, so the readers can write through each pointer
    // without a test.
    int scratch[4] = {0, 0, 0, 0};
    seenFlags seen = {modelSeen != nullptr ? modelSeen : &scratch[0], resourceSeen != nullptr ? resourceSeen : &scratch[1],
                      clusterSeen != nullptr ? clusterSeen : &scratch[2], typeSeen != nullptr ? typeSeen : &scratch[3]};
    FILE* fp = openShared(includedPath, fname, ZRE_NO_FILE);
    if (fp == nullptr) {
        if (zrerrno != ZRE_NO_CAL)
            confSectionLog_(LOG_ERR,
                            "%s: %s around line %d: Cannot open included configuration file <%s>. #include line "
                            "ignored.",
                            fname, mainFileName != nullptr ? mainFileName : "", lineNumber, includedPath);
        return;
    }
    int counter = 0;
    char* open = nullptr;
    // On failure the name of the unfinished section comes back in open and is freed here after the
    // message.
    if (checkIncludeSections(fp, &counter, &open) == 0) {
        confSectionLog_(LOG_ERR, "%s: %s around line %d: Section %s incomplete in include file.", fname, includedPath,
                        counter, open != nullptr ? open : "");
        std::free(open);
        std::fclose(fp);
        return;
    }
    // The check has used up the stream and advanced the counter; without both resets no section
    // would be found and messages would give wrong lines.
    std::rewind(fp);
    counter = 0;
    readSections(fp, fname, includedPath, &counter, 1, seen);
    std::fclose(fp);
}

int do_HostTypes(FILE* stream, int* counter, const char* fileName, int* includedFlag)
{
    // A null key ends the table. The row handler finds its value by index, and position -1 stands
    // for a column not seen yet.
    sectionKey keys[] = {{"TYPENAME", nullptr, -1}, {nullptr, nullptr, -1}};
    return readColumnSection_(&hostTypeSection, keys, stream, counter, fileName, includedFlag);
}

int do_HostModels(FILE* stream, int* counter, const char* fileName, int* includedFlag)
{
    sectionKey keys[] = {{"MODELNAME", nullptr, -1}, {"CPUFACTOR", nullptr, -1}, {"ARCHITECTURE", nullptr, -1},
                         {nullptr, nullptr, -1}};
    return readColumnSection_(&hostModelSection, keys, stream, counter, fileName, includedFlag);
}

int do_Clusters(FILE* stream, int* counter, const char* fileName, int* includedFlag)
{
    sectionKey keys[] = {{"CLUSTERNAME", nullptr, -1}, {"SERVERS", nullptr, -1}, {nullptr, nullptr, -1}};
    // This reader can be called without zr_readshared, and clusterRow writes to the record without
    // testing it, so the record is made here if need be.
    if (sharedRecord("do_Clusters") == nullptr)
        return 0;
    return readColumnSection_(&clusterSection, keys, stream, counter, fileName, includedFlag);
}

int addHostType(const char* name, const char* fileName, int line)
{
    static const char fname[] = "addHostType";
    const char* file = fileName != nullptr ? fileName : "";
    // The row handler has checked the length already; it is repeated because other callers come
    // here directly and the strcpy below depends on it.
    if (name == nullptr || refuseLongName_(fname, file, line, "Host type name", name, "HostType", confNameSize))
        return -1;
    clusterConf* c = sharedClusterConf_();
    // Tested before the search for duplicates, so with a full table even a repeated name gets the
    // message about too many types.
    if (c->nTypes >= maxHostTypes) {
        confSectionLog_(LOG_ERR,
                        "%s: %s around line %d: Too many host types defined in section HostType. You can only define "
                        "up to %d host types; host type %s ignored",
                        fname, file, line, maxHostTypes, name);
        return -1;
    }
    for (int i = 0; i < c->nTypes; ++i) {
        // Compares with case, so "Abc" and "abc" are two types.
        if (std::strcmp(c->hostTypes[i], name) == 0) {
            confSectionLog_(LOG_ERR, "%s: %s around line %d: host type %s multiply defined", fname, file, line, name);
            return -1;
        }
    }
    std::strcpy(c->hostTypes[c->nTypes++], name);
    return 0;
}

// Adds an entry to three parallel arrays. The model name may repeat, since one model can have
// several architectures, but an architecture belongs to one entry only. The factor is stored as
// given: the test for a finite value above 0 is in hostModelRow, so other callers must bring a
// good one.
int addHostModel(const char* model, const char* architecture, float cpuFactor, const char* fileName, int line)
{
    static const char fname[] = "addHostModel";
    const char* file = fileName != nullptr ? fileName : "";
    const char* arch = architecture != nullptr ? architecture : "";
    if (model == nullptr || refuseLongName_(fname, file, line, "Host model name", model, "HostModel", confNameSize) ||
        refuseLongName_(fname, file, line, "Architecture", arch, "HostModel", hostArchSize))
        return -1;
    clusterConf* c = sharedClusterConf_();
    if (c->nModels >= maxHostModels) {
        confSectionLog_(LOG_ERR,
                        "%s: %s around line %d: Too many host models defined in section HostModel. You can only "
                        "define up to %d host models; host model %s ignored",
                        fname, file, line, maxHostModels, model);
        return -1;
    }
    // The empty architecture means none and may occur many times.
    if (arch[0] != '\0') {
        for (int i = 0; i < c->nModels; ++i) {
            if (std::strcmp(c->hostArchs[i], arch) == 0) {
                confSectionLog_(LOG_ERR,
                                "%s: %s around line %d: Duplicate host architecture type found in section HostModel. "
                                "Architecture type must be unique; host model %s ignored",
                                fname, file, line, model);
                return -1;
            }
        }
    }
    // Name, architecture and factor share one index, and the count rises only after all three are
    // in place.
    std::strcpy(c->hostModels[c->nModels], model);
    std::strcpy(c->hostArchs[c->nModels], arch);
    c->cpuFactor[c->nModels] = cpuFactor;
    ++c->nModels;
    return 0;
}
