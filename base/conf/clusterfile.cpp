// Cluster-file reader: the file loop and its section dispatch, and the
// ClusterManager and ClusterAdmins sections with the administrator list. The
// records it fills belong to the cluster model (clustermodel).
#include "base/conf/clusterfile.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/conf/clustermodel.h"
#include "base/conf/clusterhosts.h"
#include "base/conf/clusterparams.h"
#include "base/conf/confenv.h"
#include "base/conf/lexer.h"
#include "base/conf/resmap.h"
#include "base/conf/sections.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/strutil.h"
#include "nt/groups.h"
#include "nt/identity.h"
#include "win/accounts.h"
#include "win/security.h"

namespace {

// The administrator working list, rebuilt for each administrator section.
userLists adminList = {0, nullptr, nullptr, nullptr};
// Slots allocated in the arrays of adminList. getAdmins passes its address to putInLists along
// with the list, so both have to be changed together.
int adminListCapacity = 0;
// Set by the first getAdmins call and left set. From then on each call releases the previous list
// before it builds its own.
bool adminListUsed = false;

// The kind of administrator section last stored: "clustermanager",
// "clusteradmins" or "".
std::string lastAdminSection;

// Both names are in lower case because zr_readcluster passes the lower-cased section keyword on,
// and do_Manager and getClusAdmins compare it with strcmp.
const char clusterManager[] = "clustermanager";
const char clusterAdmins[] = "clusteradmins";

// ---- records --------------------------------------------------------------------------

// Frees the hosts and the resource map of the record; both counts become 0.
void freeFileContents(clusterFileConf* f)
{
    // The fields of each host go before the array that holds them. The name index and the capacity
    // are reset at the end because both describe the array just freed: a stale capacity would let
    // addHost write into it without allocating.
    for (int i = 0; i < f->nHosts; ++i)
        freeHostInfoFields_(&f->hostInfos[i]);
    std::free(f->hostInfos);
    f->hostInfos = nullptr;
    f->nHosts = 0;
    freeResourceMaps_(f);
    resetHostTable_();
}

// The working copy of the shared definitions: the caller's record with a
// resource table of its own, dynamic resources first, each group in table order.
clusterConf* makeWorkingCopy(const clusterConf* conf)
{
    auto* copy = static_cast<clusterConf*>(std::malloc(sizeof(clusterConf)));
    if (copy == nullptr)
        return nullptr;
    // A plain byte copy, so whatever else the record points to is still shared with the caller.
    // Only resTable is replaced, and for that reason freeWorkingCopy frees the table and the
    // struct and nothing deeper.
    std::memcpy(copy, conf, sizeof *copy);
    copy->resTable = nullptr;
    // A null table and a count of zero or less both become an empty table, so nRes and resTable
    // agree in the copy.
    const int n = conf->resTable != nullptr && conf->nRes > 0 ? conf->nRes : 0;
    copy->nRes = n;
    if (n == 0)
        return copy;
    copy->resTable = static_cast<resourceDef*>(std::malloc(static_cast<size_t>(n) * sizeof(resourceDef)));
    if (copy->resTable == nullptr) {
        std::free(copy);
        return nullptr;
    }
    // Two passes keep the table order inside each group: static S1, dynamic D1, static S2, dynamic
    // D2 becomes D1, D2, S1, S2. do_Hosts depends on this, since it uses the number of a threshold
    // column directly as an index into resTable to find the order type.
    int at = 0;
    for (int i = 0; i < n; ++i)
        if ((conf->resTable[i].flags & resFlagDynamic) != 0)
            copy->resTable[at++] = conf->resTable[i];
    for (int i = 0; i < n; ++i)
        if ((conf->resTable[i].flags & resFlagDynamic) == 0)
            copy->resTable[at++] = conf->resTable[i];
    return copy;
}

void freeWorkingCopy(clusterConf* copy)
{
    if (copy == nullptr)
        return;
    std::free(copy->resTable);
    std::free(copy);
}

// The rest of the file loop's section keyword, lower-cased.
std::string lowerText(const char* text)
{
    std::string out = text;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can have.
    for (char& ch : out)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// Whether the account of that name is a group: the user record of the system
// layer answers for a group's name too, with the group's id.
bool isGroupAccount(const char* name)
{
    unsigned char sid[win::SECURITY_MAX_SID_SIZE];
    char domain[256];
    win::DWORD sidSize = sizeof sid;
    win::DWORD domainSize = sizeof domain;
    win::SID_NAME_USE use = win::SidTypeUser;
    // The SID and the domain are required outputs that are not used here; only the account kind
    // counts. A failed look-up gives false, so in getAdmins a name with a user record is then
    // taken as a user.
    if (!win::LookupAccountNameA(nullptr, name, sid, &sidSize, domain, &domainSize, &use))
        return false;
    return use == win::SidTypeGroup || use == win::SidTypeAlias || use == win::SidTypeWellKnownGroup;
}

void releaseAdminList()
{
    // The names are freed by count, so this has to run before nUsers is set to 0. Pointers, count
    // and capacity are reset together, which leaves the list ready to be filled again and makes a
    // second release harmless.
    freeNameArray_(adminList.names, adminList.nUsers);
    std::free(adminList.uids);
    std::free(adminList.gids);
    adminList = {0, nullptr, nullptr, nullptr};
    adminListCapacity = 0;
}

}  // namespace

// ---- the file ---------------------------------------------------------------------------

clusterFileConf* zr_readclusterCheckAdmins(const char* path, clusterConf* conf)
{
    return zr_readcluster(path, conf, 1);
}

clusterFileConf* zr_readcluster(const char* path, clusterConf* conf, int checkAdmins)
{
    static const char fname[] = "zr_readcluster";
    zrerrno = 0;
    if (path == nullptr) {
        confSectionLog_(LOG_ERR, "%s: filename is NULL", fname);
        zrerrno = ZRE_NO_FILE;
        return nullptr;
    }
    if (conf == nullptr) {
        confSectionLog_(LOG_ERR, "%s: ZOR information is NULL", fname);
        zrerrno = ZRE_NO_FILE;
        return nullptr;
    }
    clusterFileConf* record = clusterFileRecord_();
    if (record == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    // The record is shared by the whole process, so a new reading empties what an earlier call
    // returned. This happens before the file is opened: when the open fails, the old hosts are
    // gone as well.
    freeFileContents(record);
    clusterInfo* readerInfo = clusterFileInfo_();
    freeClusterInfoLists_(readerInfo);
    initClusterInfo_(readerInfo);
    record->info = readerInfo;

    // do_Hosts gets this reordered copy, so the caller's resource table keeps its own order. The
    // copy is needed only while sections are read and is freed right after the loop.
    clusterConf* work = makeWorkingCopy(conf);
    if (work == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    FILE* fp = std::fopen(path, "r");
    if (fp == nullptr) {
        // errno is saved first because freeing the working copy may change it.
        const int err = errno;
        freeWorkingCopy(work);
        zrerrno = confOpenError_(confOpenWinCode_(err), ZRE_NO_FILE);
        // The connection limit of the file server is logged at LOG_INFO. Other open failures show
        // up only as a debug message, and only with LC_EXEC in the debug class; the caller learns
        // of them through zrerrno.
        if (zrerrno == ZRE_NO_CAL) {
            confSectionLog_(LOG_INFO, "%s: %s(%s) failed.", "zr_readcluster_ex", "fopen", path);
        } else if ((zrDebugClass & LC_EXEC) != 0) {
            confSectionLog_(LOG_DEBUG, "%s: %s(%s) failed.", fname, "fopen", path);
        }
        return nullptr;
    }

    int lineNum = 0;
    int managerSections = 0;
    int adminSections = 0;
    bool adminStored = false;
    bool failed = false;
    // The error of the last failing section: the lexer clears zrerrno at the
    // end of the file, after the section set it.
    int failedErr = 0;
    // A failing section does not stop the loop, so the later sections are still read and their
    // messages logged. When several sections fail, the error of the last one is kept.
    auto fail = [&failed, &failedErr]() {
        failed = true;
        failedErr = zrerrno;
    };
    for (char* begin = getBeginLine(fp, &lineNum); begin != nullptr; begin = getBeginLine(fp, &lineNum)) {
        char* cursor = begin;
        const char* word = getNextWord_(&cursor);
        if (word == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): Keyword expected after Begin. Ignoring section",
                            "zr_readclusterfname", path, lineNum);
            (void)doSkipSection(fp, &lineNum, path, "unknown");
            continue;
        }
        // `keyword` keeps the spelling of the file for the messages, while `lower` is used for the
        // comparisons, so section names match in either case.
        const std::string keyword = word;
        const std::string lower = lowerText(word);
        if (lower == clusterManager || lower == clusterAdmins) {
            // Each of the two administrator sections has its own counter, so one of each is
            // accepted. The counter goes up before the section is read: a second ClusterManager
            // section is skipped even when the first one failed.
            int& seen = lower == clusterManager ? managerSections : adminSections;
            if (++seen > 1) {
                confSectionLog_(LOG_ERR, "%s: %s(%d): More than one %s section defined; ignored.", fname, path,
                                lineNum, keyword.c_str());
                (void)doSkipSection(fp, &lineNum, path, keyword.c_str());
                continue;
            }
            // Cleared before each section reader so that fail() records an error set by this
            // section and not one left from earlier work.
            zrerrno = 0;
            // Once one administrator section is stored, a failure of the other no longer fails the
            // reading. With a good ClusterManager followed by a bad ClusterAdmins, the manager's
            // list stays in force.
            if (do_Manager(fp, path, &lineNum, lower.c_str(), checkAdmins))
                adminStored = true;
            else if (!adminStored)
                fail();
        } else if (lower == "parameters") {
            zrerrno = 0;
            if (!do_Clparams(fp, path, &lineNum))
                fail();
        } else if (lower == "remoteclusters") {
            (void)doSkipSection(fp, &lineNum, path, keyword.c_str());
        } else if (lower == "host") {
            zrerrno = 0;
            if (!do_Hosts(fp, path, &lineNum, work))
                fail();
        } else if (lower == "resourcemap") {
            zrerrno = 0;
            // This reader reports failure with a negative value, unlike do_Manager, do_Clparams
            // and do_Hosts, which return 0 for it.
            if (doResourceMap(fp, path, &lineNum) < 0)
                fail();
        } else {
            confSectionLog_(LOG_ERR, "%s %s(%d): Invalid section name %s, ignoring section", fname, path, lineNum,
                            keyword.c_str());
            (void)doSkipSection(fp, &lineNum, path, keyword.c_str());
        }
    }
    std::fclose(fp);
    freeWorkingCopy(work);

    if (checkAdmins != 0 && !adminStored) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): ClusterAdmins section missing or not valid", fname, path, lineNum);
        return nullptr;
    }
    // A file without hosts is reported but still gives the record, and the built-in resource map
    // is not added then. Callers have to look at nHosts before they use the host array.
    if (record->nHosts == 0) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): No hosts configured.", fname, path, lineNum);
        return record;
    }
    if (failed) {
        zrerrno = failedErr;
        return nullptr;
    }
    // Added last, when the maps from the file's ResourceMap sections and from the resource words
    // of its hosts have been read.
    zr_addBuiltInExtResourceMap();
    return record;
}

