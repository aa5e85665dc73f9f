// The cluster hosts file ("<hosts directory>/hosts"): its preload into the name cache
// as permanent entries, the scans by name and by address, and host-name ranges such
// as node[1-10,15] or rack[a-c] in its name positions. The ranges of one line stand
// for at most 65536 names, each and all together; a line with more is refused by
// all three readers.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/log/syslog.h"
#include "naming/ipmask.h"
#include "naming/nsinstance.h"
#include "naming/sockaddr.h"

namespace {

constexpr int lineMax = 1024;  // lines are read in pieces of at most 1023 characters
constexpr uint64_t rangeNamesMax = 65536;  // names one range of a line may stand for

bool isBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The hosts file being read, its path, and the number of the line that the last piece
// read belongs to (for messages). Closed when it goes out of scope.
struct hostsFile {
    FILE* f = nullptr;
    char path[1024] = "";
    int64_t lineNo = 0;
    bool lineEnded = true;  // the last piece read ended its line
    hostsFile() = default;
    hostsFile(const hostsFile&) = delete;
    hostsFile& operator=(const hostsFile&) = delete;
    ~hostsFile()
    {
        if (f != nullptr)
            std::fclose(f);
    }
};

// Opens the file; false (traced) when there is no hosts directory or it cannot be opened.
bool openHostsFile(nsInstance& ns, const char* fname, hostsFile& hf)
{
    if (ns.hostsDir == nullptr || ns.hostsDir[0] == '\0')
        return false;
    std::snprintf(hf.path, sizeof hf.path, "%s/%s", ns.hostsDir, "hosts");
    hf.f = std::fopen(hf.path, "r");
    if (hf.f == nullptr && nsi::trace(ns))
        nsi::nsLogf(ns, LOG_DEBUG, "%s: failed to open %s", fname, hf.path);
    return hf.f != nullptr;
}

// What a byte of a hosts line is to the split: a blank or tab between words, the
// end of the line's words (the end of the piece, a newline, '#'), or a word's.
enum : unsigned char { wordChar, blankChar, endChar };
constexpr std::array<unsigned char, 256> charClass = [] {
    std::array<unsigned char, 256> c{};
    c[' '] = c['\t'] = blankChar;
    c['\0'] = c['\n'] = c['#'] = endChar;
    return c;
}();

// Reads the next piece of a line, cuts it at its first newline or '#', and splits it
// at blanks and tabs. False at the end of the file.
bool readTokens(hostsFile& hf, char* line, std::vector<char*>& tokens)
{
    tokens.clear();
    if (std::fgets(line, lineMax, hf.f) == nullptr)
        return false;
    if (hf.lineEnded)
        ++hf.lineNo;
    size_t len = std::strlen(line);
    hf.lineEnded = len > 0 && line[len - 1] == '\n';
    // One pass: the piece ends at its first newline or '#', and the words between
    // are split at runs of blanks and tabs, each ended in place.
    char* p = line;
    for (;;) {
        while (charClass[static_cast<unsigned char>(*p)] == blankChar)
            ++p;
        if (charClass[static_cast<unsigned char>(*p)] == endChar)
            break;
        tokens.push_back(p);
        while (charClass[static_cast<unsigned char>(*p)] == wordChar)
            ++p;
        const bool more = charClass[static_cast<unsigned char>(*p)] == blankChar;
        if (*p != '\0')
            *p++ = '\0';
        if (!more)
            break;
    }
    return true;
}

uint64_t addSaturated(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A range value: a decimal number (clamped to INT_MAX) or one character. `written`
// (when not null) gets the number as written, saturated at UINT64_MAX, or the character.
int64_t readValue(const char** p, bool* isNumber, uint64_t* written = nullptr)
{
    const char* s = *p;
    if (std::isdigit(static_cast<unsigned char>(*s))) {
        int64_t v = 0;
        uint64_t w = 0;
        while (std::isdigit(static_cast<unsigned char>(*s))) {
            unsigned digit = static_cast<unsigned>(*s - '0');
            if (v < INT_MAX)
                v = v * 10 + digit;
            w = w > (UINT64_MAX - digit) / 10 ? UINT64_MAX : w * 10 + digit;
            ++s;
        }
        *p = s;
        *isNumber = true;
        if (written != nullptr)
            *written = w;
        return v > INT_MAX ? INT_MAX : v;
    }
    *p = s + 1;
    *isNumber = false;
    if (written != nullptr)
        *written = static_cast<unsigned char>(*s);
    return static_cast<unsigned char>(*s);
}

// The index value of a name's part after the range prefix: its leading decimal
// number, else its first character.
int64_t indexValue(const char* text)
{
    bool isNumber;
    return readValue(&text, &isNumber);
}

// The index of a name's part after the range prefix when that part is one
// value of a range: a decimal number that fits an int, or one character that is
// no digit. False for anything else (an empty part, "5x", "after").
bool memberIndex(const char* text, uint64_t* value, bool* isNumber)
{
    if (*text == '\0')
        return false;
    if (!std::isdigit(static_cast<unsigned char>(*text))) {
        if (text[1] != '\0')
            return false;
        *value = static_cast<unsigned char>(*text);
        *isNumber = false;
        return true;
    }
    uint64_t v = 0;
    for (; *text != '\0'; ++text) {
        if (!std::isdigit(static_cast<unsigned char>(*text)))
            return false;
        v = v * 10 + static_cast<unsigned>(*text - '0');
        if (v > static_cast<uint64_t>(INT_MAX))
            return false;
    }
    *value = v;
    *isNumber = true;
    return true;
}

// One step of a walk over the values of a range expression, from its '['.
struct rangeValue {
    int64_t value;
    uint64_t written;  // the value as written (saturated), for counting names
    bool isNumber;
    bool isHigh;       // the high bound of a low-high pair
    bool startsPair;   // a low value followed by '-'
};

bool nextRangeValue(const char** p, rangeValue* out)
{
    bool high = false;
    const char* s = *p;
    for (;;) {
        while (*s == ',' || *s == '[' || *s == ']' || isBlank(*s))
            ++s;
        if (*s == '-') {
            high = true;
            ++s;
            continue;
        }
        break;
    }
    if (*s == '\0') {
        *p = s;
        return false;
    }
    out->value = readValue(&s, &out->isNumber, &out->written);
    out->isHigh = high;
    const char* q = s;
    while (isBlank(*q))
        ++q;
    out->startsPair = !high && *q == '-';
    *p = s;
    return true;
}

// The names a name token stands for: its range items added up (repeated and
// overlapping items count each time, as the walk yields them), with the numbers as
// written and saturating at UINT64_MAX; 1 for a plain name, 0 for an empty one.
// *valuesFit (when not null) is cleared when a value of the range passes INT_MAX.
uint64_t rangeNameCount(nsInstance& ns, const char* expr, bool* valuesFit = nullptr)
{
    if (expr == nullptr || expr[0] == '\0')
        return 0;
    const char* lb = std::strchr(expr, '[');
    if (lb == nullptr || !nsi::checkRangeSyntax(ns, expr))
        return 1;
    uint64_t total = 0;
    uint64_t low = 0;
    const char* p = lb;
    rangeValue v;
    while (nextRangeValue(&p, &v)) {
        if (valuesFit != nullptr && v.written > static_cast<uint64_t>(INT_MAX))
            *valuesFit = false;
        if (v.isHigh)
            total = addSaturated(total, v.written >= low ? addSaturated(v.written - low, 1) : 1);
        else if (!v.startsPair)
            total = addSaturated(total, 1);
        else
            low = v.written;
    }
    return total;
}

// Logs the refusal of a hosts line: "<what> <why>; line skipped".
void logRefusedLine(nsInstance& ns, const char* fname, const hostsFile& hf, const char* what, const char* why)
{
    nsi::nsLogf(ns, LOG_ERR, "%s: %s line %lld: %s %s; line skipped", fname, hf.path,
                static_cast<long long>(hf.lineNo), what, why);
}

// Logs the refusal of a hosts line whose `what` stands for `count` names.
void logTooManyNames(nsInstance& ns, const char* fname, const hostsFile& hf, const char* what, bool plural,
                     uint64_t count)
{
    char why[96];
    std::snprintf(why, sizeof why, "%s for %s%llu names, more than %llu", plural ? "stand" : "stands",
                  count == UINT64_MAX ? "at least " : "", static_cast<unsigned long long>(count),
                  static_cast<unsigned long long>(rangeNamesMax));
    logRefusedLine(ns, fname, hf, what, why);
}

// True when every name token of a hosts line, and its ranges together, stand for
// at most rangeNamesMax names, and no range has a value past INT_MAX. Otherwise
// the line is refused with a message naming the file, the line and the reason,
// so that one line cannot make a reader expand billions of names (one long
// range, or many ranges side by side), nor names cut to INT_MAX. The ranges are
// checked left to right, each for its own count and then its values, and the
// line's total after the last one (the hash cache's reader keeps the same order).
bool rangesFit(nsInstance& ns, const char* fname, const hostsFile& hf, const std::vector<char*>& tokens)
{
    uint64_t total = 0;
    for (size_t t = 1; t < tokens.size(); ++t) {
        if (std::strchr(tokens[t], '[') == nullptr)
            continue;   // a plain name stands for itself
        bool valuesFit = true;
        const uint64_t count = rangeNameCount(ns, tokens[t], &valuesFit);
        if (count > rangeNamesMax) {
            logTooManyNames(ns, fname, hf, (std::string("range ") + tokens[t]).c_str(), false, count);
            return false;
        }
        // Names are generated with int values: a range with a value past
        // INT_MAX would stand for names cut to INT_MAX.
        if (!valuesFit) {
            char why[96];
            std::snprintf(why, sizeof why, "has a value too large for a host name's number, more than %d", INT_MAX);
            logRefusedLine(ns, fname, hf, (std::string("range ") + tokens[t]).c_str(), why);
            return false;
        }
        total = addSaturated(total, count);
    }
    if (total <= rangeNamesMax)
        return true;
    // The message names every range of the line.
    std::string ranges = "the ranges";
    for (size_t t = 1; t < tokens.size(); ++t)
        if (std::strchr(tokens[t], '[') != nullptr)
            ranges.append(" ").append(tokens[t]);
    logTooManyNames(ns, fname, hf, ranges.c_str(), true, total);
    return false;
}

} // namespace

namespace nsi {

int chkRangeField(nsInstance& ns, char* value)
{
    static const char fname[] = "chkRangeField";
    if (value == nullptr)
        return -1;
    char* p = value;
    while (isBlank(*p))
        ++p;
    size_t n = std::strlen(p);
    while (n > 0 && isBlank(p[n - 1]))
        p[--n] = '\0';
    if (n == 0) {
        if (trace(ns))
            nsLogf(ns, LOG_ERR, "%s: range min/max Field cannot be NULL", fname);
        return -1;
    }
    bool digits = false;
    for (size_t i = 0; p[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (std::isdigit(c)) {
            digits = true;
            continue;
        }
        bool last = p[i + 1] == '\0';
        if (std::isalpha(c)) {
            if (digits) {
                if (trace(ns))
                    nsLogf(ns, LOG_ERR, "%s: %s Cannot mix digital and alphabetical indices", fname, p);
                return -1;
            }
            if (last)
                return 1;
            if (trace(ns))
                nsLogf(ns, LOG_ERR, "%s: Alphabetical field can only be one letter", fname);
            return -1;
        }
        if (!last) {
            if (trace(ns))
                nsLogf(ns, LOG_ERR,
                       "%s: %s contains illegal range specification, no white spaces between values is allowed", fname,
                       p);
            return -1;
        }
        return 0;
    }
    return 0;
}

int checkRangeSyntax(nsInstance& ns, const char* expr)
{
    static const char fname[] = "checkRangeSyntax";
    if (expr == nullptr || expr[0] == '\0')
        return 0;
    char* copy = strdup(expr);
    if (copy == nullptr) {
        if (trace(ns))
            nsLogf(ns, LOG_ERR, "%s: %s() failed", fname, "strdup");
        return 0;
    }
    int ok = 0;
    char* p = copy;
    while (isBlank(*p))
        ++p;
    char* lb = std::strchr(p, '[');
    char* rb = std::strchr(p, ']');
    size_t n = std::strlen(p);
    while (n > 0 && isBlank(p[n - 1]))
        --n;
    if (lb == nullptr) {
        if (trace(ns))
            nsLogf(ns, LOG_DEBUG, "%s: %s does not contain [, skip the syntax check.", fname, p);
    } else if (lb == p) {
        if (trace(ns))
            nsLogf(ns, LOG_ERR, "%s: %s does not contain a name", fname, p);
    } else if ((rb != nullptr && rb < lb) || n == 0 || p[n - 1] != ']') {
        if (trace(ns))
            nsLogf(ns, LOG_ERR, "%s: [] do not match in %s", fname, p);
    } else {
        p[n - 1] = '\0';
        bool sawNumber = false;
        bool sawLetter = false;
        ok = 1;
        char* itemSave = nullptr;
        for (char* item = strtok_r(lb + 1, ",", &itemSave); ok && item != nullptr;
             item = strtok_r(nullptr, ",", &itemSave)) {
            std::vector<char*> values;
            if (std::strchr(item, '-') != nullptr) {
                char* valueSave = nullptr;
                for (char* v = strtok_r(item, "-", &valueSave); v != nullptr; v = strtok_r(nullptr, "-", &valueSave))
                    values.push_back(v);
                if (values.size() != 2)
                    ok = 0;
            } else {
                values.push_back(item);
            }
            for (size_t i = 0; ok && i < values.size(); ++i) {
                int kind = chkRangeField(ns, values[i]);
                if (kind < 0)
                    ok = 0;
                else if (kind == 0)
                    sawNumber = true;
                else
                    sawLetter = true;
            }
            if (ok && sawNumber && sawLetter) {
                if (trace(ns))
                    nsLogf(ns, LOG_ERR, "%s: %s Cannot mix digital and alphabetical indices", fname, expr);
                ok = 0;
            }
        }
    }
    std::free(copy);
    return ok;
}

int isInHostRange_(nsInstance& ns, const char* name, const char* expr)
{
    if (name == nullptr || name[0] == '\0' || expr == nullptr || expr[0] == '\0' || !checkRangeSyntax(ns, expr))
        return 0;
    while (isBlank(*name))
        ++name;
    const char* lb = std::strchr(expr, '[');
    size_t plen = static_cast<size_t>(lb - expr);
    if (plen >= std::strlen(name) || std::strncmp(name, expr, plen) != 0)
        return 0;
    // A name of the expression is the prefix and one value of its ranges, nothing
    // else: all digits (a number of an int) for a numeric range, one character
    // that is no digit for a letter range. Values compare only with values of
    // their kind, so "after" is none of a[1-65536]'s names.
    uint64_t index = 0;
    bool indexIsNumber;
    if (!memberIndex(name + plen, &index, &indexIsNumber))
        return 0;
    const char* p = lb;
    uint64_t low = 0;
    rangeValue v;
    while (nextRangeValue(&p, &v)) {
        if (v.isHigh) {
            if (v.isNumber == indexIsNumber && low <= index && index <= v.written)
                return 1;
        } else {
            low = v.written;
            if (v.isNumber == indexIsNumber && v.written == index)
                return 1;
        }
    }
    return 0;
}

} // namespace nsi

namespace {

// Writes `value` at `at` as snprintf's "%lld" (a number) or "%c" writes it into
// `room` bytes (cut to room - 1 characters, then '\0'), without the format
// machinery: the preload writes one per name of a range.
void writeRangeValue(char* at, size_t room, int64_t value, bool isNumber)
{
    char text[24];
    size_t n = 0;
    if (!isNumber) {
        text[n++] = static_cast<char>(value);
    } else {
        uint64_t v = static_cast<uint64_t>(value);
        if (value < 0) {
            text[n++] = '-';
            v = 0 - v;
        }
        char digits[20];
        size_t d = 0;
        do {
            digits[d++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (d > 0)
            text[n++] = digits[--d];
    }
    if (n > room - 1)
        n = room - 1;
    std::memcpy(at, text, n);
    at[n] = '\0';
}

// What nextAlphaNumericRange gives for a name that is no range, or a range of a
// bad syntax: the text itself on the first call (an empty `buf`), then nothing.
char* textAsOnlyName(char* buf, const char* expr, size_t room)
{
    if (buf[0] != '\0')
        return nullptr;
    std::memcpy(buf, expr, room);
    return buf;
}

// The step of nextAlphaNumericRange after the syntax check passed.
char* nextNameOfRange(char* buf, const char* expr, size_t room);

} // namespace

namespace nsi {

char* nextAlphaNumericRange(nsInstance& ns, char* buf, const char* expr)
{
    if (buf == nullptr || expr == nullptr || expr[0] == '\0')
        return nullptr;
    size_t room = std::strlen(expr) + 1;
    // A name without '[' is no range; its syntax check (a copy of the text) is
    // left out unless tracing, where the check says that it skipped the name.
    const bool plain = std::strchr(expr, '[') == nullptr && !trace(ns);
    if (plain || !checkRangeSyntax(ns, expr))
        return textAsOnlyName(buf, expr, room);
    return nextNameOfRange(buf, expr, room);
}

} // namespace nsi

namespace {

char* nextNameOfRange(char* buf, const char* expr, size_t room)
{
    const char* lb = std::strchr(expr, '[');
    size_t plen = static_cast<size_t>(lb - expr);
    bool first = buf[0] == '\0';
    int64_t prev = 0;
    if (!first) {
        if (std::strlen(buf) <= plen || std::strncmp(buf, expr, plen) != 0)
            return nullptr;
        prev = indexValue(buf + plen);
    }
    bool found = false;
    bool answered = false;
    int64_t answer = 0;
    bool answerIsNumber = true;
    const char* p = lb;
    int64_t low = 0;
    rangeValue v;
    while (!answered && nextRangeValue(&p, &v)) {
        if (v.isHigh) {
            if (low <= prev + 1 && prev + 1 <= v.value) {
                answer = prev + 1;
                answerIsNumber = v.isNumber;
                answered = true;
            } else if (v.value == prev) {
                found = true;
            }
            continue;
        }
        low = v.value;
        if (first || found) {
            answer = v.value;
            answerIsNumber = v.isNumber;
            answered = true;
        } else if (!v.startsPair && v.value == prev) {
            found = true;
        }
    }
    if (!answered)
        return nullptr;
    std::memcpy(buf, expr, room);
    writeRangeValue(buf + plen, room - plen, answer, answerIsNumber);
    return buf;
}

} // namespace

namespace nsi {

char* nextToken_(nsInstance& ns, const char** cursor, const char* separators)
{
    if (cursor == nullptr || *cursor == nullptr || separators == nullptr)
        return nullptr;
    const char* s = *cursor;
    while (*s != '\0' && std::strchr(separators, *s) != nullptr)
        ++s;
    size_t n = 0;
    while (s[n] != '\0' && std::strchr(separators, s[n]) == nullptr)
        ++n;
    *cursor = s + n;
    if (n == 0)
        return nullptr;
    size_t keep = n < sizeof ns.token - 1 ? n : sizeof ns.token - 1;
    std::memcpy(ns.token, s, keep);
    ns.token[keep] = '\0';
    return ns.token;
}

addrinfo* getAiFromZORHostFileByName(nsInstance& ns, const char* name)
{
    static const char fname[] = "getAiFromZORHostFileByName";
    if (trace(ns))
        nsLogf(ns, LOG_DEBUG, "%s: entering... for <%s>", fname, name != nullptr ? name : "NULL");
    if (name == nullptr)
        return nullptr;
    hostsFile hf;
    if (!openHostsFile(ns, fname, hf))
        return nullptr;
    char line[lineMax];
    std::vector<char*> tokens;
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    addrinfo* remembered = nullptr;
    while (readTokens(hf, line, tokens)) {
        bool named = false;
        for (size_t i = 1; i < tokens.size() && !named; ++i)
            named = sameHostName_(tokens[i], name) || isInHostRange_(ns, name, tokens[i]);
        if (!named || !rangesFit(ns, fname, hf, tokens))
            continue;
        auto* sa = static_cast<sockaddr*>(std::calloc(1, sizeof(sockaddr_storage)));
        auto* node = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo)));
        if (sa == nullptr || node == nullptr) {
            nsLogf(ns, LOG_ERR, "%s: %s() failed, %s", fname, "calloc", std::strerror(errno));
            std::free(sa);
            std::free(node);
            continue;
        }
        if (sockaddr_pton(sa, tokens[0]) != 0) {
            if (trace(ns))
                nsLogf(ns, LOG_ERR, "%s: sockaddr_pton() failed for <%s>", fname, tokens[0]);
            std::free(sa);
            std::free(node);
            continue;
        }
        char first[lineMax] = "";
        if (nextAlphaNumericRange(ns, first, tokens[1]) == nullptr) {
            nsLogf(ns, LOG_ERR, "%s: nextAlphaNumericRange() failed", fname);
            std::free(sa);
            std::free(node);
            continue;
        }
        node->ai_family = sa->sa_family;
        node->ai_addrlen = static_cast<socklen_t>(sockaddr_len(sa));
        node->ai_addr = sa;
        node->ai_canonname = strdup(first);
        if (node->ai_canonname == nullptr) {
            nsLogf(ns, LOG_ERR, "%s: %s() failed, %s", fname, "strdup", std::strerror(errno));
            ns_freeAddrinfo_(node);
            continue;
        }
        *tail = node;
        tail = &node->ai_next;
        if (remembered == nullptr && sameHostName_(node->ai_canonname, name))
            remembered = node;
    }
    if (remembered != nullptr && remembered != head) {
        addrinfo* prev = head;
        while (prev->ai_next != remembered)
            prev = prev->ai_next;
        prev->ai_next = remembered->ai_next;
        remembered->ai_next = head;
        head = remembered;
    }
    return head;
}

int getNiFromZORHostFileBySockaddr(nsInstance& ns, const sockaddr* sa, char* buf, int size)
{
    static const char fname[] = "getNiFromZORHostFileBySockaddr";
    if (trace(ns)) {
        char text[64];
        const char* at = sa != nullptr ? sockaddr_ntop(sa, text, sizeof text, 1) : nullptr;
        nsLogf(ns, LOG_DEBUG, "%s: entering... for <%s>", fname, at != nullptr ? at : "unknown");
    }
    if (sa == nullptr || buf == nullptr || size < 1 || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6))
        return -1;
    hostsFile hf;
    if (!openHostsFile(ns, fname, hf))
        return -1;
    char line[lineMax];
    std::vector<char*> tokens;
    int result = -1;
    while (result != 0 && readTokens(hf, line, tokens)) {
        if (tokens.empty())
            continue;
        sockaddr_storage lineAddr{};
        if (sockaddr_pton(reinterpret_cast<sockaddr*>(&lineAddr), tokens[0]) != 0) {
            nsLogf(ns, LOG_INFO, "%s: sockaddr_pton() failed", fname);
            continue;
        }
        if (sockaddr_cmpaddr46(sa, reinterpret_cast<const sockaddr*>(&lineAddr)) != 0)
            continue;
        if (tokens.size() < 2) {
            nsLogf(ns, LOG_ERR, "%s: %s() failed, %s", fname, "strtok", std::strerror(errno));
            continue;
        }
        if (!rangesFit(ns, fname, hf, tokens))
            continue;
        char first[lineMax] = "";
        if (nextAlphaNumericRange(ns, first, tokens[1]) == nullptr) {
            nsLogf(ns, LOG_ERR, "%s: nextAlphaNumericRange() failed", fname);
            continue;
        }
        std::snprintf(buf, static_cast<size_t>(size), "%s", first);
        result = 0;
    }
    return result;
}

// Puts one name of a hosts line into the name cache: the line's address joins every
// entry of that host that lacks it, and the exact name gets an entry of its own.
// False when the name cannot be unified (the preload then stops).
namespace {

// The entries of one name-cache slot by lower-cased name, made while a preload
// fills a slot past a few entries. Names of one short name that differ in their
// domains ("a.1" ... "a.65536" of one range) all land in one slot; without it
// each new name would be compared with every name before it.
struct slotNameIndex {
    std::multimap<std::string, int32_t> byName;
    int32_t indexed = 0; // entries [0, indexed) are in byName
};
using preloadIndex = std::unordered_map<const nameCacheSlot*, slotNameIndex>;

// Below this many entries a slot is scanned as it is.
constexpr int32_t slotIndexFrom = 16;

std::string lowerName(const char* name)
{
    std::string out(name);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Calls visit(i) for every entry i of the slot whose name is the same host as
// `name` under sameHostName_: the same name but for case, a name that `name`
// extends past a '.', or one that extends `name` past a '.'. Through the index
// when the slot is large and the index can be had, else by a scan.
template <typename Visit>
void forSameHostEntries(const nameCacheSlot& s, const char* name, preloadIndex* index, Visit visit)
{
    slotNameIndex* idx = nullptr;
    if (index != nullptr && s.count >= slotIndexFrom) {
        try {
            idx = &(*index)[&s];
            for (; idx->indexed < s.count; ++idx->indexed) {
                const hostCacheEntry* e = s.entries[idx->indexed];
                if (e != nullptr)
                    idx->byName.emplace(lowerName(e->name), idx->indexed);
            }
        } catch (const std::bad_alloc&) {
            if (idx != nullptr)
                index->erase(&s);
            idx = nullptr;
        }
    }
    if (idx == nullptr) {
        for (int32_t i = 0; i < s.count; ++i)
            if (s.entries[i] != nullptr && sameHostName_(s.entries[i]->name, name))
                visit(i);
        return;
    }
    const std::string key = lowerName(name);
    auto visitKey = [&](const std::string& k) {
        auto [from, to] = idx->byName.equal_range(k);
        for (auto it = from; it != to; ++it)
            visit(it->second);
    };
    for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1))
        visitKey(key.substr(0, dot));
    visitKey(key);
    // Names that extend this one past a '.': "<key>." up to, not including, "<key>/".
    std::string from = key + '.';
    std::string to = key + static_cast<char>('.' + 1);
    for (auto it = idx->byName.lower_bound(from); it != idx->byName.end() && it->first < to; ++it)
        visit(it->second);
}

} // namespace

