// Section helpers: Begin finders, header and data lines, KEY = VALUE sections,
// End lines, skipping, balance of included files and the administrator lists.
#include "base/conf/sections.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/conf/condconf.h"
#include "base/conf/lexer.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/env.h"
#include "base/util/mbtext.h"
#include "base/util/strutil.h"
#include "nt/identity.h"
#include "nt/posix.h"

// Turns configuration text made of Begin/End sections into values in a caller's keyword table, one
// line at a time. After a Begin line, the header's words give table rows their column numbers, and
// then each data line fills those rows until an End line stops the loop; KEY = VALUE sections fill
// the same table by name instead. The table is the state shared between these steps: column
// numbers outlive the data rows, while the values are heap copies that are replaced or freed from
// row to row. Callers pass the line counter by pointer so that messages can quote it, and messages
// go through one replaceable function. Balance checks and the building of administrator lists
// stand beside this path.
confSectionLogFn confSectionLog_ = zr_syslog;

void setConfSectionLog_(confSectionLogFn fn)
{
    // The pointer is called without a check all over these helpers, so null is turned into the
    // default here.
    confSectionLog_ = fn != nullptr ? fn : zr_syslog;
}

namespace {
// Serves the three parallel arrays of putInLists; the name strings themselves come from putstr_.
sectionReallocFn listRealloc = myrealloc;
}  // namespace

void setSectionRealloc_(sectionReallocFn fn)
{
    listRealloc = fn != nullptr ? fn : myrealloc;
}

namespace {

// A null on either side compares as different, even null with null, so a missing word matches no
// keyword.
bool sameNoCase(const char* a, const char* b)
{
    return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

// Keeps the keys and the column positions, so the header's mapping still holds for the next data
// row. The table must not be null here; freeKeyValues is the form that accepts null.
void freeValues(sectionKey* keys)
{
    for (sectionKey* k = keys; k->key != nullptr; ++k) {
        std::free(k->val);
        k->val = nullptr;
    }
}

// Records in the environment that some input was ignored. Reading goes on afterwards, and a
// failure to set the variable does not stop it.
void confWarningSet()
{
    (void)putEnv("ZOR_CONF_WARNING", "y");
}

// The file a line of a conditional file came from: the walk's current block's
// file, or the conditional file itself.
const char* condLineFile(condConf* conf)
{
    // Each link is tested because the walk may have no current block. The result is never null, so
    // it can go straight to a %s.
    if (conf->state != nullptr && conf->state->current != nullptr && conf->state->current->fileName != nullptr)
        return conf->state->current->fileName;
    return conf->state != nullptr && conf->state->path != nullptr ? conf->state->path : "";
}

// The End-line checks of a skip: the second word is missing or names another section.
void checkSkippedEnd(char* cursor, const char* fileName, int line, const char* sectionName)
{
    // The cursor already stands behind the word End, so the next word is the section's name. A
    // wrong name is only logged, and ZOR_CONF_WARNING is not set, unlike in isSectionEnd.
    char* word = getNextWord_(&cursor);
    if (word == nullptr)
        confSectionLog_(LOG_ERR, "%s(%d): Section ended without section name, ignored", fileName, line);
    else if (!sameNoCase(word, sectionName))
        confSectionLog_(LOG_ERR, "%s(%d): Section %s ended with wrong section name: %s, ignored", fileName,
                        line, sectionName, word);
}

// The rest of the next "Begin" line `next()` gives (null at the end); each
// other line is handed to `passed(word, rest)` first.
template <class Next, class Passed>
char* beginLineOf(Next next, Passed passed)
{
    // The two callables separate the source of the lines from the treatment of unwanted ones, so
    // plain and conditional files share one search.
    for (;;) {
        char* line = next();
        if (line == nullptr)
            return nullptr;
        char* cursor = line;
        char* word = getNextWord_(&cursor);
        if (word != nullptr && sameNoCase(word, "begin"))
            return cursor;
        // The word is null when the line held none, so a handler that prints it has to test it
        // first.
        passed(word, cursor);
    }
}

// Reads the lines `next()` gives up to the section's End line (its name
// checked): 0, or -1 with a log line at the end of the input.
template <class Next>
int skipSectionOf(Next next, const char* fname, int* counter, const char* file, const char* section)
{
    // Begin lines inside the skipped text are not counted: the first End line finishes the skip,
    // whatever name it carries. The counter is dereferenced here, so callers replace a null one
    // beforehand.
    for (;;) {
        char* line = next();
        if (line == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, file, *counter, section);
            return -1;
        }
        char* cursor = line;
        char* word = getNextWord_(&cursor);
        if (word != nullptr && sameNoCase(word, "end")) {
            checkSkippedEnd(cursor, file, *counter, section);
            return 0;
        }
    }
}

}  // namespace