// ---- administrator sections --------------------------------------------------------------

int do_Manager(FILE* fp, const char* path, int* lineNum, const char* section, int checkAdmins)
{
    static const char fname[] = "do_Manager";
    const char* file = path != nullptr ? path : "";
    const char* name = section != nullptr ? section : "";
    char* line = getNextLineC_(fp, lineNum, 1);
    if (line == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, file, lineNum ? *lineNum : 0,
                        name);
        return 0;
    }
    if (isSectionEnd(line, file, lineNum, name))
        return 0;
    sectionKey managerKeys[] = {{"MANAGER", nullptr, -1}, {nullptr, nullptr, -1}};
    sectionKey adminKeys[] = {{"ADMINISTRATORS", nullptr, -1}, {nullptr, nullptr, -1}};
    sectionKey* keys = std::strcmp(name, clusterManager) == 0 ? managerKeys : adminKeys;
    // An equals sign in the first line selects the horizontal layout, "KEY = value" on each line.
    // Without one the line is a header of key names, and the single line after it holds the
    // values.
    if (std::strchr(line, '=') == nullptr) {
        if (!matchKeyLine(keys, line, 1)) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): keyword line format error for section %s, ignoring section",
                            fname, file, *lineNum, name);
            (void)doSkipSection(fp, lineNum, file, name);
            return 0;
        }
        line = getNextLineC_(fp, lineNum, 1);
        if (line == nullptr)
            return 1;
        if (isSectionEnd(line, file, lineNum, name))
            return 0;
        if (readColumnValues(keys, line) < 0) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): values do not match keys for section %s, ignoring section",
                            fname, file, *lineNum, name);
            (void)doSkipSection(fp, lineNum, file, name);
            return 0;
        }
    } else if (readHvalues(keys, line, fp, file, lineNum, 1, name) < 0) {
        return 0;
    }
    // getAdmins copies the words out of the value, and getClusAdmins may still print it in a
    // message, so the key values are freed only afterwards.
    const int rc = getClusAdmins(keys[0].val, file, lineNum, name, checkAdmins);
    freeKeyValues(keys);
    // Turns the 0 or -1 of getClusAdmins into the 1 or 0 that zr_readcluster tests.
    return rc == 0 ? 1 : 0;
}

