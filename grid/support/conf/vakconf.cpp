// vak.conf reader, logical lines, text utilities, line rewriter, section reader.
#include "grid/support/conf/vakconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "grid/support/conf/vaklog.h"
#include "grid/support/core/libcore.h"
#include "grid/support/sys/procutil.h"
#include "nt/posix.h"
#include "win/registry.h"

// Reads settings and sectioned configuration files and rewrites single settings. readVakConf fills
// a caller's table in layers, first the file, then registry defaults for the names listed here,
// then the environment, and a later layer replaces an earlier one. Both kinds of file go through
// one reader that joins continued lines, drops comments and skips empty lines. For sections,
// findBeginLine locates a start, matchHeaderLine records the column of each key, and readValueLine
// then uses those columns to store a row's values. Several word and line helpers return static
// buffers, so a result lasts only until the next call that uses the same buffer, and threads must
// not share them.
const char* const vakRegDefaultNames[7] = {"VAK_SERVERDIR", "VAK_BINDIR",        "VAK_LIBDIR", "VAK_TMPDIR",
                                           "VAK_LOGDIR",    "VAK_LOCAL_CONFDIR", "VAK_TOP"};

namespace {

// Both the first size of a line buffer and the step by which it grows.
constexpr int lineChunk = 1024;
// Includes the terminator, so a path may have at most 255 characters.
constexpr int confPathSize = 256;
constexpr int regValueSize = 512;
// Size of the static word buffers; getNextWord cuts a longer word to 4095 characters.
constexpr size_t wordSize = 4096;

bool isBlank(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool fileExists(const char* path)
{
    struct stat st {};
    // True for anything that stat can reach, a directory included.
    return stat(path, &st) == 0;
}

// "<dir>/vak.conf" into `out` (confPathSize bytes); false when it does not fit.
bool confPathIn(const char* dir, char* out)
{
    const int n = snprintf(out, confPathSize, "%s/vak.conf", dir);
    // snprintf returns the length the whole text needs, so a result of 256 or more means that the
    // path was cut.
    return n > 0 && n < confPathSize;
}

// Stores `c` at *len of the growable buffer, enlarging it first when needed.
bool putChar(char** buf, int* size, int* len, char c)
{
    // The + 1 keeps a byte free for the terminator: a buffer of 1024 grows once it holds 1023
    // characters. readLine relies on this when it ends the line.
    if (*len + 1 >= *size && growBuffer(buf, size, lineChunk) != 0) {
        return false;
    }
    (*buf)[(*len)++] = c;
    return true;
}

// The line reader behind readConfLine (keepBackslash) and readSectionLine.
char* readLine(FILE* f, int* lineNum, int comments, char** buf, int* size, bool keepBackslash)
{
    if (f == nullptr || buf == nullptr || size == nullptr) {
        return nullptr;
    }
    // A null *buf asks for a new buffer and makes the incoming *size irrelevant; otherwise *size
    // must be the true size of *buf.
    if (*buf == nullptr) {
        *buf = static_cast<char*>(logMalloc(lineChunk, "readConfLine"));
        if (*buf == nullptr) {
            pux_errno = 2;
            return nullptr;
        }
        *size = lineChunk;
    }
    // Each pass builds one logical line; a line that turns out empty starts another pass instead
    // of being returned.
    for (;;) {
        int len = 0;
        bool atEof = false;
        for (;;) {
            int c = fgetc(f);
            if (c == EOF) {
                atEof = true;
                break;
            }
            if (c == '\n') {
                // Physical lines are counted, so after a joined line the counter stands at its
                // last part.
                if (lineNum != nullptr) {
                    ++*lineNum;
                }
                break;
            }
            // With comments on, an unescaped # ends the text anywhere in the line, even between
            // quotes. The rest is swallowed up to and including the newline, so a backslash in a
            // comment continues nothing.
            if (comments != 0 && c == '#') {
                while ((c = fgetc(f)) != EOF && c != '\n') {
                }
                if (c == EOF) {
                    atEof = true;
                } else if (lineNum != nullptr) {
                    ++*lineNum;
                }
                break;
            }
            if (comments != 0 && c == '\\') {
                const int next = fgetc(f);
                if (next == EOF) {
                    atEof = true;
                    break;
                }
                // A backslash before the newline joins the next line on: "a\" followed by "b"
                // gives "ab" with keepBackslash and "a b" without.
                if (next == '\n') {
                    if (lineNum != nullptr) {
                        ++*lineNum;
                    }
                    if (!keepBackslash && !putChar(buf, size, &len, ' ')) {
                        return nullptr;
                    }
                    continue;
                }
                // The escaped character is stored without being examined, so \# starts no comment.
                // It comes out as \# with keepBackslash and as # without.
                if (keepBackslash && !putChar(buf, size, &len, '\\')) {
                    return nullptr;
                }
                if (!putChar(buf, size, &len, isBlank(next) ? ' ' : static_cast<char>(next))) {
                    return nullptr;
                }
                continue;
            }
            // Blanks of other kinds become plain spaces here, which is why the trimming below need
            // only look for ' '.
            if (!putChar(buf, size, &len, isBlank(c) ? ' ' : static_cast<char>(c))) {
                return nullptr;
            }
        }
        // Only trailing spaces go; leading ones stay for the callers to skip. A line of blanks
        // shrinks to nothing and is passed over.
        while (len > 0 && (*buf)[len - 1] == ' ') {
            --len;
        }
        (*buf)[len] = '\0';
        // Tested before atEof, so a last line without a newline is still delivered and the next
        // call reports the end.
        if (len > 0) {
            return *buf;
        }
        if (atEof) {
            return nullptr;
        }
    }
}

// The copy belongs to the caller, who releases it with free.
char* copyText(const char* s)
{
    const size_t n = strlen(s) + 1;
    char* p = static_cast<char*>(logMalloc(n, "readVakConf"));
    if (p != nullptr) {
        memcpy(p, s, n);
    }
    return p;
}

bool setValue(vakConfParam* row, const char* value)
{
    // The copy is made before the old value is freed, so a failed allocation leaves the row as it
    // was.
    char* copy = copyText(value);
    if (copy == nullptr) {
        return false;
    }
    free(row->value);
    row->value = copy;
    return true;
}

// Replaces every value named in the environment by the environment's value.
void applyEnvToParams(vakConfParam* tab)
{
    for (vakConfParam* row = tab; row->name != nullptr; ++row) {
        const char* env = getenv(row->name);
        // A variable that is set but empty also replaces the value; only an unset one leaves it
        // alone. On a failed copy the rows already replaced keep their new values.
        if (env != nullptr && !setValue(row, env)) {
            pux_errno = 2;
            return;
        }
    }
}

// Reads the registry defaults into the table (registry over file).
bool readRegistry(vakConfParam* tab, const std::string& clusterId, bool skipLogDir, bool skipTmpDir)
{
    static const char* const bases[] = {"SOFTWARE\\Quillon Corvane\\VAK", "SOFTWARE\\Corvane\\VAK"};
    win::HKEY key = nullptr;
    bool opened = false;
    // Tries the current user and then the local machine under the first base, then both under the
    // second. The first key that opens is the only one read; values from several keys are never
    // mixed.
    for (const char* base : bases) {
        std::string sub = base;
        // With a cluster id only the subkey of that name is tried, with no fallback to the key
        // above it.
        if (!clusterId.empty()) {
            sub += "\\" + clusterId;
        }
        for (win::HKEY hive : {win::HKEY_CURRENT_USER, win::HKEY_LOCAL_MACHINE}) {
            if (win::RegOpenKeyExA(hive, sub.c_str(), 0, win::KEY_READ, &key) == win::ERROR_SUCCESS) {
                opened = true;
                break;
            }
        }
        if (opened) {
            break;
        }
    }
    // A missing key is no error: the values from the file stand.
    if (!opened) {
        return true;
    }
    bool ok = true;
    for (const char* name : vakRegDefaultNames) {
        if ((skipLogDir && strcmp(name, "VAK_LOGDIR") == 0) || (skipTmpDir && strcmp(name, "VAK_TMPDIR") == 0)) {
            continue;
        }
        char data[regValueSize + 1];
        win::DWORD type = 0;
        win::DWORD len = regValueSize;
        // On return len is the number of bytes stored, normally with the terminator, so a length
        // of 1 is an empty string and does not override the file. A value too long for the buffer
        // makes the query fail and is skipped as well.
        if (win::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<win::LPBYTE>(data), &len) !=
                win::ERROR_SUCCESS ||
            len <= 1) {
            continue;
        }
        // Registry strings may be stored without a terminator, so one is added; data has a spare
        // byte for the case that all 512 are used.
        data[len < regValueSize ? len : regValueSize] = '\0';
        for (vakConfParam* row = tab; row->name != nullptr; ++row) {
            if (strcmp(row->name, name) == 0 && !setValue(row, data)) {
                ok = false;
            }
        }
        if (!ok) {
            break;
        }
    }
    win::RegCloseKey(key);
    return ok;
}

} // namespace

