// Environment list and DISPLAY rewriting.
#include "base/util/env.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/util/strutil.h"
#include "naming/ns.h"

namespace {

std::mutex envLock;
char** envList = nullptr;   // putEnvListSize slots of texts handed to putenv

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
    return rc;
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
