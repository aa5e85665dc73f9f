// Task lists: the two process-wide tables, their loading from the task files,
// the public look-up, add, drop and list calls, and the task-file writer.
#include "base/conf/tasks.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/conf/confenv.h"
#include "base/conf/lexer.h"
#include "base/log/errors.h"
#include "base/util/mbtext.h"
#include "nt/ntlib.h"
#include "win/lasterror.h"

namespace {

// Constant-initialised, so a static installer may register before this module's
// own initialisation would run.
taskQevService qevService = {};

// Each entry has the task name as its key and, in hData, a heap copy of the resource requirement,
// or null when there is none. The text form "name/requirement" exists only in files, arguments and
// listings: putTask_ splits it, and sortedEntries and listTasks_ join it again.
taskTable remoteTasks = {};
taskTable localTasks = {};
// Guards against making or freeing the tables twice. lookupTask_ also tests it, as it does not
// load anything itself.
bool tablesMade = false;
bool listsLoaded = false;   // set by the first successful read, kept for the process

// The last listing (a null-terminated array of heap strings).
char** taskList = nullptr;

void freeList()
{
    if (taskList == nullptr)
        return;
    // Works for a half-filled listing as well, because listTasks_ allocates the array zeroed and
    // the first unused slot ends the walk.
    for (char** p = taskList; *p != nullptr; ++p)
        std::free(*p);
    std::free(taskList);
    taskList = nullptr;
}

// Makes both tables or neither: if the second cannot be made, the first is released and the flag
// stays false, so a later call can try again.
int makeTables()
{
    if (tablesMade)
        return 0;
    if (h_initTab_(&remoteTasks, 0) < 0)
        return -1;
    if (h_initTab_(&localTasks, 0) < 0) {
        h_freeTab_(&remoteTasks, nullptr);
        return -1;
    }
    tablesMade = true;
    return 0;
}

void freeTables()
{
    if (!tablesMade)
        return;
    h_freeTab_(&remoteTasks, nullptr);
    h_freeTab_(&localTasks, nullptr);
    tablesMade = false;
}

// What every public call does first: the lists loaded (once), the tables there.
int ensureLoaded()
{
    // freeTaskLists_ does not reset this flag. A call after it gets new, empty tables and the task
    // files are not read again.
    if (!listsLoaded)
        return loadTaskLists_();
    return makeTables();
}

// 1 when `path` names a regular file this process may read.
bool readableFile(const char* path)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as one; directories and
    // pipes do not.
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, R_OK) == 0;
}

// The user's task file: HOMEDRIVE followed by HOMEPATH when both are set, else
// the home directory. False when there is none or the path does not fit.
bool userTaskPath(char* path)
{
    const char* home = nullptr;
    if (std::getenv("HOMEDRIVE") != nullptr && std::getenv("HOMEPATH") != nullptr) {
        home = getHomeDrivePath();
    } else {
        home = std::getenv("HOME");
        // An empty HOME is treated like a missing one; otherwise the path would become "/.zortask"
        // in the root directory.
        if (home != nullptr && home[0] == '\0')
            home = nullptr;
    }
    if (home == nullptr)
        return false;
    const int n = std::snprintf(path, taskPathSize, "%s/.zortask", home);
    // snprintf returns the length the full text needs, without the terminator, so a result equal
    // to taskPathSize already means the path was cut.
    return n > 0 && n < taskPathSize;
}

// The task name of an entry (the part before the separator).
std::string taskName(const char* entry)
{
    // For "cc/mem" with the separator '/' this gives "cc"; an entry without a separator is a name
    // as a whole.
    const char* sep = mbStrchr_(entry, taskSeparator_());
    return sep != nullptr ? std::string(entry, static_cast<size_t>(sep - entry)) : std::string(entry);
}