// ---- Begin lines ------------------------------------------------------------------

char* getBeginLineFilterInclude(FILE* stream, int* counter, int* sectionSeen, const char* fileName,
                                int* includedFlag, int* rejectedFlag)
{
    static const char fname[] = "getBeginLineFilterInclude()";
    int dummy = 0;
    if (counter == nullptr)
        counter = &dummy;
    const char* file = fileName != nullptr ? fileName : "";
    for (;;) {
        // The line is tested for #include before continuation lines are joined, so an #include
        // line is handed over or refused as it was read.
        char* line = getNextLineC_(stream, counter, 0);
        if (line == nullptr)
            return nullptr;
        char* cursor = line;
        char* word = getNextWord_(&cursor);
        if (word != nullptr && sameNoCase(word, "#include")) {
            // Null flags count as a main file with no section seen. In a main file an #include is
            // returned while *sectionSeen is 0; once a Begin line has set it to 1, the same line
            // is refused and the search continues.
            const bool included = includedFlag != nullptr && *includedFlag == 1;
            const bool afterSection = sectionSeen != nullptr && *sectionSeen != 0;
            if (!included && !afterSection)
                return line;
            // When both reasons apply, the message about the already included file wins.
            if (included)
                confSectionLog_(LOG_ERR,
                                "%s: %s around line %d: Cannot use #include syntax in a file that is already "
                                "included in configuration. #include line ignored.",
                                fname, file, *counter);
            else
                confSectionLog_(LOG_ERR,
                                "%s: %s around line %d: All configuration #include lines must come before any "
                                "sections in the configuration file. #include line ignored.",
                                fname, file, *counter);
            // The flag is only raised here and never cleared, so the caller sets it to 0
            // beforehand and can test it after several calls.
            if (rejectedFlag != nullptr)
                *rejectedFlag = 1;
            continue;
        }
        char* joined = joinContinuationLines_(line, stream, counter);
        // A failed join gives the same null as the end of the file.
        if (joined == nullptr)
            return nullptr;
        cursor = joined;
        word = getNextWord_(&cursor);
        if (word != nullptr && sameNoCase(word, "begin")) {
            // The rule that #include lines come first spans several calls, so it works only if the
            // caller passes the same variable each time.
            if (sectionSeen != nullptr)
                *sectionSeen = 1;
            return cursor;
        }
    }
}

char* getBeginLine(FILE* stream, int* counter)
{
    return beginLineOf([&] { return getNextLineC_(stream, counter, 1); }, [](const char*, const char*) {});
}

char* getBeginLineWarning(FILE* stream, int* counter, const char* fileName)
{
    static const char fname[] = "getBeginLineWarning";
    int dummy = 0;
    // The warning below reads the counter, so a null one is replaced by a local count.
    if (counter == nullptr)
        counter = &dummy;
    return beginLineOf([&] { return getNextLineC_(stream, counter, 1); },
                       [&](const char*, const char*) {
                           confSectionLog_(LOG_WARNING, "%s: line %d at file %s: section begin expected, ignore line.",
                                           fname, *counter, fileName != nullptr ? fileName : "");
                       });
}

// ---- header and data lines --------------------------------------------------------

