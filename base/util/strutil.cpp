// Text and memory helpers of the base library.
#include "base/util/strutil.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/syslog.h"

// Gives the library null-tolerant handling of C strings, with results in heap blocks, caller
// buffers or static buffers. Heap results belong to the caller, while static ones are overwritten
// by the next call of the same function and so are not for use across threads. The appending
// functions first find the current end through boundedStrlen_, which keeps them from running past
// an unterminated buffer. Word replacement is built on nextShellWord_, and parseString2Tokens does
// its own scan and hands over its array only on success.
char* putstr_(const char* text)
{
    if (text == nullptr)
        text = "";
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy != nullptr)
        std::memcpy(copy, text, n);
    return copy;
}

void* myrealloc(void* ptr, size_t size)
{
    if (ptr == nullptr)
        return std::malloc(size);
    // If this returns null, the old block is still allocated and still the caller's, so the only
    // pointer to it must not be overwritten unchecked.
    return std::realloc(ptr, size);
}

void* callocN_(size_t count, size_t size)
{
    // calloc may return a non-null pointer for zero elements; this makes the empty case uniform,
    // but null then means either no elements or no memory.
    if (count == 0)
        return nullptr;
    return std::calloc(count, size);
}

int boundedStrlen_(const char* text, int limit)
{
    if (text == nullptr || limit <= 0)
        return -1;
    // The search stops at the limit, so it never reads beyond the buffer: "abc" gives 3 with limit
    // 4 but -1 with limit 3.
    const void* end = std::memchr(text, '\0', static_cast<size_t>(limit));
    if (end == nullptr)
        return -1;
    return static_cast<int>(static_cast<const char*>(end) - text);
}

int strAppend_(char* buf, int size, const char* text)
{
    if (buf == nullptr || text == nullptr)
        return -1;
    int len = boundedStrlen_(buf, size);
    if (len < 0)
        return -1;
    // The length found is below size, so this cannot go negative. With "ab" in 5 bytes the room is
    // 2: appending "xyz" leaves "abxy" and returns -1.
    size_t room = static_cast<size_t>(size - len - 1);
    size_t want = std::strlen(text);
    size_t n = want < room ? want : room;
    std::memcpy(buf + len, text, n);
    buf[len + n] = '\0';
    return n < want ? -1 : 0;
}

char* strAppendAlloc_(char* heapText, const char* text)
{
    if (text == nullptr)
        return heapText;
    if (heapText == nullptr) {
        char* copy = putstr_(text);
        return copy;
    }
    size_t have = std::strlen(heapText);
    size_t add = std::strlen(text);
    // The block may move, so callers must go on with the returned pointer, and `text` must not
    // point into the old block. A failed realloc leaves that block intact, which is why it can be
    // returned.
    char* grown = static_cast<char*>(std::realloc(heapText, have + add + 1));
    if (grown == nullptr)
        return heapText;
    std::memcpy(grown + have, text, add + 1);
    return grown;
}

int copyBounded_(char* buf, const char* text, int size)
{
    if (buf == nullptr || text == nullptr || size <= 0)
        return -1;
    size_t n = std::strlen(text);
    // Equality already fails because the terminator needs a byte: "abcd" does not fit in 4. The
    // buffer is emptied so that no shortened text is taken for the whole.
    if (n >= static_cast<size_t>(size)) {
        buf[0] = '\0';
        return -1;
    }
    std::memcpy(buf, text, n + 1);
    return 0;
}

int formatBounded_(char* buf, int size, const char* fmt, ...)
{
    if (buf == nullptr || fmt == nullptr || size <= 0)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, static_cast<size_t>(size), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text needs, so a result of `size` or more means it was
    // cut.
    if (n < 0 || n >= size) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

int appendFormatBounded_(char* buf, int size, const char* fmt, ...)
{
    if (buf == nullptr || fmt == nullptr)
        return -1;
    int len = boundedStrlen_(buf, size);
    if (len < 0)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf + len, static_cast<size_t>(size - len), fmt, ap);
    va_end(ap);
    if (n < 0 || n >= size - len) {
        // Puts the terminator back where the old text ended. With "abc" in 8 bytes, adding "12345"
        // needs 5 characters where only 4 fit, so the buffer reads "abc" again.
        buf[len] = '\0';
        return -1;
    }
    return 0;
}