namespace {

// A node of a preloaded list in the arena: the node and its address, the name (null
// or an arena text) shared.
addrinfo* arenaNode(nsArena& arena, const addrinfo* from, char* name)
{
    const size_t addrLen = from->ai_addr != nullptr ? from->ai_addrlen : 0;
    auto* node = static_cast<addrinfo*>(arenaAlloc_(arena, sizeof(addrinfo) + addrLen));
    if (node == nullptr)
        return nullptr;
    *node = *from;
    node->ai_next = nullptr;
    node->ai_canonname = name;
    if (addrLen != 0) {
        node->ai_addr = reinterpret_cast<sockaddr*>(node + 1);
        std::memcpy(node->ai_addr, from->ai_addr, addrLen);
    } else {
        node->ai_addr = nullptr;
        node->ai_addrlen = 0;
    }
    return node;
}

// Gives the entry a list of its own in the arena (a copy of its list when that is
// shared with its line or a heap copy), so nodes can be added and ordered in place.
bool ownList(nsInstance& ns, hostCacheEntry* e)
{
    if ((e->inArena & inArenaList) != 0 && (e->inArena & sharedList) == 0)
        return true;
    const bool fromArena = (e->inArena & inArenaList) != 0;
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const addrinfo* n = e->list; n != nullptr; n = n->ai_next) {
        char* name = n->ai_canonname;
        if (name != nullptr && !fromArena) {
            name = arenaText_(ns.preload, name, std::strlen(name));
            if (name == nullptr)
                return false;
        }
        addrinfo* node = arenaNode(ns.preload, n, name);
        if (node == nullptr)
            return false;
        *tail = node;
        tail = &node->ai_next;
    }
    freeEntryList_(e);
    e->list = head;
    e->inArena |= inArenaList;
    return true;
}

