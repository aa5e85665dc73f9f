// Configuration-file lexer: logical lines, words and values, #include rules.
#include "base/conf/lexer.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/mbtext.h"

namespace {

confLexerLogFn lexLog = zr_syslog;

bool isBlank(int c) { return confIsBlank_(c); }

// Character searches of configuration text step over double-byte characters.
char* lexStrchr(const char* text, int c) { return text == nullptr ? nullptr : mbStrchr_(text, c); }
char* lexStrrchr(const char* text, int c) { return text == nullptr ? nullptr : mbStrrchr_(text, c); }

bool sameNoCase(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        int ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
        if (ca != cb) return false;
    }
    return *a == *b;
}

// ---- Growable heap buffers ----

// A heap text that grows by a fixed step; `put` fails (and leaves the text
// terminated) when the buffer cannot grow.
struct GrowBuf {
    char*  data = nullptr;
    size_t cap = 0;
    size_t len = 0;

    bool init(size_t size)
    {
        data = static_cast<char*>(std::malloc(size));
        if (data == nullptr) return false;
        cap = size;
        len = 0;
        data[0] = '\0';
        return true;
    }
    // Room for `need` more characters and the NUL. The capacity grows by at least
    // `step` and at least doubles, so a long line costs linear copying, not quadratic.
    bool reserve(size_t need, size_t step)
    {
        if (len + need + 1 <= cap) return true;
        if (need > SIZE_MAX / 2 - len - 1) return false;
        size_t ncap = cap + (step > cap ? step : cap);
        if (ncap < len + need + 1) ncap = len + need + 1;
        return resize(ncap);
    }
    // Room for `need` more characters and the NUL, the capacity doubled as often as
    // byte-wise puts would double it (the line readers' buffers end up the same size
    // whether a run comes whole or one byte at a time).
    bool reserveDoubling(size_t need)
    {
        if (len + need + 1 <= cap) return true;
        if (len >= SIZE_MAX / 4 || need >= SIZE_MAX / 4 - len) return false;
        size_t ncap = cap;
        while (ncap < len + need + 1) ncap += confLineBufStep > ncap ? confLineBufStep : ncap;
        return resize(ncap);
    }
    bool resize(size_t ncap)
    {
        char* n = static_cast<char*>(std::realloc(data, ncap));
        if (n == nullptr) return false;
        data = n;
        cap = ncap;
        return true;
    }
    // An empty text in a buffer of `size`: the buffer of the last call is kept when it
    // still has that size, so a line reader does not allocate again for every line.
    bool restart(size_t size)
    {
        if (data != nullptr && cap == size) {
            len = 0;
            data[0] = '\0';
            return true;
        }
        release();
        return init(size);
    }
    bool put(char c, size_t step = confLineBufStep)
    {
        if (!reserve(1, step)) return false;
        data[len++] = c;
        data[len] = '\0';
        return true;
    }
    bool append(const char* s, size_t n, size_t step)
    {
        if (!reserve(n, step)) return false;
        std::memcpy(data + len, s, n);
        len += n;
        data[len] = '\0';
        return true;
    }
    void release()
    {
        std::free(data);
        data = nullptr;
        cap = len = 0;
    }
};

// Buffers of the line readers and value scanners.
GrowBuf exLine, exRaw;       // readLogicalLineEx_ / readLogicalLine_
GrowBuf textLine;            // readTextLine_
GrowBuf descLine;            // readDescriptorLine_
GrowBuf enclosedBuf, nestedBuf, spacedBuf, groupBuf, tokenAllocBuf, joinBuf;

// The descriptor reader's read buffer and position.
char   descRead[confDescReadSize];
size_t descPos = 0, descCount = 0;
FILE*  descFile = nullptr;
long   descFilePos = -1;  // the file's position after our last read

// ---- Character sources of the line readers ----
// get() gives the next byte, -1 at the end of the input, or -2 when a byte limit
// stops the input (the byte stays unread). window() shows the bytes the source
// holds already (those get() would give next without reading more input, at most
// up to a byte limit) and consume() takes the first k of them, so a reader can
// scan and copy runs of text instead of taking one byte per call. The text source
// has no known end: its window is unbounded, and its NUL ends the text (`nulEnds`).

// A stream is read by one caller at a time, so each byte is taken without the
// stream lock that fgetc takes and drops again for every character. With the GNU
// C library the window is the stream's own read buffer, between the read pointer
// and the end of what was read, which getc_unlocked steps through one byte at a
// time; elsewhere the window is empty and every byte comes from getc_unlocked.
struct FileSource {
    static constexpr bool nulEnds = false;
    FILE* fp;
    int get()
    {
        int c = getc_unlocked(fp);
        return c == EOF ? -1 : c;
    }
    const unsigned char* window(size_t* n) const
    {
#if defined(__GLIBC__)
        const char* p = fp->_IO_read_ptr;
        const char* e = fp->_IO_read_end;
        *n = p != nullptr && e > p ? static_cast<size_t>(e - p) : 0;
        return reinterpret_cast<const unsigned char*>(p);
#else
        *n = 0;
        return nullptr;
#endif
    }
    void consume(size_t k)
    {
#if defined(__GLIBC__)
        fp->_IO_read_ptr += k;
#else
        (void)k;
#endif
    }
};