void strToLower_(char* text)
{
    if (text == nullptr)
        return;
    // The cast matters because tolower is undefined for negative values, which a plain char above
    // 127 can be.
    for (; *text != '\0'; ++text)
        *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

void toUpperCopy_(const char* text, char* buf)
{
    if (text == nullptr || buf == nullptr)
        return;
    for (; *text != '\0'; ++text, ++buf)
        *buf = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
    *buf = '\0';
}

int inTextList_(const char* text, const char* const* list, int count)
{
    if (text == nullptr || list == nullptr)
        return 0;
    // The count is tested before the entry is read, so a list without a closing null works too.
    for (int i = 0; i < count && list[i] != nullptr; ++i) {
        if (std::strcmp(list[i], text) == 0)
            return 1;
    }
    return 0;
}

char* dirName_(const char* path)
{
    static char dirBuf[dirNameBufSize];
    if (path == nullptr)
        return nullptr;
    const char* sep = nullptr;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\')
            sep = p;
    }
    // "/usr/bin/x" gives "/usr/bin", but "/x" gives null just like a bare name, so callers cannot
    // tell the root directory from no directory.
    if (sep == nullptr || sep == path)
        return nullptr;
    size_t n = static_cast<size_t>(sep - path);
    if (n >= sizeof dirBuf)
        return nullptr;
    std::memcpy(dirBuf, path, n);
    dirBuf[n] = '\0';
    return dirBuf;
}

void upperCaseDomain_(char* name)
{
    if (name == nullptr)
        return;
    const char* flag = confValue_("ZRQ_UPPERCASE_DOMAIN_NAME");
    if (flag == nullptr || (strcasecmp(flag, "yes") != 0 && strcasecmp(flag, "y") != 0))
        return;
    if (boundedStrlen_(name, 513) < 0)
        return;
    char* slash = std::strchr(name, '\\');
    if (slash == nullptr)
        return;
    for (char* p = name; p < slash; ++p)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}

int isNotNo_(const char* text)
{
    if (text == nullptr)
        return 1;
    return strcasecmp(text, "NO") != 0 ? 1 : 0;
}

char* nextField_(char** cursor)
{
    static char fieldBuf[nextFieldBufSize];
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    // The separator that ended the last field is still at the cursor, so one is skipped here.
    // "a:b=c" gives "a", "b", "c" and then null; in "a::b" the second field is empty.
    char* p = *cursor;
    if (*p == ':' || *p == '=' || *p == ' ')
        ++p;
    if (*p == '\0')
        return nullptr;
    // The whole remaining text has to fit, not just the next field, and a null return leaves the
    // cursor where it was.
    if (boundedStrlen_(p, nextFieldBufSize) < 0)
        return nullptr;
    size_t n = std::strcspn(p, ":=");
    std::memcpy(fieldBuf, p, n);
    fieldBuf[n] = '\0';
    *cursor = p + n;
    return fieldBuf;
}

namespace {
bool isShellSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }
} // namespace

char* nextShellWord_(char* text, int* len)
{
    if (text == nullptr) {
        if (len != nullptr)
            *len = 0;
        return nullptr;
    }
    char* p = text;
    while (isShellSpace(*p))
        ++p;
    char* start = p;
    // The result points into the caller's text and is not terminated at the word's end, so the
    // length is needed to use it. For a quoted word both exclude the quotes: "a b" in quotes has
    // length 3.
    if (*p == '\'' || *p == '"') {
        char quote = *p;
        start = ++p;
        while (*p != '\0' && *p != quote)
            ++p;
    } else {
        while (*p != '\0' && std::strchr(";&><| \t\n", *p) == nullptr)
            ++p;
    }
    if (len != nullptr)
        *len = static_cast<int>(p - start);
    return start;
}