int getClusAdmins(char* value, const char* path, int* lineNum, const char* section, int checkAdmins)
{
    static const char fname[] = "getClusAdmins";
    const char* name = section != nullptr ? section : "";
    userLists* list = getAdmins(value, path, lineNum, section, checkAdmins);
    // getAdmins returns its list after an error too, so an empty list stands for both a section
    // without names and a failure before the first name was stored.
    if (list->nUsers == 0) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): No valid user for section %s: %s", fname, path != nullptr ? path : "",
                        lineNum != nullptr ? *lineNum : 0, name, value != nullptr ? value : "");
        return -1;
    }
    // The modes put the manager's names first whichever section comes first. Manager "a b" then
    // administrators "b c" gives a, b, c through mode 1; the reverse file order gives the same
    // through mode 2. The remembered section outlives a reading, but with no administrators in the
    // record modes 1 and 2 give the same list as mode 3.
    int mode = 3;
    if (std::strcmp(name, clusterManager) == 0 && lastAdminSection == clusterAdmins) {
        mode = 2;
        lastAdminSection.clear();
    } else if (std::strcmp(name, clusterAdmins) == 0 && lastAdminSection == clusterManager) {
        mode = 1;
        lastAdminSection.clear();
    }
    if (setAdmins(list, mode) < 0)
        return -1;
    // Set only after a successful store. If setAdmins fails in mode 1 or 2, the name stays empty
    // and the next administrator section replaces the list through mode 3.
    lastAdminSection = name;
    return 0;
}

