// The process environment as the library sets it: putEnv keeps every text it hands
// to the environment and frees a name's earlier text when the name is set again.
// Used by the configuration start-up, the QEV client and the process layer.
#pragma once
#include <cstdint>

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

// A command's run of requests (a host loop: one request per host) reads the
// environment settings of each request once. While an envRun is open on the
// calling thread, runEnv_(name) answers a name from what the run's first read
// of it found (getenv's own pointer, so a putenv text changed in place shows);
// outside a run it is getenv. Every putEnv and putEnvCopy_, on any thread, ends
// what the open runs have read; a run is open only around loops that set the
// environment through those two alone. Runs nest; the outermost one's end
// drops the memo.
class envRun {
public:
    envRun();
    ~envRun();
    envRun(const envRun&) = delete;
    envRun& operator=(const envRun&) = delete;
};
// `name` stays as it is while the run is open (callers pass literals).
const char* runEnv_(const char* name);
// The calling thread's open run (its outermost), 0 outside one; every run gets a
// number of its own. Memos of other values no host loop changes between its
// requests (the process's effective user) are kept per run by it.
uint64_t envRunId_();

inline constexpr int displayTextSize = 1024;
// For a "DISPLAY=..." entry whose value (after a leading "unix" or "localhost")
// begins with ':', "DISPLAY=<local official host name><rest>" in a static buffer
// (valid until the next call); otherwise, or when the local name is not known,
// the entry itself.
const char* fixDisplay_(const char* entry);
