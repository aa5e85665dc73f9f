// Address-range patterns: validation, matching and the families a list names.
// Lists and fields are walked with cursors over the texts (no tokeniser state), and
// every number is read with a bound, so a value beyond the int range never wraps.
#include "naming/addrrange.h"

#include <sys/socket.h>

#include <strings.h>

#include <climits>
#include <cstring>
#include <string_view>

#include "base/log/syslog.h"

namespace {

// These values equal kindOf's results 1 and 2, and the callers pass those results on as the kind
// of a field, so the two sets must stay in step.
constexpr int kindDecimal = 1;
constexpr int kindHex = 2;
// Lower case, because isMappedIPv4Pattern_ lowers its text before a case-sensitive comparison.
constexpr const char mappedPrefix[] = "::ffff:";
constexpr size_t mappedPrefixLen = sizeof mappedPrefix - 1;

// Other white space, such as a newline, does not separate patterns and becomes part of one.
bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The next blank-separated pattern of a list, cut to the working-copy size.
bool nextPattern(const char** cursor, char* out)
{
    const char* p = *cursor;
    while (isBlank(*p))
        ++p;
    if (*p == '\0') {
        *cursor = p;
        return false;
    }
    const char* start = p;
    while (*p != '\0' && !isBlank(*p))
        ++p;
    // Only the copy is shortened. The cursor already stands behind the whole word, so the cut-off
    // tail is not taken for another pattern. `out` must hold addrRangeTextMax bytes.
    size_t n = static_cast<size_t>(p - start);
    if (n > static_cast<size_t>(addrRangeTextMax - 1))
        n = addrRangeTextMax - 1;
    std::memcpy(out, start, n);
    out[n] = '\0';
    *cursor = p;
    return true;
}

// Fields of a text split at every separator; empty fields are kept (they read as 0).
// An empty text has no fields.
class FieldCursor {
public:
    FieldCursor(std::string_view text, char sep) : rest_(text), sep_(sep), done_(text.empty()) {}
    bool next(std::string_view* field)
    {
        if (done_)
            return false;
        // "1..3" gives "1", "" and "3". After "1." the rest is empty but done_ is still false, so
        // one last empty field follows. The views point into the caller's text, which must outlive
        // them.
        size_t at = rest_.find(sep_);
        if (at == std::string_view::npos) {
            *field = rest_;
            done_ = true;
        } else {
            *field = rest_.substr(0, at);
            rest_.remove_prefix(at + 1);
        }
        return true;
    }
    // Uses the cursor up: next() yields nothing afterwards, so it is called on temporaries.
    int count()
    {
        int n = 0;
        std::string_view f;
        while (next(&f))
            ++n;
        return n;
    }

private:
    std::string_view rest_;
    char sep_;
    bool done_;
};

int digitValue(char c, int base)
{
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    // Letters are turned into values first and then held against the base, so 'a' is 10 in hex and
    // -1 in decimal.
    return v >= 0 && v < base ? v : -1;
}

// A non-empty text of digits of `base` whose value is at most `max` (never above
// INT_MAX); false for anything else.
bool readNumber(std::string_view text, int base, int64_t max, int64_t* value)
{
    if (text.empty())
        return false;
    int64_t v = 0;
    for (char c : text) {
        int d = digitValue(c, base);
        if (d < 0)
            return false;
        // The bound is tested after each digit, so v cannot grow past 64 bits however long the
        // text is. With a maximum of 255, "256" passes through 2 and 25 and fails at 256; "007" is
        // accepted as 7.
        v = v * base + d;
        if (v > max)
            return false;
    }
    *value = v;
    return true;
}

int baseOf(int kind)
{
    return kind == kindDecimal ? 10 : kind == kindHex ? 16 : 0;
}

bool validField(std::string_view field, int kind)
{
    int base = baseOf(kind);
    if (base == 0)
        return false;
    const int64_t max = kind == kindDecimal ? 255 : 0xffff;
    size_t dash = field.find('-');
    // Without a dash, substr takes the whole field, so `low` holds the single value.
    std::string_view low = field.substr(0, dash);
    std::string_view high = dash == std::string_view::npos ? std::string_view{} : field.substr(dash + 1);
    // The defaults are the open ends of a range. In decimal, "10-" is 10 to 255, "-20" is 0 to 20
    // and "20-10" is refused by the final comparison. A second dash, as in "1-2-3", ends up in
    // `high` and fails as a digit.
    int64_t lo = 0;
    int64_t hi = max;
    if (!low.empty() && low != "*" && !readNumber(low, base, max, &lo))
        return false;
    if (dash == std::string_view::npos)
        hi = lo;
    if (!high.empty() && high != "*" && !readNumber(high, base, max, &hi))
        return false;
    // A lone "*" was skipped as a number, which left both bounds 0; this widens it to the full
    // range.
    if (dash == std::string_view::npos && low == "*")
        hi = max;
    return hi >= lo;
}

bool compareValues(std::string_view pat, std::string_view addr, int kind)
{
    int base = baseOf(kind);
    if (base == 0)
        return false;
    // An empty address field counts as 0. Numbers are bounded by INT_MAX instead of the kind's
    // largest value, so this comparison does not replace validation.
    int64_t value = 0;
    if (!addr.empty() && !readNumber(addr, base, INT_MAX, &value))
        return false;
    int64_t lo = 0;
    int64_t hi = 0;
    size_t dash = pat.find('-');
    if (dash == std::string_view::npos) {
        if (pat == "*") {
            hi = INT_MAX;
        } else if (!pat.empty()) {
            if (!readNumber(pat, base, INT_MAX, &lo))
                return false;
            hi = lo;
        }
    } else {
        std::string_view low = pat.substr(0, dash);
        std::string_view high = pat.substr(dash + 1);
        if (!low.empty() && low != "*" && !readNumber(low, base, INT_MAX, &lo))
            return false;
        // An open upper end accepts any larger value: "10-" takes 200. A reversed range such as
        // "20-10" is not reported here; it just matches nothing.
        hi = INT_MAX;
        if (!high.empty() && high != "*" && !readNumber(high, base, INT_MAX, &hi))
            return false;
    }
    return lo <= value && value <= hi;
}

bool hasTwoGaps(const char* text)
{
    const char* first = std::strstr(text, "::");
    // The second search starts one character on, so ":::" also counts as two gaps.
    return first != nullptr && std::strstr(first + 1, "::") != nullptr;
}

// The kind a plain field takes when it is matched against an address of `addrKind`.
int plainKind(const char* field, int addrKind)
{
    // "ff" and "300" are valid only as hex, the latter because it exceeds 255, so they can match
    // IPv6 alone. "10" is valid both ways and follows the address. A field valid in neither also
    // takes the address's kind and then fails the comparison.
    if (validateAddrField_(field, kindHex) && !validateAddrField_(field, kindDecimal))
        return kindHex;
    return addrKind;
}

// Decides the kind of a working copy (mapped patterns lose their prefix in place of
// being copied) and where its fields start: 1 IPv4 or mapped, 2 IPv6, 3 plain field.
int kindOf(char* text, const char** fields)
{
    *fields = text;
    // Tested first because a mapped pattern holds both colons and dots. The test also lowers the
    // text in place, so `text` must be a writable copy; the fields then start behind the prefix.
    if (isMappedIPv4Pattern_(text)) {
        *fields = text + mappedPrefixLen;
        return 1;
    }
    if (isIPv4Pattern_(text))
        return 1;
    if (isIPv6Pattern_(text))
        return 2;
    return 3;
}

// 1 when every field of a pattern is valid for its kind and the count is within the
// kind's limit; else 0 after logging why (two "::" give 0 without a message).
int validatePattern(const char* original, char* work)
{
    static const char fname[] = "validateAddrRange";
    const char* fields = nullptr;
    int k = kindOf(work, &fields);
    // A plain field is checked as hex, the wider kind: any field valid in decimal is also valid in
    // hex.
    int kind = k == 3 ? kindHex : k;
    char sep = k == 2 ? ':' : '.';
    int limit = k == 1 ? 4 : k == 2 ? 8 : 1;
    // The second part stays empty unless there is a gap, and an empty part yields no fields.
    std::string_view parts[2] = {fields, {}};
    if (k == 2) {
        if (hasTwoGaps(fields))
            return 0;
        if (const char* gap = std::strstr(fields, "::")) {
            // A gap behind other fields stands for at least one field, which leaves room for 7; a
            // leading gap keeps the limit of 8.
            if (gap != fields)
                limit = 7;
            parts[0] = std::string_view(fields, static_cast<size_t>(gap - fields));
            parts[1] = std::string_view(gap + 2);
        }
    }
    int n = 0;
    for (std::string_view part : parts) {
        FieldCursor cur(part, sep);
        std::string_view f;
        while (cur.next(&f)) {
            // The count runs on across both parts, so "1:2::3" has three fields. Only the upper
            // limit is enforced, so a short pattern such as "10.1" is valid.
            if (++n > limit) {
                zr_syslog(LOG_ERR, "%s: too many fields in address range <%s>", fname, original);
                return 0;
            }
            if (!validField(f, kind)) {
                zr_syslog(LOG_ERR, "%s: invalid address range <%s>\n", fname, original);
                return 0;
            }
        }
    }
    return 1;
}

} // namespace

