// Reader of vak.conf, the KEY=VALUE settings file of VAK's client library,
// completed by installation directories from the registry and overridden by the
// environment; its logical-line reader and text utilities, a one-line rewriter for
// such files, and a reader for files of "begin"/"end" sections with a header line.
// The kernel connection and the service-controller client read their settings here.
#pragma once
#include <cstddef>
#include <cstdio>

// One row of a table of wanted keys; a table ends with a row whose name is null.
struct vakConfParam {
    const char* name;  // the caller's
    char* value;       // heap text, or null when not configured
};

// The registry values read after the file, in this order.
extern const char* const vakRegDefaultNames[7];

// Fills `tab` from the file `path` (null: vakConfPath), then the registry, then the
// environment. Always 0; pux_errno tells failures: 1 bad table (a value already
// set), 2 no memory, 31 no vak.conf could be opened (then only the environment is
// read), 41 a bad line (skipped).
int readVakConf(const char* path, vakConfParam* tab);
// Heap path "<dir>/vak.conf" of the first of $VAK_ENVDIR, $VAK_CONFDIR whose file
// exists, else of the system root; null with pux_errno 31 when the path does not
// fit 256 bytes, 2 without memory.
char* vakConfPath();
// Frees every value and sets it to null.
void freeParamTab(vakConfParam* tab);
// Rewrites `path` so that the line of `key` is KEY="w1 w2 ... " with the `n` words
// given after n (each followed by one blank); n == 0 drops the line; a missing line
// is appended. The result of saferename, or -1.
int setVakConfLine(const char* path, const char* key, int n, ...);

// The next logical line of `f` in *buf (allocated at 1024 bytes when *buf is null,
// grown by 1024): blanks stored as spaces, trailing spaces removed, empty lines
// skipped; with `comments` a '#' ends the line and a backslash-newline joins the
// next line. `lineNum` (may be null) counts physical lines. Null at the end or on
// failure.
char* readConfLine(FILE* f, int* lineNum, int comments, char** buf, int* size);
// Splits one logical line (changed in place) into *key and *value. 0, or -1 with
// pux_errno 41 for a bad line.
int parseConfLine(char* line, char** key, char** value);
// Enlarges *buf to *size + inc. 0, or -1 with pux_errno 1 (null addresses) or 2.
int growBuffer(char** buf, int* size, int inc);
// Copies the next blank-separated word at *cursor into `buf` (`size` bytes, cut to
// fit) and moves the cursor past it; null when only blanks are left.
char* getNextWord(char** cursor, char* buf, size_t size);
// Removes blanks at both ends in place; returns `s`.
char* strTrim(char* s);

// ---- section reader ---------------------------------------------------------
// Static results stay valid until the next call of the same function.

struct sectionKey {
    const char* name;
    char* value;  // heap text or null
    int column;   // -1 when the name is not in the header
};

// The next line (512-byte buffer) that is neither empty nor a comment, without
// leading blanks, with its newline; null at the end.
char* nextDataLine(FILE* f);
// The next logical line as readConfLine forms it, except that a backslash is
// dropped and the character after it kept.
char* readSectionLine(FILE* f, int* lineNum, int comments);
char* readLogicalLine(FILE* f, int comments);
// Reads to a line whose first word is "begin" (any case); returns the text after it.
char* findBeginLine(FILE* f, int* lineNum);
// 0 when the first word of `line` is not "end"; else 1, logging a missing or
// different section name.
int isSectionEnd(char* line, const char* fileName, int lineNum, const char* section);
// Gives each key its column in the header `line`; 1, or 0 for an unknown or
// repeated name, or when `allRequired` and a key got no column.
int matchHeaderLine(sectionKey* keys, char* line, int allRequired);
// Gives each key with a column its value of `line` ("-" is ""); 0, or -1 with every
// value freed when the line does not match the header.
int readValueLine(sectionKey* keys, char* line);
char* nextValue(char** cursor);
// The next word; a word opened by `open` runs to the word holding `close`.
// The result is a heap buffer owned by the function (until the next call).
char* nextGroupedWord(char** cursor, char open, char close);
char* getNextWordStatic(char** cursor);
char* nextWordStatic(char** cursor);