// The line's address under the name `official` (unified, in the arena), made once
// per line and official name: the list every new entry of those names shares.
struct lineList {
    const addrinfo* templ = nullptr;
    const char* official = nullptr;
    addrinfo* node = nullptr;  // made on first use
    bool appended = false;     // an entry of the preload got a second address
    bool nameIsOfficial = false;  // the name being put in is `official`
    // `official` unified already (the name's key, when the name has no '.'), or
    // null; set by preloadName for the time of its call.
    const char* unified = nullptr;
    size_t unifiedLen = 0;
};

addrinfo* sharedNode(nsInstance& ns, lineList& line)
{
    if (line.node != nullptr)
        return line.node;
    char unified[nsNameMax + 1];
    const char* text = line.unified;
    size_t len = line.unifiedLen;
    if (text == nullptr) {
        len = unifyOfficialNameInto(ns, line.official, std::strlen(line.official), unified, sizeof unified);
        text = unified;
    }
    char* name = len != static_cast<size_t>(-1) ? arenaText_(ns.preload, text, len) : nullptr;
    if (name == nullptr)
        return nullptr;
    line.node = arenaNode(ns.preload, line.templ, name);
    return line.node;
}

// Puts the line's address into an entry of the preload: its first, sharing the
// line's list, or added behind the addresses it has. False when memory ran out.
bool insertCacheEntry(nsInstance& ns, hostCacheEntry* entry, lineList& line)
{
    addrinfo* node;
    if (entry->list != nullptr) {
        if (!ownList(ns, entry))
            return false;
        node = arenaNode(ns.preload, line.templ, nullptr);
        if (node == nullptr)
            return false;
        addrinfo* last = entry->list;
        while (last->ai_next != nullptr)
            last = last->ai_next;
        last->ai_next = node;
        line.appended = true;
    } else {
        node = sharedNode(ns, line);
        if (node == nullptr)
            return false;
        entry->list = node;
        entry->inArena |= inArenaList | sharedList;
    }
    entry->error = 0;
    entry->permanent = 1;
    int hf = callHostFlagsCallback_(ns, entry->list->ai_canonname, ns.posTtl);
    setHostFlags_(entry, hf, static_cast<int32_t>(now(ns)));
    if (trace(ns)) {
        char text[64];
        const char* at = node->ai_addr != nullptr ? sockaddr_ntop(node->ai_addr, text, sizeof text, 1) : nullptr;
        nsLogf(ns, LOG_DEBUG, "%s: addrss %s is inserted into namecache  for host %s", "insertCacheEntry",
               at != nullptr ? at : "<unknown>", entry->name);
    }
    return true;
}

