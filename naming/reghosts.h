// Registered-hosts cache file (reghostscache): hosts that registered themselves with
// the cluster, each with its numeric address. The base library's host-name service
// reads it into a table when the file's modification time grows, answers reverse
// look-ups that nothing else could answer from that table (with ZOR_REG_HOSTCACHE
// on), and can write the table back. The grid client's copy of the service has none
// of this.
#pragma once
#include <sys/socket.h>

struct nsRegHostsOps;

inline constexpr int regHostsPathMax = 4096;    // path buffer
inline constexpr int regHostsLineMax = 1024;    // lines are read in pieces of 1023 characters
inline constexpr int regHostsBuckets = 5120;    // requested size of the table

// The file's path, computed from the base instance's settings at the first call that
// finds one and then kept: "<work dir>/<cluster>/vak/reghostscache" when the work
// directory and the cluster name are set and the work directory exists, else
// "<hosts dir>/../reghostscache"; null when neither gives a path (asked again next
// time). Static storage.
const char* regHostsCachePath_();
// Creates the table once.
void initRegHostsCache_();
// 1 when the file's modification time is later than that of the last load and the
// file was loaded again; 0 for a null path, a file that cannot be examined, or an
// unchanged time.
int setLastModifiedTime4RegHostsCache(const char* path);
// Adds and updates the table from the file; names whose lines were removed stay.
void loadRegHostsCacheFile(const char* path);
// Stores a copy of `addr` as the address of `name` (an equal address is left alone).
void putRegHostsCacheEntry_(const char* name, const char* addr);
// Writes the table to the path as "name\taddress" lines: into a temporary file beside
// it, renamed into place (mode 0644; a symlink at the path is replaced, never written
// through). 0, or -1 without a path or when writing fails.
int dumpRegHostsCacheFile();
// 0 with the name of the first entry whose address is the address's numeric text
// (no brackets, no port) in `buf` (cut to size - 1 characters); -1 when none is found,
// for bad arguments and for families other than IPv4 and IPv6. The file is not read.
int getNiFromRegHostsCacheFileBySockaddr(const struct sockaddr* sa, char* buf, int size);
// Frees the table (values included); the next check loads the file again.
void freeRegHostsCache_();

// The operations the base instance's reverse look-ups use (its default nsRegHostsOps).
const nsRegHostsOps* regHostsCacheOps_();
// Frees the table and forgets the path and the last load time (tests).
void resetRegHostsCache_();
