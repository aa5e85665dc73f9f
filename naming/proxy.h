// Proxy table of the grid client: proxy.conf in VAK_CONFDIR maps a real host and a
// range of its ports to a proxy host and a range of the same width. Before the grid
// client connects to a host and port it asks getProxyInfo_. The table belongs to the
// grid client's copy of the host-name service: it is read once per process, kept
// until the process ends, and every call takes that copy's lock.
#pragma once
#include <cstdint>
#include <cstdio>

// One line of proxy.conf: proxyhost:plow[-phigh] realhost:low[-high].
// A stored entry has 1 <= low <= high <= 65535, 1 <= proxyLow <= proxyHigh <= 65535
// and high - low = proxyHigh - proxyLow.
struct proxyEntry {
    char* realHost;   // heap copy, at most 63 characters
    int32_t low;
    int32_t high;
    char* proxyHost;  // heap copy, at most 63 characters
    int32_t proxyLow;
    int32_t proxyHigh;
};

inline constexpr int proxyHostMax = 63;          // characters of a host name
inline constexpr int proxyNumberMax = 63;        // characters of a number text
inline constexpr int proxyErrTextSize = 256;     // every error text is one block of this size
inline constexpr int proxyLineIncrement = 1024;  // growth of the line buffer
inline constexpr int proxyTableIncrement = 128;  // growth of the table
inline constexpr int proxyPathMax = 1024;        // "<VAK_CONFDIR>/proxy.conf"

// Maps `host`:`port` through the table (loaded at the first call of the process).
// 0 with *proxyHost (owned by the table: never free it) and the translated
// *proxyPort; 0 with *proxyHost null and *proxyPort 0 when there is no proxy.conf;
// -1 with *errText a heap text the caller frees: "Cannot find proxy information for
// <host:port>, check proxy.conf and try again", or the bad-line message of the load.
int getProxyInfo_(const char* host, int port, char** proxyHost, int* proxyPort, char** errText);
// *text: a heap copy of the last error text (the caller frees it), or null.
void getProxyError_(char** text);

// The steps of the load (called under the lock).
// Reads VAK_CONFDIR/proxy.conf into a new table. 0 without the variable or the file
// (table and count untouched); 0 with the table; -1 with *errText the message of a
// bad line (nothing kept). When the table cannot grow, the lines read so far form
// the table and *errText is "Cannot allocate memory".
int loadProxyConf_(proxyEntry*** table, int* count, char** errText);
// A new entry for one logical line, or null with *errText "Bad syntax for line <...>
// in proxy.conf, correct it and try again".
proxyEntry* parseProxyLine_(const char* line, char** errText);
// The next non-empty logical line of `f` in *buf (grown as needed; *size its bytes):
// '#' comments and backslash-newline joins when `comments` is set, blanks stored as
// spaces, trailing spaces removed; `counter` (may be null) counts physical lines.
// Null at the end of the file, or with *errText set when the buffer cannot grow.
char* readProxyConfLine_(FILE* f, int* counter, int comments, char** buf, int* size, char** errText);
// Grows *buf by `increment` bytes. 0, or -1 with *errText set ("Bad arguments for
// APIs", "Cannot allocate memory"; the old buffer is kept).
int growLineBuffer_(char** buf, int* size, int increment, char** errText);
// Frees both texts of every entry, the entries and the table; null does nothing.
void freeProxyTable_(proxyEntry** table, int count);

// Tests: forget the table, the load and the last error; the allocator the table
// grows with (null: realloc); how many times the file was loaded.
void resetProxyTable_();
void setProxyTableRealloc_(void* (*fn)(void*, size_t));
int proxyConfLoads_();