char* copyTruncated_(char* buf, const char* text, int size)
{
    if (buf == nullptr || size < 1)
        return buf;
    // A NULL text is copied as an empty one.
    size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n > static_cast<size_t>(size - 1))
        n = static_cast<size_t>(size - 1);
    if (n > 0)
        std::memcpy(buf, text, n);
    buf[n] = '\0';
    return buf;
}

int isMappedIPv4Pattern_(char* text)
{
    if (text == nullptr)
        return 0;
    // The whole text is lowered even when the answer turns out to be 0, which later steps on the
    // same copy then see.
    for (char* p = text; *p != '\0'; ++p)
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    // The dot is required because "::ffff:1" has the prefix too but is plain IPv6.
    return std::strncmp(text, mappedPrefix, mappedPrefixLen) == 0 && std::strchr(text, '.') != nullptr ? 1 : 0;
}

int isIPv4Pattern_(const char* text)
{
    if (text == nullptr || std::strchr(text, '.') == nullptr)
        return 0;
    // Ignores case, since this test may get a text that has not been lowered.
    return strncasecmp(text, mappedPrefix, mappedPrefixLen) == 0 ? 0 : 1;
}

int isIPv6Pattern_(const char* text)
{
    return text != nullptr && std::strchr(text, ':') != nullptr && std::strchr(text, '.') == nullptr ? 1 : 0;
}