int matchKeyLine(sectionKey* keys, char* headerLine, int requireAll)
{
    if (keys == nullptr)
        return 0;
    // Clears the mapping of an earlier header. The value -1 also means "not taken yet" in the
    // search below.
    for (sectionKey* k = keys; k->key != nullptr; ++k)
        k->position = -1;
    char* cursor = headerLine;
    int ok = 1;
    int number = 0;
    for (char* word = getNextWord_(&cursor); word != nullptr; word = getNextWord_(&cursor), ++number) {
        sectionKey* match = nullptr;
        for (sectionKey* k = keys; k->key != nullptr; ++k) {
            // Only a row not taken yet can match, so each keyword is used once: in the header
            // "NAME NAME" the second word finds no row and the result is 0.
            if (k->position == -1 && sameNoCase(k->key, word)) {
                match = k;
                break;
            }
        }
        // An unknown word still uses up its number, and the scan goes on, so later words keep
        // their true columns. With the keys NAME and INTERVAL, "NAME X INTERVAL" gives positions 0
        // and 2 and the result 0.
        if (match == nullptr)
            ok = 0;
        else
            match->position = number;
    }
    if (ok && requireAll) {
        for (sectionKey* k = keys; k->key != nullptr; ++k)
            if (k->position == -1)
                ok = 0;
    }
    return ok;
}

char* getNextColumnValue(char** cursor)
{
    return getNextEnclosedValue_(cursor, '(', ')');
}

int readColumnValues(sectionKey* keys, char* dataLine)
{
    if (keys == nullptr)
        return -1;
    // Dropping the previous row's values first means none of them can show through in this row.
    freeValues(keys);
    int mapped = 0;
    // Counts the columns the header named; the line must supply exactly this many values.
    for (sectionKey* k = keys; k->key != nullptr; ++k)
        if (k->position != -1)
            ++mapped;
    char* cursor = dataLine;
    int j = 0;
    // Value number j goes to the row whose position is j. With NAME at 0 and INTERVAL at 1, "load
    // 15" fills both; "load" alone ends with j at 1 against 2 mapped columns and is refused.
    for (char* value = getNextColumnValue(&cursor); value != nullptr; value = getNextColumnValue(&cursor), ++j) {
        sectionKey* column = nullptr;
        for (sectionKey* k = keys; k->key != nullptr; ++k) {
            if (k->position == j) {
                column = k;
                break;
            }
        }
        // Reached by a value beyond the last column, and also by one that stands under a header
        // word without a keyword, since that number belongs to no row.
        if (column == nullptr) {
            freeValues(keys);
            return -1;
        }
        // A "-" is stored as an allocated empty string, not as null. After a successful read, a
        // null value therefore means that the header did not name the column.
        column->val = putstr_(std::strcmp(value, "-") == 0 ? "" : value);
        if (column->val == nullptr) {
            zrerrno = ZRE_NO_MEM;
            freeValues(keys);
            return -1;
        }
    }
    if (j != mapped) {
        freeValues(keys);
        return -1;
    }
    return 0;
}

int findKeyword(sectionKey* keys, const char* name)
{
    if (keys == nullptr || name == nullptr)
        return -1;
    for (int i = 0; keys[i].key != nullptr; ++i)
        if (sameNoCase(keys[i].key, name))
            return i;
    return -1;
}

