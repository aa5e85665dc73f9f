// The password file passwd.zoruser and its in-memory table: 128-byte records of
// a lower-cased cluster user name and the password in a text form of
// nt/pwcipher.h. Look-ups answer from the table and read the file again only
// after a miss on a changed file; changes go to the table and reach the file
// through savePassword, which holds "<file>.lock" from a fresh read to the
// rename and replays this process's own changes onto what it read. Also the
// exclusive creation of a private file and the rename that keeps a backup.
// Used by the password registration and the stored-password reader.
#pragma once
#include <cstdio>

#include "base/util/hash.h"

inline constexpr int passwdNameField = 64;   // at most 63 characters and a NUL
inline constexpr int passwdTextField = 64;   // a text of 64 characters fills it
inline constexpr char passwdFileName[] = "passwd.zoruser";

// One record of the file, records back to back, no header.
struct userPassEntry {
    char userName[passwdNameField];
    char passwd[passwdTextField];
};
static_assert(sizeof(userPassEntry) == 128, "a record is 128 bytes");

// The table, keyed by the lower-cased name (1000 buckets); each entry owns a
// heap copy of its record.
extern hTab passwdTable;

// The password file's path: "<dir>/passwd.zoruser" with the directory
// ZOR_PASSWD_DIR, else VAK_ZOR_CONFDIR, else ZOR_CONFDIR (the configuration
// table's values once read, else the environment's). The writer here and the
// stored-password reader both take it from this function. 0, or -1 with zrerrno
// 25 (no directory) or 3 (does not fit `size`).
int passwdFilePath_(char* buf, int size);

// (Re)loads the table from the file (the path is fixed on the first call); a
// missing file gives an empty table. This process's unsaved changes are
// replayed onto what was read. 0, or -1 with zrerrno 25, 80 or 98.
int loadPassword();
// Writes the table to the file through "<file>.tmp" and saferename, under the
// lock, after a fresh read. 0, or the error number (also in zrerrno): 25
// (nothing loaded), 80, 98, 139, or the system's error code of a failed write.
int savePassword();
// A terminated copy of the user's 64-byte text field (a 65-byte heap buffer the
// caller frees), or null with zrerrno 80, 98 or 119.
char* getPassFromTab(const char* userName);
// Enters or replaces the user's text (at most 64 characters: a longer text
// does not fit its field and is refused with zrerrno 3, never cut). With
// ZOR_SAVE_OLD_FORMAT_PASSWD=Y the name without its listed domain is entered
// too, when it has no entry yet. 0, or -1 with zrerrno 3, 80 or 98.
int setPassToTab(const char* userName, const char* passwdText);
// Deletes the user's entry: 0, or -1 with zrerrno 80 or 119.
int removePassFromTab(const char* userName);
// 1 when no path is known, the file cannot be examined, or it is the file the
// last load read (modification time to the nanosecond, size and inode); 0 when
// it changed since.
int passwdFileUnchanged_();

// A new file at `path`, mode 0600, created exclusively without following a
// symlink, open for binary writing; a second try removes the name and creates
// exclusively again (an existing file is never opened). Null on failure.
FILE* secureFile(const char* path);
// Moves `from` over `to`, keeping the old `to` as "<to>.bak" (made without
// replacing anything) until the move succeeded. 0, 98, or 80 (also a leftover
// ".bak": the old file stays in place).
int saferename(const char* from, const char* to);

// The sum modulo 256 of the local host's official name's characters, kept once
// it is not 0; 50 when the name is unknown.
int hostNameSum_();

// Times this process read the file (loads that found it), for the benchmark.
int passwdFileReads_();

// Tests: forget the table, its path and the pending changes.
void resetPasswdTable_();
