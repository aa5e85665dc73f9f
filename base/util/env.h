// The process environment as the library sets it: putEnv keeps every text it hands
// to the environment and frees a name's earlier text when the name is set again.
// Used by the configuration start-up, the QEV client and the process layer.
#pragma once

inline constexpr int putEnvListSize = 1024;

// Sets `name` to `value` (null counts as the empty text; an empty value sets an
// empty variable). An empty or null name does nothing. 0 on success, -1 when out of
// memory, or the non-zero result of putenv. With 1024 other names already kept the
// variable is still set, but its text is not kept for later freeing.
int putEnv(const char* name, const char* value);
// 1 when the list kept by putEnv holds a text for `name` (tests).
int putEnvIsKept_(const char* name);
// Hands a heap copy of a "name=value" text to putenv and returns its result; a text
// without '=' is -1.
int putEnvCopy_(const char* text);

inline constexpr int displayTextSize = 1024;
// For a "DISPLAY=..." entry whose value (after a leading "unix" or "localhost")
// begins with ':', "DISPLAY=<local official host name><rest>" in a static buffer
// (valid until the next call); otherwise, or when the local name is not known,
// the entry itself.
const char* fixDisplay_(const char* entry);
