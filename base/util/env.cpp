// Environment list and DISPLAY rewriting.
#include "base/util/env.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/util/strutil.h"
#include "naming/ns.h"

namespace {

std::mutex envLock;
char** envList = nullptr;   // putEnvListSize slots of texts handed to putenv

// Bumped by every change made through putEnv and putEnvCopy_: a run's memo read
// under another count is read again.
std::atomic<uint64_t> envChanges{1};

// The names a run has read and getenv's answers (null: unset). A run that reads
// more names than there are slots reads the others each time.
constexpr int runEnvSlots = 32;
std::atomic<uint64_t> runsOpened{0};
struct runEnvMemo {
    int depth = 0;
    uint64_t id = 0;
    uint64_t changes = 0;
    int used = 0;
    int next = 0;  // the slot after the last one asked: a loop asks in the same order each time
    const char* names[runEnvSlots];
    const char* values[runEnvSlots];
};
thread_local runEnvMemo runEnvMemo_;

// True when `text` is "name=..." for exactly this name.
bool isEntryOf(const char* text, const char* name, size_t nameLen)
{
    return std::strncmp(text, name, nameLen) == 0 && text[nameLen] == '=';
}

} // namespace

int putEnv(const char* name, const char* value)
{
    if (name == nullptr || name[0] == '\0')
        return 0;
    if (value == nullptr)
        value = "";
    std::lock_guard<std::mutex> guard(envLock);
    if (envList == nullptr) {
        envList = static_cast<char**>(std::calloc(putEnvListSize, sizeof(char*)));
        if (envList == nullptr)
            return -1;
    }
    size_t nameLen = std::strlen(name);
    size_t valueLen = std::strlen(value);
    char* text = static_cast<char*>(std::malloc(nameLen + valueLen + 2));
    if (text == nullptr)
        return -1;
    std::memcpy(text, name, nameLen);
    text[nameLen] = '=';
    std::memcpy(text + nameLen + 1, value, valueLen + 1);
    int rc = ::putenv(text);
    if (rc != 0) {
        std::free(text);
        return rc;
    }
    envChanges.fetch_add(1, std::memory_order_relaxed);
    // The environment now points at the new text; the earlier one of the name can go.
    for (int i = 0; i < putEnvListSize; ++i) {
        if (envList[i] == nullptr || isEntryOf(envList[i], name, nameLen)) {
            std::free(envList[i]);
            envList[i] = text;
            break;
        }
    }
    return 0;
}

int putEnvIsKept_(const char* name)
{
    if (name == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(envLock);
    if (envList == nullptr)
        return 0;
    size_t nameLen = std::strlen(name);
    for (int i = 0; i < putEnvListSize; ++i) {
        if (envList[i] != nullptr && isEntryOf(envList[i], name, nameLen))
            return 1;
    }
    return 0;
}

int putEnvCopy_(const char* text)
{
    if (text == nullptr || std::strchr(text, '=') == nullptr || text[0] == '=')
        return -1;
    // The copy belongs to the environment from here on.
    char* copy = putstr_(text);
    if (copy == nullptr)
        return -1;
    int rc = ::putenv(copy);
    if (rc != 0)
        std::free(copy);
    else
        envChanges.fetch_add(1, std::memory_order_relaxed);
    return rc;
}

envRun::envRun()
{
    runEnvMemo& memo = runEnvMemo_;
    if (memo.depth++ == 0) {
        memo.used = 0;
        memo.id = runsOpened.fetch_add(1, std::memory_order_relaxed) + 1;
    }
}

envRun::~envRun()
{
    runEnvMemo& memo = runEnvMemo_;
    if (--memo.depth == 0) {
        memo.used = 0;
        memo.id = 0;
    }
}

uint64_t envRunId_()
{
    return runEnvMemo_.id;
}

const char* runEnv_(const char* name)
{
    runEnvMemo& memo = runEnvMemo_;
    if (memo.depth == 0 || name == nullptr)
        return name != nullptr ? std::getenv(name) : nullptr;
    const uint64_t changes = envChanges.load(std::memory_order_relaxed);
    if (memo.changes != changes) {
        memo.changes = changes;
        memo.used = 0;
    }
    // Callers name their settings with literals: the same pointer is found first,
    // and most often in the slot after the last one asked.
    if (memo.next < memo.used && memo.names[memo.next] == name)
        return memo.values[memo.next++];
    for (int i = 0; i < memo.used; ++i) {
        if (memo.names[i] == name) {
            memo.next = i + 1;
            return memo.values[i];
        }
    }
    for (int i = 0; i < memo.used; ++i) {
        if (std::strcmp(memo.names[i], name) == 0) {
            memo.next = i + 1;
            return memo.values[i];
        }
    }
    const char* value = std::getenv(name);
    if (memo.used < runEnvSlots) {
        memo.names[memo.used] = name;
        memo.values[memo.used] = value;
        ++memo.used;
        memo.next = memo.used;
    }
    return value;
}

const char* fixDisplay_(const char* entry)
{
    static char displayBuf[displayTextSize];
    static const char name[] = "DISPLAY=";
    if (entry == nullptr || std::strncmp(entry, name, sizeof name - 1) != 0)
        return entry;
    const char* rest = entry + sizeof name - 1;
    if (std::strncmp(rest, "unix:", 5) == 0)
        rest += 4;
    else if (std::strncmp(rest, "localhost:", 10) == 0)
        rest += 9;
    if (*rest != ':')
        return entry;
    const char* host = zr_getmyhostname2();
    if (host == nullptr)
        return entry;
    if (formatBounded_(displayBuf, sizeof displayBuf, "%s=%s%s", "DISPLAY", host, rest) != 0)
        return entry;
    return displayBuf;
}
