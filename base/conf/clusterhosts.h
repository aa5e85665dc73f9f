// Host section of the cluster file: one data line per host read into the
// cluster file's host array, with its thresholds, Boolean resources and run
// windows; resources with values become resource-map lines on the host. Also
// the run-window checks and the Host section's keyword table, which the
// cluster-name search reads the same way. User: the cluster-file reader.
#pragma once
#include <cstdint>
#include <cstdio>

#include "base/conf/clusterrecs.h"

struct sectionKey;

// The threshold that stands for "no threshold" (2^31 as a float), positive or
// negative.
inline constexpr float INFINIT_LOAD = 2147483648.0f;
// Boolean resources of a host line start with room for this many words.
inline constexpr int hostResourceWordsFirst = 64;

// Reads one Host section after its Begin line with the working copy of the
// shared definitions. 1 when the section was read to its End line (or to the
// end of the file), 0 when it failed and was skipped.
int do_Hosts(FILE* fp, const char* path, int* lineNum, clusterConf* conf);
// Appends a copy of the record to the cluster file's host array; 0 (the
// record's fields freed) when a host of the same name is there already or
// memory runs out, else 1.
int addHost(hostInfo* host, const char* path, int* lineNum);
// The valid run windows of `text` joined by single blanks (a heap text the
// caller frees), or null when none is valid (zrerrno 68) or memory runs out
// (zrerrno 23). Each bad window is reported and sets zrerrno 68.
char* validWindow(const char* text, const char* path, int* lineNum, const char* section);
// 0 when `window` (a writable copy) is one valid window, else -1 after a message.
int checkWindow(char* window, const char* context);
// 0 when `text` is a valid time of day ("H", "H:M" or "D:H:M"), with the hour
// (minutes as a fraction) and the day (0 for none); else -1.
int parseWindowTime(const char* text, float* hour, int* day);
// Stores threshold `index` of the host: `defaultValue` when the column is
// missing (position -1) or its value empty, else the value as a float.
void setThreshold(int index, hostInfo* host, int position, const char* value, float defaultValue);
// Names the first numIndx rows of the table after the dynamic numeric resources
// of `conf` (the built-in table's dynamic rows when null), in table order; the
// others of those rows get the empty name. Every one of the `rowCount` rows gets
// no value and position 0.
void initIndexColumns(sectionKey* keys, int numIndx, int rowCount, const clusterConf* conf);
// Frees every value of a keyword table.
void freeAllKeyValues(sectionKey* keys);
// Fills the record with zeros.
void clearHostInfo(hostInfo* host);

// The Host section's keyword table: the numIndx load-index columns, then
// HOSTNAME, MODEL, TYPE, ND, RESOURCES, RUNWINDOW, REXPRI, SERVER, R and S.
// Each owner (the Host section, the cluster-name search) keeps one, rebuilt for
// each use.
struct hostKeyTable {
    sectionKey* keys = nullptr;  // numIndx + 10 rows and the end row
    char (*names)[confNameSize] = nullptr;  // the load-index column names
    int numIndx = 0;
};
// Column offsets after the load-index columns.
enum hostColumn { hcHostName, hcModel, hcType, hcNd, hcResources, hcRunWindow, hcRexPri, hcServer, hcR, hcS,
                  hostNamedColumns };
// Rebuilds the table for `conf` (the previous one freed). 0, or -1 when memory
// is short (the table is empty then).
int buildHostKeyTable_(hostKeyTable* table, const clusterConf* conf);
void freeHostKeyTable_(hostKeyTable* table);

// Forgets the host-name index of the cluster file's host array (the array is
// being freed).
void resetHostTable_();
