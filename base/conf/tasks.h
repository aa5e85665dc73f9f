// Task lists: which commands run on remote hosts of the cluster (with the
// resource requirement that places them) and which stay local. Two process-wide
// tables built from the installation's, the cluster's and the user's task files,
// with look-up, adding (a remote requirement is first accepted by QEV), removing,
// listing and writing. Users: the remote-execution side of the library; the
// library clean-up frees them.
#pragma once
#include "base/util/hash.h"
#include "win/types.h"

// A task table: the key is the task (command) name, the value a heap copy of
// its resource requirement or null when it has none.
using taskTable = hTab;

// Buffers: a task-file path holds at most 1023 characters (a longer one counts
// as absent); a requirement handed out and a listed entry at most 511. A task
// entry (name, separator and requirement) longer than 511 characters is refused.
inline constexpr int taskPathSize = 1024;
inline constexpr int taskReqSize = 512;
inline constexpr int taskEntryMax = 511;

// ---- public calls ----------------------------------------------------------------
// Each first loads the lists when they are not loaded yet and fails when that
// fails (zrerrno 9 when no task file could be read).

// The command's requirement when it is listed as remote ("" when the entry has
// none), in a static 512-byte buffer valid until the next call; null when it is
// not listed, for a null command, or when loading fails. Unless ZOR_TRS is set,
// a directory path before the command's name is ignored. zrerrno is 0 first.
char* zr_remotetaskreq(const char* command);
// Stores the entry (name, optionally the separator and a requirement) in the
// remote table; with a separator the requirement is first sent to QEV, and only
// an accepted one is stored. 0, or -1 with zrerrno (3 for a null or too long
// entry, 4 without the QEV client, else the request's error).
int zr_addremotetask(const char* entry);
// Stores the entry in the local table. 0, or -1 (3: null or too long).
int zr_addlocaltask(const char* entry);
// Removes the entry's task name from the table. 0, or -1 with zrerrno 3 when it
// is not there.
int zr_dropremotetask(const char* entry);
int zr_droplocaltask(const char* entry);
// The number of entries of the table. When above 0, *listOut receives a
// null-terminated array of "name" or "name<separator>requirement" strings,
// sorted by strcmp when `sorted` is not 0; the array belongs to the library and
// is freed by the next listing of either table. An empty table gives 0 and
// leaves *listOut as it was. -1 with zrerrno when loading fails or listOut is null.
int zr_remotetasklist(char*** listOut, int sorted);
int zr_localtasklist(char*** listOut, int sorted);

// ---- task files ------------------------------------------------------------------
// Writes the four tables (each may be null) in the task-file form, each list
// sorted by strcmp. The file is opened without following a symbolic link and
// must be a regular file. 0, or -1 with zrerrno 107 (the file server takes no
// more connections) or 69.
int writeTaskFile_(const char* path, taskTable* localRemove, taskTable* remoteRemove, taskTable* localAdd,
                   taskTable* remoteAdd);
// Reads one task file into the tables (the add tables must be set up; a
// removal table may be null). An entry to remove is dropped from its section's
// add table; when it was not there and keepRemovals is set it is stored in the
// section's removal table. 0, or -1 with zrerrno: 107 or 69 (cannot open), 9
// (a stray line, an unknown section, the end of the file inside a section), 21
// (a bad End line, a sign without an entry, an unreadable or too long entry), 23.
// Entries read before an error stay in the tables.
int readTaskFile_(const char* path, taskTable* localRemove, taskTable* remoteRemove, taskTable* localAdd,
                  taskTable* remoteAdd, int keepRemovals);

// ---- the steps -------------------------------------------------------------------
// (Re)makes both tables and reads, in this order, each of these files that is a
// readable file: ZOR_CONFDIR/zor.task, ZOR_CONFDIR/zor.task.<cluster> (the name
// from QEV, when there is one), and the user's .zortask (HOMEDRIVE followed by
// HOMEPATH when both are set, else HOME). 0 when a file was ever read
// successfully, else -1 with zrerrno 9 (or initenv_'s error).
int loadTaskLists_();
// The common look-up: `out` (taskReqSize bytes, may be null) is emptied first.
// Mode 1: 1 when the command is remote (its requirement copied), else 0. Mode 2:
// 0 when it is local, else 1 (with the requirement when it is remote).
int lookupTask_(const char* command, char* out, int mode);
// Splits the entry at the separator and stores the name with a copy of its
// requirement (null when empty) in the table, replacing an earlier one.
// 0, or -1 with zrerrno 3 (null or too long) or 23.
int putTask_(const char* entry, taskTable* table);
// Removes the entry's name from the table. 0, or -1 with zrerrno 3.
int dropTask_(const char* entry, taskTable* table);
// Builds the list of the table in place of the previous one; the entry count,
// or -1 with zrerrno 3 (null argument) or 23.
int listTasks_(char*** listOut, taskTable* table, int sorted);
// Frees both tables (leaving them empty) and the list; the lists stay loaded.
void freeTaskLists_();
// strcmp of the two strings the arguments point to (qsort order of listings).
int cmpTaskNames_(const void* a, const void* b);
// The task separator: the first character of ZOR_TRS, or '/' when it is unset
// or empty.
char taskSeparator_();
// The library error of a task file that cannot be opened or created, from its
// Windows error code: 107 for 71, else 69.
int taskOpenError_(win::DWORD winCode);

// Registration point: what the task lists need of the QEV client, which the
// base library cannot call. `sendTask` sends a requirement to QEV (request 11):
// 0 when QEV accepts it, else -1 with zrerrno; `clusterName` gives the local
// cluster's name, or null. The QEV client's static installer registers it
// before main in every program that links it. While none is registered, an
// entry with a requirement cannot be added (zrerrno 4) and the cluster's task
// file is not read.
struct taskQevService {
    int (*sendTask)(const char* text);
    char* (*clusterName)();
};
// Registers the service (copied); null removes it.
void registerTaskQev_(const taskQevService* service);