// Keeps backslashes in the text. The caller owns *buf, may pass it again for the next line, which
// overwrites it, and frees it at the end.
char* readConfLine(FILE* f, int* lineNum, int comments, char** buf, int* size)
{
    return readLine(f, lineNum, comments, buf, size, true);
}

int growBuffer(char** buf, int* size, int inc)
{
    if (buf == nullptr || size == nullptr) {
        pux_errno = 1;
        return -1;
    }
    // Compares with the maximum minus inc because *size + inc itself could overflow an int.
    if (inc < 0 || *size > 0x7FFFFFFF - inc) {
        pux_errno = 2;
        return -1;
    }
    // The result goes to a local first; *buf and *size change only after success, so the caller
    // still holds its old pointer when this fails.
    char* p = static_cast<char*>(logRealloc(*buf, static_cast<size_t>(*size + inc), "growBuffer"));
    if (p == nullptr) {
        pux_errno = 2;
        return -1;
    }
    *buf = p;
    *size += inc;
    return 0;
}

// Cuts the line in place: *key and *value point into it and last only as long as it does. On
// failure neither is set, but the line may already have been cut.
int parseConfLine(char* line, char** key, char** value)
{
    char* p = line;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    char* k = p;
    while (*p != '\0' && !isBlank(static_cast<unsigned char>(*p)) && *p != '=') {
        ++p;
    }
    // The = must follow the key directly: "A=b" passes, while "A =b" and "=b" give 41.
    if (p == k || *p != '=') {
        pux_errno = 41;
        return -1;
    }
    *p++ = '\0';
    // A blank after the = is refused, but the end of the line is not, so "A=" gives an empty
    // value.
    if (isBlank(static_cast<unsigned char>(*p))) {
        pux_errno = 41;
        return -1;
    }
    char* v = p;
    // Quotes allow blanks in the value: A="x y" gives x y. Without a closing quote the value runs
    // to the end of the line.
    if (*p == '"') {
        v = ++p;
        while (*p != '\0' && *p != '"') {
            ++p;
        }
        if (*p == '"') {
            *p++ = '\0';
        }
    } else {
        while (*p != '\0' && !isBlank(static_cast<unsigned char>(*p))) {
            ++p;
        }
        if (*p != '\0') {
            *p++ = '\0';
        }
    }
    // Only blanks may follow the value, so "A=b c" fails with 41.
    while (*p != '\0') {
        if (!isBlank(static_cast<unsigned char>(*p))) {
            pux_errno = 41;
            return -1;
        }
        ++p;
    }
    *key = k;
    *value = v;
    return 0;
}