struct TextSource {
    static constexpr bool nulEnds = true;
    char** cursor;
    int get()
    {
        if (**cursor == '\0') return -1;
        return static_cast<unsigned char>(*(*cursor)++);
    }
    const unsigned char* window(size_t* n) const
    {
        *n = SIZE_MAX;
        return reinterpret_cast<const unsigned char*>(*cursor);
    }
    void consume(size_t k) { *cursor += k; }
};

struct DescSource {
    static constexpr bool nulEnds = false;
    FILE* fp;
    int get()
    {
        if (descPos >= descCount) {
            size_t n = std::fread(descRead, 1, sizeof descRead, fp);
            descFilePos = std::ftell(fp);
            if (n == 0) return -1;
            descPos = 0;
            descCount = n;
        }
        return static_cast<unsigned char>(descRead[descPos++]);
    }
    const unsigned char* window(size_t* n) const
    {
        *n = descCount - descPos;
        return reinterpret_cast<const unsigned char*>(descRead + descPos);
    }
    void consume(size_t k) { descPos += k; }
};

int nextStreamChar_(lineStream* s)
{
    if (s->byteLimit > 0 && s->bytesOut >= s->byteLimit) return -2;
    if (s->readPos >= s->readCount) {
        size_t n = std::fread(s->readBuf, 1, static_cast<size_t>(s->readSize), s->fp);
        if (n == 0) return -1;
        s->readPos = 0;
        s->readCount = static_cast<int32_t>(n);
    }
    ++s->bytesOut;
    return static_cast<unsigned char>(s->readBuf[s->readPos++]);
}

struct StreamSource {
    static constexpr bool nulEnds = false;
    lineStream* s;
    int get() { return nextStreamChar_(s); }
    const unsigned char* window(size_t* n) const
    {
        int32_t avail = s->readCount > s->readPos ? s->readCount - s->readPos : 0;
        if (s->byteLimit > 0) {
            const int32_t left = s->bytesOut < s->byteLimit ? s->byteLimit - s->bytesOut : 0;
            if (left < avail) avail = left;
        }
        *n = static_cast<size_t>(avail);
        return reinterpret_cast<const unsigned char*>(s->readBuf + s->readPos);
    }
    void consume(size_t k)
    {
        s->readPos += static_cast<int32_t>(k);
        s->bytesOut += static_cast<int32_t>(k);
    }
};

// The bytes that end a run of plain line text: the line feed; the blanks other
// than the space (each becomes a space in the line and stays as it is in the raw
// text); with comments on the double quote, '#' and the backslash; for the text
// source its NUL. Every other byte goes into the line and the raw text unchanged.
struct RunStops {
    bool stop[256];
};

constexpr RunStops makeRunStops(bool commentsOn, bool nulEnds)
{
    RunStops t{};
    for (int c = 0; c < 256; ++c) t.stop[c] = confIsBlank_(c) && c != ' ';
    if (commentsOn)
        for (int c : {'"', '#', '\\'}) t.stop[c] = true;
    if (nulEnds) t.stop[0] = true;
    return t;
}

constexpr RunStops runStops[2][2] = {
    {makeRunStops(false, false), makeRunStops(false, true)},
    {makeRunStops(true, false), makeRunStops(true, true)},
};

// Stores one character in the line (and its raw form in the raw text when wanted).
bool store(GrowBuf& line, GrowBuf* raw, char c, char rawC)
{
    if (!line.put(c)) return false;
    if (raw != nullptr && !raw->put(rawC)) return false;
    return true;
}

// Stores a run of n plain bytes in the line (and the raw text). *taken gets the
// bytes the line took from the input: all n, or, when a buffer cannot grow, the
// bytes up to and including the one that could not be stored, as byte-wise stores
// would have taken them (false then).
bool storeRun(GrowBuf& line, GrowBuf* raw, const unsigned char* p, size_t n, size_t* taken)
{
    const char* text = reinterpret_cast<const char*>(p);
    if (line.reserveDoubling(n) && (raw == nullptr || raw->reserveDoubling(n))) {
        line.append(text, n, confLineBufStep);
        if (raw != nullptr) raw->append(text, n, confLineBufStep);
        *taken = n;
        return true;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!store(line, raw, text[i], text[i])) {
            *taken = i + 1;
            return false;
        }
    }
    *taken = n;
    return true;
}