bool equalsWord(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// ---- reading one file -------------------------------------------------------------

enum class section { none, remote, local };

// Sets the error and gives -1, so an error exit fits in one return statement.
int fail(int err)
{
    zrerrno = err;
    return -1;
}

// Applies one task file to the caller's tables, which it does not own. read finds the sections,
// sectionLine takes a line apart and entry changes the tables. The removal tables may be null,
// which together with keepRemovals decides whether a removal that hits nothing is remembered.
struct taskFileReader {
    taskTable* localRemove;
    taskTable* remoteRemove;
    taskTable* localAdd;
    taskTable* remoteAdd;
    int keepRemovals;

    // The next item of a section line: an entry in double quotes or a word in
    // RemoteTasks, a word in LocalTasks. False when it cannot be read.
    static bool nextItem(section in, char** cursor, std::string* item)
    {
        zrerrno = ZRE_NO_ERR;
        const char* got = in == section::remote ? getNextEnclosedValue_(cursor, '"', '"') : getNextWord_(cursor);
        if (got == nullptr)
            return false;
        // Copied because sectionLine cuts the sign off the item and reads another one after it.
        item->assign(got);
        return true;
    }

    // An addition goes to the section's add table. A removal first takes the name out of that
    // table; only if it was not there, and removals are kept, is it put in the removal table. So
    // "+ cc" followed by "- cc" leaves no trace in either, while "- cc" alone is recorded with
    // keepRemovals 1 and ignored with 0.
    int entry(section in, const std::string& text, bool remove)
    {
        // Checked before putTask_ does so, since a long entry in a file is reported as
        // ZRE_BAD_RESREQ and not as a bad argument.
        if (text.size() > static_cast<size_t>(taskEntryMax))
            return fail(ZRE_BAD_RESREQ);
        taskTable* add = in == section::remote ? remoteAdd : localAdd;
        taskTable* removals = in == section::remote ? remoteRemove : localRemove;
        if (!remove)
            return putTask_(text.c_str(), add) < 0 ? -1 : 0;
        if (dropTask_(text.c_str(), add) == 0 || keepRemovals == 0 || removals == nullptr)
            return 0;
        return putTask_(text.c_str(), removals) < 0 ? -1 : 0;
    }

    // One line inside a section; *in becomes none at its End line.
    int sectionLine(section* in, char* line)
    {
        char* cursor = line;
        std::string item;
        if (!nextItem(*in, &cursor, &item))
            return fail(ZRE_BAD_RESREQ);
        if (equalsWord(item, "End")) {
            const char* name = getNextWord_(&cursor);
            const char* want = *in == section::remote ? "RemoteTasks" : "LocalTasks";
            // End must name the section that is open: "End LocalTasks" inside RemoteTasks makes
            // the file fail.
            if (name == nullptr || strcasecmp(name, want) != 0)
                return fail(ZRE_BAD_RESREQ);
            *in = section::none;
            return 0;
        }
        bool remove = false;
        // The sign may stand alone or stick to the name: "- cc" and "-cc" both remove cc, and
        // plain "cc" adds it like "+ cc".
        if (item == "+" || item == "-") {
            remove = item == "-";
            if (!nextItem(*in, &cursor, &item))
                return fail(ZRE_BAD_RESREQ);
        } else if (item[0] == '+' || item[0] == '-') {
            remove = item[0] == '-';
            // Takes off one sign only, so "--cc" removes a task called "-cc".
            item.erase(0, 1);
        }
        return entry(*in, item, remove);
    }

    // Outside a section only a Begin line with a known section name is accepted, and the first bad
    // line ends the reading. Entries from earlier lines stay in the tables; nothing is rolled
    // back.
    int read(FILE* fp)
    {
        section in = section::none;
        for (;;) {
            // Cleared before each line because a null line has two meanings: with ZRE_NO_MEM set
            // it is a failure, otherwise the end of the file.
            zrerrno = ZRE_NO_ERR;
            char* line = getNextLine_(fp, 1);
            if (line == nullptr) {
                if (zrerrno == ZRE_NO_MEM)
                    return -1;
                // A file that ends before its End line is an error; an empty file is not.
                return in != section::none ? fail(ZRE_BAD_TASKF) : 0;
            }
            if (in != section::none) {
                if (sectionLine(&in, line) < 0)
                    return -1;
                continue;
            }
            char* cursor = line;
            const char* first = getNextWord_(&cursor);
            // Copied before the next word is fetched, so the comparison does not depend on whether
            // that call reuses the buffer.
            const std::string begin = first != nullptr ? first : "";
            const char* second = getNextWord_(&cursor);
            if (!equalsWord(begin, "Begin") || second == nullptr)
                return fail(ZRE_BAD_TASKF);
            if (strcasecmp(second, "RemoteTasks") == 0)
                in = section::remote;
            else if (strcasecmp(second, "LocalTasks") == 0)
                in = section::local;
            else
                return fail(ZRE_BAD_TASKF);
        }
    }
};

// ---- writing ----------------------------------------------------------------------

// The entries of a table as the listings and files show them, sorted by strcmp.
std::vector<std::string> sortedEntries(taskTable* table)
{
    std::vector<std::string> out;
    // A missing table counts as empty, so writeTaskFile_ can be given null for tables it has no
    // entries for.
    if (table == nullptr)
        return out;
    const char sep = taskSeparator_();
    hWalk walk{};
    for (hEnt* e = h_firstEnt_(table, &walk); e != nullptr; e = h_nextEnt_(&walk)) {
        std::string text = e->keyname;
        if (e->hData != nullptr) {
            text += sep;
            text += static_cast<const char*>(e->hData);
        }
        out.push_back(std::move(text));
    }
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return std::strcmp(a.c_str(), b.c_str()) < 0;
    });
    return out;
}

