// Checks that a text is a number, range-checked conversions, and the integer-pair
// and range parsers of configuration values. Used by the configuration readers and
// the command-line option handling.
#pragma once
#include <cstdint>

// Each check is 1 when true, else 0; all but isDecimalNumber_ reject a null or
// empty text (isDecimalNumber_ rejects a null text and accepts the empty one).
int isDigitString_(const char* text);     // every character is a decimal digit
int isDecimalNumber_(const char* text);   // digits with at most one '.'
// The whole text is a base-10 32-bit integer without overflow and not below
// -2147483646.
int isInteger_(const char* text);
// Digits only, and the 64-bit value has no overflow and is neither of the two
// lowest 64-bit values.
int isInt64_(const char* text);
// The whole text is a double without overflow and within the float range.
int isReal_(const char* text);
// The 64-bit value of the text; 0 for a null or empty text, overflow, trailing
// characters or the two lowest 64-bit values.
int64_t atoi64Checked_(const char* text);
// The value when the text is an integer and low < value < high, else INT_MAX.
int getIntInRange_(const char* text, int high, int low);
// The leading integer of the text as atoi reads it (0 without one, or for a null
// text), clamped to the 32-bit range instead of overflowing.
int32_t atoiClamped_(const char* text);
// The value when the text is a real, below high and above low, else 2147483648.0.
float getFloatInRange_(const char* text, float high, float low);

// Takes the next field (nextField_) at `*cursor`, sets both outputs to INT_MAX and
// splits the field at its first ',' or '/' into two parts, either of which may be
// empty (not both); each present part must be an integer. 0 or -1.
int parseIntPair_(char** cursor, int* first, int* second);
// Splits `text` (at most 511 characters) at its first '-'; when both parts are
// integers that fit in 16 bits, stores them and returns 0; else -1.
int parseRange_(const char* text, int16_t* low, int16_t* high);