userLists* getAdmins(char* value, const char* path, int* lineNum, const char* section, int checkAdmins)
{
    static const char fname[] = "getAdmins";
    (void)path;
    (void)lineNum;
    (void)section;
    if (adminListUsed)
        releaseAdminList();
    adminListUsed = true;
    std::vector<std::string> words;
    try {
        char* cursor = value;
        for (char* w = getNextWord_(&cursor); w != nullptr; w = getNextWord_(&cursor))
            words.emplace_back(w);
    } catch (const std::bad_alloc&) {
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        zrerrno = ZRE_NO_MEM;
        return &adminList;
    }
    if (words.empty())
        return &adminList;
    const size_t n = words.size();
    // The arrays start with one slot per word. A group can stand for more users than that, so
    // putInLists gets the capacity by address as well as the list.
    adminList.uids = static_cast<int32_t*>(std::malloc(n * sizeof(int32_t)));
    adminList.gids = static_cast<int32_t*>(std::malloc(n * sizeof(int32_t)));
    adminList.names = static_cast<char**>(std::malloc(n * sizeof(char*)));
    if (adminList.uids == nullptr || adminList.gids == nullptr || adminList.names == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        releaseAdminList();
        zrerrno = ZRE_NO_MEM;
        return &adminList;
    }
    adminListCapacity = static_cast<int>(n);
    static const char context[] = "for ZOR administrator";
    for (const std::string& word : words) {
        std::vector<std::string> names;
        try {
            if (checkAdmins != 0) {
                // The look-ups' errors are not the reading's: an unknown name is
                // kept as it is.
                const int savedErr = zrerrno;
                // A word can take three ways: a user stays as it is, a group is replaced by its
                // members, and a name that is neither is kept unchanged. For a group G with
                // members u1 and u2 the list gets u1 and u2 but not G; a group with an empty
                // member list adds nothing.
                if (getpwzoruser_(word.c_str()) != nullptr && !isGroupAccount(word.c_str())) {
                    names.push_back(word);
                } else if (zr::group* g = zr::getgrnam(word.c_str()); g != nullptr && g->gr_mem != nullptr) {
                    for (char** m = g->gr_mem; *m != nullptr; ++m)
                        names.emplace_back(*m);
                } else {
                    names.push_back(word);
                }
                zrerrno = savedErr;
            } else {
                names.push_back(word);
            }
        } catch (const std::bad_alloc&) {
            confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            zrerrno = ZRE_NO_MEM;
            return &adminList;
        }
        for (const std::string& m : names)
            if (putInLists(m.c_str(), &adminList, &adminListCapacity, context) < 0)
                return &adminList;
    }
    return &adminList;
}