int putKeywordValue(sectionKey* keys, const char* name, const char* value)
{
    const int i = findKeyword(keys, name);
    if (i < 0)
        return -1;
    // The copy is made before the old value is freed, so a failure leaves the old value in place,
    // and the argument may even be the string already stored.
    char* copy = putstr_(value);
    if (copy == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    std::free(keys[i].val);
    keys[i].val = copy;
    return 0;
}

void freeKeyValues(sectionKey* keys)
{
    if (keys == nullptr)
        return;
    for (sectionKey* k = keys; k->key != nullptr; ++k) {
        std::free(k->val);
        // Resetting the pointer makes a second call harmless and lets the table be filled again.
        k->val = nullptr;
    }
}

// ---- KEY = VALUE sections -----------------------------------------------------------

int readHvalues(sectionKey* keys, char* firstLine, FILE* stream, const char* fileName, int* counter,
                int requireAll, const char* sectionName)
{
    static const char fname[] = "readHvalues";
    int dummy = 0;
    if (counter == nullptr)
        counter = &dummy;
    const char* file = fileName != nullptr ? fileName : "";
    const char* section = sectionName != nullptr ? sectionName : "";
    if (keys == nullptr)
        return -1;
    char* line = firstLine;
    for (;;) {
        // A null first line just moves on to the stream. The first line is not tested for End
        // here, so the caller has to do that before the call.
        if (line != nullptr) {
            char* cursor = line;
            char* first = getNextWord_(&cursor);
            std::string keyword = first != nullptr ? first : "";
            // Without blanks, as in "NAME=load", the first word holds the whole assignment and is
            // cut to "NAME"; in "NAME = load" it is already the bare keyword.
            if (const size_t eq = keyword.find('='); eq != std::string::npos)
                keyword.resize(eq);
            // The first '=' divides the line, so later ones belong to the value: "A = b=c" gives
            // "b=c".
            char* equals = mbStrchr_(line, '=');
            if (equals == nullptr) {
                confSectionLog_(LOG_ERR, "%s: %s(%d): missing '=' after keyword %s, section %s ignoring the line",
                                fname, file, *counter, keyword.c_str(), section);
                confWarningSet();
            } else {
                char* value = equals + 1;
                while (*value == ' ')
                    ++value;
                // Nothing is stored for an empty right side, so the keyword still counts as
                // missing under requireAll unless another line supplies it.
                if (*value == '\0') {
                    confSectionLog_(LOG_ERR, "%s: %s(%d): null value after keyword %s, section %s ignoring the line",
                                    fname, file, *counter, keyword.c_str(), section);
                    confWarningSet();
                } else {
                    std::string text = value;
                    // The text is cut at the last closing parenthesis, so inner pairs survive and
                    // anything behind it is dropped: "(a (b) c) d" becomes "a (b) c".
                    if (text[0] == '(') {
                        text.erase(0, 1);
                        if (char* close = mbStrrchr_(text.c_str(), ')'); close != nullptr)
                            text.resize(static_cast<size_t>(close - text.c_str()));
                    }
                    // As in the column form, "-" is an explicit empty value, which satisfies
                    // requireAll because the stored string is not null. "(-)" ends up here as
                    // well.
                    if (text == "-")
                        text.clear();
                    // An unknown keyword is sorted out first, so a failure of putKeywordValue
                    // below can only mean a lack of memory. The first costs one line, the second
                    // the whole section. A keyword given twice keeps its last value.
                    if (findKeyword(keys, keyword.c_str()) < 0) {
                        confSectionLog_(LOG_ERR, "%s: %s(%d): bad keyword %s in section %s, ignoring the line", fname,
                                        file, *counter, keyword.c_str(), section);
                        confWarningSet();
                    } else if (putKeywordValue(keys, keyword.c_str(), text.c_str()) < 0) {
                        freeValues(keys);
                        return -1;
                    }
                }
            }
        }
        line = getNextLineC_(stream, counter, 1);
        if (line == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, file, *counter, section);
            freeValues(keys);
            return -1;
        }
        if (isSectionEnd(line, fileName, counter, sectionName))
            break;
    }
    if (!requireAll)
        return 0;
    bool missing = false;
    // The loop runs to the end before refusing, so one pass reports every missing keyword.
    for (sectionKey* k = keys; k->key != nullptr; ++k) {
        if (k->val == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): required keyword %s is missing in section %s, ignoring the section",
                            fname, file, *counter, k->key, section);
            missing = true;
        }
    }
    if (missing) {
        freeValues(keys);
        return -1;
    }
    return 0;
}

// ---- End lines and skipping ---------------------------------------------------------

int isSectionEnd(char* line, const char* fileName, int* counter, const char* sectionName)
{
    // The end of the input is not an End line, so a reading loop must test for null itself or it
    // would not stop there.
    if (line == nullptr)
        return 0;
    char* cursor = line;
    char* word = getNextWord_(&cursor);
    if (word == nullptr || !sameNoCase(word, "end"))
        return 0;
    const char* file = fileName != nullptr ? fileName : "";
    const char* section = sectionName != nullptr ? sectionName : "";
    const int n = counter != nullptr ? *counter : 0;
    word = getNextWord_(&cursor);
    // A missing or wrong name still ends the section, so a mistyped End line does not draw the
    // following sections into this one.
    if (word == nullptr) {
        confSectionLog_(LOG_ERR,
                        "%s(%d): section %s ended without section name. Section should end with 'End %s'. "
                        "Missing section name ignored, creating %s",
                        file, n, section, section, section);
        confWarningSet();
    } else if (!sameNoCase(word, section)) {
        confSectionLog_(LOG_ERR,
                        "%s(%d): section %s ended with wrong section name, %s. Section should end with 'End %s'. "
                        "Incorrect section name ignored, creating %s.",
                        file, n, section, word, section, section);
        confWarningSet();
    }
    return 1;
}

