// Bracket option and server-authentication setting parsers.
#include "base/util/bracketopt.h"

#include <cstring>
#include <strings.h>

namespace {

// Reads two kinds of setting text by scanning forward, without changing the text or allocating.
// getBracketOption_ walks key=value items from the first '[' until the wanted key or the last
// item; parseServerAuth_ recognises two fixed words, else remembers a leading default and walks
// key{name} entries until one fits the peer. In both, a key in the text matches when the wanted
// string begins with it, so a short key placed early can win over a longer one behind it.
void emptyBuf(char* buf, int size)
{
    if (buf != nullptr && size > 0)
        buf[0] = '\0';
}

// True when some allowed name begins with the key [key, key + len).
bool keyAllowed(const bracketOptKeys* allowed, const char* key, size_t len)
{
    if (allowed->names == nullptr)
        return false;
    for (const char* const* n = allowed->names; *n != nullptr; ++n) {
        if (std::strncmp(*n, key, len) == 0)
            return true;
    }
    return false;
}

} // namespace

int getBracketOption_(const char* text, const bracketOptKeys* allowed, const char* keyName, char* buf,
                      int size)
{
    if (text == nullptr) {
        emptyBuf(buf, size);
        return 0;
    }
    if (keyName != nullptr && (buf == nullptr || size <= 0))
        return -1;
    if (allowed != nullptr) {
        const char* prefix = allowed->prefix != nullptr ? allowed->prefix : "";
        size_t plen = std::strlen(prefix);
        if (std::strlen(text) <= plen || strncasecmp(text, prefix, plen) != 0 || text[plen] != '[')
            return -1;
    }
    const char* p = std::strchr(text, '[');
    if (p == nullptr)
        return -1;
    ++p;
    // An empty key ends the loop and gives -1; let through, its zero-length strncmp would match
    // every key name.
    while (*p != '=') {
        const char* eq = std::strchr(p, '=');
        if (eq == nullptr)
            return -1;
        size_t keyLen = static_cast<size_t>(eq - p);
        const char* value = eq + 1;
        // In X[cert=a,key=b] with keyName key, cert fails here, p moves past the comma, and key
        // yields b. A match returns at once, so later items are not checked.
        if (keyName != nullptr && std::strncmp(keyName, p, keyLen) == 0) {
            const char* end = std::strchr(value, ',');
            if (end == nullptr)
                end = std::strchr(value, ']');
            if (end == nullptr)
                return -1;
            size_t valueLen = static_cast<size_t>(end - value);
            // An equal length fails too, because the terminator needs a byte.
            if (valueLen >= static_cast<size_t>(size))
                return -1;
            std::memcpy(buf, value, valueLen);
            buf[valueLen] = '\0';
            return 0;
        }
        if (allowed != nullptr && !keyAllowed(allowed, p, keyLen))
            return -1;
        const char* comma = std::strchr(value, ',');
        if (comma == nullptr) {
            if (std::strchr(value, ']') == nullptr)
                return -1;
            emptyBuf(buf, size);
            return 0;
        }
        p = comma + 1;
    }
    return -1;
}

int parseServerAuth_(const char* setting, const char* peer, serverAuth* result)
{
    if (setting == nullptr)
        return -1;
    // Only the name is reset here; mode is written on success alone, so read it only after a
    // return of 0.
    if (result != nullptr)
        result->name[0] = '\0';
    if (strcasecmp(setting, "NONE") == 0 || strcasecmp(setting, "HOST") == 0) {
        if (result != nullptr)
            result->mode = strcasecmp(setting, "NONE") == 0 ? 0 : 1;
        return 0;
    }

    const char* p = setting;
    const char* dflt = nullptr;
    size_t dfltLen = 0;
    if (*p == '{') {
        const char* close = std::strchr(p + 1, '}');
        if (close == nullptr)
            return -1;
        dfltLen = static_cast<size_t>(close - (p + 1));
        // The default may be empty, while the name of a matching entry needs at least one
        // character.
        if (dfltLen > serverAuthNameSize - 1)
            return -1;
        dflt = p + 1;
        p = close + 1;
    }
    for (;;) {
        const char* open = std::strchr(p, '{');
        if (open == nullptr)
            break;
        size_t keyLen = static_cast<size_t>(open - p);
        if (keyLen == 0)
            return -1;
        const char* close = std::strchr(open + 1, '}');
        // For {d}srv{CN1} and peer srv42, keyLen is 3 and srv matches, giving CN1; peer db matches
        // no entry and gets d.
        if (peer != nullptr && std::strncmp(peer, p, keyLen) == 0) {
            if (close == nullptr)
                return -1;
            size_t nameLen = static_cast<size_t>(close - (open + 1));
            if (nameLen < 1 || nameLen > serverAuthNameSize - 1)
                return -1;
            if (result != nullptr) {
                std::memcpy(result->name, open + 1, nameLen);
                result->name[nameLen] = '\0';
                result->mode = 2;
            }
            return 0;
        }
        if (close == nullptr)
            return -1;
        p = close + 1;
    }
    // No '{' is left at this point, so any remaining text is a key without a name.
    if (result == nullptr)
        return *p == '\0' ? 0 : -1;
    if (dflt == nullptr)
        return -1;
    std::memcpy(result->name, dflt, dfltLen);
    result->name[dfltLen] = '\0';
    result->mode = 2;
    return 0;
}