int setAdmins(userLists* list, int mode)
{
    static const char fname[] = "setAdmins";
    if (list == nullptr)
        return -1;
    clusterInfo* info = clusterFileInfo_();
    // Room for both lists together is the upper bound in each mode, as duplicates only make the
    // result shorter. At least one element is requested because malloc(0) may return null, which
    // would look like a lack of memory.
    const size_t room = static_cast<size_t>(list->nUsers) + static_cast<size_t>(info->nAdmins);
    auto* ids = static_cast<int32_t*>(std::malloc((room > 0 ? room : 1) * sizeof(int32_t)));
    auto* names = static_cast<char**>(std::malloc((room > 0 ? room : 1) * sizeof(char*)));
    if (ids == nullptr || names == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        std::free(ids);
        std::free(names);
        return -1;
    }
    int count = 0;
    bool ok = true;
    // The first entry of a name wins and brings its id; later ones are dropped. After a failed
    // copy `ok` turns the remaining calls into no-ops, so the failure is handled once, after the
    // lists have been walked.
    auto add = [&](const char* name, int32_t id) {
        if (!ok || isInList(names, name, count))
            return;
        char* copy = putstr_(name);
        if (copy == nullptr) {
            ok = false;
            return;
        }
        names[count] = copy;
        ids[count] = id;
        ++count;
    };
    auto addCurrent = [&]() {
        for (int i = 0; i < info->nAdmins; ++i)
            add(info->admins[i], info->adminIds[i]);
    };
    auto addList = [&]() {
        for (int i = 0; i < list->nUsers; ++i)
            add(list->names[i], list->uids[i]);
    };
    if (mode == 1) {
        addCurrent();
        addList();
    } else if (mode == 2) {
        addList();
        addCurrent();
    } else {
        addList();
    }
    if (!ok) {
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        freeNameArray_(names, count);
        std::free(ids);
        return -1;
    }
    // The old arrays go only now, because addCurrent reads from them and because each failure
    // above must leave the stored list as it was. The new names are copies, so the list does not
    // depend on the working list that the next getAdmins call releases.
    freeNameArray_(info->admins, info->nAdmins);
    std::free(info->adminIds);
    info->admins = names;
    info->adminIds = ids;
    info->nAdmins = count;
    return 0;
}