int doSkipSection(FILE* stream, int* counter, const char* fileName, const char* sectionName)
{
    static const char fname[] = "doSkipSection";
    int dummy = 0;
    if (counter == nullptr)
        counter = &dummy;
    return skipSectionOf([&] { return getNextLineC_(stream, counter, 1); }, fname, counter,
                         fileName != nullptr ? fileName : "", sectionName != nullptr ? sectionName : "");
}

int checkIncludeSections(FILE* stream, int* counter, char** nameOut)
{
    if (stream == nullptr || counter == nullptr || nameOut == nullptr)
        return 1;
    *nameOut = nullptr;
    // Holds a copy of the name because it must outlast the line it was read from.
    std::string open;
    bool isOpen = false;
    auto unbalanced = [nameOut](const char* name) {
        *nameOut = putstr_(name);
        if (*nameOut == nullptr)
            zrerrno = ZRE_NO_MEM;
        return 0;
    };
    for (char* line = getNextLineC_(stream, counter, 1); line != nullptr; line = getNextLineC_(stream, counter, 1)) {
        char* cursor = line;
        char* word = getNextWord_(&cursor);
        if (word == nullptr)
            continue;
        if (sameNoCase(word, "begin")) {
            // Sections do not nest: "Begin A" followed by "Begin B" reports A, the one left
            // without its End.
            if (isOpen)
                return unbalanced(open.c_str());
            char* name = getNextWord_(&cursor);
            // A Begin line without a name opens nothing and is passed over.
            if (name != nullptr) {
                open = name;
                isOpen = true;
            }
        } else if (sameNoCase(word, "end")) {
            char* name = getNextWord_(&cursor);
            if (name == nullptr)
                continue;
            // With nothing open, the name on the End line itself is reported.
            if (!isOpen)
                return unbalanced(name);
            // On a mismatch the open section is reported, not the name found on the End line:
            // "Begin A", "End B" gives A.
            if (!sameNoCase(name, open.c_str()))
                return unbalanced(open.c_str());
            isOpen = false;
        }
    }
    return isOpen ? unbalanced(open.c_str()) : 1;
}

// ---- administrator lists ------------------------------------------------------------