// Skips the rest of a comment up to and including its line feed (counted).
// Returns false when the input ended first (*endCode gets the source's end code).
template <class Source>
bool skipComment(Source& src, int* counter, int* endCode)
{
    for (;;) {
        size_t avail = 0;
        const unsigned char* p = src.window(&avail);
        if (avail > 0) {
            size_t k = 0;
            if constexpr (Source::nulEnds) {
                while (p[k] != '\n' && p[k] != '\0') ++k;
            } else {
                const void* nl = std::memchr(p, '\n', avail);
                k = nl != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nl) - p) : avail;
            }
            src.consume(k);
            if (k == avail) continue;
        }
        int d = src.get();
        if (d < 0) {
            *endCode = d;
            return false;
        }
        if (d == '\n') {
            ++*counter;
            return true;
        }
    }
}

// Reads one logical line into `line` (and `raw`). Returns true with a line, false
// at the end of the input; *endCode gets the source's end code when the input ended.
template <class Source>
bool readLogical(Source& src, int* counter, bool commentsOn, GrowBuf& line, GrowBuf* raw,
                 bool countLast, int* endCode)
{
    const bool* stops = runStops[commentsOn ? 1 : 0][Source::nulEnds ? 1 : 0].stop;
    bool inQuote = false;
    bool atEnd = false;
    for (;;) {
        // Plain text up to the next byte that needs a decision is copied as a run.
        size_t avail = 0;
        const unsigned char* p = src.window(&avail);
        size_t k = 0;
        while (k < avail && !stops[p[k]]) ++k;
        if (k > 0) {
            size_t taken = 0;
            const bool stored = storeRun(line, raw, p, k, &taken);
            src.consume(taken);
            if (!stored) break;
            continue;
        }
        int c = src.get();
        if (c < 0) {
            *endCode = c;
            atEnd = true;
            break;
        }
        if (c == '\n') {
            ++*counter;
            break;
        }
        if (c == '"') inQuote = !inQuote;
        if (commentsOn && c == '#' && !inQuote) {
            atEnd = !skipComment(src, counter, endCode);
            break;
        }
        if (commentsOn && c == '\\') {
            int d = src.get();
            if (d < 0) {
                *endCode = d;
                atEnd = true;
                break;
            }
            if (d == '\n') {  // continuation: the line feed becomes a space
                ++*counter;
                if (!store(line, raw, ' ', '\n')) break;
                continue;
            }
            if (isBlank(d)) {
                if (!store(line, raw, ' ', static_cast<char>(d))) break;
                continue;
            }
            if (!store(line, raw, '\\', '\\')) break;
            if (!store(line, raw, static_cast<char>(d), static_cast<char>(d))) break;
            continue;
        }
        char ch = static_cast<char>(c);
        if (!store(line, raw, isBlank(c) ? ' ' : ch, ch)) break;
    }

    while (line.len > 1 && line.data[line.len - 1] == ' ') line.data[--line.len] = '\0';
    if (atEnd) {
        bool any = false;
        for (size_t i = 0; i < line.len && !any; ++i) any = line.data[i] != ' ';
        if (!any) return false;
        if (countLast) ++*counter;
    }
    return true;
}

bool hasNonSpace(const char* s)
{
    for (; *s != '\0'; ++s)
        if (*s != ' ') return true;
    return false;
}

