// Section helpers of the configuration files made of Begin/End sections (the
// shared-definitions file, the cluster file): finding Begin lines with the
// #include rule, mapping header lines onto keyword tables, reading data lines by
// column and KEY = VALUE sections, End lines, skipping, balance checks of
// included files, and the administrator lists.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct condConf;

// One row of a section's keyword table; a row with a null key ends the table.
struct sectionKey {
    const char* key;   // column or key name, read without regard to case
    char*       val;   // heap copy owned by the table, or null
    int32_t     position;  // column of the header line, -1 when not named
};

// Administrator lists filled by putInLists; the arrays run in parallel and
// have the capacity the caller keeps.
struct userLists {
    int32_t  nUsers;
    int32_t* uids;     // -1 for an unknown user
    int32_t* gids;     // -1 for an unknown user
    char**   names;    // heap copies
};

// Next Begin line of a file that may carry #include lines: the text after the
// word Begin, or the whole #include line for the caller to process (only in a
// main file before its first section), or null at the end. *sectionSeen becomes
// 1 at the first Begin line; *includedFlag is 1 for an included file;
// *rejectedFlag becomes 1 when an #include line is refused (with a message).
char* getBeginLineFilterInclude(FILE* stream, int* counter, int* sectionSeen, const char* fileName,
                                int* includedFlag, int* rejectedFlag);
// The rest of the next Begin line, or null; other lines are skipped silently.
char* getBeginLine(FILE* stream, int* counter);
// The same, with a warning for every other line.
char* getBeginLineWarning(FILE* stream, int* counter, const char* fileName);

// 1 when every word of the header names a keyword of the table once (and, with
// requireAll, every keyword is named), else 0. Positions are set either way.
int matchKeyLine(sectionKey* keys, char* headerLine, int requireAll);
// Gives each mapped keyword its value of the data line ("-" is the empty
// value). 0 when the values fill the mapped columns exactly; else -1 with every
// value freed.
int readColumnValues(sectionKey* keys, char* dataLine);
// The next value of a data line: a word, or the words between parentheses.
char* getNextColumnValue(char** cursor);
// Row index of the keyword (without regard to case), or -1.
int findKeyword(sectionKey* keys, const char* name);
// Stores a copy of `value` under the keyword (the old copy freed). 0, or -1 for
// an unknown keyword or no memory.
int putKeywordValue(sectionKey* keys, const char* name, const char* value);
// Frees every value of a keyword table (nothing for null).
void freeKeyValues(sectionKey* keys);
// Reads a KEY = VALUE section from `firstLine` to its End line. 0, or -1 on a
// premature end of the file or (with requireAll) a keyword without a value;
// every value is freed then.
int readHvalues(sectionKey* keys, char* firstLine, FILE* stream, const char* fileName, int* counter,
                int requireAll, const char* sectionName);
// 1 when the line is an End line (a missing or other section name is reported
// and sets ZOR_CONF_WARNING=y), else 0.
int isSectionEnd(char* line, const char* fileName, int* counter, const char* sectionName);
// Consumes lines up to and including the section's End line. 0, or -1 at a
// premature end of the file.
int doSkipSection(FILE* stream, int* counter, const char* fileName, const char* sectionName);
// 1 when every section of the stream is balanced (also for null arguments);
// else 0 with the first unbalanced section's name in *nameOut (heap copy for
// the caller; null when no memory was left for it).
int checkIncludeSections(FILE* stream, int* counter, char** nameOut);
// Adds a user to the lists (duplicates are dropped with a warning). 0, or -1
// with zrerrno 23 when the lists cannot grow: every array and name is freed
// then and the count is 0.
int putInLists(const char* name, userLists* lists, int* capacity, const char* context);
// Whether `name` equals (case-sensitive) one of the first `count` names.
int isInList(char** names, const char* name, int count);

// The same two for a file parsed by zr_getconf, through its line reader with
// comments on. *counter receives the file line number of the last line read.
char* getBeginLine_conf(condConf* conf, int* counter);
int doSkipSection_conf(condConf* conf, int* counter, const char* fileName, const char* sectionName);

// Where the section helpers and the section readers of the shared-definitions
// file log (zr_syslog by default).
using confSectionLogFn = int (*)(int level, const char* fmt, ...);
extern confSectionLogFn confSectionLog_;
// Test seam: replaces that function (null restores zr_syslog).
void setConfSectionLog_(confSectionLogFn fn);
// Test seam: the reallocation putInLists grows its arrays with (null restores
// myrealloc).
using sectionReallocFn = void* (*)(void* ptr, size_t size);
void setSectionRealloc_(sectionReallocFn fn);

// The first step of a section reader: `line` is the first line after the
// Begin line as the reader's own line reader gave it (null at the end of the
// file). 1 when the section has a first line to read; 0 at its End line (with
// "<reader>: <file>(<n>): <emptyText>" at LOG_WARNING when `emptyText` is not
// null); -1 at the end of the file, after "<reader>: <file>(<n>): Premature EOF
// in section <eofWord>".
int sectionBegin_(const char* reader, char* line, const char* fileName, int* counter, const char* endName,
                  const char* eofWord, const char* emptyText);
// Logs that a section's KEY = VALUE form is not read ("<reader>: File <file> at
// line <n>: Horizontal <name> section not implemented yet; use vertical
// format; section ignored").
void logHorizontalRefused_(const char* reader, const char* fileName, int line, const char* name);

// ---- the column-form section reader the section readers share ------------------------
// What tells one column-form section of the shared-definitions file from another.
struct columnSectionSpec {
    const char* reader;          // function name at the start of the messages
    const char* endName;         // section name of the End check
    const char* skipName;        // section name of the skips
    const char* firstEofWord;    // section word of a premature end on the first line
    const char* rowsEofWord;     // the same among the rows
    const char* horizontalName;  // name in the horizontal-form message; null: `horizontal` reads it
    int requireAll;              // matchKeyLine's requireAll
    int readAtRowsEof;           // the result when the file ends among the rows
    int warnEmpty;               // an End line first: "empty section" at LOG_WARNING
    // The header's diagnostics: 1 when the section is to be read. `matched` is
    // matchKeyLine's result.
    int (*checkHeader)(sectionKey* keys, int matched, const char* fileName, int line, const char* header);
    const char* mismatchFormat;  // a row that does not fill the columns (reader, file, line)
    // One good row: 0 stored or refused, -1 ends the section unread.
    int (*row)(sectionKey* keys, const char* fileName, int line);
    // The KEY = VALUE form, when the section takes it: 1 read, 0 not.
    int (*horizontal)(sectionKey* keys, char* firstLine, FILE* stream, const char* fileName, int* counter);
};
// Reads one such section after its Begin line; 1 when it was read.
int readColumnSection_(const columnSectionSpec* spec, sectionKey* keys, FILE* stream, int* counter,
                       const char* fileName, int* includedFlag);
// Logs a row whose name column is missing or empty ("No <key> specified in
// section <section>; ignoring line") and gives 1; else 0.
int refuseNamelessRow_(const char* reader, const char* fileName, int line, const char* key, const char* value,
                       const char* section);
// Logs a name longer than size - 1 characters ("<what> <name> too long in
// section <section>. Should be less than <size> characters, ignoring line") and
// gives 1; else 0.
int refuseLongName_(const char* reader, const char* fileName, int line, const char* what, const char* name,
                    const char* section, int size);
