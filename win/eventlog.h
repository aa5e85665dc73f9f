// Event-log stand-in: an event source handle and reports of events under it. Each
// report appends one line (time, source, type, identifier, text) to the file
// eventlog/Application.log under the state root (format in docs/winstate.md).
// The system layer's event-log writer uses it; the C library's syslog is never called.
#pragma once
#include "win/types.h"

namespace win {

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// Registers `sourceName` on the local computer (`serverName` null, empty or ".";
// another computer gives ERROR_NOT_SUPPORTED). Returns a handle for ReportEventA,
// or null with the last error set. Sources need no registry entries.
HANDLE RegisterEventSourceA(LPCSTR serverName, LPCSTR sourceName);

// Appends one event under the source of `eventLog`: its type, identifier and the
// `numStrings` insertion strings joined by single blanks. The category, the user
// identifier and the binary data are accepted and not recorded. Returns TRUE_, or
// FALSE_ with the last error set.
BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid,
                  WORD numStrings, DWORD dataSize, LPCSTR* strings, void* rawData);

// Releases a handle from RegisterEventSourceA.
BOOL DeregisterEventSource(HANDLE eventLog);

} // namespace win
