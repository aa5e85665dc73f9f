// Cluster-file Parameters section and the search for the local host's cluster.
#include "base/conf/clusterparams.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/conf/clusterhosts.h"
#include "base/conf/confenv.h"
#include "base/conf/lexer.h"
#include "base/conf/sections.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "naming/ns.h"
#include "nt/posix.h"

namespace {

// Checks the form of a Parameters section and, separately, finds which of several named clusters
// lists the local host. The search in getmyclustername builds the Host key table first, settles
// the VAK directory and the local host's name, then opens one cluster file after another and hands
// each to searchFile. That function reads its columns through the shared searchTable, so the table
// must be built before a file is searched. The Parameters reader works on its own local key table
// and keeps no values.
constexpr int officialNameSize = 1025;

// Filled by getmyclustername through buildHostKeyTable_ and then reused for every Host section.
// The values in its keys belong to the section being read and are released between sections.
hostKeyTable searchTable;

bool execDebug()
{
    return (zrDebugClass & LC_EXEC) != 0;
}

// Opens the cluster file of `name`: vak.cluster.<name> in `vakDir` when there is
// one, else zor.cluster.<name> in ZOR_CONFDIR. Null after the open failure's
// message and zrerrno.
FILE* openClusterFile(const char* vakDir, const char* name, std::string* path)
{
    static const char fname[] = "getmyclustername";
    // Stands when neither directory is set and no open is tried, so that case is reported like a
    // missing file.
    int err = ENOENT;
    if (vakDir != nullptr) {
        *path = std::string(vakDir) + "/vak.cluster." + name;
        if (FILE* fp = std::fopen(path->c_str(), "r"); fp != nullptr)
            return fp;
        err = errno;
    }
    const char* confDir = confValue_("ZOR_CONFDIR");
    if (confDir != nullptr) {
        *path = std::string(confDir) + "/zor.cluster." + name;
        if (FILE* fp = std::fopen(path->c_str(), "r"); fp != nullptr)
            return fp;
        // Replaces the error of the VAK attempt. The code and the path in the message thus both
        // describe the last file tried.
        err = errno;
    } else if (vakDir == nullptr) {
        *path = std::string("zor.cluster.") + name;
    }
    zrerrno = confOpenError_(confOpenWinCode_(err), ZRE_NO_FILE);
    if (zrerrno == ZRE_NO_CAL)
        confSectionLog_(LOG_ERR, confNoCalFormat, fname, path->c_str());
    else
        confSectionLog_(LOG_ERR, "%s: Can't open file <%s>, ignored.", fname, path->c_str());
    return nullptr;
}

// Searches one open cluster file for the local host. True when it is listed.
bool searchFile(FILE* fp, const std::string& path, const char* cluster, const char* localHost)
{
    static const char fname[] = "getmyclustername";
    const char* file = path.c_str();
    int lineNum = 0;
    // A match does not end the scan: the file is read on to its end so that a later Host section
    // listing the same host can be logged. The result stays true.
    bool found = false;
    // Once the host is found, only a second listing is reported.
    auto report = [&found]() { return !found; };
    for (char* begin = getBeginLine(fp, &lineNum); begin != nullptr; begin = getBeginLine(fp, &lineNum)) {
        char* cursor = begin;
        const char* word = getNextWord_(&cursor);
        if (word == nullptr) {
            if (report())
                confSectionLog_(LOG_ERR, "%s: %s(%d): Section name expected after Begin; section ignored.", fname,
                                file, lineNum);
            continue;
        }
        // Other sections need no skipping, because the next getBeginLine call reads on from here.
        if (strcasecmp(word, "host") != 0)
            continue;
        char* line = getNextLineC_(fp, &lineNum, 1);
        if (line == nullptr) {
            if (report())
                confSectionLog_(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, file, lineNum, "host");
            break;
        }
        if (isSectionEnd(line, file, &lineNum, "Host"))
            continue;
        // An equals sign in the first line means key=value rows; the search reads only the column
        // form, with key names in one line and a host in each line below.
        if (std::strchr(line, '=') != nullptr) {
            if (report())
                confSectionLog_(LOG_ERR,
                                "%s: File %s at line %d: Horizontal %s section not implemented yet; use vertical "
                                "format; section ignored",
                                fname, file, lineNum, "host");
            continue;
        }
        sectionKey* keys = searchTable.keys;
        // The Host columns come after the load index columns in the key table. With 11 indices the
        // name is at 11 + hcHostName, so the offset must come from the table that was built and
        // not from a constant.
        const int hostCol = searchTable.numIndx + hcHostName;
        // Clears what an earlier section left, up to the row with the null key. Freed values are
        // set to null so that no later pass frees them twice.
        for (sectionKey* k = keys; k->key != nullptr; ++k) {
            std::free(k->val);
            k->val = nullptr;
            k->position = 0;
        }
        if (!matchKeyLine(keys, line, 0)) {
            if (report())
                confSectionLog_(LOG_ERR, "%s: %s(%d): keyword line format error for section Host, section ignored",
                                fname, file, lineNum);
            continue;
        }
        // A negative position after matchKeyLine means that the key line has no such column.
        if (keys[hostCol].position < 0) {
            if (report())
                confSectionLog_(LOG_ERR, "%s: %s(%d): key HOSTNAME is missing in section host, section ignored",
                                fname, file, lineNum);
            continue;
        }
        // After a match the remaining lines are read without being parsed, just to reach the End
        // line. A host written twice in one section therefore counts once, while a second Host
        // section reaches the report below.
        bool matchedHere = false;
        for (line = getNextLineC_(fp, &lineNum, 1); line != nullptr; line = getNextLineC_(fp, &lineNum, 1)) {
            if (isSectionEnd(line, file, &lineNum, "Host"))
                break;
            if (matchedHere)
                continue;
            // A bad row gives up the rest of the section, but a match from an earlier section
            // still counts.
            if (readColumnValues(keys, line) < 0) {
                if (report())
                    confSectionLog_(LOG_ERR, "%s: %s(%d): values do not match keys for section Host, section ignored",
                                    fname, file, lineNum);
                break;
            }
            const char* written = keys[hostCol].val != nullptr ? keys[hostCol].val : "";
            char official[officialNameSize];
            // The comparison uses the name the lookup writes into `official`, not the spelling in
            // the file. A name that fails the lookup costs only its own row.
            if (ns_getHostNameByName_(written, official, sizeof official) == nullptr) {
                if (report())
                    confSectionLog_(LOG_ERR, "%s: %s(%d): Invalid hostname %s in section host, host ignored", fname,
                                    file, lineNum, written);
                continue;
            }
            official[sizeof official - 1] = '\0';
            if (strcasecmp(official, localHost) != 0)
                continue;
            if (found) {
                confSectionLog_(LOG_ERR,
                                "%s: %s(%d): local host %s defined in more than one cluster file. Previous definition "
                                "was in zor.cluster.%s, ignoring current definition",
                                fname, file, lineNum, localHost, cluster);
            } else if (execDebug()) {
                confSectionLog_(LOG_DEBUG, "%s: local host %s belongs to cluster %s", fname, localHost, cluster);
            }
            found = true;
            matchedHere = true;
        }
        freeKeyValues(keys);
        // Null here means that the file ended inside the section; after an End line or a bad row
        // `line` is still set and the scan goes on.
        if (line == nullptr)
            break;
    }
    // Also covers the ways out of the loop that pass by the call above.
    freeKeyValues(searchTable.keys);
    return found;
}

}  // namespace

