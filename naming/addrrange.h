// Address-range patterns: blank-separated lists of IPv4 and IPv6 address patterns
// whose fields are values, low-high ranges or '*'. Validates a list, tells whether
// an address matches one of its patterns and which address families it names. The
// older host-entry layer's network filters rank host addresses with them.
#pragma once

inline constexpr int addrRangeTextMax = 2048;  // working copy of a pattern or an address

// 1 when every pattern of the list is well formed (also for a null list), else 0;
// each bad pattern is logged at level 3 ("too many fields" or "invalid address range").
int validateAddrRange(const char* list);
// 1 when `addr` (numeric text, IPv4, IPv6 or ::ffff:IPv4) matches a pattern of the
// list; 1 for a null list; 0 for an empty list, a null or empty address, an address
// of another form, or no match. Malformed patterns match nothing.
int matchAddrRange_(const char* list, const char* addr);
// 1 when the list holds a pattern usable for `family` (AF_INET: an IPv4, mapped or
// plain pattern; AF_INET6: an IPv6 or plain pattern); 0 otherwise, also for a null
// or empty list and other families.
int addrRangeHasFamily_(const char* list, int family);

// 1 when the value of `addrField` (kind 1 decimal, 2 hexadecimal) lies in the range
// of `patField` ("*", "v", "lo-hi", either side '*' or empty); 0 otherwise, also for a
// text that is not a number of the kind or lies beyond the int range.
int compareAddrValues(const char* patField, const char* addrField, int kind);
// 1 when `field` is well formed for kind 1 (decimal, at most 255) or kind 2
// (hexadecimal, at most ffff), with the high side not below the low side.
int validateAddrField_(const char* field, int kind);
// `text` with its "::" replaced by the "0" fields missing to make eight fields, in
// one static buffer (valid until the next call); the text itself when it has no "::".
const char* expandIPv6Pattern_(const char* text);
// Pattern kinds. isMappedIPv4Pattern_ lower-cases `text` in place.
int isIPv4Pattern_(const char* text);
int isIPv6Pattern_(const char* text);
int isMappedIPv4Pattern_(char* text);
// Copies at most size - 1 characters of `text` and a terminator; returns `buf`.
char* copyTruncated_(char* buf, const char* text, int size);