void logNoMemory(nsInstance& ns)
{
    nsLogf(ns, LOG_ERR, "%s: %s() failed, %s.", "makeNameCacheFromZORHostFile", "calloc", std::strerror(ENOMEM));
}

// The preload's hash entries live in its arena, with everything else it makes.
void* preloadAlloc(void* arena, size_t n)
{
    return arenaAlloc_(*static_cast<nsArena*>(arena), n);
}

bool preloadName(nsInstance& ns, const char* name, lineList& line, preloadIndex* index)
{
    static const char fname[] = "makeNameCacheFromZORHostFile";
    // The short name's unified key on the stack: it always fits.
    char key[nsNameMax + 1];
    size_t shortLen = 0;
    const size_t keyLen = unifyShortNameInto(ns, name, key, &shortLen);
    // A name without '.' (and not cut) is its own short name: the key is also the
    // official name unified, when this name is the line's official one.
    const bool whole = name[shortLen] == '\0';
    line.unified = whole && line.nameIsOfficial ? key : nullptr;
    line.unifiedLen = keyLen;
    int isNew = 0;
    hEnt* slot = h_addEntIn_(&ns.nameCache, key, &isNew, preloadAlloc, &ns.preload);
    if (slot == nullptr) {
        nsLogf(ns, LOG_ERR, "%s: %s() failed.", fname, "h_addEnt_");
        return true;
    }
    if (isNew || slot->hData == nullptr) {
        auto* fresh = static_cast<nameCacheSlot*>(arenaAlloc_(ns.preload, sizeof(nameCacheSlot)));
        if (fresh == nullptr) {
            h_rmEnt_(&ns.nameCache, slot);
            logNoMemory(ns);
            return true;
        }
        *fresh = nameCacheSlot{};
        fresh->inArena = 1;
        slot->hData = fresh;
    }
    auto* s = static_cast<nameCacheSlot*>(slot->hData);
    bool exact = false;
    forSameHostEntries(*s, name, index, [&](int32_t i) {
        hostCacheEntry* e = s->entries[i];
        if (std::strcmp(e->name, name) == 0)
            exact = true;
        bool has = false;
        for (const addrinfo* n = e->list; n != nullptr && !has; n = n->ai_next)
            has = n->ai_addr != nullptr && sockaddr_cmpaddr(n->ai_addr, line.templ->ai_addr) == 0;
        if (!has)
            insertCacheEntry(ns, e, line);  // an entry that cannot take it keeps what it has
    });
    if (exact)
        return true;
    const size_t len = whole ? shortLen : shortLen + strnlen(name + shortLen, static_cast<size_t>(nsNameMax) - shortLen);
    auto* e = static_cast<hostCacheEntry*>(arenaAlloc_(ns.preload, sizeof(hostCacheEntry) + len + 1));
    if (e == nullptr) {
        logNoMemory(ns);
        return true;
    }
    std::memset(e, 0, sizeof(hostCacheEntry));
    std::memcpy(e->name, name, len);
    e->name[len] = '\0';
    e->inArena = inArenaEntry;
    if (!appendSlotEntry_(s, e)) {
        nsLogf(ns, LOG_ERR, "%s: %s() failed, %s.", fname, "realloc", std::strerror(errno));
        return true;
    }
    if (!insertCacheEntry(ns, e, line))
        logNoMemory(ns);
    return true;
}

} // namespace