// The first character of the next word at *cursor, past its blanks; null when
// there is no text, or when only blanks remain (*cursor then moves to the end).
char* nextWordStart(char** cursor)
{
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    char* p = *cursor;
    while (isBlank(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    return p;
}

// Copies the run that scanWord-style readers take into buf (at most size - 1
// characters); the rest of a longer run stays in the text.
char* scanWord(char** cursor, char* buf, size_t size)
{
    char* p = nextWordStart(cursor);
    if (p == nullptr) return nullptr;
    size_t n = 0;
    while (*p != '\0' && !isBlank(static_cast<unsigned char>(*p)) && n + 1 < size) buf[n++] = *p++;
    buf[n] = '\0';
    *cursor = p;
    return buf;
}

char* scanBracketWord(char** cursor, char* buf, size_t size)
{
    char* p = nextWordStart(cursor);
    if (p == nullptr) return nullptr;
    size_t n = 0;
    bool inBracket = false;
    while (*p != '\0') {
        unsigned char c = static_cast<unsigned char>(*p);
        if (isBlank(c)) {
            if (!inBracket) break;
            ++p;
            continue;
        }
        if (n + 1 >= size) break;
        if (c == '[') inBracket = true;
        else if (c == ']') inBracket = false;
        buf[n++] = *p++;
    }
    buf[n] = '\0';
    *cursor = p;
    return buf;
}

void lexFail(int err) { zrerrno = err; }

// The first value word of the enclosed-value family: null (zrerrno set when the
// text ended after a lone opening character) or the word in a fresh buffer. Sets
// *plain when the word did not start with the opening character.
char* firstValueWord(char** cursor, char open, GrowBuf& buf, bool* plain)
{
    *plain = false;
    buf.release();
    char* w = getNextWord_(cursor);
    if (w == nullptr) return nullptr;
    if (w[0] != open) {
        *plain = true;
        return w;
    }
    if (w[1] == '\0') {
        w = getNextWord_(cursor);
        if (w == nullptr) {
            lexFail(ZRE_CONF_SYNTAX);
            return nullptr;
        }
    } else {
        ++w;
    }
    size_t wl = std::strlen(w);
    if (!buf.init(wl >= 512 ? 2 * wl : 512)) {
        lexFail(ZRE_NO_MEM);
        return nullptr;
    }
    std::memcpy(buf.data, w, wl + 1);
    buf.len = wl;
    return buf.data;
}

// Cuts the value at `at`; returns false (buffer freed, zrerrno 68) when `check` is
// set and a non-blank character follows.
bool cutAt(GrowBuf& buf, char* at, bool check)
{
    if (check && at[1] != '\0' && !isBlank(static_cast<unsigned char>(at[1]))) {
        buf.release();
        lexFail(ZRE_CONF_SYNTAX);
        return false;
    }
    *at = '\0';
    buf.len = static_cast<size_t>(at - buf.data);
    return true;
}

// The closing character at nesting depth 0, or null.
char* findNestedClose(char* s, char open, char close)
{
    int depth = 0;
    for (; *s != '\0'; ++s) {
        if (*s == close) {
            if (depth == 0) return s;
            --depth;
        } else if (*s == open) {
            ++depth;
        }
    }
    return nullptr;
}

enum class ValueKind { enclosed, nested, spaced };

char* scanValue(char** cursor, char open, char close, GrowBuf& buf, ValueKind kind)
{
    zrerrno = 0;
    bool plain = false;
    char* v = firstValueWord(cursor, open, buf, &plain);
    if (v == nullptr || plain) return v;

    char* at = kind == ValueKind::nested ? findNestedClose(buf.data, open, close)
                                          : lexStrchr(buf.data, close);
    if (at != nullptr) return cutAt(buf, at, kind == ValueKind::enclosed) ? buf.data : nullptr;

    for (;;) {
        char* before = *cursor;
        char* w = getNextWord_(cursor);
        if (w == nullptr) {
            buf.release();
            lexFail(ZRE_CONF_SYNTAX);
            return nullptr;
        }
        if (w[0] == close && w[1] == '\0') return buf.data;
        size_t wl = std::strlen(w);
        const char* sep = " ";
        size_t sepLen = 1;
        if (kind == ValueKind::spaced) {  // the blanks that preceded the word in the text
            sep = before;
            sepLen = 0;
            while (isBlank(static_cast<unsigned char>(before[sepLen]))) ++sepLen;
        }
        if (!buf.reserve(sepLen + wl, wl + 512)) return buf.data;
        buf.append(sep, sepLen, 512);
        buf.append(w, wl, 512);
        at = kind == ValueKind::nested ? findNestedClose(buf.data, open, close)
                                       : lexStrrchr(buf.data, close);
        if (at != nullptr) return cutAt(buf, at, kind == ValueKind::enclosed) ? buf.data : nullptr;
    }
}

const char fnFilter[] = "getNextLineFilterInclude()";
const char fnIncName[] = "getIncludeFileName()";
const char fnCheck[] = "checkFilePathAndPermission()";

} // namespace

void setConfLexerLog_(confLexerLogFn fn) { lexLog = fn != nullptr ? fn : zr_syslog; }

// ---- Logical-line readers ----

char* readLogicalLineEx_(FILE* stream, int* counter, int commentsOn, char** rawOut, int wantRaw)
{
    zrerrno = 0;
    if (stream == nullptr) {
        exLine.release();
        exRaw.release();
        return nullptr;
    }
    if (!wantRaw) exRaw.release();
    if (!exLine.restart(confLineBufSize) || (wantRaw && !exRaw.restart(confLineBufSize))) {
        exLine.release();
        exRaw.release();
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    int dummy = 0;
    int endCode = 0;
    FileSource src{stream};
    if (!readLogical(src, counter != nullptr ? counter : &dummy, commentsOn != 0, exLine,
                     wantRaw ? &exRaw : nullptr, true, &endCode))
        return nullptr;
    if (wantRaw && rawOut != nullptr) *rawOut = exRaw.data;
    return exLine.data;
}

char* readLogicalLine_(FILE* stream, int* counter, int commentsOn)
{
    return readLogicalLineEx_(stream, counter, commentsOn, nullptr, 0);
}

char* getNextLineC_(FILE* stream, int* counter, int commentsOn)
{
    for (;;) {
        char* line = readLogicalLine_(stream, counter, commentsOn);
        if (line == nullptr || hasNonSpace(line)) return line;
    }
}

char* getNextLine_(FILE* stream, int commentsOn)
{
    static int privateCounter = 0;
    return getNextLineC_(stream, &privateCounter, commentsOn);
}

char* readTextLine_(char** textCursor, int* counter, int commentsOn)
{
    zrerrno = 0;
    if (textCursor == nullptr || *textCursor == nullptr) {
        textLine.release();
        return nullptr;
    }
    if (!textLine.restart(confLineBufSize)) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    int dummy = 0;
    int endCode = 0;
    TextSource src{textCursor};
    if (!readLogical(src, counter != nullptr ? counter : &dummy, commentsOn != 0, textLine, nullptr,
                     false, &endCode))
        return nullptr;
    return textLine.data;
}

char* getNextTextLine_(char** textCursor, int* counter, int commentsOn)
{
    for (;;) {
        char* line = readTextLine_(textCursor, counter, commentsOn);
        if (line == nullptr || hasNonSpace(line)) return line;
    }
}

char* readDescriptorLine_(FILE* stream, int* counter, int commentsOn)
{
    zrerrno = 0;
    if (stream == nullptr) {
        descLine.release();
        return nullptr;
    }
    // Bytes read ahead belong to the file they came from: a different stream, or
    // one moved since (a new file at the old address), starts the buffer afresh.
    if (stream != descFile || std::ftell(stream) != descFilePos) {
        descFile = stream;
        descPos = descCount = 0;
    }
    if (!descLine.restart(confLineBufSize)) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    int dummy = 0;
    int endCode = 0;
    DescSource src{stream};
    if (!readLogical(src, counter != nullptr ? counter : &dummy, commentsOn != 0, descLine, nullptr,
                     false, &endCode))
        return nullptr;
    return descLine.data;
}

lineStream* openLineStream_(const char* path, const char* mode, int bufferSize, int startOffset,
                            int maxBytes)
{
    if (path == nullptr || mode == nullptr || bufferSize < 0) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    auto* s = static_cast<lineStream*>(std::calloc(1, sizeof(lineStream)));
    if (s == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    s->readSize = bufferSize == 0 ? confDescReadSize : bufferSize;
    s->startOffset = startOffset;
    s->byteLimit = maxBytes;
    size_t pathLen = std::strlen(path);
    s->path = static_cast<char*>(std::malloc(pathLen + 1));
    if (s->path != nullptr) std::memcpy(s->path, path, pathLen + 1);
    s->readBuf = static_cast<char*>(std::malloc(static_cast<size_t>(s->readSize)));
    if (s->path == nullptr || s->readBuf == nullptr) {
        closeLineStream_(s);
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    s->fp = std::fopen(path, mode);
    if (s->fp == nullptr) {
        closeLineStream_(s);
        zrerrno = ZRE_NO_FILE;
        return nullptr;
    }
    if (startOffset > 0 && std::fseek(s->fp, startOffset, SEEK_SET) != 0) {
        closeLineStream_(s);
        zrerrno = ZRE_FILE_SYS;
        return nullptr;
    }
    return s;
}

char* readStreamLine_(lineStream* stream, int* counter, int commentsOn, int* eofOut)
{
    zrerrno = 0;
    if (eofOut != nullptr) *eofOut = 0;
    if (stream == nullptr || stream->fp == nullptr) return nullptr;
    GrowBuf line;
    if (stream->lineBuf == nullptr) {
        if (!line.init(confLineBufSize)) {
            zrerrno = ZRE_NO_MEM;
            return nullptr;
        }
    } else {
        line.data = stream->lineBuf;
        line.cap = static_cast<size_t>(stream->lineSize);
        line.data[0] = '\0';
    }
    int dummy = 0;
    int endCode = 0;
    StreamSource src{stream};
    bool got = readLogical(src, counter != nullptr ? counter : &dummy, commentsOn != 0, line,
                           nullptr, false, &endCode);
    stream->lineBuf = line.data;
    stream->lineSize = static_cast<int32_t>(line.cap);
    if (!got) {
        if (eofOut != nullptr && endCode == -1) *eofOut = 1;
        return nullptr;
    }
    return stream->lineBuf;
}

void closeLineStream_(lineStream* stream)
{
    if (stream == nullptr) return;
    if (stream->fp != nullptr) std::fclose(stream->fp);
    std::free(stream->path);
    std::free(stream->readBuf);
    std::free(stream->lineBuf);
    std::free(stream);
}

// ---- Word and value scanners ----

char* getNextWord_(char** cursor)
{
    static char word[confWordBufSize];
    return scanWord(cursor, word, sizeof word);
}

char* getNextWordBuf_(char** cursor, char* buf, int size)
{
    if (buf == nullptr || size <= 0) return nullptr;
    return scanWord(cursor, buf, static_cast<size_t>(size));
}

char* getNextListWord_(char** cursor)
{
    static char word[confListWordBufSize];
    char* p = nextWordStart(cursor);
    if (p == nullptr) return nullptr;
    size_t n = 0;
    if (*p == ',' || *p == '[' || *p == ']') {
        word[n++] = *p++;
    } else {
        while (*p != '\0' && !isBlank(static_cast<unsigned char>(*p)) && *p != ',' && *p != '['
               && *p != ']' && n + 1 < sizeof word)
            word[n++] = *p++;
    }
    word[n] = '\0';
    *cursor = p;
    return word;
}

char* getNextBracketWord_(char** cursor)
{
    static char word[confWordBufSize];
    return scanBracketWord(cursor, word, sizeof word);
}

char* getNextBracketWordBuf_(char** cursor, char* buf, int size)
{
    if (buf == nullptr || size <= 0) return nullptr;
    return scanBracketWord(cursor, buf, static_cast<size_t>(size));
}

char* getNextWordKeepBlanks_(char** cursor)
{
    static char word[confWordBufSize];
    char* q = nextWordStart(cursor);
    if (q == nullptr) return nullptr;
    char* p = *cursor;  // the leading blanks are kept
    size_t n = 0;
    while (p < q && n + 1 < sizeof word) word[n++] = *p++;
    while (p >= q && *p != '\0' && !isBlank(static_cast<unsigned char>(*p)) && n + 1 < sizeof word)
        word[n++] = *p++;
    word[n] = '\0';
    *cursor = p;
    return word;
}

char* getNextEnclosedValue_(char** cursor, char open, char close)
{
    return scanValue(cursor, open, close, enclosedBuf, ValueKind::enclosed);
}

char* getNextNestedValue_(char** cursor, char open, char close)
{
    return scanValue(cursor, open, close, nestedBuf, ValueKind::nested);
}

char* getNextSpacedValue_(char** cursor, char open, char close)
{
    return scanValue(cursor, open, close, spacedBuf, ValueKind::spaced);
}

char* getNextGroupValue_(char** cursor, char open, char close)
{
    groupBuf.release();
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    char* p = *cursor;
    while (isBlank(static_cast<unsigned char>(*p))) ++p;
    if (*p != open || open == '\0') return getNextWord_(cursor);
    if (!groupBuf.init(512)) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    for (++p; *p != '\0' && *p != close; ++p) {
        if (isBlank(static_cast<unsigned char>(*p))) continue;
        if (!groupBuf.put(*p, 512)) {
            groupBuf.release();
            zrerrno = ZRE_NO_MEM;
            return nullptr;
        }
    }
    if (*p == '\0') {
        groupBuf.release();
        zrerrno = ZRE_CONF_SYNTAX;
        return nullptr;
    }
    *cursor = p + 1;
    return groupBuf.data;
}

char* getNextQuotedToken_(char** cursor, const char* quoteSet)
{
    static char token[confQuotedTokenSize];
    if (cursor == nullptr || *cursor == nullptr || quoteSet == nullptr) return nullptr;
    char* p = *cursor;
    while (*p == ' ') ++p;
    if (*p == '\0') {
        zrerrno = ZRE_HOST_EXITING;
        return nullptr;
    }
    if (charInSet_(static_cast<unsigned char>(*p), quoteSet)) {
        char* rest = p + 1;
        char* end = nullptr;
        for (const char* q = quoteSet; *q != '\0' && end == nullptr; ++q) end = lexStrchr(rest, *q);
        size_t n = end != nullptr ? static_cast<size_t>(end - rest) : 0;
        bool spacesOnly = true;
        for (size_t i = 0; i < n && spacesOnly; ++i) spacesOnly = rest[i] == ' ';
        if (end == nullptr || spacesOnly || n >= sizeof token) {
            zrerrno = ZRE_HOST_EXITING;
            return nullptr;
        }
        std::memcpy(token, rest, n);
        token[n] = '\0';
        *cursor = end + 1;
        return token;
    }
    size_t n = 0;
    while (*p != '\0' && *p != ' ' && !charInSet_(static_cast<unsigned char>(*p), quoteSet)
           && n + 1 < sizeof token)
        token[n++] = *p++;
    token[n] = '\0';
    *cursor = p;
    return token;
}

char* getNextToken_(char** cursor, const char* separators)
{
    static char token[confListWordBufSize];
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    const char* seps = separators != nullptr ? separators : "";
    char* p = *cursor;
    while (*p != '\0' && charInSet_(static_cast<unsigned char>(*p), seps)) ++p;
    size_t n = 0;
    while (*p != '\0' && !charInSet_(static_cast<unsigned char>(*p), seps) && n + 1 < sizeof token)
        token[n++] = *p++;
    token[n] = '\0';
    *cursor = p;
    return n == 0 ? nullptr : token;
}

char* getNextTokenAlloc_(char** cursor, const char* separators)
{
    tokenAllocBuf.release();
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    const char* seps = separators != nullptr ? separators : "";
    char* p = *cursor;
    while (*p != '\0' && charInSet_(static_cast<unsigned char>(*p), seps)) ++p;
    char* start = p;
    while (*p != '\0' && !charInSet_(static_cast<unsigned char>(*p), seps)) ++p;
    *cursor = p;
    if (p == start) return nullptr;
    size_t n = static_cast<size_t>(p - start);
    if (!tokenAllocBuf.init(confListWordBufSize) || !tokenAllocBuf.append(start, n, 512)) {
        tokenAllocBuf.release();
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    return tokenAllocBuf.data;
}

// ---- Small text operations ----

int charInSet_(int c, const char* set)
{
    if (set == nullptr) return 0;
    for (; *set != '\0'; ++set)
        if (static_cast<unsigned char>(*set) == static_cast<unsigned char>(c)) return 1;
    return 0;
}

int strHasAnyChar_(const char* text, const char* set)
{
    if (text == nullptr || set == nullptr) return 0;
    for (; *set != '\0'; ++set)
        if (lexStrchr(text, static_cast<unsigned char>(*set)) != nullptr) return 1;
    return 0;
}

int parseQuotedString_(const char* text, char* out)
{
    if (text == nullptr || out == nullptr) return -1;
    out[0] = '\0';
    const char* q = std::strchr(text, '"');
    if (q == nullptr) return -1;
    size_t n = 0;
    for (const char* p = q + 1; *p != '\0'; ++p) {
        if (*p == '"') {
            if (p[1] == '"') {
                out[n++] = '"';
                ++p;
                continue;
            }
            out[n] = '\0';
            return static_cast<int>(p + 1 - text);
        }
        out[n++] = *p;
    }
    out[0] = '\0';
    return -1;
}

int putQuotedString_(FILE* stream, const char* text)
{
    if (stream == nullptr) return -1;
    if (std::fputs(" \"", stream) == EOF) return -1;
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        if (*p == '"' && std::fputc('"', stream) == EOF) return -1;
        if (std::fputc(static_cast<unsigned char>(*p), stream) == EOF) return -1;
    }
    return std::fputc('"', stream) == EOF ? -1 : 0;
}

char* removeNewlines_(char* text)
{
    if (text == nullptr) return nullptr;
    char* w = text;
    for (const char* r = text; *r != '\0'; ++r)
        if (*r != '\n') *w++ = *r;
    *w = '\0';
    return text;
}

char* squeezeBracketBlanks_(const char* text)
{
    if (text == nullptr) return nullptr;
    char* out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    if (out == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    char* w = out;
    bool inBracket = false;
    for (const char* r = text; *r != '\0'; ++r) {
        if (*r == '[') inBracket = true;
        else if (*r == ']') inBracket = false;
        else if (*r == ' ' && inBracket) continue;
        *w++ = *r;
    }
    *w = '\0';
    return out;
}

char* strLastStr_(const char* text, const char* pattern)
{
    if (text == nullptr || pattern == nullptr || *pattern == '\0') return nullptr;
    const char* last = nullptr;
    for (const char* p = std::strstr(text, pattern); p != nullptr; p = std::strstr(p + 1, pattern))
        last = p;
    return const_cast<char*>(last);
}

int isRelativePath_(const char* path)
{
    if (path == nullptr || path[0] == '\0') return 1;
    if (path[0] == '/' || path[0] == '\\' || path[1] == ':') return 0;
    return 1;
}

int hasContinuation_(const char* line)
{
    if (line == nullptr) return 0;
    for (const char* p = line; *p != '\0'; ++p)
        if (*p == '\\' && (p[1] == '\0' || p[1] == '\r')) return 1;
    return 0;
}

// ---- Continuations and #include ----

char* joinContinuationLines_(const char* line, FILE* stream, int* counter)
{
    if (line == nullptr) return nullptr;
    GrowBuf out;  // a new buffer: `line` may point into the old one
    if (!out.init(4096)) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    // The previous result goes only on return, once `line` has been copied.
    struct releaseOnReturn {
        GrowBuf old;
        ~releaseOnReturn() { old.release(); }
    } previous{joinBuf};
    joinBuf = out;
    const char* src = line;
    for (;;) {
        const char* cont = nullptr;
        for (const char* p = src; *p != '\0' && cont == nullptr; ++p)
            if (*p == '\\' && (p[1] == '\0' || p[1] == '\r')) cont = p;
        size_t n = cont != nullptr ? static_cast<size_t>(cont - src) : std::strlen(src);
        size_t ncap = joinBuf.cap;  // doubled until the text and one space fit
        while (joinBuf.len + n + 2 > ncap) ncap *= 2;
        if (!joinBuf.reserve(n + 1, ncap - joinBuf.cap)) return joinBuf.data;
        joinBuf.append(src, n, 1);
        if (cont == nullptr || stream == nullptr) return joinBuf.data;
        // The next line replaces the reader's buffer, which `src` may point into;
        // everything needed from it has been copied.
        char* next = getNextLineC_(stream, counter, 0);
        if (next == nullptr) return joinBuf.data;
        joinBuf.append(" ", 1, 1);
        src = next;
    }
}

char* getNextLineFilterInclude(FILE* stream, int* counter, int notUsed, const char* fileName,
                               int* includedFlag, int* rejectedFlag)
{
    (void)notUsed;
    int dummy = 0;
    if (counter == nullptr) counter = &dummy;
    for (;;) {
        char* raw = getNextLineC_(stream, counter, 0);
        if (raw == nullptr) return nullptr;
        char* line = joinContinuationLines_(raw, stream, counter);
        if (line == nullptr) return nullptr;
        while (isBlank(static_cast<unsigned char>(*line))) ++line;
        if (*line == '\0') continue;
        if (*line != '#') {
            char* hash = lexStrchr(line, '#');
            if (hash != nullptr) *hash = '\0';
            return line;
        }
        char* p = line;
        char* word = getNextWord_(&p);
        if (word != nullptr && sameNoCase(word, "#include")) {
            if (includedFlag != nullptr && *includedFlag == 1)
                lexLog(LOG_ERR,
                       "%s: %s around line %d: Cannot use #include syntax in a file that is already "
                       "included in configuration. #include line ignored.",
                       fnFilter, fileName != nullptr ? fileName : "", *counter);
            else
                lexLog(LOG_ERR,
                       "%s: %s around line %d: All configuration #include lines must come before any "
                       "sections in the configuration file. #include line ignored.",
                       fnFilter, fileName != nullptr ? fileName : "", *counter);
            if (rejectedFlag != nullptr) *rejectedFlag = 1;
        }
    }
}

int getIncludeFileName(char** cursor, char* pathBuffer, const char* fileName, int lineNumber)
{
    const char* fname = fileName != nullptr ? fileName : "";
    if (pathBuffer == nullptr) return 0;
    pathBuffer[0] = '\0';
    char* p = (cursor != nullptr && *cursor != nullptr) ? *cursor : const_cast<char*>("");
    while (isBlank(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') {
        lexLog(LOG_ERR,
               "%s: %s around line %d: There is nothing after #include. Specify a valid absolute "
               "file path enclosed by double quotes. #include line ignored.",
               fnIncName, fname, lineNumber);
        return 0;
    }
    if (*p != '"') {
        lexLog(LOG_ERR,
               "%s: %s around line %d: File path must be enclosed by double quotes. #include line "
               "ignored.",
               fnIncName, fname, lineNumber);
        return 0;
    }
    if (hasContinuation_(p)) {
        lexLog(LOG_ERR,
               "%s: %s around line %d: Include file path cannot contain a line feed character "
               "(\"\\\"). #include line ignored.",
               fnIncName, fname, lineNumber);
        return 0;
    }
    char* open = p;
    char* end = lexStrchr(open + 1, '#');
    if (end == nullptr) end = open + std::strlen(open);
    while (end > open + 1 && isBlank(static_cast<unsigned char>(end[-1]))) --end;
    char* closeQuote = end - 1;
    if (closeQuote == open || *closeQuote != '"') {
        lexLog(LOG_ERR,
               "%s: %s around line %d: File path must be enclosed by double quotes. #include line "
               "ignored.",
               fnIncName, fname, lineNumber);
        return 0;
    }
    size_t n = static_cast<size_t>(closeQuote - (open + 1));
    if (n >= static_cast<size_t>(confIncludePathSize)) {
        lexLog(LOG_ERR,
               "%s: %s(%d): The file path cannot be longer that 4096 characters. #include line "
               "ignored.",
               fnIncName, fname, lineNumber);
        return 0;
    }
    std::memcpy(pathBuffer, open + 1, n);
    pathBuffer[n] = '\0';
    if (cursor != nullptr && *cursor != nullptr) *cursor = closeQuote + 1;
    return 1;
}

int checkFilePathAndPermission(const char* fileName, const char* path, int lineNumber)
{
    const char* fname = fileName != nullptr ? fileName : "";
    if (path == nullptr || path[0] == '\0') {
        lexLog(LOG_ERR,
               "%s: %s around line %d: You must specify a valid absolute file path enclosed by "
               "double quotes. #include line ignored.",
               fnCheck, fname, lineNumber);
        return -1;
    }
    std::error_code ec;
    bool exists = false;
    if (!isRelativePath_(path)) {
        auto st = std::filesystem::status(path, ec);
        exists = !ec && std::filesystem::exists(st);
    }
    if (!exists) {
        lexLog(LOG_ERR,
               "%s: %s around line %d: File path <%s> is not valid or does not exist. Specify a "
               "valid absolute file path enclosed by double quotes. #include line ignored.",
               fnCheck, fname, lineNumber, path);
        return -1;
    }
    return 0;
}

void freeConfLexer_()
{
    exLine.release();
    exRaw.release();
    textLine.release();
    descLine.release();
    enclosedBuf.release();
    nestedBuf.release();
    spacedBuf.release();
    groupBuf.release();
    tokenAllocBuf.release();
    joinBuf.release();
    descPos = descCount = 0;
    descFile = nullptr;
    descFilePos = -1;
}