// The caller frees the result. A directory from the environment counts only if it holds a
// vak.conf, whereas the path under the system root is returned without that test.
char* vakConfPath()
{
    char path[confPathSize];
    for (const char* var : {"VAK_ENVDIR", "VAK_CONFDIR"}) {
        const char* dir = getenv(var);
        if (dir != nullptr && confPathIn(dir, path) && fileExists(path)) {
            char* copy = copyText(path);
            if (copy == nullptr) {
                pux_errno = 2;
            }
            return copy;
        }
    }
    if (!confPathIn(zr::getSystemRoot(), path)) {
        pux_errno = 31;
        return nullptr;
    }
    char* copy = copyText(path);
    if (copy == nullptr) {
        pux_errno = 2;
    }
    return copy;
}

void freeParamTab(vakConfParam* tab)
{
    if (tab == nullptr) {
        return;
    }
    for (vakConfParam* row = tab; row->name != nullptr; ++row) {
        free(row->value);
        // Cleared so that the table can go to readVakConf again, which accepts only null values.
        row->value = nullptr;
    }
}

// Returns 0 on every path; a caller learns of trouble only from pux_errno. The table must end with
// a row whose name is null, and its values must be null on entry.
int readVakConf(const char* path, vakConfParam* tab)
{
    if (tab == nullptr) {
        return 0;
    }
    for (const vakConfParam* row = tab; row->name != nullptr; ++row) {
        if (row->value != nullptr) {
            pux_errno = 1;
            return 0;
        }
    }
    FILE* f = nullptr;
    if (path != nullptr) {
        f = fopen(path, "re");
    }
    // A given path that cannot be opened falls back to the default file, just like a null path.
    if (f == nullptr) {
        char* dflt = vakConfPath();
        if (dflt != nullptr) {
            f = fopen(dflt, "re");
            free(dflt);
        }
    }
    // Without a file the registry is not consulted, but the environment still fills the table.
    if (f == nullptr) {
        pux_errno = 31;
        applyEnvToParams(tab);
        return 0;
    }
    std::string clusterId;
    bool skipLogDir = false;
    bool skipTmpDir = false;
    bool ok = true;
    char* buf = nullptr;
    int size = 0;
    int lineNum = 0;
    while (ok && readConfLine(f, &lineNum, 1, &buf, &size) != nullptr) {
        char* key = nullptr;
        char* value = nullptr;
        // A malformed line is skipped and reading goes on, but pux_errno stays 41. A non-zero
        // number afterwards therefore does not mean that the table is empty.
        if (parseConfLine(buf, &key, &value) != 0) {
            continue;
        }
        if (strcmp(key, "VAK_CLUSTER_ID") == 0) {
            clusterId = value;
        }
        // Only N, in either case, turns the registry value off for that directory; any other value
        // leaves it on.
        const bool no = strcasecmp(value, "N") == 0;
        if (strcasecmp(key, "VAK_LOGDIR_USE_WIN_REG") == 0) {
            skipLogDir = no;
        } else if (strcasecmp(key, "VAK_TMPDIR_USE_WIN_REG") == 0) {
            skipTmpDir = no;
        }
        // When a key occurs twice, the later line wins.
        for (vakConfParam* row = tab; row->name != nullptr; ++row) {
            if (strcmp(row->name, key) == 0 && !setValue(row, value)) {
                ok = false;
            }
        }
    }
    free(buf);
    fclose(f);
    if (ok) {
        // Has to wait for the end of the file, since the cluster id and the two switches may stand
        // on any line.
        ok = readRegistry(tab, clusterId, skipLogDir, skipTmpDir);
    }
    // After a failed allocation the values from file and registry are dropped together; the
    // environment is still applied below.
    if (!ok) {
        pux_errno = 2;
        freeParamTab(tab);
    }
    applyEnvToParams(tab);
    return 0;
}