// The values go no further than this function: readHvalues takes the rows against the key table,
// and what it stored is freed at once.
int do_Clparams(FILE* fp, const char* path, int* lineNum)
{
    static const char fname[] = "do_Clparams";
    int dummy = 0;
    if (lineNum == nullptr)
        lineNum = &dummy;
    const char* file = path != nullptr ? path : "";
    char* line = getNextLineC_(fp, lineNum, 1);
    const int begun = sectionBegin_(fname, line, file, lineNum, "parameters", "parameters", nullptr);
    if (begun <= 0)
        return begun < 0 ? 0 : 1;  // the end of the file, or an empty section
    // The reverse of the Host rule: here the key=value form is required. A column-form section is
    // skipped before returning, so the caller does not meet its rows as new input.
    if (std::strchr(line, '=') == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): vertical section not supported, ignoring section", fname, file,
                        *lineNum);
        (void)doSkipSection(fp, lineNum, file, "parameters");
        return 0;
    }
    // The row with the null key ends the table, so new names go before it. Four settings appear
    // under both a ZOR_ and a VAK_ name.
    sectionKey keys[] = {
        {"EXINTERVAL", nullptr, -1},           {"ZQEVARGS", nullptr, -1},
        {"PROBE_TIMEOUT", nullptr, -1},        {"ZQEV_POLL_INTERVAL", nullptr, -1},
        {"HOST_INACTIVITY_LIMIT", nullptr, -1}, {"MASTER_INACTIVITY_LIMIT", nullptr, -1},
        {"RETRY_LIMIT", nullptr, -1},          {"ADJUST_DURATION", nullptr, -1},
        {"CLUSTER_CACHE_INTERVAL", nullptr, -1}, {"FLOAT_CLIENTS", nullptr, -1},
        {"FLOAT_CLIENTS_ADDR_RANGE", nullptr, -1}, {"ZOR_ZQEV_DEBUG", nullptr, -1},
        {"ZOR_ZQEV_BLOCKTIME", nullptr, -1},   {"ZOR_ZQEV_RESTARTS", nullptr, -1},
        {"ZOR_HOST_ADDR_RANGE", nullptr, -1},  {"ZQEV_REPEAT_INTERVAL", nullptr, -1},
        {"VAK_ZQEV_DEBUG", nullptr, -1},       {"VAK_ZQEV_BLOCKTIME", nullptr, -1},
        {"VAK_ZQEV_RESTARTS", nullptr, -1},    {"VAK_HOST_ADDR_RANGE", nullptr, -1},
        {nullptr, nullptr, -1},
    };
    if (readHvalues(keys, line, fp, file, lineNum, 0, "parameters") < 0)
        return 0;
    freeKeyValues(keys);
    return 1;
}