// The file for writing: not through a symbolic link, a regular file with one
// name, emptied only once that is known. Null with zrerrno set.
FILE* createTaskFile(const char* path)
{
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting for
    // a reader on a pipe. O_TRUNC is left out on purpose of the checks below: with it a wrong file
    // would be emptied before they run.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        zrerrno = taskOpenError_(win::errnoToWinError(errno));
        return nullptr;
    }
    struct stat st {};
    // The order counts: ftruncate comes last and runs only when the file is regular and has a
    // single link.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        zrerrno = ZRE_FILE_SYS;
        return nullptr;
    }
    // Non-blocking mode was wanted for the open alone, so it is taken off before the stream
    // writes.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0)
        (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE* fp = ::fdopen(fd, "w");
    // From a successful fdopen on, the stream owns the descriptor; when it fails the descriptor
    // has to be closed by hand.
    if (fp == nullptr) {
        ::close(fd);
        zrerrno = ZRE_FILE_SYS;
    }
    return fp;
}

}  // namespace

// ---- separators, errors, registration ------------------------------------------------

char taskSeparator_()
{
    // Read afresh on each call. Only the first character counts, so ":;" gives ':', and an empty
    // value acts like an unset one.
    const char* trs = std::getenv("ZOR_TRS");
    return trs != nullptr && trs[0] != '\0' ? trs[0] : '/';
}

int taskOpenError_(win::DWORD winCode)
{
    return confOpenError_(winCode, ZRE_FILE_SYS);
}

void registerTaskQev_(const taskQevService* service)
{
    // The structure is copied, so the caller's may go away afterwards. Null clears the
    // registration, and the members are tested for null before they are called.
    qevService = service != nullptr ? *service : taskQevService{};
}

