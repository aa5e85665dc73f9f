// Configuration-file lexer: turns a configuration file (or a text held in memory)
// into logical lines, splits lines into words and enclosed values, and applies the
// rules for `#include` lines. Every configuration reader of the base library reads
// through it; the administration command and the messaging layer use getNextWord_.
//
// Results live in buffers the module owns: each operation keeps its own buffer,
// replaces it on its next call and hands out a pointer into it, valid until the
// same operation runs again or freeConfLexer_() runs. Callers copy what they keep.
#pragma once
#include <cstdint>
#include <cstdio>

// Sizes of the module's buffers.
inline constexpr int confLineBufSize = 4352;      // first size of a logical-line buffer
inline constexpr int confLineBufStep = 512;       // growth step of line and value buffers
inline constexpr int confWordBufSize = 4096;      // getNextWord_ and its bracket/keep-blanks kin
inline constexpr int confListWordBufSize = 4608;  // getNextListWord_, getNextToken_
inline constexpr int confQuotedTokenSize = 2048;  // getNextQuotedToken_
inline constexpr int confDescReadSize = 32768;    // read buffer of readDescriptorLine_
inline constexpr int confIncludePathSize = 4096;  // caller's path buffer of getIncludeFileName

// The blanks of the lexer's word scanners and line readers: space, tab, line feed,
// vertical tab, form feed, carriage return.
constexpr bool confIsBlank_(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A buffered reader over one file, made by openLineStream_ and ended by
// closeLineStream_ (the caller owns it).
struct lineStream {
    char*   path;         // heap copy of the file path
    FILE*   fp;           // the open file
    int32_t readSize;     // size of readBuf
    char*   readBuf;      // read buffer
    int32_t readPos;      // next byte of readBuf to hand out
    int32_t readCount;    // bytes held in readBuf
    int32_t startOffset;  // where reading started
    int32_t byteLimit;    // bytes to hand out at most; 0 or less means no limit
    int32_t bytesOut;     // bytes handed out so far
    char*   lineBuf;      // line buffer, made on the first read
    int32_t lineSize;     // size of lineBuf
};

// ---- Logical-line readers ---------------------------------------------------
// A logical line: one or more physical lines after comment removal (commentsOn:
// '#' outside double quotes up to the line end) and continuation joining
// (commentsOn: backslash before the line feed), every blank made one space,
// trailing spaces cut (a line of blanks only stays one space). `counter` is the
// caller's line counter, incremented for every line feed consumed; it may be null.
// End of input is a null result with zrerrno 0; no memory gives null and zrerrno 23.

// One logical line of the stream, blank or not. With wantRaw set, *rawOut gets the
// raw text of the same line: characters as read, blanks unchanged, continuation line
// feeds kept, comments removed, the backslash of a continuation or of a
// backslash-blank pair removed. A last line without a line feed is counted.
char* readLogicalLineEx_(FILE* stream, int* counter, int commentsOn, char** rawOut, int wantRaw);
char* readLogicalLine_(FILE* stream, int* counter, int commentsOn);
// The next logical line that holds a character other than a space.
char* getNextLineC_(FILE* stream, int* counter, int commentsOn);
// getNextLineC_ with a private counter.
char* getNextLine_(FILE* stream, int commentsOn);
// The same two on a text in memory; *textCursor moves past what was consumed.
char* readTextLine_(char** textCursor, int* counter, int commentsOn);
char* getNextTextLine_(char** textCursor, int* counter, int commentsOn);
// readLogicalLine_ through one process-wide 32768-byte read buffer (one file at a
// time; a different stream starts the buffer afresh).
char* readDescriptorLine_(FILE* stream, int* counter, int commentsOn);

// Opens `path` with `mode` and a read buffer of bufferSize bytes (32768 for 0),
// starting at startOffset when positive and handing out at most maxBytes bytes
// when positive. Null (zrerrno set) for a null path or mode, a negative size or
// any failure; nothing is kept then.
lineStream* openLineStream_(const char* path, const char* mode, int bufferSize, int startOffset,
                            int maxBytes);
// One logical line of the stream. *eofOut (when given) becomes 1 when the call
// returns null because the true end of the file was reached; reaching the byte
// limit ends the text the same way but leaves *eofOut 0.
char* readStreamLine_(lineStream* stream, int* counter, int commentsOn, int* eofOut);
void closeLineStream_(lineStream* stream);

// ---- Word and value scanners ------------------------------------------------
// Each takes a cursor (the address of a character pointer) and moves it past what
// it consumed. Blanks are space, tab, line feed, vertical tab, form feed and
// carriage return.

// The next run of non-blank characters, at most 4095 (the rest of a longer word is
// left for the next call); null at the end of the text or for a null cursor.
char* getNextWord_(char** cursor);
// getNextWord_ into the caller's buffer (at most size - 1 characters); null for a
// null buffer or size 0.
char* getNextWordBuf_(char** cursor, char* buf, int size);
// Like getNextWord_ (4607 characters), but the word also ends before ',', '[' or
// ']', which stay in the text; a text that starts with one of them gives that
// character as a word of its own.
char* getNextListWord_(char** cursor);
// Like getNextWord_, but from '[' to the next ']' blanks neither end the word nor
// are copied: "a[1 2] b" gives "a[12]".
char* getNextBracketWord_(char** cursor);
char* getNextBracketWordBuf_(char** cursor, char* buf, int size);
// The blanks before the next word followed by the word (4095 characters in all).
char* getNextWordKeepBlanks_(char** cursor);
// A plain word, or the words between `open` and `close` joined by one space. The
// closing character must end its word (else zrerrno 68 and null); an unterminated
// group gives zrerrno 68 and null.
char* getNextEnclosedValue_(char** cursor, char open, char close);
// Like getNextEnclosedValue_, but `close` ends the value only at nesting depth 0;
// what follows the closing character is not examined.
char* getNextNestedValue_(char** cursor, char open, char close);
// Like getNextEnclosedValue_, but later words keep the blanks that preceded them;
// what follows the closing character is not examined.
char* getNextSpacedValue_(char** cursor, char open, char close);
// After leading blanks: text starting with `open` gives the characters up to the
// next `close` with every blank dropped (no `close`: zrerrno 68 and null);
// otherwise the next word.
char* getNextGroupValue_(char** cursor, char open, char close);
// After leading spaces: a token quoted by a character of quoteSet, or the run up
// to a space or a set character (at most 2047; the rest is left for the next call).
// An empty quote, no closing quote, a token of spaces only, nothing left, or a
// quoted token of more than 2047 characters: zrerrno 126 and null.
char* getNextQuotedToken_(char** cursor, const char* quoteSet);
// Skips separators and returns the run up to the next separator or the end
// (at most 4607, the rest left for the next call); null when empty.
char* getNextToken_(char** cursor, const char* separators);
// getNextToken_ into a buffer that grows without limit (zrerrno 23 when it cannot).
char* getNextTokenAlloc_(char** cursor, const char* separators);

// ---- Small text operations --------------------------------------------------
int charInSet_(int c, const char* set);
// 1 when any character of the text occurs in the set.
int strHasAnyChar_(const char* text, const char* set);
// Copies the double-quoted string starting at the first '"' of the text into `out`
// (two double quotes in a row stand for one; `out` needs strlen(text) + 1 bytes).
// Returns the characters consumed from the start of the text up to and including
// the closing quote, or -1 when there is no opening or no closing quote.
int parseQuotedString_(const char* text, char* out);
// Writes a space and the text in double quotes, every '"' doubled. 0 or -1.
int putQuotedString_(FILE* stream, const char* text);
// Deletes every line feed in place; returns the text.
char* removeNewlines_(char* text);
// Heap copy of the text without the spaces between square brackets (caller frees);
// null for a null text or no memory (zrerrno 23).
char* squeezeBracketBlanks_(const char* text);
// The last occurrence of the pattern in the text, or null.
char* strLastStr_(const char* text, const char* pattern);
// True unless the path starts with '/' or '\' or has ':' as its second character.
int isRelativePath_(const char* path);
// True when a backslash is the line's last character or precedes a carriage return.
int hasContinuation_(const char* line);

// ---- Continuations and #include ---------------------------------------------
// Copies the line; where a backslash ends it (or precedes a carriage return) the
// next line (getNextLineC_, comments off) follows after one space. At the end of
// the input the text joined so far is returned.
char* joinContinuationLines_(const char* line, FILE* stream, int* counter);
// The line reader of section bodies: skips blank lines and lines starting with
// '#', cuts a line at its first '#' (quotes or not), and rejects `#include` lines
// with a message (*rejectedFlag becomes 1). *includedFlag is 1 when the file being
// read was itself included. `notUsed` has no effect.
char* getNextLineFilterInclude(FILE* stream, int* counter, int notUsed, const char* fileName,
                               int* includedFlag, int* rejectedFlag);
// Parses the double-quoted path after `#include` (cursor at the text after the
// word) into pathBuffer (4096 bytes). 1 on success (cursor moved past the closing
// quote), 0 after a message.
int getIncludeFileName(char** cursor, char* pathBuffer, const char* fileName, int lineNumber);
// 0 when the path is absolute and names an existing file, else -1 after a message.
int checkFilePathAndPermission(const char* fileName, const char* path, int lineNumber);
// Frees every buffer of the module; the next call of each operation starts afresh.
void freeConfLexer_();

// Test seam: the function the lexer's messages go through (zr_syslog by default;
// null restores it).
using confLexerLogFn = int (*)(int level, const char* fmt, ...);
void setConfLexerLog_(confLexerLogFn fn);
