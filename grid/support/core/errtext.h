// Texts of the API error number and the API's name tables: pux_strerror and
// pux_perror over the 144 error texts, the names of resource limits, container
// states, host status, host close reasons, container failure reasons and the
// four-value state, and two text helpers the API and its support code share
// (the short-host-name comparison and the port of a host:port text).
#pragma once
#include <cstdint>

// Number of texts of pux_strerror (error numbers 0 .. 143).
inline constexpr int puxErrTextCount = 144;

// The text of `number` ("" for 0); "Unknown VAK error" outside 0 .. 143.
const char* pux_strerror(int number);

// Writes "<prefix>: " (only for a non-empty prefix), then the text of the calling
// thread's pux_errno and ".\n", or "Unknown PUX error <n>.\n", on standard
// error; returns the result of the last write.
int pux_perror(const char* prefix);

// "PUX_RLIMIT_CPU" .. "PUX_RLIMIT_AS" for 0 .. 7, else "unknown limit".
const char* pux_strrlimit(int index);
// The index of a resource-limit name (exact, case counts); -1 for none or null.
int pux_rlimitindex(const char* name);

// "NULL" .. "ZOMBIE" for 0 .. 6, else "unknown state".
const char* pux_strcontainerstate(int state);
// "OK" .. "INACTIVE" for 0 .. 4, else "UNKNOWN".
const char* pux_strhoststatus(int status);
// The texts of the close reasons set in `mask`, joined by "; " in the table's
// order, or "None". Valid until the next call in any thread (one static buffer).
const char* pux_strclosereasons(uint32_t mask);
// The failure reason's text for 0 .. 21, else "UNKNOWN REASON".
const char* pux_strfailreason(int reason);
// "NULL", "IDLE", "RESTORING", "CLEANUP" for 0 .. 3, else "unknown state".
const char* pux_strstate4(int state);

// 1 when the two names denote one host up to a domain suffix: both non-empty,
// equal without regard to case over the shorter length, and each name ends or
// has a '.' there. Else 0.
int equalShortHostName(const char* a, const char* b);

// The port of "host:port": the decimal number after the first ':' (0 when there
// are no digits), else `fallback`; kind 0 gives it, kind 1 gives it plus 3, any
// other kind -1.
int portFromAddress(const char* address, int kind, int fallback);
