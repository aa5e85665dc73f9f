// Proxy table: the proxy.conf reader, the line parser and the look-up, all under the
// lock of the grid client's copy of the host-name service.
#include "naming/proxy.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "naming/ns.h"
#include "naming/nsgrid.h"

namespace {

// Process-wide state, under the lock.
proxyEntry** table = nullptr;
// Entries in use in `table`. The allocated capacity is not kept, because the table does not grow
// once its load has ended.
int tableCount = 0;
int loadState = 1;          // 1 not read yet, 0 read, -1 the file has a bad line
// Owned here. Callers get copies made with strdup, so replacing or freeing this text never pulls
// it from under a caller.
char* lastError = nullptr;
int loads = 0;
// Null means plain realloc. loadProxyConf_ picks it up at the start of a load, and
// resetProxyTable_ leaves it set.
void* (*tableRealloc)(void*, size_t) = nullptr;

constexpr int maxPort = 65535;

// Holds the lock for a scope, so the early returns of the functions below release it too. It is
// not copyable because a copy would unlock a second time.
class Locked {
public:
    Locked() { vakns::lockHostCache_(); }
    ~Locked() { vakns::unlockHostCache_(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// A heap text of one proxyErrTextSize block (cut to fit), or null without memory.
char* errText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
char* errText(const char* fmt, ...)
{
    char* text = static_cast<char*>(std::malloc(proxyErrTextSize));
    if (text == nullptr)
        return nullptr;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, proxyErrTextSize, fmt, ap);
    va_end(ap);
    return text;
}

// Takes ownership of `text`: it goes to the caller through the slot, or is freed when the caller
// wants no text. The slot's old value is overwritten without being freed, so a slot must not hold
// a live text at this point.
void setErr(char** slot, char* text)
{
    if (slot != nullptr)
        *slot = text;
    else
        std::free(text);
}

bool isBlank(char c)
{
    // The cast is needed because isspace is undefined for a negative char, which a byte above 127
    // may be.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A port number: decimal digits written as the number's own decimal form (no sign,
// blank or leading zero), from 1 to 65535. A text beyond int32 is refused before it
// could wrap, a port above 65535 before it could reach another service.
bool readPort(const char* start, const char* end, int32_t* value)
{
    size_t n = static_cast<size_t>(end - start);
    // "80" passes here and "080" does not. A lone "0" also passes, and falls to the range test at
    // the end.
    if (n == 0 || n > static_cast<size_t>(proxyNumberMax) || (n > 1 && start[0] == '0'))
        return false;
    int64_t v = 0;
    for (const char* p = start; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        // Checked after each digit, so v is at most INT32_MAX before the next multiplication and
        // the int64 sum cannot overflow.
        if (v > INT32_MAX)
            return false;
    }
    if (v < 1 || v > maxPort)
        return false;
    *value = static_cast<int32_t>(v);
    return true;
}

// Null stands for a host that is too long as well as for no memory; parseInto treats both as a bad
// line.
char* copyHost(const char* start, const char* end)
{
    size_t n = static_cast<size_t>(end - start);
    if (n > static_cast<size_t>(proxyHostMax))
        return nullptr;
    char* host = static_cast<char*>(std::malloc(n + 1));
    if (host != nullptr) {
        std::memcpy(host, start, n);
        host[n] = '\0';
    }
    return host;
}

void freeEntry(proxyEntry* e)
{
    if (e == nullptr)
        return;
    // Also used on half-filled entries: parseProxyLine_ allocates them zeroed, so a host that was
    // not reached is null and free ignores it.
    std::free(e->realHost);
    std::free(e->proxyHost);
    std::free(e);
}

// Parses the line into `e`; false at the first fault.
bool parseInto(const char* line, proxyEntry* e)
{
    // For "gate:5000-5002 db:7000-7002" the proxy side gives gate, 5000 and 5002, the real side
    // db, 7000 and 7002. Fields are written as they are read, so after a false return the entry
    // may own one or both hosts and the caller must free it.
    const char* p = line;
    while (isBlank(*p))
        ++p;
    const char* colon = std::strchr(p, ':');
    if (colon == nullptr || (e->proxyHost = copyHost(p, colon)) == nullptr)
        return false;

    // Proxy port or range.
    const char* num = colon + 1;
    const char* q = num;
    while (*q != '\0' && *q != '-' && !isBlank(*q))
        ++q;
    // The line ended within the proxy side, so no real host can follow.
    if (*q == '\0')
        return false;
    // The form of the proxy side fixes the form of the real side: "gate:5000 db:7000-7000" is
    // refused although both sides are one port wide.
    bool range = *q == '-';
    if (!readPort(num, q, &e->proxyLow))
        return false;
    if (range) {
        const char* hi = q + 1;
        q = hi;
        // Runs to the next blank and not to a '-', so a second '-' stays in the number text and
        // readPort refuses it.
        while (*q != '\0' && !isBlank(*q))
            ++q;
        if (*q == '\0' || !readPort(hi, q, &e->proxyHigh))
            return false;
    } else {
        e->proxyHigh = e->proxyLow;
    }
    while (isBlank(*q))
        ++q;

    // Real host.
    const char* real = q;
    colon = std::strchr(real, ':');
    if (colon == nullptr || (e->realHost = copyHost(real, colon)) == nullptr)
        return false;

    // Real port or range, which must end the line.
    num = colon + 1;
    q = num;
    while (*q != '\0' && *q != '-' && !isBlank(*q))
        ++q;
    if (range) {
        if (*q != '-' || !readPort(num, q, &e->low))
            return false;
        const char* hi = q + 1;
        q = hi;
        while (*q != '\0' && !isBlank(*q))
            ++q;
        // Nothing may follow the number, not even a blank. Lines from readProxyConfLine_ meet this
        // because their trailing spaces are already gone.
        if (*q != '\0' || !readPort(hi, q, &e->high))
            return false;
    } else {
        if (*q != '\0' || !readPort(num, q, &e->low))
            return false;
        e->high = e->low;
    }
    // Equal widths keep the translated port inside the proxy range: 5000-5002 and 7000-7002 both
    // span 2, while 5000-5002 with 7000-7003 is refused.
    return e->proxyLow <= e->proxyHigh && e->low <= e->high && e->high - e->low == e->proxyHigh - e->proxyLow;
}

// Appends `c` at *len, growing the buffer before its last free byte is used.
bool store(char c, char** buf, int* size, int* len, char** error)
{
    // With 1024 bytes, growth comes when 1023 are used. One byte thus stays free for the
    // terminator, which readProxyConfLine_ writes without a check of its own.
    if (*len >= *size - 1 && growLineBuffer_(buf, size, proxyLineIncrement, error) != 0)
        return false;
    (*buf)[(*len)++] = c;
    return true;
}

// Reads one physical line (with its joins) into *buf. Returns false when the buffer
// could not grow; *eof says that the file ended.
bool readPhysical(FILE* f, int* counter, int comments, char** buf, int* size, int* len, bool* eof,
                  char** error)
{
    for (;;) {
        int c = std::fgetc(f);
        if (c == EOF) {
            *eof = true;
            return true;
        }
        if (c == '\n') {
            if (counter != nullptr)
                ++*counter;
            return true;
        }
        if (comments && c == '#') {
            // The text before the '#' is kept and the line ends here. A backslash at the end of a
            // comment joins nothing, since this loop looks only for the newline.
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
            if (c == EOF)
                *eof = true;
            else if (counter != nullptr)
                ++*counter;
            return true;
        }
        if (comments && c == '\\') {
            int next = std::fgetc(f);
            // A join stores nothing: "ab\" followed by a line "cd" reads as "abcd".
            if (next == '\n') {
                if (counter != nullptr)
                    ++*counter;
                continue;
            }
            if (next == EOF) {
                *eof = true;
                return true;
            }
            // Any other backslash is stored together with the character after it. That character
            // skips the tests above, so "\#" starts no comment and the second of two backslashes
            // starts no join.
            if (!store('\\', buf, size, len, error))
                return false;
            c = next;
        }
        // With tabs and carriage returns stored as spaces, the trim in readProxyConfLine_ has one
        // character to look for, and CRLF line ends disappear with it.
        if (!store(isBlank(static_cast<char>(c)) ? ' ' : static_cast<char>(c), buf, size, len, error))
            return false;
    }
}

} // namespace

int growLineBuffer_(char** buf, int* size, int increment, char** error)
{
    if (buf == nullptr || size == nullptr || increment < 1 || *size < 0) {
        setErr(error, errText("Bad arguments for APIs"));
        return -1;
    }
    // Tested by subtraction, because adding first could overflow int.
    if (*size > INT_MAX - increment) {
        setErr(error, errText("Cannot allocate memory"));
        return -1;
    }
    // A null *buf makes this a first allocation. On failure the old block is still valid, and *buf
    // and *size keep their values.
    char* grown = static_cast<char*>(std::realloc(*buf, static_cast<size_t>(*size) + static_cast<size_t>(increment)));
    if (grown == nullptr) {
        setErr(error, errText("Cannot allocate memory"));
        return -1;
    }
    *buf = grown;
    *size += increment;
    return 0;
}

// The result points into *buf, so the next call overwrites it. The caller keeps the buffer across
// calls and frees it once at the end.
char* readProxyConfLine_(FILE* f, int* counter, int comments, char** buf, int* size, char** error)
{
    if (error != nullptr)
        *error = nullptr;
    if (f == nullptr || buf == nullptr || size == nullptr) {
        setErr(error, errText("Bad arguments for APIs"));
        return nullptr;
    }
    if (*buf == nullptr) {
        *size = 0;
        if (growLineBuffer_(buf, size, proxyLineIncrement, error) != 0)
            return nullptr;
    }
    // Goes round again for lines that are empty after trimming.
    for (;;) {
        int len = 0;
        bool eof = false;
        if (!readPhysical(f, counter, comments, buf, size, &len, &eof, error))
            return nullptr;
        while (len > 0 && (*buf)[len - 1] == ' ')
            --len;
        (*buf)[len] = '\0';
        // Tested before `eof`, so a last line without a newline is still returned; the call after
        // it meets the end with nothing stored and returns null.
        if (len > 0)
            return *buf;
        if (eof)
            return nullptr;
    }
}

proxyEntry* parseProxyLine_(const char* line, char** error)
{
    if (error != nullptr)
        *error = nullptr;
    // Zeroed memory is what lets freeEntry run on an entry whose parse stopped early.
    auto* e = static_cast<proxyEntry*>(std::calloc(1, sizeof(proxyEntry)));
    if (e != nullptr && line != nullptr && parseInto(line, e))
        return e;
    freeEntry(e);
    // A null line and a lack of memory for the entry end in this same text. A long line is cut to
    // fit the block.
    setErr(error, errText("Bad syntax for line <%s> in proxy.conf, correct it and try again",
                          line != nullptr ? line : ""));
    return nullptr;
}

void freeProxyTable_(proxyEntry** entries, int count)
{
    if (entries == nullptr)
        return;
    for (int i = 0; i < count; ++i)
        freeEntry(entries[i]);
    std::free(entries);
}

int loadProxyConf_(proxyEntry*** outTable, int* outCount, char** error)
{
    if (error != nullptr)
        *error = nullptr;
    // Counts attempts: a load that finds no variable or no file is included.
    ++loads;
    const char* dir = std::getenv("VAK_CONFDIR");
    if (dir == nullptr)
        return 0;
    char path[proxyPathMax];
    int n = std::snprintf(path, sizeof path, "%s/proxy.conf", dir);
    if (n < 0 || n >= static_cast<int>(sizeof path))
        return 0;  // a cut path would name another file
    FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return 0;
    // Read once, so one load uses a single function throughout. freeProxyTable_ releases the block
    // with free, so a replacement must return memory that free accepts.
    void* (*grow)(void*, size_t) = tableRealloc;
    if (grow == nullptr)
        grow = [](void* old, size_t bytes) { return std::realloc(old, bytes); };
    int capacity = proxyTableIncrement;
    auto** entries = static_cast<proxyEntry**>(grow(nullptr, sizeof(proxyEntry*) * static_cast<size_t>(capacity)));
    if (entries == nullptr) {
        std::fclose(f);
        setErr(error, errText("Cannot allocate memory"));
        return -1;
    }
    int count = 0;
    int lineNo = 0;
    char* buf = nullptr;
    int size = 0;
    for (;;) {
        char* readError = nullptr;
        char* line = readProxyConfLine_(f, &lineNo, 1, &buf, &size, &readError);
        if (line == nullptr) {
            // At the ordinary end of the file readError is null. When the line buffer could not
            // grow it carries the text, and the lines read so far still become the table.
            setErr(error, readError);
            break;
        }
        char* parseError = nullptr;
        proxyEntry* e = parseProxyLine_(line, &parseError);
        // One bad line discards the whole table. The message holds its own copy of the line, so
        // the buffer can be freed before the message is passed on.
        if (e == nullptr) {
            std::fclose(f);
            std::free(buf);
            freeProxyTable_(entries, count);
            setErr(error, parseError);
            return -1;
        }
        entries[count++] = e;
        // Growing right after the store keeps a slot free for the next entry: the 128th entry
        // triggers growth to 256. If that fails, the 128 entries are all in place already.
        if (count == capacity) {
            auto** grown = static_cast<proxyEntry**>(
                grow(entries, sizeof(proxyEntry*) * static_cast<size_t>(capacity + proxyTableIncrement)));
            if (grown == nullptr) {
                // The lines read so far stay the table; the text tells why it ends here.
                setErr(error, errText("Cannot allocate memory"));
                break;
            }
            entries = grown;
            capacity += proxyTableIncrement;
        }
    }
    std::free(buf);
    std::fclose(f);
    *outTable = entries;
    *outCount = count;
    return 0;
}

int getProxyInfo_(const char* host, int port, char** proxyHost, int* proxyPort, char** errOut)
{
    Locked lock;
    if (errOut != nullptr)
        *errOut = nullptr;
    // Runs before the argument check, so even a call with bad arguments uses up the one load. The
    // state then leaves 1, and a proxy.conf created later is not noticed until resetProxyTable_.
    if (loadState == 1) {
        std::free(lastError);
        lastError = nullptr;
        // lastError can be set even when this gives 0, namely when memory ran out and the table
        // ended early; getProxyError_ then returns that text.
        loadState = loadProxyConf_(&table, &tableCount, &lastError);
    }
    if (proxyHost == nullptr || proxyPort == nullptr) {
        setErr(errOut, errText("Bad arguments for APIs"));
        return -1;
    }
    *proxyHost = nullptr;
    *proxyPort = 0;
    // The bad line is reported again on later calls, as a fresh copy each time.
    if (loadState == -1) {
        setErr(errOut, lastError != nullptr ? strdup(lastError) : nullptr);
        return -1;
    }
    if (table == nullptr)
        return 0;
    // The first match in file order wins, so where ranges of one host overlap the earlier line
    // decides.
    for (int i = 0; i < tableCount; ++i) {
        const proxyEntry* e = table[i];
        // Both ends belong to the range. With db:7000-7002 behind gate:5000-5002, port 7001
        // becomes 7001 - 7000 + 5000 = 5001.
        if (sameHostName_(e->realHost, host) && e->low <= port && port <= e->high) {
            *proxyHost = e->proxyHost;
            *proxyPort = port - e->low + e->proxyLow;
            return 0;
        }
    }
    char* text = errText("Cannot find proxy information for <%s:%d>, check proxy.conf and try again",
                         host != nullptr ? host : "", port);
    // The failed look-up replaces the stored text, so getProxyError_ reports the latest failure.
    // Bad arguments are not stored there.
    std::free(lastError);
    lastError = text;
    setErr(errOut, text != nullptr ? strdup(text) : nullptr);
    return -1;
}

void getProxyError_(char** text)
{
    // The copy is made under the lock, so a look-up on another thread cannot free the text halfway
    // through.
    Locked lock;
    if (text != nullptr)
        *text = lastError != nullptr ? strdup(lastError) : nullptr;
}

void resetProxyTable_()
{
    // Proxy hosts handed out by getProxyInfo_ point into this table and are invalid afterwards.
    Locked lock;
    freeProxyTable_(table, tableCount);
    table = nullptr;
    tableCount = 0;
    loadState = 1;
    std::free(lastError);
    lastError = nullptr;
    loads = 0;
}

void setProxyTableRealloc_(void* (*fn)(void*, size_t))
{
    tableRealloc = fn;
}

int proxyConfLoads_()
{
    Locked lock;
    return loads;
}