int putInLists(const char* name, userLists* lists, int* capacity, const char* context)
{
    static const char fname[] = "putInLists";
    if (name == nullptr || lists == nullptr || capacity == nullptr)
        return 0;
    // An unknown user is added all the same: the look-up's error is not this call's.
    const int savedErr = zrerrno;
    zr::passwd* pw = getpwzoruser_(name);
    zrerrno = savedErr;
    if (pw == nullptr && (zrDebugClass & LC_TRACE) != 0)
        confSectionLog_(LOG_DEBUG, "%s: <%s> is not a valid user on this host", fname, name);
    // A duplicate counts as success and leaves the arrays and the capacity untouched.
    if (isInList(lists->names, name, lists->nUsers)) {
        confSectionLog_(LOG_WARNING, "%s: Duplicate user name <%s> %s; ignored", fname, name,
                        context != nullptr ? context : "");
        return 0;
    }
    // Gives up the whole list after any failed allocation, including users added by earlier calls.
    // *capacity keeps its value, but the null arrays make a later call allocate afresh.
    auto release = [&]() {
        confSectionLog_(LOG_ERR, "%s: %s() failed, %m.", fname, "realloc");
        for (int i = 0; lists->names != nullptr && i < lists->nUsers; ++i)
            std::free(lists->names[i]);
        std::free(lists->names);
        std::free(lists->uids);
        std::free(lists->gids);
        lists->names = nullptr;
        lists->uids = nullptr;
        lists->gids = nullptr;
        lists->nUsers = 0;
        zrerrno = ZRE_NO_MEM;
        return -1;
    };
    // Grows the three arrays to `size` entries; false when one cannot grow.
    auto grow = [&](size_t size) {
        // Each pointer is stored as soon as its own reallocation succeeds, because the block may
        // have moved. If a later one fails, release then frees the current blocks and not stale
        // addresses. The capacity changes only after all three have grown.
        auto* uids = static_cast<int32_t*>(listRealloc(lists->uids, size * sizeof(int32_t)));
        if (uids == nullptr)
            return false;
        lists->uids = uids;
        auto* gids = static_cast<int32_t*>(listRealloc(lists->gids, size * sizeof(int32_t)));
        if (gids == nullptr)
            return false;
        lists->gids = gids;
        auto* names = static_cast<char**>(listRealloc(lists->names, size * sizeof(char*)));
        if (names == nullptr)
            return false;
        lists->names = names;
        *capacity = static_cast<int>(size);
        return true;
    };
    // Lists the caller gave no room in get some first.
    if (lists->uids == nullptr || lists->gids == nullptr || lists->names == nullptr || *capacity <= lists->nUsers) {
        // Takes the larger of one more than the users present and twice the capacity. An empty
        // list with capacity 0 gets 1 entry; 5 users with a stated capacity of 4 get 8.
        const size_t want = static_cast<size_t>(lists->nUsers) + 1;
        if (!grow(want > static_cast<size_t>(*capacity) * 2 ? want : static_cast<size_t>(*capacity) * 2))
            return release();
    }
    char* copy = putstr_(name);
    if (copy == nullptr)
        return release();
    const int i = lists->nUsers;
    lists->uids[i] = pw != nullptr ? pw->pw_uid : -1;
    lists->gids[i] = pw != nullptr ? pw->pw_gid : -1;
    lists->names[i] = copy;
    // The count rises only after all three slots are filled, so the entries below it are complete.
    lists->nUsers = i + 1;
    // Growing as soon as the arrays are full leaves a free slot after each successful add.
    // Starting from nothing, the first user makes the capacity 1 and then 2, and the second makes
    // it 4. A failure here also discards the user just added.
    if (lists->nUsers == *capacity && !grow(static_cast<size_t>(*capacity) * 2))
        return release();
    return 0;
}

int isInList(char** names, const char* name, int count)
{
    if (names == nullptr || name == nullptr)
        return 0;
    // Null slots are stepped over, so a partly filled array can be searched.
    for (int i = 0; i < count; ++i)
        if (names[i] != nullptr && std::strcmp(names[i], name) == 0)
            return 1;
    return 0;
}

// ---- conditional files ----------------------------------------------------------------

char* getBeginLine_conf(condConf* conf, int* counter)
{
    if (conf == nullptr)
        return nullptr;
    return beginLineOf([&] { return getNextLineC_conf(conf, counter, 1); },
                       [&](const char* word, const char* rest) {
                           // The file name is looked up for each rejected line, because the lines
                           // of one conditional file can come from different blocks' files.
                           confSectionLog_(LOG_ERR,
                                           "Line %d file %s <%s%s> is incorrect, expect 'Begin' keyword, ignored.",
                                           counter != nullptr ? *counter : 0, condLineFile(conf),
                                           word != nullptr ? word : "", rest);
                       });
}

int doSkipSection_conf(condConf* conf, int* counter, const char* fileName, const char* sectionName)
{
    static const char fname[] = "doSkipSection_conf";
    // Without a parsed file there is nothing to skip, which counts as success.
    if (conf == nullptr)
        return 0;
    int dummy = 0;
    if (counter == nullptr)
        counter = &dummy;
    return skipSectionOf([&] { return getNextLineC_conf(conf, counter, 1); }, fname, counter,
                         fileName != nullptr ? fileName : "", sectionName != nullptr ? sectionName : "");
}

// ---- the shared column-form reader ----------------------------------------------------

int sectionBegin_(const char* reader, char* line, const char* fileName, int* counter, const char* endName,
                  const char* eofWord, const char* emptyText)
{
    // The file name and the counter are used directly, so unlike most helpers here this one needs
    // both to be non-null.
    if (line == nullptr) {
        confSectionLog_(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fileName, *counter, eofWord);
        return -1;
    }
    if (!isSectionEnd(line, fileName, counter, endName))
        return 1;
    if (emptyText != nullptr)
        confSectionLog_(LOG_WARNING, "%s: %s(%d): %s", reader, fileName, *counter, emptyText);
    return 0;
}

