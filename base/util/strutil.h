// Text and memory helpers of the base library: heap copies, bounded copies and
// appends, case changes, text lists, path and word scanners, and the quoted-token
// splitter. Every other part of the library uses them for its text handling.
#pragma once
#include <cstddef>

// A heap copy of `text` (an empty copy for null); null only when out of memory.
char* putstr_(const char* text);
// realloc, or malloc for a null pointer.
void* myrealloc(void* ptr, size_t size);
// calloc; null for a count of 0.
void* callocN_(size_t count, size_t size);

// Appends at most size - length - 1 characters of `text` to `buf`. -1 when the text
// is null, the buffer has no terminator within `size`, or the text had to be cut
// (the buffer stays terminated); else 0.
int strAppend_(char* buf, int size, const char* text);
// Appends `text` to the heap text `heapText` by realloc and returns the result; a
// null heap text gives a copy of `text`. On failure `heapText` is returned unchanged.
char* strAppendAlloc_(char* heapText, const char* text);
// Copies `text` when it fits in `size` bytes with its terminator; otherwise the
// buffer becomes empty and -1. -1 for null arguments or size 0.
int copyBounded_(char* buf, const char* text, int size);
// Formats into `buf`; when the result does not fit, the buffer becomes empty and -1.
int formatBounded_(char* buf, int size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats after the buffer's current text. -1 when the buffer has no terminator
// within `size` or the result does not fit (the buffer keeps its earlier text).
int appendFormatBounded_(char* buf, int size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Position of the terminator within the first `limit` bytes, or -1.
int boundedStrlen_(const char* text, int limit);
// Lower-cases `text` in place.
void strToLower_(char* text);
// Upper-case copy of `text` into `buf`, which must hold strlen(text) + 1 bytes.
void toUpperCopy_(const char* text, char* buf);
// 1 when one of the first `count` entries of `list` equals `text` (a null entry
// ends the search), else 0.
int inTextList_(const char* text, const char* const* list, int count);

inline constexpr int dirNameBufSize = 4096;
// The part of `path` before its last '/' or '\' in a static buffer (valid until the
// next call); null when there is none, it is at the start, or it is too long.
char* dirName_(const char* path);
// Upper-cases the domain of a DOMAIN\user name in place when the configuration's
// ZRQ_UPPERCASE_DOMAIN_NAME is "yes" or "y" (any case; unset until the first
// configuration read); texts longer than 512 characters are left alone.
void upperCaseDomain_(char* name);
// 1 for a null text or any text but "NO" (any case).
int isNotNo_(const char* text);

inline constexpr int nextFieldBufSize = 512;
// The next field of a "name:value=value" text: skips one leading ':', '=' or blank,
// copies the rest up to its first ':' or '=' into a static 512-byte buffer (valid
// until the next call) and advances `*cursor` past it. Null when the rest is empty
// or longer than 511 characters.
char* nextField_(char** cursor);

// The first shell word of `text`: blanks, tabs and newlines are skipped; a quoted
// word runs from after its quote to the matching quote (or the end); any other word
// ends at ';', blank, '&', '>', '<', '|', tab or newline. Sets `*len` and returns
// the word's start (null for a null text).
char* nextShellWord_(char* text, int* len);
// Writes `text` with its first word replaced by the first word of `newText` into
// `buf` (`size` bytes); 0, or -1 when that would not fit or an argument is null.
int replaceShellWord_(const char* text, const char* newText, char* buf, int size);

// Splits `text` into heap-copied tokens: white space separates, a token opened by
// "'" runs to the next "'" (the quotes dropped), any other token ends at a blank or
// "'". The array (caller frees each token and the array) has one slot per token
// plus `extra` zeroed slots when `extra` is above 0. Returns the token count; -1 for
// null arguments; -2 (nothing kept) for an unmatched "'", no token, or no memory.
int parseString2Tokens(const char* text, int extra, char*** tokens, int* count);