int cmpTaskNames_(const void* a, const void* b)
{
    // qsort passes pointers to the array elements, which are themselves char pointers, hence one
    // step of indirection before the compare.
    return std::strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

// ---- table steps ---------------------------------------------------------------------

int putTask_(const char* entry, taskTable* table)
{
    // The length limit covers the whole entry, with name, separator and requirement.
    if (entry == nullptr || table == nullptr || std::strlen(entry) > static_cast<size_t>(taskEntryMax))
        return fail(ZRE_BAD_ARGS);
    const char* sep = mbStrchr_(entry, taskSeparator_());
    char* requirement = nullptr;
    // A separator at the very end carries no requirement, so "cc/" is stored just like "cc".
    if (sep != nullptr && sep[1] != '\0') {
        // The copy is made before the table is touched, so lack of memory here leaves an existing
        // entry as it was.
        requirement = strdup(sep + 1);
        if (requirement == nullptr)
            return fail(ZRE_NO_MEM);
    }
    try {
        const std::string name = taskName(entry);
        hEnt* e = h_addEnt_(table, name.c_str(), nullptr);
        if (e == nullptr) {
            std::free(requirement);
            return -1;
        }
        // Adding a name again replaces its requirement, also by none. The old text is freed first,
        // and from the next line on the entry owns the new one.
        std::free(e->hData);
        e->hData = requirement;
        return 0;
    } catch (const std::bad_alloc&) {
        std::free(requirement);
        return fail(ZRE_NO_MEM);
    }
}

// Only the name part counts: "cc/mem" removes cc whatever requirement is stored with it. A name
// that is not in the table gives -1, by which taskFileReader::entry learns that there was nothing
// to drop.
int dropTask_(const char* entry, taskTable* table)
{
    if (entry == nullptr || table == nullptr)
        return fail(ZRE_BAD_ARGS);
    hEnt* e = nullptr;
    try {
        e = h_getEnt_(table, taskName(entry).c_str());
    } catch (const std::bad_alloc&) {
        return fail(ZRE_NO_MEM);
    }
    if (e == nullptr)
        return fail(ZRE_BAD_ARGS);
    h_delEnt_(table, e);
    return 0;
}

// The array and its strings belong to this module. They last until the next listing that gets this
// far or until freeTaskLists_, and the caller must not free them.
int listTasks_(char*** listOut, taskTable* table, int sorted)
{
    if (listOut == nullptr || table == nullptr)
        return fail(ZRE_BAD_ARGS);
    freeList();
    const int count = table->numEnts;
    // The extra zeroed slot ends the array, and it also lets freeList clean up correctly when a
    // copy fails halfway.
    taskList = static_cast<char**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
    if (taskList == nullptr)
        return fail(ZRE_NO_MEM);
    const char sep = taskSeparator_();
    hWalk walk{};
    int n = 0;
    // The test against count keeps the last slot free for the terminator.
    for (hEnt* e = h_firstEnt_(table, &walk); e != nullptr && n < count; e = h_nextEnt_(&walk)) {
        char text[taskReqSize];
        if (e->hData != nullptr)
            std::snprintf(text, sizeof text, "%s%c%s", e->keyname, sep, static_cast<const char*>(e->hData));
        else
            std::snprintf(text, sizeof text, "%s", e->keyname);
        taskList[n] = strdup(text);
        if (taskList[n] == nullptr) {
            freeList();
            return fail(ZRE_NO_MEM);
        }
        ++n;
    }
    if (sorted != 0 && n > 0)
        std::qsort(taskList, static_cast<size_t>(n), sizeof(char*), cmpTaskNames_);
    *listOut = taskList;
    return count;
}

void freeTaskLists_()
{
    freeTables();
    freeList();
}

// ---- files ---------------------------------------------------------------------------

int readTaskFile_(const char* path, taskTable* localRemove, taskTable* remoteRemove, taskTable* localAdd,
                  taskTable* remoteAdd, int keepRemovals)
{
    // The two add tables are required; the removal tables may be null.
    if (path == nullptr || localAdd == nullptr || remoteAdd == nullptr)
        return fail(ZRE_BAD_ARGS);
    FILE* fp = std::fopen(path, "r");
    if (fp == nullptr)
        return fail(taskOpenError_(win::errnoToWinError(errno)));
    // The order must match the members of taskFileReader; four of them have the same type, so a
    // mix-up would compile.
    taskFileReader reader{localRemove, remoteRemove, localAdd, remoteAdd, keepRemovals};
    int rc = -1;
    // Strings inside the reader can throw; catching it here makes sure the file is closed on that
    // path too.
    try {
        rc = reader.read(fp);
    } catch (const std::bad_alloc&) {
        rc = fail(ZRE_NO_MEM);
    }
    std::fclose(fp);
    return rc;
}

// Writes the form that taskFileReader reads back, with additions before removals in both sections
// and the entries sorted, so equal tables give equal files.
int writeTaskFile_(const char* path, taskTable* localRemove, taskTable* remoteRemove, taskTable* localAdd,
                   taskTable* remoteAdd)
{
    if (path == nullptr)
        return fail(ZRE_BAD_ARGS);
    try {
        // Collected before the file is opened, because createTaskFile empties it: if memory runs
        // out here the old contents are still there.
        const auto localAdds = sortedEntries(localAdd);
        const auto localRemoves = sortedEntries(localRemove);
        const auto remoteAdds = sortedEntries(remoteAdd);
        const auto remoteRemoves = sortedEntries(remoteRemove);
        FILE* fp = createTaskFile(path);
        if (fp == nullptr)
            return -1;
        std::fputs("Begin LocalTasks\n", fp);
        for (const auto& e : localAdds)
            std::fprintf(fp, "+ %s\n", e.c_str());
        for (const auto& e : localRemoves)
            std::fprintf(fp, "- %s\n", e.c_str());
        std::fputs("End LocalTasks\n\n", fp);
        std::fputs("Begin RemoteTasks\n", fp);
        // The quotes keep an entry with blanks in its requirement together as one item when it is
        // read again.
        for (const auto& e : remoteAdds)
            std::fprintf(fp, "+ \"%s\"\n", e.c_str());
        for (const auto& e : remoteRemoves)
            std::fprintf(fp, "- %s\n", e.c_str());
        std::fputs("End RemoteTasks\n\n", fp);
        // Asked before fclose, after which the stream may not be used.
        const bool written = std::ferror(fp) == 0;
        // fclose stands first so that it runs even after a write error. Its own result matters
        // too, as buffered text may only reach the disk at this point.
        if (std::fclose(fp) != 0 || !written)
            return fail(ZRE_FILE_SYS);
        return 0;
    } catch (const std::bad_alloc&) {
        return fail(ZRE_NO_MEM);
    }
}

// Starts with empty tables and reads up to three files into them: the general one, the one for the
// cluster and the user's own. Each works on the result of those before it, so the user's file can
// replace a requirement or remove a task. One file read without error is enough.
int loadTaskLists_()
{
    freeTables();
    if (makeTables() < 0)
        return -1;
    // Has to come before confValue_, which is asked for the configuration directory below.
    if (initenv_(nullptr, nullptr) < 0)
        return -1;
    char path[taskPathSize];
    // Works on whatever path holds at that moment. A file that is missing or bad is passed over
    // and the next one still gets its turn.
    auto readOne = [&path] {
        if (readableFile(path) && readTaskFile_(path, nullptr, nullptr, &localTasks, &remoteTasks, 0) == 0)
            listsLoaded = true;
    };
    const char* confDir = confValue_("ZOR_CONFDIR");
    if (confDir != nullptr) {
        int n = std::snprintf(path, sizeof path, "%s/zor.task", confDir);
        if (n > 0 && n < taskPathSize)
            readOne();
        // The cluster name is known only through the registered service; without it this file is
        // left out.
        const char* cluster = qevService.clusterName != nullptr ? qevService.clusterName() : nullptr;
        if (cluster != nullptr) {
            n = std::snprintf(path, sizeof path, "%s/zor.task.%s", confDir, cluster);
            if (n > 0 && n < taskPathSize)
                readOne();
        }
    }
    if (userTaskPath(path))
        readOne();
    if (!listsLoaded)
        return fail(ZRE_BAD_TASKF);
    return 0;
}

// ---- public calls ----------------------------------------------------------------------

int lookupTask_(const char* command, char* out, int mode)
{
    // Emptied first, so an empty string afterwards means no requirement was found. The buffer must
    // have room for taskReqSize bytes.
    if (out != nullptr)
        out[0] = '\0';
    // Mode 2 gives 0 only for a task in the local list and 1 for everything else, unknown commands
    // included. The other modes give 1 only for a task in the remote list. Without tables both
    // fall back to their answer for an unknown command.
    if (command == nullptr || !tablesMade)
        return mode == 2 ? 1 : 0;
    const char* name = command;
    const char* trs = std::getenv("ZOR_TRS");
    // With the default separator a path is cut to its last part, so "/usr/bin/cc" is looked up as
    // "cc". When ZOR_TRS is set the command is taken whole.
    if (trs == nullptr || trs[0] == '\0') {
        const char* slash = mbStrrchr_(command, '/');
        if (slash != nullptr)
            name = slash + 1;
    }
    // In mode 2 the local list goes first, so a task in both lists counts as local.
    if (mode == 2 && h_getEnt_(&localTasks, name) != nullptr)
        return 0;
    hEnt* e = h_getEnt_(&remoteTasks, name);
    if (e != nullptr && e->hData != nullptr && out != nullptr)
        std::snprintf(out, taskReqSize, "%s", static_cast<const char*>(e->hData));
    if (mode == 2)
        return 1;
    return e != nullptr ? 1 : 0;
}

char* zr_remotetaskreq(const char* command)
{
    // One buffer for all calls: the next call overwrites the text, so callers copy what they want
    // to keep and do not free it.
    static char requirement[taskReqSize];
    zrerrno = ZRE_NO_ERR;
    if (command == nullptr || ensureLoaded() < 0)
        return nullptr;
    // Null with zrerrno still ZRE_NO_ERR means the task is not in the remote list; a found task
    // without a requirement gives "".
    return lookupTask_(command, requirement, 1) == 1 ? requirement : nullptr;
}

// Hands the requirement to the registered service before it changes the table, so a refusal leaves
// the table as it was.
int zr_addremotetask(const char* entry)
{
    if (ensureLoaded() < 0)
        return -1;
    // putTask_ makes the same test, but only after the requirement would have been sent.
    if (entry == nullptr || std::strlen(entry) > static_cast<size_t>(taskEntryMax))
        return fail(ZRE_BAD_ARGS);
    const char* sep = mbStrchr_(entry, taskSeparator_());
    // For "cc/mem" the service gets "mem". An entry without a separator needs no service at all.
    if (sep != nullptr) {
        if (qevService.sendTask == nullptr)
            return fail(ZRE_MASTR_UNKNW);
        if (qevService.sendTask(sep + 1) < 0)
            return -1;
    }
    return putTask_(entry, &remoteTasks);
}

int zr_addlocaltask(const char* entry)
{
    if (ensureLoaded() < 0)
        return -1;
    // Stays within this process: nothing is sent, even when the entry has a requirement. A null or
    // overlong entry is refused by putTask_.
    return putTask_(entry, &localTasks);
}

int zr_dropremotetask(const char* entry)
{
    if (ensureLoaded() < 0)
        return -1;
    return dropTask_(entry, &remoteTasks);
}

int zr_droplocaltask(const char* entry)
{
    if (ensureLoaded() < 0)
        return -1;
    return dropTask_(entry, &localTasks);
}

namespace {

int listTable(char*** listOut, taskTable* table, int sorted)
{
    if (ensureLoaded() < 0)
        return -1;
    if (listOut == nullptr)
        return fail(ZRE_BAD_ARGS);
    // An empty table gives 0 without touching the caller's pointer or the previous listing, so
    // callers must look at the count before they use the list.
    if (table->numEnts <= 0)
        return 0;
    return listTasks_(listOut, table, sorted);
}

}  // namespace

int zr_remotetasklist(char*** listOut, int sorted)
{
    // Shares its result array with zr_localtasklist: a new listing from either call frees the one
    // before.
    return listTable(listOut, &remoteTasks, sorted);
}

int zr_localtasklist(char*** listOut, int sorted)
{
    return listTable(listOut, &localTasks, sorted);
}