void logHorizontalRefused_(const char* reader, const char* fileName, int line, const char* name)
{
    confSectionLog_(LOG_ERR,
                    "%s: File %s at line %d: Horizontal %s section not implemented yet; use vertical format; "
                    "section ignored",
                    reader, fileName, line, name);
}

int readColumnSection_(const columnSectionSpec* spec, sectionKey* keys, FILE* stream, int* counter,
                       const char* fileName, int* includedFlag)
{
    int dummy = 0;
    if (counter == nullptr)
        counter = &dummy;
    const char* file = fileName != nullptr ? fileName : "";
    int rejected = 0;
    char* line = getNextLineFilterInclude(stream, counter, 0, file, includedFlag, &rejected);
    // An empty section and a premature end both give 0, so the caller cannot tell them apart by
    // the result.
    if (sectionBegin_(spec->reader, line, file, counter, spec->endName, spec->firstEofWord,
                      spec->warnEmpty ? "empty section" : nullptr) <= 0)
        return 0;
    // An '=' anywhere in the first line decides the form: "NAME INTERVAL" is a column header,
    // "NAME = load" starts a KEY = VALUE section.
    if (std::strchr(line, '=') != nullptr) {
        // The section's own function takes over with the line already read; no skipping and no
        // freeing of values follows here.
        if (spec->horizontal != nullptr)
            return spec->horizontal(keys, line, stream, file, counter);
        logHorizontalRefused_(spec->reader, file, *counter, spec->horizontalName);
        (void)doSkipSection(stream, counter, file, spec->skipName);
        return 0;
    }
    const int matched = matchKeyLine(keys, line, spec->requireAll);
    // A header that does not match is not refused by that alone: checkHeader gets the result with
    // the positions already set and decides. After a refusal, the skip moves the stream past the
    // End line so that the next Begin search starts cleanly.
    if (!spec->checkHeader(keys, matched, file, *counter, line)) {
        (void)doSkipSection(stream, counter, file, spec->skipName);
        return 0;
    }
    for (;;) {
        line = getNextLineFilterInclude(stream, counter, 0, file, includedFlag, &rejected);
        // Rows already passed to the row function stay in effect; the section's description
        // decides whether such a cut-off section counts as read.
        if (line == nullptr) {
            confSectionLog_(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", spec->reader, file, *counter,
                            spec->rowsEofWord);
            freeValues(keys);
            return spec->readAtRowsEof;
        }
        if (isSectionEnd(line, file, counter, spec->endName)) {
            freeValues(keys);
            return 1;
        }
        // A bad row costs only itself. readColumnValues has freed its values by then, so going on
        // loses no memory.
        if (readColumnValues(keys, line) < 0) {
            confSectionLog_(LOG_ERR, spec->mismatchFormat, spec->reader, file, *counter);
            continue;
        }
        // The values are freed right after this call, so the row function must copy whatever it
        // wants to keep.
        const int rc = spec->row(keys, file, *counter);
        freeValues(keys);
        // The rest of the section is not skipped, so the stream stays just behind this row.
        if (rc < 0)
            return 0;
    }
}

int refuseNamelessRow_(const char* reader, const char* fileName, int line, const char* key, const char* value,
                       const char* section)
{
    // Covers a column the header did not name, whose value is null, and a "-" in the row, which
    // was stored as an empty string.
    if (value != nullptr && value[0] != '\0')
        return 0;
    confSectionLog_(LOG_ERR, "%s: %s(%d): No %s specified in section %s; ignoring line", reader, fileName, line, key,
                    section);
    return 1;
}

int refuseLongName_(const char* reader, const char* fileName, int line, const char* what, const char* name,
                    const char* section, int size)
{
    // The size includes the terminating zero: with size 40, a name of 39 bytes passes and one of
    // 40 is refused. A null name passes, since refuseNamelessRow_ deals with that case.
    if (name == nullptr || std::strlen(name) < static_cast<size_t>(size))
        return 0;
    confSectionLog_(LOG_ERR, "%s: %s(%d): %s %s too long in section %s. Should be less than %d characters, ignoring line",
                    reader, fileName, line, what, name, section, size);
    return 1;
}
