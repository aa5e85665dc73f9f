// Host section of the cluster file: the keyword table, the data lines, the host
// array with its name index, thresholds and run windows.
#include "base/conf/clusterhosts.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/conf/clustermodel.h"
#include "base/conf/lexer.h"
#include "base/conf/resmap.h"
#include "base/conf/resources.h"
#include "base/conf/sections.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/numutil.h"
#include "base/util/strutil.h"
#include "naming/ns.h"

namespace {

// The order has to match the hostColumn values, since a column is found at numIndx plus its
// number. With 11 index columns HOSTNAME is entry 11 of the key table and RESOURCES is entry 15.
const char* const namedColumns[hostNamedColumns] = {"HOSTNAME", "MODEL", "TYPE",   "ND", "RESOURCES",
                                                    "RUNWINDOW", "REXPRI", "SERVER", "R",  "S"};
// Columns a Host section must name, in table order.
const hostColumn requiredColumns[] = {hcHostName, hcModel, hcType, hcResources};

// Room for 1024 characters and the terminating null. The official name may be longer than the host
// record can hold, so do_Hosts checks its length again before copying it.
constexpr int officialNameSize = 1025;
constexpr int builtinDefaultsPlus = 7;   // indices 0 to 6 default to +INFINIT_LOAD
constexpr int builtinDefaultsEnd = 11;   // indices 7 to 10 to -INFINIT_LOAD

// One table serves all Host sections. do_Hosts rebuilds it at its start, and skipSection frees the
// values through it, so two sections cannot be read at the same time.
hostKeyTable sectionTable;

// Room of the cluster file's host array, and its hosts by first name label (in
// lower case): two names can only be the same host when their first labels are.
int32_t hostCapacity = 0;
// Holds positions in the host array and not pointers, because addHost moves the array when it
// grows.
std::unordered_map<std::string, std::vector<int32_t>> hostsByLabel;

std::string firstLabel(const char* name)
{
    // "Node1.dom.ain" and "NODE1" both give "node1", so they land in the same bucket and
    // sameHostName_ then decides whether they are the same host.
    std::string label;
    for (const char* p = name; *p != '\0' && *p != '.'; ++p)
        label.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
    return label;
}

// atof, with the float conversion of a value beyond the float range giving the
// signed infinity instead of an undefined conversion.
float thresholdValue(const char* text)
{
    // atof gives 0 for text that is not a number. A value such as 1e40 fits a double but not a
    // float and becomes positive infinity here.
    const double v = std::atof(text);
    if (std::isnan(v))
        return static_cast<float>(v);
    if (v > FLT_MAX)
        return HUGE_VALF;
    if (v < -FLT_MAX)
        return -HUGE_VALF;
    return static_cast<float>(v);
}

// A whole decimal integer (optionally signed) within the 32-bit range.
bool strictInt(const std::string& text, long* out)
{
    // The digits are checked by hand because strtol would accept leading blanks and stop silently
    // at trailing text. "+5" passes; "", "-", " 5" and "5x" are refused, and *out is then left
    // alone.
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    if (i == text.size())
        return false;
    for (size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9')
            return false;
    errno = 0;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    // The explicit bounds matter where long has 64 bits: there 3000000000 does not set ERANGE but
    // is still outside the 32-bit range.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = v;
    return true;
}

// The text of a column of the section's table, or null.
const char* columnValue(const hostKeyTable& t, hostColumn c)
{
    // The threshold columns come first in the table, so the named columns are reached by adding
    // numIndx.
    return t.keys[t.numIndx + c].val;
}

bool hasColumn(const hostKeyTable& t, hostColumn c)
{
    // A negative position means that the header line did not name the column. This differs from a
    // column that is named but has no value.
    return t.keys[t.numIndx + c].position >= 0;
}

// Frees the table's values and skips the rest of a failed section, keeping the
// failure's zrerrno (the line reader clears it).
void skipSection(FILE* fp, const char* path, int* lineNum)
{
    const int err = zrerrno;
    freeAllKeyValues(sectionTable.keys);
    (void)doSkipSection(fp, lineNum, path, "host");
    zrerrno = err;
}

// Frees the record's fields, the table's values, skips the rest of the section
// and fails it.
int failSection(FILE* fp, const char* path, int* lineNum, hostInfo* host)
{
    // Only for a record that addHost has not taken yet. After that the array holds the same
    // pointers, and freeing them here would leave its entry dangling; do_Hosts therefore calls
    // skipSection alone from that point on.
    freeHostInfoFields_(host);
    skipSection(fp, path, lineNum);
    return 0;
}

// One resource word of a host that is no Boolean resource: a resource-map line
// for the host. 0, or -1 when the section must fail.
int mapHostResource(const char* name, const char* value, const char* hostName, const char* path, int* lineNum)
{
    auto* keys = static_cast<sectionKey*>(std::malloc(3 * sizeof(sectionKey)));
    if (keys == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s() failed.", path, "malloc");
        return -1;
    }
    keys[0] = {"RESOURCENAME", putstr_(name), -1};
    keys[1] = {"LOCATION", nullptr, -1};
    keys[2] = {nullptr, nullptr, -1};
    // An empty value counts as none, so "lic=" and "lic" give the same location text.
    const bool withValue = value != nullptr && value[0] != '\0';
    // The 4 covers '@', '[', ']' and the terminating null. Value "5" on host "n1" needs 1 + 2 + 4
    // = 7 bytes for "5@[n1]" with its null; without a value the text is "[n1]" and two bytes stay
    // unused.
    const size_t size = (withValue ? std::strlen(value) : 0) + std::strlen(hostName) + 4;
    keys[1].val = static_cast<char*>(std::malloc(size));
    if (keys[0].val == nullptr || keys[1].val == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s() failed.", path, "malloc");
        freeKeyValues(keys);
        std::free(keys);
        return -1;
    }
    if (withValue)
        std::snprintf(keys[1].val, size, "%s@[%s]", value, hostName);
    else
        std::snprintf(keys[1].val, size, "[%s]", hostName);
    const int rc = checkAndAddResourceMap(keys, path, lineNum);
    std::free(keys);
    return rc < 0 ? -1 : 0;
}

}  // namespace

// ---- the keyword table -----------------------------------------------------------------

void initIndexColumns(sectionKey* keys, int numIndx, int rowCount, const clusterConf* conf)
{
    if (keys == nullptr)
        return;
    // The index rows get an empty name first, so rows for which no resource is found below still
    // have valid text: buildHostKeyTable_ copies each of these names with strncpy, which must not
    // be given a null pointer.
    for (int i = 0; i < rowCount; ++i) {
        if (i < numIndx)
            keys[i].key = "";
        keys[i].val = nullptr;
        keys[i].position = 0;
    }
    int named = 0;
    if (conf != nullptr) {
        // Takes the dynamic numeric resources in table order until the index rows are full.
        // Because makeWorkingCopy puts the dynamic ones first, column numbers follow the front of
        // the table.
        for (int i = 0; conf->resTable != nullptr && i < conf->nRes && named < numIndx; ++i) {
            const resourceDef& r = conf->resTable[i];
            if ((r.flags & resFlagDynamic) != 0 && r.valueType == resValueNumeric)
                keys[named++].key = r.name;
        }
    } else {
        for (const resourceDef& r : builtinResources)
            if (named < numIndx && (r.flags & resFlagDynamic) != 0)
                keys[named++].key = r.name;
    }
}

int buildHostKeyTable_(hostKeyTable* table, const clusterConf* conf)
{
    // Releases the previous section's table first, so the function can be called again on the same
    // table. The table must therefore be zeroed or built already, not uninitialised.
    freeHostKeyTable_(table);
    const int numIndx = conf != nullptr && conf->numIndx > 0 ? conf->numIndx : 0;
    const int rows = numIndx + hostNamedColumns;
    // One entry more than the rows, for the null key that ends the table.
    table->keys = static_cast<sectionKey*>(std::calloc(static_cast<size_t>(rows) + 1, sizeof(sectionKey)));
    // calloc matters here: the strncpy below writes at most confNameSize - 1 bytes, so the last
    // byte of each name stays zero and a longer resource name is cut but still terminated.
    table->names = numIndx > 0 ? static_cast<char(*)[confNameSize]>(
                                     std::calloc(static_cast<size_t>(numIndx), confNameSize))
                               : nullptr;
    if (table->keys == nullptr || (numIndx > 0 && table->names == nullptr)) {
        freeHostKeyTable_(table);
        return -1;
    }
    table->numIndx = numIndx;
    initIndexColumns(table->keys, numIndx, rows, conf);
    // The names are the table's own: the record they came from may go first.
    for (int i = 0; i < numIndx; ++i) {
        std::strncpy(table->names[i], table->keys[i].key, confNameSize - 1);
        table->keys[i].key = table->names[i];
    }
    for (int c = 0; c < hostNamedColumns; ++c)
        table->keys[numIndx + c] = {namedColumns[c], nullptr, 0};
    // The end mark for code that walks the keys without knowing their number.
    table->keys[rows] = {nullptr, nullptr, 0};
    return 0;
}

void freeHostKeyTable_(hostKeyTable* table)
{
    if (table == nullptr)
        return;
    // The values hang on the key entries and so go before the array. Clearing the pointers and the
    // count afterwards lets buildHostKeyTable_ start from an empty table and makes a repeated call
    // free nothing twice.
    freeAllKeyValues(table->keys);
    std::free(table->keys);
    std::free(table->names);
    table->keys = nullptr;
    table->names = nullptr;
    table->numIndx = 0;
}

void freeAllKeyValues(sectionKey* keys)
{
    freeKeyValues(keys);
}

void clearHostInfo(hostInfo* host)
{
    // Zeroed pointers let freeHostInfoFields_ run on a record that is only partly filled, as
    // happens when do_Hosts gives up halfway through a line.
    if (host != nullptr)
        std::memset(host, 0, sizeof *host);
}

// ---- the host array ----------------------------------------------------------------------

void resetHostTable_()
{
    // Does not free the host array itself. It belongs together with freeing hostInfos and setting
    // nHosts to 0, as freeFileContents does; the next addHost then allocates a new array.
    hostCapacity = 0;
    hostsByLabel.clear();
}

// Takes over the heap fields of the record in either case: on 1 the array owns them, on 0 they
// have been freed. The caller must not free them again. zrerrno is set for a lack of memory but
// not for a duplicate host.
int addHost(hostInfo* host, const char* path, int* lineNum)
{
    static const char fname[] = "addHost";
    if (host == nullptr)
        return 0;
    clusterFileConf* f = clusterFileRecord_();
    if (f == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", static_cast<int>(sizeof(clusterFileConf)));
        freeHostInfoFields_(host);
        zrerrno = ZRE_NO_MEM;
        return 0;
    }
    const char* file = path != nullptr ? path : "";
    const int line = lineNum != nullptr ? *lineNum : 0;
    try {
        const std::string label = firstLabel(host->hostName);
        // Only hosts with the same first label are compared, which avoids a walk over the whole
        // array for each line. The first definition of a host stays and the later one is dropped
        // with a warning.
        if (const auto it = hostsByLabel.find(label); it != hostsByLabel.end()) {
            for (const int32_t i : it->second) {
                if (sameHostName_(f->hostInfos[i].hostName, host->hostName)) {
                    confSectionLog_(LOG_WARNING, "%s: %s(%d): host <%s> redefined, using previous definition", fname,
                                    file, line, host->hostName);
                    freeHostInfoFields_(host);
                    return 0;
                }
            }
        }
        if (f->nHosts >= hostCapacity) {
            // The room goes 16, 32, 64 and so on, held at INT32_MAX where doubling would overflow.
            // At that limit the size can no longer exceed nHosts, which the test below treats as a
            // failed allocation.
            const int32_t want = hostCapacity > 0 ? (hostCapacity > INT32_MAX / 2 ? INT32_MAX : hostCapacity * 2) : 16;
            const size_t bytes = static_cast<size_t>(want) * sizeof(hostInfo);
            auto* grown = static_cast<hostInfo*>(std::malloc(bytes));
            if (grown == nullptr || want <= f->nHosts) {
                std::free(grown);
                confSectionLog_(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc",
                                static_cast<int>(static_cast<size_t>(f->nHosts + 1) * sizeof(hostInfo)));
                freeHostInfoFields_(host);
                zrerrno = ZRE_NO_MEM;
                return 0;
            }
            if (f->nHosts > 0)
                std::memcpy(grown, f->hostInfos, static_cast<size_t>(f->nHosts) * sizeof(hostInfo));
            // The old array is freed only when the new one is filled, so a failed allocation
            // leaves the hosts read so far in place.
            std::free(f->hostInfos);
            f->hostInfos = grown;
            hostCapacity = want;
        }
        // Records the position the host is about to get, hence before nHosts goes up. If this
        // throws, the count is unchanged and the host was not added.
        hostsByLabel[label].push_back(f->nHosts);
    } catch (const std::bad_alloc&) {
        confSectionLog_(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", static_cast<int>(sizeof(hostInfo)));
        freeHostInfoFields_(host);
        zrerrno = ZRE_NO_MEM;
        return 0;
    }
    // A shallow copy: the strings, thresholds and resource array now belong to the entry in the
    // array.
    f->hostInfos[f->nHosts++] = *host;
    return 1;
}

// ---- thresholds and run windows ------------------------------------------------------------

void setThreshold(int index, hostInfo* host, int position, const char* value, float defaultValue)
{
    // busyThreshold is null when the section has no index columns, so there is nothing to set
    // then.
    if (host == nullptr || host->busyThreshold == nullptr || index < 0)
        return;
    // A column missing from the header, no value and an empty value all give the default. A value
    // of "0.7" in a named column is stored as 0.7.
    if (position == -1 || value == nullptr || value[0] == '\0')
        host->busyThreshold[index] = defaultValue;
    else
        host->busyThreshold[index] = thresholdValue(value);
}

int parseWindowTime(const char* text, float* hour, int* day)
{
    if (text == nullptr)
        return -1;
    std::string rest = text;
    std::string parts[3];  // day, hour, minute as written
    int given = 0;
    // Splits from the right, so the minutes are found first whatever else is given. "5:19:30"
    // leaves day "5", hour "19", minute "30"; "19:30" leaves the hour in `rest`. After two splits
    // a further colon stays in `rest`, and strictInt then refuses a text such as "1:2:3:4".
    for (;;) {
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos || given == 2)
            break;
        parts[2 - given] = rest.substr(colon + 1);
        rest.resize(colon);
        ++given;
    }
    // "H" is an hour alone, "H:M" an hour and its minutes, "D:H:M" a day besides.
    long d = 0, h = 0, m = 0;
    if (given == 0) {
        if (!strictInt(rest, &h))
            return -1;
    } else if (given == 1) {
        if (!strictInt(rest, &h) || !strictInt(parts[2], &m))
            return -1;
    } else {
        if (!strictInt(rest, &d) || !strictInt(parts[1], &h) || !strictInt(parts[2], &m))
            return -1;
    }
    // strictInt lets signs through, so negative numbers are caught here. The last time of a day is
    // 23:59; "24:00" is refused.
    if (m < 0 || m > 59 || h < 0 || h > 23)
        return -1;
    if (given == 2) {
        if (d < 0)
            return -1;
        // Day 0 is stored as 7, so a given day comes out as 1 to 7 and the result 0 is left to
        // mean that no day was written. checkWindow relies on that.
        if (d == 0)
            d = 7;
        if (d > 7)
            return -1;
    }
    if (hour != nullptr)
        *hour = static_cast<float>(h) + static_cast<float>(m) / 60.0f;
    if (day != nullptr)
        *day = static_cast<int>(d);
    return 0;
}

int checkWindow(char* window, const char* context)
{
    const char* where = context != nullptr ? context : "";
    // The window is split at its first dash by writing a null over it for the duration of the
    // parsing, so the text must be writable. The dash is put back before either result is looked
    // at, and the caller finds its text unchanged.
    char* dash = window != nullptr ? std::strchr(window, '-') : nullptr;
    if (dash == nullptr) {
        confSectionLog_(LOG_ERR, "Bad time expression in %s", where);
        return -1;
    }
    *dash = '\0';
    float closeHour = 0, openHour = 0;
    int closeDay = 0, openDay = 0;
    const int bad = parseWindowTime(dash + 1, &closeHour, &closeDay) < 0 || parseWindowTime(window, &openHour, &openDay) < 0;
    *dash = '-';
    if (bad) {
        confSectionLog_(LOG_ERR, "Bad time expression in %s", where);
        return -1;
    }
    // A day must be given on both sides or on neither. "19:00-8:30" and "5:19:00-1:8:30" pass,
    // "5:19:00-8:30" does not. The order of the two times is not checked, so a window may run past
    // midnight.
    if ((openDay == 0) != (closeDay == 0)) {
        confSectionLog_(LOG_ERR, "Ambiguous time in %s", where);
        return -1;
    }
    return 0;
}

// Drops the bad windows and joins the good ones with single blanks. "20:00-8:30 25:00-1:00" gives
// "20:00-8:30" and leaves zrerrno at ZRE_CONF_SYNTAX for the dropped word, so a set error does not
// mean a null result. Null comes back for null text, for a lack of memory, or when no window is
// left. The result is heap text owned by the caller.
char* validWindow(const char* text, const char* path, int* lineNum, const char* section)
{
    if (text == nullptr)
        return nullptr;
    std::string kept;
    try {
        std::string copy = text;
        char* cursor = copy.data();
        for (char* word = getNextWord_(&cursor); word != nullptr; word = getNextWord_(&cursor)) {
            std::string window = word;
            if (checkWindow(window.data(), section) < 0) {
                confSectionLog_(LOG_ERR, "File %s section %s at line %d: Bad time expression <%s>; ignored.",
                                path != nullptr ? path : "", section != nullptr ? section : "",
                                lineNum != nullptr ? *lineNum : 0, word);
                zrerrno = ZRE_CONF_SYNTAX;
                continue;
            }
            if (!kept.empty())
                kept.push_back(' ');
            kept += window;
        }
    } catch (const std::bad_alloc&) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    if (kept.empty()) {
        zrerrno = ZRE_CONF_SYNTAX;
        return nullptr;
    }
    char* out = putstr_(kept.c_str());
    if (out == nullptr)
        zrerrno = ZRE_NO_MEM;
    return out;
}

// ---- the section ---------------------------------------------------------------------------

int do_Hosts(FILE* fp, const char* path, int* lineNum, clusterConf* conf)
{
    static const char fname[] = "do_Hosts";
    int dummy = 0;
    if (lineNum == nullptr)
        lineNum = &dummy;
    const char* file = path != nullptr ? path : "";
    // Rebuilt for each section from its conf, since the number and names of the index columns come
    // from there.
    if (buildHostKeyTable_(&sectionTable, conf) < 0)
        return 0;
    hostKeyTable& t = sectionTable;
    sectionKey* keys = t.keys;

    char* line = getNextLineC_(fp, lineNum, 1);
    if (line == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, file, *lineNum, "host");
        return 0;
    }
    if (isSectionEnd(line, file, lineNum, "host")) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): empty host section", fname, file, *lineNum);
        return 0;
    }
    if (std::strchr(line, '=') != nullptr) {
        confSectionLog_(LOG_ERR,
                        "%s: File %s at line %d: Horizontal %s section not implemented yet; use vertical format; "
                        "section ignored",
                        fname, file, *lineNum, "host");
        (void)doSkipSection(fp, lineNum, file, "host");
        return 0;
    }
    if (!matchKeyLine(keys, line, 0)) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): keyword line format error for section host, ignoring section", fname,
                        file, *lineNum);
        (void)doSkipSection(fp, lineNum, file, "host");
        return 0;
    }
    // Without these columns no line could give a usable host, so the whole section is dropped
    // before a data line is read. The other named columns have defaults.
    for (const hostColumn c : requiredColumns) {
        if (!hasColumn(t, c)) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): keyword line: key %s is missing in section host, ignoring section",
                            fname, file, *lineNum, namedColumns[c]);
            (void)doSkipSection(fp, lineNum, file, "host");
            freeAllKeyValues(keys);
            return 0;
        }
    }
    // SERVER takes precedence over R. Clearing useR here keeps the R column out of the per-line
    // code, although its values are still read along with the others.
    bool useR = hasColumn(t, hcR);
    if (useR && hasColumn(t, hcServer)) {
        confSectionLog_(LOG_WARNING,
                        "%s: %s(%d): keyword line: conflicting keyword definition: you cannot define both 'R' and "
                        "'SERVER'. 'R' ignored",
                        fname, file, *lineNum);
        useR = false;
    }
    const int numIndx = t.numIndx;
    const int userIndices = conf != nullptr ? conf->numUsrIndx : 0;

    // One pass per data line. A line with bad values, a bad host name or a host already known is
    // dropped and the next one is read; a lack of memory, a run window value with no valid window,
    // or a failed resource mapping ends the section with 0. Reaching the end of the file here
    // still counts as success, so the hosts read so far stand.
    for (;;) {
        line = getNextLineC_(fp, lineNum, 1);
        if (line == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, file, *lineNum, "host");
            freeAllKeyValues(keys);
            return 1;
        }
        // The values of the previous line are freed at the top of the pass, so the many `continue`
        // paths below need no release of their own.
        freeAllKeyValues(keys);
        hostInfo host;
        clearHostInfo(&host);
        if (isSectionEnd(line, file, lineNum, "host"))
            return 1;
        if (readColumnValues(keys, line) < 0) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): values do not match keys for section host, ignoring line", fname,
                            file, *lineNum);
            continue;
        }
        const char* written = columnValue(t, hcHostName);
        if (written == nullptr || std::strlen(written) >= hostNameFieldSize) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): too long host name, ignored.", fname, file, *lineNum);
            continue;
        }
        // The resource words are split before the name is resolved because the word "vnode" among
        // them decides whether the name service is asked at all. The text is copied because the
        // word reader works on a writable buffer.
        std::vector<std::string> words;
        try {
            std::string text = columnValue(t, hcResources) != nullptr ? columnValue(t, hcResources) : "";
            char* cursor = text.data();
            for (char* w = getNextWord_(&cursor); w != nullptr; w = getNextWord_(&cursor))
                words.emplace_back(w);
        } catch (const std::bad_alloc&) {
            confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
            zrerrno = ZRE_NO_MEM;
            return failSection(fp, file, lineNum, &host);
        }
        bool vnode = false;
        for (const std::string& w : words)
            vnode = vnode || w == "vnode";
        char official[officialNameSize];
        const char* name = written;
        // A vnode host keeps its name as written. Any other host is stored under its official
        // name, so two aliases of one machine meet in the duplicate check of addHost.
        if (!vnode) {
            if (ns_getHostNameByName_(written, official, sizeof official) == nullptr) {
                confSectionLog_(LOG_ERR, "%s: %s(%d): Invalid hostname %s in section host. Ignoring host", fname,
                                file, *lineNum, written);
                continue;
            }
            official[sizeof official - 1] = '\0';
            if (std::strlen(official) >= hostNameFieldSize) {
                confSectionLog_(LOG_ERR, "%s: %s(%d): too long host name, ignored.", fname, file, *lineNum);
                continue;
            }
            name = official;
        }
        // Fits because both possible sources have been checked against hostNameFieldSize above. A
        // new way of choosing the name needs the same check.
        std::strcpy(host.hostName, name);
        host.hostModel = putstr_(columnValue(t, hcModel));
        host.hostType = putstr_(columnValue(t, hcType));
        if (host.hostModel == nullptr || host.hostType == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            zrerrno = ZRE_NO_MEM;
            return failSection(fp, file, lineNum, &host);
        }
        // INT_MAX marks a section without an ND column, as opposed to a host with a written count
        // of 0.
        host.nDisks = hasColumn(t, hcNd) ? atoiClamped_(columnValue(t, hcNd)) : INT_MAX;

        if (numIndx > 0) {
            host.busyThreshold = static_cast<float*>(std::malloc(static_cast<size_t>(numIndx) * sizeof(float)));
            if (host.busyThreshold == nullptr) {
                confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
                zrerrno = ZRE_NO_MEM;
                return failSection(fp, file, lineNum, &host);
            }
        }
        for (int i = 0; i < numIndx; ++i) {
            float def = INFINIT_LOAD;
            bool readColumn = true;
            // Columns 0 to 6 default to the positive limit and 7 to 10 to the negative one. The
            // user indices that follow default by their order type, positive for increasing. With
            // numUsrIndx 2 those are columns 11 and 12; from column 13 on the text of the line is
            // not read and the positive limit is set.
            if (i >= builtinDefaultsPlus && i < builtinDefaultsEnd) {
                def = -INFINIT_LOAD;
            } else if (i >= builtinDefaultsEnd && i < builtinDefaultsEnd + userIndices) {
                // Column number and table position are taken as equal, which rests on the dynamic
                // resources standing first in the table given by conf.
                const bool increasing = conf != nullptr && conf->resTable != nullptr && i < conf->nRes &&
                                        conf->resTable[i].orderType == resOrderIncreasing;
                def = increasing ? INFINIT_LOAD : -INFINIT_LOAD;
            } else if (i >= builtinDefaultsEnd) {
                readColumn = false;
            }
            if (readColumn)
                setThreshold(i, &host, keys[i].position, keys[i].val, def);
            else
                setThreshold(i, &host, -1, nullptr, def);
            if (i == 3) {
                const float ut = host.busyThreshold[3];
                // Column 3 is a fraction, but a percentage is accepted too: 90 becomes 0.9.
                // Exactly 1 stays as it is, and the upper bound keeps the default limit from being
                // divided.
                if (ut > 1.0f && ut < INFINIT_LOAD) {
                    confSectionLog_(LOG_INFO,
                                    "%s: %s(%d): value for threshold ut <%2.2f> is greater than 1, assumming <%5.1f%%>",
                                    fname, file, *lineNum, static_cast<double>(ut), static_cast<double>(ut));
                    host.busyThreshold[3] = ut / 100.0f;
                }
            }
        }
        host.numIndx = numIndx;

        // Whole words are compared, so "a=1" twice is reported and dropped once, while "a=1" and
        // "a=2" are both kept.
        std::vector<std::string> kept;
        try {
            kept.reserve(words.size() > static_cast<size_t>(hostResourceWordsFirst) ? words.size()
                                                                                    : hostResourceWordsFirst);
            for (const std::string& w : words) {
                bool again = false;
                for (const std::string& k : kept)
                    again = again || k == w;
                if (again) {
                    confSectionLog_(LOG_ERR,
                                    "%s: %s(%d): Resource <%s> multiply specified for host %s in section host. "
                                    "Ignored.",
                                    fname, file, *lineNum, w.c_str(), host.hostName);
                    continue;
                }
                kept.push_back(w);
            }
        } catch (const std::bad_alloc&) {
            confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
            zrerrno = ZRE_NO_MEM;
            return failSection(fp, file, lineNum, &host);
        }
        if (!kept.empty()) {
            // Sized for all kept words although only the Boolean ones are stored in it later. That
            // is why the loop after addHost can append without checking for room.
            host.resources = static_cast<char**>(std::calloc(kept.size(), sizeof(char*)));
            if (host.resources == nullptr) {
                confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
                zrerrno = ZRE_NO_MEM;
                return failSection(fp, file, lineNum, &host);
            }
        }

        host.rexPriority = hasColumn(t, hcRexPri) ? atoiClamped_(columnValue(t, hcRexPri)) : 0;
        // A host is a server unless the R or SERVER column says otherwise. A value of 0 in the
        // column in force makes it a client.
        host.isServer = 1;
        if (useR)
            host.isServer = static_cast<char>(atoiClamped_(columnValue(t, hcR)));
        if (hasColumn(t, hcServer))
            host.isServer = static_cast<char>(atoiClamped_(columnValue(t, hcServer)));

        const char* windows = columnValue(t, hcRunWindow);
        if (hasColumn(t, hcRunWindow) && windows != nullptr && windows[0] != '\0') {
            // zrerrno is cleared so that what validWindow sets can be told apart from an older
            // error. The old value comes back only when each window was good; after a dropped
            // window ZRE_CONF_SYNTAX stays set although the host is accepted.
            const int savedErr = zrerrno;
            zrerrno = 0;
            host.windows = validWindow(windows, file, lineNum, "Host");
            if (host.windows == nullptr) {
                if (zrerrno == ZRE_NO_MEM) {
                    confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
                } else {
                    zrerrno = ZRE_CONF_SYNTAX;
                    confSectionLog_(LOG_ERR, "%s: %s() failed. %M.", fname, "validWindow");
                }
                return failSection(fp, file, lineNum, &host);
            }
            if (zrerrno == 0)
                zrerrno = savedErr;
        }

        // The fields have already been freed by addHost at this point, so there is nothing to
        // release before the next line.
        if (!addHost(&host, file, lineNum))
            continue;

        clusterFileConf* f = clusterFileRecord_();
        const int at = f->nHosts - 1;
        // The resources are handled only after the host was accepted. A redefined host thus leaves
        // no resource-map entries behind, and the map entries use the name stored in the array.
        for (const std::string& w : kept) {
            hostInfo* h = &f->hostInfos[at];
            std::string resName = w;
            std::string value;
            bool hasValue = false;
            // Splits at the first equals sign: "lic=a=b" is resource "lic" with the value "a=b".
            if (const size_t eq = w.find('='); eq != std::string::npos) {
                resName = w.substr(0, eq);
                value = w.substr(eq + 1);
                hasValue = true;
                // mapHostResource writes the value into a text of the form "value@[host]", where
                // these characters are separators and would change its meaning.
                if (value.find_first_of("@[]") != std::string::npos) {
                    confSectionLog_(LOG_ERR,
                                    "%s: %s(%d): character \"@\", \"[\", and \"]\" are not allowed in <%s> of "
                                    "resource <%s>; ignoring the resource",
                                    fname, file, *lineNum, value.c_str(), resName.c_str());
                    continue;
                }
            }
            const char* bare = resName.c_str();
            // The leading '!' is left out for the look-up only; the word is stored with it.
            if (bare[0] == '!')
                ++bare;
            const int r = getResourceIndex(bare);
            // The index from getResourceIndex is used with the shared definitions, not with
            // `conf`, whose table makeWorkingCopy has reordered: the same number could mean
            // another resource there.
            if (r >= 0 && sharedClusterConf_()->resTable[r].valueType == resValueBoolean) {
                char* copy = putstr_(resName.c_str());
                if (copy == nullptr) {
                    confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
                    zrerrno = ZRE_NO_MEM;
                    // The host is already in the array, which owns its fields, so only the table
                    // values are freed and the rest of the section is skipped. The host itself
                    // stays in the record.
                    skipSection(fp, file, lineNum);
                    return 0;
                }
                h->resources[h->nResources++] = copy;
                if (hasValue && !value.empty())
                    confSectionLog_(LOG_ERR, "%s: %s(%d): boolean resource <%s> cannot have value <%s>; ignoring the value",
                                    fname, file, *lineNum, resName.c_str(), value.c_str());
                continue;
            }
            // Reached by resources of another value type and by names that getResourceIndex does
            // not know. They are kept not in the host record but as a map entry located on this
            // host.
            if (mapHostResource(resName.c_str(), value.c_str(), h->hostName, file, lineNum) < 0) {
                skipSection(fp, file, lineNum);
                return 0;
            }
        }
    }
}
