// Number checks and parsers.
#include "base/util/numutil.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/util/strutil.h"

namespace {

// Lowest accepted 32-bit value: the two lowest values of the type are refused.
constexpr long long integerLow = -2147483646LL;
constexpr long long integerHigh = 2147483647LL;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// strtoll over the whole text; false on overflow or trailing characters.
bool wholeInt64(const char* text, long long* value)
{
    // strtoll sets errno on overflow but never clears it, so an ERANGE left by an earlier call
    // would refuse a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // end == text means that no digits were read. "12x" fails on the trailing character, while "
    // 12" and "+12" pass because strtoll takes leading blanks and a sign.
    if (errno == ERANGE || end == text || *end != '\0')
        return false;
    *value = v;
    return true;
}

// strtod over the whole text; false on overflow or trailing characters.
bool wholeDouble(const char* text, double* value)
{
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (errno == ERANGE || end == text || *end != '\0')
        return false;
    *value = v;
    return true;
}

} // namespace

int isDigitString_(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    for (; *text != '\0'; ++text) {
        if (!isDigit(*text))
            return 0;
    }
    return 1;
}

// No digit is required, so "." passes like "5." and ".5"; "1.2.3" fails at its second dot, and a
// sign is refused.
int isDecimalNumber_(const char* text)
{
    if (text == nullptr)
        return 0;
    int dots = 0;
    for (; *text != '\0'; ++text) {
        if (*text == '.') {
            if (++dots > 1)
                return 0;
        } else if (!isDigit(*text)) {
            return 0;
        }
    }
    return 1;
}

int isInteger_(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    long long v = 0;
    if (!wholeInt64(text, &v))
        return 0;
    return v >= integerLow && v <= integerHigh ? 1 : 0;
}

int isInt64_(const char* text)
{
    // The digit test comes first, so signs and leading blanks, which isInteger_ accepts, are
    // refused here.
    if (!isDigitString_(text))
        return 0;
    long long v = 0;
    if (!wholeInt64(text, &v))
        return 0;
    return v != LLONG_MIN && v != LLONG_MIN + 1 ? 1 : 0;
}

int isReal_(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    double v = 0;
    if (!wholeDouble(text, &v))
        return 0;
    // strtod reads "inf" and "nan" without an error, so they are refused here. The float limits
    // keep the narrowing in getFloatInRange_ within range.
    return std::isfinite(v) && v >= -FLT_MAX && v <= FLT_MAX ? 1 : 0;
}

int64_t atoi64Checked_(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    long long v = 0;
    if (!wholeInt64(text, &v) || v == LLONG_MIN || v == LLONG_MIN + 1)
        return 0;
    return v;
}

int getIntInRange_(const char* text, int high, int low)
{
    if (!isInteger_(text))
        return INT_MAX;
    int v = static_cast<int>(std::strtol(text, nullptr, 10));
    // Both bounds are exclusive and the upper one is passed first: with high 10 and low 0, "9"
    // gives 9 and "10" gives INT_MAX.
    return v > low && v < high ? v : INT_MAX;
}

int32_t atoiClamped_(const char* text)
{
    if (text == nullptr)
        return 0;
    const long v = std::strtol(text, nullptr, 10);
    // strtol stops at the limits of long when the text overflows, so the clamp still picks the
    // right end: "99999999999" gives 2147483647.
    return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

float getFloatInRange_(const char* text, float high, float low)
{
    if (!isReal_(text))
        return 2147483648.0f;
    float v = static_cast<float>(std::strtod(text, nullptr));
    return v < high && v > low ? v : 2147483648.0f;
}

// "8,20" gives 8 and 20, "8" leaves the second output at INT_MAX, and ",20" leaves the first
// there; "," alone fails. INT_MAX therefore stands for a part that was not given.
int parseIntPair_(char** cursor, int* first, int* second)
{
    if (first == nullptr || second == nullptr)
        return -1;
    *first = INT_MAX;
    *second = INT_MAX;
    char* field = nextField_(cursor);
    if (field == nullptr)
        return -1;
    char* sep = std::strpbrk(field, ",/");
    char* tail = nullptr;
    if (sep != nullptr) {
        *sep = '\0';
        // Only the first separator splits, so "1,2/3" leaves "2/3" as the second part, which
        // isInteger_ refuses.
        tail = sep + 1;
    }
    bool haveFirst = field[0] != '\0';
    bool haveSecond = tail != nullptr && tail[0] != '\0';
    if (!haveFirst && !haveSecond)
        return -1;
    // Both parts are checked before either is stored, so a bad second part leaves both outputs at
    // INT_MAX.
    if ((haveFirst && !isInteger_(field)) || (haveSecond && !isInteger_(tail)))
        return -1;
    if (haveFirst)
        *first = static_cast<int>(std::strtol(field, nullptr, 10));
    if (haveSecond)
        *second = static_cast<int>(std::strtol(tail, nullptr, 10));
    return 0;
}

int parseRange_(const char* text, int16_t* low, int16_t* high)
{
    if (text == nullptr || low == nullptr || high == nullptr)
        return -1;
    // The split writes a terminator over the dash, so it works on a copy and the caller's text
    // stays unchanged.
    char buf[512];
    if (copyBounded_(buf, text, sizeof buf) != 0)
        return -1;
    // "5-10" gives 5 and 10. The first dash is taken as the separator, so "-5-10" has an empty low
    // part and fails, while "5--3" gives 5 and -3.
    char* dash = std::strchr(buf, '-');
    if (dash == nullptr)
        return -1;
    *dash = '\0';
    const char* tail = dash + 1;
    if (!isInteger_(buf) || !isInteger_(tail))
        return -1;
    long lo = std::strtol(buf, nullptr, 10);
    long hi = std::strtol(tail, nullptr, 10);
    // A value that a 16-bit field cannot hold would be stored as a different number.
    if (lo < INT16_MIN || lo > INT16_MAX || hi < INT16_MIN || hi > INT16_MAX)
        return -1;
    *low = static_cast<int16_t>(lo);
    *high = static_cast<int16_t>(hi);
    return 0;
}