// Expects exactly n arguments of type const char* after n. With n = 0 the key's lines are removed.
int setVakConfLine(const char* path, const char* key, int n, ...)
{
    if (path == nullptr || key == nullptr || key[0] == '\0' || n < 0) {
        return -1;
    }
    std::string replacement;
    if (n > 0) {
        // Each word is followed by a space, the last one too: key K with the words a and b gives
        // K="a b ".
        replacement = std::string(key) + "=\"";
        va_list ap;
        va_start(ap, n);
        for (int i = 0; i < n; ++i) {
            const char* word = va_arg(ap, const char*);
            replacement += word != nullptr ? word : "";
            replacement += ' ';
        }
        va_end(ap);
        replacement += "\"\n";
    }
    FILE* in = fopen(path, "re");
    if (in == nullptr) {
        return -1;
    }
    const std::string tmp = std::string(path) + ".tmp";
    struct stat st {};
    // Keeps only read and write bits, so 0755 becomes 0644; if the mode cannot be read, the owner
    // alone gets access.
    const mode_t mode = fstat(fileno(in), &st) == 0 ? (st.st_mode & 0666) : 0600;
    // The temporary file is ours alone: no symbolic link is followed, a file with
    // other links is refused, and it gets the settings file's mode.
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat tst {};
    if (fd < 0 || fstat(fd, &tst) != 0 || !S_ISREG(tst.st_mode) || tst.st_nlink != 1) {
        if (fd >= 0) {
            close(fd);
        }
        fclose(in);
        return -1;
    }
    // Needed besides the mode given to open, which is subject to the umask and has no effect on a
    // file that already exists.
    fchmod(fd, mode);
    // On success the stream owns fd and fclose closes it; only on failure is fd closed by hand.
    FILE* out = fdopen(fd, "w");
    if (out == nullptr) {
        close(fd);
        fclose(in);
        return -1;
    }
    const size_t keyLen = strlen(key);
    bool matched = false;
    bool ok = true;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len = 0;
    while ((len = getline(&line, &cap, in)) > 0) {
        const char* eq = static_cast<const char*>(memchr(line, '=', static_cast<size_t>(len)));
        // The key must start the line and touch the =; an indented line or "K =x" counts as
        // another line and is copied unchanged.
        if (eq != nullptr && static_cast<size_t>(eq - line) == keyLen && memcmp(line, key, keyLen) == 0) {
            matched = true;
            // Runs for each matching line, so a key that occurs twice is replaced twice.
            if (n > 0 && fputs(replacement.c_str(), out) == EOF) {
                ok = false;
            }
            continue;
        }
        if (fwrite(line, 1, static_cast<size_t>(len), out) != static_cast<size_t>(len)) {
            ok = false;
        }
    }
    free(line);
    if (!matched && n > 0 && fputs(replacement.c_str(), out) == EOF) {
        ok = false;
    }
    fclose(in);
    // Buffered output may be written only here, so a full disk can first show as a failed fclose.
    if (fclose(out) != 0) {
        ok = false;
    }
    // Until this point only the temporary file has been written, so a failure leaves the settings
    // file as it was.
    if (!ok) {
        unlink(tmp.c_str());
        return -1;
    }
    return vakutil::saferename(tmp.c_str(), path);
}

