// Size units (0 none/bytes, 1 K, 2 M, 3 G, 4 T, 5 P, 6 E, 7 Z; a factor of 1024 per
// step): conversions between units, scaling for display, and the process-wide unit
// in which resource limits are given (ZOR_UNIT_FOR_LIMITS). Used by the limit code
// of the process and job layers and by the resource displays.
#pragma once
#include <cstdint>

// `value` in unit `from` expressed in unit `to`. Towards a smaller unit a product
// beyond the 64-bit range gives INT64_MAX; towards a larger one each step rounds
// (adds 512 while the value is below 1048576) and stops early at 0.
int64_t convUnifiedUnit_(int64_t value, int from, int to);
// The same on a float: products are capped at FLT_MAX, a quotient of 0 or below
// gives 0.
float convUnifiedUnitFloat_(float value, int from, int to);
// `value` multiplied by 1024 per step; a product that reaches `limit` gives `limit`.
// A value of 0 or equal to the limit is returned unchanged.
int64_t convUnifiedUnit2Bytes(int64_t value, int steps, int64_t limit);
// A positive `value` divided by 1024 per step (rounding below 1048576); steps of
// -1 or 0 change nothing.
int64_t scaleDownSize_(int64_t value, int steps);
// Moves `value` in `unit` up one unit at a time while it is at least 1024 and the
// unit is below 7 (rounding while the value is at most 1048575).
void scaleForDisplay_(int64_t value, int unit, int64_t* outValue, int* outUnit);
// The same in floating point for a non-negative value, truncated to one decimal; a
// negative value is passed through.
void scaleForDisplayReal_(double value, int unit, double* outValue, int* outUnit);
// The same on a float, without rounding.
void scaleForDisplayFloat_(float value, int unit, float* outValue, int* outUnit);

// Sets the limit unit on its first call: null or empty gives 0; "K", "M", "G", "T",
// "P", "E", "Z" (any case, optionally followed by 'B' or 'b') give 1 to 7. Any other
// text sets 0 and returns -1 with zrerrno ZRE_BAD_ENV. Later calls return 0 and
// change nothing.
int setUnitForLimits_(const char* text);
// The limit unit: -1 until set, then 0 to 7.
int getUnitForLimits_();
// Forgets the limit unit (tests).
void resetUnitForLimits_();