int replaceShellWord_(const char* text, const char* newText, char* buf, int size)
{
    if (text == nullptr || newText == nullptr || buf == nullptr || size <= 0)
        return -1;
    int oldLen = 0;
    int newLen = 0;
    // The scanners do not change the text; they take it writable only for their result.
    const char* oldWord = nextShellWord_(const_cast<char*>(text), &oldLen);
    const char* newWord = nextShellWord_(const_cast<char*>(newText), &newLen);
    // The result is the text before the old word, the new word, and the text after the old one.
    // "ls -l" with "/bin/ls x" gives "/bin/ls -l", 0 + 7 + 3 characters, so 11 bytes are needed.
    // Quotes around the old word lie in the outer parts and therefore stay.
    size_t head = static_cast<size_t>(oldWord - text);
    const char* tail = oldWord + oldLen;
    size_t tailLen = std::strlen(tail);
    size_t total = head + static_cast<size_t>(newLen) + tailLen;
    if (total >= static_cast<size_t>(size))
        return -1;
    std::memcpy(buf, text, head);
    std::memcpy(buf + head, newWord, static_cast<size_t>(newLen));
    std::memcpy(buf + head + newLen, tail, tailLen + 1);
    return 0;
}

int parseString2Tokens(const char* text, int extra, char*** tokens, int* count)
{
    static const char fname[] = "parseString2Tokens()";
    bool trace = (zrDebugClass & LC_TRACE) != 0;
    if (trace) {
        zr_syslog(LOG_DEBUG, "%s: Entering...", fname);
        zr_syslog(LOG_DEBUG, "%s: string=%s extra=%d", fname, text != nullptr ? text : "(null)", extra);
    }
    if (text == nullptr || tokens == nullptr || count == nullptr)
        return -1;

    char** list = nullptr;
    int n = 0;
    // Captures by reference, so it frees whatever tokens and array exist at the moment of failure.
    auto fail = [&]() {
        for (int i = 0; i < n; ++i)
            std::free(list[i]);
        std::free(list);
        return -2;
    };

    const char* p = text;
    for (;;) {
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (*p == '\0')
            break;
        const char* start;
        size_t len;
        // A quote also ends a plain token, so a'b c'd yields the three tokens a, b c and d, and ''
        // yields an empty one.
        if (*p == '\'') {
            start = p + 1;
            const char* close = std::strchr(start, '\'');
            if (close == nullptr) {
                if (trace)
                    zr_syslog(LOG_DEBUG, "%s: Unmatched '", fname);
                return fail();
            }
            len = static_cast<size_t>(close - start);
            p = close + 1;
        } else {
            start = p;
            while (*p != '\0' && *p != '\'' && !std::isspace(static_cast<unsigned char>(*p)))
                ++p;
            len = static_cast<size_t>(p - start);
        }
        // The result goes into a separate pointer so that, if realloc fails, `list` still names
        // the old array and can be freed.
        char** grown = static_cast<char**>(std::realloc(list, sizeof(char*) * static_cast<size_t>(n + 1)));
        if (grown == nullptr)
            return fail();
        list = grown;
        char* tok = static_cast<char*>(std::malloc(len + 1));
        if (tok == nullptr)
            return fail();
        std::memcpy(tok, start, len);
        tok[len] = '\0';
        // The count rises only once the slot is filled, so the cleanup never frees an unset entry.
        list[n++] = tok;
    }
    if (n == 0)
        return fail();
    if (extra > 0) {
        size_t slots = static_cast<size_t>(n) + static_cast<size_t>(extra);
        char** grown = static_cast<char**>(std::realloc(list, sizeof(char*) * slots));
        if (grown == nullptr)
            return fail();
        list = grown;
        // realloc does not clear new memory, so the extra slots are nulled here. They are not part
        // of the returned count.
        for (size_t i = static_cast<size_t>(n); i < slots; ++i)
            list[i] = nullptr;
    }
    *tokens = list;
    *count = n;
    return n;
}