void makeNameCacheFromZORHostFile(nsInstance& ns)
{
    static const char fname[] = "makeNameCacheFromZORHostFile";
    if (trace(ns))
        nsLogf(ns, LOG_DEBUG, "%s: Entering...", fname);
    if (ns.cacheDisable || ns.hostsDir == nullptr || ns.hostsPreloaded)
        return;
    hostsFile hf;
    if (!openHostsFile(ns, fname, hf))
        return;
    if (initializeHostCache(ns) != 0)
        return;
    char line[lineMax];
    std::vector<char*> tokens;
    // The line's address, copied into each entry that takes it: one template on
    // the stack serves every line.
    sockaddr_storage addr;
    addrinfo templ;
    char official[lineMax];
    char current[lineMax];
    preloadIndex index;
    bool appended = false;
    while (readTokens(hf, line, tokens)) {
        if (tokens.empty() || !rangesFit(ns, fname, hf, tokens))
            continue;
        std::memset(&addr, 0, sizeof addr);
        auto* sa = reinterpret_cast<sockaddr*>(&addr);
        if (sockaddr_pton(sa, tokens[0]) != 0) {
            if (trace(ns))
                nsLogf(ns, LOG_INFO, "%s: %s() failed.", fname, "sockaddr_pton");
            continue;
        }
        std::memset(&templ, 0, sizeof templ);
        templ.ai_family = sa->sa_family;
        templ.ai_addrlen = static_cast<socklen_t>(sockaddr_len(sa));
        templ.ai_addr = sa;
        official[0] = '\0';
        lineList shared;
        shared.templ = &templ;
        shared.official = official;
        for (size_t t = 1; t < tokens.size(); ++t) {
            // A name without '[' stands for itself: the range steps would only copy
            // it (when tracing they run, for the syntax check's message).
            const bool plain = std::strchr(tokens[t], '[') == nullptr && !trace(ns);
            current[0] = '\0';
            const int bound = plain ? 1 : hostRangeNameBound_(ns, tokens[t]);
            // Untraced, the syntax check says nothing and answers alike for one
            // text: a range's names are walked on its answer, taken once.
            const size_t room = plain ? 0 : std::strlen(tokens[t]) + 1;
            const int syntax = plain || trace(ns) ? -1 : checkRangeSyntax(ns, tokens[t]);
            for (int k = 0; k < bound; ++k) {
                const char* name = plain         ? tokens[t]
                                   : syntax < 0  ? nextAlphaNumericRange(ns, current, tokens[t])
                                   : syntax != 0 ? nextNameOfRange(current, tokens[t], room)
                                                 : textAsOnlyName(current, tokens[t], room);
                if (name == nullptr)
                    break;
                shared.nameIsOfficial = t == 1;
                if (t == 1) {
                    std::memcpy(official, name, std::strlen(name) + 1);  // both lineMax bytes
                    shared.node = nullptr;  // a new official name: a list of its own
                }
                if (!preloadName(ns, name, shared, &index))
                    return;
            }
        }
        appended = appended || shared.appended;
    }
    // Only entries that gathered addresses of several lines have an order to take.
    hWalk walk;
    for (hEnt* ent = appended ? h_firstEnt_(&ns.nameCache, &walk) : nullptr; ent != nullptr;
         ent = h_nextEnt_(&walk)) {
        auto* s = static_cast<nameCacheSlot*>(ent->hData);
        for (int32_t i = 0; s != nullptr && i < s->count; ++i) {
            hostCacheEntry* e = s->entries[i];
            // One address has no order to take (a shared list always has one).
            if (e == nullptr || !e->permanent || e->list == nullptr || e->list->ai_next == nullptr)
                continue;
            if (!ownList(ns, e))
                continue;
            sortAddrinfoByMaskText_(&e->list, ns.maskText);
            sortAddrinfoByFamily_(&e->list, ns.familyPref);
        }
    }
    ns.hostsPreloaded = 1;
}

} // namespace nsi

