// Size-unit conversions and the limit unit.
#include "base/util/units.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"

namespace {

// Converts sizes between units by stepping one factor of 1024 at a time, where a higher unit
// number means a larger unit. Integer steps towards larger units round through divideRounded or
// the same rule, and steps towards smaller ones watch for overflow. The limit unit is separate
// process-wide state: the first setting holds until it is reset, and -1 marks it as unset.
constexpr int64_t roundBelow = 1048576;   // values below this round when divided

int64_t divideRounded(int64_t value)
{
    // Adding half a step rounds to nearest: 1535 gives 1 and 1536 gives 2. From 1048576 on the
    // remainder is dropped, so 1050623 gives 1025.
    if (value < roundBelow)
        value += 512;
    return value / 1024;
}

int unitForLimits = -1;

} // namespace

int64_t convUnifiedUnit_(int64_t value, int from, int to)
{
    if (value == 0 || from == to)
        return value;
    if (from > to) {
        for (int i = from; i > to; --i) {
            if (__builtin_mul_overflow(value, int64_t{1024}, &value))
                return INT64_MAX;
        }
        return value;
    }
    // Each step rounds afresh, and a value from 1 to 511 becomes 0, after which further steps are
    // pointless.
    for (int i = from; i < to && value != 0; ++i)
        value = divideRounded(value);
    return value;
}

float convUnifiedUnitFloat_(float value, int from, int to)
{
    if (value == 0.0f || from == to)
        return value;
    if (from > to) {
        for (int i = from; i > to; --i) {
            value *= 1024.0f;
            // Overflow shows up as infinity in floating point and is replaced by the largest
            // finite value of the same sign.
            if (std::isinf(value))
                return value > 0 ? FLT_MAX : -FLT_MAX;
        }
        return value;
    }
    for (int i = from; i < to; ++i) {
        value /= 1024.0f;
        if (value <= 0.0f)
            return 0.0f;
    }
    return value;
}

int64_t convUnifiedUnit2Bytes(int64_t value, int steps, int64_t limit)
{
    // A value equal to the limit already stands for "no limit" and must not be multiplied.
    if (value == 0 || value == limit)
        return value;
    for (int i = 0; i < steps; ++i) {
        // With limit 2000, a value of 2 becomes 2048 in its first step and so yields 2000.
        if (__builtin_mul_overflow(value, int64_t{1024}, &value) || value >= limit) {
            if ((zrDebugClass & LC_TRACE) != 0)
                zr_syslog(LOG_DEBUG, "%s: actual value becomes too big, INFINITY will be used instead",
                          "convUnifiedUnit2Bytes");
            return limit;
        }
    }
    return value;
}

int64_t scaleDownSize_(int64_t value, int steps)
{
    if (value <= 0 || steps <= 0)
        return value;
    for (int i = 0; i < steps && value != 0; ++i)
        value = divideRounded(value);
    return value;
}

void scaleForDisplay_(int64_t value, int unit, int64_t* outValue, int* outUnit)
{
    while (value >= 1024 && unit < 7) {
        // Rounding can carry into the next unit: 1048575 in unit 0 becomes 1024 in unit 1, which
        // the loop turns into 1 in unit 2.
        if (value <= 1048575)
            value += 512;
        value /= 1024;
        ++unit;
    }
    if (outValue != nullptr)
        *outValue = value;
    if (outUnit != nullptr)
        *outUnit = unit;
}

void scaleForDisplayReal_(double value, int unit, double* outValue, int* outUnit)
{
    if (value >= 0) {
        while (value >= 1024 && unit < 7) {
            value /= 1024;
            ++unit;
        }
        // Cuts rather than rounds: 1995 in unit 0 is 1.948 in unit 1 and comes out as 1.9.
        value = std::trunc(value * 10) / 10;
    }
    if (outValue != nullptr)
        *outValue = value;
    if (outUnit != nullptr)
        *outUnit = unit;
}

void scaleForDisplayFloat_(float value, int unit, float* outValue, int* outUnit)
{
    while (value >= 1024 && unit < 7) {
        value /= 1024;
        ++unit;
    }
    if (outValue != nullptr)
        *outValue = value;
    if (outUnit != nullptr)
        *outUnit = unit;
}

int setUnitForLimits_(const char* text)
{
    // A rejected text also stores 0, so only the first call can report it.
    if (unitForLimits >= 0)
        return 0;
    if (text == nullptr || text[0] == '\0') {
        unitForLimits = 0;
        return 0;
    }
    static const char letters[] = "KMGTPEZ";
    char first = text[0];
    if (first >= 'a' && first <= 'z')
        first = static_cast<char>(first - 'a' + 'A');
    const char* hit = first != '\0' ? std::strchr(letters, first) : nullptr;
    // The third character is read only when the second is a B, so a one-letter text is not
    // overrun.
    bool tailOk = text[1] == '\0' || ((text[1] == 'B' || text[1] == 'b') && text[2] == '\0');
    if (hit == nullptr || !tailOk) {
        unitForLimits = 0;
        zrerrno = ZRE_BAD_ENV;
        return -1;
    }
    // The position in the letters gives the unit: M is at 1, hence unit 2.
    unitForLimits = static_cast<int>(hit - letters) + 1;
    return 0;
}

int getUnitForLimits_()
{
    return unitForLimits;
}

void resetUnitForLimits_()
{
    unitForLimits = -1;
}