char* getNextWord(char** cursor, char* buf, size_t size)
{
    if (cursor == nullptr || *cursor == nullptr || buf == nullptr || size == 0) {
        return nullptr;
    }
    char* p = *cursor;
    while (*p != '\0' && isBlank(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    size_t n = 0;
    while (*p != '\0' && !isBlank(static_cast<unsigned char>(*p))) {
        // A word that does not fit is cut, yet the cursor moves past all of it: with size 4,
        // "abcdef" gives "abc" and the next call starts after the f.
        if (n + 1 < size) {
            buf[n++] = *p;
        }
        ++p;
    }
    buf[n] = '\0';
    *cursor = p;
    return buf;
}

// Works in place and returns s itself, so a caller that allocated s can still free the result.
char* strTrim(char* s)
{
    if (s == nullptr) {
        return s;
    }
    char* start = s;
    while (*start != '\0' && isBlank(static_cast<unsigned char>(*start))) {
        ++start;
    }
    size_t len = strlen(start);
    while (len > 0 && isBlank(static_cast<unsigned char>(start[len - 1]))) {
        --len;
    }
    // Source and target overlap when leading blanks are removed, hence memmove.
    memmove(s, start, len);
    s[len] = '\0';
    return s;
}

// ---- section reader ---------------------------------------------------------

char* getNextWordStatic(char** cursor)
{
    static char word[wordSize];
    return getNextWord(cursor, word, sizeof word);
}

char* nextWordStatic(char** cursor)
{
    // A buffer apart from that of getNextWordStatic, so a word from one function survives a call
    // of the other.
    static char word[wordSize];
    return getNextWord(cursor, word, sizeof word);
}

// Reads physical lines, without joining or trimming the end: the newline stays in the result. A
// line of more than 511 characters comes back in pieces, each treated as a line.
char* nextDataLine(FILE* f)
{
    static char line[512];
    if (f == nullptr) {
        return nullptr;
    }
    while (fgets(line, sizeof line, f) != nullptr) {
        char* p = line;
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (*p == '\0' || *p == '\n' || *p == '\r' || *p == '#') {
            continue;
        }
        return p;
    }
    return nullptr;
}

char* readSectionLine(FILE* f, int* lineNum, int comments)
{
    static char* buf = nullptr;
    static int size = 0;
    // Releases the previous line, so a pointer from an earlier call, also through readLogicalLine
    // or findBeginLine, is dead from here on.
    free(buf);
    buf = nullptr;
    size = 0;
    return readLine(f, lineNum, comments, &buf, &size, false);
}

char* readLogicalLine(FILE* f, int comments)
{
    static int lineNum = 0;
    return readSectionLine(f, &lineNum, comments);
}

char* findBeginLine(FILE* f, int* lineNum)
{
    char* line = nullptr;
    while ((line = readSectionLine(f, lineNum, 1)) != nullptr) {
        char* cursor = line;
        const char* word = getNextWordStatic(&cursor);
        if (word != nullptr && strcasecmp(word, "begin") == 0) {
            // What follows "begin", usually the section name, still lies in the buffer of
            // readSectionLine and must be used before the next line is read.
            return cursor;
        }
    }
    return nullptr;
}

int isSectionEnd(char* line, const char* fileName, int lineNum, const char* section)
{
    char* cursor = line;
    const char* word = getNextWordStatic(&cursor);
    if (word == nullptr || strcasecmp(word, "end") != 0) {
        return 0;
    }
    // Overwrites the buffer that `word` points to, so "end" had to be compared first. A missing or
    // wrong name is only logged; the line still ends the section.
    const char* name = getNextWordStatic(&cursor);
    if (name == nullptr) {
        logMessage(LOG_ERR, "%s(%d): section %s ended without section name, ignored", fileName, lineNum, section);
    } else if (section == nullptr || strcasecmp(name, section) != 0) {
        logMessage(LOG_ERR, "%s(%d): section %s ended with wrong section name %s,ignored", fileName, lineNum,
                   section, name);
    }
    return 1;
}

// Gives each key the position of its name in the header: "B A" sets column 0 for B and 1 for A,
// and a key not named stays at -1. readValueLine depends on these columns.
int matchHeaderLine(sectionKey* keys, char* line, int allRequired)
{
    for (sectionKey* k = keys; k->name != nullptr; ++k) {
        k->column = -1;
    }
    char* cursor = line;
    int position = 0;
    while (const char* word = getNextWordStatic(&cursor)) {
        sectionKey* found = nullptr;
        for (sectionKey* k = keys; k->name != nullptr; ++k) {
            if (strcasecmp(k->name, word) == 0) {
                found = k;
                break;
            }
        }
        // An unknown name or a repeated one rejects the header; columns set before that point
        // remain set.
        if (found == nullptr || found->column != -1) {
            return 0;
        }
        found->column = position++;
    }
    if (allRequired != 0) {
        for (const sectionKey* k = keys; k->name != nullptr; ++k) {
            if (k->column < 0) {
                return 0;
            }
        }
    }
    return 1;
}

int readValueLine(sectionKey* keys, char* line)
{
    // Counts the columns the header named; the line must supply exactly that many values. Old
    // values are freed on the way, so each must be null or allocated on entry.
    int wanted = 0;
    for (sectionKey* k = keys; k->name != nullptr; ++k) {
        free(k->value);
        k->value = nullptr;
        if (k->column >= 0) {
            ++wanted;
        }
    }
    auto freeAll = [keys]() {
        for (sectionKey* k = keys; k->name != nullptr; ++k) {
            free(k->value);
            k->value = nullptr;
        }
    };
    char* cursor = line;
    int position = 0;
    int given = 0;
    while (const char* value = nextValue(&cursor)) {
        sectionKey* row = nullptr;
        for (sectionKey* k = keys; k->name != nullptr; ++k) {
            if (k->column == position) {
                row = k;
                break;
            }
        }
        // More values than columns. As in the other failures, the values stored so far are freed,
        // so a row is filled completely or not at all.
        if (row == nullptr) {
            freeAll();
            return -1;
        }
        // A lone - marks an empty value and keeps the following values in their columns.
        row->value = copyText(strcmp(value, "-") == 0 ? "" : value);
        if (row->value == nullptr) {
            freeAll();
            return -1;
        }
        ++given;
        ++position;
    }
    if (given < wanted) {
        freeAll();
        return -1;
    }
    return 0;
}

char* nextValue(char** cursor)
{
    return nextGroupedWord(cursor, '(', ')');
}

char* nextGroupedWord(char** cursor, char open, char close)
{
    static char* group = nullptr;
    char* word = nextWordStatic(cursor);
    // An ungrouped word is returned as it is, in the buffer of nextWordStatic; a group comes back
    // in an allocation of its own.
    if (word == nullptr || word[0] != open) {
        return word;
    }
    std::string text = word + 1;
    // The opening character stood alone, as in "( a b )", so the text starts with the next word.
    if (text.empty()) {
        word = nextWordStatic(cursor);
        if (word == nullptr) {
            return nullptr;
        }
        text = word;
    }
    bool closed = false;
    // The group may close within its first word: "(a)" gives a. Characters after the closing one
    // in the same word are dropped.
    const size_t at = text.find(close);
    if (at != std::string::npos) {
        text.resize(at);
        closed = true;
    }
    while (!closed) {
        word = nextWordStatic(cursor);
        if (word == nullptr) {
            return nullptr;  // ran out of words before the closing character
        }
        // A closing character standing alone ends the group before a space is added, so "(a b )"
        // gives "a b".
        if (word[0] == close && word[1] == '\0') {
            break;
        }
        std::string w = word;
        const size_t cut = w.find(close);
        if (cut != std::string::npos) {
            w.resize(cut);
            closed = true;
        }
        // Words are joined by one space, however many blanks separated them.
        text += ' ';
        text += w;
    }
    // Ends the life of the previous group's text; a caller that needs it longer must copy it, as
    // readValueLine does.
    free(group);
    group = copyText(text.c_str());
    return group;
}