const char* expandIPv6Pattern_(const char* text)
{
    // The result lives in this one buffer and is overwritten by the next call, so a caller that
    // needs it longer must copy it.
    static char out[addrRangeTextMax + 32];
    char work[addrRangeTextMax];
    copyTruncated_(work, text, sizeof work);
    const char* gap = std::strstr(work, "::");
    if (gap == nullptr)
        return copyTruncated_(out, work, sizeof out);
    std::string_view before(work, static_cast<size_t>(gap - work));
    std::string_view after(gap + 2);
    // "fe80::1" has one field on each side, so six zeros are put in: fe80:0:0:0:0:0:0:1. A lone
    // "::" gives eight. With eight or more fields present nothing is added and the gap just
    // becomes a colon.
    int missing = 8 - FieldCursor(before, ':').count() - FieldCursor(after, ':').count();
    out[0] = '\0';
    bool first = true;
    size_t used = 0;
    auto add = [&](std::string_view part) {
        size_t need = part.size() + (first ? 0 : 1);
        // Leaves room for the terminating NUL; a part that would not fit is dropped whole, along
        // with its separator.
        if (used + need >= sizeof out)
            return;
        if (!first)
            out[used++] = ':';
        std::memcpy(out + used, part.data(), part.size());
        used += part.size();
        out[used] = '\0';
        first = false;
    };
    if (!before.empty())
        add(before);
    for (int i = 0; i < missing; ++i)
        add("0");
    if (!after.empty())
        add(after);
    return out;
}