// Names are tried in the order given and the first match wins. The result is one of the caller's
// own strings, so it lives as long as they do and is not to be freed separately.
char* getmyclustername(char** names, int count, clusterConf* conf)
{
    static const char fname[] = "getmyclustername";
    if (buildHostKeyTable_(&searchTable, conf) < 0)
        return nullptr;
    confParam dirTable[] = {{"VAK_CONFDIR", nullptr}, {nullptr, nullptr}};
    const char* dir = nullptr;
    // In this mode the directory comes from VAK_ENVDIR, then VAK_CONFDIR, then the system root;
    // otherwise initenv_ gets null.
    if (vakModeFlags[0] != 0) {
        dir = std::getenv("VAK_ENVDIR");
        if (dir == nullptr)
            dir = std::getenv("VAK_CONFDIR");
        if (dir == nullptr)
            dir = zr::getSystemRoot();
    }
    if (initenv_(dirTable, dir) < 0) {
        std::free(dirTable[0].value);
        return nullptr;
    }
    const char* local = zr_getmyhostname2();
    if (local == nullptr) {
        std::free(dirTable[0].value);
        return nullptr;
    }
    // Copied, so the search does not depend on the storage behind the returned pointer while other
    // host names are looked up.
    const std::string localHost = local;
    // Must run before vakDir is taken, since the call gets the address of the row's value and may
    // change it.
    if (vakModeFlags[0] == 0)
        (void)mirrorParam_(&dirTable[0].value, &confEnvParams[ZOR_VAK_ENVDIR].value);
    // An empty value counts as unset, which makes openClusterFile go straight to ZOR_CONFDIR. The
    // pointer is borrowed from the table, so the value is freed only after the loop.
    const char* vakDir = dirTable[0].value != nullptr && dirTable[0].value[0] != '\0' ? dirTable[0].value : nullptr;

    char* found = nullptr;
    int fileErr = 0;  // the last open failure (reading a file clears zrerrno at its end)
    for (int i = 0; names != nullptr && i < count && found == nullptr; ++i) {
        if (names[i] == nullptr)
            continue;
        if (execDebug())
            confSectionLog_(LOG_DEBUG, "getmyclustername: searching cluster files ...");
        std::string path;
        FILE* fp = openClusterFile(vakDir, names[i], &path);
        if (fp == nullptr) {
            fileErr = zrerrno;
            continue;
        }
        if (searchFile(fp, path, names[i], localHost.c_str()))
            found = names[i];
        else if (execDebug())
            confSectionLog_(LOG_DEBUG, "getmyclustername: Local host %s not defined in cluster file %s",
                            localHost.c_str(), path.c_str());
        std::fclose(fp);
    }
    std::free(dirTable[0].value);
    // Set even when a cluster was found. For names a, b, c where a cannot be opened, b lacks the
    // host and c lists it, the result is c and zrerrno holds the error of a. Callers must judge by
    // the returned pointer.
    if (fileErr != 0)
        zrerrno = fileErr;
    if (found == nullptr)
        confSectionLog_(LOG_ERR, "%s: unable to find the cluster file containing local host %s", fname,
                        localHost.c_str());
    return found;
}