// --- the base library's public calls on the default instance ----------------------

int checkRangeSyntax(const char* expr) { return nsi::checkRangeSyntax(nsDefaultInstance(), expr); }
int chkRangeField(char* value) { return nsi::chkRangeField(nsDefaultInstance(), value); }
int isInHostRange_(const char* name, const char* expr) { return nsi::isInHostRange_(nsDefaultInstance(), name, expr); }
char* nextAlphaNumericRange(char* buf, const char* expr)
{
    return nsi::nextAlphaNumericRange(nsDefaultInstance(), buf, expr);
}
char* nextToken_(const char** cursor, const char* separators)
{
    return nsi::nextToken_(nsDefaultInstance(), cursor, separators);
}

int hostRangeNameBound_(const char* expr, int* valuesFit)
{
    return nsi::hostRangeNameBound_(nsDefaultInstance(), expr, valuesFit);
}

int nsi::hostRangeNameBound_(nsInstance& ns, const char* expr, int* valuesFit)
{
    bool fit = true;
    const uint64_t count = rangeNameCount(ns, expr, valuesFit != nullptr ? &fit : nullptr);
    if (valuesFit != nullptr)
        *valuesFit = fit ? 1 : 0;
    return count >= INT_MAX ? INT_MAX : static_cast<int>(count);
}

int appendBounded_(char* buf, int size, const char* text)
{
    if (buf == nullptr || text == nullptr || size < 1)
        return -1;
    size_t len = strnlen(buf, static_cast<size_t>(size));
    if (len >= static_cast<size_t>(size))
        return -1;
    size_t room = static_cast<size_t>(size) - 1 - len;
    size_t n = std::strlen(text);
    if (n > room) {
        std::memcpy(buf + len, text, room);
        buf[size - 1] = '\0';
        return -1;
    }
    std::memcpy(buf + len, text, n + 1);
    return 0;
}