int validateAddrField_(const char* field, int kind)
{
    return field != nullptr && validField(field, kind) ? 1 : 0;
}

int compareAddrValues(const char* patField, const char* addrField, int kind)
{
    return patField != nullptr && addrField != nullptr && compareValues(patField, addrField, kind) ? 1 : 0;
}

int validateAddrRange(const char* list)
{
    if (list == nullptr)
        return 1;
    int result = 1;
    const char* cursor = list;
    char original[addrRangeTextMax];
    char work[addrRangeTextMax];
    while (nextPattern(&cursor, original)) {
        // kindOf alters the working copy, so the original is kept for the log messages. The loop
        // goes on after an invalid pattern, so later ones are checked as well.
        copyTruncated_(work, original, sizeof work);
        if (!validatePattern(original, work))
            result = 0;
    }
    return result;
}

int matchAddrRange_(const char* list, const char* addr)
{
    // A NULL list means no restriction and matches even without an address, while a list without
    // patterns matches nothing.
    if (list == nullptr)
        return 1;
    if (addr == nullptr || addr[0] == '\0')
        return 0;
    char addrWork[addrRangeTextMax];
    copyTruncated_(addrWork, addr, sizeof addrWork);
    const char* addrFields = nullptr;
    int addrKind = kindOf(addrWork, &addrFields);
    // A plain field is allowed as a pattern but not as an address.
    if (addrKind != 1 && addrKind != 2)
        return 0;
    char addrExpanded[addrRangeTextMax + 32];
    if (addrKind == 2) {
        if (hasTwoGaps(addrFields))
            return 0;
        // Copied out of the static buffer, because expanding a pattern in the loop below would
        // overwrite it.
        copyTruncated_(addrExpanded, expandIPv6Pattern_(addrFields), sizeof addrExpanded);
        addrFields = addrExpanded;
    }
    const char sep = addrKind == 2 ? ':' : '.';

    const char* cursor = list;
    char work[addrRangeTextMax];
    while (nextPattern(&cursor, work)) {
        const char* fields = nullptr;
        int k = kindOf(work, &fields);
        if (k == 3)
            k = plainKind(fields, addrKind);
        if (k != addrKind)
            continue;
        if (k == 2 && std::strstr(fields, "::") != nullptr) {
            if (hasTwoGaps(fields))
                continue;
            fields = expandIPv6Pattern_(fields);
        }
        FieldCursor pat(fields, sep);
        FieldCursor adr(addrFields, sep);
        std::string_view pf, af;
        bool all = true;
        while (all && pat.next(&pf) && adr.next(&af))
            all = compareValues(pf, af, addrKind);
        if (all)
            return 1;
    }
    return 0;
}

int addrRangeHasFamily_(const char* list, int family)
{
    if (list == nullptr || (family != AF_INET && family != AF_INET6))
        return 0;
    const char* cursor = list;
    char work[addrRangeTextMax];
    while (nextPattern(&cursor, work)) {
        const char* fields = nullptr;
        int k = kindOf(work, &fields);
        // A plain field counts for both families, as its kind is settled only against a concrete
        // address. The patterns are classified here, not validated.
        if (k == 3 || (k == 1 && family == AF_INET) || (k == 2 && family == AF_INET6))
            return 1;
    }
    return 0;
}
