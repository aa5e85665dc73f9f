// The parameter lists of QEV's configuration display: a daemon's list of the
// parameters it runs with (the reply of the parameter-list request), built from
// parameter tables on the daemon's side, indexed by name, thinned out, sorted,
// printed and freed. Used by zradmin showconf.
#pragma once

#include "base/conf/confenv.h"
#include "base/util/hash.h"
#include "comm/wire/codecs.h"

// Buckets asked for by the name index.
inline constexpr int confParamTabSize = 277;

// Builds `list` from the rows of `table` that have a value, then the rows of
// confEnvParams that have one, in table order; each entry refers to its row's
// own name and value texts (the list does not own them: release it with
// free(list->entries) and free(list->timeStamp), never with freeConfParamList).
// The time stamp is a heap copy of the ctime text of now (empty when that
// fails). 0, or -1 with zrerrno 3 (null argument) or 23 (no memory), logged.
int collect_conf_params(confParamList* list, confParam* table);

// Sets `tab` up (277 buckets asked for) and indexes every entry of `list` that
// has a name and a value by its name; of two entries of one name the first
// stays. The entries' data stay with the list. 0, or -1 with zrerrno 3 for a
// null argument (23 when the index cannot be allocated).
int loadConfParamTab(confParamList* list, hTab* tab);
// Removes each of the null-terminated `names` from `tab` (the entries' data stay
// with the list). With `honourSwitch`, nothing is removed while the table holds
// ZOR_ENABLE_VAK with the value "N" (any case). 0, or -1 with zrerrno 3 for a
// null argument.
int removeConfParams(const char* const* names, hTab* tab, int honourSwitch);
// The entries of `tab` in a heap array sorted by name in byte order, their number
// in *count; the caller frees the array (not the entries). Null with zrerrno 3
// for a null table or count, 98 when out of memory.
confParamEntry** sortConfParams(hTab* tab, int* count);
// qsort comparator over two confParamEntry* elements: their names byte-wise.
int cmpConfParamName(const void* a, const void* b);
// "\t<name> = <value>\n" for each of the `count` entries, on standard output.
void printConfParams(confParamEntry** sorted, int count);
// The same for the listed names found in `tab` (null-terminated), or for every
// entry in table order when `names` is null. 0, or -1 with zrerrno 3 for a null
// table.
int printConfParamTab(hTab* tab, const char* const* names);
// Frees every entry's name, value and extra, the time stamp and the entry array
// of a decoded list; count 0.
void freeConfParamList(confParamList* list);
// The value destructor of a name index: the data belong to the list.
void noFree(void* data);
